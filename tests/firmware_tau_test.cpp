// The adapter firmware file: the container (deciphered from containers this test enciphers
// itself and from one made with other tools), the records and the image table, the loader
// frames, and flashing against the simulated adapter and a scripted byte-level adapter.
#include "fakes/script_link.h"

#include "cli_run.h"
#include "core/haval.h"
#include "core/text.h"
#include "link/sim_transport.h"
#include "link/tau_firmware.h"

#include <nettle/blowfish.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

namespace nuvar {
namespace {

using test::Now;
using test::TBytes;
using test::TScriptLink;

// Enciphers every container the fixture writes; tests also check it never shows up in errors or
// CLI output.
const std::string kPhrase = "Our own phrase of 26 chars";

// The 1-Wire CRC-8 bit by bit, apart from the table the code uses.
uint8_t Crc1Wire(std::initializer_list<uint8_t> bytes) {
    uint8_t crc = 0;
    for (uint8_t b : bytes)
        for (int i = 0; i < 8; ++i) {
            // Bytes go in low bit first; when the low bits of crc and byte differ, the shifted crc
            // is XORed with 0x8C.
            const bool mix = (crc ^ b) & 1;
            crc = static_cast<uint8_t>(crc >> 1);
            if (mix) crc ^= 0x8C;
            b = static_cast<uint8_t>(b >> 1);
        }
    return crc;
}

// One record line: the check byte covers bytes 0, 6, 5, 4, 3, 2, 1 in that order.
std::string Record(uint8_t hw, uint8_t fw, uint16_t addr, uint16_t data, bool lower = false) {
    // Seven bytes: hardware, firmware, 0x5A, then address and data, each high byte first.
    const uint8_t b[7] = {hw,
                          fw,
                          0x5A,
                          static_cast<uint8_t>(addr >> 8),
                          static_cast<uint8_t>(addr),
                          static_cast<uint8_t>(data >> 8),
                          static_cast<uint8_t>(data)};
    // This order differs from the order written out, so a check over bytes 0..6 in sequence would
    // not match.
    const uint8_t check = Crc1Wire({b[0], b[6], b[5], b[4], b[3], b[2], b[1]});
    std::string out;
    char hex[3];
    for (uint8_t x : b) {
        std::snprintf(hex, sizeof hex, lower ? "%02x" : "%02X", x);
        out += hex;
    }
    std::snprintf(hex, sizeof hex, lower ? "%02x" : "%02X", check);
    // Sixteen hex digits plus CR LF make 18 characters per record, the stride other tests use to
    // reach record k at 18*(k-1).
    return out + hex + "\r\n";
}

// `n` records of one image at consecutive even addresses.
std::string Image(uint8_t hw, uint8_t fw, int n, uint16_t firstAddr = 0x0100) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += Record(hw, fw, static_cast<uint16_t>(firstAddr + 2 * i),
                      static_cast<uint16_t>(0x1000 + i));
    return out;
}

// The container as the maker builds it: salt, IV, Blowfish-CBC under HAVAL(salt + phrase);
// a partial last block is XORed with the last chaining value enciphered.
std::vector<uint8_t> Encipher(std::string_view plain, std::string_view phrase,
                              uint8_t seed = 0x11) {
    std::vector<uint8_t> out;
    // Salt is bytes 0..7 and IV bytes 8..15, derived from seed so the same input always gives the
    // same container.
    for (int i = 0; i < 16; ++i)
        out.push_back(static_cast<uint8_t>(seed + 37 * i));
    THaval256 h;
    // Only the 8 salt bytes enter the hash, ahead of the phrase.
    h.Update(out.data(), 8);
    h.Update(phrase);
    const auto key = h.Final();
    blowfish_ctx ctx;
    (void)blowfish_set_key(&ctx, key.size(), key.data());
    uint8_t chain[8];
    std::copy(out.begin() + 8, out.end(), chain);
    size_t i = 0;
    for (; i + 8 <= plain.size(); i += 8) {
        uint8_t block[8];
        for (size_t k = 0; k < 8; ++k)
            block[k] = static_cast<uint8_t>(plain[i + k] ^ chain[k]);
        // Plain CBC: the enciphered block becomes both the output and the next chaining value.
        blowfish_encrypt(&ctx, 8, chain, block);
        out.insert(out.end(), chain, chain + 8);
    }
    if (i < plain.size()) {
        uint8_t stream[8];
        // The tail is XORed with the enciphered last chaining value, the IV when no full block
        // came first, so output is exactly 16 bytes longer than the plaintext; e.g. 18 bytes give
        // two blocks and a 2-byte tail.
        blowfish_encrypt(&ctx, 8, stream, chain);
        for (size_t k = 0; i + k < plain.size(); ++k)
            out.push_back(static_cast<uint8_t>(plain[i + k] ^ stream[k]));
    }
    return out;
}

class TauFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // Named by process id and test name so concurrent runs and tests get separate directories.
        dir = std::filesystem::temp_directory_path() /
              ("nuvar_tau_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const auto p = dir / name;
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return p.string();
    }
    std::string Container(const std::string& plain, const std::string& name = "nuvar.tau") {
        return Write(name, Encipher(plain, kPhrase));
    }

