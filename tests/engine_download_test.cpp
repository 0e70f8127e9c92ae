// The engine against the simulated adapter: every download must equal the simulator's ground
// truth line for line, with faults on the wire and with a slow host. Broken-off downloads and
// their continuation: engine_resume_test.
#include "engine_rig.h"

#include <gtest/gtest.h>

#include <algorithm>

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
    const uint32_t bookmark = rig.Bookmark();
    TThrSettings s = DefaultSettings();
    s.EMode = GetParam().eMode;
    rig.Start(s);
    ASSERT_TRUE(rig.WaitDownloads(1));
    const TDownloadResult r = rig.host.Downloads()[0];
    ASSERT_FALSE(r.DataFile.empty());
    EXPECT_EQ(ReadLines(r.DataFile), Expected(truth));
    EXPECT_EQ(r.records, static_cast<int32_t>(truth.size()));
    // The NB-IoT read loop leaves the bookmark alone.
    if (std::string(GetParam().scenario) == "qlr97")
        EXPECT_EQ(rig.Bookmark(), bookmark);
    else
        EXPECT_EQ(rig.Bookmark() & 0x7FFFFF, end);
    EXPECT_EQ(rig.host.Dropped(), 0);
    // Confirmation handshake ended in tLastBlockConfirmed, not in a re-read.
    EXPECT_EQ(rig.thr.LastBlockId(), r.blocks);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, EngineDownload,
    ::testing::Values(TKindCase{"qlr4", false}, TKindCase{"qlr3", false},
                      TKindCase{"thermo", false}, TKindCase{"dendro", false},
                      TKindCase{"modechange", false}, TKindCase{"kelmor", false},
                      TKindCase{"empty", false}, TKindCase{"qlr97", false}, TKindCase{"qlr4", true},
                      TKindCase{"dendro", true}, TKindCase{"thermo", true},
                      TKindCase{"kelmor", true}, TKindCase{"zero", false}, TKindCase{"zero", true}),
    [](const auto& p) { return std::string(p.param.scenario) + (p.param.eMode ? "_EMode" : ""); });

// Records closer than a minute (a mode of 10 s): a record gets the same time and repeated-time
// flag whether it ends a reply, lies inside one or is read alone.
TEST(EngineDownloadMinutes, RecordsWithinOneMinuteEqualTheGroundTruth) {
    for (const bool eMode : {false, true}) {
        SCOPED_TRACE(eMode ? "E mode" : "blocks");
        sim::TScenario sc = Builtin("qlr4");
        sc.Loggers[0].Days = 2;
        sc.Loggers[0].Changes.push_back({1.5, 0x08, 10});
        TRig rig(sc);
        const auto truth = rig.bus->GroundTruth(0, false);
        TThrSettings s = DefaultSettings();
        s.EMode = eMode;
        rig.Start(s);
        ASSERT_TRUE(rig.WaitDownloads(1));
        EXPECT_EQ(ReadLines(rig.host.Downloads()[0].DataFile), Expected(truth));
    }
}

// Experiment records in blocks cut anywhere (a block of one record ends on an experiment cell)
// and read cell by cell keep their seconds.
TEST(EngineDownloadMinutes, ExperimentRecordsKeepTheirSecondsWhereverABlockEnds) {
    for (const int cells : {1, 3, 7}) {
        for (const bool eMode : {false, true}) {
            SCOPED_TRACE(std::to_string(cells) + (eMode ? " cells, E mode" : " cells"));
            sim::TScenario sc = Builtin("kelmor");
            sc.Loggers[0].BlockCells = cells;
            TRig rig(sc);
            const auto truth = rig.bus->GroundTruth(0, false);
            TThrSettings s = DefaultSettings();
            s.EMode = eMode;
            rig.Start(s);
            ASSERT_TRUE(rig.WaitDownloads(1));
            EXPECT_EQ(ReadLines(rig.host.Downloads()[0].DataFile), Expected(truth));
        }
    }
}

// --- Zero-written cells -----------------------------------------------------------------------

// Indexes of the zero-written cells of the first logger.
std::vector<uint32_t> ZeroCells(TRig& rig) {
    std::vector<uint32_t> out;
    rig.bus->WithLogger(0, [&](sim::TSimLogger& l) {
        for (uint32_t i = 0; i < l.EndPointer() / 8; ++i)
            if (l.Cell(i) == sim::TCell{}) out.push_back(i);
    });
    return out;
}

