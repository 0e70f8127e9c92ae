/*
 * Reads addresses out of the logger's text replies and runs the memory-overflow test through a
 * caller-supplied send function. ParsePointerReply checks the exact shape of a pointer reply and
 * then leaves the number to ParseReplyAddress, so both read the digits the same way.
 */
#include "core/memory_reply.h"

#include "core/format.h"
#include "core/text.h"

#include <algorithm>
#include <cctype>

namespace nuvar {

bool ParseReplyAddress(std::string_view reply, uint32_t& out) {
    const size_t eq = reply.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view s = reply.substr(eq + 1);
    s = s.substr(0, s.find(';'));
    // The "$" is removed here, and the six-digit limit below is checked on the digits alone,
    // allowing values up to 0xFFFFFF.
    if (!s.empty() && s[0] == '$') s.remove_prefix(1);
    const std::string digits = Trim(s);
    int64_t v = 0;
    if (digits.empty() || digits.size() > 6 || !TryParseHex(digits, v) || v < 0) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

bool ParsePointerReply(std::string_view reply, char command, uint32_t& out) {
    if (reply.size() != 10 || reply[0] != '@' || reply[1] != command || reply[2] != '=' ||
        reply[3] != '$')
        return false;
    const std::string_view digits = reply.substr(4);
    if (!std::all_of(digits.begin(), digits.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
        return false;
    return ParseReplyAddress(reply, out);
}

std::optional<TDevState> MemoryOverflowTest(const TSendCommand& send) {
    std::string r1, r2, last;
    bool agreed = false;
    // Each round sends "S" and then "E". A round agrees only when its "E" reply equals the one
    // from the round before, so at least two and at most three rounds run. An unanswered or wrong
    // "S" stops the test.
    for (int n = 0; n < 3 && !agreed; ++n) {
        if (!send("S=$3FFFF8", r1) || r1 != "@S=$3FFFF8" || !send("E", r2)) break;
        agreed = n > 0 && r2 == last;
        last = r2;
    }
    if (!agreed) return std::nullopt;
    if (r2.find("E=$3FFFF8;E;00:00;000;000;000;000") != std::string::npos) return tFlashZeroError;
    // Any agreed reply other than the erased pattern counts as an overflow.
    if (r2 != "@E=$3FFFF8;?;FFFFFFFFFFFFFFFF") return tOverFlowError;
    return std::nullopt;
}

} // namespace nuvar
