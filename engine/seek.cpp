/*
 * Finds the memory address where a given day's records begin, talking to the logger only through
 * the callbacks in TSeekPort. TraverseFB reads the first date record from address 0 and then the
 * final pointer. It then narrows a bracket from fLo up to fHiAddr with interpolated or bisected
 * probes, jumps by the recording rhythm and forward walks with "F". Every date record read passes
 * through Observe, which moves the bracket's ends and sets fAnswer at the first record that starts
 * the target day. The chain fields say whether the next date record read comes right after the
 * last one; Goto clears them. StepSeekToDate connects the engine to the port, stores the result in
 * the engine's fCapRec and always moves on to tReadData.
 */
#include "engine/seek.h"

#include "core/datetime.h"
#include "core/format.h"
#include "core/memory_reply.h"
#include "core/text.h"
#include "engine/download.h"
#include "engine/engine_format.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace nuvar {

namespace {

// The whole day number of a date; for example 45000.75 gives 45000.
int64_t Day(TDateTime dt) {
    return static_cast<int64_t>(std::floor(dt));
}

// True only within the first minute of the day: 00:00:30 gives 0.5 minutes and is midnight,
// 00:01:00 gives 1.0 and is not. The 1e-6 keeps a value just under one minute from counting.
bool IsMidnight(TDateTime dt) {
    const double minutes = (dt - std::floor(dt)) * 1440.0;
    return minutes < 1.0 - 1e-6;
}

// Rounds down to the start of an 8-byte cell; anything at or below 0 gives 0. For example 0x1237
// gives 0x1230.
uint32_t Down8(int64_t v) {
    return v <= 0 ? 0u : static_cast<uint32_t>(v) & ~7u;
}

std::string DateText(TDateTime dt) {
    return dt > 0 ? FormatDateTime("yyyy-mm-dd hh:nn:ss", dt) : std::string("-");
}

std::string DayText(TDateTime dt) {
    return FormatDateTime("yyyy-mm-dd", dt);
}

// The kind letter of an "E" or "F" reply: the field after the address.
std::string ReplyKind(const std::string& reply) {
    std::vector<std::string> parts;
    SplitText(reply, ';', parts, true);
    // Empty when the reply has no second field; FindFirstA skips such a cell.
    return parts.size() > 1 ? Trim(parts[1]) : std::string();
}

// "hh:mm" of a measurement reply, each part above 60 losing 60.
TDateTime RecordTimeOfDay(const std::string& reply) {
    std::vector<std::string> parts;
    SplitText(reply, ';', parts, true);
    // 0, which is 00:00, when the time field is missing or does not parse as "hh:mm".
    if (parts.size() < 3) return 0;
    const std::string& t = parts[2];
    const size_t colon = t.find(':');
    int hh = 0, mm = 0;
    if (colon == std::string::npos || !TryParseInt(t.substr(0, colon), hh) ||
        !TryParseInt(t.substr(colon + 1), mm))
        return 0;
    // For example "12:75" gives 12:15, which is 0.5104 of a day. The clamps then keep any value
    // that is still out of range inside the day.
    if (hh > 60) hh -= 60;
    if (mm > 60) mm -= 60;
    hh = std::clamp(hh, 0, 23);
    mm = std::clamp(mm, 0, 59);
    return hh / 24.0 + mm / 1440.0;
}

} // namespace

// Names in the order of the enum's values; a value outside the table gives "?".
std::string_view EnumName(TSeekOutcome v) {
    static constexpr std::string_view names[] = {"skNone",       "skFound",      "skLaterDay",
                                                 "skBeforeData", "skAfterClock", "skAfterData",
                                                 "skBound",      "skStopped",    "skFailed"};
    const auto i = static_cast<size_t>(v);
    return i < std::size(names) ? names[i] : "?";
}

TSeek::TSeek(TSeekPort port) : fPort(std::move(port)) {}

// --- Port ----------------------------------------------------------------------------------------

rTux TSeek::Cmd(const std::string& cmd, std::string& reply) {
    // Counts every command, failed ones too, for the total traced by StepSeekToDate. It beats
    // after each reply.
    ++fCommands;
    const rTux r = fPort.Command ? fPort.Command(cmd, reply) : xNoAdapter;
    Beat();
    return r;
}

bool TSeek::Goto(uint32_t addr) {
    // The port's GotoAddress sends "S=$" and "S".
    fCommands += 2;
    // The pointer has jumped, so the next date record is no longer known to follow the last one.
    // The memory of repeated records and of "F" stops belongs to the old position and is dropped
    // too.
    fChainValid = false;
    fLastFWasSame = false;
    fLastFStop = 0xFFFFFFFF;
    return fPort.GotoAddress && fPort.GotoAddress(addr);
}

bool TSeek::GotoDateRecord(const TCapRec& rec) {
    if (!Goto(rec.Addr)) return false;
    // Puts the chain back on the record, so that the next date record "F" finds counts as adjacent
    // to it in Observe.
    fChainValid = true;
    fChainAddr = rec.Addr;
    fChainDate = rec.FirstEvent;
    return true;
}

bool TSeek::Stopped() {
    return fPort.Stopped && fPort.Stopped();
}

void TSeek::Message(const std::string& text) {
    if (fPort.Message) fPort.Message(text);
}

