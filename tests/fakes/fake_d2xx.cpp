// A stand-in for the D2XX driver library, loaded by the link at run time in the tests. It
// lists two devices (only the second is an adapter, "KARDU" in its description) and answers
// the adapter's identity, version and contact commands on the opened one. Built in variants
// that lack one entry point each, to test the loading rules.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

struct TDevice {
    const char* serial;
    const char* description;
};
// Index 1 is the adapter; listing and opening see only the first gDeviceCount entries.
const TDevice kDevices[] = {{"FT11AA", "USB <-> Serial Converter"}, {"QD22BB", "QDX KARDU Reader"}};

// Kept within 0..2 by fake_d2xx_set_device_count, so every index below it exists in kDevices.
int gDeviceCount = 2;
std::string gOpened;
uint32_t gBaud = 0;
std::string gCalls;
std::vector<uint8_t> gFrame;
// Reply bytes queued by Answer, drained in order by FT_Read.
std::deque<uint8_t> gRx;
int gHandle = 0; // its address is the handle

// Only three exact frames get a reply, appended behind any unread bytes; any other complete frame
// queues nothing.
void Answer(const std::vector<uint8_t>& frame) {
    std::vector<uint8_t> reply;
    if (frame == std::vector<uint8_t>{0x01, 0xF0}) reply = {0x00, 0x12, 0x34, 0x56, 0x78};
    if (frame == std::vector<uint8_t>{0x01, 0xF1}) reply = {0x00, 0xD1, 0x2A};
    if (frame == std::vector<uint8_t>{0x01, 0xC0}) reply = {0xFE};
    gRx.insert(gRx.end(), reply.begin(), reply.end());
}

bool Mine(void* h) {
    // After FT_Close every call fails with 1, even on the same pointer.
    return h == &gHandle && !gOpened.empty();
}

} // namespace

extern "C" {

// Test controls.
void fake_d2xx_set_device_count(int n) {
    // E.g. 5 becomes 2 and -1 becomes 0.
    gDeviceCount = std::clamp(n, 0, 2);
}
const char* fake_d2xx_opened() {
    return gOpened.c_str();
}
const char* fake_d2xx_calls() {
    return gCalls.c_str();
}
uint32_t fake_d2xx_baud() {
    return gBaud;
}

uint32_t FT_ListDevices(void* arg1, void* arg2, uint32_t flags) {
    if (flags & 0x80000000u) {
        *static_cast<uint32_t*>(arg1) = static_cast<uint32_t>(gDeviceCount);
        return 0;
    }
    // In this form the index travels as the pointer value itself, not through it.
    const auto index = reinterpret_cast<uintptr_t>(arg1);
    // Also fails for index 1 once the count is set to 1.
    if (!(flags & 0x40000000u) || index >= static_cast<uintptr_t>(gDeviceCount)) return 2;
    const TDevice& d = kDevices[index];
    const char* text = (flags & 3) == 1 ? d.serial : d.description;
    std::strcpy(static_cast<char*>(arg2), text);
    return 0;
}

#ifndef FAKE_NO_OPENEX
uint32_t FT_OpenEx(void* arg, uint32_t flags, void** handle) {
    // Only opening by description is accepted, matched against the visible entries by exact text.
    if (flags != 2) return 6;
    for (int i = 0; i < gDeviceCount; ++i) {
        if (std::strcmp(static_cast<const char*>(arg), kDevices[i].description) != 0) continue;
        gOpened = kDevices[i].description;
        // Each open clears the log, the reply queue and any partial frame, so a test sees only
        // what followed it; gBaud is kept.
        gCalls.clear();
        gRx.clear();
        gFrame.clear();
        *handle = &gHandle;
        return 0;
    }
    return 2;
}
#endif

uint32_t FT_Close(void* h) {
    if (!Mine(h)) return 1;
    gOpened.clear();
    return 0;
}

uint32_t FT_SetBaudRate(void* h, uint32_t baud) {
    if (!Mine(h)) return 1;
    gBaud = baud;
    return 0;
}

uint32_t FT_SetDataCharacteristics(void* h, uint8_t bits, uint8_t stop, uint8_t parity) {
    if (!Mine(h)) return 1;
    // Logged as e.g. Data(8,0,0), with no trailing space.
    gCalls += "Data(" + std::to_string(bits) + "," + std::to_string(stop) + "," +
              std::to_string(parity) + ")";
    return 0;
}

// Each generated call logs its own name and a space, e.g. "FT_ClrRts FT_ClrDtr ".
#define FAKE_LINE(name)                                                                            \
    uint32_t name(void* h) {                                                                       \
        if (!Mine(h)) return 1;                                                                    \
        gCalls += #name " ";                                                                       \
        return 0;                                                                                  \
    }
FAKE_LINE(FT_SetDtr)
FAKE_LINE(FT_ClrDtr)
FAKE_LINE(FT_SetRts)
FAKE_LINE(FT_ClrRts)

#ifndef FAKE_NO_PURGE
uint32_t FT_Purge(void* h, uint32_t mask) {
    if (!Mine(h)) return 1;
    gCalls += "FT_Purge(" + std::to_string(mask) + ") ";
    // Only bit 1 of the mask drops queued replies; the mask is logged whatever its bits.
    if (mask & 1) gRx.clear();
    return 0;
}
#endif

uint32_t FT_Write(void* h, void* data, uint32_t n, uint32_t* written) {
    if (!Mine(h)) return 1;
    const auto* p = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < n; ++i) {
        gFrame.push_back(p[i]);
        // The first byte counts the rest, so {0x01, 0xF0} completes at its second byte; a frame
        // may span several writes or share one with the next frame.
        if (gFrame.size() == static_cast<size_t>(gFrame[0]) + 1) {
            Answer(gFrame);
            gFrame.clear();
        }
    }
    *written = n;
    return 0;
}

uint32_t FT_Read(void* h, void* data, uint32_t n, uint32_t* read) {
    if (!Mine(h)) return 1;
    uint32_t k = 0;
    // Returns at most what is queued, without waiting, with status 0 even for zero bytes.
    while (k < n && !gRx.empty()) {
        static_cast<uint8_t*>(data)[k++] = gRx.front();
        gRx.pop_front();
    }
    *read = k;
    return 0;
}

uint32_t FT_GetQueueStatus(void* h, uint32_t* n) {
    if (!Mine(h)) return 1;
    *n = static_cast<uint32_t>(gRx.size());
    return 0;
}

uint32_t FT_GetModemStatus(void* h, uint32_t* status) {
    if (!Mine(h)) return 1;
    *status = 0x30;
    return 0;
}

} // extern "C"
