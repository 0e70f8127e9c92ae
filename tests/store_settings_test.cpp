/*
 * Tests of the settings store: TIniFile, an INI reader and writer that tolerates odd input, keeps
 * every line it does not change and writes CRLF, and TIniLoad, which reads the settings file into
 * typed fields with defaults and saves them back through TIniFile. The fixture makes a temporary
 * folder holding an "app" application folder and the settings file path, and Load builds a
 * TIniLoad with a chosen decimal separator. The cases cover parsing rules, defaults, number and
 * flag forms, round trips that keep unknown keys, unusable or missing places, firmware path
 * handling, and values that must stay on one line.
 */
#include "core/datetime.h"
#include "store/ini_file.h"
#include "store/settings.h"

#include <gtest/gtest.h>

#include <optional>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace nuvar;

namespace {

// Reads in binary mode so the checks see the CR bytes and the leading mark exactly as stored.
std::string ReadWhole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Writes in binary mode, replacing the file, so the line endings given are the ones on disk.
void WriteWhole(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

class StoreSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the X's inside the string's own buffer, which is why tmpl is used as
        // the folder name afterwards.
        std::string tmpl = (fs::temp_directory_path() / "nuvar_settings_XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        // app is the application folder handed to TIniLoad, against which relative firmware names
        // are looked up.
        app = dir / "app";
        fs::create_directories(app);
        ini = dir / "nuvar.ini";
    }
    void TearDown() override { fs::remove_all(dir); }

    // separator is the reader's decimal separator; the TIniLoad constructor reads the file at
    // once, so results and LastError can be checked right away.
    TIniLoad Load(char separator = '.') {
        TFormatSettings f;
        f.DecimalSeparator = separator;
        return TIniLoad(ini.string(), f, app.string());
    }

    fs::path dir, app, ini;
};

// ---- TIniFile ---------------------------------------------------------------------------------

TEST(StoreIniFileTest, ReadsTolerantly) {
    // want is what Value returns: nullopt when the section or key is absent, otherwise the text,
    // possibly empty.
    struct Case {
        const char* name;
        std::string text;
        const char* section;
        const char* key;
        std::optional<std::string> want;
    };
    // Section and key lookups ignore case. CRLF, LF and a lone CR all end lines, and blanks around
    // names and values are trimmed. The first key and the first section of a name win, and a
    // repeated section is not merged. Lines without '=', with an empty key, or starting with ';'
    // or '#' are skipped. A value keeps everything after the first '=', and keys before any
    // section cannot be reached. The byte case gives its length, 11, because it holds a NUL.
    const std::vector<Case> cases = {
        {"bom and crlf", "\xEF\xBB\xBF[Options]\r\nMode=3\r\n", "OPTIONS", "MODE", "3"},
        {"lone cr", "[a]\rk=1\rj=2", "A", "j", "2"},
        {"blanks around", "  [ a ]  \n\t key \t=  v w  \n", "A", "KEY", "v w"},
        {"empty value is a value", "[a]\nk=\n", "a", "k", ""},
        {"first key wins", "[a]\nk=1\nK=2\n", "a", "k", "1"},
        {"first section wins", "[a]\nk=1\n[A]\nk=2\nj=3\n", "a", "k", "1"},
        {"repeated section not merged", "[a]\nk=1\n[A]\nj=3\n", "a", "j", std::nullopt},
        {"junk and comments ignored", "[a]\ngarbage\n;k=1\n#k=2\n=3\nk=4\n", "a", "k", "4"},
        {"unclosed header is junk", "[a]\n[b\nk=1\n", "a", "k", "1"},
        {"text after header close", "[a] x\nk=1\n", "a", "k", "1"},
        {"value keeps '=' and ';'", "[a]\nk=x=y ; z\n", "a", "k", "x=y ; z"},
        {"keys before any section", "k=1\n[a]\n", "", "k", std::nullopt},
        {"missing section", "[a]\nk=1\n", "b", "k", std::nullopt},
        {"8-bit bytes kept", std::string("[a]\nk=\xE8\xE1\x00x\n", 11), "a", "k",
         std::string("\xE8\xE1\x00x", 4)},
    };
    for (const auto& c : cases) {
        TIniFile f;
        f.LoadFromText(c.text);
        EXPECT_EQ(f.Value(c.section, c.key), c.want) << c.name;
    }
}

// WriteString rewrites an existing key in place with the file's spelling of its name, puts a new
// key after the section's last non-blank line, and appends a new section after a blank line. Every
// line comes out with CRLF, and the last line gains one.
TEST(StoreIniFileTest, KeepsEverythingItDoesNotWrite) {
    const std::string in = "; header comment\n"
                           "orphan=1\n"
                           "[Options]\n"
                           "Mode=3\n"
                           "junk line\n"
                           "Unknown = keep me\n"
                           "\n"
                           "[Other]\n"
                           "x=1";
    TIniFile f;
    f.LoadFromText(in);
    f.WriteString("OPTIONS", "MODE", "5"); // changed in place, file's spelling kept
    f.WriteString("options", "New", "n");  // after the last non-blank line of the section
    f.WriteString("Fresh", "k", "v");      // new section at the end
    EXPECT_EQ(f.ToText(), "; header comment\r\n"
                          "orphan=1\r\n"
                          "[Options]\r\n"
                          "Mode=5\r\n"
                          "junk line\r\n"
                          "Unknown = keep me\r\n"
                          "New=n\r\n"
                          "\r\n"
                          "[Other]\r\n"
                          "x=1\r\n"
                          "\r\n"
                          "[Fresh]\r\n"
                          "k=v\r\n");
}

// sizeof - 1 drops only the final NUL, so the embedded one reaches WriteString. CR and LF each
// become a space and the NUL is removed, so no "[b]" section can appear.
TEST(StoreIniFileTest, ValueCannotStartANewLine) {
    TIniFile f;
    constexpr char kValue[] = "x\r\n[b]\nevil=1\0z";
    f.WriteString("a", "k", std::string(kValue, sizeof kValue - 1));
    TIniFile back;
    back.LoadFromText(f.ToText());
    EXPECT_FALSE(back.HasSection("b"));
    EXPECT_EQ(back.Value("a", "k"), "x  [b] evil=1z");
}

// Saving keeps the leading byte-order mark and the file's 0640 mode and converts the endings to
// CRLF.
TEST_F(StoreSettingsTest, IniFileSaveKeepsBomAndMode) {
    WriteWhole(ini, "\xEF\xBB\xBF[a]\nk=1\n");
    ::chmod(ini.c_str(), 0640);
    TIniFile f;
    ASSERT_TRUE(f.LoadFromFile(ini.string()));
    f.WriteString("a", "k", "2");
    std::string error;
    ASSERT_TRUE(f.SaveToFile(ini.string(), &error)) << error;
    EXPECT_EQ(ReadWhole(ini), "\xEF\xBB\xBF[a]\r\nk=2\r\n");
    EXPECT_EQ(fs::status(ini).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);

    // A settings file reached through a link is saved into the linked file.
    const fs::path link = dir / "link.ini";
    fs::create_symlink(ini, link);
    f.WriteString("a", "k", "3");
    ASSERT_TRUE(f.SaveToFile(link.string(), &error)) << error;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ReadWhole(ini), "\xEF\xBB\xBF[a]\r\nk=3\r\n");
}

