// Memory navigation and the download: the read loop with its block checks and markers, the
// erased-stretch skip, the end of a download, and the NB-IoT variant of the read loop.
//
// Records reach the host in blocks: every record is queued as it is decoded, and a block marker
// commits the records queued since the previous marker once the logger's pointer agrees with
// them. Whenever a block is read again (pointer disagreement, time-out, the adapter's fault
// pattern) the uncommitted records are dropped with a "read again" marker and the decoder goes
// back to the date context and record index it had at the block's start, so nothing is lost or
// written twice.
#include "engine/download.h"
#include "core/datetime.h"
#include "core/decode.h"
#include "core/format.h"
#include "core/memory_reply.h"
#include "core/text.h"
#include "engine/engine_format.h"
#include "engine/settings_ops.h"
#include "parse/log_replay.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace nuvar {

namespace {

constexpr uint32_t kBookmarkFlag = 0x800000;

std::string Hex6Text(uint32_t v) {
    return "$" + Hex6(v);
}
constexpr uint32_t kQlrMBookmark = 0x010109;

// A cell of a reply as a resume point keeps it: the "@D" record of that address, or the cell
// that closes the reply from "=$" on. Empty when the reply does not hold the address.
std::string CellTextAt(const std::string& reply, uint32_t readAt, const TBlockSplit& split,
                       uint32_t addr) {
    if (addr < readAt || (addr - readAt) % 8 != 0) return {};
    const size_t n = (addr - readAt) / 8;
    if (n < static_cast<size_t>(split.Records))
        return reply.substr(n * kRecordLength, kRecordLength);
    if (n > static_cast<size_t>(split.Records)) return {};
    const size_t eq = split.Rest.find("=$");
    return eq == std::string::npos ? std::string() : split.Rest.substr(eq);
}

// Why a download stopped before the end pointer, from the reply that set the stop flag.
std::string StopReason(const std::string& reply) {
    if (reply.find("?;0000000000000000") != std::string::npos ||
        reply.find("@E=$000000;E;00:00;000;000;000;000;0") != std::string::npos ||
        reply.find("@D0000000000000000") != std::string::npos)
        return "zero-written memory (more than 4 cells of 0x00)";
    if (reply.find("#$7F#0") != std::string::npos) return "the adapter's fault pattern repeated";
    if (reply.find("@D000000000000") != std::string::npos) return "more than 10 empty records";
    return "more than 100 erased cells";
}

// An erased cell in "E" form (the closing cell of a block, or an "E" reply).
bool IsErasedCell(std::string_view cell) {
    return cell.find("?;FFFFFFFFFFFFFFFF") != std::string_view::npos;
}

// Records at the front of a reply: 19 characters each, beginning "@D".
int LeadingRecords(std::string_view reply) {
    int n = 0;
    for (size_t p = 0; reply.size() - p >= kRecordLength && reply.compare(p, 2, "@D") == 0;
         p += kRecordLength)
        ++n;
    return n;
}

// The first cell of a read reply holds something the logger wrote: neither erased nor
// zero-written. In a block that is its first record, without records the cell the reply names.
bool FirstCellWritten(std::string_view reply) {
    if (LeadingRecords(reply) > 0) return !reply.starts_with("@D0000000000000000");
    return !IsErasedCell(reply) && reply.find("E;00:00;000;000;000;000") == std::string_view::npos;
}

} // namespace

// A cell as a download read it: where, and the text the memory gave.
struct TDownload::TCellSeen {
    uint32_t addr = 0;
    std::string text;
};

struct TDownload::TReadState {
    bool infoOnly = false;
    uint32_t p = 0;    // start of the block not yet committed
    uint32_t o = 0;    // address of the next cell expected
    uint32_t q = 0;    // the logger's pointer as the last reply reported it
    uint32_t last = 0; // end pointer
    int restarts = 0;  // restarts in a row
    int j = 0;         // consecutive pointer failures of the block at failP
    uint32_t failP = 0xFFFFFFFF;
    int readFails = 0;     // consecutive unanswered reads
    int blockRestarts = 0; // restarts of the block at p since it began
    bool stop = false;
    bool firstDate = false;
    bool superBlock = false;
    bool broken = false; // ended before the end pointer without a stop rule
    // The adapter's fault pattern persists: the download ends, its committed blocks are saved
    // like any early stop's (the host has them), so that the resume point follows the file.
    bool adapterFault = false;
    rTux lastCode = xFinal;
    uint32_t lastGoodP = 0;
    uint64_t startTick = 0;
    TDecoderContext ctxAtP;
    bool resumable = false;
    uint32_t start = 0;    // where the download starts (the bookmark, or 0)
    uint32_t readFrom = 0; // where reading starts: the start, or a resumed download's date
    uint32_t resumeAt = 0; // a resumed download delivers the records from here on
    int damaged = 0;       // consecutive damaged readings of the block at p
    // Verify: the readings of one place not yet confirmed by an equal one, and the place.
    uint32_t verifyAt = 0xFFFFFFFF;
    std::string verifyCmd;
    std::vector<std::string> verifyReplies;
    // The next read is "D" whatever the mode: an experiment cell's seconds are only in that form.
    bool blockRead = false;
    // The cells a resume point names, as read: the last date record and the last cell accepted
    // (and both as they were at p, the end of the last committed block), the first cell read.
    TCellSeen dateCell, dateCellAtP, lastCell, lastCellAtP, firstCell;
    // Reads only what the host is missing, after the data lines it has.
    bool continuing = false;
    std::string stopReason; // why the stop flag was set
    // The address after the last cell read that the logger had written: where the next
    // download from the bookmark begins.
    uint32_t readEnd = 0;
};

// --- Navigation -----------------------------------------------------------------------------

bool TDownload::GotoAddress(uint32_t addr) {
    std::string reply;
    const std::string h = Hex6(addr);
    // Only the exact reply confirms the pointer; a damaged one is asked again.
    for (int n = 0; n < 3; ++n) {
        if (!c.SendUntilAnswered("S=$" + h, reply, TEngineCore::kReadFailures)) {
            c.EmitMessage(Fmt("GotoAddres, cannot set pointer to: $%X", addr));
            return false;
        }
        if (!c.SendUntilAnswered("S", reply, TEngineCore::kReadFailures)) {
            c.EmitMessage("GotoAddress, cannot read pointer using \"S\" order");
            return false;
        }
        uint32_t at = 0;
        if (ParsePointerReply(reply, 'S', at) && at == addr) return true;
    }
    const std::string after = TextAfter("=", reply);
    c.EmitMessage(Fmt("GotoAddress,set-> %s and device returned $%s ", after.c_str(), h.c_str()));
    return false;
}

