/*
 * Turns one logger reply into the single line shown in the test field, with the decode helpers
 * doing the field extraction. A reply starting with "@DD" is read as a clock record; any other
 * reply is read as a data record holding three 3-digit hexadecimal raw temperatures.
 */
#include "core/test_field.h"

#include "core/datetime.h"
#include "core/decode.h"
#include "core/format.h"

#include <cstdio>

namespace nuvar {

std::string TestFieldText(const std::string& text) {
    // rfind from position 0 is a prefix test.
    if (text.rfind("@DD", 0) == 0) {
        const int year = DecIntAt(text, 4, 4);
        const int month = DecByteAt(text, 8, 2), day = DecByteAt(text, 10, 2);
        const int hh = DecByteAt(text, 12, 2), mm = DecByteAt(text, 14, 2);
        const int ss = DecByteAt(text, 16, 2);
        // The zone is in quarter hours, so hex "08" gives 8 / 4 = 2.0 hours.
        const double zone = HexIntAt(text, 18, 2) / 4.0;
        TDateTime dt = 0;
        if (!TryEncodeDateTime({year, month, day, hh, mm, ss, 0}, dt))
            return Fmt("Cannot convert yyyy:%d mm:%d dd:%d to dateTime", year, month, day);
        return Fmt("%2d.%2d.%d: %2d:%2d:%2d gtm: %2.1f", day, month, year, hh, mm, ss, zone);
    }
    auto temp = [&](size_t pos) {
        return RawToCelsius(static_cast<uint16_t>(HexIntAt(text, pos, 3)));
    };
    return Fmt("t1=%3.5f, t2=%3.5f, t3=%3.5f", temp(10), temp(13), temp(16));
}

std::string SheetFieldText(const std::string& text) {
    int64_t v = 0;
    // The range check keeps the cast to 16 bits from wrapping a larger value.
    if (!TryParseHex(text, v) || v < 0 || v > 0xFFFF)
        throw EDecodeError("Not a 16-bit number: " + text);
    return Fmt("t=%3.5f", RawToCelsius(static_cast<uint16_t>(v)));
}

} // namespace nuvar
