// A D2XX-compatible shared library over the simulated adapter, so that the real D2XX transport
// can be pointed at it with NUVAR_D2XX_LIBRARY. It exports the FT_* entry points the link uses,
// declared here with the Linux calling types (handle void*, status and counts 32-bit).
//
// NUVAR_SIM_SCENARIO picks the scenario (a built-in name or a file; default "demo");
// NUVAR_TRACE (or its older name NUVAR_SIM_TRACE) traces every frame: 1 to stderr, any other
// value is a file to append to (the library's own copy of the trace sink reads it).
// Unlike the vendor driver, FT_Read returns at once with what is there unless FT_SetTimeouts set
// a read time-out; the link reads only what its queue count promised.
// The adapter's USB chip is modelled by the bus (see TSimTiming::Chip): FT_SetLatencyTimer,
// FT_GetLatencyTimer and FT_SetChars act on it, and FT_SetEventNotification signals the
// application's condition variable whenever a packet with data reaches the host.
#include "sim/sim_bus.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#define NUVAR_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using FtStatus = uint32_t;
constexpr FtStatus kOk = 0, kInvalidHandle = 1, kDeviceNotFound = 2, kDeviceNotOpened = 3,
                   kIoError = 4, kInvalidParameter = 6, kOtherError = 18;
constexpr uint32_t kListNumberOnly = 0x80000000, kListByIndex = 0x40000000, kListAll = 0x20000000,
                   kOpenBySerial = 1, kOpenByDescription = 2;

// The event handle of FT_SetEventNotification as the Linux library takes it.
struct TEventHandle {
    pthread_cond_t eCondVar;
    pthread_mutex_t eMutex;
    int iVar;
};
constexpr uint32_t kEventRxChar = 1, kEventModemStatus = 2, kEventLineStatus = 4;

// Signals an application's event handle at each packet with data, from a thread of its own as
// the driver's reader thread would.
class TNotifier {
public:
    ~TNotifier() { Stop(); }

    void Set(nuvar::sim::TSimBus* bus, TEventHandle* target) {
        std::lock_guard control(fControl);
        {
            std::lock_guard lock(fLock);
            fTarget = target;
        }
        if (!target) {
            StopLocked();
        } else if (!fThread.joinable()) {
            fStop = false;
            fThread = std::thread([this, bus] { Run(bus); });
        }
    }
    void Stop() {
        std::lock_guard control(fControl);
        StopLocked();
    }

private:
    void StopLocked() {
        fStop = true;
        if (fThread.joinable()) fThread.join();
    }
    void Run(nuvar::sim::TSimBus* bus) {
        uint64_t seen = bus->Arrived();
        while (!fStop) {
            // A short wait so that Stop is heard soon.
            const uint64_t now = bus->WaitArrival(seen, 20);
            if (now == seen) continue;
            seen = now;
            std::lock_guard lock(fLock);
            if (!fTarget) continue;
            pthread_mutex_lock(&fTarget->eMutex);
            pthread_cond_broadcast(&fTarget->eCondVar);
            pthread_mutex_unlock(&fTarget->eMutex);
        }
    }

    std::mutex fControl, fLock;
    TEventHandle* fTarget = nullptr;
    std::atomic<bool> fStop{false};
    std::thread fThread;
};

struct THandle {
    uint32_t magic = 0x51D2;
    bool open = true;
    uint32_t readTimeoutMs = 0;
    TNotifier notifier;
};

std::mutex gLock;
std::unique_ptr<nuvar::sim::TSimBus> gBus;
THandle* gOpen = nullptr; // one process opens the adapter once, as the driver allows

nuvar::sim::TSimBus* Bus() {
    std::lock_guard lock(gLock);
    if (!gBus) {
        const char* sc = std::getenv("NUVAR_SIM_SCENARIO");
        try {
            gBus = nuvar::sim::TSimBus::FromName(sc && *sc ? sc : "demo");
        } catch (const std::exception& e) {
            std::fprintf(stderr, "nuvar D2XX simulator: %s\n", e.what());
            return nullptr;
        }
    }
    return gBus.get();
}

THandle* Usable(void* h, FtStatus& st) {
    auto* p = static_cast<THandle*>(h);
    std::lock_guard lock(gLock);
    if (!p || p != gOpen || p->magic != 0x51D2 || !p->open) {
        st = kInvalidHandle;
        return nullptr;
    }
    if (!gBus || !gBus->AdapterPlugged()) {
        st = kIoError;
        return nullptr;
    }
    st = kOk;
    return p;
}

void CopyText(const std::string& s, char* out, size_t cap) {
    const size_t n = std::min(s.size(), cap - 1);
    std::memcpy(out, s.data(), n);
    out[n] = '\0';
}

FtStatus OpenDevice(const nuvar::sim::TSimDeviceInfo& d, void** handle) {
    if (d.Description.find("KARDU") == std::string::npos) return kDeviceNotOpened;
    std::lock_guard lock(gLock);
    if (gOpen) return kDeviceNotOpened;
    gOpen = new THandle;
    *handle = gOpen;
    return kOk;
}

} // namespace

