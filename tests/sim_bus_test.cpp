// The simulated adapter against the link's framing and transactions, with its replies decoded
// by the foundation's decoders.
#include "sim_test_link.h"

#include "sim/logger.h"

#include <gmock/gmock.h>

using namespace nuvar;
using namespace nuvar::sim;
using namespace nuvar::simtest;
using ::testing::HasSubstr;

namespace {

// Builds a simulated bus from a scenario name or a scenario and opens a TBusLink on it. bus is
// declared before link, so it is constructed first and destroyed last. StartCommunication is only
// an EXPECT, so a failed start is reported but the test body still runs.
struct TOpenBus {
    explicit TOpenBus(const std::string& scenario) : bus(TSimBus::FromName(scenario)), link(*bus) {
        EXPECT_TRUE(link.StartCommunication());
    }
    explicit TOpenBus(TScenario sc) : bus(std::make_unique<TSimBus>(std::move(sc))), link(*bus) {
        EXPECT_TRUE(link.StartCommunication());
    }
    std::unique_ptr<TSimBus> bus;
    TBusLink link;
};

// OtherDevice adds a second device to the list. The link opens the second entry and reports its
// description. The adapter number and the hw and fw bytes come from the scenario.
TEST(SimAdapter, IdentityVersionAndDevices) {
    auto sc = LoadScenario("qlr4");
    sc.Adapter.OtherDevice = "FT232R USB UART";
    TOpenBus t(sc);
    const auto devices = t.bus->Devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_THAT(devices[1].Description, HasSubstr("KARDU"));
    EXPECT_EQ(t.link.Descriptor(), devices[1].Description); // the second device was opened

    EXPECT_EQ(t.link.CisloAdapteru(), "00-000012345678*73");
    uint8_t hw = 0, fw = 0;
    EXPECT_TRUE(t.link.ReadHwFw(hw, fw));
    EXPECT_EQ(hw, 0xD1);
    EXPECT_EQ(fw, 0x26);
    EXPECT_TRUE(t.link.AdapterPresent());

    // PlatformTouch reads 0x55 with the scenario's logger. After PutLogger(-1) it reads 0xFE, and
    // the space command gets no reply.
    uint8_t plat = 0;
    EXPECT_TRUE(t.link.PlatformTouch(plat));
    EXPECT_EQ(plat, 0x55);
    t.bus->PutLogger(-1);
    EXPECT_TRUE(t.link.PlatformTouch(plat));
    EXPECT_EQ(plat, 0xFE);
    std::string reply;
    EXPECT_EQ(Ask(t.link, " ", reply), xTimeOut);
    // Without the contact check the adapter answers the frame with the no-answer byte.
    TBuf out{};
    int count = 0;
    EXPECT_EQ(t.link.tuxCommand(LoggerFrame("#"), out, count), 254);
}

// The header values expected per scenario: device kind, eight-character serial, and the fw, sub
// and hw numbers that DecodeHeader fills in.
struct THeaderCase {
    const char* scenario;
    TDeviceType kind;
    const char* serial;
    uint8_t fw, sub, hw;
};

TEST(SimLogger, HeaderDecodesToTheLoggerKind) {
    const THeaderCase cases[] = {
        {"qlr3", dNuvar3, "93000201", 1, 45, 52},       {"qlr4", dNuvar4, "94000101", 1, 62, 55},
        {"thermo", dTermoChron, "91000301", 1, 58, 55}, {"dendro", dAD, "92000401", 1, 58, 55},
        {"qlr97", d97, "97000501", 1, 70, 97},
    };
    // Each scenario gets a fresh bus, and SCOPED_TRACE tags any failure with its name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        TOpenBus t(c.scenario);
        RFirmware f;
        DecodeHeader(AskOk(t.link, " "), f);
        EXPECT_EQ(f.DeviceType, c.kind);
        EXPECT_EQ(f.Serial, c.serial);
        EXPECT_EQ(f.Fw, c.fw);
        EXPECT_EQ(f.Sub, c.sub);
        EXPECT_EQ(f.Hw, c.hw);
        EXPECT_FALSE(f.Blocked);
        // "#" returns, after its "=", the same serial as the header.
        EXPECT_EQ(After(AskOk(t.link, "#"), "="), c.serial);

        // The current values decode for the kind, single-sensor loggers through "ADC".
        TMereni m;
        ASSERT_TRUE(DecodeMeasurementReply(After(AskOk(t.link, "Q"), "="), m));
        EXPECT_EQ(m.DevError, dOK);
        // Soil loggers' readings carry no kind of their own.
        const TDeviceType expectQ = c.kind == dTermoChron || c.kind == dAD ? c.kind : dNuvar4;
        EXPECT_EQ(m.DeviceType, expectQ);
        // A ready logger answers "W" with "@W."; the not-ready logger in BlockedAndNotReady
        // answers "@W".
        EXPECT_EQ(AskOk(t.link, "W"), "@W.");
        // Every kind except d97 answers "97" with a reply containing "@.", so the presence of "@."
        // is compared with c.kind != d97.
        EXPECT_EQ(AskOk(t.link, "97").find("@.") != std::string::npos, c.kind != d97);
    }
}

