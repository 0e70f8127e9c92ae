// Where a time series has holes, and which record lies nearest a moment: the graph breaks its
// lines at the holes and reads the values under the mouse from the nearest record.
#pragma once

#include <cstddef>
#include <vector>

namespace nuvar {

// Records [begin, end) drawn as one line.
struct TSegment {
    size_t begin = 0;
    size_t end = 0;
    bool operator==(const TSegment&) const = default;
};

// How far beyond the usual step a step must reach to be a hole.
inline constexpr double kGapFactor = 1.5;
// Steps on each side of a step that tell its usual length.
inline constexpr size_t kRhythmSteps = 5;

// The times (ascending, any one unit) cut into the stretches between holes. A step is a hole
// when it is longer than kGapFactor times the usual step on both sides of it: the median of
// the kRhythmSteps steps before it and of those after it, the longer of the two. The rhythm of
// the neighbours, not of the whole file, so that a logger whose mode changed to a longer
// interval is not cut at every record of the slower part. A step with no neighbour to compare
// with is no hole; steps of zero length (repeated times) tell no rhythm. No times: no segment.
std::vector<TSegment> TimeSegments(const std::vector<double>& times);

// The index of the time nearest t in ascending times (the earlier on a tie); times.size()
// when there are none or t is no number.
size_t NearestTime(const std::vector<double>& times, double t);

} // namespace nuvar
