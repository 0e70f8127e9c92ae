// A download from the simulated adapter through the main window: what the window shows during
// and after it, the records it commits, the data file and the last block's confirmation.
#include "app/pictures.h"
#include "app/signal_strip.h"
#include "app_test_util.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTest>

namespace nuvar {
namespace {

using namespace apptest;

// The logger leaves the adapter after its download, as a technician takes it away.
constexpr const char* kOneLogger = R"(name = one
[logger]
kind = qlr4
serial = 94000101
start = -10
days = 10
bookmark = day 7
leave_after_download = yes
)";

TEST(AppDownload, FullDownloadIsShownCommittedWrittenAndConfirmed) {
    TAppRig rig(kOneLogger);
    const auto truth = rig.bus->GroundTruth(0, false);
    ASSERT_FALSE(truth.empty());
    const std::string serial = rig.bus->Scenario().Loggers[0].Serial;
    TfMain& w = rig.w();
    EXPECT_EQ(w.labMsgSim->text(), "No QDX Adapter !");
    w.StartNow();
    ASSERT_TRUE(rig.WaitDownloads(1));
    ASSERT_TRUE(
        WaitFor([&] { return !w.labDownload->text().isEmpty() && w.proBar->value() == 0; }));

    const TDownloadResult r = w.Host()->Downloads()[0];
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.state, tReadOK);
    EXPECT_EQ(r.records, static_cast<int32_t>(truth.size()));
    EXPECT_EQ(w.ReceivedRecords(), static_cast<int64_t>(truth.size()));
    ASSERT_FALSE(r.DataFile.empty());
    EXPECT_EQ(ReadLines(r.DataFile), truth);
    // The window confirmed the last block marker: no block was read again.
    EXPECT_EQ(w.Engine()->LastBlockId(), r.blocks);
    EXPECT_EQ(w.Host()->Dropped(), 0);

    // What the technician sees.
    EXPECT_EQ(w.labSerial->text().toStdString(), serial);
    EXPECT_EQ(w.labMode->text(), "Basic");
    EXPECT_EQ(w.labMsgSim->text(), "Transfer of the data is finished !");
    EXPECT_EQ(w.ledSimple->CellText(5), "FIN");
    EXPECT_EQ(w.ledSimple->CellColour(5), 1);
    EXPECT_EQ(w.ledSimple->CellText(3), "Basic");
    EXPECT_TRUE(w.labDownload->text().contains("download complete"));
    EXPECT_TRUE(w.labDownload->text().contains(QString::fromStdString(r.DataFile)));
    EXPECT_FALSE(w.labT1->text().isEmpty());
    EXPECT_TRUE(w.barMemory->value() >= 0);
    EXPECT_EQ(w.StBar[5]->text().left(3), "SIM");
    EXPECT_EQ(w.DataModule().Serial(), std::stoi(serial));
}

// With the adapter unplugged the window stays in its adapter error state and says why; the
// engine waits for the adapter and finds it when it is plugged in.
TEST(AppDownload, NoAdapterShowsTheAdapterErrorStateUntilItIsPluggedIn) {
    TAppRig rig(kOneLogger);
    rig.bus->SetAdapterPlugged(false);
    TfMain& w = rig.w();
    w.StartNow();
    ASSERT_TRUE(WaitFor([&] { return w.Engine()->DevState() == tWaitforAdapter; }));
    ASSERT_TRUE(WaitFor([&] { return w.memQQ->toPlainText().contains("No QDX adapter"); }));
    // A few more retries: the state is kept, nothing claims an adapter.
    WaitFor([] { return false; }, 2000);
    EXPECT_EQ(w.labMsgSim->text(), "No QDX Adapter !");
    EXPECT_EQ(w.Engine()->DevState(), tWaitforAdapter);
    const QString memo = w.memQQ->toPlainText();
    EXPECT_TRUE(memo.contains("No QDX adapter was found: no device with \"KARDU\""))
        << memo.toStdString();
    EXPECT_FALSE(memo.contains("Adapter number")) << memo.toStdString();
    EXPECT_EQ(memo.count("No QDX adapter was found"), 1) << memo.toStdString();

    rig.bus->SetAdapterPlugged(true);
    ASSERT_TRUE(rig.WaitDownloads(1));
    EXPECT_TRUE(w.memQQ->toPlainText().contains("Adapter number"));
}

