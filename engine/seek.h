// The search for the first record of a day in a logger's memory without reading it all: a
// bracket of date records narrowed by interpolation between the addresses and dates seen (with
// bisection when that stalls), a prediction from the measured rhythm near the goal, and "F"
// (the logger's own skip to the next date record) for the last day or two.
//
// Every date record the search reads narrows the bracket: the last one before the target day and
// the first one on or after it. The answer is a date record of the target day at 00:00, or the
// first date record on or after the target day read right after one before it; nothing else is
// returned. Every loop is bounded; when a bound is reached the search reports it and finds
// nothing, so the download starts where it would without a date.
#pragma once

#include "core/types.h"
#include "link/virt.h"

#include <cstdint>
#include <functional>
#include <string>

namespace nuvar {

class TEngineCore;

// What the search needs from the engine.
struct TSeekPort {
    // One logger command, the reply checked as for memory reads.
    std::function<rTux(const std::string& cmd, std::string& reply)> Command;
    std::function<bool(uint32_t addr)> GotoAddress;
    // The end pointer into Addr and the logger clock into LastEvent.
    std::function<bool(TCapRec& rec)> ReadFinalPointer;
    std::function<void(const std::string& text)> Message;
    std::function<void(int32_t panel, const std::string& text)> Status;
    std::function<void()> Beat;
    std::function<void(const std::string& text, bool coloured)> Trace;
    // Termination or Esc: the search ends at once.
    std::function<bool()> Stopped;
};

enum class TSeekOutcome : uint8_t {
    skNone,
    skFound,      // the first record of the target day
    skLaterDay,   // the target day holds no record: the first record after it
    skBeforeData, // the target is before the first date: the first date record
    skAfterClock, // the target is after the logger's clock
    skAfterData,  // the data ends before the target day (the clock runs on)
    skBound,      // a round limit was reached
    skStopped,    // termination or Esc
    skFailed      // a command failed
};

class TSeek {
public:
    static constexpr int kRounds = 41;      // probes of one search
    static constexpr int kDateRecords = 51; // date records one walk reads
    static constexpr int kSamples = 1441;   // "E" reads of one sampling pass
    static constexpr int kRefineRounds = 6; // predictions of one refinement
    static constexpr int kDayBackDays = 10; // whole days one step back may take
    static constexpr int kCommandFails = 5; // unanswered commands in a row that end a pass

    explicit TSeek(TSeekPort port);

    // rec.Result tells success (also for skLaterDay and skBeforeData); rec.Addr and
    // rec.FirstEvent give the date record the download starts at.
    bool TraverseFB(TDateTime target, TCapRec& rec);
    TSeekOutcome Outcome() const { return fOutcome; }
    // Commands sent since the object was made.
    int Commands() const { return fCommands; }

    // The helpers, each bounded.
    bool FindFirstA(uint32_t addr, bool stopAtFirstDate, TCapRec& rec);
    bool FindFinish(TCapRec& rec);
    bool FindMidnight(TCapRec& rec);
    bool FindDate(TCapRec& rec, TDateTime target);
    bool TraverseForward(const TCapRec& rec, TDateTime target, TCapRec& out);
    bool DayBack(const TCapRec& rec, TDateTime target, TCapRec& out);
    bool TraverseBack(const TCapRec& rec, int evPerHour, TCapRec& out, int days);
    bool RefineByRhythm(const TCapRec& rec, TDateTime target, TCapRec& out, int evPerHour);
    // Events per hour from three consecutive record times (60 / minutes between them); 0 when
    // the times say nothing.
    static int EventsPerHour(const TDateTime samples[3]);
    // The date of a record text "yyyy/mm/dd,hh:nn:ss+zz" (any separators); out-of-range hours,
    // minutes and seconds are folded back; one minute past the zero date when not a date.
    static TDateTime RecordDate(std::string_view text);

private:
    rTux Cmd(const std::string& cmd, std::string& reply);
    bool Goto(uint32_t addr);
    bool Stopped();
    void Message(const std::string& text);
    void Status(int32_t panel, const std::string& text);
    void Beat();
    void Trace(const std::string& text, bool coloured = false);
    enum class TFinishResult : uint8_t { Found, NoMore, Skipped, Failed };
    // "F" from the pointer.
    TFinishResult Finish(TCapRec& rec);
    // A date record read at addr: it narrows the bracket, and ends the search when it is the
    // answer.
    void Observe(uint32_t addr, TDateTime date);
    // Puts the pointer on a known date record, which becomes the last one seen.
    bool GotoDateRecord(const TCapRec& rec);
    bool Done() const { return fSearching && (fFound || fDataEnded); }
    uint32_t Aim(bool bisect) const;
    void Walk();
    void Probe(uint32_t addr);
    int SecantEventsPerHour() const;

    TSeekPort fPort;
    int fCommands = 0;
    TSeekOutcome fOutcome = TSeekOutcome::skNone;
    bool fFailed = false;
    uint32_t fEnd = 0xFFFFFFFF; // the end pointer once read

    // The bracket of the running search.
    bool fSearching = false;
    int64_t fTargetDay = 0;
    TCapRec fLo;          // the last date record before the target day
    uint32_t fHiAddr = 0; // no date record of the target day or later lies before it...
    TDateTime fHiDate = 0;
    bool fHiIsRecord = false;
    TCapRec fHi; // ...and when it is a date record, this one
    bool fFound = false;
    TCapRec fAnswer;
    bool fDataEnded = false; // no date record after fLo
    // The last date record seen in an unbroken forward read.
    bool fChainValid = false;
    uint32_t fChainAddr = 0;
    TDateTime fChainDate = 0;
    bool fLastFWasSame = false;       // the last "F" answered the record seen before it
    uint32_t fLastFStop = 0xFFFFFFFF; // where the last "F" without a date record stopped
};

std::string_view EnumName(TSeekOutcome v);

// The date search step of the loops on the engine core: with a read-from date set, the logger's
// memory is searched for the first record of that day and the download starts there.
void StepSeekToDate(TEngineCore& c);

} // namespace nuvar
