// The engine's thread, primitives and loop rules that the download tests do not show: the
// command log, the exception capture, identification without writes, a block that fails for
// ever, and the command line over the engine.
#include "cli_run.h"
#include "core/text.h"
#include "core/trace.h"
#include "engine/engine_host.h"
#include "engine/session.h"
#include "engine/thr.h"
#include "link/d2x.h"
#include "link/link.h"
#include "link/sim_transport.h"
#include "link/vcp.h"
#include "sim/logger.h"
#include "sim/sim_bus.h"
#include "trace_file.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace nuvar {

// The engine's primitives, through the core its loops run on.
class TThrTest {
public:
    static bool StartAdapter(Thr& t) { return t.Core().StartAdapter().Started(); }
    static bool Send(Thr& t, const std::string& cmd, std::string& reply) {
        return t.Core().SendCommand(cmd, reply);
    }
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One engine session over a simulated bus, in a fresh folder per instance. The constructor points
// the data folder, the link and the resume file into it. The destructor shuts the thread down
// before it removes that folder. The events vector collects only tLog bars, which Saw searches.
class TEngine {
public:
    explicit TEngine(sim::TScenario sc) : bus(std::make_shared<sim::TSimBus>(std::move(sc))) {
        // The process id plus a counter kept across instances keeps folders apart, between test
        // processes and between successive TEngine objects in one process, e.g. nuvar_thr_1234_1
        // then nuvar_thr_1234_2.
        dir = fs::temp_directory_path() /
              ("nuvar_thr_" + std::to_string(::getpid()) + "_" + std::to_string(++sCount));
        // Clears anything left in a folder of the same name before it is recreated.
        fs::remove_all(dir);
        fs::create_directories(dir);
        dm.SetSaveFolder(dir.string());
        // The link shares the bus, so tests can still reach the simulated loggers through
        // bus->WithLogger while the thread runs.
        thr.SetLink(std::make_unique<TSim>(bus));
        thr.SetResumeFile((dir / "resume.txt").string());
        // Keeps only bars of type tLog; a test that replaces OnEvent stops this collection for the
        // rest of its run.
        host.OnEvent = [this](const TBar& b) {
            if (b.typ == tLog) events.push_back(b);
        };
    }
    ~TEngine() {
        // Shutdown comes first, since the thread may still use files in dir, which is removed
        // next.
        thr.Shutdown();
        fs::remove_all(dir);
    }
    // Pumps the host in 20 ms waits and checks pred after each wait, so pred sees whatever the
    // host has delivered. It returns false once limit, 20 s by default, has passed.
    bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            host.Wait(20ms);
            if (pred()) return true;
        }
        return false;
    }
    // An empty msg matches any message with that device state.
    bool Saw(TDevState s, const std::string& msg = {}) const {
        for (const auto& e : events)
            if (e.devState == s && (msg.empty() || e.msg == msg)) return true;
        return false;
    }

    static inline int sCount = 0;
    std::shared_ptr<sim::TSimBus> bus;
    fs::path dir;
    // The reference members below are bound after session is built, because members initialize in
    // declaration order; the constructor body can therefore use them.
    TEngineSession session;
    Tdmd& dm = session.dm;
    BoundedQueue<TMereni>& bct = session.bct;
    Thr& thr = session.thr;
    TEngineHost& host = session.host;
    std::vector<TBar> events;
};

// A negative port gives a D2XX link, and 0 or above a VCP link on that port. A fresh Thr each
// round keeps an earlier link from carrying over.
TEST(EngineThread, ComPortSelectsTheTransport) {
    Tdmd dm;
    for (int port : {-1, 0, 3}) {
        Thr thr(dm);
        thr.SetComPort(port);
        if (port < 0) {
            EXPECT_NE(dynamic_cast<TD2X*>(thr.Link()), nullptr);
        } else {
            auto* vcp = dynamic_cast<TVCP*>(thr.Link());
            ASSERT_NE(vcp, nullptr) << port;
            EXPECT_EQ(vcp->ComPort, port);
        }
    }
}

