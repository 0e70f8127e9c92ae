// The monitoring loop MHumLoop (the temperatures now and then, the "H" word as samples) and the
// fast value loop mQe (one measurement repeated with its response time).
#include "engine/monitor.h"

#include "core/datetime.h"
#include "core/decode.h"
#include "core/format.h"
#include "core/text.h"
#include "engine/engine_format.h"
#include "engine/thr.h"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace nuvar {

namespace {

// Tries of one command in one turn: the loop looks at the host between them.
constexpr int kTurnTries = 5;
// Milliseconds between the readings of the slow part when the loop stays in it.
constexpr int32_t kSlowPeriod = 100;

} // namespace

// The main loop read the word after "/" and the monitoring loop after "=": the logger answers
// "@H/", so both take "/" first and "=" only when there is no "/".
bool DecodeHWord(std::string_view reply, int32_t& word) {
    size_t at = reply.find('/');
    if (at == std::string_view::npos) at = reply.find('=');
    if (at == std::string_view::npos) return false;
    std::string_view digits = reply.substr(at + 1);
    size_t n = 0;
    while (n < digits.size() && std::isxdigit(static_cast<unsigned char>(digits[n])))
        ++n;
    if (n == 0 || n > 8) return false;
    int64_t v = 0;
    if (!TryParseHex(digits.substr(0, n), v)) return false;
    word = static_cast<int32_t>(v & 0xFFFF);
    return true;
}

// --- Samples ---------------------------------------------------------------------------------

void Thr::AddSample(uint64_t elapsedMs) {
    TMonitorSample s;
    s.index = ++fSampleIndex;
    s.serial = fInfo.serial;
    s.dateTime = fInfo.dateTime;
    s.seconds = fInfo.seconds;
    s.elapsedMs = static_cast<double>(elapsedMs);
    s.t1 = fInfo.t1;
    s.t2 = fInfo.t2;
    s.t3 = fInfo.t3;
    s.hum = fInfo.hum;
    std::lock_guard lock(fLock);
    if (fSamples.size() >= kMaxSamples) {
        fSamples.pop_front();
        ++fSamplesDropped;
    }
    fSamples.push_back(std::move(s));
}

// With a sample period: whether the next sample is due; if not, waits a little (the loop stays
// responsive to the host) and says no.
bool Thr::SampleDue(int32_t period) {
    if (period <= 0) return true;
    const uint64_t now = Tick();
    if (now >= fNextSample) return true;
    SleepMs(static_cast<uint32_t>(std::min<uint64_t>(fNextSample - now, 50)));
    return false;
}

// Two samples are never closer than the period.
void Thr::SampleTaken(uint64_t at, int32_t period) {
    if (period > 0) fNextSample = at + static_cast<uint64_t>(period);
}

// --- MHumLoop --------------------------------------------------------------------------------

