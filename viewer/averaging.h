// Averaging of measurements over fixed windows of the day: means, sample standard deviations
// and medians per window.
#pragma once

#include "core/types.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

namespace nuvar {

// Raised for a measurement kind the medians do not know.
struct EAverageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct RAvg {
    int32_t ix = 0;
    TDateTime dateTime = 0;
    int32_t gtm = 0;
    int32_t mvs = 0;
    int32_t errFlag = 0;
    double AT1 = 0, AT2 = 0, AT3 = 0, AHUM = 0;
    double pAT1 = 0, pAT2 = 0, pAT3 = 0, pHum = 0;
    double T1Max = 0, T1Min = 0, T2Max = 0, T2Min = 0, T3Max = 0, T3Min = 0;
    double SigT1 = 0, SigT2 = 0, SigT3 = 0;
    long double SigHum = 0;
    double mT1 = 0, mT2 = 0, mT3 = 0, mHum = 0;
    int32_t Cnt = 0;
    TDeviceType DevType = dUnknown;
};

struct RTimeMark {
    int32_t index = 0;
    int32_t datei = 0;
    TDateTime date = 0;
    uint8_t hour = 0, min = 0;
};

// Window of the day for n windows, from the time of day in whole milliseconds, so that a
// measurement at 11:00 opens the 11:00 window although 11/24 is not exact in binary.
int32_t WindowIndex(TDateTime t, int n);
RTimeMark TimeMarkOf(TDateTime t, int n);
// Centre of the mark's window; 0.01 s later so that it does not print one second early.
TDateTime WindowCentre(const RTimeMark& mark, int n);

enum class TMedianPar : uint8_t { mpT1, mpT2, mpT3, mpHum };
using enum TMedianPar;

// The values of one measurement that the medians need.
struct TMedianItem {
    double t1 = 0, t2 = 0, t3 = 0;
    int32_t hum = 0;
};
// Median of the chosen value; -1000 for an empty list. Throws EAverageError for an unknown
// selector ("Median: wrong par type").
double calcMedian(const std::vector<TMedianItem>& list, TMedianPar par);

class TAverager {
public:
    // Called for every finished window after it is appended to fListAvg.
    std::function<void(const RAvg&)> OnStoreAvg;

    // Starts a new series; a window left open by the previous one is dropped.
    void InitAVG();
    // Feeds one measurement with n windows per day; a measurement of another window closes
    // the open one. Throws EAverageError when the kind is unknown (the windows stored so far
    // stay).
    void AddMereniToAvg(const TMereni& m, int n);
    // Closes the open window at the end of a series.
    void FinishAvgAndSave(int n);

    void AccumulateAvg(const TMereni& m);
    void ResetAvg();
    void calc_avg();
    void calc_med();

    const std::vector<RAvg>& ListAvg() const { return fListAvg; }
    const RAvg& Stat() const { return aStat; }
    const RTimeMark& OpenMark() const { return timBef; }

private:
    void StoreAvg();

    RAvg aStat;
    RTimeMark timBef;
    RTimeMark currTime;
    bool fHaveExtremes = false;
    std::vector<TMedianItem> fMedian;
    std::vector<RAvg> fListAvg;
};

} // namespace nuvar
