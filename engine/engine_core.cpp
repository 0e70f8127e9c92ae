/*
 * TEngineCore is the state of the logger thread: it sends commands to the logger through the link
 * in fNip, keeps working copies of what it learned, and publishes those copies under fLock for
 * other threads to read. The loop's own fields are copied into the *Shared fields by PublishInfo,
 * and the getters return those copies. Setters on other threads steer the loop with Wake, which
 * interrupts SleepMs. A host command is posted with an id by CommandAndWait and answered by
 * ServeExternalCommand on the loop, with fExtId, fExtDone and fExtTaken telling each side where
 * the exchange stands. Events for the host go out through two queues: fBarQueue, which may drop,
 * and fBctQueue, which waits for room.
 */
#include "engine/engine_core.h"

#include "core/datetime.h"
#include "core/decode.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/engine_format.h"
#include "engine/settings_ops.h"
#include "link/link.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>

namespace nuvar {

namespace {
// A logger's header as the logger sends it: a device name whose kind is known, a serial of eight
// digits (or blank: a new logger, asked with "#"), version digits where their markers are, and no
// control character. Anything else was damaged on the wire.
bool HeaderIsWhole(const std::string& reply, const RFirmware& h) {
    // Any byte below a space, or DEL, anywhere in the reply rejects the whole header.
    for (char c : reply)
        if (static_cast<unsigned char>(c) < ' ' || c == 127) return false;
    const std::string& name = h.DeviceName;
    // The name must start with "QLR" and have at least one more character, so "QLR" alone fails.
    if (name.size() < 4 || name.rfind("QLR", 0) != 0) return false;
    for (char c : name.substr(3))
        if (!std::isupper(static_cast<unsigned char>(c)) &&
            !std::isdigit(static_cast<unsigned char>(c)) && c != '-' && c != '#')
            return false;
    // Apart from "QLR97", the name's last character must be one of the five in the set, so
    // "QLR97X" fails.
    if (name != "QLR97" && std::string_view("TA#43").find(name.back()) == std::string_view::npos)
        return false;
    // A '%' marker in the reply with Fw or Sub still at 255 counts as a version that was not read
    // whole; '&' with Hw works the same way.
    if (reply.find('%') != std::string::npos && (h.Fw == 255 || h.Sub == 255)) return false;
    if (reply.find('&') != std::string::npos && h.Hw == 255) return false;
    // A serial of only spaces passes when it has exactly eight of them or is empty. So "        "
    // passes, "   " fails, and "1234567X" fails the digit check.
    return Trim(h.Serial).empty() ? h.Serial.size() == 8 || h.Serial.empty()
                                  : IsLoggerSerial(h.Serial);
}

} // namespace

// True only for exactly eight ASCII digits; an empty text is false.
bool IsLoggerSerial(std::string_view text) {
    return text.size() == 8 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isdigit(static_cast<unsigned char>(c));
           });
}

bool ConvertSerial(const std::string& reply, std::string& serial) {
    // The serial is the text after the first '='; a reply without '=' gives an empty raw and
    // false.
    const size_t eq = reply.find('=');
    const std::string raw = eq == std::string::npos ? std::string() : reply.substr(eq + 1);
    // Exactly the eight digits: a byte changed or lost on the wire must not name a file.
    serial = IsLoggerSerial(raw) ? raw : Trim(raw.substr(0, 8));
    // On false the caller still gets the trimmed first eight characters for display. For example
    // "#=1234 678" yields serial "1234 678" and false.
    return IsLoggerSerial(raw);
}

