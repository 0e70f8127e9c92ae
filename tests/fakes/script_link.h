// A scripted adapter at byte level, on a virtual clock: each frame written to it is answered
// with the bytes scripted for that frame, and everything written is recorded. Waiting moves
// the clock instead of sleeping, so time limits are exercised exactly and fast.
#pragma once

#include "link/virt.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace nuvar::test {

using TBytes = std::vector<uint8_t>;

inline TBytes Bytes(std::string_view s) {
    return TBytes(s.begin(), s.end());
}

inline TBytes Cat(std::initializer_list<TBytes> parts) {
    TBytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The frame that carries logger command `text`, built by hand from the wire layout.
inline TBytes LoggerFrameBytes(std::string_view text) {
    TBytes f{static_cast<uint8_t>(text.size() + 3), 0x55, 0x40};
    f.insert(f.end(), text.begin(), text.end());
    f.push_back(0x0D);
    return f;
}

// A reply: pieces of bytes, each arriving `delayMs` after the one before (the first after the
// frame was written).
struct TChunk {
    uint32_t delayMs = 1;
    TBytes bytes;
};
using TReply = std::vector<TChunk>;

inline TReply At(uint32_t delayMs, TBytes bytes) {
    return {{delayMs, std::move(bytes)}};
}
inline TReply Now(TBytes bytes) {
    return At(1, std::move(bytes));
}
// `first` now, `rest` `gapMs` later.
inline TReply Split(TBytes first, uint32_t gapMs, TBytes rest) {
    return {{1, std::move(first)}, {gapMs, std::move(rest)}};
}
inline const TReply kSilence{};

class TScriptLink : public TVirt {
public:
    TScriptLink() { Adapter(); }

    // The adapter's own answers: number 12 34 56 78, hardware D1, firmware 2A, logger present.
    void Adapter() {
        On({0x01, 0xF0}, {Now({0x00, 0x12, 0x34, 0x56, 0x78})});
        On({0x01, 0xF1}, {Now({0x00, 0xD1, 0x2A})});
        On({0x01, 0xC0}, {Now({0x55})});
    }

    // Answers to `frame`, one per time it is sent; the last one repeats.
    void On(const TBytes& frame, std::vector<TReply> replies) {
        fRules[frame] = std::deque<TReply>(replies.begin(), replies.end());
    }
    // Bytes that arrive without a frame, `delayMs` from now.
    void Feed(const TBytes& bytes, uint32_t delayMs = 0) {
        for (uint8_t b : bytes)
            fRx.push_back({fNow + delayMs, b});
    }

    // What was written, one entry per write, and the primitives called, in order.
    std::vector<TBytes> Sent;
    std::vector<std::string> Calls;
    size_t SentCount(const TBytes& frame) const {
        return static_cast<size_t>(std::count(Sent.begin(), Sent.end(), frame));
    }

    uint32_t DeviceCount = 1;
    bool StartOk = true;
    bool Open = true;
    int Starts = 0;
    int Closes = 0;
    uint32_t WriteAccepts = UINT32_MAX; // bytes a write takes
    TStatus ReadStatus = stOK;
    uint64_t Clock() const { return fNow; }

    TStatus GetDeviceCount(uint32_t& count, uint32_t) override {
        count = DeviceCount;
        return stOK;
    }
    TStatus GetDeviceString(uint32_t index, char* buffer, size_t size, uint32_t flags) override {
        const std::string s =
            (flags == kListBySerial ? "SER" : "QDX KARDU ") + std::to_string(index);
        std::snprintf(buffer, size, "%s", s.c_str());
        return stOK;
    }
    TStatus SetDataCharacteristics(uint8_t, uint8_t, uint8_t) override { return stOK; }
    TStatus ClosePort() override {
        Calls.push_back("Close");
        ++Closes;
        Open = false;
        return stOK;
    }
    TStatus SetDtr() override { return Line("SetDtr"); }
    TStatus ClrDtr() override { return Line("ClrDtr"); }
    TStatus SetRts() override { return Line("SetRts"); }
    TStatus ClrRts() override { return Line("ClrRts"); }
    TStatus Purge(uint32_t) override {
        if (!Open) return stInvalidHandle;
        // What has arrived is dropped; bytes still on their way come later.
        fRx.erase(
            std::remove_if(fRx.begin(), fRx.end(), [&](const TRx& r) { return r.at <= fNow; }),
            fRx.end());
        return stOK;
    }
    TStatus WriteBytes(const uint8_t* data, uint32_t length, uint32_t& written) override {
        written = 0;
        if (!Open) return stInvalidHandle;
        written = std::min(length, WriteAccepts);
        if (written == 0) return stOK;
        Sent.emplace_back(data, data + written);
        Answer(Sent.back());
        return stOK;
    }
    TStatus ReadBytes(uint8_t* data, uint32_t length, uint32_t& read) override {
        read = 0;
        if (!Open) return stInvalidHandle;
        if (ReadStatus != stOK) return ReadStatus;
        while (read < length && !fRx.empty() && fRx.front().at <= fNow) {
            data[read++] = fRx.front().b;
            fRx.pop_front();
        }
        return stOK;
    }
    TStatus GetQueueStatus(uint32_t& count) override {
        count = 0;
        if (!Open) return stInvalidHandle;
        for (const auto& r : fRx)
            if (r.at <= fNow) ++count;
        return stOK;
    }
    bool PortOpen() const override { return Open; }

    bool WaitReadable(uint32_t ms) override {
        uint32_t count = 0;
        if (GetQueueStatus(count) == stOK && count > 0) return true;
        if (Open && !fRx.empty() && fRx.front().at <= fNow + ms) {
            fNow = fRx.front().at;
            return true;
        }
        fNow += ms;
        return false;
    }
    uint64_t TickMs() const override { return fNow; }
    void SleepMs(uint32_t ms) override { fNow += ms; }

protected:
    bool DoStartCommunication() override {
        Calls.push_back("Start");
        ++Starts;
        if (StartOk) Open = true;
        if (StartOk) PulseModemLines();
        return StartOk;
    }

private:
    struct TRx {
        uint64_t at;
        uint8_t b;
    };

    TStatus Line(const char* name) {
        Calls.emplace_back(name);
        return Open ? stOK : stInvalidHandle;
    }

    void Answer(const TBytes& frame) {
        auto it = fRules.find(frame);
        if (it == fRules.end() || it->second.empty()) return;
        const TReply reply = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
        uint64_t at = std::max(fNow, fRx.empty() ? 0 : fRx.back().at);
        for (const auto& chunk : reply) {
            at += chunk.delayMs;
            for (uint8_t b : chunk.bytes)
                fRx.push_back({at, b});
        }
    }

    std::map<TBytes, std::deque<TReply>> fRules;
    std::deque<TRx> fRx;
    uint64_t fNow = 0;
};

} // namespace nuvar::test
