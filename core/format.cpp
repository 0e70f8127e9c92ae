/*
 * Converts between doubles and text with a decimal separator chosen by the caller, so that no
 * process-wide locale setting is consulted or changed. FormatGeneral rounds once with
 * std::to_chars to 15 significant digits, then lays the digits out by their decimal exponent.
 * FormatFixed and Fmt go through the printf family into fixed stack buffers. The three parsers
 * trim blanks, check the syntax character by character and reject any leftover text, so a partly
 * numeric string never yields a value. No state is shared between the functions.
 */
#include "core/format.h"

#include "core/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace nuvar {

std::string FormatGeneral(double value, char decimalSeparator) {
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
    if (value == 0) return "0";
    // 15 significant digits decide both the digits and the exponent after rounding. Data files
    // carry millions of these: no stream, no allocation but the result's.
    char sci[40];
    // Precision 14 after the point gives 15 significant digits, e.g. 0.1 becomes
    // "1.00000000000000e-01".
    const auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific, 14);
    const char* e = std::find(sci, r.ptr, 'e');
    int exp10 = 0;
    // from_chars does not accept a leading '+', so it is skipped: "e+02" gives 2, "e-01" gives -1.
    std::from_chars(e + 1 + (e[1] == '+'), r.ptr, exp10);
    const bool neg = sci[0] == '-';
    char digits[20];
    size_t n = 0;
    for (const char* c = sci + (neg ? 1 : 0); c < e; ++c)
        if (*c != '.') digits[n++] = *c;
    // Trailing zeros go but one digit always stays, so 0.1 keeps digits "1" with exponent -1.
    while (n > 1 && digits[n - 1] == '0')
        --n;

    char out[48];
    size_t o = 0;
    if (neg) out[o++] = '-';
    // Exponent form: 1e-6 gives "1E-6" and 1.5e15 gives "1.5E15", while 1e-5 still takes the plain
    // branch as "0.00001".
    if (exp10 >= 15 || exp10 < -5) {
        out[o++] = digits[0];
        if (n > 1) {
            out[o++] = decimalSeparator;
            for (size_t i = 1; i < n; ++i)
                out[o++] = digits[i];
        }
        out[o++] = 'E';
        // to_chars writes the exponent's own minus sign, and o is moved to the end of what it
        // wrote.
        o = static_cast<size_t>(std::to_chars(out + o, out + sizeof out, exp10).ptr - out);
    } else if (exp10 < 0) {
        out[o++] = '0';
        out[o++] = decimalSeparator;
        // A value below 1 needs -exp10-1 zeros after "0.": 0.00123 has exponent -3, so two zeros,
        // then "123".
        for (int i = 0; i < -exp10 - 1; ++i)
            out[o++] = '0';
        for (size_t i = 0; i < n; ++i)
            out[o++] = digits[i];
    } else {
        // Digits fill the integer part first, padded with zeros: 123.45 gives intLen 3 and
        // "123.45", while 1200 gives digits "12", intLen 4 and "1200" with no separator.
        const size_t intLen = static_cast<size_t>(exp10) + 1;
        for (size_t i = 0; i < std::max(n, intLen); ++i) {
            if (i == intLen) out[o++] = decimalSeparator;
            out[o++] = i < n ? digits[i] : '0';
        }
    }
    return std::string(out, o);
}

std::string Fmt(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // An encoding error or an empty result both give an empty string.
    if (n <= 0) return {};
    // vsnprintf returns the full length it wanted, so a longer text keeps only the 1023 bytes the
    // buffer holds.
    return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n)
                                                                : sizeof buf - 1);
}

std::string FormatFixed(double value, int decimals, char decimalSeparator) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    std::string s(buf);
    if (decimalSeparator != '.')
        for (char& c : s)
            if (c == '.') c = decimalSeparator;
    return s;
}

bool TryParseFloat(std::string_view text, char decimalSeparator, double& out) {
    text = TrimBlanks(text);
    // Rewrite into the C locale's form and let strtod do the rounding.
    std::string c;
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) c += text[i++];
    // Digits on both sides of the separator count, so "5." and ".5" parse but a lone separator
    // does not, and neither do "inf" or "nan".
    size_t mantDigits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
        c += text[i++], ++mantDigits;
    // Only the caller's separator is accepted: with ',' the text "1.5" stops at '.' and fails the
    // end check.
    if (i < text.size() && text[i] == decimalSeparator) {
        c += '.';
        ++i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
            c += text[i++], ++mantDigits;
    }
    if (mantDigits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        c += 'e';
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) c += text[i++];
        size_t expDigits = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
            c += text[i++], ++expDigits;
        if (expDigits == 0) return false;
    }
    if (i != text.size()) return false;
    char* end = nullptr;
    const double v = std::strtod(c.c_str(), &end);
    // An overflowing exponent such as "1e999" makes strtod return infinity, which is rejected
    // here.
    if (end != c.c_str() + c.size() || !std::isfinite(v)) return false;
    out = v;
    return true;
}

bool TryParseInt(std::string_view text, int& out) {
    text = TrimBlanks(text);
    size_t i = 0;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    // An empty text or a lone sign has no digits.
    if (i == text.size()) return false;
    int64_t v = 0;
    for (; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
        v = v * 10 + (text[i] - '0');
        // Accumulation stops just past INT_MAX+1, so the 64-bit value cannot overflow and
        // "-2147483648" still fits.
        if (v > static_cast<int64_t>(std::numeric_limits<int>::max()) + 1) return false;
    }
    if (neg) v = -v;
    // The extra room above INT_MAX exists only for the negative limit; "+2147483648" fails here.
    if (v > std::numeric_limits<int>::max() || v < std::numeric_limits<int>::min()) return false;
    out = static_cast<int>(v);
    return true;
}

bool TryParseHex(std::string_view text, int64_t& out) {
    text = TrimBlanks(text);
    // Blanks are trimmed only before the prefix, so "$ 1F" fails. "0x" alone is not stripped and
    // then fails on 'x'.
    if (!text.empty() && text.front() == '$')
        text.remove_prefix(1);
    else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    // Eight digits at most keep the value within 0..0xFFFFFFFF, so it is never negative.
    if (text.empty() || text.size() > 8) return false;
    int64_t v = 0;
    for (char ch : text) {
        const int d = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0'
                      : (ch >= 'a' && ch <= 'f')                   ? ch - 'a' + 10
                      : (ch >= 'A' && ch <= 'F')                   ? ch - 'A' + 10
                                                                   : -1;
        if (d < 0) return false;
        v = v * 16 + d;
    }
    out = v;
    return true;
}

} // namespace nuvar
