// nuvar-cli adapter end to end: through the stand-in D2XX library, the simulator, and with no
// adapter at all.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// status stays -1 when the command could not be started or did not exit normally, so it never
// matches an expected 0, 1 or 2; out holds standard output, plus standard error when that is
// folded in.
struct TRun {
    int status = -1;
    std::string out;
};

// Runs nuvar-cli with `args`; stderr is folded into the output only when asked.
TRun Cli(const std::string& env, const std::string& args, bool withStderr = false) {
    // The shell reads `env` as leading VAR=value assignments that apply to this one command only;
    // NUVAR_CLI is a string literal joined at compile time, and discarding standard error keeps
    // `out` parseable as JSON.
    const std::string cmd =
        env + " " NUVAR_CLI " " + args + (withStderr ? " 2>&1" : " 2>/dev/null");
    TRun r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n = 0;
    // Reads in 4096-byte chunks until fread returns 0 at the end of the command's output.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    const int s = ::pclose(p);
    // pclose gives a wait status: a normal exit yields its exit code, and a death by signal yields
    // -1.
    r.status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    return r;
}

// Each test gets its own NUVAR_HOME under the temporary directory, created in SetUp and removed
// with all its contents in TearDown, so no settings carry over from one test to the next.
class CliAdapter : public ::testing::Test {
protected:
    void SetUp() override {
        home = std::filesystem::temp_directory_path() /
               ("nuvar_cli_adapter_" + std::to_string(::getpid()));
        std::filesystem::create_directories(home);
        env = "NUVAR_HOME=" + home.string();
    }
    void TearDown() override { std::filesystem::remove_all(home); }
    std::filesystem::path home;
    std::string env;
};

TEST_F(CliAdapter, ThroughTheD2xxLibrary) {
    const TRun r =
        Cli(env + " NUVAR_D2XX_LIBRARY=" FAKE_D2XX_FULL, "adapter --adapter d2xx --json");
    ASSERT_EQ(r.status, 0) << r.out;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["CisloAdapteru"], "00-000012345678*73");
    EXPECT_EQ(j["AdapterHW"], 0xD1);
    EXPECT_EQ(j["AdapterFw"], 0x2A);
    ASSERT_EQ(j["devices"].size(), 2u);
    EXPECT_EQ(j["devices"][1]["Serial"], "QD22BB");
    EXPECT_EQ(j["devices"][1]["Descriptor"], "QDX KARDU Reader");

    // The same query as text, with the option before the subcommand; the JSON numbers 0xD1 and
    // 0x2A appear here as $D1 and $2A.
    const TRun text = Cli(env + " NUVAR_D2XX_LIBRARY=" FAKE_D2XX_FULL, "--adapter d2xx adapter");
    ASSERT_EQ(text.status, 0) << text.out;
    EXPECT_NE(text.out.find("00-000012345678*73"), std::string::npos);
    EXPECT_NE(text.out.find("Hardware        $D1\nFirmware        $2A\n"), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("QD22BB  QDX KARDU Reader"), std::string::npos) << text.out;
}

TEST_F(CliAdapter, NoAdapter) {
    for (const std::string adapter : {"d2xx", "com:7"}) {
        const TRun r = Cli(env + " NUVAR_D2XX_LIBRARY=/nonexistent/libftd2xx.so",
                           "adapter --json --adapter " + adapter, true);
        // Exit status 1 means no adapter was found; standard error is folded in here, so text may
        // precede the JSON and parsing starts at the first brace.
        EXPECT_EQ(r.status, 1) << adapter;
        // JSON on standard output also then, naming why.
        const auto j = nlohmann::json::parse(r.out.substr(r.out.find('{')));
        EXPECT_EQ(j.at("found"), false) << adapter;
        // rfind from position 0 can only match at the start, so this is a starts-with test on the
        // error text.
        EXPECT_EQ(j.at("error").get<std::string>().rfind("No QDX adapter was found: ", 0), 0u)
            << r.out;
    }
    // A malformed port spec is a usage error with exit 2, kept apart from exit 1 for a missing
    // adapter.
    const TRun bad = Cli(env, "adapter --adapter com:x", true);
    EXPECT_EQ(bad.status, 2);
}

TEST_F(CliAdapter, ThroughTheSimulator) {
    const TRun r = Cli(env, "adapter --adapter sim:qlr4 --json");
    ASSERT_EQ(r.status, 0) << r.out;
    const auto j = nlohmann::json::parse(r.out);
    // The simulator needs no library; 18 is the length of a serial in the form 00-000012345678*73,
    // that is 3 + 12 + 3 characters.
    EXPECT_EQ(j["CisloAdapteru"].get<std::string>().size(), 18u);
    EXPECT_EQ(j["devices"][0]["Descriptor"], "QDX KARDU");
    EXPECT_EQ(j["found"], true);
}

} // namespace
