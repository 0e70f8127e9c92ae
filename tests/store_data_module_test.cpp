// Tdmd: data lines, file names, the data file and its save log, the command log, the head,
// diagnostic and retention files, and the hand-over of the data lines between two threads.
#include "store/data_module.h"

#include "core/datetime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace nuvar;
using ::testing::HasSubstr;

namespace {

// Reads the whole file in binary mode, so the CRLF endings the module writes reach the comparisons
// unchanged; a missing file gives an empty string.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Writes the content in binary mode, replacing any file already there; tests use it to make
// fixtures and to occupy a candidate file name.
void Spit(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// The date piece expected wherever a mask holds %DATE%: year, month and day joined by underscores.
std::string Today() {
    return FormatDateTime("yyyy_mm_dd", NowLocal());
}

// 2024-04-02 14:45, zone 4, three temperatures: the record of the first line case below.
TMereni Sample() {
    TMereni m;
    m.idx = 0;
    m.serial = "92170001";
    m.year = 2024;
    m.month = 4;
    m.day = 2;
    m.hh = 14;
    m.mm = 45;
    m.gtm = 4;
    m.t1 = 21.5;
    m.t2 = 22.0;
    // -3.0625 is a binary fraction, so it prints as -3.0625 with no rounding and the expected
    // lines can hold it exactly.
    m.t3 = -3.0625;
    m.hum = 1234;
    m.mvs = 202;
    return m;
}

// Each test gets a fresh temporary root that serves as the application folder, a "data" folder
// below it set as the save folder, and a new Tdmd whose trace lines are collected for later
// checks.
class DataModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/nuvar_store_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        ::setenv("NUVAR_HOME", root.c_str(), 1);
        data = root + "/data";
        fs::create_directory(data);
        // A new module per test, so float separator, masks, serials and logs never carry over from
        // another test.
        dmd = std::make_unique<Tdmd>();
        dmd->SetSaveFolder(data);
        // The lock lets Traced read the collected lines while another thread may still be adding
        // to them.
        dmd->SetTrace([this](const std::string& s) {
            std::lock_guard lock(traceLock);
            trace.push_back(s);
        });
    }
    void TearDown() override {
        // The module is released first, so it is gone before its folders are deleted.
        dmd.reset();
        fs::remove_all(root);
    }
    // Joins every traced line with a newline so a test can search the whole trace with one
    // substring match.
    std::string Traced() {
        std::lock_guard lock(traceLock);
        std::string all;
        for (const auto& s : trace)
            all += s + "\n";
        return all;
    }

    std::string root, data;
    std::unique_ptr<Tdmd> dmd;
    std::mutex traceLock;
    std::vector<std::string> trace;
};

// --- Data lines --------------------------------------------------------------------------

TEST_F(DataModuleTest, DataLinesRepairAndFlagRecords) {
    // change edits the sample before formatting; line is the expected InfoToTable output in the
    // uncalibrated form, whose last field is the flag.
    struct Case {
        const char* what;
        void (*change)(TMereni&);
        std::string floatSeparator;
        std::string line;
    };
    // Flags in the last field: 0 untouched, 1 when a time or date part was folded (hour 61 to 1,
    // minute 75 to 15, month 13 and day 32 to 1), 33 when hour 60 leaves only the date at
    // midnight, 34 when no real day exists and the zero date is written. A flag set by the caller
    // survives unless a repair replaces it, and years 2000 and 2100 give an empty line while 2001
    // is written.
    const std::vector<Case> cases = {
        {"documented example", [](TMereni&) {}, ".",
         "0;2024.04.02 14:45;4;21.5;22;-3.0625;1234;202;0;"},
        {"comma separator", [](TMereni&) {}, ",",
         "0;2024.04.02 14:45;4;21,5;22;-3,0625;1234;202;0;"},
        {"neither comma nor point uses a point", [](TMereni&) {}, ";",
         "0;2024.04.02 14:45;4;21.5;22;-3.0625;1234;202;0;"},
        {"hour 61 folds to 1", [](TMereni& m) { m.hh = 61; }, ".",
         "0;2024.04.02 01:45;4;21.5;22;-3.0625;1234;202;1;"},
        {"hour 60 stays, date alone at midnight", [](TMereni& m) { m.hh = 60; }, ".",
         "0;2024.04.02 00:00;4;21.5;22;-3.0625;1234;202;33;"},
        {"month 13 and day 32 fold", [](TMereni& m) { m.month = 13, m.day = 32; }, ".",
         "0;2024.01.01 14:45;4;21.5;22;-3.0625;1234;202;1;"},
        {"a kept flag survives", [](TMereni& m) { m.ErFlag = 151; }, ".",
         "0;2024.04.02 14:45;4;21.5;22;-3.0625;1234;202;151;"},
        {"a repair replaces a kept flag", [](TMereni& m) { m.ErFlag = 151, m.mm = 75; }, ".",
         "0;2024.04.02 14:15;4;21.5;22;-3.0625;1234;202;1;"},
        {"no such day: no date", [](TMereni& m) { m.month = 2, m.day = 30; }, ".",
         "0;1899.12.30 00:00;4;21.5;22;-3.0625;1234;202;34;"},
        {"a given date-time is kept",
         [](TMereni& m) { m.dateTime = EncodeDateTime(2020, 1, 1, 8, 5); }, ".",
         "0;2020.01.01 08:05;4;21.5;22;-3.0625;1234;202;0;"},
        {"year 2100 gives an empty line", [](TMereni& m) { m.year = 2100; }, ".", ""},
        {"year 2000 gives an empty line", [](TMereni& m) { m.year = 2000; }, ".", ""},
        {"year 2001 is written", [](TMereni& m) { m.year = 2001, m.idx = 7; }, ".",
         "7;2001.04.02 14:45;4;21.5;22;-3.0625;1234;202;0;"},
    };
    // The separator is set on every pass because SetFloatSeparator stays in force for the
    // following cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dmd->SetFloatSeparator(c.floatSeparator);
        TMereni m = Sample();
        c.change(m);
        // false selects the form ending in mvs and the flag; the calibrated form is checked in the
        // next test.
        EXPECT_EQ(dmd->InfoToTable(m, false), c.line);
    }
}

