// Scratch folders and data files for the viewer tests.
#pragma once

#include "core/datetime.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace viewer_test {

// A fresh folder under the system's temporary folder, removed at the end of the test.
class TScratch {
public:
    TScratch() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "nuvar-viewer-XXXXXX").string();
        fPath = ::mkdtemp(tmpl.data());
    }
    ~TScratch() {
        std::error_code ec;
        std::filesystem::remove_all(fPath, ec);
    }
    TScratch(const TScratch&) = delete;
    TScratch& operator=(const TScratch&) = delete;

    std::string Path() const { return fPath; }
    std::string File(const std::string& name) const { return fPath + "/" + name; }
    std::string Write(const std::string& name, const std::string& content) const {
        const std::string p = File(name);
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    std::string WriteLines(const std::string& name, const std::vector<std::string>& lines) const {
        std::string content;
        for (const auto& l : lines)
            content += l + "\r\n";
        return Write(name, content);
    }

private:
    std::string fPath;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(l);
    }
    return lines;
}

// Quarter-hour data lines as the data module writes them, from the given start; the line
// builder gets the index and the date-time.
inline std::vector<std::string>
Series(int count, nuvar::TDateTime start, double stepDays,
       const std::function<std::string(int, nuvar::TDateTime)>& line) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i)
        lines.push_back(line(i, start + i * stepDays));
    return lines;
}

inline constexpr double kQuarter = 15.0 / 1440.0;

} // namespace viewer_test
