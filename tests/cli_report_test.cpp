// `nuvar-cli download` keeps the download history in the save folder and `report` lists the
// day from it: two simulated loggers, one of them downloaded a second time after its memory
// went on with an hour missing.
#include "cli_run.h"
#include "core/datetime.h"
#include "engine/history.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace nuvar {
namespace {

namespace fs = std::filesystem;

// A qlr4 logger with two days of 15-minute records from `start` on.
std::string Logger(const char* serial, const char* start) {
    return std::string("[logger]\nkind = qlr4\nserial = ") + serial +
           "\nfirmware = 1.62\nstart = " + start + "\ndays = 2\nmode = 01\n";
}

class CliReport : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("nuvar_cli_report_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "out");
        ::setenv("NUVAR_HOME", dir.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(dir); }

    // One logger downloaded; its JSON object.
    nlohmann::json Download(const std::string& scenario, const std::string& tag) {
        const fs::path file = dir / (tag + ".txt");
        std::ofstream(file) << scenario;
        const TCliResult r =
            RunCli({"download", "--adapter", "sim:" + file.string(), "--all", "--no-mode-change",
                    "--once", "--wait", "30", "--json", "--save-folder", (dir / "out").string()});
        EXPECT_EQ(r.status, 0) << r.err;
        return nlohmann::json::parse(r.out.substr(0, r.out.find('\n')));
    }

    fs::path dir;
};

TEST_F(CliReport, HistoryOfTwoLoggersAndTheGapOfTheSecondVisit) {
    const auto a1 = Download(Logger("94000101", "2026-11-01 00:00"), "a1");
    EXPECT_EQ(a1["since_last_download"]["continuity"], "first");
    const auto b = Download(Logger("94000202", "2026-11-01 00:00"), "b");
    EXPECT_EQ(b["since_last_download"]["continuity"], "first");
    // The first visit ended with the record of 2026-11-02 23:45; the memory now starts at 01:00
    // the day after: 00:00 to 00:45 are missing.
    const auto a2 = Download(Logger("94000101", "2026-11-03 01:00"), "a2");
    EXPECT_EQ(a2["since_last_download"]["continuity"], "gap");
    EXPECT_EQ(a2["since_last_download"]["gap_records"], 4);
    EXPECT_EQ(a2["since_last_download"]["gap_overlap_seconds"], 3600);
    EXPECT_EQ(a2["history_file"], (dir / "out" / kHistoryFileName).string());

    const THistoryRead h = ReadHistory((dir / "out" / kHistoryFileName).string());
    EXPECT_TRUE(h.skipped.empty());
    ASSERT_EQ(h.entries.size(), 3u);
    EXPECT_EQ(h.entries[0].serial, "94000101");
    EXPECT_EQ(h.entries[0].records, 192);
    EXPECT_EQ(IsoUtc(h.entries[0].firstRecord), "2026-11-01T00:00:00Z");
    EXPECT_EQ(IsoUtc(h.entries[0].lastRecord), "2026-11-02T23:45:00Z");
    EXPECT_EQ(h.entries[0].intervalSeconds, 900);
    EXPECT_TRUE(h.entries[0].complete);
    EXPECT_TRUE(h.entries[0].clockSet);
    EXPECT_TRUE(h.entries[0].clockDifference);
    EXPECT_EQ(h.entries[0].dataFile, a1["DataFile"]);
    EXPECT_EQ(h.entries[1].serial, "94000202");
    EXPECT_EQ(h.entries[2].dataFile, a2["DataFile"]);

    // The report of the day the downloads were made (local time).
    const TDateTime local = HistoryLocalTime(h.entries[2].when);
    const std::string day = IsoUtc(std::floor(local)).substr(0, 10);
    const TCliResult r =
        RunCli({"report", "--json", "--day", day, "--save-folder", (dir / "out").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["day"], day);
    const auto& rows = j["loggers"];
    ASSERT_EQ(rows.size(),
              std::floor(HistoryLocalTime(h.entries[0].when)) == std::floor(local) ? 3u : 1u);
    // The gap comes first.
    EXPECT_EQ(rows[0]["serial"], "94000101");
    EXPECT_EQ(rows[0]["DataFile"], a2["DataFile"]);
    EXPECT_EQ(rows[0]["problems"], nlohmann::json::array({"gap"}));
    EXPECT_EQ(rows[0]["since_last_download"]["gap_records"], 4);
    for (size_t i = 1; i < rows.size(); ++i) {
        EXPECT_TRUE(rows[i]["problems"].empty()) << rows[i].dump();
        EXPECT_EQ(rows[i]["since_last_download"]["continuity"], "first");
        EXPECT_TRUE(rows[i]["complete"].get<bool>());
    }

    // A damaged line is named and skipped; the rest is still reported.
    std::ofstream((dir / "out" / kHistoryFileName), std::ios::app) << "2026-12-17T0,broken\r\n";
    const TCliResult again =
        RunCli({"report", "--json", "--day", day, "--save-folder", (dir / "out").string()});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("line 5:"), std::string::npos) << again.err;
    EXPECT_EQ(nlohmann::json::parse(again.out)["loggers"].size(), rows.size());

    const TCliResult bad = RunCli({"report", "--day", "2026-02-30"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--day needs a date YYYY-MM-DD"), std::string::npos) << bad.err;
}

} // namespace
} // namespace nuvar
