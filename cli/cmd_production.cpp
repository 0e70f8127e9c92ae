// production: one pass of the production loop for the logger put on the adapter. Each step's
// outcome is printed as the engine reports it; the exit status says whether the logger passed.
#include "cli/commands.h"
#include "cli/engine_session.h"
#include "cli/record_out.h"

#include "core/format.h"
#include "core/text.h"
#include "engine/engine_host.h"
#include "engine/production.h"
#include "engine/readout.h"
#include "engine/session.h"
#include "engine/settings_ops.h"
#include "engine/thr.h"
#include "store/settings.h"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <vector>

namespace nuvar::cli {

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// Options of the production pass. The have flags tell whether a limit was given at all, since 0 is
// a valid limit; the AD counts use -1 for not given, outside their range of 0 to 65535.
struct TProductionArgs {
    std::string serial;
    bool erase = false;
    std::string deleteCommand;
    std::string mode;
    std::string led;
    bool noSetTime = false;
    bool noFlash = false;
    bool memoryCheck = false;
    bool reflash = false;
    std::string firmware, adapterFirmware;
    double tMin = 0, tMax = 0;
    int hMin = 0;
    bool haveTMin = false, haveTMax = false, haveHMin = false;
    bool setupAd = false;
    int adLow = -1, adHigh = -1, ad255 = -1;
    bool json = false;
    double wait = 0;
};

// One shown event of the pass, kept for the final verdict and the JSON list.
struct TStep {
    TDevState state;
    std::string message;
    TProductionVerdict verdict;
};

// Every verdict other than pvOk and pvFail prints as "info".
const char* VerdictText(TProductionVerdict v) {
    switch (v) {
    case pvOk:
        return "ok";
    case pvFail:
        return "fail";
    default:
        return "info";
    }
}

// The events worth a line: outcomes, and the steps the operator follows.
bool Shown(const TBar& b) {
    if (b.typ != tLog) return false;
    switch (b.devState) {
    case tHead:
    case tCheckQLRFirmware:
    case tMeteo:
    case tInfoAD:
    case tAdPrejezd:
    case tADLow:
    case tADHigh:
    case tAD255:
    case tLedOn:
    case tLedOff:
    case tReflash:
    case tFinal:
        return true;
    default:
        return ProductionVerdict(b.devState) != pvInfo;
    }
}

// Checks that need no ini. A given serial must be exactly 8 characters with no blank, ";", "=" or
// "@" ("AB12CD34" passes, "AB12 D34" does not). The temperature limits are compared only when both
// are given, and the erase command may have at most 20 characters and no blank.
void Validate(const TProductionArgs& a) {
    if (!a.serial.empty() &&
        (a.serial.size() != 8 || a.serial.find_first_of(" ;=@") != std::string::npos))
        throw EUsageError("--serial takes the 8 characters of a serial number, not \"" + a.serial +
                          "\"");
    if (a.haveTMin && a.haveTMax && a.tMin >= a.tMax)
        throw EUsageError("--t-min must be below --t-max");
    if (a.deleteCommand.size() > 20 || (a.deleteCommand.find(' ') != std::string::npos))
        throw EUsageError("--delete-command is a short command without blanks");
}

int RunProduction(const TProductionArgs& a, const TCliContext& ctx) {
    Validate(a);
    uint8_t mode = 0;
    // The production loop raises the hourly mode to basic: hour is not offered.
    if (!a.mode.empty() && (!ModeByName(a.mode, mode) || mode < 1))
        throw EUsageError("--mode takes basic, meteo, smart, intensive or experiment, not \"" +
                          a.mode + "\"");
    // --led accepts exactly on or off; anything else is refused before the adapter is opened.
    if (!a.led.empty() && a.led != "on" && a.led != "off")
        throw EUsageError("--led takes on or off, not \"" + a.led + "\"");

    TIniLoad ini = ctx.iniFile.empty() ? TIniLoad() : TIniLoad(ctx.iniFile);
    // The pass starts from the ini's engine settings, and each option below overrides them only
    // when it was given.
    TThrSettings set = EngineSettingsFromIni(ini);
    // Both readout switches are turned off, whatever the ini holds.
    set.ReadDevice = false;
    set.ReadFromDate = false;
    if (!a.serial.empty()) {
        set.proSetupSerial = true;
        set.proSerialNumber = a.serial;
    }
    if (a.erase) set.proDeleteDevice = true;
    if (!a.deleteCommand.empty()) set.proDeleteCommand = a.deleteCommand;
    if (!a.mode.empty()) {
        set.ChangeMode = true;
        set.MeteoIndex = mode;
    }
    // LedDiodeOff is true for off and false for on.
    if (!a.led.empty()) set.LedDiodeOff = a.led == "off";
    if (a.noSetTime) set.proSetTime = false;
    if (a.noFlash) set.FlashFirmware = false;
    if (a.reflash && !a.memoryCheck) throw EUsageError("--reflash needs --memory-check");
    if (a.reflash) set.ReflashFirmware = true;
    // The file named on the command line, wherever it is.
    if (!a.firmware.empty()) set.QlrFirmware = std::filesystem::absolute(a.firmware).string();
    // The adapter firmware path is passed as given, unlike the logger firmware path, which is made
    // absolute above.
    if (!a.adapterFirmware.empty()) set.QdxFirmware = a.adapterFirmware;
    if (a.haveTMin) set.proTMin = a.tMin;
    if (a.haveTMax) set.proTMax = a.tMax;
    if (a.haveHMin) set.proHMin = a.hMin;
    // This compares the effective limits, ini and options together: with an ini maximum of 40,
    // --t-min 45 given alone is refused here, though Validate let it through.
    if (set.proTMin >= set.proTMax)
        throw EUsageError("The lowest temperature must be below the highest");
    if (a.setupAd) set.SetupAD = true;
    // A count of -1 leaves the ini's AD count in place.
    if (a.adLow >= 0) set.proADLow = a.adLow;
    if (a.adHigh >= 0) set.proADHigh = a.adHigh;
    if (a.ad255 >= 0) set.proAD255 = a.ad255;

    TEngineSession session;
    Thr& thr = session.thr;
    TEngineHost& host = session.host;
    thr.SetLink(OpenAdapter(ctx.adapter, ini));
    thr.SetSettings(set);
    thr.SetLoopType(ltProduction);

    // The event handler and the loop below share these: steps and lastText collect the output,
    // done ends the loop, and checked makes the memory check start only once.
    std::vector<TStep> steps;
    bool done = false, checked = false;
    std::string lastText; // why the loop stopped, when it does
    host.OnEvent = [&](const TBar& b) {
        // lastText takes the message of every log event, shown or not, before the filter, so a
        // stop can print the engine's last message.
        if (b.typ == tLog && !b.msg.empty()) lastText = b.msg;
        // Once done is set, no more steps are recorded.
        if (done || !Shown(b)) return;
        TStep s{b.devState, b.msg, ProductionVerdict(b.devState)};
        // The adapter is reported twice in a row: one line is enough.
        if (!steps.empty() && steps.back().state == s.state && steps.back().message == s.message)
            return;
        steps.push_back(s);
        if (!a.json)
            std::cout << (s.verdict == pvFail ? "FAIL "
                          : s.verdict == pvOk ? "ok   "
                                              : "     ")
                      << ProductionStepText(s.state) << (s.message.empty() ? "" : ": " + s.message)
                      << std::endl;
        // With --memory-check, the first tFinal sets the state tOverFlow, which starts the check,
        // and the next tFinal ends the pass. Without it, the first tFinal ends the pass.
        if (b.devState == tFinal) {
            // The memory check is a step the host asks for after the pass.
            if (a.memoryCheck && !checked) {
                checked = true;
                thr.SetDevState(tOverFlow);
            } else {
                done = true;
            }
        }
    };
    thr.Start();
    const auto start = TClock::now();
    int status = 0;
    bool noAdapter = false;
    // The loop leaves on the end of the pass, on Ctrl+C, on an engine error or stop, on a missing
    // adapter, or on --wait measured from the start of the whole pass.
    while (!done) {
        host.Wait(50ms);
        if (gCancel) {
            status = 1;
            break;
        }
        if (thr.DevState() == tError || thr.Finished()) {
            // host.Poll runs before the message is printed, so lastText can take the events it
            // delivers.
            host.Poll();
            std::cerr << "The production loop stopped: " << lastText << "\n";
            status = 1;
            break;
        }
        if (AdapterMissing(thr, a.wait)) {
            noAdapter = true;
            break;
        }
        if (a.wait > 0 && TClock::now() - start > std::chrono::duration<double>(a.wait)) {
            // When the adapter is reported missing, that report replaces the timeout message and
            // no verdict follows.
            noAdapter = ReportAdapterMissing(thr);
            if (!noAdapter) std::cerr << "No production pass ended within " << a.wait << " s\n";
            status = 1;
            break;
        }
    }
    // The engine is shut down on every way out of the loop, and a last Poll lets the handler see
    // its remaining events before the steps are judged.
    thr.Shutdown();
    host.Poll();
    // No logger was tested: there is no pass to report.
    if (noAdapter) return 1;

    // A step failed unless the same step passed afterwards (the erase test reads again).
    bool failed = status != 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].verdict != pvFail) continue;
        // Only tTestAfterDeleteError can be mended, and only by a tTestAfterDeleteOk at or after
        // it: [error, ok] passes, while [ok, error] fails.
        const bool mended =
            steps[i].state == tTestAfterDeleteError &&
            std::any_of(steps.begin() + static_cast<long>(i), steps.end(),
                        [](const TStep& s) { return s.state == tTestAfterDeleteOk; });
        if (!mended) failed = true;
    }
    // The logger's values are read after the shutdown, from what the engine last held.
    const TMereni info = thr.Info();
    if (a.json) {
        // The JSON is one array: the steps in order, then a closing object with the serial, the
        // overall result and the logger's last readings.
        TJson list = TJson::array();
        for (const TStep& s : steps)
            list.push_back({{"state", std::string(EnumName(s.state))},
                            {"message", s.message},
                            {"result", VerdictText(s.verdict)}});
        list.push_back({{"serial", Trim(info.serial)},
                        {"result", failed ? "fail" : "ok"},
                        {"t1", info.t1},
                        {"t2", info.t2},
                        {"t3", info.t3},
                        {"hum", info.hum},
                        {"ADVal", info.ADVal},
                        {"CapUsed", info.CapUsed},
                        {"Battery", info.Battery}});
        std::cout << list.dump() << std::endl;
    } else {
        std::cout << "Logger " << Trim(info.serial) << ": " << (failed ? "FAILED" : "passed")
                  << std::endl;
    }
    // The exit status is 1 for a failed pass and 0 for a passed one; a run without an adapter has
    // already returned 1.
    return failed ? 1 : 0;
}

} // namespace

