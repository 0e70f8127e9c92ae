// How a logger's pass of the main loop ends when it cannot be downloaded: a pass that ends in
// tError goes back to waiting for another logger (not into the loop again and again), and an
// overflowed generation-3 logger is reported by nuvar-cli download, which exits 1.
#include "cli_run.h"
#include "engine_rig.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace nuvar {
namespace {

using namespace enginetest;

TEST(MainLoopError, ErrorGoesBackToWaitingForAnotherLogger) {
    TRig rig(
        sim::ParseScenario("[logger]\nkind = qlr4\nserial = 94000101\nstart = -1\ndays = 1\n"
                           "[logger]\nkind = qlr4\nserial = 94000102\nstart = -1\ndays = 1\n"));
    rig.Start(DefaultSettings());
    ASSERT_TRUE(rig.WaitDownloads(1));
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Count(tReadSameDevice) >= 1; }));
    rig.thr.SetDevState(tError);
    ASSERT_TRUE(rig.RunUntil([&] { return rig.thr.DevState() == tWaitForChangeSerial; }, 3s));
    const int same = rig.Count(tReadSameDevice);
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Count(tReadSameDevice) > same; }, 5s))
        << "the same logger is not taken again";
    EXPECT_EQ(rig.thr.DevState(), tWaitForChangeSerial);
    rig.bus->NextLogger();
    ASSERT_TRUE(rig.WaitDownloads(2));
    EXPECT_EQ(rig.host.Downloads()[1].serial, "94000102");
}

class CliOverflow : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("NUVAR_HOME", home.path.c_str(), 1); }
    void TearDown() override { ::unsetenv("NUVAR_HOME"); }
    TScratch home{"cli_overflow"};
};

// Its memory is not read; the fault is told in the window's words, not as "the same device".
TEST_F(CliOverflow, DownloadReportsTheOverflowAndExits1) {
    const std::string scenario = (home.path / "overflow.txt").string();
    std::ofstream(scenario) << "[logger]\nkind = qlr3\nserial = 93000201\nhw = 52\nstart = -2\n"
                               "days = 2\noverflow = yes\n";
    const std::string folder = (home.path / "out").string();
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        std::vector<std::string> args = {"download",      "--adapter", "sim:" + scenario, "--once",
                                         "--save-folder", folder,      "--wait",          "10"};
        if (json) args.push_back("--json");
        const TCliResult r = RunCli(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("Logger 93000201: Data overflow ERROR - Data overflow, service "
                             "needed ! Please send the device to service for repair !!!"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("the same device"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("No logger"), std::string::npos) << r.err;
        if (json) {
            const auto j = nlohmann::json::parse(r.out);
            EXPECT_EQ(j["serial"], "93000201");
            EXPECT_EQ(j["state"], "tOverFlowError");
        } else {
            EXPECT_TRUE(r.out.empty()) << r.out;
        }
    }
}

} // namespace
} // namespace nuvar
