// The firmware check, support files and the end-of-life notice against a local HTTPS server:
// the texts and their order, which local files change and which never do.
#include "update_test_util.h"

#include "core/datetime.h"
#include "engine/update.h"

#include <chrono>

namespace nuvar {
namespace {

namespace fs = std::filesystem;
using test::QlrFile;
using test::ReadFile;
using test::TauFile;
using test::TServerEnv;
using test::WriteFile;

// The same macro line opens each update test file; the fixtures reach the local HTTPS server
// through TServerEnv.
NUVAR_UPDATE_SERVER_ENV;

// One text the check emitted, together with the view it was sent to; the defaulted == lets whole
// recorded sequences be compared with EXPECT_EQ.
struct TSaid {
    TUpdateView view;
    std::string text;
    bool operator==(const TSaid&) const = default;
};
// Lets gtest print a failing TSaid as the view's name and the quoted text.
std::ostream& operator<<(std::ostream& o, const TSaid& s) {
    return o << EnumName(s.view) << " \"" << s.text << "\"";
}

class UpdateCheck : public ::testing::Test {
protected:
    // A scratch home named after the test, an empty served folder and a cleared request log, so
    // Requests() lists only what this test fetched; the looping tests call SetUp and TearDown
    // again for each case.
    void SetUp() override {
        home = test::ScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        ::setenv("NUVAR_HOME", home.c_str(), 1);
        fs::remove_all(Web());
        fs::create_directories(Web());
        TServerEnv::Server().ClearRequests();
    }
    // Unsets NUVAR_HOME so later tests in the same process do not inherit it.
    void TearDown() override {
        ::unsetenv("NUVAR_HOME");
        fs::remove_all(home);
    }

    // A file written here is served under nuvar/update/.
    static fs::path Web() { return TServerEnv::ServerRoot() / "nuvar" / "update"; }
    fs::path Fw() const { return home / "fw"; }
    // The descriptor's address; firmware files are fetched from the same folder, as the request
    // lists below show.
    static std::string UpdatePath() { return TServerEnv::Server().Url("nuvar/update/proj2.INF"); }

    // A check with the server's authority, recording every text.
    TUpdateCheck Check(bool f97 = false) {
        // With f97 set, QLR97.txt joins the firmware files.
        TUpdateSettings s;
        s.UpdatePath = UpdatePath();
        s.F97 = f97;
        s.TauPassphrase = test::kTestPhrase;
        THttpOptions o;
        // The CA file lets the client accept the local server's certificate.
        o.caFile = TServerEnv::Server().CaFile();
        TUpdateCheck c(s, o);
        // Records every text in the order it was emitted; the handler captures the fixture, so the
        // returned check must not outlive it.
        c.OnText = [this](TUpdateView v, const std::string& t) { said.push_back({v, t}); };
        return c;
    }
    // Tests whether the text was emitted anywhere, regardless of order or count.
    bool Said(TUpdateView v, const std::string& text) const {
        return std::find(said.begin(), said.end(), TSaid{v, text}) != said.end();
    }
    // Request paths the server received since the last ClearRequests.
    std::vector<std::string> Requests() const { return TServerEnv::Server().Requests(); }

