/*
 * Simulates a data logger's memory and its replies to text commands. The constructor generates a
 * history of 8-byte cells into fMem: date, measurement, AD measurement, experiment and special
 * records, with 0xFF read as erased. The history follows the definition's interval, mode changes,
 * erased runs, zero cells, specials and power gaps. KeepMeasuring and LiveRecord then append
 * records as real time passes. Command serves the pointer commands through RenderD (block form)
 * and RenderE (single-record form), and changes clock, mode or memory. DataLines turns memory into
 * the download lines. Addresses are byte offsets, eight per cell; fEnd is the next free one.
 */
#include "sim/logger.h"

#include "core/datetime.h"
#include "core/format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace nuvar::sim {

namespace {

// Times inside the generator are whole seconds on the TDateTime scale; SecToDt and DtToSec convert
// between the two.
constexpr int64_t kDaySec = 86400;

// Only the last two digits are kept: 7 gives "07", 2024 gives "24".
std::string Dec2(int v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02d", v % 100);
    return b;
}
// Fixed width, higher bits dropped: HexN(0x1234, 3) gives "234".
std::string HexN(uint32_t v, int digits) {
    static const char* d = "0123456789ABCDEF";
    std::string s(static_cast<size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, v >>= 4)
        s[static_cast<size_t>(i)] = d[v & 0xF];
    return s;
}
// Only 24 bits are shown: 0x1230 gives "$001230".
std::string Addr6(uint32_t a) {
    return "$" + HexN(a & 0xFFFFFF, 6);
}

// Deterministic noise for cell values: the same history every run.
uint32_t Mix(uint64_t x) {
    // Xor-shift and multiply rounds spread every input bit over the result; only the low 32 bits
    // are returned.
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return static_cast<uint32_t>(x);
}
double Noise(uint64_t seed) { // -0.5 .. 0.5
    // The remainder 0..9999 scaled to 0..0.9999 less 0.5, so the noise lies in -0.5..0.4999 and
    // repeats for the same seed.
    return (Mix(seed) % 10000) / 10000.0 - 0.5;
}

TDateTime SecToDt(int64_t sec) {
    // TDateTime counts days, so 43200 seconds is 0.5.
    return static_cast<double>(sec) / kDaySec;
}
int64_t DtToSec(TDateTime dt) {
    // Rounds to the nearest second, so floating error just under a whole second does not lose it.
    return static_cast<int64_t>(std::floor(dt * kDaySec + 0.5));
}

bool ParseHexText(const std::string& s, uint32_t& out) {
    // One to eight digits, so the 32-bit result cannot overflow; an empty text or a ninth digit
    // fails, and out is not written on failure.
    if (s.empty() || s.size() > 8) return false;
    uint32_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return false;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    out = v;
    return true;
}

// "$001230" or "001230" after the "=" of a command.
bool ParseAddressArg(const std::string& cmd, uint32_t& out) {
    auto eq = cmd.find('=');
    if (eq == std::string::npos) return false;
    std::string s = cmd.substr(eq + 1);
    if (!s.empty() && s[0] == '$') s.erase(0, 1);
    // out is already written when the 24-bit check fails: "=1000000" parses but is refused.
    return ParseHexText(s, out) && out <= 0xFFFFFF;
}

uint64_t CellToU64(const TCell& c) {
    // Big-endian: byte 0 becomes the most significant byte.
    uint64_t v = 0;
    for (uint8_t b : c)
        v = v << 8 | b;
    return v;
}
TCell U64ToCell(uint64_t v) {
    // Inverse of CellToU64, so U64ToCell(CellToU64(c)) == c.
    TCell c{};
    for (int i = 7; i >= 0; --i, v >>= 8)
        c[static_cast<size_t>(i)] = static_cast<uint8_t>(v & 0xFF);
    return c;
}

TCellMeasure DecodeMeasure(const TCell& c) {
    // Fields from the top: hour 5 bits at 58, minute 6 at 52, digit 4 at 48, then humidity, t1, t2
    // and t3 with 12 bits each. Bit 63 stays clear, so byte 0 is below 0x80, which is how KindOf
    // recognises a measurement.
    const uint64_t v = CellToU64(c);
    TCellMeasure m;
    m.hh = static_cast<int>(v >> 58 & 0x1F);
    m.mm = static_cast<int>(v >> 52 & 0x3F);
    m.digit = static_cast<int>(v >> 48 & 0xF);
    m.hum = static_cast<int>(v >> 36 & 0xFFF);
    m.t1 = static_cast<int>(v >> 24 & 0xFFF);
    m.t2 = static_cast<int>(v >> 12 & 0xFFF);
    m.t3 = static_cast<int>(v & 0xFFF);
    return m;
}
TCell EncodeMeasure(const TCellMeasure& m) {
    // Each field is masked to its width, so an out-of-range value cannot spill into its neighbour
    // or set bit 63.
    const uint64_t v = uint64_t(m.hh & 0x1F) << 58 | uint64_t(m.mm & 0x3F) << 52 |
                       uint64_t(m.digit & 0xF) << 48 | uint64_t(m.hum & 0xFFF) << 36 |
                       uint64_t(m.t1 & 0xFFF) << 24 | uint64_t(m.t2 & 0xFFF) << 12 |
                       uint64_t(m.t3 & 0xFFF);
    return U64ToCell(v);
}
TCellDate DecodeDate(const TCell& c) {
    // Byte 0 is the tag; then year since 2000, month, day, hour, minute, second and the zone byte.
    return {2000 + c[1], c[2], c[3], c[4], c[5], c[6], ZoneFromByte(c[7])};
}
TCellAd DecodeAd(const TCell& c) {
    // The AD count is bytes 3–4 big-endian. The 12-bit temperature is byte 5 plus the high nibble
    // of byte 6, and the digit is the low nibble. Byte 7 is the kind character that MeasureCell
    // writes.
    TCellAd a;
    a.hh = c[1];
    a.mm = c[2];
    a.adc = c[3] << 8 | c[4];
    a.temp = c[5] << 4 | c[6] >> 4;
    a.digit = c[6] & 0xF;
    a.kindChar = static_cast<char>(c[7]);
    return a;
}
TCellExperiment DecodeExperiment(const TCell& c) {
    // Seconds in byte 1 and a 12-bit humidity from bytes 2–3.
    return {c[1], (c[2] << 8 | c[3]) & 0xFFF};
}

// The fields of a single-sensor reading: "HHN;ADC;LNK;TTT" with the AD count HHLN.
std::string AdFields(int adc, int temp, char kindChar, char sep) {
    // Worked case: adc 0x1234, kind '1', temp 0x190 and separator ';' give "124;ADC;341;190". With
    // a zero separator the same fields give "124ADC341190".
    const uint32_t a = static_cast<uint32_t>(adc) & 0xFFFF;
    std::string f1 = HexN(a >> 8, 2) + HexN(a & 0xF, 1);
    std::string f3 = HexN(a >> 4 & 0xF, 1) + HexN(a & 0xF, 1) + kindChar;
    std::string s;
    s += f1;
    if (sep) s += sep;
    s += "ADC";
    if (sep) s += sep;
    s += f3;
    if (sep) s += sep;
    s += HexN(static_cast<uint32_t>(temp) & 0xFFF, 3);
    return s;
}

bool IsMeasurementKind(TCellKind k) {
    // These kinds yield a download line in DataLines; dates only set the current day, and specials
    // and erased cells are skipped.
    return k == TCellKind::Measurement || k == TCellKind::AdMeasure || k == TCellKind::Experiment;
}

int MvsMarker(TSimKind kind, int digit) {
    // QLR3 and QLR97 pass the cell's digit through; the other kinds report 200 plus their
    // device-type value, whatever the digit.
    switch (kind) {
    case TSimKind::Qlr3:
    case TSimKind::Qlr97:
        return digit;
    case TSimKind::Qlr4:
        return 200 + static_cast<int>(TDeviceType::dNuvar4);
    case TSimKind::Thermo:
        return 200 + static_cast<int>(TDeviceType::dTermoChron);
    case TSimKind::Dendro:
        return 200 + static_cast<int>(TDeviceType::dAdMicro);
    }
    return digit;
}

// Written into DataLines for sensors a kind lacks.
constexpr int kTmpNan = -200, kHumNan = -200;

} // namespace

