// Validation of a download: recent clock and file, measuring interval, holes, duplicates and
// implausible values. TfBuild's logic; the window shows the result lines.
#pragma once

#include "core/types.h"
#include "store/mereni_table.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace nuvar {

class Tdmd;

struct EBuildError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One result line.
struct TEvent {
    int32_t pit = 0;
    uint8_t img = 0; // 1 passed, 0 failed
    std::string Subject;
    std::string Detail;

    bool passed() const { return img == 1; }
    bool operator==(const TEvent&) const = default;
};

// Whether i minutes between measurements fit the logger's measuring mode code.
bool IntervalMatchesMode(int i, int mode);

// What the validation reads of a record. A full memory of whole records would take a
// gigabyte; these take some 60 bytes each.
struct TCheckRecord {
    TDateTime dateTime = 0;
    double t1 = -100.0, t2 = -100.0, t3 = -100.0;
    int32_t idx = 0, hum = 0, gtm = 0, mvs = 0;
    uint8_t fMode = 0;
    uint8_t ErFlag = 0;

    bool operator==(const TCheckRecord&) const = default;
};

TCheckRecord CheckRecordOf(const TMereni& m);

// The records of one download, all of one logger.
struct TCheckList {
    std::string Serial;
    std::vector<TCheckRecord> Records;
};

// A data file read for its validation: the light records only, a block of lines at a time, so
// that a file of millions of lines needs little more than its records.
struct TCheckFile {
    TCheckList List;
    TDeviceType DeviceType = dUnknown; // from the mvs of the first record
    TMereni Last;                      // the last record read (date-time and values)
    std::vector<std::string> Warnings;
};
// Every record gets the measuring mode `mode`; `chunk` is the bytes read at a time. Throws
// std::runtime_error when the file cannot be read.
TCheckFile ReadCheckFile(const std::string& path, uint8_t mode = 0, size_t chunk = size_t{8} << 20);

class TBuildModel {
public:
    explicit TBuildModel(Tdmd& dmd);

    TDeviceType DeviceType = dUnknown;
    TMereni LastFileEvent;
    std::string DataFolder;
    std::string DataFile;
    bool WasBreak = false;
    // The clock for the age checks; the current UTC time unless set.
    std::function<TDateTime()> Now;
    // Steps of FindHoles; false cancels the analysis.
    std::function<bool(int pos, int max)> Progress;
    std::function<void(const std::string&)> Trace;

    // Also sets the caption "Serial: %s / Total events: %d".
    void SetDataList(const std::vector<TMereni>& list);
    void SetDataList(TCheckList list);
    const std::vector<TCheckRecord>& DataList() const { return fDataList; }
    const std::string& Caption() const { return fCaption; }

    // Runs every check and returns the result lines. Throws EBuildError without a data list
    // or with fewer than three measurements (the lines added so far stay in Results()).
    const std::vector<TEvent>& DoAnalysis();

    int FindHoles();
    int FindDuplicates();
    void RemoveDuplicates();
    void SaveTable(const std::string& target);
    // Where the duplicate-free copy goes: beside the data file, "_" in front of its name.
    std::string DupFreeFile() const;

    const std::vector<TEvent>& Results() const { return fResults; }
    // The suspect records; whole ones are made on demand, as all of a full memory can be suspect.
    // Only their positions are kept: records of millions of suspects are made when asked for.
    size_t SuspCount() const { return fSusp.size(); }
    const TCheckRecord& SuspRecord(size_t i) const { return fDataList[fSusp[i]]; }
    std::vector<TCheckRecord> SuspRecords() const;
    std::vector<TMereni> SuspList() const;
    // The lines of the log box: one per hole, three per duplicate. Kept as time stamps and
    // made into text when asked for, as millions of duplicates would otherwise take gigabytes.
    size_t LogLineCount() const { return fHoleLog.size() + 3 * fDupLog.size(); }
    std::string LogLine(size_t i) const;
    // The first `max` lines.
    std::vector<std::string> LogLines(size_t max = SIZE_MAX) const;
    // The validation table: one row per measurement, duplicates flagged 200 until removed.
    // Made on demand: a full memory of rows would double what the validation holds.
    std::vector<TMereniRow> Table() const;

private:
    void Add(bool passed, std::string subject, std::string detail);
    void TraceMsg(const std::string& s) const;
    // Row positions ordered by datetime, then key ("date_idx"): O(n log n) whatever the
    // times, also when millions are equal.
    std::vector<uint32_t> DateOrder() const;
    size_t RowCount() const;
    bool InTable(size_t i) const;
    // What a line of the duplicate-free file reads of record i.
    TMereniRow LineRow(size_t i) const;

    Tdmd& fDmd;
    bool fHaveDataList = false;
    std::vector<TCheckRecord> fDataList;
    std::string fSerial; // of every record in the list
    // A suspect record as the viewer draws it.
    TMereni Suspect(const TCheckRecord& r) const;
    std::string fCaption;
    std::vector<TEvent> fResults;
    std::vector<uint32_t> fSusp; // positions in fDataList
    // Positions in fDataList, in the order found: of each hole's later record (the earlier is
    // the one before it), and of each duplicate with the record before it in time order.
    std::vector<uint32_t> fHoleLog;
    std::vector<std::pair<uint32_t, uint32_t>> fDupLog;
    // Per record of the table (those FindHoles went through): ErFlag, or 200 for a duplicate.
    std::vector<uint8_t> fErrFlag;
    bool fDuplicatesRemoved = false;
};

} // namespace nuvar
