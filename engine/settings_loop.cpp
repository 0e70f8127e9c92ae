// TSettingsLoop (MLoopOptions): the settings loop, which writes the settings tab's clock, mode
// and LED into each logger put on the adapter, and flashes the adapter and the logger on demand.
#include "engine/settings_loop.h"

#include "engine/firmware.h"
#include "engine/settings_ops.h"

#include <mutex>
#include <string>

namespace nuvar {

// Stop holds only the main loop: it is taken back here. The host's commands wait for another
// loop.
TSettingsLoop::TSettingsLoop(TEngineCore& core) : TLoop(core, ltOption) {
    fServeCommands = false;
}

// Clears any termination flag left on the link, then parks the loop in tCycle, which only sleeps,
// until another state is set.
void TSettingsLoop::Enter() {
    if (c.fNip) c.fNip->SetTerminated(false);
    c.fDevState = tCycle;
}

// The loop is left on a change of loop kind or a termination request, whatever the device state.
bool TSettingsLoop::Leaves(TDevState) const {
    return KindChanged() || c.TerminateRequested();
}

bool TSettingsLoop::Step(TDevState state) {
    switch (state) {
    case tInit:
    case tStart:
        // Retries the adapter start once a second; once it starts, the logger head is read next.
        if (!c.StartAdapter().Started()) {
            c.SleepMs(1000);
        } else {
            c.fDevState = tHead;
        }
        break;
    case tCheckQdxFirmware: {
        c.EmitState(tBigMessage, "Checking QDX firmware !");
        c.fFwState = TFirmwareOps(c).CheckQDXFirmware(c.fSet.ForceQDXFw);
        {
            std::lock_guard lock(c.fLock);
            c.fSettings.ForceQDXFw = false;
        }
        bool head = false;
        // No firmware, or either flash result, sends the loop back to tInit; a missing file parks
        // it in tFirmwareQdxError.
        switch (c.fFwState) {
        case fwNone:
            c.fDevState = tInit;
            break;
        case fwFileNotExists:
            c.EmitMessage("Firmware for adapter doesnt exists");
            c.fDevState = tFirmwareQdxError;
            break;
        case fwFlashedOK:
            c.EmitState(tCheckQdxFirmware, "QDX flashed OK");
            c.fDevState = tInit;
            break;
        case fwFlashError:
            c.EmitState(tCheckQdxFirmware, "QDX flash error");
            c.fDevState = tInit;
            break;
        default:
            // Any other result goes on to the head, unless the adapter reports hardware 209 with
            // firmware below 37, which is reported and retried from tInit.
            if (c.fAdapterHw == 209 && c.fAdapterFW < 37) {
                c.EmitState(tQdx24Error);
                c.fDevState = tInit;
            } else {
                head = true;
            }
            break;
        }
        if (head) {
            c.fDevState = tHead;
            c.EmitState(tStart, "Contact QLR sensor with QDX adapter, please !");
            c.EmitState(tAdapterOK);
        }
        break;
    }
    case tFirmwareQdxError:
        // Stays in this state, repeating the error once a second.
        c.EmitState(tFirmwareQdxError);
        c.SleepMs(1000);
        break;
    case tHead:
        TSettingsOps(c).OptionsHead();
        break;
    case tSerial:
        TSettingsOps(c).OptionsSerial();
        break;
    case tMeteo:
        TSettingsOps(c).OptionsMeteo();
        break;
    case tSetMeteo:
        // The LED step follows only a successful mode write; otherwise this step runs again.
        if (TSettingsOps(c).WriteMode()) c.fDevState = tSetLed;
        break;
    case tSetLed:
        // The LED is read and set only on the two Nuvar types; every logger then goes on to the
        // clock.
        if ((c.fInfo.DeviceType == dNuvar3 || c.fInfo.DeviceType == dNuvar4) &&
            TSettingsOps(c).ReadLed())
            TSettingsOps(c).SetLed();
        c.fDevState = tSetTime;
        break;
    case tSetTime:
        TSettingsOps(c).OptionsSetTime();
        break;
    case tCheckQLRFirmware: {
        std::string reply;
        // Without an answer the state is kept and the step repeats.
        if (c.SendUntilAnswered(" ", reply)) {
            if (c.fSet.FlashFirmware) {
                TFirmwareOps(c).OptionsCheckQLRFirmware(reply);
                c.EmitState(tFlashQlrOK);
                c.fDevState = tCycle;
            } else {
                c.fDevState = tInfo;
            }
        }
        break;
    }
    case tAllSet:
        c.EmitState(tAllSet, c.WhatWasSet());
        c.fDevState = tCycle;
        break;
    case tCycle:
        c.SleepMs(1000);
        break;
    default:
        // A state this loop has no step for: wait for the host's next one.
        c.SleepMs(50);
        break;
    }
    // Info is published after every step, whichever state ran.
    c.PublishInfo();
    return false;
}

bool TSettingsLoop::Ends(TDevState) {
    const TDevState now = c.fDevState.load();
    return c.TerminateRequested() || now == tError || now == tTerminated;
}

} // namespace nuvar
