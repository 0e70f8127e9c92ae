// The simulated adapter on arbitrary bytes from the PC: frames, half frames, loader frames and
// modem-line changes never crash it, and what it answers is bounded.
#include "sim/sim_bus.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

using namespace nuvar::sim;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const TScenario scenario = [] {
        TScenario sc =
            ParseScenario("[logger]\nkind = qlr4\nstart = 2024-03-01\ndays = 2\n", "fuzz");
        sc.Faults.Repeat = 0.05;
        sc.Faults.Drop = 0.01;
        return sc;
    }();
    TSimBus bus(scenario);
    uint8_t out[4096];
    size_t total = 0;
    // The first byte of each chunk steers the lines; the rest goes to the adapter.
    for (size_t i = 0; i < size;) {
        const uint8_t ctl = data[i++];
        const size_t n = std::min<size_t>(ctl & 0x3F, size - i);
        if (ctl & 0x40) {
            bus.SetDtr(false);
            bus.SetDtr(true);
        }
        if (ctl & 0x80) bus.Purge();
        bus.Write(data + i, n);
        i += n;
        total += bus.Read(out, sizeof out);
    }
    if (total > 64u * 1024 * 1024) std::abort();
    return 0;
}
