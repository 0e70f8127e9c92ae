#include "viewer/build.h"

#include "core/datetime.h"
#include "store/data_module.h"
#include "viewer_test_util.h"

#include <gtest/gtest.h>

using namespace nuvar;

namespace {

const TDateTime kStart = EncodeDateTime(2024, 4, 2, 10, 0);
constexpr double kMinute = 1.0 / 1440;
constexpr double kSecond = 1.0 / 86400;

TMereni M(TDateTime t, double t1 = 20, int hum = 500, uint8_t mode = 1) {
    TMereni m;
    m.serial = "92170001";
    m.dateTime = t;
    m.t1 = t1;
    m.t2 = 20;
    m.t3 = 20;
    m.hum = hum;
    m.mvs = 202;
    m.fMode = mode;
    return m;
}

// Quarter-hour measurements with the given offsets (minutes) from the start.
std::vector<TMereni> Quarter(int count) {
    std::vector<TMereni> list;
    for (int i = 0; i < count; ++i)
        list.push_back(M(kStart + i * 15 * kMinute));
    return list;
}

struct TBuildFixture {
    Tdmd dmd;
    viewer_test::TScratch dir;
    TBuildModel build{dmd};
    TBuildFixture() {
        build.DeviceType = dNuvar4;
        build.DataFolder = dir.Path();
        build.DataFile = "data_92170001_2024_04_02_0.csv";
    }
    std::vector<std::string> Subjects() const {
        std::vector<std::string> s;
        for (const auto& e : build.Results())
            s.push_back(e.Subject + (e.passed() ? " ok" : " failed") + ": " + e.Detail);
        return s;
    }
};

} // namespace

TEST(ViewerBuild, CleanRecentDownload) {
    TBuildFixture f;
    auto list = Quarter(10);
    f.build.LastFileEvent = list.back();
    const TDateTime now = list.back().dateTime + 14 * kMinute + 59 * kSecond;
    f.build.Now = [now] { return now; };
    f.build.SetDataList(list);
    EXPECT_EQ(f.build.Caption(), "Serial: 92170001 / Total events: 10");
    f.build.DoAnalysis();
    EXPECT_EQ(f.Subjects(), (std::vector<std::string>{
                                "Last event ok: before 14 min.",
                                "Last saved event ok: before 14 min.",
                                "Between measures ok: 15 min",
                                "Missing data ok: 0 holes in data",
                                "Redundant data ok: 0 duplicit events",
                                "Suspect T or Hum ok: 0 events",
                            }));
    EXPECT_FALSE(std::filesystem::exists(f.build.DupFreeFile()));
}

