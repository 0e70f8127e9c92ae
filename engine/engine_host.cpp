#include "engine/engine_host.h"

#include "core/datetime.h"
#include "core/decode.h"
#include "core/format.h"
#include "core/text.h"
#include "engine/engine_format.h"
#include "engine/firmware.h"
#include "store/settings.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace nuvar {

TThrSettings EngineSettingsFromIni(const TIniLoad& ini) {
    TThrSettings s;
    s.TimeFormat = ini.TimeFormat;
    s.TimeZoneFromIni = ini.TimeZoneFromIni;
    s.ExplicitTimeZone = ini.ExplicitTimeZone;
    s.proSetTime = ini.SetTime;
    s.ChangeMode = ini.ChangeMode;
    s.MeteoIndex = ini.Mode;
    s.LedDiodeOff = ini.LedDiodeOff;
    s.CreateBookMark = ini.CreateBookMark;
    s.SetupAD = ini.SetupAD;
    s.ReadDevice = ini.ReadData;
    s.ReadFromBookMark = ini.ReadFromBookMark && !ini.ReadAll;
    s.ReadFromDate = ini.ReadFromDate;
    s.ReadDate = ini.ReadDate;
    s.SafeMode = ini.SafeMode;
    s.EMode = ini.EMode;
    s.Verify = ini.Verify;
    s.RepairMode = ini.RepairMode;
    s.DeadDevMode = ini.DeadDevMode;
    s.JumpOverFFFF = ini.JumpOverFFFF;
    s.CheckOverFlow = ini.CheckOverFlow;
    s.SaveFolder = ini.SaveFolder;
    s.FileMask = ini.FileMask;
    s.TmpNan = ini.TmpNan;
    s.HumNan = ini.HumNan;
    s.MvcNan = ini.MvcNan;
    s.ShowMicro = ini.ShowMicro;
    s.MicroSlope = ini.MicroSlope;
    s.MicroInter = ini.MicroInter;
    s.ShamraTemperature = ini.ShamraTemp != 0;
    s.BeatIntoLO = ini.BeatToLO;
    s.proTMin = ini.TMin;
    s.proTMax = ini.TMax;
    s.proHMin = ini.HMin;
    s.proADLow = ini.AdLow;
    s.proADHigh = ini.AdHigh;
    s.proAD255 = ini.Ad255;
    s.proSetupSerial = ini.SetSerial;
    s.proSerialNumber = std::to_string(ini.SerialNumber);
    s.proDeleteDevice = ini.DeleteDevice;
    s.proDeleteCommand = ini.DeleteCommand;
    ApplyFirmwareSettings(ini, s);
    return s;
}

void IdentifyOnly(TThrSettings& s) {
    s.NoLoggerWrites = true;
    s.ReadDevice = false;
    s.proSetTime = false;
    s.ChangeMode = false;
    s.SetKelmorMode = false;
    s.CreateBookMark = false;
    s.WorkingZero = false;
    s.RepairMode = false;
    s.DeadDevMode = false;
    s.FlashFirmware = false;
}

TEngineHost::TEngineHost(Thr& thr, Tdmd& dm, BoundedQueue<TMereni>& bct, BoundedQueue<TBar>& bar)
    : fThr(thr), fDm(dm), fBct(bct), fBar(bar) {}

size_t TEngineHost::Wait(std::chrono::milliseconds limit) {
    // Records wake the host; an event alone is taken when the limit ends (callers wait 20-50 ms).
    if (fBct.Count() == 0 && fBar.Count() == 0) {
        if (auto m = fBct.GetWait(limit)) {
            HandleRecord(std::move(*m));
            return 1 + Poll();
        }
    }
    return Poll();
}

size_t TEngineHost::Poll() {
    size_t n = 0;
    while (true) {
        const size_t before = n;
        while (auto m = fBct.TryGet()) {
            HandleRecord(std::move(*m));
            ++n;
        }
        if (auto b = fBar.TryGet()) {
            HandleEvent(*b);
            ++n;
        }
        if (n == before) break;
    }
    // An event queue that overflowed may have lost the end of a download: the engine's own
    // state tells that it waits for the confirmation.
    if (fInDownload && !fConfirmed && fThr.DevState() == tConfirmLastBlock && fBar.Count() == 0) {
        DrainRecords();
        Confirm();
    }
    return n;
}

void TEngineHost::DrainRecords() {
    while (auto m = fBct.TryGet())
        HandleRecord(std::move(*m));
}

void TEngineHost::HandleRecord(TMereni m) {
    switch (m.BlockOper) {
    case 0:
        fBlockData.push_back(std::move(m));
        return;
    case 1:
        if (!fBlockData.empty()) BeginDownload();
        for (auto& r : fBlockData) {
            fDm.PridejMereni(r);
            fSpan.Add(r.dateTime);
            ++fRecords;
            if (OnCommit) OnCommit(r);
        }
        fBlockData.clear();
        ++fBlocks;
        fHaveMarker = true;
        fLastMarkerId = m.BlockID;
        break;
    default:
        ++fReadAgain;
        fDropped += static_cast<int64_t>(fBlockData.size());
        fBlockData.clear();
        break;
    }
    fMereni = std::move(m);
    fHaveRecord = true;
}

