// Tdmd, the data module: the one store of downloaded measurements. It turns committed records
// into data lines and writes them as the data file at the end of a download, keeps the save
// log, the command log, the NB-IoT diagnostic and head files, the measurement table kmMereni
// and the Tools tab's retention file.
//
// Threads: the host appends data lines (PridejMereni) while the engine empties and saves them
// (EmptyKBM, SaveToCSV); the engine appends to the command log while the host may write it.
// Both lists are guarded here. kmMereni belongs to the host; the engine only empties it and
// drops its indexes before the first record of a download is queued. The trace callback must
// not call back into the module.
#pragma once

#include "core/format.h"
#include "core/types.h"
#include "store/kk_table.h"
#include "store/mereni_table.h"
#include "store/text_file.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nuvar {

// sNote: a line of the engine's own ("## "), for the log's import: no exchange with the logger.
enum class TDirection : uint8_t { sCommand, sReply, sNote };
using enum TDirection;

class Tdmd {
public:
    static constexpr std::string_view kDefaultFileMask = "%TYP%_%SERIAL%_%DATE%_%ID%";
    static constexpr std::string_view kEmptyFileLine = "File is empty";
    static constexpr std::string_view kSaveLogHeader = "date;filename;fileSize;dataCount";
    // Bound on the search for a free file name; the search ends with an EStoreError.
    static constexpr int kMaxFileCounter = 100000;

    Tdmd();
    Tdmd(const Tdmd&) = delete;
    Tdmd& operator=(const Tdmd&) = delete;

    // Developer trace ("kTable: cnt: %d", retention rows, command-log write failures).
    void SetTrace(std::function<void(const std::string&)> trace);

    // --- Data lines -------------------------------------------------------------------------
    // Checks and repairs the record and appends its data line, also an empty one.
    void PridejMereni(TMereni& AMereni, std::string_view Reply = {});
    // The record's data line (calibrated line with ACalcPoly) after checking and repairing it;
    // empty for a year outside 2001..2099.
    std::string InfoToTable(TMereni& AMereni, bool ACalcPoly);
    // The line forms without any check.
    std::string formatLineSimpleMereni(const TMereni& AMereni, bool AWriteCalib) const;
    // The table line of a row: pkey;datetime;gtm;t1;t2;t3;hum;mvs;ErrFlag;
    std::string FormatLineSimple(const TMereniRow& ARow, bool ACalibPlus) const;

    int LastKey() const;
    int DataCount() const;
    int TsDataCount() const { return DataCount(); }
    void TsDataClear();
    std::vector<std::string> DataLines() const;
    // Waits until at least count data lines are held (the host commits a download's last block
    // asynchronously); false on time-out.
    bool WaitForDataCount(int count, std::chrono::milliseconds timeout) const;

    // Writes the data lines as a new data file and logs it in "logsave.csv". On failure it
    // throws EStoreError naming the path and keeps the lines, so the caller can retry.
    void SaveToCSV(std::string& DataFile);
    std::string DataFile() const;

    // Full path of a new file of the given type for the current serial.
    std::string prepFileName(std::string_view ATyp) const;
    // The same with the given mask and no serial.
    std::string prepFileNameMask(std::string_view AMask, std::string_view ATyp) const;

    // The last line of a data file decoded into a record; idx -1: no file, -2: no line,
    // -3: the last line is blank.
    TMereni loadLastLine(const std::string& AFileName) const;

    // --- Measurement table ------------------------------------------------------------------
    void AppendToMereni(TOper AOper, const TMereni& AMereni, TMereniTable& kTable);
    // Empties kmMereni (keys from 1 again) and the data lines: the start of a download.
    void EmptyKBM();
    void Mereni_delidx();
    void Mereni_addidx();
    // kmMereni under the module's table lock. Inside, use the table and AppendToMereni only:
    // the module's own table operations (EmptyKBM, Mereni_delidx, ...) would wait for ever.
    template <class F> decltype(auto) WithMereni(F&& f) {
        std::lock_guard lock(fTableLock);
        return f(kmMereni);
    }
    // The Tools tab's retention list: its own table, so that loading a file in the viewer or
    // starting a download (both empty kmMereni) leaves it alone. Same locking rule as above.
    template <class F> decltype(auto) WithRetention(F&& f) {
        std::lock_guard lock(fTableLock);
        return f(kmRetention);
    }

    // --- Command log ------------------------------------------------------------------------
    // The log holds the exchanges of one logger at a time: the engine cuts it where the next
    // logger's exchanges begin. Each logger's log goes to a file of its own, of the type
    // "command" (the log folder, else the save folder), named when it is first written.
    void PridejCommand(std::string_view ALine, TDirection ADirection);
    // Extends the last line by "," + text (a new line "," + text when the log is empty).
    void EditLine(std::string_view Command);
    // The lines before `from` close the previous logger's log and are written to its file; the
    // rest begins the log of the logger `serial`.
    void BeginCommandLog(int32_t serial, size_t from);
    // Writes the current logger's log to its file when its serial is above 0 and the log has
    // more than two lines; throws EStoreError when the write fails.
    void SaveCommandFile();
    std::vector<std::string> CommandLog() const;
    size_t CommandLogSize() const;
    int32_t CommandLogSerial() const;
    // The current logger's command file; empty until the log is first written.
    std::string CommandFile() const;
    // Calls `f` with the current command file and the log in memory while no log is being cut
    // or written, so that what is on disk and what is in memory are seen at one moment.
    template <class F> decltype(auto) WithCommandLogStill(F&& f) const {
        std::lock_guard fileLock(fFileLock);
        std::string file;
        std::vector<std::string> lines;
        {
            std::lock_guard lock(fCmdLock);
            file = fCommandFile;
            lines = fCommandLog;
        }
        return f(file, lines);
    }

