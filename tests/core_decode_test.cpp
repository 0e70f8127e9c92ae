/*
 * Checks how logger replies and files are turned into values: number and address fields, 12-bit
 * temperatures, two clock-reply variants, device and firmware headers, measurement replies, data
 * lines, floats with either decimal separator, mode codes, memory pointer replies and the memory
 * overflow check. Most tests are tables of input text and expected fields. Many start a record
 * from stale values, so the tests show which fields a decoder resets and which it keeps. The
 * firmware-file tests point NUVAR_HOME at a folder of their own, so relative names resolve there,
 * and restore the variable afterwards. The overflow test drives the check through a scripted send
 * function that answers one command at a time.
 */
#include "core/datetime.h"
#include "core/decode.h"
#include "core/memory_reply.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace nuvar {
namespace {

namespace fs = std::filesystem;

// Each call takes a 1-based start and a length: HexByteAt("1A", 1, 2) reads "1A" as hex and gives
// 26, while the same text read as decimal fails and gives 0.
TEST(DecodeNumbers, FixedPositions) {
    EXPECT_EQ(HexByteAt("1A", 1, 2), 26);
    EXPECT_EQ(DecByteAt("1A", 1, 2), 0);
    // "300" parses, but as a byte it wraps: 300 - 256 = 44.
    EXPECT_EQ(DecByteAt("x300", 2, 3), 44); // taken as a byte
    EXPECT_EQ(DecByteAt("12", 3, 2), 0);    // past the end
    EXPECT_EQ(HexByteAt("$1A", 1, 3), 0);   // "$" is put in front: "$$1A"
    EXPECT_EQ(HexByteAt("1FF", 1, 3), 0xFF);
    // Eight hex digits fill 32 bits, so 0xFFFFFFFF read as a signed int comes out as -1.
    EXPECT_EQ(HexIntAt("=FFFFFFFF", 2, 8), -1);
    EXPECT_EQ(HexIntAt("=0x10", 2, 4), 0);
    EXPECT_EQ(HexIntAt("=7fff", 2, 4), 0x7FFF);
    EXPECT_EQ(DecIntAt("2024.03", 1, 4), 2024);
    // The expected value for a decimal field that fails or is empty is 2000, not 0, as the next
    // row shows too.
    EXPECT_EQ(DecIntAt("20x4.03", 1, 4), 2000);
    EXPECT_EQ(DecIntAt("", 1, 4), 2000);
    EXPECT_EQ(SerialToInt("92170001"), 92170001);
    // A serial with hex letters still converts ("1A" gives 26); text that is no number gives 0.
    EXPECT_EQ(SerialToInt("1A"), 26);
    EXPECT_EQ(SerialToInt("nope"), 0);
    EXPECT_EQ(SerialToInt(""), 0);
}

// Reads the hex digits after "=", with or without "$"; any bad digit, missing digits or missing
// "=" gives 0.
TEST(DecodeNumbers, AddressReply) {
    struct Case {
        std::string_view reply;
        int32_t addr;
    };
    const Case cases[] = {
        {"@P=$001F40", 0x001F40},
        {"@P=3FFFF8", 0x3FFFF8},
        {"@B=$801000", 0x801000},
        {"@P=$00zz40", 0},
        {"@P=", 0},
        {"no equals sign", 0},
        {"=$", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reply));
        EXPECT_EQ(DecodeAddressReply(c.reply), c.addr);
    }
}

