// TfMain, the main window: it owns the settings, the data module's engine and host, shows the
// engine's events, and steers the engine through the controls of its tabs.
#pragma once

#include "app/app_text.h"
#include "app/presentation.h"
#include "app/window_mode.h"
#include "core/bounded_queue.h"
#include "core/types.h"
#include "engine/engine_host.h"
#include "engine/readout.h"
#include "engine/thr.h"
#include "engine/update.h"
#include "parse/schrott.h"
#include "store/data_module.h"
#include "store/settings.h"
#include "viewer/calib.h"

#include <QMainWindow>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QCustomPlot;
class QDateEdit;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTabWidget;
class QTableWidget;
class QTextEdit;
class QTimer;
class QToolButton;
class QTreeWidget;

namespace nuvar {

class TTabAbout;
class TTabNbiot;
class TTabTest;
class TTabTools;
class TTabToday;
class TTabUtility;

class TfBookmark;
class TfVersion;
class TInstanceServer;
class TSignalStrip;
class TViewerLink;
class TValidationLink;
struct TInstanceMessage;
struct TViewerRequest;

class TPicture;

// What the window gets from outside: the settings file, the adapter link, and the ways it asks,
// tells and ends, which tests replace.
struct TAppEnv {
    std::string IniFile; // empty: the settings file beside the program
    // The adapter link; empty: the simulator when [ADAPTER] SIMULATOR is set, else COMPORT's.
    std::function<std::unique_ptr<TVirt>(const TIniLoad&)> LinkFactory;
    // Yes/No or OK/Cancel question; true for Yes/OK.
    std::function<bool(const QString& title, const QString& text)> Ask;
    // A message box with an OK button.
    std::function<void(const QString& text)> Tell;
    // Ends the application (after the window has closed).
    std::function<void()> Quit;
    int StartDelayMs = 1000; // below 0: the engine starts only through StartNow
    // The USB driver repair: the program that runs it as root and the script (empty: pkexec
    // and the script shipped with nuvar).
    std::string Elevator;
    std::string RepairScript;
    // A logger flash from the Flash firmware tab that shows no progress for this long is
    // stopped (a logger taken away mid-transfer leaves it waiting for ever).
    int FlashStallMs = 20000;
    // How long a service fault's message stays in the status line.
    int ServiceHoldMs = 5000;
    // The simulator runs at the wire's pace unless its scenario sets its own timing.
    bool SimulatorAtWirePace = true;
};

class TfMain : public QMainWindow {
    Q_OBJECT
public:
    explicit TfMain(Tdmd& dm, TAppEnv env = {}, QWidget* parent = nullptr);
    ~TfMain() override;

    // --- Plugging in the viewer and the validation window (their own windows).
    void SetViewer(TViewerLink* viewer);
    void SetValidation(TValidationLink* v) { fValidation = v; }

    // --- What tests and the program entry reach.
    TIniLoad& Ini() { return *fIni; }
    // The one calibration of the process: the viewer converts with it too.
    TCalib& Calib() { return fCal; }
    Thr* Engine() { return fTh.get(); }
    TEngineHost* Host() { return fHost.get(); }
    Tdmd& DataModule() { return fDm; }
    TfBookmark* BookmarkDialog() { return fBookmark; }
    TfVersion* VersionWindow() { return fVersion; }
    bool SimulatorMode() const { return fSimulator; }
    int64_t ReceivedRecords() const { return fChipuCnt; }
    // A logger's memory is being read (from the start of the read to the end of the pass).
    bool DownloadRunning() const { return fMode == TWindowMode::Downloading; }
    TWindowMode Mode() const { return fMode; }
    // Starts the engine now instead of after the start timer.
    void StartNow();
    // The engine binding: copies the options into the engine and the data module.
    void ApplyOptions();
    // The state handler of one engine event (also what the event queue's handler calls).
    void HandleBar(const TBar& bar);
    void HandleState(TDevState state, const std::string& msg);
    // A message from another process of the single-instance socket.
    void HandleInstanceMessage(const TInstanceMessage& m);
    // Closing: stops the engine, writes back the settings, the retention file and the log.
    void Closing();
    bool Closed() const { return fMode == TWindowMode::Closed; }
    // Mode-picture handling with a picture's or a shortcut's tag.
    void ModePictureClicked(int tag);
    // The language buttons: "cs", "zh", or the code chosen in the language list.
    void SetCzech();
    void SetChina();
    void SetChosenLanguage(const std::string& code);

