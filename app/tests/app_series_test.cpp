// Several files chosen in the viewer's list: one logger's as one series, several loggers' in
// one graph.
#include "app/log_graph.h"
#include "app/log_window.h"
#include "app_test_util.h"
#include "core/datetime.h"
#include "log_window_fixture.h"

#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QSet>
#include <QTableView>
#include <QTest>

#include <fstream>

namespace nuvar {
namespace {

using namespace apptest;

constexpr double kQuarter = 15.0 / 1440.0;

// Quarter-hour lines from the start, the first index given.
std::string Lines(int from, int count, TDateTime start, int mvs, double t1 = 20.0) {
    std::string out;
    for (int i = from; i < from + count; ++i) {
        char values[96];
        std::snprintf(values, sizeof values, ";4;%.2f;15;10.5;%d;%d;0;", t1 + (i % 4) * 0.25,
                      1200 + i, mvs);
        out += std::to_string(i) + ";" + FormatDateTime("yyyy.mm.dd hh:nn", start + i * kQuarter) +
               values + "\r\n";
    }
    return out;
}

class SeriesWindowTest : public LogWindowFixture {
protected:
    SeriesWindowTest() : LogWindowFixture("nuvar_series_") {}
    void Write(const std::string& name, const std::string& content) {
        std::ofstream((folder / name).string(), std::ios::binary) << content;
    }
    int RowOf(const std::string& name) {
        const auto& rows = w->Model().FileRows();
        for (size_t r = 0; r < rows.size(); ++r)
            if (w->Model().FileList()[rows[r]].fileName == name) return static_cast<int>(r);
        ADD_FAILURE() << name;
        return 0;
    }
    // The rows chosen as Ctrl-clicks would, then Enter on the last.
    void Choose(const std::vector<std::string>& names) {
        w->lvFiles->clearSelection();
        QItemSelectionModel* sel = w->lvFiles->selectionModel();
        for (const auto& n : names)
            sel->select(w->FileListModel()->index(RowOf(n), 0),
                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
        sel->setCurrentIndex(w->FileListModel()->index(RowOf(names.back()), 0),
                             QItemSelectionModel::NoUpdate);
        QTest::keyClick(w->lvFiles, Qt::Key_Return);
    }
};

TEST_F(SeriesWindowTest, TwoDownloadsOfOneLoggerAreOneSeriesAndTwoLoggersOverlay) {
    const TDateTime start = EncodeDateTime(2024, 4, 10);
    // The second download repeats two records of the first and starts after a day's hole.
    Write("data_94000101_a.csv", Lines(0, 96, start, 202));
    Write("data_94000101_b.csv", Lines(94, 2, start, 202) + Lines(192, 96, start, 202));
    Write("data_94000202_a.csv", Lines(0, 200, start, 204, 5.0));
    w->SetDataFolder(folder.string());
    w->SetEnableViewer(true);
    ASSERT_EQ(w->FileListModel()->rowCount(), 3);

    Choose({"data_94000101_b.csv", "data_94000101_a.csv"});
    EXPECT_TRUE(errors.isEmpty()) << errors.join("\n").toStdString();
    EXPECT_EQ(Plot().PointCount(siT1), 192);
    EXPECT_EQ(Plot().PointCount(siHum), 192);
    EXPECT_EQ(Plot().GapKeys().size(), 1u);
    EXPECT_TRUE(Plot().OverlayGraphs().empty());
    EXPECT_EQ(Plot().Title(), "94000101: 2 files");
    EXPECT_EQ(w->Model().Rows().size(), 192u);
    EXPECT_TRUE(w->StBar[0]->text().contains("2 repeated dropped"))
        << w->StBar[0]->text().toStdString();
    EXPECT_TRUE(w->StBar[0]->text().contains("1 gap")) << w->StBar[0]->text().toStdString();
    // The pickers span both files.
    EXPECT_EQ(w->graph->dtFrom->date(), QDate(2024, 4, 10));
    EXPECT_EQ(w->graph->dtTo->date(), QDate(2024, 4, 12));

    // "Show" with the first day only draws that day of the joined series.
    w->graph->dtTo->setDate(QDate(2024, 4, 10));
    w->graph->btnShow->click();
    EXPECT_EQ(Plot().PointCount(siT1), 96);
    EXPECT_EQ(w->Model().Series().mode, smMerged);

    // The thermometer chosen first: its series and the joined one in one graph.
    Choose({"data_94000202_a.csv", "data_94000101_a.csv", "data_94000101_b.csv"});
    EXPECT_TRUE(errors.isEmpty()) << errors.join("\n").toStdString();
    const auto& graphs = Plot().OverlayGraphs();
    // The thermometer's temperature; the other's temperature and count.
    ASSERT_EQ(graphs.size(), 3u);
    EXPECT_EQ(graphs[0]->name(), "94000202 T1");
    EXPECT_EQ(graphs[1]->name(), "94000101 T1");
    EXPECT_EQ(graphs[2]->name(), "94000101 Humidity");
    EXPECT_EQ(graphs[0]->data()->size(), 200);
    EXPECT_EQ(graphs[2]->valueAxis(), Plot().yAxis2);
    EXPECT_NE(graphs[0]->pen().color(), graphs[1]->pen().color());
    EXPECT_EQ(graphs[1]->pen().color(), graphs[2]->pen().color());
    // The legend names the loggers only.
    QSet<QString> legend;
    for (int i = 0; i < Plot().legend->itemCount(); ++i)
        if (auto* item = qobject_cast<QCPPlottableLegendItem*>(Plot().legend->item(i)))
            legend << item->plottable()->name();
    EXPECT_EQ(legend, QSet<QString>({"94000202 T1", "94000101 T1", "94000101 Humidity"}));
    EXPECT_EQ(Plot().PointCount(siT1), 0);
    // The readout names each logger's value nearest the mouse.
    const QString readout = Plot().ReadoutAt(PlotKey(start + 0.5));
    for (const char* name : {"94000202 T1: 5.00", "94000101 T1: 20.00", "94000101 Humidity: 1248"})
        EXPECT_TRUE(readout.contains(name)) << name << " in " << readout.toStdString();
    // The table keeps the first chosen logger, and the status line says so.
    EXPECT_EQ(w->Model().Serial, "94000202");
    EXPECT_EQ(w->Model().Rows().size(), 200u);
    EXPECT_TRUE(w->StBar[0]->text().contains("table and calibration: 94000202"))
        << w->StBar[0]->text().toStdString();

    // One file opened again ends the overlay: the six series and their legend are back.
    w->OpenListedFile(RowOf("data_94000101_a.csv"));
    EXPECT_TRUE(Plot().OverlayGraphs().empty());
    EXPECT_EQ(Plot().PointCount(siT1), 96);
    EXPECT_TRUE(Plot().legend->hasItemWithPlottable(Plot().Series(siT1)));
    EXPECT_EQ(Plot().graphCount(), kSeriesCount);
}

TEST_F(SeriesWindowTest, FilesThatCannotBeJoinedAreReported) {
    const TDateTime start = EncodeDateTime(2024, 4, 10);
    Write("data_94000101_a.csv", Lines(0, 10, start, 202));
    Write("data_94000101_b.csv", Lines(10, 10, start, 204));
    w->SetDataFolder(folder.string());
    w->SetEnableViewer(true);
    Choose({"data_94000101_a.csv", "data_94000101_b.csv"});
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].contains("different logger kinds")) << errors[0].toStdString();
    EXPECT_EQ(w->Model().Series().mode, smNone);
}

} // namespace
} // namespace nuvar
