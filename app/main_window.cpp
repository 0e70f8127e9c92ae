// TfMain: creation, tabs, start, engine binding and closing.
#include "app/main_window.h"

#include "app/bookmark_dialog.h"
#include "app/instance.h"
#include "app/pictures.h"
#include "app/qstr.h"
#include "app/signal_strip.h"
#include "app/tab_about.h"
#include "app/tab_common.h"
#include "app/tab_nbiot.h"
#include "app/tab_test.h"
#include "app/tab_today.h"
#include "app/tab_tools.h"
#include "app/tab_utility.h"
#include "app/version_window.h"
#include "app/viewer_link.h"
#include "core/datetime.h"
#include "core/decode.h"
#include "core/format.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/trace.h"
#include "engine/engine_format.h"
#include "engine/session.h"
#include "link/link.h"
#include "link/sim_transport.h"
#include "link/tau_firmware.h"
#include "sim/sim_bus.h"
#include "store/tool_tabs.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateEdit>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <qcustomplot.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace nuvar {

namespace fs = std::filesystem;

namespace {

// Builds and runs the logger tool's main window. The constructor builds every tab and control,
// loads the ini settings into them, creates the measurement engine with its bounded queues and the
// host that drains them, and arms the start, clock, drain and status-hold timers. The first show
// fires the start, which checks the firmware files and starts the engine loop. Tab changes then
// switch the engine's loop type, and closing writes the controls back into the ini. Engine threads
// only put into the queues; a notification posts kDrainEvent, registered once here, so that
// draining happens on this thread.
const QEvent::Type kDrainEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// Product name used as the message box title, in the window caption and in the safe-mode title.
constexpr const char* kProduct = "nuvar";

} // namespace

// The order of steps matters: the UI is built first because settings are loaded into its controls,
// the ini exists before the tabs and the engine read it, and the engine exists before the Utility
// and NBIOT tabs are handed it.
TfMain::TfMain(Tdmd& dm, TAppEnv env, QWidget* parent)
    : QMainWindow(parent), fDm(dm), fEnv(std::move(env)) {
    setObjectName(QStringLiteral("fMain"));
    // Data folder; PrepareFolders puts a relative save folder and the fw folder under it by plain
    // string concatenation.
    fDlfName = Paths::DataDir();
    BuildUi();

    // The settings.
    fIni = fEnv.IniFile.empty() ? std::make_unique<TIniLoad>()
                                : std::make_unique<TIniLoad>(fEnv.IniFile);
    tabTools->SetIni(fIni.get());
    tsUtils->SetIni(fIni.get());
    // Only "." or "," is accepted. Any other value, such as ";" or an empty string, is reported
    // and replaced by "." before the data module and the edit box receive it.
    if (fIni->FloatSeparator != "." && fIni->FloatSeparator != ",") {
        Tell(Tr("suspect float number separator: ") + Q(fIni->FloatSeparator));
        fIni->FloatSeparator.assign(1, '.');
    }
    fDm.SetFloatSeparator(fIni->FloatSeparator);
    edSeparator->setText(Q(fIni->FloatSeparator));
    edTrace->setText(Q(fIni->Trace));
    // Runs after edTrace has the value, so the trace target shown and the one started agree.
    ApplyTrace();

    // Chooses China when the system locale's territory is China and Europe for every other
    // territory.
    fCountry = QLocale::system().territory() == QLocale::China ? tChina : tEurope;

    // CreateEngine reads fIni for the COM port and the link choice, and writes StBar[5], so both
    // the ini and BuildUi must come first.
    CreateEngine();
    tsUtils->SetEngine(fTh.get());
    tabNBIOT->SetEngine(fTh.get());

    fDm.SetFileMask(fIni->FileMask);
    fDm.SetDateTimeFormat(fIni->DateTimeFormat);
    fDm.SetDateTimeFormatKelmor(fIni->DateTimeFormatKelmor);

    ControlsFromSettings();
    PrepareFolders();
    UpdateCaption();

    // Utility tab.
    tsUtils->ShowSettings();
    // The ini interval is read before the Utility tab may start; only the three values tested
    // below change the engine's count, and any other value keeps the count EngineSettingsFromIni
    // gave.
    const int w = fIni->ShamraW;
    tabTools->ShowCoefficients();
    // With Orvin set, the Utility tab is shown, made current and started; without it the tab is
    // hidden and Info is current.
    if (fIni->Orvin) {
        pageStates->setTabVisible(pageStates->indexOf(tsUtils), true);
        pageStates->setCurrentWidget(tsUtils);
        tsUtils->Start();
    } else {
        pageStates->setTabVisible(pageStates->indexOf(tsUtils), false);
        pageStates->setCurrentWidget(tabInfo);
    }
    // After the monitoring run's start: the interval of the settings decides the engine's count.
    if (w == 15 || w == 60 || w == 120) {
        TThrSettings s = fTh->Settings();
        // An interval of 15 maps to a count of 1, while 60 and 120 pass through as counts of 60
        // and 120.
        s.ShamraCount = w == 15 ? 1 : w;
        fTh->SetSettings(s);
    }
    // The Flash firmware tab is shown only when the ini's TabFirmware flag is set.
    pageStates->setTabVisible(pageStates->indexOf(tabFirmware), fIni->TabFirmware);
    FillFirmwareHistory();
    ShowSupportButton();

    // Single shot: showEvent arms it on the first show, and StartNow stops it and starts at once,
    // so the start runs once either way.
    fStartTimer = new QTimer(this);
    fStartTimer->setSingleShot(true);
    fStartTimer->setInterval(fEnv.StartDelayMs);
    connect(fStartTimer, &QTimer::timeout, this, [this] { StartTimerFired(); });
    // Clocks that a technician can read at a glance.
    fClockTimer = new QTimer(this);
    // One second, so the clocks in the status bar and the Info tab tick with the seconds.
    fClockTimer->setInterval(1000);
    connect(fClockTimer, &QTimer::timeout, this, [this] { UpdateClocks(); });
    fClockTimer->start();
    // The host's own check for a confirmation lost with an overflowing event queue needs a
    // poll now and then even when nothing is queued.
    fDrainTimer = new QTimer(this);
    // Calls the same DrainQueues as the drain event; DrainQueues' own fDraining guard keeps a poll
    // and an event from overlapping.
    fDrainTimer->setInterval(250);
    connect(fDrainTimer, &QTimer::timeout, this, [this] { DrainQueues(); });
    fDrainTimer->start();
    // When the hold ends, a status line flagged as pending during the hold is shown through
    // SetStatusLine; with nothing pending the line stays as it is.
    fHoldTimer = new QTimer(this);
    fHoldTimer->setSingleShot(true);
    connect(fHoldTimer, &QTimer::timeout, this, [this] {
        fStatusHeld = false;
        if (fStatusPending) {
            fStatusPending = false;
            SetStatusLine(fHeldStatus);
        }
    });

    // Installed on the application, so this window's eventFilter sees the events of every object;
    // the destructor removes it before anything else.
    qApp->installEventFilter(this);
    // From here on, the handlers that skip while setting up (EngineUpdate, the date handler,
    // TabChanged) take effect.
    fSettingUp = false;
    UpdateClocks();
}

// Removes the filter first so no event reaches a window being destroyed. Closing saves the state
// when closeEvent has not already done so, and clearing the notify callbacks keeps a late put from
// the engine from posting an event to this object.
TfMain::~TfMain() {
    qApp->removeEventFilter(this);
    Closing();
    if (fMainQueue) fMainQueue->SetNotify({});
    if (fBarQueue) fBarQueue->SetNotify({});
}

// ModeMayChange decides whether the transition is allowed; a refused change leaves fMode as it was
// and returns false.
bool TfMain::SetMode(TWindowMode mode) {
    if (!ModeMayChange(fMode, mode)) return false;
    fMode = mode;
    return true;
}

// While Updating, the mode held before the update decides. The engine counts as started in every
// mode but Starting, so a window that went from Starting into Updating still reports false.
bool TfMain::EngineStarted() const {
    const TWindowMode m = fMode == TWindowMode::Updating ? fModeBeforeUpdate : fMode;
    return m != TWindowMode::Starting;
}

