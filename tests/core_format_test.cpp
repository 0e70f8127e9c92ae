/*
 * Table-driven tests for number and date text: general formatting with a chosen decimal separator,
 * strict parsing of floats, 32-bit ints and hex, day-count dates, and pattern-based date
 * formatting and parsing. Each row streams its text or pattern into the failure message. Expected
 * dates come from EncodeDateTime, so those checks rely on its round trip being right.
 */
#include "core/datetime.h"
#include "core/format.h"

#include <gtest/gtest.h>

using namespace nuvar;

// Rows keep at most 15 significant digits in the shortest form. E notation starts at 1e15 and
// below 1e-5, so 1e-5 stays 0.00001 while 9.5e-6 becomes 9.5E-6. Negative zero prints as 0.
TEST(FormatGeneral, ShortestFormUpToFifteenDigits) {
    struct Case {
        double v;
        char sep;
        const char* text;
    };
    const Case cases[] = {
        {22.0, '.', "22"},
        {-3.0625, '.', "-3.0625"},
        {-3.0625, ',', "-3,0625"},
        {21.5, '.', "21.5"},
        {0.1 + 0.2, '.', "0.3"}, // 15 digits, not the 17 of a round trip
        {0.0, '.', "0"},
        {-0.0, '.', "0"},
        {1e-5, '.', "0.00001"},
        {9.5e-6, '.', "9.5E-6"},
        {-1.25e-7, ',', "-1,25E-7"},
        {999999999999999.0, '.', "999999999999999"},
        {1e15, '.', "1E15"},
        {1.5e15, '.', "1.5E15"},
        {123456789.125, '.', "123456789.125"},
        {-3e-9, '.', "-3E-9"},
        {0.000161192, ',', "0,000161192"},
        {-128.0, '.', "-128"},
        {127.9375, '.', "127.9375"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatGeneral(c.v, c.sep), c.text) << c.text;
}

TEST(ParseNumbers, FloatIntHex) {
    double d = 0;
    // Blanks around the number are allowed, and the only decimal separator is the one passed in.
    EXPECT_TRUE(TryParseFloat(" -3,0625 ", ',', d));
    EXPECT_DOUBLE_EQ(d, -3.0625);
    EXPECT_FALSE(TryParseFloat("-3.0625", ',', d)); // the other separator is not a number
    EXPECT_TRUE(TryParseFloat("-3,0e-9", ',', d));
    EXPECT_DOUBLE_EQ(d, -3e-9);
    // A dangling exponent, two separators, an inner blank and 1e400, which is beyond double range,
    // all fail.
    for (const char* bad : {"", "-", ".", "1e", "1.2.3", "abc", "1 2", "1e400"})
        EXPECT_FALSE(TryParseFloat(bad, '.', d)) << bad;

    int i = 0;
    EXPECT_TRUE(TryParseInt(" -42", i));
    EXPECT_EQ(i, -42);
    // INT32_MIN is accepted, while 2147483648, one above INT32_MAX, fails rather than wrapping.
    EXPECT_TRUE(TryParseInt("-2147483648", i));
    EXPECT_EQ(i, INT32_MIN);
    for (const char* bad : {"", "+", "12a", "2147483648", "99999999999999999999"})
        EXPECT_FALSE(TryParseInt(bad, i)) << bad;

    int64_t h = 0;
    // The $ prefix is optional. Eight digits such as FFFFFFFF fit the int64_t, but the nine-digit
    // 123456789 fails.
    EXPECT_TRUE(TryParseHex("$1A", h));
    EXPECT_EQ(h, 26);
    EXPECT_TRUE(TryParseHex("FFFFFFFF", h));
    EXPECT_EQ(h, 0xFFFFFFFFLL);
    for (const char* bad : {"", "$", "1G", "123456789"})
        EXPECT_FALSE(TryParseHex(bad, h)) << bad;
}

// Day 0 is 1899-12-30, so 1900-01-01 is day 2. The time adds its fraction of a day, and 12 hours
// adds 0.5.
TEST(DateTime, EncodeDecodeRoundTrip) {
    EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 30), 0.0);
    EXPECT_DOUBLE_EQ(EncodeDateTime(1900, 1, 1), 2.0);
    EXPECT_DOUBLE_EQ(EncodeDateTime(2024, 4, 2), 45384.0);
    EXPECT_DOUBLE_EQ(EncodeDateTime(2024, 4, 2, 12), 45384.5);
    TDateTime t = 0;
    // Out-of-range parts make the Try functions return false, while EncodeDateTime throws instead.
    EXPECT_FALSE(TryEncodeDate(2023, 2, 29, t));
    EXPECT_TRUE(TryEncodeDate(2024, 2, 29, t));
    EXPECT_FALSE(TryEncodeDateTime({2024, 1, 1, 24, 0, 0, 0}, t));
    EXPECT_FALSE(TryEncodeDateTime({2024, 13, 1, 0, 0, 0, 0}, t));
    EXPECT_THROW(EncodeDateTime(2024, 1, 32), std::invalid_argument);

    // The last millisecond of each year from 1 to 9999 must decode back to every field unchanged.
    for (int y : {1, 1899, 1900, 2000, 2024, 2099, 9999}) {
        const TDateTime dt = EncodeDateTime(y, 12, 31, 23, 59, 59, 999);
        const TDateParts p = DecodeDateTime(dt);
        EXPECT_EQ(p.year, y);
        EXPECT_EQ(p.month, 12);
        EXPECT_EQ(p.day, 31);
        EXPECT_EQ(p.hour, 23);
        EXPECT_EQ(p.minute, 59);
        EXPECT_EQ(p.second, 59);
        EXPECT_EQ(p.msec, 999);
    }
    // A value a hair below midnight rounds into the next day, not to 24:00.
    const TDateParts p = DecodeDateTime(45384.0 - 1e-10);
    EXPECT_EQ(p.day, 2);
    EXPECT_EQ(p.hour, 0);
}

