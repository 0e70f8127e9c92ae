/*
 * Turns the logger's reply texts (clock replies, identity headers and measurement replies), the
 * program's own data lines and a firmware file's first line into RDateTime, RFirmware and TMereni
 * records. Positions given to the text helpers are 1-based, counted from the start of the text or
 * from a marker found first. Pos converts a 0-based find into that form. Numbers are read as
 * decimal, or as hexadecimal with "$" put in front. Single-field readers fall back to fixed values
 * (0, 255 or 2000) instead of failing. The clock decoders report problems through Result, Msg and
 * timezone, while the header, firmware-file and measurement decoders throw EDecodeError on some
 * malformed fields.
 */
#include "core/decode.h"

#include "core/datetime.h"
#include "core/paths.h"
#include "core/text.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace nuvar {

namespace {

constexpr size_t npos = std::string_view::npos;

// 1-based position of the first `c` in `text`, 0 when absent.
size_t Pos(char c, std::string_view text) {
    const size_t at = text.find(c);
    return at == npos ? 0 : at + 1;
}

// Hexadecimal with "$" put in front, as the logger's numbers are read.
bool ParseHex(std::string_view text, int64_t& out) {
    std::string s = "$";
    s += text;
    return TryParseHex(s, out);
}

// Two decimal digits at a 1-based position; 255 when they are not a number.
uint8_t TwoDigitsOr255(std::string_view text, size_t position) {
    int v = 0;
    return TryParseInt(SubAt(text, position, 2), v) ? static_cast<uint8_t>(v) : uint8_t{255};
}

std::string Fixed1(double v) {
    return FormatFixed(v, 1, '.');
}

// Milliseconds are always 0 because the logger's clock fields stop at seconds.
bool TryEncode(const RDateTime& r, TDateTime& out) {
    return TryEncodeDateTime(TDateParts{r.year, r.month, r.day, r.hh, r.mm, r.ss, 0}, out);
}

// The sign character and the two digits of the time zone that end a clock reply.
void DecodeClockZone(std::string_view reply, size_t p, RDateTime& out) {
    // Offsets are counted from the marker's first character: the sign is at +20 and the two digits
    // at +21. For "+02" the zone is 2 and for "-05" it is -5. A failed zone turns Result false
    // even after every other field was read.
    const std::string_view field = SubAt(reply, p + 21, 2);
    int zone = 0;
    if (!TryParseInt(field, zone)) {
        out.timezone = -99;
        out.Msg = "cannot extract timezone from " + std::string(field);
        out.Result = false;
        return;
    }
    out.timezone = SubAt(reply, p + 20, 1) == "-" ? -zone : zone;
}

} // namespace

uint8_t DecByteAt(std::string_view text, size_t position, size_t count) {
    int v = 0;
    return TryParseInt(SubAt(text, position, count), v) ? static_cast<uint8_t>(v) : uint8_t{0};
}

uint8_t HexByteAt(std::string_view text, size_t position, size_t count) {
    int64_t v = 0;
    return ParseHex(SubAt(text, position, count), v) ? static_cast<uint8_t>(v) : uint8_t{0};
}

// Going through uint32_t keeps the full 32-bit pattern, so "FFFFFFFF" gives -1 instead of being
// clamped.
int32_t HexIntAt(std::string_view text, size_t position, size_t count) {
    int64_t v = 0;
    if (!ParseHex(SubAt(text, position, count), v)) return 0;
    return static_cast<int32_t>(static_cast<uint32_t>(v));
}

int32_t DecIntAt(std::string_view text, size_t position, size_t count) {
    int v = 0;
    // An unreadable field gives 2000, not 0.
    return TryParseInt(SubAt(text, position, count), v) ? v : 2000;
}

// Decimal is tried first, so a serial made only of digits is read as decimal even if it could also
// be hex; 0 when neither form parses.
int64_t SerialToInt(std::string_view text) {
    int dec = 0;
    if (TryParseInt(text, dec)) return dec;
    int64_t hex = 0;
    if (TryParseHex(text, hex)) return hex;
    return 0;
}

