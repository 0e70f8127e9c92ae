#include "cli/commands.h"

#include <csignal>
#include <iostream>

namespace nuvar::cli {
std::atomic<bool> gCancel{false};

int Guarded(const std::function<int()>& body) {
    try {
        return body();
    } catch (const EUsageError& e) {
        std::cerr << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}

#ifndef NUVAR_HAVE_PLOT
void AddPlotCommand(CLI::App& app, TCliContext& ctx) {
    app.add_subcommand("plot", "Draw the graph of a data file (needs the GUI build)")
        ->allow_extras()
        ->callback([&ctx] {
            std::cerr << "plot: this nuvar-cli was built without the GUI (Qt); pictures need it\n";
            ctx.exitCode = 1;
        });
}
#endif
} // namespace nuvar::cli

namespace {
using namespace nuvar::cli;

struct TCommandRow {
    const char* name;
    TAddCommand add;
};

// The command table: add a row per subcommand.
constexpr TCommandRow kCommands[] = {
    {"decode", AddDecodeCommand},
    {"summary", AddSummaryCommand},
    {"export", AddExportCommand},
    {"average", AddAverageCommand},
    {"calibrate", AddCalibrateCommand},
    {"validate", AddValidateCommand},
    {"fix-time", AddFixTimeCommand},
    {"import-log", AddImportLogCommand},
    {"sim", AddSimCommand},
    {"adapter", AddAdapterCommand},
    {"info", AddInfoCommand},
    {"download", AddDownloadCommand},
    {"set", AddSetCommand},
    {"usb-check", AddUsbCheckCommand},
    {"firmware-info", AddFirmwareCommand},
    {"flash-logger", AddFlashLoggerCommand},
    {"flash-adapter", AddFlashAdapterCommand},
    {"update-check", AddUpdateCheckCommand},
    {"monitor", AddMonitorCommand},
    {"nbiot", AddNbiotCommand},
    {"production", AddProductionCommand},
    {"report", AddReportCommand},
    {"plot", AddPlotCommand},
};

extern "C" void OnInterrupt(int) {
    gCancel = true;
}
} // namespace

int main(int argc, char** argv) {
    CLI::App app{"nuvar-cli: download, set up and check QLR loggers through a QDX adapter"};
    app.require_subcommand(1);
    TCliContext ctx;
    app.add_option("--adapter", ctx.adapter, "Adapter link: d2xx, com:N or sim[:SCENARIO]");
    app.add_option("--ini", ctx.iniFile, "Settings file to use instead of the default one")
        ->check(CLI::ExistingFile);
    for (const auto& row : kCommands)
        row.add(app, ctx);

    std::signal(SIGINT, OnInterrupt);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // A mistyped command is left over as an extra word: name it rather than asking for one.
        if (dynamic_cast<const CLI::RequiredError*>(&e) && app.get_subcommands().empty() &&
            !app.remaining().empty()) {
            std::cerr << "Unknown command: " << app.remaining().front()
                      << " (see --help for the commands)\n";
            return 2;
        }
        app.exit(e);
        return 2;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return ctx.exitCode;
}