    std::filesystem::path dir;
};

// --- Container

TEST_F(TauFiles, DeciphersEveryLengthIncludingAPartialLastBlock) {
    const std::string records = Image(0xD1, 0x17, 9);
    // Covers empty, shorter than a block, exact multiples of 8 (8, 72) and partial tails; 162 is
    // all nine 18-character records.
    for (size_t len : {0u, 1u, 5u, 8u, 18u, 54u, 72u, 149u, 162u}) {
        const std::string plain = records.substr(0, len);
        std::string out, why;
        ASSERT_EQ(DecipherFirmware(Encipher(plain, kPhrase), kPhrase, out, why), 0) << why;
        EXPECT_EQ(out, plain) << "length " << len;
    }
}

TEST_F(TauFiles, ContainerMadeByOtherToolsGivesItsImageTable) {
    // Made by tests/data/tau/make_container.php: PHP's HAVAL, OpenSSL's Blowfish.
    const std::string file = NUVAR_TEST_DATA "/tau/container.tau";
    const std::string expected =
        Record(0xD1, 0x17, 0x0000, 0x0000) + Record(0xD1, 0x17, 0x1234, 0xABCD) +
        Record(0xD1, 0x17, 0x1236, 0x0102, true) + Record(0xD2, 0x01, 0x0010, 0xFFFF) +
        Record(0xD1, 0x17, 0x1238, 0x0304) + Record(0xD1, 0x19, 0x2000, 0x1111) +
        Record(0xD1, 0x19, 0x2002, 0x2222) + Record(0xD1, 0x19, 0x2004, 0x3333) + "\r\n\r\n\r";
    std::string plain, why;
    // This file uses its own phrase, not kPhrase.
    ASSERT_EQ(DecipherFirmwareFile(file, "nuvar test phrase 26 chars", plain, why), 0) << why;
    EXPECT_EQ(plain, expected);

    TScriptLink link;
    TTauFirmware fw(link, "nuvar test phrase 26 chars");
    ASSERT_EQ(fw.AnalyzeAdapterFW(file), 0) << fw.LastError();
    // A new row starts whenever hardware or firmware changes, so D1/17 coming back after the D2
    // record opens a third row.
    ASSERT_EQ(fw.TauCount(), 4);
    // After analysis alone every row carries 0 in its third field.
    EXPECT_EQ(fw.GetTauInfo(1), (RTAu{0xD1, 0x17, 0}));
    EXPECT_EQ(fw.GetTauInfo(2), (RTAu{0xD2, 0x01, 0}));
    EXPECT_EQ(fw.GetTauInfo(3), (RTAu{0xD1, 0x17, 0}));
    EXPECT_EQ(fw.GetTauInfo(4), (RTAu{0xD1, 0x19, 0}));
    // Rows are numbered from 1; 0 and indexes past TauCount give an empty RTAu.
    EXPECT_EQ(fw.GetTauInfo(0), RTAu{});
    EXPECT_EQ(fw.GetTauInfo(5), RTAu{});
}

