// Fault injection, wire timing and scenario files of the simulated adapter.
#include "sim_test_link.h"

#include "sim/logger.h"

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace nuvar;
using namespace nuvar::sim;
using namespace nuvar::simtest;
using ::testing::HasSubstr;

namespace {

// The scenario's own faults are replaced wholesale by the given ones. The bus is held in a
// unique_ptr, so the link's reference to it keeps pointing at the same object even if the rig is
// moved.
struct TRig {
    explicit TRig(TSimFaults faults, const std::string& scenario = "qlr4") {
        auto sc = LoadScenario(scenario);
        sc.Faults = faults;
        bus = std::make_unique<TSimBus>(sc);
        // The link is declared after the bus, so it is destroyed first while the bus it refers to
        // still exists.
        link = std::make_unique<TBusLink>(*bus);
        EXPECT_TRUE(link->StartCommunication());
    }
    std::unique_ptr<TSimBus> bus;
    std::unique_ptr<TBusLink> link;
};

TEST(SimFaults, EachFaultGivesTheTransactionOutcomeItStandsFor) {
    struct TCase {
        const char* name;
        TSimFaults faults;
        rTux expect;
    };
    // Each rate of 1 makes its fault certain, so the second ask in each case gets that fault.
    TSimFaults repeat, noAnswer, bug, loggerGone;
    repeat.Repeat = 1;
    noAnswer.NoAnswer = 1;
    bug.QdxBug = 1;
    loggerGone.RemoveLoggerAfter = 1;
    const TCase cases[] = {
        {"repeat", repeat, xFinal},
        {"no answer", noAnswer, xTimeOut},
        {"fault pattern", bug, xQDXBug},
        {"logger removed", loggerGone, xTimeOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TRig rig(c.faults);
        std::string reply;
        Ask(*rig.link, "#", reply); // the first command always reaches the logger
        reply.clear();
        EXPECT_EQ(Ask(*rig.link, "#", reply), c.expect);
        if (c.expect == xFinal) {
            EXPECT_EQ(reply, "@#=94000101");
        }
    }
}

TEST(SimFaults, RepeatedLinesStillGiveTheWholeBlock) {
    TRig clean({});
    TSimFaults f;
    f.Repeat = 1;
    TRig faulty(f);
    // Both rigs set the read pointer to the start, so their D replies cover the same records and
    // can be compared line for line.
    for (TRig* r : {&clean, &faulty})
        AskOk(*r->link, "S=$000000");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(AskOk(*faulty.link, "D"), AskOk(*clean.link, "D"));
}

TEST(SimFaults, PointerFaultMakesTheTailDisagreeWithTheRecords) {
    TSimFaults f;
    f.Pointer = 1;
    TRig rig(f);
    AskOk(*rig.link, "S=$000000");
    TDownload dl(dNuvar4);
    // Reply returns the tail value; for example, with RecordsPerReply[0] of 10 the expected tail
    // would be 8 * 10 + 8 = 88.
    const uint32_t tail = dl.Reply(AskOk(*rig.link, "D"));
    EXPECT_EQ(tail, 8 * dl.RecordsPerReply[0] + 8);
}

TEST(SimFaults, AdapterRemovedAfterNFrames) {
    TSimFaults f;
    f.RemoveAdapterAfter = 6;
    TRig rig(f);
    // At most four asks, stopping as soon as the adapter is gone; the checks below require that
    // six frames have passed within them.
    for (int i = 0; i < 4 && rig.bus->AdapterPlugged(); ++i) {
        std::string reply;
        Ask(*rig.link, "#", reply);
    }
    EXPECT_FALSE(rig.bus->AdapterPlugged());
    EXPECT_TRUE(rig.bus->Devices().empty());
    EXPECT_FALSE(rig.link->AdapterPresent());
    std::string reply;
    EXPECT_EQ(Ask(*rig.link, "#", reply), xNoAdapter);
}

// The same seed gives the same faults; wire damage shows in the replies.
TEST(SimFaults, SeededAndReproducible) {
    // Each run builds a fresh rig and records every outcome name with its reply, so any difference
    // in fault timing or wire damage shows as a different list.
    auto run = [](uint32_t seed) {
        TSimFaults f;
        f.Seed = seed;
        f.NoAnswer = 0.2;
        f.Repeat = 0.2;
        f.Drop = 0.005;
        f.Corrupt = 0.005;
        TRig rig(f);
        std::vector<std::string> out;
        for (int i = 0; i < 30; ++i) {
            std::string reply;
            const rTux r = Ask(*rig.link, "E", reply);
            out.push_back(std::string(EnumName(r)) + ":" + reply);
        }
        return out;
    };
    // The same seed must repeat exactly, and another seed must differ somewhere.
    const auto a = run(7), b = run(7), c = run(8);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    const auto timeouts = std::count_if(
        a.begin(), a.end(), [](const std::string& s) { return s.rfind("xTimeOut", 0) == 0; });
    EXPECT_GT(timeouts, 0);
    // With a no-answer rate of 0.2 over 30 asks, about 6 timeouts are expected; both none and all
    // 30 fail the test.
    EXPECT_LT(timeouts, 30);
}

TEST(SimTiming, BytesBecomeReadableAtTheWireRate) {
    auto sc = LoadScenario("qlr4");
    sc.Timing.Enabled = true;
    // Generous figures: the checks must hold on a loaded machine and under sanitizers.
    sc.Timing.LatencyMs = 1500;
    TSimBus bus(sc);
    // The adapter answers the touch itself, at the wire rate.
    const uint8_t touch[] = {1, 0xC0};
    bus.Write(touch, 2);
    EXPECT_TRUE(bus.WaitReadable(5000));
    uint8_t b = 0;
    EXPECT_EQ(bus.Read(&b, 1), 1u);
    // 0x55 is the adapter's own answer to the touch frame.
    EXPECT_EQ(b, 0x55);
    // A text command waits for the logger's latency, unless the machine stalled this thread
    // for as long.
    const std::string serial = "\x04\x55\x40#\x0D";
    auto start = std::chrono::steady_clock::now();
    bus.Write(reinterpret_cast<const uint8_t*>(serial.data()), serial.size());
    const size_t early = bus.Available();
    if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) {
        EXPECT_EQ(early, 0u);
    }
    size_t answered = 0;
    // Reads until all 13 bytes have arrived or a 5 s wait finds nothing.
    while (answered < 13 && bus.WaitReadable(5000)) {
        uint8_t buf[32];
        answered += bus.Read(buf, sizeof buf);
    }
    EXPECT_EQ(answered, 13u);

    // At 100 baud a reply byte takes 100 ms: a reply does not arrive at once.
    sc.Timing.Baud = 100;
    sc.Timing.LatencyMs = 0;
    // The new timing applies to the same bus, so the 100-baud figures below hold from this write
    // on.
    bus.SetTiming(sc.Timing);
    const std::string frame = "\x04\x55\x40#\x0D";
    start = std::chrono::steady_clock::now();
    bus.Write(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
    EXPECT_TRUE(bus.WaitReadable(5000));
    const size_t first = bus.Available();
    // The 13 bytes of the reply take 1.3 s on this wire.
    if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1300)) {
        // Checked only when less time than the whole reply needs has passed, so a stalled thread
        // cannot fail the test.
        EXPECT_LT(first, 13u);
    }
    std::string got;
    while (got.size() < 13 && bus.WaitReadable(1000)) {
        uint8_t buf[32];
        const size_t n = bus.Read(buf, sizeof buf);
        got.append(reinterpret_cast<char*>(buf), n);
    }
    EXPECT_EQ(got, "@#=94000101\r.");
}

