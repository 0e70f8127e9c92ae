/*
 * Drives the adapter through the Linux tty of its USB chip, implementing TVirt's transport
 * primitives with plain file-descriptor calls. DoStartCommunication opens the device that
 * DevicePath builds from ComPort, takes it exclusively with TIOCEXCL and flock, sets raw 8N1 at
 * 500000 baud and pulses the modem lines; TVirt then calls ConfigureLowLatency, which asks for the
 * driver's low-latency flag and the sysfs latency_timer. The descriptor is non-blocking, so reads
 * and writes take only what the kernel has at once, and poll does the waiting. fOpenProblem keeps
 * why the last opening failed, and NoAdapterReason reports it first.
 */
#include "link/vcp.h"

#include "link/link_format.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace nuvar {

namespace {

// Longest nap when poll cannot be used (no port, or a hang-up), so a caller looping on
// WaitReadable does not spin.
constexpr uint32_t kNapMs = 10;
// poll(2) wakes on the first byte only; waiting for the rest of a reply naps this long.
constexpr auto kMoreInputNap = std::chrono::microseconds(150);

// The attribute's value, or -1 when it cannot be read as a number.
int ReadNumber(const std::string& file) {
    // A missing or unreadable file, or text that is not a number, fails the extraction and gives
    // -1; a file holding 16 and a line break gives 16.
    std::ifstream in(file);
    int v = -1;
    if (!(in >> v)) return -1;
    return v;
}

std::string NumberText(int v) {
    // -1 from ReadNumber reads "unreadable", and 16 reads "16 ms".
    return v < 0 ? std::string("unreadable") : std::to_string(v) + " ms";
}

// Raw 8N1 at 500000 baud without flow control. 0 when set, 1 when the settings cannot be read
// or the speed does not hold, 2 when they cannot be written; `call` names what failed, with
// errno set unless the speed did not hold.
int Configure(int fd, const char*& call) {
    termios t{};
    call = "tcgetattr";
    if (tcgetattr(fd, &t) != 0) return 1;
    // cfmakeraw turns off line editing, echo, signal characters and character translation; the
    // flags below then pin the frame to 8 data bits, no parity, one stop bit and no hardware or
    // software flow control.
    cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    // CLOCAL ignores the modem status lines, so reads do not depend on carrier; CREAD enables the
    // receiver.
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    // VMIN and VTIME at 0 make read return at once with whatever is queued, which matches the
    // O_NONBLOCK descriptor.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    call = "cfsetspeed";
    if (cfsetispeed(&t, B500000) != 0 || cfsetospeed(&t, B500000) != 0) return 1;
    call = "tcsetattr";
    if (tcsetattr(fd, TCSANOW, &t) != 0) return 2;
    // tcsetattr succeeds when any one requested change took, so the speed is read back from the
    // driver; a driver that cannot run at 500000 baud shows up here as code 1.
    termios check{};
    call = "tcgetattr";
    if (tcgetattr(fd, &check) != 0) return 1;
    // From here on no call has failed, so the caller must not read errno.
    call = nullptr;
    return cfgetospeed(&check) != B500000 ? 1 : 0;
}

} // namespace

std::string LatencyTimerPath(const std::string& sysRoot, const std::string& devicePath) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // canonical follows symbolic links, so a /dev/serial/by-id link turns into /dev/ttyUSB0 and
    // the name ttyUSB0; a path that cannot be resolved is used as given.
    fs::path device = fs::canonical(devicePath, ec);
    if (ec) device = devicePath;
    const std::string name = device.filename().string();
    // A path ending in a slash or a dot has no usable device name and would build a wrong sysfs
    // path.
    if (name.empty() || name == "." || name == "..") return {};
    // The tty's "device" is the driver's port, which carries the attribute.
    const fs::path file = fs::path(sysRoot) / "class" / "tty" / name / "device" / "latency_timer";
    // exists reports false on an error too (ec set), so a missing or unreachable attribute gives
    // the empty path.
    return fs::exists(file, ec) ? file.string() : std::string();
}

