// Thr, the communication thread: it owns the engine core (the adapter link, the queues and
// what the loops share, engine/engine_core.h), runs one loop at a time on it and reports
// through two queues: TBar events and TMereni records with their block markers. The host
// steers it through the setters below, which are safe to call from any thread; Info and the
// other read-only values are handed over as copies made under a lock.
#pragma once

#include "engine/engine_core.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace nuvar {

class Thr : private TEngineCore {
public:
    using TEngineCore::kBlockFailures;
    using TEngineCore::kDamagedReads;
    using TEngineCore::kECellsPerBlock;
    using TEngineCore::kPointerReads;
    using TEngineCore::kReadFailures;
    using TEngineCore::MAXADDRESS;

    explicit Thr(Tdmd& dm);
    ~Thr() override;
    Thr(const Thr&) = delete;
    Thr& operator=(const Thr&) = delete;

    // --- Set-up (before Start).
    // Negative: the D2XX link; zero or positive: the serial link on that port.
    using TEngineCore::ComPort;
    using TEngineCore::SetComPort;
    // Any transport (the simulator, a test double).
    using TEngineCore::Link;
    using TEngineCore::SetBarQueue;
    using TEngineCore::SetBctQueue;
    using TEngineCore::SetLink;
    // Developer trace lines; called on the engine thread.
    void SetTrace(std::function<void(const std::string&)> sink);
    // Where broken-off downloads are remembered (default: "resume.txt" in the data folder).
    using TEngineCore::ResumeFile;
    using TEngineCore::SetResumeFile;
    // Called on the engine thread with an error text (adapter not found ...).
    std::function<void(Thr&, std::string&)> OnError;
    std::function<void(Thr&)> OnClearMessage;
    using TEngineCore::OnBeat;

    // --- Steering (any thread).
    void Start();
    void Shutdown(); // Stop := false, ltFin, tTerminated, terminate, join
    bool Finished() const { return fFinished.load(); }
    using TEngineCore::ClearOldSerial; // the same logger is downloaded again
    using TEngineCore::DevState;
    using TEngineCore::LoopType;
    using TEngineCore::RestartLoop;
    using TEngineCore::SetDevState;
    using TEngineCore::SetForceQDXFw;
    using TEngineCore::SetForceQLRFw;
    using TEngineCore::SetLoopType;
    using TEngineCore::SetStop;
    using TEngineCore::SetTerminateNip;
    using TEngineCore::Stop;
    using TEngineCore::TerminateNip;
    // A logger command for the running loop (MLoop, MHumLoop, mQe, MBurnLoop) to send between
    // two of its steps; the reply comes as a tNBCommand event. Returns at once; a command that
    // no loop sent within kCommandLife is dropped. With a reply and a limit: waits at most
    // `limit` for the reply, false when the command was not sent in time (it is then
    // withdrawn) or not answered.
    using TEngineCore::CommandAndWait;
    using TEngineCore::kCommandLife;
    using TEngineCore::WhatWasSet;

    using TEngineCore::SetSettings;
    using TEngineCore::Settings;

