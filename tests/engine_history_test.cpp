// The download history: its lines survive any text in their fields, damaged or foreign lines
// are skipped and named, an append never joins a broken-off line, and a download is compared
// with the logger's previous one (gap, overlap, clock drift) and listed on its field day.
#include "core/datetime.h"
#include "engine/history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace nuvar {
namespace {

namespace fs = std::filesystem;

TDateTime At(const char* iso) {
    TDateTime t = 0;
    EXPECT_TRUE(ParseIsoUtc(iso, t)) << iso;
    return t;
}

// A download of logger 94000101 at a 15-minute rhythm.
THistoryEntry Download(const char* when, const char* first, const char* last) {
    THistoryEntry e;
    e.when = At(when);
    e.serial = "94000101";
    e.kind = "QLR4";
    e.firmware = "1.62";
    e.records = 96;
    // An empty first or last text leaves that record time at 0, meaning no record time, and with
    // no first time the rhythm stays 0 as well; the "nothing new" cases below rely on this.
    e.firstRecord = *first ? At(first) : 0;
    e.lastRecord = *last ? At(last) : 0;
    e.intervalSeconds = *first ? 900 : 0;
    e.complete = true;
    e.battery = 80;
    e.memoryUsed = 3;
    return e;
}

class HistoryFileTest : public ::testing::Test {
protected:
    // Each test gets its own directory, named after the process id and the test, so parallel runs
    // and separate tests never share a history file; removing it first clears anything an
    // interrupted earlier run left behind.
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("nuvar_history_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        // file is the history path that HistoryFile derives for this directory; tests create it
        // only through Write, AppendHistory or RecordDownload.
        file = HistoryFile(dir.string());
    }
    void TearDown() override { fs::remove_all(dir); }
    // Reads in binary so the "\r\n" line ends the tests compare come back unchanged.
    std::string Text() const {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Replaces the whole file with the given bytes, again in binary, to plant damaged or foreign
    // content.
    void Write(const std::string& text) const { std::ofstream(file, std::ios::binary) << text; }

    fs::path dir;
    std::string file;
};

TEST(HistoryLine, EveryFieldComesBackWhateverItHolds) {
    THistoryEntry e =
        Download("2026-12-17T09:30:00Z", "2026-12-10T00:00:00Z", "2026-12-17T09:15:00Z");
    e.clockDifference = -12.5;
    e.clockSet = true;
    e.complete = false;
    e.changes = {"Clock set: it was 12 s behind; zone UTC+1 \u2192 UTC+2",
                 "Mode changed: \"Basic\", was Meteo"};
    e.dataFile = "/data/field, north/data_94000101_2026_12_17_0.csv";
    const std::string line = HistoryLine(e);
    // A history line carries its own "\r\n" end; the parser is handed the line without those two
    // bytes.
    ASSERT_TRUE(line.ends_with("\r\n"));
    // The data file path holds a comma, so it must be written quoted to stay one field.
    EXPECT_NE(line.find("\"/data/field, north/"), std::string::npos) << line;
    std::string why;
    const auto back = ParseHistoryLine(line.substr(0, line.size() - 2), why);
    ASSERT_TRUE(back) << why;
    // Every field must round-trip exactly, including the changes with quotes, a comma and a
    // non-ASCII arrow, and the negative fractional clock difference.
    EXPECT_EQ(*back, e);

    // Unknown values stay unknown.
    const THistoryEntry bare = Download("2026-12-17T09:30:00Z", "", "");
    const std::string l2 = HistoryLine(bare);
    const auto back2 = ParseHistoryLine(l2.substr(0, l2.size() - 2), why);
    ASSERT_TRUE(back2) << why;
    EXPECT_EQ(*back2, bare);
    // clockDifference is optional: a download that never read the clock comes back with no value,
    // not with 0.
    EXPECT_FALSE(back2->clockDifference);

    // A line break inside a field cannot split the line.
    THistoryEntry broken = e;
    broken.changes = {"one\r\ntwo"};
    // The first "\r\n" in the line must be its final two bytes, so a line break inside a field
    // never ends the line early.
    EXPECT_EQ(HistoryLine(broken).find("\r\n"), HistoryLine(broken).size() - 2);
}

TEST(HistoryLine, DamagedOrForeignLinesAreRefusedWithAReason) {
    // A valid line without its end; each case below is cut from it or altered.
    const std::string good = [] {
        const std::string l = HistoryLine(
            Download("2026-12-17T09:30:00Z", "2026-12-10T00:00:00Z", "2026-12-17T09:15:00Z"));
        return l.substr(0, l.size() - 2);
    }();
    struct TCase {
        std::string line;
        const char* why;
    };
    // Each bad line is paired with a phrase its reason must contain: a line cut in half, lines of
    // other formats with the wrong field count (the semicolon one has no comma, so it is a single
    // field), an unclosed quote, a download time that is not ISO or has month 13, a complete flag
    // that is neither yes nor no, and a negative record count.
    const TCase cases[] = {
        {good.substr(0, good.size() / 2), "fields instead of"},
        {"date;filename;fileSize;dataCount", "fields instead of"},
        {"2026.12.17 09:30:00;/data/x.csv;120;8", "fields instead of"},
        {"\"unclosed," + good, "quote"},
        {"2026-12-17 09:30," + good.substr(good.find(',') + 1), "download time"},
        {"2026-13-17T09:30:00Z" + good.substr(good.find(',')), "download time"},
        {[&] {
             std::string l = good;
             // A complete download writes its flag as yes; maybe in its place must be refused.
             l.replace(l.find(",yes,"), 5, ",maybe,");
             return l;
         }(),
         "complete"},
        {[&] {
             std::string l = good;
             // 96 is the record count Download sets; -3 in its place must be refused as a record
             // count.
             l.replace(l.find(",96,"), 4, ",-3,");
             return l;
         }(),
         "record count"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(ParseHistoryLine(c.line, why)) << c.line;
        // The reason is checked by substring only, so the words around the phrase may change.
        EXPECT_NE(why.find(c.why), std::string::npos) << c.line << " -> " << why;
    }
}

TEST_F(HistoryFileTest, ReadSkipsDamagedLinesAndNamesThem) {
    const THistoryEntry a =
        Download("2026-12-16T09:00:00Z", "2026-12-10T00:00:00Z", "2026-12-16T08:45:00Z");
    const THistoryEntry b =
        Download("2026-12-17T09:00:00Z", "2026-12-16T09:00:00Z", "2026-12-17T08:45:00Z");
    Write(HistoryHeader() + HistoryLine(a) + "garbage without commas\n" + "2026-12-17T0\r\n" +
          HistoryLine(b));
    const THistoryRead r = ReadHistory(file);
    // Damage in the middle does not stop reading: b after it is still read, and the header is
    // neither an entry nor skipped.
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0], a);
    EXPECT_EQ(r.entries[1], b);
    ASSERT_EQ(r.skipped.size(), 2u);
    EXPECT_TRUE(r.skipped[0].starts_with("line 3:")) << r.skipped[0];
    EXPECT_TRUE(r.skipped[1].starts_with("line 4:")) << r.skipped[1];

