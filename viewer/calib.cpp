/*
 * Converts raw sensor counts to volumetric water content through a soil's quadratic polynomial,
 * and manages the table of soils that supply those polynomials. conv_mereni copies one measurement
 * into the working record fLine, CalcVolume evaluates the polynomial there, and the results are
 * written back into the measurement. The soil table comes from a ';'-separated text file through
 * LoadSoilTable and ParseSoilTable, or from the built-in list when there is no such file. FindSoil
 * then picks a soil by id or by its name, with or without quotes.
 */
#include "viewer/calib.h"

#include "core/format.h"
#include "core/text.h"
#include "store/text_file.h"

#include <cctype>
#include <cmath>
#include <filesystem>
#include <system_error>

namespace nuvar {

double ZeroCrossing(double A, double B, double C) {
    if (A == 0) {
        // A straight line: its one root, if it has one.
        return B != 0 ? -C / B : -10000;
    }
    const double D = B * B - 4 * A * C;
    if (D < 0) return -10000;
    const double r1 = (-B + std::sqrt(D)) / (2 * A);
    const double r2 = (-B - std::sqrt(D)) / (2 * A);
    // Root choice: a negative r1 is returned when r2 lies beyond 4000; otherwise the positive root
    // when the other is negative; otherwise the smaller. Example: A=1, B=-3, C=2 gives D=1, r1=2,
    // r2=1, so 1 is returned.
    if (r1 < 0 && r2 > 4000) return r1;
    if (r1 < 0 && r2 > 0) return r2;
    if (r1 > 0 && r2 < 0) return r1;
    return r2 > r1 ? r1 : r2;
}

void TCalib::conv_mereni(TMereni& m) {
    int ser = 0;
    fLine.Ser = TryParseInt(m.serial, ser) ? ser : 0;
    fLine.Date = m.dateTime;
    fLine.T1 = m.t1;
    fLine.T2 = m.t2;
    fLine.T3 = m.t3;
    // Only the low 16 bits of hum become the count.
    fLine.Per = static_cast<uint16_t>(m.hum & 0xFFFF);
    CalcVolume();
    // v_full is clamped at 0; the other outputs are copied unclamped.
    m.v_full = fLine.V_FULL_J < 0 ? 0 : fLine.V_FULL_J;
    m.v_full_plus = fLine.V_FULL_J_PLUS;
    m.v_ntc_i = fLine.V_NTC_I;
    m.v_ctc_h = fLine.V_CTC_H;
}

void TCalib::CalcVolume() {
    const double n = fLine.Per;
    // Counts below AIR_CNT, with a small tolerance, give zero water. Example with the Sand
    // defaults at n=1000: -0.003 + 0.161192 - 0.109956505 ≈ 0.0482.
    if (n > AIR_CNT - 0.000001) {
        const double v = A * n * n + B * n + C;
        fLine.V_NTC_I = v;
        fLine.V_FULL_J = v;
        const double d = x1 - AIR_CNT;
        // The shifted value adds the polynomial without its constant term, taken at d = x1 -
        // AIR_CNT.
        fLine.V_FULL_J_PLUS = v + A * d * d + B * d;
    } else {
        fLine.V_FULL_J = 0;
        fLine.V_FULL_J_PLUS = 0;
    }
}

const std::vector<TSoil>& BuiltInSoils() {
    // Field order is id, name, par_a, par_b, par_c, dens_q, perc_clay, perc_silt, perc_salt, zero;
    // the names keep their quotes as the table file writes them.
    static const std::vector<TSoil> soils = {
        {1, "'Default'", -1.34e-08, 0.000249622, -0.157889, 1.0, 1.0, 2.0, 3.0, 0},
        {2, "'Loamy Sand A'", -1.9e-08, 0.00026561, -0.154089291, 0.518664463, 3.2, 24.9, 71.9, 0},
        {3, "'Loamy Sand B'", -2.3e-08, 0.000282473, -0.167211156, 0.971747212, 5.3, 28.2, 66.5, 0},
        {4, "'Sandy loam A'", -3.8e-08, 0.000339449, -0.214921782, 1.320691976, 5.1, 33.7, 61.2, 0},
        {5, "'Sandy loam B'", -9.0e-10, 0.000261847, -0.158618303, 1.069284738, 7.6, 35.65, 56.75,
         0},
        {6, "'Loam'", -5.1e-08, 0.000397984, -0.291046437, 1.55085324, 24.1, 28.5, 47.4, 0},
        {7, "'Silt loam'", 1.7e-08, 0.000118119, -0.101168511, 1.294285714, 13.0, 66.0, 21.0, 0},
        {8, "'User_1'", -2.05537e-08, 0.000272379, -0.173811545, 1.0, 10.0, 10.0, 80.0, 0},
        {9, "'Sand'", -3.0e-09, 0.000161192, -0.109956505, 1.520949867, 0.0, 0.0, 100.0, 0},
    };
    return soils;
}

void ParseSoilTable(std::string_view content, std::vector<TSoil>& table, char decimalSeparator) {
    // The table is emptied first, so on a parse error it holds only the soils read before the bad
    // line.
    table.clear();
    size_t lineNo = 0;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string_view::npos) end = content.size();
        std::string_view line = content.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The first line is always skipped as a header, whatever it holds. lineNo ends up 1-based,
        // so error messages name the file's own line number.
        if (lineNo++ == 0) continue; // header