uint8_t ZoneToByte(int zone) {
    // A non-negative zone is stored as is, capped at 80. A negative zone sets bit 7 with tens in
    // bits 4–6 and units in the low nibble, magnitude capped at 79: -12 becomes 0x92.
    if (zone >= 0) return static_cast<uint8_t>(std::min(zone, 0x50));
    const int a = std::min(-zone, 79);
    return static_cast<uint8_t>(0x80 | (a / 10) << 4 | (a % 10));
}

int ZoneFromByte(uint8_t b) {
    // Bytes up to 80 are positive zones. Otherwise, for 0x92: h = 128 - 146 = -18, h / 16 = -1 and
    // h % 16 = -2, so the result is -12, undoing ZoneToByte.
    if (b <= 80) return b;
    const int h = 128 - b;
    return 10 * (h / 16) + h % 16;
}

std::string ClockText(TDateTime dt, int zone) {
    // Whole seconds; the tolerance keeps an exact second from reading as the one before.
    const auto p = DecodeDateTime(std::floor(dt * kDaySec + 1e-4) / kDaySec);
    char b[48];
    // Gives "yyyy/mm/dd,hh:mm:ss", then a sign and the zone's magnitude in two digits, taken
    // modulo 100.
    std::snprintf(b, sizeof b, "%04d/%02d/%02d,%02d:%02d:%02d%c%02d", p.year, p.month, p.day,
                  p.hour, p.minute, p.second, zone >= 0 ? '+' : '-', std::abs(zone) % 100);
    return b;
}

double RawToDegrees(int raw12) {
    // 12-bit two's complement in sixteenths of a degree: 0x190 = 400 gives 25.0, and 0xFF0 = -16
    // gives -1.0.
    int v = raw12 & 0xFFF;
    if (v & 0x800) v -= 0x1000;
    return v / 16.0;
}

int DegreesToRaw(double celsius) {
    // Rounds to sixteenths and clamps to the 12-bit signed range, so 200 degrees saturates at
    // 0x7FF; -1.0 gives 0xFF0.
    int v = static_cast<int>(std::lround(celsius * 16));
    v = std::clamp(v, -0x800, 0x7FF);
    return v & 0xFFF;
}

int MicroFromAdc(int adc) {
    // Three ranges: counts up to 255 give a fixed value, counts up to 1279 give 0, and higher
    // counts rise linearly from 1279, rounded half up.
    if (adc <= 255) return 8890;
    if (adc <= 1279) return 0;
    return static_cast<int>(std::trunc((adc - 1279) * 0.2716909629901287 + 0.5));
}

TSimLogger::TSimLogger(const TSimLoggerDef& def, TDateTime pcNow)
    : fDef(def), fSerial(def.Serial), fFw(def.Fw), fSub(def.Sub), fHw(def.Hw),
      fOffsetDays(def.ClockOffsetSec / kDaySec), fZone(def.Zone), fMode(def.Mode), fLed(def.Led),
      fStatus97(def.Status97) {
    // Must run before the default pages are built, since pages 0 and 1 embed fEnd and fBookmark.
    Generate(pcNow);
    // NB-IoT pages: the scenario's, or pages that fit the logger.
    const std::string st = fStatus97.size() >= 17 ? fStatus97 : "P02E240501F250501";
    const std::string defaults[4] = {
        "01" + HexN(fEnd & 0xFFFFFF, 6) + (fSerial + "00000000").substr(0, 8) + "1000" +
            "00000000" + (fLed ? "01" : "00") + "64",
        "0001"
        "03"
        "00" +
            HexN(fBookmark & 0xFFFFFF, 6) + "000000" + st.substr(4, 6) + st.substr(11, 6),
        "89882280666012345678"
        "1F"
        "0E10"
        "0042"
        "01",
        "0012"
        "2A"
        "0A0B0C"
        "0001"
        "00000000"
        "07512015",
    };
    // A page left empty in the definition takes its default.
    for (int i = 0; i < 4; ++i)
        fPages[i] = def.Pages[i].empty() ? defaults[i] : def.Pages[i];
}

void TSimLogger::PutCell(uint32_t index, const TCell& c) {
    const size_t need = (static_cast<size_t>(index) + 1) * 8;
    // Growing fills with 0xFF, so any cell skipped over reads as erased.
    if (fMem.size() < need) fMem.resize(need, 0xFF);
    std::copy(c.begin(), c.end(), fMem.begin() + static_cast<ptrdiff_t>(index) * 8);
}

bool TSimLogger::Append(const TCell& c) {
    // Refuses once kMemCells cells are used; false means the memory is full, which stops Generate
    // and LiveRecord.
    if (fEnd / 8 >= kMemCells) return false;
    PutCell(fEnd / 8, c);
    fEnd += 8;
    return true;
}

TCell TSimLogger::Cell(uint32_t index) const {
    TCell c;
    c.fill(0xFF);
    // Cells past the stored bytes read as all 0xFF, including those below fEnd after an erased run
    // advanced fEnd without writing.
    if (static_cast<size_t>(index) * 8 + 8 <= fMem.size())
        std::copy_n(fMem.begin() + static_cast<ptrdiff_t>(index) * 8, 8, c.begin());
    return c;
}

