// The simulated QDX adapter with QLR loggers behind it, seen byte by byte as a USB-serial device.
// Every door (the in-process transport, the D2XX-compatible library, the pseudo-terminal) sits
// on this class. All public calls are thread-safe.
#pragma once

#include "sim/scenario.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace nuvar::sim {

class TSimLogger;
struct TSimReply;

struct TSimDeviceInfo {
    std::string Serial, Description;
};

// How often each fault of the scenario struck, for soak runs.
struct TSimFaultCounts {
    uint64_t Repeat = 0, NoAnswer = 0, QdxBug = 0, Pointer = 0, Drop = 0, Corrupt = 0;
    uint64_t LoggerRemoved = 0, AdapterRemoved = 0;
    uint64_t Damage = 0, Replaced = 0;
};

class TSimBus {
public:
    explicit TSimBus(TScenario scenario);
    // A built-in scenario name or a scenario file; throws EScenarioError.
    static std::unique_ptr<TSimBus> FromName(const std::string& nameOrFile);
    ~TSimBus();
    TSimBus(const TSimBus&) = delete;
    TSimBus& operator=(const TSimBus&) = delete;

    // FTDI devices on the bus; "KARDU" is in the adapter's description. Empty once the adapter
    // was removed.
    std::vector<TSimDeviceInfo> Devices() const;

    void Write(const uint8_t* data, size_t n); // bytes from the PC to the adapter
    size_t Available();                        // bytes readable now
    size_t Read(uint8_t* out, size_t max);     // non-blocking
    bool WaitReadable(int timeoutMs);          // true as soon as bytes are readable

    // The adapter's USB-serial chip (TSimTiming::Chip). Reply bytes reach the host in packets:
    // 62 data bytes at once, fewer when the latency timer expires or the event character comes
    // in. The timer restarts with every packet, status-only ones included, so its expiries fall
    // on a grid counted from the last packet. Without the chip model these only keep values.
    bool ChipModel() const;
    // 1 to 255 ms as the chip takes it; anything else is refused (false) and changes nothing.
    // Back to the scenario's value when the adapter is plugged in again.
    bool SetLatencyTimer(int ms);
    int LatencyTimer() const;
    void SetEventChar(uint8_t c, bool enabled);
    // Reply bytes that have reached the host since the bus began; it only grows (a purge does
    // not lower it). WaitArrival returns it as soon as it exceeds `seen`, or after timeoutMs:
    // the in-process counterpart of the D2XX event notification, which fires at each packet
    // that carries data.
    uint64_t Arrived();
    uint64_t WaitArrival(uint64_t seen, int timeoutMs);
    void SetDtr(bool on);
    void SetRts(bool on);
    void Purge(); // drops unread reply bytes and a half-received frame
    bool Dtr() const;
    bool Rts() const;

    // Every frame in and every reply out, as hex and text, go to the developer trace
    // (core/trace.h) and to this sink when one is set; an empty function removes it. The sink
    // runs under the bus lock: it must not call the bus.
    void SetTrace(std::function<void(const std::string&)> sink);
    void SetFaults(const TSimFaults& faults); // reseeds the fault generator
    void SetTiming(const TSimTiming& timing);
    // The PC clock the simulation uses (UTC); the default is the real clock.
    void SetClock(std::function<TDateTime()> nowUtc);
    // The bus's own steady clock in seconds, which wire, logger and chip timing run on (default:
    // the monotonic clock, 0 at the bus's start). Tests drive it by hand to see packet timing
    // exactly; the waits still sleep in real time.
    void SetTimeSource(std::function<double()> seconds);

    // Contact: the index of the logger on the adapter (-1 when none), and manual control.
    int LoggerInContact() const;
    void PutLogger(int index); // -1 takes the logger away
    void NextLogger();         // the next logger of the scenario (none after the last)
    void SetAdapterPlugged(bool plugged);
    bool AdapterPlugged() const;
    bool InLoader() const;

