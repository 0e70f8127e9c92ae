// TSchrott, the parser of data replies found in command logs.
#include "core/decode.h"
#include "parse/schrott.h"
#include "parse_records.h"

#include <gtest/gtest.h>

#include <memory>

namespace nuvar {
namespace {

using namespace testrec;

// Fixture wiring a TSchrott to a status-bar queue, a record collector, the fixed test clock and
// serial "12345678"; the five int32 fields are the by-reference counters DPacket updates, so they
// carry over between Packet calls within one test.
class Schrott : public ::testing::Test {
protected:
    void SetUp() override {
        p.SetNow(TestNow);
        p.SetBarQueue(&bars);
        p.SetOnMereni([this](TMereni m) { records.push_back(std::move(m)); });
        p.SetSerial("12345678");
    }

    // Returns what DPacket leaves unparsed: the closing cell when records precede it, or the whole
    // reply when none do.
    std::string Packet(const std::string& reply) {
        return p.DPacket(reply, check, addr, idx, iCount, res);
    }
    // TryGet removes what it reads, so this drains the queue and a second call sees only lines
    // posted since.
    std::vector<std::string> StatusLines() {
        std::vector<std::string> out;
        while (auto b = bars.TryGet())
            if (b->typ == tStatBar) out.push_back(b->msg);
        return out;
    }

    BoundedQueue<TBar> bars;
    TSchrott p;
    std::vector<TMereni> records;
    // addr starts at 0x100 so tests can see whether a reply moved it.
    int32_t check = 0, addr = 0x100, idx = 0, iCount = 0, res = 0;
};

TEST(SchrottSerial, SetsTheLoggerKind) {
    struct Case {
        const char* serial;
        bool micro;
        TDeviceType kind;
    };
    const Case cases[] = {
        {"91000001", false, dTermoChron}, {"92170001", false, dAD}, {"92170001", true, dAdMicro},
        {"12345678", false, dNuvar4},     {"-1", false, dNuvar4},   {"", false, dNuvar4},
    };
    // A fresh parser per case, so the micro flag of one case cannot leak into the next; the serial
    // is kept as given even when it names no known kind.
    for (const Case& c : cases) {
        TSchrott p;
        p.SetShowMicro(c.micro);
        p.SetSerial(c.serial);
        EXPECT_EQ(p.DeviceType(), c.kind) << c.serial;
        EXPECT_EQ(p.Serial(), c.serial);
    }
}

// The date record sits at 0x100, the two data records at 0x108 and 0x110, and the closing cell at
// 0x118, eight bytes apart.
TEST_F(Schrott, BlockRecordsThenBlockEndAndTheClosingDateCarriesOver) {
    const std::string tail = Cell("", 0x118, "D;" + Clock(2024, 3, 6, 0, 0, 0));
    const std::string reply = DateRec(2024, 3, 5, 0, 0, 0, "92") +
                              DataRec(10, 0, 1, 0x190, 8, 0xFF8) +
                              DataRec(10, 15, 2, 0x190, 8, 0xFF8) + tail;
    EXPECT_EQ(Packet(reply), tail);
    // check is the span covered, 0x118 - 0x100 = 24; idx and iCount count the three delivered
    // records, the closing cell's block end included.
    EXPECT_EQ(check, 24);
    EXPECT_EQ(addr, 0x118);
    EXPECT_EQ(idx, 3);
    EXPECT_EQ(iCount, 3);

    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].gtm, -12); // read as the download reads it: 0x80 + 12 quarter hours
    EXPECT_EQ(records[0].Address, 0x108);
    EXPECT_EQ(records[1].Address, 0x110);
    EXPECT_DOUBLE_EQ(records[1].dateTime, EncodeDateTime(2024, 3, 5, 10, 15));
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(records[i].BlockOper, 0);
        EXPECT_EQ(records[i].BlockID, 0);
        EXPECT_EQ(records[i].idx, static_cast<int32_t>(i));
    }
    EXPECT_EQ(records[2].BlockOper, 1); // the block end, not a measurement
    EXPECT_EQ(records[2].BlockID, 1);

    // The next reply continues with the date of the closing cell.
    Packet(DataRec(0, 15, 3, 0x190, 8, 0xFF8) + Cell("", 0x120, "X;1"));
    ASSERT_EQ(records.size(), 4u);
    EXPECT_DOUBLE_EQ(records[3].dateTime, EncodeDateTime(2024, 3, 6, 0, 15));
    EXPECT_EQ(records[3].BlockID, 1);
    EXPECT_EQ(records[3].idx, 2);
    // One status line per date, with the remaining days counted up to TestNow: 15 - 5 = 10 and 15
    // - 6 = 9.
    EXPECT_EQ(StatusLines(), (std::vector<std::string>{" 5. 3/2024: Remain: 10 days",
                                                       " 6/ 3/2024: Remain:  9 days"}));
    // Count matches the two dates seen: the date record and the closing cell.
    EXPECT_EQ(p.Count(), 2);
}