TCellKind TSimLogger::KindOf(uint32_t index) const {
    const TCell c = Cell(index);
    // Any byte 0 below 0x80 is a measurement, so an all-zero cell counts as one; an unknown tag,
    // 0xFF included, is erased.
    if (c[0] < 0x80) return TCellKind::Measurement;
    switch (c[0]) {
    case kTagDate:
        return TCellKind::Date;
    case kTagSpecial:
        return TCellKind::Special;
    case kTagExperiment:
        return TCellKind::Experiment;
    case kTagAdMeasure:
        return TCellKind::AdMeasure;
    default:
        return TCellKind::Erased;
    }
}

TCell TSimLogger::DateCell(TDateTime t) const {
    const auto p = DecodeDateTime(t);
    // The year is clamped to 0..255 past 2000, and the zone comes from the logger's current fZone,
    // not from t.
    return {kTagDate,
            static_cast<uint8_t>(std::clamp(p.year - 2000, 0, 255)),
            static_cast<uint8_t>(p.month),
            static_cast<uint8_t>(p.day),
            static_cast<uint8_t>(p.hour),
            static_cast<uint8_t>(p.minute),
            static_cast<uint8_t>(p.second),
            ZoneToByte(fZone)};
}

bool TSimLogger::AppendMeasure(int64_t t, uint8_t mode, int64_t& lastMinute) {
    // The experiment mode writes a date record when the minute changes.
    if ((mode & 0x7F) == 0x28) {
        // lastMinute is shared with Generate and LiveRecord, which set it at each midnight record,
        // so a cell at midnight gets no second date record.
        if (t / 60 != lastMinute) {
            if (!Append(DateCell(SecToDt(t / 60 * 60)))) return false;
            lastMinute = t / 60;
        }
        // The measurement cell is built only for its humidity. For Thermo and Dendro the 12 bits
        // come from the AD bytes 3–4; otherwise they come from the packed humidity field.
        const TCell m = MeasureCell(SecToDt(t), fEnd / 8);
        const int hum = fDef.Kind == TSimKind::Thermo || fDef.Kind == TSimKind::Dendro
                            ? (m[3] << 8 | m[4]) & 0xFFF
                            : DecodeMeasure(m).hum;
        return Append({kTagExperiment, static_cast<uint8_t>(t % 60), static_cast<uint8_t>(hum >> 8),
                       static_cast<uint8_t>(hum & 0xFF), 0, 0, 0, 0});
    }
    // The cell index fEnd / 8 seeds the noise, so values depend on where a record lands in memory.
    return Append(MeasureCell(SecToDt(t), fEnd / 8));
}

void TSimLogger::KeepMeasuring(double realSec, TDateTime pcNow) {
    // A LiveMs of zero or less turns live recording off.
    if (fDef.LiveMs <= 0) return;
    if (fLiveAt < 0) {
        // The first command in contact starts the logger's real-time clock.
        fLiveAt = realSec;
        return;
    }
    const double step = fDef.LiveMs / 1000.0;
    // A logger long out of contact catches up with at most a day of records at once.
    for (int n = 0; realSec - fLiveAt >= step; ++n) {
        fLiveAt += step;
        if (n < 100000) LiveRecord(pcNow);
    }
}

void TSimLogger::LiveRecord(TDateTime pcNow) {
    // fNextMeasSec 0 means no schedule exists yet, for example when no history was generated.
    if (fNextMeasSec == 0) {
        fIntervalSec = fDef.IntervalSec > 0 ? fDef.IntervalSec : ModeIntervalSec(fMode);
        fClockPending = true; // an empty memory begins with the date of the logger's clock
    }
    // An interval of zero or less writes nothing, but the pending clock stays pending.
    if (fIntervalSec <= 0) return; // measuring switched off
    // Also set by the "C=" command, so the new clock starts the records that follow it.
    if (fClockPending) {
        // The records go on from the logger's clock, behind a date record of it.
        const int64_t now = DtToSec(Clock(pcNow));
        if (!Append(DateCell(SecToDt(now)))) return;
        fClockPending = false;
        fNextMeasSec = now;
        // The first midnight after now, in seconds.
        fNextMidnightSec = (now / kDaySec + 1) * kDaySec;
        fLastMinute = now / 60;
    }
    // Every midnight reached before the next measurement gets its date record first; fDayCells
    // keeps its address for day bookmarks.
    while (fNextMidnightSec <= fNextMeasSec) {
        fDayCells.push_back(fEnd);
        if (!Append(DateCell(SecToDt(fNextMidnightSec)))) return;
        fLastMinute = fNextMidnightSec / 60;
        fNextMidnightSec += kDaySec;
    }
    // The schedule advances only when the cell was written, so a full memory retries the same
    // time.
    if (AppendMeasure(fNextMeasSec, fMode, fLastMinute)) fNextMeasSec += fIntervalSec;
}

TCell TSimLogger::MeasureCell(TDateTime t, uint32_t index) const {
    const auto p = DecodeDateTime(t);
    // sin(2π(dayFrac - 0.375)) peaks at 0.625 of the day (15:00) and bottoms at 0.125 (03:00).
    const double dayFrac = t - std::floor(t);
    const double daily = std::sin(2 * M_PI * (dayFrac - 0.375));
    // The serial hash and the index shifted by 20 bits give distinct but repeatable noise per
    // logger and cell.
    const uint64_t seed = Mix(std::hash<std::string>{}(fSerial)) ^ (uint64_t(index) << 20);
    const int digit = static_cast<int>(Mix(seed + 7) % 10);
    const double t1 = fDef.T1 + 6 * daily + Noise(seed + 1);
    // Both kinds use the AD layout. Thermo's AD count stays 0. Dendro's grows 15 counts a day from
    // fDef.Hum, swings by 120 over the day and adds up to ±10 of noise, clamped to 16 bits.
    if (fDef.Kind == TSimKind::Thermo || fDef.Kind == TSimKind::Dendro) {
        int adc = 0;
        if (fDef.Kind == TSimKind::Dendro) {
            const double days = t - fDef.Start;
            adc = static_cast<int>(fDef.Hum + days * 15 + 120 * daily + 20 * Noise(seed + 2));
            adc = std::clamp(adc, 0, 0xFFFF);
        }
        return {kTagAdMeasure,
                static_cast<uint8_t>(p.hour),
                static_cast<uint8_t>(p.minute),
                static_cast<uint8_t>(adc >> 8),
                static_cast<uint8_t>(adc & 0xFF),
                static_cast<uint8_t>(DegreesToRaw(t1) >> 4),
                static_cast<uint8_t>((DegreesToRaw(t1) & 0xF) << 4 | digit),
                static_cast<uint8_t>(fDef.Kind == TSimKind::Dendro ? '3' : '1')};
    }
    // Other kinds pack four values. Humidity follows a slow sine of period 10π days and amplitude
    // 300, with ±20 noise, clamped to 12 bits. t2 and t3 swing 3 and 1 degrees a day.
    TCellMeasure m;
    m.hh = p.hour;
    m.mm = p.minute;
    m.digit = digit;
    m.hum = std::clamp(static_cast<int>(fDef.Hum + 300 * std::sin(t / 5.0) + 40 * Noise(seed + 3)),
                       0, 0xFFF);
    m.t1 = DegreesToRaw(t1);
    m.t2 = DegreesToRaw(fDef.T2 + 3 * daily + Noise(seed + 4) / 2);
    m.t3 = DegreesToRaw(fDef.T3 + 1 * daily + Noise(seed + 5) / 4);
    return EncodeMeasure(m);
}