bool TDownload::ReadAgreedAddress(char command, uint32_t& out) {
    const std::string cmd(1, command);
    std::string reply;
    bool have = false;
    uint32_t previous = 0;
    for (int n = 0; n < TEngineCore::kPointerReads; ++n) {
        if (!c.SendUntilAnswered(cmd, reply, TEngineCore::kReadFailures)) return false;
        uint32_t a = 0;
        // An end pointer is a cell boundary; a full memory ends just above the highest address.
        const bool ok = ParsePointerReply(reply, command, a) &&
                        (command != 'P' || (a % 8 == 0 && a <= TEngineCore::MAXADDRESS + 1));
        if (!ok) {
            c.Trace(Fmt("Damaged \"%s\" reply: %s", cmd.c_str(), reply.c_str()));
            have = false;
            continue;
        }
        if (have && a == previous) {
            out = a;
            return true;
        }
        have = true;
        previous = a;
    }
    return false;
}

bool TDownload::SetPointer(uint32_t at) {
    std::string reply;
    const std::string h = Hex6(at);
    // A damaged confirmation is asked again: the pointer may well be set.
    for (int n = 0; n < 3; ++n) {
        if (!c.SendUntilAnswered("S=$" + h, reply, TEngineCore::kReadFailures)) break;
        if (reply == "@S=$" + h) return true;
    }
    c.EmitMessage(Fmt("RestartBlock, cannot set pointer to address: $%s", h.c_str()));
    return false;
}

bool TDownload::ReadFinalPointer(TCapRec& rec) {
    std::string reply;
    rec.Result = false;
    rec.FirstEvent = rec.LastEvent = 0;
    uint32_t a = 0;
    if (!ReadAgreedAddress('P', a)) {
        c.EmitMessage("Cannot get pointer for final address");
        return false;
    }
    rec.Addr = std::min(a, TEngineCore::MAXADDRESS);
    rec.LastAddress = rec.Addr;
    if (!c.SendUntilAnswered("C", reply, TEngineCore::kReadFailures)) {
        c.EmitMessage("Cannot get actual time in nuvar");
        return false;
    }
    RDateTime clock;
    DecodeClockReplyA(reply, "=", clock);
    rec.Result = clock.Result;
    const TDateTime dt = RDateTimeToDateTime(clock);
    rec.FirstEvent = rec.LastEvent = clock.Result ? dt : 0;
    if (rec.FirstEvent <= 0) rec.Result = false;
    return rec.Result;
}

bool TDownload::ReadBookmark(TCapRec& rec) {
    uint32_t a = 0;
    if (!ReadAgreedAddress('B', a)) {
        c.EmitMessage("Cannot get bookmark pointer");
        return false;
    }
    rec.BookmarkAddr = a;
    if (a > (TEngineCore::MAXADDRESS | kBookmarkFlag)) {
        c.EmitMessage("Bookmark address > Last Address -> Resetting to 0");
        rec.BookmarkAddr = 0;
    }
    return true;
}

std::string TDownload::SetCreateBookmark(bool report, std::optional<uint32_t> at) {
    if (c.fSet.NoLoggerWrites) return {};
    if (!((c.fSet.CreateBookMark && !c.fSet.SafeMode) || c.fSet.WorkingZero)) return {};
    if ((c.fNip && c.fNip->Terminated()) || c.TerminateRequested()) return {};
    std::string reply;
    uint32_t a = 0;
    // After a download the bookmark goes where its reading ended: records the logger wrote
    // meanwhile lie beyond it and are the next download's.
    if (at) {
        a = *at;
    } else if (!ReadAgreedAddress('P', a)) {
        c.EmitMessage("P. Cannot get pointer for final address");
        return {};
    }
    const std::string h = Hex6(a);
    const std::string cmd = "B=$" + h;
    c.Trace(Fmt("SetCreateBookmark (set=%s): cmd:%s", report ? "TRUE" : "FALSE", cmd.c_str()));
    if (!c.SendCommand(cmd, reply)) {
        c.EmitMessage(Fmt("Cannot set bookmark to address: $%s", h.c_str()));
        return {};
    }
    if (TextAfter("=", reply).find(h) == std::string::npos) {
        c.EmitMessage(Fmt("Setting bookmark failed (address: $%s)", h.c_str()));
        return {};
    }
    if (report) c.EmitMessage(Fmt("Set bookmark to : %s", h.c_str()));
    return h;
}

uint32_t TDownload::SkipErasedStretch(uint32_t from, uint32_t to) {
    auto down8 = [](uint32_t v) { return v & ~7u; };
    uint32_t step = down8((to - std::min(from, to)) / 2);
    std::string reply;
    int fails = 0;
    // Each failed read counts; the loop's own exit tests end it as well.
    auto giveUp = [&] {
        return ++fails > TEngineCore::kReadFailures || c.TerminateRequested() ||
               (c.fNip && c.fNip->Terminated()) || c.fRestartLoop.load();
    };
    bool finished = false;
    while (!finished) {
        const uint32_t m = from + step;
        if (!GotoAddress(m)) return 0;
        rTux code;
        while ((code = c.SendCommandCode(c.fCmdRead, reply)) != xFinal) {
            c.EmitState(tDeviceTimeOut);
            if (giveUp()) return 0;
            if (!GotoAddress(m)) return 0;
        }
        const bool data = FirstCellWritten(reply);
        c.Trace(Fmt("WeHaveData%d: ACurrAddr: %s, JmpAddr: %s ALastAddr:%s", data ? 1 : 0,
                    Hex6(from).c_str(), Hex6(m).c_str(), Hex6(to).c_str()));
        if (data) {
            step = down8(step / 2);
            to = m;
        } else {
            step = down8((to - std::min(m, to)) / 2);
            from = m;
        }
        finished = !data && step <= 17;
        if (data && step == 0) finished = true;
    }
    if (!GotoAddress(from)) return 0;
    while (true) {
        const rTux code = c.SendCommandCode(c.fCmdRead, reply);
        if (code != xFinal) {
            c.EmitState(tDeviceTimeOut);
            if (giveUp()) return 0;
            continue;
        }
        if (FirstCellWritten(reply)) break;
        if (giveUp()) return 0;
    }
    // The first written cell: the first record of a block (whose closing cell lies after all
    // its records), or the single cell of a reply without records.
    const int n = LeadingRecords(reply);
    const size_t at = reply.find("=$", static_cast<size_t>(n) * kRecordLength);
    if (at == std::string::npos) return 0;
    std::string digits = reply.substr(at + 2);
    digits = digits.substr(0, digits.find(';'));
    int64_t v = 0;
    if (!TryParseHex(digits, v) || v < 8 * n) return 0;
    return static_cast<uint32_t>(v - 8 * n);
}

