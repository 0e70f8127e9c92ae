// Firmware of the adapter and of the logger: the checks that decide whether to flash, the
// flashing through the link, and the NB-IoT firmware fetch.
#include "engine/firmware.h"

#include "core/decode.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/engine_core.h"
#include "engine/engine_format.h"
#include "engine/update.h"
#include "link/http.h"
#include "store/settings.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace nuvar {

namespace fs = std::filesystem;

namespace {

// Builds an RFirmware that carries only the two version numbers, so VerifyTestRule can feed its
// table pairs to TestRule.
RFirmware Version(uint8_t fw, uint8_t sub) {
    RFirmware r;
    r.Fw = fw;
    r.Sub = sub;
    return r;
}

// The link's progress, message and heartbeat hooks point at the engine's emitters while a
// flash runs, and are given back afterwards.
class THookGuard {
public:
    // Saves all four of the link's hooks but installs three: OnMsg goes through SetOnMsg, and
    // OnMsgZal is saved as well so that the destructor restores it whatever SetOnMsg did to it.
    THookGuard(TVirt& link, TVirt::TBarEvent bar, TVirt::TMsgEvent msg, TVirt::TNotifyEvent heart)
        : fLink(link), fBar(link.OnBar), fMsg(link.OnMsg), fMsgZal(link.OnMsgZal),
          fHeart(link.OnHeart) {
        link.OnBar = std::move(bar);
        link.SetOnMsg(std::move(msg));
        link.OnHeart = std::move(heart);
    }
    // Runs when the flash scope is left, also by an exception, so the link never keeps hooks that
    // point into the engine after the flash.
    ~THookGuard() {
        fLink.OnBar = std::move(fBar);
        fLink.OnMsg = std::move(fMsg);
        fLink.OnMsgZal = std::move(fMsgZal);
        fLink.OnHeart = std::move(fHeart);
    }
    // Copying is deleted because a copy would restore the saved hooks a second time from its own
    // destructor.
    THookGuard(const THookGuard&) = delete;
    THookGuard& operator=(const THookGuard&) = delete;

private:
    TVirt& fLink;
    TVirt::TBarEvent fBar;
    TVirt::TMsgEvent fMsg, fMsgZal;
    TVirt::TNotifyEvent fHeart;
};

// The logger-flashing pass phrase comes from the NUVAR_TAU_PASSPHRASE environment variable when it
// is set and non-empty, and from the settings otherwise.
std::string PassPhrase(const TThrSettings& s) {
    if (const char* env = std::getenv("NUVAR_TAU_PASSPHRASE"); env && *env) return env;
    return s.TauPassphrase;
}

} // namespace

// Firmware file names from the settings are resolved against the application folder.
std::string FirmwareFilePath(const std::string& name) {
    return Paths::InAppFolder(name);
}

// A function-local static mutex: it is created once, on first use, and every caller gets the same
// one.
std::mutex& AdapterFlashLock() {
    static std::mutex lock;
    return lock;
}

// True when the file's Fw is not lower, its Sub is higher, and either the Sub gap is at least ten
// or the file's Sub is a multiple of ten. Logger 1.59 and file 1.60 give a gap of 1, but 60 % 10
// == 0, so true; 1.61 to 1.62 gives false; 1.70 to 1.82 gives a gap of 12, so true.
bool TestRule(const RFirmware& file, const RFirmware& logger) {
    const int fileSub = file.Sub, loggerSub = logger.Sub;
    return file.Fw >= logger.Fw && loggerSub < fileSub &&
           (fileSub - loggerSub >= 10 || fileSub % 10 == 0);
}