// An Ask hook supplied by the environment answers instead of the modal box; from the box, only Yes
// gives true and any other answer, including closing it, gives false.
bool TfMain::Ask(const QString& title, const QString& text) {
    if (fEnv.Ask) return fEnv.Ask(title, text);
    return QMessageBox::question(this, title, text, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

// A failed start of the trace is only reported through Tell; the program carries on without it.
void TfMain::ApplyTrace() {
    if (std::string error; !StartTrace({}, fIni->Trace, &error)) Tell(Q(error));
}

// A Tell hook supplied by the environment replaces the information box, whose title is the product
// name.
void TfMain::Tell(const QString& text) {
    if (fEnv.Tell) {
        fEnv.Tell(text);
        return;
    }
    QMessageBox::information(this, Q(kProduct), text);
}

// --- Building the window ----------------------------------------------------------------------

void TfMain::BuildUi() {
    // The window icon is rendered from the SVG resource at 64 by 64 pixels.
    setWindowIcon(QIcon(RenderPicture(QStringLiteral(":/pictures/nuvar.svg"), QSize(64, 64))));
    auto* central = new QWidget(this);
    auto* v = new QVBoxLayout(central);
    v->setContentsMargins(6, 6, 6, 2);
    // Every tab lives in pageStates; the progress bar below it runs from 0 to 100 and shows no
    // text until a format is set.
    pageStates = new QTabWidget(central);
    pageStates->setObjectName(QStringLiteral("pageStates"));
    v->addWidget(pageStates, 1);
    proBar = new QProgressBar(central);
    proBar->setObjectName(QStringLiteral("proBar"));
    proBar->setRange(0, 100);
    proBar->setValue(0);
    proBar->setTextVisible(true);
    proBar->setFormat(QString());
    proBar->setMinimumHeight(22);
    v->addWidget(proBar);
    setCentralWidget(central);

    tabInfo = BuildInfoTab();
    tabOptions = BuildOptionsTab();
    tabTools = new TTabTools(fDm, fTexts);
    connect(tabTools, &TTabTools::Memo, this, [this](const QString& line) { AddMemo(line); });
    tabFirmware = BuildFirmwareTab();
    tabNBIOT = new TTabNbiot(fDm, fTexts);
    connect(tabNBIOT, &TTabNbiot::Memo, this, [this](const QString& line) { AddMemo(line); });
    connect(tabNBIOT, &TTabNbiot::ScheduleChosen, this, [this](double start, double stop) {
        EngineUpdate([start, stop](TThrSettings& s) {
            s.DateFrom = static_cast<int32_t>(start);
            s.DateInto = static_cast<int32_t>(stop);
        });
    });
    tsUtils = new TTabUtility(fCal, fTexts);
    connect(tsUtils, &TTabUtility::Ticked, this, [this] { UpdateClocks(); });
    connect(tsUtils, &TTabUtility::ShamraCountChosen, this, [this](int count) {
        EngineUpdate([count](TThrSettings& s) { s.ShamraCount = count; });
    });
    connect(tsUtils, &TTabUtility::TemperatureChosen, this,
            [this](bool on) { EngineUpdate([on](TThrSettings& s) { s.ShamraTemperature = on; }); });
    tabTesty = new TTabTest(fTexts);
    tabAbout = new TTabAbout(fTexts);
    connect(tabAbout, &TTabAbout::LanguageChosen, this,
            [this](const QString& code) { SetChosenLanguage(code.toStdString()); });
    // Tabs are added with empty titles and fTexts.Tab then gives each its translated title, so the
    // order of this list is the order the tabs appear in.
    for (QWidget* page : {tabInfo, tabOptions, static_cast<QWidget*>(tabTools), tabFirmware,
                          static_cast<QWidget*>(tabNBIOT), static_cast<QWidget*>(tsUtils),
                          static_cast<QWidget*>(tabTesty), static_cast<QWidget*>(tabAbout)})
        pageStates->addTab(page, QString());
    fTexts.Tab(pageStates, tabInfo, "Info");
    fTexts.Tab(pageStates, tabOptions, "Options");
    fTexts.Tab(pageStates, tabTools, "Tools");
    fTexts.Tab(pageStates, tabFirmware, "Flash firmware");
    fTexts.Tab(pageStates, tabNBIOT, "NBIOT");
    fTexts.Tab(pageStates, tsUtils, "Utility");
    fTexts.Tab(pageStates, tabTesty, "tabTesty");
    fTexts.Tab(pageStates, tabAbout, "About");
    // Built after the other tabs and inserted just before About, so Today sits between the test
    // tab and About.
    tabToday = new TTabToday(pageStates);
    pageStates->insertTab(pageStates->indexOf(tabAbout), tabToday, QString());
    fTexts.Tab(pageStates, tabToday, "Today");
    // The NBIOT and test tabs start hidden; ControlsFromSettings shows them according to F97 and
    // FormatTest.
    pageStates->setTabVisible(pageStates->indexOf(tabNBIOT), false);
    pageStates->setTabVisible(pageStates->indexOf(tabTesty), false);
    // Every switch goes through TabChanged, which compares the new page with fPrevTab.
    connect(pageStates, &QTabWidget::currentChanged, this, [this](int i) { TabChanged(i); });
    // The first tab added, Info, counts as the previous tab for the first switch.
    fPrevTab = pageStates->currentWidget();

    // The status bar's six panels: engine texts, heartbeat, local and UTC clocks, the link.
    const int widths[6] = {170, 190, 18, 90, 150, 90};
    // StBar's index is the panel number: only panel 1 gets stretch 1 and takes the spare width,
    // panel 2 is narrow and centred, and CreateEngine writes the link text into StBar[5].
    for (int i = 0; i < 6; ++i) {
        auto* l = new QLabel(this);
        l->setObjectName(QStringLiteral("StBar%1").arg(i));
        l->setMinimumWidth(widths[i]);
        if (i == 2) l->setAlignment(Qt::AlignCenter);
        statusBar()->addWidget(l, i == 1 ? 1 : 0);
        StBar.push_back(l);
    }
    // Must run after the options tab is built, because the mode tooltips registered there index
    // fModeButtons.
    BuildActions();

    // The bookmark and version dialogs are created once, with this window as their parent.
    fBookmark = new TfBookmark(this);
    fVersion = new TfVersion(this);
    resize(1000, 760);
}

// Returns the page unparented; BuildUi adds it to pageStates, which takes ownership.
QWidget* TfMain::BuildInfoTab() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("tabInfo"));
    auto* v = new QVBoxLayout(page);

    labMsgSim = new QLabel(page);
    labMsgSim->setObjectName(QStringLiteral("labMsgSim"));
    QFont big = labMsgSim->font();
    big.setPointSize(18);
    big.setBold(true);
    labMsgSim->setFont(big);
    labMsgSim->setStyleSheet(QStringLiteral("color: #800000;"));
    labMsgSim->setWordWrap(true);
    labMsgSim->setMinimumHeight(40);
    // Large dark red text that starts with the no-adapter message.
    fTexts.Text(labMsgSim, "No QDX Adapter !");
    v->addWidget(labMsgSim);

    auto* top = new QHBoxLayout;
    v->addLayout(top, 0);

    // The logger picture with its warning, mode and LED pictures on it.
    auto* art = new QWidget(page);
    art->setObjectName(QStringLiteral("gbQLR"));
    // The pictures sit at absolute positions on this fixed 230 by 290 panel; the two triangles
    // share one corner and the battery and flash warnings share the spot below, so they overlap if
    // both are shown.
    art->setFixedSize(230, 290);
    art->setAutoFillBackground(true);
    imgLogger = new TPicture(QStringLiteral("imgLogger"), QSize(140, 260), art);
    imgLogger->move(45, 15);
    imgLogger->SetSource(QStringLiteral(":/pictures/logger_soil.svg"));
    iTriangle = new TPicture(QStringLiteral("iTriangle"), QSize(56, 56), art);
    iTriangle->move(4, 4);
    iTriangle->SetSource(QStringLiteral(":/pictures/warn_triangle.svg"));
    imgRedTriangle = new TPicture(QStringLiteral("imgRedTriangle"), QSize(56, 56), art);
    imgRedTriangle->move(4, 4);
    imgRedTriangle->SetSource(QStringLiteral(":/pictures/warn_red_triangle.svg"));
    imgDeadBattery = new TPicture(QStringLiteral("imgDeadBattery"), QSize(56, 56), art);
    imgDeadBattery->move(4, 64);
    imgDeadBattery->SetSource(QStringLiteral(":/pictures/warn_dead_battery.svg"));
    imgDeadFlash = new TPicture(QStringLiteral("imgDeadFlash"), QSize(56, 56), art);
    imgDeadFlash->move(4, 64);
    imgDeadFlash->SetSource(QStringLiteral(":/pictures/warn_dead_flash.svg"));
    imgSafe = new TPicture(QStringLiteral("imgSafe"), QSize(56, 56), art);
    imgSafe->move(4, 124);
    imgSafe->SetSource(QStringLiteral(":/pictures/warn_safe.svg"));
    iBulb = new TPicture(QStringLiteral("iBulb"), QSize(48, 48), art);
    iBulb->move(176, 4);
    iBulb->SetSource(QStringLiteral(":/pictures/led_on.svg"));
    shIm = new TPicture(QStringLiteral("shIm"), QSize(76, 76), art);
    shIm->move(150, 206);
    shIm->SetSource(QStringLiteral(":/pictures/mode_changed.svg"));
    imgMode = new TPicture(QStringLiteral("imgMode"), QSize(60, 60), art);
    imgMode->move(158, 214);
    labAD = ValueLabel(art, "labAD", 11);
    labAD->setGeometry(0, 262, 150, 24);
    labAD->setAlignment(Qt::AlignCenter);
    // The warning, LED and mode-changed pictures and the AD label start hidden; the logger picture
    // and imgMode stay visible.
    for (QWidget* w : {static_cast<QWidget*>(iTriangle), static_cast<QWidget*>(imgRedTriangle),
                       static_cast<QWidget*>(imgDeadBattery), static_cast<QWidget*>(imgDeadFlash),
                       static_cast<QWidget*>(imgSafe), static_cast<QWidget*>(iBulb),
                       static_cast<QWidget*>(shIm), static_cast<QWidget*>(labAD)})
        w->hide();
    // A click on the Info tab's mode or warning pictures leads to the mode settings.
    for (TPicture* p : {imgMode, iTriangle, imgRedTriangle})
        connect(p, &TPicture::clicked, this, [this] { ModePictureClicked(0); });
    // Aligned to the top so the fixed panel does not move when the grid beside it grows.
    top->addWidget(art, 0, Qt::AlignTop);

    // The values.
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(14);
    grid->setVerticalSpacing(6);
    // Creates a named caption label on the page whose text is registered with fTexts, so it
    // follows the chosen language.
    auto caption = [&](const char* name, const char* text) {
        auto* l = new QLabel(page);
        l->setObjectName(QString::fromLatin1(name));
        fTexts.Text(l, text);
        return l;
    };
    // Current grid row; tempRow captures it by reference, so each call places its pair in whatever
    // row r holds at that moment.
    int r = 0;
    labSerial = ValueLabel(page, "labSerial", 16);
    labFirmware = ValueLabel(page, "labFirmware");
    grid->addWidget(caption("capSerial", "Serial:"), r, 0);
    grid->addWidget(labSerial, r, 1);
    grid->addWidget(caption("capFirmware", "Firmware:"), r, 2);
    grid->addWidget(labFirmware, r, 3);
    ++r;
    labDeviceTime = ValueLabel(page, "labDeviceTime");
    labDelta = ValueLabel(page, "labDelta");
    grid->addWidget(caption("capDeviceTime", "Logger time (UTC):"), r, 0);
    grid->addWidget(labDeviceTime, r, 1);
    grid->addWidget(caption("capDelta", "Logger - PC:"), r, 2);
    grid->addWidget(labDelta, r, 3);
    ++r;
    labPcTime = ValueLabel(page, "labPcTime", 11);
    labAdapterNo = ValueLabel(page, "labAdapterNo", 11);
    grid->addWidget(caption("capPcTime", "PC time (UTC):"), r, 0);
    grid->addWidget(labPcTime, r, 1);
    grid->addWidget(caption("capAdapter", "Adapter:"), r, 2);
    grid->addWidget(labAdapterNo, r, 3);
    ++r;
    labMode = ValueLabel(page, "labMode", 16);
    grid->addWidget(caption("capMode", "Mode:"), r, 0);
    grid->addWidget(labMode, r, 1, 1, 3);
    ++r;
    // Each temperature gets a caption, a value label and a hidden red "- - -" error label beside
    // the value, in columns col and col+1. Temp 1 and Temp 2 share a row, and Temp 3 shares the
    // next row with moisture.
    auto tempRow = [&](QLabel*& cap, QLabel*& val, QLabel*& err, const char* capName,
                       const char* valName, const char* errName, const char* text, int col) {
        cap = caption(capName, text);
        val = ValueLabel(page, valName, 16);
        err = new QLabel(QStringLiteral("- - -"), page);
        err->setObjectName(QString::fromLatin1(errName));
        err->setStyleSheet(QStringLiteral("color: red; font-weight: bold;"));
        err->hide();
        auto* box = new QHBoxLayout;
        box->addWidget(val);
        box->addWidget(err);
        box->addStretch(1);
        grid->addWidget(cap, r, col);
        grid->addLayout(box, r, col + 1);
    };
    tempRow(labT1Caption, labT1, labT1Err, "capT1", "labT1", "labT1Err", "Temp 1", 0);
    tempRow(labT2Caption, labT2, labT2Err, "capT2", "labT2", "labT2Err", "Temp 2", 2);
    ++r;
    tempRow(labT3Caption, labT3, labT3Err, "capT3", "labT3", "labT3Err", "Temp 3", 0);
    labHumCaption = caption("capHum", "Moisture:");
    labHum = ValueLabel(page, "labHum", 16);
    barHum = new QProgressBar(page);
    barHum->setObjectName(QStringLiteral("barHum"));
    // Moisture bar spans 0 to 4000 without text; the value label above it carries the number.
    barHum->setRange(0, 4000);
    barHum->setTextVisible(false);
    barHum->setMaximumHeight(12);
    auto* humBox = new QVBoxLayout;
    humBox->addWidget(labHum);
    humBox->addWidget(barHum);
    grid->addWidget(labHumCaption, r, 2);
    grid->addLayout(humBox, r, 3);
    ++r;
    barBattery = new QProgressBar(page);
    barBattery->setObjectName(QStringLiteral("barBattery"));
    barBattery->setRange(0, 100);
    barBattery->setTextVisible(false);
    labBattery = ValueLabel(page, "labBattery");
    auto* batBox = new QHBoxLayout;
    batBox->addWidget(barBattery, 1);
    batBox->addWidget(labBattery);
    grid->addWidget(caption("capBattery", "Battery:"), r, 0);
    grid->addLayout(batBox, r, 1);
    barMemory = new QProgressBar(page);
    barMemory->setObjectName(QStringLiteral("barMemory"));
    barMemory->setRange(0, 100);
    // Unlike the battery bar, the memory bar shows its own percentage text.
    barMemory->setFormat(QStringLiteral("%p % used"));
    grid->addWidget(caption("capMemory", "Memory:"), r, 2);
    grid->addWidget(barMemory, r, 3);
    ++r;
    labExpected = ValueLabel(page, "labExpected", 11);
    labInUse = ValueLabel(page, "labInUse", 11);
    grid->addWidget(labExpected, r, 0, 1, 2);
    grid->addWidget(labInUse, r, 2, 1, 2);
    // Only the two value columns stretch; the caption columns keep their natural width.
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    top->addLayout(grid, 1);

    ledSimple = new TSignalStrip(page);
    v->addWidget(ledSimple);

    labDownload = ValueLabel(page, "labDownload", 12);
    labDownload->setWordWrap(true);
    v->addWidget(labDownload);

    // Holds at most 2000 blocks; QPlainTextEdit drops the oldest lines once the memo grows past
    // that.
    memQQ = new QPlainTextEdit(page);
    memQQ->setObjectName(QStringLiteral("memQQ"));
    memQQ->setReadOnly(true);
    memQQ->setMaximumBlockCount(2000);
    v->addWidget(memQQ, 1);

    auto* buttons = new QHBoxLayout;
    btnShowData = new QPushButton(page);
    btnShowData->setObjectName(QStringLiteral("btnShowData"));
    fTexts.Text(btnShowData, "Show data");
    // The viewer comes in its own window; until it is there the button waits for it.
    btnShowData->setEnabled(false);
    btnReadAgain = new QPushButton(page);
    btnReadAgain->setObjectName(QStringLiteral("btnReadAgain"));
    fTexts.Text(btnReadAgain, "Read again");
    // Hidden at build time; nothing here shows it.
    btnReadAgain->hide();
    connect(btnShowData, &QPushButton::clicked, this, [this] { ShowData(); });
    connect(btnReadAgain, &QPushButton::clicked, this, [this] { ReadAgain(); });
    buttons->addWidget(btnShowData);
    buttons->addWidget(btnReadAgain);
    buttons->addStretch(1);
    labQLR = new QLabel(page);
    labQLR->setObjectName(QStringLiteral("labQLR"));
    labQDX = new QLabel(page);
    labQDX->setObjectName(QStringLiteral("labQDX"));
    buttons->addWidget(caption("capQLR", "QLR firmware file:"));
    buttons->addWidget(labQLR);
    buttons->addSpacing(16);
    buttons->addWidget(caption("capQDX", "QDX:"));
    buttons->addWidget(labQDX);
    v->addLayout(buttons);
    return page;
}

