// The main window's controls: the options as the engine gets them, the loop of each tab, the
// keyboard shortcuts, the measuring-mode list, and the settings written when the window closes.
#include "app/bookmark_dialog.h"
#include "app_test_util.h"
#include "core/trace.h"
#include "tests/trace_file.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <qcustomplot.h>

namespace nuvar {
namespace {

using namespace apptest;

// A window whose engine is not started: the options stay where the test puts them.
constexpr const char* kIdle = "qlr4";

// Each pair is checked in the given direction; staying in the same mode is allowed for the modes
// listed, and of the listed targets Closed leads only to Closed.
TEST(AppWindowMode, Transitions) {
    using enum TWindowMode;
    struct Case {
        TWindowMode from, to;
        bool allowed;
    };
    // For example Starting may go to Waiting or Updating but not straight to Downloading or
    // Flashing, and Downloading may go back to Waiting but not on to Flashing.
    const Case cases[] = {
        {Starting, Waiting, true},      {Starting, Downloading, false},
        {Starting, Flashing, false},    {Starting, Updating, true},
        {Waiting, Downloading, true},   {Waiting, Flashing, true},
        {Downloading, Waiting, true},   {Downloading, Flashing, false},
        {Flashing, Downloading, false}, {Flashing, Waiting, true},
        {Updating, Starting, true},     {Updating, Flashing, true},
        {Waiting, Closed, true},        {Downloading, Closed, true},
        {Closed, Waiting, false},       {Closed, Starting, false},
        {Closed, Closed, true},         {Waiting, Waiting, true},
    };
    // The failure message shows the pair as numbers.
    for (const Case& c : cases)
        EXPECT_EQ(ModeMayChange(c.from, c.to), c.allowed)
            << static_cast<int>(c.from) << " -> " << static_cast<int>(c.to);
}

TEST(AppWindowMode, StartAndCloseMoveTheWindowAlong) {
    TAppRig rig(kIdle);
    TfMain& w = rig.w();
    // The window stays in Starting until StartNow, and closing moves it to Closed.
    EXPECT_EQ(w.Mode(), TWindowMode::Starting);
    w.StartNow();
    EXPECT_EQ(w.Mode(), TWindowMode::Waiting);
    w.close();
    EXPECT_EQ(w.Mode(), TWindowMode::Closed);
    EXPECT_TRUE(w.Closed());
}

TEST(AppOptions, EngineBindingCopiesTheControls) {
    TAppRig rig(kIdle);
    TfMain& w = rig.w();
    // Picking the date choice must turn the bookmark choice off in the engine.
    w.rbReadDate->click();
    w.dtReadDate->setDate(QDate(2024, 3, 5));
    // Clicked only when off, so the box ends up ticked whatever its start.
    if (!w.cbChangeMode->isChecked()) w.cbChangeMode->click();
    // Position 1 in the list; the engine's code for it depends on the disabled-measurement box
    // too.
    w.cbpMode->setCurrentIndex(1); // Meteo
    w.cbDisableMeasurement->setChecked(true);
    w.cbNoLed->setChecked(true);
    w.cbSetTime->setChecked(false);
    w.cbEMode->setChecked(true);
    w.cbJumpOverFFFF->setChecked(true);
    w.cbCreateBookmark->setChecked(false);
    // ApplyOptions is what copies the controls into the engine's settings here.
    w.ApplyOptions();
    const TThrSettings s = w.Engine()->Settings();
    EXPECT_TRUE(s.ReadFromDate);
    EXPECT_FALSE(s.ReadFromBookMark);
    EXPECT_EQ(s.ReadDate, EncodeDateTime(2024, 3, 5));
    EXPECT_TRUE(s.ChangeMode);
    EXPECT_EQ(s.MeteoIndex, 130); // Meteo with measuring disabled
    EXPECT_TRUE(s.LedDiodeOff);
    EXPECT_FALSE(s.proSetTime);
    EXPECT_TRUE(s.EMode);
    EXPECT_TRUE(s.JumpOverFFFF);
    EXPECT_FALSE(s.CreateBookMark);
    EXPECT_FALSE(s.RepairMode);
    EXPECT_TRUE(s.ReadDevice);
    // The save folder is the rig's data folder, and the data module holds the same one.
    EXPECT_EQ(s.SaveFolder, (rig.home / "data").string());
    EXPECT_EQ(w.DataModule().SaveFolder(), s.SaveFolder);
}

TEST(AppOptions, OptionsThatActAtOnceReachTheEngineWithoutATabChange) {
    TAppRig rig(kIdle);
    TfMain& w = rig.w();
    // The later values are compared with these rather than with fixed ones, so the test does not
    // depend on how each box starts.
    const TThrSettings before = w.Engine()->Settings();
    // Each click reaches the engine at once, with no ApplyOptions and no tab change.
    w.cbNoLed->click();
    w.cbSetupAD->click();
    w.cbJumpOverFFFF->click();
    w.cbSetTime->click();
    w.cbReadData->click();
    const TThrSettings s = w.Engine()->Settings();
    EXPECT_NE(s.LedDiodeOff, before.LedDiodeOff);
    EXPECT_NE(s.SetupAD, before.SetupAD);
    EXPECT_NE(s.JumpOverFFFF, before.JumpOverFFFF);
    EXPECT_NE(s.proSetTime, before.proSetTime);
    EXPECT_FALSE(s.ReadDevice);
    // Without "Read data" the read choices cannot be changed.
    EXPECT_FALSE(w.rbReadAll->isEnabled());
    EXPECT_FALSE(w.cbCreateBookmark->isEnabled());
}

struct TTabCase {
    const char* tab;
    TLoopType loop;
};

class AppTabs : public ::testing::TestWithParam<TTabCase> {};

TEST_P(AppTabs, EachTabRunsItsLoop) {
    TAppRig rig(kIdle, "TabFirmware=1\r\n");
    TfMain& w = rig.w();
    // Starting from About makes the switch to the tested page a real change of page, so the change
    // signal fires even for a page that would otherwise already be current.
    w.pageStates->setCurrentWidget(w.tabAbout);
    // Pages are found by object name, which also names the test instance.
    QWidget* page = w.findChild<QWidget*>(QString::fromLatin1(GetParam().tab));
    ASSERT_NE(page, nullptr);
    w.pageStates->setCurrentWidget(page);
    // Info runs the plain loop, Options and Firmware the option loop, and Tools the humidity loop.
    EXPECT_EQ(w.Engine()->LoopType(), GetParam().loop);
}

// The last argument names each instance after its tab.
INSTANTIATE_TEST_SUITE_P(Tabs, AppTabs,
                         ::testing::Values(TTabCase{"tabInfo", ltLoop},
                                           TTabCase{"tabOptions", ltOption},
                                           TTabCase{"tabFirmware", ltOption},
                                           TTabCase{"tabTools", ltHumLoop}),
                         [](const auto& p) { return std::string(p.param.tab); });

// --- Keyboard ---------------------------------------------------------------------------------

class AppKeys : public ::testing::Test {
protected:
    AppKeys() : rig(kIdle) {
        // The window is shown and made active so its shortcuts reach it; the wait fails the test
        // if activation does not happen.
        w().show();
        w().activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&w()));
    }
    TfMain& w() { return rig.w(); }
    void Key(Qt::Key key, Qt::KeyboardModifiers mods = Qt::ControlModifier) {
        // Keys go to the tab widget, with Ctrl by default; processing events lets queued work from
        // the shortcut finish before the checks.
        QTest::keyClick(w().pageStates, key, mods);
        QApplication::processEvents();
    }
    TAppRig rig;
};

