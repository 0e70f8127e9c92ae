/*
 * TD2xxLibrary loads the D2XX shared library by path with dlopen the first time it is needed, then
 * looks up each FT_ entry by name with dlsym and caches it in an atomic slot. For keeps one
 * instance per path string for the whole process. Each wrapper fetches its entry and returns a
 * fixed status when the entry is absent; otherwise it calls through a function-pointer type shaped
 * like the Linux export. The 32-bit result becomes a TStatus, and returned byte counts are clamped
 * to the requested length.
 */
#include "link/d2xx_library.h"

#include "core/trace.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>

namespace nuvar {

namespace {

// The D2XX calling interface as the Linux library exports it: handles are pointers, statuses
// and counts 32-bit unsigned.
using FtStatus = uint32_t;
using FtListDevices = FtStatus (*)(void*, void*, uint32_t);
using FtOpenEx = FtStatus (*)(void*, uint32_t, void**);
using FtOpen = FtStatus (*)(int, void**);
using FtHandleOnly = FtStatus (*)(void*);
using FtHandleU32 = FtStatus (*)(void*, uint32_t);
using FtSetData = FtStatus (*)(void*, uint8_t, uint8_t, uint8_t);
using FtTransfer = FtStatus (*)(void*, void*, uint32_t, uint32_t*);
using FtHandleOutU32 = FtStatus (*)(void*, uint32_t*);
using FtSetDivisor = FtStatus (*)(void*, uint16_t);
using FtSetTimeouts = FtStatus (*)(void*, uint32_t, uint32_t);
using FtSetFlowControl = FtStatus (*)(void*, uint16_t, uint8_t, uint8_t);
using FtW32CommState = int (*)(void*, void*);
using FtSetLatency = FtStatus (*)(void*, uint8_t);
using FtGetLatency = FtStatus (*)(void*, uint8_t*);
using FtSetEvent = FtStatus (*)(void*, uint32_t, void*);

// The table is indexed by TEntry, so its order must follow that enumeration; the assert below
// catches only a mismatch in count.
constexpr const char* kEntryNames[] = {"FT_ListDevices",
                                       "FT_OpenEx",
                                       "FT_Open",
                                       "FT_Close",
                                       "FT_SetBaudRate",
                                       "FT_SetDataCharacteristics",
                                       "FT_SetDtr",
                                       "FT_ClrDtr",
                                       "FT_SetRts",
                                       "FT_ClrRts",
                                       "FT_Purge",
                                       "FT_Write",
                                       "FT_Read",
                                       "FT_GetQueueStatus",
                                       "FT_SetDivisor",
                                       "FT_GetModemStatus",
                                       "FT_SetTimeouts",
                                       "FT_SetFlowControl",
                                       "FT_W32_GetCommState",
                                       "FT_W32_SetCommState",
                                       "FT_SetLatencyTimer",
                                       "FT_GetLatencyTimer",
                                       "FT_SetEventNotification"};
static_assert(std::size(kEntryNames) == TD2xxLibrary::eEntryCount);

// This name is used when neither the environment nor the config names a library; dlopen then
// searches the usual library paths for it.
constexpr const char* kSystemLibrary = "libftd2xx.so";

// The void* from dlsym is reinterpreted as the given function type, which must match the export's
// real signature.
template <class F> F As(void* p) {
    return reinterpret_cast<F>(p);
}

TStatus ToStatus(FtStatus s) {
    // The library's number is kept unchanged, so TStatus values carry the D2XX status numbering.
    return static_cast<TStatus>(s);
}

} // namespace

const char* TD2xxLibrary::EntryName(TEntry e) {
    // Any value at or past eEntryCount gives "?" instead of reading past the table.
    return e < eEntryCount ? kEntryNames[e] : "?";
}

std::string TD2xxLibrary::ResolvePath(const TLinkConfig& config) {
    // An environment variable that is set but empty is skipped and does not override the config.
    if (const char* env = std::getenv("NUVAR_D2XX_LIBRARY"); env && *env) return env;
    if (!config.D2xxLibrary.empty()) return config.D2xxLibrary;
    return kSystemLibrary;
}

// Instances are keyed by the exact path string, so two spellings of the same file get separate
// instances.
TD2xxLibrary& TD2xxLibrary::For(const std::string& path) {
    // Never destroyed: links may outlive static destruction, and the library stays loaded.
    static auto* lock = new std::mutex;
    static auto* libraries = new std::map<std::string, std::unique_ptr<TD2xxLibrary>>;
    std::lock_guard guard(*lock);
    auto& slot = (*libraries)[path];
    // operator[] inserts an empty slot, which is filled on first use under the same lock.
    if (!slot) slot.reset(new TD2xxLibrary(path));
    return *slot;
}

// fLock guards fModule and fLoadError. With RTLD_NOW, unresolved symbols make dlopen fail here
// instead of during a later call, and RTLD_LOCAL keeps the library's symbols out of the global
// namespace.
bool TD2xxLibrary::Load() {
    std::lock_guard guard(fLock);
    if (fModule) return true;
    // A library that could not be loaded is tried again on the next call: it may be installed
    // while we run.
    fModule = dlopen(fPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!fModule) {
        const char* err = dlerror();
        // dlerror can return null, so a fallback text is built from the path.
        fLoadError = err ? err : "cannot load " + fPath;
        TraceLine(tsLink, "dlopen " + fPath + ": " + fLoadError);
        return false;
    }
    fLoadError.clear();
    return true;
}

std::string TD2xxLibrary::LoadError() const {
    std::lock_guard guard(fLock);
    return fLoadError;
}

void* TD2xxLibrary::Entry(TEntry e) {
    if (e >= eEntryCount) return nullptr;
    // The lock-free fast path works only for entries already found. A missing entry is cached as
    // null, which cannot be told from one never looked up, so every call looks it up again.
    if (void* p = fEntries[e].load()) return p;
    if (!Load()) return nullptr;
    std::lock_guard guard(fLock);
    dlerror(); // a null entry is told from a failure only by dlerror
    void* p = dlsym(fModule, kEntryNames[e]);
    // A missing entry is traced only while tracing is on.
    if (!p && TraceOn()) {
        const char* err = dlerror();
        TraceLine(tsLink, std::string("dlsym ") + kEntryNames[e] + " in " + fPath + ": " +
                              (err ? err : "null entry"));
    }
    // Two threads may both resolve the same entry; each stores the same pointer.
    fEntries[e].store(p);
    return p;
}

// The caller chooses the status for a missing entry: GetDeviceCount passes stInvalidHandle and
// GetDeviceString passes stDeviceNotOpened.
TStatus TD2xxLibrary::ListDevices(void* arg1, void* arg2, uint32_t flags, TStatus missing) {
    void* p = Entry(eListDevices);
    if (!p) return missing;
    return ToStatus(As<FtListDevices>(p)(arg1, arg2, flags));
}

TStatus TD2xxLibrary::OpenEx(void* arg, uint32_t flags, void** handle) {
    void* p = Entry(eOpenEx);
    // A missing FT_OpenEx is reported as stInvalidHandle, unlike the stDeviceNotOpened that the
    // other wrappers use.
    if (!p) return stInvalidHandle;
    return ToStatus(As<FtOpenEx>(p)(arg, flags, handle));
}

TStatus TD2xxLibrary::Open(int index, void** handle) {
    void* p = Entry(eOpen);
    if (!p) return stDeviceNotOpened;
    return ToStatus(As<FtOpen>(p)(index, handle));
}

TStatus TD2xxLibrary::Close(void* handle) {
    void* p = Entry(eClose);
    if (!p) return stDeviceNotOpened;
    return ToStatus(As<FtHandleOnly>(p)(handle));
}

TStatus TD2xxLibrary::SetBaudRate(void* handle, uint32_t baud) {
    void* p = Entry(eSetBaudRate);
    if (!p) return stDeviceNotOpened;
    return ToStatus(As<FtHandleU32>(p)(handle, baud));
}

TStatus TD2xxLibrary::SetDataCharacteristics(void* handle, uint8_t wordLength, uint8_t stopBits,
                                             uint8_t parity) {
    void* p = Entry(eSetDataCharacteristics);
    if (!p) return stDeviceNotOpened;
    return ToStatus(As<FtSetData>(p)(handle, wordLength, stopBits, parity));
}

TStatus TD2xxLibrary::Lines(TEntry e, void* handle) {
    // Only the four modem-line entries share this handle-only call shape, so any other entry is
    // refused before it is looked up.
    if (e != eSetDtr && e != eClrDtr && e != eSetRts && e != eClrRts) return stInvalidParameter;
    void* p = Entry(e);
    if (!p) return stDeviceNotOpened;
    return ToStatus(As<FtHandleOnly>(p)(handle));
}

TStatus TD2xxLibrary::Purge(void* handle, uint32_t mask) {
    void* p = Entry(ePurge);
    if (!p) return stDeviceNotOpened;
    return ToStatus(As<FtHandleU32>(p)(handle, mask));
}

TStatus TD2xxLibrary::Write(void* handle, const uint8_t* data, uint32_t length, uint32_t& written) {
    void* p = Entry(eWrite);
    if (!p) return stDeviceNotOpened;
    uint32_t n = 0;
    // const_cast is needed because the shared transfer type takes a non-const buffer.
    const TStatus st = ToStatus(As<FtTransfer>(p)(handle, const_cast<uint8_t*>(data), length, &n));
    // The count is clamped to the request. Example: a library reporting 70 written for a 64-byte
    // write yields 64.
    written = std::min(n, length);
    return st;
}

TStatus TD2xxLibrary::Read(void* handle, uint8_t* data, uint32_t length, uint32_t& read) {
    void* p = Entry(eRead);
    if (!p) return stDeviceNotOpened;
    uint32_t n = 0;
    const TStatus st = ToStatus(As<FtTransfer>(p)(handle, data, length, &n));
    read = std::min(n, length);
    return st;
}

TStatus TD2xxLibrary::GetQueueStatus(void* handle, uint32_t& count) {
    void* p = Entry(eGetQueueStatus);
    if (!p) return stDeviceNotOpened;
    // A zero-initialised local ensures the output is defined even if the library leaves it
    // unwritten.
    uint32_t n = 0;
    const TStatus st = ToStatus(As<FtHandleOutU32>(p)(handle, &n));
    count = n;
    return st;
}

TStatus TD2xxLibrary::SetDivisor(void* handle, uint16_t divisor) {
    void* p = Entry(eSetDivisor);
    if (!p) return stDeviceNotOpened;
    return ToStatus(As<FtSetDivisor>(p)(handle, divisor));
}

TStatus TD2xxLibrary::GetModemStatus(void* handle, uint32_t& status) {
    void* p = Entry(eGetModemStatus);
    if (!p) return stDeviceNotOpened;
    uint32_t s = 0;
    const TStatus st = ToStatus(As<FtHandleOutU32>(p)(handle, &s));
    status = s;
    return st;
}

TStatus TD2xxLibrary::SetTimeouts(void* handle, uint32_t readMs, uint32_t writeMs) {
    void* p = Entry(eSetTimeouts);
    if (!p) return stDeviceNotOpened;
    return ToStatus(As<FtSetTimeouts>(p)(handle, readMs, writeMs));
}

TStatus TD2xxLibrary::SetFlowControl(void* handle, uint16_t flow, uint8_t xon, uint8_t xoff) {
    void* p = Entry(eSetFlowControl);
    if (!p) return stDeviceNotOpened;
    return ToStatus(As<FtSetFlowControl>(p)(handle, flow, xon, xoff));
}

// The W32 calls return a nonzero int on success rather than a status, and only the get and set
// entries are accepted.
bool TD2xxLibrary::W32CommState(TEntry e, void* handle, void* state) {
    if (e != eW32GetCommState && e != eW32SetCommState) return false;
    void* p = Entry(e);
    if (!p) return false;
    return As<FtW32CommState>(p)(handle, state) != 0;
}

TStatus TD2xxLibrary::SetLatencyTimer(void* handle, uint8_t ms) {
    void* p = Entry(eSetLatencyTimer);
    if (!p) return stDeviceNotOpened;
    return ToStatus(As<FtSetLatency>(p)(handle, ms));
}

TStatus TD2xxLibrary::GetLatencyTimer(void* handle, uint8_t& ms) {
    void* p = Entry(eGetLatencyTimer);
    if (!p) return stDeviceNotOpened;
    uint8_t v = 0;
    const TStatus st = ToStatus(As<FtGetLatency>(p)(handle, &v));
    ms = v;
    return st;
}

TStatus TD2xxLibrary::SetEventNotification(void* handle, uint32_t mask, TD2xxEventHandle* event) {
    void* p = Entry(eSetEventNotification);
    if (!p) return stDeviceNotOpened;
    // The event pointer is passed as the library's notification argument; TD2X keeps it at one
    // address for the life of the handle.
    return ToStatus(As<FtSetEvent>(p)(handle, mask, event));
}

} // namespace nuvar
