#include "engine/thr.h"

#include "core/datetime.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/trace.h"
#include "engine/engine_format.h"
#include "link/link.h"

#include <chrono>
#include <cxxabi.h>
#include <fstream>
#include <typeinfo>

namespace nuvar {

std::string_view EnumName(TLoopType v) {
    static constexpr std::string_view names[] = {"ltNonex",      "ltLoop", "ltHumLoop",
                                                 "ltProduction", "ltQ",    "ltBurnLoop",
                                                 "ltOption",     "ltFin",  "ltAdaMan"};
    const auto i = static_cast<size_t>(v);
    return i < std::size(names) ? names[i] : "?";
}

namespace {

std::string ClassName(const std::exception& e) {
    int status = 0;
    const char* mangled = typeid(e).name();
    char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string out = status == 0 && d ? d : mangled;
    std::free(d);
    return out;
}

} // namespace

Thr::Thr(Tdmd& dm) : fDm(dm) {
    fInfo.year = 0;
}

Thr::~Thr() {
    Shutdown();
    if (fNip) fNip->SetTerminated(true);
}

void Thr::SetComPort(int32_t port, const TLinkConfig& config) {
    fComPort = port;
    SetLink(CreateLink(port, config));
}

void Thr::SetLink(std::unique_ptr<TVirt> link) {
    fNip = std::move(link);
    if (fNip && OnBeat) fNip->OnHeart = [this](TVirt& v) { OnBeat(v); };
    // The link writes its own lines to the developer trace; the owner's sink sees them too.
    if (fNip && fTrace)
        fNip->SetTraceSink([this](std::string_view l) {
            if (fTrace) fTrace(std::string(l));
        });
}

void Thr::SetTrace(std::function<void(const std::string&)> sink) {
    fTrace = std::move(sink);
}

void Thr::SetResumeFile(const std::string& path) {
    std::lock_guard lock(fLock);
    fResumePath = path;
}

std::string Thr::ResumeFile() const {
    {
        std::lock_guard lock(fLock);
        if (!fResumePath.empty()) return fResumePath;
    }
    return Paths::AppDataFile("resume.txt");
}

// --- Steering -------------------------------------------------------------------------------

void Thr::Start() {
    if (!fStarted.exchange(true)) {
        fThread = std::thread([this] { Execute(); });
        return;
    }
    SetDevState(tStart);
    SetStop(false);
}

void Thr::Shutdown() {
    SetStop(false);
    SetLoopType(ltFin);
    SetDevState(tTerminated);
    fTerminate = true;
    if (fNip) fNip->SetTerminated(true);
    Wake();
    if (fThread.joinable()) fThread.join();
}

void Thr::Wake() {
    {
        std::lock_guard lock(fWakeLock);
        ++fWakeCount;
    }
    fWake.notify_all();
}

void Thr::SleepMs(uint32_t ms) {
    std::unique_lock lock(fWakeLock);
    const uint64_t seen = fWakeCount.load();
    fWake.wait_for(lock, std::chrono::milliseconds(ms),
                   [&] { return fWakeCount.load() != seen || fTerminate.load(); });
}

void Thr::SetLoopType(TLoopType v) {
    fLoopType = v;
    Wake();
}

void Thr::SetDevState(TDevState v) {
    fDevState = v;
    if (v == tTerminated && fNip) fNip->SetTerminated(true);
    Wake();
}

void Thr::SetStop(bool v) {
    {
        std::lock_guard lock(fWakeLock);
        fStopSet = v;
        ++fWakeCount;
    }
    fWake.notify_all();
}

bool Thr::Stop() const {
    std::lock_guard lock(fWakeLock);
    return fStopSet;
}

void Thr::SetTerminateNip(bool v) {
    if (fNip) fNip->SetTerminated(v);
    Wake();
}

bool Thr::TerminateNip() const {
    return fNip && fNip->Terminated();
}

void Thr::RestartLoop() {
    fRestartLoop = true;
    if (fNip) fNip->SetTerminated(true);
    fDevState = tEndThread;
    Wake();
}

void Thr::ClearOldSerial() {
    std::lock_guard lock(fLock);
    fOldSerialCleared = true;
}

void Thr::SetForceQDXFw(bool v) {
    {
        std::lock_guard lock(fLock);
        fSettings.ForceQDXFw = v;
    }
    SetDevState(tCheckQdxFirmware);
}

void Thr::SetForceQLRFw(bool v) {
    {
        std::lock_guard lock(fLock);
        fSettings.ForceQLRFw = v;
    }
    SetDevState(tCheckQLRFirmware);
}

// The command waits for the running loop, which sends it between two of its steps: the
// loop's own state is left as it is, so that it goes on where it was.
void Thr::CommandAndWait(const std::string& cmd) {
    {
        std::lock_guard lock(fLock);
        fPendingCommand = cmd;
        fExtCommand = cmd;
        fExtPosted = std::chrono::steady_clock::now();
        ++fExtId;
    }
    Wake();
}

bool Thr::CommandAndWait(const std::string& cmd, std::string& reply,
                         std::chrono::milliseconds limit) {
    reply.clear();
    std::unique_lock lock(fLock);
    fPendingCommand = cmd;
    fExtCommand = cmd;
    fExtPosted = std::chrono::steady_clock::now();
    const uint64_t id = ++fExtId;
    lock.unlock();
    Wake();
    lock.lock();
    if (!fExtCv.wait_for(lock, limit, [&] { return fExtDone >= id || fExtTaken; })) {
        // Not taken in time: withdrawn, so that it is not sent later by surprise.
        if (fExtId == id && fExtDone < id) fExtDone = id;
        return false;
    }
    // Taken: one exchange, which the link's own time limits bound.
    fExtCv.wait(lock, [&] { return fExtDone >= id; });
    if (fExtDone != id) return false; // a later command was done in the meantime
    reply = fExtReply;
    return fExtAnswered;
}

std::string Thr::WhatWasSet() const {
    std::lock_guard lock(fLock);
    std::string out;
    for (const auto& e : fWhatSet)
        out += e.Msg + "\r\n";
    return out;
}

void Thr::SetSettings(const TThrSettings& s) {
    std::lock_guard lock(fLock);
    fSettings = s;
}

TThrSettings Thr::Settings() const {
    std::lock_guard lock(fLock);
    return fSettings;
}

TMereni Thr::Info() const {
    std::lock_guard lock(fLock);
    return fInfoShared;
}

void Thr::SetInfo(const TMereni& v) {
    std::lock_guard lock(fLock);
    fInfoShared = v;
}

RFirmware Thr::QlrHeader() const {
    std::lock_guard lock(fLock);
    return fHeaderShared;
}

TFirmwareState Thr::FirmwareState() const {
    std::lock_guard lock(fLock);
    return fFwStateShared;
}

std::string Thr::CisloAdapteru() const {
    std::lock_guard lock(fLock);
    return fCisloShared;
}

uint8_t Thr::AdapterHW() const {
    std::lock_guard lock(fLock);
    return fAdapterHwShared;
}

uint8_t Thr::AdapterFw() const {
    std::lock_guard lock(fLock);
    return fAdapterFwShared;
}

TDateTime Thr::DeviceTime() const {
    std::lock_guard lock(fLock);
    return fDeviceTimeShared;
}

std::string Thr::DataFile() const {
    std::lock_guard lock(fLock);
    return fDataFile;
}

std::string Thr::Command() const {
    std::lock_guard lock(fLock);
    return fCommandShared;
}

std::string Thr::Reply() const {
    std::lock_guard lock(fLock);
    return fReplyShared;
}

TCapRec Thr::CapRec() const {
    std::lock_guard lock(fLock);
    return fCapRecShared;
}

void Thr::PublishInfo() {
    std::lock_guard lock(fLock);
    fInfoShared = fInfo;
    fHeaderShared = fQlrHeader;
    fFwStateShared = fFwState;
    fCisloShared = fCisloAdapteru;
    fAdapterHwShared = fAdapterHw;
    fAdapterFwShared = fAdapterFW;
    fDeviceTimeShared = fDeviceTime;
    fCapRecShared = fCapRec;
}

// --- Thread body ----------------------------------------------------------------------------

void Thr::Execute() {
    try {
        while (fLoopType.load() != ltFin && !TerminateRequested()) {
            fRestartLoop = false;
            const TLoopType kind = fLoopType.load();
            // A loop starts with a link that may talk (the previous one left it terminated).
            if (fNip && kind != ltNonex && kind != ltAdaMan) fNip->SetTerminated(false);
            switch (kind) {
            case ltLoop:
                EmitStatus(1, "ltLoop->MLoop");
                MLoop();
                break;
            case ltHumLoop:
                EmitStatus(1, "ltHumLoope->MHumLoop");
                MHumLoop();
                break;
            case ltProduction:
                EmitStatus(1, "ltProduction -> MTest");
                MTest();
                if (fNip) fNip->SetTerminated(false);
                break;
            case ltQ:
                EmitStatus(1, "ltQ->mQe");
                mQe();
                break;
            case ltBurnLoop:
                EmitStatus(1, "ltBurnLoop");
                MBurnLoop();
                break;
            case ltOption:
                EmitStatus(1, "ltOption->MLoopOptions");
                MLoopOptions();
                break;
            default:
                IdleWhileLoop(kind);
                break;
            }
        }
    } catch (const std::exception& e) {
        const std::string text =
            Fmt("class \"%s\" message: \"%s\"", ClassName(e).c_str(), e.what());
        AppendException(text);
        EmitState(tBigMessage, text);
        EmitState(tError, text);
    }
    // Stopped in the middle of a logger's pass: what it exchanged so far is kept.
    WriteCommandLog();
    fFinished = true;
}

// A kind without a loop of its own (ltNonex, ltAdaMan) only waits for the next one.
void Thr::IdleWhileLoop(TLoopType kind) {
    while (fLoopType.load() == kind && !TerminateRequested())
        SleepMs(100);
}

void Thr::AppendException(const std::string& text) {
    const std::string path = Paths::ExceptionsFile();
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << FormatDateTime("yyyy-mm-dd hh:nn:ss", NowLocal()) << " " << text << "\r\n";
}

// --- Command primitives ---------------------------------------------------------------------

bool Thr::AdapterPresent() {
    return fNip && fNip->AdapterPresent();
}

void Thr::LogCommand(const std::string& cmd, const std::string& reply) {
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
    fWasRepeat = true;
}

void Thr::LogSerialMarker() {
    fDm.PridejCommand("#@#=" + Trim(fInfo.serial), sCommand);
    fWasRepeat = false;
}

void Thr::WriteCommandLog() {
    try {
        fDm.SaveCommandFile();
    } catch (const std::exception& e) {
        Trace(std::string("Command log not written: ") + e.what());
    }
}

bool Thr::SendCommand(const std::string& cmd, std::string& reply) {
    reply.clear();
    if (!fNip) return false;
    fNip->OnEndByte = nullptr;
    const rTux r = fNip->pigCommand(LoggerFrame(cmd), reply);
    fCommand = cmd;
    fReply = reply;
    {
        std::lock_guard lock(fLock);
        fCommandShared = cmd;
        fReplyShared = reply;
    }
    LogCommand(cmd, reply);
    // An empty reply is no answer, whatever the transaction says.
    return r == xFinal && !reply.empty();
}

rTux Thr::SendCommandCode(const std::string& cmd, std::string& reply) {
    reply.clear();
    if (!fNip) return xNoAdapter;
    fNip->OnEndByte = nullptr;
    rTux r = fNip->pigCommand(LoggerFrame(cmd), reply);
    fDm.PridejCommand(cmd, sCommand);
    fDm.PridejCommand(reply, sReply);
    fWasRepeat = false;
    if (r != xFinal) return r;
    if (reply.empty()) return xErrorRespond;
    const size_t at = reply.find('@');
    const size_t p = at == std::string::npos ? 0 : at + 1; // 1-based, 0 when none
    if (reply.size() > p + 2) {
        const char c2 = reply[p + 1]; // position p + 2
        const char c1 = p >= 1 ? reply[p] : '\0';
        // A block reply without records starts with "=" right after the "@".
        if (!(c2 == '.' || c2 == '=' || c2 == 'T' || c1 == 'D' || c1 == '=')) r = xErrorRespond;
    }
    return r;
}

bool Thr::SendUntilAnswered(const std::string& cmd, std::string& reply, int maxTries) {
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
        if (maxTries > 0 && tries >= maxTries) break;
        // A logger out of contact answers at once: do not spin on it.
        if (tries > 1) SleepMs(20);
    }
    return ok;
}