TEST_F(AppKeys, ToggleShortcutsOpenOptionsAndToggleTheirBox) {
    struct TCase {
        Qt::Key key;
        QCheckBox* box;
        bool opensOptions;
    };
    // Ctrl+C opens Options only when it ticks the box (the mode list is there).
    const bool changeOn = w().cbChangeMode->isChecked();
    // Ctrl+C appears twice: if the box starts off, the first press ticks it and opens Options and
    // the second unticks it without doing so; if it starts on, it is the other way round.
    const TCase cases[] = {{Qt::Key_R, w().cbReadData, true},
                           {Qt::Key_A, w().cbSetupAD, true},
                           {Qt::Key_L, w().cbNoLed, true},
                           {Qt::Key_C, w().cbChangeMode, !changeOn},
                           {Qt::Key_C, w().cbChangeMode, changeOn}};
    for (const auto& c : cases) {
        // Each press starts from Info, so landing on Options can only come from the shortcut.
        w().pageStates->setCurrentWidget(w().tabInfo);
        const bool before = c.box->isChecked();
        Key(c.key);
        EXPECT_NE(c.box->isChecked(), before) << c.box->objectName().toStdString();
        EXPECT_EQ(w().pageStates->currentWidget() == w().tabOptions, c.opensOptions)
            << c.box->objectName().toStdString();
    }
}

