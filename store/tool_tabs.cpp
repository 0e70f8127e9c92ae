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
    while (line.size() < 256 && in.get(c) && c != '\n')
        line += c;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

// --- Retention list ---------------------------------------------------------------------------

const TRetentionRow& RetentionHeader() {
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
             FormatFixed(r.vol, 4, decimalSeparator)});
    }
    return out;
}

int TakeCoefficients(const std::array<std::string, 3>& texts, char decimalSeparator,
                     std::array<double, 3>& coefficients) {
    int taken = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        double v = 0;
        if (TryParseFloat(texts[i], decimalSeparator, v) && std::isfinite(v)) {
            coefficients[i] = v;
            ++taken;
        }
    }
    return taken;
}

std::string SaveTerminalFile(Tdmd& dm) {
    const std::string path = dm.prepFileNameMask(kTerminalMask, kTerminalType);
    dm.SaveSorvel(path);
    return path;
}

void ClearRetention(Tdmd& dm) {
    dm.WithMereni([](TMereniTable& t) { t.Empty(); });
    dm.EmptySorvelFile();
}

// --- NB-IoT -----------------------------------------------------------------------------------

std::vector<TEepromItem> EepromItems(const rEEPROM& e) {
    // caption, value, and how the head file differs: the slot and the broadcast count go by
    // other names there, and the two addresses go without "$".
    return {
        {"qlr_status", e.qlr_status, "qlr_status", e.qlr_status},
        {"qlr_bookm", e.qlr_bookm, "qlr_bookm", e.qlr_bookm},
        {"qlr_id", e.qlr_ID, "qlr_id", e.qlr_ID},
        {"qlr_days", e.qlr_days, "qlr_days", e.qlr_days},
        {"qlr_days_LO", e.qlr_days_ok, "qlr_days_LO", e.qlr_days_ok},
        {"qlr_led", e.qlr_led, "qlr_led", e.qlr_led},
        {"qlr_bat", e.qlr_bat, "qlr_bat", e.qlr_bat},
        {"nb_slot", e.nb_slot, "nb_slo", e.nb_slot},
        {"nb_attempt", e.nb_attempt, "nb_attempt", e.nb_attempt},
        {"nb_reason", e.nb_reason, "nb_reason", e.nb_reason},
        {"nb_bookm", "$" + e.nb_bookm, "nb_bookm", e.nb_bookm},
        {"nb_closem", "$" + e.nb_closem, "nb_closem", e.nb_closem},
        {"nb_emergday", e.nb_emergay, "nb_emergday", e.nb_emergay},
        {"nb_finalday", e.nb_finalday, "nb_finalday", e.nb_finalday},
        {"nb_qccid", e.nb_qccid, "nb_qccid", e.nb_qccid},
        {"nb_sign", e.nb_sign, "nb_sign", e.nb_sign},
        {"nb_battery", e.nb_battery, "nb_battery", e.nb_battery},
        {"nb_packet", e.nb_packet, "nb_packet", e.nb_packet},
        {"nb_operator", e.nb_operator, "nb_operator", e.nb_operator},
        {"nb_startups", e.nb_startups, "nb_startups", e.nb_startups},
        {"nb_broadcastw", e.nb_broadcastw, "nb_broadcastw", e.nb_broadcastw},
        {"nb_broadcastw_LO", e.nb_broadcastw_ok, "nb_broadcastw_LO", e.nb_broadcastw_ok},
        {"nb_broadcast", e.nb_broadcast, "nb_broadcast", e.nb_broadcast},
        {"nb_broadcast_LO", e.nb_broadcast_ok, "nb_broadcast_ok", e.nb_broadcast_ok},
        {"nb_tracking", e.nb_tracking, "nb_tracking", e.nb_tracking},
        {"nb_eutran", e.nb_eutran, "nb_eutran", e.nb_eutran},
        {"nb_qcsq", e.nb_qcsq, "nb_qcsq", e.nb_qcsq},
        {"nb_rsrp", e.nb_eu_rsrp, "nb_rsrp", e.nb_eu_rsrp},
        {"nb_sinr", e.nb_eu_sinr, "nb_sinr", e.nb_eu_sinr},
        {"nb_rsrq", e.nb_eu_rsrq, "nb_rsrq", e.nb_eu_rsrq},
    };
}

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
        if (!std::isfinite(d) || d < 1) return false;
        const TDateParts p = DecodeDateTime(d);
        // yymmdd: a year 2000 would come back as "no date" (yy 00).
        return p.year >= 2001 && p.year <= 2099;
    };
    if (!writable(start)) return "The start date must lie in the years 2001 to 2099";
    if (!writable(stop)) return "The stop date must lie in the years 2001 to 2099";
    if (std::floor(stop) < std::floor(start)) return "The stop date is before the start date";
    return {};
}

} // namespace nuvar
