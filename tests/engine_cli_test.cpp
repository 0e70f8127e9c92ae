// `nuvar-cli download` against every kind of simulated logger, through the built-in simulated
// adapter and through the D2XX transport loaded with the simulator's D2XX library: the data file
// equals the expected one line for line, the bookmark is set at the end, the same logger is not
// downloaded again when it is put back, and a download broken off by Ctrl+C or by the logger
// leaving goes on in the next run where it stopped.
//
// The simulator lives in the CLI's process; its trace (NUVAR_SIM_TRACE) shows what the logger
// was told and when it left and came back.
#include "engine/engine_format.h"
#include "engine_rig.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iterator>
#include <map>
#include <sstream>

extern char** environ;

namespace nuvar {
namespace {

using namespace enginetest;

std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path D2xxSimLibrary() {
    return fs::path(NUVAR_CLI).parent_path().parent_path() / "sim" / "libnuvar_d2xx_sim.so";
}

// nuvar-cli running in the background with its own environment additions; its output goes to
// files in `dir`.
class TCliProcess {
public:
    TCliProcess(const fs::path& dir, const std::string& tag, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env)
        : fOut(dir / (tag + ".out")), fErr(dir / (tag + ".err")) {
        std::vector<std::string> argv{NUVAR_CLI};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e) {
            const std::string kv = *e;
            if (!env.contains(kv.substr(0, kv.find('=')))) envs.push_back(kv);
        }
        for (const auto& [k, v] : env)
            envs.push_back(k + "=" + v);
        std::vector<char*> a, e;
        for (auto& s : argv)
            a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : envs)
            e.push_back(s.data());
        e.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, fOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, fErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&fPid, a[0], &fa, nullptr, a.data(), e.data()) != 0) fPid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~TCliProcess() {
        if (fPid > 0 && fStatus == -2) {
            ::kill(fPid, SIGKILL);
            ::waitpid(fPid, nullptr, 0);
        }
    }
    TCliProcess(const TCliProcess&) = delete;
    TCliProcess& operator=(const TCliProcess&) = delete;

    bool Started() const { return fPid > 0; }
    std::string Out() const { return Slurp(fOut); }
    std::string Err() const { return Slurp(fErr); }
    void Interrupt() const {
        if (fPid > 0 && fStatus == -2) ::kill(fPid, SIGINT);
    }
    // Polls until pred holds or the process ends; false when it ended first (or never did
    // within the limit, which only guards against a hang).
    bool Until(const std::function<bool()>& pred, std::chrono::seconds limit = 60s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            if (Exited()) return pred();
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // The exit status; -1 when it did not exit normally or had to be killed.
    int Wait(std::chrono::seconds limit = 60s) {
        Until([] { return false; }, limit);
        if (!Exited()) {
            ::kill(fPid, SIGKILL);
            ::waitpid(fPid, nullptr, 0);
            fStatus = -1;
        }
        return fStatus;
    }

private:
    bool Exited() {
        if (fStatus != -2) return true;
        int st = 0;
        if (::waitpid(fPid, &st, WNOHANG) != fPid) return false;
        fStatus = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return true;
    }

    fs::path fOut, fErr;
    pid_t fPid = -1;
    int fStatus = -2; // -2: still running
};

// The lines of a text file that contain `what`.
std::vector<std::string> Grep(const fs::path& file, const std::string& what) {
    std::vector<std::string> out;
    for (auto& l : ReadLines(file.string()))
        if (l.find(what) != std::string::npos) out.push_back(std::move(l));
    return out;
}

std::vector<nlohmann::json> JsonLines(const std::string& text) {
    std::vector<nlohmann::json> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(nlohmann::json::parse(l));
    return out;
}

