/*
 * Hooks command-line reporting onto the engine host by chaining callbacks: each wrapper does its
 * own work and then calls the handler that was installed before it, so several watchers can share
 * one host. WatchErrors and TProgressLine::Attach wrap host callbacks. TWaitNotice and
 * TProgressLine also need Tick from the command's loop, because what they print depends on elapsed
 * time rather than on events alone. EngineStopped and the adapter checks turn what was gathered
 * into stderr text and an exit decision.
 */
#include "cli/engine_session.h"

#include "core/text.h"

#include <cstdio>
#include <iostream>

namespace nuvar::cli {

void WatchErrors(TCommandSession& s) {
    // The earlier handler is copied into the new lambda so it still runs afterwards, while s is
    // captured by reference and must outlive every later call of the host's OnEvent.
    auto inner = s.host.OnEvent;
    s.host.OnEvent = [&s, inner](const TBar& b) {
        if (b.typ == tLog && b.devState == tError) s.lastError = b.msg;
        if (inner) inner(b);
    };
}

int EngineStopped(TCommandSession& s) {
    // Polls before reading lastError, so an error event the host still holds can reach the
    // WatchErrors wrapper first.
    s.host.Poll();
    const std::string marker = "message: \"";
    std::string why = s.lastError;
    // Keeps only the text after the marker, without its closing quote: x message: "busy" becomes
    // busy, and text without the marker is kept whole.
    if (const auto p = why.find(marker); p != std::string::npos) {
        why = why.substr(p + marker.size());
        if (!why.empty() && why.back() == '"') why.pop_back();
    }
    // With no recorded error the line is just "The engine stopped".
    std::cerr << "The engine stopped" << (why.empty() ? "" : ": " + why) << "\n";
    return 1;
}

bool AdapterMissing(const Thr& thr, double wait) {
    // A positive wait, or an adapter already seen in this run, defers the report, so the adapter
    // problem is only looked at otherwise.
    if (wait > 0 || thr.AdapterEverStarted()) return false;
    return ReportAdapterMissing(thr);
}

bool ReportAdapterMissing(const Thr& thr) {
    const std::string why = thr.AdapterProblem();
    // An empty problem text means the command may go on.
    if (why.empty()) return false;
    std::cerr << NoAdapterText(why) << "\n";
    return true;
}

} // namespace nuvar::cli

namespace nuvar::cli {

void TWaitNotice::OnEvent(const TBar& b) {
    // Only log events matter: a start event with a message arms the timer unless a notice is
    // already shown or a wait is already running, and a header or read-data event means a logger
    // answered, which cancels the wait.
    if (b.typ != tLog) return;
    switch (b.devState) {
    case tStart:
        // The engine asks for a logger once its adapter is ready.
        if (!b.msg.empty() && !fShown && !fWaiting) {
            fWaiting = true;
            fSince = TClock::now();
        }
        break;
    case tHead:
    case tStartReadData:
        fWaiting = false;
        break;
    default:
        break;
    }
}

void TWaitNotice::NextLogger() {
    // Clearing fShown lets Tick print again, and fNext switches Tick to the "next logger" wording.
    fWaiting = true;
    fShown = false;
    fNext = true;
    fSince = TClock::now();
}

void TWaitNotice::Tick() {
    if (!fTerminal || !fWaiting || fShown) return;
    // Armed at time 0, a Tick at 0.3 s prints nothing and one at 0.6 s prints once; every later
    // Tick returns early because fShown is set.
    if (TClock::now() - fSince < std::chrono::milliseconds(500)) return;
    fShown = true;
    std::cerr << (fNext ? "Waiting for the next logger on the adapter \u2026 (Ctrl+C to stop)"
                        : "Waiting for a logger on the adapter \u2026 (Ctrl+C to stop)")
              << std::endl;
}

double TProgressLine::Now() {
    return SteadySeconds();
}

void TProgressLine::Attach(TEngineHost& host, const Thr& thr) {
    fHost = &host;
    auto begin = host.OnDownloadBegin;
    // thr is captured by reference and must outlive the host's callbacks.
    host.OnDownloadBegin = [this, &thr, begin] {
        fProgress.Begin(Now());
        // Cleared so the first OnCommit of this download records the start address.
        fStartKnown = false;
        fSerial = Trim(thr.Info().serial);
        if (!fTerminal) std::cerr << "Logger " << fSerial << ": downloading \u2026" << std::endl;
        if (begin) begin();
    };
    auto commit = host.OnCommit;
    host.OnCommit = [this, commit](const TMereni& m) {
        // The first record committed lies at the start of the range read.
        if (!fStartKnown && m.Address >= 0) fProgress.SetStart(static_cast<uint32_t>(m.Address));
        // Set even for a negative address, so only the first committed record of a download is
        // ever considered for the start.
        fStartKnown = true;
        if (commit) commit(m);
    };
    auto event = host.OnEvent;
    host.OnEvent = [this, event](const TBar& b) {
        if (b.typ == tProBar && fHost->InDownload()) {
            // A negative position carries the end address negated: pos -5000 sets the end to 5000,
            // while other positions update progress with the host's record count.
            if (b.pos < 0)
                fProgress.SetEnd(static_cast<uint32_t>(-static_cast<int64_t>(b.pos)));
            else
                fProgress.Update(static_cast<uint32_t>(b.pos), fHost->Records(), Now());
            Draw(false);
        }
        if (event) event(b);
    };
    auto end = host.OnDownloadEnd;
    host.OnDownloadEnd = [this, end](const TDownloadResult& r) {
        fProgress.Finish(r.records, Now());
        // Clear only writes when a terminal line is on screen, so the final line below is never
        // appended to a half-drawn one.
        Clear();
        if (!fTerminal)
            std::cerr << "Logger " << r.serial << ": " << ProgressText(fProgress.View(Now()))
                      << std::endl;
        if (end) end(r);
    };
}

void TProgressLine::Tick() {
    Draw(false);
}

void TProgressLine::Clear() {
    if (!fShown) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    fShown = false;
}

void TProgressLine::Draw(bool force) {
    // Nothing is drawn off a terminal, before Attach, outside a download, or while progress is not
    // running.
    if (!fTerminal || !fHost || !fHost->InDownload() || !fProgress.Running()) return;
    const auto now = std::chrono::steady_clock::now();
    // At most one redraw per 200 ms unless forced; the first draw, with fShown false, is never
    // held back.
    if (!force && fShown && now - fLastDraw < std::chrono::milliseconds(200)) return;
    fLastDraw = now;
    const std::string text = ProgressText(fProgress.View(Now()));
    // Identical text is not rewritten, although fLastDraw has already moved on.
    if (fShown && text == fLastText) return;
    fLastText = text;
    // The carriage return goes back to the start of the line, and the erase sequence removes what
    // is left of a longer earlier text.
    std::fprintf(stderr, "\rLogger %s: %s\033[K", fSerial.c_str(), text.c_str());
    std::fflush(stderr);
    fShown = true;
}

} // namespace nuvar::cli
