/*
 * Joins the data files of one logger into a single time-ordered stream. AddFile or AddText reads
 * an input, and Index checks its serial and logger kind, detects its date layout and stores one
 * entry per readable line, keyed by the time in milliseconds. Lines that do not read are collected
 * as damaged. Merge is meant to run after every input has been added: it sorts the entries, writes
 * each line through the callback with a running row number, drops repeated records, lists moments
 * whose records differ, and finds gaps in the time rhythm.
 */
#include "viewer/merge.h"

#include "core/datetime.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace nuvar {

namespace {

// This is the only line of an empty download. Such a file adds no records, and Merge writes this
// line itself when no row was emitted.
constexpr std::string_view kEmptyFile = "File is empty";

// An empty line counts as blank too.
bool IsBlank(std::string_view s) {
    return s.find_first_not_of(" \t\r\v\f") == std::string_view::npos;
}

bool AllDigits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Keeps a quoted damaged line to at most 80 characters: 77 of the text and "...".
std::string Cut(std::string_view s) {
    return s.size() > 80 ? std::string(s.substr(0, 77)) + "..." : std::string(s);
}

// Milliseconds: two texts of one moment give one key, whatever their layout.
int64_t TimeKey(TDateTime t) {
    // TDateTime counts days, so half a day becomes 43,200,000 ms. Rounding lets the same moment,
    // read from differently laid-out texts, meet on one key.
    return std::llround(t * 86'400'000.0);
}

TDateTime KeyTime(int64_t ms) {
    return static_cast<double>(ms) / 86'400'000.0;
}

// What makes two records the same measurement besides their time.
bool SameValues(const TParsedLine& a, const TParsedLine& b) {
    return a.gtm == b.gtm && a.t1 == b.t1 && a.t2 == b.t2 && a.t3 == b.t3 && a.hum == b.hum &&
           a.mvs == b.mvs && a.ErFlag == b.ErFlag && a.water == b.water;
}

} // namespace

// The rhythm is the lower median of the positive steps between neighbouring times. Example: 0, 60,
// 120, 300 gives steps 60, 60, 180 and a median of 60. The step of 180 is a gap with
// round(180/60)-1 = 2 records missing. Repeated times make no step. Without any rising step, step
// is 0 and no gaps are found.
std::vector<TMergeGap> FindGaps(const std::vector<int64_t>& seconds, int64_t& step) {
    std::vector<int64_t> steps;
    steps.reserve(seconds.size());
    for (size_t i = 1; i < seconds.size(); ++i)
        if (seconds[i] > seconds[i - 1]) steps.push_back(seconds[i] - seconds[i - 1]);
    step = 0;
    std::vector<TMergeGap> gaps;
    if (steps.empty()) return gaps;
    // The lower median: gaps only lengthen steps, so with few steps the shorter one is the rhythm.
    auto mid = steps.begin() + static_cast<std::ptrdiff_t>((steps.size() - 1) / 2);
    std::nth_element(steps.begin(), mid, steps.end());
    step = *mid;
    for (size_t i = 1; i < seconds.size(); ++i) {
        const int64_t d = seconds[i] - seconds[i - 1];
        // Tests d > 1.5 step in integers. With a step of 60, d = 91 is a gap (182 > 180), but d =
        // 90 is not.
        if (d * 2 > step * 3) {
            TMergeGap g;
            g.from = static_cast<double>(seconds[i - 1]) / 86400.0;
            g.to = static_cast<double>(seconds[i]) / 86400.0;
            g.missing = std::llround(static_cast<double>(d) / static_cast<double>(step)) - 1;
            gaps.push_back(g);
        }
    }
    return gaps;
}

void TMerger::AddFile(const std::string& path) {
    TInput in;
    // Only the file name is kept, because the serial check reads the serial from it.
    in.name = std::filesystem::path(path).filename().string();
    ReadTextFile(path, in.text);
    fInputs.push_back(std::move(in));
    Index(fInputs.size() - 1);
}

void TMerger::AddText(const std::string& name, std::string_view content) {
    TInput in;
    in.name = name;
    SplitTextLines(content, in.text);
    fInputs.push_back(std::move(in));
    Index(fInputs.size() - 1);
}

