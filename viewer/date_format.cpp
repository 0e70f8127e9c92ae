#include "viewer/date_format.h"

#include "core/format.h"
#include "core/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nuvar {

namespace {

// These are the six characters isspace accepts in the C locale, tested without any locale lookup.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// '/' is checked first, so a date holding both marks, such as "12/05.2020", counts as
// slash-separated; a date with neither mark throws, and DetectDateFormat and FindDayPosition pass
// that on to their callers.
char DateSeparatorOf(std::string_view datePart) {
    if (datePart.find('/') != std::string_view::npos) return '/';
    if (datePart.find('.') != std::string_view::npos) return '.';
    throw EDateFormatError("Cannot find separator");
}

// The first three pieces of a date part; false when there are fewer.
bool DatePieces(std::string_view date, char sep, std::array<std::string_view, 3>& out) {
    for (size_t i = 0; i < 3; ++i) {
        const size_t p = date.find(sep);
        if (p == std::string_view::npos) {
            if (i < 2) return false;
            out[i] = date;
            return true;
        }
        out[i] = date.substr(0, p);
        date.remove_prefix(p + 1);
    }
    return true;
}

bool PieceInt(std::string_view s, int& v) {
    return ParseInteger(s, v);
}

// Only upper-case "AM" or "PM" counts, anywhere in the text, whereas ParseDateTimeText also takes
// lower case.
bool HasAmPm(std::string_view text) {
    return text.find("AM") != std::string_view::npos || text.find("PM") != std::string_view::npos;
}

// For the order day, month, year with '.', this gives "dd.mm.yyyy"; any part that is neither day
// nor month is written as yyyy.
std::string PatternText(const std::array<TDatePart, 3>& order, char sep) {
    std::string s;
    for (size_t i = 0; i < 3; ++i) {
        if (i > 0) s += sep;
        s += order[i] == dpDay ? "dd" : order[i] == dpMonth ? "mm" : "yyyy";
    }
    return s;
}

// Up to maxDigits digits at pos; at least one.
bool ReadDigits(std::string_view t, size_t& pos, size_t maxDigits, int& value, size_t& digits) {
    value = 0;
    digits = 0;
    // Reading stops at maxDigits even when more digits follow: "123" with two allowed reads 12 and
    // leaves pos on the 3, which the caller then rejects because a separator or blank is expected
    // there.
    while (pos < t.size() && digits < maxDigits && IsDigit(t[pos])) {
        value = value * 10 + (t[pos] - '0');
        ++pos;
        ++digits;
    }
    return digits > 0;
}

} // namespace

namespace {
// Bit i of the result is set when byte i of the 16 bytes at p equals c.
#if defined(__SSE2__)
uint32_t Mask16(const char* p, char c) {
    // The load is unaligned, so p needs no alignment, but all 16 bytes from p must be readable;
    // callers only pass blocks with i + 16 <= size.
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(c))));
}

// Set bits of a sparse mask; without a popcount instruction in the baseline this is cheaper
// than the library call.
size_t Bits(uint32_t m) {
    // Each round clears the lowest set bit, so the loop runs once per match: 0b1010 takes two
    // rounds.
    size_t n = 0;
    for (; m != 0; m &= m - 1)
        ++n;
    return n;
}
#endif

// Separators of a line, counted and located 16 bytes at a time.
struct TSeparatorScan {
    size_t semicolons = 0, commas = 0;

    explicit TSeparatorScan(std::string_view line) {
        size_t i = 0;
#if defined(__SSE2__)
        // Whole 16-byte blocks go through the mask; the tail, or the whole line when SSE2 is not
        // compiled in, is counted by the byte loop below with the same totals.
        for (; i + 16 <= line.size(); i += 16) {
            semicolons += Bits(Mask16(line.data() + i, ';'));
            commas += Bits(Mask16(line.data() + i, ','));
        }
#endif
        for (; i < line.size(); ++i) {
            semicolons += line[i] == ';';
            commas += line[i] == ',';
        }
    }
};
} // namespace

// Ties go to ';', which includes a line with neither character; for example "1;20.05.2020;3,5" has
// two semicolons and one comma and keeps ';'.
char DetectFieldSeparator(std::string_view line) {
    const TSeparatorScan scan(line);
    return scan.commas > scan.semicolons ? ',' : ';';
}

