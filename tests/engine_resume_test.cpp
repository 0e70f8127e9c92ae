// A download broken off (the logger taken away, or Esc) keeps what it read and sets no
// bookmark; the next download of that logger from the same start goes on where it stopped, in
// the same run or in a later one, so that the data files together hold the memory line for line
// (index column included), with no gap and no overlap.
#include "engine/engine_format.h"
#include "engine_rig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace nuvar {
namespace {

using namespace enginetest;

// The lines of data files one after the other; an empty file adds none.
std::vector<std::string> Joined(const std::vector<TDownloadResult>& downloads) {
    std::vector<std::string> out;
    for (const auto& d : downloads)
        for (auto& l : ReadLines(d.DataFile))
            if (l != "File is empty") out.push_back(std::move(l));
    return out;
}

// The first lines of a data file must be the first lines of the memory.
void ExpectPrefixOf(const std::vector<std::string>& got, const std::vector<std::string>& truth) {
    ASSERT_LE(got.size(), truth.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], truth[i]) << "line " << i;
}

// Line for line, reporting the first difference rather than both files.
void ExpectSameLines(const std::vector<std::string>& got, const std::vector<std::string>& truth) {
    const size_t n = std::min(got.size(), truth.size());
    for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(got[i], truth[i]) << "line " << i;
    EXPECT_EQ(got.size(), truth.size());
}

struct TBreakCase {
    const char* name;
    const char* scenario;
    int blockCells;
    bool fromBookmark;
    bool eMode;
    int removeAfter; // text commands until the logger is taken away; 0: Esc instead
};

class EngineResume : public ::testing::TestWithParam<TBreakCase> {};

TEST_P(EngineResume, NextDownloadYieldsTheRestWithoutGapOrOverlap) {
    const TBreakCase& c = GetParam();
    sim::TScenario sc = sim::LoadScenario(c.scenario);
    sc.Loggers[0].BlockCells = c.blockCells;
    if (c.removeAfter == 0) {
        // Slow enough for the host to see records before the end.
        sc.Timing.Enabled = true;
        sc.Timing.LatencyMs = 5;
    }
    TRig rig(sc);
    const auto truth = rig.bus->GroundTruth(0, c.fromBookmark);
    const uint32_t bookmark = rig.Bookmark();
    const uint32_t end = rig.End();
    uint32_t start = 0;
    rig.bus->WithLogger(0, [&](sim::TSimLogger& l) { start = l.BookmarkStart(); });
    if (!c.fromBookmark) start = 0;
    if (c.removeAfter > 0) {
        sim::TSimFaults f;
        f.RemoveLoggerAfter = c.removeAfter;
        rig.bus->SetFaults(f);
    }
    TThrSettings s = DefaultSettings();
    s.ReadFromBookMark = c.fromBookmark;
    s.EMode = c.eMode;
    rig.Start(s);
    if (c.removeAfter == 0) {
        ASSERT_TRUE(rig.RunUntil([&] { return rig.host.Records() > 40; }));
        rig.thr.RestartLoop();
    }
    ASSERT_TRUE(rig.WaitDownloads(1));
    const TDownloadResult first = rig.host.Downloads()[0];
    EXPECT_FALSE(first.complete);
    ASSERT_GT(first.records, 0);
    ASSERT_LT(first.records, static_cast<int32_t>(truth.size()));
    ExpectPrefixOf(ReadLines(first.DataFile), truth);
    EXPECT_EQ(rig.Bookmark(), bookmark);
    const std::string serial = sc.Loggers[0].Serial;
    const auto point = TResumeFile(rig.thr.ResumeFile()).Find(serial);
    ASSERT_TRUE(point.has_value());
    EXPECT_EQ(point->Start, start);
    EXPECT_EQ(point->NextIndex, first.records);
    EXPECT_LE(point->DateAddr, point->Resume);

    // Put back (after Esc it never left): the same logger is downloaded again, from where the
    // broken download stopped.
    if (c.removeAfter > 0) {
        rig.bus->SetFaults(sim::TSimFaults{});
        rig.bus->PutLogger(0);
    }
    ASSERT_TRUE(rig.WaitDownloads(2));
    const TDownloadResult second = rig.host.Downloads()[1];
    EXPECT_TRUE(second.complete);
    EXPECT_TRUE(second.resumed);
    EXPECT_TRUE(rig.SawMessage("Resuming the broken download of " + serial));
    ExpectSameLines(Joined(rig.host.Downloads()), truth);
    EXPECT_EQ(rig.Bookmark() & 0x7FFFFF, end);
    EXPECT_FALSE(fs::exists(rig.thr.ResumeFile()));
}

