// The D2XX driver library, loaded at run time on its first use and kept loaded. Every entry
// point is looked up by name when it is called; a missing library or entry point makes the
// call fail with the status the link expects instead of being made.
#pragma once

#include "link/virt.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace nuvar {

// What FT_SetEventNotification takes on Linux: the library locks eMutex and signals eCondVar
// when the event of its mask happens. Ours to initialise and to keep alive while registered.
struct TD2xxEventHandle {
    pthread_cond_t eCondVar;
    pthread_mutex_t eMutex;
    int iVar;
};
// Event mask bit: received bytes are waiting.
constexpr uint32_t kEventRxChar = 1;

class TD2xxLibrary {
public:
    // The entry points we call, by their exported names.
    enum TEntry : uint8_t {
        eListDevices,
        eOpenEx,
        eOpen,
        eClose,
        eSetBaudRate,
        eSetDataCharacteristics,
        eSetDtr,
        eClrDtr,
        eSetRts,
        eClrRts,
        ePurge,
        eWrite,
        eRead,
        eGetQueueStatus,
        eSetDivisor,
        eGetModemStatus,
        eSetTimeouts,
        eSetFlowControl,
        eW32GetCommState,
        eW32SetCommState,
        eSetLatencyTimer,
        eGetLatencyTimer,
        eSetEventNotification,
        eEntryCount
    };
    static const char* EntryName(TEntry e);

    // The library file to use: NUVAR_D2XX_LIBRARY, then the configured path, then the system's.
    static std::string ResolvePath(const TLinkConfig& config);
    // The one binding of that file in this process; it lives as long as the program.
    static TD2xxLibrary& For(const std::string& path);

    const std::string& Path() const { return fPath; }
    // Loads the library when it is not loaded yet; false (see LoadError) when it cannot be.
    bool Load();
    std::string LoadError() const;
    // The entry point, or nullptr when the library or the entry point is missing.
    void* Entry(TEntry e);

    // The calls, with the D2XX argument types of the platform (handle void*, 32-bit counts).
    // `missing` is the status reported when the call cannot be made.
    TStatus ListDevices(void* arg1, void* arg2, uint32_t flags, TStatus missing);
    TStatus OpenEx(void* arg, uint32_t flags, void** handle);
    TStatus Open(int index, void** handle);
    TStatus Close(void* handle);
    TStatus SetBaudRate(void* handle, uint32_t baud);
    TStatus SetDataCharacteristics(void* handle, uint8_t wordLength, uint8_t stopBits,
                                   uint8_t parity);
    TStatus Lines(TEntry e, void* handle); // SetDtr, ClrDtr, SetRts or ClrRts
    TStatus Purge(void* handle, uint32_t mask);
    TStatus Write(void* handle, const uint8_t* data, uint32_t length, uint32_t& written);
    TStatus Read(void* handle, uint8_t* data, uint32_t length, uint32_t& read);
    TStatus GetQueueStatus(void* handle, uint32_t& count);
    TStatus SetDivisor(void* handle, uint16_t divisor);
    TStatus GetModemStatus(void* handle, uint32_t& status);
    TStatus SetTimeouts(void* handle, uint32_t readMs, uint32_t writeMs);
    TStatus SetFlowControl(void* handle, uint16_t flow, uint8_t xon, uint8_t xoff);
    bool W32CommState(TEntry e, void* handle, void* state);
    TStatus SetLatencyTimer(void* handle, uint8_t ms);
    TStatus GetLatencyTimer(void* handle, uint8_t& ms);
    TStatus SetEventNotification(void* handle, uint32_t mask, TD2xxEventHandle* event);

private:
    explicit TD2xxLibrary(std::string path) : fPath(std::move(path)) {}

    std::string fPath;
    mutable std::mutex fLock;
    void* fModule = nullptr;
    std::string fLoadError;
    std::atomic<void*> fEntries[eEntryCount] = {};
};

} // namespace nuvar