NUVAR_EXPORT FtStatus FT_ListDevices(void* arg1, void* arg2, uint32_t flags) {
    auto* bus = Bus();
    if (!bus) return kOtherError;
    const auto devices = bus->Devices();
    if (flags & kListNumberOnly) {
        if (!arg1) return kInvalidParameter;
        *static_cast<uint32_t*>(arg1) = static_cast<uint32_t>(devices.size());
        return kOk;
    }
    const uint32_t what = flags & 0x3;
    if (what != kOpenBySerial && what != kOpenByDescription) return kInvalidParameter;
    auto text = [&](size_t i) {
        return what == kOpenBySerial ? devices[i].Serial : devices[i].Description;
    };
    const size_t cap = what == kOpenBySerial ? 16 : 64;
    if (flags & kListByIndex) {
        const auto index = reinterpret_cast<uintptr_t>(arg1);
        if (!arg2) return kInvalidParameter;
        if (index >= devices.size()) return kDeviceNotFound;
        CopyText(text(index), static_cast<char*>(arg2), cap);
        return kOk;
    }
    if (flags & kListAll) {
        if (!arg1 || !arg2) return kInvalidParameter;
        auto** buffers = static_cast<char**>(arg1);
        for (size_t i = 0; i < devices.size(); ++i)
            if (buffers[i]) CopyText(text(i), buffers[i], cap);
        *static_cast<uint32_t*>(arg2) = static_cast<uint32_t>(devices.size());
        return kOk;
    }
    return kInvalidParameter;
}

NUVAR_EXPORT FtStatus FT_OpenEx(void* arg, uint32_t flags, void** handle) {
    if (!handle || !arg) return kInvalidParameter;
    *handle = nullptr;
    auto* bus = Bus();
    if (!bus) return kOtherError;
    const std::string key = static_cast<const char*>(arg);
    for (const auto& d : bus->Devices()) {
        if ((flags == kOpenBySerial && d.Serial == key) ||
            (flags == kOpenByDescription && d.Description == key))
            return OpenDevice(d, handle);
    }
    return kDeviceNotFound;
}

NUVAR_EXPORT FtStatus FT_Open(int index, void** handle) {
    if (!handle) return kInvalidParameter;
    *handle = nullptr;
    auto* bus = Bus();
    if (!bus) return kOtherError;
    const auto devices = bus->Devices();
    if (index < 0 || static_cast<size_t>(index) >= devices.size()) return kDeviceNotFound;
    return OpenDevice(devices[static_cast<size_t>(index)], handle);
}

NUVAR_EXPORT FtStatus FT_Close(void* h) {
    auto* p = static_cast<THandle*>(h);
    {
        std::lock_guard lock(gLock);
        if (!p || p != gOpen) return kInvalidHandle;
        gOpen = nullptr;
    }
    delete p; // outside the lock: its notifier thread is joined
    return kOk;
}

NUVAR_EXPORT FtStatus FT_SetBaudRate(void* h, uint32_t baud) {
    FtStatus st;
    if (!Usable(h, st)) return st;
    return baud > 0 ? kOk : kInvalidParameter;
}

NUVAR_EXPORT FtStatus FT_SetDataCharacteristics(void* h, uint8_t bits, uint8_t stop,
                                                uint8_t parity) {
    FtStatus st;
    if (!Usable(h, st)) return st;
    return (bits == 7 || bits == 8) && stop <= 2 && parity <= 4 ? kOk : kInvalidParameter;
}

namespace {
FtStatus Line(void* h, bool dtr, bool on) {
    FtStatus st;
    if (!Usable(h, st)) return st;
    dtr ? gBus->SetDtr(on) : gBus->SetRts(on);
    return kOk;
}
} // namespace

NUVAR_EXPORT FtStatus FT_SetDtr(void* h) {
    return Line(h, true, true);
}
NUVAR_EXPORT FtStatus FT_ClrDtr(void* h) {
    return Line(h, true, false);
}
NUVAR_EXPORT FtStatus FT_SetRts(void* h) {
    return Line(h, false, true);
}
NUVAR_EXPORT FtStatus FT_ClrRts(void* h) {
    return Line(h, false, false);
}

NUVAR_EXPORT FtStatus FT_Purge(void* h, uint32_t mask) {
    FtStatus st;
    if (!Usable(h, st)) return st;
    if (mask & 3) gBus->Purge();
    return kOk;
}

NUVAR_EXPORT FtStatus FT_Write(void* h, void* data, uint32_t length, uint32_t* written) {
    FtStatus st;
    if (written) *written = 0;
    if (!Usable(h, st)) return st;
    if (!data && length) return kInvalidParameter;
    gBus->Write(static_cast<const uint8_t*>(data), length);
    if (written) *written = length;
    return kOk;
}

