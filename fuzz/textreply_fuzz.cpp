// The text-reply reader fed with arbitrary bytes: whatever arrives, it ends with one of its
// result bytes, never writes past its buffer and keeps its count within it. The first input
// byte spreads the rest over time, so that the time limits are crossed too.
#include "link/virt.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>

namespace {

using namespace nuvar;

// Bytes that arrive at given moments on a clock that only moves when the reader waits.
class TFeed : public TVirt {
public:
    void Add(uint64_t at, uint8_t b) { fRx.push_back({at, b}); }

    TStatus GetDeviceCount(uint32_t& count, uint32_t) override {
        count = 1;
        return stOK;
    }
    TStatus GetDeviceString(uint32_t, char* buffer, size_t size, uint32_t) override {
        if (size) buffer[0] = '\0';
        return stOK;
    }
    TStatus SetDataCharacteristics(uint8_t, uint8_t, uint8_t) override { return stOK; }
    TStatus ClosePort() override { return stOK; }
    TStatus SetDtr() override { return stOK; }
    TStatus ClrDtr() override { return stOK; }
    TStatus SetRts() override { return stOK; }
    TStatus ClrRts() override { return stOK; }
    TStatus Purge(uint32_t) override { return stOK; }
    TStatus WriteBytes(const uint8_t*, uint32_t length, uint32_t& written) override {
        written = length;
        return stOK;
    }
    TStatus ReadBytes(uint8_t* data, uint32_t length, uint32_t& read) override {
        read = 0;
        while (read < length && !fRx.empty() && fRx.front().at <= fNow) {
            data[read++] = fRx.front().b;
            fRx.pop_front();
        }
        return stOK;
    }
    TStatus GetQueueStatus(uint32_t& count) override {
        count = 0;
        for (const auto& r : fRx) {
            if (r.at > fNow) break;
            ++count;
        }
        return stOK;
    }
    bool PortOpen() const override { return true; }
    bool WaitReadable(uint32_t ms) override {
        if (!fRx.empty() && fRx.front().at <= fNow + ms) {
            fNow = std::max(fNow, fRx.front().at);
            return true;
        }
        fNow += ms;
        return false;
    }
    uint64_t TickMs() const override { return fNow; }
    void SleepMs(uint32_t ms) override { fNow += ms; }

protected:
    bool DoStartCommunication() override { return true; }

private:
    struct TRx {
        uint64_t at;
        uint8_t b;
    };
    std::deque<TRx> fRx;
    uint64_t fNow = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // Every `gap`-th byte comes 100 ms after the one before it (never, when gap is 0).
    const uint8_t gap = data[0];
    TFeed feed;
    uint64_t at = 0;
    for (size_t i = 1; i < size; ++i) {
        if (gap && i % gap == 0) at += 100;
        feed.Add(at, data[i]);
    }
    static TBuf out;
    int count = -1;
    const uint8_t r = feed.ReadTextData(out, count);
    switch (r) {
    case 0:
    case '.':
    case 27:
    case 126:
    case 127:
    case 254:
    case 255:
        break;
    default:
        std::abort();
    }
    if (count < 1 || count > static_cast<int>(kBufSize)) std::abort();
    (void)ReplyText(out);
    return 0;
}
