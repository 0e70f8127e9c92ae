// The logger memory record decoder: turns "@D" block replies and "E" cell replies into
// measurement records, carrying the date context from record to record and from reply to reply.
//
// One implementation serves the download engine and the command-log parser (TSchrott); the
// mode switches what differs between the two: the "Remain" status texts, the closing-address rule
// of a block, who receives special records and the experiment-mode switch, the kind marker of
// records of an unknown logger.
//
// Not thread-safe: one decoder belongs to one thread; outputs go through the callbacks, which are
// called synchronously on that thread.
#pragma once

#include "core/datetime.h"
#include "core/types.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvar {

enum class TDecoderMode : uint8_t { dmEngine, dmParser };
using enum TDecoderMode;

// Length of one "@D" record.
inline constexpr size_t kRecordLength = 19;
// Year of the record being decoded before any date was seen (0xA5A5, the erased pattern).
inline constexpr uint16_t kNoDateYear = 42405;

// What the E-reply decoder made of a cell.
inline constexpr int kENothing = 0; // not decoded
inline constexpr int kEMark = 1;    // fault mark, adapter, mode or an undecodable date
inline constexpr int kEHeader = 3;  // identity header
inline constexpr int kERecord = 4;  // clock, date or measurement

// Cells seen by the E-reply decoder, one counter per kind letter.
struct TECounters {
    uint32_t Header = 0;  // "&"
    uint32_t Adapter = 0; // "A"
    uint32_t Clock = 0;   // "C"
    uint32_t Date = 0;    // "D"
    uint32_t Measure = 0; // "E"
    uint32_t Mode = 0;    // "M"
    uint32_t X = 0;       // "X"

    bool operator==(const TECounters&) const = default;
};

// Everything the decoder carries between records. A block that is read again must start from
// the context its first reading started from, or its records get the wrong date and index.
struct TDecoderContext {
    TMereni fMereni;          // the record being decoded; holds the last date and the block count
    TMereni fStareMereni;     // time stamp and values of the previous data record
    TMereni fPredDat;         // time stamp before the last date record
    TDateTime fDat = 0;       // date of the last date record or cell
    int32_t fEventsCount = 0; // record index
    TECounters Counters;
    bool fRollover = false; // cells without a date of their own move on at midnight
    bool fKelmor = false;   // the last mode cell had the experiment bit 0x20
    // Address of the last date record or date cell; -1 before the first. Reading again from
    // there gives the records after it their date back.
    int32_t fDateAddress = -1;
    // A resumed download: records below this address only carry the context forward.
    int32_t fSkipBelow = 0;
};

struct TDecoderSettings {
    TDeviceType DeviceType = dUnknown;
    std::string Serial;
    bool ShowMicro = false;
    double MicroSlope = 0;
    double MicroInter = 0;
    int32_t TmpNan = -200;
    int32_t HumNan = -200;
    int32_t MvcNan = -200;
    uint8_t LoggerMode = 0;  // the logger's mode byte, stamped on block records (engine)
    bool RepairMode = false; // report the days of each date as progress (engine)
};

// What one reply held.
struct TBlockSplit {
    int Kind = 0;            // 2: a data record, 1: only date or special records, 0: no record
    int Records = 0;         // "@D" records consumed
    bool Malformed = false;  // "@D" text that is not a whole record: read the block again
    bool HasAddress = false; // the closing cell named its address
    int32_t Address = 0;
    std::string Rest; // what follows the records: the closing cell
};

// An "E" cell (a whole "E" reply or the closing cell of a block) of an experiment record. Its
// seconds are only in the block form: the engine reads such a cell again with "D".
bool IsExperimentCell(std::string_view cell);

// The first fault of form or width in a memory reply (a "D" block, or an "E" cell when
// `cellRead`), empty when every field of every record has the form the logger writes. A byte
// lost or changed on the wire leaves such a fault; the logger does not notice it.
std::string ReplyFormFault(std::string_view reply, bool cellRead);

// Micrometres of a dendrometer AD count (kept as is when ShowMicro is off).
int32_t MicroConvert(int32_t count, double slope, double inter);
// The logger kind a serial number implies: "91" thermometer, "92" dendrometer.
TDeviceType KindFromSerial(std::string_view serial, bool showMicro);

class TRecordDecoder {
public:
    explicit TRecordDecoder(TDecoderMode mode = dmEngine);

    TDecoderMode Mode() const { return fMode; }

    TDecoderSettings Settings;