NUVAR_EXPORT FtStatus FT_Read(void* h, void* data, uint32_t length, uint32_t* read) {
    FtStatus st;
    if (read) *read = 0;
    THandle* p = Usable(h, st);
    if (!p) return st;
    if (!data && length) return kInvalidParameter;
    auto* out = static_cast<uint8_t*>(data);
    size_t got = gBus->Read(out, length);
    if (got < length && p->readTimeoutMs > 0) {
        using TClock = std::chrono::steady_clock;
        const auto deadline = TClock::now() + std::chrono::milliseconds(p->readTimeoutMs);
        while (got < length && TClock::now() < deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
            if (!gBus->WaitReadable(static_cast<int>(left.count()) + 1)) break;
            got += gBus->Read(out + got, length - got);
        }
    }
    if (read) *read = static_cast<uint32_t>(got);
    return kOk;
}

NUVAR_EXPORT FtStatus FT_GetQueueStatus(void* h, uint32_t* count) {
    FtStatus st;
    if (count) *count = 0;
    if (!Usable(h, st)) return st;
    if (!count) return kInvalidParameter;
    *count = static_cast<uint32_t>(gBus->Available());
    return kOk;
}

NUVAR_EXPORT FtStatus FT_SetDivisor(void* h, uint16_t) {
    FtStatus st;
    return Usable(h, st) ? kOk : st;
}

NUVAR_EXPORT FtStatus FT_GetModemStatus(void* h, uint32_t* status) {
    FtStatus st;
    if (status) *status = 0;
    if (!Usable(h, st)) return st;
    if (status) *status = 0x30; // CTS and DSR: the adapter is there
    return kOk;
}

NUVAR_EXPORT FtStatus FT_SetTimeouts(void* h, uint32_t readMs, uint32_t) {
    FtStatus st;
    THandle* p = Usable(h, st);
    if (!p) return st;
    p->readTimeoutMs = readMs;
    return kOk;
}

NUVAR_EXPORT FtStatus FT_SetFlowControl(void* h, uint16_t, uint8_t, uint8_t) {
    FtStatus st;
    return Usable(h, st) ? kOk : st;
}

NUVAR_EXPORT FtStatus FT_SetLatencyTimer(void* h, uint8_t ms) {
    FtStatus st;
    if (!Usable(h, st)) return st;
    return gBus->SetLatencyTimer(ms) ? kOk : kInvalidParameter;
}

NUVAR_EXPORT FtStatus FT_GetLatencyTimer(void* h, uint8_t* ms) {
    FtStatus st;
    if (!Usable(h, st)) return st;
    if (!ms) return kInvalidParameter;
    *ms = static_cast<uint8_t>(gBus->LatencyTimer());
    return kOk;
}

// The error character is taken and ignored: the simulated wire makes no parity or framing errors.
NUVAR_EXPORT FtStatus FT_SetChars(void* h, uint8_t eventChar, uint8_t eventOn, uint8_t, uint8_t) {
    FtStatus st;
    if (!Usable(h, st)) return st;
    gBus->SetEventChar(eventChar, eventOn != 0);
    return kOk;
}

// Only received data is signalled: the simulated modem and line status never change. A mask
// without FT_EVENT_RXCHAR (or 0) stops the notification.
NUVAR_EXPORT FtStatus FT_SetEventNotification(void* h, uint32_t mask, void* param) {
    FtStatus st;
    THandle* p = Usable(h, st);
    if (!p) return st;
    if (mask & ~(kEventRxChar | kEventModemStatus | kEventLineStatus)) return kInvalidParameter;
    const bool rx = (mask & kEventRxChar) != 0;
    if (rx && !param) return kInvalidParameter;
    p->notifier.Set(gBus.get(), rx ? static_cast<TEventHandle*>(param) : nullptr);
    return kOk;
}

// The Win32-style state calls are not simulated.
NUVAR_EXPORT int FT_W32_GetCommState(void*, void*) {
    return 0;
}
NUVAR_EXPORT int FT_W32_SetCommState(void*, void*) {
    return 0;
}

// The handle the application holds open (null when none), so that a test or a benchmark can
// look at the chip the link configured.
NUVAR_EXPORT void* nuvar_sim_open_handle() {
    std::lock_guard lock(gLock);
    return gOpen;
}

// Control of the simulation for tests and demos: "next" (the next logger), "none" (no logger),
// "unplug", "plug", "put N", "scenario NAME" (only while the adapter is closed). 0 = done.
NUVAR_EXPORT int nuvar_sim_control(const char* command) {
    if (!command) return 1;
    const std::string c = command;
    if (c.rfind("scenario ", 0) == 0) {
        std::lock_guard lock(gLock);
        if (gOpen) return 2;
        try {
            gBus = nuvar::sim::TSimBus::FromName(c.substr(9));
        } catch (const std::exception&) {
            return 3;
        }
        return 0;
    }
    auto* bus = Bus();
    if (!bus) return 3;
    if (c == "next")
        bus->NextLogger();
    else if (c == "none")
        bus->PutLogger(-1);
    else if (c == "unplug")
        bus->SetAdapterPlugged(false);
    else if (c == "plug")
        bus->SetAdapterPlugged(true);
    else if (c.rfind("put ", 0) == 0)
        bus->PutLogger(std::atoi(c.c_str() + 4));
    else
        return 1;
    return 0;
}
