// TVirt: the link to the QDX reader adapter. It owns the buffers and the timing rules; the
// transports (TD2X, TVCP, TSim) fill in the port primitives. Everything above link/ talks to
// the adapter only through this class: the framing, the logger text transaction and the
// adapter services are written once, here, over those primitives.
#pragma once

#include "core/trace.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nuvar {

constexpr size_t kBufSize = 13152;
using TBuf = std::array<uint8_t, kBufSize>;

// Status of a port primitive, D2XX style: 0 is success, anything else a failure.
using TStatus = int32_t;
constexpr TStatus stOK = 0;
constexpr TStatus stInvalidHandle = 1;
constexpr TStatus stDeviceNotFound = 2;
constexpr TStatus stDeviceNotOpened = 3;
constexpr TStatus stIoError = 4;
constexpr TStatus stInvalidParameter = 6;
constexpr TStatus stNotSupported = 17;

// Device listing flags of the D2XX interface.
constexpr uint32_t kListNumberOnly = 0x80000000;
constexpr uint32_t kListBySerial = 0x40000001;
constexpr uint32_t kListByDescription = 0x40000002;
constexpr uint32_t kOpenByDescription = 2;
constexpr uint32_t kPurgeRxTx = 3;
constexpr uint32_t kAdapterBaud = 500000;

// State of a logger text transaction; the declaration order is fixed.
enum class rTux : uint8_t {
    xStart,
    xPesCip,
    xUx,
    xTestTux,
    xPutText,
    xWaitForSpace,
    xRepeat,
    xSetState,
    xTimeOut,
    xFinal,
    xTerminated,
    xNoAdapter,
    xQDXBug,
    xErrorRespond
};
using enum rTux;
std::string_view EnumName(rTux v);

// Raised by the link with its fixed texts; the communication thread catches it.
struct ELinkError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Where the transports find their device; filled from the settings by the owner.
struct TLinkConfig {
    std::string D2xxLibrary;                 // empty: NUVAR_D2XX_LIBRARY, else the system's
    std::string ComDevice = "/dev/ttyUSB%d"; // "%d" takes the port number; no "%d": a full path
    std::string SysfsRoot = "/sys";          // where the serial driver's device attributes are
};

// The latency timer the link asks the adapter's chip for, in ms: a short reply is then sent on
// at once instead of after the chip's default 16 ms.
constexpr uint8_t kLowLatencyMs = 1;

// One device of the D2XX listing.
struct TUsbDevice {
    std::string Serial;
    std::string Descriptor;
};

class TVirt {
public:
    using TMsgEvent = std::function<void(TVirt& sender, const std::string& msg)>;
    using TBarEvent = std::function<void(TVirt& sender, int32_t value)>;
    using TNotifyEvent = std::function<void(TVirt& sender)>;
    using TByteEvent = std::function<void(uint8_t b)>;
    using TTraceSink = std::function<void(std::string_view line)>;

    explicit TVirt(TLinkConfig config = {});
    virtual ~TVirt();
    TVirt(const TVirt&) = delete;
    TVirt& operator=(const TVirt&) = delete;

