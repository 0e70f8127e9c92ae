// Small helpers the engine's files share: hexadecimal addresses and the millisecond tick.
#pragma once

#include "core/format.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace nuvar {

inline std::string Hex6(uint32_t v) {
    return Fmt("%06X", v);
}

// Milliseconds of a steady clock, for pacing and time-outs.
inline uint64_t Tick() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

} // namespace nuvar
