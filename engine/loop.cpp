/*
 * Runs one engine loop. Run enters it once, then each pass waits as fHold says, checks whether to
 * leave, takes a fresh copy of the settings, serves an external command when fServeCommands is
 * set, and runs one Step. When Step returns true, it traces the state and the time the step took.
 */
#include "engine/loop.h"

#include "core/datetime.h"
#include "engine/engine_format.h"

#include <mutex>
#include <string>

namespace nuvar {

void TLoop::Hold() {
    switch (fHold) {
    case THold::hWait: {
        std::unique_lock lock(c.fWakeLock);
        // Sleeps while a stop is set and wakes when it is cleared or the engine terminates; the
        // predicate also covers spurious wakeups.
        c.fWake.wait(lock, [&] { return !c.fStopSet || c.fTerminate.load(); });
        break;
    }
    case THold::hWaitOrLeave: {
        // A host that stops the loop and then picks another one must not leave it blocked.
        std::unique_lock lock(c.fWakeLock);
        c.fWake.wait(lock, [&] { return !c.fStopSet || c.fTerminate.load() || KindChanged(); });
        break;
    }
    case THold::hIgnore: {
        std::lock_guard lock(c.fWakeLock);
        // This hold never waits: a stop set by the host is cleared and the loop goes on.
        c.fStopSet = false;
        break;
    }
    }
}

bool TLoop::Leaves(TDevState state) const {
    return c.TerminateRequested() || state == tError || state == tTerminated ||
           c.fRestartLoop.load() || KindChanged();
}

bool TLoop::Ends(TDevState) {
    return false;
}

void TLoop::Run() {
    Enter();
    while (true) {
        Hold();
        if (fTerminatedLink && c.fNip && c.fNip->Terminated()) c.fDevState = tTerminated;
        const TDevState state = c.fDevState.load();
        if (Leaves(state)) return;
        c.fSet = c.Settings();
        SettingsTaken();
        if (fServeCommands) c.ServeExternalCommand();
        const uint64_t t0 = Tick();
        if (Step(state))
            c.Trace(Fmt("state : %d %s  in(%d) ms", static_cast<int>(state),
                        std::string(EnumName(state)).c_str(), static_cast<int>(Tick() - t0)));
        if (Ends(state)) return;
    }
}

} // namespace nuvar
