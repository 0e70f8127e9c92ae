// Several chosen data files as what the viewer shows of them: the files of one logger as one
// series, joined in time order; the files of several loggers as one series each, drawn over
// one another.
#pragma once

#include "core/types.h"
#include "viewer/data_file.h"
#include "viewer/merge.h"

#include <cstdint>
#include <string>
#include <vector>

namespace nuvar {

// The records a load with the range [from, to] shows (a negative bound: no range): the days
// from and to whole, a minute's slack before.
bool InShownRange(TDateTime t, TDateTime from, TDateTime to);

// One logger's chosen files, in the order they were chosen.
struct TLoggerFiles {
    std::string serial; // empty when the file name carries none
    std::vector<std::string> files;

    bool operator==(const TLoggerFiles&) const = default;
};

enum class TSeriesMode : uint8_t {
    smNone,   // nothing chosen
    smOne,    // one file
    smMerged, // several files of one logger: one series
    smOverlay // files of several loggers: a series each, in one graph
};
using enum TSeriesMode;

struct TSeriesPlan {
    TSeriesMode mode = smNone;
    // In the order of each logger's first chosen file: the first is the one the table shows.
    std::vector<TLoggerFiles> loggers;

    size_t FileCount() const;
};

// Files with the same serial go together. A file whose name carries no serial is a logger of
// its own: nothing tells which logger's records it holds.
TSeriesPlan PlanSeries(const std::vector<RFileItem>& chosen);

// The files of one logger joined in memory (each record once, in time order) as the lines of
// one data file. One file goes through the same join: a file written in pieces reads in order.
// Throws EMergeError for files of other loggers and std::runtime_error for unreadable ones.
TMergeReport JoinFiles(const std::vector<std::string>& paths, TTextLines& out);

// The status line's text of a join: what was joined, the duplicates dropped, the holes and
// the records of one time with different values.
std::string JoinReportText(const TMergeReport& r);

// One point of an overlaid series; NaN values break the line (a hole, or no value).
struct TOverlayPoint {
    TDateTime time = 0;
    double t1 = 0;
    double count = 0; // the raw moisture or dendrometer count
};

// One logger in the overlay: its soil temperature and its count, which all kinds with a count
// share, so that loggers of one site compare on the same two axes.
struct TOverlaySeries {
    std::string serial;
    TDeviceType kind = dUnknown;
    bool hasCount = false; // a thermometer has no count
    std::vector<TOverlayPoint> points;
    TMergeReport report;
};

// Each logger of the plan read (its files joined) into a series of the records in
// [from, to] (a negative bound: no range), with a break point in each hole.
std::vector<TOverlaySeries> BuildOverlay(const TSeriesPlan& plan, TDateTime from, TDateTime to,
                                         const TDateFormat& fallback);

} // namespace nuvar
