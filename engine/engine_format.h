// Small helpers the engine's files share: printf-style fixed texts and the millisecond tick.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

namespace nuvar {

[[gnu::format(printf, 1, 2)]] inline std::string Fmt(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n)
                                                                : sizeof buf - 1);
}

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