// The --adapter choice first, then the settings' simulator, then their port.
TEST(EngineThread, LinkChoiceSelectsTheTransport) {
    enum TKind { kD2xx, kVcp, kSim };
    struct Case {
        const char* adapter;
        int32_t comPort;
        const char* simulator;
        TKind kind;
        int32_t port; // of a serial link
    };
    // Traced by the rows: with no adapter, a simulator name wins over port 4, and d2xx wins over a
    // demo simulator. com:2 gives port 2 even with ComPort -1.
    const Case cases[] = {
        {"", -1, "", kD2xx, 0},        {"", 4, "", kVcp, 4},           {"", 4, "demo", kSim, 0},
        {"d2xx", 4, "demo", kD2xx, 0}, {"com:2", -1, "demo", kVcp, 2}, {"sim", 4, "", kSim, 0},
        {"sim:demo", -1, "", kSim, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.adapter) + "/" + std::to_string(c.comPort) + "/" + c.simulator);
        TLinkChoice choice;
        choice.Adapter = c.adapter;
        choice.ComPort = c.comPort;
        choice.Simulator = c.simulator;
        const auto link = OpenLink(choice);
        switch (c.kind) {
        case kD2xx:
            EXPECT_NE(dynamic_cast<TD2X*>(link.get()), nullptr);
            break;
        case kVcp: {
            auto* vcp = dynamic_cast<TVCP*>(link.get());
            ASSERT_NE(vcp, nullptr);
            EXPECT_EQ(vcp->ComPort, c.port);
            break;
        }
        case kSim:
            EXPECT_NE(dynamic_cast<TSim*>(link.get()), nullptr);
            break;
        }
    }
}

// The window's demo runs at the pace of the wire; a command's simulator as fast as it can.
TEST(EngineThread, SimulatorAtWirePaceOnlyWhenAsked) {
    // Timing.Enabled must follow the flag exactly, and the paced case must carry a 5 ms latency.
    for (bool pace : {false, true}) {
        SCOPED_TRACE(pace);
        TLinkChoice choice;
        choice.Simulator = "demo";
        choice.SimulatorAtWirePace = pace;
        const auto link = OpenLink(choice);
        auto* sim = dynamic_cast<TSim*>(link.get());
        ASSERT_NE(sim, nullptr);
        EXPECT_EQ(sim->Bus().Scenario().Timing.Enabled, pace);
        if (pace) {
            EXPECT_EQ(sim->Bus().Scenario().Timing.LatencyMs, 5);
        }
    }
}

// Each bad choice must throw ELinkChoice. An empty expected message only checks that it throws,
// since rfind of an empty string at 0 returns 0.
TEST(EngineThread, BadLinkChoiceSaysWhy) {
    struct Case {
        const char* adapter;
        const char* simulator;
        const char* message; // the start of it
    };
    const Case cases[] = {
        {"com:x", "", "--adapter com:N needs a port number, not \"x\""},
        {"com:-1", "", "--adapter com:N needs a port number, not \"-1\""},
        {"usb", "", "--adapter must be d2xx, com:N or sim[:SCENARIO], not \"usb\""},
        {"sim:no such scenario", "", ""},
        {"", "no such scenario", ""}, // the settings' scenario
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.adapter);
        TLinkChoice choice;
        choice.Adapter = c.adapter;
        choice.Simulator = c.simulator;
        try {
            OpenLink(choice);
            ADD_FAILURE() << "opened";
        } catch (const ELinkChoice& e) {
            // rfind(prefix, 0) is 0 only when what() begins with the prefix.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
    }
}

// The empty scenario, after PutLogger(-1), leaves the thread at the tStart contact prompt. The
// test then switches the loop type to ltHumLoop and back to ltLoop. It expects each switch to be
// reported exactly once at status-bar position 1.
TEST(EngineThread, LoopSwitchWhileWaitingForALogger) {
    TEngine e(sim::LoadScenario("empty"));
    e.bus->PutLogger(-1);
    e.thr.Start();
    ASSERT_TRUE(
        e.RunUntil([&] { return e.Saw(tStart, "Contact QLR sensor with QDX adapter, please !"); }));
    std::vector<std::string> status;
    // Replacing OnEvent stops events from filling; from here only status messages at pos 1 are
    // kept.
    e.host.OnEvent = [&](const TBar& b) {
        if (b.typ == tStatBar && b.pos == 1) status.push_back(b.msg);
    };
    e.thr.SetLoopType(ltHumLoop);
    // Set after the loop type; within 3 s the status must name the ltHumLoop switch exactly once.
    e.thr.SetDevState(tTerminated);
    ASSERT_TRUE(e.RunUntil(
        [&] { return std::count(status.begin(), status.end(), "ltHumLoope->MHumLoop") == 1; }, 3s));
    // And back: the main loop starts over from the adapter.
    e.thr.SetLoopType(ltLoop);
    ASSERT_TRUE(e.RunUntil(
        [&] { return std::count(status.begin(), status.end(), "ltLoop->MLoop") == 1; }, 3s));
}

