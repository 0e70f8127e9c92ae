// The holes the graph leaves in its lines and the record the cursor reads.
#include "viewer/graph_gaps.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace nuvar {
namespace {

// Times from the steps between them, starting at 100.
std::vector<double> FromSteps(const std::vector<double>& steps) {
    std::vector<double> t{100};
    for (double s : steps)
        t.push_back(t.back() + s);
    return t;
}

struct TGapCase {
    const char* name;
    std::vector<double> steps;
    size_t records; // when steps is empty: 0 or 1 record
    std::vector<TSegment> segments;
};

class GraphGaps : public ::testing::TestWithParam<TGapCase> {};

TEST_P(GraphGaps, LinesBreakOnlyWhereTheRhythmBreaks) {
    const TGapCase& c = GetParam();
    std::vector<double> t = FromSteps(c.steps);
    if (c.steps.empty()) t.resize(c.records);
    EXPECT_EQ(TimeSegments(t), c.segments);
}

const double h = 1.0 / 24, q = h / 4;

INSTANTIATE_TEST_SUITE_P(
    Cases, GraphGaps,
    ::testing::Values(
        TGapCase{"NoRecord", {}, 0, {}}, TGapCase{"SingleRecord", {}, 1, {{0, 1}}},
        TGapCase{"TwoRecordsFarApart", {30}, 0, {{0, 2}}},
        TGapCase{"NoGap", {h, h, h, h, h, h}, 0, {{0, 7}}},
        // Jitter of a few seconds is no hole.
        TGapCase{"JitterIsNoGap", {h, h * 1.2, h * 0.9, h, h * 1.4, h}, 0, {{0, 7}}},
        TGapCase{"OneGap", {h, h, h, 3.0, h, h, h}, 0, {{0, 4}, {4, 8}}},
        TGapCase{"GapAtTheStart", {2.0, h, h, h}, 0, {{0, 1}, {1, 5}}},
        TGapCase{"GapAtTheEnd", {h, h, h, 2.0}, 0, {{0, 4}, {4, 5}}},
        TGapCase{"TwoGapsCloseTogether", {h, h, h, 1.0, h, 1.0, h, h}, 0, {{0, 4}, {4, 6}, {6, 9}}},
        // A mode change to a four times longer interval is the new rhythm, not a hole in it;
        // a hole at the change is one still.
        TGapCase{"ModeChangeIsNoGap", {q, q, q, q, q, q, h, h, h, h, h, h}, 0, {{0, 13}}},
        TGapCase{"GapAtAModeChange", {q, q, q, q, q, 1.0, h, h, h, h}, 0, {{0, 6}, {6, 11}}},
        // Repeated times tell no rhythm: the step after them is judged by the others.
        TGapCase{"RepeatedTimes", {h, 0, 0, h, h, 0, h, 5.0, h, h}, 0, {{0, 8}, {8, 11}}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(GraphCursor, NearestRecordByTime) {
    const std::vector<double> t{10, 20, 30, 40};
    struct {
        double at;
        size_t index;
    } const cases[] = {{-5, 0}, {10, 0}, {14.9, 0}, {15, 0}, {15.1, 1}, {26, 2}, {40, 3}, {99, 3}};
    for (const auto& c : cases)
        EXPECT_EQ(NearestTime(t, c.at), c.index) << c.at;
    EXPECT_EQ(NearestTime({}, 5), 0u);
    EXPECT_EQ(NearestTime({7}, -100), 0u);
    EXPECT_EQ(NearestTime(t, std::numeric_limits<double>::quiet_NaN()), t.size());
}

} // namespace
} // namespace nuvar