// A scenario, the CLI's home and the simulator's environment for one door.
class TCliRig {
public:
    TCliRig(const std::string& scenarioText, bool d2xx, const std::string& tag) : scratch(tag) {
        dir = scratch.path;
        scenario = dir / "scenario.txt";
        std::ofstream(scenario) << scenarioText;
        const sim::TSimBus reference(sim::ParseScenario(scenarioText));
        serial = reference.Scenario().Loggers[0].Serial;
        truth = reference.GroundTruth(0, false);
        fs::create_directories(dir / "out");
        env["NUVAR_HOME"] = dir.string();
        if (d2xx) {
            adapter = "d2xx";
            env["NUVAR_D2XX_LIBRARY"] = D2xxSimLibrary().string();
            env["NUVAR_SIM_SCENARIO"] = scenario.string();
        } else {
            adapter = "sim:" + scenario.string();
        }
    }

    std::vector<std::string> DownloadArgs(bool once) const {
        // No mode change: its mode record would move the end pointer the checks compare with.
        std::vector<std::string> a{
            "download", "--adapter", adapter, "--all",         "--no-mode-change",
            "--json",   "--wait",    "30",    "--save-folder", (dir / "out").string()};
        if (once) a.push_back("--once");
        return a;
    }
    // Started with its own simulator trace file.
    std::unique_ptr<TCliProcess> Run(const std::string& tag, bool once) {
        auto e = env;
        e["NUVAR_SIM_TRACE"] = Trace(tag).string();
        return std::make_unique<TCliProcess>(dir, tag, DownloadArgs(once), e);
    }
    fs::path Trace(const std::string& tag) const { return dir / (tag + ".trace"); }

    TScratch scratch;
    fs::path dir, scenario;
    std::string adapter, serial;
    std::map<std::string, std::string> env;
    std::vector<std::string> truth;
};

struct TKindDoor {
    const char* kind;
    bool d2xx;
};

class CliDownload : public ::testing::TestWithParam<TKindDoor> {};

TEST_P(CliDownload, GroundTruthBookmarkAndSameDeviceWhenPutBack) {
    const TKindDoor& c = GetParam();
    if (c.d2xx) {
        ASSERT_TRUE(fs::exists(D2xxSimLibrary())) << D2xxSimLibrary();
    }
    // The logger leaves once its download is over and is put back at once (the scenario
    // cycles through its one logger).
    const std::string text =
        "cycle = yes\n" + sim::BuiltinScenarioText(c.kind) + "leave_after_download = yes\n";
    TCliRig rig(text, c.d2xx, std::string("cli_") + c.kind);
    uint32_t end = 0;
    {
        sim::TSimBus reference(sim::ParseScenario(text));
        reference.WithLogger(0, [&](sim::TSimLogger& l) { end = l.EndPointer(); });
    }
    ASSERT_FALSE(rig.truth.empty());

    // Both runs at once: --once, and one that goes on serving loggers until Ctrl+C.
    auto once = rig.Run("once", true);
    auto serving = rig.Run("serving", false);
    ASSERT_TRUE(once->Started() && serving->Started());

    ASSERT_EQ(once->Wait(), 0) << once->Err();
    const auto results = JsonLines(once->Out());
    ASSERT_EQ(results.size(), 1u) << once->Out();
    const auto& r = results[0];
    EXPECT_TRUE(r["complete"].get<bool>());
    // Without a terminal the progress is one line at the start and one at the end, no more.
    const std::string err = once->Err();
    EXPECT_EQ(err.find('\r'), std::string::npos) << err;
    const std::string begun = "Logger " + rig.serial + ": downloading";
    EXPECT_NE(err.find(begun), std::string::npos) << err;
    EXPECT_EQ(err.find(begun), err.rfind(begun)) << err;
    EXPECT_NE(
        err.find("Logger " + rig.serial + ": " + std::to_string(rig.truth.size()) + " records in "),
        std::string::npos)
        << err;
    EXPECT_EQ(r["serial"], rig.serial);
    EXPECT_EQ(r["state"], "tReadOK");
    EXPECT_EQ(r["records"], static_cast<int>(rig.truth.size()));
    EXPECT_EQ(ReadLines(r["DataFile"].get<std::string>()), rig.truth);
    // The bookmark was set to the end pointer, and the logger said so; the NB-IoT read loop
    // leaves the bookmark alone.
    const bool nbiot = std::string(c.kind) == "qlr97";
    const std::string b = "\"B=$" + Hex6(end) + "\" -> \"@B=$" + Hex6(end) + "\"";
    EXPECT_EQ(Grep(rig.Trace("once"), b).size(), nbiot ? 0u : 1u) << b;
    if (nbiot) {
        EXPECT_TRUE(Grep(rig.Trace("once"), "\"B=").empty());
    }

    const std::string same = "Logger " + rig.serial + ": the same device, not downloaded again";
    ASSERT_TRUE(serving->Until([&] { return serving->Err().find(same) != std::string::npos; }))
        << serving->Err();
    serving->Interrupt();
    EXPECT_EQ(serving->Wait(), 0) << serving->Err();
    const auto served = JsonLines(serving->Out());
    ASSERT_EQ(served.size(), 1u) << serving->Out();
    EXPECT_EQ(ReadLines(served[0]["DataFile"].get<std::string>()), rig.truth);
    // The logger left after its bookmark and came back before it was reported the same.
    if (nbiot) return; // no bookmark: it never left
    const auto lines = ReadLines(rig.Trace("serving").string());
    auto at = [&](const std::string& what) {
        return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(what) != std::string::npos;
        });
    };
    const auto bookmarkSet = at(b);
    ASSERT_NE(bookmarkSet, lines.end());
    EXPECT_NE(std::find_if(bookmarkSet, lines.end(),
                           [&](const std::string& l) {
                               return l.find("logger " + rig.serial + " in contact") !=
                                      std::string::npos;
                           }),
              lines.end());
}

