/*
 * TD2X drives the adapter through a D2XX library that it reaches through a shared TD2xxLibrary.
 * Each port call first checks fHandle and then forwards to the library, and it reports a missing
 * handle or a missing library entry as a status. DoStartCommunication lists the devices, opens the
 * first one whose description contains "KARDU", and sets 8 data bits, no parity and the adapter
 * baud rate. ConfigureLowLatency then lowers the latency timer and registers fEvent for received
 * bytes, so WaitInput can wait on its condition variable in growing slices instead of polling
 * every 150 us. The destructor closes the handle before it destroys the mutex and condition
 * variable that the library may signal.
 */
#include "link/d2x.h"

#include "link/link_format.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <thread>

namespace nuvar {

namespace {
// D2XX serial numbers and descriptions are short; the library writes into a buffer of ours
// that is larger than either, so that a long one cannot run over.
constexpr size_t kListBuffer = 256;
// DoStartCommunication walks no more than this many indices, whatever count the library reports.
constexpr uint32_t kMaxDevices = 128;

using namespace std::chrono_literals;
// Without the library's event a reply is polled for this often: well inside a millisecond,
// and still cheap while nothing comes.
constexpr auto kPollNap = 150us;
constexpr const char* kPolled = "polled every 150 us";
// kPolled is printed in traces as text, so the assert keeps its wording in step with kPollNap.
static_assert(kPollNap == 150us, "the trace names the poll interval");
// With the event, each wait on it is bounded too, so that a signal lost between our queue
// check and the wait (or a library that never signals) costs little; the bound grows as a wait
// goes on, so that a long wait stays cheap.
constexpr auto kFirstEventSlice = 250us;
// Each slice doubles from the first one, up to this cap: 250 us, 500 us, 1 ms, 2 ms, 4 ms, 8 ms,
// then 10 ms rather than 16 ms.
constexpr auto kLongestEventSlice = 10ms;
// A port that cannot be asked is not waited on in a tight loop.
constexpr uint32_t kBrokenNapMs = 10;
} // namespace

// fLib refers to the one instance that TD2xxLibrary::For keeps for the resolved path, so every
// link using that path shares its loaded module and entries.
TD2X::TD2X(TLinkConfig config)
    : TVirt(std::move(config)), fLib(TD2xxLibrary::For(TD2xxLibrary::ResolvePath(fConfig))),
      fEvent(std::make_unique<TD2xxEventHandle>()) {
    pthread_mutex_init(&fEvent->eMutex, nullptr);
    // Our deadlines are on the monotonic clock; the library only signals.
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // WaitEvent builds its absolute deadline from CLOCK_MONOTONIC, so the condition variable must
    // time out on that clock too; on the default clock the two would not match.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&fEvent->eCondVar, &attr);
    pthread_condattr_destroy(&attr);
    fEvent->iVar = 0;
}

TD2X::~TD2X() {
    // Closed first: the library must not signal an event handle that is gone.
    if (fHandle) fLib.Close(fHandle);
    // The mutex and condition variable are destroyed only after the handle is closed.
    pthread_cond_destroy(&fEvent->eCondVar);
    pthread_mutex_destroy(&fEvent->eMutex);
}

TStatus TD2X::GetDeviceCount(uint32_t& count, uint32_t flags) {
    uint32_t n = 0;
    // The entry is missing when the library cannot load, and that case is reported as
    // stInvalidHandle; on any failure count is 0, never a stale value.
    const TStatus st = fLib.ListDevices(&n, nullptr, flags, stInvalidHandle);
    count = st == stOK ? n : 0;
    return st;
}

// The text goes through a 256-byte local buffer whose last byte is forced to NUL, then it is cut
// to size - 1. Example: a 20-character serial with size 16 gives 15 characters and a NUL.
TStatus TD2X::GetDeviceString(uint32_t index, char* buffer, size_t size, uint32_t flags) {
    if (!buffer || size == 0) return stInvalidParameter;
    char text[kListBuffer] = {};
    // The index is passed in the pointer-sized first argument, which is how the library's
    // per-index listing takes it.
    const TStatus st = fLib.ListDevices(reinterpret_cast<void*>(static_cast<uintptr_t>(index)),
                                        text, flags, stDeviceNotOpened);
    text[kListBuffer - 1] = '\0';
    const size_t n = std::min(std::strlen(text), size - 1);
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return st;
}

// A missing entry (stDeviceNotOpened) is reported before a missing handle (stInvalidHandle), the
// same order the other port calls use.
TStatus TD2X::OnHandle(TD2xxLibrary::TEntry e) {
    if (!fLib.Entry(e)) return stDeviceNotOpened;
    if (!fHandle) return stInvalidHandle;
    return fLib.Lines(e, fHandle);
}

TStatus TD2X::SetDataCharacteristics(uint8_t wordLength, uint8_t stopBits, uint8_t parity) {
    if (!fHandle)
        return fLib.Entry(TD2xxLibrary::eSetDataCharacteristics) ? stInvalidHandle
                                                                 : stDeviceNotOpened;
    return fLib.SetDataCharacteristics(fHandle, wordLength, stopBits, parity);
}

TStatus TD2X::ClosePort() {
    // Clearing fEventsOn first sends waits back to polling even when no port is open; fHandle is
    // dropped even if Close fails.
    fEventsOn = false;
    if (!fHandle) return stOK;
    const TStatus st = fLib.Close(fHandle);
    fHandle = nullptr;
    return st;
}

TStatus TD2X::SetDtr() {
    return OnHandle(TD2xxLibrary::eSetDtr);
}
TStatus TD2X::ClrDtr() {
    return OnHandle(TD2xxLibrary::eClrDtr);
}
TStatus TD2X::SetRts() {
    return OnHandle(TD2xxLibrary::eSetRts);
}
TStatus TD2X::ClrRts() {
    return OnHandle(TD2xxLibrary::eClrRts);
}

TStatus TD2X::Purge(uint32_t mask) {
    if (!fHandle) return fLib.Entry(TD2xxLibrary::ePurge) ? stInvalidHandle : stDeviceNotOpened;
    return fLib.Purge(fHandle, mask);
}

TStatus TD2X::WriteBytes(const uint8_t* data, uint32_t length, uint32_t& written) {
    // The output is zeroed before any early return, so callers never read an old count.
    written = 0;
    if (!fHandle) return fLib.Entry(TD2xxLibrary::eWrite) ? stInvalidHandle : stDeviceNotOpened;
    return fLib.Write(fHandle, data, length, written);
}

TStatus TD2X::ReadBytes(uint8_t* data, uint32_t length, uint32_t& read) {
    read = 0;
    if (!fHandle) return fLib.Entry(TD2xxLibrary::eRead) ? stInvalidHandle : stDeviceNotOpened;
    return fLib.Read(fHandle, data, length, read);
}

TStatus TD2X::GetQueueStatus(uint32_t& count) {
    count = 0;
    if (!fHandle)
        return fLib.Entry(TD2xxLibrary::eGetQueueStatus) ? stInvalidHandle : stDeviceNotOpened;
    return fLib.GetQueueStatus(fHandle, count);
}

TStatus TD2X::SetDivisor(uint16_t divisor) {
    // Unlike the calls above, these report stInvalidHandle without a closed port first checking
    // whether the entry exists.
    if (!fHandle) return stInvalidHandle;
    return fLib.SetDivisor(fHandle, divisor);
}

TStatus TD2X::GetModemStatus(uint32_t& status) {
    status = 0;
    if (!fHandle) return stInvalidHandle;
    return fLib.GetModemStatus(fHandle, status);
}

TStatus TD2X::SetTimeouts(uint32_t readMs, uint32_t writeMs) {
    if (!fHandle) return stInvalidHandle;
    return fLib.SetTimeouts(fHandle, readMs, writeMs);
}

TStatus TD2X::SetFlowControl(uint16_t flow, uint8_t xon, uint8_t xoff) {
    if (!fHandle) return stInvalidHandle;
    return fLib.SetFlowControl(fHandle, flow, xon, xoff);
}

bool TD2X::GetCommState(void* state) {
    // False when no port is open, when the entry is missing, or when the library returns 0.
    return fHandle && fLib.W32CommState(TD2xxLibrary::eW32GetCommState, fHandle, state);
}

bool TD2X::SetCommState(void* state) {
    return fHandle && fLib.W32CommState(TD2xxLibrary::eW32SetCommState, fHandle, state);
}

TStatus TD2X::OpenByIndex(uint32_t index) {
    // The index is clamped to INT32_MAX for the library's int parameter; the handle is kept only
    // when the status is OK and the handle is non-null.
    if (fHandle) return stInvalidParameter; // one port per link
    void* h = nullptr;
    const TStatus st = fLib.Open(static_cast<int>(std::min<uint32_t>(index, INT32_MAX)), &h);
    if (st == stOK && h) {
        fHandle = h;
        fNoDeviceOpened = false;
    }
    return st;
}

bool TD2X::DoStartCommunication() {
    uint32_t count = 0;
    // GetDeviceCount fails when FT_ListDevices is unavailable, so the load error is traced only in
    // the case where the library itself did not load.
    if (GetDeviceCount(count, kListNumberOnly) != stOK || count == 0) {
        if (!fLib.Load()) Trace("D2XX library: " + fLib.LoadError());
        return false;
    }
    // A second opening must not leak the handle of the first.
    if (fHandle) ClosePort();
    // fSerial and fDescriptor end up holding the last device examined: the opened one, or else the
    // last one tried.
    fSerial.clear();
    fDescriptor.clear();
    count = std::min(count, kMaxDevices);
    for (uint32_t i = 0; i < count && !fHandle; ++i) {
        char serial[16] = {};
        char description[64] = {};
        // The serial's status is ignored; GetDeviceString always leaves the buffer NUL-terminated
        // within its 16 bytes.
        GetDeviceString(i, serial, sizeof serial, kListBySerial);
        fSerial = serial;
        if (GetDeviceString(i, description, sizeof description, kListByDescription) != stOK)
            description[0] = '\0';
        fDescriptor = description;
        // Devices without "KARDU" in their description are skipped, but they still overwrite
        // fSerial and fDescriptor.
        if (fDescriptor.find("KARDU") == std::string::npos) continue;
        void* h = nullptr;
        // The device is opened by its description string rather than by index.
        const TStatus st = fLib.OpenEx(description, kOpenByDescription, &h);
        if (st == stOK && h) {
            fHandle = h;
        } else {
            MsgZal(LinkFormat("FT_OpenEx, for descriptor: %s : %s", description, "Error !"));
            // When several opens fail, fOpenProblem keeps the last failure, and the loop goes on
            // to the next device.
            fOpenProblem = LinkFormat(
                "the port cannot be opened: FT_OpenEx refused \"%s\" (status %d)", description, st);
        }
    }
    if (!fHandle) {
        MsgZal("FT_OpenEx cannot open the device, wait !");
        // fNoDeviceOpened stays set until an open succeeds here or in OpenByIndex.
        fNoDeviceOpened = true;
        return false;
    }
    fNoDeviceOpened = false;
    // 8 data bits, 1 stop bit, no parity; time-outs and flow control stay at the driver's.
    if (const TStatus st = SetDataCharacteristics(8, 0, 0); st != stOK)
        Trace(LinkFormat("FT_SetDataCharacteristics: Result:%d", st));
    if (const TStatus st = fLib.SetBaudRate(fHandle, kAdapterBaud); st != stOK)
        Trace(LinkFormat("FT_SetBaudRate: Result:%d", st));
    PulseModemLines();
    return true;
}

void TD2X::ConfigureLowLatency() {
    // The latency timer is set before events are registered; both need an open handle.
    if (!fHandle) return;
    SetLatencyTimer();
    RegisterEvent();
}

void TD2X::SetLatencyTimer() {
    // A missing setter or a failed set leaves the driver's timer alone, and each case is traced
    // with its reason.
    if (!fLib.Entry(TD2xxLibrary::eSetLatencyTimer)) {
        Trace("latency timer: no FT_SetLatencyTimer in " + fLib.Path() + "; left at the driver's");
        return;
    }
    if (const TStatus st = fLib.SetLatencyTimer(fHandle, kLowLatencyMs); st != stOK) {
        Trace(LinkFormat("latency timer: FT_SetLatencyTimer(%u): Result:%d", kLowLatencyMs, st));
        return;
    }
    uint8_t back = 0;
    // The value is read back only when the getter exists, so the trace shows what the driver
    // really holds.
    if (fLib.Entry(TD2xxLibrary::eGetLatencyTimer) && fLib.GetLatencyTimer(fHandle, back) == stOK)
        Trace(LinkFormat("latency timer: FT_SetLatencyTimer(%u) done, FT_GetLatencyTimer reads "
                         "%u ms",
                         kLowLatencyMs, back));
    else
        Trace(LinkFormat("latency timer: FT_SetLatencyTimer(%u) done", kLowLatencyMs));
}

void TD2X::RegisterEvent() {
    // fEventsOn is cleared up front, so any failure below leaves WaitInput polling.
    fEventsOn = false;
    if (!fLib.Entry(TD2xxLibrary::eSetEventNotification)) {
        Trace("received bytes: no FT_SetEventNotification in " + fLib.Path() + "; " + kPolled);
        return;
    }
    // fEvent stays at one address for the handle's life, which is why it sits behind a unique_ptr.
    const TStatus st = fLib.SetEventNotification(fHandle, kEventRxChar, fEvent.get());
    if (st != stOK) {
        Trace(LinkFormat("received bytes: FT_SetEventNotification: Result:%d; %s", st, kPolled));
        return;
    }
    fEventsOn = true;
    Trace("received bytes: FT_SetEventNotification(RXCHAR) wakes the waits");
}

// Bytes that came between the caller's queue check and this wait signalled nobody: the
// caller's slice bounds what that costs. The library is never called with its mutex held.
void TD2X::WaitEvent(TClock::time_point until) {
    // The time left on the steady clock is added to CLOCK_MONOTONIC's now, with the nanoseconds
    // carried into seconds. Example: tv_nsec 999,900,000 plus 250,000 ns gives tv_sec + 1 and
    // tv_nsec 150,000.
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - TClock::now());
    if (left.count() <= 0) return;
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    const int64_t ns = static_cast<int64_t>(at.tv_nsec) + left.count();
    at.tv_sec += static_cast<time_t>(ns / 1000000000);
    at.tv_nsec = static_cast<long>(ns % 1000000000);
    pthread_mutex_lock(&fEvent->eMutex);
    // Whether the wait times out, wakes spuriously or is signalled makes no difference here; the
    // caller checks the queue again each time.
    pthread_cond_timedwait(&fEvent->eCondVar, &fEvent->eMutex, &at);
    pthread_mutex_unlock(&fEvent->eMutex);
}