    // A missing file reads as an empty history rather than failing.
    EXPECT_TRUE(ReadHistory((dir / "none.csv").string()).entries.empty());
}

TEST_F(HistoryFileTest, AppendKeepsEarlierBytesAndNeverJoinsABrokenLine) {
    const THistoryEntry a =
        Download("2026-12-16T09:00:00Z", "2026-12-10T00:00:00Z", "2026-12-16T08:45:00Z");
    // Appending to a file that does not exist yet starts it with the header.
    AppendHistory(file, a);
    EXPECT_EQ(Text(), HistoryHeader() + HistoryLine(a));

    // A write broken off by a crash left half a line.
    const std::string half = HistoryLine(a).substr(0, 30);
    Write(Text() + half);
    const std::string before = Text();
    const THistoryEntry b =
        Download("2026-12-17T09:00:00Z", "2026-12-16T09:00:00Z", "2026-12-17T08:45:00Z");
    AppendHistory(file, b);
    const std::string after = Text();
    ASSERT_TRUE(after.starts_with(before));
    // The earlier bytes, half line included, stay untouched; the append first ends the half line
    // with "\r\n", so b gets a line of its own and only the half line is skipped on reading.
    EXPECT_EQ(after.substr(before.size()), "\r\n" + HistoryLine(b));
    const THistoryRead r = ReadHistory(file);
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[1], b);
    EXPECT_EQ(r.skipped.size(), 1u);

