// The serial transport against a pseudo-terminal pair: the link opens the terminal side, the
// test plays the adapter on the other.
#include "link/vcp.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace nuvar {
namespace {

using TBytes = std::vector<uint8_t>;

// The link opens the slave path; the test reads and writes the master to play the adapter.
class TPty {
public:
    TPty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master, 0);
        EXPECT_EQ(::grantpt(master), 0);
        EXPECT_EQ(::unlockpt(master), 0);
        slave = ::ptsname(master);
    }
    ~TPty() { Close(); }
    // Close can be called more than once; closing the master early is how a test makes the device
    // vanish under an open link.
    void Close() {
        if (master >= 0) ::close(master);
        master = -1;
    }
    // Reads exactly n bytes from the link, waiting at most 2 s for them.
    TBytes Take(size_t n) {
        TBytes out;
        while (out.size() < n) {
            pollfd p{master, POLLIN, 0};
            // Each wait is limited to 2000 ms, so Take returns fewer than n bytes on a timeout, on
            // end of file or on an error, and callers check the bytes themselves.
            if (::poll(&p, 1, 2000) <= 0) break;
            uint8_t b[64];
            // The read is bounded by the bytes still wanted, so anything past n stays in the
            // terminal for the next Take.
            const ssize_t got = ::read(master, b, std::min(sizeof b, n - out.size()));
            if (got <= 0) break;
            out.insert(out.end(), b, b + got);
        }
        return out;
    }
    void Give(const TBytes& bytes) {
        // A short or failed write fails the test at once.
        ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    int master = -1;
    std::string slave;
};

TLinkConfig Device(const std::string& pattern) {
    TLinkConfig c;
    c.D2xxLibrary = "/nonexistent/libftd2xx.so";
    c.ComDevice = pattern;
    return c;
}

class VcpLink : public ::testing::Test {
protected:
    void SetUp() override { ::unsetenv("NUVAR_D2XX_LIBRARY"); }
    TPty pty;
};