uint32_t TSimLogger::AddSpecial(char eKind, const std::string& code, const std::string& data,
                                const std::string& ePayload) {
    // The returned index is what SpecialCell stores, so fSpecials must keep every entry for as
    // long as the cells refer to it.
    fSpecials.push_back({eKind, code, data, ePayload});
    return static_cast<uint32_t>(fSpecials.size() - 1);
}

namespace {
TCell SpecialCell(uint32_t idx) {
    // The index is stored big-endian in bytes 1–3; RenderD and RenderE read it back to find the
    // texts.
    return {kTagSpecial,
            static_cast<uint8_t>(idx >> 16),
            static_cast<uint8_t>(idx >> 8),
            static_cast<uint8_t>(idx),
            0,
            0,
            0,
            0};
}
std::string ModeData(uint8_t mode) {
    // Mode 0x28 gives "000000000028".
    return "0000000000" + HexN(mode, 2);
}
} // namespace

void TSimLogger::Generate(TDateTime pcNow) {
    TDateTime start = fDef.Start;
    // A non-negative StartDaysAgo counts back from today's midnight and overrides Start; a start
    // of 0 or less generates no history.
    if (fDef.StartDaysAgo >= 0) start = std::floor(pcNow) - fDef.StartDaysAgo;
    fDef.Start = start;
    if (start > 0) {
        const int64_t s0 = DtToSec(start);
        // With Full the loop runs until Append reports a full memory.
        const int64_t endSec = fDef.Full ? std::numeric_limits<int64_t>::max()
                                         : s0 + static_cast<int64_t>(fDef.Days * kDaySec);
        int interval = fDef.IntervalSec > 0 ? fDef.IntervalSec : ModeIntervalSec(fMode);
        uint8_t mode = fMode;

        struct TEvent {
            int64_t at;
            int type; // 0 change, 1 erased, 2 zero, 3 special, 4 gap
            size_t i;
        };
        std::vector<TEvent> events;
        auto at = [&](double d) { return s0 + static_cast<int64_t>(std::llround(d * kDaySec)); };
        for (size_t i = 0; i < fDef.Changes.size(); ++i)
            events.push_back({at(fDef.Changes[i].At), 0, i});
        for (size_t i = 0; i < fDef.Erased.size(); ++i)
            events.push_back({at(fDef.Erased[i].At), 1, i});
        for (size_t i = 0; i < fDef.Zero.size(); ++i)
            events.push_back({at(fDef.Zero[i].At), 2, i});
        for (size_t i = 0; i < fDef.Specials.size(); ++i)
            events.push_back({at(fDef.Specials[i].At), 3, i});
        for (size_t i = 0; i < fDef.Gaps.size(); ++i)
            events.push_back({at(fDef.Gaps[i].At), 4, i});
        // Stable sort keeps events at the same time in the order pushed: changes, erasures, zeros,
        // specials, gaps.
        std::stable_sort(events.begin(), events.end(),
                         [](const TEvent& a, const TEvent& b) { return a.at < b.at; });
        size_t ev = 0;

        // History opens with a date record at the start; day 0 of fDayCells is address 0.
        bool full = !Append(DateCell(SecToDt(s0)));
        fDayCells.push_back(0);
        int64_t nextMeas = s0;
        int64_t nextMidnight = (s0 / kDaySec + 1) * kDaySec;
        // -1 matches no minute, so the first experiment cell always gets its date record.
        int64_t lastMinute = -1;
        while (!full) {
            const int64_t tEv =
                ev < events.size() ? events[ev].at : std::numeric_limits<int64_t>::max();
            const int64_t tMeas = interval > 0 ? nextMeas : std::numeric_limits<int64_t>::max();
            // Ties go to midnight first, then the event, then the measurement, by the order of the
            // checks below.
            const int64_t t = std::min({tEv, tMeas, nextMidnight});
            // Example: a start at midnight with Days 1 ends before the next midnight's date
            // record, since that time equals endSec.
            if (t >= endSec) break;
            if (t == nextMidnight) {
                fDayCells.push_back(fEnd);
                full = !Append(DateCell(SecToDt(t)));
                nextMidnight += kDaySec;
                lastMinute = t / 60;
                continue;
            }
            if (t == tEv) {
                const TEvent e = events[ev++];
                switch (e.type) {
                case 0: {
                    // A mode change writes an 'M' special and restarts measuring at the change
                    // time with the new interval.
                    mode = fDef.Changes[e.i].Mode;
                    interval = fDef.Changes[e.i].IntervalSec > 0 ? fDef.Changes[e.i].IntervalSec
                                                                 : ModeIntervalSec(mode);
                    full = !Append(
                        SpecialCell(AddSpecial('M', "MODE", ModeData(mode), HexN(mode, 2))));
                    nextMeas = t;
                    break;
                }
                case 1:
                    // An erased run moves fEnd by Count cells without writing; those cells read as
                    // 0xFF. Reaching the memory's end counts as full.
                    fEnd = std::min<uint32_t>(
                        fEnd + 8 * static_cast<uint32_t>(fDef.Erased[e.i].Count), kMemCells * 8);
                    full = fEnd >= kMemCells * 8;
                    break;
                case 2:
                    // All-zero cells read as measurements in KindOf, and DataLines marks them with
                    // flag 1.
                    for (int k = 0; k < fDef.Zero[e.i].Count && !full; ++k)
                        full = !Append(TCell{});
                    break;
                case 3: {
                    const auto& s = fDef.Specials[e.i];
                    full = !Append(SpecialCell(AddSpecial('X', s.Code, s.Data, s.Code + s.Data)));
                    break;
                }
                default: {
                    // Off: nothing is written until the restart, which writes its clock.
                    const int64_t resume = t + std::llround(fDef.Gaps[e.i].Days * kDaySec);
                    if (resume >= endSec) {
                        full = true;
                        break;
                    }
                    while (nextMidnight <= resume) {
                        fDayCells.push_back(fEnd);
                        nextMidnight += kDaySec;
                    }
                    full = !Append(DateCell(SecToDt(resume)));
                    lastMinute = resume / 60;
                    nextMeas = resume;
                    // What was to happen meanwhile happens at the restart.
                    for (size_t k = ev; k < events.size(); ++k)
                        events[k].at = std::max(events[k].at, resume);
                }
                }
                continue;
            }
            // The interval is added even when the memory filled, since the loop ends anyway.
            full = !AppendMeasure(t, mode, lastMinute);
            nextMeas += interval;
        }
        // Saved so that LiveRecord continues the same schedule, mode and minute.
        fMode = mode;
        fNextMeasSec = nextMeas;
        fNextMidnightSec = nextMidnight;
        fLastMinute = lastMinute;
        fIntervalSec = interval;
    }
    // The last cell gets a measurement only when it still reads as erased, dated at the start or
    // at today's midnight.
    if (fDef.Overflow && Cell(kMemCells - 1)[0] == 0xFF) {
        const TDateTime t = start > 0 ? start : std::floor(pcNow);
        PutCell(kMemCells - 1, MeasureCell(t, kMemCells - 1));
    }
    // The bookmark is chosen by precedence: an explicit address masked to 23 bits, then the end,
    // then a day's date record. Otherwise it keeps its value.
    fPtr = 0;
    if (fDef.BookmarkAddr >= 0)
        fBookmark = static_cast<uint32_t>(fDef.BookmarkAddr) & 0x7FFFFF;
    else if (fDef.BookmarkAtEnd)
        fBookmark = fEnd;
    else if (fDef.BookmarkDay >= 0 && static_cast<size_t>(fDef.BookmarkDay) < fDayCells.size())
        fBookmark = fDayCells[static_cast<size_t>(fDef.BookmarkDay)];
    if (fDef.BookmarkFlag) fBookmark |= kBookmarkFlag;
}

