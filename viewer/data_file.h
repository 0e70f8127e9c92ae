// One data file as the viewer reads it: its lines, the record of each line and the summary the
// file list shows.
#pragma once

#include "core/types.h"
#include "viewer/date_format.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nuvar {

// A file read whole; the lines are views into the buffer. Lines end at LF, a CR before it is
// dropped and a final line break adds no empty line. Reading again reuses the memory.
struct TTextLines {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    size_t capacity = 0;
    std::vector<std::string_view> lines;
    // The text does not end with a line break: its last line may be cut off (a copy or a
    // write that stopped early).
    bool cutLastLine = false;

    std::string_view Text() const { return {data.get(), size}; }
};
// Throws std::runtime_error "Cannot open file %s" when the file cannot be read.
void ReadTextFile(const std::string& path, TTextLines& out);
void SplitTextLines(std::string_view content, TTextLines& out);

// The smallest and largest moisture count above 0 met while parsing.
struct TTickRange {
    int32_t fMinTick = 5000;
    int32_t fmaxTick = 0;
};

enum class TLineResult : uint8_t {
    lrRecord, // the line's values are in the record
    lrEmpty,  // fewer than two fields: nothing was set
    lrShort   // a data line with fewer than eight fields: the record is not to be used
};
using enum TLineResult;

// The values of one line, on their own: parsing does not depend on the lines before it, so
// lines can be parsed on several threads and applied to the record in order afterwards.
struct TParsedLine {
    TLineResult result = lrEmpty;
    bool dateParsed = false;
    uint8_t month = 0, day = 0, hh = 0, mm = 0, ss = 0;
    uint8_t ErFlag = 0;
    uint16_t year = 0;
    int32_t gtm = 0, hum = 0, mvs = 0;
    TDateTime dateTime = 0;
    double t1 = -100.0, t2 = -100.0, t3 = -100.0;
    // A calibrated copy's line (idx;datetime;gtm;t1;t2;t3;hum;vol;mvs;): the water content in
    // percent; -1 for a data line.
    float water = -1.0f;
};
TParsedLine ParseLineValues(std::string_view line, const TDateFormat& format);
// What a line sets in the record; a date-time that did not parse (or lies before day 3000)
// leaves the record's date-time as it was.
TLineResult ApplyParsedLine(const TParsedLine& parsed, TMereni& m, TTickRange& ticks);
// Every line parsed, on up to `threads` threads (0: as many as the machine has, at most 8).
void ParseLinesParallel(const std::vector<std::string_view>& lines, const TDateFormat& format,
                        std::vector<TParsedLine>& out, unsigned threads = 0);
// The same, handing each parsed range [from, to) of out to consume in line order while later
// lines are still being parsed; consume returning false stops the parse.
void ParseLinesOrdered(const std::vector<std::string_view>& lines, const TDateFormat& format,
                       std::vector<TParsedLine>& out,
                       const std::function<bool(size_t from, size_t to)>& consume,
                       unsigned threads = 0);
// With several consumers: each walks the ranges in order on its own thread, the first on the
// calling one. One returning false stops them all; an exception of any is rethrown here after
// all have stopped.
using TLineConsumer = std::function<bool(size_t from, size_t to)>;
void ParseLinesOrdered(const std::vector<std::string_view>& lines, const TDateFormat& format,
                       std::vector<TParsedLine>& out, const std::vector<TLineConsumer>& consumers,
                       unsigned threads = 0);

// Fills the record in place. The same record serves all lines of one load, so a value a line
// does not set keeps the previous line's value (a date-time that does not parse, for one).
TLineResult ParseDataLine(std::string_view line, const TDateFormat& format, TMereni& m,
                          TTickRange& ticks);

// Kind of a file from the mvs of its first line: 200 + the kind's ordinal, anything else is a
// generation-3 logger.
TDeviceType DeviceTypeFromMvs(int32_t mvs);
// Short kind text of the file list ("Unkn", "Nuv3", ...).
std::string_view DevIdText(TDeviceType kind);

// The 8 characters after "data_" in the file name; empty when there are none.
std::string SerialOfFileName(std::string_view fileName);

struct TFileSummary {
    int32_t count = 0;
    bool cutLastLine = false;
    TDateTime dataFrom = 0;
    TDateTime dataInto = 0;
    TDeviceType devType = dUnknown;
};
// The warning for a file whose last line has no line break.
std::string CutLastLineWarning(std::string_view fileName);

// Summary of a read file; format is the fallback and receives what was detected or guessed.
TFileSummary SummariseLines(const std::vector<std::string_view>& lines, TDateFormat& format,
                            const std::function<void(const std::string&)>* trace = nullptr);

// One listed data file.
struct RFileItem {
    int32_t index = 0;
    std::string fileName;
    int32_t count = 0;
    TDateTime dataFrom = 0;
    TDateTime dataInto = 0;
    TDateTime created = 0;
    std::string serial;
    TDeviceType devType = dUnknown;
    bool cutLastLine = false;

    bool operator==(const RFileItem&) const = default;
};

// File-list columns, in the order shown.
enum class TFileColumn : uint8_t {
    fcSerial,
    fcCount,
    fcFileName,
    fcDataFrom,
    fcDataInto,
    fcCreated,
    fcDevId
};
using enum TFileColumn;
inline constexpr std::string_view kFileColumnTitles[] = {
    "serial", "count", "filename", "dataFrom", "dataInto", "created", "devId"};
// Text of a cell as the list shows it.
std::string FileCellText(const RFileItem& item, TFileColumn column);
// <0, 0, >0 in the column's order.
int CompareFileItems(const RFileItem& a, const RFileItem& b, TFileColumn column);
// Sorts rows (indexes into items) by the column; stable, so equal rows keep their order.
void SortFileRows(const std::vector<RFileItem>& items, std::vector<size_t>& rows,
                  TFileColumn column, bool ascending);

} // namespace nuvar
