// The update descriptor and the end-of-life file "bom.sha". The first line of the input is read
// as a descriptor and as a bom file at once; the version order is checked on the words found.
#include "engine/update.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace nuvar;

namespace {

// One scratch file for the whole run: the bom reader takes a file name.
const std::string& BomPath() {
    static const std::string path = [] {
        char name[] = "/tmp/nuvar_bom_fuzz_XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) std::abort();
        close(fd);
        std::atexit([] { std::remove(BomPath().c_str()); });
        return std::string(name);
    }();
    return path;
}

bool LowerHex64(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    TUpdateDescriptor d;
    std::string why;
    if (ParseUpdateDescriptor(text, d, why)) {
        bool ok = false;
        CompareVersions(d.version, "0", &ok);
        if (!ok) __builtin_trap();
        for (const auto& f : d.files) {
            // Nothing the server names may lead outside the application folder.
            if (!ValidUpdatePath(f.path) || !LowerHex64(f.sha256)) __builtin_trap();
            if (f.path.empty() || f.path[0] == '/') __builtin_trap();
            for (size_t i = 0; i <= f.path.size();) {
                const size_t slash = std::min(f.path.find('/', i), f.path.size());
                const std::string_view part = std::string_view(f.path).substr(i, slash - i);
                if (part == "." || part == "..") __builtin_trap();
                i = slash + 1;
            }
        }
    } else if (why.empty()) {
        __builtin_trap(); // a refusal always says why
    }

    // Version order on the words of the input: antisymmetric and reflexive.
    std::vector<std::string_view> words;
    for (size_t i = 0; i < text.size() && words.size() < 8;) {
        const size_t end = text.find_first_of(" \r\n;=", i);
        const size_t stop = end == std::string_view::npos ? text.size() : end;
        if (stop > i) words.push_back(text.substr(i, stop - i));
        i = stop + 1;
    }
    for (auto a : words)
        for (auto b : words) {
            bool okA = false, okB = false;
            const int ab = CompareVersions(a, b, &okA);
            const int ba = CompareVersions(b, a, &okB);
            if (okA != okB) __builtin_trap();
            if (okA && (ab > 0) != (ba < 0)) __builtin_trap();
            if (okA && a == b && ab != 0) __builtin_trap();
        }

    if (FILE* f = std::fopen(BomPath().c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    for (const auto& [major, minor] : {std::pair{1, 60}, std::pair{1, 62}, std::pair{2, 0}}) {
        rBom b;
        if (ReadBomFile(BomPath(), major, minor, b)) {
            if (b.major != major || b.minor != minor) __builtin_trap();
            if (!std::isfinite(b.tWarning) || !std::isfinite(b.tEol)) __builtin_trap();
        }
    }
    return 0;
}