    fs::path home;
    std::vector<TSaid> said;
};

// Local QLR3.txt is 1.60 and the web copy 1.61, local QLR.txt is missing, and the adapter file is
// 0x17 locally and 0x19 on the web, so all three are replaced on the first pass.
TEST_F(UpdateCheck, NewerFilesAreFetchedThenEqualOnesAreActualInThisOrder) {
    WriteFile(Fw() / "QLR3.txt", QlrFile(1, 60));
    WriteFile(Fw() / "nuvar.tau", TauFile(0x17));
    WriteFile(Web() / "QLR3.txt", QlrFile(1, 61, "web"));
    WriteFile(Web() / "QLR.txt", QlrFile(1, 60));
    WriteFile(Web() / "nuvar.tau", TauFile(0x19));

    TUpdateCheck c = Check();
    int wizards = 0;
    c.OnWizard = [&] { ++wizards; };
    // The wizard count is 1 after this call and stays 1 after the later call with false.
    ASSERT_TRUE(c.CheckFirmware(true)) << c.LastError();
    const std::string base = TServerEnv::Server().Url("nuvar/update/");
    // The missing local file is announced on the uvQlr view as not existing before it is
    // downloaded.
    const std::string missing = (Fw() / "QLR.txt").string();
    // The full sequence: for each file its local version, the download texts, the web version and
    // the upgrade, with a blank memo between files; then the adapter, "Finished !", and the update
    // path on screen and in the log.
    const std::vector<TSaid> first = {
        {uvMemoClear, ""},
        {uvUpdateMsg, "Checking local versions"},
        {uvQlr, "1.60"},
        {uvUpdateMsg, "Downloading QLR3.txt from HTTP"},
        {uvMemo, "Downloading QLR3.txt from HTTP"},
        {uvMemo, "Download " + base + "QLR3.txt"},
        {uvQlrWeb, "1.61"},
        {uvUpdateMsg, "Upgraded QLR3.txt to 1.61"},
        {uvMemo, "Upgraded QLR3.txt to 1.61"},
        {uvMemo, ""},
        {uvQlr, "File " + missing + " doesnt exists"},
        {uvUpdateMsg, "Downloading QLR.txt from HTTP"},
        {uvMemo, "Downloading QLR.txt from HTTP"},
        {uvMemo, "Download " + base + "QLR.txt"},
        {uvQlrWeb, "1.60"},
        {uvUpdateMsg, "Upgraded QLR.txt to 1.60"},
        {uvMemo, "Upgraded QLR.txt to 1.60"},
        {uvMemo, ""},
        {uvUpdateMsg, "Downloading nuvar.tau from FTP"},
        {uvQdxWeb, "$D1.$19"},
        {uvUpdateMsg, "Upgraded to $D1.$19"},
        {uvUpdateMsg, "Finished !"},
        {uvUpdateMsg, UpdatePath()},
        {uvLog, "webUpdate.URL=" + UpdatePath()},
    };
    // The whole list is compared, so any reordering or extra text fails.
    EXPECT_EQ(said, first);
    EXPECT_EQ(wizards, 1);
    // The update descriptor is read once, before the first file replaces a local one.
    EXPECT_EQ(Requests(),
              (std::vector<std::string>{"/nuvar/update/QLR3.txt", "/nuvar/update/proj2.INF",
                                        "/nuvar/update/QLR.txt", "/nuvar/update/nuvar.tau"}));
    // The upgraded local copy is byte for byte the web copy, including its "web" note.
    EXPECT_EQ(ReadFile(Fw() / "QLR3.txt"), QlrFile(1, 61, "web"));
    EXPECT_EQ(ReadFile(Fw() / "QLR.txt"), QlrFile(1, 60));
    EXPECT_EQ(ReadFile(Fw() / "nuvar.tau"), TauFile(0x19));
    // AdapterLocalFw still reports 0x17, the version read before the download, while the file now
    // holds 0x19.
    EXPECT_EQ(c.AdapterLocalFw(), 0x17);
    EXPECT_EQ(c.AdapterWebFw(), 0x19);

    // The same server again: everything is current and nothing is written.
    said.clear();
    // The stamp shows the second pass does not rewrite the file.
    const auto stamp = fs::last_write_time(Fw() / "QLR3.txt");
    ASSERT_TRUE(c.CheckFirmware(false));
    EXPECT_EQ(wizards, 1);
    // The texts end in a space, which must match exactly.
    EXPECT_TRUE(Said(uvUpdateMsg, "local fw QLR3.txt (1.61) is actual (web 1.61) "));
    // QLR.txt's text is looked for on the memo while QLR3.txt's is on the update message label.
    EXPECT_TRUE(Said(uvMemo, "local fw QLR.txt (1.60) is actual (web 1.60) "));
    EXPECT_TRUE(Said(uvUpdateMsg, "Already have $D1.$19 or better"));
    EXPECT_EQ(fs::last_write_time(Fw() / "QLR3.txt"), stamp);
    // After the second pass no result is marked upgraded, so QlrResults reflect the latest call
    // only.
    for (const auto& c2 : c.QlrResults())
        EXPECT_FALSE(c2.upgraded) << c2.name;
    EXPECT_FALSE(c.AdapterUpgraded());
}

TEST_F(UpdateCheck, LoggerFirmwareIsReplacedOnlyByANewerValidFile) {
    struct Case {
        const char* what;
        std::string local; // empty: no local file
        std::string web;   // empty: not on the server
        bool result;
        bool replaced;
        std::string text; // said on the update message label
    };
    const std::string html = "<html><body>Moved</body></html>\n";
    // Versions compare major first: in "newer firmware, lower sub", 2.1 beats 1.82 even though 1
    // is less than 82.
    const std::vector<Case> cases = {
        {"newer sub-version", QlrFile(1, 60), QlrFile(1, 61), true, true,
         "Upgraded QLR3.txt to 1.61"},
        {"equal version", QlrFile(1, 60), QlrFile(1, 60, "other note"), true, false,
         "local fw QLR3.txt (1.60) is actual (web 1.60) "},
        {"older on the web", QlrFile(1, 61), QlrFile(1, 60), true, false,
         "local fw QLR3.txt (1.61) is actual (web 1.60) "},
        {"newer firmware, lower sub", QlrFile(1, 82), QlrFile(2, 1), true, true,
         "Upgraded QLR3.txt to 2.1"},
        {"no local file", "", QlrFile(1, 60), true, true, "Upgraded QLR3.txt to 1.60"},
        {"missing on the web", QlrFile(1, 60), "", false, false, "Cannot find QLR3.txt fw on web"},
        {"no firmware file on the web", QlrFile(1, 60), html, false, false,
         "Cannot find QLR3.txt fw on web"},
        // A version line alone, or junk after it, is refused as it would be before flashing.
        {"version line only", QlrFile(1, 60), "QLR TUP*03.99.99;upgrade\r\n", false, false,
         "Cannot find QLR3.txt fw on web"},
        {"binary after the version", QlrFile(1, 60),
         "QLR TUP*03.01.70;x\r\n:1000\x01\x02\xFF\r\n:00000001FF TUP\r\n", false, false,
         "Cannot find QLR3.txt fw on web"},
        {"line too long for the logger", QlrFile(1, 60),
         "QLR TUP*03.01.70;x\r\n:" + std::string(200, 'A') + "\r\n:00000001FF TUP\r\n", false,
         false, "Cannot find QLR3.txt fw on web"},
    };
    // Calling SetUp and TearDown per case gives each case a fresh home, an empty served folder and
    // a cleared request log.
    for (const Case& c : cases) {
        SetUp();
        if (!c.local.empty()) WriteFile(Fw() / "QLR3.txt", c.local);
        if (!c.web.empty()) WriteFile(Web() / "QLR3.txt", c.web);
        // The other files are served, so a success on QLR3.txt lets the check go on.
        WriteFile(Web() / "QLR.txt", QlrFile(1, 60));
        WriteFile(Web() / "nuvar.tau", TauFile(0x19));

        TUpdateCheck check = Check();
        EXPECT_EQ(check.CheckFirmware(false), c.result) << c.what;
        EXPECT_TRUE(Said(uvUpdateMsg, c.text)) << c.what;
        // A missing file reads as empty, which matches the empty local of the "no local file"
        // case.
        const std::string now = fs::exists(Fw() / "QLR3.txt") ? ReadFile(Fw() / "QLR3.txt") : "";
        EXPECT_EQ(now, c.replaced ? c.web : c.local) << c.what;
        if (!c.result) {
            // A refused file also reports on the status view, and LastError names the file.
            EXPECT_TRUE(Said(uvStatus, "Cannot download QLR3.txt from web")) << c.what;
            EXPECT_NE(check.LastError().find("QLR3.txt"), std::string::npos) << c.what;
            // The check ends there: the other files are not fetched.
            EXPECT_EQ(Requests(), std::vector<std::string>{"/nuvar/update/QLR3.txt"}) << c.what;
        }
        said.clear();
        TearDown();
    }
}

// The update descriptor's SHA-256 for a firmware file, where it names one, must match the
// download; a descriptor that is there but cannot be read replaces nothing.
TEST_F(UpdateCheck, DescriptorShaOfAFirmwareFileMustMatch) {
    // The web firmware is written once to a local file to get its SHA-256 for the descriptors
    // below.
    const std::string web = QlrFile(1, 61, "web");
    WriteFile(home / "probe", web);
    const std::string good = Sha256OfFile((home / "probe").string());
    // A sum of SHA-256 length that cannot match the download.
    const std::string bad = std::string(64, 'a');
    struct Case {
        const char* what;
        std::string descriptor; // empty: none on the server
        bool replaced;
    };
    // A sum for another file constrains nothing; the firmware may be named as fw/QLR3.txt or bare,
    // its hex in either case; a malformed sum makes the whole descriptor refuse the file.
    const std::vector<Case> cases = {
        {"no descriptor", "", true},
        {"descriptor without the file", "version = 1.62\nfile = " + bad + " nuvar\n", true},
        {"matching sum", "version = 1.62\nfile = " + good + " fw/QLR3.txt\n", true},
        {"matching sum, upper case, bare name",
         "version = 1.62\nfile = " + UpperCase(good) + " QLR3.txt\n", true},
        {"other sum", "version = 1.62\nfile = " + bad + " fw/QLR3.txt\n", false},
        {"other sum, bare name", "version = 1.62\nfile = " + bad + " QLR3.txt\n", false},
        {"unreadable descriptor", "version = 1.62\nfile = 12 fw/QLR3.txt\n", false},
    };
    for (const Case& c : cases) {
        SetUp();
        WriteFile(Fw() / "QLR3.txt", QlrFile(1, 60));
        WriteFile(Web() / "QLR3.txt", web);
        WriteFile(Web() / "QLR.txt", QlrFile(1, 60));
        WriteFile(Web() / "nuvar.tau", TauFile(0x19));
        // In the "no descriptor" case the server has no proj2.INF and the file is still replaced.
        if (!c.descriptor.empty()) WriteFile(Web() / "proj2.INF", c.descriptor);

        TUpdateCheck check = Check();
        // Here the check's result equals whether the file was replaced, since each refusal fails
        // the check.
        EXPECT_EQ(check.CheckFirmware(false), c.replaced) << c.what;
        EXPECT_EQ(ReadFile(Fw() / "QLR3.txt"), c.replaced ? web : QlrFile(1, 60)) << c.what;
        if (!c.replaced) {
            EXPECT_TRUE(Said(uvUpdateMsg, "Cannot find QLR3.txt fw on web")) << c.what;
            EXPECT_NE(check.LastError().find("QLR3.txt"), std::string::npos)
                << c.what << ": " << check.LastError();
        }
        said.clear();
        TearDown();
    }
}

TEST_F(UpdateCheck, AdapterFileIsReplacedOnlyByANewerReadableFile) {
    // XOR with 0x5A alters one byte of the 0x1A adapter file, which is then refused.
    std::string tampered = TauFile(0x1A);
    tampered[40] = static_cast<char>(tampered[40] ^ 0x5A);
    struct Case {
        const char* what;
        std::string local, web; // empty: none
        bool result;
        bool replaced;
        std::string text;
    };
    // For "older on the web", the text names the web version 0x19 while the local 0x1A is kept;
    // "another pass phrase" is built with a phrase other than the check's kTestPhrase.
    const std::vector<Case> cases = {
        {"newer", TauFile(0x17), TauFile(0x19), true, true, "Upgraded to $D1.$19"},
        {"no local file", "", TauFile(0x19), true, true, "Upgraded to $D1.$19"},
        {"equal", TauFile(0x19), TauFile(0x19), true, false, "Already have $D1.$19 or better"},
        // Our own newer file is not exchanged for the server's older one.
        {"older on the web", TauFile(0x1A), TauFile(0x19), true, false,
         "Already have $D1.$19 or better"},
        {"tampered on the web", TauFile(0x17), tampered, false, false,
         "Cannot download nuvar.tau from web"},
        {"another pass phrase", TauFile(0x17), TauFile(0x1A, "Another phrase of 26 chars"), false,
         false, "Cannot download nuvar.tau from web"},
        {"missing on the web", TauFile(0x17), "", false, false,
         "Cannot download nuvar.tau from web"},
    };
    for (const Case& c : cases) {
        SetUp();
        if (!c.local.empty()) WriteFile(Fw() / "nuvar.tau", c.local);
        if (!c.web.empty()) WriteFile(Web() / "nuvar.tau", c.web);
        WriteFile(Web() / "QLR3.txt", QlrFile(1, 60));
        // Both firmware files are served at 1.60, so their step succeeds and the adapter file
        // decides the result.
        WriteFile(Web() / "QLR.txt", QlrFile(1, 60));

        TUpdateCheck check = Check();
        EXPECT_EQ(check.CheckFirmware(false), c.result) << c.what;
        EXPECT_TRUE(Said(uvUpdateMsg, c.text)) << c.what;
        const std::string now = fs::exists(Fw() / "nuvar.tau") ? ReadFile(Fw() / "nuvar.tau") : "";
        EXPECT_TRUE(now == (c.replaced ? c.web : c.local)) << c.what;
        // "Finished !" appears only when the adapter step succeeded.
        EXPECT_EQ(Said(uvUpdateMsg, "Finished !"), c.result) << c.what;
        if (!c.result) {
            EXPECT_TRUE(Said(uvStatus, "Cannot download nuvar.tau from web")) << c.what;
        }
        said.clear();
        TearDown();
    }
}

TEST_F(UpdateCheck, WhereTheCheckStopsBeforeFetching) {
    WriteFile(Web() / "QLR3.txt", QlrFile(1, 60));
    // China: a message and nothing fetched.
    TUpdateCheck c = Check();
    // With the country set to China the check returns false with a single box text and makes no
    // request.
    c.Country = tChina;
    EXPECT_FALSE(c.CheckFirmware(true));
    EXPECT_EQ(said, (std::vector<TSaid>{{uvBox, "Updates in China are prohibited as the Big China "
                                                "Firewall block acces to the EU sites"}}));
    EXPECT_TRUE(Requests().empty());

    // An installation we cannot write to.
    WriteFile(home / "file", "x");
    ::setenv("NUVAR_HOME", (home / "file" / "home").c_str(), 1);
    try {
        // This failure is thrown as EUpdateError, not returned as false.
        Check().CheckFirmware(false);
        ADD_FAILURE() << "no error";
    } catch (const EUpdateError& e) {
        // rfind with position 0 tests that the message starts with this prefix.
        EXPECT_EQ(std::string(e.what()).rfind("Cannot update in Read-only folder ", 0), 0u)
            << e.what();
    }
    EXPECT_TRUE(Requests().empty());
}

TEST_F(UpdateCheck, NbIotFileJoinsWithF97AndAddressesFollowUpdatePath) {
    for (const char* f : {"QLR3.txt", "QLR.txt", "QLR97.txt"})
        WriteFile(Web() / f, QlrFile(1, 60));
    WriteFile(Web() / "nuvar.tau", TauFile(0x19));
    // With F97 set, QLR97.txt is fetched after QLR.txt and before nuvar.tau, and stored like the
    // others.
    ASSERT_TRUE(Check(true).CheckFirmware(false));
    EXPECT_EQ(Requests(),
              (std::vector<std::string>{"/nuvar/update/QLR3.txt", "/nuvar/update/proj2.INF",
                                        "/nuvar/update/QLR.txt", "/nuvar/update/QLR97.txt",
                                        "/nuvar/update/nuvar.tau"}));
    EXPECT_EQ(ReadFile(Fw() / "QLR97.txt"), QlrFile(1, 60));

    struct Case {
        std::string path, base;
    };
    for (const Case& c : std::vector<Case>{
             {"https://h.example/nuvar/update/proj2.INF", "https://h.example/nuvar/update"},
             {"HTTP://h.example:8080/proj2.INF", "HTTP://h.example:8080"},
             {"https://h.example", ""},
             {"https:///proj2.INF", ""},
             {"ftp://h.example/nuvar/proj2.INF", ""},
             {"nuvar/update/proj2.INF", ""},
             {"", ""},
         })
        EXPECT_EQ(UpdateBaseUrl(c.path), c.base) << c.path;

    // An address without a file: a clear failure, no request.
    TUpdateSettings s;
    // This address has no file part, so its base is empty and the check fails with a reason naming
    // UPDATEPATH.
    s.UpdatePath = "https://h.example";
    TUpdateCheck bad(s);
    // Clearing the log here leaves only requests this check would make.
    TServerEnv::Server().ClearRequests();
    EXPECT_FALSE(bad.CheckFirmware(false));
    EXPECT_NE(bad.LastError().find("UPDATEPATH"), std::string::npos) << bad.LastError();
}

// --- Support files and the end-of-life notice

TEST_F(UpdateCheck, SupportFileReplacesItsCopyOnlyWhenFetched) {
    TUpdateCheck c = Check();
    const fs::path copy = home / "downloads" / "bom.sha";
    WriteFile(copy, "old");
    std::string path;
    // The server has no bom.sha yet, so the fetch fails and the old copy in downloads stays.
    EXPECT_FALSE(c.FetchSupportFile("bom.sha", path));
    // The log text is LastError itself, so the error is already set when it is logged.
    EXPECT_EQ(said, (std::vector<TSaid>{{uvUpdateMsg, "Downloading bom.sha from FTP"},
                                        {uvLog, c.LastError()},
                                        {uvUpdateMsg, "Cannot download bom.sha from web"},
                                        {uvStatus, "Cannot download bom.sha from web"}}));
    EXPECT_EQ(ReadFile(copy), "old");

    WriteFile(Web() / "bom.sha", "new");
    // Once the file is on the server, the copy is replaced and path points to it.
    ASSERT_TRUE(c.FetchSupportFile("bom.sha", path));
    EXPECT_EQ(path, copy.string());
    EXPECT_EQ(ReadFile(copy), "new");
}

// Each line is version;warning;end of life;message number with day.month.year dates; a line with
// an impossible date, a field that does not read as a date, or message 999 is skipped, and "1.6"
// does not count as 1.60.
TEST(UpdateBom, LastGoodLineOfTheVersionCounts) {
    const fs::path dir = test::ScratchDir("bom");
    const std::string file = (dir / "bom.sha").string();
    WriteFile(file, "1.60;1.1.2026;1.2.2026;0\r\n"
                    "1.61;5.5.2026;6.6.2026;3\r\n"
                    "1.60;2.3.2026;4.5.2026;7\r\n"
                    "1.60;31.2.2026;4.5.2026;1\r\n" // no such day
                    "1.60;1.1.2026;x;2\r\n"
                    "1.60;1.1.2026;2.2.2026;999\r\n"
                    "1.6;1.1.2020;1.1.2020;0\n");
    rBom b;
    ASSERT_TRUE(ReadBomFile(file, 1, 60, b));
    // 2.3.2026 from the last good 1.60 line, read as day, month, year.
    EXPECT_EQ(b.tWarning, EncodeDateTime(2026, 3, 2));
    EXPECT_EQ(b.tEol, EncodeDateTime(2026, 5, 4));
    EXPECT_EQ(b.tShowMsg, 7);
    ASSERT_TRUE(ReadBomFile(file, 1, 61, b));
    EXPECT_EQ(b.tShowMsg, 3);
    // No line for 1.62, and no file at all, both give false.
    EXPECT_FALSE(ReadBomFile(file, 1, 62, b));
    EXPECT_FALSE(ReadBomFile((dir / "none").string(), 1, 60, b));
    fs::remove_all(dir);
}

TEST_F(UpdateCheck, EndOfLifeNotice) {
    const std::string outdated =
        "Your software is outdated, please upgrade using \"option/check update\"";
    enum TLocal { lNone, lFresh, lStale };
    struct Case {
        const char* what;
        int major, minor;
        std::string bom; // on the server; empty: none
        TLocal local;
        TDateTime today;
        bool fetched, outdated, eol;
        std::string caption; // from reading the file; empty: none
    };
    // Adds a fraction of a day, so each test date lies past midnight.
    const auto day = [](int y, int m, int d) { return EncodeDateTime(y, m, d) + 0.6; };
    // Below 1.60 the notice never runs; otherwise the earlier of the built-in dates and the file's
    // dates applies, so a later file date never postpones the end of life.
    const std::vector<Case> cases = {
        {"1.59 never takes part", 1, 59, "1.59;1.1.2020;1.1.2020;0", lNone, day(2027, 1, 1), false,
         false, false, ""},
        {"a later end of life in the file does not count", 1, 60, "1.60;1.1.2027;1.1.2027;0", lNone,
         day(2026, 4, 1), true, true, true, ""},
        {"the day before the built-in end of life", 1, 60, "", lNone, day(2026, 3, 31), false, true,
         false, ""},
        {"before the built-in warning", 1, 60, "1.61;1.1.2020;1.1.2020;0", lNone, day(2026, 2, 1),
         true, false, false, ""},
        {"earlier dates from the file", 1, 60, "1.60;10.1.2026;20.1.2026;0", lNone,
         day(2026, 1, 15), true, true, false, "Program version 1.60 is getting old"},
        {"past the file's end of life", 1, 60, "1.60;10.1.2026;20.1.2026;0", lNone,
         day(2026, 1, 25), true, true, true, "Program version 1.60 has reached EOL"},
        {"a fresh copy is not fetched but used", 2, 3, "2.3;1.1.2020;1.1.2020;0", lFresh,
         day(2025, 6, 1), false, true, true, ""},
        {"a stale copy is fetched again", 2, 3, "2.3;1.6.2025;1.1.2026;0", lStale, day(2025, 7, 1),
         true, true, false, "Program version 2.3 is getting old"},
    };
    for (const Case& c : cases) {
        SetUp();
        if (!c.bom.empty()) WriteFile(Web() / "bom.sha", c.bom);
        const fs::path copy = home / "downloads" / "bom.sha";
        if (c.local != lNone) {
            WriteFile(copy, c.bom);
            // A copy 31 hours old counts as stale and is fetched again; a copy just written is
            // used as it is.
            if (c.local == lStale)
                fs::last_write_time(copy,
                                    fs::file_time_type::clock::now() - std::chrono::hours(31));
        }
        TUpdateCheck check = Check();
        int asked = 0;
        // Asked only at end of life; returning false declines the upgrade.
        check.OnAsk = [&](const std::string& title, const std::string& text) {
            ++asked;
            EXPECT_EQ(title, "Properties setup");
            EXPECT_EQ(text, "Your software is old and needs to be updated to Nuvar 2025. Please "
                            "note that if you continue using the current version, it is at "
                            "your own risk.?");
            return false;
        };
        const TEolResult r = check.EolNotice(c.major, c.minor, c.today);
        // The notice runs exactly when the version is 1.60 or later.
        EXPECT_EQ(r.ran, c.major > 1 || c.minor >= 60) << c.what;
        EXPECT_EQ(r.fetched, c.fetched) << c.what;
        EXPECT_EQ(r.outdated, c.outdated) << c.what;
        EXPECT_EQ(r.endOfLife, c.eol) << c.what;
        EXPECT_EQ(asked, c.eol ? 1 : 0) << c.what;
        EXPECT_EQ(Said(uvCaption, outdated), c.outdated) << c.what;
        if (!c.caption.empty()) {
            EXPECT_TRUE(Said(uvCaption, c.caption)) << c.what;
        }
        const bool fetchedNow = !Requests().empty();
        // A request is made whenever the notice ran, unless the local copy was fresh.
        EXPECT_EQ(fetchedNow, r.ran && c.local != lFresh) << c.what;
        if (r.ran) {
            // The log line shows which of the two branches, fresh or stale, ran.
            EXPECT_TRUE(Said(uvLog, c.local == lFresh
                                        ? "bom.sha nemusim stahovat , casova znacka je ok"
                                        : "bom.sha STAHUJI, casova znacka je stare !!!"))
                << c.what;
        }
        said.clear();
        TearDown();
    }
}

// The bom line names message 12, so 12.html is fetched into downloads and handed to OnNotice;
// 2.3.2026 is past its end of life 1.3.2026, so the user is asked.
TEST_F(UpdateCheck, NoticePageIsShownAndYesRunsTheCheckWithTheWizard) {
    WriteFile(Web() / "bom.sha", "1.70;1.1.2026;1.3.2026;12\r\n");
    WriteFile(Web() / "12.html", "<p>Please update</p>");
    WriteFile(Web() / "QLR3.txt", QlrFile(1, 60));
    WriteFile(Web() / "QLR.txt", QlrFile(1, 60));
    WriteFile(Web() / "nuvar.tau", TauFile(0x19));
    TUpdateCheck c = Check();
    std::string shown;
    int wizards = 0;
    c.OnNotice = [&](const std::string& p) { shown = p; };
    // Answering yes makes EolNotice run the firmware check with the wizard, so the adapter file is
    // written and the wizard is counted once.
    c.OnAsk = [](const std::string&, const std::string&) { return true; };
    c.OnWizard = [&] { ++wizards; };
    const TEolResult r = c.EolNotice(1, 70, EncodeDateTime(2026, 3, 2, 9));
    EXPECT_EQ(shown, (home / "downloads" / "12.html").string());
    EXPECT_EQ(ReadFile(shown), "<p>Please update</p>");
    // The dates are shown as written in the file.
    EXPECT_TRUE(Said(uvAbout, "Warning: 1.1.2026, EOL:1.3.2026"));
    EXPECT_TRUE(Said(uvAbout, "Bom.sha : " + (home / "downloads" / "bom.sha").string()));
    EXPECT_TRUE(Said(uvCaption, "Program version 1.70 has reached EOL"));
    EXPECT_TRUE(r.upgradeChosen);
    EXPECT_EQ(wizards, 1);
    EXPECT_EQ(ReadFile(Fw() / "nuvar.tau"), TauFile(0x19));
}

} // namespace
} // namespace nuvar
