/*
 * Runs the command-line tool in process through RunCli and checks its exit status, standard output
 * and standard error for each command. The fixture gives every test an empty home folder, so no
 * settings file applies, and a scratch folder for data files. Status 2 marks bad arguments and
 * status 1 bad or unsuitable input, as the error cases show. Results are checked against the JSON,
 * the CSV files written and, for averaging, against the same model driven directly.
 */
#include "cli_run.h"
#include "viewer_test_util.h"

#include "core/datetime.h"
#include "core/format.h"
#include "store/data_module.h"
#include "viewer/log_model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>

using viewer_test::ReadLines;
using viewer_test::TScratch;

namespace {

// A home of its own: no settings file, so every default applies.
class ViewerCli : public ::testing::Test {
protected:
    // The variable stays set for the whole process, so every test must point it at its own fresh
    // home before any command runs.
    void SetUp() override { ::setenv("NUVAR_HOME", home.Path().c_str(), 1); }
    TScratch home;
    TScratch dir;

    // Four quarter hours of one hour with the counts given.
    std::string HourFile(const std::string& name, std::vector<int> counts, int mvs = 202) {
        // With four counts the stamps are 10:10, 10:25, 10:40 and 10:55 and the first temperatures
        // 20 to 23; a fifth would give the minute 70, so callers pass at most four.
        std::vector<std::string> lines;
        for (size_t i = 0; i < counts.size(); ++i)
            lines.push_back(std::to_string(i) + ";2024.04.02 10:" + std::to_string(10 + i * 15) +
                            ";4;2" + std::to_string(i) + ";22;23;" + std::to_string(counts[i]) +
                            ";" + std::to_string(mvs) + ";0;");
        return dir.WriteLines(name, lines);
    }
};

// Splits on ';' keeping empty fields and always adding the text after the last separator, so
// "a;;b;" gives four fields, the last one empty.
std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> out;
    size_t s = 0;
    for (size_t p; (p = line.find(';', s)) != std::string::npos; s = p + 1)
        out.push_back(line.substr(s, p - s));
    out.push_back(line.substr(s));
    return out;
}

} // namespace

// Each command must answer --help with success and name at least one option.
TEST_F(ViewerCli, EveryCommandHasHelp) {
    for (const char* cmd :
         {"summary", "export", "average", "calibrate", "validate", "fix-time", "import-log"}) {
        const auto r = RunCli({cmd, "--help"});
        EXPECT_EQ(r.status, 0) << cmd;
        EXPECT_NE(r.out.find("--"), std::string::npos) << cmd;
    }
}

