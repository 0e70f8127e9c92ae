// The monitoring loop MHumLoop (the temperatures now and then, the "H" word as samples) and the
// fast value loop mQe (one measurement repeated with its response time).
#include "engine/monitor.h"

#include "core/datetime.h"
#include "core/decode.h"
#include "core/format.h"
#include "core/text.h"
#include "engine/engine_format.h"
#include "engine/monitor_loops.h"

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

void THumLoop::AddSample(uint64_t elapsedMs) {
    TMonitorSample s;
    s.index = ++fSampleIndex;
    s.serial = c.fInfo.serial;
    s.dateTime = c.fInfo.dateTime;
    s.seconds = c.fInfo.seconds;
    s.elapsedMs = static_cast<double>(elapsedMs);
    s.t1 = c.fInfo.t1;
    s.t2 = c.fInfo.t2;
    s.t3 = c.fInfo.t3;
    s.hum = c.fInfo.hum;
    std::lock_guard lock(c.fLock);
    if (c.fSamples.size() >= TEngineCore::kMaxSamples) {
        c.fSamples.pop_front();
        ++c.fSamplesDropped;
    }
    c.fSamples.push_back(std::move(s));
}

// With a sample period: whether the next sample is due; if not, waits a little (the loop stays
// responsive to the host) and says no.
bool THumLoop::SampleDue(int32_t period) {
    if (period <= 0) return true;
    const uint64_t now = Tick();
    if (now >= fNextSample) return true;
    c.SleepMs(static_cast<uint32_t>(std::min<uint64_t>(fNextSample - now, 50)));
    return false;
}

// Two samples are never closer than the period.
void THumLoop::SampleTaken(uint64_t at, int32_t period) {
    if (period > 0) fNextSample = at + static_cast<uint64_t>(period);
}

// --- MHumLoop --------------------------------------------------------------------------------

// Stop holds only the main loop: it is taken back here.
THumLoop::THumLoop(TEngineCore& core) : TLoop(core, ltHumLoop) {}

void THumLoop::Enter() {
    c.fOldSerial.clear();
    // The host may have put its own values into Info for this loop.
    c.fInfo = c.Info();
    if (c.fNip) c.fNip->SetTerminated(false);
    // The adapter is started here when no loop did it before.
    c.fDevState = c.fCisloAdapteru.empty() ? tStart : tHead;
    fBegin = Tick();
    fT0 = fBegin;
    fNextSample = 0;
    fSampleIndex = 0;
}