// The percent left is 100 minus the months since FirstEvent divided by two, plus LastAddress/8
// divided by 10000. Example: 600 days gives months 20, then m16 21; LastAddress 80000 gives
// 10000/10000 = 1. So used = nearbyint(10.5 + 1) = 12 and the result is 88.
uint8_t BatteryEstimate(const TCapRec& rec) {
    // An address past the memory, or a FirstEvent below 1.0 (no first date), gives 0 rather than
    // an estimate.
    if (rec.LastAddress > TEngineCore::MAXADDRESS || rec.FirstEvent < 1.0) return 0;
    const double months = std::nearbyint((NowUtc() - rec.FirstEvent) / 30.0);
    // A non-finite age would make the integer cast undefined, so it gives 0 instead.
    if (!std::isfinite(months)) return 0;
    // One month is added, and the sum is narrowed to 16 bits.
    const auto m16 = static_cast<uint16_t>(static_cast<int64_t>(months) + 1);
    const double used =
        std::nearbyint(m16 / 2.0 + static_cast<double>(rec.LastAddress >> 3) / 10000.0);
    // An old logger with a full memory has used more than it had: nothing is left, not the
    // wrapped-around byte (206 % for a memory full since 2011).
    if (used >= 100) return 0;
    return static_cast<uint8_t>(static_cast<int64_t>(100 - used));
}

TEngineCore::TEngineCore(Tdmd& dm) : fDm(dm) {
    fInfo.year = 0;
}

TEngineCore::~TEngineCore() = default;

std::string_view EnumName(TLoopType v) {
    static constexpr std::string_view names[] = {"ltNonex",      "ltLoop", "ltHumLoop",
                                                 "ltProduction", "ltQ",    "ltBurnLoop",
                                                 "ltOption",     "ltFin",  "ltAdaMan"};
    const auto i = static_cast<size_t>(v);
    // A value outside the table gives "?" rather than reading past it; the EnumName at 541 does
    // the same.
    return i < std::size(names) ? names[i] : "?";
}

void TEngineCore::SetComPort(int32_t port, const TLinkConfig& config) {
    fComPort = port;
    // The new link replaces the old one through SetLink, which also wires the beat and trace
    // callbacks.
    SetLink(CreateLink(port, config));
}

void TEngineCore::SetLink(std::unique_ptr<TVirt> link) {
    fNip = std::move(link);
    // OnBeat is looked at only here: a handler assigned after SetLink reaches the link only at the
    // next SetLink.
    if (fNip && OnBeat) fNip->OnHeart = [this](TVirt& v) { OnBeat(v); };
    // The link writes its own lines to the developer trace; the owner's sink sees them too.
    if (fNip && fTrace)
        fNip->SetTraceSink([this](std::string_view l) {
            // fTrace is checked again at each line, so a sink cleared later is not called.
            if (fTrace) fTrace(std::string(l));
        });
}

void TEngineCore::SetResumeFile(const std::string& path) {
    std::lock_guard lock(fLock);
    fResumePath = path;
}

std::string TEngineCore::ResumeFile() const {
    {
        std::lock_guard lock(fLock);
        // The lock is released before the default path is built, so the path lookup runs without
        // holding fLock.
        if (!fResumePath.empty()) return fResumePath;
    }
    return Paths::AppDataFile("resume.txt");
}

// --- Steering -------------------------------------------------------------------------------

void TEngineCore::Wake() {
    {
        std::lock_guard lock(fWakeLock);
        // The counter is raised under the mutex SleepMs waits on, so a Wake between SleepMs
        // reading the counter and starting to wait is not lost.
        ++fWakeCount;
    }
    fWake.notify_all();
}

void TEngineCore::SleepMs(uint32_t ms) {
    std::unique_lock lock(fWakeLock);
    // SleepMs returns early once any Wake or SetStop has changed the count since this point, or
    // fTerminate is seen set at a wakeup; otherwise it returns after ms.
    const uint64_t seen = fWakeCount.load();
    fWake.wait_for(lock, std::chrono::milliseconds(ms),
                   [&] { return fWakeCount.load() != seen || fTerminate.load(); });
}

void TEngineCore::SetLoopType(TLoopType v) {
    fLoopType = v;
    Wake();
}

void TEngineCore::SetDevState(TDevState v) {
    fDevState = v;
    // Ending the engine also ends the link's exchange in progress, so the loop is not held in a
    // command.
    if (v == tTerminated && fNip) fNip->SetTerminated(true);
    Wake();
}

