// The viewer's graph as a researcher reads it: holes in the records left open, the values under
// the mouse, the dendrometer's unit on either way in, and the water content of a chosen soil.
#include "app/log_calib_panel.h"
#include "app/log_graph.h"
#include "app/log_window.h"
#include "app_test_util.h"
#include "core/datetime.h"
#include "log_window_fixture.h"
#include "store/data_module.h"
#include "viewer/calib.h"

#include <QComboBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTabWidget>

#include <cmath>
#include <cstdlib>

namespace nuvar {
namespace {

using namespace apptest;

constexpr double kQuarter = 15.0 / 1440.0;

// A record as the decoder hands it over; i numbers it.
TMereni Record(int i, TDateTime t, int mvs) {
    TMereni m;
    m.dateTime = t;
    m.t1 = 20.0 + (i % 8) * 0.25;
    m.t2 = 15.0 - (i % 5) * 0.125;
    m.t3 = 10.5;
    m.hum = 1200 + i % 300;
    m.mvs = mvs;
    m.idx = i;
    m.serial = "92000101";
    return m;
}

std::string Line(const TMereni& m) {
    char values[96];
    std::snprintf(values, sizeof values, ";4;%.4f;%.4f;%.4f;%d;%d;0;", m.t1, m.t2, m.t3, m.hum,
                  m.mvs);
    return std::to_string(m.idx) + ";" + FormatDateTime("yyyy.mm.dd hh:nn", m.dateTime) + values +
           "\r\n";
}

// Quarter-hour records from start; after record holeAfter (if any) the clock jumps by hole days.
std::vector<TMereni> Records(int count, int mvs, int holeAfter = -1, double hole = 0) {
    const TDateTime start = EncodeDateTime(2024, 4, 2);
    std::vector<TMereni> out;
    for (int i = 0; i < count; ++i)
        out.push_back(
            Record(i, start + i * kQuarter + (holeAfter >= 0 && i > holeAfter ? hole : 0), mvs));
    return out;
}

class GraphTest : public LogWindowFixture {
protected:
    GraphTest() : LogWindowFixture("nuvar_graph_") {}
    std::string Write(const std::string& name, const std::vector<TMereni>& records) {
        const std::string p = (folder / name).string();
        std::ofstream out(p, std::ios::binary);
        for (const auto& m : records)
            out << Line(m);
        return p;
    }
    // A picture for a look at it when NUVAR_SHOTS names a folder.
    void Shot(const char* name) {
        if (const char* dir = std::getenv("NUVAR_SHOTS")) {
            QApplication::processEvents();
            w->grab().save(QString::fromLocal8Bit(dir) + QLatin1Char('/') +
                           QString::fromLatin1(name) + QStringLiteral(".png"));
        }
    }
};

// The records on each side of a hole are drawn; the line between them is not.
TEST_F(GraphTest, AHoleInTheRecordsIsLeftOpen) {
    const auto records = Records(80, 202, 39, 2.0);
    w->LoadDataFile(Write("data_94000101_hole.csv", records), -1, -1);
    ASSERT_EQ(Plot().GapKeys().size(), 1u);
    const double key = Plot().GapKeys()[0];
    EXPECT_GT(key, PlotKey(records[39].dateTime));
    EXPECT_LT(key, PlotKey(records[40].dateTime));
    // Every record is counted once; each line series has the break, the marks have none.
    for (int i : {siT1, siT2, siT3, siHum}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Plot().PointCount(i), 80);
        const auto data = Plot().Series(i)->data();
        const auto at = data->findBegin(key, false);
        ASSERT_NE(at, data->constEnd());
        EXPECT_EQ(at->key, key);
        EXPECT_TRUE(std::isnan(at->value));
    }
    for (auto it = Plot().Series(siErrFlag)->data()->constBegin();
         it != Plot().Series(siErrFlag)->data()->constEnd(); ++it)
        EXPECT_FALSE(std::isnan(it->value));

