// The readout a technician sees: download progress and the logger's status in plain words.
#include "core/datetime.h"
#include "engine/readout.h"
#include "engine/thr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace nuvar {
namespace {

// One Update call: the address the download has reached, the records read so far, and the time in
// seconds since Begin(0).
struct TStep {
    uint32_t pos;
    int32_t records;
    double t;
};

// One download as a test case. The steps are fed in order, the download is optionally finished,
// and it is then viewed at viewAt. percent, rate, secondsLeft, stalledFor and text are what View
// and ProgressText must give.
struct TProgressCase {
    const char* name;
    std::optional<uint32_t> start; // an address known to be in the range
    uint32_t end;
    std::vector<TStep> steps;
    std::optional<double> finishAt; // the download ended then
    double viewAt;
    int percent;
    double rate;        // -1: not known yet
    double secondsLeft; // -1: not known
    double stalledFor;
    const char* text;
};

// Worked example for the 25 % case. With no start known, the range runs from the first address
// read, 0x0800, to 0x10000. The share read is 0x4000 of 0xF800 bytes, which truncates to 25. The
// rate is (2304-256)/2 = 1024 records/s. What is left is 0xB800 bytes at 0x4000/2 bytes a second,
// which is 5.75 s and shows as "about 6 s".
TEST(DownloadProgress, FollowsADownloadFromStartToEnd) {
    const TProgressCase cases[] = {
        {"start: range announced, nothing read",
         std::nullopt,
         0x10000,
         {},
         std::nullopt,
         0.5,
         0,
         -1,
         -1,
         0,
         "0 %  0 records"},
        {"warming up: no rate from half a second",
         std::nullopt,
         0x10000,
         {{0x0800, 200, 0}, {0x1000, 456, 0.5}},
         std::nullopt,
         0.5,
         3,
         -1,
         -1,
         0,
         "3 %  456 records"},
        {"mid: the first block read is where the range begins",
         std::nullopt,
         0x10000,
         {{0x0800, 256, 0}, {0x4800, 2304, 2}},
         std::nullopt,
         2,
         25,
         1024,
         5.75,
         0,
         "25 %  2304 records  1024 records/s  about 6 s left"},
        {"mid: from 0 when the first record is known to be there",
         0,
         0x10000,
         {{0x0800, 256, 0}, {0x4800, 2304, 2}},
         std::nullopt,
         2,
         28,
         1024,
         5.75,
         0,
         "28 %  2304 records  1024 records/s  about 6 s left"},
        {"resumed from a bookmark: the range starts in the middle of the memory",
         0x8000,
         0x10000,
         {{0x8400, 128, 0}, {0xC000, 2048, 3}},
         std::nullopt,
         3,
         50,
         640,
         3.2,
         0,
         "50 %  2048 records  640 records/s  about 3 s left"},
        {"slowed down: the rate is the last ten seconds', not the whole download's",
         0,
         0x10000,
         {{0x0000, 0, 0}, {0x8000, 4000, 5}, {0x8800, 4250, 15}, {0x9000, 4500, 25}},
         std::nullopt,
         25,
         56,
         25,
         (0x10000 - 0x9000) / (0x800 / 10.0),
         0,
         "56 %  4500 records  25 records/s  about 2 min 20 s left"},
        {"stalled: no new address for six seconds",
         0,
         0x10000,
         {{0x0800, 256, 0}, {0x1000, 512, 1}, {0x1000, 512, 4}},
         std::nullopt,
         7,
         6,
         0,
         -1,
         6,
         "6 %  512 records  no progress for 6 s"},
        {"last block short of the end: not 100 % yet",
         0,
         0x10000,
         {{0x8000, 4096, 0}, {0xFFF8, 8191, 2}},
         std::nullopt,
         2,
         99,
         2047.5,
         8.0 / ((0xFFF8 - 0x8000) / 2.0),
         0,
         "99 %  8191 records  2048 records/s  about 0 s left"},
        {"done: the end reached, the average rate of the whole download",
         0,
         0x10000,
         {{0x8000, 4096, 1}, {0x10000, 8192, 2}},
         4.0,
         30,
         100,
         2048,
         -1,
         0,
         "8192 records in 4 s (2048 records/s)"},
        {"broken off: done, and the percent stays where it stopped",
         0,
         0x10000,
         {{0x4000, 2048, 1}},
         2.0,
         9,
         25,
         1024,
         -1,
         0,
         "2048 records in 2 s (1024 records/s)"},
        {"empty logger: the end is 0 and the first read reaches it",
         std::nullopt,
         0,
         {{0, 0, 0.2}},
         std::nullopt,
         0.2,
         100,
         -1,
         -1,
         0,
         "100 %  0 records"},
    };
    // Each case starts from a fresh TDownloadProgress, so no case depends on an earlier one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TDownloadProgress p;
        p.Begin(0);
        p.SetEnd(c.end);
        // With a known start the percent counts from it. The same steps give 28 % (0x4800 of
        // 0x10000) instead of 25 %. With start 0x8000, the read 0x4000 of the remaining 0x8000 is
        // 50 %.
        if (c.start) p.SetStart(*c.start);
        // In the slowed case only the last ten seconds count: (4500-4250)/10 = 25 records/s.
        // 0x7000 bytes left at 0x800/10 bytes a second is 140 s, shown as "2 min 20 s". In the
        // stalled case the address last changed at t=1, so at t=7 it has stood for 6 s, the rate
        // is 0 and no time left is given.
        for (const auto& s : c.steps)
            p.Update(s.pos, s.records, s.t);
        // Finish takes the last step's record count, or 0 when no step was fed. Its time fixes the
        // average: 8192 records by t=4 is 2048 records/s. A download broken off at 0x4000 keeps
        // its 25 %.
        if (c.finishAt) p.Finish(c.steps.empty() ? 0 : c.steps.back().records, *c.finishAt);
        const TProgressView v = p.View(c.viewAt);
        // Every case sets an end address, so every view is ranged. The empty logger, whose end is
        // 0, still gets 100 %.
        EXPECT_TRUE(v.ranged);
        // The percent is truncated, never rounded up. 0xFFF8 of 0x10000 stays 99 until the end
        // itself is reached.
        EXPECT_EQ(v.percent, c.percent);
        EXPECT_NEAR(v.rate, c.rate, 1e-6);
        EXPECT_NEAR(v.secondsLeft, c.secondsLeft, 1e-6);
        EXPECT_NEAR(v.stalledFor, c.stalledFor, 1e-6);
        EXPECT_EQ(v.done, c.finishAt.has_value());
        EXPECT_EQ(ProgressText(v), c.text);
    }
}

