// info and download: the engine's identify-and-download loop on the command line. Both wait for
// a logger on the chosen adapter; info prints what the engine learnt about it and changes
// nothing on the logger, download saves its memory into a data file, logger after logger as
// the main window does, until Ctrl+C (the Esc of the window).
#include "cli/commands.h"
#include "cli/record_out.h"

#include "core/datetime.h"
#include "core/format.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/engine_host.h"
#include "engine/thr.h"
#include "link/link.h"
#include "link/sim_transport.h"
#include "sim/sim_bus.h"
#include "store/settings.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>

namespace nuvar::cli {

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

struct EUsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "d2xx", "com:N", "sim[:SCENARIO]"; empty: the settings' simulator, else their port.
std::unique_ptr<TVirt> OpenAdapter(const std::string& choice, const TIniLoad& ini) {
    TLinkConfig config;
    config.D2xxLibrary = ini.D2xxLibrary;
    config.ComDevice = ini.ComDevice;
    std::string c = choice;
    if (c.empty() && !ini.Simulator.empty()) c = "sim:" + ini.Simulator;
    if (c.empty()) return CreateLink(ini.ComPort, config);
    if (c == "d2xx") return CreateLink(-1, config);
    if (c.rfind("com:", 0) == 0) {
        int port = 0;
        if (!TryParseInt(c.substr(4), port) || port < 0)
            throw EUsageError("--adapter com:N needs a port number, not \"" + c.substr(4) + "\"");
        return CreateLink(port, config);
    }
    if (c == "sim" || c.rfind("sim:", 0) == 0) {
        const std::string scenario = c.size() > 4 ? c.substr(4) : "demo";
        std::shared_ptr<sim::TSimBus> bus;
        try {
            bus = sim::TSimBus::FromName(scenario);
        } catch (const std::exception& e) {
            throw EUsageError(e.what());
        }
        return std::make_unique<TSim>(bus, config);
    }
    throw EUsageError("--adapter must be d2xx, com:N or sim[:SCENARIO], not \"" + c + "\"");
}

TJson InfoJson(const TMereni& m) {
    TJson j = ToJson(m);
    j["Adapter"] = m.Adapter;
    j["DeviceName"] = m.DeviceName;
    j["fw"] = m.fw;
    j["sub"] = m.sub;
    j["hw"] = m.hw;
    j["striska"] = m.striska;
    j["blocked"] = m.blocked;
    j["fMode"] = m.fMode;
    j["Modes"] = m.Modes;
    j["DiodeSet"] = m.DiodeSet;
    j["Battery"] = m.Battery;
    j["CapUsed"] = m.CapUsed;
    j["CapBook"] = m.CapBook;
    j["iCount"] = m.iCount;
    j["ADVal"] = m.ADVal;
    j["APCDate"] = DateTimeJson(m.APCDate);
    j["APCDays"] = m.APCDays;
    j["APCYears"] = m.APCYears;
    j["Is97"] = m.Is97;
    j["St97s"] = m.St97s;
    return j;
}

// The engine with its host, its data module and its queues.
struct TSession {
    Tdmd dm;
    BoundedQueue<TMereni> bct{2000};
    BoundedQueue<TBar> bar{2000};
    Thr thr{dm};
    TEngineHost host{thr, dm, bct, bar};
    ~TSession() { thr.Shutdown(); }
};

void SetUpDataModule(Tdmd& dm, const TIniLoad& ini, const std::string& saveFolder) {
    std::string folder = saveFolder.empty() ? ini.SaveFolder : saveFolder;
    if (!folder.empty() && folder.front() != '/') {
        std::error_code ec;
        const auto abs = std::filesystem::absolute(folder, ec);
        if (!ec) folder = abs.string();
    }
    if (folder.empty()) folder = Paths::DataDir();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!std::filesystem::is_directory(folder, ec))
        throw std::runtime_error("Cannot use the save folder " + folder);
    dm.SetSaveFolder(folder);
    dm.SetLogFolder(ini.LogFolder);
    dm.SetFileMask(ini.FileMask);
    dm.SetDateTimeFormat(ini.DateTimeFormat);
    dm.SetDateTimeFormatKelmor(ini.DateTimeFormatKelmor);
    dm.SetFloatSeparator(ini.FloatSeparator);
}