// PridejMereni repairs the caller's own record in place: hour 61 becomes 1, the flag becomes 1 and
// dateTime is rebuilt from the repaired fields.
TEST_F(DataModuleTest, RepairChangesTheRecordItself) {
    TMereni m = Sample();
    m.hh = 61;
    dmd->PridejMereni(m);
    EXPECT_EQ(m.hh, 1);
    EXPECT_EQ(m.ErFlag, 1);
    EXPECT_EQ(m.dateTime, EncodeDateTime(2024, 4, 2, 1, 45));

    TMereni old = Sample();
    old.year = 2100;
    old.hh = 61;
    dmd->PridejMereni(old); // out of range: nothing touched, but the line is kept
    EXPECT_EQ(old.hh, 61);
    // Empty lines still count, so line i keeps matching the i-th record added.
    EXPECT_EQ(dmd->DataCount(), 2);
    EXPECT_EQ(dmd->DataLines()[1], "");
}

// The calibrated form puts v_full times 100 (0.234 gives 23.4) between hum and mvs and has no flag
// field.
TEST_F(DataModuleTest, CalibratedAndTableLines) {
    TMereni m = Sample();
    m.v_full = 0.234;
    EXPECT_EQ(dmd->InfoToTable(m, true), "0;2024.04.02 14:45;4;21.5;22;-3.0625;1234;23.4;202;");

    // FormatLineSimple writes the row's own pkey and ErrFlag; negative values such as gtm -8 and
    // the -200 temperatures are written as they are.
    TMereniRow row;
    row.pkey = 5;
    row.datetime = EncodeDateTime(2024, 4, 2, 14, 45);
    row.gtm = -8;
    row.t1 = 1.5;
    row.t2 = -200;
    row.t3 = -200;
    row.hum = 300;
    row.mvs = 203;
    row.ErrFlag = 33;
    EXPECT_EQ(dmd->FormatLineSimple(row, true), "5;2024.04.02 14:45;-8;1.5;-200;-200;300;203;33;");
}

// Kelmor mode writes the date day first and adds seconds, which is why ss is set to 30.
TEST_F(DataModuleTest, KelmorFormatStaysUntilTheFormatIsSetAgain) {
    TMereni m = Sample();
    m.ss = 30;
    dmd->SetKelmorMode(true);
    EXPECT_EQ(dmd->InfoToTable(m, false), "0;02.04.2024 14:45:30;4;21.5;22;-3.0625;1234;202;0;");
    // Turning the mode off leaves its pattern in force, as DateTimeFormat shows; only
    // SetDateTimeFormat brings the other layout back.
    dmd->SetKelmorMode(false);
    EXPECT_FALSE(dmd->KelmorMode());
    EXPECT_EQ(dmd->DateTimeFormat(), "dd.mm.yyyy hh:nn:ss");
    dmd->SetDateTimeFormat("yyyy.mm.dd hh:nn");
    EXPECT_EQ(dmd->InfoToTable(m, false), "0;2024.04.02 14:45;4;21.5;22;-3.0625;1234;202;0;");
}

// --- File names --------------------------------------------------------------------------