bool THumLoop::Step(TDevState state) {
    std::string reply;
    const uint64_t begin = fBegin;
    uint64_t& t0 = fT0;
    switch (state) {
    case tInit:
        c.EmitState(tInit);
        c.fDevState = tStart;
        break;
    case tStart:
        if (c.ReportAdapterStart(c.StartAdapter()))
            c.fDevState = tHead;
        else
            c.SleepMs(2000);
        c.fRestartLoop = false;
        break;
    case tHead:
        if (!c.AdapterPresent()) {
            c.fDevState = tStart;
            break;
        }
        if (c.SendUntilAnswered(" ", reply, kTurnTries)) {
            c.EmitState(tShamraStart);
            t0 = Tick();
            c.fDevState = tSerial;
        }
        break;
    case tSerial:
        if (!c.SendUntilAnswered(" ", reply, kTurnTries)) break;
        ClearFirmware(c.fQlrHeader);
        DecodeHeader(reply, c.fQlrHeader);
        c.fDecoder.Settings.DeviceType = c.fQlrHeader.DeviceType;
        c.fInfo.DeviceType = c.fQlrHeader.DeviceType;
        c.fInfo.DeviceName = c.fQlrHeader.DeviceName;
        c.fInfo.fw = c.fQlrHeader.Fw;
        c.fInfo.sub = c.fQlrHeader.Sub;
        c.fInfo.hw = c.fQlrHeader.Hw;
        if (!c.SendUntilAnswered("#", reply, kTurnTries)) break;
        c.fInfo.serial = Trim(SubAt(TextAfter("#=", reply), 1, 8));
        c.fLastSerial = c.fInfo.serial;
        c.fDevState = tInfo;
        break;
    case tInfo:
        // Staying in the slow part (count 1), the readings repeat at least 100 ms apart:
        // "W" and "Q" as fast as the logger answers would only fill the command log.
        if (!SampleDue(c.fSet.ShamraCount > 1 ? c.fSet.SamplePeriod
                                              : std::max(c.fSet.SamplePeriod, kSlowPeriod)))
            break;
        if (!c.SendUntilAnswered("W", reply, kTurnTries) || reply != "@W.") {
            c.SleepMs(20);
            break;
        }
        if (c.SendUntilAnswered("Q", reply, kTurnTries))
            DecodeMeasurementReply(TextAfter("=", reply), c.fInfo);
        t0 = Tick();
        c.fInfo.dateTime = NowLocal();
        c.fInfo.seconds = 0;
        c.PublishInfo();
        // With ShamraCount 1 the loop stays here: each reading is a sample.
        if (c.fSet.ShamraCount > 1) {
            c.fDevState = tInfoAD;
        } else {
            AddSample(t0 - begin);
            SampleTaken(t0, std::max(c.fSet.SamplePeriod, kSlowPeriod));
        }
        break;
    case tInfoAD: {
        if (!SampleDue(c.fSet.SamplePeriod)) break;
        if (!c.PollCommand("H", reply)) {
            // Polled too soon after the last one, or no answer: try again shortly.
            c.SleepMs(5);
            break;
        }
        int32_t word = 0;
        // A reply without a word is no sample (not a reading of 0).
        if (!DecodeHWord(reply, word)) {
            c.Trace("MHumLoop: no word in \"" + reply + "\"");
            break;
        }
        const uint64_t now = Tick();
        c.fInfo.hum = word;
        c.fInfo.dateTime = NowLocal();
        c.fInfo.seconds = static_cast<double>(now - t0);
        AddSample(now - begin);
        SampleTaken(now, c.fSet.SamplePeriod);
        c.EmitState(tShamra);
        if (c.fSet.ShamraTemperature &&
            now - t0 > static_cast<uint64_t>(std::max(0, c.fSet.ShamraCount)))
            c.fDevState = tHead;
        break;
    }
    default:
        // No step for this state: a short pause, not a spin.
        c.SleepMs(50);
        break;
    }
    return false;
}

// --- mQe -------------------------------------------------------------------------------------

// The production limits on the readings just decoded into Info.
void TQeLoop::QeLimits() {
    auto outside = [&](double t) { return !(t > c.fSet.proTMin && t < c.fSet.proTMax); };
    const bool soil = c.fInfo.DeviceType == dNuvar3 || c.fInfo.DeviceType == dNuvar4;
    if (outside(c.fInfo.t1)) c.EmitState(t1Err);
    if (soil && outside(c.fInfo.t2)) c.EmitState(t2Err);
    if (soil && outside(c.fInfo.t3)) c.EmitState(t3Err);
    if (soil && c.fInfo.hum < c.fSet.proHMin) {
        c.fInfo.DevError = dHumError;
        c.EmitState(tSuspectHum);
    }
}

// Stop holds this loop too, but not against a change of loop or the end.
TQeLoop::TQeLoop(TEngineCore& core) : TLoop(core, ltQ) {
    fHold = THold::hWaitOrLeave;
}

void TQeLoop::Enter() {
    {
        std::lock_guard lock(c.fWakeLock);
        c.fStopSet = false;
    }
    c.fOldSerial.clear();
    c.fLastSerial.clear();
    if (c.fNip) c.fNip->SetTerminated(false);
    c.fDevState = c.fCisloAdapteru.empty() ? tStart : tHead;
}

// A restart does not end this loop; tEndThread does.
bool TQeLoop::Leaves(TDevState state) const {
    return c.TerminateRequested() || state == tError || state == tTerminated ||
           state == tEndThread || KindChanged();
}

