// merge, export --format tidy|wide and summary --stats as a user runs them.
#include "cli_run.h"
#include "viewer_test_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

using viewer_test::ReadFile;
using viewer_test::ReadLines;
using viewer_test::TScratch;

namespace {

// Each test runs with NUVAR_HOME set to its own scratch home folder, and keeps its inputs and
// outputs in a second scratch folder, dir, whose paths the tests pass to RunCli.
class ResearchCli : public ::testing::Test {
protected:
    // The overwrite flag 1 replaces any NUVAR_HOME inherited from the environment. SetUp runs
    // before every test body, so every RunCli in the test sees the fresh folder.
    void SetUp() override { ::setenv("NUVAR_HOME", home.Path().c_str(), 1); }
    TScratch home;
    TScratch dir;

    // Quarter hours from 10:00 on 2 April 2024, one line per entry "t1;hum".
    std::string Quarters(const std::string& name, int first, int count, int mvs = 202) {
        std::vector<std::string> lines;
        // Record i lies i quarter hours after 10:00, at hour 10 + i / 4 and minute i % 4 * 15, and
        // its seventh field is 1000 + i. For i = 9 that gives "9;2024.04.02
        // 12:15;...;1009;202;0;". Starting at first lets two parts overlap or leave a gap. The
        // hour stays below 24 only for i up to 55.
        for (int i = first; i < first + count; ++i) {
            char line[96];
            // snprintf into the 96-byte buffer cuts a longer line short instead of writing past
            // it.
            std::snprintf(line, sizeof line, "%d;2024.04.02 %02d:%02d;4;21.5;-3.0625;22;%d;%d;0;",
                          i, 10 + i / 4, i % 4 * 15, 1000 + i, mvs);
            lines.push_back(line);
        }
        // The path returned by WriteLines is what the tests hand to the CLI as an input file.
        return dir.WriteLines(name, lines);
    }
};

// Our own reading of the research CSV, with the rules R and pandas read it by without options.
struct TCsv {
    // The first line split at commas, and each later line split the same way.
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
};

// Splits at every comma with no quoting, so "a,,b" gives three fields with an empty middle one.
// getline yields nothing after a trailing comma, so one empty field is appended: "a,b," gives
// {"a", "b", ""}. An empty line gives no fields.
std::vector<std::string> SplitComma(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream ss(line);
    for (std::string f; std::getline(ss, f, ',');)
        out.push_back(f);
    if (!line.empty() && line.back() == ',') out.emplace_back();
    return out;
}

// The first line is the header and every further line is a row. A trailing CR is stripped from
// each line, so CRLF files split the same as LF ones. A final newline adds no empty row, because
// getline fails at the end of input.
TCsv ReadCsv(const std::string& text) {
    TCsv csv;
    std::stringstream ss(text);
    std::string line;
    std::getline(ss, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    csv.header = SplitComma(line);
    while (std::getline(ss, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        csv.rows.push_back(SplitComma(line));
    }
    return csv;
}

// True only when strtod consumes the whole string. "21.5" and "-3.0625" pass; "21,5" stops at the
// comma and "x" at its first character, so both fail.
bool IsNumberOrEmpty(const std::string& s) {
    if (s.empty()) return true;
    char* end = nullptr;
    std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size();
}

// Every row as wide as the header, no ";" anywhere, and the named columns numbers with a dot
// or empty.
void ExpectReadable(const TCsv& csv, const std::vector<std::string>& numeric) {
    // ASSERT_EQ returns from this helper alone, so a row of the wrong width ends the checks of
    // later rows while the test goes on.
    for (const auto& row : csv.rows) {
        ASSERT_EQ(row.size(), csv.header.size());
        for (size_t i = 0; i < row.size(); ++i) {
            EXPECT_EQ(row[i].find(';'), std::string::npos) << row[i];
            // Only columns named in numeric are checked as numbers; every other column is checked
            // for ";" only.
            if (std::find(numeric.begin(), numeric.end(), csv.header[i]) != numeric.end()) {
                EXPECT_TRUE(IsNumberOrEmpty(row[i])) << csv.header[i] << ": " << row[i];
            }
        }
    }
}

// A Python that has pandas: the one on the path, else the system's.
std::string PythonWithPandas() {
    // Runs each candidate with "import pandas" and returns the first whose exit status is 0. An
    // empty result makes the test leave out the pandas check.
    for (const char* py : {"python3", "/usr/bin/python3"})
        if (std::system((std::string(py) + " -c 'import pandas' >/dev/null 2>&1").c_str()) == 0)
            return py;
    return {};
}

bool HaveR() {
    // A no-op expression exiting with 0 shows that Rscript is on the path and starts.
    return std::system("Rscript -e 'invisible(0)' >/dev/null 2>&1") == 0;
}

// Part a holds records 0 to 7 (10:00 to 11:45). Part b repeats 6 and 7, jumps to 12 and 13 (13:00,
// 13:15), and ends with a cut line. Records 6 and 7 must be dropped as duplicates, 8 to 11
// reported as one gap of four, and the cut line reported and left out, so 8 + 2 = 10 rows are
// written.
TEST_F(ResearchCli, MergeJoinsOneLoggersFilesAndReports) {
    const auto a = Quarters("data_92170001_2024_04_02_0.csv", 0, 8);
    // A resumed part: two records again, then on after a missing hour.
    std::vector<std::string> b;
    for (int i : {6, 7, 12, 13})
        b.push_back(std::to_string(i) + ";2024.04.02 " + std::to_string(10 + i / 4) + ":" +
                    (i % 4 ? std::to_string(i % 4 * 15) : "00") + ";4;21.5;-3.0625;22;" +
                    std::to_string(1000 + i) + ";202;0;");
    b.push_back("14;2024.04.02 13:");
    const auto bPath = dir.WriteLines("data_92170001_2024_04_02_1.csv", b);
    const auto out = dir.File("merged.csv");

    const auto r = RunCli({"merge", a, bPath, "--out", out, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["rows"], 10);
    EXPECT_EQ(j["duplicatesDropped"], 2);
    EXPECT_EQ(j["conflicts"].size(), 0u);
    ASSERT_EQ(j["gaps"].size(), 1u);
    EXPECT_EQ(j["gaps"][0]["missing"], 4);
    ASSERT_EQ(j["damaged"].size(), 1u);
    EXPECT_EQ(j["damaged"][0]["line"], 5);
    EXPECT_NE(r.err.find("1 damaged line(s) not written"), std::string::npos) << r.err;

    // The merged file reads like any data file.
    const auto lines = ReadLines(out);
    ASSERT_EQ(lines.size(), 10u);
    // Merged rows are numbered afresh from 0. The last row, record 13 of part b, becomes 9, while
    // its time 13:15 and its seventh field 1013 stay.
    EXPECT_EQ(lines.front(), "0;2024.04.02 10:00;4;21.5;-3.0625;22;1000;202;0;");
    EXPECT_EQ(lines.back(), "9;2024.04.02 13:15;4;21.5;-3.0625;22;1013;202;0;");
    const auto sum = RunCli({"summary", out, "--json"});
    ASSERT_EQ(sum.status, 0) << sum.err;
    EXPECT_EQ(nlohmann::json::parse(sum.out)[0]["count"], 10);

    // The human report says the same; an existing output is kept unless forced.
    const auto again = RunCli({"merge", a, bPath, "--out", out});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("--force"), std::string::npos) << again.err;
    const auto human = RunCli({"merge", a, bPath, "--out", out, "--force"});
    ASSERT_EQ(human.status, 0) << human.err;
    for (const char* text : {"10 rows", "Duplicates dropped: 2", "Gaps: 1", "(4 missing)",
                             "Damaged lines (not written): 1",
                             "data_92170001_2024_04_02_1.csv:5: fewer than eight fields"})
        EXPECT_NE(human.out.find(text), std::string::npos) << text << "\n" << human.out;
}

// The ini points SAVEFOLDER at a scratch folder, and merge, given a serial instead of files, takes
// that serial's files from it. Parts 0-2 and 2-4 share record 2, so 3 + 3 - 1 = 5 rows come from
// two inputs.
TEST_F(ResearchCli, MergeBySerialFindsTheSaveFoldersFiles) {
    TScratch save;
    const std::string ini = dir.Write("nuvar.ini", "[OPTIONS]\nSAVEFOLDER=" + save.Path() + "\n");
    auto write = [&](const std::string& name, int first, int count) {
        std::vector<std::string> lines;
        for (int i = first; i < first + count; ++i)
            lines.push_back(std::to_string(i) + ";2024.04.02 1" + std::to_string(i) +
                            ":00;4;20;21;22;1000;202;0;");
        save.WriteLines(name, lines);
    };
    write("data_92170001_2024_04_02_0.csv", 0, 3);
    write("data_92170001_2024_04_02_1.csv", 2, 3);
    write("data_92170002_2024_04_02_0.csv", 0, 9); // another logger's: not an input
    const auto out = dir.File("one.csv");
    const auto r = RunCli({"--ini", ini, "merge", "92170001", "--out", out, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["inputs"].size(), 2u);
    EXPECT_EQ(j["rows"], 5);
    EXPECT_EQ(j["duplicatesDropped"], 1);
    EXPECT_EQ(j["serial"], "92170001");

    // --force keeps the existing one.csv from causing the refusal, so status 1 comes from the
    // unknown serial alone.
    const auto none = RunCli({"--ini", ini, "merge", "92170009", "--out", out, "--force"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("No data files of serial 92170009"), std::string::npos) << none.err;
}

TEST_F(ResearchCli, MergeErrors) {
    const auto a = Quarters("data_92170001_2024_04_02_0.csv", 0, 2);
    const auto other = Quarters("data_92170002_2024_04_02_0.csv", 2, 2);
    // Each case pairs arguments with an exit status and a piece of the stderr text. Status 1 goes
    // with inputs that cannot be merged. Status 2 goes with wrong arguments, including an output
    // equal to an input even under --force.
    struct TCase {
        std::vector<std::string> args;
        int status;
        std::string message;
    } const cases[] = {
        {{"merge", a, other, "--out", dir.File("x.csv")}, 1, "different loggers"},
        {{"merge", a, dir.File("none.csv"), "--out", dir.File("x.csv")}, 1, "No such file"},
        {{"merge", a, "--out", a, "--force"}, 2, "is one of the files to merge"},
        {{"merge", a}, 2, "--out"},
    };
    for (const auto& c : cases) {
        const auto r = RunCli(c.args);
        EXPECT_EQ(r.status, c.status) << c.message << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // A refused merge writes nothing.
    EXPECT_FALSE(std::filesystem::exists(dir.File("x.csv")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("x.csv.part")));
}

TEST_F(ResearchCli, TidyAndWideReadAsPlainCsv) {
    // The second record has an undecoded soil temperature: an empty field, not -100.
    const auto file = dir.WriteLines("data_92170001_2024_04_02_0.csv",
                                     {"0;2024.04.02 10:00;4;21.5;-3.0625;22;1000;202;0;",
                                      "1;2024.04.02 10:15;4;x;-3;22.25;1001;202;0;"});
    // Without --out the export goes to stdout, which is read as CSV here.
    const auto tidyOut = RunCli({"export", file, "--format", "tidy"});
    ASSERT_EQ(tidyOut.status, 0) << tidyOut.err;
    const TCsv tidy = ReadCsv(tidyOut.out);
    EXPECT_EQ(tidy.header, (std::vector<std::string>{"serial", "time_utc", "local_offset",
                                                     "channel", "value", "unit", "flag"}));
    ExpectReadable(tidy, {"serial", "value", "flag"});
    // Two records of four channels make eight tidy rows, the second record filling rows 4 to 7.
    // Row 4 is its soil temperature "x" and row 7 its moisture.
    ASSERT_EQ(tidy.rows.size(), 8u);
    EXPECT_EQ(tidy.rows[0], (std::vector<std::string>{"92170001", "2024-04-02T10:00:00Z", "+01:00",
                                                      "soil_temperature", "21.5", "degC", "0"}));
    EXPECT_EQ(tidy.rows[4][4], ""); // the missing soil temperature
    EXPECT_EQ(tidy.rows[7][3], "moisture");

    const auto wideFile = dir.File("wide.csv");
    const auto wideOut = RunCli({"export", file, "--format", "wide", "--out", wideFile});
    ASSERT_EQ(wideOut.status, 0) << wideOut.err;
    const TCsv wide = ReadCsv(ReadFile(wideFile));
    EXPECT_EQ(wide.header,
              (std::vector<std::string>{"serial", "time_utc", "local_offset",
                                        "soil_temperature_degC", "surface_temperature_degC",
                                        "air_temperature_degC", "moisture_count", "flag"}));
    ExpectReadable(wide, {"serial", "soil_temperature_degC", "surface_temperature_degC",
                          "air_temperature_degC", "moisture_count", "flag"});
    // There is one row per record. Column 3 is soil temperature, empty for the second record;
    // column 5 is air temperature, whose field 22.25 passes through.
    ASSERT_EQ(wide.rows.size(), 2u);
    EXPECT_EQ(wide.rows[1][3], "");
    EXPECT_EQ(wide.rows[1][5], "22.25");

    // With a soil the water content is a column of its own.
    const auto soil = RunCli({"export", file, "--format", "wide", "--soil", "1"});
    ASSERT_EQ(soil.status, 0) << soil.err;
    const TCsv withWater = ReadCsv(soil.out);
    EXPECT_EQ(withWater.header[7], "water_content_percent_vol");
    ExpectReadable(withWater, {"water_content_percent_vol"});

    const auto bad = RunCli({"export", file, "--format", "long"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--format"), std::string::npos) << bad.err;

    // The same files as R and pandas read them without options.
    const std::string tidyFile = dir.Write("tidy.csv", tidyOut.out);
    const std::string python = PythonWithPandas();
    if (!python.empty()) {
        // pandas repeats the checks as it reads the files: the column names, eight tidy rows with
        // one missing float, two wide rows with one missing soil temperature, numeric dtypes from
        // the fourth wide column on, the exact -3.0625, and time_utc parsing as UTC. A failed
        // assert makes python exit nonzero.
        const std::string py = dir.Write(
            "check.py", "import pandas as pd\n"
                        "t = pd.read_csv('" +
                            tidyFile +
                            "')\n"
                            "w = pd.read_csv('" +
                            wideFile +
                            "')\n"
                            "assert list(t.columns) == ['serial', 'time_utc', 'local_offset', "
                            "'channel', 'value',"
                            " 'unit', 'flag'], t.columns\n"
                            "assert len(t) == 8 and t['value'].dtype.kind == 'f' and "
                            "t['value'].isna().sum() == 1\n"
                            "assert len(w) == 2 and w['soil_temperature_degC'].isna().sum() == 1\n"
                            "assert all(w[c].dtype.kind in 'fi' for c in w.columns[3:]), w.dtypes\n"
                            "assert w['surface_temperature_degC'][0] == -3.0625\n"
                            "pd.to_datetime(t['time_utc'], utc=True)\n");
        EXPECT_EQ(std::system((python + " " + py).c_str()), 0) << "pandas";
    }
    const bool r = HaveR();
    if (r) {
        // These are the same checks through read.csv. R counts columns from 1, so w[, 4:ncol(w)]
        // is the fourth column onward, as in the pandas script.
        const std::string rs = dir.Write(
            "check.R",
            "t <- read.csv('" + tidyFile +
                "')\n"
                "w <- read.csv('" +
                wideFile +
                "')\n"
                "stopifnot(identical(names(t), c('serial', 'time_utc', 'local_offset', 'channel',"
                " 'value', 'unit', 'flag')))\n"
                "stopifnot(nrow(t) == 8, is.numeric(t$value), sum(is.na(t$value)) == 1)\n"
                "stopifnot(nrow(w) == 2, sum(is.na(w$soil_temperature_degC)) == 1)\n"
                "stopifnot(all(sapply(w[, 4:ncol(w)], is.numeric)))\n"
                "stopifnot(w$surface_temperature_degC[1] == -3.0625)\n");
        // Rscript's own output is discarded; only its exit status is tested, which is nonzero when
        // a stopifnot fails.
        EXPECT_EQ(std::system(("Rscript " + rs + " >/dev/null").c_str()), 0) << "R";
    }
    // The TCsv checks above have already run. The skip only records that no external reader was
    // tried.
    if (python.empty() && !r) GTEST_SKIP() << "neither pandas nor R here: checked with our reader";
}

// Hourly records from 10:00 to 17:00 with record 5 left out give 7 of the 8 records the span holds
// at a 3600 s step. Completeness is therefore 7 / 8 = 0.875, printed as "87.5%". Soil temperature
// is 10 + i, so min 10 and max 17, all on one day.
TEST_F(ResearchCli, SummaryStats) {
    std::vector<std::string> lines;
    for (int i = 0; i < 8; ++i) {
        if (i == 5) continue; // one missing record
        lines.push_back(std::to_string(i) + ";2024.04.02 1" + std::to_string(i) + ":00;4;" +
                        std::to_string(10 + i) + ";-200;20;1000;202;0;");
    }
    const auto file = dir.WriteLines("data_92170001_2024_04_02_0.csv", lines);
    const auto r = RunCli({"summary", file, "--stats", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["records"], 7);
    EXPECT_EQ(j["expected"], 8);
    EXPECT_EQ(j["stepSeconds"], 3600);
    const auto& soil = j["channels"][0];
    EXPECT_EQ(soil["channel"], "soil_temperature");
    EXPECT_EQ(soil["min"], 10.0);
    EXPECT_EQ(soil["max"], 17.0);
    EXPECT_DOUBLE_EQ(soil["completeness"].get<double>(), 7.0 / 8.0);
    ASSERT_EQ(soil["days"].size(), 1u);
    EXPECT_EQ(soil["days"][0]["day"], "2024-04-02");
    // Every surface temperature is the placeholder: no value at all.
    const auto& surface = j["channels"][1];
    EXPECT_EQ(surface["count"], 0);
    EXPECT_TRUE(surface["mean"].is_null());

    const auto human = RunCli({"summary", file, "--stats"});
    ASSERT_EQ(human.status, 0) << human.err;
    for (const char* text : {"7 records", "soil_temperature", "87.5%", "Daily minimum"})
        EXPECT_NE(human.out.find(text), std::string::npos) << text << "\n" << human.out;
    // --stats with a folder instead of a data file is a usage error, status 2.
    const auto folder = RunCli({"summary", dir.Path(), "--stats"});
    EXPECT_EQ(folder.status, 2);
    EXPECT_NE(folder.err.find("--stats needs a data file"), std::string::npos) << folder.err;
}

} // namespace