// After Begin(10), the percent counts from the new first address 0x400:
// (0x800-0x400)/(0x2000-0x400) = 1024/7168, which truncates to 14. The elapsed time is measured
// from 10, so 12-10 = 2. Nothing of the earlier start, end or finish remains.
TEST(DownloadProgress, ANewDownloadForgetsThePreviousOne) {
    TDownloadProgress p;
    p.Begin(0);
    p.SetEnd(0x1000);
    p.SetStart(0x800);
    p.Update(0x1000, 256, 3);
    p.Finish(256, 3);
    p.Begin(10);
    p.SetEnd(0x2000);
    p.Update(0x400, 128, 10.5);
    p.Update(0x800, 256, 12);
    const TProgressView v = p.View(12);
    EXPECT_FALSE(v.done);
    EXPECT_TRUE(p.Running());
    EXPECT_EQ(v.percent, 14); // from 0x400, not from the old start 0x800
    EXPECT_NEAR(v.elapsed, 2, 1e-9);
}

// With no SetEnd there is no range, so the text shows only the record count.
TEST(DownloadProgress, WithoutARangeNoPercentIsShown) {
    TDownloadProgress p;
    p.Begin(0);
    p.Update(0x400, 64, 0);
    const TProgressView v = p.View(0);
    EXPECT_FALSE(v.ranged);
    EXPECT_EQ(ProgressText(v), "64 records");
}

