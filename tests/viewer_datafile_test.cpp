/*
 * Tests how the viewer reads logger CSV data files. Most tests write a synthetic file into a
 * TScratch folder, load it through a TLogModel inside TModel, and check the rows, the records
 * captured from the AddToGraph hook, the tick range, the warnings and the data module's table.
 * Others call the free parsing helpers directly: date-order detection and guessing, number and
 * line parsing, kind from mvs, and ordered parsing on worker threads. The rest cover file
 * summaries, folder scans and sorting, "Fix Time" copies written as conv_ files, and the command
 * line's light loads, which must match full loads in what they draw and write.
 */
#include "viewer/data_file.h"
#include "viewer/date_format.h"
#include "viewer/log_model.h"

#include "core/datetime.h"
#include "core/format.h"
#include "store/data_module.h"
#include "viewer_test_util.h"

#include <gtest/gtest.h>

using namespace nuvar;
using viewer_test::kQuarter;
using viewer_test::Series;
using viewer_test::TScratch;

namespace {

// A TLogModel wired to its own data module and calibration, plus every record the model hands to
// the graph. dmd and calib are declared before model because members are built in declaration
// order and model{dmd, calib} takes references to them.
struct TModel {
    Tdmd dmd;
    TCalib calib;
    TLogModel model{dmd, calib};
    std::vector<TMereni> drawn;
    TModel() {
        // The hook captures this, so the TModel must stay where it was built for as long as the
        // model can draw.
        model.Events.AddToGraph = [this](const TMereni& m) { drawn.push_back(m); };
    }
};

// Day 2 and month 4 are both 12 or less, so the first date alone cannot tell day from month.
const TDateTime kStart = EncodeDateTime(2024, 4, 2, 14, 45);

// Each written file is three days of quarter-hour data starting on 2 April, so the order of day
// and month can only come from samples a day apart.
struct TWritten {
    const char* name;
    const char* datePattern;
    char fieldSep;
    char decimal;
    bool trailingSep;
    // The date part order that DetectDateFormat is expected to report for this layout.
    std::array<TDatePart, 3> order;
};

// FormatGeneral writes v with the given decimal character, so the same values come out with '.' or
// ',' as the case asks.
std::string Number(double v, char decimal) {
    return FormatGeneral(v, decimal);
}

// 300 quarter-hour lines, that is 75 hours from 2 April 14:45, so they cross two midnights. The
// fields are the index, the date, 4, t1, t2 = 22, t3 = -3.0625, a count of 1000 + i, 202 and 0. t1
// cycles in steps of 0.0625: for i = 5, 5 % 4 = 1 gives 21.5625.
std::vector<std::string> WrittenFile(const TWritten& w) {
    return Series(300, kStart, kQuarter, [&](int i, TDateTime t) {
        const char s = w.fieldSep;
        std::string line = std::to_string(i) + s + FormatDateTime(w.datePattern, t) + s + "4" + s +
                           Number(21.5 + (i % 4) * 0.0625, w.decimal) + s + Number(22, w.decimal) +
                           s + Number(-3.0625, w.decimal) + s + std::to_string(1000 + i) + s +
                           "202" + s + "0";
        if (w.trailingSep) line += s;
        return line;
    });
}

} // namespace

