// TEngineHost: the host side of the engine without a window, shared by nuvar-cli and the Qt
// main window. It drains the event and measurement queues on the caller's thread, buffers the
// records of a block and commits them to the data module at the block marker (dropping a block
// that is read again), confirms the last block of a download and writes the data file when the
// engine did not.
#pragma once

#include "core/bounded_queue.h"
#include "core/types.h"
#include "engine/history.h"
#include "engine/thr.h"
#include "store/data_module.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nuvar {

class TIniLoad;

// The settings file's values as the engine takes them.
TThrSettings EngineSettingsFromIni(const TIniLoad& ini);
// Identify only: nothing is written to the logger (clock, mode, bookmark, firmware) and nothing
// is downloaded.
void IdentifyOnly(TThrSettings& s);

struct TDownloadResult {
    std::string serial;
    std::string DataFile;
    int32_t records = 0;       // records committed
    int32_t blocks = 0;        // block markers committed
    TDevState state = tReadOK; // tReadOK, an error state, or tEndReadData: stopped early
    bool complete = false;     // read up to the end pointer, and the data file written
    bool resumed = false;      // it went on from where a broken-off download stopped
    bool nothingNew = false;   // resumed, and no record was new: no data file
    std::string reason;        // why it is not complete; empty when it is
    std::string resumeNote;    // why a resume point found was not used
    bool swapped = false;      // another logger was put in contact meanwhile: nothing saved
    // What the pass changed on the logger, said as the user reads it ("Mode changed: ...").
    std::vector<std::string> changes;
    // The line added to the download history and how this download follows the previous one
    // of the logger; empty when no history is kept.
    std::optional<THistoryNote> history;
};

class TEngineHost {
public:
    TEngineHost(Thr& thr, Tdmd& dm, BoundedQueue<TMereni>& bct, BoundedQueue<TBar>& bar);

    // Handles everything queued now; returns the number of messages handled.
    size_t Poll();
    // Waits at most `limit` for a message, then handles what is queued.
    size_t Wait(std::chrono::milliseconds limit);

    // Each event, after the host's own handling.
    std::function<void(const TBar&)> OnEvent;
    // A download begins: before its first committed record, also when the records were
    // queued ahead of the event that announces it (the two queues keep no common order).
    std::function<void()> OnDownloadBegin;
    // Each committed record.
    std::function<void(const TMereni&)> OnCommit;
    // The end of a download (state tFinal after tStartReadData).
    std::function<void(const TDownloadResult&)> OnDownloadEnd;

    // Each download from now on gets a line in the history file of the save folder it used.
    void KeepHistory(bool keep) { fKeepHistory = keep; }

    bool InDownload() const { return fInDownload; }
    int32_t Records() const { return fRecords; }
    int32_t Blocks() const { return fBlocks; }
    size_t Buffered() const { return fBlockData.size(); }
    const std::vector<TDownloadResult>& Downloads() const { return fDownloads; }
    // Records dropped because their block was read again, and the notices that said so.
    int64_t Dropped() const { return fDropped; }
    int32_t ReadAgainNotices() const { return fReadAgain; }

private:
    void DrainRecords();
    void HandleRecord(TMereni m);
    void HandleEvent(const TBar& bar);
    void Confirm();
    void BeginDownload();
    void EndDownload();
    THistoryEntry HistoryEntry(const TDownloadResult& r) const;

    Thr& fThr;
    Tdmd& fDm;
    BoundedQueue<TMereni>& fBct;
    BoundedQueue<TBar>& fBar;
    std::vector<TMereni> fBlockData;
    TMereni fMereni; // the last record handled
    bool fHaveRecord = false;
    bool fHaveMarker = false;
    int32_t fLastMarkerId = -1;
    bool fInDownload = false;
    bool fBegun = false; // OnDownloadBegin was called for the running download
    bool fConfirmed = false;
    int32_t fRecords = 0, fBlocks = 0;
    int64_t fDropped = 0;
    int32_t fReadAgain = 0;
    TDevState fResultState = tReadOK;
    std::string fSerial;
    std::vector<TDownloadResult> fDownloads;
    bool fKeepHistory = false;
    TRecordSpan fSpan; // of the records committed in the running download
};

} // namespace nuvar
