// Statistics of one logger's records per channel: extremes, mean, daily extremes by the
// logger's local day and how complete the series is for its rhythm.
#pragma once

#include "core/types.h"
#include "viewer/export_formats.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nuvar {

struct TDayExtremes {
    TDateTime day = 0; // the local day (whole day number)
    double min = 0, max = 0;

    bool operator==(const TDayExtremes&) const = default;
};

struct TChannelStats {
    TChannel channel;
    size_t count = 0; // values present; placeholders are not values
    // Unset without a value.
    std::optional<double> min, mean, max;
    std::vector<TDayExtremes> days; // in day order, days with a value only
    // count of the records the rhythm expects between the first and the last record; unset
    // when none are expected.
    std::optional<double> completeness;
};

struct TSeriesStats {
    TDeviceType kind = dUnknown;
    size_t records = 0;
    TDateTime first = 0, last = 0;
    int64_t stepSeconds = 0; // the rhythm: the median step between records
    size_t expected = 0;     // records from first to last at that rhythm
    std::vector<TChannelStats> channels;
};

class TStatsBuilder {
public:
    TStatsBuilder(TDeviceType kind, bool water, TPlaceholders placeholders = {});
    // Records in any order.
    void Add(const TMereni& m);
    TSeriesStats Finish() const;

private:
    struct TAcc {
        size_t count = 0;
        long double sum = 0;
        double min = 0, max = 0;
        std::map<int32_t, std::pair<double, double>> days;
    };
    TDeviceType fKind;
    std::vector<TChannel> fChannels;
    TPlaceholders fPlaceholders;
    std::vector<TAcc> fAcc;
    std::vector<int64_t> fSeconds;
};

// The statistics as people read them: a head line (file name, records, span, rhythm), the soil
// when the water content is among the channels, a table of the channels and each channel's
// daily minimum and maximum. The command line prints it; the viewer shows it.
std::string StatsText(const TSeriesStats& st, const std::string& fileName,
                      const std::string& soil = {});

} // namespace nuvar