TEST_F(DataModuleTest, FileNamesFromTheMask) {
    // first is the name given while no file is there; second is the name given once first is
    // occupied.
    struct Case {
        const char* what;
        std::string mask;
        int32_t serial;
        std::string type;
        std::string first, second; // names below the save folder
    };
    const std::string d = Today();
    // %TYP% takes the type, %SERIAL% the serial (nothing for 0), %DATE% the date and %ID% the
    // counter, each replaced at its first place only. Without %ID% the first name has no counter
    // and "_1" is added later. An expansion that is empty or one character long falls back to
    // type_serial_counter. Slashes and backslashes become underscores, so the file stays in the
    // save folder.
    const std::vector<Case> cases = {
        {"default mask", std::string(Tdmd::kDefaultFileMask), 92170001, "data",
         "data_92170001_" + d + "_0.csv", "data_92170001_" + d + "_1.csv"},
        {"serial 0 leaves the serial out", std::string(Tdmd::kDefaultFileMask), 0, "data",
         "data__" + d + "_0.csv", "data__" + d + "_1.csv"},
        {"no %ID%: the counter is appended", "%TYP%_%SERIAL%", 92170001, "data",
         "data_92170001.csv", "data_92170001_1.csv"},
        {"too short a name", "%SERIAL%", 0, "avg", "avg_0_0.csv", "avg_0_1.csv"},
        {"only the first %SERIAL% and %ID%", "%SERIAL%%SERIAL%_%ID%%ID%", 5, "x",
         "5%SERIAL%_0%ID%.csv", "5%SERIAL%_1%ID%.csv"},
        {"a folder in the mask stays in the save folder", "../x/%TYP%\\%SERIAL%_%ID%", 7, "data",
         ".._x_data_7_0.csv", ".._x_data_7_1.csv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dmd->SetFileMask(c.mask);
        dmd->SetSerial(c.serial);
        const std::string first = dmd->prepFileName(c.type);
        EXPECT_EQ(first, data + "/" + c.first);
        // Occupying the returned name forces the next call onto the next counter.
        Spit(first, "x");
        EXPECT_EQ(dmd->prepFileName(c.type), data + "/" + c.second);
    }
}

TEST_F(DataModuleTest, FileNameSearchEndsWhenEveryNameIsTaken) {
    dmd->SetFileMask("%TYP%");
    // "%TYP%" with the type "x" expands to one character: the fallback name keeps the counter.
    dmd->SetSerial(1);
    EXPECT_EQ(dmd->prepFileName("x"), data + "/x_1_0.csv");
    // A directory of the candidate's name is not a free name either.
    fs::create_directory(data + "/x_1_0.csv");
    EXPECT_EQ(dmd->prepFileName("x"), data + "/x_1_1.csv");
}

// prepFileNameMask uses the given mask in place of the stored one; %TIME% becomes six digits
// (hours, minutes, seconds), and this mask has no %SERIAL%.
TEST_F(DataModuleTest, TerminalMaskHasTimeAndNoSerial) {
    dmd->SetSerial(92170001);
    const std::string name = dmd->prepFileNameMask("%TYP%_%ID%_%DATE%_%TIME%", "TERMINAL");
    EXPECT_THAT(name, ::testing::MatchesRegex(data + "/TERMINAL_0_" + Today() +
                                              "_[0-2][0-9][0-5][0-9][0-5][0-9]\\.csv"));
}

// Every type except "data" goes to the log folder. A relative log folder is resolved under the
// application folder, and one that does not exist sends the files back to the save folder.
TEST_F(DataModuleTest, LogFolderTakesEverythingButData) {
    fs::create_directory(root + "/logs");
    dmd->SetSerial(7);
    dmd->SetLogFolder(root + "/logs");
    EXPECT_EQ(dmd->prepFileName("command"), root + "/logs/command_7_" + Today() + "_0.csv");
    EXPECT_EQ(dmd->prepFileName("data"), data + "/data_7_" + Today() + "_0.csv");
    dmd->SetLogFolder("logs"); // relative to the application folder
    EXPECT_EQ(dmd->prepFileName("head"), root + "/logs/head_7_" + Today() + "_0.csv");
    dmd->SetLogFolder(root + "/missing");
    EXPECT_EQ(dmd->prepFileName("command"), data + "/command_7_" + Today() + "_0.csv");
}

// A relative save folder is resolved under root with its trailing slash dropped, and an empty one
// gives root itself. A folder that does not exist is still accepted and names are built below it;
// serial 0 leaves the serial part empty ("command__").
TEST_F(DataModuleTest, RelativeSaveFolderIsBelowTheApplicationFolder) {
    fs::create_directory(root + "/rel");
    dmd->SetSaveFolder("rel/");
    EXPECT_EQ(dmd->SaveFolder(), root + "/rel");
    dmd->SetSaveFolder("");
    EXPECT_EQ(dmd->SaveFolder(), root);
    dmd->SetSaveFolder("not/there");
    EXPECT_EQ(dmd->SaveFolder(), root + "/not/there");
    EXPECT_EQ(dmd->prepFileName("command"), root + "/not/there/command__" + Today() + "_0.csv");
}

// --- Data file and save log --------------------------------------------------------------

TEST_F(DataModuleTest, DataFileAndSaveLogByteForByte) {
    // Three records: b has year 2100 and gives an empty line that is still written as a blank CRLF
    // line, and c has minute 0 to show ":00".
    dmd->SetSerial(92170001);
    TMereni a = Sample();
    TMereni b = Sample();
    b.idx = 1;
    b.year = 2100;
    TMereni c = Sample();
    c.idx = 2;
    c.mm = 0;
    for (TMereni* m : {&a, &b, &c})
        dmd->PridejMereni(*m);

    std::string first;
    dmd->SaveToCSV(first);
    const std::string expected = "0;2024.04.02 14:45;4;21.5;22;-3.0625;1234;202;0;\r\n"
                                 "\r\n"
                                 "2;2024.04.02 14:00;4;21.5;22;-3.0625;1234;202;0;\r\n";
    EXPECT_EQ(first, data + "/data_92170001_" + Today() + "_0.csv");
    // DataFile remembers the path of the last data file written.
    EXPECT_EQ(dmd->DataFile(), first);
    EXPECT_EQ(Slurp(first), expected);

    // The same logger again on the same day: the next counter.
    std::string second;
    // Saving leaves the lines in the module: the second file has the same size and count of 3 as
    // the first.
    dmd->SaveToCSV(second);
    EXPECT_EQ(second, data + "/data_92170001_" + Today() + "_1.csv");

    // Time stamp of a save-log line: year.month.day, then hours:minutes:seconds.
    const std::string stamp = "[0-9]{4}\\.[0-9]{2}\\.[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
    const std::string size = std::to_string(expected.size());
    // logsave.csv in the save folder has its header once, then one line per save: time stamp, full
    // path, size in bytes, line count.
    EXPECT_THAT(Slurp(data + "/logsave.csv"),
                ::testing::MatchesRegex("date;filename;fileSize;dataCount\r\n" + stamp + ";" +
                                        first + ";" + size + ";3\r\n" + stamp + ";" + second + ";" +
                                        size + ";3\r\n"));
}

// With no records the module adds one placeholder line, so DataCount is 1; "File is empty" is 13
// characters, plus CRLF makes the size 15.
TEST_F(DataModuleTest, EmptyDownloadWritesFileIsEmpty) {
    std::string path;
    dmd->SaveToCSV(path);
    EXPECT_EQ(path, data + "/data__" + Today() + "_0.csv");
    EXPECT_EQ(Slurp(path), "File is empty\r\n");
    EXPECT_EQ(dmd->DataCount(), 1);
    EXPECT_THAT(Slurp(data + "/logsave.csv"), ::testing::EndsWith(";" + path + ";15;1\r\n"));
}

// The save folder lies below a regular file, so it cannot be created. SaveToCSV throws EStoreError
// naming the intended path, leaves the out-parameter and DataFile untouched and keeps all three
// lines, so the retry below writes them.
TEST_F(DataModuleTest, UnwritableFolderKeepsTheLinesForARetry) {
    Spit(root + "/afile", "not a folder");
    const std::string bad = root + "/afile/sub";
    dmd->SetSaveFolder(bad);
    dmd->SetSerial(92170001);
    for (int i = 0; i < 3; ++i) {
        TMereni m = Sample();
        m.idx = i;
        dmd->PridejMereni(m);
    }
    std::string path = "unchanged";
    try {
        dmd->SaveToCSV(path);
        FAIL() << "no error for " << bad;
    } catch (const EStoreError& e) {
        EXPECT_THAT(e.what(), HasSubstr(bad + "/data_92170001_"));
    }
    EXPECT_EQ(path, "unchanged");
    EXPECT_EQ(dmd->DataCount(), 3);
    EXPECT_EQ(dmd->DataFile(), "");

    dmd->SetSaveFolder(data);
    dmd->SaveToCSV(path);
    const std::string written = Slurp(path);
    // Each line ends in CRLF, so counting '\n' counts lines.
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 3);
}