        std::vector<std::string_view> fields;
        size_t s = 0;
        while (s < line.size()) {
            const size_t p = line.find(';', s);
            const size_t e = p == std::string_view::npos ? line.size() : p;
            fields.push_back(line.substr(s, e - s));
            if (p == std::string_view::npos) break;
            s = p + 1;
        }
        // Empty and short lines are skipped silently; fields after the tenth are ignored.
        if (fields.size() < 10) continue;

        auto fail = [&](std::string_view field, const char* what) {
            throw ECalibError("calib.txt line " + std::to_string(lineNo) + ": '" +
                              std::string(field) + "' is not a valid " + what);
        };
        TSoil soil;
        if (!TryParseInt(fields[0], soil.id)) fail(fields[0], "integer value");
        // Names longer than kSoilNameSize are cut, not rejected.
        soil.name = std::string(fields[1].substr(0, kSoilNameSize));
        double* numbers[8] = {&soil.par_a,     &soil.par_b,     &soil.par_c,     &soil.dens_q,
                              &soil.perc_clay, &soil.perc_silt, &soil.perc_salt, &soil.zero};
        for (size_t i = 0; i < 8; ++i) {
            std::string text(fields[2 + i]);
            // The file always uses '.', so dots become the requested separator before parsing:
            // with ',' the text "0.5" is parsed as "0,5".
            if (decimalSeparator != '.')
                for (char& c : text)
                    if (c == '.') c = decimalSeparator;
            if (!TryParseFloat(text, decimalSeparator, *numbers[i]))
                fail(fields[2 + i], "floating point value");
        }
        table.push_back(std::move(soil));
    }
}

void LoadSoilTable(const std::string& fileName, std::vector<TSoil>& table, char decimalSeparator) {
    std::error_code ec;
    // Names of two characters or fewer, and paths that are not regular files, fall back to the
    // built-ins; the error_code keeps is_regular_file from throwing.
    if (fileName.size() > 2 && std::filesystem::is_regular_file(fileName, ec)) {
        std::vector<std::string> lines;
        if (!ReadTextLines(fileName, lines)) {
            table = BuiltInSoils();
            return;
        }
        std::string content;
        // Lines are rejoined with '\n' so ParseSoilTable sees the same text as a file read whole;
        // its ECalibError passes on to the caller.
        for (const auto& l : lines) {
            content += l;
            content += '\n';
        }
        ParseSoilTable(content, table, decimalSeparator);
        return;
    }
    table = BuiltInSoils();
}

std::string SoilName(std::string_view s) {
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    // Only one matching pair of quotes is removed after trimming spaces: " 'Sand' " gives Sand,
    // while a lone quote stays.
    if (s.size() >= 2 && (s.front() == '\'' || s.front() == '"') && s.back() == s.front())
        s = s.substr(1, s.size() - 2);
    return std::string(s);
}

namespace {
std::string Unquoted(std::string_view s) {
    return LowerCase(SoilName(s));
}
} // namespace

std::optional<TSoil> FindSoil(const std::vector<TSoil>& table, std::string_view idOrName) {
    int id = 0;
    // Numeric text is tried as an id first; if no id matches, the same text is still compared as a
    // name.
    if (TryParseInt(idOrName, id)) {
        for (const auto& s : table)
            if (s.id == id) return s;
    }
    const std::string wanted = Unquoted(idOrName);
    // Both sides go through SoilName and LowerCase, so 'loam', Loam and "LOAM" all find 'Loam';
    // the first match is returned as a copy.
    for (const auto& s : table)
        if (Unquoted(s.name) == wanted) return s;
    return std::nullopt;
}

} // namespace nuvar
