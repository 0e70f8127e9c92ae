// TfMain: the "Flash firmware" tab, and the update and flashing buttons of Options ("Check for
// update", "Flash QDX adapter", "Flash QLR") over the engine's firmware functions and the
// update checks.
#include "app/main_window.h"

#include "app/qstr.h"
#include "app/tab_about.h"
#include "core/decode.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/engine_format.h"
#include "engine/firmware.h"
#include "store/tool_tabs.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <filesystem>

#ifndef NUVAR_VERSION_MAJOR
#define NUVAR_VERSION_MAJOR 0
#define NUVAR_VERSION_MINOR 1
#endif

namespace nuvar {

namespace fs = std::filesystem;

namespace {

// Resolves a listed firmware file through Paths::InAppFolder to an absolute, lexically normalised
// path. If making the path absolute fails, the InAppFolder result is used as it is.
std::string AbsoluteFirmwarePath(const std::string& listed) {
    std::error_code ec;
    const fs::path p = fs::absolute(Paths::InAppFolder(listed), ec);
    return ec ? Paths::InAppFolder(listed) : p.lexically_normal().string();
}

} // namespace

// The page is created without a parent and returned, so the caller has to place it in a widget
// that owns it. Changing the list's entry refreshes the title label through ShowFirmwareTitle.
QWidget* TfMain::BuildFirmwareTab() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("tabFirmware"));
    auto* v = new QVBoxLayout(page);
    auto* caption = new QLabel(page);
    fTexts.Text(caption, "Logger firmware file");
    v->addWidget(caption);
    auto* row = new QHBoxLayout;
    cbFirmwareFile = new QComboBox(page);
    cbFirmwareFile->setObjectName(QStringLiteral("cbFirmwareFile"));
    // Long paths: the list grows with the window and shows the file name's end.
    cbFirmwareFile->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    cbFirmwareFile->setMinimumContentsLength(30);
    auto* browse = new QPushButton(QStringLiteral("..."), page);
    browse->setObjectName(QStringLiteral("btnFirmwareBrowse"));
    browse->setMaximumWidth(32);
    row->addWidget(cbFirmwareFile, 1);
    row->addWidget(browse);
    v->addLayout(row);
    labFirmwareVersion = new QLabel(page);
    labFirmwareVersion->setObjectName(QStringLiteral("labFirmwareVersion"));
    QFont f = labFirmwareVersion->font();
    f.setPointSize(11);
    f.setBold(true);
    labFirmwareVersion->setFont(f);
    labFirmwareVersion->setTextInteractionFlags(Qt::TextSelectableByMouse);
    labFirmwareVersion->setWordWrap(true);
    v->addWidget(labFirmwareVersion);
    auto* flashRow = new QHBoxLayout;
    btnFlashQlrFile = new QPushButton(page);
    btnFlashQlrFile->setObjectName(QStringLiteral("btnFlashQlrFile"));
    fTexts.Text(btnFlashQlrFile, "Flash QLR");
    btnFlashQlrFile->setMinimumWidth(120);
    barFirmware = new QProgressBar(page);
    barFirmware->setObjectName(QStringLiteral("barFirmware"));
    barFirmware->setRange(0, 100);
    barFirmware->setValue(0);
    flashRow->addWidget(btnFlashQlrFile);
    flashRow->addWidget(barFirmware, 1);
    v->addLayout(flashRow);
    memFirmware = new QTextEdit(page);
    memFirmware->setObjectName(QStringLiteral("memFirmware"));
    memFirmware->setReadOnly(true);
    v->addWidget(memFirmware, 1);
    connect(browse, &QPushButton::clicked, this, [this] { ChooseFirmwareFile(); });
    connect(cbFirmwareFile, &QComboBox::currentIndexChanged, this, [this] { ShowFirmwareTitle(); });
    connect(btnFlashQlrFile, &QPushButton::clicked, this, [this] { FlashFileClicked(); });
    return page;
}