// Takes the text after "=" and makes sure it carries the "$" prefix, then checks that it is hex as
// a whole. The address is built from the three byte pairs after the "$" (positions 2, 4 and 6).
// Example: "=$123456" gives 0x12*65536 + 0x34*256 + 0x56 = 0x123456. An invalid reply gives 0.
int32_t DecodeAddressReply(std::string_view reply) {
    std::string s = TextAfter("=", reply);
    if (s.find('$') == npos) s.insert(0, 1, '$');
    int64_t v = 0;
    if (!TryParseHex(s, v)) return 0;
    return HexByteAt(s, 2, 2) * 65536 + HexByteAt(s, 4, 2) * 256 + HexByteAt(s, 6, 2);
}

// The raw value is a 12-bit two's-complement count in sixteenths of a degree. Shifting it left by
// 4 into 16 bits and reading that as signed carries the sign, and dividing by 256 undoes the shift
// and the scale. Example: 0x190 becomes 0x1900 = 6400, and 6400/256 = 25.0. 0xFFF becomes -16/256
// = -0.0625.
double RawToCelsius(uint16_t raw) {
    return static_cast<int16_t>(static_cast<uint16_t>(raw << 4)) / 256.0;
}

// Splits the low byte into two nibbles and reports success for any input.
bool CheckRawTemperature(uint16_t raw, uint8_t& high, uint8_t& low) {
    high = static_cast<uint8_t>((raw >> 4) & 0x0F);
    low = static_cast<uint8_t>(raw & 0x0F);
    return true;
}

TDateTime RDateTimeToDateTime(const RDateTime& r) {
    TDateTime dt = 0;
    return TryEncode(r, dt) ? dt : 0;
}

RDateTime DateTimeToRDateTime(TDateTime dt) {
    const TDateParts p = DecodeDateTime(dt);
    RDateTime r;
    r.year = static_cast<uint16_t>(p.year);
    r.month = static_cast<uint16_t>(p.month);
    r.day = static_cast<uint16_t>(p.day);
    r.hh = static_cast<uint16_t>(p.hour);
    r.mm = static_cast<uint16_t>(p.minute);
    r.ss = static_cast<uint16_t>(p.second);
    r.Result = true;
    return r;
}

// Returns 255 when b is not a valid date; an invalid a is read as 0. Differences of 3 days or
// more, or exactly zero, give 0. Example: a difference of 10 s is 10.0167 s after the added
// sixtieth, which truncates to 10.
int32_t ClockDifferenceSeconds(const RDateTime& a, const RDateTime& b) {
    TDateTime tb = 0;
    if (!TryEncode(b, tb)) return 255;
    const TDateTime ta = RDateTimeToDateTime(a);
    constexpr double kSecondsPerDay = 86400.0;
    const double d = std::fabs(tb - ta + (1.0 / 60.0) / kSecondsPerDay);
    if (d > 0 && d < 3) return static_cast<int32_t>(d * kSecondsPerDay);
    return 0;
}

int32_t ClockOffsetSeconds(TDateTime pc, const RDateTime& logger) {
    const TDateTime l = RDateTimeToDateTime(logger);
    if (l <= 0) return -1;
    // The sixtieth of a second keeps a logger second that is a hair short whole.
    const double seconds = std::fabs(l - pc + (1.0 / 60.0) / 86400.0) * 86400.0;
    // The negated comparison also sends a NaN to the saturated value.
    if (!(seconds < 2147483647.0)) return INT32_MAX;
    return static_cast<int32_t>(seconds);
}

