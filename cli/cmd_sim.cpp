// sim: the simulated QDX adapter with QLR loggers, for demos, training and tests. Shows the
// scenarios, the expected data-file lines, and serves the adapter on a pseudo-terminal.
#include "cli/commands.h"

#include "core/datetime.h"
#include "core/trace.h"
#include "sim/logger.h"
#include "sim/pty_door.h"
#include "sim/sim_bus.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>

namespace nuvar::cli {

namespace {

// Options of sim. The modes are tried in a fixed order: list, show, ground truth, pty, then the
// summary. logger is a zero-based index that is checked against the scenario only in ground-truth
// mode.
struct TSimArgs {
    std::string scenario;
    bool pty = false;
    bool trace = false;
    bool list = false;
    bool show = false;
    bool groundTruth = false;
    bool fromBookmark = false;
    int logger = 0;
    bool json = false;
};

// Formats an address as a dollar sign and at least six upper-case hex digits: 0x1A2B gives
// "$001A2B". The 16-byte buffer holds up to eight digits plus the sign and the terminator.
std::string Hex6(uint32_t a) {
    char b[16];
    std::snprintf(b, sizeof b, "$%06X", a);
    return b;
}

// Reads each logger only inside WithLogger's callback, never through a held reference. "cells" is
// the end pointer divided by 8, so an end of $000040 (64) gives 8 cells.
nlohmann::json Summary(sim::TSimBus& bus) {
    nlohmann::json j;
    const auto& sc = bus.Scenario();
    j["scenario"] = sc.Name;
    j["adapter"] = {
        {"description", sc.Adapter.Description}, {"hw", sc.Adapter.Hw}, {"fw", sc.Adapter.Fw}};
    j["loggers"] = nlohmann::json::array();
    for (int i = 0; i < bus.LoggerCount(); ++i) {
        bus.WithLogger(i, [&](sim::TSimLogger& lg) {
            j["loggers"].push_back({{"kind", sim::KindName(lg.Kind())},
                                    {"serial", lg.Serial()},
                                    {"header", lg.Header()},
                                    {"end", Hex6(lg.EndPointer())},
                                    {"bookmark", Hex6(lg.Bookmark())},
                                    {"cells", lg.EndPointer() / 8}});
        });
    }
    return j;
}

// The first mode flag that is set decides what runs; any other mode flags are ignored.
int RunSim(const TSimArgs& a) {
    if (a.list) {
        const auto names = sim::BuiltinScenarioNames();
        if (a.json) {
            std::cout << nlohmann::json(names).dump() << "\n";
        } else {
            for (const auto& n : names) {
                const std::string text = sim::BuiltinScenarioText(n);
                // The text after a scenario's first two characters, up to its first newline,
                // serves as the list description. With no newline, npos makes substr take the rest
                // of the text.
                std::cout << n << "\t" << text.substr(2, text.find('\n') - 2) << "\n";
            }
        }
        return 0;
    }
    if (a.show) {
        // --show without --scenario shows the "demo" scenario. An unknown name yields empty text,
        // which gives exit status 1.
        const std::string text = sim::BuiltinScenarioText(a.scenario.empty() ? "demo" : a.scenario);
        if (text.empty()) {
            std::cerr << "No built-in scenario \"" << a.scenario << "\"\n";
            return 1;
        }
        std::cout << text;
        return 0;
    }
    std::unique_ptr<sim::TSimBus> bus;
    try {
        // Any exception from building the bus is printed on stderr and gives exit status 1.
        bus = sim::TSimBus::FromName(a.scenario);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    // Tracing goes to stderr, so stdout keeps only the output of the chosen mode.
    if (a.trace) SetTraceTarget("stderr");
    if (a.groundTruth) {
        // The index is checked before GroundTruth is called, so an out-of-range --logger stops
        // with exit status 1.
        if (a.logger < 0 || a.logger >= bus->LoggerCount()) {
            std::cerr << "The scenario has no logger " << a.logger << "\n";
            return 1;
        }
        for (const auto& line : bus->GroundTruth(a.logger, a.fromBookmark))
            std::cout << line << "\r\n";
        return 0;
    }
    if (a.pty) {
        try {
            sim::TSimPty pty(*bus);
            // The path goes alone to stdout and is flushed by endl, so a script reading stdout has
            // it before Run blocks. The hint for people goes to stderr.
            std::cout << pty.Path() << std::endl;
            std::cerr << "Simulated adapter on " << pty.Path()
                      << " (use it as [ADAPTER] COMDEVICE); Ctrl+C stops it.\n";
            // Run serves the pseudo-terminal until gCancel is set; exceptions from it end the
            // command with exit status 1.
            pty.Run(gCancel);
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
            return 1;
        }
        return 0;
    }
    // The text output reads its values back out of the JSON summary, so both outputs show the same
    // values.
    const auto j = Summary(*bus);
    if (a.json) {
        std::cout << j.dump(2) << "\n";
    } else {
        std::cout << "Scenario " << j["scenario"].get<std::string>() << "\n";
        for (const auto& l : j["loggers"])
            std::cout << "  " << l["serial"].get<std::string>() << "  "
                      << l["kind"].get<std::string>() << "  cells " << l["cells"].get<uint32_t>()
                      << "  end " << l["end"].get<std::string>() << "  bookmark "
                      << l["bookmark"].get<std::string>() << "\n";
    }
    return 0;
}

} // namespace

// RunSim's result becomes the exit code directly. Exceptions it does not catch itself are not
// turned into a status here.
void AddSimCommand(CLI::App& app, TCliContext& ctx) {
    auto args = std::make_shared<TSimArgs>();
    auto* sub = app.add_subcommand(
        "sim", "Simulated QDX adapter and QLR loggers: scenarios, expected data, a serial device");
    sub->add_option("--scenario", args->scenario,
                    "Built-in scenario name or scenario file (default: demo)");
    sub->add_flag("--pty", args->pty,
                  "Serve the adapter on a pseudo-terminal and print its path; runs until Ctrl+C");
    sub->add_flag("--trace", args->trace, "Trace every frame and reply on stderr");
    sub->add_flag("--list", args->list, "List the built-in scenarios");
    sub->add_flag("--show", args->show, "Print the text of a built-in scenario");
    sub->add_flag("--ground-truth", args->groundTruth,
                  "Print the data-file lines a full download of the logger gives");
    sub->add_flag("--bookmark", args->fromBookmark,
                  "With --ground-truth: the lines of a download from the bookmark");
    sub->add_option("--logger", args->logger, "With --ground-truth: the logger (from 0)");
    sub->add_flag("--json", args->json, "Machine-readable output");
    sub->callback([args, &ctx] { ctx.exitCode = RunSim(*args); });
}

} // namespace nuvar::cli
