// TIniLoad: every option of the tool, read once from the settings file into typed fields with
// their defaults, and a subset written back by SaveIni. A missing file, section or key, or a
// value of the wrong form, gives the default; nothing here raises.
#pragma once

#include "core/format.h"
#include "core/types.h"
#include "store/ini_file.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace nuvar {

// The update descriptor on the maker's update server.
inline constexpr std::string_view kDefaultUpdatePath =
    "https://update.nuvar.example/nuvar/update/proj2.INF";

class TIniLoad {
public:
    static constexpr int kButtonCount = 20;
    static constexpr size_t kHistoryCount = 5;

    // The settings file of Paths::SettingsFile().
    TIniLoad();
    // decimalSeparator of formats is the one in force: floats are read and written with it.
    // appFolder (default Paths::DataDir()) is where relative firmware file names live.
    explicit TIniLoad(std::string fileName, const TFormatSettings& formats = {},
                      std::string appFolder = {});

    // Writes the keys that are saved back, in their fixed order, into the file as it is on disk
    // now, through a temporary file. False (with LastError) when the file cannot be read or
    // written; the file is then left as it was.
    bool SaveIni();

    const std::string& FileName() const { return fFileName; }
    const std::string& AppFolder() const { return fAppFolder; }
    // Why the file could not be read at start or the last SaveIni failed; empty otherwise.
    const std::string& LastError() const { return fLastError; }
    const TFormatSettings& FormatSettings() const { return fFormats; }
    void SetFormatSettings(const TFormatSettings& formats) { fFormats = formats; }

    // First day of the month before the one of now (in January: 1 December of the year before).
    static TDateTime DefaultReadDate(TDateTime now);

    // [OPTIONS]
    std::string SaveFolder;
    std::string LogFolder;
    std::string FileMask = "%TYP%_%SERIAL%_%DATE%_%ID%";
    std::string DateTimeFormat = "yyyy.mm.dd hh:nn";
    std::string DateTimeFormatKelmor = "dd.mm.yyyy hh:nn:ss";
    std::string FloatSeparator = ".";
    int Mode = 1;
    bool ChangeMode = true;
    bool SetTime = true;
    bool SetTimeSetup = true;
    bool ReadData = true;
    bool ReadAll = true;
    bool ReadFromBookMark = true;
    bool ReadFromDate = false;
    TDateTime ReadDate = 0;
    bool CreateBookMark = true;
    bool ShowGraphAfterRead = true;
    bool CheckUPdate = false;
    std::string UpdatePath{kDefaultUpdatePath};
    bool SafeMode = false;
    bool EMode = false;
    // Every memory reply read twice and compared (about twice the download time).
    bool Verify = false;
    bool RepairMode = false;
    bool DeadDevMode = false;
    bool LedDiodeOff = false;
    bool ExperimentKelmor = false;
    bool FlashFirmware = true;
    bool ForceQLRFirmware = false;
    bool ForceFlashQDX = false;
    bool UpdateFirmware = true;
    int TypZarizeni = 1;
    bool ShowMicro = true;
    double MicroSlope = 0.2716909629901287;
    int MicroInter = 1279;
    bool BetaFeatures = true;
    bool AutoSaveGraph = false;
    bool GraphStopsComm = true;
    bool ValidateData = false;
    bool AverageGraph = false;
    int AvgWindow = 1;
    bool SaveAverages = false;
    bool TimeZoneFromIni = false;
    int ExplicitTimeZone = -255;
    bool F97 = false;
    int ComPort = -1;
    double polyA = -3e-9;
    double polyB = 0.000161192;
    double polyC = -0.109956505;
    bool TabFirmware = false;
    bool FormatTest = false;
    bool Orvin = false;
    int ShamraW = 500;   // PTW
    int ShamraTemp = 1;  // PTEMP
    int ShamraT1 = 20;   // PT1
    int ShamraT2 = 20;   // PT2
    int ShamraT3 = 20;   // PT3
    int ShamraHum = 400; // PHUM
    int PtCount = 200;   // PTCOUNT
    int PtSleep = 120;   // PTSLEEP
    bool BeatToLO = false;
    int DownloadInterval = 60;
    int MaxQLRFW = 51;
    int Invent = 0;
    std::string DecimalSeparator;
    std::string SupportProgram; // remote-support program to start; empty: none
    std::string Trace; // developer trace: empty or 0 off, 1 or stderr, else a file (core/trace.h)

