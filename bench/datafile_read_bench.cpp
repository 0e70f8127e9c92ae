// Reading a data file of one full logger memory (524288 lines) with format detection into
// records: the reader alone on all threads and on one, and the viewer's whole load, which also
// fills the measurement table and the data module's table. The file is NUVAR_BENCH_FILE when that
// is set (written there first when missing, so that compare_readers.sh can hand the same file to R
// and pandas), else a temporary one.
#include "core/datetime.h"
#include "core/format.h"
#include "store/data_module.h"
#include "viewer/data_file.h"
#include "viewer/log_model.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace nuvar;
namespace fs = std::filesystem;

namespace {

constexpr int kLines = 524288;

void WriteMemoryFile(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    const TDateTime start = EncodeDateTime(2020, 1, 1);
    std::string line;
    for (int i = 0; i < kLines; ++i) {
        line = std::to_string(i) + ";" + FormatDateTime("yyyy.mm.dd hh:nn", start + i / 96.0) +
               ";4;" + FormatGeneral(((i * 7) % 800 - 200) / 16.0) + ";" +
               FormatGeneral(((i * 3) % 600 - 100) / 16.0) + ";" +
               FormatGeneral(((i * 5) % 400 - 50) / 16.0) + ";" + std::to_string(1000 + i % 3000) +
               ";202;0;\r\n";
        out << line;
    }
}

struct TBenchFile {
    std::string dir;
    std::string path;
    TBenchFile() {
        char tmpl[] = "/tmp/nuvar_bench_XXXXXX";
        dir = ::mkdtemp(tmpl) ? tmpl : "/tmp";
        ::setenv("NUVAR_HOME", dir.c_str(), 1);
        const char* given = std::getenv("NUVAR_BENCH_FILE");
        path = given && *given ? given : dir + "/data_92170001_2020_01_01_0.csv";
        std::error_code ec;
        if (!fs::exists(path, ec)) WriteMemoryFile(path);
    }
    ~TBenchFile() { fs::remove_all(dir); }
};

const TBenchFile& File() {
    static const TBenchFile file;
    return file;
}

// The viewer's load: read, detect, parse, measurement table rows and the data module's table.
void BM_LoadDataFile(benchmark::State& state) {
    const auto& file = File();
    Tdmd dmd;
    TCalib calib;
    TLogModel model(dmd, calib);
    for (auto _ : state) {
        model.LoadDataFile(file.path, false, -1, -1);
        benchmark::DoNotOptimize(model.Rows().data());
    }
    if (model.Rows().size() != kLines) state.SkipWithError("not every line became a row");
    state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_LoadDataFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reader: read, detect the format (guessing it when detection fails) and parse every line
// into its record, with the buffers kept from one read to the next as the viewer keeps them.
// Argument: parsing threads (0: as many as the machine has).
void BM_ReadRecords(benchmark::State& state) {
    const auto& file = File();
    TTextLines text;
    std::vector<TParsedLine> records;
    for (auto _ : state) {
        ReadTextFile(file.path, text);
        TDateFormat format;
        if (!DetectDateFormat(text.lines, format)) {
            TLineFields first;
            SplitLine(text.lines.at(0), first);
            GuessDateFormat(first[1], format);
        }
        ParseLinesParallel(text.lines, format, records, static_cast<unsigned>(state.range(0)));
        benchmark::DoNotOptimize(records.data());
    }
    if (records.size() != kLines || records.back().result != lrRecord || !records.back().dateParsed)
        state.SkipWithError("not every line became a record");
    state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_ReadRecords)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
