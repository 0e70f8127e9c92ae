// Measurements as tables for analysis software: a long ("tidy") table with one value per line
// and a wide table with one record per line. Both read without options in R and pandas: comma
// separator, dot decimal, one header row, empty fields for missing values, units only in the
// header.
#pragma once

#include "core/types.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvar {

enum class TChannelId : uint8_t { chT1, chT2, chT3, chHum, chWater };
using enum TChannelId;

// One measured quantity of a logger kind: what it is and its unit, as column and channel names.
struct TChannel {
    TChannelId id;
    std::string_view name; // e.g. "soil_temperature"
    std::string_view unit; // e.g. "degC"
};

// The channels a kind measures, in column order; water adds the volumetric water content.
std::vector<TChannel> ChannelsOf(TDeviceType kind, bool water);

// Values that stand for "no value": the decoder's -100 and the settings' placeholders.
struct TPlaceholders {
    int TmpNan = -200;
    int HumNan = -200;
};

// The channel's value of a record; none for a placeholder. The water content is taken from
// v_full (a fraction), which the caller has filled.
std::optional<double> ChannelValue(const TMereni& m, TChannelId id, const TPlaceholders& p);

// The logger's zone (quarter hours) as an ISO 8601 offset: 4 -> "+01:00", -2 -> "-00:30".
std::string IsoOffset(int32_t quarterHours);

enum class TExportFormat : uint8_t { efRows, efTidy, efWide };
using enum TExportFormat;
// "rows" (the row file), "tidy", "wide"; none for another name.
std::optional<TExportFormat> ExportFormatFromName(std::string_view name);

// Writes records one at a time into text; the caller empties text whenever it likes.
class TResearchWriter {
public:
    TResearchWriter(TExportFormat format, std::string serial, TPlaceholders placeholders,
                    std::string_view eol = "\n");
    // The header row, for the kind's channels.
    void Begin(TDeviceType kind, bool water);
    bool Begun() const { return fBegun; }
    void Add(const TMereni& m);

    std::string text;
    size_t rows = 0; // data rows written, the header not counted

private:
    void Field(std::string_view s);
    TExportFormat fFormat;
    std::string fSerial;
    TPlaceholders fPlaceholders;
    std::string fEol;
    std::vector<TChannel> fChannels;
    bool fBegun = false;
};

} // namespace nuvar
