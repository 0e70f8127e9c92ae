// MTest: the production loop, one step per turn, one logger per pass.
#include "engine/production.h"

#include "core/datetime.h"
#include "core/decode.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/engine_format.h"
#include "engine/firmware.h"
#include "engine/settings_ops.h"
#include "engine/thr.h"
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
    return t == dAD || t == dAdMicro;
}

std::string SerialField(const std::string& reply) {
    const size_t eq = reply.find('=');
    return eq == std::string::npos ? std::string() : reply.substr(eq + 1, 8);
}

} // namespace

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

bool WithinLimits(double value, double min, double max) {
    return value > min && value < max;
}

bool TEraseResults::Complete() const {
    const bool identity = std::find(fResults.begin(), fResults.end(), kEHeader) != fResults.end();
    const bool record = std::find(fResults.begin(), fResults.end(), kERecord) != fResults.end();
    return identity && record;
}

std::string FirmwareLastLine(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string last;
    for (std::string line; std::getline(in, line);) {
        const std::string t = Trim(line);
        if (!t.empty()) last = t;
    }
    return last;
}

// The state of one run of MTest: what lives from turn to turn and from logger to logger.
class TProduction {
public:
    explicit TProduction(Thr& thr) : t(thr) {}
    void Run();

private:
    // One step of `state`; true when the turn ends with a heartbeat.
    bool Step(TDevState state);
    bool StepWaitForChangeSerial();
    bool StepStart();
    bool StepCheckQdxFirmware();
    bool StepHead();
    bool StepCheckQLRFirmware();
    bool StepSetTime();
    bool StepSerial();
    bool StepInfo();
    bool StepInfoAD();
    bool StepAdWalk(TDevState state);
    bool StepMeteo();
    bool StepGetTime();
    bool StepSetMeteo();
    bool StepSetLed();
    bool StepSetSerial();
    bool StepDeleteData();
    bool StepTestAfterDelete();
    bool StepOverFlow();
    bool StepReflash();
    bool StepFinal();
    // A refused write: the state is tried again a few times, then the pass ends.
    void Refused();
    // The logger did not answer: it is asked again a few turns, then the pass ends (it left
    // the adapter; the next logger must not finish its pass).
    bool Silent();
    bool Ask(const std::string& cmd, std::string& reply);
    bool ReadAd(int32_t& raw);
    // The mode command for MeteoIndex and "M" to read it back; true when the logger has it.
    bool WriteModeAndRead();
    TDevState AfterMode() const;
    std::string FirmwarePath() const;

    Thr& t;
    bool fFlashDone = false;
    int fHeadMisses = 0;
    int fRefused = 0;
    int fSilent = 0;
    RDateTime fSetClock; // the logger's answer to the clock set
    bool fClockSet = false;
    uint64_t fSetTick = 0;
    TEraseResults fErase;
    std::string fEraseReplies;
    TRecordDecoder fTestDecoder{dmEngine};
};

void Thr::MTest() {
    TProduction(*this).Run();
}

void TProduction::Run() {
    t.fOldSerial.clear();
    t.fDevState = tInitmTest;
    if (t.fNip) t.fNip->SetTerminated(false);
    while (true) {
        {
            std::unique_lock lock(t.fWakeLock);
            t.fWake.wait(lock, [&] { return !t.fStopSet || t.fTerminate.load(); });
        }
        if (t.fLoopType.load() != ltProduction) return;
        if (t.fNip && t.fNip->Terminated()) t.fDevState = tTerminated;
        t.fSet = t.Settings();
        const TDevState state = t.fDevState.load();
        const uint64_t t0 = Tick();
        if (Step(state)) t.EmitBeat();
        t.PublishInfo();
        t.Trace(Fmt("state : %d %s  in(%d) ms", static_cast<int>(state),
                    std::string(EnumName(state)).c_str(), static_cast<int>(Tick() - t0)));
        const TDevState now = t.fDevState.load();
        if (now != state) fRefused = fSilent = 0;
        if (now == tError) {
            // The loop has ended: it is not started again until the host asks for something.
            while (t.fLoopType.load() == ltProduction && t.fDevState.load() == tError &&
                   !t.TerminateRequested())
                t.SleepMs(100);
            return;
        }
        if (t.TerminateRequested() || (t.fNip && t.fNip->Terminated()) || now == tEndThread ||
            now == tTerminated)
            return;
    }
}