bool TDownload::FindDateBefore(uint32_t addr, uint32_t& out) {
    // Windows of cells read forwards, from the start address backwards; in each the last date
    // record (a "@DD" record of a year above 2000, a "D" or "C" cell) before hi counts.
    constexpr uint32_t kWindow = 128 * 8;
    std::string reply;
    // The start itself first: mostly it is a date record.
    uint32_t lo = addr, hi = addr + 8; // the cells from lo to below hi are looked at
    while (true) {
        int64_t found = -1;
        int fails = 0;
        uint32_t a = lo;
        bool placed = false;
        while (a < hi) {
            if (c.TerminateRequested() || (c.fNip && c.fNip->Terminated()) || c.fRestartLoop.load())
                return false;
            if (!placed && !GotoAddress(a)) return false;
            placed = true;
            const rTux code = c.SendCommandCode(c.fCmdRead, reply);
            const int n = code == xFinal ? LeadingRecords(reply) : 0;
            std::vector<std::string> f;
            if (code == xFinal)
                SplitText(std::string_view(reply).substr(static_cast<size_t>(n) * kRecordLength),
                          ';', f, true);
            int32_t cell = -1;
            if (f.size() >= 2) {
                const size_t eq = f[0].find("=$");
                int64_t v = 0;
                if (eq != std::string::npos && TryParseHex(f[0].substr(eq + 2, 6), v))
                    cell = static_cast<int32_t>(v);
            }
            // A reply that is not whole, not of its form, or whose cell is not where its records
            // end: again.
            const bool damaged =
                code == xFinal && !ReplyFormFault(reply, c.fCmdRead == "E").empty();
            if (code != xFinal || cell != static_cast<int32_t>(a + 8u * static_cast<uint32_t>(n)) ||
                damaged) {
                if (code == xNoAdapter || ++fails > TEngineCore::kReadFailures) return false;
                placed = false;
                continue;
            }
            fails = 0;
            for (int i = 0; i < n; ++i) {
                const std::string_view r = std::string_view(reply).substr(
                    static_cast<size_t>(i) * kRecordLength, kRecordLength);
                const uint32_t at = a + 8u * static_cast<uint32_t>(i);
                if (at < hi && r.compare(2, 1, "D") == 0 && DecIntAt(r, 4, 4) > 2000) found = at;
            }
            if (static_cast<uint32_t>(cell) < hi && (f[1] == "D" || f[1] == "C")) found = cell;
            a = static_cast<uint32_t>(cell) + 8;
        }
        if (found >= 0) {
            out = static_cast<uint32_t>(found);
            return true;
        }
        if (lo == 0) {
            out = 0; // no date before it: the memory is read from its start
            return true;
        }
        hi = lo;
        lo = hi > kWindow ? hi - kWindow : 0;
    }
}

// --- Blocks ---------------------------------------------------------------------------------

void TDownload::CommitBlock(TReadState& s) {
    if (c.fPending > 0 && !s.infoOnly) {
        TMereni marker = c.fDecoder.Current();
        marker.BlockOper = 1;
        marker.BlockID = c.fBlockId.load();
        c.AddMereniToqueue(marker);
        c.fBlockId.fetch_add(1);
        const int32_t date = s.ctxAtP.fDateAddress;
        c.fBlockStarts.push_back(
            {s.p,
             date >= static_cast<int32_t>(s.readFrom) && static_cast<uint32_t>(date) < s.p
                 ? static_cast<uint32_t>(date)
                 : s.readFrom,
             s.ctxAtP.fEventsCount, c.fCommitted.load(), c.fDecoder.ExperimentSeen()});
        c.fCommitted.fetch_add(c.fPending);
        c.fLastBlockAddr = s.p;
    }
    c.fPending = 0;
    s.p = s.o;
    s.blockRestarts = 0;
    s.ctxAtP = c.fDecoder.SaveContext();
    s.dateCellAtP = s.dateCell;
    s.lastCellAtP = s.lastCell;
}

void TDownload::DropPending(TReadState& s) {
    if (!s.infoOnly) {
        TMereni marker = c.fDecoder.Current();
        marker.BlockOper = 2;
        marker.BlockID = -1;
        c.AddMereniToqueue(marker);
    }
    c.fPending = 0;
    c.fDecoder.RestoreContext(s.ctxAtP);
    s.dateCell = s.dateCellAtP;
    s.lastCell = s.lastCellAtP;
}

bool TDownload::RestartBlock(TReadState& s) {
    DropPending(s);
    // Cells that fail by turns would otherwise restart a long block for ever.
    if (++s.blockRestarts > TEngineCore::kReadFailures) {
        c.EmitMessage(Fmt("Block at $%s read again %d times: download not complete",
                          Hex6(s.p).c_str(), TEngineCore::kReadFailures));
        return false;
    }
    if (!SetPointer(s.p)) return false;
    s.q = s.p;
    s.o = s.p;
    return true;
}

bool TDownload::ReadLoopGoesOn(const TReadState& s) const {
    return !c.TerminateRequested() && !(c.fNip && c.fNip->Terminated()) &&
           c.fDevState.load() != tTerminated && s.q < s.last && !c.fRestartLoop.load() && !s.stop &&
           s.j < TEngineCore::kBlockFailures && s.lastCode != xNoAdapter && !s.broken &&
           !s.adapterFault;
}

