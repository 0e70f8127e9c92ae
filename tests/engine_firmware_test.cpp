// Firmware of the logger and of the adapter: the version rule, the checks a logger firmware
// file passes before it is sent, the flashing in the main loop against the simulated adapter
// (line transfer with repeats and fault patterns, loader frames), the NB-IoT firmware fetch and
// the two flashing commands of nuvar-cli.
#include "cli_run.h"
#include "engine/firmware.h"
#include "engine_rig.h"
#include "update_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace nuvar {
namespace {

using enginetest::TRig;
using enginetest::TScratch;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds a version from plain ints so the tables below stay one line per case. Each part is cast
// to a byte, so the tables keep to 0..255; 250 is the largest value used.
RFirmware V(int hw, int fw, int sub) {
    RFirmware r;
    r.Hw = static_cast<uint8_t>(hw);
    r.Fw = static_cast<uint8_t>(fw);
    r.Sub = static_cast<uint8_t>(sub);
    return r;
}

// A logger firmware file of hardware hw and version fw.sub: a header line, `body` lines and the
// end-of-file line the logger answers with its new version.
std::string QlrFirmware(int hw, int fw, int sub, int body = 12) {
    // With hw 55, fw 1 and sub 70 the header reads "QLR TUP*55.01.70;test build\r\n". This line
    // carries the "TUP" mark and the version that CheckQlrFirmwareFile looks for.
    char head[64];
    std::snprintf(head, sizeof head, "QLR TUP*%02d.%02d.%02d;test build\r\n", hw, fw, sub);
    std::string out = head;
    // Each body line has the shape of a hex record: ":10", address i*16, "00", then 34 hex digits,
    // which is 43 characters before CRLF. That stays under the 96-character frame limit. The lines
    // only need to differ from one another, so a file has body + 2 lines in all: 12 gives 14, 60
    // gives 62, 5 gives 7 and 3 gives 5.
    for (int i = 0; i < body; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, ":10%04X00%08X%08X%08X%08X%02X\r\n", i * 16, i, ~i, i * 7,
                      i * 13, i & 0xFF);
        out += line;
    }
    // The closing line is the one the logger answers with its new version, so without it a flash
    // would not end in a version change.
    return out + ":00000001FF\r\n";
}

// --- The version rule ------------------------------------------------------------------------

TEST(FirmwareRule, FixedPairsAndTheirTrace) {
    // One row per pair: the version carried by the file, the version the logger reports, and
    // whether TestRule must call the flash due.
    struct TCase {
        RFirmware file, logger;
        bool due;
    };
    // The table pins these rules. A step of 10 or more is due, and so is a step onto a multiple of
    // 10 (1.59 -> 1.60). A smaller step is not due (1.61 -> 1.62), and neither is an equal or
    // older version or a higher Fw with a lower Sub. The 250-against-5 row checks that the
    // difference is not taken in a byte.
    const TCase cases[] = {
        {V(0, 1, 58), V(0, 1, 57), false},
        {V(0, 1, 59), V(0, 1, 58), false},
        {V(0, 1, 60), V(0, 1, 59), true},
        {V(0, 1, 62), V(0, 1, 61), false},
        {V(0, 1, 63), V(0, 1, 62), false},
        {V(0, 1, 59), V(0, 1, 60), false},
        {V(0, 1, 82), V(0, 1, 70), true},
        // Edges of the rule itself.
        {V(0, 1, 72), V(0, 1, 62), true},  // exactly 10 above
        {V(0, 1, 71), V(0, 1, 62), false}, // 9 above, no multiple of 10
        {V(0, 1, 70), V(0, 1, 70), false}, // the same version
        {V(0, 1, 90), V(0, 2, 10), false}, // an older firmware
        {V(0, 2, 20), V(0, 1, 30), false}, // a newer Fw but a lower Sub
        {V(0, 1, 250), V(0, 1, 5), true},  // no byte arithmetic wraps
    };
    // On failure the case is printed as Fw.Sub. The casts to int keep the bytes from printing as
    // characters.
    for (const TCase& c : cases)
        EXPECT_EQ(TestRule(c.file, c.logger), c.due)
            << "file " << int(c.file.Fw) << "." << int(c.file.Sub) << ", logger "
            << int(c.logger.Fw) << "." << int(c.logger.Sub);

    // VerifyTestRule reports one line per fixed pair through the callback. The seven expected
    // entries line up with the first seven rows of the table above: entry 0 is 1.57 -> 1.58, entry
    // 2 is 1.59 -> 1.60 and entry 6 is 1.70 -> 1.82.
    std::vector<std::string> trace;
    EXPECT_NO_THROW(VerifyTestRule([&](const std::string& l) { trace.push_back(l); }));
    ASSERT_EQ(trace.size(), 7u);
    EXPECT_EQ(trace[0], "FALSE QLR: 1.57 -> FILE: 1.58");
    EXPECT_EQ(trace[2], "TRUE QLR: 1.59 -> FILE: 1.60");
    EXPECT_EQ(trace[6], "TRUE QLR: 1.70 -> FILE: 1.82");
}

