// The one conversion of the libraries' UTF-8 strings into Qt's strings.
#pragma once

#include <QString>

#include <string>

namespace nuvar {

inline QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

} // namespace nuvar