// Returns a scroll area holding two equal columns: download and logger groups on the left, mode,
// files and updates on the right.
QWidget* TfMain::BuildOptionsTab() {
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("tabOptions"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* page = new QWidget;
    scroll->setWidget(page);
    auto* cols = new QHBoxLayout(page);
    auto* left = new QVBoxLayout;
    auto* right = new QVBoxLayout;
    cols->addLayout(left, 1);
    cols->addLayout(right, 1);

    // Download.
    auto* gDownload = new QGroupBox(page);
    fTexts.Title(gDownload, "Download");
    auto* d = new QVBoxLayout(gDownload);
    cbReadData = NamedCheck(gDownload, "cbReadData");
    fTexts.Text(cbReadData, "Read data");
    d->addWidget(cbReadData);
    // The ids 0, 1 and 2 are the numbers ControlsFromSettings, ApplyOptions and
    // SettingsFromControls use: 0 reads all, 1 reads from the bookmark, 2 reads from the date.
    rgRead = new QButtonGroup(this);
    rbReadAll = new QRadioButton(gDownload);
    rbReadAll->setObjectName(QStringLiteral("rbReadAll"));
    fTexts.Text(rbReadAll, "Read all");
    rbReadBookmark = new QRadioButton(gDownload);
    rbReadBookmark->setObjectName(QStringLiteral("rbReadBookmark"));
    fTexts.Text(rbReadBookmark, "Read from bookmark");
    rbReadDate = new QRadioButton(gDownload);
    rbReadDate->setObjectName(QStringLiteral("rbReadDate"));
    fTexts.Text(rbReadDate, "Read from date");
    rgRead->addButton(rbReadAll, 0);
    rgRead->addButton(rbReadBookmark, 1);
    rgRead->addButton(rbReadDate, 2);
    auto* choices = new QVBoxLayout;
    choices->setContentsMargins(20, 0, 0, 0);
    choices->addWidget(rbReadAll);
    choices->addWidget(rbReadBookmark);
    auto* dateRow = new QHBoxLayout;
    dateRow->addWidget(rbReadDate);
    dtReadDate = new QDateEdit(gDownload);
    dtReadDate->setObjectName(QStringLiteral("dtReadDate"));
    dtReadDate->setCalendarPopup(true);
    dtReadDate->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    // The lower bound also serves ControlsFromSettings, which clamps the ini's read date against
    // it.
    dtReadDate->setMinimumDate(QDate(2000, 1, 1));
    dateRow->addWidget(dtReadDate);
    dateRow->addStretch(1);
    choices->addLayout(dateRow);
    d->addLayout(choices);
    cbCreateBookmark = NamedCheck(gDownload, "cbCreateBookmark");
    fTexts.Text(cbCreateBookmark, "Create bookmark");
    cbShowGraph = NamedCheck(gDownload, "cbShowGraph");
    fTexts.Text(cbShowGraph, "Show graph after download");
    cbValidate = NamedCheck(gDownload, "cbValidate");
    fTexts.Text(cbValidate, "Validate data after read (beta)");
    cbWorkingZero = NamedCheck(gDownload, "cbWorkingZero");
    fTexts.Text(cbWorkingZero, "Set bookmark without reading data");
    cbEMode = NamedCheck(gDownload, "cbEMode");
    fTexts.Text(cbEMode, "E. Mode");
    cbSafeMode = NamedCheck(gDownload, "cbSafeMode");
    fTexts.Text(cbSafeMode, "Recovery mode");
    cbJumpOverFFFF = NamedCheck(gDownload, "cbJumpOverFFFF");
    fTexts.Text(cbJumpOverFFFF, "Jump over FFFF ");
    cbAvgGraph = NamedCheck(gDownload, "cbAvgGraph");
    fTexts.Text(cbAvgGraph, "Averaged preview");
    cbSaveAverages = NamedCheck(gDownload, "cbSaveAverages");
    fTexts.Text(cbSaveAverages, "Save Averages");
    for (QWidget* w : {cbCreateBookmark, cbShowGraph, cbValidate, cbWorkingZero, cbEMode,
                       cbSafeMode, cbJumpOverFFFF, cbAvgGraph, cbSaveAverages})
        d->addWidget(w);
    left->addWidget(gDownload);

    // Logger settings.
    auto* gLogger = new QGroupBox(page);
    fTexts.Title(gLogger, "Logger settings");
    auto* l = new QVBoxLayout(gLogger);
    cbSetTime = NamedCheck(gLogger, "cbSetTime");
    fTexts.Text(cbSetTime, "Set time");
    l->addWidget(cbSetTime);
    auto* tzRow = new QHBoxLayout;
    cbSetTimeZone = NamedCheck(gLogger, "cbSetTimeZone");
    fTexts.Text(cbSetTimeZone, "Set time zone");
    edTimeZone = new QSpinBox(gLogger);
    edTimeZone->setObjectName(QStringLiteral("edTimeZone"));
    // Time zone offsets in whole hours from -12 to +14.
    edTimeZone->setRange(-12, 14);
    tzRow->addWidget(cbSetTimeZone);
    tzRow->addWidget(edTimeZone);
    tzRow->addStretch(1);
    l->addLayout(tzRow);
    cbNoLed = NamedCheck(gLogger, "cbNoLed");
    fTexts.Text(cbNoLed, "No LED light");
    cbSetupAD = NamedCheck(gLogger, "cbSetupAD");
    fTexts.Text(cbSetupAD, "Setup AD");
    cbShowMicro = NamedCheck(gLogger, "cbShowMicro");
    fTexts.Text(cbShowMicro, "Show micrometers (only dendrometer)");
    cbForceQlr = NamedCheck(gLogger, "cbForceQlr");
    fTexts.Text(cbForceQlr, "Enforce QLR firmware update");
    cbSupportNBIOT = NamedCheck(gLogger, "cbSupportNBIOT");
    fTexts.Text(cbSupportNBIOT, "support NBIOT");
    for (QWidget* w : {cbNoLed, cbSetupAD, cbShowMicro, cbForceQlr, cbSupportNBIOT})
        l->addWidget(w);
    left->addWidget(gLogger);
    left->addStretch(1);

    // Measuring mode.
    auto* gMode = new QGroupBox(page);
    fTexts.Title(gMode, "Measuring mode");
    auto* m = new QVBoxLayout(gMode);
    auto* modeRow = new QHBoxLayout;
    cbChangeMode = NamedCheck(gMode, "cbChangeMode");
    fTexts.Text(cbChangeMode, "Change mode to");
    cbpMode = new QComboBox(gMode);
    cbpMode->setObjectName(QStringLiteral("cbpMode"));
    modeRow->addWidget(cbChangeMode);
    modeRow->addWidget(cbpMode, 1);
    m->addLayout(modeRow);
    cbDisableMeasurement = NamedCheck(gMode, "cbDisableMeasurement");
    fTexts.Text(cbDisableMeasurement, "Disable measurement");
    m->addWidget(cbDisableMeasurement);
    labInterval = ValueLabel(gMode, "labInterval", 12);
    labInterval->setWordWrap(true);
    m->addWidget(labInterval);
    auto* pics = new QGridLayout;
    // Parallel arrays: entry i gives the caption and picture of the button tagged 101 + i, so
    // Basic is 101 and Hour is 106.
    static const char* kModeItems[6] = {"Basic",     "Meteo",      "Smart",
                                        "Intensive", "Experiment", "Hour"};
    static const TModePicture kModePics[6] = {mpBasic,     mpMeteo,      mpSmart,
                                              mpIntensive, mpExperiment, mpHour};
    for (int i = 0; i < 6; ++i) {
        auto* b = new QToolButton(gMode);
        // The tag and picture path are stored as properties on the button itself.
        b->setObjectName(QStringLiteral("imgMode%1").arg(101 + i));
        b->setProperty("tag", 101 + i);
        b->setProperty("picture", ModePicturePath(kModePics[i]));
        b->setIconSize(QSize(48, 48));
        b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        b->setAutoRaise(true);
        b->setCheckable(true);
        // The icon is rendered at 48 by 48 from the same path stored in the picture property.
        b->setIcon(QIcon(RenderPicture(ModePicturePath(kModePics[i]), QSize(48, 48), true)));
        const char* item = kModeItems[i];
        fTexts.Add([b, item] { b->setText(Tr(item)); });
        // These buttons pass 101 to 106, the keyboard shortcuts pass 1 to 5 and the Info pictures
        // pass 0, so ModePictureClicked receives three distinct ranges.
        connect(b, &QToolButton::clicked, this, [this, i] { ModePictureClicked(101 + i); });
        pics->addWidget(b, 0, i);
        fModeButtons.push_back(b);
    }
    m->addLayout(pics);
    btnSetKelmor = new QPushButton(gMode);
    btnSetKelmor->setObjectName(QStringLiteral("btnSetKelmor"));
    fTexts.Text(btnSetKelmor, "Set Exp. Kelmor");
    // Hidden at build time; nothing here shows it.
    btnSetKelmor->hide();
    m->addWidget(btnSetKelmor);
    right->addWidget(gMode);

    // Files and formats.
    auto* gFiles = new QGroupBox(page);
    fTexts.Title(gFiles, "Files and formats");
    auto* f = new QFormLayout(gFiles);
    edSaveFolder = new QLineEdit(gFiles);
    edSaveFolder->setObjectName(QStringLiteral("edSaveFolder"));
    btnSaveFolder = new QPushButton(QStringLiteral("..."), gFiles);
    btnSaveFolder->setObjectName(QStringLiteral("btnSaveFolder"));
    btnSaveFolder->setMaximumWidth(32);
    auto* folderRow = new QHBoxLayout;
    folderRow->addWidget(edSaveFolder, 1);
    folderRow->addWidget(btnSaveFolder);
    auto* capFolder = new QLabel(gFiles);
    fTexts.Text(capFolder, "Save folder");
    f->addRow(capFolder, folderRow);
    edDateTimeFormat = new QLineEdit(gFiles);
    edDateTimeFormat->setObjectName(QStringLiteral("edDateTimeFormat"));
    btnDateTimeFormat = new QPushButton(QStringLiteral("..."), gFiles);
    btnDateTimeFormat->setObjectName(QStringLiteral("btnDateTimeFormat"));
    btnDateTimeFormat->setMaximumWidth(32);
    auto* formatRow = new QHBoxLayout;
    formatRow->addWidget(edDateTimeFormat, 1);
    formatRow->addWidget(btnDateTimeFormat);
    auto* capFormat = new QLabel(gFiles);
    fTexts.Text(capFormat, "Date-time format");
    f->addRow(capFormat, formatRow);
    edSeparator = new QLineEdit(gFiles);
    edSeparator->setObjectName(QStringLiteral("edSeparator"));
    // One character at most; SeparatorLeft handles the edit when focus leaves the box.
    edSeparator->setMaxLength(1);
    edSeparator->setMaximumWidth(40);
    auto* capSep = new QLabel(gFiles);
    fTexts.Text(capSep, "Decimal separator");
    f->addRow(capSep, edSeparator);
    edTrace = new QLineEdit(gFiles);
    edTrace->setObjectName(QStringLiteral("edTrace"));
    auto* capTrace = new QLabel(gFiles);
    fTexts.Text(capTrace, "Developer trace (file, 1: stderr)");
    f->addRow(capTrace, edTrace);
    right->addWidget(gFiles);

    auto* gUpdate = new QGroupBox(page);
    fTexts.Title(gUpdate, "Updates");
    auto* u = new QVBoxLayout(gUpdate);
    cbCheckUpdate = NamedCheck(gUpdate, "cbCheckUpdate");
    fTexts.Text(cbCheckUpdate, "Check updates on start");
    u->addWidget(cbCheckUpdate);
    labUpdateMsg = new QLabel(gUpdate);
    labUpdateMsg->setObjectName(QStringLiteral("labUpdateMsg"));
    labUpdateMsg->setWordWrap(true);
    labUpdateMsg->setMinimumHeight(36);
    u->addWidget(labUpdateMsg);
    auto* versions = new QFormLayout;
    labQlrWeb = new QLabel(gUpdate);
    labQlrWeb->setObjectName(QStringLiteral("labQlrWeb"));
    labQdxWeb = new QLabel(gUpdate);
    labQdxWeb->setObjectName(QStringLiteral("labQdxWeb"));
    auto* capQlrWeb = new QLabel(gUpdate);
    fTexts.Text(capQlrWeb, "QLR firmware on the web:");
    auto* capQdxWeb = new QLabel(gUpdate);
    fTexts.Text(capQdxWeb, "QDX firmware on the web:");
    versions->addRow(capQlrWeb, labQlrWeb);
    versions->addRow(capQdxWeb, labQdxWeb);
    u->addLayout(versions);
    auto button = [&](QPushButton*& b, const char* name, const char* text) {
        b = new QPushButton(gUpdate);
        b->setObjectName(QString::fromLatin1(name));
        fTexts.Text(b, text);
        return b;
    };
    auto* updateRow = new QGridLayout;
    updateRow->addWidget(button(btnCheckUpdate, "btnCheckUpdate", "Check for update"), 0, 0);
    updateRow->addWidget(button(btnFlashQdx, "btnFlashQdx", "Flash QDX adapter"), 0, 1);
    updateRow->addWidget(button(btnFlashQlr, "btnFlashQlr", "Flash QLR"), 0, 2);
    updateRow->addWidget(button(btnCheckUsb, "btnCheckUsb", "Check USB drivers"), 1, 0);
    updateRow->addWidget(button(btnSupport, "btnSupport", "Support"), 1, 1);
    btnSupport->hide();
    u->addLayout(updateRow);
    right->addWidget(gUpdate);
    connect(btnCheckUpdate, &QPushButton::clicked, this, [this] { CheckForUpdateClicked(); });
    connect(btnFlashQdx, &QPushButton::clicked, this, [this] { FlashQdxClicked(); });
    connect(btnFlashQlr, &QPushButton::clicked, this, [this] { FlashQlrClicked(); });
    connect(btnCheckUsb, &QPushButton::clicked, this, [this] { CheckUsbClicked(); });
    connect(btnSupport, &QPushButton::clicked, this, [this] { SupportClicked(); });
    right->addStretch(1);

    // Handlers that act at once.
    connect(cbReadData, &QCheckBox::clicked, this, [this] { ReadDataClicked(); });
    // Fires for the user's clicks on the three choices, not for setChecked calls made while
    // loading.
    connect(rgRead, &QButtonGroup::idClicked, this, [this] { ReadChoiceChanged(); });
    // Skipped while settings are being loaded, and a date that cannot be encoded is ignored. A
    // valid change also switches the engine to reading from the date, while the radio buttons stay
    // as they are.
    connect(dtReadDate, &QDateEdit::dateChanged, this, [this](const QDate& day) {
        if (fSettingUp) return;
        TDateTime dt = 0;
        if (!TryEncodeDate(day.year(), day.month(), day.day(), dt)) return;
        EngineUpdate([dt](TThrSettings& s) {
            s.ReadDate = dt;
            s.ReadFromDate = true;
        });
    });
    // These boxes push one field to the engine at once through EngineUpdate; their ini fields are
    // written only when SettingsFromControls runs at closing.
    connect(cbSetTime, &QCheckBox::clicked, this,
            [this](bool on) { EngineUpdate([on](TThrSettings& s) { s.proSetTime = on; }); });
    connect(cbSetupAD, &QCheckBox::clicked, this,
            [this](bool on) { EngineUpdate([on](TThrSettings& s) { s.SetupAD = on; }); });
    connect(cbJumpOverFFFF, &QCheckBox::clicked, this,
            [this](bool on) { EngineUpdate([on](TThrSettings& s) { s.JumpOverFFFF = on; }); });
    connect(cbNoLed, &QCheckBox::clicked, this,
            [this](bool on) { EngineUpdate([on](TThrSettings& s) { s.LedDiodeOff = on; }); });
    // These boxes change only the ini object and leave the engine's settings alone until the next
    // ApplyOptions.
    connect(cbShowMicro, &QCheckBox::clicked, this, [this](bool on) { fIni->ShowMicro = on; });
    connect(cbSaveAverages, &QCheckBox::clicked, this,
            [this](bool on) { fIni->SaveAverages = on; });
    connect(cbForceQlr, &QCheckBox::clicked, this,
            [this](bool on) { fIni->ForceQLRFirmware = on; });
    connect(cbValidate, &QCheckBox::clicked, this, [this](bool on) { fIni->ValidateData = on; });
    // Stores the flag with the spin box's current value and shows the spin box only while the flag
    // is on.
    connect(cbSetTimeZone, &QCheckBox::clicked, this, [this](bool on) {
        fIni->TimeZoneFromIni = on;
        fIni->ExplicitTimeZone = edTimeZone->value();
        edTimeZone->setVisible(on);
    });
    // The NBIOT tab's visibility follows the box at once.
    connect(cbSupportNBIOT, &QCheckBox::clicked, this, [this](bool on) {
        fIni->F97 = on;
        pageStates->setTabVisible(pageStates->indexOf(tabNBIOT), on);
    });
    connect(edSeparator, &QLineEdit::editingFinished, this, [this] { SeparatorLeft(); });
    // The trace restarts only when the text differs from the stored value, so leaving the box
    // unchanged does nothing.
    connect(edTrace, &QLineEdit::editingFinished, this, [this] {
        if (edTrace->text().toStdString() == fIni->Trace) return;
        fIni->Trace = edTrace->text().toStdString();
        ApplyTrace();
    });
    connect(btnDateTimeFormat, &QPushButton::clicked, this, [this] { DateTimeFormatClicked(); });
    // textChanged fires on every keystroke as well as on setText, including PrepareFolders'
    // correction.
    connect(edSaveFolder, &QLineEdit::textChanged, this, [this] { SaveFolderChanged(); });
    connect(btnSaveFolder, &QPushButton::clicked, this, [this] {
        const QString dir =
            QFileDialog::getExistingDirectory(this, Tr("Save folder"), edSaveFolder->text());
        // A cancelled dialog returns an empty string and the current folder is kept.
        if (!dir.isEmpty()) edSaveFolder->setText(dir);
    });
    connect(cbChangeMode, &QCheckBox::clicked, this, [this] { ChangeModeClicked(); });
    // activated fires only for the user's choice, not for setCurrentIndex during loading.
    connect(cbpMode, &QComboBox::activated, this, [this] { ModeChange(true); });
    connect(cbDisableMeasurement, &QCheckBox::clicked, this, [this] {
        const int code = ModeCodeForEngine();
        EngineUpdate([code](TThrSettings& s) { s.MeteoIndex = code; });
    });
    connect(cbWorkingZero, &QCheckBox::clicked, this, [this] { WorkingZeroClicked(); });
    connect(cbSafeMode, &QCheckBox::clicked, this, [this] { SafeModeClicked(); });
    connect(btnSetKelmor, &QPushButton::clicked, this, [this] { SetKelmorClicked(); });
    // Unlike the other boxes, this one saves the ini file immediately.
    connect(cbAvgGraph, &QCheckBox::clicked, this, [this](bool on) {
        fIni->AverageGraph = on;
        fIni->SaveIni();
    });
    return scroll;
}

// Each action gets a window-wide shortcut and is added to the window, so it fires whenever the
// window is active whatever tab is shown.
void TfMain::BuildActions() {
    auto make = [this](QAction*& a, const char* name, QKeySequence key, auto slot) {
        a = new QAction(this);
        a->setObjectName(QString::fromLatin1(name));
        a->setShortcut(key);
        a->setShortcutContext(Qt::WindowShortcut);
        addAction(a);
        connect(a, &QAction::triggered, this, slot);
    };
    make(acReadData, "acReadData", QKeySequence(Qt::CTRL | Qt::Key_R),
         [this] { ToggleOnOptions(cbReadData); });
    // Clicking the box rather than setting it makes its clicked handler run exactly as a mouse
    // click would.
    make(acChmod, "acChmod", QKeySequence(Qt::CTRL | Qt::Key_C), [this] { cbChangeMode->click(); });
    make(acSetupAD, "acSetupAD", QKeySequence(Qt::CTRL | Qt::Key_A),
         [this] { ToggleOnOptions(cbSetupAD); });
    make(acNoLED, "acNoLED", QKeySequence(Qt::CTRL | Qt::Key_L),
         [this] { ToggleOnOptions(cbNoLed); });
    make(acQuit, "acQuit", QKeySequence(Qt::CTRL | Qt::Key_Q), [this] { EndApplication(); });
    make(acSwitchTab, "acSwitchTab", QKeySequence(Qt::CTRL | Qt::Key_T), [this] { SwitchTab(); });
    // The mode shortcuts carry the tags 1 to 5: Basic, Meteo, Smart, Intensive, Experiment.
    struct TModeAction {
        QAction** action;
        const char* name;
        Qt::Key key;
        int tag;
        const char* hint;
    };
    const TModeAction modes[] = {
        {&acSetBasic, "acSetBasic", Qt::Key_B, 1, "Basic CTRL+B"},
        {&acSetMeteo, "acSetMeteo", Qt::Key_M, 2, "Meteo CTRL+M"},
        {&acSmart, "acSmart", Qt::Key_S, 3, "Smart CTRL+S"},
        {&acIntensive, "acIntensive", Qt::Key_I, 4, "Intensive CTRL+I"},
        {&acExperiment, "acExperiment", Qt::Key_E, 5, "Experiment CTRL+E"},
    };
    for (const auto& m : modes) {
        // Copied so each lambda holds its own tag rather than a reference into the loop.
        const int tag = m.tag;
        make(*m.action, m.name, QKeySequence(Qt::CTRL | m.key),
             [this, tag] { ModePictureClicked(tag); });
        (*m.action)->setProperty("tag", tag);
        QAction* a = *m.action;
        const char* hint = m.hint;
        // Tooltips are registered with fTexts so they are produced through Tr.
        fTexts.Add([a, hint] { a->setToolTip(Tr(hint)); });
        // The coloured picture's button names its shortcut.
        fTexts.Add([this, tag, hint] {
            // Tag 1 maps to button 0 (Basic) through tag 5 to button 4 (Experiment); the sixth
            // button, Hour, gets no shortcut tooltip.
            fModeButtons[static_cast<size_t>(tag - 1)]->setToolTip(Tr(hint));
        });
    }
    // Neither added to the window nor given a shortcut; it starts disabled.
    acShowViewer = new QAction(this);
    acShowViewer->setObjectName(QStringLiteral("acShowViewer"));
    acShowViewer->setEnabled(false);
    connect(acShowViewer, &QAction::triggered, this, [this] { ShowData(); });
}

// --- Engine and settings ----------------------------------------------------------------------

void TfMain::CreateEngine() {
    // All three queues are bounded to 2000 entries each.
    fSh = std::make_unique<TSchrott>();
    fMainQueue = std::make_unique<BoundedQueue<TMereni>>(2000);
    fBarQueue = std::make_unique<BoundedQueue<TBar>>(2000);
    fRawQueue = std::make_unique<BoundedQueue<std::string>>(2000);
    fTh = std::make_unique<Thr>(fDm);
    // The engine writes the main and bar queues, the other producer writes the raw, bar and main
    // queues, and the host reads the main and bar queues.
    fTh->SetBctQueue(fMainQueue.get());
    fTh->SetBarQueue(fBarQueue.get());
    fSh->SetRawQueue(fRawQueue.get());
    fSh->SetBarQueue(fBarQueue.get());
    fSh->SetMainQueue(fMainQueue.get());

    // A COM port below 1 shows "D2XX"; a port of 3, for example, shows "COM: 3". A simulator link
    // replaces either with "SIM".
    QString panel5 =
        fIni->ComPort < 1 ? QStringLiteral("D2XX") : QStringLiteral("COM: %1").arg(fIni->ComPort);
    // A link that fails to open is reported and the engine keeps going without the link from this
    // call.
    try {
        if (fEnv.LinkFactory) {
            fTh->SetLink(fEnv.LinkFactory(*fIni));
            // The simulator is detected from the link's dynamic type, whichever way the link was
            // made.
            fSimulator = dynamic_cast<TSim*>(fTh->Link()) != nullptr;
        } else {
            TLinkChoice choice = LinkChoiceFromIni(*fIni);
            choice.SimulatorAtWirePace = fEnv.SimulatorAtWirePace;
            fTh->SetLink(OpenLink(choice));
            fSimulator = dynamic_cast<TSim*>(fTh->Link()) != nullptr;
        }
    } catch (const std::exception& e) {
        Tell(Tr("Cannot open the adapter link: ") + Q(e.what()));
    }
    if (fSimulator) panel5 = QStringLiteral("SIM");
    StBar[5]->setText(panel5);

    // Starting values from the ini; ApplyOptions overwrites most of them from the controls when
    // the engine starts.
    TThrSettings s = EngineSettingsFromIni(*fIni);
    fTh->SetSettings(s);

    fHost = std::make_unique<TEngineHost>(*fTh, fDm, *fMainQueue, *fBarQueue);
    // The host's callbacks run inside fHost->Poll, so they run on this thread.
    fHost->OnEvent = [this](const TBar& b) { HandleBar(b); };
    // A new download restarts the progress clock and forgets the start address.
    fHost->OnDownloadBegin = [this] {
        fProgress.Begin(SteadySeconds());
        fProgressStartKnown = false;
        if (fViewer) fViewer->BeginDownload();
    };
    fHost->OnCommit = [this](const TMereni& m) {
        // Only the first commit can set the start, and only when its address is not negative; the
        // flag is set either way. With a first Address of 4096 the start becomes 4096 and later
        // records leave it alone.
        if (!fProgressStartKnown && m.Address >= 0)
            fProgress.SetStart(static_cast<uint32_t>(m.Address));
        fProgressStartKnown = true;
        // Every commit is counted and handed to the viewer when one is open.
        ++fChipuCnt;
        if (fViewer) fViewer->AddMereni(m);
    };
    fHost->OnDownloadEnd = [this](const TDownloadResult& r) { DownloadEnded(r); };
    fHost->KeepHistory(true);
    // Both queues are drained on this thread: a put schedules one drain event.
    auto notify = [this] {
        // Only the first put since the last drain posts an event: fifty puts before the event runs
        // post a single event. event() clears the flag before draining, so a put during the drain
        // posts again.
        if (!fDrainPosted.exchange(true))
            QCoreApplication::postEvent(this, new QEvent(kDrainEvent));
    };
    fMainQueue->SetNotify(notify);
    fBarQueue->SetNotify(notify);
}

// fSettingUp makes EngineUpdate and the date handler skip; setChecked does not emit clicked, so
// the click handlers stay quiet too.
void TfMain::ControlsFromSettings() {
    fSettingUp = true;
    TIniLoad& ini = *fIni;
    cbShowGraph->setChecked(ini.ShowGraphAfterRead);
    // Read data is checked only when the working-zero box is not.
    cbReadData->setChecked(ini.ReadData && !cbWorkingZero->isChecked());
    // Read all wins over the bookmark and the bookmark over the date; an ini with none of the
    // three set falls back to 0, read all.
    const int choice = ini.ReadAll ? 0 : (ini.ReadFromBookMark ? 1 : (ini.ReadFromDate ? 2 : 0));
    rgRead->button(choice)->setChecked(true);
    const QDate today = QDate::currentDate();
    dtReadDate->setMaximumDate(today);
    {
        // An invalid date, or one before the minimum of 1 Jan 2000, becomes 2 Jan 2000; a date in
        // the future becomes today.
        const TDateParts p = DecodeDateTime(ini.ReadDate);
        QDate day(p.year, p.month, p.day);
        if (!day.isValid() || day < dtReadDate->minimumDate())
            day = dtReadDate->minimumDate().addDays(1);
        else if (day > today)
            day = today;
        dtReadDate->setDate(day);
    }
    cbSetTimeZone->setVisible(ini.TimeZoneFromIni);
    cbSetTimeZone->setChecked(ini.TimeZoneFromIni);
    edTimeZone->setVisible(ini.TimeZoneFromIni);
    // -255 in the ini stands for the PC's own UTC offset.
    edTimeZone->setValue(ini.ExplicitTimeZone == -255 ? LocalUtcOffsetHours()
                                                      : ini.ExplicitTimeZone);
    edDateTimeFormat->setText(Q(ini.DateTimeFormat));
    cbNoLed->setChecked(ini.LedDiodeOff);
    cbCreateBookmark->setChecked(ini.CreateBookMark);
    cbSetTime->setChecked(ini.SetTimeSetup);
    // The mode list; with ExperimentKelmor the seventh entry.
    cbpMode->clear();
    for (const char* item : {"Basic", "Meteo", "Smart", "Intensive", "Experiment", "Hour"})
        cbpMode->addItem(Tr(item));
    if (ini.ExperimentKelmor) cbpMode->addItem(Tr("Experiment-Kelmor"));
    cbChangeMode->setChecked(ini.ChangeMode);
    // The index is Mode - 1 only when ChangeMode is on and Mode lies in 1..count: Mode 7 with the
    // Kelmor entry gives index 6, while without it the count is 6 and the combo stays blank at -1.
    cbpMode->setCurrentIndex(
        ini.ChangeMode && ini.Mode >= 1 && ini.Mode <= cbpMode->count() ? ini.Mode - 1 : -1);
    cbSafeMode->setChecked(ini.SafeMode);
    cbEMode->setChecked(ini.EMode);
    cbForceQlr->setChecked(ini.ForceQLRFirmware);
    cbJumpOverFFFF->setChecked(ini.JumpOverFFFF);
    // ShowInterval takes the 1-based mode, so a blank combo passes 0.
    ShowInterval(cbpMode->currentIndex() + 1);
    cbCheckUpdate->setChecked(ini.CheckUPdate);
    pageStates->setCurrentWidget(tabInfo);
    pageStates->setTabVisible(pageStates->indexOf(tabTesty), ini.FormatTest);
    cbSetupAD->setChecked(ini.SetupAD);
    cbShowMicro->setChecked(ini.ShowMicro);
    cbAvgGraph->setChecked(ini.AverageGraph);
    // The averaging boxes are visible only when AverageGraph is on in the ini, and saving averages
    // is checked only when both flags are.
    cbAvgGraph->setVisible(ini.AverageGraph);
    cbSaveAverages->setChecked(ini.AverageGraph && ini.SaveAverages);
    cbSaveAverages->setVisible(ini.AverageGraph);
    cbValidate->setChecked(ini.ValidateData);
    cbSupportNBIOT->setChecked(ini.F97);
    // The NBIOT box is visible only when F97 is set, so unchecking it hides the tab but not the
    // box until the next load.
    cbSupportNBIOT->setVisible(ini.F97);
    pageStates->setTabVisible(pageStates->indexOf(tabNBIOT), ini.F97);
    edSaveFolder->setText(Q(ini.SaveFolder));
    // Runs the same handler a click would, still inside the setup flag, so whatever it derives
    // from the read-data box follows the loaded value.
    ReadDataClicked();
    fSettingUp = false;
}

// A save folder that is empty or not a directory is rebuilt: a path not starting with "/" is put
// under the data folder, so "data" becomes the data folder plus "data". Then the fw folder and the
// save folder are created; failures are reported, not fatal.
void TfMain::PrepareFolders() {
    std::string folder = edSaveFolder->text().toStdString();
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) {
        if (folder.empty() || folder.front() != '/') folder = fDlfName + folder;
        fs::create_directories(folder, ec);
        if (!fs::is_directory(folder, ec)) Tell(Tr("Cannot create directory: ") + Q(folder));
        edSaveFolder->setText(Q(folder));
    }
    for (const std::string& dir : {fDlfName + "fw", folder}) {
        fs::create_directories(dir, ec);
        if (!fs::is_directory(dir, ec))
            Tell(QString::fromStdString(Fmt("Cannot create folder %s", dir.c_str())));
    }
}