void TSeek::Status(int32_t panel, const std::string& text) {
    if (fPort.Status) fPort.Status(panel, text);
}

void TSeek::Beat() {
    if (fPort.Beat) fPort.Beat();
}

void TSeek::Trace(const std::string& text, bool coloured) {
    if (fPort.Trace) fPort.Trace(text, coloured);
}

// --- Record dates and rhythm ---------------------------------------------------------------------

TDateTime TSeek::RecordDate(std::string_view text) {
    // Collects up to six runs of digits, read as year, month, day, hour, minute and second. Each
    // number is capped at 99999 so that a long run cannot overflow.
    int n[6] = {0, 0, 0, 0, 0, 0};
    int count = 0;
    bool inNumber = false;
    for (size_t i = 0; i < text.size() && count < 6; ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            if (!inNumber) inNumber = true;
            n[count] = std::min(n[count] * 10 + (c - '0'), 99999);
        } else if (inNumber) {
            inNumber = false;
            ++count;
        }
    }
    if (inNumber) ++count;
    // One minute into day zero: it is not above 1.0, so every caller's "> 1.0" test treats it as
    // no date.
    const TDateTime none = 1.0 / 1440;
    if (count < 3) return none;
    int year = n[0] < 100 ? n[0] + 2000 : n[0];
    int hh = n[3], mm = n[4], ss = n[5];
    // For example "24-03-05 10:70:12" gives 2024-03-05 10:10:12. If that still does not encode,
    // the seconds and then the minutes are dropped.
    if (hh > 24) hh -= 24;
    if (mm > 60) mm -= 60;
    if (ss > 60) ss -= 60;
    TDateTime dt = 0;
    if (TryEncodeDateTime({year, n[1], n[2], hh, mm, ss, 0}, dt)) return dt;
    if (TryEncodeDateTime({year, n[1], n[2], hh, mm, 0, 0}, dt)) return dt;
    if (TryEncodeDateTime({year, n[1], n[2], hh, 0, 0, 0}, dt)) return dt;
    return none;
}

int TSeek::EventsPerHour(const TDateTime samples[3]) {
    // The minute index of a date. The 1e-6 keeps a time stored just under a whole minute in that
    // minute.
    auto minute = [](TDateTime t) { return static_cast<int64_t>(std::floor(t * 1440.0 + 1e-6)); };
    const int64_t a = minute(samples[1]) - minute(samples[0]);
    const int64_t b = minute(samples[2]) - minute(samples[1]);
    // Steps of 10 and 10 minutes give r = 10 and 6 events an hour. Steps of 1 and 1, neither above
    // 2, give r = 1 and 60. Steps of 0 and 15 give r = 0, and the next line turns that into 15,
    // which is 4 an hour.
    int64_t r = a > 2 || b > 2 ? a : 1;
    // Two records in the same minute before a longer step: the step is the rhythm.
    if (r < 1) r = b > 0 ? b : 1;
    // Odd steps snap to nearby rhythms: 6 or 7 minutes become 12 an hour, 8 or 9 become 6. A step
    // over 60 gives 0, which FindFirstA raises to 1.
    if (r == 6 || r == 7) r = 5;
    if (r == 8 || r == 9) r = 10;
    return static_cast<int>(60 / r);
}

// --- Observations --------------------------------------------------------------------------------

void TSeek::Observe(uint32_t addr, TDateTime date) {
    // The chain is updated on every call, searching or not. `adjacent` means no Goto came between
    // this record and the previous one and the address went forward.
    const bool adjacent = fChainValid && addr > fChainAddr;
    const bool same = fChainValid && addr == fChainAddr;
    const TDateTime before = fChainDate;
    fChainValid = true;
    fChainAddr = addr;
    fChainDate = date;
    // Outside a search, on a repeat of the same record, on a date that did not parse, or once an
    // answer is held, only the chain moves.
    if (!fSearching || same || date <= 1.0 || fFound) return;
    if (Day(date) < fTargetDay) {
        // The lower end only rises, and only to an address strictly inside the bracket.
        if (addr > fLo.Addr && addr < fHiAddr) {
            fLo.Addr = addr;
            fLo.FirstEvent = date;
        }
        return;
    }
    if (addr <= fLo.Addr) return; // out of order: a clock set back
    // The upper end only falls. It keeps the first date seen on or after the target day, which Aim
    // and SecantEventsPerHour use.
    if (addr < fHiAddr) {
        fHiAddr = addr;
        fHiDate = date;
    }
    // A date record of the target day at 00:00 starts the day; so does the first date record
    // on or after it that follows one before it with none between.
    const bool midnight = Day(date) == fTargetDay && IsMidnight(date);
    // A record straddles when the chain's previous record had a valid date from before the target
    // day. Such a record may be of a later day, which TraverseFB reports as skLaterDay.
    const bool straddle = adjacent && before > 1.0 && Day(before) < fTargetDay;
    if (midnight || straddle) {
        fFound = true;
        fAnswer = TCapRec{};
        fAnswer.Addr = addr;
        fAnswer.FirstEvent = date;
        fAnswer.Result = true;
    }
}

// --- "F" -----------------------------------------------------------------------------------------

