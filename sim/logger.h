// The model of one simulated QLR logger: identity, clock, settings, memory of 8-byte cells, and
// its answers to the text commands. Replies are encoded here with our own code.
#pragma once

#include "sim/scenario.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace nuvar::sim {

constexpr uint32_t kMemCells = 0x400000 / 8; // 524288 cells of 8 bytes
constexpr uint32_t kMaxAddress = 0x3FFFFF;
constexpr uint32_t kBookmarkFlag = 0x800000;

// Kinds of the 8-byte cells. Our own encoding: bit 63 clear is a measurement (hour, minute,
// digit, then four 12-bit values hum, t1, t2, t3), so a zero-written cell reads as a
// measurement of 00:00 with zeros; the other kinds carry a tag byte.
enum class TCellKind : uint8_t { Measurement, Date, Special, Experiment, AdMeasure, Erased };

constexpr uint8_t kTagDate = 0x81, kTagSpecial = 0x82, kTagExperiment = 0x83, kTagAdMeasure = 0x84,
                  kTagErased = 0xFF;

using TCell = std::array<uint8_t, 8>;

struct TCellMeasure {
    int hh = 0, mm = 0, digit = 0;
    int hum = 0, t1 = 0, t2 = 0, t3 = 0; // raw 12-bit values
};
struct TCellDate {
    int year = 2000, month = 1, day = 1, hh = 0, mm = 0, ss = 0;
    int zone = 0; // quarter hours
};
struct TCellAd {
    int hh = 0, mm = 0, digit = 0;
    int adc = 0;         // 16-bit count
    int temp = 0;        // raw 12-bit
    char kindChar = '3'; // '3' dendrometer, '1' thermometer
};
struct TCellExperiment {
    int ss = 0, hum = 0;
};

// What the adapter sends for one text command.
struct TSimReply {
    std::string Text;         // starting with '@'; empty with NoAnswer
    bool NoAnswer = false;    // the logger stays silent: the adapter sends 254
    bool FirmwareAck = false; // a firmware line: 127 first, then Text if any
};

// The zone byte of a date record: positive zones as they are, negative ones as 0x80 with the
// decimal digits of the quarter hours.
uint8_t ZoneToByte(int zone);
int ZoneFromByte(uint8_t b);
// "2024/03/05,13:07:45+04": the clock text of "C", "F" and the date cells of "E".
std::string ClockText(TDateTime dt, int zone);
double RawToDegrees(int raw12);
int DegreesToRaw(double celsius);
// Dendrometer count to micrometres with the default settings.
int MicroFromAdc(int adc);

class TSimLogger {
public:
    // pcNow: the PC clock (UTC) when the scenario is loaded; relative history starts from it.
    TSimLogger(const TSimLoggerDef& def, TDateTime pcNow);

    // One text command; pcNow is the PC clock (UTC). pointerFault makes a "D" block report a
    // tail address that disagrees with its records.
    TSimReply Command(const std::string& cmd, TDateTime pcNow, bool pointerFault = false);
    // A logger that keeps measuring (LiveMs) writes the records due by realSec (seconds of a
    // steady clock); the first call starts its clock.
    void KeepMeasuring(double realSec, TDateTime pcNow);

    // Applies the scenario's damage to the reply to cmd (the bus calls it after Command).
    void Damage(const std::string& cmd, TSimReply& reply);

    const TSimLoggerDef& Def() const { return fDef; }
    TSimKind Kind() const { return fDef.Kind; }
    const std::string& Serial() const { return fSerial; }
    std::string Header() const;
    TDateTime Clock(TDateTime pcNow) const { return pcNow + fOffsetDays; }
    int Zone() const { return fZone; }
    uint8_t Mode() const { return fMode; }
    bool Led() const { return fLed; }
    int Fw() const { return fFw; }
    int Sub() const { return fSub; }
    uint32_t EndPointer() const { return fEnd; }
    uint32_t ReadPointer() const { return fPtr; }
    uint32_t Bookmark() const { return fBookmark; } // with the flag bit
    const std::string& Status97() const { return fStatus97; }
    std::string Page(int n) const { return fPages[n]; }
    bool FlashInProgress() const { return fFlashing; }
    int FirmwareLinesReceived() const { return fFwLines; }

    TCell Cell(uint32_t index) const;
    TCellKind KindOf(uint32_t index) const;
    // The cell as a record of a "D" reply (19 characters); empty for an erased cell.
    std::string RenderD(uint32_t index) const;
    // The cell as the kind and payload of an "E" reply ("E;08:15;4D2;158;144;130;0").
    std::string RenderE(uint32_t index) const;
    uint32_t DateCellOfDay(int day) const; // address of the first date record of history day n
    // Address of the first date record dated on or after the calendar day of `day`: where a
    // download from that date starts. The end pointer when there is none.
    uint32_t FirstDateFrom(TDateTime day) const;

    // Data-file lines of a download from startAddr to the end pointer, default settings.
    std::vector<std::string> DataLines(uint32_t startAddr) const;
    // The start address of a download from the bookmark, as the engine takes it.
    uint32_t BookmarkStart() const;

private:
    void Generate(TDateTime pcNow);
    void PutCell(uint32_t index, const TCell& c);
    bool Append(const TCell& c); // at the end pointer; false when the memory is full
    TCell MeasureCell(TDateTime t, uint32_t index) const;
    // The measurement due at t (seconds) in this mode; false when the memory is full.
    bool AppendMeasure(int64_t t, uint8_t mode, int64_t& lastMinute);
    void LiveRecord(TDateTime pcNow);
    TCell DateCell(TDateTime t) const;
    uint32_t AddSpecial(char eKind, const std::string& code, const std::string& data,
                        const std::string& ePayload);
    TSimReply Block(bool pointerFault);
    TSimReply Firmware(const std::string& line);
    std::string Values() const;
    void Delete(TDateTime pcNow);

    struct TSpecialRec {
        char eKind;          // kind letter of the "E" form
        std::string code;    // 4 characters
        std::string data;    // 12 characters
        std::string payload; // "E" form payload
    };

    TSimLoggerDef fDef;
    std::string fSerial;
    int fFw, fSub, fHw;
    double fOffsetDays = 0;
    int fZone;
    uint8_t fMode;
    bool fLed;
    std::vector<uint8_t> fMem; // cells 0..n-1; cells past the end read as erased
    std::vector<TSpecialRec> fSpecials;
    std::vector<uint32_t> fDayCells; // address of each history day's midnight date record
    uint32_t fEnd = 0, fPtr = 0, fBookmark = 0;
    std::string fStatus97;
    std::string fPages[4];
    bool fFlashing = false;
    bool fClockPending = false; // a clock set whose date record is not written yet
    int fFwLines = 0, fNewFw = -1, fNewSub = -1;
    bool fSerialWritten = false; // a new logger shows its serial once one was written
    size_t fAdStep = 0;          // "H" answers given from the AD walk
    // Where the history's writing stopped, for a logger that keeps measuring: the next record
    // and the next midnight (seconds of the history), the rhythm, the minute of the last date
    // record (experiment mode); real time of the last live record (-1: not started).
    int64_t fNextMeasSec = 0, fNextMidnightSec = 0, fLastMinute = -1;
    int fIntervalSec = 0;
    double fLiveAt = -1;
    std::vector<int> fDamaged; // replies damaged so far, per damage of the scenario
};

} // namespace nuvar::sim