// --- Image table

TEST(TauTable, RowsPerRunAndTheCountOfTheAskedImage) {
    struct TCase {
        const char* what;
        std::string plain;
        uint8_t hw, fw;
        std::vector<RTAu> rows;
        int32_t count;
    };
    std::string many;
    // 21 images of two records each, to pass the row limit checked at the end.
    for (int i = 0; i < 21; ++i)
        many += Image(0xD1, static_cast<uint8_t>(i + 1), 2);
    // The third field of a row of the asked image is the running count of its records at that
    // row's end, other rows 0; e.g. 2, then 2+3=5.
    const std::vector<TCase> cases = {
        {"two images",
         Image(0xD1, 0x17, 3) + Image(0xD1, 0x19, 2),
         0xD1,
         0x19,
         {{0xD1, 0x17, 0}, {0xD1, 0x19, 2}},
         2},
        {"another hardware inside the asked image",
         Image(0xD1, 0x17, 2) + Image(0xD2, 0x17, 1) + Image(0xD1, 0x17, 3),
         0xD1,
         0x17,
         {{0xD1, 0x17, 2}, {0xD2, 0x17, 0}, {0xD1, 0x17, 5}},
         5},
        {"image not in the file", Image(0xD1, 0x17, 3), 0xD1, 0x20, {{0xD1, 0x17, 0}}, 0},
        {"lower-case digits, no line end after the last record",
         Record(0xD1, 0x17, 2, 3, true) + Record(0xD1, 0x17, 4, 5).substr(0, 16),
         0xD1,
         0x17,
         {{0xD1, 0x17, 2}},
         2},
        {"line breaks after the last record",
         Image(0xD1, 0x17, 1) + "\r\n\n",
         0xD1,
         0x17,
         {{0xD1, 0x17, 1}},
         1},
    };
    // Lower-case digits and a final 16-digit record without line end are accepted, and trailing
    // line breaks add no record.
    for (const auto& c : cases) {
        std::vector<RTAu> rows;
        int32_t count = -1;
        std::string why;
        EXPECT_TRUE(ReadImageTable(c.plain, c.hw, c.fw, rows, count, why)) << c.what << why;
        EXPECT_EQ(rows, c.rows) << c.what;
        EXPECT_EQ(count, c.count) << c.what;
    }
    // More than 20 images: the first 20 rows are kept, the records of the 21st still count.
    std::vector<RTAu> rows;
    int32_t count = 0;
    std::string why;
    ASSERT_TRUE(ReadImageTable(many, 0xD1, 21, rows, count, why));
    // Rows stop at kTauMaxImages, so the last row is firmware 20, while the two records of
    // firmware 21 still give count 2.
    ASSERT_EQ(rows.size(), kTauMaxImages);
    EXPECT_EQ(rows.back(), (RTAu{0xD1, 20, 0}));
    EXPECT_EQ(count, 2);
}

TEST(TauTable, BrokenPlaintextIsRefusedWithItsReason) {
    std::string badCheck = Image(0xD1, 0x17, 3);
    // Record 2 starts at 18 and its check digits are its characters 14 and 15, so toggling
    // character 33 breaks only that record's check.
    badCheck[18 + 15] = badCheck[18 + 15] == '0' ? '1' : '0'; // second record's check byte
    std::string badHex = Image(0xD1, 0x17, 3);
    // Character 4 of the third record becomes a non-hex digit.
    badHex[36 + 4] = 'G';
    const struct {
        std::string plain;
        std::string_view reason;
        size_t record;
    } cases[] = {
        {badCheck, kTauCrcError, 2},
        {badHex, kTauHexError, 3},
        {Image(0xD1, 0x17, 2) + Record(0xD1, 0x17, 8, 9).substr(0, 10), kTauHexError, 3},
        {"", kTauNoRecords, 0},
        {"\r\n", kTauNoRecords, 0},
    };
    for (const auto& c : cases) {
        std::vector<RTAu> rows;
        int32_t count = 0;
        std::string why;
        // Record numbers are 1-based; 0 is reported when there are no records.
        size_t record = 99;
        EXPECT_FALSE(ReadImageTable(c.plain, 0xD1, 0x17, rows, count, why, &record)) << c.reason;
        EXPECT_EQ(why, c.reason);
        EXPECT_EQ(record, c.record) << c.reason;
    }
}

