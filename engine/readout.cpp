/*
 * Does three jobs: it tracks a download's progress, describes a logger's reading as labelled text,
 * and names production steps and NB-IoT item values. TDownloadProgress is driven by Begin,
 * SetEnd/SetStart and Update as addresses arrive, then Finish. View derives percent, rate, time
 * left or a stall from the samples kept. ProgressText and DurationText turn that view into a line.
 * LoggerInfoFields builds label/value pairs from a TMereni, and InfoFieldLines aligns them in
 * columns. The mode interval and memory-full estimate are shared by the status text and its
 * callers.
 */
#include "engine/readout.h"

#include "core/datetime.h"
#include "core/format.h"
#include "core/text.h"
#include "engine/engine_format.h"
#include "engine/settings_ops.h"
#include "engine/thr.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace nuvar {

// --- Download progress ----------------------------------------------------------------------

void TDownloadProgress::Begin(double t) {
    *this = TDownloadProgress();
    // Reset to defaults first, so nothing from an earlier download survives. The stall clock then
    // starts with the download.
    fBegun = true;
    fBegin = fLastMove = t;
}

void TDownloadProgress::SetEnd(uint32_t end) {
    fHaveEnd = true;
    fEnd = end;
}

void TDownloadProgress::SetStart(uint32_t start) {
    // Only a lower start moves the origin: after SetStart(4096), SetStart(8192) leaves it at 4096.
    if (!fHaveOrigin || start < fOrigin) fOrigin = start;
    fHaveOrigin = true;
}

void TDownloadProgress::Update(uint32_t pos, int32_t records, double t) {
    // An Update before any Begin starts the clock at the first sample's time.
    if (!fBegun) Begin(t);
    // Without a known start the first address read is where the range begins.
    if (!fHaveOrigin || pos < fOrigin) SetStart(pos);
    // fLastMove only advances when the address changes, so repeated reads of the same address
    // count toward a stall in View.
    if (!fHavePos || pos != fPos) fLastMove = t;
    fHavePos = true;
    fPos = pos;
    fRecords = records;
    fSamples.push_back({t, pos, records});
    // Keep one sample at or before the window's start, so that the window is covered.
    while (fSamples.size() > 2 && fSamples[1].t <= t - kWindow)
        fSamples.pop_front();
}

// Finish records the end time so that View's elapsed time stops growing afterwards.
void TDownloadProgress::Finish(int32_t records, double t) {
    if (!fBegun) Begin(t);
    fRecords = records;
    fDone = true;
    fEndTime = t;
}

TProgressView TDownloadProgress::View(double t) const {
    TProgressView v;
    v.records = fRecords;
    v.ranged = fHaveEnd;
    v.done = fDone;
    // Once done, elapsed is measured to the finish, not to the time asked about.
    const double now = fDone ? fEndTime : t;
    v.elapsed = fBegun ? std::max(0.0, now - fBegin) : 0;
    if (fHaveEnd && fHavePos) {
        // Percent reaches 100 only at or past the end; before that it is capped at 99. With origin
        // 0, end 1000 and pos 500 it is 50; with pos at or below the origin it is not set here.
        if (fPos >= fEnd)
            v.percent = 100;
        else if (fEnd > fOrigin && fPos > fOrigin)
            v.percent = std::min(99, static_cast<int>(100.0 * (fPos - fOrigin) / (fEnd - fOrigin)));
    }
    if (fDone) {
        // A finished download reports its average over the whole run: 1200 records in 60 s gives
        // 20 records/s.
        if (v.elapsed > 0) v.rate = fRecords / v.elapsed;
        return v;
    }
    // A stall returns before the window rate is computed, so no time left is given while stalled;
    // the rate is forced to 0.
    if (fHavePos && t - fLastMove >= kStall && v.percent < 100) {
        v.stalledFor = t - fLastMove;
        v.rate = 0;
        return v;
    }
    if (fSamples.size() < 2) return v;
    const TSample& a = fSamples.front();
    const TSample& b = fSamples.back();
    const double span = b.t - a.t;
    // Too short a span between the oldest and newest sample gives no rate yet.
    if (span < kWarmUp) return v;
    // The rate is taken across the window, from 100 records at 0 s to 300 at 10 s gives 20
    // records/s; a falling count is clamped to 0.
    v.rate = std::max(0.0, (b.records - a.records) / span);
    const double addrRate = b.pos > a.pos ? (b.pos - a.pos) / span : 0;
    // Time left follows the address rate, not the record rate: end 10000, pos 6000 and 400
    // addresses/s give 10 s.
    if (fHaveEnd && addrRate > 0) v.secondsLeft = fPos >= fEnd ? 0 : (fEnd - fPos) / addrRate;
    return v;
}

