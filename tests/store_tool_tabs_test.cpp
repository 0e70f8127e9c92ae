// The tool tabs' models: the firmware history, the retention list with its Save and Clear, the
// NB-IoT diagnostic rows and the schedule.
#include "store/tool_tabs.h"

#include "core/datetime.h"
#include "store/data_module.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace nuvar;

namespace {

namespace fs = std::filesystem;

// Each test gets its own scratch directory as NUVAR_HOME. Teardown clears the variable and removes
// the directory through the error_code overload, so a failed removal does not throw.
class ScratchHome : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/nuvar_tooltabs_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        ::setenv("NUVAR_HOME", root.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("NUVAR_HOME");
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root;
};

TEST(FirmwareHistory, MovesToTheFrontWithoutDuplicatesAndKeepsFive) {
    struct TCase {
        const char* name;
        std::vector<std::string> before;
        std::string file;
        std::vector<std::string> after;
    };
    // PushFirmwareHistory puts the file first and removes any earlier copy of it. The list is
    // capped at five by dropping the last entry, and an empty name is ignored. For example, "c" in
    // a, b, c, d gives c, a, b, d.
    const std::vector<TCase> cases = {
        {"into an empty list", {}, "a", {"a"}},
        {"third moves to the front", {"a", "b", "c", "d"}, "c", {"c", "a", "b", "d"}},
        {"already first", {"a", "b"}, "a", {"a", "b"}},
        {"a sixth drops the oldest", {"a", "b", "c", "d", "e"}, "f", {"f", "a", "b", "c", "d"}},
        {"an empty name changes nothing", {"a"}, "", {"a"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> h = c.before;
        PushFirmwareHistory(h, c.file);
        EXPECT_EQ(h, c.after) << c.name;
    }
}

TEST_F(ScratchHome, FirmwareTitleIsTheFirstLineOnly) {
    const fs::path f = root / "QLR.txt";
    std::ofstream(f, std::ios::binary) << "QLR TUP*55.01.70;build\r\n:10\r\n";
    // The title is the first line without its CR LF. A missing file gives an empty title.
    EXPECT_EQ(FirmwareFileTitle(f.string()), "QLR TUP*55.01.70;build");
    EXPECT_EQ(FirmwareFileTitle((root / "none.txt").string()), "");
    // A file without line ends is not read whole.
    std::ofstream(root / "long.bin", std::ios::binary) << std::string(100000, 'x');
    // A file with no line end yields at most 256 characters.
    EXPECT_EQ(FirmwareFileTitle((root / "long.bin").string()).size(), 256u);
}

TMereni Reading(const std::string& serial, int hum, double t1) {
    TMereni m;
    m.serial = serial;
    m.hum = hum;
    m.t1 = t1;
    // With these t2 and t3 values the retention columns for them come out empty, as
    // RetentionRowsSaveAndClear expects.
    m.t2 = -200;
    m.t3 = -100;
    m.year = 2024;
    m.month = 4;
    m.day = 2;
    m.hh = 14;
    m.mm = 45;
    m.dateTime = EncodeDateTime(2024, 4, 2, 14, 45);
    return m;
}

TEST_F(ScratchHome, RetentionRowsSaveAndClear) {
    Tdmd dm;
    dm.SetSaveFolder((root / "data").string());
    fs::create_directories(root / "data");
    dm.SetPolyA(0);
    // With b=0.001 the water column is 0.001*hum: 1000 gives 1,0000 and 250 gives 0,2500, to four
    // decimals. Temperatures get two decimals, and ',' is used as the decimal separator.
    dm.SetPolyB(0.001);
    dm.SetPolyC(0);
    dm.WithRetention([&](TMereniTable& t) {
        dm.AppendToMereni(oAppend, Reading("93000001", 1000, 21.5), t);
        dm.AppendToMereni(oAppend, Reading("93000002", 250, -3.25), t);
    });
    // The start of a download empties the measurement table only.
    dm.EmptyKBM();
    const auto rows = dm.WithRetention([](TMereniTable& t) { return RetentionRows(t, ','); });
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (TRetentionRow{"1", "93000001", "02.04.2024 14:45:00", "21,50", "", "",
                                      "1000", "1,0000"}));
    EXPECT_EQ(rows[1][0], "2");
    EXPECT_EQ(rows[1][3], "-3,25");
    EXPECT_EQ(rows[1][7], "0,2500");

    // The terminal file is written into the save folder under a name starting with TERMINAL_0_,
    // and its first line contains "FA=". Each save gets a new name.
    const std::string saved = SaveTerminalFile(dm);
    EXPECT_EQ(fs::path(saved).parent_path(), root / "data");
    EXPECT_EQ(fs::path(saved).filename().string().rfind("TERMINAL_0_", 0), 0u) << saved;
    std::ifstream in(saved);
    std::string first;
    std::getline(in, first);
    EXPECT_NE(first.find("FA="), std::string::npos);
    // A second save does not overwrite the first.
    EXPECT_NE(SaveTerminalFile(dm), saved);

    // SaveSorvelRetention writes the file at GetSorvel(). ClearRetention deletes that file and
    // empties the list, and it does not throw when the file is already gone.
    dm.SaveSorvelRetention();
    ASSERT_TRUE(fs::exists(dm.GetSorvel()));
    ClearRetention(dm);
    EXPECT_FALSE(fs::exists(dm.GetSorvel()));
    EXPECT_EQ(dm.WithRetention([](TMereniTable& t) { return t.RecordCount(); }), 0u);
    // Clearing with no file is no failure.
    EXPECT_NO_THROW(ClearRetention(dm));
}

// Only a soil-moisture logger's count is a water content, live and after the list is read back.
TEST_F(ScratchHome, RetentionWaterOnlyForSoilLoggers) {
    Tdmd dm;
    dm.SetPolyB(0.001);
    const struct {
        TDeviceType kind;
        const char* water;
    } cases[] = {{dNuvar4, "1.0000"}, {dAD, ""}, {dTermoChron, ""}, {dUnknown, "1.0000"}};
    dm.WithRetention([&](TMereniTable& t) {
        for (const auto& c : cases) {
            TMereni m = Reading("93000001", 1000, 20);
            m.DeviceType = c.kind;
            dm.AppendToMereni(oAppend, m, t);
        }
    });
    auto waterColumn = [](Tdmd& d) {
        std::vector<std::string> out;
        for (const auto& r : d.WithRetention([](TMereniTable& t) { return RetentionRows(t); }))
            out.push_back(r[7]);
        return out;
    };
    const std::vector<std::string> expected = {"1.0000", "", "", "1.0000"};
    EXPECT_EQ(waterColumn(dm), expected);
    // Saving, then loading into a fresh module with the same b, must give the same water column.
    // RetentionRows without a separator uses '.'.
    dm.SaveSorvelRetention();
    Tdmd other;
    other.SetPolyB(0.001);
    ASSERT_TRUE(other.LoadSorvel(other.GetSorvel()));
    EXPECT_EQ(waterColumn(other), expected);
}

TEST(Coefficients, OnlyNumbersReplaceTheirCoefficient) {
    std::array<double, 3> c = {1, 2, 3};
    // Each text is parsed with the given decimal separator, and only parsed numbers replace their
    // coefficient. "abc", empty text and "nan" leave the old value. The return value counts the
    // replacements.
    EXPECT_EQ(TakeCoefficients({"-3e-9", "abc", ""}, '.', c), 1);
    EXPECT_DOUBLE_EQ(c[0], -3e-9);
    EXPECT_DOUBLE_EQ(c[1], 2);
    EXPECT_DOUBLE_EQ(c[2], 3);
    EXPECT_EQ(TakeCoefficients({"0,5", "nan", "1,25"}, ',', c), 2);
    EXPECT_DOUBLE_EQ(c[0], 0.5);
    EXPECT_DOUBLE_EQ(c[1], 2);
    EXPECT_DOUBLE_EQ(c[2], 1.25);
}

TEST(Diagnostic, RowsFollowTheGridColumns) {
    TKKTable t;
    TKKRow r;
    r.datetime = EncodeDateTime(2024, 1, 31, 8, 15);
    r.chunk = "0102030405AB";
    r.code = "20EC";
    r.packet = 0x0102;
    r.attempt = 3;
    r.reason = 4;
    r.rnb = 5;
    r.broadCast = 0xAB;
    r.statusMsg = "Unknown code";
    t.Append(r);
    const auto rows = DiagnosticRows(t);
    ASSERT_EQ(rows.size(), 1u);
    // Packet 0x0102 is shown as 258 and broadCast 0xAB as 171. The fourth column stays empty for
    // this row.
    EXPECT_EQ(rows[0], (TDiagnosticRow{"2024.01.31 08:15:00", "0102030405AB", "20EC", "", "258",
                                       "3", "4", "5", "171", "Unknown code"}));
    EXPECT_EQ(DiagnosticHeader()[1], "raw");
    EXPECT_EQ(DiagnosticHeader()[8], "brdcst");
}

TEST(Schedule, DatesALoggerCanTake) {
    struct TCase {
        TDateTime start, stop;
        bool ok;
    };
    const TDateTime may = EncodeDateTime(2024, 5, 1);
    // ScheduleError returns an empty text for a range it accepts. A stop on the start day is
    // allowed, but a stop before the start is not. A year of 2000 reads as no date, and 2100 and a
    // zero start are both rejected.
    const std::vector<TCase> cases = {
        {may, EncodeDateTime(2025, 5, 1), true},
        {may, may + 0.5, true},                   // the same day
        {may, may - 1, false},                    // stop before start
        {EncodeDateTime(2000, 6, 1), may, false}, // yy 00 reads as no date
        {may, EncodeDateTime(2100, 1, 1), false},
        {0, may, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ScheduleError(c.start, c.stop).empty(), c.ok) << c.start << " " << c.stop;
}

} // namespace
