// Header replies, short headers and firmware file first lines from arbitrary bytes.
#include "core/decode.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    nuvar::RFirmware f;
    try {
        nuvar::DecodeHeader(text, f);
    } catch (const nuvar::EDecodeError&) {
        // a memory code that is not a number
    }
    if (f.Serial.size() > 8) __builtin_trap();
    nuvar::DecodeShortHeader(text, f);
    if (f.Serial.size() > 8) __builtin_trap();
    nuvar::ParseFirmwareHeaderLine(text, f);
    return 0;
}