// Only the adapter is started and commands go straight through the core, with no engine thread. A
// blank command is logged as ">> !SPACE". The twenty "#" polls fold into one line with 19 commas,
// one entry per poll. The last two lines are the M command and its reply.
TEST(EngineCommandLog, PolledCommandsFoldIntoOneLineAndBlanksAreSpelledOut) {
    TEngine e(sim::LoadScenario("qlr4"));
    ASSERT_TRUE(TThrTest::StartAdapter(e.thr));
    std::string reply;
    ASSERT_TRUE(TThrTest::Send(e.thr, " ", reply));
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(TThrTest::Send(e.thr, "#", reply));
    ASSERT_TRUE(TThrTest::Send(e.thr, "M", reply));
    const auto log = e.dm.CommandLog();
    ASSERT_GE(log.size(), 5u);
    // Counting from the end: n-5 is the blank, n-3 the folded polls, n-2 and n-1 the M exchange;
    // n-4 is not checked.
    const size_t n = log.size();
    EXPECT_EQ(log[n - 5], ">> !SPACE");
    EXPECT_EQ(log[n - 3].rfind(">> #@#=94000101,#@#=94000101", 0), 0u) << log[n - 3];
    EXPECT_EQ(CountChar(log[n - 3], ','), 19u);
    EXPECT_EQ(log[n - 2], ">> M");
    EXPECT_EQ(log[n - 1], "<<@M=01");
}