void TfMain::FillFirmwareHistory() {
    // Blocks the list's signals so that clearing and refilling do not run ShowFirmwareTitle for
    // every item. It runs once at the end instead.
    const QSignalBlocker block(cbFirmwareFile);
    cbFirmwareFile->clear();
    // An empty history is seeded with the settings' current file, and that first entry is shown
    // through Paths::InAppFolder. When the history is not empty, the stored entries are shown
    // unchanged.
    if (fIni->Atx.empty()) {
        fIni->Atx.push_back(fIni->Ascii1);
        cbFirmwareFile->addItem(Q(Paths::InAppFolder(fIni->Ascii1)));
    } else {
        for (const auto& f : fIni->Atx)
            cbFirmwareFile->addItem(Q(f));
    }
    cbFirmwareFile->setCurrentIndex(0);
    ShowFirmwareTitle();
}

void TfMain::ShowFirmwareTitle() {
    const std::string listed = cbFirmwareFile->currentText().toStdString();
    // An empty list entry shows no title instead of reading a file.
    labFirmwareVersion->setText(listed.empty() ? QString()
                                               : Q(FirmwareFileTitle(Paths::InAppFolder(listed))));
}

void TfMain::ChooseFirmwareFile() {
    // The dialog opens in the folder of the last chosen file. If that folder no longer exists, the
    // empty start leaves the folder to the dialog.
    QString start = QFileInfo(Q(Paths::InAppFolder(fIni->Ascii1))).absolutePath();
    if (!QDir(start).exists()) start.clear();
    QElapsedTimer open;
    open.start();
    const QString file = QFileDialog::getOpenFileName(this, Tr("Flash firmware"), start);
    // The dialog's open time is logged even when the dialog is cancelled, before the empty-result
    // return.
    AddMemo(Q(Fmt("opening file %s took %d ms", file.toStdString().c_str(),
                  static_cast<int>(open.elapsed()))));
    if (file.isEmpty()) return;
    // The chosen file becomes the current one, is pushed into the history with the kHistoryCount
    // limit and is saved. A failed save only writes the error to the memo.
    fIni->Ascii1 = file.toStdString();
    PushFirmwareHistory(fIni->Atx, fIni->Ascii1, TIniLoad::kHistoryCount);
    FillFirmwareHistory();
    if (!fIni->SaveIni()) AddMemo(Q(fIni->LastError()));
}

void TfMain::FirmwareLog(const QString& html) {
    memFirmware->append(html);
    // Keeps the newest line in view.
    memFirmware->verticalScrollBar()->setValue(memFirmware->verticalScrollBar()->maximum());
}

