// The logger settings: the clock command text, mode names and commands, the setting steps of
// the main loop and the settings loop against the simulated logger (what the logger receives and
// what the what-was-set list says), and nuvar-cli set and download --from-date.
#include "cli_run.h"
#include "engine/engine_format.h"
#include "engine/settings_ops.h"
#include "engine_rig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>

namespace nuvar {
namespace {

using namespace enginetest;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// --- Texts ---------------------------------------------------------------------------------------

TEST(SettingTexts, ClockCommandCarriesTheZoneInQuarterHoursUnlessTheFormatHasOne) {
    const TDateTime utc = EncodeDateTime(2024, 3, 5, 13, 7, 45);
    const std::string def = "20yy'/'mm'/'dd,HH:MM:SS";
    struct Case {
        std::string format;
        int zone;
        const char* text;
    };
    const Case cases[] = {
        {def, 2, "2024/03/05,13:07:45+08"},
        {def, 1, "2024/03/05,13:07:45+04"},
        {def, 0, "2024/03/05,13:07:45-00"},
        {def, -5, "2024/03/05,13:07:45-20"},
        {def + "'+12'", -5, "2024/03/05,13:07:45+12"},
        {"yyyy.mm.dd HH:MM:SS", 3, "2024.03.05 13:07:45+12"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ClockCommandText(c.format, utc, c.zone), c.text) << c.format << " " << c.zone;
}

TEST(SettingTexts, ExplicitZoneOnlyWhenAskedForAndPossible) {
    EXPECT_EQ(ClockZoneHours(true, 2, 0), 2);
    EXPECT_EQ(ClockZoneHours(true, -5, 1), -5);
    EXPECT_EQ(ClockZoneHours(false, 2, 1), 1);
    // The settings file's "not set": the PC's zone, not a zone of -1020 quarter hours.
    EXPECT_EQ(ClockZoneHours(true, -255, 1), 1);
}

TEST(SettingTexts, ModeNamesAndCommands) {
    struct Case {
        int mode;
        const char* name;
        const char* command;
    };
    const Case cases[] = {
        {0, "Hourly", "M=00"},       {1, "Basic", "M=01"},
        {3, "Smart", "M=03"},        {4, "Intensive", "M=04"},
        {8, "Experiment", "M=08"},   {40, "Kelmor", "M=040"},
        {5, "Unknown", "M=05"},      {0x80, "Off Hourly", "M=80"},
        {0x83, "Off Smart", "M=83"}, {0x88, "Off Experiment", "M=88"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ModeName(static_cast<uint8_t>(c.mode)), c.name) << c.mode;
        EXPECT_EQ(ModeCommand(c.mode), c.command) << c.mode;
    }
    uint8_t m = 99;
    EXPECT_TRUE(ModeByName("hour", m));
    EXPECT_EQ(m, 0);
    EXPECT_FALSE(ModeByName("Basic", m));
}

TEST(SettingTexts, WhatWasSetEntriesAreCutToFortyCharacters) {
    const TSetState s = MakeSetState(tSetTime, std::string(50, 'x'));
    EXPECT_EQ(s.State, tSetTime);
    EXPECT_EQ(s.Msg.size(), 40u);
}

// --- The engine against the simulated logger -----------------------------------------------------

sim::TScenario Logger(const char* builtin, std::function<void(sim::TSimLoggerDef&)> change = {}) {
    sim::TScenario sc = sim::LoadScenario(builtin);
    if (change) change(sc.Loggers[0]);
    return sc;
}

// Settings that identify and set up but download nothing.
TThrSettings SetUpOnly() {
    TThrSettings s = DefaultSettings();
    s.ReadDevice = false;
    return s;
}

// Commands the logger received that begin with `prefix` (the command log's "<<" replies not).
// Each pass has a log of its own: the earlier passes' are in their files.
std::vector<std::string> Sent(const TRig& rig, const std::string& prefix) {
    // The engine may cut and write the log while this reads: files and memory at one moment.
    const std::vector<std::string> lines = rig.dm.WithCommandLogStill(
        [&](const std::string& current, const std::vector<std::string>& unsaved) {
            std::vector<std::string> files;
            for (const auto& e : fs::directory_iterator(rig.dir))
                if (e.path().filename().string().rfind("command_", 0) == 0 && e.path() != current)
                    files.push_back(e.path());
            // Passes in the order their files were named.
            std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
                return a.size() != b.size() ? a.size() < b.size() : a < b;
            });
            std::vector<std::string> all;
            for (const auto& f : files)
                for (auto& l : ReadLines(f))
                    all.push_back(std::move(l));
            all.insert(all.end(), unsaved.begin(), unsaved.end());
            return all;
        });
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.rfind(">> " + prefix, 0) == 0) out.push_back(l.substr(3));
    return out;
}