TEST_F(TauFiles, BadFilesFailTheAnalysisAndKeepTheTable) {
    const std::string good = Container(Image(0xD1, 0x17, 2) + Image(0xD1, 0x19, 2), "good.tau");
    std::string badCheck = Image(0xD1, 0x17, 2);
    // Toggles the first record's last check digit.
    badCheck[15] = badCheck[15] == 'F' ? 'E' : 'F';
    const struct {
        const char* what;
        std::string file;
        std::string message; // the message logged, and the start of the reason
    } cases[] = {
        {"missing file", (dir / "none.tau").string(),
         "Cannot open the adapter firmware file " + (dir / "none.tau").string()},
        {"shorter than salt and IV", Write("short.tau", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}),
         "The adapter firmware file is too short (10 bytes)"},
        {"no ciphertext", Write("empty.tau", std::vector<uint8_t>(16, 7)),
         "The adapter firmware file holds no firmware records"},
        {"wrong pass phrase", Write("other.tau", Encipher(Image(0xD1, 0x17, 3), "another phrase")),
         "Cannot convert to HEXA from encrypted stream"},
        {"bad check byte", Container(badCheck, "crc.tau"), "Wrong CRC."},
    };
    TScriptLink link;
    std::vector<std::string> messages;
    link.SetOnMsg([&](TVirt&, const std::string& m) { messages.push_back(m); });
    TTauFirmware fw(link, kPhrase);
    // A good table first, so each failure below can be seen to leave it in place.
    ASSERT_EQ(fw.AnalyzeAdapterFW(good), 0);
    for (const auto& c : cases) {
        messages.clear();
        EXPECT_EQ(fw.AnalyzeAdapterFW(c.file), kTauDecipherFailed) << c.what;
        // The logged message opens the reason, which may add more, such as a record number.
        EXPECT_EQ(fw.LastError().rfind(c.message, 0), 0u) << c.what << ": " << fw.LastError();
        EXPECT_EQ(messages, std::vector<std::string>{c.message}) << c.what;
        EXPECT_EQ(fw.LastError().find(kPhrase), std::string::npos);
        ASSERT_EQ(fw.TauCount(), 2) << c.what;
        EXPECT_EQ(fw.GetTauInfo(2), (RTAu{0xD1, 0x19, 0}));
    }
}

// --- Loader frames

TEST(TauLoaderFrame, BytesFromHardwareAddressAndData) {
    const struct {
        uint8_t h;
        uint16_t A, D;
        std::array<uint8_t, 6> bytes;
    } cases[] = {
        {0xD1, 0x1234, 0xABCD, {0xD1, 0xCB, 0x21, 0xBE, 0xBA, 0x32}},
        // The sum wraps to its low byte.
        {0xD1, 0x00FF, 0x0100, {0xD1, 0x00, 0x00, 0x00, 0x10, 0xFF}},
        {0x01, 0xFFFF, 0xFFFF, {0x01, 0x00, 0xFF, 0xFC, 0xFF, 0x00}},
    };
    for (const auto& c : cases)
        for (int r : {0, 0x5A, 255}) {
            // The first six bytes do not depend on the random byte, which sits at index 6 and is
            // covered by the check at index 7.
            const auto f = LoaderFrame(c.h, c.A, c.D, static_cast<uint8_t>(r));
            EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), f.begin()));
            EXPECT_EQ(f[6], r);
            EXPECT_EQ(f[7], Crc1Wire({f[0], f[1], f[2], f[3], f[4], f[5], f[6]}));
        }
}

