// Soil-moisture calibration: raw counts to volumetric soil water content through a soil's
// quadratic polynomial, and the soil table that holds the polynomials.
#pragma once

#include "core/types.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nuvar {

// A soil table line or a count box that does not convert.
struct ECalibError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Working record of one conversion.
struct RLine {
    int32_t Ser = 0;
    TDateTime Date = 0;
    uint8_t Typ = 0;
    double T1 = 0, T2 = 0, T3 = 0;
    uint16_t Per = 0;
    double V_T24 = 0, V_NTC_I = 0, V_CTC_H = 0, V_FULL_J = 0, V_FULL_J_PLUS = 0;
};

// Count at which the polynomial A·n² + B·n + C crosses zero; -10000 without a real root.
double ZeroCrossing(double A, double B, double C);

class TCalib {
public:
    // Defaults are the built-in soil "Sand".
    double A = -3.0e-09;
    double B = 0.000161192;
    double C = -0.109956505;
    double AIR_CNT = 50;
    double WAT_CNT = 3635;
    double x1 = 0;
    double zero = 0;
    std::string PName;

    // Sets v_full (fraction, never negative), v_full_plus (shifted), v_ntc_i and v_ctc_h.
    void conv_mereni(TMereni& m);
    const RLine& Line() const { return fLine; }

private:
    void CalcVolume();
    RLine fLine;
};

struct TSoil {
    int32_t id = 0;
    std::string name; // as written, quotes included; at most 30 characters
    double par_a = 0, par_b = 0, par_c = 0;
    double dens_q = 0;
    double perc_clay = 0, perc_silt = 0, perc_salt = 0;
    double zero = 0;

    bool operator==(const TSoil&) const = default;
};

inline constexpr size_t kSoilNameSize = 30;

// The nine soils used when there is no "calib.txt".
const std::vector<TSoil>& BuiltInSoils();

// The soil table file: a header line, then one soil per line, ten ";"-separated fields with "."
// as decimal point. Lines of fewer than ten fields are skipped. A field that does not convert
// throws ECalibError naming the line; the soils read before it are in table.
void ParseSoilTable(std::string_view content, std::vector<TSoil>& table,
                    char decimalSeparator = '.');
// The file when the name is longer than 2 characters and the file exists, else the built-in
// soils.
void LoadSoilTable(const std::string& fileName, std::vector<TSoil>& table,
                   char decimalSeparator = '.');

// A soil's name as a person reads it: the table quotes its names.
std::string SoilName(std::string_view tableName);

// A soil by id, or by name with or without its quotes (letter case ignored).
std::optional<TSoil> FindSoil(const std::vector<TSoil>& table, std::string_view idOrName);

} // namespace nuvar
