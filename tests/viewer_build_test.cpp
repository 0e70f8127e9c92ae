/*
 * These tests cover the validation of logger data by TBuildModel. A record list is given with
 * SetDataList; DoAnalysis then yields ordered results with a subject, a pass flag and a detail.
 * FindHoles, FindDuplicates, the suspect list and the log lines can also be checked one by one.
 * RemoveDuplicates and SaveTable write the duplicate-free copy to DupFreeFile. ReadCheckFile is
 * checked against what TLogModel loads from the same file. Times are TDateTime day fractions, so a
 * minute is 1/1440.
 */
#include "viewer/build.h"

#include "core/datetime.h"
#include "core/format.h"
#include "store/data_module.h"
#include "viewer/calib.h"
#include "viewer/log_model.h"
#include "viewer_test_util.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <sstream>

using namespace nuvar;

namespace {

const TDateTime kStart = EncodeDateTime(2024, 4, 2, 10, 0);
constexpr double kMinute = 1.0 / 1440;
constexpr double kSecond = 1.0 / 86400;

// The serial, t2, t3 and mvs are fixed. Only time, t1, count and mode vary, because those are what
// the checks look at.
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

// TBuildModel is bound to the fixture's data module. The DataFile name decides the duplicate-free
// file, which the duplicates test shows as the same name with a leading underscore.
struct TBuildFixture {
    Tdmd dmd;
    viewer_test::TScratch dir;
    TBuildModel build{dmd};
    TBuildFixture() {
        build.DeviceType = dNuvar4;
        build.DataFolder = dir.Path();
        build.DataFile = "data_92170001_2024_04_02_0.csv";
    }
    // Each result is joined as "Subject ok|failed: Detail", so a whole analysis compares as one
    // vector.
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
    // 14 min 59 s after the last record shows as "before 14 min", so ages are cut to whole
    // minutes. LastFileEvent is the last record, so the saved age is the same.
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
    // With no duplicates, no duplicate-free file is written.
    EXPECT_FALSE(std::filesystem::exists(f.build.DupFreeFile()));
}

TEST(ViewerBuild, AgesIntervalsAndABreak) {
    struct TCase {
        const char* name;
        int lastAgeMin, savedAgeMin, stepMin, mode;
        bool wasBreak;
        std::vector<bool> passed;
    };
    // lastAgeMin is the last record's age at Now. LastFileEvent is set savedAgeMin before Now. In
    // "old", Now is last + 15 and the saved event is 46 minutes before the last record, so both
    // age checks fail, while 60 minutes in the next case still passes. At 20 minutes mode 1 fails
    // both the interval and the holes, 4 minutes fits mode 5, and mode 0 fails only the interval.
    // After a break the two age checks are left out.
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
        // The lambda captures c and last by reference; it is only called inside this iteration.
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
    // A hole is a step of more than 17 whole minutes between neighbours in list order. A negative
    // step is no hole, and each hole adds one log line.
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
    // The hole's log line names the two records around the gap.
    EXPECT_EQ(f.build.LogLines().at(0), "m1:2024.04.02 10:15  m2:2024.04.02 10:45");
}

// A record is a duplicate when it is less than a second after the one before it: 0 s counts, while
// 1 s and 30 s do not. Each record carries idx, which the saved file prints as idx + 1.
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
    // The failed duplicate check is followed by an extra passing result that names the
    // duplicate-free file.
    EXPECT_EQ(s[4], "Redundant data failed: 1 duplicit events");
    EXPECT_EQ(s[5], "Redundant data ok: Remove duplicities: /_data_92170001_2024_04_02_0.csv");
    const auto lines = viewer_test::ReadLines(f.build.DupFreeFile());
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[1], "2;2024.04.02 10:15;0;20;20;20;500;202;0;");
    // The line starting 4 is idx 3: idx 2, the 21-degree twin at 10:15, is gone, and the first of
    // the two twins in list order is kept.
    EXPECT_EQ(lines[2], "4;2024.04.02 10:30;0;20;20;20;500;202;0;"); // the later twin is gone
}

