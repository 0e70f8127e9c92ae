// Joining the data files of one logger (consecutive downloads, resumed parts) into one data file
// in time order, each record once.
#pragma once

#include "core/types.h"
#include "viewer/data_file.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nuvar {

// Files that cannot be joined: other loggers, nothing to read.
struct EMergeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A line of an input, as the report names it: file name and 1-based line number.
struct TLinePlace {
    std::string file;
    size_t line = 0;

    bool operator==(const TLinePlace&) const = default;
};

// A line that is no record: it is reported and not written.
struct TDamagedLine {
    TLinePlace place;
    std::string reason;
    std::string text; // the line, cut to 80 characters

    bool operator==(const TDamagedLine&) const = default;
};

// Records of the same time with other values: all are written, the report names them.
struct TMergeConflict {
    TDateTime time = 0;
    std::vector<TLinePlace> lines;
};

// Two consecutive records further apart than 1.5 usual steps.
struct TMergeGap {
    TDateTime from = 0, to = 0;
    int64_t missing = 0; // records the usual step would have put in between
};

struct TMergeReport {
    std::string serial; // empty when no file name carries one
    TDeviceType kind = dUnknown;
    size_t files = 0;
    size_t records = 0;    // records read from all files
    size_t rows = 0;       // lines written
    size_t duplicates = 0; // records dropped: same time, same values as one written
    TDateTime first = 0, last = 0;
    int64_t stepSeconds = 0; // the usual step: the median of the steps between records
    std::vector<TMergeConflict> conflicts;
    std::vector<TMergeGap> gaps;
    std::vector<TDamagedLine> damaged;
    std::vector<std::string> warnings;
};

// Gaps in a sorted list of times (seconds): steps longer than 1.5 times the usual step, the
// (lower) median of the steps.
// Equal times are one time. The median step is returned in step.
std::vector<TMergeGap> FindGaps(const std::vector<int64_t>& seconds, int64_t& step);

class TMerger {
public:
    // One input, named for the report and the serial check (the serial is the 8 characters
    // after "data_" in the name). Throws EMergeError when its serial or logger kind differs
    // from the inputs added before.
    void AddText(const std::string& name, std::string_view content);
    // The same for a file; the report names it by its file name.
    void AddFile(const std::string& path);

    // Writes the joined data file, line by line (each text ends with eol). Inputs keep their
    // date texts when they all have the same date layout; otherwise every date is written as
    // "yyyy.mm.dd hh:nn:ss" so the one file reads one way.
    TMergeReport Merge(const std::function<void(std::string_view)>& write,
                       std::string_view eol = "\r\n");

private:
    struct TInput {
        std::string name;
        TTextLines text;
        TDateFormat format;
        bool formatKnown = false;
    };
    // 16 bytes a record: a full memory of several files stays small besides the texts.
    struct TEntry {
        int64_t ms;
        uint32_t file;
        uint32_t line;
    };
    void Index(size_t file);

    std::vector<TInput> fInputs;
    std::vector<TEntry> fEntries;
    TMergeReport fReport;
    bool fKindKnown = false;
};

} // namespace nuvar
