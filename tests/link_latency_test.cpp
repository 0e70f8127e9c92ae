// The link asks the adapter's chip for a short latency timer when it opens, and wakes as soon as
// reply bytes arrive: through a stand-in D2XX library that records the timer and signals its
// event handle as the Linux library does, through one without those entry points, through the
// simulator's library, and through the serial transport with a stand-in sysfs tree.
#include "link/d2x.h"
#include "link/vcp.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace nuvar {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A test control of a stand-in library, from the very copy the link loaded.
template <class F> F Control(const char* library, const char* name) {
    void* h = dlopen(library, RTLD_NOW);
    EXPECT_NE(h, nullptr) << dlerror();
    F f = h ? reinterpret_cast<F>(dlsym(h, name)) : nullptr;
    EXPECT_NE(f, nullptr) << name;
    return f;
}

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TLinkConfig Library(const std::string& path) {
    TLinkConfig c;
    c.D2xxLibrary = path;
    return c;
}

// Collects the link's trace.
struct TTraced {
    explicit TTraced(TVirt& link) {
        link.SetTraceSink([this](std::string_view line) { text += std::string(line) + "\n"; });
    }
    std::string text;
};

class D2xxLowLatency : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("NUVAR_D2XX_LIBRARY");
        Control<void (*)(uint32_t)>(FAKE_D2XX_WAKE, "fake_wake_set_latency_status")(0);
        Control<void (*)(int)>(FAKE_D2XX_WAKE, "fake_wake_set_reply_delay")(0);
        Control<void (*)(int)>(FAKE_D2XX_WAKE, "fake_wake_set_reply_split")(0);
    }
    void TearDown() override { SetUp(); }
};

TEST_F(D2xxLowLatency, SetsOneMillisecondOnEveryOpeningAndTracesIt) {
    auto latency = Control<int (*)()>(FAKE_D2XX_WAKE, "fake_wake_latency");
    auto registrations = Control<int (*)()>(FAKE_D2XX_WAKE, "fake_wake_event_registrations");
    TD2X link(Library(FAKE_D2XX_WAKE));
    TTraced trace(link);
    const int registeredBefore = registrations();
    ASSERT_TRUE(link.StartCommunication());
    EXPECT_EQ(latency(), 1);
    EXPECT_STREQ(Control<const char* (*)()>(FAKE_D2XX_WAKE, "fake_wake_calls")(),
                 "FT_SetLatencyTimer(1) ");
    EXPECT_THAT(trace.text, HasSubstr("latency timer: FT_SetLatencyTimer(1) done, "
                                      "FT_GetLatencyTimer reads 1 ms\n"));
    // Woken on received bytes, with the mask of that event alone.
    EXPECT_TRUE(link.WakesOnInput());
    EXPECT_EQ(Control<uint32_t (*)()>(FAKE_D2XX_WAKE, "fake_wake_event_mask")(), 1u);
    EXPECT_EQ(registrations(), registeredBefore + 1);
    EXPECT_THAT(trace.text, HasSubstr("received bytes: FT_SetEventNotification(RXCHAR) wakes"));
    EXPECT_EQ(link.CisloAdapteru(), "00-000012345678*73");

    // The chip forgets its timer with every opening: the restart of the presence check sets it
    // again.
    EXPECT_TRUE(link.RestartAdapteru());
    EXPECT_EQ(latency(), 1);
    EXPECT_EQ(registrations(), registeredBefore + 2);
    EXPECT_TRUE(link.WakesOnInput());
    link.CloseCommunication();
    EXPECT_FALSE(link.WakesOnInput());
}