// The logger clock runs 3600 s behind the PC in zone -20. Setting the clock then replaces both the
// time and the zone.
TEST(SimLogger, ClockModeLedAndPointersChangeTheModel) {
    auto sc = LoadScenario("qlr4");
    sc.Loggers[0].ClockOffsetSec = -3600;
    sc.Loggers[0].Zone = -20;
    TOpenBus t(sc);
    const TDateTime pc = NowUtc();
    RDateTime d;
    DecodeClockReplyA(AskOk(t.link, "C"), "=", d);
    ASSERT_TRUE(d.Result);
    EXPECT_EQ(d.timezone, -20);
    // Here 1.0 / 24 is the hour of ClockOffsetSec in TDateTime's day units, and 5.0 / 86400 allows
    // five seconds between reading pc and the reply.
    EXPECT_NEAR(RDateTimeToDateTime(d), pc - 1.0 / 24, 5.0 / 86400);

    // A set clock is the new clock, with its zone.
    const std::string set = "C=" + FormatDateTime("yyyy'/'mm'/'dd,hh:nn:ss", pc) + "+08";
    DecodeClockReplyB(AskOk(t.link, set), "=", d);
    EXPECT_TRUE(d.Result);
    DecodeClockReplyA(AskOk(t.link, "C"), "=", d);
    EXPECT_EQ(d.timezone, 8);
    EXPECT_NEAR(RDateTimeToDateTime(d), pc, 3.0 / 86400);

    // Each setting command echoes its value, and the bare query returns the last value set, so
    // "M=28" overwrites "M=83".
    EXPECT_EQ(AskOk(t.link, "M=04"), "@M=04");
    EXPECT_EQ(AskOk(t.link, "M"), "@M=04");
    EXPECT_EQ(AskOk(t.link, "M=83"), "@M=83");
    EXPECT_EQ(AskOk(t.link, "M=28"), "@M=28");
    EXPECT_EQ(AskOk(t.link, "L=00"), "@L=00");
    EXPECT_EQ(AskOk(t.link, "L"), "@L=00");
    EXPECT_EQ(AskOk(t.link, "S=$000120"), "@S=$000120");
    EXPECT_EQ(DecodeAddressReply(AskOk(t.link, "S")), 0x120);
    EXPECT_EQ(AskOk(t.link, "B=$000040"), "@B=$000040");
    EXPECT_EQ(DecodeAddressReply(AskOk(t.link, "B")), 0x40);
    EXPECT_EQ(After(AskOk(t.link, "#=94999999"), "="), "94999999");
    EXPECT_EQ(After(AskOk(t.link, "#=123"), "="), "94999999"); // not eight characters
    RFirmware f;
    DecodeHeader(AskOk(t.link, " "), f);
    EXPECT_EQ(f.Serial, "94999999");
    // WithLogger reaches the model itself. The model must hold the last mode written, the LED off
    // after "L=00", and the bookmark from "B=$000040".
    t.bus->WithLogger(0, [](TSimLogger& lg) {
        EXPECT_EQ(lg.Mode(), 0x28);
        EXPECT_FALSE(lg.Led());
        EXPECT_EQ(lg.Bookmark(), 0x40u);
    });
}

