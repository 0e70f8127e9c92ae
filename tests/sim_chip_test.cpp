// The adapter's USB-serial chip in the simulator: replies reach the host in packets of at most 62
// data bytes, partial packets wait for the latency timer (whose expiries run on a grid from the
// last packet), the event character flushes, and command and reply bytes take their wire time.
// Packet timing is checked on a clock driven by hand; the D2XX door's notification in real time.
#include "sim/scenario.h"
#include "sim/sim_bus.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace nuvar::sim;

namespace {

namespace fs = std::filesystem;

// The chip tests say themselves whether the model runs; NUVAR_SIM_CHIP from outside must not.
class ChipEnv : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* e = std::getenv("NUVAR_SIM_CHIP")) fSaved = e;
        unsetenv("NUVAR_SIM_CHIP");
    }
    void TearDown() override {
        if (fSaved)
            setenv("NUVAR_SIM_CHIP", fSaved->c_str(), 1);
        else
            unsetenv("NUVAR_SIM_CHIP");
    }

private:
    std::optional<std::string> fSaved;
};

// A timed qlr4 scenario whose replies to "P" are the given texts, one after another: a reply is
// the text, CR and ".", so a text of n characters gives n + 2 bytes.
TScenario WithReplies(const std::vector<std::string>& texts) {
    TScenario sc = LoadScenario("qlr4");
    sc.Timing.Enabled = true;
    sc.Timing.LatencyMs = 0;
    for (size_t i = 0; i < texts.size(); ++i)
        sc.Faults.Replace.push_back({"P", static_cast<int>(i + 1), texts[i]});
    return sc;
}

std::string Text(size_t replyBytes) {
    return "@" + std::string(replyBytes - 3, 'x');
}

const uint8_t kAskP[] = {0x04, 0x55, 0x40, 'P', 0x0D};

struct TPacket {
    size_t bytes;
    double atMs;
};

// A bus on a clock that the test moves in 5 µs steps, noting every packet that reaches the host.
class TClockedBus {
public:
    explicit TClockedBus(TScenario sc) : bus(std::move(sc)) {
        bus.SetTimeSource([this] { return now; });
    }
    std::vector<TPacket> RunTo(double ms) {
        std::vector<TPacket> out;
        uint64_t seen = bus.Arrived();
        while (now < ms / 1000) {
            now += 5e-6;
            const uint64_t a = bus.Arrived();
            if (a > seen) out.push_back({static_cast<size_t>(a - seen), now * 1000});
            seen = a;
        }
        return out;
    }

    double now = 0;
    TSimBus bus;
};

// The 5-byte command takes 0.1 ms and each reply byte 0.02 ms at 500000 baud, so reply byte k of
// a command written at w ms is in the chip at w + 0.1 + 0.02 k.
struct TPacketCase {
    const char* name;
    int latencyMs;
    int eventChar;                                      // -1: none
    std::vector<std::pair<double, std::string>> writes; // at ms, reply text
    std::vector<TPacket> packets;
};

class ChipPackets : public ChipEnv, public ::testing::WithParamInterface<TPacketCase> {};

TEST_P(ChipPackets, ArriveInPacketsOnTheTimerGrid) {
    const TPacketCase& c = GetParam();
    std::vector<std::string> texts;
    for (const auto& w : c.writes)
        texts.push_back(w.second);
    TClockedBus rig(WithReplies(texts));
    ASSERT_TRUE(rig.bus.ChipModel());
    EXPECT_EQ(rig.bus.LatencyTimer(), 16);
    ASSERT_TRUE(rig.bus.SetLatencyTimer(c.latencyMs));
    if (c.eventChar >= 0) rig.bus.SetEventChar(static_cast<uint8_t>(c.eventChar), true);
    std::vector<TPacket> got;
    for (const auto& w : c.writes) {
        for (const auto& p : rig.RunTo(w.first))
            got.push_back(p);
        rig.bus.Write(kAskP, sizeof kAskP);
    }
    for (const auto& p : rig.RunTo(c.packets.back().atMs + 40))
        got.push_back(p);

    ASSERT_EQ(got.size(), c.packets.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].bytes, c.packets[i].bytes) << "packet " << i;
        EXPECT_NEAR(got[i].atMs, c.packets[i].atMs, 0.006) << "packet " << i;
    }
    std::string all(200 * c.writes.size(), '\0');
    all.resize(rig.bus.Read(reinterpret_cast<uint8_t*>(all.data()), all.size()));
    std::string want;
    for (const auto& t : texts)
        want += t + "\r.";
    EXPECT_EQ(all, want);
}

