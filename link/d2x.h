// TD2X: the adapter link through the D2XX driver library.
#pragma once

#include "link/d2xx_library.h"
#include "link/virt.h"

#include <chrono>
#include <memory>

namespace nuvar {

class TD2X : public TVirt {
public:
    explicit TD2X(TLinkConfig config = {});
    ~TD2X() override;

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
    TStatus SetDivisor(uint16_t divisor) override;
    TStatus GetModemStatus(uint32_t& status) override;
    TStatus SetTimeouts(uint32_t readMs, uint32_t writeMs) override;
    TStatus SetFlowControl(uint16_t flow, uint8_t xon, uint8_t xoff) override;
    bool GetCommState(void* state) override;
    bool SetCommState(void* state) override;
    TStatus OpenByIndex(uint32_t index) override;
    bool PortOpen() const override { return fHandle != nullptr; }
    bool WaitReadable(uint32_t ms) override;
    std::string NoAdapterReason() override;
    // True while the library wakes us on received bytes (FT_SetEventNotification).
    bool WakesOnInput() const { return fEventsOn; }

    TD2xxLibrary& Library() { return fLib; }

protected:
    bool DoStartCommunication() override;
    void ConfigureLowLatency() override;
    void WaitMoreInput(uint32_t have, uint32_t ms) override;

private:
    using TClock = std::chrono::steady_clock;
    TStatus OnHandle(TD2xxLibrary::TEntry e);
    void SetLatencyTimer();
    void RegisterEvent();
    // True once more than `have` bytes are waiting, false at `ms` or when the queue cannot be
    // asked.
    bool WaitInput(uint32_t have, uint32_t ms);
    void WaitEvent(TClock::time_point until);

    TD2xxLibrary& fLib;
    void* fHandle = nullptr;
    // Registered with the library for the life of a handle; it never moves.
    std::unique_ptr<TD2xxEventHandle> fEvent;
    bool fEventsOn = false;
};

} // namespace nuvar
