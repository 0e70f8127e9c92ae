// The logger's memory replies read the same way everywhere: the address a reply names and the
// overflow test of a generation-3 logger's last cell.
#pragma once

#include "core/types.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nuvar {

// The address after the first "=" of a reply: "$" and up to six hexadecimal digits (or the
// digits alone), up to ";". Reads "P", "S" and "B" replies and the closing cell of "E" and "F".
bool ParseReplyAddress(std::string_view reply, uint32_t& out);

// A pointer reply to `command` ("P", "S" or "B") exactly: "@P=$" and six hexadecimal digits. A
// byte lost or changed on the wire would otherwise give another address that looks as good.
bool ParsePointerReply(std::string_view reply, char command, uint32_t& out);

// Sends one command and gives its reply; false when it was not answered.
using TSendCommand = std::function<bool(const std::string& cmd, std::string& reply)>;

// The memory-overflow test: the last cell of the memory must still be erased. Gives
// tFlashZeroError or tOverFlowError for a cell that says otherwise, nothing when it is erased or
// the test could not be made. The cell is judged only from a reply read the same twice: one
// damaged on the wire would report an overflow that is not there, and the memory would not be
// read.
std::optional<TDevState> MemoryOverflowTest(const TSendCommand& send);

} // namespace nuvar