// QlrFlashDue adds more conditions on top of the version rule. Flashing must be switched on, the
// hardware must match, and a file of firmware 9 is never due. Without the rule, any newer file is
// due.
TEST(FirmwareRule, WhenALoggerIsFlashedAutomatically) {
    struct TCase {
        const char* what;
        RFirmware file, logger;
        bool useRule, flashFirmware, due;
    };
    // The 1.89 rows check that such a logger takes even an older file. It still needs flashing
    // switched on, the same hardware, and a file that is not firmware 9.
    const TCase cases[] = {
        {"1.57 -> 1.58", V(55, 1, 58), V(55, 1, 57), true, true, false},
        {"1.57 -> 1.60", V(55, 1, 60), V(55, 1, 57), true, true, true},
        {"1.70 -> 1.82", V(55, 1, 82), V(55, 1, 70), true, true, true},
        {"1.60 -> 1.59", V(55, 1, 59), V(55, 1, 60), true, true, false},
        {"small step without the rule", V(55, 1, 58), V(55, 1, 57), false, true, true},
        {"older file without the rule", V(55, 1, 59), V(55, 1, 60), false, true, false},
        {"flashing switched off", V(55, 1, 60), V(55, 1, 57), true, false, false},
        {"file of firmware 9", V(55, 9, 90), V(55, 1, 57), false, true, false},
        {"other hardware", V(52, 1, 90), V(55, 1, 57), true, true, false},
        {"1.89 takes an older file", V(55, 1, 62), V(55, 1, 89), true, true, true},
        {"1.89 only with flashing on", V(55, 1, 62), V(55, 1, 89), true, false, false},
        {"1.89 never another hardware's file", V(52, 1, 62), V(55, 1, 89), true, true, false},
        {"1.89 never a file of firmware 9", V(55, 9, 10), V(55, 1, 89), true, true, false},
    };
    // The case's text is printed on failure, so a failing row can be found by name.
    for (const TCase& c : cases)
        EXPECT_EQ(QlrFlashDue(c.file, c.logger, c.useRule, c.flashFirmware), c.due) << c.what;
}

// --- The checks a logger firmware file passes ------------------------------------------------

TEST(FirmwareFile, RefusedFilesSayWhy) {
    // Each case rewrites fw.txt in this scratch folder. That way the path named in every error is
    // the same.
    TScratch dir("fwfile");
    struct TCase {
        const char* what;
        std::string content; // "<none>": no file
        const char* error;   // empty: accepted
    };
    // Three body lines give a five-line file: header, three records and the end line. The final
    // check at the bottom of this test expects exactly 5.
    const std::string good = QlrFirmware(55, 1, 70, 3);
    std::string nul = good;
    nul[40] = '\0';
    // An empty error means the file must be accepted. Blank and whitespace-only lines pass. ":"
    // followed by 96 "A" makes 97 characters, one over the limit. "55.01.7" is one digit short of
    // a version.
    const TCase cases[] = {
        {"a firmware file", good, ""},
        {"blank lines between", "QLR TUP*55.01.70\n\n  \n:10\n:00000001FF\n", ""},
        {"no file", "<none>", "does not exist"},
        {"empty", "", "is empty"},
        {"binary", nul, "is not a text file (byte 0 in line 2)"},
        {"no TUP", "QLR *55.01.70\n:10\n:00000001FF\n", "its first line has no \"TUP\""},
        {"TUP not on the first line", "\nQLR TUP*55.01.70\n:10\n", "its first line has no \"TUP\""},
        {"no version", "QLR TUP 1.70\n:10\n:00000001FF\n", "carries no version"},
        {"version cut short", "QLR TUP*55.01.7\n:10\n", "carries no version"},
        {"a line too long for a frame",
         "QLR TUP*55.01.70\n:" + std::string(96, 'A') + "\n:00000001FF\n",
         "line 2 is too long to send to the logger (97 characters, at most 96)"},
        {"nothing after the header", "QLR TUP*55.01.70\r\n\r\n", "holds no firmware lines"},
        {"too large", std::string(kQlrFileMaxBytes + 1, 'A'), "is too large"},
    };
    for (const TCase& c : cases) {
        const fs::path p = dir.path / "fw.txt";
        fs::remove(p);
        if (c.content != "<none>") test::WriteFile(p, c.content);
        const TQlrFileCheck r = CheckQlrFirmwareFile(p.string());
        // The check must succeed exactly when the case expects no error.
        EXPECT_EQ(r.ok, *c.error == '\0') << c.what << ": " << r.error;
        if (*c.error) {
            // Besides the reason, each refusal must name the file's path.
            EXPECT_NE(r.error.find(c.error), std::string::npos) << c.what << ": " << r.error;
            EXPECT_NE(r.error.find(p.string()), std::string::npos) << c.what;
        }
    }
    // The good file is written again because the loop's last case left an oversized one at the
    // same path.
    test::WriteFile(dir.path / "fw.txt", good);
    const TQlrFileCheck r = CheckQlrFirmwareFile((dir.path / "fw.txt").string());
    EXPECT_EQ(r.version.Hw, 55);
    EXPECT_EQ(r.version.Fw, 1);
    EXPECT_EQ(r.version.Sub, 70);
    // Five lines: the header is counted along with the three records and the end line.
    EXPECT_EQ(r.lines, 5u);
}

