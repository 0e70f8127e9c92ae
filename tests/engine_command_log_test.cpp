// The command log of a download and its import: each logger's pass leaves that logger's log,
// and the log rebuilds exactly the data file the download wrote, faults on the wire included.
#include "engine_rig.h"

#include "parse/log_replay.h"
#include "parse/schrott.h"
#include "store/data_module.h"
#include "viewer/calib.h"
#include "viewer/log_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace nuvar {
namespace {

using namespace enginetest;

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The command files of a folder, by name.
std::vector<std::string> CommandFiles(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().rfind("command_", 0) == 0) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// Imports a command log with the settings the download had; the files it wrote.
std::vector<std::string> Import(const std::string& log, const TThrSettings& s,
                                const fs::path& folder) {
    Tdmd dmd;
    dmd.SetSaveFolder(folder.string());
    TCalib calib;
    TSchrott sch;
    sch.SetShowMicro(s.ShowMicro);
    sch.SetMicroSlope(s.MicroSlope);
    sch.SetMicroInter(s.MicroInter);
    sch.SetTmpNan(s.TmpNan);
    sch.SetHumNan(s.HumNan);
    sch.SetMvcNan(s.MvcNan);
    TLogModel model(dmd, calib);
    model.SetSch(&sch);
    model.ImportCommandLog(log);
    return model.ImportedFiles();
}

// Loggers one after another, the log folder set: one log per logger, in the log folder, each
// opening its download with its own serial marker and holding nothing of the other logger.
TEST(EngineCommandLog, EachLoggerLeavesItsOwnLog) {
    sim::TScenario sc = sim::LoadScenario("qlr4");
    sc.Loggers[0].LeaveAfterDownload = true;
    sc.Loggers.push_back(sim::LoadScenario("thermo").Loggers[0]);
    const std::string first = sc.Loggers[0].Serial, second = sc.Loggers[1].Serial;
    ASSERT_NE(first, second);
    TRig rig(sc);
    const fs::path logs = rig.dir / "logs";
    fs::create_directory(logs);
    rig.dm.SetLogFolder(logs.string());
    rig.Start(DefaultSettings());
    ASSERT_TRUE(rig.WaitDownloads(2));

    const auto files = CommandFiles(logs);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_TRUE(CommandFiles(rig.dir).empty());
    for (const auto& [serial, other] : {std::pair{first, second}, std::pair{second, first}}) {
        SCOPED_TRACE(serial);
        const auto it = std::find_if(files.begin(), files.end(), [&](const std::string& f) {
            return f.find("command_" + serial + "_") != std::string::npos;
        });
        ASSERT_NE(it, files.end());
        const auto lines = ReadLines(*it);
        // The download opens with the serial marker, the first logger's as well.
        const auto marker = std::find(lines.begin(), lines.end(), ">> #@#=" + serial);
        ASSERT_NE(marker, lines.end());
        // (A "#" poll is logged in the same form as the marker: the download's reads of the
        // serial add lines of it.)
        auto next = marker;
        while (next != lines.end() && *next == ">> #@#=" + serial)
            ++next;
        ASSERT_NE(next, lines.end());
        EXPECT_EQ(*next, ">> P");
        // The other logger's header and data are not in it.
        for (const auto& l : lines) {
            if (l.rfind("<<", 0) == 0) {
                EXPECT_EQ(l.find(other), std::string::npos) << l;
            }
        }
    }
}

// The CLI's "download --once" ends the session right after the first download: its log is
// already written then, and the import gives back its data file.
TEST(EngineCommandLog, LogIsWrittenBeforeTheDownloadIsReported) {
    TRig rig(sim::LoadScenario("dendro"));
    std::string logAtEnd;
    rig.host.OnDownloadEnd = [&](const TDownloadResult&) {
        const std::string f = rig.dm.CommandFile();
        if (!f.empty() && fs::exists(f)) logAtEnd = Slurp(f);
    };
    const TThrSettings s = DefaultSettings();
    rig.Start(s);
    ASSERT_TRUE(rig.WaitDownloads(1));
    ASSERT_FALSE(logAtEnd.empty());
    EXPECT_NE(logAtEnd.find(">> #@#=" + rig.bus->Scenario().Loggers[0].Serial + "\r\n>> P"),
              std::string::npos);
}

// --- Import of the logs downloads wrote -------------------------------------------------------

struct TImportCase {
    const char* name;
    const char* scenario;
    bool eMode;
    int blockCells; // 0: the scenario's
    sim::TSimFaults faults;
};

sim::TSimFaults Faults(uint32_t seed, double repeat, double noAnswer, double qdx, double pointer,
                       double drop = 0, double corrupt = 0) {
    sim::TSimFaults f;
    f.Seed = seed;
    f.Repeat = repeat;
    f.NoAnswer = noAnswer;
    f.QdxBug = qdx;
    f.Pointer = pointer;
    f.Drop = drop;
    f.Corrupt = corrupt;
    return f;
}

class LogImport : public ::testing::TestWithParam<TImportCase> {};

TEST_P(LogImport, RebuildsTheDownloadedFileByteForByte) {
    const TImportCase& c = GetParam();
    sim::TScenario sc = sim::LoadScenario(c.scenario);
    if (c.blockCells > 0) sc.Loggers[0].BlockCells = c.blockCells;
    const std::string serial = sc.Loggers[0].Serial;
    TRig rig(sc);
    rig.bus->SetFaults(c.faults);
    TThrSettings s = DefaultSettings();
    s.EMode = c.eMode;
    rig.Start(s);
    ASSERT_TRUE(rig.WaitDownloads(1));
    const TDownloadResult r = rig.host.Downloads()[0];
    ASSERT_FALSE(r.DataFile.empty());
    const std::string log = rig.dm.CommandFile();
    ASSERT_FALSE(log.empty());
    ASSERT_TRUE(fs::exists(log));

    TScratch out("import");
    const auto files = Import(log, s, out.path);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fs::path(files[0]).filename().string().rfind("data_" + serial + "_", 0), 0u)
        << files[0];
    const auto got = ReadLines(files[0]), want = ReadLines(r.DataFile);
    EXPECT_EQ(got.size(), want.size());
    const auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    if (diff.first != got.end() || diff.second != want.end())
        ADD_FAILURE() << "first difference: "
                      << (diff.first != got.end() ? *diff.first : std::string("(end)")) << " / "
                      << (diff.second != want.end() ? *diff.second : std::string("(end)"));
    else
        EXPECT_EQ(Slurp(files[0]), Slurp(r.DataFile));
}

