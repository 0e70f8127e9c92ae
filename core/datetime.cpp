/*
 * Implements a day-count date-time: a double whose whole part counts days from 1899-12-30 and
 * whose fraction is the time of day, valid from year 1 to 9999. Encoding goes through days from
 * 0001-01-01 and decoding comes back through 400-year cycles. Format patterns are tokenised once
 * per thread and shared by FormatDateTime and TryParseDateTime, so both read the letters alike;
 * PatternKeepsDateTime checks a pattern by writing a sample and reading it back. IsoUtc and
 * ParseIsoUtc handle one fixed UTC text form.
 */
#include "core/datetime.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <vector>

namespace nuvar {

namespace {
constexpr int64_t kMsPerDay = 86'400'000;
// Day number of 0001-01-01 counted from 1899-12-30.
constexpr int64_t kDayOfYear1 = -693593;

bool IsLeap(int y) {
    // Gregorian rule: 2000 is a leap year, 1900 is not.
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int y, int m) {
    static constexpr int d[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must lie in 1..12, since it indexes the table directly.
    return m == 2 && IsLeap(y) ? 29 : d[m - 1];
}

// Days from 0001-01-01 (proleptic Gregorian), as in the classic day-count formula.
int64_t DaysFromYear1(int y, int m, int d) {
    int64_t days = 0;
    for (int i = 1; i < m; ++i)
        days += DaysInMonth(y, i);
    const int64_t py = y - 1;
    // For 1899-12-30: 1898 * 365 + 474 - 18 + 4 = 693230, plus 334 days for January to November
    // and 29, gives 693593, which kDayOfYear1 cancels to day 0.
    return py * 365 + py / 4 - py / 100 + py / 400 + days + d - 1;
}

void DateFromDays(int64_t daysFromYear1, int& y, int& m, int& d) {
    // 400-year cycles keep this exact for the whole range.
    int64_t n = daysFromYear1;
    // Splits into 400-year cycles of 146097 days, 100-year blocks of 36524, 4-year blocks of 1461
    // and years of 365.
    const int64_t c400 = n / 146097;
    n %= 146097;
    int64_t c100 = n / 36524;
    // The last day of a 400-year cycle would count as a fifth 100-year block; clamping keeps it in
    // the fourth. For n = 146096 this gives 0400-12-31.
    if (c100 == 4) c100 = 3;
    n -= c100 * 36524;
    const int64_t c4 = n / 1461;
    n %= 1461;
    int64_t c1 = n / 365;
    // Likewise, the leap day closing a 4-year block would count as a fifth year.
    if (c1 == 4) c1 = 3;
    n -= c1 * 365;
    y = static_cast<int>(c400 * 400 + c100 * 100 + c4 * 4 + c1 + 1);
    m = 1;
    // Walks through the months of year y, subtracting their lengths until the remaining day falls
    // inside one.
    while (n >= DaysInMonth(y, m)) {
        n -= DaysInMonth(y, m);
        ++m;
    }
    d = static_cast<int>(n + 1);
}
} // namespace

bool IsValidDate(int year, int month, int day) {
    return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
           day <= DaysInMonth(year, month);
}

bool IsValidTime(int hour, int minute, int second, int msec) {
    return hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60 &&
           msec >= 0 && msec < 1000;
}

bool TryEncodeDate(int year, int month, int day, TDateTime& out) {
    if (!IsValidDate(year, month, day)) return false;
    // 1899-12-30 encodes as 0 and 1900-01-01 as 2.
    out = static_cast<double>(DaysFromYear1(year, month, day) + kDayOfYear1);
    return true;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& out) {
    if (!IsValidTime(hour, minute, second, msec)) return false;
    // 12:00 gives 0.5 and 06:00 gives 0.25.
    out = static_cast<double>(((hour * 60 + minute) * 60 + second) * 1000 + msec) /
          static_cast<double>(kMsPerDay);
    return true;
}

bool TryEncodeDateTime(const TDateParts& p, TDateTime& out) {
    TDateTime d = 0, t = 0;
    if (!TryEncodeDate(p.year, p.month, p.day, d) ||
        !TryEncodeTime(p.hour, p.minute, p.second, p.msec, t))
        return false;
    // Before 1899-12-30 the time of day counts away from zero.
    out = d < 0 ? d - t : d + t;
    return true;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec) {
    TDateTime out = 0;
    // Unlike the Try forms, an invalid part throws std::invalid_argument.
    if (!TryEncodeDateTime({year, month, day, hour, minute, second, msec}, out))
        throw std::invalid_argument("Invalid argument to date encode");
    return out;
}

bool IsValidDateTime(TDateTime dt) {
    // Accepts from the first day of year 1 up to, but not including, the day after 9999-12-31; NaN
    // and infinities fail.
    return std::isfinite(dt) && dt >= static_cast<double>(kDayOfYear1) &&
           dt < static_cast<double>(DaysFromYear1(9999, 12, 31) + kDayOfYear1 + 1);
}

TDateParts DecodeDateTime(TDateTime dt) {
    TDateParts p;
    // An invalid value returns the default parts unchanged.
    if (!IsValidDateTime(dt)) return p;
    int64_t day = static_cast<int64_t>(dt); // truncation: the time runs away from zero
    // The time comes from the fraction's magnitude: -1.5 gives day -1 and 43200000 ms, that is
    // 1899-12-29 12:00.
    int64_t ms = std::llround(std::fabs(dt - static_cast<double>(day)) * kMsPerDay);
    // Rounding to milliseconds can reach a full day, such as 23:59:59.9996; it carries into the
    // next day away from zero.
    if (ms >= kMsPerDay) {
        ms -= kMsPerDay;
        day += dt < 0 ? -1 : 1;
    }
    DateFromDays(day - kDayOfYear1, p.year, p.month, p.day);
    p.hour = static_cast<int>(ms / 3'600'000);
    p.minute = static_cast<int>(ms / 60'000 % 60);
    p.second = static_cast<int>(ms / 1000 % 60);
    p.msec = static_cast<int>(ms % 1000);
    return p;
}

namespace {
TDateTime FromUnixSeconds(double secs) {
    // Zero Unix seconds gives 25569, the day number of 1970-01-01 in this count.
    return secs / 86400.0 + 25569.0;
}
} // namespace

TDateTime NowUtc() {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return FromUnixSeconds(static_cast<double>(ms) / 1000.0);
}

// tm_gmtoff is cut to whole hours, so an offset of +5:30 gives 5.
int LocalUtcOffsetHours() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return static_cast<int>(local.tm_gmtoff / 3600);
}

TDateTime NowLocal() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Adds the current local offset, in seconds converted to days, to the UTC time.
    return NowUtc() + static_cast<double>(local.tm_gmtoff) / 86400.0;
}

// ---- pattern text -------------------------------------------------------------------------

namespace {
// One pattern element: a field letter with its repeat count, a run of literal text, or an am/pm
// marker keeping the spelling it had in the pattern.
struct TToken {
    char kind = 0; // Y M N D H S Z A (am/pm) or 0 for literal text
    int count = 0; // letters in the token
    std::string literal;
    std::string ampm; // the am/pm spelling used in the pattern
};

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(s[i])) !=
            std::toupper(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

std::vector<TToken> Tokenize(std::string_view pattern) {
    std::vector<TToken> out;
    char lastLetter = 0;
    // Adjacent literal pieces merge into one token.
    auto literal = [&](std::string_view text) {
        if (!out.empty() && out.back().kind == 0)
            out.back().literal += text;
        else
            out.push_back({0, 0, std::string(text), {}});
    };
    size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        // Quoted text is literal, so 'T' writes a T; an unclosed quote takes the rest of the
        // pattern.
        if (c == '\'' || c == '"') {
            const size_t end = pattern.find(c, i + 1);
            const size_t stop = end == std::string_view::npos ? pattern.size() : end;
            literal(pattern.substr(i + 1, stop - i - 1));
            i = stop == pattern.size() ? stop : stop + 1;
            continue;
        }
        const std::string_view rest = pattern.substr(i);
        // The am/pm forms are tried before field letters, so their m is not read as a month or
        // minute field.
        for (std::string_view ap : {"am/pm", "a/p", "ampm"}) {
            if (StartsWithNoCase(rest, ap)) {
                out.push_back({'A', 0, {}, std::string(rest.substr(0, ap.size()))});
                i += ap.size();
                goto next;
            }
        }
        {
            char up = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (up == 'Y' || up == 'M' || up == 'D' || up == 'H' || up == 'N' || up == 'S' ||
                up == 'Z') {
                size_t n = 1;
                while (i + n < pattern.size() &&
                       std::toupper(static_cast<unsigned char>(pattern[i + n])) == up)
                    ++n;
                // An M right after an hour field means minutes: in hh:mm the mm becomes N, while
                // the mm of yyyy-mm-dd stays the month. Only field letters update lastLetter, so a
                // separator between them does not matter.
                if (up == 'M' && lastLetter == 'H') up = 'N';
                lastLetter = up;
                out.push_back({up, static_cast<int>(n), {}, {}});
                i += n;
                continue;
            }
            literal(pattern.substr(i, 1));
            ++i;
        }
    next:;
    }
    return out;
}

std::string Pad(int v, int width) {
    // Writes the magnitude only, so a negative value loses its sign, and a value wider than width
    // is not cut.
    std::string s = std::to_string(v < 0 ? -v : v);
    while (static_cast<int>(s.size()) < width)
        s.insert(s.begin(), '0');
    return s;
}

// Data lines format every record with the same pattern: keep the last tokenised one per thread.
const std::vector<TToken>& CachedTokens(std::string_view pattern) {
    // thread_local, so threads never share or overwrite each other's cache.
    thread_local std::string lastPattern;
    thread_local std::vector<TToken> lastTokens;
    thread_local bool valid = false;
    if (!valid || pattern != lastPattern) {
        lastTokens = Tokenize(pattern);
        lastPattern = pattern;
        valid = true;
    }
    // The reference stays valid until this thread calls again with another pattern.
    return lastTokens;
}

bool HasAmPm(const std::vector<TToken>& t) {
    for (const auto& k : t)
        if (k.kind == 'A') return true;
    return false;
}
} // namespace