// Runs the main loop until it has gone round `passes` times for the logger in contact.
bool RunPasses(TRig& rig, int passes) {
    return rig.RunUntil([&] {
        return std::count(rig.messages.begin(), rig.messages.end(),
                          "Reading from device is DISABLED") >= passes;
    });
}

uint8_t LoggerMode(TRig& rig) {
    uint8_t m = 0;
    rig.bus->WithLogger(0, [&](sim::TSimLogger& l) { m = l.Mode(); });
    return m;
}

struct TModeCase {
    int index;
    const char* command; // the one mode command the logger receives
    const char* name;
};

class MainLoopMode : public ::testing::TestWithParam<TModeCase> {};

TEST_P(MainLoopMode, SendsTheModeOnceAndNamesIt) {
    TRig rig(Logger("qlr4"));
    TThrSettings s = SetUpOnly();
    s.ChangeMode = true;
    s.MeteoIndex = GetParam().index;
    rig.Start(s);
    ASSERT_TRUE(RunPasses(rig, 2));
    EXPECT_THAT(Sent(rig, "M="), ElementsAre(GetParam().command));
    EXPECT_EQ(LoggerMode(rig), GetParam().index);
    EXPECT_EQ(rig.thr.Info().Modes, GetParam().name);
    EXPECT_GE(rig.Count(tSetMeteoAlreadySet), 1); // the second time round
}

INSTANTIATE_TEST_SUITE_P(Modes, MainLoopMode,
                         ::testing::Values(TModeCase{0, "M=00", "Hourly"},
                                           TModeCase{3, "M=03", "Smart"},
                                           TModeCase{0x83, "M=83", "Off Smart"}),
                         [](const auto& p) { return std::to_string(p.param.index); });

TEST(MainLoopMode, KelmorModeIsSentOnce) {
    TRig rig(Logger("qlr4"));
    TThrSettings s = SetUpOnly();
    s.SetKelmorMode = true;
    rig.Start(s);
    ASSERT_TRUE(RunPasses(rig, 3));
    EXPECT_THAT(Sent(rig, "M="), ElementsAre("M=28"));
    EXPECT_EQ(LoggerMode(rig), 0x28);
    EXPECT_FALSE(rig.thr.Settings().SetKelmorMode);
}

struct TLedCase {
    const char* scenario;
    std::vector<std::string> led; // LED commands received
};

class MainLoopLed : public ::testing::TestWithParam<TLedCase> {};

