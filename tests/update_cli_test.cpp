// nuvar-cli update-check against a local HTTPS server: a newer and an equal firmware, a newer
// nuvar on offer, and failures with status 1 and a one-line reason.
#include "update_test_util.h"

#include "cli_run.h"
#include "engine/update.h"

#include <nlohmann/json.hpp>

namespace nuvar {
namespace {

namespace fs = std::filesystem;
using test::QlrFile;
using test::ReadFile;
using test::TauFile;
using test::TServerEnv;
using test::WriteFile;

// The same macro line opens each update test file; the fixture below reaches the local HTTPS
// server's root folder, URLs and CA file through TServerEnv.
NUVAR_UPDATE_SERVER_ENV;

class CliUpdate : public ::testing::Test {
protected:
    // Each test gets a scratch folder named after itself, and the three variables point the CLI at
    // a home inside it, at the server's CA file and at the test passphrase.
    void SetUp() override {
        dir = test::ScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        ::setenv("NUVAR_HOME", (dir / "home").c_str(), 1);
        ::setenv("NUVAR_CA_FILE", TServerEnv::Server().CaFile().c_str(), 1);
        ::setenv("NUVAR_TAU_PASSPHRASE", test::kTestPhrase.c_str(), 1);
        // Wiping and recreating the served folder keeps files written by one test from being
        // served to the next.
        fs::remove_all(Web());
        fs::create_directories(Web());
    }
    // Unsetting the variables keeps later tests in the same process from inheriting this test's
    // home, CA file or passphrase.
    void TearDown() override {
        for (const char* v : {"NUVAR_HOME", "NUVAR_CA_FILE", "NUVAR_TAU_PASSPHRASE"})
            ::unsetenv(v);
        fs::remove_all(dir);
    }
    // A file written here is fetched at Url("nuvar/update/<name>").
    static fs::path Web() { return TServerEnv::ServerRoot() / "nuvar" / "update"; }
    // Writes an ini whose only option is UPDATEPATH and returns its path; a second call overwrites
    // the first file.
    std::string Ini(const std::string& updatePath) const {
        const std::string ini = (dir / "nuvar.ini").string();
        WriteFile(ini, "[OPTIONS]\nUPDATEPATH=" + updatePath + "\n");
        return ini;
    }
    // The local firmware folder, which sits under the NUVAR_HOME set in SetUp.
    fs::path Fw() const { return dir / "home" / "fw"; }

    fs::path dir;
};

// Local QLR3.txt is 1.60 and the web copy is 1.61, so it is upgraded; QLR.txt and nuvar.tau match
// the web copies, so neither is replaced.
TEST_F(CliUpdate, NewerAndEqualFirmwareAndANewerNuvar) {
    WriteFile(Fw() / "QLR3.txt", QlrFile(1, 60));
    WriteFile(Fw() / "QLR.txt", QlrFile(1, 60));
    WriteFile(Fw() / "nuvar.tau", TauFile(0x19));
    WriteFile(Web() / "QLR3.txt", QlrFile(1, 61));
    WriteFile(Web() / "QLR.txt", QlrFile(1, 60));
    WriteFile(Web() / "nuvar.tau", TauFile(0x19));
    WriteFile(Web() / "proj2.INF", "version = 9.1\nnotes = Better\n");
    const std::string ini = Ini(TServerEnv::Server().Url("nuvar/update/proj2.INF"));

    // With --json, stdout holds one JSON object, which is parsed below.
    auto r = RunCli({"update-check", "--ini", ini, "--json"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["ok"], true);
    const auto& files = j["firmware"]["files"];
    // QLR3.txt is reported before QLR.txt.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]["file"], "QLR3.txt");
    EXPECT_EQ(files[0]["local"], "1.60");
    EXPECT_EQ(files[0]["web"], "1.61");
    EXPECT_EQ(files[0]["upgraded"], true);
    EXPECT_EQ(files[1]["file"], "QLR.txt");
    EXPECT_EQ(files[1]["web"], "1.60");
    EXPECT_EQ(files[1]["upgraded"], false);
    // The adapter version 0x19 is shown as "$D1.$19".
    EXPECT_EQ(j["firmware"]["adapter"]["local"], "$D1.$19");
    EXPECT_EQ(j["firmware"]["adapter"]["upgraded"], false);
    // The descriptor names no program file, so the state is usNoFiles, yet its version 9.1 is
    // still reported as available.
    EXPECT_EQ(j["software"]["state"], "usNoFiles");
    EXPECT_EQ(j["software"]["available"], "9.1");
    // The first run has already written the web copy over the local QLR3.txt.
    EXPECT_EQ(ReadFile(Fw() / "QLR3.txt"), QlrFile(1, 61));

    // Text form: the texts of the check as they came.
    WriteFile(Web() / "nuvar", "program");
    // The descriptor now names a program file with its SHA-256, so the text run reports a new
    // version, while QLR3.txt, now 1.61 locally, is reported as actual.
    WriteFile(Web() / "proj2.INF",
              "version = 9.1\nexec = " + Sha256OfFile((Web() / "nuvar").string()) + " nuvar\n");
    r = RunCli({"update-check", "--ini", ini});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* text :
         {"Checking local versions\n", "local fw QLR3.txt (1.61) is actual (web 1.61) \n",
          "Already have $D1.$19 or better\n", "Finished !\n", "New version found\n",
          "New version: 9.1\n"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    // Nothing but the fetched firmware changed.
    EXPECT_FALSE(fs::exists(dir / "home" / "nuvar"));
}

// Each case below fails at a different stage: a refused adapter file, a 404 for the descriptor,
// and an UPDATEPATH that names no file.
TEST_F(CliUpdate, FailuresGiveStatusOneAndAReason) {
    WriteFile(Web() / "QLR3.txt", QlrFile(1, 60));
    WriteFile(Web() / "QLR.txt", QlrFile(1, 60));
    std::string tampered = TauFile(0x19);
    // Flipping the low bit of one byte is enough for the adapter file to be refused.
    tampered[30] = static_cast<char>(tampered[30] ^ 1);
    WriteFile(Web() / "nuvar.tau", tampered);
    WriteFile(Web() / "proj2.INF", "version = 0.1\n");

    struct Case {
        const char* what;
        std::string updatePath;
        std::string reason; // on stderr
    };
    const std::vector<Case> cases = {
        {"tampered adapter file", TServerEnv::Server().Url("nuvar/update/proj2.INF"),
         "nuvar.tau: refused"},
        {"missing folder", TServerEnv::Server().Url("elsewhere/proj2.INF"), "HTTP 404"},
        {"no address of a file", "https://127.0.0.1", "UPDATEPATH"},
    };
    for (const Case& c : cases) {
        // Each case writes its own ini, so the update path changes while the served files stay the
        // same.
        const auto r = RunCli({"update-check", "--ini", Ini(c.updatePath), "--json"});
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.what << ": " << r.err;
        // Exactly one newline on stderr: the reason is a single line.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << ": " << r.err;
        const auto j = nlohmann::json::parse(r.out);
        EXPECT_EQ(j["ok"], false) << c.what;
        EXPECT_NE(j["error"].get<std::string>().find(c.reason), std::string::npos) << c.what;
    }
    // The refused adapter file is never written to the local folder.
    EXPECT_FALSE(fs::exists(Fw() / "nuvar.tau"));
    // A malformed --app-version ends with status 2, distinct from the status 1 of a failed check.
    EXPECT_EQ(RunCli({"update-check", "--app-version", "x"}).status, 2);
}

} // namespace
} // namespace nuvar
