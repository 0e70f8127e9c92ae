// The kind a data set is shown as, from the kind the logger reported and its first record.
#include "viewer/data_kind.h"

#include <gtest/gtest.h>

namespace nuvar {
namespace {

int32_t Marker(TDeviceType k) {
    return 200 + static_cast<int32_t>(k);
}

TEST(DataKind, RecordsDecideWhetherDownloadedOrReadFromTheFile) {
    struct {
        TDeviceType reported;
        int32_t mvs;
        TDeviceType shown;
    } const cases[] = {
        // A dendrometer read with micrometres on: the logger says AD, the records micrometres.
        {dAD, Marker(dAdMicro), dAdMicro},
        {dUnknown, Marker(dAdMicro), dAdMicro},
        {dAD, Marker(dAD), dAD},
        {dUnknown, Marker(dAD), dAD},
        {dTermoChron, Marker(dTermoChron), dTermoChron},
        {dNuvar4, Marker(dNuvar4), dNuvar4},
        // Soil loggers' records carry a digit of their own: the reported kind stays.
        {d97, 1, d97},
        {dNuvar3, 0, dNuvar3},
        // A file alone: a digit is the three-temperature logger, an unknown marker no kind.
        {dUnknown, 1, dNuvar3},
        {dUnknown, 255, dUnknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KindOfRecords(c.reported, c.mvs), c.shown)
            << static_cast<int>(c.reported) << " " << c.mvs;
}

} // namespace
} // namespace nuvar