// With the LED wanted off and no mode change: thermometers and dendrometers get neither an LED
// nor a mode command; a soil logger gets its LED switched off once.
TEST_P(MainLoopLed, OnlyLoggersWithAnLedAreTold) {
    TRig rig(Logger(GetParam().scenario));
    TThrSettings s = SetUpOnly();
    s.LedDiodeOff = true;
    rig.Start(s);
    ASSERT_TRUE(RunPasses(rig, 2));
    EXPECT_EQ(Sent(rig, "L="), GetParam().led);
    EXPECT_TRUE(Sent(rig, "M=").empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, MainLoopLed,
                         ::testing::Values(TLedCase{"thermo", {}}, TLedCase{"dendro", {}},
                                           TLedCase{"qlr4", {"L=00"}}),
                         [](const auto& p) { return std::string(p.param.scenario); });

TEST(MainLoopClock, SetsTheClockWithTheChosenZone) {
    TRig rig(Logger("qlr4", [](sim::TSimLoggerDef& l) {
        l.ClockOffsetSec = -3600;
        l.Zone = -20;
    }));
    TThrSettings s = SetUpOnly();
    s.TimeZoneFromIni = true;
    s.ExplicitTimeZone = 2;
    rig.Start(s);
    ASSERT_TRUE(RunPasses(rig, 1));
    const auto set = Sent(rig, "C=");
    ASSERT_FALSE(set.empty());
    EXPECT_THAT(set[0], MatchesRegex("C=20[0-9][0-9]/[0-9][0-9]/[0-9][0-9],[0-9:]{8}\\+08"));
    rig.bus->WithLogger(0, [&](sim::TSimLogger& l) {
        EXPECT_EQ(l.Zone(), 8);
        EXPECT_NEAR(l.Clock(NowUtc()), NowUtc(), 3.0 / 86400);
    });
    EXPECT_GE(rig.Count(tSetTimeOK), 1);
    EXPECT_EQ(rig.thr.Info().gtm, 2);
}

// Not setting the clock holds for the whole pass: after the download as well as before it.
TEST(MainLoopClock, LeftAloneWhenNotToBeSet) {
    TRig rig(Logger("qlr4", [](sim::TSimLoggerDef& l) {
        l.ClockOffsetSec = -120;
        l.Zone = 4;
    }));
    TThrSettings s = DefaultSettings();
    s.proSetTime = false;
    rig.Start(s);
    ASSERT_TRUE(rig.WaitDownloads(1));
    EXPECT_TRUE(rig.host.Downloads()[0].complete);
    EXPECT_THAT(Sent(rig, "C="), ::testing::IsEmpty());
    for (const auto& c : rig.host.Downloads()[0].changes)
        EXPECT_THAT(c, ::testing::Not(::testing::StartsWith("Clock set")));
    rig.bus->WithLogger(0, [&](sim::TSimLogger& l) {
        EXPECT_EQ(l.Zone(), 4);
        EXPECT_NEAR((l.Clock(NowUtc()) - NowUtc()) * 86400, -120, 3);
    });
}

TEST(ChangeTexts, ClockAndZoneAsPeopleReadThem) {
    struct TCase {
        double seconds;
        int before, after;
        const char* text;
    };
    const TCase cases[] = {
        {-12, 16, 0, "Clock set: it was 12 s behind; zone UTC+4 \u2192 UTC+0"},
        {0.2, 4, 4, "Clock set: it was right"},
        {-3600, 4, 4, "Clock set: it was 60 min behind"},
        {7200, 4, 4, "Clock set: it was 2 h ahead"},
        {-3 * 86400.0, -15, 22, "Clock set: it was 3 days behind; zone UTC-3:45 \u2192 UTC+5:30"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ClockChangeText(c.seconds, c.before, c.after), c.text);
}

// A download with the default set-up changes the logger: each change is in the result, in the
// order done, as the user reads it.
TEST(MainLoopChanges, EveryChangeOfAPassIsInItsResult) {
    TRig rig(Logger("qlr4", [](sim::TSimLoggerDef& l) {
        l.ClockOffsetSec = -12;
        l.Zone = 16;
        l.Mode = 2;
        l.Led = true;
    }));
    TThrSettings s = DefaultSettings();
    s.ChangeMode = true;
    s.MeteoIndex = 1;
    s.LedDiodeOff = true;
    s.TimeZoneFromIni = true;
    s.ExplicitTimeZone = 0;
    rig.Start(s);
    ASSERT_TRUE(rig.WaitDownloads(1));
    const auto changes = rig.host.Downloads()[0].changes;
    ASSERT_EQ(changes.size(), 4u) << ::testing::PrintToString(changes);
    EXPECT_THAT(changes[0],
                MatchesRegex("Clock set: it was 1[1-3] s behind; zone UTC\\+4 .* UTC\\+0"));
    EXPECT_EQ(changes[1], "Mode changed: Meteo \u2192 Basic");
    EXPECT_EQ(changes[2], "LED switched off");
    EXPECT_THAT(changes[3], MatchesRegex("Bookmark set at \\$[0-9A-F]{6}"));
    // Read again, the logger is as it was left: nothing more is changed.
    rig.thr.ClearOldSerial();
    rig.thr.SetDevState(tHead);
    ASSERT_TRUE(rig.WaitDownloads(2));
    for (const auto& c : rig.host.Downloads()[1].changes)
        EXPECT_THAT(c, ::testing::AnyOf(::testing::StartsWith("Clock set: it was"),
                                        ::testing::StartsWith("Bookmark set at")));
}

// --- The settings loop ---------------------------------------------------------------------------

// Starts a pass of the settings loop and waits for its report.
std::string Pass(TRig& rig) {
    const int before = rig.Count(tAllSet);
    std::string list;
    rig.host.OnEvent = [&](const TBar& b) {
        if (b.typ != tLog) return;
        rig.states.push_back(b.devState);
        rig.messages.push_back(b.msg);
    };
    for (int tries = 0; tries < 100 && rig.Count(tAllSet) == before; ++tries) {
        if (rig.thr.DevState() == tCycle) rig.thr.SetDevState(tStart);
        rig.RunUntil([&] { return rig.Count(tAllSet) > before; }, 200ms);
    }
    return rig.Count(tAllSet) > before ? rig.thr.WhatWasSet() : std::string("(no pass)");
}

void StartOptions(TRig& rig, const TThrSettings& s) {
    rig.thr.SetSettings(s);
    rig.thr.SetLoopType(ltOption);
    rig.thr.Start();
}

class OptionsMode : public ::testing::TestWithParam<TModeCase> {};

// A mode index of 0 is raised to Basic by the settings loop.
TEST_P(OptionsMode, SendsTheModeAndReportsIt) {
    TRig rig(Logger("qlr4", [](sim::TSimLoggerDef& l) { l.Mode = 4; }));
    TThrSettings s = SetUpOnly();
    s.proSetTime = false;
    s.ChangeMode = true;
    s.MeteoIndex = GetParam().index;
    StartOptions(rig, s);
    EXPECT_EQ(Pass(rig), std::string("Mode set to: ") + GetParam().name + "\r\n");
    EXPECT_THAT(Sent(rig, "M="), ElementsAre(GetParam().command));
    EXPECT_EQ(Pass(rig), "");
    EXPECT_EQ(Sent(rig, "M=").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, OptionsMode,
                         ::testing::Values(TModeCase{0, "M=01", "Basic"},
                                           TModeCase{3, "M=03", "Smart"},
                                           TModeCase{0x83, "M=83", "Off Smart"}),
                         [](const auto& p) { return std::to_string(p.param.index); });

// A logger that keeps its mode: both loops report the mode it reads back, never the one asked.
TEST(ModeReadBack, LoggerThatKeepsItsModeIsNotReportedAsSet) {
    for (const bool options : {false, true}) {
        SCOPED_TRACE(options ? "settings loop" : "main loop");
        TRig rig(Logger("qlr4", [](sim::TSimLoggerDef& l) {
            l.Mode = 1;
            l.RefuseModes = {3};
        }));
        TThrSettings s = SetUpOnly();
        s.proSetTime = false;
        s.ChangeMode = true;
        s.MeteoIndex = 3;
        if (options) {
            StartOptions(rig, s);
            EXPECT_EQ(Pass(rig), "Mode not set, it is: Basic\r\n");
        } else {
            rig.Start(s);
            ASSERT_TRUE(RunPasses(rig, 1));
        }
        EXPECT_EQ(LoggerMode(rig), 1);
        EXPECT_EQ(rig.thr.Info().fMode, 1);
        EXPECT_EQ(rig.thr.Info().Modes, "Basic");
        EXPECT_EQ(rig.Count(tSetMeteoOK), 0);
        EXPECT_TRUE(rig.SawMessage("Mode Smart not taken, the logger has Basic"));
        // Told once a pass, not asked again and again (the loop may have begun another pass
        // of the same logger by now).
        const size_t told = Sent(rig, "M=").size();
        const auto passes =
            std::count(rig.messages.begin(), rig.messages.end(), "Reading from device is DISABLED");
        EXPECT_GE(told, 1u);
        EXPECT_LE(told, static_cast<size_t>(std::max<std::ptrdiff_t>(passes, 1)) + 1);
    }
}

TEST(OptionsLoop, WhatWasSetListsModeLedClockAndBookmark) {
    TRig rig(Logger("qlr4", [](sim::TSimLoggerDef& l) { l.ClockOffsetSec = -120; }));
    TThrSettings s = SetUpOnly();
    s.ChangeMode = true;
    s.MeteoIndex = 3;
    s.LedDiodeOff = true;
    s.WorkingZero = true;
    StartOptions(rig, s);
    const std::string date = "20[0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9:]{8}";
    std::vector<std::string> lines;
    SplitText(Pass(rig), '\n', lines, false);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Mode set to: Smart\r");
    EXPECT_EQ(lines[1], "Led is OFF\r");
    EXPECT_THAT(lines[2], MatchesRegex("Time set: " + date + "\r"));
    EXPECT_EQ(lines[3], "Bookmark set to: $" + Hex6(rig.End()) + "\r");
    EXPECT_EQ(rig.Bookmark(), rig.End());
    rig.bus->WithLogger(0, [](sim::TSimLogger& l) {
        EXPECT_EQ(l.Mode(), 3);
        EXPECT_FALSE(l.Led());
    });

    // Again: everything is as wanted; the clock is only checked.
    lines.clear();
    SplitText(Pass(rig), '\n', lines, false);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], MatchesRegex("Time is ok: " + date + "\r"));
    EXPECT_EQ(Sent(rig, "M=").size(), 1u);
    EXPECT_EQ(Sent(rig, "L=").size(), 1u);
}

// --- nuvar-cli -----------------------------------------------------------------------------------

class CliSettings : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("NUVAR_HOME", home.path.c_str(), 1); }
    void TearDown() override { ::unsetenv("NUVAR_HOME"); }
    TScratch home{"cli_set"};
};

