// The logger a download is saved for is the logger that was read: a header or serial damaged on
// the wire is read again and names nothing, a logger swapped on the adapter ends the first
// logger's pass without a file, a clock days off is set, old hardware keeps its bookmark and
// clock after a download, and the NB-IoT download leaves the bookmark alone. All against the
// simulated adapter.
#include "engine_rig.h"

#include <gtest/gtest.h>

namespace nuvar {
namespace {

using namespace enginetest;

// Data files in the rig's folder (the command log and the resume file are not).
std::vector<std::string> DataFiles(const TRig& rig) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(rig.dir)) {
        const std::string n = e.path().filename().string();
        if (n == "resume.txt" || n == "logsave.csv" || n.find("command") != std::string::npos ||
            n.find("diagnostic") != std::string::npos)
            continue;
        out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> ResumeLines(const TRig& rig) {
    const fs::path p = rig.dir / "resume.txt";
    return fs::exists(p) ? ReadLines(p.string()) : std::vector<std::string>{};
}

TThrSettings SetUpOnly() {
    TThrSettings s = DefaultSettings();
    s.ReadDevice = false;
    return s;
}

// --- A damaged header or serial --------------------------------------------------------------

struct TDamageCase {
    const char* name;
    const char* command; // " " the header poll, "#" the serial
    int count;           // replies damaged
    const char* from;
    const char* to;
    bool newLogger; // no serial in the header: it is asked with "#"
};

class DamagedIdentity : public ::testing::TestWithParam<TDamageCase> {};

// The download is saved under the logger's own serial and kind, in one file, whatever the
// damage; no file or resume point is named after a damaged serial.
TEST_P(DamagedIdentity, DownloadIsSavedUnderTheRightSerialOnly) {
    const TDamageCase& c = GetParam();
    sim::TScenario sc = sim::LoadScenario("qlr4");
    sc.Loggers[0].New = c.newLogger;
    sc.Loggers[0].Damage.push_back({c.command, c.count, c.from, c.to});
    TRig rig(sc);
    const auto truth = rig.bus->GroundTruth(0, false);
    rig.Start(DefaultSettings());
    ASSERT_TRUE(rig.WaitDownloads(1));
    const TDownloadResult r = rig.host.Downloads()[0];
    EXPECT_EQ(r.serial, "94000101");
    EXPECT_EQ(rig.thr.Info().DeviceType, dNuvar4);
    EXPECT_EQ(rig.thr.Info().DeviceName, "QLR4");
    ASSERT_FALSE(r.DataFile.empty());
    EXPECT_EQ(ReadLines(r.DataFile), Expected(truth));
    const auto files = DataFiles(rig);
    ASSERT_EQ(files.size(), 1u) << ::testing::PrintToString(files);
    EXPECT_NE(files[0].find("94000101"), std::string::npos) << files[0];
    for (const auto& l : ResumeLines(rig))
        EXPECT_EQ(l.rfind("94000101", 0), 0u) << l;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, DamagedIdentity,
    ::testing::Values(TDamageCase{"HeaderSerialStar", " ", 2, "94000101", "9287815*", false},
                      TDamageCase{"HeaderSerialAt", " ", 2, "94000101", "942@7404", false},
                      TDamageCase{"HeaderSerialTab", " ", 2, "94000101", "9400\t101", false},
                      TDamageCase{"HeaderSerialOtherDigit", " ", 1, "94000101", "94000181", false},
                      TDamageCase{"HeaderNameOtherKind", " ", 1, "QLR4", "QLRA", false},
                      TDamageCase{"HeaderNameUnknown", " ", 2, "QLR4", "QLRZ", false},
                      TDamageCase{"HeaderNameCut", " ", 2, "QLR4", "QL", false},
                      TDamageCase{"SerialStar", "#", 2, "94000101", "9287815*", true},
                      TDamageCase{"SerialAt", "#", 2, "94000101", "942@7404", true},
                      TDamageCase{"SerialTab", "#", 2, "94000101", "\t9400010", true},
                      TDamageCase{"SerialHexLetter", "#", 2, "94000101", "94000A01", true},
                      TDamageCase{"SerialOtherDigit", "#", 1, "94000101", "94000181", true}),
    [](const auto& p) { return std::string(p.param.name); });

// A header that stays damaged names nothing: no download, no file, and the user is told.
TEST(DamagedIdentity, PersistentDamageWritesNothing) {
    sim::TScenario sc = sim::LoadScenario("qlr4");
    sc.Loggers[0].Damage.push_back({" ", 1000000, "94000101", "9287815*"});
    TRig rig(sc);
    rig.Start(DefaultSettings());
    EXPECT_FALSE(rig.RunUntil([&] { return !rig.host.Downloads().empty(); }, 4s));
    EXPECT_TRUE(rig.SawMessage("Damaged header"));
    EXPECT_TRUE(DataFiles(rig).empty());
    EXPECT_TRUE(ResumeLines(rig).empty());
    EXPECT_EQ(rig.Count(tStartReadData), 0);
}

// --- A logger swapped on the adapter ---------------------------------------------------------

// Logger A (94000101) leaves after `leaveAfter` commands and B (93000201) takes its place.
sim::TScenario Swap(int leaveAfter) {
    sim::TScenario sc = sim::LoadScenario("qlr4");
    sc.Loggers[0].Days = 30;
    sc.Loggers[0].StartDaysAgo = 30;
    sc.Loggers[0].BlockCells = 8;
    sc.Loggers[0].LeaveAfter = leaveAfter;
    sc.Loggers.push_back(sim::LoadScenario("qlr3").Loggers[0]);
    return sc;
}

// During the download: A's pass ends without a file and without a resume point; B is then
// identified and downloaded whole under its own serial.
TEST(SwappedLogger, DuringTheDownloadNothingIsSavedForTheFirst) {
    TRig rig(Swap(150));
    const auto truthB = rig.bus->GroundTruth(1, false);
    rig.Start(DefaultSettings());
    ASSERT_TRUE(rig.WaitDownloads(2));
    const TDownloadResult a = rig.host.Downloads()[0];
    EXPECT_EQ(a.serial, "94000101");
    EXPECT_TRUE(a.swapped);
    EXPECT_FALSE(a.complete);
    EXPECT_TRUE(a.DataFile.empty());
    const TDownloadResult b = rig.host.Downloads()[1];
    EXPECT_EQ(b.serial, "93000201");
    EXPECT_FALSE(b.swapped);
    EXPECT_EQ(ReadLines(b.DataFile), Expected(truthB));
    const auto files = DataFiles(rig);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0].find("93000201"), std::string::npos) << files[0];
    for (const auto& l : ResumeLines(rig))
        EXPECT_EQ(l.find("94000101"), std::string::npos) << l;
    EXPECT_TRUE(rig.SawMessage("Logger 94000101 was replaced by 93000201"));
}

