// Clock replies of both variants; the first byte is the marker.
#include "core/decode.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte alone is the marker handed to both decoders and the remaining size-1 bytes
    // are the reply; an empty input has no marker byte and returns above.
    const std::string_view marker(reinterpret_cast<const char*>(data), 1);
    const std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);
    nuvar::RDateTime a, b;
    nuvar::DecodeClockReplyA(reply, marker, a);
    nuvar::DecodeClockReplyB(reply, marker, b);
    // A decode that reports success must carry no message.
    if (a.Result && !a.Msg.empty()) __builtin_trap();
    // The difference is taken in both orders, whether or not either decode succeeded.
    nuvar::ClockDifferenceSeconds(a, b);
    nuvar::ClockDifferenceSeconds(b, a);
    nuvar::RDateTimeToDateTime(a);
    nuvar::RDateTimeToDateTime(b);
    return 0;
}
