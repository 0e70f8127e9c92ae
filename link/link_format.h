// printf-style formatting of the link's fixed message texts.
#pragma once

#include <string>

namespace nuvar {

std::string LinkFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace nuvar