// The value is 12-bit two's complement in sixteenths of a degree: 0x190 = 400 and 400/16 = 25.0;
// 0xFF8 is -8, giving -0.5; 0x800 is -2048, giving -128. The bits above 12 are ignored, so 0xF190
// is also 25.0.
TEST(DecodeTemperature, RawTwelveBitTwosComplement) {
    struct Case {
        uint16_t raw;
        double celsius;
    };
    const Case cases[] = {{0x190, 25.0},  {0x008, 0.5},      {0xFF8, -0.5},
                          {0xC90, -55.0}, {0x7FF, 127.9375}, {0x800, -128.0},
                          {0xF190, 25.0}, {0x0001, 0.0625},  {0x0000, 0.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_DOUBLE_EQ(RawToCelsius(c.raw), c.celsius);
    }
    // The out-parameters receive bits 4 to 7 and bits 0 to 3 of the raw value: 0xAE5 gives 0xE and
    // 0x5.
    uint8_t high = 0, low = 0;
    EXPECT_TRUE(CheckRawTemperature(0x7FF, high, low));
    EXPECT_EQ(high, 0xF);
    EXPECT_EQ(low, 0xF);
    EXPECT_TRUE(CheckRawTemperature(0xAE5, high, low));
    EXPECT_EQ(high, 0xE);
    EXPECT_EQ(low, 0x5);
}

// Sets only the six clock fields; every other field of the RDateTime keeps its default, which the
// whole-struct comparisons below rely on.
RDateTime Clock(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s) {
    RDateTime r;
    r.year = y;
    r.month = mo;
    r.day = d;
    r.hh = h;
    r.mm = mi;
    r.ss = s;
    return r;
}

TEST(DecodeClock, VariantAReadsFieldsAndZone) {
    RDateTime r;
    // The marker passed is "=", so only the text after it is read as date, time and a signed zone.
    DecodeClockReplyA("@C=2024.03.15 12:30:45+04", "=", r);
    EXPECT_TRUE(r.Result);
    EXPECT_EQ(r, [] {
        auto e = Clock(2024, 3, 15, 12, 30, 45);
        e.timezone = 4;
        e.Result = true;
        return e;
    }());

    DecodeClockReplyA("@C=2024.03.15 12:30:45-08", "=", r);
    EXPECT_EQ(r.timezone, -8);
    EXPECT_TRUE(r.Result);
}

// Variant A pulls values above the range back down (hour 27 gives 3, minute 75 gives 15, second 65
// gives 5), but exactly 24, 60 and 60 stay as read. A zero date comes out as month 1, day 1. A
// zone that was never read stays at -99.
TEST(DecodeClock, VariantAOutOfRangeAndErrors) {
    struct Case {
        std::string_view reply;
        uint16_t year, month, day, hh, mm, ss;
        int32_t zone;
        uint8_t pcf;
        bool result;
        std::string_view msg;
    };
    const Case cases[] = {
        {"=2024.03.15 27:30:45+04", 2024, 3, 15, 3, 30, 45, 4, 1, true, ""},
        {"=2024.03.15 12:75:45+04", 2024, 3, 15, 12, 15, 45, 4, 1, true, ""},
        {"=2024.03.15 12:30:65+04", 2024, 3, 15, 12, 30, 5, 4, 1, true, ""},
        {"=2024.03.15 12:30:85+04", 2024, 3, 15, 12, 30, 0, 4, 0, true, ""},
        {"=2024.03.15 24:60:60+04", 2024, 3, 15, 24, 60, 60, 4, 0, true, ""},
        {"=0000.00.00 00:00:00+00", 0, 1, 1, 0, 0, 0, 0, 0, true, ""},
        // The first field that is not a number ends the decoding.
        {"=2024.xx.15 27:30:45+04", 2024, 1, 1, 0, 0, 0, -99, 0, false,
         "Cannot extract month from xx"},
        {"=2024.03.15 27:30:4", 2024, 3, 15, 3, 30, 4, -99, 1, false,
         "cannot extract timezone from "},
        {"=2024.03.15 12:3", 2024, 3, 15, 12, 3, 0, -99, 0, false, "Cannot extract seconds from "},
        {"=2024.03.15 ab:30:45+04", 2024, 3, 15, 0, 0, 0, -99, 0, false,
         "Cannot extract hour from ab"},
        {"2024.03.15 12:30:45+04", 0, 1, 1, 0, 0, 0, -99, 0, false, ""}, // no marker
        {"", 0, 1, 1, 0, 0, 0, -99, 0, false, ""},
    };
    // Msg starts as "stale" and PcfError as 9, so each row shows that both are overwritten,
    // cleared to "" or 0 when there is nothing to report.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reply));
        RDateTime r;
        r.Msg = "stale";
        r.PcfError = 9;
        DecodeClockReplyA(c.reply, "=", r);
        EXPECT_EQ(r.year, c.year);
        EXPECT_EQ(r.month, c.month);
        EXPECT_EQ(r.day, c.day);
        EXPECT_EQ(r.hh, c.hh);
        EXPECT_EQ(r.mm, c.mm);
        EXPECT_EQ(r.ss, c.ss);
        EXPECT_EQ(r.timezone, c.zone);
        EXPECT_EQ(r.PcfError, c.pcf);
        EXPECT_EQ(r.Result, c.result);
        EXPECT_EQ(r.Msg, c.msg);
    }
}

// Unlike variant A, variant B keeps going after a bad field, and Msg names the last field that
// failed: with both year and seconds unreadable, only seconds is named. In these rows, seconds of
// 80 or more lose 80, and PcfError becomes the result plus one: 95 gives 15 and 16, and 80 gives 0
// and 1.
TEST(DecodeClock, VariantBOutOfRangeAndErrors) {
    struct Case {
        std::string_view reply;
        uint16_t year, month, day, hh, mm, ss;
        int32_t zone;
        uint8_t pcf;
        bool result;
        std::string_view msg;
    };
    const Case cases[] = {
        {"@C=2024.03.15 12:30:45+04", 2024, 3, 15, 12, 30, 45, 4, 0, true, ""},
        {"@C=2024.03.15 12:30:95+04", 2024, 3, 15, 12, 30, 15, 4, 16, true, ""},
        {"@C=2024.03.15 12:30:80-02", 2024, 3, 15, 12, 30, 0, -2, 1, true, ""},
        {"@C=2024.03.15 12:30:99+x", 2024, 3, 15, 12, 30, 19, -99, 20, false,
         "cannot extract timezone from x"},
        {"@C=2024.03.15 12:30:15099", 2024, 3, 15, 12, 30, 15, 99, 0, true, ""},
        // Stored as read: no correction of hours or minutes.
        {"@C=2024.03.15 27:75:45+04", 2024, 3, 15, 27, 75, 45, 4, 0, true, ""},
        {"@C=0000.00.00 00:00:00+00", 0, 0, 0, 0, 0, 0, 0, 0, true, ""},
        // A field that is not a number is reported and decoding goes on.
        {"@C=2024.03.xx 12:30:45+04", 2024, 3, 1, 12, 30, 45, 4, 0, false,
         "Cannot extract day from xx"},
        {"@C=2024.03.15 ab:30:45+04", 2024, 3, 15, 0, 30, 45, 4, 0, false,
         "Cannot extract hourse from ab"},
        {"@C=yyyy.03.15 12:30:zz+04", 0, 3, 15, 12, 30, 0, 4, 0, false,
         "Cannot extract seconds from zz"},
        {"@C=2024", 2024, 0, 1, 0, 0, 0, -99, 0, false, "cannot extract timezone from "},
        {"@C2024.03.15 12:30:45+04", 0, 0, 0, 0, 0, 0, -99, 0, false, ""}, // no marker
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reply));
        RDateTime r;
        r.Msg = "stale";
        // PcfError is not preset here, so rows expecting 0 rely on its default.
        DecodeClockReplyB(c.reply, "=", r);
        EXPECT_EQ(r.year, c.year);
        EXPECT_EQ(r.month, c.month);
        EXPECT_EQ(r.day, c.day);
        EXPECT_EQ(r.hh, c.hh);
        EXPECT_EQ(r.mm, c.mm);
        EXPECT_EQ(r.ss, c.ss);
        EXPECT_EQ(r.timezone, c.zone);
        EXPECT_EQ(r.PcfError, c.pcf);
        EXPECT_EQ(r.Result, c.result);
        EXPECT_EQ(r.Msg, c.msg);
    }
}

