// No adapter to talk to: the engine reaches its waiting-for-adapter state, says why (the D2XX
// library, no "KARDU" device, a port that cannot be opened), tries again only a few times a
// second, and takes the adapter when it comes; every engine command of nuvar-cli names the
// missing adapter and exits 1.
#include "cli_run.h"
#include "engine_rig.h"
#include "link/link.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace nuvar {
namespace {

using namespace enginetest;

const char* kNoKardu = R"(name = no adapter
[adapter]
description = FT232R USB UART
[logger]
kind = qlr4
serial = 94000101
start = -2
days = 2
)";

struct TNoAdapterCase {
    const char* name;
    std::function<std::unique_ptr<TVirt>(TRig&)> link;
    const char* why; // the start of the reason
};

// The links with no adapter behind them.
std::vector<TNoAdapterCase> NoAdapterCases() {
    return {
        {"NoD2xxLibrary",
         [](TRig&) {
             TLinkConfig c;
             c.D2xxLibrary = "/nonexistent/libftd2xx.so";
             return CreateLink(-1, c);
         },
         "the D2XX library could not be loaded from /nonexistent/libftd2xx.so ("},
        {"AdapterUnplugged",
         [](TRig& rig) {
             rig.bus->SetAdapterPlugged(false);
             return std::make_unique<TSim>(rig.bus);
         },
         "no device with \"KARDU\" in its description (no USB device listed)"},
        {"NoKarduDevice",
         [](TRig&) {
             return std::make_unique<TSim>(
                 std::make_shared<sim::TSimBus>(sim::ParseScenario(kNoKardu)));
         },
         "no device with \"KARDU\" in its description (1 USB devices listed)"},
        {"PortMissing",
         [](TRig&) {
             TLinkConfig c;
             c.D2xxLibrary = "/nonexistent/libftd2xx.so";
             c.ComDevice = "/nonexistent/ttyQDX";
             return CreateLink(3, c);
         },
         "the port /nonexistent/ttyQDX cannot be opened (No such file or directory)"},
    };
}

class EngineNoAdapter : public ::testing::TestWithParam<TNoAdapterCase> {
protected:
    void SetUp() override { ::unsetenv("NUVAR_D2XX_LIBRARY"); }
};

TEST_P(EngineNoAdapter, WaitsForTheAdapterSaysWhyAndRetriesSlowly) {
    TRig rig(sim::LoadScenario("qlr4"));
    rig.thr.SetLink(GetParam().link(rig));
    std::atomic<int> notFound{0};
    rig.thr.OnError = [&](Thr&, std::string& msg) {
        if (msg == "Adapter not found") ++notFound;
    };
    rig.Start(DefaultSettings());
    ASSERT_TRUE(rig.RunUntil([&] { return rig.thr.DevState() == tWaitforAdapter; }, 5s));
    rig.RunUntil([] { return false; }, 2000ms);

    EXPECT_EQ(rig.thr.DevState(), tWaitforAdapter);
    EXPECT_EQ(rig.Count(tAdapterOK), 0);
    EXPECT_EQ(rig.Count(tCheckQdxFirmware), 0);
    EXPECT_FALSE(rig.SawMessage("Adapter number"));
    // One start and the retries every 1.5 s, each "Adapter not found": not hundreds.
    EXPECT_GE(notFound.load(), 1);
    EXPECT_LE(notFound.load(), 8);
    // The reason once, with the error state.
    ASSERT_EQ(rig.Count(tAdapterError), 1);
    const auto at = std::find(rig.states.begin(), rig.states.end(), tAdapterError);
    const std::string msg = rig.messages[static_cast<size_t>(at - rig.states.begin())];
    EXPECT_EQ(msg.rfind(std::string("No QDX adapter was found: ") + GetParam().why, 0), 0u) << msg;
    EXPECT_EQ(rig.thr.AdapterProblem().rfind(GetParam().why, 0), 0u) << rig.thr.AdapterProblem();
    EXPECT_FALSE(rig.thr.AdapterEverStarted());
    EXPECT_TRUE(rig.thr.CisloAdapteru().empty());
}