TEST(FirmwareFile, NbIotAddressAndName) {
    // Only the name is kept, whatever folder the setting puts before it.
    EXPECT_EQ(Qlr97FileName("fw/QLR97.txt"), "QLR97.txt");
    EXPECT_EQ(Qlr97FileName("QLR97.txt"), "QLR97.txt");
    // The scheme, host and port of the update path are kept. The path becomes /nuvar/qlr97/
    // followed by the name, with a space escaped as %20. An ftp address or an address without a
    // host gives an empty string.
    EXPECT_EQ(Qlr97FirmwareUrl("https://h.example:8443/nuvar/update/proj2.INF", "QLR97.txt"),
              "https://h.example:8443/nuvar/qlr97/QLR97.txt");
    EXPECT_EQ(Qlr97FirmwareUrl("http://h.example", "a b.txt"),
              "http://h.example/nuvar/qlr97/a%20b.txt");
    EXPECT_EQ(Qlr97FirmwareUrl("ftp://h.example/x", "QLR97.txt"), "");
    EXPECT_EQ(Qlr97FirmwareUrl("https:///x", "QLR97.txt"), "");
}

// --- The logger firmware step of the main loop ------------------------------------------------

sim::TScenario LoggerScenario(const std::string& logger, const std::string& faults = {}) {
    // The [faults] section is appended only when faults are given, so an empty string leaves the
    // scenario free of faults.
    return sim::ParseScenario("[logger]\nstart = -2\ndays = 2\nmode = 01\n" + logger +
                              (faults.empty() ? "" : "[faults]\n" + faults));
}

// One logger put in contact with firmware files in the rig's folder.
struct TLoggerRig {
    // Flashing is switched on and all four firmware settings point into the rig's own folder. A
    // file exists only once Write puts it there, so a case without files runs with every setting
    // pointing at nothing.
    TRig rig;
    TThrSettings set = enginetest::DefaultSettings();

    // The scenario is moved into the rig before the settings are filled in. File() depends on
    // rig.dir, so the rig must be built first.
    explicit TLoggerRig(sim::TScenario sc) : rig(std::move(sc)) {
        set.FlashFirmware = true;
        set.QlrFirmware = File("QLR.txt");
        set.Qlr3Firmware = File("QLR3.txt");
        set.T97Firmware = File("QLR97.txt");
        set.QdxFirmware = File("nuvar.tau");
    }
    std::string File(const std::string& name) const { return (rig.dir / name).string(); }
    void Write(const std::string& name, const std::string& text) const {
        test::WriteFile(rig.dir / name, text);
    }
    // The simulated logger is read only inside WithLogger, the same way the other helpers here
    // reach it.
    std::pair<int, int> LoggerVersion() {
        std::pair<int, int> v;
        rig.bus->WithLogger(0, [&](sim::TSimLogger& l) { v = {l.Fw(), l.Sub()}; });
        return v;
    }
    // This counts the firmware lines the simulated logger took in. A file that was refused or
    // skipped leaves it at 0.
    int LinesReceived() {
        int n = 0;
        rig.bus->WithLogger(0, [&](sim::TSimLogger& l) { n = l.FirmwareLinesReceived(); });
        return n;
    }
};

// Each entry in files reads "NAME hw fw sub". after is the logger's fw and sub as expected after
// the run. force and f97 go to ForceQLRFw and F97.
struct TFlashCase {
    const char* name;
    std::string logger;             // scenario lines of the logger
    std::vector<std::string> files; // "NAME hw fw sub"
    bool force, f97;
    std::pair<int, int> after; // the logger's version afterwards
    bool flashed;
};

class FirmwareFlash : public ::testing::TestWithParam<TFlashCase> {};

TEST_P(FirmwareFlash, TheLoggerIsFlashedWhenDueAndThenDownloaded) {
    const TFlashCase& c = GetParam();
    TLoggerRig r(LoggerScenario(c.logger));
    // This stays 0 when no file is written. Every file uses the default 12 body lines, so any
    // flash must deliver 14.
    int lines = 0;
    for (const std::string& f : c.files) {
        char name[32];
        int hw = 0, fw = 0, sub = 0;
        // Exactly four fields must be parsed. A mistyped case fails here instead of writing a
        // nameless file.
        ASSERT_EQ(std::sscanf(f.c_str(), "%31s %d %d %d", name, &hw, &fw, &sub), 4);
        r.Write(name, QlrFirmware(hw, fw, sub));
        lines = 14;
    }
    r.set.ForceQLRFw = c.force;
    r.set.F97 = c.f97;
    r.rig.Start(r.set);
    ASSERT_TRUE(r.rig.WaitDownloads(1)) << c.name;
    // The logger's version is compared whether or not it was flashed. A kept logger must still
    // report 1.62.
    EXPECT_EQ(r.LoggerVersion(), c.after) << c.name;
    EXPECT_EQ(r.LinesReceived(), c.flashed ? lines : 0) << c.name;
    EXPECT_EQ(r.rig.SawMessage("Flash ("), c.flashed) << c.name;
    if (c.flashed) {
        // The logger is identified again after its flash and found current.
        EXPECT_GE(r.rig.Count(tCheckQLRFirmware) + r.rig.Count(tQLR9Type), 2) << c.name;
        EXPECT_EQ(r.rig.thr.FirmwareState(), fwActual) << c.name;
        // Every flashed case starts from 1.62, so the version recorded before the flash is 1 * 100
        // + 62 = 162.
        EXPECT_EQ(r.rig.thr.Info().fw_bef * 100 + r.rig.thr.Info().sub_bef, 162) << c.name;
    }
    // A forced flash counts once. The engine must clear the flag whether or not it flashed.
    EXPECT_FALSE(r.rig.thr.Settings().ForceQLRFw) << "used once: " << c.name;
}

