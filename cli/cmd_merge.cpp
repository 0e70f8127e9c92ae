// merge: the data files of one logger joined into one data file, with a report of what was
// dropped, what disagrees and where records are missing.
#include "cli/commands.h"
#include "cli/record_out.h"

#include "core/datetime.h"
#include "core/paths.h"
#include "store/settings.h"
#include "viewer/merge.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>

namespace fs = std::filesystem;

namespace nuvar::cli {

namespace {

// Parsed options of merge: input files (or one serial), output path, JSON report, and whether an
// existing output may be overwritten.
struct TMergeArgs {
    std::vector<std::string> inputs;
    std::string out;
    bool json = false;
    bool force = false;
};

// True for exactly eight ASCII digits: "12345678" passes, while "1234567" and "1234567a" do not.
bool IsSerial(const std::string& s) {
    return s.size() == 8 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Where downloads put their files: the settings' save folder, else the data folder.
std::string SaveFolderOf(const TCliContext& ctx) {
    // A relative save folder is made absolute and normalized against the current directory. If
    // that fails, the folder is returned as written in the settings.
    const TIniLoad ini = ctx.iniFile.empty() ? TIniLoad() : TIniLoad(ctx.iniFile);
    std::string folder = ini.SaveFolder;
    if (folder.empty()) return Paths::DataDir();
    std::error_code ec;
    const auto abs = fs::absolute(folder, ec);
    return ec ? folder : abs.lexically_normal().string();
}

// The serial's data files in the save folder, by name; the output itself is not an input.
std::vector<std::string> FilesOfSerial(const TCliContext& ctx, const std::string& serial,
                                       const std::string& out) {
    const std::string folder = SaveFolderOf(ctx);
    std::error_code ec;
    // A missing save folder is an error rather than an empty result.
    if (!fs::is_directory(folder, ec)) throw std::runtime_error("No such save folder: " + folder);
    std::vector<std::string> files;
    // Serial 12345678 matches files named data_12345678_*.csv.
    const std::string prefix = "data_" + serial + "_";
    fs::directory_iterator it(folder, ec);
    if (ec) throw std::runtime_error("Cannot list the save folder " + folder + ": " + ec.message());
    for (const auto& e : it) {
        const std::string name = e.path().filename().string();
        std::error_code fileEc;
        // An entry whose status cannot be read is skipped like any other non-file.
        if (!e.is_regular_file(fileEc) || !name.starts_with(prefix) || !name.ends_with(".csv"))
            continue;
        // When the output does not exist yet, equivalent() fails into fileEc and returns false, so
        // the file stays an input.
        if (fs::equivalent(e.path(), out, fileEc)) continue;
        files.push_back(e.path().string());
    }
    if (files.empty())
        throw std::runtime_error("No data files of serial " + serial + " (data_" + serial +
                                 "_*.csv) in " + folder);
    // All entries come from one folder, so sorting full paths sorts by file name.
    std::sort(files.begin(), files.end());
    return files;
}

// Location of a line as "file:line", used in both the text and the JSON reports.
std::string Place(const TLinePlace& p) {
    return p.file + ":" + std::to_string(p.line);
}

std::string Time(TDateTime t) {
    return FormatDateTime("yyyy-mm-dd hh:nn:ss", t);
}

// The largest whole unit is picked: 3600 gives "1 h", 120 gives "2 min", 90 gives "90 s". Zero
// gives "0 h".
std::string Duration(int64_t seconds) {
    if (seconds % 3600 == 0) return std::to_string(seconds / 3600) + " h";
    if (seconds % 60 == 0) return std::to_string(seconds / 60) + " min";
    return std::to_string(seconds) + " s";
}

// Builds the JSON report. It lists every conflict, gap and damaged line, where the text report
// shows only the first damaged lines.
TJson ReportJson(const TMergeReport& r, const std::string& out,
                 const std::vector<std::string>& inputs) {
    TJson j;
    j["out"] = out;
    j["inputs"] = inputs;
    j["serial"] = r.serial;
    j["devType"] = std::string(EnumName(r.kind));
    j["records"] = r.records;
    j["rows"] = r.rows;
    j["duplicatesDropped"] = r.duplicates;
    j["first"] = DateTimeJson(r.first);
    j["last"] = DateTimeJson(r.last);
    j["stepSeconds"] = r.stepSeconds;
    TJson conflicts = TJson::array();
    for (const auto& c : r.conflicts) {
        TJson lines = TJson::array();
        for (const auto& l : c.lines)
            lines.push_back(Place(l));
        conflicts.push_back({{"time", DateTimeJson(c.time)}, {"lines", lines}});
    }
    j["conflicts"] = conflicts;
    TJson gaps = TJson::array();
    for (const auto& g : r.gaps)
        gaps.push_back(
            {{"from", DateTimeJson(g.from)}, {"to", DateTimeJson(g.to)}, {"missing", g.missing}});
    j["gaps"] = gaps;
    TJson damaged = TJson::array();
    for (const auto& d : r.damaged)
        damaged.push_back({{"file", d.place.file},
                           {"line", d.place.line},
                           {"reason", d.reason},
                           {"text", d.text}});
    j["damaged"] = damaged;
    j["warnings"] = r.warnings;
    return j;
}

void PrintReport(const TMergeReport& r, const std::string& out) {
    std::printf("Wrote %s: %zu rows from %zu files (%zu records)%s\n", out.c_str(), r.rows, r.files,
                r.records, r.serial.empty() ? "" : (", serial " + r.serial).c_str());
    // Without rows there is no time span or step to show.
    if (r.rows > 0)
        std::printf("From %s to %s, usual step %s\n", Time(r.first).c_str(), Time(r.last).c_str(),
                    Duration(r.stepSeconds).c_str());
    std::printf("Duplicates dropped: %zu\n", r.duplicates);
    std::printf("Conflicts (same time, other values; all kept): %zu\n", r.conflicts.size());
    for (const auto& c : r.conflicts) {
        std::string where;
        for (const auto& l : c.lines)
            where += (where.empty() ? "" : ", ") + Place(l);
        std::printf("  %s  %s\n", Time(c.time).c_str(), where.c_str());
    }
    std::printf("Gaps: %zu\n", r.gaps.size());
    for (const auto& g : r.gaps)
        std::printf("  %s to %s (%lld missing)\n", Time(g.from).c_str(), Time(g.to).c_str(),
                    static_cast<long long>(g.missing));
    std::printf("Damaged lines (not written): %zu\n", r.damaged.size());
    // A wrong file given by mistake would fill the screen: the first lines name the problem.
    constexpr size_t kShown = 20;
    for (size_t i = 0; i < r.damaged.size() && i < kShown; ++i) {
        const auto& d = r.damaged[i];
        std::printf("  %s: %s: %s\n", Place(d.place).c_str(), d.reason.c_str(), d.text.c_str());
    }
    if (r.damaged.size() > kShown)
        std::printf("  ... and %zu more (all in --json)\n", r.damaged.size() - kShown);
}

// Works out the inputs and checks them before merging. It merges into a ".part" file and moves it
// onto --out only if every write and the close succeed. Errors are thrown, not returned.
void RunMerge(const TCliContext& ctx, const TMergeArgs& a) {
    std::vector<std::string> inputs = a.inputs;
    std::error_code ec;
    // One argument that looks like a serial and is not an existing file stands for that logger's
    // files in the save folder.
    if (inputs.size() == 1 && IsSerial(inputs[0]) && !fs::exists(inputs[0], ec))
        inputs = FilesOfSerial(ctx, inputs[0], a.out);
    for (const auto& f : inputs) {
        if (!fs::exists(f, ec)) throw std::runtime_error("No such file: " + f);
        if (fs::is_directory(f, ec)) throw std::runtime_error("A folder, not a file: " + f);
        // Writing into one of the inputs would destroy it while it is being merged, so this is
        // treated as a usage error.
        if (fs::exists(a.out, ec) && fs::equivalent(f, a.out, ec))
            throw EUsageError("--out " + a.out + " is one of the files to merge");
    }
    // Checked only after all inputs are valid, so a bad input is reported first.
    if (fs::exists(a.out, ec) && !a.force)
        throw std::runtime_error(a.out + " exists (--force overwrites it)");

    TMerger merger;
    for (const auto& f : inputs) {
        try {
            merger.AddFile(f);
        } catch (const EMergeError&) {
            throw;
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string(e.what()) + " (" + f + ")");
        }
    }
    // Written beside the target and moved into place: a failed run leaves no half file.
    const std::string part = a.out + ".part";
    std::FILE* f = std::fopen(part.c_str(), "wb");
    if (!f) throw std::runtime_error("Cannot write " + a.out);
    bool failed = false;
    TMergeReport r;
    try {
        // After the first short write, `failed` stays true and no further chunks are written.
        r = merger.Merge([&](std::string_view s) {
            failed = failed || std::fwrite(s.data(), 1, s.size(), f) != s.size();
        });
    } catch (...) {
        std::fclose(f);
        fs::remove(part, ec);
        throw;
    }
    // A failing close counts as a write failure, since buffered data may be lost there.
    failed = std::fclose(f) != 0 || failed;
    if (!failed) fs::rename(part, a.out, ec);
    // A failed write or rename leaves no part file behind. An earlier output at --out stays
    // untouched.
    if (failed || ec) {
        fs::remove(part, ec);
        throw std::runtime_error("Cannot write " + a.out);
    }
    // Warnings and the damaged-line notice go to stderr, so the JSON on stdout stays parseable.
    for (const auto& w : r.warnings)
        std::cerr << w << "\n";
    if (!r.damaged.empty())
        std::cerr << "Warning: " << r.damaged.size()
                  << " damaged line(s) not written; the report names them\n";
    if (a.json) {
        std::cout << ReportJson(r, a.out, inputs).dump(2) << "\n";
        return;
    }
    PrintReport(r, a.out);
}

} // namespace

// RunMerge reports failure only by throwing, so the wrapped lambda returns 0 on success. Guarded
// turns a thrown error into the exit code.
void AddMergeCommand(CLI::App& app, TCliContext& ctx) {
    auto args = std::make_shared<TMergeArgs>();
    auto* sub = app.add_subcommand(
        "merge", "Join the data files of one logger into one data file in time order, each "
                 "record once; or SERIAL: that logger's data files in the save folder");
    sub->add_option("FILES", args->inputs, "Data files, or one serial number")->required();
    sub->add_option("--out", args->out, "Data file to write")->required();
    sub->add_flag("--json", args->json, "Machine-readable report");
    sub->add_flag("--force", args->force, "Overwrite the output file when it exists");
    sub->callback([args, &ctx] {
        ctx.exitCode = Guarded([&] {
            RunMerge(ctx, *args);
            return 0;
        });
    });
}

} // namespace nuvar::cli
