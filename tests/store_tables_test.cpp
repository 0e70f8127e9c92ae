// The measurement table kmMereni (rows, keys, named orders, AppendToMereni) and the NB-IoT
// diagnostic table (decoding of the special records, status texts, diagnostic lines).
#include "store/data_module.h"
#include "store/kk_table.h"
#include "store/mereni_table.h"

#include "core/datetime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace nuvar;

namespace {

TMereni Record(const std::string& serial, int hum) {
    TMereni m;
    m.serial = serial;
    m.hum = hum;
    m.year = 2024;
    m.month = 4;
    m.day = 2;
    m.hh = 14;
    m.mm = 45;
    m.dateTime = EncodeDateTime(2024, 4, 2, 14, 45);
    return m;
}

class TablesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/nuvar_tables_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        ::setenv("NUVAR_HOME", root.c_str(), 1);
        dmd = std::make_unique<Tdmd>();
        dmd->SetTrace([this](const std::string& s) { trace.push_back(s); });
    }
    void TearDown() override {
        dmd.reset();
        std::filesystem::remove_all(root);
    }
    std::string root;
    std::unique_ptr<Tdmd> dmd;
    std::vector<std::string> trace;
    TMereniTable table;
};

// With a=0, b=0.01 and c=-1 the expected vol matches 0.01*hum - 1, cut at zero. A count of 400
// gives 4 - 1 = 3.0, while 79 and -79 give negative values and so 0.
TEST_F(TablesTest, AppendToMereniFillsTheRow) {
    dmd->SetPolyA(0.0);
    dmd->SetPolyB(0.01);
    dmd->SetPolyC(-1.0);
    struct Case {
        const char* what;
        TDateTime dateTime;
        int hum;
        int32_t datei, hum40;
        double vol;
    };
    // datei is the day serial rounded half to even: 45384.5 gives 45384, 45385.5 gives 45386 and
    // 45384.75 gives 45385. hum40 is hum divided by 40, truncated toward zero: 400 gives 10, 79
    // gives 1 and -79 gives -1.
    const std::vector<Case> cases = {
        {"half day rounds to the even day", 45384.5, 400, 45384, 10, 3.0},
        {"and up to the even day", 45385.5, 400, 45386, 10, 3.0},
        {"past half rounds up", 45384.75, 79, 45385, 1, 0.0}, // 0.79 - 1 < 0 -> 0
        {"negative count truncates to zero", 45384.25, -79, 45384, -1, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TMereni m = Record("92170001", c.hum);
        m.dateTime = c.dateTime;
        // oAppend adds a row on every call, so back() is the row just written. After the four
        // cases the next key is 5.
        dmd->AppendToMereni(oAppend, m, table);
        const TMereniRow& r = table.Rows().back();
        EXPECT_EQ(r.datei, c.datei);
        EXPECT_EQ(r.hum40, c.hum40);
        EXPECT_DOUBLE_EQ(r.vol, c.vol);
    }

    // The adapter is cut to its first 10 characters. The serial is cut to its first 8 with no
    // trimming, so the leading space stays. v_full_plus 0.256 is stored multiplied by 100, giving
    // 25.6.
    TMereni m = Record(" 9217000123 ", 10);
    m.Adapter = "ADAPTER-0123456";
    m.v_full_plus = 0.256;
    m.gtm = -12;
    m.fMode = 0x28;
    m.ErFlag = 33;
    m.mvs = 203;
    m.Battery = 87;
    dmd->AppendToMereni(oAppend, m, table);
    const TMereniRow& r = table.Rows().back();
    EXPECT_EQ(r.pkey, 5);
    EXPECT_EQ(r.adapter, "ADAPTER-01");
    EXPECT_EQ(r.Serial, " 9217000");
    EXPECT_DOUBLE_EQ(r.volPlus, 25.6);
    EXPECT_EQ(r.gtm, -12);
    EXPECT_EQ(r.Mode, 0x28);
    EXPECT_EQ(r.ErrFlag, 33);
    EXPECT_EQ(r.mvs, 203);
    EXPECT_EQ(r.Battery, 87);
    EXPECT_EQ(r.hh, 14);
    EXPECT_EQ(r.year, 2024);
}

// With oEdit a row whose serial matches is updated in place and keeps its key. A new serial gets a
// new row with the next key.
TEST_F(TablesTest, EditBySerialOrAppend) {
    dmd->AppendToMereni(oEdit, Record("92170001", 1), table);
    dmd->AppendToMereni(oEdit, Record("92170002", 2), table);
    dmd->AppendToMereni(oEdit, Record("92170001", 3), table); // same logger: edited in place
    ASSERT_EQ(table.RecordCount(), 2u);
    EXPECT_EQ(table.Row(0).pkey, 1);
    EXPECT_EQ(table.Row(0).hum, 3);

    // A whitespace-only serial is stored as empty and is not matched against other rows. The row
    // takes the next key, 3, after the two keyed rows.
    dmd->AppendToMereni(oEdit, Record("  ", 4), table); // no serial: a new row without one
    ASSERT_EQ(table.RecordCount(), 3u);
    EXPECT_EQ(table.Row(2).Serial, "");
    EXPECT_EQ(table.Row(2).pkey, 3);

    // oAppend adds a row even when the serial already exists, so row 0 keeps hum 3.
    dmd->AppendToMereni(oAppend, Record("92170001", 5), table); // "Log all": always a row
    EXPECT_EQ(table.RecordCount(), 4u);
    EXPECT_EQ(table.Row(0).hum, 3);
}

// After Empty, the next key is 1 again instead of 4. The module's trace reports the row count it
// found, which is 0 here.
TEST_F(TablesTest, KeysRestartAndShrinkingIsTraced) {
    for (int i = 0; i < 3; ++i)
        dmd->AppendToMereni(oAppend, Record("1", i), table);
    table.Empty();
    dmd->AppendToMereni(oAppend, Record("1", 9), table);
    EXPECT_EQ(table.Row(0).pkey, 1);
    EXPECT_THAT(trace, ::testing::Contains("kTable: cnt: 0"));
}

// Counts 30, 10, 20 and 10 go into rows 0 to 3. hum_idx sorts by hum and breaks ties by row
// position: the two 10s (rows 1 and 3), then 20 (row 2), then 30 (row 0). A later 15 in row 4
// slots in between them.
TEST_F(TablesTest, NamedOrdersAndTheirDropping) {
    for (int hum : {30, 10, 20, 10})
        dmd->AppendToMereni(oAppend, Record("1", hum), table);
    table.AddIndex(TMereniTable::kPkeyIdx);
    table.AddIndex(TMereniTable::kHumIdx);
    EXPECT_EQ(table.IndexOrder("hum_idx"), (std::vector<size_t>{1, 3, 2, 0}));
    dmd->AppendToMereni(oAppend, Record("1", 15), table); // orders follow appends
    EXPECT_EQ(table.IndexOrder("hum_idx"), (std::vector<size_t>{1, 3, 4, 2, 0}));
    EXPECT_EQ(table.IndexOrder("pkey_idx"), (std::vector<size_t>{0, 1, 2, 3, 4}));
    // Only the two known order names are accepted, so any other name throws.
    EXPECT_THROW(table.AddIndex("date_idx"), std::invalid_argument);

    // The module's own table: created with both orders, dropped for a download.
    EXPECT_EQ(dmd->WithMereni([](TMereniTable& t) { return t.IndexNames(); }),
              (std::vector<std::string>{"pkey_idx", "hum_idx"}));
    // Mereni_delidx removes both orders from the module's table, and asking for a dropped order
    // then throws. Mereni_addidx brings them back.
    dmd->Mereni_delidx();
    dmd->WithMereni([](TMereniTable& t) {
        EXPECT_TRUE(t.IndexNames().empty());
        EXPECT_THROW(t.IndexOrder("hum_idx"), std::invalid_argument);
    });
    dmd->Mereni_addidx();
    EXPECT_TRUE(dmd->WithMereni([](TMereniTable& t) { return t.HasIndex("hum_idx"); }));
}

// Rows go into the module's own table through WithMereni, and one record also goes through
// PridejMereni. EmptyKBM must reset all of this: the row count, the data count and the last key.
// The next appended row starts again at key 1.
TEST_F(TablesTest, EmptyKBMClearsTableAndLines) {
    TMereni m = Record("92170001", 1);
    dmd->WithMereni([&](TMereniTable& t) {
        dmd->AppendToMereni(oAppend, m, t);
        dmd->AppendToMereni(oAppend, m, t);
    });
    dmd->PridejMereni(m);
    dmd->EmptyKBM();
    EXPECT_EQ(dmd->DataCount(), 0);
    EXPECT_EQ(dmd->LastKey(), 0);
    dmd->WithMereni([&](TMereniTable& t) {
        EXPECT_EQ(t.RecordCount(), 0u);
        dmd->AppendToMereni(oAppend, m, t);
        EXPECT_EQ(t.Row(0).pkey, 1);
    });
}

// --- NB-IoT diagnostic records -----------------------------------------------------------

TMereni Special(const std::string& code, const std::string& data) {
    // Builds a record for logger 97000001 at address 0x1A8 that carries a special code and its hex
    // payload as text.
    TMereni m = Record("97000001", 0);
    m.Address = 0x1A8;
    m.kkMerdo = code;
    m.kkMerdoData = data;
    return m;
}

TEST(KKTable, DecodesTheConnectionEvents) {
    const TDateTime stamp = EncodeDateTime(2024, 4, 2, 14, 45);
    struct Case {
        std::string code, data;
        // The expected row starts with the record's own timestamp. Codes 20ED and 20EE replace it
        // with the date decoded from the payload.
        TKKRow expected; // pkey, Address, code and chunk are checked for all
    };
    auto row = [&](auto fill) {
        TKKRow r;
        r.datetime = stamp;
        fill(r);
        return r;
    };
    // For 20EC the payload reads as hex: packet is bytes 0-1 (0x0102), then attempt, reason, rnb
    // and broadCast one byte each. The status text comes from rnb, so 5 gives "Unknown code" and
    // 0x7F gives "Send OK". Unreadable fields stay 0, and an rnb of 0 maps to "Wrong data".
    const std::vector<Case> cases = {
        {"20EC", "0102030405AB", row([](TKKRow& r) {
             r.packet = 0x0102, r.attempt = 3, r.reason = 4, r.rnb = 5;
             r.statusMsg = "Unknown code", r.broadCast = 0xAB;
         })},
        {"20EC", "00FF01067FFF", row([](TKKRow& r) {
             r.packet = 0xFF, r.attempt = 1, r.reason = 6, r.rnb = 127;
             r.statusMsg = "Send OK", r.broadCast = 255;
         })},
        {"20EC", "zzzz0102GG",
         row([](TKKRow& r) { r.attempt = 1, r.reason = 2, r.statusMsg = "Wrong data"; })},
        {"20EA", "240131240201", row([](TKKRow& r) {
             r.dat1 = EncodeDateTime(2024, 1, 31), r.dat2 = EncodeDateTime(2024, 2, 1);
             r.merTyp = 234;
         })},
        {"20EA", "241331240230", row([](TKKRow& r) { r.merTyp = 234; })}, // no such dates
        {"20EB", "240131xxx240201", row([](TKKRow& r) {
             r.dat1 = EncodeDateTime(2024, 1, 31), r.dat2 = EncodeDateTime(2024, 2, 1);
             r.merTyp = 234;
         })},
        {"20EB", "240131240201", row([](TKKRow& r) { // too short for the second date
             r.dat1 = EncodeDateTime(2024, 1, 31), r.merTyp = 234;
         })},
        {"20ED", "2403150A0012", row([](TKKRow& r) {
             r.datetime = EncodeDateTime(2024, 3, 15), r.timezone = 10, r.slot = "0012";
         })},
        {"20EE", "240315040830",
         row([](TKKRow& r) { r.datetime = EncodeDateTime(2024, 3, 15, 8, 30), r.timezone = 4; })},
        {"20EE", "241315040830", row([](TKKRow& r) { r.datetime = 0, r.timezone = 4; })},
        {"1234", "0102030405AB", row([](TKKRow&) {})},
        {"XYZ!", "0102030405AB", row([](TKKRow&) {})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code + " " + c.data);
        auto got = KKDecode(Special(c.code, c.data));
        ASSERT_TRUE(got.has_value());
        // Address, code and the raw payload as chunk are copied into every decoded row.
        TKKRow want = c.expected;
        want.Address = 0x1A8;
        want.code = c.code;
        want.chunk = c.data;
        EXPECT_EQ(*got, want);
    }
}

// A record whose own time is impossible, such as hour 25 or year 0, is not decoded at all. An
// empty payload still decodes.
TEST(KKTable, InvalidTimeStampIsSkippedAndRowsGetKeys) {
    TMereni m = Special("20EC", "0102030405AB");
    m.hh = 25;
    EXPECT_FALSE(KKDecode(m).has_value());
    m.hh = 0;
    m.year = 0;
    EXPECT_FALSE(KKDecode(m).has_value());

    // Append returns the new row's key. Keys count from 1 and restart after Empty.
    TKKTable t;
    EXPECT_EQ(t.Append(*KKDecode(Special("20EC", ""))), 1);
    EXPECT_EQ(t.Append(*KKDecode(Special("20EC", ""))), 2);
    t.Empty();
    EXPECT_EQ(t.Append(*KKDecode(Special("20EC", ""))), 1);
}

TEST(KKTable, StatusTextsAndDiagnosticLine) {
    // Only 0, 1, 3, 7, 15, 31, 63, 127 and 255 have texts. Every other value, negative ones
    // included, gives "Unknown code".
    const std::vector<std::pair<int, std::string>> texts = {
        {0, "Wrong data"},        {1, "Data ok"},        {3, "Power on bg77 boot"},
        {7, "Boot Up (APP RDY)"}, {15, "CEREG OK"},      {31, "OPEN PORT "},
        {63, "Connect LO"},       {127, "Send OK"},      {255, "Disconnect OK"},
        {2, "Unknown code"},      {128, "Unknown code"}, {-1, "Unknown code"}};
    for (const auto& [rnb, text] : texts)
        EXPECT_EQ(RnbStatusText(rnb), text) << rnb;

    TKKRow r;
    r.datetime = EncodeDateTime(2024, 4, 2, 14, 45, 9);
    r.Address = 0x1A8;
    r.code = "20EC";
    r.chunk = "0102030405AB";
    // The address is printed in uppercase hex padded to at least four digits. Wider values such as
    // 0x3FFFF8 are printed whole.
    EXPECT_EQ(KKDiagnosticLine(r), "2024.04.02 14:45:09;0x01A8;20EC;0102030405AB");
    r.Address = 0x3FFFF8;
    EXPECT_EQ(KKDiagnosticLine(r), "2024.04.02 14:45:09;0x3FFFF8;20EC;0102030405AB");
}

} // namespace
