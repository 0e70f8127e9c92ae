// MLoop: the identify-and-download loop, as a state machine of one step per turn.
#include "core/datetime.h"
#include "core/decode.h"
#include "core/format.h"
#include "core/memory_reply.h"
#include "core/text.h"
#include "engine/download.h"
#include "engine/engine_format.h"
#include "engine/firmware.h"
#include "engine/seek.h"
#include "engine/settings_ops.h"
#include "engine/thr.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <string_view>

namespace nuvar {

void Thr::MLoop() {
    {
        std::lock_guard lock(fLock);
        fOldSerialCleared = false;
    }
    fOldSerial.clear();
    if (fNip) fNip->SetTerminated(false);
    fAdapterStarts = 0;
    if (fCisloAdapteru.empty() || fDevState.load() == tTerminated) fDevState = tInit;

    while (true) {
        // The stop event pauses the loop between steps.
        {
            std::unique_lock lock(fWakeLock);
            // A host that stops the loop and then picks another one must not leave it blocked.
            fWake.wait(
                lock, [&] { return !fStopSet || fTerminate.load() || fLoopType.load() != ltLoop; });
        }
        const uint64_t t0 = Tick();
        if (fLoopType.load() != ltLoop) return;
        fSet = Settings();
        {
            std::lock_guard lock(fLock);
            if (fOldSerialCleared) fOldSerial.clear(), fOldSerialCleared = false;
        }
        ServeExternalCommand();

        const TDevState state = fDevState.load();
        bool log = true;
        switch (state) {
        case tInit:
            EmitState(tInit);
            fDevState = tStart;
            break;
        case tStart: {
            const TAdapterStartResult r = StartAdapter();
            if (!ReportAdapterStart(r)) {
                ++fAdapterStarts;
                fDevState = tWaitforAdapter;
            } else {
                fAdapterStarts = 0;
                fDevState = tCheckQdxFirmware;
            }
            fRestartLoop = false;
            break;
        }
        case tWaitforAdapter: {
            const TAdapterStartResult r = StartAdapter();
            if (r.Started()) {
                // Found again: the host leaves its adapter error state.
                ReportAdapterStart(r);
                fAdapterStarts = 0;
                fDevState = tCheckQdxFirmware;
            } else {
                // Another reason (the library installed, the adapter plugged in but busy) is
                // told; the same one is not repeated.
                if (NoAdapterText(r.Why) != fAdapterReported) ReportAdapterStart(r);
                ++fAdapterStarts;
                SleepMs(1500);
            }
            break;
        }
        case tCheckQdxFirmware:
            TFirmwareOps(*this).StepCheckQdxFirmware();
            break;
        case tHead:
            StepHead();
            break;
        case tSerial: {
            bool leave = false;
            StepSerial(leave);
            if (leave) return;
            break;
        }
        case t97Status:
            Step97Status(tGetTime);
            break;
        case tReadEepromFull:
            StepReadEepromFull(tMeteo, tGetTime);
            break;
        case tGetTime:
            StepGetTime();
            break;
        case TCompareTime:
            StepCompareTime();
            break;
        case tSetTime:
            TSettingsOps(*this).StepSetTime();
            break;
        case tCheckQLRFirmware: {
            bool leave = false;
            TFirmwareOps(*this).StepCheckQLRFirmware(leave);
            if (leave) return;
            break;
        }
        case tInfo:
            StepInfo();
            break;
        case tInfoAD:
            StepInfoAD();
            break;
        case tMeteo:
            StepMeteo();
            break;
        case tSetMeteo:
            TSettingsOps(*this).StepSetMeteo();
            log = false;
            break;
        case tSetLed:
            TSettingsOps(*this).StepSetLed();
            break;
        case tSetWorkingZero:
            TSettingsOps(*this).StepSetWorkingZero();
            break;
        case tSeekToDate:
            StepSeekToDate(*this);
            break;
        case tReadData:
            StepReadData();
            break;
        case tConfirmLastBlock:
            if (fCapRec.fErrorState == tReadOK) {
                SleepMs(100);
            } else {
                fDevState = tFinal;
            }
            break;
        case tLastBlockConfirmed:
            fDevState = tFinal;
            break;
        case tLastBlockError:
            // Records committed by the host stay; only the blocks it lacks are read again.
            TDownload(*this).ReadMissingBlocks();
            fDevState = tFinal;
            break;
        case tFinal:
            SleepMs(1000);
            if (fRestartLoop.load()) fOldSerial.clear();
            fRestartLoop = true;
            break;
        case tEndThread:
            if (fNip) fNip->SetTerminated(false);
            fOldSerial.clear();
            fRestartLoop = false;
            fDevState = tHead;
            break;
        case tTerminated:
            return;
        case tWaitForChangeSerial:
            StepWaitForChangeSerial();
            break;
        default:
            // A state this loop has no step for (tNBCommand ...): a short pause, not a spin.
            SleepMs(50);
            break;
        }
        if (log)
            Trace(Fmt("state : %d %s  in(%d) ms", static_cast<int>(state),
                      std::string(EnumName(state)).c_str(), static_cast<int>(Tick() - t0)));

        const TDevState now = fDevState.load();
        if (TerminateRequested() || now == tError || now == tTerminated ||
            (fNip && fNip->Terminated()) || fRestartLoop.load() || fLoopType.load() == ltFin) {
            // The end of a pass (a download, Esc, a stop): the logger's log is on disk before
            // the host hears of the end.
            WriteCommandLog();
            if (fRestartLoop.load()) {
                // tFinal asks for the restart itself: only a real Esc is reported as one.
                if (state == tFinal) {
                    EmitState(tFinal);
                } else {
                    EmitState(tFinal, "Esc ... quit reading !");
                    SleepMs(2000);
                }
            }
            if (fNip) fNip->SetTerminated(true);
            if (!Trim(fInfo.serial).empty()) fLastSerial = Trim(fInfo.serial);
            // A download that did not reach the end may be taken again at the next contact, and
            // so may a logger whose pass Esc ended before its download.
            if (fBrokenDownload) fLastSerial.clear();
            if (fRestartLoop.load() && state != tFinal && state != tWaitForChangeSerial &&
                state != tReadSameDevice)
                fLastSerial.clear();
            // A logger that ended in tError is done with: the loop waits for another one, it
            // does not enter again and again to find tError.
            if (now != tTerminated) fDevState = tWaitForChangeSerial;
            return;
        }
    }
}

void Thr::StepHead() {
    const size_t mark = fDm.CommandLogSize();
    const TMereni before = fInfo;
    std::string first, second;
    bool whole = ReadHeader(&first);
    // A byte changed on the wire can leave another serial or another kind that still looks
    // right: the header counts when a second read gives the same text.
    if (whole && SendCommand(" ", second) && second != first) fHeaderDamaged = true;
    if (whole && !fHeaderDamaged && second == first) {
        fDamagedHeaders = 0;
        fHeaderLogMark = mark;
        fSafeModeFlag = fInfo.hw < 50;
        fDevState = tSerial;
        return;
    }
    if (whole) fInfo = before; // not confirmed: nothing of it is taken
    if (!fHeaderDamaged) {
        fDamagedHeaders = 0;
    } else {
        // Read again at once a few times, then at the pace of a logger that does not answer.
        if (++fDamagedHeaders <= kHeaderReads) {
            SleepMs(25);
            return;
        }
        if (fDamagedHeaders == kHeaderReads + 1)
            EmitMessage(Fmt("Damaged header, read again: %s", first.c_str()));
    }
    if (!AdapterPresent()) {
        fDevState = tStart;
        return;
    }
    SleepMs(700);
}

void Thr::StepSerial(bool& leave) {
    if (Trim(fQlrHeader.Serial).empty()) {
        std::string reply;
        if (!SendUntilAnswered("#", reply)) return;
        std::string serial;
        const size_t eq = reply.find('=');
        if (eq == std::string::npos || Trim(reply.substr(eq + 1, 8)).empty()) return;
        if (!ConvertSerial(reply, serial)) {
            EmitMessage(Fmt("Cannot convert %s to serial", reply.substr(eq + 1, 8).c_str()));
            leave = true;
            return;
        }
        fQlrHeader.Serial = serial;
    }
    fInfo.serial = Trim(fQlrHeader.Serial);
    // From its header poll on, the command log is this logger's.
    fDm.BeginCommandLog(static_cast<int32_t>(SerialToInt(Trim(fInfo.serial))), fHeaderLogMark);
    fHeaderLogMark = 0;
    EmitMessage("");
    fDecoder.Settings.Serial = fInfo.serial;
    // The memory navigation of the previous logger: an NB-IoT logger, which skips the memory
    // scan, would otherwise be read from the address found in another logger's memory.
    fCapRec = TCapRec{};
    if (fSet.DeadDevMode) {
        fDevState = tReadData;
        return;
    }
    EmitState(tHead);
    fInfo.Is97 = false;
    if (fInfo.serial.rfind("97", 0) == 0) {
        fInfo.Is97 = true;
        fDevState = t97Status;
        return;
    }
    fDevState = tGetTime;
}

void Thr::StepGetTime() {
    std::string reply;
    if (!SendCommand("C", reply)) return;
    RDateTime c;
    DecodeClockReplyA(reply, "=", c);
    if (TSettingsOps(*this).TakeClock(c)) {
        EmitState(tHead);
        EmitState(tGetTimeOK);
    }
    fDevState = TCompareTime;
}

void Thr::StepCompareTime() {
    const TDateTime pc = NowUtc();
    std::string reply;
    try {
        if (!SendCommand("C", reply)) {
            fDevState = tGetTime;
            EmitState(tTimeError, reply);
            return;
        }
        RDateTime logger;
        DecodeClockReplyB(reply, "=", logger);
        // Days apart is as wrong as seconds apart.
        const int32_t diff = ClockOffsetSeconds(pc, logger);
        const TDateTime l = RDateTimeToDateTime(logger);
        fClockWas = l > 0 ? std::optional<TClockWas>(TClockWas{(l - pc) * 86400.0, logger.timezone})
                          : std::nullopt;
        fClockDifference =
            fClockWas ? fClockWas->seconds : std::numeric_limits<double>::quiet_NaN();
        if (diff < 0 || diff > 5) {
            fDevState = tSetTime;
            SleepMs(1000);
            return;
        }
        EmitState(tTestTimeOK);
        fDevState = fSet.proSetTime ? tSetTime : tCheckQLRFirmware;
    } catch (const std::exception&) {
        EmitState(tTimeError, Fmt("tCompareTime Error: tm1: %f tm2: %s", pc, reply.c_str()));
        fDevState = tGetTime;
    }
}

void Thr::StepInfo() {
    std::string reply;
    if (PollCommand("W", reply)) {
        SleepMs(10);
        if (reply != "@W.") return;
    }
    if (SendUntilAnswered("Q", reply)) {
        // A reply damaged on the wire leaves the values unread; it does not end the engine.
        try {
            DecodeMeasurementReply(TextAfter("=", reply), fInfo);
        } catch (const EDecodeError& e) {
            EmitMessage(e.what());
        }
    }
    if (fInfo.DeviceType == dNuvar3 || fInfo.DeviceType == dNuvar4) {
        if (SendUntilAnswered("L", reply)) {
            if (TextAfter("=", reply) == "01") {
                EmitState(tLedOn);
                fLedFlag = 1;
            } else {
                EmitState(tLedOff);
                fLedFlag = 0;
            }
        }
    }
    EmitState(tInfo);

    if (fInfo.DeviceType == dNuvar3) {
        if (const auto fault = MemoryOverflowTest(
                [this](const std::string& c, std::string& r) { return SendCommand(c, r); })) {
            EmitState(*fault);
            fDevState = tFinal;
            return;
        }
    }
    if (fInfo.Is97) {
        fDevState = tSeekToDate;
        return;
    }

    TCapRec rec;
    TDownload(*this).ReadFinalPointer(rec);
    if (rec.Result) {
        TDownload(*this).ReadMemory(true, 0, rec);
        const uint32_t last = rec.LastAddress;
        fInfo.CapUsed = static_cast<uint8_t>(
            std::nearbyint(static_cast<double>(last) / static_cast<double>(MAXADDRESS) * 100));
        fInfo.CapBook = 0;
        fInfo.iCount = static_cast<uint32_t>(std::max(0, rec.iCount));
        const double days = rec.LastEvent - rec.FirstEvent;
        const double remaining =
            last > 0 ? static_cast<double>(MAXADDRESS - std::min(last, MAXADDRESS)) / last * days
                     : 0;
        fInfo.APCDays = 0;
        fInfo.APCYears = 0;
        fInfo.APCDate = 0;
        if (remaining > 0 && remaining < 5475) {
            fInfo.APCDays = static_cast<int32_t>(std::trunc(days));
            fInfo.APCYears = remaining / 365;
            fInfo.APCDate = NowUtc() + remaining;
        }
        if (!(fNip && fNip->Terminated() && TerminateRequested()))
            fInfo.Battery = BatteryEstimate(rec);
        fCapRec = rec;
        EmitState(tInfo);
    }
    fDevState = fSet.RepairMode ? tReadData : tInfoAD;
}

void Thr::StepInfoAD() {
    std::string reply;
    int32_t ad = 0;
    if (SendUntilAnswered("H", reply) && DecodeHWord(reply, ad)) {
        if (fSet.ShowMicro) ad = MicroConvert(ad, fSet.MicroSlope, fSet.MicroInter);
        fInfo.ADVal = ad;
        if (fInfo.DeviceType >= dTermoChron) EmitState(tInfoAD);
    } else if (reply.find('/') != std::string::npos) {
        return; // a damaged word is read again; a logger without one goes on
    }
    if (fInfo.DeviceType == dAD && fSet.SetupAD) return;
    fDevState = tMeteo;
}

void Thr::StepMeteo() {
    std::string reply;
    if (!SendCommand("M", reply)) return;
    const std::string two = TextAfter("=", reply).substr(0, 2);
    int64_t v = 0;
    uint8_t mode = 255;
    std::string name = "Error";
    if (two.size() == 2 && TryParseHex(two, v)) {
        mode = static_cast<uint8_t>(v);
        name = ModeName(mode);
        fInfo.fMode = mode;
        fInfo.Modes = name;
        EmitState(tMeteo);
    } else {
        fInfo.fMode = mode;
        fInfo.Modes = name;
        EmitState(tMeteo, Fmt("Cannot decode mode to %s", two.c_str()));
    }
    fDecoder.Settings.LoggerMode = fInfo.fMode;
    fDevState = fInfo.Is97 ? TCompareTime : tSetMeteo;
}

void Thr::StepReadData() {
    if (!fSet.ReadDevice) {
        EmitState(tReadData, "Reading from device is DISABLED");
        fDevState = tHead;
        return;
    }
    if (Trim(fInfo.serial) == fOldSerial) {
        EmitState(tReadSameDevice);
        fDevState = tHead;
        SleepMs(200);
        return;
    }
    // The logger identified may have been taken away and another put in its place: that one is
    // identified before anything is read.
    if (OtherLoggerInContact()) {
        fDevState = tHead;
        return;
    }
    EmitState(tStartReadData);
    LogSerialMarker();
    if (fInfo.Is97)
        ReadMemory97(fCapRec.Addr, fCapRec);
    else
        TDownload(*this).ReadMemory(false, 0, fCapRec, true);
    if (fSwapped.load()) {
        // Nothing was saved and nothing is confirmed: the pass ends, the new logger is next.
        fDevState = tFinal;
        return;
    }
    fOldSerial = Trim(fInfo.serial);
    if (fBrokenDownload) fOldSerial.clear();
    EmitState(tReadOK);
    fDevState = tConfirmLastBlock;
}

void Thr::StepWaitForChangeSerial() {
    std::string reply;
    if (fLastSerial.empty()) {
        // Nothing to wait for: any logger in contact is new.
        if (!PollCommand("#", reply)) {
            SleepMs(300);
            return;
        }
    } else if (!SendUntilAnswered("#", reply)) {
        return;
    }
    std::string serial;
    if (!ConvertSerial(reply, serial)) {
        const size_t eq = reply.find('=');
        EmitMessage(Fmt("Cannot convert %s to serial",
                        eq == std::string::npos ? "" : reply.substr(eq + 1, 8).c_str()));
        return;
    }
    SleepMs(400);
    serial = Trim(serial);
    if (serial != fLastSerial) {
        fQlrHeader.Serial = serial;
        fBrokenDownload = false;
        fDevState = tHead;
    } else {
        EmitState(tReadSameDevice);
    }
}

} // namespace nuvar