void TfMain::FlashFileClicked() {
    // Ignored while a flash is running or before the engine thread exists.
    if (fMode == TWindowMode::Flashing || !fTh) return;
    const std::string listed = cbFirmwareFile->currentText().toStdString();
    const std::string path = AbsoluteFirmwarePath(listed);
    // A file that fails its checks is refused here: nothing of it reaches the logger.
    const TQlrFileCheck check = CheckQlrFirmwareFile(path);
    if (!check.ok) {
        FirmwareLog(QStringLiteral("<span style='color:#c00000'>%1: %2</span>")
                        .arg(Q(listed).toHtmlEscaped(), Q(check.error).toHtmlEscaped()));
        return;
    }
    // The file check runs before the engine check, so a bad file is reported even when no adapter
    // is connected.
    if (!EngineStarted()) {
        FirmwareLog(Tr("Connect the adapter !!!"));
        return;
    }
    // If SetMode refuses the switch, nothing else happens: the history, the settings and the stall
    // watch are left untouched.
    if (!SetMode(TWindowMode::Flashing)) return;
    PushFirmwareHistory(fIni->Atx, listed, TIniLoad::kHistoryCount);
    FillFirmwareHistory();
    fFlashTitle = FirmwareFileTitle(path);
    fFlashTotal = 0;
    btnFlashQlrFile->setEnabled(false);
    barFirmware->setValue(0);
    // The stall watch is created once and reused by later flashes, polling every 250 ms.
    if (!fFlashWatch) {
        fFlashWatch = new QTimer(this);
        fFlashWatch->setInterval(250);
        connect(fFlashWatch, &QTimer::timeout, this, [this] {
            // Only a transfer that has begun can stall; before it the loop waits for a logger.
            if (fMode != TWindowMode::Flashing || fFlashTotal <= 0 || !fTh) return;
            if (std::chrono::steady_clock::now() - fFlashSeen <
                std::chrono::milliseconds(fEnv.FlashStallMs))
                return;
            FirmwareLog(QStringLiteral("<span style='color:#c00000'>%1</span>")
                            .arg(Tr("No answer from the logger: flashing stopped")));
            // Asks the engine thread to stop the transfer. Resetting fFlashSeen stops the message
            // from repeating on every tick until a further full stall period has passed.
            fTh->SetTerminateNip(true);
            fFlashSeen = std::chrono::steady_clock::now();
        });
    }
    fFlashSeen = std::chrono::steady_clock::now();
    fFlashWatch->start();
    // The settings loop flashes on the engine's own thread, with this file for any logger;
    // the settings file's names come back when it is done.
    TThrSettings s = fTh->Settings();
    s.QlrFirmware = s.Qlr3Firmware = s.T97Firmware = path;
    s.FlashFirmware = true;
    fTh->SetSettings(s);
    // The loop type and the tTerminated state are set only when a different loop is running. A
    // loop that is already ltOption keeps its state.
    if (fTh->LoopType() != ltOption) {
        fTh->SetLoopType(ltOption);
        fTh->SetDevState(tTerminated);
    }
    fTh->SetForceQLRFw(true);
    labUpdateMsg->setText(Tr("Flashing QLR"));
    FirmwareLog(Tr("Contact QLR sensor with QDX adapter, please !"));
}

void TfMain::TabFlashProgress(int32_t value) {
    // Every progress event, whatever its value, counts as a sign of life for the stall watch.
    fFlashSeen = std::chrono::steady_clock::now();
    // The value encodes the transfer state. Zero or more is progress, clamped to the bar's
    // maximum, and -1 is the end. Any other negative number announces the total: -480 sets the
    // maximum and fFlashTotal to 480, which arms the stall watch.
    if (value >= 0) {
        barFirmware->setValue(std::min(value, barFirmware->maximum()));
    } else if (value == -1) {
        FirmwareLog(QStringLiteral("<b>FINISHED !!!</b>"));
        FirmwareLog(QStringLiteral("<span style='color:#1a7a1a'>%1</span>")
                        .arg(Q(fFlashTitle).toHtmlEscaped()));
        barFirmware->setValue(0);
    } else {
        barFirmware->setValue(0);
        barFirmware->setMaximum(-value);
        fFlashTotal = -value;
        FirmwareLog(QStringLiteral("<span style='color:#c00000'>%1</span>")
                        .arg(Q(fFlashTitle).toHtmlEscaped()));
    }
}

void TfMain::TabFlashEnded(bool cancelled) {
    // Acts once per flash, because any later call finds the mode already out of Flashing.
    if (fMode != TWindowMode::Flashing) return;
    SetMode(TWindowMode::Waiting);
    if (fFlashWatch) fFlashWatch->stop();
    btnFlashQlrFile->setEnabled(true);
    if (fTh) {
        TThrSettings s = fTh->Settings();
        // Restores the firmware names from the settings file and ForceQLRFw from the Options check
        // box, which undoes the overrides FlashFileClicked set.
        ApplyFirmwareSettings(*fIni, s);
        s.ForceQLRFw = cbForceQlr->isChecked();
        fTh->SetSettings(s);
    }
    if (cancelled) {
        FirmwareLog(QStringLiteral("<span style='color:#c00000'>%1</span>")
                        .arg(Tr("Flashing cancelled").toHtmlEscaped()));
        labUpdateMsg->setText(Tr("Flashing cancelled"));
        return;
    }
    // A transfer that began and left no error. (Its last progress value may be one of those
    // a full event queue drops.)
    const std::string error = fTh ? fTh->FirmwareError() : std::string();
    // Success needs an announced total (fFlashTotal > 0) and an empty engine error. A flash that
    // ended before any total arrived counts as failed with the generic "Flash err".
    const bool ok = fFlashTotal > 0 && error.empty();
    barFirmware->setValue(0);
    if (ok) {
        FirmwareLog(QStringLiteral("<b>FINISHED !!!</b>"));
        FirmwareLog(QStringLiteral("<span style='color:#1a7a1a'>%1</span>")
                        .arg(Q(fFlashTitle).toHtmlEscaped()));
        labUpdateMsg->setText(Tr("Flash finished"));
    } else {
        const QString why = error.empty() ? Tr("Flash err") : Q(error);
        FirmwareLog(QStringLiteral("<span style='color:#c00000'>%1<br>%2</span>")
                        .arg(Q(fFlashTitle).toHtmlEscaped(), why.toHtmlEscaped()));
        labUpdateMsg->setText(why);
    }
}

