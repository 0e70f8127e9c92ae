// Downloads as the field gives them, against the simulated adapter: a start on a measurement
// cell, a logger that keeps measuring while it is read, erased stretches skipped, and the reply
// forms the logger may use. Every record must reach a file, dated as the memory says, once.
#include "engine/engine_format.h"
#include "engine_rig.h"

#include <gtest/gtest.h>

namespace nuvar {
namespace {

using namespace enginetest;

// A data line without its index (the first field) and its flag (the last): what a record is,
// wherever a file begins.
std::string Record(const std::string& line) {
    const size_t a = line.find(';');
    const size_t b = line.rfind(';', line.size() >= 2 ? line.size() - 2 : 0);
    if (a == std::string::npos || b == std::string::npos || b <= a) return line;
    return line.substr(a + 1, b - a);
}

std::vector<std::string> Records(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l != "File is empty") out.push_back(Record(l));
    return out;
}

// Records of the memory before an address.
size_t RecordsBefore(sim::TSimLogger& l, uint32_t addr) {
    size_t n = 0;
    for (uint32_t i = 0; i < addr / 8; ++i) {
        const sim::TCellKind k = l.KindOf(i);
        n += k == sim::TCellKind::Measurement || k == sim::TCellKind::AdMeasure ||
             k == sim::TCellKind::Experiment;
    }
    return n;
}

void ExpectSame(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    const size_t n = std::min(got.size(), want.size());
    for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(got[i], want[i]) << "line " << i;
    EXPECT_EQ(got.size(), want.size());
}

// --- The simulated logger ----------------------------------------------------------------------

// A logger that keeps measuring writes one record per period of real time at its rhythm, and
// the date record of each midnight it passes.
TEST(SimLiveLogger, OneRecordPerPeriodAtTheRhythmWithMidnightDates) {
    const sim::TScenario sc = sim::ParseScenario("[logger]\nkind = qlr4\nstart = 2024-03-01\n"
                                                 "days = 1\ninterval = 3600\nlive = 10\n"
                                                 "h_form = =\nempty_block = @E\n");
    const sim::TSimLoggerDef& def = sc.Loggers[0];
    EXPECT_EQ(def.LiveMs, 10);
    EXPECT_EQ(def.HForm, '=');
    EXPECT_EQ(def.EmptyBlock, "@E");
    sim::TSimLogger l(def, 45400.0);
    const auto history = l.DataLines(0);
    ASSERT_EQ(history.size(), 24u);
    const uint32_t end = l.EndPointer();
    l.KeepMeasuring(100.0, 45400.0); // starts the clock
    EXPECT_EQ(l.EndPointer(), end);
    l.KeepMeasuring(100.2505, 45400.0);
    const auto lines = l.DataLines(0);
    ASSERT_EQ(lines.size(), 24u + 25u);
    // Two midnight date records and 25 records: 2 March 00:00 to 3 March 00:00.
    EXPECT_EQ(l.EndPointer(), end + 8u * 27u);
    EXPECT_NE(lines[24].find(";2024.03.02 00:00;"), std::string::npos) << lines[24];
    EXPECT_NE(lines[47].find(";2024.03.02 23:00;"), std::string::npos) << lines[47];
    EXPECT_NE(lines[48].find(";2024.03.03 00:00;"), std::string::npos) << lines[48];
    EXPECT_EQ(l.KindOf(end / 8), sim::TCellKind::Date);
    EXPECT_EQ(l.Command("H", 45400.0).Text, "@H=04D2");

    for (const char* bad : {"h_form = x", "empty_block = @D", "live = -1"})
        EXPECT_THROW(sim::ParseScenario(std::string("[logger]\n") + bad + "\n"),
                     sim::EScenarioError)
            << bad;
}

// --- A start on a measurement ----------------------------------------------------------------

struct TStartCase {
    const char* name;
    int interval; // seconds between records
    int day;      // the start lies on this day of the history
    int offset;   // cells after that day's date record
    bool forced;  // the bookmark's flag asks for it, not the settings
    bool eMode;
};

class EngineStartOnMeasurement : public ::testing::TestWithParam<TStartCase> {};

// Today's fault: the first records are written undated (empty lines) and the first dated one
// after them is flagged as a repeated time.
TEST_P(EngineStartOnMeasurement, EveryRecordIsDatedAsTheMemorySays) {
    const TStartCase& c = GetParam();
    sim::TScenario sc = sim::LoadScenario("qlr4");
    sc.Loggers[0].IntervalSec = c.interval;
    sc.Loggers[0].Days = 4;
    sc.Loggers[0].BlockCells = 40;
    TRig rig(sc);
    uint32_t start = 0;
    size_t before = 0;
    rig.bus->WithLogger(0, [&](sim::TSimLogger& l) {
        start = l.DateCellOfDay(c.day) + 8u * static_cast<uint32_t>(c.offset);
        ASSERT_EQ(l.KindOf(start / 8), sim::TCellKind::Measurement);
        before = RecordsBefore(l, start);
        l.Command("B=$" + Hex6(start | (c.forced ? 0x800000u : 0u)), NowUtc());
    });
    const auto whole = rig.bus->GroundTruth(0, false);
    const auto fromBookmark = rig.bus->GroundTruth(0, true);
    ASSERT_LT(before, whole.size());
    TThrSettings s = DefaultSettings();
    s.ReadFromBookMark = !c.forced;
    s.EMode = c.eMode;
    rig.Start(s);
    ASSERT_TRUE(rig.WaitDownloads(1));
    const auto lines = ReadLines(rig.host.Downloads()[0].DataFile);
    // The records from the start on, as the whole memory dates them; numbered from 0, unflagged.
    const auto all = Records(whole);
    ExpectSame(Records(lines),
               std::vector<std::string>(all.begin() + static_cast<ptrdiff_t>(before), all.end()));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].substr(0, 2), "0;");
    for (const auto& l : lines)
        EXPECT_TRUE(l.size() > 3 && l.ends_with(";0;")) << l;
    EXPECT_EQ(lines, fromBookmark);
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineStartOnMeasurement,
                         ::testing::Values(TStartCase{"blocks", 900, 2, 37, false, false},
                                           TStartCase{"cells", 900, 2, 37, false, true},
                                           TStartCase{"flagged", 900, 1, 5, true, false},
                                           // The date lies more than a few blocks back.
                                           TStartCase{"far_blocks", 60, 2, 700, false, false},
                                           TStartCase{"far_cells", 60, 2, 300, false, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// A download from such a start broken off and resumed: the two files hold the records from the
// start on, dated, once.
TEST(EngineStartOnMeasurement, BrokenOffAndResumedDownloadIsDatedToo) {
    sim::TScenario sc = sim::LoadScenario("qlr4");
    sc.Loggers[0].BlockCells = 8;
    TRig rig(sc);
    rig.bus->WithLogger(0, [&](sim::TSimLogger& l) {
        l.Command("B=$" + Hex6(l.DateCellOfDay(2) + 8u * 37u), NowUtc());
    });
    const auto truth = rig.bus->GroundTruth(0, true);
    sim::TSimFaults f;
    f.RemoveLoggerAfter = 60;
    rig.bus->SetFaults(f);
    TThrSettings s = DefaultSettings();
    s.ReadFromBookMark = true;
    rig.Start(s);
    ASSERT_TRUE(rig.WaitDownloads(1));
    ASSERT_FALSE(rig.host.Downloads()[0].complete);
    rig.bus->SetFaults(sim::TSimFaults{});
    rig.bus->PutLogger(0);
    ASSERT_TRUE(rig.WaitDownloads(2));
    EXPECT_TRUE(rig.host.Downloads()[1].resumed);
    std::vector<std::string> joined;
    for (const auto& d : rig.host.Downloads())
        for (auto& l : ReadLines(d.DataFile))
            if (l != "File is empty") joined.push_back(std::move(l));
    ExpectSame(joined, truth);
}

// --- A logger that keeps measuring while it is read --------------------------------------------

// Today's fault: the bookmark is set from the end pointer read after the download, so the
// records written between the last read and then are in neither file.
TEST(EngineLiveLogger, WholeThenFromBookmarkHoldEveryRecordOnceInOrder) {
    for (const bool eMode : {false, true}) {
        SCOPED_TRACE(eMode ? "cells" : "blocks");
        sim::TScenario sc = sim::LoadScenario("qlr4");
        sc.Loggers[0].StartDaysAgo = 8;
        sc.Loggers[0].Days = 3;
        sc.Loggers[0].BlockCells = 16;
        // Fast enough to write during the download, slow enough that two end pointer readings
        // a few milliseconds apart can agree, as they do on a logger of a minute's rhythm.
        sc.Loggers[0].LiveMs = 100;
        sc.Timing.Enabled = true;
        sc.Timing.LatencyMs = 1;
        TRig rig(sc);
        const uint32_t endBefore = rig.End();
        TThrSettings s = DefaultSettings();
        s.EMode = eMode;
        rig.Start(s);
        ASSERT_TRUE(rig.WaitDownloads(1));
        const uint32_t bookmark = rig.Bookmark() & 0x7FFFFF;
        // The logger went on measuring while it was read.
        EXPECT_GT(bookmark, endBefore);

        s.ReadFromBookMark = true;
        rig.thr.SetSettings(s);
        rig.thr.ClearOldSerial();
        rig.thr.SetDevState(tHead);
        ASSERT_TRUE(rig.WaitDownloads(2));
        const auto& d = rig.host.Downloads();
        const auto first = Records(ReadLines(d[0].DataFile));
        const auto second = Records(ReadLines(d[1].DataFile));
        ASSERT_FALSE(second.empty());

        std::vector<std::string> both = first;
        both.insert(both.end(), second.begin(), second.end());
        auto memory = Records(rig.bus->GroundTruth(0, false));
        ASSERT_GE(memory.size(), both.size());
        memory.resize(both.size());
        ExpectSame(both, memory);
    }
}

// --- Erased stretches skipped ------------------------------------------------------------------

struct TStretchCase {
    const char* name;
    int cells; // erased cells
    int block; // records of a "D" reply
    bool eMode;
    const char* empty; // how a "D" reply without records begins
};

class EngineErasedStretch : public ::testing::TestWithParam<TStretchCase> {};

// Today's faults: in blocks the first block after the stretch is lost, cell by cell the records
// read since the last commit before it.
TEST_P(EngineErasedStretch, SkipGivesEveryRecordAroundTheStretch) {
    const TStretchCase& c = GetParam();
    sim::TScenario sc = sim::LoadScenario("qlr4");
    sc.Loggers[0].Erased = {{2.3, c.cells}, {3.6, 7}};
    sc.Loggers[0].BlockCells = c.block;
    sc.Loggers[0].EmptyBlock = c.empty;
    TRig rig(sc);
    const auto truth = rig.bus->GroundTruth(0, false);
    const uint32_t end = rig.End();
    TThrSettings s = DefaultSettings();
    s.JumpOverFFFF = true;
    s.CheckOverFlow = true;
    s.EMode = c.eMode;
    rig.Start(s);
    ASSERT_TRUE(rig.WaitDownloads(1));
    const TDownloadResult r = rig.host.Downloads()[0];
    ExpectSame(ReadLines(r.DataFile), Expected(truth));
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(rig.Bookmark() & 0x7FFFFF, end);
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineErasedStretch,
                         ::testing::Values(TStretchCase{"blocks", 3000, 128, false, "@"},
                                           TStretchCase{"short_blocks", 40, 16, false, "@"},
                                           TStretchCase{"blocks_E_form", 3000, 40, false, "@E"},
                                           TStretchCase{"cells", 3000, 128, true, "@"},
                                           TStretchCase{"short_cells", 40, 128, true, "@"}),
                         [](const auto& p) { return std::string(p.param.name); });

// --- The two forms of the "H" word ------------------------------------------------------------

// The identification reads the dendrometer's word, the monitoring loop samples it; a logger may
// put "/" or "=" before it.
TEST(EngineHWord, BothFormsAreReadByTheMainAndTheMonitoringLoop) {
    for (const char form : {'/', '='}) {
        SCOPED_TRACE(std::string(1, form));
        {
            sim::TScenario sc = sim::LoadScenario("dendro");
            sc.Loggers[0].HForm = form;
            TRig rig(sc);
            rig.Start(DefaultSettings());
            ASSERT_TRUE(rig.WaitDownloads(1));
            EXPECT_EQ(rig.thr.Info().ADVal, sim::MicroFromAdc(sc.Loggers[0].AdWord));
        }
        {
            sim::TScenario sc = sim::LoadScenario("qlr4");
            sc.Loggers[0].HForm = form;
            TRig rig(sc);
            rig.thr.SetLoopType(ltHumLoop);
            rig.Start(DefaultSettings());
            std::vector<TMonitorSample> samples;
            ASSERT_TRUE(rig.RunUntil([&] {
                for (auto& m : rig.thr.TakeSamples())
                    samples.push_back(m);
                return samples.size() >= 3;
            }));
            for (const auto& m : samples)
                EXPECT_EQ(m.hum, sc.Loggers[0].AdWord);
        }
    }
}

} // namespace
} // namespace nuvar
