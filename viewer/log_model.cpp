/*
 * Holds the viewer's state for logger data files: the data folder and its sorted file list, the
 * loaded text, the table rows, the list of all records used for statistics, and the soil
 * calibration. A load goes from LoadDataFile or OpenSeries through BeginLoad and a text read into
 * LoadLines. LoadLines parses the text block by block and hands each record to the graph, the
 * table rows and the data module's table, and a conversion also writes a "conv_" copy.
 * ScanDataFolder lists and summarises the data files, and for Fix Time or calibration it converts
 * each one in turn. The host is reached only through the Events callbacks, any of which may be
 * unset.
 */
#include "viewer/log_model.h"

#include "viewer/data_kind.h"

#include "core/datetime.h"
#include "core/decode.h"
#include "core/device_kind.h"
#include "core/format.h"
#include "core/paths.h"
#include "core/text.h"
#include "parse/schrott.h"
#include "store/data_module.h"
#include "store/text_file.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace fs = std::filesystem;

namespace nuvar {

namespace {
// Text after the last '/', or the whole path when it has none; for example, "a/b.csv" gives
// "b.csv".
std::string FileNameOf(const std::string& path) {
    const size_t p = path.rfind('/');
    return p == std::string::npos ? path : path.substr(p + 1);
}

// Gives "." for a bare name and "/" for a file directly under the root (slash at position 0);
// otherwise everything before the last slash.
std::string FolderOf(const std::string& path) {
    const size_t p = path.rfind('/');
    if (p == std::string::npos) return ".";
    return p == 0 ? "/" : path.substr(0, p);
}

TDateTime FileTimeToDateTime(fs::file_time_type ft) {
    using namespace std::chrono;
    // The file time is moved to the system clock in whole milliseconds, turned into days since the
    // Unix epoch, offset by 25569 into the TDateTime day count, then shifted from UTC to local
    // time.
    const auto sys = time_point_cast<milliseconds>(file_clock::to_sys(ft));
    const double secs = static_cast<double>(sys.time_since_epoch().count()) / 1000.0;
    return UtcToLocal(secs / 86400.0 + 25569.0);
}

// Runs a step at scope exit: the end of a load happens in every case.
template <class F> struct TFinally {
    F f;
    // Runs when the scope is left by an exception as well, which is how the loads reset their
    // flags and end the progress display.
    ~TFinally() { f(); }
};
// Lets "TFinally x{lambda}" deduce the lambda's type.
template <class F> TFinally(F) -> TFinally<F>;
} // namespace

// Each average that fAvg stores becomes a table row, but only while the statistics view is on.
TLogModel::TLogModel(Tdmd& dmd, TCalib& calib) : fDmd(dmd), fCalib(calib) {
    fAvg.OnStoreAvg = [this](const RAvg& a) {
        if (fShowStatistics) AddAvgRow(a);
    };
}

void TLogModel::TraceMsg(const std::string& s) const {
    if (Events.Trace) Events.Trace(s);
}

bool TLogModel::ReportProgress(int pos, int max) const {
    // With no handler the work always goes on; a handler returning false asks LoadLines or a
    // converting scan to stop.
    return !Events.Progress || Events.Progress(pos, max);
}

void TLogModel::Status(int panel, const std::string& text) const {
    if (Events.StatusText) Events.StatusText(panel, text);
}

std::string TLogModel::Resolve(const std::string& file) const {
    // Absolute paths are kept as they are; relative ones are joined to the listed folder, or to
    // the data folder when nothing has been listed, or left unchanged when neither is set.
    if (!file.empty() && file.front() == '/') return file;
    const std::string& base = !fTreeFolder.empty() ? fTreeFolder : fDataFolder;
    return base.empty() ? file : JoinPath(base, file);
}

// --- Data folder and file list -------------------------------------------------------------

void TLogModel::SetDataFolder(const std::string& folder) {
    std::string path = folder;
    // A relative folder is appended to Paths::DataDir() by plain concatenation, with no separator
    // added.
    if (path.empty() || path.front() != '/') path = Paths::DataDir() + path;
    std::error_code ec;
    if (!fs::is_directory(path, ec)) throw EViewerError("Folder with data doesnt exist");
    // When making the path absolute fails, the unnormalised path is kept.
    std::string expanded = fs::absolute(path, ec).lexically_normal().string();
    if (ec) expanded = path;
    // Trailing slashes are removed, but a lone "/" stays.
    while (expanded.size() > 1 && expanded.back() == '/')
        expanded.pop_back();
    fDataFolder = expanded;
    TraceMsg("ADirName: " + folder + ",  Drive: c, fDataFolder: " + fDataFolder);
    if (fEnableViewer) ShowFilePanel(true);
}

void TLogModel::SetDataFile(const std::string& file) {
    // "Show" reloads this file, no longer a series chosen before.
    fSeries = TSeriesPlan{};
    fOverlay.clear();
    fDataFile = file;
    // Only the file's summary is read, not a full load, to find the range reported through
    // RangeChanged.
    const TFileSummary s = ReadFileSummary(Resolve(file));
    if (Events.RangeChanged) Events.RangeChanged(s.dataFrom, s.dataInto);
}

void TLogModel::SetEnableViewer(bool on) {
    fEnableViewer = on;
    ShowFilePanel(on);
}

void TLogModel::ShowFilePanel(bool show) {
    // Hiding does nothing, and nor does showing with no data folder; otherwise the listing is
    // rebuilt from the data folder, which replaces any other listed folder.
    if (!show || fDataFolder.empty()) return;
    fTreeFolder = fDataFolder;
    ScanDataFolder(fTreeFolder, nullptr, false);
}

TFileSummary TLogModel::ReadFileSummary(const std::string& file) {
    TTextLines text;
    ReadTextFile(file, text);
    // Trace is copied into a named std::function so that SummariseLines can take a pointer to it;
    // when no handler is set the function is empty.
    const std::function<void(const std::string&)> trace = Events.Trace;
    TFileSummary s = SummariseLines(text.lines, fFormatSettings, &trace);
    s.cutLastLine = text.cutLastLine;
    return s;
}

void TLogModel::ScanDataFolder(const std::string& folder, std::vector<std::string>* names,
                               bool convert) {
    fFileList.clear();
    fFileRows.clear();
    fFileSortColumn = -1;
    fTreeFolder = folder;
    // Converted copies are collected over a whole converting scan; fInScan stops LoadLines from
    // clearing that list after each file.
    if (convert) fConvertedFiles.clear();
    fInScan = convert;
    // fInScan is reset even when listing the folder throws.
    TFinally endScan{[&] { fInScan = false; }};

    // Sorted by name: the listing order of the file system is not stable across systems.
    std::vector<fs::directory_entry> found;
    std::error_code ec;
    // With the error_code overloads, iteration stops at the first error, which is thrown only
    // after the loop.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with("data_") || !name.ends_with(".csv")) continue;
        std::error_code dec;
        // An error while checking the entry makes is_directory false, so such an entry stays in
        // the list.
        if (it->is_directory(dec)) continue;
        found.push_back(*it);
    }
    if (ec) throw EViewerError("Cannot list folder " + folder + ": " + ec.message());
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return a.path().filename() < b.path().filename();
    });

    const int total = static_cast<int>(found.size());
    // The 1-based index given to each item and also the progress position.
    int counter = 1;
    for (const auto& entry : found) {
        const std::string name = entry.path().filename().string();
        const std::string path = entry.path().string();
        RFileItem item;
        item.index = counter;
        item.fileName = name;
        item.serial = SerialOfFileName(name);
        if (names) names->push_back(name);
        try {
            const TFileSummary s = ReadFileSummary(path);
            item.count = s.count;
            item.dataFrom = s.dataFrom;
            item.dataInto = s.dataInto;
            item.devType = s.devType;
            item.cutLastLine = s.cutLastLine;
            if (s.cutLastLine) TraceMsg(CutLastLineWarning(name));
        } catch (const std::exception& e) {
            // One unreadable file must not hide the others.
            TraceMsg(name + ": " + e.what());
            if (Events.Message) Events.Message(name + ": " + e.what(), "!!!");
        }
        std::error_code tec;
        const auto ft = entry.last_write_time(tec);
        if (!tec) item.created = FileTimeToDateTime(ft);
        // A conversion loads the whole file, with no date range, and any error is reported without
        // stopping the scan.
        if (convert) {
            try {
                LoadDataFile(path, true, -1, -1);
            } catch (const std::exception& e) {
                TraceMsg(name + ": " + e.what());
                if (Events.Message) Events.Message(name + ": " + e.what(), "!!!");
            }
            Status(0, name);
            // On cancel the current item is still listed before the loop stops, and counter is not
            // advanced for it.
            if (!ReportProgress(counter, total)) {
                fFileList.push_back(std::move(item));
                break;
            }
        }
        fFileList.push_back(std::move(item));
        ++counter;
    }
    // Without a cancel, counter - 1 equals the number of files found.
    fTotalFileCount = counter - 1;
    // The list shows the last found file on top until it is sorted.
    for (size_t i = fFileList.size(); i-- > 0;)
        fFileRows.push_back(i);
    if (!fFileList.empty()) {
        const std::string top = fFileList[fFileRows.front()].fileName;
        try {
            // The top row becomes the current file; if its summary fails, fDataFile is still set
            // and the error is not reported a second time.
            SetDataFile(top);
        } catch (const std::exception&) {
            fDataFile = top; // already reported when it was summarised
        }
    }
    TraceMsg("kbList: " + folder);
}

