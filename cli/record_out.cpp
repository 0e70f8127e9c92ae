/*
 * Flattens engine records into ordered JSON objects whose keys follow the struct fields, with
 * date-times as text or null and enums by name. ToLines then renders any such object as one "key:
 * value" line per key, so text output and JSON share one field list.
 */
#include "cli/record_out.h"

#include "core/datetime.h"

#include <cstdio>

namespace nuvar::cli {

TJson DateTimeJson(TDateTime dt) {
    // Zero and out-of-range values both give null; valid ones carry no time zone suffix.
    if (dt == 0 || !IsValidDateTime(dt)) return nullptr;
    return FormatDateTime("yyyy-mm-dd'T'hh:nn:ss", dt);
}

namespace {
template <typename T> TJson Enum(T v) {
    // Enums are written by their name from EnumName rather than by number.
    return std::string(EnumName(v));
}
} // namespace

TJson ToJson(const RFirmware& f) {
    TJson j;
    j["Fw"] = f.Fw;
    j["Sub"] = f.Sub;
    j["Hw"] = f.Hw;
    j["Hws"] = f.Hws;
    j["Serial"] = f.Serial;
    j["Blocked"] = f.Blocked;
    j["qdxHw"] = f.qdxHw;
    j["qdxFw"] = f.qdxFw;
    j["DeviceName"] = f.DeviceName;
    j["DeviceType"] = Enum(f.DeviceType);
    j["Striska"] = f.Striska;
    j["MemSize"] = f.MemSize;
    j["FirmwareFile"] = f.FirmwareFile;
    j["Poznamka"] = f.Poznamka;
    j["Result"] = f.Result;
    return j;
}

TJson ToJson(const RDateTime& r) {
    TJson j;
    j["year"] = r.year;
    j["month"] = r.month;
    j["day"] = r.day;
    j["hh"] = r.hh;
    j["mm"] = r.mm;
    j["ss"] = r.ss;
    j["timezone"] = r.timezone;
    j["Result"] = r.Result;
    j["Rep"] = r.Rep;
    j["Msg"] = r.Msg;
    j["PcfError"] = r.PcfError;
    return j;
}

TJson ToJson(const TMereni& m) {
    TJson j;
    j["idx"] = m.idx;
    j["serial"] = m.serial;
    j["hh"] = m.hh;
    j["mm"] = m.mm;
    j["ss"] = m.ss;
    j["year"] = m.year;
    j["month"] = m.month;
    j["day"] = m.day;
    j["gtm"] = m.gtm;
    j["dateTime"] = DateTimeJson(m.dateTime);
    j["ErFlag"] = m.ErFlag;
    j["hum"] = m.hum;
    j["t1"] = m.t1;
    j["t2"] = m.t2;
    j["t3"] = m.t3;
    j["tt1"] = m.tt1;
    j["tt2"] = m.tt2;
    j["tt3"] = m.tt3;
    j["mvs"] = m.mvs;
    j["adc"] = m.adc;
    j["Msg"] = m.Msg;
    j["DeviceType"] = Enum(m.DeviceType);
    j["DevError"] = Enum(m.DevError);
    j["Tobrik"] = m.Tobrik;
    return j;
}

std::string ToLines(const TJson& j) {
    std::string out;
    for (auto it = j.begin(); it != j.end(); ++it) {
        out += it.key();
        out += ": ";
        // Strings are written bare; numbers, booleans, null and nested values use their JSON text,
        // so {"a":"x","b":3} gives "a: x" and "b: 3".
        out += it->is_string() ? it->get<std::string>() : it->dump();
        out += '\n';
    }
    return out;
}

} // namespace nuvar::cli
