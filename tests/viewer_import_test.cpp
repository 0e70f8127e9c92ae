#include "viewer/log_model.h"

#include "parse/schrott.h"
#include "store/data_module.h"
#include "viewer_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace nuvar;

namespace {

std::string Fmt(const char* fmt, auto... args) {
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

// Memory records as the logger sends them: a date record, then data records of hour, minutes,
// moisture and three temperatures (3 hex digits each) and a closing digit.
std::string DateRec(int y, int mo, int d) {
    return Fmt("@DD%04d%02d%02d00000004", y, mo, d);
}
std::string DataRec(int h, int mi, int hum, int t1) {
    return Fmt("@D%02d%02d%03X%03X%03X%03X0", h, mi, hum, t1, 8, 0xFF8);
}
// The closing cell: its address and a clock, which ends the block.
std::string Close(int addr) {
    return Fmt("=$%06X;D;2024/03/05,12:00:00+04", addr);
}

struct TImport {
    viewer_test::TScratch dir;
    Tdmd dmd;
    TCalib calib;
    TSchrott sch;
    TLogModel model{dmd, calib};
    TImport() {
        dmd.SetSaveFolder(dir.Path());
        model.SetSch(&sch);
    }
    std::vector<std::string> DataLines(size_t file) const {
        return viewer_test::ReadLines(model.ImportedFiles().at(file));
    }
};

} // namespace

// A log without pointer commands: replies tell where they were read. A block read again
// replaces its earlier decode; data before a readable serial belong to no file.
TEST(ViewerImport, OneDataFilePerSerialAndABlockReadAgainReplacesItsDecode) {
    TImport t;
    t.model.Serial = "92179999"; // an earlier load's serial is not carried over
    TMereni earlier;
    earlier.year = 2024;
    earlier.month = earlier.day = 1;
    t.dmd.PridejMereni(earlier); // nor its lines
    const std::string block1 = DateRec(2024, 3, 5) + DataRec(10, 0, 0x123, 0x190) +
                               DataRec(10, 15, 0x124, 0x191) + Close(0x18);
    const std::string block2 = DateRec(2024, 3, 6) + DataRec(11, 0, 0x200, 0x190) + Close(0x10);
    const auto log = t.dir.WriteLines(
        "command_1.csv", {">> D", "<<" + block2, // no serial yet
                          ">> #@#=92170001", ">> D", "<<" + block1,
                          ">> #@#=9217x", // not a serial: the data stay with 92170001
                          ">> D", "", "<<" + block1, "<<" + block2, // a reply without command
                          ">> #@#=92170002", ">> D", "<<@Dgarbage", ">> D", "<<" + block2});
    t.model.ImportCommandLog(log);

    ASSERT_EQ(t.model.ImportedFiles().size(), 2u);
    EXPECT_NE(t.model.ImportedFiles()[0].find("data_92170001_"), std::string::npos);
    EXPECT_NE(t.model.ImportedFiles()[1].find("data_92170002_"), std::string::npos);
    const auto first = t.DataLines(0);
    ASSERT_EQ(first.size(), 2u); // block1 once, though it was read twice
    EXPECT_EQ(first[0], "0;2024.03.05 10:00;4;25;0.5;-0.5;291;205;0;");
    EXPECT_EQ(first[1].substr(0, 21), "1;2024.03.05 10:15;4;");
    const auto second = t.DataLines(1);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].substr(0, 21), "0;2024.03.06 11:00;4;");
    EXPECT_TRUE(t.model.ListAll().empty()); // flushed with its file
}

// The zone of a date record, the placeholders and the micrometres come out as the download
// writes them: zones west of UTC, a thermometer's missing moisture, a dendrometer's growth.
TEST(ViewerImport, ZonesPlaceholdersAndMicrometresAsTheDownloadWritesThem) {
    TImport t;
    t.sch.SetShowMicro(true);
    t.sch.SetMicroSlope(0.5);
    t.sch.SetMicroInter(1000);
    t.sch.SetHumNan(-200);
    const std::string thermo =
        Fmt("@DD%04d%02d%02d00000092", 2024, 3, 5) + DataRec(10, 0, 0x123, 0x190) + Close(0x10);
    // An AD record: hour, minutes, high byte, "ADC", low byte, a sign, the raw temperature.
    const std::string dendro = DateRec(2024, 3, 5) + "@D10000C0ADC4E01900" + Close(0x10);
    const auto log = t.dir.WriteLines("command_2.csv", {">> #@#=91170001", ">> D", "<<" + thermo,
                                                        ">> #@#=92170001", ">> D", "<<" + dendro});
    t.model.ImportCommandLog(log);
    ASSERT_EQ(t.model.ImportedFiles().size(), 2u);
    // 0x92: west of UTC, 12 quarter hours; no moisture, no second and third temperature.
    EXPECT_EQ(t.DataLines(0), (std::vector<std::string>{"0;2024.03.05 10:00;-12;25;-200;-200;-200;"
                                                        "204;0;"}));
    // Count 0x0C4E = 3150: (3150 - 1000) * 0.5 micrometres.
    EXPECT_EQ(t.DataLines(1),
              (std::vector<std::string>{"0;2024.03.05 10:00;4;25;-200;-200;1075;206;0;"}));
}

TEST(ViewerImport, NeedsAParserAndAFile) {
    viewer_test::TScratch dir;
    Tdmd dmd;
    TCalib calib;
    TLogModel model(dmd, calib);
    EXPECT_THROW(model.ImportCommandLog(dir.File("command.csv")), EViewerError);
    TSchrott sch;
    model.SetSch(&sch);
    EXPECT_THROW(model.ImportCommandLog(dir.File("command.csv")), std::runtime_error);
}
