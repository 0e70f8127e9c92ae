// The production loop: a new logger's pass end to end against the simulated adapter, the ways a
// pass fails, the dendrometer's AD walk, the firmware tail, the test after the erase judged per
// logger, the exact commands of a pass against a scripted peer, and nuvar-cli production.
#include "cli_run.h"
#include "engine/production.h"
#include "engine_rig.h"
#include "fakes/script_link.h"
#include "update_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace nuvar {
namespace {

using enginetest::TRig;
using enginetest::TScratch;
using namespace std::chrono_literals;

// A logger firmware file of hardware hw and version fw.sub with `body` firmware lines and the
// end-of-file line the logger answers with its new version.
std::string QlrFirmware(int hw, int fw, int sub, int body = 2) {
    char head[64];
    std::snprintf(head, sizeof head, "QLR TUP*%02d.%02d.%02d;production\r\n", hw, fw, sub);
    std::string out = head;
    for (int i = 0; i < body; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, ":10%04X00%08X%08X\r\n", i * 16, i, ~i);
        out += line;
    }
    return out + ":00000001FF\r\n";
}

// Waits when the hour is about to change: the test after the erase compares the hour.
void AwayFromTheHour() {
    const TDateParts p = DecodeDateTime(NowUtc());
    if (p.minute == 59 && p.second >= 40)
        std::this_thread::sleep_for(std::chrono::seconds(62 - p.second));
}

// The engine in the production loop over the simulator, with the firmware files it needs.
struct TProRig {
    // Before the rig: the engine thread records into them until the rig stops it.
    std::mutex fCmdLock;
    std::vector<std::string> fCmds;
    TRig rig;
    TThrSettings set = enginetest::DefaultSettings();

    explicit TProRig(const std::string& scenario) : rig(sim::ParseScenario(scenario)) {
        test::WriteFile(rig.dir / "nuvar.tau", test::TauFile(0x26));
        test::WriteFile(rig.dir / "QLR.txt", QlrFirmware(55, 1, 70));
        set.QdxFirmware = (rig.dir / "nuvar.tau").string();
        set.TauPassphrase = test::kTestPhrase;
        set.QlrFirmware = (rig.dir / "QLR.txt").string();
        set.FlashFirmware = true;
        set.ShowMicro = false;
        set.ChangeMode = true;
        set.MeteoIndex = 2;
        set.proSetupSerial = true;
        set.proSerialNumber = "94123456";
        set.proDeleteDevice = true;
        rig.thr.SetLoopType(ltProduction);
    }
    // The text commands the simulated logger received.
    void RecordCommands() {
        rig.bus->SetTrace([this](const std::string& line) {
            const size_t a = line.find(": \""), b = line.find("\" -> ");
            if (line.rfind("  logger ", 0) != 0 || a == std::string::npos || b == std::string::npos)
                return;
            std::lock_guard lock(fCmdLock);
            fCmds.push_back(line.substr(a + 3, b - a - 3));
        });
    }
    std::vector<std::string> Commands() {
        std::lock_guard lock(fCmdLock);
        return fCmds;
    }
    bool RunPasses(int n) {
        rig.Start(set);
        return rig.RunUntil([&] { return rig.Count(tFinal) >= n; }, 30s);
    }
    template <class F> auto Logger(F f) {
        decltype(f(std::declval<sim::TSimLogger&>())) v{};
        rig.bus->WithLogger(0, [&](sim::TSimLogger& l) { v = f(l); });
        return v;
    }
    int Failures() const {
        return static_cast<int>(
            std::count_if(rig.states.begin(), rig.states.end(),
                          [](TDevState s) { return ProductionVerdict(s) == pvFail; }));
    }
    // `order` happened in this order (other events between them).
    bool InOrder(const std::vector<TDevState>& order) const {
        size_t i = 0;
        for (TDevState s : rig.states)
            if (i < order.size() && s == order[i]) ++i;
        return i == order.size();
    }
};

const std::string kNewQlr4 = "[logger]\nkind = qlr4\nserial = 00000000\nnew = yes\n"
                             "firmware = 1.62\nhw = 55\nstart = -3\ndays = 3\nled = off\n";

