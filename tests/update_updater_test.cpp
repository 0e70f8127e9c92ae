// The software updater: the descriptor, version order, and an install that replaces the
// application's files only when every file matches its SHA-256, never writing outside.
#include "update_test_util.h"

#include "engine/update.h"

#include <sys/stat.h>

#include <map>

namespace nuvar {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TServerEnv;
using test::WriteFile;

// Registers the process-wide HTTPS server from update_test_util.h with gtest during static
// initialisation, so it is running before any test below and stays up until the program ends.
NUVAR_UPDATE_SERVER_ENV;

// Sixty-four hex digits, the shape of a SHA-256 digest; it is used where the descriptor only has
// to parse and no download's digest is ever compared with it.
const std::string kSumA = std::string(64, 'a');

TEST(UpdateDescriptor, ReadsAndRefuses) {
    TUpdateDescriptor d;
    std::string why;
    // The good descriptor has a byte-order mark, a comment line, CRLF endings, no spaces around
    // '=' in one line, two spaces before a path that itself contains a space, and an unknown key
    // "colour". Parsing still succeeds, so all of these are tolerated and the unknown key is
    // ignored.
    ASSERT_TRUE(ParseUpdateDescriptor("\xEF\xBB\xBF# nuvar\r\n[update]\r\nversion = 1.62\r\n"
                                      "notes = Faster download\r\n"
                                      "file = " +
                                          std::string(64, 'A') +
                                          "  bin/nuvar cli\r\n"
                                          "exec=" +
                                          kSumA +
                                          " nuvar\r\n"
                                          "colour = blue\r\n",
                                      d, why))
        << why;
    EXPECT_EQ(d.version, "1.62");
    ASSERT_EQ(d.files.size(), 2u);
    EXPECT_EQ(d.files[0].path, "bin/nuvar cli");
    // The descriptor gives the digest in upper case, but kSumA is lower case, so the parser stores
    // digests lower-cased.
    EXPECT_EQ(d.files[0].sha256, kSumA);
    // The key decides the flag: "file" gives exec false and "exec" gives exec true.
    EXPECT_FALSE(d.files[0].exec);
    EXPECT_TRUE(d.files[1].exec);
    EXPECT_EQ(d.notes, std::vector<std::string>{"Faster download"});

    struct Case {
        std::string text, reason;
    };
    // Each text must be refused, with a reason containing the given fragment. The path cases
    // reject an empty path, absolute paths, any ".." segment (even one inside a path),
    // backslashes, empty segments and drive prefixes. The same path under "file" and "exec" counts
    // as named twice.
    const std::vector<Case> bad = {
        {"file = " + kSumA + " x\n", "no version"},
        {"version = 1.x\n", "is no version"},
        {"version = 1\nversion = 2\n", "line 2: a second version"},
        {"version = 1\nfile = abc x\n", "line 2: no SHA-256"},
        {"version = 1\nfile = " + kSumA + "\n", "is no path"},
        {"version = 1\nfile = " + kSumA + " /etc/passwd\n", "is no path"},
        {"version = 1\nfile = " + kSumA + " ../nuvar\n", "is no path"},
        {"version = 1\nfile = " + kSumA + " lib/../../x\n", "is no path"},
        {"version = 1\nfile = " + kSumA + " lib\\x\n", "is no path"},
        {"version = 1\nfile = " + kSumA + " lib//x\n", "is no path"},
        {"version = 1\nfile = " + kSumA + " C:x\n", "is no path"},
        {"version = 1\nfile = " + kSumA + " x\nexec = " + kSumA + " x\n", "named twice"},
        {"version = 1\njust text\n", "line 2: no \"key = value\""},
    };
    // d and why are reused across cases. Only a substring of why is checked, so the reason wording
    // may grow around it.
    for (const Case& c : bad) {
        EXPECT_FALSE(ParseUpdateDescriptor(c.text, d, why)) << c.text;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.text << " -> " << why;
    }
}

// Versions compare as dot-separated integers: 1.100 > 1.62 and 1.6 < 1.60, because 6 < 60. A
// trailing zero component is insignificant, so 1.60 equals 1.60.0. Malformed input returns 0 and
// sets ok to false.
TEST(UpdateDescriptor, VersionOrder) {
    struct Case {
        const char *a, *b;
        int cmp;
        bool ok;
    };
    for (const Case& c : std::vector<Case>{{"1.62", "1.61", 1, true},
                                           {"1.100", "1.62", 1, true},
                                           {"1.60", "1.60.0", 0, true},
                                           {"0.1", "1.60", -1, true},
                                           {"1.6", "1.60", -1, true},
                                           {"1..2", "1.2", 0, false},
                                           {"v1.2", "1.2", 0, false},
                                           {"", "1", 0, false}}) {
        // ok starts true, so the false cases show that CompareVersions clears it itself.
        bool ok = true;
        EXPECT_EQ(CompareVersions(c.a, c.b, &ok), c.cmp) << c.a << " " << c.b;
        EXPECT_EQ(ok, c.ok) << c.a << " " << c.b;
    }
}

// Each test gets a scratch folder named after the test, NUVAR_HOME inside it, an empty application
// folder, an emptied "upd" folder on the shared server, and a cleared request log.
class Updater : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test::ScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        ::setenv("NUVAR_HOME", (dir / "home").c_str(), 1);
        app = dir / "app";
        wizard.clear();
        fs::create_directories(app);
        // The server and its root are shared by every test in the program, so files left by an
        // earlier test or loop case must be removed before they could be served.
        fs::remove_all(Web());
        fs::create_directories(Web());
        // Cleared so that Requests() in NoUpdateCases holds only the current case's requests.
        TServerEnv::Server().ClearRequests();
    }
    void TearDown() override {
        ::unsetenv("NUVAR_HOME");
        fs::remove_all(dir);
    }
    static fs::path Web() { return TServerEnv::ServerRoot() / "upd"; }

    // Puts a file on the server and returns its descriptor line.
    static std::string Offer(const std::string& path, const std::string& bytes,
                             const char* key = "file") {
        // The digest is taken from the file as written now. Overwriting it afterwards, as the
        // tampered case does, makes the later download mismatch its descriptor line.
        WriteFile(Web() / path, bytes);
        return std::string(key) + " = " + Sha256OfFile((Web() / path).string()) + " " + path + "\n";
    }
    // Current version 1.60 by default. The client trusts the test server's own CA file, and only
    // wizard texts are collected.
    TUpdater Make(const std::string& current = "1.60") {
        THttpOptions o;
        o.caFile = TServerEnv::Server().CaFile();
        TUpdater u(TServerEnv::Server().Url("upd/proj2.INF"), current, app.string(), o);
        // The callback captures this, so the returned updater must not outlive the fixture.
        u.OnText = [this](TUpdateView v, const std::string& t) {
            if (v == uvWizard) wizard.push_back(t);
        };
        return u;
    }
    // Every file below a folder with its content.
    static std::map<std::string, std::string> Tree(const fs::path& root) {
        // The map is relative path to content, regular files only. The iterator does not follow
        // the "out" directory link, so files reached only through it are checked separately.
        std::map<std::string, std::string> t;
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file()) t[fs::relative(e.path(), root).string()] = ReadFile(e.path());
        return t;
    }

    fs::path dir, app;
    std::vector<std::string> wizard;
};

