/*
 * Drives nuvar-cli's decode command through RunCli and checks stdout, stderr and the exit status.
 * A decoded record gives 0 with its text or JSON, a refused record or a throwing decoder gives 1,
 * and a usage error gives 2. The JSON cases check that fields carry the record's own member names,
 * such as Serial, PcfError and mvs.
 */
#include "cli_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

TEST(CliDecode, TestFieldTexts) {
    struct Case {
        const char* input;
        const char* shown;
    };
    // The expected text is compared exactly, padding spaces and trailing newline included.
    const Case cases[] = {
        {"@DD2024040214300008", " 2. 4.2024: 14:30: 0 gtm: 2.0\n"},
        {"@D1430123190008FF81", "t1=25.00000, t2=0.50000, t3=-0.50000\n"},
    };
    for (const auto& c : cases) {
        const auto r = RunCli({"decode", c.input});
        EXPECT_EQ(r.status, 0) << c.input;
        EXPECT_EQ(r.out, c.shown) << c.input;
    }
    // Text that is no record, or a record that cannot be decoded: said on stderr, status 1.
    const Case refused[] = {
        {"hello", "Not a logger record"},
        {"@D1430", "Not a logger record"},
        {"@D14301231900G8FF81", "Not a logger record"},
        {"@DD2024023114300008", "Cannot convert yyyy:2024 mm:2 dd:31 to dateTime"},
    };
    for (const auto& c : refused) {
        const auto r = RunCli({"decode", c.input});
        EXPECT_EQ(r.status, 1) << c.input;
        // On refusal nothing at all goes to stdout.
        EXPECT_EQ(r.out, "") << c.input;
        EXPECT_NE(r.err.find(c.shown), std::string::npos) << c.input << ": " << r.err;
    }
    // --as picks the decoder by name instead of by the record's leading characters.
    EXPECT_EQ(RunCli({"decode", "--as", "sheet", "$C900"}).out, "t=-112.00000\n");
}

TEST(CliDecode, JsonUsesRecordFieldNames) {
    auto r = RunCli({"decode", "--as", "header", "--json", "QLR4 ^10[3]%04.02&03#92170001*!"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["DeviceType"], "dNuvar4");
    EXPECT_EQ(j["Serial"], "92170001");
    EXPECT_EQ(j["Fw"], 4);
    EXPECT_EQ(j["Sub"], 2);
    EXPECT_EQ(j["Hw"], 3);
    EXPECT_EQ(j["MemSize"], 3);
    EXPECT_EQ(j["Blocked"], true);

    // The expected ss, PcfError and timezone values are the decoder's own output for this clock
    // text.
    r = RunCli({"decode", "--as", "clock-b", "--json", "@C=2024/04/02,14:30:95+08"});
    ASSERT_EQ(r.status, 0) << r.err;
    j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["ss"], 15);
    EXPECT_EQ(j["PcfError"], 16);
    EXPECT_EQ(j["timezone"], 8);

    r = RunCli({"decode", "--as", "data-line", "--json",
                "0;2024.04.02 14:45;4;21.5;22;-3.0625;1234;202;0;"});
    ASSERT_EQ(r.status, 0) << r.err;
    j = nlohmann::json::parse(r.out);
    // The data-line date comes out in ISO form whatever the input's own date format.
    EXPECT_EQ(j["dateTime"], "2024-04-02T14:45:00");
    EXPECT_EQ(j["t3"], -3.0625);
    EXPECT_EQ(j["hum"], 1234);
    EXPECT_EQ(j["mvs"], 202);

    // Two fields are not enough for a data line.
    r = RunCli({"decode", "--as", "data-line", "--json", "x;y"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Not a data line"), std::string::npos) << r.err;
}

TEST(CliDecode, FailuresAndUsage) {
    // A raising decoder: status 1 and its message on stderr.
    auto r = RunCli({"decode", "--as", "measurement", "Q=01G0;0190;0190;0190;01"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Cannot convert 01G0 to hum"), std::string::npos) << r.err;
    r = RunCli({"decode", "--as", "header", "QLR4 ^1[x]%04.02"});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.err.empty());

    // An unknown --as value, a missing record and an empty command line are all usage errors.
    EXPECT_EQ(RunCli({"decode", "--as", "nonsense", "x"}).status, 2);
    EXPECT_EQ(RunCli({"decode"}).status, 2);
    EXPECT_EQ(RunCli({}).status, 2);
    r = RunCli({"decode", "--help"});
    EXPECT_EQ(r.status, 0);
    // Help goes to stdout with status 0, and it lists the --with-serial option.
    EXPECT_NE(r.out.find("--with-serial"), std::string::npos);
}

} // namespace