bool TQeLoop::Step(TDevState state) {
    std::string reply;
    bool nextTurn = false;
    switch (state) {
    case tInit:
        c.EmitState(tInit);
        c.fDevState = tStart;
        break;
    case tWaitForChangeSerial: {
        if (!c.SendUntilAnswered("#", reply, kTurnTries)) {
            nextTurn = true;
            break;
        }
        std::string serial;
        if (!ConvertSerial(reply, serial)) {
            c.EmitMessage(
                Fmt("Cannot convert %s to serial", SubAt(TextAfter("=", reply), 1, 8).data()));
            nextTurn = true;
            break;
        }
        c.SleepMs(400);
        if (Trim(serial) != c.fLastSerial) {
            c.fDevState = tHead;
        } else {
            c.EmitState(tReadSameDevice);
            nextTurn = true;
        }
        break;
    }
    case tStart:
        if (c.ReportAdapterStart(c.StartAdapter()))
            c.fDevState = tHead;
        else
            c.SleepMs(1000);
        c.fRestartLoop = false;
        break;
    case tHead:
        if (c.SendCommand(" ", reply)) {
            ClearFirmware(c.fQlrHeader);
            DecodeHeader(reply, c.fQlrHeader);
            if (!Trim(c.fQlrHeader.Serial).empty()) c.fInfo.serial = Trim(c.fQlrHeader.Serial);
            c.fInfo.fw = c.fQlrHeader.Fw;
            c.fInfo.sub = c.fQlrHeader.Sub;
            c.fInfo.hw = c.fQlrHeader.Hw;
            c.fInfo.DeviceType = c.fQlrHeader.DeviceType;
            c.fInfo.DeviceName = c.fQlrHeader.DeviceName;
            c.EmitState(tHead);
            c.fDevState = tSerial;
        } else {
            c.fDevState = tSerial;
            nextTurn = true;
        }
        break;
    case tSerial:
        if (c.SendCommand("#", reply)) {
            c.fInfo.serial = Trim(SubAt(TextAfter("#=", reply), 1, 8));
            c.fLastSerial = c.fInfo.serial;
        }
        c.fDevState = c.fSet.MeaState == tInfo || c.fSet.MeaState == tQMem ? c.fSet.MeaState : tQE;
        break;
    case tInfo:
        if (!c.SendUntilAnswered("W", reply, kTurnTries) || reply != "@W.") {
            nextTurn = true;
            c.SleepMs(20);
            break;
        }
        if (!c.SendUntilAnswered("Q", reply, kTurnTries)) {
            nextTurn = true;
            break;
        }
        {
            std::lock_guard lock(c.fLock);
            c.fMeasureReply = reply;
        }
        c.fInfo.DevError = dOK;
        DecodeMeasurementReply(TextAfter("=", reply), c.fInfo);
        c.EmitState(tInfo, reply);
        QeLimits();
        c.fDevState = tFinal;
        break;
    case tQE:
    case tQMem: {
        const uint64_t t = Tick();
        const bool ok = c.SendCommand(state == tQE ? "G" : " ", reply);
        if (!ok) {
            c.EmitState(state, "null");
            c.EmitBeat();
            nextTurn = true;
            // A logger out of contact answers at once: do not flood the host.
            c.SleepMs(100);
            break;
        }
        c.EmitBeat();
        {
            std::lock_guard lock(c.fLock);
            c.fReplyT = static_cast<int32_t>(Tick() - t);
            c.fMeasureReply = reply;
        }
        if (state == tQMem) {
            ClearFirmware(c.fQlrHeader);
            DecodeHeader(reply, c.fQlrHeader);
            c.fInfo.fw = c.fQlrHeader.Fw;
            c.fInfo.sub = c.fQlrHeader.Sub;
            c.fInfo.hw = c.fQlrHeader.Hw;
            c.fInfo.DeviceType = c.fQlrHeader.DeviceType;
        }
        if (!c.TerminateRequested()) c.EmitState(state, reply);
        c.fDevState = tSerial;
        break;
    }
    case tFinal:
        c.EmitState(tFinal);
        if (c.fRestartLoop.load()) c.fOldSerial.clear();
        c.fDevState = tWaitForChangeSerial;
        break;
    default:
        // No step for this state: a short pause, not a spin.
        c.SleepMs(50);
        nextTurn = true;
        break;
    }
    if (!nextTurn) c.EmitBeat();
    return false;
}

} // namespace nuvar
