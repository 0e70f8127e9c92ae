// The "Results" window: the analysis runs after the window is shown, each check becomes a line
// with its pass or fail icon, holes and duplicates go to the log box, and Esc, Enter or Space
// close the window.
#include "app/build_window.h"
#include "core/datetime.h"
#include "store/data_module.h"

#include "app_test_util.h"

#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

namespace nuvar {
namespace {

using namespace apptest;

const TDateTime kNow = EncodeDateTime(2024, 4, 2, 12, 0, 0);
constexpr double kMinute = 1.0 / 1440;

// n quarter-hour measurements of a mode-1 logger, the last one five minutes before kNow.
std::vector<TMereni> QuarterHours(int n) {
    std::vector<TMereni> out;
    for (int i = 0; i < n; ++i) {
        TMereni m;
        m.serial = "92170011";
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
        static int count = 0;
        home = fs::temp_directory_path() /
               ("nuvar_build_" + std::to_string(::getpid()) + "_" + std::to_string(++count));
        fs::remove_all(home);
        fs::create_directories(home);
        dmd.SetSaveFolder(home.string());
        w = std::make_unique<TfBuild>(dmd);
        w->Model().Now = [] { return kNow; };
        w->ShowError = [this](const QString& t) { errors << t; };
    }
    ~TBuildRig() {
        w.reset();
        std::error_code ec;
        fs::remove_all(home, ec);
    }
    TBuildRig(const TBuildRig&) = delete;
    TBuildRig& operator=(const TBuildRig&) = delete;

    void Run(const std::vector<TMereni>& list, TDeviceType kind = dNuvar3) {
        TMereni last = list.empty() ? TMereni{} : list.back();
        w->Prepare(kind, list, last, home.string(), "data_92170011_2024_04_02_0.csv");
        w->show();
        ASSERT_TRUE(WaitFor([&] { return w->AnalysisDone(); }, 10000));
    }
    // "Description: Detail" per line, with + for passed and - for failed.
    QStringList Lines() const {
        QStringList out;
        for (int i = 0; i < w->lvResults->topLevelItemCount(); ++i) {
            const QTreeWidgetItem* it = w->lvResults->topLevelItem(i);
            const bool passed = it->data(0, Qt::UserRole).toInt() == 1;
            EXPECT_EQ(it->icon(0).cacheKey(),
                      (passed ? TfBuild::PassIcon() : TfBuild::FailIcon()).cacheKey());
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
             for (auto& m : l)
                 m.dateTime -= 2.0 / 24;
             l.back().dateTime += 5 * kMinute;
         },
         {"-Last event: before 120 min.", "-Last saved event: before 120 min.",
          "-Between measures: 20 min", "-Missing data: 1 holes in data",
          "+Redundant data: 0 duplicit events", "+Suspect T or Hum: 0 events"},
         1,
         0},
    };
    for (const auto& c : cases) {
        TBuildRig rig;
        auto list = QuarterHours(10);
        c.change(list);
        rig.Run(list);
        EXPECT_EQ(rig.Lines(), c.lines) << c.name;
        EXPECT_EQ(rig.w->memLog->document()->blockCount() - (c.logLines == 0 ? 1 : 0), c.logLines)
            << c.name << ": " << rig.w->memLog->toPlainText().toStdString();
        EXPECT_EQ(rig.w->Model().SuspList().size(), c.suspects) << c.name;
        EXPECT_TRUE(rig.errors.isEmpty()) << c.name;
        EXPECT_EQ(rig.w->windowTitle().toStdString(),
                  "Serial: 92170011 / Total events: " + std::to_string(list.size()));
    }
}

TEST(AppBuildWindow, DuplicateFreeCopyBesideTheFile) {
    TBuildRig rig;
    auto list = QuarterHours(6);
    list.insert(list.begin() + 2, list[2]);
    rig.Run(list);
    const auto lines = ReadLines((rig.home / "_data_92170011_2024_04_02_0.csv").string());
    EXPECT_EQ(lines.size(), 6u);
}

TEST(AppBuildWindow, BrokenDownloadSkipsTheAgeChecks) {
    TBuildRig rig;
    rig.w->Broken();
    rig.Run(QuarterHours(5));
    ASSERT_FALSE(rig.Lines().isEmpty());
    EXPECT_EQ(rig.Lines().front(), "+Between measures: 15 min");
    rig.w->close();
    EXPECT_FALSE(rig.w->Model().WasBreak); // cleared on close
}

TEST(AppBuildWindow, TooFewMeasurementsIsReported) {
    TBuildRig rig;
    rig.Run(QuarterHours(2));
    EXPECT_EQ(rig.w->lvResults->topLevelItemCount(), 0);
    EXPECT_EQ(rig.errors, QStringList{"TfBuild.DoAnalysis data count <2"});
}

TEST(AppBuildWindow, AnalysisWaitsUntilTheWindowIsShown) {
    TBuildRig rig;
    const auto list = QuarterHours(5);
    rig.w->Prepare(dNuvar3, list, list.back(), rig.home.string(), "data.csv");
    rig.w->show();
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
    std::vector<TMereni> suspects;
    QTimer::singleShot(0, [&] {
        WaitFor([&] { return rig.w->AnalysisDone(); }, 10000);
        QTest::keyClick(rig.w.get(), Qt::Key_Escape);
    });
    suspects = rig.w->Validate(dNuvar3, list, list.back(), rig.home.string(), "data.csv");
    ASSERT_EQ(suspects.size(), 1u);
    EXPECT_EQ(suspects[0].hum, 3);
    EXPECT_FALSE(rig.w->isVisible());
}

} // namespace
} // namespace nuvar