void SplitFields(std::string_view line, char separator, TLineFields& out) {
    out.count = 0;
    const size_t n = line.size();
    size_t start = 0;
    // Each separator closes a field. All fields are counted but only the first kMaxFields are
    // stored, and start jumps past the separator, so ";;" yields an empty field between them and
    // "a;b;" yields just "a" and "b".
    auto field = [&](size_t end) {
        if (out.count < TLineFields::kMaxFields) out.f[out.count] = line.substr(start, end - start);
        ++out.count;
        start = end + 1;
    };
    size_t i = 0;
#if defined(__SSE2__)
    // __builtin_ctz picks the lowest set bit, which is the leftmost separator of the block, so
    // fields come out left to right exactly as in the byte loop.
    for (; i + 16 <= n; i += 16)
        for (uint32_t m = Mask16(line.data() + i, separator); m != 0; m &= m - 1)
            field(i + static_cast<size_t>(__builtin_ctz(m)));
#endif
    for (; i < n; ++i)
        if (line[i] == separator) field(i);
    // The rest after the last separator, unless it is empty.
    if (start < n) field(n);
}

void SplitLine(std::string_view line, TLineFields& out) {
    SplitFields(line, DetectFieldSeparator(line), out);
}

std::string_view DatePartOf(std::string_view dateTimeText) {
    // Blanks are trimmed first and the split is at the first space only: " 12.05.2020 10:00" gives
    // "12.05.2020".
    dateTimeText = TrimBlanks(dateTimeText);
    const size_t p = dateTimeText.find(' ');
    return p == std::string_view::npos ? dateTimeText : dateTimeText.substr(0, p);
}

int FindDayPosition(std::string_view firstDate, std::string_view laterDate) {
    // The separator comes from the first date alone and is used on the later one as well; a first
    // date without '/' or '.' throws here.
    const char sep = DateSeparatorOf(firstDate);
    std::array<std::string_view, 3> a{}, b{};
    if (!DatePieces(firstDate, sep, a) || !DatePieces(laterDate, sep, b)) return -1;
    std::array<int, 3> va{}, vb{};
    for (size_t i = 0; i < 3; ++i)
        if (!PieceInt(a[i], va[i]) || !PieceInt(b[i], vb[i])) return -1;
    // Pieces compare by value, so "05" equals "5". A changed piece of three or more characters in
    // the later date, such as a new year, is skipped: "01.05.2020" against "02.05.2020" gives 0,
    // and against "01.05.2021" gives -1.
    for (size_t i = 0; i < 3; ++i)
        if (va[i] != vb[i] && b[i].size() < 3) return static_cast<int>(i);
    return -1;
}