// The record is reset first so that an early return leaves a known state: year 0, date 1/1, zone
// -99, Result false. A missing or empty marker returns at once. After the marker's first character
// the layout is YYYY?MM?DD?HH?MM?SS followed by the sign and two zone digits.
void DecodeClockReplyA(std::string_view reply, std::string_view marker, RDateTime& out) {
    out.year = 0;
    out.month = out.day = 1;
    out.hh = out.mm = out.ss = 0;
    out.timezone = -99;
    out.Result = false;
    out.Msg.clear();
    out.PcfError = 0;
    const size_t at = marker.empty() ? npos : reply.find(marker);
    if (at == npos) return;
    // p is the marker's 1-based position, so p+1 is the character right after the marker's first
    // character.
    const size_t p = at + 1;

    // Fields are stored as they are read; the first that is not a number ends the decoding.
    auto field = [&](size_t offset, size_t count, const char* name, int& v) {
        const std::string_view text = SubAt(reply, p + offset, count);
        if (TryParseInt(text, v)) return true;
        out.Msg = std::string("Cannot extract ") + name + " from " + std::string(text);
        return false;
    };
    // Zero or negative date fields keep the defaults set above (year 0, month and day 1).
    auto storePositive = [](int v, uint16_t& to) {
        if (v > 0) to = static_cast<uint16_t>(v);
    };
    int v = 0;
    if (!field(1, 4, "year", v)) return;
    storePositive(v, out.year);
    if (!field(6, 2, "month", v)) return;
    storePositive(v, out.month);
    if (!field(9, 2, "day", v)) return;
    storePositive(v, out.day);
    if (!field(12, 2, "hour", v)) return;
    // An hour up to 24 is kept as it is. Above 24 the value is wrapped and flagged, e.g. 27 gives
    // 3 with PcfError 1.
    if (v > 24) {
        out.PcfError = 1;
        v -= 24;
    }
    out.hh = static_cast<uint16_t>(v);
    if (!field(15, 2, "minutes", v)) return;
    if (v > 60) {
        out.PcfError = 1;
        v -= 60;
    }
    out.mm = static_cast<uint16_t>(v);
    if (!field(18, 2, "seconds", v)) return;
    // Seconds above 80 are dropped to 0 without a flag. Seconds 61 to 80 are wrapped and flagged,
    // e.g. 75 gives 15 with PcfError 1.
    if (v > 80) v = 0;
    if (v > 60) {
        out.PcfError = 1;
        v -= 60;
    }
    out.ss = static_cast<uint16_t>(v);
    // Result is set before the zone is read, so a bad zone alone can still turn it false.
    out.Result = true;
    DecodeClockZone(reply, p, out);
}

// Unlike DecodeClockReplyA, every field is attempted even after a failure. Msg keeps only the last
// failure, and the day falls back to 1 while the other fields fall back to 0. No range check is
// applied to the hour or minute.
void DecodeClockReplyB(std::string_view reply, std::string_view marker, RDateTime& out) {
    out.year = out.month = out.day = out.hh = out.mm = out.ss = 0;
    out.timezone = -99;
    out.Result = true;
    out.Msg.clear();
    out.PcfError = 0;
    const size_t at = marker.empty() ? npos : reply.find(marker);
    if (at == npos) {
        out.Result = false;
        return;
    }
    const size_t p = at + 1;

    // Each field that is not a number is reported and read as its fallback; decoding goes on.
    auto field = [&](size_t offset, size_t count, const char* name, int fallback) {
        const std::string_view text = SubAt(reply, p + offset, count);
        int v = 0;
        if (TryParseInt(text, v)) return v;
        out.Msg = std::string("Cannot extract ") + name + " from " + std::string(text);
        out.Result = false;
        return fallback;
    };
    out.year = static_cast<uint16_t>(field(1, 4, "year", 0));
    out.month = static_cast<uint16_t>(field(6, 2, "month", 0));
    out.day = static_cast<uint16_t>(field(9, 2, "day", 1));
    out.hh = static_cast<uint16_t>(field(12, 2, "hourse", 0));
    out.mm = static_cast<uint16_t>(field(15, 2, "minutes", 0));
    const int seconds = field(18, 2, "seconds", 0);
    // Seconds from 80 carry an error count: 83 gives ss 3 and PcfError 4 (seconds minus 79), so a
    // count of 1 marks 80.
    if (seconds >= 80 && seconds < 140) {
        out.ss = static_cast<uint16_t>(seconds - 80);
        out.PcfError = static_cast<uint8_t>(seconds - 79);
    } else if (seconds >= 140) {
        out.ss = 0;
        out.PcfError = static_cast<uint8_t>(seconds - 79);
    } else {
        out.ss = static_cast<uint16_t>(seconds);
    }
    DecodeClockZone(reply, p, out);
}

// Leaves DeviceName, DeviceType, the qdx fields, Poznamka and Result untouched.
void ClearFirmware(RFirmware& f) {
    f.Fw = f.Sub = f.Hw = f.MemSize = 0;
    f.Blocked = false;
    f.Serial.clear();
    f.Striska.clear();
    f.Hws.clear();
}

