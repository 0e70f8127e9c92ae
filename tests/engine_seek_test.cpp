#include "sim/scenario.h"
#include "tests/seek_model.h"

#include <gtest/gtest.h>

#include <cmath>

namespace nuvar {
namespace {

using namespace seektest;

TEST(SeekExplore, EveryDayOfSeek) {
    const TDateTime now = NowUtc();
    for (const char* name : {"seek", "modechange", "qlr4", "kelmor", "seekfull"}) {
        const auto sc = sim::LoadScenario(name);
        TModelPort m(sc.Loggers[0], now);
        const TDateTime start = std::floor(m.logger.Def().Start);
        const int days = sc.Loggers[0].Full ? 4800 : static_cast<int>(sc.Loggers[0].Days) + 4;
        const int step = sc.Loggers[0].Full ? 97 : 1;
        for (int d = -2; d < days; d += step) {
            TModelPort p(sc.Loggers[0], now);
            TSeek s(p.Port());
            TCapRec rec;
            const TDateTime target = start + d;
            const bool ok = s.TraverseFB(target, rec);
            const uint32_t want = p.logger.FirstDateFrom(target);
            const bool wantFound = want < p.logger.EndPointer();
            EXPECT_EQ(ok, wantFound) << name << " " << d;
            if (ok && wantFound) {
                EXPECT_EQ(rec.Addr, want) << name << " " << d;
            }
        }
    }
}

} // namespace
} // namespace nuvar
