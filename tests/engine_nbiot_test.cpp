// The NB-IoT logger: status and EEPROM decoding, the status steps and the download of the main
// loop, the schedule and the network introduction of MBurnLoop, and commands handed over by the
// host, against the simulator and against a scripted peer.
#include "engine/nbiot.h"

#include "cli_run.h"
#include "core/datetime.h"
#include "engine_rig.h"
#include "fakes/script_link.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <thread>

namespace nuvar {

// Private steps the tests drive one by one.
class TThrTest {
public:
    static bool StartAdapter(Thr& t) { return t.StartAdapter().Started(); }
    static void ReadMemory97(Thr& t, const std::string& serial, TCapRec& rec) {
        t.fSet = t.Settings();
        t.fInfo.serial = serial;
        t.fInfo.DeviceType = dNuvar4;
        t.ReadMemory97(0, rec);
    }
    static bool Set97StartStop(Thr& t, TDateTime stop, TDateTime start) {
        t.fSet = t.Settings();
        return t.Set97StartStop(stop, start);
    }
};

namespace {

using namespace enginetest;

TDateTime Day(int y, int m, int d) {
    return EncodeDateTime(y, m, d);
}

// --- Decoders ----------------------------------------------------------------------------------

TEST(Nb97Status, RepliesDecodeAsTheLoggerMeansThem) {
    struct TCase {
        const char* reply;
        TStatus97 st;
        const char* name;
        TDateTime start, stop;
        bool ok, wantsS;
    };
    const TCase cases[] = {
        {"@97=P02E240501F250501", p02, "Active", Day(2024, 5, 1), Day(2025, 5, 1), true, false},
        {"@97=P01E240501F250501S", p01, "Paperclip wait", Day(2024, 5, 1), Day(2025, 5, 1), true,
         true},
        {"@97=P00E240501F000000", p00, "Off", Day(2024, 5, 1), 0, false, false},
        // A stop date that is no date is no schedule, though each part is above 0.
        {"@97=P02E240501F251301", p02, "Active", Day(2024, 5, 1), 0, false, false},
        {"@97=P07E000000F250230", pError, "Unknown", 0, 0, false, false},
        {"@97=P0", pError, "Unknown", 0, 0, false, false},
        {"@97=P02EAB0501F25X501", p02, "Active", 0, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        const T97Status s = Decode97Status(c.reply);
        EXPECT_EQ(s.St, c.st);
        EXPECT_EQ(s.Name, c.name);
        EXPECT_EQ(s.Start, c.start);
        EXPECT_EQ(s.Stop, c.stop);
        EXPECT_EQ(s.Ok, c.ok);
        EXPECT_EQ(s.WantsS, c.wantsS);
        EXPECT_EQ(s.Full, std::string(c.reply).substr(4));
    }
    EXPECT_TRUE(No97Part("@."));
    EXPECT_FALSE(No97Part("@97=P02E240501F250501"));
}

TEST(Nb97Eeprom, PagesAndTheirDerivedItems) {
    rEEPROM e;
    DecodeEepromPage(0, "01000C2897000501100200000000016455", e);
    DecodeEepromPage(1, "0001030A000C28000000240501250501", e);
    DecodeEepromPage(2, "898822806660123456781F0E10004201", e);
    DecodeEepromPage(3, "00122A0A0B0C0001000000000751201599", e);
    EXPECT_EQ(e.qlr_status, "01");
    EXPECT_EQ(e.qlr_bookm, "000C28");
    EXPECT_EQ(e.qlr_ID, "97000501");
    EXPECT_EQ(e.qlr_days, "1002");
    EXPECT_EQ(e.qlr_days_ok, "528"); // 02 × 256 + 10: low byte first
    EXPECT_EQ(e.qlr_led, "01");
    EXPECT_EQ(e.qlr_bat, "64");
    EXPECT_EQ(e.nb_reason, "0A");
    EXPECT_EQ(e.nb_emergay, "240501");
    EXPECT_EQ(e.nb_finalday, "250501");
    EXPECT_EQ(e.nb_qccid, "89882280666012345678");
    EXPECT_EQ(e.nb_operator, "01");
    EXPECT_EQ(e.nb_broadcast, "0A0B0C");
    EXPECT_EQ(e.nb_broadcast_ok, "789258"); // 0C0B0A
    EXPECT_EQ(e.nb_broadcastw_ok, "5.502"); // 0x2A × 0.131
    EXPECT_EQ(e.nb_qcsq, "07512015");
    EXPECT_EQ(e.nb_eu_rsrp, "-75");
    EXPECT_EQ(e.nb_eu_sinr, "4");
    EXPECT_EQ(e.nb_eu_rsrq, "-15");

    // Short or damaged pages leave what they do not hold empty and derive nothing from it.
    rEEPROM d;
    DecodeEepromPage(0, "01", d);
    DecodeEepromPage(3, "0012ZZ0A0B", d);
    DecodeEepromPage(7, "whatever", d);
    EXPECT_EQ(d.qlr_status, "01");
    EXPECT_EQ(d.qlr_days_ok, "");
    EXPECT_EQ(d.nb_broadcast_ok, "");
    EXPECT_EQ(d.nb_broadcastw_ok, "");
    EXPECT_EQ(d.nb_eu_rsrp, "");

    const auto items = EepromItems(e);
    ASSERT_EQ(items.size(), 30u);
    EXPECT_EQ(items.front().first, "qlr_status");
    EXPECT_EQ(items.back(), std::make_pair(std::string("nb_rsrq"), std::string("-15")));
    const auto head = EepromHeadItems(e);
    EXPECT_EQ(head[7].first, "nb_slo");
    EXPECT_EQ(head[10], std::make_pair(std::string("nb_bookm"), e.nb_bookm));
    EXPECT_EQ(items[10].second, "$" + e.nb_bookm);
    EXPECT_EQ(head[23].first, "nb_broadcast_ok");
}

TEST(Nb97Schedule, CommandTextAndDates) {
    EXPECT_EQ(Schedule97Command(Day(2024, 5, 1), Day(2025, 5, 1), false), "97=P01E240501F250501");
    EXPECT_EQ(Schedule97Command(Day(2024, 5, 1), Day(2025, 5, 1), true), "97=P01E240501F250501S");
    EXPECT_EQ(Date97("000101"), 0);
    EXPECT_EQ(Text97(Day(2031, 12, 9)), "311209");
}

// --- The main loop with an NB-IoT logger -------------------------------------------------------

// The commands the simulated logger received, in order.
class TCommandTrace {
public:
    explicit TCommandTrace(sim::TSimBus& bus) : fBus(bus) {
        bus.SetTrace([this](const std::string& line) {
            const size_t a = line.find("logger ");
            const size_t q = line.find(": \"", a);
            const size_t e = line.find("\" -> ", q);
            if (a == std::string::npos || q == std::string::npos || e == std::string::npos) return;
            std::lock_guard lock(fLock);
            fCommands.push_back(line.substr(q + 3, e - q - 3));
        });
    }
    std::vector<std::string> Commands() const {
        std::lock_guard lock(fLock);
        return fCommands;
    }
    size_t Count(const std::string& prefix) const {
        std::lock_guard lock(fLock);
        return static_cast<size_t>(
            std::count_if(fCommands.begin(), fCommands.end(),
                          [&](const auto& c) { return c.rfind(prefix, 0) == 0; }));
    }

    // The engine may still talk while this goes: it must not record into a freed list.
    ~TCommandTrace() { fBus.SetTrace(nullptr); }
    TCommandTrace(const TCommandTrace&) = delete;
    TCommandTrace& operator=(const TCommandTrace&) = delete;

private:
    sim::TSimBus& fBus;
    mutable std::mutex fLock;
    std::vector<std::string> fCommands;
};

TEST(Nb97MainLoop, StatusPagesAndDownloadOfAnNbIotLogger) {
    TRig rig(sim::LoadScenario("qlr97"));
    const auto truth = rig.bus->GroundTruth(0, false);
    int pagesSeen = 0;
    rig.host.OnEvent = [&](const TBar& b) {
        if (b.typ != tLog) return;
        rig.states.push_back(b.devState);
        // The host reads Info when it handles the event: the page is in it already.
        if (b.devState == tReadEepromFull) {
            const rEEPROM e = rig.thr.Info().eeprom97;
            if (++pagesSeen == 4) {
                EXPECT_EQ(e.nb_broadcast_ok, "789258");
                EXPECT_EQ(e.nb_eu_rsrp, "-75");
            }
        }
    };
    rig.Start(DefaultSettings());
    ASSERT_TRUE(rig.WaitDownloads(1));
    EXPECT_EQ(rig.Count(t97StatusOK), 1);
    EXPECT_EQ(pagesSeen, 4);
    const TMereni info = rig.thr.Info();
    EXPECT_TRUE(info.Is97);
    EXPECT_EQ(info.St97s, "Active");
    EXPECT_EQ(info.Start97, Day(2024, 5, 1));
    EXPECT_EQ(info.Stop97, Day(2025, 5, 1));
    EXPECT_EQ(info.eeprom97.qlr_ID, "97000501");
    const TDownloadResult r = rig.host.Downloads()[0];
    EXPECT_EQ(ReadLines(r.DataFile), Expected(truth));
    EXPECT_TRUE(r.complete);
}

// A serial that begins "97" on a logger without the NB-IoT part: "@." to the status, no pages,
// and the download goes on.
TEST(Nb97MainLoop, LoggerWithoutTheNbIotPartIsStillRead) {
    sim::TScenario sc = sim::LoadScenario("qlr4");
    sc.Loggers[0].Serial = "97123456";
    TRig rig(sc);
    const auto truth = rig.bus->GroundTruth(0, false);
    rig.Start(DefaultSettings());
    ASSERT_TRUE(rig.WaitDownloads(1));
    EXPECT_EQ(rig.Count(t97StatusOK) + rig.Count(t97StatusERROR), 0);
    EXPECT_EQ(rig.Count(tReadEepromFull), 0);
    EXPECT_EQ(ReadLines(rig.host.Downloads()[0].DataFile), Expected(truth));
}

// The NB-IoT read loop with faults on the wire: whatever is read again, the data file holds
// every record once; a pointer check that always fails ends the download instead of reading on.
struct TFaultCase {
    const char* name;
    sim::TSimFaults faults;
    bool complete;
    bool eMode = false; // cell by cell
};

class Nb97ReadLoop : public ::testing::TestWithParam<TFaultCase> {};

// The simulated adapter whose faults begin with the first memory read: the download is what is
// under test, not the identification.
class TFaultsAtDownload : public TSim {
public:
    TFaultsAtDownload(std::shared_ptr<sim::TSimBus> bus, sim::TSimFaults faults)
        : TSim(bus), fBus(std::move(bus)), fFaults(faults) {}
    TStatus WriteBytes(const uint8_t* data, uint32_t length, uint32_t& written) override {
        const bool read = length == 5 && data[0] == 0x04 && data[1] == 0x55 && data[2] == 0x40 &&
                          (data[3] == 'D' || data[3] == 'E') && data[4] == 0x0D;
        if (!fArmed && read) {
            fArmed = true;
            fBus->SetFaults(fFaults);
        }
        return TSim::WriteBytes(data, length, written);
    }

private:
    std::shared_ptr<sim::TSimBus> fBus;
    sim::TSimFaults fFaults;
    bool fArmed = false;
};

TEST_P(Nb97ReadLoop, KeepsEveryRecordOnceAndEnds) {
    sim::TScenario sc = sim::LoadScenario("qlr97");
    sc.Loggers[0].BlockCells = 40; // long replies, several blocks
    TRig rig(sc);
    const auto truth = rig.bus->GroundTruth(0, false);
    rig.thr.SetLink(std::make_unique<TFaultsAtDownload>(rig.bus, GetParam().faults));
    TThrSettings s = DefaultSettings();
    s.EMode = GetParam().eMode;
    rig.Start(s);
    ASSERT_TRUE(rig.WaitDownloads(1));
    const TDownloadResult r = rig.host.Downloads()[0];
    const auto lines = ReadLines(r.DataFile);
    if (GetParam().complete) {
        EXPECT_EQ(lines, Expected(truth));
        EXPECT_TRUE(r.complete);
    } else {
        // Nothing committed was lost or doubled: the file is a prefix of the truth.
        EXPECT_FALSE(r.complete);
        EXPECT_EQ(rig.Count(tSuperBlockError), 1);
        // Read again a bounded number of times, each time dropped by the host.
        EXPECT_EQ(rig.host.ReadAgainNotices(), Thr::kBlockFailures);
        ASSERT_LE(r.records, static_cast<int32_t>(truth.size()));
        if (r.records > 0) {
            EXPECT_EQ(lines, std::vector<std::string>(truth.begin(), truth.begin() + r.records));
        }
    }
    EXPECT_EQ(r.records, rig.thr.CommittedRecords());
}

// Faults a read can notice. A byte changed into another hexadecimal digit cannot be noticed
// (the replies carry no check sum), so changed bytes are not among them.
sim::TSimFaults Faults(double noAnswer, double pointer, double drop, double qdx, uint32_t seed) {
    sim::TSimFaults f;
    f.Seed = seed;
    f.NoAnswer = noAnswer;
    f.Pointer = pointer;
    f.Drop = drop;
    f.QdxBug = qdx;
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Seeded, Nb97ReadLoop,
    ::testing::Values(TFaultCase{"pointer", Faults(0, 0.3, 0, 0, 21), true},
                      TFaultCase{"wire", Faults(0.05, 0, 0.0005, 0, 22), true},
                      TFaultCase{"all", Faults(0.05, 0.2, 0.0003, 0.03, 23), true},
                      TFaultCase{"pointer_always", Faults(0, 1, 0, 0, 24), false},
                      TFaultCase{"e_mode", Faults(0.05, 0, 0.0005, 0.03, 25), true, true}),
    [](const auto& p) { return std::string(p.param.name); });

// --- MBurnLoop ---------------------------------------------------------------------------------

struct TBurnRig : TRig {
    explicit TBurnRig(sim::TScenario sc) : TRig(std::move(sc)), trace(*bus) {}
    // The engine stops before the trace it feeds goes.
    ~TBurnRig() {
        thr.Shutdown();
        bus->SetTrace({});
    }
    void Run(TThrSettings s) {
        s.proSetTime = false;
        s.DateFrom = static_cast<int32_t>(Day(2026, 1, 10));
        s.DateInto = static_cast<int32_t>(Day(2026, 6, 30));
        thr.SetLoopType(ltBurnLoop);
        Start(s);
    }
    TCommandTrace trace;
};

TEST(Nb97BurnLoop, PreparesAnNbIotLoggerAndWaitsForTheNext) {
    for (const bool wantsS : {false, true}) {
        SCOPED_TRACE(wantsS);
        sim::TScenario sc = sim::LoadScenario("qlr97");
        sc.Loggers[0].Wants97S = wantsS;
        TBurnRig rig(sc);
        TThrSettings s = DefaultSettings();
        s.BeatIntoLO = true;
        rig.Run(s);
        ASSERT_TRUE(rig.RunUntil([&] { return rig.Count(tFinal) >= 1; }));
        const std::string cmd = std::string("97=P01E260110F260630") + (wantsS ? "S" : "");
        EXPECT_EQ(rig.trace.Count(cmd), 1u);
        EXPECT_EQ(rig.thr.P97StartStop(), cmd.substr(3));
        EXPECT_EQ(rig.Count(tSet97StartStopOK), 1);
        EXPECT_EQ(rig.Count(tIntroToLoOK), 1);
        std::string status;
        rig.bus->WithLogger(0, [&](sim::TSimLogger& l) { status = l.Status97(); });
        EXPECT_EQ(status, "P01E260110F260630");
        EXPECT_EQ(rig.thr.Info().Stop97, Day(2026, 6, 30));
        // The same logger still in contact is not prepared again.
        ASSERT_TRUE(rig.RunUntil([&] { return rig.Count(tReadSameDevice) >= 1; }));
        EXPECT_EQ(rig.trace.Count("97="), 1u);
        EXPECT_EQ(rig.trace.Count("J"), 1u);
    }
}

// The host's way into the NB-IoT loop: stop, loop kind, restart, tInit, with the main loop
// stopped between two of its steps.
TEST(Nb97BurnLoop, StartsFromAStoppedMainLoop) {
    TBurnRig rig(sim::LoadScenario("qlr97"));
    TThrSettings s = DefaultSettings();
    s.ReadDevice = false;
    rig.Start(s);
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Count(tReadData) >= 1; }));
    rig.thr.SetStop(true);
    std::this_thread::sleep_for(200ms); // the main loop is held at the top of a turn
    s.DateFrom = static_cast<int32_t>(Day(2026, 1, 10));
    s.DateInto = static_cast<int32_t>(Day(2026, 6, 30));
    rig.thr.SetSettings(s);
    rig.thr.SetLoopType(ltBurnLoop);
    rig.thr.RestartLoop();
    rig.thr.SetDevState(tInit);
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Count(tSet97StartStopOK) >= 1; }));
    EXPECT_FALSE(rig.thr.Stop()); // the NB-IoT loop runs with the stop event set
}