// Later rules override earlier ones: Orvin replaces the F97 caption, disabled firmware flashing
// replaces both, and the SIM suffix is appended last to whichever caption won.
void TfMain::UpdateCaption() {
    const QString product = Q(kProduct);
    const QString major = QString::number(NUVAR_VERSION_MAJOR);
    const QString minor = QString::number(NUVAR_VERSION_MINOR);
    QString caption;
    if (fIni->F97)
        caption = QStringLiteral("NB-IOT version %1 %2.%3 ").arg(product, major, minor);
    else
        caption = QStringLiteral("%1 %2.%3").arg(product, major, minor);
    if (fIni->Orvin) caption = QStringLiteral("Continual tester for KXV  %1 %2 ").arg(major, minor);
    if (!fIni->FlashFirmware)
        caption =
            QStringLiteral("Firmware update is disabled, set flashfirmware=1 in tervik.ini! Ver: "
                           "%1 %2.%3 ")
                .arg(product, major, minor);
    if (fSimulator) caption += QStringLiteral(" - SIM");
    setWindowTitle(caption);
}

// Acts only on the first show. The start is armed only while the mode is still Starting and the
// delay is zero or more, so a negative delay leaves the start to StartNow.
void TfMain::showEvent(QShowEvent* e) {
    QMainWindow::showEvent(e);
    if (!fFirstShow) return;
    fFirstShow = false;
    UpdateClocks();
    if (fStartTimer && fMode == TWindowMode::Starting && fEnv.StartDelayMs >= 0)
        fStartTimer->start();
}

