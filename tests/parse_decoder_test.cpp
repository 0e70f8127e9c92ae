// The record decoder as the download engine uses it: blocks, E cells, counters and context.
#include "core/datetime.h"
#include "parse/record_decoder.h"
#include "parse_records.h"

#include <gtest/gtest.h>

#include <climits>

namespace nuvar {
namespace {

using namespace testrec;

// One minute as a fraction of a day in TDateTime units, 1/1440, so 15 * kMinute is about 0.0104.
constexpr double kMinute = 1.0 / 1440.0;

// Engine-mode harness, reset for a download before every test; Block decodes a reply at base 0x100
// by default, and E decodes one cell, adding the records it makes to count.
class EngineDecoder : public ::testing::Test {
protected:
    void SetUp() override { h.d.ResetForDownload(); }

    TBlockSplit Block(const std::string& reply, int32_t addr = 0x100) {
        return h.d.DecodeBlock(reply, addr);
    }
    int E(const std::string& reply) { return h.d.DecodeE(reply, count); }

    Harness h{dmEngine};
    int32_t count = 0;
};

TEST_F(EngineDecoder, BlockRecordsTakeTheDateThatPrecedesThem) {
    const std::string tail = Cell("", 0x128, Measure(0, 30, 1, 2, 3, 4));
    const std::string reply =
        DateRec(2024, 3, 5, 0, 0, 0) + DataRec(10, 0, 0x123, 0x190, 8, 0xFF8) +
        DataRec(10, 15, 0x124, 0x190, 8, 0xFF8) + DateRec(2024, 3, 6, 0, 0, 0) +
        DataRec(0, 15, 0x125, 0x190, 8, 0xFF8) + tail;
    // From base 0x100 each record takes 8 addresses: the date at 0x100, data at 0x108 and 0x110,
    // the second date at 0x118, data at 0x120, and the closing cell at 0x128. Records counts the 2
    // date records as well as the 3 data records, and Rest is the unread closing cell.
    const TBlockSplit s = Block(reply);

    // Kind 2 marks a block holding data records; Kind 1 in the special-record test is a block of
    // only date and special records.
    EXPECT_EQ(s.Kind, 2);
    EXPECT_EQ(s.Records, 5);
    EXPECT_FALSE(s.Malformed);
    EXPECT_TRUE(s.HasAddress);
    EXPECT_EQ(s.Address, 0x128);
    EXPECT_EQ(s.Rest, tail);

    ASSERT_EQ(h.records.size(), 3u);
    // The 00:15 record follows the second date record, so it takes 6 March, not 5 March.
    const TDateTime expected[] = {EncodeDateTime(2024, 3, 5, 10, 0),
                                  EncodeDateTime(2024, 3, 5, 10, 15),
                                  EncodeDateTime(2024, 3, 6, 0, 15)};
    const int32_t addresses[] = {0x108, 0x110, 0x120};
    for (size_t i = 0; i < 3; ++i) {
        const TMereni& m = h.records[i];
        SCOPED_TRACE(i);
        EXPECT_DOUBLE_EQ(m.dateTime, expected[i]);
        EXPECT_EQ(m.Address, addresses[i]);
        EXPECT_EQ(m.idx, static_cast<int32_t>(i));
        EXPECT_EQ(m.ErFlag, 0);
        EXPECT_EQ(m.BlockID, -1);
        EXPECT_EQ(m.BlockOper, 0);
        EXPECT_EQ(m.serial, "12345678");
        EXPECT_EQ(m.gtm, 4);
    }
    const TMereni& first = h.records[0];
    EXPECT_EQ(first.hum, 0x123);
    // 0x190, 8 and 0xFF8 give 25.0, 0.5 and -0.5; this fits sixteenths of a degree, with 0xFF8
    // read as the 12-bit value -8.
    EXPECT_DOUBLE_EQ(first.t1, 25.0);
    EXPECT_DOUBLE_EQ(first.t2, 0.5);
    EXPECT_DOUBLE_EQ(first.t3, -0.5);
    EXPECT_EQ(first.mvs, 200 + static_cast<int>(dNuvar4));
    EXPECT_EQ(first.DeviceType, dNuvar4);
    EXPECT_EQ(first.ReplyChunk, DataRec(10, 0, 0x123, 0x190, 8, 0xFF8));
    // Tobrik is the record's fields run together: hour 10, minute 00, then 123, 190, 008 and FF8.
    EXPECT_EQ(first.Tobrik, "1000123190008FF8");
    // The first record after a date has no predecessor, so its delta is 0; the second comes 15
    // minutes later.
    EXPECT_DOUBLE_EQ(first.timeDelta, 0);
    EXPECT_NEAR(h.records[1].timeDelta, 15 * kMinute, 1e-9);

    // Each date record adds one status line, and the remaining days drop by one as the date moves
    // on a day; the count is padded to three places.
    EXPECT_EQ(h.Lines(tStatBar), (std::vector<std::string>{"05.03.2024: Remain: 10 days",
                                                           "06.03.2024: Remain:  9 days"}));
    // Only the 3 data records count as events, not the 2 date records.
    EXPECT_EQ(h.d.EventsCount(), 3);
    // BeforeLastDate keeps the 10:15 record, the one read just before the last date record.
    EXPECT_EQ(h.d.BeforeLastDate().hh, 10); // the time stamp before the second date
}

// Both modes read the zone alike: a log import must give the zones the download gave.
TEST(DecoderZone, DateRecordZoneIsTheSameInBothModes) {
    struct Case {
        TDecoderMode mode;
        const char* zone;
        int32_t gtm;
    };
    // The cases fix how each zone field maps to gtm; parser and engine must give the same number
    // for the same field.
    const Case cases[] = {
        {dmEngine, "92", -12}, {dmEngine, "84", -4},  {dmEngine, "04", 4},
        {dmEngine, "12", 18},  {dmParser, "92", -12}, {dmParser, "12", 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + (c.mode == dmEngine ? " engine" : " parser"));
        Harness h(c.mode);
        // One date record at base 0 and one data record; the record takes the zone of the date
        // before it.
        h.d.DecodeBlock(DateRec(2024, 3, 5, 0, 0, 0, c.zone) + DataRec(10, 0, 1, 2, 3, 4), 0);
        ASSERT_EQ(h.records.size(), 1u);
        EXPECT_EQ(h.records[0].gtm, c.gtm);
    }
}

// A date read in its "E" form (the closing cell of a block, or a cell read alone) stamps the
// records after it with its own zone, as a date record does, in both forms of the decoder.
TEST(DecoderZone, DateCellZoneReachesTheRecordsAfterIt) {
    struct Case {
        TDecoderMode mode;
        int zone;
    };
    const Case cases[] = {{dmEngine, 8}, {dmEngine, -12}, {dmParser, 6}, {dmParser, -12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.zone) + (c.mode == dmEngine ? " engine" : " parser"));
        Harness h(c.mode);
        h.d.ResetForDownload();
        // The parser decodes the rest of a block with DecodeTail, while the engine uses DecodeE
        // and must get a record back.
        auto tail = [&](const std::string& rest) {
            if (c.mode == dmParser) return h.d.DecodeTail(rest);
            int32_t n = 0;
            return h.d.DecodeE(rest, n) == kERecord;
        };
        // The closing cell at 0x110 is a date cell in zone c.zone, read through tail; the block's
        // own record keeps the date record's zone, 04.
        TBlockSplit s =
            h.d.DecodeBlock(DateRec(2024, 3, 5, 0, 0, 0, "04") + DataRec(10, 0, 1, 2, 3, 4) +
                                Cell("", 0x110, "D;" + Clock(2024, 3, 6, 0, 0, 0, c.zone)),
                            0x100);
        EXPECT_TRUE(tail(s.Rest));
        // The next block, at 0x118, has a 01:00 record and a closing measurement cell at 01:15;
        // both take the zone and the day of the earlier date cell.
        s = h.d.DecodeBlock(DataRec(1, 0, 1, 2, 3, 4) + Cell("", 0x120, Measure(1, 15, 1, 2, 3, 4)),
                            0x118);
        tail(s.Rest);
        ASSERT_EQ(h.records.size(), 3u);
        EXPECT_EQ(h.records[0].gtm, 4);
        EXPECT_EQ(h.records[1].gtm, c.zone);
        EXPECT_EQ(h.records[2].gtm, c.zone);
        EXPECT_DOUBLE_EQ(h.records[2].dateTime, EncodeDateTime(2024, 3, 6, 1, 15));
    }
    // A cell read alone, after a clock cell of another zone.
    Harness h(dmEngine);
    h.d.ResetForDownload();
    int32_t n = 0;
    h.d.DecodeE("@E=$000000;C;" + Clock(2024, 3, 5, 9, 0, 0, 4), n);
    h.d.DecodeE("@E=$000008;D;" + Clock(2024, 3, 5, 10, 0, 0, -8), n);
    h.d.DecodeE("@E=$000010;" + Measure(10, 15, 1, 2, 3, 4), n);
    ASSERT_EQ(h.records.size(), 1u);
    EXPECT_EQ(h.records[0].gtm, -8);
    EXPECT_EQ(h.d.LastDateAddress(), 0x08);
}

TEST_F(EngineDecoder, SpecialRecordsReachTheirSinkAndLeaveTheDate) {
    const std::string reply = DateRec(2024, 3, 5, 6, 0, 0) + SpecialRec("20EC", "0102030405AB") +
                              SpecialRec("20EA", "240131240201") + Cell("", 0x118, "X;");
    const TBlockSplit s = Block(reply);

    // The closing "X;" cell makes no record, and no data record is present, so Kind is 1 and no
    // measurement comes out.
    EXPECT_EQ(s.Kind, 1); // only date and special records
    EXPECT_TRUE(h.records.empty());
    ASSERT_EQ(h.specials.size(), 2u);
    EXPECT_EQ(h.specials[0].kkMerdo, "20EC");
    EXPECT_EQ(h.specials[0].kkMerdoData, "0102030405AB");
    // The special records sit at 0x108 and 0x110, stepping by 8 after the date record at 0x100.
    EXPECT_EQ(h.specials[0].Address, 0x108);
    EXPECT_EQ(h.specials[1].Address, 0x110);
    // Special records carry the date of the last date record for the diagnostic table.
    EXPECT_EQ(h.specials[1].year, 2024);
    EXPECT_EQ(h.specials[1].hh, 6);

    // In parser mode the same reply sends nothing to the special sink and makes no measurement.
    Harness parser(dmParser);
    parser.d.DecodeBlock(reply, 0x100);
    EXPECT_TRUE(parser.specials.empty());
    EXPECT_TRUE(parser.records.empty());
}

TEST(DecoderLayouts, RecordOfEachLayoutAndKind) {
    struct Case {
        const char* name;
        TDeviceType kind;
        bool micro;
        std::string chunk;
        int32_t hum;
        // INT_MIN marks a case whose adc is not compared.
        int32_t adc; // INT_MIN: not checked
        double t1, t2, t3;
        int32_t mvs;
        TDeviceType outKind;
        TDeviceError err;
    };
    const std::string data = DataRec(10, 0, 0x123, 0x190, 8, 0xFF8, 7);
    const std::string ad = AdRec(10, 0, 0x1234, 0x190);
    // With slope 0.5 and intercept 1000, count 0x1234 (4660) gives (4660 - 1000) / 2 = 1830
    // micrometres.
    const int32_t um = (0x1234 - 1000) / 2; // slope 0.5, intercept 1000, rounded
    // hum -300 and temperatures of -200 are the values a layout that lacks that field gets. nuvar3
    // and 97 take mvs from the record's last digit, 7; the other kinds take 200 plus their type.
    // With ShowMicro an AD record becomes dAdMicro, while an AD record read under another kind, or
    // a damaged count, yields no reading.
    const Case cases[] = {
        {"nuvar4", dNuvar4, false, data, 0x123, INT_MIN, 25, 0.5, -0.5, 202, dNuvar4, dOK},
        {"nuvar3 keeps its digit", dNuvar3, false, data, 0x123, INT_MIN, 25, 0.5, -0.5, 7, dNuvar3,
         dOK},
        {"97 keeps its digit", d97, false, data, 0x123, INT_MIN, 25, 0.5, -0.5, 7, d97, dOK},
        {"kelmor", dKelmor, false, data, 0x123, INT_MIN, 25, 0.5, -0.5, 203, dKelmor, dOK},
        {"unknown", dUnknown, false, data, 0x123, INT_MIN, 25, 0.5, -0.5, -1, dUnknown, dOK},
        {"thermometer", dTermoChron, false, data, -300, INT_MIN, 25, -200, -200, 204, dTermoChron,
         dOK},
        {"dendrometer raw", dAD, false, ad, 0x1234, 0x1234, 25, -200, -200, 205, dAD, dOK},
        {"dendrometer micrometres", dAD, true, ad, um, 0x1234, 25, -200, -200, 206, dAdMicro, dOK},
        {"micrometre logger", dAdMicro, true, ad, um, 0x1234, 25, -200, -200, 206, dAdMicro, dOK},
        {"AD record of another kind", dNuvar4, false, ad, -300, -300, 25, -200, -200, 202, dNuvar4,
         dOK},
        {"damaged AD count", dAD, false, "@D1000ZZ0ADC3431900", -300, -300, 25, -200, -200, 205,
         dAD, dAdError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(dmEngine);
        h.d.Settings.DeviceType = c.kind;
        h.d.Settings.ShowMicro = c.micro;
        h.d.Settings.MicroSlope = 0.5;
        h.d.Settings.MicroInter = 1000;
        // Only the record's own fields change between cases; the date record at base 0 supplies
        // the day for the 10:00 time checked below.
        const TBlockSplit s = h.d.DecodeBlock(DateRec(2024, 3, 5, 0, 0, 0) + c.chunk, 0);
        EXPECT_EQ(s.Kind, 2);
        ASSERT_EQ(h.records.size(), 1u);
        const TMereni& m = h.records[0];
        EXPECT_EQ(m.hum, c.hum);
        if (c.adc != INT_MIN) {
            EXPECT_EQ(m.adc, c.adc);
        }
        EXPECT_DOUBLE_EQ(m.t1, c.t1);
        EXPECT_DOUBLE_EQ(m.t2, c.t2);
        EXPECT_DOUBLE_EQ(m.t3, c.t3);
        EXPECT_EQ(m.mvs, c.mvs);
        EXPECT_EQ(m.DeviceType, c.outKind);
        EXPECT_EQ(m.DevError, c.err);
        EXPECT_DOUBLE_EQ(m.dateTime, EncodeDateTime(2024, 3, 5, 10, 0));
    }
}

TEST_F(EngineDecoder, TimeFieldsThatDoNotFormATime) {
    struct Case {
        std::string chunk;
        uint8_t mm;
        uint8_t flag;
        TDateTime dateTime;
    };
    // A minute field of 61 comes out as minute 1 with no flag; a minute of 60 or an hour of 25 is
    // kept as read, flagged 33, and the record gets the date's midnight.
    const Case cases[] = {
        {DataRec(10, 61, 1, 2, 3, 4), 1, 0, EncodeDateTime(2024, 3, 5, 10, 1)},
        {DataRec(10, 60, 1, 2, 3, 4), 60, 33, EncodeDateTime(2024, 3, 5)},
        {DataRec(25, 0, 1, 2, 3, 4), 0, 33, EncodeDateTime(2024, 3, 5)},
    };
    for (const Case& c : cases) {
        Harness t(dmEngine);
        t.d.DecodeBlock(DateRec(2024, 3, 5, 0, 0, 0) + c.chunk, 0);
        ASSERT_EQ(t.records.size(), 1u);
        EXPECT_EQ(t.records[0].mm, c.mm);
        EXPECT_EQ(t.records[0].ErFlag, c.flag);
        EXPECT_DOUBLE_EQ(t.records[0].dateTime, c.dateTime);
    }
    // Before any date record of a download there is no date at all.
    Block(DataRec(10, 0, 1, 2, 3, 4));
    ASSERT_EQ(h.records.size(), 1u);
    EXPECT_EQ(h.records[0].ErFlag, 34);
    EXPECT_EQ(h.records[0].dateTime, 0);
    // The flag belongs to the record it was set on; the current record that follows starts from 0.
    EXPECT_EQ(h.d.Current().ErFlag, 0); // the next record starts clean
}

TEST(DecoderRepeatedTime, FlaggedByTheEngineOnly) {
    const std::string reply = DateRec(2024, 3, 5, 0, 0, 0) + DataRec(10, 0, 1, 2, 3, 4) +
                              DataRec(10, 15, 1, 2, 3, 4) + DataRec(10, 30, 1, 2, 3, 4) +
                              DataRec(10, 30, 1, 2, 3, 4);
    for (TDecoderMode mode : {dmEngine, dmParser}) {
        Harness h(mode);
        h.d.DecodeBlock(reply, 0);
        ASSERT_EQ(h.records.size(), 4u);
        EXPECT_EQ(h.records[2].ErFlag, 0);
        EXPECT_EQ(h.records[3].ErFlag, mode == dmEngine ? 151 : 0);
        EXPECT_DOUBLE_EQ(h.records[3].timeDelta, 0);
    }
}

TEST_F(EngineDecoder, ExperimentRecordsKeepHourAndMinute) {
    // An experiment record has only seconds: 30 and 31 take hour 10 and minute 15 from the data
    // record before them, and t1 gets -100.
    Block(DateRec(2024, 3, 5, 0, 0, 0) + DataRec(10, 15, 1, 2, 3, 4) + ExpRec(30, 0x55) +
          ExpRec(31, 0x56));
    ASSERT_EQ(h.records.size(), 3u);
    const TMereni& e = h.records[1];
    EXPECT_EQ(e.hh, 10);
    EXPECT_EQ(e.mm, 15);
    EXPECT_EQ(e.ss, 30);
    EXPECT_EQ(e.hum, 0x55);
    EXPECT_DOUBLE_EQ(e.t1, -100.0);
    EXPECT_DOUBLE_EQ(e.dateTime, EncodeDateTime(2024, 3, 5, 10, 15, 30));
    EXPECT_EQ(h.records[2].ss, 31);
    // Two experiment records in a row switch the data module only once.
    EXPECT_EQ(h.experiments, 1); // the data module is switched once
}

TEST(DecoderReplies, RecordsAddressAndMalformedText) {
    struct Case {
        const char* name;
        TDecoderMode mode;
        std::string reply;
        int kind;
        int records;
        bool malformed;
        bool hasAddress;
        int32_t address;
    };
    const std::string rec = DataRec(10, 0, 1, 2, 3, 4);
    // An address comes from a closing cell or an "@E" reply, and needs "$" and hex digits. Text
    // before the records, or a record cut short, sets Malformed. The engine takes a bare
    // "=$000008" as the address, while the parser also needs a field after it.
    const Case cases[] = {
        {"empty", dmEngine, "", 0, 0, false, false, 0},
        {"closing cell only", dmEngine, Cell("", 0x40, "E;10:00;1;2;3;4;0"), 0, 0, false, true,
         0x40},
        {"E reply", dmEngine, "@E=$000200;?;FFFFFFFFFFFFFFFF", 0, 0, false, true, 0x200},
        {"text without address", dmEngine, "Timeout", 0, 0, false, false, 0},
        {"address not hexadecimal", dmEngine, "=$00zz40;X;", 0, 0, false, false, 0},
        {"address without $", dmEngine, "=000040;X;", 0, 0, false, false, 0},
        {"record cut short", dmEngine, rec + "@D1015" + Cell("", 0x10, "X;"), 2, 1, true, false, 0},
        {"text before the records", dmEngine, "x" + rec + Cell("", 8, "X;"), 0, 0, true, false, 0},
        {"records without closing cell", dmEngine, rec + rec, 2, 2, false, false, 0},
        {"engine: address alone", dmEngine, rec + "=$000008", 2, 1, false, true, 8},
        {"parser: address alone", dmParser, rec + "=$000008", 2, 1, false, false, 0},
        {"parser: address and kind", dmParser, rec + "=$000008;X", 2, 1, false, true, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(c.mode);
        const TBlockSplit s = h.d.DecodeBlock(c.reply, 0);
        EXPECT_EQ(s.Kind, c.kind);
        EXPECT_EQ(s.Records, c.records);
        EXPECT_EQ(s.Malformed, c.malformed);
        EXPECT_EQ(s.HasAddress, c.hasAddress);
        if (c.hasAddress) {
            EXPECT_EQ(s.Address, c.address);
        }
    }
}

// Replies as the logger writes them pass; a byte lost or changed into a character that the
// field cannot hold, anywhere, is a fault.
TEST(DecoderReplyForm, EveryFieldOfEveryRecordHasItsFormAndWidth) {
    struct Case {
        const char* name;
        std::string reply;
        bool cellRead;
        bool good;
    };
    const std::string data = DataRec(10, 0, 0x123, 0x190, 8, 0xFF8, 1);
    const std::string date = DateRec(2024, 3, 5, 0, 0, 0, "92");
    const std::string tail = Cell("", 0x30, Measure(10, 15, 1, 2, 3, 0xFF8));
    // with swaps one character at an index and without deletes one, each making a single damaged
    // byte in a reply that is otherwise well formed.
    auto with = [](std::string t, size_t at, char c) {
        t[at] = c;
        return t;
    };
    auto without = [](std::string t, size_t at) { return t.erase(at, 1); };
    const Case cases[] = {
        // As written.
        {"data, date, special, AD, experiment, zero records",
         data + date + SpecialRec("MODE", "000000000001") + SpecialRec("0007", "0000000000A1") +
             AdRec(10, 30, 0x1234, 0x190) + ExpRec(12, 0x55) + DataRec(0, 0, 0, 0, 0, 0) + tail,
         false, true},
        {"block without records", Cell("@", 0x28, "?;FFFFFFFFFFFFFFFF"), false, true},
        {"closing date cell", data + Cell("", 8, "D;" + Clock(2024, 3, 5, 0, 0, 0, -12)), false,
         true},
        {"measurement cell", Cell("@E", 0x40, Measure(23, 59, 0xABC, 1, 2, 3, 1)), true, true},
        {"AD cell", Cell("@E", 0x40, MeasureAd(1, 2, 0x1234, 0x190)), true, true},
        {"experiment cell", Cell("@E", 0x40, "E;10:00;055;9C0;9C0;9C0;0"), true, true},
        {"clock cell", Cell("@E", 0x40, "C;" + Clock(2024, 3, 5, 1, 2, 3)), true, true},
        {"mode cell", Cell("@E", 0x40, "M;28"), true, true},
        {"identity cell", Cell("@E", 0x40, "&;&55%01.62#94000001"), true, true},
        {"erased cell", Cell("@E", 0x40, "?;FFFFFFFFFFFFFFFF"), true, true},
        {"zero cell", "@E=$000000;E;00:00;000;000;000;000;0", true, true},
        // Damaged records.
        {"value not hexadecimal", with(data, 8, 'g') + tail, false, false},
        {"blank in a value", with(data, 12, ' ') + tail, false, false},
        {"minutes not decimal", with(data, 4, 'A') + tail, false, false},
        {"last digit not decimal", with(data, 18, 'F') + tail, false, false},
        {"byte lost in a record", without(data, 7) + data + tail, false, false},
        {"byte lost in the last record", without(data, 18) + tail, false, false},
        {"date not decimal", with(date, 9, 'B') + tail, false, false},
        {"date zone not hexadecimal", with(date, 17, 'g') + tail, false, false},
        {"year turned into a special code", with(date, 4, 'O') + tail, false, false},
        {"special code of letters and digits", SpecialRec("MO0E", "000000000001") + tail, false,
         false},
        {"AD record without its mark", with(AdRec(10, 30, 0x1234, 0x190), 10, 'X') + tail, false,
         false},
        // Damaged closing cells and cells.
        {"closing address one digit short", data + "=$00030;" + Measure(1, 2, 3, 4, 5, 6), false,
         false},
        {"closing cell opens with @ after records", data + "@" + tail, false, false},
        {"cell read alone without @E", Cell("", 0x40, Measure(1, 2, 3, 4, 5, 6)), true, false},
        {"unknown kind letter", data + Cell("", 8, "Q;1234"), false, false},
        {"measurement value not hexadecimal", data + with(tail, 17, 'z'), false, false},
        {"measurement field lost", data + Cell("", 8, "E;10:15;001;002;003;0"), false, false},
        {"measurement last field empty", data + Cell("", 8, "E;10:15;001;002;003;FF8;"), false,
         false},
        {"measurement time damaged", data + Cell("", 8, "E;10-15;001;002;003;FF8;0"), false, false},
        {"date cell zone sign",
         data + with(Cell("", 8, "D;" + Clock(2024, 3, 5, 0, 0, 0, -12)), 30, '5'), false, false},
        {"date cell zone lost", data + Cell("", 8, "D;2024/03/05,00:00:00-1"), false, false},
        {"date cell separator turned into a digit", data + Cell("", 8, "D;2024/03/05100:00:00+04"),
         false, false},
        {"mode cell lost a digit", Cell("@E", 0x40, "M;2"), true, false},
        {"erased cell with a blank", Cell("@E", 0x40, "?;FFFFFFF FFFFFFFF"), true, false},
        {"identity cell in lower case", Cell("@E", 0x40, "&;&55%01.62#94g00001"), true, false},
        {"no closing cell", data, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.reply);
        // ReplyFormFault returns an empty text for a good reply; cellRead selects the "@E" form of
        // a cell read alone.
        const std::string fault = ReplyFormFault(c.reply, c.cellRead);
        EXPECT_EQ(fault.empty(), c.good) << fault;
    }
}

TEST(DecoderECells, EveryKindLetter) {
    struct Case {
        const char* name;
        std::string reply;
        int result;
        // A pointer to the one TECounters field the case expects to be 1, with all others left at
        // 0; nullptr means no counter moves.
        uint32_t TECounters::*counter; // counted once, or nothing counted
        int erFlag;                    // -1: not checked
        size_t records;
        const char* message; // nullptr: none
    };
    const std::string clock = Clock(2024, 3, 5, 10, 20, 30);
    // An erased cell flags the record 1, and a reply with no kind field flags it 2. A date of
    // month 13, day 40 still makes a record, flagged 128. A mode cell that is not hex is still
    // counted but gives kENothing.
    const Case cases[] = {
        {"header", "@E=$000040;&;&03%12.05#92170001", kEHeader, &TECounters::Header, 0, 0, nullptr},
        {"erased", "@E=$000040;?;FFFFFFFFFFFFFFFF", kEMark, nullptr, 1, 0, nullptr},
        {"adapter", "@E=$000040;A;0042", kEMark, &TECounters::Adapter, 0, 0, nullptr},
        {"clock", "@E=$000040;C;" + clock, kERecord, &TECounters::Clock, 0, 0, nullptr},
        {"clock undecodable", "@E=$000040;C;nonsense", kEMark, &TECounters::Clock, 0, 0, nullptr},
        {"date", "@E=$000040;D;" + clock, kERecord, &TECounters::Date, 0, 0, nullptr},
        {"date undecodable", "@E=$000040;D;", kEMark, &TECounters::Date, 0, 0, nullptr},
        {"date not valid", "@E=$000040;D;2024/13/40,10:20:30+04", kERecord, &TECounters::Date, 128,
         0, nullptr},
        {"measurement", "@E=$000040;" + Measure(10, 0, 1, 0x190, 8, 0xFF8), kERecord,
         &TECounters::Measure, -1, 1, nullptr},
        {"zero cell", "@E=$000000;E;00:00;000;000;000;000;0", kERecord, &TECounters::Measure, -1, 1,
         nullptr},
        {"measurement not hexadecimal", "@E=$000040;E;10:00;zz;190;008;FF8;0", kENothing, nullptr,
         0, 0, "Cannot convert zz to hum"},
        {"mode", "@E=$000040;M;28", kEMark, &TECounters::Mode, 0, 0, nullptr},
        {"mode not hexadecimal", "@E=$000040;M;", kENothing, &TECounters::Mode, 0, 0, nullptr},
        {"X", "@E=$000040;X;1234", kEMark, &TECounters::X, 0, 0, nullptr},
        {"unknown letter", "@E=$000040;Q;1", kENothing, nullptr, 0, 0,
         "Vac engine ERROR, unknown state from viewer"},
        {"one field", "@E=$000040", kENothing, nullptr, 2, 0, nullptr},
        {"empty", "", kENothing, nullptr, 2, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(dmEngine);
        int32_t count = 0;
        EXPECT_EQ(h.d.DecodeE(c.reply, count), c.result);
        TECounters expected;
        if (c.counter) expected.*c.counter = 1;
        EXPECT_EQ(h.d.Counters(), expected);
        if (c.erFlag >= 0) {
            EXPECT_EQ(h.d.Current().ErFlag, c.erFlag);
        }
        EXPECT_EQ(h.records.size(), c.records);
        // count grows only by the records a cell makes, so it equals the records the sink
        // received.
        EXPECT_EQ(count, static_cast<int32_t>(c.records));
        const auto messages = h.Lines(tLog);
        if (c.message)
            EXPECT_EQ(messages, std::vector<std::string>{c.message});
        else
            EXPECT_TRUE(messages.empty());
    }
}

TEST_F(EngineDecoder, CellsFillTheCurrentRecord) {
    // The header cell "&03%12.05" gives hw 3, fw 12 and sub 5; mode 28 is read as hex 0x28, which
    // turns on Kelmor.
    E("@E=$000040;&;&03%12.05#92170001");
    E("@E=$000048;A;0042");
    E("@E=$000050;M;28");
    E("@E=$000058;C;" + Clock(2024, 3, 5, 10, 20, 30, -8));
    const TMereni& m = h.d.Current();
    EXPECT_EQ(m.hw, 3);
    EXPECT_EQ(m.fw, 12);
    EXPECT_EQ(m.sub, 5);
    EXPECT_EQ(m.Adapter, "0042");
    EXPECT_EQ(m.fMode, 0x28);
    EXPECT_TRUE(h.d.Kelmor());
    EXPECT_EQ(m.gtm, -8);
    EXPECT_EQ(m.ss, 30);
    // LastDate takes only the day of the clock cell, midnight of 5 March, while the clock's
    // seconds and zone go to the current record.
    EXPECT_DOUBLE_EQ(h.d.LastDate(), EncodeDateTime(2024, 3, 5));

    // Experiment mode counts seconds from the date cell; an undecodable clock changes nothing.
    E("@E=$000060;D;" + Clock(2024, 3, 6, 11, 0, 45));
    EXPECT_EQ(h.d.Current().ss, 0);
    E("@E=$000068;C;nonsense");
    EXPECT_EQ(h.d.Current().day, 6);
    // The clock cell and the date cell each add a status line, for 5 and 6 March.
    EXPECT_EQ(h.Lines(tStatBar), (std::vector<std::string>{"05.03.2024: Remain: 10 days",
                                                           "06.03.2024: Remain:  9 days"}));
}

// The closing cell of a "D" reply is decoded by the E path; its record must look like the
// block's own records: own date-time, next index, same kind marker and placeholders.
TEST(DecoderClosingCell, MatchesTheRecordsOfItsBlock) {
    struct Case {
        const char* name;
        TDeviceType kind;
        bool micro;
        std::string record;
        std::string cell;
    };
    const Case cases[] = {
        {"dendrometer in micrometres", dAD, true, AdRec(10, 0, 0x1234, 0x190),
         MeasureAd(10, 15, 0x1234, 0x190)},
        {"thermometer", dTermoChron, false, DataRec(10, 0, 0x123, 0x190, 0x190, 0x190),
         Measure(10, 15, 0x123, 0x190, 0x190, 0x190)},
        {"nuvar4", dNuvar4, false, DataRec(10, 0, 0x123, 0x190, 8, 0xFF8),
         Measure(10, 15, 0x123, 0x190, 8, 0xFF8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(dmEngine);
        h.d.Settings.DeviceType = c.kind;
        h.d.Settings.ShowMicro = c.micro;
        // A real pair of micrometre settings, so the block record and the closing cell must
        // convert the same count to the same micrometres.
        h.d.Settings.MicroSlope = 0.2716909629901287;
        h.d.Settings.MicroInter = 1279;
        h.d.ResetForDownload();
        // The date at 0x100, the record at 0x108, and the closing cell at 0x110, whose address the
        // E path must keep.
        const TBlockSplit s = h.d.DecodeBlock(
            DateRec(2024, 3, 5, 0, 0, 0) + c.record + Cell("", 0x110, c.cell), 0x100);
        int32_t count = 0;
        EXPECT_EQ(h.d.DecodeE(s.Rest, count), kERecord);
        ASSERT_EQ(h.records.size(), 2u);
        const TMereni& b = h.records[0];
        const TMereni& e = h.records[1];
        EXPECT_EQ(e.mvs, b.mvs);
        EXPECT_EQ(e.DeviceType, b.DeviceType);
        EXPECT_EQ(e.hum, b.hum);
        EXPECT_DOUBLE_EQ(e.t1, b.t1);
        EXPECT_DOUBLE_EQ(e.t2, b.t2);
        EXPECT_DOUBLE_EQ(e.dateTime, EncodeDateTime(2024, 3, 5, 10, 15));
        // The closing cell gets the next index after the block's last record, and is 15 minutes
        // after it.
        EXPECT_EQ(e.idx, b.idx + 1);
        EXPECT_EQ(e.Address, 0x110);
        EXPECT_NEAR(e.timeDelta, 15 * kMinute, 1e-9);
        EXPECT_EQ(e.BlockID, -1);
        EXPECT_EQ(e.ErFlag, 0);
    }
}

// A cell gives the same record whether it is a block record, the closing cell of a block or a
// cell read alone: a record of the same minute as the one before (whole minutes, flagged as a
// repeated time) and a zero-written cell (00:00 after the day's records: flagged as well).
TEST(DecoderClosingCell, SameRecordHoweverTheCellWasRead) {
    struct Case {
        const char* name;
        std::string record; // the "@D" form
        std::string cell;   // the "E" form
        bool zero;
        int flag; // the same however the cell was read
    };
    const Case cases[] = {
        {"repeated minute", DataRec(10, 2, 4, 2, 3, 4), Measure(10, 2, 4, 2, 3, 4), false, 151},
        {"zero-written", "@D0000000000000000", "E;00:00;000;000;000;000;0", true, 1},
    };
    // Records at 10:00, 10:01 and 10:02 fill 0x108 to 0x118; the case's record or cell is the
    // fourth record, at 0x120.
    const std::string head = DateRec(2024, 3, 5, 0, 0, 0) + DataRec(10, 0, 1, 2, 3, 4) +
                             DataRec(10, 1, 2, 2, 3, 4) + DataRec(10, 2, 3, 2, 3, 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness inBlock(dmEngine), closing(dmEngine), alone(dmEngine);
        int32_t n = 0;
        for (Harness* h : {&inBlock, &closing, &alone})
            h->d.ResetForDownload();
        // Here the case's record sits inside the block, and its closing "X;" cell at 0x128 adds no
        // record.
        inBlock.d.DecodeBlock(head + c.record + Cell("", 0x128, "X;"), 0x100);
        const TBlockSplit s = closing.d.DecodeBlock(head + Cell("", 0x120, c.cell), 0x100);
        closing.d.DecodeE(s.Rest, n);
        EXPECT_EQ(closing.d.ZeroCell(), c.zero);
        // This block closes with "X;"; the same cell is then read on its own at 0x120, as its own
        // "@E" reply.
        alone.d.DecodeBlock(head + Cell("", 0x120, "X;"), 0x100);
        alone.d.DecodeE("@E=$000120;" + c.cell, n);
        EXPECT_EQ(alone.d.ZeroCell(), c.zero);
        for (Harness* h : {&inBlock, &closing, &alone})
            ASSERT_EQ(h->records.size(), 4u);
        const TMereni& a = inBlock.records[3];
        EXPECT_EQ(a.ErFlag, c.flag);
        for (const TMereni* b : {&closing.records[3], &alone.records[3]}) {
            EXPECT_EQ(b->ErFlag, a.ErFlag);
            // A cell holds whole minutes only, so seconds are 0 in every form.
            EXPECT_EQ(b->ss, 0);
            EXPECT_DOUBLE_EQ(b->dateTime, a.dateTime);
            EXPECT_EQ(b->hum, a.hum);
            EXPECT_DOUBLE_EQ(b->t1, a.t1);
            EXPECT_EQ(b->mvs, a.mvs);
        }
    }
}

// Only the block form of an experiment record holds its seconds: its "E" form is told apart.
TEST(DecoderClosingCell, ExperimentCellIsToldApart) {
    // The experiment form is recognised with or without the "@E" prefix; a measurement with 9C0
    // only in the first temperature, a date cell, or a cell cut after two values is not one.
    EXPECT_TRUE(IsExperimentCell("@E=$000120;E;10:02;055;9C0;9C0;9C0;0"));
    EXPECT_TRUE(IsExperimentCell("=$000120;E;10:02;055;9C0;9C0;9C0;0"));
    EXPECT_FALSE(IsExperimentCell("@E=$000120;" + Measure(10, 2, 0x55, 0x9C0, 2, 3)));
    EXPECT_FALSE(IsExperimentCell("@E=$000120;D;" + Clock(2024, 3, 5, 10, 2, 0)));
    EXPECT_FALSE(IsExperimentCell("@E=$000120;E;10:02;055;9C0"));
}

TEST_F(EngineDecoder, ThermometerCellHasOnlyOneTemperature) {
    h.d.Settings.DeviceType = dTermoChron;
    E("@E=$000000;D;" + Clock(2024, 3, 5, 0, 0, 0));
    E("@E=$000008;" + Measure(10, 0, 0x123, 0x190, 0x190, 0x190));
    ASSERT_EQ(h.records.size(), 1u);
    // Only t1 is read from a thermometer cell; hum and the other temperatures get the placeholders
    // -300 and -200.
    EXPECT_EQ(h.records[0].hum, -300);
    EXPECT_DOUBLE_EQ(h.records[0].t1, 25.0);
    EXPECT_DOUBLE_EQ(h.records[0].t2, -200.0);
    EXPECT_EQ(h.records[0].mvs, 200 + static_cast<int>(dTermoChron));
}

TEST_F(EngineDecoder, CellsWithoutDateStartOnAFixedDayAndRollOver) {
    // With no date yet, cells start on 14.6.2013 and a log line says so; 23:45 and then 00:00 roll
    // the day over to the 15th.
    E("@E=$000000;" + Measure(23, 45, 1, 2, 3, 4));
    E("@E=$000008;" + Measure(0, 0, 1, 2, 3, 4));
    ASSERT_EQ(h.records.size(), 2u);
    EXPECT_DOUBLE_EQ(h.records[0].dateTime, EncodeDateTime(2013, 6, 14, 23, 45));
    EXPECT_DOUBLE_EQ(h.records[1].dateTime, EncodeDateTime(2013, 6, 15, 0, 0));
    EXPECT_EQ(h.Lines(tLog), std::vector<std::string>{
                                 "The DATE part of the measure was not set. Reset to 14.6.2013"});
    // The expected days remaining are counted from TestNow back to 15.6.2013; this line prints its
    // day padded, unlike the date-record lines.
    const int days = static_cast<int>(TestNow() - EncodeDateTime(2013, 6, 15));
    EXPECT_EQ(h.Lines(tStatBar),
              std::vector<std::string>{Fmt("15. 6/2013: Remain:%3d days", days)});

    // A date cell ends the rollover: its day holds past midnight.
    E("@E=$000010;D;" + Clock(2024, 3, 5, 0, 0, 0));
    E("@E=$000018;" + Measure(23, 50, 1, 2, 3, 4));
    E("@E=$000020;" + Measure(0, 5, 1, 2, 3, 4));
    ASSERT_EQ(h.records.size(), 4u);
    EXPECT_DOUBLE_EQ(h.records[3].dateTime, EncodeDateTime(2024, 3, 5, 0, 5));
    // Only the four measurement cells made records; the date cell added none.
    EXPECT_EQ(count, 4);
}

TEST_F(EngineDecoder, RepairModeReportsDaysOfDateCells) {
    h.d.Settings.RepairMode = true;
    E("@E=$000000;D;" + Clock(2024, 3, 5, 0, 0, 0));
    E("@E=$000008;D;" + Clock(2024, 3, 6, 0, 0, 0));
    // With RepairMode on, the two date cells report through progress, and the expected sequence
    // fixes the values they send.
    EXPECT_EQ(h.ProgressValues(), (std::vector<int32_t>{-10, 0, 9}));
}

// A block read again after a pointer disagreement starts from the context its first reading
// started from, so it delivers the same records with the same dates and indexes.
TEST_F(EngineDecoder, ReReadBlockFromSavedContextGivesIdenticalRecords) {
    const std::string block1 = DateRec(2024, 3, 5, 0, 0, 0) + DataRec(23, 30, 1, 2, 3, 4) +
                               DataRec(23, 45, 1, 2, 3, 4) +
                               Cell("", 0x118, Measure(23, 50, 1, 2, 3, 4));
    const std::string block2 = DataRec(23, 55, 5, 6, 7, 8) + DateRec(2024, 3, 6, 0, 0, 0) +
                               DataRec(0, 0, 5, 6, 7, 8) +
                               Cell("", 0x138, "D;" + Clock(2024, 3, 7, 0, 0, 0));
    auto read = [&](const std::string& reply, int32_t addr) {
        const TBlockSplit s = h.d.DecodeBlock(reply, addr);
        E(s.Rest);
    };
    read(block1, 0x100);
    // The saved context includes the events count, the counters and the last date, which together
    // decide how later records are numbered and dated.
    const TDecoderContext saved = h.d.SaveContext();
    const size_t before = h.records.size();

    read(block2, 0x120);
    const std::vector<TMereni> first(h.records.begin() + static_cast<ptrdiff_t>(before),
                                     h.records.end());
    const TDecoderContext afterFirst = h.d.SaveContext();

    // Restoring the context from before block2 makes the second reading start where the first one
    // did.
    h.d.RestoreContext(saved);
    read(block2, 0x120);
    const std::vector<TMereni> second(
        h.records.begin() + static_cast<ptrdiff_t>(before + first.size()), h.records.end());
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(second, first);
    EXPECT_EQ(h.d.EventsCount(), afterFirst.fEventsCount);
    EXPECT_EQ(h.d.Counters(), afterFirst.Counters);
    EXPECT_DOUBLE_EQ(h.d.LastDate(), afterFirst.fDat);

    // Without the saved context the same block would be numbered on and dated by its own end.
    read(block2, 0x120);
    EXPECT_NE(h.records.back().idx, first.back().idx);
    EXPECT_NE(h.records[h.records.size() - 2].dateTime, first[0].dateTime);
}

// A resumed download reads again from the last date record at or before where the broken one
// stopped: the records before that address only give their context back, and the rest come out
// as the first reading gave them, with their index, time, flags and zone.
TEST(DecoderResume, RecordsFromTheResumeAddressAsTheFirstReadingGaveThem) {
    const std::vector<std::pair<int32_t, std::string>> blocks = {
        {0x100, DateRec(2024, 3, 5, 0, 0, 0) + DataRec(10, 0, 1, 2, 3, 4) +
                    DataRec(10, 15, 2, 2, 3, 4) + DataRec(10, 30, 3, 2, 3, 4) +
                    DataRec(10, 30, 4, 2, 3, 4) + SpecialRec("20EC", "0102030405AB") +
                    DataRec(10, 45, 5, 2, 3, 4) + Cell("", 0x138, Measure(11, 0, 6, 2, 3, 4))},
        {0x140, DateRec(2024, 3, 6, 0, 0, 0, "92") + DataRec(0, 15, 7, 2, 3, 4) +
                    Cell("", 0x150, Measure(0, 30, 8, 2, 3, 4))},
    };
    auto read = [&](Harness& x, int32_t from) {
        int32_t n = 0;
        for (const auto& [addr, reply] : blocks)
            if (addr >= from) x.d.DecodeE(x.d.DecodeBlock(reply, addr).Rest, n);
    };
    Harness full(dmEngine);
    full.d.ResetForDownload();
    read(full, 0);
    ASSERT_EQ(full.records.size(), 8u);
    // In the 0x120 case the predecessor at 0x118 is skipped, yet it still supplies the context, so
    // the 151 flag survives the resume.
    EXPECT_EQ(full.records[3].ErFlag, 151); // the repeated time, flagged against its predecessor
    EXPECT_EQ(full.d.LastDateAddress(), 0x140);

    struct Case {
        int32_t resumeAt, dateAt;
        size_t specials;
    };
    // Each case resumes at an address and reads from the last date record at or before it: 0x120
    // still reads the special record at 0x128, 0x130 is past it, and 0x150 reads from the second
    // block's date.
    for (const Case& c : {Case{0x120, 0x100, 1}, Case{0x130, 0x100, 0}, Case{0x150, 0x140, 0}}) {
        SCOPED_TRACE(c.resumeAt);
        size_t first = 0;
        while (full.records[first].Address < c.resumeAt)
            ++first;
        Harness part(dmEngine);
        part.d.ResetForDownload();
        // SkipBelow makes records below resumeAt only restore context, and the first record kept
        // takes the index the full reading gave it.
        part.d.SkipBelow(c.resumeAt, full.records[first].idx);
        read(part, c.dateAt);
        ASSERT_EQ(part.records.size(), full.records.size() - first);
        for (size_t i = 0; i < part.records.size(); ++i) {
            const TMereni& a = part.records[i];
            const TMereni& b = full.records[first + i];
            SCOPED_TRACE(i);
            EXPECT_EQ(a.idx, b.idx);
            EXPECT_EQ(a.Address, b.Address);
            EXPECT_DOUBLE_EQ(a.dateTime, b.dateTime);
            EXPECT_DOUBLE_EQ(a.timeDelta, b.timeDelta);
            EXPECT_EQ(a.ErFlag, b.ErFlag);
            EXPECT_EQ(a.gtm, b.gtm);
            EXPECT_EQ(a.hum, b.hum);
        }
        // Special records before the resume address went to the table the first time.
        EXPECT_EQ(part.specials.size(), c.specials);
        EXPECT_EQ(part.d.EventsCount(), full.d.EventsCount());
    }
}

TEST(DecoderMicrometres, CountRanges) {
    struct Case {
        int32_t count;
        int32_t um;
    };
    // Counts of 255 or less give 8890, and counts up to the intercept give 0. Above it the result
    // is (count - 1279) * slope, rounded: 1283 gives 1.09, so 1, and 5000 gives 1010.96, so 1011.
    const Case cases[] = {{0, 8890}, {255, 8890}, {256, 0},    {1279, 0},
                          {1280, 0}, {1283, 1},   {5000, 1011}};
    for (const Case& c : cases)
        EXPECT_EQ(MicroConvert(c.count, 0.2716909629901287, 1279), c.um) << c.count;
    // A bad setting saturates instead of overflowing.
    EXPECT_EQ(MicroConvert(60000, 1e300, 0), INT32_MAX);
}

} // namespace
} // namespace nuvar