void TMerger::Index(size_t file) {
    TInput& in = fInputs[file];
    try {
        // Another logger's file is refused before anything of it counts.
        const std::string serial = SerialOfFileName(in.name);
        // A name without an all-digit serial neither sets the serial nor is checked against it. It
        // only draws a warning once the file is taken.
        if (!AllDigits(serial)) {
            // Named once the file is taken.
        } else if (fReport.serial.empty()) {
            fReport.serial = serial;
        } else if (serial != fReport.serial) {
            throw EMergeError("Files of different loggers: " + in.name + " is of serial " + serial +
                              ", the files before it of " + fReport.serial);
        }

        const auto& lines = in.text.lines;
        // The date layout from the lines that look like data: a damaged first line must not
        // decide it.
        std::vector<std::string_view> data;
        data.reserve(lines.size());
        for (auto l : lines) {
            TLineFields f;
            SplitLine(l, f);
            // Only lines of eight or more fields whose second field holds a date with '/' or '.'
            // are used to decide the layout.
            if (f.count >= 8 && DatePartOf(f[1]).find_first_of("/.") != std::string_view::npos)
                data.push_back(l);
        }
        if (!data.empty()) {
            TLineFields f;
            SplitLine(data.front(), f);
            // When detection over all the data lines fails, the first data line's date is guessed
            // from alone.
            if (!DetectDateFormat(data, in.format)) GuessDateFormat(f[1], in.format);
            in.formatKnown = true;
        }
        data = {};

        // What a file adds to the report counts only once the file is taken.
        std::vector<TDamagedLine> damaged;
        // A file that is only the empty-download line adds no entries and no damaged lines.
        const bool emptyDownload = lines.size() == 1 && lines[0] == kEmptyFile;
        const size_t before = fEntries.size();
        for (size_t i = 0; i < lines.size() && !emptyDownload; ++i) {
            if (IsBlank(lines[i])) continue;
            const TParsedLine p = ParseLineValues(lines[i], in.format);
            std::string reason;
            if (p.result != lrRecord)
                reason = "fewer than eight fields";
            else if (!p.dateParsed || p.dateTime <= 3000)
                reason = "the date-time does not read";
            if (!reason.empty()) {
                damaged.push_back({{in.name, i + 1}, reason, Cut(lines[i])});
                continue;
            }
            // The kind comes from the first good record of all inputs. Each later file is compared
            // only on its own first good record, before it has added any entry.
            if (!fKindKnown) {
                fReport.kind = DeviceTypeFromMvs(p.mvs);
                fKindKnown = true;
            } else if (fEntries.size() == before && DeviceTypeFromMvs(p.mvs) != fReport.kind) {
                throw EMergeError("Files of different logger kinds: " + in.name + " is of kind " +
                                  std::string(DevIdText(DeviceTypeFromMvs(p.mvs))) +
                                  ", the files before it of " +
                                  std::string(DevIdText(fReport.kind)));
            }
            fEntries.push_back(
                {TimeKey(p.dateTime), static_cast<uint32_t>(file), static_cast<uint32_t>(i)});
        }
        // Counts, damaged lines and warnings reach the report only after the whole file has
        // passed.
        fReport.records += fEntries.size() - before;
        fReport.damaged.insert(fReport.damaged.end(), damaged.begin(), damaged.end());
        if (!AllDigits(serial))
            fReport.warnings.push_back("Warning: " + in.name +
                                       ": the name carries no serial number");
        if (in.text.cutLastLine)
            fReport.warnings.push_back("Warning: " + CutLastLineWarning(in.name));
        ++fReport.files;
    } catch (...) {
        // A refused file is removed again. Both checks throw before the file adds any entry, so
        // fEntries is left as it was.
        fInputs.pop_back();
        throw;
    }
}

TMergeReport TMerger::Merge(const std::function<void(std::string_view)>& write,
                            std::string_view eol) {
    TMergeReport& r = fReport;
    // Time order; one moment's records in the order of the inputs and their lines.
    std::sort(fEntries.begin(), fEntries.end(), [](const TEntry& a, const TEntry& b) {
        if (a.ms != b.ms) return a.ms < b.ms;
        if (a.file != b.file) return a.file < b.file;
        return a.line < b.line;
    });

    // If any known layout differs from the first input's in order or separator, every row's date
    // is rewritten from its key as yyyy.mm.dd hh:nn:ss.
    bool oneLayout = true;
    for (const auto& in : fInputs)
        if (in.formatKnown && fInputs.front().formatKnown &&
            (in.format.Order != fInputs.front().format.Order ||
             in.format.DateSeparator != fInputs.front().format.DateSeparator))
            oneLayout = false;

    std::string out;
    std::vector<int64_t> seconds;
    seconds.reserve(fEntries.size());
    // Replaces the first field with the running row number and copies the other fields. It ends
    // the line with ';' and eol, and records the time in whole seconds for the gap search.
    auto emit = [&](const TEntry& e) {
        const TInput& in = fInputs[e.file];
        TLineFields f;
        SplitLine(in.text.lines[e.line], f);
        out = std::to_string(r.rows);
        for (size_t k = 1; k < f.count && k < TLineFields::kMaxFields; ++k) {
            out += ';';
            if (k == 1 && !oneLayout)
                out += FormatDateTime("yyyy.mm.dd hh:nn:ss", KeyTime(e.ms));
            else
                out += f[k];
        }
        out += ';';
        out += eol;
        write(out);
        ++r.rows;
        seconds.push_back(static_cast<int64_t>(std::floor(static_cast<double>(e.ms) / 1000.0)));
    };

    std::vector<TParsedLine> kept;
    std::vector<TLinePlace> keptAt;
    // j ends the run of entries that share one millisecond. Only such runs are parsed again and
    // compared.
    for (size_t i = 0; i < fEntries.size();) {
        size_t j = i + 1;
        while (j < fEntries.size() && fEntries[j].ms == fEntries[i].ms)
            ++j;
        if (j == i + 1) {
            emit(fEntries[i]);
            i = j;
            continue;
        }
        kept.clear();
        keptAt.clear();
        for (size_t k = i; k < j; ++k) {
            const TInput& in = fInputs[fEntries[k].file];
            const TParsedLine p = ParseLineValues(in.text.lines[fEntries[k].line], in.format);
            if (std::any_of(kept.begin(), kept.end(),
                            [&](const TParsedLine& q) { return SameValues(p, q); })) {
                ++r.duplicates;
                continue;
            }
            kept.push_back(p);
            keptAt.push_back({in.name, fEntries[k].line + size_t{1}});
            emit(fEntries[k]);
        }
        // Two or more different records of one moment become a conflict, listing each kept
        // record's file and 1-based line.
        if (kept.size() > 1) r.conflicts.push_back({KeyTime(fEntries[i].ms), keptAt});
        i = j;
    }
    // With no rows, the output still reads as an empty download, and first and last stay unset.
    if (r.rows == 0) {
        out = std::string(kEmptyFile) + std::string(eol);
        write(out);
    } else {
        r.first = KeyTime(fEntries.front().ms);
        r.last = KeyTime(fEntries.back().ms);
    }
    r.gaps = FindGaps(seconds, r.stepSeconds);
    return r;
}

} // namespace nuvar
