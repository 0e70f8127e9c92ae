// config: the settings in effect, key by key, with the file they come from.
#include "cli/commands.h"
#include "cli/record_out.h"

#include "core/format.h"
#include "core/text.h"
#include "store/ini_file.h"
#include "store/settings.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>

namespace nuvar::cli {

namespace {

// Holds the subcommand's only option; the callback reads it after parsing has filled it in.
struct TConfigArgs {
    bool json = false;
};

// How the file's text of a key is read; a text that does not read gives the default.
enum TKind { kText, kNumber, kFlag, kFloat };

// One row of the shown table. The section and key are spelled as in the file, and kind decides
// whether the file's text counts as read. value renders the loaded setting as the file would hold
// it, and secret masks the value on output.
struct TKey {
    const char* section;
    const char* key;
    TKind kind;
    std::function<std::string(const TIniLoad&)> value;
    bool secret = false;
};

// Tells whether the file's text of a key would be read. kText always reads. kNumber and kFlag read
// only what TryParseInt takes, so a flag written as "yes" does not read. kFloat reads only when
// strtod consumes the whole text. text is taken by value, so the separator swap below leaves the
// caller's string alone.
bool Readable(TKind kind, std::string text) {
    int i = 0;
    switch (kind) {
    case kText:
        return true;
    case kNumber:
    case kFlag:
        return TryParseInt(text, i);
    case kFloat: {
        // Either decimal separator is read.
        std::replace(text.begin(), text.end(), ',', '.');
        char* end = nullptr;
        std::strtod(text.c_str(), &end);
        // strtod on an empty text consumes nothing and leaves end on the terminating null, so
        // without the empty check "" would pass as a float. "0,5" reads as 0.5 after the swap, and
        // "0.5x" stops at 'x' and fails.
        return !text.empty() && end && *end == '\0';
    }
    }
    // Reached only for a kind outside the enum.
    return false;
}

// Flags are shown as "1" and "0", the form a flag takes in the file.
std::string Bool(bool b) {
    return b ? "1" : "0";
}

std::string Int(int i) {
    return std::to_string(i);
}

// The keys that change what the program does, in the file's own spelling; the values as the
// file would hold them.
const std::vector<TKey>& Keys() {
    // The table is built once on the first call. Each lambda reads the TIniLoad it is given, so
    // one table serves every load. SAFEMODE appears under both OPTIONS and PRODUCTION and both
    // rows show the same SafeMode field, while each row's "from" is judged by the text under its
    // own section. Sections come in unbroken runs, which the header printing in RunConfig relies
    // on.
    static const std::vector<TKey> keys = {
        {"OPTIONS", "SAVEFOLDER", kText, [](const TIniLoad& i) { return i.SaveFolder; }},
        {"OPTIONS", "LOGFOLDER", kText, [](const TIniLoad& i) { return i.LogFolder; }},
        {"OPTIONS", "FileMask", kText, [](const TIniLoad& i) { return i.FileMask; }},
        {"OPTIONS", "DATETIMEFORMAT", kText, [](const TIniLoad& i) { return i.DateTimeFormat; }},
        {"OPTIONS", "DateTimeExperiment", kText,
         [](const TIniLoad& i) { return i.DateTimeFormatKelmor; }},
        {"OPTIONS", "FLOATSEPARATOR", kText, [](const TIniLoad& i) { return i.FloatSeparator; }},
        {"OPTIONS", "MODE", kNumber, [](const TIniLoad& i) { return Int(i.Mode); }},
        {"OPTIONS", "SETMETEO", kFlag, [](const TIniLoad& i) { return Bool(i.ChangeMode); }},
        {"OPTIONS", "SetTimeSetup", kFlag, [](const TIniLoad& i) { return Bool(i.SetTimeSetup); }},
        {"OPTIONS", "SETTIME", kFlag, [](const TIniLoad& i) { return Bool(i.SetTime); }},
        {"OPTIONS", "READDATA", kFlag, [](const TIniLoad& i) { return Bool(i.ReadData); }},
        {"OPTIONS", "ReadAll", kFlag, [](const TIniLoad& i) { return Bool(i.ReadAll); }},
        {"OPTIONS", "BOOKMARK", kFlag, [](const TIniLoad& i) { return Bool(i.ReadFromBookMark); }},
        {"OPTIONS", "ReadFromDate", kFlag, [](const TIniLoad& i) { return Bool(i.ReadFromDate); }},
        {"OPTIONS", "ReadDate", kNumber,
         [](const TIniLoad& i) { return std::to_string(static_cast<long long>(i.ReadDate)); }},
        {"OPTIONS", "CreateBookMark", kFlag,
         [](const TIniLoad& i) { return Bool(i.CreateBookMark); }},
        {"OPTIONS", "ShowGraphAfterRead", kFlag,
         [](const TIniLoad& i) { return Bool(i.ShowGraphAfterRead); }},
        {"OPTIONS", "CHECKUPDATE", kFlag, [](const TIniLoad& i) { return Bool(i.CheckUPdate); }},
        {"OPTIONS", "UPDATEPATH", kText, [](const TIniLoad& i) { return i.UpdatePath; }},
        {"OPTIONS", "SAFEMODE", kFlag, [](const TIniLoad& i) { return Bool(i.SafeMode); }},
        {"OPTIONS", "EMODE", kFlag, [](const TIniLoad& i) { return Bool(i.EMode); }},
        {"OPTIONS", "VERIFY", kFlag, [](const TIniLoad& i) { return Bool(i.Verify); }},
        {"OPTIONS", "DeadDevMode", kFlag, [](const TIniLoad& i) { return Bool(i.DeadDevMode); }},
        {"OPTIONS", "LedDiodeOff", kFlag, [](const TIniLoad& i) { return Bool(i.LedDiodeOff); }},
        {"OPTIONS", "ExperimentKelmor", kFlag,
         [](const TIniLoad& i) { return Bool(i.ExperimentKelmor); }},
        {"OPTIONS", "FlashFirmware", kFlag,
         [](const TIniLoad& i) { return Bool(i.FlashFirmware); }},
        {"OPTIONS", "ForceQLRFirmware", kFlag,
         [](const TIniLoad& i) { return Bool(i.ForceQLRFirmware); }},
        {"OPTIONS", "ForceFlashQDX", kFlag,
         [](const TIniLoad& i) { return Bool(i.ForceFlashQDX); }},
        {"OPTIONS", "UpdateFirmware", kFlag,
         [](const TIniLoad& i) { return Bool(i.UpdateFirmware); }},
        {"OPTIONS", "TYPZARIZENI", kNumber, [](const TIniLoad& i) { return Int(i.TypZarizeni); }},
        {"OPTIONS", "SHOWMICRO", kFlag, [](const TIniLoad& i) { return Bool(i.ShowMicro); }},
        {"OPTIONS", "MICROSLOPE", kFloat,
         [](const TIniLoad& i) { return FormatGeneral(i.MicroSlope); }},
        {"OPTIONS", "MICROCROSS", kNumber, [](const TIniLoad& i) { return Int(i.MicroInter); }},
        {"OPTIONS", "AutoSaveGraph", kFlag,
         [](const TIniLoad& i) { return Bool(i.AutoSaveGraph); }},
        {"OPTIONS", "GraphStopsComm", kFlag,
         [](const TIniLoad& i) { return Bool(i.GraphStopsComm); }},
        {"OPTIONS", "ValidateData", kFlag, [](const TIniLoad& i) { return Bool(i.ValidateData); }},
        {"OPTIONS", "TimezoneFromIni", kFlag,
         [](const TIniLoad& i) { return Bool(i.TimeZoneFromIni); }},
        {"OPTIONS", "ExplicitTimeZone", kNumber,
         [](const TIniLoad& i) { return Int(i.ExplicitTimeZone); }},
        {"OPTIONS", "F97", kFlag, [](const TIniLoad& i) { return Bool(i.F97); }},
        {"OPTIONS", "COMPORT", kNumber, [](const TIniLoad& i) { return Int(i.ComPort); }},
        {"OPTIONS", "FA", kFloat, [](const TIniLoad& i) { return FormatGeneral(i.polyA); }},
        {"OPTIONS", "FB", kFloat, [](const TIniLoad& i) { return FormatGeneral(i.polyB); }},
        {"OPTIONS", "FC", kFloat, [](const TIniLoad& i) { return FormatGeneral(i.polyC); }},
        {"OPTIONS", "TabFirmware", kFlag, [](const TIniLoad& i) { return Bool(i.TabFirmware); }},
        {"OPTIONS", "Orvin", kFlag, [](const TIniLoad& i) { return Bool(i.Orvin); }},
        {"OPTIONS", "PTW", kNumber, [](const TIniLoad& i) { return Int(i.ShamraW); }},
        {"OPTIONS", "PTEMP", kNumber, [](const TIniLoad& i) { return Int(i.ShamraTemp); }},
        {"OPTIONS", "PT1", kNumber, [](const TIniLoad& i) { return Int(i.ShamraT1); }},
        {"OPTIONS", "PT2", kNumber, [](const TIniLoad& i) { return Int(i.ShamraT2); }},
        {"OPTIONS", "PT3", kNumber, [](const TIniLoad& i) { return Int(i.ShamraT3); }},
        {"OPTIONS", "PHUM", kNumber, [](const TIniLoad& i) { return Int(i.ShamraHum); }},
        {"OPTIONS", "SupportProgram", kText, [](const TIniLoad& i) { return i.SupportProgram; }},
        {"CALIBRATION", "CALIBPLUS", kFlag, [](const TIniLoad& i) { return Bool(i.CalibPlus); }},
        {"ADAPTER", "D2XXLIBRARY", kText, [](const TIniLoad& i) { return i.D2xxLibrary; }},
        {"ADAPTER", "COMDEVICE", kText, [](const TIniLoad& i) { return i.ComDevice; }},
        {"ADAPTER", "SIMULATOR", kText, [](const TIniLoad& i) { return i.Simulator; }},
        {"ADAPTER", "TAUPASSPHRASE", kText, [](const TIniLoad& i) { return i.TauPassphrase; },
         true},
        {"FILES", "ASCII1", kText, [](const TIniLoad& i) { return i.Ascii1; }},
        {"FILES", "QlrFirmware", kText, [](const TIniLoad& i) { return i.QlrFirmware; }},
        {"FILES", "Qlr3Firmware", kText, [](const TIniLoad& i) { return i.Qlr3Firmware; }},
        {"FILES", "QLR97", kText, [](const TIniLoad& i) { return i.Qlr97; }},
        {"PRODUCTION", "SAFEMODE", kFlag, [](const TIniLoad& i) { return Bool(i.SafeMode); }},
        {"PRODUCTION", "TIMEFORMAT", kText, [](const TIniLoad& i) { return i.TimeFormat; }},
        {"PRODUCTION", "SetupAD", kFlag, [](const TIniLoad& i) { return Bool(i.SetupAD); }},
        {"PRODUCTION", "FEAD", kNumber, [](const TIniLoad& i) { return Int(i.FEAD); }},
        {"PRODUCTION", "TMPNan", kNumber, [](const TIniLoad& i) { return Int(i.TmpNan); }},
        {"PRODUCTION", "HumNan", kNumber, [](const TIniLoad& i) { return Int(i.HumNan); }},
        {"PRODUCTION", "MvcNan", kNumber, [](const TIniLoad& i) { return Int(i.MvcNan); }},
        {"PRODUCTION", "JumpOverFFFF", kFlag,
         [](const TIniLoad& i) { return Bool(i.JumpOverFFFF); }},
        {"PRODUCTION", "CheckOverFlow", kFlag,
         [](const TIniLoad& i) { return Bool(i.CheckOverFlow); }},
    };
    // The static table lives for the whole program, so the reference stays valid.
    return keys;
}

// A pass phrase shows only that it is set.
std::string Shown(const TKey& k, const std::string& value) {
    // An empty secret stays empty, so "not set" can still be told from "set", which shows as eight
    // asterisks.
    if (!k.secret || value.empty()) return value;
    return "********";
}

// Loads the settings in effect, from --ini or the default file, then reads the same file raw to
// see which keys it really holds. Each key's row takes its value from the loaded settings and its
// source from the raw text. The command returns 0 even when the file is missing or unreadable;
// that is reported, not failed.
int RunConfig(const TConfigArgs& a, const TCliContext& ctx) {
    const TIniLoad ini = ctx.iniFile.empty() ? TIniLoad() : TIniLoad(ctx.iniFile);
    const std::string file = ini.FileName();
    std::error_code ec;
    // The error_code overload gives false for a missing or inaccessible path instead of throwing.
    const bool exists = std::filesystem::is_regular_file(file, ec);
    // What the file itself holds, to tell its values from the defaults.
    TIniFile raw;
    std::string readError;
    // A failed raw load leaves its reason in readError, which feeds both the JSON "error" and the
    // text note.
    const bool readable = raw.LoadFromFile(file, &readError);
    // The missing case is tested first, so a file that is not there is never reported as
    // unreadable.
    const char* note = !exists     ? "not found: the defaults are in effect"
                       : !readable ? "cannot be read: the defaults are in effect"
                                   : nullptr;

    TJson list = TJson::array();
    for (const auto& k : Keys()) {
        TJson j;
        j["section"] = k.section;
        j["key"] = k.key;
        // The value in effect is shown, masked for the pass phrase, whichever source it came from.
        j["value"] = Shown(k, k.value(ini));
        // text is empty when the file holds no such key in that section; the key then counts as
        // default.
        const auto text = raw.Value(k.section, k.key);
        // A key counts as from the file only when its text is there and reads. With MODE=abc, for
        // example, MODE is kNumber and TryParseInt fails, so the row says "default" and also
        // carries rejected "abc".
        j["from"] = text && Readable(k.kind, *text) ? "file" : "default";
        // A value the program cannot read is shown, so that it can be mended.
        if (text && !Readable(k.kind, *text)) j["rejected"] = Shown(k, *text);
        list.push_back(j);
    }
    if (a.json) {
        TJson out;
        out["file"] = file;
        out["exists"] = exists;
        // The error member appears whenever the raw load failed, next to exists, so a JSON reader
        // can tell a missing file from a broken one.
        if (!readable) out["error"] = readError;
        out["settings"] = list;
        std::cout << out.dump(2) << "\n";
        return 0;
    }
    std::cout << "Settings file: " << file;
    // The read error is appended after "; " only when the load gave one.
    if (note) std::cout << " (" << note << (readError.empty() ? "" : "; " + readError) << ")";
    std::cout << "\n";
    // Holds the last section printed, so each "[SECTION]" header appears once per run of rows with
    // that section.
    std::string section;
    for (const auto& j : list) {
        // The JSON string is converted to std::string for the comparison and the printf calls.
        const std::string s = j["section"];
        if (s != section) std::cout << "[" << s << "]\n";
        section = s;
        const std::string key = j["key"], value = j["value"], from = j["from"];
        // There are three line forms: the file's own value, a default with the rejected text, or a
        // plain default. %-20s and %-40s pad the key and value so the notes line up in columns.
        if (from == "file")
            std::printf("  %-20s = %s\n", key.c_str(), value.c_str());
        else if (j.contains("rejected"))
            std::printf("  %-20s = %-40s (default; the file's \"%s\" cannot be read)\n",
                        key.c_str(), value.c_str(), j["rejected"].get<std::string>().c_str());
        else
            std::printf("  %-20s = %-40s (default)\n", key.c_str(), value.c_str());
    }
    return 0;
}

} // namespace

// The args live in a shared_ptr captured by the callback, so they outlive this function until
// parsing runs the callback. The callback's result becomes the program's exit code through ctx.
void AddConfigCommand(CLI::App& app, TCliContext& ctx) {
    auto args = std::make_shared<TConfigArgs>();
    auto* sub = app.add_subcommand(
        "config", "Show the settings in effect and the settings file they come from");
    sub->add_flag("--json", args->json, "Machine-readable output");
    sub->callback([args, &ctx] { ctx.exitCode = Guarded([&] { return RunConfig(*args, ctx); }); });
}

} // namespace nuvar::cli
