// Small text helpers of the reply formats and of file names. Positions are 1-based, as the
// logger formats count. Letter case is ASCII only: the texts are the loggers' and our own.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nuvar {

size_t PosNoCase(std::string_view sub, std::string_view text);
size_t PosNoCaseFrom(std::string_view sub, std::string_view text, size_t start);
std::string TextAfter(std::string_view marker, std::string_view text);
std::string TextBefore(std::string_view marker, std::string_view text);
void SplitText(std::string_view text, char separator, std::vector<std::string>& list,
               bool keepEmpty);
std::string TextToHexItems(std::string_view text);
std::string ByteToHex(uint8_t b);
std::string IdToText(const std::array<uint8_t, 8>& id);
uint8_t IdCrc8(const std::array<uint8_t, 8>& id);
// The 1-Wire CRC-8 over any bytes, in the order given.
uint8_t Crc8(const uint8_t* data, size_t len, uint8_t crc = 0);
size_t CountChar(std::string_view text, char c);
std::string GuessSeparator(std::string_view line);
std::string TextAfterSlash(std::string_view text);
std::string ZeroPad(int64_t n, size_t width);
bool FindBesideProgram(std::string& name);

// 1-based substring, clipped to the text like the reply formats expect.
std::string_view SubAt(std::string_view text, size_t position, size_t count);
std::string Trim(std::string_view text);
// Blanks and control characters off both ends (as Trim).
std::string_view TrimView(std::string_view text);
// White space (" \t\r\n\v\f") off both ends.
std::string_view TrimBlanks(std::string_view text);
std::string UpperCase(std::string_view text);
std::string LowerCase(std::string_view text);
bool EqualNoCase(std::string_view a, std::string_view b);

// `name` in `folder` with one "/" between them; an empty folder leaves the name as it is.
std::string JoinPath(std::string_view folder, std::string_view name);

} // namespace nuvar
