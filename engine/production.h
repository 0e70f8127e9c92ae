// The production loop MTest (TProduction, on the engine core): each new logger put on
// the adapter is flashed, its clock set and checked, its readings held against the limits, a
// dendrometer's AD converter walked through its range, its mode and LED set, a serial number
// written and its memory erased and read back. Every outcome is a TBar event; the logger's
// readings are in Info.
#pragma once

#include "core/types.h"
#include "engine/loop.h"
#include "parse/record_decoder.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nuvar {

// Turns a state of the production loop may stay in after a refused write (mode, LED, serial,
// erase, the reads after the erase) before the pass ends in tFinal as failed.
inline constexpr int kProductionRetries = 5;
// Tries of one command, and turns without an answer, after which the loop gives up on the
// logger (it was taken away).
inline constexpr int kProductionTries = 10;
// Results of the reads after an erase that end the test when it still lacks one kind.
inline constexpr size_t kEraseResultsMax = 10;

// What an event of the production loop says about the logger in the pass.
enum class TProductionVerdict : uint8_t { pvInfo, pvOk, pvFail };
using enum TProductionVerdict;
TProductionVerdict ProductionVerdict(TDevState s);

// A reading within the production limits: strictly between the bounds.
bool WithinLimits(double value, double min, double max);

// The decoder results of the reads after one logger's erase. Cleared for every logger: what an
// earlier logger wrote must not let a later one pass.
class TEraseResults {
public:
    void Clear() { fResults.clear(); }
    void Add(int result) { fResults.push_back(result); }
    // An identity record and a clock, date or measurement record were read.
    bool Complete() const;
    // Enough reads without both: the erase test fails.
    bool Exhausted() const { return fResults.size() > kEraseResultsMax; }
    size_t Size() const { return fResults.size(); }

private:
    std::vector<int> fResults;
};

// The last non-blank line of a logger firmware file (its end-of-file line), empty when the
// file cannot be read.
std::string FirmwareLastLine(const std::string& path);

// The production loop MTest on the engine core; the state of one run: what lives from turn to turn
// and from logger to logger.
class TProduction : public TLoop {
public:
    explicit TProduction(TEngineCore& core);

private:
    void Enter() override;
    bool Leaves(TDevState state) const override;
    bool Step(TDevState state) override;
    bool Ends(TDevState state) override;
    // One step of `state`; true when the turn ends with a heartbeat.
    bool Turn(TDevState state);
    bool StepWaitForChangeSerial();
    bool StepStart();
    bool StepCheckQdxFirmware();
    bool StepHead();
    bool StepCheckQLRFirmware();
    bool StepSetTime();
    bool StepSerial();
    bool StepInfo();
    bool StepInfoAD();
    bool StepAdWalk(TDevState state);
    bool StepMeteo();
    bool StepGetTime();
    bool StepSetMeteo();
    bool StepSetLed();
    bool StepSetSerial();
    bool StepDeleteData();
    bool StepTestAfterDelete();
    bool StepOverFlow();
    bool StepReflash();
    bool StepFinal();
    // A refused write: the state is tried again a few times, then the pass ends.
    void Refused();
    // The logger did not answer: it is asked again a few turns, then the pass ends (it left
    // the adapter; the next logger must not finish its pass).
    bool Silent();
    bool Ask(const std::string& cmd, std::string& reply);
    bool ReadAd(int32_t& raw);
    // The mode command for MeteoIndex and "M" to read it back; true when the logger has it.
    bool WriteModeAndRead();
    TDevState AfterMode() const;
    std::string FirmwarePath() const;

    bool fFlashDone = false;
    int fHeadMisses = 0;
    int fRefused = 0;
    int fSilent = 0;
    RDateTime fSetClock; // the logger's answer to the clock set
    bool fClockSet = false;
    uint64_t fSetTick = 0;
    TEraseResults fErase;
    std::string fEraseReplies;
    TRecordDecoder fTestDecoder{dmEngine};
};

} // namespace nuvar
