// TEngineCore, the state every loop of the engine shares: the adapter link, the two queues,
// the command primitives, the event emitters, the settings snapshot, stop and terminate, and
// the values handed over to the host under a lock. Thr owns one and picks the loop that runs
// on it; the loops and the steps they call (download, seek, firmware, settings) take the core.
#pragma once

#include "core/bounded_queue.h"
#include "core/types.h"
#include "engine/monitor.h"
#include "engine/resume_file.h"
#include "link/tau_firmware.h"
#include "link/virt.h"
#include "parse/record_decoder.h"
#include "store/data_module.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvar {

enum class TLoopType : uint8_t {
    ltNonex,
    ltLoop,
    ltHumLoop,
    ltProduction,
    ltQ,
    ltBurnLoop,
    ltOption,
    ltFin,
    ltAdaMan
};
using enum TLoopType;
std::string_view EnumName(TLoopType v);

// What an adapter start found.
enum class TAdapterStart : uint8_t {
    asStarted,     // opened; number and version read
    asNoVersion,   // opened, but the adapter did not tell its version
    asNotFound,    // no adapter listed
    asCannotStart, // listed, but the port could not be opened
    asLinkError    // the link raised an error while it was closed and opened again
};
using enum TAdapterStart;
std::string_view EnumName(TAdapterStart v);

struct TAdapterStartResult {
    TAdapterStart State = asNotFound;
    std::string Why; // for the user; empty when started
    bool Started() const { return State == asStarted; }
};

// "No QDX adapter was found: " + why.
std::string NoAdapterText(const std::string& why);
// A logger's serial number as the logger sends it: exactly eight decimal digits.
bool IsLoggerSerial(std::string_view text);
// The serial of a "#" reply; false when it is not exactly eight digits (`serial` then holds
// what there was of it).
bool ConvertSerial(const std::string& reply, std::string& serial);
// What is left of the battery, in per cent, by the logger's age and the memory it used.
uint8_t BatteryEstimate(const TCapRec& rec);

struct TSetState {
    TDevState State = tHeartBeat;
    std::string Msg; // at most 40 characters
};

// Everything the host sets before or between loops. Written as a whole under the engine's
// lock; the engine takes a copy at the top of every step.
struct TThrSettings {
    // Clock, mode, LED and bookmark.
    std::string TimeFormat = "20yy'/'mm'/'dd,HH:MM:SS";
    bool TimeZoneFromIni = false;
    int32_t ExplicitTimeZone = -255;
    bool proSetTime = true;
    bool ChangeMode = false;
    int32_t MeteoIndex = 1;
    bool SetKelmorMode = false;
    bool LedDiodeOff = false;
    bool WorkingZero = false;
    bool CreateBookMark = true;
    bool SetupAD = false;
    // Download.
    bool ReadDevice = true;
    bool ReadFromBookMark = false;
    bool ReadFromDate = false;
    TDateTime ReadDate = 0;
    bool SafeMode = false;
    bool EMode = false;
    bool RepairMode = false;
    bool DeadDevMode = false;
    bool JumpOverFFFF = false;
    bool CheckOverFlow = false;
    std::string SaveFolder;
    std::string FileMask = "%TYP%_%SERIAL%_%DATE%_%ID%";
    int32_t TmpNan = -200, HumNan = -200, MvcNan = -200;
    bool ShowMicro = false;
    double MicroSlope = 0.2716909629901287;
    double MicroInter = 0;
    // Firmware (engine/firmware.h). Relative file names are below the application folder.
    bool ForceQDXFw = false;
    bool ForceQLRFw = false;
    bool FlashFirmware = false;
    bool F97 = false;
    std::string QlrFirmware = "fw/QLR.txt";
    std::string Qlr3Firmware = "fw/QLR3.txt";
    std::string T97Firmware = "fw/QLR97.txt";
    std::string QdxFirmware = "fw/nuvar.tau";
    std::string UpdatePath;    // the maker's update server, for the NB-IoT firmware
    std::string TauPassphrase; // the adapter file's key: a secret, never logged or shown
    // Monitoring loops (engine/monitor.cpp). ShamraCount: milliseconds between the slow
    // readings, and above 1 the switch to the fast "H" samples.
    int32_t ShamraCount = 10;
    bool ShamraTemperature = false;
    TDevState MeaState = tQE;
    // Ours: the monitoring loop takes a sample at most every SamplePeriod ms (0: as often as
    // the logger answers).
    int32_t SamplePeriod = 0;
    // NB-IoT loop (engine/nbiot.cpp): the schedule's start and stop days.
    int32_t DateFrom = 0, DateInto = 0;
    bool BeatIntoLO = false;
    // Ours: identify only; nothing is written to the logger (no clock, mode, LED or bookmark,
    // also not the bookmark repair of the memory scan).
    bool NoLoggerWrites = false;
    // Ours: every memory reply is read twice and the two must agree (about twice the time).
    bool Verify = false;
    // Ours: the settings loop sets the LED (nuvar-cli set leaves it alone unless asked).
    bool ChangeLed = true;
    // Production loop (engine/production.cpp): accepted readings (temperature bounds are
    // exclusive), the dendrometer's AD walk, the serial written, the erase, the tail test.
    double proTMin = 5.2, proTMax = 50.4;
    int32_t proHMin = 100;
    int32_t proADLow = 11500, proADHigh = 30000, proAD255 = 255;
    bool proSetupSerial = false;
    std::string proSerialNumber = "92170001";
    bool proDeleteDevice = false;
    std::string proDeleteCommand = "@";
    bool ReflashFirmware = false;
};