    // A foreign file gets no header in its middle.
    Write("something else\n");
    AppendHistory(file, a);
    EXPECT_EQ(Text(), "something else\n" + HistoryLine(a));

    // A path inside a directory that does not exist makes AppendHistory throw instead of creating
    // the directories.
    EXPECT_THROW(AppendHistory((dir / "no" / "such" / "x.csv").string(), a), std::runtime_error);
}

TEST(HistoryCompare, RecordsBetweenTheTwoDownloads) {
    struct TCase {
        const char* name;
        THistoryEntry previous;
        THistoryEntry now;
        TContinuity continuity;
        int64_t records;
        double seconds;
        const char* text;
    };
    // Its last record is at 12:00 on 9 Dec, and it is not complete; the next download carries on
    // from there.
    THistoryEntry resumedBefore =
        Download("2026-12-17T09:00:00Z", "2026-12-01T00:00:00Z", "2026-12-09T12:00:00Z");
    resumedBefore.complete = false;
    THistoryEntry oneRecord =
        Download("2026-12-17T10:00:00Z", "2026-12-17T10:00:00Z", "2026-12-17T10:00:00Z");
    oneRecord.intervalSeconds = 0; // a single record shows no rhythm: the previous one's counts
    THistoryEntry noRhythm =
        Download("2026-12-16T09:00:00Z", "2026-12-16T08:00:00Z", "2026-12-16T08:00:00Z");
    noRhythm.intervalSeconds = 0;
    THistoryEntry noRhythmNow =
        Download("2026-12-17T09:00:00Z", "2026-12-16T10:00:00Z", "2026-12-16T10:00:00Z");
    noRhythmNow.intervalSeconds = 0;
    // The previous rhythm is 900 s, so after a last record at 08:45 the next is due at 09:00. A
    // first at 09:45 leaves out 09:00, 09:15 and 09:30: 3 records, 2700 s. A first at 06:00
    // repeats 06:00 through 08:45: 12 records, 3 h. Starting 30 s late still counts as contiguous.
    const TCase cases[] = {
        {"contiguous",
         Download("2026-12-16T09:00:00Z", "2026-12-10T00:00:00Z", "2026-12-16T08:45:00Z"),
         Download("2026-12-17T09:00:00Z", "2026-12-16T09:00:00Z", "2026-12-17T08:45:00Z"),
         TContinuity::Contiguous, 0, 0, "no gap"},
        {"clock set shifted the rhythm by seconds",
         Download("2026-12-16T09:00:00Z", "2026-12-10T00:00:00Z", "2026-12-16T08:45:00Z"),
         Download("2026-12-17T09:00:00Z", "2026-12-16T09:00:30Z", "2026-12-17T08:45:30Z"),
         TContinuity::Contiguous, 0, 0, "no gap"},
        {"gap of three records",
         Download("2026-12-16T09:00:00Z", "2026-12-10T00:00:00Z", "2026-12-16T08:45:00Z"),
         Download("2026-12-17T09:00:00Z", "2026-12-16T09:45:00Z", "2026-12-17T08:45:00Z"),
         TContinuity::Gap, 3, 2700, "gap of 3 records (45 min)"},
        {"overlap: the whole memory again",
         Download("2026-12-16T09:00:00Z", "2026-12-10T00:00:00Z", "2026-12-16T08:45:00Z"),
         Download("2026-12-17T09:00:00Z", "2026-12-16T06:00:00Z", "2026-12-17T08:45:00Z"),
         TContinuity::Overlap, 12, 10800, "overlap of 12 records (3 h)"},
        {"the same last record again",
         Download("2026-12-16T09:00:00Z", "2026-12-10T00:00:00Z", "2026-12-16T08:45:00Z"),
         Download("2026-12-17T09:00:00Z", "2026-12-16T08:45:00Z", "2026-12-17T08:45:00Z"),
         TContinuity::Overlap, 1, 900, "overlap of 1 record (15 min)"},
        {"resumed part after a broken-off one", resumedBefore,
         Download("2026-12-17T09:05:00Z", "2026-12-09T12:15:00Z", "2026-12-17T09:00:00Z"),
         TContinuity::Contiguous, 0, 0, "no gap"},
        {"single record counts in the previous rhythm",
         Download("2026-12-17T09:00:00Z", "2026-12-10T00:00:00Z", "2026-12-17T08:45:00Z"),
         oneRecord, TContinuity::Gap, 4, 3600, "gap of 4 records (1 h)"},
        {"no rhythm known: time only", noRhythm, noRhythmNow, TContinuity::Gap, -1, 7200,
         "gap of 2 h"},
        {"nothing new this time",
         Download("2026-12-16T09:00:00Z", "2026-12-10T00:00:00Z", "2026-12-16T08:45:00Z"),
         Download("2026-12-17T09:00:00Z", "", ""), TContinuity::Unknown, 0, 0,
         "no record times to compare"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Single record: due at 09:00 on 17 Dec, first at 10:00, so 3600 s is 4 records of the
        // previous 900 s. With no rhythm on either side only time is given: 08:00 to 10:00 is 2 h,
        // the count is -1, and the text leaves it out.
        const THistoryComparison r = CompareDownloads(&c.previous, c.now);
        EXPECT_EQ(r.continuity, c.continuity);
        EXPECT_EQ(r.records, c.records);
        EXPECT_DOUBLE_EQ(r.seconds, c.seconds);
        EXPECT_EQ(ContinuityText(r), c.text);
        // previousWhen is the time of the download compared with, whatever the outcome.
        EXPECT_EQ(r.previousWhen, c.previous.when);
    }

    // With no previous download there is nothing to compare, so the outcome is First and no drift
    // is worked out.
    const THistoryComparison first = CompareDownloads(
        nullptr, Download("2026-12-17T09:00:00Z", "2026-12-16T09:00:00Z", "2026-12-17T08:45:00Z"));
    EXPECT_EQ(first.continuity, TContinuity::First);
    EXPECT_FALSE(first.driftPerDay);
    EXPECT_EQ(ComparisonText(first), "First download of this logger");
}

TEST(HistoryCompare, ClockDriftSinceTheLastContact) {
    struct TCase {
        const char* name;
        const char* previousWhen;
        std::optional<double> previousDiff;
        bool previousSet;
        const char* nowWhen;
        std::optional<double> nowDiff;
        std::optional<double> drift;
        const char* why;
    };
    // Drift is the clock difference gained since the previous contact, divided by the days
    // between. After a set the start is 0: 12 s over 10 days gives 1.2. Left as found: (-7 - 3) /
    // 10 = -1.0. A set also gives a start of 0 when the difference was not read: 4 / 10 = 0.4.
    // Under a day, or with an unknown end that no set replaces, there is no drift.
    const TCase cases[] = {
        // Set right last time: all of today's difference was gained since.
        {"set last time", "2026-12-07T09:00:00Z", -40, true, "2026-12-17T09:00:00Z", 12, 1.2, ""},
        // Left as found: only the change counts.
        {"left last time", "2026-12-07T09:00:00Z", 3, false, "2026-12-17T09:00:00Z", -7, -1.0, ""},
        {"half a day", "2026-12-17T09:00:00Z", 0, true, "2026-12-17T21:00:00Z", 5, std::nullopt,
         "less than a day"},
        {"not read now", "2026-12-07T09:00:00Z", 0, true, "2026-12-17T09:00:00Z", std::nullopt,
         std::nullopt, "not read"},
        {"not read then, not set", "2026-12-07T09:00:00Z", std::nullopt, false,
         "2026-12-17T09:00:00Z", 4, std::nullopt, "not read last time"},
        {"not read then but set", "2026-12-07T09:00:00Z", std::nullopt, true,
         "2026-12-17T09:00:00Z", 4, 0.4, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        THistoryEntry prev = Download(c.previousWhen, "", "");
        prev.clockDifference = c.previousDiff;
        prev.clockSet = c.previousSet;
        THistoryEntry now = Download(c.nowWhen, "", "");
        now.clockDifference = c.nowDiff;
        const THistoryComparison r = CompareDownloads(&prev, now);
        ASSERT_EQ(r.driftPerDay.has_value(), c.drift.has_value());
        if (c.drift) {
            EXPECT_NEAR(*r.driftPerDay, *c.drift, 1e-9);
        }
        // An empty expected reason is found in any string, so cases that have a drift do not
        // really check noDriftWhy.
        EXPECT_NE(r.noDriftWhy.find(c.why), std::string::npos) << r.noDriftWhy;
    }
    // prev has no first record, so Download gives it no rhythm and the gap is counted in now's 900
    // s: due at 09:00, first at 09:45, 3 records.
    THistoryEntry prev = Download("2026-12-07T09:00:00Z", "", "2026-12-07T08:45:00Z");
    prev.clockSet = true;
    THistoryEntry now = Download("2026-12-17T09:00:00Z", "2026-12-07T09:45:00Z", "");
    now.clockDifference = 12;
    EXPECT_EQ(ComparisonText(CompareDownloads(&prev, now)),
              "Since the last download: gap of 3 records (45 min); clock drift +1.2 s/day");
    // -0.4 s over 10 days is -0.04 s/day; at one decimal that rounds to 0.0 and is shown with a
    // plus sign.
    now.clockDifference = -0.4; // a tenth of the figure shown: no "-0.0"
    EXPECT_NE(ComparisonText(CompareDownloads(&prev, now)).find("drift +0.0 s/day"),
              std::string::npos);
}

TEST(HistoryRecords, RhythmIsTheCommonStepAndClockJumpsDoNotCount) {
    TRecordSpan s;
    EXPECT_EQ(s.IntervalSeconds(), 0);
    const TDateTime t0 = At("2026-12-16T00:00:00Z");
    s.Add(0); // no time yet: not a record time
    // Ten records 900 s apart, so the 900 s step occurs nine times.
    for (int i = 0; i < 10; ++i)
        s.Add(t0 + i * 900.0 / 86400);
    // The clock was set back a minute, then a mode change to 5 minutes for two records.
    const TDateTime t1 = t0 + 9 * 900.0 / 86400 - 60.0 / 86400;
    s.Add(t1);
    s.Add(t1 + 300.0 / 86400);
    s.Add(t1 + 600.0 / 86400);
    // The steps after the ten are -60 s, then 300 s twice; the rhythm is the commonest step, 900
    // s, and the backward step does not count.
    EXPECT_EQ(s.IntervalSeconds(), 900);
    // The 0 added first is no record time, so the span starts at t0.
    EXPECT_EQ(s.First(), t0);
    EXPECT_EQ(s.Last(), t1 + 600.0 / 86400);
}

TEST(HistoryDay, ProblemsFirstAndOnlyThatDay) {
    std::vector<THistoryEntry> h;
    // Yesterday's downloads are what today's are compared with.
    h.push_back(Download("2026-12-07T09:00:00Z", "2026-12-01T00:00:00Z", "2026-12-07T08:45:00Z"));
    h.back().clockSet = true;
    h.push_back(Download("2026-12-16T22:30:00Z", "2026-12-10T00:00:00Z", "2026-12-16T22:15:00Z"));
    h.back().serial = "94000202";
    // Today (local time UTC+1): 94000202 contiguous and fine at 00:40 local.
    h.push_back(Download("2026-12-16T23:40:00Z", "2026-12-16T22:30:00Z", "2026-12-16T23:30:00Z"));
    h.back().serial = "94000202";
    // 94000101 with a gap and a clock that gained 80 s in 10 days.
    h.push_back(Download("2026-12-17T09:00:00Z", "2026-12-07T10:00:00Z", "2026-12-17T08:45:00Z"));
    h.back().clockDifference = 80;
    // 94000303: first download, not complete, battery low.
    h.push_back(Download("2026-12-17T10:00:00Z", "2026-12-01T00:00:00Z", "2026-12-17T09:45:00Z"));
    h.back().serial = "94000303";
    h.back().complete = false;
    h.back().battery = 10;
    // Tomorrow.
    h.push_back(Download("2026-12-17T23:30:00Z", "2026-12-17T09:00:00Z", "2026-12-17T23:15:00Z"));

    // Local time is UTC+1 here; TDateTime counts days, so an hour is 1/24.
    const auto plusOne = [](TDateTime t) { return t + 1.0 / 24; };
    // The day is 17 Dec in local time. 23:40 UTC on the 16th (00:40 local) falls in it. 22:30 UTC
    // on the 16th and 23:30 UTC on the 17th (00:30 local on the 18th) do not. Downloads outside
    // the day still serve as the previous ones.
    const auto rows = DayReport(h, At("2026-12-17T00:00:00Z"), plusOne);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].entry.serial, "94000101");
    // 94000101 is compared with its 7 Dec download: due at 09:00, first at 10:00, so 4 records are
    // missing. The clock was set then, so 80 s over 10 days is 8 s/day, flagged as large.
    EXPECT_EQ(rows[0].problems, (std::vector<std::string>{"gap", "large drift"}));
    EXPECT_EQ(rows[0].comparison.records, 4);
    ASSERT_TRUE(rows[0].comparison.driftPerDay);
    EXPECT_NEAR(*rows[0].comparison.driftPerDay, 8.0, 1e-9);
    // Rows with problems come before the one without; 94000303 has no earlier download, so its
    // comparison is First.
    EXPECT_EQ(rows[1].entry.serial, "94000303");
    EXPECT_EQ(rows[1].problems, (std::vector<std::string>{"not complete", "low battery"}));
    EXPECT_EQ(rows[1].comparison.continuity, TContinuity::First);
    EXPECT_EQ(rows[2].entry.serial, "94000202");
    EXPECT_TRUE(rows[2].problems.empty());
    EXPECT_EQ(rows[2].comparison.continuity, TContinuity::Contiguous);
}