void TEngineCore::SetStop(bool v) {
    {
        std::lock_guard lock(fWakeLock);
        // fStopSet is written under fWakeLock and the count is raised, so a sleeping loop wakes
        // and sees it.
        fStopSet = v;
        ++fWakeCount;
    }
    fWake.notify_all();
}

bool TEngineCore::Stop() const {
    std::lock_guard lock(fWakeLock);
    return fStopSet;
}

void TEngineCore::SetTerminateNip(bool v) {
    if (fNip) fNip->SetTerminated(v);
    Wake();
}

bool TEngineCore::TerminateNip() const {
    return fNip && fNip->Terminated();
}

void TEngineCore::RestartLoop() {
    // The link is terminated and the state set to tEndThread, so the running step breaks out of
    // its exchanges and the loop restarts.
    fRestartLoop = true;
    if (fNip) fNip->SetTerminated(true);
    fDevState = tEndThread;
    Wake();
}

void TEngineCore::ClearOldSerial() {
    std::lock_guard lock(fLock);
    fOldSerialCleared = true;
}

void TEngineCore::SetForceQDXFw(bool v) {
    {
        std::lock_guard lock(fLock);
        // The flag is stored first, then the loop is steered into the firmware check that reads
        // it; SetForceQLRFw follows the same order.
        fSettings.ForceQDXFw = v;
    }
    SetDevState(tCheckQdxFirmware);
}

void TEngineCore::SetForceQLRFw(bool v) {
    {
        std::lock_guard lock(fLock);
        fSettings.ForceQLRFw = v;
    }
    SetDevState(tCheckQLRFirmware);
}

// The command waits for the running loop, which sends it between two of its steps: the
// loop's own state is left as it is, so that it goes on where it was.
void TEngineCore::CommandAndWait(const std::string& cmd) {
    {
        std::lock_guard lock(fLock);
        // This does not wait. A new id supersedes any unserved earlier command, because
        // ServeExternalCommand only serves the latest fExtId.
        fPendingCommand = cmd;
        fExtCommand = cmd;
        fExtPosted = std::chrono::steady_clock::now();
        ++fExtId;
    }
    Wake();
}

bool TEngineCore::CommandAndWait(const std::string& cmd, std::string& reply,
                                 std::chrono::milliseconds limit) {
    reply.clear();
    std::unique_lock lock(fLock);
    // The command is posted under the lock with a fresh id, and fLock is released before Wake. The
    // wait then ends early only when this id is done or some command has been taken.
    fPendingCommand = cmd;
    fExtCommand = cmd;
    fExtPosted = std::chrono::steady_clock::now();
    const uint64_t id = ++fExtId;
    lock.unlock();
    Wake();
    lock.lock();
    // fExtTaken belongs to whichever command the loop took. After it, the second wait has no time
    // limit and lasts until fExtDone reaches this id.
    if (!fExtCv.wait_for(lock, limit, [&] { return fExtDone >= id || fExtTaken; })) {
        // Not taken in time: withdrawn, so that it is not sent later by surprise.
        if (fExtId == id && fExtDone < id) fExtDone = id;
        return false;
    }
    // Taken: one exchange, which the link's own time limits bound.
    fExtCv.wait(lock, [&] { return fExtDone >= id; });
    if (fExtDone != id) return false; // a later command was done in the meantime
    reply = fExtReply;
    // The reply is returned even when fExtAnswered is false; the bool says whether the logger
    // answered.
    return fExtAnswered;
}

std::string TEngineCore::WhatWasSet() const {
    std::lock_guard lock(fLock);
    std::string out;
    // Each entry ends in CRLF, so an empty list gives an empty string.
    for (const auto& e : fWhatSet)
        out += e.Msg + "\r\n";
    return out;
}

void TEngineCore::SetSettings(const TThrSettings& s) {
    std::lock_guard lock(fLock);
    fSettings = s;
}

TThrSettings TEngineCore::Settings() const {
    std::lock_guard lock(fLock);
    return fSettings;
}

TMereni TEngineCore::Info() const {
    std::lock_guard lock(fLock);
    return fInfoShared;
}

void TEngineCore::SetInfo(const TMereni& v) {
    std::lock_guard lock(fLock);
    fInfoShared = v;
}