void TLogModel::SortFileList(TFileColumn column) {
    const int c = static_cast<int>(column);
    // Choosing the same column again reverses the order; a new column, including the first after a
    // scan, which resets the column to -1, starts ascending.
    if (c == fFileSortColumn)
        fFileSortAscending = !fFileSortAscending;
    else {
        fFileSortColumn = c;
        fFileSortAscending = true;
    }
    SortFileRows(fFileList, fFileRows, column, fFileSortAscending);
}

void TLogModel::OpenListedFile(size_t row) {
    // row is a display row and is mapped through fFileRows; rows out of range are ignored.
    if (row >= fFileRows.size()) return;
    const RFileItem item = fFileList[fFileRows[row]];
    SetDataFile(item.fileName);
    fCal.SetFromTo(item.dataFrom, item.dataInto);
    // The file is loaded limited to its own first-to-last range, the same range given to fCal.
    LoadDataFile(item.fileName, false, item.dataFrom, item.dataInto);
}

// --- Loading -------------------------------------------------------------------------------

void TLogModel::SetDeviceType(TDeviceType kind) {
    fDeviceType = kind;
    // A new device type discards entered raw counts and goes back to the default strings.
    ResetRawCounts();
    if (Events.DeviceTypeChanged) Events.DeviceTypeChanged(kind);
}