// ---- TIniLoad: reading ------------------------------------------------------------------------

TEST_F(StoreSettingsTest, MissingFileGivesDefaults) {
    // Taking the default before and after the load lets the check pass even if the month changes
    // during the load.
    const TDateTime before = TIniLoad::DefaultReadDate(NowLocal());
    TIniLoad s = Load();
    const TDateTime after = TIniLoad::DefaultReadDate(NowLocal());
    EXPECT_TRUE(s.LastError().empty());
    EXPECT_TRUE(s.ReadDate == before || s.ReadDate == after);
    EXPECT_EQ(s.FileMask, "%TYP%_%SERIAL%_%DATE%_%ID%");
    EXPECT_EQ(s.UpdatePath, "https://update.nuvar.example/nuvar/update/proj2.INF");
    EXPECT_EQ(s.ComPort, -1);
    EXPECT_EQ(s.ExplicitTimeZone, -255);
    EXPECT_DOUBLE_EQ(s.polyB, 0.000161192);
    EXPECT_DOUBLE_EQ(s.MicroSlope, 0.2716909629901287);
    EXPECT_EQ(s.Ascii1, "fw/QLR3.txt");
    EXPECT_EQ(s.Tau1, "fw/nuvar.tau");
    EXPECT_EQ(s.ComDevice, "/dev/ttyUSB%d");
    EXPECT_EQ(s.TimeFormat, "20yy'/'mm'/'dd,HH:MM:SS");
    // Default baud rate list has 12 entries; no ATX history is set.
    EXPECT_EQ(s.BaudRates.size(), 12u);
    EXPECT_TRUE(s.Atx.empty());
    EXPECT_EQ(s.Script[4], "script4.txt");
    EXPECT_EQ(s.ScriptName[1], "script1");
    // The default first order is "!SPACE" and goes through the same conversion as a read one.
    EXPECT_EQ(s.ButtonOrder[1], " ");
    EXPECT_EQ(s.ButtonName[1], "MEZERA");
    EXPECT_EQ(s.ButtonOrder[13], "M=01");
    EXPECT_EQ(s.ButtonName[14], "14");
    EXPECT_EQ(s.ButtonOrder[20], "");
}

