// The measurement table of the viewer: its row record, cell texts, column visibility, sort
// order and the row file that "Export" writes.
#pragma once

#include "core/types.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvar {

// One row, plain (a measurement) or average (a window).
struct RTableRow {
    int32_t index = 0;
    int32_t reserved = 0;
    int32_t errFlag = 0;
    TDateTime dateTime = 0;
    int32_t hum = 0;
    double t1 = 0, t2 = 0, t3 = 0;
    double vol = -1.0; // percent; -1 until calibrated
    double mT1 = 0, mT2 = 0, mT3 = 0;
    double mHum = 0;
    double volPlus = -2.0; // percent; -2 until calibrated
    double gtm = 0;

    bool operator==(const RTableRow&) const = default;
};

// Rounded to the given number of decimals, halves away from zero.
double RoundTo(double v, int decimals);

// A plain row for the measurement; index = rows before it.
RTableRow PlainRow(const TMereni& m, int32_t index);

enum class TTableColumn : uint8_t {
    tcPkey,
    tcDatetime,
    tcGtm,
    tcHu,
    tcT1,
    tcT2,
    tcT3,
    tcVol,
    tcVolPlus,
    tcMT1,
    tcMT2,
    tcMT3,
    tcMHum,
    tcMErr
};
using enum TTableColumn;
inline constexpr size_t kTableColumnCount = 14;
inline constexpr std::array<std::string_view, kTableColumnCount> kTableColumnTitles = {
    "pkey",   "datetime", "gtm", "Hu",  "t1",  "t2",   "t3",
    "vol/%s", "vol+%",    "mT1", "mT2", "mT3", "mHum", "mErr"};

struct TCellFormat {
    std::string DateTimeFormat = "yyyy.mm.dd hh:nn";
    bool ShowLocalTime = false;
    char DecimalSeparator = '.';
};
std::string TableCellText(const RTableRow& row, TTableColumn column, const TCellFormat& fmt);

// How the datetime cell is framed: a row without a date in red, one before 2003 in fuchsia.
enum class TDateMark : uint8_t { dmNone, dmNoDate, dmTooEarly };
TDateMark DateMarkOf(const RTableRow& row);
// Tint of the sorted column of the table and of the file list (a BGR colour value).
inline constexpr uint32_t kSortedColumnColor = 16250871;

// UTC to the local time of that moment (the zone's offset then, summer time included).
TDateTime UtcToLocal(TDateTime utc);

// Which columns the table shows; the window applies it to its header.
struct TTableColumns {
    std::array<bool, kTableColumnCount> visible{};
    TTableColumns() { visible.fill(true); }
    bool Visible(TTableColumn c) const { return visible[static_cast<size_t>(c)]; }
    // On a file load, on activation and when "Shift zero value" changes.
    void UpdateTableColumns(TDeviceType kind, bool calibPlus);
    // When the statistics view changes.
    void UpdateStatColumns(TDeviceType kind, bool statistics);
};

// <0, 0, >0 by the column's value; columns without an order compare equal.
int CompareTableRows(const RTableRow& a, const RTableRow& b, TTableColumn column);

// Header-click sort state: a new column sorts descending first, the same column again reverses.
struct TTableSort {
    int column = -1; // -1: unsorted, insertion order
    bool descending = true;
    // A column index outside the table clears the sort.
    void Click(int clicked);
};
// Row positions in the display order of the sort.
std::vector<size_t> SortedTableOrder(const std::vector<RTableRow>& rows, const TTableSort& sort);

// One line of the row file: 8 fields for a plain row, 11 for an average row, ";"-joined.
std::string RowFileLine(const RTableRow& row, bool isAverage, bool calibPlus,
                        const std::string& dateTimeFormat, char decimalSeparator);
// The row file lines of rows, each followed by eol, in order. Large tables are formatted on
// several threads: the number texts are most of the work of writing a full memory.
std::string RowFileText(const std::vector<RTableRow>& rows, bool isAverage, bool calibPlus,
                        const std::string& dateTimeFormat, char sep, std::string_view eol);

// `count` items formatted in slices on up to 8 threads (at least 16384 items a slice) and
// joined in order; `format(slice, from, to)` gives slice 0 on the calling thread. A failure of
// a slice is rethrown here.
std::string
FormatInSlices(size_t count,
               const std::function<std::string(size_t slice, size_t from, size_t to)>& format);

} // namespace nuvar