// A folder named logsave.csv blocks the save log. The data file is still written first, and the
// error names both the log and the saved file; path is set as well.
TEST_F(DataModuleTest, SaveLogFailureIsReportedAfterTheDataIsSafe) {
    fs::create_directory(data + "/logsave.csv"); // cannot be read or replaced
    TMereni m = Sample();
    dmd->PridejMereni(m);
    std::string path;
    try {
        dmd->SaveToCSV(path);
        FAIL() << "save log failure not reported";
    } catch (const EStoreError& e) {
        EXPECT_THAT(e.what(), HasSubstr("logsave.csv"));
        EXPECT_THAT(e.what(), HasSubstr("Data saved into " + dmd->DataFile()));
    }
    EXPECT_EQ(path, dmd->DataFile());
    EXPECT_EQ(Slurp(path), "0;2024.04.02 14:45;4;21.5;22;-3.0625;1234;202;0;\r\n");
}

// A download whose data file cannot be written whole leaves no data file and no save-log line:
// a full disk (the write fails; the lines stay for a retry) or a kill in the middle of the
// write (the file size limit's signal ends the process there).
TEST_F(DataModuleTest, DataFileCutByAFullDiskOrAKillIsNotLeftBehind) {
    // 2000 lines of about 49 bytes each far exceed the 4096-byte file size limit set in the child.
    dmd->SetSerial(92170001);
    for (int i = 0; i < 2000; ++i) {
        TMereni m = Sample();
        m.idx = i;
        dmd->PridejMereni(m);
    }
    // Each case runs in a forked child, so the limits and any kill touch only the child while the
    // parent checks its exit status and the folder.
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "full disk");
        const pid_t pid = ::fork();
        if (pid == 0) {
            // A core size limit of zero keeps a child killed by the signal from writing a core
            // file.
            rlimit none{0, 0};
            ::setrlimit(RLIMIT_CORE, &none);
            // When SIGXFSZ is ignored, going past the limit makes the write fail, which stands for
            // a full disk; otherwise the signal ends the child in the middle of the write.
            if (!killed) std::signal(SIGXFSZ, SIG_IGN);
            rlimit r{4096, 4096};
            ::setrlimit(RLIMIT_FSIZE, &r);
            std::string path;
            // Exit 3 is the expected failure with all 2000 lines kept; 4 is a failure that lost
            // lines; 0 is a save that reported no error.
            try {
                dmd->SaveToCSV(path);
            } catch (const EStoreError&) {
                ::_exit(dmd->DataCount() == 2000 ? 3 : 4);
            }
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (killed)
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
        else
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
        // A kill may leave a hidden temporary file; nothing a reader takes for data.
        for (const auto& e : fs::directory_iterator(data)) {
            // For the full disk the folder must be empty, which also means no save log; for the
            // kill only a hidden ".tmp" name may remain.
            const std::string name = e.path().filename().string();
            EXPECT_TRUE(killed && name.front() == '.' && name.ends_with(".tmp")) << name;
        }
    }
}

