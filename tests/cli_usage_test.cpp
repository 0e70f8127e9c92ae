// nuvar-cli as a user meets it with wrong input: one line that names the problem, status 1 or 2.
#include "cli_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

class CliUsage : public ::testing::Test {
protected:
    void SetUp() override {
        home = std::filesystem::temp_directory_path() /
               ("nuvar_cli_usage_" + std::to_string(::getpid()));
        std::filesystem::create_directories(home);
        ::setenv("NUVAR_HOME", home.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(home); }
    std::filesystem::path home;
};

TEST_F(CliUsage, OneLineThatNamesTheProblem) {
    constexpr const char* kPort99 =
        "No QDX adapter was found: the port /dev/ttyUSB99 cannot be opened";
    struct TCase {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const TCase cases[] = {
        // The seconds of waiting are named, not the 300-digit bound of a double.
        {{"--adapter", "sim:qlr4", "info", "--wait", "-1"}, 2, "not \"-1\""},
        {{"--adapter", "sim:qlr4", "download", "--wait", "abc"}, 2, "not \"abc\""},
        {{"--adapter", "sim:qlr4", "set", "--wait", "nan"}, 2, "not \"nan\""},
        {{"production", "--wait", "-2"}, 2, "not \"-2\""},
        {{"flash-logger", "QLR.txt", "--wait", "x"}, 2, "not \"x\""},
        {{"monitor", "--wait", "-1"}, 2, "not \"-1\""},
        {{"nbiot", "status", "--wait", "-1"}, 2, "not \"-1\""},
        // A settings file that is not there is not read as defaults.
        {{"--ini", "/nonexistent/nuvar.ini", "summary", "."}, 2, "/nonexistent/nuvar.ini"},
        {{"update-check", "--ini", "/nonexistent/nuvar.ini"}, 2, "/nonexistent/nuvar.ini"},
        // A mistyped command is named, not taken for a missing one.
        {{"downlod", "--once"}, 2, "Unknown command: downlod"},
        // A root that is not there is not reported as an adapter that is not there.
        {{"usb-check", "--sysfs-root", "/nonexistent/sys"}, 2, "no such folder: /nonexistent/sys"},
        {{"usb-check", "--dev-root", "/nonexistent/dev"}, 2, "no such folder: /nonexistent/dev"},
        // The missing file is named before the missing pass phrase.
        {{"firmware-info", "/nonexistent/nuvar.tau"}, 1, "/nonexistent/nuvar.tau does not exist"},
        // A port that cannot be opened is no adapter: the commands say so and why.
        {{"--adapter", "com:99", "info", "--wait", "5"}, 1, kPort99},
        {{"--adapter", "com:99", "download", "--once", "--wait", "5"}, 1, kPort99},
        {{"--adapter", "com:99", "monitor", "--count", "1", "--wait", "5"}, 1, kPort99},
        {{"--adapter", "com:99", "nbiot", "status", "--wait", "5"}, 1, kPort99},
        {{"--adapter", "com:99", "set", "--led", "on", "--wait", "5"}, 1, kPort99},
    };
    for (const auto& c : cases) {
        const auto r = RunCli(c.args);
        std::string what;
        for (const auto& arg : c.args)
            what += arg + " ";
        EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << what << ": " << r.err;
        EXPECT_EQ(r.err.find("179769"), std::string::npos) << what << ": " << r.err;
        EXPECT_EQ(r.err.find("class \""), std::string::npos) << what << ": " << r.err;
    }
}

// What was set is listed whole; the clock found right does not cut the list down to the
// bookmark's own message.
TEST_F(CliUsage, SetListsEverythingSet) {
    struct TCase {
        std::vector<std::string> args;
        std::vector<std::string> texts;
    };
    const TCase cases[] = {
        {{"--mode", "meteo", "--led", "off", "--set-time", "--working-zero"},
         {"Mode set to: Meteo", "Led is OFF", "Time is ok", "Bookmark set to: $"}},
        {{"--set-time", "--working-zero"}, {"Time is ok", "Bookmark set to: $"}},
        {{"--mode", "meteo", "--working-zero"}, {"Mode set to: Meteo", "Bookmark set to: $"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"--adapter", "sim:qlr4", "set", "--wait", "10"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = RunCli(args);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const auto& t : c.texts)
            EXPECT_NE(r.out.find(t), std::string::npos) << t << " in:\n" << r.out;
        EXPECT_EQ(r.out.find("Set bookmark to :"), std::string::npos) << r.out;
    }
}

// The battery estimate is a percentage: a logger whose memory is full since years has none left.
TEST_F(CliUsage, BatteryEstimateIsAPercentage) {
    struct TCase {
        const char* scenario;
        int low, high;
    };
    const TCase cases[] = {{"qlr4", 90, 100}, {"full", 0, 0}, {"seekfull", 0, 0}};
    for (const auto& c : cases) {
        const auto r = RunCli(
            {"--adapter", std::string("sim:") + c.scenario, "info", "--json", "--wait", "20"});
        ASSERT_EQ(r.status, 0) << c.scenario << ": " << r.err;
        const int battery = nlohmann::json::parse(r.out).at("Battery").get<int>();
        EXPECT_GE(battery, c.low) << c.scenario;
        EXPECT_LE(battery, c.high) << c.scenario;
    }
}

// A download is written where the user looks for it, or the run fails; never a success with
// the records left only in the command log.
TEST_F(CliUsage, DownloadIsWrittenOrFails) {
    struct TCase {
        std::string mask;
        int status;
        const char* file; // expected in the save folder, or the message
    };
    const TCase cases[] = {
        {"a/b/%SERIAL%", 0, "a_b_94000101.csv"},
        {std::string(300, 'x') + "%SERIAL%", 1, "the data file could not be written"},
    };
    for (const auto& c : cases) {
        const auto save = home / "save";
        std::filesystem::remove_all(save);
        const auto ini = home / "mask.ini";
        {
            std::ofstream out(ini);
            out << "[OPTIONS]\nFILEMASK=" << c.mask << "\n";
        }
        const auto r = RunCli({"--ini", ini.string(), "--adapter", "sim:qlr4", "download", "--once",
                               "--wait", "10", "--save-folder", save.string()});
        EXPECT_EQ(r.status, c.status) << c.mask << ": " << r.err;
        if (c.status == 0)
            EXPECT_TRUE(std::filesystem::exists(save / c.file)) << r.out;
        else
            EXPECT_NE(r.err.find(c.file), std::string::npos) << r.err;
    }
}

} // namespace