// A zero-written cell is marked the same inside a block and as the cell that closes one, so a
// download and a resumed download (whose blocks end elsewhere) give the same lines.
TEST(EngineDownloadZero, MarkDoesNotDependOnWhereABlockEnds) {
    sim::TScenario sc = Builtin("zero");
    std::vector<uint32_t> zero;
    {
        TRig probe(sc);
        zero = ZeroCells(probe);
    }
    ASSERT_FALSE(zero.empty());
    // Replies from address 0 hold `cells` records and a closing cell: the first block size
    // whose replies end on a zero-written cell, and one whose replies do not.
    int closing = 0, inside = 0;
    for (int n = 2; n < 64 && (closing == 0 || inside == 0); ++n) {
        const auto ends = [&](uint32_t c) { return (c + 1) % static_cast<uint32_t>(n + 1) == 0; };
        const bool any = std::any_of(zero.begin(), zero.end(), ends);
        if (any && closing == 0) closing = n;
        if (!any && inside == 0) inside = n;
    }
    ASSERT_GT(closing, 0);
    ASSERT_GT(inside, 0);
    for (const int cells : {closing, inside}) {
        SCOPED_TRACE(std::to_string(cells) + " cells");
        sc.Loggers[0].BlockCells = cells;
        TRig rig(sc);
        const auto truth = rig.bus->GroundTruth(0, false);
        rig.Start(DefaultSettings());
        ASSERT_TRUE(rig.WaitDownloads(1));
        EXPECT_EQ(ReadLines(rig.host.Downloads()[0].DataFile), Expected(truth));
    }

    // Broken off just after the zero-written cells and resumed: the two files hold the memory.
    sc.Loggers[0].BlockCells = inside;
    TRig rig(sc);
    const auto truth = rig.bus->GroundTruth(0, false);
    sim::TSimFaults f;
    f.RemoveLoggerAfter = 20 + static_cast<int>(zero.back()) / (inside + 1);
    rig.bus->SetFaults(f);
    rig.Start(DefaultSettings());
    ASSERT_TRUE(rig.WaitDownloads(1));
    rig.bus->SetFaults(sim::TSimFaults{});
    rig.bus->PutLogger(0);
    ASSERT_TRUE(rig.WaitDownloads(2));
    std::vector<std::string> joined;
    for (const auto& d : rig.host.Downloads())
        for (auto& l : ReadLines(d.DataFile))
            if (l != "File is empty") joined.push_back(std::move(l));
    EXPECT_TRUE(rig.host.Downloads()[1].resumed);
    EXPECT_EQ(joined, Expected(truth));
}

// --- Seeded faults: nothing lost, nothing written twice ---------------------------------------

struct TFaultCase {
    const char* name;
    sim::TSimFaults faults;
    bool eMode = false;
};

class EngineFaults : public ::testing::TestWithParam<TFaultCase> {};