TEST(Production, NewLoggerPassEndToEnd) {
    AwayFromTheHour();
    TProRig r(kNewQlr4);
    ASSERT_TRUE(r.RunPasses(1));
    EXPECT_TRUE(
        r.InOrder({tInitmTest, tAdapterOK, tFirmwareQdxOK, tHead, tCheckQLRFirmware, tHead,
                   tSetTimeOK, tInfo, tMeteo, tGetTimeOK, tTestTimeOK, tSetMeteoOK, tSetLedOK,
                   tSetSerialOk, tSetBookmarkOK, tDeleteOk, tTestAfterDeleteOk, tFinal}));
    EXPECT_EQ(r.Failures(), 0);
    EXPECT_TRUE(r.rig.SawMessage("Time OK (dlt: "));
    EXPECT_TRUE(r.rig.SawMessage("Flash (")) << "a new logger is always flashed";
    // The logger as the pass left it: flashed, serial written, mode and LED set, memory erased
    // down to the identity, date and mode records it writes afterwards.
    EXPECT_EQ(r.Logger([](sim::TSimLogger& l) { return l.Fw() * 100 + l.Sub(); }), 170);
    EXPECT_EQ(r.Logger([](sim::TSimLogger& l) { return l.Serial(); }), "94123456");
    EXPECT_EQ(r.Logger([](sim::TSimLogger& l) { return l.Mode(); }), 2);
    EXPECT_TRUE(r.Logger([](sim::TSimLogger& l) { return l.Led(); }));
    EXPECT_EQ(r.Logger([](sim::TSimLogger& l) { return l.EndPointer(); }), 24u);
    const TMereni info = r.rig.thr.Info();
    EXPECT_EQ(info.serial, "94123456");
    EXPECT_EQ(info.DevError, dOK);
    EXPECT_EQ(info.Modes, "Meteo");
    // The same logger stays on the adapter: it is not tested again by itself.
    ASSERT_TRUE(r.rig.RunUntil([&] { return r.rig.Count(tReadSameDevice) >= 2; }));
    EXPECT_EQ(r.rig.Count(tFinal), 1);
}

struct TFailCase {
    const char* name;
    std::string logger;  // scenario lines added to the new logger
    double tMin;         // proTMin
    bool frozenClock;    // the simulated clock stands still
    TDevState failure;   // the event that fails the pass
    const char* message; // a text that event carries, or empty
    bool erased;         // the memory was erased all the same
    int fileHw = 55;     // hardware of the firmware file
};

class ProductionFails : public ::testing::TestWithParam<TFailCase> {};