// Every built-in memory downloaded with "D" and decoded by the foundation's decoders gives the
// ground truth line for line.
TEST(SimDownload, BlocksDecodeToTheGroundTruth) {
    struct TCase {
        const char* scenario;
        TDeviceType kind;
    };
    const TCase cases[] = {{"qlr4", dNuvar4}, {"qlr3", dNuvar3},  {"thermo", dTermoChron},
                           {"dendro", dAD},   {"qlr97", d97},     {"modechange", dNuvar4},
                           {"zero", dNuvar4}, {"empty", dNuvar4}, {"kelmor", dNuvar4}};
    // Each scenario is downloaded from address 0 and must equal the model's ground truth. All but
    // "empty" hold over 100 lines, so the comparison is not between two empty lists.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        TOpenBus t(c.scenario);
        TDownload dl(c.kind);
        dl.Run(t.link, 0);
        const auto truth = t.bus->GroundTruth(0, false);
        EXPECT_EQ(dl.Lines, truth);
        if (std::string(c.scenario) != "empty") {
            EXPECT_GT(truth.size(), 100u);
        }
        // Blocks: the tail address is the cell after the records of the reply.
        uint32_t p = 0;
        // Cells are 8 bytes and the first reply starts at 0. A reply of n records has its tail at
        // start + 8 * n, and the next reply starts at the cell after the tail. With 128 records
        // the tail is 1024 and the next start is 1032.
        for (size_t i = 0; i < dl.TailAddrs.size(); ++i) {
            EXPECT_EQ(dl.TailAddrs[i], p + 8 * dl.RecordsPerReply[i]);
            p = dl.TailAddrs[i] + 8;
        }
    }
}

TEST(SimDownload, CellByCellAndFromTheBookmark) {
    TOpenBus t("modechange");
    TDownload byE(dNuvar4);
    // Run with true as its third argument must give the same lines as the block download.
    byE.Run(t.link, 0, true);
    EXPECT_EQ(byE.Lines, t.bus->GroundTruth(0, false));

    uint32_t bookmark = 0;
    // The model's bookmark start must equal the "B" reply. It must be above 0 so the partial
    // download differs from the full one.
    t.bus->WithLogger(0, [&](TSimLogger& lg) { bookmark = lg.BookmarkStart(); });
    EXPECT_EQ(static_cast<uint32_t>(DecodeAddressReply(AskOk(t.link, "B"))), bookmark);
    ASSERT_GT(bookmark, 0u);
    TDownload fromBm(dNuvar4);
    fromBm.Run(t.link, bookmark);
    const auto truth = t.bus->GroundTruth(0, true);
    EXPECT_EQ(fromBm.Lines, truth);
    // The same measurements as the end of the full download, numbered from 0.
    const auto full = t.bus->GroundTruth(0, false);
    ASSERT_LT(truth.size(), full.size());
    // drop cuts the leading record number up to the first ";", so differently numbered rows
    // compare by their measurements alone. The partial list must match the last truth.size() rows
    // of the full one.
    auto drop = [](const std::string& l) { return l.substr(l.find(';')); };
    for (size_t i = 0; i < truth.size(); ++i)
        EXPECT_EQ(drop(truth[i]), drop(full[full.size() - truth.size() + i]));
}

TEST(SimDownload, RecordLayoutsAndZoneCoding) {
    auto sc = LoadScenario("qlr4");
    sc.Loggers[0].Zone = -12; // 3 hours west: coded 0x92 in date records
    TOpenBus t(sc);
    // "D" from address 0 returns 19-character records, each beginning "@D", the first a date
    // record "@DD". A tail follows from "=" on, laid out as the regex below spells.
    AskOk(t.link, "S=$000000");
    const std::string d = AskOk(t.link, "D");
    ASSERT_EQ(d.rfind("@DD", 0), 0u);
    // Characters 17 and 18 of the first date record hold the zone code.
    EXPECT_EQ(d.substr(17, 2), "92");
    const size_t tail = d.find('=');
    ASSERT_NE(tail, std::string::npos);
    // The tail begins at a multiple of 19, so the text before it is whole records.
    EXPECT_EQ(tail % 19, 0u);
    for (size_t i = 0; i < tail; i += 19)
        EXPECT_EQ(d.substr(i, 2), "@D") << i;
    EXPECT_THAT(d.substr(tail), ::testing::MatchesRegex("=\\$[0-9A-F]{6};E;[0-9]{2}:[0-9]{2};"
                                                        "[0-9A-F]{3};[0-9A-F]{3};[0-9A-F]{3};"
                                                        "[0-9A-F]{3};[0-9]"));
    // The first cell in "E" form is the same date with the zone as a signed number.
    AskOk(t.link, "S=$000000");
    const std::string e = AskOk(t.link, "E");
    EXPECT_THAT(e, ::testing::StartsWith("@E=$000000;D;"));
    RDateTime rd;
    // "@E=$000000;D;" is 13 characters; replacing them with "@C=" lets the clock decoder read the
    // cell's date. The zone comes back signed as -12, and the hour is 0.
    DecodeClockReplyB("@C=" + e.substr(13), "=", rd);
    EXPECT_TRUE(rd.Result);
    EXPECT_EQ(rd.timezone, -12);
    EXPECT_EQ(rd.hh, 0);
    // "F" finds the next midnight date record.
    const std::string f = AskOk(t.link, "F");
    EXPECT_THAT(f, ::testing::MatchesRegex("@F=\\$[0-9A-F]{6};D;[0-9/]{10},00:00:00-12"));
    // The address from the "F" reply becomes an "S=$" command of six hex digits. The "E" read
    // there is again a date record.
    const uint32_t at = static_cast<uint32_t>(HexIntAt(After(f, "="), 2, 6));
    char cmd[16];
    std::snprintf(cmd, sizeof cmd, "S=$%06X", at);
    AskOk(t.link, cmd);
    EXPECT_THAT(AskOk(t.link, "E"), HasSubstr(";D;"));
}