TEST(EngineThread, EscapedExceptionIsLoggedReportedAndEndsTheThread) {
    // NUVAR_HOME points at a fresh folder, where Exceptions.txt is expected. The inner block ends
    // the engine before the variable is unset and the folder removed.
    const fs::path home = fs::temp_directory_path() / ("nuvar_exc_" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    ::setenv("NUVAR_HOME", home.string().c_str(), 1);
    {
        TEngine e(sim::LoadScenario("qlr4"));
        // An exception thrown from this callback must escape to the thread's top, which logs it
        // and lets the thread finish.
        e.thr.OnClearMessage = [](Thr&) { throw std::logic_error("no logger today"); };
        e.thr.Start();
        ASSERT_TRUE(e.RunUntil([&] { return e.thr.Finished(); }));
        // A final Poll picks up bars queued since the last Wait.
        e.host.Poll();
        const std::string text = "class \"std::logic_error\" message: \"no logger today\"";
        ASSERT_GE(e.events.size(), 2u);
        // The last two events must be tBigMessage with the class and message text, then tError.
        // The file must hold exactly one line containing that text after a space.
        EXPECT_EQ(e.events[e.events.size() - 2].devState, tBigMessage);
        EXPECT_EQ(e.events[e.events.size() - 2].msg, text);
        EXPECT_EQ(e.events.back().devState, tError);
        std::ifstream in(home / "Exceptions.txt");
        std::string line, more;
        ASSERT_TRUE(std::getline(in, line));
        EXPECT_FALSE(std::getline(in, more));
        EXPECT_NE(line.find(" " + text), std::string::npos) << line;
    }
    ::unsetenv("NUVAR_HOME");
    fs::remove_all(home);
}

// As `info` runs it: identification and the memory scan, nothing written to the logger.
TEST(EngineInfo, IdentifiesWithoutWritingAnything) {
    sim::TScenario sc = sim::LoadScenario("qlr4");
    sc.Loggers[0].ClockOffsetSec = -120;   // a clock the download would set
    sc.Loggers[0].BookmarkAddr = 0x010109; // the bookmark the scan would repair
    sc.Loggers[0].BookmarkDay = -1;
    TEngine e(sc);
    // Read before start, so the later compare shows the bookmark was left as the scenario set it.
    uint32_t bookmark = 0;
    e.bus->WithLogger(0, [&](sim::TSimLogger& l) { bookmark = l.Bookmark(); });
    // Writes, reading, time setting and bookmark creation are all off. The thread must still
    // identify the logger and then log that reading is disabled.
    TThrSettings s;
    s.NoLoggerWrites = true;
    s.ReadDevice = false;
    s.proSetTime = false;
    s.CreateBookMark = false;
    e.thr.SetSettings(s);
    e.thr.Start();
    ASSERT_TRUE(e.RunUntil([&] { return e.Saw(tReadData, "Reading from device is DISABLED"); }));
    const TMereni info = e.thr.Info();
    EXPECT_EQ(info.serial, "94000101");
    EXPECT_EQ(info.DeviceType, dNuvar4);
    EXPECT_EQ(info.Modes, "Basic");
    EXPECT_EQ(info.iCount, 1u);
    EXPECT_GT(info.Battery, 0);
    e.bus->WithLogger(0, [&](sim::TSimLogger& l) { EXPECT_EQ(l.Bookmark(), bookmark); });
    // rfind at 0 tests each of the four strings as a prefix of every logged line.
    for (const auto& line : e.dm.CommandLog())
        for (const char* w : {">> C=", ">> M=", ">> L=", ">> B="})
            EXPECT_NE(line.rfind(w, 0), 0u) << line;
    // The scan queued nothing for a data file.
    EXPECT_EQ(e.dm.DataCount(), 0);
    EXPECT_EQ(e.host.Records(), 0);
    EXPECT_EQ(e.bct.Count(), 0u);
}

// With a trace file set, the engine's own sink and the file both receive its lines. Each "state :
// " line from the sink must appear in the file tagged "Z engine ". Link frames must appear tagged
// "Z link" and never under the engine's tag.
TEST(EngineTrace, OwnSinkAndDeveloperTraceGetTheLinesOnceEach) {
    const fs::path file =
        fs::temp_directory_path() / ("nuvar_engine_trace_" + std::to_string(::getpid()) + ".log");
    fs::remove(file);
    // Reset with an empty target after shutdown, before the file's text is read.
    ASSERT_TRUE(SetTraceTarget(file.string()));
    std::mutex lock;
    std::vector<std::string> own;
    TEngine e(sim::LoadScenario("qlr4"));
    e.thr.SetTrace([&](const std::string& l) {
        std::lock_guard guard(lock);
        own.push_back(l);
    });
    // Set after the sink: the link's lines reach it too.
    e.thr.SetLink(std::make_unique<TSim>(e.bus));
    TThrSettings s;
    s.NoLoggerWrites = true;
    s.ReadDevice = false;
    e.thr.SetSettings(s);
    e.thr.Start();
    ASSERT_TRUE(e.RunUntil([&] { return e.Saw(tReadData, "Reading from device is DISABLED"); }));
    // Shut down before reading, so no lines are traced after the text is taken.
    e.thr.Shutdown();
    SetTraceTarget("");
    const std::string t = TraceFileText(file);
    fs::remove(file);

    // Counting both kinds proves that the sink saw state lines and link frames, so the file checks
    // below are not vacuous.
    size_t states = 0, frames = 0;
    for (const auto& l : own) {
        if (l.rfind("state : ", 0) == 0) {
            ++states;
            EXPECT_NE(t.find("Z engine " + l + "\n"), std::string::npos) << l;
        }
        if (l.rfind("> ", 0) == 0) ++frames;
    }
    EXPECT_GT(states, 0u);
    EXPECT_GT(frames, 0u);
    EXPECT_NE(t.find("Z link   > "), std::string::npos);
    // The link's lines are written once, as the link's.
    EXPECT_EQ(t.find("Z engine > "), std::string::npos);
}

// With Faults.Pointer at 1.0 the block fails for ever. The download must end after
// Thr::kBlockFailures read-again notices, with no records, incomplete, in tSuperBlockError, and
// with the logger's bookmark unchanged.
TEST(EngineDownloadLimits, BlockFailingForEverEndsAfterFiveReadAgainNotices) {
    sim::TScenario sc = sim::LoadScenario("qlr4");
    sc.Faults.Pointer = 1.0;
    TEngine e(sc);
    uint32_t bookmark = 0;
    e.bus->WithLogger(0, [&](sim::TSimLogger& l) { bookmark = l.Bookmark(); });
    TThrSettings s;
    s.proSetTime = false;
    e.thr.SetSettings(s);
    e.thr.Start();
    // Waits for a finished download entry, whose fields are checked next.
    ASSERT_TRUE(e.RunUntil([&] { return !e.host.Downloads().empty(); }));
    EXPECT_TRUE(e.Saw(tSuperBlockError));
    EXPECT_TRUE(e.Saw(tReadData, "! Please try to re-flash QDX firmware / see options tab !"));
    EXPECT_EQ(e.host.ReadAgainNotices(), Thr::kBlockFailures);
    EXPECT_EQ(e.host.Downloads()[0].records, 0);
    EXPECT_FALSE(e.host.Downloads()[0].complete);
    EXPECT_EQ(e.host.Downloads()[0].state, tSuperBlockError);
    e.bus->WithLogger(0, [&](sim::TSimLogger& l) { EXPECT_EQ(l.Bookmark(), bookmark); });
}

// Runs the command line in process three times. A download from thermo must write exactly the
// simulator's ground-truth lines. info on dendro must print serial, type and a 19-character
// date-time. An unknown adapter must exit with status 2.
TEST(EngineCli, DownloadOnceWritesTheGroundTruthAndInfoPrintsTheLogger) {
    const fs::path dir = fs::temp_directory_path() / ("nuvar_cli_dl_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    // Taken from a separate bus over the same scenario, before the CLI runs.
    const auto truth = sim::TSimBus(sim::LoadScenario("thermo")).GroundTruth(0, false);
    const TCliResult r = RunCli({"--adapter", "sim:thermo", "download", "--once", "--all", "--json",
                                 "--save-folder", dir.string(), "--wait", "30"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["serial"], "91000301");
    EXPECT_EQ(j["records"], static_cast<int>(truth.size()));
    EXPECT_EQ(j["state"], "tReadOK");
    std::ifstream in(j["DataFile"].get<std::string>(), std::ios::binary);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l.substr(0, l.find('\r')));
    EXPECT_EQ(lines, truth);

    const TCliResult info = RunCli({"info", "--adapter", "sim:dendro", "--json", "--wait", "30"});
    ASSERT_EQ(info.status, 0) << info.err;
    const auto i = nlohmann::json::parse(info.out);
    EXPECT_EQ(i["serial"], "92000401");
    EXPECT_EQ(i["DeviceType"], "dAD");
    // Only the length is checked, so the clock's actual value does not matter.
    EXPECT_EQ(i["dateTime"].get<std::string>().size(), 19u);

    const TCliResult bad = RunCli({"download", "--adapter", "usb7"});
    EXPECT_EQ(bad.status, 2);
    fs::remove_all(dir);
}

} // namespace
} // namespace nuvar