// Stops the pending timer first so the start does not run a second time when it would have fired.
void TfMain::StartNow() {
    if (fStartTimer) fStartTimer->stop();
    StartTimerFired();
}

// Checks the local logger and adapter firmware files, runs the update check once if asked, then
// pushes the options into the engine and starts it.
void TfMain::StartTimerFired() {
    if (Closed()) return;
    if (fStartTimer) fStartTimer->stop();
    // Safe mode marks the caption and tints the logger picture's panel.
    if (cbSafeMode->isChecked()) {
        setWindowTitle(QStringLiteral("%1 %2 SAFE MODE !!!").arg(Q(kProduct), AppVersion()));
        tabInfo->findChild<QWidget*>(QStringLiteral("gbQLR"))
            ->setStyleSheet(QStringLiteral("background: #c0dcc0;"));
    }
    const TDeviceType kind = KindOfTypZarizeni(fIni->TypZarizeni);
    SetKindPicture(kind);
    // The local logger firmware file.
    const std::string fwFile = kind == dNuvar3 ? fIni->Qlr3Firmware : fIni->QlrFirmware;
    const std::string fwPath = Paths::InAppFolder(fwFile);
    std::error_code ec;
    if (fs::is_regular_file(fwPath, ec)) {
        RFirmware local;
        try {
            // A header that cannot be read is ignored, leaving local at its default, which the
            // check below treats as too old when Fw is 0.
            ReadFirmwareHeaderLine(fwFile, local);
        } catch (const std::exception&) {
        }
        labQLR->setText(QStringLiteral("%1.%2").arg(local.Fw).arg(local.Sub));
        // A file older than 1.50 cannot serve the loggers: a newer one from the update server,
        // or the end.
        auto tooOld = [](const RFirmware& f) { return f.Fw == 0 || (f.Fw == 1 && f.Sub < 50); };
        if (tooOld(local)) {
            // An update check without asking, then the header of the file named by Ascii1 is read
            // in place of the first one.
            CheckFirmwareUpdates(false);
            try {
                ReadFirmwareHeaderLine(fIni->Ascii1, local);
            } catch (const std::exception&) {
            }
        }
        if (tooOld(local)) {
            Tell(QString::fromStdString(
                Fmt("Cannot continue with fw/sub=%d/%d %sPlease copy QLR3.txt with fw/sub>=1.50 "
                    "into fw folder",
                    local.Fw, local.Sub, "\n")));
            // Still too old after the update: the user is told and the application ends without
            // starting the engine.
            EndApplication();
            return;
        }
    } else {
        labQLR->setText(QString::fromStdString(Fmt("file %s doesnt exists", fwFile.c_str())));
    }
    // The newest adapter firmware of the local file for the adapters of hardware $D1.
    const std::string tau = Paths::InAppFolder("fw/nuvar.tau");
    if (!fs::is_regular_file(tau, ec)) {
        labQDX->setText(QString::fromStdString(Fmt("file %s doesnt exists", "fw/nuvar.tau")));
    } else {
        std::string plain, why;
        std::vector<RTAu> rows;
        int32_t count = 0;
        // Decipher returns 0 on success; the table is read for hardware 0xD1 and only rows of that
        // hardware count. Rows with firmware 12, 20 and 17 give 20; no matching row leaves the
        // label unchanged, and a failure shows the reason.
        if (DecipherFirmwareFile(tau, fIni->TauPassphrase, plain, why) == 0 &&
            ReadImageTable(plain, 0xD1, 0, rows, count, why)) {
            int newest = -1;
            for (const RTAu& r : rows)
                if (r.hw == 0xD1) newest = std::max(newest, static_cast<int>(r.fw));
            if (newest >= 0)
                labQDX->setText(
                    QString::fromStdString(Fmt("$%s.$%s", ByteToHex(0xD1).c_str(),
                                               ByteToHex(static_cast<uint8_t>(newest)).c_str())));
        } else {
            labQDX->setText(QString::fromStdString(why));
        }
    }
    // The firmware check the user asked for at every start, once per run. (Its errors are
    // shown, not raised: the start goes on.)
    if (fIni->CheckUPdate && !fUpdateChecked) {
        // Once per run; the options tab is made current so the update messages are seen.
        fUpdateChecked = true;
        pageStates->setCurrentWidget(tabOptions);
        CheckFirmwareUpdates(true);
    }
    SetStatusLine(Tr("Connect the adapter !!!"));
    try {
        // Options go to the engine before it starts. If either step throws, SetMode is skipped and
        // the mode stays Starting, with nothing reported here.
        ApplyOptions();
        fTh->Start();
        SetMode(TWindowMode::Waiting);
    } catch (const std::exception&) {
    }
}