void TDownload::ConfigureDecoder(bool infoOnly) {
    TDecoderSettings& d = c.fDecoder.Settings;
    d.DeviceType = c.fInfo.DeviceType;
    d.Serial = Trim(c.fInfo.serial);
    d.ShowMicro = c.fSet.ShowMicro;
    d.MicroSlope = c.fSet.MicroSlope;
    d.MicroInter = c.fSet.MicroInter;
    d.TmpNan = c.fSet.TmpNan;
    d.HumNan = c.fSet.HumNan;
    d.MvcNan = c.fSet.MvcNan;
    d.LoggerMode = c.fInfo.fMode;
    d.RepairMode = c.fSet.RepairMode;
    c.fSuppressRecords = infoOnly;
    // The decoder outlives this object: its handlers hold the core.
    c.fDecoder.OnRecord = [&core = c](TMereni m) {
        if (core.fSuppressRecords) return;
        ++core.fPending;
        core.AddMereniToqueue(m);
    };
    c.fDecoder.OnBar = [&core = c](TBar b) {
        if (core.fSuppressRecords) return;
        if (b.typ == tLog)
            core.EmitMessage(b.msg);
        else if (b.typ == tStatBar)
            core.EmitStatus(b.pos, b.msg);
        else if (b.typ == tProBar)
            core.EmitProgress(b.pos);
    };
    c.fDecoder.OnSpecial = [&core = c](const TMereni& m) {
        if (!core.fSuppressRecords) core.fDm.KKToTable(m);
    };
    c.fDecoder.OnExperiment = [&core = c] {
        if (!core.fSuppressRecords) core.fDm.SetKelmorMode(true);
    };
    c.fDecoder.OnTrace = [&core = c](const std::string& text, bool) { core.Trace(text); };
}

// --- Broken-off downloads ------------------------------------------------------------------

// A point is trusted only when the memory still holds the two cells it names: an erased logger
// filled again keeps its serial, and its end pointer may well lie past the point. A point of the
// older form names no cells; it cannot be told from a point into another memory and is dropped:
// reading again costs time and repeats lines in a second file, trusting it could lose or misdate
// records.
bool TDownload::FindResumePoint(uint32_t start, uint32_t last, TResumePoint& out, bool& unchecked) {
    unchecked = false;
    const std::string serial = Trim(c.fInfo.serial);
    if (serial.empty()) return false;
    TResumeFile file(c.ResumeFile());
    const auto p = file.Find(serial);
    if (!p) return false;
    auto drop = [&](const std::string& why) {
        const std::string note = "the point where a broken-off download stopped (" +
                                 Hex6Text(p->Resume) + ") is not used: " + why +
                                 "; the download reads as if there were none";
        c.EmitMessage("Logger " + serial + ": " + note);
        {
            std::lock_guard lock(c.fLock);
            c.fResumeNote = note;
        }
        if (!file.Remove(serial)) c.Trace("Cannot write " + file.Path());
        return false;
    };
    if (p->Start != start)
        return drop("it belongs to a download from " + Hex6Text(p->Start) +
                    ", this one starts at " + Hex6Text(start));
    if (p->Resume > last) return drop("the memory now ends at " + Hex6Text(last) + ", before it");
    if (!p->Verifiable())
        return drop("it was written without the cells it resumes from and cannot be checked "
                    "against the memory");
    const TCellCheck date = CheckCell(p->DateAddr, p->DateCell);
    const TCellCheck lastCell =
        date == TCellCheck::Same ? CheckCell(p->Resume - 8, p->LastCell) : TCellCheck::Same;
    if (date == TCellCheck::NoAnswer || lastCell == TCellCheck::NoAnswer) {
        // The logger may be gone: the point stays for the next contact.
        c.Trace("Resume point of " + serial + " not checked: no answer");
        unchecked = true;
        return false;
    }
    if (date == TCellCheck::Differs)
        return drop("the memory at " + Hex6Text(p->DateAddr) +
                    " is not what the broken-off download read there");
    if (lastCell == TCellCheck::Differs)
        return drop("the memory at " + Hex6Text(p->Resume - 8) +
                    " is not what the broken-off download read there");
    out = *p;
    return true;
}

TDownload::TCellCheck TDownload::CheckCell(uint32_t addr, const std::string& text) {
    const bool block = text.starts_with("@D");
    bool answered = false;
    // A byte damaged on the wire must not drop a good point: a cell that differs is read again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!GotoAddress(addr)) continue;
        std::string reply;
        if (c.SendCommandCode(block ? "D" : "E", reply) != xFinal) continue;
        answered = true;
        std::string got;
        if (block) {
            got = reply.substr(0, std::min(reply.size(), kRecordLength));
        } else if (const size_t eq = reply.find("=$"); eq != std::string::npos) {
            got = reply.substr(eq);
        }
        if (got == text) return TCellCheck::Same;
    }
    return answered ? TCellCheck::Differs : TCellCheck::NoAnswer;
}

void TDownload::KeepResumePoint(const TReadState& s, bool complete) {
    if (!s.resumable) return;
    const std::string serial = Trim(c.fInfo.serial);
    if (serial.empty()) return;
    TResumeFile file(c.ResumeFile());
    if (complete) {
        if (!file.Remove(serial)) c.Trace("Cannot write " + file.Path());
        return;
    }
    // A thread asked to end may leave committed records with no host to save them: the point
    // stays where it was, so that the next download reads them again rather than leaving a gap.
    if (c.TerminateRequested()) return;
    // s.p is the end of the last committed block and s.ctxAtP the decoder's context there.
    const uint32_t from = std::max(s.start, s.resumeAt);
    if (s.p <= from) return;
    TResumePoint p;
    p.Serial = serial;
    p.Start = s.start;
    p.Resume = s.p;
    const int32_t date = s.ctxAtP.fDateAddress;
    p.DateAddr = date >= static_cast<int32_t>(s.readFrom) && static_cast<uint32_t>(date) < s.p
                     ? static_cast<uint32_t>(date)
                     : s.readFrom;
    p.NextIndex = s.ctxAtP.fEventsCount;
    p.Experiment = c.fDecoder.ExperimentSeen();
    const TCellSeen& dateCell = s.dateCellAtP.addr == p.DateAddr && !s.dateCellAtP.text.empty()
                                    ? s.dateCellAtP
                                    : s.firstCell;
    if (dateCell.addr == p.DateAddr) p.DateCell = dateCell.text;
    if (s.lastCellAtP.addr == p.Resume - 8) p.LastCell = s.lastCellAtP.text;
    if (!CellTextKeepable(p.DateCell) || !CellTextKeepable(p.LastCell)) {
        // A point that cannot be checked would not be used: the one before stays.
        c.Trace(Fmt("Resume point of %s not kept: cells $%s and $%s not known", serial.c_str(),
                    Hex6(p.DateAddr).c_str(), Hex6(p.Resume - 8).c_str()));
        return;
    }
    if (!file.Put(p)) c.Trace("Cannot write " + file.Path());
}

