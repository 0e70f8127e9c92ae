/*
 * Turns the tool tabs' data into what they show or keep: a most-recent-first firmware file list, a
 * firmware file's first line, the retention and NB-IoT tables as string rows of fixed width,
 * coefficient parsing and a schedule date check. Each header is a function-local static whose
 * column order matches the rows built below it. Save and Clear go through the data module Tdmd,
 * which holds the retention table and its file.
 */
#include "store/tool_tabs.h"

#include "core/datetime.h"
#include "core/format.h"
#include "store/data_module.h"

#include <algorithm>
#include <cmath>
#include <fstream>

namespace nuvar {

void PushFirmwareHistory(std::vector<std::string>& history, const std::string& file, size_t keep) {
    if (file.empty()) return;
    // {"a", "b", "c"} with "b" gives {"b", "a", "c"}; with keep 2 it becomes {"b", "a"}. A keep of
    // 0 empties the list.
    history.erase(std::remove(history.begin(), history.end(), file), history.end());
    history.insert(history.begin(), file);
    if (history.size() > keep) history.resize(keep);
}

std::string FirmwareFileTitle(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    // A title is short; a file without line ends must not be read whole.
    std::string line;
    char c = 0;
    // Stops at 256 characters, at LF or at end of file, and the LF is not kept.
    while (line.size() < 256 && in.get(c) && c != '\n')
        line += c;
    // Trailing CRs and spaces are stripped. A file that is empty, or starts with LF, gives "".
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

// --- Retention list ---------------------------------------------------------------------------

const TRetentionRow& RetentionHeader() {
    // Built once and returned by reference. Its order must match the row built in RetentionRows.
    static const TRetentionRow header = {"id", "Serial", "datetime", "t1",
                                         "t2", "t3",     "hum",      "water"};
    return header;
}

std::vector<TRetentionRow> RetentionRows(const TMereniTable& table, char decimalSeparator) {
    std::vector<TRetentionRow> out;
    out.reserve(table.RecordCount());
    auto temperature = [&](double t) {
        // A channel that was not decoded (-100) or that the logger lacks (-200 and below).
        return t <= -100 ? std::string() : FormatFixed(t, 2, decimalSeparator);
    };
    for (const TMereniRow& r : table.Rows()) {
        out.push_back(
            {std::to_string(r.pkey), r.Serial,
             r.datetime > 0 ? FormatDateTime("dd.mm.yyyy hh:nn:ss", r.datetime) : std::string(),
             temperature(r.t1), temperature(r.t2), temperature(r.t3), std::to_string(r.hum),
             r.water ? FormatFixed(r.vol, 4, decimalSeparator) : std::string()});
    }
    return out;
}

int TakeCoefficients(const std::array<std::string, 3>& texts, char decimalSeparator,
                     std::array<double, 3>& coefficients) {
    int taken = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        double v = 0;
        // A text that parses to infinity or NaN is refused like one that does not parse, and the
        // old coefficient stays.
        if (TryParseFloat(texts[i], decimalSeparator, v) && std::isfinite(v)) {
            coefficients[i] = v;
            ++taken;
        }
    }
    return taken;
}

std::string SaveTerminalFile(Tdmd& dm) {
    const std::string path = dm.prepFileNameMask(kTerminalMask, kTerminalType);
    // Errors from SaveSorvel propagate, so no path is returned for a file that was not written.
    dm.SaveSorvel(path);
    return path;
}

void ClearRetention(Tdmd& dm) {
    // The table is emptied inside WithRetention first, then the file is removed.
    dm.WithRetention([](TMereniTable& t) { t.Empty(); });
    dm.EmptySorvelFile();
}

// --- NB-IoT -----------------------------------------------------------------------------------

const TDiagnosticRow& DiagnosticHeader() {
    static const TDiagnosticRow header = {"datetime", "raw",    "code", "slot",   "packet",
                                          "attempt",  "reason", "rnb",  "brdcst", "statusMsg"};
    return header;
}

std::vector<TDiagnosticRow> DiagnosticRows(const TKKTable& table) {
    std::vector<TDiagnosticRow> out;
    out.reserve(table.RecordCount());
    for (const TKKRow& r : table.Rows())
        out.push_back(
            {r.datetime > 0 ? FormatDateTime("yyyy.mm.dd hh:nn:ss", r.datetime) : std::string(),
             r.chunk, r.code, r.slot, std::to_string(r.packet), std::to_string(r.attempt),
             std::to_string(r.reason), std::to_string(r.rnb), std::to_string(r.broadCast),
             r.statusMsg});
    return out;
}

std::string ScheduleError(TDateTime start, TDateTime stop) {
    auto writable = [](TDateTime d) {
        // NaN, infinity and values below 1 are refused before DecodeDateTime sees them.
        if (!std::isfinite(d) || d < 1) return false;
        const TDateParts p = DecodeDateTime(d);
        // yymmdd: a year 2000 would come back as "no date" (yy 00).
        return p.year >= 2001 && p.year <= 2099;
    };
    if (!writable(start)) return "The start date must lie in the years 2001 to 2099";
    if (!writable(stop)) return "The stop date must lie in the years 2001 to 2099";
    // floor compares whole days, so a start of 10.9 and a stop of 10.1 pass because they fall on
    // the same day.
    if (std::floor(stop) < std::floor(start)) return "The stop date is before the start date";
    return {};
}

} // namespace nuvar