// Self-check run before each rule-based decision: every table pair is traced when a trace is
// given, and the first result that differs from the expected one throws ETestRule.
void VerifyTestRule(const std::function<void(const std::string&)>& trace) {
    struct TPair {
        uint8_t fileFw, fileSub, loggerFw, loggerSub;
        bool due;
    };
    static constexpr TPair kPairs[] = {
        {1, 58, 1, 57, false}, {1, 59, 1, 58, false}, {1, 60, 1, 59, true}, {1, 62, 1, 61, false},
        {1, 63, 1, 62, false}, {1, 59, 1, 60, false}, {1, 82, 1, 70, true},
    };
    for (const TPair& p : kPairs) {
        const bool due = TestRule(Version(p.fileFw, p.fileSub), Version(p.loggerFw, p.loggerSub));
        if (trace)
            trace(Fmt("%s QLR: %d.%d -> FILE: %d.%d", due ? "TRUE" : "FALSE", p.loggerFw,
                      p.loggerSub, p.fileFw, p.fileSub));
        if (due != p.due) throw ETestRule("Wrong TestRule result");
    }
}

// Flashing that is switched off, a file whose Fw is 9, or a file for other hardware is never due,
// not even for a 1.89 logger. Without the rule, any higher Sub with a Fw that is not lower is due.
bool QlrFlashDue(const RFirmware& file, const RFirmware& logger, bool useRule, bool flashFirmware) {
    if (!flashFirmware || file.Fw == 9 || logger.Hw != file.Hw) return false;
    // A logger that reports 1.89 carries a broken build: any file of its hardware replaces it.
    if (logger.Fw == 1 && logger.Sub == 89) return true;
    const bool newer = file.Fw >= logger.Fw && logger.Sub < file.Sub;
    if (!newer) return false;
    return useRule ? TestRule(file, logger) : true;
}

// Checks a logger firmware file before anything of it is sent. The first failing check fills
// r.error and returns with r.ok false. The checks are existence, size, plain text, a "TUP" header
// with a two-digit version, and line length.
TQlrFileCheck CheckQlrFirmwareFile(const std::string& path) {
    TQlrFileCheck r;
    const std::string what = "Logger firmware file " + path;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        r.error = what + " does not exist";
        return r;
    }
    const uintmax_t size = fs::file_size(path, ec);
    // A size that cannot be read sets ec and is reported the same way as an empty file.
    if (ec || size == 0) {
        r.error = what + " is empty";
        return r;
    }
    if (size > kQlrFileMaxBytes) {
        r.error = Fmt("%s is too large for a logger firmware file (%ju bytes, at most %ju)",
                      what.c_str(), size, kQlrFileMaxBytes);
        return r;
    }
    std::ifstream in(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Reading to the end sets eof, so only a stream that stopped for some other reason counts as
    // unreadable.
    if (!in.good() && !in.eof()) {
        r.error = what + " cannot be read";
        return r;
    }
    size_t lineNo = 1;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // lineNo is counted before the byte test, so the reported line is 1-based. A bad byte
        // right after a newline is reported in the new line.
        if (c == '\n') ++lineNo;
        // Rejects control bytes other than tab, CR and LF, and also rejects DEL (0x7F).
        if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F) {
            r.error = Fmt("%s is not a text file (byte %d in line %zu)", what.c_str(), c, lineNo);
            return r;
        }
    }
    std::vector<std::string> lines;
    SplitText(text, '\n', lines, true);
    std::string first = lines.empty() ? std::string() : lines.front();
    // Drops a trailing CR so that a file with CRLF line ends passes the same header checks.
    if (!first.empty() && first.back() == '\r') first.pop_back();
    if (first.find("TUP") == std::string::npos) {
        r.error = what + " is not a logger firmware file: its first line has no \"TUP\"";
        return r;
    }
    ParseFirmwareHeaderLine(first, r.version);
    // Each number is two digits: "01.7" is no version, whatever a number reader makes of it.
    const size_t star = first.find('*');
    // True when the characters at `at` and `at + 1` are both digits. The check at + 1 < size keeps
    // both reads inside the line. For "*HH.FF.SS" the pairs start at star+1, star+4 and star+7.
    const auto digits = [&](size_t at) {
        return at + 1 < first.size() && std::isdigit(static_cast<unsigned char>(first[at])) &&
               std::isdigit(static_cast<unsigned char>(first[at + 1]));
    };
    // The parser's result is not trusted alone: the header must also hold the literal two-digit
    // layout after the first '*'.
    if (!r.version.Result || star == std::string::npos || !digits(star + 1) || !digits(star + 4) ||
        !digits(star + 7)) {
        r.error = what + " is not a logger firmware file: its first line carries no version "
                         "(\"*HH.FF.SS\" after \"TUP\")";
        return r;
    }
    // Blank lines are skipped. The reported line number i + 1 counts the split lines from 1, blank
    // ones included. The length limit applies to the trimmed line.
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string line = Trim(lines[i]);
        if (line.empty()) continue;
        if (line.size() > kQlrLineMax) {
            r.error = Fmt("%s: line %zu is too long to send to the logger (%zu characters, at "
                          "most %zu)",
                          what.c_str(), i + 1, line.size(), kQlrLineMax);
            return r;
        }
        ++r.lines;
    }
    // The header itself counts as one line, so a file needs at least one more non-blank line.
    if (r.lines < 2) {
        r.error = what + " holds no firmware lines after its first line";
        return r;
    }
    r.ok = true;
    return r;
}