TSeek::TFinishResult TSeek::Finish(TCapRec& rec) {
    std::string reply;
    // A lost reply may have moved the pointer past a date record: what follows is no longer
    // known to come right after the last one seen.
    int tries = 0;
    // Retries a lost "F" up to kCommandFails times. Each loss breaks the chain, because the
    // pointer may have moved.
    while (Cmd("F", reply) != xFinal) {
        fChainValid = false;
        if (++tries >= kCommandFails || Stopped()) return TFinishResult::Failed;
    }
    uint32_t addr = 0;
    // An unreadable address is skipped rather than failed, so the caller simply sends "F" again.
    if (!ParseReplyAddress(reply, addr)) {
        fChainValid = false;
        return TFinishResult::Skipped;
    }
    const size_t d = reply.find(";D;");
    if (d != std::string::npos) {
        const std::string text = reply.substr(d + 3);
        // A logger that does not move past the record it found would answer it for ever.
        if (fChainValid && addr == fChainAddr && fLastFWasSame) {
            const TDateTime date = fChainDate;
            // The second repeat of the same record in a row jumps one cell past it. The chain is
            // restored after the Goto so that the next record still counts as adjacent.
            if (!Goto(addr + 8)) return TFinishResult::Failed;
            fChainValid = true;
            fChainAddr = addr;
            fChainDate = date;
            fLastFWasSame = false;
            return TFinishResult::Skipped;
        }
        // Set on the first repeat, so only the second repeat in a row makes the jump.
        fLastFWasSame = fChainValid && addr == fChainAddr;
        rec.FirstEvent = RecordDate(text);
        rec.Addr = addr;
        Status(5, text);
        Observe(addr, rec.FirstEvent);
        return TFinishResult::Found;
    }
    fLastFWasSame = false;
    // A reply that is neither a date record nor an "F" stop is skipped.
    if (reply.find(";F") == std::string::npos) return TFinishResult::Skipped;
    // There is nothing more when the stop is at or past the end, or when it does not go beyond the
    // previous stop; this keeps a stuck stop from being read again and again.
    if (addr >= fEnd || (fLastFStop != 0xFFFFFFFF && addr <= fLastFStop))
        return TFinishResult::NoMore;
    fLastFStop = addr;
    // "F" stopped before the end: the cell there may be a date record.
    std::string r2;
    // The cell at the stop is read with "S=$" and "E" through Cmd rather than Goto, so the chain
    // stays valid.
    const std::string h = "S=$" + Hex6(addr);
    if (Cmd(h, r2) != xFinal) {
        fChainValid = false;
        return TFinishResult::Failed;
    }
    if (Cmd("E", r2) != xFinal) {
        fChainValid = false;
        return TFinishResult::Failed;
    }
    const size_t d2 = r2.find(";D;");
    if (d2 == std::string::npos) return TFinishResult::Skipped;
    uint32_t a2 = addr;
    // If the reply's address does not parse, the stop's address is used.
    ParseReplyAddress(r2, a2);
    rec.FirstEvent = RecordDate(r2.substr(d2 + 3));
    rec.Addr = a2;
    Observe(a2, rec.FirstEvent);
    return TFinishResult::Found;
}

bool TSeek::FindFinish(TCapRec& rec) {
    // Tries at most kDateRecords "F" replies. A failure sets fFailed, which makes TraverseFB
    // report skFailed.
    for (int k = 0; k < kDateRecords; ++k) {
        if (Stopped()) return false;
        switch (Finish(rec)) {
        case TFinishResult::Found:
            return true;
        case TFinishResult::NoMore:
            return false;
        case TFinishResult::Failed:
            Message("Cannot run F order in FindFinish");
            fFailed = true;
            return false;
        case TFinishResult::Skipped:
            break;
        }
    }
    return false;
}

bool TSeek::FindMidnight(TCapRec& rec) {
    // Reads date records forward from the current pointer until one at 00:00. It returns false
    // when none is left, on failure, or after kDateRecords records.
    for (int k = 0; k < kDateRecords && !Done(); ++k) {
        if (!FindFinish(rec)) return false;
        if (IsMidnight(rec.FirstEvent)) return true;
    }
    return false;
}

bool TSeek::FindDate(TCapRec& rec, TDateTime target) {
    // Walks forward with "F" until a record of the target's day (Result true) or one past it
    // (false). Records whose date did not parse set FirstEvent to 0 and the walk goes on.
    rec.Result = false;
    const int64_t day = Day(target);
    for (int k = 0; k < kDateRecords && !Done(); ++k) {
        if (Stopped()) return false;
        TCapRec r;
        const TFinishResult f = Finish(r);
        if (f == TFinishResult::Failed) {
            Message("Cannot run F order in FindFinish");
            fFailed = true;
            return false;
        }
        if (f == TFinishResult::NoMore) {
            // Read on from the last date record before the target day: the data ends there.
            if (fSearching && fChainValid && fChainAddr == fLo.Addr) fDataEnded = true;
            return false;
        }
        if (f == TFinishResult::Skipped) continue;
        rec.Addr = r.Addr;
        if (r.FirstEvent <= 1.0) {
            rec.FirstEvent = 0;
            continue;
        }
        rec.FirstEvent = r.FirstEvent;
        if (Day(r.FirstEvent) == day) {
            rec.Result = true;
            return true;
        }
        if (Day(r.FirstEvent) > day) return false;
    }
    return false;
}