// --- The read loop --------------------------------------------------------------------------

void TDownload::ReadMemory(bool infoOnly, uint32_t startAddr, TCapRec& rec, bool resumable) {
    TReadState s;
    s.infoOnly = infoOnly;
    // A continuation goes on with the download the host lacks blocks of.
    std::optional<TResumePoint> continuation;
    continuation.swap(c.fContinuation);
    s.continuing = continuation.has_value() && !infoOnly;
    s.resumable = (resumable || s.continuing) && !infoOnly;
    if (!s.continuing) c.fResumed = false;
    if (!infoOnly) {
        // Until the end of the read loop says otherwise: a download that ends before it began
        // reading is not complete either.
        c.fComplete = false;
        std::lock_guard lock(c.fLock);
        c.fStopReason = "the logger did not answer before its memory was read";
        if (!s.continuing) {
            c.fResumeNote.clear();
            c.fSaveError.clear();
        }
    }
    if (!infoOnly && !s.continuing && !c.fNothingFromDate.empty()) {
        {
            std::lock_guard lock(c.fLock);
            c.fStopReason.swap(c.fNothingFromDate);
        }
        c.fNothingFromDate.clear();
        return;
    }
    c.fSwapped = false;
    // The date search leaves its start in rec (marked by TargetEvent) for one download.
    const bool fromDate = !infoOnly && c.fSet.ReadFromDate && rec.TargetEvent > 0;
    const uint32_t dateAddr = rec.Addr;
    if (!infoOnly) rec.TargetEvent = 0;
    rec.fErrorState = tReadOK;
    if (!s.continuing) c.fBlockId = 0;
    c.fInfo.iCount = 0;
    ConfigureDecoder(infoOnly);
    c.fDecoder.ResetForDownload();
    if (!infoOnly) {
        if (!s.continuing) c.fDm.clearKKTable();
        c.fDm.Mereni_delidx();
        c.fBrokenDownload = false;
    }
    rec.Result = true;
    rec.LastAddress = 0;
    rec.FirstEvent = 0;
    rec.iCount = 0;

    std::string reply;
    uint32_t last = 0;
    if (!ReadAgreedAddress('P', last)) {
        c.EmitMessage("Cannot get pointer for final address");
        if (!infoOnly) c.fBrokenDownload = true;
        return;
    }
    if (last > TEngineCore::MAXADDRESS) {
        if (!infoOnly) c.EmitMessage(Fmt("Last address: 0x%s > 0xFFFFF", Hex6(last).c_str()));
        last = TEngineCore::MAXADDRESS;
    }
    rec.iCount = static_cast<int32_t>(last / 8);
    rec.LastAddress = last;
    s.last = last;
    if (!infoOnly) {
        c.EmitMessage(Fmt("Read %s, for exit press \"Esc\" key", c.fInfo.serial.c_str()));
        if (!c.fSet.RepairMode) c.EmitProgress(-static_cast<int32_t>(last));
    }
    c.EmitBeat();

    if (!ReadBookmark(rec)) {
        c.EmitMessage("Cannot read bookmark");
        if (!infoOnly) c.fBrokenDownload = true;
        return;
    }
    // The flag asks for this one download to start at the bookmark.
    bool fromBookmark = c.fSet.ReadFromBookMark;
    if (rec.BookmarkAddr & kBookmarkFlag) {
        rec.BookmarkAddr &= ~kBookmarkFlag;
        fromBookmark = true;
    }
    if (rec.BookmarkAddr == kQlrMBookmark) {
        c.EmitMessage("patching QLR-M bookmark");
        fromBookmark = false;
        if (!c.fSet.NoLoggerWrites) {
            const std::string cmd = "B=$000000";
            if (!c.SendCommand(cmd, reply)) {
                c.EmitMessage(Fmt("Cannot set bookmark: %s", cmd.c_str()));
                if (!infoOnly) c.fBrokenDownload = true;
                return;
            }
        }
    }
    uint32_t start = 0;
    if (startAddr > 0)
        start = startAddr;
    else if (infoOnly)
        start = 0;
    else if (fromBookmark)
        start = rec.BookmarkAddr > last || rec.BookmarkAddr % 8 != 0 ? 0 : rec.BookmarkAddr;
    else if (fromDate && dateAddr <= last && dateAddr % 8 == 0)
        start = dateAddr;
    c.fCmdRead.assign(1, c.fSet.EMode ? 'E' : 'D');
    TResumePoint resume;
    bool resuming = false;
    if (s.continuing) {
        resume = *continuation;
        start = resume.Start;
        resuming = true;
    }
    s.start = s.readFrom = start;
    if (!resuming && s.resumable) {
        bool unchecked = false;
        resuming = FindResumePoint(start, last, resume, unchecked);
        // Reading from the start now would repeat what the broken-off download saved.
        if (unchecked) {
            c.fBrokenDownload = true;
            return;
        }
    }
    if (resuming) {
        s.readFrom = resume.DateAddr;
        s.resumeAt = resume.Resume;
    }
    // A start that is no date record (a bookmark or a found address on a measurement): the
    // records from it on take their date from the last date record before it.
    uint32_t firstRead = s.readFrom;
    bool readBack = false;
    if (!infoOnly && firstRead > 0) {
        uint32_t date = firstRead;
        if (FindDateBefore(firstRead, date) && date < firstRead) {
            c.Trace(Fmt("Start $%s is no date record: reading from the date at $%s",
                        Hex6(firstRead).c_str(), Hex6(date).c_str()));
            readBack = !resuming;
            firstRead = date;
        }
    }
    if (!GotoAddress(firstRead)) {
        if (!infoOnly) c.fBrokenDownload = true;
        return;
    }
    if (!infoOnly) {
        // A continuation keeps the host's data lines: they are the records before it.
        if (s.continuing) {
            c.fCommitted = c.fDm.DataCount();
        } else {
            c.fDm.EmptyKBM();
            c.fCommitted = 0;
            c.fBlockStarts.clear();
            c.fDownloadStart = start;
        }
        {
            std::lock_guard lock(c.fLock);
            c.fDataFile.clear();
        }
        c.fComplete = false;
    }
    c.fInfo.iCount = 0;
    rec.iCount = 0;
    c.FFCount = 0;
    c.fWasData = false;
    c.fPending = 0;
    if (resuming) {
        // The records before the resume address are in the broken download's file: they are
        // read again only for their date context and dropped; the index goes on.
        c.fDecoder.SkipBelow(static_cast<int32_t>(resume.Resume), resume.NextIndex);
        if (resume.Experiment) {
            c.fDecoder.SetExperimentSeen(true);
            c.fDm.SetKelmorMode(true);
        }
        c.fDm.PridejCommand(
            ResumeNote(resume.Resume, resume.NextIndex, resume.Experiment, s.continuing), sNote);
        if (s.continuing) {
            c.EmitMessage(Fmt("Reading again from $%s the records the data file lacks (record %d)",
                              Hex6(resume.Resume).c_str(), resume.NextIndex));
        } else {
            c.fResumed = true;
            c.EmitMessage(Fmt("Resuming the broken download of %s at $%s (record %d)",
                              Trim(c.fInfo.serial).c_str(), Hex6(resume.Resume).c_str(),
                              resume.NextIndex));
        }
    }
    // The records between the date and the start are read only for their date.
    if (readBack) c.fDecoder.SkipBelow(static_cast<int32_t>(start), 0);
    s.startTick = Tick();
    s.o = s.p = firstRead;
    s.q = 0;
    s.lastGoodP = firstRead;
    s.ctxAtP = c.fDecoder.SaveContext();
    const bool eMode = c.fCmdRead == "E";

    do {
        const uint64_t t0 = Tick();
        const bool blockRead = s.blockRead;
        s.blockRead = false;
        const std::string cmd = blockRead ? std::string("D") : c.fCmdRead;
        const rTux code = c.SendCommandCode(cmd, reply);
        c.EmitBeat();
        s.lastCode = code;

        if (code != xFinal) {
            if (c.TerminateRequested() || (c.fNip && c.fNip->Terminated()) ||
                c.fRestartLoop.load() || code == xNoAdapter)
                break;
            if (code == xQDXBug) {
                // Probe the adapter at address 0; a fault that persists needs new firmware.
                if (!GotoAddress(0)) {
                    s.adapterFault = true;
                    break;
                }
                rTux probe = xQDXBug;
                std::string r2;
                for (int n = 0; n < 11; ++n) {
                    probe = c.SendCommandCode(c.fCmdRead, r2);
                    if (r2.find("@D") != std::string::npos ||
                        r2.find("FFFFFF") != std::string::npos)
                        break;
                }
                if (probe == xQDXBug) {
                    c.EmitState(tFirmwareQdxError, "Please flash QDX adapter !");
                    s.adapterFault = true;
                    break;
                }
            } else {
                c.EmitState(tDeviceTimeOut);
            }
            // Nothing of this reply was decoded. A cell read alone (or a block read for an
            // experiment cell) is asked again by itself, as the cells before it passed their
            // checks; restarting the whole block for each unanswered cell would, on a poor
            // contact, never get to the block's end.
            if (++s.readFails >= TEngineCore::kReadFailures ||
                (cmd == "E" || blockRead ? !SetPointer(s.o) : !RestartBlock(s))) {
                s.broken = true;
                break;
            }
            s.blockRead = blockRead;
            continue;
        }

        // A byte lost or changed on the wire, which the logger does not notice: every field
        // must have its form and width, and with Verify a second reading must give the same.
        // The block is read again; a block damaged on every reading ends the download as not
        // complete, for a record is never skipped.
        std::string fault = ReplyFormFault(reply, cmd == "E");
        if (fault.empty() && c.fSet.Verify) {
            const bool again = s.verifyAt == s.o && s.verifyCmd == cmd;
            if (again && std::find(s.verifyReplies.begin(), s.verifyReplies.end(), reply) !=
                             s.verifyReplies.end()) {
                s.verifyAt = 0xFFFFFFFF;
                s.verifyReplies.clear();
            } else {
                // The first reading, or one that differs from every reading before: read again.
                if (!again) s.verifyReplies.clear();
                s.verifyAt = s.o;
                s.verifyCmd = cmd;
                s.verifyReplies.push_back(reply);
                if (!again) {
                    if (!SetPointer(s.o)) {
                        s.broken = true;
                        break;
                    }
                    s.blockRead = blockRead;
                    continue;
                }
                fault = "readings differ";
            }
        }
        if (!fault.empty()) {
            c.Trace(Fmt("Damaged reply at $%s (%s): %s", Hex6(s.o).c_str(), fault.c_str(),
                        reply.c_str()));
            if (++s.damaged >= TEngineCore::kDamagedReads) {
                c.EmitMessage(Fmt("Memory at $%s damaged on every reading: download not complete",
                                  Hex6(s.p).c_str()));
                s.broken = true;
                break;
            }
            c.EmitStatus(4, Fmt("Rst: $%s: %d", Hex6(s.p).c_str(), s.damaged));
            // A cell read alone, or a block read for an experiment cell, is read again by
            // itself: what was read before it passed its checks.
            if (cmd == "E" || blockRead ? !SetPointer(s.o) : !RestartBlock(s)) {
                s.broken = true;
                break;
            }
            s.blockRead = blockRead;
            continue;
        }

        // Bad cells.
        if (reply.find("?;FFFFFFFFFFFFFFFF") != std::string::npos) {
            if (c.FFCount > 100) s.stop = true;
            ++c.FFCount;
            if (c.fSet.JumpOverFFFF && c.fSet.CheckOverFlow && c.FFCount > 1 && s.q < s.last) {
                const uint32_t r = SkipErasedStretch(s.q, s.last);
                if (r != 0 && r > s.p) {
                    // The cells read one by one before the stretch are good as they came.
                    if (eMode)
                        CommitBlock(s);
                    else
                        DropPending(s);
                    c.fDm.PridejCommand(SkipNote(s.o, r), sNote);
                    s.p = s.q = s.o = r;
                    s.ctxAtP = c.fDecoder.SaveContext();
                    if (!GotoAddress(r)) {
                        s.broken = true;
                        break;
                    }
                    continue;
                }
            }
        }
        if (reply.find("@D000000000000") != std::string::npos &&
            reply.find("@D0000000000000000") == std::string::npos) {
            if (c.FFCount > 10) s.stop = true;
            ++c.FFCount;
        }
        if (reply.find("?;0000000000000000") != std::string::npos ||
            reply.find("@E=$000000;E;00:00;000;000;000;000;0") != std::string::npos ||
            reply.find("@D0000000000000000") != std::string::npos) {
            if (c.FFCount > 4) s.stop = true;
            ++c.FFCount;
            c.EmitState(tSSTError, Fmt("Flash 0x00 on 0x%s", Hex6(s.o).c_str()));
            rec.fErrorState = tSSTError;
        }

        if (s.stop && s.stopReason.empty()) s.stopReason = StopReason(reply);

        if (c.fWasData) c.fLastBlockAddr = s.lastGoodP;
        c.fWasData = false;

        // Split and decode.
        const uint32_t readAt = s.o;
        const TBlockSplit split = c.fDecoder.DecodeBlock(reply, static_cast<int32_t>(readAt));
        if (split.Kind == 2) c.fWasData = true;
        const uint32_t expected = readAt + 8u * static_cast<uint32_t>(split.Records);
        const uint32_t tail = split.HasAddress ? static_cast<uint32_t>(split.Address) : 0xFFFFFFFF;
        if (split.Malformed || tail != expected) {
            // The logger's pointer disagrees with the records received: read the block again.
            if (++s.restarts > 8) c.SleepMs(400);
            if (s.p == s.failP) {
                ++s.j;
                if (c.fSet.RepairMode) c.SleepMs(800);
            } else {
                s.failP = s.p;
                s.j = 1;
            }
            c.EmitStatus(4, Fmt("Rst: $%s: %d", Hex6(s.p).c_str(), s.j));
            if (!RestartBlock(s)) {
                s.broken = true;
                break;
            }
            continue;
        }
        s.q = tail;
        s.o = tail;
        s.restarts = 0;
        s.damaged = 0;
        s.readFails = 0;
        s.j = 0;
        s.failP = 0xFFFFFFFF;
        if (!infoOnly) {
            c.EmitProgress(static_cast<int32_t>(s.q));
            c.EmitStatus(1, Fmt("Addr: %s;$%s/$%s", Hex6(s.o).c_str(), Hex6(s.q).c_str(),
                                Hex6(s.last).c_str()));
        }
        if (IsExperimentCell(split.Rest) && !(blockRead && split.Records == 0)) {
            // Read the cell again in block form, for its seconds; it begins the next reply.
            if (!GotoAddress(s.o)) {
                s.broken = true;
                break;
            }
            s.blockRead = true;
        } else {
            s.o += 8;
            int32_t count = 0;
            const int r = c.fDecoder.DecodeE(split.Rest, count);
            if (r != kENothing && c.fDecoder.Current().ErFlag == 0 && !c.fDecoder.ZeroCell())
                c.FFCount = 0;
        }
        // The cells a resume point would name, as this reply gave them.
        {
            const uint32_t end = readAt + 8u * (static_cast<uint32_t>(split.Records) + 1);
            auto note = [&](TCellSeen& cell, uint32_t a) {
                if (a < readAt || a >= end) return;
                std::string text = CellTextAt(reply, readAt, split, a);
                if (!text.empty()) cell = {a, std::move(text)};
            };
            if (s.firstCell.text.empty() && readAt == s.readFrom) note(s.firstCell, readAt);
            const int32_t date = c.fDecoder.LastDateAddress();
            if (date >= 0) note(s.dateCell, static_cast<uint32_t>(date));
            if (s.o >= 8) note(s.lastCell, s.o - 8);
        }
        s.readEnd = IsErasedCell(split.Rest) ? s.q : s.o;
        if (!eMode || (s.o - s.p) / 8 >= static_cast<uint32_t>(TEngineCore::kECellsPerBlock) ||
            s.q >= s.last) {
            s.lastGoodP = s.p;
            CommitBlock(s);
        }

        // The first date of the memory.
        const TMereni& cur = c.fDecoder.Current();
        if (!s.firstDate && cur.year >= 1 && cur.year <= 42404 && cur.hh > 0 && cur.day >= 1 &&
            cur.day <= 31) {
            s.firstDate = true;
            rec.LastAddress = s.last;
            rec.Addr = s.q;
            TDateTime dt = 0;
            TryEncodeDateTime({cur.year, cur.month, cur.day, cur.hh, cur.mm, cur.ss, 0}, dt);
            rec.FirstEvent = dt;
            rec.iCount = 1;
            if (infoOnly) break;
        }
        if (split.Records > 10 && !infoOnly) {
            const double secs = static_cast<double>(std::max<uint64_t>(1, Tick() - t0)) / 1000.0;
            c.EmitStatus(5, Fmt("speed: %5.0f evt/s", split.Records / secs));
        }
    } while (ReadLoopGoesOn(s));

    FinishDownload(s, rec);
}

