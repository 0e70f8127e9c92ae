// A whole logger memory downloaded through the engine and its host over the D2XX transport, with
// the simulator's D2XX library in place of the driver: 500000 baud, 10 bits a byte, and the
// adapter's USB chip modelled (62-byte packets, latency timer). The time from the engine's start
// to the end of the download against the time the wire alone needs for the bytes exchanged both
// ways (bytes x 20 us):
//   as_the_link_sets  the latency timer as the link configures it on open; a link that leaves
//                     the chip's 16 ms gets 1 ms from the bench (counter bench_set = 1).
//                     Target: ratio at most 1.3.
//   latency_16ms      the latency timer left at the chip's default of 16 ms.
// The counters latency_ms (what the download ran with, read back with FT_GetLatencyTimer) and
// link_latency_ms (what the link had left) say which. NUVAR_BENCH_DAYS sets the length of the
// history (default 400 days of 15-minute records, about 38000 records).
#include "engine/engine_host.h"
#include "engine/thr.h"
#include "link/d2x.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace nuvar;
namespace fs = std::filesystem;

namespace {

using FtStatus = uint32_t;
constexpr unsigned char kChipDefaultMs = 16;

// The simulator's D2XX library, loaded from the same path the link loads it from, so that both
// reach the same simulated adapter.
struct TSimLibrary {
    TSimLibrary() {
        setenv("NUVAR_D2XX_LIBRARY", NUVAR_D2XX_SIM, 1);
        handle = dlopen(NUVAR_D2XX_SIM, RTLD_NOW);
        if (!handle) return;
        control = reinterpret_cast<int (*)(const char*)>(dlsym(handle, "nuvar_sim_control"));
        openHandle = reinterpret_cast<void* (*)()>(dlsym(handle, "nuvar_sim_open_handle"));
        setLatency = reinterpret_cast<FtStatus (*)(void*, unsigned char)>(
            dlsym(handle, "FT_SetLatencyTimer"));
        getLatency = reinterpret_cast<FtStatus (*)(void*, unsigned char*)>(
            dlsym(handle, "FT_GetLatencyTimer"));
    }
    bool Ok() const { return control && openHandle && setLatency && getLatency; }
    int Latency() {
        unsigned char ms = 0;
        void* h = openHandle();
        return h && getLatency(h, &ms) == 0 ? ms : -1;
    }

    void* handle = nullptr;
    int (*control)(const char*) = nullptr;
    void* (*openHandle)() = nullptr;
    FtStatus (*setLatency)(void*, unsigned char) = nullptr;
    FtStatus (*getLatency)(void*, unsigned char*) = nullptr;
};

TSimLibrary& SimLibrary() {
    static TSimLibrary lib;
    return lib;
}

// The D2XX transport counting the bytes that cross the wire in each direction. Before its first
// write (the port is open and configured by then) it puts the chip's latency timer where the
// run wants it.
class TBenchD2X : public TD2X {
public:
    explicit TBenchD2X(bool keep16) : fKeep16(keep16) {}
    TStatus WriteBytes(const uint8_t* data, uint32_t length, uint32_t& written) override {
        if (!fConfigured) Configure();
        const TStatus s = TD2X::WriteBytes(data, length, written);
        Out += written;
        return s;
    }
    TStatus ReadBytes(uint8_t* data, uint32_t length, uint32_t& read) override {
        const TStatus s = TD2X::ReadBytes(data, length, read);
        In += read;
        return s;
    }
    uint64_t Out = 0, In = 0;
    int LinkLatency = -1;
    bool BenchSet = false;

private:
    void Configure() {
        fConfigured = true;
        auto& lib = SimLibrary();
        LinkLatency = lib.Latency();
        const unsigned char want = fKeep16 ? kChipDefaultMs : 1;
        // A link that configured the timer itself keeps its value in the first run.
        if (fKeep16 ? LinkLatency != kChipDefaultMs : LinkLatency == kChipDefaultMs) {
            BenchSet = lib.setLatency(lib.openHandle(), want) == 0;
        }
    }
    bool fKeep16;
    bool fConfigured = false;
};

void BM_FullDownload(benchmark::State& state, bool keep16) {
    auto& lib = SimLibrary();
    if (!lib.Ok()) {
        state.SkipWithError("the simulator's D2XX library did not load: " NUVAR_D2XX_SIM);
        return;
    }
    const char* env = std::getenv("NUVAR_BENCH_DAYS");
    const int days = env ? std::max(1, std::atoi(env)) : 400;
    const fs::path dir =
        fs::temp_directory_path() / ("nuvar_download_bench_" + std::to_string(getpid()));
    const fs::path scenario = dir.string() + ".txt";
    std::ofstream(scenario) << "[logger]\nkind = qlr4\nserial = 94000101\nfirmware = 1.62\n"
                            << "mode = 01\nstart = -" << days << "\ndays = " << days << "\n"
                            << "[timing]\nenabled = yes\nbaud = 500000\nbits = 10\nchip = yes\n";

    for (auto _ : state) {
        // A fresh adapter (and chip) for every run.
        if (lib.control(("scenario " + scenario.string()).c_str()) != 0) {
            state.SkipWithError("the simulator's D2XX library did not take the scenario");
            break;
        }
        fs::remove_all(dir);
        fs::create_directories(dir);
        Tdmd dm;
        dm.SetSaveFolder(dir.string());
        BoundedQueue<TMereni> bct;
        BoundedQueue<TBar> bar;
        Thr thr(dm);
        auto link = std::make_unique<TBenchD2X>(keep16);
        TBenchD2X* counter = link.get();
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
        const int ranWith = lib.Latency();
        thr.Shutdown();

        state.SetIterationTime(secs);
        state.counters["records"] = thr.CommittedRecords();
        state.counters["bytes"] = bytes;
        state.counters["wire_s"] = wire;
        state.counters["real_s"] = secs;
        state.counters["ratio"] = secs / wire;
        state.counters["latency_ms"] = ranWith;
        state.counters["link_latency_ms"] = counter->LinkLatency;
        state.counters["bench_set"] = counter->BenchSet ? 1 : 0;
        state.SetLabel("latency timer " + std::to_string(ranWith) + " ms" +
                       (counter->BenchSet ? " (set by the bench; the link left " +
                                                std::to_string(counter->LinkLatency) + " ms)"
                                          : " (as the link left it)"));
    }
    fs::remove_all(dir);
    fs::remove(scenario);
}

} // namespace

// The first one is the figure scripts read: the download as the link configures the chip.
BENCHMARK_CAPTURE(BM_FullDownload, as_the_link_sets, false)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_FullDownload, latency_16ms, true)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