TEST_F(AppKeys, CtrlTSwitchesBetweenInfoAndOptions) {
    w().pageStates->setCurrentWidget(w().tabInfo);
    Key(Qt::Key_T);
    EXPECT_EQ(w().pageStates->currentWidget(), w().tabOptions);
    Key(Qt::Key_T);
    EXPECT_EQ(w().pageStates->currentWidget(), w().tabInfo);
    w().pageStates->setCurrentWidget(w().tabAbout);
    Key(Qt::Key_T);
    EXPECT_EQ(w().pageStates->currentWidget(), w().tabInfo);
}

TEST_F(AppKeys, ModeShortcutsSelectTheModeTheirHintNames) {
    struct TCase {
        Qt::Key key;
        int position;
        int code;
        const char* hint;
        bool asks;
    };
    // Position is the place in the mode list and code is the value the engine gets; Intensive and
    // Experiment ask a question first, and the others do not.
    const TCase cases[] = {{Qt::Key_B, 0, 1, "Basic CTRL+B", false},
                           {Qt::Key_M, 1, 2, "Meteo CTRL+M", false},
                           {Qt::Key_S, 2, 3, "Smart CTRL+S", false},
                           {Qt::Key_I, 3, 4, "Intensive CTRL+I", true},
                           {Qt::Key_E, 4, 8, "Experiment CTRL+E", true}};
    // The mode shortcuts choose a mode only with Change mode ticked, as the next test shows.
    if (!w().cbChangeMode->isChecked()) w().cbChangeMode->click();
    for (const auto& c : cases) {
        // Questions are counted per shortcut.
        rig.questions.clear();
        w().pageStates->setCurrentWidget(w().tabInfo);
        Key(c.key);
        EXPECT_EQ(w().cbpMode->currentIndex(), c.position) << c.hint;
        EXPECT_EQ(w().Engine()->Settings().MeteoIndex, c.code) << c.hint;
        EXPECT_EQ(w().pageStates->currentWidget(), w().tabOptions);
        EXPECT_EQ(rig.questions.size(), c.asks ? 1 : 0) << c.hint;
        // The interval label starts with the first four letters of the chosen mode's name.
        EXPECT_TRUE(w().labInterval->text().startsWith(w().cbpMode->currentText().left(4)));
    }
    // Each action's tooltip ends with its shortcut in capitals, for example "Meteo CTRL+M".
    for (QAction* a :
         {w().acSetBasic, w().acSetMeteo, w().acSmart, w().acIntensive, w().acExperiment})
        EXPECT_TRUE(a->toolTip().endsWith(a->shortcut().toString().toUpper()));
}