// Quoted text is literal, so 20yy gives 20 followed by the two-digit year. AMPM and am/pm switch
// to a 12-hour clock.
TEST(DateTime, FormatPatterns) {
    const TDateTime dt = EncodeDateTime(2024, 4, 2, 14, 5, 7, 30);
    struct Case {
        const char* pattern;
        const char* text;
    };
    const Case cases[] = {
        {"yyyy.mm.dd hh:nn", "2024.04.02 14:05"},
        {"dd.mm.yyyy hh:nn:ss", "02.04.2024 14:05:07"},
        {"20yy'/'mm'/'dd,HH:MM:SS", "2024/04/02,14:05:07"}, // minutes after an hour token
        {"d.m.yy h:n:s", "2.4.24 14:5:7"},
        {"yyyy_mm_dd", "2024_04_02"},
        {"hhnnss", "140507"},
        {"hh:nn:ss.zzz", "14:05:07.030"},
        {"h:nn AMPM", "2:05 PM"},
        {"hh:nn am/pm", "02:05 pm"},
        {"'mm' mm", "mm 04"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatDateTime(c.pattern, dt), c.text) << c.pattern;
}

// A pattern ending in minutes still accepts trailing seconds or a bare date. A date is required,
// though, and trailing text fails. The 1e-9 day tolerance is about 86 microseconds.
TEST(DateTime, ParseWithPattern) {
    struct Case {
        const char* text;
        const char* pattern;
        bool ok;
        TDateTime expected;
    };
    const Case cases[] = {
        {"2024.04.02 14:45", "yyyy.mm.dd hh:nn", true, EncodeDateTime(2024, 4, 2, 14, 45)},
        {"2024.04.02 14:45:30", "yyyy.mm.dd hh:nn", true, EncodeDateTime(2024, 4, 2, 14, 45, 30)},
        {"2024.04.02", "yyyy.mm.dd hh:nn", true, EncodeDateTime(2024, 4, 2)},
        {"02.04.2024 14:45:30", "dd.mm.yyyy hh:nn:ss", true,
         EncodeDateTime(2024, 4, 2, 14, 45, 30)},
        {"2024/04/02,14:05:07", "20yy'/'mm'/'dd,HH:MM:SS", true,
         EncodeDateTime(2024, 4, 2, 14, 5, 7)},
        {"2:05 PM", "h:nn AMPM", false, 0}, // no date
        {"2024.13.02 14:45", "yyyy.mm.dd hh:nn", false, 0},
        {"2024.04.02 25:00", "yyyy.mm.dd hh:nn", false, 0},
        {"", "yyyy.mm.dd hh:nn", false, 0},
        {"abc", "yyyy.mm.dd hh:nn", false, 0},
        {"2024.04.02 14:45 x", "yyyy.mm.dd hh:nn", false, 0},
        {"2024.04", "yyyy.mm.dd hh:nn", false, 0},
    };
    for (const auto& c : cases) {
        TDateTime dt = -1;
        EXPECT_EQ(TryParseDateTime(c.text, c.pattern, dt), c.ok) << c.text;
        if (c.ok) {
            EXPECT_NEAR(dt, c.expected, 1e-9) << c.text;
        }
    }
}
