// The monitoring loop (samples of the "H" word at the requested period, the slow part with the
// temperatures) and the fast value loop, against the simulator and a scripted peer; the monitor
// command of nuvar-cli.
#include "engine/monitor.h"

#include "cli_run.h"
#include "engine_rig.h"
#include "fakes/script_link.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <sstream>

namespace nuvar {
namespace {

using namespace enginetest;

TEST(MonitorHWord, OneDecoderForBothReplyForms) {
    struct TCase {
        const char* reply;
        bool ok;
        int32_t word;
    };
    const TCase cases[] = {
        {"@H/04D2", true, 0x04D2},
        {"@H=04D2", true, 0x04D2},
        {"@H/1234ABCD", true, 0xABCD},
        {"@H/00FF;x", true, 0x00FF},
        {"@H/", false, 0},
        {"@H/zz", false, 0},
        {"@H", false, 0},
        {"", false, 0},
        {"@H/123456789", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        int32_t w = -1;
        EXPECT_EQ(DecodeHWord(c.reply, w), c.ok);
        if (c.ok) {
            EXPECT_EQ(w, c.word);
        }
    }
}

// Commands the simulated logger received.
class TCommands {
public:
    explicit TCommands(sim::TSimBus& bus) : fBus(bus) {
        bus.SetTrace([this](const std::string& line) {
            const size_t q = line.find(": \"", line.find("logger "));
            const size_t e = line.find("\" -> ", q);
            if (q == std::string::npos || e == std::string::npos) return;
            std::lock_guard lock(fLock);
            fList.push_back(line.substr(q + 3, e - q - 3));
        });
    }
    std::vector<std::string> List() const {
        std::lock_guard lock(fLock);
        return fList;
    }
    int Count(const std::string& cmd) const {
        const auto l = List();
        return static_cast<int>(std::count(l.begin(), l.end(), cmd));
    }

    // The engine may still talk while this goes: it must not record into a freed list.
    ~TCommands() { fBus.SetTrace(nullptr); }
    TCommands(const TCommands&) = delete;
    TCommands& operator=(const TCommands&) = delete;

private:
    sim::TSimBus& fBus;
    mutable std::mutex fLock;
    std::vector<std::string> fList;
};

struct TMonitorRig : TRig {
    explicit TMonitorRig(const std::string& scenario = "qlr4")
        : TRig(sim::LoadScenario(scenario)), commands(*bus) {}
    // The engine stops before the trace it feeds goes.
    ~TMonitorRig() {
        thr.Shutdown();
        bus->SetTrace({});
    }
    void Run(TThrSettings s, TLoopType kind = ltHumLoop) {
        thr.SetLoopType(kind);
        Start(s);
    }
    // Runs the host until n samples arrived.
    bool Samples(size_t n) {
        return RunUntil([&] {
            for (auto& s : thr.TakeSamples())
                samples.push_back(s);
            return samples.size() >= n;
        });
    }
    TCommands commands;
    std::vector<TMonitorSample> samples;
};

// Samples at the requested period: never two within one period, and so no more in a window
// than the window holds periods. Without a period the "H" poll still keeps its 20 ms.
TEST(MonitorLoop, SamplesComeAtTheRequestedPeriod) {
    for (const int period : {0, 40, 120}) {
        SCOPED_TRACE(period);
        TMonitorRig rig;
        TThrSettings s = DefaultSettings();
        s.SamplePeriod = period;
        rig.Run(s);
        ASSERT_TRUE(rig.Samples(8));
        const double least = period > 0 ? period : 19;
        for (size_t i = 1; i < rig.samples.size(); ++i) {
            EXPECT_EQ(rig.samples[i].index, rig.samples[i - 1].index + 1);
            EXPECT_GE(rig.samples[i].elapsedMs - rig.samples[i - 1].elapsedMs, least) << i;
        }
        const double window = rig.samples.back().elapsedMs - rig.samples.front().elapsedMs;
        EXPECT_LE(static_cast<double>(rig.samples.size() - 1), window / least + 1e-9);
        for (const auto& m : rig.samples) {
            EXPECT_EQ(m.hum, 0x04D2);
            EXPECT_EQ(m.serial, "94000101");
            EXPECT_DOUBLE_EQ(m.t1, 21.5);
        }
        // The temperatures were read once: the loop stays in its fast part.
        EXPECT_EQ(rig.commands.Count("Q"), 1);
        // The events come through the host's queue, which may lag behind the samples.
        EXPECT_TRUE(rig.RunUntil([&] { return rig.Count(tShamra) >= 8; }));
        EXPECT_EQ(rig.Count(tShamraStart), 1);
    }
}

// The demo logger's word swings: the samples follow it.
TEST(MonitorLoop, SamplesFollowTheLiveWord) {
    TMonitorRig rig("monitor");
    TThrSettings s = DefaultSettings();
    s.SamplePeriod = 150;
    rig.Run(s);
    ASSERT_TRUE(rig.Samples(8));
    int low = 0xFFFF, high = 0;
    for (const auto& m : rig.samples) {
        low = std::min(low, m.hum);
        high = std::max(high, m.hum);
    }
    EXPECT_GE(low, 0x04D2 - 300);
    EXPECT_LE(high, 0x04D2 + 300);
    EXPECT_GT(high, low);
}

TEST(MonitorLoop, SlowAndFastParts) {
    struct TCase {
        const char* name;
        int32_t count;
        bool temperature;
    };
    const TCase cases[] = {
        {"temperature again after the count", 60, true},
        {"count 1 never leaves the slow part", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TMonitorRig rig;
        TThrSettings s = DefaultSettings();
        s.SamplePeriod = 25;
        s.ShamraCount = c.count;
        s.ShamraTemperature = c.temperature;
        rig.Run(s);
        ASSERT_TRUE(rig.Samples(8));
        if (c.count == 1) {
            EXPECT_EQ(rig.commands.Count("H"), 0);
            EXPECT_GE(rig.commands.Count("Q"), 8);
            EXPECT_EQ(rig.Count(tShamra), 0);
        } else {
            EXPECT_TRUE(rig.RunUntil([&] { return rig.Count(tShamraStart) >= 2; }));
            EXPECT_GE(rig.commands.Count("Q"), 2);
            // The fast part ends with its first sample past the count: then the slow reading
            // comes again. Samples after the same slow reading share its time (elapsedMs -
            // seconds); a stalled machine may make any gap long, not change this order.
            for (size_t i = 0; i + 1 < rig.samples.size(); ++i) {
                const TMonitorSample& m = rig.samples[i];
                const TMonitorSample& next = rig.samples[i + 1];
                const bool sameRun = next.elapsedMs - next.seconds == m.elapsedMs - m.seconds;
                EXPECT_EQ(sameRun, m.seconds <= c.count)
                    << "sample " << m.index << " at " << m.seconds << " ms";
            }
        }
    }
}

// The fast value loop: "#" then the measurement, for as long as the logger stays.
TEST(MonitorFastValues, RepeatsTheChosenMeasurement) {
    struct TCase {
        TDevState mea;
        const char* cmd;
        double tMin;
    };
    const TCase cases[] = {{tQE, "G", 5.2}, {tQMem, " ", 5.2}, {tInfo, "Q", 5.2}, {tInfo, "Q", 30}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(EnumName(c.mea)) + " " + std::to_string(c.tMin));
        TMonitorRig rig;
        TThrSettings s = DefaultSettings();
        s.MeaState = c.mea;
        s.proTMin = c.tMin;
        rig.Run(s, ltQ);
        if (c.mea == tInfo) {
            // Once per logger, then it waits for another serial.
            ASSERT_TRUE(rig.RunUntil([&] { return rig.Count(tReadSameDevice) >= 2; }));
            EXPECT_EQ(rig.Count(tInfo), 1);
            EXPECT_EQ(rig.Count(t1Err), c.tMin > 21.5 ? 1 : 0);
            EXPECT_EQ(rig.commands.Count("Q"), 1);
            continue;
        }
        ASSERT_TRUE(rig.RunUntil([&] { return rig.Count(c.mea) >= 5; }));
        rig.thr.Shutdown();
        // After the identification the loop alternates "#" and the measurement.
        const auto list = rig.commands.List();
        const auto first = std::find(list.begin(), list.end(), "#");
        ASSERT_NE(first, list.end());
        for (auto it = first; it + 1 < list.end(); it += 2) {
            EXPECT_EQ(*it, "#");
            EXPECT_EQ(*(it + 1), c.cmd);
        }
        EXPECT_EQ(rig.thr.MeasureReply().rfind(c.mea == tQE ? "@G=" : "@QLR4", 0), 0u);
        EXPECT_GE(rig.thr.ReplyT(), 0);
    }
}

// --- Against a scripted peer -------------------------------------------------------------------

test::TReply Text(const std::string& reply) {
    return test::Now(test::Bytes(reply + "\r."));
}

// The frame of a logger command, byte by byte.
test::TBytes Frame(const std::string& text) {
    test::TBytes f;
    f.push_back(static_cast<uint8_t>(text.size() + 3));
    f.push_back(0x55);
    f.push_back(0x40);
    for (char c : text)
        f.push_back(static_cast<uint8_t>(c));
    f.push_back(0x0D);
    return f;
}

TEST(MonitorScript, EveryWordInEitherFormIsASampleAndNoWordIsNone) {
    Tdmd dm;
    BoundedQueue<TBar> bar(2000);
    Thr thr(dm);
    auto l = std::make_unique<test::TScriptLink>();
    test::TScriptLink* link = l.get();
    link->On(Frame(" "), {Text("@QLR4 ^14[4]%01.62&55#94000101*0")});
    link->On(Frame("#"), {Text("@#=94000101")});
    link->On(Frame("W"), {Text("@W.")});
    link->On(Frame("Q"), {Text("@Q=4D2;158;144;130;0")});
    link->On(Frame("H"), {Text("@H/0100"), Text("@H/zz"), Text("@H=0200"), Text("@H/0300")});
    thr.SetLink(std::move(l));
    thr.SetBarQueue(&bar);
    TThrSettings s;
    s.SamplePeriod = 5;
    thr.SetSettings(s);
    thr.SetLoopType(ltHumLoop);
    thr.Start();
    std::vector<TMonitorSample> got;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (got.size() < 4 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
        for (auto& m : thr.TakeSamples())
            got.push_back(m);
        while (bar.TryGet()) {
        }
    }
    thr.Shutdown();
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got[0].hum, 0x100);
    EXPECT_EQ(got[1].hum, 0x200);
    EXPECT_EQ(got[2].hum, 0x300);
    EXPECT_EQ(got[3].hum, 0x300);
    EXPECT_EQ(got[0].serial, "94000101");
    EXPECT_EQ(link->SentCount(Frame("Q")), 1u);
    EXPECT_GE(link->SentCount(Frame("H")), 5u);
}

// --- nuvar-cli monitor -------------------------------------------------------------------------

TEST(MonitorCli, PrintsTheRequestedSamplesAndRefusesBadOptions) {
    const TCliResult r =
        RunCli({"--adapter", "sim:qlr4", "monitor", "--period", "30", "--count", "4", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::vector<nlohmann::json> got;
    for (std::string line; std::getline(lines, line);)
        got.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(got.size(), 4u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i]["index"], i + 1);
        EXPECT_EQ(got[i]["hum"], 0x04D2);
        EXPECT_EQ(got[i]["serial"], "94000101");
        // The time field names its unit and is a number that does not go back.
        ASSERT_TRUE(got[i]["time_s"].is_number()) << got[i];
        if (i > 0) {
            EXPECT_GE(got[i]["time_s"], got[i - 1]["time_s"]);
        }
        EXPECT_FALSE(got[i].contains("seconds"));
    }
    const TCliResult text = RunCli(
        {"--adapter", "sim:qlr4", "monitor", "--period", "30", "--temperature", "--count", "2"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("94000101  T1 21.5 \u00B0C  T2 20.25 \u00B0C  T3 19 \u00B0C  "
                            "Humidity/AD 1234"),
              std::string::npos)
        << text.out;
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"monitor", "--period", "0"},
          std::vector<std::string>{"monitor", "--count", "-1"},
          std::vector<std::string>{"monitor", "--period", "fast"}}) {
        std::vector<std::string> args{"--adapter", "sim:qlr4"};
        args.insert(args.end(), bad.begin(), bad.end());
        EXPECT_EQ(RunCli(args).status, 2) << bad[1];
    }
}

} // namespace
} // namespace nuvar