// --- The first date and the rhythm ---------------------------------------------------------------

bool TSeek::FindFirstA(uint32_t addr, bool stopAtFirstDate, TCapRec& rec) {
    // Reads cells one by one from `addr` with "E" to learn the rhythm and, if possible, a midnight
    // record. Then it jumps close to the next midnight and goes on with "F". With stopAtFirstDate
    // it returns the first valid date record instead.
    Trace("--------------------------------");
    rec.Result = false;
    rec.mxCount = 0;
    if (!Goto(addr)) {
        Message("Cannot seek to start");
        fFailed = true;
        return false;
    }
    if (addr == 0) {
        // Nothing before the first cell: the first date record read follows "one before".
        fChainValid = false;
    }
    TDateTime cur = 0;
    uint32_t curAddr = addr;
    TDateTime samples[3] = {0, 0, 0};
    uint32_t sampleAddr[3] = {0, 0, 0};
    int n = 0;
    bool midnight = false;
    TCapRec mid;
    int fails = 0;
    // Stops after kSamples cells, once three samples are held, or at the end marker "?".
    for (int i = 0; i < kSamples && n < 3 && !Done(); ++i) {
        if (Stopped()) return false;
        std::string reply;
        if (Cmd("E", reply) != xFinal) {
            fChainValid = false;
            // Only failures in a row count: any good reply resets `fails`.
            if (++fails >= kCommandFails) {
                Message("Cannot read records in FindFirstA");
                fFailed = true;
                return false;
            }
            continue;
        }
        fails = 0;
        uint32_t a = curAddr;
        if (ParseReplyAddress(reply, a)) curAddr = a;
        const std::string kind = ReplyKind(reply);
        if (kind == "D") {
            const size_t d = reply.find(";D;");
            const std::string text = d == std::string::npos ? std::string() : reply.substr(d + 3);
            Status(5, text);
            cur = RecordDate(text);
            Observe(curAddr, cur);
            if (cur > 1.0 && stopAtFirstDate) {
                rec.Result = true;
                rec.FirstEvent = cur;
                rec.Addr = curAddr;
                return true;
            }
            if (cur > 1.0 && IsMidnight(cur) && !midnight) {
                midnight = true;
                mid.Addr = curAddr;
                mid.FirstEvent = cur;
            }
        } else if (kind == "E") {
            // A measurement cell takes its hh:mm on the day of the last date seen. For example a
            // last date of 23:50 and a cell at "00:10" give 00:10 on the same day. That is not
            // later than the last sample, so it is not taken.
            cur = std::floor(cur) + RecordTimeOfDay(reply);
        } else if (kind == "?") {
            fChainValid = false;
            break;
        } else {
            continue;
        }
        Status(5, "seek :" + FormatDateTime("hh:nn", cur));
        // Samples must rise strictly, so repeats and times that wrapped past midnight are dropped.
        if (n == 0 || cur > samples[n - 1]) {
            samples[n] = cur;
            sampleAddr[n] = curAddr;
            ++n;
        }
    }
    int eph = n >= 3 ? EventsPerHour(samples) : 0;
    if (eph <= 0) eph = 1;
    rec.mxCount = eph;
    if (midnight) {
        // The midnight date record itself: a download from here has the day's date.
        rec.Addr = mid.Addr;
        rec.FirstEvent = mid.FirstEvent;
        rec.Result = true;
        return true;
    }
    if (Done()) return false;

    // Predict the next midnight from the second sample, an hour early so that "F" meets it.
    if (n >= 2) {
        // For example, with samples[1] at 22:00 and 6 events an hour, there are about 120 minutes
        // and 12 events left. The aim is then 6 cells, one hour, past sampleAddr[1].
        const TDateTime t = samples[1] - std::floor(samples[1]);
        const int64_t minutes = static_cast<int64_t>(std::trunc((1.0 - t) * 1440.0));
        const int64_t events = minutes * eph / 60;
        const int64_t aim = static_cast<int64_t>(sampleAddr[1]) + (events - eph) * 8;
        // Jumps only when the aim lies beyond the next cell and before the known end. Otherwise
        // "F" goes on from the current pointer.
        if (aim > static_cast<int64_t>(curAddr) + 8) {
            if (fEnd != 0xFFFFFFFF && aim >= static_cast<int64_t>(fEnd)) {
                // The midnight would be after the end of the data: "F" finds what there is.
            } else if (!Goto(Down8(aim))) {
                fFailed = true;
                return false;
            }
        }
    }

    // Returns the first midnight record found, or the first date record of any kind when
    // stopAtFirstDate is set.
    for (int k = 0; k < kDateRecords && !Done(); ++k) {
        if (Stopped()) return false;
        TCapRec r;
        const TFinishResult f = Finish(r);
        if (f == TFinishResult::Failed) {
            Message("Cannot run F order in FindFinish");
            fFailed = true;
            return false;
        }
        if (f == TFinishResult::NoMore) return false;
        if (f == TFinishResult::Skipped) continue;
        rec.FirstEvent = r.FirstEvent;
        rec.Addr = r.Addr;
        Trace(
            Fmt("FindFirstA.Reply :$%s %s", Hex6(r.Addr).c_str(), DateText(r.FirstEvent).c_str()));
        if (stopAtFirstDate || (r.FirstEvent > 1.0 && IsMidnight(r.FirstEvent))) {
            rec.Result = true;
            return true;
        }
    }
    return false;
}

