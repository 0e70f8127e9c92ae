// Thr, the communication thread: it owns the adapter link, runs one loop at a time (the kind
// LoopType names) and reports through two queues: TBar events and
// TMereni records with their block markers. The host steers it through the setters below,
// which are safe to call from any thread; Info and the other read-only values are handed over
// as copies made under a lock.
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
#include <thread>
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

class Thr {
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

    explicit Thr(Tdmd& dm);
    ~Thr();
    Thr(const Thr&) = delete;
    Thr& operator=(const Thr&) = delete;

    // --- Set-up (before Start).
    // Negative: the D2XX link; zero or positive: the serial link on that port.
    void SetComPort(int32_t port, const TLinkConfig& config = {});
    int32_t ComPort() const { return fComPort; }
    // Any transport (the simulator, a test double).
    void SetLink(std::unique_ptr<TVirt> link);
    TVirt* Link() const { return fNip.get(); }
    void SetBctQueue(BoundedQueue<TMereni>* q) { fBctQueue = q; }
    void SetBarQueue(BoundedQueue<TBar>* q) { fBarQueue = q; }
    // Developer trace lines; called on the engine thread.
    void SetTrace(std::function<void(const std::string&)> sink);
    // Where broken-off downloads are remembered (default: "resume.txt" in the data folder).
    void SetResumeFile(const std::string& path);
    std::string ResumeFile() const;
    // Called on the engine thread with an error text (adapter not found ...).
    std::function<void(Thr&, std::string&)> OnError;
    std::function<void(Thr&)> OnClearMessage;
    std::function<void(TVirt&)> OnBeat;

    // --- Steering (any thread).
    void Start();
    void Shutdown(); // Stop := false, ltFin, tTerminated, terminate, join
    bool Finished() const { return fFinished.load(); }
    void SetLoopType(TLoopType v);
    TLoopType LoopType() const { return fLoopType.load(); }
    void SetDevState(TDevState v);
    TDevState DevState() const { return fDevState.load(); }
    void SetStop(bool v);
    bool Stop() const;
    void SetTerminateNip(bool v);
    bool TerminateNip() const;
    void RestartLoop();
    void ClearOldSerial(); // the OldSerial setter: the same logger is downloaded again
    void SetForceQDXFw(bool v);
    void SetForceQLRFw(bool v);
    // A logger command for the running loop (MLoop, MHumLoop, mQe, MBurnLoop) to send between
    // two of its steps; the reply comes as a tNBCommand event. Returns at once; a command that
    // no loop sent within kCommandLife is dropped.
    static constexpr std::chrono::milliseconds kCommandLife{5000};
    void CommandAndWait(const std::string& cmd);
    // The same, waiting at most `limit` for the reply: false when the command was not sent in
    // time (it is then withdrawn) or not answered.
    bool CommandAndWait(const std::string& cmd, std::string& reply,
                        std::chrono::milliseconds limit);
    std::string WhatWasSet() const;

    void SetSettings(const TThrSettings& s);
    TThrSettings Settings() const;

    // --- Read-only values, as copies.
    TMereni Info() const;
    void SetInfo(const TMereni& v); // the monitoring loop's input
    RFirmware QlrHeader() const;
    TFirmwareState FirmwareState() const;
    std::string CisloAdapteru() const;
    // Why the last adapter start found no adapter; empty once one started.
    std::string AdapterProblem() const;
    // An adapter was started since the engine started.
    bool AdapterEverStarted() const { return fAdapterEverStarted.load(); }
    uint8_t AdapterHW() const;
    uint8_t AdapterFw() const;
    TDateTime DeviceTime() const;
    std::string DataFile() const;
    int32_t LastBlockId() const { return fBlockId.load(); }
    uint32_t LastBlockAddr() const { return fLastBlockAddr.load(); }
    std::string Command() const;
    std::string Reply() const;
    // The last reply of the fast value loop and its response time in milliseconds.
    std::string MeasureReply() const;
    int32_t ReplyT() const;
    // Samples of the monitoring loop since the last call, oldest first (at most kMaxSamples
    // are kept; older ones are dropped and counted).
    static constexpr size_t kMaxSamples = 10000;
    std::vector<TMonitorSample> TakeSamples();
    uint64_t SamplesDropped() const;
    // The schedule text last sent to an NB-IoT logger.
    std::string P97StartStop() const;
    TCapRec CapRec() const;
    // --- Firmware (engine/firmware.cpp), on the engine thread, or on another thread while the
    // engine does not use the link (not started, or idle).
    int FindLastQDXFirmware(const std::string& file, uint8_t hardware);
    // `force` flashes the file's newest image also when the adapter has it; an image older than
    // the adapter's goes in only with `allowDowngrade`.
    TFirmwareState CheckQDXFirmware(bool force, bool allowDowngrade = false);
    bool DoCheckQLRFirmware();
    bool FlashQLRFirmware(const std::string& file);
    bool DownloadQlr97Firmware(const std::string& name);
    RFirmware LocalVersion() const;
    // Why the last firmware operation refused or failed; empty after a success.
    std::string FirmwareError() const;