TEST_F(AppKeys, ModeShortcutDoesNothingWithoutChangeMode) {
    if (w().cbChangeMode->isChecked()) w().cbChangeMode->click();
    Key(Qt::Key_M);
    // Without Change mode the list keeps no selection, yet the shortcut still opens Options.
    EXPECT_EQ(w().cbpMode->currentIndex(), -1);
    EXPECT_EQ(w().pageStates->currentWidget(), w().tabOptions);
}

TEST_F(AppKeys, EscRestartsTheLoopAndKAbortsTheTransfer) {
    w().pageStates->setCurrentWidget(w().tabInfo);
    // Esc without a modifier asks the engine to end its thread and stop the transfer.
    Key(Qt::Key_Escape, Qt::NoModifier);
    EXPECT_EQ(w().Engine()->DevState(), tEndThread);
    EXPECT_TRUE(w().Engine()->TerminateNip());
    // Cleared so the K press is seen on its own.
    w().Engine()->SetTerminateNip(false);
    Key(Qt::Key_K, Qt::NoModifier);
    EXPECT_TRUE(w().Engine()->TerminateNip());
    // Typed into a field, k is a letter.
    w().pageStates->setCurrentWidget(w().tabOptions);
    w().Engine()->SetTerminateNip(false);
    // With focus in the format field the key goes to the field, and the transfer is left alone.
    w().edDateTimeFormat->setFocus();
    QTest::keyClick(w().edDateTimeFormat, Qt::Key_K);
    EXPECT_FALSE(w().Engine()->TerminateNip());
    EXPECT_TRUE(w().edDateTimeFormat->text().endsWith("k"));
}

TEST_F(AppKeys, CtrlQEndsTheApplicationWithTheSettingsWritten) {
    // Flipped so the written value is one the test set.
    w().cbEMode->setChecked(!w().cbEMode->isChecked());
    const bool emode = w().cbEMode->isChecked();
    Key(Qt::Key_Q);
    // One quit request, the window closed, and the settings written with the flipped value.
    EXPECT_EQ(rig.quits, 1);
    EXPECT_TRUE(w().Closed());
    EXPECT_EQ(rig.Saved().EMode, emode);
}

// --- Measuring mode ---------------------------------------------------------------------------

TEST(AppMode, HourAnsweredNoFallsBackToBasic) {
    TAppRig rig(kIdle);
    TfMain& w = rig.w();
    if (!w.cbChangeMode->isChecked()) w.cbChangeMode->click();
    // The rig answers no to the question the hour mode asks.
    rig.answer = false;
    w.cbpMode->setCurrentIndex(5);
    // setCurrentIndex does not emit activated, so the test emits it as a user choice would.
    emit w.cbpMode->activated(5);
    EXPECT_EQ(rig.questions.size(), 1);
    // A refusal falls back to position 0, Basic, with engine code 1.
    EXPECT_EQ(w.cbpMode->currentIndex(), 0);
    EXPECT_EQ(w.labInterval->text(), "Basic 15 minutes");
    EXPECT_EQ(w.Engine()->Settings().MeteoIndex, 1);
}

TEST(AppMode, UntickingKeepsThePositionForTheNextTick) {
    TAppRig rig(kIdle);
    TfMain& w = rig.w();
    if (!w.cbChangeMode->isChecked()) w.cbChangeMode->click();
    w.cbpMode->setCurrentIndex(2);
    emit w.cbpMode->activated(2);
    // Unticking clears the list and the engine's code, but the settings keep code 3, the mode at
    // position 2, so ticking again restores Smart.
    w.cbChangeMode->click(); // off
    EXPECT_EQ(w.Ini().Mode, 3);
    EXPECT_EQ(w.cbpMode->currentIndex(), -1);
    EXPECT_EQ(w.labInterval->text(), "None");
    EXPECT_EQ(w.Engine()->Settings().MeteoIndex, 0);
    w.cbChangeMode->click(); // on again
    EXPECT_EQ(w.cbpMode->currentIndex(), 2);
    EXPECT_EQ(w.labInterval->text(), "Smart: Basic+Meteo (10,15,20,30,40,45,50,0)");
}