// The steady clock does not jump when the wall clock is changed; its epoch is arbitrary, so only
// differences of these values mean anything.
double SteadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string DurationText(double seconds) {
    // Rounds to whole seconds and treats negatives as 0: 125 gives "2 min 05 s", 3725 gives "1 h
    // 02 min".
    const auto s = static_cast<long long>(std::llround(std::max(0.0, seconds)));
    if (s < 60) return Fmt("%lld s", s);
    if (s < 3600) return Fmt("%lld min %02lld s", s / 60, s % 60);
    return Fmt("%lld h %02lld min", s / 3600, s % 3600 / 60);
}

// A finished download gives e.g. "1200 records in 1 min 00 s (20 records/s)". Otherwise a negative
// rate or time left is left out, and a stall ends the line early.
std::string ProgressText(const TProgressView& v) {
    if (v.done) {
        std::string t = Fmt("%d records in %s", v.records, DurationText(v.elapsed).c_str());
        if (v.rate > 0) t += Fmt(" (%.0f records/s)", v.rate);
        return t;
    }
    std::string t = v.ranged ? Fmt("%d %%  ", v.percent) : std::string();
    t += Fmt("%d records", v.records);
    if (v.stalledFor > 0) return t + "  no progress for " + DurationText(v.stalledFor);
    if (v.rate >= 0) t += Fmt("  %.0f records/s", v.rate);
    if (v.secondsLeft >= 0) t += "  about " + DurationText(v.secondsLeft) + " left";
    return t;
}

// --- Logger status in plain words -------------------------------------------------------------