// DefaultReadDate gives the first of the previous month at midnight, moving to December of the
// prior year in January; the 23:59:59 input shows the time is dropped.
TEST(StoreSettingsDateTest, DefaultReadDateIsFirstOfPreviousMonth) {
    struct Case {
        int y, m, d, wantY, wantM;
    };
    for (const Case& c : std::vector<Case>{{2024, 3, 15, 2024, 2},
                                           {2024, 1, 1, 2023, 12},
                                           {2024, 12, 31, 2024, 11},
                                           {2000, 1, 31, 1999, 12}}) {
        const TDateTime now = EncodeDateTime(c.y, c.m, c.d, 23, 59, 59);
        EXPECT_EQ(TIniLoad::DefaultReadDate(now), EncodeDateTime(c.wantY, c.wantM, 1))
            << c.y << "-" << c.m << "-" << c.d;
    }
}

// wantFA of -3e-9 is the fallback FA value. Comma and point are both read as the decimal mark
// whatever the reader uses. Mixed marks, text, empty, overflowing and nan values fall back, and
// blanks around the number are trimmed.
TEST_F(StoreSettingsTest, ValueForms) {
    struct Case {
        const char* line;
        char separator;
        double wantFA;
    };
    // Floats read right whichever separator the file and the reader use; others fall back.
    const std::vector<Case> floats = {
        {"FA=-3,0e-9", '.', -3e-9}, {"FA=-3,0e-9", ',', -3e-9}, {"FA=0.5", ',', 0.5},
        {"FA=0.5", '.', 0.5},       {"FA=12", ',', 12},         {"FA=1,5.2", '.', -3e-9},
        {"FA=1,5.2", ',', -3e-9},   {"FA=abc", '.', -3e-9},     {"FA=", '.', -3e-9},
        {"FA=1e999", '.', -3e-9},   {"FA=nan", '.', -3e-9},     {"FA= 2,25 ", '.', 2.25},
    };
    for (const auto& c : floats) {
        WriteWhole(ini, std::string("[OPTIONS]\n") + c.line + "\n");
        EXPECT_DOUBLE_EQ(Load(c.separator).polyA, c.wantFA) << c.line << " with " << c.separator;
    }

    // Integers: "4x" gives the default Mode 1, "+7" is accepted, and an out-of-range PTW gives the
    // default 500. Flags: any non-zero number is true, and a non-number keeps the default. TMIN in
    // PRODUCTION accepts a comma.
    WriteWhole(ini, "[options]\n"
                    "mode=4x\n" // not a number: default
                    "COMPORT=+7\n"
                    "SETMETEO=2\n"        // any non-zero is true
                    "FlashFirmware=yes\n" // not a number: default true
                    "ReadAll=0\n"
                    "ReadDate=45000\n"
                    "PTW=99999999999\n" // out of range: default
                    "[production]\n"
                    "TMIN=7,5\n");
    TIniLoad s = Load();
    EXPECT_EQ(s.Mode, 1);
    EXPECT_EQ(s.ComPort, 7);
    EXPECT_TRUE(s.ChangeMode);
    EXPECT_TRUE(s.FlashFirmware);
    EXPECT_FALSE(s.ReadAll);
    EXPECT_EQ(s.ReadDate, 45000);
    EXPECT_EQ(s.ShamraW, 500);
    EXPECT_DOUBLE_EQ(s.TMin, 7.5);
}

// ---- TIniLoad: the odd file read and written back ---------------------------------------------