TEST(SimDownload, LongRepliesComeAsContinuationLinesOfAtMost254Bytes) {
    TOpenBus t("qlr4");
    std::vector<std::string> trace;
    t.bus->SetTrace([&](const std::string& l) { trace.push_back(l); });
    AskOk(t.link, "S=$000000");
    std::vector<uint8_t> wire;
    t.link.OnByte = [&](uint8_t b) { wire.push_back(b); };
    const std::string d = AskOk(t.link, "D");
    t.link.OnByte = nullptr;
    // This holds only when the first "=" sits at 128 * 19 = 2432, so the reply carries exactly 128
    // whole records before its tail.
    EXPECT_EQ(d.size(), 128 * 19 + d.size() - d.find('='));
    // Every line (from its "@" to its CR or 127) holds at most 254 bytes after the first.
    size_t lines = 0;
    for (const auto& l : trace)
        if (l.rfind("<", 0) == 0) ++lines;
    EXPECT_GE(lines, 1u);
    // The reply reached the reader as several lines ended by the continuation trailer.
    EXPECT_GT(std::count(wire.begin(), wire.end(), uint8_t(127)), 5);
    // run counts the bytes after each "@" up to the CR. With the CR included, the count must stay
    // at most 254.
    size_t run = 0;
    for (uint8_t b : wire) {
        if (b == '@') {
            run = 0;
        } else if (b == 0x0D) {
            EXPECT_LE(run + 1, 254u);
            run = 0;
        } else {
            ++run;
        }
    }
    // The trace also records the command together with the start of its reply.
    EXPECT_TRUE(std::any_of(trace.begin(), trace.end(), [](const std::string& l) {
        return l.find("\"D\" -> \"@D") != std::string::npos;
    }));
}

TEST(SimDownload, FullMemoryAndOverflowedLastCell) {
    TOpenBus t("full");
    // In "full" the end pointer is 0x400000, one past the last cell at 0x3FFFF8. The model's end
    // pointer divided by 8 equals kMemCells.
    EXPECT_EQ(AskOk(t.link, "P"), "@P=$400000");
    EXPECT_EQ(AskOk(t.link, "S=$3FFFF8"), "@S=$3FFFF8");
    const std::string last = AskOk(t.link, "E");
    EXPECT_THAT(last, ::testing::StartsWith("@E=$3FFFF8;"));
    // The last cell of the full memory holds a written record. The same cell of a fresh qlr3 below
    // reads in the erased form.
    EXPECT_NE(last, "@E=$3FFFF8;?;FFFFFFFFFFFFFFFF"); // the overflow test fails for this one
    t.bus->WithLogger(0, [](TSimLogger& lg) { EXPECT_EQ(lg.EndPointer() / 8, kMemCells); });
    EXPECT_GT(t.bus->GroundTruth(0, false).size(), 500000u);

    TOpenBus fresh("qlr3");
    AskOk(fresh.link, "S=$3FFFF8");
    EXPECT_EQ(AskOk(fresh.link, "E"), "@E=$3FFFF8;?;FFFFFFFFFFFFFFFF");
}