TEST_F(CliSettings, SetPrintsWhatWasSet) {
    const TCliResult r = RunCli({"set", "--adapter", "sim:qlr4", "--mode", "smart", "--led", "off",
                                 "--json", "--wait", "30"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out),
              nlohmann::json::parse(R"(["Mode set to: Smart", "Led is OFF"])"));
    const TCliResult plain =
        RunCli({"set", "--adapter", "sim:qlr4", "--mode", "hour", "--measurement", "off"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, "Logger 94000101:\n  Mode set to: Off Hourly\n");
}

// set offers only the modes its loop sets, and fails when the logger keeps another one.
TEST_F(CliSettings, SetModeIsTheModeTheLoggerHas) {
    const TCliResult hour = RunCli({"set", "--adapter", "sim:qlr4", "--mode", "hour"});
    EXPECT_EQ(hour.status, 2) << hour.err;
    EXPECT_THAT(hour.err, ::testing::HasSubstr("download --mode hour"));
    const TCliResult production =
        RunCli({"production", "--adapter", "sim:production", "--mode", "hour"});
    EXPECT_EQ(production.status, 2) << production.err;

    const std::string scenario = (home.path / "keeps.txt").string();
    std::ofstream(scenario) << "[logger]\nkind = qlr4\nserial = 94000101\nmode = 01\n"
                               "refuse_modes = 03\n";
    const TCliResult kept =
        RunCli({"set", "--adapter", "sim:" + scenario, "--mode", "smart", "--wait", "30"});
    EXPECT_EQ(kept.status, 1) << kept.err;
    EXPECT_EQ(kept.out, "Logger 94000101:\n  Mode not set, it is: Basic\n");
    EXPECT_THAT(kept.err, ::testing::HasSubstr(
                              "the mode was not set (Mode Smart not taken, the logger has Basic)"));
}

TEST_F(CliSettings, BadOptionsAreUsageErrors) {
    const std::vector<std::vector<std::string>> bad = {
        {"set", "--adapter", "sim:qlr4"},
        {"set", "--adapter", "sim:qlr4", "--mode", "fast"},
        {"set", "--adapter", "sim:qlr4", "--measurement", "off"},
        {"set", "--adapter", "sim:qlr4", "--led", "dim"},
        {"set", "--adapter", "sim:qlr4", "--time-zone", "2.5"},
        {"download", "--adapter", "sim:seek", "--from-date", "2024-02-30"},
        {"download", "--adapter", "sim:seek", "--from-date", "5.3.2024"},
        {"download", "--adapter", "sim:seek", "--from-date", "2024-03-05", "--all"},
        {"download", "--adapter", "sim:seek", "--mode", "smart", "--no-mode-change"},
    };
    for (const auto& args : bad) {
        const TCliResult r = RunCli(args);
        EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args) << r.err;
        EXPECT_FALSE(r.err.empty());
    }
}

