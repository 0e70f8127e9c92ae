// The viewer's logic without widgets: data folder and file list, loading a data file into the
// measurement table and the data module, averaging, calibration, "Fix Time" and the command-log
// import. The viewer window is a face over it and hears from it through TViewerEvents.
#pragma once

#include "core/types.h"
#include "viewer/averaging.h"
#include "viewer/build.h"
#include "viewer/cal.h"
#include "viewer/calib.h"
#include "viewer/data_file.h"
#include "viewer/date_format.h"
#include "viewer/series.h"
#include "viewer/stats.h"
#include "viewer/table.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace nuvar {

class Tdmd;
class TSchrott;

struct EViewerError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Everything the window does in answer to the logic. Unassigned events are skipped.
struct TViewerEvents {
    std::function<void()> ClearSeries;
    std::function<void(bool on)> ActivateSeries;
    // The graph's per-kind configuration; the raw-count boxes have been reset.
    std::function<void(TDeviceType)> DeviceTypeChanged;
    // A measurement to draw (every in-range record of a load, and the redraws).
    std::function<void(const TMereni&)> AddToGraph;
    // New first and last dates for the "From" and "To" pickers.
    std::function<void(TDateTime from, TDateTime to)> RangeChanged;
    // pos of max; false cancels the running load, scan or recalculation.
    std::function<bool(int pos, int max)> Progress;
    std::function<void(int panel, const std::string& text)> StatusText;
    // A message box: text and caption.
    std::function<void(const std::string& text, const std::string& caption)> Message;
    std::function<void(const std::string&)> Trace;
    // A conversion's target exists: true overwrites it. Unset, nothing is overwritten.
    std::function<bool(const std::string& path)> ConfirmOverwrite;
};

// What triggered ApplySoil: only the selector and "Calibrate" recalculate the table.
enum class TApplyTrigger : uint8_t { atTabShown, atSelector, atCalibrateButton };
using enum TApplyTrigger;

// One record of ListAll.
struct TListRecord {
    TDateTime dateTime = 0;
    double t1 = 0, t2 = 0, t3 = 0;
    double timeDelta = 0;
    int32_t idx = 0, hum = 0, gtm = 0, mvs = 0;
    uint16_t year = 0;
    uint8_t month = 0, day = 0, hh = 0, mm = 0, ss = 0;
    uint8_t ErFlag = 0;
    uint8_t fMode = 0;
    TDeviceType DeviceType = dUnknown;
};

class TLogModel {
public:
    // Lines of a load are reported this often through Progress.
    static constexpr int kProgressStep = 4096;

    TLogModel(Tdmd& dmd, TCalib& calib);
    TLogModel(const TLogModel&) = delete;
    TLogModel& operator=(const TLogModel&) = delete;

    TViewerEvents Events;

    // --- Data folder and file list ----------------------------------------------------------
    // A relative folder is taken below the application folder; it must exist, else
    // EViewerError "Folder with data doesnt exist" and nothing changes.
    void SetDataFolder(const std::string& folder);
    const std::string& DataFolder() const { return fDataFolder; }
    // Stores the name, summarises the file and announces its first and last date.
    void SetDataFile(const std::string& file);
    const std::string& DataFile() const { return fDataFile; }
    void SetEnableViewer(bool on);
    bool EnableViewer() const { return fEnableViewer; }
    // Shows or hides the file panel; showing rescans DataFolder.
    void ShowFilePanel(bool show);
    // The folder the file panel shows; bare file names are resolved against it.
    const std::string& TreeFolder() const { return fTreeFolder; }

    // Lists the folder's "data_*.csv" files (by name, as the enumeration order), appends every
    // name to names when given, and with convert writes each file's "conv_" copy. A file that
    // cannot be summarised or converted is reported (Message) and the scan goes on.
    void ScanDataFolder(const std::string& folder, std::vector<std::string>* names, bool convert);
    TFileSummary ReadFileSummary(const std::string& file);
    const std::vector<RFileItem>& FileList() const { return fFileList; }
    // Rows of the list as shown: indexes into FileList(), newest find on top until sorted.
    const std::vector<size_t>& FileRows() const { return fFileRows; }
    int TotalFileCount() const { return fTotalFileCount; }
    // Header click: a new column sorts ascending, the same column again reverses.
    void SortFileList(TFileColumn column);
    int FileSortColumn() const { return fFileSortColumn; }
    // Loads the file of the shown row with its first and last date as range.
    void OpenListedFile(size_t row);
    // Several shown rows at once: the files of one logger as one series, those of several
    // loggers as an overlay (PlanSeries), over the range of all of them. One row opens as
    // OpenListedFile.
    void OpenListedFiles(const std::vector<size_t>& rows);
    // Loads the plan's first logger (its files joined) into the graph, the table and the data
    // module, and with several loggers also reads each into Overlay(). The status line tells
    // what the join found: holes, repeated records and records of one time that differ.
    void OpenSeries(TSeriesPlan plan, TDateTime dFrom, TDateTime dTo);
    // The plan shown by the last OpenSeries; empty after a load of one file.
    const TSeriesPlan& Series() const { return fSeries; }
    const std::vector<TOverlaySeries>& Overlay() const { return fOverlay; }
    // What the join of the first logger's files found.
    const TMergeReport& JoinReport() const { return fJoin; }

