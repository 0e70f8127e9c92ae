// nuvar-cli: one row per subcommand. Each command file adds its subcommand to the app and sets
// ctx.exitCode from its callback: 0 success, 1 a failure the user can act on, 2 bad usage.
#pragma once

#include "core/types.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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

// A yes/no option and its "--no-" twin, e.g. "--set-time,!--no-set-time". The last one given
// wins; neither leaves the value empty, so the settings' default stays in force.
inline CLI::Option* AddYesNo(CLI::App* app, const std::string& names, std::optional<bool>& value,
                             const std::string& help) {
    return app
        ->add_flag_function(
            names, [&value](std::int64_t count) { value = count > 0; }, help)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// "--out -": the data goes to standard output and every message to stderr.
inline bool IsStdout(const std::string& out) {
    return out == "-";
}

// One file a command wrote and its rows (records, for a picture).
struct TWritten {
    std::string file; // "-": standard output
    size_t rows = 0;
};

// Says what a command wrote: "N rows written to FILE" lines, or with json one object per file
// (an array when `many`). On stderr when the data itself went to stdout.
void ReportWritten(const std::vector<TWritten>& files, bool json, bool many);

// Data lines of a written text file: its non-blank lines.
size_t CountRows(const std::string& path);

// "YYYY-MM-DD" and nothing else, as the day it names; else a usage error naming the option.
TDateTime DayOption(const std::string& text, const std::string& option);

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
void AddMergeCommand(CLI::App& app, TCliContext& ctx);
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
void AddConfigCommand(CLI::App& app, TCliContext& ctx);
void AddReportCommand(CLI::App& app, TCliContext& ctx);
// Built with the GUI only; without it "plot" says so.
void AddPlotCommand(CLI::App& app, TCliContext& ctx);

} // namespace nuvar::cli