// ComPort is set, but the pattern has no %d, so the path stays the slave path unchanged.
TEST_F(VcpLink, OpensRaw8N1At500000) {
    TVCP link(Device(pty.slave));
    link.ComPort = 3;
    ASSERT_TRUE(link.StartCommunication());
    ASSERT_TRUE(link.PortOpen());
    EXPECT_EQ(link.Baud, 500000);
    termios t{};
    ASSERT_EQ(tcgetattr(link.Fd(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B500000);
    EXPECT_EQ(cfgetispeed(&t), B500000);
    // Raw 8N1 means 8 data bits, no parity, one stop bit, no RTS/CTS or XON/XOFF flow control, and
    // no line editing or echo.
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_TRUE(link.CloseCommunication());
    EXPECT_FALSE(link.PortOpen());
    // Closed: a second close does nothing; the port opens again.
    EXPECT_EQ(link.ClosePort(), stOK);
    EXPECT_TRUE(link.StartCommunication());
}

TEST_F(VcpLink, AdapterCommandsOverTheTerminal) {
    TVCP link(Device(pty.slave));
    link.ComPort = 3;
    ASSERT_TRUE(link.StartCommunication());
    TBytes frame;
    // The adapter thread takes the two-byte command and answers in two writes 20 ms apart, so the
    // link must keep reading until the whole reply has arrived.
    std::thread adapter([&] {
        frame = pty.Take(2);
        pty.Give({0x00, 0x12, 0x34});
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the rest comes later
        pty.Give({0x56, 0x78});
    });
    EXPECT_EQ(link.CisloAdapteru(), "00-000012345678*73");
    adapter.join();
    EXPECT_EQ(frame, (TBytes{0x01, 0xF0}));

    // Nothing comes: the single-byte read gives 0 after its limit, without raising.
    EXPECT_EQ(link.ReadChar(), 0);
}

// Closing the master makes reads and writes on the slave fail; each call must report that as an
// error status, not as a transfer of zero bytes.
TEST_F(VcpLink, DeviceGoneIsAFailureNotSilence) {
    TVCP link(Device(pty.slave));
    link.ComPort = 3;
    ASSERT_TRUE(link.StartCommunication());
    pty.Close();
    uint8_t b[4];
    uint32_t n = 0;
    EXPECT_NE(link.ReadBytes(b, sizeof b, n), stOK);
    EXPECT_NE(link.WriteBytes(b, sizeof b, n), stOK);
    EXPECT_FALSE(link.SendFrame("$01;$F0"));
    EXPECT_EQ(link.CisloAdapteru(), "");
    // Closing after the device has gone still succeeds; only the I/O calls on the closed port
    // fail.
    EXPECT_TRUE(link.CloseCommunication());
    // Every primitive of a closed port fails.
    EXPECT_NE(link.Purge(kPurgeRxTx), stOK);
    EXPECT_NE(link.GetQueueStatus(n), stOK);
    EXPECT_NE(link.SetDtr(), stOK);
    EXPECT_NE(link.ReadBytes(b, 1, n), stOK);
}

// %d in the pattern takes the port number: tty0 and tty7 do not exist, and file5 exists but is no
// terminal; each throws with the port in its message and leaves the port closed.
TEST_F(VcpLink, PortThatCannotBeOpened) {
    const auto dir = std::filesystem::temp_directory_path() / "nuvar_vcp_test";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "file5") << "not a terminal";
    struct TCase {
        std::string pattern;
        int port;
        const char* message;
    };
    const std::vector<TCase> cases = {
        {(dir / "tty%d").string(), 0, "Cannot open port 0"},
        {(dir / "tty%d").string(), 7, "Cannot open port 7"},
        {(dir / "file%d").string(), 5, "Cannot open port 5"},
    };
    for (const auto& c : cases) {
        TVCP link(Device(c.pattern));
        link.ComPort = c.port;
        try {
            link.StartCommunication();
            // Execution reaches this line only when StartCommunication returned without throwing.
            ADD_FAILURE() << "opened " << link.DevicePath();
        } catch (const ELinkError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_FALSE(link.PortOpen());
    }
    std::filesystem::remove_all(dir);
}

// While the first link holds the port, a second open throws; once the first closes, the second
// opens.
TEST_F(VcpLink, PortIsExclusive) {
    TVCP first(Device(pty.slave));
    first.ComPort = 3;
    ASSERT_TRUE(first.StartCommunication());
    TVCP second(Device(pty.slave));
    second.ComPort = 3;
    EXPECT_THROW(second.StartCommunication(), ELinkError);
    first.CloseCommunication();
    EXPECT_TRUE(second.StartCommunication());
}

// Only %d is replaced by the port: an empty pattern falls back to /dev/ttyUSB%d, a pattern without
// %d is used as it stands, and %s and %n stay literal text.
TEST_F(VcpLink, DevicePathAndItsCount) {
    struct TCase {
        std::string pattern;
        int port;
        std::string path;
    };
    const std::vector<TCase> cases = {
        {"/dev/ttyUSB%d", 5, "/dev/ttyUSB5"},
        {"", 2, "/dev/ttyUSB2"},
        {"/dev/serial/by-id/usb-QDX", 5, "/dev/serial/by-id/usb-QDX"},
        {"/dev/%s%n%d", 1, "/dev/%s%n1"},
    };
    for (const auto& c : cases) {
        TVCP link(Device(c.pattern));
        link.ComPort = c.port;
        EXPECT_EQ(link.DevicePath(), c.path);
    }
    // Without the D2XX library the serial device itself is counted.
    TVCP present(Device(pty.slave));
    // The count starts at 9, so both results show that GetDeviceCount wrote it.
    uint32_t count = 9;
    EXPECT_EQ(present.GetDeviceCount(count), stOK);
    EXPECT_EQ(count, 1u);
    TVCP absent(Device("/nonexistent/tty%d"));
    // A device that is absent is counted as 0 with status stOK, not reported as an error.
    EXPECT_EQ(absent.GetDeviceCount(count), stOK);
    EXPECT_EQ(count, 0u);
}

} // namespace
} // namespace nuvar