INSTANTIATE_TEST_SUITE_P(
    Breaks, EngineResume,
    ::testing::Values(TBreakCase{"removed_from_bookmark", "qlr4", 8, true, false, 45},
                      TBreakCase{"esc_whole_memory", "qlr4", 8, false, false, 0},
                      TBreakCase{"removed_cell_by_cell", "thermo", 8, false, true, 120},
                      TBreakCase{"removed_after_mode_changes", "modechange", 16, false, false, 140},
                      TBreakCase{"esc_dendrometer_from_bookmark", "dendro", 4, true, false, 0}),
    [](const auto& p) { return std::string(p.param.name); });

// A logger read slowly enough for the host to act in the middle of its download.
sim::TScenario SlowQlr4() {
    sim::TScenario sc = sim::LoadScenario("qlr4");
    sc.Loggers[0].BlockCells = 8;
    sc.Timing.Enabled = true;
    sc.Timing.LatencyMs = 5;
    return sc;
}

// Esc while the logger is identified again after a stop (the user leaves the download tab
// and comes straight back, or presses Esc twice) ends that pass before its download: the logger
// in contact has not been read, so the next pass takes it up and goes on where it stopped.
TEST(EngineResumeRestart, EscBeforeTheDownloadLeavesTheLoggerToRead) {
    TRig rig(SlowQlr4());
    const auto truth = rig.bus->GroundTruth(0, false);
    TThrSettings s = DefaultSettings();
    s.ReadFromBookMark = false;
    rig.Start(s);
    ASSERT_TRUE(rig.RunUntil([&] { return rig.host.Records() > 40; }));
    rig.thr.RestartLoop();
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Count(tSerial) > 1; }));
    rig.thr.SetLoopType(ltOption);
    rig.thr.SetLoopType(ltLoop);
    rig.thr.RestartLoop();
    ASSERT_TRUE(rig.WaitDownloads(2));
    const TDownloadResult second = rig.host.Downloads()[1];
    EXPECT_TRUE(second.complete) << second.reason;
    EXPECT_TRUE(second.resumed);
    ExpectSameLines(Joined(rig.host.Downloads()), truth);
}

// The point is kept in a file: a new engine (a later run of the program) finds it, and a
// resumed download broken off again moves it on.
struct TRunsCase {
    const char* scenario;
    std::vector<int> removeAfter; // per run; 0: not broken off
};

class EngineResumeAcrossRuns : public ::testing::TestWithParam<TRunsCase> {};

