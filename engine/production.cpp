// TProduction (MTest): the production loop, one step per turn, one logger per pass.
#include "engine/production.h"

#include "core/datetime.h"
#include "core/decode.h"
#include "core/memory_reply.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/download.h"
#include "engine/engine_format.h"
#include "engine/firmware.h"
#include "engine/seek.h"
#include "engine/settings_ops.h"
#include "parse/record_decoder.h"

#include <algorithm>
#include <chrono>
#include <fstream>

namespace nuvar {

namespace {

// How long the clock runs between its set and the read that checks it.
constexpr uint64_t kClockRunMs = 1100;

// Kinds whose AD converter is walked through its range.
bool AdKind(TDeviceType t) {
    // Only dAD and dAdMicro are walked through the AD range.
    return t == dAD || t == dAdMicro;
}

// Up to eight characters after the first "=", for messages only: "#=12345678X" gives "12345678", a
// reply without "=" gives "".
std::string SerialField(const std::string& reply) {
    const size_t eq = reply.find('=');
    return eq == std::string::npos ? std::string() : reply.substr(eq + 1, 8);
}

} // namespace

// Every state not listed is informational; the list decides which states count as a failed or
// passed check.
TProductionVerdict ProductionVerdict(TDevState s) {
    switch (s) {
    case t1Err:
    case t2Err:
    case t3Err:
    case tSuspectHum:
    case tSetSerialError:
    case tDeleteError:
    case tSetBookmarkError:
    case tTestAfterDeleteError:
    case tTestTimeError:
    case tGetTimeError:
    case tSetTimeError:
    case tDeviceTimeOut:
    case tSetMeteoError:
    case tSetLedError:
    case tQLR96Error:
    case tSkipQLRFirmware:
    case tOverFlowError:
    case tFlashZeroError:
    case tError:
        return pvFail;
    case tAdapterOK:
    case tFirmwareQdxOK:
    case tSetTimeOK:
    case tGetTimeOK:
    case tTestTimeOK:
    case tInfo:
    case tSetMeteoOK:
    case tSetLedOK:
    case tSetSerialOk:
    case tSetBookmarkOK:
    case tDeleteOk:
    case tTestAfterDeleteOk:
        return pvOk;
    default:
        return pvInfo;
    }
}

// Both bounds are exclusive: with min 10 and max 40, 10 fails and 10.1 passes.
bool WithinLimits(double value, double min, double max) {
    return value > min && value < max;
}

// At least one header result and one record result among all gathered, in any order and however
// many other results came.
bool TEraseResults::Complete() const {
    const bool identity = std::find(fResults.begin(), fResults.end(), kEHeader) != fResults.end();
    const bool record = std::find(fResults.begin(), fResults.end(), kERecord) != fResults.end();
    return identity && record;
}

// The last line that is not blank after trimming; a missing file or one with only blank lines
// gives "".
std::string FirmwareLastLine(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string last;
    for (std::string line; std::getline(in, line);) {
        const std::string t = Trim(line);
        if (!t.empty()) last = t;
    }
    return last;
}

// Stop holds the loop until it is taken back; the host's commands wait for another loop.
TProduction::TProduction(TEngineCore& core) : TLoop(core, ltProduction) {
    fHold = THold::hWait;
    fServeCommands = false;
}

// The old serial is forgotten and the pass begins at tInitmTest; a terminated flag left by another
// loop would end this one.
void TProduction::Enter() {
    c.fOldSerial.clear();
    c.fDevState = tInitmTest;
    if (c.fNip) c.fNip->SetTerminated(false);
}

// The production loop is left only when KindChanged reports it, not by any device state.
bool TProduction::Leaves(TDevState) const {
    return KindChanged();
}

// Turn's result decides only whether a beat is sent; Info is published every turn and the loop
// always goes on.
bool TProduction::Step(TDevState state) {
    if (Turn(state)) c.EmitBeat();
    c.PublishInfo();
    return true;
}

bool TProduction::Ends(TDevState state) {
    const TDevState now = c.fDevState.load();
    // Retry counters are per state: a move to another state gives the new step a full allowance.
    if (now != state) fRefused = fSilent = 0;
    if (now == tError) {
        // The loop has ended: it is not started again until the host asks for something.
        while (!KindChanged() && c.fDevState.load() == tError && !c.TerminateRequested())
            c.SleepMs(100);
        return true;
    }
    return c.TerminateRequested() || (c.fNip && c.fNip->Terminated()) || now == tEndThread ||
           now == tTerminated;
}

// Each case returns whether a beat is sent: true after progress or a planned wait, false when the
// step only failed or waits for the logger.
bool TProduction::Turn(TDevState state) {
    switch (state) {
    case tInitmTest:
        c.EmitState(tInitmTest);
        c.fDevState = tStart;
        return true;
    case tInit:
        // The adapter check found no adapter to ask: start it again.
        c.fDevState = tStart;
        return true;
    case tProductionButton:
        c.EmitState(tProductionButton);
        c.fDevState = tHead;
        return true;
    case tWaitForChangeSerial:
        return StepWaitForChangeSerial();
    case tStart:
        return StepStart();
    case tCheckQdxFirmware:
        return StepCheckQdxFirmware();
    case tHead:
        return StepHead();
    case tCheckQLRFirmware:
        return StepCheckQLRFirmware();
    case tSetTime:
        return StepSetTime();
    case tSerial:
        return StepSerial();
    case tInfo:
        return StepInfo();
    case tInfoAD:
        return StepInfoAD();
    case tAdPrejezd:
    case tADLow:
    case tADHigh:
    case tAD255:
        return StepAdWalk(state);
    case tMeteo:
        return StepMeteo();
    case tGetTime:
        return StepGetTime();
    case tReadSIM: {
        std::string reply;
        // A failed "/2" returns false and leaves the state, so it is asked again next turn.
        if (c.SendCommand("/2", reply)) {
            c.SleepMs(10);
            c.fDevState = tSetMeteo;
            return true;
        }
        return false;
    }
    case tSetMeteo:
        return StepSetMeteo();
    case tSetLed:
        return StepSetLed();
    case tSeekToDate:
        // The seek runs only when reading from a date is set; the pass goes on to the serial
        // either way.
        if (c.fSet.ReadFromDate) StepSeekToDate(c);
        c.fDevState = tSetSerial;
        return true;
    case tSetSerial:
        return StepSetSerial();
    case tDeleteData:
        return StepDeleteData();
    case tTestAfterDelete:
        return StepTestAfterDelete();
    case tOverFlow:
        return StepOverFlow();
    case tReflash:
        return StepReflash();
    case tFinal:
        return StepFinal();
    default:
        // A state this loop has no step for: a short pause, not a spin.
        c.SleepMs(50);
        return true;
    }
}

// kProductionRetries refusals in a row end the pass at tFinal; before that a 100 ms pause and the
// same step again.
void TProduction::Refused() {
    if (++fRefused >= kProductionRetries) {
        fRefused = 0;
        c.fDevState = tFinal;
        return;
    }
    c.SleepMs(100);
}

// Like Refused but for no answer: the limit also shows tDeviceTimeOut. True only when the pass was
// ended.
bool TProduction::Silent() {
    if (++fSilent >= kProductionTries) {
        fSilent = 0;
        c.EmitState(tDeviceTimeOut);
        c.fDevState = tFinal;
        return true;
    }
    c.SleepMs(100);
    return false;
}

// An unanswered command counts as silence, so repeated silence ends the pass through Silent.
bool TProduction::Ask(const std::string& cmd, std::string& reply) {
    if (c.SendUntilAnswered(cmd, reply, kProductionTries)) return true;
    Silent();
    return false;
}

bool TProduction::StepWaitForChangeSerial() {
    c.EmitState(tWaitForChangeSerial);
    // Cleared so the next logger's firmware is checked, not skipped as flashed.
    fFlashDone = false;
    std::string reply;
    if (!c.SendUntilAnswered("#", reply)) return false;
    std::string serial;
    if (!ConvertSerial(reply, serial)) {
        c.EmitMessage(Fmt("Cannot convert %s to serial", SerialField(reply).c_str()));
        c.SleepMs(100);
        return false;
    }
    c.SleepMs(400);
    serial = Trim(serial);
    // Only a serial other than the last logger's starts a new pass; the same logger keeps the loop
    // here.
    if (serial != c.fLastSerial) {
        c.fQlrHeader.Serial = serial;
        c.SleepMs(100);
        c.fDevState = tStart;
        return true;
    }
    c.EmitState(tReadSameDevice);
    return false;
}

bool TProduction::StepStart() {
    // A failed start waits 2 s and stays at tStart; the restart flag is cleared so the loop is not
    // left for it.
    if (!c.ReportAdapterStart(c.StartAdapter())) {
        c.fRestartLoop = false;
        c.SleepMs(2000);
        return true;
    }
    // The production loop announces the adapter twice.
    c.EmitState(tAdapterOK);
    c.fDevState = tCheckQdxFirmware;
    return false;
}

bool TProduction::StepCheckQdxFirmware() {
    c.EmitState(tBigMessage, "Kontroluju firmware QDX !");
    c.fFwState = TFirmwareOps(c).CheckQDXFirmware(false);
    switch (c.fFwState) {
    case fwNone:
        c.fDevState = tInit;
        break;
    case fwFileNotExists:
        c.EmitMessage("Firmware pro QDX adapter nebyl nalezen");
        c.fDevState = tError;
        break;
    case fwFlashedOK:
        c.EmitState(tCheckQdxFirmware, "QDX flashed OK");
        c.fDevState = tStart;
        break;
    case fwFlashError:
        c.EmitState(tCheckQdxFirmware, "QDX flash error");
        c.fDevState = tStart;
        break;
    case fwActual:
        // Adapter hardware 209 with firmware below 37 is refused and the adapter started again.
        if (c.fAdapterHw == 209 && c.fAdapterFW < 37) {
            c.EmitState(tQdx24Error);
            c.fDevState = tStart;
        } else {
            c.fDevState = tHead;
            c.EmitState(tFirmwareQdxOK, Fmt("Hw:%s, Fw:%s", ByteToHex(c.fAdapterHw).c_str(),
                                            ByteToHex(c.fAdapterFW).c_str()));
        }
        break;
    default:
        c.fDevState = tStart;
        break;
    }
    // The prompt is sent only when the adapter passed, just before the header is waited for.
    if (c.fDevState.load() == tHead) {
        c.EmitState(tStart, "Contact QLR sensor with QDX adapter, please !");
        c.EmitState(tAdapterOK);
    }
    return true;
}

bool TProduction::StepHead() {
    bool answered = false;
    try {
        // A header that decodes goes to the firmware check; no answer keeps polling at tHead.
        answered = c.ReadHeader();
    } catch (const EDecodeError& e) {
        // A header that cannot be read is no logger to test.
        c.EmitMessage(e.what());
        c.SleepMs(100);
        return false;
    }
    if (answered) {
        c.fInfo.hws = c.fQlrHeader.Hws;
        c.fInfo.memSize = c.fQlrHeader.MemSize;
        const std::string model =
            c.fQlrHeader.Hws.empty() ? c.fQlrHeader.Striska : c.fQlrHeader.Hws;
        c.EmitState(tHead, Fmt("Hw:%s Fw: %d.%d  %s", model.c_str(), c.fInfo.fw, c.fInfo.sub,
                               c.fInfo.DeviceName.c_str()));
        c.fDevState = tCheckQLRFirmware;
        return true;
    }
    // No answer and no adapter sends the loop back to tStart.
    if (!c.AdapterPresent()) {
        c.EmitState(tAdapterError);
        c.fDevState = tStart;
    }
    c.SleepMs(100);
    return false;
}

std::string TProduction::FirmwarePath() const {
    return FirmwareFilePath(c.fSet.QlrFirmware);
}

bool TProduction::StepCheckQLRFirmware() {
    std::string reply;
    // Seven unanswered header requests in a row go back to tStart; a single miss just returns to
    // ask again.
    if (!c.SendUntilAnswered(" ", reply, kProductionTries)) {
        if (++fHeadMisses >= 7) {
            fHeadMisses = 0;
            c.fDevState = tStart;
        }
        return true;
    }
    fHeadMisses = 0;
    // The pass comes back here after a flash through tStart and tHead; the flash is not repeated.
    if (fFlashDone) {
        fFlashDone = false;
        c.fDevState = tSetTime;
        return true;
    }
    RFirmware logger, file;
    try {
        DecodeHeader(reply, logger);
    } catch (const EDecodeError& e) {
        // Nothing is flashed into a logger whose header cannot be read.
        c.EmitMessage(e.what());
        c.SleepMs(100);
        return true;
    }
    bool haveFile = false;
    try {
        ReadFirmwareHeaderLine(FirmwarePath(), file);
        haveFile = file.Result;
    } catch (const EDecodeError&) {
        haveFile = false;
    }
    // With flashing off, a valid file for the same hardware and a file version at least the
    // logger's: nothing is flashed. Only on equal sub-versions is the end line sent, and a good
    // answer turns fFwState into fwActual.
    if (!c.fSet.FlashFirmware && haveFile && file.Hw == logger.Hw && file.Fw >= logger.Fw) {
        // Current already: only the end line, which the logger answers with its version.
        if (file.Sub == logger.Sub) {
            c.fFwState = fwLastLine;
            c.EmitState(tCheckQLRFirmware);
            rTux state = xStart;
            if (c.fNip && c.fNip->FlashTux(FirmwarePath(), state, true)) {
                c.fFwState = fwActual;
                c.EmitState(tCheckQLRFirmware);
            }
        }
        c.fDevState = tSetTime;
        return true;
    }
    if (haveFile && file.Hw != logger.Hw) {
        // Firmware of another hardware is never forced into a logger.
        c.EmitState(tSkipQLRFirmware, Fmt("Firmware for hardware %02d, the logger is %02d: %s",
                                          file.Hw, logger.Hw, c.fSet.QlrFirmware.c_str()));
        c.fDevState = tFinal;
        return true;
    }
    {
        // The force flag is set under fLock around the flash only and cleared right after it.
        std::lock_guard lock(c.fLock);
        c.fSettings.ForceQLRFw = true;
    }
    c.fFwState = TFirmwareOps(c).CheckAndFlashQLR(reply, false, c.fSet.QlrFirmware);
    {
        std::lock_guard lock(c.fLock);
        c.fSettings.ForceQLRFw = false;
    }
    // After any flash attempt the adapter is started again and the logger identified anew.
    fFlashDone = true;
    c.fDevState = tStart;
    switch (c.fFwState) {
    case fwFileNotExists:
        c.fDevState = tError;
        break;
    case fwActual:
        c.fDevState = tSetTime;
        // Firmware 0.x or 1.x below 1.30 reports tQLR96Error and starts the pass again.
        if (c.fInfo.fw == 0 || (c.fInfo.fw == 1 && c.fInfo.sub < 30)) {
            c.EmitState(tQLR96Error);
            c.fDevState = tStart;
        }
        break;
    case fwFlashedOK:
        c.EmitState(tCheckQLRFirmware);
        break;
    default:
        // The operator sees why; the logger is identified again and the pass goes on.
        if (!c.FirmwareError().empty()) c.EmitMessage(c.FirmwareError());
        break;
    }
    return true;
}

bool TProduction::StepSetTime() {
    // Cleared first so a clock not set this pass is not checked in StepGetTime.
    fClockSet = false;
    if (c.fSet.proSetTime) {
        RDateTime clock;
        if (!TSettingsOps(c).SetClock(clock) || !clock.Result ||
            !TSettingsOps(c).TakeClock(clock)) {
            c.EmitState(tSetTimeError);
            Refused();
            return false;
        }
        // The set time and the tick are kept so StepGetTime can check that the clock ran.
        fSetClock = clock;
        fClockSet = true;
        fSetTick = Tick();
        c.EmitState(tSetTimeOK,
                    Fmt("%s %2.1f)", FormatDateTime("dd.mm.yyyy hh:nn:ss", c.fDeviceTime).c_str(),
                        static_cast<double>(c.fInfo.gtm)));
    }
    c.fDevState = tSerial;
    return true;
}

bool TProduction::StepSerial() {
    // The serial is asked only when the header did not bring one; one that cannot be converted
    // leaves the header serial empty.
    if (Trim(c.fQlrHeader.Serial).empty()) {
        std::string reply, serial;
        if (!Ask("#", reply)) return false;
        if (ConvertSerial(reply, serial)) {
            c.fQlrHeader.Serial = serial;
            c.fLastSerial = serial;
        } else {
            c.EmitMessage(Fmt("Cannot convert %s to serial", SerialField(reply).c_str()));
        }
    }
    c.fInfo.serial = Trim(c.fQlrHeader.Serial);
    c.EmitMessage("");
    c.fDevState = tInfo;
    return true;
}

bool TProduction::StepInfo() {
    std::string reply;
    // Nuvar3 and Nuvar4 have the LED, the second and third temperatures and the moisture checks.
    const bool soil = c.fInfo.DeviceType == dNuvar3 || c.fInfo.DeviceType == dNuvar4;
    if (soil) {
        if (!Ask("L", reply)) return false;
        c.fLedFlag = TextAfter("=", reply) == "01" ? 1 : 0;
        c.fInfo.DiodeSet = static_cast<uint8_t>(c.fLedFlag);
        c.EmitState(c.fLedFlag ? tLedOn : tLedOff);
    }
    if (!Ask("W", reply)) return false;
    // Any answer to "W" other than "@W." waits and the step runs again.
    if (reply != "@W.") {
        c.SleepMs(50);
        return false;
    }
    if (!Ask("Q", reply)) return false;
    DecodeMeasurementReply(TextAfter("=", reply), c.fInfo);
    c.fInfo.DevError = dOK;
    const TThrSettings& s = c.fSet;
    bool fault = false;
    // Each value out of range shows its own error state, so several can be shown before the pass
    // ends at tFinal.
    if (!WithinLimits(c.fInfo.t1, s.proTMin, s.proTMax)) {
        c.EmitState(t1Err);
        fault = true;
    }
    if (soil) {
        if (!WithinLimits(c.fInfo.t2, s.proTMin, s.proTMax)) {
            c.EmitState(t2Err);
            fault = true;
        }
        if (!WithinLimits(c.fInfo.t3, s.proTMin, s.proTMax)) {
            c.EmitState(t3Err);
            fault = true;
        }
        // Moisture has only a lower limit; below it Info also carries dHumError.
        if (c.fInfo.hum < s.proHMin) {
            c.fInfo.DevError = dHumError;
            c.EmitState(tSuspectHum);
            fault = true;
        }
    }
    if (fault) {
        c.fDevState = tFinal;
        return false;
    }
    c.EmitState(tInfo);
    c.fDevState = tInfoAD;
    return true;
}

bool TProduction::ReadAd(int32_t& raw) {
    std::string reply;
    // False when the logger is silent or the word does not decode.
    return Ask("H", reply) && DecodeHWord(reply, raw);
}

bool TProduction::StepInfoAD() {
    int32_t raw = 0;
    std::string reply;
    if (!Ask("H", reply)) return false;
    // The word follows "/" or, as some loggers answer, "=".
    if (reply.find_first_of("/=") != std::string::npos) {
        if (!DecodeHWord(reply, raw)) {
            c.SleepMs(50);
            return false;
        }
        // Shown converted when ShowMicro is set; the walk below still compares the raw word.
        c.fInfo.ADVal =
            c.fSet.ShowMicro ? MicroConvert(raw, c.fSet.MicroSlope, c.fSet.MicroInter) : raw;
        if (c.fInfo.DeviceType >= dTermoChron) c.EmitState(tInfoAD);
        // Only an AD converter is walked: a thermometer would wait for ever.
        if (c.fSet.SetupAD && AdKind(c.fInfo.DeviceType)) {
            // A raw word equal to proAD255 or above the high limit starts with the pre-run;
            // anything else goes straight to the low end.
            c.fDevState = raw == c.fSet.proAD255 || raw > c.fSet.proADHigh ? tAdPrejezd : tADLow;
            return false;
        }
    }
    c.fDevState = tMeteo;
    return true;
}

// The walk goes pre-run, low, high, end value; each state waits until the operator brings the word
// there. With proADLow 1000, a word of 900 in tADLow moves on to tADHigh.
bool TProduction::StepAdWalk(TDevState state) {
    int32_t raw = 0;
    if (!ReadAd(raw)) {
        c.SleepMs(100);
        return true;
    }
    c.fInfo.ADVal = raw;
    c.EmitState(tInfoAD);
    c.EmitState(state);
    const TThrSettings& s = c.fSet;
    switch (state) {
    case tAdPrejezd:
        // The pre-run ends only when the word is below the low limit and above 255.
        if (raw < s.proADLow && raw > 255) {
            c.EmitState(tADLow);
            c.fDevState = tADLow;
            return false;
        }
        break;
    case tADLow:
        if (raw < s.proADLow) {
            c.EmitState(tADLow);
            c.fDevState = tADHigh;
        }
        break;
    case tADHigh:
        // The end value is reached only by an exact match with proAD255.
        if (raw > s.proADHigh) c.fDevState = tAD255;
        break;
    default:
        if (raw == s.proAD255) c.fDevState = tMeteo;
        break;
    }
    // The operator turns the screw: ask again shortly, not in a tight loop.
    if (c.fDevState.load() == state) c.SleepMs(100);
    return true;
}

bool TProduction::StepMeteo() {
    std::string reply;
    if (!c.SendCommand("M", reply)) return Silent();
    // The first two characters after "=" as hex; anything else records mode 255 named "Error", and
    // the pass still goes on to the clock.
    const std::string two = TextAfter("=", reply).substr(0, 2);
    int64_t v = 0;
    if (two.size() == 2 && TryParseHex(two, v)) {
        c.fInfo.fMode = static_cast<uint8_t>(v);
        c.fInfo.Modes = ModeName(c.fInfo.fMode);
        c.EmitState(tMeteo);
    } else {
        c.fInfo.fMode = 255;
        c.fInfo.Modes = "Error";
        c.EmitState(tMeteo, Fmt("Cannot decode mode to %s", two.c_str()));
    }
    c.fDevState = tGetTime;
    return true;
}

bool TProduction::StepGetTime() {
    // A running clock shows a second more only after a second: a quick pass would fail a good
    // logger.
    const uint64_t since = Tick() - fSetTick;
    // With the clock set 300 ms ago the step waits 800 ms more before reading it.
    if (fClockSet && since < kClockRunMs) c.SleepMs(static_cast<uint32_t>(kClockRunMs - since));
    std::string reply;
    if (!c.SendCommand("C", reply)) {
        c.EmitState(tGetTime, "Cannot get time from the device");
        return Silent();
    }
    RDateTime clock;
    DecodeClockReplyA(reply, "=", clock);
    // A clock that TakeClock refuses is shown for 10 s and then counts as a refusal.
    if (!TSettingsOps(c).TakeClock(clock)) {
        c.EmitState(tSetTimeError);
        c.EmitState(tGetTimeError, Fmt("Device time %s", TextAfter("=", reply).c_str()));
        c.SleepMs(10000);
        Refused();
        return false;
    }
    c.EmitState(tGetTimeOK, Fmt("Device time %s",
                                FormatDateTime("dd.mm.yyyy hh:nn:ss", c.fDeviceTime).c_str()));
    if (fClockSet) {
        // The clock must have run since it was set.
        const int32_t dlt = ClockDifferenceSeconds(fSetClock, clock);
        // The difference must be at least one second; a clock that did not move fails the test,
        // while the pass goes on either way.
        if (dlt < 1)
            c.EmitState(tTestTimeError, Fmt("Time ERR (dlt: %d)", dlt));
        else
            c.EmitState(tTestTimeOK, Fmt("Time OK (dlt: %d)", dlt));
    }
    c.fDevState = tSetMeteo;
    return true;
}

// Decided by the device type in the header: dTermoChron and dAD skip the LED.
TDevState TProduction::AfterMode() const {
    const TDeviceType k = c.fQlrHeader.DeviceType;
    return k == dTermoChron || k == dAD ? tSeekToDate : tSetLed;
}

bool TProduction::WriteModeAndRead() {
    // The mode is at least 1, so a MeteoIndex of 0 writes mode 1, shown as "01".
    const int32_t mode = std::max<int32_t>(1, c.fSet.MeteoIndex);
    const std::string hex = Fmt("%02X", static_cast<unsigned>(mode & 0xFF));
    std::string reply;
    if (!c.SendCommand(ModeCommand(mode), reply)) {
        c.EmitState(tSetMeteoError, hex);
        return false;
    }
    if (!c.SendCommand("M", reply)) return false;
    int64_t v = 0;
    const std::string two = TextAfter("=", reply).substr(0, 2);
    // Success only when the logger reports the mode it was given.
    if (two.size() != 2 || !TryParseHex(two, v) || v != mode) {
        c.EmitState(tSetMeteoError, hex);
        return false;
    }
    c.fInfo.fMode = static_cast<uint8_t>(mode);
    c.fInfo.Modes = ModeName(c.fInfo.fMode);
    c.EmitState(tSetMeteoOK, c.fInfo.Modes);
    return true;
}

bool TProduction::StepSetMeteo() {
    // With mode changes off the pass goes straight on to the step after the mode.
    if (!c.fSet.ChangeMode) {
        c.fDevState = AfterMode();
        return true;
    }
    if (WriteModeAndRead())
        c.fDevState = AfterMode();
    else
        Refused();
    return true;
}

bool TProduction::StepSetLed() {
    std::string reply;
    // "L=00" when the LED is to be off, "L=01" otherwise.
    if (c.SendCommand(Fmt("L=0%d", c.fSet.LedDiodeOff ? 0 : 1), reply)) {
        c.fDevState = tSeekToDate;
        c.EmitState(tSetLedOK, reply);
    } else {
        c.EmitState(tSetLedError);
        Refused();
    }
    return true;
}

bool TProduction::StepSetSerial() {
    const TThrSettings& s = c.fSet;
    if (!s.proSetupSerial) {
        c.fDevState = tDeleteData;
        return true;
    }
    const std::string wanted = Trim(s.proSerialNumber);
    std::string reply;
    // The logger answers the write with the serial it now holds.
    if (!c.SendUntilAnswered("#=" + wanted, reply, kProductionTries)) {
        c.EmitState(tSetSerialError, reply);
        Refused();
        return false;
    }
    std::string serial;
    if (!ConvertSerial(reply, serial)) {
        c.EmitMessage(Fmt("Cannot convert %s to serial", SerialField(reply).c_str()));
        Refused();
        return false;
    }
    serial = Trim(serial);
    c.fLastSerial = serial;
    c.fQlrHeader.Serial = serial;
    c.fInfo.serial = serial;
    // A logger that answers another serial ends the pass without retries.
    if (serial == wanted) {
        c.EmitState(tSetSerialOk, reply);
        c.fDevState = tDeleteData;
        return true;
    }
    c.EmitState(tSetSerialError, Fmt("Set(%s) != Ret(%s)", wanted.c_str(), serial.c_str()));
    c.fDevState = tFinal;
    return false;
}

bool TProduction::StepDeleteData() {
    const TThrSettings& s = c.fSet;
    if (!s.proDeleteDevice) {
        c.fDevState = tFinal;
        return true;
    }
    // The bookmark is set to 0 before the erase command.
    const std::string bookmark = "B=$000000";
    std::string reply;
    if (!c.SendCommand(bookmark, reply)) {
        c.EmitMessage(Fmt("cannot se bookmark %s", bookmark.c_str()));
        c.EmitState(tSetBookmarkError, reply);
        Refused();
        return false;
    }
    c.EmitState(tSetBookmarkOK, reply);
    if (!c.SendUntilAnswered(s.proDeleteCommand, reply, kProductionTries)) {
        c.EmitState(tDeleteError, reply);
        Refused();
        return false;
    }
    c.EmitState(tDeleteOk, reply);
    // The reads after this erase are judged on their own: nothing of an earlier logger counts.
    fErase.Clear();
    fEraseReplies.clear();
    // A fresh decoder so earlier records cannot make the erase test pass.
    fTestDecoder = TRecordDecoder(dmEngine);
    c.fDevState = tTestAfterDelete;
    return true;
}

bool TProduction::StepTestAfterDelete() {
    c.SleepMs(10);
    fTestDecoder.ResetCurrent();
    std::string reply;
    // Two reads are decoded; their results build up across retries until Complete or Exhausted.
    for (int i = 0; i < 2; ++i) {
        if (!c.SendCommand("E", reply)) {
            c.EmitState(tTestAfterDeleteError, reply);
            Refused();
            return false;
        }
        int32_t count = 0;
        fErase.Add(fTestDecoder.DecodeE(reply, count));
        fEraseReplies += (fEraseReplies.empty() ? "" : "::") + reply;
    }
    if (!fErase.Complete()) {
        c.EmitState(tTestAfterDeleteError, reply);
        // Until Exhausted the step runs again with the results so far.
        if (fErase.Exhausted()) c.fDevState = tFinal;
        return true;
    }
    const TMereni& m = fTestDecoder.Current();
    const TDateParts pc = DecodeDateTime(NowUtc());
    // Both versions must be present and the record from the PC's current UTC hour: a record
    // written before the erase would not be.
    const bool versions = m.hw != 0 && (m.fw != 0 || m.sub != 0);
    if (!versions || m.year != pc.year || m.month != pc.month || m.day != pc.day ||
        m.hh != pc.hour) {
        c.EmitState(tTestAfterDeleteError, reply);
        c.fDevState = tFinal;
        return true;
    }
    // The logger measures again after the erase: its mode is written as the next record.
    if (!WriteModeAndRead()) {
        Refused();
        return true;
    }
    int32_t count = 0;
    if (!c.SendCommand("E", reply)) {
        c.EmitState(tTestAfterDeleteError, reply);
        Refused();
        return true;
    }
    fTestDecoder.DecodeE(reply, count);
    fEraseReplies += "::" + reply;
    // A record with a mode of 0 after the mode was written fails the test.
    if (fTestDecoder.Current().fMode != 0) {
        c.EmitState(tTestAfterDeleteOk, fEraseReplies);
    } else {
        c.EmitState(tTestAfterDeleteError, reply);
    }
    c.fDevState = tFinal;
    return true;
}

bool TProduction::StepOverFlow() {
    if (c.fInfo.DeviceType == dNuvar3) {
        // As in the burn loop, only Nuvar3 gets the overflow test, and a fault ends the pass.
        if (const auto fault = MemoryOverflowTest(
                [this](const std::string& cmd, std::string& r) { return c.SendCommand(cmd, r); })) {
            c.EmitState(*fault);
            c.fDevState = tFinal;
            return true;
        }
    }
    TCapRec rec;
    TDownload(c).ReadFinalPointer(rec);
    if (rec.Result) {
        TDownload(c).ReadMemory(true, 0, rec);
        // The share of memory in use, rounded and capped at 100: an address a quarter of
        // MAXADDRESS gives 25.5, stored as 25.
        c.fInfo.CapUsed = static_cast<uint8_t>(std::min<double>(
            100, static_cast<double>(rec.LastAddress) / TEngineCore::MAXADDRESS * 100 + 0.5));
        c.fInfo.CapBook = 0;
        // A negative record count is stored as 0.
        c.fInfo.iCount = static_cast<uint32_t>(std::max(0, rec.iCount));
        c.fInfo.Battery = BatteryEstimate(rec);
        c.fCapRec = rec;
    }
    c.EmitState(tInfo);
    c.fDevState = c.fSet.ReflashFirmware ? tReflash : tFinal;
    return true;
}

bool TProduction::StepReflash() {
    const std::string file = FirmwarePath();
    const std::string line = FirmwareLastLine(file);
    if (line.empty()) {
        c.EmitState(tError, "Firmware tail test: no end line in " + file);
        c.fDevState = tFinal;
        return true;
    }
    std::string reply;
    const bool answered = c.SendCommand(line, reply);
    // An answer containing "TUP" passes the tail test.
    if (answered && reply.find("TUP") != std::string::npos) {
        c.EmitState(tReflash, reply);
        c.fDevState = tFinal;
        return true;
    }
    // Tried a few times like every other write, then the pass ends with the failure told.
    if (++fRefused >= kProductionRetries) {
        fRefused = 0;
        c.EmitState(tError, answered
                                ? "Firmware tail test failed: " + reply
                                : std::string("Firmware tail test: the logger did not answer"));
        c.fDevState = tFinal;
        return true;
    }
    c.SleepMs(100);
    return true;
}

bool TProduction::StepFinal() {
    // The next state first: a state the host sets during the pause is kept.
    c.fDevState = tWaitForChangeSerial;
    c.EmitState(tFinal);
    // The next pass waits for another logger: this one is not tested again by itself.
    if (!Trim(c.fInfo.serial).empty()) c.fLastSerial = Trim(c.fInfo.serial);
    fErase.Clear();
    fEraseReplies.clear();
    c.SleepMs(50);
    // On a restart the old serial is forgotten as well.
    if (c.fRestartLoop.load()) c.fOldSerial.clear();
    return true;
}

} // namespace nuvar