TEST(AppMode, ModePictureSelectsItsModeAndColoursIt) {
    TAppRig rig(kIdle);
    TfMain& w = rig.w();
    if (!w.cbChangeMode->isChecked()) w.cbChangeMode->click();
    // The picture's number selects position 1; the picked button's coloured property becomes 202
    // and every other button's 0.
    w.ModePictureClicked(102); // Meteo
    EXPECT_EQ(w.cbpMode->currentIndex(), 1);
    EXPECT_EQ(w.fModeButtons[1]->property("coloured").toInt(), 202);
    for (size_t i = 0; i < w.fModeButtons.size(); ++i) {
        if (i == 1) continue;
        EXPECT_EQ(w.fModeButtons[i]->property("coloured").toInt(), 0);
    }
}

TEST(AppMode, KelmorEntryHasAModeCodeAndItsButton) {
    // The settings line adds a seventh entry to the mode list.
    TAppRig rig(kIdle, "ExperimentKelmor=1\r\n");
    TfMain& w = rig.w();
    ASSERT_EQ(w.cbpMode->count(), 7);
    if (!w.cbChangeMode->isChecked()) w.cbChangeMode->click();
    w.cbpMode->setCurrentIndex(6);
    emit w.cbpMode->activated(6);
    // Choosing it shows its button, locks the list and unticks Change mode, with engine code 40.
    EXPECT_EQ(w.labInterval->text(), "Experiment-Kelmor");
    EXPECT_FALSE(w.btnSetKelmor->isHidden());
    EXPECT_FALSE(w.cbpMode->isEnabled());
    EXPECT_FALSE(w.cbChangeMode->isChecked());
    EXPECT_EQ(w.Engine()->Settings().MeteoIndex, 40);
}

// --- Bookmark without reading -----------------------------------------------------------------

TEST(AppBookmark, SavedDialogSetsModeAndTimeCancelRestoresTheSettings) {
    // The settings lines give the state that unticking and Cancel come back to.
    TAppRig rig(kIdle, "SETMETEO=0\r\nMODE=1\r\nSetTimeSetup=1\r\n");
    TfMain& w = rig.w();
    // Save with Meteo and without the clock.
    QTimer::singleShot(0, [&] {
        TfBookmark* d = w.BookmarkDialog();
        // In the dialog: Change mode on, Meteo, no clock setting, then Save.
        d->cbpChangeMode->click();
        d->cbpMode->setCurrentIndex(1);
        d->cbSetTime->setChecked(false);
        d->btnSave->click();
    });
    w.cbWorkingZero->click();
    EXPECT_TRUE(w.cbWorkingZero->isChecked());
    // Saving carries the dialog's choices into the main window, turns Read data off and sets
    // engine code 2 for Meteo.
    EXPECT_FALSE(w.cbReadData->isChecked());
    EXPECT_TRUE(w.cbChangeMode->isChecked());
    EXPECT_EQ(w.cbpMode->currentIndex(), 1);
    EXPECT_FALSE(w.cbSetTime->isChecked());
    EXPECT_TRUE(w.Engine()->Settings().WorkingZero);
    EXPECT_EQ(w.Engine()->Settings().MeteoIndex, 2);
    // Unticking restores what the settings say.
    w.cbWorkingZero->click();
    EXPECT_FALSE(w.Engine()->Settings().WorkingZero);
    EXPECT_FALSE(w.cbChangeMode->isChecked());
    EXPECT_TRUE(w.cbSetTime->isChecked());
    EXPECT_TRUE(w.cbReadData->isChecked());
    // Cancel leaves every option as the settings say.
    QTimer::singleShot(0, [&] { w.BookmarkDialog()->btnCancel->click(); });
    w.cbWorkingZero->click();
    EXPECT_FALSE(w.cbWorkingZero->isChecked());
    EXPECT_FALSE(w.Engine()->Settings().WorkingZero);
    EXPECT_TRUE(w.cbReadData->isChecked());
    EXPECT_FALSE(w.cbChangeMode->isChecked());
}