namespace {

constexpr uint32_t MAXADDRESS = Thr::MAXADDRESS;
// The memory holds MAXADDRESS + 1 bytes of 8-byte cells.
constexpr double kCells = (MAXADDRESS + 1.0) / 8;

// Kinds not listed fall back to the trimmed device name, or "unknown" when it is empty.
std::string KindText(const TMereni& m) {
    switch (m.DeviceType) {
    case dNuvar3:
        return "soil logger QLR 3";
    case dNuvar4:
        return "soil logger QLR 4";
    case dKelmor:
        return "soil logger (Kelmor experiment)";
    case dTermoChron:
        return "thermometer";
    case dAD:
        return "dendrometer";
    case dAdMicro:
        return "dendrometer (micrometres)";
    case d97:
        return "NB-IoT soil logger";
    default:
        return m.DeviceName.empty() ? "unknown" : Trim(m.DeviceName);
    }
}

// Kinds with a single temperature, shown without a channel number.
bool SingleSensor(TDeviceType k) {
    return k == dTermoChron || k == dAD || k == dAdMicro;
}

// -100 marks a temperature that was not read, TmpNan (-200 and below) a channel the kind lacks.
bool Absent(double t) {
    // -100 is not absent: it is kept and shown by Celsius as "not read".
    return t <= -200;
}

std::string Celsius(double t) {
    if (t == -100.0) return "not read";
    return FormatFixed(t, 1) + " \u00B0C";
}

// The header's model text, with the memory code it may carry in brackets: "14[4]".
std::string ModelText(const std::string& striska) {
    // "14[4]" gives "14, memory code 4", "[4]" gives "memory code 4", and "14[]" gives "14". Text
    // without both brackets is returned trimmed.
    const std::string t = Trim(striska);
    const size_t open = t.find('[');
    const size_t close = t.find(']', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos) return t;
    const std::string model = Trim(t.substr(0, open));
    const std::string code = Trim(t.substr(open + 1, close - open - 1));
    if (code.empty()) return model;
    return (model.empty() ? std::string() : model + ", ") + "memory code " + code;
}

std::string ClockText(const TMereni& m, TDateTime now) {
    if (m.dateTime <= 0 || !IsValidDateTime(m.dateTime)) return "unknown";
    std::string t = FormatDateTime("yyyy-mm-dd hh:nn:ss", m.dateTime) + " UTC";
    if (now <= 0) return t;
    // TDateTime counts days, so the difference is scaled to seconds; a positive difference means
    // the logger is ahead.
    const double diff = (m.dateTime - now) * 86400;
    const double off = std::fabs(diff);
    // The engine sets a clock more than 5 s off; within that it is right.
    if (off <= 5) return t + " (right)";
    return t + " (" + ClockOffsetText(off) + (diff < 0 ? " behind" : " ahead of") + " the PC)";
}

std::string ModeText(const TMereni& m) {
    // 255 marks an unread mode. The high bit means measuring is off, and the low seven bits are
    // the mode.
    if (m.fMode == 255) return "unknown";
    if (m.fMode & 0x80) return ModeName(m.fMode & 0x7F) + ", measuring off";
    const std::string name = ModeName(m.fMode);
    const int interval = ModeIntervalSeconds(m.fMode);
    if (interval <= 0) return name;
    // Mode 3's 450 s is not whole minutes (450 / 60 would print 7), so it gets its own wording.
    if (m.fMode == 3) return name + " (8 records an hour)";
    if (interval < 3600) return name + Fmt(" (every %d min)", interval / 60);
    return name + " (every hour)";
}

std::string MemoryText(const TMereni& m, uint32_t lastAddress, TDateTime now) {
    if (m.Is97) return "unknown";
    // A zero or out-of-range last address is clamped before the full check, so a last address
    // beyond MAXADDRESS reads as full.
    const uint32_t last = lastAddress > 0 ? std::min(lastAddress, MAXADDRESS) : 0;
    std::string t = Fmt("%d %%", static_cast<int>(m.CapUsed));
    if (last >= MAXADDRESS || m.CapUsed >= 100) return t + " (full)";
    // A mode with measuring off has no interval, so MemoryFullDate gives 0 and the text falls
    // through to "not filling".
    const TDateTime full = MemoryFullDate(last, m.fMode, now);
    if (full > 0 && IsValidDateTime(full))
        return t + " (full on " + FormatDateTime("yyyy-mm-dd", full) + ")";
    if (m.fMode != 255 && (m.fMode & 0x80)) return t + " (not filling: measuring is off)";
    return t;
}

std::string BatteryText(const TMereni& m) {
    // The estimate is 0 when the memory holds no date to age it by; above 100 it has run down.
    if (m.Battery == 0 || m.Is97) return "unknown";
    if (m.Battery > 100) return "empty (estimate)";
    return Fmt("%d %% (estimate)", static_cast<int>(m.Battery));
}

} // namespace

// Seconds between measurement records for a mode; 0 for any other value, including modes with the
// high bit set.
int ModeIntervalSeconds(uint8_t mode) {
    switch (mode) {
    case 0:
        return 3600;
    case 1:
        return 900;
    case 2:
        return 600;
    case 3:
        return 450; // Basic and Meteo: eight records an hour
    case 4:
        return 300;
    case 8:
        return 60;
    default:
        return 0;
    }
}