void DecodeHeader(std::string_view reply, RFirmware& out) {
    ClearFirmware(out);
    out.DeviceName.clear();
    out.DeviceType = dUnknown;

    const size_t name = reply.find("QLR");
    if (name == npos) return;
    // The name runs from "QLR" to the next space or the end of the reply. It is never empty, so
    // back() below is always defined.
    const size_t nameEnd = std::min(reply.find(' ', name), reply.size());
    out.DeviceName = std::string(reply.substr(name, nameEnd - name));
    switch (out.DeviceName.back()) {
    case 'T':
        out.DeviceType = dTermoChron;
        break;
    case 'A':
        out.DeviceType = dAD;
        break;
    case '#':
    case '4':
        out.DeviceType = dNuvar4;
        break;
    case '3':
        out.DeviceType = dNuvar3;
        break;
    default:
        break;
    }

    if (const size_t caret = reply.find('^'); caret != npos) {
        // The caret field runs to the first "%" after the "^"; without one there is none.
        const size_t percent = reply.find('%', caret + 1);
        if (percent != npos)
            out.Striska = std::string(reply.substr(caret + 1, percent - caret - 1));
        // caretValue views out.Striska, which is not changed again in this block, so the view
        // stays valid.
        std::string_view caretValue = out.Striska;
        if (const size_t open = out.Striska.find('['); open != npos) {
            const std::string_view afterOpen = caretValue.substr(open + 1);
            const std::string_view inner = afterOpen.substr(0, afterOpen.find(']'));
            int mem = 0;
            if (!TryParseInt(inner, mem))
                throw EDecodeError("'" + std::string(inner) + "' is not a valid integer value");
            out.MemSize = static_cast<uint8_t>(mem);
            // With a memory size present, only the text before "[" counts as the bit field, e.g.
            // "1F[8]" gives MemSize 8 and Hws "1F".
            caretValue = caretValue.substr(0, open);
            out.Hws = std::string(caretValue);
        }
        int64_t bits = 0;
        // Bit 0x10 of the caret value marks a Nuvar4 only when the name's last character chose no
        // type.
        if (out.DeviceType == dUnknown && ParseHex(caretValue, bits) && (bits & 0x10) != 0)
            out.DeviceType = dNuvar4;
    }

    if (out.DeviceType == dUnknown && reply.find("QLR97") != npos) out.DeviceType = d97;

    // Pos is 1-based, so q+1 is the character after "%". The sub-version starts after one
    // separator character, e.g. "%03.12" gives Fw 3 and Sub 12.
    if (const size_t q = Pos('%', reply); q != 0) {
        out.Fw = TwoDigitsOr255(reply, q + 1);
        out.Sub = TwoDigitsOr255(reply, q + 4);
    } else {
        out.Fw = out.Sub = 255;
    }

    if (const size_t r = Pos('&', reply); r != 0) {
        out.Hw = TwoDigitsOr255(reply, r + 1);
        // A "#" that ends the device name is not the serial's marker.
        if (const size_t s = reply.find('#', nameEnd); s != npos) {
            // s is 0-based, so the 1-based s+2 is the first character after "#"; the serial is the
            // 8 characters there. Likewise star+2 is the character right after "*".
            out.Serial = std::string(SubAt(reply, s + 2, 8));
            const size_t star = reply.find('*');
            out.Blocked = star != npos && SubAt(reply, star + 2, 1) == "!";
        }
    }
}

void DecodeShortHeader(std::string_view reply, RFirmware& f) {
    f.Hw = 0;
    const size_t r = Pos('&', reply);
    // Without "&" only Hw is reset to 0; Serial, Fw and Sub keep their previous values.
    if (r == 0) return;
    f.Hw = TwoDigitsOr255(reply, r + 1);
    uint8_t fw = 255, sub = 255;
    if (const size_t q = Pos('%', reply); q != 0) {
        fw = TwoDigitsOr255(reply, q + 1);
        sub = TwoDigitsOr255(reply, q + 4);
    }
    f.Serial.clear();
    // Fw and Sub are stored only together with a serial. With no "#" the serial is cleared and the
    // old version numbers stay.
    if (const size_t s = Pos('#', reply); s != 0) {
        f.Serial = std::string(SubAt(reply, s + 1, 8));
        f.Fw = fw;
        f.Sub = sub;
    }
}

