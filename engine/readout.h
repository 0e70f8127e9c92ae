// What a download and a logger look like to the technician, shared by nuvar-cli and the main
// window: the progress of a download (percent of the memory range, records, rate, time left) and
// the logger's identity and status as labelled values in plain words. The record field and state
// names stay in the JSON output and the trace.
#pragma once

#include "core/types.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace nuvar {

// One moment of a download as it is shown.
struct TProgressView {
    bool ranged = false; // the end of the range is known
    int percent = 0;     // of the range read, 0 to 100; 100 only at its end
    int32_t records = 0;
    double rate = -1;        // records per second; below 0 while not known yet
    double secondsLeft = -1; // below 0 while not known
    double stalledFor = 0;   // seconds without a new address once that counts as stalled, else 0
    double elapsed = 0;      // seconds since the download began
    bool done = false;
};

// Follows a download from the engine's progress reports. Times are seconds on any steady clock,
// passed in, so that the estimate does not depend on when it is asked.
class TDownloadProgress {
public:
    static constexpr double kWindow = 10; // seconds of history the rates are taken over
    static constexpr double kWarmUp = 1;  // seconds of history before a rate is given
    static constexpr double kStall = 5;   // seconds without a new address: stalled

    // A new download begins (forgets the previous one).
    void Begin(double t);
    // The end address of the range, as the engine announces it before its first read.
    void SetEnd(uint32_t end);
    // An address known to be in the range (the first record committed): a resumed download or
    // one from the bookmark does not start at 0. Addresses lower than the origin so far move it.
    void SetStart(uint32_t start);
    // The engine has read up to `pos`; `records` are committed so far.
    void Update(uint32_t pos, int32_t records, double t);
    // The download ended with `records` committed.
    void Finish(int32_t records, double t);

    bool Running() const { return fBegun && !fDone; }
    TProgressView View(double t) const;

private:
    struct TSample {
        double t = 0;
        uint32_t pos = 0;
        int32_t records = 0;
    };
    bool fBegun = false, fDone = false;
    bool fHaveEnd = false, fHaveOrigin = false, fHavePos = false;
    uint32_t fEnd = 0, fOrigin = 0, fPos = 0;
    int32_t fRecords = 0;
    double fBegin = 0, fLastMove = 0, fEndTime = 0;
    std::deque<TSample> fSamples; // the last kWindow seconds, and one sample before them
};

// Seconds on the steady clock, for the times passed to TDownloadProgress.
double SteadySeconds();

// "45 s", "3 min 05 s", "1 h 02 min".
std::string DurationText(double seconds);
// One line: "42 %  12345 records  1234 records/s  about 3 min 05 s left"; while the rate is
// not known yet without it and the time; "no progress for 7 s" when stalled; at the end
// "12345 records in 42 s (294 records/s)".
std::string ProgressText(const TProgressView& v);

// A labelled value of the logger's status.
struct TInfoField {
    std::string label;
    std::string value;
    bool operator==(const TInfoField&) const = default;
};

// The measuring interval of a mode byte in seconds (the average one for Smart); 0 when the mode
// does not measure at a fixed rhythm (off, Kelmor, unknown).
int ModeIntervalSeconds(uint8_t mode);

// The day the memory is full when the logger goes on at the rhythm of `mode` from the end
// address `lastAddress`: 0 without a rhythm; `now` itself when it is full already.
TDateTime MemoryFullDate(uint32_t lastAddress, uint8_t mode, TDateTime now);

// The identity and status of a logger (the engine's Info after identification) in plain words:
// Serial, Kind, Firmware, Logger clock, Time zone, Measuring mode, the readings, Memory used
// (with the day it is full), Battery. `lastAddress` is the end of its data (the memory scan's);
// `now` the PC's clock in UTC.
std::vector<TInfoField> LoggerInfoFields(const TMereni& info, uint32_t lastAddress, TDateTime now);
// The fields one a line, the values aligned after the longest label.
std::string InfoFieldLines(const std::vector<TInfoField>& fields, const std::string& indent = {});

// What a step of the production loop did, in words ("Serial number written"); the event's own
// message, when it has one, follows it on the line.
std::string ProductionStepText(TDevState s);

// An NB-IoT EEPROM item, as EepromItems gives it, as a number for JSON: the raw items are
// hexadecimal (with or without "$"), the derived ones ("..._LO", the signal readings) decimal.
// False for the identifiers (the logger's id, the SIM card number, the signal code whose digits
// are three readings), the two days (yymmdd), an empty item and one that does not read as its
// number.
bool EepromItemNumber(const std::string& name, const std::string& value, double& out);

} // namespace nuvar