class TEngineCore {
public:
    static constexpr uint32_t MAXADDRESS = 0x3FFFFF;
    // Consecutive failures of one block that end a download (pointer disagreements).
    static constexpr int kBlockFailures = 5;
    // Consecutive unanswered reads of one block (time-outs, fault patterns) that end it.
    static constexpr int kReadFailures = 25;
    // Consecutive damaged readings of one block (wrong form, or a second reading that differs)
    // that end a download as not complete.
    static constexpr int kDamagedReads = 10;
    // Readings of a "P" or "B" reply until two of the exact form agree.
    static constexpr int kPointerReads = 6;
    // Records of one "block" in cell-by-cell ("E") reading.
    static constexpr int kECellsPerBlock = 64;
    // A host command that no loop sent within this time is dropped.
    static constexpr std::chrono::milliseconds kCommandLife{5000};
    // Samples of the monitoring loop kept for the host (older ones are dropped and counted).
    static constexpr size_t kMaxSamples = 10000;
    // NB-IoT EEPROM page reads before one is given up.
    static constexpr int kPageTries = 5;
    // Header reads in a row that are damaged before the loop reads at the slow pace again.
    static constexpr int kHeaderReads = 8;

    explicit TEngineCore(Tdmd& dm);
    virtual ~TEngineCore();
    TEngineCore(const TEngineCore&) = delete;
    TEngineCore& operator=(const TEngineCore&) = delete;

    // --- Set-up and steering, any thread (Thr's host interface).
    void SetComPort(int32_t port, const TLinkConfig& config = {});
    int32_t ComPort() const { return fComPort; }
    void SetLink(std::unique_ptr<TVirt> link);
    TVirt* Link() const { return fNip.get(); }
    void SetBctQueue(BoundedQueue<TMereni>* q) { fBctQueue = q; }
    void SetBarQueue(BoundedQueue<TBar>* q) { fBarQueue = q; }
    void SetResumeFile(const std::string& path);
    std::string ResumeFile() const;
    std::function<void(TVirt&)> OnBeat;
    void SetLoopType(TLoopType v);
    TLoopType LoopType() const { return fLoopType.load(); }
    void SetDevState(TDevState v);
    TDevState DevState() const { return fDevState.load(); }
    void SetStop(bool v);
    bool Stop() const;
    void SetTerminateNip(bool v);
    bool TerminateNip() const;
    void RestartLoop();
    void ClearOldSerial();
    void SetForceQDXFw(bool v);
    void SetForceQLRFw(bool v);
    void CommandAndWait(const std::string& cmd);
    bool CommandAndWait(const std::string& cmd, std::string& reply,
                        std::chrono::milliseconds limit);
    std::string WhatWasSet() const;
    void SetSettings(const TThrSettings& s);
    TThrSettings Settings() const;

