// The adapter link a command asked for with --adapter, or the one the settings name.
#include "cli/commands.h"

#include "core/format.h"
#include "link/link.h"
#include "link/sim_transport.h"
#include "sim/sim_bus.h"
#include "store/settings.h"

namespace nuvar::cli {

// "d2xx", "com:N", "sim[:SCENARIO]"; empty: the settings' simulator, else their port.
std::unique_ptr<TVirt> OpenAdapter(const std::string& choice, const TIniLoad& ini) {
    TLinkConfig config;
    config.D2xxLibrary = ini.D2xxLibrary;
    config.ComDevice = ini.ComDevice;
    std::string c = choice;
    if (c.empty() && !ini.Simulator.empty()) c = "sim:" + ini.Simulator;
    if (c.empty()) return CreateLink(ini.ComPort, config);
    if (c == "d2xx") return CreateLink(-1, config);
    if (c.rfind("com:", 0) == 0) {
        int port = 0;
        if (!TryParseInt(c.substr(4), port) || port < 0)
            throw EUsageError("--adapter com:N needs a port number, not \"" + c.substr(4) + "\"");
        return CreateLink(port, config);
    }
    if (c == "sim" || c.rfind("sim:", 0) == 0) {
        const std::string scenario = c.size() > 4 ? c.substr(4) : "demo";
        try {
            return std::make_unique<TSim>(sim::TSimBus::FromName(scenario), config);
        } catch (const std::exception& e) {
            throw EUsageError(e.what());
        }
    }
    throw EUsageError("--adapter must be d2xx, com:N or sim[:SCENARIO], not \"" + c + "\"");
}

} // namespace nuvar::cli
