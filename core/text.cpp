/*
 * Text helpers for the logger's protocol and files. Case folding, searching and comparing touch
 * only ASCII letters, so bytes above 127 stay the same under any locale. Public positions are
 * 1-based, with 0 for "not found", and are built on the 0-based FindNoCase. Hex output shares
 * AppendHex, and the CRC-8 runs off a table built at compile time.
 */
#include "core/text.h"

#include "core/paths.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace nuvar {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char UpperAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// 0-based offset of `sub` in `text` from offset `from`, ignoring ASCII letter case; npos when
// absent or when `sub` is empty.
size_t FindNoCase(std::string_view sub, std::string_view text, size_t from) {
    // These guards keep the start iterator inside the text and stop the subtraction from wrapping.
    if (sub.empty() || from >= text.size() || sub.size() > text.size() - from)
        return std::string_view::npos;
    auto it = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), sub.begin(),
                          sub.end(), [](char a, char b) { return LowerAscii(a) == LowerAscii(b); });
    return it == text.end() ? std::string_view::npos : static_cast<size_t>(it - text.begin());
}

void AppendHex(std::string& out, uint8_t b) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0x0F];
}

// Next character code of UTF-8 text; a byte that does not start a well-formed sequence stands
// for itself (an 8-bit code page character).
uint32_t NextCode(std::string_view text, size_t& i) {
    // The caller must ensure i < text.size().
    const auto b0 = static_cast<uint8_t>(text[i]);
    size_t len = 0;
    uint32_t code = 0;
    // Lead bytes C0, C1 and F5 upward are never valid lead bytes, so they stand for themselves.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        code = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        code = b0 & 0x0Fu;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        code = b0 & 0x07u;
    }
    // A sequence cut short by the end of the text yields only its first byte.
    if (len == 0 || i + len > text.size()) {
        ++i;
        return b0;
    }
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<uint8_t>(text[i + k]);
        // A bad continuation byte consumes only the lead byte, so the following byte is read again
        // on the next call. For example, C3 A9 decodes to (3<<6)|0x29 = 0xE9.
        if ((b & 0xC0) != 0x80) {
            ++i;
            return b0;
        }
        code = (code << 6) | (b & 0x3Fu);
    }
    i += len;
    return code;
}

// A reflected (shift-right) table-driven CRC-8. Each entry is the CRC of one byte value, so Crc8
// needs one lookup per byte.
constexpr std::array<uint8_t, 256> MakeCrc8Table() {
    std::array<uint8_t, 256> t{};
    for (unsigned n = 0; n < 256; ++n) {
        unsigned crc = n;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1u) ? (crc >> 1) ^ 0x8Cu : crc >> 1;
        t[n] = static_cast<uint8_t>(crc);
    }
    return t;
}
constexpr std::array<uint8_t, 256> kCrc8Table = MakeCrc8Table();

} // namespace

size_t PosNoCase(std::string_view sub, std::string_view text) {
    return PosNoCaseFrom(sub, text, 1);
}

size_t PosNoCaseFrom(std::string_view sub, std::string_view text, size_t start) {
    // A start of 0 is treated as 1. PosNoCase("b", "ABC") finds offset 1 and returns 2.
    if (start < 1) start = 1;
    const size_t at = FindNoCase(sub, text, start - 1);
    return at == std::string_view::npos ? 0 : at + 1;
}

std::string TextAfter(std::string_view marker, std::string_view text) {
    const size_t at = FindNoCase(marker, text, 0);
    // A missing marker gives an empty string, whereas TextBefore gives the whole text.
    if (at == std::string_view::npos) return {};
    return std::string(text.substr(at + marker.size()));
}

std::string TextBefore(std::string_view marker, std::string_view text) {
    const size_t at = FindNoCase(marker, text, 0);
    return std::string(at == std::string_view::npos ? text : text.substr(0, at));
}

void SplitText(std::string_view text, char separator, std::vector<std::string>& list,
               bool keepEmpty) {
    // The list is cleared first, so earlier contents never mix with the result.
    list.clear();
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != separator) continue;
        // Empty pieces between adjacent separators are kept only on request. A trailing empty
        // piece is never added, so "a;;b;" gives "a","","b" or "a","b".
        if (keepEmpty || i > start) list.emplace_back(text.substr(start, i - start));
        start = i + 1;
    }
    if (start < text.size()) list.emplace_back(text.substr(start));
}