bool TProduction::Step(TDevState state) {
    switch (state) {
    case tInitmTest:
        t.EmitState(tInitmTest);
        t.fDevState = tStart;
        return true;
    case tInit:
        // The adapter check found no adapter to ask: start it again.
        t.fDevState = tStart;
        return true;
    case tProductionButton:
        t.EmitState(tProductionButton);
        t.fDevState = tHead;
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
        if (t.SendCommand("/2", reply)) {
            t.SleepMs(10);
            t.fDevState = tSetMeteo;
            return true;
        }
        return false;
    }
    case tSetMeteo:
        return StepSetMeteo();
    case tSetLed:
        return StepSetLed();
    case tSeekToDate:
        if (t.fSet.ReadFromDate) t.StepSeekToDate();
        t.fDevState = tSetSerial;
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
        t.SleepMs(50);
        return true;
    }
}

void TProduction::Refused() {
    if (++fRefused >= kProductionRetries) {
        fRefused = 0;
        t.fDevState = tFinal;
        return;
    }
    t.SleepMs(100);
}

bool TProduction::Silent() {
    if (++fSilent >= kProductionTries) {
        fSilent = 0;
        t.EmitState(tDeviceTimeOut);
        t.fDevState = tFinal;
        return true;
    }
    t.SleepMs(100);
    return false;
}

bool TProduction::Ask(const std::string& cmd, std::string& reply) {
    if (t.SendUntilAnswered(cmd, reply, kProductionTries)) return true;
    Silent();
    return false;
}

bool TProduction::StepWaitForChangeSerial() {
    t.EmitState(tWaitForChangeSerial);
    fFlashDone = false;
    std::string reply;
    if (!t.SendUntilAnswered("#", reply)) return false;
    std::string serial;
    if (!ConvertSerial(reply, serial)) {
        t.EmitMessage(Fmt("Cannot convert %s to serial", SerialField(reply).c_str()));
        t.SleepMs(100);
        return false;
    }
    t.SleepMs(400);
    serial = Trim(serial);
    if (serial != t.fLastSerial) {
        t.fQlrHeader.Serial = serial;
        t.SleepMs(100);
        t.fDevState = tStart;
        return true;
    }
    t.EmitState(tReadSameDevice);
    return false;
}

bool TProduction::StepStart() {
    if (!t.ReportAdapterStart(t.StartAdapter())) {
        t.fRestartLoop = false;
        t.SleepMs(2000);
        return true;
    }
    // The production loop announces the adapter twice.
    t.EmitState(tAdapterOK);
    t.fDevState = tCheckQdxFirmware;
    return false;
}

bool TProduction::StepCheckQdxFirmware() {
    t.EmitState(tBigMessage, "Kontroluju firmware QDX !");
    t.fFwState = TFirmwareOps(t.Core()).CheckQDXFirmware(false);
    switch (t.fFwState) {
    case fwNone:
        t.fDevState = tInit;
        break;
    case fwFileNotExists:
        t.EmitMessage("Firmware pro QDX adapter nebyl nalezen");
        t.fDevState = tError;
        break;
    case fwFlashedOK:
        t.EmitState(tCheckQdxFirmware, "QDX flashed OK");
        t.fDevState = tStart;
        break;
    case fwFlashError:
        t.EmitState(tCheckQdxFirmware, "QDX flash error");
        t.fDevState = tStart;
        break;
    case fwActual:
        if (t.fAdapterHw == 209 && t.fAdapterFW < 37) {
            t.EmitState(tQdx24Error);
            t.fDevState = tStart;
        } else {
            t.fDevState = tHead;
            t.EmitState(tFirmwareQdxOK, Fmt("Hw:%s, Fw:%s", ByteToHex(t.fAdapterHw).c_str(),
                                            ByteToHex(t.fAdapterFW).c_str()));
        }
        break;
    default:
        t.fDevState = tStart;
        break;
    }
    if (t.fDevState.load() == tHead) {
        t.EmitState(tStart, "Contact QLR sensor with QDX adapter, please !");
        t.EmitState(tAdapterOK);
    }
    return true;
}

