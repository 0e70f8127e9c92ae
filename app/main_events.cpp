// TfMain: what the window shows for the engine's events.
#include "app/main_window.h"

#include "app/pictures.h"
#include "app/qstr.h"
#include "app/signal_strip.h"
#include "app/tab_nbiot.h"
#include "app/tab_today.h"
#include "app/tab_tools.h"
#include "app/viewer_link.h"
#include "core/datetime.h"
#include "core/format.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/engine_format.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QDateTime>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QTreeWidget>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace nuvar {

namespace fs = std::filesystem;

// Dispatches one engine bar event by its type. A negative position on the progress bar announces a
// total and a non-negative one reports progress. For example, -250 makes the maximum 250 and the
// value 0, and a later 300 is capped to 250. Status events write into the status cells, beats
// advance the heartbeat text, and log events go on to HandleState.
void TfMain::HandleBar(const TBar& bar) {
    switch (bar.typ) {
    case tProBar:
        // While the host is downloading, the progress is shown as a percentage with a time
        // estimate instead of as a raw position.
        if (fHost && fHost->InDownload()) {
            ShowDownloadProgress(bar);
        } else if (bar.pos >= 0) {
            proBar->setValue(std::min(bar.pos, proBar->maximum()));
        } else {
            proBar->setValue(0);
            // std::max keeps the maximum at least 1, so a position of 0 never sets a zero range on
            // the bar.
            proBar->setMaximum(std::max(1, std::abs(bar.pos)));
        }
        // The flashing tab gets the raw position, negative totals included, in every progress
        // case.
        if (fMode == TWindowMode::Flashing) TabFlashProgress(bar.pos);
        break;
    case tStatBar:
        // Indexes outside the status cells are ignored rather than indexing past StBar.
        if (bar.pos >= 0 && bar.pos < static_cast<int32_t>(StBar.size())) {
            QString text = Q(bar.msg);
            // The link panel keeps saying that this is the simulator.
            if (bar.pos == 5 && fSimulator) text = QStringLiteral("SIM ") + text;
            StBar[static_cast<size_t>(bar.pos)]->setText(text);
            // Cell 0 is also mirrored into the status line, which may be held back by a running
            // hold.
            if (bar.pos == 0) SetStatusLine(text);
        }
        break;
    case tBeat:
        // The post-increment means every beat shows the next text in sequence.
        StBar[2]->setText(QString::fromLatin1(BeatText(fBeatPos++)));
        break;
    case tLog:
        HandleState(bar.devState, bar.msg);
        break;
    }
}

// While a hold runs, only the last text that arrives is kept, and the pending flag marks that one
// is waiting. Earlier texts in the same hold are overwritten and never shown here.
void TfMain::SetStatusLine(const QString& text) {
    if (fStatusHeld) {
        fHeldStatus = text;
        fStatusPending = true;
        return;
    }
    labMsgSim->setText(text);
}

// A service fault stays readable: status lines that come within the hold wait for its end.
void TfMain::HoldStatusLine(int ms) {
    fStatusHeld = true;
    // Clearing the flag means only lines that arrive after this call count as waiting. A second
    // hold restarts the timer, so the hold lasts ms from the latest call.
    fStatusPending = false;
    fHoldTimer->start(ms);
}

void TfMain::AddMemo(const QString& line) {
    memQQ->appendPlainText(line);
}

// Enables or disables the reading labels and bars as one group. tStart greys them and SerialKnown
// enables them again.
void TfMain::GreyInfo(bool enabled) {
    for (QLabel* l : {labT1, labT2, labT3, labMode, labHum, labDeviceTime, labPcTime, labDelta,
                      labSerial, labFirmware})
        l->setEnabled(enabled);
    barMemory->setEnabled(enabled);
    barBattery->setEnabled(enabled);
    barHum->setEnabled(enabled);
}

void TfMain::HideModePictures() {
    // The source is cleared as well as hidden, so an old mode image cannot reappear when the
    // widget is shown again.
    imgMode->SetSource({});
    imgMode->hide();
    shIm->hide();
}

