// Reading the data files back tolerantly: the field separator, the decimal mark and the order of
// day, month and year are taken from the file itself, because files written under other
// settings or re-saved by spreadsheet programs must still open.
#pragma once

#include "core/datetime.h"
#include "core/types.h"

#include <array>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nuvar {

// Raised for a date part without "/" or "." ("Cannot find separator").
struct EDateFormatError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class TDatePart : uint8_t { dpDay, dpMonth, dpYear };
using enum TDatePart;

// The date and time format detected for one file. Parsing needs only the order of the three
// date parts and the date separator; the pattern texts are kept for display and the trace.
struct TDateFormat {
    std::array<TDatePart, 3> Order{dpYear, dpMonth, dpDay};
    char DateSeparator = '.';
    char TimeSeparator = ':';
    std::string ShortDateFormat = "yyyy.mm.dd";
    std::string LongDateFormat = "yyyy.mm.dd hh:nn:ss";
    std::string LongTimeFormat = "hh:nn:ss";

    bool operator==(const TDateFormat&) const = default;
};

// The fields of one line, split without allocating; fields past kMaxFields are counted only.
struct TLineFields {
    static constexpr size_t kMaxFields = 16;
    std::array<std::string_view, kMaxFields> f; // valid below count
    size_t count = 0;

    std::string_view operator[](size_t i) const {
        return i < count && i < kMaxFields ? f[i] : std::string_view{};
    }
};

// "," only when the line has more commas than semicolons: a decimal comma stays below the
// semicolon count of a line.
char DetectFieldSeparator(std::string_view line);
// Empty fields count; an empty remainder after the last separator is not a field.
void SplitFields(std::string_view line, char separator, TLineFields& out);
// Splits with the line's own separator.
void SplitLine(std::string_view line, TLineFields& out);

// The text before the first blank.
std::string_view DatePartOf(std::string_view dateTimeText);

// Position (0..2) of the first part that differs between the two dates and is shorter than 3
// characters in the later one; -1 when none or when a part is not an integer.
int FindDayPosition(std::string_view firstDate, std::string_view laterDate);

// Finds the order of day, month and year by sampling every 96th line (one day of quarter-hour
// measurements). Sets the format only when the order was found. Throws EDateFormatError when
// line 0's date has neither "/" nor ".". trace, when given, receives one line per sample.
bool DetectDateFormat(const std::vector<std::string_view>& lines, TDateFormat& format,
                      const std::function<void(const std::string&)>* trace = nullptr);
// Fallback from one date-time text: year first gives year-month-day, year last month-day-year,
// otherwise only the separators change.
void GuessDateFormat(std::string_view dateTimeText, TDateFormat& format);

// Date parts in the order of the format, an optional time "h:n[:s]" after blanks and an
// optional AM/PM. False when the text does not fit.
bool ParseDateTimeText(std::string_view text, const TDateFormat& format, TDateTime& out,
                       TDateParts* parts = nullptr);

// A number with the decimal mark found in it: "," or "." switch the separator, which then
// stays in force for the following fields; a text with neither uses the one in force.
bool ParseNumber(std::string_view text, char& decimalSeparator, double& value);
// A whole decimal number with optional blanks and sign, as TryParseInt reads it.
bool ParseInteger(std::string_view text, int& out);

} // namespace nuvar
