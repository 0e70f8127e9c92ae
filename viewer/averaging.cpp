/*
 * Groups measurements into n fixed windows per day and turns each window into an RAvg of means,
 * sample standard deviations, extremes and medians. TimeMarkOf places a measurement by its whole
 * millisecond of the day. TAverager keeps the open window's mark in timBef, its running sums in
 * aStat and its values in fMedian. AddMereniToAvg accumulates until a measurement falls in another
 * window, then closes the open one through calc_avg, calc_med and StoreAvg and starts the next.
 * FinishAvgAndSave closes the last window, and InitAVG clears everything before a new series.
 */
#include "viewer/averaging.h"

#include <algorithm>
#include <cmath>

namespace nuvar {

namespace {
constexpr int64_t kMsPerDay = 86'400'000;

// Day number and millisecond of the day; a time that rounds up to midnight is the next day.
void SplitMs(TDateTime t, int64_t& day, int64_t& ms) {
    const double total = std::round(t * static_cast<double>(kMsPerDay));
    // Times too large for int64 milliseconds, and NaN, fail this test and fall to day 0,
    // millisecond 0.
    if (!(std::fabs(total) < 9e18)) {
        day = 0;
        ms = 0;
        return;
    }
    const auto all = static_cast<int64_t>(total);
    day = all / kMsPerDay;
    ms = all % kMsPerDay;
    // Division truncates toward zero, so a time before day 0 leaves a negative remainder, which is
    // moved into the previous day: t = -0.25 gives all = -21,600,000, day 0 and ms -21,600,000,
    // then ms 64,800,000 and day -1.
    if (ms < 0) {
        ms += kMsPerDay;
        --day;
    }
}
} // namespace

int32_t WindowIndex(TDateTime t, int n) {
    int64_t day = 0, ms = 0;
    SplitMs(t, day, ms);
    // With n = 24 at 11:00, ms = 39,600,000; times 24 over 86,400,000 gives window 11. The product
    // stays inside int64 for any int n.
    return static_cast<int32_t>(ms * n / kMsPerDay);
}

RTimeMark TimeMarkOf(TDateTime t, int n) {
    int64_t day = 0, ms = 0;
    SplitMs(t, day, ms);
    RTimeMark mark;
    mark.index = static_cast<int32_t>(ms * n / kMsPerDay);
    mark.datei = static_cast<int32_t>(day);
    mark.date = t;
    mark.hour = static_cast<uint8_t>(ms / 3'600'000);
    mark.min = static_cast<uint8_t>(ms / 60'000 % 60);
    return mark;
}

TDateTime WindowCentre(const RTimeMark& mark, int n) {
    const double nn = n;
    // The window's start plus half its width: window 11 of 24 gives datei + 11/24 + 1/48, which is
    // 11:30 of that day.
    double centre = mark.datei + mark.index / nn + 1.0 / (2.0 * nn);
    if (mark.index != n) centre += 1.1574074074074074e-7;
    return centre;
}

double calcMedian(const std::vector<TMedianItem>& list, TMedianPar par) {
    std::vector<double> v;
    v.reserve(list.size());
    for (const auto& item : list) {
        switch (par) {
        case mpT1:
            v.push_back(item.t1);
            break;
        case mpT2:
            v.push_back(item.t2);
            break;
        case mpT3:
            v.push_back(item.t3);
            break;
        case mpHum:
            v.push_back(item.hum);
            break;
        default:
            throw EAverageError("Median: wrong par type");
        }
    }
    if (par != mpT1 && par != mpT2 && par != mpT3 && par != mpHum)
        throw EAverageError("Median: wrong par type");
    if (v.empty()) return -1000.0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    // Odd counts take the middle value; even counts average the two middle ones, so 1, 2, 4, 9
    // gives 3.
    if (n % 2 == 1) return v[n / 2];
    return (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

void TAverager::InitAVG() {
    timBef = {};
    currTime = {};
    fListAvg.clear();
    // The last window of the previous series must not leak into the first one of this.
    fMedian.clear();
    ResetAvg();
}

void TAverager::AccumulateAvg(const TMereni& m) {
    aStat.AT1 += m.t1;
    aStat.AT2 += m.t2;
    aStat.AT3 += m.t3;
    aStat.AHUM += m.hum;
    aStat.pAT1 += m.t1 * m.t1;
    aStat.pAT2 += m.t2 * m.t2;
    aStat.pAT3 += m.t3 * m.t3;
    // Humidity is widened to double before squaring, so the product is not taken in integer
    // arithmetic.
    aStat.pHum += static_cast<double>(m.hum) * m.hum;
    // The first measurement of a window seeds the extremes; otherwise the zeros left by ResetAvg
    // could win as max or min.
    if (!fHaveExtremes) {
        aStat.T1Max = aStat.T1Min = m.t1;
        aStat.T2Max = aStat.T2Min = m.t2;
        aStat.T3Max = aStat.T3Min = m.t3;
        fHaveExtremes = true;
    } else {
        aStat.T1Max = std::max(aStat.T1Max, m.t1);
        aStat.T1Min = std::min(aStat.T1Min, m.t1);
        aStat.T2Max = std::max(aStat.T2Max, m.t2);
        aStat.T2Min = std::min(aStat.T2Min, m.t2);
        aStat.T3Max = std::max(aStat.T3Max, m.t3);
        aStat.T3Min = std::min(aStat.T3Min, m.t3);
    }
    ++aStat.Cnt;
    // Each value is also kept whole, as the medians need all of them and not just sums.
    fMedian.push_back({m.t1, m.t2, m.t3, m.hum});
}

void TAverager::ResetAvg() {
    aStat.AT1 = aStat.AT2 = aStat.AT3 = aStat.AHUM = 0;
    aStat.pAT1 = aStat.pAT2 = aStat.pAT3 = aStat.pHum = 0;
    aStat.T1Max = aStat.T1Min = aStat.T2Max = aStat.T2Min = aStat.T3Max = aStat.T3Min = 0;
    fHaveExtremes = false;
    aStat.SigT1 = aStat.SigT2 = aStat.SigT3 = 0;
    aStat.SigHum = 0;
    aStat.Cnt = 0;
    timBef = {};
}

void TAverager::calc_avg() {
    const int n = aStat.Cnt;
    // An empty window is left untouched, so the sums are never divided by zero.
    if (n <= 0) return;
    const double dn = n;
    aStat.AT1 /= dn;
    aStat.AT2 /= dn;
    aStat.AT3 /= dn;
    aStat.AHUM /= dn;
    aStat.SigT1 = aStat.SigT2 = aStat.SigT3 = 0;
    aStat.SigHum = 0;
    // A single value has no sample deviation and keeps 0. From sums of squares: values 1 and 3
    // give mean 2 and (10 - 2*4)/(2-1) = 2, deviation sqrt 2.
    if (n > 1) {
        // Rounding can take a constant series a hair below zero.
        auto sig = [&](double sumSq, double mean) {
            return std::sqrt(std::max(0.0, (sumSq - dn * mean * mean) / (dn - 1)));
        };
        aStat.SigT1 = sig(aStat.pAT1, aStat.AT1);
        aStat.SigT2 = sig(aStat.pAT2, aStat.AT2);
        aStat.SigT3 = sig(aStat.pAT3, aStat.AT3);
        const long double mean = aStat.AHUM, ln = n;
        const long double var =
            (static_cast<long double>(aStat.pHum) - ln * mean * mean) / (ln - 1);
        aStat.SigHum = std::sqrt(std::max(0.0L, var));
    }
}

void TAverager::calc_med() {
    // Single-temperature kinds set only the T1 and humidity medians; mT2 and mT3 are not set here.
    switch (aStat.DevType) {
    case dUnknown:
        throw EAverageError("TfLog.calc_med: Unknown device");
    case dTermoChron:
    case dAD:
    case dAdMicro:
        aStat.mT1 = calcMedian(fMedian, mpT1);
        aStat.mHum = calcMedian(fMedian, mpHum);
        return;
    case dNuvar3:
    case dNuvar4:
    case dKelmor:
    case d97:
        aStat.mT1 = calcMedian(fMedian, mpT1);
        aStat.mT2 = calcMedian(fMedian, mpT2);
        aStat.mT3 = calcMedian(fMedian, mpT3);
        aStat.mHum = calcMedian(fMedian, mpHum);
        return;
    }
    throw EAverageError("fLog.calc_med unknown device type");
}

void TAverager::StoreAvg() {
    fListAvg.push_back(aStat);
    // The callback gets the stored copy in fListAvg, not aStat, which the caller resets next.
    if (OnStoreAvg) OnStoreAvg(fListAvg.back());
}

void TAverager::AddMereniToAvg(const TMereni& m, int n) {
    if (n < 1) throw EAverageError("Number of windows per day must be at least 1");
    aStat.DevType = m.DeviceType;
    currTime = TimeMarkOf(m.dateTime, n);
    // A date below 1 means no window is open, as ResetAvg and InitAVG zero timBef, so the first
    // measurement opens its own window.
    if (timBef.date < 1) timBef = currTime;
    if (currTime.datei == timBef.datei && currTime.index == timBef.index) {
        AccumulateAvg(m);
        return;
    }
    // The window closed is timBef's; it takes mvs from the measurement that closes it, and DevType
    // was already set from that measurement above.
    aStat.ix = timBef.index;
    aStat.dateTime = WindowCentre(timBef, n);
    aStat.mvs = m.mvs;
    // If calc_med throws, the window is not stored and timBef and fMedian stay as they were.
    if (aStat.Cnt > 0) {
        calc_avg();
        calc_med();
        StoreAvg();
    }
    // Clearing before accumulating makes m the first value of the new window.
    fMedian.clear();
    ResetAvg();
    timBef = currTime;
    AccumulateAvg(m);
}

void TAverager::FinishAvgAndSave(int n) {
    // Nothing open, or a window already closed, stores nothing.
    if (aStat.Cnt <= 0) return;
    if (n < 1) throw EAverageError("Number of windows per day must be at least 1");
    // After AddMereniToAvg timBef already matches currTime, so this closes the window of the last
    // measurement fed.
    timBef.index = currTime.index;
    timBef.datei = currTime.datei;
    aStat.ix = timBef.index;
    aStat.dateTime = WindowCentre(timBef, n);
    calc_avg();
    calc_med();
    StoreAvg();
    // Closed: a second call must not store the window again.
    fMedian.clear();
    ResetAvg();
}

} // namespace nuvar