RFirmware TEngineCore::QlrHeader() const {
    std::lock_guard lock(fLock);
    return fHeaderShared;
}

TFirmwareState TEngineCore::FirmwareState() const {
    std::lock_guard lock(fLock);
    return fFwStateShared;
}

std::string TEngineCore::CisloAdapteru() const {
    std::lock_guard lock(fLock);
    return fCisloShared;
}

uint8_t TEngineCore::AdapterHW() const {
    std::lock_guard lock(fLock);
    return fAdapterHwShared;
}

uint8_t TEngineCore::AdapterFw() const {
    std::lock_guard lock(fLock);
    return fAdapterFwShared;
}

TDateTime TEngineCore::DeviceTime() const {
    std::lock_guard lock(fLock);
    return fDeviceTimeShared;
}

std::string TEngineCore::DataFile() const {
    std::lock_guard lock(fLock);
    return fDataFile;
}

std::string TEngineCore::Command() const {
    std::lock_guard lock(fLock);
    return fCommandShared;
}

std::string TEngineCore::Reply() const {
    std::lock_guard lock(fLock);
    return fReplyShared;
}

TCapRec TEngineCore::CapRec() const {
    std::lock_guard lock(fLock);
    return fCapRecShared;
}

void TEngineCore::PublishInfo() {
    std::lock_guard lock(fLock);
    // Only here do the loop's working values become visible to the getters. The host sees them as
    // of the last publish, which EmitState triggers.
    fInfoShared = fInfo;
    fHeaderShared = fQlrHeader;
    fFwStateShared = fFwState;
    fCisloShared = fCisloAdapteru;
    fAdapterHwShared = fAdapterHw;
    fAdapterFwShared = fAdapterFW;
    fDeviceTimeShared = fDeviceTime;
    fCapRecShared = fCapRec;
}

// --- Command primitives ---------------------------------------------------------------------

bool TEngineCore::AdapterPresent() {
    return fNip && fNip->AdapterPresent();
}

void TEngineCore::LogCommand(const std::string& cmd, const std::string& reply) {
    // Commands starting with 'Q' or '#' are polls. Consecutive polls rewrite one log line through
    // EditLine, so repeated polling does not grow the log.
    const bool polled = !cmd.empty() && (cmd[0] == 'Q' || cmd[0] == '#');
    if (!polled) {
        std::string shown;
        for (char c : cmd)
            shown += c == ' ' ? std::string("!SPACE") : std::string(1, c);
        fDm.PridejCommand(shown, sCommand);
        fDm.PridejCommand(reply, sReply);
        fWasRepeat = false;
        return;
    }
    if (fWasRepeat)
        fDm.EditLine(cmd + reply);
    else
        fDm.PridejCommand(cmd + reply, sCommand);
    // The flag makes the next poll edit this line; any non-poll command or LogSerialMarker clears
    // it.
    fWasRepeat = true;
}

void TEngineCore::LogSerialMarker() {
    fDm.PridejCommand("#@#=" + Trim(fInfo.serial), sCommand);
    // After the serial marker, the next poll starts a new line instead of overwriting the marker.
    fWasRepeat = false;
}

void TEngineCore::WriteCommandLog() {
    try {
        fDm.SaveCommandFile();
    } catch (const std::exception& e) {
        // A failed log write is only traced; the download is not affected.
        Trace(std::string("Command log not written: ") + e.what());
    }
}

bool TEngineCore::SendCommand(const std::string& cmd, std::string& reply) {
    reply.clear();
    if (!fNip) return false;
    // OnEndByte is cleared before each plain command so a handler set for earlier reads is not
    // called here.
    fNip->OnEndByte = nullptr;
    const rTux r = fNip->pigCommand(LoggerFrame(cmd), reply);
    fCommand = cmd;
    fReply = reply;
    {
        std::lock_guard lock(fLock);
        fCommandShared = cmd;
        // The shared copies let the host show the last exchange without touching the loop's
        // fields.
        fReplyShared = reply;
    }
    LogCommand(cmd, reply);
    // An empty reply is no answer, whatever the transaction says.
    return r == xFinal && !reply.empty();
}

