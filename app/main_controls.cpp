// TfMain: the controls of the tabs, the keyboard, the dialogs and the Utility graph.
#include "app/bookmark_dialog.h"
#include "app/instance.h"
#include "app/main_window.h"
#include "app/pictures.h"
#include "app/qstr.h"
#include "app/version_window.h"
#include "app/viewer_link.h"
#include "core/datetime.h"
#include "core/decode.h"
#include "core/format.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/engine_format.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryFile>
#include <QTimer>
#include <QToolButton>
#include <qcustomplot.h>

#include <algorithm>
#include <filesystem>

namespace nuvar {

namespace fs = std::filesystem;

// --- Measuring mode ---------------------------------------------------------------------------

int TfMain::ModePosition() const {
    // Qt gives -1 here while no mode is chosen, as after the Change mode box is cleared, so
    // callers that add 1 get 0 for "none".
    return cbpMode->currentIndex();
}

int TfMain::ModeCodeForEngine() const {
    // ModeCodeOfPosition may throw, for example for a position it has no code for; the engine then
    // gets code 0. The disable box adds 128 on top of the code, so code 3 with measurement
    // disabled is sent as 131.
    int code = 0;
    try {
        code = ModeCodeOfPosition(ModePosition());
    } catch (const std::exception&) {
        code = 0;
    }
    return code + (cbDisableMeasurement->isChecked() ? 128 : 0);
}

void TfMain::ShowInterval(int v) {
    // v is the 1-based mode position. The Kelmor button shows only for 7, the seventh item.
    labInterval->setText(Tr(IntervalText(v)));
    btnSetKelmor->setVisible(v == 7);
    const TModePicture chosen = IntervalPicture(v);
    static const TModePicture kPics[6] = {mpBasic,     mpMeteo,      mpSmart,
                                          mpIntensive, mpExperiment, mpHour};
    // Button i stands for the i-th of the six pictures. Only the one equal to the interval's
    // picture is checked and drawn in colour; the others are drawn with the last RenderPicture
    // argument set.
    for (size_t i = 0; i < fModeButtons.size(); ++i) {
        QToolButton* b = fModeButtons[i];
        const bool on = kPics[i] == chosen;
        b->setChecked(on);
        b->setIcon(QIcon(RenderPicture(ModePicturePath(kPics[i]), QSize(48, 48), !on)));
        // The coloured picture marks the chosen mode (tags 201 to 206).
        b->setProperty("coloured", on ? 201 + static_cast<int>(i) : 0);
    }
}

void TfMain::ModeChange(bool fromUser) {
    // v is 1-based, so "none" (-1) becomes 0.
    int v = ModePosition() + 1;
    // Only a change made by the user asks for confirmation. Declining falls back to the first item
    // (Basic), and v follows it.
    if (fromUser && (v == 4 || v == 5 || v == 6)) {
        if (!Ask(Tr("Measuring mode"), Tr("Enter hour/experiment/intensive mode setting ?"))) {
            cbpMode->setCurrentIndex(0);
            v = 1;
        }
    }
    ShowInterval(v);
    // kKelmorPosition is 0-based, hence the +1. Kelmor locks the combo and clears Change mode, so
    // the mode cannot be left by the combo.
    if (v == kKelmorPosition + 1) {
        cbpMode->setEnabled(false);
        cbChangeMode->setChecked(false);
    } else {
        cbpMode->setEnabled(true);
    }
    const int code = ModeCodeForEngine();
    EngineUpdate([code](TThrSettings& s) { s.MeteoIndex = code; });
}

void TfMain::ChangeModeClicked() {
    // Checking the box restores the last mode from fIni->Mode, which is 1-based. Mode below 2
    // gives -1, otherwise Mode-1 clamped to the last item. For example, Mode 5 with 7 items gives
    // index 4.
    if (cbChangeMode->isChecked()) {
        pageStates->setCurrentWidget(tabOptions);
        cbpMode->setEnabled(true);
        cbpMode->setFocus();
        if (cbpMode->currentIndex() < 0)
            cbpMode->setCurrentIndex(
                fIni->Mode < 2 ? -1 : std::min(fIni->Mode - 1, cbpMode->count() - 1));
        // A restored Kelmor, or no restored mode at all, falls back to Basic, and the Kelmor flag
        // is dropped.
        if (cbpMode->currentIndex() == kKelmorPosition) fIni->ExperimentKelmor = false;
        if (cbpMode->currentIndex() < 0 || cbpMode->currentIndex() == kKelmorPosition)
            cbpMode->setCurrentIndex(0);
    } else {
        // The position is kept 1-based before the combo is cleared to -1, so the next check can
        // restore it.
        if (cbpMode->currentIndex() >= 0) fIni->Mode = cbpMode->currentIndex() + 1;
        cbpMode->setCurrentIndex(-1);
    }
    // No confirmation here; it was asked when the mode was first chosen.
    ModeChange(false);
    const bool on = cbChangeMode->isChecked();
    EngineUpdate([on](TThrSettings& s) { s.ChangeMode = on; });
}

void TfMain::ModePictureClicked(int tag) {
    pageStates->setCurrentWidget(tabOptions);
    // The Info tab's pictures (tag 0) only lead here.
    int position = -1;
    // Tags 101 to 106 are the mode pictures, giving positions 0 to 5. So tag 104 gives position 3,
    // v 4, and a confirmation. Any other tag leaves position -1.
    if (tag >= 101 && tag <= 106)
        position = tag - 101;
    else if (tag >= 1 && tag <= 5)
        position = tag - 1; // the shortcuts' tags: Basic, Meteo, Smart, Intensive, Experiment
    if (!cbChangeMode->isChecked()) {
        // Not a mode the logger gets: the chosen picture stays as it was.
        ShowInterval(ModePosition() + 1);
        return;
    }
    if (position < 0) return;
    cbpMode->setCurrentIndex(position);
    int v = position + 1;
    // This is the same confirmation as in ModeChange, since this path bypasses it.
    if (v == 4 || v == 5 || v == 6) {
        if (!Ask(Tr("Measuring mode"), Tr("Enter hour/experiment/intensive mode setting ?"))) {
            cbpMode->setCurrentIndex(0);
            v = 1;
        }
    }
    ShowInterval(v);
    const int code = ModeCodeForEngine();
    EngineUpdate([code](TThrSettings& s) { s.MeteoIndex = code; });
}

void TfMain::SetKelmorClicked() {
    Tell(Tr("Please attach the device to the QDX"));
    pageStates->setCurrentWidget(tabInfo);
    EngineUpdate([](TThrSettings& s) { s.SetKelmorMode = true; });
    // The engine flag is set first; the loop restart, when a thread exists, follows it.
    if (fTh) fTh->RestartLoop();
}

// --- Download choices -------------------------------------------------------------------------

void TfMain::ReadDataClicked() {
    const bool on = cbReadData->isChecked();
    for (QWidget* w : {static_cast<QWidget*>(rbReadAll), static_cast<QWidget*>(rbReadBookmark),
                       static_cast<QWidget*>(rbReadDate), static_cast<QWidget*>(cbCreateBookmark),
                       static_cast<QWidget*>(cbShowGraph)})
        w->setEnabled(on);
    // The date can be edited only while reading is on and the date choice (id 2) is picked.
    dtReadDate->setEnabled(on && rgRead->checkedId() == 2);
    EngineUpdate([on](TThrSettings& s) { s.ReadDevice = on; });
}

void TfMain::ReadChoiceChanged() {
    // Id 1 means from the bookmark and id 2 from the date; any other id clears both flags and
    // reads all.
    const int choice = rgRead->checkedId();
    dtReadDate->setEnabled(cbReadData->isChecked() && choice == 2);
    // This keeps the read date from lying in the future.
    if (choice == 2) dtReadDate->setMaximumDate(QDate::currentDate());
    EngineUpdate([choice](TThrSettings& s) {
        s.ReadFromBookMark = choice == 1;
        s.ReadFromDate = choice == 2;
    });
}

void TfMain::ToggleOnOptions(QCheckBox* box) {
    pageStates->setCurrentWidget(tabOptions);
    // click() toggles the box and emits clicked, so the box's own handler runs as for a mouse
    // click.
    box->click();
}

void TfMain::WorkingZeroClicked() {
    // Working zero excludes reading: while it is on, reading is unchecked and all read choices are
    // disabled.
    const bool on = cbWorkingZero->isChecked();
    EngineUpdate([on](TThrSettings& s) { s.WorkingZero = on; });
    cbReadData->setChecked(!on);
    for (QWidget* w : {static_cast<QWidget*>(rbReadAll), static_cast<QWidget*>(rbReadBookmark),
                       static_cast<QWidget*>(rbReadDate), static_cast<QWidget*>(dtReadDate),
                       static_cast<QWidget*>(cbCreateBookmark), static_cast<QWidget*>(cbShowGraph)})
        w->setEnabled(!on);
    // Turning it off puts the mode, time and read settings back from the settings file.
    if (!on) {
        RestoreAfterBookmark();
        return;
    }
    // The dialog starts from the current mode position, or -1 when the mode is not being changed.
    fBookmark->SetMeteo(cbChangeMode->isChecked() ? ModePosition() : -1);
    fBookmark->SetSetupTime(cbSetTime->isChecked());
    if (fBookmark->exec() == QDialog::Accepted) {
        // A meteo of -1 from the dialog clears Change mode and leaves the combo empty.
        const int meteo = fBookmark->Meteo();
        cbChangeMode->setChecked(meteo >= 0);
        cbpMode->setEnabled(meteo >= 0);
        cbpMode->setCurrentIndex(meteo);
        ModeChange(false);
        cbSetTime->setChecked(fBookmark->SetupTime());
        const bool setTime = cbSetTime->isChecked();
        const bool change = cbChangeMode->isChecked();
        EngineUpdate([setTime, change](TThrSettings& s) {
            s.proSetTime = setTime;
            s.ChangeMode = change;
        });
    } else {
        // Cancelling undoes working zero both in the box and in the engine, then re-enables the
        // read choices.
        cbWorkingZero->setChecked(false);
        EngineUpdate([](TThrSettings& s) { s.WorkingZero = false; });
        for (QWidget* w :
             {static_cast<QWidget*>(rbReadAll), static_cast<QWidget*>(rbReadBookmark),
              static_cast<QWidget*>(rbReadDate), static_cast<QWidget*>(cbCreateBookmark),
              static_cast<QWidget*>(cbShowGraph)})
            w->setEnabled(true);
        RestoreAfterBookmark();
    }
}

void TfMain::RestoreAfterBookmark() {
    cbChangeMode->setChecked(fIni->ChangeMode);
    cbpMode->setEnabled(fIni->ChangeMode);
    // fIni->Mode is 1-based; any value outside 1..count leaves the combo empty.
    cbpMode->setCurrentIndex(fIni->Mode >= 1 && fIni->Mode <= cbpMode->count() ? fIni->Mode - 1
                                                                               : -1);
    ModeChange(false);
    cbSetTime->setChecked(fIni->SetTimeSetup);
    cbReadData->setChecked(fIni->ReadData);
    // This reapplies the enabled states and sends ReadDevice to the engine from the restored box.
    ReadDataClicked();
    const bool change = fIni->ChangeMode, setTime = fIni->SetTimeSetup;
    EngineUpdate([change, setTime](TThrSettings& s) {
        s.ChangeMode = change;
        s.proSetTime = setTime;
    });
}

void TfMain::SafeModeClicked() {
    // Declining returns without storing the box's state. Accepting stores it, stops the thread,
    // saves all settings and quits, so that the next start uses it.
    if (!Ask(Tr("Recovery mode"), Tr("Restart required"))) return;
    fIni->SafeMode = cbSafeMode->isChecked();
    if (fTh) fTh->SetDevState(tTerminated);
    SettingsFromControls();
    fIni->SaveIni();
    EndApplication();
}

void TfMain::DateTimeFormatClicked() {
    const QString text = Tr("Do not change if not necessary") + QStringLiteral("\n") +
                         Tr("myClim and soiltemp compatible format is yyyy.mm.dd hh:nn");
    // Surrounding spaces are trimmed. An empty format, or a declined question, puts back the
    // stored format and changes nothing.
    const std::string format = Trim(edDateTimeFormat->text().toStdString());
    if (!format.empty() && !PatternKeepsDateTime(format)) {
        // Data files written with it could not be read back.
        Tell(Tr("Unusable date-time format: ") + Q(format));
        edDateTimeFormat->setText(Q(fIni->DateTimeFormat));
        return;
    }
    if (!format.empty() && Ask(Tr("Set dateTime format"), text)) {
        fIni->DateTimeFormat = format;
        fDm.SetDateTimeFormat(format);
        fSaveDateTimeFormat = true;
    } else {
        edDateTimeFormat->setText(Q(fIni->DateTimeFormat));
    }
}

void TfMain::SeparatorLeft() {
    const std::string sep = edSeparator->text().toStdString();
    // Any other text, including an empty one, is reverted to the stored separator.
    if (sep != "." && sep != ",") {
        // Only the two separators make readable data files.
        Tell(Tr("suspect float number separator: ") + Q(sep));
        edSeparator->setText(Q(fIni->FloatSeparator));
        return;
    }
    fIni->FloatSeparator = sep;
    fDm.SetFloatSeparator(sep);
}

void TfMain::SaveFolderChanged() {
    // The folder must take a new file: create one and delete it again.
    const QString dir = edSaveFolder->text();
    // An empty or missing folder counts as not writable.
    bool ok = false;
    if (!dir.isEmpty() && QDir(dir).exists()) {
        // The temporary file is removed when probe goes out of scope at the end of this block.
        QTemporaryFile probe(QDir(dir).filePath(QStringLiteral("TemporaryFile.deleteme")));
        probe.setAutoRemove(true);
        ok = probe.open();
    }
    // Grey marks a writable folder and red one that is not; the "writable" property keeps the
    // result for other code.
    edSaveFolder->setStyleSheet(ok ? QStringLiteral("background: #e8e8e8;")
                                   : QStringLiteral("background: #ff9090;"));
    edSaveFolder->setProperty("writable", ok);
}

// --- Info tab buttons ------------------------------------------------------------------------

void TfMain::SetViewer(TViewerLink* viewer) {
    fViewer = viewer;
    // A null viewer disables both ways of opening it; main passes null before the viewer is
    // destroyed.
    btnShowData->setEnabled(viewer != nullptr);
    acShowViewer->setEnabled(viewer != nullptr);
}

void TfMain::ShowData() {
    // The thread is held while the viewer is open and released afterwards on every path.
    if (fTh) fTh->SetStop(true);
    std::string folder = edSaveFolder->text().toStdString();
    // A name with a dot, no colon and no leading '/' is taken as relative to fDlfName; "./data"
    // becomes fDlfName + "./data".
    if (folder.find('.') != std::string::npos && folder.find(':') == std::string::npos &&
        (folder.empty() || folder.front() != '/'))
        folder = fDlfName + folder;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        Tell(Q(Fmt("The directory %s doesnt exists, please select correct save directory in the "
                   "options dialog",
                   folder.c_str())));
    } else if (fViewer) {
        TViewerRequest req;
        req.DateTimeFormat = edDateTimeFormat->text().toStdString();
        req.CalibPlus = fIni->CalibPlus;
        req.FileViewer = true;
        req.ShowCalib = fIni->BetaFeatures;
        req.SaveFolder = folder;
        req.Modal = true;
        req.Parser = fSh.get();
        req.DecimalSeparator = fDm.FloatSeparator();
        // The viewer returns its calibration choice, which is kept for the next opening.
        fIni->CalibPlus = fViewer->Show(req);
    }
    if (fTh) fTh->SetStop(false);
}