TEST_F(Updater, NewVersionReplacesEveryFile) {
    // The old program gets mode 0750, a mode that differs from the descriptor's exec mode, so the
    // checks at the end can tell which mode it keeps. keep.ini is not in the descriptor and must
    // survive untouched.
    WriteFile(app / "nuvar", "old program");
    ::chmod((app / "nuvar").c_str(), 0750);
    WriteFile(app / "keep.ini", "settings");
    WriteFile(Web() / "proj2.INF",
              "version = 1.62\nnotes = Faster download\n" + Offer("nuvar", "new program", "exec") +
                  Offer("lib/plugin x.so", "plugin", "exec") + Offer("share/readme.txt", "readme"));
    TUpdater u = Make();
    int calls = 0;
    // The second argument is the number of files in the descriptor, here 3. Returning true lets
    // the download go on.
    u.OnProgress = [&](size_t, size_t count, int64_t, int64_t) {
        EXPECT_EQ(count, 3u);
        ++calls;
        return true;
    };
    ASSERT_EQ(u.Check(), TUpdaterState::usNewVersion) << u.LastError();
    EXPECT_EQ(wizard, (std::vector<std::string>{"New version found", "New version available.",
                                                "Current version: 1.60", "New version: 1.62",
                                                "What's new", "Faster download"}));
    // Cleared so that only Install's texts are compared next.
    wizard.clear();
    ASSERT_EQ(u.Install(), TUpdaterState::usCompleted) << u.LastError();
    EXPECT_EQ(wizard,
              (std::vector<std::string>{"Downloading files", "Update completed ...",
                                        "Press restart to start the updated application."}));
    EXPECT_GT(calls, 0);
    EXPECT_EQ(Tree(app), (std::map<std::string, std::string>{{"nuvar", "new program"},
                                                             {"keep.ini", "settings"},
                                                             {"lib/plugin x.so", "plugin"},
                                                             {"share/readme.txt", "readme"}}));
    // A replaced file keeps its mode, a new one gets the descriptor's.
    EXPECT_EQ(fs::status(app / "nuvar").permissions() & fs::perms::all, fs::perms(0750));
    // New files get 0755 when offered under "exec" and 0644 under "file".
    EXPECT_EQ(fs::status(app / "lib/plugin x.so").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(fs::status(app / "share/readme.txt").permissions() & fs::perms::all, fs::perms(0644));
}

TEST_F(Updater, NothingIsReplacedUnlessEveryFileMatches) {
    struct Case {
        const char* what;
        std::function<std::string()> descriptor; // puts the files on the server
        std::function<bool(size_t, size_t, int64_t, int64_t)> progress;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"second file tampered",
         [] {
             // The digest is taken of "library" before the file is overwritten. The first file is
             // valid, yet even it must not be replaced.
             const std::string d =
                 "version = 2\n" + Offer("nuvar", "new program") + Offer("lib/a.so", "library");
             WriteFile(Web() / "lib/a.so", "library with a payload");
             return d;
         },
         {},
         "lib/a.so: the download does not match its SHA-256"},
        {"second file missing",
         [] {
             const std::string d =
                 "version = 2\n" + Offer("nuvar", "new program") + Offer("lib/a.so", "library");
             // The descriptor still names lib/a.so, but the server answers 404 for it.
             fs::remove(Web() / "lib/a.so");
             return d;
         },
         {},
         "HTTP 404"},
        {"cancelled", [] { return "version = 2\n" + Offer("nuvar", "new program"); },
         [](size_t, size_t, int64_t, int64_t) { return false; }, "cancelled"},
        {"a folder in the way",
         [] { return "version = 2\n" + Offer("nuvar", "new") + Offer("data", "file"); },
         {},
         "data: is a folder"},
        {"a linked folder leading outside",
         [] { return "version = 2\n" + Offer("nuvar", "new") + Offer("out/evil", "x"); },
         {},
         "out/evil: leaves the application folder"},
    };
    for (const Case& c : cases) {
        // SetUp and TearDown run by hand so each case starts in a fresh scratch folder. TearDown
        // is repeated safely, since it only removes folders.
        SetUp();
        WriteFile(app / "nuvar", "old program");
        WriteFile(app / "lib/a.so", "old library");
        fs::create_directories(app / "data");
        fs::create_directories(dir / "outside");
        // "out" inside the application folder links to a folder outside it. A target through it
        // must be refused, and dir/outside must stay empty.
        fs::create_directory_symlink(dir / "outside", app / "out");
        WriteFile(Web() / "proj2.INF", c.descriptor());
        // The snapshot before Install. After a failure the tree must equal it exactly, with no
        // partial replacement.
        const auto before = Tree(app);

        TUpdater u = Make();
        // Some cases leave the progress callback empty, so Install must run without one.
        u.OnProgress = c.progress;
        ASSERT_EQ(u.Check(), TUpdaterState::usNewVersion) << c.what << ": " << u.LastError();
        wizard.clear();
        EXPECT_EQ(u.Install(), TUpdaterState::usFailed) << c.what;
        EXPECT_EQ(wizard.back(), "Failed to download updates") << c.what;
        EXPECT_NE(u.LastError().find(c.reason), std::string::npos)
            << c.what << ": " << u.LastError();
        EXPECT_EQ(Tree(app), before) << c.what;
        EXPECT_TRUE(fs::is_empty(dir / "outside")) << c.what;
        TearDown();
    }
}