bool Thr::PollCommand(const std::string& cmd, std::string& reply) {
    if (fNip) fNip->SetTerminated(false);
    const uint64_t now = Tick();
    if (fLastPoll != 0 && now - fLastPoll < 20) return false;
    const uint64_t start = now;
    bool ok = false;
    while (true) {
        const bool present = AdapterPresent();
        if (present) ok = SendCommand(cmd, reply);
        EmitBeat();
        if (ok || !fNip || fNip->Terminated() || !present || Tick() - start > 25 ||
            fDevState.load() == tEndThread || TerminateRequested())
            break;
        // A logger out of contact is answered for at once: pace the tries, do not spin.
        SleepMs(5);
    }
    fLastPoll = Tick();
    return ok;
}

// --- Events ---------------------------------------------------------------------------------

void Thr::PutBar(TBar bar) {
    if (!fBarQueue || (fNip && fNip->Terminated())) return;
    // Beats, progress and status lines drop first, so that state events find room.
    if (fBarQueue->Count() * 2 >= fBarQueue->Capacity()) return;
    fBarQueue->TryPut(std::move(bar));
}

void Thr::EmitState(TDevState state, const std::string& text) {
    fLogState = state;
    fMessage = text;
    PublishInfo();
    if (!fBarQueue) return;
    // State events also go out after Esc: the host must see how the download ended.
    fBarQueue->TryPut(TBar{state, tLog, 0, text});
}

