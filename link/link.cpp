/*
 * Turns the user's or the settings' choice of adapter into a transport behind TVirt. OpenLink
 * folds the choice into one string and dispatches on it. No choice uses the settings' port through
 * CreateLink, "d2xx" and "com:N" also go through CreateLink, and "sim" or "sim:NAME" build a
 * simulated bus. Anything else throws ELinkChoice.
 */
#include "link/link.h"

#include "core/format.h"
#include "link/d2x.h"
#include "link/sim_transport.h"
#include "link/vcp.h"
#include "sim/sim_bus.h"

namespace nuvar {

std::unique_ptr<TVirt> CreateLink(int32_t comPort, const TLinkConfig& config) {
    if (comPort < 0) return std::make_unique<TD2X>(config);
    auto link = std::make_unique<TVCP>(config);
    link->ComPort = comPort;
    return link;
}

std::unique_ptr<TVirt> OpenLink(const TLinkChoice& choice) {
    std::string c = choice.Adapter;
    // An explicit Adapter wins over the settings' simulator; a settings scenario is rewritten as
    // "sim:NAME" so both cases share the parsing below.
    if (c.empty() && !choice.Simulator.empty()) c = "sim:" + choice.Simulator;
    if (c.empty()) return CreateLink(choice.ComPort, choice.Config);
    if (c == "d2xx") return CreateLink(-1, choice.Config);
    if (c.starts_with("com:")) {
        int port = 0;
        if (!TryParseInt(c.substr(4), port) || port < 0)
            throw ELinkChoice("--adapter com:N needs a port number, not \"" + c.substr(4) + "\"");
        return CreateLink(port, choice.Config);
    }
    if (c == "sim" || c.starts_with("sim:")) {
        // Both "sim" and "sim:" give the "demo" scenario.
        const std::string scenario = c.size() > 4 ? c.substr(4) : "demo";
        try {
            std::shared_ptr<sim::TSimBus> bus = sim::TSimBus::FromName(scenario);
            if (choice.SimulatorAtWirePace && !bus->Scenario().Timing.Enabled) {
                sim::TSimTiming t;
                t.Enabled = true;
                t.LatencyMs = 5;
                bus->SetTiming(t);
            }
            return std::make_unique<TSim>(bus, choice.Config);
        } catch (const std::exception& e) {
            // Rethrown as ELinkChoice, so callers catch a single type for every bad choice.
            throw ELinkChoice(e.what());
        }
    }
    throw ELinkChoice("--adapter must be d2xx, com:N or sim[:SCENARIO], not \"" + c + "\"");
}

} // namespace nuvar
