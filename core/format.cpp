#include "core/format.h"

#include "core/text.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace nuvar {

std::string FormatGeneral(double value, char decimalSeparator) {
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
    if (value == 0) return "0";
    // 15 significant digits decide both the digits and the exponent after rounding.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.14e", value);
    std::string s(buf);
    const size_t e = s.find('e');
    const int exp10 = std::atoi(s.c_str() + e + 1);
    std::string mant = s.substr(0, e);
    const bool neg = mant[0] == '-';
    if (neg) mant.erase(0, 1);
    std::string digits;
    for (char c : mant)
        if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();

    std::string out = neg ? "-" : "";
    if (exp10 >= 15 || exp10 < -5) {
        out += digits[0];
        if (digits.size() > 1) {
            out += decimalSeparator;
            out += digits.substr(1);
        }
        out += 'E';
        out += std::to_string(exp10);
        return out;
    }
    if (exp10 < 0) {
        out += '0';
        out += decimalSeparator;
        out += std::string(static_cast<size_t>(-exp10 - 1), '0');
        out += digits;
        return out;
    }
    const size_t intLen = static_cast<size_t>(exp10) + 1;
    if (digits.size() <= intLen) {
        out += digits + std::string(intLen - digits.size(), '0');
    } else {
        out += digits.substr(0, intLen);
        out += decimalSeparator;
        out += digits.substr(intLen);
    }
    return out;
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
    size_t mantDigits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
        c += text[i++], ++mantDigits;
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
    if (end != c.c_str() + c.size() || !std::isfinite(v)) return false;
    out = v;
    return true;
}

bool TryParseInt(std::string_view text, int& out) {
    text = TrimBlanks(text);
    size_t i = 0;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    if (i == text.size()) return false;
    int64_t v = 0;
    for (; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
        v = v * 10 + (text[i] - '0');
        if (v > static_cast<int64_t>(std::numeric_limits<int>::max()) + 1) return false;
    }
    if (neg) v = -v;
    if (v > std::numeric_limits<int>::max() || v < std::numeric_limits<int>::min()) return false;
    out = static_cast<int>(v);
    return true;
}

bool TryParseHex(std::string_view text, int64_t& out) {
    text = TrimBlanks(text);
    if (!text.empty() && text.front() == '$')
        text.remove_prefix(1);
    else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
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