void TLogModel::SetFloatSeparator(const std::string& sep) {
    // Only a leading comma selects ','; anything else, including an empty string, selects '.'.
    fDecimalSeparator = !sep.empty() && sep.front() == ',' ? ',' : '.';
    fDmd.SetFloatSeparator(sep);
}

void TLogModel::BeginLoad(const std::string& name) {
    fDmd.WithMereni([](TMereniTable& t) { t.Empty(); });
    fDeviceType = dUnknown;
    const std::string serial = SerialOfFileName(name);
    int serialValue = 0;
    // The serial is kept only when it has exactly 8 characters that parse as an integer, otherwise
    // "0"; for example, "12345678" stays but "1234567" becomes "0".
    Serial = serial.size() == 8 && TryParseInt(serial, serialValue) ? serial : "0";
    fLoadWarnings.clear();
}

void TLogModel::LoadDataFile(const std::string& file, bool convert, TDateTime dFrom,
                             TDateTime dTo) {
    // A file loaded on its own ends the series of several files shown before.
    fSeries = TSeriesPlan{};
    fOverlay.clear();
    const std::string name = FileNameOf(file);
    BeginLoad(name);
    const std::string path = Resolve(file);
    // Calibration and "Fix Time" write the same copy name: an earlier copy, perhaps of the
    // other conversion, is never replaced unasked. Asked before any work is done.
    const std::string target = JoinPath(FolderOf(path), "conv_" + name);
    if (convert) {
        std::error_code ec;
        // An error while checking counts as no file; with no ConfirmOverwrite handler an existing
        // copy is never replaced, and the load throws before reading anything.
        if (fs::exists(target, ec) && !(Events.ConfirmOverwrite && Events.ConfirmOverwrite(target)))
            throw EViewerError(target + " exists and was not overwritten");
    }

    TFinally done{[&] {
        // A plain load ends the progress display on every exit; a conversion leaves progress to
        // the scan that drives it.
        if (!convert) ReportProgress(0, 0);
    }};

    if (Events.ClearSeries) Events.ClearSeries();
    // fText is a member, so its memory is reused by the next load unless LoadLines frees it.
    ReadTextFile(path, fText);
    if (fText.cutLastLine) {
        std::string w = CutLastLineWarning(name);
        TraceMsg(w);
        fLoadWarnings.push_back(std::move(w));
    }
    // target is passed on even when there is no conversion; LoadLines uses it only when convert is
    // true.
    LoadLines(name, convert, dFrom, dTo, target);
}

void TLogModel::OpenSeries(TSeriesPlan plan, TDateTime dFrom, TDateTime dTo) {
    if (plan.loggers.empty()) return;
    const TLoggerFiles& first = plan.loggers.front();
    // The first logger must have at least one file, because front() is taken without a check.
    BeginLoad(FileNameOf(first.files.front()));
    fSeries = TSeriesPlan{};
    fOverlay.clear();
    TFinally done{[&] { ReportProgress(0, 0); }};
    if (Events.ClearSeries) Events.ClearSeries();

    // File access uses resolved paths, while fSeries keeps the plan with the names as given.
    TSeriesPlan resolved = plan;
    for (auto& logger : resolved.loggers)
        for (auto& f : logger.files)
            f = Resolve(f);
    // The table and the calibration show the first logger; its files become one text.
    fJoin = JoinFiles(resolved.loggers.front().files, fText);
    // fSeries is set only after JoinFiles returns, so if the join throws, no series is recorded.
    fSeries = plan;
    for (const auto& w : fJoin.warnings) {
        TraceMsg(w);
        fLoadWarnings.push_back(w);
    }
    for (const auto& d : fJoin.damaged) {
        std::string w =
            d.place.file + " line " + std::to_string(d.place.line) + ": " + d.reason + ", skipped";
        TraceMsg(w);
        fLoadWarnings.push_back(std::move(w));
    }
    // The joined text loads like a single file, with no conversion and no copy target.
    LoadLines(FileNameOf(first.files.front()), false, dFrom, dTo, {});

    if (plan.mode != smOverlay) {
        Status(0, JoinReportText(fJoin));
        return;
    }
    fOverlay = BuildOverlay(resolved, dFrom, dTo, fFormatSettings);
    std::string text = "Overlay of " + std::to_string(fOverlay.size()) + " loggers:";
    for (size_t i = 0; i < fOverlay.size(); ++i) {
        const auto& o = fOverlay[i];
        // Each overlay entry is named by its serial, or by the first file of the logger at the
        // same index in plan.loggers when the serial is empty.
        text += (i ? ", " : " ") + (o.serial.empty() ? plan.loggers[i].files.front() : o.serial);
        if (!o.report.conflicts.empty()) text += " (records of one time differ)";
    }
    text += "; table and calibration: " +
            (first.serial.empty() ? FileNameOf(first.files.front()) : first.serial);
    Status(0, text);
}

