// The search for the first record of a date: against the simulator's logger model for every day
// of memories with rhythm changes, gaps and erased stretches (and loggers whose "F" behaves
// otherwise), with commands that go unanswered, and through the engine, where the data file of
// a download from a date must equal the ground truth from that date's first record.
#include "engine_rig.h"
#include "sim/scenario.h"
#include "tests/seek_model.h"

#include <gtest/gtest.h>

#include <cmath>

namespace nuvar {
namespace {

using namespace seektest;

TDateTime StartDay(const sim::TSimLogger& lg) {
    return std::floor(lg.Def().Start);
}

// --- Helpers -------------------------------------------------------------------------------------

TEST(SeekHelpers, EventsPerHourFromThreeRecordTimes) {
    struct Case {
        int minutesA, minutesB; // between the first and second, second and third record
        int eph;
    };
    const Case cases[] = {{15, 15, 4}, {5, 5, 12},  {1, 1, 60}, {60, 60, 1},  {6, 6, 12},
                          {8, 8, 6},   {30, 30, 2}, {0, 15, 4}, {120, 120, 0}};
    for (const Case& c : cases) {
        const TDateTime t0 = 46000 + 10.0 / 24;
        const TDateTime s[3] = {t0, t0 + c.minutesA / 1440.0,
                                t0 + (c.minutesA + c.minutesB) / 1440.0};
        EXPECT_EQ(TSeek::EventsPerHour(s), c.eph) << c.minutesA << " " << c.minutesB;
    }
}

TEST(SeekHelpers, RecordDatesFoldOutOfRangeFieldsAndFallBack) {
    struct Case {
        const char* text;
        TDateTime want;
    };
    const Case cases[] = {
        {"2024/03/05,13:07:45+04", EncodeDateTime(2024, 3, 5, 13, 7, 45)},
        {"2024/03/05,00:00:00-20", EncodeDateTime(2024, 3, 5)},
        {"2024/03/05,25:61:75+04", EncodeDateTime(2024, 3, 5, 1, 1, 15)},
        {"2024.03.05 13:07:45", EncodeDateTime(2024, 3, 5, 13, 7, 45)},
        {"2024/02/30,10:00:00+04", 1.0 / 1440},
        {"garbage", 1.0 / 1440},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(TSeek::RecordDate(c.text), c.want, 1e-9) << c.text;
}

TEST(SeekHelpers, BackwardJumpBelowZeroStartsAtZero) {
    const auto sc = sim::LoadScenario("seek");
    TModelPort m(sc.Loggers[0], NowUtc());
    TSeek s(m.Port());
    TCapRec rec, out;
    rec.Addr = m.logger.FirstDateFrom(StartDay(m.logger) + 1);
    rec.FirstEvent = StartDay(m.logger) + 1;
    ASSERT_TRUE(s.TraverseBack(rec, 4, out, 3));
    EXPECT_TRUE(out.AddrWasZero);
    EXPECT_EQ(out.Addr, 0u);
    EXPECT_EQ(std::floor(out.FirstEvent), StartDay(m.logger));
}

// Rhythm four times faster from day 9 13:30: one day back at the new rhythm lands two days
// back, which is reported, and the walk forward reaches the day.
TEST(SeekHelpers, DayBackOverAModeChangeReportsItAndWalksForward) {
    const auto sc = sim::LoadScenario("seek");
    TModelPort m(sc.Loggers[0], NowUtc());
    TSeek s(m.Port());
    const TDateTime day0 = StartDay(m.logger);
    TCapRec rec, out;
    rec.Addr = m.logger.FirstDateFrom(day0 + 10);
    rec.FirstEvent = day0 + 10;
    rec.mxCount = 12;
    ASSERT_TRUE(s.DayBack(rec, day0 + 9, out));
    EXPECT_TRUE(m.SawMessage("Change of mode between ")) << ::testing::PrintToString(m.messages);
    EXPECT_EQ(out.Addr, m.logger.FirstDateFrom(day0 + 9));
    EXPECT_TRUE(out.Result);
}

// --- Every day of a memory -----------------------------------------------------------------------

// The simulated memories are laid out back from the PC clock, so where days, gaps and rhythm
// changes fall in memory depends on the time of day the search runs at: each search runs at
// several (a restart after a gap once stalled only between midnight and 02:30).
constexpr double kTimesOfDay[] = {0.5 / 24, 1.75 / 24, 13.25 / 24, 23.9 / 24};

TDateTime TodayAt(double timeOfDay) {
    return std::floor(NowUtc()) + timeOfDay;
}

struct TDaysCase {
    const char* name;
    std::function<sim::TSimLoggerDef()> logger;
};

sim::TSimLoggerDef Builtin(const char* name) {
    return sim::LoadScenario(name).Loggers[0];
}

class SeekEveryDay : public ::testing::TestWithParam<TDaysCase> {};

// From two days before the data to two days after the clock: the first date record on or after
// the day; the first record when the day is before the data; nothing after the data or the clock.
TEST_P(SeekEveryDay, FindsTheFirstRecordOfTheDayOrReportsWhyNot) {
    const sim::TSimLoggerDef def = GetParam().logger();
    for (const double timeOfDay : kTimesOfDay) {
        const TDateTime now = TodayAt(timeOfDay);
        SCOPED_TRACE(FormatDateTime("'now' hh:nn", now));
        const TModelPort ref(def, now);
        const uint32_t end = ref.logger.EndPointer();
        // An empty memory: the last days only.
        const TDateTime first = end > 0 ? StartDay(ref.logger) : std::floor(now) - 3;
        for (TDateTime day = first - 2; day <= std::floor(now) + 2; day += 1) {
            SCOPED_TRACE(FormatDateTime("yyyy-mm-dd", day));
            TModelPort m(def, now);
            TSeek s(m.Port());
            TCapRec rec;
            const bool found = s.TraverseFB(day, rec);
            const uint32_t want = m.logger.FirstDateFrom(day);
            if (end == 0) {
                EXPECT_FALSE(found);
                EXPECT_EQ(s.Outcome(), TSeekOutcome::skAfterData);
                EXPECT_TRUE(m.SawMessage("No date record in QLR memory"));
            } else if (day > std::floor(now)) {
                EXPECT_FALSE(found);
                EXPECT_EQ(s.Outcome(), TSeekOutcome::skAfterClock);
                EXPECT_TRUE(m.SawMessage("Last data in QLR ["));
            } else if (want >= end) {
                EXPECT_FALSE(found);
                EXPECT_EQ(s.Outcome(), TSeekOutcome::skAfterData);
                EXPECT_TRUE(m.SawMessage("No data in QLR from "));
            } else {
                ASSERT_TRUE(found) << EnumName(s.Outcome());
                EXPECT_EQ(rec.Addr, want);
                EXPECT_EQ(m.logger.KindOf(rec.Addr / 8), sim::TCellKind::Date);
                const TSeekOutcome expected =
                    day < first ? TSeekOutcome::skBeforeData
                                : (std::floor(rec.FirstEvent) == day ? TSeekOutcome::skFound
                                                                     : TSeekOutcome::skLaterDay);
                EXPECT_EQ(s.Outcome(), expected);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Memories, SeekEveryDay,
    ::testing::Values(TDaysCase{"seek", [] { return Builtin("seek"); }},
                      TDaysCase{"modechange", [] { return Builtin("modechange"); }},
                      TDaysCase{"kelmor", [] { return Builtin("kelmor"); }},
                      TDaysCase{"thermo", [] { return Builtin("thermo"); }},
                      TDaysCase{"empty", [] { return Builtin("empty"); }},
                      // The clock set during a day: a date record that is no midnight.
                      TDaysCase{"clock_records",
                                [] {
                                    auto l = Builtin("seek");
                                    l.Gaps = {{6.3, 0.01}, {19.5, 0.4}, {25.0, 0.25}};
                                    return l;
                                }},
                      // Days with 1440 date records (one a minute) and a long stretch off.
                      TDaysCase{"experiment_days",
                                [] {
                                    auto l = Builtin("qlr4");
                                    l.StartDaysAgo = 12;
                                    l.Days = 9;
                                    l.Changes = {{2.5, 0x28, 60}, {5.25, 0x01, 0}};
                                    l.Gaps = {{6.0, 1.5}};
                                    return l;
                                }}),
    [](const auto& p) { return std::string(p.param.name); });

// --- Loggers whose "F" behaves otherwise ---------------------------------------------------------

struct TVariantCase {
    const char* name;
    // Answers "F" itself; empty when the model answers.
    std::function<std::string(sim::TSimLogger& lg, TDateTime now)> f;
};

uint32_t ReplyAddress(const std::string& reply) {
    int64_t v = 0;
    const size_t at = reply.find("=$");
    return at != std::string::npos && TryParseHex(reply.substr(at + 2, 6), v)
               ? static_cast<uint32_t>(v)
               : 0;
}

uint32_t Pointer(sim::TSimLogger& lg, TDateTime now) {
    return ReplyAddress(lg.Command("S", now).Text);
}

void SetPointer(sim::TSimLogger& lg, TDateTime now, uint32_t a) {
    lg.Command("S=$" + Hex6(a), now);
}

class SeekVariants : public ::testing::TestWithParam<TVariantCase> {};

TEST_P(SeekVariants, StillFindTheFirstRecordOfTheDay) {
    const sim::TSimLoggerDef def = Builtin("seek");
    for (const double timeOfDay : kTimesOfDay) {
        const TDateTime now = TodayAt(timeOfDay);
        const TModelPort ref(def, now);
        const TDateTime first = StartDay(ref.logger);
        for (int d : {1, 8, 10, 15, 17, 23, 27, 33}) {
            SCOPED_TRACE(::testing::Message()
                         << FormatDateTime("'now' hh:nn", now) << " day " << d);
            TModelPort m(def, now);
            TSeekPort port = m.Port();
            const auto answer = GetParam().f;
            port.Command = [&](const std::string& cmd, std::string& reply) {
                if (cmd != "F") return m.Send(cmd, reply) ? xFinal : xTimeOut;
                ++m.commands;
                reply = answer(m.logger, now);
                return xFinal;
            };
            TSeek s(port);
            TCapRec rec;
            ASSERT_TRUE(s.TraverseFB(first + d, rec)) << EnumName(s.Outcome());
            EXPECT_EQ(rec.Addr, m.logger.FirstDateFrom(first + d));
        }
    }
}

// The model's own "F", then changed.
std::string ModelF(sim::TSimLogger& lg, TDateTime now) {
    return lg.Command("F", now).Text;
}

INSTANTIATE_TEST_SUITE_P(Loggers, SeekVariants,
                         ::testing::Values(
                             // Looks from the cell after the pointer.
                             TVariantCase{"exclusive",
                                          [](sim::TSimLogger& lg, TDateTime now) {
                                              SetPointer(lg, now, Pointer(lg, now) + 8);
                                              return ModelF(lg, now);
                                          }},
                             // Leaves the pointer on the date record it found.
                             TVariantCase{"pointer_stays",
                                          [](sim::TSimLogger& lg, TDateTime now) {
                                              const std::string r = ModelF(lg, now);
                                              if (r.find(";D;") != std::string::npos)
                                                  SetPointer(lg, now, ReplyAddress(r));
                                              return r;
                                          }},
                             // "=$address;" and then ";D;" and the date.
                             TVariantCase{"double_separator",
                                          [](sim::TSimLogger& lg, TDateTime now) {
                                              std::string r = ModelF(lg, now);
                                              const size_t d = r.find(";D;");
                                              if (d != std::string::npos) r.insert(d, ";");
                                              return r;
                                          }},
                             // Looks at most 40 cells ahead and says where it stopped.
                             TVariantCase{"short_window",
                                          [](sim::TSimLogger& lg, TDateTime now) {
                                              const uint32_t p = Pointer(lg, now);
                                              const uint32_t stop =
                                                  std::min(p + 40 * 8, lg.EndPointer());
                                              for (uint32_t a = p; a < stop; a += 8) {
                                                  if (lg.KindOf(a / 8) == sim::TCellKind::Date)
                                                      return ModelF(lg, now);
                                              }
                                              SetPointer(lg, now, stop);
                                              return "@F=$" + Hex6(stop) + ";F";
                                          }}),
                         [](const auto& p) { return std::string(p.param.name); });

// --- Unanswered commands and Esc -----------------------------------------------------------------

TEST(SeekFaults, UnansweredCommandsNeverGiveAWrongAddress) {
    const sim::TSimLoggerDef def = Builtin("seek");
    const TDateTime now = NowUtc();
    const TModelPort ref(def, now);
    const TDateTime first = StartDay(ref.logger);
    int found = 0;
    for (int every : {3, 5, 7, 11}) {
        for (int d : {4, 11, 16, 20, 26, 31}) {
            SCOPED_TRACE(::testing::Message() << "every " << every << " day " << d);
            TModelPort m(def, now);
            m.fail = [every](const std::string&, int n) { return n % every == 0; };
            TSeek s(m.Port());
            TCapRec rec;
            if (s.TraverseFB(first + d, rec)) {
                ++found;
                EXPECT_EQ(rec.Addr, m.logger.FirstDateFrom(first + d));
            } else {
                EXPECT_EQ(s.Outcome(), TSeekOutcome::skFailed);
            }
            EXPECT_LT(m.commands, 2000);
        }
    }
    // Most searches get through.
    EXPECT_GT(found, 12);
}

TEST(SeekFaults, EscEndsTheSearchAtOnce) {
    const sim::TSimLoggerDef def = Builtin("seekfull");
    TModelPort m(def, NowUtc());
    m.stopAfter = 12;
    TSeek s(m.Port());
    TCapRec rec;
    EXPECT_FALSE(s.TraverseFB(StartDay(m.logger) + 2000, rec));
    EXPECT_EQ(s.Outcome(), TSeekOutcome::skStopped);
    EXPECT_LE(m.commands, 14);
}

// --- Downloads from a date through the engine ----------------------------------------------------

struct TDownloadCase {
    const char* name;
    int day;         // of the history; the clock's day when after the data
    bool afterClock; // day counts from today instead
    bool eMode;
    bool nothing; // no record is from that day on: nothing is downloaded
};

class EngineFromDate : public ::testing::TestWithParam<TDownloadCase> {};

TEST_P(EngineFromDate, DataFileEqualsGroundTruthFromTheDaysFirstRecord) {
    const TDownloadCase& c = GetParam();
    sim::TScenario sc = sim::LoadScenario("seek");
    enginetest::TRig rig(sc);
    TDateTime first = 0;
    rig.bus->WithLogger(0, [&](sim::TSimLogger& l) { first = StartDay(l); });
    const TDateTime day = c.afterClock ? std::floor(NowUtc()) + c.day : first + c.day;
    const auto truth = rig.bus->GroundTruthFromDate(0, day);
    TThrSettings s = enginetest::DefaultSettings();
    s.ReadFromDate = true;
    s.ReadDate = day + 0.5; // any time of the day
    s.EMode = c.eMode;
    rig.Start(s);
    ASSERT_TRUE(rig.WaitDownloads(1));
    const TDownloadResult r = rig.host.Downloads()[0];
    if (c.nothing) {
        // Not the whole memory instead: that would hand over other days' records.
        EXPECT_TRUE(r.DataFile.empty()) << r.DataFile;
        EXPECT_EQ(r.records, 0);
        EXPECT_FALSE(r.complete);
        EXPECT_EQ(r.reason, "No records from " + FormatDateTime("yyyy-mm-dd", day) +
                                " on: the logger's records end before that day");
    } else {
        EXPECT_EQ(enginetest::ReadLines(r.DataFile), enginetest::Expected(truth));
        EXPECT_TRUE(rig.SawMessage("Found date "));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Days, EngineFromDate,
    ::testing::Values(TDownloadCase{"before_the_data", -3, false, false, false},
                      TDownloadCase{"rhythm_changed_that_day", 9, false, false, false},
                      TDownloadCase{"faster_rhythm", 12, false, false, false},
                      TDownloadCase{"logger_off_that_day", 15, false, false, false},
                      TDownloadCase{"restart_during_the_day", 17, false, true, false},
                      TDownloadCase{"erased_stretch_that_day", 27, false, false, false},
                      TDownloadCase{"after_the_data", 0, true, false, true},
                      TDownloadCase{"after_the_clock", 2, true, false, true}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace nuvar
