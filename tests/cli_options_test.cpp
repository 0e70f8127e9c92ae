// nuvar-cli's option spellings: the same names in every command, the old ones still taken, the
// global options on either side of the command, "--out -" and the config command.
#include "cli_run.h"
#include "viewer_test_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

using viewer_test::ReadFile;
using viewer_test::TScratch;

namespace {

namespace fs = std::filesystem;

// A home of its own (no settings file) and a data file of one soil logger.
class CliOptions : public ::testing::Test {
protected:
    // Pointing NUVAR_HOME at an empty scratch home keeps any user settings out of the tests. The
    // data has 4 days of 4 readings at 00, 06, 12 and 18 hours, 16 rows numbered from 0. The hum
    // column is 1200 plus the hour, so the first line is "0;2024.04.01
    // 00:00;4;21.5;22;-3.0625;1200;202;0;".
    void SetUp() override {
        ::setenv("NUVAR_HOME", home.Path().c_str(), 1);
        std::vector<std::string> lines;
        for (int day = 1; day <= 4; ++day)
            for (int h = 0; h < 24; h += 6)
                lines.push_back(std::to_string(lines.size()) + ";2024.04.0" + std::to_string(day) +
                                " " + (h < 10 ? "0" : "") + std::to_string(h) +
                                ":00;4;21.5;22;-3.0625;" + std::to_string(1200 + h) + ";202;0;");
        data = dir.WriteLines("data_92170001.csv", lines);
    }

    // Each call writes the same test.ini in the home and returns its path, so the last text
    // written is the one in effect.
    std::string Ini(const std::string& text) const { return home.Write("test.ini", text); }

    // The settings home and the data folder are separate scratch folders, so files written beside
    // the data never land in the home.
    TScratch home;
    TScratch dir;
    std::string data;
};

// Builds a readable command line with a trailing space, used only in failure messages.
std::string Joined(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args)
        s += a + " ";
    return s;
}

