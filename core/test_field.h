// The test field of the main window's test tab: a logger reply decoded into one line of text.
// nuvar-cli's decode command shows the same lines.
#pragma once

#include <string>

namespace nuvar {

// A clock record ("@DD" + yyyy mm dd hh nn ss + zone in hexadecimal quarter hours) as its date,
// time and zone in hours; any other text as a data record's three temperatures.
std::string TestFieldText(const std::string& text);

// A 16-bit raw temperature ("$C900") in degrees Celsius as "t=...". Throws EDecodeError when the
// text is not a 16-bit hexadecimal number.
std::string SheetFieldText(const std::string& text);

} // namespace nuvar
