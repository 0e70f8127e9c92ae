// The engine against the simulated adapter: every download must equal the simulator's ground
// truth line for line, with faults on the wire and with a slow host. Broken-off downloads and
// their continuation: engine_resume_test.
#include "engine_rig.h"

#include <gtest/gtest.h>

namespace nuvar {
namespace {

using namespace enginetest;

sim::TScenario Builtin(const std::string& name) {
    return sim::LoadScenario(name);
}

// --- Every kind of logger, whole memory -------------------------------------------------------

struct TKindCase {
    const char* scenario;
    bool eMode;
};

class EngineDownload : public ::testing::TestWithParam<TKindCase> {};

TEST_P(EngineDownload, DataFileEqualsGroundTruthAndBookmarkIsSet) {
    TRig rig(Builtin(GetParam().scenario));
    const auto truth = rig.bus->GroundTruth(0, false);
    const uint32_t end = rig.End();
    TThrSettings s = DefaultSettings();
    s.EMode = GetParam().eMode;
    rig.Start(s);
    ASSERT_TRUE(rig.WaitDownloads(1));
    const TDownloadResult r = rig.host.Downloads()[0];
    ASSERT_FALSE(r.DataFile.empty());
    EXPECT_EQ(ReadLines(r.DataFile), Expected(truth));
    EXPECT_EQ(r.records, static_cast<int32_t>(truth.size()));
    EXPECT_EQ(rig.Bookmark() & 0x7FFFFF, end);
    EXPECT_EQ(rig.host.Dropped(), 0);
    // Confirmation handshake ended in tLastBlockConfirmed, not in a re-read.
    EXPECT_EQ(rig.thr.LastBlockId(), r.blocks);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EngineDownload,
                         ::testing::Values(TKindCase{"qlr4", false}, TKindCase{"qlr3", false},
                                           TKindCase{"thermo", false}, TKindCase{"dendro", false},
                                           TKindCase{"modechange", false},
                                           TKindCase{"kelmor", false}, TKindCase{"empty", false},
                                           TKindCase{"qlr97", false}, TKindCase{"qlr4", true},
                                           TKindCase{"dendro", true}, TKindCase{"thermo", true}),
                         [](const auto& p) {
                             return std::string(p.param.scenario) + (p.param.eMode ? "_EMode" : "");
                         });

// Records closer than a minute (a mode of 10 s): a record gets the same time and repeated-time
// flag whether it ends a reply or not.
TEST(EngineDownloadMinutes, RecordsWithinOneMinuteEqualTheGroundTruth) {
    sim::TScenario sc = Builtin("qlr4");
    sc.Loggers[0].Days = 2;
    sc.Loggers[0].Changes.push_back({1.5, 0x08, 10});
    TRig rig(sc);
    const auto truth = rig.bus->GroundTruth(0, false);
    rig.Start(DefaultSettings());
    ASSERT_TRUE(rig.WaitDownloads(1));
    EXPECT_EQ(ReadLines(rig.host.Downloads()[0].DataFile), Expected(truth));
}

// --- Seeded faults: nothing lost, nothing written twice ---------------------------------------

struct TFaultCase {
    const char* name;
    sim::TSimFaults faults;
};

class EngineFaults : public ::testing::TestWithParam<TFaultCase> {};

TEST_P(EngineFaults, DataFileStillEqualsGroundTruth) {
    sim::TScenario sc = Builtin("modechange");
    sc.Loggers[0].BlockCells = 40;
    TRig rig(sc);
    const auto truth = rig.bus->GroundTruth(0, false);
    rig.bus->SetFaults(GetParam().faults);
    rig.Start(DefaultSettings());
    ASSERT_TRUE(rig.WaitDownloads(1));
    const TDownloadResult r = rig.host.Downloads()[0];
    EXPECT_EQ(ReadLines(r.DataFile), Expected(truth));
}

sim::TSimFaults Faults(double repeat, double noAnswer, double qdx, double pointer, uint32_t seed) {
    sim::TSimFaults f;
    f.Seed = seed;
    f.Repeat = repeat;
    f.NoAnswer = noAnswer;
    f.QdxBug = qdx;
    f.Pointer = pointer;
    return f;
}

INSTANTIATE_TEST_SUITE_P(Seeded, EngineFaults,
                         ::testing::Values(TFaultCase{"repeat", Faults(0.1, 0, 0, 0, 3)},
                                           TFaultCase{"noanswer", Faults(0, 0.1, 0, 0, 4)},
                                           TFaultCase{"qdxbug", Faults(0, 0, 0.05, 0, 5)},
                                           TFaultCase{"pointer", Faults(0, 0, 0, 0.2, 6)},
                                           TFaultCase{"all", Faults(0.05, 0.05, 0.02, 0.1, 7)}),
                         [](const auto& p) { return std::string(p.param.name); });

// --- The host's timing ------------------------------------------------------------------------

TEST(EngineHost, SlowHostWithSmallQueueGetsEveryRecordExactlyOnce) {
    sim::TScenario sc = Builtin("qlr4");
    sc.Loggers[0].BlockCells = 16;
    sc.Faults = Faults(0, 0, 0, 0.15, 11); // blocks read again as well
    TRig rig(sc, 8);
    const auto truth = rig.bus->GroundTruth(0, false);
    rig.Start(DefaultSettings());
    // The host drains only every 30 ms: the engine must wait for room, never drop.
    ASSERT_TRUE(rig.WaitDownloads(1, 30ms));
    const TDownloadResult r = rig.host.Downloads()[0];
    EXPECT_EQ(ReadLines(r.DataFile), Expected(truth));
    EXPECT_EQ(rig.dm.DataCount(), static_cast<int>(truth.size()));
}

// --- Same device ------------------------------------------------------------

TEST(EngineLoop, SameLoggerIsNotDownloadedAgain) {
    TRig rig(Builtin("qlr4"));
    rig.Start(DefaultSettings());
    ASSERT_TRUE(rig.WaitDownloads(1));
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Count(tReadSameDevice) >= 2; }, 15s));
    // Taken away and put back: still the same device.
    rig.bus->PutLogger(-1);
    std::this_thread::sleep_for(300ms);
    rig.bus->PutLogger(0);
    const int before = rig.Count(tReadSameDevice);
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Count(tReadSameDevice) > before; }, 15s));
    EXPECT_EQ(rig.host.Downloads().size(), 1u);
}

// Loggers one after another: each is read from its own start, whatever the one before found in
// its memory.
TEST(EngineLoop, EachLoggerIsReadFromItsOwnStart) {
    sim::TScenario sc = Builtin("qlr4");
    sc.Loggers[0].LeaveAfterDownload = true;
    sc.Loggers.push_back(Builtin("qlr97").Loggers[0]);
    TRig rig(sc);
    const auto truth = rig.bus->GroundTruth(1, false);
    rig.Start(DefaultSettings());
    ASSERT_TRUE(rig.WaitDownloads(2));
    const TDownloadResult r = rig.host.Downloads()[1];
    EXPECT_EQ(r.serial, sc.Loggers[1].Serial);
    EXPECT_EQ(ReadLines(r.DataFile), Expected(truth));
}

} // namespace
} // namespace nuvar