// Nothing on the logger changes before the data file holds the records: a bookmark moved, a
// clock set or a resume point stored past records that are on no disk would make the next
// download skip them.
void TDownload::FinishDownload(TReadState& s, TCapRec& rec) {
    rec.Result = s.stop || s.q >= s.last;
    if (s.infoOnly) {
        c.fPending = 0;
        return;
    }
    // Another logger answering now was put in contact during the download: the records read are
    // not this logger's alone. Nothing is saved or written to a logger, no resume point is kept.
    if (c.OtherLoggerInContact()) {
        if (c.fPending > 0) DropPending(s);
        EndSwappedPass(rec);
        return;
    }
    // Cells checked one by one are good as they come; a block not checked is not.
    if (c.fPending > 0) {
        if (c.fCmdRead == "E" && s.lastCode == xFinal)
            CommitBlock(s);
        else
            DropPending(s);
    }
    const bool esc = c.fRestartLoop.load();
    // Only a download that read up to the end pointer is complete; an early stop keeps its
    // resume point, and a stop the memory causes would come again at once: no new try now.
    const bool complete = s.q >= s.last && !s.adapterFault;
    std::string why;
    if (!complete) {
        if (s.adapterFault)
            why = "the adapter's fault pattern persists (Please flash QDX adapter !)";
        else if (s.stop)
            why = s.stopReason.empty() ? "the memory holds no more records" : s.stopReason;
        else if (s.j >= TEngineCore::kBlockFailures)
            why =
                Fmt("the block at $%s failed its check %d times in a row", Hex6(s.p).c_str(), s.j);
        else if (esc)
            why = "stopped with Esc";
        else if (c.TerminateRequested())
            why = "the program was ended";
        else if (s.lastCode == xNoAdapter)
            why = "the adapter was lost";
        else if (s.broken)
            why = "the logger stopped answering";
        else
            why = "stopped";
        why += Fmt(", records read up to $%s of $%s", Hex6(s.p).c_str(), Hex6(s.last).c_str());
    }
    c.fBrokenDownload = !complete && !s.stop;
    c.Trace(Fmt("Celkem vycteni : %d", static_cast<int>(Tick() - s.startTick)));
    if (s.j >= TEngineCore::kBlockFailures) {
        c.EmitMessage("! Please try to re-flash QDX firmware / see options tab !");
        c.EmitState(tSuperBlockError);
    }
    // Esc ends transfers through the link's flag; the end of the download still talks.
    if (esc && c.fNip) c.fNip->SetTerminated(false);
    bool saved = false;
    std::string saveError;
    // A resumed download that found no new record would write a file of no record: the
    // records before the point are in the broken download's file already.
    c.fNothingNew = c.fResumed.load() && c.fCommitted.load() == 0;
    if (c.fNothingNew) {
        c.EmitMessage(Fmt("%s: nothing new since the broken-off download, no data file written",
                          Trim(c.fInfo.serial).c_str()));
        saved = true;
    } else {
        c.fDm.SetKelmorMode(false);
        c.fDm.SetFileMask(c.fSet.FileMask);
        const auto number = static_cast<int32_t>(SerialToInt(Trim(c.fInfo.serial)));
        saved = SaveDataFile(number, saveError);
        if (saved) {
            c.EmitMessage(
                Fmt("------FINISHED ! %sData saved into %s", "\r\n", c.DataFile().c_str()));
        } else if (!saveError.empty()) {
            // The command log holds every reply: the records are not lost with the file.
            std::string log;
            try {
                c.fDm.SaveCommandFile();
                log = c.fDm.CommandFile();
            } catch (const std::exception& e) {
                c.Trace(std::string("SaveCommandFile: ") + e.what());
            }
            c.EmitMessage("The data file could not be written: " + saveError +
                          ". The logger's bookmark and clock are left as they were" +
                          (log.empty() ? std::string() : "; the replies are in " + log));
        }
        c.fInfo.iCount = static_cast<uint32_t>(c.fCommitted.load());
        rec.iCount = c.fCommitted.load();
        try {
            c.fDm.SaveKKTable();
        } catch (const std::exception& e) {
            c.Trace(std::string("SaveKKTable: ") + e.what());
        }
    }
    if (saved) KeepResumePoint(s, complete);
    // Old hardware (hardware below 50) gets neither a bookmark nor the clock after a download.
    if (saved && complete && !esc && !c.fSafeModeFlag) {
        if (const std::string at = SetCreateBookmark(false, s.readEnd); !at.empty())
            c.NoteChange("Bookmark set at $" + at);
        RDateTime clock;
        // A clock the user asked to keep stays as it is after the download too.
        if (c.fSet.proSetTime && !c.fSet.SafeMode && !c.fSet.NoLoggerWrites &&
            TSettingsOps(c).SetClock(clock) && clock.Result) {
            c.EmitState(tSetTimeOK);
            // Set before the download already, it was said then.
            const auto said = c.LastChanges(Trim(c.fInfo.serial));
            if (std::none_of(said.begin(), said.end(),
                             [](const std::string& t) { return t.starts_with("Clock set"); }))
                c.NoteChange(c.fClockWas ? ClockChangeText(c.fClockWas->seconds, c.fClockWas->zone,
                                                           clock.timezone)
                                         : std::string("Clock set"));
        }
    }
    {
        std::lock_guard lock(c.fLock);
        c.fStopReason = why;
        c.fSaveError = saveError;
    }
    c.fComplete = complete;
}

