/*
 * Accumulates per-channel statistics one record at a time and turns them into a report. Add keeps
 * each record's UTC second and folds every present channel value into a running count, sum,
 * extremes and per-local-day extremes. Finish sorts a copy of the seconds to get the span and the
 * median step (through FindGaps), then derives the mean and the completeness. StatsText lays the
 * result out as text.
 */
#include "viewer/stats.h"

#include "core/datetime.h"
#include "core/format.h"
#include "viewer/merge.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace nuvar {

// fAcc gets one accumulator per channel. This relies on fChannels being initialised first, which
// its declaration order ensures.
TStatsBuilder::TStatsBuilder(TDeviceType kind, bool water, TPlaceholders placeholders)
    : fKind(kind), fChannels(ChannelsOf(kind, water)), fPlaceholders(placeholders),
      fAcc(fChannels.size()) {}

void TStatsBuilder::Add(const TMereni& m) {
    // Turns the day fraction into whole seconds, rounded: 0.5 day gives 43200.
    const int64_t utc = std::llround(m.dateTime * 86400.0);
    fSeconds.push_back(utc);
    // The local day of the logger's own zone (quarter hours east of UTC), in whole seconds so
    // that local midnight belongs to the day it starts.
    const int64_t local = utc + int64_t{m.gtm} * 900;
    // Floor division for negative seconds: local = -1 gives day -1, not 0. local = 86400 gives day
    // 1, so local midnight starts its day.
    const auto day = static_cast<int32_t>(local / 86400 - (local % 86400 < 0 ? 1 : 0));
    for (size_t c = 0; c < fChannels.size(); ++c) {
        const auto v = ChannelValue(m, fChannels[c].id, fPlaceholders);
        // Placeholders give no value and add to neither the extremes nor the completeness.
        if (!v) continue;
        TAcc& a = fAcc[c];
        // The first value seeds min and max, so the zero defaults never enter them.
        if (a.count == 0) a.min = a.max = *v;
        a.min = std::min(a.min, *v);
        a.max = std::max(a.max, *v);
        a.sum += *v;
        ++a.count;
        auto [it, fresh] = a.days.try_emplace(day, *v, *v);
        if (!fresh) {
            it->second.first = std::min(it->second.first, *v);
            it->second.second = std::max(it->second.second, *v);
        }
    }
}

TSeriesStats TStatsBuilder::Finish() const {
    TSeriesStats s;
    s.kind = fKind;
    s.records = fSeconds.size();
    std::vector<int64_t> sorted = fSeconds;
    std::sort(sorted.begin(), sorted.end());
    if (!sorted.empty()) {
        s.first = static_cast<double>(sorted.front()) / 86400.0;
        s.last = static_cast<double>(sorted.back()) / 86400.0;
        // Only the median step is kept; the gap list is discarded.
        FindGaps(sorted, s.stepSeconds);
        // Counts both ends: first at 0 s, last at 3600 s and a step of 600 s give 7. Without a
        // positive step, one record is expected.
        s.expected = s.stepSeconds > 0
                         ? static_cast<size_t>((sorted.back() - sorted.front()) / s.stepSeconds) + 1
                         : 1;
    }
    for (size_t c = 0; c < fChannels.size(); ++c) {
        const TAcc& a = fAcc[c];
        TChannelStats cs;
        cs.channel = fChannels[c];
        cs.count = a.count;
        if (a.count > 0) {
            cs.min = a.min;
            cs.max = a.max;
            // Summing in long double keeps the rounding loss of many additions small.
            cs.mean = static_cast<double>(a.sum / static_cast<long double>(a.count));
        }
        for (const auto& [day, mm] : a.days)
            cs.days.push_back({static_cast<double>(day), mm.first, mm.second});
        // With no records, expected stays 0 and completeness stays unset. Records at the same
        // second each add to count, so completeness can exceed 1.
        if (s.expected > 0)
            cs.completeness = static_cast<double>(a.count) / static_cast<double>(s.expected);
        s.channels.push_back(cs);
    }
    return s;
}

namespace {

// An absent value prints as "-". A present value uses the general number format, or the given
// printf layout when one is passed.
std::string Optional(const std::optional<double>& v, const char* fmt = nullptr) {
    if (!v) return "-";
    if (!fmt) return FormatGeneral(*v);
    return Fmt(fmt, *v);
}

} // namespace

std::string StatsText(const TSeriesStats& st, const std::string& fileName,
                      const std::string& soil) {
    auto day = [](TDateTime d) { return FormatDateTime("yyyy-mm-dd", d); };
    std::string out = fileName + Fmt(": %zu records", st.records);
    if (st.records > 0)
        out += Fmt(", %s to %s UTC, step %lld s, %zu expected",
                   FormatDateTime("yyyy-mm-dd hh:nn:ss", st.first).c_str(),
                   FormatDateTime("yyyy-mm-dd hh:nn:ss", st.last).c_str(),
                   static_cast<long long>(st.stepSeconds), st.expected);
    if (!soil.empty()) out += "\nWater content for the soil " + soil;
    out += Fmt("\n%-20s %-12s %8s %10s %10s %10s %13s\n", "channel", "unit", "count", "min", "mean",
               "max", "completeness");
    for (const auto& c : st.channels)
        out += Fmt("%-20s %-12s %8zu %10s %10s %10s %13s\n", std::string(c.channel.name).c_str(),
                   std::string(c.channel.unit).c_str(), c.count, Optional(c.min).c_str(),
                   Optional(c.mean, "%.3f").c_str(), Optional(c.max).c_str(),
                   c.completeness ? Optional(*c.completeness * 100.0, "%.1f%%").c_str() : "-");
    for (const auto& c : st.channels) {
        if (c.days.empty()) continue;
        out += Fmt("\nDaily minimum and maximum of %s (%s), by the logger's local day:\n",
                   std::string(c.channel.name).c_str(), std::string(c.channel.unit).c_str());
        for (const auto& d : c.days)
            out += Fmt("  %s %10s %10s\n", day(d.day).c_str(), FormatGeneral(d.min).c_str(),
                       FormatGeneral(d.max).c_str());
    }
    return out;
}

} // namespace nuvar