    // --- NB-IoT diagnostic and head files ---------------------------------------------------
    void KKToTable(const TMereni& AMereni, TKKTable& kTable);
    void KKToTable(const TMereni& AMereni);
    template <class F> decltype(auto) WithKKTable(F&& f) {
        std::lock_guard lock(fTableLock);
        return f(kkTable);
    }
    std::vector<std::string> KKLines() const;
    void clearKKTable();
    // Writes the diagnostic lines to a new "diagnostic" file; the path, or empty when there
    // was no line.
    std::string SaveKKTable();
    void ClearKKHeadTable();
    void pridejKKHead(std::string_view ParName, std::string_view ParValue);
    std::vector<std::string> KKHeadLines() const;
    // Writes the head list to the "head" file of the current serial with counter 0,
    // overwriting it; returns the path.
    std::string SaveKKHeadTable();

    // --- Retention file (Tools tab) ---------------------------------------------------------
    std::string GetSorvel() const;
    void SaveSorvel(const std::string& AFileName);
    void SaveSorvelRetention() { SaveSorvel(GetSorvel()); }
    void EmptySorvelFile();
    // Replaces kmMereni by the rows of a retention file; false (table unchanged) when the file
    // does not exist.
    bool LoadSorvel(const std::string& AFileName);

    // --- Properties -------------------------------------------------------------------------
    void SetSerial(int32_t value);
    int32_t Serial() const;
    void SetSaveFolder(const std::string& value);
    std::string SaveFolder() const;
    void SetLogFolder(const std::string& value);
    std::string LogFolder() const;
    void SetFileMask(const std::string& value);
    std::string FileMask() const;
    void SetDateTimeFormat(const std::string& value);
    std::string DateTimeFormat() const;
    void SetDateTimeFormatKelmor(const std::string& value);
    std::string DateTimeFormatKelmor() const;
    void SetKelmorMode(bool value);
    bool KelmorMode() const;
    void SetFloatSeparator(const std::string& value);
    std::string FloatSeparator() const;
    // The field separator is always ";"; a value given is ignored.
    void SetSeparator(const std::string& value);
    std::string Separator() const { return fSep; }
    void SetPolyA(double v);
    void SetPolyB(double v);
    void SetPolyC(double v);
    double PolyA() const;
    double PolyB() const;
    double PolyC() const;
    // The formats the data lines are written with (decimal separator and date-time pattern).
    TFormatSettings FormatSettings() const;

private:
    struct TNameParts {
        std::string folder, mask, typ, serial;
    };
    std::string InfoToTableLocked(TMereni& m, bool calcPoly) const;
    std::string FormatLineLocked(const TMereni& m, bool writeCalib) const;
    TNameParts NamePartsLocked(std::string_view mask, std::string_view typ, bool withSerial) const;
    std::string FolderForLocked(std::string_view typ) const;
    static std::string FreeName(const TNameParts& parts);
    static std::string Candidate(const TNameParts& parts, int n, const std::string& date,
                                 const std::string& time);
    // Creates a new file under a free name of the given type and returns its path.
    std::string WriteNewFile(std::string_view typ, std::string_view content);
    std::string CommandPath(int32_t serial) const;
    // Writes the lines when they are worth a file, naming the file first when path is empty.
    void WriteCommandLines(const std::vector<std::string>& lines, int32_t serial,
                           std::string& path) const;
    void Trace(const std::string& msg) const;

    // Lock order: fFileLock, fTableLock, fLock, fCmdLock.
    mutable std::mutex fFileLock; // one file-creating operation at a time
    mutable std::mutex fLock;     // settings, data lines, save log, head and diagnostic lines
    mutable std::mutex fTableLock;
    mutable std::mutex fCmdLock;
    mutable std::mutex fTraceLock;
    mutable std::condition_variable fDataAdded;

    std::string fDlfName;
    std::string fSaveFolder;
    std::string fLogFolder;
    std::string fFileMask{kDefaultFileMask};
    int32_t fSerial = 0;
    std::string fSerialName = "0";
    std::string FDateTimeFormatKelmor = "dd.mm.yyyy hh:nn:ss";
    bool fKelmorMode = false;
    std::string fFloatSeparator = ".";
    TFormatSettings fFormat; // DecimalSeparator and fDateTimeFormat
    const std::string fSep = ";";
    std::vector<std::string> fTsData;
    std::vector<std::string> fLogFileTs;
    std::string fLogFile;
    std::string fDatafile;
    double fA = 0, fB = 0, fC = 0;
    std::atomic<int> fPushCnt = 0;

    std::vector<std::string> fCommandLog; // guarded by fCmdLock, as are the two below
    int32_t fCmdSerial = 0;
    std::string fCommandFile;

    std::vector<std::string> fKKLines;
    std::vector<std::string> fKKHead;

    TMereniTable kmMereni;
    TMereniTable kmRetention;
    TKKTable kkTable;

    std::function<void(const std::string&)> fTrace;
};

} // namespace nuvar