INSTANTIATE_TEST_SUITE_P(
    Seeded, LogImport,
    ::testing::Values(
        TImportCase{"qlr4_all", "qlr4", false, 40, Faults(7, 0.05, 0.05, 0.02, 0.1)},
        TImportCase{"qlr4_wire", "qlr4", false, 40, Faults(8, 0, 0, 0, 0, 0.002, 0.002)},
        TImportCase{"qlr4_EMode", "qlr4", true, 0, Faults(9, 0.05, 0.05, 0, 0)},
        TImportCase{"qlr3_pointer", "qlr3", false, 30, Faults(10, 0, 0, 0, 0.2)},
        TImportCase{"thermo_noanswer", "thermo", false, 40, Faults(11, 0, 0.1, 0, 0)},
        TImportCase{"dendro_qdxbug", "dendro", false, 40, Faults(12, 0, 0, 0.05, 0)},
        TImportCase{"dendro_EMode", "dendro", true, 0, Faults(13, 0.05, 0.05, 0, 0)},
        TImportCase{"modechange_all", "modechange", false, 40, Faults(14, 0.05, 0.05, 0.02, 0.1)},
        TImportCase{"kelmor_pointer", "kelmor", false, 7, Faults(15, 0.05, 0, 0, 0.2)},
        TImportCase{"kelmor_EMode", "kelmor", true, 0, Faults(16, 0, 0.05, 0, 0)},
        TImportCase{"zero", "zero", false, 0, Faults(17, 0.05, 0.05, 0, 0.1)},
        TImportCase{"qlr97", "qlr97", false, 0, Faults(18, 0.05, 0.05, 0, 0)},
        TImportCase{"empty", "empty", false, 0, Faults(19, 0, 0, 0, 0)}),
    [](const auto& p) { return std::string(p.param.name); });