// The image is visible only when the byte maps to a picture other than mpNone. shIm is hidden only
// for -1, and for other bytes its visibility is left to the caller.
void TfMain::ShowModePicture(int modeByte) {
    const TModePicture p = ModePictureOfByte(modeByte);
    imgMode->SetSource(ModePicturePath(p));
    imgMode->setVisible(p != mpNone);
    if (modeByte == -1) shIm->hide();
}

void TfMain::UpdateClocks() {
    const TDateTime local = NowLocal();
    const TDateTime utc = NowUtc();
    // Cells 3 and 4 show local and UTC time, and the UTC cell adds the whole-hour offset of the
    // local zone.
    StBar[3]->setText(Q(Fmt("Local=%s ", FormatDateTime("hh:nn:ss", local).c_str())));
    StBar[4]->setText(Q(
        Fmt(" UTC=%s (+GMT=%d)", FormatDateTime("hh:nn:ss", utc).c_str(), LocalUtcOffsetHours())));
}

// Only dTermoChron gets the thermo image and only dAD or dAdMicro the dendro image. Every other
// kind falls back to the soil image.
void TfMain::SetKindPicture(TDeviceType kind) {
    if (kind == dTermoChron)
        imgLogger->SetSource(QStringLiteral(":/pictures/logger_thermo.svg"));
    else if (kind == dAD || kind == dAdMicro)
        imgLogger->SetSource(QStringLiteral(":/pictures/logger_dendro.svg"));
    else
        imgLogger->SetSource(QStringLiteral(":/pictures/logger_soil.svg"));
}

void TfMain::ShowKindPicture(const TMereni& info) {
    SetKindPicture(info.DeviceType);
    if (info.DeviceType == dTermoChron) {
        labAD->hide();
        iBulb->hide();
    } else if (info.DeviceType == dAD || info.DeviceType == dAdMicro) {
        QString text;
        // A reading of 4095 is replaced by the configured FEAD number, and a reading of 0 leaves
        // the label empty.
        if (info.ADVal == 4095)
            text = QString::number(fIni->FEAD);
        else if (info.ADVal != 0)
            text =
                cbShowMicro->isChecked() ? Q(Fmt("%d um", info.ADVal)) : Q(Fmt("%d", info.ADVal));
        labAD->setText(text);
        labAD->show();
        iBulb->hide();
    } else {
        // For other kinds only the AD label is hidden and the bulb is left as it is.
        labAD->hide();
    }
}