bool DetectDateFormat(const std::vector<std::string_view>& lines, TDateFormat& format,
                      const std::function<void(const std::string&)>* trace) {
    if (lines.empty()) return false;
    TLineFields fields;
    SplitLine(lines[0], fields);
    if (fields.count < 2) return false;
    const std::string_view firstDate = DatePartOf(fields[1]);
    const char sep = DateSeparatorOf(firstDate);

    std::array<TDatePart, 3> marks{dpMonth, dpMonth, dpMonth};
    bool found = false;
    std::string_view lastDateTime;
    const size_t count = lines.size();
    // One day of quarter-hour measurements: samples a day apart differ in the day.
    constexpr size_t kStep = 60 / 15 * 24;
    for (size_t i = 0; i + 1 < count; i += kStep) {
        SplitLine(lines[i], fields);
        if (fields.count < 2) continue; // not a data line: nothing to learn from it
        lastDateTime = fields[1];
        const std::string_view date = DatePartOf(fields[1]);
        std::array<std::string_view, 3> pieces{};
        // A sampled date without three pieces ends the search with false rather than being
        // skipped, and so does a piece that is not an integer.
        if (!DatePieces(date, sep, pieces)) return false;
        // Marks are rebuilt for each sample, so only the sample that sets found decides the order.
        marks = {dpMonth, dpMonth, dpMonth};
        bool dayByValue = false;
        std::array<int, 3> values{};
        for (size_t p = 0; p < 3; ++p) {
            if (!PieceInt(pieces[p], values[p])) return false;
            // A four-character piece is the year and a value above 12 can only be the day;
            // everything else stays marked as month until the change test below, so "25.03.2020"
            // is settled by its own values.
            if (pieces[p].size() == 4) {
                marks[p] = dpYear;
            } else if (values[p] > 12) {
                marks[p] = dpDay;
                dayByValue = found = true;
            }
        }
        const int changed = FindDayPosition(firstDate, date);
        if (changed >= 0 && !dayByValue) {
            // Only a day change is evidence: when month and day both changed (a gap over a
            // month end) the first changed part would be the month.
            std::array<std::string_view, 3> first{};
            DatePieces(firstDate, sep, first);
            int otherChanges = 0;
            for (size_t p = 0; p < 3; ++p) {
                int v0 = 0;
                if (static_cast<int>(p) != changed && marks[p] != dpYear &&
                    (!PieceInt(first[p], v0) || v0 != values[p]))
                    ++otherChanges;
            }
            if (otherChanges == 0) {
                marks[static_cast<size_t>(changed)] = dpDay;
                found = true;
            }
        }
        // trace may point to an empty std::function, so both the pointer and the function are
        // checked; the message is cut to 127 characters.
        if (trace && *trace) {
            char buf[128];
            std::snprintf(buf, sizeof buf, "%.*s -> found: %d", static_cast<int>(date.size()),
                          date.data(), found ? 1 : 0);
            (*trace)(buf);
        }
        if (found) break;
    }
    if (!found) return false;
    // A usable order names each part once.
    int days = 0, months = 0, years = 0;
    // Two day marks or no four-character piece fails here and leaves the format as it was:
    // "13.25.2020" marks two days, and "05.06.20" has no year.
    for (auto m : marks) {
        days += m == dpDay;
        months += m == dpMonth;
        years += m == dpYear;
    }
    if (days != 1 || months != 1 || years != 1) return false;

    // From here the format is overwritten whole. The time pattern always has seconds, and AMPM is
    // added when the last sampled date-time holds upper-case AM or PM.
    format.Order = marks;
    format.DateSeparator = sep;
    format.TimeSeparator = ':';
    format.ShortDateFormat = PatternText(marks, sep);
    format.LongTimeFormat = "hh:nn:ss";
    format.LongDateFormat = format.ShortDateFormat + " " + "hh:nn:ss";
    if (HasAmPm(lastDateTime)) {
        format.LongTimeFormat += " AMPM";
        format.LongDateFormat += " AMPM";
    }
    return true;
}

void GuessDateFormat(std::string_view dateTimeText, TDateFormat& format) {
    const std::string_view date = DatePartOf(dateTimeText);
    // The time separator is set even when the date has no separator and the function returns
    // without other changes.
    format.TimeSeparator = ':';
    char sep = 0;
    if (date.find('/') != std::string_view::npos)
        sep = '/';
    else if (date.find('.') != std::string_view::npos)
        sep = '.';
    else
        return;
    format.DateSeparator = sep;
    std::array<std::string_view, 3> pieces{};
    const size_t n = date.find(sep) == std::string_view::npos ? 1 : 3;
    int year = -1;
    if (n == 3) {
        std::string_view rest = date;
        // The last four-character piece decides the year, and pieces past the third are ignored;
        // "2020.05.06 10:00" gives year 0 and "05/06/2020 1:30 PM" gives year 2.
        for (size_t i = 0; i < 3; ++i) {
            const size_t p = rest.find(sep);
            pieces[i] = rest.substr(0, p);
            if (pieces[i].size() == 4) year = static_cast<int>(i);
            if (p == std::string_view::npos) break;
            rest.remove_prefix(p + 1);
        }
    }
    const bool ampm = HasAmPm(dateTimeText);
    const std::string s(1, sep);
    if (year == 0) {
        format.Order = {dpYear, dpMonth, dpDay};
        format.ShortDateFormat = "yyyy" + s + "mm" + s + "dd";
        format.LongTimeFormat = "hh:nn:ss";
        format.LongDateFormat = format.ShortDateFormat + " hh:nn:ss";
        if (ampm) {
            format.LongTimeFormat += " AMPM";
            format.LongDateFormat += " AMPM";
        }
    } else if (year == 2) {
        format.Order = {dpMonth, dpDay, dpYear};
        format.ShortDateFormat = "mm" + s + "dd" + s + "yyyy";
        format.LongTimeFormat = "hh:nn";
        format.LongDateFormat = format.ShortDateFormat + " hh:nn";
        if (ampm) {
            format.LongTimeFormat = "hh:nn:ss AMPM";
            format.LongDateFormat = "mm/dd/yyyy hh:nn:ss AMPM";
        }
    }
}

