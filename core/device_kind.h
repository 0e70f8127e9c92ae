// Which logger kinds measure what.
#pragma once

#include "core/types.h"

namespace nuvar {

// The kinds whose count is a soil-moisture reading, so that a water content can be computed.
constexpr bool MeasuresSoilMoisture(TDeviceType k) {
    return k == dNuvar3 || k == dNuvar4;
}

} // namespace nuvar