INSTANTIATE_TEST_SUITE_P(Links, EngineNoAdapter, ::testing::ValuesIn(NoAdapterCases()),
                         [](const auto& p) { return std::string(p.param.name); });

// The adapter plugged in while the engine waits: found, announced, and the logger downloaded.
TEST(EngineNoAdapter, AdapterPluggedInLaterIsTaken) {
    sim::TScenario sc = sim::LoadScenario("qlr4");
    sc.Loggers[0].LeaveAfterDownload = true;
    TRig rig(std::move(sc));
    rig.bus->SetAdapterPlugged(false);
    rig.Start(DefaultSettings());
    ASSERT_TRUE(rig.RunUntil([&] { return rig.thr.DevState() == tWaitforAdapter; }, 5s));
    EXPECT_FALSE(rig.thr.AdapterProblem().empty());
    rig.bus->SetAdapterPlugged(true);
    ASSERT_TRUE(rig.WaitDownloads(1));
    EXPECT_TRUE(rig.thr.AdapterProblem().empty());
    EXPECT_TRUE(rig.thr.AdapterEverStarted());
    EXPECT_EQ(rig.Count(tAdapterOK), 1);
    EXPECT_TRUE(rig.SawMessage("Adapter number: 00-0000"));
}

// --- nuvar-cli -------------------------------------------------------------------------------

class CliNoAdapter : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("NUVAR_HOME", home.path.c_str(), 1);
        scenario = (home.path / "noadapter.txt").string();
        std::ofstream(scenario) << kNoKardu;
    }
    void TearDown() override {
        ::unsetenv("NUVAR_HOME");
        ::unsetenv("NUVAR_D2XX_LIBRARY");
    }
    TScratch home{"cli_noadapter"};
    std::string scenario;
};

// Every engine command, with --wait (an adapter plugged in meanwhile would be used) and without
// (the command ends at once), through the D2XX transport without its library and through a
// simulated bus without an adapter.
TEST_F(CliNoAdapter, EveryEngineCommandNamesTheMissingAdapterAndExits1) {
    const std::vector<std::vector<std::string>> commands = {
        {"info"},    {"download", "--once"}, {"set", "--led", "off"},
        {"monitor"}, {"nbiot", "status"},    {"production"},
    };
    ::setenv("NUVAR_D2XX_LIBRARY", "/nonexistent/libftd2xx.so", 1);
    const struct {
        std::string adapter, why;
    } links[] = {
        {"d2xx", "No QDX adapter was found: the D2XX library could not be loaded from "
                 "/nonexistent/libftd2xx.so"},
        {"sim:" + scenario, "No QDX adapter was found: no device with \"KARDU\" in its "
                            "description"},
    };
    for (const auto& link : links) {
        for (const auto& command : commands) {
            for (const bool wait : {true, false}) {
                std::vector<std::string> args = command;
                args.insert(args.end(), {"--adapter", link.adapter});
                if (wait) args.insert(args.end(), {"--wait", "1"});
                SCOPED_TRACE(command[0] + " " + link.adapter + (wait ? " --wait 1" : ""));
                const auto start = std::chrono::steady_clock::now();
                const TCliResult r = RunCli(args);
                const auto took = std::chrono::steady_clock::now() - start;
                EXPECT_EQ(r.status, 1) << r.err;
                EXPECT_NE(r.err.find(link.why), std::string::npos) << r.err;
                EXPECT_EQ(r.err.find("No logger"), std::string::npos) << r.err;
                EXPECT_TRUE(r.out.empty()) << r.out;
                if (wait) {
                    EXPECT_GE(took, 900ms);
                }
            }
        }
    }
}

} // namespace
} // namespace nuvar