// With ";" as the marker, the whole data-block line would be read from its first ";". The second
// call passes only the part from the date's own ";".
TEST(DecodeClock, DataBlockDateWithSemicolonMarker) {
    RDateTime r;
    DecodeClockReplyB("=$000100;D;2023/11/02,06:15:00+04", ";", r);
    // The first ";" is the marker: the address part is not a date.
    EXPECT_FALSE(r.Result);
    DecodeClockReplyB(";2023/11/02,06:15:00+04", ";", r);
    EXPECT_TRUE(r.Result);
    EXPECT_EQ(r.year, 2023);
    EXPECT_EQ(r.ss, 0);
    EXPECT_EQ(r.timezone, 4);
}

// Gives the logger-minus-PC difference in seconds: two days is 2 × 86400 = 172800.
TEST(DecodeClock, DifferenceInSeconds) {
    const RDateTime pc = Clock(2024, 3, 15, 12, 30, 0);
    EXPECT_EQ(ClockDifferenceSeconds(pc, Clock(2024, 3, 15, 12, 30, 5)), 5);
    EXPECT_EQ(ClockDifferenceSeconds(pc, Clock(2024, 3, 15, 12, 30, 0)), 0);
    EXPECT_EQ(ClockDifferenceSeconds(pc, Clock(2024, 3, 17, 12, 30, 0)), 172800);
    EXPECT_EQ(ClockDifferenceSeconds(pc, Clock(2024, 3, 18, 12, 30, 1)), 0); // 3 days or more
    // An impossible logger date or time (month 13, hour 24) gives 255, not the 0 of a difference
    // that is too large.
    EXPECT_EQ(ClockDifferenceSeconds(pc, Clock(2024, 13, 1, 0, 0, 0)), 255);
    EXPECT_EQ(ClockDifferenceSeconds(pc, Clock(2024, 3, 15, 24, 0, 0)), 255);
    // An invalid PC side counts as day 0, far from any logger date.
    EXPECT_EQ(ClockDifferenceSeconds(Clock(0, 0, 0, 0, 0, 0), pc), 0);

    // A valid clock converts to the same serial value as EncodeDateTime; an impossible date (30
    // February) or time (minute 61) converts to 0.
    EXPECT_DOUBLE_EQ(RDateTimeToDateTime(pc), EncodeDateTime(2024, 3, 15, 12, 30, 0));
    EXPECT_EQ(RDateTimeToDateTime(Clock(2024, 2, 30, 0, 0, 0)), 0);
    EXPECT_EQ(RDateTimeToDateTime(Clock(2024, 2, 1, 12, 61, 0)), 0);
}

// The expected fields of one header row. Version fields that could not be read are 255, and a
// missing memory code is 0.
struct HeaderCase {
    std::string_view reply;
    std::string_view name;
    TDeviceType type;
    uint8_t fw, sub, hw, mem;
    std::string_view serial, striska, hws;
    bool blocked;
};

