/*
 * Runs the communication thread: Start launches Execute on a new thread once, Execute picks a loop
 * by the loop type and runs it until the type becomes ltFin or termination is asked, and Shutdown
 * sets ltFin and tTerminated, wakes the thread and joins it. An exception that ends the body is
 * appended with its class name to the exceptions file and reported as tBigMessage and tError
 * states. The command log is written whichever way the body ends. Each firmware call builds a
 * fresh TFirmwareOps on the core and hands the call on.
 */
#include "engine/thr.h"

#include "core/datetime.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/trace.h"
#include "engine/engine_format.h"
#include "engine/firmware.h"
#include "engine/monitor_loops.h"
#include "engine/production.h"
#include "engine/settings_loop.h"

#include <chrono>
#include <cxxabi.h>
#include <fstream>
#include <typeinfo>

namespace nuvar {

namespace {

std::string ClassName(const std::exception& e) {
    int status = 0;
    const char* mangled = typeid(e).name();
    // __cxa_demangle allocates its result with malloc, so it is released with free; free(nullptr)
    // does nothing, and on a failed demangle the mangled name is shown as it is.
    char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string out = status == 0 && d ? d : mangled;
    std::free(d);
    return out;
}

} // namespace

Thr::Thr(Tdmd& dm) : TEngineCore(dm) {}

Thr::~Thr() {
    Shutdown();
    if (fNip) fNip->SetTerminated(true);
}

void Thr::SetTrace(std::function<void(const std::string&)> sink) {
    fTrace = std::move(sink);
}

void Thr::Start() {
    // exchange lets only the first call create the thread; any later call only puts the state back
    // to tStart and clears the stop flag for the thread already running.
    if (!fStarted.exchange(true)) {
        fThread = std::thread([this] { Execute(); });
        return;
    }
    SetDevState(tStart);
    SetStop(false);
}

void Thr::Shutdown() {
    // The flags are set before Wake so the woken loop sees ltFin and termination at once; the join
    // then blocks until Execute returns, and ~Thr calls this, so destroying a Thr waits for the
    // thread.
    SetStop(false);
    SetLoopType(ltFin);
    SetDevState(tTerminated);
    fTerminate = true;
    if (fNip) fNip->SetTerminated(true);
    Wake();
    if (fThread.joinable()) fThread.join();
}

void Thr::Execute() {
    try {
        while (fLoopType.load() != ltFin && !TerminateRequested()) {
            // A restart request is cleared at the start of each loop it would break off.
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
                THumLoop(*this).Run();
                break;
            case ltProduction:
                EmitStatus(1, "ltProduction -> MTest");
                TProduction(*this).Run();
                // Production may leave the link terminated; it is opened again before the next
                // loop is picked.
                if (fNip) fNip->SetTerminated(false);
                break;
            case ltQ:
                EmitStatus(1, "ltQ->mQe");
                TQeLoop(*this).Run();
                break;
            case ltBurnLoop:
                EmitStatus(1, "ltBurnLoop");
                MBurnLoop();
                break;
            case ltOption:
                EmitStatus(1, "ltOption->MLoopOptions");
                TSettingsLoop(*this).Run();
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
    // Set only after the command log is written, so Finished() turning true means the log is
    // complete.
    fFinished = true;
}

// A kind without a loop of its own (ltNonex, ltAdaMan) only waits for the next one.
void Thr::IdleWhileLoop(TLoopType kind) {
    // Polls every 100 ms until the loop type changes or termination is asked.
    while (fLoopType.load() == kind && !TerminateRequested())
        SleepMs(100);
}

void Thr::AppendException(const std::string& text) {
    const std::string path = Paths::ExceptionsFile();
    std::ofstream out(path, std::ios::binary | std::ios::app);
    // The file is opened in append mode for each entry, and binary mode keeps the "\r\n" ending
    // exactly as written.
    out << FormatDateTime("yyyy-mm-dd hh:nn:ss", NowLocal()) << " " << text << "\r\n";
}

void Thr::Trace(const std::string& text) const {
    if (fTrace) fTrace(text);
    TraceLine(tsEngine, text);
}

void Thr::ReportError(std::string& text) {
    if (OnError) OnError(*this, text);
}

void Thr::ClearMessage() {
    if (OnClearMessage) OnClearMessage(*this);
}

// --- Firmware, on the core ------------------------------------------------------------------

int Thr::FindLastQDXFirmware(const std::string& file, uint8_t hardware) {
    return TFirmwareOps(*this).FindLastQDXFirmware(file, hardware);
}

TFirmwareState Thr::CheckQDXFirmware(bool force, bool allowDowngrade) {
    return TFirmwareOps(*this).CheckQDXFirmware(force, allowDowngrade);
}

bool Thr::DoCheckQLRFirmware() {
    return TFirmwareOps(*this).DoCheckQLRFirmware();
}

bool Thr::FlashQLRFirmware(const std::string& file) {
    return TFirmwareOps(*this).FlashQLRFirmware(file);
}

bool Thr::DownloadQlr97Firmware(const std::string& name) {
    return TFirmwareOps(*this).DownloadQlr97Firmware(name);
}

} // namespace nuvar
