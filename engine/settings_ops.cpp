// The setting steps of MLoop (clock, mode, LED, working zero) and the settings loop
// MLoopOptions, which applies the same settings on demand and reports what it set.
#include "engine/settings_ops.h"

#include "core/datetime.h"
#include "core/decode.h"
#include "core/format.h"
#include "core/text.h"
#include "engine/download.h"
#include "engine/engine_core.h"
#include "engine/engine_format.h"
#include "engine/firmware.h"

#include <cmath>
#include <cstdlib>

namespace nuvar {

namespace {

// Entries longer than this many bytes lose their tail in MakeSetState; shorter ones are kept
// whole.
constexpr size_t kSetStateChars = 40;

// Kinds without an LED and without a mode of their own in the main loop.
bool SingleSensorKind(TDeviceType t) {
    // StepSetMeteo sends these kinds straight on to tSeekToDate, and StepSetLed passes them to
    // tSetWorkingZero without an LED command.
    return t == dTermoChron || t == dAD;
}

std::string LocalDateTimeText() {
    // The PC's local time, not the logger's, is what the settings loop writes into its time
    // entries.
    return FormatDateTime("yyyy-mm-dd hh:nn:ss", NowLocal());
}

} // namespace

// --- Texts ---------------------------------------------------------------------------------------

std::string ClockCommandText(std::string_view format, TDateTime utc, int zoneHours) {
    std::string text = FormatDateTime(format, utc);
    if (text.find('+') == std::string::npos) {
        // The sign test is ">= 1", so a zone of 0 gets "-"; hours times four is always a multiple
        // of four, so this path only sends whole-hour zones to the logger.
        text += zoneHours >= 1 ? "+" : "-";
        text += Fmt("%02d", std::abs(zoneHours * 4));
    }
    return text;
}

int ClockZoneHours(bool fromSettings, int explicitHours, int pcHours) {
    // The settings file's "not set" (-255) and other impossible zones would give the logger a
    // zone of hundreds of quarter hours.
    if (fromSettings && explicitHours >= -12 && explicitHours <= 14) return explicitHours;
    // Without the setting, or with an explicit zone outside -12..14 (for example 20), the PC's
    // offset is taken as it comes.
    return pcHours;
}

std::string ModeName(uint8_t mode) {
    static const char* names[] = {"Hourly", "Basic", "Meteo", "Smart", "Intensive"};
    auto base = [](uint8_t m) -> std::string {
        if (m < 5) return names[m];
        if (m == 8) return "Experiment";
        return "Unknown";
    };
    // The off test comes before the Kelmor test and keeps only the low four bits: 0x83 gives "Off
    // Smart", 0x88 "Off Experiment", 0x90 "Off Hourly"; 40 (0x28) gives "Kelmor".
    if (mode >= 128) return "Off " + base(mode & 0x0F);
    if (mode == 40) return "Kelmor";
    return base(mode);
}

std::string ModeCommand(int32_t mode) {
    // Examples: 3 gives "M=03", 0 gives "M=00", 0x83 gives "M=83".
    if (mode > 127) return Fmt("M=%02X", static_cast<unsigned>(mode & 0xFF));
    return Fmt("M=0%d", mode);
}

bool ModeByName(std::string_view name, uint8_t& mode) {
    static const struct {
        const char* name;
        uint8_t mode;
    } modes[] = {{"basic", 1},     {"meteo", 2},      {"smart", 3},
                 {"intensive", 4}, {"experiment", 8}, {"hour", 0}};
    // Matching is exact and case-sensitive; when nothing matches, `mode` is left as it was. Off
    // modes and Kelmor have no name here.
    for (const auto& m : modes) {
        if (name == m.name) {
            mode = m.mode;
            return true;
        }
    }
    return false;
}

TSetState MakeSetState(TDevState state, const std::string& text) {
    // substr counts bytes, not characters.
    return TSetState{state, text.substr(0, kSetStateChars)};
}

// --- Operations ----------------------------------------------------------------------------------

bool TSettingsOps::SetClock(RDateTime& reply) {
    // Cleared first so that a failed send leaves an empty result, not stale fields from an earlier
    // call.
    reply = RDateTime{};
    const int zone =
        ClockZoneHours(c.fSet.TimeZoneFromIni, c.fSet.ExplicitTimeZone, LocalUtcOffsetHours());
    std::string r;
    // The PC time is taken while the command is built, and the zone sign and digits come from
    // ClockCommandText.
    if (!c.SendCommand("C=" + ClockCommandText(c.fSet.TimeFormat, NowUtc(), zone), r)) return false;
    // true is returned whatever the decode gave; callers check the clock by reading it again with
    // "C".
    DecodeClockReplyB(r, "=", reply);
    return true;
}

// The decoded logger clock into DeviceTime and Info; false when it is no date-time.
bool TSettingsOps::TakeClock(const RDateTime& clock) {
    const TDateTime dt = RDateTimeToDateTime(clock);
    // A decode marked valid but giving a date-time of zero or less is also refused, and nothing is
    // written then, so DeviceTime and Info keep their old values.
    if (!clock.Result || dt <= 0) return false;
    c.fDeviceTime = dt;
    c.fInfo.dateTime = dt;
    c.fInfo.year = clock.year;
    c.fInfo.month = static_cast<uint8_t>(clock.month);
    c.fInfo.day = static_cast<uint8_t>(clock.day);
    c.fInfo.hh = static_cast<uint8_t>(clock.hh);
    c.fInfo.mm = static_cast<uint8_t>(clock.mm);
    c.fInfo.ss = static_cast<uint8_t>(clock.ss);
    // The zone comes in quarter hours and integer division truncates toward zero: 22 (+5:30) gives
    // 5, -15 gives -3.
    c.fInfo.gtm = clock.timezone / 4;
    return true;
}

bool TSettingsOps::ReadClock() {
    std::string reply;
    if (!c.SendUntilAnswered("C", reply)) return false;
    RDateTime clock;
    DecodeClockReplyB(reply, "=", clock);
    if (!TakeClock(clock)) {
        c.EmitState(tGetTimeError, "Cannot convert time from nuvar");
        return false;
    }
    c.EmitState(tGetTimeOK, "Device time " + FormatDateTime("yyyy-mm-dd hh:nn:ss", c.fDeviceTime));
    return true;
}

int32_t TSettingsOps::CompareClock() {
    // The PC time is taken before the send, so the command's round trip also counts in the
    // difference.
    const TDateTime pc = NowUtc();
    std::string reply;
    if (!c.SendCommand("C", reply)) return -1;
    RDateTime logger;
    DecodeClockReplyB(reply, "=", logger);
    // Days apart is as wrong as seconds apart.
    const int32_t diff = ClockOffsetSeconds(pc, logger);
    // Only a difference from 0 to 5 passes; a negative one or one over 5 returns -1, the same as
    // no reply, and callers then set the clock.
    if (diff < 0 || diff > 5) return -1;
    c.EmitState(tTestTimeOK);
    return diff;
}

bool TSettingsOps::ReadModeBack(uint8_t& mode) {
    std::string reply;
    if (!c.SendCommand("M", reply)) return false;
    const std::string two = TextAfter("=", reply).substr(0, 2);
    int64_t v = 0;
    // Exactly two hex digits after "=" are needed: "M=83" gives 0x83 (131), while "M=8" or a reply
    // without "=" is refused.
    if (two.size() != 2 || !TryParseHex(two, v)) return false;
    mode = static_cast<uint8_t>(v);
    return true;
}

bool TSettingsOps::TakeModeBack(int32_t wanted, uint8_t read) {
    // Info and the decoder take the mode read back whether or not it matches.
    c.fInfo.fMode = read;
    c.fInfo.Modes = ModeName(read);
    c.fDecoder.Settings.LoggerMode = read;
    // Only the low byte of `wanted` is compared, so 0x28 matches a read of 40.
    if (read == static_cast<uint8_t>(wanted)) return true;
    c.EmitState(tSetMeteoError,
                Fmt("Mode %s not taken, the logger has %s",
                    ModeName(static_cast<uint8_t>(wanted)).c_str(), c.fInfo.Modes.c_str()));
    return false;
}

// The settings loop's mode step; false when the logger did not answer (the step is tried
// again). The mode reported is the one the logger reads back, never the one asked for.
bool TSettingsOps::WriteMode() {
    std::string reply;
    uint8_t read = 0;
    // The Kelmor request is handled before the ChangeMode and NoLoggerWrites checks below.
    if (c.fSet.SetKelmorMode) {
        if (!c.SendCommand("M=28", reply) || !ReadModeBack(read)) {
            c.EmitState(tSetMeteoError, "28");
            return false;
        }
        // Cleared only once the logger answered, so a failed send keeps the request for the retry;
        // an answered request is used up even when the logger kept another mode.
        ClearKelmorMode();
        if (!TakeModeBack(0x28, read)) {
            c.AddWhatSet(tSetMeteoError, "Mode not set, it is: " + c.fInfo.Modes);
            return true;
        }
        c.EmitState(tSetMeteoOK);
        c.AddWhatSet(tSetMeteo, "Mode set to: " + c.fInfo.Modes);
        // Done: the mode wanted otherwise would replace the experiment mode at once.
        return true;
    }
    int32_t mode = c.fSet.MeteoIndex;
    // An index of 0 or below becomes 1 (Basic), so Hourly cannot be asked for through this step.
    if (mode < 1) mode = 1;
    if (!c.fSet.ChangeMode || c.fSet.NoLoggerWrites) return true;
    // Compared with the mode last read into Info by OptionsMeteo.
    if (mode == c.fInfo.fMode) {
        c.fDevState = tSetLed;
        c.EmitState(tSetMeteoAlreadySet);
        return true;
    }
    if (!c.SendCommand(ModeCommand(mode), reply) || !ReadModeBack(read)) {
        // The error names the mode in hex: 3 gives "03".
        c.EmitState(tSetMeteoError, Fmt("%02X", static_cast<unsigned>(mode & 0xFF)));
        return false;
    }
    // A logger that keeps another mode is told as such; asking again would not change it.
    if (!TakeModeBack(mode, read)) {
        c.AddWhatSet(tSetMeteoError, "Mode not set, it is: " + c.fInfo.Modes);
        return true;
    }
    c.EmitState(tSetMeteoOK);
    c.AddWhatSet(tSetMeteo, "Mode set to: " + c.fInfo.Modes);
    return true;
}

std::string ZoneText(int quarters) {
    const int q = std::abs(quarters);
    // The sign comes from `quarters`, the digits from its absolute value: -2 gives "UTC-0:30", 0
    // gives "UTC+0".
    std::string t = Fmt("UTC%c%d", quarters < 0 ? '-' : '+', q / 4);
    if (q % 4 != 0) t += Fmt(":%02d", q % 4 * 15);
    return t;
}

std::string ClockOffsetText(double seconds) {
    const double off = std::fabs(seconds);
    // "%.0f" rounds, so a value just under a limit can show a round number: 7199 s gives "120
    // min", 90 s gives "90 s".
    if (off < 120) return Fmt("%.0f s", off);
    if (off < 2 * 3600) return Fmt("%.0f min", off / 60);
    if (off < 2 * 86400) return Fmt("%.0f h", off / 3600);
    return Fmt("%.0f days", off / 86400);
}

std::string ClockChangeText(double loggerMinusPcSeconds, int zoneBefore, int zoneAfter) {
    const double off = std::fabs(loggerMinusPcSeconds);
    const char* way = loggerMinusPcSeconds < 0 ? "behind" : "ahead";
    const std::string amount = ClockOffsetText(off);
    // Below half a second the rounded amount would read "0 s", so the clock is reported as right.
    std::string t = off < 0.5 ? std::string("Clock set: it was right")
                              : "Clock set: it was " + amount + " " + way;
    if (zoneBefore != zoneAfter)
        t += "; zone " + ZoneText(zoneBefore) + " \u2192 " + ZoneText(zoneAfter);
    return t;
}

void TSettingsOps::ClearKelmorMode() {
    {
        // fSettings is shared with the host under fLock and fSet is the loop's own copy; clearing
        // only one of them would leave the request in the other.
        std::lock_guard lock(c.fLock);
        c.fSettings.SetKelmorMode = false;
        c.fSettings.MeteoIndex = 0;
    }
    c.fSet.SetKelmorMode = false;
    c.fSet.MeteoIndex = 0;
}

bool TSettingsOps::ReadLed() {
    std::string reply;
    if (!c.SendUntilAnswered("L", reply)) return false;
    // Reset first: "L=01" means on, and any other reply, an unreadable one included, counts as
    // off.
    c.fInfo.DiodeSet = 0;
    if (TextAfter("=", reply) == "01") {
        c.EmitState(tLedOn);
        c.fInfo.DiodeSet = 1;
    } else {
        c.EmitState(tLedOff);
    }
    return true;
}

void TSettingsOps::SetLed() {
    const uint8_t wanted = c.fSet.LedDiodeOff ? 0 : 1;
    // DiodeSet comes from ReadLed; nothing is sent when the LED is already as wanted, changes are
    // not allowed or writes are off.
    if (wanted == c.fInfo.DiodeSet || !c.fSet.ChangeLed || c.fSet.NoLoggerWrites) return;
    std::string reply;
    if (!c.SendCommand(Fmt("L=0%d", wanted), reply)) {
        c.EmitState(tSetLedError);
        return;
    }
    c.fDevState = tSeekToDate;
    c.EmitState(tSetLedOK);
    // The reply, not the value asked for, decides what is reported and stored.
    if (TextAfter("=", reply) == "01") {
        c.fInfo.DiodeSet = 1;
        c.EmitState(tLedOn);
        c.AddWhatSet(tSetLed, "Led is ON");
    } else {
        c.fInfo.DiodeSet = 0;
        c.EmitState(tLedOff, "Led is OFF");
        c.AddWhatSet(tSetLed, "Led is OFF");
    }
}

// --- MLoop's setting states ----------------------------------------------------------------------

void TSettingsOps::StepSetTime() {
    // Without the setting, or with writes off, the step goes straight on to the firmware check.
    if (c.fSet.proSetTime && !c.fSet.NoLoggerWrites) {
        RDateTime set;
        if (!SetClock(set)) {
            c.EmitState(tSetTimeError);
        } else {
            std::string reply;
            // Nothing changes fDevState here, so the whole step, the clock set included, runs
            // again at the next turn.
            if (!c.SendCommand("C", reply)) return; // read it again at the next turn
            RDateTime clock;
            DecodeClockReplyB(reply, "=", clock);
            // A read-back that does not decode emits nothing, and the step still moves on.
            if (TakeClock(clock)) {
                c.EmitState(tHead);
                c.EmitState(tSetTimeOK);
                // fClockWas holds the difference and zone from before the set; without it only
                // "Clock set" is noted.
                c.NoteChange(c.fClockWas ? ClockChangeText(c.fClockWas->seconds, c.fClockWas->zone,
                                                           clock.timezone)
                                         : std::string("Clock set"));
            }
        }
    }
    // Also reached after a failed set, so the set is not tried again in this pass.
    c.fDevState = tCheckQLRFirmware;
}

void TSettingsOps::StepSetMeteo() {
    const TDevState skip = SingleSensorKind(c.fQlrHeader.DeviceType) ? tSeekToDate : tSetLed;
    std::string reply;
    if (c.fSet.NoLoggerWrites) {
        c.fDevState = skip;
        return;
    }
    uint8_t read = 0;
    if (c.fSet.SetKelmorMode) {
        // This step checks NoLoggerWrites before the Kelmor request; on a failed send the state
        // stays and the step runs again.
        if (!c.SendCommand("M=28", reply) || !ReadModeBack(read)) {
            c.EmitState(tSetMeteoError, "28");
            return;
        }
        const std::string before = c.fInfo.Modes;
        if (TakeModeBack(0x28, read)) {
            c.EmitState(tSetMeteoOK);
            // A change is noted only when the mode's name really changed.
            if (before != c.fInfo.Modes)
                c.NoteChange("Mode changed: " + before + " \u2192 " + c.fInfo.Modes);
        }
        // Cleared even when the logger kept another mode.
        ClearKelmorMode();
        c.fDevState = tSetLed;
        return;
    }
    if (!c.fSet.ChangeMode) {
        c.fDevState = skip;
        return;
    }
    // MeteoIndex is compared as it stands, without the clamp to 1 that WriteMode applies.
    if (c.fSet.MeteoIndex == c.fInfo.fMode) {
        c.fDevState = skip;
        c.EmitState(tSetMeteoAlreadySet);
        return;
    }
    if (!c.SendCommand(ModeCommand(c.fSet.MeteoIndex), reply) || !ReadModeBack(read)) {
        c.EmitState(tSetMeteoError, Fmt("%02X", static_cast<unsigned>(c.fSet.MeteoIndex & 0xFF)));
        return;
    }
    // The mode the logger reads back is the one shown; a logger that keeps another one is
    // told so and the loop goes on (asking again would not change it).
    const std::string before = c.fInfo.Modes;
    if (TakeModeBack(c.fSet.MeteoIndex, read)) {
        c.EmitState(tSetMeteoOK);
        c.NoteChange("Mode changed: " + before + " \u2192 " + c.fInfo.Modes);
    }
    // Reached even when the logger kept another mode, so the mode is not asked for again.
    c.fDevState = tSetLed;
}

void TSettingsOps::StepSetLed() {
    if (SingleSensorKind(c.fQlrHeader.DeviceType) || c.fSet.NoLoggerWrites) {
        c.fDevState = tSetWorkingZero;
        return;
    }
    const int wanted = c.fSet.LedDiodeOff ? 0 : 1;
    // fLedFlag is the main loop's own record of the LED.
    if (wanted == c.fLedFlag) {
        c.fDevState = tSetWorkingZero;
        return;
    }
    std::string reply;
    if (!c.SendCommand(Fmt("L=0%d", wanted), reply)) {
        c.EmitState(tSetLedError);
        return;
    }
    c.fDevState = tSetWorkingZero;
    c.EmitState(tSetLedOK);
    if (TextAfter("=", reply) == "01") {
        c.fLedFlag = 1;
        c.fInfo.DiodeSet = 1;
        c.EmitState(tLedOn);
    } else {
        c.fLedFlag = 0;
        c.fInfo.DiodeSet = 0;
        c.EmitState(tLedOff);
    }
    // The note follows the reply: asking for on and getting "L=00" notes "LED switched off".
    c.NoteChange(c.fLedFlag ? "LED switched on" : "LED switched off");
}

void TSettingsOps::StepSetWorkingZero() {
    if (c.fSet.WorkingZero && !c.fSet.NoLoggerWrites) {
        const std::string at = TDownload(c).SetCreateBookmark(true);
        // An empty answer from SetCreateBookmark leaves no note.
        if (!at.empty()) c.NoteChange("Bookmark set at $" + at);
    }
    // The step moves on whether or not a bookmark was set.
    c.fDevState = tSeekToDate;
}

// --- The settings loop ---------------------------------------------------------------------------

void TSettingsOps::OptionsHead() {
    // Order of outcomes: a header read moves on to tSerial; no adapter goes back to tStart; an
    // adapter without a header waits 100 ms and the same step runs again.
    if (c.ReadHeader()) {
        c.fDevState = tSerial;
        return;
    }
    if (!c.AdapterPresent()) {
        c.EmitState(tAdapterError);
        c.fDevState = tStart;
        return;
    }
    c.SleepMs(100);
}

void TSettingsOps::OptionsSerial() {
    std::string reply, serial;
    // With no answer the state stays and the step runs again.
    if (!c.SendUntilAnswered("#", reply)) return;
    if (!ConvertSerial(reply, serial)) {
        const size_t eq = reply.find('=');
        c.EmitMessage(Fmt("Cannot convert %s to serial",
                          eq == std::string::npos ? "" : reply.substr(eq + 1, 8).c_str()));
        c.SleepMs(100);
        return;
    }
    c.fQlrHeader.Serial = serial;
    c.fInfo.serial = serial;
    c.EmitState(tSerial, serial);
    {
        std::lock_guard lock(c.fLock);
        // Cleared once a serial is known, so the list holds only this logger's entries.
        c.fWhatSet.clear();
    }
    c.fDevState = tMeteo;
}

void TSettingsOps::OptionsMeteo() {
    std::string reply;
    if (!c.SendCommand("M", reply)) return;
    const std::string two = TextAfter("=", reply).substr(0, 2);
    int64_t v = 0;
    if (two.size() != 2 || !TryParseHex(two, v)) {
        // 255 and "Error" mark an unreadable mode; the state stays and the read is tried again
        // after 100 ms.
        c.fInfo.fMode = 255;
        c.fInfo.Modes = "Error";
        c.EmitState(tMeteo, Fmt("Cannot decode mode to %s", two.c_str()));
        c.SleepMs(100);
        return;
    }
    c.fInfo.fMode = static_cast<uint8_t>(v);
    c.fInfo.Modes = ModeName(c.fInfo.fMode);
    c.EmitState(tMeteo);
    c.fDevState = tSetMeteo;
}

void TSettingsOps::OptionsSetTime() {
    // ReadClock runs only when a set is allowed, and it must come first, because zoneDiffers uses
    // the gtm it fills in; if it fails, the time part is skipped.
    if (c.fSet.proSetTime && !c.fSet.NoLoggerWrites && ReadClock()) {
        // A zone asked for is set even when the clock itself is right.
        const int zone =
            ClockZoneHours(c.fSet.TimeZoneFromIni, c.fSet.ExplicitTimeZone, LocalUtcOffsetHours());
        // Compared in whole hours: an explicit zone of 2 against a logger at 0 quarters (gtm 0)
        // sets the clock even when it is within 5 s.
        const bool zoneDiffers = c.fSet.TimeZoneFromIni && zone != c.fInfo.gtm;
        if (CompareClock() < 0 || zoneDiffers) {
            RDateTime set;
            if (!SetClock(set)) {
                c.EmitState(tSetTimeError);
            } else {
                std::string reply;
                if (c.SendCommand("C", reply)) {
                    RDateTime clock;
                    DecodeClockReplyB(reply, "=", clock);
                    if (TakeClock(clock)) c.EmitState(tSetTimeOK);
                }
                const std::string now = LocalDateTimeText();
                // Emitted with the PC's local time whether or not the read-back decoded.
                c.EmitState(tSetTimeOK, now);
                c.AddWhatSet(tSetTime, "Time set: " + now);
            }
        } else {
            // The state stays until the bookmark below is set: its messages carry the state.
            c.AddWhatSet(tSetTime, "Time is ok: " + LocalDateTimeText());
        }
    }
    if (c.fSet.WorkingZero && !c.fSet.NoLoggerWrites) {
        const std::string at = TDownload(c).SetCreateBookmark(true);
        if (!at.empty()) c.AddWhatSet(tSetBookmarkOK, "Bookmark set to: $" + at);
    }
    // The settings loop ends in tAllSet even after a failed set.
    c.fDevState = tAllSet;
}

} // namespace nuvar
