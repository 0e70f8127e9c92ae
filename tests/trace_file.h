// Reading back what the developer trace wrote to its file in a test.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace nuvar {

// The whole file; empty when there is none.
inline std::string TraceFileText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace nuvar
