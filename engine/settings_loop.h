// The settings loop on the engine core (MLoopOptions).
#pragma once

#include "engine/loop.h"

namespace nuvar {

class TSettingsLoop : public TLoop {
public:
    explicit TSettingsLoop(TEngineCore& core);

private:
    void Enter() override;
    bool Leaves(TDevState state) const override;
    bool Step(TDevState state) override;
    bool Ends(TDevState state) override;
};

} // namespace nuvar