TEST_P(ProductionFails, TheFaultIsReportedAndThePassEnds) {
    const TFailCase& c = GetParam();
    TProRig r(kNewQlr4 + c.logger);
    r.set.proTMin = c.tMin;
    test::WriteFile(r.rig.dir / "QLR.txt", QlrFirmware(c.fileHw, 1, 70));
    if (c.frozenClock) {
        const TDateTime at = NowUtc();
        r.rig.bus->SetClock([at] { return at; });
    }
    const uint32_t end = r.Logger([](sim::TSimLogger& l) { return l.EndPointer(); });
    ASSERT_TRUE(r.RunPasses(1)) << c.name;
    EXPECT_GE(r.rig.Count(c.failure), 1) << c.name;
    if (*c.message) {
        EXPECT_TRUE(r.rig.SawMessage(c.message)) << c.name;
    }
    EXPECT_EQ(r.rig.Count(tDeleteOk), c.erased ? 1 : 0) << c.name;
    if (!c.erased) {
        // Not erased: what the pass wrote (clock and mode records) follows the old history.
        EXPECT_GE(r.Logger([](sim::TSimLogger& l) { return l.EndPointer(); }), end) << c.name;
    }
    EXPECT_EQ(r.rig.Count(tTestAfterDeleteOk), c.erased ? 1 : 0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProductionFails,
    ::testing::Values(
        // 5.25 degrees is exactly representable: equal to the bound is outside it.
        TFailCase{"t1_on_the_bound", "values = 5.25 20 19 1234\n", 5.25, false, t1Err, "", false},
        TFailCase{"t3_too_cold", "values = 21 20 -3 1234\n", 5.2, false, t3Err, "", false},
        TFailCase{"moisture_too_low", "values = 21 20 19 50\n", 5.2, false, tSuspectHum, "", false},
        TFailCase{"serial_refused", "serial_write = no\n", 5.2, false, tSetSerialError,
                  "Set(94123456) != Ret(00000000)", false},
        TFailCase{"clock_stands_still", "", 5.2, true, tTestTimeError, "Time ERR (dlt: 0)", true},
        // Taken away after its readings: its pass ends, nothing is written to the next one.
        TFailCase{"logger_leaves", "leave_after = 15\n", 5.2, false, tDeviceTimeOut, "", false},
        TFailCase{"firmware_of_other_hardware", "", 5.2, false, tSkipQLRFirmware,
                  "Firmware for hardware 56, the logger is 55", false, 56}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Production, ReadingsOutsideTheLimitsKeepTheirFaultInInfo) {
    TProRig r(kNewQlr4 + "values = 21 20 19 50\n");
    ASSERT_TRUE(r.RunPasses(1));
    EXPECT_EQ(r.rig.thr.Info().DevError, dHumError);
    EXPECT_EQ(r.rig.thr.Info().hum, 50);
    EXPECT_EQ(r.rig.Count(tSetSerialOk), 0);
}

// The "H" word after "/" or after "=": the logger may answer either.
TEST(Production, DendrometerWalksItsAdRange) {
    for (const char* form : {"/", "="}) {
        SCOPED_TRACE(form);
        TProRig r("[logger]\nkind = dendro\nserial = 00000000\nnew = yes\nfirmware = 1.62\n"
                  "hw = 55\nvalues = 16.25 0 0 15000\n"
                  "ad_walk = 00FF 7000 2000 2000 8000 9000 00FF\nh_form = " +
                  std::string(form) + "\n");
        r.set.SetupAD = true;
        r.set.proSetupSerial = false;
        r.set.proDeleteDevice = false;
        ASSERT_TRUE(r.RunPasses(1));
        // 00FF starts the walk; 7000 is above the low mark, 2000 below it twice, 8000 and 9000
        // above the high mark, and 00FF ends it.
        EXPECT_TRUE(r.InOrder({tInfoAD, tAdPrejezd, tAdPrejezd, tADLow, tADLow, tADHigh, tAD255,
                               tAD255, tMeteo, tFinal}));
        EXPECT_EQ(r.rig.Count(tAdPrejezd), 2);
        EXPECT_EQ(r.rig.thr.Info().ADVal, 0xFF);
        EXPECT_EQ(r.Failures(), 0);
    }
}

TEST(Production, ThermometerWithSetupAdIsNotWalked) {
    TProRig r("[logger]\nkind = thermo\nserial = 00000000\nnew = yes\nfirmware = 1.62\n"
              "hw = 55\nvalues = 18.5 0 0 0\n");
    r.set.SetupAD = true;
    r.set.proDeleteDevice = false;
    ASSERT_TRUE(r.RunPasses(1));
    EXPECT_EQ(r.rig.Count(tAdPrejezd) + r.rig.Count(tADLow), 0);
    EXPECT_EQ(r.rig.Count(tSetSerialOk), 1);
}

TEST(Production, CurrentLoggerGetsOnlyTheFirmwareEndLine) {
    TProRig r("[logger]\nkind = qlr4\nserial = 94000101\nfirmware = 1.70\nhw = 55\n");
    r.set.FlashFirmware = false;
    r.set.proSetupSerial = false;
    r.set.proDeleteDevice = false;
    r.RecordCommands();
    ASSERT_TRUE(r.RunPasses(1));
    std::vector<std::string> firmware;
    for (const std::string& c : r.Commands())
        if (c.rfind(":", 0) == 0 || c.find("TUP") != std::string::npos) firmware.push_back(c);
    EXPECT_EQ(firmware, std::vector<std::string>{":00000001FF"});
    EXPECT_EQ(r.rig.thr.FirmwareState(), fwActual);
    EXPECT_FALSE(r.rig.SawMessage("Flash ("));
}

TEST(Production, HostAsksForTheMemoryCheckAndTheFirmwareTail) {
    TProRig r("[logger]\nkind = qlr4\nserial = 94000101\nfirmware = 1.70\nhw = 55\n"
              "start = -2\ndays = 2\n");
    r.set.FlashFirmware = false;
    r.set.proSetupSerial = false;
    r.set.proDeleteDevice = false;
    r.RecordCommands();
    ASSERT_TRUE(r.RunPasses(1));
    const int infos = r.rig.Count(tInfo);
    TThrSettings s = r.set;
    s.ReflashFirmware = true;
    r.rig.thr.SetSettings(s);
    ASSERT_TRUE(r.rig.RunUntil([&] { return r.rig.Count(tReadSameDevice) >= 1; }));
    r.rig.thr.SetDevState(tOverFlow);
    ASSERT_TRUE(r.rig.RunUntil([&] { return r.rig.Count(tFinal) >= 2; }));
    EXPECT_EQ(r.rig.Count(tInfo), infos + 1);
    EXPECT_GT(r.rig.thr.Info().iCount, 0u) << "the memory was scanned";
    const auto cmds = r.Commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), ":00000001FF"), 2)
        << "the end line at the firmware check and as the tail test";
}

