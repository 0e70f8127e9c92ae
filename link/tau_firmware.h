// The adapter firmware file ("fw/nuvar.tau"): an enciphered container of 18-character records,
// the table of the images it holds, and the flashing of one image through the adapter's loader.
//
// Container: 8-byte salt, 8-byte IV, ciphertext to the end. Key: HAVAL-256/5 of salt + pass
// phrase. Cipher: Blowfish-CBC; a final partial block is the last chaining value enciphered and
// XORed in. The pass phrase is a secret of the installation: nothing here logs or shows it.
#pragma once

#include "link/virt.h"

#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuvar {

// One image of the firmware file: hardware code, firmware version, and the number of its
// records when it was the image asked for.
struct RTAu {
    uint8_t hw = 0;
    uint8_t fw = 0;
    int32_t fwcount = 0;
    bool operator==(const RTAu&) const = default;
};

constexpr int32_t kTauDecipherFailed = 238;
constexpr size_t kTauMaxImages = 20;
constexpr size_t kTauRecordSize = 18;
constexpr size_t kTauHeaderSize = 16; // salt and IV
// Far above any real file; a bigger one is refused rather than read into memory.
constexpr size_t kTauMaxFileSize = 64u << 20;

// Texts the firmware code reports through Loguj.
inline constexpr std::string_view kTauHexError = "Cannot convert to HEXA from encrypted stream";
inline constexpr std::string_view kTauCrcError = "Wrong CRC.";
inline constexpr std::string_view kTauNoRecords =
    "The adapter firmware file holds no firmware records";

// One decoded record: hardware, firmware, unused, address (big-endian), data word
// (big-endian), check byte.
struct TTauRecord {
    std::array<uint8_t, 8> b{};
    uint8_t Hw() const { return b[0]; }
    uint8_t Fw() const { return b[1]; }
    uint16_t Address() const { return static_cast<uint16_t>(b[3] << 8 | b[4]); }
    uint16_t Data() const { return static_cast<uint16_t>(b[5] << 8 | b[6]); }
};

// Walks the records of a plaintext. A trailing piece shorter than a record is the end when it
// is only line-break characters, a last record when it is 16 hex digits (the line end
// missing), and broken otherwise: a last record is never dropped silently.
class TTauReader {
public:
    enum class TError : uint8_t { eNone, eHex, eCrc };
    explicit TTauReader(std::string_view plain) : fPlain(plain) {}
    // False at the end or at a broken record (then Error() says why).
    bool Next(TTauRecord& r);
    TError Error() const { return fError; }
    // 1-based number of the record that Next returned or failed on.
    size_t RecordNo() const { return fNo; }

private:
    std::string_view fPlain;
    size_t fPos = 0;
    size_t fNo = 0;
    TError fError = TError::eNone;
};

// The 8 bytes the loader takes for address A and data word D of hardware h.
std::array<uint8_t, 8> LoaderFrame(uint8_t h, uint16_t A, uint16_t D, uint8_t random);

// Deciphers a container into `plain`. 0, or kTauDecipherFailed with the reason in `why`.
int32_t DecipherFirmware(std::span<const uint8_t> container, std::string_view passPhrase,
                         std::string& plain, std::string& why);
int32_t DecipherFirmwareFile(const std::string& fileName, std::string_view passPhrase,
                             std::string& plain, std::string& why);

// The image table of a plaintext with the record count of image (hw, fw). False when the
// plaintext is broken or holds no record: `why` is kTauHexError, kTauCrcError or
// kTauNoRecords, `badRecord` the 1-based number of the broken record; `rows` and `count` are
// then not meaningful.
bool ReadImageTable(std::string_view plain, uint8_t hw, uint8_t fw, std::vector<RTAu>& rows,
                    int32_t& count, std::string& why, size_t* badRecord = nullptr);

// The adapter firmware services of the link: analysis of a file into the image table and the
// flashing of one image. Runs on the thread that owns the link.
class TTauFirmware {
public:
    TTauFirmware(TVirt& link, std::string passPhrase);
    ~TTauFirmware();
    TTauFirmware(const TTauFirmware&) = delete;
    TTauFirmware& operator=(const TTauFirmware&) = delete;

    // Deciphers the file and fills the image table: 0, or 238 when the file cannot be read,
    // deciphered or holds broken records (wrong pass phrase); the table is then kept.
    int32_t AnalyzeAdapterFW(const std::string& AFileName);
    int32_t TauCount() const { return static_cast<int32_t>(fTable.size()); }
    // Row Index, counted from 1; an empty row outside 1..TauCount.
    RTAu GetTauInfo(int32_t Index) const;

    // Counts the records of image (AHW, AFW) and, with Flash, puts the adapter into its loader,
    // sends the image, restarts the link and starts the new firmware. True when the adapter
    // took the start command.
    bool FirmwareExists(const std::string& AFileName, uint8_t AHW, uint8_t AFW, bool Flash);
    // Sends image (AHw, AFw) of a plaintext frame by frame. True when every frame was
    // acknowledged; false when none was sent, a record is broken, or Terminated stopped it.
    bool FlashFirmware(std::string_view plain, uint8_t AHw, uint8_t AFw, int32_t AFwCount);
    // One loader frame and its acknowledgement byte (any byte within fRst_TimeOut).
    bool SendLoaderFrame(uint8_t h, uint16_t A, uint16_t D);

    // Why the last operation failed; empty after a success.
    const std::string& LastError() const { return fLastError; }
    // The random byte of each frame; tests may fix it.
    std::function<uint8_t()> RandomByte;

private:
    // Keeps the reason (and logs it when `log`); false, for `return Fail(...)`.
    bool Fail(std::string why, bool log);
    // Logs the reader's text as it is; the reason adds the record number.
    void FailTable(const std::string& why, size_t badRecord);
    void Bar(int32_t value);
    bool FlashSequence(const std::string& plain, uint8_t AHW, uint8_t AFW, int32_t count);

    TVirt& fLink;
    std::string fPassPhrase;
    std::vector<RTAu> fTable;
    std::string fLastError;
    std::mt19937 fRandom;
};

} // namespace nuvar