// During the identification: nothing of A is read; B is identified afresh and downloaded.
TEST(SwappedLogger, DuringTheIdentificationTheNewLoggerIsReadInstead) {
    TRig rig(Swap(8));
    const auto truthB = rig.bus->GroundTruth(1, false);
    rig.Start(DefaultSettings());
    ASSERT_TRUE(rig.WaitDownloads(1));
    const TDownloadResult b = rig.host.Downloads()[0];
    EXPECT_EQ(b.serial, "93000201");
    EXPECT_EQ(ReadLines(b.DataFile), Expected(truthB));
    EXPECT_EQ(rig.thr.Info().DeviceType, dNuvar3);
    const auto files = DataFiles(rig);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0].find("93000201"), std::string::npos) << files[0];
}

// --- The logger clock ------------------------------------------------------------------------

struct TClockCase {
    double offsetSec; // logger clock minus PC clock
    bool right;       // within the 5 s limit
};

class ClockCompare : public ::testing::TestWithParam<TClockCase> {};

// The settings loop: a clock days off is set and reported as set, never as "Time is ok".
TEST_P(ClockCompare, SettingsLoopSetsAnyClockBeyondFiveSeconds) {
    sim::TScenario sc = sim::LoadScenario("qlr4");
    sc.Loggers[0].ClockOffsetSec = GetParam().offsetSec;
    TRig rig(sc);
    TThrSettings s = SetUpOnly();
    s.ChangeLed = false;
    rig.thr.SetSettings(s);
    rig.thr.SetLoopType(ltOption);
    rig.thr.Start();
    // The settings loop idles until the host starts a pass.
    ASSERT_TRUE(rig.RunUntil([&] {
        if (rig.thr.DevState() == tCycle) rig.thr.SetDevState(tStart);
        return rig.Count(tAllSet) > 0;
    }));
    const std::string set = rig.thr.WhatWasSet();
    EXPECT_EQ(set.rfind(GetParam().right ? "Time is ok: " : "Time set: ", 0), 0u) << set;
    rig.bus->WithLogger(0, [&](sim::TSimLogger& l) {
        EXPECT_NEAR(l.Clock(NowUtc()), NowUtc(), (GetParam().right ? 6.0 : 3.0) / 86400);
    });
}