TEST_P(EngineFaults, DataFileStillEqualsGroundTruth) {
    sim::TScenario sc = Builtin("modechange");
    sc.Loggers[0].BlockCells = 40;
    TRig rig(sc);
    const auto truth = rig.bus->GroundTruth(0, false);
    rig.bus->SetFaults(GetParam().faults);
    TThrSettings s = DefaultSettings();
    s.EMode = GetParam().eMode;
    rig.Start(s);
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

INSTANTIATE_TEST_SUITE_P(
    Seeded, EngineFaults,
    ::testing::Values(TFaultCase{"repeat", Faults(0.1, 0, 0, 0, 3)},
                      TFaultCase{"noanswer", Faults(0, 0.1, 0, 0, 4)},
                      TFaultCase{"qdxbug", Faults(0, 0, 0.05, 0, 5)},
                      TFaultCase{"pointer", Faults(0, 0, 0, 0.2, 6)},
                      TFaultCase{"all", Faults(0.05, 0.05, 0.02, 0.1, 7)},
                      // Cells read one by one on a poor contact.
                      TFaultCase{"noanswer_EMode", Faults(0, 0.1, 0, 0, 4), true},
                      TFaultCase{"all_EMode", Faults(0.05, 0.05, 0.02, 0.1, 7), true}),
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

// --- Damage the logger does not notice --------------------------------------------------------

// The data file's lines: every line the memory's line at its place, all of them when the
// download says it is complete.
void ExpectTrueLines(const TDownloadResult& r, const std::vector<std::string>& truth) {
    std::vector<std::string> got = ReadLines(r.DataFile);
    if (r.complete) {
        EXPECT_EQ(got, Expected(truth));
        return;
    }
    if (got == std::vector<std::string>{"File is empty"}) got.clear();
    ASSERT_LE(got.size(), truth.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], truth[i]) << "line " << i;
}

struct TDamageCase {
    const char* scenario;
    bool eMode;
    double damage;
    bool any;    // bytes changed into anything, which only a second reading shows
    bool verify; // every reply read twice
};

// Bytes of block and cell replies lost or changed on the wire without the logger's "!".
TEST(EngineDownloadDamage, EveryLineIsTheMemorysOrTheDownloadIsNotComplete) {
    const TDamageCase cases[] = {
        {"qlr4", false, 0.0003, false, false},   {"qlr4", true, 0.002, false, false},
        {"dendro", false, 0.0003, false, false}, {"modechange", false, 0.0003, false, false},
        {"kelmor", false, 0.0003, false, false}, {"zero", true, 0.002, false, false},
        {"qlr4", false, 0.0003, true, true},     {"thermo", true, 0.002, true, true},
    };
    for (const TDamageCase& c : cases) {
        int complete = 0;
        uint64_t damaged = 0;
        for (uint32_t seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(std::string(c.scenario) + (c.eMode ? " E mode" : "") +
                         (c.any ? " any byte" : "") + (c.verify ? " verify" : "") + " seed " +
                         std::to_string(seed));
            sim::TScenario sc = Builtin(c.scenario);
            sc.Faults.Seed = seed;
            sc.Faults.Damage = c.damage;
            sc.Faults.DamageAny = c.any;
            TRig rig(sc);
            const auto truth = rig.bus->GroundTruth(0, false);
            TThrSettings s = DefaultSettings();
            s.EMode = c.eMode;
            s.Verify = c.verify;
            rig.Start(s);
            ASSERT_TRUE(rig.WaitDownloads(1));
            const TDownloadResult r = rig.host.Downloads()[0];
            ExpectTrueLines(r, truth);
            if (r.complete) ++complete;

            damaged += rig.bus->FaultCounts().Damage;
        }
        EXPECT_GT(damaged, 0u) << c.scenario;
        EXPECT_GT(complete, 0) << c.scenario;
    }
}

// A damaged or stray "P", "B" or "S" reply: the pointer counts only when two readings of the
// exact form agree, so the download still reads the whole memory and sets the bookmark at its
// end.
TEST(EngineDownloadDamage, DamagedPointerRepliesDoNotBoundTheDownload) {
    struct Case {
        const char* command;
        int nth;
        const char* text;
        bool fromBookmark;
    };
    const Case cases[] = {
        {"P", 1, "@P=00008", false},   {"P", 2, "@P=00008", false},   {"P", 3, "@P=$000008", false},
        {"P", 4, "@P=$00000C", false}, {"P", 5, "@P=$000008", false}, {"P", 6, "@P=$000008", false},
        {"B", 1, "@B=$000010", true},  {"B", 2, "@B=$00g010", true},  {"S", 1, "@S=$00000", false},
        {"S", 2, "@S=$000010", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " #" + std::to_string(c.nth) + " " + c.text);
        sim::TScenario sc = Builtin("qlr4");
        sc.Faults.Replace.push_back({c.command, c.nth, c.text});
        TRig rig(sc);
        const auto truth = rig.bus->GroundTruth(0, c.fromBookmark);
        const uint32_t end = rig.End();
        TThrSettings s = DefaultSettings();
        s.ReadFromBookMark = c.fromBookmark;
        rig.Start(s);
        ASSERT_TRUE(rig.WaitDownloads(1));
        const TDownloadResult r = rig.host.Downloads()[0];
        EXPECT_EQ(rig.bus->FaultCounts().Replaced, 1u);
        EXPECT_TRUE(r.complete);
        EXPECT_EQ(ReadLines(r.DataFile), Expected(truth));
        EXPECT_EQ(rig.Bookmark() & 0x7FFFFF, end);
    }
}

} // namespace
} // namespace nuvar