TEST(SimScenario, BuiltinsLoadAndBadFilesAreNamed) {
    for (const auto& name : BuiltinScenarioNames()) {
        SCOPED_TRACE(name);
        const TScenario sc = LoadScenario(name);
        EXPECT_FALSE(sc.Loggers.empty());
        // Every builtin except "full" is also built into a bus, whose logger count must equal the
        // number of loggers in the scenario.
        if (name != "full") {
            TSimBus bus(sc); // builds the memories
            EXPECT_EQ(bus.LoggerCount(), static_cast<int>(sc.Loggers.size()));
        }
    }
    struct TBad {
        const char* text;
        const char* message;
    };
    const TBad bad[] = {
        {"[logger]\nkind = qlr5\n", "2: unknown logger kind"},
        {"[logger]\nserial = 123\n", "2: a serial number has 8 characters"},
        {"[logger]\nzone = 90\n", "2: expected a whole number"},
        {"[logger]\nstart = yesterday\n", "2: expected a start date"},
        {"[logger]\nchange = 3 25:00 04\n", "2: expected a whole number from 0 to 23"},
        {"[logger]\nspecial = 1 10:00 2024 000000000000\n", "2: a special record's code"},
        {"[logger]\nbookmark = somewhere\n", "2: bookmark ="},
        {"\n[gadget]\n", "2: unknown section"},
        {"kind = qlr4\n", "1: \"kind\" outside a section"},
        {"[faults]\nrepeat = 2\n", "2: expected a number"},
        {"[adapter]\nnumber\n", "2: expected KEY = VALUE"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.text);
        try {
            ParseScenario(b.text, "f.txt");
            ADD_FAILURE() << "accepted";
        } catch (const EScenarioError& e) {
            EXPECT_THAT(e.what(), HasSubstr(std::string("f.txt:") + b.message));
        }
    }
    // A path that names neither a builtin nor a readable file throws as well.
    EXPECT_THROW(LoadScenario("/nonexistent/scenario.txt"), EScenarioError);
}