// The main loop without clock setting: only a clock within 5 s is reported right.
TEST_P(ClockCompare, MainLoopReportsOnlyARightClockAsRight) {
    sim::TScenario sc = sim::LoadScenario("qlr4");
    sc.Loggers[0].ClockOffsetSec = GetParam().offsetSec;
    TRig rig(sc);
    TThrSettings s = SetUpOnly();
    s.proSetTime = false;
    rig.Start(s);
    ASSERT_TRUE(rig.RunUntil([&] { return rig.SawMessage("Reading from device is DISABLED"); }));
    EXPECT_EQ(rig.Count(tTestTimeOK) > 0, GetParam().right);
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, ClockCompare,
    ::testing::Values(TClockCase{-3, true}, TClockCase{10, false}, TClockCase{-2.5 * 86400, false},
                      TClockCase{-4 * 86400, false}, TClockCase{400 * 86400.0, false}),
    [](const auto& p) {
        const double s = p.param.offsetSec;
        return (s < 0 ? "minus" : "plus") + std::to_string(static_cast<long long>(std::abs(s)));
    });

// --- Old hardware ----------------------------------------------------------------------------

struct THardwareCase {
    int hw;
    bool writes; // bookmark and clock set after the download
};

class OldHardware : public ::testing::TestWithParam<THardwareCase> {};

// Hardware below 50 is downloaded whole, but its bookmark and clock stay as they were.
TEST_P(OldHardware, NoBookmarkOrClockAfterTheDownload) {
    sim::TScenario sc = sim::LoadScenario("qlr4");
    sc.Loggers[0].Hw = GetParam().hw;
    sc.Loggers[0].ClockOffsetSec = -120;
    TRig rig(sc);
    const auto truth = rig.bus->GroundTruth(0, false);
    const uint32_t bookmark = rig.Bookmark();
    const uint32_t end = rig.End();
    ASSERT_NE(bookmark & 0x7FFFFF, end);
    rig.Start(DefaultSettings());
    ASSERT_TRUE(rig.WaitDownloads(1));
    const TDownloadResult r = rig.host.Downloads()[0];
    EXPECT_EQ(ReadLines(r.DataFile), Expected(truth));
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(rig.Bookmark(), GetParam().writes ? end : bookmark);
    // The clock is set before the download; only newer hardware gets it set again after.
    if (GetParam().writes)
        EXPECT_TRUE(rig.RunUntil([&] { return rig.Count(tSetTimeOK) >= 2; }, 10s));
    else
        EXPECT_EQ(rig.Count(tSetTimeOK), 1);
}

INSTANTIATE_TEST_SUITE_P(Hardware, OldHardware,
                         ::testing::Values(THardwareCase{45, false}, THardwareCase{49, false},
                                           THardwareCase{50, true}),
                         [](const auto& p) { return "hw" + std::to_string(p.param.hw); });

// --- NB-IoT ----------------------------------------------------------------------------------

// The NB-IoT read loop leaves the logger's bookmark as it was.
TEST(NbIotDownload, LeavesTheBookmarkAlone) {
    sim::TScenario sc = sim::LoadScenario("qlr97");
    sc.Loggers[0].BookmarkDay = 2;
    TRig rig(sc);
    const auto truth = rig.bus->GroundTruth(0, false);
    const uint32_t bookmark = rig.Bookmark();
    rig.Start(DefaultSettings());
    ASSERT_TRUE(rig.WaitDownloads(1));
    EXPECT_EQ(ReadLines(rig.host.Downloads()[0].DataFile), Expected(truth));
    EXPECT_EQ(rig.Bookmark(), bookmark);
    for (const auto& l : rig.dm.CommandLog())
        EXPECT_NE(l.rfind(">> B=", 0), 0u) << l;
}

} // namespace
} // namespace nuvar