// A header is a QLR name, then "^" with an optional "[n]" memory code, "%fw.sub", "&hw",
// "#serial", "*" and a trailing "!" for blocked. For example "QLRA ^AB12[32]..." gives MemSize 32,
// Striska "AB12[32]" and Hws "AB12". Text before the QLR name, such as "<<" or "xx", is dropped.
TEST(DecodeHeaderTest, Table) {
    const HeaderCase cases[] = {
        {"<<QLR4 ^10%04.02&03#92170001*", "QLR4", dNuvar4, 4, 2, 3, 0, "92170001", "10", "", false},
        {"<<QLR4 ^10%04.02&03#92170001*!", "QLR4", dNuvar4, 4, 2, 3, 0, "92170001", "10", "", true},
        {"<<QLR3 ^00%11.05&52#90001234*", "QLR3", dNuvar3, 11, 5, 52, 0, "90001234", "00", "",
         false},
        {"QLRT ^01%03.01&04#91000001", "QLRT", dTermoChron, 3, 1, 4, 0, "91000001", "01", "",
         false},
        {"QLRA ^AB12[32]%05.01&07#92000123*", "QLRA", dAD, 5, 1, 7, 32, "92000123", "AB12[32]",
         "AB12", false},
        // The caret value decides when the name does not: bit 0x10.
        {"QLRX ^1F%01.01&01#12345678", "QLRX", dNuvar4, 1, 1, 1, 0, "12345678", "1F", "", false},
        {"QLRX ^0F%01.01&01#12345678", "QLRX", dUnknown, 1, 1, 1, 0, "12345678", "0F", "", false},
        {"QLR97 ^01[8]%07.03&02#97000001", "QLR97", d97, 7, 3, 2, 8, "97000001", "01[8]", "01",
         false},
        {"QLR97 ^10%07.03&02#97000001", "QLR97", dNuvar4, 7, 3, 2, 0, "97000001", "10", "", false},
        // Without "%" the firmware is unknown and there is no caret field.
        {"QLR4 ^10&03#92170001", "QLR4", dNuvar4, 255, 255, 3, 0, "92170001", "", "", false},
        {"QLR4 ^10%4.x2&3x#92170001", "QLR4", dNuvar4, 255, 255, 255, 0, "92170001", "10", "",
         false},
        // Serial and blocked marker are read only after a hardware field.
        {"QLR4 ^10%04.02#92170001*!", "QLR4", dNuvar4, 4, 2, 0, 0, "", "10", "", false},
        {"QLR4 %04.02&03#9217", "QLR4", dNuvar4, 4, 2, 3, 0, "9217", "", "", false},
        {"QLR4 %04.02&03#92170001*", "QLR4", dNuvar4, 4, 2, 3, 0, "92170001", "", "", false},
        // A "#" ending the device name is not the serial's marker.
        {"QLR# ^10%04.02&03#92170001*", "QLR#", dNuvar4, 4, 2, 3, 0, "92170001", "10", "", false},
        {"xxQLR", "QLR", dUnknown, 255, 255, 0, 0, "", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reply));
        RFirmware f;
        // qdxHw and Serial start set, to show that the decoder leaves the adapter field alone but
        // always rewrites the serial, to "" when the header has none.
        f.qdxHw = 7;
        f.Serial = "stale";
        DecodeHeader(c.reply, f);
        EXPECT_EQ(f.DeviceName, c.name);
        EXPECT_EQ(f.DeviceType, c.type);
        EXPECT_EQ(f.Fw, c.fw);
        EXPECT_EQ(f.Sub, c.sub);
        EXPECT_EQ(f.Hw, c.hw);
        EXPECT_EQ(f.MemSize, c.mem);
        EXPECT_EQ(f.Serial, c.serial);
        EXPECT_EQ(f.Striska, c.striska);
        EXPECT_EQ(f.Hws, c.hws);
        EXPECT_EQ(f.Blocked, c.blocked);
        EXPECT_EQ(f.qdxHw, 7); // adapter fields are not the header's
    }
}

TEST(DecodeHeaderTest, WithoutProductNameEverythingStaysCleared) {
    RFirmware f;
    f.Fw = 9;
    f.Hw = 9;
    f.Serial = "stale";
    f.DeviceName = "QLR4";
    f.DeviceType = dNuvar4;
    f.Blocked = true;
    // "XYZ4" is no QLR name, so every field it carries is dropped and the record equals a default
    // RFirmware.
    DecodeHeader("<<XYZ4 ^10[4]%04.02&03#92170001*!", f);
    RFirmware cleared;
    EXPECT_EQ(f, cleared);
}

TEST(DecodeHeaderTest, MemoryCodeThatIsNotANumberRaises) {
    RFirmware f;
    try {
        // The bracketed memory code must be an integer; "x1" raises EDecodeError with that text,
        // and empty brackets raise as well.
        DecodeHeader("QLR4 ^AB[x1]%04.02&03#92170001", f);
        FAIL() << "no exception";
    } catch (const EDecodeError& e) {
        EXPECT_STREQ(e.what(), "'x1' is not a valid integer value");
    }
    EXPECT_THROW(DecodeHeader("QLR4 ^AB[]%04.02", f), EDecodeError);
    // A "[" outside the caret field is not a memory code.
    EXPECT_NO_THROW(DecodeHeader("QLR4 ^AB%04.02 [x]", f));
}

TEST(DecodeHeaderTest, ShortHeader) {
    RFirmware f;
    f.Fw = 1;
    f.Sub = 1;
    f.Hw = 9;
    f.Serial = "old";
    // The short form has no name or caret field: "&hw", "%fw.sub" and "#serial".
    DecodeShortHeader("&03%12.05#92170001", f);
    EXPECT_EQ(f.Hw, 3);
    EXPECT_EQ(f.Fw, 12);
    EXPECT_EQ(f.Sub, 5);
    EXPECT_EQ(f.Serial, "92170001");

    DecodeShortHeader("&04%13.06", f); // no serial: firmware kept, serial cleared
    EXPECT_EQ(f.Hw, 4);
    EXPECT_EQ(f.Fw, 12);
    EXPECT_EQ(f.Serial, "");

    DecodeShortHeader("&05#92170002", f); // no "%": firmware unknown
    EXPECT_EQ(f.Fw, 255);
    EXPECT_EQ(f.Sub, 255);

    f.Serial = "kept";
    DecodeShortHeader("%12.05#92170001", f); // no "&": only the hardware is reset
    EXPECT_EQ(f.Hw, 0);
    EXPECT_EQ(f.Serial, "kept");
}