    // --- Port primitives. Every one reports a status; one a transport cannot do fails.
    virtual TStatus GetDeviceCount(uint32_t& count, uint32_t flags = kListNumberOnly) = 0;
    // Text of device `index` (serial or description by `flags`), zero-terminated in `buffer`.
    virtual TStatus GetDeviceString(uint32_t index, char* buffer, size_t size, uint32_t flags) = 0;
    virtual TStatus SetDataCharacteristics(uint8_t wordLength, uint8_t stopBits,
                                           uint8_t parity) = 0;
    virtual TStatus ClosePort() = 0;
    virtual TStatus SetDtr() = 0;
    virtual TStatus ClrDtr() = 0;
    virtual TStatus SetRts() = 0;
    virtual TStatus ClrRts() = 0;
    virtual TStatus Purge(uint32_t mask) = 0;
    virtual TStatus WriteBytes(const uint8_t* data, uint32_t length, uint32_t& written) = 0;
    // Reads what is there, up to `length` bytes; never waits for more.
    virtual TStatus ReadBytes(uint8_t* data, uint32_t length, uint32_t& read) = 0;
    virtual TStatus GetQueueStatus(uint32_t& count) = 0;
    virtual TStatus SetDivisor(uint16_t divisor);
    virtual TStatus GetModemStatus(uint32_t& status);
    virtual TStatus SetTimeouts(uint32_t readMs, uint32_t writeMs);
    virtual TStatus SetFlowControl(uint16_t flow, uint8_t xon, uint8_t xoff);
    virtual bool GetCommState(void* state);
    virtual bool SetCommState(void* state);
    virtual TStatus OpenByIndex(uint32_t index);
    virtual bool PortOpen() const = 0;

    // --- Time. A transport wakes WaitReadable as soon as input arrives; the default polls the
    // queue with 1 ms sleeps. Tests replace the clock.
    // True when at least one byte is waiting, waiting at most `ms` for it.
    virtual bool WaitReadable(uint32_t ms);
    virtual uint64_t TickMs() const;
    virtual void SleepMs(uint32_t ms);

    // --- Port operations.
    bool StartCommunication();
    bool CloseCommunication();
    bool RestartAdapteru();
    int32_t HubCount();
    // Why no adapter can be talked to, in words for the user, once HubCount found none or
    // StartCommunication failed: a D2XX library that cannot be loaded, no device with "KARDU"
    // in its description, or a port that cannot be opened.
    virtual std::string NoAdapterReason();
    // Every D2XX device with its serial number and description, whatever the port state.
    std::vector<TUsbDevice> ListDevices();
    uint32_t GetInCount();
    uint16_t ReadChar();
    bool ReadData(uint32_t Size);
    bool WriteBuf(uint8_t ACount);
    void Loguj(const std::string& AMessage);
    bool Terminated() const { return fTerminated.load(); }
    void SetTerminated(bool value) { fTerminated.store(value); }
    // Modem lines low before a close or the adapter's loader; lines high after it.
    void LinesLow();
    TStatus LinesHigh();
    bool PurgeCheck();

    // --- Framing and transactions.
    // Items - 1 with the frame in fBuf; -1 for a string that is refused (and logged to
    // "err.txt") or empty: nothing may be sent for it.
    int ParseCommandString(std::string_view cmd);
    bool SendFrame(std::string_view cmd);
    bool AdapterTransact(std::string_view cmd, uint32_t replyLength);
    bool PlatformTouch(uint8_t& Plat);
    // The reader's result byte, or kNoReply / kRefused when no reply could be read.
    static constexpr int kNoReply = -1;
    static constexpr int kRefused = -2;
    int tuxCommand(std::string_view cmd, TBuf& outBuf, int& ACount);
    uint8_t ReadTextData(TBuf& outBuf, int& ACount);
    rTux pigCommand(std::string_view AOrder, std::string& Reply);
    int32_t WWData(std::string_view cmd, TBuf& outBuf, size_t size);
    bool FlashTux(const std::string& AFileName);
    bool FlashTux(const std::string& AFileName, rTux& ATuxState, bool ALastLineTux);

    // --- Adapter services.
    std::string CisloAdapteru();
    bool ReadHwFw(uint8_t& Hw, uint8_t& Fw);
    bool AdapterPresent();

