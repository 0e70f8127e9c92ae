#include "parse/record_decoder.h"

#include "core/decode.h"
#include "core/format.h"
#include "core/text.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>

namespace nuvar {

namespace {

constexpr auto npos = std::string_view::npos;
constexpr TDateTime kOneMinute = 1.0 / 1440.0;
constexpr TDateTime kOneSecond = 1.0 / 86400.0;

[[gnu::format(printf, 1, 2)]] std::string Format(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n <= 0) return {};
    return std::string(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

int32_t ClampToInt(double v) {
    if (!std::isfinite(v)) return 0;
    constexpr double lo = std::numeric_limits<int32_t>::min();
    constexpr double hi = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(std::trunc(std::clamp(v, lo, hi)));
}

int32_t KindMarker(TDeviceType kind) {
    return 200 + static_cast<int32_t>(kind);
}

bool AllHex(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// "...=$0001F8..." in the first field of a cell: the cell's memory address.
bool CellAddress(std::string_view field, int32_t& out) {
    const size_t eq = field.find('=');
    if (eq == npos) return false;
    const std::string_view after = field.substr(eq + 1);
    if (!after.starts_with('$')) return false;
    const std::string_view digits = SubAt(after, 2, 7);
    if (!AllHex(digits)) return false;
    int64_t v = 0;
    if (!TryParseHex(digits, v)) return false;
    out = static_cast<int32_t>(v);
    return true;
}

std::string DateTimeText(TDateTime dt) {
    return FormatDateTime("yyyy.mm.dd hh:nn:ss", dt);
}

} // namespace

int32_t MicroConvert(int32_t count, double slope, double inter) {
    if (count <= 255) return 8890;
    if (count <= 1279) return 0;
    return ClampToInt((count - inter) * slope + 0.5);
}

TDeviceType KindFromSerial(std::string_view serial, bool showMicro) {
    switch (DecByteAt(serial, 1, 2)) {
    case 91:
        return dTermoChron;
    case 92:
        return showMicro ? dAdMicro : dAD;
    default:
        return dNuvar4;
    }
}

// --- Form of a reply ---------------------------------------------------------------------------

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool AllOf(std::string_view text, bool (*ok)(char)) {
    return std::all_of(text.begin(), text.end(), ok);
}

bool IsUpper(char c) {
    return c >= 'A' && c <= 'Z';
}

bool IsUpperAlnum(char c) {
    return IsDigit(c) || IsUpper(c);
}

// Free texts of identity, adapter and "X" cells: no blank, no lower case.
bool IsTextChar(char c) {
    return IsUpperAlnum(c) || std::string_view("%.#&*!^+-/:,_").find(c) != npos;
}

// "$" and six hexadecimal digits after `prefix`.
bool AddressField(std::string_view field, std::string_view prefix) {
    return field.size() == prefix.size() + 7 && field.starts_with(prefix) &&
           field[prefix.size()] == '$' && AllOf(field.substr(prefix.size() + 1), IsHex);
}

// yyyy?mm?dd?hh?mm?ss+zz: digits at their places, a separator that is no letter or digit
// before each field, the zone's sign.
bool ClockText(std::string_view t) {
    if (t.size() != 22) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (i == 19) {
            if (c != '+' && c != '-') return false;
        } else if (i == 4 || i == 7 || i == 10 || i == 13 || i == 16) {
            if (!std::ispunct(static_cast<unsigned char>(c))) return false;
        } else if (!IsDigit(c)) {
            return false;
        }
    }
    return true;
}

std::string RecordFault(std::string_view r) {
    const std::string_view body = r.substr(2); // 17 characters
    if (body[0] == 'D') {
        const std::string_view code = body.substr(1, 4);
        if (AllOf(code, IsDigit) && DecIntAt(code, 1, 4) > 2000) {
            // A date record: yyyymmddhhmmss and the zone byte.
            if (!AllOf(body.substr(5, 10), IsDigit)) return "date record: not decimal";
            if (!AllOf(body.substr(15, 2), IsHex)) return "date record: zone not hexadecimal";
            return {};
        }
        // A special record: a code of digits or of letters, not of both (a damaged year).
        if (!AllOf(code, IsDigit) && !AllOf(code, IsUpper)) return "special record: code";
        if (!AllOf(body.substr(5), IsUpperAlnum)) return "special record: data";
        return {};
    }
    if (body.substr(7, 3) == "ADC") {
        if (!AllOf(body.substr(0, 4), IsDigit) || !AllOf(body.substr(4, 3), IsHex) ||
            !AllOf(body.substr(10, 2), IsHex) || !IsUpperAlnum(body[12]) ||
            !AllOf(body.substr(13, 3), IsHex) || !IsDigit(body[16]))
            return "AD record: field form";
        return {};
    }
    if (body.substr(0, 2) == "0A") {
        if (!AllOf(body.substr(2, 2), IsDigit) || !AllOf(body.substr(4), IsHex))
            return "experiment record: field form";
        return {};
    }
    if (!AllOf(body.substr(0, 4), IsDigit)) return "data record: time not decimal";
    if (!AllOf(body.substr(4, 12), IsHex)) return "data record: value not hexadecimal";
    if (!IsDigit(body[16])) return "data record: last digit";
    return {};
}

std::string CellFault(const std::vector<std::string>& f) {
    if (f.size() < 2 || f[1].size() != 1) return "cell: no kind";
    const std::string_view payload = f.size() > 2 ? std::string_view(f[2]) : std::string_view();
    auto fields = [&](size_t n) { return f.size() == n; };
    switch (f[1][0]) {
    case 'E': {
        if (!fields(8)) return "measurement cell: field count";
        const std::string& t = f[2];
        if (t.size() != 5 || t[2] != ':' || !IsDigit(t[0]) || !IsDigit(t[1]) || !IsDigit(t[3]) ||
            !IsDigit(t[4]))
            return "measurement cell: time";
        const bool ad = f[4] == "ADC";
        for (size_t i = 3; i <= 6; ++i) {
            if (f[i].size() != 3) return "measurement cell: field width";
            if (ad && i == 4) continue;
            // The AD form ends its low byte with the logger's kind character.
            const bool ok = ad && i == 5 ? IsHex(f[i][0]) && IsHex(f[i][1]) && IsUpperAlnum(f[i][2])
                                         : AllOf(f[i], IsHex);
            if (!ok) return "measurement cell: value not hexadecimal";
        }
        if (f[7].empty() || f[7].size() > 2 || !AllOf(f[7], IsHex))
            return "measurement cell: last field";
        return {};
    }
    case 'D':
    case 'C':
        if (!fields(3) || !ClockText(payload)) return "date cell: form";
        return {};
    case '?':
        if (!fields(3) || payload.size() != 16 || !AllOf(payload, IsHex))
            return "undecodable cell: form";
        return {};
    case 'M':
        if (!fields(3) || payload.size() != 2 || !AllOf(payload, IsHex)) return "mode cell: form";
        return {};
    case '&':
    case 'A':
    case 'X':
        if (!fields(3) || payload.empty() || !AllOf(payload, IsTextChar)) return "text cell: form";
        return {};
    default:
        return "cell: unknown kind";
    }
}

} // namespace

std::string ReplyFormFault(std::string_view reply, bool cellRead) {
    size_t p = 0;
    int n = 0;
    if (!cellRead) {
        while (reply.size() - p >= kRecordLength && reply.compare(p, 2, "@D") == 0) {
            const std::string fault = RecordFault(reply.substr(p, kRecordLength));
            if (!fault.empty()) return "record " + std::to_string(n + 1) + ": " + fault;
            p += kRecordLength;
            ++n;
        }
    }
    std::vector<std::string> f;
    SplitText(reply.substr(p), ';', f, true);
    if (f.empty()) return "no closing cell";
    // The cell's address: "=$" after records, "@E=$" for a cell read alone; a block without
    // records opens with "@" and may name its kind.
    bool addressOk = false;
    if (cellRead)
        addressOk = AddressField(f[0], "@E=");
    else if (n > 0)
        addressOk = AddressField(f[0], "=");
    else
        addressOk =
            AddressField(f[0], "@=") || (f[0].size() == 10 && f[0][0] == '@' && IsUpper(f[0][1]) &&
                                         AddressField(f[0].substr(2), "="));
    if (!addressOk) return "closing cell: address";
    const std::string fault = CellFault(f);
    return fault.empty() ? fault : "closing cell: " + fault;
}

TRecordDecoder::TRecordDecoder(TDecoderMode mode) : fMode(mode) {}

// --- Blocks -----------------------------------------------------------------------------------

TBlockSplit TRecordDecoder::DecodeBlock(std::string_view reply, int32_t address) {
    TBlockSplit out;
    if (reply.find("@D") == npos) {
        // No records: the reply only names the next read address.
        if (reply.size() > 2) ReadClosingAddress(reply, 1, out);
        out.Rest = std::string(reply);
        return out;
    }

    bool data = false;
    int64_t a = address;
    std::string_view rest = reply;
    // Records are fixed-width; anything that is not a whole record ends the run.
    while (rest.size() >= kRecordLength && rest.starts_with("@D")) {
        const std::string_view chunk = rest.substr(0, kRecordLength);
        if (chunk.find("@DD") != npos) {
            DecodeDateRecord(chunk, static_cast<int32_t>(a));
        } else {
            DecodeDataRecord(chunk, static_cast<int32_t>(a));
            data = true;
        }
        ++out.Records;
        rest.remove_prefix(kRecordLength);
        a += 8;
    }
    out.Malformed = rest.find("@D") != npos;
    out.Kind = data ? 2 : (out.Records > 0 ? 1 : 0);
    // The parser wants a field beyond the address before it trusts the closing cell; a
    // damaged reply names no address at all.
    if (!out.Malformed) ReadClosingAddress(rest, fMode == dmEngine ? 1 : 2, out);
    out.Rest = std::string(rest);
    return out;
}

void TRecordDecoder::ReadClosingAddress(std::string_view rest, size_t minFields,
                                        TBlockSplit& out) const {
    std::vector<std::string> fields;
    SplitText(rest, ';', fields, true);
    if (fields.empty() || fields.size() < minFields) return;
    // A cell without a readable address leaves the caller's address alone.
    int32_t addr = 0;
    if (!CellAddress(fields[0], addr)) return;
    out.HasAddress = true;
    out.Address = addr;
}

void TRecordDecoder::DecodeDateRecord(std::string_view r, int32_t address) {
    TMereni& m = fCtx.fMereni;
    const int32_t year = DecIntAt(r, 4, 4);
    if (year <= 2000) {
        m.Address = address;
        m.kkMerdo = std::string(SubAt(r, 4, 4));
        m.kkMerdoData = std::string(SubAt(r, 8, 12));
        // A resumed download put the special records below its start into the table already.
        if (fMode == dmEngine && OnSpecial && address >= fCtx.fSkipBelow) OnSpecial(m);
        return;
    }

    fCtx.fDateAddress = address;
    CopyTimeAndValues(m, fCtx.fPredDat);
    m.year = static_cast<uint16_t>(year);
    m.month = DecByteAt(r, 8, 2);
    m.day = DecByteAt(r, 10, 2);
    m.hh = DecByteAt(r, 12, 2);
    m.mm = DecByteAt(r, 14, 2);
    m.ss = DecByteAt(r, 16, 2);
    // One reading of the zone for the download and the log import: west of UTC the logger
    // writes 0x80 plus the quarter hours as two decimal digits.
    const int g = HexByteAt(r, 18, 2);
    if (g > 80) {
        const int h = 128 - g;
        m.gtm = 10 * (h / 16) + h % 16;
    } else {
        m.gtm = g;
    }

    TDateTime date = 0;
    if (TryEncodeDate(m.year, m.month, m.day, date)) {
        fCtx.fDat = date;
        const int days = DaysSince(date);
        if (fMode == dmParser)
            Status(Format("%2d.%2d/%d: Remain:%3d days", m.day, m.month, m.year, days));
        else
            Status(Format("%s.%s.%d: Remain:%3d days", ZeroPad(m.day, 2).c_str(),
                          ZeroPad(m.month, 2).c_str(), m.year, days));
    } else {
        Trace(Format("Cannot convert yyyy:%d mm:%d dd:%d to dateTime", m.year, m.month, m.day),
              true);
    }
    if (fMode == dmParser) Trace(FormatDateTime("yyyy.mm.dd", fCtx.fDat));
}

void TRecordDecoder::DecodeDataRecord(std::string_view r, int32_t address) {
    const TDecoderSettings& s = Settings;
    TMereni& m = fCtx.fMereni;
    m.Address = address;
    m.ErFlag = 0;
    m.DevError = dOK;
    m.TmpNan = s.TmpNan;
    m.HumNan = s.HumNan;
    m.MvcNan = s.MvcNan;

    if (SubAt(r, 3, 2) == "0A") {
        // Experiment record: seconds within the minute of the record before.
        m.ss = DecByteAt(r, 5, 2);
        m.t1 = m.t2 = m.t3 = -100.0;
        m.hum = HexIntAt(r, 7, 3);
        m.mvs = 0;
        if (fMode == dmEngine && !fExperimentSeen) {
            fExperimentSeen = true;
            if (OnExperiment) OnExperiment();
        }
    } else if (SubAt(r, 10, 3) == "ADC") {
        m.hh = DecByteAt(r, 3, 2);
        m.mm = DecByteAt(r, 5, 2);
        m.ss = 0;
        if (s.DeviceType != dAD && s.DeviceType != dAdMicro) {
            m.adc = m.hum = s.HumNan;
        } else {
            std::string count(SubAt(r, 7, 2));
            count += SubAt(r, 13, 2);
            int64_t v = 0;
            if (count.size() == 4 && AllHex(count) && TryParseHex(count, v)) {
                m.adc = static_cast<int32_t>(v);
                m.hum = s.ShowMicro ? MicroConvert(m.adc, s.MicroSlope, s.MicroInter) : m.adc;
            } else {
                // A damaged count is marked, not fatal: the rest of the block still decodes.
                m.adc = m.hum = s.HumNan;
                m.DevError = dAdError;
            }
        }
        m.tt1 = static_cast<uint16_t>(HexIntAt(r, 16, 3));
        m.tt2 = m.tt3 = 0;
        m.t1 = RawToCelsius(m.tt1);
        m.t2 = m.t3 = s.TmpNan;
        m.mvs = 0;
    } else {
        m.hh = DecByteAt(r, 3, 2);
        uint8_t minutes = DecByteAt(r, 5, 2);
        if (minutes > 60) minutes = static_cast<uint8_t>(minutes - 60);
        m.mm = minutes;
        m.ss = 0;
        m.hum = HexIntAt(r, 7, 3);
        m.Tobrik = std::string(SubAt(r, 3, 16));
        m.tt1 = static_cast<uint16_t>(HexIntAt(r, 10, 3));
        m.tt2 = static_cast<uint16_t>(HexIntAt(r, 13, 3));
        m.tt3 = static_cast<uint16_t>(HexIntAt(r, 16, 3));
        m.t1 = RawToCelsius(m.tt1);
        m.t2 = RawToCelsius(m.tt2);
        m.t3 = RawToCelsius(m.tt3);
        if (s.DeviceType == dTermoChron) {
            m.t2 = m.t3 = s.TmpNan;
            m.hum = s.HumNan;
        }
        m.mvs = DecByteAt(r, 19, 1);
    }
    m.DeviceType = MarkKind(m, s.DeviceType);
    // A zero-written cell carries the zero-cell mark, as its "E" form does.
    if (SubAt(r, 3, 16) == "0000000000000000") m.ErFlag = 1;
    FinishRecord(r, true);
}

TDeviceType TRecordDecoder::MarkKind(TMereni& m, TDeviceType kind) const {
    switch (kind) {
    case dUnknown:
        if (fMode == dmEngine) {
            m.mvs = -1;
            return kind;
        }
        kind = KindFromSerial(Settings.Serial, Settings.ShowMicro);
        m.mvs = KindMarker(kind);
        return kind;
    case dNuvar3:
    case d97:
        return kind; // these keep the record's own digit
    case dAD:
        if (Settings.ShowMicro) kind = dAdMicro;
        m.mvs = KindMarker(kind);
        return kind;
    default:
        m.mvs = KindMarker(kind);
        return kind;
    }
}

bool TRecordDecoder::FinishRecord(std::string_view chunk, bool blockRecord) {
    TMereni& m = fCtx.fMereni;
    m.serial = Settings.Serial;
    const bool skipped = m.Address < fCtx.fSkipBelow;

    // A cell already marked (erased or zero) keeps its mark.
    const bool clean = m.ErFlag == 0;
    TDateTime dt = 0;
    if (!TryEncodeDateTime(TDateParts{m.year, m.month, m.day, m.hh, m.mm, m.ss, 0}, dt)) {
        if (TryEncodeDate(m.year, m.month, m.day, dt)) {
            if (clean) m.ErFlag = 33;
        } else {
            dt = 0;
            if (clean) m.ErFlag = 34;
        }
    }
    m.dateTime = dt;
    m.ReplyChunk = std::string(chunk);

    const TDateTime prev = fCtx.fStareMereni.dateTime;
    m.timeDelta = prev < kOneMinute ? 0 : dt - prev;
    // m.idx still numbers the previous record here. Times are whole seconds: half a second
    // keeps rounding from flagging a step of exactly one.
    if (fMode == dmEngine && clean && m.idx > 1 && m.timeDelta < kOneSecond / 2) m.ErFlag = 151;

    CopyTimeAndValues(m, fCtx.fStareMereni);
    if (skipped) {
        // The earlier download delivered it with the index just before the first one to come.
        m.idx = fCtx.fEventsCount - 1;
        if (blockRecord) m.ErFlag = 0;
        return false;
    }
    m.idx = fCtx.fEventsCount;

    if (fMode == dmEngine) {
        if (blockRecord) m.fMode = Settings.LoggerMode;
        if (m.ErFlag != 0) Trace(Format("%s ErFlag:%d", DateTimeText(dt).c_str(), m.ErFlag), true);
        m.BlockID = -1;
        m.BlockOper = 0;
        if (OnRecord) OnRecord(m);
        // The engine reads the flag of a cell after the call; block records start clean.
        if (blockRecord) m.ErFlag = 0;
    } else {
        if (OnRecord) OnRecord(m);
        const std::string sep = ";";
        Trace(DateTimeText(dt) + sep + std::to_string(m.gtm) + sep + FormatGeneral(m.t1) + sep +
              FormatGeneral(m.t2) + sep + FormatGeneral(m.t3) + sep + std::to_string(m.hum) + sep +
              std::to_string(m.mvs) + sep + std::to_string(m.ErFlag));
    }
    ++fCtx.fEventsCount;
    return true;
}

bool TRecordDecoder::DecodeTail(std::string_view tail) {
    std::vector<std::string> f;
    SplitText(tail, ';', f, true);
    if (f.size() < 3) throw EDecodeError("TSchrott.decodeE, incompatible Reply");
    if (f[1] == "E") {
        // The closing cell is a measurement like any other: deliver it, not drop it.
        int32_t count = 0;
        DecodeMeasureCell(f, tail, count);
        return false;
    }
    if (f[1] != "D") return false;

    RDateTime c;
    DecodeClockReplyB("@C=" + f[2], "=", c);
    TDateTime date = 0;
    // The new date must decode, or the records after it would take a wrong one.
    if (!c.Result || !TryEncodeDate(c.year, c.month, c.day, date)) return false;
    fCtx.fDat = date;
    Status(Format("%2d/%2d/%2d: Remain:%3d days", c.day, c.month, c.year, DaysSince(date)));
    TMereni& m = fCtx.fMereni;
    m.year = c.year;
    m.month = static_cast<uint8_t>(c.month);
    m.day = static_cast<uint8_t>(c.day);
    m.hh = static_cast<uint8_t>(c.hh);
    m.mm = static_cast<uint8_t>(c.mm);
    m.ss = static_cast<uint8_t>(c.ss);
    // The records after the cell are stamped with its zone, as after a date record.
    m.gtm = c.timezone;
    m.dateTime = fCtx.fDat;
    m.Res = c.Result;
    int32_t addr = 0;
    if (CellAddress(f[0], addr)) fCtx.fDateAddress = addr;
    return true;
}

void TRecordDecoder::EmitBlockEnd() {
    TMereni& m = fCtx.fMereni;
    m.BlockOper = 0;
    ++m.BlockID;
    // Marked as a block marker so that a record sink does not take it for a measurement.
    TMereni marker = m;
    marker.BlockOper = 1;
    if (OnRecord) OnRecord(std::move(marker));
}

void TRecordDecoder::EmitEndOfData() {
    TMereni marker = fCtx.fMereni;
    marker.BlockOper = 1;
    if (OnRecord) OnRecord(std::move(marker));
}

// --- E cells ----------------------------------------------------------------------------------

bool IsExperimentCell(std::string_view cell) {
    std::vector<std::string> f;
    SplitText(cell, ';', f, true);
    // The "E" form of an experiment cell: no temperatures (-100 degrees), no seconds.
    return f.size() >= 7 && f[1] == "E" && f[4] == "9C0" && f[5] == "9C0" && f[6] == "9C0";
}

int TRecordDecoder::DecodeE(std::string_view reply, int32_t& recordCount) {
    TMereni& m = fCtx.fMereni;
    fZeroCell = false;
    std::vector<std::string> f;
    SplitText(reply, ';', f, true);
    if (f.size() < 2) {
        m.ErFlag = 2;
        return kENothing;
    }
    if (OnTestReply) OnTestReply(std::string(reply));
    m.ErFlag = 0;
    const std::string payload = f.size() > 2 ? f[2] : std::string();
    TECounters& n = fCtx.Counters;

    switch (f[1].empty() ? '\0' : f[1][0]) {
    case '&': {
        RFirmware fw;
        fw.Fw = m.fw;
        fw.Sub = m.sub;
        fw.Hw = m.hw;
        DecodeShortHeader(payload, fw);
        m.fw = fw.Fw;
        m.sub = fw.Sub;
        m.hw = fw.Hw;
        ++n.Header;
        return kEHeader;
    }
    case '?':
        m.ErFlag = 1;
        return kEMark;
    case 'A':
        m.Adapter = payload;
        ++n.Adapter;
        return kEMark;
    case 'C':
        return DecodeClockCell(payload);
    case 'D':
        return DecodeDateCell(payload, f[0]);
    case 'E':
        return DecodeMeasureCell(f, reply, recordCount);
    case 'M': {
        ++n.Mode;
        int64_t v = 0;
        if (!AllHex(payload) || !TryParseHex(payload, v)) return kENothing;
        m.fMode = static_cast<uint8_t>(v);
        fCtx.fKelmor = (m.fMode & 0x20) != 0;
        return kEMark;
    }
    case 'X':
        ++n.X;
        return kEMark;
    default:
        Message("Vac engine ERROR, unknown state from viewer");
        return kENothing;
    }
}

int TRecordDecoder::DecodeClockCell(const std::string& payload) {
    TMereni& m = fCtx.fMereni;
    RDateTime c;
    DecodeClockReplyB("@C=" + payload, "=", c);
    ++fCtx.Counters.Clock;
    // An undecodable clock must not wipe the date the following cells rely on.
    if (!c.Result) return kEMark;
    m.year = c.year;
    m.month = static_cast<uint8_t>(c.month);
    m.day = static_cast<uint8_t>(c.day);
    m.hh = static_cast<uint8_t>(c.hh);
    m.mm = static_cast<uint8_t>(c.mm);
    m.ss = static_cast<uint8_t>(c.ss);
    m.gtm = c.timezone;
    m.Res = c.Result;
    m.Msg = c.Msg;
    TDateTime date = 0;
    if (TryEncodeDate(c.year, c.month, c.day, date)) {
        fCtx.fDat = date;
        Status(Format("%s.%s.%d: Remain:%3d days", ZeroPad(c.day, 2).c_str(),
                      ZeroPad(c.month, 2).c_str(), c.year, DaysSince(date)));
    }
    return kERecord;
}

int TRecordDecoder::DecodeDateCell(const std::string& payload, const std::string& addressField) {
    TMereni& m = fCtx.fMereni;
    RDateTime c;
    DecodeClockReplyB("@C=" + payload, "=", c);
    if (fCtx.fKelmor) c.ss = 0; // experiment records count their seconds from the date
    ++fCtx.Counters.Date;
    if (!c.Result) return kEMark;
    TDateTime date = 0;
    if (TryEncodeDate(c.year, c.month, c.day, date)) {
        fCtx.fDat = date;
        const int days = DaysSince(date);
        Status(Format("%s.%s.%d: Remain:%3d days", ZeroPad(c.day, 2).c_str(),
                      ZeroPad(c.month, 2).c_str(), c.year, days));
        if (Settings.RepairMode) {
            if (m.year == kNoDateYear) {
                Progress(-days);
                Progress(0);
            } else {
                Progress(days);
            }
        }
        fCtx.fRollover = false;
    } else {
        m.ErFlag = static_cast<uint8_t>(c.PcfError + 128);
    }
    m.year = c.year;
    m.month = static_cast<uint8_t>(c.month);
    m.day = static_cast<uint8_t>(c.day);
    m.hh = static_cast<uint8_t>(c.hh);
    m.mm = static_cast<uint8_t>(c.mm);
    m.ss = static_cast<uint8_t>(c.ss);
    // The records after the cell are stamped with its zone, as after a date record.
    m.gtm = c.timezone;
    m.Res = c.Result;
    m.Msg = c.Msg;
    int32_t addr = 0;
    if (CellAddress(addressField, addr)) fCtx.fDateAddress = addr;
    return kERecord;
}

int TRecordDecoder::DecodeMeasureCell(const std::vector<std::string>& f, std::string_view reply,
                                      int32_t& recordCount) {
    const TDecoderSettings& s = Settings;
    // Decoded into a copy: a cell that fails leaves the current record as it was.
    TMereni r = fCtx.fMereni;
    r.ErFlag = 0;
    r.DevError = dOK;

    const std::string time = f.size() > 2 ? f[2] : std::string();
    r.hh = DecByteAt(time, 1, 2);
    const uint8_t minutes = DecByteAt(time, 4, 2);
    // Minutes above 60 carry a mark; the time is that of the block path.
    r.mm = minutes > 60 ? static_cast<uint8_t>(minutes - 60) : minutes;
    if (minutes > 60) r.mvs = 1;
    r.MvcNan = s.MvcNan;
    r.HumNan = s.HumNan;
    r.TmpNan = s.TmpNan;

    std::string values;
    for (size_t i = 3; i < f.size() && i < 8; ++i) {
        if (i > 3) values += ';';
        values += f[i];
    }
    // A zero-written cell is a record of 00:00 like its block form, and carries the same
    // zero-cell mark however the memory was read.
    const bool zero = values.find("000;000;000;000") != npos;

    const TDeviceType kind = s.DeviceType;
    r.DeviceType = kind;
    try {
        if (!DecodeMeasurementReply(values, r)) {
            Message("Cell does not match the logger kind: " + std::string(reply));
            return kENothing;
        }
    } catch (const EDecodeError& e) {
        Message(e.what());
        return kENothing;
    }

    // The values the block path gives the same cell.
    const bool adCell = r.DeviceType == dAD || r.DeviceType == dAdMicro;
    if (kind == dTermoChron || r.DeviceType == dTermoChron) {
        r.hum = s.HumNan;
    } else if (adCell) {
        if (kind != dAD && kind != dAdMicro)
            r.adc = r.hum = s.HumNan;
        else if (s.ShowMicro)
            r.hum = MicroConvert(r.hum, s.MicroSlope, s.MicroInter);
    }
    if (kind == dNuvar3 && minutes > 60) r.mvs = 1;
    r.DeviceType = MarkKind(r, kind);

    // Cells carry no date: after an erased stretch's date the day moves on at midnight.
    if (fCtx.fRollover && fCtx.fStareMereni.hh > 22 && r.hh == 0) {
        fCtx.fDat = std::trunc(fCtx.fDat + 1 + kOneSecond);
        const TDateParts p = DecodeDateTime(fCtx.fDat);
        r.year = static_cast<uint16_t>(p.year);
        r.month = static_cast<uint8_t>(p.month);
        r.day = static_cast<uint8_t>(p.day);
        const int days = DaysSince(fCtx.fDat);
        Status(Format("%2d.%2d/%d: Remain:%3d days", r.day, r.month, r.year, days));
        if (s.RepairMode) Progress(days);
    }
    if (r.year > 42400) {
        Message("The DATE part of the measure was not set. Reset to 14.6.2013");
        r.year = 2013;
        r.month = 6;
        r.day = 14;
        TryEncodeDate(2013, 6, 14, fCtx.fDat);
        fCtx.fRollover = true;
    }

    // Whole minutes, as the block form gives the same cell, read alone or closing a block: a
    // record's time and repeated-time flag must not depend on how the memory was read. (The
    // seconds of an experiment cell are only in its block form: IsExperimentCell.)
    r.ss = 0;

    int32_t addr = 0;
    if (CellAddress(f[0], addr)) r.Address = addr;
    r.BlockOper = 0;
    if (zero) r.ErFlag = 1;
    fCtx.fMereni = std::move(r);
    fZeroCell = zero;
    if (FinishRecord(reply, false)) ++recordCount;
    ++fCtx.Counters.Measure;
    return kERecord;
}

// --- Context ----------------------------------------------------------------------------------

void TRecordDecoder::ResetForDownload() {
    fCtx = TDecoderContext{};
    fCtx.fMereni.serial = Settings.Serial;
    fCtx.fMereni.year = kNoDateYear;
    fExperimentSeen = false;
}

void TRecordDecoder::SkipBelow(int32_t address, int32_t nextIndex) {
    fCtx.fSkipBelow = address;
    fCtx.fEventsCount = nextIndex;
}

void TRecordDecoder::ClearPrevious() {
    fCtx.fMereni.idx = 0;
    TMereni& p = fCtx.fStareMereni;
    p.year = 0;
    p.month = p.day = p.hh = p.mm = p.ss = 0;
    p.dateTime = 0;
}

// --- Outputs ----------------------------------------------------------------------------------

int TRecordDecoder::DaysSince(TDateTime date) const {
    return ClampToInt((Now ? Now() : NowUtc()) - date);
}

void TRecordDecoder::Status(std::string text) const {
    if (OnBar) OnBar(TBar{tHeartBeat, tStatBar, 0, std::move(text)});
}

void TRecordDecoder::Progress(int32_t value) const {
    if (OnBar) OnBar(TBar{tHeartBeat, tProBar, value, {}});
}

void TRecordDecoder::Message(std::string text) const {
    if (OnBar) OnBar(TBar{tHeartBeat, tLog, 0, std::move(text)});
}

void TRecordDecoder::Trace(const std::string& text, bool error) const {
    if (OnTrace) OnTrace(text, error);
}

} // namespace nuvar
