// Measurement and address replies; the first byte picks the logger kind known beforehand.
#include "core/decode.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);
    nuvar::TMereni m;
    m.DeviceType = static_cast<nuvar::TDeviceType>(data[0] % (static_cast<int>(nuvar::d97) + 1));
    try {
        nuvar::DecodeMeasurementReply(reply, m);
    } catch (const nuvar::EDecodeError&) {
        // a field that is not a number
    }
    const int32_t addr = nuvar::DecodeAddressReply(reply);
    if (addr < 0 || addr > 0xFFFFFF) __builtin_trap();
    nuvar::HexIntAt(reply, data[0], 8);
    nuvar::DecIntAt(reply, data[0], 4);
    nuvar::SerialToInt(reply);
    return 0;
}
