// The download history: one CSV line per download in the save folder (nuvar-history.csv), the
// comparison of a download with the previous one of the same logger (a gap or an overlap
// between their records, the clock's drift between the two contacts), and the list of one
// day's downloads for the field-day report.
#pragma once

#include "core/types.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nuvar {

inline constexpr const char* kHistoryFileName = "nuvar-history.csv";

// A clock that drifts more than this many seconds a day is worth a look (about 58 ppm; a
// logger's crystal keeps within about 2 s a day).
inline constexpr double kLargeDriftSecondsPerDay = 5.0;
// A battery estimate below this (percent) is low.
inline constexpr int kLowBatteryPercent = 20;
// Contacts closer than this give no drift figure: the clock is read to the second.
inline constexpr double kMinDriftDays = 1.0;

// The records a download committed: first and last time, and the logger's rhythm (the most
// common step between neighbouring records).
class TRecordSpan {
public:
    void Add(TDateTime t);
    void Clear() { *this = TRecordSpan(); }
    TDateTime First() const { return fFirst; }
    TDateTime Last() const { return fLast; }
    // Seconds between records; 0 when fewer than two records had a time.
    double IntervalSeconds() const;

private:
    TDateTime fFirst = 0, fLast = 0, fPrev = 0;
    std::map<int64_t, int64_t> fSteps; // step in seconds -> how often
};

struct THistoryEntry {
    TDateTime when = 0; // download time, UTC
    std::string serial;
    std::string kind;     // "QLR4", "Thermo", ...
    std::string firmware; // "1.62"
    int32_t records = 0;
    TDateTime firstRecord = 0, lastRecord = 0; // UTC; 0 when the download held none
    double intervalSeconds = 0;                // the rhythm seen; 0 unknown
    bool complete = false;
    std::optional<double> clockDifference; // logger minus PC, seconds, before any set
    bool clockSet = false;
    int battery = -1;    // percent; -1 unknown
    int memoryUsed = -1; // percent; -1 unknown
    std::vector<std::string> changes;
    std::string dataFile;

    bool operator==(const THistoryEntry&) const = default;
};

// The header row and one line of the file (RFC 4180 quoting, CR LF end).
std::string HistoryHeader();
std::string HistoryLine(const THistoryEntry& e);

struct THistoryRead {
    std::vector<THistoryEntry> entries; // in file order
    std::vector<std::string> skipped;   // "line 7: ..." for each line that was not ours
};

// Parses one line (without its line end); nullopt and why when it is not a history line.
std::optional<THistoryEntry> ParseHistoryLine(const std::string& line, std::string& why);
// A missing file is an empty history.
THistoryRead ReadHistory(const std::string& path);
// Appends the line in one write; a header first when the file is new or empty, and a line end
// first when the last line was left unfinished. Throws std::runtime_error on failure.
void AppendHistory(const std::string& path, const THistoryEntry& e);
// The history file of a save folder.
std::string HistoryFile(const std::string& saveFolder);

enum class TContinuity : uint8_t {
    First,      // no earlier download of this logger
    Unknown,    // one of the two had no record time
    Contiguous, // this one starts with the record after the previous one's last
    Gap,        // records are missing in between
    Overlap     // this one repeats records the previous one had
};

struct THistoryComparison {
    TContinuity continuity = TContinuity::First;
    TDateTime previousWhen = 0;
    int64_t records = 0; // records missing (gap) or repeated (overlap); -1 when no rhythm
    double seconds = 0;  // how long the gap or overlap is
    std::optional<double> driftPerDay; // seconds a day, + the logger's clock gains
    std::string noDriftWhy;            // why there is no drift figure
};

// The latest entry of `serial` among the first `before` entries; nullptr when none.
const THistoryEntry* PreviousDownload(const std::vector<THistoryEntry>& entries,
                                      const std::string& serial, size_t before);
THistoryComparison CompareDownloads(const THistoryEntry* previous, const THistoryEntry& now);
// The same against the first `before` entries: the clock against the last contact, the records
// against the last download of the logger that read any.
THistoryComparison CompareWithHistory(const std::vector<THistoryEntry>& entries, size_t before,
                                      const THistoryEntry& now);
// "Since the last download: gap of 3 records (45 min); clock drift +1.2 s/day".
std::string ComparisonText(const THistoryComparison& c);
// "gap of 3 records (45 min)", "contiguous", "first download", ...
std::string ContinuityText(const THistoryComparison& c);
std::string ContinuityName(TContinuity c); // "first", "unknown", "contiguous", "gap", "overlap"
// A span rounded as people say it: "45 min", "2 h 5 min", "3 days 2 h".
std::string SpanText(double seconds);

// Appends the download to the history of its save folder and compares it with the previous
// one of the same logger. Lines of the history it could not read are named in `skipped`.
struct THistoryNote {
    THistoryEntry entry;
    THistoryComparison comparison;
    std::string file;
    std::vector<std::string> skipped;
    std::string error; // the line could not be written
};
THistoryNote RecordDownload(const std::string& historyFile, const THistoryEntry& e);

// One line of the field-day report.
struct TDayRow {
    THistoryEntry entry;
    THistoryComparison comparison;
    std::vector<std::string> problems; // "not complete", "gap", "large drift", "low battery"
};
// The downloads whose local time falls on the day `day` (a whole day number), problems first,
// each group in time order. `toLocal` turns a UTC time into local time.
std::vector<TDayRow> DayReport(const std::vector<THistoryEntry>& entries, TDateTime day,
                               const std::function<TDateTime(TDateTime)>& toLocal);
// The local time of a UTC time, by the system's zone rules for that moment.
TDateTime HistoryLocalTime(TDateTime utc);

} // namespace nuvar