// --- Walking by days -----------------------------------------------------------------------------

bool TSeek::TraverseForward(const TCapRec& rec, TDateTime target, TCapRec& out) {
    if (Day(rec.FirstEvent) > Day(target)) {
        // A walk forward cannot reach a day behind it.
        Message(Fmt("Starting date %s>Required %s", DateText(rec.FirstEvent).c_str(),
                    DayText(target).c_str()));
        return false;
    }
    Trace(Fmt("Traverse forward: %s -> %s", DateText(rec.FirstEvent).c_str(),
              DayText(target).c_str()),
          true);
    Message(Fmt("Traverse forward: %s -> %s", DateText(rec.FirstEvent).c_str(),
                DayText(target).c_str()));
    out = rec;
    for (int k = 0; k < kDateRecords && !Done(); ++k) {
        if (!FindMidnight(out)) return false;
        if (Day(out.FirstEvent) >= Day(target)) break;
    }
    // Still returns true when the walk passed the target's day; Result then tells whether it
    // landed on that day.
    out.Result = Day(out.FirstEvent) == Day(target);
    return true;
}

bool TSeek::TraverseBack(const TCapRec& rec, int evPerHour, TCapRec& out, int days) {
    Trace(Fmt("TraverseBack: Pointer: %s, Target: %s, evPerHour: %d", Hex6(rec.Addr).c_str(),
              DateText(rec.FirstEvent).c_str(), evPerHour),
          true);
    out = TCapRec{};
    out.AddrWasZero = false;
    const int eph = std::max(1, evPerHour);
    const TDateTime tod = rec.FirstEvent - std::floor(rec.FirstEvent);
    // For example, a record at 0x1000 at 06:00 with 6 events an hour and days = 1 gives 36 events
    // since midnight. Then a = 4096 - 288 - 1152 - 96 = 2560, which is 0xA00. The last term aims
    // two hours before that midnight, so that "F" meets it.
    const int64_t events = static_cast<int64_t>(std::trunc(tod * 24 * eph + 0.5));
    int64_t a = static_cast<int64_t>(rec.Addr) - events * 8 -
                static_cast<int64_t>(days) * 24 * eph * 8 - static_cast<int64_t>(eph) * 16;
    // Before the memory start: reading begins at 0, and AddrWasZero tells DayBack that it cannot
    // go further back.
    if (a < 0) {
        a = 0;
        out.AddrWasZero = true;
    }
    if (!Goto(Down8(a))) {
        fFailed = true;
        return false;
    }
    const bool zero = out.AddrWasZero;
    const bool ok = FindFinish(out);
    out.AddrWasZero = zero;
    out.mxCount = eph;
    return ok;
}

bool TSeek::DayBack(const TCapRec& rec, TDateTime target, TCapRec& out) {
    Trace(Fmt("DayBack: $%s  :%s", Hex6(rec.Addr).c_str(), DateText(rec.FirstEvent).c_str()));
    TCapRec result;
    // Goes back one more day per try until a date record of an earlier day is found, or address 0
    // is reached with none.
    for (int days = 1; days <= kDayBackDays && !Done(); ++days) {
        if (Stopped()) return false;
        if (!TraverseBack(rec, static_cast<int>(std::trunc(rec.mxCount)), result, days))
            return false;
        if (Day(result.FirstEvent) >= Day(rec.FirstEvent)) {
            if (result.AddrWasZero) break; // nothing further back
            Trace(Fmt("one more day for TraverseBack iDay->%d", days + 1));
            continue;
        }
        // More than one day earlier: the estimate jumped over a gap or a change of rhythm. If that
        // day is not after the target, a forward walk from it to the target replaces it when the
        // walk succeeds.
        if (Day(rec.FirstEvent) - Day(result.FirstEvent) != 1) {
            // A gap or a change of rhythm between the two: walk forward from the earlier one.
            Trace(Fmt("Discont!: $%s  :%s", Hex6(result.Addr).c_str(),
                      DateText(result.FirstEvent).c_str()));
            Message(Fmt("Change of mode between %s - %s", DateText(result.FirstEvent).c_str(),
                        DateText(rec.FirstEvent).c_str()));
            if (Day(result.FirstEvent) <= Day(target)) {
                TCapRec walked;
                if (TraverseForward(result, target, walked)) result = walked;
            }
        }
        out = result;
        return true;
    }
    // On failure `out` keeps the last record read.
    out = result;
    return false;
}