// Copies the engine settings, lets the caller change one part and writes the whole set back; does
// nothing without an engine or while settings are being loaded.
void TfMain::EngineUpdate(const std::function<void(TThrSettings&)>& change) {
    if (!fTh || fSettingUp) return;
    TThrSettings s = fTh->Settings();
    change(s);
    fTh->SetSettings(s);
}

// Builds the full engine settings from the controls and the ini; throws without an engine, and
// callers catch it.
void TfMain::ApplyOptions() {
    if (!fTh) throw std::runtime_error("fTh not assigned");
    proBar->setValue(0);
    TThrSettings s = fTh->Settings();
    s.ChangeMode = cbChangeMode->isChecked();
    s.MeteoIndex = ModeCodeForEngine();
    fDm.SetLogFolder(fIni->LogFolder);
    s.SaveFolder = edSaveFolder->text().toStdString();
    fDm.SetSaveFolder(s.SaveFolder);
    fDm.SetPolyA(fIni->polyA);
    fDm.SetPolyB(fIni->polyB);
    fDm.SetPolyC(fIni->polyC);
    s.TimeZoneFromIni = cbSetTimeZone->isChecked();
    s.ExplicitTimeZone = edTimeZone->value();
    s.LedDiodeOff = cbNoLed->isChecked();
    s.CreateBookMark = cbCreateBookmark->isChecked();
    s.CheckOverFlow = fIni->CheckOverFlow;
    // With no radio checked the id is -1, so neither the bookmark nor the date is used.
    const int choice = rgRead->checkedId();
    s.ReadFromBookMark = choice == 1;
    s.SafeMode = cbSafeMode->isChecked();
    s.EMode = cbEMode->isChecked();
    s.RepairMode = false;
    s.FlashFirmware = fIni->FlashFirmware;
    s.ReadFromDate = choice == 2;
    const QDate day = dtReadDate->date();
    TDateTime dt = 0;
    // A date that cannot be encoded leaves the engine's previous read date.
    if (TryEncodeDate(day.year(), day.month(), day.day(), dt)) s.ReadDate = dt;
    s.ReadDevice = cbReadData->isChecked();
    s.ForceQLRFw = cbForceQlr->isChecked();
    s.proSetTime = cbSetTime->isChecked();
    s.SetupAD = cbSetupAD->isChecked();
    s.JumpOverFFFF = cbJumpOverFFFF->isChecked();
    s.ShowMicro = cbShowMicro->isChecked();
    s.MicroSlope = fIni->MicroSlope;
    s.MicroInter = fIni->MicroInter;
    s.WorkingZero = cbWorkingZero->isChecked();
    s.ShamraTemperature = fIni->ShamraTemp > 0;
    {
        // The NB-IoT schedule of the pickers, when a logger can take it.
        TDateTime from = 0, into = 0;
        const QDate a = tabNBIOT->dtStart97->date(), b = tabNBIOT->dtStop97->date();
        // The pickers' dates reach the engine only when both encode and ScheduleError finds
        // nothing; otherwise the previous schedule stays.
        if (TryEncodeDate(a.year(), a.month(), a.day(), from) &&
            TryEncodeDate(b.year(), b.month(), b.day(), into) &&
            ScheduleError(from, into).empty()) {
            s.DateFrom = static_cast<int32_t>(from);
            s.DateInto = static_cast<int32_t>(into);
        }
    }
    fTh->SetSettings(s);
    // The separator is set again from the ini and the box shows the ini value afterwards, whatever
    // text it held.
    fDm.SetFloatSeparator(fIni->FloatSeparator);
    edSeparator->setText(Q(fIni->FloatSeparator));
    fSh->SetShowMicro(s.ShowMicro);
    fSh->SetMicroSlope(s.MicroSlope);
    fSh->SetMicroInter(s.MicroInter);
    // The command-log import writes the placeholders the download writes.
    fSh->SetTmpNan(s.TmpNan);
    fSh->SetHumNan(s.HumNan);
    fSh->SetMvcNan(s.MvcNan);
}