TEST(ViewerBuild, Suspects) {
    struct TCase {
        const char* name;
        TDeviceType kind;
        std::vector<std::pair<double, int>> values; // t1, hum
        size_t suspects;
    };
    // Only what the cases show: a 90-degree drop is not suspect, while a 90-degree rise is. A
    // value below -80 is suspect. A thermometer with count 0 gives none, and for dAD a count of 9
    // is suspect but 10 is not.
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
        // FindHoles runs before the suspect list is read, as in the other tests.
        f.build.FindHoles();
        EXPECT_EQ(f.build.SuspList().size(), c.suspects);
    }
}

TEST(ViewerBuild, TooLittleData) {
    TBuildFixture f;
    // Both an empty list and two records are too little for DoAnalysis.
    EXPECT_THROW(f.build.DoAnalysis(), EBuildError);
    f.build.SetDataList(Quarter(2));
    try {
        f.build.DoAnalysis();
        FAIL();
    } catch (const EBuildError& e) {
        EXPECT_STREQ(e.what(), "TfBuild.DoAnalysis data count <2");
    }
    // Mode 3 accepts a 10-minute interval, mode 4 does not.
    EXPECT_TRUE(IntervalMatchesMode(10, 3));
    EXPECT_FALSE(IntervalMatchesMode(10, 4));
}

// Holes and duplicates of shuffled lists full of equal and nearly equal times agree with a plain
// search: a record is a duplicate when the record before it in time order (ties by position) is
// less than a second older; the duplicate-free file keeps exactly the others, in list order.
TEST(ViewerBuild, HolesAndDuplicatesAgreeWithAPlainSearch) {
    // A fixed seed makes every round reproducible.
    std::mt19937 rng(1812);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        TBuildFixture f;
        const int n = 300 + round * 150;
        std::vector<TMereni> list;
        std::vector<int64_t> ms; // each time in whole milliseconds from the start
        for (int i = 0; i < n; ++i) {
            // Few distinct minutes, with offsets of 0, 0.4 and 1.5 seconds: many equal and
            // nearly equal times, and steps on both sides of 17 minutes.
            const int minute = static_cast<int>(rng() % 40) * (round % 2 ? 9 : 18);
            const int offset = std::array<int, 3>{0, 400, 1500}[rng() % 3];
            ms.push_back(int64_t{minute} * 60000 + offset);
            TMereni m = M(kStart + static_cast<double>(ms.back()) / 86'400'000.0);
            m.idx = i;
            m.hum = 500 + i; // tells the lines apart
            list.push_back(m);
        }
        int wantHoles = 0;
        // Expected holes follow list order and truncate to whole minutes. For example, 18 min less
        // 0.4 s is 1,079,600 ms, which gives 17 and so no hole.
        for (size_t k = 1; k < ms.size(); ++k)
            if ((ms[k] - ms[k - 1]) / 60000 > 17) ++wantHoles;
        std::vector<bool> dup(static_cast<size_t>(n), false);
        int wantDups = 0;
        // A quadratic reference: the predecessor is the largest (time, position) below the
        // record's own. Of equal times the earlier position comes first, so it is kept unless its
        // own predecessor is close.
        for (int i = 0; i < n; ++i) {
            const auto key = [&](int x) { return std::make_pair(ms[static_cast<size_t>(x)], x); };
            int before = -1; // the latest (time, position) below record i's
            for (int j = 0; j < n; ++j)
                if (key(j) < key(i) && (before < 0 || key(before) < key(j))) before = j;
            if (before >= 0 &&
                ms[static_cast<size_t>(i)] - ms[static_cast<size_t>(before)] < 1000) {
                dup[static_cast<size_t>(i)] = true;
                ++wantDups;
            }
        }
        f.build.SetDataList(list);
        EXPECT_EQ(f.build.FindHoles(), wantHoles);
        EXPECT_EQ(f.build.FindDuplicates(), wantDups);
        // Hole lines come first, then three lines per duplicate: a "duplicita :" line, a second
        // line and an empty line.
        ASSERT_EQ(f.build.LogLineCount(), static_cast<size_t>(wantHoles + 3 * wantDups));
        for (int d = 0; d < wantDups; ++d) {
            EXPECT_EQ(
                f.build.LogLine(static_cast<size_t>(wantHoles + 3 * d)).rfind("duplicita :", 0),
                0u);
            EXPECT_EQ(f.build.LogLine(static_cast<size_t>(wantHoles + 3 * d + 2)), "");
        }
        f.build.RemoveDuplicates();
        f.build.SaveTable(f.build.DupFreeFile());
        std::vector<std::string> want;
        // Kept records stay in list order and are identified by their count, 500 + i, in field 6.
        for (int i = 0; i < n; ++i)
            if (!dup[static_cast<size_t>(i)])
                want.push_back(std::to_string(500 + i)); // the count field of the kept lines
        std::vector<std::string> got;
        for (const auto& line : viewer_test::ReadLines(f.build.DupFreeFile())) {
            std::vector<std::string> fields;
            std::stringstream ss(line);
            for (std::string field; std::getline(ss, field, ';');)
                fields.push_back(field);
            ASSERT_GE(fields.size(), 7u) << line;
            got.push_back(fields[6]);
        }
        EXPECT_EQ(got, want);
    }
}