    // NB-IoT (engine/nbiot.cpp), on the engine thread, or while the engine does not use the
    // link: introduce the logger into the network data service ("J").
    bool DoBeatIntoLiveObject();

    // Records committed by block markers in the last download, and whether it read to the end.
    int32_t CommittedRecords() const { return fCommitted.load(); }
    bool LastDownloadComplete() const { return fComplete.load(); }
    // The last download went on from where a broken-off one of the same logger stopped.
    bool LastDownloadResumed() const { return fResumed.load(); }
    // The last download went on from a resume point and found nothing new: no file written.
    bool LastDownloadNothingNew() const { return fNothingNew.load(); }
    // Why the last download is not complete (where it stopped and why); empty when it is.
    std::string LastDownloadStop() const;
    // Why the last download did not go on from a resume point it found; empty when it did or
    // there was none.
    std::string LastResumeNote() const;
    // What the pass changed on the logger `serial` (clock, mode, LED, bookmark, firmware), in
    // the order done; empty for another logger.
    std::vector<std::string> LastChanges(const std::string& serial) const;
    // The same, handed over once: a later pass of that logger reports only its own.
    std::vector<std::string> TakeChanges(const std::string& serial);
    // Why the engine could not write the last data file; empty when it wrote it or left it to
    // the host.
    std::string LastSaveError() const;
    // Another logger answered at the end of the last download than the one identified: it was
    // put in contact meanwhile, and nothing of the download was saved.
    bool LastDownloadSwapped() const { return fSwapped.load(); }
    // The logger's clock minus the PC's in seconds, as last compared before any set; NaN when
    // the clock could not be read.
    double ClockDifference() const { return fClockDifference.load(); }

private:
    friend class TThrTest;
    struct TReadState;
    struct TCellSeen;
    enum class TCellCheck : uint8_t { Same, Differs, NoAnswer };
    // Where a committed block began and the decoder's context there, to read again from it.
    struct TBlockStart {
        uint32_t addr = 0;
        uint32_t dateAddr = 0; // the date record to read from for its context
        int32_t nextIndex = 0;
        int32_t committedBefore = 0; // records committed before the block
        bool experiment = false;
    };

    // Thread body and dispatcher.
    void Execute();
    void IdleWhileLoop(TLoopType kind);
    void AppendException(const std::string& text);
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

    // Events.
    void EmitState(TDevState state, const std::string& text = {});
    void EmitMessage(const std::string& text);
    void EmitStatus(int32_t panel, const std::string& text);
    void EmitBeat();
    void EmitProgress(int32_t value);
    void PutBar(TBar bar);
    void AddMereniToqueue(const TMereni& m);
    void Trace(const std::string& text) const;
    void PublishInfo();

    // Adapter.
    TAdapterStartResult StartAdapter();
    // Reports StartAdapter's result: the adapter's number and tAdapterOK, or tAdapterError
    // (with the reason when it is new) and "Adapter not found"; true when it started.
    bool ReportAdapterStart(const TAdapterStartResult& result);
    bool StopAdapter();

    // Production loop (engine/production.cpp).
    friend class TProduction;
    void MTest();

    // Monitoring loops (engine/monitor.cpp).
    void MHumLoop();
    void mQe();
    void AddSample(uint64_t elapsedMs);
    bool SampleDue(int32_t period);
    void SampleTaken(uint64_t at, int32_t period);
    void QeLimits();
    // NB-IoT (engine/nbiot.cpp).
    static constexpr int kPageTries = 5;
    void Step97Status(TDevState noPart);
    void StepReadEepromFull(TDevState done, TDevState empty);
    bool Set97StartStop(TDateTime stop, TDateTime start);
    void MBurnLoop();
    void BurnInfo();
    void ReadMemory97(uint32_t startAddr, TCapRec& rec);
    // Sends the host's pending command, if any; true when one was sent.
    bool ServeExternalCommand();

    // Main loop (identification and status).
    void MLoop();
    // Polls the header and copies it into Info; false when the logger did not answer or the
    // header was damaged (fHeaderDamaged). replyOut receives the reply.
    bool ReadHeader(std::string* replyOut = nullptr);
    // Header reads in a row that are damaged before the loop reads at the slow pace again.
    static constexpr int kHeaderReads = 8;
    // The serial of the logger in contact: one that differs from the one identified counts when
    // two reads agree. Empty when none could be read.
    std::string SerialInContact();
    // True when another logger than the one identified is in contact now (says so).
    bool OtherLoggerInContact();
    // Another logger was found at the end of a download: nothing of the pass is kept.
    void EndSwappedPass(TCapRec& rec);
    void StepHead();
    void StepSerial(bool& leave);
    void StepGetTime();
    void StepCompareTime();
    void StepInfo();
    void StepInfoAD();
    void StepMeteo();
    void StepReadData();
    void StepWaitForChangeSerial();
    bool ConvertSerial(const std::string& reply, std::string& serial);
    uint8_t BatteryEstimate(const TCapRec& rec) const;