TEST(DecodeFirmwareLine, ParsesVersionsAndNote) {
    RFirmware f;
    // A "TUP" line carries "*hw.fw.sub" and a note after ";": "*03.12.05" gives Hw 3, Fw 12 and
    // Sub 5. A leading ":" is allowed.
    ParseFirmwareHeaderLine(":TUP QLR4 *03.12.05;second batch", f);
    EXPECT_TRUE(f.Result);
    EXPECT_EQ(f.Hw, 3);
    EXPECT_EQ(f.Fw, 12);
    EXPECT_EQ(f.Sub, 5);
    EXPECT_EQ(f.Poznamka, "second batch");

    RFirmware g;
    // A hex data line, a version with a non-digit, or a line with no "*" sets Result false, and
    // the note stays empty.
    ParseFirmwareHeaderLine(":10000000AABB", g);
    EXPECT_FALSE(g.Result);
    ParseFirmwareHeaderLine("TUP *03.1x.05", g);
    EXPECT_FALSE(g.Result);
    EXPECT_EQ(g.Poznamka, "");
    ParseFirmwareHeaderLine("TUP without star", g);
    EXPECT_FALSE(g.Result);
}

// The folder name holds the process id and the test name, so tests running at the same time or one
// after another never share files.
class FirmwareFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("nuvar_decode_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_ / "fw");
        // setenv changes the whole process, so the earlier value is saved for TearDown to restore
        // or remove; later tests then see the environment they started with.
        const char* old = std::getenv("NUVAR_HOME");
        hadHome_ = old != nullptr;
        if (old) oldHome_ = old;
        ::setenv("NUVAR_HOME", dir_.c_str(), 1);
    }
    void TearDown() override {
        if (hadHome_)
            ::setenv("NUVAR_HOME", oldHome_.c_str(), 1);
        else
            ::unsetenv("NUVAR_HOME");
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void Write(const std::string& name, const std::string& content) {
        // Binary mode writes the "\r\n" line ends exactly as given, so the tests see them on
        // reading.
        std::ofstream(dir_ / name, std::ios::binary) << content;
    }
    fs::path dir_;
    std::string oldHome_;
    bool hadHome_ = false;
};

TEST_F(FirmwareFileTest, RelativeNameIsReadFromApplicationFolder) {
    Write("fw/QLR.txt", "TUP QLR4 *03.12.05;note\r\n:10000000AABB\r\n");
    RFirmware f;
    // A relative name is looked up under NUVAR_HOME; the absolute path below must give an equal
    // record.
    ReadFirmwareHeaderLine("fw/QLR.txt", f);
    EXPECT_TRUE(f.Result);
    EXPECT_EQ(f.Fw, 12);
    EXPECT_EQ(f.Poznamka, "note"); // without the line end

    RFirmware g;
    ReadFirmwareHeaderLine((dir_ / "fw/QLR.txt").string(), g);
    EXPECT_EQ(g, f);
}

TEST_F(FirmwareFileTest, MissingFileRaisesEmptyFileLeavesRecord) {
    RFirmware f;
    try {
        ReadFirmwareHeaderLine("fw/none.txt", f);
        FAIL() << "no exception";
    } catch (const EDecodeError& e) {
        // The message holds the full resolved path, not the relative name that was passed.
        EXPECT_EQ(std::string(e.what()),
                  "File path: " + (dir_ / "fw/none.txt").string() + " doesnt exists");
    }
    EXPECT_THROW(ReadFirmwareHeaderLine("fw", f), EDecodeError); // a folder is no file

    Write("fw/empty.txt", "");
    f.Fw = 7;
    f.Result = true;
    // An empty file raises nothing and changes nothing: Fw 7 and Result true stay.
    ReadFirmwareHeaderLine("fw/empty.txt", f);
    EXPECT_EQ(f.Fw, 7);
    EXPECT_TRUE(f.Result);
}

TEST_F(FirmwareFileTest, IdentityOfMissingFileIsZero) {
    RFirmware f;
    f.Fw = f.Sub = f.Hw = f.qdxHw = f.qdxFw = 9;
    f.Serial = "92170001";
    // Unlike ReadFirmwareHeaderLine, a missing file raises nothing here. Every version field is
    // zeroed, the adapter's qdxHw and qdxFw included, and the serial is cleared.
    EXPECT_NO_THROW(ReadFirmwareFileIdentity("fw/none.txt", f));
    EXPECT_EQ(f.Fw + f.Sub + f.Hw + f.qdxHw + f.qdxFw, 0);
    EXPECT_EQ(f.Serial, "");

    Write("fw/QLR3.txt", "TUP QLR3 *52.11.05;x\n");
    ReadFirmwareFileIdentity("fw/QLR3.txt", f);
    EXPECT_EQ(f.Hw, 52);
    EXPECT_EQ(f.Fw, 11);
    EXPECT_EQ(f.Sub, 5);
}

TEST(DecodeMeasurement, ThreeTemperaturesAndMoisture) {
    TMereni m;
    // The five ";" fields are hum;t1;t2;t3;mvs in hex, with spaces and the line end around them
    // dropped. Tobrik joins the first four without separators. Msg shows hum in decimal: 0x123 =
    // 291.
    EXPECT_TRUE(DecodeMeasurementReply("  0123;0190;0008;0FF8;0005 \r\n", m));
    EXPECT_EQ(m.DeviceType, dNuvar4);
    EXPECT_EQ(m.hum, 0x123);
    EXPECT_EQ(m.tt1, 0x190);
    EXPECT_EQ(m.tt2, 0x008);
    EXPECT_EQ(m.tt3, 0xFF8);
    EXPECT_DOUBLE_EQ(m.t1, 25.0);
    EXPECT_DOUBLE_EQ(m.t2, 0.5);
    EXPECT_DOUBLE_EQ(m.t3, -0.5);
    EXPECT_EQ(m.mvs, 5);
    EXPECT_EQ(m.Tobrik, "0123019000080FF8");
    EXPECT_EQ(m.Msg, "T1=25.0, T2=0.5, T3=-0.5 hum=291");

    TMereni three;
    three.DeviceType = dNuvar3;
    // A record already marked dNuvar3 keeps that type; the fresh record above comes out as
    // dNuvar4.
    EXPECT_TRUE(DecodeMeasurementReply("0400;0C90;0190;0190;00", three));
    EXPECT_EQ(three.DeviceType, dNuvar3);
    EXPECT_EQ(three.Msg, "T1=-55.0, T2=25.0, T3=25.0 hum=1024");
}