TEST_F(HistoryFileTest, RecordDownloadComparesWithTheLastOfTheSameLogger) {
    THistoryEntry a =
        Download("2026-12-07T09:00:00Z", "2026-12-01T00:00:00Z", "2026-12-07T08:45:00Z");
    a.clockSet = true;
    THistoryEntry other = a;
    other.serial = "94000202";
    other.lastRecord = At("2026-12-16T08:45:00Z");
    // The history file does not exist yet, so this is the logger's first download.
    const THistoryNote n1 = RecordDownload(file, a);
    EXPECT_EQ(n1.comparison.continuity, TContinuity::First);
    RecordDownload(file, other);
    Write(Text() + "broken\r\n");
    THistoryEntry b =
        Download("2026-12-17T09:00:00Z", "2026-12-07T10:00:00Z", "2026-12-17T08:45:00Z");
    b.clockDifference = 5;
    // b is compared with a, the last download of its own serial, not with the later one of another
    // logger. a's last record is 08:45 and b's first is 10:00, so 4 records are missing. a set the
    // clock, so 5 s over 10 days is 0.5 s/day.
    const THistoryNote n3 = RecordDownload(file, b);
    // The damaged line is reported in skipped but does not stop the new entry from being written.
    EXPECT_TRUE(n3.error.empty()) << n3.error;
    EXPECT_EQ(n3.comparison.continuity, TContinuity::Gap);
    EXPECT_EQ(n3.comparison.records, 4);
    EXPECT_EQ(n3.comparison.previousWhen, a.when);
    ASSERT_TRUE(n3.comparison.driftPerDay);
    EXPECT_NEAR(*n3.comparison.driftPerDay, 0.5, 1e-9);
    EXPECT_EQ(n3.skipped, (std::vector<std::string>{"line 4: 1 fields instead of 15"}));
    // The entries are a, other and b; the broken line is not one.
    EXPECT_EQ(ReadHistory(file).entries.size(), 3u);

    // A contact that read nothing new leaves the records to follow the last one that read some.
    THistoryEntry nothing = Download("2026-12-18T09:00:00Z", "", "");
    nothing.records = 0;
    // With no record times this contact's continuity is Unknown, yet it is still written to the
    // history.
    EXPECT_EQ(RecordDownload(file, nothing).comparison.continuity, TContinuity::Unknown);
    const THistoryNote n5 = RecordDownload(
        file, Download("2026-12-19T09:00:00Z", "2026-12-17T09:00:00Z", "2026-12-19T08:45:00Z"));
    EXPECT_EQ(n5.comparison.continuity, TContinuity::Contiguous);
    // The records follow b's last at 08:45 on 17 Dec, so 09:00 is contiguous, while previousWhen
    // names the latest contact, the one that read nothing.
    EXPECT_EQ(n5.comparison.previousWhen, nothing.when);
}

} // namespace
} // namespace nuvar
