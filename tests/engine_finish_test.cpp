// The end of a download tells the truth: nothing changes on the logger (bookmark, clock, resume
// point) before the data file holds the records; a download that stops before the end pointer
// says so, why, and keeps its resume point; a host that reports its last block missing gets the
// blocks it lacks, not a second file.
#include "engine/engine_format.h"
#include "engine_rig.h"

#include <gtest/gtest.h>

namespace nuvar {
namespace {

using namespace enginetest;

std::vector<fs::path> DataFiles(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("data_", 0) == 0) out.push_back(e.path());
    return out;
}

bool Contains(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

// --- A failed write ------------------------------------------------------------------------

struct TWriteCase {
    const char* name;
    bool writable;
    int removeAfter; // 0: the download reads to the end
};

class EngineFailedWrite : public ::testing::TestWithParam<TWriteCase> {};

TEST_P(EngineFailedWrite, LoggerAndResumePointChangeOnlyOnceTheFileIsWritten) {
    const TWriteCase& c = GetParam();
    sim::TScenario sc = sim::LoadScenario("qlr4");
    sc.Loggers[0].BlockCells = 8;
    sc.Faults.RemoveLoggerAfter = c.removeAfter;
    TRig rig(sc);
    const auto truth = rig.bus->GroundTruth(0, false);
    const uint32_t bookmark = rig.Bookmark();
    const uint32_t end = rig.End();
    // A save folder below a plain file cannot be made, whoever runs the test; the command log
    // has a folder of its own.
    std::ofstream(rig.dir / "plain") << "x";
    fs::create_directories(rig.dir / "logs");
    rig.dm.SetLogFolder((rig.dir / "logs").string());
    if (!c.writable) rig.dm.SetSaveFolder((rig.dir / "plain" / "data").string());
    // The clock is set once before the download; a second setting follows a written whole file.
    rig.Start(DefaultSettings());
    ASSERT_TRUE(rig.WaitDownloads(1));
    const TDownloadResult r = rig.host.Downloads()[0];
    const bool whole = c.removeAfter == 0;
    const auto point = TResumeFile(rig.thr.ResumeFile()).Find(sc.Loggers[0].Serial);
    if (c.writable) {
        EXPECT_EQ(r.complete, whole);
        ASSERT_FALSE(r.DataFile.empty());
        EXPECT_EQ(rig.Bookmark() & 0x7FFFFF, whole ? end : bookmark & 0x7FFFFF);
        EXPECT_EQ(rig.Count(tSetTimeOK), whole ? 2 : 1);
        EXPECT_EQ(point.has_value(), !whole);
        return;
    }
    EXPECT_FALSE(r.complete);
    EXPECT_TRUE(r.DataFile.empty());
    EXPECT_TRUE(Contains(r.reason, "the data file could not be written")) << r.reason;
    EXPECT_TRUE(rig.SawMessage("The data file could not be written"));
    EXPECT_EQ(rig.Bookmark(), bookmark);
    EXPECT_EQ(rig.Count(tSetTimeOK), 1);
    EXPECT_FALSE(point.has_value());
    // The replies are kept in the command log.
    bool logged = false;
    for (const auto& e : fs::directory_iterator(rig.dir / "logs"))
        logged = logged || e.path().filename().string().rfind("command_", 0) == 0;
    EXPECT_TRUE(logged);
    EXPECT_GE(rig.dm.DataCount(), whole ? static_cast<int>(truth.size()) : 1);
}

INSTANTIATE_TEST_SUITE_P(Writes, EngineFailedWrite,
                         ::testing::Values(TWriteCase{"whole_written", true, 0},
                                           TWriteCase{"whole_not_written", false, 0},
                                           TWriteCase{"broken_written", true, 60},
                                           TWriteCase{"broken_not_written", false, 60}),
                         [](const auto& p) { return std::string(p.param.name); });

// A resumed download whose file cannot be written leaves the point it went on from as it was.
TEST(EngineFailedWrite, ResumedDownloadKeepsThePointItWentOnFrom) {
    TScratch shared("finish_resume");
    const std::string file = (shared.path / "resume.txt").string();
    sim::TScenario sc = sim::LoadScenario("qlr4");
    sc.Loggers[0].BlockCells = 8;
    TResumePoint before;
    {
        sim::TScenario broken = sc;
        broken.Faults.RemoveLoggerAfter = 60;
        TRig rig(broken, 2000, file);
        rig.Start(DefaultSettings());
        ASSERT_TRUE(rig.WaitDownloads(1));
        const auto p = TResumeFile(file).Find(sc.Loggers[0].Serial);
        ASSERT_TRUE(p.has_value());
        before = *p;
    }
    for (int removeAfter : {0, 90}) {
        SCOPED_TRACE(removeAfter);
        sim::TScenario run = sc;
        run.Faults.RemoveLoggerAfter = removeAfter;
        TRig rig(run, 2000, file);
        const uint32_t bookmark = rig.Bookmark();
        std::ofstream(rig.dir / "plain") << "x";
        rig.dm.SetSaveFolder((rig.dir / "plain" / "data").string());
        rig.Start(DefaultSettings());
        ASSERT_TRUE(rig.WaitDownloads(1));
        const TDownloadResult r = rig.host.Downloads()[0];
        EXPECT_TRUE(r.resumed);
        EXPECT_FALSE(r.complete);
        EXPECT_TRUE(r.DataFile.empty());
        EXPECT_EQ(rig.Bookmark(), bookmark);
        const auto after = TResumeFile(file).Find(sc.Loggers[0].Serial);
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(*after, before);
    }
}

// --- Early stops ---------------------------------------------------------------------------

struct TStopCase {
    const char* name;
    const char* memory; // lines of the logger's memory
    const char* reason;
};

class EngineEarlyStop : public ::testing::TestWithParam<TStopCase> {};

TEST_P(EngineEarlyStop, IsNotCompleteSaysWhyAndKeepsItsResumePoint) {
    const TStopCase& c = GetParam();
    TScratch shared("finish_stop");
    const std::string file = (shared.path / "resume.txt").string();
    const sim::TScenario sc =
        sim::ParseScenario(std::string("[logger]\nkind = qlr4\nserial = 94000311\nstart = -6\n"
                                       "days = 6\nmode = 01\nblock = 16\n") +
                           c.memory);
    const std::string serial = sc.Loggers[0].Serial;
    std::vector<std::string> truth, joined;
    uint32_t resumeAt = 0;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        TRig rig(sc, 2000, file);
        if (run == 0) truth = rig.bus->GroundTruth(0, false);
        const uint32_t bookmark = rig.Bookmark();
        rig.Start(DefaultSettings());
        ASSERT_TRUE(rig.WaitDownloads(1));
        const TDownloadResult r = rig.host.Downloads()[0];
        EXPECT_FALSE(r.complete);
        EXPECT_TRUE(Contains(r.reason, c.reason)) << r.reason;
        EXPECT_TRUE(Contains(r.reason, "records read up to $")) << r.reason;
        EXPECT_EQ(rig.Bookmark(), bookmark);
        const auto point = TResumeFile(file).Find(serial);
        ASSERT_TRUE(point.has_value());
        const auto lines = ReadLines(r.DataFile);
        if (run == 0) {
            // The records before the stop, as the memory holds them.
            ASSERT_GT(lines.size(), 10u);
            ASSERT_LT(lines.size(), truth.size());
            for (size_t i = 0; i < lines.size(); ++i)
                ASSERT_EQ(lines[i], truth[i]) << i;
            EXPECT_EQ(point->NextIndex, static_cast<int32_t>(lines.size()));
            resumeAt = point->Resume;
            joined = lines;
        } else {
            // The next download goes on from the point and stops at the stretch again: the two
            // files still hold the memory's first records once, in order.
            EXPECT_TRUE(r.resumed);
            for (const auto& l : lines)
                if (l != "File is empty") joined.push_back(l);
            ASSERT_LT(joined.size(), truth.size());
            for (size_t i = 0; i < joined.size(); ++i)
                ASSERT_EQ(joined[i], truth[i]) << i;
            EXPECT_GE(point->Resume, resumeAt);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stops, EngineEarlyStop,
    ::testing::Values(TStopCase{"erased", "erased = 3 10:00 150\n", "more than 100 erased cells"},
                      TStopCase{"zero_written", "zero = 3 10:00 200\n", "zero-written memory"}),
    [](const auto& p) { return std::string(p.param.name); });

// --- A host that reports its last block missing ---------------------------------------------

// A host of its own: it commits records at their block marker, but loses every block from
// `loseFrom` on until the engine reports the download read (as a host whose queue overflowed
// would), and then compares the engine's block count with the markers it has. `reportAnyway`
// makes it report the last block missing although it has them all.
class TLossyHost {
public:
    TLossyHost(Thr& thr, Tdmd& dm, BoundedQueue<TMereni>& bct, BoundedQueue<TBar>& bar,
               int loseFrom, bool reportAnyway)
        : fThr(thr), fDm(dm), fBct(bct), fBar(bar), fLoseFrom(loseFrom),
          fReportAnyway(reportAnyway) {}

    // Runs until the download ended; false on time-out.
    bool Run(std::chrono::milliseconds limit = 60s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            Records();
            while (auto b = fBar.TryGet()) {
                if (b->typ != tLog) continue;
                messages.push_back(b->msg);
                if (b->devState == tReadOK && !fReported) {
                    Records();
                    fLosing = false;
                    fReported = true;
                    const bool all = fThr.LastBlockId() == fLastMarker + 1;
                    errorReported = !all || fReportAnyway;
                    fThr.SetDevState(errorReported ? tLastBlockError : tLastBlockConfirmed);
                } else if (b->devState == tFinal && fReported) {
                    Records();
                    return true;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    int lost = 0;
    bool errorReported = false;
    std::vector<std::string> messages;

private:
    void Records() {
        while (auto m = fBct.TryGet()) {
            if (m->BlockOper == 0) {
                fBlock.push_back(std::move(*m));
            } else if (m->BlockOper == 2) {
                fBlock.clear();
            } else if (fLosing && m->BlockID >= fLoseFrom) {
                lost += static_cast<int>(fBlock.size());
                fBlock.clear();
            } else {
                for (auto& r : fBlock)
                    fDm.PridejMereni(r);
                fBlock.clear();
                fLastMarker = m->BlockID;
            }
        }
    }

    Thr& fThr;
    Tdmd& fDm;
    BoundedQueue<TMereni>& fBct;
    BoundedQueue<TBar>& fBar;
    int fLoseFrom;
    bool fReportAnyway;
    bool fLosing = true;
    bool fReported = false;
    int32_t fLastMarker = -1;
    std::vector<TMereni> fBlock;
};

struct TLossCase {
    const char* name;
    bool eMode;
    int loseFrom;
    bool reportAnyway;
};

class EngineLastBlockError : public ::testing::TestWithParam<TLossCase> {};

TEST_P(EngineLastBlockError, KeepsWhatWasCommittedAndReadsOnlyWhatIsMissing) {
    const TLossCase& c = GetParam();
    sim::TScenario sc = sim::LoadScenario("qlr4");
    sc.Loggers[0].BlockCells = 32;
    auto bus = std::make_shared<sim::TSimBus>(sc);
    const auto truth = bus->GroundTruth(0, false);
    uint32_t end = 0;
    bus->WithLogger(0, [&](sim::TSimLogger& l) { end = l.EndPointer(); });
    TScratch scratch("finish_lossy");
    Tdmd dm;
    dm.SetSaveFolder(scratch.path.string());
    BoundedQueue<TMereni> bct(2000);
    BoundedQueue<TBar> bar(2000);
    Thr thr(dm);
    thr.SetLink(std::make_unique<TSim>(bus));
    thr.SetBctQueue(&bct);
    thr.SetBarQueue(&bar);
    thr.SetResumeFile((scratch.path / "resume.txt").string());
    TLossyHost host(thr, dm, bct, bar, c.loseFrom, c.reportAnyway);
    TThrSettings s = DefaultSettings();
    s.EMode = c.eMode;
    thr.SetSettings(s);
    thr.Start();
    const bool ended = host.Run();
    thr.Shutdown();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(host.errorReported);
    EXPECT_EQ(host.lost > 0, !c.reportAnyway);
    // One data file: the records the host kept, then the ones it lacked, each once.
    const auto files = DataFiles(scratch.path);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(ReadLines(files[0].string()), truth);
    EXPECT_TRUE(thr.LastDownloadComplete());
    uint32_t bookmark = 0;
    bus->WithLogger(0, [&](sim::TSimLogger& l) { bookmark = l.Bookmark(); });
    EXPECT_EQ(bookmark & 0x7FFFFF, end);
}

INSTANTIATE_TEST_SUITE_P(Hosts, EngineLastBlockError,
                         ::testing::Values(TLossCase{"lost_last_blocks", false, 20, false},
                                           TLossCase{"lost_last_cells", true, 10, false},
                                           TLossCase{"reports_though_all_there", false, 1 << 30,
                                                     true}),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace nuvar