// --- Settings on close ------------------------------------------------------------------------

TEST(AppClose, ControlStatesAreWrittenBackOnClose) {
    // The -255 time zone is the "not set" case checked at the end.
    TAppRig rig(kIdle, "DATETIMEFORMAT=dd.mm.yyyy hh:nn\r\nExplicitTimeZone=-255\r\n");
    TfMain& w = rig.w();
    w.rbReadBookmark->click();
    w.dtReadDate->setDate(QDate(2023, 6, 1));
    if (!w.cbChangeMode->isChecked()) w.cbChangeMode->click();
    w.cbpMode->setCurrentIndex(3);
    w.cbNoLed->setChecked(true);
    w.cbSetTime->setChecked(false);
    w.cbEMode->setChecked(true);
    w.cbShowGraph->setChecked(false);
    // A valid A is taken; the text in B is not a number, so B is written with the value it had,
    // 0.000161192.
    w.tabTools->edFA->setText("-4e-9");
    w.tabTools->edFB->setText("not a number");
    // A format typed but not confirmed is not written.
    w.edDateTimeFormat->setText("yyyy-mm-dd hh:nn");
    w.close();
    ASSERT_TRUE(w.Closed());
    const TIniLoad s = rig.Saved();
    EXPECT_FALSE(s.ReadAll);
    EXPECT_TRUE(s.ReadFromBookMark);
    EXPECT_FALSE(s.ReadFromDate);
    EXPECT_EQ(s.ReadDate, EncodeDateTime(2023, 6, 1));
    EXPECT_TRUE(s.ChangeMode);
    // Position 3 is written as mode code 4.
    EXPECT_EQ(s.Mode, 4);
    EXPECT_TRUE(s.LedDiodeOff);
    EXPECT_FALSE(s.SetTimeSetup);
    EXPECT_TRUE(s.EMode);
    EXPECT_FALSE(s.ShowGraphAfterRead);
    EXPECT_FALSE(s.RepairMode);
    EXPECT_DOUBLE_EQ(s.polyA, -4e-9);
    EXPECT_DOUBLE_EQ(s.polyB, 0.000161192);
    EXPECT_EQ(s.DateTimeFormat, "dd.mm.yyyy hh:nn");
    // "not set" becomes the PC's offset, shown and saved.
    EXPECT_EQ(s.ExplicitTimeZone, LocalUtcOffsetHours());
}

TEST(AppClose, ConfirmedDateTimeFormatIsWritten) {
    TAppRig rig(kIdle);
    TfMain& w = rig.w();
    w.edDateTimeFormat->setText("yyyy-mm-dd hh:nn:ss");
    // The rig answers yes to the confirmation.
    rig.answer = true;
    w.findChild<QPushButton*>("btnDateTimeFormat")->click();
    // Once confirmed, the format reaches the data module at once and is written on close.
    EXPECT_EQ(w.DataModule().DateTimeFormat(), "yyyy-mm-dd hh:nn:ss");
    w.close();
    EXPECT_EQ(rig.Saved().DateTimeFormat, "yyyy-mm-dd hh:nn:ss");
}