const std::string kSerial = "@#=94000101"; // 13 bytes with CR and "."
const std::string kBang =
    "@" + std::string(98, 'x') + "!" + std::string(98, 'x'); // "!" is byte 100

INSTANTIATE_TEST_SUITE_P(
    Sim, ChipPackets,
    ::testing::Values(
        // Full packets go at once, the rest at the expiry counted from the third packet.
        TPacketCase{"reply_200",
                    16,
                    -1,
                    {{0.5, Text(200)}},
                    {{62, 1.84}, {62, 3.08}, {62, 4.32}, {14, 20.32}}},
        TPacketCase{"reply_62", 16, -1, {{0.5, Text(62)}}, {{62, 1.84}}},
        // Idle expiries since the bus started: 16, 32, 48 ms.
        TPacketCase{"short_on_the_grid", 16, -1, {{0.5, kSerial}}, {{13, 16}}},
        TPacketCase{"idle_keeps_the_grid", 16, -1, {{40.5, kSerial}}, {{13, 48}}},
        TPacketCase{"latency_1", 1, -1, {{0.5, kSerial}}, {{13, 1}}},
        // A full packet restarts the timer: the tail misses the old expiry at 16 ms, and the
        // next reply follows the new grid (17.84, 33.84).
        TPacketCase{"restart_after_full",
                    16,
                    -1,
                    {{0.5, Text(67)}, {30, kSerial}},
                    {{62, 1.84}, {5, 17.84}, {13, 33.84}}},
        // The event character goes at once with the bytes before it and restarts the timer.
        TPacketCase{"event_cr", 16, '\r', {{0.5, kSerial}}, {{12, 0.84}, {1, 16.84}}},
        TPacketCase{"event_last", 16, '.', {{0.5, kSerial}}, {{13, 0.86}}},
        TPacketCase{"event_absent", 16, 'Z', {{0.5, kSerial}}, {{13, 16}}},
        TPacketCase{"event_after_full",
                    16,
                    '!',
                    {{0.5, kBang}},
                    {{62, 1.84}, {38, 2.6}, {62, 3.84}, {38, 19.84}}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ChipEnv, LatencyTimerTakesOneTo255AndPowerUpRestoresIt) {
    TSimBus bus(WithReplies({}));
    struct {
        int ms;
        bool ok;
    } const cases[] = {{0, false}, {256, false}, {-1, false}, {1, true}, {255, true}, {2, true}};
    int expect = 16;
    for (const auto& c : cases) {
        EXPECT_EQ(bus.SetLatencyTimer(c.ms), c.ok) << c.ms;
        if (c.ok) expect = c.ms;
        EXPECT_EQ(bus.LatencyTimer(), expect) << c.ms;
    }
    bus.SetAdapterPlugged(false);
    bus.SetAdapterPlugged(true);
    EXPECT_EQ(bus.LatencyTimer(), 16);

    TScenario sc = ParseScenario("[timing]\nenabled = yes\nchip = yes\nlatency_timer = 4\n");
    EXPECT_EQ(TSimBus(sc).LatencyTimer(), 4);
    for (const char* bad : {"latency_timer = 0", "latency_timer = 256", "chip = maybe"})
        EXPECT_THROW(ParseScenario(std::string("[timing]\n") + bad + "\n"), EScenarioError) << bad;
}

// What is readable 1.51 ms after a 200-byte reply was asked for at 0.5 ms: with the chip model
// nothing (the first full packet goes at 1.84 ms), without it the 50 bytes off the wire (the
// command's own bytes cost nothing then), and on a bus without timing all of them.
struct TModelCase {
    const char* name;
    bool enabled, chip;
    const char* env;
    bool model;
    size_t readable;
};

class ChipModelSwitch : public ChipEnv, public ::testing::WithParamInterface<TModelCase> {};

TEST_P(ChipModelSwitch, SettingAndEnvironmentDecide) {
    const TModelCase& c = GetParam();
    if (c.env) setenv("NUVAR_SIM_CHIP", c.env, 1);
    TScenario sc = WithReplies({Text(200)});
    sc.Timing.Enabled = c.enabled;
    sc.Timing.Chip = c.chip;
    TClockedBus rig(sc);
    EXPECT_EQ(rig.bus.ChipModel(), c.model);
    rig.RunTo(0.5);
    rig.bus.Write(kAskP, sizeof kAskP);
    rig.RunTo(1.51);
    EXPECT_EQ(rig.bus.Available(), c.readable);
    rig.RunTo(30);
    EXPECT_EQ(rig.bus.Available(), 200u);
}

INSTANTIATE_TEST_SUITE_P(Sim, ChipModelSwitch,
                         ::testing::Values(TModelCase{"timed", true, true, nullptr, true, 0},
                                           TModelCase{"chip_no", true, false, nullptr, false, 50},
                                           TModelCase{"env_0", true, true, "0", false, 50},
                                           TModelCase{"untimed", false, true, nullptr, false, 200},
                                           TModelCase{"env_1_untimed", false, false, "1", true, 0}),
                         [](const auto& p) { return std::string(p.param.name); });

// --- The D2XX door.

using FtStatus = uint32_t;
constexpr FtStatus kOk = 0, kInvalidHandle = 1, kInvalidParameter = 6;

struct TEventHandle {
    pthread_cond_t eCondVar;
    pthread_mutex_t eMutex;
    int iVar;
};

class ChipD2xx : public ChipEnv {
protected:
    void SetUp() override {
        ChipEnv::SetUp();
        const fs::path lib =
            fs::path(NUVAR_CLI).parent_path().parent_path() / "sim" / "libnuvar_d2xx_sim.so";
        if (!fs::exists(lib)) GTEST_SKIP() << "not built: " << lib;
        fLib = dlopen(lib.c_str(), RTLD_NOW);
        ASSERT_TRUE(fLib) << dlerror();
        fScenario = fs::temp_directory_path() / ("nuvar_chip_" + std::to_string(getpid()) + ".txt");
        std::ofstream(fScenario) << BuiltinScenarioText("qlr4") << "[timing]\nenabled = yes\n";
        ASSERT_EQ(Fn<int (*)(const char*)>("nuvar_sim_control")(
                      ("scenario " + fScenario.string()).c_str()),
                  0);
        ASSERT_EQ(Fn<FtStatus (*)(int, void**)>("FT_Open")(0, &fHandle), kOk);
    }
    void TearDown() override {
        if (fHandle) Fn<FtStatus (*)(void*)>("FT_Close")(fHandle);
        if (fLib) dlclose(fLib);
        if (!fScenario.empty()) fs::remove(fScenario);
        ChipEnv::TearDown();
    }
    template <class F> F Fn(const char* name) {
        void* f = dlsym(fLib, name);
        EXPECT_TRUE(f) << name;
        return reinterpret_cast<F>(f);
    }
    FtStatus SetLatency(void* h, unsigned char ms) {
        return Fn<FtStatus (*)(void*, unsigned char)>("FT_SetLatencyTimer")(h, ms);
    }
    FtStatus GetLatency(void* h, unsigned char* ms) {
        return Fn<FtStatus (*)(void*, unsigned char*)>("FT_GetLatencyTimer")(h, ms);
    }
    FtStatus Notify(uint32_t mask, void* param) {
        return Fn<FtStatus (*)(void*, uint32_t, void*)>("FT_SetEventNotification")(fHandle, mask,
                                                                                   param);
    }
    void Touch() {
        uint8_t frame[] = {1, 0xC0};
        uint32_t written = 0;
        ASSERT_EQ(Fn<FtStatus (*)(void*, void*, uint32_t, uint32_t*)>("FT_Write")(
                      fHandle, frame, sizeof frame, &written),
                  kOk);
    }
    uint32_t Queue() {
        uint32_t n = 0;
        EXPECT_EQ(Fn<FtStatus (*)(void*, uint32_t*)>("FT_GetQueueStatus")(fHandle, &n), kOk);
        return n;
    }
    void Drain() {
        uint8_t buf[64];
        uint32_t got = 0;
        Fn<FtStatus (*)(void*, void*, uint32_t, uint32_t*)>("FT_Read")(fHandle, buf, Queue(), &got);
    }

    void* fLib = nullptr;
    void* fHandle = nullptr;
    fs::path fScenario;
};

TEST_F(ChipD2xx, LatencyTimerCallsCheckTheirArguments) {
    unsigned char ms = 0;
    EXPECT_EQ(GetLatency(fHandle, &ms), kOk);
    EXPECT_EQ(ms, 16); // the chip's default
    struct {
        unsigned char set;
        FtStatus status;
        unsigned char after;
    } const cases[] = {{0, kInvalidParameter, 16},
                       {1, kOk, 1},
                       {255, kOk, 255},
                       {0, kInvalidParameter, 255},
                       {2, kOk, 2}};
    for (const auto& c : cases) {
        EXPECT_EQ(SetLatency(fHandle, c.set), c.status) << int(c.set);
        EXPECT_EQ(GetLatency(fHandle, &ms), kOk);
        EXPECT_EQ(ms, c.after) << int(c.set);
    }
    EXPECT_EQ(GetLatency(fHandle, nullptr), kInvalidParameter);
    int bogus = 0;
    EXPECT_EQ(SetLatency(&bogus, 4), kInvalidHandle);
    EXPECT_EQ(GetLatency(&bogus, &ms), kInvalidHandle);
    using SetChars =
        FtStatus (*)(void*, unsigned char, unsigned char, unsigned char, unsigned char);
    EXPECT_EQ(Fn<SetChars>("FT_SetChars")(fHandle, '\r', 1, 0, 0), kOk);
    EXPECT_EQ(Fn<SetChars>("FT_SetChars")(&bogus, '\r', 1, 0, 0), kInvalidHandle);
}

timespec MonotonicIn(int ms) {
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += ms / 1000;
    at.tv_nsec += (ms % 1000) * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000L;
    }
    return at;
}

TEST_F(ChipD2xx, EventNotificationSignalsEachPacketWithData) {
    TEventHandle ev{};
    pthread_mutex_init(&ev.eMutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&ev.eCondVar, &attr);
    pthread_condattr_destroy(&attr);

    EXPECT_EQ(Notify(1, nullptr), kInvalidParameter);
    EXPECT_EQ(Notify(0x100, &ev), kInvalidParameter);
    int bogus = 0;
    EXPECT_EQ(Fn<FtStatus (*)(void*, uint32_t, void*)>("FT_SetEventNotification")(&bogus, 1, &ev),
              kInvalidHandle);
    ASSERT_EQ(Notify(1, &ev), kOk);

    // Waits up to ms for a signal; the mutex is held from the write on, so none is lost.
    auto signalled = [&](int ms) {
        const timespec until = MonotonicIn(ms);
        int rc = 0;
        while (Queue() == 0 && rc != ETIMEDOUT)
            rc = pthread_cond_timedwait(&ev.eCondVar, &ev.eMutex, &until);
        return rc == 0 && Queue() > 0;
    };

    // The one-byte answer waits in the chip for the timer: with 255 ms it is not there at once
    // (unless this thread stalled that long), and its packet is signalled.
    ASSERT_EQ(SetLatency(fHandle, 255), kOk);
    pthread_mutex_lock(&ev.eMutex);
    const auto t0 = std::chrono::steady_clock::now();
    Touch();
    const uint32_t early = Queue();
    if (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(200)) {
        EXPECT_EQ(early, 0u);
    }
    EXPECT_TRUE(signalled(5000));
    pthread_mutex_unlock(&ev.eMutex);
    EXPECT_EQ(Queue(), 1u);
    Drain();

    // Again at 1 ms, then with the notification switched off: the byte comes, no signal.
    ASSERT_EQ(SetLatency(fHandle, 1), kOk);
    pthread_mutex_lock(&ev.eMutex);
    Touch();
    EXPECT_TRUE(signalled(5000));
    pthread_mutex_unlock(&ev.eMutex);
    Drain();
    ASSERT_EQ(Notify(0, nullptr), kOk);
    pthread_mutex_lock(&ev.eMutex);
    Touch();
    // The byte may already be queued after a slow Touch, so wait on the condition itself:
    // with the notification off nothing wakes it.
    const timespec until = MonotonicIn(300);
    EXPECT_EQ(pthread_cond_timedwait(&ev.eCondVar, &ev.eMutex, &until), ETIMEDOUT);
    pthread_mutex_unlock(&ev.eMutex);
    const auto gotUntil = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Queue() == 0 && std::chrono::steady_clock::now() < gotUntil)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(Queue(), 1u);

    // Closing with a notification on stops its thread before the handle goes.
    ASSERT_EQ(Notify(1, &ev), kOk);
    EXPECT_EQ(Fn<FtStatus (*)(void*)>("FT_Close")(fHandle), kOk);
    fHandle = nullptr;
    pthread_cond_destroy(&ev.eCondVar);
    pthread_mutex_destroy(&ev.eMutex);
}

} // namespace