TEST(ViewerBuild, AgesIntervalsAndABreak) {
    struct TCase {
        const char* name;
        int lastAgeMin, savedAgeMin, stepMin, mode;
        bool wasBreak;
        std::vector<bool> passed;
    };
    const TCase cases[] = {
        {"old", 15, 61, 15, 1, false, {false, false, true, true, true, true}},
        {"saved an hour ago", 3, 60, 15, 1, false, {true, true, true, true, true, true}},
        {"mode 1 at 20 min", 3, 3, 20, 1, false, {true, true, false, false, true, true}},
        {"mode 5 at 4 min", 3, 3, 4, 5, false, {true, true, true, true, true, true}},
        {"unknown mode", 3, 3, 15, 0, false, {true, true, false, true, true, true}},
        {"break", 900, 900, 15, 1, true, {true, true, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TBuildFixture f;
        std::vector<TMereni> list;
        for (int i = 0; i < 4; ++i)
            list.push_back(
                M(kStart + i * c.stepMin * kMinute, 20, 500, static_cast<uint8_t>(c.mode)));
        const TDateTime last = list.back().dateTime;
        f.build.LastFileEvent = M(last + (c.lastAgeMin - c.savedAgeMin) * kMinute);
        f.build.Now = [&] { return last + c.lastAgeMin * kMinute; };
        f.build.WasBreak = c.wasBreak;
        f.build.SetDataList(list);
        const auto& r = f.build.DoAnalysis();
        ASSERT_EQ(r.size(), c.passed.size());
        for (size_t i = 0; i < r.size(); ++i)
            EXPECT_EQ(r[i].passed(), c.passed[i]) << f.Subjects()[i];
        if (c.wasBreak) {
            EXPECT_EQ(r.front().Subject, "Between measures");
        }
    }
}

TEST(ViewerBuild, Holes) {
    struct TCase {
        std::vector<int> minutes;
        int holes;
    };
    const TCase cases[] = {
        {{0, 15, 45, 60}, 1}, // one measurement missing
        {{0, 17, 34, 51}, 0}, // 17 minutes is no hole
        {{0, 18, 36, 54}, 3}, // 18 is
        {{0, 15, 10, 25}, 0}, // out of order is no hole
    };
    for (const auto& c : cases) {
        TBuildFixture f;
        std::vector<TMereni> list;
        for (int m : c.minutes)
            list.push_back(M(kStart + m * kMinute));
        f.build.SetDataList(list);
        EXPECT_EQ(f.build.FindHoles(), c.holes);
        EXPECT_EQ(f.build.LogLines().size(), static_cast<size_t>(c.holes));
    }
    TBuildFixture f;
    f.build.SetDataList({M(kStart), M(kStart + 15 * kMinute), M(kStart + 45 * kMinute)});
    f.build.FindHoles();
    EXPECT_EQ(f.build.LogLines().at(0), "m1:2024.04.02 10:15  m2:2024.04.02 10:45");
}

TEST(ViewerBuild, DuplicatesAreRemovedIntoTheUnderscoreFile) {
    TBuildFixture f;
    std::vector<TMereni> list = {M(kStart),
                                 M(kStart + 15 * kMinute),
                                 M(kStart + 15 * kMinute, 21), // same second: duplicate
                                 M(kStart + 30 * kMinute),
                                 M(kStart + 30 * kMinute + 30 * kSecond), // 30 s later: kept
                                 M(kStart + 45 * kMinute),
                                 M(kStart + 45 * kMinute + kSecond)}; // one second: kept
    for (size_t i = 0; i < list.size(); ++i)
        list[i].idx = static_cast<int32_t>(i);
    f.build.LastFileEvent = list.back();
    f.build.Now = [&] { return list.back().dateTime; };
    f.build.SetDataList(list);
    f.build.DoAnalysis();
    const auto s = f.Subjects();
    EXPECT_EQ(s[4], "Redundant data failed: 1 duplicit events");
    EXPECT_EQ(s[5], "Redundant data ok: Remove duplicities: /_data_92170001_2024_04_02_0.csv");
    const auto lines = viewer_test::ReadLines(f.build.DupFreeFile());
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[1], "2;2024.04.02 10:15;0;20;20;20;500;202;0;");
    EXPECT_EQ(lines[2], "4;2024.04.02 10:30;0;20;20;20;500;202;0;"); // the later twin is gone
}

TEST(ViewerBuild, Suspects) {
    struct TCase {
        const char* name;
        TDeviceType kind;
        std::vector<std::pair<double, int>> values; // t1, hum
        size_t suspects;
    };
    const TCase cases[] = {
        {"drop of 90", dNuvar4, {{50, 500}, {-40, 500}, {-39, 500}}, 0},
        {"rise of 90", dNuvar4, {{-40, 500}, {50, 500}, {51, 500}}, 1},
        {"below -80", dNuvar4, {{20, 500}, {-81, 500}, {-75, 500}}, 1},
        {"thermometer, no count", dTermoChron, {{20, 0}, {20, 0}, {20, 0}}, 0},
        {"low count", dAD, {{20, 500}, {20, 9}, {20, 10}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TBuildFixture f;
        f.build.DeviceType = c.kind;
        std::vector<TMereni> list;
        for (size_t i = 0; i < c.values.size(); ++i)
            list.push_back(M(kStart + static_cast<double>(i) * 15 * kMinute, c.values[i].first,
                             c.values[i].second));
        f.build.SetDataList(list);
        f.build.FindHoles();
        EXPECT_EQ(f.build.SuspList().size(), c.suspects);
    }
}

TEST(ViewerBuild, TooLittleData) {
    TBuildFixture f;
    EXPECT_THROW(f.build.DoAnalysis(), EBuildError);
    f.build.SetDataList(Quarter(2));
    try {
        f.build.DoAnalysis();
        FAIL();
    } catch (const EBuildError& e) {
        EXPECT_STREQ(e.what(), "TfBuild.DoAnalysis data count <2");
    }
    EXPECT_TRUE(IntervalMatchesMode(10, 3));
    EXPECT_FALSE(IntervalMatchesMode(10, 4));
}