TEST(SimDownload, ErasedStretchAndZeroWrittenCells) {
    TOpenBus t("modechange");
    // The erased stretch: "E" replies of the erased form somewhere before the end pointer.
    const uint32_t end = static_cast<uint32_t>(DecodeAddressReply(AskOk(t.link, "P")));
    int erased = 0;
    AskOk(t.link, "S=$000000");
    // The loop sends no "S", because each "E" moves on one cell. Every cell from 0 up to the end
    // pointer is read once, and modechange has 40 of them in the erased form.
    for (uint32_t a = 0; a < end; a += 8)
        if (AskOk(t.link, "E").find(";?;FFFFFFFFFFFFFFFF") != std::string::npos) ++erased;
    EXPECT_EQ(erased, 40);

    TOpenBus z("zero");
    TDownload dl(dNuvar4);
    dl.Run(z.link, 0);
    int zeros = 0;
    // Zero-written cells show up as midnight rows with 0 in the four fields after 4. The "zero"
    // scenario must give at least three.
    for (const auto& l : dl.Lines)
        if (l.find(" 00:00;4;0;0;0;0;202;") != std::string::npos) ++zeros;
    EXPECT_GE(zeros, 3);
}

TEST(SimLogger, KelmorRecordsCarrySeconds) {
    TOpenBus t("kelmor");
    AskOk(t.link, "S=$000000");
    const std::string d = AskOk(t.link, "D");
    // The mode reply "@M=..." carries two decimal digits at index 4, here 28.
    EXPECT_EQ(DecByteAt(AskOk(t.link, "M"), 4, 2), 28);
    ASSERT_GT(d.size(), 3u * 19);
    // Records are 19 characters long, so offset 19 starts the second record and 38 the third.
    EXPECT_EQ(d.substr(19, 3), "@DD"); // the minute's date record
    EXPECT_EQ(d.substr(38, 4), "@D0A");
    const auto truth = t.bus->GroundTruth(0, false);
    ASSERT_GT(truth.size(), 2u);
    // The regex requires a time with seconds (hh:mm:ss) and -100 in the three fields after the 4.
    EXPECT_THAT(truth[1], ::testing::MatchesRegex("1;[0-9.]{10} [0-9:]{8};4;-100;-100;-100;.*"));
}

TEST(SimLogger, DeleteWritesTheCellsTheProductionTestReads) {
    TOpenBus t("qlr4");
    // With the bookmark at 0, "@" answers "@@." and leaves the end pointer at 16. Those are two
    // cells: a header cell with qlr4's values after ";&;", and a date cell with today's day.
    AskOk(t.link, "B=$000000");
    EXPECT_EQ(AskOk(t.link, "@"), "@@.");
    EXPECT_EQ(DecodeAddressReply(AskOk(t.link, "P")), 16);
    // Each "E" moves on one cell, so the two reads return cells 0 and 8 in turn.
    std::string first = AskOk(t.link, "E"), second = AskOk(t.link, "E");
    RFirmware f;
    DecodeShortHeader(TextAfter(";&;", first), f);
    EXPECT_EQ(f.Hw, 55);
    EXPECT_EQ(f.Fw, 1);
    EXPECT_EQ(f.Sub, 62);
    EXPECT_EQ(f.Serial, "94000101");
    RDateTime d;
    DecodeClockReplyB("@C=" + TextAfter(";D;", second), "=", d);
    ASSERT_TRUE(d.Result);
    const auto now = DecodeDateTime(NowUtc());
    EXPECT_EQ(d.day, now.day);
    // The mode change writes the next cell, at 0x10, which the following "E" returns.
    AskOk(t.link, "M=01");
    EXPECT_EQ(AskOk(t.link, "E"), "@E=$000010;M;01");
}

TEST(SimLogger, NbIotStatusScheduleAndPages) {
    TOpenBus t("qlr97");
    // The set command is echoed, and page /1 carries its two six-digit fields at offsets 24 and
    // 30.
    EXPECT_EQ(AskOk(t.link, "97"), "@97=P02E240501F250501");
    EXPECT_EQ(AskOk(t.link, "97=P01E260101F270101"), "@97=P01E260101F270101");
    const std::string p1 = AskOk(t.link, "/1");
    ASSERT_GE(p1.size(), 36u);
    EXPECT_EQ(p1.substr(24, 6), "260101");
    EXPECT_EQ(p1.substr(30, 6), "270101");
    const std::string p3 = After(AskOk(t.link, "/3"), "=");
    EXPECT_EQ(p3.substr(6, 6), "0A0B0C");
    for (const char* page : {"/0", "/2"})
        EXPECT_FALSE(After(AskOk(t.link, page), "=").empty());
    EXPECT_EQ(AskOk(t.link, "J"), "@J.");
}

