// Number text forms. The decimal separator is never global state: it lives in the
// TFormatSettings object of whoever reads or writes, and readers that adopt the separator of
// the text they read update that object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nuvar {

struct TFormatSettings {
    char DecimalSeparator = '.';
    std::string DateTimeFormat = "yyyy.mm.dd hh:nn";
};

// General format: shortest form of at most 15 significant digits, no trailing zeros, exponent
// form ("1E-6", "1.5E15") only below 1E-5 or from 1E15 on.
std::string FormatGeneral(double value, char decimalSeparator = '.');
// printf-style fixed formats ("%2.1f") with the chosen decimal separator.
std::string FormatFixed(double value, int decimals, char decimalSeparator = '.');

// printf into a string; a text longer than 1023 bytes is cut there.
[[gnu::format(printf, 1, 2)]] std::string Fmt(const char* fmt, ...);

// Decimal text with the given separator: optional blanks, sign, digits, fraction, exponent.
bool TryParseFloat(std::string_view text, char decimalSeparator, double& out);
// Whole decimal number (optional sign and blanks) into a 32-bit integer.
bool TryParseInt(std::string_view text, int& out);
// Hexadecimal digits, optionally after "$" or "0x"; fits in 32 bits.
bool TryParseHex(std::string_view text, int64_t& out);

} // namespace nuvar
