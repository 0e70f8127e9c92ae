/*
 * Keeps the one process-wide trace sink. An atomic state says whether the sink is not yet chosen,
 * off or on, and a mutex guards the FILE pointer that lines go to. While the state is not chosen,
 * the first TraceOn or TraceLine reads the target from the environment under the lock.
 * SetTraceTarget and StartTrace can replace the sink at any time. TraceLine builds its whole line
 * before it takes the lock, so only the write and the flush wait for other threads.
 */
#include "core/trace.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace nuvar {

namespace {

// Constant-initialised, so tracing works during static construction and destruction too.
constexpr int kNotChosen = -1;
// Stored with release only after gOut has changed under gLock. Outside the lock it is a hint,
// which is why TraceLine checks gOut again under the lock.
std::atomic<int> gState{kNotChosen}; // kNotChosen, 0 off, 1 on
std::mutex gLock;
std::FILE* gOut = nullptr; // under gLock; stderr or a file of ours

bool IsOff(std::string_view t) {
    return t.empty() || t == "0";
}

bool IsStderr(std::string_view t) {
    return t == "1" || t == "stderr";
}

// Caller holds gLock.
bool OpenLocked(std::string_view target, std::string* error) {
    // Any switch drops the old sink first, so a failed open leaves tracing off rather than writing
    // to the old file; stderr is never closed.
    if (gOut && gOut != stderr) std::fclose(gOut);
    gOut = nullptr;
    bool ok = true;
    if (IsStderr(target)) {
        gOut = stderr;
    } else if (!IsOff(target)) {
        const std::string path(target);
        // "a" appends to what is there; "e" is the glibc flag that opens the file close-on-exec.
        gOut = std::fopen(path.c_str(), "ae");
        if (!gOut) {
            ok = false;
            if (error) *error = "Cannot open the trace file " + path + ": " + std::strerror(errno);
        }
    }
    // 1 only when a sink exists: an off target and a failed open both store 0, so the environment
    // is never read again after that.
    gState.store(gOut ? 1 : 0, std::memory_order_release);
    return ok;
}

int ChooseFromEnvironment() {
    std::lock_guard guard(gLock);
    // Another thread, or SetTraceTarget, may have chosen while this one waited for the lock; then
    // that choice stands.
    int s = gState.load(std::memory_order_acquire);
    if (s != kNotChosen) return s;
    std::string error;
    if (!OpenLocked(TraceTargetFromEnvironment(), &error))
        std::fprintf(stderr, "%s; no trace written\n", error.c_str());
    return gState.load(std::memory_order_acquire);
}

void AppendStamp(std::string& line) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    // The milliseconds within the second: an epoch count of 1234567 ms gives 567.
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms));
    line += buf;
}

} // namespace

std::string_view EnumName(TTraceSource v) {
    switch (v) {
    case tsLink:
        return "link";
    case tsEngine:
        return "engine";
    case tsSim:
        return "sim";
    }
    return "?";
}

bool TraceOn() {
    int s = gState.load(std::memory_order_acquire);
    if (s == kNotChosen) s = ChooseFromEnvironment();
    return s > 0;
}

void TraceLine(TTraceSource source, std::string_view text) {
    if (!TraceOn()) return;
    std::string line;
    line.reserve(text.size() + 40);
    AppendStamp(line);
    const std::string_view name = EnumName(source);
    line += name;
    // Pads the name to seven columns: "sim" gets 4 blanks, "link" 3, "engine" 1. A name of seven
    // or more letters still gets one.
    line.append(name.size() < 7 ? 7 - name.size() : 1, ' '); // sources line up
    for (const char c : text) {
        if (c == '\r')
            line += "\\r";
        else if (c == '\n')
            line += "\\n";
        else
            line += c;
    }
    line += '\n';
    std::lock_guard guard(gLock);
    // The sink may have been switched off between TraceOn and taking the lock.
    if (!gOut) return;
    std::fwrite(line.data(), 1, line.size(), gOut);
    // Flushed per line: the trace is read when something went wrong, crashes included.
    std::fflush(gOut);
}

bool SetTraceTarget(std::string_view target, std::string* error) {
    std::lock_guard guard(gLock);
    return OpenLocked(target, error);
}

std::string TraceTargetFromEnvironment(const TEnvLookUp& lookUp) {
    for (const char* name : {"NUVAR_TRACE", "NUVAR_SIM_TRACE", "NUVAR_ENGINE_TRACE"}) {
        // The first name with a non-empty value wins; an empty value counts as unset and the next
        // name is tried.
        const char* v = lookUp ? lookUp(name) : std::getenv(name);
        if (v && *v) return v;
    }
    return {};
}

std::string ChooseTraceTarget(std::string_view option, std::string_view setting,
                              const TEnvLookUp& lookUp) {
    if (!option.empty()) return std::string(option);
    if (std::string env = TraceTargetFromEnvironment(lookUp); !env.empty()) return env;
    return std::string(setting);
}

bool StartTrace(std::string_view option, std::string_view setting, std::string* error) {
    return SetTraceTarget(ChooseTraceTarget(option, setting), error);
}

} // namespace nuvar
