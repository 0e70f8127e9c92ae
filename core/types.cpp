/*
 * Maps enumeration values to their declared names and copies the time and value fields of one
 * measurement into another. Each EnumName looks the value up in a table by its underlying number.
 * The TDevState table is expanded from the same NUVAR_DEV_STATES list as the enumeration, so its
 * names follow the declaration order without being written twice.
 */
#include "core/types.h"

#include <array>

namespace nuvar {

namespace {
template <typename E, size_t N>
std::string_view NameOf(E v, const std::array<std::string_view, N>& names) {
    // A value at or past N, such as a byte that arrived out of range, gives "?" instead of reading
    // past the table.
    const auto i = static_cast<size_t>(v);
    return i < N ? names[i] : std::string_view("?");
}

#define NUVAR_NAME_ITEM(name) #name,
// Sized as the index of tTimeError plus one. The list must keep tTimeError last; otherwise the
// count of names and the size differ and compilation fails on too many initialisers.
constexpr std::array<std::string_view, static_cast<size_t>(tTimeError) + 1> kDevStateNames{
    NUVAR_DEV_STATES(NUVAR_NAME_ITEM)};
#undef NUVAR_NAME_ITEM
} // namespace

std::string_view EnumName(TDeviceType v) {
    // Looked up by position, so this order must match the declaration of TDeviceType; reordering
    // either one mislabels values.
    static constexpr std::array<std::string_view, 8> n{
        "dUnknown", "dNuvar3", "dNuvar4", "dKelmor", "dTermoChron", "dAD", "dAdMicro", "d97"};
    return NameOf(v, n);
}
std::string_view EnumName(TDeviceError v) {
    static constexpr std::array<std::string_view, 5> n{"dOK", "dError", "dAdError", "dTermoError",
                                                       "dHumError"};
    return NameOf(v, n);
}
std::string_view EnumName(TStatus97 v) {
    static constexpr std::array<std::string_view, 4> n{"pError", "p00", "p01", "p02"};
    return NameOf(v, n);
}
std::string_view EnumName(TBarType v) {
    static constexpr std::array<std::string_view, 4> n{"tProBar", "tStatBar", "tBeat", "tLog"};
    return NameOf(v, n);
}
std::string_view EnumName(TCountry v) {
    static constexpr std::array<std::string_view, 3> n{"tUnknown", "tChina", "tEurope"};
    return NameOf(v, n);
}
std::string_view EnumName(TFirmwareState v) {
    static constexpr std::array<std::string_view, 9> n{
        "fwNone",   "fwFileNotExists", "fwActual",   "fwFlashedOK", "fwFlashError",
        "fwQdxBug", "fw9Type",         "fwLastLine", "fwReflashed"};
    return NameOf(v, n);
}
std::string_view EnumName(TDevState v) {
    return NameOf(v, kDevStateNames);
}

// Every other member of dst keeps its value, including idx, DeviceType, the firmware fields and
// the raw readings tt1 to tt3.
void CopyTimeAndValues(const TMereni& src, TMereni& dst) {
    dst.serial = src.serial;
    dst.hh = src.hh;
    dst.mm = src.mm;
    dst.ss = src.ss;
    dst.year = src.year;
    dst.month = src.month;
    dst.day = src.day;
    dst.gtm = src.gtm;
    dst.dateTime = src.dateTime;
    dst.t1 = src.t1;
    dst.t2 = src.t2;
    dst.t3 = src.t3;
    dst.hum = src.hum;
    dst.ErFlag = src.ErFlag;
}

} // namespace nuvar
