/*
 * Builds the nuvar-cli command line on CLI11. Each row of the command table registers a
 * subcommand, then the global options are copied into every subcommand, and tracing starts once
 * parsing completes. Command callbacks run inside parse; they report their status through the
 * shared context's exitCode, which main returns, while parse errors and exceptions are mapped to
 * statuses 2 and 1. The helpers here parse day options, guard command bodies with those statuses,
 * report written files and count data rows; gCancel is raised by Ctrl+C.
 */
#include "cli/commands.h"
#include "cli/record_out.h"
#include "core/datetime.h"
#include "core/format.h"
#include "core/trace.h"
#include "store/settings.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <fstream>
#include <iostream>

namespace nuvar::cli {
// Set only by the SIGINT handler; atomic because the handler can run at any point in another flow
// of the program.
std::atomic<bool> gCancel{false};

TDateTime DayOption(const std::string& text, const std::string& option) {
    // Checks the shape first: ten characters, dashes at the fifth and eighth place and digits
    // elsewhere; "2024-02-30" has the shape but fails TryEncodeDate, so it throws too.
    const bool shape = text.size() == 10 && text[4] == '-' && text[7] == '-' &&
                       std::all_of(text.begin(), text.end(), [](char c) {
                           return c == '-' || std::isdigit(static_cast<unsigned char>(c));
                       });
    int y = 0, m = 0, d = 0;
    TDateTime day = 0;
    if (!shape || !TryParseInt(text.substr(0, 4), y) || !TryParseInt(text.substr(5, 2), m) ||
        !TryParseInt(text.substr(8, 2), d) || !TryEncodeDate(y, m, d, day))
        throw EUsageError(option + " needs a date YYYY-MM-DD, not \"" + text + "\"");
    return day;
}

int Guarded(const std::function<int()>& body) {
    // Usage errors exit with 2 and any other std::exception with 1, each with its message on
    // stderr; other thrown types pass through.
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

void ReportWritten(const std::vector<TWritten>& files, bool json, bool many) {
    const bool toStdout =
        std::any_of(files.begin(), files.end(), [](const TWritten& w) { return IsStdout(w.file); });
    // When any file is standard output, the report moves to stderr so it does not mix with the
    // data.
    std::ostream& out = toStdout ? std::cerr : std::cout;
    if (json) {
        TJson list = TJson::array();
        for (const auto& w : files)
            list.push_back(TJson{{"file", w.file}, {"rows", w.rows}});
        // Several files give an array and one gives a single object; files must not be empty here,
        // since at(0) needs a first entry.
        out << (many ? list : list.at(0)).dump(2) << "\n";
        return;
    }
    for (const auto& w : files)
        out << w.rows << (w.rows == 1 ? " row" : " rows") << " written to "
            << (IsStdout(w.file) ? "standard output" : w.file) << "\n";
}

size_t CountRows(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    size_t rows = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find_first_not_of(" \t\r") != std::string::npos) ++rows;
    return rows;
}

#ifndef NUVAR_HAVE_PLOT
void AddPlotCommand(CLI::App& app, TCliContext& ctx) {
    // Without the plot build the command still parses, accepting any extra arguments, and then
    // exits with 1 and a note.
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
using namespace nuvar;
using namespace nuvar::cli;

// One row of the command table: the subcommand name and the function that registers it on the app.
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
    {"merge", AddMergeCommand},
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
    {"config", AddConfigCommand},
};

// Help without the "{false}" that marks each "--no-" form of a yes/no pair.
class THelpFormatter : public CLI::Formatter {
public:
    std::string make_option_name(const CLI::Option* opt, bool positional) const override {
        std::string name = CLI::Formatter::make_option_name(opt, positional);
        // Removes every occurrence; 7 is the length of "{false}".
        for (size_t at; (at = name.find("{false}")) != std::string::npos;)
            name.erase(at, 7);
        return name;
    }
};

constexpr const char* kTraceHelp =
    "Append the developer trace (link, engine, simulator) to FILE; 1 or stderr: to stderr";

// --adapter, --ini and --trace work before and after the command: every command, nested ones
// too, takes them into the same context unless it declares its own.
void AddGlobalOptions(CLI::App& app, TCliContext& ctx, std::string& trace) {
    // Recurses through all subcommands; the options bind to the same variables as the top-level
    // ones, so a value given at any level ends up in ctx or trace.
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
        if (!sub->get_option_no_throw("--trace"))
            sub->add_option("--trace", trace, kTraceHelp)
                ->type_name("FILE")
                ->group("Global options");
        if (!sub->get_option_no_throw("--adapter"))
            sub->add_option("--adapter", ctx.adapter, "Adapter link: d2xx, com:N or sim[:SCENARIO]")
                ->group("Global options");
        if (!sub->get_option_no_throw("--ini"))
            sub->add_option("--ini", ctx.iniFile, "Settings file to use instead of the default one")
                ->check(CLI::ExistingFile)
                ->group("Global options");
        AddGlobalOptions(*sub, ctx, trace);
    }
}

// --trace beats NUVAR_TRACE, which beats the settings' Trace. A trace file asked for on the
// command line must open; one from elsewhere only warns, as the command does not need it.
void StartCliTrace(const std::string& option, const TCliContext& ctx) {
    std::string setting;
    // The settings file is read only when neither --trace nor the environment names a trace
    // target.
    if (option.empty() && TraceTargetFromEnvironment().empty())
        setting = (ctx.iniFile.empty() ? TIniLoad() : TIniLoad(ctx.iniFile)).Trace;
    std::string error;
    if (StartTrace(option, setting, &error)) return;
    // Thrown during parsing, so main treats it as a parse error and exits with 2.
    if (!option.empty()) throw CLI::ValidationError("--trace", error);
    std::cerr << error << "; no trace written\n";
}

extern "C" void OnInterrupt(int) {
    // Does nothing but store to the atomic flag.
    gCancel = true;
}
} // namespace

int main(int argc, char** argv) {
    CLI::App app{"nuvar-cli: download, set up and check QLR loggers through a QDX adapter"};
    // Exactly one subcommand must be given; its absence is the RequiredError handled below.
    app.require_subcommand(1);
    app.formatter(std::make_shared<THelpFormatter>());
    TCliContext ctx;
    app.add_option("--adapter", ctx.adapter, "Adapter link: d2xx, com:N or sim[:SCENARIO]");
    app.add_option("--ini", ctx.iniFile, "Settings file to use instead of the default one")
        ->check(CLI::ExistingFile);
    std::string trace;
    app.add_option("--trace", trace, kTraceHelp)->type_name("FILE");
    for (const auto& row : kCommands)
        row.add(app, ctx);
    // Must follow the command table, as it only reaches subcommands that already exist.
    AddGlobalOptions(app, ctx, trace);
    // Before any command runs.
    app.parse_complete_callback([&] { StartCliTrace(trace, ctx); });

    // Installed before parse, because the chosen command runs inside parse.
    std::signal(SIGINT, OnInterrupt);
    try {
        // Command callbacks run inside parse, so their exceptions reach the handlers below.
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
        // Other parse errors print CLI11's message; the status is 2 whatever exit returns.
        app.exit(e);
        return 2;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    // The status the command's callback left in the context, or its initial value.
    return ctx.exitCode;
}
