/*
 * Checks how chosen data files become a series. PlanSeries groups RFileItems by the serial in
 * their names and picks a mode, and TLogModel opens the chosen rows either as one merged table or
 * as an overlay of several loggers. The SeriesModel fixture writes CSV files into a scratch
 * folder, scans it, opens rows by their listed positions, and records the status text and each
 * drawn time through the model's events. Further tests check that BuildOverlay keeps only points
 * within the given days and that JoinFiles throws when nothing can be read.
 */
#include "viewer/series.h"

#include "viewer/log_model.h"
#include "viewer_test_util.h"

#include "store/data_module.h"
#include "viewer/calib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace nuvar;

namespace {

// A data line at 2024-04-02 hh:mm; mvs 202 is a generation-4 logger, 204 a thermometer.
std::string Line(const std::string& hhmm, const std::string& t1 = "21.5", int hum = 1234,
                 int mvs = 202) {
    // Unlike the merge test's Line, the index field is always 0; mvs is the eighth field, after
    // the moisture count.
    return "0;2024.04.02 " + hhmm + ";4;" + t1 + ";22;23;" + std::to_string(hum) + ";" +
           std::to_string(mvs) + ";0;";
}

// The serial comes from the name alone; names without one give an empty serial, as the last plan
// case expects.
RFileItem Item(const std::string& fileName) {
    RFileItem it;
    it.fileName = fileName;
    it.serial = SerialOfFileName(fileName);
    return it;
}

struct TPlanCase {
    const char* what;
    std::vector<std::string> chosen;
    TSeriesMode mode;
    std::vector<TLoggerFiles> loggers;
};

TEST(ViewerSeries, PlanGroupsTheChosenFilesByLogger) {
    // Modes follow distinct files and serials. No file gives smNone, and one file gives smOne even
    // when chosen twice. Several files of one serial give smMerged, and several serials, or
    // several files without a serial, give smOverlay. Loggers keep the order of their first chosen
    // file, and files keep the order chosen, b before a.
    const TPlanCase cases[] = {
        {"nothing", {}, smNone, {}},
        {"one file", {"data_11111111_a.csv"}, smOne, {{"11111111", {"data_11111111_a.csv"}}}},
        {"two downloads of one logger",
         {"data_11111111_b.csv", "data_11111111_a.csv"},
         smMerged,
         {{"11111111", {"data_11111111_b.csv", "data_11111111_a.csv"}}}},
        {"the same file twice is one file",
         {"data_11111111_a.csv", "data_11111111_a.csv"},
         smOne,
         {{"11111111", {"data_11111111_a.csv"}}}},
        {"two loggers, the first chosen first",
         {"data_22222222_a.csv", "data_11111111_a.csv", "data_22222222_b.csv"},
         smOverlay,
         {{"22222222", {"data_22222222_a.csv", "data_22222222_b.csv"}},
          {"11111111", {"data_11111111_a.csv"}}}},
        {"names without a serial are loggers of their own",
         {"data_x.csv", "data_y.csv"},
         smOverlay,
         {{"", {"data_x.csv"}}, {"", {"data_y.csv"}}}},
    };
    for (const auto& c : cases) {
        std::vector<RFileItem> items;
        for (const auto& f : c.chosen)
            items.push_back(Item(f));
        const TSeriesPlan plan = PlanSeries(items);
        EXPECT_EQ(plan.mode, c.mode) << c.what;
        EXPECT_EQ(plan.loggers, c.loggers) << c.what;
    }
}

// Two downloads of one logger in a folder: the second repeats the first's last records, one of
// them with another value, and starts after a hole.
class SeriesModel : public ::testing::Test {
protected:
    // Only panel 0's text is kept as the status line; each record handed to the graph is logged by
    // its time, so drawing order and count can be checked.
    SeriesModel() {
        model.Events.StatusText = [this](int panel, const std::string& t) {
            if (panel == 0) status = t;
        };
        model.Events.AddToGraph = [this](const TMereni& m) { drawn.push_back(m.dateTime); };
    }