    // Firmware steps; the settings loop's firmware step calls OptionsCheckQLRFirmware.
    void StepCheckQdxFirmware();
    void StepCheckQLRFirmware(bool& leave);
    TFirmwareState CheckAndFlashQLR(const std::string& headerReply, bool useRule,
                                    const std::string& file);
    TFirmwareState OptionsCheckQLRFirmware(const std::string& headerReply);
    std::string QlrFirmwareFor(const std::string& serial, bool& generic) const;
    TTauFirmware& Tau();
    void SetFirmwareError(const std::string& text);

    // Setting states of MLoop and the settings loop (engine/settings_ops.cpp); the date search
    // (engine/seek.cpp).
    void StepSetTime();
    void StepSetMeteo();
    void StepSetLed();
    void StepSetWorkingZero();
    void StepSeekToDate();
    void MLoopOptions();
    void OptionsHead();
    void OptionsSerial();
    void OptionsMeteo();
    void OptionsSetTime();
    bool SetClock(RDateTime& reply);
    bool TakeClock(const RDateTime& c);
    bool ReadClock();
    int32_t CompareClock();
    bool WriteMode();
    // "M" after a mode command: the mode the logger has now; false when not answered or not
    // readable.
    bool ReadModeBack(uint8_t& mode);
    // Info and the report after a mode command answered with `read`: true when it is `wanted`;
    // otherwise tSetMeteoError names the mode the logger kept.
    bool TakeModeBack(int32_t wanted, uint8_t read);
    void ClearKelmorMode();
    bool ReadLed();
    void SetLed();
    void AddWhatSet(TDevState state, const std::string& text);
    // A change made on the logger in contact: kept for the pass's result and said.
    void NoteChange(const std::string& text);

    // Navigation and download.
    bool GotoAddress(uint32_t addr);
    bool ReadFinalPointer(TCapRec& rec);
    bool ReadBookmark(TCapRec& rec);
    // The address of a "P" or "B" reply, read until two readings of the exact form agree.
    bool ReadAgreedAddress(char command, uint32_t& out);
    // "S=$" with the address, confirmed by the exact reply.
    bool SetPointer(uint32_t at);
    // The address set (six hexadecimal digits), empty when none was.
    // At `at` when given (the end of what a download read), else at the end pointer.
    std::string SetCreateBookmark(bool report, std::optional<uint32_t> at = std::nullopt);
    // The last date record at or before addr (0 when there is none); false when the memory
    // could not be read.
    bool FindDateBefore(uint32_t addr, uint32_t& out);
    uint32_t SkipErasedStretch(uint32_t from, uint32_t to);
    // `resumable`: a download of its own (not the memory scan or a block read again), which
    // may go on from where a broken-off download of the same logger stopped.
    void ReadMemory(bool infoOnly, uint32_t startAddr, TCapRec& rec, bool resumable = false);
    bool ReadLoopGoesOn(const TReadState& s) const;
    bool RestartBlock(TReadState& s);
    void CommitBlock(TReadState& s);
    void DropPending(TReadState& s);
    void ConfigureDecoder(bool infoOnly);
    // `unchecked`: a point was found but the logger did not answer the reads that check it.
    bool FindResumePoint(uint32_t start, uint32_t last, TResumePoint& out, bool& unchecked);
    // Reads the cell at addr again in the form of text and compares.
    TCellCheck CheckCell(uint32_t addr, const std::string& text);
    // The host did not get every block: read again only the blocks its data lines lack.
    void ReadMissingBlocks();
    void KeepResumePoint(const TReadState& s, bool complete);
    void FinishDownload(TReadState& s, TCapRec& rec);
    // False when the file was not written; `error` says why when the write failed (it stays
    // empty when the host did not commit every record and is left to write it).
    bool SaveDataFile(int32_t serialNumber, std::string& error);

    Tdmd& fDm;
    std::unique_ptr<TVirt> fNip;
    int32_t fComPort = -1;
    BoundedQueue<TMereni>* fBctQueue = nullptr;
    BoundedQueue<TBar>* fBarQueue = nullptr;
    std::function<void(const std::string&)> fTrace;
    std::thread fThread;

    // Steering.
    std::atomic<TLoopType> fLoopType{ltLoop};
    std::atomic<TDevState> fDevState{tInit};
    std::atomic<bool> fRestartLoop{false};
    std::atomic<bool> fTerminate{false};
    std::atomic<bool> fFinished{false};
    std::atomic<bool> fStarted{false};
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
    uint64_t fNextSample = 0;        // tick of the monitoring loop's next sample
    uint64_t fSampleIndex = 0;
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
