/*
 * Checks TStatsBuilder, built for a logger kind and a water flag. It takes measurements one by one
 * through Add and returns a TSeriesStats from Finish with the record count, the count expected
 * from the recording rhythm, and per-channel counts, extremes, means, completeness and daily
 * extremes. Record turns a compact TRec into a TMereni on a day of April 2024. The parameterised
 * cases test the first channel and moisture, and separate tests check local-day grouping and the
 * channel list for each kind.
 */
#include "viewer/stats.h"

#include "core/datetime.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace nuvar;

namespace {

// Filled by position in the tests: {22, 0, 10, 0, 0, 0, 2, 8} is 22:00 UTC on 2 April with t1 10
// and gtm 8, two hours east.
struct TRec {
    int hh, mm;
    double t1, t2, t3;
    int hum;
    int day = 2; // of April 2024
    int gtm = 0; // quarter hours east of UTC
};

TMereni Record(const TRec& r) {
    TMereni m;
    m.dateTime = EncodeDateTime(2024, 4, r.day, r.hh, r.mm);
    m.t1 = r.t1;
    m.t2 = r.t2;
    m.t3 = r.t3;
    m.hum = r.hum;
    m.gtm = r.gtm;
    return m;
}

struct TStatsCase {
    const char* what;
    std::vector<TRec> records;
    size_t expected; // records the rhythm expects
    // Of the soil temperature (t1) and the moisture count.
    size_t t1Count;
    std::optional<double> t1Min, t1Mean, t1Max, t1Completeness;
    size_t humCount;
    std::optional<double> humMean;
};

class StatsCases : public ::testing::TestWithParam<TStatsCase> {};

TEST_P(StatsCases, PerChannel) {
    const auto& c = GetParam();
    // dNuvar4 without water yields four channels, soil temperature first and moisture fourth.
    TStatsBuilder b(dNuvar4, false);
    for (const auto& r : c.records)
        b.Add(Record(r));
    const TSeriesStats s = b.Finish();
    ASSERT_EQ(s.channels.size(), 4u);
    EXPECT_EQ(s.records, c.records.size());
    EXPECT_EQ(s.expected, c.expected);
    const auto& t1 = s.channels[0];
    EXPECT_EQ(t1.channel.name, "soil_temperature");
    EXPECT_EQ(t1.count, c.t1Count);
    EXPECT_EQ(t1.min, c.t1Min);
    EXPECT_EQ(t1.max, c.t1Max);
    // Presence is asserted first, so a value is read only when both sides have one; means and
    // completeness are quotients, hence EXPECT_DOUBLE_EQ.
    ASSERT_EQ(t1.mean.has_value(), c.t1Mean.has_value());
    if (c.t1Mean) {
        EXPECT_DOUBLE_EQ(*t1.mean, *c.t1Mean);
    }
    ASSERT_EQ(t1.completeness.has_value(), c.t1Completeness.has_value());
    if (c.t1Completeness) {
        EXPECT_DOUBLE_EQ(*t1.completeness, *c.t1Completeness);
    }
    const auto& hum = s.channels[3];
    EXPECT_EQ(hum.count, c.humCount);
    ASSERT_EQ(hum.mean.has_value(), c.humMean.has_value());
    if (c.humMean) {
        EXPECT_DOUBLE_EQ(*hum.mean, *c.humMean);
    }
}

// Worked example for the placeholder case: t1 keeps 3 and 5 of its four values, giving count 2,
// mean 4 and completeness 2/4 = 0.5; the count keeps 1000, 2000 and 1000, giving mean 4000/3. In
// the gap case, 3 of 5 expected records give 0.6.
INSTANTIATE_TEST_SUITE_P(
    Stats, StatsCases,
    ::testing::Values(
        TStatsCase{"empty", {}, 0, 0, {}, {}, {}, {}, 0, {}},
        TStatsCase{"one record", {{10, 0, 5, 6, 7, 1000}}, 1, 1, 5, 5, 5, 1.0, 1, 1000},
        // 10:00 to 11:00 at 15 minutes is 5 records; 10:30 and 10:45 are missing.
        TStatsCase{"gap",
                   {{10, 0, 4, 6, 7, 1000}, {10, 15, 6, 6, 7, 1000}, {11, 0, 8, 6, 7, 1000}},
                   5,
                   3,
                   4,
                   6,
                   8,
                   0.6,
                   3,
                   1000},
        // The decoder's -100 and the settings' -200 are no temperatures, nor -200 a count.
        TStatsCase{"placeholders not counted",
                   {{10, 0, -100, 6, 7, 1000},
                    {10, 15, -200, 6, 7, -200},
                    {10, 30, 3, 6, 7, 2000},
                    {10, 45, 5, 6, 7, 1000}},
                   4,
                   2,
                   3,
                   4,
                   5,
                   0.5,
                   3,
                   4000.0 / 3},
        // Input order does not matter.
        TStatsCase{"unsorted",
                   {{10, 30, 3, 6, 7, 1000}, {10, 0, 1, 6, 7, 1000}, {10, 15, 2, 6, 7, 1000}},
                   3,
                   3,
                   1,
                   2,
                   3,
                   1.0,
                   3,
                   1000}),
    [](const ::testing::TestParamInfo<TStatsCase>& p) {
        std::string n = p.param.what;
        for (char& ch : n)
            if (ch == ' ') ch = '_';
        return n;
    });

// The day is the logger's local day: 23:30 UTC at two hours east is the next day.
TEST(Stats, DailyExtremesByLocalDay) {
    // With gtm 8, local time is UTC plus two hours, so 22:00 and 23:30 fall on 3 April. Extremes
    // come out per day, sorted by day though added out of order: 15 and 20 on the 2nd, 10 and 30
    // on the 3rd.
    TStatsBuilder b(dNuvar4, false);
    b.Add(Record({22, 0, 10, 0, 0, 0, 2, 8}));  // 00:00 local on 3 April
    b.Add(Record({12, 0, 20, 0, 0, 0, 2, 8}));  // 14:00 local on 2 April
    b.Add(Record({10, 0, 15, 0, 0, 0, 2, 8}));  // 12:00 local on 2 April
    b.Add(Record({23, 30, 30, 0, 0, 0, 2, 8})); // 01:30 local on 3 April
    const auto s = b.Finish();
    EXPECT_EQ(s.channels[0].days,
              (std::vector<TDayExtremes>{{EncodeDateTime(2024, 4, 2), 15, 20},
                                         {EncodeDateTime(2024, 4, 3), 10, 30}}));
}

TEST(Stats, ChannelsFollowTheLoggerKind) {
    struct TCase {
        TDeviceType kind;
        bool water;
        std::vector<std::string_view> names;
    } const cases[] = {
        {dNuvar4,
         false,
         {"soil_temperature", "surface_temperature", "air_temperature", "moisture"}},
        {dNuvar3,
         true,
         {"soil_temperature", "surface_temperature", "air_temperature", "moisture",
          "water_content"}},
        {dTermoChron, false, {"temperature"}},
        {dAD, false, {"temperature", "dendrometer"}},
    };
    for (const auto& c : cases) {
        // Each kind gets its own builder and one record holding every value, so every channel it
        // makes must count exactly 1.
        TStatsBuilder b(c.kind, c.water);
        TMereni m = Record({10, 0, 5, 6, 7, 300});
        m.v_full = 0.25;
        b.Add(m);
        const auto s = b.Finish();
        std::vector<std::string_view> names;
        for (const auto& ch : s.channels) {
            names.push_back(ch.channel.name);
            EXPECT_EQ(ch.count, 1u) << ch.channel.name;
        }
        EXPECT_EQ(names, c.names);
        if (c.water) {
            // A v_full of 0.25 yields a water_content mean of 25.0.
            EXPECT_EQ(s.channels.back().mean, 25.0);
        }
    }
}

} // namespace