    // --- Loading ----------------------------------------------------------------------------
    // Reads the file; records inside [dFrom, dTo] (a negative bound: no range) are drawn and
    // become table rows; every record goes to the data module's measurement table. With
    // convert the records are written as the "conv_" copy beside the file (the calibrated
    // layout while a directory is calibrated). Blank lines are skipped; a line with fewer
    // than eight fields is skipped and reported in LoadWarnings().
    void LoadDataFile(const std::string& file, bool convert, TDateTime dFrom, TDateTime dTo);
    // What a load fills besides the graph and the copy: the table rows and the data module's
    // table. A command that reads neither turns them off: for a full memory each costs some
    // hundred megabytes and most of the load's time.
    bool LoadTableRows = true;
    bool LoadDataModule = true;
    // Paths of the "conv_" copies written by the last conversion (one load or one scan).
    const std::vector<std::string>& ConvertedFiles() const { return fConvertedFiles; }
    const std::vector<std::string>& LoadWarnings() const { return fLoadWarnings; }
    const TDateFormat& FormatSettings() const { return fFormatSettings; }
    void SetFormatSettings(const TDateFormat& f) { fFormatSettings = f; }
    TTickRange Ticks() const { return fTicks; }

    void SetDeviceType(TDeviceType kind);
    TDeviceType DeviceType() const { return fDeviceType; }
    std::string Serial;
    // Date-time pattern of the table and of the row files.
    std::string DateTimeFormat = "yyyy.mm.dd hh:nn";
    // Also passed to the data module.
    void SetFloatSeparator(const std::string& sep);
    char DecimalSeparator() const { return fDecimalSeparator; }

    // --- Measurement table and statistics ---------------------------------------------------
    const std::vector<RTableRow>& Rows() const { return fNodeList; }
    void AddRow(const TMereni& m);
    void AddAvgRow(const RAvg& a);
    // A downloaded measurement: a plain row unless statistics are shown; always into ListAll.
    void AddMereniToTable(const TMereni& m);
    // ListAll keeps of each record what the graph, the table, the averages and the validation
    // read: a full memory of records whole would take a gigabyte.
    size_t ListAllCount() const { return fListAll.size(); }
    // Per channel extremes, mean, daily extremes and completeness of the rows shown.
    TSeriesStats ChannelStats(TPlaceholders placeholders = {}) const;
    TMereni ListAllRecord(size_t i) const;
    std::vector<TMereni> ListAll() const;
    // ListAll as the validation reads it, without whole records.
    TCheckList CheckList() const;
    void ClearVTTable();

    void SetShowStatistics(bool on);
    bool ShowStatistics() const { return fShowStatistics; }
    // Statistics check boxes: refills the graph and the table from the averages or ListAll.
    void SetStatisticsView(bool on);
    void SetIsAverage(bool on);
    bool IsAverage() const { return fIsAverage; }
    bool ShowLocalTime = false;
    std::string Caption() const { return fShowStatistics ? "Values are averages !" : ""; }

    void InitAVG();
    void AddMereniToAvg(const TMereni& m, int n);
    void FinishAvgAndSave(int n);
    const std::vector<RAvg>& ListAvg() const { return fAvg.ListAvg(); }
    void AllToGraph();
    void AvgToGraph();

    void SaveRows(const std::string& fileName) const;
    // The row file under the data module's name for the type "avg"; returns the path.
    std::string SaveAvgMeasure() const;
    std::vector<std::string> RowFileLines() const;

    TTableColumns& Columns() { return fColumns; }
    void UpdateTableColumns();
    void UpdateStatColumns();
    TCellFormat CellFormat() const;
    TTableSort& TableSort() { return fTableSort; }