// Switches the engine's loop to match the tab shown, after the checks that may keep the user on
// the current tab.
void TfMain::TabChanged(int index) {
    // While loading, closed or without an engine, only fPrevTab follows the switch.
    if (fSettingUp || Closed() || !fTh) {
        // The tab shown still counts as the one the user leaves next.
        fPrevTab = pageStates->widget(index);
        return;
    }
    QWidget* previous = fPrevTab;
    QWidget* page = pageStates->widget(index);
    // The Today list is read beside whatever loop runs: going there and back changes none.
    if (page == tabToday) return tabToday->Refresh(HistoryFile(fDm.SaveFolder()));
    if (page == previous) return;
    // Switching back with signals blocked keeps this handler from running again for the forced
    // switch.
    if (previous == tabFirmware && page != tabFirmware && fMode == TWindowMode::Flashing &&
        fFlashTotal > 0) {
        // Another tab's loop would break the transfer off and leave the logger half flashed.
        const QSignalBlocker block(pageStates);
        pageStates->setCurrentWidget(tabFirmware);
        FirmwareLog(Tr("Flashing in progress: the tab stays until it ends (Esc breaks it off)"));
        return;
    }
    // Returns false when the download check kept or sent the user back.
    if (!TabMayLeaveDownload(previous, page)) return;
    try {
        // On failure the message goes to the memo and nothing else changes, fPrevTab included.
        ApplyOptions();
    } catch (const std::exception& e) {
        AddMemo(Q(e.what()));
        return;
    }
    // A flash from the Flash firmware tab that has not begun ends with the tab.
    if (previous == tabFirmware && page != tabFirmware) TabFlashEnded(true);
    if (previous == tabTools && page != tabTools) {
        // Leaving the Tools tab: back to the download loop, the retention list kept.
        try {
            fDm.SaveSorvelRetention();
        } catch (const std::exception& e) {
            AddMemo(Q(e.what()));
        }
    }
    // Info runs ltLoop from a restart, Options and Firmware run ltOption with the device
    // terminated, Tools runs ltHumLoop, and NBIOT runs ltBurnLoop from a restart. Utility, the
    // test tab and About leave the loop as it is.
    fPrevTab = page;
    if (page == tabInfo) {
        fTh->SetStop(false);
        fTh->SetLoopType(ltLoop);
        fTh->RestartLoop();
        fTh->SetDevState(tInit);
    } else if (page == tabOptions || page == tabFirmware) {
        fTh->SetLoopType(ltOption);
        fTh->SetDevState(tTerminated);
        if (page == tabOptions) ShowLocalFirmware();
    } else if (page == tabTools) {
        tabTools->LoadRetention();
        fTh->SetLoopType(ltHumLoop);
        fTh->SetDevState(tTerminated);
    } else if (page == tabNBIOT) {
        tabNBIOT->RefreshDiagGrid();
        fTh->SetLoopType(ltBurnLoop);
        fTh->RestartLoop();
        fTh->SetDevState(tInit);
    }
}

