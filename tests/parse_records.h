// Logger memory records written out by hand from their layouts, for the decoder tests.
#pragma once

#include "core/datetime.h"
#include "parse/record_decoder.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace nuvar::testrec {

inline std::string Fmt(const char* fmt, auto... args) {
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

// "@DD" year month day hour minutes seconds zone (zone: two characters as stored).
inline std::string DateRec(int y, int mo, int d, int h, int mi, int s, const char* zone = "04") {
    return Fmt("@DD%04d%02d%02d%02d%02d%02d%.2s", y, mo, d, h, mi, s, zone);
}

// "@DD" code (4) data (12): a year of 2000 or less.
inline std::string SpecialRec(const char* code, const char* data) {
    return Fmt("@DD%.4s%.12s", code, data);
}

// "@D" hour minutes moisture(3 hex) t1 t2 t3 (3 hex each) digit.
inline std::string DataRec(int h, int mi, int hum, int t1, int t2, int t3, int digit = 0) {
    return Fmt("@D%02d%02d%03X%03X%03X%03X%d", h, mi, hum, t1, t2, t3, digit);
}

// "@D" hour minutes count-high(2 hex) check "ADC" count-low(2 hex) "3" temperature(3 hex) "0";
// the check character repeats the last digit of the low byte, "3" names a dendrometer.
inline std::string AdRec(int h, int mi, int count, int temp) {
    const std::string low = Fmt("%02X", count & 0xFF);
    return Fmt("@D%02d%02d%02X%cADC%s3%03X0", h, mi, (count >> 8) & 0xFF, low[1], low.c_str(),
               temp);
}

// "@D0A" seconds moisture(3 hex), padded to 19.
inline std::string ExpRec(int s, int hum) {
    return Fmt("@D0A%02d%03X0000000000", s, hum);
}

// The payload of date and clock cells: yyyy/mm/dd,hh:mm:ss+zz.
inline std::string Clock(int y, int mo, int d, int h, int mi, int s, int zone = 4) {
    return Fmt("%04d/%02d/%02d,%02d:%02d:%02d%c%02d", y, mo, d, h, mi, s, zone < 0 ? '-' : '+',
               zone < 0 ? -zone : zone);
}

// An E reply (prefix "@E") or the closing cell of a block (prefix "").
inline std::string Cell(const char* prefix, int addr, const std::string& kindAndPayload) {
    return Fmt("%s=$%06X;", prefix, addr) + kindAndPayload;
}

// Payload of a measurement cell: hh:mm;hum;t1;t2;t3;mvs.
inline std::string Measure(int h, int mi, int hum, int t1, int t2, int t3, int mvs = 0) {
    return Fmt("E;%02d:%02d;%03X;%03X;%03X;%03X;%X", h, mi, hum, t1, t2, t3, mvs);
}

// A dendrometer measurement cell: the same characters as AdRec, cut into the cell's fields.
inline std::string MeasureAd(int h, int mi, int count, int temp) {
    const std::string low = Fmt("%02X", count & 0xFF);
    return Fmt("E;%02d:%02d;%02X%c;ADC;%s3;%03X;0", h, mi, (count >> 8) & 0xFF, low[1], low.c_str(),
               temp);
}

// "Now" of every test: 2024-03-15 12:00.
inline TDateTime TestNow() {
    return EncodeDateTime(2024, 3, 15, 12);
}

// A decoder with its outputs collected.
struct Harness {
    explicit Harness(TDecoderMode mode) : d(mode) {
        d.Settings.DeviceType = dNuvar4;
        d.Settings.Serial = "12345678";
        d.Settings.TmpNan = -200;
        d.Settings.HumNan = -300;
        d.OnRecord = [this](TMereni m) { records.push_back(std::move(m)); };
        d.OnBar = [this](TBar b) { bars.push_back(std::move(b)); };
        d.OnSpecial = [this](const TMereni& m) { specials.push_back(m); };
        d.OnExperiment = [this] { ++experiments; };
        d.Now = TestNow;
    }
    std::vector<std::string> Lines(TBarType typ) const {
        std::vector<std::string> out;
        for (const TBar& b : bars)
            if (b.typ == typ) out.push_back(b.msg);
        return out;
    }
    std::vector<int32_t> ProgressValues() const {
        std::vector<int32_t> out;
        for (const TBar& b : bars)
            if (b.typ == tProBar) out.push_back(b.pos);
        return out;
    }

    TRecordDecoder d;
    std::vector<TMereni> records;
    std::vector<TBar> bars;
    std::vector<TMereni> specials;
    int experiments = 0;
};

} // namespace nuvar::testrec