void TfMain::ShowLocalFirmware() {
    labUpdateMsg->setText(QStringLiteral("_____________"));
    // The file shown depends on the kind of the last logger read: Qlr3Firmware for dNuvar3 and
    // QlrFirmware for any other kind.
    const std::string file = fLastKind == dNuvar3 ? fIni->Qlr3Firmware : fIni->QlrFirmware;
    RFirmware local;
    try {
        ReadFirmwareHeaderLine(Paths::InAppFolder(file), local);
        labQLR->setText(QStringLiteral("%1.%2").arg(local.Fw).arg(local.Sub));
    } catch (const std::exception&) {
        labQLR->setText(Q(Fmt("File %s doesnt exists", file.c_str())));
    }
}

// --- Update checks and the flashing buttons of Options ------------------------------------------

void TfMain::UpdateText(TUpdateView view, const std::string& text) {
    // Views that have a label only pick it here and are written and repainted below. The other
    // views act directly and leave label null. uvWizard shares the update message label, and uvLog
    // does nothing.
    QLabel* label = nullptr;
    switch (view) {
    case uvUpdateMsg:
    case uvWizard:
        label = labUpdateMsg;
        break;
    case uvQlr:
        label = labQLR;
        break;
    case uvQlrWeb:
        label = labQlrWeb;
        break;
    case uvQdxWeb:
        label = labQdxWeb;
        break;
    case uvStatus:
        SetStatusLine(Q(text));
        break;
    case uvMemo:
        AddMemo(Q(text));
        break;
    case uvMemoClear:
        memQQ->clear();
        break;
    case uvBox:
        Tell(Q(text));
        break;
    case uvCaption:
        setWindowTitle(Q(text));
        break;
    case uvAbout:
        tabAbout->memAbout->appendPlainText(Q(text));
        break;
    case uvLog:
        break;
    }
    if (label) {
        label->setText(Q(text));
        // The downloads block this thread: the text is painted before the next one starts.
        label->repaint();
    }
}

bool TfMain::CheckFirmwareUpdates(bool wizard) {
    // Refuses a second check while one is running, and refuses any switch the mode rules forbid.
    // The mode in force is saved so it can be restored afterwards.
    if (fMode == TWindowMode::Updating || !ModeMayChange(fMode, TWindowMode::Updating))
        return false;
    fModeBeforeUpdate = fMode;
    SetMode(TWindowMode::Updating);
    TUpdateCheck check(TUpdateSettings::FromIni(*fIni));
    // Only a system locale in China picks tChina, and every other territory uses tEurope.
    fCountry = QLocale::system().territory() == QLocale::China ? tChina : tEurope;
    check.Country = fCountry;
    // The check reports through these callbacks: texts go to UpdateText, the wizard to
    // RunUpdateWizard and yes/no questions to Ask.
    check.OnText = [this](TUpdateView view, const std::string& text) { UpdateText(view, text); };
    check.OnWizard = [this] { RunUpdateWizard(); };
    check.OnAsk = [this](const std::string& title, const std::string& text) {
        return Ask(Q(title), Q(text));
    };
    bool ok = false;
    try {
        ok = check.CheckFirmware(wizard);
    } catch (const std::exception& e) {
        Tell(Q(e.what()));
    }
    // A question of the check may have let the window close or a download start meanwhile.
    if (fMode == TWindowMode::Updating) SetMode(fModeBeforeUpdate);
    return ok;
}