constexpr const char* kOddFile = "; kept comment\r\n"
                                 "[OPTIONS]\r\n"
                                 "FA=-3,0e-9\r\n"
                                 "FB=0.000161192\r\n"
                                 "AvgGraph=1\r\n"
                                 "AvgWindow=9\r\n"
                                 "SaveAverages=1\r\n"
                                 "SAFEMODE=0\r\n"
                                 "MyOwnKey=stays\r\n"
                                 "\r\n"
                                 "[PRODUCTION]\r\n"
                                 "SAFEMODE=1\r\n"
                                 "\r\n"
                                 "[HISTORY]\r\n"
                                 "A1=DEFAULT1\r\n"
                                 "A2=\r\n"
                                 "A3=fw/old.txt\r\n"
                                 "A4=mine4\r\n"
                                 "A5=mine5\r\n"
                                 "B2=b.txt\r\n"
                                 "\r\n"
                                 "[BUTTONS]\r\n"
                                 "NAME3=Three\r\n"
                                 "ORDER3=!SPACE\r\n"
                                 "ORDER4=  \r\n"
                                 "\r\n"
                                 "[Unknown]\r\n"
                                 "x=1\r\n";

// AvgGraph=1, SaveAverages=1 and AvgWindow=9 are read as false, false and 1; PRODUCTION's
// SAFEMODE=1 gives true over OPTIONS' 0. From HISTORY only A3 to A5 and B2 reach Atx and Btx.
// ORDER3 "!SPACE" becomes " " and names the button "MEZERA"; a blank-only order becomes empty and
// the button falls back to its number as name.
TEST_F(StoreSettingsTest, OddValuesReadAsDocumented) {
    WriteWhole(ini, kOddFile);
    TIniLoad s = Load(',');
    EXPECT_DOUBLE_EQ(s.polyA, -3e-9);
    EXPECT_DOUBLE_EQ(s.polyB, 0.000161192);
    EXPECT_FALSE(s.AverageGraph);
    EXPECT_EQ(s.AvgWindow, 1);
    EXPECT_FALSE(s.SaveAverages);
    EXPECT_TRUE(s.SafeMode);
    EXPECT_EQ(s.Atx, (std::vector<std::string>{"fw/old.txt", "mine4", "mine5"}));
    EXPECT_EQ(s.Btx, (std::vector<std::string>{"b.txt"}));
    EXPECT_EQ(s.ButtonName[3], "MEZERA");
    EXPECT_EQ(s.ButtonOrder[3], " ");
    EXPECT_EQ(s.ButtonOrder[4], "");
    EXPECT_EQ(s.ButtonName[4], "4");
}

// Data files are written with these patterns: one that loses the date or time, or that the
// data file reader cannot read back, is not taken.
TEST_F(StoreSettingsTest, DateTimePatternsThatLoseTheTimeGiveTheDefaults) {
    // A pattern must keep both the date and the time and must not contain ';', even quoted.
    // Otherwise DATETIMEFORMAT falls back to "yyyy.mm.dd hh:nn" and DateTimeExperiment to
    // "dd.mm.yyyy hh:nn:ss"; in the first case both are kept.
    struct TCase {
        const char* format;
        const char* kelmor;
        const char* wantFormat;
        const char* wantKelmor;
    };
    const TCase cases[] = {
        {"dd.mm.yyyy hh:nn", "yyyy-mm-dd hh:nn:ss", "dd.mm.yyyy hh:nn", "yyyy-mm-dd hh:nn:ss"},
        {"qqq", "hh:nn:ss", "yyyy.mm.dd hh:nn", "dd.mm.yyyy hh:nn:ss"},
        {"yyyy.mm.dd", "", "yyyy.mm.dd hh:nn", "dd.mm.yyyy hh:nn:ss"},
        // The field separator in the time stamp splits the data line.
        {"yyyy;mm;dd hh:nn", "dd.mm.yyyy';'hh:nn:ss", "yyyy.mm.dd hh:nn", "dd.mm.yyyy hh:nn:ss"},
        {"yyyy.mm.dd hh:nn';'", "dd.mm.yyyy hh:nn;ss", "yyyy.mm.dd hh:nn", "dd.mm.yyyy hh:nn:ss"},
    };
    for (const auto& c : cases) {
        WriteWhole(ini, std::string("[OPTIONS]\r\nDATETIMEFORMAT=") + c.format +
                            "\r\nDateTimeExperiment=" + c.kelmor + "\r\n");
        TIniLoad s = Load('.');
        EXPECT_EQ(s.DateTimeFormat, c.wantFormat) << c.format;
        EXPECT_EQ(s.DateTimeFormatKelmor, c.wantKelmor) << c.kelmor;
    }
}