// Each pass asks the queue size, returns true once the count exceeds have, and otherwise waits a
// slice or a poll nap until the deadline.
bool TD2X::WaitInput(uint32_t have, uint32_t ms) {
    const auto deadline = TClock::now() + std::chrono::milliseconds(ms);
    auto slice = std::chrono::duration_cast<TClock::duration>(kFirstEventSlice);
    for (;;) {
        uint32_t count = 0;
        if (GetQueueStatus(count) != stOK) {
            // When the queue cannot be read, the call naps for up to 10 ms before returning false,
            // so a caller's retry loop does not spin.
            SleepMs(std::min(ms, kBrokenNapMs));
            return false;
        }
        if (count > have) return true;
        const auto now = TClock::now();
        if (now >= deadline) return false;
        if (fEventsOn) {
            // A slice never reaches past the deadline, and the next slice is twice as long, up to
            // 10 ms.
            WaitEvent(std::min(deadline, now + slice));
            slice = std::min<TClock::duration>(slice * 2, kLongestEventSlice);
        } else {
            // The poll nap is shortened to the time left, so the wait ends close to ms.
            std::this_thread::sleep_for(std::min<TClock::duration>(kPollNap, deadline - now));
        }
    }
}

bool TD2X::WaitReadable(uint32_t ms) {
    if (!fHandle) {
        // With no port, WaitReadable spends up to 10 ms before it answers false, so callers do not
        // loop tightly.
        SleepMs(std::min(ms, kBrokenNapMs));
        return false;
    }
    return WaitInput(0, ms);
}

void TD2X::WaitMoreInput(uint32_t have, uint32_t ms) {
    if (!fHandle) {
        SleepMs(std::min<uint32_t>(ms, 1));
        return;
    }
    // The result is dropped; WaitMoreInput only spends time until more than have bytes wait or ms
    // runs out.
    WaitInput(have, ms);
}

// The reason is chosen in order: a library that will not load, then a missing FT_ListDevices, then
// the base class's reason.
std::string TD2X::NoAdapterReason() {
    if (!fLib.Load()) {
        // The loader's text usually starts with the path again.
        std::string why = fLib.LoadError();
        // A leading "path: " is cut off. Example: "libftd2xx.so: cannot open shared object file"
        // becomes "cannot open shared object file", so the path is not printed twice.
        if (why.rfind(fLib.Path() + ": ", 0) == 0) why.erase(0, fLib.Path().size() + 2);
        return "the D2XX library could not be loaded from " + fLib.Path() +
               (why.empty() ? "" : " (" + why + ")");
    }
    if (!fLib.Entry(TD2xxLibrary::eListDevices))
        return "the D2XX library " + fLib.Path() + " has no FT_ListDevices";
    return TVirt::NoAdapterReason();
}

} // namespace nuvar