void TfMain::ShowInfo(const TMereni& info) {
    fLastKind = info.DeviceType;
    // Single-sensor kinds hide humidity and the first two temperatures. Their one temperature goes
    // into labT3, which is relabelled "Temp 1".
    const bool single = SingleSensorKind(info.DeviceType);
    for (QWidget* w : {static_cast<QWidget*>(labHum), static_cast<QWidget*>(labHumCaption),
                       static_cast<QWidget*>(barHum), static_cast<QWidget*>(labT2),
                       static_cast<QWidget*>(labT2Caption), static_cast<QWidget*>(labT1),
                       static_cast<QWidget*>(labT1Caption)})
        w->setVisible(!single);
    if (single) iBulb->hide();
    labT3Caption->setText(single ? Tr("Temp 1") : Tr("Temp 3"));
    SetKindPicture(info.DeviceType);

    labSerial->setText(Q(info.serial));
    labFirmware->setText(Q(Fmt("%d.%d^%s", info.fw, info.sub, info.striska.c_str())));
    labAdapterNo->setText(Q(fTh->CisloAdapteru()));
    // A non-positive device time leaves the previous text in place instead of showing an empty
    // date.
    if (info.dateTime > 0)
        labDeviceTime->setText(
            Q(FormatDateTime("dd.mm.yyyy hh:nn:ss", info.dateTime) + Fmt(" (GMT%+d)", info.gtm)));
    labMode->setText(Q(info.Modes));
    // The mode picture is changed only when the logger reported a mode text.
    if (!info.Modes.empty()) ShowModePicture(info.fMode);
    labPcTime->setText(Q(FormatDateTime("dd.mm.yyyy hh:nn:ss", NowUtc())));

    labHum->setText(QString::number(info.hum));
    // The bar is clamped to 0..4000 while the label shows the raw humidity.
    barHum->setValue(std::clamp(info.hum, 0, 4000));
    if (single) {
        labT1->clear();
        labT2->clear();
        labT3->setText(TemperatureText(info.t1));
    } else {
        labT1->setText(TemperatureText(info.t1));
        labT2->setText(TemperatureText(info.t2));
        labT3->setText(TemperatureText(info.t3));
    }
    // The bar is clamped to 0..100 but the text shows the raw value. The bar turns red only for
    // 1..19, so 15 is red and 0 keeps the default style.
    barBattery->setValue(std::clamp<int>(info.Battery, 0, 100));
    labBattery->setText(Q(Fmt("%d%%", info.Battery)));
    // A battery near its end is what a technician has to notice.
    barBattery->setStyleSheet(info.Battery < 20 && info.Battery > 0
                                  ? QStringLiteral("QProgressBar::chunk { background: #e03030; }")
                                  : QString());
    // Lifetime labels appear only with a positive day count. In-use years are days / 365, so 730
    // days shows "2.0 years".
    if (info.APCDays > 0) {
        labExpected->setText(Tr("Expected:") + QLatin1Char(' ') +
                             Q(Fmt("%1.1f years", info.APCYears)));
        labInUse->setText(Tr("In use:") + QLatin1Char(' ') +
                          Q(Fmt("%1.1f years", info.APCDays / 365.0)));
        labExpected->show();
        labInUse->show();
    } else {
        labExpected->hide();
        labInUse->hide();
    }
    barMemory->setValue(std::clamp<int>(info.CapUsed, 0, 100));
}

void TfMain::DeviceTimeCheck(const TMereni& info) {
    if (info.dateTime <= 0) return;
    // The TDateTime difference is scaled by 86400, so it is read as days and turned into seconds.
    // For example, a device 30 minutes ahead gives 0.0208333 × 86400 = 1800 s. Positive means the
    // device clock is ahead.
    const double diff = (info.dateTime - NowUtc()) * 86400.0;
    const bool far = ClockDeltaTooLarge(diff);
    labDelta->setStyleSheet(far ? QStringLiteral("color: red;") : QStringLiteral("color: black;"));
    labDelta->setText(Q(ClockDeltaText(diff)));
    // Cell 0 gets colour 2 when the difference is too large and colour 1 otherwise.
    ledSimple->SetCell(0, Q("Tm:" + FormatDateTime("hh:nn:ss", info.dateTime)), far ? 2 : 1);
    if (info.dateTime > 0)
        labDeviceTime->setText(
            Q(FormatDateTime("dd.mm.yyyy hh:nn:ss", info.dateTime) + Fmt(" (GMT%+d)", info.gtm)));
    labPcTime->setText(Q(FormatDateTime("dd.mm.yyyy hh:nn:ss", NowUtc())));
    // The status bar clocks are refreshed together with the PC time, so both show the same moment.
    UpdateClocks();
}

// Maps a state picture code to its widget. spNone and any code not listed give null, and the
// caller then changes no picture.
TPicture* TfMain::StatePicture(TStatePicture p) const {
    switch (p) {
    case spNone:
        return nullptr;
    case spTriangle:
        return iTriangle;
    case spRedTriangle:
        return imgRedTriangle;
    case spDeadBattery:
        return imgDeadBattery;
    case spDeadFlash:
        return imgDeadFlash;
    case spSafe:
        return imgSafe;
    case spBulb:
        return iBulb;
    }
    return nullptr;
}

