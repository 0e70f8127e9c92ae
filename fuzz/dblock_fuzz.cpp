// "D" block replies through both decoders. The first byte picks the logger kind, micrometres
// and repair mode; the rest is one reply per line, decoded with the context carried over, and
// every third block read again from its saved context.
#include "core/decode.h"
#include "parse/record_decoder.h"
#include "parse/schrott.h"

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
    // setup % 8 picks the kind, bit 0x08 micrometres and bit 0x10 repair mode: 0x1B gives kind 3
    // with both flags set.
    const uint8_t setup = data[0];
    const auto kind = static_cast<TDeviceType>(setup % 8);
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    TRecordDecoder engine(dmEngine);
    engine.Settings.DeviceType = kind;
    engine.Settings.ShowMicro = (setup & 0x08) != 0;
    engine.Settings.RepairMode = (setup & 0x10) != 0;
    engine.Settings.MicroSlope = 0.2716909629901287;
    engine.Settings.MicroInter = 1279;
    // A fixed clock keeps decoding independent of the wall clock, so a failing input replays the
    // same way.
    engine.Now = FixedNow;
    size_t delivered = 0;
    engine.OnRecord = [&](TMereni m) {
        ++delivered;
        // Each record the engine delivers must have BlockID -1 and BlockOper 0.
        if (m.BlockID != -1 || m.BlockOper != 0) __builtin_trap();
    };
    engine.ResetForDownload();

    TSchrott parser;
    parser.SetNow(FixedNow);
    parser.SetDeviceType(kind);

    // Shared across all lines, so each reply is decoded with what earlier lines left behind.
    int32_t addr = 0, check = 0, idx = 0, iCount = 0, res = 0, cells = 0;
    for (int block = 0; !text.empty(); ++block) {
        const size_t eol = text.find('\n');
        const std::string_view reply = text.substr(0, eol);
        // Without a newline the rest is the last reply; a trailing newline ends the loop with no
        // empty reply.
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);

        const TDecoderContext saved = engine.SaveContext();
        // Blocks 2, 5, 8 and so on are decoded twice, the second time from the context saved
        // before the first pass.
        for (int pass = 0; pass < (block % 3 == 2 ? 2 : 1); ++pass) {
            if (pass == 1) engine.RestoreContext(saved);
            const TBlockSplit s = engine.DecodeBlock(reply, addr);
            // A block never claims more records than its reply has room for at kRecordLength
            // characters each.
            if (s.Records * nuvar::kRecordLength > reply.size()) __builtin_trap();
            if (s.Kind < 0 || s.Kind > 2 || (s.Kind == 0) != (s.Records == 0)) __builtin_trap();
            const int r = engine.DecodeE(s.Rest, cells);
            if (r != kENothing && r != kEMark && r != kEHeader && r != kERecord) __builtin_trap();
            // Only a well-formed address replaces addr for the next block.
            if (s.HasAddress && !s.Malformed) addr = s.Address;
        }
        try {
            // Parser errors are expected on arbitrary replies and ignored.
            parser.DPacket(reply, check, addr, idx, iCount, res);
        } catch (const EDecodeError&) {
        }
    }
    return 0;
}
