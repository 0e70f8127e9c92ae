/*
 * Picks the kind a data set is shown as from its reported kind and its first mvs value.
 */
#include "viewer/data_kind.h"

#include "viewer/data_file.h"

namespace nuvar {

TDeviceType KindOfRecords(TDeviceType reported, int32_t firstMvs) {
    if (firstMvs > 200 || reported == dUnknown) return DeviceTypeFromMvs(firstMvs);
    return reported;
}

} // namespace nuvar
