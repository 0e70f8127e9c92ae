// Data file lines read back, with and without the serial column.
#include "core/decode.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    nuvar::TFormatSettings fs;
    nuvar::TMereni m;
    nuvar::DecodeDataLine(line, m, false, fs);
    nuvar::DecodeDataLine(line, m, true, fs);
    if (fs.DecimalSeparator != '.' && fs.DecimalSeparator != ',') __builtin_trap();
    double v = 0;
    nuvar::TryParseFloatAnySeparator(line, v, fs);
    return 0;
}