// Lets the switch go on at once when no download runs, when there is no previous tab, or when the
// page does not change.
bool TfMain::TabMayLeaveDownload(QWidget* previous, QWidget* page) {
    if (fMode != TWindowMode::Downloading || !previous || page == previous) return true;
    // Another tab's loop would break the read off in the middle and the next contact would
    // start a second file: the download stops the way Esc stops it, and the tab opens when the
    // engine has saved and kept its resume point.
    const QSignalBlocker block(pageStates);
    // Signals stay blocked for the rest of this method, so these switches never re-enter
    // TabChanged.
    pageStates->setCurrentWidget(previous);
    if (fTabAfterStop) {
        fTabAfterStop = page; // already stopping: only the destination changes
        return false;
    }
    // Answering No keeps the user on the download tab.
    if (!Ask(Tr("Download"), Tr("A download is running. Stop it?"))) return false;
    // The answer may come after the download ended by itself.
    if (fMode != TWindowMode::Downloading) {
        // Still blocked, so TabChanged is not called again; returning true lets the caller carry
        // on with this page.
        pageStates->setCurrentWidget(page);
        return true;
    }
    // The destination is remembered for OpenTabAfterStop, and EscPressed stops the download as the
    // Esc key would.
    fTabAfterStop = page;
    SetStatusLine(Tr("Stopping the download ..."));
    EscPressed();
    return false;
}

// The destination is cleared before switching, so a second call does nothing; the switch is
// unblocked and goes through TabChanged, now outside the download.
void TfMain::OpenTabAfterStop() {
    QWidget* page = fTabAfterStop;
    fTabAfterStop = nullptr;
    if (page && !Closed() && page != pageStates->currentWidget())
        pageStates->setCurrentWidget(page);
}

// The posted flag is cleared before draining, so a put made during the drain posts a fresh event
// rather than being missed.
bool TfMain::event(QEvent* e) {
    if (e->type() == kDrainEvent) {
        fDrainPosted = false;
        DrainQueues();
        return true;
    }
    return QMainWindow::event(e);
}

void TfMain::DrainQueues() {
    // A question asked while an event is shown runs a nested event loop: the queues wait.
    if (fDraining || Closed() || !fHost) return;
    fDraining = true;
    try {
        fHost->Poll();
    } catch (const std::exception& e) {
        AddMemo(Q(e.what()));
    }
    fDraining = false;
}

// --- Closing ----------------------------------------------------------------------------------

void TfMain::closeEvent(QCloseEvent* e) {
    // The window always closes: the start timer stops, the engine's device state becomes
    // terminated, and Closing saves before the event is accepted.
    if (fStartTimer) fStartTimer->stop();
    if (fTh) fTh->SetDevState(tTerminated);
    AddMemo(Tr("Closing"));
    Closing();
    e->accept();
}

// Mirror of ControlsFromSettings, writing the controls back into the ini object; Closing saves the
// file afterwards.
void TfMain::SettingsFromControls() {
    TIniLoad& ini = *fIni;
    // With working zero checked the stored ReadData is kept, since the box was unchecked only for
    // that mode.
    if (!cbWorkingZero->isChecked()) ini.ReadData = cbReadData->isChecked();
    const int choice = rgRead->checkedId();
    // A missing choice (-1) is stored as read all, as is choice 0.
    ini.ReadAll = choice <= 0;
    ini.ReadFromBookMark = choice == 1;
    ini.ReadFromDate = choice == 2;
    const QDate day = dtReadDate->date();
    TDateTime dt = 0;
    if (TryEncodeDate(day.year(), day.month(), day.day(), dt)) ini.ReadDate = dt;
    ini.CreateBookMark = cbCreateBookmark->isChecked();
    ini.ShowGraphAfterRead = cbShowGraph->isChecked();
    ini.ChangeMode = cbChangeMode->isChecked();
    ini.Mode = cbpMode->currentIndex() + 1;
    ini.CheckUPdate = cbCheckUpdate->isChecked();
    ini.SafeMode = cbSafeMode->isChecked();
    ini.EMode = cbEMode->isChecked();
    ini.RepairMode = false;
    ini.ValidateData = cbValidate->isChecked();
    ini.ForceQLRFirmware = cbForceQlr->isChecked();
    ini.SetupAD = cbSetupAD->isChecked();
    ini.SaveFolder = edSaveFolder->text().toStdString();
    ini.LedDiodeOff = cbNoLed->isChecked();
    ini.JumpOverFFFF = cbJumpOverFFFF->isChecked();
    ini.SetTimeSetup = cbSetTime->isChecked();
    ini.ShowMicro = cbShowMicro->isChecked();
    ini.BetaFeatures = true;
    ini.AverageGraph = cbAvgGraph->isChecked();
    ini.SaveAverages = cbSaveAverages->isChecked();
    // The date-time format is written back only when fSaveDateTimeFormat is set.
    if (fSaveDateTimeFormat) ini.DateTimeFormat = edDateTimeFormat->text().toStdString();
    ini.TimeZoneFromIni = cbSetTimeZone->isChecked();
    ini.ExplicitTimeZone = edTimeZone->value();
    // The device type comes from the last kind seen, with the stored type passed as the fallback.
    ini.TypZarizeni = TypZarizeniOfKind(fLastKind, ini.TypZarizeni);
    tabTools->TakeFields(ini);
}

// Runs from closeEvent and from the destructor; the guard lets the second call return at once once
// the mode is Closed.
void TfMain::Closing() {
    if (Closed() || !fTh) return;
    // The mode becomes Closed before anything shuts down.
    SetMode(TWindowMode::Closed);
    tabNBIOT->SetEngine(nullptr);
    tsUtils->fUtilTimer->stop();
    if (fStartTimer) fStartTimer->stop();
    // The engine is shut down before the notify callbacks are cleared and before anything is
    // saved.
    fTh->Shutdown();
    fMainQueue->SetNotify({});
    fBarQueue->SetNotify({});
    SettingsFromControls();
    // Each save failure goes to the memo, and every later save is still tried.
    if (!fIni->SaveIni()) AddMemo(Q(fIni->LastError()));
    try {
        fDm.SaveSorvelRetention();
    } catch (const std::exception& e) {
        AddMemo(Q(e.what()));
    }
    try {
        fDm.SaveCommandFile();
    } catch (const std::exception& e) {
        AddMemo(Q(e.what()));
    }
}

// close() runs closeEvent and so Closing; then the environment's Quit hook ends the program, or
// the event loop exits with code 0.
void TfMain::EndApplication() {
    close();
    if (fEnv.Quit)
        fEnv.Quit();
    else
        QCoreApplication::exit(0);
}

} // namespace nuvar
