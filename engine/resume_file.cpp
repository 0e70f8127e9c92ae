#include "engine/resume_file.h"

#include "core/format.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "engine/engine_format.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <unistd.h>

namespace nuvar {

namespace {

constexpr uint32_t kMaxAddress = 0x3FFFFF;
// A line longer than this is not one of ours.
constexpr size_t kMaxLine = 300;
constexpr size_t kMaxCell = 80;

bool ParseAddress(const std::string& text, uint32_t& out) {
    if (text.size() != 7 || text[0] != '$') return false;
    int64_t v = 0;
    if (!TryParseHex(text, v) || v < 0 || v > kMaxAddress || v % 8 != 0) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

std::string CellToField(std::string text) {
    std::replace(text.begin(), text.end(), ';', '|');
    return text;
}

std::string CellFromField(std::string text) {
    std::replace(text.begin(), text.end(), '|', ';');
    return text;
}

} // namespace

bool CellTextKeepable(const std::string& text) {
    if (text.size() < 3 || text.size() > kMaxCell) return false;
    if (!(text.starts_with("@D") && text.size() == 19) && !text.starts_with("=$")) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F &&
               c != '|';
    });
}

std::string FormatResumeLine(const TResumePoint& p) {
    std::string line = p.Serial + ";$" + Hex6(p.Start) + ";$" + Hex6(p.Resume) + ";$" +
                       Hex6(p.DateAddr) + ";" + std::to_string(p.NextIndex) + ";" +
                       (p.Experiment ? "1" : "0");
    if (p.Verifiable()) line += ";" + CellToField(p.DateCell) + ";" + CellToField(p.LastCell);
    return line;
}

std::optional<TResumePoint> ParseResumeLine(const std::string& line) {
    if (line.size() > kMaxLine) return std::nullopt;
    std::vector<std::string> f;
    SplitText(line, ';', f, true);
    if (f.size() != 6 && f.size() != 8) return std::nullopt;
    TResumePoint p;
    p.Serial = Trim(f[0]);
    if (p.Serial.empty()) return std::nullopt;
    int index = 0;
    if (!ParseAddress(f[1], p.Start) || !ParseAddress(f[2], p.Resume) ||
        !ParseAddress(f[3], p.DateAddr) || !TryParseInt(f[4], index) || index < 0 ||
        (f[5] != "0" && f[5] != "1"))
        return std::nullopt;
    // The date record lies between the start and the resume address, which lies past the start.
    if (p.Resume <= p.Start || p.DateAddr < p.Start || p.DateAddr >= p.Resume) return std::nullopt;
    p.NextIndex = index;
    p.Experiment = f[5] == "1";
    if (f.size() == 8) {
        p.DateCell = CellFromField(f[6]);
        p.LastCell = CellFromField(f[7]);
        if (!CellTextKeepable(p.DateCell) || !CellTextKeepable(p.LastCell)) return std::nullopt;
    }
    return p;
}

std::vector<TResumePoint> TResumeFile::Load() const {
    std::vector<TResumePoint> out;
    std::ifstream in(fPath, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto p = ParseResumeLine(line);
        if (!p) continue;
        // One line per serial: a later line replaces an earlier one.
        std::erase_if(out, [&](const TResumePoint& q) { return q.Serial == p->Serial; });
        out.push_back(std::move(*p));
    }
    return out;
}

bool TResumeFile::Save(const std::vector<TResumePoint>& points) const {
    if (points.empty()) {
        // The lock may have made an empty file where there was none: it goes as well.
        if (::unlink(fPath.c_str()) != 0 && errno != ENOENT) return false;
        return true;
    }
    std::string text;
    for (const auto& p : points)
        text += FormatResumeLine(p) + "\r\n";
    try {
        WriteWholeFile(fPath, text);
        return true;
    } catch (const EFileWrite&) {
        return false;
    }
}

std::optional<TResumePoint> TResumeFile::Find(const std::string& serial) const {
    for (auto& p : Load())
        if (p.Serial == serial) return p;
    return std::nullopt;
}

// Downloads in other processes may share the file: each change reads, changes and writes it
// under the file's lock, so that no one's line is lost.
bool TResumeFile::Put(const TResumePoint& p) try {
    TFileLock locked(fPath);
    auto points = Load();
    std::erase_if(points, [&](const TResumePoint& q) { return q.Serial == p.Serial; });
    points.push_back(p);
    return Save(points);
} catch (const EFileWrite&) {
    return false;
}

bool TResumeFile::Remove(const std::string& serial) try {
    // Nothing to remove from a file that is not there; no lock makes it.
    std::error_code ec;
    if (!std::filesystem::exists(fPath, ec)) return !ec;
    TFileLock locked(fPath);
    auto points = Load();
    const size_t before = points.size();
    std::erase_if(points, [&](const TResumePoint& q) { return q.Serial == serial; });
    if (points.size() == before && !points.empty()) return true;
    return Save(points);
} catch (const EFileWrite&) {
    return false;
}

} // namespace nuvar