void TfMain::CheckForUpdateClicked() {
    // The button stays hidden for the whole blocking check. A start timer is paused and restarted
    // only if it was active before.
    btnCheckUpdate->hide();
    const bool timer = fStartTimer && fStartTimer->isActive();
    if (timer) fStartTimer->stop();
    CheckFirmwareUpdates(true);
    btnCheckUpdate->show();
    if (timer) fStartTimer->start();
}

void TfMain::RunUpdateWizard() {
    // Built from the version macros, for example "0.1", and passed to TUpdater as the current
    // version.
    const std::string current =
        std::to_string(NUVAR_VERSION_MAJOR) + "." + std::to_string(NUVAR_VERSION_MINOR);
    if (!Ask(Tr("Check for update"),
             Tr("Press start to start checking for available application updates ...")))
        return;
    TUpdater updater(fIni->UpdatePath, current);
    updater.OnText = [this](TUpdateView view, const std::string& text) {
        // Only wizard texts are passed on, and they are shown in the update message label.
        if (view == uvWizard) UpdateText(uvUpdateMsg, text);
    };
    // Only usNewVersion goes on to the install question. Any state other than the three named ones
    // is reported as a connection failure, together with the updater's last error.
    switch (updater.Check()) {
    case TUpdaterState::usActual:
        Tell(Tr("nuvar.exe is actual"));
        return;
    case TUpdaterState::usNewVersion:
        break;
    case TUpdaterState::usNoFiles:
        Tell(Tr("No files found for update"));
        return;
    default:
        Tell(Tr("Could not connect to update server or") + QLatin1Char('\n') +
             Tr("no update found on server ...") + QLatin1Char('\n') + Q(updater.LastError()));
        return;
    }
    const TUpdateDescriptor& d = updater.Descriptor();
    QString text = Tr("New version available.") + QLatin1Char('\n') + Tr("Current version") +
                   QStringLiteral(": ") + Q(current) + QLatin1Char('\n') + Tr("New version") +
                   QStringLiteral(": ") + Q(d.version);
    // Release notes, when there are any, are listed one per line.
    if (!d.notes.empty()) {
        text += QLatin1Char('\n') + Tr("What's new") + QLatin1Char(':');
        for (const auto& n : d.notes)
            text += QLatin1Char('\n') + Q(n);
    }
    if (!Ask(Tr("New version found"),
             text + QStringLiteral("\n\n") + Tr("Get update") + QStringLiteral(" ?")))
        return;
    if (updater.Install() == TUpdaterState::usCompleted)
        Tell(Tr("Update completed ...") + QLatin1Char('\n') +
             Tr("Press restart to start the updated application."));
    else
        Tell(Tr("Failed to download updates") + QLatin1Char('\n') + Q(updater.LastError()));
}

void TfMain::FlashQdxClicked() {
    labUpdateMsg->show();
    // Unless ForceFlashQDX is set, a non-wizard update check runs first. The QDX flag is set
    // afterwards whatever the check returned, as long as the engine thread exists.
    if (!fIni->ForceFlashQDX) CheckFirmwareUpdates(false);
    if (!fTh) return;
    fTh->SetForceQDXFw(true);
    labUpdateMsg->setText(Tr("Flashing QDX"));
}

void TfMain::FlashQlrClicked() {
    if (!fTh) return;
    // The settings loop flashes nothing while flashing is switched off: say so rather than
    // wait for ever.
    if (!fIni->FlashFirmware) {
        labUpdateMsg->setText(
            Tr("Firmware update is disabled, set flashfirmware=1 in the settings"));
        return;
    }
    fTh->SetForceQLRFw(true);
    labUpdateMsg->setText(Tr("Flashing QLR"));
}

} // namespace nuvar