// Every spelling reaches the same option: the outcome of each pair is the same, and it is the
// outcome of the option (not an "unknown option" from the parser).
TEST_F(CliOptions, SpellingsOldAndNewGiveTheSameResult) {
    // The date format given here shows up in the --ini placement cases below as "2024-04-01
    // 18:00", so those cases prove the file was read.
    const std::string ini = Ini("[OPTIONS]\nDATETIMEFORMAT=yyyy-mm-dd hh:nn\n");
    struct TCase {
        std::vector<std::string> a, b;
        int status;
        const char* text; // in stdout (status 0) or stderr
    };
    // Adapter "com:99" opens /dev/ttyUSB99, which does not exist. Status 1 with "cannot be opened"
    // proves the options were parsed and the command ran as far as the port. Status 2 is a usage
    // error, reported before any port is touched.
    const TCase cases[] = {
        // Days of a data file.
        {{"export", data, "--from", "2024-04-03", "--to", "2024-04-03"},
         {"export", data, "--from-date", "2024-04-03", "--to-date", "2024-04-03"},
         0,
         "2024.04.03 18:00"},
        {{"export", data, "--from", "2024-04-03", "--to", "2024-04-02"},
         {"export", data, "--from-date", "2024-04-03", "--to-date", "2024-04-02"},
         2,
         "is after --to"},
        // The download's start day, checked before any adapter is opened.
        {{"--adapter", "com:99", "download", "--from", "2024-13-01"},
         {"--adapter", "com:99", "download", "--from-date", "2024-13-01"},
         2,
         "--from needs a date YYYY-MM-DD"},
        {{"--adapter", "com:99", "download", "--from", "2024-01-01", "--all"},
         {"--adapter", "com:99", "download", "--from-date", "2024-01-01", "--all"},
         2,
         "--from excludes --all"},
        // Yes/no pairs: the "no" form is seen whichever spelling it has.
        {{"--adapter", "com:99", "download", "--mode", "basic", "--no-mode-change"},
         {"--adapter", "com:99", "download", "--mode-change", "--mode", "basic",
          "--no-mode-change"},
         2,
         "exclude each other"},
        {{"--adapter", "com:99", "download", "--no-bookmark"},
         {"--adapter", "com:99", "download", "--no-create-bookmark"},
         1,
         "/dev/ttyUSB99 cannot be opened"},
        {{"--adapter", "com:99", "download", "--set-time", "--no-e-mode", "--no-safe-mode",
          "--no-verify"},
         {"--adapter", "com:99", "download", "--no-set-time", "--e-mode", "--safe-mode",
          "--verify"},
         1,
         "/dev/ttyUSB99 cannot be opened"},
        {{"--adapter", "com:99", "set", "--no-set-time", "--no-working-zero"},
         {"--adapter", "com:99", "set"},
         2,
         "Nothing to set"},
        {{"--adapter", "com:99", "production", "--set-time", "--flash"},
         {"--adapter", "com:99", "production", "--no-set-time", "--no-flash"},
         1,
         "/dev/ttyUSB99 cannot be opened"},
        // The global options before or after the command, nested commands too.
        {{"--ini", ini, "export", data, "--to", "2024-04-01"},
         {"export", data, "--to", "2024-04-01", "--ini", ini},
         0,
         "2024-04-01 18:00"},
        {{"--adapter", "com:99", "info"},
         {"info", "--adapter", "com:99"},
         1,
         "/dev/ttyUSB99 cannot be opened"},
        {{"--adapter", "com:99", "nbiot", "status"},
         {"nbiot", "status", "--adapter", "com:99"},
         1,
         "/dev/ttyUSB99 cannot be opened"},
        {{"--adapter", "com:99", "nbiot", "status"},
         {"nbiot", "--adapter", "com:99", "status"},
         1,
         "/dev/ttyUSB99 cannot be opened"},
        {{"--ini", "/nonexistent/nuvar.ini", "summary", data},
         {"summary", data, "--ini", "/nonexistent/nuvar.ini"},
         2,
         "/nonexistent/nuvar.ini"},
        {{"nbiot", "--ini", "/nonexistent/nuvar.ini", "status"},
         {"nbiot", "status", "--ini", "/nonexistent/nuvar.ini"},
         2,
         "/nonexistent/nuvar.ini"},
    };
    // Both spellings run independently and must each meet the case's expectation.
    for (const auto& c : cases) {
        const auto ra = RunCli(c.a), rb = RunCli(c.b);
        for (const auto* r : {&ra, &rb}) {
            const std::string what = Joined(r == &ra ? c.a : c.b);
            EXPECT_EQ(r->status, c.status) << what << ": " << r->err;
            const std::string& text = c.status == 0 ? r->out : r->err;
            EXPECT_NE(text.find(c.text), std::string::npos) << what << ":\n" << text << r->err;
            // A stderr containing "extraction" would mean the parser refused an argument, not that
            // the option produced its own outcome.
            EXPECT_EQ(r->err.find("extraction"), std::string::npos) << what << ": " << r->err;
        }
        // Outputs are compared only on success, since error texts may name the spelling used.
        if (c.status == 0) {
            EXPECT_EQ(ra.out, rb.out) << Joined(c.a);
        }
    }
}

// A download's yes/no options override the settings either way; given neither, the settings
// decide.
TEST_F(CliOptions, DownloadYesNoOverridesTheSettings) {
    // The empty ini leaves the bookmark on by default, while this one turns it off. The flags are
    // applied in order and the last one wins: "--create-bookmark" then "--no-create-bookmark"
    // gives false, and "--no-bookmark" then "--create-bookmark" gives true.
    const std::string off = "[OPTIONS]\nCreateBookMark=0\n";
    struct TCase {
        std::string ini;
        std::vector<std::string> flags;
        bool bookmarkSet;
    };
    const TCase cases[] = {
        {"", {}, true},
        {"", {"--no-bookmark"}, false},
        {"", {"--no-create-bookmark"}, false},
        {off, {}, false},
        {off, {"--create-bookmark"}, true},
        {off, {"--create-bookmark", "--no-create-bookmark"}, false},
        {off, {"--no-bookmark", "--create-bookmark"}, true},
    };
    for (const auto& c : cases) {
        // A simulated logger, one download, a 20 wait and JSON output, with files saved under the
        // scratch folder.
        std::vector<std::string> args{"--ini",    Ini(c.ini),      "--adapter",     "sim:qlr4",
                                      "download", "--once",        "--wait",        "20",
                                      "--json",   "--save-folder", dir.File("save")};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const auto r = RunCli(args);
        ASSERT_EQ(r.status, 0) << Joined(args) << r.err;
        const auto j = nlohmann::json::parse(r.out);
        bool bookmarkSet = false;
        // The bookmark counts as set when any reported change starts with "Bookmark set".
        for (const auto& change : j.at("changes"))
            bookmarkSet = bookmarkSet || change.get<std::string>().starts_with("Bookmark set");
        EXPECT_EQ(bookmarkSet, c.bookmarkSet) << Joined(args) << "\n" << r.out;
    }
}