bool TSeek::RefineByRhythm(const TCapRec& rec, TDateTime target, TCapRec& out, int evPerHour) {
    TCapRec cur = rec;
    int eph = std::max(1, evPerHour);
    for (int round = 0; round < kRefineRounds && !Done(); ++round) {
        if (Stopped() || fFailed) break;
        // Whole days from the current record to the target. For example, from 2024-03-01 00:00 to
        // 2024-03-04 with 6 events an hour, e is 3, bytesPerDay is 1152, and the jump is 3456
        // bytes.
        const int64_t e = static_cast<int64_t>(std::trunc(target - cur.FirstEvent));
        const int64_t bytesPerDay = static_cast<int64_t>(std::trunc(eph * 8.0 * 24.0));
        int64_t a = e * bytesPerDay + static_cast<int64_t>(cur.Addr);
        // With a known end, the jump stops at the last cell before it.
        if (fEnd != 0xFFFFFFFF) a = std::min<int64_t>(a, static_cast<int64_t>(fEnd) - 8);
        if (!Goto(Down8(a))) {
            fFailed = true;
            break;
        }
        cur.mxCount = eph;
        TCapRec nw;
        bool ok = false;
        // 1 to 9 days ahead walks forward by midnights; 0 days or 10 and more either way takes the
        // next midnight after the jump; 1 to 9 days back uses DayBack.
        if (e > 0 && e <= 9) {
            ok = TraverseForward(cur, target, nw);
        } else if (e == 0 || e >= 10 || e < -9) {
            ok = FindMidnight(nw);
            // A midnight that is the current record itself gives no progress, so the next one is
            // taken.
            if (ok && Day(nw.FirstEvent) == Day(cur.FirstEvent) && nw.Addr == cur.Addr)
                ok = FindMidnight(nw);
        } else {
            ok = DayBack(cur, target, nw);
        }
        if (!ok || nw.FirstEvent <= 1.0) break;
        Message(
            Fmt("Seek to [%s] Addr:%s !", DateText(nw.FirstEvent).c_str(), Hex6(nw.Addr).c_str()));
        const int64_t l = std::llabs(static_cast<int64_t>(std::trunc(target - nw.FirstEvent)));
        if (std::llabs(e) < l)
            Trace(Fmt("zvetseni rozdilu %lld > %lld", static_cast<long long>(e),
                      static_cast<long long>(l)));
        const double dd = cur.FirstEvent - nw.FirstEvent;
        double neph = eph;
        if (std::fabs(dd) > 1e-9) {
            // Re-estimates the rhythm between the old and the new midnight. For example, 0x3000 at
            // day D and 0x1800 at day D-1 give 768 cells in one day, which is 32 events an hour.
            // While more than two days remain it is halved, to 16, which makes the next jump
            // shorter.
            neph = (static_cast<double>(static_cast<int64_t>(cur.Addr) -
                                        static_cast<int64_t>(nw.Addr)) /
                    8.0) /
                   dd / 24.0;
            if (l > 2) neph /= 2;
        }
        Trace(Fmt("diff: %lld, eph %2.1f->%2.1f, Midd.Addr: %s -> %s, Midd.Date: %s -> %s",
                  static_cast<long long>(l), static_cast<double>(eph), neph, Hex6(cur.Addr).c_str(),
                  Hex6(nw.Addr).c_str(), DateText(cur.FirstEvent).c_str(),
                  DateText(nw.FirstEvent).c_str()));
        // Only a finite estimate of at least 1 replaces the rhythm, capped at 3600 an hour.
        if (std::isfinite(neph) && neph >= 1) eph = static_cast<int>(std::min(neph, 3600.0));
        cur = nw;
        cur.mxCount = eph;
        if (l == 0) {
            Trace(Fmt("NALEZENO :%s ", DateText(cur.FirstEvent).c_str()), true);
            out = cur;
            out.Result = true;
            return true;
        }
    }
    out = cur;
    out.Result = false;
    return false;
}

// --- The search ----------------------------------------------------------------------------------

int TSeek::SecantEventsPerHour() const {
    // The bracket's mean rhythm. For example, 0x4800 bytes (2304 cells) over 4 days gives 24
    // events an hour. The result is 1 when the bracket has no width or no days.
    const double days = fHiDate - fLo.FirstEvent;
    if (days <= 0 || fHiAddr <= fLo.Addr) return 1;
    const double eph = (fHiAddr - fLo.Addr) / 8.0 / days / 24.0;
    return std::max(1, static_cast<int>(std::min(eph, 3600.0)));
}

// For example, with lo = 0 at day 100.5, hi = 0x10000 at day 108.5 and a target day of 104, that
// is 8192 bytes a day. The aim is then 3.25 days in, 0x6800.
uint32_t TSeek::Aim(bool bisect) const {
    const int64_t lo = fLo.Addr, hi = fHiAddr;
    int64_t a = lo + (hi - lo) / 2;
    const double days = fHiDate - fLo.FirstEvent;
    if (!bisect && days > 0) {
        const double bytesPerDay = static_cast<double>(hi - lo) / days;
        const double want = static_cast<double>(fTargetDay) - fLo.FirstEvent;
        // A quarter of a day early: "F" from there meets the day's first date record.
        const double p = static_cast<double>(lo) + (want - 0.25) * bytesPerDay;
        if (std::isfinite(p)) a = static_cast<int64_t>(p);
    }
    // The aim stays at least one cell above the lower end and, if the bracket allows, one cell
    // below the upper end.
    a = std::clamp<int64_t>(a, lo + 8, std::max<int64_t>(lo + 8, hi - 8));
    return Down8(a);
}

