// TDateTime arithmetic and the pattern-driven date-time text forms used in data lines, clock
// commands and file names.
#pragma once

#include "core/types.h"

#include <optional>
#include <string>
#include <string_view>

namespace nuvar {

struct TDateParts {
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0, msec = 0;
};

bool IsValidDate(int year, int month, int day);
bool IsValidTime(int hour, int minute, int second, int msec = 0);
bool TryEncodeDate(int year, int month, int day, TDateTime& out);
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& out);
bool TryEncodeDateTime(const TDateParts& p, TDateTime& out);
// Throws std::invalid_argument when the parts do not form a date-time.
TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                         int msec = 0);
// Milliseconds are rounded; a value that rounds up to midnight moves to the next day.
TDateParts DecodeDateTime(TDateTime dt);
// A day number inside years 1..9999.
bool IsValidDateTime(TDateTime dt);

TDateTime NowUtc();
TDateTime NowLocal();
// The local zone's offset from UTC in whole hours (truncated).
int LocalUtcOffsetHours();

// Pattern tokens (letters are case-insensitive): yyyy yy, mm m (minutes right after an hour
// token), dd d, hh h, nn n, ss s, zzz z, am/pm, a/p, ampm; text in '...' or "..." is copied.
std::string FormatDateTime(std::string_view pattern, TDateTime dt);
// Reads text written with the same pattern. Missing trailing time fields read as 0, and a
// trailing ":ss" after the pattern's minutes is accepted.
bool TryParseDateTime(std::string_view text, std::string_view pattern, TDateTime& out);
// Whether text written with the pattern reads back as the same minute and stays one field of a
// data line (no ";" and no line break): a pattern for data files must not lose their time stamps.
bool PatternKeepsDateTime(std::string_view pattern);
// The first character of the pattern that is neither a token, a separator (" .-/:,_") nor
// quoted text, or an unclosed quote: "%Y" would be written as "%24".
std::optional<char> PatternStrayCharacter(std::string_view pattern);

// "YYYY-MM-DDTHH:MM:SSZ" of a UTC time; empty for no valid time.
std::string IsoUtc(TDateTime t);
// Exactly that form back; false for anything else.
bool ParseIsoUtc(const std::string& text, TDateTime& out);

} // namespace nuvar