// Firmware 1.62 on hardware 55 is the starting point shared by the qlr4 cases.
const std::string kQlr4 = "kind = qlr4\nserial = 94000101\nfirmware = 1.62\nhw = 55\n";
// Force gets past other hardware and firmware 9, but not an older or equal file. A qlr3 logger
// takes QLR3.txt even though QLR.txt is newer. A qlr97 logger takes QLR97.txt only with F97 set.
INSTANTIATE_TEST_SUITE_P(
    Logger, FirmwareFlash,
    ::testing::Values(
        TFlashCase{"to_a_multiple_of_ten", kQlr4, {"QLR.txt 55 1 70"}, false, false, {1, 70}, true},
        TFlashCase{"small_step_kept", kQlr4, {"QLR.txt 55 1 63"}, false, false, {1, 62}, false},
        TFlashCase{"ten_or_more_above", kQlr4, {"QLR.txt 55 1 75"}, false, false, {1, 75}, true},
        TFlashCase{"older_file_kept", kQlr4, {"QLR.txt 55 1 60"}, false, false, {1, 62}, false},
        TFlashCase{"small_step_forced", kQlr4, {"QLR.txt 55 1 63"}, true, false, {1, 63}, true},
        TFlashCase{"other_hardware_kept", kQlr4, {"QLR.txt 52 1 70"}, false, false, {1, 62}, false},
        TFlashCase{"other_hardware_forced", kQlr4, {"QLR.txt 52 1 70"}, true, false, {1, 70}, true},
        TFlashCase{"firmware_9_kept", kQlr4, {"QLR.txt 55 9 70"}, false, false, {1, 62}, false},
        TFlashCase{"firmware_9_forced", kQlr4, {"QLR.txt 55 9 70"}, true, false, {9, 70}, true},
        TFlashCase{"qlr3_takes_its_file",
                   "kind = qlr3\nserial = 93000201\nfirmware = 1.62\nhw = 52\n",
                   {"QLR3.txt 52 1 70", "QLR.txt 52 1 80"},
                   false,
                   false,
                   {1, 70},
                   true},
        TFlashCase{"nbiot_with_F97_takes_its_file",
                   "kind = qlr97\nserial = 97000501\nfirmware = 1.62\n",
                   {"QLR97.txt 97 1 90", "QLR.txt 97 1 80"},
                   false,
                   true,
                   {1, 90},
                   true},
        TFlashCase{"nbiot_without_F97_takes_the_generic_file",
                   "kind = qlr97\nserial = 97000501\nfirmware = 1.62\n",
                   {"QLR97.txt 97 1 90", "QLR.txt 97 1 80"},
                   false,
                   false,
                   {1, 80},
                   true}),
    [](const auto& p) { return std::string(p.param.name); });

// The settings name the firmware files below the application folder: a "fw/QLR.txt" in the
// folder the program was started from is no firmware of ours and flashes nothing.
TEST(FirmwareFlashSteps, FilesComeOnlyFromTheApplicationsFirmwareFolder) {
    // NUVAR_HOME is pointed at one scratch folder and the working folder at another. This lets the
    // same relative path, "fw/QLR.txt", exist in either one.
    TScratch home("fwhome"), cwd("fwcwd");
    // The old NUVAR_HOME is kept so it can be put back once both runs are over.
    const std::string oldHome = std::getenv("NUVAR_HOME") ? std::getenv("NUVAR_HOME") : "";
    ::setenv("NUVAR_HOME", home.path.c_str(), 1);
    const fs::path oldCwd = fs::current_path();
    fs::current_path(cwd.path);
    for (const bool inAppFolder : {false, true}) {
        SCOPED_TRACE(inAppFolder ? "in the application folder" : "in the working folder");
        // Only one of the two folders holds the file in each run. Only the run with the file in
        // NUVAR_HOME/fw may flash.
        test::WriteFile((inAppFolder ? home.path : cwd.path) / "fw" / "QLR.txt",
                        QlrFirmware(55, 1, 70));
        TLoggerRig r(LoggerScenario(kQlr4));
        r.set.QlrFirmware = "fw/QLR.txt";
        r.rig.Start(r.set);
        ASSERT_TRUE(r.rig.WaitDownloads(1));
        EXPECT_EQ(r.LoggerVersion(), inAppFolder ? std::make_pair(1, 70) : std::make_pair(1, 62));
        EXPECT_EQ(r.rig.SawMessage("Flash ("), inAppFolder);
    }
    // The working folder and NUVAR_HOME are put back so the tests that follow see the process as
    // it was.
    fs::current_path(oldCwd);
    if (oldHome.empty())
        ::unsetenv("NUVAR_HOME");
    else
        ::setenv("NUVAR_HOME", oldHome.c_str(), 1);
}