// In every case Check and Install return the same state, the wizard shows only Check's texts, and
// only the descriptor is requested.
TEST_F(Updater, NoUpdateCases) {
    struct Case {
        const char* what;
        std::string descriptor; // empty: none on the server
        TUpdaterState state;
        std::vector<std::string> texts;
    };
    const std::vector<Case> cases = {
        {"same version",
         "version = 1.60\n" + Offer("nuvar", "x"),
         TUpdaterState::usActual,
         {"nuvar.exe is actual"}},
        {"older version",
         "version = 1.59\n" + Offer("nuvar", "x"),
         TUpdaterState::usActual,
         {"nuvar.exe is actual"}},
        {"no files", "version = 1.61\n", TUpdaterState::usNoFiles, {"No files found for update"}},
        {"no descriptor",
         "",
         TUpdaterState::usNoConnection,
         {"Could not connect to update server or", "no update found on server ..."}},
        {"a path outside",
         "version = 1.61\nfile = " + kSumA + " ../nuvar\n",
         TUpdaterState::usNoConnection,
         {"no update found on server ..."}},
    };
    for (const Case& c : cases) {
        SetUp();
        WriteFile(app / "nuvar", "old program");
        // With no descriptor written, the request for it answers 404.
        if (!c.descriptor.empty()) WriteFile(Web() / "proj2.INF", c.descriptor);
        TUpdater u = Make();
        EXPECT_EQ(u.Check(), c.state) << c.what;
        // Install after a check that found nothing new repeats the state, adds no wizard text and
        // downloads nothing.
        EXPECT_EQ(u.Install(), c.state) << c.what;
        EXPECT_EQ(wizard, c.texts) << c.what;
        // Only the descriptor was asked for.
        EXPECT_EQ(TServerEnv::Server().Requests(), std::vector<std::string>{"/upd/proj2.INF"})
            << c.what;
        EXPECT_EQ(ReadFile(app / "nuvar"), "old program") << c.what;
        TearDown();
    }
}

} // namespace
} // namespace nuvar
