// The engine waiting for a logger: no logger is in contact for 10 s, and the engine thread's
// processor time is set against the wall time. Target: below 2 %.
#include "engine/engine_host.h"
#include "engine/thr.h"
#include "link/sim_transport.h"
#include "sim/sim_bus.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

using namespace nuvar;

namespace {

double CpuSeconds(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_IdleWaitingForLogger(benchmark::State& state) {
    for (auto _ : state) {
        sim::TScenario sc = sim::LoadScenario("qlr4");
        auto bus = std::make_shared<sim::TSimBus>(sc);
        bus->PutLogger(-1);
        Tdmd dm;
        dm.SetSaveFolder(std::filesystem::temp_directory_path().string());
        BoundedQueue<TMereni> bct;
        BoundedQueue<TBar> bar;
        Thr thr(dm);
        thr.SetLink(std::make_unique<TSim>(bus));
        thr.SetBctQueue(&bct);
        thr.SetBarQueue(&bar);
        TEngineHost host(thr, dm, bct, bar);
        thr.Start();
        // Let the adapter start before measuring the wait.
        const auto warm = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < warm)
            host.Wait(std::chrono::milliseconds(50));

        const double p0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const double m0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        const auto t0 = std::chrono::steady_clock::now();
        const auto end = t0 + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end)
            host.Wait(std::chrono::milliseconds(50));
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Everything but the host's own thread: the engine thread.
        const double engine = (CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - p0) -
                              (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - m0);
        thr.Shutdown();
        state.SetIterationTime(wall);
        state.counters["engine_cpu_percent"] = engine / wall * 100;
        state.counters["engine_cpu_s"] = engine;
    }
}

} // namespace

BENCHMARK(BM_IdleWaitingForLogger)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
