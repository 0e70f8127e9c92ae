// monitor: the live values of the logger in contact, one line per sample, until Ctrl+C (or
// --count samples). The engine's monitoring loop takes the samples; --temperature makes it read
// the temperatures again before every sample, otherwise only the moisture or AD word is new.
#include "cli/commands.h"
#include "cli/engine_session.h"
#include "cli/record_out.h"

#include "core/datetime.h"
#include "core/format.h"
#include "engine/engine_host.h"
#include "engine/thr.h"
#include "store/settings.h"

#include <chrono>
#include <cstdio>
#include <iostream>

namespace nuvar::cli {

namespace {

using namespace std::chrono_literals;

struct TMonitorArgs {
    int period = 1000;
    bool temperature = false;
    bool json = false;
    int count = 0;   // 0: until Ctrl+C
    double wait = 0; // give up after this many seconds without a sample (0: never)
};

// The Utility graph's names: "T1", "T2", "T3" and "Humidity/AD". A channel the logger kind
// lacks (-200 and below) is left out.
std::string SampleLine(const TMonitorSample& s) {
    std::string line = FormatDateTime("yyyy-mm-dd hh:nn:ss", s.dateTime) + "  " + s.serial;
    const double t[3] = {s.t1, s.t2, s.t3};
    for (int i = 0; i < 3; ++i) {
        if (t[i] <= -200) continue;
        line += "  T" + std::to_string(i + 1) + " " +
                (t[i] == -100.0 ? std::string("not read") : FormatGeneral(t[i]) + " \u00B0C");
    }
    return line + "  Humidity/AD " + std::to_string(s.hum);
}

// time_s counts seconds from the start of the monitoring: it plots as it is and does not jump
// with the PC's clock or zone.
TJson SampleJson(const TMonitorSample& s) {
    TJson j;
    j["index"] = s.index;
    j["serial"] = s.serial;
    j["time_s"] = s.elapsedMs / 1000;
    j["t1"] = s.t1;
    j["t2"] = s.t2;
    j["t3"] = s.t3;
    j["hum"] = s.hum;
    // How old the temperatures are: they are read again only now and then.
    j["temperatures_age_s"] = s.seconds / 1000;
    return j;
}

int RunMonitor(const TMonitorArgs& a, const TCliContext& ctx) {
    if (a.period < 1 || a.period > 3600000)
        throw EUsageError("--period must be 1 to 3600000 milliseconds");
    if (a.count < 0) throw EUsageError("--count must not be negative");
    TIniLoad ini = ctx.iniFile.empty() ? TIniLoad() : TIniLoad(ctx.iniFile);
    TCommandSession s;
    Thr& thr = s.thr;
    TEngineHost& host = s.host;
    thr.SetLink(OpenAdapter(ctx.adapter, ini));
    TThrSettings set = EngineSettingsFromIni(ini);
    set.SamplePeriod = a.period;
    set.ShamraTemperature = a.temperature;
    // With the temperatures, the slow part comes back before each sample; without, the loop
    // stays in the fast part (any count above 1).
    set.ShamraCount = a.temperature ? a.period : 10;
    thr.SetSettings(set);
    thr.SetLoopType(ltHumLoop);
    WatchErrors(s);
    thr.Start();
    int printed = 0;
    auto lastSample = std::chrono::steady_clock::now();
    while (!gCancel) {
        host.Wait(20ms);
        if (AdapterMissing(thr, a.wait)) return 1;
        const auto samples = thr.TakeSamples();
        if (!samples.empty()) lastSample = std::chrono::steady_clock::now();
        if (a.wait > 0 &&
            std::chrono::steady_clock::now() - lastSample > std::chrono::duration<double>(a.wait)) {
            if (ReportAdapterMissing(thr)) return 1;
            std::cerr << "No sample within " << a.wait << " s\n";
            return 1;
        }
        for (const TMonitorSample& sample : samples) {
            std::cout << (a.json ? SampleJson(sample).dump() : SampleLine(sample)) << std::endl;
            if (a.count > 0 && ++printed >= a.count) return 0;
        }
        if (thr.Finished()) return EngineStopped(s);
    }
    return 0;
}

} // namespace

void AddMonitorCommand(CLI::App& app, TCliContext& ctx) {
    auto args = std::make_shared<TMonitorArgs>();
    auto* m = app.add_subcommand(
        "monitor", "Live values of the logger in contact, one line per sample, until Ctrl+C");
    m->add_option("--period", args->period, "Milliseconds between two samples (default 1000)");
    m->add_flag("--temperature", args->temperature,
                "Read the temperatures again for every sample, not only the moisture/AD word");
    m->add_option("--count", args->count, "Stop after this many samples");
    m->add_option("--wait", args->wait,
                  "Give up after this many seconds without a sample; an adapter plugged in "
                  "meanwhile is used (without --wait a missing adapter "
                  "ends the command at once)")
        ->check(Seconds());
    m->add_flag("--json", args->json, "One JSON object per sample");
    m->add_option("--adapter", ctx.adapter, "Adapter link: d2xx, com:N or sim[:SCENARIO]");
    m->callback([args, &ctx] { ctx.exitCode = Guarded([&] { return RunMonitor(*args, ctx); }); });
}

} // namespace nuvar::cli
