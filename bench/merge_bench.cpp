// Joining two full logger memories (524288 records each) that overlap by half, and the
// statistics of one: time and the process's peak memory (maxrss, MiB) beside the texts read.
#include "core/datetime.h"
#include "core/format.h"
#include "viewer/merge.h"
#include "viewer/stats.h"

#include <benchmark/benchmark.h>

#include <string>
#include <sys/resource.h>

using namespace nuvar;

namespace {

constexpr int kLines = 524288;

std::string MemoryText(int first) {
    std::string text;
    // Reserves 48 bytes per line up front so the 524288 appends rarely reallocate the string.
    text.reserve(size_t{kLines} * 48);
    const TDateTime start = EncodeDateTime(2020, 1, 1);
    // Each index is one quarter hour (i / 96.0 days), so i = 96 falls on 2020-01-02 00:00; the
    // first value runs in sixteenths from -12.5 (i = 0) up to 37.4375.
    for (int i = first; i < first + kLines; ++i)
        text += std::to_string(i) + ";" + FormatDateTime("yyyy.mm.dd hh:nn", start + i / 96.0) +
                ";4;" + FormatGeneral(((i * 7) % 800 - 200) / 16.0) + ";" +
                FormatGeneral(((i * 3) % 600 - 100) / 16.0) + ";22;" +
                std::to_string(1000 + i % 3000) + ";202;0;\r\n";
    return text;
}

const std::string& Text(int part) {
    // Built once on first use; b starts at index 262144, so its first half repeats the last half
    // of a line for line.
    static const std::string a = MemoryText(0), b = MemoryText(kLines / 2);
    return part == 0 ? a : b;
}

double PeakMiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // ru_maxrss counts kilobytes on Linux, so dividing by 1024 gives MiB.
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_MergeTwoMemories(benchmark::State& state) {
    // Builds both texts before the timed loop, so their generation is not timed.
    Text(0);
    Text(1);
    size_t bytes = 0;
    for (auto _ : state) {
        TMerger merger;
        merger.AddText("data_92170001_2020_01_01_0.csv", Text(0));
        merger.AddText("data_92170001_2020_01_01_1.csv", Text(1));
        // Reset per run so outputMiB reflects a single merge, not three.
        bytes = 0;
        const TMergeReport r = merger.Merge([&](std::string_view s) { bytes += s.size(); });
        benchmark::DoNotOptimize(r.rows);
    }
    state.counters["inputMiB"] = static_cast<double>(Text(0).size() + Text(1).size()) / 1048576.0;
    state.counters["outputMiB"] = static_cast<double>(bytes) / 1048576.0;
    // The peak covers the whole process, including both cached texts.
    state.counters["peakMiB"] = PeakMiB();
}
BENCHMARK(BM_MergeTwoMemories)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StatsOfAMemory(benchmark::State& state) {
    // Reused for every record; fields not assigned keep their initial values.
    TMereni m;
    const TDateTime start = EncodeDateTime(2020, 1, 1);
    for (auto _ : state) {
        TStatsBuilder b(dNuvar4, false);
        for (int i = 0; i < kLines; ++i) {
            m.dateTime = start + i / 96.0;
            m.t1 = ((i * 7) % 800 - 200) / 16.0;
            m.t2 = ((i * 3) % 600 - 100) / 16.0;
            m.t3 = 22;
            m.hum = 1000 + i % 3000;
            b.Add(m);
        }
        benchmark::DoNotOptimize(b.Finish().expected);
    }
    state.counters["peakMiB"] = PeakMiB();
}
BENCHMARK(BM_StatsOfAMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