TDateTime MemoryFullDate(uint32_t lastAddress, uint8_t mode, TDateTime now) {
    const int interval = ModeIntervalSeconds(mode);
    if (interval <= 0) return 0;
    // Free cells are counted from the last address: with 2500 cells free in mode 0 (3600 s), 25
    // cells a day fill them in 100 days.
    const double free = kCells - std::min<double>(lastAddress, MAXADDRESS + 1.0) / 8;
    if (free <= 0) return now;
    // A date record every midnight besides the measurements.
    const double perDay = 86400.0 / interval + 1;
    return now + free / perDay;
}

// Fields come in a fixed order; a field whose reading is absent is left out rather than shown
// empty, except for clock, zone, mode, memory and battery, which say "unknown".
std::vector<TInfoField> LoggerInfoFields(const TMereni& m, uint32_t lastAddress, TDateTime now) {
    std::vector<TInfoField> f;
    f.push_back({"Serial", Trim(m.serial)});
    f.push_back({"Kind", KindText(m)});
    std::string fw = Fmt("%d.%02d", static_cast<int>(m.fw), static_cast<int>(m.sub));
    if (m.hw > 0) fw += Fmt(", hardware %d", static_cast<int>(m.hw));
    f.push_back({"Firmware", fw});
    if (!Trim(m.striska).empty()) f.push_back({"Model", ModelText(m.striska)});
    if (m.blocked) f.push_back({"Blocked", "yes"});
    if (!Trim(m.Adapter).empty()) f.push_back({"Adapter", Trim(m.Adapter)});
    f.push_back({"Logger clock", ClockText(m, now)});
    // The zone comes with the clock reading.
    const bool clock = m.dateTime > 0 && IsValidDateTime(m.dateTime);
    // The zone is only shown when the clock reading itself is valid.
    f.push_back({"Time zone", clock ? ZoneText(m.gtm * 4) : std::string("unknown")});
    f.push_back({"Measuring mode", ModeText(m)});
    if (SingleSensor(m.DeviceType)) {
        if (!Absent(m.t1)) f.push_back({"Temperature", Celsius(m.t1)});
    } else {
        const double t[3] = {m.t1, m.t2, m.t3};
        for (int i = 0; i < 3; ++i)
            if (!Absent(t[i])) f.push_back({Fmt("Temperature %d", i + 1), Celsius(t[i])});
    }
    if (m.DeviceType == dAD || m.DeviceType == dAdMicro) {
        // A zero AD value is taken as no reading and not shown.
        if (m.ADVal != 0)
            f.push_back({"Dendrometer", m.DeviceType == dAdMicro ? Fmt("%d \u00B5m", m.ADVal)
                                                                 : Fmt("%d (raw count)", m.ADVal)});
    } else if (m.DeviceType != dTermoChron && m.hum > m.HumNan) {
        f.push_back({"Soil moisture", Fmt("%d (raw count)", m.hum)});
    }
    f.push_back({"Memory used", MemoryText(m, lastAddress, now)});
    if (m.APCDays > 0) f.push_back({"Measuring for", Fmt("%d days", m.APCDays)});
    f.push_back({"Battery", BatteryText(m)});
    // Each listed error adds one "Sensor problem" line; any other value adds none.
    switch (m.DevError) {
    case dError:
        f.push_back({"Sensor problem", "the readings do not fit the logger kind"});
        break;
    case dAdError:
        f.push_back({"Sensor problem", "AD converter fault"});
        break;
    case dTermoError:
        f.push_back({"Sensor problem", "a temperature out of range or not valid"});
        break;
    case dHumError:
        f.push_back({"Sensor problem", "soil moisture count below the accepted minimum"});
        break;
    default:
        break;
    }
    if (m.Is97 && !Trim(m.St97s).empty()) f.push_back({"NB-IoT status", Trim(m.St97s)});
    return f;
}

std::string InfoFieldLines(const std::vector<TInfoField>& fields, const std::string& indent) {
    // Values line up two spaces past the longest label: with "Serial" and "Kind", "Kind" gets four
    // spaces.
    size_t width = 0;
    for (const auto& f : fields)
        width = std::max(width, f.label.size());
    std::string out;
    for (const auto& f : fields)
        out += indent + f.label + std::string(width - f.label.size() + 2, ' ') + f.value + "\n";
    return out;
}