TEST_F(ViewerCli, UsageAndInputErrors) {
    const auto file = HourFile("data_92170001.csv", {2000, 2000});
    // A data file with no lines at all, for the cases where nothing is there to process.
    const auto empty = dir.WriteLines("data_92170002.csv", {});
    struct TCase {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    // Bad arguments exit with 2 and input that cannot be used with 1; each message is matched as a
    // substring of standard error.
    const TCase cases[] = {
        {{"average", file}, 2, "--windows"},
        {{"summary", dir.File("nothing")}, 1, "No such file or folder"},
        {{"export", file, "--from", "02.04.2024"}, 2, "YYYY-MM-DD"},
        {{"export", file, "--from", "2024-04-03", "--to", "2024-04-02"}, 2, "is after --to"},
        {{"export", file, "--soil", "Clay"}, 1, "Unknown soil: Clay"},
        {{"validate", file}, 1, "data count <2"},
        {{"validate", file, "--now", "now"}, 2, "--now"},
        // A pattern that would write the copies without their time stamps.
        {{"fix-time", file, "--format", "qqq"}, 2, "does not keep the date and time"},
        {{"fix-time", file, "--format", "hh:nn"}, 2, "does not keep the date and time"},
        // Text that is no token would be written as it stands, or as a number.
        {{"fix-time", file, "--format", "%Y.mm.dd hh:nn"}, 2, "\"%\" is no date-time token"},
        {{"fix-time", file, "--format", "yyyy.mm.dd hh:nn 'h"}, 2, "no date-time token"},
        // A folder where one file is wanted is named, not read as a file.
        {{"export", dir.Path()}, 1, "A folder, not a file"},
        {{"average", dir.Path(), "--windows", "4"}, 1, "A folder, not a file"},
        {{"validate", dir.Path()}, 1, "A folder, not a file"},
        {{"import-log", dir.Path()}, 1, "A folder, not a file"},
        // Nothing to convert or import is said, not passed over as a success.
        {{"calibrate", home.Path(), "--soil", "Sand"}, 1, "No data files (data_*.csv)"},
        {{"fix-time", home.Path()}, 1, "No data files (data_*.csv)"},
        {{"calibrate", empty, "--soil", "Sand"}, 1, "No records to convert"},
        {{"average", empty, "--windows", "4"}, 1, "No records to average"},
        {{"import-log", file}, 1, "No downloaded records in the command log"},
    };
    for (const auto& c : cases) {
        const auto r = RunCli(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[0] << ": " << r.err;
    }
}

// The first file has mvs 205 and the second mvs 202, so the summary spans two device kinds.
TEST_F(ViewerCli, SummaryOfAFolder) {
    HourFile("data_92170001_2024_04_02_0.csv", {1, 2, 3, 4}, 205);
    dir.WriteLines("data_92170002_2024_04_02_0.csv", {"0;2024.04.02 10:00;4;1;2;3;4;202;0;"});
    const auto r = RunCli({"summary", dir.Path(), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // ordered_json keeps the keys in output order, so the key list below checks their order as
    // well as their names.
    const auto j = nlohmann::ordered_json::parse(r.out);
    ASSERT_EQ(j.size(), 2u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j[0].items())
        keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"index", "fileName", "count", "dataFrom", "dataInto",
                                        "created", "serial", "devType", "devId", "cutLastLine"}));
    EXPECT_EQ(j[0]["count"], 4);
    EXPECT_EQ(j[0]["dataFrom"], "2024-04-02T10:10:00");
    EXPECT_EQ(j[0]["dataInto"], "2024-04-02T10:55:00");
    EXPECT_EQ(j[0]["devId"], "denH");
    EXPECT_EQ(j[1]["count"], 0);
    EXPECT_TRUE(j[1]["dataFrom"].is_null());
}

TEST_F(ViewerCli, SummaryWarnsOfACutLastLine) {
    HourFile("data_92170001_2024_04_02_0.csv", {1, 2, 3, 4});
    // Write adds no line end, so this file stops in the middle of its second record.
    const auto cut = dir.Write("data_92170002_2024_04_02_0.csv",
                               "0;2024.04.02 10:00;4;1;2;3;4;202;0;\r\n1;2024.04.02 10:1");
    // The warning must go to standard error in both output modes and must name only the cut file.
    for (const bool json : {false, true}) {
        std::vector<std::string> args{"summary", dir.Path()};
        if (json) args.push_back("--json");
        const auto r = RunCli(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("data_92170002_2024_04_02_0.csv: the last line has no line end"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("data_92170001"), std::string::npos) << r.err;
        if (json) {
            const auto j = nlohmann::json::parse(r.out);
            EXPECT_EQ(j[0]["cutLastLine"], false);
            EXPECT_EQ(j[1]["cutLastLine"], true);
        }
    }
    const auto one = RunCli({"summary", cut});
    EXPECT_NE(one.err.find("the last line has no line end"), std::string::npos) << one.err;
}

TEST_F(ViewerCli, ExportWithSoil) {
    // Counts 2000, 50 and 49 are the cases from the conversion tests: full value, at the air count
    // and below it.
    const auto file = HourFile("data_92170001.csv", {2000, 50, 49});
    struct TCase {
        std::vector<std::string> extra;
        std::vector<std::string> vol;
    };
    // Without a soil the column stays empty; with air 50 only 2000 converts (20.0); soil 9 with
    // the shift gives 30.3 and, for 50, 0.02 rounded to 0.0, while 49 stays empty.
    const TCase cases[] = {
        {{}, {"", "", ""}},
        {{"--soil", "Sand", "--air", "50"}, {"20.0", "", ""}},
        {{"--soil", "9", "--shift"}, {"30.3", "0.0", ""}}, // the shift is not clamped: 0.02 %
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"export", file};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto r = RunCli(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> vols;
        for (size_t p = 0, e; (e = r.out.find('\n', p)) != std::string::npos; p = e + 1) {
            const auto f = Fields(r.out.substr(p, e - p));
            // Eight fields, since each exported row ends with ';', and the water content is the
            // seventh.
            ASSERT_EQ(f.size(), 8u);
            vols.push_back(f[6]);
        }
        EXPECT_EQ(vols, c.vol);
    }
    const auto out = dir.File("rows.csv");
    // A start after every record writes a file with no rows rather than failing.
    ASSERT_EQ(RunCli({"export", file, "--from", "2024-04-03", "--out", out}).status, 0);
    EXPECT_TRUE(ReadLines(out).empty());

    // mvs 205 marks a device that cannot be calibrated, so asking for a soil fails with status 1.
    const auto ad = HourFile("data_92170003.csv", {2000, 2000}, 205);
    const auto r = RunCli({"export", ad, "--soil", "Sand"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("This device cannot be calibrated"), std::string::npos);
}

TEST_F(ViewerCli, AverageMedianOfAnHour) {
    // Counts 4, 1, 3, 2 in one hour: the mean 2.5 is written rounded as 3, and the median of 1, 2,
    // 3, 4 is (2 + 3) / 2 = 2.5.
    const auto file = HourFile("data_92170001_2024_04_02_0.csv", {4, 1, 3, 2});
    const auto out = dir.File("avg.csv");
    auto r = RunCli({"average", file, "--windows", "24", "--out", out});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = ReadLines(out);
    ASSERT_EQ(lines.size(), 1u);
    const auto f = Fields(lines[0]);
    ASSERT_EQ(f.size(), 11u);
    EXPECT_EQ(f[1], "2024.04.02 10:30");
    EXPECT_EQ(f[2], "21.5"); // mean of 20..23
    EXPECT_EQ(f[5], "3");    // mean count 2.5, rounded
    EXPECT_EQ(f[9], "2.5");  // median count
    EXPECT_EQ(f[10], "0");

    // Without --out the averaged file goes beside the source, named after its serial, and its path
    // is printed.
    r = RunCli({"average", file, "--windows", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(dir.Path() + "/avg_92170001_"), std::string::npos) << r.out;
}

// average feeds the records into the windows while it reads them; the rows must be those of
// averaging a whole load afterwards, on a file with a hole, duplicates and suspect values.
TEST_F(ViewerCli, AverageWhileReadingEqualsAveragingTheWholeLoad) {
    using namespace nuvar;
    const TDateTime start = EncodeDateTime(2024, 4, 2, 14, 45);
    // Records 699, 1399, 2099 and 2799 repeat the stamp before them, every record after 1500 is
    // moved later, and records 900, 1801 and 2702 carry -85 and count 3 as suspect values.
    auto lines = viewer_test::Series(3000, start, viewer_test::kQuarter, [](int i, TDateTime t) {
        if (i % 700 == 699) t -= viewer_test::kQuarter; // a duplicate time stamp
        if (i > 1500) t += 0.4;                         // a hole of hours
        const bool suspect = i % 901 == 900;
        return std::to_string(i) + ";" + FormatDateTime("yyyy.mm.dd hh:nn", t) + ";4;" +
               (suspect ? std::string("-85") : FormatGeneral(10 + (i * 7 % 23) / 16.0)) + ";2.5;" +
               std::to_string(i % 5) + ";" + std::to_string(suspect ? 3 : 900 + i % 71) + ";202;0;";
    });
    lines[40] = "";
    const auto file = dir.WriteLines("data_92170001_2024_04_02_0.csv", lines);
    for (const int windows : {1, 5, 24, 96}) {
        SCOPED_TRACE(windows);
        Tdmd dmd;
        TCalib calib;
        TLogModel model(dmd, calib);
        std::vector<TMereni> records;
        // The callback collects every record as it is read, giving the whole load to average
        // afterwards.
        model.Events.AddToGraph = [&](const TMereni& m) { records.push_back(m); };
        model.LoadDataFile(file, false, -1, -1);
        ASSERT_EQ(records.size(), 2999u);
        model.SetShowStatistics(true);
        model.SetIsAverage(true);
        model.InitAVG();
        for (const TMereni& r : records) {
            // Only the raw fields are copied into a fresh record, and these are what the windows
            // are fed.
            TMereni m;
            m.DeviceType = r.DeviceType;
            m.dateTime = r.dateTime;
            m.t1 = r.t1;
            m.t2 = r.t2;
            m.t3 = r.t3;
            m.hum = r.hum;
            m.mvs = r.mvs;
            model.AddMereniToAvg(m, windows);
        }
        // The last open window must be closed and saved before the rows are written out.
        model.FinishAvgAndSave(windows);
        const auto expected = dir.File("expected.csv");
        model.SaveRows(expected);

        const auto out = dir.File("avg.csv");
        const auto r =
            RunCli({"average", file, "--windows", std::to_string(windows), "--out", out});
        ASSERT_EQ(r.status, 0) << r.err;
        // Requiring more than one row (more than ten for the narrow windows) keeps the comparison
        // from passing on two empty files.
        EXPECT_GT(ReadLines(out).size(), windows == 1 ? 1u : 10u);
        // The files must match byte for byte, number formatting included.
        EXPECT_EQ(viewer_test::ReadFile(out), viewer_test::ReadFile(expected));
    }
}

TEST_F(ViewerCli, CalibrateAndFixTimeWriteConvCopies) {
    HourFile("data_92170001.csv", {2000, 10});
    // A blank line in the source stays a blank line in both copies.
    dir.WriteLines("data_92170002.csv", {"0;13.04.2024 14:45:00;4;21,5;22;-3,0625;1234;202;0;", "",
                                         "1;14.04.2024 14:45:00;4;21,5;22;-3,0625;1234;202;0;"});
    auto r = RunCli({"calibrate", dir.Path(), "--soil", "'Sand'"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The water content 20.0 is written after the count and the flag column is dropped in the
    // calibrated layout.
    EXPECT_EQ(ReadLines(dir.File("conv_data_92170001.csv"))[0],
              "0;2024.04.02 10:10;4;20;22;23;2000;20.0;202;");
    const auto calibrated = ReadLines(dir.File("conv_data_92170002.csv"));
    ASSERT_EQ(calibrated.size(), 3u);
    EXPECT_EQ(calibrated[1], "");

    // The calibrated copy is not replaced by the time conversion unasked.
    const std::vector<std::string> fixTime = {"fix-time", dir.File("data_92170002.csv"), "--format",
                                              "dd.mm.yyyy hh:nn"};
    // fix-time writes to the same conv_ name, so without --force it must refuse and leave the
    // calibrated copy unchanged.
    r = RunCli(fixTime);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("conv_data_92170002.csv exists and was not overwritten"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ReadLines(dir.File("conv_data_92170002.csv")), calibrated);
    auto forced = fixTime;
    forced.push_back("--force");
    // Forced, it reports 2 rows for three lines, since the blank line is copied but not counted,
    // and it writes decimal points and drops the seconds, as the pattern asks.
    r = RunCli(forced);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "2 rows written to " + dir.File("conv_data_92170002.csv") + "\n");
    EXPECT_EQ(ReadLines(dir.File("conv_data_92170002.csv")),
              (std::vector<std::string>{"0;13.04.2024 14:45;4;21.5;22;-3.0625;1234;202;0;", "",
                                        // The index is the line's place in the source.
                                        "2;14.04.2024 14:45;4;21.5;22;-3.0625;1234;202;0;"}));
}

// Only soil-moisture loggers have a water content; the others are named and skipped.
TEST_F(ViewerCli, CalibrateOnlySoilLoggers) {
    // A soil logger, a dendrometer and a thermometer with mvs 202, 205 and 204.
    HourFile("data_92170001.csv", {2000, 2000}, 202);
    HourFile("data_92170002.csv", {2000, 2000}, 205);   // dendrometer
    HourFile("data_92170003.csv", {-9999, -9999}, 204); // thermometer
    // Skipping unsuitable files is not a failure when at least one file converts.
    auto r = RunCli({"calibrate", dir.Path(), "--soil", "Sand"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "2 rows written to " + dir.File("conv_data_92170001.csv") + "\n");
    for (const char* skipped : {"data_92170002.csv", "data_92170003.csv"}) {
        EXPECT_NE(r.err.find(std::string(skipped) + ": This device cannot be calibrated"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.File(std::string("conv_") + skipped)));
    }

    // Named alone, an unsuitable file is an error, and a folder where no file converts is one too.
    r = RunCli({"calibrate", dir.File("data_92170002.csv"), "--soil", "Sand"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("This device cannot be calibrated"), std::string::npos) << r.err;
    TScratch dendros;
    dendros.WriteLines("data_92170004.csv", {"0;2024.04.02 10:00;4;1;2;3;4;205;0;"});
    r = RunCli({"calibrate", dendros.Path(), "--soil", "Sand"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No data file in the folder was converted"), std::string::npos) << r.err;
}

TEST_F(ViewerCli, ValidateWithDuplicatesAndSuspects) {
    const auto file = dir.WriteLines("data_92170001_2024_04_02_0.csv",
                                     {"0;2024.04.02 10:00:00;4;20;20;20;500;202;0;",
                                      "1;2024.04.02 10:15:00;4;20;20;20;5;202;0;",
                                      "2;2024.04.02 10:15:00;4;20;20;20;500;202;0;",
                                      "3;2024.04.02 10:30:00;4;20;20;20;500;202;0;"});
    // --now fixes the present time, so the age of the last event is 10 minutes on every run.
    const auto r =
        RunCli({"validate", file, "--json", "--now", "2024-04-02T10:40:00", "--mode", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::ordered_json::parse(r.out);
    std::vector<std::string> lines;
    for (const auto& e : j)
        lines.push_back(e["Subject"].get<std::string>() + (e["passed"] ? " ok: " : " failed: ") +
                        e["Detail"].get<std::string>());
    // One duplicate at 10:15 and one record with count 5 must fail their checks; the rest pass,
    // and the duplicates are removed into a copy whose name starts with '_'.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Last event ok: before 10 min.",
                         "Last saved event ok: before 10 min.",
                         "Between measures ok: 15 min",
                         "Missing data ok: 0 holes in data",
                         "Redundant data failed: 1 duplicit events",
                         "Redundant data ok: Remove duplicities: /_data_92170001_2024_04_02_0.csv",
                         "Suspect T or Hum failed: 1 events",
                     }));
    ASSERT_EQ(j[6]["events"].size(), 1u);
    EXPECT_EQ(j[6]["events"][0]["hum"], 5);
    // The copy without the duplicate keeps three of the four lines.
    EXPECT_EQ(ReadLines(dir.File("_data_92170001_2024_04_02_0.csv")).size(), 3u);
}

TEST_F(ViewerCli, ImportLog) {
    // Two replies of one data record each, for two loggers.
    const std::string reply =
        "<<@DD2024030500000004@D1000123190008FF80=$000010;D;2024/03/05,12:00:00+04";
    // Each logger number line is followed by a request and the same reply, so each of the two
    // loggers gets a data file of its own.
    const auto log = dir.WriteLines(
        "command_x.csv", {">> #@#=92170001", ">> D", reply, ">> #@#=92170002", ">> D", reply});
    TScratch out;
    const auto r = RunCli({"import-log", log, "--save-folder", out.Path()});
    ASSERT_EQ(r.status, 0) << r.err;
    // Both files are written into --save-folder and their paths are printed.
    EXPECT_NE(r.out.find(out.Path() + "/data_92170001_"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(out.Path() + "/data_92170002_"), std::string::npos) << r.out;
}

// The water content of a chosen soil is a channel of the statistics, as the export converts it.
TEST_F(ViewerCli, SummaryStatsWithSoil) {
    const auto file = HourFile("data_92170001.csv", {2000, 2000, 3000});
    // The soil is given in lower case and without quotes, yet the JSON reports it as "Sand".
    const auto r = RunCli({"summary", file, "--stats", "--json", "--soil", "sand"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Water content is the last channel and counts all three records.
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["soil"], "Sand");
    const auto& last = j["channels"].back();
    ASSERT_EQ(last["channel"], "water_content");
    EXPECT_EQ(last["count"], 3);
    // The export's water content of the same file and soil.
    const auto rows = RunCli({"export", file, "--soil", "sand"});
    ASSERT_EQ(rows.status, 0) << rows.err;
    std::vector<double> vol;
    // The export rounds to one decimal, hence the tolerance of 0.05 on the minimum and maximum.
    for (size_t p = 0, e; (e = rows.out.find('\n', p)) != std::string::npos; p = e + 1)
        vol.push_back(std::stod(Fields(rows.out.substr(p, e - p))[6]));
    ASSERT_EQ(vol.size(), 3u);
    EXPECT_NEAR(last["min"].get<double>(), std::min({vol[0], vol[1], vol[2]}), 0.05);
    EXPECT_NEAR(last["max"].get<double>(), std::max({vol[0], vol[1], vol[2]}), 0.05);
    // Counts 2000 and 3000 differ, so the minimum and maximum must differ as well.
    EXPECT_LT(last["min"].get<double>(), last["max"].get<double>());

    const auto human = RunCli({"summary", file, "--stats", "--soil", "Sand"});
    ASSERT_EQ(human.status, 0) << human.err;
    EXPECT_NE(human.out.find("water_content"), std::string::npos) << human.out;
    EXPECT_NE(human.out.find("soil Sand"), std::string::npos) << human.out;

    struct TCase {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    // An unknown soil and an uncalibratable device are input errors with status 1, while --soil
    // without --stats is a usage error with status 2.
    const TCase cases[] = {
        {{"summary", file, "--stats", "--soil", "Clay"}, 1, "Unknown soil: Clay"},
        {{"summary", HourFile("data_92170003.csv", {2000}, 205), "--stats", "--soil", "Sand"},
         1,
         "This device cannot be calibrated"},
        {{"summary", file, "--soil", "Sand"}, 2, "--soil and --air go with --stats"},
    };
    for (const auto& c : cases) {
        const auto e = RunCli(c.args);
        EXPECT_EQ(e.status, c.status) << c.message;
        EXPECT_NE(e.err.find(c.message), std::string::npos) << e.err;
    }
}