    // Controls; each one's objectName is its member name.
    QTabWidget* pageStates = nullptr;
    QWidget *tabInfo = nullptr, *tabOptions = nullptr, *tabFirmware = nullptr;
    TTabUtility* tsUtils = nullptr;
    TTabNbiot* tabNBIOT = nullptr;
    TTabTools* tabTools = nullptr;
    TTabTest* tabTesty = nullptr;
    TTabAbout* tabAbout = nullptr;
    TTabToday* tabToday = nullptr;
    QLabel* labMsgSim = nullptr;
    QPlainTextEdit* memQQ = nullptr;
    QProgressBar* proBar = nullptr;
    std::vector<QLabel*> StBar; // the six status-bar panels
    TSignalStrip* ledSimple = nullptr;
    // Info tab.
    TPicture* imgLogger = nullptr;
    TPicture *iTriangle = nullptr, *imgRedTriangle = nullptr, *imgDeadBattery = nullptr,
             *imgDeadFlash = nullptr, *imgSafe = nullptr;
    TPicture* imgMode = nullptr; // the mode picture of the logger's mode byte
    TPicture* shIm = nullptr;    // the yellow circle of a changed mode
    TPicture* iBulb = nullptr;
    QLabel *labSerial = nullptr, *labFirmware = nullptr, *labAdapterNo = nullptr,
           *labDeviceTime = nullptr, *labPcTime = nullptr, *labDelta = nullptr, *labMode = nullptr,
           *labT1 = nullptr, *labT2 = nullptr, *labT3 = nullptr, *labT1Caption = nullptr,
           *labT2Caption = nullptr, *labT3Caption = nullptr, *labT1Err = nullptr,
           *labT2Err = nullptr, *labT3Err = nullptr, *labHum = nullptr, *labHumCaption = nullptr,
           *labBattery = nullptr, *labExpected = nullptr, *labInUse = nullptr, *labAD = nullptr,
           *labQLR = nullptr, *labQDX = nullptr, *labDownload = nullptr;
    QProgressBar *barHum = nullptr, *barBattery = nullptr, *barMemory = nullptr;
    QPushButton *btnShowData = nullptr, *btnReadAgain = nullptr;
    // Options tab.
    QCheckBox *cbReadData = nullptr, *cbCreateBookmark = nullptr, *cbShowGraph = nullptr,
              *cbValidate = nullptr, *cbWorkingZero = nullptr, *cbEMode = nullptr,
              *cbSafeMode = nullptr, *cbJumpOverFFFF = nullptr, *cbSetTime = nullptr,
              *cbSetTimeZone = nullptr, *cbChangeMode = nullptr, *cbDisableMeasurement = nullptr,
              *cbNoLed = nullptr, *cbSetupAD = nullptr, *cbShowMicro = nullptr,
              *cbForceQlr = nullptr, *cbSupportNBIOT = nullptr, *cbCheckUpdate = nullptr,
              *cbAvgGraph = nullptr, *cbSaveAverages = nullptr;
    QRadioButton *rbReadAll = nullptr, *rbReadBookmark = nullptr, *rbReadDate = nullptr;
    QButtonGroup* rgRead = nullptr;
    QDateEdit* dtReadDate = nullptr;
    QSpinBox* edTimeZone = nullptr;
    QComboBox* cbpMode = nullptr;
    QLabel* labInterval = nullptr;
    std::vector<QToolButton*> fModeButtons; // tags 101 to 106; coloured when chosen (201..206)
    QPushButton* btnSetKelmor = nullptr;
    QLineEdit *edSaveFolder = nullptr, *edDateTimeFormat = nullptr, *edSeparator = nullptr,
              *edTrace = nullptr;
    QPushButton *btnSaveFolder = nullptr, *btnDateTimeFormat = nullptr;
    // Options: updates, flashing, USB drivers and remote support.
    QLabel* labUpdateMsg = nullptr; // the update message label of Options
    QLabel *labQlrWeb = nullptr, *labQdxWeb = nullptr;
    QPushButton *btnCheckUpdate = nullptr, *btnFlashQdx = nullptr, *btnFlashQlr = nullptr,
                *btnCheckUsb = nullptr, *btnSupport = nullptr;
    // Flash firmware tab.
    QComboBox* cbFirmwareFile = nullptr;
    QLabel* labFirmwareVersion = nullptr;
    QPushButton* btnFlashQlrFile = nullptr;
    QProgressBar* barFirmware = nullptr;
    QTextEdit* memFirmware = nullptr; // the tab's log
    // Actions.
    QAction *acReadData = nullptr, *acChmod = nullptr, *acSetupAD = nullptr, *acNoLED = nullptr,
            *acQuit = nullptr, *acSwitchTab = nullptr, *acSetBasic = nullptr, *acSetMeteo = nullptr,
            *acSmart = nullptr, *acIntensive = nullptr, *acExperiment = nullptr,
            *acShowViewer = nullptr;
    QTimer* fStartTimer = nullptr;

protected:
    void closeEvent(QCloseEvent* e) override;
    void showEvent(QShowEvent* e) override;
    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    // Creation.
    void BuildUi();
    QWidget* BuildInfoTab();
    QWidget* BuildOptionsTab();
    QWidget* BuildFirmwareTab();
    void BuildActions();
    void CreateEngine();
    void ControlsFromSettings();
    void PrepareFolders();
    void UpdateCaption();
    void StartTimerFired();
    void FillFirmwareHistory();