void TfMain::ReadAgain() {
    if (!fTh) return;
    // Forgetting the last serial lets the same device be read again, as the status line says.
    fTh->ClearOldSerial();
    fTh->SetDevState(tHead);
    SetStatusLine(Tr("Duplicity allowed"));
    btnReadAgain->hide();
}

// --- Keyboard ---------------------------------------------------------------------------------

void TfMain::SwitchTab() {
    // From any tab other than Info, this goes to Info.
    pageStates->setCurrentWidget(pageStates->currentWidget() == tabInfo ? tabOptions : tabInfo);
}

void TfMain::EscPressed() {
    // Esc restarts the loop, ends the tab flash, stops the start timer and marks validation as
    // broken, each only where it exists.
    if (fTh) fTh->RestartLoop();
    // The restart drops a flash request that has not begun.
    TabFlashEnded(true);
    if (fStartTimer) fStartTimer->stop();
    if (fValidation) fValidation->Broken();
}

bool TfMain::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() != QEvent::KeyPress) return QMainWindow::eventFilter(watched, e);
    auto* w = qobject_cast<QWidget*>(watched);
    // Only keys meant for this window; a dialog keeps its own Esc.
    if (!w || w->window() != this) return QMainWindow::eventFilter(watched, e);
    const auto* k = static_cast<QKeyEvent*>(e);
    if (k->key() == Qt::Key_Escape && k->modifiers() == Qt::NoModifier) {
        EscPressed();
        return true;
    }
    // K with or without Shift counts; Ctrl+K and Alt+K pass on, because the mask keeps those
    // modifiers.
    if (k->key() == Qt::Key_K && (k->modifiers() & ~Qt::ShiftModifier) == Qt::NoModifier) {
        // Typing into a field is not a command.
        if (qobject_cast<QLineEdit*>(w) || qobject_cast<QAbstractSpinBox*>(w) ||
            (qobject_cast<QComboBox*>(w) && static_cast<QComboBox*>(w)->isEditable()))
            return QMainWindow::eventFilter(watched, e);
        // The key is consumed even when there is no thread.
        if (fTh) fTh->SetTerminateNip(true);
        return true;
    }
    return QMainWindow::eventFilter(watched, e);
}