    // Without a hole the line runs through; a new load forgets the old holes.
    w->LoadDataFile(Write("data_94000101_even.csv", Records(80, 202)), -1, -1);
    EXPECT_TRUE(Plot().GapKeys().empty());
    EXPECT_EQ(Plot().Series(siT1)->data()->size(), 80);
    EXPECT_TRUE(errors.isEmpty());
}

// The readout names the time of the nearest record and the values of the series shown.
TEST_F(GraphTest, TheReadoutShowsTheNearestRecordUnderTheMouse) {
    const auto records = Records(80, 202, 39, 2.0);
    w->LoadDataFile(Write("data_94000101_hole.csv", records), -1, -1);
    // Nearer to record 5 than to record 6.
    const double key = PlotKey(records[5].dateTime + kQuarter * 0.4);
    const QString text = Plot().ReadoutAt(key);
    EXPECT_TRUE(text.startsWith("02.04.2024 01:15:00 UTC")) << text.toStdString();
    EXPECT_TRUE(text.contains("T1: 21.25 °C")) << text.toStdString();
    EXPECT_TRUE(text.contains("T2: 15.00 °C")) << text.toStdString();
    EXPECT_TRUE(text.contains("Humidity: 1205")) << text.toStdString();
    // In the hole: the record on the nearer side.
    const QString inHole = Plot().ReadoutAt(PlotKey(records[40].dateTime - 0.3));
    EXPECT_TRUE(inHole.startsWith("04.04.2024 10:00:00 UTC")) << inHole.toStdString();
    // A series switched off is not read.
    Plot().SetSeriesOn(siT2, false);
    EXPECT_FALSE(Plot().ReadoutAt(key).contains("T2")) << Plot().ReadoutAt(key).toStdString();

    // Moving the mouse over the curves fills the label.
    w->show();
    Plot().replot();
    const QRect area = Plot().axisRect()->rect();
    const QPointF at(Plot().xAxis->coordToPixel(key), area.center().y());
    QMouseEvent move(QEvent::MouseMove, at, Plot().mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(&Plot(), &move);
    EXPECT_TRUE(w->graph->labCursor->text().startsWith("02.04.2024 01:15:00 UTC"))
        << w->graph->labCursor->text().toStdString();
    Shot("graph_hole_readout");

    Plot().ClearSeries();
    EXPECT_TRUE(Plot().ReadoutAt(key).isEmpty());
}

// A dendrometer read with micrometres on: its records say so, the logger does not. Just
// downloaded or opened from the list, the graph names the same unit.
TEST_F(GraphTest, TheDendrometerUnitIsTheSameDownloadedOrOpened) {
    struct {
        int mvs;
        const char* axis;
        const char* title;
    } const cases[] = {{206, "µm", "uM"}, {205, "AD cnt.", "AD cnt."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mvs);
        const auto records = Records(40, c.mvs);
        const std::string file = Write("data_92000101_" + std::to_string(c.mvs) + ".csv", records);
        w->BeginDownload();
        for (const auto& m : records) {
            TMereni d = m;
            d.DeviceType = DeviceTypeFromMvs(m.mvs);
            w->AddMereni(d);
        }
        w->EndDownload();
        TViewerRequest req;
        req.DataFile = file;
        req.SaveFolder = folder.string();
        req.Serial = "92000101";
        req.DeviceType = dAD; // what the logger says of itself
        w->Show(req);
        EXPECT_EQ(Plot().yAxis2->label(), QString::fromUtf8(c.axis));
        EXPECT_EQ(Plot().SeriesTitle(siHum), QString::fromLatin1(c.title));
        EXPECT_EQ(Plot().ReadoutAt(PlotKey(records[0].dateTime)).contains("µm"), c.mvs == 206);

        w->LoadDataFile(file, -1, -1);
        EXPECT_EQ(Plot().yAxis2->label(), QString::fromUtf8(c.axis));
        EXPECT_EQ(Plot().SeriesTitle(siHum), QString::fromLatin1(c.title));
        w->hide();
    }
    EXPECT_TRUE(errors.isEmpty()) << errors.join(" | ").toStdString();
}

// A soil chosen in the selector brings the water content as a series of its own with its
// unit; "Calibrate" after a look at another tab uses the soil still shown.
TEST_F(GraphTest, AChosenSoilDrawsItsWaterContentAndCalibrateKeepsIt) {
    const auto records = Records(96, 202, 47, 1.0);
    w->SetShowCalib(true);
    w->LoadDataFile(Write("data_94000101_soil.csv", records), -1, -1);
    EXPECT_FALSE(Plot().SeriesOn(siWater));
    w->pcMain->setCurrentWidget(w->tabCalib);
    QComboBox* soil = w->calibPanel->cbSoil;
    ASSERT_GE(soil->count(), 2);
    soil->setCurrentIndex(1);
    const QString name = soil->currentText();
    ASSERT_EQ(calib.PName, name.toStdString());

    EXPECT_EQ(Plot().PointCount(siWater), 96);
    EXPECT_TRUE(Plot().SeriesOn(siWater));
    EXPECT_EQ(Plot().Series(siWater)->valueAxis(), Plot().WaterAxis());
    EXPECT_TRUE(Plot().WaterAxis()->visible());
    EXPECT_EQ(Plot().WaterAxis()->label(), "Water [%]");
    EXPECT_TRUE(Plot().legend->hasItemWithPlottable(Plot().Series(siWater)));
    // The legend names the soil without the soil table's quotes.
    QString bare = name;
    bare.remove(QLatin1Char('\''));
    EXPECT_EQ(Plot().SeriesTitle(siWater), "Water % (" + bare + ")");
    const auto& rows = w->Model().Rows();
    ASSERT_EQ(rows.size(), 96u);
    const auto first = Plot().Series(siWater)->data()->constBegin();
    EXPECT_DOUBLE_EQ(first->value, rows[0].vol);
    // The water line breaks at the hole too.
    ASSERT_EQ(Plot().GapKeys().size(), 1u);
    const auto data = Plot().Series(siWater)->data();
    EXPECT_TRUE(std::isnan(data->findBegin(Plot().GapKeys()[0], false)->value));
    EXPECT_TRUE(Plot().ReadoutAt(PlotKey(records[5].dateTime)).contains("Water"));

    w->pcMain->setCurrentWidget(w->tabGraph);
    Shot("graph_soil_water");
    w->pcMain->setCurrentWidget(w->tabCalib);
    EXPECT_EQ(soil->currentText(), name);
    calib.PName.clear();
    w->calibPanel->btnCalibrate->click();
    EXPECT_EQ(calib.PName, name.toStdString());
    EXPECT_EQ(Plot().PointCount(siWater), 96);
    EXPECT_TRUE(errors.isEmpty()) << errors.join(" | ").toStdString();
}

} // namespace
} // namespace nuvar