// The tail test is tried a few times like the other writes, then the pass ends and says why:
// with the logger gone, and with a logger whose answer has no "TUP".
TEST(Production, FirmwareTailTestIsBoundedAndReported) {
    const struct {
        const char* name;
        bool loggerGone;
        const char* lastLine; // of the firmware file
        const char* why;
    } cases[] = {
        {"logger gone", true, ":00000001FF", "Firmware tail test: the logger did not answer"},
        {"no TUP", false, "XYZ", "Firmware tail test failed: @?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TProRig r("[logger]\nkind = qlr4\nserial = 94000101\nfirmware = 1.70\nhw = 55\n"
                  "start = -2\ndays = 2\n");
        r.set.FlashFirmware = false;
        r.set.proSetupSerial = false;
        r.set.proDeleteDevice = false;
        ASSERT_TRUE(r.RunPasses(1));
        test::WriteFile(r.rig.dir / "tail.txt",
                        std::string("QLR TUP*55.01.70;x\r\n") + c.lastLine + "\r\n");
        TThrSettings s = r.set;
        s.QlrFirmware = (r.rig.dir / "tail.txt").string();
        r.rig.thr.SetSettings(s);
        ASSERT_TRUE(r.rig.RunUntil([&] { return r.rig.Count(tReadSameDevice) >= 1; }));
        if (c.loggerGone) r.rig.bus->PutLogger(-1);
        const auto start = std::chrono::steady_clock::now();
        r.rig.thr.SetDevState(tReflash);
        ASSERT_TRUE(r.rig.RunUntil([&] { return r.rig.Count(tFinal) >= 2; }, 15s));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_TRUE(r.rig.SawMessage(c.why));
        EXPECT_EQ(r.rig.Count(tReflash), 0);
    }
}

TEST(Production, MissingAdapterFirmwareEndsTheLoop) {
    TProRig r(kNewQlr4);
    r.set.QdxFirmware = (r.rig.dir / "none.tau").string();
    r.rig.Start(r.set);
    ASSERT_TRUE(r.rig.RunUntil([&] { return r.rig.thr.DevState() == tError; }));
    std::this_thread::sleep_for(300ms);
    r.rig.host.Poll();
    EXPECT_TRUE(r.rig.SawMessage("Firmware pro QDX adapter nebyl nalezen"));
    // Ended, not started over and over.
    EXPECT_EQ(r.rig.Count(tInitmTest), 1);
    EXPECT_EQ(r.rig.Count(tHead), 0);
}

// --- Against a scripted peer -----------------------------------------------------------------

using test::Bytes;
using test::Now;
using test::TScriptLink;

// The frame of a logger command, built by hand from the wire layout.
[[gnu::noinline]] test::TBytes LoggerFrameBytes(const std::string& text) {
    test::TBytes f;
    f.reserve(text.size() + 4);
    f.push_back(static_cast<uint8_t>(text.size() + 3));
    f.push_back(0x55);
    f.push_back(0x40);
    for (char c : text)
        f.push_back(static_cast<uint8_t>(c));
    f.push_back(0x0D);
    return f;
}

test::TReply Text(const std::string& reply) {
    return Now(Bytes(reply + "\r."));
}

std::string DateCell(int cell) {
    const std::string now = FormatDateTime("yyyy/mm/dd,hh:nn:ss", NowUtc());
    char addr[16];
    std::snprintf(addr, sizeof addr, "$%06X", cell * 8);
    return std::string("@E=") + addr + ";D;" + now + "+04";
}

// A logger that answers every command of a pass; the "E" replies after the erase are given.
struct TScriptRig {
    TScratch scratch{"production_script"};
    TEngineSession session;
    Thr& thr = session.thr;
    TEngineHost& host = session.host;
    TScriptLink* link = nullptr;
    std::vector<TDevState> states;
    std::vector<std::string> messages;