TEST_P(EngineResumeAcrossRuns, EachNewEngineGoesOnFromTheFile) {
    TScratch shared("resume_runs");
    const std::string file = (shared.path / "resume.txt").string();
    sim::TScenario sc = sim::LoadScenario(GetParam().scenario);
    sc.Loggers[0].BlockCells = 8;
    const auto truth = sim::TSimBus(sc).GroundTruth(0, false);
    std::vector<TDownloadResult> downloads;
    // Each run in a fresh engine, data module and simulator.
    for (int removeAfter : GetParam().removeAfter) {
        SCOPED_TRACE(removeAfter);
        sim::TScenario run = sc;
        run.Faults.RemoveLoggerAfter = removeAfter;
        TRig rig(run, 2000, file);
        const uint32_t end = rig.End();
        rig.Start(DefaultSettings());
        ASSERT_TRUE(rig.WaitDownloads(1));
        const TDownloadResult r = rig.host.Downloads()[0];
        EXPECT_EQ(r.complete, removeAfter == 0);
        EXPECT_EQ(r.resumed, !downloads.empty());
        EXPECT_GT(r.records, 0);
        // Copied out: the rig's folder goes with it.
        TDownloadResult kept = r;
        kept.DataFile = (shared.path / ("data_" + std::to_string(downloads.size()))).string();
        fs::copy_file(r.DataFile, kept.DataFile);
        downloads.push_back(kept);
        if (removeAfter == 0) {
            EXPECT_EQ(rig.Bookmark() & 0x7FFFFF, end);
        }
    }
    ExpectSameLines(Joined(downloads), truth);
    EXPECT_FALSE(fs::exists(file));
}

// The experiment-mode logger: its records carry seconds, and the data file's date format that
// says so must hold in the run that goes on as well.
INSTANTIATE_TEST_SUITE_P(Scenarios, EngineResumeAcrossRuns,
                         ::testing::Values(TRunsCase{"qlr4", {60, 80, 0}},
                                           TRunsCase{"kelmor", {90, 0}}),
                         [](const auto& p) { return std::string(p.param.scenario); });

