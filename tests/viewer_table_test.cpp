/*
 * Checks the viewer's averaging windows, the table rows and row-file lines TLogModel produces, and
 * the table helpers for cell text, column visibility, header sorting and multi-threaded row-file
 * text. At builds a TMereni at a given time, Hm turns a clock time on 2 April 2024 into one, and
 * Fields splits a written line on ';'. TAverager is started with InitAVG, fed with AddMereniToAvg
 * and closed with FinishAvgAndSave, and the number of windows per day is passed to each call.
 */
#include "viewer/averaging.h"
#include "viewer/log_model.h"
#include "viewer/table.h"

#include "core/datetime.h"
#include "store/data_module.h"
#include "viewer_test_util.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace nuvar;

namespace {

// t2 and t3 are t1 plus 1 and plus 2, so the three temperatures differ in every record.
TMereni At(TDateTime t, double t1, int hum, TDeviceType kind = dNuvar4) {
    TMereni m;
    m.dateTime = t;
    m.t1 = t1;
    m.t2 = t1 + 1;
    m.t3 = t1 + 2;
    m.hum = hum;
    m.DeviceType = kind;
    return m;
}

const TDateTime kDay = EncodeDateTime(2024, 4, 2);

// For example 11:00 is kDay + 660/1440, a fraction not exact in binary.
TDateTime Hm(int h, int n) {
    return kDay + (h * 60 + n) / 1440.0;
}

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> out;
    size_t s = 0;
    // The field after the last ';' is kept even when empty, so "a;b;" gives three fields, the last
    // one "".
    for (size_t p; (p = line.find(';', s)) != std::string::npos; s = p + 1)
        out.push_back(line.substr(s, p - s));
    out.push_back(line.substr(s));
    return out;
}

} // namespace

TEST(ViewerAveraging, ElevenOClockOpensTheNextHour) {
    // 11/24 is not exact in binary: the day fraction of 11:00 can lie just below it.
    for (int h = 0; h < 24; ++h)
        for (int n : {0, 15, 59})
            EXPECT_EQ(WindowIndex(Hm(h, n), 24), h) << h << ":" << n;
    // A time a fraction of a millisecond before midnight rounds to the next day and lands in
    // window 0; with one window a day, 11:00 is in window 0.
    EXPECT_EQ(WindowIndex(Hm(23, 59) + 59.9996 / 86400, 24), 0); // rounds to midnight
    EXPECT_EQ(WindowIndex(Hm(11, 0), 1), 0);

    TAverager avg;
    avg.InitAVG();
    // t1 is 20, 21, 22, 23 and hum 100, 115, 130, 145; the 11:00 record opens the next hour and
    // closes this window.
    for (int n : {0, 15, 30, 45})
        avg.AddMereniToAvg(At(Hm(10, n), 20 + n / 15, 100 + n), 24);
    avg.AddMereniToAvg(At(Hm(11, 0), 30, 500), 24);
    ASSERT_EQ(avg.ListAvg().size(), 1u);
    const RAvg& w = avg.ListAvg()[0];
    EXPECT_EQ(w.Cnt, 4);
    EXPECT_EQ(w.ix, 10);
    // The window's time lies in its middle, at 10:30.
    EXPECT_EQ(FormatDateTime("hh:nn:ss.zzz", w.dateTime), "10:30:00.010");
    EXPECT_DOUBLE_EQ(w.AT1, 21.5);
    EXPECT_DOUBLE_EQ(w.mT1, 21.5);
    // Mean and median are both 21.5; deviations of ±1.5 and ±0.5 square to 5 in all, divided by n
    // − 1 = 3.
    EXPECT_NEAR(w.SigT1, std::sqrt(5.0 / 3.0), 1e-12);
    EXPECT_EQ(avg.Stat().Cnt, 1); // 11:00 is counted in the open window
}

TEST(ViewerAveraging, OneWindowADay) {
    TAverager avg;
    avg.InitAVG();
    for (int i = 0; i < 96; ++i)
        avg.AddMereniToAvg(At(kDay + i * viewer_test::kQuarter, 20, 100), 1);
    avg.FinishAvgAndSave(1);
    ASSERT_EQ(avg.ListAvg().size(), 1u);
    EXPECT_EQ(avg.ListAvg()[0].Cnt, 96);
    EXPECT_EQ(FormatDateTime("yyyy.mm.dd hh:nn:ss", avg.ListAvg()[0].dateTime),
              "2024.04.02 12:00:00");
    EXPECT_EQ(avg.ListAvg()[0].SigT1, 0); // a constant series, not a rounding NaN
    // Closed: a second finish stores nothing.
    avg.FinishAvgAndSave(1);
    EXPECT_EQ(avg.ListAvg().size(), 1u);
}

