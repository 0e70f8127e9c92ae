// The adapter framing, the text-reply reader, the logger text transaction, the line transfer
// and the adapter services, against a scripted byte-level adapter.
#include "fakes/script_link.h"

#include "core/paths.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace nuvar {
namespace {

using test::At;
using test::Bytes;
using test::Cat;
using test::kSilence;
using test::LoggerFrameBytes;
using test::Now;
using test::TBytes;
using test::TScriptLink;

// Each frame is a length byte, here 1, followed by that many command bytes, as ParseCommandString
// encodes them; scripted replies are keyed on these exact bytes.
const TBytes kNumberFrame{0x01, 0xF0};
const TBytes kVersionFrame{0x01, 0xF1};
const TBytes kTouchFrame{0x01, 0xC0};

// Reads in binary so that the CR LF pairs the link writes reach the checks unchanged.
std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every test gets a fresh scripted link and its own NUVAR_HOME folder, so files the link writes,
// such as err.txt, land in a place the test can read and that is removed afterwards.
class LinkFraming : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep parallel runs and different tests out of each
        // other's folders.
        home = std::filesystem::temp_directory_path() /
               ("nuvar_link_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(home);
        ::setenv("NUVAR_HOME", home.c_str(), 1);
    }
    // The variable is cleared before the folder goes, so no later code can point at a removed
    // path.
    void TearDown() override {
        ::unsetenv("NUVAR_HOME");
        std::filesystem::remove_all(home);
    }
    std::filesystem::path home;
    TScriptLink link;
};

// --- Command strings and frames

TEST_F(LinkFraming, CommandStringsEncodeOneBytePerItem) {
    struct TCase {
        std::string cmd;
        TBytes bytes;
    };
    // Items are decimal, $hex or 0x hex, blanks around them are trimmed, empty items are dropped
    // and each value is wrapped into a byte: for "3;256;-1;$1FF", 256 gives 0, -1 gives 255 and
    // $1FF (511) gives 255.
    const std::vector<TCase> cases = {
        {"$01;$F1", {0x01, 0xF1}},
        {"14;$30;$21;$00;$55;$55;0;0;0;0;0;0;0;$55;224",
         {14, 0x30, 0x21, 0x00, 0x55, 0x55, 0, 0, 0, 0, 0, 0, 0, 0x55, 224}},
        {"1;;$C0;", {0x01, 0xC0}},             // empty items are skipped
        {"3;256;-1;$1FF", {3, 0, 0xFF, 0xFF}}, // each item modulo 256
        {"2; $60 ;0x7f", {2, 0x60, 0x7F}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        link.Sent.clear();
        // The return value is the number of bytes after the first, so "$01;$F1" gives 1.
        EXPECT_EQ(link.ParseCommandString(c.cmd), static_cast<int>(c.bytes.size()) - 1);
        EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), link.Buffer().begin()));
        // SendFrame must put out exactly the bytes ParseCommandString left in the buffer, as a
        // single write.
        link.SendFrame(c.cmd);
        ASSERT_EQ(link.Sent.size(), 1u);
        EXPECT_EQ(link.Sent[0], c.bytes);
    }
}

TEST_F(LinkFraming, LoggerCommandBecomesItsTextFrame) {
    // A logger text command becomes its length plus 3, then $55, $40, the text's characters and
    // $0D; "D" gives 4 items after the count.
    EXPECT_EQ(LoggerFrame("D"), "4;$55;$40;$44;$0D");
    link.SendFrame(LoggerFrame("#"));
    ASSERT_EQ(link.Sent.size(), 1u);
    EXPECT_EQ(link.Sent[0], (TBytes{0x04, 0x55, 0x40, 0x23, 0x0D}));
}

