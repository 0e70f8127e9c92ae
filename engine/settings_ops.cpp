// The setting steps of MLoop (clock, mode, LED, working zero) and the settings loop
// MLoopOptions, which applies the same settings on demand and reports what it set.
#include "engine/settings_ops.h"

#include "core/datetime.h"
#include "core/decode.h"
#include "core/format.h"
#include "core/text.h"
#include "engine/engine_format.h"
#include "engine/firmware.h"
#include "engine/thr.h"

#include <cmath>
#include <cstdlib>

namespace nuvar {

namespace {

constexpr size_t kSetStateChars = 40;

// Kinds without an LED and without a mode of their own in the main loop.
bool SingleSensorKind(TDeviceType t) {
    return t == dTermoChron || t == dAD;
}

std::string LocalDateTimeText() {
    return FormatDateTime("yyyy-mm-dd hh:nn:ss", NowLocal());
}

} // namespace

// --- Texts ---------------------------------------------------------------------------------------

std::string ClockCommandText(std::string_view format, TDateTime utc, int zoneHours) {
    std::string text = FormatDateTime(format, utc);
    if (text.find('+') == std::string::npos) {
        text += zoneHours >= 1 ? "+" : "-";
        text += Fmt("%02d", std::abs(zoneHours * 4));
    }
    return text;
}

int ClockZoneHours(bool fromSettings, int explicitHours, int pcHours) {
    // The settings file's "not set" (-255) and other impossible zones would give the logger a
    // zone of hundreds of quarter hours.
    if (fromSettings && explicitHours >= -12 && explicitHours <= 14) return explicitHours;
    return pcHours;
}

std::string ModeName(uint8_t mode) {
    static const char* names[] = {"Hourly", "Basic", "Meteo", "Smart", "Intensive"};
    auto base = [](uint8_t m) -> std::string {
        if (m < 5) return names[m];
        if (m == 8) return "Experiment";
        return "Unknown";
    };
    if (mode >= 128) return "Off " + base(mode & 0x0F);
    if (mode == 40) return "Kelmor";
    return base(mode);
}

std::string ModeCommand(int32_t mode) {
    if (mode > 127) return Fmt("M=%02X", static_cast<unsigned>(mode & 0xFF));
    return Fmt("M=0%d", mode);
}

bool ModeByName(std::string_view name, uint8_t& mode) {
    static const struct {
        const char* name;
        uint8_t mode;
    } modes[] = {{"basic", 1},     {"meteo", 2},      {"smart", 3},
                 {"intensive", 4}, {"experiment", 8}, {"hour", 0}};
    for (const auto& m : modes) {
        if (name == m.name) {
            mode = m.mode;
            return true;
        }
    }
    return false;
}

TSetState MakeSetState(TDevState state, const std::string& text) {
    return TSetState{state, text.substr(0, kSetStateChars)};
}

// --- Operations ----------------------------------------------------------------------------------

bool Thr::SetClock(RDateTime& reply) {
    reply = RDateTime{};
    const int zone =
        ClockZoneHours(fSet.TimeZoneFromIni, fSet.ExplicitTimeZone, LocalUtcOffsetHours());
    std::string r;
    if (!SendCommand("C=" + ClockCommandText(fSet.TimeFormat, NowUtc(), zone), r)) return false;
    DecodeClockReplyB(r, "=", reply);
    return true;
}

// The decoded logger clock into DeviceTime and Info; false when it is no date-time.
bool Thr::TakeClock(const RDateTime& c) {
    const TDateTime dt = RDateTimeToDateTime(c);
    if (!c.Result || dt <= 0) return false;
    fDeviceTime = dt;
    fInfo.dateTime = dt;
    fInfo.year = c.year;
    fInfo.month = static_cast<uint8_t>(c.month);
    fInfo.day = static_cast<uint8_t>(c.day);
    fInfo.hh = static_cast<uint8_t>(c.hh);
    fInfo.mm = static_cast<uint8_t>(c.mm);
    fInfo.ss = static_cast<uint8_t>(c.ss);
    fInfo.gtm = c.timezone / 4;
    return true;
}

bool Thr::ReadClock() {
    std::string reply;
    if (!SendUntilAnswered("C", reply)) return false;
    RDateTime c;
    DecodeClockReplyB(reply, "=", c);
    if (!TakeClock(c)) {
        EmitState(tGetTimeError, "Cannot convert time from nuvar");
        return false;
    }
    EmitState(tGetTimeOK, "Device time " + FormatDateTime("yyyy-mm-dd hh:nn:ss", fDeviceTime));
    return true;
}

int32_t Thr::CompareClock() {
    const TDateTime pc = NowUtc();
    std::string reply;
    if (!SendCommand("C", reply)) return -1;
    RDateTime logger;
    DecodeClockReplyB(reply, "=", logger);
    // Days apart is as wrong as seconds apart.
    const int32_t diff = ClockOffsetSeconds(pc, logger);
    if (diff < 0 || diff > 5) return -1;
    EmitState(tTestTimeOK);
    return diff;
}

bool Thr::ReadModeBack(uint8_t& mode) {
    std::string reply;
    if (!SendCommand("M", reply)) return false;
    const std::string two = TextAfter("=", reply).substr(0, 2);
    int64_t v = 0;
    if (two.size() != 2 || !TryParseHex(two, v)) return false;
    mode = static_cast<uint8_t>(v);
    return true;
}

bool Thr::TakeModeBack(int32_t wanted, uint8_t read) {
    fInfo.fMode = read;
    fInfo.Modes = ModeName(read);
    fDecoder.Settings.LoggerMode = read;
    if (read == static_cast<uint8_t>(wanted)) return true;
    EmitState(tSetMeteoError,
              Fmt("Mode %s not taken, the logger has %s",
                  ModeName(static_cast<uint8_t>(wanted)).c_str(), fInfo.Modes.c_str()));
    return false;
}

// The settings loop's mode step; false when the logger did not answer (the step is tried
// again). The mode reported is the one the logger reads back, never the one asked for.
bool Thr::WriteMode() {
    std::string reply;
    uint8_t read = 0;
    if (fSet.SetKelmorMode) {
        if (!SendCommand("M=28", reply) || !ReadModeBack(read)) {
            EmitState(tSetMeteoError, "28");
            return false;
        }
        ClearKelmorMode();
        if (!TakeModeBack(0x28, read)) {
            AddWhatSet(tSetMeteoError, "Mode not set, it is: " + fInfo.Modes);
            return true;
        }
        EmitState(tSetMeteoOK);
        AddWhatSet(tSetMeteo, "Mode set to: " + fInfo.Modes);
        // Done: the mode wanted otherwise would replace the experiment mode at once.
        return true;
    }
    int32_t mode = fSet.MeteoIndex;
    if (mode < 1) mode = 1;
    if (!fSet.ChangeMode || fSet.NoLoggerWrites) return true;
    if (mode == fInfo.fMode) {
        fDevState = tSetLed;
        EmitState(tSetMeteoAlreadySet);
        return true;
    }
    if (!SendCommand(ModeCommand(mode), reply) || !ReadModeBack(read)) {
        EmitState(tSetMeteoError, Fmt("%02X", static_cast<unsigned>(mode & 0xFF)));
        return false;
    }
    // A logger that keeps another mode is told as such; asking again would not change it.
    if (!TakeModeBack(mode, read)) {
        AddWhatSet(tSetMeteoError, "Mode not set, it is: " + fInfo.Modes);
        return true;
    }
    EmitState(tSetMeteoOK);
    AddWhatSet(tSetMeteo, "Mode set to: " + fInfo.Modes);
    return true;
}

std::string ZoneText(int quarters) {
    const int q = std::abs(quarters);
    std::string t = Fmt("UTC%c%d", quarters < 0 ? '-' : '+', q / 4);
    if (q % 4 != 0) t += Fmt(":%02d", q % 4 * 15);
    return t;
}

std::string ClockOffsetText(double seconds) {
    const double off = std::fabs(seconds);
    if (off < 120) return Fmt("%.0f s", off);
    if (off < 2 * 3600) return Fmt("%.0f min", off / 60);
    if (off < 2 * 86400) return Fmt("%.0f h", off / 3600);
    return Fmt("%.0f days", off / 86400);
}

std::string ClockChangeText(double loggerMinusPcSeconds, int zoneBefore, int zoneAfter) {
    const double off = std::fabs(loggerMinusPcSeconds);
    const char* way = loggerMinusPcSeconds < 0 ? "behind" : "ahead";
    const std::string amount = ClockOffsetText(off);
    std::string t = off < 0.5 ? std::string("Clock set: it was right")
                              : "Clock set: it was " + amount + " " + way;
    if (zoneBefore != zoneAfter)
        t += "; zone " + ZoneText(zoneBefore) + " \u2192 " + ZoneText(zoneAfter);
    return t;
}

void Thr::ClearKelmorMode() {
    {
        std::lock_guard lock(fLock);
        fSettings.SetKelmorMode = false;
        fSettings.MeteoIndex = 0;
    }
    fSet.SetKelmorMode = false;
    fSet.MeteoIndex = 0;
}

bool Thr::ReadLed() {
    std::string reply;
    if (!SendUntilAnswered("L", reply)) return false;
    fInfo.DiodeSet = 0;
    if (TextAfter("=", reply) == "01") {
        EmitState(tLedOn);
        fInfo.DiodeSet = 1;
    } else {
        EmitState(tLedOff);
    }
    return true;
}

void Thr::SetLed() {
    const uint8_t wanted = fSet.LedDiodeOff ? 0 : 1;
    if (wanted == fInfo.DiodeSet || !fSet.ChangeLed || fSet.NoLoggerWrites) return;
    std::string reply;
    if (!SendCommand(Fmt("L=0%d", wanted), reply)) {
        EmitState(tSetLedError);
        return;
    }
    fDevState = tSeekToDate;
    EmitState(tSetLedOK);
    if (TextAfter("=", reply) == "01") {
        fInfo.DiodeSet = 1;
        EmitState(tLedOn);
        AddWhatSet(tSetLed, "Led is ON");
    } else {
        fInfo.DiodeSet = 0;
        EmitState(tLedOff, "Led is OFF");
        AddWhatSet(tSetLed, "Led is OFF");
    }
}

// --- MLoop's setting states ----------------------------------------------------------------------

void Thr::StepSetTime() {
    if (fSet.proSetTime && !fSet.NoLoggerWrites) {
        RDateTime set;
        if (!SetClock(set)) {
            EmitState(tSetTimeError);
        } else {
            std::string reply;
            if (!SendCommand("C", reply)) return; // read it again at the next turn
            RDateTime c;
            DecodeClockReplyB(reply, "=", c);
            if (TakeClock(c)) {
                EmitState(tHead);
                EmitState(tSetTimeOK);
                NoteChange(fClockWas
                               ? ClockChangeText(fClockWas->seconds, fClockWas->zone, c.timezone)
                               : std::string("Clock set"));
            }
        }
    }
    fDevState = tCheckQLRFirmware;
}

void Thr::StepSetMeteo() {
    const TDevState skip = SingleSensorKind(fQlrHeader.DeviceType) ? tSeekToDate : tSetLed;
    std::string reply;
    if (fSet.NoLoggerWrites) {
        fDevState = skip;
        return;
    }
    uint8_t read = 0;
    if (fSet.SetKelmorMode) {
        if (!SendCommand("M=28", reply) || !ReadModeBack(read)) {
            EmitState(tSetMeteoError, "28");
            return;
        }
        const std::string before = fInfo.Modes;
        if (TakeModeBack(0x28, read)) {
            EmitState(tSetMeteoOK);
            if (before != fInfo.Modes)
                NoteChange("Mode changed: " + before + " \u2192 " + fInfo.Modes);
        }
        ClearKelmorMode();
        fDevState = tSetLed;
        return;
    }
    if (!fSet.ChangeMode) {
        fDevState = skip;
        return;
    }
    if (fSet.MeteoIndex == fInfo.fMode) {
        fDevState = skip;
        EmitState(tSetMeteoAlreadySet);
        return;
    }
    if (!SendCommand(ModeCommand(fSet.MeteoIndex), reply) || !ReadModeBack(read)) {
        EmitState(tSetMeteoError, Fmt("%02X", static_cast<unsigned>(fSet.MeteoIndex & 0xFF)));
        return;
    }
    // The mode the logger reads back is the one shown; a logger that keeps another one is
    // told so and the loop goes on (asking again would not change it).
    const std::string before = fInfo.Modes;
    if (TakeModeBack(fSet.MeteoIndex, read)) {
        EmitState(tSetMeteoOK);
        NoteChange("Mode changed: " + before + " \u2192 " + fInfo.Modes);
    }
    fDevState = tSetLed;
}

void Thr::StepSetLed() {
    if (SingleSensorKind(fQlrHeader.DeviceType) || fSet.NoLoggerWrites) {
        fDevState = tSetWorkingZero;
        return;
    }
    const int wanted = fSet.LedDiodeOff ? 0 : 1;
    if (wanted == fLedFlag) {
        fDevState = tSetWorkingZero;
        return;
    }
    std::string reply;
    if (!SendCommand(Fmt("L=0%d", wanted), reply)) {
        EmitState(tSetLedError);
        return;
    }
    fDevState = tSetWorkingZero;
    EmitState(tSetLedOK);
    if (TextAfter("=", reply) == "01") {
        fLedFlag = 1;
        fInfo.DiodeSet = 1;
        EmitState(tLedOn);
    } else {
        fLedFlag = 0;
        fInfo.DiodeSet = 0;
        EmitState(tLedOff);
    }
    NoteChange(fLedFlag ? "LED switched on" : "LED switched off");
}

void Thr::StepSetWorkingZero() {
    if (fSet.WorkingZero && !fSet.NoLoggerWrites) {
        const std::string at = SetCreateBookmark(true);
        if (!at.empty()) NoteChange("Bookmark set at $" + at);
    }
    fDevState = tSeekToDate;
}

// --- The settings loop ---------------------------------------------------------------------------

void Thr::OptionsHead() {
    if (ReadHeader()) {
        fDevState = tSerial;
        return;
    }
    if (!AdapterPresent()) {
        EmitState(tAdapterError);
        fDevState = tStart;
        return;
    }
    SleepMs(100);
}

void Thr::OptionsSerial() {
    std::string reply, serial;
    if (!SendUntilAnswered("#", reply)) return;
    if (!ConvertSerial(reply, serial)) {
        const size_t eq = reply.find('=');
        EmitMessage(Fmt("Cannot convert %s to serial",
                        eq == std::string::npos ? "" : reply.substr(eq + 1, 8).c_str()));
        SleepMs(100);
        return;
    }
    fQlrHeader.Serial = serial;
    fInfo.serial = serial;
    EmitState(tSerial, serial);
    {
        std::lock_guard lock(fLock);
        fWhatSet.clear();
    }
    fDevState = tMeteo;
}

void Thr::OptionsMeteo() {
    std::string reply;
    if (!SendCommand("M", reply)) return;
    const std::string two = TextAfter("=", reply).substr(0, 2);
    int64_t v = 0;
    if (two.size() != 2 || !TryParseHex(two, v)) {
        fInfo.fMode = 255;
        fInfo.Modes = "Error";
        EmitState(tMeteo, Fmt("Cannot decode mode to %s", two.c_str()));
        SleepMs(100);
        return;
    }
    fInfo.fMode = static_cast<uint8_t>(v);
    fInfo.Modes = ModeName(fInfo.fMode);
    EmitState(tMeteo);
    fDevState = tSetMeteo;
}

void Thr::OptionsSetTime() {
    if (fSet.proSetTime && !fSet.NoLoggerWrites && ReadClock()) {
        // A zone asked for is set even when the clock itself is right.
        const int zone =
            ClockZoneHours(fSet.TimeZoneFromIni, fSet.ExplicitTimeZone, LocalUtcOffsetHours());
        const bool zoneDiffers = fSet.TimeZoneFromIni && zone != fInfo.gtm;
        if (CompareClock() < 0 || zoneDiffers) {
            RDateTime set;
            if (!SetClock(set)) {
                EmitState(tSetTimeError);
            } else {
                std::string reply;
                if (SendCommand("C", reply)) {
                    RDateTime c;
                    DecodeClockReplyB(reply, "=", c);
                    if (TakeClock(c)) EmitState(tSetTimeOK);
                }
                const std::string now = LocalDateTimeText();
                EmitState(tSetTimeOK, now);
                AddWhatSet(tSetTime, "Time set: " + now);
            }
        } else {
            // The state stays until the bookmark below is set: its messages carry the state.
            AddWhatSet(tSetTime, "Time is ok: " + LocalDateTimeText());
        }
    }
    if (fSet.WorkingZero && !fSet.NoLoggerWrites) {
        const std::string at = SetCreateBookmark(true);
        if (!at.empty()) AddWhatSet(tSetBookmarkOK, "Bookmark set to: $" + at);
    }
    fDevState = tAllSet;
}

void Thr::MLoopOptions() {
    if (fNip) fNip->SetTerminated(false);
    fDevState = tCycle;
    while (true) {
        {
            // Stop pauses only the main loop.
            std::lock_guard lock(fWakeLock);
            fStopSet = false;
        }
        if (fLoopType.load() != ltOption || TerminateRequested()) return;
        if (fNip && fNip->Terminated()) fDevState = tTerminated;
        fSet = Settings();
        const TDevState state = fDevState.load();
        switch (state) {
        case tInit:
        case tStart:
            if (!StartAdapter().Started()) {
                SleepMs(1000);
            } else {
                fDevState = tHead;
            }
            break;
        case tCheckQdxFirmware: {
            EmitState(tBigMessage, "Checking QDX firmware !");
            fFwState = TFirmwareOps(*this).CheckQDXFirmware(fSet.ForceQDXFw);
            {
                std::lock_guard lock(fLock);
                fSettings.ForceQDXFw = false;
            }
            bool head = false;
            switch (fFwState) {
            case fwNone:
                fDevState = tInit;
                break;
            case fwFileNotExists:
                EmitMessage("Firmware for adapter doesnt exists");
                fDevState = tFirmwareQdxError;
                break;
            case fwFlashedOK:
                EmitState(tCheckQdxFirmware, "QDX flashed OK");
                fDevState = tInit;
                break;
            case fwFlashError:
                EmitState(tCheckQdxFirmware, "QDX flash error");
                fDevState = tInit;
                break;
            default:
                if (fAdapterHw == 209 && fAdapterFW < 37) {
                    EmitState(tQdx24Error);
                    fDevState = tInit;
                } else {
                    head = true;
                }
                break;
            }
            if (head) {
                fDevState = tHead;
                EmitState(tStart, "Contact QLR sensor with QDX adapter, please !");
                EmitState(tAdapterOK);
            }
            break;
        }
        case tFirmwareQdxError:
            EmitState(tFirmwareQdxError);
            SleepMs(1000);
            break;
        case tHead:
            OptionsHead();
            break;
        case tSerial:
            OptionsSerial();
            break;
        case tMeteo:
            OptionsMeteo();
            break;
        case tSetMeteo:
            if (WriteMode()) fDevState = tSetLed;
            break;
        case tSetLed:
            if ((fInfo.DeviceType == dNuvar3 || fInfo.DeviceType == dNuvar4) && ReadLed()) SetLed();
            fDevState = tSetTime;
            break;
        case tSetTime:
            OptionsSetTime();
            break;
        case tCheckQLRFirmware: {
            std::string reply;
            if (SendUntilAnswered(" ", reply)) {
                if (fSet.FlashFirmware) {
                    TFirmwareOps(*this).OptionsCheckQLRFirmware(reply);
                    EmitState(tFlashQlrOK);
                    fDevState = tCycle;
                } else {
                    fDevState = tInfo;
                }
            }
            break;
        }
        case tAllSet:
            EmitState(tAllSet, WhatWasSet());
            fDevState = tCycle;
            break;
        case tCycle:
            SleepMs(1000);
            break;
        default:
            // A state this loop has no step for: wait for the host's next one.
            SleepMs(50);
            break;
        }
        PublishInfo();
        const TDevState now = fDevState.load();
        if (TerminateRequested() || now == tError || now == tTerminated) return;
    }
}

} // namespace nuvar
