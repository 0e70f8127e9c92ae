// The logger's settings as the engine writes them: the clock command text, the mode byte's name
// and command, the entries of the what-was-set list. The steps that send them are members of
// Thr (engine/settings_ops.cpp): the setting states of MLoop and the settings loop
// MLoopOptions.
#pragma once

#include "core/types.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace nuvar {

class TEngineCore;
struct TSetState;

// The text after "C=": the PC clock (UTC) in `format` ("yy" year, "mm" month or minutes after
// an hour, "dd", "HH", "SS", quoted text as it is); unless the text holds a "+" of its own, the
// zone in quarter hours follows with its sign and at least two digits (+2 h: "+08", 0: "-00",
// -5 h: "-20").
std::string ClockCommandText(std::string_view format, TDateTime utc, int zoneHours);

// The zone the clock is set with: the explicit one when asked for and plausible, else the
// PC's.
int ClockZoneHours(bool fromSettings, int explicitHours, int pcHours);

// "Hourly", "Basic", "Meteo", "Smart", "Intensive", "Experiment", "Kelmor", "Off " + the name of
// the low four bits for 128 and above, "Unknown" for anything else.
std::string ModeName(uint8_t mode);

// "M=0" + decimal up to 127, "M=" + two hexadecimal digits above.
std::string ModeCommand(int32_t mode);

// A mode by the name nuvar-cli takes: basic, meteo, smart, intensive, experiment, hour.
bool ModeByName(std::string_view name, uint8_t& mode);

// A zone in quarter hours as people write it: "UTC+0", "UTC+2", "UTC+5:30", "UTC-3:45".
std::string ZoneText(int quarters);

// The report of a clock set: "Clock set: it was 12 s behind" (the logger's clock minus the
// PC's, in s, min, h or days), with "; zone UTC+4 → UTC+0" when the zone changed.
std::string ClockChangeText(double loggerMinusPcSeconds, int zoneBefore, int zoneAfter);
// How far a clock is off, whichever way, in the largest unit that stays readable: "12 s",
// "60 min", "2 h", "3 days".
std::string ClockOffsetText(double seconds);

// An entry of the what-was-set list, its text cut to 40 characters.
TSetState MakeSetState(TDevState state, const std::string& text);

// The setting steps on the engine core: the clock, the mode, the LED and the working zero of
// the main loop and the settings loop, and the settings loop.
class TSettingsOps {
public:
    explicit TSettingsOps(TEngineCore& core) : c(core) {}

    // Setting states of the main loop.
    void StepSetTime();
    void StepSetMeteo();
    void StepSetLed();
    void StepSetWorkingZero();
    // The settings loop's steps (engine/settings_loop.h).
    void OptionsHead();
    void OptionsSerial();
    void OptionsMeteo();
    void OptionsSetTime();
    bool SetClock(RDateTime& reply);
    bool TakeClock(const RDateTime& clock);
    bool ReadClock();
    int32_t CompareClock();
    bool WriteMode();
    // "M" after a mode command: the mode the logger has now; false when not answered or not
    // readable.
    bool ReadModeBack(uint8_t& mode);
    // Info and the report after a mode command answered with `read`: true when it is `wanted`;
    // otherwise tSetMeteoError names the mode the logger kept.
    bool TakeModeBack(int32_t wanted, uint8_t read);
    void ClearKelmorMode();
    bool ReadLed();
    void SetLed();

private:
    TEngineCore& c;
};

} // namespace nuvar