TEST(ViewerAveraging, Medians) {
    struct TCase {
        std::vector<int> counts;
        double median;
    };
    // An odd count gives the middle value, an even count the mean of the two middle ones (2 and 3
    // give 2.5), and an empty list gives -1000.
    const TCase cases[] = {{{3, 1, 2}, 2}, {{4, 1, 3, 2}, 2.5}, {{7}, 7}, {{}, -1000}};
    for (const auto& c : cases) {
        std::vector<TMedianItem> items;
        // The count is the fourth field, the one read for mpHum.
        for (int v : c.counts)
            items.push_back({0, 0, 0, v});
        EXPECT_EQ(calcMedian(items, mpHum), c.median);
    }
    // A parameter outside the enum throws EAverageError.
    EXPECT_THROW(calcMedian({}, static_cast<TMedianPar>(9)), EAverageError);
}

TEST(ViewerAveraging, MediansPerKind) {
    TAverager thermo;
    thermo.InitAVG();
    for (int i = 0; i < 3; ++i)
        thermo.AddMereniToAvg(At(Hm(1, i), 10 + i, 0, dTermoChron), 24);
    thermo.FinishAvgAndSave(24);
    const RAvg& a = thermo.ListAvg().at(0);
    EXPECT_EQ(a.mT1, 11);
    EXPECT_EQ(a.mT2, 0); // untouched for a thermometer
    EXPECT_EQ(a.SigT1, 1);

    TAverager unknown;
    unknown.InitAVG();
    unknown.AddMereniToAvg(At(Hm(1, 0), 10, 0, dUnknown), 24);
    // An unknown kind is refused when the window is closed, not when its record is added.
    EXPECT_THROW(unknown.FinishAvgAndSave(24), EAverageError);
}

TEST(ViewerAveraging, ANewSeriesDoesNotInheritTheOpenWindow) {
    TAverager avg;
    avg.InitAVG();
    avg.AddMereniToAvg(At(Hm(10, 0), 100, 100), 24);
    avg.AddMereniToAvg(At(Hm(10, 15), 100, 100), 24);
    // A download ends without FinishAvgAndSave; the next one starts in the same hour.
    avg.InitAVG();
    avg.AddMereniToAvg(At(Hm(10, 30), 20, 100), 24);
    avg.FinishAvgAndSave(24);
    ASSERT_EQ(avg.ListAvg().size(), 1u);
    EXPECT_EQ(avg.ListAvg()[0].Cnt, 1);
    EXPECT_EQ(avg.ListAvg()[0].AT1, 20);
}

TEST(ViewerTable, AverageRowsAndTheRowFiles) {
    Tdmd dmd;
    TCalib calib;
    TLogModel model(dmd, calib);
    model.SetShowStatistics(true);
    model.SetIsAverage(true);
    model.InitAVG();
    for (int n : {0, 20, 40}) {
        // t1 values of 21.456, 41.456 and 61.456 and hum values of 1000, 1020 and 1040 fall in one
        // 10-o'clock window; the mean t1 of 41.456 shows as 41.46.
        TMereni m = At(Hm(10, n), 21.456 + n, 1000 + n);
        model.AddMereniToTable(m);
        model.AddMereniToAvg(m, 24);
    }
    model.FinishAvgAndSave(24);
    EXPECT_EQ(model.ListAll().size(), 3u);
    ASSERT_EQ(model.Rows().size(), 1u); // no plain rows while statistics are shown
    const RTableRow& r = model.Rows()[0];
    EXPECT_EQ(r.hum, 1020);
    EXPECT_EQ(r.t1, 41.46);
    EXPECT_EQ(r.vol, -2.0);
    // An average line has 11 fields, with its time at the window's 10:30 and the mean count in
    // field 9.
    const auto avgLine = Fields(model.RowFileLines().at(0));
    ASSERT_EQ(avgLine.size(), 11u);
    EXPECT_EQ(avgLine[1], "2024.04.02 10:30");
    EXPECT_EQ(avgLine[9], "1020");
    EXPECT_EQ(avgLine[10], "0");

    model.SetStatisticsView(false);
    model.SetIsAverage(false);
    // With statistics and averaging off, the three plain rows return; row 1's line has 8 fields,
    // with the uncalibrated volume left empty.
    ASSERT_EQ(model.Rows().size(), 3u);
    const auto plain = Fields(model.RowFileLines().at(1));
    ASSERT_EQ(plain.size(), 8u);
    EXPECT_EQ(plain[2], "41.46");
    EXPECT_EQ(plain[6], ""); // not calibrated
    EXPECT_EQ(plain[7], "0");

    viewer_test::TScratch dir;
    model.SaveRows(dir.File("rows.csv"));
    // The saved file starts with the first plain row: index 0, its time, t1 rounded to 21.46, then
    // t2.
    EXPECT_EQ(viewer_test::ReadFile(dir.File("rows.csv")).substr(0, 27),
              "0;2024.04.02 10:00;21.46;22");
}