// --- Flashing

// The scripted adapter with its loader: it takes "$01;$FA", acknowledges the frames it is told
// to, and takes the start command. The modem status can be made to fail.
class TLoaderLink : public TScriptLink {
public:
    TStatus ModemStatus = stOK;
    TStatus GetModemStatus(uint32_t& status) override {
        // Logged so the sequence test sees where the status is read.
        Calls.push_back("ModemStatus");
        status = 0;
        return ModemStatus;
    }
};

const TBytes kLoaderCommand{0x01, 0xFA};
// Fixed through RandomByte so expected frames can be built in advance.
constexpr uint8_t kRandom = 0x42;

TBytes FrameBytes(uint8_t h, uint16_t A, uint16_t D) {
    const auto f = LoaderFrame(h, A, D, kRandom);
    return TBytes(f.begin(), f.end());
}

// Length 3, then three bytes, the last being fw.
TBytes StartCommand(uint8_t fw) {
    return {0x03, 0x60, 0x00, fw};
}

// A scripted adapter with its loader and the firmware services over it, recording messages and
// progress.
struct TFlashRig {
    TFlashRig() {
        fw.RandomByte = [] { return kRandom; };
        link.SetOnMsg([this](TVirt&, const std::string& m) { messages.push_back(m); });
        link.OnBar = [this](TVirt&, int32_t v) { bars.push_back(v); };
        // The loader command and the start of firmware 0x19 are acknowledged with a single 0x00;
        // frames must be acknowledged by each test.
        link.On(kLoaderCommand, {Now({0x00})});
        link.On(StartCommand(0x19), {Now({0x00})});
    }
    // Acknowledges every frame of an Image(hw, fw, n, firstAddr).
    void AckImage(uint8_t hw, int n, uint16_t firstAddr = 0x0100) {
        for (int i = 0; i < n; ++i)
            link.On(FrameBytes(hw, static_cast<uint16_t>(firstAddr + 2 * i),
                               static_cast<uint16_t>(0x1000 + i)),
                    {Now({0x00})});
    }
    size_t LoaderFramesSent() const {
        // Loader frames are the only 8-byte writes; the commands here are 2 or 4 bytes.
        return static_cast<size_t>(std::count_if(link.Sent.begin(), link.Sent.end(),
                                                 [](const TBytes& b) { return b.size() == 8; }));
    }

    // Declared before fw, which is built from it, since members are initialized in declaration
    // order.
    TLoaderLink link;
    TTauFirmware fw{link, kPhrase};
    std::vector<std::string> messages;
    std::vector<int32_t> bars;
};

class TauFlash : public TauFiles {
protected:
    // The references below alias the rig's members so tests can name them directly.
    TFlashRig rig;
    TLoaderLink& link = rig.link;
    TTauFirmware& fw = rig.fw;
    std::vector<std::string>& messages = rig.messages;
    std::vector<int32_t>& bars = rig.bars;
};

