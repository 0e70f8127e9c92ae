// The pseudo-terminal door of the simulator: a serial device that the COM transport can open
// (`[ADAPTER] COMDEVICE` = the printed path), with the simulated adapter behind it.
#pragma once

#include "sim/sim_bus.h"

#include <atomic>
#include <string>

namespace nuvar::sim {

class TSimPty {
public:
    // Opens the pseudo-terminal; throws std::runtime_error when the system has none.
    explicit TSimPty(TSimBus& bus);
    ~TSimPty();
    TSimPty(const TSimPty&) = delete;
    TSimPty& operator=(const TSimPty&) = delete;

    const std::string& Path() const { return fPath; }
    // Passes bytes both ways until `stop` is set. A client that closes and opens the device
    // again restarts the adapter, as reopening the real port does.
    void Run(const std::atomic<bool>& stop);

private:
    TSimBus& fBus;
    int fMaster = -1;
    std::string fPath;
};

} // namespace nuvar::sim