void TfMain::ShowStateView(const TStateView& v) {
    // Each field of the view is optional and applied in this order: mode pictures, picture, memo,
    // service memo, status, hold, beat, cell.
    if (v.hideModePictures) HideModePictures();
    if (TPicture* picture = StatePicture(v.picture)) picture->setVisible(v.pictureShown);
    if (v.memo) AddMemo(Tr(v.memo));
    if (v.service) AddMemo(Tr("Please send the device to service for repair !!!"));
    // The status is set before the hold starts, so the view's own line shows at once and only
    // later lines wait.
    if (v.status) SetStatusLine(Tr(v.status));
    // A fault stays readable: status lines that come within the hold wait for its end.
    if (v.hold) HoldStatusLine(fEnv.ServiceHoldMs);
    if (v.beat) StBar[2]->setText(QString::fromLatin1(v.beat));
    // A negative cell index means the view leaves the strip alone.
    if (v.cell >= 0) ledSimple->SetCell(v.cell, Tr(v.cellText), v.cellColour);
}

void TfMain::SerialKnown() {
    // The info group is enabled before the blank-serial check, so it is enabled even when no
    // serial was read.
    GreyInfo(true);
    const TMereni info = fTh->Info();
    const std::string serial = Trim(info.serial);
    if (serial.empty()) return;
    int number = 0;
    int64_t hex = 0;
    // Decimal is tried first and hex only as a fallback. "1234" stays 1234, "A1F" becomes 0xA1F =
    // 2591, and a serial that is neither stays 0.
    if (!TryParseInt(serial, number) && TryParseHex("$" + serial, hex))
        number = static_cast<int>(hex);
    // The viewer is closed only if an earlier serial above 1 differs from the new one and the
    // viewer is the active window.
    if (fDm.Serial() > 1 && fDm.Serial() != number && fViewer && fViewer->IsActiveWindow())
        fViewer->Close();
    fDm.SetSerial(number);
    // The result line belongs to the logger it names.
    if (fMode != TWindowMode::Downloading && serial != fLastResult.serial) labDownload->clear();
    labSerial->setText(Q(serial));
    // A serial starting with "97" shows the NBIOT tab, and so does the F97 setting for any serial.
    const bool is97 = serial.rfind("97", 0) == 0;
    pageStates->setTabVisible(pageStates->indexOf(tabNBIOT), is97 || fIni->F97);
    // Each "97" serial is asked about once through fNbiotAsked. A yes sets F97, so later "97"
    // serials are not asked again, while a no lets the next different serial ask again.
    if (is97 && !fIni->F97 && fNbiotAsked != serial) {
        fNbiotAsked = serial;
        const bool yes = Ask(Tr("NBIOT"), Tr("Do you want to switch into NBIOT mode ?"));
        fIni->F97 = yes;
        cbSupportNBIOT->setChecked(yes);
        cbSupportNBIOT->setVisible(yes);
    }
}

void TfMain::ShowDownloadProgress(const TBar& bar) {
    const double now = SteadySeconds();
    // A negative position carries the record total. Negating through int64_t keeps the smallest
    // int32 from overflowing.
    if (bar.pos < 0)
        fProgress.SetEnd(static_cast<uint32_t>(-static_cast<int64_t>(bar.pos)));
    else
        fProgress.Update(static_cast<uint32_t>(bar.pos), fHost->Records(), now);
    const TProgressView v = fProgress.View(now);
    // The range is fixed at 100 here because the view reports a percentage, not a record count.
    proBar->setMaximum(100);
    proBar->setValue(v.percent);
    proBar->setFormat(Tr("Reading") + QLatin1Char(' ') + Q(ProgressText(v)));
}

void TfMain::StartReadData() {
    SetStatusLine(Tr("Press (Esc) to cancel reading !!!"));
    btnReadAgain->hide();
    // The start time is what FinalState measures the download duration from.
    fDownloadStart = std::chrono::steady_clock::now();
    SetMode(TWindowMode::Downloading);
    // Clearing the flag keeps a result from an earlier download from being handled when this one
    // ends.
    fHaveResult = false;
    proBar->setFormat(Tr("Reading") + QStringLiteral(" %p %"));
    const TMereni info = fTh->Info();
    labDownload->setStyleSheet(QStringLiteral("color: #0050a0;"));
    labDownload->setText(Tr("Reading logger") + QLatin1Char(' ') + Q(Trim(info.serial)) +
                         QStringLiteral(" ... ") + Tr("do not remove it from the adapter"));
    ledSimple->SetCell(5, Tr("Reading"), 3);
}