// Moves the bracket only through the Observe call inside Finish, or by lowering the upper end when
// no date record follows `addr`.
void TSeek::Probe(uint32_t addr) {
    if (!Goto(addr)) {
        fFailed = true;
        return;
    }
    TCapRec cur;
    for (int k = 0; k < kDateRecords && !Stopped(); ++k) {
        switch (Finish(cur)) {
        case TFinishResult::Found:
            Message(Fmt("Seek to [%s] Addr:%s", DateText(cur.FirstEvent).c_str(),
                        Hex6(cur.Addr).c_str()));
            return;
        case TFinishResult::NoMore:
            // No date record after addr.
            fHiAddr = std::min(fHiAddr, addr);
            return;
        case TFinishResult::Failed:
            Message("Cannot run F order in FindFinish");
            fFailed = true;
            return;
        case TFinishResult::Skipped:
            break; // "F" stopped short: it goes on from there
        }
    }
}

// Starts from the lower end's own record with the chain kept, so that the first target-day record
// after it counts as a straddle in Observe.
void TSeek::Walk() {
    if (!GotoDateRecord(fLo)) {
        fFailed = true;
        return;
    }
    TCapRec r;
    FindDate(r, static_cast<TDateTime>(fTargetDay));
}

bool TSeek::TraverseFB(TDateTime target, TCapRec& rec) {
    rec.Result = false;
    // Every flag is reset, so that a TSeek can search again. fEnd and fLastFStop go back to
    // 0xFFFFFFFF, which means not known.
    fOutcome = TSeekOutcome::skNone;
    fFailed = false;
    fFound = false;
    fDataEnded = false;
    fSearching = false;
    fEnd = 0xFFFFFFFF;
    fChainValid = false;
    fLastFWasSame = false;
    fLastFStop = 0xFFFFFFFF;
    if (Stopped()) {
        fOutcome = TSeekOutcome::skStopped;
        return false;
    }
    fTargetDay = Day(target);
    const TDateTime dayStart = static_cast<TDateTime>(fTargetDay);
    auto failed = [&] {
        fSearching = false;
        fOutcome = Stopped() ? TSeekOutcome::skStopped : TSeekOutcome::skFailed;
        return false;
    };

    // 1. The first date record of the memory.
    TCapRec first;
    if (!FindFirstA(0, true, first)) {
        if (fFailed || Stopped()) return failed();
        Message("No date record in QLR memory");
        fOutcome = TSeekOutcome::skAfterData;
        return false;
    }
    // 2. A target on or before it: the memory from its first date.
    if (Day(first.FirstEvent) >= fTargetDay) {
        rec = first;
        rec.Result = true;
        fOutcome = Day(first.FirstEvent) == fTargetDay ? TSeekOutcome::skFound
                                                       : TSeekOutcome::skBeforeData;
        return true;
    }
    // 3. A target after the logger's clock holds nothing.
    TCapRec last;
    // The final pointer gives the end of the data and the logger's last date. It is counted as two
    // commands.
    if (!fPort.ReadFinalPointer || !fPort.ReadFinalPointer(last)) return failed();
    fCommands += 2;
    fEnd = last.Addr;
    if (last.LastEvent < dayStart) {
        Message(Fmt("Last data in QLR [%s] < %s Addr[%s]", DateText(last.LastEvent).c_str(),
                    DayText(target).c_str(), Hex6(first.Addr).c_str()));
        fOutcome = TSeekOutcome::skAfterClock;
        return false;
    }

    // 4. Narrow the bracket [first, end).
    fSearching = true;
    fLo = first;
    fHiAddr = fEnd;
    fHiDate = last.LastEvent;
    // Interpolation stalls when the rhythm changes inside the bracket: a bracket that did not
    // halve in two rounds is bisected.
    uint64_t widths[2] = {2ull * (fHiAddr - fLo.Addr) + 16, 2ull * (fHiAddr - fLo.Addr) + 16};
    bool walkStalled = false;
    // A round that leaves the bracket as it was (a gap inside it: every probe lands on the same
    // date record after it) is followed by a walk from its lower end, once per lower end.
    uint32_t prevLo = fLo.Addr, prevHi = fHiAddr;
    // The lower end a walk last started from; 0xFFFFFFFF means no walk yet.
    uint32_t walkedFrom = 0xFFFFFFFF;
    int round = 0;
    for (; round < kRounds && !Done(); ++round) {
        if (Stopped() || fFailed) return failed();
        const int64_t d = fTargetDay - Day(fLo.FirstEvent);
        const uint32_t width = fHiAddr - fLo.Addr;
        // Stuck: the round before left both ends of the bracket where they were.
        const bool stuck = round > 0 && fLo.Addr == prevLo && fHiAddr == prevHi;
        prevLo = fLo.Addr;
        prevHi = fHiAddr;
        // Few cells or a day or two left: "F" from the last date record before the day.
        if (!walkStalled && (d <= 2 || width <= 64 * 8 || (stuck && walkedFrom != fLo.Addr))) {
            const uint32_t lo = fLo.Addr;
            walkedFrom = lo;
            Walk();
            if (Done() || fFailed) continue;
            // A walk that moved the lower end without finding the day is followed by a bisecting
            // round.
            if (fLo.Addr == lo) break; // nothing new: give up rather than repeat it
            // Many date records a day (the experiment modes): narrow the bracket first.
            walkStalled = true;
            continue;
        }
        // Bisects when the bracket is more than half the width it had two rounds back. The
        // starting widths of 2w + 16 make sure that the first two rounds never bisect. Walk rounds
        // leave these widths as they were.
        const bool bisect = walkStalled || static_cast<uint64_t>(width) * 2 > widths[0];
        walkStalled = false;
        // Within five days of the target, the rhythm jumps are tried with the bracket's mean
        // rhythm. Whatever they find narrows the bracket through Observe.
        if (d < 5 && !bisect) {
            Trace("---- TraverseFB");
            TCapRec out;
            RefineByRhythm(fLo, target, out, SecantEventsPerHour());
        } else {
            Probe(Aim(bisect));
        }
        widths[0] = widths[1];
        widths[1] = fHiAddr - fLo.Addr;
    }
    fSearching = false;
    // An answer from any round counts, even if the loop ended for another reason.
    if (fFound) {
        rec = fAnswer;
        rec.Result = true;
        if (Day(rec.FirstEvent) == fTargetDay) {
            fOutcome = TSeekOutcome::skFound;
        } else {
            fOutcome = TSeekOutcome::skLaterDay;
            Message(Fmt("No data in QLR on %s: reading from [%s] Addr[%s]", DayText(target).c_str(),
                        DateText(rec.FirstEvent).c_str(), Hex6(rec.Addr).c_str()));
        }
        return true;
    }
    if (fFailed || Stopped()) return failed();
    if (fDataEnded) {
        Message(Fmt("No data in QLR from %s: the last date is [%s] Addr[%s]",
                    DayText(target).c_str(), DateText(fLo.FirstEvent).c_str(),
                    Hex6(fLo.Addr).c_str()));
        fOutcome = TSeekOutcome::skAfterData;
        return false;
    }
    // The rounds ran out, or a walk brought nothing new, without an answer.
    Message(Fmt("Search for %s stopped after %d rounds near [%s] Addr[%s]", DayText(target).c_str(),
                round, DateText(fLo.FirstEvent).c_str(), Hex6(fLo.Addr).c_str()));
    fOutcome = TSeekOutcome::skBound;
    return false;
}