    // Engine binding.
    void EngineUpdate(const std::function<void(TThrSettings&)>& change);
    void TabChanged(int index);
    void DrainQueues();

    // Event presentation.
    void SetStatusLine(const QString& text);
    void HoldStatusLine(int ms);
    void AddMemo(const QString& line);
    // Starts the developer trace from the Trace setting (NUVAR_TRACE beats it).
    void ApplyTrace();
    void GreyInfo(bool enabled);
    void HideModePictures();
    void ShowModePicture(int modeByte);
    void ShowInfo(const TMereni& info);
    void ShowKindPicture(const TMereni& info);
    void SetKindPicture(TDeviceType kind);
    void DeviceTimeCheck(const TMereni& info);
    void UpdateClocks();
    void StartReadData();
    // The progress bar shows the download's percent and, as its text, records, rate and time left.
    void ShowDownloadProgress(const TBar& bar);
    void ReadOK();
    void FinalState(const std::string& msg);
    void DownloadEnded(const TDownloadResult& r);
    TPicture* StatePicture(TStatePicture p) const;
    void ShowStateView(const TStateView& v);
    void SerialKnown();
    bool TabMayLeaveDownload(QWidget* previous, QWidget* page);
    void OpenTabAfterStop();

    // Controls.
    int ModePosition() const;
    int ModeCodeForEngine() const;
    void ModeChange(bool fromUser);
    void ShowInterval(int v);
    void ChangeModeClicked();
    void ReadDataClicked();
    void ReadChoiceChanged();
    void WorkingZeroClicked();
    void RestoreAfterBookmark();
    void SafeModeClicked();
    void DateTimeFormatClicked();
    void SeparatorLeft();
    void SaveFolderChanged();
    void ShowData();
    void ReadAgain();
    void SetKelmorClicked();
    void EscPressed();
    void SwitchTab();
    void ToggleOnOptions(QCheckBox* box);
    void ChooseFirmwareFile();
    void ShowFirmwareTitle();
    void ShowLocalFirmware();
    void FlashFileClicked();
    void TabFlashProgress(int32_t value);
    void TabFlashEnded(bool cancelled);
    void FirmwareLog(const QString& html);
    void UpdateText(TUpdateView view, const std::string& text);
    bool CheckFirmwareUpdates(bool wizard);
    void CheckForUpdateClicked();
    void RunUpdateWizard();
    void FlashQdxClicked();
    void FlashQlrClicked();
    void CheckUsbClicked();
    void SupportClicked();
    void ShowSupportButton();
    // Runs work on a thread of its own; whenDone runs on this thread afterwards (not when the
    // window is gone by then).
    void RunInBackground(std::function<void()> work, std::function<void()> whenDone);
    void Retranslate();
    void SettingsFromControls();
    void EndApplication();