rTux TEngineCore::SendCommandCode(const std::string& cmd, std::string& reply) {
    reply.clear();
    if (!fNip) return xNoAdapter;
    fNip->OnEndByte = nullptr;
    // Unlike SendCommand, every exchange is logged as its own pair, and polls are not folded.
    rTux r = fNip->pigCommand(LoggerFrame(cmd), reply);
    fDm.PridejCommand(cmd, sCommand);
    fDm.PridejCommand(reply, sReply);
    fWasRepeat = false;
    if (r != xFinal) return r;
    if (reply.empty()) return xErrorRespond;
    const size_t at = reply.find('@');
    // p is the index just after '@', or 0 without one. With "@=12345": p 1, c1 '=', so the reply
    // passes. Without '@', "AB..." has c2 'B' and fails.
    const size_t p = at == std::string::npos ? 0 : at + 1; // 1-based, 0 when none
    // Replies of p+2 characters or fewer are not checked and keep the link's result.
    if (reply.size() > p + 2) {
        const char c2 = reply[p + 1]; // position p + 2
        const char c1 = p >= 1 ? reply[p] : '\0';
        // A block reply without records starts with "=" right after the "@".
        if (!(c2 == '.' || c2 == '=' || c2 == 'T' || c1 == 'D' || c1 == '=')) r = xErrorRespond;
    }
    return r;
}

bool TEngineCore::SendUntilAnswered(const std::string& cmd, std::string& reply, int maxTries) {
    // Unless the engine is ending, a termination left over from an earlier step is cleared first,
    // so this command is not refused at once.
    if (!TerminateRequested() && fNip) fNip->SetTerminated(false);
    bool ok = false;
    int tries = 0;
    while (true) {
        const bool present = AdapterPresent();
        if (present) ok = SendCommand(cmd, reply);
        EmitBeat();
        if (ok || !fNip || fNip->Terminated() || !present || TerminateRequested()) break;
        const TDevState s = fDevState.load();
        if (s == tTerminated || s == tEndThread) break;
        ++tries;
        // maxTries of 0 or less means no limit.
        if (maxTries > 0 && tries >= maxTries) break;
        // A logger out of contact answers at once: do not spin on it.
        if (tries > 1) SleepMs(20);
    }
    return ok;
}

bool TEngineCore::PollCommand(const std::string& cmd, std::string& reply) {
    if (fNip) fNip->SetTerminated(false);
    const uint64_t now = Tick();
    // A poll within 20 ticks of the end of the last one returns false without sending anything;
    // fLastPoll 0 means no poll has been made yet.
    if (fLastPoll != 0 && now - fLastPoll < 20) return false;
    const uint64_t start = now;
    bool ok = false;
    while (true) {
        const bool present = AdapterPresent();
        if (present) ok = SendCommand(cmd, reply);
        EmitBeat();
        // Retries last about 25 ticks from the start, paced by the 5 ms sleep below.
        if (ok || !fNip || fNip->Terminated() || !present || Tick() - start > 25 ||
            fDevState.load() == tEndThread || TerminateRequested())
            break;
        // A logger out of contact is answered for at once: pace the tries, do not spin.
        SleepMs(5);
    }
    // The throttle counts from the end of this poll, not its start.
    fLastPoll = Tick();
    return ok;
}

// --- Events ---------------------------------------------------------------------------------

void TEngineCore::PutBar(TBar bar) {
    // Once the link is terminated, beats, progress and status lines stop.
    if (!fBarQueue || (fNip && fNip->Terminated())) return;
    // Beats, progress and status lines drop first, so that state events find room.
    if (fBarQueue->Count() * 2 >= fBarQueue->Capacity()) return;
    // TryPut may still refuse when the queue is full; the bar is then lost.
    fBarQueue->TryPut(std::move(bar));
}

void TEngineCore::EmitState(TDevState state, const std::string& text) {
    fLogState = state;
    fMessage = text;
    // Publishing first means a host reading the getters on this event sees the state that produced
    // it.
    PublishInfo();
    if (!fBarQueue) return;
    // State events also go out after Esc: the host must see how the download ended.
    fBarQueue->TryPut(TBar{state, tLog, 0, text});
}