// A pattern whose time stamps the data files cannot hold is refused, even when confirmed.
TEST(AppClose, UnusableDateTimeFormatIsRefused) {
    // Each refused pattern leaves the module and the field on "yyyy.mm.dd hh:nn", with one message
    // naming the pattern.
    for (const char* format : {"yyyy;mm;dd hh:nn", "yyyy.mm.dd", "qqq"}) {
        TAppRig rig(kIdle);
        TfMain& w = rig.w();
        w.edDateTimeFormat->setText(format);
        rig.answer = true;
        w.findChild<QPushButton*>("btnDateTimeFormat")->click();
        EXPECT_EQ(w.DataModule().DateTimeFormat(), "yyyy.mm.dd hh:nn") << format;
        EXPECT_EQ(w.edDateTimeFormat->text(), "yyyy.mm.dd hh:nn") << format;
        ASSERT_EQ(rig.messages.size(), 1) << format;
        EXPECT_TRUE(rig.messages[0].contains(format)) << rig.messages[0].toStdString();
        w.close();
        EXPECT_EQ(rig.Saved().DateTimeFormat, "yyyy.mm.dd hh:nn") << format;
    }
}

TEST(AppClose, LoggerKindOfTheLastDownloadIsWritten) {
    // A simulated download is needed, since the kind of the last download is what gets written on
    // close.
    TAppRig rig("thermo");
    TfMain& w = rig.w();
    w.StartNow();
    ASSERT_TRUE(rig.WaitDownloads(1));
    w.close();
    EXPECT_EQ(rig.Saved().TypZarizeni, 3);
}

// --- Start-up -----------------------------------------------------------------------------------

struct TPortCase {
    const char* ini;
    const char* panel;
};

class AppPort : public ::testing::TestWithParam<TPortCase> {};

TEST_P(AppPort, StatusBarNamesTheLink) {
    TAppRig rig("", GetParam().ini);
    // Panel 5 of the status bar names the link.
    EXPECT_EQ(rig.w().StBar[5]->text(), GetParam().panel);
}

// COMPORT -1 and 0 both give D2XX, 4 gives "COM: 4", and a simulator entry gives SIM.
INSTANTIATE_TEST_SUITE_P(Links, AppPort,
                         ::testing::Values(TPortCase{"COMPORT=-1\r\n", "D2XX"},
                                           TPortCase{"COMPORT=0\r\n", "D2XX"},
                                           TPortCase{"COMPORT=4\r\n", "COM: 4"},
                                           TPortCase{"[ADAPTER]\r\nSIMULATOR=qlr4\r\n", "SIM"}));

TEST(AppStart, SuspectSeparatorAndEarlyReadDateAreMended) {
    // A semicolon separator is refused with one message and replaced by a point in the field and
    // the module; the too-early read date becomes the day after the control's minimum.
    TAppRig rig(kIdle, "FLOATSEPARATOR=;\r\nReadDate=10\r\n");
    TfMain& w = rig.w();
    ASSERT_EQ(rig.messages.size(), 1);
    EXPECT_EQ(rig.messages[0], "suspect float number separator: ;");
    EXPECT_EQ(w.edSeparator->text(), ".");
    EXPECT_EQ(w.DataModule().FloatSeparator(), ".");
    EXPECT_EQ(w.dtReadDate->date(), w.dtReadDate->minimumDate().addDays(1));
}

TEST(AppStart, SeparatorFieldRefusesAnythingButPointOrComma) {
    TAppRig rig(kIdle);
    TfMain& w = rig.w();
    // editingFinished is emitted by hand, since setText does not emit it.
    w.edSeparator->setText(",");
    emit w.edSeparator->editingFinished();
    EXPECT_EQ(w.DataModule().FloatSeparator(), ",");
    // A refused character puts the last accepted separator back and adds one message.
    w.edSeparator->setText("x");
    emit w.edSeparator->editingFinished();
    EXPECT_EQ(w.edSeparator->text(), ",");
    EXPECT_EQ(w.DataModule().FloatSeparator(), ",");
    EXPECT_EQ(rig.messages.size(), 1);
}

