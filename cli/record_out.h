// Records as JSON (field names as declared) and as "Field: value" lines.
#pragma once

#include "core/types.h"

#include <nlohmann/json.hpp>
#include <string>

namespace nuvar::cli {

using TJson = nlohmann::ordered_json;

// "YYYY-MM-DDTHH:MM:SS", or null for 0.
TJson DateTimeJson(TDateTime dt);

TJson ToJson(const RFirmware& f);
TJson ToJson(const RDateTime& r);
TJson ToJson(const TMereni& m);

// One "Field: value" line per key, in declaration order.
std::string ToLines(const TJson& j);

} // namespace nuvar::cli