void AddProductionCommand(CLI::App& app, TCliContext& ctx) {
    // The options live in a shared object that the callbacks below keep alive.
    auto a = std::make_shared<TProductionArgs>();
    auto* c = app.add_subcommand(
        "production",
        "Production pass of the logger on the adapter: firmware, clock, limits, AD walk, mode, "
        "LED, serial, erase; exits 1 when the logger fails");
    c->add_option("--serial", a->serial, "Write this serial number (8 characters)");
    c->add_flag("--erase", a->erase, "Erase the memory and check what the logger writes then");
    c->add_option("--delete-command", a->deleteCommand, "The logger's erase command");
    c->add_option("--mode", a->mode,
                  "Measuring mode to set: basic, meteo, smart, intensive, experiment");
    c->add_option("--led", a->led, "LED: on or off");
    // The negated forms --set-time and --flash set their flags back to false.
    c->add_flag("--no-set-time,!--set-time", a->noSetTime, "Do not set and check the clock");
    c->add_flag("--no-flash,!--flash", a->noFlash,
                "Flash only a logger whose major version is above the file's; one at the file's "
                "version gets the file's end line only");
    c->add_flag("--memory-check", a->memoryCheck,
                "After the pass: the memory-overflow test and the memory use");
    c->add_flag("--reflash", a->reflash,
                "With --memory-check: send the firmware file's end line as a tail test");
    c->add_option("--firmware", a->firmware, "Logger firmware file");
    c->add_option("--adapter-firmware", a->adapterFirmware, "Adapter firmware file");
    // each marks the limit as given whenever the option appears, so an explicit 0 still counts.
    c->add_option("--t-min", a->tMin, "Lowest accepted temperature (exclusive)")
        ->each([a](const std::string&) { a->haveTMin = true; });
    c->add_option("--t-max", a->tMax, "Highest accepted temperature (exclusive)")
        ->each([a](const std::string&) { a->haveTMax = true; });
    c->add_option("--h-min", a->hMin, "Lowest accepted moisture count")
        ->each([a](const std::string&) { a->haveHMin = true; });
    c->add_flag("--setup-ad", a->setupAd, "Walk a dendrometer's AD converter through its range");
    // CLI11 checks the range of the AD counts; a count not given stays at -1.
    c->add_option("--ad-low", a->adLow, "AD count the walk must go below")
        ->check(CLI::Range(0, 65535));
    c->add_option("--ad-high", a->adHigh, "AD count the walk must go above")
        ->check(CLI::Range(0, 65535));
    c->add_option("--ad-255", a->ad255, "AD count that ends the walk")->check(CLI::Range(0, 65535));
    c->add_flag("--json", a->json, "The steps and the result as a JSON list");
    c->add_option("--wait", a->wait,
                  "Give up after this many seconds without a finished pass (and an adapter plugged "
                  "in meanwhile is used; without --wait a missing "
                  "adapter ends the command at once)")
        ->check(Seconds());
    c->add_option("--adapter", ctx.adapter, "Adapter link: d2xx, com:N or sim[:SCENARIO]");
    c->callback([a, &ctx] { ctx.exitCode = Guarded([&] { return RunProduction(*a, ctx); }); });
}

} // namespace nuvar::cli
