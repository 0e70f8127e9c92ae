// `nuvar-cli validate` of large data files: its time and its peak memory (the child's maximum
// resident set), against reading the file's bytes alone. Files: half and a whole logger memory
// (262144 and 524288 quarter-hour records) to show that memory grows linearly, and a file of
// millions of lines with one time stamp (every line but the first a duplicate).
//   validate_bench [--equal N] [--keep]
// --equal sets the lines of the one-time-stamp file (default 3300000); --keep leaves the files.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Quarter-hour lines from 1 January 2010 as the data module writes them; with `equal` every
// line has the first time stamp.
void WriteFile(const std::string& path, long lines, bool equal) {
    std::ofstream out(path, std::ios::binary);
    std::string buf;
    buf.reserve(1 << 20);
    char line[128];
    for (long i = 0; i < lines; ++i) {
        const long minutes = equal ? 0 : i * 15;
        const long day = minutes / 1440;
        // Days from 2010-01-01 into a date (no month lengths needed beyond a simple walk).
        static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        int y = 2010, m = 0;
        long d = day;
        for (;;) {
            const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
            const int len = kDays[m] + (m == 1 && leap ? 1 : 0);
            if (d < len) break;
            d -= len;
            if (++m == 12) {
                m = 0;
                ++y;
            }
        }
        const double swing = std::sin(static_cast<double>(i) / 96.0 * 2 * M_PI);
        const int n = std::snprintf(
            line, sizeof line, "%ld;%04d.%02d.%02ld %02ld:%02ld;4;%.4f;%.4f;%.4f;%ld;202;0;\r\n", i,
            y, m + 1, d + 1, minutes / 60 % 24, minutes % 60, 12 + 8 * swing, 11 + 4 * swing,
            10 + 1.5 * swing, 1500 + i % 600);
        buf.append(line, static_cast<size_t>(n));
        if (buf.size() > (1 << 20) - 256) {
            out << buf;
            buf.clear();
        }
    }
    out << buf;
}

double ReadBytesMs(const std::string& path) {
    const auto t0 = std::chrono::steady_clock::now();
    std::ifstream in(path, std::ios::binary);
    std::vector<char> b(1 << 20);
    size_t sum = 0;
    while (in.read(b.data(), static_cast<std::streamsize>(b.size())) || in.gcount() > 0)
        sum += static_cast<size_t>(in.gcount());
    const auto t1 = std::chrono::steady_clock::now();
    if (sum == 0) std::fprintf(stderr, "%s is empty\n", path.c_str());
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

struct TRun {
    int status = -1;
    double ms = 0;
    double peakMb = 0;
};

// nuvar-cli validate FILE in a child, its output thrown away.
TRun Validate(const std::string& cli, const std::string& file, const std::string& home) {
    TRun r;
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("NUVAR_HOME", home.c_str(), 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(cli.c_str(), cli.c_str(), "validate", file.c_str(), "--now", "2030-01-01T00:00:00",
                "--mode", "1", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    rusage use{};
    ::wait4(pid, &status, 0, &use);
    const auto t1 = std::chrono::steady_clock::now();
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    r.peakMb = static_cast<double>(use.ru_maxrss) / 1024.0;
    return r;
}

} // namespace

int main(int argc, char** argv) {
    long equal = 3300000;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--equal") == 0 && i + 1 < argc)
            equal = std::strtol(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--keep") == 0)
            keep = true;
    }
    const std::string cli = NUVAR_CLI_PATH;
    const fs::path dir =
        fs::temp_directory_path() / ("nuvar-validate-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "home");

    struct TFile {
        const char* what;
        long lines;
        bool equal;
        double targetMb; // 0: none
    };
    const TFile files[] = {
        {"half memory", 262144, false, 300},
        {"full memory", 524288, false, 300},
        {"one time stamp", equal, true, 0},
    };
    std::printf("%-16s %9s %9s %10s %10s %8s %10s %s\n", "file", "lines", "MB", "read ms",
                "validate", "ratio", "peak MB", "bytes/line");
    int failed = 0;
    for (const TFile& f : files) {
        const std::string path = (dir / ("data_92170001_" + std::to_string(f.lines) +
                                         (f.equal ? "_equal" : "") + ".csv"))
                                     .string();
        WriteFile(path, f.lines, f.equal);
        const double mb = static_cast<double>(fs::file_size(path)) / 1048576.0;
        const double readMs = ReadBytesMs(path);
        const TRun r = Validate(cli, path, (dir / "home").string());
        const bool over = f.targetMb > 0 && r.peakMb >= f.targetMb;
        std::printf("%-16s %9ld %9.1f %10.1f %10.1f %8.1f %10.1f %8.1f%s%s\n", f.what, f.lines, mb,
                    readMs, r.ms, r.ms / std::max(readMs, 0.001), r.peakMb,
                    r.peakMb * 1048576.0 / static_cast<double>(f.lines),
                    f.targetMb > 0 ? (over ? "  OVER the target of 300 MB" : "  (target < 300 MB)")
                                   : "",
                    r.status == 0 || r.status == 1 ? "" : "  (nuvar-cli failed)");
        if (over || (r.status != 0 && r.status != 1)) ++failed;
    }
    if (!keep) fs::remove_all(dir);
    return failed == 0 ? 0 : 1;
}
