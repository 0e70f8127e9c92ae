// One engine with its host over a simulated bus, in a scratch folder of its own (data files and
// the file of broken-off downloads), for the engine tests.
#pragma once

#include "core/text.h"
#include "engine/engine_host.h"
#include "engine/session.h"
#include "engine/thr.h"
#include "link/sim_transport.h"
#include "sim/logger.h"
#include "sim/sim_bus.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace nuvar::enginetest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        out.push_back(l);
    }
    return out;
}

// Settings as the settings file's defaults give them to the engine.
inline TThrSettings DefaultSettings() {
    TThrSettings s;
    s.ShowMicro = true;
    s.MicroInter = 1279;
    return s;
}

// The lines a data file of these records holds.
inline std::vector<std::string> Expected(const std::vector<std::string>& truth) {
    if (truth.empty()) return {"File is empty"};
    return truth;
}

// A folder removed with everything in it at the end of the test.
class TScratch {
public:
    explicit TScratch(const std::string& tag) {
        path = fs::temp_directory_path() /
               ("nuvar_" + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(++sCount));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TScratch() { fs::remove_all(path); }
    TScratch(const TScratch&) = delete;
    TScratch& operator=(const TScratch&) = delete;

    static inline std::atomic<int> sCount = 0;
    fs::path path;
};

class TRig {
public:
    // resumeFile: where broken-off downloads are remembered; empty: in the rig's own folder.
    explicit TRig(sim::TScenario sc, size_t queueSize = 2000, const std::string& resumeFile = {})
        : bus(std::make_shared<sim::TSimBus>(TimerAt1Ms(std::move(sc)))), scratch("engine"),
          session(queueSize) {
        dir = scratch.path;
        dm.SetSaveFolder(dir.string());
        thr.SetLink(std::make_unique<TSim>(bus));
        thr.SetResumeFile(resumeFile.empty() ? (dir / "resume.txt").string() : resumeFile);
        host.OnEvent = [this](const TBar& b) {
            if (b.typ == tLog) {
                states.push_back(b.devState);
                messages.push_back(b.msg);
            }
            if (sTrace && b.typ == tLog)
                std::fprintf(stderr, "event %s %s\n", std::string(EnumName(b.devState)).c_str(),
                             b.msg.c_str());
        };
    }
    TRig(const TRig&) = delete;
    TRig& operator=(const TRig&) = delete;

    void Start(const TThrSettings& s) {
        thr.SetSettings(s);
        thr.Start();
    }

    // Runs the host until pred holds; false on time-out.
    bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s,
                  std::chrono::milliseconds pause = 0ms) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (pause.count() > 0) std::this_thread::sleep_for(pause);
            host.Wait(20ms);
            if (pred()) return true;
        }
        return false;
    }
    bool WaitDownloads(size_t n, std::chrono::milliseconds pause = 0ms) {
        return RunUntil([&] { return host.Downloads().size() >= n; }, 30s, pause);
    }
    int Count(TDevState s) const {
        return static_cast<int>(std::count(states.begin(), states.end(), s));
    }
    bool SawMessage(const std::string& prefix) const {
        return std::any_of(messages.begin(), messages.end(),
                           [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
    }
    uint32_t Bookmark() {
        uint32_t b = 0;
        bus->WithLogger(0, [&](sim::TSimLogger& l) { b = l.Bookmark(); });
        return b;
    }
    uint32_t End() {
        uint32_t b = 0;
        bus->WithLogger(0, [&](sim::TSimLogger& l) { b = l.EndPointer(); });
        return b;
    }

    // A timed test runs the chip's latency timer at 1 ms, as the link sets it on open, so that it
    // does not wait for the 16 ms of a chip nobody configured.
    static sim::TScenario TimerAt1Ms(sim::TScenario sc) {
        sc.Timing.LatencyTimerMs = 1;
        return sc;
    }

    // The engine's own lines reach the developer trace, which this variable switches on too.
    static inline bool sTrace = std::getenv("NUVAR_ENGINE_TRACE") != nullptr;
    std::shared_ptr<sim::TSimBus> bus;
    TScratch scratch;
    fs::path dir;
    TEngineSession session;
    Tdmd& dm = session.dm;
    BoundedQueue<TMereni>& bct = session.bct;
    BoundedQueue<TBar>& bar = session.bar;
    Thr& thr = session.thr;
    TEngineHost& host = session.host;
    std::vector<TDevState> states;
    std::vector<std::string> messages;
};

} // namespace nuvar::enginetest