TEST_F(TauFlash, FlashingRunsTheLineSequenceSendsTheImageAndStartsIt) {
    const std::string file = Container(Image(0xD1, 0x17, 2) + Image(0xD2, 0x19, 1) +
                                       Image(0xD1, 0x19, 3) + Image(0xD1, 0x20, 1));
    // Only the asked image's three frames are acknowledged; the other images are never sent.
    rig.AckImage(0xD1, 3);
    ASSERT_TRUE(fw.FirmwareExists(file, 0xD1, 0x19, true)) << fw.LastError();

    EXPECT_EQ(link.Calls,
              (std::vector<std::string>{"ClrRts", "ClrDtr",          // lines low
                                        "SetRts", "SetDtr",          // lines high
                                        "ClrRts", "ModemStatus",     // after the loader command
                                        "ClrRts", "ClrDtr", "Close", // close
                                        "Start", "ClrRts", "ClrDtr", // open with its line pulse
                                        "SetDtr", "SetRts"}));
    // After the frames, {0x01, 0xF0} is sent before the start command.
    const std::vector<TBytes> sent = {kLoaderCommand,
                                      FrameBytes(0xD1, 0x0100, 0x1000),
                                      FrameBytes(0xD1, 0x0102, 0x1001),
                                      FrameBytes(0xD1, 0x0104, 0x1002),
                                      {0x01, 0xF0},
                                      StartCommand(0x19)};
    EXPECT_EQ(link.Sent, sent);
    EXPECT_EQ(link.fTupoFirmware.size(), 3u);
    // An entry is the frame's eight bytes in upper-case hex, ending with its check byte.
    EXPECT_EQ(link.fTupoFirmware[0], "D1FF101101FF42" + ByteToHex(sent[1][7]));
    // After -3 and -100 come the percentages of three records, rounded: 1/3 gives 33 and 2/3 gives
    // 67.
    EXPECT_EQ(bars, (std::vector<int32_t>{-3, -100, 33, 67, 100}));
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(fw.TauCount(), 4);
    // Row 3 of the table now carries the asked image's record count.
    EXPECT_EQ(fw.GetTauInfo(3), (RTAu{0xD1, 0x19, 3}));
}

TEST_F(TauFlash, AFailedStepEndsTheSequence) {
    const std::string file = Container(Image(0xD1, 0x19, 3));
    const struct {
        const char* what;
        std::function<void(TFlashRig&)> set;
        size_t frames;     // loader frames sent
        bool startCommand; // the new firmware was started
        std::vector<std::string> messages;
    } cases[] = {
        {"modem status", [](TFlashRig& t) { t.link.ModemStatus = stIoError; }, 0, false, {}},
        {"a frame not acknowledged",
         [](TFlashRig& t) {
             t.AckImage(0xD1, 3);
             // On replaces the rule for a frame, so this silence must come after AckImage to take
             // effect.
             t.link.On(FrameBytes(0xD1, 0x0102, 0x1001), {test::kSilence});
         },
         3,
         false,
         {"SendCode error"}},
        {"adapter does not come back",
         [](TFlashRig& t) {
             t.AckImage(0xD1, 3);
             // Reopening the port fails after the frames are sent, so the start command is never
             // written.
             t.link.StartOk = false;
         },
         3,
         false,
         {}},
        {"start command refused",
         [](TFlashRig& t) {
             t.AckImage(0xD1, 3);
             // The start command is sent once, but its 0xFF answer still fails the run.
             t.link.On(StartCommand(0x19), {Now({0xFF})});
         },
         3,
         true,
         {}},
    };
    for (const auto& c : cases) {
        // A fresh rig per case, so one case's script cannot leak into the next.
        TFlashRig t;
        c.set(t);
        EXPECT_FALSE(t.fw.FirmwareExists(file, 0xD1, 0x19, true)) << c.what;
        EXPECT_FALSE(t.fw.LastError().empty()) << c.what;
        EXPECT_EQ(t.LoaderFramesSent(), c.frames) << c.what;
        EXPECT_EQ(t.link.SentCount(StartCommand(0x19)), c.startCommand ? 1u : 0u) << c.what;
        EXPECT_EQ(t.messages, c.messages) << c.what;
    }
}

TEST_F(TauFlash, AddressZeroCountsForProgressButIsNotSent) {
    const std::string plain = Record(0xD1, 0x19, 0, 0) + Image(0xD1, 0x19, 3, 0x0100);
    rig.AckImage(0xD1, 3);
    EXPECT_TRUE(fw.FlashFirmware(plain, 0xD1, 0x19, 4));
    // The address-0 record counts toward the total of 4 but sends nothing and adds no bar, so
    // progress starts at 2 of 4, which is 50.
    EXPECT_EQ(bars, (std::vector<int32_t>{-100, 50, 75, 100}));
    EXPECT_EQ(rig.LoaderFramesSent(), 3u);
}