// Two loggers in one run: each log gives its own logger's file.
TEST(LogImport, EachLoggersLogGivesItsOwnFile) {
    sim::TScenario sc = sim::LoadScenario("qlr4");
    sc.Loggers[0].LeaveAfterDownload = true;
    sc.Loggers[0].BlockCells = 30;
    sc.Loggers.push_back(sim::LoadScenario("dendro").Loggers[0]);
    sc.Faults = Faults(21, 0.05, 0.05, 0, 0.1);
    TRig rig(sc);
    const TThrSettings s = DefaultSettings();
    rig.Start(s);
    ASSERT_TRUE(rig.WaitDownloads(2));
    const auto logs = CommandFiles(rig.dir);
    ASSERT_EQ(logs.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const TDownloadResult& r = rig.host.Downloads()[i];
        SCOPED_TRACE(r.serial);
        const auto log = std::find_if(logs.begin(), logs.end(), [&](const std::string& f) {
            return f.find("command_" + r.serial + "_") != std::string::npos;
        });
        ASSERT_NE(log, logs.end());
        TScratch out("import");
        const auto files = Import(*log, s, out.path);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(Slurp(files[0]), Slurp(r.DataFile));
    }
}

// The logs of downloads that skip an erased stretch and of a broken-off download and its
// resumption: each rebuilds its own download's file, probes and re-read date records aside.
TEST(LogImport, ErasedSkipAndResumedDownloadsRebuildTheirFiles) {
    struct TCase {
        const char* name;
        bool eMode;
        bool breakOff; // Esc after some records: a broken download and then its resumption
    };
    for (const TCase c :
         {TCase{"erased_blocks", false, false}, TCase{"erased_cells", true, false},
          TCase{"resumed_blocks", false, true}, TCase{"resumed_cells", true, true}}) {
        SCOPED_TRACE(c.name);
        sim::TScenario sc = sim::LoadScenario("qlr4");
        if (c.breakOff) {
            sc.Loggers[0].BlockCells = 8;
            sc.Timing.Enabled = true;
            sc.Timing.LatencyMs = 5;
        } else {
            sc.Loggers[0].Erased = {{2.3, 300}, {3.6, 7}};
            sc.Loggers[0].BlockCells = 64;
        }
        TRig rig(sc);
        // Each pass's log as it stood when its download ended.
        std::vector<std::string> logs;
        rig.host.OnDownloadEnd = [&](const TDownloadResult&) {
            const std::string f = rig.dm.CommandFile();
            logs.push_back(!f.empty() && fs::exists(f) ? Slurp(f) : std::string());
        };
        TThrSettings s = DefaultSettings();
        s.EMode = c.eMode;
        s.JumpOverFFFF = true;
        s.CheckOverFlow = true;
        rig.Start(s);
        if (c.breakOff) {
            ASSERT_TRUE(rig.RunUntil([&] { return rig.host.Records() > 40; }));
            rig.thr.RestartLoop();
        }
        const size_t n = c.breakOff ? 2 : 1;
        ASSERT_TRUE(rig.WaitDownloads(n));
        ASSERT_GE(logs.size(), n);
        if (c.breakOff) {
            ASSERT_FALSE(rig.host.Downloads()[0].complete);
            ASSERT_TRUE(rig.host.Downloads()[1].resumed);
        }
        for (size_t i = 0; i < n; ++i) {
            SCOPED_TRACE(i);
            const TDownloadResult& r = rig.host.Downloads()[i];
            ASSERT_FALSE(r.DataFile.empty());
            ASSERT_FALSE(logs[i].empty());
            TScratch out("import");
            const fs::path log = out.path / "command.txt";
            std::ofstream(log, std::ios::binary) << logs[i];
            const auto files = Import(log.string(), s, out.path);
            ASSERT_EQ(files.size(), 1u);
            const auto got = ReadLines(files[0]), want = ReadLines(r.DataFile);
            const auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
            EXPECT_TRUE(diff.first == got.end() && diff.second == want.end())
                << "line " << (diff.first - got.begin()) << ": "
                << (diff.first != got.end() ? *diff.first : std::string("(end)")) << " / "
                << (diff.second != want.end() ? *diff.second : std::string("(end)"));
        }
    }
}

} // namespace
} // namespace nuvar