uint32_t TSimLogger::DateCellOfDay(int day) const {
    // A day outside the list gives fEnd.
    if (day < 0 || static_cast<size_t>(day) >= fDayCells.size()) return fEnd;
    return fDayCells[static_cast<size_t>(day)];
}

uint32_t TSimLogger::FirstDateFrom(TDateTime day) const {
    const TDateTime from = std::floor(day);
    // The first date record on or after the day's midnight, as a byte address; the zone byte is
    // ignored, and none found gives fEnd.
    for (uint32_t p = 0; p < fEnd && p / 8 < kMemCells; p += 8) {
        if (KindOf(p / 8) != TCellKind::Date) continue;
        const auto d = DecodeDate(Cell(p / 8));
        TDateTime dt = 0;
        if (TryEncodeDateTime({d.year, d.month, d.day, d.hh, d.mm, d.ss, 0}, dt) && dt >= from)
            return p;
    }
    return fEnd;
}

std::string TSimLogger::RenderD(uint32_t index) const {
    const TCell c = Cell(index);
    switch (KindOf(index)) {
    case TCellKind::Measurement: {
        const auto m = DecodeMeasure(c);
        // Example: 14:07, humidity 0x1F4, temperatures 0x190, 0x150, 0x140 and digit 3 give
        // "@D14071F41901501403".
        return "@D" + Dec2(m.hh) + Dec2(m.mm) + HexN(static_cast<uint32_t>(m.hum), 3) +
               HexN(static_cast<uint32_t>(m.t1), 3) + HexN(static_cast<uint32_t>(m.t2), 3) +
               HexN(static_cast<uint32_t>(m.t3), 3) + static_cast<char>('0' + m.digit % 10);
    }
    case TCellKind::Date: {
        const auto d = DecodeDate(c);
        char b[24];
        std::snprintf(b, sizeof b, "@DD%04d%02d%02d%02d%02d%02d", d.year, d.month, d.day, d.hh,
                      d.mm, d.ss);
        // Fourteen decimal digits, then the zone byte in two hex digits.
        return b + HexN(c[7], 2);
    }
    case TCellKind::Special: {
        const auto& s = fSpecials.at(static_cast<size_t>(c[1] << 16 | c[2] << 8 | c[3]));
        return "@DD" + s.code + s.data;
    }
    case TCellKind::Experiment: {
        const auto e = DecodeExperiment(c);
        return "@D0A" + Dec2(e.ss) + HexN(static_cast<uint32_t>(e.hum), 3) + "0000000000";
    }
    case TCellKind::AdMeasure: {
        const auto a = DecodeAd(c);
        return "@D" + Dec2(a.hh) + Dec2(a.mm) + AdFields(a.adc, a.temp, a.kindChar, 0) +
               static_cast<char>('0' + a.digit % 10);
    }
    case TCellKind::Erased:
        break;
    }
    // An erased cell renders empty, which ends a block in Block.
    return {};
}

std::string TSimLogger::RenderE(uint32_t index) const {
    const TCell c = Cell(index);
    switch (KindOf(index)) {
    case TCellKind::Measurement: {
        const auto m = DecodeMeasure(c);
        return "E;" + Dec2(m.hh) + ":" + Dec2(m.mm) + ";" + HexN(static_cast<uint32_t>(m.hum), 3) +
               ";" + HexN(static_cast<uint32_t>(m.t1), 3) + ";" +
               HexN(static_cast<uint32_t>(m.t2), 3) + ";" + HexN(static_cast<uint32_t>(m.t3), 3) +
               ";" + std::to_string(m.digit % 10);
    }
    case TCellKind::Date: {
        const auto d = DecodeDate(c);
        TDateTime dt = 0;
        TryEncodeDateTime({d.year, d.month, d.day, d.hh, d.mm, d.ss, 0}, dt);
        return "D;" + ClockText(dt, d.zone);
    }
    case TCellKind::Special: {
        const auto& s = fSpecials.at(static_cast<size_t>(c[1] << 16 | c[2] << 8 | c[3]));
        return std::string(1, s.eKind) + ";" + s.payload;
    }
    case TCellKind::Experiment: {
        // The hour and minute come from the date record of the minute before it.
        int hh = 0, mm = 0;
        // Looks back at most 255 cells; with no date record in reach the time is 00:00.
        for (uint32_t k = index; k-- > 0 && index - k < 256;) {
            if (KindOf(k) == TCellKind::Date) {
                const auto d = DecodeDate(Cell(k));
                hh = d.hh;
                mm = d.mm;
                break;
            }
        }
        const auto e = DecodeExperiment(c);
        // No temperatures in this mode: -100 degrees, as the block form gives.
        return "E;" + Dec2(hh) + ":" + Dec2(mm) + ";" + HexN(static_cast<uint32_t>(e.hum), 3) +
               ";9C0;9C0;9C0;0";
    }
    case TCellKind::AdMeasure: {
        const auto a = DecodeAd(c);
        return "E;" + Dec2(a.hh) + ":" + Dec2(a.mm) + ";" +
               AdFields(a.adc, a.temp, a.kindChar, ';') + ";" + std::to_string(a.digit % 10);
    }
    case TCellKind::Erased:
        break;
    }
    // Erased cells get "?;" and sixteen F's.
    return "?;FFFFFFFFFFFFFFFF";
}