TEST_F(LinkFraming, RefusedCommandStringSendsNothingAndFailsAtOnce) {
    // Starts with one item and adds 100 more, so the string holds 101 items.
    std::string tooMany = "1";
    for (int i = 0; i < 100; ++i)
        tooMany += ";0";
    const std::vector<std::string> refused = {"1;x",           "$;1",        "1.5;2",
                                              "99999999999;1", "$123456789", tooMany};
    for (const std::string& cmd : refused) {
        SCOPED_TRACE(cmd.substr(0, 20));
        link.Sent.clear();
        // The clock is read first so the loop can show that no refused string costs any waiting
        // time.
        const uint64_t before = link.Clock();
        EXPECT_FALSE(link.AdapterTransact(cmd, 1));
        // A refused string leaves 255 as the status byte in the buffer.
        EXPECT_EQ(link.Buffer()[0], 255);
        EXPECT_FALSE(link.SendFrame(cmd));
        int count = 0;
        EXPECT_EQ(link.tuxCommand(cmd, *std::make_unique<TBuf>(), count), TVirt::kRefused);
        EXPECT_TRUE(link.Sent.empty());
        EXPECT_EQ(link.Clock(), before);
    }
    // The last refused string's items, one per line.
    const std::string err = ReadFile(home / "err.txt");
    // err.txt holds the items of the last refused string, which is tooMany, one per line with CR
    // LF: "1" and then 100 zeros make 101 line ends.
    EXPECT_EQ(err.substr(0, 6), "1\r\n0\r\n");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 101);
}

TEST_F(LinkFraming, RefusedLoggerCommandEndsTheTransactionAsAnError) {
    std::string reply = "x";
    const std::string text(97, 'A'); // 100 items and more do not go out
    // The reply starts as "x" to show that a refused frame also clears it.
    EXPECT_EQ(link.pigCommand(LoggerFrame(text), reply), xErrorRespond);
    EXPECT_EQ(link.SentCount(LoggerFrameBytes(text)), 0u);
    EXPECT_TRUE(reply.empty());
}

// --- Fixed-length adapter commands

