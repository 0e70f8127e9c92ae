/*
 * Loads every option from an INI file into the public fields of TIniLoad and writes a chosen
 * subset back. The constructor loads the file into fIni and calls ReadAllKeys once. Each field is
 * read through a typed helper that falls back to the field's default on a missing key or text it
 * cannot parse. SaveIni reloads the file from disk, lets WriteAllKeys overwrite only its own keys
 * in that copy, saves it and keeps that copy as fIni. Ascii1 is resolved against fAppFolder when
 * read, and both ASCII firmware names are made relative to it when written.
 */
#include "store/settings.h"

#include "core/datetime.h"
#include "core/paths.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace nuvar {

namespace {

// Section names; every key below is read and written under one of these.
constexpr std::string_view kOptions = "OPTIONS";
constexpr std::string_view kCalibration = "CALIBRATION";
constexpr std::string_view kAdapter = "ADAPTER";
constexpr std::string_view kFiles = "FILES";
constexpr std::string_view kProduction = "PRODUCTION";
constexpr std::string_view kHistory = "HISTORY";
constexpr std::string_view kButtons = "BUTTONS";

// A single-space order cannot survive the trimming of values, so the file spells it out.
constexpr std::string_view kSpaceOrder = "!SPACE";
constexpr std::string_view kSpaceName = "MEZERA";

// Default ORDER values by button number. Slot 0 is unused because buttons count from 1, and
// buttons from 14 up have no entry here.
constexpr std::array<std::string_view, 14> kOrderDefaults{
    "", "!SPACE", "S=$000000", "E", "D", "P", "G", "H", "W", "Q", "C", "#", "M", "M=01"};

// Builds numbered key names: "SCRIPT" and 3 give "SCRIPT3".
std::string Numbered(std::string_view prefix, size_t n) {
    return std::string(prefix) + std::to_string(n);
}

bool FileExists(const std::string& name) {
    std::error_code ec;
    // The error_code overload keeps a failed status check from throwing, so it reads as "no file";
    // an empty name is never a file.
    return !name.empty() && fs::is_regular_file(name, ec);
}

std::string WithSlash(std::string dir) {
    // Lets fAppFolder + a relative name form a path: "data" becomes "data/". An empty folder stays
    // empty.
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir;
}

} // namespace

// Delegates with default format settings and the data folder as the application folder.
TIniLoad::TIniLoad() : TIniLoad(Paths::SettingsFile()) {}

TIniLoad::TIniLoad(std::string fileName, const TFormatSettings& formats, std::string appFolder)
    : fFileName(std::move(fileName)),
      fAppFolder(WithSlash(appFolder.empty() ? Paths::DataDir() : std::move(appFolder))),
      fFormats(formats) {
    // An unreadable file reads as empty: the defaults apply, and SaveIni will not overwrite it.
    fIni.LoadFromFile(fFileName, &fLastError);
    // SaveIni does not call this again; it writes from the fields, not from fIni.
    ReadAllKeys();
}

TDateTime TIniLoad::DefaultReadDate(TDateTime now) {
    const TDateParts p = DecodeDateTime(now);
    int year = p.year;
    // Steps back one month: month 1 gives 0, which wraps to 12 of the previous year.
    int month = p.month - 1;
    if (month < 1) {
        month = 12;
        --year;
    }
    TDateTime out = 0;
    // A date that TryEncodeDate rejects gives 0.
    return TryEncodeDate(year, month, 1, out) ? out : 0;
}

std::string TIniLoad::ReadText(std::string_view section, std::string_view key,
                               std::string_view def) const {
    return fIni.ReadString(section, key, def);
}

int TIniLoad::ReadInt(std::string_view section, std::string_view key, int def) const {
    int v = 0;
    auto text = fIni.Value(section, key);
    // A missing key, or text that TryParseInt rejects, gives def, so "abc" under an integer key
    // reads as the default.
    return text && TryParseInt(*text, v) ? v : def;
}

bool TIniLoad::ReadBool(std::string_view section, std::string_view key, bool def) const {
    // Any non-zero integer reads as true, such as "2" or "-1"; text such as "yes" is no integer
    // and gives def.
    return ReadInt(section, key, def ? 1 : 0) != 0;
}

