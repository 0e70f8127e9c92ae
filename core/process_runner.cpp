#include "core/process_runner.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace nuvar {

namespace {

using TClock = std::chrono::steady_clock;

// Pauses between looks at the child while its pipes are quiet.
constexpr int kPollMs = 10;
// After the child has ended, a descendant may still hold its pipes open: we take what is
// already in them, at most this much, and do not wait for more.
constexpr size_t kFinalDrainLimit = size_t{1} << 20;

[[noreturn]] void Fail(int code) {
    throw EProcessError(SystemErrorText(code));
}

struct TFd {
    int fd = -1;
    TFd() = default;
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    ~TFd() { Close(); }
    void Close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct TPipe {
    TFd read, write;
    TPipe() {
        int fds[2];
        // Close-on-exec, so that a program started from another thread does not inherit them.
        if (::pipe2(fds, O_CLOEXEC) != 0) Fail(errno);
        read.fd = fds[0];
        write.fd = fds[1];
        // With our standard streams closed a pipe could land on 0..2 and be overwritten by the
        // child's own redirections.
        Lift(read);
        Lift(write);
    }
    static void Lift(TFd& f) {
        if (f.fd > 2) return;
        const int moved = ::fcntl(f.fd, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) Fail(errno);
        f.Close();
        f.fd = moved;
    }
};

struct TSpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    TSpawnSetup() {
        if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) Fail(rc);
        if (int rc = posix_spawnattr_init(&attr); rc != 0) {
            posix_spawn_file_actions_destroy(&actions);
            Fail(rc);
        }
    }
    ~TSpawnSetup() {
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
    TSpawnSetup(const TSpawnSetup&) = delete;
    TSpawnSetup& operator=(const TSpawnSetup&) = delete;
};

struct TStream {
    TFd* fd;
    std::string* text;
    bool truncated = false;
};

// Reads what the pipe holds now. False at end of file or on a read error (the pipe is closed).
bool ReadAvailable(TStream& s, size_t maxOutput, size_t limit = SIZE_MAX) {
    char buf[65536];
    size_t taken = 0;
    while (taken < limit) {
        const ssize_t n = ::read(s.fd->fd, buf, sizeof buf);
        if (n > 0) {
            const auto got = static_cast<size_t>(n);
            taken += got;
            const size_t room = maxOutput > s.text->size() ? maxOutput - s.text->size() : 0;
            if (got > room) s.truncated = true;
            s.text->append(buf, got < room ? got : room);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        s.fd->Close();
        return false;
    }
    return true;
}

void Decode(int status, TProcessResult& r) {
    if (WIFEXITED(status)) {
        r.ExitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.Signal = WTERMSIG(status);
        r.ExitCode = 128 + r.Signal;
    }
}

// Reaps the child unless it has been reaped; kills it first when asked. Keeps a thrown
// exception from leaving a running child behind.
struct TChild {
    pid_t pid = -1;
    bool group = false;
    bool reaped = false;
    bool known = false; // the status is the child's (not lost to an ignored SIGCHLD)
    int status = 0;
    bool TryReap() {
        for (;;) {
            const pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) return reaped = known = true;
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return reaped = true; // not our child any more: nothing to wait for
            return false;
        }
    }
    void Reap() {
        while (!reaped) {
            const pid_t w = ::waitpid(pid, &status, 0);
            if (w == pid) known = true;
            if (w == pid || (w < 0 && errno != EINTR)) reaped = true;
        }
    }
    void Kill() {
        if (reaped) return;
        if (group) ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        Reap();
    }
    ~TChild() {
        if (pid > 0) Kill();
    }
};

} // namespace

std::string SystemErrorText(int code) {
    char head[32];
    std::snprintf(head, sizeof head, "Error %X: ", static_cast<unsigned>(code));
    return head + std::system_category().message(code);
}

TProcessResult RunProcess(const std::vector<std::string>& args, const TProcessOptions& options) {
    if (args.empty() || args.front().empty()) Fail(EINVAL);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) {
        // A NUL inside an argument would silently cut it short.
        if (a.find('\0') != std::string::npos) Fail(EINVAL);
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);

    TPipe out, err;
    TSpawnSetup setup;
    auto check = [](int rc) {
        if (rc != 0) Fail(rc);
    };
    check(posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0));
    check(posix_spawn_file_actions_adddup2(&setup.actions, out.write.fd, 1));
    check(posix_spawn_file_actions_adddup2(&setup.actions, err.write.fd, 2));
    check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3));

    // The child starts with no blocked signals and the default SIGPIPE, whatever ours are.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.OwnProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        check(posix_spawnattr_setpgroup(&setup.attr, 0));
    }
    check(posix_spawnattr_setsigmask(&setup.attr, &none));
    check(posix_spawnattr_setsigdefault(&setup.attr, &defaults));
    check(posix_spawnattr_setflags(&setup.attr, flags));

    TChild child;
    child.group = options.OwnProcessGroup;
    const bool search = args.front().find('/') == std::string::npos;
    const int rc =
        search
            ? posix_spawnp(&child.pid, argv[0], &setup.actions, &setup.attr, argv.data(), environ)
            : posix_spawn(&child.pid, argv[0], &setup.actions, &setup.attr, argv.data(), environ);
    if (rc != 0) {
        child.pid = -1;
        Fail(rc);
    }
    out.write.Close();
    err.write.Close();
    for (TFd* fd : {&out.read, &err.read})
        ::fcntl(fd->fd, F_SETFL, ::fcntl(fd->fd, F_GETFL) | O_NONBLOCK);

    TProcessResult r;
    TStream streams[2] = {{&out.read, &r.Output}, {&err.read, &r.ErrorOutput}};
    const bool timed = options.Timeout.count() > 0;
    const auto deadline = TClock::now() + options.Timeout;

    for (;;) {
        pollfd fds[2];
        TStream* open[2];
        nfds_t n = 0;
        for (auto& s : streams)
            if (s.fd->fd >= 0) {
                fds[n] = {s.fd->fd, POLLIN, 0};
                open[n++] = &s;
            }
        if (n == 0 && !timed) {
            child.Reap();
            break;
        }
        int waitMs = kPollMs;
        if (timed) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now());
            if (left.count() < waitMs)
                waitMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        const int ready = ::poll(n ? fds : nullptr, n, waitMs);
        if (ready < 0 && errno != EINTR) Fail(errno);
        for (nfds_t i = 0; ready > 0 && i < n; ++i)
            if (fds[i].revents != 0) ReadAvailable(*open[i], options.MaxOutput);
        if (child.TryReap()) break;
        if (timed && TClock::now() >= deadline) {
            child.Kill();
            r.TimedOut = true;
            break;
        }
    }
    // What the program wrote before it ended is in the pipes; a descendant that keeps them open
    // must not keep us waiting.
    for (auto& s : streams)
        if (s.fd->fd >= 0) ReadAvailable(s, options.MaxOutput, kFinalDrainLimit);
    r.Truncated = streams[0].truncated || streams[1].truncated;
    if (child.known) Decode(child.status, r);
    child.pid = -1;
    return r;
}

} // namespace nuvar
