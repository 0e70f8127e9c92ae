// firmware-info: the image table of an adapter firmware file. flash-logger: a logger firmware
// file sent line by line to the logger in contact. flash-adapter: the adapter firmware check,
// and the flash when the file holds a newer image (or always with --force). The pass phrase
// comes from the settings ([ADAPTER] TAUPASSPHRASE) or NUVAR_TAU_PASSPHRASE and is never printed.
#include "cli/commands.h"

#include "core/decode.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/engine_format.h"
#include "engine/engine_host.h"
#include "engine/firmware.h"
#include "engine/session.h"
#include "engine/thr.h"
#include "link/link.h"
#include "link/sim_transport.h"
#include "link/tau_firmware.h"
#include "sim/sim_bus.h"
#include "store/settings.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

namespace nuvar::cli {

namespace {

// Parsed options of firmware-info: the adapter firmware file and the --json switch.
struct TFirmwareArgs {
    std::string file;
    bool json = false;
};

// Checks in this order: the file exists, a pass phrase is found, the file deciphers, its image
// table reads. The first one that fails writes its message to stderr and returns 1, before
// anything reaches stdout.
int RunFirmwareInfo(const TFirmwareArgs& a, const TCliContext& ctx) {
    // A wrong file name is the likelier mistake than a missing pass phrase: it is named first.
    if (std::error_code ec; !std::filesystem::exists(a.file, ec)) {
        std::cerr << "Adapter firmware file " << a.file << " does not exist\n";
        return 1;
    }
    std::string phrase;
    // A non-empty NUVAR_TAU_PASSPHRASE wins over the settings. An empty variable counts as unset,
    // so the settings file is read instead. With no --ini, the default TIniLoad is used.
    if (const char* env = std::getenv("NUVAR_TAU_PASSPHRASE"); env && *env) {
        phrase = env;
    } else {
        const TIniLoad ini = ctx.iniFile.empty() ? TIniLoad() : TIniLoad(ctx.iniFile);
        phrase = ini.TauPassphrase;
    }
    if (phrase.empty()) {
        std::cerr << "No pass phrase for adapter firmware files: set [ADAPTER] TAUPASSPHRASE in "
                     "the settings or NUVAR_TAU_PASSPHRASE\n";
        return 1;
    }

    std::string plain, why;
    // A non-zero result means the file could not be deciphered, and `why` then holds the reason.
    const int32_t result = DecipherFirmwareFile(a.file, phrase, plain, why);
    std::vector<RTAu> rows;
    int32_t count = 0;
    size_t badRecord = 0;
    // Hardware and firmware 0, 0 ask for the whole table. `badRecord` stays 0 unless the reader
    // names the record it stopped at.
    if (result != 0 || !ReadImageTable(plain, 0, 0, rows, count, why, &badRecord)) {
        std::cerr << a.file << ": " << why;
        if (badRecord > 0) std::cerr << " at record " << badRecord;
        // Deciphering succeeded but the table did not read, which is what a wrong phrase or a
        // damaged file would give.
        if (result == 0) std::cerr << " (a wrong pass phrase or a damaged file)";
        std::cerr << "\n";
        return 1;
    }
    // Each row as the table reads when its image is asked for (fwcount: the count up to the
    // end of that row), and the image's whole record count, the total the flashing reports.
    std::vector<int32_t> records(rows.size(), 0);
    for (size_t i = 0; i < rows.size(); ++i) {
        std::vector<RTAu> asked;
        // Each row is read again, asking for that row's own hw/fw pair. Its fwcount is taken from
        // row i of the answer, or 0 when the answer has fewer rows. `records[i]` receives the
        // image's record count.
        ReadImageTable(plain, rows[i].hw, rows[i].fw, asked, records[i], why);
        rows[i].fwcount = i < asked.size() ? asked[i].fwcount : 0;
    }

    // The JSON indexes are 1-based, like the text listing. fwcount appears only here, not in the
    // text output.
    if (a.json) {
        nlohmann::ordered_json j;
        j["file"] = a.file;
        j["TauCount"] = rows.size();
        j["images"] = nlohmann::ordered_json::array();
        for (size_t i = 0; i < rows.size(); ++i)
            j["images"].push_back({{"Index", i + 1},
                                   {"hw", rows[i].hw},
                                   {"fw", rows[i].fw},
                                   {"fwcount", rows[i].fwcount},
                                   {"records", records[i]}});
        std::cout << j.dump(2) << "\n";
        return 0;
    }
    std::cout << "File: " << a.file << "\n"
              << "TauCount: " << rows.size() << "\n";
    for (size_t i = 0; i < rows.size(); ++i)
        std::cout << "  " << i + 1 << ": HW=$" << ByteToHex(rows[i].hw) << ", FW=$"
                  << ByteToHex(rows[i].fw) << ", records: " << records[i] << "\n";
    return 0;
}

} // namespace

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// The engine, not started: the firmware operations run on a worker thread while this thread
// shows their events and passes Ctrl+C on as a stop of the transfer.
struct TFlashSession : TEngineSession {
    // Total record count of the running transfer, announced by a progress event with a negative
    // position.
    int32_t total = 0;