    // --- Read-only values for the host, as copies.
    TMereni Info() const;
    void SetInfo(const TMereni& v);
    RFirmware QlrHeader() const;
    TFirmwareState FirmwareState() const;
    std::string CisloAdapteru() const;
    std::string AdapterProblem() const;
    bool AdapterEverStarted() const { return fAdapterEverStarted.load(); }
    uint8_t AdapterHW() const;
    uint8_t AdapterFw() const;
    TDateTime DeviceTime() const;
    std::string DataFile() const;
    int32_t LastBlockId() const { return fBlockId.load(); }
    uint32_t LastBlockAddr() const { return fLastBlockAddr.load(); }
    std::string Command() const;
    std::string Reply() const;
    std::string MeasureReply() const;
    int32_t ReplyT() const;
    std::vector<TMonitorSample> TakeSamples();
    uint64_t SamplesDropped() const;
    std::string P97StartStop() const;
    TCapRec CapRec() const;
    RFirmware LocalVersion() const;
    std::string FirmwareError() const;
    int32_t CommittedRecords() const { return fCommitted.load(); }
    bool LastDownloadComplete() const { return fComplete.load(); }
    bool LastDownloadResumed() const { return fResumed.load(); }
    bool LastDownloadNothingNew() const { return fNothingNew.load(); }
    std::string LastDownloadStop() const;
    std::string LastResumeNote() const;
    std::vector<std::string> LastChanges(const std::string& serial) const;
    std::vector<std::string> TakeChanges(const std::string& serial);
    std::string LastSaveError() const;
    bool LastDownloadSwapped() const { return fSwapped.load(); }
    double ClockDifference() const { return fClockDifference.load(); }

    // --- Engine thread: what the loops and their steps use.
    bool TerminateRequested() const { return fTerminate.load(); }
    // Sleeps, but wakes for a terminate request, a restart or a state change.
    void SleepMs(uint32_t ms);
    void Wake();

    // Command primitives.
    bool SendCommand(const std::string& cmd, std::string& reply);
    rTux SendCommandCode(const std::string& cmd, std::string& reply);
    bool SendUntilAnswered(const std::string& cmd, std::string& reply, int maxTries = 0);
    bool PollCommand(const std::string& cmd, std::string& reply);
    void LogCommand(const std::string& cmd, const std::string& reply);
    // The serial marker that opens a download in the command log: the data that follow are
    // this logger's.
    void LogSerialMarker();
    // Writes the current logger's command log; a failure is traced, not raised.
    void WriteCommandLog();
    bool AdapterPresent();
    // Sends the host's pending command, if any; true when one was sent.
    bool ServeExternalCommand();

    // Events.
    void EmitState(TDevState state, const std::string& text = {});
    void EmitMessage(const std::string& text);
    void EmitStatus(int32_t panel, const std::string& text);
    void EmitBeat();
    void EmitProgress(int32_t value);
    void PutBar(TBar bar);
    void AddMereniToqueue(const TMereni& m);
    virtual void Trace(const std::string& text) const = 0;
    void PublishInfo();
    void AddWhatSet(TDevState state, const std::string& text);
    // A change made on the logger in contact: kept for the pass's result and said.
    void NoteChange(const std::string& text);
    // The owner's hooks: an error text for the host (adapter not found ...) and the message
    // line cleared before a header poll.
    virtual void ReportError(std::string& text) = 0;
    virtual void ClearMessage() = 0;

    // Adapter.
    TAdapterStartResult StartAdapter();
    // Reports StartAdapter's result: the adapter's number and tAdapterOK, or tAdapterError
    // (with the reason when it is new) and "Adapter not found"; true when it started.
    bool ReportAdapterStart(const TAdapterStartResult& result);
    bool StopAdapter();

    // The logger in contact.
    // Polls the header and copies it into Info; false when the logger did not answer or the
    // header was damaged (fHeaderDamaged). replyOut receives the reply.
    bool ReadHeader(std::string* replyOut = nullptr);
    // The serial of the logger in contact: one that differs from the one identified counts when
    // two reads agree. Empty when none could be read.
    std::string SerialInContact();
    // True when another logger than the one identified is in contact now (says so).
    bool OtherLoggerInContact();

    // --- State. Where a value is shared with the host it says so; the rest is the engine
    // thread's own.
    // Where a committed block began and the decoder's context there, to read again from it.
    struct TBlockStart {
        uint32_t addr = 0;
        uint32_t dateAddr = 0; // the date record to read from for its context
        int32_t nextIndex = 0;
        int32_t committedBefore = 0; // records committed before the block
        bool experiment = false;
    };

    Tdmd& fDm;
    std::unique_ptr<TVirt> fNip;
    int32_t fComPort = -1;
    BoundedQueue<TMereni>* fBctQueue = nullptr;
    BoundedQueue<TBar>* fBarQueue = nullptr;
    std::function<void(const std::string&)> fTrace;