bool TProduction::StepHead() {
    bool answered = false;
    try {
        answered = t.ReadHeader();
    } catch (const EDecodeError& e) {
        // A header that cannot be read is no logger to test.
        t.EmitMessage(e.what());
        t.SleepMs(100);
        return false;
    }
    if (answered) {
        t.fInfo.hws = t.fQlrHeader.Hws;
        t.fInfo.memSize = t.fQlrHeader.MemSize;
        const std::string model =
            t.fQlrHeader.Hws.empty() ? t.fQlrHeader.Striska : t.fQlrHeader.Hws;
        t.EmitState(tHead, Fmt("Hw:%s Fw: %d.%d  %s", model.c_str(), t.fInfo.fw, t.fInfo.sub,
                               t.fInfo.DeviceName.c_str()));
        t.fDevState = tCheckQLRFirmware;
        return true;
    }
    if (!t.AdapterPresent()) {
        t.EmitState(tAdapterError);
        t.fDevState = tStart;
    }
    t.SleepMs(100);
    return false;
}

std::string TProduction::FirmwarePath() const {
    return FirmwareFilePath(t.fSet.QlrFirmware);
}

bool TProduction::StepCheckQLRFirmware() {
    std::string reply;
    if (!t.SendUntilAnswered(" ", reply, kProductionTries)) {
        if (++fHeadMisses >= 7) {
            fHeadMisses = 0;
            t.fDevState = tStart;
        }
        return true;
    }
    fHeadMisses = 0;
    if (fFlashDone) {
        fFlashDone = false;
        t.fDevState = tSetTime;
        return true;
    }
    RFirmware logger, file;
    try {
        DecodeHeader(reply, logger);
    } catch (const EDecodeError& e) {
        // Nothing is flashed into a logger whose header cannot be read.
        t.EmitMessage(e.what());
        t.SleepMs(100);
        return true;
    }
    bool haveFile = false;
    try {
        ReadFirmwareHeaderLine(FirmwarePath(), file);
        haveFile = file.Result;
    } catch (const EDecodeError&) {
        haveFile = false;
    }
    if (!t.fSet.FlashFirmware && haveFile && file.Hw == logger.Hw && file.Fw >= logger.Fw) {
        // Current already: only the end line, which the logger answers with its version.
        if (file.Sub == logger.Sub) {
            t.fFwState = fwLastLine;
            t.EmitState(tCheckQLRFirmware);
            rTux state = xStart;
            if (t.fNip && t.fNip->FlashTux(FirmwarePath(), state, true)) {
                t.fFwState = fwActual;
                t.EmitState(tCheckQLRFirmware);
            }
        }
        t.fDevState = tSetTime;
        return true;
    }
    if (haveFile && file.Hw != logger.Hw) {
        // Firmware of another hardware is never forced into a logger.
        t.EmitState(tSkipQLRFirmware, Fmt("Firmware for hardware %02d, the logger is %02d: %s",
                                          file.Hw, logger.Hw, t.fSet.QlrFirmware.c_str()));
        t.fDevState = tFinal;
        return true;
    }
    {
        std::lock_guard lock(t.fLock);
        t.fSettings.ForceQLRFw = true;
    }
    t.fFwState = TFirmwareOps(t.Core()).CheckAndFlashQLR(reply, false, t.fSet.QlrFirmware);
    {
        std::lock_guard lock(t.fLock);
        t.fSettings.ForceQLRFw = false;
    }
    fFlashDone = true;
    t.fDevState = tStart;
    switch (t.fFwState) {
    case fwFileNotExists:
        t.fDevState = tError;
        break;
    case fwActual:
        t.fDevState = tSetTime;
        if (t.fInfo.fw == 0 || (t.fInfo.fw == 1 && t.fInfo.sub < 30)) {
            t.EmitState(tQLR96Error);
            t.fDevState = tStart;
        }
        break;
    case fwFlashedOK:
        t.EmitState(tCheckQLRFirmware);
        break;
    default:
        // The operator sees why; the logger is identified again and the pass goes on.
        if (!t.FirmwareError().empty()) t.EmitMessage(t.FirmwareError());
        break;
    }
    return true;
}

