/*
 * Turns download-history results into JSON objects and console lines. Unknown values become JSON
 * null rather than sentinel numbers, so readers of the JSON never see -1 or 0 for "unknown".
 * AddHistoryJson and PrintHistory do nothing when a download carries no history note.
 */
#include "cli/history_out.h"

#include <cmath>
#include <iostream>

namespace nuvar::cli {

namespace {

TJson IsoJson(TDateTime t) {
    const std::string s = IsoUtc(t);
    // IsoUtc gives an empty string for a zero or invalid time, which becomes null here.
    return s.empty() ? TJson() : TJson(s);
}

} // namespace

TJson ComparisonJson(const THistoryComparison& c) {
    TJson j;
    j["continuity"] = ContinuityName(c.continuity);
    j["previous_download"] = IsoJson(c.previousWhen);
    // Only a gap or an overlap has a measured span in seconds; the other continuities write null.
    const bool counted = c.continuity == TContinuity::Gap || c.continuity == TContinuity::Overlap;
    // A contiguous download reports 0 gap records; a gap with a negative count, or any continuity
    // other than gap or contiguous, reports null.
    j["gap_records"] = c.continuity == TContinuity::Gap && c.records >= 0 ? TJson(c.records)
                       : c.continuity == TContinuity::Contiguous          ? TJson(0)
                                                                          : TJson();
    j["overlap_records"] =
        c.continuity == TContinuity::Overlap && c.records >= 0 ? TJson(c.records) : TJson();
    j["gap_overlap_seconds"] = counted ? TJson(std::llround(c.seconds)) : TJson();
    // Rounded to two decimals: 1.236 becomes 1.24.
    j["clock_drift_s_per_day"] =
        c.driftPerDay ? TJson(std::round(*c.driftPerDay * 100) / 100) : TJson();
    // The reason key appears only when the drift is unknown; otherwise it is absent rather than
    // null.
    if (!c.driftPerDay) j["clock_drift_unknown"] = c.noDriftWhy;
    j["text"] = ComparisonText(c);
    return j;
}

TJson EntryJson(const THistoryEntry& e) {
    TJson j;
    j["download_time"] = IsoJson(e.when);
    j["serial"] = e.serial;
    j["kind"] = e.kind;
    j["firmware"] = e.firmware;
    j["records"] = e.records;
    j["first_record"] = IsoJson(e.firstRecord);
    j["last_record"] = IsoJson(e.lastRecord);
    // A non-positive interval and a negative battery or memory value mean unknown and are written
    // as null.
    j["interval_s"] = e.intervalSeconds > 0 ? TJson(e.intervalSeconds) : TJson();
    j["complete"] = e.complete;
    j["clock_difference_s"] = e.clockDifference ? TJson(*e.clockDifference) : TJson();
    j["clock_set"] = e.clockSet;
    j["battery_pct"] = e.battery >= 0 ? TJson(e.battery) : TJson();
    j["memory_used_pct"] = e.memoryUsed >= 0 ? TJson(e.memoryUsed) : TJson();
    j["changes"] = e.changes;
    j["DataFile"] = e.dataFile;
    return j;
}

void AddHistoryJson(TJson& j, const TDownloadResult& r) {
    if (!r.history) return;
    j["history_file"] = r.history->file;
    j["since_last_download"] = ComparisonJson(r.history->comparison);
}

void PrintHistory(const TDownloadResult& r, bool json) {
    if (!r.history) return;
    const THistoryNote& h = *r.history;
    // Each skipped history line is reported on stderr with the history file's name in front.
    for (const auto& s : h.skipped)
        std::cerr << h.file << ": " << s << ", skipped" << std::endl;
    if (!h.error.empty())
        std::cerr << "Logger " << r.serial << ": not added to the download history: " << h.error
                  << std::endl;
    // With --json the same sentence is already in the "text" field of ComparisonJson.
    if (!json) std::cout << ComparisonText(h.comparison) << std::endl;
}

} // namespace nuvar::cli