    // Steering.
    std::atomic<TLoopType> fLoopType{ltLoop};
    std::atomic<TDevState> fDevState{tInit};
    std::atomic<bool> fRestartLoop{false};
    std::atomic<bool> fTerminate{false};
    mutable std::mutex fWakeLock;
    std::condition_variable fWake;
    bool fStopSet = false; // the stop event is reset: MLoop waits
    std::atomic<uint64_t> fWakeCount{0};

    // Shared with the host under fLock.
    mutable std::mutex fLock;
    TThrSettings fSettings;
    TMereni fInfoShared;
    RFirmware fHeaderShared;
    TFirmwareState fFwStateShared = fwNone;
    std::string fCisloShared;
    std::string fAdapterProblem;
    uint8_t fAdapterHwShared = 0, fAdapterFwShared = 0;
    TDateTime fDeviceTimeShared = 0;
    std::string fDataFile;
    std::string fCommandShared, fReplyShared;
    TCapRec fCapRecShared;
    std::vector<TSetState> fWhatSet;
    std::string fResumePath;
    std::string fPendingCommand;
    // The host's external command: id of the last one posted and of the last one done.
    std::string fExtCommand, fExtReply;
    uint64_t fExtId = 0, fExtDone = 0;
    std::chrono::steady_clock::time_point fExtPosted;
    bool fExtTaken = false, fExtAnswered = false;
    std::condition_variable fExtCv;
    std::string fMeasureReply;
    int32_t fReplyT = 0;
    std::deque<TMonitorSample> fSamples;
    uint64_t fSamplesDropped = 0;
    std::string fP97StartStop;
    bool fOldSerialCleared = false;

    // Engine thread only.
    TThrSettings fSet; // the copy in force for the current step
    TDevState fLogState = tInit;
    std::string fMessage;
    TMereni fInfo;
    RFirmware fQlrHeader;
    TDateTime fDeviceTime = 0;
    TCapRec fCapRec;
    std::string fLastSerial, fOldSerial;
    std::string fCisloAdapteru, fAdapterVersion;
    std::string fAdapterReported; // the reason the last tAdapterError carried
    std::atomic<bool> fAdapterEverStarted{false};
    uint8_t fAdapterHw = 0, fAdapterFW = 0;
    TFirmwareState fFwState = fwNone;
    std::string fCmdRead = "D";
    std::string fCommand, fReply;
    bool fWasRepeat = false;
    // Command-log lines before the last header poll: the logger's own log starts there.
    size_t fHeaderLogMark = 0;
    uint64_t fLastPoll = 0;
    bool fSafeModeFlag = false; // old hardware: no bookmark or clock written after a download
    bool fHeaderDamaged = false;
    int fDamagedHeaders = 0; // damaged header reads in a row
    int fLedFlag = 0;
    int fAdapterStarts = 0;
    int fPage97 = 0, fPageFails = 0; // NB-IoT EEPROM pages
    bool fBrokenDownload = false;
    TRecordDecoder fDecoder{dmEngine};
    bool fSuppressRecords = false; // the memory scan of the status step queues nothing
    int32_t fPending = 0;          // records queued since the last block marker
    std::atomic<int32_t> fBlockId{0};
    std::atomic<uint32_t> fLastBlockAddr{0};
    std::atomic<int32_t> fCommitted{0};
    std::atomic<bool> fComplete{false};
    std::atomic<bool> fResumed{false};
    std::atomic<bool> fNothingNew{false};
    std::string fStopReason, fResumeNote, fSaveError; // under fLock
    std::vector<std::string> fChanges;                // under fLock
    // The logger's clock against the PC's when last compared, and its zone in quarter hours.
    struct TClockWas {
        double seconds;
        int zone;
    };
    std::optional<TClockWas> fClockWas;
    std::atomic<double> fClockDifference{std::numeric_limits<double>::quiet_NaN()};
    std::string fChangesSerial; // under fLock
    // The date search found no record from its day on: the next download reads nothing.
    std::string fNothingFromDate;
    std::vector<TBlockStart> fBlockStarts;     // of the last download
    uint32_t fDownloadStart = 0;               // where the last download started
    std::optional<TResumePoint> fContinuation; // ReadMissingBlocks' start for ReadMemory
    std::atomic<bool> fSwapped{false};
    uint8_t FFCount = 0;
    bool fWasData = false;
    int32_t fEventsCount = 0;
    // Firmware: the adapter firmware services beside the link (made for it on first use).
    std::unique_ptr<TTauFirmware> fTau;
    const TVirt* fTauLink = nullptr;
    RFirmware fLocalVersion;    // under fLock
    std::string fFirmwareError; // under fLock
};

} // namespace nuvar
