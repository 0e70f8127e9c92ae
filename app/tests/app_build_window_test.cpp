// The "Results" window: the analysis runs after the window is shown, each check becomes a line
// with its pass or fail icon, holes and duplicates go to the log box, and Esc, Enter or Space
// close the window.
#include "app/build_window.h"
#include "app/log_window.h"
#include "app/viewer_link.h"
#include "core/datetime.h"
#include "store/data_module.h"
#include "viewer/calib.h"

#include "app_test_util.h"

#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <fstream>
#include <iterator>

namespace nuvar {
namespace {

using namespace apptest;

const TDateTime kNow = EncodeDateTime(2024, 4, 2, 12, 0, 0);
// Times are in days here, so one minute is 1/1440 and two hours 2.0/24.
constexpr double kMinute = 1.0 / 1440;

// n quarter-hour measurements of a mode-1 logger, the last one five minutes before kNow.
std::vector<TMereni> QuarterHours(int n) {
    std::vector<TMereni> out;
    for (int i = 0; i < n; ++i) {
        TMereni m;
        m.serial = "92170011";
        // With n 10 the first lands 140 minutes before kNow (5 + 9 × 15) and the last 5 minutes
        // before.
        m.dateTime = kNow - 5 * kMinute - (n - 1 - i) * 15 * kMinute;
        m.t1 = 20;
        m.t2 = 21;
        m.t3 = 22;
        m.hum = 1200;
        m.fMode = 1;
        m.DeviceType = dNuvar3;
        out.push_back(m);
    }
    return out;
}

class TBuildRig {
public:
    TBuildRig() {
        // The process id and a running count keep each rig's folder apart, even within one test;
        // any leftover is removed first.
        static int count = 0;
        home = fs::temp_directory_path() /
               ("nuvar_build_" + std::to_string(::getpid()) + "_" + std::to_string(++count));
        fs::remove_all(home);
        fs::create_directories(home);
        dmd.SetSaveFolder(home.string());
        w = std::make_unique<TfBuild>(dmd);
        // A fixed clock makes the ages come out as "5 min".
        w->Model().Now = [] { return kNow; };
        // Errors are collected instead of shown, so tests can assert on them.
        w->ShowError = [this](const QString& t) { errors << t; };
    }
    ~TBuildRig() {
        // The window goes before its folder.
        w.reset();
        std::error_code ec;
        fs::remove_all(home, ec);
    }
    TBuildRig(const TBuildRig&) = delete;
    TBuildRig& operator=(const TBuildRig&) = delete;

    void Run(const std::vector<TMereni>& list, TDeviceType kind = dNuvar3) {
        // An empty list passes a default record as the last one.
        TMereni last = list.empty() ? TMereni{} : list.back();
        w->Prepare(kind, list, last, home.string(), "data_92170011_2024_04_02_0.csv");
        w->show();
        // Blocks until the analysis, which runs after show, reports done.
        ASSERT_TRUE(WaitFor([&] { return w->AnalysisDone(); }, 10000));
    }
    // "Description: Detail" per line, with + for passed and - for failed.
    QStringList Lines() const {
        QStringList out;
        for (int i = 0; i < w->lvResults->topLevelItemCount(); ++i) {
            const QTreeWidgetItem* it = w->lvResults->topLevelItem(i);
            // User role 1 marks a passed check, and the icon must agree with that flag.
            const bool passed = it->data(0, Qt::UserRole).toInt() == 1;
            EXPECT_EQ(it->icon(0).cacheKey(),
                      (passed ? TfBuild::PassIcon() : TfBuild::FailIcon()).cacheKey());
            // The + or - comes from the data flag, the rest from columns 1 and 2.
            out << (passed ? "+" : "-") + it->text(1) + ": " + it->text(2);
        }
        return out;
    }

