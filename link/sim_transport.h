// TSim: the adapter link to the simulated adapter in this process, for the demo mode and the
// engine's tests. It behaves towards TVirt exactly as the D2XX transport does.
#pragma once

#include "link/virt.h"
#include "sim/sim_bus.h"

#include <memory>

namespace nuvar {

class TSim : public TVirt {
public:
    explicit TSim(std::shared_ptr<sim::TSimBus> bus, TLinkConfig config = {});
    ~TSim() override;

    sim::TSimBus& Bus() { return *fBus; }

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
    bool PortOpen() const override { return fOpen; }
    bool WaitReadable(uint32_t ms) override;

protected:
    bool DoStartCommunication() override;
    // The simulated chip's latency timer, set low as on a real adapter.
    void ConfigureLowLatency() override;

private:
    // stOK when the port is open and the adapter still on the bus.
    TStatus Usable() const;

    std::shared_ptr<sim::TSimBus> fBus;
    bool fOpen = false;
};

} // namespace nuvar