void Thr::EmitMessage(const std::string& text) {
    EmitState(fDevState.load(), text);
}

void Thr::EmitStatus(int32_t panel, const std::string& text) {
    PutBar(TBar{fDevState.load(), tStatBar, panel, text});
}

void Thr::EmitBeat() {
    PutBar(TBar{fDevState.load(), tBeat, 0, {}});
}

void Thr::EmitProgress(int32_t value) {
    PutBar(TBar{fDevState.load(), tProBar, value, {}});
}

void Thr::AddMereniToqueue(const TMereni& m) {
    if (!fBctQueue) return;
    // Never dropped: wait for room unless the thread is asked to end.
    if (!fBctQueue->PutWait(m, [this] { return TerminateRequested(); }))
        Trace(Fmt("Thr.AddMereniToqueue is full devid:%s,pit:%d", m.serial.c_str(), m.idx));
}

void Thr::Trace(const std::string& text) const {
    if (fTrace) fTrace(text);
    TraceLine(tsEngine, text);
}

// --- Adapter --------------------------------------------------------------------------------

std::string_view EnumName(TAdapterStart v) {
    static constexpr std::string_view names[] = {"asStarted", "asNoVersion", "asNotFound",
                                                 "asCannotStart", "asLinkError"};
    const auto i = static_cast<size_t>(v);
    return i < std::size(names) ? names[i] : "?";
}