void TLogModel::OpenListedFiles(const std::vector<size_t>& rows) {
    std::vector<RFileItem> chosen;
    for (size_t row : rows)
        if (row < fFileRows.size()) chosen.push_back(fFileList[fFileRows[row]]);
    if (chosen.empty()) return;
    if (chosen.size() == 1) {
        // A single valid choice is opened as a plain file; the loop finds the first row that is in
        // range.
        for (size_t row : rows)
            if (row < fFileRows.size()) return OpenListedFile(row);
    }
    // The range of all chosen files: the first record of the earliest to the last of the latest.
    TDateTime from = 0, to = 0;
    for (const auto& item : chosen) {
        // Items with no start date (dataFrom <= 0) do not count for the start; for example, items
        // (0,5), (3,8) and (2,6) give from 2 and to 8.
        if (item.dataFrom > 0 && (from <= 0 || item.dataFrom < from)) from = item.dataFrom;
        to = std::max(to, item.dataInto);
    }
    fDataFile = chosen.front().fileName;
    // When there is no usable range, -1 is passed for both bounds, as the conversions pass for a
    // whole file.
    const bool ranged = from > 0 && to >= from;
    if (ranged) {
        if (Events.RangeChanged) Events.RangeChanged(from, to);
        fCal.SetFromTo(from, to);
    }
    OpenSeries(PlanSeries(chosen), ranged ? from : -1, ranged ? to : -1);
}

void TLogModel::LoadLines(const std::string& name, bool convert, TDateTime dFrom, TDateTime dTo,
                          const std::string& target) {
    const auto& lines = fText.lines;
    // With fewer than two lines nothing is loaded, no event is raised, and a conversion writes no
    // copy.
    if (lines.size() < 2) return;

    if (Events.ActivateSeries) Events.ActivateSeries(true);
    TDateFormat fmt = fFormatSettings;
    const std::function<void(const std::string&)> trace = Events.Trace;
    // When detection fails, the format is guessed from the second field of the first line, if that
    // line has one.
    if (!DetectDateFormat(lines, fmt, &trace)) {
        TLineFields first;
        SplitLine(lines[0], first);
        if (first.count >= 2) GuessDateFormat(first[1], fmt);
    }

    TMereni m;
    TTickRange scratch;
    TDeviceType kind = dUnknown;
    // Only the first line that parses as a record sets the kind; m and scratch are reset
    // afterwards. With no record the kind stays dUnknown.
    for (auto line : lines)
        if (ParseDataLine(line, fmt, m, scratch) == lrRecord) {
            kind = KindOfRecords(dUnknown, m.mvs);
            break;
        }
    // This also resets the raw counts; fMinRaw and fMaxRaw get this file's values only after
    // parsing.
    SetDeviceType(kind);
    UpdateTableColumns();
    // A water content of a thermometer's placeholder or a dendrometer's growth is no value.
    if (convert && fCalibrating && !MeasuresSoilMoisture(kind))
        throw EViewerError("This device cannot be calibrated");

    fTicks = TTickRange{};
    fNodeList.clear();
    // The data module's table is grown while only the text is held.
    if (LoadDataModule) GrowDataModuleTable(lines.size());
    if (LoadTableRows) fNodeList.reserve(lines.size());
    // The copy as one text: a string per line would take three times the file's size.
    std::string out;
    // The copy is reserved at one and a quarter times the text's size.
    if (convert) out.reserve(fText.size + fText.size / 4);

    m = TMereni{};
    m.serial = Serial;
    m.DeviceType = kind;
    const int count = static_cast<int>(lines.size());
    // A conversion also fills the data module's table on this thread; otherwise that table is
    // filled on its own thread while this one makes the rows.
    const bool together = convert || fCalibrating;
    // The lines are parsed a block at a time: the parsed values of a large file are never held
    // all at once. The consumers get line numbers of the whole file.
    constexpr size_t kBlock = 65536;
    // 16 MiB: text above this is freed after the load.
    constexpr size_t kLargeText = size_t{16} << 20;
    size_t base = 0;
    bool going = true;
    // A file that is no data file would give a warning per line: the first ones are named,
    // the rest counted.
    constexpr size_t kNamedShortLines = 20;
    size_t shortLines = 0;
    // i is a line number of the whole file, while fParsed holds only the current block, so it is
    // indexed by i - base.
    auto consume = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            const TLineResult r = ApplyParsedLine(fParsed[i - base], m, fTicks);
            if (r != lrRecord) {
                // A copy holds one line per source line: a blank or unreadable one stays.
                if (convert) {
                    out += lines[i];
                    // Copies use CRLF line ends whatever the source used.
                    out += "\r\n";
                }
                if (r == lrShort && ++shortLines <= kNamedShortLines) {
                    std::string w =
                        name + " line " + std::to_string(i + 1) + ": fewer than 8 fields, skipped";
                    TraceMsg(w);
                    fLoadWarnings.push_back(std::move(w));
                }
                continue;
            }
            // idx is the record's zero-based line number in the source text.
            m.idx = static_cast<int32_t>(i);
            // Only records in the shown range reach the graph and the table, but the copy and the
            // data module's table get every record.
            if (InShownRange(m.dateTime, dFrom, dTo)) {
                if (Events.AddToGraph) Events.AddToGraph(m);
                if (LoadTableRows) {
                    AddRow(m);
                    // A calibrated copy shows its water content as the calibration would.
                    if (fParsed[i - base].water >= 0)
                        fNodeList.back().vol = fParsed[i - base].water;
                }
            }
            // Without a conversion or calibration, the data module is filled by the second
            // consumer instead.
            if (!together) continue;
            // Calibration changes m before its copy line is made, so the copy holds calibrated
            // values.
            if (fCalibrating) fCalib.conv_mereni(m);
            if (convert) {
                out += fDmd.InfoToTable(m, fCalibrating);
                out += "\r\n";
            }
            if (LoadDataModule)
                fDmd.WithMereni([&](TMereniTable& t) { fDmd.AppendToMereni(oAppend, m, t); });
        }
        // A conversion never stops on cancel; otherwise a false reply clears going, which ends the
        // block loop.
        going = convert || ReportProgress(static_cast<int>(to) - 1, count - 1);
        return going;
    };
    // dm is a separate record for the second consumer, so it never changes m; it starts with the
    // serial and kind already set.
    TMereni dm = m;
    TTickRange unused;
    auto toDataModule = [&](size_t from, size_t to) {
        fDmd.WithMereni([&](TMereniTable& t) {
            for (size_t i = from; i < to; ++i) {
                if (ApplyParsedLine(fParsed[i - base], dm, unused) != lrRecord) continue;
                dm.idx = static_cast<int32_t>(i);
                fDmd.AppendToMereni(oAppend, dm, t);
            }
        });
        return true;
    };
    // ParseLinesOrdered reports ranges within the block; the wrapper adds base, which is read by
    // reference and changes only between blocks.
    auto offset = [&base](TLineConsumer c) -> TLineConsumer {
        return [c = std::move(c), &base](size_t f, size_t t) { return c(base + f, base + t); };
    };
    std::vector<std::string_view> block;
    for (base = 0; going && base < lines.size(); base += kBlock) {
        block.assign(lines.begin() + static_cast<std::ptrdiff_t>(base),
                     lines.begin() +
                         static_cast<std::ptrdiff_t>(std::min(lines.size(), base + kBlock)));
        // Two consumers are used only when the data module is filled alongside and not inside
        // consume.
        if (together || !LoadDataModule)
            ParseLinesOrdered(block, fmt, fParsed, offset(consume));
        else
            ParseLinesOrdered(block, fmt, fParsed,
                              std::vector<TLineConsumer>{offset(consume), offset(toDataModule)});
    }
    // For example, 25 short lines name the first 20 and add "5 more lines".
    if (shortLines > kNamedShortLines) {
        std::string w = name + ": " + std::to_string(shortLines - kNamedShortLines) +
                        " more lines with fewer than 8 fields, skipped";
        TraceMsg(w);
        fLoadWarnings.push_back(std::move(w));
    }
    // A large file's text is not kept for the next load: the table and graph need the room.
    if (fText.capacity > kLargeText) fText = TTextLines{};

    // These replace the raw count fields; SetDeviceType has already cleared the entered flags.
    fMinRaw = std::to_string(fTicks.fMinTick);
    fMaxRaw = std::to_string(fTicks.fmaxTick);

    if (convert) {
        // The copy is written once, after every line has been processed.
        ReplaceTextFile(target, out);
        // Outside a scan, the converted list holds just this copy; within a scan, copies
        // accumulate.
        if (!fInScan) fConvertedFiles.clear();
        fConvertedFiles.push_back(target);
        Status(0, "converted file saved as " + target);
        Status(1, "FINISHED !");
    }
}