void ParseFirmwareHeaderLine(std::string_view line, RFirmware& out) {
    out.Result = true;
    if (line.find("TUP") == npos) {
        out.Result = false;
        return;
    }
    // Example: "TUP*02.15.03;note" gives Hw 2, Fw 15, Sub 3 and Poznamka "note". A field that does
    // not parse keeps its previous value and turns Result false.
    const size_t p = Pos('*', line);
    if (p == 0) {
        out.Result = false;
    } else {
        auto number = [&](size_t position, uint8_t& field) {
            int v = 0;
            if (TryParseInt(SubAt(line, position, 2), v))
                field = static_cast<uint8_t>(v);
            else
                out.Result = false;
        };
        number(p + 1, out.Hw);
        number(p + 4, out.Fw);
        number(p + 7, out.Sub);
    }
    // The note is taken even when "*" is missing, but not when "TUP" is missing.
    const size_t semicolon = line.find(';');
    out.Poznamka = semicolon == npos ? std::string() : std::string(line.substr(semicolon + 1));
}

void ReadFirmwareHeaderLine(const std::string& fileName, RFirmware& out) {
    const std::string path = Paths::InAppFolder(fileName);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        throw EDecodeError("File path: " + path + " doesnt exists");
    std::ifstream in(path, std::ios::binary);
    std::string line;
    // An empty file leaves out unchanged, including Result.
    if (!std::getline(in, line)) return; // an empty file
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ParseFirmwareHeaderLine(line, out);
}

// Unlike ReadFirmwareHeaderLine, a missing file does not throw; the identity simply stays zeroed.
void ReadFirmwareFileIdentity(const std::string& fileName, RFirmware& out) {
    out.Fw = out.Sub = out.Hw = out.qdxHw = out.qdxFw = 0;
    out.Serial.clear();
    std::error_code ec;
    if (std::filesystem::is_regular_file(Paths::InAppFolder(fileName), ec))
        ReadFirmwareHeaderLine(fileName, out);
}

bool DecodeMeasurementReply(std::string_view reply, TMereni& m) {
    std::vector<std::string> fields;
    SplitText(Trim(reply), ';', fields, true);
    // Padding to five fields lets a short reply reach the per-field error below instead of running
    // past the vector.
    fields.resize(std::max<size_t>(fields.size(), 5));

    static constexpr const char* kNames[5] = {"hum", "t1", "t2", "t3", "mvs"};
    int64_t value[5] = {};
    for (size_t i = 0; i < 5; ++i)
        if (!ParseHex(fields[i], value[i]))
            throw EDecodeError("Cannot convert " + fields[i] + " to " + kNames[i]);
    const auto [hum, t1, t2, t3, mvs] = value;
    // Tobrik keeps the texts of the first four fields exactly as received.
    m.Tobrik = fields[0] + fields[1] + fields[2] + fields[3];

    // 0xADC in the second field marks a single-sensor reply. Its third character of the first
    // field must match the second character of the third field. The kind is the third field's
    // third character, "3" for AD and "1" for TermoChron; any other value marks the reply as an
    // error.
    if (t1 == 0xADC) {
        // A single-sensor logger: the kind is in the third field.
        if (SubAt(fields[0], 3, 1) != SubAt(fields[2], 2, 1)) {
            m.DevError = dError;
            return false;
        }
        const std::string_view kind = SubAt(fields[2], 3, 1);
        if (kind == "3") {
            m.DeviceType = dAD;
        } else if (kind == "1") {
            m.DeviceType = dTermoChron;
        } else {
            m.DevError = dError;
            return false;
        }
    } else if (m.DeviceType == dUnknown) {
        m.DeviceType = dNuvar4;
    }

    const auto raw = [](int64_t v) { return static_cast<uint16_t>(v); };
    switch (m.DeviceType) {
    case dAD:
    case dAdMicro: {
        m.tt1 = raw(t3);
        m.tt2 = m.tt3 = 0;
        m.t1 = RawToCelsius(raw(t3));
        m.t2 = m.t3 = m.TmpNan;
        // The ADC value is the hex number made of the first two characters of the first field and
        // the first two of the third field; it doubles as hum.
        std::string adcText(SubAt(fields[0], 1, 2));
        adcText += SubAt(fields[2], 1, 2);
        int64_t adc = 0;
        m.adc = ParseHex(adcText, adc) ? static_cast<int32_t>(adc) : 0;
        m.hum = m.adc;
        m.Msg = "T1=" + Fixed1(m.t1) + ", ADC=" + std::to_string(m.adc);
        break;
    }
    case dTermoChron:
        m.tt1 = raw(t3);
        m.tt2 = m.tt3 = 0;
        m.t1 = RawToCelsius(raw(t3));
        m.t2 = m.t3 = m.TmpNan;
        m.Msg = "T1=" + Fixed1(m.t1);
        break;
    // Every other type (Nuvar3, Nuvar4, 97 and the rest) reads all three temperatures, humidity
    // and mvs.
    default:
        m.hum = static_cast<int32_t>(static_cast<uint32_t>(hum));
        m.tt1 = raw(t1);
        m.tt2 = raw(t2);
        m.tt3 = raw(t3);
        m.t1 = RawToCelsius(m.tt1);
        m.t2 = RawToCelsius(m.tt2);
        m.t3 = RawToCelsius(m.tt3);
        m.mvs = static_cast<int32_t>(static_cast<uint32_t>(mvs));
        m.Msg = "T1=" + Fixed1(m.t1) + ", T2=" + Fixed1(m.t2) + ", T3=" + Fixed1(m.t3) +
                " hum=" + std::to_string(m.hum);
        break;
    }
    return true;
}