void Thr::MHumLoop() {
    fOldSerial.clear();
    // The host may have put its own values into Info for this loop.
    fInfo = Info();
    if (fNip) fNip->SetTerminated(false);
    // The adapter is started here when no loop did it before.
    fDevState = fCisloAdapteru.empty() ? tStart : tHead;
    const uint64_t begin = Tick();
    uint64_t t0 = begin;
    fNextSample = 0;
    fSampleIndex = 0;
    while (true) {
        {
            // Stop pauses only the main loop.
            std::lock_guard lock(fWakeLock);
            fStopSet = false;
        }
        if (fNip && fNip->Terminated()) fDevState = tTerminated;
        const TDevState state = fDevState.load();
        if (TerminateRequested() || state == tError || state == tTerminated ||
            fRestartLoop.load() || fLoopType.load() != ltHumLoop)
            return;
        fSet = Settings();
        ServeExternalCommand();
        std::string reply;
        switch (state) {
        case tInit:
            EmitState(tInit);
            fDevState = tStart;
            break;
        case tStart:
            if (ReportAdapterStart(StartAdapter()))
                fDevState = tHead;
            else
                SleepMs(2000);
            fRestartLoop = false;
            break;
        case tHead:
            if (!AdapterPresent()) {
                fDevState = tStart;
                break;
            }
            if (SendUntilAnswered(" ", reply, kTurnTries)) {
                EmitState(tShamraStart);
                t0 = Tick();
                fDevState = tSerial;
            }
            break;
        case tSerial:
            if (!SendUntilAnswered(" ", reply, kTurnTries)) break;
            ClearFirmware(fQlrHeader);
            DecodeHeader(reply, fQlrHeader);
            fDecoder.Settings.DeviceType = fQlrHeader.DeviceType;
            fInfo.DeviceType = fQlrHeader.DeviceType;
            fInfo.DeviceName = fQlrHeader.DeviceName;
            fInfo.fw = fQlrHeader.Fw;
            fInfo.sub = fQlrHeader.Sub;
            fInfo.hw = fQlrHeader.Hw;
            if (!SendUntilAnswered("#", reply, kTurnTries)) break;
            fInfo.serial = Trim(SubAt(TextAfter("#=", reply), 1, 8));
            fLastSerial = fInfo.serial;
            fDevState = tInfo;
            break;
        case tInfo:
            // Staying in the slow part (count 1), the readings repeat at least 100 ms apart:
            // "W" and "Q" as fast as the logger answers would only fill the command log.
            if (!SampleDue(fSet.ShamraCount > 1 ? fSet.SamplePeriod
                                                : std::max(fSet.SamplePeriod, kSlowPeriod)))
                break;
            if (!SendUntilAnswered("W", reply, kTurnTries) || reply != "@W.") {
                SleepMs(20);
                break;
            }
            if (SendUntilAnswered("Q", reply, kTurnTries))
                DecodeMeasurementReply(TextAfter("=", reply), fInfo);
            t0 = Tick();
            fInfo.dateTime = NowLocal();
            fInfo.seconds = 0;
            PublishInfo();
            // With ShamraCount 1 the loop stays here: each reading is a sample.
            if (fSet.ShamraCount > 1) {
                fDevState = tInfoAD;
            } else {
                AddSample(t0 - begin);
                SampleTaken(t0, std::max(fSet.SamplePeriod, kSlowPeriod));
            }
            break;
        case tInfoAD: {
            if (!SampleDue(fSet.SamplePeriod)) break;
            if (!PollCommand("H", reply)) {
                // Polled too soon after the last one, or no answer: try again shortly.
                SleepMs(5);
                break;
            }
            int32_t word = 0;
            // A reply without a word is no sample (not a reading of 0).
            if (!DecodeHWord(reply, word)) {
                Trace("MHumLoop: no word in \"" + reply + "\"");
                break;
            }
            const uint64_t now = Tick();
            fInfo.hum = word;
            fInfo.dateTime = NowLocal();
            fInfo.seconds = static_cast<double>(now - t0);
            AddSample(now - begin);
            SampleTaken(now, fSet.SamplePeriod);
            EmitState(tShamra);
            if (fSet.ShamraTemperature &&
                now - t0 > static_cast<uint64_t>(std::max(0, fSet.ShamraCount)))
                fDevState = tHead;
            break;
        }
        default:
            // No step for this state: a short pause, not a spin.
            SleepMs(50);
            break;
        }
    }
}

// --- mQe -------------------------------------------------------------------------------------

// The production limits on the readings just decoded into Info.
void Thr::QeLimits() {
    auto outside = [&](double t) { return !(t > fSet.proTMin && t < fSet.proTMax); };
    const bool soil = fInfo.DeviceType == dNuvar3 || fInfo.DeviceType == dNuvar4;
    if (outside(fInfo.t1)) EmitState(t1Err);
    if (soil && outside(fInfo.t2)) EmitState(t2Err);
    if (soil && outside(fInfo.t3)) EmitState(t3Err);
    if (soil && fInfo.hum < fSet.proHMin) {
        fInfo.DevError = dHumError;
        EmitState(tSuspectHum);
    }
}