bool TProduction::StepSetTime() {
    fClockSet = false;
    if (t.fSet.proSetTime) {
        RDateTime c;
        if (!t.SetClock(c) || !c.Result || !t.TakeClock(c)) {
            t.EmitState(tSetTimeError);
            Refused();
            return false;
        }
        fSetClock = c;
        fClockSet = true;
        fSetTick = Tick();
        t.EmitState(tSetTimeOK,
                    Fmt("%s %2.1f)", FormatDateTime("dd.mm.yyyy hh:nn:ss", t.fDeviceTime).c_str(),
                        static_cast<double>(t.fInfo.gtm)));
    }
    t.fDevState = tSerial;
    return true;
}

bool TProduction::StepSerial() {
    if (Trim(t.fQlrHeader.Serial).empty()) {
        std::string reply, serial;
        if (!Ask("#", reply)) return false;
        if (ConvertSerial(reply, serial)) {
            t.fQlrHeader.Serial = serial;
            t.fLastSerial = serial;
        } else {
            t.EmitMessage(Fmt("Cannot convert %s to serial", SerialField(reply).c_str()));
        }
    }
    t.fInfo.serial = Trim(t.fQlrHeader.Serial);
    t.EmitMessage("");
    t.fDevState = tInfo;
    return true;
}

bool TProduction::StepInfo() {
    std::string reply;
    const bool soil = t.fInfo.DeviceType == dNuvar3 || t.fInfo.DeviceType == dNuvar4;
    if (soil) {
        if (!Ask("L", reply)) return false;
        t.fLedFlag = TextAfter("=", reply) == "01" ? 1 : 0;
        t.fInfo.DiodeSet = static_cast<uint8_t>(t.fLedFlag);
        t.EmitState(t.fLedFlag ? tLedOn : tLedOff);
    }
    if (!Ask("W", reply)) return false;
    if (reply != "@W.") {
        t.SleepMs(50);
        return false;
    }
    if (!Ask("Q", reply)) return false;
    DecodeMeasurementReply(TextAfter("=", reply), t.fInfo);
    t.fInfo.DevError = dOK;
    const TThrSettings& s = t.fSet;
    bool fault = false;
    if (!WithinLimits(t.fInfo.t1, s.proTMin, s.proTMax)) {
        t.EmitState(t1Err);
        fault = true;
    }
    if (soil) {
        if (!WithinLimits(t.fInfo.t2, s.proTMin, s.proTMax)) {
            t.EmitState(t2Err);
            fault = true;
        }
        if (!WithinLimits(t.fInfo.t3, s.proTMin, s.proTMax)) {
            t.EmitState(t3Err);
            fault = true;
        }
        if (t.fInfo.hum < s.proHMin) {
            t.fInfo.DevError = dHumError;
            t.EmitState(tSuspectHum);
            fault = true;
        }
    }
    if (fault) {
        t.fDevState = tFinal;
        return false;
    }
    t.EmitState(tInfo);
    t.fDevState = tInfoAD;
    return true;
}

bool TProduction::ReadAd(int32_t& raw) {
    std::string reply;
    return Ask("H", reply) && DecodeHWord(reply, raw);
}

bool TProduction::StepInfoAD() {
    int32_t raw = 0;
    std::string reply;
    if (!Ask("H", reply)) return false;
    // The word follows "/" or, as some loggers answer, "=".
    if (reply.find_first_of("/=") != std::string::npos) {
        if (!DecodeHWord(reply, raw)) {
            t.SleepMs(50);
            return false;
        }
        t.fInfo.ADVal =
            t.fSet.ShowMicro ? MicroConvert(raw, t.fSet.MicroSlope, t.fSet.MicroInter) : raw;
        if (t.fInfo.DeviceType >= dTermoChron) t.EmitState(tInfoAD);
        // Only an AD converter is walked: a thermometer would wait for ever.
        if (t.fSet.SetupAD && AdKind(t.fInfo.DeviceType)) {
            t.fDevState = raw == t.fSet.proAD255 || raw > t.fSet.proADHigh ? tAdPrejezd : tADLow;
            return false;
        }
    }
    t.fDevState = tMeteo;
    return true;
}