std::string FormatDateTime(std::string_view pattern, TDateTime dt) {
    const TDateParts p = DecodeDateTime(dt);
    const auto& tokens = CachedTokens(pattern);
    const bool twelve = HasAmPm(tokens);
    std::string out;
    for (const auto& t : tokens) {
        // Two or more letters pad to two digits; one letter writes the number without padding.
        const int two = t.count >= 2 ? 2 : 1;
        switch (t.kind) {
        case 0:
            out += t.literal;
            break;
        case 'Y':
            // Two or fewer letters write the last two digits, 2024 giving "24"; three or more
            // write four digits.
            out += t.count <= 2 ? Pad(p.year % 100, 2) : Pad(p.year, 4);
            break;
        case 'M':
            out += Pad(p.month, two);
            break;
        case 'D':
            out += Pad(p.day, two);
            break;
        case 'H': {
            int h = p.hour;
            // Any am/pm token switches hours to twelve-hour form: 0 becomes 12 and 13 becomes 1.
            if (twelve) h = h % 12 == 0 ? 12 : h % 12;
            out += Pad(h, two);
            break;
        }
        case 'N':
            out += Pad(p.minute, two);
            break;
        case 'S':
            out += Pad(p.second, two);
            break;
        case 'Z':
            // Three or more letters pad to three digits, so 5 ms gives "005"; fewer give "5".
            out += t.count >= 3 ? Pad(p.msec, 3) : std::to_string(p.msec);
            break;
        case 'A': {
            const bool pm = p.hour >= 12;
            // a/p writes one letter in the case of the pattern's first letter; the five-letter
            // am/pm copies the pattern's own spelling, so AM/PM gives PM; ampm writes AM or PM.
            if (StartsWithNoCase(t.ampm, "a/p"))
                out += pm ? (std::isupper(static_cast<unsigned char>(t.ampm[0])) ? "P" : "p")
                          : (std::isupper(static_cast<unsigned char>(t.ampm[0])) ? "A" : "a");
            else if (t.ampm.size() == 5) // am/pm keeps the pattern's letter case
                out += pm ? t.ampm.substr(3, 2) : t.ampm.substr(0, 2);
            else
                out += pm ? "PM" : "AM";
            break;
        }
        default:
            break;
        }
    }
    return out;
}

