/*
 * Checks TMerger, which takes downloaded CSV texts by file name through AddText and joins them
 * with Merge, passing the output in pieces to a callback and returning a TMergeReport. The
 * parameterised cases build files from Line and Text. WrittenTimes then reads the output back to
 * compare the date-time fields in order and to check the renumbered index, and the report's rows,
 * duplicates, conflicts, gaps and damaged places are compared with the case. Further tests cover
 * refusing a second logger's files with EMergeError, rewriting mixed date layouts, the
 * empty-download output, and FindGaps' step and per-gap missing counts.
 */
#include "viewer/merge.h"

#include "core/datetime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace nuvar;

namespace {

// A data line at 2024-04-02 hh:mm with the soil temperature given; the index field is the
// file's own and is not compared.
std::string Line(int idx, const std::string& hhmm, const std::string& t1 = "21.5", int hum = 1234) {
    // For example Line(1, "10:15") gives "1;2024.04.02 10:15;4;21.5;22;23;1234;202;0;", nine
    // fields ending in ';', with t1 fourth and hum seventh.
    return std::to_string(idx) + ";2024.04.02 " + hhmm + ";4;" + t1 + ";22;23;" +
           std::to_string(hum) + ";202;0;";
}

// Ends every line, the last included, with CRLF, the ending WrittenTimes splits on; an empty list
// gives an empty text.
std::string Text(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines)
        s += l + "\r\n";
    return s;
}

// One input file: the name handed to AddText, whose digits carry the serial the report must show,
// and its lines before they are joined.
struct TInputFile {
    std::string name;
    std::vector<std::string> lines;
};

// The date-time field of each written line, and that the index field counts the rows.
std::vector<std::string> WrittenTimes(const std::string& out) {
    std::vector<std::string> times;
    size_t row = 0;
    // Only CRLF-terminated lines are read, so text after the last CRLF goes unchecked; row counts
    // from 0, so written lines must be numbered 0, 1, 2 whatever their input index.
    for (size_t s = 0, e; (e = out.find("\r\n", s)) != std::string::npos; s = e + 2, ++row) {
        const std::string line = out.substr(s, e - s);
        // a and b are the first two ';', so the date-time is the second field, taken exactly as
        // written, seconds included when present.
        const size_t a = line.find(';'), b = line.find(';', a + 1);
        EXPECT_EQ(line.substr(0, a), std::to_string(row)) << line;
        times.push_back(line.substr(a + 1, b - a - 1));
    }
    return times;
}

// One merge scenario with what Merge must write and report; damaged holds (file, line) places
// counted from 1, as in the damaged-lines case where each file's second line is broken.
struct TMergeCase {
    const char* what;
    std::vector<TInputFile> files;
    std::vector<std::string> times; // date-time fields written, in order
    size_t duplicates = 0;
    size_t conflicts = 0;
    size_t gaps = 0;
    std::vector<TLinePlace> damaged;
};

class MergeCases : public ::testing::TestWithParam<TMergeCase> {};

TEST_P(MergeCases, WritesEachRecordOnceInTimeOrder) {
    const TMergeCase& c = GetParam();
    TMerger merger;
    for (const auto& f : c.files)
        merger.AddText(f.name, Text(f.lines));
    std::string out;
    // The sink may be called more than once, so each piece is appended.
    const TMergeReport r = merger.Merge([&](std::string_view s) { out += s; });

    EXPECT_EQ(WrittenTimes(out), c.times);
    EXPECT_EQ(r.rows, c.times.size());
    EXPECT_EQ(r.duplicates, c.duplicates);
    // Conflicts and gaps are compared by count only.
    EXPECT_EQ(r.conflicts.size(), c.conflicts);
    EXPECT_EQ(r.gaps.size(), c.gaps);
    std::vector<TLinePlace> damaged;
    for (const auto& d : r.damaged)
        damaged.push_back(d.place);
    EXPECT_EQ(damaged, c.damaged);
    // kA and kB both carry 92170001 in their names, so every case expects this serial.
    EXPECT_EQ(r.serial, "92170001");
}

