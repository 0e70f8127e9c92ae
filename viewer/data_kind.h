// The kind the viewer shows a data set as: the same whether the records were just downloaded or
// read back from their file.
#pragma once

#include "core/types.h"

#include <cstdint>

namespace nuvar {

// The records say what they hold: a dendrometer's counts converted to micrometres carry the
// micrometre kind in their marker (mvs), while the logger itself reports the plain AD kind.
// A marker naming a kind wins; a record's own digit (soil loggers) leaves the reported kind,
// and with none reported it means the three-temperature soil logger, as in a file.
TDeviceType KindOfRecords(TDeviceType reported, int32_t firstMvs);

} // namespace nuvar