    // Goes into another mode when it may (ModeMayChange); false when it may not.
    bool SetMode(TWindowMode mode);
    // The engine has been started (also while an update check runs after its start).
    bool EngineStarted() const;
    bool Ask(const QString& title, const QString& text);
    void Tell(const QString& text);

    Tdmd& fDm;
    TAppEnv fEnv;
    TTextRegistry fTexts;
    std::unique_ptr<TIniLoad> fIni;
    // The queues outlive the parser and the engine that hold them.
    std::unique_ptr<BoundedQueue<TMereni>> fMainQueue;
    std::unique_ptr<BoundedQueue<TBar>> fBarQueue;
    std::unique_ptr<BoundedQueue<std::string>> fRawQueue;
    std::unique_ptr<TSchrott> fSh;
    std::unique_ptr<Thr> fTh;
    std::unique_ptr<TEngineHost> fHost;
    std::atomic<bool> fDrainPosted{false};
    bool fDraining = false;
    QWidget* fPrevTab = nullptr;
    // The tab the user chose while a download ran: opened once that download has stopped.
    QWidget* fTabAfterStop = nullptr;
    std::string fNbiotAsked; // the serial the NB-IoT question was asked for
    QTimer* fDrainTimer = nullptr;
    QTimer* fClockTimer = nullptr;
    QTimer* fHoldTimer = nullptr;
    TfBookmark* fBookmark = nullptr;
    TfVersion* fVersion = nullptr;
    TViewerLink* fViewer = nullptr;
    TValidationLink* fValidation = nullptr;

    std::string fDlfName; // the application folder
    TCountry fCountry = tEurope;
    bool fSimulator = false;
    bool fSaveDateTimeFormat = false;
    TWindowMode fMode = TWindowMode::Starting;
    TWindowMode fModeBeforeUpdate = TWindowMode::Starting;
    bool fFirstShow = true;
    int fBeatPos = 0;
    int fPrevMeteo = -1;
    int64_t fChipuCnt = 0;
    std::chrono::steady_clock::time_point fDownloadStart;
    int64_t fDownloadTime = 0;   // ms
    TDownloadProgress fProgress; // percent, records, rate and time left of the download
    bool fProgressStartKnown = false;
    TDeviceType fLastKind = dUnknown;
    TDownloadResult fLastResult;
    bool fHaveResult = false;
    QString fHeldStatus; // a status line that waits for a service message's hold to end
    bool fStatusHeld = false;
    bool fStatusPending = false;
    bool fSettingUp = true; // control handlers do not act while the settings are copied in
    TCalib fCal;            // the calibration of the Utility graph, shared with the viewer
    std::string fCaption;
    // Flashing from the Flash firmware tab: the file's title and its progress so far.
    std::string fFlashTitle;
    int32_t fFlashTotal = 0;
    QTimer* fFlashWatch = nullptr;
    std::chrono::steady_clock::time_point fFlashSeen; // the last sign of life of the transfer
    bool fUpdateChecked = false;                      // the start-up firmware check has run
};

} // namespace nuvar