const std::string kA = "data_92170001_2024_04_02_0.csv";
const std::string kB = "data_92170001_2024_04_02_1.csv";

INSTANTIATE_TEST_SUITE_P(
    Merge, MergeCases,
    ::testing::Values(
        TMergeCase{"disjoint",
                   {{kA, {Line(0, "10:00"), Line(1, "10:15")}},
                    {kB, {Line(0, "10:30"), Line(1, "10:45")}}},
                   {"2024.04.02 10:00", "2024.04.02 10:15", "2024.04.02 10:30", "2024.04.02 10:45"},
                   0,
                   0,
                   0,
                   {}},
        // A resumed download repeats the records its first part already had.
        TMergeCase{"overlapping",
                   {{kA, {Line(0, "10:00"), Line(1, "10:15"), Line(2, "10:30")}},
                    {kB, {Line(0, "10:15"), Line(1, "10:30"), Line(2, "10:45")}}},
                   {"2024.04.02 10:00", "2024.04.02 10:15", "2024.04.02 10:30", "2024.04.02 10:45"},
                   2,
                   0,
                   0,
                   {}},
        TMergeCase{"identical",
                   {{kA, {Line(0, "10:00"), Line(1, "10:15")}},
                    {kB, {Line(0, "10:00"), Line(1, "10:15")}}},
                   {"2024.04.02 10:00", "2024.04.02 10:15"},
                   2,
                   0,
                   0,
                   {}},
        // Same time, other values: neither is the right one to drop.
        TMergeCase{"conflicting",
                   {{kA, {Line(0, "10:00"), Line(1, "10:15", "21.5")}},
                    {kB, {Line(0, "10:15", "19"), Line(1, "10:30")}}},
                   {"2024.04.02 10:00", "2024.04.02 10:15", "2024.04.02 10:15", "2024.04.02 10:30"},
                   0,
                   1,
                   0,
                   {}},
        TMergeCase{"unsorted input",
                   {{kA, {Line(0, "10:45"), Line(1, "10:00"), Line(2, "10:30"), Line(3, "10:15")}}},
                   {"2024.04.02 10:00", "2024.04.02 10:15", "2024.04.02 10:30", "2024.04.02 10:45"},
                   0,
                   0,
                   0,
                   {}},
        TMergeCase{"one file with a gap",
                   {{kA, {Line(0, "10:00"), Line(1, "10:15"), Line(2, "10:30"), Line(3, "11:30")}}},
                   {"2024.04.02 10:00", "2024.04.02 10:15", "2024.04.02 10:30", "2024.04.02 11:30"},
                   0,
                   0,
                   1,
                   {}},
        // Damaged lines are named with their file and line, never written or dropped silently.
        TMergeCase{"damaged lines",
                   {{kA, {Line(0, "10:00"), "1;2024.04.02 10:15;4;21", Line(2, "10:30")}},
                    {kB, {Line(0, "10:45"), "1;yesterday;4;21.5;22;23;1234;202;0;"}}},
                   {"2024.04.02 10:00", "2024.04.02 10:30", "2024.04.02 10:45"},
                   0,
                   0,
                   1, // where the damaged record was
                   {{kA, 2}, {kB, 2}}},
        // An empty download's file adds nothing and is no damage.
        TMergeCase{"empty download",
                   {{kA, {Line(0, "10:00")}}, {kB, {"File is empty"}}},
                   {"2024.04.02 10:00"},
                   0,
                   0,
                   0,
                   {}}),
    [](const ::testing::TestParamInfo<TMergeCase>& p) {
        // gtest names may hold only letters, digits and underscores, so spaces become underscores:
        // "one file with a gap" becomes "one_file_with_a_gap".
        std::string n = p.param.what;
        for (char& ch : n)
            if (ch == ' ') ch = '_';
        return n;
    });