bool TProduction::StepAdWalk(TDevState state) {
    int32_t raw = 0;
    if (!ReadAd(raw)) {
        t.SleepMs(100);
        return true;
    }
    t.fInfo.ADVal = raw;
    t.EmitState(tInfoAD);
    t.EmitState(state);
    const TThrSettings& s = t.fSet;
    switch (state) {
    case tAdPrejezd:
        if (raw < s.proADLow && raw > 255) {
            t.EmitState(tADLow);
            t.fDevState = tADLow;
            return false;
        }
        break;
    case tADLow:
        if (raw < s.proADLow) {
            t.EmitState(tADLow);
            t.fDevState = tADHigh;
        }
        break;
    case tADHigh:
        if (raw > s.proADHigh) t.fDevState = tAD255;
        break;
    default:
        if (raw == s.proAD255) t.fDevState = tMeteo;
        break;
    }
    // The operator turns the screw: ask again shortly, not in a tight loop.
    if (t.fDevState.load() == state) t.SleepMs(100);
    return true;
}

bool TProduction::StepMeteo() {
    std::string reply;
    if (!t.SendCommand("M", reply)) return Silent();
    const std::string two = TextAfter("=", reply).substr(0, 2);
    int64_t v = 0;
    if (two.size() == 2 && TryParseHex(two, v)) {
        t.fInfo.fMode = static_cast<uint8_t>(v);
        t.fInfo.Modes = ModeName(t.fInfo.fMode);
        t.EmitState(tMeteo);
    } else {
        t.fInfo.fMode = 255;
        t.fInfo.Modes = "Error";
        t.EmitState(tMeteo, Fmt("Cannot decode mode to %s", two.c_str()));
    }
    t.fDevState = tGetTime;
    return true;
}

bool TProduction::StepGetTime() {
    // A running clock shows a second more only after a second: a quick pass would fail a good
    // logger.
    const uint64_t since = Tick() - fSetTick;
    if (fClockSet && since < kClockRunMs) t.SleepMs(static_cast<uint32_t>(kClockRunMs - since));
    std::string reply;
    if (!t.SendCommand("C", reply)) {
        t.EmitState(tGetTime, "Cannot get time from the device");
        return Silent();
    }
    RDateTime c;
    DecodeClockReplyA(reply, "=", c);
    if (!t.TakeClock(c)) {
        t.EmitState(tSetTimeError);
        t.EmitState(tGetTimeError, Fmt("Device time %s", TextAfter("=", reply).c_str()));
        t.SleepMs(10000);
        Refused();
        return false;
    }
    t.EmitState(tGetTimeOK, Fmt("Device time %s",
                                FormatDateTime("dd.mm.yyyy hh:nn:ss", t.fDeviceTime).c_str()));
    if (fClockSet) {
        // The clock must have run since it was set.
        const int32_t dlt = ClockDifferenceSeconds(fSetClock, c);
        if (dlt < 1)
            t.EmitState(tTestTimeError, Fmt("Time ERR (dlt: %d)", dlt));
        else
            t.EmitState(tTestTimeOK, Fmt("Time OK (dlt: %d)", dlt));
    }
    t.fDevState = tSetMeteo;
    return true;
}

TDevState TProduction::AfterMode() const {
    const TDeviceType k = t.fQlrHeader.DeviceType;
    return k == dTermoChron || k == dAD ? tSeekToDate : tSetLed;
}