TEST(Nb97BurnLoop, OtherLoggersGetNoNbIotCommand) {
    TBurnRig rig(sim::LoadScenario("qlr4"));
    TThrSettings s = DefaultSettings();
    s.BeatIntoLO = true;
    s.FlashFirmware = true;
    rig.Run(s);
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Count(tNoBelgium) >= 1; }));
    EXPECT_EQ(rig.SawMessage("FINISHED!"), true);
    for (const auto& c : rig.trace.Commands()) {
        EXPECT_NE(c.rfind("97", 0), 0u) << c;
        EXPECT_NE(c, "J");
        EXPECT_NE(c.rfind(":", 0), 0u) << c;
    }
}

// --- Against a scripted peer -------------------------------------------------------------------

using test::Bytes;

// The frame of a logger command, byte by byte (g++ 12 warns falsely about the shared helper's
// vector insert when it sees a short constant).
test::TBytes LoggerFrameBytes(const std::string& text) {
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
using test::Now;
using test::TScriptLink;

test::TReply Text(const std::string& reply) {
    return Now(Bytes(reply + "\r."));
}

TEST(Nb97Script, ScheduleIsSentAndCheckedAgainstThePage) {
    struct TCase {
        const char* name;
        const char* status; // first "97" reply
        const char* echo;   // reply to the schedule command
        const char* page1;  // "/1" reply
        bool ok;
    };
    const TCase cases[] = {
        {"plain", "@97=P00E000000F000000", "@97=P01E240501F250501",
         "@/1=0001030A000C28000000240501250501", true},
        {"suffix", "@97=P00E000000F000000S", "@97=P01E240501F250501S",
         "@/1=0001030A000C28000000240501250501", true},
        {"page disagrees", "@97=P00E000000F000000", "@97=P01E240501F250501",
         "@/1=0001030A000C28000000240501250601", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tdmd dm;
        BoundedQueue<TBar> bar(2000);
        Thr thr(dm);
        auto l = std::make_unique<TScriptLink>();
        TScriptLink* link = l.get();
        const bool s = std::string(c.status).back() == 'S';
        const std::string cmd = std::string("97=P01E240501F250501") + (s ? "S" : "");
        link->On(LoggerFrameBytes("97"), {Text(c.status), Text(c.echo)});
        link->On(LoggerFrameBytes(cmd), {Text(c.echo)});
        link->On(LoggerFrameBytes("/1"), {Text(c.page1)});
        thr.SetLink(std::move(l));
        thr.SetBarQueue(&bar);
        ASSERT_TRUE(TThrTest::StartAdapter(thr));
        EXPECT_EQ(TThrTest::Set97StartStop(thr, Day(2025, 5, 1), Day(2024, 5, 1)), c.ok);
        EXPECT_EQ(link->SentCount(LoggerFrameBytes(cmd)), 1u);
        EXPECT_EQ(link->SentCount(LoggerFrameBytes("/1")), 1u);
        bool okEvent = false, errEvent = false;
        while (auto b = bar.TryGet()) {
            okEvent |= b->devState == tSet97StartStopOK;
            errEvent |= b->devState == tSet97StartStopError;
        }
        EXPECT_EQ(okEvent, c.ok);
        EXPECT_EQ(errEvent, !c.ok);
    }
}

// Cell by cell against a peer whose replies are given: a cell damaged on the wire is read again
// and taken whole; a cell that reads the same odd way twice is what the memory holds.
TEST(Nb97Script, ReadLoopReadsADamagedCellAgain) {
    TScratch scratch("nb97_script");
    TEngineSession session;
    session.dm.SetSaveFolder(scratch.path.string());
    Thr& thr = session.thr;
    TEngineHost& host = session.host;
    auto l = std::make_unique<TScriptLink>();
    TScriptLink* link = l.get();
    const std::string date = "@E=$000000;D;2026/12/15,00:00:00+04";
    const std::string odd = "@E=$000010;E;00:30;4D2;158;144;13;0"; // the same both times
    link->On(LoggerFrameBytes("P"), {Text("@P=$000018")});
    link->On(LoggerFrameBytes("S=$000000"), {Text("@S=$000000")});
    link->On(LoggerFrameBytes("S=$000010"), {Text("@S=$000010")});
    link->On(LoggerFrameBytes("S"),
             {Text("@S=$000000"), Text("@S=$000008"), Text("@S=$000000"), Text("@S=$000008"),
              Text("@S=$000010"), Text("@S=$000018"), Text("@S=$000010"), Text("@S=$000018")});
    link->On(LoggerFrameBytes("E"),
             {Text("@E=$000000;D;2026/12/15,00:0:00+04"), Text(date),
              Text("@E=$000008;E;00:15;4D2;158;144;130;0"), Text(odd), Text(odd)});
    thr.SetLink(std::move(l));
    TThrSettings s;
    s.EMode = true;
    s.CreateBookMark = false;
    thr.SetSettings(s);
    ASSERT_TRUE(TThrTest::StartAdapter(thr));
    TCapRec rec;
    std::atomic<bool> done{false};
    std::thread engine([&] {
        TThrTest::ReadMemory97(thr, "97000501", rec);
        done = true;
    });
    while (!done)
        host.Wait(10ms);
    engine.join();
    host.Poll();
    EXPECT_TRUE(thr.LastDownloadComplete());
    EXPECT_EQ(thr.CommittedRecords(), 2);
    EXPECT_EQ(host.ReadAgainNotices(), 2);
    EXPECT_EQ(link->SentCount(LoggerFrameBytes("E")), 5u);
    const auto lines = ReadLines(thr.DataFile());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("0;2026.12.15 00:15;", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("1;2026.12.15 00:30;", 0), 0u) << lines[1];
}

TEST(Nb97Script, DatesThatAreNoScheduleAreNeverSent) {
    Tdmd dm;
    Thr thr(dm);
    auto l = std::make_unique<TScriptLink>();
    TScriptLink* link = l.get();
    thr.SetLink(std::move(l));
    ASSERT_TRUE(TThrTest::StartAdapter(thr));
    const size_t before = link->Sent.size();
    EXPECT_FALSE(TThrTest::Set97StartStop(thr, Day(2024, 5, 1), Day(2025, 5, 1))); // stop first
    EXPECT_FALSE(TThrTest::Set97StartStop(thr, 0, 0));
    EXPECT_EQ(link->Sent.size(), before);
}

// --- Commands handed over by the host ----------------------------------------------------------

TEST(Nb97Command, RunningLoopSendsTheHostsCommandAndReturnsItsReply) {
    TRig rig(sim::LoadScenario("qlr97"));
    TThrSettings s = DefaultSettings();
    s.ReadDevice = false;
    s.proSetTime = false;
    rig.Start(s);
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Count(tReadEepromFull) >= 4; }));
    std::string reply;
    bool answered = false;
    std::thread host([&] { answered = rig.thr.CommandAndWait("J", reply, 10s); });
    // The host thread waits; this one keeps draining the queues.
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Count(tNBCommand) >= 1; }));
    host.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(reply, "@J.");
    std::thread diag([&] { answered = rig.thr.CommandAndWait("O", reply, 10s); });
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Count(tNBCommand) >= 2; }));
    diag.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(reply, "@O=00010300;07512015");
}