THistoryEntry TEngineHost::HistoryEntry(const TDownloadResult& r) const {
    const TMereni info = fThr.Info();
    THistoryEntry e;
    e.when = NowUtc();
    e.serial = r.serial;
    e.kind = info.DeviceName.empty() ? std::string(EnumName(info.DeviceType)) : info.DeviceName;
    if (info.fw || info.sub) e.firmware = Fmt("%d.%d", info.fw, info.sub);
    e.records = r.records;
    e.firstRecord = fSpan.First();
    e.lastRecord = fSpan.Last();
    e.intervalSeconds = fSpan.IntervalSeconds();
    e.complete = r.complete;
    if (const double d = fThr.ClockDifference(); std::isfinite(d)) e.clockDifference = d;
    e.clockSet = std::any_of(r.changes.begin(), r.changes.end(),
                             [](const std::string& c) { return c.starts_with("Clock set"); });
    e.battery = info.Battery;
    e.memoryUsed = info.CapUsed;
    e.changes = r.changes;
    e.dataFile = r.DataFile;
    return e;
}

void TEngineHost::BeginDownload() {
    if (fBegun) return;
    fBegun = true;
    if (OnDownloadBegin) OnDownloadBegin();
}

void TEngineHost::Confirm() {
    fConfirmed = true;
    // A "read again" notice may follow the last block marker: compare with the marker.
    const int32_t want = fHaveMarker ? fLastMarkerId + 1 : 0;
    fThr.SetDevState(fThr.LastBlockId() == want ? tLastBlockConfirmed : tLastBlockError);
}

void TEngineHost::EndDownload() {
    TDownloadResult r;
    r.serial = fSerial;
    r.records = fRecords;
    r.blocks = fBlocks;
    r.complete = fThr.LastDownloadComplete();
    r.resumed = fThr.LastDownloadResumed();
    r.nothingNew = fThr.LastDownloadNothingNew();
    r.resumeNote = fThr.LastResumeNote();
    r.changes = fThr.TakeChanges(fSerial);
    if (!r.complete) {
        r.reason = fThr.LastDownloadStop();
        if (r.reason.empty()) r.reason = "stopped before the end of the memory";
    }
    const std::string saveError = fThr.LastSaveError();
    // What ended the download: its error state, tReadOK, or tEndReadData when it stopped early.
    r.state = fResultState != tReadOK ? fResultState : (r.complete ? tReadOK : tEndReadData);
    r.swapped = fThr.LastDownloadSwapped();
    std::string file = r.swapped ? std::string() : fThr.DataFile();
    std::error_code ec;
    if (!saveError.empty()) {
        // The engine's write failed and it left the logger as it was: no file, not complete.
        file.clear();
        r.complete = false;
        r.reason = "the data file could not be written: " + saveError;
    } else if ((file.empty() || !std::filesystem::exists(file, ec)) && fRecords > 0 && !r.swapped) {
        // (The records of a swapped pass are not one logger's: no file for them.)
        // The engine did not write the file: every committed record is here now.
        fDm.SetSerial(static_cast<int32_t>(SerialToInt(fSerial)));
        try {
            fDm.SaveToCSV(file);
        } catch (const std::exception&) {
            file.clear();
        }
    }
    r.DataFile = file;
    // A swapped pass saved nothing of any one logger: no line for it.
    if (fKeepHistory && !r.swapped)
        r.history = RecordDownload(HistoryFile(fDm.SaveFolder()), HistoryEntry(r));
    fSpan.Clear();
    fDownloads.push_back(r);
    fInDownload = false;
    fBegun = false;
    fHaveRecord = false;
    fHaveMarker = false;
    fRecords = fBlocks = 0;
    if (OnDownloadEnd) OnDownloadEnd(r);
}

void TEngineHost::HandleEvent(const TBar& bar) {
    if (bar.typ == tLog) {
        switch (bar.devState) {
        case tSuperBlockError:
        case tFirmwareQdxError:
        case tSSTError:
            fResultState = bar.devState;
            break;
        case tStartReadData:
            // Records of this download may have been handled already (the record queue is
            // drained first): the counters were reset at the end of the previous one.
            fInDownload = true;
            fConfirmed = false;
            fResultState = tReadOK;
            fSerial = Trim(fThr.Info().serial);
            BeginDownload();
            break;
        case tReadOK:
            // Every record of the download was queued before this event.
            DrainRecords();
            if (fInDownload && !fConfirmed) Confirm();
            break;
        case tFinal:
            DrainRecords();
            if (fInDownload) EndDownload();
            break;
        default:
            break;
        }
    }
    if (OnEvent) OnEvent(bar);
}

} // namespace nuvar
