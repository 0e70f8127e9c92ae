/*
 * Maps the engine's raw values onto the names, pictures, colours and strip cells the window shows.
 * These values are mode bytes, mode-list positions, device-type numbers, temperatures, clock
 * differences, engine states and firmware-check outcomes. Most functions are plain switches with
 * no state. The two lookups at the end search constant tables in an anonymous namespace and return
 * pointers into them, which stay valid for the whole run.
 */
#include "app/presentation.h"

#include "app/app_text.h"
#include "core/decode.h"

#include <algorithm>
#include <array>

#include <cmath>
#include <cstdio>

namespace nuvar {

// The paths point into the Qt resource system (":/") for RenderPicture. mpNone gives an empty
// string, which TPicture::SetSource treats as "clear".
QString ModePicturePath(TModePicture p) {
    switch (p) {
    case mpNone:
        return {};
    case mpOff:
        return QStringLiteral(":/pictures/mode_off.svg");
    case mpBasic:
        return QStringLiteral(":/pictures/mode_basic.svg");
    case mpMeteo:
        return QStringLiteral(":/pictures/mode_meteo.svg");
    case mpSmart:
        return QStringLiteral(":/pictures/mode_smart.svg");
    case mpIntensive:
        return QStringLiteral(":/pictures/mode_intensive.svg");
    case mpExperiment:
        return QStringLiteral(":/pictures/mode_experiment.svg");
    case mpHour:
        return QStringLiteral(":/pictures/mode_hour.svg");
    }
    // Reached only for a value outside the enumerators.
    return {};
}

std::string RequestedModeName(int modeByte) {
    std::string out;
    int v = modeByte;
    // 128 itself is Hourly with measuring off, not an unknown mode.
    if (v >= 128) {
        out = "Off ";
        v -= 128;
    }
    // Once bit 7 is removed, the low value picks the name, so 130 gives "Off Meteo". Case 40
    // returns "Kelmor" without the prefix, so 168 also reads "Kelmor".
    switch (v) {
    case 0:
        return out + "Hourly";
    case 1:
        return out + "Basic";
    case 2:
        return out + "Meteo";
    case 3:
        return out + "Smart";
    case 4:
        return out + "Intensive";
    case 8:
        return out + "Experiment";
    case 40:
        return "Kelmor";
    default:
        return out + "Unknown";
    }
}

TModePicture ModePictureOfByte(int modeByte) {
    // Any byte from 128 to 255 shows the off picture whatever its low bits are, so 130 shows mpOff
    // even though RequestedModeName calls it "Off Meteo".
    if (modeByte >= 128 && modeByte <= 255) return mpOff;
    switch (modeByte) {
    case 0:
        return mpHour;
    case 1:
        return mpBasic;
    case 2:
        return mpMeteo;
    case 3:
        return mpSmart;
    case 4:
        return mpIntensive;
    case 8:
    // Both experiment codes, 8 and the Kelmor code 40, share one picture.
    case 40:
        return mpExperiment;
    default:
        return mpNone;
    }
}

uint8_t ModeCodeOfPosition(int position) {
    // Position 6 maps straight to code 40, and every other position goes through ModeIndexToCode.
    if (position == kKelmorPosition) return kKelmorModeCode;
    return ModeIndexToCode(position);
}

// v is the list position plus one, so 0 means no mode, 1..7 follow the mode list order and 8 is
// off.
const char* IntervalText(int v) {
    switch (v) {
    case 0:
        return "None";
    case 1:
        return "Basic 15 minutes";
    case 2:
        return "Meteo 10 minutes";
    case 3:
        return "Smart: Basic+Meteo (10,15,20,30,40,45,50,0)";
    case 4:
        return "Intensive: 5 minutes";
    case 5:
        return "Experiment: 1 minute";
    case 6:
        return "Hourly mode";
    case 7:
        return "Experiment-Kelmor";
    case 8:
        return "Off: Nuvar is OFF";
    default:
        return "Unknown mode";
    }
}

// v = 5 and v = 7 (Experiment and Experiment-Kelmor) share the experiment picture, and 0, 8 or any
// other value show none.
TModePicture IntervalPicture(int v) {
    switch (v) {
    case 1:
        return mpBasic;
    case 2:
        return mpMeteo;
    case 3:
        return mpSmart;
    case 4:
        return mpIntensive;
    case 5:
    case 7:
        return mpExperiment;
    case 6:
        return mpHour;
    default:
        return mpNone;
    }
}

std::string ClockDeltaText(double seconds) {
    if (!std::isfinite(seconds)) return "?";
    // Only a difference above 0.1 s counts as ahead, so zero and anything at or below 0.1 s print
    // with '-'.
    const char sign = seconds > 0.1 ? '+' : '-';
    // Rounds to whole seconds before splitting. For example, 90061.4 becomes 90061, which is 1 day
    // with 3661 s left, giving "+1d 01:01:01".
    auto total = static_cast<int64_t>(std::llround(std::fabs(seconds)));
    const int64_t days = total / 86400;
    total %= 86400;
    char buf[64];
    if (days > 0)
        std::snprintf(buf, sizeof buf, "%c%lldd %02lld:%02lld:%02lld", sign,
                      static_cast<long long>(days), static_cast<long long>(total / 3600),
                      static_cast<long long>(total / 60 % 60), static_cast<long long>(total % 60));
    else
        std::snprintf(buf, sizeof buf, "%c%02lld:%02lld:%02lld", sign,
                      static_cast<long long>(total / 3600), static_cast<long long>(total / 60 % 60),
                      static_cast<long long>(total % 60));
    return buf;
}

bool ClockDeltaTooLarge(double seconds) {
    // A non-finite value counts as too large, so an unusable reading is flagged. Exactly 30.0 s is
    // not flagged.
    return !std::isfinite(seconds) || std::fabs(seconds) > 30.0;
}

// The codes are those used by the cellColour and colour fields of the state and firmware tables.
// Any code not listed draws magenta.
QColor StripColour(int code) {
    switch (code) {
    case 0:
        return QColor(Qt::white);
    case 1:
        return QColor(0x3c, 0xb0, 0x4a);
    case 2:
        return QColor(0xc0, 0xdc, 0xc0); // money green
    case 3:
        return QColor(0xff, 0xe0, 0x3d);
    case -1:
        return QColor(0xe0, 0x30, 0x30);
    default:
        return QColor(Qt::magenta);
    }
}

// Any value outside 1..3, including 0, reads as dNuvar4.
TDeviceType KindOfTypZarizeni(int typ) {
    switch (typ) {
    case 1:
        return dNuvar3;
    case 2:
        return dAD;
    case 3:
        return dTermoChron;
    default:
        return dNuvar4;
    }
}

// dUnknown, dNuvar3, dNuvar4 and dKelmor all write 1, which KindOfTypZarizeni reads back as
// dNuvar3. Kinds not listed, such as dAdMicro, return the current value unchanged.
int TypZarizeniOfKind(TDeviceType kind, int current) {
    switch (kind) {
    case dUnknown:
    case dNuvar3:
    case dNuvar4:
    case dKelmor:
        return 1;
    case dTermoChron:
        return 3;
    case dAD:
        return 2;
    default:
        return current;
    }
}

bool SingleSensorKind(TDeviceType kind) {
    return kind == dTermoChron || kind == dAD || kind == dAdMicro;
}

QString TemperatureText(double t) {
    // Any value at or below -99.5, or a non-finite value, prints "--". Otherwise the value gets
    // one decimal, so 21.46 gives "21.5°C".
    if (!std::isfinite(t) || t <= -99.5) return QStringLiteral("--");
    char buf[32];
    std::snprintf(buf, sizeof buf, "%2.1f", t);
    return QString::fromLatin1(buf) + QStringLiteral("\u00B0C");
}

const char* BeatText(int step) {
    static const char* cycle[] = {"\\", "|", "/", "--"};
    // Adding 4 before the second modulo keeps negative steps in range: -1 gives 3, which is "--".
    return cycle[((step % 4) + 4) % 4];
}

namespace {

// There is one entry per engine state. Fields that are not named keep TStateView's defaults (no
// text, no picture, cell -1), so each entry spells out only what its state changes. N_ marks the
// texts as message ids.
const std::array kStateViews{
    TStateView{.state = tSSTError,
               .status = N_("SST flash memory ERROR"),
               .picture = spTriangle,
               .hideModePictures = true},
    TStateView{.state = tSStFastError,
               .status = N_("SST fast read flash memory ERROR"),
               .picture = spTriangle},
    TStateView{.state = tDeviceTimeOut, .beat = "T"},
    TStateView{.state = tInit, .status = N_("Connecting QDX adapter ..."), .picture = spTriangle},
    TStateView{.state = tAdapterOK,
               .status = N_("Attach new device !"),
               .picture = spTriangle,
               .pictureShown = false},
    TStateView{.state = tAdapterError,
               .status = N_("No QDX Adapter !"),
               .picture = spTriangle,
               .hideModePictures = true},
    TStateView{.state = tCheckQdxFirmware, .status = N_("Checking QDX adapter")},
    TStateView{.state = tFirmwareQdxError,
               .status = N_("Please flash QDX adapter"),
               .picture = spTriangle,
               .hideModePictures = true},
    TStateView{.state = tFirmwareQDXDoesntExists,
               .status = N_("QDX firmware doesnt exist"),
               .picture = spTriangle,
               .hideModePictures = true},
    TStateView{.state = tSetTimeOK, .cell = 2, .cellText = N_("Time set OK"), .cellColour = 1},
    TStateView{.state = tSetTimeError, .cell = 2, .cellText = N_("Diff time"), .cellColour = -1},
    TStateView{.state = tTestTimeOK, .cell = 2, .cellText = N_("Time is OK"), .cellColour = 1},
    TStateView{.state = tQdx24Error, .status = N_("QDX error")},
    TStateView{.state = tQLR9Type, .cell = 1, .cellText = N_("Spec.FW"), .cellColour = 3},
    TStateView{
        .state = tSkipQLRFirmware, .cell = 1, .cellText = N_("Flash skipped"), .cellColour = 1},
    TStateView{.state = tQLRTooYoung,
               .status = N_("Read device in safe mode !"),
               .cell = 1,
               .cellText = N_("QLR unsupported"),
               .cellColour = -1},
    TStateView{.state = tSetMeteoError, .cell = 4, .cellText = N_("Set mode ER"), .cellColour = -1},
    TStateView{.state = tLedOn, .picture = spBulb},
    TStateView{.state = tLedOff, .picture = spBulb, .pictureShown = false},
    TStateView{.state = tOverFlowError,
               .status = N_("Data overflow, service needed !"),
               .picture = spRedTriangle,
               .memo = N_("Data overflow ERROR"),
               .service = true,
               .hold = true},
    TStateView{.state = tFlashZeroError,
               .status = N_("Flash memory, service needed !"),
               .picture = spDeadFlash,
               .memo = N_("Flash memory ERROR"),
               .service = true,
               .hold = true},
    TStateView{.state = tSuperBlockError,
               .status =
                   N_("Please try to upgrade QDX firmware... (Menu/Options/Check QDX Firmware)"),
               .picture = spDeadBattery,
               .memo = N_("Superblock address wrong"),
               .service = true,
               .hold = true},
    TStateView{.state = tKelmorError,
               .status = N_("Read device in safe mode !"),
               .picture = spSafe,
               .memo = N_("Too much capacitance, read in safe mode"),
               .hold = true},
    TStateView{.state = tReadSameDevice, .status = N_("You've already read this device !!!")},
};

// Pairs a firmware-check outcome with its strip cell so the table below can be searched by
// outcome.
struct TFirmwareCell {
    TFirmwareState fw;
    TStripCell cell;
};

// All four outcomes write cell 1, green (1) on success and red (-1) on failure. An outcome not
// listed makes FirmwareCheckCell return nullptr.
const std::array kFirmwareCells{
    TFirmwareCell{fwFileNotExists, {1, N_("Miss file"), -1}},
    TFirmwareCell{fwActual, {1, N_("Qlr fw OK"), 1}},
    TFirmwareCell{fwFlashedOK, {1, N_("Flashed OK"), 1}},
    TFirmwareCell{fwFlashError, {1, N_("Flash err"), -1}},
};

} // namespace

const TStateView* StateViewOf(TDevState state) {
    // A linear search on the state member, where the first entry wins if a state appears twice.
    // The returned pointer points into a static table and stays valid for the whole program.
    const auto* it = std::ranges::find(kStateViews, state, &TStateView::state);
    return it == kStateViews.end() ? nullptr : &*it;
}

const TStripCell* FirmwareCheckCell(TFirmwareState fw) {
    const auto* it = std::ranges::find(kFirmwareCells, fw, &TFirmwareCell::fw);
    return it == kFirmwareCells.end() ? nullptr : &it->cell;
}

} // namespace nuvar