namespace {
bool ReadNumber(std::string_view text, size_t& pos, int maxDigits, int& value) {
    size_t n = 0;
    value = 0;
    // Reads at most maxDigits digits, stopping at the first non-digit: "5:" with 2 reads 5 and
    // stops at the colon; false when no digit is there.
    while (pos + n < text.size() && n < static_cast<size_t>(maxDigits) &&
           std::isdigit(static_cast<unsigned char>(text[pos + n]))) {
        value = value * 10 + (text[pos + n] - '0');
        ++n;
    }
    pos += n;
    return n > 0;
}
} // namespace

bool TryParseDateTime(std::string_view text, std::string_view pattern, TDateTime& out) {
    // Leading and trailing blanks are not part of the value.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    if (text.empty()) return false;

    const auto& tokens = CachedTokens(pattern);
    // Year and day must be read later; month stays 1 when the pattern has no M token.
    TDateParts p{0, 1, 1, 0, 0, 0, 0};
    bool haveYear = false, haveDate = false, pm = false, ampm = false;
    size_t pos = 0;
    size_t ti = 0;
    for (; ti < tokens.size(); ++ti) {
        const TToken& t = tokens[ti];
        // Running out of text ends this loop; the checks after it decide whether that is allowed.
        if (pos >= text.size()) break;
        int v = 0;
        switch (t.kind) {
        case 0:
            for (char c : t.literal) {
                // A literal character must match, but a blank in the pattern may be missing from
                // the text.
                if (pos < text.size() && text[pos] == c)
                    ++pos;
                else if (!std::isspace(static_cast<unsigned char>(c)))
                    return false;
            }
            break;
        case 'Y':
            if (!ReadNumber(text, pos, t.count <= 2 ? 2 : 4, v)) return false;
            // Two-digit years are taken as 2000 onwards: "24" gives 2024 and "99" gives 2099.
            p.year = t.count <= 2 ? 2000 + v : v;
            haveYear = true;
            break;
        case 'M':
            if (!ReadNumber(text, pos, 2, p.month)) return false;
            break;
        case 'D':
            if (!ReadNumber(text, pos, 2, p.day)) return false;
            haveDate = true;
            break;
        case 'H':
            if (!ReadNumber(text, pos, 2, p.hour)) return false;
            break;
        case 'N':
            if (!ReadNumber(text, pos, 2, p.minute)) return false;
            break;
        case 'S':
            if (!ReadNumber(text, pos, 2, p.second)) return false;
            break;
        case 'Z':
            if (!ReadNumber(text, pos, 3, p.msec)) return false;
            break;
        case 'A': {
            const std::string_view rest = text.substr(pos);
            // "pm" and "am" are tried before the single letters so that both characters are
            // consumed.
            if (StartsWithNoCase(rest, "pm"))
                pm = true, pos += 2;
            else if (StartsWithNoCase(rest, "am"))
                pos += 2;
            else if (StartsWithNoCase(rest, "p"))
                pm = true, pos += 1;
            else if (StartsWithNoCase(rest, "a"))
                pos += 1;
            else
                return false;
            ampm = true;
            break;
        }
        default:
            break;
        }
    }
    // The text ended early: only time fields may be missing.
    for (; ti < tokens.size(); ++ti)
        if (tokens[ti].kind == 'Y' || tokens[ti].kind == 'M' || tokens[ti].kind == 'D')
            return false;
    if (pos < text.size()) {
        // Seconds after a pattern that stops at minutes.
        const std::string_view rest = text.substr(pos);
        size_t q = 1;
        int secs = 0;
        // Only a trailing ":SS" is accepted: pattern yyyy-mm-dd hh:nn with text 2024-03-05
        // 13:47:30 sets the second to 30; any other leftover text fails.
        if (rest.size() >= 2 && rest[0] == ':' && ReadNumber(rest, q, 2, secs) && q == rest.size())
            p.second = secs;
        else
            return false;
    }
    if (!haveYear || !haveDate) return false;
    if (ampm) {
        // With am/pm the hour must be 1..12: 12 am gives 0, 12 pm gives 12 and 1 pm gives 13.
        if (p.hour < 1 || p.hour > 12) return false;
        p.hour = p.hour % 12 + (pm ? 12 : 0);
    }
    return TryEncodeDateTime(p, out);
}