    // [CALIBRATION]
    std::string CalibDb = "calib.db";
    bool ShowCalib = false;
    bool CalibPlus = false;

    // [ADAPTER]
    int AdapterPort = 3;
    int AdapterBaud = 9600;
    std::vector<std::string> BaudRates;
    std::string D2xxLibrary;                 // D2XX library path; empty: the system's
    std::string ComDevice = "/dev/ttyUSB%d"; // serial device pattern for the COM port number
    std::string Simulator;                   // simulated adapter scenario; empty: off
    std::string TauPassphrase;               // adapter firmware key: a secret, never log it

    // [FILES] (firmware names use "/"; relative ones are below AppFolder)
    std::string Ascii1 = "fw/QLR3.txt";
    std::string QlrFirmware = "fw/QLR.txt";
    std::string Qlr3Firmware = "fw/QLR3.txt";
    std::string Qlr97 = "fw/QLR97.txt";
    std::string Tau1 = "fw/nuvar.tau";
    std::string Ascii2 = "FWASCII_2.txt";
    std::string Tau2 = "fw/nuvar.tau";
    std::string End1 = "*";
    std::string End2 = "*";
    int Idx1 = 0;
    int Idx2 = 0;
    std::array<std::string, 5> Script{};     // [1] to [4]
    std::array<std::string, 5> ScriptName{}; // [1] to [4]

    // [PRODUCTION]
    std::string TimeFormat = "20yy'/'mm'/'dd,HH:MM:SS";
    bool SetupAD = false;
    int FEAD = 65535;
    int TmpNan = -200;
    int HumNan = -200;
    int MvcNan = -200;
    bool JumpOverFFFF = false;
    bool CheckOverFlow = false;
    bool DeleteDevice = false;
    bool AutoIncrement = false;
    bool EnableProduction = false;
    int SerialNumber = 92170001;
    bool SetSerial = false;
    int AdLow = 11500;
    int AdHigh = 30000;
    int Ad255 = 255;
    double TMin = 5.2;
    double TMax = 50.4;
    int HMin = 100;
    int HMax = 4096;
    double AvgTDev = 1.5;
    std::string DeleteCommand = "@";

    // [HISTORY]: recently used logger firmware files, most recent first; a second list
    std::vector<std::string> Atx;
    std::vector<std::string> Btx;

    // [BUTTONS], indexed 1 to kButtonCount
    std::string ButtonTest = "$55;$40;$25";
    std::string ButtonAutoTest = "$55;$40;$25";
    std::array<std::string, kButtonCount + 1> ButtonName{};
    std::array<std::string, kButtonCount + 1> ButtonOrder{};

private:
    void ReadAllKeys();

    std::string ReadText(std::string_view section, std::string_view key,
                         std::string_view def) const;
    int ReadInt(std::string_view section, std::string_view key, int def) const;
    bool ReadBool(std::string_view section, std::string_view key, bool def) const;
    double ReadFloat(std::string_view section, std::string_view key, double def) const;
    TDateTime ReadDateValue(std::string_view section, std::string_view key, TDateTime def) const;
    std::string ReadFirmwareName(std::string_view key, std::string_view def) const;

    void WriteAllKeys(TIniFile& ini) const;
    std::string RelativeToAppFolder(const std::string& name) const;

    std::string fFileName;
    std::string fAppFolder;
    TFormatSettings fFormats;
    TIniFile fIni;
    std::string fLastError;
};

} // namespace nuvar