// A whole memory of one time stamp, or of times half a second apart: every record but the first
// is a duplicate, the log is made on demand and the duplicate-free file holds one line.
TEST(ViewerBuild, AHundredThousandDuplicates) {
    // At half-second steps the last record is 49,999.5 s after the first. Every record is still a
    // duplicate, because each is compared with its immediate predecessor and not with the last
    // record kept.
    for (const double step : {0.0, 0.5 * kSecond}) {
        TBuildFixture f;
        constexpr int n = 100000;
        TCheckList list{"92170001", {}};
        list.Records.resize(n);
        for (int i = 0; i < n; ++i) {
            list.Records[static_cast<size_t>(i)].dateTime = kStart + i * step;
            auto& r = list.Records[static_cast<size_t>(i)];
            r.t1 = r.t2 = r.t3 = 20;
            r.hum = 500;
            r.idx = i;
        }
        f.build.SetDataList(std::move(list));
        EXPECT_EQ(f.build.FindHoles(), 0);
        EXPECT_EQ(f.build.FindDuplicates(), n - 1);
        EXPECT_EQ(f.build.SuspCount(), 0u);
        // 3 × 99,999 = 299,997 lines. LogLines(4) returns only the first 4, without building the
        // rest.
        ASSERT_EQ(f.build.LogLineCount(), 3u * (n - 1));
        EXPECT_EQ(f.build.LogLine(0), "duplicita :2024.04.02 10:00");
        EXPECT_EQ(f.build.LogLine(1), "2024.04.02 10:00");
        EXPECT_EQ(f.build.LogLines(4).size(), 4u);
        f.build.RemoveDuplicates();
        f.build.SaveTable(f.build.DupFreeFile());
        const auto lines = viewer_test::ReadLines(f.build.DupFreeFile());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("1;2024.04.02 10:00;", 0), 0u) << lines[0];
    }
}