    int LoggerCount() const;
    // Runs f on a logger's model under the bus lock.
    void WithLogger(int index, const std::function<void(TSimLogger&)>& f);
    // Expected data-file lines of a full download (fromBookmark false) or of a download from
    // the logger's bookmark, with the default settings.
    std::vector<std::string> GroundTruth(int index, bool fromBookmark) const;
    // Expected data-file lines of a download from a date: from the first date record on or
    // after that day (empty when the data ends before it).
    std::vector<std::string> GroundTruthFromDate(int index, TDateTime day) const;

    uint8_t AdapterFw() const;
    uint64_t FramesIn() const;
    uint64_t TextCommands() const;
    TSimFaultCounts FaultCounts() const;
    // Bytes that crossed the wire both ways, and the seconds the wire alone needs for them
    // (with the timing's baud and bits per byte, latency not counted).
    uint64_t WireBytes() const;
    double WireSeconds() const;
    const TScenario& Scenario() const { return fScenario; }

private:
    struct TOutByte {
        uint8_t b;
        double readyAt; // seconds on the bus clock
    };
    void HandleFrame(const std::vector<uint8_t>& frame);
    void HandleLoaderFrame(const std::vector<uint8_t>& frame);
    void HandleText(const std::string& cmd);
    void DamageReply(const std::string& cmd, TSimReply& r);
    // Where the chip stands: bytes of fOut handed to the host, and the moment of the last
    // packet (the latency timer counts from there).
    struct TChip {
        size_t host = 0;
        double timerFrom = 0;
    };
    void Emit(const std::vector<uint8_t>& bytes, double latencySec);
    void Trace(const std::string& dir, const std::vector<uint8_t>& bytes);
    bool Tracing() const;
    void TraceText(const std::string& line);
    bool Timed() const { return fScenario.Timing.Enabled || fChip; }
    double ByteSeconds() const;
    int ChipStep(TChip& c, double until) const;
    void AdvanceChipLocked();
    size_t ReadyLocked();
    double NextReadyAtLocked();
    void DropOutLocked();
    bool WaitLocked(std::unique_lock<std::mutex>& lock, int timeoutMs,
                    const std::function<bool()>& done);
    double Clock() const;
    bool Chance(double p);
    TDateTime PcNow() const;
    void AdvanceContactLocked();

    TScenario fScenario;
    std::vector<std::unique_ptr<TSimLogger>> fLoggers;
    int fContact = -1;
    int fNextLogger = 0;
    int fCommandsToLogger = 0;
    int fLeaveCountdown = -1;
    bool fPlugged = true;
    bool fLoader = false;
    bool fDtr = false, fRts = false;
    uint8_t fAdapterFw = 0;
    uint8_t fLoaderFwSeen = 0;
    uint64_t fFrames = 0, fTextCommands = 0, fWireBytes = 0;
    TSimFaultCounts fFaultCounts;
    std::map<std::string, int> fRepliesTo; // replies to each command, for the replace fault
    std::vector<uint8_t> fIn;
    std::deque<TOutByte> fOut; // readyAt: off the wire (into the chip, with the chip model)
    double fWireFreeAt = 0;    // the wire is busy sending earlier bytes until then
    double fTxFreeAt = 0;      // the same for command bytes, with the chip model
    double fFrameAt = 0;       // the frame being answered was in the adapter then
    uint64_t fGone = 0;        // bytes that had reached the host and were read or purged
    bool fChip = false;        // the chip model runs
    TChip fChipAt;             // with the chip model: only fChipAt.host bytes are readable
    int fLatencyTimerMs = 16;
    uint8_t fEventChar = 0;
    bool fEventCharOn = false;
    std::mt19937 fRng;
    std::function<void(const std::string&)> fTrace;
    std::function<TDateTime()> fNow;
    std::function<double()> fTime;
    double fEpoch = 0;
    mutable std::mutex fMutex;
    std::condition_variable fReadable;
};

} // namespace nuvar::sim