bool TProduction::WriteModeAndRead() {
    const int32_t mode = std::max<int32_t>(1, t.fSet.MeteoIndex);
    const std::string hex = Fmt("%02X", static_cast<unsigned>(mode & 0xFF));
    std::string reply;
    if (!t.SendCommand(ModeCommand(mode), reply)) {
        t.EmitState(tSetMeteoError, hex);
        return false;
    }
    if (!t.SendCommand("M", reply)) return false;
    int64_t v = 0;
    const std::string two = TextAfter("=", reply).substr(0, 2);
    // Success only when the logger reports the mode it was given.
    if (two.size() != 2 || !TryParseHex(two, v) || v != mode) {
        t.EmitState(tSetMeteoError, hex);
        return false;
    }
    t.fInfo.fMode = static_cast<uint8_t>(mode);
    t.fInfo.Modes = ModeName(t.fInfo.fMode);
    t.EmitState(tSetMeteoOK, t.fInfo.Modes);
    return true;
}

bool TProduction::StepSetMeteo() {
    if (!t.fSet.ChangeMode) {
        t.fDevState = AfterMode();
        return true;
    }
    if (WriteModeAndRead())
        t.fDevState = AfterMode();
    else
        Refused();
    return true;
}

bool TProduction::StepSetLed() {
    std::string reply;
    if (t.SendCommand(Fmt("L=0%d", t.fSet.LedDiodeOff ? 0 : 1), reply)) {
        t.fDevState = tSeekToDate;
        t.EmitState(tSetLedOK, reply);
    } else {
        t.EmitState(tSetLedError);
        Refused();
    }
    return true;
}

bool TProduction::StepSetSerial() {
    const TThrSettings& s = t.fSet;
    if (!s.proSetupSerial) {
        t.fDevState = tDeleteData;
        return true;
    }
    const std::string wanted = Trim(s.proSerialNumber);
    std::string reply;
    if (!t.SendUntilAnswered("#=" + wanted, reply, kProductionTries)) {
        t.EmitState(tSetSerialError, reply);
        Refused();
        return false;
    }
    std::string serial;
    if (!ConvertSerial(reply, serial)) {
        t.EmitMessage(Fmt("Cannot convert %s to serial", SerialField(reply).c_str()));
        Refused();
        return false;
    }
    serial = Trim(serial);
    t.fLastSerial = serial;
    t.fQlrHeader.Serial = serial;
    t.fInfo.serial = serial;
    if (serial == wanted) {
        t.EmitState(tSetSerialOk, reply);
        t.fDevState = tDeleteData;
        return true;
    }
    t.EmitState(tSetSerialError, Fmt("Set(%s) != Ret(%s)", wanted.c_str(), serial.c_str()));
    t.fDevState = tFinal;
    return false;
}

bool TProduction::StepDeleteData() {
    const TThrSettings& s = t.fSet;
    if (!s.proDeleteDevice) {
        t.fDevState = tFinal;
        return true;
    }
    const std::string bookmark = "B=$000000";
    std::string reply;
    if (!t.SendCommand(bookmark, reply)) {
        t.EmitMessage(Fmt("cannot se bookmark %s", bookmark.c_str()));
        t.EmitState(tSetBookmarkError, reply);
        Refused();
        return false;
    }
    t.EmitState(tSetBookmarkOK, reply);
    if (!t.SendUntilAnswered(s.proDeleteCommand, reply, kProductionTries)) {
        t.EmitState(tDeleteError, reply);
        Refused();
        return false;
    }
    t.EmitState(tDeleteOk, reply);
    // The reads after this erase are judged on their own: nothing of an earlier logger counts.
    fErase.Clear();
    fEraseReplies.clear();
    fTestDecoder = TRecordDecoder(dmEngine);
    t.fDevState = tTestAfterDelete;
    return true;
}