TEST(ViewerTable, CellTexts) {
    RTableRow r;
    TCellFormat f;
    // Volumes of 0.0004 and -1 print as empty cells, and 23.46 rounds to one decimal; t1 prints
    // three decimals with the chosen separator.
    const std::pair<double, std::string> vols[] = {{0.0004, ""}, {-1.0, ""}, {23.46, "23.5"}};
    for (const auto& [v, text] : vols) {
        r.vol = v;
        EXPECT_EQ(TableCellText(r, tcVol, f), text) << v;
    }
    r.t1 = 21.5;
    f.DecimalSeparator = ',';
    EXPECT_EQ(TableCellText(r, tcT1, f), "21,500");
}

TEST(ViewerTable, ColumnVisibility) {
    struct TCase {
        TDeviceType kind;
        bool shift, stats;
        std::vector<TTableColumn> shown, hidden;
    };
    // With the shift flag, tcVolPlus replaces tcVol; the median columns such as tcMT1 appear only
    // with statistics on, and the kind hides channels it lacks.
    const TCase cases[] = {
        {dNuvar4, false, false, {tcVol, tcT2, tcT3}, {tcVolPlus, tcMT1, tcMHum}},
        {dNuvar3, true, true, {tcVolPlus, tcMT1, tcMT2, tcMHum}, {tcVol}},
        {dAD, false, true, {tcVol, tcMT1, tcMHum}, {tcT2, tcT3, tcMT2}},
        {dTermoChron, false, true, {tcMT1}, {tcVol, tcVolPlus, tcT2, tcMHum}},
    };
    for (const auto& c : cases) {
        TTableColumns cols;
        cols.UpdateTableColumns(c.kind, c.shift);
        cols.UpdateStatColumns(c.kind, c.stats);
        for (auto col : c.shown)
            EXPECT_TRUE(cols.Visible(col)) << static_cast<int>(col);
        for (auto col : c.hidden)
            EXPECT_FALSE(cols.Visible(col)) << static_cast<int>(col);
    }
}

TEST(ViewerTable, SortByHeaderClicks) {
    std::vector<RTableRow> rows(3);
    rows[0].hum = 5;
    rows[1].hum = 9;
    rows[2].hum = 1;
    TTableSort sort;
    // The first click on the humidity column sorts descending (9, 5, 1), a second click reverses
    // it, and -1 restores input order.
    sort.Click(static_cast<int>(tcHu));
    EXPECT_EQ(SortedTableOrder(rows, sort), (std::vector<size_t>{1, 0, 2}));
    sort.Click(static_cast<int>(tcHu));
    EXPECT_EQ(SortedTableOrder(rows, sort), (std::vector<size_t>{2, 0, 1}));
    sort.Click(-1);
    EXPECT_EQ(SortedTableOrder(rows, sort), (std::vector<size_t>{0, 1, 2}));
}

// A large table's row file is formatted in slices on several threads: the text must be the
// lines one after another, in order, whatever the number of rows and the kind of row.
TEST(ViewerTable, RowFileTextIsTheLinesInOrder) {
    struct TCase {
        size_t rows;
        bool isAverage, calibPlus;
        char sep;
        const char* eol;
    };
    const TCase cases[] = {{0, false, false, '.', "\r\n"},
                           {1, false, false, '.', "\n"},
                           {16384 * 2, true, false, ',', "\n"},
                           {16384 * 9 + 7, false, true, '.', "\r\n"},
                           {200003, false, false, ',', "\n"}};
    // The cases span 0 and 1 rows and large counts, with both line endings, both separators and
    // both row kinds, so slice borders fall in different places.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        std::vector<RTableRow> rows(c.rows);
        // Every field varies with i, so a slice written out of place yields a different text.
        for (size_t i = 0; i < c.rows; ++i) {
            RTableRow& r = rows[i];
            r.index = static_cast<int32_t>(i);
            r.dateTime = kDay + static_cast<double>(i) / 96.0;
            r.t1 = static_cast<double>(i % 1000) / 16.0 - 20;
            r.t2 = -100;
            r.t3 = 1e-7 * static_cast<double>(i);
            r.hum = static_cast<int32_t>(i % 4096);
            r.vol = static_cast<double>(i % 500) / 10.0;
            r.volPlus = r.vol - 3;
            r.mT1 = r.t1 / 3;
            r.mHum = r.hum / 7.0;
        }
        std::string expected;
        for (const auto& r : rows) {
            expected += RowFileLine(r, c.isAverage, c.calibPlus, "dd.mm.yyyy hh:nn", c.sep);
            expected += c.eol;
        }
        // EXPECT_TRUE on the comparison reports only the expression on failure, not the two long
        // texts.
        EXPECT_TRUE(RowFileText(rows, c.isAverage, c.calibPlus, "dd.mm.yyyy hh:nn", c.sep, c.eol) ==
                    expected);
    }
}