INSTANTIATE_TEST_SUITE_P(Kinds, CliDownload,
                         ::testing::Values(TKindDoor{"qlr3", false}, TKindDoor{"qlr4", false},
                                           TKindDoor{"thermo", false}, TKindDoor{"dendro", false},
                                           TKindDoor{"qlr97", false}, TKindDoor{"qlr3", true},
                                           TKindDoor{"qlr4", true}, TKindDoor{"thermo", true},
                                           TKindDoor{"dendro", true}, TKindDoor{"qlr97", true}),
                         [](const auto& p) {
                             return std::string(p.param.kind) + (p.param.d2xx ? "_d2xx" : "_sim");
                         });

// --verify against bytes changed on the wire into anything, which no form check sees: every
// block is read twice, and the file is the memory's.
TEST(CliVerify, ReadsEveryBlockTwiceAndGivesTheMemory) {
    const std::string text = sim::BuiltinScenarioText("qlr4") +
                             "[faults]\nseed = 3\ndamage = 0.0003\ndamage_any = yes\n";
    TCliRig rig(text, false, "cli_verify");
    auto args = rig.DownloadArgs(true);
    args.push_back("--verify");
    auto e = rig.env;
    e["NUVAR_SIM_TRACE"] = rig.Trace("verify").string();
    TCliProcess run(rig.dir, "verify", args, e);
    ASSERT_TRUE(run.Started());
    ASSERT_EQ(run.Wait(), 0) << run.Err();
    const auto results = JsonLines(run.Out());
    ASSERT_EQ(results.size(), 1u) << run.Out();
    EXPECT_EQ(ReadLines(results[0]["DataFile"].get<std::string>()), rig.truth);
    // Each block was read twice.
    EXPECT_GE(Grep(rig.Trace("verify"), "\"D\" ->").size(), 2 * rig.truth.size() / 128);
}

// Broken off in one run (Ctrl+C, or the logger taken away), finished in the next: the two data
// files hold the memory once, and only the finished run sets the bookmark.
struct TBreakDoor {
    const char* name;
    bool d2xx;
    bool ctrlC;
};

class CliResume : public ::testing::TestWithParam<TBreakDoor> {};