// A slow wire, so that the download can be watched and broken off.
std::shared_ptr<sim::TSimBus> SlowBus(TAppRig& rig) {
    sim::TSimTiming t;
    t.Enabled = true;
    t.LatencyMs = 2;
    rig.bus->SetTiming(t);
    return rig.bus;
}

constexpr const char* kLongLogger = R"(name = long
[logger]
kind = qlr4
serial = 94000777
start = -120
days = 120
)";

TEST(AppDownload, ProgressWhileReadingAndEscLeavesItVisiblyIncomplete) {
    TAppRig rig(kLongLogger);
    SlowBus(rig);
    TfMain& w = rig.w();
    w.show();
    w.StartNow();
    ASSERT_TRUE(WaitFor([&] { return w.proBar->value() > 0; }));
    // While it reads: a progress bar that says so, the strip's last cell, the status line.
    EXPECT_TRUE(w.proBar->format().contains("Reading"));
    // The percent of the range read, and the records as the command line shows them.
    EXPECT_EQ(w.proBar->maximum(), 100);
    EXPECT_TRUE(w.proBar->format().contains(" records")) << w.proBar->format().toStdString();
    EXPECT_EQ(w.ledSimple->CellText(5), "Reading");
    EXPECT_EQ(w.ledSimple->CellColour(5), 3);
    EXPECT_TRUE(w.labDownload->text().contains("do not remove"));
    ASSERT_TRUE(WaitFor([&] { return w.ReceivedRecords() > 100; }));
    QTest::keyClick(w.memQQ, Qt::Key_Escape);
    ASSERT_TRUE(rig.WaitDownloads(1));
    ASSERT_TRUE(WaitFor([&] { return w.labDownload->text().contains("NOT complete"); }));
    const TDownloadResult r = w.Host()->Downloads()[0];
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(w.ledSimple->CellText(5), "Not complete");
    EXPECT_EQ(w.ledSimple->CellColour(5), -1);
    EXPECT_NE(w.labMsgSim->text(), "Transfer of the data is finished !");
    EXPECT_EQ(w.proBar->value(), 0);
    // What was read before Esc is kept, in the order of the logger's memory.
    if (!r.DataFile.empty()) {
        const auto truth = rig.bus->GroundTruth(0, false);
        const auto lines = ReadLines(r.DataFile);
        ASSERT_LE(lines.size(), truth.size());
        EXPECT_TRUE(std::equal(lines.begin(), lines.end(), truth.begin()));
    }
}

// Opening another tab while a logger is read asks first. No: the download goes on to its end
// and the tab stays. Yes: the download stops as Esc stops it, then the tab opens; the files of
// the stopped and the resumed download hold the logger's memory once, in order.
class AppTabDuringDownload : public ::testing::TestWithParam<bool> {};