std::string TSimLogger::Header() const {
    // Indexed by the TSimKind value, so both arrays must follow the enum's order.
    static const char* names[] = {"QLR3", "QLR4", "QLRT", "QLRA", "QLR97"};
    static const char* carets[] = {"03", "14", "01", "02", "07"};
    const auto k = static_cast<size_t>(fDef.Kind);
    // A new logger shows eight spaces until "#=" writes a serial; a blocked one ends with "!".
    return "@" + std::string(names[k]) + " ^" + carets[k] + "[" + std::to_string(fDef.MemCode) +
           "]%" + Dec2(fFw) + "." + Dec2(fSub) + "&" + Dec2(fHw) + "#" +
           (fDef.New && !fSerialWritten ? std::string(8, ' ') : fSerial) + "*" +
           (fDef.Blocked ? "!" : "0");
}

std::string TSimLogger::Values() const {
    const int t1 = DegreesToRaw(fDef.T1);
    switch (fDef.Kind) {
    case TSimKind::Thermo:
        // Thermo reports AD count 0 and Dendro reports fDef.Hum as its AD count; the other kinds
        // report four 12-bit values.
        return AdFields(0, t1, '1', ';') + ";0";
    case TSimKind::Dendro:
        return AdFields(fDef.Hum, t1, '3', ';') + ";0";
    default:
        return HexN(static_cast<uint32_t>(std::clamp(fDef.Hum, 0, 0xFFF)), 3) + ";" +
               HexN(static_cast<uint32_t>(t1), 3) + ";" +
               HexN(static_cast<uint32_t>(DegreesToRaw(fDef.T2)), 3) + ";" +
               HexN(static_cast<uint32_t>(DegreesToRaw(fDef.T3)), 3) + ";0";
    }
}

TSimReply TSimLogger::Block(bool pointerFault) {
    std::string out;
    uint32_t p = fPtr;
    // At least one cell per block, even when BlockCells is zero or negative.
    const int block = std::max(1, fDef.BlockCells);
    std::vector<uint32_t> starts; // where each record begins in `out`
    // Stops at fEnd, at the memory's end, or at an erased cell, whose empty text would end the
    // block anyway.
    for (int n = 0; n < block && p < fEnd && p / 8 < kMemCells; ++n, p += 8) {
        std::string r = RenderD(p / 8);
        if (r.empty()) break;
        starts.push_back(static_cast<uint32_t>(out.size()));
        out += r;
    }
    // In the experiment mode a block ends before a date record, so that the cell in "E" form
    // is never a record whose seconds only the block form carries.
    while (starts.size() > 1 && KindOf(p / 8) == TCellKind::Experiment) {
        out.resize(starts.back());
        starts.pop_back();
        p -= 8;
    }
    // Nothing rendered, for example when fPtr is at fEnd: the definition's empty-block text is
    // sent instead.
    if (out.empty()) out = fDef.EmptyBlock;
    // With pointerFault the reported address is one cell past the closing cell actually shown.
    const uint32_t reported = pointerFault ? p + 8 : p;
    out += "=" + Addr6(reported) + ";" + RenderE(p / 8);
    // The closing cell counts as read. The pointer is capped at 0xFFFFF8, the last cell-aligned
    // 24-bit address.
    fPtr = std::min<uint32_t>(p + 8, 0xFFFFF8);
    return {out};
}

TSimReply TSimLogger::Firmware(const std::string& line) {
    TSimReply r;
    // Every line is acknowledged, even when it changes nothing.
    r.FirmwareAck = true;
    const auto star = line.find('*');
    if (line.find("TUP") != std::string::npos && star != std::string::npos) {
        // The first line of a firmware file: hardware, firmware and sub-version after "*".
        auto num = [&](size_t pos) {
            // Two digits at star+4 and star+7: "TUP*02.05.01" gives firmware 5, sub-version 1. A
            // non-digit gives -1, and then no flashing starts.
            if (pos + 2 > line.size() || !isdigit(static_cast<unsigned char>(line[pos])) ||
                !isdigit(static_cast<unsigned char>(line[pos + 1])))
                return -1;
            return (line[pos] - '0') * 10 + (line[pos + 1] - '0');
        };
        fNewFw = num(star + 4);
        fNewSub = num(star + 7);
        fFlashing = fNewFw >= 0 && fNewSub >= 0;
        fFwLines = 1;
        return r;
    }
    // The Intel HEX end-of-file record installs the announced versions; the reply shows the
    // versions then in force.
    if (line == ":00000001FF") {
        if (fFlashing) {
            fFw = fNewFw;
            fSub = fNewSub;
            fFlashing = false;
            ++fFwLines;
        }
        r.Text = "@TUP*" + Dec2(fHw) + "." + Dec2(fFw) + "." + Dec2(fSub);
        return r;
    }
    if (fFlashing) ++fFwLines;
    return r;
}

void TSimLogger::Delete(TDateTime pcNow) {
    fMem.clear();
    fSpecials.clear();
    fDayCells.clear();
    fEnd = fPtr = fBookmark = 0;
    fClockPending = false;
    // The last six characters of the serial, left-padded with zeros: "123" gives "000123".
    const std::string serial6 = (std::string(6, '0') + fSerial).substr(fSerial.size());
    // A cleared memory starts with an identity special and a date record of the logger's clock,
    // and measuring continues from that clock.
    Append(SpecialCell(
        AddSpecial('&', "IDNT", Dec2(fHw) + Dec2(fFw) + Dec2(fSub) + serial6,
                   "&" + Dec2(fHw) + "%" + Dec2(fFw) + "." + Dec2(fSub) + "#" + fSerial)));
    Append(DateCell(Clock(pcNow)));
    const int64_t now = DtToSec(Clock(pcNow));
    fNextMeasSec = now;
    fNextMidnightSec = (now / kDaySec + 1) * kDaySec;
    fLastMinute = now / 60;
}

void TSimLogger::Damage(const std::string& cmd, TSimReply& reply) {
    // Each rule replaces the first occurrence of From in its command's reply, at most Count times
    // over the logger's life; fDamaged counts the uses.
    fDamaged.resize(fDef.Damage.size(), 0);
    for (size_t i = 0; i < fDef.Damage.size(); ++i) {
        const TSimDamage& d = fDef.Damage[i];
        if (d.Command != cmd || fDamaged[i] >= d.Count || d.From.empty()) continue;
        const size_t at = reply.Text.find(d.From);
        if (at == std::string::npos) continue;
        reply.Text.replace(at, d.From.size(), d.To);
        ++fDamaged[i];
    }
}