// The data module's table keeps its memory when emptied but grows by doubling while it is
// filled; its last doubling during a large load would hold the old and the new block at once
// beside everything else the load holds. Growing it first, while only the file's text is held,
// keeps that out of the load's peak; later loads of no more lines reuse the memory.
void TLogModel::GrowDataModuleTable(size_t lines) {
    // Growing is skipped when an earlier load already reached this size or the file is small;
    // fDmTableRows remembers the largest size grown to.
    if (lines <= fDmTableRows || lines < kProgressStep) return;
    fDmd.WithMereni([&](TMereniTable& t) {
        // Empty rows are appended up to the line count, and emptying the table keeps the memory.
        for (size_t i = t.RecordCount(); i < lines; ++i)
            t.Append(TMereniRow{});
        t.Empty();
    });
    fDmTableRows = lines;
#ifdef __GLIBC__
    // The smaller blocks it grew through are free now; hand their pages back.
    malloc_trim(0);
#endif
}

// --- Measurement table and statistics ------------------------------------------------------

void TLogModel::AddRow(const TMereni& m) {
    // The row's index is its position in fNodeList.
    fNodeList.push_back(PlainRow(m, static_cast<int32_t>(fNodeList.size())));
}

void TLogModel::AddAvgRow(const RAvg& a) {
    RTableRow r;
    r.index = static_cast<int32_t>(fNodeList.size());
    r.dateTime = a.dateTime;
    const double hum = std::round(a.AHUM);
    // The humidity is rounded; values beyond ±2e9, outside int32, become 0.
    r.hum = std::fabs(hum) < 2e9 ? static_cast<int32_t>(hum) : 0;
    r.t1 = RoundTo(a.AT1, 2);
    r.t2 = RoundTo(a.AT2, 2);
    r.t3 = RoundTo(a.AT3, 2);
    r.mT1 = RoundTo(a.mT1, 2);
    r.mT2 = RoundTo(a.mT2, 2);
    r.mT3 = RoundTo(a.mT3, 2);
    r.mHum = RoundTo(a.mHum, 1);
    // vol and volPlus below zero keep average rows out of WaterPoints, which takes only vol >= 0.
    r.vol = -2.0;
    r.volPlus = -2.0;
    fNodeList.push_back(r);
    char buf[160];
    std::snprintf(buf, sizeof buf, "A:pkey: %d, mt1:%f, mt2:%f, mt3:%f, mhum: %f", r.index, r.mT1,
                  r.mT2, r.mT3, r.mHum);
    TraceMsg(buf);
}

