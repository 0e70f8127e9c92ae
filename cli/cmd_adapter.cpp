// adapter: the D2XX devices on the bus, then the adapter opened through the chosen link with
// its number and its hardware and firmware version.
#include "cli/commands.h"

#include "core/text.h"
#include "engine/readout.h"
#include "engine/thr.h"
#include "link/d2x.h"
#include "link/sim_transport.h"
#include "store/settings.h"

#include <nlohmann/json.hpp>

#include <iostream>
#include <memory>

namespace nuvar::cli {

namespace {

struct TAdapterArgs {
    bool json = false;
};

int RunAdapter(const TAdapterArgs& a, const TCliContext& ctx) {
    const TIniLoad ini = ctx.iniFile.empty() ? TIniLoad() : TIniLoad(ctx.iniFile);
    TLinkConfig config;
    config.D2xxLibrary = ini.D2xxLibrary;
    config.ComDevice = ini.ComDevice;

    std::vector<TUsbDevice> devices;
    auto devicesJson = [&] {
        auto list = nlohmann::ordered_json::array();
        for (const auto& d : devices)
            list.push_back({{"Serial", d.Serial}, {"Descriptor", d.Descriptor}});
        return list;
    };
    // With --json the answer is JSON also when there is no adapter to show.
    auto Fail = [&](const std::string& message) {
        if (a.json) {
            nlohmann::ordered_json j;
            j["found"] = false;
            j["error"] = message;
            j["devices"] = devicesJson();
            std::cout << j.dump(2) << "\n";
        } else {
            std::cerr << message << "\n";
        }
        return 1;
    };
    std::unique_ptr<TVirt> link;
    try {
        link = OpenAdapter(ctx.adapter, ini);
    } catch (const EUsageError& e) {
        std::cerr << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    // The D2XX listing, whichever link is used: it shows what is plugged in.
    if (auto* s = dynamic_cast<TSim*>(link.get()))
        devices = s->ListDevices();
    else
        devices = TD2X(config).ListDevices();

    // As the engine starts its adapter: count, reopen, then ask number and version.
    std::string number;
    uint8_t hw = 0, fw = 0;
    try {
        if (link->HubCount() <= 0) return Fail(NoAdapterText(link->NoAdapterReason()));
        link->CloseCommunication();
        link->SleepMs(5);
        if (!link->StartCommunication()) return Fail(NoAdapterText(link->NoAdapterReason()));
        number = link->CisloAdapteru();
        if (number.empty()) {
            const std::string why = link->NoAdapterReason();
            link->CloseCommunication();
            return Fail(NoAdapterText(why));
        }
        const bool versionRead = link->ReadHwFw(hw, fw);
        link->CloseCommunication();
        if (!versionRead) return Fail("Cannot read the adapter's version");
    } catch (const std::exception& e) {
        return Fail(e.what());
    }

    if (a.json) {
        nlohmann::ordered_json j;
        j["found"] = true;
        j["devices"] = devicesJson();
        j["CisloAdapteru"] = number;
        j["AdapterHW"] = hw;
        j["AdapterFw"] = fw;
        std::cout << j.dump(2) << "\n";
        return 0;
    }
    std::vector<TInfoField> lines{{"USB devices", std::to_string(devices.size())}};
    for (const auto& d : devices)
        lines.push_back({"", d.Serial + "  " + d.Descriptor});
    lines.push_back({"Adapter number", number});
    lines.push_back({"Hardware", "$" + ByteToHex(hw)});
    lines.push_back({"Firmware", "$" + ByteToHex(fw)});
    std::cout << InfoFieldLines(lines);
    return 0;
}

} // namespace

void AddAdapterCommand(CLI::App& app, TCliContext& ctx) {
    auto args = std::make_shared<TAdapterArgs>();
    auto* sub = app.add_subcommand(
        "adapter", "List the D2XX devices and show the adapter's number and version");
    // Also here, so that they may follow the command name.
    sub->add_option("--adapter", ctx.adapter, "Adapter link: d2xx, com:N or sim[:SCENARIO]");
    sub->add_option("--ini", ctx.iniFile, "Settings file to use instead of the default one")
        ->check(CLI::ExistingFile);
    sub->add_flag("--json", args->json, "Machine-readable output");
    sub->callback([args, &ctx] { ctx.exitCode = RunAdapter(*args, ctx); });
}

} // namespace nuvar::cli