// Copies only the firmware-related values. Qlr97 in the ini goes into T97Firmware.
void ApplyFirmwareSettings(const TIniLoad& ini, TThrSettings& s) {
    s.FlashFirmware = ini.FlashFirmware;
    s.F97 = ini.F97;
    s.QlrFirmware = ini.QlrFirmware;
    s.Qlr3Firmware = ini.Qlr3Firmware;
    s.T97Firmware = ini.Qlr97;
    s.UpdatePath = ini.UpdatePath;
    s.TauPassphrase = ini.TauPassphrase;
}

// Keeps the part after the last '/' or '\\': "a/b\\c.txt" gives "c.txt", and a name without either
// separator comes back whole.
std::string Qlr97FileName(std::string_view name) {
    const size_t slash = name.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

std::string Qlr97FirmwareUrl(std::string_view updatePath, std::string_view file) {
    if (UrlScheme(updatePath).empty() || file.empty()) return {};
    const size_t hostStart = updatePath.find("://") + 3;
    const size_t hostEnd = updatePath.find('/', hostStart);
    const std::string_view server =
        updatePath.substr(0, hostEnd == std::string_view::npos ? updatePath.size() : hostEnd);
    // server ends at the first '/' after "://" or at the end of the string, so equal lengths mean
    // nothing sits between "://" and that end.
    if (server.size() == hostStart) return {}; // no host
    return std::string(server) + "/nuvar/qlr97/" + UrlEscapePath(file);
}

// --- On the core: the adapter -----------------------------------------------------------------

TTauFirmware& TFirmwareOps::Tau() {
    // The cached flasher is rebuilt when none exists yet or when the link object it was built for
    // is no longer the current one (a pointer comparison).
    if (!c.fTau || c.fTauLink != c.fNip.get()) {
        c.fTau = std::make_unique<TTauFirmware>(*c.fNip, PassPhrase(c.Settings()));
        c.fTauLink = c.fNip.get();
    }
    return *c.fTau;
}

void TFirmwareOps::SetFirmwareError(const std::string& text) {
    std::lock_guard lock(c.fLock);
    c.fFirmwareError = text;
}

// Returns the highest image number the file holds for the given hardware. It returns -1 when there
// is no link, no file, a file that fails analysis, or no matching row, and records a firmware
// error in the last two cases.
int TFirmwareOps::FindLastQDXFirmware(const std::string& file, uint8_t hardware) {
    std::error_code ec;
    if (!c.fNip || !fs::is_regular_file(file, ec)) return -1;
    // A fresh one for every analysis: the pass phrase may have changed since.
    c.fTau.reset();
    TTauFirmware& tau = Tau();
    // A file that cannot be read gives no version at all, rather than its error code.
    if (tau.AnalyzeAdapterFW(file) != 0) {
        SetFirmwareError(file + ": " + tau.LastError());
        c.Trace("FindLastQDXFirmware: " + file + ": " + tau.LastError());
        return -1;
    }
    int version = -1;
    // The flasher's rows are numbered from 1 to TauCount inclusive.
    for (int32_t i = 1; i <= tau.TauCount(); ++i) {
        const RTAu row = tau.GetTauInfo(i);
        if (row.hw == hardware && row.fw > version) version = row.fw;
    }
    if (version < 0)
        SetFirmwareError(Fmt("%s holds no firmware for adapter hardware $%s", file.c_str(),
                             ByteToHex(hardware).c_str()));
    return version;
}

// Compares the newest image in the adapter firmware file with the adapter's own firmware and
// flashes when the image is newer or when the flash is forced. It returns the outcome as a
// TFirmwareState and reports it through the emitters.
TFirmwareState TFirmwareOps::CheckQDXFirmware(bool force, bool allowDowngrade) {
    if (!c.fNip || c.fNip->Terminated()) return fwNone;
    SetFirmwareError({});
    const TThrSettings set = c.Settings();
    const std::string file = Paths::InAppFolder(set.QdxFirmware);
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
        SetFirmwareError("Adapter firmware file " + file + " does not exist");
        c.EmitMessage("");
        c.EmitState(tQdx24Error, "");
        return fwFileNotExists;
    }
    // Held from the file analysis through the flash, so two callers cannot analyse or flash the
    // adapter at the same time.
    std::lock_guard flashing(AdapterFlashLock());
    const int v = FindLastQDXFirmware(file, kQdxHardware);
    uint8_t hw = 0, fw = 0;
    if (!c.fNip->ReadHwFw(hw, fw)) {
        SetFirmwareError("No Hw/Fw in adapter");
        c.EmitState(tQdxNoHwFwError, "No Hw/Fw in adapter");
        return fwNone;
    }
    c.fAdapterHw = hw;
    c.fAdapterFW = fw;
    c.PublishInfo();
    // An unusable file (v < 0) is never due. Only force gets past this point then, and the
    // branches below decide what force does.
    const bool due = v >= 0 && fw < v;
    if (!due && !force) return fwActual;
    // Reached only with force: image 5 against adapter firmware 7 without allowDowngrade stops
    // here. Equal numbers pass on to a re-flash.
    if (v >= 0 && v < fw && !allowDowngrade) {
        SetFirmwareError(Fmt("The file's newest image $%s is older than the adapter's $%s: not "
                             "flashed",
                             ByteToHex(static_cast<uint8_t>(v)).c_str(), ByteToHex(fw).c_str()));
        c.EmitMessage(c.FirmwareError());
        return fwFlashError;
    }
    // Firmware of one adapter hardware never goes into another's loader.
    if (hw != kQdxHardware || v < 0 || set.NoLoggerWrites) {
        if (force)
            c.Trace(Fmt("Adapter HW=$%s not flashed: %s", ByteToHex(hw).c_str(),
                        hw != kQdxHardware ? "no firmware for this hardware"
                        : v < 0            ? "no usable firmware file"
                                           : "identify only"));
        if (force && !set.NoLoggerWrites) {
            // Keeps a more specific error left by FindLastQDXFirmware rather than overwriting it.
            if (c.FirmwareError().empty())
                SetFirmwareError(Fmt("No firmware for adapter hardware $%s in %s",
                                     ByteToHex(hw).c_str(), file.c_str()));
            c.EmitMessage("Flash QDX error");
            return fwFlashError;
        }
        return fwActual;
    }
    const auto image = static_cast<uint8_t>(v);
    const std::string text = Fmt("Flashing new firmware [$%s][$%s] into adapter",
                                 ByteToHex(kQdxHardware).c_str(), ByteToHex(image).c_str());
    c.EmitState(tBigMessage, "Flashing new firmware to QDX !");
    bool ok = false;
    {
        // The flash's progress, messages and heartbeats reach the engine's emitters only inside
        // this block. The guard gives the hooks back before the outcome is reported.
        THookGuard hooks(
            *c.fNip, [this](TVirt&, int32_t value) { c.EmitProgress(value); },
            [this](TVirt&, const std::string& m) { c.EmitMessage(m); },
            [this](TVirt&) { c.EmitBeat(); });
        ok = Tau().FirmwareExists(file, kQdxHardware, image, true);
    }
    if (ok) {
        // The adapter is asked again, so that the published values are the versions after the
        // flash. If it gives no answer, the old values stay.
        if (c.fNip->ReadHwFw(hw, fw)) {
            c.fAdapterHw = hw;
            c.fAdapterFW = fw;
        }
        c.EmitMessage("Flashing went OK");
        c.EmitState(tBigMessage, text);
        c.EmitState(tFlashQDXOK);
        return fwFlashedOK;
    }
    SetFirmwareError(Tau().LastError());
    c.Trace("Flash QDX error: " + Tau().LastError());
    c.EmitMessage("Flash QDX error");
    c.EmitState(tBigMessage, text);
    return fwFlashError;
}