void TEngineCore::EmitMessage(const std::string& text) {
    EmitState(fDevState.load(), text);
}

void TEngineCore::EmitStatus(int32_t panel, const std::string& text) {
    PutBar(TBar{fDevState.load(), tStatBar, panel, text});
}

void TEngineCore::EmitBeat() {
    PutBar(TBar{fDevState.load(), tBeat, 0, {}});
}

void TEngineCore::EmitProgress(int32_t value) {
    PutBar(TBar{fDevState.load(), tProBar, value, {}});
}

void TEngineCore::AddMereniToqueue(const TMereni& m) {
    if (!fBctQueue) return;
    // Never dropped: wait for room unless the thread is asked to end.
    if (!fBctQueue->PutWait(m, [this] { return TerminateRequested(); }))
        Trace(Fmt("Thr.AddMereniToqueue is full devid:%s,pit:%d", m.serial.c_str(), m.idx));
}

// --- Adapter --------------------------------------------------------------------------------

std::string_view EnumName(TAdapterStart v) {
    static constexpr std::string_view names[] = {"asStarted", "asNoVersion", "asNotFound",
                                                 "asCannotStart", "asLinkError"};
    const auto i = static_cast<size_t>(v);
    return i < std::size(names) ? names[i] : "?";
}

std::string NoAdapterText(const std::string& why) {
    // An empty reason gives the bare sentence without a colon.
    return "No QDX adapter was found" + (why.empty() ? std::string() : ": " + why);
}

std::string TEngineCore::AdapterProblem() const {
    std::lock_guard lock(fLock);
    return fAdapterProblem;
}

bool TEngineCore::ReportAdapterStart(const TAdapterStartResult& result) {
    if (!result.Started()) {
        // The reason once, not at every retry: the retries go on for as long as it is missing.
        const std::string text = NoAdapterText(result.Why);
        // The state is emitted at every failure, but its text only when the reason changed, so the
        // host is not shown the same message at each retry.
        EmitState(tAdapterError, text == fAdapterReported ? std::string() : text);
        fAdapterReported = text;
        std::string msg = "Adapter not found";
        ReportError(msg);
        return false;
    }
    // Clearing the last reason lets a later failure be reported again in full.
    fAdapterReported.clear();
    EmitMessage(Fmt("Adapter number: %s, %s", fCisloAdapteru.c_str(), fAdapterVersion.c_str()));
    EmitState(tAdapterOK);
    return true;
}

TAdapterStartResult TEngineCore::StartAdapter() {
    fCisloAdapteru.clear();
    TAdapterStartResult r;
    // Each failure path records its reason in fAdapterProblem for AdapterProblem and clears the
    // shared adapter number.
    auto fail = [&](TAdapterStart state, std::string why) {
        r.State = state;
        r.Why = std::move(why);
        Trace(Fmt("StartAdapter: %s, %s", std::string(EnumName(state)).c_str(), r.Why.c_str()));
        std::lock_guard lock(fLock);
        fAdapterProblem = r.Why;
        fCisloShared.clear();
        return r;
    };
    if (!fNip) return fail(asNotFound, "no adapter link");
    // No hub means no adapter; the link's own reason is passed on.
    if (fNip->HubCount() <= 0) {
        std::string msg = "Adapter not found";
        ReportError(msg);
        return fail(asNotFound, fNip->NoAdapterReason());
    }
    try {
        // Communication is closed before it is started, with a 5 ms pause in between, so a session
        // left open is restarted.
        fNip->CloseCommunication();
        SleepMs(5);
        if (!fNip->StartCommunication()) {
            std::string msg = "Cannot start communication";
            ReportError(msg);
            const std::string why = fNip->NoAdapterReason();
            // Once per reason: the retries must not take the host out of its adapter error.
            if (NoAdapterText(why) != fAdapterReported) EmitState(tQdx24Error, "Cannot start QDX");
            return fail(asCannotStart, why);
        }
    } catch (const std::exception& e) {
        Trace(std::string("StartAdapter: ") + e.what());
        const std::string why = fNip->NoAdapterReason();
        return fail(asLinkError, why.empty() ? e.what() : why);
    }
    fCisloAdapteru = fNip->CisloAdapteru();
    fInfo.Adapter = fCisloAdapteru;
    // The version text is built even when the read fails, so it holds whatever fAdapterHw and
    // fAdapterFW contain.
    const bool ok = fNip->ReadHwFw(fAdapterHw, fAdapterFW);
    fAdapterVersion =
        Fmt("HW=$%s, FW=$%s", ByteToHex(fAdapterHw).c_str(), ByteToHex(fAdapterFW).c_str());
    if (!ok)
        return fail(asNoVersion, "the adapter does not answer (no hardware and firmware version)");
    {
        std::lock_guard lock(fLock);
        fAdapterProblem.clear();
    }
    // Set only after a full start, including the version read.
    fAdapterEverStarted = true;
    r.State = asStarted;
    return r;
}

