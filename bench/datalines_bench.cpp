// Data lines of a full logger memory (524288 records): made from the records, written as the
// data file and read back line by line, in records per second. The baseline does the same
// volume with plain printf/strtod so the ratio shows what our formats cost.
#include "core/datetime.h"
#include "core/decode.h"
#include "store/data_module.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace nuvar;
namespace fs = std::filesystem;

namespace {

constexpr int kRecords = 524288;

// Builds the records one every 15 minutes from 2020-01-01, so record 96 falls a day later.
// Temperatures cycle in sixteenths: for i = 0, t1 = -200/16 = -12.5, and t1 stays within -12.5 to
// 37.4375. hum runs from 1000 to 3999.
std::vector<TMereni> Memory() {
    std::vector<TMereni> records(kRecords);
    const TDateTime start = EncodeDateTime(2020, 1, 1);
    for (int i = 0; i < kRecords; ++i) {
        TMereni& m = records[i];
        m.idx = i;
        m.dateTime = start + i / 96.0; // every 15 minutes
        // The calendar fields are taken from dateTime so they agree with it.
        const TDateParts p = DecodeDateTime(m.dateTime);
        m.year = static_cast<uint16_t>(p.year);
        m.month = static_cast<uint8_t>(p.month);
        m.day = static_cast<uint8_t>(p.day);
        m.hh = static_cast<uint8_t>(p.hour);
        m.mm = static_cast<uint8_t>(p.minute);
        m.gtm = 4;
        m.t1 = ((i * 7) % 800 - 200) / 16.0;
        m.t2 = ((i * 3) % 600 - 100) / 16.0;
        m.t3 = ((i * 5) % 400 - 50) / 16.0;
        m.hum = 1000 + i % 3000;
        m.mvs = 202;
    }
    return records;
}

// mkdtemp gives a folder of its own for the data files, and NUVAR_HOME points there.
struct TempHome {
    std::string dir;
    TempHome() {
        char tmpl[] = "/tmp/nuvar_bench_XXXXXX";
        dir = ::mkdtemp(tmpl) ? tmpl : "/tmp";
        ::setenv("NUVAR_HOME", dir.c_str(), 1);
    }
    ~TempHome() { fs::remove_all(dir); }
};

// Timed: adding each record, writing the data file, then reading it back and decoding every line.
// Copying the records, emptying the module and deleting the file are left out of the time.
void BM_DataLines(benchmark::State& state) {
    TempHome home;
    const auto memory = Memory();
    Tdmd dmd;
    dmd.SetSaveFolder(home.dir);
    dmd.SetSerial(92170001);
    std::vector<std::string> lines;
    for (auto _ : state) {
        state.PauseTiming();
        auto records = memory; // InfoToTable may repair the records it is given
        dmd.EmptyKBM();
        state.ResumeTiming();

        for (auto& m : records)
            dmd.PridejMereni(m);
        std::string path;
        // SaveToCSV puts the written file's name into path, and the file is deleted at the end of
        // the pass.
        dmd.SaveToCSV(path);

        ReadTextLines(path, lines);
        TFormatSettings fmt = dmd.FormatSettings();
        double sum = 0;
        for (const auto& line : lines) {
            TMereni m;
            DecodeDataLine(line, m, false, fmt);
            // The sum goes to DoNotOptimize so the decoding is not dropped as unused.
            sum += m.t3 + m.dateTime;
        }
        benchmark::DoNotOptimize(sum);
        // One line per record is expected; a mismatch ends the benchmark with an error.
        if (lines.size() != memory.size()) state.SkipWithError("lines lost");

        state.PauseTiming();
        fs::remove(path);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_DataLines)->Unit(benchmark::kMillisecond);

void BM_DataLinesBaseline(benchmark::State& state) {
    TempHome home;
    const auto memory = Memory();
    const std::string path = home.dir + "/baseline.csv";
    for (auto _ : state) {
        std::string content;
        // 56 bytes a line is an estimate; the string grows past it when needed.
        content.reserve(memory.size() * 56);
        char buf[160];
        for (const auto& m : memory) {
            int n = std::snprintf(buf, sizeof buf,
                                  "%d;%04d.%02d.%02d %02d:%02d;%d;%.15g;%.15g;%.15g;%d;%d;%d;\r\n",
                                  m.idx, m.year, m.month, m.day, m.hh, m.mm, m.gtm, m.t1, m.t2,
                                  m.t3, m.hum, m.mvs, m.ErFlag);
            content.append(buf, static_cast<size_t>(n));
        }
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);

        std::vector<std::string> lines;
        ReadTextLines(path, lines);
        double sum = 0;
        for (const auto& line : lines) {
            int idx, y, mo, d, h, mi, gtm, hum, mvs, fl;
            double t1, t2, t3;
            std::sscanf(line.c_str(), "%d;%d.%d.%d %d:%d;%d;%lf;%lf;%lf;%d;%d;%d;", &idx, &y, &mo,
                        &d, &h, &mi, &gtm, &t1, &t2, &t3, &hum, &mvs, &fl);
            // Uses the year instead of a date value, since the baseline builds no TDateTime.
            sum += t3 + y;
        }
        benchmark::DoNotOptimize(sum);
        fs::remove(path);
    }
    // Items are records, so the rate can be compared with BM_DataLines record for record.
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_DataLinesBaseline)->Unit(benchmark::kMillisecond);

} // namespace