    // Builds the engine's settings from the ini and lays the firmware settings over them. Both are
    // set before the adapter link is opened and handed to the engine.
    TFlashSession(const TCliContext& ctx, const TIniLoad& ini) {
        TThrSettings set = EngineSettingsFromIni(ini);
        ApplyFirmwareSettings(ini, set);
        thr.SetSettings(set);
        thr.SetLink(OpenAdapter(ctx.adapter, ini));
    }

    // A progress event with pos -500 sets total to 500; a later pos 120 then shows "120 / 500" on
    // one stderr line, overwritten with \r. That line is drawn only when stderr is a terminal. A
    // log message first blanks that line with 30 spaces so the two do not mix.
    void Show(const TBar& b) {
        const bool tty = ::isatty(2) != 0;
        if (b.typ == tProBar) {
            if (b.pos < 0) total = -b.pos;
            if (tty && b.pos > 0 && total > 0) std::fprintf(stderr, "\r%d / %d   ", b.pos, total);
            return;
        }
        if (b.typ == tLog && !b.msg.empty()) {
            if (tty) std::fprintf(stderr, "\r%30s\r", "");
            std::cerr << b.msg << std::endl;
        }
    }

    // Runs `work` on a worker thread; a transfer that shows no progress for `stall` is stopped
    // (a logger taken away leaves it waiting for ever).
    template <class F> void Run(F&& work, std::chrono::seconds stall) {
        // Set by the worker once `work` returns; the loop below polls it.
        std::atomic<bool> done{false};
        // The lambda captures by reference, so `work`, `done` and this session must outlive the
        // worker; the join below ensures that.
        std::thread worker([&] {
            work();
            done = true;
        });
        auto last = TClock::now();
        while (!done) {
            // Waits at most 50 ms per event, so cancel and stall are checked about 20 times a
            // second even when no events come.
            if (auto b = bar.GetWait(50ms)) {
                // Only progress and heartbeat events count as signs of life; log events do not
                // reset the stall clock.
                if (b->typ == tProBar || b->typ == tBeat) last = TClock::now();
                Show(*b);
            }
            // The stop request is repeated on every pass until the worker returns. The stop only
            // ends the wait; Run still joins the worker.
            if (gCancel || TClock::now() - last > stall) thr.SetTerminateNip(true);
        }
        worker.join();
        // Events queued after the last poll, such as the final error or log line, are still shown.
        while (auto b = bar.TryGet())
            Show(*b);
        // Clears the progress line if one was drawn.
        if (::isatty(2) != 0 && total > 0) std::fprintf(stderr, "\r%30s\r", "");
    }
};

// Parsed options of flash-logger. `wait` is the number of seconds to wait for the logger's header,
// before and after flashing.
struct TFlashLoggerArgs {
    std::string file;
    bool force = false;
    double wait = 10;
    bool json = false;
};

// The logger's header, asked until it answers or `wait` seconds passed.
bool ReadHeader(TVirt& link, double wait, std::string& reply) {
    // The loop runs at least once even when `wait` is 0. It retries every 100 ms, and a Ctrl+C
    // ends it early with false. Only an xFinal answer that is not blank after trimming counts as a
    // header.
    const auto end = TClock::now() + std::chrono::duration<double>(wait);
    link.StartCommunication();
    do {
        if (gCancel) return false;
        if (link.pigCommand(LoggerFrame(" "), reply) == xFinal && !Trim(reply).empty()) return true;
        std::this_thread::sleep_for(100ms);
    } while (TClock::now() < end);
    return false;
}

// Checks the file, waits for the logger's header, and compares hardware. It then flashes on a
// worker and reads the header again to report the new version. Each failure returns 1 with a
// message on stderr.
int RunFlashLogger(const TFlashLoggerArgs& a, const TCliContext& ctx) {
    // Refused before anything is opened: nothing of such a file reaches a logger.
    const TQlrFileCheck check = CheckQlrFirmwareFile(a.file);
    if (!check.ok) {
        std::cerr << check.error << "\n";
        return 1;
    }
    const TIniLoad ini = ctx.iniFile.empty() ? TIniLoad() : TIniLoad(ctx.iniFile);
    TFlashSession s(ctx, ini);
    TVirt& link = *s.thr.Link();
    std::string reply;
    if (!ReadHeader(link, a.wait, reply)) {
        std::cerr << "No logger answered within " << a.wait << " s\n";
        return 1;
    }
    RFirmware logger;
    DecodeHeader(reply, logger);
    const RFirmware& file = check.version;
    // Hardware numbers that differ stop the flash unless --force is given. Firmware numbers are
    // not compared, so an older file is flashed too.
    if (logger.Hw != file.Hw && !a.force) {
        std::cerr << Fmt("The logger's hardware %02d is not the file's hardware %02d: not "
                         "flashed (--force flashes it all the same)",
                         logger.Hw, file.Hw)
                  << "\n";
        return 1;
    }
    std::cerr << Fmt("Flashing %s into logger %s: %d.%02d -> %d.%02d", a.file.c_str(),
                     Trim(logger.Serial).c_str(), logger.Fw, logger.Sub, file.Fw, file.Sub)
              << std::endl;
    bool ok = false;
    // The absolute path is passed to the engine. A transfer with no progress or heartbeat for 20 s
    // is stopped.
    s.Run([&] { ok = s.thr.FlashQLRFirmware(std::filesystem::absolute(a.file).string()); }, 20s);
    if (!ok) {
        std::cerr << "Flashing failed: "
                  << (gCancel ? std::string("stopped") : s.thr.FirmwareError()) << "\n";
        return 1;
    }
    // If the logger does not answer after flashing, "after" keeps the versions read before, so the
    // report then shows no change.
    RFirmware after = logger;
    if (ReadHeader(link, a.wait, reply)) DecodeHeader(reply, after);
    if (a.json) {
        nlohmann::ordered_json j;
        j["serial"] = Trim(logger.Serial);
        j["file"] = a.file;
        j["before"] = Fmt("%d.%02d", logger.Fw, logger.Sub);
        j["after"] = Fmt("%d.%02d", after.Fw, after.Sub);
        std::cout << j.dump(2) << "\n";
        return 0;
    }
    std::cout << Fmt("Logger %s flashed: %d.%02d -> %d.%02d", Trim(logger.Serial).c_str(),
                     logger.Fw, logger.Sub, after.Fw, after.Sub)
              << "\n";
    return 0;
}

struct TFlashAdapterArgs {
    bool force = false;
    bool allowDowngrade = false;
    bool json = false;
};

// Hex values carry a leading "$". A negative `newest` (no image found in the file) is written as
// JSON null.
std::string AdapterJson(bool flashed, const std::string& hw, const std::string& before,
                        const std::string& after, int newest) {
    nlohmann::ordered_json j;
    j["flashed"] = flashed;
    j["hw"] = "$" + hw;
    j["before"] = "$" + before;
    j["after"] = "$" + after;
    j["newest"] = nullptr;
    if (newest >= 0) j["newest"] = "$" + ByteToHex(static_cast<uint8_t>(newest));
    return j.dump(2);
}

// The pass phrase is only checked for presence here. Which source wins is left to the engine's own
// use of the settings and the environment.
int RunFlashAdapter(const TFlashAdapterArgs& a, const TCliContext& ctx) {
    const TIniLoad ini = ctx.iniFile.empty() ? TIniLoad() : TIniLoad(ctx.iniFile);
    const char* env = std::getenv("NUVAR_TAU_PASSPHRASE");
    if ((!env || !*env) && ini.TauPassphrase.empty()) {
        std::cerr << "No pass phrase for adapter firmware files: set [ADAPTER] TAUPASSPHRASE in "
                     "the settings or NUVAR_TAU_PASSPHRASE\n";
        return 1;
    }
    TFlashSession s(ctx, ini);
    // The adapter firmware file is the one named in the engine's settings, resolved within the
    // application folder.
    const std::string file = Paths::InAppFolder(s.thr.Settings().QdxFirmware);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        std::cerr << "Adapter firmware file " << file << " does not exist\n";
        return 1;
    }
    TVirt& link = *s.thr.Link();
    // An adapter that opens but reports an empty CisloAdapteru counts as not found.
    if (!link.StartCommunication() || link.CisloAdapteru().empty()) {
        std::cerr << "Adapter not found\n";
        return 1;
    }
    TFirmwareState state = fwNone;
    uint8_t hwBefore = 0, fwBefore = 0;
    // The firmware read before the check is kept, so "before" still holds the old version once the
    // check has flashed.
    link.ReadHwFw(hwBefore, fwBefore);
    // The check may flash when the file holds a newer image or --force is given. A transfer silent
    // for 30 s is stopped.
    s.Run([&] { state = s.thr.CheckQDXFirmware(a.force, a.allowDowngrade); }, 30s);
    // Newest image in the file for kQdxHardware; negative when the file has none for it.
    const int newest = s.thr.FindLastQDXFirmware(file, kQdxHardware);
    const std::string hw = ByteToHex(s.thr.AdapterHW()), fw = ByteToHex(s.thr.AdapterFw());
    const std::string before = ByteToHex(fwBefore);
    switch (state) {
    // A current adapter is reported only when the file's newest image is known; otherwise the
    // engine's error is printed.
    case fwActual:
        if (newest < 0) {
            std::cerr << s.thr.FirmwareError() << "\n";
            return 1;
        }
        if (a.json) {
            std::cout << AdapterJson(false, hw, before, fw, newest) << "\n";
            return 0;
        }
        std::cout << Fmt("Adapter HW=$%s, FW=$%s is current (newest in the file: $%s)", hw.c_str(),
                         fw.c_str(), ByteToHex(static_cast<uint8_t>(newest)).c_str())
                  << "\n";
        return 0;
    case fwFlashedOK:
        if (a.json) {
            std::cout << AdapterJson(true, hw, before, fw, newest) << "\n";
            return 0;
        }
        std::cout << Fmt("Adapter flashed: HW=$%s, FW=$%s -> $%s", hw.c_str(), before.c_str(),
                         fw.c_str())
                  << "\n";
        return 0;
    case fwFlashError:
        std::cerr << "Flash QDX error: "
                  << (gCancel ? std::string("stopped") : s.thr.FirmwareError()) << "\n";
        return 1;
    // Every other state, fwNone included, is reported as an adapter without hardware and firmware
    // numbers.
    default:
        std::cerr << "No Hw/Fw in adapter\n";
        return 1;
    }
}

} // namespace