// Runs the adapter check for the engine loop and turns its outcome into the next device state.
void TFirmwareOps::StepCheckQdxFirmware() {
    // A pending force is used up by this one check: the shared settings' flag is cleared under the
    // lock, so later loops check without force.
    c.fFwState = CheckQDXFirmware(c.fSet.ForceQDXFw);
    {
        std::lock_guard lock(c.fLock);
        c.fSettings.ForceQDXFw = false;
    }
    switch (c.fFwState) {
    case fwNone:
        c.fDevState = tInit;
        break;
    case fwFileNotExists:
        c.EmitState(tFirmwareQDXDoesntExists, "QDX firmware doesnt exists");
        c.fDevState = tHead;
        break;
    case fwFlashedOK:
        c.EmitState(tCheckQdxFirmware, "QDX flashed OK");
        c.fDevState = tStart;
        break;
    case fwFlashError:
        c.EmitState(tCheckQdxFirmware, "QDX flash error");
        c.fDevState = tStart;
        break;
    default:
        // An adapter that is up to date but below the minimum firmware is reported as an error,
        // and the loop starts over.
        if (c.fAdapterHw == kQdxHardware && c.fAdapterFW < kQdxMinFirmware) {
            c.EmitState(tQdx24Error);
            c.fDevState = tStart;
        } else {
            c.fDevState = tHead;
        }
        break;
    }
    // Only the tHead outcome asks the user to put the logger in contact.
    if (c.fDevState.load() == tHead)
        c.EmitState(tStart, "Contact QLR sensor with QDX adapter, please !");
}