bool TProduction::StepTestAfterDelete() {
    t.SleepMs(10);
    fTestDecoder.ResetCurrent();
    std::string reply;
    for (int i = 0; i < 2; ++i) {
        if (!t.SendCommand("E", reply)) {
            t.EmitState(tTestAfterDeleteError, reply);
            Refused();
            return false;
        }
        int32_t count = 0;
        fErase.Add(fTestDecoder.DecodeE(reply, count));
        fEraseReplies += (fEraseReplies.empty() ? "" : "::") + reply;
    }
    if (!fErase.Complete()) {
        t.EmitState(tTestAfterDeleteError, reply);
        if (fErase.Exhausted()) t.fDevState = tFinal;
        return true;
    }
    const TMereni& m = fTestDecoder.Current();
    const TDateParts pc = DecodeDateTime(NowUtc());
    const bool versions = m.hw != 0 && (m.fw != 0 || m.sub != 0);
    if (!versions || m.year != pc.year || m.month != pc.month || m.day != pc.day ||
        m.hh != pc.hour) {
        t.EmitState(tTestAfterDeleteError, reply);
        t.fDevState = tFinal;
        return true;
    }
    // The logger measures again after the erase: its mode is written as the next record.
    if (!WriteModeAndRead()) {
        Refused();
        return true;
    }
    int32_t count = 0;
    if (!t.SendCommand("E", reply)) {
        t.EmitState(tTestAfterDeleteError, reply);
        Refused();
        return true;
    }
    fTestDecoder.DecodeE(reply, count);
    fEraseReplies += "::" + reply;
    if (fTestDecoder.Current().fMode != 0) {
        t.EmitState(tTestAfterDeleteOk, fEraseReplies);
    } else {
        t.EmitState(tTestAfterDeleteError, reply);
    }
    t.fDevState = tFinal;
    return true;
}

bool TProduction::StepOverFlow() {
    if (t.fInfo.DeviceType == dNuvar3) {
        std::string r1, r2;
        if (t.SendCommand("S=$3FFFF8", r1) && r1 == "@S=$3FFFF8" && t.SendCommand("E", r2)) {
            if (r2.find("E=$3FFFF8;E;00:00;000;000;000;000") != std::string::npos) {
                t.EmitState(tFlashZeroError);
                t.fDevState = tFinal;
                return true;
            }
            if (r2 != "@E=$3FFFF8;?;FFFFFFFFFFFFFFFF") {
                t.EmitState(tOverFlowError);
                t.fDevState = tFinal;
                return true;
            }
        }
    }
    TCapRec rec;
    t.ReadFinalPointer(rec);
    if (rec.Result) {
        t.ReadMemory(true, 0, rec);
        t.fInfo.CapUsed = static_cast<uint8_t>(std::min<double>(
            100, static_cast<double>(rec.LastAddress) / Thr::MAXADDRESS * 100 + 0.5));
        t.fInfo.CapBook = 0;
        t.fInfo.iCount = static_cast<uint32_t>(std::max(0, rec.iCount));
        t.fInfo.Battery = BatteryEstimate(rec);
        t.fCapRec = rec;
    }
    t.EmitState(tInfo);
    t.fDevState = t.fSet.ReflashFirmware ? tReflash : tFinal;
    return true;
}

bool TProduction::StepReflash() {
    const std::string file = FirmwarePath();
    const std::string line = FirmwareLastLine(file);
    if (line.empty()) {
        t.EmitState(tError, "Firmware tail test: no end line in " + file);
        t.fDevState = tFinal;
        return true;
    }
    std::string reply;
    const bool answered = t.SendCommand(line, reply);
    if (answered && reply.find("TUP") != std::string::npos) {
        t.EmitState(tReflash, reply);
        t.fDevState = tFinal;
        return true;
    }
    // Tried a few times like every other write, then the pass ends with the failure told.
    if (++fRefused >= kProductionRetries) {
        fRefused = 0;
        t.EmitState(tError, answered
                                ? "Firmware tail test failed: " + reply
                                : std::string("Firmware tail test: the logger did not answer"));
        t.fDevState = tFinal;
        return true;
    }
    t.SleepMs(100);
    return true;
}

bool TProduction::StepFinal() {
    // The next state first: a state the host sets during the pause is kept.
    t.fDevState = tWaitForChangeSerial;
    t.EmitState(tFinal);
    // The next pass waits for another logger: this one is not tested again by itself.
    if (!Trim(t.fInfo.serial).empty()) t.fLastSerial = Trim(t.fInfo.serial);
    fErase.Clear();
    fEraseReplies.clear();
    t.SleepMs(50);
    if (t.fRestartLoop.load()) t.fOldSerial.clear();
    return true;
}

} // namespace nuvar