// What the library cannot do is traced; the adapter is opened and answers all the same.
TEST_F(D2xxLowLatency, WhatCannotBeSetIsTracedAndTheOpeningGoesOn) {
    const std::string bare = FAKE_D2XX_BARE;
    struct TCase {
        const char* name;
        std::string library;
        uint32_t latencyStatus;
        std::vector<std::string> traced;
        bool wakes;
    };
    const std::vector<TCase> cases = {
        {"entry points missing",
         bare,
         0,
         {"latency timer: no FT_SetLatencyTimer in " + bare + "; left at the driver's\n",
          "received bytes: no FT_SetEventNotification in " + bare + "; polled every 150 us\n"},
         false},
        {"timer refused",
         FAKE_D2XX_WAKE,
         4,
         {"latency timer: FT_SetLatencyTimer(1): Result:4\n"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Control<void (*)(uint32_t)>(FAKE_D2XX_WAKE,
                                    "fake_wake_set_latency_status")(c.latencyStatus);
        TD2X link(Library(c.library));
        TTraced trace(link);
        ASSERT_TRUE(link.StartCommunication());
        EXPECT_TRUE(link.PortOpen());
        for (const auto& line : c.traced)
            EXPECT_THAT(trace.text, HasSubstr(line));
        EXPECT_EQ(link.WakesOnInput(), c.wakes);
        EXPECT_EQ(Control<int (*)()>(c.library.c_str(), "fake_wake_latency")(), 16);
        EXPECT_EQ(link.CisloAdapteru(), "00-000012345678*73");
        link.CloseCommunication();
    }
}

// Bytes that arrive late are taken as soon as they are there, with the event or without it;
// with the event the link sleeps on it instead of asking the queue over and over.
TEST_F(D2xxLowLatency, WaitEndsWhenTheBytesArrive) {
    struct TCase {
        const char* library;
        bool wakes;
    };
    for (const TCase c : {TCase{FAKE_D2XX_WAKE, true}, TCase{FAKE_D2XX_BARE, false}}) {
        SCOPED_TRACE(c.library);
        auto arriveAfter =
            Control<void (*)(const uint8_t*, int, int)>(c.library, "fake_wake_arrive_after");
        auto arrivedNs = Control<int64_t (*)()>(c.library, "fake_wake_arrived_ns");
        auto polls = Control<uint64_t (*)()>(c.library, "fake_wake_queue_polls");
        TD2X link(Library(c.library));
        ASSERT_TRUE(link.StartCommunication());
        ASSERT_EQ(link.WakesOnInput(), c.wakes);

        const uint8_t byte = 0x55;
        // Taken before the bytes are sent on their way: a stall in between must not shorten the
        // wait that is checked below.
        const int64_t start = NowNs();
        arriveAfter(&byte, 1, 300);
        EXPECT_TRUE(link.WaitReadable(5000));
        const int64_t woke = NowNs();
        const int64_t arrived = arrivedNs();
        ASSERT_NE(arrived, 0) << "woke before the bytes came";
        EXPECT_GE(woke, arrived);
        // Generous: a wait that missed the arrival runs to its 5 s limit.
        EXPECT_LT(woke - arrived, 1'000'000'000)
            << "woke " << (woke - arrived) / 1000 << " us late";
        EXPECT_GE(woke - start, 250'000'000);
        if (c.wakes) {
            EXPECT_LT(polls(), 100u) << "the queue was polled instead of waited on";
        }
        EXPECT_EQ(link.ReadChar(), 0x55);
        Control<void (*)()>(c.library, "fake_wake_join")();

        // A whole adapter command whose reply comes late. The late bytes come from the fake's
        // own thread, which a loaded machine may hold up past the link's reply limit; that limit
        // is not what is tested here.
        const uint16_t replyLimit = link.fRst_TimeOut;
        link.fRst_TimeOut = 10000;
        Control<void (*)(int)>(c.library, "fake_wake_set_reply_delay")(50);
        EXPECT_EQ(link.CisloAdapteru(), "00-000012345678*73");
        Control<void (*)(int)>(c.library, "fake_wake_set_reply_delay")(0);

        // Part of it at once, the rest later: the wait for the rest sleeps too.
        auto split = Control<void (*)(int)>(c.library, "fake_wake_set_reply_split");
        split(100);
        EXPECT_EQ(link.CisloAdapteru(), "00-000012345678*73");
        split(0);
        link.fRst_TimeOut = replyLimit;
        if (c.wakes) {
            EXPECT_LT(polls(), 50u) << "the queue was polled instead of waited on";
        }
        link.CloseCommunication();
    }
}

// The simulator's library may or may not offer the latency timer and the event: either way the
// opening says what it did and the adapter answers.
TEST_F(D2xxLowLatency, SimulatorLibrary) {
    const fs::path lib =
        fs::path(NUVAR_CLI).parent_path().parent_path() / "sim" / "libnuvar_d2xx_sim.so";
    if (!fs::exists(lib)) GTEST_SKIP() << "not built: " << lib;
    ::setenv("NUVAR_SIM_SCENARIO", "qlr4", 1);
    TD2X link(Library(lib.string()));
    TTraced trace(link);
    ASSERT_TRUE(link.StartCommunication());
    EXPECT_THAT(trace.text, HasSubstr("latency timer: "));
    EXPECT_THAT(trace.text, HasSubstr("received bytes: "));
    EXPECT_EQ(link.CisloAdapteru().size(), 18u);
    link.CloseCommunication();
    ::unsetenv("NUVAR_SIM_SCENARIO");
}

// --- Serial port

class TTempTree {
public:
    TTempTree() {
        std::string pattern = (fs::temp_directory_path() / "nuvar_latency_XXXXXX").string();
        Root = ::mkdtemp(pattern.data()) ? pattern : std::string();
        EXPECT_FALSE(Root.empty());
    }
    ~TTempTree() {
        std::error_code ec;
        fs::remove_all(Root, ec);
    }
    // A file with `text`, its folders made.
    std::string File(const std::string& rel, const std::string& text) {
        const fs::path p = fs::path(Root) / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
        return p.string();
    }
    std::string Read(const std::string& rel) const {
        std::ifstream in(fs::path(Root) / rel);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string Root;
};

// Nobody may write it. Root writes whatever the mode says: for root a folder stands in.
void MakeUnwritable(const std::string& file) {
    if (::geteuid() != 0) {
        ::chmod(file.c_str(), 0444);
        return;
    }
    fs::remove(file);
    fs::create_directory(file);
}

TEST(SerialLatencyTimer, FoundFromTheDevicePath) {
    TTempTree tree;
    const std::string sys = tree.Root + "/sys";
    const std::string attribute = tree.File("sys/class/tty/ttyUSB7/device/latency_timer", "16\n");
    tree.File("sys/class/tty/ttyS0/device/driver_override", "(null)\n");
    tree.File("dev/ttyUSB7", "");
    tree.File("dev/ttyS0", "");
    fs::create_directories(tree.Root + "/dev/serial/by-id");
    fs::create_symlink("../../ttyUSB7", tree.Root + "/dev/serial/by-id/usb-FTDI_QDX-if00-port0");
    struct TCase {
        std::string device;
        std::string found;
    };
    const std::vector<TCase> cases = {
        {tree.Root + "/dev/ttyUSB7", attribute},
        {tree.Root + "/dev/serial/by-id/usb-FTDI_QDX-if00-port0", attribute},
        {tree.Root + "/dev/ttyS0", ""},   // a port whose driver has no timer
        {tree.Root + "/dev/ttyUSB9", ""}, // no such device
        {"", ""},
        {"/", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LatencyTimerPath(sys, c.device), c.found) << c.device;
    EXPECT_EQ(LatencyTimerPath(tree.Root + "/nonexistent", tree.Root + "/dev/ttyUSB7"), "");
}

TEST(SerialLatencyTimer, SetWhereWritable) {
    struct TCase {
        const char* name;
        std::string before;
        bool writable;
        bool set;
        std::string after;
        std::string traced;
    };
    const std::vector<TCase> cases = {
        {"writable", "16\n", true, true, "1\n", ": 16 ms, set to 1, reads 1 ms"},
        {"already 1", "1\n", true, true, "1\n", ": 1 ms already"},
        {"not writable", "16\n", false, false, "", ": not writable ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TTempTree tree;
        const std::string file = tree.File("latency_timer", c.before);
        if (!c.writable) MakeUnwritable(file);
        const TLatencyTimerResult r = SetLatencyTimerFile(file, 1);
        EXPECT_EQ(r.Set, c.set);
        EXPECT_THAT(r.Trace, HasSubstr("latency_timer " + file + c.traced)) << r.Trace;
        if (c.writable) {
            EXPECT_EQ(tree.Read("latency_timer"), c.after);
        } else if (::geteuid() != 0) {
            EXPECT_EQ(tree.Read("latency_timer"), c.before);
        }
    }
}

// Opening the port sets its timer, wherever the port's attribute is; a port without one (here
// a pseudo-terminal, which also refuses the low-latency flag) opens all the same.
TEST(SerialLatencyTimer, OpeningSetsIt) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    const std::string name = fs::path(slave).filename().string();

    TTempTree tree;
    const std::string attribute =
        tree.File("sys/class/tty/" + name + "/device/latency_timer", "16\n");
    for (const std::string& root : {tree.Root + "/sys", tree.Root + "/empty"}) {
        SCOPED_TRACE(root);
        TLinkConfig config;
        config.D2xxLibrary = "/nonexistent/libftd2xx.so";
        config.ComDevice = slave;
        config.SysfsRoot = root;
        TVCP link(config);
        link.ComPort = 0;
        TTraced trace(link);
        ASSERT_TRUE(link.StartCommunication());
        EXPECT_THAT(trace.text, HasSubstr("ASYNC_LOW_LATENCY: "));
        if (root == tree.Root + "/sys") {
            EXPECT_EQ(tree.Read("sys/class/tty/" + name + "/device/latency_timer"), "1\n");
            EXPECT_THAT(trace.text, HasSubstr("latency_timer " + attribute +
                                              ": 16 ms, set to 1, reads 1 ms\n"));
        } else {
            EXPECT_THAT(trace.text,
                        HasSubstr("latency_timer: none for " + slave + " under " + root + "\n"));
        }
        EXPECT_TRUE(link.CloseCommunication());
    }
    ::close(master);
}

} // namespace
} // namespace nuvar