TEST_P(CliResume, NextRunGoesOnWhereTheBrokenOneStopped) {
    const TBreakDoor& c = GetParam();
    if (c.d2xx) {
        ASSERT_TRUE(fs::exists(D2xxSimLibrary())) << D2xxSimLibrary();
    }
    const std::string base = sim::BuiltinScenarioText("qlr4") + "block = 4\n";
    // Slow enough to be interrupted in the middle; or the logger leaves after 60 commands.
    const std::string broken = base + (c.ctrlC ? "[timing]\nenabled = yes\nlatency_ms = 5\n"
                                               : "[faults]\nremove_logger_after = 60\n");
    TCliRig rig(broken, c.d2xx, std::string("cli_resume_") + c.name);

    auto first = rig.Run("first", true);
    ASSERT_TRUE(first->Started());
    if (c.ctrlC) {
        // Ctrl+C once some blocks have been read.
        ASSERT_TRUE(first->Until([&] { return Grep(rig.Trace("first"), "\"D\" ->").size() > 10; }))
            << first->Err();
        first->Interrupt();
    }
    EXPECT_EQ(first->Wait(), 1) << first->Err(); // not complete
    const auto a = JsonLines(first->Out());
    ASSERT_EQ(a.size(), 1u) << first->Out() << first->Err();
    EXPECT_FALSE(a[0]["complete"].get<bool>());
    if (c.ctrlC) {
        // What was kept, and that the next download goes on from there.
        EXPECT_NE(first->Err().find("Stopped: " + std::to_string(a[0]["records"].get<int>()) +
                                    " records of logger " + rig.serial + " saved in " +
                                    a[0]["DataFile"].get<std::string>()),
                  std::string::npos)
            << first->Err();
        EXPECT_NE(first->Err().find("The next download of this logger goes on from where this "
                                    "one stopped"),
                  std::string::npos)
            << first->Err();
    }
    EXPECT_EQ(a[0]["state"], "tEndReadData");
    EXPECT_FALSE(a[0]["resumed"].get<bool>());
    ASSERT_GT(a[0]["records"].get<int>(), 0);
    EXPECT_TRUE(Grep(rig.Trace("first"), "\"B=$").empty());
    ASSERT_TRUE(fs::exists(rig.dir / "resume.txt"));

    // The next run, with the logger staying in contact.
    std::ofstream(rig.scenario) << base;
    auto second = rig.Run("second", true);
    ASSERT_EQ(second->Wait(), 0) << second->Err();
    const auto b = JsonLines(second->Out());
    ASSERT_EQ(b.size(), 1u) << second->Out();
    EXPECT_EQ(b[0]["state"], "tReadOK");
    EXPECT_TRUE(b[0]["resumed"].get<bool>());
    auto lines = ReadLines(a[0]["DataFile"].get<std::string>());
    for (auto& l : ReadLines(b[0]["DataFile"].get<std::string>()))
        lines.push_back(std::move(l));
    EXPECT_EQ(lines, rig.truth);
    EXPECT_EQ(Grep(rig.Trace("second"), "\"B=$").size(), 1u);
    EXPECT_FALSE(fs::exists(rig.dir / "resume.txt"));
}