// The options are bound to fields of a shared_ptr that the callback also holds. This keeps the
// parsed values alive after this function returns. Run errors are turned into an exit code by
// Guarded.
void AddFlashLoggerCommand(CLI::App& app, TCliContext& ctx) {
    auto args = std::make_shared<TFlashLoggerArgs>();
    auto* sub = app.add_subcommand(
        "flash-logger", "Send a logger firmware file to the logger in contact with the adapter");
    sub->add_option("FILE", args->file, "The logger firmware file (QLR.txt ...)")->required();
    sub->add_flag("--force", args->force, "Flash a logger of another hardware than the file's");
    // Seconds() limits what --wait accepts.
    sub->add_option("--wait", args->wait, "Seconds to wait for a logger (default 10)")
        ->check(Seconds());
    sub->add_flag("--json", args->json, "Machine-readable result");
    sub->add_option("--adapter", ctx.adapter, "Adapter link: d2xx, com:N or sim[:SCENARIO]");
    sub->add_option("--ini", ctx.iniFile, "Settings file to use instead of the default one")
        ->check(CLI::ExistingFile);
    sub->callback(
        [args, &ctx] { ctx.exitCode = Guarded([&] { return RunFlashLogger(*args, ctx); }); });
}

void AddFlashAdapterCommand(CLI::App& app, TCliContext& ctx) {
    auto args = std::make_shared<TFlashAdapterArgs>();
    auto* sub = app.add_subcommand(
        "flash-adapter",
        "Check the adapter firmware against fw/nuvar.tau and flash it when the file is newer");
    sub->add_flag("--force", args->force, "Flash the newest image even when the adapter has it");
    sub->add_flag("--allow-downgrade", args->allowDowngrade,
                  "With --force, flash an image older than the adapter's");
    sub->add_flag("--json", args->json, "Machine-readable result");
    sub->add_option("--adapter", ctx.adapter, "Adapter link: d2xx, com:N or sim[:SCENARIO]");
    sub->add_option("--ini", ctx.iniFile, "Settings file to use instead of the default one")
        ->check(CLI::ExistingFile);
    sub->callback(
        [args, &ctx] { ctx.exitCode = Guarded([&] { return RunFlashAdapter(*args, ctx); }); });
}

void AddFirmwareCommand(CLI::App& app, TCliContext& ctx) {
    auto args = std::make_shared<TFirmwareArgs>();
    auto* sub = app.add_subcommand("firmware-info", "Show the images of an adapter firmware file");
    sub->add_option("FILE", args->file, "The adapter firmware file (nuvar.tau)")->required();
    sub->add_option("--ini", ctx.iniFile, "Settings file to use instead of the default one")
        ->check(CLI::ExistingFile);
    sub->add_flag("--json", args->json, "Machine-readable output");
    sub->callback([args, &ctx] { ctx.exitCode = RunFirmwareInfo(*args, ctx); });
}

} // namespace nuvar::cli