// Each case writes the same series with a different date pattern, separator and decimal character,
// then loads it and checks the values and the detected order.
TEST(ViewerDataFile, EveryWrittenLayoutLoadsWithTheRightDayAndMonth) {
    const TWritten cases[] = {
        {"default writer", "yyyy.mm.dd hh:nn", ';', '.', true, {dpYear, dpMonth, dpDay}},
        {"comma fields", "yyyy.mm.dd hh:nn", ',', '.', true, {dpYear, dpMonth, dpDay}},
        {"decimal comma", "yyyy.mm.dd hh:nn", ';', ',', true, {dpYear, dpMonth, dpDay}},
        {"day first", "dd.mm.yyyy hh:nn:ss", ';', '.', true, {dpDay, dpMonth, dpYear}},
        {"day first slash", "dd/mm/yyyy hh:nn", ';', ',', false, {dpDay, dpMonth, dpYear}},
        {"US 12-hour", "mm/dd/yyyy hh:nn:ss AM/PM", ',', '.', false, {dpMonth, dpDay, dpYear}},
        {"US short", "m/d/yyyy h:nn", ',', '.', false, {dpMonth, dpDay, dpYear}},
        {"year first slash", "yyyy/mm/dd hh:nn", ';', '.', true, {dpYear, dpMonth, dpDay}},
    };
    for (const auto& w : cases) {
        SCOPED_TRACE(w.name);
        TScratch dir;
        // The name's digits give the serial; the loaded kind is expected to be dNuvar4 for every
        // layout.
        const auto path = dir.WriteLines("data_92170001_2024_04_02_0.csv", WrittenFile(w));
        TModel t;
        t.model.LoadDataFile(path, false, -1, -1);
        EXPECT_EQ(t.model.DeviceType(), dNuvar4);
        ASSERT_EQ(t.model.Rows().size(), 300u);
        // Index 96 is exactly one day after the start, 3 April 14:45; 299 is the last line.
        for (int i : {0, 95, 96, 97, 299}) {
            EXPECT_DOUBLE_EQ(t.model.Rows()[i].dateTime, kStart + i * kQuarter) << "line " << i;
            EXPECT_EQ(t.drawn[i].t1, 21.5 + (i % 4) * 0.0625);
            EXPECT_EQ(t.drawn[i].t3, -3.0625);
            EXPECT_EQ(t.drawn[i].hum, 1000 + i);
            EXPECT_EQ(t.drawn[i].idx, i);
        }
        // The tick range comes from the count column: 1000 + 0 through 1000 + 299.
        EXPECT_EQ(t.model.Ticks().fMinTick, 1000);
        EXPECT_EQ(t.model.Ticks().fmaxTick, 1299);
        EXPECT_EQ(t.model.MinRawText(), "1000");

        // The file is read a second time and run through DetectDateFormat directly, so the order
        // is checked apart from the load.
        TTextLines text;
        ReadTextFile(path, text);
        TDateFormat f;
        ASSERT_TRUE(DetectDateFormat(text.lines, f));
        EXPECT_EQ(f.Order, w.order);
        // Every record also went to the data module's table.
        EXPECT_EQ(t.dmd.WithMereni([](TMereniTable& tb) { return tb.RecordCount(); }), 300u);
    }
}

