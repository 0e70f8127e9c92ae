// Logger and adapter firmware around the engine: the version rule that decides when a logger is
// updated, the checks a logger firmware file passes before any line of it is sent, and the
// process-wide lock that lets one adapter flash run at a time; TFirmwareOps, the checks and the
// flashing the loops run on the engine core.
#pragma once

#include "core/types.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nuvar {

class TEngineCore;
class TIniLoad;
class TTauFirmware;
struct TThrSettings;

// The adapter hardware whose firmware the engine keeps current, and the oldest firmware of it
// the engine works with.
inline constexpr uint8_t kQdxHardware = 209;
inline constexpr uint8_t kQdxMinFirmware = 37;

// Serialises adapter flashing in the whole process (the engine and nuvar-cli alike).
std::mutex& AdapterFlashLock();

// True when an update from `logger` to `file` is due by the version rule: the file's Fw is
// not below the logger's, its Sub is above the logger's, and it is either 10 or more above or a
// multiple of 10. A small step to a Sub that is no multiple of 10 is not flashed by itself.
bool TestRule(const RFirmware& file, const RFirmware& logger);

// Raised when TestRule fails one of its fixed pairs: the engine must not decide with it.
struct ETestRule : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Checks TestRule against its fixed pairs, writing each one to `trace`; raises ETestRule
// "Wrong TestRule result" on a wrong answer.
void VerifyTestRule(const std::function<void(const std::string&)>& trace = {});

// Whether a logger is flashed automatically with `file`. Without `useRule` any newer Sub of the
// same hardware is due. A file of firmware 9 never is; a logger reporting 1.89 always is when
// the hardware matches. Nothing is due when flashing is switched off.
bool QlrFlashDue(const RFirmware& file, const RFirmware& logger, bool useRule, bool flashFirmware);

// The checks a logger firmware file passes before anything of it is sent: a text file of
// plausible size whose first line carries "TUP" and a version, with firmware lines after it,
// every line short enough for one logger frame.
inline constexpr uintmax_t kQlrFileMaxBytes = uintmax_t{4} << 20;
inline constexpr size_t kQlrLineMax = 96; // characters of one logger text frame
struct TQlrFileCheck {
    bool ok = false;
    RFirmware version; // of the first line
    size_t lines = 0;  // non-blank lines, the first one included
    std::string error; // why the file is refused
};
TQlrFileCheck CheckQlrFirmwareFile(const std::string& path);

// Where a firmware file named in the settings is: a relative name lies in the application's
// folder, never in the folder the program was started from (a "fw/QLR.txt" that happens to be
// there would be flashed into every logger); an absolute name is the file the user chose.
std::string FirmwareFilePath(const std::string& name);

// The firmware settings of the settings file for the engine: files, switches, update server
// and the adapter file's pass phrase.
void ApplyFirmwareSettings(const TIniLoad& ini, TThrSettings& s);

// The NB-IoT firmware address: the scheme and host of the update path, "/nuvar/qlr97/" and the
// file name. Empty when the update path is no http(s) address.
std::string Qlr97FirmwareUrl(std::string_view updatePath, std::string_view file);
// The file name that DownloadQlr97Firmware fetches for a setting such as "fw/QLR97.txt".
std::string Qlr97FileName(std::string_view name);

// The firmware steps on the engine core: the adapter's firmware checked and flashed, a logger's
// checked against its file and flashed, the NB-IoT firmware fetched. On the engine thread, or
// on another thread while the engine does not use the link.
class TFirmwareOps {
public:
    explicit TFirmwareOps(TEngineCore& core) : c(core) {}

    int FindLastQDXFirmware(const std::string& file, uint8_t hardware);
    // `force` flashes the file's newest image also when the adapter has it; an image older than
    // the adapter's goes in only with `allowDowngrade`.
    TFirmwareState CheckQDXFirmware(bool force, bool allowDowngrade = false);
    bool DoCheckQLRFirmware();
    bool FlashQLRFirmware(const std::string& file);
    bool DownloadQlr97Firmware(const std::string& name);
    // The main loop's firmware steps; the settings loop's firmware step calls
    // OptionsCheckQLRFirmware.
    void StepCheckQdxFirmware();
    void StepCheckQLRFirmware(bool& leave);
    TFirmwareState CheckAndFlashQLR(const std::string& headerReply, bool useRule,
                                    const std::string& file);
    TFirmwareState OptionsCheckQLRFirmware(const std::string& headerReply);

private:
    std::string QlrFirmwareFor(const std::string& serial, bool& generic) const;
    TTauFirmware& Tau();
    void SetFirmwareError(const std::string& text);

    TEngineCore& c;
};

} // namespace nuvar
