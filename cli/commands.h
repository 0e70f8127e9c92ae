// nuvar-cli: one row per subcommand. Each command file adds its subcommand to the app and sets
// ctx.exitCode from its callback: 0 success, 1 a failure the user can act on, 2 bad usage.
#pragma once

#include <CLI/CLI.hpp>

#include <atomic>
#include <string>

namespace nuvar::cli {

struct TCliContext {
    std::string adapter; // d2xx | com:N | sim[:SCENARIO]; empty = from the settings
    std::string iniFile; // empty = the default settings file
    int exitCode = 0;
};

// Set by Ctrl+C; long commands check it before every exchange.
extern std::atomic<bool> gCancel;

using TAddCommand = void (*)(CLI::App& app, TCliContext& ctx);

void AddDecodeCommand(CLI::App& app, TCliContext& ctx);
void AddSummaryCommand(CLI::App& app, TCliContext& ctx);
void AddExportCommand(CLI::App& app, TCliContext& ctx);
void AddAverageCommand(CLI::App& app, TCliContext& ctx);
void AddCalibrateCommand(CLI::App& app, TCliContext& ctx);
void AddValidateCommand(CLI::App& app, TCliContext& ctx);
void AddFixTimeCommand(CLI::App& app, TCliContext& ctx);
void AddImportLogCommand(CLI::App& app, TCliContext& ctx);
void AddSimCommand(CLI::App& app, TCliContext& ctx);
void AddAdapterCommand(CLI::App& app, TCliContext& ctx);
void AddInfoCommand(CLI::App& app, TCliContext& ctx);
void AddDownloadCommand(CLI::App& app, TCliContext& ctx);
void AddSetCommand(CLI::App& app, TCliContext& ctx);
void AddUsbCheckCommand(CLI::App& app, TCliContext& ctx);
void AddFirmwareCommand(CLI::App& app, TCliContext& ctx);
void AddFlashLoggerCommand(CLI::App& app, TCliContext& ctx);
void AddFlashAdapterCommand(CLI::App& app, TCliContext& ctx);
void AddUpdateCheckCommand(CLI::App& app, TCliContext& ctx);

} // namespace nuvar::cli