TEST(DecodeMeasurement, SingleSensorLoggersSendADC) {
    struct Case {
        std::string_view reply;
        TDeviceType before, after;
        bool ok;
        int32_t hum, adc;
        std::string_view msg;
    };
    // Only 2713/1131 (giving dAD) and 2711/1111 (giving dTermoChron) are accepted among these
    // rows. For dAD, hum and adc both get 0x2711 = 10001; for dTermoChron they keep their preset
    // -1.
    const Case cases[] = {
        {"2713;ADC;1131;0190;0000", dUnknown, dAD, true, 0x2711, 0x2711, "T1=25.0, ADC=10001"},
        {"2711;ADC;1111;0190;0000", dNuvar4, dTermoChron, true, -1, -1, "T1=25.0"},
        // The kind digit must be repeated in the first field.
        {"2723;ADC;1131;0190;0000", dUnknown, dUnknown, false, -1, -1, ""},
        {"2715;ADC;1151;0190;0000", dUnknown, dUnknown, false, -1, -1, ""},
        // Short fields do not read past their end.
        {"27;ADC;1;0190;0", dUnknown, dUnknown, false, -1, -1, ""},
        // A dendrometer known from its header keeps the dendrometer decoding.
        {"0123;0190;0008;0FF8;0005", dAdMicro, dAdMicro, true, 0x0100, 0x0100, "T1=-0.5, ADC=256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reply));
        TMereni m;
        m.DeviceType = c.before;
        // hum and adc start at -1 and mvs at 77, so each row shows which fields the decoder
        // writes; mvs is never written on these paths.
        m.hum = -1;
        m.adc = -1;
        m.mvs = 77;
        const bool ok = DecodeMeasurementReply(c.reply, m);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(m.DeviceType, c.after);
        EXPECT_EQ(m.DevError, c.ok ? dOK : dError);
        EXPECT_EQ(m.hum, c.hum);
        EXPECT_EQ(m.adc, c.adc);
        EXPECT_EQ(m.Msg, c.msg);
        EXPECT_EQ(m.mvs, 77);
        if (c.ok) {
            // Single-sensor loggers have no second or third sensor: t2 and t3 become -200 and
            // their raw values 0.
            EXPECT_DOUBLE_EQ(m.t2, -200.0);
            EXPECT_DOUBLE_EQ(m.t3, -200.0);
            EXPECT_EQ(m.tt2, 0);
            EXPECT_EQ(m.tt3, 0);
        }
    }
}

TEST(DecodeMeasurement, FieldThatIsNotANumberRaisesWithItsName) {
    struct Case {
        std::string_view reply, message;
    };
    // Each message quotes the field's text, so a missing or empty field shows two spaces. Nine hex
    // digits are too many for a temperature.
    const Case cases[] = {
        {"zz;0190;0008;0FF8;0005", "Cannot convert zz to hum"},
        {"0123;0190;0008;0FF8;x5", "Cannot convert x5 to mvs"},
        {"0123;0190;;0FF8;0005", "Cannot convert  to t2"},
        {"0123;0190", "Cannot convert  to t2"},
        {"", "Cannot convert  to hum"},
        {"0123;0190;0008;123456789;0", "Cannot convert 123456789 to t3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reply));
        TMereni m;
        try {
            DecodeMeasurementReply(c.reply, m);
            ADD_FAILURE() << "no exception";
        } catch (const EDecodeError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(DecodeDataLineTest, LayoutsWithAndWithoutSerialAndFlags) {
    const TDateTime when = EncodeDateTime(2024, 3, 15, 12, 30);
    struct Case {
        std::string_view line;
        bool withSerial;
        std::string_view serial;
        int32_t gtm;
        double t1, t2, t3;
        int32_t hum, mvs;
        uint8_t flags;
        char separatorAfter;
    };
    // Layout: index; optional serial; date and time; gtm; t1; t2; t3; hum; mvs; optional flags.
    // The flags are taken as a byte: 289 - 256 = 33. With no flags piece, ErFlag drops from its
    // preset 99 to 0.
    const Case cases[] = {
        {"5;2024.03.15 12:30;4;21.5;-3.25;0.0;1234;203;", false, "", 4, 21.5, -3.25, 0.0, 1234, 203,
         0, '.'},
        // Ten pieces without serial: mvs is the eighth piece, the flags the ninth.
        {"5;2024.03.15 12:30;4;21.5;-3.25;0.0;1234;203;33;x;", false, "", 4, 21.5, -3.25, 0.0, 1234,
         203, 33, '.'},
        {"5;92170001;2024.03.15 12:30;-8;21,5;-3,25;0;1234;7;", true, "92170001", -8, 21.5, -3.25,
         0.0, 1234, 7, 0, ','},
        {"5;92170001;2024.03.15 12:30;-8;21,5;-3,25;0;1234;7;289;", true, "92170001", -8, 21.5,
         -3.25, 0.0, 1234, 7, 33, ','},
        {"5,2024.03.15 12:30,4,21.5,-3.25,-200,1234,203,", false, "", 4, 21.5, -3.25, -200.0, 1234,
         203, 0, '.'},
        // Pieces that are not numbers read as their placeholders.
        {"5;2024.03.15 12:30;x;warm;;;lots;?;", false, "", 0, -100.0, -100.0, -100.0, 0, 0, 0, '.'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.line));
        TFormatSettings fs;
        // The settings start with ','; a line written with '.' switches them to '.', as
        // separatorAfter records.
        fs.DecimalSeparator = ',';
        TMereni m;
        m.ErFlag = 99;
        DecodeDataLine(c.line, m, c.withSerial, fs);
        EXPECT_EQ(m.serial, c.serial);
        EXPECT_DOUBLE_EQ(m.dateTime, when);
        EXPECT_EQ(m.year, 2024);
        EXPECT_EQ(m.month, 3);
        EXPECT_EQ(m.day, 15);
        EXPECT_EQ(m.hh, 12);
        EXPECT_EQ(m.mm, 30);
        EXPECT_EQ(m.ss, 0);
        EXPECT_EQ(m.gtm, c.gtm);
        EXPECT_DOUBLE_EQ(m.t1, c.t1);
        EXPECT_DOUBLE_EQ(m.t2, c.t2);
        EXPECT_DOUBLE_EQ(m.t3, c.t3);
        EXPECT_EQ(m.hum, c.hum);
        EXPECT_EQ(m.mvs, c.mvs);
        EXPECT_EQ(m.ErFlag, c.flags);
        EXPECT_EQ(fs.DecimalSeparator, c.separatorAfter);
    }
}

TEST(DecodeDataLineTest, BadDateAndShortLines) {
    TFormatSettings fs;
    TMereni m;
    // An unreadable date gives a dateTime of 0, whose calendar fields are 1899-12-30; the pieces
    // after it are still read, and missing temperatures are -100.
    DecodeDataLine("1;not a date;4;20.0", m, false, fs);
    EXPECT_EQ(m.dateTime, 0);
    EXPECT_EQ(m.year, 1899);
    EXPECT_EQ(m.month, 12);
    EXPECT_EQ(m.day, 30);
    EXPECT_EQ(m.gtm, 4);
    EXPECT_DOUBLE_EQ(m.t1, 20.0);
    EXPECT_DOUBLE_EQ(m.t2, -100.0);

    TMereni untouched;
    untouched.t1 = 1.0;
    TMereni n = untouched;
    // A line with only one real piece, or an empty line, changes nothing at all in the record.
    DecodeDataLine("just one piece;", n, true, fs);
    DecodeDataLine("", n, false, fs);
    EXPECT_EQ(n, untouched);

    TMereni s;
    DecodeDataLine("1;92170001", s, true, fs); // serial but nothing after it
    EXPECT_EQ(s.serial, "92170001");
    EXPECT_EQ(s.dateTime, 0);

    TFormatSettings other;
    other.DateTimeFormat = "dd-mm-yyyy hh:nn:ss";
    TMereni d;
    // The date is read with the DateTimeFormat of the settings passed in, seconds included.
    DecodeDataLine("1;15-03-2024 12:30:07;0;1;2;3;4;5", d, false, other);
    EXPECT_DOUBLE_EQ(d.dateTime, EncodeDateTime(2024, 3, 15, 12, 30, 7));
    EXPECT_EQ(d.ss, 7);
}

TEST(DecodeFloat, AnySeparatorAdoptsTheTextsSeparator) {
    struct Case {
        std::string_view text;
        char before;
        bool ok;
        double value;
        char after;
    };
    // On success the settings take the separator found in the text; "15" has none and keeps ','.
    // "1.000,5" fails but still leaves ',' behind.
    const Case cases[] = {
        {"1,5", '.', true, 1.5, ','},    {"1.5", ',', true, 1.5, '.'},
        {"15", ',', true, 15.0, ','},    {"-0.25", '.', true, -0.25, '.'},
        {"1.000,5", '.', false, 0, ','}, {"x", '.', false, 0, '.'},
        {"", ',', false, 0, ','},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        TFormatSettings fs;
        fs.DecimalSeparator = c.before;
        double v = 0;
        EXPECT_EQ(TryParseFloatAnySeparator(c.text, v, fs), c.ok);
        if (c.ok) {
            EXPECT_DOUBLE_EQ(v, c.value);
        }
        EXPECT_EQ(fs.DecimalSeparator, c.after);
    }
}

TEST(DecodeModes, IndexToCode) {
    // Indexes 0 to 3 give codes 1 to 4, 4 gives 8, and both 5 and -1 give 0; any other index
    // raises.
    const std::pair<int, uint8_t> map[] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 8}, {5, 0}, {-1, 0}};
    for (const auto& [index, code] : map)
        EXPECT_EQ(ModeIndexToCode(index), code) << index;
    for (int bad : {6, -2, 100}) {
        try {
            ModeIndexToCode(bad);
            ADD_FAILURE() << bad;
        } catch (const EDecodeError& e) {
            EXPECT_STREQ(e.what(), "Wrong measurement mode");
        }
    }
    TMereni m;
    // SetMode stores the code as given, with no check against the table above.
    SetMode(m, 0x28);
    EXPECT_EQ(m.fMode, 0x28);
}

TEST(MemoryReply, AddressAfterTheEqualsSign) {
    struct Case {
        std::string_view reply;
        bool ok;
        uint32_t addr;
    };
    // Up to six hex digits after "=", with an optional "$", surrounding spaces trimmed and reading
    // stopped at ";". The high bit of the bookmark reply stays in the value.
    const Case cases[] = {
        {"@P=$001F40", true, 0x001F40},
        {"@S=3FFFF8", true, 0x3FFFF8},          // the digits alone
        {"@B=$801000", true, 0x801000},         // the bookmark flag stays
        {"@F=$0001F8;D;24.03.01", true, 0x1F8}, // the closing cell of a reply
        {"@S=$ 40 ", true, 0x40},
        {"@P=$1234567", false, 0}, // more than six digits
        {"@P=$00zz40", false, 0},
        {"@P=$", false, 0},
        {"@P=;E", false, 0},
        {"no equals sign", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reply));
        uint32_t a = 0xDEAD;
        EXPECT_EQ(ParseReplyAddress(c.reply, a), c.ok);
        EXPECT_EQ(a, c.ok ? c.addr : 0xDEADu); // untouched when refused
    }
}

TEST(MemoryReply, PointerReplyOnlyWhenWhole) {
    struct Case {
        std::string_view reply;
        char command;
        bool ok;
        uint32_t addr;
    };
    // The strict form wants "@", the expected command letter, "=$", exactly six hex digits and
    // nothing after; lower-case digits are accepted.
    const Case cases[] = {
        {"@P=$001F40", 'P', true, 0x001F40},
        {"@B=$801000", 'B', true, 0x801000},
        {"@S=$00abc8", 'S', true, 0xABC8},
        {"@S=$001F40", 'P', false, 0},  // the reply to another command
        {"@P=$01F40", 'P', false, 0},   // a digit lost on the wire
        {"@P=$001F400", 'P', false, 0}, // one too many
        {"@P=$001 40", 'P', false, 0},  // a changed byte
        {"@P=0001F40", 'P', false, 0},  // no "$"
        {"P=$001F40;", 'P', false, 0},  // no "@"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reply));
        uint32_t a = 0xDEAD;
        EXPECT_EQ(ParsePointerReply(c.reply, c.command, a), c.ok);
        EXPECT_EQ(a, c.ok ? c.addr : 0xDEADu);
    }
}

// A logger that answers "S=$3FFFF8" with `setReply` and each "E" with the next of `cells`
// ("" = no answer), and counts the "E" commands.
struct TLastCellLogger {
    // The default reply confirms the pointer the overflow check sets; a different address makes
    // the check stop before any "E".
    std::string setReply = "@S=$3FFFF8";
    std::vector<std::string> cells;
    // Counts each "E" served from `cells`, including one answered with "" (no answer).
    size_t asked = 0;
    // The function captures `this`, so the logger must outlive the function and every call made
    // through it.
    TSendCommand Send() {
        return [this](const std::string& cmd, std::string& reply) {
            if (cmd == "S=$3FFFF8") {
                reply = setReply;
                return true;
            }
            // Any other command, or an "E" after the cells run out, fails the send.
            if (cmd != "E" || asked >= cells.size()) return false;
            reply = cells[asked++];
            return !reply.empty();
        };
    }
};

// After the pointer is confirmed, the last cell is read until two reads in a row agree, three
// reads at most in these rows. An erased result is no fault; written data is an overflow, and an
// all-zero record is its own fault. A read with no answer ends the check with no fault.
TEST(MemoryReply, OverflowTestJudgesALastCellReadTheSameTwice) {
    const std::string erased = "@E=$3FFFF8;?;FFFFFFFFFFFFFFFF";
    const std::string written = "@E=$3FFFF8;E;12:00;190;190;190;800;0";
    const std::string zero = "@E=$3FFFF8;E;00:00;000;000;000;000;0";
    const std::string damaged = "@E=$3FFFF8;?;FFFFFFFFFF7FFFFF";
    struct Case {
        const char* what;
        std::string setReply;
        std::vector<std::string> cells;
        std::optional<TDevState> fault;
        size_t asked;
    };
    const Case cases[] = {
        {"erased", "@S=$3FFFF8", {erased, erased}, std::nullopt, 2},
        {"written", "@S=$3FFFF8", {written, written}, tOverFlowError, 2},
        {"zero-written", "@S=$3FFFF8", {zero, zero}, tFlashZeroError, 2},
        // One read alone would take the damaged reply for an overflow.
        {"damaged first read", "@S=$3FFFF8", {damaged, erased, erased}, std::nullopt, 3},
        {"overflow behind a damaged read",
         "@S=$3FFFF8",
         {damaged, written, written},
         tOverFlowError,
         3},
        {"never the same twice", "@S=$3FFFF8", {damaged, written, erased}, std::nullopt, 3},
        {"pointer not confirmed", "@S=$3FFFF0", {written, written}, std::nullopt, 0},
        {"cell not answered", "@S=$3FFFF8", {written, ""}, std::nullopt, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new logger whose count starts at 0, so `asked` shows the reads of that
        // case alone.
        TLastCellLogger logger{c.setReply, c.cells};
        EXPECT_EQ(MemoryOverflowTest(logger.Send()), c.fault);
        EXPECT_EQ(logger.asked, c.asked);
    }
}

} // namespace
} // namespace nuvar