TEST_F(TauFlash, TerminatedStopsTheTransferAndNothingIsStarted) {
    const std::string file = Container(Image(0xD1, 0x19, 5));
    rig.AckImage(0xD1, 5);
    int beats = 0;
    link.OnHeart = [&](TVirt& l) {
        // Terminating on the second heartbeat stops after two frames, leaves -1 as the last bar
        // and keeps the port open.
        if (++beats == 2) l.SetTerminated(true);
    };
    EXPECT_FALSE(fw.FirmwareExists(file, 0xD1, 0x19, true));
    EXPECT_EQ(rig.LoaderFramesSent(), 2u);
    EXPECT_EQ(bars.back(), -1);
    EXPECT_EQ(link.SentCount(StartCommand(0x19)), 0u);
    EXPECT_EQ(link.Closes, 0);
}

TEST_F(TauFlash, NothingTouchesTheAdapterWithoutFlashOrWithoutTheImage) {
    const std::string file = Container(Image(0xD1, 0x17, 4));
    EXPECT_FALSE(fw.FirmwareExists(file, 0xD1, 0x17, false));
    EXPECT_EQ(messages, (std::vector<std::string>{"Zapni FLASH checkbox"}));
    // -4 matches the four records of the asked image.
    EXPECT_EQ(bars, (std::vector<int32_t>{-4}));

    messages.clear();
    EXPECT_FALSE(fw.FirmwareExists(file, 0xD1, 0x19, true));
    EXPECT_EQ(messages, (std::vector<std::string>{"No adapter firmware [$D1][$19] in the file"}));

    // A broken record anywhere keeps the whole file from the adapter.
    std::string broken = Image(0xD1, 0x19, 3);
    // Toggles a check digit of the third record; the whole file is checked before anything is
    // sent, so Sent and Calls stay empty.
    broken[2 * 18 + 15] = broken[2 * 18 + 15] == 'A' ? 'B' : 'A';
    messages.clear();
    EXPECT_FALSE(fw.FirmwareExists(Container(broken, "broken.tau"), 0xD1, 0x19, true));
    EXPECT_EQ(messages, (std::vector<std::string>{"Wrong CRC."}));
    EXPECT_EQ(fw.LastError(), "Wrong CRC. (record 3)");
    EXPECT_TRUE(link.Sent.empty());
    EXPECT_TRUE(link.Calls.empty());
}

TEST_F(TauFlash, BrokenRecordInTheTransferFailsIt) {
    std::string plain = Image(0xD1, 0x19, 3);
    rig.AckImage(0xD1, 3);
    // Puts a non-hex character in the third record, which is caught only when reached, so two
    // frames go out before the failure.
    plain[2 * 18 + 3] = 'x';
    EXPECT_FALSE(fw.FlashFirmware(plain, 0xD1, 0x19, 3));
    EXPECT_EQ(messages, (std::vector<std::string>{"Crypt error"}));
    EXPECT_EQ(rig.LoaderFramesSent(), 2u);
}

// The simulated adapter has a loader; its transport reads no modem status, as the COM port.
class TSimWithModemStatus : public TSim {
public:
    using TSim::TSim;
    // Supplies a successful modem status so the loader sequence can run over TSim.
    TStatus GetModemStatus(uint32_t& status) override {
        status = 0;
        return stOK;
    }
};