// --- On the core: the logger ------------------------------------------------------------------

std::string TFirmwareOps::QlrFirmwareFor(const std::string& serial, bool& generic) const {
    // The serial prefix picks the file: "93" picks Qlr3Firmware, and "97" picks T97Firmware only
    // when F97 is set. Every other serial gets QlrFirmware with generic set to true.
    generic = false;
    if (serial.rfind("93", 0) == 0) return c.fSet.Qlr3Firmware;
    if (serial.rfind("97", 0) == 0 && c.fSet.F97) return c.fSet.T97Firmware;
    generic = true;
    return c.fSet.QlrFirmware;
}

// Reads the file's version and the logger's header reply, decides whether a flash is due, and then
// flashes. Forced mode flashes even when no flash is due. The logger's versions before and after
// go into fInfo.
TFirmwareState TFirmwareOps::CheckAndFlashQLR(const std::string& headerReply, bool useRule,
                                              const std::string& file) {
    c.fFwState = fwNone;
    if (!c.fNip || c.fNip->Terminated()) return fwNone;
    const TThrSettings set = c.Settings();
    const std::string path = FirmwareFilePath(file);
    RFirmware fileFw;
    try {
        // Any decode error, a missing file included, is returned as fwFileNotExists rather than
        // raised.
        ReadFirmwareHeaderLine(path, fileFw);
    } catch (const EDecodeError& e) {
        // A missing file is reported, not raised: the loops go on without flashing.
        SetFirmwareError(e.what());
        c.EmitMessage(e.what());
        return fwFileNotExists;
    }
    DecodeHeader(headerReply, c.fQlrHeader);
    const RFirmware logger = c.fQlrHeader;
    // Throws ETestRule out of this method if the rule table no longer gives its expected results.
    VerifyTestRule([this](const std::string& line) { c.Trace(line); });
    const bool due = QlrFlashDue(fileFw, logger, useRule, set.FlashFirmware);
    if (useRule)
        c.Trace(Fmt("%s QLR: %d.%d -> FILE: %d.%d", due ? "TRUE" : "FALSE", logger.Fw, logger.Sub,
                    fileFw.Fw, fileFw.Sub));
    // ForceQLRFw comes from the settings copy read above. With it set, `due` only affects the
    // trace.
    if (!set.ForceQLRFw && !due) return fwActual;

    {
        std::lock_guard lock(c.fLock);
        // The force flag is cleared before the file check, so a file that fails does not leave
        // force pending for the next pass.
        c.fSettings.ForceQLRFw = false;
    }
    const TQlrFileCheck check = CheckQlrFirmwareFile(path);
    if (!check.ok) {
        // Nothing of a file that fails the checks is sent.
        SetFirmwareError(check.error);
        c.EmitMessage(check.error);
        return fwFlashError;
    }
    c.fInfo.fw_bef = logger.Fw;
    c.fInfo.sub_bef = logger.Sub;
    c.fInfo.TupoVersion = fileFw;
    c.EmitMessage(Fmt("Flash (%s) from %d.%d -> %d.%d ", file.c_str(), logger.Fw, logger.Sub,
                      fileFw.Fw, fileFw.Sub));
    rTux state = xStart;
    bool ok = false;
    {
        THookGuard hooks(
            *c.fNip, [this](TVirt&, int32_t value) { c.EmitProgress(value); },
            [this](TVirt&, const std::string& m) { c.EmitMessage(m); },
            [this](TVirt&) { c.EmitBeat(); });
        ok = c.fNip->FlashTux(path, state, false);
    }
    if (ok) {
        c.fInfo.fw = fileFw.Fw;
        c.fInfo.sub = fileFw.Sub;
        SetFirmwareError({});
        // Subs are printed with two digits, so 1.5 reads "1.05" in the change list.
        c.NoteChange(
            Fmt("Firmware %d.%02d \u2192 %d.%02d", logger.Fw, logger.Sub, fileFw.Fw, fileFw.Sub));
        return fwFlashedOK;
    }
    SetFirmwareError(
        Fmt("The transfer of %s ended in %s", path.c_str(), std::string(EnumName(state)).c_str()));
    // xQDXBug is kept apart from other failures because StepCheckQLRFirmware asks for an adapter
    // flash and leaves the loop on it.
    return state == xQDXBug ? fwQdxBug : fwFlashError;
}

