// A stand-in for the D2XX driver library for the link's low-latency set-up: it records the
// latency timer it is given and, like the Linux library, signals the registered event handle
// when bytes arrive. Arrivals come from a thread of its own, late when a test asks, as from a
// real chip. Built once with FT_SetLatencyTimer, FT_GetLatencyTimer and FT_SetEventNotification
// and once without them.
#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct TEventHandle {
    pthread_cond_t eCondVar;
    pthread_mutex_t eMutex;
    int iVar;
};

constexpr const char* kSerial = "QW0001";
constexpr const char* kDescription = "QDX KARDU Reader";

std::mutex gLock;
bool gOpen = false;
std::deque<uint8_t> gRx;
std::vector<uint8_t> gFrame;
std::string gCalls;
int gLatency = 16;
uint32_t gLatencyStatus = 0;
uint32_t gEventMask = 0;
TEventHandle* gEvent = nullptr;
int gEventRegistrations = 0;
int gReplyDelayMs = 0;
int gReplySplitMs = 0;
uint64_t gQueuePolls = 0;
int64_t gArrivedNs = 0;
std::thread gChip;
int gHandle = 0; // its address is the handle

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool Mine(void* h) {
    return h == &gHandle && gOpen;
}

// Bytes received from the adapter: queued, then the event signalled as the library does it.
void Arrive(const std::vector<uint8_t>& bytes) {
    TEventHandle* event = nullptr;
    {
        std::lock_guard guard(gLock);
        gRx.insert(gRx.end(), bytes.begin(), bytes.end());
        gArrivedNs = NowNs();
        if (gEventMask & 1) event = gEvent;
    }
    if (!event) return;
    pthread_mutex_lock(&event->eMutex);
    pthread_cond_signal(&event->eCondVar);
    pthread_mutex_unlock(&event->eMutex);
}

void JoinChip() {
    if (gChip.joinable()) gChip.join();
}

void ArriveAfter(std::vector<uint8_t> bytes, int delayMs) {
    JoinChip();
    {
        std::lock_guard guard(gLock);
        gQueuePolls = 0;
        gArrivedNs = 0;
    }
    gChip = std::thread([bytes = std::move(bytes), delayMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        Arrive(bytes);
    });
}

// The adapter's answer to its identity command; other frames get none.
void Answer(const std::vector<uint8_t>& frame) {
    if (frame != std::vector<uint8_t>{0x01, 0xF0}) return;
    const std::vector<uint8_t> reply = {0x00, 0x12, 0x34, 0x56, 0x78};
    if (gReplySplitMs > 0) {
        Arrive({reply[0], reply[1]});
        ArriveAfter(std::vector<uint8_t>(reply.begin() + 2, reply.end()), gReplySplitMs);
    } else if (gReplyDelayMs > 0)
        ArriveAfter(reply, gReplyDelayMs);
    else
        Arrive(reply);
}

} // namespace