// --- Production steps and NB-IoT items ----------------------------------------------------

std::string ProductionStepText(TDevState s) {
    // States without their own text are shown as "Step".
    switch (s) {
    case tAdapterOK:
        return "Adapter ready";
    case tFirmwareQdxOK:
        return "Adapter firmware up to date";
    case tHead:
        return "Logger in contact";
    case tCheckQLRFirmware:
        return "Logger firmware checked";
    case tSkipQLRFirmware:
        return "Logger firmware update skipped";
    case tQLR96Error:
        return "Logger firmware too old";
    case tReflash:
        return "Firmware end line sent";
    case tGetTimeOK:
        return "Clock read";
    case tGetTimeError:
        return "Clock not read";
    case tSetTimeOK:
        return "Clock set";
    case tSetTimeError:
        return "Clock not set";
    case tTestTimeOK:
        return "Clock right";
    case tTestTimeError:
        return "Clock wrong after setting";
    case tInfo:
        return "Readings within the limits";
    case t1Err:
        return "Temperature 1 outside the limits";
    case t2Err:
        return "Temperature 2 outside the limits";
    case t3Err:
        return "Temperature 3 outside the limits";
    case tSuspectHum:
        return "Soil moisture count below the limit";
    case tInfoAD:
        return "AD converter read";
    case tAdPrejezd:
        return "AD converter walk";
    case tADLow:
        return "AD converter low end reached";
    case tADHigh:
        return "AD converter high end reached";
    case tAD255:
        return "AD converter walk ended";
    case tMeteo:
        return "Measuring mode read";
    case tSetMeteoOK:
        return "Measuring mode set";
    case tSetMeteoError:
        return "Measuring mode not set";
    case tLedOn:
        return "LED on";
    case tLedOff:
        return "LED off";
    case tSetLedOK:
        return "LED set";
    case tSetLedError:
        return "LED not set";
    case tSetSerialOk:
        return "Serial number written";
    case tSetSerialError:
        return "Serial number not written";
    case tSetBookmarkOK:
        return "Bookmark set";
    case tSetBookmarkError:
        return "Bookmark not set";
    case tDeleteOk:
        return "Memory erased";
    case tDeleteError:
        return "Memory not erased";
    case tTestAfterDeleteOk:
        return "Memory right after the erase";
    case tTestAfterDeleteError:
        return "Memory not right after the erase";
    case tOverFlowError:
        return "Data overflow ERROR";
    case tFlashZeroError:
        return "Flash memory ERROR";
    case tDeviceTimeOut:
        return "Logger did not answer";
    case tFinal:
        return "Pass ended";
    case tError:
        return "Stopped by an error";
    default:
        return "Step";
    }
}

bool EepromItemNumber(const std::string& name, const std::string& value, double& out) {
    // Text items are never numbers; decimal items parse with '.' as the separator; every other
    // item is read as hex.
    for (const char* text : {"qlr_id", "nb_qccid", "nb_qcsq", "nb_emergday", "nb_finalday"})
        if (name == text) return false;
    std::string v = Trim(value);
    for (const char* dec :
         {"qlr_days_LO", "nb_broadcastw_LO", "nb_broadcast_LO", "nb_rsrp", "nb_sinr", "nb_rsrq"})
        if (name == dec) return !v.empty() && TryParseFloat(v, '.', out);
    // A leading '$' marks hex and is dropped: "$1F" gives 31.
    if (!v.empty() && v.front() == '$') v.erase(0, 1);
    int64_t n = 0;
    // At most 12 hex digits keep the value within 48 bits, which a double holds exactly; empty or
    // longer values are not numbers.
    if (v.empty() || v.size() > 12 || !TryParseHex(v, n)) return false;
    out = static_cast<double>(n);
    return true;
}

} // namespace nuvar
