// TLoop, the skeleton every loop of the engine runs on the core: the host's stop, the checks
// that end it, the settings snapshot, the host's pending command, one step of the loop's state
// machine and its trace line. A loop plugs in its step and the checks that differ.
#pragma once

#include "engine/engine_core.h"

#include <cstdint>

namespace nuvar {

class TLoop {
public:
    TLoop(TEngineCore& core, TLoopType kind) : c(core), fKind(kind) {}
    virtual ~TLoop() = default;
    TLoop(const TLoop&) = delete;
    TLoop& operator=(const TLoop&) = delete;

    void Run();

protected:
    // How the host's stop holds the loop between two steps.
    enum class THold : uint8_t {
        hWait,        // it waits until the stop is taken back
        hWaitOrLeave, // the same, but a change of loop or the end also ends the wait
        hIgnore       // the stop holds only the main loop: it is taken back here
    };

    // Once, before the first turn.
    virtual void Enter() {}
    // Before the step: true ends the loop. By default: the end was asked, the loop kind
    // changed, the state is an end state.
    virtual bool Leaves(TDevState state) const;
    // Right after the settings snapshot.
    virtual void SettingsTaken() {}
    // One step of `state`; true when it is traced.
    virtual bool Step(TDevState state) = 0;
    // After the step: true ends the loop.
    virtual bool Ends(TDevState state);
    bool KindChanged() const { return c.LoopType() != fKind; }

    TEngineCore& c;
    const TLoopType fKind;
    THold fHold = THold::hIgnore;
    // The host's pending command is sent between two steps.
    bool fServeCommands = true;
    // A link terminated meanwhile puts the loop into tTerminated.
    bool fTerminatedLink = true;

private:
    void Hold();
};

} // namespace nuvar