namespace {
// Days from 1899-12-30 for a valid civil date (Howard Hinnant's days_from_civil, shifted).
int64_t DayNumber(int y, int m, int d) {
    // Years are counted from March, so the leap day ends a year and the day-of-year formula needs
    // no leap test; era rounds down for negative years so that yoe stays in 0..399.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Trace for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097
    // + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468 + 25569; // 1970-01-01 is day 25569
}

bool ValidDate(int y, int m, int d) {
    // Uses the Gregorian leap rule over years 1 to 9999: 2000-02-29 passes, while 1900-02-29 and
    // 2021-04-31 fail.
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= (m == 2 && leap ? 29 : kDays[m - 1]);
}
} // namespace

bool ParseDateTimeText(std::string_view text, const TDateFormat& format, TDateTime& out,
                       TDateParts* parts) {
    text = TrimBlanks(text);
    size_t pos = 0;
    int values[3] = {0, 0, 0};
    // Day and month take one or two digits and the year exactly four, with format.DateSeparator
    // between the parts; with the order day, month, year and '.', "5.3.2020" reads 5, 3, 2020.
    for (size_t i = 0; i < 3; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != format.DateSeparator) return false;
            ++pos;
        }
        size_t digits = 0;
        const bool year = format.Order[i] == dpYear;
        if (!ReadDigits(text, pos, year ? 4 : 2, values[i], digits)) return false;
        if (year && digits != 4) return false;
    }
    int y = 0, mo = 0, d = 0;
    for (size_t i = 0; i < 3; ++i) {
        switch (format.Order[i]) {
        case dpDay:
            d = values[i];
            break;
        case dpMonth:
            mo = values[i];
            break;
        case dpYear:
            y = values[i];
            break;
        }
    }
    int h = 0, n = 0, s = 0;
    // The time is optional and defaults to midnight; when anything follows the date it must start
    // with a blank, so "5.3.2020x" fails.
    if (pos < text.size()) {
        if (!IsBlank(text[pos])) return false;
        while (pos < text.size() && IsBlank(text[pos]))
            ++pos;
        size_t digits = 0;
        if (!ReadDigits(text, pos, 2, h, digits)) return false;
        if (pos >= text.size() || text[pos] != ':') return false;
        ++pos;
        if (!ReadDigits(text, pos, 2, n, digits)) return false;
        // Seconds are optional, so "7:05" reads as 07:05:00.
        if (pos < text.size() && text[pos] == ':') {
            ++pos;
            if (!ReadDigits(text, pos, 2, s, digits)) return false;
        }
        while (pos < text.size() && IsBlank(text[pos]))
            ++pos;
        // Only a two-character AM/PM marker may follow the time, in either case, with nothing
        // after it.
        if (pos < text.size()) {
            const std::string_view rest = text.substr(pos);
            if (rest.size() != 2 || (rest[1] != 'M' && rest[1] != 'm')) return false;
            const char ap = rest[0];
            const bool pm = ap == 'P' || ap == 'p';
            if (!pm && ap != 'A' && ap != 'a') return false;
            // Hours above 12 are rejected when a marker is present; 12 AM becomes 0, 12 PM stays
            // 12, 1 PM becomes 13, and 0 AM is taken as 0.
            if (h > 12) return false;
            h = h % 12 + (pm ? 12 : 0);
            pos = text.size();
        }
    }
    // Hours, minutes and seconds are only range-checked here, so "10:75" is read fully and then
    // fails.
    if (!ValidDate(y, mo, d) || h > 23 || n > 59 || s > 59) return false;
    // The time is the fraction of a day: 06:00:00 adds 0.25 and 12:00:00 adds 0.5 to the day
    // number.
    out = static_cast<double>(DayNumber(y, mo, d)) +
          static_cast<double>((h * 60 + n) * 60 + s) / 86400.0;
    if (parts) *parts = TDateParts{y, mo, d, h, n, s, 0};
    return true;
}

