/*
 * Turns a choice of data files into what the viewer draws. PlanSeries groups the chosen items by
 * their digit serial and picks a mode from the counts. JoinFiles runs one logger's files through a
 * TMerger into the lines of one data file. BuildOverlay parses those lines into one point series
 * per logger, clipped to the shown range, with a NaN point between time segments so the drawn line
 * breaks. JoinReportText turns a merge report into the status line.
 */
#include "viewer/series.h"

#include "core/datetime.h"
#include "viewer/data_kind.h"
#include "viewer/graph_gaps.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nuvar {

namespace {

// True only for a non-empty run of ASCII digits, so an empty serial never counts as a serial.
bool AllDigits(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Kinds whose records carry a count in hum; any value not listed here falls through to false.
bool HasCount(TDeviceType kind) {
    switch (kind) {
    case dNuvar3:
    case dNuvar4:
    case d97:
    case dAD:
    case dAdMicro:
        return true;
    case dTermoChron:
    case dUnknown:
    case dKelmor:
        return false;
    }
    return false;
}

// Status line times use one fixed layout, whatever date format the user has chosen.
std::string UtcText(TDateTime t) {
    return FormatDateTime("yyyy-mm-dd hh:nn:ss", t);
}

} // namespace

// A negative bound switches the range off. Otherwise from is widened by one minute (1/1440 day)
// and to by almost a whole day: with to = 45000.0, a record at 45000.9998 is shown and one at
// 45000.9999 is not.
bool InShownRange(TDateTime t, TDateTime from, TDateTime to) {
    if (from < 0 || to < 0) return true;
    return from - 1.0 / 1440 < t && t < to + 0.9999;
}

size_t TSeriesPlan::FileCount() const {
    size_t n = 0;
    for (const auto& l : loggers)
        n += l.files.size();
    return n;
}

TSeriesPlan PlanSeries(const std::vector<RFileItem>& chosen) {
    TSeriesPlan plan;
    for (const RFileItem& item : chosen) {
        // A serial that is not all digits counts as none.
        const std::string serial = AllDigits(item.serial) ? item.serial : std::string();
        auto same = std::find_if(plan.loggers.begin(), plan.loggers.end(),
                                 [&](const TLoggerFiles& l) { return l.serial == serial; });
        // An item without a serial always starts a logger of its own, even after other serial-less
        // items. A known serial adds the file name only once, so choosing the same file twice
        // keeps one entry.
        if (serial.empty() || same == plan.loggers.end())
            plan.loggers.push_back({serial, {item.fileName}});
        else if (std::find(same->files.begin(), same->files.end(), item.fileName) ==
                 same->files.end())
            same->files.push_back(item.fileName);
    }
    // Several loggers win over several files: two files of one logger plus one file of another
    // give smOverlay. With nothing chosen, the mode stays smNone.
    if (plan.loggers.size() > 1)
        plan.mode = smOverlay;
    else if (plan.FileCount() > 1)
        plan.mode = smMerged;
    else if (plan.FileCount() == 1)
        plan.mode = smOne;
    return plan;
}

TMergeReport JoinFiles(const std::vector<std::string>& paths, TTextLines& out) {
    std::string text;
    TMergeReport report;
    {
        TMerger merger;
        for (const auto& p : paths)
            merger.AddFile(p);
        // Merge hands over the joined text in pieces, which are appended here in order.
        report = merger.Merge([&](std::string_view s) { text += s; });
    }
    SplitTextLines(text, out);
    return report;
}

// Optional parts appear only when non-zero. For example, 3 files with 2 gaps of 4 and 6 missing
// give "3 files joined: 900 records, 2 gaps (10 records missing)".
std::string JoinReportText(const TMergeReport& r) {
    std::string s = std::to_string(r.files) + " files";
    if (!r.serial.empty()) s += " of " + r.serial;
    s += " joined: " + std::to_string(r.rows) + " records";
    if (r.duplicates > 0) s += ", " + std::to_string(r.duplicates) + " repeated dropped";
    if (!r.gaps.empty()) {
        int64_t missing = 0;
        for (const auto& g : r.gaps)
            missing += g.missing;
        s += ", " + std::to_string(r.gaps.size()) + (r.gaps.size() == 1 ? " gap (" : " gaps (") +
             std::to_string(missing) + " records missing)";
    }
    if (!r.conflicts.empty()) {
        // Only the first conflict is detailed with its line places; the others are only counted.
        const TMergeConflict& c = r.conflicts.front();
        s += "; " + std::to_string(r.conflicts.size()) +
             (r.conflicts.size() == 1 ? " time has" : " times have") +
             " records with different values, first at " + UtcText(c.time) + " UTC:";
        for (size_t i = 0; i < c.lines.size(); ++i)
            s += (i ? ", " : " ") + c.lines[i].file + " line " + std::to_string(c.lines[i].line);
    }
    if (!r.damaged.empty()) s += "; " + std::to_string(r.damaged.size()) + " damaged lines skipped";
    return s;
}

std::vector<TOverlaySeries> BuildOverlay(const TSeriesPlan& plan, TDateTime from, TDateTime to,
                                         const TDateFormat& fallback) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    // -100 and -200 mark a temperature not decoded or a channel the logger lacks: no value.
    constexpr double kNoTemperature = -99.5;
    std::vector<TOverlaySeries> out;
    TTextLines text;
    for (const TLoggerFiles& logger : plan.loggers) {
        TOverlaySeries s;
        s.serial = logger.serial;
        s.report = JoinFiles(logger.files, text);
        s.kind = s.report.kind;
        s.hasCount = HasCount(s.kind);
        // The date layout is detected from the joined lines. If detection fails, a layout is
        // guessed from the second field of the first line, starting from the caller's fallback.
        TDateFormat fmt = fallback;
        if (!DetectDateFormat(text.lines, fmt) && !text.lines.empty()) {
            TLineFields first;
            SplitLine(text.lines.front(), first);
            if (first.count >= 2) GuessDateFormat(first[1], fmt);
        }
        TMereni m;
        TTickRange ticks;
        std::vector<TOverlayPoint> points;
        points.reserve(text.lines.size());
        for (auto line : text.lines) {
            // Lines that are not records are skipped, as are records outside the shown range.
            if (ParseDataLine(line, fmt, m, ticks) != lrRecord) continue;
            if (!InShownRange(m.dateTime, from, to)) continue;
            points.push_back({m.dateTime, m.t1 > kNoTemperature ? m.t1 : kNaN,
                              s.hasCount ? static_cast<double>(m.hum) : kNaN});
        }
        std::vector<double> times;
        times.reserve(points.size());
        for (const auto& p : points)
            times.push_back(p.time);
        // Each segment after the first is preceded by a NaN point halfway between the last time of
        // the previous segment and the first time of this one. The reserve counts room for these
        // points.
        const auto segments = TimeSegments(times);
        s.points.reserve(points.size() + segments.size());
        for (size_t k = 0; k < segments.size(); ++k) {
            if (k > 0) {
                const double mid = (times[segments[k].begin - 1] + times[segments[k].begin]) / 2;
                s.points.push_back({mid, kNaN, kNaN});
            }
            s.points.insert(s.points.end(),
                            points.begin() + static_cast<std::ptrdiff_t>(segments[k].begin),
                            points.begin() + static_cast<std::ptrdiff_t>(segments[k].end));
        }
        out.push_back(std::move(s));
    }
    return out;
}

} // namespace nuvar