TLatencyTimerResult SetLatencyTimerFile(const std::string& file, uint8_t ms) {
    TLatencyTimerResult r;
    const int before = ReadNumber(file);
    // An unreadable file gives -1, which never equals a uint8_t, so such a file is still written.
    if (before == ms) {
        r.Set = true;
        r.Trace = LinkFormat("latency_timer %s: %u ms already", file.c_str(), ms);
        return r;
    }
    // O_TRUNC replaces the old text instead of overwriting only its first characters.
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        r.Trace = LinkFormat("latency_timer %s: not writable (%s); stays %s", file.c_str(),
                             std::strerror(errno), NumberText(before).c_str());
        return r;
    }
    const std::string text = std::to_string(ms) + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // errno is saved before close, which may change it.
    const int err = errno;
    ::close(fd);
    const int after = ReadNumber(file);
    // Success needs both a full write and the right value on read-back: a driver may accept the
    // text and keep another value, which the trace then shows as "16 ms, set to 1, reads 16 ms".
    r.Set = written && after == ms;
    if (!written)
        r.Trace = LinkFormat("latency_timer %s: refused %u (%s); stays %s", file.c_str(), ms,
                             std::strerror(err), NumberText(after).c_str());
    else
        r.Trace = LinkFormat("latency_timer %s: %s, set to %u, reads %s", file.c_str(),
                             NumberText(before).c_str(), ms, NumberText(after).c_str());
    return r;
}

// The D2XX library is chosen from the configuration; it may lack entries, so GetDeviceCount tests
// its list entry before using it.
TVCP::TVCP(TLinkConfig config)
    : TVirt(std::move(config)), fLib(TD2xxLibrary::For(TD2xxLibrary::ResolvePath(fConfig))) {}

TVCP::~TVCP() {
    // The exclusive flag is cleared before closing, as ClosePort does; closing also drops the
    // flock lock.
    if (fFd < 0) return;
    ::ioctl(fFd, TIOCNXCL);
    ::close(fFd);
}

std::string TVCP::DevicePath() const {
    // With no configured device, ComPort 0 gives /dev/ttyUSB0; the pattern /dev/ttyACM%d with
    // ComPort 2 gives /dev/ttyACM2. Only the first %d is replaced.
    std::string pattern = fConfig.ComDevice.empty() ? "/dev/ttyUSB%d" : fConfig.ComDevice;
    const size_t at = pattern.find("%d");
    if (at == std::string::npos) return pattern;
    return pattern.replace(at, 2, std::to_string(ComPort));
}

TStatus TVCP::GetDeviceCount(uint32_t& count, uint32_t flags) {
    count = 0;
    // A D2XX count is used only when the library answers and sees at least one device; otherwise
    // the result is 0 or 1, taken from the device node.
    if (fLib.Entry(TD2xxLibrary::eListDevices)) {
        uint32_t n = 0;
        if (fLib.ListDevices(&n, nullptr, flags, stInvalidHandle) == stOK && n > 0) {
            count = n;
            return stOK;
        }
    }
    // The D2XX library is usually missing on Linux (the serial driver has the chip), or it may
    // not see a serial device that is not an FTDI one: then our own device counts. Otherwise
    // every presence check would reopen the port.
    struct stat st {};
    // Only a character device at DevicePath counts; a failed stat or a plain file leaves 0, and
    // the status is stOK either way.
    if (::stat(DevicePath().c_str(), &st) == 0 && S_ISCHR(st.st_mode)) count = 1;
    return stOK;
}

TStatus TVCP::GetDeviceString(uint32_t index, char* buffer, size_t size, uint32_t flags) {
    if (!buffer || size == 0) return stInvalidParameter;
    char text[256] = {};
    // The index travels in the pointer argument, the way the D2XX listing by index takes it.
    const TStatus st = fLib.ListDevices(reinterpret_cast<void*>(static_cast<uintptr_t>(index)),
                                        text, flags, stDeviceNotOpened);
    // Termination is forced in case the library filled all 256 bytes.
    text[sizeof text - 1] = '\0';
    // The copy is cut to size - 1 characters and always terminated; the library's status is
    // returned even when the text is empty.
    const size_t n = std::min(std::strlen(text), size - 1);
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return st;
}