TEST(AppStart, TraceSettingAndFieldStartTheDeveloperTrace) {
    // The trace variables are cleared so the environment cannot turn the trace on.
    for (const char* v : {"NUVAR_TRACE", "NUVAR_SIM_TRACE", "NUVAR_ENGINE_TRACE"})
        unsetenv(v);
    const fs::path dir =
        fs::temp_directory_path() / ("nuvar_app_trace_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string first = (dir / "first.log").string(), second = (dir / "second.log").string();
    {
        // The settings' trace file is shown in the field and opened at start.
        TAppRig rig(kIdle, "Trace=" + first + "\r\n");
        TfMain& w = rig.w();
        EXPECT_EQ(w.edTrace->text().toStdString(), first);
        EXPECT_TRUE(TraceOn());
        EXPECT_TRUE(fs::exists(first));
        w.edTrace->setText(QString::fromStdString(second));
        // A new path takes effect at once, so the next trace line lands in the second file.
        emit w.edTrace->editingFinished();
        TraceLine(tsEngine, "after the edit");
        EXPECT_NE(TraceFileText(second).find("engine after the edit"), std::string::npos);
        const std::string bad = (dir / "missing" / "trace.log").string();
        w.edTrace->setText(QString::fromStdString(bad));
        // A path in a missing folder turns the trace off and gives one message with the reason.
        emit w.edTrace->editingFinished();
        EXPECT_FALSE(TraceOn());
        ASSERT_EQ(rig.messages.size(), 1);
        EXPECT_EQ(rig.messages[0].toStdString(),
                  "Cannot open the trace file " + bad + ": No such file or directory");
    }
    // After the rig is gone, the trace target is reset and the folder removed.
    SetTraceTarget("");
    fs::remove_all(dir);
}

// --- Utility tab (continual tester) -------------------------------------------------------------

TEST(AppUtility, ContinualTesterRunsTheGraphAndItsIntervalSetsTheWidth) {
    // These settings start the window as the continual tester.
    TAppRig rig(kIdle, "Orvin=1\r\nPTW=500\r\n");
    TfMain& w = rig.w();
    // The Utility tab shows and is current, the engine runs the humidity loop, and the graph timer
    // is already running.
    EXPECT_TRUE(w.pageStates->isTabVisible(w.pageStates->indexOf(w.tsUtils)));
    EXPECT_EQ(w.pageStates->currentWidget(), w.tsUtils);
    EXPECT_EQ(w.Engine()->LoopType(), ltHumLoop);
    EXPECT_TRUE(w.windowTitle().startsWith("Continual tester for KXV"));
    EXPECT_TRUE(w.tsUtils->fUtilTimer->isActive());
    EXPECT_EQ(w.tsUtils->btnUtilRun->text(), "Running");
    // Position 1 gives a 60-second window, written to the settings and the width field.
    w.tsUtils->cbUtilInterval->setCurrentIndex(1);
    emit w.tsUtils->cbUtilInterval->activated(1);
    EXPECT_EQ(w.Ini().ShamraW, 60);
    EXPECT_EQ(w.tsUtils->edUtilWidth->text(), "60");
    // Once a few points are drawn, the x range spans exactly the new width.
    ASSERT_TRUE(WaitFor([&] { return w.tsUtils->fGraph->graph(0)->dataCount() > 3; }, 3000));
    EXPECT_DOUBLE_EQ(w.tsUtils->fGraph->xAxis->range().size(), 60.0);
    // The run button stops the timer, and the width is still written on close.
    w.tsUtils->btnUtilRun->click();
    EXPECT_FALSE(w.tsUtils->fUtilTimer->isActive());
    EXPECT_EQ(w.tsUtils->btnUtilRun->text(), "Stopped");
    w.close();
    EXPECT_EQ(rig.Saved().ShamraW, 60);
}

TEST(AppUtility, HiddenOutsideTheContinualTester) {
    TAppRig rig(kIdle);
    // Without those settings the tab is hidden and its timer is off.
    EXPECT_FALSE(rig.w().pageStates->isTabVisible(rig.w().pageStates->indexOf(rig.w().tsUtils)));
    EXPECT_FALSE(rig.w().tsUtils->fUtilTimer->isActive());
}

} // namespace
} // namespace nuvar