    explicit TScriptRig(std::vector<test::TReply> eReplies, bool deleteAnswered = true) {
        auto l = std::make_unique<TScriptLink>();
        link = l.get();
        l->On(LoggerFrameBytes(" "), {Text("@QLR4 ^14[4]%01.62&55#        *0")});
        // The serial written is the serial read from then on.
        l->On(LoggerFrameBytes("#"), {Text("@#=00000000"), Text("@#=94123456")});
        l->On(LoggerFrameBytes("L"), {Text("@L=00")});
        l->On(LoggerFrameBytes("W"), {Text("@W.")});
        l->On(LoggerFrameBytes("Q"), {Text("@Q=4D2;158;144;130;0")});
        l->On(LoggerFrameBytes("H"), {Text("@H/04D2")});
        l->On(LoggerFrameBytes("M"), {Text("@M=01"), Text("@M=02")});
        l->On(LoggerFrameBytes("C"),
              {Text("@C=" + FormatDateTime("yyyy/mm/dd,hh:nn:ss", NowUtc()) + "+04")});
        l->On(LoggerFrameBytes("M=02"), {Text("@M=02")});
        l->On(LoggerFrameBytes("L=01"), {Text("@L=01")});
        l->On(LoggerFrameBytes("#=94123456"), {Text("@#=94123456")});
        l->On(LoggerFrameBytes("B=$000000"), {Text("@B=$000000")});
        l->On(LoggerFrameBytes("@"), {deleteAnswered ? Text("@@.") : Now({254})});
        l->On(LoggerFrameBytes("E"), std::move(eReplies));
        thr.SetLink(std::move(l));
        host.OnEvent = [this](const TBar& b) {
            if (b.typ != tLog) return;
            states.push_back(b.devState);
            messages.push_back(b.msg);
        };
        test::WriteFile(scratch.path / "nuvar.tau", test::TauFile(0x26));
        // A newer sub-version, no flashing allowed: nothing of the file is sent.
        test::WriteFile(scratch.path / "QLR.txt", QlrFirmware(55, 1, 70));
        TThrSettings s;
        s.QdxFirmware = (scratch.path / "nuvar.tau").string();
        s.TauPassphrase = test::kTestPhrase;
        s.QlrFirmware = (scratch.path / "QLR.txt").string();
        s.FlashFirmware = false;
        s.proSetTime = false;
        s.ChangeMode = true;
        s.MeteoIndex = 2;
        s.proSetupSerial = true;
        s.proSerialNumber = "94123456";
        s.proDeleteDevice = true;
        thr.SetSettings(s);
        thr.SetLoopType(ltProduction);
    }
    ~TScriptRig() { thr.Shutdown(); }
    int Count(TDevState s) const {
        return static_cast<int>(std::count(states.begin(), states.end(), s));
    }
    bool RunUntil(const std::function<bool()>& pred) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            host.Wait(20ms);
            if (pred()) return true;
        }
        return false;
    }
    // The logger commands sent, in order, as text.
    std::vector<std::string> Commands() const {
        std::vector<std::string> out;
        for (const auto& f : link->Sent) {
            if (f.size() < 4 || f[1] != 0x55 || f[2] != 0x40) continue;
            out.push_back(std::string(reinterpret_cast<const char*>(f.data()), f.size())
                              .substr(3, f.size() - 4));
        }
        return out;
    }
};

const std::string kIdentity = "@E=$000000;&;&55%01.62#94123456";

TEST(ProductionScript, ExactCommandsOfOnePass) {
    TScriptRig r({Text(kIdentity), Text(DateCell(1)), Text("@E=$000010;M;02")});
    r.thr.Start();
    ASSERT_TRUE(r.RunUntil([&] { return r.Count(tFinal) >= 1; }));
    r.thr.Shutdown();
    std::vector<std::string> cmds = r.Commands();
    // The header poll may be repeated before the logger answers it.
    cmds.erase(std::unique(cmds.begin(), cmds.end()), cmds.end());
    // After tFinal the loop polls for the next logger until the shutdown reaches it: those
    // polls are not the pass's.
    while (!cmds.empty() && (cmds.back() == "#" || cmds.back() == " "))
        cmds.pop_back();
    const std::vector<std::string> want = {" ",         "#", "L",    "W",    "Q",    "H",
                                           "M",         "C", "M=02", "M",    "L=01", "#=94123456",
                                           "B=$000000", "@", "E",    "M=02", "M",    "E"};
    // The loop polls the header twice: once to identify, once to check the firmware.
    ASSERT_GE(cmds.size(), want.size());
    std::vector<std::string> tail(cmds.end() - static_cast<long>(want.size()), cmds.end());
    EXPECT_EQ(tail, want);
    EXPECT_EQ(r.Count(tTestAfterDeleteOk), 1);
    EXPECT_EQ(r.Count(tSetSerialOk), 1);
}