// Decides the logger firmware step: identify-only, a missing file, or a file that fails its checks
// skip to tInfo. Otherwise the flash outcome sets the next device state, or sets `leave`.
void TFirmwareOps::StepCheckQLRFirmware(bool& leave) {
    std::string reply;
    // Without an answer the device state stays as it is, so the loop comes back to this step.
    if (!c.SendUntilAnswered(" ", reply)) return;
    // Identify only writes nothing to the logger, its firmware included.
    if (!c.fSet.FlashFirmware || c.fSet.NoLoggerWrites) {
        c.fDevState = tInfo;
        c.EmitState(tSkipQLRFirmware);
        return;
    }
    bool generic = false;
    const std::string file = QlrFirmwareFor(Trim(c.fInfo.serial), generic);
    std::error_code ec;
    if (file.empty() || !fs::exists(FirmwareFilePath(file), ec)) {
        c.fDevState = tInfo;
        c.EmitState(tSkipQLRFirmware);
        return;
    }
    const TQlrFileCheck check = CheckQlrFirmwareFile(FirmwareFilePath(file));
    if (!check.ok) {
        // A file that fails its checks is never sent: the logger is read as it is.
        SetFirmwareError(check.error);
        c.EmitMessage(check.error);
        c.fDevState = tInfo;
        c.EmitState(tSkipQLRFirmware);
        return;
    }
    // The rule is dropped only for the generic file under a forced flash. A forced flash of
    // another file is still traced with its rule verdict.
    const bool useRule = !(generic && c.fSet.ForceQLRFw);
    c.fFwState = CheckAndFlashQLR(reply, useRule, file);
    {
        std::lock_guard lock(c.fLock);
        c.fSettings.ForceQLRFw = false;
    }
    switch (c.fFwState) {
    case fwFileNotExists:
        c.fDevState = tError;
        break;
    case fwActual:
        c.fDevState = tInfo;
        // The logger's reported firmware is checked here: Fw 9 is announced as its own type, and
        // Fw 0, or 1 with Sub below 30, is an error that restarts the loop.
        if (c.fInfo.fw == 9) {
            c.EmitState(tQLR9Type);
        } else if (c.fInfo.fw == 0 || (c.fInfo.fw == 1 && c.fInfo.sub < 30)) {
            c.EmitState(tQLR96Error);
            c.fDevState = tStart;
        } else {
            c.EmitState(tCheckQLRFirmware);
        }
        break;
    case fwFlashedOK:
    case fwFlashError:
        // The outcome for the host; the logger is then identified again.
        c.EmitState(tCheckQLRFirmware);
        c.fDevState = tStart;
        break;
    case fwQdxBug:
        c.EmitState(tFirmwareQdxError, "Please flash QDX adapter !");
        leave = true;
        break;
    default:
        break;
    }
}