TSimReply TSimLogger::Command(const std::string& cmd, TDateTime pcNow, bool pointerFault) {
    const bool is97 = fDef.Kind == TSimKind::Qlr97;
    // Any line starting with ':' or containing "TUP" goes to the firmware handler before any other
    // command is checked.
    if (!cmd.empty() && cmd[0] == ':') return Firmware(cmd);
    if (cmd.find("TUP") != std::string::npos) return Firmware(cmd);
    // Checked before the other commands, so a delete command equal to one of them shadows it.
    if (cmd == fDef.DeleteCommand) {
        Delete(pcNow);
        return {"@" + cmd + "."};
    }
    if (cmd == " ") return {Header()};
    if (cmd == "#") return {"@#=" + fSerial};
    if (cmd.rfind("#=", 0) == 0) {
        // Eight printable characters; anything else leaves the serial as it was.
        const std::string s = cmd.substr(2);
        const bool printable = std::all_of(s.begin(), s.end(), [](char c) {
            return c > ' ' && c < 127 && c != ';' && c != '@' && c != '=';
        });
        if (s.size() == 8 && printable && fDef.SerialWrite) fSerial = s, fSerialWritten = true;
        return {"@#=" + fSerial};
    }
    if (cmd == "C") return {"@C=" + ClockText(Clock(pcNow), fZone)};
    if (cmd.rfind("C=", 0) == 0) {
        // The date and time are the first six numbers, the zone the digits after the last sign.
        const std::string t = cmd.substr(2);
        std::vector<int> nums;
        size_t signPos = t.find_last_of("+-");
        const std::string dateText = signPos == std::string::npos ? t : t.substr(0, signPos);
        int cur = -1;
        // Any non-digit ends a number, so slashes, commas and colons all separate; the appended
        // ';' flushes the last one.
        for (char c : dateText + ";") {
            if (isdigit(static_cast<unsigned char>(c)))
                cur = (cur < 0 ? 0 : cur * 10) + (c - '0');
            else if (cur >= 0)
                nums.push_back(cur), cur = -1;
        }
        TDateTime dt = 0;
        if (nums.size() >= 6) {
            int year = nums[0] < 100 ? nums[0] + 2000 : nums[0];
            if (TryEncodeDateTime({year, nums[1], nums[2], nums[3], nums[4], nums[5], 0}, dt)) {
                // The clock is kept as an offset from the PC's time; an invalid date changes
                // neither clock nor zone, but the reply still shows the clock.
                fOffsetDays = dt - pcNow;
                if (signPos != std::string::npos) {
                    int z = 0;
                    bool any = false;
                    for (size_t i = signPos + 1;
                         i < t.size() && isdigit(static_cast<unsigned char>(t[i])); ++i)
                        z = z * 10 + (t[i] - '0'), any = true;
                    if (any) fZone = t[signPos] == '-' ? -z : z;
                }
                // The date record of the new clock goes in front of the next record written,
                // so that what follows in memory has its date.
                fClockPending = true;
            }
        }
        return {"@C=" + ClockText(Clock(pcNow), fZone)};
    }
    if (cmd == "M") return {"@M=" + HexN(fMode, 2)};
    if (cmd.rfind("M=", 0) == 0) {
        const std::string a = cmd.substr(2);
        uint32_t v = 0;
        bool ok = false;
        // Two characters are hex and a longer text led by '0' is decimal: "40" sets 64, "040" sets
        // 40.
        if (a.size() == 2)
            ok = ParseHexText(a, v);
        else if (a.size() > 2 && a[0] == '0') {
            ok = std::all_of(a.begin(), a.end(),
                             [](char c) { return isdigit(static_cast<unsigned char>(c)); });
            if (ok) v = static_cast<uint32_t>(std::stoul(a));
        }
        const bool refused = std::find(fDef.RefuseModes.begin(), fDef.RefuseModes.end(),
                                       static_cast<int>(v)) != fDef.RefuseModes.end();
        // A mode over 255, an unparsed one or a refused one leaves everything as it was.
        if (ok && v <= 255 && !refused) {
            fMode = static_cast<uint8_t>(v);
            fIntervalSec = ModeIntervalSec(fMode);
            // A pending clock's date record goes in before the mode special, so the special
            // carries the new date.
            if (fClockPending) Append(DateCell(Clock(pcNow)));
            fClockPending = false;
            Append(SpecialCell(AddSpecial('M', "MODE", ModeData(fMode), HexN(fMode, 2))));
        }
        return {"@M=" + HexN(fMode, 2)};
    }
    if (cmd == "L") return {std::string("@L=") + (fLed ? "01" : "00")};
    if (cmd == "L=01" || cmd == "L=00") {
        fLed = cmd == "L=01";
        return {std::string("@L=") + (fLed ? "01" : "00")};
    }
    if (cmd == "W") return {fDef.Ready ? "@W." : "@W"};
    if (cmd == "Q") return {"@Q=" + Values()};
    if (cmd == "G") return {"@G=" + Values()};
    if (cmd == "H") {
        int word = fDef.AdWord;
        // A walk steps through its list and then stays on its last entry; only without a walk can
        // the wave apply.
        if (!fDef.AdWalk.empty()) word = fDef.AdWalk[std::min(fAdStep++, fDef.AdWalk.size() - 1)];
        if (fDef.AdWalk.empty() && fDef.AdWaveAmp > 0) {
            // The wave's phase is taken from the PC's time in seconds modulo the period; the word
            // is clamped to 16 bits.
            const double phase = std::fmod(pcNow * 86400.0, fDef.AdWavePeriodSec) /
                                 fDef.AdWavePeriodSec * 2 * 3.14159265358979323846;
            word = std::clamp(fDef.AdWord +
                                  static_cast<int>(std::lround(fDef.AdWaveAmp * std::sin(phase))),
                              0, 0xFFFF);
        }
        return {"@H" + std::string(1, fDef.HForm) + HexN(static_cast<uint32_t>(word) & 0xFFFF, 4)};
    }
    if (cmd == "P") return {"@P=" + Addr6(fEnd)};
    if (cmd == "S") return {"@S=" + Addr6(fPtr)};
    if (cmd.rfind("S=", 0) == 0) {
        uint32_t a = 0;
        if (ParseAddressArg(cmd, a)) fPtr = a;
        return {"@S=" + Addr6(fPtr)};
    }
    if (cmd == "B") return {"@B=" + Addr6(fBookmark)};
    if (cmd.rfind("B=", 0) == 0) {
        uint32_t a = 0;
        if (ParseAddressArg(cmd, a)) fBookmark = a;
        return {"@B=" + Addr6(fBookmark)};
    }
    if (cmd == "E") {
        // Reads the cell at the pointer and moves past it, with the same cap as Block.
        std::string r = "@E=" + Addr6(fPtr) + ";" + RenderE(fPtr / 8);
        fPtr = std::min<uint32_t>(fPtr + 8, 0xFFFFF8);
        return {r};
    }
    if (cmd == "D") return Block(pointerFault);
    if (cmd == "F") {
        // The pointer moves past the date record found; with none, it goes to fEnd and the reply
        // ends in "F".
        for (uint32_t p = fPtr; p < fEnd; p += 8) {
            if (KindOf(p / 8) == TCellKind::Date) {
                fPtr = p + 8;
                return {"@F=" + Addr6(p) + ";" + RenderE(p / 8)};
            }
        }
        fPtr = fEnd;
        return {"@F=" + Addr6(fEnd) + ";F"};
    }
    if (cmd == "97") {
        // Kinds other than QLR97 answer "@." to the 97, page and "O" commands.
        if (!is97) return {"@."};
        return {"@97=" + fStatus97 + (fDef.Wants97S ? "S" : "")};
    }
    if (cmd.rfind("97=", 0) == 0) {
        if (!is97) return {"@."};
        const std::string s = cmd.substr(3);
        // "P01E" + start + "F" + stop, optionally "S".
        const bool digits = s.size() >= 17 &&
                            std::all_of(s.begin() + 4, s.begin() + 10, ::isdigit) &&
                            std::all_of(s.begin() + 11, s.begin() + 17, ::isdigit);
        // The schedule is refused unless it has 'P', 'E' and 'F' at positions 0, 3 and 10 with six
        // digits after 'E' and 'F', plus at most a trailing "S".
        if (!digits || s[0] != 'P' || s[3] != 'E' || s[10] != 'F' ||
            (s.size() > 17 && s.substr(17) != "S"))
            return {"@97=" + fStatus97}; // a schedule it cannot take: the old one stays
        fStatus97 = s.substr(0, 17);
        // A page 1 of at least 32 characters takes the new start and stop at offsets 20 and 26.
        if (fPages[1].size() >= 32) {
            fPages[1].replace(20, 6, s.substr(4, 6));
            fPages[1].replace(26, 6, s.substr(11, 6));
        }
        return {"@97=" + s};
    }
    if (cmd.size() == 2 && cmd[0] == '/' && cmd[1] >= '0' && cmd[1] <= '3') {
        if (!is97) return {"@."};
        return {"@" + cmd + "=" + fPages[cmd[1] - '0']};
    }
    if (cmd == "J") return {is97 ? "@J." : "@."};
    // The NB-IoT diagnostic: the last connection attempt's counters and the signal.
    if (cmd == "O") {
        if (!is97) return {"@."};
        // Page 3 shorter than 25 characters gives an empty signal field.
        const std::string signal = fPages[3].size() > 24 ? fPages[3].substr(24, 8) : "";
        return {"@O=" + fPages[1].substr(0, 8) + ";" + signal};
    }
    return {"@?"};
}