void TLogModel::AddMereniToTable(const TMereni& m) {
    // In the statistics view the table rows come from the averages, so a plain row is added only
    // when that view is off; fListAll always gets the record.
    if (!fShowStatistics) AddRow(m);
    AddToListAll(m);
}

void TLogModel::AddToListAll(const TMereni& m) {
    // The list's serial is taken from the first record added to an empty list.
    if (fListAll.empty()) fListSerial = m.serial;
    TListRecord r;
    r.dateTime = m.dateTime;
    r.t1 = m.t1;
    r.t2 = m.t2;
    r.t3 = m.t3;
    r.timeDelta = m.timeDelta;
    r.idx = m.idx;
    r.hum = m.hum;
    r.gtm = m.gtm;
    r.mvs = m.mvs;
    r.year = m.year;
    r.month = m.month;
    r.day = m.day;
    r.hh = m.hh;
    r.mm = m.mm;
    r.ss = m.ss;
    r.ErFlag = m.ErFlag;
    r.fMode = m.fMode;
    r.DeviceType = m.DeviceType;
    fListAll.push_back(r);
}

TMereni TLogModel::ListAllRecord(size_t i) const {
    TMereni m;
    m.serial = fListSerial;
    // FillFromList uses at(), so an index out of range throws.
    FillFromList(i, m);
    return m;
}

void TLogModel::FillFromList(size_t i, TMereni& m) const {
    const TListRecord& r = fListAll.at(i);
    m.dateTime = r.dateTime;
    m.t1 = r.t1;
    m.t2 = r.t2;
    m.t3 = r.t3;
    m.timeDelta = r.timeDelta;
    m.idx = r.idx;
    m.hum = r.hum;
    m.gtm = r.gtm;
    m.mvs = r.mvs;
    m.year = r.year;
    m.month = r.month;
    m.day = r.day;
    m.hh = r.hh;
    m.mm = r.mm;
    m.ss = r.ss;
    m.ErFlag = r.ErFlag;
    m.fMode = r.fMode;
    m.DeviceType = r.DeviceType;
}

TSeriesStats TLogModel::ChannelStats(TPlaceholders placeholders) const {
    // The statistics come from the table rows, which are average rows in the statistics view;
    // fields the rows lack stay at their defaults.
    TStatsBuilder stats(fDeviceType, false, placeholders);
    TMereni m;
    m.DeviceType = fDeviceType;
    for (const RTableRow& r : fNodeList) {
        m.dateTime = r.dateTime;
        m.t1 = r.t1;
        m.t2 = r.t2;
        m.t3 = r.t3;
        m.hum = r.hum;
        m.gtm = static_cast<int32_t>(r.gtm);
        m.ErFlag = static_cast<uint8_t>(r.errFlag);
        stats.Add(m);
    }
    return stats.Finish();
}

TCheckList TLogModel::CheckList() const {
    TCheckList list;
    list.Serial = fListSerial;
    list.Records.reserve(fListAll.size());
    for (const TListRecord& r : fListAll) {
        TCheckRecord c;
        c.dateTime = r.dateTime;
        c.t1 = r.t1;
        c.t2 = r.t2;
        c.t3 = r.t3;
        c.idx = r.idx;
        c.hum = r.hum;
        c.gtm = r.gtm;
        c.mvs = r.mvs;
        c.fMode = r.fMode;
        c.ErFlag = r.ErFlag;
        list.Records.push_back(c);
    }
    return list;
}

std::vector<TMereni> TLogModel::ListAll() const {
    std::vector<TMereni> out;
    out.reserve(fListAll.size());
    for (size_t i = 0; i < fListAll.size(); ++i)
        out.push_back(ListAllRecord(i));
    return out;
}

void TLogModel::ClearVTTable() {
    fNodeList.clear();
    fFileList.clear();
    fFileRows.clear();
}

void TLogModel::SetShowStatistics(bool on) {
    fShowStatistics = on;
    UpdateStatColumns();
}

void TLogModel::SetIsAverage(bool on) {
    fIsAverage = on;
    UpdateStatColumns();
}

void TLogModel::SetStatisticsView(bool on) {
    fShowStatistics = on;
    // The table and the graph are both rebuilt, from the stored averages or from fListAll.
    UpdateStatColumns();
    if (Events.ClearSeries) Events.ClearSeries();
    fNodeList.clear();
    char buf[160];
    if (on) {
        AvgToGraph();
        for (const auto& a : fAvg.ListAvg()) {
            AddAvgRow(a);
            std::snprintf(buf, sizeof buf, "A:pkey: %d, t1:%f, t2:%f, t3:%f, hum: %f",
                          fNodeList.back().index, a.AT1, a.AT2, a.AT3, a.AHUM);
            TraceMsg(buf);
        }
    } else {
        AllToGraph();
        TMereni m;
        for (size_t i = 0; i < fListAll.size(); ++i) {
            FillFromList(i, m);
            AddRow(m);
            std::snprintf(buf, sizeof buf, "A:pkey: %d, t1:%f, t2:%f, t3:%f, hum: %d",
                          fNodeList.back().index, m.t1, m.t2, m.t3, m.hum);
            TraceMsg(buf);
        }
    }
}

void TLogModel::InitAVG() {
    fAvg.InitAVG();
    fNodeList.clear();
    fListAll.clear();
}

void TLogModel::AddMereniToAvg(const TMereni& m, int n) {
    fAvg.AddMereniToAvg(m, n);
}

void TLogModel::FinishAvgAndSave(int n) {
    fAvg.FinishAvgAndSave(n);
}

