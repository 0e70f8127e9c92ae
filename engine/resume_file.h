// Where a broken-off download of a logger stopped, kept in a small text file so that the next
// download of that logger, in this run or a later one, goes on from there instead of reading
// again what the broken one already saved.
//
// One line per logger serial, fields separated by ";", addresses as "$" + six hexadecimal
// digits:
//   SERIAL;START;RESUME;DATE;INDEX;EXPERIMENT;DATECELL;LASTCELL
// START is the address the broken download started from (the logger's bookmark, or 0),
// RESUME the address after its last committed block, DATE the address of the last date record
// at or before RESUME (START when there was none), INDEX the index of the next record and
// EXPERIMENT 1 when the data file had switched to the experiment-mode date format.
// DATECELL and LASTCELL are the cells at DATE and at RESUME - 8 as the broken download read
// them (a block record "@D..." or a cell "=$..." with its ";" written as "|"): the next download
// reads them again and goes on only when the memory still holds them, for a logger erased and
// filled again since keeps its serial and may well reach past RESUME.
// Lines of six fields (from before the cells were kept) still read, without cells; such a point
// cannot be checked against the memory. Lines that do not read are ignored and dropped at the
// next write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nuvar {

struct TResumePoint {
    std::string Serial;
    uint32_t Start = 0;
    uint32_t Resume = 0;
    uint32_t DateAddr = 0;
    int32_t NextIndex = 0;
    bool Experiment = false;
    // The cells at DateAddr and at Resume - 8 as read; empty in a line of the older form.
    std::string DateCell{};
    std::string LastCell{};

    bool Verifiable() const { return !DateCell.empty() && !LastCell.empty(); }

    bool operator==(const TResumePoint&) const = default;
};

// A cell text as a resume line can hold it: a "D" record (19 characters from "@D") or an "E"
// cell from "=$" on, printable, without "|". Other texts cannot be kept.
bool CellTextKeepable(const std::string& text);

// The line of a resume point, and back; nullopt for a line that is not one.
std::string FormatResumeLine(const TResumePoint& p);
std::optional<TResumePoint> ParseResumeLine(const std::string& line);

class TResumeFile {
public:
    explicit TResumeFile(std::string path) : fPath(std::move(path)) {}

    const std::string& Path() const { return fPath; }
    std::optional<TResumePoint> Find(const std::string& serial) const;
    // Replaces the serial's line; false when the file cannot be written.
    bool Put(const TResumePoint& p);
    // Drops the serial's line (the file goes when it is left empty); false when the file
    // cannot be written.
    bool Remove(const std::string& serial);

private:
    std::vector<TResumePoint> Load() const;
    bool Save(const std::vector<TResumePoint>& points) const;

    std::string fPath;
};

} // namespace nuvar