bool TEngineCore::StopAdapter() {
    return fNip && fNip->CloseCommunication();
}

std::string TEngineCore::MeasureReply() const {
    std::lock_guard lock(fLock);
    return fMeasureReply;
}

int32_t TEngineCore::ReplyT() const {
    std::lock_guard lock(fLock);
    return fReplyT;
}

std::vector<TMonitorSample> TEngineCore::TakeSamples() {
    std::lock_guard lock(fLock);
    // Samples are moved out and cleared under one lock, so each sample is taken once.
    std::vector<TMonitorSample> out(fSamples.begin(), fSamples.end());
    fSamples.clear();
    return out;
}

uint64_t TEngineCore::SamplesDropped() const {
    std::lock_guard lock(fLock);
    return fSamplesDropped;
}

std::string TEngineCore::P97StartStop() const {
    std::lock_guard lock(fLock);
    return fP97StartStop;
}

bool TEngineCore::ServeExternalCommand() {
    std::string cmd;
    uint64_t id = 0;
    bool expired = false;
    {
        std::lock_guard lock(fLock);
        // Nothing is pending when the latest id is done, or when a command is already being sent.
        if (fExtDone == fExtId || fExtTaken) return false;
        // Too old: the host gave up on it long ago.
        expired = std::chrono::steady_clock::now() - fExtPosted > kCommandLife;
        if (expired) {
            // An expired command is marked done and unanswered, and the waiters are woken, so a
            // waiting CommandAndWait returns false.
            fExtDone = fExtId;
            fExtAnswered = false;
            fExtReply.clear();
        }
        cmd = fExtCommand;
        id = fExtId;
        // Taking it here makes CommandAndWait switch to its unbounded wait.
        if (!expired) fExtTaken = true;
    }
    if (expired) {
        fExtCv.notify_all();
        return false;
    }
    std::string reply;
    // The exchange runs outside fLock, so the getters and CommandAndWait are not blocked during
    // it.
    const bool ok = AdapterPresent() && SendCommand(cmd, reply);
    {
        std::lock_guard lock(fLock);
        // The result is stored under the served id. If the host posted a newer command meanwhile,
        // fExtDone stays behind fExtId and that command is served next.
        fExtDone = id;
        fExtTaken = false;
        fExtAnswered = ok;
        fExtReply = reply;
    }
    fExtCv.notify_all();
    EmitState(tNBCommand, ok ? reply : "No reply to " + cmd);
    return true;
}

RFirmware TEngineCore::LocalVersion() const {
    std::lock_guard lock(fLock);
    return fLocalVersion;
}

std::string TEngineCore::FirmwareError() const {
    std::lock_guard lock(fLock);
    return fFirmwareError;
}

std::string TEngineCore::LastDownloadStop() const {
    std::lock_guard lock(fLock);
    return fStopReason;
}

std::string TEngineCore::LastResumeNote() const {
    std::lock_guard lock(fLock);
    return fResumeNote;
}

std::string TEngineCore::LastSaveError() const {
    std::lock_guard lock(fLock);
    return fSaveError;
}