TStatus TVCP::SetDataCharacteristics(uint8_t wordLength, uint8_t stopBits, uint8_t parity) {
    if (fFd < 0) return stInvalidHandle;
    termios t{};
    if (tcgetattr(fFd, &t) != 0) return SysError("tcgetattr");
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD);
    // Only 5 to 8 data bits are accepted; any other length returns before the settings change.
    switch (wordLength) {
    case 5:
        t.c_cflag |= CS5;
        break;
    case 6:
        t.c_cflag |= CS6;
        break;
    case 7:
        t.c_cflag |= CS7;
        break;
    case 8:
        t.c_cflag |= CS8;
        break;
    default:
        return stInvalidParameter;
    }
    // stopBits 2 means two stop bits and any other value one; parity 1 is odd, 2 is even, anything
    // else is none.
    if (stopBits == 2) t.c_cflag |= CSTOPB;
    if (parity == 1) t.c_cflag |= PARENB | PARODD;
    if (parity == 2) t.c_cflag |= PARENB;
    return tcsetattr(fFd, TCSANOW, &t) == 0 ? stOK : SysError("tcsetattr");
}

TStatus TVCP::ClosePort() {
    if (fFd < 0) return stOK;
    const int fd = fFd;
    // fFd is cleared before closing, so a throw below leaves no descriptor that a later ClosePort
    // or the destructor would close again.
    fFd = -1;
    ::ioctl(fd, TIOCNXCL); // the flag may outlive us on the device; the next open must work
    // On Linux the descriptor is released even when close reports EINTR, so that case counts as
    // closed; any other failure is traced and thrown.
    if (::close(fd) != 0 && errno != EINTR) {
        SysError("close");
        throw ELinkError("Nelze uzavrit port");
    }
    return stOK;
}

TStatus TVCP::SysError(const char* call) {
    // errno is saved first, because DevicePath and the string building may change it.
    const int err = errno;
    if (TraceOn()) TraceSysError(std::string(call) + " " + DevicePath(), err);
    return stIoError;
}

TStatus TVCP::ModemLine(unsigned long request, int bit) {
    if (fFd < 0) return stInvalidHandle;
    // TIOCMBIS sets and TIOCMBIC clears the modem-control bits given in `bit`; a failure names the
    // request in the trace.
    if (::ioctl(fFd, request, &bit) == 0) return stOK;
    return SysError(request == TIOCMBIS ? "ioctl TIOCMBIS" : "ioctl TIOCMBIC");
}

TStatus TVCP::SetDtr() {
    return ModemLine(TIOCMBIS, TIOCM_DTR);
}
TStatus TVCP::ClrDtr() {
    return ModemLine(TIOCMBIC, TIOCM_DTR);
}
TStatus TVCP::SetRts() {
    return ModemLine(TIOCMBIS, TIOCM_RTS);
}
TStatus TVCP::ClrRts() {
    return ModemLine(TIOCMBIC, TIOCM_RTS);
}

TStatus TVCP::Purge(uint32_t) {
    // The mask is ignored: the input and output queues are both discarded, input first, and the
    // first failure is returned.
    if (fFd < 0) return stInvalidHandle;
    if (tcflush(fFd, TCIFLUSH) != 0) return SysError("tcflush TCIFLUSH");
    return tcflush(fFd, TCOFLUSH) == 0 ? stOK : SysError("tcflush TCOFLUSH");
}