TEST_P(AppTabDuringDownload, AsksAndStopsCleanlyOnlyOnYes) {
    const bool yes = GetParam();
    TAppRig rig(kLongLogger);
    SlowBus(rig);
    rig.answer = yes;
    TfMain& w = rig.w();
    w.show();
    w.StartNow();
    ASSERT_TRUE(WaitFor([&] { return w.ReceivedRecords() > 100; }));
    ASSERT_TRUE(w.DownloadRunning());
    w.pageStates->setCurrentWidget(w.tabOptions);
    ASSERT_EQ(rig.questions, QStringList{"A download is running. Stop it?"});
    // Until the download has ended the download tab stays, whatever the answer.
    EXPECT_EQ(w.pageStates->currentWidget(), w.tabInfo);
    EXPECT_EQ(w.Engine()->LoopType(), ltLoop);
    // The slow pace was there to meet the download running; a loaded machine need not wait
    // out the rest of the memory at it. A stop asked for is already on its way.
    if (!yes) rig.bus->SetTiming(sim::TSimTiming{});
    ASSERT_TRUE(rig.WaitDownloads(1, 60000));
    ASSERT_TRUE(WaitFor([&] { return !w.DownloadRunning(); }));
    const TDownloadResult first = w.Host()->Downloads()[0];
    const auto truth = rig.bus->GroundTruth(0, false);
    if (!yes) {
        EXPECT_TRUE(first.complete) << first.reason;
        EXPECT_EQ(ReadLines(first.DataFile), truth);
        WaitFor([] { return false; }, 300);
        EXPECT_EQ(w.pageStates->currentWidget(), w.tabInfo);
        // With no download running a tab opens without a question.
        w.pageStates->setCurrentWidget(w.tabOptions);
        EXPECT_EQ(w.pageStates->currentWidget(), w.tabOptions);
        EXPECT_EQ(rig.questions.size(), 1);
        return;
    }
    EXPECT_FALSE(first.complete);
    EXPECT_NE(first.reason.find("stopped with Esc"), std::string::npos) << first.reason;
    ASSERT_TRUE(WaitFor([&] { return w.pageStates->currentWidget() == w.tabOptions; }));
    EXPECT_EQ(w.Engine()->LoopType(), ltOption);
    ASSERT_FALSE(first.DataFile.empty());
    auto lines = ReadLines(first.DataFile);
    ASSERT_LT(lines.size(), truth.size());
    ASSERT_TRUE(std::equal(lines.begin(), lines.end(), truth.begin()));

    // Back on the download tab the logger still in contact goes on from where it stopped.
    rig.bus->SetTiming(sim::TSimTiming{});
    w.pageStates->setCurrentWidget(w.tabInfo);
    ASSERT_TRUE(rig.WaitDownloads(2, 60000));
    const TDownloadResult second = w.Host()->Downloads()[1];
    EXPECT_TRUE(second.complete) << second.reason;
    EXPECT_TRUE(second.resumed);
    ASSERT_NE(second.DataFile, first.DataFile);
    const auto rest = ReadLines(second.DataFile);
    lines.insert(lines.end(), rest.begin(), rest.end());
    EXPECT_EQ(lines, truth);
    EXPECT_EQ(rig.questions.size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Answers, AppTabDuringDownload, ::testing::Values(false, true),
                         [](const auto& p) { return std::string(p.param ? "Yes" : "No"); });

struct TClockCase {
    int offset;
    const char* prefix;
    bool red;
};

class AppClock : public ::testing::TestWithParam<TClockCase> {};

TEST_P(AppClock, DifferenceToThePcClockIsColouredBeyondThirtySeconds) {
    const TClockCase c = GetParam();
    const std::string sc = "name = clock\n[logger]\nkind = qlr4\nserial = 94000101\nstart = -2\n"
                           "days = 2\nclock_offset = " +
                           std::to_string(c.offset) + "\n";
    TAppRig rig(sc);
    TfMain& w = rig.w();
    w.StartNow();
    ASSERT_TRUE(WaitFor([&] { return !w.labDelta->text().isEmpty(); }));
    EXPECT_TRUE(w.labDelta->text().startsWith(c.prefix)) << w.labDelta->text().toStdString();
    EXPECT_EQ(w.labDelta->styleSheet().contains("red"), c.red);
    EXPECT_TRUE(w.ledSimple->CellText(0).startsWith("Tm:"));
    EXPECT_EQ(w.ledSimple->CellColour(0), c.red ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(Offsets, AppClock,
                         ::testing::Values(TClockCase{45, "+00:00:4", true},
                                           TClockCase{15, "+00:00:1", false},
                                           TClockCase{-90, "-00:01:", true}));

struct TKindCase {
    const char* scenario;
    const char* picture;
    bool soilParts;
    bool adLabel;
};

class AppKinds : public ::testing::TestWithParam<TKindCase> {};

TEST_P(AppKinds, InfoShowsThePartsOfTheLoggerKind) {
    const TKindCase c = GetParam();
    TAppRig rig(c.scenario);
    TfMain& w = rig.w();
    w.show();
    w.StartNow();
    ASSERT_TRUE(WaitFor([&] { return !w.labT3->text().isEmpty(); }));
    ASSERT_TRUE(rig.WaitDownloads(1));
    EXPECT_TRUE(w.imgLogger->Source().contains(c.picture)) << w.imgLogger->Source().toStdString();
    EXPECT_EQ(w.labHum->isVisible(), c.soilParts);
    EXPECT_EQ(w.labT2->isVisible(), c.soilParts);
    EXPECT_EQ(w.labT3Caption->text(), c.soilParts ? "Temp 3" : "Temp 1");
    EXPECT_EQ(w.labAD->isVisible(), c.adLabel);
    // A single-sensor logger's only temperature is in the third label.
    const double t1 = rig.bus->Scenario().Loggers[0].T1;
    if (!c.soilParts) {
        EXPECT_EQ(w.labT3->text(), TemperatureText(t1));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, AppKinds,
                         ::testing::Values(TKindCase{"qlr4", "soil", true, false},
                                           TKindCase{"thermo", "thermo", false, false},
                                           TKindCase{"dendro", "dendro", false, true}),
                         [](const auto& p) { return std::string(p.param.scenario); });

} // namespace
} // namespace nuvar