    // --- Read-only values, as copies.
    using TEngineCore::CisloAdapteru;
    using TEngineCore::FirmwareState;
    using TEngineCore::Info;
    using TEngineCore::QlrHeader;
    using TEngineCore::SetInfo; // the monitoring loop's input
    // Why the last adapter start found no adapter; empty once one started.
    using TEngineCore::AdapterProblem;
    // An adapter was started since the engine started.
    using TEngineCore::AdapterEverStarted;
    using TEngineCore::AdapterFw;
    using TEngineCore::AdapterHW;
    using TEngineCore::Command;
    using TEngineCore::DataFile;
    using TEngineCore::DeviceTime;
    using TEngineCore::LastBlockAddr;
    using TEngineCore::LastBlockId;
    using TEngineCore::Reply;
    // The last reply of the fast value loop and its response time in milliseconds.
    using TEngineCore::MeasureReply;
    using TEngineCore::ReplyT;
    // Samples of the monitoring loop since the last call, oldest first (at most kMaxSamples
    // are kept; older ones are dropped and counted).
    using TEngineCore::kMaxSamples;
    using TEngineCore::SamplesDropped;
    using TEngineCore::TakeSamples;
    // The schedule text last sent to an NB-IoT logger.
    using TEngineCore::CapRec;
    using TEngineCore::P97StartStop;
    // --- Firmware (engine/firmware.cpp), on the engine thread, or on another thread while the
    // engine does not use the link (not started, or idle).
    int FindLastQDXFirmware(const std::string& file, uint8_t hardware);
    // `force` flashes the file's newest image also when the adapter has it; an image older than
    // the adapter's goes in only with `allowDowngrade`.
    TFirmwareState CheckQDXFirmware(bool force, bool allowDowngrade = false);
    bool DoCheckQLRFirmware();
    bool FlashQLRFirmware(const std::string& file);
    bool DownloadQlr97Firmware(const std::string& name);
    using TEngineCore::LocalVersion;
    // Why the last firmware operation refused or failed; empty after a success.
    using TEngineCore::FirmwareError;

    // NB-IoT (engine/nbiot.cpp), on the engine thread, or while the engine does not use the
    // link: introduce the logger into the network data service ("J").
    bool DoBeatIntoLiveObject();

    // Records committed by block markers in the last download, and whether it read to the end.
    using TEngineCore::CommittedRecords;
    using TEngineCore::LastDownloadComplete;
    // The last download went on from where a broken-off one of the same logger stopped.
    using TEngineCore::LastDownloadResumed;
    // The last download went on from a resume point and found nothing new: no file written.
    using TEngineCore::LastDownloadNothingNew;
    // Why the last download is not complete (where it stopped and why); empty when it is.
    using TEngineCore::LastDownloadStop;
    // Why the last download did not go on from a resume point it found; empty when it did or
    // there was none.
    using TEngineCore::LastResumeNote;
    // What the pass changed on the logger `serial` (clock, mode, LED, bookmark, firmware), in
    // the order done; empty for another logger. TakeChanges hands it over once: a later pass
    // of that logger reports only its own.
    using TEngineCore::LastChanges;
    using TEngineCore::TakeChanges;
    // Why the engine could not write the last data file; empty when it wrote it or left it to
    // the host.
    using TEngineCore::LastSaveError;
    // Another logger answered at the end of the last download than the one identified: it was
    // put in contact meanwhile, and nothing of the download was saved.
    using TEngineCore::LastDownloadSwapped;
    // The logger's clock minus the PC's in seconds, as last compared before any set; NaN when
    // the clock could not be read.
    using TEngineCore::ClockDifference;

    // The core the loops run on, for tests that drive its primitives one by one.
    TEngineCore& Core() { return *this; }

private:
    friend class TThrTest;
    // Thread body and dispatcher.
    void Execute();
    void IdleWhileLoop(TLoopType kind);
    void AppendException(const std::string& text);
    void Trace(const std::string& text) const override;
    void ReportError(std::string& text) override;
    void ClearMessage() override;

    // NB-IoT (engine/nbiot.cpp).
    void Step97Status(TDevState noPart);
    void StepReadEepromFull(TDevState done, TDevState empty);
    bool Set97StartStop(TDateTime stop, TDateTime start);
    void MBurnLoop();
    void BurnInfo();
    void ReadMemory97(uint32_t startAddr, TCapRec& rec);

    // Main loop (identification and status).
    void MLoop();
    void StepHead();
    void StepSerial(bool& leave);
    void StepGetTime();
    void StepCompareTime();
    void StepInfo();
    void StepInfoAD();
    void StepMeteo();
    void StepReadData();
    void StepWaitForChangeSerial();

    std::thread fThread;
    std::atomic<bool> fFinished{false};
    std::atomic<bool> fStarted{false};
};

} // namespace nuvar