TStatus TVCP::WriteBytes(const uint8_t* data, uint32_t length, uint32_t& written) {
    written = 0;
    if (fFd < 0) return stInvalidHandle;
    const uint64_t start = TickMs();
    // Writes until every byte is out or fRst_TimeOut ms have passed since the start; while the
    // kernel queue is full (EAGAIN, or a write of 0), poll waits for room for at most the time
    // left.
    while (written < length) {
        const ssize_t n = ::write(fFd, data + written, length - written);
        if (n > 0) {
            written += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return SysError("write");
        const uint64_t now = TickMs();
        if (now - start >= fRst_TimeOut) break;
        pollfd p{fFd, POLLOUT, 0};
        // A failed poll is only traced; the loop then checks the time again, so the deadline still
        // ends it.
        if (::poll(&p, 1, static_cast<int>(fRst_TimeOut - (now - start))) < 0 && errno != EINTR)
            SysError("poll POLLOUT");
    }
    // A timeout still returns stOK: the caller compares `written` with `length`, as WriteBuf does.
    return stOK;
}

TStatus TVCP::ReadBytes(uint8_t* data, uint32_t length, uint32_t& read) {
    read = 0;
    if (fFd < 0) return stInvalidHandle;
    // Takes only what the kernel has queued: EAGAIN ends the loop with stOK, possibly with fewer
    // bytes than asked.
    while (read < length) {
        const ssize_t n = ::read(fFd, data + read, length - read);
        if (n > 0) {
            read += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        // End of file or an error: the device is gone.
        if (n < 0) return SysError("read");
        if (TraceOn()) Trace("read " + DevicePath() + ": end of file, the device is gone");
        return stIoError;
    }
    return stOK;
}

TStatus TVCP::GetQueueStatus(uint32_t& count) {
    count = 0;
    if (fFd < 0) return stInvalidHandle;
    int n = 0;
    // FIONREAD gives the number of bytes waiting in the input queue; a negative count is treated
    // as an I/O error.
    if (::ioctl(fFd, FIONREAD, &n) != 0) return SysError("ioctl FIONREAD");
    if (n < 0) return stIoError;
    count = static_cast<uint32_t>(n);
    return stOK;
}

TStatus TVCP::GetModemStatus(uint32_t& status) {
    status = 0;
    if (fFd < 0) return stInvalidHandle;
    int bits = 0;
    // TIOCMGET fills in the modem lines; with CTS and DCD up, the result below is 0x10 | 0x80 =
    // 0x90.
    if (::ioctl(fFd, TIOCMGET, &bits) != 0) return SysError("ioctl TIOCMGET");
    // The D2XX bit layout: CTS, DSR, RI, DCD in bits 4 to 7.
    if (bits & TIOCM_CTS) status |= 0x10;
    if (bits & TIOCM_DSR) status |= 0x20;
    if (bits & TIOCM_RI) status |= 0x40;
    if (bits & TIOCM_CD) status |= 0x80;
    return stOK;
}

bool TVCP::WaitReadable(uint32_t ms) {
    if (fFd < 0) {
        // Without a port there is nothing to poll: a short nap (5 ms asked gives 5, 50 gives 10)
        // keeps polling callers from spinning.
        SleepMs(std::min(ms, kNapMs));
        return false;
    }
    // The time left is recomputed on each pass, so restarting after EINTR does not stretch the
    // wait beyond ms.
    const uint64_t deadline = TickMs() + ms;
    for (;;) {
        const uint64_t now = TickMs();
        const int left = now >= deadline ? 0 : static_cast<int>(deadline - now);
        pollfd p{fFd, POLLIN, 0};
        const int r = ::poll(&p, 1, left);
        if (r > 0 && (p.revents & POLLIN)) return true;
        if (r > 0) {
            // Hung up or in error: the reads report it; do not spin on it meanwhile.
            SleepMs(std::min(ms, kNapMs));
            return false;
        }
        // Timed out with nothing to read.
        if (r == 0) return false;
        if (errno != EINTR) {
            SysError("poll POLLIN");
            SleepMs(std::min(ms, kNapMs));
            return false;
        }
    }
}

bool TVCP::DoStartCommunication() {
    // Reopening closes the old descriptor first.
    if (fFd >= 0) ClosePort();
    const std::string path = DevicePath();
    Trace("Opening device: " + path);
    // O_NOCTTY keeps the tty from becoming the process's controlling terminal; O_NONBLOCK keeps
    // open from waiting on the modem lines and makes later reads and writes return at once.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        TraceSysError("open " + path, err);
        fOpenProblem = "the port " + path + " cannot be opened (" + std::strerror(err) + ")";
        throw ELinkError(LinkFormat("Cannot open port %d", ComPort));
    }
    // Exclusive, as the port was on its first system: nobody else may talk to the adapter.
    const bool exclusive = ::ioctl(fd, TIOCEXCL) == 0;
    // TIOCEXCL refuses further opens of the tty; flock with LOCK_NB fails at once with EWOULDBLOCK
    // when another descriptor holds the lock, and that is reported as another program having the
    // port open.
    if (!exclusive || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        TraceSysError((exclusive ? "flock " : "ioctl TIOCEXCL ") + path, err);
        fOpenProblem = "the port " + path + " cannot be opened (" +
                       (err == EWOULDBLOCK ? std::string("another program has it open")
                                           : std::string(std::strerror(err))) +
                       ")";
        ::close(fd);
        throw ELinkError(LinkFormat("Cannot open port %d", ComPort));
    }
    // Baud only feeds the error text: Configure always sets the port to 500000.
    if (Baud < 0) Baud = static_cast<int32_t>(kAdapterBaud);
    const char* call = nullptr;
    // Code 2 (the settings could not be written) and code 1 end in different exception texts.
    const int code = Configure(fd, call);
    if (code != 0) {
        const int err = errno;
        if (call)
            TraceSysError(call + (" " + path), err);
        else
            Trace(path + ": the speed of 500000 baud does not hold");
        fOpenProblem = "the port " + path + " cannot be set to 500000 baud, 8N1";
        ::close(fd);
        if (code == 2) throw ELinkError("Chyba pri SetCommState");
        throw ELinkError(LinkFormat("Cannot set baudrate %d", Baud));
    }
    // fFd is set only once the port is configured, so every failure above leaves the link closed.
    fFd = fd;
    Trace(LinkFormat("Setting baudrate: %u", kAdapterBaud));
    // The modem lines are pulsed and both queues purged before the link is used.
    PulseModemLines();
    return true;
}

void TVCP::ConfigureLowLatency() {
    if (fFd < 0) return;
    const std::string path = DevicePath();
    // The driver's own switch; kernels that do not honour it, and terminals that are no serial
    // port, refuse it.
    serial_struct ss{};
    if (::ioctl(fFd, TIOCGSERIAL, &ss) != 0) {
        Trace(LinkFormat("ASYNC_LOW_LATENCY: TIOCGSERIAL refused (%s)", std::strerror(errno)));
    } else if (ss.flags & ASYNC_LOW_LATENCY) {
        Trace("ASYNC_LOW_LATENCY: set already");
    } else {
        // The flag is added to the driver's current settings, so the other fields stay as read.
        ss.flags |= ASYNC_LOW_LATENCY;
        if (::ioctl(fFd, TIOCSSERIAL, &ss) != 0)
            Trace(LinkFormat("ASYNC_LOW_LATENCY: TIOCSSERIAL refused (%s)", std::strerror(errno)));
        else
            Trace("ASYNC_LOW_LATENCY: set");
    }
    // Every outcome from here on is only traced; none of them makes the opening fail.
    const std::string file = LatencyTimerPath(fConfig.SysfsRoot, path);
    if (file.empty()) {
        Trace("latency_timer: none for " + path + " under " + fConfig.SysfsRoot);
        return;
    }
    Trace(SetLatencyTimerFile(file, kLowLatencyMs).Trace);
}

void TVCP::WaitMoreInput(uint32_t, uint32_t ms) {
    // An ms of 0 means the deadline has come, so there is no nap. Otherwise bytes are already
    // queued and poll would return at once; the short nap lets WaitForCount count again.
    if (ms == 0) return;
    std::this_thread::sleep_for(kMoreInputNap);
}

std::string TVCP::NoAdapterReason() {
    // A recorded opening failure comes first, then a missing or non-character device node, and
    // only then the base class's reason from the device listing.
    if (!fOpenProblem.empty()) return fOpenProblem;
    const std::string path = DevicePath();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return "the port " + path + " cannot be opened (" + std::strerror(errno) + ")";
    if (!S_ISCHR(st.st_mode)) return "the port " + path + " cannot be opened (no serial device)";
    return TVirt::NoAdapterReason();
}

} // namespace nuvar
