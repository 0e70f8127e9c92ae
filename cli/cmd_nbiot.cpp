// nbiot: the NB-IoT ("97") logger in contact. "status" prints its transmission status, schedule
// and EEPROM items; "schedule" sets its start and stop days through the NB-IoT loop; "introduce"
// hands the running loop the network introduction "J", as the NBIOT tab's button does.
#include "cli/commands.h"
#include "cli/engine_session.h"
#include "cli/record_out.h"

#include "core/datetime.h"
#include "core/format.h"
#include "core/text.h"
#include "engine/engine_host.h"
#include "engine/nbiot.h"
#include "engine/readout.h"
#include "engine/thr.h"
#include "store/settings.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <iostream>
#include <thread>

namespace nuvar::cli {

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// Options of the three nbiot subcommands in one object: from, to and noSetTime are read only by
// schedule, while json and wait serve all three.
struct TNbArgs {
    bool json = false;
    double wait = 0;
    std::string from, to;
    bool noSetTime = false;
};

// "YYYY-MM-DD" of a day the schedule can carry (2001 to 2099).
TDateTime ScheduleDay(const std::string& text, const std::string& option) {
    // DayOption parses the text, and the year is then checked on its own, so "2100-01-01" parses
    // but is refused here with the option's name in the message.
    const TDateTime day = DayOption(text, option);
    const int y = DecodeDateTime(day).year;
    if (y < 2001 || y > 2099) throw EUsageError(option + " must lie in the years 2001 to 2099");
    return day;
}

// An unset day (zero or below) becomes an empty string instead of a formatted date.
std::string DayText(TDateTime d) {
    return d > 0 ? FormatDateTime("yyyy-mm-dd", d) : std::string();
}

// Each EEPROM item becomes a JSON number when EepromItemNumber accepts it, as an integer when
// whole (12.0 gives 12, 12.5 stays 12.5). A blank value or a lone "$" gives null, and anything
// else stays the raw text.
TJson StatusJson(const TMereni& m) {
    TJson j;
    j["serial"] = Trim(m.serial);
    j["Full97"] = m.Full97;
    j["St97s"] = m.St97s;
    j["Start97"] = DayText(m.Start97);
    j["Stop97"] = DayText(m.Stop97);
    TJson e = TJson::object();
    for (const auto& [name, value] : EepromItems(m.eeprom97)) {
        double n = 0;
        if (EepromItemNumber(name, value, n))
            e[name] = n == std::trunc(n) ? TJson(static_cast<int64_t>(n)) : TJson(n);
        else if (Trim(value).empty() || Trim(value) == "$")
            e[name] = nullptr;
        else
            e[name] = value;
    }
    j["eeprom"] = e;
    return j;
}

// The text form of the same data: the days read "not set" instead of a blank, and the EEPROM items
// follow with their raw values under the prefix of two blanks.
std::string StatusLines(const TMereni& m) {
    const auto day = [](TDateTime d) { return d > 0 ? DayText(d) : std::string("not set"); };
    std::string out = InfoFieldLines({{"Serial", Trim(m.serial)},
                                      {"Transmission status", m.St97s},
                                      {"Status telegram", m.Full97},
                                      {"Sending from", day(m.Start97)},
                                      {"Sending until", day(m.Stop97)}});
    // The items under the names the NBIOT tab lists them by.
    std::vector<TInfoField> items;
    for (const auto& [name, value] : EepromItems(m.eeprom97))
        items.push_back({name, value});
    return out + "EEPROM items:\n" + InfoFieldLines(items, "  ");
}

// Opens the link for --adapter and overwrites the whole of set with the ini's engine settings, so
// callers change set only after this call.
void Prepare(TCommandSession& s, const TCliContext& ctx, const TIniLoad& ini, TThrSettings& set) {
    s.thr.SetLink(OpenAdapter(ctx.adapter, ini));
    set = EngineSettingsFromIni(ini);
}

// Runs the host until `done` or a failure; 0 when done, else the exit status.
int RunUntil(TCommandSession& s, const TNbArgs& a, const std::function<bool()>& done,
             const char* what) {
    // The start is taken once, so --wait bounds the whole wait for done, not the gap between two
    // events.
    const auto start = TClock::now();
    while (!done()) {
        s.host.Wait(50ms);
        // Ctrl+C is noticed after each wait and ends with status 1.
        if (gCancel) return 1;
        if (AdapterMissing(s.thr, a.wait)) return 1;
        if (a.wait > 0 && TClock::now() - start > std::chrono::duration<double>(a.wait)) {
            if (ReportAdapterMissing(s.thr)) return 1;
            std::cerr << "No " << what << " within " << a.wait << " s\n";
            return 1;
        }
        // An engine that ends before done came gives EngineStopped's status instead of 0.
        if (s.thr.Finished()) return EngineStopped(s);
    }
    return 0;
}

// The main loop identifying the logger without writing to it or reading its memory; true when
// the logger in contact is an NB-IoT logger (the status and pages were read then).
int Identify(TCommandSession& s, const TNbArgs& a, const TCliContext& ctx, bool& is97) {
    TIniLoad ini = ctx.iniFile.empty() ? TIniLoad() : TIniLoad(ctx.iniFile);
    TThrSettings set;
    Prepare(s, ctx, ini, set);
    // IdentifyOnly is applied after Prepare filled set from the ini, so its changes win over the
    // ini's.
    IdentifyOnly(set);
    s.thr.SetSettings(set);
    bool identified = false;
    s.host.OnEvent = [&](const TBar& b) {
        // Any of these three log states ends the wait; every other event is ignored here.
        if (b.typ != tLog) return;
        if (b.devState == tReadData || b.devState == tOverFlowError ||
            b.devState == tFlashZeroError)
            identified = true;
    };
    WatchErrors(s);
    s.thr.Start();
    const int r = RunUntil(
        s, a, [&] { return identified; }, "logger was identified");
    s.host.OnEvent = nullptr; // it points at this function's locals
    if (r != 0) return r;
    // The info is read only after the wait succeeded. A logger that is not NB-IoT still returns 0
    // here, with is97 false and the message already printed, and the callers turn that into status
    // 1.
    const TMereni info = s.thr.Info();
    is97 = info.Is97;
    if (!is97) std::cerr << "Logger " << Trim(info.serial) << " is not an NB-IoT logger\n";
    return 0;
}

int RunStatus(const TNbArgs& a, const TCliContext& ctx) {
    TCommandSession s;
    bool is97 = false;
    if (const int r = Identify(s, a, ctx, is97)) return r;
    if (!is97) return 1;
    const TMereni info = s.thr.Info();
    // The JSON is indented by two and gets its own newline; the text lines from StatusLines are
    // printed as they are.
    std::cout << (a.json ? StatusJson(info).dump(2) + "\n" : StatusLines(info));
    return 0;
}

int RunIntroduce(const TNbArgs& a, const TCliContext& ctx) {
    TCommandSession s;
    bool is97 = false;
    if (const int r = Identify(s, a, ctx, is97)) return r;
    if (!is97) return 1;
    std::string reply;
    // The main loop goes on identifying the logger; it sends "J" between two of its steps.
    bool answered = false;
    // finished is written by the asker and polled here, hence atomic; answered and reply are read
    // only after join, which makes the asker's writes visible.
    std::atomic<bool> finished{false};
    // CommandAndWait blocks for up to 10 s, so it runs on its own thread while this thread goes on
    // calling host.Wait in 20 ms steps.
    std::thread asker([&] {
        answered = s.thr.CommandAndWait("J", reply, 10s);
        finished = true;
    });
    // The loop ends only when CommandAndWait has returned, whether the logger answered or not.
    while (!finished)
        s.host.Wait(20ms);
    asker.join();
    if (!answered) {
        std::cerr << "The logger did not answer the introduction\n";
        return 1;
    }
    if (a.json) {
        TJson j;
        j["serial"] = Trim(s.thr.Info().serial);
        j["reply"] = reply;
        std::cout << j.dump() << "\n";
    } else {
        std::cout << "Logger " << Trim(s.thr.Info().serial) << " introduced: " << reply << "\n";
    }
    return 0;
}

int RunSchedule(const TNbArgs& a, const TCliContext& ctx) {
    if (a.from.empty() || a.to.empty()) throw EUsageError("schedule needs --from and --to");
    const TDateTime from = ScheduleDay(a.from, "--from");
    const TDateTime to = ScheduleDay(a.to, "--to");
    // Equal days pass, so a one-day schedule is allowed. Every check here runs before the adapter
    // is opened.
    if (to < from) throw EUsageError("--to must not be before --from");
    TIniLoad ini = ctx.iniFile.empty() ? TIniLoad() : TIniLoad(ctx.iniFile);
    TCommandSession s;
    TThrSettings set;
    Prepare(s, ctx, ini, set);
    // The days go to the engine as whole day numbers of TDateTime; the cast drops any part of a
    // day.
    set.DateFrom = static_cast<int32_t>(from);
    set.DateInto = static_cast<int32_t>(to);
    set.FlashFirmware = false;
    set.BeatIntoLO = false;
    if (a.noSetTime) set.proSetTime = false;
    s.thr.SetSettings(set);
    // The schedule is set through the burn loop, whose events the handler below watches.
    s.thr.SetLoopType(ltBurnLoop);
    // RunUntil stops at the first event that leaves kWaiting. A refusal ends the wait at once,
    // tFinal counts as done only while still waiting, and tNoBelgium marks a logger of another
    // kind.
    enum { kWaiting, kDone, kRefused, kOther } outcome = kWaiting;
    std::string text;
    s.host.OnEvent = [&](const TBar& b) {
        if (b.typ != tLog) return;
        // The OK event only keeps the engine's message; the wait goes on until tFinal.
        if (b.devState == tSet97StartStopOK) text = b.msg;
        if (b.devState == tSet97StartStopError) {
            text = b.msg;
            outcome = kRefused;
        }
        if (b.devState == tFinal && outcome == kWaiting) outcome = kDone;
        if (b.devState == tNoBelgium) outcome = kOther;
    };
    WatchErrors(s);
    s.thr.Start();
    if (const int r = RunUntil(
            s, a, [&] { return outcome != kWaiting; }, "NB-IoT logger was set"))
        return r;
    const std::string serial = Trim(s.thr.Info().serial);
    if (outcome == kOther) {
        std::cerr << "Logger " << serial << " is not an NB-IoT logger\n";
        return 1;
    }
    if (outcome == kRefused) {
        std::cerr << "Logger " << serial << " did not take the schedule (" << text << ")\n";
        return 1;
    }
    // The JSON reports the engine's schedule text next to the days as they were asked for.
    if (a.json) {
        TJson j;
        j["serial"] = serial;
        j["schedule"] = text;
        j["from"] = DayText(from);
        j["to"] = DayText(to);
        std::cout << j.dump() << "\n";
    } else {
        std::cout << "Logger " << serial << " schedule set: " << text << "\n";
    }
    return 0;
}

} // namespace