TEST(SimLogger, FirmwareLinesAreAcceptedAndTheTailTestAnswersTup) {
    TOpenBus t("qlr4");
    const std::string file = ScratchPath("sim_fw.txt");
    {
        FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_TRUE(f);
        // The file holds a header line, four hex lines and a blank line. The model counts four
        // lines and takes fw 1 and sub 70 from the header's "55.01.70".
        std::fputs("TUP QLR *55.01.70;test image\n:10000000AA\n\n:10001000BB\n:00000001FF\n", f);
        std::fclose(f);
    }
    EXPECT_TRUE(t.link.FlashTux(file));
    t.bus->WithLogger(0, [](TSimLogger& lg) {
        EXPECT_EQ(lg.Fw(), 1);
        EXPECT_EQ(lg.Sub(), 70);
        EXPECT_EQ(lg.FirmwareLinesReceived(), 4);
    });
    // The last line alone, as a plain command: the reply names the firmware.
    EXPECT_THAT(AskOk(t.link, ":00000001FF"), HasSubstr("TUP"));
    // The last line alone through the line transfer is accepted too.
    rTux state = xStart;
    EXPECT_TRUE(t.link.FlashTux(file, state, true));
    std::remove(file.c_str());
}

TEST(SimLogger, ContactChangesFromLoggerToLogger) {
    TOpenBus t("demo");
    // P, then S and B set to the end pointer, then a clock set: after this sequence the next "#"
    // is answered by the following logger. NextLogger moves on the same way.
    EXPECT_EQ(After(AskOk(t.link, "#"), "="), "94000101");
    // The end of a download: bookmark at the end pointer, then the clock.
    const std::string p = After(AskOk(t.link, "P"), "=");
    AskOk(t.link, "S=" + p);
    AskOk(t.link, "B=" + p);
    AskOk(t.link, "C=2026/01/01,00:00:00+04");
    EXPECT_EQ(After(AskOk(t.link, "#"), "="), "91000301");
    t.bus->NextLogger();
    EXPECT_EQ(After(AskOk(t.link, "#"), "="), "92000401");
    t.bus->NextLogger(); // the demo starts again with its first logger
    EXPECT_EQ(After(AskOk(t.link, "#"), "="), "94000101");

    // With Cycle false the list does not wrap: PutLogger(2) followed by NextLogger leaves "#"
    // without an answer.
    auto once = LoadScenario("demo");
    once.Cycle = false;
    TOpenBus u(once);
    u.bus->PutLogger(2);
    u.bus->NextLogger();
    std::string reply;
    EXPECT_EQ(Ask(u.link, "#", reply), xTimeOut);
}