    // FileRows holds indexes into FileList, so the position returned is the listed row; a missing
    // name fails the test and returns row 0 so the test can go on.
    size_t RowOf(const std::string& fileName) const {
        const auto& rows = model.FileRows();
        for (size_t r = 0; r < rows.size(); ++r)
            if (model.FileList()[rows[r]].fileName == fileName) return r;
        ADD_FAILURE() << fileName << " not listed";
        return 0;
    }

    void Scan() { model.ScanDataFolder(dir.Path(), nullptr, false); }

    viewer_test::TScratch dir;
    Tdmd dmd;
    TCalib calib;
    // Declared after dmd and calib, which the model is built from; members initialise in
    // declaration order, so both exist before the model.
    TLogModel model{dmd, calib};
    std::string status;
    std::vector<TDateTime> drawn;
};

TEST_F(SeriesModel, FilesOfOneLoggerLoadAsOneSeries) {
    dir.WriteLines("data_11111111_a.csv",
                   {Line("10:00"), Line("10:15"), Line("10:30", "21.7"), Line("10:45")});
    // 10:30 again with another value, 10:45 repeated; 11:00 and 11:15 missing.
    dir.WriteLines("data_11111111_b.csv",
                   {Line("10:30", "25.0"), Line("10:45"), Line("11:30"), Line("11:45")});
    Scan();
    // b is chosen first, yet the rows must still come out in time order.
    model.OpenListedFiles({RowOf("data_11111111_b.csv"), RowOf("data_11111111_a.csv")});

    EXPECT_EQ(model.Series().mode, smMerged);
    EXPECT_TRUE(model.Overlay().empty());
    EXPECT_EQ(model.Serial, "11111111");
    // Each record once, both values of 10:30 (they differ), in time order.
    ASSERT_EQ(model.Rows().size(), 7u);
    EXPECT_TRUE(std::is_sorted(drawn.begin(), drawn.end()));
    EXPECT_EQ(drawn.size(), 7u);
    std::vector<double> t1;
    for (const auto& r : model.Rows())
        t1.push_back(r.t1);
    EXPECT_EQ(std::count(t1.begin(), t1.end(), 25.0), 1);
    EXPECT_EQ(std::count(t1.begin(), t1.end(), 21.7), 1);
    EXPECT_EQ(model.JoinReport().duplicates, 1u);
    ASSERT_EQ(model.JoinReport().gaps.size(), 1u);
    EXPECT_EQ(model.JoinReport().gaps[0].missing, 2);
    // The status line names the conflict and where it is.
    EXPECT_NE(status.find("different values"), std::string::npos) << status;
    EXPECT_NE(status.find("data_11111111_a.csv line 3"), std::string::npos) << status;
    EXPECT_NE(status.find("data_11111111_b.csv line 1"), std::string::npos) << status;
    EXPECT_NE(status.find("1 gap"), std::string::npos) << status;

    // A file opened alone afterwards is no series any more.
    model.OpenListedFiles({RowOf("data_11111111_a.csv")});
    EXPECT_EQ(model.Series().mode, smNone);
    EXPECT_EQ(model.Rows().size(), 4u);
}

// Both names carry the same serial, but the second file's mvs is 204, so joining must throw
// instead of mixing kinds.
TEST_F(SeriesModel, OneSerialOfTwoKindsIsAnError) {
    dir.WriteLines("data_11111111_a.csv", {Line("10:00"), Line("10:15")});
    dir.WriteLines("data_11111111_b.csv", {Line("10:30", "5", 0, 204), Line("10:45", "5", 0, 204)});
    Scan();
    EXPECT_THROW(
        model.OpenListedFiles({RowOf("data_11111111_a.csv"), RowOf("data_11111111_b.csv")}),
        EMergeError);
}

TEST_F(SeriesModel, SeveralLoggersOverlay) {
    dir.WriteLines("data_11111111_a.csv", {Line("10:00"), Line("10:15"), Line("10:30")});
    dir.WriteLines("data_11111111_b.csv", {Line("10:45"), Line("11:00")});
    // A thermometer with a hole, one temperature not decoded, one record on the next day.
    dir.WriteLines(
        "data_22222222_a.csv",
        {Line("10:00", "5", 0, 204), Line("10:15", "-100", 0, 204), Line("10:30", "6", 0, 204),
         Line("10:45", "6", 0, 204), Line("11:00", "6", 0, 204), Line("12:00", "7", 0, 204),
         Line("12:15", "7", 0, 204), Line("12:30", "7", 0, 204), Line("12:45", "7", 0, 204)});
    Scan();
    model.OpenListedFiles(
        {RowOf("data_22222222_a.csv"), RowOf("data_11111111_b.csv"), RowOf("data_11111111_a.csv")});

    ASSERT_EQ(model.Series().mode, smOverlay);
    // The table shows the first chosen logger.
    EXPECT_EQ(model.Serial, "22222222");
    // Table and calibration follow 22222222, the first chosen, with its nine rows.
    EXPECT_EQ(model.Rows().size(), 9u);
    EXPECT_NE(status.find("table and calibration: 22222222"), std::string::npos) << status;

    const auto& overlay = model.Overlay();
    ASSERT_EQ(overlay.size(), 2u);
    const TOverlaySeries& thermo = overlay[0];
    EXPECT_EQ(thermo.serial, "22222222");
    EXPECT_EQ(thermo.kind, dTermoChron);
    EXPECT_FALSE(thermo.hasCount);
    // Nine records and the break point in the hole between 11:00 and 12:00.
    ASSERT_EQ(thermo.points.size(), 10u);
    EXPECT_TRUE(std::isnan(thermo.points[1].t1));
    EXPECT_TRUE(std::isnan(thermo.points[5].t1));
    // The break sits midway in time between 11:00 and 12:00, where the drawn line is cut.
    EXPECT_NEAR(thermo.points[5].time, (thermo.points[4].time + thermo.points[6].time) / 2, 1e-9);
    // A thermometer has no count, so hasCount is false and every point's count is NaN.
    EXPECT_TRUE(std::all_of(thermo.points.begin(), thermo.points.end(),
                            [](const TOverlayPoint& p) { return std::isnan(p.count); }));

    // The other logger's two files are one series, without a break.
    const TOverlaySeries& soil = overlay[1];
    EXPECT_EQ(soil.serial, "11111111");
    EXPECT_TRUE(soil.hasCount);
    // Three plus two records; 10:30 to 10:45 is the usual step, so no break point is added between
    // the files.
    ASSERT_EQ(soil.points.size(), 5u);
    for (const auto& p : soil.points) {
        EXPECT_EQ(p.t1, 21.5);
        EXPECT_EQ(p.count, 1234);
    }

    // Another current file (a download, a folder's top file) is no longer the series.
    model.SetDataFile("data_11111111_a.csv");
    EXPECT_EQ(model.Series().mode, smNone);
    EXPECT_TRUE(model.Overlay().empty());
}

TEST(ViewerSeries, OverlayKeepsTheRange) {
    viewer_test::TScratch dir;
    dir.WriteLines("data_11111111_a.csv", {Line("10:00"), Line("10:15")});
    dir.WriteLines("data_22222222_a.csv", {"0;2024.04.01 10:00;4;1;2;3;100;202;0;",
                                           "0;2024.04.02 10:00;4;1;2;3;100;202;0;",
                                           "0;2024.04.03 10:00;4;1;2;3;100;202;0;"});
    // The plan is built by hand rather than by PlanSeries.
    TSeriesPlan plan;
    plan.mode = smOverlay;
    plan.loggers = {{"11111111", {dir.File("data_11111111_a.csv")}},
                    {"22222222", {dir.File("data_22222222_a.csv")}}};
    const TDateTime day = 45384; // 2024-04-02
    // With first and last day both 2 April, the second logger's records on the 1st and 3rd are
    // dropped, leaving one point, while the first logger keeps both of its points.
    const auto overlay = BuildOverlay(plan, day, day, TDateFormat{});
    ASSERT_EQ(overlay.size(), 2u);
    EXPECT_EQ(overlay[0].points.size(), 2u);
    ASSERT_EQ(overlay[1].points.size(), 1u);
    EXPECT_EQ(std::floor(overlay[1].points[0].time), day);
}

TEST(ViewerSeries, JoinOfNothingReadableSaysSo) {
    viewer_test::TScratch dir;
    TTextLines text;
    // A file that cannot be read leaves nothing to join, which is reported as a runtime_error.
    EXPECT_THROW(JoinFiles({dir.File("data_11111111_missing.csv")}, text), std::runtime_error);
}

} // namespace