// Under umask 077 every file the module writes is the user's alone, and a save log made
// readable by others on purpose stays so but is not widened further.
TEST_F(DataModuleTest, FileModesFollowTheUmask) {
    // Under umask 077 every one of the six files written below must end up mode 0600.
    const mode_t old = ::umask(077);
    dmd->SetSerial(97000001);
    TMereni m = Sample();
    dmd->PridejMereni(m);
    std::string dataFile;
    dmd->SaveToCSV(dataFile);
    // The steps below create one file of each kind: command log, head, diagnostic and retention
    // file.
    dmd->BeginCommandLog(97000001, 0);
    for (const char* l : {"a", "b", "c"})
        dmd->PridejCommand(l, sCommand);
    dmd->SaveCommandFile();
    dmd->pridejKKHead("qlr_status", "1");
    const std::string head = dmd->SaveKKHeadTable();
    m.kkMerdo = "20EC";
    m.kkMerdoData = "0102030405AB";
    dmd->KKToTable(m);
    const std::string diag = dmd->SaveKKTable();
    dmd->SaveSorvel(data + "/retention.txt");
    for (const std::string& f : {dataFile, data + "/logsave.csv", dmd->CommandFile(), head, diag,
                                 data + "/retention.txt"}) {
        struct stat st {};
        ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    ::chmod((data + "/logsave.csv").c_str(), 0640);
    ::umask(0);
    dmd->SaveToCSV(dataFile);
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat((data + "/logsave.csv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Downloads in four processes sharing the folder: every data file gets its save-log line.
TEST_F(DataModuleTest, ConcurrentDownloadsLoseNoSaveLogLine) {
    // 4 processes times 15 saves should give 60 distinct data files, each with its own save-log
    // line.
    constexpr int kProcesses = 4, kEach = 15;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Each child uses its own module with its own serial, so names differ between
            // processes while saves in one process take successive counters.
            Tdmd own;
            own.SetSaveFolder(data);
            own.SetSerial(92170001 + p);
            for (int i = 0; i < kEach; ++i) {
                TMereni m = Sample();
                own.PridejMereni(m);
                std::string path;
                own.SaveToCSV(path);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The header is checked first; then the second field of every line goes into a set, so a lost
    // or duplicated line shows up as a count other than 60.
    std::istringstream log(Slurp(data + "/logsave.csv"));
    std::set<std::string> files;
    std::string line;
    std::getline(log, line);
    // getline strips only the '\n', so the header's '\r' stays.
    EXPECT_EQ(line, "date;filename;fileSize;dataCount\r");
    while (std::getline(log, line)) {
        // a is the ';' after the time stamp and b the next one; the file name lies between them.
        const size_t a = line.find(';'), b = line.find(';', a + 1);
        files.insert(line.substr(a + 1, b - a - 1));
    }
    EXPECT_EQ(files.size(), static_cast<size_t>(kProcesses * kEach));
    for (const auto& f : files)
        EXPECT_TRUE(fs::exists(f)) << f;
}

// loadLastLine marks failures in idx: -1 for a missing file, -2 for an empty one, -3 when the last
// line is only blanks, without stepping back to the line before it.
TEST_F(DataModuleTest, LoadLastLine) {
    Spit(root + "/empty.csv", "");
    Spit(root + "/blank.csv", "0;2024.04.02 14:45;4;1;2;3;4;5;0;\r\n  \r\n");
    struct Case {
        std::string file;
        int idx;
    };
    for (const auto& c : std::vector<Case>{
             {root + "/none.csv", -1}, {root + "/empty.csv", -2}, {root + "/blank.csv", -3}}) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(dmd->loadLastLine(c.file).idx, c.idx);
    }

    // Written with a comma separator and read back; reading leaves the writer's separator.
    dmd->SetFloatSeparator(",");
    TMereni a = Sample();
    TMereni b = Sample();
    b.mm = 50;
    b.t3 = 7.25;
    dmd->PridejMereni(a);
    dmd->PridejMereni(b);
    std::string path;
    dmd->SaveToCSV(path);
    const TMereni last = dmd->loadLastLine(path);
    // The last record is b, at minute 50.
    EXPECT_EQ(last.dateTime, EncodeDateTime(2024, 4, 2, 14, 50));
    EXPECT_EQ(last.t1, 21.5);
    EXPECT_EQ(last.t3, 7.25);
    EXPECT_EQ(last.hum, 1234);
    EXPECT_EQ(dmd->FormatSettings().DecimalSeparator, ',');
}

// --- Command log -------------------------------------------------------------------------

TEST_F(DataModuleTest, CommandLogLineForms) {
    // PridejCommand prefixes commands with ">> " and replies with "<<"; EditLine adds ",text" to
    // the last line, or starts a new line with "," when the log is empty.
    dmd->EditLine("Q=1"); // nothing to extend yet
    dmd->PridejCommand("M", sCommand);
    dmd->PridejCommand("M=01", sReply);
    dmd->PridejCommand("Q=0;1", sCommand);
    dmd->EditLine("Q=0;2");
    EXPECT_EQ(dmd->CommandLog(),
              (std::vector<std::string>{",Q=1", ">> M", "<<M=01", ">> Q=0;1,Q=0;2"}));
}

// Each logger's log holds that logger's lines only: the cut gives the lines before it to the
// previous logger's file and starts the next logger's log with the lines after it.
TEST_F(DataModuleTest, CommandLogIsCutPerLogger) {
    dmd->PridejCommand("idle poll", sCommand); // before any logger: in no file
    dmd->PridejCommand("header 1", sCommand);
    dmd->BeginCommandLog(92170001, 1);
    dmd->SetSerial(5);      // the data files' serial does not name the log
    // With only two lines no file is written; three lines are enough, as the next save and the
    // other tests show.
    dmd->SaveCommandFile(); // two lines: not worth a file
    EXPECT_TRUE(dmd->CommandFile().empty());
    dmd->PridejCommand("first", sReply);
    dmd->PridejCommand("logger", sReply);
    dmd->SaveCommandFile();
    const std::string first = dmd->CommandFile();
    EXPECT_EQ(first, data + "/command_92170001_" + Today() + "_0.csv");
    // The name comes from the log's serial, not from SetSerial's 5.
    EXPECT_EQ(Slurp(first), ">> header 1\r\n<<first\r\n<<logger\r\n");

    dmd->PridejCommand("after the download", sReply);
    dmd->PridejCommand("header 2", sCommand);
    // Cutting at size - 1 sends "after the download" to the first file and leaves "header 2" to
    // open the new log.
    dmd->BeginCommandLog(92170002, dmd->CommandLogSize() - 1);
    // The first logger's file gets its last lines; the second's log starts at its header.
    EXPECT_EQ(Slurp(first), ">> header 1\r\n<<first\r\n<<logger\r\n<<after the download\r\n");
    EXPECT_EQ(dmd->CommandLog(), (std::vector<std::string>{">> header 2"}));
    EXPECT_EQ(dmd->CommandLogSerial(), 92170002);
    for (const char* l : {"a", "b"})
        dmd->PridejCommand(l, sReply);
    dmd->SaveCommandFile();
    const std::string second = dmd->CommandFile();
    EXPECT_EQ(second, data + "/command_92170002_" + Today() + "_0.csv");
    EXPECT_EQ(Slurp(second), ">> header 2\r\n<<a\r\n<<b\r\n");

    // The same logger again (read again): a log and a file of its own.
    dmd->BeginCommandLog(92170002, dmd->CommandLogSize());
    for (const char* l : {"c", "d", "e"})
        dmd->PridejCommand(l, sReply);
    dmd->SaveCommandFile();
    EXPECT_EQ(dmd->CommandFile(), data + "/command_92170002_" + Today() + "_1.csv");
    EXPECT_EQ(Slurp(second), ">> header 2\r\n<<a\r\n<<b\r\n");

    // Serial 0 means an unknown logger: its lines are never written.
    dmd->BeginCommandLog(0, dmd->CommandLogSize());
    for (const char* l : {"x", "y", "z"})
        dmd->PridejCommand(l, sReply);
    dmd->SaveCommandFile(); // unknown logger: not written
    EXPECT_TRUE(dmd->CommandFile().empty());
}

// prepFileName uses the data serial (0, left empty), while SaveCommandFile uses the log's serial
// 1, whose _0 name is then blocked by a folder.
TEST_F(DataModuleTest, CommandLogWriteFailures) {
    dmd->BeginCommandLog(1, 0);
    for (const char* l : {"a", "b", "c"})
        dmd->PridejCommand(l, sCommand);
    const std::string path = dmd->prepFileName("command");
    EXPECT_EQ(path, data + "/command__" + Today() + "_0.csv");
    fs::create_directory(data + "/command_1_" + Today() + "_0.csv");
    // Another name is free; when the file cannot be written, the error names it.
    dmd->SaveCommandFile();
    EXPECT_EQ(dmd->CommandFile(), data + "/command_1_" + Today() + "_1.csv");
    fs::remove(dmd->CommandFile());
    // A folder at the chosen path makes the write itself fail, and the thrown error names the
    // path.
    fs::create_directory(dmd->CommandFile());
    try {
        dmd->SaveCommandFile();
        FAIL() << "no error";
    } catch (const EStoreError& e) {
        EXPECT_THAT(e.what(), HasSubstr(dmd->CommandFile()));
    }
    // The cut to the next logger goes on; the failure is traced and the log is not lost.
    dmd->PridejCommand("d", sCommand);
    // Cutting at 3 hands a, b and c to the failing file. BeginCommandLog only traces that failure
    // instead of throwing, and keeps "d".
    dmd->BeginCommandLog(2, 3);
    EXPECT_THAT(Traced(), HasSubstr("Command log not written"));
    EXPECT_EQ(dmd->CommandLog(), (std::vector<std::string>{">> d"}));
}

// --- Head, diagnostic and retention files ------------------------------------------------

TEST_F(DataModuleTest, HeadFileIsOverwrittenTheSameDay) {
    // The head file holds one key;value line per entry. A second save on the same day reuses the
    // same name and overwrites it, so the folder ends with one file.
    dmd->SetSerial(97000001);
    dmd->ClearKKHeadTable();
    dmd->pridejKKHead("qlr_status", "1");
    dmd->pridejKKHead("nb_slo", "3");
    const std::string path = dmd->SaveKKHeadTable();
    EXPECT_EQ(path, data + "/head_97000001_" + Today() + "_0.csv");
    EXPECT_EQ(Slurp(path), "qlr_status;1\r\nnb_slo;3\r\n");

    dmd->ClearKKHeadTable();
    dmd->pridejKKHead("qlr_status", "2");
    EXPECT_EQ(dmd->SaveKKHeadTable(), path);
    EXPECT_EQ(Slurp(path), "qlr_status;2\r\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1);
}

TEST_F(DataModuleTest, DiagnosticFileOfADownload) {
    dmd->SetSerial(97000001);
    // SaveKKTable returns an empty path and writes nothing while no records are held.
    EXPECT_EQ(dmd->SaveKKTable(), ""); // nothing recorded: no file
    TMereni m = Sample();
    m.Address = 0x100;
    m.kkMerdo = "20EC";
    m.kkMerdoData = "0102030405AB";
    // A diagnostic line is the date-time with seconds, the address as 0x with four hex digits,
    // then the two strings as they are.
    dmd->KKToTable(m);
    m.year = 2100;
    m.month = 2;
    m.day = 30; // not a date: skipped
    dmd->KKToTable(m);
    const std::string path = dmd->SaveKKTable();
    EXPECT_EQ(path, data + "/diagnostic_97000001_" + Today() + "_0.csv");
    EXPECT_EQ(Slurp(path), "2024.04.02 14:45:00;0x0100;20EC;0102030405AB\r\n");
    // Only the first record was kept; the one without a real day was skipped.
    EXPECT_EQ(dmd->WithKKTable([](TKKTable& t) { return t.RecordCount(); }), 1u);
    dmd->clearKKTable();
    EXPECT_EQ(dmd->SaveKKTable(), "");
}

TEST_F(DataModuleTest, RetentionFileRoundTrip) {
    // The default retention file is sorvel.txt in the application folder.
    EXPECT_EQ(dmd->GetSorvel(), root + "/sorvel.txt");
    dmd->SetPolyA(0.001);
    dmd->SetPolyB(-0.5);
    dmd->SetPolyC(10);
    TMereni a = Sample();
    a.dateTime = EncodeDateTime(2024, 4, 2, 14, 45);
    TMereni b = a;
    b.serial = "92170002";
    b.hum = 100;
    b.t2 = -200;
    // WithRetention hands the retention table to the callback; both records are appended through
    // AppendToMereni.
    dmd->WithRetention([&](TMereniTable& t) {
        dmd->AppendToMereni(oAppend, a, t);
        dmd->AppendToMereni(oAppend, b, t);
    });
    dmd->SaveSorvelRetention();
    // hum 1234: 0.001*1234^2 - 0.5*1234 + 10 = 915.756; hum 100: 10 - 50 + 10 < 0 -> 0
    EXPECT_EQ(Slurp(dmd->GetSorvel()),
              "FA=0.00100000, FB=-0.50000000, FC=10.00000000\r\n"
              "1;92170001;2024.04.02 14:45;4;21.5;22;-3.0625;1234;915.7560\r\n"
              "2;92170002;2024.04.02 14:45;4;21.5;-200;-3.0625;100;0.0000\r\n");

    // The header holds FA, FB and FC with eight decimals; rows are numbered from 1 and the
    // computed value has four decimals.
    Tdmd other;
    EXPECT_FALSE(other.LoadSorvel(root + "/none.txt"));
    other.SetPolyA(0.001);
    // Only FA is set here. 0.001 × 100² = 10 equals the expected vol, whereas the header's FB and
    // FC would give 10 - 50 + 10, clamped to 0; so loading computes with its own values.
    ASSERT_TRUE(other.LoadSorvel(other.GetSorvel()));
    const auto rows = other.WithRetention([](TMereniTable& t) { return t.Rows(); });
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].pkey, 2);
    EXPECT_EQ(rows[1].Serial, "92170002");
    EXPECT_EQ(rows[1].datetime, a.dateTime);
    EXPECT_EQ(rows[1].t2, -200);
    EXPECT_EQ(rows[0].t3, -3.0625);
    EXPECT_EQ(rows[0].hum, 1234);
    EXPECT_DOUBLE_EQ(rows[1].vol, 10.0); // the loading module's own polynomial

    // EmptySorvelFile deletes the file, and calling it again with no file there does not throw.
    dmd->EmptySorvelFile();
    EXPECT_FALSE(fs::exists(dmd->GetSorvel()));
    EXPECT_NO_THROW(dmd->EmptySorvelFile());
}

// --- Two threads -------------------------------------------------------------------------

// The host commits records while the engine waits for them and writes the file; the engine
// logs commands while the host writes the log. Run under the thread sanitizer as well.
TEST_F(DataModuleTest, HostAndEngineShareDataLinesAndCommandLog) {
    // The engine empties the lines, logs 3000 commands, waits up to 30 s for 3000 data lines and
    // saves them. The host starts after the third command, adds 3000 records and saves the command
    // log every 500.
    constexpr int kRecords = 3000;
    dmd->BeginCommandLog(92170001, 0);
    std::atomic<bool> engineDone = false;
    std::latch started(1);

    std::thread engine([&] {
        // EmptyKBM runs before count_down, so it cannot clear any of the host's records.
        dmd->EmptyKBM();
        for (int i = 0; i < kRecords; ++i) {
            dmd->PridejCommand("D" + std::to_string(i), sCommand);
            if (i == 2) started.count_down(); // the download's records come after this
        }
        // A failed ASSERT here only leaves the lambda; engineDone then stays false and the check
        // after join fails.
        ASSERT_TRUE(dmd->WaitForDataCount(kRecords, std::chrono::seconds(30)));
        std::string path;
        dmd->SaveToCSV(path);
        engineDone = true;
    });
    std::thread host([&] {
        started.wait();
        for (int i = 0; i < kRecords; ++i) {
            TMereni m = Sample();
            m.idx = i;
            dmd->PridejMereni(m);
            // These saves run while the engine may still be logging, so the written file can be
            // shorter than the final log.
            if (i % 500 == 0) dmd->SaveCommandFile();
        }
        dmd->SaveCommandFile();
    });
    host.join();
    engine.join();
    ASSERT_TRUE(engineDone);

    const std::string file = dmd->DataFile();
    std::vector<std::string> lines;
    ASSERT_TRUE(ReadTextLines(file, lines));
    // Exactly 3000 lines in idx order show that no record was lost, doubled or reordered in the
    // hand-over.
    ASSERT_EQ(lines.size(), size_t{kRecords});
    for (int i = 0; i < kRecords; ++i)
        ASSERT_EQ(lines[i].substr(0, lines[i].find(';')), std::to_string(i));

    const auto log = dmd->CommandLog();
    ASSERT_EQ(log.size(), size_t{kRecords});
    std::vector<std::string> written;
    ASSERT_TRUE(ReadTextLines(data + "/command_92170001_" + Today() + "_0.csv", written));
    // The host's last save may come before the engine's last commands, so the file must match the
    // start of the log, not all of it.
    ASSERT_LE(written.size(), log.size());
    EXPECT_TRUE(std::equal(written.begin(), written.end(), log.begin()));
}

TEST_F(DataModuleTest, EmptyingWhileTheHostAppendsIsSafe) {
    std::atomic<bool> stop = false;
    std::thread host([&] {
        TMereni m = Sample();
        while (!stop)
            dmd->PridejMereni(m);
    });
    for (int i = 0; i < 200; ++i) {
        dmd->EmptyKBM();
        dmd->Mereni_delidx();
    }
    stop = true;
    host.join();
    for (const auto& l : dmd->DataLines())
        EXPECT_EQ(l, dmd->DataLines().front());
}

} // namespace