// Without a leading date record the data record is still delivered but flagged, and the closing
// cell's date still dates the next reply.
TEST_F(Schrott, ClosingDateCountsAlsoInTheFirstReply) {
    Packet(DataRec(10, 0, 1, 2, 3, 4) + Cell("", 0x108, "D;" + Clock(2024, 3, 6, 0, 0, 0)));
    Packet(DataRec(0, 15, 1, 2, 3, 4) + Cell("", 0x110, "X;1"));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].ErFlag, 34); // no date before it
    EXPECT_DOUBLE_EQ(records[2].dateTime, EncodeDateTime(2024, 3, 6, 0, 15));
}

// A closing cell holding a measurement becomes the last record, at the cell's address, instead of
// a block end.
TEST_F(Schrott, ClosingMeasurementCellIsDelivered) {
    Packet(DateRec(2024, 3, 5, 0, 0, 0) + DataRec(10, 0, 1, 0x190, 8, 0xFF8) +
           Cell("", 0x110, Measure(10, 15, 2, 0x190, 8, 0xFF8)));
    ASSERT_EQ(records.size(), 2u);
    const TMereni& e = records[1];
    EXPECT_DOUBLE_EQ(e.dateTime, EncodeDateTime(2024, 3, 5, 10, 15));
    EXPECT_EQ(e.hum, 2);
    EXPECT_EQ(e.Address, 0x110);
    EXPECT_EQ(e.idx, 1);
    // mvs is not the payload's 0 but 200 plus the logger kind.
    EXPECT_EQ(e.mvs, 200 + static_cast<int>(dNuvar4));
    EXPECT_EQ(e.BlockOper, 0);
    EXPECT_EQ(addr, 0x110);
}

// Three broken replies: a closing cell with a bare kind, no closing cell, and a cut record before
// the cell. Each throws only after the one good record is delivered, and leaves check and addr as
// they were.
TEST_F(Schrott, IncompatibleReplyRaisesAfterItsRecords) {
    const std::string rec = DateRec(2024, 3, 5, 0, 0, 0) + DataRec(10, 0, 1, 2, 3, 4);
    for (const std::string& bad :
         {rec + "=$000110;X", rec, rec + "@D10" + Cell("", 0x110, "X;1")}) {
        // The counters persist across Packet calls, so each case starts over.
        records.clear();
        check = 0;
        addr = 0x100;
        try {
            Packet(bad);
            ADD_FAILURE() << "no error for " << bad;
        } catch (const EDecodeError& e) {
            EXPECT_STREQ(e.what(), "TSchrott.decodeE, incompatible Reply");
        }
        EXPECT_EQ(records.size(), 1u);
        EXPECT_EQ(check, 0);
        EXPECT_EQ(addr, 0x100);
    }
}

// Replies with no leading records come back whole and deliver nothing, even a complete measurement
// cell; addr is taken from a "=$" address when there is one, and iCount stays.
TEST_F(Schrott, ReplyWithoutRecordsOnlyNamesTheAddress) {
    struct Case {
        std::string reply;
        int32_t addr;
    };
    const Case cases[] = {
        {Cell("", 0x40, "E;10:00;1;2;3;4;0"), 0x40},
        {"@E=$000200;?;FFFFFFFFFFFFFFFF", 0x200},
        {"ab", 0x100},
        {"Timeout", 0x100}, // no address in it: the address stays
        {"", 0x100},
    };
    for (const Case& c : cases) {
        addr = 0x100;
        iCount = 7;
        EXPECT_EQ(Packet(c.reply), c.reply);
        EXPECT_EQ(addr, c.addr) << c.reply;
        EXPECT_EQ(iCount, 7);
    }
    EXPECT_TRUE(records.empty());
}