void Thr::mQe() {
    {
        std::lock_guard lock(fWakeLock);
        fStopSet = false;
    }
    fOldSerial.clear();
    fLastSerial.clear();
    if (fNip) fNip->SetTerminated(false);
    fDevState = fCisloAdapteru.empty() ? tStart : tHead;
    while (true) {
        {
            // Stop holds this loop too, but not against a change of loop or the end.
            std::unique_lock lock(fWakeLock);
            fWake.wait(lock,
                       [&] { return !fStopSet || fTerminate.load() || fLoopType.load() != ltQ; });
        }
        if (fNip && fNip->Terminated()) fDevState = tTerminated;
        const TDevState state = fDevState.load();
        if (TerminateRequested() || state == tError || state == tTerminated ||
            state == tEndThread || fLoopType.load() != ltQ)
            return;
        fSet = Settings();
        ServeExternalCommand();
        std::string reply;
        bool nextTurn = false;
        switch (state) {
        case tInit:
            EmitState(tInit);
            fDevState = tStart;
            break;
        case tWaitForChangeSerial: {
            if (!SendUntilAnswered("#", reply, kTurnTries)) {
                nextTurn = true;
                break;
            }
            std::string serial;
            if (!ConvertSerial(reply, serial)) {
                EmitMessage(
                    Fmt("Cannot convert %s to serial", SubAt(TextAfter("=", reply), 1, 8).data()));
                nextTurn = true;
                break;
            }
            SleepMs(400);
            if (Trim(serial) != fLastSerial) {
                fDevState = tHead;
            } else {
                EmitState(tReadSameDevice);
                nextTurn = true;
            }
            break;
        }
        case tStart:
            if (ReportAdapterStart(StartAdapter()))
                fDevState = tHead;
            else
                SleepMs(1000);
            fRestartLoop = false;
            break;
        case tHead:
            if (SendCommand(" ", reply)) {
                ClearFirmware(fQlrHeader);
                DecodeHeader(reply, fQlrHeader);
                if (!Trim(fQlrHeader.Serial).empty()) fInfo.serial = Trim(fQlrHeader.Serial);
                fInfo.fw = fQlrHeader.Fw;
                fInfo.sub = fQlrHeader.Sub;
                fInfo.hw = fQlrHeader.Hw;
                fInfo.DeviceType = fQlrHeader.DeviceType;
                fInfo.DeviceName = fQlrHeader.DeviceName;
                EmitState(tHead);
                fDevState = tSerial;
            } else {
                fDevState = tSerial;
                nextTurn = true;
            }
            break;
        case tSerial:
            if (SendCommand("#", reply)) {
                fInfo.serial = Trim(SubAt(TextAfter("#=", reply), 1, 8));
                fLastSerial = fInfo.serial;
            }
            fDevState = fSet.MeaState == tInfo || fSet.MeaState == tQMem ? fSet.MeaState : tQE;
            break;
        case tInfo:
            if (!SendUntilAnswered("W", reply, kTurnTries) || reply != "@W.") {
                nextTurn = true;
                SleepMs(20);
                break;
            }
            if (!SendUntilAnswered("Q", reply, kTurnTries)) {
                nextTurn = true;
                break;
            }
            {
                std::lock_guard lock(fLock);
                fMeasureReply = reply;
            }
            fInfo.DevError = dOK;
            DecodeMeasurementReply(TextAfter("=", reply), fInfo);
            EmitState(tInfo, reply);
            QeLimits();
            fDevState = tFinal;
            break;
        case tQE:
        case tQMem: {
            const uint64_t t = Tick();
            const bool ok = SendCommand(state == tQE ? "G" : " ", reply);
            if (!ok) {
                EmitState(state, "null");
                EmitBeat();
                nextTurn = true;
                // A logger out of contact answers at once: do not flood the host.
                SleepMs(100);
                break;
            }
            EmitBeat();
            {
                std::lock_guard lock(fLock);
                fReplyT = static_cast<int32_t>(Tick() - t);
                fMeasureReply = reply;
            }
            if (state == tQMem) {
                ClearFirmware(fQlrHeader);
                DecodeHeader(reply, fQlrHeader);
                fInfo.fw = fQlrHeader.Fw;
                fInfo.sub = fQlrHeader.Sub;
                fInfo.hw = fQlrHeader.Hw;
                fInfo.DeviceType = fQlrHeader.DeviceType;
            }
            if (!TerminateRequested()) EmitState(state, reply);
            fDevState = tSerial;
            break;
        }
        case tFinal:
            EmitState(tFinal);
            if (fRestartLoop.load()) fOldSerial.clear();
            fDevState = tWaitForChangeSerial;
            break;
        default:
            // No step for this state: a short pause, not a spin.
            SleepMs(50);
            nextTurn = true;
            break;
        }
        if (!nextTurn) EmitBeat();
    }
}

} // namespace nuvar