TEST_F(StoreSettingsTest, OddValuesWriteBackAndUnknownKeysSurvive) {
    WriteWhole(ini, kOddFile);
    TIniLoad s = Load(',');
    s.Atx = {"fw/new.txt"};
    s.RepairMode = true;
    s.BetaFeatures = false;
    ASSERT_TRUE(s.SaveIni()) << s.LastError();

    // Every '\n' must follow a '\r', and more than 50 line ends show that the whole saved set was
    // written.
    const std::string out = ReadWhole(ini);
    size_t lf = 0;
    for (size_t i = 0; i < out.size(); ++i)
        if (out[i] == '\n') {
            ASSERT_GT(i, 0u);
            EXPECT_EQ(out[i - 1], '\r') << "bare LF at " << i;
            ++lf;
        }
    EXPECT_GT(lf, 50u);

    TIniFile f;
    f.LoadFromText(out);
    // Floats are written with the reader's comma, FA as "-3E-9". HISTORY A1 takes the new Atx
    // entry while A2 and A3 stay, and B1 is written from Btx. ORDER3 goes back to "!SPACE".
    // Buttons 1 and 2 get their default orders, and the unknown key and section survive.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"OPTIONS/FA", "-3E-9"},
        {"OPTIONS/FB", "0,000161192"},
        {"OPTIONS/FC", "-0,109956505"},
        {"OPTIONS/AvgGraph", "0"},
        {"OPTIONS/SaveAverages", "0"},
        {"OPTIONS/AvgWindow", "9"}, // not a saved key: left as the file has it
        {"OPTIONS/SAFEMODE", "1"},
        {"OPTIONS/REPAIRMODE", "0"},
        {"OPTIONS/BetaFeatures", "1"},
        {"OPTIONS/MyOwnKey", "stays"},
        {"PRODUCTION/SAFEMODE", "1"},
        {"HISTORY/A1", "fw/new.txt"},
        {"HISTORY/A2", ""},
        {"HISTORY/A3", "fw/old.txt"},
        {"HISTORY/B1", "b.txt"},
        {"HISTORY/B2", "b.txt"},
        {"BUTTONS/NAME3", "MEZERA"},
        {"BUTTONS/ORDER3", "!SPACE"},
        {"BUTTONS/ORDER1", "!SPACE"},
        {"BUTTONS/NAME1", "MEZERA"},
        {"BUTTONS/ORDER2", "S=$000000"},
        {"Unknown/x", "1"},
    };
    for (const auto& [path, value] : want) {
        const auto slash = path.find('/');
        EXPECT_EQ(f.Value(path.substr(0, slash), path.substr(slash + 1)), value) << path;
    }
    EXPECT_TRUE(out.starts_with("; kept comment\r\n[OPTIONS]\r\n")) << out;

    // Read back with "." in force: the same values.
    TIniLoad again = Load('.');
    EXPECT_DOUBLE_EQ(again.polyB, 0.000161192);
    EXPECT_DOUBLE_EQ(again.polyC, -0.109956505);
    EXPECT_TRUE(again.SafeMode);
    EXPECT_EQ(again.Atx, (std::vector<std::string>{"fw/new.txt", "fw/old.txt", "mine4", "mine5"}));
}