TEST(FirmwareFlashSteps, LineTransferThroughRepeatsAndFaultPatterns) {
    // Lines the logger does not answer are sent again, replies that end in the adapter's fault
    // pattern are asked again: the logger still gets every line exactly once.
    TLoggerRig r(
        LoggerScenario(kQlr4, "seed = 5\nrepeat = 0.15\nnoanswer = 0.25\nqdxbug = 0.15\n"));
    // Sixty body lines make 62 in all, which gives the faults room to strike several times.
    r.Write("QLR.txt", QlrFirmware(55, 1, 80, 60));
    r.rig.Start(r.set);
    ASSERT_TRUE(r.rig.RunUntil([&] { return r.LoggerVersion() == std::make_pair(1, 80); }, 30s));
    // Despite the repeats, the logger must have taken each of the 62 lines exactly once.
    EXPECT_EQ(r.LinesReceived(), 62);
    // After the flash, the logger must be identified again.
    ASSERT_TRUE(r.rig.RunUntil([&] { return r.rig.Count(tCheckQLRFirmware) >= 2; }, 30s));
}

TEST(FirmwareFlashSteps, AFileThatFailsItsChecksIsNeverSent) {
    TLoggerRig r(LoggerScenario(kQlr4));
    // The record line is 121 characters, over the 96 a frame allows. ForceQLRFw shows that forcing
    // a flash does not get past the file check.
    r.Write("QLR.txt", "QLR TUP*55.01.70\r\n:" + std::string(120, '0') + "\r\n:00000001FF\r\n");
    r.set.ForceQLRFw = true;
    r.rig.Start(r.set);
    ASSERT_TRUE(r.rig.WaitDownloads(1));
    EXPECT_EQ(r.LinesReceived(), 0);
    EXPECT_EQ(r.LoggerVersion(), std::make_pair(1, 62));
    EXPECT_GE(r.rig.Count(tSkipQLRFirmware), 1);
    // The message names the file and begins with the reason, so a user can tell which line to fix.
    EXPECT_TRUE(r.rig.SawMessage("Logger firmware file " + r.File("QLR.txt") + ": line 2 is too"));
    EXPECT_FALSE(r.rig.SawMessage("Flash ("));
}

// The first run has flashing on but no file; the second has a file but flashing off. Each run must
// count a skip and send nothing.
TEST(FirmwareFlashSteps, SkippedWithoutAFileOrWhenSwitchedOff) {
    for (const bool switchedOff : {false, true}) {
        TLoggerRig r(LoggerScenario(kQlr4));
        if (switchedOff) r.Write("QLR.txt", QlrFirmware(55, 1, 70));
        r.set.FlashFirmware = !switchedOff;
        r.rig.Start(r.set);
        ASSERT_TRUE(r.rig.WaitDownloads(1));
        EXPECT_GE(r.rig.Count(tSkipQLRFirmware), 1) << switchedOff;
        EXPECT_EQ(r.LinesReceived(), 0) << switchedOff;
    }
}

// The file written always carries the logger's own version, so nothing is due. What is checked is
// only the event the engine reports for each version.
TEST(FirmwareFlashSteps, OldAndSpecialLoggersAreReportedAfterTheCheck) {
    struct TCase {
        int fw, sub;
        TDevState event;
    };
    for (const TCase& c : {TCase{1, 29, tQLR96Error}, TCase{0, 50, tQLR96Error},
                           TCase{9, 10, tQLR9Type}, TCase{1, 30, tCheckQLRFirmware}}) {
        char logger[96];
        std::snprintf(logger, sizeof logger, "kind = qlr4\nserial = 94000101\nfirmware = %d.%02d\n",
                      c.fw, c.sub);
        TLoggerRig r(LoggerScenario(logger));
        r.Write("QLR.txt", QlrFirmware(55, c.fw, c.sub));
        r.rig.Start(r.set);
        // Too old a logger goes back to the adapter start and is reported again.
        const int times = c.event == tQLR96Error ? 2 : 1;
        EXPECT_TRUE(r.rig.RunUntil([&] { return r.rig.Count(c.event) >= times; }, 20s))
            << c.fw << "." << c.sub;
        EXPECT_EQ(r.LinesReceived(), 0);
    }
}

// --- Flashing on request, outside the loop ----------------------------------------------------

TEST(FirmwareOnRequest, FlashQLRFirmwareRefusesBadFilesAndSendsGoodOnes) {
    // The settings are handed over directly because this path runs outside the main loop.
    TLoggerRig r(LoggerScenario(kQlr4));
    r.rig.thr.SetSettings(r.set);
    // The version "55.01" is cut short, so the file must be refused before anything reaches the
    // logger.
    r.Write("bad.txt", "QLR TUP*55.01\r\n:10\r\n");
    EXPECT_FALSE(r.rig.thr.FlashQLRFirmware(r.File("bad.txt")));
    EXPECT_NE(r.rig.thr.FirmwareError().find("carries no version"), std::string::npos);
    // The wording of this message differs from the file check's "does not exist", and the test
    // asserts it as it stands.
    EXPECT_FALSE(r.rig.thr.FlashQLRFirmware(r.File("none.txt")));
    EXPECT_NE(r.rig.thr.FirmwareError().find("doesnt exist"), std::string::npos);
    EXPECT_EQ(r.LinesReceived(), 0);

    // Five body lines make 7 in all.
    r.Write("QLR.txt", QlrFirmware(55, 1, 66, 5));
    std::vector<int32_t> progress;
    EXPECT_TRUE(r.rig.thr.FlashQLRFirmware(r.File("QLR.txt")));
    // The progress reports are collected from the bar queue. Only tProBar entries count.
    while (auto b = r.rig.bar.TryGet())
        if (b->typ == tProBar) progress.push_back(b->pos);
    EXPECT_EQ(r.LoggerVersion(), std::make_pair(1, 66));
    EXPECT_EQ(r.LinesReceived(), 7);
    ASSERT_FALSE(progress.empty());
    // The first report is the negative line count, -7, and the last is 0.
    EXPECT_EQ(progress.front(), -7);
    EXPECT_EQ(progress.back(), 0);
}

