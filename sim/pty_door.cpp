/*
 * Bridges the simulated adapter bus to a pseudo-terminal so a program can open the printed slave
 * path as a serial port. The constructor opens the master end, makes it raw and non-blocking, and
 * records the slave path. Run then moves bytes both ways: a writer thread copies bus output to the
 * master, while the calling thread polls the master and passes client bytes to the bus. When a
 * client appears after a hangup, DTR is pulsed low then high on the bus.
 */
#include "sim/pty_door.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace nuvar::sim {

TSimPty::TSimPty(TSimBus& bus) : fBus(bus) {
    fMaster = posix_openpt(O_RDWR | O_NOCTTY);
    if (fMaster < 0)
        throw std::runtime_error(std::string("No pseudo-terminal: ") + std::strerror(errno));
    char name[256] = {};
    if (grantpt(fMaster) != 0 || unlockpt(fMaster) != 0 ||
        ptsname_r(fMaster, name, sizeof name) != 0) {
        // errno is saved first because close may overwrite it before the message is built.
        const int e = errno;
        close(fMaster);
        throw std::runtime_error(std::string("Cannot prepare the pseudo-terminal: ") +
                                 std::strerror(e));
    }
    fPath = name;
    // Raw from the start: CR and the binary bytes of the replies pass unchanged.
    termios t{};
    if (tcgetattr(fMaster, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fMaster, TCSANOW, &t);
    }
    // Non-blocking, so a write while the client is not reading returns EAGAIN instead of stalling
    // the writer thread.
    fcntl(fMaster, F_SETFL, fcntl(fMaster, F_GETFL) | O_NONBLOCK);
}

TSimPty::~TSimPty() {
    if (fMaster >= 0) close(fMaster);
}

void TSimPty::Run(const std::atomic<bool>& stop) {
    // Replies go out on their own thread so that they leave as soon as the wire timing lets them.
    std::thread writer([&] {
        uint8_t buf[4096];
        while (!stop) {
            // The wait is capped at 50 ms so the stop flag is rechecked even when the bus stays
            // silent.
            if (!fBus.WaitReadable(50)) continue;
            const size_t n = fBus.Read(buf, sizeof buf);
            for (size_t off = 0; off < n && !stop;) {
                const ssize_t w = write(fMaster, buf + off, n - off);
                // Partial writes advance off; EAGAIN, EINTR and EIO (no client on the slave) retry
                // after 1 ms, and any other error drops the rest of the buffer.
                if (w > 0)
                    off += static_cast<size_t>(w);
                else if (w < 0 && errno != EAGAIN && errno != EINTR && errno != EIO)
                    break;
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    bool clientOpen = false;
    uint8_t buf[4096];
    while (!stop) {
        pollfd p{fMaster, POLLIN, 0};
        const int r = poll(&p, 1, 50);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        // While no slave is open, poll reports a hangup at once, so the short sleep keeps this
        // loop from spinning.
        if (p.revents & POLLHUP) {
            // No client has the device open.
            clientOpen = false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // The first readiness without a hangup counts as a new client, and the DTR pulse restarts
        // the adapter.
        if (!clientOpen) {
            clientOpen = true;
            fBus.SetDtr(false);
            fBus.SetDtr(true);
        }
        if (p.revents & POLLIN) {
            const ssize_t n = read(fMaster, buf, sizeof buf);
            if (n > 0) fBus.Write(buf, static_cast<size_t>(n));
        }
    }
    // The writer checks only stop, so join returns only once stop is set.
    writer.join();
}

} // namespace nuvar::sim
