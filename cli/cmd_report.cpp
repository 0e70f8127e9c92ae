// report: the field day from the download history of the save folder. Every logger downloaded
// on the day, problems first (not complete, a gap since its last download, a large clock drift,
// a low battery), with how each download follows the one before.
#include "cli/commands.h"
#include "cli/history_out.h"

#include "core/datetime.h"
#include "core/format.h"
#include "core/paths.h"
#include "engine/engine_format.h"
#include "engine/history.h"
#include "store/settings.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <memory>

namespace nuvar::cli {

namespace {

// Options of the report subcommand, filled in by the parser before RunReport runs. An empty day
// means today, and an empty saveFolder means the folder from the settings.
struct TReportArgs {
    std::string day;
    std::string saveFolder;
    bool json = false;
};

// The save folder a download with the same settings and options uses.
std::string ReportFolder(const TReportArgs& a, const TCliContext& ctx) {
    // When no settings file was named on the command line, the default settings are loaded.
    const TIniLoad ini = ctx.iniFile.empty() ? TIniLoad() : TIniLoad(ctx.iniFile);
    std::string folder = a.saveFolder.empty() ? ini.SaveFolder : a.saveFolder;
    // A relative folder is made absolute against the working directory, so the history path that
    // is read is the same one that is printed. If that conversion fails, the relative text is
    // kept.
    if (!folder.empty() && folder.front() != '/') {
        std::error_code ec;
        const auto abs = std::filesystem::absolute(folder, ec);
        if (!ec) folder = abs.string();
    }
    // When neither the option nor the settings give a folder, the data directory is used.
    return folder.empty() ? Paths::DataDir() : folder;
}

// Empty text gives today: the floor of the local now drops the time-of-day fraction, leaving the
// start of the day. Any other text goes through DayOption, with the option name for its error
// message.
TDateTime ReportDay(const std::string& text) {
    if (text.empty()) return std::floor(NowLocal());
    return DayOption(text, "--day");
}

std::string DriftWords(const THistoryComparison& c) {
    return c.driftPerDay
               ? Fmt("clock drift %+.1f s/day", std::round(*c.driftPerDay * 10) / 10 + 0.0)
               : std::string("clock drift unknown");
}

// The separator goes before an item only when the text so far is not empty. So {"a","b"} with ", "
// gives "a, b", an empty list gives "", and an empty first item drops the separator that would
// follow it.
std::string Joined(const std::vector<std::string>& texts, const char* sep) {
    std::string out;
    for (const auto& t : texts)
        out += (out.empty() ? "" : sep) + t;
    return out;
}

int RunReport(const TReportArgs& a, const TCliContext& ctx) {
    const TDateTime day = ReportDay(a.day);
    const std::string dayText = FormatDateTime("yyyy-mm-dd", day);
    const std::string file = HistoryFile(ReportFolder(a, ctx));
    // History lines that could not be read are named on stderr and left out; the report still runs
    // on the remaining entries.
    const THistoryRead read = ReadHistory(file);
    for (const auto& s : read.skipped)
        std::cerr << file << ": " << s << ", skipped" << std::endl;
    // DayReport is given HistoryLocalTime so that each entry's stamp is matched against the day in
    // local time.
    const std::vector<TDayRow> rows = DayReport(read.entries, day, HistoryLocalTime);

    // JSON is written even when no row matched: the loggers array is then empty, and the exit
    // status is 0 as in text mode.
    if (a.json) {
        TJson j;
        j["day"] = dayText;
        j["history_file"] = file;
        j["skipped_lines"] = read.skipped;
        j["loggers"] = TJson::array();
        for (const auto& r : rows) {
            TJson l = EntryJson(r.entry);
            l["local_time"] = FormatDateTime("hh:nn:ss", HistoryLocalTime(r.entry.when));
            l["since_last_download"] = ComparisonJson(r.comparison);
            l["problems"] = r.problems;
            j["loggers"].push_back(std::move(l));
        }
        std::cout << j.dump(2) << std::endl;
        return 0;
    }
    if (rows.empty()) {
        std::cout << "No logger was downloaded on " << dayText << " (" << file << ")" << std::endl;
        return 0;
    }
    // The count of rows with at least one problem, shown in the heading line.
    const auto withProblems = std::count_if(rows.begin(), rows.end(),
                                            [](const TDayRow& r) { return !r.problems.empty(); });
    // The plural is chosen from the count: "1 download", but "3 downloads".
    std::cout << "Field day " << dayText << ": " << rows.size() << " download"
              << (rows.size() == 1 ? "" : "s") << ", " << withProblems << " with problems\n";
    for (const auto& r : rows) {
        const THistoryEntry& e = r.entry;
        std::cout << "\n"
                  << FormatDateTime("hh:nn", HistoryLocalTime(e.when)) << "  " << e.serial << "  "
                  << e.kind << "  " << e.records << " records, "
                  << (e.complete ? "complete" : "NOT COMPLETE")
                  << (r.problems.empty() ? "" : "  [" + Joined(r.problems, ", ") + "]") << "\n"
                  << "  " << ContinuityText(r.comparison) << "; " << DriftWords(r.comparison);
        // A negative battery value stands for unknown and is left out of the line.
        if (e.battery >= 0) std::cout << "; battery " << e.battery << " %";
        std::cout << "\n";
        for (const auto& c : e.changes)
            std::cout << "  " << c << "\n";
        // The data file line appears only when the history entry names one.
        if (!e.dataFile.empty()) std::cout << "  " << e.dataFile << "\n";
    }
    std::cout.flush();
    return 0;
}

} // namespace

// The options live in a shared_ptr because the callback runs after this function has returned. ctx
// is captured by reference, so it must outlive parsing. Guarded wraps the run, and its result
// becomes ctx.exitCode.
void AddReportCommand(CLI::App& app, TCliContext& ctx) {
    auto args = std::make_shared<TReportArgs>();
    auto* c = app.add_subcommand(
        "report", "List the loggers downloaded on a day from the download history, problems first");
    c->footer("The history is the file " + std::string(kHistoryFileName) +
              " in the save folder; every download adds a line to it.");
    c->add_option("--day", args->day, "The day (YYYY-MM-DD, local time); default today");
    c->add_option("--save-folder", args->saveFolder,
                  "Folder of the data files and the history (default: the settings' folder)");
    c->add_flag("--json", args->json, "Machine-readable output");
    c->callback([args, &ctx] { ctx.exitCode = Guarded([&] { return RunReport(*args, ctx); }); });
}

} // namespace nuvar::cli