// The loader takes 8-byte frames and acknowledges each; the adapter restarted by its modem
// lines answers again, and "$03;$60" starts the new firmware.
TEST(SimAdapter, LoaderAcknowledgesFramesAndTheNewFirmwareStarts) {
    TOpenBus t("qlr4");
    // "$01;$FA" puts the adapter into its loader. From then on, 8-byte writes are frames, each
    // answered by one byte.
    t.link.AdapterTransact("$01;$FA", 1);
    EXPECT_TRUE(t.bus->InLoader());
    // frame packs h, a and d into eight bytes: a's low byte inverted, a's high byte with nibbles
    // swapped, a byte sum of a and d, d's high byte swapped, d's low byte inverted, 0x5A, and a
    // CRC-8 over the first seven. For a = 0x1234 and d = 0xABCD this gives 0xCB, 0x21, 0xBE, 0xBA,
    // 0x32.
    auto frame = [](uint8_t h, uint16_t a, uint16_t d) {
        std::array<uint8_t, 8> f{};
        auto swap = [](uint8_t x) { return static_cast<uint8_t>(x << 4 | x >> 4); };
        f[0] = h;
        f[1] = static_cast<uint8_t>(~a & 0xFF);
        f[2] = swap(static_cast<uint8_t>(a >> 8));
        f[3] = static_cast<uint8_t>((a & 0xFF) + (a >> 8) + (d & 0xFF) + (d >> 8));
        f[4] = swap(static_cast<uint8_t>(d >> 8));
        f[5] = static_cast<uint8_t>(~d & 0xFF);
        f[6] = 0x5A;
        f[7] = Crc8(f.data(), 7);
        return f;
    };
    struct TCase {
        std::array<uint8_t, 8> bytes;
        uint8_t ack;
    };
    auto bad = frame(0xD1, 0x1234, 0xABCD);
    // Flipping one CRC bit must draw 0xEE instead of 0x00. The good frame after it is still
    // acknowledged with 0x00.
    bad[7] ^= 1;
    const TCase cases[] = {
        {frame(0xD1, 0x1234, 0xABCD), 0x00}, {bad, 0xEE}, {frame(0xD1, 0x1236, 0x0102), 0x00}};
    for (const auto& c : cases) {
        uint32_t written = 0;
        ASSERT_EQ(t.link.WriteBytes(c.bytes.data(), 8, written), stOK);
        // The ack is read straight from the bus after WaitReadable(1000) reports it pending.
        ASSERT_TRUE(t.bus->WaitReadable(1000));
        uint8_t ack = 0;
        EXPECT_EQ(t.bus->Read(&ack, 1), 1u);
        EXPECT_EQ(ack, c.ack);
    }
    // Closing and reopening the link restarts the adapter out of the loader with its number
    // unchanged. "$03;$60;$00;$27" is then answered with 0 in the buffer's first byte, after which
    // fw reads 0x27.
    EXPECT_TRUE(t.link.CloseCommunication());
    EXPECT_TRUE(t.link.StartCommunication());
    EXPECT_FALSE(t.bus->InLoader());
    EXPECT_EQ(t.link.CisloAdapteru(), "00-000012345678*73");
    EXPECT_TRUE(t.link.AdapterTransact("$03;$60;$00;$27", 1));
    EXPECT_EQ(t.link.Buffer()[0], 0);
    uint8_t hw = 0, fw = 0;
    EXPECT_TRUE(t.link.ReadHwFw(hw, fw));
    EXPECT_EQ(fw, 0x27);
    // Unknown adapter commands are refused with status 255.
    t.link.AdapterTransact("$01;$77", 1);
    EXPECT_EQ(t.link.Buffer()[0], 255);
}

TEST(SimLogger, MonitoringAndFastValueReplies) {
    TOpenBus t("dendro");
    // dendro answers "H" with "3A98" after "/", and "G" with an AD measurement of adc 15000 and t1
    // 16.25. An unknown command gets "@?".
    const std::string h = AskOk(t.link, "H");
    EXPECT_EQ(TextAfter("/", h), "3A98");
    TMereni m;
    ASSERT_TRUE(DecodeMeasurementReply(After(AskOk(t.link, "G"), "="), m));
    EXPECT_EQ(m.DeviceType, dAD);
    EXPECT_EQ(m.adc, 15000);
    EXPECT_DOUBLE_EQ(m.t1, 16.25);
    EXPECT_EQ(AskOk(t.link, "XYZ"), "@?");
}

TEST(SimAdapter, PurgeDropsUnreadRepliesAndHalfFrames) {
    TOpenBus t("qlr4");
    // Five bytes are written and none read, so a reply and part of a frame are pending. Purge must
    // leave nothing available.
    const uint8_t frame[] = {1, 0xF0, 4, 0x55, 0x40};
    t.bus->Write(frame, sizeof frame); // a whole frame and the start of another
    EXPECT_EQ(t.bus->Available(), 5u);
    t.bus->Purge();
    EXPECT_EQ(t.bus->Available(), 0u);
    // The reply to the new frame, 0x55, is the first byte read, so nothing from before the purge
    // is left ahead of it.
    const uint8_t next[] = {1, 0xC0};
    t.bus->Write(next, sizeof next);
    uint8_t b = 0;
    ASSERT_EQ(t.bus->Read(&b, 1), 1u);
    EXPECT_EQ(b, 0x55);
}

TEST(SimLogger, BlockedAndNotReady) {
    // Scenario text sets the logger blocked and not ready. The header then reports Blocked, and
    // "W" gets "@W" without the "." a ready logger adds.
    auto sc = ParseScenario("[logger]\nkind = qlr4\nblocked = yes\nready = no\n");
    TOpenBus t(sc);
    RFirmware f;
    DecodeHeader(AskOk(t.link, " "), f);
    EXPECT_TRUE(f.Blocked);
    EXPECT_EQ(AskOk(t.link, "W"), "@W");
}

} // namespace