TEST_F(TauFiles, SimulatedAdapterTakesTheNewFirmware) {
    // Shared with the link so the test can inspect the bus after flashing.
    auto bus = std::shared_ptr<sim::TSimBus>(sim::TSimBus::FromName("qlr4"));
    TSimWithModemStatus link(bus);
    ASSERT_TRUE(link.StartCommunication());
    // One past the current firmware, so success shows as a change.
    const uint8_t newFw = static_cast<uint8_t>(bus->AdapterFw() + 1);
    const std::string file = Container(Image(0xD1, newFw, 40) + Image(0xD1, 0x10, 2));
    TTauFirmware fw(link, kPhrase);
    ASSERT_TRUE(fw.FirmwareExists(file, 0xD1, newFw, true)) << fw.LastError();
    EXPECT_EQ(bus->AdapterFw(), newFw);
    EXPECT_FALSE(bus->InLoader());
    EXPECT_EQ(link.fTupoFirmware.size(), 40u);
    uint8_t hw = 0, ver = 0;
    // Reads hardware and firmware back over the link from the restarted adapter.
    ASSERT_TRUE(link.ReadHwFw(hw, ver));
    EXPECT_EQ(ver, newFw);
}

// --- nuvar-cli firmware-info

TEST_F(TauFiles, CliPrintsTheImageTable) {
    const std::string file =
        Container(Image(0xD1, 0x17, 3) + Image(0xD1, 0x19, 2) + Record(0xD1, 0x17, 0, 0));
    const std::string ini = (dir / "nuvar.ini").string();
    // The phrase comes from the TAUPASSPHRASE key of the ADAPTER section.
    std::ofstream(ini) << "[ADAPTER]\nTAUPASSPHRASE=" << kPhrase << "\n";

    const TCliResult json = RunCli({"firmware-info", file, "--json", "--ini", ini});
    ASSERT_EQ(json.status, 0) << json.err;
    const auto j = nlohmann::json::parse(json.out);
    EXPECT_EQ(j["TauCount"], 3);
    const struct {
        int hw, fw, fwcount, records;
    } rows[] = {{0xD1, 0x17, 3, 4}, {0xD1, 0x19, 2, 2}, {0xD1, 0x17, 4, 4}};
    ASSERT_EQ(j["images"].size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const auto& row = j["images"][i];
        EXPECT_EQ(row["Index"], i + 1);
        EXPECT_EQ(row["hw"], rows[i].hw);
        EXPECT_EQ(row["fw"], rows[i].fw);
        EXPECT_EQ(row["fwcount"], rows[i].fwcount);
        EXPECT_EQ(row["records"], rows[i].records);
    }

    const TCliResult text = RunCli({"firmware-info", file, "--ini", ini});
    ASSERT_EQ(text.status, 0) << text.err;
    // Rows print 1-based, with hex values prefixed by $.
    EXPECT_NE(text.out.find("2: HW=$D1, FW=$19, records: 2"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find(kPhrase), std::string::npos);
}

TEST_F(TauFiles, CliRefusesBadFilesAndNeverShowsThePhrase) {
    const std::string file = Container(Image(0xD1, 0x17, 3));
    const std::string wrongIni = (dir / "wrong.ini").string();
    std::ofstream(wrongIni) << "[ADAPTER]\nTAUPASSPHRASE=not the phrase of this file\n";
    const std::string emptyIni = (dir / "empty.ini").string();
    std::ofstream(emptyIni) << "[ADAPTER]\n";

    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"firmware-info", file, "--ini", wrongIni}, 1},
        {{"firmware-info", file, "--ini", emptyIni}, 1},
        {{"firmware-info", (dir / "none.tau").string(), "--ini", wrongIni}, 1},
        {{"firmware-info", "--ini", wrongIni}, 2},
    };
    for (const auto& c : cases) {
        const TCliResult r = RunCli(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[1] << r.err;
        EXPECT_FALSE(r.err.empty());
        // The wrong phrase from the settings never appears on either stream.
        EXPECT_EQ(r.err.find("not the phrase"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("not the phrase"), std::string::npos) << r.out;
    }

    // The environment's phrase overrides the settings'.
    ::setenv("NUVAR_TAU_PASSPHRASE", kPhrase.c_str(), 1);
    // Runs with the variable set; it is removed straight after so later tests do not see it.
    const TCliResult r = RunCli({"firmware-info", file, "--ini", wrongIni});
    ::unsetenv("NUVAR_TAU_PASSPHRASE");
    EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
} // namespace nuvar
