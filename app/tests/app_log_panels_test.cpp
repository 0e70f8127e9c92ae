// The viewer's measurement table and calibration controls over a real TLogModel and small data
// files: sorting by header clicks, the statistics view, export with its replace question,
// calibration through the selector and the buttons, "Fix Time" and the command-log import.
#include "app/log_calib_panel.h"
#include "app/log_table_panel.h"
#include "parse/schrott.h"
#include "store/data_module.h"

#include "app_test_util.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>

#include <cstdio>
#include <ctime>

namespace nuvar {
namespace {

using namespace apptest;

// Formats printf-style into a 256-byte stack buffer; snprintf cuts longer output at 255
// characters, which is enough for the data lines and the hex block built here.
std::string Fmt(const char* fmt, auto... args) {
    char buf[256];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

// One data line as the data module writes it: idx;datetime;gtm;t1;t2;t3;hum;mvs;
struct TLine {
    std::string when; // "yyyy.mm.dd hh:nn"
    // The first temperature; DataLine writes t1, t1 + 1 and t1 + 2 as the three temperatures.
    double t1;
    // The count written into the hum column; the sorting and calibration cases are built on these
    // numbers.
    int hum;
};

// gtm is always 4 and all lines of a file share one mvs. Example: idx 1 with kFive[1] gives
// "1;2024.04.02 15:00;4;19.25;20.25;21.25;1500;0;", because %g drops trailing zeros.
std::string DataLine(int idx, const TLine& l, int mvs) {
    return Fmt("%d;%s;4;%g;%g;%g;%d;%d;", idx, l.when.c_str(), l.t1, l.t1 + 1, l.t1 + 2, l.hum,
               mvs);
}

// Both panels over one model, connected as the viewer window connects them, in a scratch home.
class TPanelRig {
public:
    // Each rig gets its own home, made from the process id and a running count, so rigs built one
    // after another in a loop never share files. NUVAR_HOME points there, and tests place files
    // such as calib.txt in it. The handlers record what the panels would otherwise show in
    // dialogs.
    TPanelRig() {
        static int count = 0;
        home = fs::temp_directory_path() /
               ("nuvar_panels_" + std::to_string(::getpid()) + "_" + std::to_string(++count));
        // Clears anything left by an earlier run that had the same process id and count.
        fs::remove_all(home);
        fs::create_directories(home / "data");
        setenv("NUVAR_HOME", home.c_str(), 1);
        dmd.SetSaveFolder((home / "data").string());
        model.SetDataFolder((home / "data").string());
        // Collects the model's message-box texts; the caption argument is ignored.
        model.Events.Message = [this](const std::string& text, const std::string&) {
            messages << QString::fromStdString(text);
        };
        table = std::make_unique<TLogTablePanel>(model);
        calib = std::make_unique<TLogCalibPanel>(model);
        table->ShowError = [this](const QString& t) { errors << t; };
        calib->ShowError = [this](const QString& t) { errors << t; };
        // Records each question as "caption | text" and answers with the current value of answer,
        // so a test can switch the answer between button clicks.
        calib->AskYesNo = [this](const QString& caption, const QString& text) {
            questions << caption + QStringLiteral(" | ") + text;
            return answer;
        };
        // Same wiring as the viewer: a recalculation reloads the table so the vol cells refresh,
        // and a zero-shift change swaps which vol column is visible.
        QObject::connect(calib.get(), &TLogCalibPanel::recalculated, table.get(),
                         &TLogTablePanel::Reload);
        QObject::connect(calib.get(), &TLogCalibPanel::calibPlusChanged, table.get(),
                         [this] { table->UpdateColumns(); });
        // The table is shown at a real size so that header sections have viewport positions for
        // clicks and cells paint when grabbed.
        table->resize(900, 400);
        table->show();
    }
    // The panels go before the folder they read from is removed; errors from remove_all are
    // ignored so teardown never throws.
    ~TPanelRig() {
        table.reset();
        calib.reset();
        std::error_code ec;
        fs::remove_all(home, ec);
        unsetenv("NUVAR_HOME");
    }
    // Copying is deleted because the handlers set in the constructor capture this.
    TPanelRig(const TPanelRig&) = delete;
    TPanelRig& operator=(const TPanelRig&) = delete;

    // Writes lines indexed from 0 with CRLF endings, replacing any earlier file of that name, and
    // returns the full path.
    std::string Write(const std::string& name, const std::vector<TLine>& lines, int mvs = 0) {
        const std::string path = (home / "data" / name).string();
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (size_t i = 0; i < lines.size(); ++i)
            out << DataLine(static_cast<int>(i), lines[i], mvs) << "\r\n";
        return path;
    }
    // The order matters: the model loads the file first, then the table rebuilds its rows and the
    // calibration panel takes the file's raw counts (for example edMinRaw becomes 60 for kCounts).
    void Load(const std::string& path) {
        model.SetDataFile(path);
        model.LoadDataFile(path, false, -1, -1);
        table->Reload();
        calib->SyncRawCounts();
    }
    // Reads a cell as its display text, so numbers come back in the table's own formatting.
    QString Cell(int row, TTableColumn c) const {
        return table->TableModel().index(row, static_cast<int>(c)).data(Qt::DisplayRole).toString();
    }
    QStringList Column(TTableColumn c) const {
        QStringList out;
        for (int r = 0; r < table->TableModel().rowCount(); ++r)
            out << Cell(r, c);
        return out;
    }
    // A column counts as shown when the view does not hide it; the table model still serves its
    // cells either way.
    bool Shown(TTableColumn c) const {
        return !table->vtTable->isColumnHidden(static_cast<int>(c));
    }
    // Clicks 4 pixels inside the section; a negative section clicks 20 pixels past the header's
    // total length, where no column lies.
    void ClickHeader(int section) {
        QHeaderView* h = table->vtTable->horizontalHeader();
        const int x = section >= 0 ? h->sectionViewportPosition(section) + 4
                                   : h->length() + 20; // beyond the last column
        QTest::mouseClick(h->viewport(), Qt::LeftButton, {}, QPoint(x, h->height() / 2));
    }

    fs::path home;
    // dmd and cal are declared before model, so they are already built when model takes them by
    // the member initializer order.
    Tdmd dmd;
    TCalib cal;
    TLogModel model{dmd, cal};
    std::unique_ptr<TLogTablePanel> table;
    std::unique_ptr<TLogCalibPanel> calib;
    QStringList errors, questions, messages;
    // Returned by AskYesNo; true unless a test changes it.
    bool answer = true;
};

// Distinct temperatures and two equal counts (1200 at rows 0 and 2), so the sort cases can check
// both ordering and stability.
const std::vector<TLine> kFive = {{"2024.04.02 14:45", 21.5, 1200},
                                  {"2024.04.02 15:00", 19.25, 1500},
                                  {"2024.04.02 15:15", 23.0, 1200},
                                  {"2024.04.02 15:30", 18.0, 900},
                                  {"2024.04.02 15:45", 22.125, 1300}};

// Temperatures show three decimals: T3 of row 1 is 19.25 + 2, shown as "21.250".
TEST(AppLogTable, CellsAsTheTableShowsThem) {
    TPanelRig rig;
    rig.Load(rig.Write("data_92170011_2024_04_02_0.csv", kFive));
    ASSERT_EQ(rig.table->TableModel().rowCount(), 5);
    EXPECT_EQ(rig.Cell(1, tcPkey), "1");
    EXPECT_EQ(rig.Cell(1, tcDatetime), "2024.04.02 15:00");
    EXPECT_EQ(rig.Cell(1, tcHu), "1500");
    EXPECT_EQ(rig.Cell(1, tcT1), "19.250");
    EXPECT_EQ(rig.Cell(1, tcT3), "21.250");
    EXPECT_EQ(rig.Cell(1, tcVol), ""); // not computed yet
    EXPECT_EQ(rig.Cell(1, tcMErr), "0");
    // A Nuvar3 file: three temperatures and the plain vol column, no medians.
    for (auto c : {tcPkey, tcDatetime, tcGtm, tcHu, tcT1, tcT2, tcT3, tcVol, tcMErr})
        EXPECT_TRUE(rig.Shown(c)) << static_cast<int>(c);
    // Median and zero-shift columns stay hidden for a file read without statistics.
    for (auto c : {tcVolPlus, tcMT1, tcMT2, tcMT3, tcMHum})
        EXPECT_FALSE(rig.Shown(c)) << static_cast<int>(c);
}

// Each click depends on the sort left by the click before it, so the cases run in order on one
// rig.
TEST(AppLogTable, HeaderClicksSortTheRows) {
    TPanelRig rig;
    rig.Load(rig.Write("data_92170011_2024_04_02_0.csv", kFive));
    struct TCase {
        int section;
        QStringList pkeys; // display order after the click
        int sortColumn;
    };
    // Traced for hum: descending gives 1500 (1), 1300 (4), 1200 (0), 1200 (2), 900 (3); the second
    // click reverses it to 900 (3), 1200 (0), 1200 (2), 1300 (4), 1500 (1). The equal 1200s keep 0
    // before 2 both times.
    const std::vector<TCase> cases = {
        // A new column sorts descending; equal counts keep their order.
        {static_cast<int>(tcHu), {"1", "4", "0", "2", "3"}, static_cast<int>(tcHu)},
        {static_cast<int>(tcHu), {"3", "0", "2", "4", "1"}, static_cast<int>(tcHu)},
        {static_cast<int>(tcT1), {"2", "4", "0", "1", "3"}, static_cast<int>(tcT1)},
        // gtm has no order: the rows stay as they are.
        {static_cast<int>(tcGtm), {"0", "1", "2", "3", "4"}, static_cast<int>(tcGtm)},
        {static_cast<int>(tcDatetime), {"4", "3", "2", "1", "0"}, static_cast<int>(tcDatetime)},
        // Beyond the last column: back to the order of arrival.
        {-1, {"0", "1", "2", "3", "4"}, -1},
    };
    for (const auto& c : cases) {
        rig.ClickHeader(c.section);
        EXPECT_EQ(rig.Column(tcPkey), c.pkeys) << "section " << c.section;
        // The model's sort column follows the clicks, with -1 standing for arrival order.
        EXPECT_EQ(rig.model.TableSort().column, c.sortColumn);
    }
    // The sorted column is tinted, the others are not.
    rig.ClickHeader(static_cast<int>(tcT1));
    // Reads the background colour the table model reports for the sorted column.
    const auto tint = rig.table->TableModel()
                          .index(0, static_cast<int>(tcT1))
                          .data(Qt::BackgroundRole)
                          .value<QColor>();
    EXPECT_EQ(tint, QColor(0xF7, 0xF7, 0xF7));
    EXPECT_FALSE(rig.table->TableModel()
                     .index(0, static_cast<int>(tcHu))
                     .data(Qt::BackgroundRole)
                     .isValid());
}

TEST(AppLogTable, EarlyDatesAreFramedInTheirColour) {
    TPanelRig rig;
    auto lines = kFive;
    // Row 2 is moved before 2003; the file name still carries the 2024 date.
    lines[2].when = "2002.12.31 23:45"; // before 2003: fuchsia
    rig.Load(rig.Write("data_92170011_2024_04_02_0.csv", lines));
    auto& m = rig.table->TableModel();
    const int dt = static_cast<int>(tcDatetime);
    // The date mark is exposed through its own role, so the delegate can frame the cell.
    EXPECT_EQ(m.index(2, dt).data(TLogTableModel::kDateMarkRole).toInt(),
              static_cast<int>(TDateMark::dmTooEarly));
    EXPECT_EQ(m.index(1, dt).data(TLogTableModel::kDateMarkRole).toInt(),
              static_cast<int>(TDateMark::dmNone));
    // The frame is painted in the cell, not beside it.
    QTableView* v = rig.table->vtTable;
    const QRect cell = v->visualRect(m.index(2, dt));
    // Grabs the painted viewport, so the check sees what was actually drawn.
    const QImage img = v->viewport()->grab().toImage();
    // Scans the pixel row just below the cell's top edge for pure fuchsia across the cell's width.
    auto framed = [&](const QRect& r) {
        for (int x = r.left(); x <= r.right(); ++x)
            if (img.pixelColor(x, r.top() + 1) == QColor(255, 0, 255)) return true;
        return false;
    };
    EXPECT_TRUE(framed(cell));
    // Row 1 in the same column must stay unframed, so a frame drawn too wide would fail here.
    EXPECT_FALSE(framed(v->visualRect(m.index(1, dt))));
}

TEST(AppLogTable, LocalTimeSwitchShiftsTheDateColumn) {
    const char* oldTz = std::getenv("TZ");
    const std::string saved = oldTz ? oldTz : "";
    // POSIX TZ "XST-2" means two hours ahead of UTC, so 14:45 in the file shows as 16:45 local;
    // tzset makes the C library reread TZ.
    setenv("TZ", "XST-2", 1); // two hours east of UTC, no summer time
    tzset();
    {
        TPanelRig rig;
        rig.Load(rig.Write("data_92170011_2024_04_02_0.csv", kFive));
        rig.table->cbLocalTime->click();
        EXPECT_TRUE(rig.model.ShowLocalTime);
        EXPECT_EQ(rig.Cell(0, tcDatetime), "2024.04.02 16:45");
        rig.table->cbLocalTime->click();
        EXPECT_EQ(rig.Cell(0, tcDatetime), "2024.04.02 14:45");
    }
    // Puts back the caller's TZ, or removes it if there was none, so later tests see their usual
    // zone.
    if (oldTz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// A download in the averaged mode: hourly windows over quarter-hour measurements.
TEST(AppLogTable, StatisticsBoxSwitchesBetweenAveragesAndMeasurements) {
    TPanelRig rig;
    QSignalSpy spy(rig.table.get(), &TLogTablePanel::statisticsViewChanged);
    rig.model.SetDeviceType(dNuvar3);
    rig.table->SetShowStatistics(true);
    // Between BeginUpdate and EndUpdate the table holds back rows, as it does during a download.
    rig.table->BeginUpdate();
    rig.model.InitAVG();
    // The first four counts fall into one averaged row: (100 + 400 + 300 + 200) / 4 = 250, and t1
    // averages (20 + 21 + 22 + 23) / 4 = 21.5. The 1000 count forms the second row.
    const int counts[] = {100, 400, 300, 200, 1000};
    TDateTime t = EncodeDateTime(2024, 4, 2, 10, 0, 0);
    // TDateTime counts in days, so 15.0 / 1440 steps by fifteen minutes: 10:00, 10:15, 10:30,
    // 10:45, 11:00.
    for (int i = 0; i < 5; ++i, t += 15.0 / 1440) {
        TMereni m;
        m.dateTime = t;
        m.t1 = 20 + i;
        m.t2 = m.t3 = 10;
        m.hum = counts[i];
        m.DeviceType = dNuvar3;
        rig.model.AddMereniToTable(m);
        rig.model.AddMereniToAvg(m, 24);
    }
    rig.model.FinishAvgAndSave(24);
    EXPECT_EQ(rig.table->TableModel().rowCount(), 0); // held until the end of the download
    rig.table->EndUpdate();

    EXPECT_TRUE(rig.table->cbStatistics->isVisible());
    EXPECT_TRUE(rig.table->cbStatistics->isChecked());
    ASSERT_EQ(rig.table->TableModel().rowCount(), 2);
    EXPECT_EQ(rig.Cell(0, tcDatetime), "2024.04.02 10:30");
    EXPECT_EQ(rig.Cell(0, tcHu), "250");
    EXPECT_EQ(rig.Cell(0, tcT1), "21.500");
    // The medians match here: the median of 20..23 is (21 + 22) / 2 = 21.5, and that of 100, 200,
    // 300, 400 is 250, shown with one decimal.
    EXPECT_EQ(rig.Cell(0, tcMT1), "21.500");
    EXPECT_EQ(rig.Cell(0, tcMHum), "250.0");
    for (auto c : {tcMT1, tcMT2, tcMT3, tcMHum})
        EXPECT_TRUE(rig.Shown(c));

    struct TCase {
        bool on;
        int rows;
        bool medians;
    };
    // Starting from the averaged view, the first click shows the five raw measurements and hides
    // the medians; the second click brings back the two averaged rows.
    for (const TCase& c : {TCase{false, 5, false}, TCase{true, 2, true}}) {
        rig.table->cbStatistics->click();
        EXPECT_EQ(rig.table->cbStatistics->isChecked(), c.on);
        EXPECT_EQ(rig.table->TableModel().rowCount(), c.rows);
        EXPECT_EQ(rig.Shown(tcMT1), c.medians);
        EXPECT_EQ(rig.Shown(tcMHum), c.medians);
        ASSERT_FALSE(spy.isEmpty());
        // The signal carries the new state of the box; takeLast empties the spy so the later
        // isEmpty check sees only new emissions.
        EXPECT_EQ(spy.takeLast().at(0).toBool(), c.on);
    }
    // The graph's box turns the view off without this box firing.
    rig.table->SetStatisticsView(false);
    EXPECT_FALSE(rig.table->cbStatistics->isChecked());
    EXPECT_TRUE(spy.isEmpty());
    // Row 4 is the raw 11:00 measurement, showing that the raw rows are back.
    EXPECT_EQ(rig.Cell(4, tcHu), "1000");
}

TEST(AppLogTable, ExportAsksBeforeReplacingAFile) {
    struct TCase {
        const char* name;
        bool exists;
        bool answer;
        bool written;
    };
    const std::vector<TCase> cases = {
        {"new file", false, false, true},
        {"existing, answered No", true, false, false},
        {"existing, answered Yes", true, true, true},
    };
    for (const auto& c : cases) {
        TPanelRig rig;
        rig.Load(rig.Write("data_92170011_2024_04_02_0.csv", kFive));
        const std::string target = (rig.home / "rows.csv").string();
        // A one-line file stands for an earlier export, so a refused replace can be seen to leave
        // it untouched.
        if (c.exists) std::ofstream(target) << "old\r\n";
        QStringList asked;
        // The save dialog is replaced by a fixed path.
        rig.table->AskSaveFile = [&] { return QString::fromStdString(target); };
        rig.table->AskReplace = [&](const QString& text) {
            asked << text;
            return c.answer;
        };
        EXPECT_EQ(rig.table->Export(), c.written) << c.name;
        EXPECT_EQ(asked.size(), c.exists ? 1 : 0) << c.name;
        if (c.exists) {
            // The question text ends with a space after the path.
            EXPECT_EQ(asked.value(0), QString::fromStdString("Replace file " + target + " "));
        }
        const auto lines = ReadLines(target);
        if (!c.written) {
            EXPECT_EQ(lines, std::vector<std::string>{"old"}) << c.name;
            continue;
        }
        ASSERT_EQ(lines.size(), 5u) << c.name;
        // An exported row carries no gtm field, and its vol field is empty before the 0 because
        // nothing is calibrated yet.
        EXPECT_EQ(lines[1], "1;2024.04.02 15:00;19.25;20.25;21.25;1500;;0");
    }
}

TEST(AppLogTable, ExportCancelledOrUnwritable) {
    TPanelRig rig;
    rig.Load(rig.Write("data_92170011_2024_04_02_0.csv", kFive));
    // An empty path means the dialog was cancelled: Export fails without reporting an error.
    rig.table->AskSaveFile = [] { return QString(); };
    EXPECT_FALSE(rig.table->Export());
    rig.table->AskSaveFile = [&] {
        return QString::fromStdString((rig.home / "no such folder" / "rows.csv").string());
    };
    // A path in a folder that does not exist fails with exactly one error, and the table keeps its
    // rows.
    EXPECT_FALSE(rig.table->Export());
    ASSERT_EQ(rig.errors.size(), 1);
    EXPECT_EQ(rig.table->TableModel().rowCount(), 5);
}

// --- Calibration --------------------------------------------------------------------------------

const std::vector<TLine> kCounts = {
    {"2024.04.02 14:45", 20, 2000}, {"2024.04.02 15:00", 20, 1000}, {"2024.04.02 15:15", 20, 60}};

// findText gives -1 when no item has that text, which would leave the selector without a current
// item.
int SoilIndex(QComboBox* box, const QString& name) {
    return box->findText(name);
}

TEST(AppLogCalib, SelectorShowsTheSoilAndRecalculates) {
    TPanelRig rig;
    rig.Load(rig.Write("data_92170011_2024_04_02_0.csv", kCounts));
    QSignalSpy recalculated(rig.calib.get(), &TLogCalibPanel::recalculated);
    // Showing the tab fills the soil list and raw-count boxes but calculates nothing.
    rig.calib->TabShown();
    ASSERT_EQ(rig.calib->cbSoil->count(), 9);
    EXPECT_EQ(rig.calib->cbSoil->currentText(), "'Default'");
    EXPECT_EQ(recalculated.count(), 0); // showing the tab does not recalculate
    EXPECT_EQ(rig.Cell(0, tcVol), "");
    // The smallest of 2000, 1000 and 60.
    EXPECT_EQ(rig.calib->edMinRaw->text(), "60"); // the file's smallest count

    // Picking a soil fills its parameters, sets the pie chart and recalculates once.
    rig.calib->cbSoil->setCurrentIndex(SoilIndex(rig.calib->cbSoil, "'Sand'"));
    EXPECT_EQ(recalculated.count(), 1);
    EXPECT_EQ(rig.calib->edParA->text(), "-3E-9");
    EXPECT_EQ(rig.calib->edParB->text(), "0.000161192");
    EXPECT_EQ(rig.calib->edSand->text(), "100");
    EXPECT_EQ(rig.calib->pie->Sand(), 100);
    EXPECT_EQ(rig.calib->pie->Clay(), 0);
    // With Sand, 2000 counts give 20.0; 60, the air count, leaves the cell empty.
    EXPECT_EQ(rig.Cell(0, tcVol), "20.0");
    EXPECT_EQ(rig.Cell(2, tcVol), ""); // below zero content
    EXPECT_EQ(rig.calib->edMinRaw->text(), "60");
    EXPECT_EQ(rig.calib->edMaxRaw->text(), "2000");
    EXPECT_FALSE(rig.calib->edMinRaw->property("entered").toBool());
}

TEST(AppLogCalib, EnteredRawCountIsKeptAndColoured) {
    TPanelRig rig;
    rig.Load(rig.Write("data_92170011_2024_04_02_0.csv", kCounts));
    rig.calib->TabShown();
    rig.calib->cbSoil->setCurrentIndex(SoilIndex(rig.calib->cbSoil, "'Sand'"));
    QLineEdit* box = rig.calib->edMinRaw;
    box->selectAll();
    // Typing replaces the selected text with "50"; the click that follows takes it as an entered
    // value.
    QTest::keyClicks(box, "50");
    rig.calib->btnCalibrate->click();
    EXPECT_EQ(box->text(), "50");
    EXPECT_TRUE(box->property("entered").toBool());
    // An entered value is tinted green and kept when Calibrate reruns.
    EXPECT_EQ(box->palette().color(QPalette::Base), QColor(192, 220, 192));
    // Sand with air count 50: 2000 counts are 20.0 % and 30.3 % with the zero shift.
    rig.calib->cbShiftZero->click();
    EXPECT_TRUE(rig.model.CalibPlus());
    EXPECT_TRUE(rig.Shown(tcVolPlus));
    EXPECT_FALSE(rig.Shown(tcVol));
    EXPECT_EQ(rig.Cell(0, tcVolPlus), "30.3");
    EXPECT_EQ(rig.Cell(0, tcVol), "20.0");

    // Another file: the boxes take its counts and lose their colour.
    rig.Load(rig.Write("data_92170012_2024_04_02_0.csv", kCounts));
    EXPECT_EQ(box->text(), "60");
    EXPECT_FALSE(box->property("entered").toBool());
    EXPECT_NE(box->palette().color(QPalette::Base), QColor(192, 220, 192));
}

TEST(AppLogCalib, CalibrateRefusals) {
    struct TCase {
        const char* name;
        int mvs;
        const char* minRaw;
        const char* error;   // shown by the error handler
        const char* message; // the viewer's message box
    };
    // An mvs of 204 makes calibration refuse through the viewer's message box, not the error
    // handler.
    const std::vector<TCase> cases = {
        {"not an integer", 0, "5O", "'5O' is not a valid integer value", ""},
        {"thermometer", 204, "", "", "This device cannot be calibrated"},
    };
    for (const auto& c : cases) {
        TPanelRig rig;
        rig.Load(rig.Write("data_92170011_2024_04_02_0.csv", kCounts, c.mvs));
        rig.calib->TabShown();
        // Messages from TabShown are cleared so only the ones from the button are compared.
        rig.messages.clear(); // showing the tab already warns about a thermometer's file
        QSignalSpy recalculated(rig.calib.get(), &TLogCalibPanel::recalculated);
        // An empty minRaw leaves the box as loaded.
        if (*c.minRaw) {
            rig.calib->edMinRaw->selectAll();
            QTest::keyClicks(rig.calib->edMinRaw, c.minRaw);
        }
        rig.calib->btnCalibrate->click();
        EXPECT_EQ(recalculated.count(), 0) << c.name;
        EXPECT_EQ(rig.errors.join(""), c.error) << c.name;
        EXPECT_EQ(rig.messages.join(""), c.message) << c.name;
        EXPECT_EQ(rig.Cell(0, tcVol), "") << c.name;
        // The button is enabled again after a refusal.
        EXPECT_TRUE(rig.calib->btnCalibrate->isEnabled()) << c.name;
    }
}

TEST(AppLogCalib, SoilFileWithOnlyAHeaderLeavesTheSelectorEmpty) {
    TPanelRig rig;
    // A header line and no soils: the selector ends up empty and Calibrate applies nothing and
    // raises no error.
    std::ofstream(rig.home / "calib.txt") << "id;name;a;b;c;dens;clay;silt;sand;zero\r\n";
    rig.calib->TabShown();
    EXPECT_EQ(rig.calib->cbSoil->count(), 0);
    rig.calib->btnCalibrate->click(); // nothing selected: nothing applied
    EXPECT_TRUE(rig.errors.isEmpty());
}

TEST(AppLogCalib, CalibrateDirectoryWritesCalibratedCopies) {
    TPanelRig rig;
    rig.Write("data_92170011_2024_04_02_0.csv", kCounts);
    rig.Write("data_92170012_2024_04_02_0.csv", kCounts);
    // The file panel is shown; no data file is loaded before the folder run.
    rig.model.ShowFilePanel(true);
    rig.calib->TabShown();
    rig.calib->cbSoil->setCurrentIndex(SoilIndex(rig.calib->cbSoil, "'Sand'"));
    QSignalSpy written(rig.calib.get(), &TLogCalibPanel::filesWritten);
    // One run over the folder emits filesWritten once, not once per file.
    rig.calib->btnCalibrateDir->click();
    EXPECT_EQ(written.count(), 1);
    for (const char* name :
         {"conv_data_92170011_2024_04_02_0.csv", "conv_data_92170012_2024_04_02_0.csv"}) {
        const auto lines = ReadLines((rig.home / "data" / name).string());
        ASSERT_EQ(lines.size(), 3u) << name;
        // idx;datetime;gtm;t1;t2;t3;hum;vol;mvs;
        EXPECT_EQ(lines[0], "0;2024.04.02 14:45;4;20;21;22;2000;20.0;0;") << name;
    }

    // The copies exist now: a second run asks per file and keeps what is answered No.
    const auto copy = (rig.home / "data" / "conv_data_92170011_2024_04_02_0.csv").string();
    // One copy is overwritten with known text, so the refused overwrite can be detected.
    std::ofstream(copy, std::ios::binary | std::ios::trunc) << "earlier copy\r\n";
    rig.answer = false;
    rig.calib->btnCalibrateDir->click();
    // Both copies exist now, so each gets its own question.
    ASSERT_EQ(rig.questions.size(), 2);
    EXPECT_EQ(rig.questions[0], QString::fromStdString("!!! | " + copy + " exists. Overwrite it?"));
    EXPECT_EQ(ReadLines(copy), std::vector<std::string>{"earlier copy"});
    rig.answer = true;
    rig.calib->btnCalibrateDir->click();
    EXPECT_EQ(ReadLines(copy)[0], "0;2024.04.02 14:45;4;20;21;22;2000;20.0;0;");
}

TEST(AppLogCalib, FixTimeAsksAndConvertsTheFileOrTheFolder) {
    struct TCase {
        const char* name;
        bool answer;
        bool folder;
        int converted;
    };
    const std::vector<TCase> cases = {
        {"answered No", false, true, 0},
        {"current file", true, false, 1},
        {"whole folder", true, true, 3},
    };
    const std::vector<std::string> files = {"data_92170011_2024_04_02_0.csv",
                                            "data_92170012_2024_04_02_0.csv",
                                            "data_92170013_2024_04_02_0.csv"};
    for (const auto& c : cases) {
        TPanelRig rig;
        for (const auto& f : files) {
            std::ofstream out(rig.home / "data" / f, std::ios::binary);
            // Dates in dd.mm.yyyy hh:nn:ss with comma decimals, which Fix Time rewrites as
            // yyyy.mm.dd hh:nn.
            out << "0;14.04.2024 14:45:00;4;21,5;22;23;1200;0;\r\n"
                   "1;15.04.2024 15:00:00;4;21,5;22;23;1201;0;\r\n";
        }
        rig.model.ShowFilePanel(true);
        // Only the name is given; the conversion works on it inside the data folder.
        rig.model.SetDataFile(files[1]);
        rig.answer = c.answer;
        rig.calib->cbConvertFolder->setChecked(c.folder);
        rig.calib->btnFixTime->click();
        // A single confirmation is asked whether one file or the whole folder is converted; No
        // converts nothing.
        ASSERT_EQ(rig.questions.size(), 1) << c.name;
        EXPECT_EQ(rig.questions[0],
                  QString::fromStdString("Export into: " + (rig.home / "data").string() +
                                         " | This function convert time data into time format "
                                         "from options panel"));
        int converted = 0;
        for (const auto& f : files)
            if (fs::exists(rig.home / "data" / ("conv_" + f))) ++converted;
        EXPECT_EQ(converted, c.converted) << c.name;
        if (c.converted == 0) continue;
        const auto lines = ReadLines((rig.home / "data" / ("conv_" + files[1])).string());
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1].substr(0, 20), "1;2024.04.15 15:00;4") << c.name;
        // Activating the panel unchecks the folder box, so a later run converts only the current
        // file unless it is checked again.
        rig.calib->Activated();
        EXPECT_FALSE(rig.calib->cbConvertFolder->isChecked());
    }
}

TEST(AppLogCalib, LoadCommandShowsTheDecodedRepliesAndWritesFiles) {
    TPanelRig rig;
    TSchrott sch;
    rig.model.SetSch(&sch);
    // Fmt packs four values as three-digit uppercase hex fields between the fixed header and
    // trailer of the reply.
    const std::string block = "@DD2024030500000004" +
                              Fmt("@D1000%03X%03X%03X%03X0", 0x123, 0x190, 8, 0xFF8) +
                              "=$000010;D;2024/03/05,12:00:00+04";
    const std::string log = (rig.home / "data" / "command_1.csv").string();
    {
        std::ofstream out(log, std::ios::binary);
        // Two devices each send D and get the same reply; the second reply follows a blank line,
        // which the import skips.
        out << ">> #@#=92170001\r\n>> D\r\n<<" << block << "\r\n>> #@#=92170002\r\n>> D\r\n\r\n<<"
            << block << "\r\n";
    }
    QSignalSpy written(rig.calib.get(), &TLogCalibPanel::filesWritten);
    rig.calib->AskCommandLog = [&] { return QString::fromStdString(log); };
    rig.calib->btnLoadCommand->click();
    EXPECT_TRUE(rig.errors.isEmpty()) << rig.errors.join(" ").toStdString();
    EXPECT_EQ(written.count(), 1);
    // Each reply is listed once, with its "<<" prefix, and each device yields one imported file.
    ASSERT_EQ(rig.calib->lbMessages->count(), 2);
    EXPECT_EQ(rig.calib->lbMessages->item(0)->text().toStdString(), "<<" + block);
    EXPECT_FALSE(rig.calib->lbMessages->isHidden());
    EXPECT_EQ(rig.model.ImportedFiles().size(), 2u);

    // Without a parser the import says so and the list is emptied.
    rig.model.SetSch(nullptr);
    rig.calib->btnLoadCommand->click();
    EXPECT_EQ(rig.errors.size(), 1);
    EXPECT_EQ(rig.calib->lbMessages->count(), 0);
}

} // namespace
} // namespace nuvar
