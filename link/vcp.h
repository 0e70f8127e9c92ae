// TVCP: the adapter link through the serial device of the adapter's USB chip (termios, raw,
// 8N1, no flow control, 500000 baud).
#pragma once

#include "link/d2xx_library.h"
#include "link/virt.h"

namespace nuvar {

// The serial driver's latency_timer attribute of the device at `devicePath` (its symbolic links
// followed, as udev names it under /dev/serial), in the sysfs tree at `sysRoot`; empty when the
// device has none (not an FTDI port, or no such device).
std::string LatencyTimerPath(const std::string& sysRoot, const std::string& devicePath);

struct TLatencyTimerResult {
    bool Set = false;  // the attribute holds `ms` now
    std::string Trace; // what was found and done, for the link's trace
};
// Sets the latency_timer file to `ms` when it holds another value.
TLatencyTimerResult SetLatencyTimerFile(const std::string& file, uint8_t ms);

class TVCP : public TVirt {
public:
    explicit TVCP(TLinkConfig config = {});
    ~TVCP() override;

    int32_t ComPort = -1;
    int32_t Baud = -1;

    // The device of ComPort: the configured pattern with "%d" replaced by the number, or the
    // pattern itself when it has no "%d".
    std::string DevicePath() const;

    TStatus GetDeviceCount(uint32_t& count, uint32_t flags = kListNumberOnly) override;
    TStatus GetDeviceString(uint32_t index, char* buffer, size_t size, uint32_t flags) override;
    TStatus SetDataCharacteristics(uint8_t wordLength, uint8_t stopBits, uint8_t parity) override;
    TStatus ClosePort() override;
    TStatus SetDtr() override;
    TStatus ClrDtr() override;
    TStatus SetRts() override;
    TStatus ClrRts() override;
    TStatus Purge(uint32_t mask) override;
    TStatus WriteBytes(const uint8_t* data, uint32_t length, uint32_t& written) override;
    TStatus ReadBytes(uint8_t* data, uint32_t length, uint32_t& read) override;
    TStatus GetQueueStatus(uint32_t& count) override;
    TStatus GetModemStatus(uint32_t& status) override;
    bool PortOpen() const override { return fFd >= 0; }
    bool WaitReadable(uint32_t ms) override;
    std::string NoAdapterReason() override;

    int Fd() const { return fFd; }

protected:
    bool DoStartCommunication() override;
    void ConfigureLowLatency() override;
    void WaitMoreInput(uint32_t have, uint32_t ms) override;

private:
    TStatus ModemLine(unsigned long request, int bit);
    // Traces the failed call on the device with errno's text; stIoError.
    TStatus SysError(const char* call);

    TD2xxLibrary& fLib;
    int fFd = -1;
};

} // namespace nuvar