// A point that no longer fits the logger is not used: the download reads as if there were none,
// and its end clears the point.
TEST(EngineResumeIgnored, PointOfAnotherStartOrBeyondTheEndOrUnreadable) {
    sim::TScenario sc = sim::LoadScenario("qlr4");
    struct Case {
        const char* name;
        std::function<std::string(uint32_t start, uint32_t end)> text;
    };
    const Case cases[] = {
        {"bookmark moved since",
         [](uint32_t start, uint32_t) {
             return FormatResumeLine({"94000101", start + 8, start + 0x100, start + 8, 17, false});
         }},
        {"memory erased since",
         [](uint32_t start, uint32_t end) {
             return FormatResumeLine({"94000101", start, end + 0x40, start, 17, false});
         }},
        {"unreadable lines",
         [](uint32_t start, uint32_t) {
             return "94000101;$" + Hex6(start) + ";$000100;$000000;x;0\r\n" + "94000101;" +
                    std::string(300, '$') + "\r\n;;;;\r\n\r\n";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TRig rig(sc);
        uint32_t start = 0;
        rig.bus->WithLogger(0, [&](sim::TSimLogger& l) { start = l.BookmarkStart(); });
        ASSERT_GT(start, 0u);
        const auto truth = rig.bus->GroundTruth(0, true);
        std::ofstream(rig.thr.ResumeFile(), std::ios::binary)
            << c.text(start, rig.End()) << "\r\n"
            << FormatResumeLine({"94000999", 0, 0x200, 0x100, 5, false}) << "\r\n";
        TThrSettings s = DefaultSettings();
        s.ReadFromBookMark = true;
        rig.Start(s);
        ASSERT_TRUE(rig.WaitDownloads(1));
        const TDownloadResult r = rig.host.Downloads()[0];
        EXPECT_FALSE(r.resumed);
        EXPECT_EQ(ReadLines(r.DataFile), truth);
        // The other logger's point stays; this one's is gone.
        TResumeFile file(rig.thr.ResumeFile());
        EXPECT_FALSE(file.Find("94000101").has_value());
        EXPECT_TRUE(file.Find("94000999").has_value());
    }
}

// An erased logger filled again keeps its serial, and its memory may reach past the point: the
// next download checks the cells the point names, drops a point into another memory, says so,
// and reads the new memory whole.
struct TRefillCase {
    const char* name;
    const char* refill; // the lines that make the new memory of the same logger
    bool eMode;
    int removeAfter; // text commands of the broken-off download
};

class EngineResumeOtherMemory : public ::testing::TestWithParam<TRefillCase> {};

TEST_P(EngineResumeOtherMemory, RefilledLongerMemoryIsDownloadedWhole) {
    const TRefillCase& c = GetParam();
    TScratch shared("resume_refill");
    const std::string file = (shared.path / "resume.txt").string();
    sim::TScenario first = sim::LoadScenario("qlr4");
    first.Loggers[0].BlockCells = 8;
    first.Faults.RemoveLoggerAfter = c.removeAfter;
    const std::string serial = first.Loggers[0].Serial;
    TResumePoint point;
    {
        TRig rig(first, 2000, file);
        TThrSettings s = DefaultSettings();
        s.EMode = c.eMode;
        rig.Start(s);
        ASSERT_TRUE(rig.WaitDownloads(1));
        EXPECT_FALSE(rig.host.Downloads()[0].complete);
        const auto p = TResumeFile(file).Find(serial);
        ASSERT_TRUE(p.has_value());
        EXPECT_TRUE(p->Verifiable());
        point = *p;
    }
    sim::TScenario refilled = sim::ParseScenario(std::string("[logger]\nkind = qlr4\nserial = ") +
                                                 serial + "\nmode = 01\n" + c.refill);
    TRig rig(refilled, 2000, file);
    ASSERT_GT(rig.End(), point.Resume);
    const auto truth = rig.bus->GroundTruth(0, false);
    TThrSettings s = DefaultSettings();
    s.EMode = c.eMode;
    rig.Start(s);
    ASSERT_TRUE(rig.WaitDownloads(1));
    const TDownloadResult r = rig.host.Downloads()[0];
    EXPECT_TRUE(r.complete);
    EXPECT_FALSE(r.resumed);
    EXPECT_NE(r.resumeNote.find("is not what the broken-off download read"), std::string::npos)
        << r.resumeNote;
    EXPECT_TRUE(rig.SawMessage("Logger " + serial + ": the point where a broken-off download"));
    EXPECT_EQ(ReadLines(r.DataFile), truth);
    EXPECT_FALSE(fs::exists(file));
}

INSTANTIATE_TEST_SUITE_P(Refills, EngineResumeOtherMemory,
                         ::testing::Values(
                             // Other dates everywhere.
                             TRefillCase{"started_earlier", "start = -14\ndays = 14\n", false, 60},
                             TRefillCase{"started_earlier_cell_by_cell", "start = -14\ndays = 14\n",
                                         true, 200},
                             // The same first date record, another rhythm after it.
                             TRefillCase{"same_start_other_rhythm",
                                         "start = -10\ndays = 12\ninterval = 600\n", false, 30}),
                         [](const auto& p) { return std::string(p.param.name); });

// An erased stretch stops a download early and keeps its point; going on from there finds no
// new record, and a file of no record would only look like a download.
TEST(EngineResumeNothingNew, NoEmptyFileIsWritten) {
    sim::TScenario sc = sim::LoadScenario("qlr4");
    sc.Loggers[0].Erased = {{4 + 10.0 / 24, 150}};
    TRig rig(sc);
    rig.Start(DefaultSettings());
    ASSERT_TRUE(rig.WaitDownloads(1));
    const TDownloadResult first = rig.host.Downloads()[0];
    EXPECT_FALSE(first.complete);
    ASSERT_GT(first.records, 0);
    ASSERT_TRUE(fs::exists(first.DataFile));
    const std::string serial = sc.Loggers[0].Serial;
    ASSERT_TRUE(TResumeFile(rig.thr.ResumeFile()).Find(serial).has_value());

    // The same logger again, as a new run of the program would take it.
    rig.thr.ClearOldSerial();
    rig.thr.SetDevState(tHead);
    ASSERT_TRUE(rig.WaitDownloads(2));
    const TDownloadResult second = rig.host.Downloads()[1];
    EXPECT_TRUE(second.resumed);
    EXPECT_TRUE(second.nothingNew);
    EXPECT_EQ(second.records, 0);
    EXPECT_TRUE(second.DataFile.empty()) << second.DataFile;
    EXPECT_TRUE(rig.SawMessage(serial + ": nothing new since the broken-off download"));
    // Only the first download's file is in the folder.
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(fs::path(first.DataFile).parent_path()))
        if (e.path().filename().string().rfind("data_", 0) == 0) ++files;
    EXPECT_EQ(files, 1u);
}

// The adapter's fault pattern that persists ends a download early: its records are in a file,
// so the next download goes on after them instead of writing them a second time.
TEST(EngineResumeAfterAdapterFault, PersistentFaultPatternKeepsThePoint) {
    for (const bool eMode : {false, true}) {
        SCOPED_TRACE(eMode ? "E mode" : "blocks");
        const sim::TScenario sc = SlowQlr4();
        TRig rig(sc);
        const auto truth = rig.bus->GroundTruth(0, false);
        TThrSettings s = DefaultSettings();
        s.EMode = eMode;
        rig.Start(s);
        ASSERT_TRUE(rig.RunUntil([&] { return rig.host.Records() > 40; }));
        sim::TSimFaults broken;
        broken.QdxBug = 1;
        rig.bus->SetFaults(broken);
        ASSERT_TRUE(rig.WaitDownloads(1));
        const TDownloadResult first = rig.host.Downloads()[0];
        EXPECT_FALSE(first.complete);
        ASSERT_GT(first.records, 0);
        ExpectPrefixOf(ReadLines(first.DataFile), truth);
        EXPECT_TRUE(TResumeFile(rig.thr.ResumeFile()).Find(sc.Loggers[0].Serial).has_value());

        // The adapter flashed: the same logger is downloaded on from where it stopped.
        rig.bus->SetFaults(sim::TSimFaults{});
        ASSERT_TRUE(rig.WaitDownloads(2));
        const TDownloadResult second = rig.host.Downloads()[1];
        EXPECT_TRUE(second.complete);
        EXPECT_TRUE(second.resumed);
        ExpectSameLines(Joined(rig.host.Downloads()), truth);
    }
}

// A point written before the cells were kept cannot tell the same memory from another one: it
// is dropped with a message and the memory is read whole.
TEST(EngineResumeOtherMemory, PointOfTheOlderFormIsNotTrusted) {
    sim::TScenario sc = sim::LoadScenario("qlr4");
    TRig rig(sc);
    const auto truth = rig.bus->GroundTruth(0, false);
    const std::string serial = sc.Loggers[0].Serial;
    // Fits the memory by start and end, as such a point of the same memory would.
    std::ofstream(rig.thr.ResumeFile(), std::ios::binary)
        << serial << ";$000000;$000400;$000000;120;0\r\n";
    ASSERT_TRUE(TResumeFile(rig.thr.ResumeFile()).Find(serial).has_value());
    rig.Start(DefaultSettings());
    ASSERT_TRUE(rig.WaitDownloads(1));
    const TDownloadResult r = rig.host.Downloads()[0];
    EXPECT_FALSE(r.resumed);
    EXPECT_NE(r.resumeNote.find("cannot be checked"), std::string::npos) << r.resumeNote;
    EXPECT_EQ(ReadLines(r.DataFile), truth);
}

TEST(ResumeFileLine, RoundTripAndRejectedLines) {
    TResumePoint p{"94000101", 0x000A80, 0x001230, 0x0011F8, 345, true};
    EXPECT_EQ(FormatResumeLine(p), "94000101;$000A80;$001230;$0011F8;345;1");
    EXPECT_EQ(ParseResumeLine(FormatResumeLine(p)), p);
    EXPECT_FALSE(p.Verifiable());
    // The cells, their ";" kept as "|".
    p.DateCell = "=$0011F8;D;2024/03/05,00:00:00+04";
    p.LastCell = "@D08154D21581441300";
    ASSERT_TRUE(p.Verifiable());
    EXPECT_EQ(FormatResumeLine(p), "94000101;$000A80;$001230;$0011F8;345;1;"
                                   "=$0011F8|D|2024/03/05,00:00:00+04;@D08154D21581441300");
    EXPECT_EQ(ParseResumeLine(FormatResumeLine(p)), p);
    EXPECT_FALSE(CellTextKeepable("=$0011F8;D;a|b"));
    EXPECT_FALSE(CellTextKeepable("@D0815"));
    EXPECT_FALSE(CellTextKeepable("=$0011F8;E;\r"));
    for (const char* bad : {
             "",
             "94000101;$000A80;$001230;$0011F8;345",                // a field short
             "94000101;$000A80;$001230;$0011F8;345;1;x",            // a field too many
             ";$000A80;$001230;$0011F8;345;1",                      // no serial
             "94000101;$000A81;$001230;$0011F8;345;1",              // not a cell address
             "94000101;$400000;$401230;$4011F8;345;1",              // beyond the memory
             "94000101;000A80;$001230;$0011F8;345;1",               // no "$"
             "94000101;$001230;$000A80;$000A80;345;1",              // resume before the start
             "94000101;$000A80;$001230;$001230;345;1",              // date not before the resume
             "94000101;$000A80;$001230;$000A78;345;1",              // date before the start
             "94000101;$000A80;$001230;$0011F8;-1;1",               // negative index
             "94000101;$000A80;$001230;$0011F8;9999999999;1",       // index out of range
             "94000101;$000A80;$001230;$0011F8;345;yes",            // flag
             "94000101;$000A80;$001230;$0011F8;345;1;=$0011F8|D|x", // one cell only
             "94000101;$000A80;$001230;$0011F8;345;1;=$0011F8|D|x;@D0815", // not a record
             "94000101;$000A80;$001230;$0011F8;345;1;;",                   // empty cells
         })
        EXPECT_FALSE(ParseResumeLine(bad).has_value()) << bad;
}

// Downloads of several loggers at once in processes and threads sharing the file: every
// logger's point is there afterwards, and a point removed by one is not brought back by another.
TEST(ResumeFileShared, ConcurrentUpdatesLoseNoLine) {
    char tmpl[] = "/tmp/nuvar_resume_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string path = dir + "/resume.txt";
    constexpr int kWorkers = 3, kSerials = 12;
    // Worker w owns the serials 9400w0ss; each is put twice (moving on) and every third removed.
    auto work = [&](int w) {
        TResumeFile file(path);
        for (int i = 0; i < kSerials; ++i) {
            const std::string serial =
                "9400" + std::to_string(w) + "0" + (i < 10 ? "0" : "") + std::to_string(i);
            EXPECT_TRUE(file.Put({serial, 0, 0x100, 0, i, false}));
            EXPECT_TRUE(file.Put({serial, 0, 0x200, 0x100, i, false}));
            if (i % 3 == 0) {
                EXPECT_TRUE(file.Remove(serial));
            }
        }
    };
    std::vector<pid_t> children;
    for (int w = 0; w < kWorkers; ++w) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            work(w);
            ::_exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        children.push_back(pid);
    }
    std::vector<std::thread> threads;
    for (int w = kWorkers; w < 2 * kWorkers; ++w)
        threads.emplace_back(work, w);
    for (auto& t : threads)
        t.join();
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto lines = ReadLines(path);
    EXPECT_EQ(lines.size(), static_cast<size_t>(2 * kWorkers * (kSerials - kSerials / 3)));
    TResumeFile file(path);
    for (int w = 0; w < 2 * kWorkers; ++w)
        for (int i = 0; i < kSerials; ++i) {
            const std::string serial =
                "9400" + std::to_string(w) + "0" + (i < 10 ? "0" : "") + std::to_string(i);
            const auto p = file.Find(serial);
            EXPECT_EQ(p.has_value(), i % 3 != 0) << serial;
            if (p) {
                EXPECT_EQ(p->Resume, 0x200u) << serial;
            }
        }
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace nuvar