void TfMain::ReadOK() {
    if (fViewer) fViewer->EndDownload();
    // The engine reports the end of the read loop also when Esc or a fault broke it off.
    if (fTh->LastDownloadComplete())
        ledSimple->SetCell(5, QStringLiteral("FIN"), 1);
    else
        ledSimple->SetCell(5, Tr("Not complete"), -1);
}

void TfMain::DownloadEnded(const TDownloadResult& r) {
    // The stored result is what FinalState reads on tFinal, and fHaveResult tells it that one
    // arrived.
    fLastResult = r;
    fHaveResult = true;
    // The today tab is refreshed from the history file in the current save folder.
    if (tabToday) tabToday->Refresh(HistoryFile(fDm.SaveFolder()));
}

void TfMain::FinalState(const std::string& msg) {
    (void)msg;
    SetStatusLine(Tr("Dettach the device !!!"));
    proBar->setValue(0);
    proBar->setFormat(QString());
    // The duration is measured only when the window was downloading, and that mode is then
    // switched back to Waiting.
    const bool inDownload = fMode == TWindowMode::Downloading;
    if (inDownload)
        fDownloadTime = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - fDownloadStart)
                            .count();
    const bool wasDownload = inDownload && fHaveResult;
    if (inDownload) SetMode(TWindowMode::Waiting);
    // Without a result from DownloadEnded, only the progress bar is reset. Clearing fHaveResult
    // afterwards makes a second tFinal stop here as well.
    if (!wasDownload) return;
    fHaveResult = false;
    const TDownloadResult r = fLastResult;
    const TMereni info = fTh->Info();

    // What the technician reads to know whether the logger may go back into the field.
    if (r.complete) {
        labDownload->setStyleSheet(QStringLiteral("color: #1a7a1a;"));
        labDownload->setText(
            Q(Fmt("%s: %d ", r.serial.c_str(), r.records)) + Tr("records") + QStringLiteral(" - ") +
            Tr("download complete") +
            (r.DataFile.empty() ? QString() : QStringLiteral("\n") + Q(r.DataFile)));
    } else {
        labDownload->setStyleSheet(QStringLiteral("color: #c00000;"));
        labDownload->setText(
            Q(Fmt("%s: %d ", r.serial.c_str(), r.records)) + Tr("records") + QStringLiteral(" - ") +
            Tr("download NOT complete, put the logger on the adapter again") +
            (r.reason.empty() ? QString() : QStringLiteral("\n") + Q(r.reason)) +
            (r.DataFile.empty() ? QString() : QStringLiteral("\n") + Q(r.DataFile)));
    }

    // When the result carries history, its comparison is added below the result text.
    if (r.history)
        labDownload->setText(labDownload->text() + QStringLiteral("\n") +
                             Q(ComparisonText(r.history->comparison)));

    // Another logger took this one's place during the download: nothing is saved or shown.
    if (r.swapped) return;
    // Saving, validation and the graph go on only for a logger that reported more than one count
    // and an engine in the ltLoop loop type.
    if (!(info.iCount > 1 && fTh->LoopType() == ltLoop)) return;
    std::error_code ec;
    std::string file = r.DataFile;
    // An empty name or a file that does not exist sends the data manager to write the CSV with the
    // configured file mask.
    if (file.empty() || !fs::exists(file, ec)) {
        // Nobody wrote the file yet: the window does, with the records the download committed.
        try {
            fDm.SetFileMask(fIni->FileMask);
            fDm.SaveToCSV(file);
            AddMemo(Q(Fmt("-FINISHED, total events: %d %sData saved into %s", fDm.DataCount(), "\n",
                          file.c_str())));
        } catch (const std::exception& e) {
            AddMemo(Q(e.what()));
            // After a failed save the path is cleared, so validation and the viewer get an empty
            // file name.
            file.clear();
        }
    } else if (fTh->DataFile().empty()) {
        AddMemo(Q(Fmt("-FINISHED, total events: %d %sData saved into %s", r.records, "\n",
                      file.c_str())));
    }
    // With GraphStopsComm the engine is stopped while the graph is up, and the request is made
    // modal to match.
    if (fIni->GraphStopsComm) fTh->SetStop(true);
    std::vector<TCheckRecord> suspect;
    // Validation runs only with its box ticked and both the validator and the viewer present.
    // Otherwise the viewer gets an empty suspect list.
    if (cbValidate->isChecked() && fValidation && fViewer) {
        const fs::path p(file);
        suspect =
            fValidation->Validate(info.DeviceType, fViewer->CheckList(), fDm.loadLastLine(file),
                                  p.parent_path().string(), p.filename().string());
    }
    if (cbShowGraph->isChecked() && fViewer) {
        TViewerRequest req;
        req.DateTimeFormat = edDateTimeFormat->text().toStdString();
        req.SaveFolder = edSaveFolder->text().toStdString();
        req.DataFile = file;
        req.DeviceType = info.DeviceType;
        req.Serial = Trim(info.serial);
        req.DecimalSeparator = fDm.FloatSeparator();
        req.AutoSaveGraph = fIni->AutoSaveGraph;
        // Milliseconds are truncated to whole seconds, so 83500 ms becomes 83.
        req.DownloadSeconds = static_cast<int>(fDownloadTime / 1000);
        req.ShowCalib = fIni->BetaFeatures;
        const bool averaged = cbAvgGraph->isChecked();
        req.IsAverage = averaged;
        req.ShowStatistics = averaged;
        // Averages are saved only for an averaged graph with the save box ticked.
        req.SaveAverages = averaged && cbSaveAverages->isChecked();
        req.AvgWindow = fIni->AvgWindow;
        req.Modal = fIni->GraphStopsComm;
        req.Suspect = std::move(suspect);
        req.Parser = fSh.get();
        // The engine is told to wait for a serial change before the viewer opens. It is unstopped
        // and the settings are saved after Show, and the return skips the status line below.
        fTh->SetDevState(tWaitForChangeSerial);
        fViewer->Show(req);
        fTh->SetStop(false);
        fIni->SaveIni();
        return;
    }
    // Without a graph, the status line is what reports whether the transfer finished.
    if (r.complete)
        SetStatusLine(Tr("Transfer of the data is finished !"));
    else
        SetStatusLine(Tr("Transfer of the data is NOT complete !"));
    fTh->SetStop(false);
}