TEST(Nb97Command, CommandNobodySendsIsWithdrawn) {
    Tdmd dm;
    Thr thr(dm);
    auto l = std::make_unique<TScriptLink>();
    TScriptLink* link = l.get();
    link->On(LoggerFrameBytes("J"), {Text("@J.")});
    thr.SetLink(std::move(l));
    thr.SetLoopType(ltNonex); // a loop kind that does not talk to the logger
    thr.Start();
    std::string reply;
    EXPECT_FALSE(thr.CommandAndWait("J", reply, 300ms));
    // The form that does not wait: dropped when no loop sent it in time.
    thr.CommandAndWait("O");
    std::this_thread::sleep_for(Thr::kCommandLife + 200ms);
    // A loop that talks later sends neither by surprise.
    thr.SetLoopType(ltHumLoop);
    std::this_thread::sleep_for(500ms);
    thr.Shutdown();
    EXPECT_EQ(link->SentCount(LoggerFrameBytes("J")), 0u);
    EXPECT_EQ(link->SentCount(LoggerFrameBytes("O")), 0u);
    EXPECT_GT(link->Sent.size(), 0u); // the monitoring loop did talk
}

// --- nuvar-cli nbiot ----------------------------------------------------------------------------

TEST(Nb97Cli, StatusScheduleAndIntroduction) {
    const TCliResult st =
        RunCli({"--adapter", "sim:qlr97", "nbiot", "status", "--json", "--wait", "30"});
    ASSERT_EQ(st.status, 0) << st.err;
    const auto j = nlohmann::json::parse(st.out);
    EXPECT_EQ(j["serial"], "97000501");
    EXPECT_EQ(j["St97s"], "Active");
    EXPECT_EQ(j["Start97"], "2024-05-01");
    EXPECT_EQ(j["Stop97"], "2025-05-01");
    EXPECT_EQ(j["eeprom"]["nb_broadcast_LO"], 789258);
    EXPECT_EQ(j["eeprom"]["qlr_id"], "97000501");
    // Numbers are JSON numbers; only the identifiers are texts.
    for (const auto& [name, value] : j["eeprom"].items()) {
        if (name != "qlr_id" && name != "nb_qccid" && name != "nb_qcsq" && name != "nb_emergday" &&
            name != "nb_finalday") {
            EXPECT_TRUE(value.is_number() || value.is_null()) << name << " = " << value;
        }
    }

    const TCliResult sc = RunCli({"--adapter", "sim:qlr97", "nbiot", "schedule", "--from",
                                  "2026-01-10", "--to", "2026-06-30", "--json", "--wait", "30"});
    ASSERT_EQ(sc.status, 0) << sc.err;
    EXPECT_EQ(nlohmann::json::parse(sc.out)["schedule"], "P01E260110F260630");

    const TCliResult in =
        RunCli({"--adapter", "sim:qlr97", "nbiot", "introduce", "--json", "--wait", "30"});
    ASSERT_EQ(in.status, 0) << in.err;
    EXPECT_EQ(nlohmann::json::parse(in.out)["reply"], "@J.");
}

TEST(Nb97Cli, OtherLoggersAndBadDatesAreRefused) {
    const TCliResult other = RunCli({"--adapter", "sim:qlr4", "nbiot", "status", "--wait", "30"});
    EXPECT_EQ(other.status, 1);
    EXPECT_NE(other.err.find("is not an NB-IoT logger"), std::string::npos) << other.err;
    struct TCase {
        const char* from;
        const char* to;
    };
    for (const TCase c : {TCase{"2026-06-30", "2026-01-10"}, TCase{"2026-02-30", "2026-03-01"},
                          TCase{"1999-01-01", "2026-03-01"}, TCase{"26-01-10", "2026-03-01"}}) {
        SCOPED_TRACE(c.from);
        const TCliResult r =
            RunCli({"--adapter", "sim:qlr97", "nbiot", "schedule", "--from", c.from, "--to", c.to});
        EXPECT_EQ(r.status, 2) << r.err;
    }
    EXPECT_EQ(
        RunCli({"--adapter", "sim:qlr97", "nbiot", "schedule", "--from", "2026-01-10"}).status, 2);
}

} // namespace
} // namespace nuvar
