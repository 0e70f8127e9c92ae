// Runs nuvar-cli with an argument vector (no shell) and captures its output and status.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

struct TCliResult {
    int status = -1;
    std::string out, err;
};

inline std::string ReadAllFd(int fd) {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        s.append(buf, static_cast<size_t>(n));
    return s;
}

// Puts the NUVAR_CLI path in front of the arguments and runs it directly, with no shell. The child
// reads stdin from /dev/null and writes stdout and stderr to two temporary files. When the child
// ends, both files are rewound and read back. The status stays -1 if the spawn fails or the child
// does not exit normally.
inline TCliResult RunCli(const std::vector<std::string>& args) {
    std::vector<std::string> all{NUVAR_CLI};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // mkstemp fills in the XXXXXX of these arrays in place, so they must be writable, and unlink
    // later needs the filled names.
    char outName[] = "/tmp/nuvar-cli-out-XXXXXX", errName[] = "/tmp/nuvar-cli-err-XXXXXX";
    const int outFd = mkstemp(outName), errFd = mkstemp(errName);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, outFd, 1);
    posix_spawn_file_actions_adddup2(&fa, errFd, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    TCliResult r;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    // dup2 shares the open file with the child, so the offset sits at the end of what it wrote;
    // without the rewind, ReadAllFd would return nothing.
    lseek(outFd, 0, SEEK_SET);
    lseek(errFd, 0, SEEK_SET);
    r.out = ReadAllFd(outFd);
    r.err = ReadAllFd(errFd);
    close(outFd);
    close(errFd);
    unlink(outName);
    unlink(errName);
    return r;
}
