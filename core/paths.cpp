/*
 * Works out where the settings and data files live, from environment variables and the
 * executable's location. NUVAR_HOME comes first, then portable mode (the executable's folder),
 * then the XDG folders with fallbacks below HOME or /tmp. Nothing is cached: each call reads the
 * environment and the file system again, and Ensure creates the folder it returns.
 */
#include "core/paths.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace nuvar::Paths {

namespace {
std::string WithSlash(std::string p) {
    if (p.empty() || p.back() != '/') p += '/';
    return p;
}

std::string EnvDir(const char* var, const char* fallbackBelowHome) {
    // A variable that is set but empty is treated as unset.
    if (const char* v = std::getenv(var); v && *v) return WithSlash(v);
    const char* home = std::getenv("HOME");
    return WithSlash(std::string(home && *home ? home : "/tmp") + "/" + fallbackBelowHome);
}

std::string Ensure(const std::string& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec); // a failure shows later as an unwritable file
    return dir;
}

std::string HomeOverride() {
    const char* v = std::getenv("NUVAR_HOME");
    return v && *v ? WithSlash(v) : std::string();
}
} // namespace

std::string ExeDir() {
    std::error_code ec;
    // When /proc/self/exe cannot be read, the current directory stands in for the executable's
    // folder.
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return WithSlash(fs::current_path().string());
    return WithSlash(exe.parent_path().string());
}

bool PortableFolder(const std::string& exeDir) {
    std::error_code ec;
    // A share/nuvar folder beside the executable's folder marks an installed layout.
    if (fs::is_directory(fs::path(exeDir) / ".." / "share" / "nuvar", ec)) return false;
    return ::access(exeDir.c_str(), W_OK) == 0;
}

bool Portable() {
    return PortableFolder(ExeDir());
}

std::string ConfigDir() {
    if (auto h = HomeOverride(); !h.empty()) return Ensure(h);
    // The executable's folder already exists, so it is not passed through Ensure.
    if (Portable()) return ExeDir();
    return Ensure(EnvDir("XDG_CONFIG_HOME", ".config") + "nuvar/");
}

std::string DataDir() {
    if (auto h = HomeOverride(); !h.empty()) return Ensure(h);
    if (Portable()) return ExeDir();
    return Ensure(EnvDir("XDG_DATA_HOME", ".local/share") + "nuvar/");
}

std::string SettingsFile() {
    return ConfigDir() + "nuvar.ini";
}
std::string FirmwareDir() {
    return DataDir() + "fw/";
}
std::string ExceptionsFile() {
    return DataDir() + "Exceptions.txt";
}
std::string AppDataFile(const std::string& name) {
    return DataDir() + name;
}

std::string InAppFolder(const std::string& name) {
    // An empty or absolute name is returned unchanged.
    if (name.empty() || name.front() == '/') return name;
    return DataDir() + name;
}

} // namespace nuvar::Paths