    // --- State.
    TBuf& Buffer() { return fBuf; }
    const TBuf& Buffer() const { return fBuf; }
    const std::string& Serial() const { return fSerial; }
    const std::string& Descriptor() const { return fDescriptor; }
    const std::string& LastCisloAdapteru() const { return fCisloAdapteru; }
    const std::array<uint8_t, 8>& ID() const { return fID; }
    rTux TuxState() const { return fTuxState; }
    // The reply buffer and count of the last pigCommand.
    const TBuf& TuxBuffer() const { return fOutBuf; }
    int TuxCount() const { return fTuxCount; }
    const TLinkConfig& Config() const { return fConfig; }
    uint16_t fRst_TimeOut = 200;
    std::vector<std::string> fTupoFirmware;

    // --- Events; each is called only when assigned.
    // Sets both OnMsg and OnMsgZal, as the owner expects.
    void SetOnMsg(TMsgEvent e) {
        OnMsg = e;
        OnMsgZal = std::move(e);
    }
    TMsgEvent OnMsg;
    TMsgEvent OnMsgZal;
    TBarEvent OnBar;
    TNotifyEvent OnHeart;
    TByteEvent OnByte;
    TByteEvent OnEndByte;
    TMsgEvent OnRestartAdapter;

    // --- Trace of every frame and reply, and of the link's diagnostic lines: to the developer
    // trace (core/trace.h) and to a sink of the owner's when one is set.
    void SetTraceSink(TTraceSink sink) { fTraceSink = std::move(sink); }
    bool TraceOn() const { return fTraceSink || nuvar::TraceOn(); }
    void Trace(std::string_view line);
    void TraceBytes(std::string_view what, const uint8_t* data, size_t n);
    // A failed system call: "what: " and the system's text for `err`.
    void TraceSysError(std::string_view what, int err);

protected:
    // Opens the adapter; true when a port is open afterwards.
    virtual bool DoStartCommunication() = 0;
    // Run on every successful opening: asks the chip and driver to pass on short replies at
    // once (latency timer, wake on arrival), tracing what was set. Nothing a transport cannot
    // do here is an error.
    virtual void ConfigureLowLatency() {}
    // Some bytes (`have`) are waiting but fewer than needed: waits at most `ms` for more. A
    // transport that cannot wake on more input naps.
    virtual void WaitMoreInput(uint32_t have, uint32_t ms);
    void MsgZal(const std::string& msg);
    // ClrRTS, ClrDTR, SetDTR, SetRTS with their reports, then the purge.
    void PulseModemLines();
    // True when at least `n` bytes are waiting before `deadline` (a TickMs value).
    bool WaitForCount(uint32_t n, uint64_t deadline);
    // Set by a D2XX opening that found no device to open: the state in which HubCount lists.
    bool fNoDeviceOpened = false;
    // Why the last opening failed (set by the transport; cleared when an opening starts and
    // when no device is listed).
    std::string fOpenProblem;
    std::string fSerial;
    std::string fDescriptor;
    TLinkConfig fConfig;

private:
    void ListInto(std::vector<TUsbDevice>* out, uint32_t count);
    bool WaitForInputUntil(uint64_t deadline);
    void WriteErrFile(const std::vector<std::string>& items);
    // 1 when a reply byte is waiting after the frame, else kNoReply or kRefused.
    int SendFrameCode(std::string_view cmd);
    int32_t StreamData(std::string_view cmd, TBuf& outBuf, size_t size);
    rTux JudgeReply(int r, std::string& Reply);

    TBuf fBuf{};
    TBuf fBuf2{};
    TBuf fOutBuf{};
    int fTuxCount = 0;
    std::array<uint8_t, 8> fID{};
    std::atomic<bool> fTerminated{false};
    std::string fCisloAdapteru;
    rTux fTuxState = xStart;
    TTraceSink fTraceSink;
};

// Reply text of a text reply: outBuf[0] up to the first CR, 127 or zero byte, at most 13151
// bytes.
std::string ReplyText(const TBuf& outBuf);
// The command string that passes logger command `text` to the logger through the adapter:
// "n+3;$55;$40;" + a "$XX;" item per character + "$0D".
std::string LoggerFrame(std::string_view text);

} // namespace nuvar