extern "C" {

// Test controls.
const char* fake_wake_calls() {
    return gCalls.c_str();
}
int fake_wake_latency() {
    return gLatency;
}
void fake_wake_set_latency_status(uint32_t status) {
    gLatencyStatus = status;
}
uint32_t fake_wake_event_mask() {
    return gEventMask;
}
int fake_wake_event_registrations() {
    return gEventRegistrations;
}
// Replies to the identity command come this late, from the chip's thread.
void fake_wake_set_reply_delay(int ms) {
    gReplyDelayMs = ms;
}
// The status byte and the first data byte of that reply come at once, the rest this much
// later.
void fake_wake_set_reply_split(int ms) {
    gReplySplitMs = ms;
}
void fake_wake_arrive_after(const uint8_t* bytes, int n, int delayMs) {
    ArriveAfter(std::vector<uint8_t>(bytes, bytes + n), delayMs);
}
void fake_wake_join() {
    JoinChip();
}
// FT_GetQueueStatus calls since the last late arrival was scheduled.
uint64_t fake_wake_queue_polls() {
    std::lock_guard guard(gLock);
    return gQueuePolls;
}
// When the last bytes arrived (steady clock, ns); 0 before they did.
int64_t fake_wake_arrived_ns() {
    std::lock_guard guard(gLock);
    return gArrivedNs;
}

uint32_t FT_ListDevices(void* arg1, void* arg2, uint32_t flags) {
    if (flags & 0x80000000u) {
        *static_cast<uint32_t*>(arg1) = 1;
        return 0;
    }
    if (!(flags & 0x40000000u) || reinterpret_cast<uintptr_t>(arg1) != 0) return 2;
    std::strcpy(static_cast<char*>(arg2), (flags & 3) == 1 ? kSerial : kDescription);
    return 0;
}

uint32_t FT_OpenEx(void* arg, uint32_t flags, void** handle) {
    if (flags != 2 || std::strcmp(static_cast<const char*>(arg), kDescription) != 0) return 2;
    JoinChip();
    std::lock_guard guard(gLock);
    gOpen = true;
    gCalls.clear();
    gRx.clear();
    gFrame.clear();
    gLatency = 16; // the chip's default after every opening
    *handle = &gHandle;
    return 0;
}

uint32_t FT_Close(void* h) {
    if (!Mine(h)) return 1;
    JoinChip();
    std::lock_guard guard(gLock);
    gOpen = false;
    gEventMask = 0;
    gEvent = nullptr;
    return 0;
}

uint32_t FT_SetBaudRate(void* h, uint32_t) {
    return Mine(h) ? 0 : 1;
}
uint32_t FT_SetDataCharacteristics(void* h, uint8_t, uint8_t, uint8_t) {
    return Mine(h) ? 0 : 1;
}
uint32_t FT_SetDtr(void* h) {
    return Mine(h) ? 0 : 1;
}
uint32_t FT_ClrDtr(void* h) {
    return Mine(h) ? 0 : 1;
}
uint32_t FT_SetRts(void* h) {
    return Mine(h) ? 0 : 1;
}
uint32_t FT_ClrRts(void* h) {
    return Mine(h) ? 0 : 1;
}

uint32_t FT_Purge(void* h, uint32_t mask) {
    if (!Mine(h)) return 1;
    std::lock_guard guard(gLock);
    if (mask & 1) gRx.clear();
    return 0;
}

uint32_t FT_Write(void* h, void* data, uint32_t n, uint32_t* written) {
    if (!Mine(h)) return 1;
    const auto* p = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < n; ++i) {
        gFrame.push_back(p[i]);
        if (gFrame.size() == static_cast<size_t>(gFrame[0]) + 1) {
            const std::vector<uint8_t> frame = std::move(gFrame);
            gFrame.clear();
            Answer(frame);
        }
    }
    *written = n;
    return 0;
}

uint32_t FT_Read(void* h, void* data, uint32_t n, uint32_t* read) {
    if (!Mine(h)) return 1;
    std::lock_guard guard(gLock);
    uint32_t k = 0;
    while (k < n && !gRx.empty()) {
        static_cast<uint8_t*>(data)[k++] = gRx.front();
        gRx.pop_front();
    }
    *read = k;
    return 0;
}

uint32_t FT_GetQueueStatus(void* h, uint32_t* n) {
    if (!Mine(h)) return 1;
    std::lock_guard guard(gLock);
    ++gQueuePolls;
    *n = static_cast<uint32_t>(gRx.size());
    return 0;
}

#ifndef FAKE_BARE
uint32_t FT_SetLatencyTimer(void* h, uint8_t ms) {
    if (!Mine(h)) return 1;
    gCalls += "FT_SetLatencyTimer(" + std::to_string(ms) + ") ";
    if (gLatencyStatus != 0) return gLatencyStatus;
    if (ms < 1) return 6; // the chip's timer runs from 1 to 255 ms
    gLatency = ms;
    return 0;
}

uint32_t FT_GetLatencyTimer(void* h, uint8_t* ms) {
    if (!Mine(h)) return 1;
    *ms = static_cast<uint8_t>(gLatency);
    return 0;
}

uint32_t FT_SetEventNotification(void* h, uint32_t mask, void* param) {
    if (!Mine(h) || !param) return 1;
    std::lock_guard guard(gLock);
    gEventMask = mask;
    gEvent = static_cast<TEventHandle*>(param);
    ++gEventRegistrations;
    return 0;
}
#endif

} // extern "C"
