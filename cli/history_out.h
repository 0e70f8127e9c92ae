// The download history on the command line: the comparison with the logger's previous download
// after each download, and the JSON of a history line.
#pragma once

#include "cli/record_out.h"
#include "engine/engine_host.h"
#include "engine/history.h"

namespace nuvar::cli {

// "history" and "since_last_download" fields of a download's JSON object.
void AddHistoryJson(TJson& j, const TDownloadResult& r);
// The comparison line on stdout (not with --json); history lines skipped or a failed write on
// stderr.
void PrintHistory(const TDownloadResult& r, bool json);

TJson ComparisonJson(const THistoryComparison& c);
TJson EntryJson(const THistoryEntry& e);

} // namespace nuvar::cli
