// TD2X: the adapter link through the D2XX driver library.
#pragma once

#include "link/d2xx_library.h"
#include "link/virt.h"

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
    std::string NoAdapterReason() override;

    TD2xxLibrary& Library() { return fLib; }

protected:
    bool DoStartCommunication() override;

private:
    TStatus OnHandle(TD2xxLibrary::TEntry e);

    TD2xxLibrary& fLib;
    void* fHandle = nullptr;
};

} // namespace nuvar
