/*
 * Implements the transport-independent part of the adapter link on top of virtual primitives
 * (queue status, reads, writes, modem lines, purge, device listing) that a transport overrides.
 * Waiting is built in layers: WaitReadable waits for the first byte, WaitMoreInput naps between
 * later ones, WaitForCount joins them against a deadline, and ReadChar and WriteBuf are bounded by
 * fRst_TimeOut. Opening runs StartCommunication, which clears fOpenProblem, calls the transport's
 * DoStartCommunication and then ConfigureLowLatency; CloseCommunication lowers the lines before
 * ClosePort. Replies land in fBuf after its status byte, and messages and traces leave through
 * Loguj, MsgZal and Trace.
 */
#include "link/virt.h"

#include "link/link_format.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

namespace nuvar {

// Works in two passes: vsnprintf with no buffer measures the text, then a second call writes it.
// The first pass uses a copy because a va_list cannot be reused once consumed. The size n + 1 lets
// the terminator fall on std::string's own; a format error (negative n) gives an empty string.
std::string LinkFormat(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, args);
    va_end(args);
    return out;
}

std::string_view EnumName(rTux v) {
    static constexpr std::string_view kNames[] = {
        "xStart",        "xPesCip",    "xUx",       "xTestTux",     "xPutText",
        "xWaitForSpace", "xRepeat",    "xSetState", "xTimeOut",     "xFinal",
        "xTerminated",   "xNoAdapter", "xQDXBug",   "xErrorRespond"};
    // The table follows the enumerators' order; a value past its end is named "?".
    const auto i = static_cast<size_t>(v);
    return i < std::size(kNames) ? kNames[i] : std::string_view{"?"};
}

namespace {
// A driver that reports an absurd device count must not keep us listing for ever.
constexpr uint32_t kMaxListedDevices = 128;

std::string TextUntilEnd(const char* buf, size_t size) {
    // Stops at a NUL, a CR or the buffer's end, so a buffer holding A1B2 and a CR gives A1B2, and
    // an unterminated buffer is still bounded.
    size_t n = 0;
    while (n < size && buf[n] != '\0' && buf[n] != '\r')
        ++n;
    return std::string(buf, n);
}
} // namespace

TVirt::TVirt(TLinkConfig config) : fConfig(std::move(config)) {}

TVirt::~TVirt() = default;

// Operations no transport needs: they fail rather than pretend.
TStatus TVirt::SetDivisor(uint16_t) {
    return stNotSupported;
}
TStatus TVirt::GetModemStatus(uint32_t&) {
    return stNotSupported;
}
TStatus TVirt::SetTimeouts(uint32_t, uint32_t) {
    return stNotSupported;
}
TStatus TVirt::SetFlowControl(uint16_t, uint8_t, uint8_t) {
    return stNotSupported;
}
bool TVirt::GetCommState(void*) {
    return false;
}
bool TVirt::SetCommState(void*) {
    return false;
}
TStatus TVirt::OpenByIndex(uint32_t) {
    return stNotSupported;
}

bool TVirt::WaitReadable(uint32_t ms) {
    const uint64_t deadline = TickMs() + ms;
    for (;;) {
        // The generic wait asks the queue about once a millisecond; a failed query counts as
        // nothing waiting, and an ms of 0 gives a single check.
        uint32_t count = 0;
        if (GetQueueStatus(count) == stOK && count > 0) return true;
        if (TickMs() >= deadline) return false;
        SleepMs(1);
    }
}

