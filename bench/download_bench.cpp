// A whole logger memory downloaded through the engine and its host from the simulated adapter
// with its wire timing at 500000 baud: the time from the engine's start to the end of the
// download against the time the wire alone needs for the bytes exchanged. Target: at most 1.10.
// NUVAR_BENCH_DAYS sets the length of the history (default 1100 days of 15-minute records,
// about 105000 records).
#include "engine/engine_host.h"
#include "engine/thr.h"
#include "link/sim_transport.h"
#include "sim/sim_bus.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

using namespace nuvar;
namespace fs = std::filesystem;

namespace {

// The simulator's transport, counting the bytes that cross the wire in each direction.
class TCountingSim : public TSim {
public:
    using TSim::TSim;
    TStatus WriteBytes(const uint8_t* data, uint32_t length, uint32_t& written) override {
        const TStatus s = TSim::WriteBytes(data, length, written);
        Out += written;
        return s;
    }
    TStatus ReadBytes(uint8_t* data, uint32_t length, uint32_t& read) override {
        const TStatus s = TSim::ReadBytes(data, length, read);
        In += read;
        return s;
    }
    uint64_t Out = 0, In = 0;
};

void BM_FullDownload(benchmark::State& state) {
    const char* env = std::getenv("NUVAR_BENCH_DAYS");
    const double days = env ? std::atof(env) : 1100;
    sim::TScenario sc = sim::LoadScenario("qlr4");
    sc.Loggers[0].StartDaysAgo = days;
    sc.Loggers[0].Days = days;
    sc.Loggers[0].BookmarkDay = -1;
    sc.Timing.Enabled = true;
    sc.Timing.Baud = 500000;
    sc.Timing.BitsPerByte = 10;
    const fs::path dir = fs::temp_directory_path() / "nuvar_download_bench";

    for (auto _ : state) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        auto bus = std::make_shared<sim::TSimBus>(sc);
        Tdmd dm;
        dm.SetSaveFolder(dir.string());
        BoundedQueue<TMereni> bct;
        BoundedQueue<TBar> bar;
        Thr thr(dm);
        auto link = std::make_unique<TCountingSim>(bus);
        TCountingSim* counter = link.get();
        thr.SetLink(std::move(link));
        thr.SetBctQueue(&bct);
        thr.SetBarQueue(&bar);
        TThrSettings s;
        s.ShowMicro = true;
        s.MicroInter = 1279;
        s.proSetTime = false;
        thr.SetSettings(s);
        TEngineHost host(thr, dm, bct, bar);
        bool done = false;
        host.OnEvent = [&](const TBar& b) {
            done = done || (b.typ == tLog && b.devState == tReadOK);
        };

        const auto t0 = std::chrono::steady_clock::now();
        thr.Start();
        while (!done)
            host.Wait(std::chrono::milliseconds(20));
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double bytes = static_cast<double>(counter->Out + counter->In);
        const double wire = bytes * 10 / 500000;
        const double replyWire = static_cast<double>(counter->In) * 10 / 500000;
        thr.Shutdown();

        state.SetIterationTime(secs);
        state.counters["records"] = thr.CommittedRecords();
        state.counters["bytes"] = bytes;
        state.counters["wire_s"] = wire;
        state.counters["real_s"] = secs;
        state.counters["ratio"] = secs / wire;
        state.counters["ratio_reply_bytes"] = secs / replyWire;
    }
    fs::remove_all(dir);
}

} // namespace

BENCHMARK(BM_FullDownload)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