TEST(Merge, RefusesFilesOfAnotherLogger) {
    struct TCase {
        std::string second;
        std::vector<std::string> lines;
        const char* message;
    } const cases[] = {
        {"data_92170002_2024_04_02_0.csv", {Line(0, "10:30")}, "different loggers"},
        // Same serial in the name, but the records are of a thermometer.
        {kB, {"0;2024.04.02 10:30;4;21.5;-200;-200;0;204;0;"}, "different logger kinds"},
    };
    // Each case uses a fresh merger already holding kA, so only the second AddText can be refused.
    for (const auto& c : cases) {
        TMerger merger;
        merger.AddText(kA, Text({Line(0, "10:00")}));
        try {
            merger.AddText(c.second, Text(c.lines));
            ADD_FAILURE() << c.second << " was accepted";
        } catch (const EMergeError& e) {
            // The message must contain the case's phrase, which tells the two refusals apart.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// Files of other date layouts become one layout: the merged file must read one way.
TEST(Merge, MixedDateLayoutsAreWrittenInOne) {
    // kA is written year first without seconds, kB's lines day first; the merged output must use
    // one layout for all four.
    TMerger merger;
    merger.AddText(kA, Text({Line(0, "10:00"), Line(1, "10:15")}));
    merger.AddText(kB, Text({"0;13.04.2024 10:30;4;21.5;22;23;1234;202;0;",
                             "1;13.04.2024 10:45;4;21.5;22;23;1234;202;0;"}));
    std::string out;
    const auto r = merger.Merge([&](std::string_view s) { out += s; });
    // The fields gain seconds, and day-first dates turn year first, 13.04.2024 becoming
    // 2024.04.13; the single-layout cases above keep the input text unchanged.
    EXPECT_EQ(WrittenTimes(out),
              (std::vector<std::string>{"2024.04.02 10:00:00", "2024.04.02 10:15:00",
                                        "2024.04.13 10:30:00", "2024.04.13 10:45:00"}));
    EXPECT_TRUE(r.damaged.empty());
}

TEST(Merge, NothingToJoinWritesAnEmptyDownloadsFile) {
    TMerger merger;
    merger.AddText(kA, Text({"File is empty"}));
    std::string out;
    const auto r = merger.Merge([&](std::string_view s) { out += s; });
    // With no records the output is that single marker line plus CRLF, and no rows or gaps are
    // reported.
    EXPECT_EQ(out, "File is empty\r\n");
    EXPECT_EQ(r.rows, 0u);
    EXPECT_TRUE(r.gaps.empty());
}

// FindGaps takes the record times in seconds, returns the usual step through its second argument,
// and returns one entry per gap with its missing count.
TEST(Merge, GapsAreLongerThanOneAndAHalfUsualSteps) {
    struct TCase {
        std::vector<int64_t> seconds;
        int64_t step;
        std::vector<int64_t> missing; // per gap
    } const cases[] = {
        {{}, 0, {}},
        {{0}, 0, {}},
        {{0, 900, 1800, 2700}, 900, {}},
        // 1.5 steps exactly is no gap; a little more is.
        {{0, 900, 1800, 3150, 4050, 5850}, 900, {1}},
        {{0, 900, 1800, 3151, 4051}, 900, {1}},
        // Repeated times are one time; the step is the median, not the smallest.
        {{0, 0, 600, 1500, 2400, 3300, 3300, 7500}, 900, {4}},
    };
    // In the fourth case the steps are 900, 900, 1350, 900 and 1800, median 900; 1350 is exactly
    // 1.5 × 900 and is no gap, while 1800 is one, missing one time. In the last case the repeated
    // 0 and 3300 count once, leaving steps 600, 900, 900, 900 and 4200, median 900, and the 4200 s
    // hole counts 4 missing.
    for (const auto& c : cases) {
        // Starting at -1 shows that FindGaps writes step even for empty or single input, where it
        // is 0.
        int64_t step = -1;
        const auto gaps = FindGaps(c.seconds, step);
        EXPECT_EQ(step, c.step);
        std::vector<int64_t> missing;
        for (const auto& g : gaps)
            missing.push_back(g.missing);
        EXPECT_EQ(missing, c.missing) << c.seconds.size();
    }
}

} // namespace