// Piece 0 is skipped. With a serial, piece 1 is the serial and everything after it shifts by one.
// The layout is date-time, gtm, three temperatures, hum, mvs and an optional flag. A line with
// fewer than two pieces leaves m unchanged.
void DecodeDataLine(std::string_view line, TMereni& m, bool withSerial, TFormatSettings& fs) {
    std::vector<std::string> pieces;
    SplitText(line, GuessSeparator(line)[0], pieces, true);
    if (pieces.size() <= 1) return;
    const size_t total = pieces.size();
    auto piece = [&](size_t i) -> std::string_view {
        return i < pieces.size() ? std::string_view(pieces[i]) : std::string_view();
    };
    auto integer = [&](size_t i, int fallback) {
        int v = 0;
        return TryParseInt(piece(i), v) ? v : fallback;
    };

    size_t c = 1;
    if (withSerial) {
        m.serial = pieces[1];
        c = 2;
    }

    TDateTime dt = 0;
    // An unreadable date-time is stored as day number 0, and its decoded parts fill the fields
    // below.
    if (!TryParseDateTime(piece(c), fs.DateTimeFormat, dt)) dt = 0;
    const TDateParts parts = DecodeDateTime(dt);
    m.dateTime = dt;
    m.year = static_cast<uint16_t>(parts.year);
    m.month = static_cast<uint8_t>(parts.month);
    m.day = static_cast<uint8_t>(parts.day);
    m.hh = static_cast<uint8_t>(parts.hour);
    m.mm = static_cast<uint8_t>(parts.minute);
    m.ss = static_cast<uint8_t>(parts.second);

    m.gtm = integer(c + 1, 0);

    // The separator starts at "." on every line. TryParseFloatAnySeparator may switch it to ",",
    // and that choice carries over to the following temperatures that contain neither character.
    fs.DecimalSeparator = '.';
    double* temps[3] = {&m.t1, &m.t2, &m.t3};
    for (size_t i = 0; i < 3; ++i)
        if (!TryParseFloatAnySeparator(piece(c + 2 + i), *temps[i], fs)) *temps[i] = -100.0;

    m.hum = integer(c + 5, 0);
    m.mvs = integer(c + 6, 0);

    m.ErFlag = 0;
    int flags = 0;
    // The flag is read only from lines with more than nine pieces; otherwise it stays 0.
    if (total > 9 && TryParseInt(piece(c + 7), flags)) m.ErFlag = static_cast<uint8_t>(flags);
}

// A "," wins over a "." when both appear. Text with neither keeps the separator fs already holds,
// and the choice is left in fs for later calls.
bool TryParseFloatAnySeparator(std::string_view text, double& value, TFormatSettings& fs) {
    if (text.find(',') != npos)
        fs.DecimalSeparator = ',';
    else if (text.find('.') != npos)
        fs.DecimalSeparator = '.';
    return TryParseFloat(text, fs.DecimalSeparator, value);
}

// Indexes 0 to 3 map to codes 1 to 4 and index 4 maps to 8. Both 5 and -1 map to 0, and any other
// index throws.
uint8_t ModeIndexToCode(int index) {
    switch (index) {
    case 0:
        return 1;
    case 1:
        return 2;
    case 2:
        return 3;
    case 3:
        return 4;
    case 4:
        return 8;
    case 5:
    case -1:
        return 0;
    default:
        throw EDecodeError("Wrong measurement mode");
    }
}

void SetMode(TMereni& m, uint8_t code) {
    m.fMode = code;
}

} // namespace nuvar