INSTANTIATE_TEST_SUITE_P(Breaks, CliResume,
                         ::testing::Values(TBreakDoor{"ctrl_c_sim", false, true},
                                           TBreakDoor{"removed_d2xx", true, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// Broken off, then the same serial with its memory erased and filled again, longer: the next run
// finds the point, sees that the memory is another one, says so and downloads it whole.
class CliResumeRefilled : public ::testing::TestWithParam<bool> {};

TEST_P(CliResumeRefilled, NextRunIsTheNewMemoryWhole) {
    const bool d2xx = GetParam();
    if (d2xx) {
        ASSERT_TRUE(fs::exists(D2xxSimLibrary())) << D2xxSimLibrary();
    }
    const std::string base = sim::BuiltinScenarioText("qlr4") + "block = 4\n";
    TCliRig rig(base + "[faults]\nremove_logger_after = 60\n", d2xx,
                std::string("cli_refill_") + (d2xx ? "d2xx" : "sim"));
    auto first = rig.Run("first", true);
    EXPECT_EQ(first->Wait(), 1) << first->Err();
    ASSERT_TRUE(fs::exists(rig.dir / "resume.txt"));

    const std::string refilled = "[logger]\nkind = qlr4\nserial = " + rig.serial +
                                 "\nstart = -15\ndays = 15\nmode = 01\nblock = 4\n";
    std::ofstream(rig.scenario) << refilled;
    const auto truth = sim::TSimBus(sim::ParseScenario(refilled)).GroundTruth(0, false);
    auto second = rig.Run("second", true);
    ASSERT_EQ(second->Wait(), 0) << second->Err();
    const auto b = JsonLines(second->Out());
    ASSERT_EQ(b.size(), 1u) << second->Out();
    EXPECT_TRUE(b[0]["complete"].get<bool>());
    EXPECT_FALSE(b[0]["resumed"].get<bool>());
    EXPECT_NE(b[0]["resume_dropped"].get<std::string>().find("is not what the broken-off"),
              std::string::npos);
    EXPECT_NE(second->Err().find("is not used"), std::string::npos) << second->Err();
    EXPECT_EQ(ReadLines(b[0]["DataFile"].get<std::string>()), truth);
    EXPECT_FALSE(fs::exists(rig.dir / "resume.txt"));
}

INSTANTIATE_TEST_SUITE_P(Doors, CliResumeRefilled, ::testing::Values(false, true),
                         [](const auto& p) { return std::string(p.param ? "d2xx" : "sim"); });

// A download that stops before the end pointer says so, in the text and in JSON, and exits 1;
// one whose data file cannot be written leaves the logger's bookmark and clock alone.
TEST(CliDownloadNotComplete, EarlyStopAndFailedWrite) {
    const std::string stops = sim::BuiltinScenarioText("qlr4") + "erased = 4 10:00 150\n";
    TCliRig rig(stops, false, "cli_not_complete");
    auto json = rig.Run("json", true);
    EXPECT_EQ(json->Wait(), 1) << json->Err();
    const auto a = JsonLines(json->Out());
    ASSERT_EQ(a.size(), 1u) << json->Out();
    EXPECT_FALSE(a[0]["complete"].get<bool>());
    EXPECT_NE(a[0]["reason"].get<std::string>().find("more than 100 erased cells"),
              std::string::npos);
    EXPECT_TRUE(Grep(rig.Trace("json"), "\"B=$").empty());
    EXPECT_TRUE(fs::exists(rig.dir / "resume.txt"));

    auto args = rig.DownloadArgs(true);
    args.erase(std::find(args.begin(), args.end(), "--json"));
    TCliProcess text(rig.dir, "text", args, rig.env);
    EXPECT_EQ(text.Wait(), 1) << text.Err();
    EXPECT_NE(text.Out().find(", not complete: more than 100 erased cells"), std::string::npos)
        << text.Out();

    // A file name no file system takes: the file cannot be written.
    TCliRig full(sim::BuiltinScenarioText("qlr4"), false, "cli_failed_write");
    const fs::path ini = full.dir / "nuvar.ini";
    std::ofstream(ini) << "[OPTIONS]\nFileMask=" << std::string(300, 'x') << "%ID%\n";
    auto wargs = full.DownloadArgs(true);
    wargs.insert(wargs.begin(), {"--ini", ini.string()});
    // The clock is left alone on contact: a "C=" would only come from the end of the download.
    wargs.push_back("--no-set-time");
    auto env = full.env;
    env["NUVAR_SIM_TRACE"] = full.Trace("write").string();
    TCliProcess write(full.dir, "write", wargs, env);
    EXPECT_EQ(write.Wait(), 1) << write.Err();
    EXPECT_NE(write.Err().find("the data file could not be written"), std::string::npos)
        << write.Err();
    const auto w = JsonLines(write.Out());
    ASSERT_EQ(w.size(), 1u) << write.Out();
    EXPECT_FALSE(w[0]["complete"].get<bool>());
    EXPECT_TRUE(Grep(full.Trace("write"), "\"B=$").empty());
    EXPECT_TRUE(Grep(full.Trace("write"), "\"C=").empty());
}

} // namespace
} // namespace nuvar