// Under a minute the seconds are rounded (59.4 gives 59 s). From a minute the seconds are
// two-digit, and from an hour the minutes are. A negative duration shows as 0 s.
TEST(DurationText, SecondsMinutesHours) {
    const struct {
        double s;
        const char* text;
    } cases[] = {{0, "0 s"},           {0.4, "0 s"},         {59.4, "59 s"},
                 {60, "1 min 00 s"},   {185, "3 min 05 s"},  {3599, "59 min 59 s"},
                 {3600, "1 h 00 min"}, {3720, "1 h 02 min"}, {-3, "0 s"}};
    for (const auto& c : cases)
        EXPECT_EQ(DurationText(c.s), c.text) << c.s;
}

// --- The logger's status ------------------------------------------------------------------

constexpr uint32_t kMax = Thr::MAXADDRESS;

// A logger record with the last written address and the moment it is judged at, the three inputs
// of LoggerInfoFields.
struct TLogger {
    TMereni m;
    uint32_t last = 0x080000; // an eighth of the memory
    TDateTime now = 0;
};

// The baseline each status case changes one thing in. Its clock is 12 s behind now, and its serial
// carries a trailing space the Serial row must trim. Its model text is empty, so it has no Model
// row, and Tobrik holds "x", which must not appear in the text.
TLogger SoilLogger() {
    TLogger l;
    l.now = EncodeDateTime(2026, 1, 1, 12, 0, 0);
    TMereni& m = l.m;
    m.serial = "94000101 ";
    m.DeviceType = dNuvar4;
    m.DeviceName = "QLR";
    m.fw = 1;
    m.sub = 62;
    m.hw = 55;
    m.striska = "";
    m.Adapter = "12345678";
    m.dateTime = l.now - 12.0 / 86400;
    m.gtm = 1;
    m.fMode = 1;
    m.Modes = "Basic";
    m.t1 = 21.5;
    m.t2 = 20.4;
    m.t3 = 19;
    m.hum = 1234;
    m.CapUsed = 13;
    m.Battery = 99;
    m.DevError = dOK;
    m.Tobrik = "x";
    return l;
}

// Returns the value of the first row whose label matches, or nullopt when no row has it.
std::optional<std::string> Field(const std::vector<TInfoField>& f, const std::string& label) {
    const auto it =
        std::find_if(f.begin(), f.end(), [&](const TInfoField& x) { return x.label == label; });
    if (it == f.end()) return std::nullopt;
    return it->value;
}