std::string NoAdapterText(const std::string& why) {
    return "No QDX adapter was found" + (why.empty() ? std::string() : ": " + why);
}

std::string Thr::AdapterProblem() const {
    std::lock_guard lock(fLock);
    return fAdapterProblem;
}

bool Thr::ReportAdapterStart(const TAdapterStartResult& result) {
    if (!result.Started()) {
        // The reason once, not at every retry: the retries go on for as long as it is missing.
        const std::string text = NoAdapterText(result.Why);
        EmitState(tAdapterError, text == fAdapterReported ? std::string() : text);
        fAdapterReported = text;
        std::string msg = "Adapter not found";
        if (OnError) OnError(*this, msg);
        return false;
    }
    fAdapterReported.clear();
    EmitMessage(Fmt("Adapter number: %s, %s", fCisloAdapteru.c_str(), fAdapterVersion.c_str()));
    EmitState(tAdapterOK);
    return true;
}

TAdapterStartResult Thr::StartAdapter() {
    fCisloAdapteru.clear();
    TAdapterStartResult r;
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
    if (fNip->HubCount() <= 0) {
        std::string msg = "Adapter not found";
        if (OnError) OnError(*this, msg);
        return fail(asNotFound, fNip->NoAdapterReason());
    }
    try {
        fNip->CloseCommunication();
        SleepMs(5);
        if (!fNip->StartCommunication()) {
            std::string msg = "Cannot start communication";
            if (OnError) OnError(*this, msg);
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
    const bool ok = fNip->ReadHwFw(fAdapterHw, fAdapterFW);
    fAdapterVersion =
        Fmt("HW=$%s, FW=$%s", ByteToHex(fAdapterHw).c_str(), ByteToHex(fAdapterFW).c_str());
    if (!ok)
        return fail(asNoVersion, "the adapter does not answer (no hardware and firmware version)");
    {
        std::lock_guard lock(fLock);
        fAdapterProblem.clear();
    }
    fAdapterEverStarted = true;
    r.State = asStarted;
    return r;
}

bool Thr::StopAdapter() {
    return fNip && fNip->CloseCommunication();
}

} // namespace nuvar
