// The process runner against small real programs: what reaches them, what comes back, and that
// no child or descendant can make it hang.
#include "core/process_runner.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace nuvar {
namespace {

using namespace std::chrono_literals;

struct TRunCase {
    const char* name;
    std::vector<std::string> args;
    std::string out, err;
    int exitCode, signal;
};

TEST(ProcessRunner, PassesArgumentsVerbatimAndCapturesBothStreams) {
    const TRunCase cases[] = {
        {"streams and exit code",
         {"sh", "-c", "printf out; printf err >&2; exit 3"},
         "out",
         "err",
         3,
         0},
        // No shell between us and the program: nothing is expanded, split or run.
        {"no shell",
         {"printf", "%s|", "a b", "$HOME", "*", ";", "\"q\"", "`id`", ""},
         "a b|$HOME|*|;|\"q\"|`id`||",
         "",
         0,
         0},
        // Standard input is /dev/null: a program that reads it ends at once.
        {"stdin", {"cat"}, "", "", 0, 0},
        {"signal", {"sh", "-c", "kill -TERM $$"}, "", "", 128 + SIGTERM, SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TProcessResult r = RunProcess(c.args, {.Timeout = 20s});
        EXPECT_EQ(r.Output, c.out);
        EXPECT_EQ(r.ErrorOutput, c.err);
        EXPECT_EQ(r.ExitCode, c.exitCode);
        EXPECT_EQ(r.Signal, c.signal);
        EXPECT_FALSE(r.TimedOut);
        EXPECT_FALSE(r.Truncated);
    }
}

TEST(ProcessRunner, ProgramThatCannotStartRaisesTheSystemErrorInHex) {
    char dir[] = "/tmp/nuvar-runner-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string plain = std::string(dir) + "/not-executable";
    std::ofstream(plain) << "#!/bin/sh\necho never\n";

    struct TCase {
        const char* name;
        std::vector<std::string> args;
        const char* message;
    };
    const TCase cases[] = {
        {"missing path", {"/nonexistent/nuvar-tool"}, "Error 2: No such file or directory"},
        {"missing in PATH", {"nuvar-no-such-tool"}, "Error 2: No such file or directory"},
        {"not executable", {plain}, "Error D: Permission denied"},
        {"a directory", {dir}, "Error D: Permission denied"},
        {"no program", {}, "Error 16: Invalid argument"},
        // An argument with a NUL would reach the program cut short.
        {"NUL in an argument", {"echo", std::string("a\0b", 3)}, "Error 16: Invalid argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            RunProcess(c.args);
            ADD_FAILURE() << "started";
        } catch (const EProcessError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    ::unlink(plain.c_str());
    ::rmdir(dir);
}

// More than a pipe holds on both streams, in both orders: reading one stream to its end while
// the child blocks on the other would deadlock.
TEST(ProcessRunner, LargeOutputOnBothStreamsDoesNotDeadlock) {
    for (const char* script : {"head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2",
                               "head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero"}) {
        SCOPED_TRACE(script);
        const TProcessResult r = RunProcess({"sh", "-c", script}, {.Timeout = 60s});
        EXPECT_FALSE(r.TimedOut);
        EXPECT_EQ(r.ExitCode, 0);
        EXPECT_EQ(r.Output.size(), 1048576u);
        EXPECT_EQ(r.ErrorOutput.size(), 1048576u);
    }
}

TEST(ProcessRunner, OutputBeyondTheLimitIsDroppedAndTheChildRunsToItsEnd) {
    const TProcessResult r = RunProcess({"sh", "-c", "head -c 1048576 /dev/zero; echo done >&2"},
                                        {.Timeout = 60s, .MaxOutput = 1000});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_TRUE(r.Truncated);
    EXPECT_EQ(r.Output.size(), 1000u);
    EXPECT_EQ(r.ErrorOutput, "done\n");
}

// 'R', 'S', 'Z', ... of /proc/<pid>/stat; 0 when the process is gone.
char ProcessState(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(f, stat);
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

bool Ended(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        const char s = ProcessState(pid);
        if (s == 0 || s == 'Z' || s == 'X') return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(ProcessRunner, TimeOutEndsTheProgramAndWhatItStarted) {
    const TProcessResult r =
        RunProcess({"sh", "-c", "sleep 60 & echo $!; wait"}, {.Timeout = 300ms});
    EXPECT_TRUE(r.TimedOut);
    EXPECT_EQ(r.Signal, SIGKILL);
    const pid_t grandchild = std::stoi(r.Output);
    EXPECT_TRUE(Ended(grandchild));
    if (!Ended(grandchild)) ::kill(grandchild, SIGKILL);
}

// A background process that inherited the pipes keeps them open after the program has ended;
// the runner returns when the program ends, not when the pipes close.
TEST(ProcessRunner, ReturnsWhenTheProgramEndsThoughADescendantHoldsItsPipes) {
    const TProcessResult r = RunProcess({"sh", "-c", "echo hi; sleep 60 & echo $!"});
    EXPECT_EQ(r.ExitCode, 0);
    ASSERT_EQ(r.Output.rfind("hi\n", 0), 0u) << r.Output;
    const pid_t background = std::stoi(r.Output.substr(3));
    const char state = ProcessState(background);
    EXPECT_TRUE(state != 0 && state != 'Z') << "the runner waited for the background process";
    ::kill(background, SIGKILL);
}

TEST(ProcessRunner, ProcessGroupAsAsked) {
    for (const bool own : {true, false}) {
        SCOPED_TRACE(own);
        // The child's pid and process group.
        const TProcessResult r = RunProcess({"sh", "-c", "echo $$ $(cut -d' ' -f5 /proc/$$/stat)"},
                                            {.Timeout = 20s, .OwnProcessGroup = own});
        const size_t blank = r.Output.find(' ');
        ASSERT_NE(blank, std::string::npos) << r.Output;
        const int pid = std::stoi(r.Output), group = std::stoi(r.Output.substr(blank));
        EXPECT_EQ(group, own ? pid : ::getpgrp());
    }
}

} // namespace
} // namespace nuvar