// "--out -": the data alone on stdout, as a file would hold it; the report on stderr; no file
// named "-".
TEST_F(CliOptions, OutDashIsStandardOutput) {
    const fs::path cwd = fs::current_path();
    // The working folder is the scratch folder, so a file wrongly named "-" would appear there,
    // where the check below looks for it.
    fs::current_path(dir.Path());
    struct TCase {
        std::vector<std::string> args; // "--out" follows
        size_t rows;
    };
    // Rows up to 2024-04-02 are 2 days of 4 readings, 8 rows. The average case expects 16.
    const TCase cases[] = {
        {{"export", data, "--to", "2024-04-02"}, 8},
        {{"average", data, "--windows", "4"}, 16},
    };
    for (const auto& c : cases) {
        auto toFile = c.args, toStdout = c.args;
        toFile.insert(toFile.end(), {"--out", dir.File("rows.txt"), "--json"});
        toStdout.insert(toStdout.end(), {"--out", "-", "--json"});
        const auto f = RunCli(toFile), s = RunCli(toStdout);
        ASSERT_EQ(f.status, 0) << Joined(toFile) << f.err;
        ASSERT_EQ(s.status, 0) << Joined(toStdout) << s.err;
        std::string expected = ReadFile(dir.File("rows.txt"));
        // The file has CR LF line ends and stdout has bare LF, so CRs are removed before
        // comparing.
        std::erase(expected, '\r');
        EXPECT_EQ(s.out, expected) << Joined(toStdout);
        // With a file the JSON report is on stdout. With "-" it moves to stderr, because stdout
        // carries the data.
        const auto fileReport = nlohmann::json::parse(f.out);
        EXPECT_EQ(fileReport.at("file"), dir.File("rows.txt"));
        EXPECT_EQ(fileReport.at("rows"), c.rows);
        const auto pipeReport = nlohmann::json::parse(s.err);
        EXPECT_EQ(pipeReport.at("file"), "-");
        EXPECT_EQ(pipeReport.at("rows"), c.rows);
        EXPECT_FALSE(fs::exists(dir.File("-")));
    }
    fs::current_path(cwd);
}