void TDownload::EndSwappedPass(TCapRec& rec) {
    c.fSwapped = true;
    c.fBrokenDownload = true;
    c.fComplete = false;
    c.fInfo.iCount = 0;
    rec.iCount = 0;
}

bool TDownload::SaveDataFile(int32_t serialNumber, std::string& error) {
    // The host commits blocks on its own thread: the file waits for every committed record.
    const int want = c.fCommitted.load();
    int have = -1;
    uint64_t lastProgress = Tick();
    while (!c.fDm.WaitForDataCount(want, std::chrono::milliseconds(200))) {
        if (c.TerminateRequested()) return false;
        const int now = c.fDm.DataCount();
        if (now != have) {
            have = now;
            lastProgress = Tick();
        } else if (Tick() - lastProgress >
                   (c.fBctQueue && c.fBctQueue->Count() == 0 ? 3000u : 30000u)) {
            // A host that took every record from the queue and still lacks some lost them: it
            // reports the last block missing, and the engine reads the rest again.
            // The host stopped taking records; it writes the file itself when it has them all.
            c.Trace("SaveDataFile: host does not commit, file left to the host");
            return false;
        }
    }
    c.fDm.SetSerial(serialNumber);
    std::string name;
    try {
        c.fDm.SaveToCSV(name);
    } catch (const std::exception& e) {
        // The save log may fail after the data file was written: the file is there.
        if (name.empty()) {
            error = e.what();
            return false;
        }
        c.EmitMessage(e.what());
    }
    std::lock_guard lock(c.fLock);
    c.fDataFile = name;
    return true;
}

void TDownload::ReadMissingBlocks() {
    const int32_t have = c.fDm.DataCount();
    const int32_t sent = c.fCommitted.load();
    if (have >= sent || c.fBlockStarts.empty()) {
        c.EmitMessage(Fmt("The data lines hold every record of the download (%d)", have));
        return;
    }
    // The host commits whole blocks in order: its lines end before the first block it lacks.
    auto from = c.fBlockStarts.begin();
    for (auto it = c.fBlockStarts.begin();
         it != c.fBlockStarts.end() && it->committedBefore <= have; ++it)
        from = it;
    if (from->committedBefore != have)
        c.Trace(Fmt("ReadMissingBlocks: %d lines end inside the block at $%s", have,
                    Hex6(from->addr).c_str()));
    TResumePoint p;
    p.Serial = Trim(c.fInfo.serial);
    p.Start = c.fDownloadStart;
    p.Resume = from->addr;
    p.DateAddr = from->dateAddr;
    p.NextIndex = from->nextIndex;
    p.Experiment = from->experiment;
    // The blocks from there on are committed again.
    c.fBlockStarts.erase(from, c.fBlockStarts.end());
    c.fContinuation = p;
    ReadMemory(false, 0, c.fCapRec);
}

} // namespace nuvar