    // --- Calibration ------------------------------------------------------------------------
    void SetCalibPlus(bool on);
    bool CalibPlus() const { return fCalibPlus; }
    // Reads the soil table ("calib.txt" in the application folder by default, the built-in
    // soils when there is none) and selects its first soil.
    void LoadSoilTable(const std::string& fileName = {});
    const std::vector<TSoil>& Soils() const { return fSoils; }
    std::optional<int32_t> SelectedSoil;
    // Applies the selected soil and the counts of the raw-count boxes; recalculates the table
    // for the selector and "Calibrate". False when nothing was recalculated.
    bool ApplySoil(TApplyTrigger trigger);
    void RecalcTable();
    // The water content of the table rows (time, percent, the column the table shows); none
    // before the rows were recalculated with a soil.
    std::vector<std::pair<TDateTime, double>> WaterPoints() const;
    // Writes every data file of the folder as a calibrated "conv_" copy.
    void CalibrateDirectory(const std::string& folder);
    // The same for one file.
    void CalibrateFile(const std::string& file);
    TCalib& Calib() { return fCalib; }

    // The "Min/raw" and "Max/raw" boxes.
    const std::string& MinRawText() const { return fMinRaw; }
    const std::string& MaxRawText() const { return fMaxRaw; }
    // The user typed into a box: it keeps its text through recalculations.
    void EnterMinRaw(const std::string& text);
    void EnterMaxRaw(const std::string& text);
    bool MinRawEntered() const { return fMinRawEntered; }
    bool MaxRawEntered() const { return fMaxRawEntered; }
    void ResetRawCounts();

    // --- Fix Time ---------------------------------------------------------------------------
    // The current data file, or with folder every data file of the file panel's folder,
    // rewritten as "conv_" copies in the data module's date-time format and line layout.
    void FixTime(bool folder);

    // --- Command-log import -----------------------------------------------------------------
    // The reply parser the import decodes with; the import needs one.
    void SetSch(TSchrott* sch) { fSch = sch; }
    TSchrott* Sch() const { return fSch; }
    // Rebuilds data files from a saved command log: each download it recorded is decoded again
    // as the engine decoded it and saved, one data file per download, under its serial and by
    // the data module's file-name mask. Data lines and records of earlier loads are dropped.
    void ImportCommandLog(const std::string& file);
    // Saves the data lines gathered so far under the current serial.
    void FlushImported();
    // The reply lines the import decoded, and the files it wrote.
    const std::vector<std::string>& ImportMessages() const { return fImportMessages; }
    const std::vector<std::string>& ImportedFiles() const { return fImportedFiles; }

    TCal& Cal() { return fCal; }

private:
    std::string Resolve(const std::string& file) const;
    void BeginLoad(const std::string& name);
    // The load of the lines in fText, read from the file name (or joined).
    void LoadLines(const std::string& name, bool convert, TDateTime dFrom, TDateTime dTo,
                   const std::string& target);
    void TraceMsg(const std::string& s) const;
    bool ReportProgress(int pos, int max) const;
    void Status(int panel, const std::string& text) const;
    void GrowDataModuleTable(size_t lines);

    Tdmd& fDmd;
    TCalib& fCalib;

    std::string fDataFolder;
    std::string fDataFile;
    std::string fTreeFolder;
    bool fEnableViewer = false;
    TDeviceType fDeviceType = dUnknown;
    TDateFormat fFormatSettings;
    TTickRange fTicks;
    int fTotalFileCount = -1;
    std::vector<RFileItem> fFileList;
    std::vector<size_t> fFileRows;
    int fFileSortColumn = -1;
    bool fFileSortAscending = true;
    std::vector<std::string> fConvertedFiles;
    bool fInScan = false;
    std::vector<std::string> fLoadWarnings;
    TSeriesPlan fSeries;
    std::vector<TOverlaySeries> fOverlay;
    TMergeReport fJoin;
    // Kept between loads of small files: a second load reuses their memory. fParsed holds one
    // block of lines at a time.
    TTextLines fText;
    std::vector<TParsedLine> fParsed;
    char fDecimalSeparator = '.';
    size_t fDmTableRows = 0; // rows the data module's table has held without growing

    std::vector<RTableRow> fNodeList;
    void AddToListAll(const TMereni& m);
    void FillFromList(size_t i, TMereni& m) const;
    std::vector<TListRecord> fListAll;
    std::string fListSerial; // the serial of the records in ListAll
    bool fShowStatistics = false;
    bool fIsAverage = false;
    TAverager fAvg;
    TTableColumns fColumns;
    TTableSort fTableSort;

    bool fCalibPlus = false;
    bool fCalibrating = false; // "Calibrate directory" is converting
    std::vector<TSoil> fSoils;
    std::string fMinRaw = "50";
    std::string fMaxRaw = "3635";
    bool fMinRawEntered = false;
    bool fMaxRawEntered = false;

    TSchrott* fSch = nullptr;
    std::vector<std::string> fImportMessages;
    std::vector<std::string> fImportedFiles;

    TCal fCal;
};

} // namespace nuvar