// The validation reads a file for its light records as the viewer reads it: the same records,
// kind and warnings, whatever the size of the blocks it reads.
TEST(ViewerBuild, CheckFileReadsWhatTheViewerReads) {
    viewer_test::TScratch dir;
    std::string content;
    // The lines mix CRLF and LF, and t1 always ends in .5. Every 50th record has 3 in the last
    // field. A short line, a line with a bad date and a blank line are mixed in, and the final
    // line has no line break.
    for (int i = 0; i < 300; ++i) {
        char line[96];
        const TDateParts p = DecodeDateTime(kStart + i * 15 * kMinute);
        std::snprintf(line, sizeof line, "%d;%02d.%02d.%04d %02d:%02d;4;%d.5;20;-3.0625;%d;202;%d;",
                      i, p.day, p.month, p.year, p.hour, p.minute, 10 + i % 7, 400 + i,
                      i % 50 ? 0 : 3);
        content += line;
        content += i % 3 ? "\r\n" : "\n";
        if (i == 40) content += "41;02.04.2024 20:00;4\r\n";            // short: skipped
        if (i == 80) content += "81;not a date;4;1;2;3;450;202;0;\r\n"; // keeps the time before
        if (i == 120) content += "\r\n";
    }
    content += "300;05.04.2024 13:00;4;20;20;20;999;202;0;"; // no line break at the end
    const std::string path = dir.Write("data_92170001_2024_04_02_0.csv", content);

    Tdmd dmd;
    TCalib calib;
    TLogModel model(dmd, calib);
    TCheckList want;
    // The reference is whatever TLogModel hands to the graph while loading, turned into check
    // records.
    model.Events.AddToGraph = [&](const TMereni& m) { want.Records.push_back(CheckRecordOf(m)); };
    model.LoadDataFile(path, false, -1, -1);
    want.Serial = "92170001";
    // Only a few of the 301 data lines may be dropped.
    ASSERT_GT(want.Records.size(), 290u);
    // Block sizes from 1 byte to 8 MiB cut lines, and even CRLF pairs, at different places; every
    // size must give the same result.
    for (const size_t chunk : {size_t{1}, size_t{37}, size_t{4096}, size_t{8} << 20}) {
        SCOPED_TRACE(chunk);
        TCheckFile got = ReadCheckFile(path, 0, chunk);
        EXPECT_EQ(got.List.Serial, want.Serial);
        EXPECT_EQ(got.DeviceType, model.DeviceType());
        EXPECT_EQ(got.Warnings, model.LoadWarnings());
        ASSERT_EQ(got.List.Records.size(), want.Records.size());
        for (size_t i = 0; i < want.Records.size(); ++i)
            ASSERT_EQ(got.List.Records[i], want.Records[i]) << i;
        EXPECT_EQ(got.Last.dateTime, want.Records.back().dateTime);
    }
    // Every record gets the mode asked for.
    const TCheckFile moded = ReadCheckFile(path, 1);
    EXPECT_EQ(moded.List.Records.front().fMode, 1);
    // A missing file must throw rather than return an empty result.
    EXPECT_THROW(ReadCheckFile(dir.File("missing.csv")), std::runtime_error);
}

// A full memory's duplicate-free copy is written in slices on several threads: every slice
// must keep the data module's date pattern and decimal comma, and the lines their order, none
// lost or doubled where one slice ends and the next begins.
TEST(ViewerBuild, ALargeDuplicateFreeCopyKeepsTheFormatsAndTheOrder) {
    TBuildFixture f;
    f.dmd.SetDateTimeFormat("dd.mm.yyyy hh:nn:ss");
    f.dmd.SetFloatSeparator(",");
    // 81,931 records, of which 81 repeat a time (i % 1000 == 999, from 999 to 80,999), so 81,850
    // lines are kept.
    constexpr int n = 16384 * 5 + 11;
    TCheckList list{"92170001", {}};
    list.Records.resize(n);
    std::vector<TDateTime> times(n);
    for (int i = 0; i < n; ++i) {
        // Every thousandth record repeats the time of the one before it.
        times[static_cast<size_t>(i)] =
            i % 1000 == 999 ? times[static_cast<size_t>(i - 1)] : kStart + i * 15 * kMinute;
        auto& r = list.Records[static_cast<size_t>(i)];
        r.dateTime = times[static_cast<size_t>(i)];
        // Sixteenths are exact binary fractions, so the expected text from FormatGeneral is exact.
        r.t1 = 20.5 + (i % 3) / 16.0;
        r.t2 = r.t3 = 20;
        r.hum = i;
        r.idx = i;
        r.mvs = 202;
    }
    f.build.SetDataList(std::move(list));
    f.build.FindHoles();
    EXPECT_EQ(f.build.FindDuplicates(), n / 1000);
    f.build.RemoveDuplicates();
    f.build.SaveTable(f.build.DupFreeFile());
    const auto lines = viewer_test::ReadLines(f.build.DupFreeFile());
    ASSERT_EQ(lines.size(), static_cast<size_t>(n - n / 1000));
    size_t k = 0;
    for (int i = 0; i < n; ++i) {
        if (i % 1000 == 999) continue;
        const std::string want =
            std::to_string(i + 1) + ";" +
            FormatDateTime("dd.mm.yyyy hh:nn:ss", times[static_cast<size_t>(i)]) + ";0;" +
            FormatGeneral(20.5 + (i % 3) / 16.0, ',') + ";20;20;" + std::to_string(i) + ";202;";
        // Only the prefix up to mvs is compared, and the first field is idx + 1, so the numbers
        // skip past each removed record.
        ASSERT_EQ(lines[k].rfind(want, 0), 0u) << lines[k] << " / " << want;
        ++k;
    }
}
