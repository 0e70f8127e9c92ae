// Logger commands a search by date needs against a full read of the memory: a whole memory
// (524288 cells) with two mode changes, 20 target dates spread over it. Reports the median and
// the largest number of commands of one search, the "D" commands of a full read, and their
// ratio. Target: a median of at most 60 commands.
#include "sim/scenario.h"
#include "tests/seek_model.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using namespace nuvar;

const sim::TSimLoggerDef& FullMemory() {
    static const sim::TSimLoggerDef def = sim::LoadScenario("seekfull").Loggers[0];
    return def;
}

// "D" commands from address 0 to the end pointer.
int FullReadCommands(seektest::TModelPort& m) {
    std::string reply;
    m.Send("S=$000000", reply);
    int n = 0;
    uint32_t at = 0;
    while (at < m.logger.EndPointer()) {
        m.Send("D", reply);
        ++n;
        const size_t eq = reply.rfind("=$");
        int64_t v = 0;
        if (eq == std::string::npos || !TryParseHex(reply.substr(eq + 2, 6), v)) break;
        at = static_cast<uint32_t>(v) + 8;
    }
    return n;
}

void BM_SeekFullMemory(benchmark::State& state) {
    const TDateTime now = NowUtc();
    seektest::TModelPort m(FullMemory(), now);
    const TDateTime first = std::floor(m.logger.Def().Start);
    // The last day with data.
    double lastDay = first;
    for (uint32_t a = m.logger.EndPointer(); a >= 8; a -= 8) {
        if (m.logger.KindOf(a / 8 - 1) == sim::TCellKind::Date) {
            lastDay = std::floor(TSeek::RecordDate(m.logger.RenderE(a / 8 - 1).substr(2)));
            break;
        }
    }
    std::vector<TDateTime> targets;
    for (int i = 0; i < 20; ++i)
        targets.push_back(first + 3 + std::floor((lastDay - first - 6) * (i + 0.37) / 20));

    std::vector<int> counts;
    for (auto _ : state) {
        counts.clear();
        for (TDateTime t : targets) {
            const int before = m.commands;
            TSeek s(m.Port());
            TCapRec rec;
            const bool ok = s.TraverseFB(t, rec);
            counts.push_back(m.commands - before);
            if (!ok || rec.Addr != m.logger.FirstDateFrom(t)) {
                state.SkipWithError("a search found the wrong record");
                return;
            }
        }
    }
    std::sort(counts.begin(), counts.end());
    const double median = (counts[9] + counts[10]) / 2.0;
    const int full = FullReadCommands(m);
    state.counters["median_commands"] = median;
    state.counters["max_commands"] = counts.back();
    state.counters["full_read_D"] = full;
    state.counters["full_read_ratio"] = full / median;
    std::fprintf(stderr, "seek: median %.1f, max %d commands; full read %d \"D\" commands\n",
                 median, counts.back(), full);
}
BENCHMARK(BM_SeekFullMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