// Used from the options: runs the same check and flash without the rule, for the file that the
// serial selects.
TFirmwareState TFirmwareOps::OptionsCheckQLRFirmware(const std::string& headerReply) {
    bool generic = false;
    const std::string file = QlrFirmwareFor(Trim(c.fInfo.serial), generic);
    c.fFwState = CheckAndFlashQLR(headerReply, false, file);
    return c.fFwState;
}

// Sends the query twice and uses the second reply as the header. It reloads the settings into fSet
// and always uses the generic file with the rule. True when the firmware is up to date or was
// flashed.
bool TFirmwareOps::DoCheckQLRFirmware() {
    std::string first, second;
    if (!c.SendUntilAnswered(" ", first) || !c.SendUntilAnswered(" ", second)) return false;
    c.fSet = c.Settings();
    c.fFwState = CheckAndFlashQLR(second, true, c.fSet.QlrFirmware);
    c.PublishInfo();
    c.EmitMessage("");
    return c.fFwState == fwActual || c.fFwState == fwFlashedOK;
}

// Flashes the named file without comparing versions, after the existence and content checks. False
// leaves the reason in the firmware error.
bool TFirmwareOps::FlashQLRFirmware(const std::string& file) {
    SetFirmwareError({});
    if (!c.fNip) {
        SetFirmwareError("No adapter link");
        return false;
    }
    const std::string path = FirmwareFilePath(file);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        const std::string text = Fmt("File from folder %s doesnt exist", path.c_str());
        SetFirmwareError(text);
        c.EmitMessage(text);
        return false;
    }
    const TQlrFileCheck check = CheckQlrFirmwareFile(path);
    if (!check.ok) {
        SetFirmwareError(check.error);
        c.EmitMessage(check.error);
        return false;
    }
    rTux state = xStart;
    bool ok = false;
    {
        THookGuard hooks(
            *c.fNip, [this](TVirt&, int32_t value) { c.EmitProgress(value); },
            [this](TVirt&, const std::string& m) { c.EmitMessage(m); },
            [this](TVirt&) { c.EmitBeat(); });
        ok = c.fNip->FlashTux(path, state, false);
    }
    if (!ok)
        SetFirmwareError(Fmt("The transfer of %s ended in %s", path.c_str(),
                             std::string(EnumName(state)).c_str()));
    return ok;
}

