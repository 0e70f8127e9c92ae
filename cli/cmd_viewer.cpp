// The viewer's logic on the command line: file summaries, row exports, averages, calibration,
// validation, time rewriting and the command-log import.
#include "cli/commands.h"
#include "cli/record_out.h"

#include "core/datetime.h"
#include "core/format.h"
#include "parse/schrott.h"
#include "store/data_module.h"
#include "store/settings.h"
#include "viewer/build.h"
#include "viewer/calib.h"
#include "viewer/export_formats.h"
#include "viewer/log_model.h"
#include "viewer/stats.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <unistd.h>

namespace fs = std::filesystem;

namespace nuvar::cli {

namespace {

// A failure the user can act on: one line on stderr, exit status 1.
struct EUserError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Falls back to the path as given if absolute() fails. lexically_normal removes "." and ".." as
// text, so "a/./b/../c" becomes "<cwd>/a/c".
std::string Absolute(const std::string& path) {
    std::error_code ec;
    const auto p = fs::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

// Any filesystem error counts as not a folder.
bool IsDir(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The EUserError thrown here reaches Guard, which prints its text and gives exit status 1.
void RequireExists(const std::string& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) throw EUserError("No such file or folder: " + path);
}

// Commands that read one file: a folder or an unreadable file would otherwise be read as if empty
// or fail deep inside the reader.
void RequireFile(const std::string& path) {
    // Existence is checked first, so a missing path gets the plain "No such file" message rather
    // than a folder or read error.
    RequireExists(path);
    if (IsDir(path)) throw EUserError("A folder, not a file: " + path);
    if (!std::ifstream(path, std::ios::binary)) throw EUserError("Cannot read the file: " + path);
}

// Settings give the date-time pattern and decimal separator of everything written.
struct TSession {
    TIniLoad ini;
    Tdmd dmd;
    TCalib calib;
    // The model is built from dmd and calib, so these two must be declared above it; members are
    // constructed in declaration order.
    TLogModel model{dmd, calib};
    // Progress is drawn only when stderr is a terminal.
    bool progress = ::isatty(2) != 0;

    // Applies the settings' date-time pattern and decimal separator to both the data module and
    // the model before any load.
    explicit TSession(const TCliContext& ctx)
        : ini(ctx.iniFile.empty() ? TIniLoad() : TIniLoad(ctx.iniFile)) {
        dmd.SetDateTimeFormat(ini.DateTimeFormat);
        dmd.SetFloatSeparator(ini.FloatSeparator);
        model.DateTimeFormat = ini.DateTimeFormat;
        model.SetFloatSeparator(ini.FloatSeparator);
        // Nothing here reads the data module's table of a load.
        model.LoadDataModule = false;
        // While max is positive, "pos / max" is drawn over the same line. A call with max 0 clears
        // the line with ESC[K. The callback returns false once gCancel is set.
        model.Events.Progress = [this](int pos, int max) {
            if (progress && max > 0) std::fprintf(stderr, "\r%d / %d", pos, max);
            if (progress && max == 0) std::fprintf(stderr, "\r\033[K");
            return !gCancel.load();
        };
        // Every model message goes to stderr; the second argument is ignored.
        model.Events.Message = [](const std::string& text, const std::string&) {
            std::cerr << text << "\n";
        };
    }

    // Prints the warnings gathered by the model's last load, so it is called after LoadDataFile or
    // a scan.
    void Warnings() const {
        for (const auto& w : model.LoadWarnings())
            std::cerr << w << "\n";
    }

    // Soil by name or id and the air count, in force for the conversions that follow.
    void UseSoil(const std::string& soil, std::optional<int> air) {
        // The soil table is loaded before each lookup. An unknown name or id is an EUserError.
        model.LoadSoilTable();
        const auto found = FindSoil(model.Soils(), soil);
        if (!found) throw EUserError("Unknown soil: " + soil);
        model.SelectedSoil = found->id;
        // The air count defaults to 50, and the upper raw count is always 3635.
        model.EnterMinRaw(std::to_string(air.value_or(50)));
        model.EnterMaxRaw("3635");
    }
};

// A bad date throws EUsageError, which Guard turns into exit status 2.
TDateTime DateOption(const std::string& text, const char* what) {
    TDateTime d = 0;
    if (!TryParseDateTime(text, "yyyy-mm-dd", d))
        throw EUsageError(std::string("Not a date (YYYY-MM-DD) for ") + what + ": " + text);
    return d;
}

// Gives 0 when the body returns. EUsageError gives 2 and any other std::exception gives 1, each
// with its text on stderr.
int Guard(const std::function<void()>& body) {
    try {
        body();
        return 0;
    } catch (const EUsageError& e) {
        std::cerr << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}

// --- research formats and statistics -------------------------------------------------------

// What a tidy or wide export needs of the export options.
struct TResearchExport {
    // The dates stay -1 when RunExport got neither --from nor --to; these are the same values the
    // other loads pass for a whole file.
    TExportFormat format = efTidy;
    std::string file, out, soil;
    TDateTime dFrom = -1, dTo = -1;
    std::optional<int> air;
};

// Only the dNuvar3 and dNuvar4 types pass.
bool Calibratable(TDeviceType kind) {
    return kind == dNuvar3 || kind == dNuvar4;
}

// A water content only of a soil-moisture logger: another's count measures something else.
void RequireCalibratable(TDeviceType kind) {
    if (!Calibratable(kind)) throw EUserError("This device cannot be calibrated");
}

// The record with the water content of the session's soil; without a soil the record itself.
const TMereni& WithSoil(TSession& s, bool soil, const TMereni& r, TMereni& scratch) {
    // Without a soil, the record itself is returned. Otherwise the caller's scratch record is
    // converted and returned, so the reference stays valid only until the next call with the same
    // scratch.
    if (!soil) return r;
    scratch = r;
    s.model.Calib().conv_mereni(scratch);
    return scratch;
}

// Returns the data rows written.
size_t RunResearchExport(TSession& s, const TResearchExport& a) {
    // Records reach AddToGraph as they are read and are not kept in the model's table.
    s.model.LoadTableRows = false; // the records are written as they are read
    if (!a.soil.empty()) {
        s.UseSoil(a.soil, a.air);
        s.model.ApplySoil(atTabShown);
    }
    // An empty --out or a standard-output name writes to stdout with "\n" line ends; a named file
    // gets "\r\n".
    const bool toStdout = a.out.empty() || IsStdout(a.out);
    std::FILE* out = stdout;
    if (!toStdout && !(out = std::fopen(a.out.c_str(), "wb")))
        throw EUserError("Cannot write " + a.out);
    const char* eol = toStdout ? "\n" : "\r\n";
    // This first writer has no serial and is replaced at the first record. It lets flush work even
    // when the load gives no record at all.
    TResearchWriter writer(a.format, "", {s.ini.TmpNan, s.ini.HumNan}, eol);
    auto flush = [&] {
        if (std::fwrite(writer.text.data(), 1, writer.text.size(), out) != writer.text.size())
            throw EUserError("Cannot write " + (toStdout ? std::string("stdout") : a.out));
        writer.text.clear();
    };
    TMereni calibrated;
    s.model.Events.AddToGraph = [&](const TMereni& r) {
        // Begun is false only before the first record, when the device type of the load is known
        // for the first time. A serial of "0" is written as empty.
        if (!writer.Begun()) {
            if (!a.soil.empty()) RequireCalibratable(s.model.DeviceType());
            writer = TResearchWriter(a.format, s.model.Serial == "0" ? "" : s.model.Serial,
                                     {s.ini.TmpNan, s.ini.HumNan}, eol);
            // The water column is written when a soil is given, or when the first record already
            // carries a water reading.
            writer.Begin(s.model.DeviceType(), !a.soil.empty() || r.waterRead);
        }
        writer.Add(WithSoil(s, !a.soil.empty(), r, calibrated));
        // The buffered text is written out each time it passes 1 MiB (1 << 20 = 1,048,576 bytes),
        // so memory stays bounded on large files.
        if (writer.text.size() > (1 << 20)) flush();
    };
    try {
        s.model.LoadDataFile(Absolute(a.file), false, a.dFrom, a.dTo);
        // With no record, only the header is written, using the device type the load found.
        if (!writer.Begun()) writer.Begin(s.model.DeviceType(), !a.soil.empty());
        flush();
    } catch (...) {
        if (out != stdout) {
            std::fclose(out);
            std::error_code ec;
            fs::remove(a.out, ec);
        }
        throw;
    }
    // The callback captures this function's locals, so it is cleared before they go out of scope.
    s.model.Events.AddToGraph = nullptr;
    // fclose can fail while writing out its buffer, so its result is checked like a write.
    if (out != stdout && std::fclose(out) != 0) throw EUserError("Cannot write " + a.out);
    s.Warnings();
    // The row count comes from the writer, which counted each record it added.
    return writer.rows;
}

// An empty optional gives JSON null.
TJson OptionalJson(const std::optional<double>& v) {
    return v ? TJson(*v) : TJson(nullptr);
}

// With a soil the water content of that soil is a channel of its own.
void RunStats(const TCliContext& ctx, const std::string& file, bool json, const std::string& soil,
              std::optional<int> air) {
    // Records stream into the statistics as in the research export. The builder is created at the
    // first record, once the device type is known.
    RequireFile(file);
    TSession s(ctx);
    s.model.LoadTableRows = false;
    if (!soil.empty()) {
        s.UseSoil(soil, air);
        s.model.ApplySoil(atTabShown);
    }
    const TPlaceholders placeholders{s.ini.TmpNan, s.ini.HumNan};
    std::optional<TStatsBuilder> stats;
    TMereni calibrated;
    s.model.Events.AddToGraph = [&](const TMereni& r) {
        if (!stats) {
            if (!soil.empty()) RequireCalibratable(s.model.DeviceType());
            stats.emplace(s.model.DeviceType(), !soil.empty() || r.waterRead, placeholders);
        }
        stats->Add(WithSoil(s, !soil.empty(), r, calibrated));
    };
    const std::string path = Absolute(file);
    s.model.LoadDataFile(path, false, -1, -1);
    s.model.Events.AddToGraph = nullptr;
    s.Warnings();
    // With no record, empty statistics are made with the device type the load found, and the soil
    // check still applies.
    if (!stats) {
        if (!soil.empty()) RequireCalibratable(s.model.DeviceType());
        stats.emplace(s.model.DeviceType(), !soil.empty(), placeholders);
    }
    const TSeriesStats st = stats->Finish();
    auto day = [](TDateTime d) { return FormatDateTime("yyyy-mm-dd", d); };
    if (json) {
        TJson j;
        j["file"] = path;
        j["devType"] = std::string(EnumName(st.kind));
        j["records"] = st.records;
        j["first"] = DateTimeJson(st.first);
        j["last"] = DateTimeJson(st.last);
        j["stepSeconds"] = st.stepSeconds;
        j["expected"] = st.expected;
        // With a soil, its name is taken from the calibration now in force.
        if (!soil.empty()) j["soil"] = SoilName(s.model.Calib().PName);
        TJson channels = TJson::array();
        for (const auto& c : st.channels) {
            TJson cj;
            cj["channel"] = std::string(c.channel.name);
            cj["unit"] = std::string(c.channel.unit);
            cj["count"] = c.count;
            cj["min"] = OptionalJson(c.min);
            cj["mean"] = OptionalJson(c.mean);
            cj["max"] = OptionalJson(c.max);
            cj["completeness"] = OptionalJson(c.completeness);
            TJson days = TJson::array();
            for (const auto& d : c.days)
                days.push_back({{"day", day(d.day)}, {"min", d.min}, {"max", d.max}});
            cj["days"] = days;
            channels.push_back(cj);
        }
        j["channels"] = channels;
        std::cout << j.dump(2) << "\n";
        return;
    }
    // Text mode names the file by its file name alone; JSON gives the full path.
    std::fputs(StatsText(st, fs::path(path).filename().string(),
                         soil.empty() ? std::string() : SoilName(s.model.Calib().PName))
                   .c_str(),
               stdout);
}

// --- summary -------------------------------------------------------------------------------

struct TSummaryArgs {
    std::string path, soil;
    std::optional<int> air;
    bool json = false;
    bool stats = false;
};

// The JSON keys follow the RFileItem member names; devId is the text that DevIdText gives for the
// device type.
TJson ItemJson(const RFileItem& it) {
    TJson j;
    j["index"] = it.index;
    j["fileName"] = it.fileName;
    j["count"] = it.count;
    j["dataFrom"] = DateTimeJson(it.dataFrom);
    j["dataInto"] = DateTimeJson(it.dataInto);
    j["created"] = DateTimeJson(it.created);
    j["serial"] = it.serial;
    j["devType"] = std::string(EnumName(it.devType));
    j["devId"] = std::string(DevIdText(it.devType));
    j["cutLastLine"] = it.cutLastLine;
    return j;
}

void RunSummary(const TCliContext& ctx, const TSummaryArgs& a) {
    if (a.stats) {
        // --stats reads a single file, so a folder is a usage error here, before RunStats runs.
        if (IsDir(a.path)) throw EUsageError("--stats needs a data file, not a folder: " + a.path);
        return RunStats(ctx, a.path, a.json, a.soil, a.air);
    }
    // Without --stats, --soil or --air is a usage error.
    if (!a.soil.empty() || a.air) throw EUsageError("--soil and --air go with --stats");
    RequireExists(a.path);
    TSession s(ctx);
    std::vector<RFileItem> items;
    const std::string path = Absolute(a.path);
    // A folder is scanned and its list is used. A single file gets one item, with index 1, built
    // from its summary.
    if (IsDir(path)) {
        s.model.ScanDataFolder(path, nullptr, false);
        items = s.model.FileList();
    } else {
        const TFileSummary sum = s.model.ReadFileSummary(path);
        RFileItem it;
        it.index = 1;
        it.fileName = fs::path(path).filename().string();
        it.count = sum.count;
        it.dataFrom = sum.dataFrom;
        it.dataInto = sum.dataInto;
        // The serial is taken from the file name, not from the file's contents.
        it.serial = SerialOfFileName(it.fileName);
        it.devType = sum.devType;
        it.cutLastLine = sum.cutLastLine;
        std::error_code ec;
        // created is taken from the file's modification time and stays unset if that time cannot
        // be read. The milliseconds since the Unix epoch are divided by 86,400,000 to give days,
        // then offset by 25569 for the TDateTime day count. For example, 43,200,000 ms gives
        // 25569.5 before UtcToLocal.
        const auto ft = fs::last_write_time(path, ec);
        if (!ec) {
            using namespace std::chrono;
            const auto sys = time_point_cast<milliseconds>(file_clock::to_sys(ft));
            it.created = UtcToLocal(
                static_cast<double>(sys.time_since_epoch().count()) / 86'400'000.0 + 25569.0);
        }
        items.push_back(it);
    }
    // A warning is printed for each file whose last line was cut, in both output modes, before the
    // output itself.
    for (const auto& it : items)
        if (it.cutLastLine) std::cerr << "Warning: " << CutLastLineWarning(it.fileName) << "\n";
    if (a.json) {
        TJson list = TJson::array();
        for (const auto& it : items)
            list.push_back(ItemJson(it));
        std::cout << list.dump(2) << "\n";
        return;
    }
    // The header uses the same field widths as each row below.
    std::printf("%-8s %8s  %-40s %-10s %-10s %-16s %s\n", "serial", "count", "filename", "dataFrom",
                "dataInto", "created", "devId");
    for (const auto& it : items) {
        // Each cell's text comes from FileCellText for its column.
        auto cell = [&](TFileColumn c) { return FileCellText(it, c); };
        std::printf("%-8s %8s  %-40s %-10s %-10s %-16s %s\n", cell(fcSerial).c_str(),
                    cell(fcCount).c_str(), cell(fcFileName).c_str(), cell(fcDataFrom).c_str(),
                    cell(fcDataInto).c_str(), cell(fcCreated).c_str(), cell(fcDevId).c_str());
    }
}

// --- export --------------------------------------------------------------------------------

struct TExportArgs {
    std::string file, from, to, out, soil;
    std::optional<int> air;
    bool shift = false;
    bool json = false;
    std::string format = "rows";
};

// Row file lines with plain line ends, for a pipe.
void WriteRowsToStdout(const TLogModel& model) {
    // Uses "\n" line ends, and flushes so the rows are out before ReportWritten writes its line.
    const std::string text = RowFileText(model.Rows(), model.IsAverage(), model.CalibPlus(),
                                         model.DateTimeFormat, model.DecimalSeparator(), "\n");
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void RunExport(const TCliContext& ctx, const TExportArgs& a) {
    RequireFile(a.file);
    TSession s(ctx);
    TDateTime dFrom = -1, dTo = -1;
    // With only one bound given, the other takes the widest value used here: 0 for --from, or
    // 2958465 for --to. Equal dates are allowed and select a single day.
    if (!a.from.empty() || !a.to.empty()) {
        dFrom = a.from.empty() ? 0 : DateOption(a.from, "--from");
        dTo = a.to.empty() ? 2958465 : DateOption(a.to, "--to");
        if (dFrom > dTo) throw EUsageError("--from " + a.from + " is after --to " + a.to);
    }
    const auto format = ExportFormatFromName(a.format);
    if (!format) throw EUsageError("--format must be rows, tidy or wide, not " + a.format);
    // The tidy and wide formats go through the streaming writer, where --shift has no meaning and
    // is rejected.
    if (*format != efRows) {
        if (a.shift) throw EUsageError("--shift belongs to the rows format");
        const size_t rows =
            RunResearchExport(s, {*format, a.file, a.out, a.soil, dFrom, dTo, a.air});
        // "-" names stdout in the report of what was written.
        ReportWritten({{a.out.empty() || IsStdout(a.out) ? "-" : Absolute(a.out), rows}}, a.json,
                      false);
        return;
    }
    // The soil is chosen before the load, and the air count is entered again after it, because the
    // load overwrites the raw-count boxes.
    if (!a.soil.empty()) s.UseSoil(a.soil, a.air);
    s.model.LoadDataFile(Absolute(a.file), false, dFrom, dTo);
    s.Warnings();
    if (!a.soil.empty()) {
        // Raw-count boxes: a load writes the file's counts into them, the options win.
        s.model.EnterMinRaw(std::to_string(a.air.value_or(50)));
        // ApplySoil returning false means the device type cannot be calibrated.
        if (!s.model.ApplySoil(atCalibrateButton))
            throw EUserError("This device cannot be calibrated");
    }
    // The zero shift is set after calibration, and the row count is read after it.
    s.model.SetCalibPlus(a.shift);
    const size_t rows = s.model.Rows().size();
    if (a.out.empty() || IsStdout(a.out)) {
        WriteRowsToStdout(s.model);
        ReportWritten({{"-", rows}}, a.json, false);
    } else {
        s.model.SaveRows(a.out);
        ReportWritten({{Absolute(a.out), rows}}, a.json, false);
    }
}

// --- average -------------------------------------------------------------------------------

struct TAverageArgs {
    std::string file, out;
    int windows = 0;
    bool json = false;
};

void RunAverage(const TCliContext& ctx, const TAverageArgs& a) {
    RequireFile(a.file);
    TSession s(ctx);
    // The records go into the averages as they are read: neither they nor the plain table rows
    // of a full memory are held. The windows' rows are the only rows.
    s.model.LoadTableRows = false;
    // Average mode is set up and InitAVG is called before the load, because each record reaches
    // AddMereniToAvg as it is read.
    s.model.SetShowStatistics(true);
    s.model.SetIsAverage(true);
    s.model.InitAVG();
    size_t records = 0;
    TMereni m;
    s.model.Events.AddToGraph = [&](const TMereni& r) {
        // What the averaging reads of a record, the rest left as a fresh record has it.
        m.DeviceType = r.DeviceType;
        m.dateTime = r.dateTime;
        m.t1 = r.t1;
        m.t2 = r.t2;
        m.t3 = r.t3;
        m.hum = r.hum;
        m.mvs = r.mvs;
        // The windows per day are passed with each record. The same scratch record m is reused for
        // every call.
        s.model.AddMereniToAvg(m, a.windows);
        ++records;
    };
    const std::string path = Absolute(a.file);
    s.model.LoadDataFile(path, false, -1, -1);
    s.model.Events.AddToGraph = nullptr;
    s.Warnings();
    // An average row file of nothing would only look like a result.
    if (records == 0) throw EUserError("No records to average in: " + path);
    // Turns the collected windows into the model's rows; the row count is read after it.
    s.model.FinishAvgAndSave(a.windows);
    const size_t rows = s.model.Rows().size();
    // An --out of "-" writes to stdout, and another non-empty --out names the file. With no --out,
    // the file goes beside the data file.
    if (IsStdout(a.out)) {
        WriteRowsToStdout(s.model);
        ReportWritten({{"-", rows}}, a.json, false);
        return;
    }
    if (!a.out.empty()) {
        s.model.SaveRows(a.out);
        ReportWritten({{Absolute(a.out), rows}}, a.json, false);
        return;
    }
    // The save folder becomes the data file's folder. The serial is set only when the model's
    // serial text parses as an integer. SaveAvgMeasure returns the path it wrote.
    s.dmd.SetSaveFolder(fs::path(path).parent_path().string());
    int serial = 0;
    if (TryParseInt(s.model.Serial, serial)) s.dmd.SetSerial(serial);
    ReportWritten({{s.model.SaveAvgMeasure(), rows}}, a.json, false);
}

// The copies a run wrote, with their rows.
std::vector<TWritten> Written(const std::vector<std::string>& files) {
    // Each file is read back by CountRows to give its row count.
    std::vector<TWritten> out;
    for (const auto& f : files)
        out.push_back({f, CountRows(f)});
    return out;
}

// A run that wrote nothing says so: an empty folder or file is not a success to a user.
void RequireConverted(const TSession& s, const std::string& path) {
    // The message is chosen by case: a file with nothing converted, a folder whose data files all
    // failed, or a folder with no data files at all.
    if (!s.model.ConvertedFiles().empty()) return;
    if (!IsDir(path)) throw EUserError("No records to convert in: " + path);
    if (s.model.TotalFileCount() > 0)
        throw EUserError("No data file in the folder was converted: " + path);
    throw EUserError("No data files (data_*.csv) in the folder: " + path);
}

// --- calibrate -----------------------------------------------------------------------------

struct TCalibrateArgs {
    std::string path, soil;
    std::optional<int> air;
    bool force = false;
    bool json = false;
};

void RunCalibrate(const TCliContext& ctx, const TCalibrateArgs& a) {
    RequireExists(a.path);
    TSession s(ctx);
    // Before overwriting an existing conv_ copy, the model asks; the answer is --force.
    s.model.Events.ConfirmOverwrite = [&a](const std::string&) { return a.force; };
    s.model.LoadTableRows = false; // the copies are the result
    // --soil is required by the parser. The soil is selected and applied before any file is
    // converted.
    s.UseSoil(a.soil, a.air);
    s.model.ApplySoil(atTabShown);
    const std::string path = Absolute(a.path);
    if (IsDir(path))
        s.model.CalibrateDirectory(path);
    else
        s.model.CalibrateFile(path);
    s.Warnings();
    RequireConverted(s, path);
    ReportWritten(Written(s.model.ConvertedFiles()), a.json, true);
}

// --- validate ------------------------------------------------------------------------------

struct TValidateArgs {
    std::string file, now;
    int mode = 0;
    bool json = false;
};

TJson SuspectJson(const TCheckRecord& m) {
    TJson j;
    j["idx"] = m.idx;
    j["dateTime"] = DateTimeJson(m.dateTime);
    j["t1"] = m.t1;
    j["t2"] = m.t2;
    j["t3"] = m.t3;
    j["hum"] = m.hum;
    return j;
}

void RunValidate(const TCliContext& ctx, const TValidateArgs& a) {
    RequireFile(a.file);
    TSession s(ctx);
    std::optional<TDateTime> now;
    if (!a.now.empty()) {
        // --now must match the pattern exactly; a mismatch is a usage error with exit status 2.
        TDateTime t = 0;
        if (!TryParseDateTime(a.now, "yyyy-mm-dd'T'hh:nn:ss", t))
            throw EUsageError("Not a date-time (YYYY-MM-DDTHH:MM:SS) for --now: " + a.now);
        now = t;
    }
    const std::string path = Absolute(a.file);
    // Light records straight from the file: a full memory, or millions of lines, stays small.
    TCheckFile file = ReadCheckFile(path, static_cast<uint8_t>(a.mode));
    for (const auto& w : file.Warnings)
        std::cerr << w << "\n";

    TBuildModel build(s.dmd);
    build.DeviceType = file.DeviceType;
    // The last file event is set only when there are records.
    if (!file.List.Records.empty()) build.LastFileEvent = file.Last;
    build.DataFolder = fs::path(path).parent_path().string();
    build.DataFile = fs::path(path).filename().string();
    // A fixed clock replaces the current time for the age checks, so results repeat from run to
    // run.
    if (now) build.Now = [t = *now] { return t; };
    // The list is moved into the build model; file.List is not used after this.
    build.SetDataList(std::move(file.List));

    std::string error;
    // An analysis error is kept, the results are printed, and the error is thrown at the end,
    // giving exit status 1 after the output.
    try {
        build.DoAnalysis();
    } catch (const EBuildError& e) {
        error = e.what();
    }
    const auto& results = build.Results();
    // Counts as a duplicate file only when there is more than one result, and a passed "Redundant
    // data" result has a detail starting with "Remove duplicities". rfind at position 0 tests the
    // prefix.
    const bool dupFile =
        results.size() > 1 && std::any_of(results.begin(), results.end(), [](const TEvent& e) {
            return e.Subject == "Redundant data" && e.passed() &&
                   e.Detail.rfind("Remove duplicities", 0) == 0;
        });
    if (a.json) {
        // Written as it goes: millions of suspect records never make one JSON tree.
        std::cout << "[";
        for (size_t r = 0; r < results.size(); ++r) {
            const TEvent& e = results[r];
            TJson j;
            j["Subject"] = e.Subject;
            j["passed"] = e.passed();
            j["Detail"] = e.Detail;
            // The first element is preceded by "\n  " and each later one by ",\n  ", giving "[\n
            // {...},\n  {...}\n]".
            std::cout << (r ? ",\n  " : "\n  ");
            if (e.Subject != "Suspect T or Hum") {
                std::cout << j.dump();
                continue;
            }
            // The compact dump of an object ends in '}'. Removing it lets the events array be
            // appended inside the same object, closed by "]}" below.
            std::string head = j.dump();
            head.pop_back(); // the closing brace: the events follow
            std::cout << head << ",\"events\":[";
            // The events come from the build model's suspect records, not from the event itself.
            for (size_t i = 0; i < build.SuspCount(); ++i)
                std::cout << (i ? ",\n    " : "\n    ") << SuspectJson(build.SuspRecord(i)).dump();
            std::cout << "]}";
        }
        std::cout << "\n]\n";
    } else {
        std::cout << build.Caption() << "\n";
        for (const auto& e : results)
            std::printf("%-6s %-18s %s\n", e.passed() ? "passed" : "FAILED", e.Subject.c_str(),
                        e.Detail.c_str());
        if (dupFile) std::cout << "Duplicate-free copy: " << build.DupFreeFile() << "\n";
        for (size_t i = 0; i < build.LogLineCount(); ++i) {
            const std::string line = build.LogLine(i);
            if (!line.empty()) std::cout << "  " << line << "\n";
        }
        for (size_t i = 0; i < build.SuspCount(); ++i) {
            const TCheckRecord& m = build.SuspRecord(i);
            // idx is zero-based, so the line number is printed one higher.
            std::printf("Suspect: line %d %s t1=%s t2=%s t3=%s hum=%d\n", m.idx + 1,
                        FormatDateTime("yyyy.mm.dd hh:nn:ss", m.dateTime).c_str(),
                        FormatGeneral(m.t1).c_str(), FormatGeneral(m.t2).c_str(),
                        FormatGeneral(m.t3).c_str(), m.hum);
        }
    }
    // Thrown only after all results are printed.
    if (!error.empty()) throw EUserError(error);
}

// --- fix-time ------------------------------------------------------------------------------

struct TFixTimeArgs {
    std::string path, format;
    bool force = false;
    bool json = false;
};

void RunFixTime(const TCliContext& ctx, const TFixTimeArgs& a) {
    RequireExists(a.path);
    TSession s(ctx);
    s.model.Events.ConfirmOverwrite = [&a](const std::string&) { return a.force; };
    s.model.LoadTableRows = false; // the copies are the result
    // The pattern is checked before anything is loaded, so a bad --format writes no copies.
    if (!a.format.empty()) {
        // The copies replace the time stamps: a pattern that loses them would lose the data.
        if (!PatternKeepsDateTime(a.format))
            throw EUsageError("--format \"" + a.format +
                              "\" does not keep the date and time (e.g. \"yyyy.mm.dd hh:nn\")");
        if (const auto stray = PatternStrayCharacter(a.format))
            throw EUsageError("--format \"" + a.format + "\": \"" + std::string(1, *stray) +
                              "\" is no date-time token; quote text, e.g. \"yyyy.mm.dd'h'hh\"");
        // Only the data module gets the new pattern; the model keeps the settings' one.
        s.dmd.SetDateTimeFormat(a.format);
    }
    const std::string path = Absolute(a.path);
    if (IsDir(path))
        s.model.ScanDataFolder(path, nullptr, true);
    else
        s.model.LoadDataFile(path, true, -1, -1);
    s.Warnings();
    RequireConverted(s, path);
    ReportWritten(Written(s.model.ConvertedFiles()), a.json, true);
}

// --- import-log ----------------------------------------------------------------------------

struct TImportArgs {
    std::string file, saveFolder;
    bool json = false;
};

void RunImportLog(const TCliContext& ctx, const TImportArgs& a) {
    RequireFile(a.file);
    TSession s(ctx);
    const std::string path = Absolute(a.file);
    s.dmd.SetFileMask(s.ini.FileMask);
    s.dmd.SetDateTimeFormatKelmor(s.ini.DateTimeFormatKelmor);
    // The save folder is chosen in this order: --save-folder, then the settings, then the folder
    // of the log.
    if (!a.saveFolder.empty())
        s.dmd.SetSaveFolder(Absolute(a.saveFolder));
    else if (!s.ini.SaveFolder.empty())
        s.dmd.SetSaveFolder(s.ini.SaveFolder); // relative to the application folder
    else
        s.dmd.SetSaveFolder(fs::path(path).parent_path().string());
    // The folder must already exist; it is not created.
    if (!IsDir(s.dmd.SaveFolder())) throw EUserError("No such folder: " + s.dmd.SaveFolder());
    // The model holds a pointer to sch, so sch must stay alive until ImportCommandLog returns.
    TSchrott sch;
    sch.SetShowMicro(s.ini.ShowMicro);
    sch.SetMicroSlope(s.ini.MicroSlope);
    sch.SetMicroInter(s.ini.MicroInter);
    sch.SetTmpNan(s.ini.TmpNan);
    sch.SetHumNan(s.ini.HumNan);
    sch.SetMvcNan(s.ini.MvcNan);
    s.model.SetSch(&sch);
    s.model.ImportCommandLog(path);
    // A log that yields no file is an error, with exit status 1.
    if (s.model.ImportedFiles().empty())
        throw EUserError("No downloaded records in the command log: " + path);
    ReportWritten(Written(s.model.ImportedFiles()), a.json, true);
}

} // namespace

void AddSummaryCommand(CLI::App& app, TCliContext& ctx) {
    auto args = std::make_shared<TSummaryArgs>();
    auto* sub = app.add_subcommand("summary",
                                   "Summary of a data file, or the data_*.csv files of a folder");
    sub->add_option("PATH", args->path, "Data file or folder")->required();
    sub->add_flag("--json", args->json, "Machine-readable output");
    sub->add_flag("--stats", args->stats,
                  "Per channel: min, mean, max, daily extremes and completeness of one file");
    sub->add_option("--soil", args->soil,
                    "With --stats: also the water content of this soil (name or id)");
    sub->add_option("--air", args->air, "Raw count in air for --soil (default 50)");
    // Guard maps the run's outcome to 0, 1 or 2 in ctx.exitCode; the options live in a shared_ptr
    // because the callback runs later.
    sub->callback([args, &ctx] { ctx.exitCode = Guard([&] { RunSummary(ctx, *args); }); });
}

void AddExportCommand(CLI::App& app, TCliContext& ctx) {
    auto args = std::make_shared<TExportArgs>();
    auto* sub = app.add_subcommand(
        "export", "The measurement table of a data file as a row file (stdout unless --out)");
    sub->add_option("FILE", args->file, "Data file")->required();
    // Each option also accepts the longer name given after the comma.
    sub->add_option("--from,--from-date", args->from, "First day shown (YYYY-MM-DD)");
    sub->add_option("--to,--to-date", args->to, "Last day shown (YYYY-MM-DD)");
    sub->add_option("--out", args->out, "Row file to write; - for standard output (the default)");
    sub->add_flag("--json", args->json,
                  "Say what was written (file, rows) as JSON; on stderr when the rows go to "
                  "standard output");
    sub->add_option("--soil", args->soil, "Soil (name or id) to compute the water content with");
    sub->add_option("--air", args->air, "Raw count in air (default 50)");
    sub->add_flag("--shift", args->shift, "Write the zero-shifted water content");
    sub->add_option("--format", args->format,
                    "rows (the row file, default), tidy (one value a line) or wide (one record "
                    "a line): tidy and wide are CSV for R and pandas");
    sub->callback([args, &ctx] { ctx.exitCode = Guard([&] { RunExport(ctx, *args); }); });
}

void AddAverageCommand(CLI::App& app, TCliContext& ctx) {
    auto args = std::make_shared<TAverageArgs>();
    auto* sub = app.add_subcommand(
        "average", "Averages and medians over N windows a day as an average row file (default: "
                   "the avg_ file beside the data file)");
    sub->add_option("FILE", args->file, "Data file")->required();
    // The parser rejects window counts outside 1 to 86400.
    sub->add_option("--windows", args->windows, "Windows per day")
        ->required()
        ->check(CLI::Range(1, 86400));
    sub->add_option("--out", args->out, "Row file to write; - for standard output");
    sub->add_flag("--json", args->json, "Say what was written (file, rows) as JSON");
    sub->callback([args, &ctx] { ctx.exitCode = Guard([&] { RunAverage(ctx, *args); }); });
}

void AddCalibrateCommand(CLI::App& app, TCliContext& ctx) {
    auto args = std::make_shared<TCalibrateArgs>();
    auto* sub = app.add_subcommand(
        "calibrate", "Write conv_ copies of a data file, or of every data file of a folder, with "
                     "the soil water content");
    sub->add_option("PATH", args->path, "Data file or folder")->required();
    sub->add_option("--soil", args->soil, "Soil name or id from calib.txt or the built-in soils")
        ->required();
    sub->add_option("--air", args->air, "Raw count in air (default 50)");
    sub->add_flag("--force", args->force, "Overwrite conv_ copies that exist");
    sub->add_flag("--json", args->json, "Say what was written (files, rows) as JSON");
    sub->callback([args, &ctx] { ctx.exitCode = Guard([&] { RunCalibrate(ctx, *args); }); });
}

void AddValidateCommand(CLI::App& app, TCliContext& ctx) {
    auto args = std::make_shared<TValidateArgs>();
    auto* sub = app.add_subcommand(
        "validate", "Check a data file for age, interval, holes, duplicates and suspect values; "
                    "exit status 0 when the checks ran, whatever their results");
    sub->add_option("FILE", args->file, "Data file")->required();
    sub->add_flag("--json", args->json, "Machine-readable output");
    // The value is parsed by RunValidate with the pattern shown here.
    sub->add_option("--now", args->now, "The clock for the age checks (YYYY-MM-DDTHH:MM:SS, UTC)");
    sub->add_option("--mode", args->mode,
                    "Measuring mode code of the logger (a data file does not record it)");
    sub->callback([args, &ctx] { ctx.exitCode = Guard([&] { RunValidate(ctx, *args); }); });
}

void AddFixTimeCommand(CLI::App& app, TCliContext& ctx) {
    auto args = std::make_shared<TFixTimeArgs>();
    auto* sub = app.add_subcommand(
        "fix-time", "Write conv_ copies of a data file, or of every data file of a folder, in "
                    "the given date-time format (default: the settings')");
    sub->add_option("PATH", args->path, "Data file or folder")->required();
    sub->add_option("--format", args->format, "Date-time pattern, e.g. \"yyyy.mm.dd hh:nn\"");
    sub->add_flag("--force", args->force, "Overwrite conv_ copies that exist");
    sub->add_flag("--json", args->json, "Say what was written (files, rows) as JSON");
    sub->callback([args, &ctx] { ctx.exitCode = Guard([&] { RunFixTime(ctx, *args); }); });
}

} // namespace nuvar::cli

namespace nuvar::cli {

void AddImportLogCommand(CLI::App& app, TCliContext& ctx) {
    auto args = std::make_shared<TImportArgs>();
    auto* sub = app.add_subcommand(
        "import-log", "Rebuild data files from a saved command log, one per logger serial");
    sub->add_option("FILE", args->file, "Command log")->required();
    sub->add_option("--save-folder", args->saveFolder,
                    "Folder for the data files (default: the settings' save folder, else the "
                    "folder of the log)");
    sub->add_flag("--json", args->json, "Say what was written (files, rows) as JSON");
    // As with the other viewer commands, Guard sets ctx.exitCode from the run's outcome.
    sub->callback([args, &ctx] { ctx.exitCode = Guard([&] { RunImportLog(ctx, *args); }); });
}

} // namespace nuvar::cli