// The value may use "." or "," whatever separator is in force: whichever it holds ("." first)
// is taken as its separator and turned into the current one before converting.
double TIniLoad::ReadFloat(std::string_view section, std::string_view key, double def) const {
    auto text = fIni.Value(section, key);
    if (!text) return def;
    const char current = fFormats.DecimalSeparator;
    char own = 0;
    // With '.' in force, "0,25" holds no '.', so ',' is taken as its separator and the text
    // becomes "0.25" before parsing.
    if (text->find('.') != std::string::npos)
        own = '.';
    else if (text->find(',') != std::string::npos)
        own = ',';
    if (own != 0 && own != current) std::replace(text->begin(), text->end(), own, current);
    double v = 0;
    // An infinite or NaN result is rejected too and gives def.
    return TryParseFloat(*text, current, v) && std::isfinite(v) ? v : def;
}

TDateTime TIniLoad::ReadDateValue(std::string_view section, std::string_view key,
                                  TDateTime def) const {
    int day = 0;
    auto text = fIni.Value(section, key);
    // The value is a whole day number, as WriteAllKeys writes it; no fraction of a day is stored.
    return text && TryParseInt(*text, day) ? static_cast<TDateTime>(day) : def;
}

// Firmware names written on Windows use "\"; ours use "/".
std::string TIniLoad::ReadFirmwareName(std::string_view key, std::string_view def) const {
    std::string name = ReadText(kFiles, key, def);
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

std::string TIniLoad::RelativeToAppFolder(const std::string& name) const {
    // Names outside the application folder stay absolute: a "../.." form would be read back
    // against the working folder first.
    if (name.size() > fAppFolder.size() && name.starts_with(fAppFolder))
        return name.substr(fAppFolder.size());
    return name;
}

void TIniLoad::ReadAllKeys() {
    // [OPTIONS]
    SaveFolder = ReadText(kOptions, "SAVEFOLDER", "");
    LogFolder = ReadText(kOptions, "LOGFOLDER", "");
    FileMask = ReadText(kOptions, "FileMask", "%TYP%_%SERIAL%_%DATE%_%ID%");
    DateTimeFormat = ReadText(kOptions, "DATETIMEFORMAT", "yyyy.mm.dd hh:nn");
    DateTimeFormatKelmor = ReadText(kOptions, "DateTimeExperiment", "dd.mm.yyyy hh:nn:ss");
    // Data files are written with these: a pattern without the date or time would lose them.
    if (!PatternKeepsDateTime(DateTimeFormat)) DateTimeFormat = "yyyy.mm.dd hh:nn";
    if (!PatternKeepsDateTime(DateTimeFormatKelmor)) DateTimeFormatKelmor = "dd.mm.yyyy hh:nn:ss";
    FloatSeparator = ReadText(kOptions, "FLOATSEPARATOR", ".");
    Mode = ReadInt(kOptions, "MODE", 1);
    ChangeMode = ReadBool(kOptions, "SETMETEO", true);
    SetTime = ReadBool(kOptions, "SETTIME", true);
    SetTimeSetup = ReadBool(kOptions, "SetTimeSetup", true);
    ReadData = ReadBool(kOptions, "READDATA", true);
    ReadAll = ReadBool(kOptions, "ReadAll", true);
    ReadFromBookMark = ReadBool(kOptions, "BOOKMARK", true);
    ReadFromDate = ReadBool(kOptions, "ReadFromDate", false);
    // The default depends on the clock at load time, so a file without ReadDate gives a different
    // date each month.
    ReadDate = ReadDateValue(kOptions, "ReadDate", DefaultReadDate(NowLocal()));
    CreateBookMark = ReadBool(kOptions, "CreateBookMark", true);
    ShowGraphAfterRead = ReadBool(kOptions, "ShowGraphAfterRead", true);
    CheckUPdate = ReadBool(kOptions, "CHECKUPDATE", false);
    UpdatePath = ReadText(kOptions, "UPDATEPATH", kDefaultUpdatePath);
    // Recovery mode set for production wins over the user's choice.
    SafeMode = ReadBool(kProduction, "SAFEMODE", false);
    // SafeMode ends true when either section sets it; OPTIONS decides only when PRODUCTION is
    // false or absent.
    if (!SafeMode) SafeMode = ReadBool(kOptions, "SAFEMODE", false);
    EMode = ReadBool(kOptions, "EMODE", false);
    Verify = ReadBool(kOptions, "VERIFY", false);
    RepairMode = ReadBool(kOptions, "REPAIRMODE", false);
    DeadDevMode = ReadBool(kOptions, "DeadDevMode", false);
    LedDiodeOff = ReadBool(kOptions, "LedDiodeOff", false);
    ExperimentKelmor = ReadBool(kOptions, "ExperimentKelmor", false);
    FlashFirmware = ReadBool(kOptions, "FlashFirmware", true);
    ForceQLRFirmware = ReadBool(kOptions, "ForceQLRFirmware", false);
    ForceFlashQDX = ReadBool(kOptions, "ForceFlashQDX", false);
    UpdateFirmware = ReadBool(kOptions, "UpdateFirmware", true);
    TypZarizeni = ReadInt(kOptions, "TYPZARIZENI", 1);
    ShowMicro = ReadBool(kOptions, "SHOWMICRO", true);
    MicroSlope = ReadFloat(kOptions, "MICROSLOPE", 0.2716909629901287);
    MicroInter = ReadInt(kOptions, "MICROCROSS", 1279);
    BetaFeatures = ReadBool(kOptions, "BetaFeatures", true);
    AutoSaveGraph = ReadBool(kOptions, "AutoSaveGraph", false);
    GraphStopsComm = ReadBool(kOptions, "GraphStopsComm", true);
    ValidateData = ReadBool(kOptions, "ValidateData", false);
    // The averaged preview always starts off, whatever was saved.
    AverageGraph = ReadBool(kOptions, "AvgGraph", false);
    AverageGraph = false;
    AvgWindow = ReadInt(kOptions, "AvgWindow", 1);
    AvgWindow = 1;
    SaveAverages = ReadBool(kOptions, "SaveAverages", false);
    SaveAverages = false;
    TimeZoneFromIni = ReadBool(kOptions, "TimezoneFromIni", false);
    ExplicitTimeZone = ReadInt(kOptions, "ExplicitTimeZone", -255);
    F97 = ReadBool(kOptions, "F97", false);
    ComPort = ReadInt(kOptions, "COMPORT", -1);
    polyA = ReadFloat(kOptions, "FA", -3e-9);
    polyB = ReadFloat(kOptions, "FB", 0.000161192);
    polyC = ReadFloat(kOptions, "FC", -0.109956505);
    TabFirmware = ReadBool(kOptions, "TabFirmware", false);
    FormatTest = ReadBool(kOptions, "FormatTest", false);
    Orvin = ReadBool(kOptions, "Orvin", false);
    ShamraW = ReadInt(kOptions, "PTW", 500);
    ShamraTemp = ReadInt(kOptions, "PTEMP", 1);
    ShamraT1 = ReadInt(kOptions, "PT1", 20);
    ShamraT2 = ReadInt(kOptions, "PT2", 20);
    ShamraT3 = ReadInt(kOptions, "PT3", 20);
    ShamraHum = ReadInt(kOptions, "PHUM", 400);
    PtCount = ReadInt(kOptions, "PTCOUNT", 200);
    PtSleep = ReadInt(kOptions, "PTSLEEP", 120);
    BeatToLO = ReadBool(kOptions, "BeatToLO", false);
    DownloadInterval = ReadInt(kOptions, "DownloadInterval", 60);
    MaxQLRFW = ReadInt(kOptions, "MaxQLRFW", 51);
    Invent = ReadInt(kOptions, "INVENT", 0);
    DecimalSeparator = ReadText(kOptions, "DecimalSeparator", "");
    SupportProgram = ReadText(kOptions, "SupportProgram", "");
    Trace = ReadText(kOptions, "Trace", "");

    // [CALIBRATION]
    CalibDb = ReadText(kCalibration, "DATABASE", "calib.db");
    ShowCalib = ReadBool(kCalibration, "SHOWCALIB", false);
    CalibPlus = ReadBool(kCalibration, "CALIBPLUS", false);

    // [ADAPTER]
    AdapterPort = ReadInt(kAdapter, "PORT", 3);
    AdapterBaud = ReadInt(kAdapter, "BAUD", 9600);
    BaudRates.clear();
    const std::string rates =
        ReadText(kAdapter, "BAUDRATES",
                 "600;1200;2400;4800;9600;14400;19200;38400;57600;115200;230400;460800");
    // Splits on ';' and drops empty pieces, so "600;;1200;" gives "600" and "1200". The loop runs
    // while pos <= size so that the last piece, which has no ';' after it, is still taken: find
    // returns npos there and min clamps it to the size.
    for (size_t pos = 0; pos <= rates.size();) {
        size_t end = std::min(rates.find(';', pos), rates.size());
        if (end > pos) BaudRates.push_back(rates.substr(pos, end - pos));
        pos = end + 1;
    }
    D2xxLibrary = ReadText(kAdapter, "D2XXLIBRARY", "");
    ComDevice = ReadText(kAdapter, "COMDEVICE", "/dev/ttyUSB%d");
    Simulator = ReadText(kAdapter, "SIMULATOR", "");
    TauPassphrase = ReadText(kAdapter, "TAUPASSPHRASE", "");

    // [FILES]
    Ascii1 = ReadFirmwareName("ASCII1", "fw/QLR3.txt");
    // Only Ascii1 is looked up this way. A relative name that does not exist from the working
    // folder but does exist below fAppFolder gets the folder prepended; absolute and empty names
    // stay as read.
    if (!Ascii1.empty() && Ascii1.front() != '/' && !FileExists(Ascii1) &&
        FileExists(fAppFolder + Ascii1))
        Ascii1 = fAppFolder + Ascii1;
    QlrFirmware = ReadFirmwareName("QlrFirmware", "fw/QLR.txt");
    Qlr3Firmware = ReadFirmwareName("Qlr3Firmware", "fw/QLR3.txt");
    Qlr97 = ReadFirmwareName("QLR97", "fw/QLR97.txt");
    Tau1 = ReadText(kFiles, "TAU1", "fw/nuvar.tau");
    Ascii2 = ReadFirmwareName("ASCII2", "FWASCII_2.txt");
    Tau2 = ReadText(kFiles, "TAU2", "fw/nuvar.tau");
    End1 = ReadText(kFiles, "END1", "*");
    End2 = ReadText(kFiles, "END2", "*");
    Idx1 = ReadInt(kFiles, "IDX1", 0);
    Idx2 = ReadInt(kFiles, "IDX2", 0);
    // Slot 0 is unused; SCRIPT1 to SCRIPT4 default to "script1.txt" and "script1", and so on up to
    // 4.
    for (size_t n = 1; n < Script.size(); ++n) {
        Script[n] = ReadText(kFiles, Numbered("SCRIPT", n), Numbered("script", n) + ".txt");
        ScriptName[n] = ReadText(kFiles, Numbered("ScriptName", n), Numbered("script", n));
    }

    // [PRODUCTION] (SAFEMODE is read above, before the OPTIONS key)
    TimeFormat = ReadText(kProduction, "TIMEFORMAT", "20yy'/'mm'/'dd,HH:MM:SS");
    SetupAD = ReadBool(kProduction, "SetupAD", false);
    FEAD = ReadInt(kProduction, "FEAD", 65535);
    TmpNan = ReadInt(kProduction, "TMPNan", -200);
    HumNan = ReadInt(kProduction, "HumNan", -200);
    MvcNan = ReadInt(kProduction, "MvcNan", -200);
    JumpOverFFFF = ReadBool(kProduction, "JumpOverFFFF", false);
    CheckOverFlow = ReadBool(kProduction, "CheckOverFlow", false);
    DeleteDevice = ReadBool(kProduction, "DeleteDevice", false);
    AutoIncrement = ReadBool(kProduction, "AutoIncrement", false);
    EnableProduction = ReadBool(kProduction, "EnableProduction", false);
    SerialNumber = ReadInt(kProduction, "SerialNumber", 92170001);
    SetSerial = ReadBool(kProduction, "SetSerial", false);
    AdLow = ReadInt(kProduction, "ADLOW", 11500);
    AdHigh = ReadInt(kProduction, "ADHIGH", 30000);
    Ad255 = ReadInt(kProduction, "AD255", 255);
    TMin = ReadFloat(kProduction, "TMIN", 5.2);
    TMax = ReadFloat(kProduction, "TMAX", 50.4);
    HMin = ReadInt(kProduction, "HMIN", 100);
    HMax = ReadInt(kProduction, "HMAX", 4096);
    AvgTDev = ReadFloat(kProduction, "AVGTDEV", 1.5);
    DeleteCommand = ReadText(kProduction, "DeleteCommand", "@");

    // [HISTORY]: the placeholders "DEFAULTn" and empty values are not file names.
    Atx.clear();
    Btx.clear();
    for (size_t n = 1; n <= kHistoryCount; ++n) {
        // For each n, the A and B keys are read in turn. Kept values stay in file order, so an
        // absent or placeholder key shifts the later entries up.
        for (auto [prefix, list] : {std::pair{"A", &Atx}, std::pair{"B", &Btx}}) {
            std::string v = ReadText(kHistory, Numbered(prefix, n), Numbered("DEFAULT", n));
            // Any value that contains "DEFAULT" anywhere is skipped, not only the exact
            // placeholder.
            if (!v.empty() && v.find("DEFAULT") == std::string::npos) list->push_back(v);
        }
    }

    // [BUTTONS]
    ButtonTest = ReadText(kButtons, "TEST", "$55;$40;$25");
    ButtonAutoTest = ReadText(kButtons, "AUTOTEST", "$55;$40;$25");
    for (size_t n = 1; n <= kButtonCount; ++n) {
        ButtonName[n] = ReadText(kButtons, Numbered("NAME", n), std::to_string(n));
        // Buttons numbered from kOrderDefaults.size() up have no default order and get empty text.
        ButtonOrder[n] = ReadText(kButtons, Numbered("ORDER", n),
                                  n < kOrderDefaults.size() ? kOrderDefaults[n] : "");
        // With no BUTTONS keys, ORDER1 defaults to "!SPACE", so button 1 gets the order " " and
        // its name becomes kSpaceName, whatever NAME1 holds.
        if (ButtonOrder[n] == kSpaceOrder) {
            ButtonOrder[n] = " ";
            ButtonName[n] = kSpaceName;
        }
    }
}

void TIniLoad::WriteAllKeys(TIniFile& ini) const {
    // Reals are written with the separator in force. ReadFloat accepts them back under either
    // separator, as long as that separator is '.' or ','.
    const char sep = fFormats.DecimalSeparator;
    auto text = [&](std::string_view section, std::string_view key, std::string_view v) {
        ini.WriteString(section, key, v);
    };
    auto integer = [&](std::string_view section, std::string_view key, int v) {
        ini.WriteString(section, key, std::to_string(v));
    };
    auto boolean = [&](std::string_view section, std::string_view key, bool v) {
        ini.WriteString(section, key, v ? "1" : "0");
    };
    auto real = [&](std::string_view section, std::string_view key, double v) {
        ini.WriteString(section, key, FormatGeneral(v, sep));
    };

    // Only the keys written here change on save. Everything else ReadAllKeys reads, such as
    // LogFolder or most of PRODUCTION, stays in the file as it is.
    boolean(kCalibration, "SHOWCALIB", ShowCalib);
    boolean(kCalibration, "CALIBPLUS", CalibPlus);

    boolean(kOptions, "SETTIME", SetTime);
    boolean(kOptions, "SetTimeSetup", SetTimeSetup);
    boolean(kOptions, "SETMETEO", ChangeMode);
    boolean(kOptions, "READDATA", ReadData);
    boolean(kOptions, "SaveAverages", SaveAverages);
    boolean(kOptions, "AvgGraph", AverageGraph);
    boolean(kOptions, "ReadAll", ReadAll);
    boolean(kOptions, "BOOKMARK", ReadFromBookMark);
    boolean(kOptions, "CreateBookMark", CreateBookMark);
    integer(kOptions, "MODE", Mode);
    text(kOptions, "SAVEFOLDER", SaveFolder);
    boolean(kOptions, "ShowGraphAfterRead", ShowGraphAfterRead);
    text(kOptions, "FLOATSEPARATOR", FloatSeparator);
    boolean(kOptions, "CHECKUPDATE", CheckUPdate);
    boolean(kOptions, "ReadFromDate", ReadFromDate);
    boolean(kOptions, "BetaFeatures", true);
    boolean(kOptions, "SAFEMODE", SafeMode);
    boolean(kOptions, "EMODE", EMode);
    boolean(kOptions, "VERIFY", Verify);
    text(kOptions, "DATETIMEFORMAT", DateTimeFormat);
    // Whole day number; a value that is no date at all is written as 0, which reads back as
    // "no date" and is clamped by the main window.
    const double day = std::trunc(ReadDate);
    // 45000.75 is written as "45000"; NaN, or a magnitude of 1e9 or more, is written as "0".
    text(kOptions, "ReadDate",
         std::isfinite(day) && std::fabs(day) < 1e9 ? std::to_string(static_cast<long long>(day))
                                                    : "0");

    integer(kAdapter, "PORT", AdapterPort);
    integer(kAdapter, "BAUD", AdapterBaud);

    text(kFiles, "TAU1", Tau1);
    // These are stored relative to fAppFolder when they lie below it; Ascii1 is resolved against
    // fAppFolder again when it is read.
    text(kFiles, "ASCII1", RelativeToAppFolder(Ascii1));
    text(kFiles, "ASCII2", RelativeToAppFolder(Ascii2));

    boolean(kOptions, "TimezoneFromIni", TimeZoneFromIni);
    integer(kOptions, "ExplicitTimeZone", ExplicitTimeZone);
    integer(kOptions, "DownloadInterval", DownloadInterval);
    boolean(kOptions, "REPAIRMODE", false);
    boolean(kOptions, "FlashFirmware", FlashFirmware);
    boolean(kOptions, "LedDiodeOff", LedDiodeOff);
    boolean(kOptions, "ExperimentKelmor", ExperimentKelmor);
    integer(kOptions, "TYPZARIZENI", TypZarizeni);
    boolean(kOptions, "SHOWMICRO", ShowMicro);
    boolean(kOptions, "AutoSaveGraph", AutoSaveGraph);
    integer(kOptions, "PTCOUNT", PtCount);
    integer(kOptions, "PTSLEEP", PtSleep);
    integer(kOptions, "PTW", ShamraW);
    integer(kOptions, "PTEMP", ShamraTemp);
    boolean(kOptions, "BEATTOLO", BeatToLO);
    boolean(kOptions, "F97", F97);
    boolean(kOptions, "ValidateData", ValidateData);
    // Our own key, written only once it is used, so that untouched files keep their keys.
    if (!Trace.empty() || ini.Value(kOptions, "Trace")) text(kOptions, "Trace", Trace);

    // Keys beyond the lists' length keep what the file has.
    for (size_t n = 1; n <= kHistoryCount; ++n) {
        // Key A1 holds the first list entry.
        if (n <= Atx.size()) text(kHistory, Numbered("A", n), Atx[n - 1]);
        if (n <= Btx.size()) text(kHistory, Numbered("B", n), Btx[n - 1]);
    }

    for (size_t n = 1; n <= kButtonCount; ++n) {
        text(kButtons, Numbered("NAME", n), ButtonName[n]);
        // A single space is written back as the "!SPACE" marker, the reverse of the read step, so
        // the order survives a save and a reload.
        text(kButtons, Numbered("ORDER", n), ButtonOrder[n] == " " ? kSpaceOrder : ButtonOrder[n]);
    }

    real(kOptions, "FA", polyA);
    real(kOptions, "FB", polyB);
    real(kOptions, "FC", polyC);
}

bool TIniLoad::SaveIni() {
    // Start from the file as it is now, so keys changed by hand since the start are kept.
    TIniFile ini;
    std::string error;
    // Reloading first means a file that cannot be read is never replaced by one built from the
    // fields alone.
    if (!ini.LoadFromFile(fFileName, &error)) {
        fLastError = "settings not saved: " + error;
        return false;
    }
    WriteAllKeys(ini);
    // On either failure, fIni stays as it was loaded before.
    if (!ini.SaveToFile(fFileName, &error)) {
        fLastError = "settings not saved: " + error;
        return false;
    }
    // fIni now matches the saved file; the fields are not re-read from it.
    fIni = std::move(ini);
    fLastError.clear();
    return true;
}

} // namespace nuvar