void AddNbiotCommand(CLI::App& app, TCliContext& ctx) {
    // The options live in a shared object that the callbacks keep alive after this function
    // returns; all three subcommands fill the same one.
    auto args = std::make_shared<TNbArgs>();
    auto* n = app.add_subcommand("nbiot", "The NB-IoT (\"97\") logger in contact");
    // Exactly one of status, schedule and introduce must follow nbiot.
    n->require_subcommand(1);
    auto common = [&](CLI::App* c) {
        c->add_flag("--json", args->json, "Machine-readable output");
        c->add_option("--wait", args->wait,
                      "Give up after this many seconds without a logger; an adapter plugged in "
                      "meanwhile is used (without --wait a missing adapter "
                      "ends the command at once)")
            ->check(Seconds());
        c->add_option("--adapter", ctx.adapter, "Adapter link: d2xx, com:N or sim[:SCENARIO]");
    };
    auto* st = n->add_subcommand("status", "Transmission status, schedule and EEPROM items");
    common(st);
    st->callback([args, &ctx] { ctx.exitCode = Guarded([&] { return RunStatus(*args, ctx); }); });
    auto* sc = n->add_subcommand("schedule", "Set the start and stop days of the transmissions");
    common(sc);
    sc->add_option("--from,--from-date", args->from, "First day, YYYY-MM-DD")->required();
    sc->add_option("--to,--to-date", args->to, "Last day, YYYY-MM-DD")->required();
    // The negated form --set-time sets noSetTime back to false.
    sc->add_flag("--no-set-time,!--set-time", args->noSetTime, "Leave the logger's clock as it is");
    sc->callback([args, &ctx] { ctx.exitCode = Guarded([&] { return RunSchedule(*args, ctx); }); });
    auto* in = n->add_subcommand("introduce", "Introduce the logger into the network service");
    common(in);
    in->callback(
        [args, &ctx] { ctx.exitCode = Guarded([&] { return RunIntroduce(*args, ctx); }); });
}

} // namespace nuvar::cli
