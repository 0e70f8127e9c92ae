// A download through the simulated adapter with wire timing on (500000 baud, 10 bits a byte) and
// the adapter's USB chip modelled, against the time the wire alone needs for the same bytes. The
// counter "wire_share" is that time divided by the elapsed time: 1 would mean the link wastes
// nothing between bytes. The chip's latency timer is set to 1 ms, or left at its 16 ms.
#include "link/sim_transport.h"
#include "sim/sim_bus.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

using namespace nuvar;

namespace {

uint32_t Address(const std::string& reply) {
    const auto eq = reply.find("=$");
    return eq == std::string::npos
               ? 0
               : static_cast<uint32_t>(std::stoul(reply.substr(eq + 2, 6), nullptr, 16));
}

void Download(benchmark::State& state, bool timing, int latencyMs = 16) {
    auto sc = sim::LoadScenario("qlr4");
    sc.Timing.Enabled = timing;
    double wire = 0, elapsed = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        auto bus = std::make_shared<sim::TSimBus>(sc);
        TSim link(bus);
        if (!link.StartCommunication()) {
            state.SkipWithError("no simulated adapter");
            return;
        }
        bus->SetLatencyTimer(latencyMs);
        std::string reply;
        link.pigCommand(LoggerFrame("P"), reply);
        const uint32_t last = Address(reply);
        link.pigCommand(LoggerFrame("S=$000000"), reply);
        const double before = bus->WireSeconds();
        const uint64_t bytesBefore = bus->WireBytes();
        const auto t0 = std::chrono::steady_clock::now();
        for (uint32_t q = 0; q < last;) {
            if (link.pigCommand(LoggerFrame("D"), reply) != xFinal) continue;
            q = Address(reply.substr(reply.find('=')));
        }
        elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        wire += bus->WireSeconds() - before;
        bytes += bus->WireBytes() - bytesBefore;
    }
    state.counters["wire_share"] = elapsed > 0 ? wire / elapsed : 0;
    state.counters["bytes"] =
        benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate);
}

// Baseline: the same download without wire timing (the simulator and the link alone).
void BM_DownloadNoWire(benchmark::State& state) {
    Download(state, false);
}
void BM_DownloadOnTheWire(benchmark::State& state) {
    Download(state, true, 1);
}
void BM_DownloadOnTheWireLatency16(benchmark::State& state) {
    Download(state, true, 16);
}

} // namespace

BENCHMARK(BM_DownloadNoWire)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadOnTheWire)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DownloadOnTheWireLatency16)->Unit(benchmark::kMillisecond)->Iterations(3);
