// Live observation of the logger in contact: the samples of the monitoring loop MHumLoop and
// the one decoder of the "H" reply that every loop reading the AD or moisture word uses. The
// loops themselves (MHumLoop, mQe) are members of Thr in engine/monitor.cpp.
#pragma once

#include "core/types.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace nuvar {

// The AD or moisture word of an "H" reply: the hexadecimal digits after "/" ("@H/04D2"), or
// after "=" when the reply has no "/" ("@H=04D2"). False when there are none; the word is the
// low 16 bits.
bool DecodeHWord(std::string_view reply, int32_t& word);

// One sample of the monitoring loop, as the loop had it when it read the "H" word.
struct TMonitorSample {
    uint64_t index = 0; // 1, 2, ... from the loop's start
    std::string serial;
    TDateTime dateTime = 0; // local time
    double seconds = 0;     // milliseconds since the last slow reading (temperatures)
    double elapsedMs = 0;   // milliseconds since the loop started
    double t1 = -100.0, t2 = -100.0, t3 = -100.0;
    int32_t hum = 0;
};

} // namespace nuvar