uint32_t TSimLogger::BookmarkStart() const {
    const uint32_t b = fBookmark & ~kBookmarkFlag;
    // The flag bit is dropped first. The listed value, an address past fEnd or one not on a cell
    // boundary all mean a start from 0.
    if (b == 0x010109 || b > fEnd || b % 8 != 0) return 0;
    return b;
}

std::vector<std::string> TSimLogger::DataLines(uint32_t startAddr) const {
    std::vector<std::string> lines;
    int year = 42405, month = 0, day = 0, dHh = 0, dMm = 0, zone = 0;
    int idx = 0, prevIdx = -1;
    TDateTime prevDt = 0;
    bool kelmor = false;
    const TSimKind kind = fDef.Kind;
    // A download that starts at a cell which is no date record takes its date from the last
    // date record before it; the records in between are not written.
    uint32_t from = startAddr;
    if (from > 0 && KindOf(from / 8) != TCellKind::Date) {
        from = 0;
        for (uint32_t k = startAddr / 8; k-- > 0;)
            if (KindOf(k) == TCellKind::Date) {
                from = k * 8;
                break;
            }
    }
    // Date records only set the current day, time and zone; specials and erased cells produce no
    // line.
    for (uint32_t p = from; p < fEnd && p / 8 < kMemCells; p += 8) {
        const uint32_t i = p / 8;
        const TCellKind ck = KindOf(i);
        const TCell c = Cell(i);
        if (ck == TCellKind::Date) {
            const auto d = DecodeDate(c);
            year = d.year;
            month = d.month;
            day = d.day;
            dHh = d.hh;
            dMm = d.mm;
            zone = d.zone;
            continue;
        }
        if (!IsMeasurementKind(ck)) continue;
        int hh = 0, mm = 0, ss = 0, hum = 0, mvs = 0;
        double t1 = 0, t2 = 0, t3 = 0;
        if (ck == TCellKind::Measurement) {
            const auto m = DecodeMeasure(c);
            hh = m.hh;
            mm = m.mm;
            t1 = RawToDegrees(m.t1);
            t2 = RawToDegrees(m.t2);
            t3 = RawToDegrees(m.t3);
            hum = m.hum;
            // Thermo cells in the measurement layout get placeholder t2, t3 and humidity.
            if (kind == TSimKind::Thermo) t2 = t3 = kTmpNan, hum = kHumNan;
            mvs = MvsMarker(kind, m.digit);
        } else if (ck == TCellKind::AdMeasure) {
            const auto a = DecodeAd(c);
            hh = a.hh;
            mm = a.mm;
            t1 = RawToDegrees(a.temp);
            t2 = t3 = kTmpNan;
            hum = kind == TSimKind::Dendro ? MicroFromAdc(a.adc) : kHumNan;
            mvs = MvsMarker(kind, a.digit);
        } else {
            const auto e = DecodeExperiment(c);
            hh = dHh;
            mm = dMm;
            ss = e.ss;
            t1 = t2 = t3 = -100.0;
            hum = e.hum;
            mvs = MvsMarker(kind, 0);
            // Once an experiment cell is met, it and every later line use the day-first format
            // with seconds.
            kelmor = true;
        }
        int erFlag = 0;
        TDateTime dt = 0;
        // An invalid time flags 33 and keeps the date alone; an invalid date flags 34 with dt 0.
        if (!TryEncodeDateTime({year, month, day, hh, mm, ss, 0}, dt)) {
            erFlag = 33;
            if (!TryEncodeDate(year, month, day, dt)) erFlag = 34, dt = 0;
        }
        // Cells before the start only set prevDt, so the first written line is compared with the
        // record before it.
        if (p < startAddr) {
            prevDt = dt;
            continue;
        }
        // prevDt under one minute means there is no previous record, so delta is 0.
        const double delta = prevDt < 1.0 / 1440 ? 0 : dt - prevDt;
        // A zero-written cell is marked as such; only a written time can fail to advance.
        if (c == TCell{})
            erFlag = 1;
        else if (prevIdx > 1 && delta < 1.0 / kDaySec)
            erFlag = 151;
        std::string line;
        // A year outside 2001..2099 gives an empty line, which still takes an index.
        if (year >= 2001 && year <= 2099) {
            line = std::to_string(idx) + ";" +
                   FormatDateTime(kelmor ? "dd.mm.yyyy hh:nn:ss" : "yyyy.mm.dd hh:nn", dt) + ";" +
                   std::to_string(zone) + ";" + FormatGeneral(t1) + ";" + FormatGeneral(t2) + ";" +
                   FormatGeneral(t3) + ";" + std::to_string(hum) + ";" + std::to_string(mvs) + ";" +
                   std::to_string(erFlag) + ";";
        }
        lines.push_back(std::move(line));
        prevDt = dt;
        prevIdx = idx++;
    }
    return lines;
}

} // namespace nuvar::sim
