// The viewer window: loading files, the per-kind graph, the file list, range and month
// navigation, the legend, pictures, and "Show data" from the main window.
#include "app/log_graph.h"
#include "app/log_window.h"
#include "app_test_util.h"
#include "core/datetime.h"
#include "log_window_fixture.h"
#include "store/data_module.h"
#include "viewer/calib.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

namespace nuvar {
namespace {

using namespace apptest;

// Fifteen minutes in the day units of TDateTime, so 96 steps of it make one day and start + 96 *
// kQuarter is the same time on the next day.
constexpr double kQuarter = 15.0 / 1440.0;

// Quarter-hour lines as the data module writes them; errFlag(i) gives field 8.
std::string DataLines(int count, TDateTime start, int mvs,
                      const std::function<int(int)>& errFlag = nullptr) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        const TDateTime t = start + i * kQuarter;
        char values[96];
        // T1 cycles 20.00, 20.25 … 21.75 with period 8, T2 falls 15.0, 14.875 … 14.5 with period
        // 5, T3 stays 10.5, the count runs 1200 + i mod 300, then the kind code mvs and the flag;
        // later tests rely on T1's extremes 20.0 and 21.75.
        std::snprintf(values, sizeof values, ";4;%.4f;%.4f;%.4f;%d;%d;%d;", 20.0 + (i % 8) * 0.25,
                      15.0 - (i % 5) * 0.125, 10.5, 1200 + i % 300, mvs, errFlag ? errFlag(i) : 0);
        // Each line starts with its record number and a dotted "yyyy.mm.dd hh:nn" time, and ends
        // with CRLF.
        out += std::to_string(i) + ";" + FormatDateTime("yyyy.mm.dd hh:nn", t) + values + "\r\n";
    }
    return out;
}

// Adds file writing to the shared fixture, which supplies the window w, the temporary folder,
// Plot() and the errors and messages the window reports.
class LogWindowTest : public LogWindowFixture {
protected:
    LogWindowTest() : LogWindowFixture("nuvar_logwin_") {}
    std::string Write(const std::string& name, const std::string& content) {
        const std::string p = (folder / name).string();
        // Binary mode keeps the CRLF endings byte for byte on every platform.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
};

// The kind code in each record selects the device type, and the type decides which series are
// switched on, the count series' title and whether shake appears in the legend.
TEST_F(LogWindowTest, EachKindDrawsItsSeries) {
    struct TCase {
        int mvs;
        TDeviceType kind;
        std::vector<int> on;
        const char* countTitle;
        bool shake;
    };
    const std::vector<TCase> cases = {
        {0, dNuvar3, {siT1, siT2, siT3, siShake, siErrFlag, siHum}, "Humidity", true},
        {202, dNuvar4, {siT1, siT2, siT3, siErrFlag, siHum}, "Humidity", false},
        {207, d97, {siT1, siT2, siT3, siErrFlag, siHum}, "Humidity", false},
        {204, dTermoChron, {siT1}, "Humidity", false},
        {205, dAD, {siT1, siHum}, "AD cnt.", false},
        {206, dAdMicro, {siT1, siHum}, "uM", false},
    };
    const TDateTime start = EncodeDateTime(2024, 4, 2);
    // One window loads every case in turn, so each load must replace the series state and points
    // of the one before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mvs);
        const std::string file =
            Write("data_94000101_" + std::to_string(c.mvs) + ".csv", DataLines(200, start, c.mvs));
        // With -1 for both bounds every one of the 200 records ends up drawn, as the counts below
        // check.
        w->LoadDataFile(file, -1, -1);
        EXPECT_EQ(w->Model().DeviceType(), c.kind);
        for (int i = 0; i < kSeriesCount; ++i) {
            const bool want = std::find(c.on.begin(), c.on.end(), i) != c.on.end();
            EXPECT_EQ(Plot().SeriesOn(i), want) << "series " << i;
        }
        // The count series is titled "AD cnt." for dAD and "uM" for dAdMicro; the other kinds keep
        // "Humidity".
        EXPECT_EQ(Plot().SeriesTitle(siHum), QString::fromLatin1(c.countTitle));
        EXPECT_EQ(Plot().ShakeInLegend(), c.shake);
        // Every record is drawn; the table has a row for each.
        EXPECT_EQ(Plot().PointCount(siT1), 200);
        EXPECT_EQ(Plot().PointCount(siHum), 200);
        EXPECT_EQ(w->Model().Rows().size(), 200u);
        // The plot title is the file name without its folder.
        EXPECT_EQ(Plot().Title(), QFileInfo(QString::fromStdString(file)).fileName());
    }
    EXPECT_TRUE(errors.isEmpty());
}

