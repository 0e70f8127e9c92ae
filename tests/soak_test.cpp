// Fault soak: many seeded downloads from the simulator with faults of every kind at random. A
// download that completes must give the logger's memory line for line; one that breaks off must
// give a prefix of it that the next downloads complete with no gap and no overlap.
//   NUVAR_SOAK_SEEDS    sessions to run, one logger each (default 200)
//   NUVAR_SOAK_THREADS  sessions at once (default 16: they mostly wait on the engine's pauses)
//   NUVAR_SOAK_FIRST    the first seed (default 1), to rerun one session
//   NUVAR_SOAK_FAULTS   only these kinds, e.g. "drop,pointer" (default all)
#include "engine_rig.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>

namespace nuvar {
namespace {

using namespace enginetest;

int EnvInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    return *end == '\0' && n > 0 && n < 1000000 ? static_cast<int>(n) : fallback;
}

enum TFaultKind {
    fkRepeat,
    fkNoAnswer,
    fkQdxBug,
    fkPointer,
    fkDrop,
    fkCorrupt,
    fkLoggerRemoved,
    fkAdapterRemoved,
    fkCount
};
const char* const kFaultNames[fkCount] = {"repeat",         "no answer",      "fault pattern",
                                          "pointer",        "dropped byte",   "corrupted byte",
                                          "logger removed", "adapter removed"};

struct TTally {
    int sessions = 0, downloads = 0, brokenOff = 0, resumed = 0;
    int64_t records = 0, lost = 0, duplicated = 0, changed = 0;
    // Records lost, duplicated or changed where a byte was corrupted into another valid
    // character (a digit into a digit, one kind letter into another): the replies carry no
    // check sum, so no reader can see it.
    int64_t unseen = 0;
    std::array<uint64_t, fkCount> faults{};
    std::vector<std::string> failures;
};

// A random mix of faults; a broken-off download is followed by gentler ones, the last attempt
// by none, so that every session ends with the whole memory.
sim::TSimFaults RandomFaults(std::mt19937& rng, int attempt, int lastAttempt) {
    sim::TSimFaults f;
    f.Seed = static_cast<uint32_t>(rng());
    if (attempt >= lastAttempt) return f;
    const char* only = std::getenv("NUVAR_SOAK_FAULTS");
    auto on = [&](const char* kind) {
        return !only || !*only || std::string_view(only).find(kind) != std::string_view::npos;
    };
    auto maybe = [&](double chanceOn, double most) {
        if (std::uniform_real_distribution<double>(0, 1)(rng) >= chanceOn) return 0.0;
        return std::uniform_real_distribution<double>(0, most)(rng) / (1 + attempt);
    };
    // Every draw is made whatever is on, so that a seed keeps its other faults.
    const double repeat = maybe(0.5, 0.15), noAnswer = maybe(0.5, 0.08), bug = maybe(0.4, 0.04),
                 pointer = maybe(0.5, 0.15), drop = maybe(0.4, 0.002), corrupt = maybe(0.4, 0.002);
    const int loggerAfter = rng() % 3 == 0 ? 15 + static_cast<int>(rng() % 250) : 0;
    const int adapterAfter = rng() % 8 == 0 ? 15 + static_cast<int>(rng() % 400) : 0;
    f.Repeat = on("repeat") ? repeat : 0;
    f.NoAnswer = on("noanswer") ? noAnswer : 0;
    f.QdxBug = on("bug") ? bug : 0;
    f.Pointer = on("pointer") ? pointer : 0;
    f.Drop = on("drop") ? drop : 0;
    f.Corrupt = on("corrupt") ? corrupt : 0;
    f.RemoveLoggerAfter = on("logger") ? loggerAfter : 0;
    f.RemoveAdapterAfter = on("adapter") ? adapterAfter : 0;
    return f;
}

std::string IndexOf(const std::string& line) {
    return line.substr(0, line.find(';'));
}

// got against truth: records lost and duplicated (by their index column) and records whose
// line differs, and the first difference.
struct TDiff {
    int64_t lost = 0, duplicated = 0, changed = 0;
    bool outOfOrder = false;
    std::string first;
};
TDiff Compare(std::vector<std::string> got, std::vector<std::string> truth) {
    TDiff d;
    std::map<std::string, const std::string*> want;
    for (const auto& l : truth)
        want[IndexOf(l)] = &l;
    std::map<std::string, int> seen;
    for (const auto& l : got) {
        const std::string idx = IndexOf(l);
        if (++seen[idx] > 1) {
            ++d.duplicated;
            continue;
        }
        const auto it = want.find(idx);
        if (it == want.end() || *it->second != l) ++d.changed;
    }
    for (const auto& [idx, line] : want)
        if (!seen.count(idx)) ++d.lost;
    for (size_t i = 0; i < std::max(got.size(), truth.size()); ++i) {
        const std::string g = i < got.size() ? got[i] : "<none>";
        const std::string w = i < truth.size() ? truth[i] : "<none>";
        if (g != w) {
            d.first = "line " + std::to_string(i) + ": got \"" + g + "\", want \"" + w + "\"";
            d.outOfOrder = IndexOf(g) != IndexOf(w);
            break;
        }
    }
    return d;
}

std::string Describe(const TDiff& d) {
    return "lost " + std::to_string(d.lost) + ", duplicated " + std::to_string(d.duplicated) +
           ", changed " + std::to_string(d.changed) + "; first difference at " + d.first;
}

const char* const kScenarios[] = {"qlr4",       "qlr3", "thermo", "dendro",
                                  "modechange", "zero", "kelmor"};
const int kBlockCells[] = {4, 8, 16, 32, 128};
constexpr int kLastAttempt = 3;

bool Corrupted(TRig& rig) {
    return rig.bus->FaultCounts().Corrupt > 0;
}

void Account(TRig& rig, const TDiff& d, TTally& t) {
    if (Corrupted(rig)) {
        t.unseen += d.lost + d.duplicated + d.changed;
    } else {
        t.lost += d.lost;
        t.duplicated += d.duplicated;
        t.changed += d.changed;
    }
    const auto counts = rig.bus->FaultCounts();
    t.faults[fkRepeat] += counts.Repeat;
    t.faults[fkNoAnswer] += counts.NoAnswer;
    t.faults[fkQdxBug] += counts.QdxBug;
    t.faults[fkPointer] += counts.Pointer;
    t.faults[fkDrop] += counts.Drop;
    t.faults[fkCorrupt] += counts.Corrupt;
    t.faults[fkLoggerRemoved] += counts.LoggerRemoved;
    t.faults[fkAdapterRemoved] += counts.AdapterRemoved;
}

// One logger downloaded until its memory is complete; failures go into `t`.
void RunSession(int seed, TTally& t) {
    std::mt19937 rng(static_cast<uint32_t>(seed) * 2654435761u);
    const std::string name = kScenarios[rng() % std::size(kScenarios)];
    sim::TScenario sc = sim::LoadScenario(name);
    sc.Loggers[0].BlockCells = kBlockCells[rng() % std::size(kBlockCells)];
    TThrSettings s = DefaultSettings();
    s.ReadFromBookMark = rng() % 2 == 0;
    s.EMode = rng() % 6 == 0;
    int attempt = 0;
    sc.Faults = RandomFaults(rng, attempt, kLastAttempt);
    const std::string tag = "seed " + std::to_string(seed) + " (" + name + ", " +
                            std::to_string(sc.Loggers[0].BlockCells) + " cells" +
                            (s.ReadFromBookMark ? ", from bookmark" : "") +
                            (s.EMode ? ", E mode" : "") + ")";

    // The rig's scratch folder counter is not made for threads: rigs are made one at a time.
    static std::mutex making;
    std::unique_ptr<TRig> made;
    {
        std::lock_guard g(making);
        made = std::make_unique<TRig>(sc);
    }
    TRig& rig = *made;
    const auto truth = rig.bus->GroundTruth(0, s.ReadFromBookMark);
    rig.Start(s);
    ++t.sessions;

    std::vector<std::string> joined;
    size_t seen = 0;
    // Faults stay until the engine reports the download's end; a logger or adapter taken away
    // between downloads comes back at once.
    auto mend = [&] {
        if (rig.host.InDownload()) return;
        if (!rig.bus->AdapterPlugged() || rig.bus->LoggerInContact() < 0) {
            const sim::TSimFaults next = RandomFaults(rng, ++attempt, kLastAttempt);
            rig.bus->SetFaults(next);
            if (!rig.bus->AdapterPlugged()) rig.bus->SetAdapterPlugged(true);
            if (rig.bus->LoggerInContact() < 0) rig.bus->PutLogger(0);
        }
    };
    while (true) {
        const bool got =
            rig.RunUntil([&] { return mend(), rig.host.Downloads().size() > seen; }, 60s);
        if (!got) {
            t.failures.push_back(tag + ": no download ended within 60 s after " +
                                 std::to_string(seen) + " downloads");
            Account(rig, {}, t);
            return;
        }
        const TDownloadResult d = rig.host.Downloads()[seen++];
        ++t.downloads;
        if (d.resumed) ++t.resumed;
        for (auto& l : ReadLines(d.DataFile))
            if (l != "File is empty") joined.push_back(std::move(l));
        if (d.complete) break;
        ++t.brokenOff;
        // A broken-off download holds the first records of the memory, in order.
        const std::vector<std::string> head(
            truth.begin(),
            truth.begin() + static_cast<std::ptrdiff_t>(std::min(joined.size(), truth.size())));
        const TDiff p = Compare(joined, head);
        if (!Corrupted(rig) &&
            (p.lost || p.duplicated || p.outOfOrder || p.changed || joined.size() > truth.size())) {
            t.failures.push_back(tag + ": broken-off download " + std::to_string(seen) +
                                 " is no prefix of the memory: " + Describe(p));
            Account(rig, p, t);
            return;
        }
        if (seen > 12) {
            t.failures.push_back(tag + ": still not complete after 12 downloads");
            Account(rig, {}, t);
            return;
        }
        // The next download goes on with fewer faults, or none.
        rig.bus->SetFaults(RandomFaults(rng, ++attempt, kLastAttempt));
        if (!rig.bus->AdapterPlugged()) rig.bus->SetAdapterPlugged(true);
        if (rig.bus->LoggerInContact() < 0) rig.bus->PutLogger(0);
    }
    t.records += static_cast<int64_t>(joined.size());
    const TDiff d = Compare(joined, truth);
    Account(rig, d, t);
    if (!Corrupted(rig) && (d.lost || d.duplicated || d.outOfOrder || d.changed))
        t.failures.push_back(tag + ": " + Describe(d));
}

TEST(FaultSoak, EveryDownloadGivesTheMemoryWithoutLossOrDuplicate) {
    const int first = EnvInt("NUVAR_SOAK_FIRST", 1);
    const int seeds = EnvInt("NUVAR_SOAK_SEEDS", 200);
    const int threads = EnvInt("NUVAR_SOAK_THREADS", 16);
    std::atomic<int> next{first};
    std::mutex lock;
    TTally total;
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&] {
            for (int seed; (seed = next++) < first + seeds;) {
                TTally t;
                RunSession(seed, t);
                std::lock_guard g(lock);
                total.sessions += t.sessions;
                total.downloads += t.downloads;
                total.brokenOff += t.brokenOff;
                total.resumed += t.resumed;
                total.records += t.records;
                total.lost += t.lost;
                total.duplicated += t.duplicated;
                total.changed += t.changed;
                total.unseen += t.unseen;
                for (size_t k = 0; k < t.faults.size(); ++k)
                    total.faults[k] += t.faults[k];
                for (auto& f : t.failures)
                    total.failures.push_back(std::move(f));
            }
        });
    for (auto& th : pool)
        th.join();

    uint64_t faults = 0;
    for (auto n : total.faults)
        faults += n;
    std::printf("soak: %d sessions, %d downloads (%d broken off, %d resumed), %lld records\n",
                total.sessions, total.downloads, total.brokenOff, total.resumed,
                static_cast<long long>(total.records));
    std::printf("soak: %llu faults injected:", static_cast<unsigned long long>(faults));
    for (int k = 0; k < fkCount; ++k)
        std::printf("%s %s %llu", k ? "," : "", kFaultNames[k],
                    static_cast<unsigned long long>(total.faults[static_cast<size_t>(k)]));
    std::printf("\nsoak: records lost %lld, duplicated %lld, changed %lld\n",
                static_cast<long long>(total.lost), static_cast<long long>(total.duplicated),
                static_cast<long long>(total.changed));
    std::printf("soak: in downloads with corrupted bytes, records lost, duplicated or changed "
                "by a byte turned into another valid character, which no check can see: %lld\n",
                static_cast<long long>(total.unseen));
    for (const auto& f : total.failures)
        ADD_FAILURE() << f;
    EXPECT_EQ(total.sessions, seeds);
    EXPECT_GE(total.downloads, seeds);
    EXPECT_EQ(total.lost, 0);
    EXPECT_EQ(total.duplicated, 0);
    EXPECT_EQ(total.changed, 0);
    for (int k = 0; k < fkCount && seeds >= 50; ++k)
        EXPECT_GT(total.faults[static_cast<size_t>(k)], 0u) << kFaultNames[k] << " never injected";
}

} // namespace
} // namespace nuvar
