// Memory navigation and the download: the read loop with its block checks and markers, the
// erased-stretch skip, the end of a download, and the NB-IoT variant of the read loop.
//
// Records reach the host in blocks: every record is queued as it is decoded, and a block marker
// commits the records queued since the previous marker once the logger's pointer agrees with
// them. Whenever a block is read again (pointer disagreement, time-out, the adapter's fault
// pattern) the uncommitted records are dropped with a "read again" marker and the decoder goes
// back to the date context and record index it had at the block's start, so nothing is lost or
// written twice.
#include "core/datetime.h"
#include "core/decode.h"
#include "core/format.h"
#include "core/text.h"
#include "engine/engine_format.h"
#include "engine/thr.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace nuvar {

namespace {

// The address after "=" of a "P", "S" or "B" reply ("$" + six hexadecimal digits, or the
// digits alone). False when the reply holds none.
bool ParseAddress(const std::string& reply, uint32_t& out) {
    if (reply.find('=') == std::string::npos) return false;
    std::string s = TextAfter("=", reply);
    if (!s.empty() && s[0] == '$') s.erase(0, 1);
    const size_t semi = s.find(';');
    if (semi != std::string::npos) s.erase(semi);
    s = Trim(s);
    if (s.empty() || s.size() > 6) return false;
    int64_t v = 0;
    if (!TryParseHex(s, v) || v < 0) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

constexpr uint32_t kBookmarkFlag = 0x800000;
constexpr uint32_t kQlrMBookmark = 0x010109;

bool AllHexDigits(std::string_view text) {
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return !text.empty();
}

bool DigitsAt(std::string_view text, std::initializer_list<size_t> at) {
    for (size_t i : at)
        if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

// A reply the logger cannot have sent as it stands: a data record that is not hex digits after
// "@D", or a closing cell with an unknown kind letter or a measurement or date field of the
// wrong width. A byte lost or changed on the wire leaves such a reply behind, and the pointer
// check does not see it when the damage is in the closing cell or keeps the length.
bool LooksDamaged(std::string_view reply) {
    size_t p = 0;
    while (reply.size() - p >= kRecordLength && reply.compare(p, 2, "@D") == 0) {
        const std::string_view chunk = reply.substr(p, kRecordLength);
        // Date and special records may carry letters of their own.
        if (chunk[2] != 'D' && !AllHexDigits(chunk.substr(2))) return true;
        p += kRecordLength;
    }
    std::vector<std::string> f;
    SplitText(reply.substr(p), ';', f, true);
    if (f.size() < 2 || f[0].find('=') == std::string::npos) return false;
    if (f[1].size() != 1 || std::string_view("EDC&MAX?").find(f[1][0]) == std::string_view::npos)
        return true;
    if (f[1] == "E") {
        if (f.size() < 8 || f[2].size() != 5 || f[2][2] != ':' || !DigitsAt(f[2], {0, 1, 3, 4}))
            return true;
        for (size_t i = 3; i <= 6; ++i)
            if (f[i].size() != 3) return true;
        return f[7].empty();
    }
    if (f[1] == "D")
        return f.size() < 3 || f[2].size() != 22 ||
               !DigitsAt(f[2], {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18, 20, 21});
    return false;
}

} // namespace

struct Thr::TReadState {
    bool infoOnly = false;
    uint32_t p = 0;    // start of the block not yet committed
    uint32_t o = 0;    // address of the next cell expected
    uint32_t q = 0;    // the logger's pointer as the last reply reported it
    uint32_t last = 0; // end pointer
    int restarts = 0;  // restarts in a row
    int j = 0;         // consecutive pointer failures of the block at failP
    uint32_t failP = 0xFFFFFFFF;
    int readFails = 0; // consecutive unanswered reads
    bool stop = false;
    bool firstDate = false;
    bool superBlock = false;
    bool broken = false;  // ended before the end pointer without a stop rule
    bool discard = false; // ended without saving
    rTux lastCode = xFinal;
    uint32_t lastGoodP = 0;
    uint64_t startTick = 0;
    TDecoderContext ctxAtP;
    bool resumable = false;
    uint32_t start = 0;    // where the download starts (the bookmark, or 0)
    uint32_t readFrom = 0; // where reading starts: the start, or a resumed download's date
    uint32_t resumeAt = 0; // a resumed download delivers the records from here on
    // A reply that looked damaged: when the same comes again, the logger's memory holds it so.
    std::string suspect;
    // The next read is "D" whatever the mode: an experiment cell's seconds are only in that form.
    bool blockRead = false;
};

// --- Navigation -----------------------------------------------------------------------------

bool Thr::GotoAddress(uint32_t addr) {
    std::string reply;
    const std::string h = Hex6(addr);
    if (!SendUntilAnswered("S=$" + h, reply, kReadFailures)) {
        EmitMessage(Fmt("GotoAddres, cannot set pointer to: $%X", addr));
        return false;
    }
    if (!SendUntilAnswered("S", reply, kReadFailures)) {
        EmitMessage("GotoAddress, cannot read pointer using \"S\" order");
        return false;
    }
    const std::string after = TextAfter("=", reply);
    if (after.find(h) != std::string::npos) return true;
    EmitMessage(Fmt("GotoAddress,set-> %s and device returned $%s ", after.c_str(), h.c_str()));
    return false;
}

bool Thr::ReadFinalPointer(TCapRec& rec) {
    std::string reply;
    rec.Result = false;
    rec.FirstEvent = rec.LastEvent = 0;
    uint32_t a = 0;
    if (!SendUntilAnswered("P", reply, kReadFailures) || !ParseAddress(reply, a)) {
        EmitMessage("Cannot get pointer for final address");
        return false;
    }
    rec.Addr = std::min(a, MAXADDRESS);
    rec.LastAddress = rec.Addr;
    if (!SendUntilAnswered("C", reply, kReadFailures)) {
        EmitMessage("Cannot get actual time in nuvar");
        return false;
    }
    RDateTime c;
    DecodeClockReplyA(reply, "=", c);
    rec.Result = c.Result;
    const TDateTime dt = RDateTimeToDateTime(c);
    rec.FirstEvent = rec.LastEvent = c.Result ? dt : 0;
    if (rec.FirstEvent <= 0) rec.Result = false;
    return rec.Result;
}

bool Thr::ReadBookmark(TCapRec& rec) {
    std::string reply;
    uint32_t a = 0;
    if (!SendUntilAnswered("B", reply, kReadFailures) || !ParseAddress(reply, a)) {
        EmitMessage("Cannot get bookmark pointer");
        return false;
    }
    rec.BookmarkAddr = a;
    if (a > (MAXADDRESS | kBookmarkFlag)) {
        EmitMessage("Bookmark address > Last Address -> Resetting to 0");
        rec.BookmarkAddr = 0;
    }
    return true;
}

std::string Thr::SetCreateBookmark(bool report) {
    if (fSet.NoLoggerWrites) return {};
    if (!((fSet.CreateBookMark && !fSet.SafeMode) || fSet.WorkingZero)) return {};
    if ((fNip && fNip->Terminated()) || TerminateRequested()) return {};
    std::string reply;
    uint32_t a = 0;
    if (!SendUntilAnswered("P", reply, kReadFailures) || !ParseAddress(reply, a)) {
        EmitMessage("P. Cannot get pointer for final address");
        return {};
    }
    const std::string h = Hex6(a);
    const std::string cmd = "B=$" + h;
    Trace(Fmt("SetCreateBookmark (set=%s): cmd:%s", report ? "TRUE" : "FALSE", cmd.c_str()));
    if (!SendCommand(cmd, reply)) {
        EmitMessage(Fmt("Cannot set bookmark to address: $%s", h.c_str()));
        return {};
    }
    if (TextAfter("=", reply).find(h) == std::string::npos) {
        EmitMessage(Fmt("Setting bookmark failed (address: $%s)", h.c_str()));
        return {};
    }
    if (report) EmitMessage(Fmt("Set bookmark to : %s", h.c_str()));
    return h;
}

uint32_t Thr::SkipErasedStretch(uint32_t from, uint32_t to) {
    auto down8 = [](uint32_t v) { return v & ~7u; };
    uint32_t step = down8((to - std::min(from, to)) / 2);
    std::string reply;
    int fails = 0;
    // Each failed read counts; the loop's own exit tests end it as well.
    auto giveUp = [&] {
        return ++fails > kReadFailures || TerminateRequested() || (fNip && fNip->Terminated()) ||
               fRestartLoop.load();
    };
    bool finished = false;
    while (!finished) {
        const uint32_t m = from + step;
        if (!GotoAddress(m)) return 0;
        rTux code;
        while ((code = SendCommandCode(fCmdRead, reply)) != xFinal) {
            EmitState(tDeviceTimeOut);
            if (giveUp()) return 0;
            if (!GotoAddress(m)) return 0;
        }
        const bool data = reply.find("?;FFFFFFFFFFFFFFFF") == std::string::npos &&
                          reply.find("E;00:00") == std::string::npos;
        Trace(Fmt("WeHaveData%d: ACurrAddr: %s, JmpAddr: %s ALastAddr:%s", data ? 1 : 0,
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
        const rTux code = SendCommandCode(fCmdRead, reply);
        if (code != xFinal) {
            EmitState(tDeviceTimeOut);
            if (giveUp()) return 0;
            continue;
        }
        if (reply.find("?;FFFFFFF") == std::string::npos) break;
        if (giveUp()) return 0;
    }
    const size_t at = reply.find("=$");
    if (at == std::string::npos) return 0;
    std::string digits = reply.substr(at + 2);
    digits = digits.substr(0, digits.find(';'));
    int64_t v = 0;
    return TryParseHex(digits, v) ? static_cast<uint32_t>(v) : 0;
}

// --- Blocks ---------------------------------------------------------------------------------

void Thr::CommitBlock(TReadState& s) {
    if (fPending > 0 && !s.infoOnly) {
        TMereni marker = fDecoder.Current();
        marker.BlockOper = 1;
        marker.BlockID = fBlockId.load();
        AddMereniToqueue(marker);
        fBlockId.fetch_add(1);
        fCommitted.fetch_add(fPending);
        fLastBlockAddr = s.p;
    }
    fPending = 0;
    s.p = s.o;
    s.ctxAtP = fDecoder.SaveContext();
}

void Thr::DropPending(TReadState& s) {
    if (!s.infoOnly) {
        TMereni marker = fDecoder.Current();
        marker.BlockOper = 2;
        marker.BlockID = -1;
        AddMereniToqueue(marker);
    }
    fPending = 0;
    fDecoder.RestoreContext(s.ctxAtP);
}

bool Thr::RestartBlock(TReadState& s) {
    std::string reply;
    const std::string h = Hex6(s.p);
    DropPending(s);
    if (!SendUntilAnswered("S=$" + h, reply, kReadFailures) ||
        TextAfter("=", reply).find(h) == std::string::npos) {
        EmitMessage(Fmt("RestartBlock, cannot set pointer to address: $%s", h.c_str()));
        return false;
    }
    s.q = s.p;
    s.o = s.p;
    return true;
}

bool Thr::ReadLoopGoesOn(const TReadState& s) const {
    return !TerminateRequested() && !(fNip && fNip->Terminated()) &&
           fDevState.load() != tTerminated && s.q < s.last && !fRestartLoop.load() && !s.stop &&
           s.j < kBlockFailures && s.lastCode != xNoAdapter && !s.broken && !s.discard;
}

void Thr::ConfigureDecoder(bool infoOnly) {
    TDecoderSettings& d = fDecoder.Settings;
    d.DeviceType = fInfo.DeviceType;
    d.Serial = Trim(fInfo.serial);
    d.ShowMicro = fSet.ShowMicro;
    d.MicroSlope = fSet.MicroSlope;
    d.MicroInter = fSet.MicroInter;
    d.TmpNan = fSet.TmpNan;
    d.HumNan = fSet.HumNan;
    d.MvcNan = fSet.MvcNan;
    d.LoggerMode = fInfo.fMode;
    d.RepairMode = fSet.RepairMode;
    fSuppressRecords = infoOnly;
    fDecoder.OnRecord = [this](TMereni m) {
        if (fSuppressRecords) return;
        ++fPending;
        AddMereniToqueue(m);
    };
    fDecoder.OnBar = [this](TBar b) {
        if (fSuppressRecords) return;
        if (b.typ == tLog)
            EmitMessage(b.msg);
        else if (b.typ == tStatBar)
            EmitStatus(b.pos, b.msg);
        else if (b.typ == tProBar)
            EmitProgress(b.pos);
    };
    fDecoder.OnSpecial = [this](const TMereni& m) {
        if (!fSuppressRecords) fDm.KKToTable(m);
    };
    fDecoder.OnExperiment = [this] {
        if (!fSuppressRecords) fDm.SetKelmorMode(true);
    };
    fDecoder.OnTrace = [this](const std::string& text, bool) { Trace(text); };
}

// --- Broken-off downloads ------------------------------------------------------------------

bool Thr::FindResumePoint(uint32_t start, uint32_t last, TResumePoint& out) {
    const std::string serial = Trim(fInfo.serial);
    if (serial.empty()) return false;
    const auto p = TResumeFile(ResumeFile()).Find(serial);
    if (!p) return false;
    // A bookmark set since, or a memory erased since, makes the point meaningless.
    if (p->Start != start || p->Resume > last) {
        Trace(Fmt("Resume point of %s ignored: start $%s/$%s, resume $%s, end $%s", serial.c_str(),
                  Hex6(p->Start).c_str(), Hex6(start).c_str(), Hex6(p->Resume).c_str(),
                  Hex6(last).c_str()));
        return false;
    }
    out = *p;
    return true;
}

void Thr::KeepResumePoint(const TReadState& s, bool complete) {
    if (!s.resumable) return;
    const std::string serial = Trim(fInfo.serial);
    if (serial.empty()) return;
    TResumeFile file(ResumeFile());
    if (complete) {
        if (!file.Remove(serial)) Trace("Cannot write " + file.Path());
        return;
    }
    // A thread asked to end may leave committed records with no host to save them: the point
    // stays where it was, so that the next download reads them again rather than leaving a gap.
    if (TerminateRequested()) return;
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
    p.Experiment = fDecoder.ExperimentSeen();
    if (!file.Put(p)) Trace("Cannot write " + file.Path());
}

// --- The read loop --------------------------------------------------------------------------

void Thr::ReadMemory(bool infoOnly, uint32_t startAddr, TCapRec& rec, bool resumable) {
    TReadState s;
    s.infoOnly = infoOnly;
    s.resumable = resumable && !infoOnly;
    fResumed = false;
    fSwapped = false;
    // The date search leaves its start in rec (marked by TargetEvent) for one download.
    const bool fromDate = !infoOnly && fSet.ReadFromDate && rec.TargetEvent > 0;
    const uint32_t dateAddr = rec.Addr;
    if (!infoOnly) rec.TargetEvent = 0;
    rec.fErrorState = tReadOK;
    fBlockId = 0;
    fInfo.iCount = 0;
    ConfigureDecoder(infoOnly);
    fDecoder.ResetForDownload();
    if (!infoOnly) {
        fDm.clearKKTable();
        fDm.Mereni_delidx();
        fBrokenDownload = false;
    }
    rec.Result = true;
    rec.LastAddress = 0;
    rec.FirstEvent = 0;
    rec.iCount = 0;

    std::string reply;
    uint32_t last = 0;
    if (!SendUntilAnswered("P", reply, kReadFailures) || !ParseAddress(reply, last)) {
        EmitMessage("Cannot get pointer for final address");
        if (!infoOnly) fBrokenDownload = true;
        return;
    }
    if (last > MAXADDRESS) {
        if (!infoOnly) EmitMessage(Fmt("Last address: 0x%s > 0xFFFFF", Hex6(last).c_str()));
        last = MAXADDRESS;
    }
    rec.iCount = static_cast<int32_t>(last / 8);
    rec.LastAddress = last;
    s.last = last;
    if (!infoOnly) {
        EmitMessage(Fmt("Read %s, for exit press \"Esc\" key", fInfo.serial.c_str()));
        if (!fSet.RepairMode) EmitProgress(-static_cast<int32_t>(last));
    }
    EmitBeat();

    if (!ReadBookmark(rec)) {
        EmitMessage("Cannot read bookmark");
        if (!infoOnly) fBrokenDownload = true;
        return;
    }
    // The flag asks for this one download to start at the bookmark.
    bool fromBookmark = fSet.ReadFromBookMark;
    if (rec.BookmarkAddr & kBookmarkFlag) {
        rec.BookmarkAddr &= ~kBookmarkFlag;
        fromBookmark = true;
    }
    if (rec.BookmarkAddr == kQlrMBookmark) {
        EmitMessage("patching QLR-M bookmark");
        fromBookmark = false;
        if (!fSet.NoLoggerWrites) {
            const std::string cmd = "B=$000000";
            if (!SendCommand(cmd, reply)) {
                EmitMessage(Fmt("Cannot set bookmark: %s", cmd.c_str()));
                if (!infoOnly) fBrokenDownload = true;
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
    fCmdRead.assign(1, fSet.EMode ? 'E' : 'D');
    s.start = s.readFrom = start;
    TResumePoint resume;
    const bool resuming = s.resumable && FindResumePoint(start, last, resume);
    if (resuming) {
        s.readFrom = resume.DateAddr;
        s.resumeAt = resume.Resume;
    }
    if (!GotoAddress(s.readFrom)) {
        if (!infoOnly) fBrokenDownload = true;
        return;
    }
    if (!infoOnly) {
        fDm.EmptyKBM();
        {
            std::lock_guard lock(fLock);
            fDataFile.clear();
        }
        fCommitted = 0;
        fComplete = false;
    }
    fInfo.iCount = 0;
    rec.iCount = 0;
    FFCount = 0;
    fWasData = false;
    fPending = 0;
    if (resuming) {
        // The records before the resume address are in the broken download's file: they are
        // read again only for their date context and dropped; the index goes on.
        fDecoder.SkipBelow(static_cast<int32_t>(resume.Resume), resume.NextIndex);
        if (resume.Experiment) {
            fDecoder.SetExperimentSeen(true);
            fDm.SetKelmorMode(true);
        }
        fResumed = true;
        EmitMessage(Fmt("Resuming the broken download of %s at $%s (record %d)",
                        Trim(fInfo.serial).c_str(), Hex6(resume.Resume).c_str(), resume.NextIndex));
    }
    s.startTick = Tick();
    s.o = s.p = s.readFrom;
    s.q = 0;
    s.lastGoodP = s.readFrom;
    s.ctxAtP = fDecoder.SaveContext();
    const bool eMode = fCmdRead == "E";

    do {
        const uint64_t t0 = Tick();
        const bool blockRead = s.blockRead;
        s.blockRead = false;
        const rTux code = SendCommandCode(blockRead ? std::string("D") : fCmdRead, reply);
        EmitBeat();
        s.lastCode = code;

        if (code != xFinal) {
            if (TerminateRequested() || (fNip && fNip->Terminated()) || fRestartLoop.load() ||
                code == xNoAdapter)
                break;
            if (code == xQDXBug) {
                // Probe the adapter at address 0; a fault that persists needs new firmware.
                if (!GotoAddress(0)) {
                    s.discard = true;
                    break;
                }
                rTux probe = xQDXBug;
                std::string r2;
                for (int n = 0; n < 11; ++n) {
                    probe = SendCommandCode(fCmdRead, r2);
                    if (r2.find("@D") != std::string::npos ||
                        r2.find("FFFFFF") != std::string::npos)
                        break;
                }
                if (probe == xQDXBug) {
                    EmitState(tFirmwareQdxError, "Please flash QDX adapter !");
                    s.discard = true;
                    break;
                }
            } else {
                EmitState(tDeviceTimeOut);
            }
            // The block is read again from its start, in both modes.
            if (++s.readFails >= kReadFailures || !RestartBlock(s)) {
                s.broken = true;
                break;
            }
            continue;
        }

        // Bad cells.
        if (reply.find("?;FFFFFFFFFFFFFFFF") != std::string::npos) {
            if (FFCount > 100) s.stop = true;
            ++FFCount;
            if (fSet.JumpOverFFFF && fSet.CheckOverFlow && FFCount > 1 && s.q < s.last) {
                const uint32_t r = SkipErasedStretch(s.q, s.last);
                if (r != 0 && r > s.p) {
                    // Nothing of the erased stretch is pending: go on after it.
                    DropPending(s);
                    s.p = s.q = s.o = r;
                    s.ctxAtP = fDecoder.SaveContext();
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
            if (FFCount > 10) s.stop = true;
            ++FFCount;
        }
        if (reply.find("?;0000000000000000") != std::string::npos ||
            reply.find("@E=$000000;E;00:00;000;000;000;000;0") != std::string::npos ||
            reply.find("@D0000000000000000") != std::string::npos) {
            if (FFCount > 4) s.stop = true;
            ++FFCount;
            EmitState(tSSTError, Fmt("Flash 0x00 on 0x%s", Hex6(s.o).c_str()));
            rec.fErrorState = tSSTError;
        }

        if (fWasData) fLastBlockAddr = s.lastGoodP;
        fWasData = false;

        // Split and decode.
        const uint32_t readAt = s.o;
        const TBlockSplit split = fDecoder.DecodeBlock(reply, static_cast<int32_t>(readAt));
        if (split.Kind == 2) fWasData = true;
        const uint32_t expected = readAt + 8u * static_cast<uint32_t>(split.Records);
        const uint32_t tail = split.HasAddress ? static_cast<uint32_t>(split.Address) : 0xFFFFFFFF;
        const bool damaged = reply != s.suspect && LooksDamaged(reply);
        if (damaged) s.suspect = reply;
        if (split.Malformed || tail != expected || damaged) {
            // The logger's pointer disagrees with the records received: read the block again.
            if (++s.restarts > 8) SleepMs(400);
            if (s.p == s.failP) {
                ++s.j;
                if (fSet.RepairMode) SleepMs(800);
            } else {
                s.failP = s.p;
                s.j = 1;
            }
            EmitStatus(4, Fmt("Rst: $%s: %d", Hex6(s.p).c_str(), s.j));
            if (!RestartBlock(s)) {
                s.broken = true;
                break;
            }
            continue;
        }
        s.q = tail;
        s.o = tail;
        s.restarts = 0;
        s.readFails = 0;
        s.j = 0;
        s.failP = 0xFFFFFFFF;
        if (!infoOnly) {
            EmitProgress(static_cast<int32_t>(s.q));
            EmitStatus(1, Fmt("Addr: %s;$%s/$%s", Hex6(s.o).c_str(), Hex6(s.q).c_str(),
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
            const int r = fDecoder.DecodeE(split.Rest, count);
            if (r != kENothing && fDecoder.Current().ErFlag == 0 && !fDecoder.ZeroCell())
                FFCount = 0;
        }
        if (!eMode || (s.o - s.p) / 8 >= static_cast<uint32_t>(kECellsPerBlock) || s.q >= s.last) {
            s.lastGoodP = s.p;
            CommitBlock(s);
        }

        // The first date of the memory.
        const TMereni& cur = fDecoder.Current();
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
            EmitStatus(5, Fmt("speed: %5.0f evt/s", split.Records / secs));
        }
    } while (ReadLoopGoesOn(s));

    FinishDownload(s, rec, !s.discard);
}

void Thr::FinishDownload(TReadState& s, TCapRec& rec, bool save) {
    rec.Result = s.stop || s.q >= s.last;
    if (s.infoOnly) {
        fPending = 0;
        return;
    }
    // Another logger answering now was put in contact during the download: the records read are
    // not this logger's alone. Nothing is saved or written to a logger, no resume point is kept.
    if (OtherLoggerInContact()) {
        if (fPending > 0) DropPending(s);
        fSwapped = true;
        fBrokenDownload = true;
        fComplete = false;
        fInfo.iCount = 0;
        rec.iCount = 0;
        return;
    }
    // Cells checked one by one are good as they come; a block not checked is not.
    if (fPending > 0) {
        if (fCmdRead == "E" && s.lastCode == xFinal)
            CommitBlock(s);
        else
            DropPending(s);
    }
    const bool complete = s.q >= s.last || s.stop;
    fBrokenDownload = !complete;
    fComplete = complete;
    KeepResumePoint(s, complete);
    Trace(Fmt("Celkem vycteni : %d", static_cast<int>(Tick() - s.startTick)));
    if (s.j >= kBlockFailures) {
        EmitMessage("! Please try to re-flash QDX firmware / see options tab !");
        EmitState(tSuperBlockError);
    }
    const bool esc = fRestartLoop.load();
    // Esc ends transfers through the link's flag; the end of the download still talks.
    if (esc && fNip) fNip->SetTerminated(false);
    if (save) {
        fDm.SetKelmorMode(false);
        fDm.SetFileMask(fSet.FileMask);
        int v = 0;
        int64_t h = 0;
        const std::string serial = Trim(fInfo.serial);
        int32_t number = 0;
        if (TryParseInt(serial, v))
            number = v;
        else if (TryParseHex("$" + serial, h))
            number = static_cast<int32_t>(h);
        if (SaveDataFile(number))
            EmitMessage(Fmt("------FINISHED ! %sData saved into %s", "\r\n", DataFile().c_str()));
        fInfo.iCount = static_cast<uint32_t>(fCommitted.load());
        rec.iCount = fCommitted.load();
        try {
            fDm.SaveKKTable();
        } catch (const std::exception& e) {
            Trace(std::string("SaveKKTable: ") + e.what());
        }
    }
    // Old hardware (hardware below 50) gets neither a bookmark nor the clock after a download.
    if (!esc && s.q >= s.last && save && !fSafeModeFlag) {
        SetCreateBookmark(false);
        if (!fSet.SafeMode && !fSet.NoLoggerWrites && SetClockToPc()) EmitState(tSetTimeOK);
    }
}

bool Thr::SaveDataFile(int32_t serialNumber) {
    // The host commits blocks on its own thread: the file waits for every committed record.
    const int want = fCommitted.load();
    int have = -1;
    uint64_t lastProgress = Tick();
    while (!fDm.WaitForDataCount(want, std::chrono::milliseconds(200))) {
        if (TerminateRequested()) return false;
        const int now = fDm.DataCount();
        if (now != have) {
            have = now;
            lastProgress = Tick();
        } else if (Tick() - lastProgress > 30000) {
            // The host stopped taking records; it writes the file itself when it has them all.
            Trace("SaveDataFile: host does not commit, file left to the host");
            return false;
        }
    }
    fDm.SetSerial(serialNumber);
    std::string name;
    try {
        fDm.SaveToCSV(name);
    } catch (const std::exception& e) {
        EmitMessage(e.what());
        return false;
    }
    std::lock_guard lock(fLock);
    fDataFile = name;
    return true;
}

bool Thr::SetClockToPc() {
    RDateTime c;
    return SetClock(c) && c.Result;
}

} // namespace nuvar