TEST_F(CliOptions, PlotToStandardOutput) {
    // A build without the GUI says so on stderr, and the test skips instead of failing.
    const auto probe = RunCli({"plot", data, "--out", dir.File("probe.png")});
    if (probe.err.find("built without the GUI") != std::string::npos)
        GTEST_SKIP() << "nuvar-cli without the GUI";
    struct TCase {
        std::vector<std::string> type;
        const char* magic;
    };
    const TCase cases[] = {
        {{}, "\x89PNG"}, {{"--type", "svg"}, "<?xml"}, {{"--type", "pdf"}, "%PDF"}};
    for (const auto& c : cases) {
        std::vector<std::string> args{"plot", data, "--out", "-", "--json"};
        args.insert(args.end(), c.type.begin(), c.type.end());
        const auto r = RunCli(args);
        ASSERT_EQ(r.status, 0) << Joined(args) << r.err;
        // rfind at position 0 returning 0 means the output starts with the magic bytes.
        EXPECT_EQ(r.out.rfind(c.magic, 0), 0u) << Joined(args);
        EXPECT_EQ(nlohmann::json::parse(r.err).at("rows"), 16) << r.err;
    }
    const auto r = RunCli({"plot", data, "--out", dir.File("g.png"), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j.at("file"), dir.File("g.png"));
    EXPECT_EQ(j.at("rows"), 16);
}

// The commands that write copies say which and how many rows, in words and in JSON.
TEST_F(CliOptions, WritersSayWhatTheyWrote) {
    auto r = RunCli({"calibrate", data, "--soil", "Sand", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].at("file"), dir.File("conv_data_92170001.csv"));
    EXPECT_EQ(j[0].at("rows"), 16);

    r = RunCli({"fix-time", data, "--format", "dd.mm.yyyy hh:nn", "--force"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "16 rows written to " + dir.File("conv_data_92170001.csv") + "\n");

    r = RunCli({"export", data, "--out", dir.File("rows.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "16 rows written to " + dir.File("rows.txt") + "\n");
}

// The settings in effect, each with where it comes from; a pass phrase never in the clear.
TEST_F(CliOptions, ConfigShowsTheSettingsInEffect) {
    // Returns the first entry whose key matches exactly, or a null JSON value when none does.
    auto find = [](const nlohmann::json& j, const std::string& key) {
        for (const auto& s : j.at("settings"))
            if (s.at("key") == key) return s;
        return nlohmann::json();
    };

    auto r = RunCli({"config", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto j = nlohmann::json::parse(r.out);
    // With no settings file, the reported file is nuvar.ini in the home, marked as not existing,
    // and every setting comes from the defaults.
    EXPECT_EQ(j.at("file"), home.File("nuvar.ini"));
    EXPECT_FALSE(j.at("exists"));
    for (const auto& s : j.at("settings"))
        EXPECT_EQ(s.at("from"), "default") << s;
    EXPECT_EQ(find(j, "FileMask").at("value"), "%TYP%_%SERIAL%_%DATE%_%ID%");
    r = RunCli({"config"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("not found: the defaults are in effect"), std::string::npos) << r.out;

    // Section and key names in the file are lower or mixed case, yet the expected keys below are
    // upper case, so matching ignores case. FA uses a decimal comma and comes back as -3E-9.
    // MODE=x is not a number. The pass phrase must appear only masked.
    const std::string ini = Ini("[options]\nsavefolder=/data/field\nFA=-3,0e-9\nMODE=x\n"
                                "[ADAPTER]\nTAUPASSPHRASE=open sesame\n");
    // The same checks run with --ini before and after the command.
    for (const auto& args : {std::vector<std::string>{"--ini", ini, "config", "--json"},
                             std::vector<std::string>{"config", "--json", "--ini", ini}}) {
        r = RunCli(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find("open sesame"), std::string::npos) << r.out;
        j = nlohmann::json::parse(r.out);
        EXPECT_EQ(j.at("file"), ini);
        EXPECT_TRUE(j.at("exists"));
        struct TKey {
            const char* key;
            const char* value;
            const char* from;
        };
        for (const TKey& k :
             {TKey{"SAVEFOLDER", "/data/field", "file"}, TKey{"FA", "-3E-9", "file"},
              TKey{"MODE", "1", "default"}, // not a number
              TKey{"TAUPASSPHRASE", "********", "file"}, TKey{"FLOATSEPARATOR", ".", "default"}}) {
            const auto s = find(j, k.key);
            EXPECT_EQ(s.value("value", ""), k.value) << k.key;
            EXPECT_EQ(s.value("from", ""), k.from) << k.key;
        }
        // The unreadable text is reported as "rejected" while the default stays in effect.
        EXPECT_EQ(find(j, "MODE").value("rejected", ""), "x");
    }
    r = RunCli({"config", "--ini", ini});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Settings file: " + ini + "\n"), std::string::npos) << r.out;
    // Picks from the text output the line that starts with two spaces, the key and a space; it
    // returns "" when there is no such line.
    auto line = [&](const std::string& key) {
        const size_t at = r.out.find("  " + key + " ");
        return at == std::string::npos ? std::string()
                                       : r.out.substr(at, r.out.find('\n', at) - at);
    };
    EXPECT_NE(line("SAVEFOLDER").find("= /data/field"), std::string::npos) << r.out;
    EXPECT_EQ(line("SAVEFOLDER").find("default"), std::string::npos) << r.out;
    EXPECT_NE(line("MODE").find("(default; the file's \"x\" cannot be read)"), std::string::npos)
        << r.out;
    EXPECT_NE(line("FileMask").find("(default)"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("open sesame"), std::string::npos) << r.out;
}

} // namespace