TEST(FirmwareOnRequest, DoCheckQLRFirmwareWithAndWithoutAFile) {
    TLoggerRig r(LoggerScenario(kQlr4));
    r.rig.thr.SetSettings(r.set);
    // A missing file is a check that fails, not an exception that ends the engine.
    EXPECT_FALSE(r.rig.thr.DoCheckQLRFirmware());
    EXPECT_EQ(r.rig.thr.FirmwareState(), fwFileNotExists);
    r.Write("QLR.txt", QlrFirmware(55, 1, 70));
    EXPECT_TRUE(r.rig.thr.DoCheckQLRFirmware());
    // The 1.70 file is due against 1.62, so the first check that finds it flashes.
    EXPECT_EQ(r.rig.thr.FirmwareState(), fwFlashedOK);
    EXPECT_EQ(r.LoggerVersion(), std::make_pair(1, 70));
    // A second check finds the logger already at 1.70, so it reports fwActual and does not flash.
    EXPECT_TRUE(r.rig.thr.DoCheckQLRFirmware());
    EXPECT_EQ(r.rig.thr.FirmwareState(), fwActual);
}

// --- The adapter ------------------------------------------------------------------------------

struct TAdapterCase {
    const char* name;
    int adapterHw;
    // -1 means no image file is written.
    int fileFw; // -1: no file
    // True makes the image with a different pass phrase from the one in the settings.
    bool otherPhrase;
    bool force;
    int fwAfter;
    bool flashed;
};

class AdapterFlash : public ::testing::TestWithParam<TAdapterCase> {};

TEST_P(AdapterFlash, CheckedAndFlashedThroughTheLoader) {
    const TAdapterCase& c = GetParam();
    char adapter[64];
    // %02X turns 0xD1 into "D1". The adapter starts at firmware 26, which the cases treat as 0x26.
    std::snprintf(adapter, sizeof adapter, "[adapter]\nhw = %02X\nfw = 26\n", c.adapterHw);
    TLoggerRig r(
        sim::ParseScenario(std::string(adapter) + "[logger]\nkind = qlr4\nstart = -1\ndays = 1\n"));
    // TauFile builds an adapter image for firmware fileFw. With otherPhrase it uses a different
    // phrase of the same length, which the engine must not flash.
    if (c.fileFw >= 0)
        r.Write("nuvar.tau",
                test::TauFile(static_cast<uint8_t>(c.fileFw),
                              c.otherPhrase ? "another phrase of 26 chars" : test::kTestPhrase));
    r.set.TauPassphrase = test::kTestPhrase;
    r.set.ForceQDXFw = c.force;
    // The run is only watched until the engine asks for a logger, which comes after the adapter
    // step.
    r.set.ReadDevice = false;
    r.rig.Start(r.set);
    ASSERT_TRUE(r.rig.RunUntil([&] {
        return r.rig.SawMessage("Contact QLR sensor with QDX adapter, please !");
    })) << c.name;
    // The engine is stopped first, so the adapter's firmware and the counts cannot change while
    // they are compared.
    r.rig.thr.Shutdown();
    EXPECT_EQ(r.rig.bus->AdapterFw(), c.fwAfter) << c.name;
    EXPECT_EQ(r.rig.Count(tFlashQDXOK), c.flashed ? 1 : 0) << c.name;
    EXPECT_EQ(r.rig.SawMessage("QDX flashed OK"), c.flashed) << c.name;
    // The image's four records went out as acknowledged loader frames.
    EXPECT_EQ(r.rig.thr.Link()->fTupoFirmware.size(), c.flashed ? 4u : 0u) << c.name;
    if (c.flashed) {
        EXPECT_TRUE(r.rig.SawMessage("Flashing new firmware [$D1][$" +
                                     ByteToHex(static_cast<uint8_t>(c.fileFw)) + "]"));
    }
    // A missing image must be reported both as an event and as a message.
    if (c.fileFw < 0) {
        EXPECT_GE(r.rig.Count(tQdx24Error), 1);
        EXPECT_TRUE(r.rig.SawMessage("QDX firmware doesnt exists"));
    }
    // ForceQDXFw counts once, like ForceQLRFw.
    EXPECT_FALSE(r.rig.thr.Settings().ForceQDXFw) << c.name;
}