struct TInfoArgs {
    bool json = false;
    double wait = 0;
};

int RunInfo(const TInfoArgs& a, const TCliContext& ctx) {
    TIniLoad ini = ctx.iniFile.empty() ? TIniLoad() : TIniLoad(ctx.iniFile);
    TSession s;
    s.thr.SetLink(OpenAdapter(ctx.adapter, ini));
    s.thr.SetBctQueue(&s.bct);
    s.thr.SetBarQueue(&s.bar);
    TThrSettings set = EngineSettingsFromIni(ini);
    // Identify only: nothing is written to the logger and nothing is downloaded.
    set.NoLoggerWrites = true;
    set.ReadDevice = false;
    set.proSetTime = false;
    set.ChangeMode = false;
    set.SetKelmorMode = false;
    set.CreateBookMark = false;
    set.WorkingZero = false;
    set.RepairMode = false;
    set.DeadDevMode = false;
    s.thr.SetSettings(set);
    bool done = false;
    std::string adapterError;
    s.host.OnEvent = [&](const TBar& b) {
        if (b.typ != tLog) return;
        if (b.devState == tReadData || b.devState == tFinal || b.devState == tOverFlowError ||
            b.devState == tFlashZeroError)
            done = true;
    };
    s.thr.Start();
    const auto start = TClock::now();
    while (!done) {
        s.host.Wait(50ms);
        if (gCancel) return 1;
        if (a.wait > 0 && TClock::now() - start > std::chrono::duration<double>(a.wait)) {
            std::cerr << "No logger was identified within " << a.wait << " s\n";
            return 1;
        }
        if (s.thr.Finished()) {
            std::cerr << "The engine stopped\n";
            return 1;
        }
    }
    const TMereni info = s.thr.Info();
    const TJson j = InfoJson(info);
    std::cout << (a.json ? j.dump(2) + "\n" : ToLines(j));
    return 0;
}

struct TDownloadArgs {
    bool all = false;
    bool bookmark = false;
    std::string saveFolder;
    bool once = false;
    double wait = 0;
    bool json = false;
};

TJson ResultJson(const TDownloadResult& r) {
    TJson j;
    j["serial"] = r.serial;
    j["DataFile"] = r.DataFile;
    j["records"] = r.records;
    j["blocks"] = r.blocks;
    j["state"] = EnumName(r.state);
    j["resumed"] = r.resumed;
    return j;
}