    // Decoded data and date-less cells. Engine: BlockOper 0, BlockID -1.
    std::function<void(TMereni)> OnRecord;
    // "Remain" status lines (tStatBar, panel 0), repair-mode progress (tProBar) and messages for
    // the user (tLog; the engine re-emits them with its own state).
    std::function<void(TBar)> OnBar;
    // Special records (engine): code in kkMerdo, data in kkMerdoData, the last date's fields.
    std::function<void(const TMereni&)> OnSpecial;
    // The first experiment record of a download (engine).
    std::function<void()> OnExperiment;
    // Diagnostic trace lines; `error` marks the ones written as errors.
    std::function<void(const std::string& text, bool error)> OnTrace;
    // Every E reply that reached the decoder (the production test keeps them).
    std::function<void(const std::string&)> OnTestReply;
    std::function<TDateTime()> Now = NowUtc;

    // Decodes the "@D" records of a reply; `address` is that of the first record. Records are
    // delivered as they are decoded. Never throws.
    TBlockSplit DecodeBlock(std::string_view reply, int32_t address);

    // The closing cell of a parser block: a date cell sets the date of the records that follow
    // (true), a measurement cell is delivered as a record. Throws EDecodeError
    // "TSchrott.decodeE, incompatible Reply" when it has fewer than three fields.
    bool DecodeTail(std::string_view tail);

    // One E reply (a whole "E" answer, or the closing cell of a "D" reply): kENothing, kEMark,
    // kEHeader or kERecord. A delivered record adds 1 to recordCount. Never throws.
    int DecodeE(std::string_view reply, int32_t& recordCount);

    // Parser block end: the current record once more, BlockOper 1 and the next block number.
    void EmitBlockEnd();
    // The current record once more with BlockOper 1, as an end-of-data marker.
    void EmitEndOfData();
    void ResetBlockCounter() { fCtx.fMereni.BlockID = 0; }

    // A new download: no date yet, indexes, counters and flags from zero.
    void ResetForDownload();
    // Forget the previous record's index and time (its successor is not checked against it).
    void ClearPrevious();
    // Resuming a download that was broken off: the records below `address` were delivered by
    // the earlier download. They are decoded again for their context (date, previous record)
    // but neither delivered nor counted; the first record delivered gets index `nextIndex`.
    void SkipBelow(int32_t address, int32_t nextIndex);
    // The first experiment record was seen (or, for a resumed download, seen before).
    bool ExperimentSeen() const { return fExperimentSeen; }
    void SetExperimentSeen(bool v) { fExperimentSeen = v; }
    void ResetCurrent() { fCtx.fMereni = TMereni{}; }

    TDecoderContext SaveContext() const { return fCtx; }
    void RestoreContext(const TDecoderContext& ctx) { fCtx = ctx; }

    const TMereni& Current() const { return fCtx.fMereni; }
    const TMereni& Previous() const { return fCtx.fStareMereni; }
    const TMereni& BeforeLastDate() const { return fCtx.fPredDat; }
    TDateTime LastDate() const { return fCtx.fDat; }
    int32_t LastDateAddress() const { return fCtx.fDateAddress; }
    int32_t EventsCount() const { return fCtx.fEventsCount; }
    const TECounters& Counters() const { return fCtx.Counters; }
    bool Kelmor() const { return fCtx.fKelmor; }
    // The last E cell was zero-written (a record of 00:00 with zero values).
    bool ZeroCell() const { return fZeroCell; }
    bool Rollover() const { return fCtx.fRollover; }

private:
    void DecodeDateRecord(std::string_view r, int32_t address);
    void DecodeDataRecord(std::string_view r, int32_t address);
    int DecodeMeasureCell(const std::vector<std::string>& fields, std::string_view reply,
                          int32_t& recordCount);
    int DecodeClockCell(const std::string& payload);
    int DecodeDateCell(const std::string& payload, const std::string& addressField);
    // Kind marker into mvs; the record's kind.
    TDeviceType MarkKind(TMereni& m, TDeviceType kind) const;
    // Time stamp, index and delivery of a decoded record; false when it was skipped.
    bool FinishRecord(std::string_view chunk, bool resetFlag);
    void ReadClosingAddress(std::string_view rest, size_t minFields, TBlockSplit& out) const;

    int DaysSince(TDateTime date) const;
    void Status(std::string text) const;
    void Progress(int32_t value) const;
    void Message(std::string text) const;
    void Trace(const std::string& text, bool error = false) const;

    TDecoderMode fMode;
    TDecoderContext fCtx;
    bool fExperimentSeen = false;
    bool fZeroCell = false;
};

} // namespace nuvar
