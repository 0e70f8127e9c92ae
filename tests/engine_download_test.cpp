// The engine against the simulated adapter: every download must equal the simulator's ground
// truth line for line, with faults on the wire, with a slow host, and when broken off.
#include "core/text.h"
#include "engine/engine_host.h"
#include "engine/thr.h"
#include "link/sim_transport.h"
#include "sim/logger.h"
#include "sim/sim_bus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace nuvar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        out.push_back(l);
    }
    return out;
}

// Settings as the settings file's defaults give them to the engine.
TThrSettings DefaultSettings() {
    TThrSettings s;
    s.ShowMicro = true;
    s.MicroInter = 1279;
    return s;
}

// One engine with its host over a simulated bus, in a folder of its own.
class TRig {
public:
    explicit TRig(sim::TScenario sc, size_t queueSize = 2000)
        : bus(std::make_shared<sim::TSimBus>(std::move(sc))), bct(queueSize) {
        dir = fs::temp_directory_path() /
              ("nuvar_engine_" + std::to_string(::getpid()) + "_" + std::to_string(++sCount));
        fs::remove_all(dir);
        fs::create_directories(dir);
        dm.SetSaveFolder(dir.string());
        thr.SetLink(std::make_unique<TSim>(bus));
        thr.SetBctQueue(&bct);
        thr.SetBarQueue(&bar);
        host.OnEvent = [this](const TBar& b) {
            if (b.typ == tLog) states.push_back(b.devState);
            if (sTrace && b.typ == tLog)
                std::fprintf(stderr, "event %s %s\n", std::string(EnumName(b.devState)).c_str(),
                             b.msg.c_str());
        };
        if (sTrace)
            thr.SetTrace([](const std::string& l) { std::fprintf(stderr, "%s\n", l.c_str()); });
    }
    ~TRig() {
        thr.Shutdown();
        fs::remove_all(dir);
    }

    void Start(const TThrSettings& s) {
        thr.SetSettings(s);
        thr.Start();
    }

    // Runs the host until pred holds; false on time-out.
    bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s,
                  std::chrono::milliseconds pause = 0ms) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (pause.count() > 0) std::this_thread::sleep_for(pause);
            host.Wait(20ms);
            if (pred()) return true;
        }
        return false;
    }
    bool WaitDownloads(size_t n, std::chrono::milliseconds pause = 0ms) {
        return RunUntil([&] { return host.Downloads().size() >= n; }, 30s, pause);
    }
    int Count(TDevState s) const {
        return static_cast<int>(std::count(states.begin(), states.end(), s));
    }
    uint32_t Bookmark() {
        uint32_t b = 0;
        bus->WithLogger(0, [&](sim::TSimLogger& l) { b = l.Bookmark(); });
        return b;
    }
    uint32_t End() {
        uint32_t b = 0;
        bus->WithLogger(0, [&](sim::TSimLogger& l) { b = l.EndPointer(); });
        return b;
    }

    static inline int sCount = 0;
    static inline bool sTrace = std::getenv("NUVAR_ENGINE_TRACE") != nullptr;
    std::shared_ptr<sim::TSimBus> bus;
    fs::path dir;
    Tdmd dm;
    BoundedQueue<TMereni> bct;
    BoundedQueue<TBar> bar;
    Thr thr{dm};
    TEngineHost host{thr, dm, bct, bar};
    std::vector<TDevState> states;
};

sim::TScenario Builtin(const std::string& name) {
    return sim::LoadScenario(name);
}

std::vector<std::string> Expected(const std::vector<std::string>& truth) {
    if (truth.empty()) return {"File is empty"};
    return truth;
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

// --- Same device, broken downloads ------------------------------------------------------------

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

TEST(EngineLoop, LoggerRemovedMidDownloadKeepsWhatItReadAndIsTakenAgainFromBookmark) {
    sim::TScenario sc = Builtin("qlr4");
    sc.Loggers[0].BlockCells = 8;
    TRig rig(sc);
    const auto fromBookmark = rig.bus->GroundTruth(0, true);
    const uint32_t bookmark = rig.Bookmark();
    sim::TSimFaults f;
    f.RemoveLoggerAfter = 40; // text commands: identification, then a few blocks
    rig.bus->SetFaults(f);
    TThrSettings s = DefaultSettings();
    s.ReadFromBookMark = true;
    rig.Start(s);
    ASSERT_TRUE(rig.WaitDownloads(1));
    const TDownloadResult first = rig.host.Downloads()[0];
    const auto got = ReadLines(first.DataFile);
    ASSERT_LT(first.records, static_cast<int32_t>(fromBookmark.size()));
    EXPECT_FALSE(first.complete);
    // What was kept is the start of the memory from the bookmark, without a hole.
    for (size_t i = 0; i < static_cast<size_t>(first.records); ++i)
        EXPECT_EQ(got[i], fromBookmark[i]) << i;
    EXPECT_EQ(rig.Bookmark(), bookmark);

    rig.bus->SetFaults(sim::TSimFaults{});
    rig.bus->PutLogger(0);
    ASSERT_TRUE(rig.WaitDownloads(2));
    const TDownloadResult second = rig.host.Downloads()[1];
    EXPECT_EQ(ReadLines(second.DataFile), Expected(fromBookmark));
    EXPECT_NE(rig.Bookmark(), bookmark);
}

TEST(EngineLoop, EscDuringDownloadSavesWhatWasReadAndSetsNoBookmark) {
    sim::TScenario sc = Builtin("qlr4");
    sc.Loggers[0].BlockCells = 8;
    sc.Timing.Enabled = true;
    sc.Timing.LatencyMs = 5;
    TRig rig(sc);
    const auto truth = rig.bus->GroundTruth(0, false);
    const uint32_t bookmark = rig.Bookmark();
    rig.Start(DefaultSettings());
    ASSERT_TRUE(rig.RunUntil([&] { return rig.host.Records() > 40; }));
    rig.thr.RestartLoop();
    ASSERT_TRUE(rig.WaitDownloads(1));
    const TDownloadResult r = rig.host.Downloads()[0];
    const auto got = ReadLines(r.DataFile);
    ASSERT_GT(got.size(), 40u);
    ASSERT_LT(got.size(), truth.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], truth[i]) << i;
    EXPECT_EQ(rig.Bookmark(), bookmark);
}

} // namespace
} // namespace nuvar
