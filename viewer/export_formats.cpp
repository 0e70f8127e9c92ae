/*
 * Writes measurement records as CSV text for research use, accumulating it in the writer's text
 * member and counting data lines in rows. ChannelsOf fixes which record values a device kind has,
 * along with their names and units. Begin stores that list and writes the header, so it must come
 * before Add. With efTidy each record becomes one line per channel, and any other format writes
 * one line per record with a column per channel. Values the record marks as missing become empty
 * cells.
 */
#include "viewer/export_formats.h"

#include "core/datetime.h"
#include "core/format.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace nuvar {

std::vector<TChannel> ChannelsOf(TDeviceType kind, bool water) {
    std::vector<TChannel> out;
    switch (kind) {
    case dTermoChron:
        out = {{chT1, "temperature", "degC"}};
        break;
    case dAD:
        out = {{chT1, "temperature", "degC"}, {chHum, "dendrometer", "count"}};
        break;
    case dAdMicro:
        out = {{chT1, "temperature", "degC"}, {chHum, "dendrometer", "um"}};
        break;
    // Every kind not listed, dUnknown included, gets the four soil-logger channels.
    default:
        out = {{chT1, "soil_temperature", "degC"},
               {chT2, "surface_temperature", "degC"},
               {chT3, "air_temperature", "degC"},
               {chHum, "moisture", "count"}};
        break;
    }
    if (water) out.push_back({chWater, "water_content", "percent_vol"});
    return out;
}

std::optional<double> ChannelValue(const TMereni& m, TChannelId id, const TPlaceholders& p) {
    auto temp = [&](double t) -> std::optional<double> {
        // -100.0 is the unset temperature of a parsed line, and a value equal to the TmpNan
        // placeholder also counts as missing.
        if (t == -100.0 || t == static_cast<double>(p.TmpNan)) return std::nullopt;
        return t;
    };
    switch (id) {
    case chT1:
        return temp(m.t1);
    case chT2:
        return temp(m.t2);
    case chT3:
        return temp(m.t3);
    case chHum:
        if (m.hum == p.HumNan) return std::nullopt;
        return static_cast<double>(m.hum);
    case chWater:
        // Water content always has a value: v_full scaled by 100, so 0.253 gives 25.3.
        return m.v_full * 100.0;
    }
    return std::nullopt;
}

std::string IsoOffset(int32_t quarterHours) {
    // Offsets come in quarter hours: 8 gives "+02:00", and -6 gives 90 minutes, written "-01:30".
    const int minutes = std::abs(quarterHours) * 15;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", quarterHours < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    return buf;
}

std::optional<TExportFormat> ExportFormatFromName(std::string_view name) {
    // Names are case-sensitive, and any other name gives no format.
    if (name == "rows") return efRows;
    if (name == "tidy") return efTidy;
    if (name == "wide") return efWide;
    return std::nullopt;
}

TResearchWriter::TResearchWriter(TExportFormat format, std::string serial,
                                 TPlaceholders placeholders, std::string_view eol)
    : fFormat(format), fSerial(std::move(serial)), fPlaceholders(placeholders), fEol(eol) {}

void TResearchWriter::Field(std::string_view s) {
    // Names, numbers and times never hold a comma or a quote; a serial from a file name might.
    if (s.find_first_of(",\"\r\n") == std::string_view::npos) {
        text += s;
        return;
    }
    // Quoted as CSV with each quote doubled, so a"b is written as "a""b".
    text += '"';
    for (char c : s) {
        if (c == '"') text += '"';
        text += c;
    }
    text += '"';
}

void TResearchWriter::Begin(TDeviceType kind, bool water) {
    fChannels = ChannelsOf(kind, water);
    fBegun = true;
    if (fFormat == efTidy) {
        text += "serial,time_utc,local_offset,channel,value,unit,flag";
    } else {
        text += "serial,time_utc,local_offset";
        // Each channel column joins name and unit, such as temperature_degC.
        for (const auto& c : fChannels) {
            text += ',';
            text += c.name;
            text += '_';
            text += c.unit;
        }
        text += ",flag";
    }
    text += fEol;
}

void TResearchWriter::Add(const TMereni& m) {
    const std::string time = IsoUtc(m.dateTime);
    const std::string offset = IsoOffset(m.gtm);
    const std::string flag = std::to_string(m.ErFlag);
    auto head = [&] {
        Field(fSerial);
        text += ',';
        text += time;
        text += ',';
        text += offset;
    };
    if (fFormat == efTidy) {
        // Each channel line repeats serial, time and offset and counts as one row.
        for (const auto& c : fChannels) {
            head();
            text += ',';
            text += c.name;
            text += ',';
            if (const auto v = ChannelValue(m, c.id, fPlaceholders)) text += FormatGeneral(*v);
            text += ',';
            text += c.unit;
            text += ',';
            text += flag;
            text += fEol;
            ++rows;
        }
        return;
    }
    head();
    for (const auto& c : fChannels) {
        text += ',';
        if (const auto v = ChannelValue(m, c.id, fPlaceholders)) text += FormatGeneral(*v);
    }
    text += ',';
    text += flag;
    text += fEol;
    ++rows;
}

} // namespace nuvar