TEST(ProductionScript, EraseNotAnsweredFailsThePass) {
    TScriptRig r({Text(kIdentity)}, false);
    r.thr.Start();
    ASSERT_TRUE(r.RunUntil([&] { return r.Count(tFinal) >= 1; }));
    r.thr.Shutdown();
    EXPECT_EQ(r.Count(tDeleteError), kProductionRetries);
    EXPECT_EQ(r.Count(tDeleteOk), 0);
    EXPECT_EQ(r.Count(tTestAfterDeleteOk) + r.Count(tTestAfterDeleteError), 0);
    // Each refusal is the delete command tried a bounded number of times.
    EXPECT_EQ(r.link->SentCount(LoggerFrameBytes("@")),
              static_cast<size_t>(kProductionRetries * kProductionTries));
}

// Two loggers: the first passes its test after the erase; the second shows its identity record
// only at its second reading. What the first one gave must not count for the second.
TEST(ProductionScript, EraseTestJudgesEachLoggerOnItsOwn) {
    TScriptRig r({Text(kIdentity), Text(DateCell(1)), Text("@E=$000010;M;02"),
                  // the second logger
                  Text(DateCell(0)), Text("@E=$000008;?;FFFFFFFFFFFFFFFF"), Text(kIdentity),
                  Text(DateCell(1)), Text("@E=$000010;M;02")});
    r.thr.Start();
    ASSERT_TRUE(r.RunUntil([&] { return r.Count(tFinal) >= 1; }));
    ASSERT_EQ(r.Count(tTestAfterDeleteOk), 1);
    // The same logger stays: the operator starts the next pass.
    ASSERT_TRUE(r.RunUntil([&] { return r.Count(tReadSameDevice) >= 1; }));
    r.thr.SetDevState(tProductionButton);
    ASSERT_TRUE(r.RunUntil([&] { return r.Count(tFinal) >= 2; }));
    r.thr.Shutdown();
    EXPECT_EQ(r.Count(tProductionButton), 1);
    EXPECT_EQ(r.Count(tTestAfterDeleteError), 1) << "the first reading lacks the identity";
    EXPECT_EQ(r.Count(tTestAfterDeleteOk), 2);
}

// --- nuvar-cli production --------------------------------------------------------------------

class ProductionCli : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("HOME", home.path.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home.path / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home.path / "data").c_str(), 1);
        ::setenv("NUVAR_TAU_PASSPHRASE", test::kTestPhrase.c_str(), 1);
        test::WriteFile(home.path / "nuvar.tau", test::TauFile(0x26));
        test::WriteFile(home.path / "QLR.txt", QlrFirmware(55, 1, 70));
    }
    std::string Path(const std::string& name) const { return (home.path / name).string(); }
    std::vector<std::string> Args(const std::string& scenario, std::vector<std::string> more) {
        test::WriteFile(home.path / "sc.txt", scenario);
        std::vector<std::string> a = {"--adapter",
                                      "sim:" + Path("sc.txt"),
                                      "production",
                                      "--adapter-firmware",
                                      Path("nuvar.tau"),
                                      "--firmware",
                                      Path("QLR.txt"),
                                      "--wait",
                                      "20"};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    TScratch home{"production_cli"};
};

TEST_F(ProductionCli, PassAndFailure) {
    AwayFromTheHour();
    TCliResult r = RunCli(Args(
        kNewQlr4, {"--serial", "94123456", "--erase", "--memory-check", "--reflash", "--json"}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.front(), '[') << r.out;
    EXPECT_NE(r.out.find("\"tSetSerialOk\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"tTestAfterDeleteOk\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.rfind("\"tFinal\""), r.out.find("\"tFinal\"")) << "the pass, then the check";
    EXPECT_NE(r.out.find("\"tInfo\"", r.out.find("\"tFinal\"")), std::string::npos)
        << "the memory check after the pass: " << r.out;

    r = RunCli(Args(kNewQlr4 + "values = 21 20 19 50\n", {"--serial", "94123456"}));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("FAIL Soil moisture count below the limit"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("tSuspectHum"), std::string::npos) << "state names stay in --json";
    EXPECT_NE(r.out.find("FAILED"), std::string::npos) << r.out;

    r = RunCli(Args(kNewQlr4, {"--serial", "123"}));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("--serial"), std::string::npos) << r.err;
    r = RunCli(Args(kNewQlr4, {"--t-min", "30", "--t-max", "20"}));
    EXPECT_EQ(r.status, 2) << r.err;
}

} // namespace
} // namespace nuvar