// The same reply is decoded twice, before and after a serial is set.
TEST(SchrottKinds, UnknownLoggerAndThermometerPlaceholders) {
    std::vector<TMereni> records;
    TSchrott p;
    p.SetOnMereni([&](TMereni m) { records.push_back(std::move(m)); });
    int32_t check = 0, addr = 0, idx = 0, count = 0, res = 0;
    const std::string reply = DateRec(2024, 3, 5, 0, 0, 0) +
                              DataRec(10, 0, 0x123, 0x190, 8, 0xFF8) + Cell("", 0x10, "X;1");

    p.DPacket(reply, check, addr, idx, count, res); // no serial yet: kind unknown
    p.SetSerial("91000001");
    p.DPacket(reply, check, addr, idx, count, res);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].DeviceType, dNuvar4);
    EXPECT_EQ(records[0].mvs, 200 + static_cast<int>(dNuvar4));
    // Raw 8 gives 8 / 16 = 0.5; below, 0x190 = 400 gives 400 / 16 = 25.0.
    EXPECT_DOUBLE_EQ(records[0].t2, 0.5);
    EXPECT_EQ(records[1].DeviceType, dTermoChron);
    EXPECT_DOUBLE_EQ(records[1].t1, 25.0);
    // For this kind t2 and t3 become -200 and hum 0, whatever the record holds.
    EXPECT_DOUBLE_EQ(records[1].t2, -200.0);
    EXPECT_DOUBLE_EQ(records[1].t3, -200.0);
    EXPECT_EQ(records[1].hum, 0);
    EXPECT_EQ(records[1].serial, "91000001");
}

// Capacity 1: the second date's status line is dropped instead of blocking DPacket, yet Count
// still sees both dates.
TEST(SchrottQueues, FullBarQueueDropsWithoutWaiting) {
    BoundedQueue<TBar> bars(1);
    TSchrott p;
    p.SetNow(TestNow);
    p.SetBarQueue(&bars);
    int32_t check = 0, addr = 0, idx = 0, count = 0, res = 0;
    p.DPacket(DateRec(2024, 3, 5, 0, 0, 0) + DateRec(2024, 3, 6, 0, 0, 0) + Cell("", 0x10, "X;1"),
              check, addr, idx, count, res);
    EXPECT_EQ(p.Count(), 2);
    EXPECT_EQ(bars.Count(), 1u);
}

// Messages put on the raw queue are decoded by the time TryPut returns, with errors reported
// through the trace callback instead of thrown; text without records raises nothing.
TEST(SchrottQueues, RawQueueMessagesAreDecodedUntilTheParserIsGone) {
    BoundedQueue<std::string> raw;
    std::vector<TMereni> records;
    std::vector<std::string> errors;
    {
        TSchrott p;
        p.SetOnMereni([&](TMereni m) { records.push_back(std::move(m)); });
        p.SetTrace([&](const std::string& text, bool error) {
            if (error) errors.push_back(text);
        });
        p.SetRawQueue(&raw);
        raw.TryPut(DateRec(2024, 3, 5, 0, 0, 0) + DataRec(10, 0, 1, 2, 3, 4) +
                   Cell("", 0x10, "X;1"));
        raw.TryPut("no records here");
        raw.TryPut(DataRec(10, 15, 1, 2, 3, 4)); // no closing cell
        EXPECT_EQ(records.size(), 2u);
        EXPECT_EQ(errors, std::vector<std::string>{"TSchrott.decodeE, incompatible Reply"});
        // Every decoded message has been taken off the queue.
        EXPECT_EQ(raw.Count(), 0u);
    }
    // Once the parser is destroyed, the queue keeps new messages undecoded.
    raw.TryPut(DataRec(10, 30, 1, 2, 3, 4) + Cell("", 0x10, "X;1"));
    EXPECT_EQ(records.size(), 2u);
    EXPECT_EQ(raw.Count(), 1u);
}

} // namespace
} // namespace nuvar