namespace nuvar {
namespace {

namespace fs = std::filesystem;

// The record queue is drained before the event queue, so a download's first block can be
// committed before its tStartReadData is handled: the begin call must still come first, once.
TEST(EngineHostOrder, DownloadBeginComesBeforeItsFirstRecordOnce) {
    const fs::path dir = fs::temp_directory_path() / ("nuvar_order_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    Tdmd dm;
    dm.SetSaveFolder(dir.string());
    BoundedQueue<TMereni> bct;
    BoundedQueue<TBar> bar;
    Thr thr{dm};
    // The host runs over hand-made queues with no started thread: the test fills bct and bar
    // itself and calls Poll.
    TEngineHost host{thr, dm, bct, bar};
    std::vector<std::string> seen;
    host.OnDownloadBegin = [&] { seen.push_back("begin"); };
    host.OnCommit = [&](const TMereni& m) { seen.push_back(std::to_string(m.idx)); };
    // Each group of records is followed by one with idx 0 and BlockOper 1; the expected list shows
    // no commit for those.
    auto record = [&](int idx, uint8_t oper) {
        TMereni m;
        m.idx = idx;
        m.BlockOper = oper;
        bct.TryPut(m);
    };
    // Two rounds with tFinal between them show that begin is called again for the next download,
    // but only once in each.
    for (int download = 0; download < 2; ++download) {
        SCOPED_TRACE(download);
        seen.clear();
        // Records queued ahead of the event that announces them.
        record(1, 0);
        record(2, 0);
        record(0, 1);
        // The announcing event is queued after records 1 and 2 but before record 3, yet "begin"
        // must still come first and only once.
        bar.TryPut(TBar{tStartReadData, tLog, 0, {}});
        record(3, 0);
        record(0, 1);
        host.Poll();
        EXPECT_EQ(seen, (std::vector<std::string>{"begin", "1", "2", "3"}));
        bar.TryPut(TBar{tFinal, tLog, 0, {}});
        host.Poll();
    }
    fs::remove_all(dir);
}

} // namespace
} // namespace nuvar