// A case with a null value demands that the row be absent, not merely empty: a fault-free logger
// has no Sensor problem row, and a thermometer has no Soil moisture row.
TEST(LoggerInfoFields, OneRowPerFieldAndEdge) {
    const struct {
        const char* name;
        void (*change)(TLogger&);
        const char* label;
        const char* value; // nullptr: the row is not there
    } cases[] = {
        {"serial trimmed", [](TLogger&) {}, "Serial", "94000101"},
        {"kind in words", [](TLogger&) {}, "Kind", "soil logger QLR 4"},
        {"thermometer", [](TLogger& l) { l.m.DeviceType = dTermoChron; }, "Kind", "thermometer"},
        {"firmware with its two-digit sub-version", [](TLogger& l) { l.m.sub = 5; }, "Firmware",
         "1.05, hardware 55"},
        {"logger clock behind the PC", [](TLogger&) {}, "Logger clock",
         "2026-01-01 11:59:48 UTC (12 s behind the PC)"},
        {"logger clock within 5 s is right", [](TLogger& l) { l.m.dateTime = l.now + 3.0 / 86400; },
         "Logger clock", "2026-01-01 12:00:03 UTC (right)"},
        {"logger clock not read", [](TLogger& l) { l.m.dateTime = 0; }, "Logger clock", "unknown"},
        {"time zone east", [](TLogger&) {}, "Time zone", "UTC+1"},
        {"time zone west", [](TLogger& l) { l.m.gtm = -3; }, "Time zone", "UTC-3"},
        {"time zone without a clock", [](TLogger& l) { l.m.dateTime = 0; }, "Time zone", "unknown"},
        {"model with its memory code", [](TLogger& l) { l.m.striska = "14[4]"; }, "Model",
         "14, memory code 4"},
        {"no model text, no row", [](TLogger&) {}, "Model", nullptr},
        {"temperature with one decimal, as the window shows it", [](TLogger& l) { l.m.t2 = 20.25; },
         "Temperature 2", "20.2 \u00B0C"},
        {"mode with its rhythm", [](TLogger&) {}, "Measuring mode", "Basic (every 15 min)"},
        {"hourly mode", [](TLogger& l) { l.m.fMode = 0; }, "Measuring mode", "Hourly (every hour)"},
        {"mode that does not measure", [](TLogger& l) { l.m.fMode = 0x82; }, "Measuring mode",
         "Meteo, measuring off"},
        {"mode not decodable", [](TLogger& l) { l.m.fMode = 255; }, "Measuring mode", "unknown"},
        {"temperature in degrees", [](TLogger&) {}, "Temperature 2", "20.4 \u00B0C"},
        {"temperature not read", [](TLogger& l) { l.m.t3 = -100; }, "Temperature 3", "not read"},
        {"channel the kind lacks", [](TLogger& l) { l.m.t2 = -200; }, "Temperature 2", nullptr},
        {"thermometer's one temperature", [](TLogger& l) { l.m.DeviceType = dTermoChron; },
         "Temperature", "21.5 \u00B0C"},
        {"moisture as a raw count", [](TLogger&) {}, "Soil moisture", "1234 (raw count)"},
        {"no moisture on a thermometer", [](TLogger& l) { l.m.DeviceType = dTermoChron; },
         "Soil moisture", nullptr},
        {"dendrometer in micrometres",
         [](TLogger& l) {
             // A dendrometer shows its AD value in micrometres instead of the moisture count.
             l.m.DeviceType = dAdMicro;
             l.m.ADVal = 812;
         },
         "Dendrometer", "812 \u00B5m"},
        {"memory with the day it is full", [](TLogger&) {}, "Memory used",
         "13 % (full on 2038-12-13)"},
        {"memory empty, hourly",
         [](TLogger& l) {
             // Address 0 means nothing is written yet, so the fill date is counted over the whole
             // memory at the hourly rhythm.
             l.last = 0;
             l.m.CapUsed = 0;
             l.m.fMode = 0;
         },
         "Memory used", "0 % (full on 2083-06-03)"},
        {"memory full",
         [](TLogger& l) {
             // At the highest address no date is given, only "(full)".
             l.last = kMax;
             l.m.CapUsed = 100;
         },
         "Memory used", "100 % (full)"},
        {"no rhythm: measuring off", [](TLogger& l) { l.m.fMode = 0x81; }, "Memory used",
         "13 % (not filling: measuring is off)"},
        {"no rhythm: Kelmor", [](TLogger& l) { l.m.fMode = 0x28; }, "Memory used", "13 %"},
        {"NB-IoT logger: no memory scan", [](TLogger& l) { l.m.Is97 = true; }, "Memory used",
         "unknown"},
        {"battery estimate", [](TLogger&) {}, "Battery", "99 % (estimate)"},
        {"battery unknown", [](TLogger& l) { l.m.Battery = 0; }, "Battery", "unknown"},
        {"battery run down past 0", [](TLogger& l) { l.m.Battery = 250; }, "Battery",
         "empty (estimate)"},
        {"no fault, no fault row", [](TLogger&) {}, "Sensor problem", nullptr},
        {"moisture below the minimum", [](TLogger& l) { l.m.DevError = dHumError; },
         "Sensor problem", "soil moisture count below the accepted minimum"},
        {"days in use", [](TLogger& l) { l.m.APCDays = 730; }, "Measuring for", "730 days"},
    };
    // The logger is built anew for each case, so one change never leaks into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TLogger l = SoilLogger();
        c.change(l);
        const auto fields = LoggerInfoFields(l.m, l.last, l.now);
        const auto got = Field(fields, c.label);
        if (c.value == nullptr) {
            // *got is only read when the row exists, because the message is streamed only when the
            // check fails.
            EXPECT_FALSE(got.has_value()) << *got;
        } else {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, c.value);
        }
    }
}