// A calibrated copy's water content is drawn as its own series on its own axis, its flag
// column stays the flag; a plain file after it has no water series.
TEST_F(LogWindowTest, CalibratedCopyDrawsItsWaterContent) {
    std::string copy;
    for (int i = 0; i < 50; ++i) {
        char line[96];
        // Record i is at i/4 hours and (i mod 4)*15 minutes; its water field is 10 + i mod 30 plus
        // .5, and its count is 1500 + i.
        std::snprintf(line, sizeof line, "%d;2024.04.02 %02d:%02d;4;20;21;22;%d;%d.5;202;0;\r\n", i,
                      i / 4, i % 4 * 15, 1500 + i, 10 + i % 30);
        copy += line;
    }
    // The "conv_" prefix is what marks this file as a calibrated copy here.
    w->LoadDataFile(Write("conv_data_94000101_x.csv", copy), -1, -1);
    ASSERT_EQ(Plot().PointCount(siWater), 50);
    EXPECT_TRUE(Plot().SeriesOn(siWater));
    EXPECT_EQ(Plot().Series(siWater)->valueAxis(), Plot().WaterAxis());
    EXPECT_TRUE(Plot().WaterAxis()->visible());
    EXPECT_TRUE(Plot().legend->hasItemWithPlottable(Plot().Series(siWater)));
    // Record 3: 10 + 3 = 13, with ".5" appended that gives 13.5.
    EXPECT_DOUBLE_EQ(Plot().Series(siWater)->data()->at(3)->value, 13.5);
    // The flag column read as such: no flag marks, the counts on the count series.
    EXPECT_EQ(Plot().PointCount(siErrFlag), 0);
    EXPECT_EQ(Plot().PointCount(siHum), 50);

    // A plain file loaded next must take the water series, its axis and its legend entry away
    // again.
    w->LoadDataFile(Write("data_94000101_y.csv", DataLines(30, EncodeDateTime(2024, 4, 2), 202)),
                    -1, -1);
    EXPECT_EQ(Plot().PointCount(siWater), 0);
    EXPECT_FALSE(Plot().SeriesOn(siWater));
    EXPECT_FALSE(Plot().WaterAxis()->visible());
    EXPECT_FALSE(Plot().legend->hasItemWithPlottable(Plot().Series(siWater)));
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(LogWindowTest, ErrorMarksAndSuspectsGoToTheRightAxis) {
    const TDateTime start = EncodeDateTime(2024, 4, 2);
    const std::string file = Write(
        "data_94000101_e.csv", DataLines(100, start, 202, [](int i) { return i == 10 ? 34 : 0; }));
    w->LoadDataFile(file, -1, -1);
    QCPGraph* marks = Plot().Series(siErrFlag);
    // Flag marks sit on the right-hand axis, not the temperature axis.
    EXPECT_EQ(marks->valueAxis(), Plot().yAxis2);
    ASSERT_EQ(marks->data()->size(), 1);
    EXPECT_DOUBLE_EQ(marks->data()->at(0)->value, 34.0);
    EXPECT_DOUBLE_EQ(marks->data()->at(0)->key, PlotKey(start + 10 * kQuarter));

    // A gap of more than 16 minutes marks 1.0; suspects of the validation mark 2.0.
    TMereni gap;
    // At 200 quarter hours this gap lies after all 100 loaded records; 1/60 of a day is 24
    // minutes, over the 16-minute limit.
    gap.dateTime = start + 200 * kQuarter;
    gap.timeDelta = 1.0 / 60;
    Plot().AddToGraph(gap);
    TMereni suspect;
    // The suspect at quarter hour 5 lies before the flagged record 10, so it must sort first.
    suspect.dateTime = start + 5 * kQuarter;
    w->SetListSusp({suspect});
    // Three marks in time order: suspect 2.0 at t5, flag 34 at t10, gap 1.0 at t200.
    ASSERT_EQ(marks->data()->size(), 3);
    // Kept in time order although the suspect came last.
    EXPECT_DOUBLE_EQ(marks->data()->at(0)->value, 2.0);
    EXPECT_DOUBLE_EQ(marks->data()->at(1)->value, 34.0);
    EXPECT_DOUBLE_EQ(marks->data()->at(2)->value, 1.0);
}

TEST_F(LogWindowTest, ADenseSeriesIsDrawnFromItsExtremesUntilZoomedIn) {
    const TDateTime start = EncodeDateTime(2020, 1, 1);
    // The window width fixes how many pixel columns the coarse copy has to fill.
    w->resize(1000, 700);
    // 60000 quarter hours span 625 days.
    w->LoadDataFile(Write("data_94000101_d.csv", DataLines(60000, start, 202)), -1, -1);
    QCPGraph* t1 = Plot().Series(siT1);
    EXPECT_EQ(Plot().PointCount(siT1), 60000);
    // The whole range: the coarse copy, with the same extremes.
    EXPECT_LT(t1->data()->size(), 60000 / 8);
    bool ok = false;
    const QCPRange coarse = t1->getValueRange(ok);
    EXPECT_DOUBLE_EQ(coarse.lower, 20.0);
    EXPECT_DOUBLE_EQ(coarse.upper, 21.75);
    // Two days in view: every point.
    Plot().ShowRange(start + 10, start + 11);
    // Zoomed in, the graph holds the full data set again, not only the points in view.
    EXPECT_EQ(t1->data()->size(), 60000);
    Plot().FitToData();
    EXPECT_LT(t1->data()->size(), 60000 / 8);
    // A new load starts from every point again.
    w->LoadDataFile(Write("data_94000101_s.csv", DataLines(50, start, 202)), -1, -1);
    // The 50-record file is drawn point for point, not from an earlier coarse copy.
    EXPECT_EQ(t1->data()->size(), 50);
}

TEST_F(LogWindowTest, UndecodedTemperaturesAreGapsNotPoints) {
    // -100 in T2 and -200 in T3 of the first record must not be drawn; T3 has no drawable value at
    // all.
    std::string lines = "0;2024.04.02 10:00;4;21.5;-100;-200;1000;202;0;\r\n"
                        "1;2024.04.02 10:15;4;21.7;22.0;-200;1001;202;0;\r\n";
    w->LoadDataFile(Write("data_94000101_g.csv", lines), -1, -1);
    bool ok = false;
    const QCPRange r = Plot().Series(siT2)->getValueRange(ok);
    ASSERT_TRUE(ok);
    EXPECT_DOUBLE_EQ(r.lower, 22.0);
    // Had the -100 and -200 been drawn, the left axis would reach below -50.
    EXPECT_GT(Plot().yAxis->range().lower, -50.0);
}

// "Channel statistics" shows what `summary --stats` prints for the records loaded: the
// extremes, the mean and the completeness that counts a missing quarter hour.
TEST_F(LogWindowTest, ChannelStatisticsOfTheRecordsLoaded) {
    // 192 quarter hours are two full days from 2024-04-01 00:00.
    const std::string all = DataLines(192, EncodeDateTime(2024, 4, 1), 202);
    // Two quarter hours the logger did not write.
    std::string lines;
    size_t pos = 0;
    for (int i = 0; pos < all.size(); ++i) {
        // Every line ends with CRLF, so find never fails here; +2 keeps the CRLF with its line.
        const size_t end = all.find("\r\n", pos) + 2;
        // Dropping records 100 and 101 leaves 190 of 192.
        if (i != 100 && i != 101) lines += all.substr(pos, end - pos);
        pos = end;
    }
    w->LoadDataFile(Write("data_94000101_s.csv", lines), -1, -1);
    w->graph->btnChannelStats->click();
    auto* dlg = w->findChild<QDialog*>(QStringLiteral("dlgChannelStats"));
    ASSERT_NE(dlg, nullptr);
    auto* view = dlg->findChild<QPlainTextEdit*>(QStringLiteral("memChannelStats"));
    ASSERT_NE(view, nullptr);
    const QString text = view->toPlainText();
    EXPECT_TRUE(text.startsWith(QStringLiteral("data_94000101_s.csv: 190 records, 2024-04-01 "
                                               "00:00:00 to 2024-04-02 23:45:00 UTC, step 900 s, "
                                               "192 expected")))
        << text.left(200).toStdString();
    // 190 / 192 = 98.96 %, printed as 99.0%.
    EXPECT_TRUE(text.contains(QStringLiteral("99.0%"))) << text.left(600).toStdString();
    const TSeriesStats st = w->Model().ChannelStats();
    ASSERT_FALSE(st.channels.empty());
    EXPECT_EQ(st.channels[0].count, 190u);
    EXPECT_DOUBLE_EQ(*st.channels[0].min, 20.0);
    EXPECT_DOUBLE_EQ(*st.channels[0].max, 21.75);
    // Zone 4, an hour east of UTC: the last hour of the second UTC day is a third local day.
    EXPECT_EQ(st.channels[0].days.size(), 3u);
}

TEST_F(LogWindowTest, FileListSortsOpensAndSetsTheRange) {
    // 96 * 3 = 288 quarter hours, 10 to 12 April.
    Write("data_94000101_a.csv", DataLines(96 * 3, EncodeDateTime(2024, 4, 10), 202));
    Write("data_94000102_b.csv", DataLines(50, EncodeDateTime(2024, 3, 1), 204));
    Write("data_94000103_c.csv", DataLines(10, EncodeDateTime(2024, 5, 1), 205));
    // A name outside the data_<serial>_ pattern that is not listed, so three rows remain.
    Write("other.csv", "x");
    w->SetDataFolder(folder.string());
    w->SetEnableViewer(true);
    EXPECT_TRUE(w->graph->cbFileViewer->isChecked());
    EXPECT_FALSE(w->filePanel->isHidden());
    TFileListModel& list = *w->FileListModel();
    ASSERT_EQ(list.rowCount(), 3);
    EXPECT_EQ(list.headerData(1, Qt::Horizontal).toString(), "count");

    // A header click sorts ascending and tints the column; a second click reverses.
    QHeaderView* header = w->lvFiles->horizontalHeader();
    // The signal is emitted directly, as a click on the count column's header would.
    emit header->sectionClicked(static_cast<int>(fcCount));
    // Ascending by count: file c with 10 records first, file a with 288 last.
    EXPECT_EQ(list.index(0, 1).data().toString(), "10");
    EXPECT_EQ(list.index(2, 1).data().toString(), "288");
    // Only the sorted column is tinted; other cells have no background role.
    EXPECT_EQ(list.index(0, 1).data(Qt::BackgroundRole).value<QColor>(), QColor(0xF7, 0xF7, 0xF7));
    EXPECT_FALSE(list.index(0, 0).data(Qt::BackgroundRole).isValid());
    emit header->sectionClicked(static_cast<int>(fcCount));
    EXPECT_EQ(list.index(0, 1).data().toString(), "288");

    // The selection is money green.
    EXPECT_EQ(w->lvFiles->palette().color(QPalette::Active, QPalette::Highlight),
              QColor(192, 220, 192));

    // Opening the top row: the file's dates in the pickers, its records drawn.
    w->OpenListedFile(0);
    EXPECT_EQ(w->Model().DataFile(), "data_94000101_a.csv");
    EXPECT_EQ(w->graph->dtFrom->date(), QDate(2024, 4, 10));
    EXPECT_EQ(w->graph->dtTo->date(), QDate(2024, 4, 12));
    // Month index 3 is April; the combo counts January as 0.
    EXPECT_EQ(w->graph->cbMonth->currentIndex(), 3);
    EXPECT_EQ(Plot().PointCount(siT1), 288);
    EXPECT_EQ(w->pbLoad->value(), 0); // reset after the load

    // Enter on a row opens it too.
    w->lvFiles->setCurrentIndex(list.index(2, 0));
    QTest::keyClick(w->lvFiles, Qt::Key_Return);
    EXPECT_EQ(w->Model().DataFile(), "data_94000103_c.csv");
    EXPECT_EQ(w->Model().DeviceType(), dAD);
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(LogWindowTest, ShowDrawsThePickersRangeAndTheMonthButtonsMoveIt) {
    // 2024-11-25 to 2025-01-09 at one measurement an hour.
    std::string lines;
    const TDateTime start = EncodeDateTime(2024, 11, 25);
    // 46 days of hourly records: 1104 lines, the last at 2025-01-09 23:00.
    for (int i = 0; i < 46 * 24; ++i)
        lines += std::to_string(i) + ";" + FormatDateTime("yyyy.mm.dd hh:nn", start + i / 24.0) +
                 ";4;20;21;22;1000;202;0;\r\n";
    const std::string file = Write("data_94000101_m.csv", lines);
    w->SetDataFolder(folder.string());
    // Opening a file puts its first and last days into the pickers.
    w->SetDataFile(file);
    EXPECT_EQ(w->graph->dtFrom->date(), QDate(2024, 11, 25));
    EXPECT_EQ(w->graph->dtTo->date(), QDate(2025, 1, 9));

    // December through the month box, then "Show": the records of that month only.
    w->graph->cbMonth->setCurrentIndex(11);
    // setCurrentIndex does not emit activated, which is what the window reacts to, so the test
    // emits it itself.
    emit w->graph->cbMonth->activated(11);
    EXPECT_EQ(w->graph->dtFrom->date(), QDate(2024, 12, 1));
    EXPECT_EQ(w->graph->dtTo->date(), QDate(2024, 12, 31));
    w->graph->btnShow->click();
    // December has 31 days of 24 hourly records.
    EXPECT_EQ(Plot().PointCount(siT1), 31 * 24);
    EXPECT_DOUBLE_EQ(Plot().xAxis->range().lower, PlotKey(EncodeDateTime(2024, 12, 1)));
    // The x range runs to midnight after the "To" day, so December ends at 2025-01-01.
    EXPECT_DOUBLE_EQ(Plot().xAxis->range().upper, PlotKey(EncodeDateTime(2025, 1, 1)));

    // "->" from December gives January of the next year; "<-" twice gives November.
    w->graph->btnNext->click();
    EXPECT_EQ(w->graph->dtFrom->date(), QDate(2025, 1, 1));
    EXPECT_EQ(w->graph->dtTo->date(), QDate(2025, 1, 31));
    EXPECT_EQ(w->graph->cbMonth->currentIndex(), 0);
    w->graph->btnPrev->click();
    w->graph->btnPrev->click();
    EXPECT_EQ(w->graph->dtFrom->date(), QDate(2024, 11, 1));
    EXPECT_EQ(w->graph->cbMonth->currentIndex(), 10);
    w->graph->btnShow->click();
    // November's data starts on the 25th: 25 to 30 November, 6 days of 24 records.
    EXPECT_EQ(Plot().PointCount(siT1), 6 * 24);

    // "From" after "To" moves "To" to that day; a range over two months clears the month.
    w->graph->dtFrom->setDate(QDate(2024, 12, 5));
    EXPECT_EQ(w->graph->dtTo->date(), QDate(2024, 12, 5));
    w->graph->dtTo->setDate(QDate(2025, 1, 6));
    EXPECT_EQ(w->graph->cbMonth->currentIndex(), -1);
    w->graph->btnShow->click();
    // 5 to 31 December is 27 days and 1 to 6 January is 6 days: 33 * 24 records.
    EXPECT_EQ(Plot().PointCount(siT1), (27 + 6) * 24);
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(LogWindowTest, LegendClicksSwitchSeriesAndClicksReport) {
    w->LoadDataFile(Write("data_94000101_l.csv", DataLines(96, EncodeDateTime(2024, 4, 2), 202)),
                    -1, -1);
    // The legend only has real geometry to click once the window is exposed and replotted.
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    Plot().replot();
    QCPPlottableLegendItem* item = Plot().legend->itemWithPlottable(Plot().Series(siT2));
    ASSERT_NE(item, nullptr);
    const QPoint at = item->rect().center();
    ASSERT_TRUE(Plot().SeriesOn(siT2));
    QTest::mouseClick(&Plot(), Qt::LeftButton, {}, at);
    EXPECT_FALSE(Plot().SeriesOn(siT2));
    // A switched-off series shows its legend text in grey.
    EXPECT_EQ(item->textColor(), QColor(160, 160, 160));
    QTest::mouseClick(&Plot(), Qt::LeftButton, {}, at);
    EXPECT_TRUE(Plot().SeriesOn(siT2));

    // A click on the title is reported as the message "grafClick".
    QTest::mouseClick(&Plot(), Qt::LeftButton, {}, Plot().TitleElement()->rect().center());
    ASSERT_FALSE(messages.isEmpty());
    EXPECT_EQ(messages.last(), "grafClick");

    // A point of T3 (flat at 10.5) in the middle of the plot.
    Plot().SetSeriesOn(siT1, false);
    Plot().SetSeriesOn(siT2, false);
    Plot().SetSeriesOn(siHum, false);
    Plot().replot();
    const double key = PlotKey(EncodeDateTime(2024, 4, 2) + 40 * kQuarter);
    const QPoint p(static_cast<int>(Plot().xAxis->coordToPixel(key)),
                   static_cast<int>(Plot().yAxis->coordToPixel(10.5)));
    QTest::mouseClick(&Plot(), Qt::LeftButton, {}, p);
    EXPECT_TRUE(messages.last().startsWith("OnSeries")) << messages.last().toStdString();
    // mid(8) drops the eight letters of "OnSeries", leaving the record index.
    const int index = messages.last().mid(8).toInt();
    // Pixel rounding may pick a neighbouring record, so two either way are allowed.
    EXPECT_NEAR(index, 40, 2);
}

TEST_F(LogWindowTest, PicturesOfEveryTypeAndTheAutomaticBitmap) {
    w->SetDataFolder(folder.string());
    w->LoadDataFile(Write("data_12345678_p.csv", DataLines(300, EncodeDateTime(2024, 4, 2), 202)),
                    -1, -1);
    // The serial comes from the digits in the file name.
    EXPECT_EQ(w->Model().Serial, "12345678");
    // Pictures are the user's alone under umask 077, and a picture replaced keeps its mode.
    const mode_t oldMask = ::umask(077);
    for (const char* ext : {"bmp", "png", "svg", "pdf"}) {
        SCOPED_TRACE(ext);
        const QString file = QString::fromStdString((folder / "pic.").string()) + ext;
        // Replacing AskPictureFile avoids the file dialog; the extension chooses the format.
        w->graph->AskPictureFile = [&] { return file; };
        w->graph->btnSavePicture->click();
        EXPECT_GT(QFileInfo(file).size(), 1000);
        EXPECT_EQ(fs::status(file.toStdString()).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    // Widening pic.png to 0644 lets the next save show that the mode of a replaced file survives.
    fs::permissions(folder / "pic.png", fs::perms::owner_read | fs::perms::owner_write |
                                            fs::perms::group_read | fs::perms::others_read);
    w->graph->AskPictureFile = [&] {
        return QString::fromStdString((folder / "pic.png").string());
    };
    EXPECT_TRUE(w->graph->SavePicture());
    EXPECT_EQ(fs::status(folder / "pic.png").permissions() & fs::perms::others_read,
              fs::perms::others_read);
    ::umask(oldMask);
    // Drawn under another name and renamed: nothing of the drawing is left beside them.
    for (const auto& e : fs::directory_iterator(folder))
        EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
    QByteArray head;
    {
        QFile f(QString::fromStdString((folder / "pic.bmp").string()));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        head = f.read(2);
    }
    // A BMP file starts with the two bytes "BM".
    EXPECT_EQ(head, QByteArray("BM"));

    // Cancelled: nothing; an unknown type and an unwritable place: an error, no file.
    w->graph->AskPictureFile = [] { return QString(); };
    EXPECT_FALSE(w->graph->SavePicture());
    w->graph->AskPictureFile = [&] {
        return QString::fromStdString((folder / "pic.gif").string());
    };
    EXPECT_FALSE(w->graph->SavePicture());
    w->graph->AskPictureFile = [&] {
        return QString::fromStdString((folder / "missing" / "pic.png").string());
    };
    EXPECT_FALSE(w->graph->SavePicture());
    // The gif type and the missing folder each report one error; the cancel reports none.
    EXPECT_EQ(errors.size(), 2);

    w->SetAutoSaveGraph(true);
    // The automatic picture is named graph_<serial>.bmp and put into the data folder.
    EXPECT_GT(fs::file_size(folder / "graph_12345678.bmp"), 1000u);
}

TEST_F(LogWindowTest, RenderPlotWritesThePictureWithoutAWindow) {
    const std::string file =
        Write("data_94000101_r.csv", DataLines(96 * 4, EncodeDateTime(2024, 4, 2), 202));
    const std::string out = (folder / "r.png").string();
    std::string error;
    // From and To are both 3 April, one day of the four in the file, drawn into exactly 800 by 500
    // pixels.
    ASSERT_TRUE(RenderPlot(file, EncodeDateTime(2024, 4, 3), EncodeDateTime(2024, 4, 3), out, 800,
                           500, error))
        << error;
    QImage img(QString::fromStdString(out));
    EXPECT_EQ(img.size(), QSize(800, 500));
    // A file that does not exist gives false and a message in error.
    EXPECT_FALSE(RenderPlot((folder / "none.csv").string(), -1, -1, out, 800, 500, error));
    EXPECT_FALSE(error.empty());
}

TEST_F(LogWindowTest, ClosingEmptiesGraphTableAndList) {
    Write("data_94000101_a.csv", DataLines(20, EncodeDateTime(2024, 4, 10), 202));
    w->SetDataFolder(folder.string());
    w->SetEnableViewer(true);
    w->OpenListedFile(0);
    w->show();
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    ASSERT_EQ(Plot().PointCount(siT1), 20);
    // Escape on the file list closes the window, and closing empties the graph, the table and the
    // list.
    QTest::keyClick(w->lvFiles, Qt::Key_Escape);
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(Plot().PointCount(siT1), 0);
    EXPECT_TRUE(w->Model().Rows().empty());
    EXPECT_EQ(w->FileListModel()->rowCount(), 0);
}

TEST_F(LogWindowTest, ActivationShowsTheGraphButNotAfterItsOwnDialog) {
    w->show();
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    // The calibration tab is made current, so a switch back to the graph can be seen.
    w->pcMain->setCurrentWidget(w->tabCalib);
    // A message box of the window comes and goes: the tab stays.
    auto* box =
        new QMessageBox(QMessageBox::Information, QString(), "note", QMessageBox::Ok, w.get());
    box->show();
    box->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(box));
    box->close();
    // The box is deleted so the window's next activation comes after its own dialog only.
    delete box;
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    EXPECT_EQ(w->pcMain->currentWidget(), w->tabCalib);
    // Another window in between: coming back shows the graph.
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    // Returning from a foreign window brings the graph tab forward.
    EXPECT_EQ(w->pcMain->currentWidget(), w->tabGraph);
}

TEST_F(LogWindowTest, BadFoldersAndFilesAreReportedAndChangeNothing) {
    w->SetDataFolder(folder.string());
    // A folder that does not exist throws EViewerError and the earlier folder stays set.
    EXPECT_THROW(w->SetDataFolder((folder / "nowhere").string()), EViewerError);
    EXPECT_EQ(w->Model().DataFolder(), folder.string());

    w->LoadDataFile(Write("data_94000101_a.csv", DataLines(20, EncodeDateTime(2024, 4, 2), 202)),
                    -1, -1);
    // A successful load first, so the failures below start from a drawn graph.
    ASSERT_EQ(Plot().PointCount(siT1), 20);
    struct TCase {
        const char* name;
        std::string content;
    };
    const std::vector<TCase> cases = {
        {"data_94000101_dash.csv", "0;2024-04-02 10:00;4;1;2;3;500;202;0;\r\n"
                                   "1;2024-04-02 10:15;4;1;2;3;500;202;0;\r\n"},
        {"data_94000101_missing.csv", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errors.clear();
        const std::string file =
            c.content.empty() ? (folder / c.name).string() : Write(c.name, c.content);
        w->LoadDataFile(file, -1, -1);
        // Each bad file reports exactly one error, and the earlier 20 points are not left on the
        // graph.
        EXPECT_EQ(errors.size(), 1);
        EXPECT_EQ(Plot().PointCount(siT1), 0);
    }
}

TEST_F(LogWindowTest, ADownloadKeepsEveryRecordAndItsValues) {
    // Records can be committed before the download's start is announced: none is lost, and the
    // previous download's records are gone.
    TMereni m;
    m.serial = "94000101";
    m.DeviceType = dNuvar4;
    // T2 is always -100; record 2 carries flag 34 and record 3 a 24-minute gap (1/60 of a day).
    auto feed = [&](int i) {
        m.idx = i;
        m.dateTime = EncodeDateTime(2024, 4, 2) + i * kQuarter;
        m.t1 = 20 + i;
        m.t2 = -100;
        m.hum = 1000 + i;
        m.ErFlag = static_cast<uint8_t>(i == 2 ? 34 : 0);
        m.timeDelta = i == 3 ? 1.0 / 60 : 0;
        w->AddMereni(m);
    };
    // The second round must hold only its own four records, not eight.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Records 0 and 1 arrive before BeginDownload and must still be kept.
        feed(0);
        feed(1);
        w->BeginDownload();
        feed(2);
        feed(3);
        w->EndDownload();
        const std::vector<TMereni> all = w->AllRecords();
        ASSERT_EQ(all.size(), 4u);
        EXPECT_EQ(all[0].serial, "94000101");
        EXPECT_DOUBLE_EQ(all[3].dateTime, EncodeDateTime(2024, 4, 2) + 3 * kQuarter);
        EXPECT_DOUBLE_EQ(all[3].t1, 23.0);
        EXPECT_EQ(all[3].hum, 1003);
        EXPECT_EQ(all[2].ErFlag, 34);
        EXPECT_EQ(all[3].DeviceType, dNuvar4);
        EXPECT_EQ(w->Model().Rows().size(), 4u);
    }
    // Shown after the download: every record drawn with its marks (ErFlag 34, the gap 1.0).
    TViewerRequest r;
    r.DeviceType = dNuvar4;
    r.Serial = "94000101";
    w->Show(r);
    EXPECT_EQ(Plot().PointCount(siT1), 4);
    // Shown again while open: drawn once, not added to what is there.
    w->Show(r);
    EXPECT_EQ(Plot().PointCount(siT1), 4);
    ASSERT_EQ(Plot().Series(siErrFlag)->data()->size(), 2);
    EXPECT_DOUBLE_EQ(Plot().Series(siErrFlag)->data()->at(0)->value, 34.0);
    // The gap of record 3 comes after the flag of record 2.
    EXPECT_DOUBLE_EQ(Plot().Series(siErrFlag)->data()->at(1)->value, 1.0);
    w->close();
}

// What the main window asks for takes effect, also when a download follows one shown otherwise:
// the "Calibration" tab, and the averaged preview with its statistics view and "avg" file.
TEST_F(LogWindowTest, TheRequestDecidesTabsAndAverages) {
    struct TCase {
        const char* name;
        bool showCalib, averaged, save;
    };
    const std::vector<TCase> cases = {
        {"plain", false, false, false},
        {"averaged", true, true, false},
        {"plain after averaged", true, false, false},
        {"averaged and saved", false, true, true},
    };
    // Files of the averaged-and-saved case go into the test folder, where they are counted below.
    dm.SetSaveFolder(folder.string());
    // 288 quarter hours: 2 to 4 April.
    constexpr int kRecords = 3 * 96; // three days
    TMereni m;
    m.serial = "94000101";
    m.DeviceType = dNuvar4;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errors.clear();
        w->BeginDownload();
        for (int i = 0; i < kRecords; ++i) {
            m.idx = i;
            m.dateTime = EncodeDateTime(2024, 4, 2) + i * kQuarter;
            // T1 repeats the same rise every day: 10.0 to 19.5 in steps of 0.1.
            m.t1 = 10 + i % 96 * 0.1;
            m.hum = 1000 + i;
            w->AddMereni(m);
        }
        w->EndDownload();
        TViewerRequest r;
        r.DeviceType = dNuvar4;
        r.Serial = "94000101";
        // Three seconds show up in the plain title as "Downloaded in 3 s)".
        r.DownloadSeconds = 3;
        r.ShowCalib = c.showCalib;
        r.IsAverage = r.ShowStatistics = c.averaged;
        r.SaveAverages = c.save;
        w->Show(r);
        EXPECT_TRUE(errors.isEmpty()) << errors.join(' ').toStdString();
        EXPECT_EQ(w->pcMain->isTabVisible(w->pcMain->indexOf(w->tabCalib)), c.showCalib);
        EXPECT_EQ(w->graph->cbStatistics->isHidden(), !c.averaged);
        EXPECT_EQ(w->graph->cbStatistics->isChecked(), c.averaged);
        EXPECT_EQ(w->Model().IsAverage(), c.averaged);
        // The averages of the three days, or every record.
        const size_t averages = w->Model().ListAvg().size();
        const size_t shown = c.averaged ? averages : static_cast<size_t>(kRecords);
        if (c.averaged) {
            EXPECT_GE(averages, 3u);
            // The three days give three or four averages.
            EXPECT_LE(averages, 4u);
            EXPECT_EQ(w->windowTitle().toStdString(), "Values are averages !");
        } else {
            EXPECT_EQ(w->windowTitle().toStdString(), "Downloaded in 3 s)");
        }
        EXPECT_EQ(Plot().PointCount(siT1), static_cast<int>(shown));
        EXPECT_EQ(w->Model().Rows().size(), shown);
        // Shown again: the averages are not counted twice.
        w->Show(r);
        EXPECT_EQ(w->Model().ListAvg().size(), averages);
        EXPECT_EQ(Plot().PointCount(siT1), static_cast<int>(shown));
        size_t avgFiles = 0;
        // Any file whose name contains "avg", at any depth in the folder, counts.
        for (const auto& e : fs::recursive_directory_iterator(folder))
            avgFiles += e.path().filename().string().find("avg") != std::string::npos;
        EXPECT_EQ(avgFiles > 0, c.save);
        // The folder is emptied after each case so one case's avg file cannot count for the next.
        for (const auto& e : fs::directory_iterator(folder))
            fs::remove_all(e.path());
    }
    w->close();
}

// The viewer built on the main window's calibration: a soil chosen in the viewer is the one the
// main window converts with.
TEST(LogWindowShell, TheCalibrationIsSharedWithTheMainWindow) {
    TAppRig rig("");
    TfMain& w = rig.w();
    // The viewer is given the main window's calibration, so changes made through the viewer land
    // there.
    TfLog viewer(rig.dm, w.Calib());
    // Any error the viewer would show fails the test.
    viewer.ShowError = [](const QString& t) { ADD_FAILURE() << t.toStdString(); };
    TLogModel& model = viewer.Model();
    model.LoadSoilTable();
    ASSERT_GE(model.Soils().size(), 2u);
    const TSoil& soil = model.Soils()[1];
    model.SelectedSoil = soil.id;
    // The minimum raw value 120 ends up as AIR_CNT of the shared calibration.
    model.EnterMinRaw("120");
    model.ApplySoil(atSelector);
    EXPECT_EQ(w.Calib().PName, soil.name);
    EXPECT_DOUBLE_EQ(w.Calib().A, soil.par_a);
    EXPECT_EQ(w.Calib().AIR_CNT, 120);
}

TEST(LogWindowShell, ShowDataOpensTheRealViewerOnTheSaveFolder) {
    // The ini sets CALIBPLUS=1, which Ini().CalibPlus must show afterwards.
    TAppRig rig("", "[CALIBRATION]\r\nCALIBPLUS=1\r\n");
    fs::create_directories(rig.home / "data");
    // One file in home/data, the one row the viewer's list must show.
    std::ofstream(rig.home / "data" / "data_94000101_x.csv", std::ios::binary)
        << DataLines(30, EncodeDateTime(2024, 4, 2), 202);
    TCalib calib;
    TfLog viewer(rig.dm, calib);
    viewer.ShowError = [](const QString& t) { ADD_FAILURE() << t.toStdString(); };
    TfMain& w = rig.w();
    w.SetViewer(&viewer);
    int rows = -1;
    bool modal = false;
    // The viewer is modal: look at it and close it from inside its loop.
    QTimer::singleShot(0, &viewer, [&] {
        rows = viewer.FileListModel()->rowCount();
        modal = viewer.isModal();
        viewer.close();
    });
    // click only returns once the viewer has been closed.
    w.btnShowData->click();
    EXPECT_EQ(rows, 1);
    EXPECT_TRUE(modal);
    EXPECT_FALSE(viewer.isVisible());
    EXPECT_TRUE(w.Ini().CalibPlus);
    EXPECT_EQ(viewer.Model().DataFolder(), (rig.home / "data").string());
    EXPECT_FALSE(w.Engine()->Stop());
}

// The scenario TAppRig is built with: one qlr4 logger, serial 94000101, that is downloaded.
constexpr const char* kLogger = R"(name = one
[logger]
kind = qlr4
serial = 94000101
start = -2
days = 2
leave_after_download = yes
)";

TEST(LogWindowShell, ADownloadIsDrawnWhenItEnds) {
    TAppRig rig(kLogger);
    TCalib calib;
    TfLog viewer(rig.dm, calib);
    viewer.ShowError = [](const QString& t) { ADD_FAILURE() << t.toStdString(); };
    TfMain& w = rig.w();
    w.SetViewer(&viewer);
    int drawn = -1;
    TDeviceType kind = dUnknown;
    QString title;
    // Takes the drawn T1 count, the device type and the title, then closes the viewer so the
    // download can finish.
    auto look = [&] {
        drawn = viewer.graph->Plot()->PointCount(siT1);
        kind = viewer.graph->Plot()->DeviceType();
        title = viewer.windowTitle();
        viewer.close();
    };
    // The viewer may be shown modally: a timer looks at it from inside its loop.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &viewer, [&] {
        // drawn < 0 lets look run only once, at the first tick that finds the viewer visible.
        if (viewer.isVisible() && drawn < 0) look();
    });
    poll.start(20);
    w.StartNow();
    // Waits for the first download; its record count is what the viewer must show.
    ASSERT_TRUE(rig.WaitDownloads(1));
    ASSERT_TRUE(WaitFor([&] { return drawn >= 0; }));
    const int records = w.Host()->Downloads()[0].records;
    // The graph draws every record of the download.
    EXPECT_EQ(drawn, records);
    EXPECT_EQ(kind, dNuvar4);
    EXPECT_TRUE(title.startsWith("Downloaded in ")) << title.toStdString();
    EXPECT_EQ(viewer.AllRecords().size(), static_cast<size_t>(records));
}

} // namespace
} // namespace nuvar
