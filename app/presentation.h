// What the main window shows for the engine's values: mode names and pictures, interval texts,
// clock differences, the signal strip's colours. Pure functions, so the rules can be tested
// without a window.
#pragma once

#include "core/types.h"

#include <QColor>
#include <QString>

#include <cstdint>
#include <string>

namespace nuvar {

// Pictures of the measuring modes; mpNone shows none.
enum class TModePicture : uint8_t {
    mpNone,
    mpOff,
    mpBasic,
    mpMeteo,
    mpSmart,
    mpIntensive,
    mpExperiment,
    mpHour
};
using enum TModePicture;

// Resource path of a mode picture ("" for mpNone).
QString ModePicturePath(TModePicture p);

// The name of a requested mode byte for "Set=%s" and "Mod=%s": measuring switched off (bit 7)
// puts "Off " first; 40 is the Kelmor mode.
std::string RequestedModeName(int modeByte);

// The picture of a mode byte the logger reports. Bit 7 (measuring off) shows the off picture.
TModePicture ModePictureOfByte(int modeByte);

// Mode list positions ("Basic", "Meteo", "Smart", "Intensive", "Experiment", "Hour", and the
// optional seventh "Experiment-Kelmor").
inline constexpr int kKelmorPosition = 6;
inline constexpr uint8_t kKelmorModeCode = 40;
// The logger mode code of a list position (-1: none); throws EDecodeError "Wrong measurement
// mode" for a position without one.
uint8_t ModeCodeOfPosition(int position);

// The interval label for v = list position + 1 (0 none, 8 off).
const char* IntervalText(int v);
// The coloured picture that marks the chosen mode for v (1 to 7).
TModePicture IntervalPicture(int v);

// Logger clock minus PC clock in seconds as "+hh:mm:ss" / "-hh:mm:ss" ("+" above 0.1 s); whole
// days, when there are any, come first as "3d ".
std::string ClockDeltaText(double seconds);
// More than 30 s apart: the clock needs attention.
bool ClockDeltaTooLarge(double seconds);

// Colours of the signal strip's colour codes: 0 window, 1 green, 2 money green, 3 yellow,
// -1 red, any other fuchsia.
QColor StripColour(int code);

// The logger kind of the settings' TYPZARIZENI, and back (kinds without a value keep it).
TDeviceType KindOfTypZarizeni(int typ);
int TypZarizeniOfKind(TDeviceType kind, int current);

// Logger kinds that measure one temperature only.
bool SingleSensorKind(TDeviceType kind);

// "%2.1f°C"; a temperature that was not decoded (-100) or that the kind lacks (-200) as "--".
QString TemperatureText(double t);

// The next character of the heartbeat cycle "\", "|", "/", "--".
const char* BeatText(int step);

// The Info tab's pictures that an engine state shows or hides.
enum class TStatePicture : uint8_t {
    spNone,
    spTriangle,    // adapter or link trouble
    spRedTriangle, // the logger cannot go on
    spDeadBattery,
    spDeadFlash,
    spSafe, // read in safe mode
    spBulb  // the logger's LED is on
};
using enum TStatePicture;

// What the window shows for an engine state before any work of the state's own. Texts are
// message ids; nullptr leaves that part of the window as it is.
struct TStateView {
    TDevState state;
    const char* status = nullptr; // the status line
    TStatePicture picture = spNone;
    bool pictureShown = true; // false hides the picture
    bool hideModePictures = false;
    const char* memo = nullptr;
    // A fault only the service can repair: the memo asks for it and the status line stays
    // readable for the hold.
    bool service = false;
    bool hold = false;
    const char* beat = nullptr; // the heartbeat panel
    int cell = -1;              // the signal strip's cell (-1: none), its text and colour code
    const char* cellText = nullptr;
    int cellColour = 0;
};

// The view of an engine state; nullptr for a state that shows nothing of its own.
const TStateView* StateViewOf(TDevState state);

// The signal strip's cell of the logger firmware check's outcome.
struct TStripCell {
    int cell;
    const char* text;
    int colour;
};
// nullptr for an outcome the strip does not show.
const TStripCell* FirmwareCheckCell(TFirmwareState fw);

} // namespace nuvar