bool ParseNumber(std::string_view text, char& decimalSeparator, double& value) {
    {
        // The common case in one pass: digits with at most one "." or ",", no exponent, up to
        // 15 significant digits. The integer and the power of ten are exact doubles, so one
        // division gives the correctly rounded value, as a full conversion would.
        static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
        size_t i = 0, e = text.size();
        while (i < e && IsBlank(text[i]))
            ++i;
        while (e > i && IsBlank(text[e - 1]))
            --e;
        bool neg = false;
        // The sign is taken once. For example, "-12,5" gives mant 125, frac 1, mark ',' and the
        // value -12.5, and it switches the decimal separator to ','.
        if (i < e && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
        uint64_t mant = 0;
        int mantDigits = 0, significant = 0, frac = 0;
        char mark = 0;
        for (; i < e; ++i) {
            const char c = text[i];
            if (IsDigit(c)) {
                mant = mant * 10 + static_cast<uint64_t>(c - '0');
                ++mantDigits;
                // Leading zeros before the mark are not significant, but every digit after it is,
                // so "0.001" has three significant and three fraction digits. mant may wrap past
                // 19 significant digits, but such text fails the limit below and mant is then
                // unused.
                significant += mant != 0 || mark != 0;
                frac += mark != 0;
            } else if ((c == '.' || c == ',') && mark == 0) {
                mark = c;
            } else {
                break;
            }
        }
        // Text with an exponent, two marks or too many digits falls through with decimalSeparator
        // untouched by this pass; ".5" and "5." both pass, as 0.5 and 5.
        if (i == e && mantDigits > 0 && significant <= 15 && frac <= 15) {
            if (mark) decimalSeparator = mark;
            const double v = static_cast<double>(mant) / kPow10[frac];
            value = neg ? -v : v;
            return true;
        }
    }

    // The slow path picks the separator by presence, ',' before '.', so "1.234,5" reads with ','
    // and then fails at the '.'; a text with neither keeps the separator in force.
    if (text.find(',') != std::string_view::npos)
        decimalSeparator = ',';
    else if (text.find('.') != std::string_view::npos)
        decimalSeparator = '.';
    const char sep = decimalSeparator;

    // The same grammar as TryParseFloat, converted by from_chars without allocating.
    text = TrimBlanks(text);
    char buf[64];
    // Each character copied to buf comes from one character of text, so a text under 64 characters
    // always fits; longer or empty text goes to TryParseFloat.
    if (text.empty() || text.size() >= sizeof buf) return TryParseFloat(text, sep, value);
    size_t i = 0, n = 0, mantDigits = 0;
    // std::from_chars rejects a leading '+', so it is dropped here while '-' is copied.
    if (text[i] == '+')
        ++i;
    else if (text[i] == '-')
        buf[n++] = text[i++];
    while (i < text.size() && IsDigit(text[i]))
        buf[n++] = text[i++], ++mantDigits;
    if (i < text.size() && text[i] == sep) {
        // The file's decimal mark is rewritten as '.', which from_chars expects.
        buf[n++] = '.';
        ++i;
        while (i < text.size() && IsDigit(text[i]))
            buf[n++] = text[i++], ++mantDigits;
    }
    if (mantDigits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        buf[n++] = 'e';
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) buf[n++] = text[i++];
        size_t expDigits = 0;
        while (i < text.size() && IsDigit(text[i]))
            buf[n++] = text[i++], ++expDigits;
        if (expDigits == 0) return false;
    }
    if (i != text.size()) return false;
    double v = 0;
    const auto res = std::from_chars(buf, buf + n, v);
    // Out-of-range results are left to TryParseFloat, while other errors or a non-finite value
    // fail here.
    if (res.ec == std::errc::result_out_of_range) return TryParseFloat(text, sep, value);
    if (res.ec != std::errc{} || res.ptr != buf + n || !std::isfinite(v)) return false;
    value = v;
    return true;
}

bool ParseInteger(std::string_view text, int& out) {
    size_t i = 0, e = text.size();
    while (i < e && IsBlank(text[i]))
        ++i;
    while (e > i && IsBlank(text[e - 1]))
        --e;
    bool neg = false;
    if (i < e && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
    // Empty text or a sign alone is not a number.
    if (i == e) return false;
    int64_t v = 0;
    for (; i < e; ++i) {
        if (!IsDigit(text[i])) return false;
        v = v * 10 + (text[i] - '0');
        // Stopping just past INT32_MAX + 1 keeps v far from int64 overflow for any digit count
        // while still letting "-2147483648" through; "2147483648" then fails the range check
        // below.
        if (v > int64_t{INT32_MAX} + 1) return false;
    }
    if (neg) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) return false;
    out = static_cast<int>(v);
    return true;
}

} // namespace nuvar