// --- Other processes --------------------------------------------------------------------------

void TfMain::HandleInstanceMessage(const TInstanceMessage& m) {
    switch (m.kind) {
    case TInstanceMessage::mQuit:
        EndApplication();
        break;
    case TInstanceMessage::mShow:
        // Setting a flag on a shown window hides it, so showNormal must follow to show it again.
        setWindowFlag(Qt::WindowStaysOnTopHint, true);
        showNormal();
        raise();
        activateWindow();
        break;
    case TInstanceMessage::mCopyData: {
        const QString text = QString::fromUtf8(m.data);
        // This shows the length in bytes of the received data, then its text.
        Tell(QStringLiteral("Zprava delka: %1 :%2").arg(m.data.size()).arg(text));
        break;
    }
    }
}

// --- Language ---------------------------------------------------------------------------------

void TfMain::Retranslate() {
    fTexts.Retranslate();
    // Relabelling keeps the items' order, and the chosen index is put back afterwards.
    const int at = cbpMode->currentIndex();
    const int count = cbpMode->count();
    static const char* kItems[7] = {
        "Basic", "Meteo", "Smart", "Intensive", "Experiment", "Hour", "Experiment-Kelmor"};
    for (int i = 0; i < count && i < 7; ++i)
        cbpMode->setItemText(i, Tr(kItems[i]));
    cbpMode->setCurrentIndex(at);
    // The label uses the same 1-based position as ShowInterval.
    labInterval->setText(Tr(IntervalText(at + 1)));
    fBookmark->Retranslate();
    fVersion->Retranslate();
    // The viewer follows the main window's language.
    if (fViewer) fViewer->SetLanguage(Language());
}

void TfMain::SetCzech() {
    // The language must be set before Retranslate so the texts come out in it.
    SetLanguage("cs");
    Retranslate();
}

void TfMain::SetChina() {
    SetLanguage("zh");
    Retranslate();
}

void TfMain::SetChosenLanguage(const std::string& code) {
    SetLanguage(code);
    Retranslate();
}

} // namespace nuvar
