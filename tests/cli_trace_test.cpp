// nuvar-cli's developer trace: --trace FILE records a simulated download with lines of the link,
// the engine and the simulator; the variable, its older names and the settings' Trace key send
// it to the same place; a trace file that cannot be opened is a usage error.
#include "cli_run.h"
#include "trace_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

namespace nuvar {
namespace {

namespace fs = std::filesystem;

bool Has(const std::string& text, const std::string& pattern) {
    return std::regex_search(text, std::regex(pattern));
}

class CliTrace : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("nuvar-cli-trace-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "out");
        ::setenv("NUVAR_HOME", dir.c_str(), 1);
        for (const char* v : kVariables)
            ::unsetenv(v);
        trace = dir / "trace.log";
    }
    void TearDown() override { fs::remove_all(dir); }

    static constexpr const char* kVariables[] = {"NUVAR_TRACE", "NUVAR_SIM_TRACE",
                                                 "NUVAR_ENGINE_TRACE"};
    fs::path dir, trace;
};

TEST_F(CliTrace, TraceOptionRecordsADownloadFromLinkEngineAndSimulator) {
    const TCliResult r =
        RunCli({"--trace", trace.string(), "--adapter", "sim", "download", "--once", "--all",
                "--no-mode-change", "--wait", "30", "--save-folder", (dir / "out").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string t = TraceFileText(trace);
    const std::string stamp = R"((^|\n)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )";
    // A frame sent, the logger's reply in the simulator, the download's end in the engine.
    EXPECT_TRUE(Has(t, stamp + R"(link   > \d+:)")) << t.substr(0, 2000);
    EXPECT_TRUE(Has(t, stamp + R"(sim +logger \d+: "D)")) << t.substr(0, 2000);
    EXPECT_TRUE(Has(t, stamp + R"(engine Celkem vycteni : \d+)")) << t.substr(0, 2000);
    // Nothing of it on stderr.
    EXPECT_FALSE(Has(r.err, R"(Z (link|engine|sim) )")) << r.err;
}

TEST_F(CliTrace, VariablesAndSettingChooseTheTraceAndTheOptionBeatsThem) {
    const fs::path ini = dir / "nuvar.ini", other = dir / "other.log";
    struct TCase {
        const char* what;
        const char* variable; // set to the trace file, or nullptr
        bool setting;         // [OPTIONS] Trace names the trace file
        std::vector<std::string> options;
        fs::path written, unwritten;
    };
    const TCase cases[] = {
        {"NUVAR_TRACE", "NUVAR_TRACE", false, {}, trace, other},
        {"older simulator name", "NUVAR_SIM_TRACE", false, {}, trace, other},
        {"older engine name", "NUVAR_ENGINE_TRACE", false, {}, trace, other},
        {"the setting", nullptr, true, {}, trace, other},
        {"the option after the command beats the variable",
         "NUVAR_TRACE",
         false,
         {"--trace", other.string()},
         other,
         trace},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(trace);
        fs::remove(other);
        std::ofstream(ini) << (c.setting ? "[OPTIONS]\nTrace=" + trace.string() + "\n" : "");
        if (c.variable) ::setenv(c.variable, trace.c_str(), 1);
        std::vector<std::string> args{"info", "--adapter", "sim", "--ini", ini.string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const TCliResult r = RunCli(args);
        if (c.variable) ::unsetenv(c.variable);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(Has(TraceFileText(c.written), R"(Z link   > \d+:)"))
            << TraceFileText(c.written);
        EXPECT_FALSE(fs::exists(c.unwritten));
    }
}

TEST_F(CliTrace, TraceFileThatCannotBeOpenedIsAUsageError) {
    const std::string bad = (dir / "missing" / "trace.log").string();
    const TCliResult r = RunCli({"--trace", bad, "--adapter", "sim", "info"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Cannot open the trace file " + bad + ": No such file or directory"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
}

} // namespace
} // namespace nuvar
