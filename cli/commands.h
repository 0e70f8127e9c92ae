// nuvar-cli: one row per subcommand. Each command file adds its subcommand to the app and sets
// ctx.exitCode from its callback: 0 success, 1 a failure the user can act on, 2 bad usage.
#pragma once

#include <CLI/CLI.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace nuvar {
class TVirt;
class TIniLoad;
} // namespace nuvar

namespace nuvar::cli {

struct TCliContext {
    std::string adapter; // d2xx | com:N | sim[:SCENARIO]; empty = from the settings
    std::string iniFile; // empty = the default settings file
    int exitCode = 0;
};

// Bad usage found after parsing: exit status 2.
struct EUsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Runs a command body: its message on stderr and 2 for EUsageError, 1 for any other exception.
int Guarded(const std::function<int()>& body);

// "d2xx", "com:N", "sim[:SCENARIO]"; empty: the settings' simulator, else their port. Bad
// choices throw EUsageError.
std::unique_ptr<TVirt> OpenAdapter(const std::string& choice, const TIniLoad& ini);

// A number of seconds, 0 or more. CLI::NonNegativeNumber would name its upper bound in the
// error, a number of 300 digits.
inline const CLI::Validator& Seconds() {
    static const CLI::Validator v(
        [](std::string& text) {
            double d = 0;
            if (!CLI::detail::lexical_cast(text, d) || !(d >= 0))
                return "needs a number of seconds, 0 or more, not \"" + text + "\"";
            return std::string();
        },
        "NONNEGATIVE");
    return v;
}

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
void AddMonitorCommand(CLI::App& app, TCliContext& ctx);
void AddNbiotCommand(CLI::App& app, TCliContext& ctx);
void AddProductionCommand(CLI::App& app, TCliContext& ctx);
void AddReportCommand(CLI::App& app, TCliContext& ctx);
// Built with the GUI only; without it "plot" says so.
void AddPlotCommand(CLI::App& app, TCliContext& ctx);

} // namespace nuvar::cli