// Checked-in spreadsheet exports. Both hold 200 records; the last one is 199 quarter hours after 2
// April 14:45, that is 49 h 45 min later, 4 April 16:30.
TEST(ViewerDataFile, SpreadsheetFixturesLoad) {
    struct TCase {
        const char* file;
        TDateTime last;
    };
    const TCase cases[] = {
        {"data_92170011_2024_04_02_0.csv", EncodeDateTime(2024, 4, 4, 16, 30)},
        {"data_92170012_2024_04_02_0.csv", EncodeDateTime(2024, 4, 4, 16, 30)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TModel t;
        const std::string path = std::string(NUVAR_TEST_DATA) + "/viewer/" + c.file;
        // The summary is read before the load, and both are expected to agree on count, span and
        // kind.
        const TFileSummary s = t.model.ReadFileSummary(path);
        EXPECT_EQ(s.count, 200);
        EXPECT_DOUBLE_EQ(s.dataFrom, kStart);
        EXPECT_DOUBLE_EQ(s.dataInto, c.last);
        EXPECT_EQ(s.devType, dNuvar4);
        t.model.LoadDataFile(path, false, -1, -1);
        ASSERT_EQ(t.drawn.size(), 200u);
        // 37 quarter hours after 14:45 is 9 h 15 min later, exactly midnight of 3 April.
        EXPECT_DOUBLE_EQ(t.drawn[37].dateTime, kStart + 37 * kQuarter); // 00:00 is 12 AM
        EXPECT_DOUBLE_EQ(t.drawn[1].t1, 21.5625);
        EXPECT_DOUBLE_EQ(t.drawn[1].t3, -3.0625);
        EXPECT_EQ(t.model.Serial.size(), 8u);
    }
}

// With every line on the same date, detection gives up and GuessDateFormat decides from one date
// string alone.
TEST(ViewerDataFile, SameDayFilesFallBackToTheGuess) {
    struct TCase {
        const char* dateTime;
        std::array<TDatePart, 3> order;
        const char* longDate;
    };
    const TCase cases[] = {
        {"2024.04.02 10:15", {dpYear, dpMonth, dpDay}, "yyyy.mm.dd hh:nn:ss"},
        {"02.04.2024 10:15", {dpMonth, dpDay, dpYear}, "mm.dd.yyyy hh:nn"},
        {"04/02/2024 02:45 PM", {dpMonth, dpDay, dpYear}, "mm/dd/yyyy hh:nn:ss AMPM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dateTime);
        // A trailing separator is used, as in the default writer's lines.
        const std::string line = std::string("0;") + c.dateTime + ";4;20;20;20;100;202;0;";
        std::vector<std::string_view> lines{line, line, line};
        TDateFormat f;
        EXPECT_FALSE(DetectDateFormat(lines, f));
        GuessDateFormat(c.dateTime, f);
        EXPECT_EQ(f.Order, c.order);
        EXPECT_EQ(f.LongDateFormat, c.longDate);
    }
}

TEST(ViewerDataFile, DailyDataOverAMonthEndIsNotReadAsDayFirst) {
    // Daily values: the sample a day-step later has month and day changed at once, and only
    // the day of a later sample (16 > 12) tells the order.
    const auto lines = Series(400, EncodeDateTime(2024, 1, 2, 12, 0), 1.0, [](int i, TDateTime t) {
        return std::to_string(i) + ";" + FormatDateTime("yyyy.mm.dd hh:nn", t) +
               ";4;1;2;3;500;202;0;";
    });
    // The string_views point into lines, which must outlive them.
    std::vector<std::string_view> views(lines.begin(), lines.end());
    TDateFormat f;
    ASSERT_TRUE(DetectDateFormat(views, f));
    EXPECT_EQ(f.ShortDateFormat, "yyyy.mm.dd");
}

// Dash-separated dates throw EDateFormatError. Letters inside a date only make detection fail, and
// f is left as it was.
TEST(ViewerDataFile, DetectionErrors) {
    const std::string iso = "0;2024-04-02 10:15;4;20;20;20;100;202;0;";
    std::vector<std::string_view> lines{iso, iso};
    TDateFormat f;
    EXPECT_THROW(DetectDateFormat(lines, f), EDateFormatError);
    EXPECT_THROW(FindDayPosition("2024-04-02", "2024-04-03"), EDateFormatError);

    const std::string letters = "0;2024.0x.02 10:15;4;20;20;20;100;202;0;";
    std::vector<std::string_view> bad{letters, letters};
    const TDateFormat before = f;
    EXPECT_FALSE(DetectDateFormat(bad, f));
    EXPECT_EQ(f, before);
}

// FindDayPosition gives the index of the date field that changes between two dates a day apart: 2
// when the year comes first, 0 when the day does, 1 for US order. It gives -1 when the year
// changes, when the dates are equal, or when a date does not parse.
TEST(ViewerDataFile, FindDayPosition) {
    struct TCase {
        const char *a, *b;
        int pos;
    };
    const TCase cases[] = {
        {"2024.04.02", "2024.04.03", 2},  {"02.04.2024", "03.04.2024", 0},
        {"04/02/2024", "04/03/2024", 1},  {"2024.04.02", "2025.04.02", -1},
        {"2024.04.02", "2024.04.02", -1}, {"2024.04.02", "2024.04.x", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FindDayPosition(c.a, c.b), c.pos) << c.a << " " << c.b;
}

// ParseNumber adopts the decimal character it meets. After "21,5", sep stays ',' even for "22",
// which has none.
TEST(ViewerDataFile, ParseNumberKeepsTheSeparatorItFound) {
    char sep = '.';
    double v = 0;
    ASSERT_TRUE(ParseNumber("21,5", sep, v));
    EXPECT_EQ(v, 21.5);
    EXPECT_EQ(sep, ',');
    ASSERT_TRUE(ParseNumber("22", sep, v));
    EXPECT_EQ(sep, ',');
    // A number holding both characters fails, as do text and "inf". Surrounding blanks, a sign and
    // an exponent are accepted.
    EXPECT_FALSE(ParseNumber("1,234.5", sep, v));
    EXPECT_FALSE(ParseNumber("abc", sep, v));
    EXPECT_FALSE(ParseNumber("inf", sep, v));
    ASSERT_TRUE(ParseNumber(" -3.0625 ", sep, v));
    EXPECT_EQ(v, -3.0625);
    ASSERT_TRUE(ParseNumber("+1e-3", sep, v));
    EXPECT_EQ(v, 0.001);
}

// ParseDataLine fills the one record it is given, so values from an earlier line can remain in
// later ones.
TEST(ViewerDataFile, OneRecordServesAllLinesOfALoad) {
    TDateFormat f;
    TMereni m;
    TTickRange ticks;
    // An unreadable t2 ("x") becomes -100, and the ninth field is the error flag.
    ASSERT_EQ(ParseDataLine("0;2024.04.02 14:45;4;21.5;x;-3;1234;202;7;", f, m, ticks), lrRecord);
    EXPECT_EQ(m.t2, -100.0);
    EXPECT_EQ(m.ErFlag, 7);
    EXPECT_EQ(m.hh, 14);
    const TDateTime first = m.dateTime;
    // A date that does not parse keeps the date-time; the fields are those of day 0.
    ASSERT_EQ(ParseDataLine("1;garbage;4;21.5;22;-3;0;205", f, m, ticks), lrRecord);
    EXPECT_EQ(m.dateTime, first);
    EXPECT_EQ(m.year, 1899);
    EXPECT_EQ(m.ErFlag, 0);
    EXPECT_EQ(m.mvs, 205);
    EXPECT_EQ(ticks.fMinTick, 1234); // a count of 0 does not count
    // Cut and blank lines leave the record alone.
    EXPECT_EQ(ParseDataLine("2;2024.04.02 15:00;4;21.5", f, m, ticks), lrShort);
    EXPECT_EQ(ParseDataLine("   ", f, m, ticks), lrEmpty);
    EXPECT_EQ(m.mvs, 205);
}

// 205 maps to dAD, 204 to dTermoChron and 207 to d97. 0, 42 and 200 all map to dNuvar3, and 250 to
// dUnknown.
TEST(ViewerDataFile, KindFromMvs) {
    const std::pair<int, TDeviceType> cases[] = {{205, dAD},     {204, dTermoChron}, {207, d97},
                                                 {0, dNuvar3},   {42, dNuvar3},      {200, dNuvar3},
                                                 {250, dUnknown}};
    for (auto [mvs, kind] : cases)
        EXPECT_EQ(DeviceTypeFromMvs(mvs), kind) << mvs;
    EXPECT_EQ(DevIdText(dAD), "denH");
    EXPECT_EQ(DevIdText(dUnknown), "Unkn");
}

// A cut line is warned about and skipped, a blank line is skipped without a warning, and a bad
// number is drawn as -100.
TEST(ViewerDataFile, BadLinesAreSkippedAndTheLoadGoesOn) {
    TScratch dir;
    const auto path = dir.WriteLines("data_9217000A_2024_04_02_0.csv",
                                     {"0;2024.04.02 14:45;4;21.5;22;23;1000;205;0;",
                                      "1;2024.04.02 15:00;4;21.5", // cut line
                                      "", "3;2024.04.02 15:30;4;21.5;xx;23;1001;205",
                                      "4;2024.04.02 15:45;4;21.5;22;23;1002;205;3;"});
    TModel t;
    t.model.LoadDataFile(path, false, -1, -1);
    EXPECT_EQ(t.model.Serial, "0");
    EXPECT_EQ(t.model.DeviceType(), dAD);
    // Of five lines, index 0, 3 and 4 are drawn; the line with "xx" is drawn[1].
    ASSERT_EQ(t.drawn.size(), 3u);
    EXPECT_EQ(t.drawn[1].idx, 3);
    EXPECT_EQ(t.drawn[1].t2, -100.0);
    EXPECT_EQ(t.drawn[1].ErFlag, 0);
    EXPECT_EQ(t.drawn[2].ErFlag, 3);
    ASSERT_EQ(t.model.LoadWarnings().size(), 1u);
    EXPECT_NE(t.model.LoadWarnings()[0].find("line 2"), std::string::npos);

    // A record followed by nothing but short lines: the first ones are named, the rest counted.
    std::vector<std::string> lines(501, "\x01\x02;\x7f;garbage");
    lines[0] = "0;2024.04.02 14:45;4;21.5;22;23;1000;205;0;";
    const auto junk = dir.WriteLines("data_9217000B_2024_04_02_0.csv", lines);
    t.model.LoadDataFile(junk, false, -1, -1);
    ASSERT_EQ(t.model.LoadWarnings().size(), 21u);
    EXPECT_NE(t.model.LoadWarnings()[19].find("line 21:"), std::string::npos);
    EXPECT_NE(t.model.LoadWarnings()[20].find(": 480 more lines with fewer than 8 fields"),
              std::string::npos);

    // A cut first line neither stops the summary nor hides the kind.
    const auto cut = dir.WriteLines("data_92170001_x.csv",
                                    {"0;2024.04.02 14:45;4", "1;2024.04.02 15:00;4;1;2;3;4;205;0;",
                                     "2;2024.04.02 15:15;4;1;2;3;4;205;0;"});
    // The summary counts all three lines, and it takes dAD from mvs 205 of the later records.
    const TFileSummary s = t.model.ReadFileSummary(cut);
    EXPECT_EQ(s.count, 3);
    EXPECT_EQ(s.devType, dAD);
}

// A file whose write stopped early ends in the middle of a line: the load and the summary say
// so, a whole file (also one with blank lines at the end) does not.
TEST(ViewerDataFile, ALastLineWithoutLineEndIsReported) {
    // Content is written raw so the line ends are exact. Ending in CRLF, even after a blank line,
    // is whole; ending mid-field or with CR but no LF is cut.
    TScratch dir;
    const std::string whole =
        "0;2024.04.02 14:45;4;1;2;3;4;202;0;\r\n1;2024.04.02 15:00;4;1;2;3;4;202;0;\r\n";
    struct Case {
        const char* name;
        std::string content;
        bool cut;
    };
    const Case cases[] = {
        {"whole", whole, false},
        {"blank end", whole + "\r\n", false},
        {"cut in a field", whole + "2;2024.04.02 15:1", true},
        {"cut before LF", whole + "2;2024.04.02 15:15;4;1;2;3;4;202;0;\r", true},
    };
    // One model and one file name serve all cases. Each case overwrites the file, and the scan is
    // expected to list just that one file.
    TModel t;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.Write("data_92170001_2024_04_02_0.csv", c.content);
        EXPECT_EQ(t.model.ReadFileSummary(path).cutLastLine, c.cut);
        t.model.LoadDataFile(path, false, -1, -1);
        bool warned = false;
        for (const auto& w : t.model.LoadWarnings())
            warned = warned || w == "data_92170001_2024_04_02_0.csv: the last line has no line "
                                    "end: the file may be cut off";
        EXPECT_EQ(warned, c.cut);
        // The folder scan's list also carries the cut flag per file.
        t.model.ScanDataFolder(dir.Path(), nullptr, false);
        ASSERT_EQ(t.model.FileList().size(), 1u);
        EXPECT_EQ(t.model.FileList()[0].cutLastLine, c.cut);
    }
}

// With -1 for both bounds every record is drawn; here bounds of 2 and 3 April are given.
TEST(ViewerDataFile, DateRangeOfALoad) {
    TScratch dir;
    const auto path = dir.WriteLines(
        "data_92170001_2024_04_02_0.csv",
        {"0;2024.04.01 23:58:30;4;1;2;3;4;202;0;", "1;2024.04.01 23:59:30;4;1;2;3;4;202;0;",
         "2;2024.04.03 23:59:50;4;1;2;3;4;202;0;", "3;2024.04.03 23:59:55;4;1;2;3;4;202;0;"});
    TModel t;
    t.model.LoadDataFile(path, false, EncodeDateTime(2024, 4, 2), EncodeDateTime(2024, 4, 3));
    // Of the four records only index 1 (1 April 23:59:30) and index 2 (3 April 23:59:50) are
    // drawn.
    ASSERT_EQ(t.drawn.size(), 2u);
    EXPECT_EQ(t.drawn[0].idx, 1);
    EXPECT_EQ(t.drawn[1].idx, 2);
    // Out of range still reaches the data module's table.
    EXPECT_EQ(t.dmd.WithMereni([](TMereniTable& tb) { return tb.RecordCount(); }), 4u);
}

// A one-line file is expected to give a count of 0. Blank lines at the end still count, but
// dataInto comes from the last dated line.
TEST(ViewerDataFile, SummaryOfShortAndPaddedFiles) {
    TScratch dir;
    TModel t;
    const auto one = dir.WriteLines("data_1.csv", {"0;2024.04.02 14:45;4;1;2;3;4;202;0;"});
    EXPECT_EQ(t.model.ReadFileSummary(one).count, 0);
    const auto padded =
        dir.WriteLines("data_2.csv", {"0;2024.04.02 14:45;4;1;2;3;4;202;0;",
                                      "1;2024.04.05 10:00;4;1;2;3;4;202;0;", "", "  "});
    const TFileSummary s = t.model.ReadFileSummary(padded);
    EXPECT_EQ(s.count, 4);
    EXPECT_DOUBLE_EQ(s.dataInto, EncodeDateTime(2024, 4, 5, 10, 0));
    // A missing file makes the summary throw std::runtime_error.
    EXPECT_THROW(t.model.ReadFileSummary(dir.File("missing.csv")), std::runtime_error);
}

// Only regular files named data_….csv are listed. The conv_ copy, the capitalised "Data_", the
// .txt file and the directory named like a data file are left out.
TEST(ViewerDataFile, FolderScan) {
    TScratch dir;
    const std::string good =
        "0;2024.04.02 14:45;4;1;2;3;4;204;0;\r\n1;2024.04.03 14:45;4;1;2;3;4;204;0;\r\n";
    dir.Write("data_92170002_b.csv", good);
    dir.Write("data_92170001_a.csv", good);
    dir.Write("data_92170003_iso.csv", "0;2024-04-02 14:45;4;1;2;3;4;204;0;\r\n1;x;y\r\n");
    dir.Write("conv_data_92170001_a.csv", good);
    dir.Write("Data_92170004.csv", good);
    dir.Write("data_92170005.txt", good);
    std::filesystem::create_directory(dir.File("data_dir.csv"));

    TModel t;
    std::vector<std::string> messages;
    t.model.Events.Message = [&](const std::string& m, const std::string&) {
        messages.push_back(m);
    };
    std::vector<std::string> names;
    t.model.ScanDataFolder(dir.Path(), &names, false);
    // Names come back sorted, although b was written before a.
    ASSERT_EQ(names, (std::vector<std::string>{"data_92170001_a.csv", "data_92170002_b.csv",
                                               "data_92170003_iso.csv"}));
    // The dash-dated file is listed with count 0 and reported once through Message.
    EXPECT_EQ(t.model.TotalFileCount(), 3);
    const auto& items = t.model.FileList();
    EXPECT_EQ(items[0].index, 1);
    EXPECT_EQ(items[0].serial, "92170001");
    EXPECT_EQ(items[0].count, 2);
    EXPECT_EQ(items[0].devType, dTermoChron);
    // The 2-line file's last record is dated 3 April, shown as "03.04.2024".
    EXPECT_EQ(FileCellText(items[0], fcDataInto), "03.04.2024");
    EXPECT_EQ(items[2].count, 0); // listed although its dates have no separator
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("Cannot find separator"), std::string::npos);
    // The last found is on top and becomes the current file, not loaded.
    EXPECT_EQ(t.model.FileRows().front(), 2u);
    EXPECT_EQ(t.model.DataFile(), "data_92170003_iso.csv");

    // Sorting twice by one column reverses the order: first count 0 is on top, then count 2.
    t.model.SortFileList(fcCount);
    EXPECT_EQ(items[t.model.FileRows().front()].count, 0);
    t.model.SortFileList(fcCount);
    EXPECT_EQ(items[t.model.FileRows().front()].count, 2);

    // Scanning an empty folder clears the list but keeps the current file name.
    TScratch empty;
    t.model.ScanDataFolder(empty.Path(), nullptr, false);
    EXPECT_TRUE(t.model.FileList().empty());
    EXPECT_EQ(t.model.DataFile(), "data_92170003_iso.csv");
}

// A trailing '/' is dropped. A folder that does not exist throws EViewerError and keeps the
// earlier folder.
TEST(ViewerDataFile, DataFolderMustExist) {
    TModel t;
    TScratch dir;
    t.model.SetDataFolder(dir.Path() + "/");
    EXPECT_EQ(t.model.DataFolder(), dir.Path());
    EXPECT_THROW(t.model.SetDataFolder(dir.File("nothing")), EViewerError);
    EXPECT_EQ(t.model.DataFolder(), dir.Path());
}

// Three files with day-first dates, seconds and mixed decimal characters. With convert set, each
// gets a conv_ copy in the data module's date format.
TEST(ViewerDataFile, FixTimeRewritesEveryFileOfAFolder) {
    TScratch dir;
    for (int k = 1; k <= 3; ++k)
        dir.WriteLines("data_9217000" + std::to_string(k) + ".csv",
                       {"0;13.04.2024 14:45:00;4;21.5;22;-3.0625;1234;202;0;",
                        "1;14.04.2024 14:45:00;4;21,5;22;-3,0625;1234;202;0;",
                        "2;15.04.2024 14:45:00;4;21.5;22;-3.0625;1234;202;0;",
                        "3;1899.12.30 00:00;4;21.5;22;-3.0625;1234;202;0;"});
    TModel t;
    t.dmd.SetDateTimeFormat("yyyy.mm.dd hh:nn");
    t.model.ScanDataFolder(dir.Path(), nullptr, true);
    ASSERT_EQ(t.model.ConvertedFiles().size(), 3u);
    const auto lines = viewer_test::ReadLines(dir.File("conv_data_92170002.csv"));
    ASSERT_EQ(lines.size(), 4u);
    // The copy drops the seconds and writes '.' as the decimal character even where the source had
    // ','.
    EXPECT_EQ(lines[0], "0;2024.04.13 14:45;4;21.5;22;-3.0625;1234;202;0;");
    EXPECT_EQ(lines[1], "1;2024.04.14 14:45;4;21.5;22;-3.0625;1234;202;0;");
    EXPECT_EQ(lines[3], ""); // a line outside the years 2001 to 2099 stays, empty
    // conv_ files are not data files.
    t.model.ScanDataFolder(dir.Path(), nullptr, false);
    EXPECT_EQ(t.model.FileList().size(), 3u);
}

// 50000 lines. Index i has count i and t1 = i % 50, so each drawn record can be matched to its
// line.
TEST(ViewerDataFile, LargeFilesParseOnWorkerThreadsInLineOrder) {
    // Enough lines for several chunks and threads; every 1000th line has a date that does not
    // parse, so its record must carry the date of the line before it.
    TScratch dir;
    const auto lines = Series(50000, kStart, kQuarter, [](int i, TDateTime t) {
        return std::to_string(i) + ";" +
               (i % 1000 == 500 ? std::string("bad") : FormatDateTime("yyyy.mm.dd hh:nn", t)) +
               ";4;" + std::to_string(i % 50) + ";2;3;" + std::to_string(i) + ";202;0;";
    });
    const auto path = dir.WriteLines("data_92170001.csv", lines);
    TModel t;
    int progressCalls = 0;
    t.model.Events.Progress = [&](int, int) {
        ++progressCalls;
        return true;
    };
    t.model.LoadDataFile(path, false, -1, -1);
    ASSERT_EQ(t.drawn.size(), 50000u);
    // Pairs such as 499/500 and 8191/8192 check neighbouring lines. 500 and 30500 are lines with
    // bad dates.
    for (int i : {0, 499, 500, 8191, 8192, 30500, 49999}) {
        EXPECT_EQ(t.drawn[i].idx, i);
        EXPECT_EQ(t.drawn[i].hum, i);
        const int dated = i % 1000 == 500 ? i - 1 : i;
        EXPECT_DOUBLE_EQ(t.drawn[i].dateTime, kStart + dated * kQuarter) << i;
    }
    EXPECT_GT(progressCalls, 2);
    const auto rows = t.dmd.WithMereni([](TMereniTable& tb) { return tb.Rows(); });
    ASSERT_EQ(rows.size(), 50000u);
    EXPECT_EQ(rows[30500].idx, 30500);
    EXPECT_DOUBLE_EQ(rows[30500].datetime, kStart + 30499 * kQuarter);

    // Cancelled through the progress: the load stops and keeps what it has.
    TModel c;
    // Progress returning false once pos reaches 10000 cancels the load. At least 10000 rows
    // remain, but not all 50000.
    c.model.Events.Progress = [](int pos, int) { return pos < 10000; };
    c.model.LoadDataFile(path, false, -1, -1);
    EXPECT_LT(c.model.Rows().size(), 50000u);
    EXPECT_GE(c.model.Rows().size(), 10000u);

    // A consumer that fails stops the others and its error comes out.
    TTextLines text;
    ReadTextFile(path, text);
    std::vector<TParsedLine> parsed;
    // The second consumer throws for any range that does not start at 0. ParseLinesOrdered, run
    // with 4 threads, is expected to pass the exception out.
    std::vector<TLineConsumer> consumers{[](size_t, size_t) { return true; },
                                         [](size_t from, size_t) -> bool {
                                             if (from > 0) throw std::runtime_error("sink failed");
                                             return true;
                                         }};
    EXPECT_THROW(ParseLinesOrdered(text.lines, TDateFormat{}, parsed, consumers, 4),
                 std::runtime_error);
}

// The command line's light loads (no table rows, no data module table) must draw and write what
// a full load does: a file with a hole, duplicates, suspect values, a blank, a short and an
// unreadable line, loaded as the graph, as "Fix Time" and as a calibration.
TEST(ViewerDataFile, ALightLoadDrawsAndWritesWhatAFullLoadDoes) {
    // 9000 quarter-hour lines with defects on a fixed pattern. i % 2000 == 1999 repeats the
    // previous time, every line after 5000 is shifted three quarters later, i % 3001 == 3000 has
    // t1 = -85 and count 3, and i % 4000 == 0 has error flag 34.
    TScratch dir;
    auto lines = Series(9000, kStart, kQuarter, [](int i, TDateTime t) {
        if (i % 2000 == 1999) t -= kQuarter;   // a duplicate time stamp
        if (i > 5000) t += 3 * kQuarter;       // a hole
        const bool suspect = i % 3001 == 3000; // a cold probe and a dry count
        return std::to_string(i) + ";" + FormatDateTime("yyyy.mm.dd hh:nn", t) + ";4;" +
               (suspect ? std::string("-85") : std::to_string(10 + i % 17)) + ";2.5;3;" +
               std::to_string(suspect ? 3 : 900 + i % 700) + ";202;" + (i % 4000 ? "0" : "34") +
               ";";
    });
    // One blank, one short and one undatable line. The undatable line is still drawn.
    lines[100] = "";
    lines[200] = "200;2024.04.04 16:00;4;21";
    lines[300] = "300;garbage;4;1;2;3;1000;202;0;";
    const auto path = dir.WriteLines("data_92170001_2024_04_02_0.csv", lines);

    struct TCase {
        const char* what;
        bool convert, calibrate;
    };
    const TCase cases[] = {
        {"graph", false, false}, {"fix time", true, false}, {"calibration", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        struct TResult {
            std::vector<TMereni> drawn;
            std::string copy;
            std::vector<std::string> warnings;
            std::string minRaw, maxRaw;
        };
        // Each call builds a fresh model. Overwrites are confirmed so the second load can replace
        // the conv_ copy the first one wrote.
        auto load = [&](bool light) {
            TModel t;
            t.model.LoadTableRows = !light;
            t.model.LoadDataModule = !light;
            t.model.Events.ConfirmOverwrite = [](const std::string&) { return true; };
            if (c.calibrate) {
                // The soil table file does not exist, yet a soil is expected to be selected before
                // it is applied and the file calibrated.
                t.model.LoadSoilTable(dir.File("none.txt"));
                EXPECT_TRUE(t.model.SelectedSoil.has_value());
                t.model.ApplySoil(atTabShown);
                t.model.CalibrateFile(path);
            } else {
                t.model.LoadDataFile(path, c.convert, -1, -1);
            }
            if (light) {
                EXPECT_TRUE(t.model.Rows().empty());
                EXPECT_EQ(t.dmd.WithMereni([](TMereniTable& tb) { return tb.RecordCount(); }), 0u);
            } else {
                EXPECT_EQ(t.model.Rows().size(), t.drawn.size());
            }
            TResult r{
                t.drawn, {}, t.model.LoadWarnings(), t.model.MinRawText(), t.model.MaxRawText()};
            if (c.convert)
                r.copy = viewer_test::ReadFile(dir.File("conv_data_92170001_2024_04_02_0.csv"));
            return r;
        };
        const TResult full = load(false);
        const TResult light = load(true);
        // 9000 lines less the blank and the short one.
        ASSERT_EQ(full.drawn.size(), 8998u); // the blank and the short line draw nothing
        EXPECT_TRUE(full.drawn == light.drawn);
        EXPECT_EQ(full.copy, light.copy);
        EXPECT_EQ(full.warnings, light.warnings);
        EXPECT_EQ(full.minRaw, light.minRaw);
        EXPECT_EQ(full.maxRaw, light.maxRaw);
        if (c.convert) {
            // The copy keeps all 9000 lines, the blank and the short one included.
            EXPECT_EQ(std::count(full.copy.begin(), full.copy.end(), '\n'), 9000);
        }
    }
}