void TLogModel::AllToGraph() {
    const int total = static_cast<int>(fListAll.size());
    TMereni m;
    m.serial = fListSerial;
    for (int i = 0; i < total; ++i) {
        FillFromList(static_cast<size_t>(i), m);
        // Records out of order are only traced and still drawn.
        if (i > 0 && m.dateTime < fListAll[static_cast<size_t>(i - 1)].dateTime)
            TraceMsg("List neni chronologicky: " +
                     FormatDateTime("yyyy.mm.dd hh:nn:ss",
                                    fListAll[static_cast<size_t>(i - 1)].dateTime));
        if (Events.AddToGraph) Events.AddToGraph(m);
        // Progress is reported every kProgressStep records, then ended with (0, 0).
        if (i % kProgressStep == 0) ReportProgress(i, total);
    }
    ReportProgress(0, 0);
}

void TLogModel::AvgToGraph() {
    if (!Events.AddToGraph) return;
    TMereni m;
    for (const auto& a : fAvg.ListAvg()) {
        m.t1 = a.AT1;
        m.t2 = a.AT2;
        m.t3 = a.AT3;
        m.hum = std::fabs(a.AHUM) < 2e9 ? static_cast<int32_t>(a.AHUM) : 0;
        m.mvs = 0;
        m.dateTime = a.dateTime;
        m.DeviceType = a.DevType;
        // Marks the record as an average for the graph.
        m.ResAvg = true;
        Events.AddToGraph(m);
    }
}

std::vector<std::string> TLogModel::RowFileLines() const {
    std::vector<std::string> lines;
    lines.reserve(fNodeList.size());
    for (const auto& r : fNodeList)
        lines.push_back(RowFileLine(r, fIsAverage, fCalibPlus, DateTimeFormat, fDecimalSeparator));
    return lines;
}

void TLogModel::SaveRows(const std::string& fileName) const {
    ReplaceTextFile(fileName, RowFileText(fNodeList, fIsAverage, fCalibPlus, DateTimeFormat,
                                          fDecimalSeparator, "\r\n"));
}

std::string TLogModel::SaveAvgMeasure() const {
    // The file name comes from the data module with "avg" passed to it.
    const std::string path = fDmd.prepFileName("avg");
    SaveRows(path);
    return path;
}

void TLogModel::UpdateTableColumns() {
    fColumns.UpdateTableColumns(fDeviceType, fCalibPlus);
}

void TLogModel::UpdateStatColumns() {
    fColumns.UpdateStatColumns(fDeviceType, fShowStatistics);
}

TCellFormat TLogModel::CellFormat() const {
    return TCellFormat{DateTimeFormat, ShowLocalTime, fDecimalSeparator};
}

// --- Calibration ---------------------------------------------------------------------------

void TLogModel::SetCalibPlus(bool on) {
    fCalibPlus = on;
    UpdateTableColumns();
}

void TLogModel::LoadSoilTable(const std::string& fileName) {
    // An empty name means calib.txt in the application's data folder.
    const std::string file = fileName.empty() ? Paths::AppDataFile("calib.txt") : fileName;
    SelectedSoil.reset();
    TraceMsg("kbSanda.loadSoilProp");
    try {
        nuvar::LoadSoilTable(file, fSoils);
    } catch (...) {
        // On failure, the first soil of whatever fSoils holds is selected before the error is
        // rethrown.
        if (!fSoils.empty()) SelectedSoil = fSoils.front().id;
        throw;
    }
    if (!fSoils.empty()) SelectedSoil = fSoils.front().id;
}

bool TLogModel::ApplySoil(TApplyTrigger trigger) {
    // Returns true only when the table was recalculated.
    if (!SelectedSoil) return false;
    const int32_t id = *SelectedSoil;
    const auto soil =
        std::find_if(fSoils.begin(), fSoils.end(), [&](const TSoil& s) { return s.id == id; });
    if (soil == fSoils.end()) throw ECalibError("idx: " + std::to_string(id) + " not found");
    fCalib.A = soil->par_a;
    fCalib.B = soil->par_b;
    fCalib.C = soil->par_c;
    fCalib.PName = soil->name;
    // The zero is truncated and then divided by 1000; for example, 1234.7 gives 1.234.
    fCalib.zero = std::trunc(soil->zero) / 1000.0;

    int air = 0, water = 0;
    // Entered text that is no integer throws after A, B, C and the zero have already been set.
    if (!TryParseInt(fMinRaw, air))
        throw ECalibError("'" + fMinRaw + "' is not a valid integer value");
    if (!TryParseInt(fMaxRaw, water))
        throw ECalibError("'" + fMaxRaw + "' is not a valid integer value");
    fCalib.AIR_CNT = air;
    fCalib.WAT_CNT = water;
    fCalib.x1 = ZeroCrossing(fCalib.A, fCalib.B, fCalib.C);

    // Only dNuvar3 and dNuvar4 are calibrated; with an empty table any type passes.
    if (fDeviceType != dNuvar3 && fDeviceType != dNuvar4 && !fNodeList.empty()) {
        if (Events.Message) Events.Message("This device cannot be calibrated", "!!!");
        return false;
    }
    // When a tab is shown, the soil is applied but the table is not recalculated.
    if (trigger == atTabShown) return false;
    RecalcTable();
    return true;
}