TEST(SimScenario, FileDescribesLoggersAdapterAndFaults) {
    const auto sc = ParseScenario(R"(name = two loggers
[adapter]
other = FT232R USB UART
number = 0A0B0C0D
fw = 25
[logger]
kind = dendro
serial = 92123456
start = 2024-03-01
days = 2
bookmark = day 1
bookmark_flag = yes
leave_after = 5
[logger]
kind = qlr97
serial = 97000009
status97 = P01E240501F250501
status97_s = yes
[faults]
seed = 42
noanswer = 0.5
[timing]
enabled = yes
latency_ms = 3
)");
    EXPECT_EQ(sc.Name, "two loggers");
    ASSERT_EQ(sc.Loggers.size(), 2u);
    EXPECT_EQ(sc.Adapter.Number, 0x0A0B0C0Du);
    EXPECT_EQ(sc.Faults.Seed, 42u);
    EXPECT_TRUE(sc.Timing.Enabled);
    TSimBus bus(sc);
    bus.WithLogger(0, [](TSimLogger& lg) {
        // The bookmark flag is set, and the bookmark starts at the date cell of day 1 because of
        // "bookmark = day 1".
        EXPECT_EQ(lg.Bookmark() & kBookmarkFlag, kBookmarkFlag);
        EXPECT_EQ(lg.BookmarkStart(), lg.DateCellOfDay(1));
        EXPECT_EQ(lg.KindOf(lg.DateCellOfDay(1) / 8), TCellKind::Date);
    });
    bus.WithLogger(1, [](TSimLogger& lg) { EXPECT_EQ(lg.Status97(), "P01E240501F250501"); });
    // Two days of 15-minute records.
    EXPECT_EQ(bus.GroundTruth(0, false).size(), 2u * 96);
    // With true, 96 lines remain: one day of the two.
    EXPECT_EQ(bus.GroundTruth(0, true).size(), 96u);
}

// A host thread looks at the model and changes faults while the link thread talks to the bus.
TEST(SimBusThreads, ModelAndFaultsChangeWhileTheLinkTalks) {
    TRig rig({});
    std::atomic<bool> stop{false};
    // Every 1 ms the host thread reads the model and the devices and replaces the faults, while
    // the main thread runs transactions on the same bus.
    std::thread host([&] {
        while (!stop) {
            rig.bus->WithLogger(0, [](TSimLogger& lg) { (void)lg.ReadPointer(); });
            (void)rig.bus->GroundTruth(0, true).size();
            TSimFaults f;
            // A repeat rate of 0.1 still lets every transaction end in xFinal, as the repeat case
            // above shows, so the count below stays at 20.
            f.Repeat = 0.1;
            rig.bus->SetFaults(f);
            (void)rig.bus->Devices();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    AskOk(*rig.link, "S=$000000");
    int finals = 0;
    for (int i = 0; i < 20; ++i) {
        std::string reply;
        if (Ask(*rig.link, "D", reply) == xFinal) ++finals;
    }
    // The thread is stopped and joined before the rig it uses goes out of scope.
    stop = true;
    host.join();
    EXPECT_EQ(finals, 20);
}

} // namespace