// Force reflashes the same image. It does not flash an older one (0x19) or one for other hardware
// (0xC0).
INSTANTIATE_TEST_SUITE_P(
    Adapter, AdapterFlash,
    ::testing::Values(TAdapterCase{"newer_image", 0xD1, 0x27, false, false, 0x27, true},
                      TAdapterCase{"same_image", 0xD1, 0x26, false, false, 0x26, false},
                      TAdapterCase{"older_image", 0xD1, 0x25, false, false, 0x26, false},
                      TAdapterCase{"same_image_forced", 0xD1, 0x26, false, true, 0x26, true},
                      TAdapterCase{"older_image_forced", 0xD1, 0x19, false, true, 0x26, false},
                      TAdapterCase{"another_pass_phrase", 0xD1, 0x27, true, false, 0x26, false},
                      TAdapterCase{"no_file", 0xD1, -1, false, false, 0x26, false},
                      TAdapterCase{"other_hardware_forced", 0xC0, 0x27, false, true, 0x26, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(AdapterFlashLock, OneFlashAtATimeInTheProcess) {
    TLoggerRig r(sim::ParseScenario("[logger]\nkind = qlr4\nstart = -1\ndays = 1\n"));
    r.Write("nuvar.tau", test::TauFile(0x27));
    r.set.TauPassphrase = test::kTestPhrase;
    r.set.ReadDevice = false;
    // The test holds the process-wide lock itself, so the engine must reach the adapter step and
    // wait there.
    std::unique_lock held(AdapterFlashLock());
    r.rig.Start(r.set);
    ASSERT_TRUE(r.rig.RunUntil([&] { return r.rig.Count(tAdapterOK) > 0; }));
    std::this_thread::sleep_for(300ms);
    // Poll pulls the engine's messages into the host before they are checked.
    r.rig.host.Poll();
    EXPECT_EQ(r.rig.bus->AdapterFw(), 0x26);
    // No request for a logger has come yet, which shows the engine is still waiting at the flash
    // step.
    EXPECT_FALSE(r.rig.SawMessage("Contact QLR sensor"));
    // Once the lock is free, the waiting flash must go ahead to 0x27.
    held.unlock();
    ASSERT_TRUE(r.rig.RunUntil([&] { return r.rig.Count(tFlashQDXOK) > 0; }));
    EXPECT_EQ(r.rig.bus->AdapterFw(), 0x27);
}

// --- The NB-IoT firmware from the update server -----------------------------------------------

class Qlr97Download : public ::testing::Test {
protected:
    // The rig is a member built with the fixture, so it exists before NUVAR_HOME changes here.
    // Only its settings are set now.
    void SetUp() override {
        if (const char* old = std::getenv("NUVAR_HOME")) oldHome = old;
        ::setenv("NUVAR_HOME", home.path.c_str(), 1);
        fs::create_directories(home.path / "www");
        server = std::make_unique<test::TTestServer>(home.path / "www", home.path / "certs", false);
        TThrSettings s;
        // The firmware address is derived from this update path, giving /nuvar/qlr97/QLR97.txt on
        // the same server.
        s.UpdatePath = server->Url("nuvar/update/proj2.INF");
        rig.thr.SetSettings(s);
    }
    void TearDown() override {
        // The server is stopped before the environment is put back.
        server.reset();
        if (oldHome.empty())
            ::unsetenv("NUVAR_HOME");
        else
            ::setenv("NUVAR_HOME", oldHome.c_str(), 1);
    }
    void Serve(const std::string& text) const {
        // This is the file that the address derived from UpdatePath points to.
        test::WriteFile(home.path / "www" / "nuvar" / "qlr97" / "QLR97.txt", text);
    }
    // "fw/QLR97.txt" resolves below NUVAR_HOME, so this is the file a download replaces.
    fs::path Local() const { return home.path / "fw" / "QLR97.txt"; }

    TScratch home{"qlr97"};
    std::string oldHome;
    std::unique_ptr<test::TTestServer> server;
    TRig rig{sim::LoadScenario("qlr97")};
};

TEST_F(Qlr97Download, NewerFileReplacesTheLocalOne) {
    const std::string web = QlrFirmware(97, 1, 80);
    Serve(web);
    test::WriteFile(Local(), QlrFirmware(97, 1, 70));
    // The served 1.80 file is newer than the local 1.70 file, so it must be taken.
    EXPECT_TRUE(rig.thr.DownloadQlr97Firmware("fw/QLR97.txt"));
    rig.host.Poll();
    EXPECT_EQ(test::ReadFile(Local()), web);
    // LocalVersion is expected to keep 70, the version the local file had before it was replaced.
    EXPECT_EQ(rig.thr.LocalVersion().Sub, 70);
    EXPECT_TRUE(rig.SawMessage("Download: 1.80 test build"));
    EXPECT_TRUE(rig.SawMessage("Upgraded to 1.80"));
    EXPECT_EQ(server->Requests().back(), "/nuvar/qlr97/QLR97.txt");
}

TEST_F(Qlr97Download, MissingOrJunkFilesReplaceNothing) {
    const std::string local = QlrFirmware(97, 1, 70);
    test::WriteFile(Local(), local);
    // Nothing is served yet, so the request must fail with "not found".
    EXPECT_FALSE(rig.thr.DownloadQlr97Firmware("fw/QLR97.txt"));
    rig.host.Poll();
    EXPECT_TRUE(rig.SawMessage(server->Url("nuvar/qlr97/QLR97.txt") + " not found"));
    // The page is served but has no firmware header, so it must be refused by content.
    Serve("<html>Not here</html>\n");
    EXPECT_FALSE(rig.thr.DownloadQlr97Firmware("fw/QLR97.txt"));
    rig.host.Poll();
    EXPECT_TRUE(
        rig.SawMessage(server->Url("nuvar/qlr97/QLR97.txt") + " is not a logger firmware file"));
    // Neither failure may touch the local file.
    EXPECT_EQ(test::ReadFile(Local()), local);
    EXPECT_EQ(rig.Count(TCheckQLRWebReplaced), 0);
}

// --- nuvar-cli ---------------------------------------------------------------------------------

class FirmwareCli : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* old = std::getenv("NUVAR_HOME")) oldHome = old;
        ::setenv("NUVAR_HOME", home.path.c_str(), 1);
        ::unsetenv("NUVAR_TAU_PASSPHRASE");
    }
    void TearDown() override {
        ::unsetenv("NUVAR_TAU_PASSPHRASE");
        if (oldHome.empty())
            ::unsetenv("NUVAR_HOME");
        else
            ::setenv("NUVAR_HOME", oldHome.c_str(), 1);
    }
    std::string Path(const std::string& name) const { return (home.path / name).string(); }
    TScratch home{"fwcli"};
    std::string oldHome;
};

