/*
 * Cuts an ascending time series into stretches between holes, judging each step against the median
 * of nearby positive steps, and finds the index of the record nearest a given moment by binary
 * search. Both functions work on the same ascending vector of times that the graph draws.
 */
#include "viewer/graph_gaps.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace nuvar {

namespace {

// The median of the positive values; 0 when there is none.
double PositiveMedian(std::vector<double>& v) {
    // Zero and negative steps are dropped, and so is NaN because the comparison is false for it,
    // so repeated times cannot pull the median down to zero.
    std::erase_if(v, [](double x) { return !(x > 0); });
    if (v.empty()) return 0;
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    if (v.size() % 2 == 1) return *mid;
    const double upper = *mid;
    // For an even count, nth_element leaves only values not above *mid before it, so their largest
    // is the lower middle; for example, {8,2,6,4} gives mid 6 and lower 4, so the median is 5.
    const double lower = *std::max_element(v.begin(), mid);
    return (lower + upper) / 2;
}

} // namespace

std::vector<TSegment> TimeSegments(const std::vector<double>& times) {
    std::vector<TSegment> out;
    if (times.empty()) return out;
    const size_t steps = times.size() - 1;
    std::vector<double> step(steps);
    for (size_t i = 0; i < steps; ++i)
        step[i] = times[i + 1] - times[i];
    std::vector<double> side;
    side.reserve(kRhythmSteps);
    auto median = [&](size_t from, size_t to) {
        side.assign(step.begin() + static_cast<std::ptrdiff_t>(from),
                    step.begin() + static_cast<std::ptrdiff_t>(to));
        return PositiveMedian(side);
    };
    size_t begin = 0;
    for (size_t i = 0; i < steps; ++i) {
        // At i = 0 the range before is empty and its median is 0, so only the steps after can mark
        // the first step as a hole.
        const double before = median(i - std::min(i, kRhythmSteps), i);
        const double after = median(i + 1, std::min(steps, i + 1 + kRhythmSteps));
        const double usual = std::max(before, after);
        // A usual step of 0 means neither side has a positive step, so nothing is cut; for
        // example, with steps 10,10,10,40 the last has usual 10 and 40 > 15 starts a new segment.
        if (usual > 0 && step[i] > kGapFactor * usual) {
            out.push_back({begin, i + 1});
            begin = i + 1;
        }
    }
    out.push_back({begin, times.size()});
    return out;
}

size_t NearestTime(const std::vector<double>& times, double t) {
    if (times.empty() || std::isnan(t)) return times.size();
    const auto after = std::lower_bound(times.begin(), times.end(), t);
    if (after == times.begin()) return 0;
    if (after == times.end()) return times.size() - 1;
    const auto before = std::prev(after);
    const size_t i = static_cast<size_t>(after - times.begin());
    // Ties go to the earlier time; for example, times {0,10} and t = 5 give index 0.
    return t - *before <= *after - t ? i - 1 : i;
}

} // namespace nuvar