uint64_t TVirt::TickMs() const {
    using namespace std::chrono;
    // steady_clock never goes back, so deadlines survive changes to the wall clock.
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void TVirt::SleepMs(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool TVirt::WaitForCount(uint32_t n, uint64_t deadline) {
    for (;;) {
        // Waits until n bytes are queued or the deadline passes. For example, n of 8 with 3 queued
        // naps through WaitMoreInput, while with none queued WaitReadable waits for the first
        // byte.
        const uint32_t count = GetInCount();
        if (count >= n) return true;
        const uint64_t now = TickMs();
        if (now >= deadline) return false;
        // The time left is capped at 60000 ms so it fits the uint32_t argument; for longer
        // deadlines the loop simply goes round again.
        const auto left = static_cast<uint32_t>(std::min<uint64_t>(deadline - now, 60000));
        if (count == 0)
            WaitReadable(left);
        else
            WaitMoreInput(count, left);
    }
}

// WaitReadable would return at once with bytes waiting: nap instead.
void TVirt::WaitMoreInput(uint32_t, uint32_t) {
    SleepMs(1);
}

bool TVirt::WaitForInputUntil(uint64_t deadline) {
    return WaitForCount(1, deadline);
}

// --- Port operations

bool TVirt::StartCommunication() {
    // The reason from an earlier attempt is cleared, so NoAdapterReason reports only this one;
    // DoStartCommunication may throw, and low latency is configured only after it succeeds.
    fOpenProblem.clear();
    if (!DoStartCommunication()) return false;
    ConfigureLowLatency();
    return true;
}

std::string TVirt::NoAdapterReason() {
    if (!fOpenProblem.empty()) return fOpenProblem;
    uint32_t count = 0;
    // A failed count reads as 0.
    if (GetDeviceCount(count, kListNumberOnly) != stOK) count = 0;
    if (count == 0) return "no device with \"KARDU\" in its description (no USB device listed)";
    return LinkFormat("no device with \"KARDU\" in its description (%u USB devices listed)", count);
}

void TVirt::LinesLow() {
    // The statuses are ignored; then 2 ms pass before the caller goes on.
    ClrRts();
    ClrDtr();
    SleepMs(2);
}

TStatus TVirt::LinesHigh() {
    // Stops at the first line that fails and logs it under the D2XX call name; once both lines are
    // up and 2 ms have passed, both queues are purged and that status is returned.
    TStatus st = SetRts();
    if (st != stOK) {
        Loguj("FT_SetRTS");
        return st;
    }
    st = SetDtr();
    if (st != stOK) {
        Loguj("FT_SetDTR");
        return st;
    }
    SleepMs(2);
    return Purge(kPurgeRxTx);
}

bool TVirt::PurgeCheck() {
    return Purge(kPurgeRxTx) == stOK;
}

void TVirt::PulseModemLines() {
    // Each failure is reported through MsgZal, but the pulse goes on: both lines stay low for 11
    // ms (1 + 10), then DTR and RTS go high, and the final purge discards any bytes received
    // during the pulse.
    auto report = [this](const char* name, TStatus st) {
        if (st != stOK) MsgZal(LinkFormat("%s: Result:%d", name, st));
    };
    report("ClrRTS", ClrRts());
    report("ClrDTR", ClrDtr());
    SleepMs(1);
    SleepMs(10);
    report("SetDTR", SetDtr());
    report("SetRTS", SetRts());
    SleepMs(1);
    Purge(kPurgeRxTx);
}

bool TVirt::CloseCommunication() {
    // The lines go low before the port closes; fNoDeviceOpened is reset even when ClosePort fails,
    // and ClosePort may throw.
    LinesLow();
    const TStatus st = ClosePort();
    fNoDeviceOpened = false;
    return st == stOK;
}

bool TVirt::RestartAdapteru() {
    // Succeeds only when reopening works and CisloAdapteru returns a nonempty text.
    CloseCommunication();
    SleepMs(5);
    if (!StartCommunication()) return false;
    return !CisloAdapteru().empty();
}

void TVirt::ListInto(std::vector<TUsbDevice>* out, uint32_t count) {
    // Each index is asked twice, serial then description; an index is skipped when either call
    // fails, and fSerial and fDescriptor end up holding the last device listed.
    count = std::min(count, kMaxListedDevices);
    for (uint32_t i = 0; i < count; ++i) {
        char buf[50] = {};
        if (GetDeviceString(i, buf, sizeof buf, kListBySerial) != stOK) continue;
        const std::string serial = TextUntilEnd(buf, sizeof buf);
        std::memset(buf, 0, sizeof buf);
        if (GetDeviceString(i, buf, sizeof buf, kListByDescription) != stOK) continue;
        const std::string descriptor = TextUntilEnd(buf, sizeof buf);
        MsgZal(LinkFormat("Serial=%s, Descriptor=%s", serial.c_str(), descriptor.c_str()));
        fSerial = serial;
        fDescriptor = descriptor;
        if (out) out->push_back({serial, descriptor});
    }
}

int32_t TVirt::HubCount() {
    uint32_t count = 0;
    if (GetDeviceCount(count, kListNumberOnly) != stOK) count = 0;
    // Clamped so the cast to int32_t below cannot go negative.
    count = std::min<uint32_t>(count, INT32_MAX);
    // Nothing listed: an earlier opening's failure no longer says why there is no adapter.
    if (count == 0) fOpenProblem.clear();
    // Only a D2XX opening that found nothing to open leaves the link in the listing state.
    if (count >= 1 && fNoDeviceOpened) ListInto(nullptr, count);
    return static_cast<int32_t>(count);
}

std::vector<TUsbDevice> TVirt::ListDevices() {
    std::vector<TUsbDevice> out;
    uint32_t count = 0;
    if (GetDeviceCount(count, kListNumberOnly) != stOK) return out;
    ListInto(&out, count);
    return out;
}

uint32_t TVirt::GetInCount() {
    uint32_t count = 0;
    // A failed query reads as 0 bytes.
    if (GetQueueStatus(count) != stOK) return 0;
    return count;
}

uint16_t TVirt::ReadChar() {
    // Loops until one byte arrives or fRst_TimeOut ms pass.
    const uint64_t start = TickMs();
    TStatus st = stOK;
    uint32_t got = 0;
    uint8_t b = 0;
    for (;;) {
        uint32_t queued = 0;
        const TStatus qs = GetQueueStatus(queued);
        // Read only what is there (a blocking driver read could hang), but do try the read when
        // the queue cannot be asked, so that a broken port shows in the read's status.
        if (qs != stOK || queued > 0) {
            got = 0;
            st = ReadBytes(&b, 1, got);
            if (got >= 1) break;
        }
        const uint64_t now = TickMs();
        if (now - start >= fRst_TimeOut) break;
        const auto left = static_cast<uint32_t>(fRst_TimeOut - (now - start));
        // Waits with poll only when the queue answered empty and nothing failed; otherwise it naps
        // 1 ms before trying again.
        if (qs == stOK && queued == 0 && st == stOK)
            WaitReadable(left);
        else
            SleepMs(1);
    }
    // A timeout without an error gives 0, the same as a received zero byte; a failed read throws
    // with the count.
    if (st == stOK && got <= 1) return got == 1 ? b : 0;
    throw ELinkError(
        LinkFormat("Pri vycitani char, vycteno %u bytu (%s)", got, st == stOK ? "True" : "False"));
}

bool TVirt::ReadData(uint32_t Size) {
    // fBuf byte 0 holds the status byte: the data fits in bytes 1 to 13150.
    if (Size > kBufSize - 2) return false;
    // Zeroing first makes every byte past Size zero in fBuf, which is where ReplyText stops; a
    // Size of 0 reads nothing and succeeds.
    fBuf2.fill(0);
    uint32_t got = 0;
    TStatus st = stOK;
    if (Size > 0) st = ReadBytes(fBuf2.data(), Size, got);
    std::copy(fBuf2.begin(), fBuf2.begin() + (kBufSize - 2), fBuf.begin() + 1);
    return st == stOK && got == Size;
}

bool TVirt::WriteBuf(uint8_t ACount) {
    // ACount is a uint8_t, so at most 255 bytes go out per call.
    if (TraceOn()) TraceBytes(">", fBuf.data(), ACount);
    if (ACount == 0) return true;
    const uint64_t start = TickMs();
    uint32_t written = 0;
    // Retries only until at least one byte is written or fRst_TimeOut passes; the status of
    // WriteBytes is not checked, and anything short of the full count throws.
    for (;;) {
        written = 0;
        WriteBytes(fBuf.data(), ACount, written);
        if (written >= 1) break;
        if (TickMs() - start >= fRst_TimeOut) break;
        SleepMs(1);
    }
    if (written == ACount) return true;
    throw ELinkError(
        LinkFormat("Length of the written buffer %u using FT_WRITE <> (length(fBuf)=%u", written,
                   static_cast<unsigned>(ACount)));
}

void TVirt::Loguj(const std::string& AMessage) {
    // Every message is traced, then handed to OnMsg when a handler is set.
    Trace("msg: " + AMessage);
    if (OnMsg) OnMsg(*this, AMessage);
}

void TVirt::MsgZal(const std::string& msg) {
    Trace("msg: " + msg);
    if (OnMsgZal) OnMsgZal(*this, msg);
}

// --- Trace

void TVirt::Trace(std::string_view line) {
    // The sink gets each line first, then TraceLine gets it under tsLink.
    if (fTraceSink) fTraceSink(line);
    TraceLine(tsLink, line);
}

void TVirt::TraceSysError(std::string_view what, int err) {
    if (TraceOn()) Trace(std::string(what) + ": " + std::strerror(err));
}

void TVirt::TraceBytes(std::string_view what, const uint8_t* data, size_t n) {
    if (!TraceOn()) return;
    // For example, ">" with the bytes 41 0D gives "> 2: 41 0D  |A.|"; bytes outside 32..126 show
    // as dots.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string line(what);
    line += LinkFormat(" %zu:", n);
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        line += ' ';
        line += kHex[data[i] >> 4];
        line += kHex[data[i] & 15];
        text += data[i] >= 32 && data[i] < 127 ? static_cast<char>(data[i]) : '.';
    }
    line += "  |" + text + "|";
    Trace(line);
}

std::string ReplyText(const TBuf& outBuf) {
    size_t n = 0;
    // A zero byte is where nothing was stored: a binary reply has no CR, and the rest of the
    // buffer must not become part of the text.
    while (n < kBufSize - 1 && outBuf[n] != 13 && outBuf[n] != 127 && outBuf[n] != 0)
        ++n;
    // Stops at a CR, a DEL (127) or a zero, and after at most kBufSize - 1 bytes, so OK followed
    // by a CR gives OK.
    return std::string(reinterpret_cast<const char*>(outBuf.data()), n);
}

} // namespace nuvar
