// The engine as the commands run it, and why it stopped.
#pragma once

#include "core/types.h"
#include "engine/engine_host.h"
#include "engine/readout.h"
#include "engine/session.h"
#include "engine/thr.h"

#include <chrono>
#include <string>

namespace nuvar::cli {

// The engine session of a command, with the message that ended its thread.
struct TCommandSession : TEngineSession {
    std::string lastError;
};

// Keeps the message of the tError that an exception ending the engine thread sends just before
// the thread finishes (a port that cannot be opened); the host's OnEvent still runs after it.
void WatchErrors(TCommandSession& s);
// "The engine stopped" with that message on stderr; the exit status 1.
int EngineStopped(TCommandSession& s);

// A missing QDX adapter ends a command: without --wait at the first start that finds none
// (unless one was found before in this run); with --wait an adapter plugged in meanwhile is
// used, and ReportAdapterMissing names the missing adapter when the wait is over. Both write
// "No QDX adapter was found: WHY" on stderr and return true when the command must end with 1.
bool AdapterMissing(const Thr& thr, double wait);
bool ReportAdapterMissing(const Thr& thr);

// On a terminal, says once that the command waits for a logger, when the engine asked for one
// and none answered within half a second (a logger already in contact needs no notice). After a
// download it says so again for the next logger.
class TWaitNotice {
public:
    explicit TWaitNotice(bool terminal) : fTerminal(terminal) {}
    void OnEvent(const TBar& b);
    // A download ended: the next logger is waited for.
    void NextLogger();
    // Call in the command's loop.
    void Tick();

private:
    using TClock = std::chrono::steady_clock;
    bool fTerminal;
    bool fWaiting = false, fShown = false, fNext = false;
    TClock::time_point fSince{};
};

// The download progress line on stderr: on a terminal one line updated in place and cleared at
// the end; otherwise one line when a download starts and one when it ends.
class TProgressLine {
public:
    explicit TProgressLine(bool terminal) : fTerminal(terminal) {}
    // Hooks the host's download and event callbacks (call after setting OnEvent).
    void Attach(TEngineHost& host, const Thr& thr);
    // Redraws the line (the time left and a stall change without events).
    void Tick();
    // Clears the terminal line (before other output); it comes back at the next redraw.
    void Clear();
    const TDownloadProgress& Progress() const { return fProgress; }

private:
    static double Now();
    void Draw(bool force);
    bool fTerminal;
    TEngineHost* fHost = nullptr;
    TDownloadProgress fProgress;
    std::string fSerial;
    std::string fLastText;
    bool fStartKnown = false;
    bool fShown = false; // a terminal line is on screen
    std::chrono::steady_clock::time_point fLastDraw{};
};

} // namespace nuvar::cli
