// Runs an outside program as a child process: an argument vector and no shell, standard input
// from /dev/null, standard output and error captured apart, the exit status, an optional
// time-out. Used for the driver repair script and other helper programs.
#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace nuvar {

// A program that cannot be started: "Error %X: %s" with the system error code and its text.
struct EProcessError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "Error %X: %s" for a system error code.
std::string SystemErrorText(int code);

struct TProcessOptions {
    // Zero waits as long as the program runs.
    std::chrono::milliseconds Timeout{0};
    // The child leads a process group of its own, so that a time-out also ends what it started.
    // Off for programs that ask for a password on the terminal (pkexec's text agent): a group
    // of its own would be a background group there and be stopped on reading.
    bool OwnProcessGroup = true;
    // Per stream; what comes beyond is read and dropped so that the child never blocks.
    size_t MaxOutput = size_t{16} << 20;
};

struct TProcessResult {
    int ExitCode = -1; // the exit status; 128 + the signal when a signal ended the program
    int Signal = 0;    // the signal that ended it, else 0
    bool TimedOut = false;
    bool Truncated = false; // an output stream went past MaxOutput
    std::string Output;
    std::string ErrorOutput;
};

// Starts args[0] (looked up in PATH when it has no "/") with args as its argument vector and
// waits for it. Throws EProcessError when it cannot be started; a program that starts and fails
// is a result with its exit code, not an exception.
TProcessResult RunProcess(const std::vector<std::string>& args,
                          const TProcessOptions& options = {});

} // namespace nuvar
