// What the main window's tool tabs show and keep, apart from their widgets: the logger firmware
// file history of the "Flash firmware" tab, the retention list of the Tools tab with its
// "Save" and "Clear", and the NB-IoT tab's diagnostic rows and schedule check.
#pragma once

#include "core/types.h"
#include "store/kk_table.h"
#include "store/mereni_table.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nuvar {

class Tdmd;

// --- Firmware file history (the settings list Atx) --------------------------------------------

// Puts `file` at the front, removing an earlier copy of it and what goes beyond `keep`.
void PushFirmwareHistory(std::vector<std::string>& history, const std::string& file,
                         size_t keep = 5);
// The first line of a firmware file (its title, with the version); empty when the file is
// missing or empty. Reads one line, whatever the file's size.
std::string FirmwareFileTitle(const std::string& path);

// --- Retention list ---------------------------------------------------------------------------

inline constexpr std::string_view kTerminalMask = "%TYP%_%ID%_%DATE%_%TIME%";
inline constexpr std::string_view kTerminalType = "TERMINAL";
inline constexpr size_t kRetentionColumns = 8;
using TRetentionRow = std::array<std::string, kRetentionColumns>;

// Column titles: "id", "Serial", "datetime", "t1", "t2", "t3", "hum", "water".
const TRetentionRow& RetentionHeader();
// The table's rows as the grid shows them, in table order.
std::vector<TRetentionRow> RetentionRows(const TMereniTable& table, char decimalSeparator = '.');

// The A, B and C fields of the Tools tab: each text that holds a number replaces its
// coefficient; the others leave theirs. Returns how many were taken.
int TakeCoefficients(const std::array<std::string, 3>& texts, char decimalSeparator,
                     std::array<double, 3>& coefficients);

// "Save": writes the list to a new TERMINAL file in the save folder; returns its path. Raises
// EStoreError when it cannot be written.
std::string SaveTerminalFile(Tdmd& dm);
// "Clear": empties the list and deletes the retention file.
void ClearRetention(Tdmd& dm);

// --- NB-IoT -----------------------------------------------------------------------------------

inline constexpr size_t kDiagnosticColumns = 10;
using TDiagnosticRow = std::array<std::string, kDiagnosticColumns>;
// "datetime", "raw", "code", "slot", "packet", "attempt", "reason", "rnb", "brdcst", "statusMsg".
const TDiagnosticRow& DiagnosticHeader();
std::vector<TDiagnosticRow> DiagnosticRows(const TKKTable& table);

// Why the schedule from `start` to `stop` (whole days) cannot be sent to a logger, or empty
// when it can: both dates must be written as yymmdd (years 2001 to 2099) and the stop must not
// be before the start.
std::string ScheduleError(TDateTime start, TDateTime stop);

} // namespace nuvar
