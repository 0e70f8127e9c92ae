/*
 * Deciphers an adapter firmware container, splits its plaintext into fixed-size hex records, and
 * flashes the records of one hardware/firmware pair through a TVirt link. DecipherFirmware keys
 * Blowfish from THaval256 over the container's 8-byte salt and the pass phrase, then decrypts in
 * CBC mode. TTauReader walks the plaintext record by record, checking each one's hex and check
 * byte. In TTauFirmware, AnalyzeAdapterFW only lists the images. FirmwareExists checks the whole
 * file and, when asked, runs FlashSequence: reset into the loader, one LoaderFrame per record,
 * then a restart of communication.
 */
#include "link/tau_firmware.h"

#include "core/haval.h"
#include "core/text.h"
#include "link/link_format.h"

#include <nettle/blowfish.h>
#include <nettle/cbc.h>

#include <cmath>
#include <fstream>

namespace nuvar {

namespace {

constexpr size_t kBlock = BLOWFISH_BLOCK_SIZE;

// Gives nettle's cbc_decrypt the function signature it expects; the context arrives as a void
// pointer.
void BlowfishDecrypt(const void* ctx, size_t length, uint8_t* dst, const uint8_t* src) {
    blowfish_decrypt(static_cast<const blowfish_ctx*>(ctx), length, dst, src);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads the first 16 characters as 8 bytes, in either case: "01aB" starts 0x01, 0xAB. Characters
// after the 16th are not looked at.
bool DecodeHex16(std::string_view text, std::array<uint8_t, 8>& out) {
    if (text.size() < 16) return false;
    for (size_t i = 0; i < 8; ++i) {
        const int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// Empty text counts as fill, so a last record of exactly 16 characters with nothing after it is
// accepted.
bool IsLineBreakFill(std::string_view text) {
    for (char c : text)
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t' && c != '\0') return false;
    return true;
}

std::string Hex(const uint8_t* data, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += ByteToHex(data[i]);
    return out;
}

void WipeString(std::string& s) {
    WipeMemory(s.data(), s.size());
    // Overwritten before clearing, and shrink_to_fit then releases the buffer that held the
    // secret.
    s.clear();
    s.shrink_to_fit();
}

// Releases the plaintext on every path out of a flash.
struct TPlainGuard {
    // A reference: declared after the string, the guard is destroyed first and wipes it on every
    // return or exception.
    std::string& s;
    ~TPlainGuard() { WipeString(s); }
};

} // namespace

// Takes kTauRecordSize characters per call. A tail of pure fill ends the text without error. A
// shorter tail is a record only with 16 or more characters followed by fill. After an error every
// call returns false.
bool TTauReader::Next(TTauRecord& r) {
    if (fError != TError::eNone || fPos >= fPlain.size()) return false;
    std::string_view rec = fPlain.substr(fPos, kTauRecordSize);
    if (rec.size() < kTauRecordSize) {
        // The tail of the text: line-break fill ends it, anything else must be a record.
        if (IsLineBreakFill(rec)) {
            fPos = fPlain.size();
            return false;
        }
        if (rec.size() < 16 || !IsLineBreakFill(rec.substr(16))) {
            // Counted before failing, so RecordNo gives the 1-based number of the bad record
            // itself.
            ++fNo;
            fError = TError::eHex;
            return false;
        }
    }
    ++fNo;
    fPos += rec.size();
    if (!DecodeHex16(rec, r.b)) {
        fError = TError::eHex;
        return false;
    }
    // The eighth byte must equal IdCrc8 of the record.
    if (IdCrc8(r.b) != r.b[7]) {
        fError = TError::eCrc;
        return false;
    }
    return true;
}

// Builds one loader write: h, ~aLo, aHi with swapped nibbles, the low byte of the four bytes' sum,
// dHi swapped, ~dLo, the random byte, and Crc8 over the first seven. A=0x1234, D=0xABCD gives h,
// CB, 21, BE, BA, 32, random, crc; the sum 0x34+0x12+0xCD+0xAB is 0x1BE, kept as 0xBE.
std::array<uint8_t, 8> LoaderFrame(uint8_t h, uint16_t A, uint16_t D, uint8_t random) {
    const auto aHi = static_cast<uint8_t>(A >> 8), aLo = static_cast<uint8_t>(A);
    const auto dHi = static_cast<uint8_t>(D >> 8), dLo = static_cast<uint8_t>(D);
    auto swapNibbles = [](uint8_t b) { return static_cast<uint8_t>(b << 4 | b >> 4); };
    std::array<uint8_t, 8> f{h,
                             static_cast<uint8_t>(~aLo),
                             swapNibbles(aHi),
                             static_cast<uint8_t>(aLo + aHi + dLo + dHi),
                             swapNibbles(dHi),
                             static_cast<uint8_t>(~dLo),
                             random,
                             0};
    f[7] = Crc8(f.data(), 7);
    return f;
}

// The container starts with an 8-byte salt and an 8-byte chaining value, and the cipher text
// begins at kTauHeaderSize. A wrong pass phrase still returns 0 and only yields noise, which the
// record checks later reject.
int32_t DecipherFirmware(std::span<const uint8_t> container, std::string_view passPhrase,
                         std::string& plain, std::string& why) {
    plain.clear();
    why.clear();
    if (passPhrase.empty()) {
        why = "No pass phrase for the adapter firmware file";
        return kTauDecipherFailed;
    }
    if (container.size() < kTauHeaderSize) {
        why = LinkFormat("The adapter firmware file is too short (%zu bytes)", container.size());
        return kTauDecipherFailed;
    }
    const uint8_t* salt = container.data();
    uint8_t chain[kBlock];
    // Copied because cbc_decrypt updates the chaining value in place; its final value is needed
    // for the partial last block.
    std::copy(container.data() + 8, container.data() + 16, chain);
    const std::span<const uint8_t> cipher = container.subspan(kTauHeaderSize);

    THaval256 haval;
    haval.Update(salt, 8);
    haval.Update(passPhrase);
    THaval256::TDigest key = haval.Final();
    blowfish_ctx ctx;
    // A weak key still deciphers: only the file's maker could have chosen it.
    (void)blowfish_set_key(&ctx, key.size(), key.data());

    plain.resize(cipher.size());
    auto* out = reinterpret_cast<uint8_t*>(plain.data());
    // Whole 8-byte blocks only: 21 cipher bytes give 16 through CBC and a 5-byte tail.
    const size_t whole = cipher.size() / kBlock * kBlock;
    if (whole > 0) cbc_decrypt(&ctx, BlowfishDecrypt, kBlock, chain, whole, out, cipher.data());
    if (whole < cipher.size()) {
        // The partial last block: the last chaining value enciphered is the key stream.
        uint8_t stream[kBlock];
        // After the CBC pass, chain holds the last whole cipher block, or the header value when
        // there was none; its encryption is XORed over the tail.
        blowfish_encrypt(&ctx, kBlock, stream, chain);
        for (size_t i = whole; i < cipher.size(); ++i)
            out[i] = cipher[i] ^ stream[i - whole];
        WipeMemory(stream, sizeof stream);
    }
    // Key, cipher state and chaining value are cleared so no key material stays on the stack.
    WipeMemory(key.data(), key.size());
    WipeMemory(&ctx, sizeof ctx);
    WipeMemory(chain, sizeof chain);
    return 0;
}

int32_t DecipherFirmwareFile(const std::string& fileName, std::string_view passPhrase,
                             std::string& plain, std::string& why) {
    plain.clear();
    std::ifstream in(fileName, std::ios::binary);
    if (!in) {
        why = "Cannot open the adapter firmware file " + fileName;
        return kTauDecipherFailed;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    // A failed tellg gives -1 and is refused here, as is anything above kTauMaxFileSize, before
    // any memory is allocated.
    if (size < 0 || static_cast<uint64_t>(size) > kTauMaxFileSize) {
        why = "The adapter firmware file " + fileName + " is not a firmware file (too large)";
        return kTauDecipherFailed;
    }
    std::vector<uint8_t> data(static_cast<size_t>(size));
    // An empty file skips the read; DecipherFirmware then reports it as too short.
    if (!data.empty() && !in.read(reinterpret_cast<char*>(data.data()), size)) {
        why = "Cannot read the adapter firmware file " + fileName;
        return kTauDecipherFailed;
    }
    return DecipherFirmware(data, passPhrase, plain, why);
}

// Lists each run of records with a new hardware/firmware pair, in file order and up to
// kTauMaxImages rows, and counts the records matching hw/fw. A matching record sets its run's row
// to the running total, so a pair split over two runs gets two rows. Returns false with why, and
// the bad record's number, on a bad record or when the text holds none.
bool ReadImageTable(std::string_view plain, uint8_t hw, uint8_t fw, std::vector<RTAu>& rows,
                    int32_t& count, std::string& why, size_t* badRecord) {
    rows.clear();
    count = 0;
    why.clear();
    if (badRecord) *badRecord = 0;
    TTauReader reader(plain);
    TTauRecord r;
    bool first = true;
    bool rowKept = false; // the row of the current run made it into the table
    uint8_t prevHw = 0, prevFw = 0;
    while (reader.Next(r)) {
        if (first || r.Hw() != prevHw || r.Fw() != prevFw) {
            // Runs past the row limit get no row, but their matches still add to count.
            rowKept = rows.size() < kTauMaxImages;
            if (rowKept) rows.push_back({r.Hw(), r.Fw(), 0});
            prevHw = r.Hw();
            prevFw = r.Fw();
            first = false;
        }
        if (r.Hw() == hw && r.Fw() == fw) {
            ++count;
            if (rowKept) rows.back().fwcount = count;
        }
    }
    switch (reader.Error()) {
    case TTauReader::TError::eHex:
        why = std::string(kTauHexError);
        break;
    case TTauReader::TError::eCrc:
        why = std::string(kTauCrcError);
        break;
    case TTauReader::TError::eNone:
        if (first) why = std::string(kTauNoRecords);
        return !first;
    }
    if (badRecord) *badRecord = reader.RecordNo();
    return false;
}

// --- TTauFirmware

TTauFirmware::TTauFirmware(TVirt& link, std::string passPhrase)
    : fLink(link), fPassPhrase(std::move(passPhrase)), fRandom(std::random_device{}()) {}

TTauFirmware::~TTauFirmware() {
    WipeString(fPassPhrase);
}

// Returns false so callers can return its result directly.
bool TTauFirmware::Fail(std::string why, bool log) {
    fLastError = std::move(why);
    if (log) fLink.Loguj(fLastError);
    return false;
}

void TTauFirmware::FailTable(const std::string& why, size_t badRecord) {
    fLink.Loguj(why);
    // The log gets the bare reason; fLastError adds the number, as in " (record 3)". Zero means no
    // particular record.
    fLastError = badRecord > 0 ? why + LinkFormat(" (record %zu)", badRecord) : why;
}

void TTauFirmware::Bar(int32_t value) {
    if (fLink.OnBar) fLink.OnBar(fLink, value);
}

RTAu TTauFirmware::GetTauInfo(int32_t Index) const {
    // Index is 1-based; out of range gives a default row.
    if (Index < 1 || Index > TauCount()) return {};
    return fTable[static_cast<size_t>(Index - 1)];
}

int32_t TTauFirmware::AnalyzeAdapterFW(const std::string& AFileName) {
    fLastError.clear();
    std::string plain, why;
    TPlainGuard guard{plain};
    if (DecipherFirmwareFile(AFileName, fPassPhrase, plain, why) != 0) {
        Fail(why, true);
        return kTauDecipherFailed;
    }
    std::vector<RTAu> rows;
    int32_t count = 0;
    size_t badRecord = 0;
    // No image is asked for: every row's count stays 0.
    if (!ReadImageTable(plain, 0, 0, rows, count, why, &badRecord)) {
        // A wrong pass phrase deciphers into noise: that is a failed decipherment too.
        FailTable(why, badRecord);
        return kTauDecipherFailed;
    }
    // The pair 0/0 may match real records, so counts are cleared; fTable changes only on success.
    for (auto& row : rows)
        row.fwcount = 0;
    fTable = std::move(rows);
    return 0;
}

bool TTauFirmware::SendLoaderFrame(uint8_t h, uint16_t A, uint16_t D) {
    // A RandomByte hook, when set, replaces the generator, for example to get repeatable frames.
    const uint8_t random = RandomByte ? RandomByte() : static_cast<uint8_t>(fRandom() & 0xFF);
    const auto frame = LoaderFrame(h, A, D, random);
    // Keeps each sent frame in hex on the link's fTupoFirmware, which FlashFirmware clears at its
    // start.
    fLink.fTupoFirmware.push_back(Hex(frame.data(), frame.size()));
    TBuf& buf = fLink.Buffer();
    std::copy(frame.begin(), frame.end(), buf.begin());
    fLink.WriteBuf(static_cast<uint8_t>(frame.size()));
    const uint64_t deadline = fLink.TickMs() + fLink.fRst_TimeOut;
    // Waits until a byte arrives or fRst_TimeOut ms have passed; WaitReadable may return early, so
    // the count is checked again. ReadData decides the result either way.
    while (fLink.GetInCount() == 0) {
        const uint64_t now = fLink.TickMs();
        if (now >= deadline) break;
        fLink.WaitReadable(static_cast<uint32_t>(deadline - now));
    }
    const bool ok = fLink.ReadData(1);
    if (fLink.TraceOn())
        fLink.Trace(Hex(frame.data(), frame.size()) + "<<" + Hex(buf.data() + 1, 8));
    return ok;
}

// The stop request is checked before each record. Progress counts every matching record, including
// the address-0 ones that are never sent: with AFwCount 200, the 50th match shows 25.
bool TTauFirmware::FlashFirmware(std::string_view plain, uint8_t AHw, uint8_t AFw,
                                 int32_t AFwCount) {
    fLastError.clear();
    fLink.fTupoFirmware.clear();
    Bar(-100);
    TTauReader reader(plain);
    TTauRecord r;
    int32_t n = 0, sent = 0, missed = 0;
    for (;;) {
        if (fLink.Terminated()) {
            Bar(-1);
            return Fail("Adapter firmware transfer stopped", false);
        }
        if (!reader.Next(r)) break;
        if (r.Hw() != AHw || r.Fw() != AFw) continue;
        ++n;
        if (r.Address() == 0) continue;
        const double share = AFwCount > 0 ? static_cast<double>(n) / AFwCount * 100.0 : 100.0;
        Bar(static_cast<int32_t>(std::lround(std::min(share, 100.0))));
        if (fLink.OnHeart) fLink.OnHeart(fLink);
        ++sent;
        if (!SendLoaderFrame(AHw, r.Address(), r.Data())) {
            fLink.Loguj("SendCode error");
            ++missed;
        }
    }
    // A hex or check error ends the loop; frames before the bad record have already been sent.
    if (reader.Error() == TTauReader::TError::eHex) {
        return Fail("Crypt error", true);
    }
    if (reader.Error() == TTauReader::TError::eCrc) {
        return Fail("CRC8 firmware error", true);
    }
    if (sent == 0) {
        return Fail("No loader frame was sent", false);
    }
    // A frame the loader did not take leaves a hole in the image: never start such firmware.
    if (missed > 0) {
        return Fail(LinkFormat("%d of %d loader frames were not acknowledged", missed, sent),
                    false);
    }
    return true;
}

bool TTauFirmware::FirmwareExists(const std::string& AFileName, uint8_t AHW, uint8_t AFW,
                                  bool Flash) {
    // Clears any earlier stop request so that this run's transfer loop can proceed.
    fLink.SetTerminated(false);
    fLastError.clear();
    std::string plain, why;
    TPlainGuard guard{plain};
    if (DecipherFirmwareFile(AFileName, fPassPhrase, plain, why) != 0) {
        return Fail(why, true);
    }
    std::vector<RTAu> rows;
    int32_t count = 0;
    size_t badRecord = 0;
    // A broken file is never flashed, not even its intact first part.
    if (!ReadImageTable(plain, AHW, AFW, rows, count, why, &badRecord)) {
        FailTable(why, badRecord);
        return false;
    }
    fTable = std::move(rows);
    Bar(-count);
    if (!Flash) {
        // Without Flash the call only checks the file and the table, and still returns false.
        return Fail("Zapni FLASH checkbox", true);
    }
    // Entering the loader without an image to send would leave the adapter in it for nothing.
    if (count == 0) {
        return Fail(LinkFormat("No adapter firmware [$%s][$%s] in the file", ByteToHex(AHW).c_str(),
                               ByteToHex(AFW).c_str()),
                    true);
    }
    // An exception from the link becomes a false result with its text in fLastError.
    try {
        return FlashSequence(plain, AHW, AFW, count);
    } catch (const std::exception& e) {
        return Fail(e.what(), true);
    }
}

bool TTauFirmware::FlashSequence(const std::string& plain, uint8_t AHW, uint8_t AFW,
                                 int32_t count) {
    // Lines low, then high: the adapter restarts and listens for its loader command.
    fLink.ClrRts();
    if (fLink.ClrDtr() != stOK) return Fail("Cannot drop the adapter's modem lines", false);
    fLink.SleepMs(2);
    if (fLink.LinesHigh() != stOK) return Fail("Cannot raise the adapter's modem lines", false);
    fLink.AdapterTransact("$01;$FA", 1);
    if (fLink.ClrRts() != stOK) return Fail("FT_ClrRTS", true);
    uint32_t modem = 0;
    if (fLink.GetModemStatus(modem) != stOK)
        return Fail("Cannot read the adapter's modem status", false);
    if (!FlashFirmware(plain, AHW, AFW, count)) return false;
    // Both steps run even if closing fails, so the restart is always attempted.
    const bool closed = fLink.CloseCommunication();
    const bool started = fLink.StartCommunication();
    if (!closed || !started) return Fail("The adapter did not come back after flashing", false);
    fLink.CisloAdapteru();
    fLink.AdapterTransact("$03;$60;$00;$" + ByteToHex(AFW), 1);
    // Success is read from the first byte of the buffer after the last transaction, which must be
    // 0.
    if (fLink.Buffer()[0] != 0) return Fail("The adapter did not start the new firmware", false);
    return true;
}

} // namespace nuvar