// --- The engine's step ---------------------------------------------------------------------------

void StepSeekToDate(TEngineCore& c) {
    // Cleared first, so that values from a previous download do not carry over when no seek runs
    // or it finds nothing.
    c.fCapRec.TargetEvent = 0;
    c.fNothingFromDate.clear();
    if (c.fSet.ReadFromDate && c.fSet.ReadDevice && c.fSet.ReadDate > 0) {
        TSeekPort port;
        // The port reaches the engine through these lambdas; `c` is captured by reference. Each
        // pointer call builds its own TDownload.
        port.Command = [&c](const std::string& cmd, std::string& reply) {
            return c.SendCommandCode(cmd, reply);
        };
        port.GotoAddress = [&c](uint32_t a) { return TDownload(c).GotoAddress(a); };
        port.ReadFinalPointer = [&c](TCapRec& r) { return TDownload(c).ReadFinalPointer(r); };
        port.Message = [&c](const std::string& t) { c.EmitMessage(t); };
        port.Status = [&c](int32_t panel, const std::string& t) { c.EmitStatus(panel, t); };
        port.Beat = [&c] { c.EmitBeat(); };
        port.Trace = [&c](const std::string& t, bool) { c.Trace(t); };
        // The seek stops on a terminate request, a terminated thread, a loop restart, or a device
        // state of tTerminated or tEndThread.
        port.Stopped = [&c] {
            const TDevState s = c.fDevState.load();
            return c.TerminateRequested() || (c.fNip && c.fNip->Terminated()) ||
                   c.fRestartLoop.load() || s == tTerminated || s == tEndThread;
        };
        TSeek seek(std::move(port));
        TCapRec found;
        // Only the day of the requested date counts.
        const TDateTime day = std::floor(c.fSet.ReadDate);
        if (seek.TraverseFB(day, found)) {
            c.fCapRec.Addr = found.Addr;
            c.fCapRec.FirstEvent = found.FirstEvent;
            c.fCapRec.TargetEvent = day;
            c.EmitState(tSeekToDate,
                        Fmt("Found date %s beginning on Address=%s",
                            DateText(found.FirstEvent).c_str(), Hex6(found.Addr).c_str()));
        } else if (seek.Outcome() == TSeekOutcome::skAfterData ||
                   seek.Outcome() == TSeekOutcome::skAfterClock) {
            // Reading the whole memory instead would hand over records of other days.
            c.fNothingFromDate =
                Fmt("No records from %s on: the logger's records end before that day",
                    DayText(day).c_str());
            c.EmitState(tSeekToDate, c.fNothingFromDate);
        } else if (seek.Outcome() != TSeekOutcome::skStopped) {
            // For any other outcome except a stop, the download goes on as if no date had been
            // requested.
            c.EmitState(tSeekToDate, Fmt("Date %s not found: the download starts as without a date",
                                         DayText(day).c_str()));
        }
        c.Trace(Fmt("Seek to %s: %s in %d commands", DayText(day).c_str(),
                    std::string(EnumName(seek.Outcome())).c_str(), seek.Commands()));
    }
    // Reading follows whether or not a seek ran or succeeded.
    c.fDevState = tReadData;
}

} // namespace nuvar
