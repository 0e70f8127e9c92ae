// E replies, one per line, through the engine's cell decoder (with the context carried from cell
// to cell) and through the parser's closing-cell decoder. The first byte picks the logger kind
// and micrometres.
#include "core/decode.h"
#include "parse/record_decoder.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

nuvar::TDateTime FixedNow() {
    return 45366.5;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace nuvar;
    if (size == 0) return 0;
    const uint8_t setup = data[0];
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    TRecordDecoder engine(dmEngine), parser(dmParser);
    for (TRecordDecoder* d : {&engine, &parser}) {
        d->Settings.DeviceType = static_cast<TDeviceType>(setup % 8);
        d->Settings.ShowMicro = (setup & 0x08) != 0;
        d->Settings.RepairMode = (setup & 0x10) != 0;
        d->Settings.MicroSlope = 0.2716909629901287;
        d->Settings.MicroInter = 1279;
        d->Now = FixedNow;
    }
    if (setup & 0x20) engine.ResetForDownload();

    int32_t count = 0;
    while (!text.empty()) {
        const size_t eol = text.find('\n');
        const std::string_view reply = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);

        const int32_t before = count;
        const int r = engine.DecodeE(reply, count);
        // Only a delivered measurement counts, and at most once.
        if (count < before || count > before + 1 || (count != before && r != kERecord))
            __builtin_trap();
        try {
            parser.DecodeTail(reply);
        } catch (const EDecodeError&) {
        }
    }
    return 0;
}
