// The soil table file and the conversion with every soil read from it.
#include "viewer/calib.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

using namespace nuvar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the decimal separator in force.
    const char sep = data[0] & 1 ? ',' : '.';
    const std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<TSoil> table;
    try {
        ParseSoilTable(content, table, sep);
    } catch (const ECalibError&) {
    }
    for (const auto& soil : table) {
        if (soil.name.size() > kSoilNameSize) __builtin_trap();
        TCalib c;
        c.A = soil.par_a;
        c.B = soil.par_b;
        c.C = soil.par_c;
        c.x1 = ZeroCrossing(c.A, c.B, c.C);
        for (int count : {0, 49, 50, 2000, 65535, 70000}) {
            TMereni m;
            m.hum = count;
            c.conv_mereni(m);
            if (m.v_full < 0) __builtin_trap(); // never negative (NaN compares false)
        }
        FindSoil(table, soil.name);
    }
    return 0;
}