TEST_F(CliSettings, DownloadFromADateWritesTheDataFromItsFirstRecord) {
    sim::TSimBus reference(sim::LoadScenario("seek"));
    TDateTime first = 0;
    reference.WithLogger(0, [&](sim::TSimLogger& l) { first = std::floor(l.Def().Start); });
    const TDateTime day = first + 17; // the logger restarted that morning
    const auto truth = reference.GroundTruthFromDate(0, day);
    const TCliResult r =
        RunCli({"download", "--adapter", "sim:seek", "--from-date",
                FormatDateTime("yyyy-mm-dd", day), "--no-mode-change", "--once", "--json", "--wait",
                "30", "--save-folder", (home.path / "out").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(ReadLines(j["DataFile"].get<std::string>()), truth);
    EXPECT_THAT(r.err, ::testing::HasSubstr("Found date "));
}

// A day after the last record: nothing is downloaded, not the whole memory, and the run says
// so with status 1; the logger is left as it was.
TEST_F(CliSettings, DownloadFromADayAfterTheDataDownloadsNothing) {
    const fs::path out = home.path / "after";
    const TCliResult r = RunCli({"download", "--adapter", "sim:qlr4", "--from-date", "2099-01-01",
                                 "--no-mode-change", "--once", "--json", "--wait", "30",
                                 "--save-folder", out.string()});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_THAT(j["reason"].get<std::string>(),
                ::testing::HasSubstr("No records from 2099-01-01 on"));
    EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("could not be written")));
    EXPECT_EQ(j["complete"], false);
    EXPECT_EQ(j["records"], 0);
    std::error_code ec;
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(out, ec))
        if (e.path().filename().string().rfind("data_", 0) == 0) ++files;
    EXPECT_EQ(files, 0u);
}

} // namespace
} // namespace nuvar