// The lines must not show record field names or state names, only plain words.
TEST(LoggerInfoFields, NoRecordFieldOrStateNamesInTheLines) {
    TLogger l = SoilLogger();
    l.m.striska = "";
    const std::string text = InfoFieldLines(LoggerInfoFields(l.m, l.last, l.now));
    for (const char* word : {"Tobrik", "striska", "gtm", "APCDate", "DevError", "dOK", "CapUsed",
                             "dNuvar", "fMode", "t1", "hum"})
        EXPECT_EQ(text.find(word), std::string::npos) << word << " in\n" << text;
    // Labels aligned: every value starts in the same column.
    EXPECT_NE(text.find("Serial          94000101\n"), std::string::npos) << text;
    // Labels are padded to 16 columns: "Serial" (6) takes 10 spaces, and "Measuring mode" (14)
    // takes 2.
    EXPECT_NE(text.find("Measuring mode  Basic"), std::string::npos) << text;
}

// Each case checks the fill date from the free bytes above the last address and the mode's rhythm.
// In Basic a day takes 97 cells of 8 bytes, which is 776 bytes, so 7760 free bytes give ten days.
// Modes 0x81 (measuring off) and 0x28 (no rhythm) give 0. A full memory gives the present moment
// itself.
TEST(MemoryFullDate, RhythmAndFreeCells) {
    const TDateTime now = EncodeDateTime(2026, 1, 1);
    // 97 cells a day in Basic: 96 measurements and the midnight date record.
    EXPECT_NEAR(MemoryFullDate(0x400000 - 97 * 8 * 10, 1, now), now + 10, 1e-9);
    EXPECT_EQ(MemoryFullDate(0x1000, 0x81, now), 0);
    EXPECT_EQ(MemoryFullDate(0x1000, 0x28, now), 0);
    EXPECT_EQ(MemoryFullDate(0x400000, 1, now), now);
}

// Raw EEPROM items are read as hex, with or without a leading "$", so "$00A0F8" gives 0xA0F8.
// Derived items such as the _LO day count, rsrp and sinr are read as decimal, so "266" gives 266
// and not 0x266. Identifiers such as qlr_id and the ICCID are never numbers, even when their
// digits would parse.
TEST(EepromItemNumber, HexRawItemsDecimalDerivedOnesTextIdentifiers) {
    const struct {
        const char* name;
        const char* value;
        bool number;
        double want;
    } cases[] = {
        {"qlr_status", "02", true, 2},
        {"nb_bookm", "$00A0F8", true, 0xA0F8},
        {"nb_eutran", "01A2B3C4", true, 0x01A2B3C4},
        {"qlr_days_LO", "266", true, 266},
        {"nb_rsrp", "-97", true, -97},
        {"nb_sinr", "4.6", true, 4.6},
        {"nb_broadcast_LO", "789258", true, 789258},
        {"qlr_id", "97000501", false, 0},
        {"nb_qccid", "89420123456789012345", false, 0},
        {"nb_qcsq", "09712010", false, 0},
        {"nb_finalday", "250501", false, 0},
        {"nb_bookm", "$", false, 0},
        {"qlr_bat", "", false, 0},
        {"nb_slot", "0G1Z", false, 0},
        {"nb_rsrq", "n/a", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " = " + c.value);
        // got is only checked when the item is a number. An empty value, a bare "$", a non-hex
        // digit or "n/a" must all return false.
        double got = 0;
        ASSERT_EQ(EepromItemNumber(c.name, c.value, got), c.number);
        if (c.number) {
            EXPECT_DOUBLE_EQ(got, c.want);
        }
    }
}

} // namespace
} // namespace nuvar