TEST_F(LinkFraming, FixedLengthReplies) {
    struct TCase {
        const char* name;
        test::TReply reply;
        uint32_t length;
        bool result;
        // The expected buffer from byte 0: 60 there means the status came but the rest did not;
        // 255 means no status arrived in time.
        TBytes buffer; // fBuf from byte 0
    };
    // Only a complete reply in time counts, whatever its status: "short" asks 3 bytes, gets 2 and
    // leaves 60, while "late status" at 250 ms leaves 255.
    const std::vector<TCase> cases = {
        {"complete", Now({0x00, 0x12, 0x34, 0x56, 0x78}), 5, true, {0, 0x12, 0x34, 0x56, 0x78}},
        {"status 255 with the whole reply", Now({0xFF, 1, 2}), 3, true, {0xFF, 1, 2}},
        {"status byte alone", Now({0xFF}), 1, true, {0xFF}},
        {"short", Now({0x00, 1}), 3, false, {60}},
        {"late rest", test::Split({0x00}, 250, {1, 2}), 3, false, {60}},
        {"silent", kSilence, 3, false, {255}},
        {"late status", At(250, {0x00, 1, 2}), 3, false, {255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new link per case keeps one case's scripted replies from answering another.
        TScriptLink peer;
        peer.On({0x01, 0x77}, {c.reply});
        EXPECT_EQ(peer.AdapterTransact("$01;$77", c.length), c.result);
        EXPECT_TRUE(std::equal(c.buffer.begin(), c.buffer.end(), peer.Buffer().begin()));
    }
}

TEST_F(LinkFraming, ContactCheckStatusAndItsEightMoreBytes) {
    struct TCase {
        test::TReply reply;
        bool result;
        uint8_t plat;
    };
    // 0x55 and 0xFE are whole answers by themselves, 0x00 needs eight more bytes, and silence
    // leaves 0xFF in plat.
    const std::vector<TCase> cases = {
        {Now({0x55}), true, 0x55},
        {Now({0xFE}), true, 0xFE},
        {Now({0x00, 1, 2, 3, 4, 5, 6, 7, 8}), true, 0x00},
        {Now({0x00}), false, 0x00}, // nothing follows within 50 ms
        {kSilence, false, 0xFF},
    };
    for (const auto& c : cases) {
        TScriptLink peer;
        peer.On(kTouchFrame, {c.reply});
        // Preset to 0 so the check shows that PlatformTouch writes plat on every path.
        uint8_t plat = 0;
        EXPECT_EQ(peer.PlatformTouch(plat), c.result);
        EXPECT_EQ(plat, c.plat);
    }
}

// --- The text-reply reader

struct TReadCase {
    const char* name;
    TBytes in;
    // The byte ReadTextData returns: the trailer that ended the reply, or 255 when the reply
    // stopped short.
    uint8_t result;
    int count;
    std::string text;
    // Each call is expected to pass 1.
    int endBytes; // OnEndByte calls
};

TEST_F(LinkFraming, TextReplyReader) {
    // A reply starting with '~' is given back as '~' followed by the hex of its bytes up to '.',
    // and its count stays 1.
    const TBytes binary{'~', 0x01, 0x02, 0x03, 0x04, 0x05, 0xAB, 0xFF, '.'};
    // A line runs from '@' to CR and its count includes the CR: "@D=12\r" is 6. A '!' or a 1 drops
    // the line read so far, a lone 254 means the logger gave no answer, and a block starting with
    // a digit is thrown away with 254 returned.
    const std::vector<TReadCase> cases = {
        {"line and end", Bytes("@D=12\r."), '.', 6, "@D=12", 1},
        {"line and zero", Cat({Bytes("@ab\r"), {0}}), 0, 4, "@ab", 1},
        {"ESC trailer", Bytes("@ab\r\x1b"), 27, 4, "@ab", 1},
        {"other trailer bytes are passed over", Bytes("@ab\rxy."), '.', 4, "@ab", 1},
        {"junk before the first byte", Bytes("zz\x05@ab\r."), '.', 4, "@ab", 1},
        {"repeat request drops the line", Bytes("@old\r!@new\r."), '.', 5, "@new", 1},
        {"repeat request 1", Cat({Bytes("@old\r"), {1}, Bytes("@n\r.")}), '.', 3, "@n", 1},
        {"continuation", Cat({Bytes("@ab\r"), {127}}), 127, 5, "@ab", 1},
        {"continuation 126", Cat({Bytes("@ab\r"), {126}}), 126, 5, "@ab", 1},
        {"no answer", {254}, 254, 1, "\xFE", 1},
        {"end marker then continuation", {127, 127}, 127, 2, "", 1},
        {"end marker then end", {127, '.'}, '.', 1, "", 1},
        {"binary bytes as hex", binary, '.', 1, "~0102030405ABFF", 1},
        {"line without trailer", Bytes("@ab\r"), 255, 4, "@ab", 0},
        {"line without end", Bytes("@abc"), 255, 4, "@abc", 0},
        {"nothing", {}, 255, 1, "", 0},
        {"block to discard", Bytes("0123\r."), 254, 1, "0", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TScriptLink peer;
        int ends = 0;
        // Counts the end-of-reply calls, which only a reply with a trailer makes.
        peer.OnEndByte = [&](uint8_t b) {
            EXPECT_EQ(b, 1);
            ++ends;
        };
        peer.Feed(c.in);
        auto out = std::make_unique<TBuf>();
        // Starts at -1 so every case shows that the count is always written.
        int count = -1;
        EXPECT_EQ(peer.ReadTextData(*out, count), c.result);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(ReplyText(*out), c.text);
        EXPECT_EQ(ends, c.endBytes);
    }
}

TEST_F(LinkFraming, ContinuationStoresOne127AfterTheLine) {
    link.Feed(Cat({Bytes("@ab\r"), {127}}));
    auto out = std::make_unique<TBuf>();
    int count = 0;
    std::vector<uint8_t> seen;
    link.OnByte = [&](uint8_t b) { seen.push_back(b); };
    ASSERT_EQ(link.ReadTextData(*out, count), 127);
    // The 127 is stored after the CR and followed by a 0, which is why the count for a
    // continuation is the line length plus one.
    EXPECT_EQ(TBytes(out->begin(), out->begin() + 6), (TBytes{'@', 'a', 'b', '\r', 127, 0}));
    // The leading '@' is not passed to OnByte; the bytes after it are, the 127 included.
    EXPECT_EQ(seen, (TBytes{'a', 'b', '\r', 127}));
}

TEST_F(LinkFraming, ReplyWaitsEndAtTheirLimits) {
    // Bytes that trickle in: the line is read while its 1000 ms last, then the trailer is due.
    link.Feed(Bytes("@ab"), 0);
    // Clock values are simulated milliseconds: the line finishing at 990 ms is within the 1000 ms
    // for the line, and the trailer is then awaited on its own.
    link.Feed(Bytes("c\r."), 990);
    auto out = std::make_unique<TBuf>();
    int count = 0;
    EXPECT_EQ(link.ReadTextData(*out, count), '.');

    TScriptLink late;
    late.Feed(Bytes("@ab"), 0);
    late.Feed(Bytes("c\r."), 1010);
    // Arriving at 1010 ms is too late: the read gives up with 255 and the clock stops at exactly
    // 1000.
    EXPECT_EQ(late.ReadTextData(*out, count), 255);
    EXPECT_EQ(late.Clock(), 1000u);
}

TEST_F(LinkFraming, LongTextLineIsKeptWhole) {
    const std::string line = "@" + std::string(600, 'A');
    link.Feed(Bytes(line + "\r."));
    auto out = std::make_unique<TBuf>();
    int count = 0;
    EXPECT_EQ(link.ReadTextData(*out, count), '.');
    // 602 is the '@', the 600 letters and the CR.
    EXPECT_EQ(count, 602);
    EXPECT_EQ(ReplyText(*out), line);
}

TEST_F(LinkFraming, TextLineLargerThanTheBufferIsAnErrorNotAnOverrun) {
    link.Feed(Bytes("@" + std::string(kBufSize + 100, 'A') + "\r."));
    auto out = std::make_unique<TBuf>();
    int count = 0;
    // A line that cannot fit gives 255, the count never goes past kBufSize, and what was stored
    // from the start is kept.
    EXPECT_EQ(link.ReadTextData(*out, count), 255);
    EXPECT_LE(count, static_cast<int>(kBufSize));
    EXPECT_EQ((*out)[0], '@');
}

TEST_F(LinkFraming, EndlessJunkDoesNotHoldTheReader) {
    link.Feed(TBytes(20000, 'z'));
    // A 'z' every 100 ms keeps the input busy, so the reader must stop by its own overall limit
    // rather than wait for a pause.
    for (uint32_t t = 100; t < 20000; t += 100)
        link.Feed(TBytes(1, 'z'), t);
    auto out = std::make_unique<TBuf>();
    int count = 0;
    EXPECT_EQ(link.ReadTextData(*out, count), 255);
    EXPECT_LT(link.Clock(), 20000u);
}

// --- The logger text transaction

struct TTuxCase {
    const char* name;
    // The nth reply answers the nth send of the frame.
    std::vector<test::TReply> replies; // to the logger frame, one per send
    rTux state;
    std::string reply;
};

TEST_F(LinkFraming, LoggerTransactionOutcomes) {
    // 127 as the last stored byte before the trailer, or before a continuation, gives xQDXBug; 254
    // gives xTimeOut; a reply with no trailer gives xErrorRespond; a continued reply joins its
    // lines, as in "@one@two".
    const std::vector<TTuxCase> cases = {
        {"complete", {Now(Bytes("@D=12\r."))}, xFinal, "@D=12"},
        {"ESC ends a complete reply", {Now(Bytes("@D=12\r\x1b"))}, xFinal, "@D=12"},
        {"continued", {test::Split(Bytes("@one\r\x7f"), 5, Bytes("@two\r."))}, xFinal, "@one@two"},
        {"last stored byte 127", {Now(Bytes("@ab\x7f."))}, xQDXBug, "@ab"},
        {"127 before a continuation", {Now(Bytes("@ab\x7f\x7f"))}, xQDXBug, "@ab"},
        {"end marker then continuation reads on",
         {test::Split({127, 127}, 5, Bytes("@x\r."))},
         xFinal,
         "@x"},
        {"no answer from the logger", {Now({254})}, xTimeOut, ""},
        {"reply cut off", {Now(Bytes("@abc"))}, xErrorRespond, ""},
        {"repeat request", {Now(Bytes("@old\r!@new\r."))}, xFinal, "@new"},
        {"answer on the second send", {kSilence, Now(Bytes("@ok\r."))}, xFinal, "@ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TScriptLink peer;
        peer.On(LoggerFrameBytes("D"), c.replies);
        // "stale" shows that the reply is overwritten even when the outcome leaves it empty.
        std::string reply = "stale";
        EXPECT_EQ(peer.pigCommand(LoggerFrame("D"), reply), c.state);
        EXPECT_EQ(peer.TuxState(), c.state);
        EXPECT_EQ(reply, c.reply);
        // 1200 ms for the transaction plus at most one 1000 ms line read bounds the simulated
        // time.
        EXPECT_LE(peer.Clock(), 1200u + 1000u);
    }
}

TEST_F(LinkFraming, UnansweredFrameIsNotASuccess) {
    link.On(LoggerFrameBytes("D"), {kSilence});
    std::string reply;
    const rTux state = link.pigCommand(LoggerFrame("D"), reply);
    EXPECT_NE(state, xFinal);
    EXPECT_EQ(state, xPesCip);
    EXPECT_TRUE(reply.empty());
    // It kept checking the contact and sending while its time lasted.
    EXPECT_GE(link.SentCount(LoggerFrameBytes("D")), 2u);
    EXPECT_GE(link.Clock(), 1200u);
}

TEST_F(LinkFraming, EscEndsTheTransactionAtOnce) {
    link.On(LoggerFrameBytes("D"), {Now(Bytes("@D=12\r\x1b"))});
    std::string reply;
    EXPECT_EQ(link.pigCommand(LoggerFrame("D"), reply), xFinal);
    // ESC needs no wait for anything after it, so the transaction ends well within 100 ms after a
    // single send.
    EXPECT_LT(link.Clock(), 100u);
    EXPECT_EQ(link.SentCount(LoggerFrameBytes("D")), 1u);
}

TEST_F(LinkFraming, NoAnswerFromTheLoggerReportsFE) {
    link.On(LoggerFrameBytes("D"), {Now({254})});
    TBytes seen;
    link.OnByte = [&](uint8_t b) { seen.push_back(b); };
    std::string reply;
    EXPECT_EQ(link.pigCommand(LoggerFrame("D"), reply), xTimeOut);
    EXPECT_EQ(link.TuxCount(), 1);
    EXPECT_EQ(link.TuxBuffer()[0], 0xFE);
    // The 0xFE is stored as the whole text with count 1, and OnByte also sees the 0 that ends it.
    EXPECT_EQ(seen, (TBytes{0xFE, 0}));
}

TEST_F(LinkFraming, ContactStatusSteersTheTransaction) {
    {
        // A contact status of 0xFE ends the transaction as xTimeOut before the logger frame is
        // ever sent.
        link.On(kTouchFrame, {Now({0xFE})});
        std::string reply;
        EXPECT_EQ(link.pigCommand(LoggerFrame("D"), reply), xTimeOut);
        EXPECT_EQ(link.SentCount(LoggerFrameBytes("D")), 0u);
    }
    {
        // 0xFF: the adapter is restarted and the caller sends again.
        TScriptLink peer;
        peer.On(kTouchFrame, {Now({0xFF})});
        std::string reply = "x";
        EXPECT_EQ(peer.pigCommand(LoggerFrame("D"), reply), xUx);
        EXPECT_TRUE(reply.empty());
        EXPECT_EQ(peer.Starts, 1);
        EXPECT_EQ(peer.SentCount(LoggerFrameBytes("D")), 0u);
    }
}

TEST_F(LinkFraming, MissingAdapterEndsTheTransaction) {
    // With no device counted, a start that fails and a silent number frame, the adapter counts as
    // absent and the logger frame never goes out.
    link.DeviceCount = 0;
    link.StartOk = false;
    link.On(kNumberFrame, {kSilence});
    std::string reply;
    EXPECT_EQ(link.pigCommand(LoggerFrame("D"), reply), xNoAdapter);
    EXPECT_EQ(link.SentCount(LoggerFrameBytes("D")), 0u);
}

TEST_F(LinkFraming, LinkFailureInsideTheTransactionEndsAsPesCip) {
    // A short write makes the link raise ELinkError; pigCommand catches it and ends as xPesCip,
    // and the error text shows up in the trace.
    link.WriteAccepts = 0; // every write comes back short: the link raises
    std::vector<std::string> trace;
    link.SetTraceSink([&](std::string_view l) { trace.emplace_back(l); });
    std::string reply;
    EXPECT_EQ(link.pigCommand(LoggerFrame("D"), reply), xPesCip);
    EXPECT_TRUE(std::any_of(trace.begin(), trace.end(), [](const std::string& l) {
        return l.find("Length of the written buffer 0") != std::string::npos;
    }));
}

TEST_F(LinkFraming, TerminatedStopsTheTransaction) {
    link.On(LoggerFrameBytes("D"), {kSilence});
    // Termination must cut the retries short, before the 1200 ms a silent logger would otherwise
    // use.
    link.SetTerminated(true);
    std::string reply;
    EXPECT_NE(link.pigCommand(LoggerFrame("D"), reply), xFinal);
    EXPECT_LT(link.Clock(), 1200u);
}

// --- Single bytes and writes

TEST_F(LinkFraming, ReadCharWithNothingComingReturnsZero) {
    EXPECT_EQ(link.ReadChar(), 0);
    // With nothing to read, ReadChar returns 0 after 200 simulated ms.
    EXPECT_EQ(link.Clock(), 200u);
}

TEST_F(LinkFraming, ReadCharFailureRaises) {
    // A byte is queued, yet the failing read status still raises; the message is compared word for
    // word.
    link.Feed({0x41});
    link.ReadStatus = stIoError;
    try {
        link.ReadChar();
        FAIL() << "no exception";
    } catch (const ELinkError& e) {
        EXPECT_STREQ(e.what(), "Pri vycitani char, vycteno 0 bytu (False)");
    }
}

TEST_F(LinkFraming, WriteThatTakesNothingRaisesAfterItsLimit) {
    link.WriteAccepts = 0;
    // Fills the buffer with the 5-byte frame that WriteBuf(5) then tries to send.
    link.ParseCommandString("4;$55;$40;$44;$0D");
    try {
        link.WriteBuf(5);
        FAIL() << "no exception";
    } catch (const ELinkError& e) {
        EXPECT_STREQ(e.what(), "Length of the written buffer 0 using FT_WRITE <> (length(fBuf)=5");
    }
    // The write is retried for at least 200 ms before it raises.
    EXPECT_GE(link.Clock(), 200u);
}

// --- Stream reads and the line transfer

TEST_F(LinkFraming, StreamReadTakesWhatArrivesWithoutPause) {
    // The 'c' arrives after a 50 ms pause, so the stream read stops at the three bytes that came
    // without a break.
    link.On(LoggerFrameBytes("X"), {test::Split({127, 'a', 'b'}, 50, {'c'})});
    TBytes seen;
    int ends = 0;
    link.OnByte = [&](uint8_t b) { seen.push_back(b); };
    link.OnEndByte = [&](uint8_t) { ++ends; };
    auto out = std::make_unique<TBuf>();
    EXPECT_EQ(link.WWData(LoggerFrame("X"), *out, 2), 3);
    // The bytes read are stored with a 0 after them; nothing is added to mark the 127.
    EXPECT_EQ(TBytes(out->begin(), out->begin() + 4), (TBytes{127, 'a', 'b', 0}));
    EXPECT_EQ(seen, (TBytes{127, 'a', 'b'}));
    EXPECT_EQ(ends, 1);
    TScriptLink silent;
    // A link with nothing scripted returns 0 bytes.
    EXPECT_EQ(silent.WWData(LoggerFrame("Y"), *out, 2), 0);
}

TEST_F(LinkFraming, LineTransferSendsNonBlankLinesAndReportsLineNumbers) {
    const auto file = home / "fw.txt";
    // Five lines with CR LF endings: the empty and all-blank lines are skipped, and "  L2  " is
    // trimmed to "L2".
    std::ofstream(file, std::ios::binary) << "L1\r\n\r\n   \r\n  L2  \r\nL3\r\n";
    link.On(LoggerFrameBytes("L1"), {Now({127})});
    // A reply of 1 makes the transfer send the same line again, and 127 accepts it.
    link.On(LoggerFrameBytes("L2"), {Now({1}), Now({127})}); // asked again once
    link.On(LoggerFrameBytes("L3"), {Now({127})});
    std::vector<int32_t> bar;
    int hearts = 0;
    link.OnBar = [&](TVirt&, int32_t v) { bar.push_back(v); };
    link.OnHeart = [&](TVirt&) { ++hearts; };
    EXPECT_TRUE(link.FlashTux(file.string()));
    EXPECT_EQ(link.TuxState(), xFinal);
    // -5 announces the file's five lines, 1, 4 and 5 are the file line numbers of the lines sent,
    // and 0 closes the bar.
    EXPECT_EQ(bar, (std::vector<int32_t>{-5, 1, 4, 5, 0}));
    EXPECT_EQ(link.SentCount(LoggerFrameBytes("L1")), 1u);
    EXPECT_EQ(link.SentCount(LoggerFrameBytes("L2")), 2u);
    EXPECT_EQ(link.SentCount(LoggerFrameBytes("L3")), 1u);
    EXPECT_EQ(link.SentCount(LoggerFrameBytes("")), 0u);
    EXPECT_GT(hearts, 0);
}

TEST_F(LinkFraming, LineTransferOfTheLastLineOnly) {
    const auto file = home / "fw.txt";
    std::ofstream(file, std::ios::binary) << "L1\nL2\n";
    link.On(LoggerFrameBytes("L2"), {Now({127})});
    rTux state = xStart;
    // The third argument sends only the last line, and the state is reported through the
    // reference.
    EXPECT_TRUE(link.FlashTux(file.string(), state, true));
    EXPECT_EQ(state, xFinal);
    EXPECT_EQ(link.SentCount(LoggerFrameBytes("L1")), 0u);
    EXPECT_EQ(link.SentCount(LoggerFrameBytes("L2")), 1u);
}

TEST_F(LinkFraming, LineTransferRefusesWhatItCannotSend) {
    const auto missing = home / "none.txt";
    EXPECT_FALSE(link.FlashTux(missing.string()));
    const auto file = home / "long.txt";
    // A 97-character line makes a frame the link refuses, so the transfer fails and leaves
    // xErrorRespond.
    std::ofstream(file, std::ios::binary) << std::string(97, 'A') << "\n";
    EXPECT_FALSE(link.FlashTux(file.string()));
    EXPECT_EQ(link.TuxState(), xErrorRespond);
}

// --- Adapter services

TEST_F(LinkFraming, AdapterNumberAndVersion) {
    // The number and the ID come from the script's default reply to the number frame.
    EXPECT_EQ(link.CisloAdapteru(), "00-000012345678*73");
    EXPECT_EQ(link.ID(), (std::array<uint8_t, 8>{0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x73}));
    uint8_t hw = 0, fw = 0;
    EXPECT_TRUE(link.ReadHwFw(hw, fw));
    EXPECT_EQ(hw, 0xD1);
    EXPECT_EQ(fw, 0x2A);

    link.On(kVersionFrame, {Now({0xFF, 0x03, 0x04})});
    // Status 0xFF makes ReadHwFw false, but the two bytes after the status are still copied out.
    EXPECT_FALSE(link.ReadHwFw(hw, fw));
    EXPECT_EQ(hw, 0x03);
    EXPECT_EQ(fw, 0x04);

    link.On(kNumberFrame, {Now({0x01, 1, 2, 3, 4})});
    EXPECT_EQ(link.CisloAdapteru(), "");
    // A reply whose status is not 0 gives an empty number, while the last number read before is
    // kept.
    EXPECT_EQ(link.LastCisloAdapteru(), "00-000012345678*73"); // kept when not read
}

TEST_F(LinkFraming, PresenceCheck) {
    struct TCase {
        const char* name;
        uint32_t devices;
        std::vector<test::TReply> numberReplies;
        bool present;
        int restarts;
        int restartEvents;
    };
    // A restart closes and starts the link once; the restart event carries the last known number
    // only when the adapter answers after it, and a count of 0 devices forces a restart even
    // though the adapter would answer.
    const std::vector<TCase> cases = {
        {"answers", 1, {Now({0, 0x12, 0x34, 0x56, 0x78})}, true, 0, 0},
        {"back after a restart", 1, {kSilence, Now({0, 0x12, 0x34, 0x56, 0x78})}, true, 1, 1},
        {"no D2XX device counted", 0, {Now({0, 0x12, 0x34, 0x56, 0x78})}, true, 1, 1},
        {"gone", 1, {kSilence}, false, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TScriptLink peer;
        peer.DeviceCount = c.devices;
        peer.On(kNumberFrame, c.numberReplies);
        std::vector<std::string> events;
        peer.OnRestartAdapter = [&](TVirt&, const std::string& n) { events.push_back(n); };
        EXPECT_EQ(peer.AdapterPresent(), c.present);
        EXPECT_EQ(peer.Starts, c.restarts);
        EXPECT_EQ(peer.Closes, c.restarts);
        ASSERT_EQ(static_cast<int>(events.size()), c.restartEvents);
        if (!events.empty()) {
            EXPECT_EQ(events[0], "00-000012345678*73");
        }
        // Only an adapter that is gone clears the last known number.
        EXPECT_EQ(peer.LastCisloAdapteru().empty(), !c.present);
    }
}

TEST_F(LinkFraming, CloseDropsTheModemLinesFirst) {
    EXPECT_TRUE(link.CloseCommunication());
    // The modem lines are cleared before the port closes, and on opening they are cleared first
    // and then raised, DTR before RTS.
    EXPECT_EQ(link.Calls, (std::vector<std::string>{"ClrRts", "ClrDtr", "Close"}));
    link.Calls.clear();
    EXPECT_TRUE(link.StartCommunication());
    EXPECT_EQ(link.Calls,
              (std::vector<std::string>{"Start", "ClrRts", "ClrDtr", "SetDtr", "SetRts"}));
}

TEST_F(LinkFraming, TraceShowsEveryFrameAndReply) {
    std::vector<std::string> trace;
    link.SetTraceSink([&](std::string_view l) { trace.emplace_back(l); });
    link.On(LoggerFrameBytes("D"), {Now(Bytes("@D=12\r."))});
    std::string reply;
    link.pigCommand(LoggerFrame("D"), reply);
    auto has = [&](const std::string& s) {
        return std::any_of(trace.begin(), trace.end(),
                           [&](const std::string& l) { return l.find(s) != std::string::npos; });
    };
    // Each frame sent is traced with its length, its hex bytes and a printable form in which '.'
    // stands for any other byte.
    EXPECT_TRUE(has("> 5: 04 55 40 44 0D  |.U@D.|"));
    // The adapter's fixed-length replies are traced in hex as well.
    EXPECT_TRUE(has("< 5: 00 12 34 56 78"));
    // A text reply is traced with its stored length, 6 here, including the CR.
    EXPECT_TRUE(has("< text 6: 40 44 3D 31 32 0D  |@D=12.|"));
}

} // namespace
} // namespace nuvar