int RunDownload(const TDownloadArgs& a, const TCliContext& ctx) {
    if (a.all && a.bookmark) throw EUsageError("--all and --bookmark exclude each other");
    TIniLoad ini = ctx.iniFile.empty() ? TIniLoad() : TIniLoad(ctx.iniFile);
    TSession s;
    SetUpDataModule(s.dm, ini, a.saveFolder);
    s.thr.SetLink(OpenAdapter(ctx.adapter, ini));
    s.thr.SetBctQueue(&s.bct);
    s.thr.SetBarQueue(&s.bar);
    TThrSettings set = EngineSettingsFromIni(ini);
    set.ReadDevice = true;
    if (a.all) set.ReadFromBookMark = false;
    if (a.bookmark) set.ReadFromBookMark = true;
    s.thr.SetSettings(set);

    const bool tty = ::isatty(2) != 0;
    std::string addrText, speedText;
    auto lastShown = TClock::now();
    int results = 0;
    bool failed = false;
    bool sameShown = false;
    s.host.OnEvent = [&](const TBar& b) {
        if (b.typ == tLog && b.devState == tStartReadData) sameShown = false;
        if (b.typ == tLog && b.devState == tReadSameDevice && !sameShown) {
            // Once per download: the engine repeats it for as long as the logger stays.
            sameShown = true;
            std::cerr << "Logger " << Trim(s.thr.Info().serial)
                      << ": the same device, not downloaded again" << std::endl;
        }
        if (b.typ == tStatBar && b.pos == 1) addrText = b.msg;
        if (b.typ == tStatBar && b.pos == 5) speedText = b.msg;
        if (!tty || !s.host.InDownload()) return;
        const auto now = TClock::now();
        if (now - lastShown < 100ms) return;
        lastShown = now;
        std::fprintf(stderr, "\r%d records  %s  %s   ", s.host.Records(), addrText.c_str(),
                     speedText.c_str());
    };
    s.host.OnDownloadEnd = [&](const TDownloadResult& r) {
        ++results;
        if (!r.complete) failed = true;
        if (tty) std::fprintf(stderr, "\r%60s\r", "");
        if (a.json) {
            std::cout << ResultJson(r).dump() << std::endl;
        } else {
            std::cout << "Logger " << r.serial << ": " << r.records << " records"
                      << (r.resumed ? " (the rest of a broken-off download)" : "")
                      << (r.complete ? "" : " (download not complete)") << "\n"
                      << r.DataFile << std::endl;
        }
    };
    s.thr.Start();
    const auto start = TClock::now();
    bool escSent = false;
    while (true) {
        s.host.Wait(50ms);
        if (a.once && results > 0) break;
        if (gCancel) {
            if (!s.host.InDownload()) break;
            // Ctrl+C is the window's Esc: the download ends and keeps what it read.
            if (!escSent) s.thr.RestartLoop();
            escSent = true;
        }
        if (escSent && !s.host.InDownload() && results > 0) break;
        if (a.wait > 0 && results == 0 && !s.host.InDownload() &&
            TClock::now() - start > std::chrono::duration<double>(a.wait)) {
            std::cerr << "No logger was downloaded within " << a.wait << " s\n";
            return 1;
        }
        if (s.thr.Finished()) {
            std::cerr << "The engine stopped\n";
            return 1;
        }
    }
    if (results == 0) return 1;
    return failed ? 1 : 0;
}

template <class F> int Guarded(F&& f) {
    try {
        return f();
    } catch (const EUsageError& e) {
        std::cerr << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}

} // namespace

void AddInfoCommand(CLI::App& app, TCliContext& ctx) {
    auto info = std::make_shared<TInfoArgs>();
    auto* i = app.add_subcommand(
        "info", "Wait for a logger, identify it and print what it reports; nothing is changed");
    i->add_flag("--json", info->json, "Machine-readable output");
    i->add_option("--wait", info->wait, "Give up after this many seconds without a logger")
        ->check(CLI::NonNegativeNumber);
    i->add_option("--adapter", ctx.adapter, "Adapter link: d2xx, com:N or sim[:SCENARIO]");
    i->callback([info, &ctx] { ctx.exitCode = Guarded([&] { return RunInfo(*info, ctx); }); });
}

void AddDownloadCommand(CLI::App& app, TCliContext& ctx) {
    auto dl = std::make_shared<TDownloadArgs>();
    auto* d = app.add_subcommand("download",
                                 "Download loggers one after another into data files until Ctrl+C");
    d->add_flag("--all", dl->all, "Download the whole memory");
    d->add_flag("--bookmark", dl->bookmark, "Download from the logger's bookmark");
    d->add_option("--save-folder", dl->saveFolder, "Folder of the data files");
    d->add_flag("--once", dl->once, "Stop after the first logger");
    d->add_option("--wait", dl->wait, "Give up after this many seconds without a logger")
        ->check(CLI::NonNegativeNumber);
    d->add_flag("--json", dl->json, "Machine-readable output, one object per logger");
    d->add_option("--adapter", ctx.adapter, "Adapter link: d2xx, com:N or sim[:SCENARIO]");
    d->callback([dl, &ctx] { ctx.exitCode = Guarded([&] { return RunDownload(*dl, ctx); }); });
}

} // namespace nuvar::cli