void TEngineCore::AddWhatSet(TDevState state, const std::string& text) {
    std::lock_guard lock(fLock);
    fWhatSet.push_back(MakeSetState(state, text));
}

void TEngineCore::NoteChange(const std::string& text) {
    // Changes are kept for one serial: a pass on another logger starts the list afresh.
    const std::string serial = Trim(fInfo.serial);
    {
        std::lock_guard lock(fLock);
        // Another logger's pass: what was changed on the one before is not this one's.
        if (serial != fChangesSerial) fChanges.clear();
        fChangesSerial = serial;
        fChanges.push_back(text);
    }
    EmitMessage(text);
}

std::vector<std::string> TEngineCore::LastChanges(const std::string& serial) const {
    std::lock_guard lock(fLock);
    // Another serial's request gets an empty list, and the stored list is kept.
    return serial == fChangesSerial ? fChanges : std::vector<std::string>{};
}

std::vector<std::string> TEngineCore::TakeChanges(const std::string& serial) {
    std::lock_guard lock(fLock);
    std::vector<std::string> out;
    // Only a matching serial empties the stored list, through the swap.
    if (serial == fChangesSerial) out.swap(fChanges);
    return out;
}

// --- The logger in contact ----------------------------------------------------------------

bool TEngineCore::ReadHeader(std::string* replyOut) {
    ClearMessage();
    ClearFirmware(fQlrHeader);
    fHeaderDamaged = false;
    std::string reply;
    // The header is polled with a single space; a throttled or unanswered poll returns false with
    // the header cleared.
    if (!PollCommand(" ", reply)) return false;
    try {
        DecodeHeader(reply, fQlrHeader);
    } catch (const EDecodeError&) {
        fHeaderDamaged = true;
    }
    if (fHeaderDamaged || !HeaderIsWhole(reply, fQlrHeader)) {
        // Damaged on the wire: nothing of it is taken, the header is polled again.
        fHeaderDamaged = true;
        ClearFirmware(fQlrHeader);
        fQlrHeader.DeviceName.clear();
        fQlrHeader.DeviceType = dUnknown;
        // The raw reply is still handed out, so the caller can show what arrived.
        if (replyOut) *replyOut = reply;
        return false;
    }
    if (replyOut) *replyOut = reply;
    // A blank serial (a new logger) leaves fInfo.serial as it was; the other fields are always
    // overwritten.
    if (!Trim(fQlrHeader.Serial).empty()) fInfo.serial = Trim(fQlrHeader.Serial);
    fInfo.fw = fQlrHeader.Fw;
    fInfo.hw = fQlrHeader.Hw;
    fInfo.sub = fQlrHeader.Sub;
    fInfo.striska = fQlrHeader.Striska;
    fInfo.blocked = fQlrHeader.Blocked;
    fInfo.DeviceName = fQlrHeader.DeviceName;
    fInfo.DeviceType = fQlrHeader.DeviceType;
    return true;
}

std::string TEngineCore::SerialInContact() {
    const std::string known = Trim(fInfo.serial);
    std::string other;
    // Up to five "#" reads, each with two tries, are made. The known serial is returned on the
    // first reading that matches it. Any other serial must be read twice with no different serial
    // in between. For example, "2", "3", "2" keeps no agreement.
    for (int n = 0; n < 5; ++n) {
        std::string reply, serial;
        if (!SendUntilAnswered("#", reply, 2) || !ConvertSerial(reply, serial)) continue;
        // A serial changed on the wire is no other logger: another one must be read twice.
        if (serial == known || serial == other) return serial;
        other = serial;
    }
    // An empty result means no reading could be trusted.
    return {};
}

bool TEngineCore::OtherLoggerInContact() {
    const std::string known = Trim(fInfo.serial);
    const std::string now = SerialInContact();
    // An unreadable or unchanged serial is not taken as a swap.
    if (now.empty() || now == known) return false;
    EmitMessage(Fmt("Logger %s was replaced by %s on the adapter: nothing of %s is saved",
                    known.c_str(), now.c_str(), known.c_str()));
    return true;
}

} // namespace nuvar