    fs::path home;
    Tdmd dmd;
    std::unique_ptr<TfBuild> w;
    QStringList errors;
};

TEST(AppBuildWindow, ChecksBecomeLinesWithTheirIcons) {
    struct TCase {
        const char* name;
        std::function<void(std::vector<TMereni>&)> change;
        QStringList lines;
        int logLines;
        size_t suspects;
    };
    // Each case edits ten quarter-hour records and gives the expected lines, the count of log
    // lines and the count of suspects; removing the fifth record leaves a 30-minute gap, and
    // copying the fourth adds a duplicate along with a passing line naming the duplicate-free
    // copy.
    const std::vector<TCase> cases = {
        {"clean download",
         [](auto&) {},
         {"+Last event: before 5 min.", "+Last saved event: before 5 min.",
          "+Between measures: 15 min", "+Missing data: 0 holes in data",
          "+Redundant data: 0 duplicit events", "+Suspect T or Hum: 0 events"},
         0,
         0},
        {"one measurement missing",
         [](auto& l) { l.erase(l.begin() + 4); },
         {"+Last event: before 5 min.", "+Last saved event: before 5 min.",
          "+Between measures: 15 min", "-Missing data: 1 holes in data",
          "+Redundant data: 0 duplicit events", "+Suspect T or Hum: 0 events"},
         1,
         0},
        {"a measurement twice",
         [](auto& l) { l.insert(l.begin() + 3, l[3]); },
         {"+Last event: before 5 min.", "+Last saved event: before 5 min.",
          "+Between measures: 15 min", "+Missing data: 0 holes in data",
          "-Redundant data: 1 duplicit events",
          "+Redundant data: Remove duplicities: /_data_92170011_2024_04_02_0.csv",
          "+Suspect T or Hum: 0 events"},
         3,
         0},
        {"a jump of 90 degrees and a dry count",
         [](auto& l) {
             // From 20 to 110 is the jump of 90 degrees and a count of 3 is the dry one, so two
             // suspects.
             l[5].t1 = 110;
             l[7].hum = 3;
         },
         {"+Last event: before 5 min.", "+Last saved event: before 5 min.",
          "+Between measures: 15 min", "+Missing data: 0 holes in data",
          "+Redundant data: 0 duplicit events", "-Suspect T or Hum: 2 events"},
         0,
         2},
        {"old data at a 20 minute step",
         [](auto& l) {
             // Everything moves two hours back, so the last record is 125 minutes old.
             for (auto& m : l)
                 m.dateTime -= 2.0 / 24;
             // Moving only the last one 5 minutes forward makes it 120 minutes old and its gap to
             // the one before 20 minutes, which shows as the 20-minute step and one hole.
             l.back().dateTime += 5 * kMinute;
         },
         {"-Last event: before 120 min.", "-Last saved event: before 120 min.",
          "-Between measures: 20 min", "-Missing data: 1 holes in data",
          "+Redundant data: 0 duplicit events", "+Suspect T or Hum: 0 events"},
         1,
         0},
    };
    for (const auto& c : cases) {
        // A fresh rig per case keeps folders, windows and errors apart.
        TBuildRig rig;
        auto list = QuarterHours(10);
        c.change(list);
        rig.Run(list);
        EXPECT_EQ(rig.Lines(), c.lines) << c.name;
        // An empty document still has one block, so one is taken away when no log line is
        // expected.
        EXPECT_EQ(rig.w->memLog->document()->blockCount() - (c.logLines == 0 ? 1 : 0), c.logLines)
            << c.name << ": " << rig.w->memLog->toPlainText().toStdString();
        EXPECT_EQ(rig.w->Model().SuspList().size(), c.suspects) << c.name;
        EXPECT_TRUE(rig.errors.isEmpty()) << c.name;
        // The title counts the edited list: 9 after the removal, 11 with the duplicate.
        EXPECT_EQ(rig.w->windowTitle().toStdString(),
                  "Serial: 92170011 / Total events: " + std::to_string(list.size()));
    }
}

TEST(AppBuildWindow, DuplicateFreeCopyBesideTheFile) {
    TBuildRig rig;
    auto list = QuarterHours(6);
    // Seven records go in, one a copy of the third, and the copy beside the file must hold six
    // lines.
    list.insert(list.begin() + 2, list[2]);
    rig.Run(list);
    const auto lines = ReadLines((rig.home / "_data_92170011_2024_04_02_0.csv").string());
    EXPECT_EQ(lines.size(), 6u);
}

TEST(AppBuildWindow, BrokenDownloadSkipsTheAgeChecks) {
    TBuildRig rig;
    // Marked broken before the run, the window leaves out the two age lines, so Between measures
    // comes first.
    rig.w->Broken();
    rig.Run(QuarterHours(5));
    ASSERT_FALSE(rig.Lines().isEmpty());
    EXPECT_EQ(rig.Lines().front(), "+Between measures: 15 min");
    rig.w->close();
    EXPECT_FALSE(rig.w->Model().WasBreak); // cleared on close
}

TEST(AppBuildWindow, TooFewMeasurementsIsReported) {
    TBuildRig rig;
    // Two records are too few: no line at all and exactly one error.
    rig.Run(QuarterHours(2));
    EXPECT_EQ(rig.w->lvResults->topLevelItemCount(), 0);
    EXPECT_EQ(rig.errors, QStringList{"TfBuild.DoAnalysis data count <2"});
}

TEST(AppBuildWindow, AnalysisWaitsUntilTheWindowIsShown) {
    TBuildRig rig;
    const auto list = QuarterHours(5);
    rig.w->Prepare(dNuvar3, list, list.back(), rig.home.string(), "data.csv");
    rig.w->show();
    // Straight after show the analysis has not run yet; it comes later from the event loop, as the
    // wait below shows.
    EXPECT_FALSE(rig.w->AnalysisDone());
    EXPECT_EQ(rig.w->lvResults->topLevelItemCount(), 0);
    ASSERT_TRUE(WaitFor([&] { return rig.w->AnalysisDone(); }, 10000));
    EXPECT_EQ(rig.w->lvResults->topLevelItemCount(), 6);
}

TEST(AppBuildWindow, CloseKeys) {
    for (const Qt::Key key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
        TBuildRig rig;
        rig.Run(QuarterHours(5));
        ASSERT_TRUE(rig.w->isVisible());
        // From the log box as well as from the window.
        QTest::keyClick(rig.w->memLog, key);
        EXPECT_FALSE(rig.w->isVisible()) << key;
    }
}

TEST(AppBuildWindow, ValidateIsModalAndReturnsTheSuspects) {
    TBuildRig rig;
    auto list = QuarterHours(8);
    list[4].hum = 3; // too dry to be a reading
    std::vector<TCheckRecord> suspects;
    // Validate does not return until the window closes, so the closing is queued first and runs
    // inside it: it waits for the analysis and then presses Escape.
    QTimer::singleShot(0, [&] {
        WaitFor([&] { return rig.w->AnalysisDone(); }, 10000);
        QTest::keyClick(rig.w.get(), Qt::Key_Escape);
    });
    // The one dry record comes back as the only suspect.
    suspects = rig.w->Validate(dNuvar3, list, list.back(), rig.home.string(), "data.csv");
    ASSERT_EQ(suspects.size(), 1u);
    EXPECT_EQ(suspects[0].hum, 3);
    EXPECT_FALSE(rig.w->isVisible());
}

// The validation reads the viewer's compact list of a download as it reads the whole records:
// the same lines, log, suspects and duplicate-free file.
TEST(AppBuildWindow, TheViewersCompactListValidatesLikeTheWholeRecords) {
    auto list = QuarterHours(12);
    list[3].hum = 3;                         // suspect
    // Index 6 takes the time of index 5, which makes a duplicate and leaves 30 minutes up to index
    // 7.
    list[6].dateTime = list[5].dateTime;     // duplicate
    list[8].t1 = -90;                        // suspect
    list[10].fMode = 2;                      // the interval does not fit the mode
    // From index 9 on, times move 30 minutes later, leaving 45 minutes between indices 8 and 9.
    for (size_t i = 9; i < list.size(); ++i) // a hole before the ninth
        list[i].dateTime += 30 * kMinute;
    // The viewer's fields are filled on every record so both paths carry the same values.
    for (size_t i = 0; i < list.size(); ++i) {
        list[i].idx = static_cast<int32_t>(i);
        list[i].gtm = 4;
        list[i].mvs = 202;
        list[i].ErFlag = static_cast<uint8_t>(i == 2 ? 34 : 0);
    }
    Tdmd viewerDm;
    TCalib calib;
    // The viewer builds its compact list from the records as a download would deliver them.
    TfLog viewer(viewerDm, calib);
    viewer.BeginDownload();
    for (const TMereni& m : list)
        viewer.AddMereni(m);
    viewer.EndDownload();

    struct TRun {
        QStringList lines;
        QString log;
        std::vector<TMereni> suspects;
        std::string dupFree;
    };
    // Each run has its own rig and folder; the duplicate-free file is read as raw bytes so the two
    // runs can be compared exactly.
    const auto run = [&](bool compact) {
        TBuildRig rig;
        const std::string name = "data_92170011_2024_04_02_0.csv";
        if (compact)
            rig.w->Prepare(dNuvar3, viewer.CheckList(), list.back(), rig.home.string(), name);
        else
            rig.w->Prepare(dNuvar3, list, list.back(), rig.home.string(), name);
        rig.w->show();
        EXPECT_TRUE(WaitFor([&] { return rig.w->AnalysisDone(); }, 10000));
        EXPECT_TRUE(rig.errors.isEmpty());
        TRun r{rig.Lines(), rig.w->memLog->toPlainText(), rig.w->Model().SuspList(), {}};
        std::ifstream in(rig.home / ("_" + name), std::ios::binary);
        r.dupFree.assign(std::istreambuf_iterator<char>(in), {});
        return r;
    };
    const TRun whole = run(false);
    const TRun compact = run(true);
    // The compact list and the whole records must give the same lines, log, file and suspects,
    // field by field.
    EXPECT_EQ(compact.lines, whole.lines);
    EXPECT_TRUE(whole.lines.contains("-Between measures: 15 min"));
    EXPECT_TRUE(whole.lines.contains("-Missing data: 2 holes in data"));
    EXPECT_EQ(compact.log, whole.log);
    EXPECT_FALSE(whole.dupFree.empty());
    EXPECT_EQ(compact.dupFree, whole.dupFree);
    ASSERT_EQ(whole.suspects.size(), 3u); // the jump back from -90 too
    ASSERT_EQ(compact.suspects.size(), whole.suspects.size());
    for (size_t i = 0; i < whole.suspects.size(); ++i) {
        // The compact suspects still carry the serial.
        EXPECT_EQ(compact.suspects[i].serial, "92170011");
        EXPECT_DOUBLE_EQ(compact.suspects[i].dateTime, whole.suspects[i].dateTime);
        EXPECT_EQ(compact.suspects[i].hum, whole.suspects[i].hum);
        EXPECT_DOUBLE_EQ(compact.suspects[i].t1, whole.suspects[i].t1);
    }
}

// Stands in for the viewer: it collects the records of the one download and what it is shown.
class TFakeViewer : public TViewerLink {
public:
    void BeginDownload() override {}
    void AddMereni(const TMereni& m) override { records.push_back(m); }
    void EndDownload() override {}
    // Records every request and answers with its CalibPlus flag.
    bool Show(const TViewerRequest& r) override {
        shown.push_back(r);
        return r.CalibPlus;
    }
    void Close() override {}
    bool IsActiveWindow() const override { return false; }
    // Hands back the records of the download as collected.
    std::vector<TMereni> AllRecords() const override { return records; }
    void SetLanguage(const std::string&) override {}