// A new file holds the saved sections and keys in this fixed order. ReadDate 45321.75 is written
// as its whole part "45321", and BUTTONS holds 40 NAME and ORDER keys.
TEST_F(StoreSettingsTest, NewFileHoldsTheSavedKeysInOrder) {
    TIniLoad s = Load();
    s.ReadDate = 45321.75;
    ASSERT_TRUE(s.SaveIni()) << s.LastError();

    TIniFile f;
    ASSERT_TRUE(f.LoadFromFile(ini.string()));
    EXPECT_EQ(f.Sections(),
              (std::vector<std::string>{"CALIBRATION", "OPTIONS", "ADAPTER", "FILES", "BUTTONS"}));
    EXPECT_EQ(f.Keys("CALIBRATION"), (std::vector<std::string>{"SHOWCALIB", "CALIBPLUS"}));
    EXPECT_EQ(f.Keys("OPTIONS"), (std::vector<std::string>{"SETTIME",
                                                           "SetTimeSetup",
                                                           "SETMETEO",
                                                           "READDATA",
                                                           "SaveAverages",
                                                           "AvgGraph",
                                                           "ReadAll",
                                                           "BOOKMARK",
                                                           "CreateBookMark",
                                                           "MODE",
                                                           "SAVEFOLDER",
                                                           "ShowGraphAfterRead",
                                                           "FLOATSEPARATOR",
                                                           "CHECKUPDATE",
                                                           "ReadFromDate",
                                                           "BetaFeatures",
                                                           "SAFEMODE",
                                                           "EMODE",
                                                           "VERIFY",
                                                           "DATETIMEFORMAT",
                                                           "ReadDate",
                                                           "TimezoneFromIni",
                                                           "ExplicitTimeZone",
                                                           "DownloadInterval",
                                                           "REPAIRMODE",
                                                           "FlashFirmware",
                                                           "LedDiodeOff",
                                                           "ExperimentKelmor",
                                                           "TYPZARIZENI",
                                                           "SHOWMICRO",
                                                           "AutoSaveGraph",
                                                           "PTCOUNT",
                                                           "PTSLEEP",
                                                           "PTW",
                                                           "PTEMP",
                                                           "BEATTOLO",
                                                           "F97",
                                                           "ValidateData",
                                                           "FA",
                                                           "FB",
                                                           "FC"}));
    EXPECT_EQ(f.Keys("ADAPTER"), (std::vector<std::string>{"PORT", "BAUD"}));
    EXPECT_EQ(f.Keys("FILES"), (std::vector<std::string>{"TAU1", "ASCII1", "ASCII2"}));
    EXPECT_EQ(f.Keys("BUTTONS").size(), 40u);
    EXPECT_EQ(f.Value("OPTIONS", "ReadDate"), "45321");
    EXPECT_EQ(f.Value("OPTIONS", "ExplicitTimeZone"), "-255");
    EXPECT_EQ(f.Value("FILES", "TAU1"), "fw/nuvar.tau");
    // Our own keys are read only.
    EXPECT_FALSE(f.Value("ADAPTER", "TAUPASSPHRASE"));
}

// SaveIni starts from the file as it is at save time, so keys added by hand after loading survive
// next to the changed MODE.
TEST_F(StoreSettingsTest, SaveKeepsKeysAddedSinceStart) {
    WriteWhole(ini, "[OPTIONS]\nMODE=2\n");
    TIniLoad s = Load();
    WriteWhole(ini, "[OPTIONS]\nMODE=2\nAddedByHand=1\n[ADAPTER]\nTAUPASSPHRASE=secret\n");
    s.Mode = 6;
    ASSERT_TRUE(s.SaveIni()) << s.LastError();
    TIniFile f;
    ASSERT_TRUE(f.LoadFromFile(ini.string()));
    EXPECT_EQ(f.Value("OPTIONS", "MODE"), "6");
    EXPECT_EQ(f.Value("OPTIONS", "AddedByHand"), "1");
    EXPECT_EQ(f.Value("ADAPTER", "TAUPASSPHRASE"), "secret");
}

// A folder or FIFO at the settings path: loading reports an error and keeps the defaults without
// blocking on the FIFO. SaveIni then fails with "settings not saved" and leaves the object there
// untouched.
TEST_F(StoreSettingsTest, UnusableFileGivesDefaultsAndIsNotOverwritten) {
    struct Case {
        const char* name;
        void (*make)(const fs::path&);
    };
    const std::vector<Case> cases = {
        {"directory", [](const fs::path& p) { fs::create_directory(p); }},
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        fs::remove_all(ini);
        c.make(ini);
        TIniLoad s = Load(); // must not hang on a FIFO
        EXPECT_FALSE(s.LastError().empty()) << c.name;
        EXPECT_EQ(s.Mode, 1) << c.name;
        s.Mode = 3;
        EXPECT_FALSE(s.SaveIni()) << c.name;
        EXPECT_NE(s.LastError().find("settings not saved"), std::string::npos) << c.name;
        EXPECT_EQ(fs::status(ini).type(),
                  c.name[0] == 'd' ? fs::file_type::directory : fs::file_type::fifo);
    }
}