void TfMain::HandleState(TDevState state, const std::string& msg) {
    // Events after the engine is gone or the window closed are dropped before any widget is
    // touched.
    if (!fTh || Closed()) return;
    if (!Trim(msg).empty()) AddMemo(Q(msg));
    // The generic view from the state table is applied first, so the case code below can override
    // its pictures, cells and status.
    if (const TStateView* view = StateViewOf(state)) ShowStateView(*view);
    switch (state) {
    case tHeartBeat:
        StBar[2]->setText(QString::fromLatin1(BeatText(fBeatPos++)));
        break;
    case tWaitForChangeSerial:
        // The viewer is closed only when the engine's header has a non-blank serial.
        if (!Trim(fTh->QlrHeader().Serial).empty() && fViewer) fViewer->Close();
        break;
    case tStart:
        // A new round greys the readings and hides every fault and state picture. It also clears
        // the strip, so nothing from the previous logger stays visible.
        GreyInfo(false);
        HideModePictures();
        for (QWidget* w :
             {static_cast<QWidget*>(iTriangle), static_cast<QWidget*>(imgRedTriangle),
              static_cast<QWidget*>(imgDeadBattery), static_cast<QWidget*>(imgDeadFlash),
              static_cast<QWidget*>(imgSafe), static_cast<QWidget*>(labT1Err),
              static_cast<QWidget*>(labT2Err), static_cast<QWidget*>(labT3Err)})
            w->hide();
        ledSimple->Clear();
        break;
    case tAdapterOK: {
        std::error_code ec;
        fs::remove("update.tmp", ec);
        break;
    }
    case tAdapterError: {
        // The message is shown only if the first line of the file exists and contains '*'.
        std::ifstream in(fDlfName + "update.tmp");
        std::string first;
        if (in && std::getline(in, first) && first.find('*') != std::string::npos)
            Tell(Tr("Cannot start QDX adapter after restart") + QStringLiteral("\n") +
                 Tr("You can also re-attach QDX and then restart nuvar"));
        break;
    }
    case tCheckQdxFirmware: {
        const uint8_t hw = fTh->AdapterHW(), fw = fTh->AdapterFw();
        // Both bytes are shown as two hex digits, for example hw 0xD1 and fw 0x24 give "$D1.$24 ".
        labQDX->setText(Q(Fmt("$%02X.$%02X ", hw, fw)));
        // Without a newer adapter file from the update server the tool cannot go on with
        // this adapter.
        if (hw == 0xD1 && fw < 0x25 && !CheckFirmwareUpdates(false)) {
            imgRedTriangle->show();
            Tell(Q(Fmt("Cannot continue with QDX firmware < $%s", "25")));
            EndApplication();
        }
        break;
    }
    case tFirmwareQdxError:
        // The adapter is flashed only if the user agrees.
        if (Ask(Tr("Properties setup"),
                Tr("There is an issue with the QDX/USB device, please flash QDX firmware")))
            FlashQdxClicked();
        break;
    case t97StatusOK:
        tabNBIOT->ShowStatus(fTh->Info());
        break;
    case tSerial:
    case tHead:
        // The engine reports the serial it has read with tHead.
        SerialKnown();
        break;
    case tSetTimeOK:
        // The difference shown was measured before the clock was set.
        if (!labDelta->text().isEmpty() && !labDelta->text().contains(QLatin1Char('(')))
            labDelta->setText(labDelta->text() + QStringLiteral(" (") + Tr("clock set") +
                              QLatin1Char(')'));
        labDelta->setStyleSheet(QStringLiteral("color: #1a7a1a;"));
        break;
    case tGetTimeOK: {
        const TMereni info = fTh->Info();
        // Besides the clock check, the parser learns the device type reported with the time.
        DeviceTimeCheck(info);
        fSh->SetDeviceType(info.DeviceType);
        break;
    }
    case tQdx24Error: {
        std::error_code ec;
        // The status line reports the missing file only when it is absent from the application
        // folder.
        if (!fs::is_regular_file(Paths::InAppFolder("fw/nuvar.tau"), ec))
            SetStatusLine(Tr("fw/nuvar.tau doesn't exists"));
        break;
    }
    case tQLR96Error: {
        // A logger this old is served only after newer firmware files came from the update
        // server (the engine then flashes it on its next round).
        const TMereni info = fTh->Info();
        // fw 0 with sub below 150 ends the application unless updates were found. fw 1 with sub
        // below 30, for example 1.29, also notes the fault in the memo and status line first.
        if (info.fw == 0 && info.sub < 150) {
            if (!CheckFirmwareUpdates(false)) {
                imgRedTriangle->show();
                Tell(Tr("Cannot continue with QLR firmware < 96"));
                EndApplication();
            }
        } else if (info.fw == 1 && info.sub < 30) {
            imgRedTriangle->show();
            AddMemo(Tr("Cannot continue with firmware < 1.30"));
            SetStatusLine(Tr("Checking new QLR firmware on web"));
            if (!CheckFirmwareUpdates(false)) {
                Tell(Tr("Cannot continue with QLR firmware < 1.30"));
                EndApplication();
            }
        }
        break;
    }
    case tBigMessage:
        SetStatusLine(Q(msg));
        break;
    case tFlashQDXOK:
        labUpdateMsg->setText(Tr("Flash finished"));
        break;
    case tFlashQlrOK:
        // The settings loop reports the end of every logger firmware step this way, also of a
        // failed one: the outcome decides the text.
        if (fMode == TWindowMode::Flashing) {
            TabFlashEnded(false);
        } else {
            const TFirmwareState fw = fTh->FirmwareState();
            const std::string error = fTh->FirmwareError();
            // A non-empty error text always wins. The error states without text show "Flash err",
            // and everything else shows "Flash finished".
            labUpdateMsg->setText(fw == fwFlashError || fw == fwFileNotExists || !error.empty()
                                      ? (error.empty() ? Tr("Flash err") : Q(error))
                                      : Tr("Flash finished"));
        }
        break;
    case tCheckQLRFirmware:
        // A firmware state without a cell leaves the strip unchanged.
        if (const TStripCell* cell = FirmwareCheckCell(fTh->FirmwareState()))
            ledSimple->SetCell(cell->cell, Tr(cell->text), cell->colour);
        break;
    case tReadEepromFull:
        tabNBIOT->FillEeprom(fTh->Info());
        break;
    case tMeteo: {
        const TMereni info = fTh->Info();
        labMode->setStyleSheet(QStringLiteral("color: black;"));
        labMode->setText(Q(info.Modes));
        shIm->hide();
        ledSimple->SetCell(3, Q(info.Modes), 1);
        ShowModePicture(info.fMode);
        // The reported mode is remembered so that a later set confirmation can tell whether the
        // mode changed.
        fPrevMeteo = info.fMode;
        break;
    }
    case tSetMeteoOK:
    case tSetMeteoAlreadySet: {
        const TMereni info = fTh->Info();
        const std::string name = RequestedModeName(fTh->Settings().MeteoIndex);
        // Cell 4 shows "Set=" after a change and "Mod=" when the mode was already set, followed by
        // the requested mode name.
        ledSimple->SetCell(4, Q((state == tSetMeteoOK ? "Set=" : "Mod=") + name), 1);
        labMode->setStyleSheet(QStringLiteral("color: black;"));
        labMode->setText(Q(info.Modes));
        ShowModePicture(info.fMode);
        // shIm is shown only when the confirmed mode differs from the one seen with tMeteo.
        shIm->setVisible(info.fMode != fPrevMeteo);
        break;
    }
    case tAllSet: {
        proBar->setValue(0);
        const std::string set = fTh->WhatWasSet();
        // Only a non-blank summary of what was set is written, trimmed, to the memo.
        if (!Trim(set).empty()) AddMemo(Q(Trim(set)));
        break;
    }
    case tNBCommand:
        tabNBIOT->edNBCommand->setText(Q(msg));
        break;
    case t1Err:
    case t2Err: {
        const TDeviceType kind = fTh->Info().DeviceType;
        // The T1 and T2 error labels appear only for dNuvar3 and dNuvar4, while the T3 error shows
        // for any kind.
        if (kind == dNuvar3 || kind == dNuvar4) (state == t1Err ? labT1Err : labT2Err)->show();
        break;
    }
    case t3Err:
        labT3Err->show();
        break;
    case tInfo:
        ShowInfo(fTh->Info());
        break;
    case tShamraStart:
        tabTools->LoadRetention();
        break;
    case tShamra:
        tabTools->AddRecord(fTh->Info());
        break;
    case tInfoAD:
        ShowKindPicture(fTh->Info());
        break;
    case tStartReadData:
        StartReadData();
        break;
    case tReadSameDevice:
        btnReadAgain->show();
        break;
    case tReadOK:
        ReadOK();
        break;
    case tFinal:
        FinalState(msg);
        // The NBIOT diagnostics are refreshed only when that tab is visible, after the final state
        // has been shown and before the tab is opened.
        if (pageStates->isTabVisible(pageStates->indexOf(tabNBIOT))) tabNBIOT->RefreshDiagGrid();
        OpenTabAfterStop();
        break;
    default:
        break;
    }
}

} // namespace nuvar
