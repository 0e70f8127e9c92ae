// info, download and set: the engine's loops on the command line. Each waits for a logger on the
// chosen adapter; info prints what the engine learnt about it and changes nothing on the logger,
// download saves its memory into a data file, logger after logger as the main window does, until
// Ctrl+C (the Esc of the window); set runs one pass of the settings loop and prints what it set.
#include "cli/commands.h"
#include "cli/engine_session.h"
#include "cli/history_out.h"
#include "cli/record_out.h"

#include "core/datetime.h"
#include "core/format.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/engine_format.h"
#include "engine/engine_host.h"
#include "engine/readout.h"
#include "engine/resume_file.h"
#include "engine/settings_ops.h"
#include "engine/thr.h"
#include "link/link.h"
#include "link/sim_transport.h"
#include "sim/sim_bus.h"
#include "store/settings.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace nuvar::cli {

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// Extends ToJson's record with the identification and state fields that only the info command
// prints; APCDate goes through DateTimeJson like other dates.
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

// --save-folder overrides SAVEFOLDER. A relative folder is made absolute against the working
// directory; if that fails it stays relative. An empty folder falls back to Paths::DataDir(). The
// folder is created and must end up a directory, or the command throws before any logger is read.
// The other file settings are copied from the ini unchanged.
void SetUpDataModule(Tdmd& dm, const TIniLoad& ini, const std::string& saveFolder) {
    std::string folder = saveFolder.empty() ? ini.SaveFolder : saveFolder;
    // Only a leading '/' counts as absolute here.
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

// wait 0 means no time limit for finding a logger.
struct TInfoArgs {
    bool json = false;
    double wait = 0;
};

// The settings are passed through IdentifyOnly before the engine gets them. The loop below stops
// once a log event reports tReadData, tFinal or one of the two memory faults, and then the
// engine's Info() is printed. Every other way out returns 1 or what EngineStopped gives.
int RunInfo(const TInfoArgs& a, const TCliContext& ctx) {
    TIniLoad ini = ctx.iniFile.empty() ? TIniLoad() : TIniLoad(ctx.iniFile);
    TCommandSession s;
    s.thr.SetLink(OpenAdapter(ctx.adapter, ini));
    TThrSettings set = EngineSettingsFromIni(ini);
    IdentifyOnly(set);
    s.thr.SetSettings(set);
    bool done = false;
    std::string adapterError;
    s.host.OnEvent = [&](const TBar& b) {
        if (b.typ != tLog) return;
        if (b.devState == tReadData || b.devState == tFinal || b.devState == tOverFlowError ||
            b.devState == tFlashZeroError)
            done = true;
    };
    // The waiting notice is given whether stderr is a terminal.
    TWaitNotice waiting(::isatty(2) != 0);
    // The first handler is copied into inner so the wrapper calls it rather than itself. The
    // waiting notice sees each event before the done check.
    auto inner = s.host.OnEvent;
    s.host.OnEvent = [&waiting, inner](const TBar& b) {
        waiting.OnEvent(b);
        inner(b);
    };
    WatchErrors(s);
    s.thr.Start();
    const auto start = TClock::now();
    // Polls every 50 ms. The loop ends with 1 on Ctrl+C, a missing adapter or the timeout, and
    // with EngineStopped's code when the engine's thread has finished.
    while (!done) {
        s.host.Wait(50ms);
        waiting.Tick();
        if (gCancel) return 1;
        if (AdapterMissing(s.thr, a.wait)) return 1;
        // The timeout applies only with wait > 0; with --wait 2.5 it ends the command 2.5 s after
        // the engine started.
        if (a.wait > 0 && TClock::now() - start > std::chrono::duration<double>(a.wait)) {
            // When ReportAdapterMissing has explained a missing adapter, the generic timeout text
            // is not added.
            if (ReportAdapterMissing(s.thr)) return 1;
            std::cerr << "No logger was identified within " << a.wait << " s\n";
            return 1;
        }
        if (s.thr.Finished()) return EngineStopped(s);
    }
    const TMereni info = s.thr.Info();
    if (a.json)
        std::cout << InfoJson(info).dump(2) << "\n";
    else
        std::cout << InfoFieldLines(LoggerInfoFields(info, s.thr.CapRec().LastAddress, NowUtc()));
    return 0;
}

// Maps a mode name to its mode byte through ModeByName. An unknown name is a usage error, not a
// runtime failure.
uint8_t ModeOption(const std::string& name) {
    uint8_t mode = 0;
    if (!ModeByName(name, mode))
        throw EUsageError("--mode must be basic, meteo, smart, intensive, experiment or hour, not "
                          "\"" +
                          name + "\"");
    return mode;
}

// Only the exact lowercase words are accepted.
bool LedOption(const std::string& value) {
    if (value != "on" && value != "off")
        throw EUsageError("--led must be on or off, not \"" + value + "\"");
    return value == "on";
}

// The search's closing words, not its progress.
bool SeekOutcomeText(const std::string& msg) {
    // rfind(p, 0) == 0 is a prefix test. Other tSeekToDate messages count as progress and are not
    // printed.
    for (const char* p : {"Found date ", "Date ", "No data in QLR", "Last data in QLR",
                          "Search for ", "No date record"})
        if (msg.rfind(p, 0) == 0) return true;
    return false;
}

// Each optional flag left unset keeps the settings file's value; only a given --yes or --no form
// overrides it.
struct TDownloadArgs {
    bool all = false;
    bool bookmark = false;
    std::string fromDate;
    std::string saveFolder;
    bool once = false;
    double wait = 0;
    bool json = false;
    // Overrides of the settings file for this run.
    std::string mode;
    std::string led;
    // Unset: as the settings say.
    std::optional<bool> setTime;
    std::optional<bool> modeChange;
    std::optional<bool> eMode;
    std::optional<bool> safeMode;
    std::optional<bool> createBookmark;
    std::optional<bool> verify;
};

// nothing_new, resume_dropped and swapped appear only when set, and reason only for an incomplete
// download, so each line holds just what applies.
TJson ResultJson(const TDownloadResult& r) {
    TJson j;
    j["serial"] = r.serial;
    j["DataFile"] = r.DataFile;
    j["records"] = r.records;
    j["blocks"] = r.blocks;
    j["state"] = EnumName(r.state);
    j["resumed"] = r.resumed;
    if (r.nothingNew) j["nothing_new"] = true;
    j["complete"] = r.complete;
    if (!r.complete) j["reason"] = r.reason;
    if (!r.resumeNote.empty()) j["resume_dropped"] = r.resumeNote;
    if (r.swapped) j["swapped"] = true;
    j["changes"] = r.changes;
    AddHistoryJson(j, r);
    return j;
}

// The engine names the window's key; here it was Ctrl+C.
std::string CliReason(std::string reason) {
    const std::string esc = "stopped with Esc";
    if (reason.starts_with(esc)) reason.replace(0, esc.size(), "stopped with Ctrl+C");
    return reason;
}

// After Ctrl+C: what was kept of the download and where the next one of the logger starts.
void StoppedNote(const TDownloadResult& r, const Thr& thr) {
    // The first part says what was kept: nothing new, records without a file, or records saved in
    // a named file.
    std::string t = "Stopped: ";
    if (r.nothingNew)
        t += "nothing new was read since the broken-off download.";
    else if (r.DataFile.empty())
        t += Fmt("%d records read, no data file written.", r.records);
    else
        t += Fmt("%d records of logger %s saved in %s.", r.records, r.serial.c_str(),
                 r.DataFile.c_str());
    // The resume file is looked up by serial. A point found there means the next download
    // continues from its Resume address, printed as six hex digits.
    const auto point = TResumeFile(thr.ResumeFile()).Find(r.serial);
    if (r.complete)
        t += " The download had read the whole memory.";
    else if (point)
        t += " The next download of this logger goes on from where this one stopped ($" +
             Hex6(point->Resume) + ").";
    else
        t += " The next download of this logger starts again where this one started; its "
             "bookmark was not moved.";
    // endl flushes, so the note is out before the process ends.
    std::cerr << t << std::endl;
}

// Every option conflict is checked before the save folder or the adapter is touched, so a usage
// error changes nothing.
int RunDownload(const TDownloadArgs& a, const TCliContext& ctx) {
    if (a.all && a.bookmark) throw EUsageError("--all and --bookmark exclude each other");
    if (!a.fromDate.empty() && (a.all || a.bookmark))
        throw EUsageError("--from excludes --all and --bookmark");
    if (!a.mode.empty() && a.modeChange == false)
        throw EUsageError("--mode and --no-mode-change exclude each other");
    // 0 stands for no --from; a parsed day is checked with > 0 below.
    const TDateTime fromDay = a.fromDate.empty() ? 0 : DayOption(a.fromDate, "--from");
    const uint8_t mode = a.mode.empty() ? 0 : ModeOption(a.mode);
    // ledOn is true when --led is absent, but LedDiodeOff is changed only when --led was given.
    const bool ledOn = a.led.empty() || LedOption(a.led);
    TIniLoad ini = ctx.iniFile.empty() ? TIniLoad() : TIniLoad(ctx.iniFile);
    TCommandSession s;
    SetUpDataModule(s.dm, ini, a.saveFolder);
    s.host.KeepHistory(true);
    s.thr.SetLink(OpenAdapter(ctx.adapter, ini));
    TThrSettings set = EngineSettingsFromIni(ini);
    // Reading is forced on, whatever READDATA says.
    set.ReadDevice = true;
    // --all clears both start points, so the download reads the whole memory.
    if (a.all) set.ReadFromBookMark = set.ReadFromDate = false;
    if (a.bookmark) {
        set.ReadFromBookMark = true;
        set.ReadFromDate = false;
    }
    if (fromDay > 0) {
        set.ReadFromDate = true;
        set.ReadDate = fromDay;
        set.ReadFromBookMark = false;
    }
    if (!a.mode.empty()) {
        set.ChangeMode = true;
        set.MeteoIndex = mode;
    }
    // --no-mode-change wins over the settings. --mode-change without --mode turns the change on
    // with the settings' own mode; --mode together with --no-mode-change was refused above.
    if (a.modeChange == false) set.ChangeMode = false;
    if (a.modeChange == true && a.mode.empty()) set.ChangeMode = true;
    if (!a.led.empty()) set.LedDiodeOff = !ledOn;
    if (a.setTime) set.proSetTime = *a.setTime;
    if (a.eMode) set.EMode = *a.eMode;
    if (a.safeMode) set.SafeMode = *a.safeMode;
    // Recovery mode reads cell by cell, as its setting does in the window.
    if (a.safeMode == true) set.EMode = true;
    if (a.createBookmark) set.CreateBookMark = *a.createBookmark;
    if (a.verify) set.Verify = *a.verify;
    s.thr.SetSettings(set);

    const bool tty = ::isatty(2) != 0;
    TProgressLine progress(tty);
    TWaitNotice waiting(tty);
    // results counts finished downloads except swapped ones. Together with refused it decides
    // --once, the Ctrl+C stop and the timeout.
    int results = 0;
    int refused = 0; // loggers not downloaded because their memory needs service
    bool failed = false;
    // Keeps "the same device" to one line per download. It is cleared at each tStartReadData and
    // set by a memory fault, so the same-device events after the fault stay silent.
    bool sameShown = false;
    s.host.OnEvent = [&](const TBar& b) {
        if (b.typ == tLog && (b.devState == tOverFlowError || b.devState == tFlashZeroError)) {
            // The engine downloads nothing from it and waits for another logger: the fault is
            // the news, not "the same device" that follows while it stays on the adapter.
            const bool flash = b.devState == tFlashZeroError;
            const std::string serial = Trim(s.thr.Info().serial);
            const std::string text = flash
                                         ? "Flash memory ERROR - Flash memory, service needed !"
                                         : "Data overflow ERROR - Data overflow, service needed !";
            ++refused;
            failed = true;
            sameShown = true;
            if (!a.once) waiting.NextLogger();
            // With --json each refused logger also gets its own JSON line on stdout; the stderr
            // text is written in both modes.
            if (a.json) {
                TJson j;
                j["serial"] = serial;
                j["state"] = EnumName(b.devState);
                j["error"] = text;
                j["complete"] = false;
                std::cout << j.dump() << std::endl;
            }
            std::cerr << "Logger " << serial << ": " << text
                      << " Please send the device to service for repair !!!" << std::endl;
        }
        // Only the closing words of a date search are printed; its progress messages are not.
        if (b.typ == tLog && b.devState == tSeekToDate && SeekOutcomeText(b.msg))
            std::cerr << b.msg << std::endl;
        if (b.typ == tLog && b.devState == tStartReadData) sameShown = false;
        if (b.typ == tLog && b.devState == tReadSameDevice && !sameShown) {
            // Once per download: the engine repeats it for as long as the logger stays.
            sameShown = true;
            std::cerr << "Logger " << Trim(s.thr.Info().serial)
                      << ": the same device, not downloaded again" << std::endl;
        }
        waiting.OnEvent(b);
    };
    s.host.OnDownloadEnd = [&](const TDownloadResult& r) {
        if (!a.once) waiting.NextLogger();
        // The stopped note is written only for a Ctrl+C stop and not for a swapped logger, whose
        // download is reported below.
        if (gCancel && !r.swapped) StoppedNote(r, s.thr);
        // A swapped download is neither counted in results nor given a history; it marks failure
        // and returns after its JSON line.
        if (r.swapped) {
            // Not this logger's download: the one now in contact is read next.
            failed = true;
            std::cerr << "Logger " << r.serial
                      << ": another logger was put on the adapter during the download; nothing "
                         "of it was saved"
                      << std::endl;
            if (a.json) std::cout << ResultJson(r).dump() << std::endl;
            return;
        }
        ++results;
        if (!r.complete) failed = true;
        if (!r.resumeNote.empty())
            std::cerr << "Logger " << r.serial << ": " << r.resumeNote << std::endl;
        // (A download that ended before it read a record had nothing to write.)
        if (r.DataFile.empty() && !r.nothingNew && (r.records > 0 || r.complete)) {
            // The records are only in the command log now: that is no success.
            failed = true;
            std::string log = s.dm.CommandFile();
            std::error_code ec;
            // The command log is named only when that file exists.
            if (!log.empty() && !std::filesystem::exists(log, ec)) log.clear();
            std::cerr << "Logger " << r.serial << ": the data file could not be written in "
                      << s.dm.SaveFolder() << " (check the folder and FILEMASK); the logger's "
                      << "bookmark and clock were left as they were"
                      << (log.empty() ? "" : "; the replies are in the command log " + log)
                      << std::endl;
        }
        // What the pass changed on the logger comes before its result, as it was done.
        if (!a.json)
            for (const auto& c : r.changes)
                std::cout << "Logger " << r.serial << ": " << c << "\n";
        if (a.json) {
            std::cout << ResultJson(r).dump() << std::endl;
        } else if (r.nothingNew) {
            std::cout << "Logger " << r.serial
                      << ": nothing new since the broken-off download, no data file written"
                      << (r.complete ? "" : ", not complete: " + r.reason) << std::endl;
        } else {
            std::cout << "Logger " << r.serial << ": " << r.records << " records"
                      << (r.resumed ? " (the rest of a broken-off download)" : "")
                      << (r.complete ? "" : ", not complete: " + CliReason(r.reason)) << "\n"
                      << r.DataFile << std::endl;
        }
        // The history is printed for every counted download, in either output mode.
        PrintHistory(r, a.json);
    };
    // The progress line is attached before Start so it sees the first events.
    progress.Attach(s.host, s.thr);
    WatchErrors(s);
    s.thr.Start();
    const auto start = TClock::now();
    // RestartLoop is sent once per Ctrl+C, however many polls the download takes to end.
    bool escSent = false;
    while (true) {
        s.host.Wait(50ms);
        progress.Tick();
        waiting.Tick();
        // --once stops after the first logger that was downloaded or refused.
        if (a.once && results + refused > 0) break;
        if (gCancel) {
            // Ctrl+C outside a download ends at once. During a download the engine is asked to end
            // it, and the loop waits until it has.
            if (!s.host.InDownload()) break;
            // Ctrl+C is the window's Esc: the download ends and keeps what it read.
            if (!escSent) s.thr.RestartLoop();
            escSent = true;
        }
        // Once a download after Ctrl+C has ended, the loop leaves. If none was counted, the next
        // pass leaves through the gCancel test, since no download is running.
        if (escSent && !s.host.InDownload() && results + refused > 0) break;
        if (AdapterMissing(s.thr, a.wait)) return 1;
        // The timeout counts only before the first logger and never cuts a running download short.
        if (a.wait > 0 && results + refused == 0 && !s.host.InDownload() &&
            TClock::now() - start > std::chrono::duration<double>(a.wait)) {
            if (ReportAdapterMissing(s.thr)) return 1;
            std::cerr << "No logger was downloaded within " << a.wait << " s\n";
            return 1;
        }
        if (s.thr.Finished()) return EngineStopped(s);
    }
    // Without any counted download the exit code is 1, even when loggers were only refused.
    // Otherwise any failure seen makes it 1.
    if (results == 0) return 1;
    return failed ? 1 : 0;
}

// haveTimeZone is set by the option's each callback, since 0 is a valid zone and cannot mark "not
// given".
struct TSetArgs {
    std::string mode;
    std::string measurement;
    std::string led;
    bool setTime = false;
    double timeZone = 0;
    bool haveTimeZone = false;
    bool workingZero = false;
    bool json = false;
    double wait = 0;
};

// All options are checked before the adapter is opened. The engine then runs one ltOption pass
// with only the requested settings switched on.
int RunSet(const TSetArgs& a, const TCliContext& ctx) {
    if (!a.measurement.empty() && a.measurement != "off")
        throw EUsageError("--measurement takes only off, not \"" + a.measurement + "\"");
    if (!a.measurement.empty() && a.mode.empty())
        throw EUsageError("--measurement off needs --mode: the mode kept while it is off");
    // Zones must be whole hours in -12..14, so 5.5 and 15 are refused.
    if (a.haveTimeZone &&
        (a.timeZone != std::trunc(a.timeZone) || a.timeZone < -12 || a.timeZone > 14))
        throw EUsageError("--time-zone takes whole hours from -12 to 14");
    const bool ledOn = a.led.empty() || LedOption(a.led);
    uint8_t mode = a.mode.empty() ? 0 : ModeOption(a.mode);
    // The settings loop raises the hourly mode to basic: it is not offered where it would not
    // be set (with measuring off it is a mode byte of its own, which the loop sets).
    if (!a.mode.empty() && mode < 1 && a.measurement.empty())
        throw EUsageError("set --mode takes basic, meteo, smart, intensive or experiment (hour "
                          "only with --measurement off); download --mode hour sets the hourly "
                          "mode");
    // --measurement off adds 128 to the mode byte: the mode is kept and the added value marks
    // measuring as off.
    if (!a.measurement.empty()) mode = static_cast<uint8_t>(mode + 128);
    if (a.mode.empty() && a.led.empty() && !a.setTime && !a.haveTimeZone && !a.workingZero)
        throw EUsageError(
            "Nothing to set: give --mode, --led, --set-time, --time-zone or --working-zero");

    TIniLoad ini = ctx.iniFile.empty() ? TIniLoad() : TIniLoad(ctx.iniFile);
    TCommandSession s;
    s.thr.SetLink(OpenAdapter(ctx.adapter, ini));
    TThrSettings set = EngineSettingsFromIni(ini);
    // Only what was asked for.
    set.ReadDevice = false;
    set.SetKelmorMode = false;
    set.ChangeMode = !a.mode.empty();
    set.MeteoIndex = mode;
    set.ChangeLed = !a.led.empty();
    set.LedDiodeOff = !ledOn;
    // A time zone implies setting the clock, since the zone is applied only when the clock is set.
    set.proSetTime = a.setTime || a.haveTimeZone;
    if (a.haveTimeZone) {
        set.TimeZoneFromIni = true;
        // The cast is exact because the zone was checked to be a whole number in range.
        set.ExplicitTimeZone = static_cast<int32_t>(a.timeZone);
    }
    set.WorkingZero = a.workingZero;
    set.FlashFirmware = false;
    s.thr.SetSettings(set);
    s.thr.SetLoopType(ltOption);

    bool allSet = false;
    std::string list; // the what-was-set list of the pass, as its event carries it
    // Settings the logger did not take, with why; a later success of the same one (a retry
    // after no answer) takes it off.
    std::map<std::string, std::string> notSet;
    s.host.OnEvent = [&](const TBar& b) {
        // Events after tAllSet are ignored, so a later pass cannot change the list or the failures
        // already gathered.
        if (b.typ != tLog || allSet) return;
        switch (b.devState) {
        case tAllSet:
            allSet = true;
            list = b.msg;
            break;
        case tSetMeteoError:
            notSet["mode"] = b.msg;
            break;
        case tSetMeteoOK:
        case tSetMeteoAlreadySet:
            notSet.erase("mode");
            break;
        case tSetLedError:
            notSet["LED"] = b.msg;
            break;
        case tSetLedOK:
            notSet.erase("LED");
            break;
        case tSetTimeError:
            notSet["clock"] = b.msg;
            break;
        case tSetTimeOK:
            notSet.erase("clock");
            break;
        default:
            break;
        }
    };
    WatchErrors(s);
    s.thr.Start();
    const auto start = TClock::now();
    while (!allSet) {
        // The loop idles in tCycle until it is given a pass.
        if (s.thr.DevState() == tCycle) s.thr.SetDevState(tStart);
        s.host.Wait(50ms);
        if (gCancel) return 1;
        if (AdapterMissing(s.thr, a.wait)) return 1;
        if (a.wait > 0 && TClock::now() - start > std::chrono::duration<double>(a.wait)) {
            if (ReportAdapterMissing(s.thr)) return 1;
            std::cerr << "No logger was set within " << a.wait << " s\n";
            return 1;
        }
        if (s.thr.Finished()) return EngineStopped(s);
    }
    std::vector<std::string> texts;
    // Splits the list at each "\r\n". "A\r\nB" gives "A" and "B". A trailing "\r\n" leaves pos at
    // the end and adds no empty entry, and an empty list gives no texts, which prints "nothing to
    // change".
    for (size_t pos = 0; pos < list.size();) {
        const size_t end = list.find("\r\n", pos);
        texts.push_back(list.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        pos = end == std::string::npos ? list.size() : end + 2;
    }
    if (a.json) {
        std::cout << TJson(texts).dump() << std::endl;
    } else {
        std::cout << "Logger " << Trim(s.thr.Info().serial) << ":"
                  << (texts.empty() ? " nothing to change" : "") << "\n";
        for (const auto& t : texts)
            std::cout << "  " << t << "\n";
    }
    for (const auto& [what, why] : notSet)
        std::cerr << "Logger " << Trim(s.thr.Info().serial) << ": the " << what << " was not set"
                  << (why.empty() ? "" : " (" + why + ")") << std::endl;
    // The list of what was set is printed either way, but any setting the logger did not take
    // makes the exit code 1.
    return notSet.empty() ? 0 : 1;
}

} // namespace

// --adapter is registered on the subcommand as well, so it may come after the command name.
void AddInfoCommand(CLI::App& app, TCliContext& ctx) {
    auto info = std::make_shared<TInfoArgs>();
    auto* i = app.add_subcommand(
        "info", "Wait for a logger, identify it and print what it reports; nothing is changed");
    i->add_flag("--json", info->json, "Machine-readable output");
    i->add_option("--wait", info->wait,
                  "Give up after this many seconds without a logger; an adapter plugged in "
                  "meanwhile is used (without --wait a missing adapter "
                  "ends the command at once)")
        ->check(Seconds());
    i->add_option("--adapter", ctx.adapter, "Adapter link: d2xx, com:N or sim[:SCENARIO]");
    i->callback([info, &ctx] { ctx.exitCode = Guarded([&] { return RunInfo(*info, ctx); }); });
}

void AddDownloadCommand(CLI::App& app, TCliContext& ctx) {
    auto dl = std::make_shared<TDownloadArgs>();
    auto* d = app.add_subcommand("download",
                                 "Download loggers one after another into data files until Ctrl+C");
    // The footer lists what the default settings change on a logger and which negated flags
    // prevent each change.
    d->footer("With the default settings a download sets the logger's clock and zone to the PC's, "
              "its mode to Basic, switches a soil logger's LED on (unless --led off), flashes "
              "newer logger firmware from the application's fw/ folder "
              "and sets the bookmark after the last record read; each change is printed. "
              "--no-set-time, --no-mode-change, --no-bookmark and --safe-mode keep the logger as "
              "it is.");
    d->add_flag("--all", dl->all, "Download the whole memory");
    d->add_flag("--bookmark", dl->bookmark, "Download from the logger's bookmark");
    d->add_option("--from,--from-date", dl->fromDate,
                  "Download from the first record of this day (YYYY-MM-DD, UTC)");
    d->add_option("--mode", dl->mode,
                  "Set this measuring mode: basic, meteo, smart, intensive, experiment, hour");
    d->add_option("--led", dl->led, "Set the LED: on or off");
    AddYesNo(d, "--set-time,!--no-set-time", dl->setTime,
             "Set the logger's clock, or leave it as it is (default: the settings' SETTIME)");
    AddYesNo(d, "--mode-change,!--no-mode-change", dl->modeChange,
             "Set the settings' measuring mode, or leave the mode as it is (default: SETMETEO)");
    AddYesNo(d, "--e-mode,!--no-e-mode", dl->eMode,
             "Read record by record (\"E\") instead of in blocks (default: EMODE)");
    AddYesNo(d, "--safe-mode,!--no-safe-mode", dl->safeMode,
             "Recovery mode: read record by record, set neither bookmark nor clock at the end "
             "(default: SAFEMODE)");
    // --no-bookmark switches off bookmark creation; it is not the negation of --bookmark, which
    // picks where reading starts.
    AddYesNo(d, "--create-bookmark,!--no-create-bookmark,!--no-bookmark", dl->createBookmark,
             "Set the bookmark at the end of the download, or not (default: CreateBookMark)");
    AddYesNo(d, "--verify,!--no-verify", dl->verify,
             "Read every block twice and compare, about twice the download time (default: "
             "VERIFY)");
    d->add_option("--save-folder", dl->saveFolder, "Folder of the data files");
    d->add_flag("--once", dl->once, "Stop after the first logger");
    d->add_option("--wait", dl->wait,
                  "Give up after this many seconds without a logger; an adapter plugged in "
                  "meanwhile is used (without --wait a missing adapter "
                  "ends the command at once)")
        ->check(Seconds());
    d->add_flag("--json", dl->json, "Machine-readable output, one object per logger");
    d->add_option("--adapter", ctx.adapter, "Adapter link: d2xx, com:N or sim[:SCENARIO]");
    d->callback([dl, &ctx] { ctx.exitCode = Guarded([&] { return RunDownload(*dl, ctx); }); });
}

void AddSetCommand(CLI::App& app, TCliContext& ctx) {
    auto args = std::make_shared<TSetArgs>();
    auto* c = app.add_subcommand(
        "set", "Wait for a logger and set its mode, LED, clock or bookmark; prints what was set");
    c->add_option("--mode", args->mode,
                  "Measuring mode: basic, meteo, smart, intensive, experiment (hour only with "
                  "--measurement off)");
    c->add_option("--measurement", args->measurement, "off: keep the mode but stop measuring");
    c->add_option("--led", args->led, "LED: on or off");
    c->add_flag("--set-time,!--no-set-time", args->setTime,
                "Set the clock to the PC clock when it is off (default: no)");
    c->add_option("--time-zone", args->timeZone,
                  "Set the clock with this zone (whole hours) instead of the PC's")
        ->each([args](const std::string&) { args->haveTimeZone = true; });
    c->add_flag("--working-zero,!--no-working-zero", args->workingZero,
                "Put the bookmark at the end of the memory: the next download starts there "
                "(default: no)");
    c->add_flag("--json", args->json, "The texts of what was set as a JSON list");
    c->add_option("--wait", args->wait,
                  "Give up after this many seconds without a logger; an adapter plugged in "
                  "meanwhile is used (without --wait a missing adapter "
                  "ends the command at once)")
        ->check(Seconds());
    c->add_option("--adapter", ctx.adapter, "Adapter link: d2xx, com:N or sim[:SCENARIO]");
    c->callback([args, &ctx] { ctx.exitCode = Guarded([&] { return RunSet(*args, ctx); }); });
}

} // namespace nuvar::cli