TEST_F(FirmwareCli, FlashLogger) {
    test::WriteFile(Path("QLR.txt"), QlrFirmware(55, 1, 70));
    // The sim:qlr4 logger is 94000101 at 1.62 on hardware 55.
    TCliResult r = RunCli({"--adapter", "sim:qlr4", "flash-logger", Path("QLR.txt")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Logger 94000101 flashed: 1.62 -> 1.70"), std::string::npos) << r.out;

    test::WriteFile(Path("other.txt"), QlrFirmware(52, 1, 70));
    r = RunCli({"--adapter", "sim:qlr4", "flash-logger", Path("other.txt")});
    // Exit status 1 marks a refusal. A file for hardware 52 goes in only with --force.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is not the file's hardware 52"), std::string::npos) << r.err;
    r = RunCli({"--adapter", "sim:qlr4", "flash-logger", "--force", Path("other.txt")});
    EXPECT_EQ(r.status, 0) << r.err;

    test::WriteFile(Path("bad.txt"), "firmware\n");
    r = RunCli({"--adapter", "sim:qlr4", "flash-logger", Path("bad.txt")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("its first line has no \"TUP\""), std::string::npos) << r.err;
    test::WriteFile(Path("alone.txt"), "[adapter]\nhw = D1\n");
    // alone.txt defines an adapter without a logger. --wait 0.3 keeps the wait for an answer
    // short.
    r = RunCli({"--adapter", "sim:" + Path("alone.txt"), "flash-logger", "--wait", "0.3",
                Path("QLR.txt")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No logger answered"), std::string::npos) << r.err;
}

TEST_F(FirmwareCli, FlashAdapter) {
    // The passphrase variable was cleared in SetUp, so this first run must stop for lack of one.
    TCliResult r = RunCli({"--adapter", "sim:qlr4", "flash-adapter"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No pass phrase"), std::string::npos) << r.err;
    ::setenv("NUVAR_TAU_PASSPHRASE", test::kTestPhrase.c_str(), 1);
    r = RunCli({"--adapter", "sim:qlr4", "flash-adapter"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("does not exist"), std::string::npos) << r.err;

    // An image at the adapter's own 0x26 is current. Without --force it is only reported, not
    // flashed.
    test::WriteFile(home.path / "fw" / "nuvar.tau", test::TauFile(0x26));
    r = RunCli({"--adapter", "sim:qlr4", "flash-adapter"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Adapter HW=$D1, FW=$26 is current (newest in the file: $26)"),
              std::string::npos)
        << r.out;
    r = RunCli({"--adapter", "sim:qlr4", "flash-adapter", "--force"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Adapter flashed: HW=$D1, FW=$26 -> $26"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Flashing went OK"), std::string::npos) << r.err;

    // An older image goes in only when asked for by name.
    test::WriteFile(home.path / "fw" / "nuvar.tau", test::TauFile(0x19));
    // --force alone does not downgrade: 0x19 needs --allow-downgrade, and nothing may be flashed
    // before the refusal.
    r = RunCli({"--adapter", "sim:qlr4", "flash-adapter", "--force"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("$19 is older than the adapter's $26"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Adapter flashed"), std::string::npos) << r.out;
    r = RunCli({"--adapter", "sim:qlr4", "flash-adapter", "--force", "--allow-downgrade"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Adapter flashed: HW=$D1, FW=$26 -> $19"), std::string::npos) << r.out;

    // This image is made with a phrase other than the one set above, so even forced it must end in
    // "Flash QDX error".
    test::WriteFile(home.path / "fw" / "nuvar.tau",
                    test::TauFile(0x27, "another phrase of 26 chr"));
    r = RunCli({"--adapter", "sim:qlr4", "flash-adapter", "--force"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Flash QDX error"), std::string::npos) << r.err;
}

} // namespace
} // namespace nuvar
