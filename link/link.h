// The one place that picks the transport of the adapter link.
#pragma once

#include "link/virt.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace nuvar {

// A negative port number gives the D2XX link; zero or positive the serial link on that port.
std::unique_ptr<TVirt> CreateLink(int32_t comPort, const TLinkConfig& config = {});

// Where the adapter is: a choice as the user gives it ("d2xx", "com:N", "sim[:SCENARIO]"); without
// one the settings' simulator scenario, else their port.
struct TLinkChoice {
    std::string Adapter;   // empty: from the settings
    int32_t ComPort = -1;  // the settings' port
    std::string Simulator; // the settings' scenario; empty: no simulator
    TLinkConfig Config;
    // A simulator without timing of its own runs at the pace of the wire: a demo that downloads
    // in an instant would not show what a download looks like.
    bool SimulatorAtWirePace = false;
};

// A choice that names no transport, or a scenario that cannot be read.
struct ELinkChoice : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::unique_ptr<TVirt> OpenLink(const TLinkChoice& choice);

} // namespace nuvar