void TLogModel::RecalcTable() {
    fTicks.fmaxTick = 0;
    // The ticks start at opposite extremes; for example, humidities 120 and 900 end with min 120
    // and max 900.
    fTicks.fMinTick = 65536;
    const int total = static_cast<int>(fNodeList.size());
    TMereni m;
    m.serial = Serial;
    for (int i = 0; i < total; ++i) {
        RTableRow& row = fNodeList[static_cast<size_t>(i)];
        m.dateTime = row.dateTime;
        m.t1 = row.t1;
        m.t2 = row.t2;
        m.t3 = row.t3;
        m.hum = row.hum;
        fCalib.conv_mereni(m);
        // vol is clipped at 0 and given in percent; volPlus is not clipped.
        row.vol = std::max(m.v_full, 0.0) * 100.0;
        row.volPlus = m.v_full_plus * 100.0;
        fTicks.fmaxTick = std::max(fTicks.fmaxTick, row.hum);
        fTicks.fMinTick = std::min(fTicks.fMinTick, row.hum);
        if (i % kProgressStep == 0) ReportProgress(i, total - 1);
    }
    ReportProgress(0, 0);
    // Raw counts the user entered stay; the others take the recalculated extremes.
    if (!fMinRawEntered) fMinRaw = std::to_string(fTicks.fMinTick);
    if (!fMaxRawEntered) fMaxRaw = std::to_string(fTicks.fmaxTick);
}

std::vector<std::pair<TDateTime, double>> TLogModel::WaterPoints() const {
    std::vector<std::pair<TDateTime, double>> out;
    // vol is -1 until a soil was applied; afterwards never below 0.
    for (const RTableRow& row : fNodeList)
        if (row.vol >= 0) out.emplace_back(row.dateTime, fCalibPlus ? row.volPlus : row.vol);
    return out;
}

void TLogModel::CalibrateDirectory(const std::string& folder) {
    fCalibrating = true;
    // fCalibrating is cleared even when the scan throws.
    TFinally clear{[&] { fCalibrating = false; }};
    ScanDataFolder(folder, nullptr, true);
}

void TLogModel::CalibrateFile(const std::string& file) {
    fCalibrating = true;
    TFinally clear{[&] { fCalibrating = false; }};
    LoadDataFile(file, true, -1, -1);
}

void TLogModel::EnterMinRaw(const std::string& text) {
    fMinRaw = text;
    fMinRawEntered = true;
}

void TLogModel::EnterMaxRaw(const std::string& text) {
    fMaxRaw = text;
    fMaxRawEntered = true;
}

void TLogModel::ResetRawCounts() {
    fMinRawEntered = fMaxRawEntered = false;
    fMinRaw = "50";
    fMaxRaw = "3635";
}

// --- Fix Time ------------------------------------------------------------------------------

void TLogModel::FixTime(bool folder) {
    // A folder run converts the listed folder, or the data folder when nothing is listed.
    if (folder)
        ScanDataFolder(fTreeFolder.empty() ? fDataFolder : fTreeFolder, nullptr, true);
    else
        LoadDataFile(fDataFile, true, -1, -1);
}

// --- Command-log import --------------------------------------------------------------------

void TLogModel::FlushImported() {
    // Nothing is written without downloaded data or a serial.
    if (fDmd.TsDataCount() <= 0 || Serial.empty()) return;
    std::string path;
    fDmd.SaveToCSV(path);
    fImportedFiles.push_back(path);
    fDmd.TsDataClear();
    fListAll.clear();
}

void TLogModel::ImportCommandLog(const std::string& file) {
    if (!fSch) throw EViewerError("No reply parser for the command-log import");
    fImportMessages.clear();
    fImportedFiles.clear();
    TTextLines text;
    ReadTextFile(file, text);
    ReportProgress(0, 1);
    // The files hold what the log holds: no line of an earlier load or download goes with them.
    fDmd.TsDataClear();
    fListAll.clear();
    const std::string format = fDmd.DateTimeFormat();
    // After the replay, even one that throws, Kelmor mode is turned off and the data module's
    // earlier format is restored.
    TFinally restore{[&] {
        fDmd.SetKelmorMode(false);
        fDmd.SetDateTimeFormat(format);
    }};
    const std::vector<std::string> lines(text.lines.begin(), text.lines.end());
    fSch->ReplayLog(
        lines,
        [&](TLogDownload&& d) {
            Serial = d.Serial;
            // Each download sets both the model's serial and the data module's serial before its
            // records are added.
            fDmd.SetSerial(static_cast<int32_t>(SerialToInt(d.Serial)));
            // The date-time format the download's file had: the experiment one with
            // experiment records.
            fDmd.SetKelmorMode(false);
            fDmd.SetDateTimeFormat(format);
            // Each download starts from the saved format, and experiment downloads then switch
            // Kelmor mode on.
            if (d.Experiment) fDmd.SetKelmorMode(true);
            for (TMereni& m : d.Records) {
                fDmd.PridejMereni(m);
                AddToListAll(m);
            }
            // A download that found nothing wrote a file saying so; so does its rebuild.
            std::string path;
            // One CSV is written per download; SaveToCSV fills in its path.
            fDmd.SaveToCSV(path);
            fImportedFiles.push_back(path);
            // Cleared so the next download starts empty.
            fDmd.TsDataClear();
            fListAll.clear();
        },
        [&](const std::string& reply) { fImportMessages.push_back("<<" + reply); });
    ReportProgress(0, 0);
    // The list shows what was written.
    SetEnableViewer(true);
}

} // namespace nuvar
