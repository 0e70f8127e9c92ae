/*
 * Tests TCal, a date range with a month number: the present month it starts on, month stepping
 * across a year end, range edits that push the other end, and the order in which the change
 * callbacks fire for each kind of edit.
 */
#include "viewer/cal.h"

#include "core/datetime.h"

#include <gtest/gtest.h>

using namespace nuvar;

namespace {
std::string Text(TDateTime t) {
    return FormatDateTime("yyyy.mm.dd hh:nn:ss.zzz", t);
}
} // namespace

TEST(ViewerCal, PresentMonthAndNotificationOrder) {
    TCal cal(EncodeDateTime(2024, 2, 14, 9, 0));
    EXPECT_EQ(Text(cal.dFrom()), "2024.02.01 00:00:00.086");
    EXPECT_EQ(Text(cal.dTo()), "2024.02.29 23:59:51.360");
    EXPECT_EQ(cal.Month(), 2);

    std::string order;
    cal.OnFrom = [&](TCal&) { order += "F"; };
    cal.OnTo = [&](TCal&) { order += "T"; };
    cal.OnMonth = [&](TCal&) { order += "M"; };
    cal.OnChange = [&](TCal&) { order += "C"; };
    cal.OnCube = [&](TCal&) { order += "Q"; };
    // Setting both ends fires every callback, OnCube included, which none of the later edits do.
    cal.SetFromTo(EncodeDateTime(2024, 4, 10), EncodeDateTime(2024, 4, 12));
    EXPECT_EQ(order, "FTMCQ");
    order.clear();
    // Stepping a month reports the month first and then both ends, unlike SetMonth below, which
    // fires no OnMonth at all.
    cal.NextMonth();
    EXPECT_EQ(order, "MFTC");
    order.clear();
    cal.SetMonth(7);
    EXPECT_EQ(order, "FTC");
    order.clear();
    // Setting From to its present value still fires To, Month and Change, but not From.
    cal.SetdFrom(cal.dFrom());
    EXPECT_EQ(order, "TMC");
}

TEST(ViewerCal, MonthSteps) {
    // From December 2024, one step forward must roll over into January 2025; only the first tenth
    // of a second of dTo is compared.
    TCal cal(EncodeDateTime(2024, 12, 5));
    cal.NextMonth();
    EXPECT_EQ(Text(cal.dFrom()), "2025.01.01 00:00:00.000");
    EXPECT_EQ(Text(cal.dTo()).substr(0, 21), "2025.01.31 23:59:59.1");
    EXPECT_EQ(cal.Month(), 1);
    cal.PrevMonth();
    cal.PrevMonth();
    EXPECT_EQ(Text(cal.dFrom()), "2024.11.01 00:00:00.000");
    EXPECT_EQ(cal.Month(), 11);
}

TEST(ViewerCal, RangeEdits) {
    TCal cal(EncodeDateTime(2024, 4, 5));
    cal.SetdTo(EncodeDateTime(2024, 4, 10));
    cal.SetdFrom(EncodeDateTime(2024, 4, 12, 8, 0)); // after "To": "To" moves to that day's end
    EXPECT_EQ(Text(cal.dTo()), "2024.04.12 23:57:07.200");

    struct TCase {
        TDateTime from, to;
        int month;
    };
    // A range from 10 April stays month 4 though it runs into May, while one from 1 April into May
    // gives 0.
    const TCase cases[] = {
        {EncodeDateTime(2024, 4, 10), EncodeDateTime(2024, 5, 9), 4},
        {EncodeDateTime(2024, 4, 1), EncodeDateTime(2024, 5, 9), 0},
    };
    for (const auto& c : cases) {
        cal.SetdFrom(c.from);
        cal.SetdTo(c.to);
        EXPECT_EQ(cal.Month(), c.month);
    }
    cal.SetdTo(EncodeDateTime(2024, 3, 20, 10, 0)); // before "From": "From" moves to that day
    EXPECT_EQ(Text(cal.dFrom()), "2024.03.20 00:00:00.000");

    // Out-of-range months throw and must leave the range as it was.
    const TDateTime from = cal.dFrom();
    EXPECT_THROW(cal.SetMonth(13), ECalendarException);
    EXPECT_THROW(cal.SetMonth(0), ECalendarException);
    EXPECT_EQ(cal.dFrom(), from);
}