// A missing parent folder is no load error, but saving fails with a message naming the path and
// does not create the folder.
TEST_F(StoreSettingsTest, UnwritablePlaceFailsCleanly) {
    TIniLoad s((dir / "missing" / "nuvar.ini").string(), TFormatSettings{}, app.string());
    EXPECT_TRUE(s.LastError().empty()); // a missing file is no error
    EXPECT_FALSE(s.SaveIni());
    EXPECT_NE(s.LastError().find("missing/nuvar.ini"), std::string::npos) << s.LastError();
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

// Backslashes become slashes. A relative name found below the application folder is read as an
// absolute path and written back relative. A name found nowhere is kept as given, and an absolute
// path elsewhere stays absolute.
TEST_F(StoreSettingsTest, FirmwareNames) {
    fs::create_directories(app / "fw");
    WriteWhole(app / "fw" / "QLR3.txt", "x");
    WriteWhole(dir / "elsewhere.txt", "x");
    struct Case {
        std::string ascii1;
        std::string wantRead;
        std::string wantWritten;
    };
    const std::vector<Case> cases = {
        // found only below the application folder: made absolute, written relative again
        {"fw\\QLR3.txt", (app / "fw/QLR3.txt").string(), "fw/QLR3.txt"},
        {"fw/QLR3.txt", (app / "fw/QLR3.txt").string(), "fw/QLR3.txt"},
        // found nowhere: kept as it is
        {"fw/none.txt", "fw/none.txt", "fw/none.txt"},
        // outside the application folder: stays absolute
        {(dir / "elsewhere.txt").string(), (dir / "elsewhere.txt").string(),
         (dir / "elsewhere.txt").string()},
    };
    for (const auto& c : cases) {
        WriteWhole(ini, "[FILES]\nASCII1=" + c.ascii1 + "\nQlrFirmware=fw\\QLR.txt\n");
        TIniLoad s = Load();
        EXPECT_EQ(s.Ascii1, c.wantRead) << c.ascii1;
        EXPECT_EQ(s.QlrFirmware, "fw/QLR.txt");
        ASSERT_TRUE(s.SaveIni()) << s.LastError();
        TIniFile f;
        ASSERT_TRUE(f.LoadFromFile(ini.string()));
        EXPECT_EQ(f.Value("FILES", "ASCII1"), c.wantWritten) << c.ascii1;
    }
}

// Trace is written only when the file had it or the field was set; a file without it and an
// untouched field leave no key, while an empty set value is written as empty.
TEST_F(StoreSettingsTest, TraceIsWrittenBackOnlyOnceItIsUsed) {
    struct TCase {
        const char* file;
        const char* set;                    // nullptr: left as read
        std::optional<std::string> written; // the key after SaveIni
    };
    const TCase cases[] = {
        {"[OPTIONS]\nMODE=2\n", nullptr, std::nullopt},
        {"[OPTIONS]\nMODE=2\n", "/tmp/nuvar.trace", "/tmp/nuvar.trace"},
        {"[OPTIONS]\nTrace=1\n", nullptr, "1"},
        {"[OPTIONS]\nTrace=1\n", "", ""},
    };
    for (const auto& c : cases) {
        WriteWhole(ini, c.file);
        TIniLoad s = Load();
        if (c.set) s.Trace = c.set;
        ASSERT_TRUE(s.SaveIni()) << s.LastError();
        TIniFile f;
        ASSERT_TRUE(f.LoadFromFile(ini.string()));
        EXPECT_EQ(f.Value("OPTIONS", "Trace"), c.written)
            << c.file << " set " << (c.set ? c.set : "-");
        EXPECT_EQ(Load().Trace, c.written.value_or("")) << c.file;
    }
}

// Line breaks in a saved value become spaces, so no second OPTIONS section or FlashFirmware=0 line
// appears, and FlashFirmware keeps its default of true.
TEST_F(StoreSettingsTest, WrittenTextsStayOnTheirLine) {
    TIniLoad s = Load();
    s.SaveFolder = "/data\n[OPTIONS]\nFlashFirmware=0";
    ASSERT_TRUE(s.SaveIni());
    TIniLoad back = Load();
    EXPECT_TRUE(back.FlashFirmware);
    EXPECT_EQ(back.SaveFolder, "/data [OPTIONS] FlashFirmware=0");
}

} // namespace
