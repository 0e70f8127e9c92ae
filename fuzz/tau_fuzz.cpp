// The adapter firmware file on arbitrary input: as a container, as a plaintext, and as records
// with one character changed, read into the image table and sent to a loader that answers
// every frame but the ones the input picks. No crash, no hang, and the table and the transfer
// agree with a plain recount of the records.
#include "core/text.h"
#include "link/tau_firmware.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

using namespace nuvar;

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

// A loader on a virtual clock: one byte back for every 8-byte frame, unless the frame's
// address byte is the one to leave unanswered.
class TFuzzLoader : public TVirt {
public:
    int Silent = -1;
    size_t Frames = 0;

    TStatus GetDeviceCount(uint32_t& count, uint32_t) override {
        count = 1;
        return stOK;
    }
    TStatus GetDeviceString(uint32_t, char* buffer, size_t size, uint32_t) override {
        std::snprintf(buffer, size, "KARDU");
        return stOK;
    }
    TStatus SetDataCharacteristics(uint8_t, uint8_t, uint8_t) override { return stOK; }
    TStatus ClosePort() override { return stOK; }
    TStatus SetDtr() override { return stOK; }
    TStatus ClrDtr() override { return stOK; }
    TStatus SetRts() override { return stOK; }
    TStatus ClrRts() override { return stOK; }
    TStatus Purge(uint32_t) override {
        fRx.clear();
        return stOK;
    }
    TStatus WriteBytes(const uint8_t* data, uint32_t length, uint32_t& written) override {
        written = length;
        if (length == 8) {
            ++Frames;
            if (data[1] != Silent) fRx.push_back(0);
        }
        return stOK;
    }
    TStatus ReadBytes(uint8_t* data, uint32_t length, uint32_t& read) override {
        read = 0;
        while (read < length && !fRx.empty()) {
            data[read++] = fRx.front();
            fRx.pop_front();
        }
        return stOK;
    }
    TStatus GetQueueStatus(uint32_t& count) override {
        count = static_cast<uint32_t>(fRx.size());
        return stOK;
    }
    bool PortOpen() const override { return true; }
    bool WaitReadable(uint32_t ms) override {
        if (!fRx.empty()) return true;
        fNow += ms;
        return false;
    }
    uint64_t TickMs() const override { return fNow; }
    void SleepMs(uint32_t ms) override { fNow += ms; }

protected:
    bool DoStartCommunication() override { return true; }

private:
    std::deque<uint8_t> fRx;
    uint64_t fNow = 0;
};

// Records of 7 input bytes each, with their check byte and line break.
std::string RecordsFrom(const uint8_t* data, size_t size) {
    std::string out;
    for (size_t i = 0; i + 7 <= size; i += 7) {
        std::array<uint8_t, 8> b{};
        std::copy(data + i, data + i + 7, b.begin());
        // Few hardware and firmware codes, so that images repeat and runs form.
        b[0] = static_cast<uint8_t>(0xD0 + (b[0] & 3));
        b[1] &= 3;
        b[7] = IdCrc8(b);
        for (uint8_t x : b)
            out += ByteToHex(x);
        out += "\r\n";
    }
    return out;
}

void Analyse(const std::string& plain, uint8_t hw, uint8_t fw, int silent) {
    std::vector<RTAu> rows;
    int32_t count = -1;
    std::string why;
    const bool ok = ReadImageTable(plain, hw, fw, rows, count, why);
    Check(rows.size() <= kTauMaxImages);
    Check(ok == why.empty());

    // The plain recount: records of the image, and those that are sent.
    TTauReader reader(plain);
    TTauRecord r;
    int32_t image = 0, sendable = 0;
    bool silentHit = false;
    while (reader.Next(r))
        if (r.Hw() == hw && r.Fw() == fw) {
            ++image;
            if (r.Address() != 0) {
                ++sendable;
                silentHit |= static_cast<uint8_t>(~r.Address()) == silent;
            }
        }
    Check(ok == (reader.Error() == TTauReader::TError::eNone && reader.RecordNo() > 0));
    if (ok) Check(count == image);

    TFuzzLoader link;
    link.Silent = silent;
    TTauFirmware firmware(link, "fuzz phrase");
    firmware.RandomByte = [] { return uint8_t{0}; };
    const bool sent = firmware.FlashFirmware(plain, hw, fw, image);
    Check(link.Frames == static_cast<size_t>(sendable));
    Check(link.fTupoFirmware.size() == link.Frames);
    Check(sent == (reader.Error() == TTauReader::TError::eNone && sendable > 0 && !silentHit));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint8_t mode = data[0] % 3, hw = data[1], fw = data[2];
    const int silent = data[3] & 1 ? data[3] : -1;
    data += 4;
    size -= 4;
    std::string plain, why;
    switch (mode) {
    case 0: {
        const int32_t r = DecipherFirmware({data, size}, "fuzz phrase", plain, why);
        Check((r == 0) == (size >= kTauHeaderSize));
        if (r == 0) Check(plain.size() == size - kTauHeaderSize);
        break;
    }
    case 1:
        plain.assign(reinterpret_cast<const char*>(data), size);
        break;
    default: {
        // Valid records, then the last input byte names one character to change.
        plain = RecordsFrom(data, size);
        if (!plain.empty() && size > 0 && data[size - 1] & 1)
            plain[data[size - 1] * 7u % plain.size()] = static_cast<char>(data[0]);
        break;
    }
    }
    Analyse(plain, mode == 2 ? static_cast<uint8_t>(0xD0 + (hw & 3)) : hw,
            mode == 2 ? static_cast<uint8_t>(fw & 3) : fw, silent);
    return 0;
}