    std::vector<TMereni> records;
    std::vector<TViewerRequest> shown;
};

// A download with "Validate data after read": the Results window opens over the main window
// with the downloaded records, and its suspects go on to the graph.
TEST(AppBuildWindow, DownloadIsValidatedThroughTheMainWindow) {
    // A simulated download of one logger, with validation after read turned on.
    TAppRig rig(R"(name = one
[logger]
kind = qlr4
serial = 94000101
start = -2
days = 2
leave_after_download = yes
)",
                "ValidateData=1\r\n");
    // The Results window is built here and handed to the main window, so the test can read it
    // after the download.
    TfBuild build(rig.dm);
    QStringList errors;
    build.ShowError = [&](const QString& t) { errors << t; };
    TFakeViewer viewer;
    TfMain& w = rig.w();
    w.SetViewer(&viewer);
    w.SetValidation(&build);
    QStringList lines;
    QString title;
    QTimer closer;
    closer.setInterval(20);
    // Polls every 20 ms and acts only once the window is up and its analysis is done: it takes the
    // title and the check names, then Space closes it.
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (!build.isVisible() || !build.AnalysisDone()) return;
        title = build.windowTitle();
        for (int i = 0; i < build.lvResults->topLevelItemCount(); ++i)
            lines << build.lvResults->topLevelItem(i)->text(1);
        QTest::keyClick(&build, Qt::Key_Space);
    });
    closer.start();
    w.StartNow();
    ASSERT_TRUE(rig.WaitDownloads(1));
    // The first viewer request carries the data file and the suspects checked below.
    ASSERT_TRUE(WaitFor([&] { return !viewer.shown.empty(); }));
    EXPECT_TRUE(errors.isEmpty()) << errors.join(' ').toStdString();
    // The title's total is the number of records the viewer received.
    EXPECT_EQ(title.toStdString(),
              "Serial: 94000101 / Total events: " + std::to_string(viewer.records.size()));
    EXPECT_EQ(lines, (QStringList{"Last event", "Last saved event", "Between measures",
                                  "Missing data", "Redundant data", "Suspect T or Hum"}));
    // The window's data file is the file name of the path the viewer was given.
    EXPECT_EQ(build.Model().DataFile, fs::path(viewer.shown[0].DataFile).filename().string());
    EXPECT_EQ(viewer.shown[0].Suspect.size(), build.Model().SuspList().size());
    EXPECT_FALSE(build.isVisible());
}

} // namespace
} // namespace nuvar