std::string TextToHexItems(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 4);
    for (size_t i = 0; i < text.size();) {
        const uint32_t code = NextCode(text, i);
        out += '$';
        // Codes above 255 are written as $58, the code of 'X'; UTF-8 "é" gives "$E9;".
        AppendHex(out, code > 255 ? uint8_t{'X'} : static_cast<uint8_t>(code));
        out += ';';
    }
    return out;
}

std::string ByteToHex(uint8_t b) {
    std::string out;
    AppendHex(out, b);
    return out;
}

std::string IdToText(const std::array<uint8_t, 8>& id) {
    std::string out;
    out.reserve(18);
    // The layout is "HH-" + twelve digits + "*HH", 18 characters in all.
    AppendHex(out, id[0]);
    out += '-';
    for (size_t i = 1; i <= 6; ++i)
        AppendHex(out, id[i]);
    out += '*';
    AppendHex(out, id[7]);
    return out;
}

uint8_t Crc8(const uint8_t* data, size_t len, uint8_t crc) {
    for (size_t i = 0; i < len; ++i)
        crc = kCrc8Table[crc ^ data[i]];
    return crc;
}

uint8_t IdCrc8(const std::array<uint8_t, 8>& id) {
    // The CRC runs over byte 0 and then bytes 6 down to 1; byte 7 is left out.
    const uint8_t order[7] = {id[0], id[6], id[5], id[4], id[3], id[2], id[1]};
    return Crc8(order, sizeof order);
}

size_t CountChar(std::string_view text, char c) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), c));
}

std::string GuessSeparator(std::string_view line) {
    // A tie, including a line with neither character, gives ";".
    return CountChar(line, ',') > CountChar(line, ';') ? "," : ";";
}

std::string TextAfterSlash(std::string_view text) {
    const size_t at = text.find('/');
    return std::string(at == std::string_view::npos ? text : text.substr(at + 1));
}

std::string ZeroPad(int64_t n, size_t width) {
    // The magnitude as unsigned, so that the most negative value has one too.
    const uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    std::string digits = std::to_string(magnitude);
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return digits;
}

bool FindBesideProgram(std::string& name) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (name.empty()) return false;
    // A name that exists as given, relative to the current directory, wins. Otherwise an absolute
    // name is reduced to its file name in DataDir.
    if (fs::exists(name, ec)) return true;
    const fs::path given(name);
    const std::string beside =
        Paths::DataDir() + (given.is_absolute() ? given.filename().string() : name);
    if (!fs::exists(beside, ec)) return false;
    name = beside;
    return true;
}

std::string_view SubAt(std::string_view text, size_t position, size_t count) {
    if (position < 1) position = 1;
    // Positions are 1-based. A count running past the end is clipped by substr.
    if (position > text.size()) return {};
    return text.substr(position - 1, count);
}

std::string Trim(std::string_view text) {
    return std::string(TrimView(text));
}

std::string_view TrimView(std::string_view text) {
    // Every byte up to and including the space is stripped, including control characters;
    // TrimBlanks strips only the six standard whitespace characters.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ')
        text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ')
        text.remove_suffix(1);
    return text;
}

std::string_view TrimBlanks(std::string_view text) {
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string UpperCase(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = UpperAscii(c);
    return out;
}

std::string LowerCase(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = LowerAscii(c);
    return out;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    // The size check comes first, so std::equal never reads past the end of b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return LowerAscii(x) == LowerAscii(y);
           });
}

std::string JoinPath(std::string_view folder, std::string_view name) {
    if (folder.empty()) return std::string(name);
    // Trailing slashes are dropped but the root "/" is kept, so ("a//", "x") gives "a/x" and ("/",
    // "x") gives "/x".
    while (folder.size() > 1 && folder.back() == '/')
        folder.remove_suffix(1);
    std::string path(folder);
    if (path != "/") path += '/';
    path += name;
    return path;
}

} // namespace nuvar
