// The monitoring loops on the engine core: THumLoop (MHumLoop), the live AD or moisture word
// with the slow temperature readings between, and TQeLoop (mQe), the fast values.
#pragma once

#include "engine/loop.h"

#include <cstdint>

namespace nuvar {

class THumLoop : public TLoop {
public:
    explicit THumLoop(TEngineCore& core);

private:
    void Enter() override;
    bool Step(TDevState state) override;
    void AddSample(uint64_t elapsedMs);
    bool SampleDue(int32_t period);
    void SampleTaken(uint64_t at, int32_t period);

    uint64_t fBegin = 0;      // the loop's start
    uint64_t fT0 = 0;         // the last slow reading
    uint64_t fNextSample = 0; // tick of the next sample
    uint64_t fSampleIndex = 0;
};

class TQeLoop : public TLoop {
public:
    explicit TQeLoop(TEngineCore& core);

private:
    void Enter() override;
    bool Leaves(TDevState state) const override;
    bool Step(TDevState state) override;
    // The production limits on the readings just decoded into Info.
    void QeLimits();
};

} // namespace nuvar
