/*
 * Decodes a record's hex code and data text into a diagnostic row, formats such a row as a
 * semicolon-separated line, and keeps the rows in a table numbered from 1. KKDecode picks the
 * fields by the code in kkMerdo and reads fixed 1-based positions of kkMerdoData through At, Hex,
 * Dec and YyMmDd. Each of these yields 0 or an empty text for a field that is missing or does not
 * parse.
 */
#include "store/kk_table.h"

#include "core/datetime.h"
#include "core/format.h"

#include <cstdio>

namespace nuvar {

namespace {

// 1-based characters of the data text, clipped to its end.
std::string_view At(std::string_view text, size_t position, size_t count) {
    // Position 0 or past the end gives an empty view, and a count past the end is clipped:
    // At("ABCDEF", 5, 4) gives "EF".
    if (position < 1 || position > text.size()) return {};
    return text.substr(position - 1, count);
}

int Hex(std::string_view text, size_t position, size_t count) {
    int64_t v = 0;
    // A field that fails to parse reads as 0.
    return TryParseHex(At(text, position, count), v) ? static_cast<int>(v) : 0;
}

int Dec(std::string_view text, size_t position, size_t count) {
    int v = 0;
    return TryParseInt(At(text, position, count), v) ? v : 0;
}

// "yymmdd" of the 21st century; 0 when it is not a date.
TDateTime YyMmDd(std::string_view text, size_t position) {
    std::string_view s = At(text, position, 6);
    // A field cut short by the end of the text is not a date.
    if (s.size() != 6) return 0;
    TDateTime dt = 0;
    int yy = 0, mm = 0, dd = 0;
    if (!TryParseInt(s.substr(0, 2), yy) || !TryParseInt(s.substr(2, 2), mm) ||
        !TryParseInt(s.substr(4, 2), dd))
        return 0;
    // The two-digit year counts from 2000.
    return TryEncodeDate(2000 + yy, mm, dd, dt) ? dt : 0;
}

std::string Cut(std::string_view s, size_t size) {
    return std::string(s.substr(0, size));
}

} // namespace

int32_t TKKTable::Append(TKKRow row) {
    // Any pkey the caller set is replaced; Empty restarts the keys at 1.
    row.pkey = fNextKey++;
    fRows.push_back(std::move(row));
    return fRows.back().pkey;
}

void TKKTable::Empty() {
    fRows.clear();
    fNextKey = 1;
}

std::string RnbStatusText(int rnb) {
    switch (rnb) {
    case 0:
        return "Wrong data";
    case 1:
        return "Data ok";
    case 3:
        return "Power on bg77 boot";
    case 7:
        return "Boot Up (APP RDY)";
    case 15:
        return "CEREG OK";
    case 31:
        return "OPEN PORT ";
    case 63:
        return "Connect LO";
    case 127:
        return "Send OK";
    case 255:
        return "Disconnect OK";
    default:
        return "Unknown code";
    }
}

std::optional<TKKRow> KKDecode(const TMereni& m) {
    TDateTime stamp = 0;
    // A record whose own date and time do not encode gives no row at all.
    if (!TryEncodeDateTime({m.year, m.month, m.day, m.hh, m.mm, m.ss, 0}, stamp))
        return std::nullopt;

    TKKRow row;
    row.datetime = stamp;
    const std::string_view data = m.kkMerdoData;
    int64_t code = -1;
    // A code that is not hex becomes -1 and takes the default branch, which fills only the stamp,
    // address, code and chunk.
    if (!TryParseHex(m.kkMerdo, code)) code = -1;
    switch (code) {
    case 0x20EA:
    case 0x20EB:
        row.dat1 = YyMmDd(data, 1);
        // The two codes differ only in where the second date starts: character 7 or 10.
        row.dat2 = YyMmDd(data, code == 0x20EA ? 7 : 10);
        row.merTyp = 234;
        break;
    case 0x20EC:
        row.packet = Hex(data, 1, 4);
        row.attempt = Hex(data, 5, 2);
        row.reason = static_cast<int16_t>(Hex(data, 7, 2));
        row.rnb = static_cast<int16_t>(Hex(data, 9, 2));
        row.statusMsg = RnbStatusText(row.rnb);
        row.broadCast = static_cast<int16_t>(Hex(data, 11, 2));
        break;
    case 0x20ED:
        // This code replaces the record's stamp by the date in the data, or by 0 when that does
        // not parse.
        row.datetime = YyMmDd(data, 1);
        row.timezone = static_cast<int16_t>(Hex(data, 7, 2));
        row.slot = std::string(At(data, 9, 4));
        break;
    case 0x20EE: {
        TDateTime dt = 0;
        // Text layout: yy at 1, mm at 3, dd at 5, timezone at 7, hour at 9, minute at 11, each two
        // decimal digits.
        TDateParts p{2000 + Dec(data, 1, 2),
                     Dec(data, 3, 2),
                     Dec(data, 5, 2),
                     Dec(data, 9, 2),
                     Dec(data, 11, 2),
                     0,
                     0};
        row.datetime = TryEncodeDateTime(p, dt) ? dt : 0;
        row.timezone = static_cast<int16_t>(Dec(data, 7, 2));
        break;
    }
    default:
        break;
    }
    row.Address = m.Address;
    // Code and chunk are limited to 20 characters and the status text to 40.
    row.code = Cut(m.kkMerdo, 20);
    row.chunk = Cut(m.kkMerdoData, 20);
    row.statusMsg = Cut(row.statusMsg, 40);
    return row;
}

std::string KKDiagnosticLine(const TKKRow& row) {
    char addr[16];
    // Address is printed as at least four uppercase hex digits, so 26 gives "001A".
    std::snprintf(addr, sizeof addr, "%04X", static_cast<uint32_t>(row.Address));
    return FormatDateTime("yyyy.mm.dd hh:nn:ss", row.datetime) + ";0x" + addr + ";" + row.code +
           ";" + row.chunk;
}

} // namespace nuvar