// Fetches a logger firmware file from the update server into a temporary file and checks it. It
// then records the local file's version and replaces the file in the firmware folder. Every
// failure is emitted as tCheckQLRWebNF and returns false.
bool TFirmwareOps::DownloadQlr97Firmware(const std::string& name) {
    SetFirmwareError({});
    const TThrSettings set = c.Settings();
    const std::string f = Qlr97FileName(name);
    const std::string url = Qlr97FirmwareUrl(set.UpdatePath, f);
    // The folder shown in messages is the URL without its final file part, or the update path
    // itself when no URL could be made.
    const std::string folder = url.empty() ? set.UpdatePath : url.substr(0, url.size() - f.size());
    auto notFound = [&](const std::string& why) {
        SetFirmwareError(why);
        c.Trace("DownloadQlr97Firmware: " + why);
        c.EmitState(tCheckQLRWebNF, Fmt("%s%s not found", folder.c_str(), f.c_str()));
        return false;
    };
    // "." and ".." are refused, since they would otherwise name a folder in the path built below.
    if (url.empty() || f == "." || f == "..") return notFound("no address for \"" + name + "\"");
    const std::string tmp = DownloadDir() + "t.tmp";
    const THttpResult got = THttpClient().GetToFile(url, tmp);
    if (!got.ok) return notFound(got.error);
    // What the server sent replaces nothing unless it is a logger firmware file.
    const TQlrFileCheck check = CheckQlrFirmwareFile(tmp);
    if (!check.ok) {
        std::error_code ec;
        fs::remove(tmp, ec);
        const std::string shown = UrlForDisplay(url);
        SetFirmwareError(shown + ": " + check.error);
        c.Trace("DownloadQlr97Firmware: " + shown + ": " + check.error);
        c.EmitState(tCheckQLRWebNF, Fmt("%s is not a logger firmware file", shown.c_str()));
        return false;
    }
    const RFirmware web = check.version;
    c.EmitState(tCheckQLRWeb,
                Fmt("Download: %d.%d %s", web.Fw, web.Sub, web.Poznamka.substr(0, 50).c_str()));
    // Leaves the download notice on screen for a second before the files change.
    c.SleepMs(1000);
    RFirmware local;
    try {
        // A local file that cannot be read is only traced; local then keeps its default value.
        ReadFirmwareFileIdentity(name, local);
    } catch (const std::exception& e) {
        c.Trace(std::string("DownloadQlr97Firmware: ") + e.what());
    }
    {
        std::lock_guard lock(c.fLock);
        c.fLocalVersion = local;
    }
    const std::string target = Paths::FirmwareDir() + f;
    const std::string part = target + ".part";
    std::error_code ec;
    fs::create_directories(Paths::FirmwareDir(), ec);
    // Copied to a ".part" file first and renamed afterwards, so the target is replaced only by a
    // complete copy. The temporary file is removed on every path from here.
    fs::copy_file(tmp, part, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(part, target, ec);
    std::error_code ignored;
    fs::remove(tmp, ignored);
    if (ec) {
        fs::remove(part, ignored);
        SetFirmwareError("Cannot write " + target);
        c.EmitState(tCheckQLRWebNF, "Cannot write " + target);
        return false;
    }
    c.EmitState(TCheckQLRWebReplaced, Fmt("Upgraded to %d.%d", web.Fw, web.Sub));
    return true;
}

} // namespace nuvar