std::optional<char> PatternStrayCharacter(std::string_view pattern) {
    // Separators are written as they stand; any other text must be quoted to be meant.
    constexpr std::string_view separators = " .-/:,_";
    for (size_t i = 0; i < pattern.size();) {
        const char c = pattern[i];
        if (c == '\'' || c == '"') {
            const size_t end = pattern.find(c, i + 1);
            // An unclosed quote is reported as the quote character itself.
            if (end == std::string_view::npos) return c;
            i = end + 1;
            continue;
        }
        const std::string_view rest = pattern.substr(i);
        size_t ampm = 0;
        for (std::string_view ap : {"am/pm", "a/p", "ampm"})
            if (StartsWithNoCase(rest, ap)) ampm = ap.size();
        if (ampm > 0) {
            i += ampm;
            continue;
        }
        const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Field letters pass in either case; any other letter, such as an unquoted T, is returned
        // as stray.
        if (std::string_view("YMDHNSZ").find(up) == std::string_view::npos &&
            separators.find(c) == std::string_view::npos)
            return c;
        ++i;
    }
    return std::nullopt;
}

bool PatternKeepsDateTime(std::string_view pattern) {
    // Hour 13 makes twelve-hour patterns show whether they keep the afternoon.
    const TDateTime sample = EncodeDateTime(2024, 3, 5, 13, 47);
    const std::string text = FormatDateTime(pattern, sample);
    // The time stamp is one field of a data line: the field separator or a line break in it
    // splits the line, and no reader of the file finds the time again.
    if (text.find_first_of(";\r\n") != std::string::npos) return false;
    TDateTime back = 0;
    // Half a minute of tolerance lets patterns without seconds pass, since the sample has zero
    // seconds.
    return TryParseDateTime(text, pattern, back) && std::abs(back - sample) < 0.5 / 1440;
}

std::string IsoUtc(TDateTime t) {
    // Zero is treated like an invalid time and gives an empty string.
    if (t == 0 || !IsValidDateTime(t)) return {};
    const TDateParts p = DecodeDateTime(t);
    char buf[32];
    // Whole seconds only; the milliseconds are dropped.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", p.year, p.month, p.day, p.hour,
                  p.minute, p.second);
    return buf;
}

bool ParseIsoUtc(const std::string& text, TDateTime& out) {
    // Exactly "YYYY-MM-DDTHH:MM:SSZ".
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != 'Z')
        return false;
    // Every remaining position must be a digit, so the stoi calls below see only digits.
    for (size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u})
        if (text[i] < '0' || text[i] > '9') return false;
    TDateParts p;
    p.year = std::stoi(text.substr(0, 4));
    p.month = std::stoi(text.substr(5, 2));
    p.day = std::stoi(text.substr(8, 2));
    p.hour = std::stoi(text.substr(11, 2));
    p.minute = std::stoi(text.substr(14, 2));
    p.second = std::stoi(text.substr(17, 2));
    // Range checks happen here: 2024-02-30T00:00:00Z has the right form but fails.
    return TryEncodeDateTime(p, out);
}

} // namespace nuvar
