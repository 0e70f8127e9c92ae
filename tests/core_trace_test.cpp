// The developer trace sink: where each target form sends the lines, what a line looks like,
// lines of many threads that never mix, a file that cannot be opened, and which variable,
// option or setting chooses the target.
#include "core/trace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace nuvar {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode and splits only on '\n', so a '\r' inside a line would stay in it; the
// tests compare whole lines and their count.
std::vector<std::string> Lines(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

class TraceSink : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder name carries the process id, so test processes running side by side never
        // share a trace file; remove_all first clears what an earlier run with the same id left.
        dir = fs::temp_directory_path() / ("nuvar-trace-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        file = dir / "trace.log";
    }
    void TearDown() override {
        // Setting the target back to "" also covers a test that failed before switching off, so
        // later tests don't trace into a removed file.
        SetTraceTarget("");
        fs::remove_all(dir);
    }
    fs::path dir, file;
};

TEST_F(TraceSink, EachTargetFormSendsLinesWhereItSays) {
    struct TCase {
        std::string target;
        bool on, toStderr, toFile;
    };
    // By this table, "" and "0" leave the trace off, "1" and "stderr" send lines to stderr, and
    // any other string is taken as a file path.
    const TCase cases[] = {
        {"", false, false, false},     {"0", false, false, false},         {"1", true, true, false},
        {"stderr", true, true, false}, {file.string(), true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("target \"" + c.target + "\"");
        // Removing the file first makes fs::exists at the end show only whether this case created
        // it.
        fs::remove(file);
        std::string error;
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(SetTraceTarget(c.target, &error)) << error;
        EXPECT_EQ(TraceOn(), c.on);
        TraceLine(tsEngine, "state : 3 tIdent");
        SetTraceTarget("");
        const std::string err = ::testing::internal::GetCapturedStderr();
        // The expected text shows that the source name "engine" comes before the message on the
        // line.
        EXPECT_EQ(err.find("engine state : 3 tIdent") != std::string::npos, c.toStderr) << err;
        if (!c.toStderr) {
            EXPECT_EQ(err, "");
        }
        EXPECT_EQ(fs::exists(file), c.toFile);
    }
}

TEST_F(TraceSink, LineHasStampSourceAndStaysOneLineAppendedToTheFile) {
    // The file already holds one line when the target is set, so four lines in the end prove that
    // opening appends: the old line plus three traced ones, and nothing after the trace was set to
    // "0".
    std::ofstream(file) << "earlier run\n";
    ASSERT_TRUE(SetTraceTarget(file.string()));
    TraceLine(tsLink, "Reply: @B=$000100\r");
    TraceLine(tsEngine, "two\nparts");
    TraceLine(tsSim, "");
    SetTraceTarget("0");
    TraceLine(tsEngine, "after it was switched off");

    const auto lines = Lines(file);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "earlier run");
    const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (.*))");
    // The source name is padded to six characters, then a space, then the message with CR and LF
    // written as \r and \n, so each call stays one line. An empty message leaves only the padded
    // name and its space, as in "sim    ".
    const std::string rest[] = {"link   Reply: @B=$000100\\r", "engine two\\nparts", "sim    "};
    for (size_t i = 0; i < 3; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i + 1], m, stamp)) << lines[i + 1];
        EXPECT_EQ(m[1].str(), rest[i]);
    }
}

TEST_F(TraceSink, LinesOfManyThreadsArriveWholeAndInTheirOrder) {
    ASSERT_TRUE(SetTraceTarget(file.string()));
    constexpr int kThreads = 8, kLines = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            const auto source = static_cast<TTraceSource>(t % 3);
            for (int i = 0; i < kLines; ++i)
                TraceLine(source, "thread " + std::to_string(t) + " line " + std::to_string(i) +
                                      " " + std::string(static_cast<size_t>(i % 97), 'x'));
        });
    for (auto& th : threads)
        th.join();
    SetTraceTarget("");

    const auto lines = Lines(file);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    const std::regex form(R"(\S+Z (link|engine|sim) +thread (\d+) line (\d+) (x*))");
    // next holds, for each thread, the line number expected next; with the total count checked,
    // this proves that each thread's lines arrive once and in the order it wrote them.
    std::vector<int> next(kThreads, 0);
    for (const auto& l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, form)) << l;
        const int t = std::stoi(m[2].str()), i = std::stoi(m[3].str());
        EXPECT_EQ(m[1].str(), EnumName(static_cast<TTraceSource>(t % 3)));
        EXPECT_EQ(i, next[t]++) << l;
        EXPECT_EQ(m[4].length(), i % 97) << l;
    }
}

TEST_F(TraceSink, FileThatCannotBeOpenedIsAnErrorAndLeavesTheTraceOff) {
    // Starting from stderr shows that a failed open doesn't keep the earlier target, since TraceOn
    // is false afterwards.
    ASSERT_TRUE(SetTraceTarget("1"));
    const std::string bad = (dir / "missing" / "trace.log").string();
    std::string error;
    EXPECT_FALSE(SetTraceTarget(bad, &error));
    // The folder "missing" is never created, so the open fails with ENOENT, whose text ends the
    // message.
    EXPECT_EQ(error, "Cannot open the trace file " + bad + ": No such file or directory");
    EXPECT_FALSE(TraceOn());
}

TEST(TraceTarget, VariableOptionAndSettingChooseTheTarget) {
    using TEnv = std::map<std::string, std::string>;
    struct TCase {
        const char* what;
        TEnv env;
        std::string option, setting, target;
    };
    // The cases fix the precedence: option over NUVAR_TRACE, then NUVAR_SIM_TRACE, then
    // NUVAR_ENGINE_TRACE, then the setting. An empty variable counts as unset, while "0" wins and
    // switches the trace off.
    const TCase cases[] = {
        {"nothing set", {}, "", "", ""},
        {"the setting alone", {}, "", "/tmp/s.log", "/tmp/s.log"},
        {"NUVAR_TRACE=1", {{"NUVAR_TRACE", "1"}}, "", "", "1"},
        {"NUVAR_TRACE beats the setting", {{"NUVAR_TRACE", "/tmp/e.log"}}, "", "x", "/tmp/e.log"},
        {"NUVAR_TRACE=0 switches a setting off", {{"NUVAR_TRACE", "0"}}, "", "x", "0"},
        {"empty is unset", {{"NUVAR_TRACE", ""}}, "", "x", "x"},
        {"older simulator name", {{"NUVAR_SIM_TRACE", "/tmp/sim.log"}}, "", "", "/tmp/sim.log"},
        {"older engine name", {{"NUVAR_ENGINE_TRACE", "1"}}, "", "", "1"},
        {"NUVAR_TRACE beats the older names",
         {{"NUVAR_TRACE", "stderr"}, {"NUVAR_SIM_TRACE", "a"}, {"NUVAR_ENGINE_TRACE", "b"}},
         "",
         "",
         "stderr"},
        {"simulator name beats engine name",
         {{"NUVAR_SIM_TRACE", "a"}, {"NUVAR_ENGINE_TRACE", "b"}},
         "",
         "",
         "a"},
        {"the option beats them all", {{"NUVAR_TRACE", "1"}}, "/tmp/o.log", "x", "/tmp/o.log"},
    };
    for (const auto& c : cases) {
        // lookUp answers from the case's map and gives nullptr for a name not in it, as getenv
        // does for an unset variable.
        const TEnvLookUp lookUp = [&](const char* name) -> const char* {
            const auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        EXPECT_EQ(ChooseTraceTarget(c.option, c.setting, lookUp), c.target) << c.what;
    }
}

} // namespace
} // namespace nuvar
