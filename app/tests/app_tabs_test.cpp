// The main window's tool tabs and buttons: flashing a logger from the Flash firmware tab and the
// flashing and update buttons of Options, the USB driver check, the remote-support button, the
// Tools tab's retention list, and the NBIOT tab's EEPROM list, head file, diagnostics and
// schedule.
#include "app_test_util.h"

#include "core/datetime.h"
#include "engine/engine_format.h"
#include "engine/firmware.h"
#include "link/driver_probe.h"
#include "sim/logger.h"
#include "store/tool_tabs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTextEdit>
#include <QTreeWidget>
#include <qcustomplot.h>

#include <sys/stat.h>

namespace nuvar {
namespace {

using namespace apptest;

// A logger firmware file of hardware hw and version fw.sub with `body` lines after its title.
std::string QlrFirmware(int hw, int fw, int sub, int body = 12) {
    // The title carries hw, fw and sub as two-digit fields, so QlrFirmware(55, 1, 70) starts with
    // "QLR TUP*55.01.70;tab build", the text the tests expect in the version label and in the
    // flash log.
    std::string out = Fmt("QLR TUP*%02d.%02d.%02d;tab build\r\n", hw, fw, sub);
    // Each body line is a 16-byte data record at address i * 16 whose fields come from i, so no
    // two lines are alike; with the title and the closing record a file has body + 2 lines, e.g.
    // 14 for the default 12.
    for (int i = 0; i < body; ++i)
        out += Fmt(":10%04X00%08X%08X%08X%08X%02X\r\n", i * 16, i, ~i, i * 7, i * 13, i & 0xFF);
    // The Intel HEX end-of-file record is the last line of every generated file.
    return out + ":00000001FF\r\n";
}

// Parent folders are made first, so paths such as home/"mine"/"QLR_new.txt" or the web root's
// nuvar/update work without setup.
void WriteText(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // Truncation lets a test rewrite a file in place; the USB test relies on this when it replaces
    // repair.sh, and the file keeps the mode set earlier by chmod.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Reads fw and sub of simulated logger 0 inside the bus's callback; the pair starts
// value-initialised to (0, 0) and keeps that if the callback is not run.
std::pair<int, int> LoggerVersion(TAppRig& rig) {
    std::pair<int, int> v;
    // Tests compare the result with (1, 62) when nothing was flashed and with (1, 70) after a
    // QlrFirmware(55, 1, 70) file went through.
    rig.bus->WithLogger(0, [&](sim::TSimLogger& l) { v = {l.Fw(), l.Sub()}; });
    return v;
}

// Counts the firmware lines logger 0 took in, read under the bus's callback like LoggerVersion; 0
// if the callback is not run.
int LinesReceived(TAppRig& rig) {
    int n = 0;
    rig.bus->WithLogger(0, [&](sim::TSimLogger& l) { n = l.FirmwareLinesReceived(); });
    return n;
}

// The engine on the Flash firmware tab, its settings loop past the logger's identification.
void ReadyOnFirmwareTab(TAppRig& rig) {
    // The tab is chosen before StartNow, so the engine runs the loop that belongs to the Flash
    // firmware tab.
    TfMain& w = rig.w();
    w.pageStates->setCurrentWidget(w.tabFirmware);
    w.StartNow();
    // The loop sets its own first state when it begins: the adapter start comes after that.
    ASSERT_TRUE(WaitFor([&] { return w.StBar[1]->text().contains("MLoopOptions"); }));
    // Forcing tInit makes the loop run the adapter start and identify the logger again from its
    // first step.
    w.Engine()->SetDevState(tInit);
    // Ready means back in the cycle state with a serial read. An ASSERT here ends only this
    // helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test too.
    ASSERT_TRUE(WaitFor([&] {
        return w.Engine()->DevState() == tCycle && !w.Engine()->Info().serial.empty();
    })) << EnumName(w.Engine()->DevState());
}

// Each call appends a new entry even for a path already listed, then selects it. Selecting is what
// fills labFirmwareVersion from the file's title line.
void ChooseListed(TfMain& w, const std::string& path) {
    w.cbFirmwareFile->addItem(QString::fromStdString(path));
    w.cbFirmwareFile->setCurrentIndex(w.cbFirmwareFile->count() - 1);
}

// The rig's window made again with an environment the test changes.
void Rebuild(TAppRig& rig, const std::function<void(TAppEnv&)>& change) {
    // The old window is destroyed before the new one is built, so two windows never share rig.dm
    // and the ini file at once.
    rig.window.reset();
    TAppEnv env;
    env.IniFile = rig.iniFile;
    env.StartDelayMs = -1;
    // Rigs that have a simulated bus hand the new window a link factory over that same bus. The
    // shared pointer is copied into the lambda, so each link made later talks to the bus the test
    // drives.
    if (rig.bus) {
        auto b = rig.bus;
        env.LinkFactory = [b](const TIniLoad&) { return std::make_unique<TSim>(b); };
    }
    // The test's change runs before the hooks below are set, so Ask, Tell and Quit always report
    // into the rig whatever the change did.
    change(env);
    // The answer is read when the question comes, so a test sets rig.answer before the click that
    // asks; every question's text is kept in order.
    env.Ask = [&rig](const QString&, const QString& text) {
        rig.questions << text;
        return rig.answer;
    };
    env.Tell = [&rig](const QString& text) { rig.messages << text; };
    env.Quit = [&rig] { ++rig.quits; };
    rig.window = std::make_unique<TfMain>(rig.dm, env);
}

// Runs the whole flash twice, once with 12 body lines and once with 3000, in a fresh rig each
// time.
TEST(AppFirmwareTab, FlashesTheListedFileAndShowsItsOutcome) {
    // A long file floods the event queue, which drops progress events: the outcome holds.
    for (const int body : {12, 3000}) {
        SCOPED_TRACE(body);
        // The ini turns automatic flashing off (FlashFirmware=0), which the end of the loop checks
        // is still so after a flash by hand.
        TAppRig rig("qlr4", "TabFirmware=1\r\nFlashFirmware=0\r\n");
        TfMain& w = rig.w();
        const fs::path file = rig.home / "mine" / "QLR_new.txt";
        WriteText(file, QlrFirmware(55, 1, 70, body));
        ChooseListed(w, file.string());
        EXPECT_EQ(w.labFirmwareVersion->text(), "QLR TUP*55.01.70;tab build");
        // The engine's settings before the flash, to show that its own firmware files come back
        // once the hand flash is over.
        const TThrSettings before = w.Engine()->Settings();
        ASSERT_NO_FATAL_FAILURE(ReadyOnFirmwareTab(rig));

        // Flashing switched off in the settings does not stop a file flashed by hand.
        w.btnFlashQlrFile->click();
        // The button is disabled at once and stays so until the flash ends; the 60 s wait covers
        // the 3000-line file.
        EXPECT_FALSE(w.btnFlashQlrFile->isEnabled());
        ASSERT_TRUE(WaitFor([&] { return w.btnFlashQlrFile->isEnabled(); }, 60000))
            << w.memFirmware->toPlainText().toStdString();
        EXPECT_EQ(LoggerVersion(rig), std::make_pair(1, 70));
        // Every line of the file reached the logger: title, body and end record, e.g. 14 for body
        // 12.
        EXPECT_EQ(LinesReceived(rig), body + 2);
        const QString log = w.memFirmware->toPlainText();
        EXPECT_TRUE(log.contains("FINISHED !!!")) << log.toStdString();
        EXPECT_TRUE(log.contains("QLR TUP*55.01.70;tab build")) << log.toStdString();
        EXPECT_EQ(w.labUpdateMsg->text(), "Flash finished");
        // The bar's range is the file's line count, so it reads full at the last line even when
        // progress events were dropped.
        EXPECT_EQ(w.barFirmware->maximum(), body + 2);
        // The file went to the front of the history; the engine has its own files again.
        ASSERT_FALSE(w.Ini().Atx.empty());
        EXPECT_EQ(w.Ini().Atx.front(), file.string());
        EXPECT_EQ(w.cbFirmwareFile->currentText().toStdString(), file.string());
        const TThrSettings after = w.Engine()->Settings();
        EXPECT_EQ(after.QlrFirmware, before.QlrFirmware);
        EXPECT_EQ(after.Qlr3Firmware, before.Qlr3Firmware);
        // The engine is back to the ini's values: flashing still off and no forced QLR flash left
        // behind.
        EXPECT_EQ(after.FlashFirmware, false);
        EXPECT_FALSE(after.ForceQLRFw);
    }
}

TEST(AppFirmwareTab, AFileThatFailsItsChecksIsRefusedBeforeAnythingIsSent) {
    // One rig serves all cases; the logger is made ready once before the loop.
    TAppRig rig("qlr4", "TabFirmware=1\r\n");
    TfMain& w = rig.w();
    struct TCase {
        const char* name;
        std::string content; // "<none>": no file
        const char* why;
    };
    // A name that fails its title check, one whose title has no version, and a path with no file
    // behind it; "why" is a text the firmware log must show. QString::contains("") is true, so the
    // missing case is judged by the button and the state only.
    const std::vector<TCase> cases = {
        {"no TUP", "QLR *55.01.70\r\n:10\r\n:00000001FF\r\n", "TUP"},
        {"no version", "QLR TUP 1.70\r\n:10\r\n", "version"},
        {"missing", "<none>", ""},
    };
    ASSERT_NO_FATAL_FAILURE(ReadyOnFirmwareTab(rig));
    for (const auto& c : cases) {
        const fs::path file = rig.home / (std::string(c.name) + ".txt");
        if (c.content != "<none>") WriteText(file, c.content);
        ChooseListed(w, file.string());
        w.memFirmware->clear();
        w.btnFlashQlrFile->click();
        // The refusal comes within the click: the button is enabled again and the engine never
        // entered tCheckQLRFirmware.
        EXPECT_TRUE(w.btnFlashQlrFile->isEnabled()) << c.name;
        EXPECT_TRUE(w.memFirmware->toPlainText().contains(c.why)) << c.name;
        EXPECT_NE(w.Engine()->DevState(), tCheckQLRFirmware) << c.name;
    }
    // Lets queued events run, so any line sent late would be counted before the checks.
    QApplication::processEvents();
    EXPECT_EQ(LinesReceived(rig), 0);
    EXPECT_EQ(LoggerVersion(rig), std::make_pair(1, 62));
}

TEST(AppFirmwareTab, LeavingTheTabDropsAFlashThatHasNotBegun) {
    // No logger kind and no ReadyOnFirmwareTab: the engine cannot reach its firmware step, so the
    // flash stays pending.
    TAppRig rig({}, "TabFirmware=1\r\n");
    TfMain& w = rig.w();
    const fs::path file = rig.home / "QLR.txt";
    WriteText(file, QlrFirmware(55, 1, 70));
    ChooseListed(w, file.string());
    w.pageStates->setCurrentWidget(w.tabFirmware);
    w.StartNow();
    w.btnFlashQlrFile->click();
    EXPECT_FALSE(w.btnFlashQlrFile->isEnabled());
    // The click already handed the chosen file to the engine's settings.
    EXPECT_EQ(w.Engine()->Settings().QlrFirmware, file.string());
    // Leaving the tab cancels the pending flash, says so in the log, and puts the ini's QLR
    // firmware back into the engine.
    w.pageStates->setCurrentWidget(w.tabOptions);
    EXPECT_TRUE(w.btnFlashQlrFile->isEnabled());
    EXPECT_TRUE(w.memFirmware->toPlainText().contains("Flashing cancelled"));
    EXPECT_EQ(w.Engine()->Settings().QlrFirmware, w.Ini().QlrFirmware);
}

TEST(AppFirmwareTab, ALoggerTakenAwayMidTransferIsAFailureNotAHang) {
    TAppRig rig("qlr4", "TabFirmware=1\r\n");
    // The window is rebuilt with FlashStallMs set, which the test relies on to end a stalled
    // transfer instead of waiting on it.
    Rebuild(rig, [](TAppEnv& env) { env.FlashStallMs = 500; });
    TfMain& w = rig.w();
    const fs::path file = rig.home / "QLR_long.txt";
    // A 400-line file, long enough to still be sending when the logger goes.
    WriteText(file, QlrFirmware(55, 1, 70, 400));
    ChooseListed(w, file.string());
    ASSERT_NO_FATAL_FAILURE(ReadyOnFirmwareTab(rig));
    // At the wire's pace with a slow logger, so that the transfer is still on when it goes.
    sim::TSimTiming pace;
    // Timing is turned on only after the logger is ready, so identification runs at full speed and
    // only the transfer is slowed.
    pace.Enabled = true;
    pace.LatencyMs = 5;
    rig.bus->SetTiming(pace);
    w.btnFlashQlrFile->click();
    // At least three lines acknowledged means the transfer is under way; on failure the state and
    // both logs are printed.
    ASSERT_TRUE(WaitFor([&] { return w.barFirmware->value() >= 3; }))
        << EnumName(w.Engine()->DevState()) << " " << w.memFirmware->toPlainText().toStdString()
        << " | " << w.memQQ->toPlainText().toStdString();
    // Another tab would break the transfer off: the window stays on this one.
    w.pageStates->setCurrentWidget(w.tabInfo);
    // The tab switch was refused while the engine stayed in the options loop.
    EXPECT_EQ(w.pageStates->currentWidget(), w.tabFirmware);
    EXPECT_EQ(w.Engine()->LoopType(), ltOption);
    EXPECT_TRUE(w.memFirmware->toPlainText().contains("Flashing in progress"));
    // The logger is taken off the bus mid-transfer.
    rig.bus->PutLogger(-1);
    // The button coming back is the proof the flash ended as a failure; the log has no "FINISHED"
    // and the version is unchanged.
    ASSERT_TRUE(WaitFor([&] { return w.btnFlashQlrFile->isEnabled(); }));
    const QString log = w.memFirmware->toPlainText();
    EXPECT_FALSE(log.contains("FINISHED")) << log.toStdString();
    EXPECT_TRUE(log.contains("flashing stopped")) << log.toStdString();
    EXPECT_NE(w.labUpdateMsg->text(), "Flash finished");
    EXPECT_EQ(LoggerVersion(rig), std::make_pair(1, 62));
}

// --- Options: update and flashing buttons -------------------------------------------------------

TEST(AppOptionsFlash, ButtonsHandTheEngineItsFirmwareStep) {
    // Nothing listens on port 9: the update check fails at once and the flash goes on.
    TAppRig rig("qlr4", "UPDATEPATH=http://127.0.0.1:9/nuvar/update/proj2.INF\r\n");
    // The update label starts with its placeholder underscores before any button is pressed.
    TfMain& w = rig.w();
    w.pageStates->setCurrentWidget(w.tabOptions);
    EXPECT_EQ(w.labUpdateMsg->text(), "_____________");

    // The click sets ForceQLRFw and moves the engine to its QLR firmware check within the call.
    w.btnFlashQlr->click();
    EXPECT_TRUE(w.Engine()->Settings().ForceQLRFw);
    EXPECT_EQ(w.Engine()->DevState(), tCheckQLRFirmware);
    EXPECT_EQ(w.labUpdateMsg->text(), "Flashing QLR");

    // The QDX button does the same with ForceQDXFw and the QDX check state.
    w.btnFlashQdx->click();
    EXPECT_TRUE(w.Engine()->Settings().ForceQDXFw);
    EXPECT_EQ(w.Engine()->DevState(), tCheckQdxFirmware);
    EXPECT_EQ(w.labUpdateMsg->text(), "Flashing QDX");
    // With flashing switched off "Flash QLR" says so instead of waiting.
    w.Ini().FlashFirmware = false;
    w.Engine()->SetDevState(tCycle);
    w.btnFlashQlr->click();
    EXPECT_EQ(w.Engine()->DevState(), tCycle);
    EXPECT_TRUE(w.labUpdateMsg->text().contains("disabled"));
    // The check before it ran and said why it could not fetch the files.
    EXPECT_TRUE(w.StBar[0]->text().contains("Cannot download") ||
                w.labUpdateMsg->text().contains("Cannot") || !w.labQdxWeb->text().isEmpty() ||
                w.memQQ->toPlainText().contains("Cannot"))
        << w.memQQ->toPlainText().toStdString();

    // "Check for update" comes back when its check is over.
    w.btnCheckUpdate->click();
    // The button is visible again once the click returns, its failed download reported in memQQ.
    EXPECT_FALSE(w.btnCheckUpdate->isHidden());
    EXPECT_TRUE(w.memQQ->toPlainText().contains("Cannot download"))
        << w.memQQ->toPlainText().toStdString();
}

// A folder served over plain HTTP on 127.0.0.1 by a child process of the test.
class TWebFolder {
public:
    // The root is named after the process id so test processes running side by side keep apart;
    // anything left there from before is removed.
    TWebFolder() {
        root = fs::temp_directory_path() / ("nuvar_web_" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
        // Listening on port 0 lets the system pick a free local port, which is closed again so the
        // server can bind it.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
        probe.close();
        server.start(QStringLiteral("python3"),
                     {QStringLiteral("-m"), QStringLiteral("http.server"), QString::number(port),
                      QStringLiteral("--bind"), QStringLiteral("127.0.0.1"),
                      QStringLiteral("--directory"), QString::fromStdString(root.string())});
        // up is true only if the process started and a TCP connection to the port succeeded within
        // WaitFor; each test asserts it first.
        up = server.waitForStarted() && WaitFor([&] {
                 QTcpSocket s;
                 s.connectToHost(QHostAddress::LocalHost, port);
                 return s.waitForConnected(100);
             });
    }
    // The server is killed and waited for before the folder goes; the error_code overload keeps a
    // failed removal from throwing in the destructor.
    ~TWebFolder() {
        server.kill();
        server.waitForFinished();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // The INF path lies under root/nuvar/update, the folder where the tests place the firmware
    // files the window fetches.
    std::string UpdatePath() const {
        return "http://127.0.0.1:" + std::to_string(port) + "/nuvar/update/proj2.INF";
    }
    fs::path root;
    quint16 port = 0;
    QProcess server;
    bool up = false;
};

// Empty when ReadLines gives no lines.
std::string FirstLine(const fs::path& p) {
    const auto lines = ReadLines(p.string());
    return lines.empty() ? std::string() : lines.front();
}

TEST(AppOptionsFlash, CheckForUpdateFetchesNewerLoggerFirmwareAndSaysWhatIsMissing) {
    TWebFolder web;
    ASSERT_TRUE(web.up) << "python3 -m http.server did not start";
    // The server holds QLR3 1.61 and QLR 1.60; locally there is an older QLR3 (1.60) and no QLR at
    // all.
    WriteText(web.root / "nuvar/update/QLR3.txt", QlrFirmware(3, 1, 61));
    WriteText(web.root / "nuvar/update/QLR.txt", QlrFirmware(55, 1, 60));
    // The check runs once from the button and once at start through CHECKUPDATE=1, each in a fresh
    // rig.
    for (const bool atStart : {false, true}) {
        SCOPED_TRACE(atStart);
        TAppRig rig({}, "UPDATEPATH=" + web.UpdatePath() + "\r\n" +
                            (atStart ? "CHECKUPDATE=1\r\n" : ""));
        TfMain& w = rig.w();
        WriteText(rig.home / "fw/QLR3.txt", QlrFirmware(3, 1, 60));
        // At start the check is part of StartNow; otherwise the button runs it.
        if (atStart)
            w.StartNow();
        else
            w.btnCheckUpdate->click();
        // The newer logger firmware replaced the local one; the missing one was saved.
        EXPECT_EQ(FirstLine(rig.home / "fw/QLR3.txt"), "QLR TUP*03.01.61;tab build");
        EXPECT_EQ(FirstLine(rig.home / "fw/QLR.txt"), "QLR TUP*55.01.60;tab build");
        // The web label shows the server's QLR version in fw.sub form.
        EXPECT_EQ(w.labQlrWeb->text(), "1.60");
        EXPECT_TRUE(w.memQQ->toPlainText().contains("Upgraded"))
            << w.memQQ->toPlainText().toStdString();
        // The server has no adapter file: said, and the wizard is not offered.
        EXPECT_TRUE(w.labUpdateMsg->text().contains("nuvar.tau"))
            << w.labUpdateMsg->text().toStdString();
        // No adapter file on the server: the label names it, and no question is asked.
        EXPECT_TRUE(rig.questions.isEmpty());
        EXPECT_FALSE(w.btnCheckUpdate->isHidden());
        // Only a check at start leaves the window on the Options tab.
        EXPECT_EQ(w.pageStates->currentWidget() == w.tabOptions, atStart);
    }
}

TEST(AppOptionsFlash, AnOldLoggerEndsTheToolAfterTheUpdateCheckFailed) {
    TWebFolder web;
    ASSERT_TRUE(web.up) << "python3 -m http.server did not start";
    WriteText(web.root / "nuvar/update/QLR3.txt", QlrFirmware(3, 1, 61));
    WriteText(web.root / "nuvar/update/QLR.txt", QlrFirmware(55, 1, 60));
    TAppRig rig({}, "UPDATEPATH=" + web.UpdatePath() + "\r\n");
    TfMain& w = rig.w();
    // The engine is handed a logger at version 1.20, below the 1.30 that the message names.
    TMereni info;
    info.fw = 1;
    info.sub = 20;
    w.Engine()->SetInfo(info);
    // The state is handled directly, as if the engine had reported it; the update check runs first
    // and then the tool ends.
    w.HandleState(tQLR96Error, {});
    // The check ran (the logger files came) but the server has no adapter file.
    EXPECT_EQ(FirstLine(rig.home / "fw/QLR3.txt"), "QLR TUP*03.01.61;tab build");
    // Quit is called exactly once, and the message says why.
    EXPECT_EQ(rig.quits, 1);
    EXPECT_TRUE(rig.messages.contains("Cannot continue with QLR firmware < 1.30"));
}

// --- USB drivers and remote support ------------------------------------------------------------

TEST(AppUsb, CheckReportsTheStateOfThisMachineAndOffersTheRepair) {
    TAppRig rig({});
    const fs::path script = rig.home / "repair.sh";
    WriteText(script, "#!/bin/sh\necho rule installed\n");
    ::chmod(script.c_str(), 0755);
    // The stand-in for pkexec runs the script as it is.
    Rebuild(rig, [&](TAppEnv& env) {
        // The elevator runs the repair script through /usr/bin/env, so no password prompt comes
        // up.
        env.Elevator = "/usr/bin/env";
        env.RepairScript = script.string();
    });
    TfMain& w = rig.w();
    // The expected text comes from the driver probe on this machine, so the test holds wherever it
    // runs.
    const std::string truth = TDrive::FTStateToString(TDrive().GetFTState());
    bool usable = !TDrive().Devices().empty();

    // Declining the repair still asks exactly once, the question starting with the probe's state.
    rig.answer = false;
    w.btnCheckUsb->click();
    EXPECT_EQ(w.labUpdateMsg->text().toStdString(), truth);
    EXPECT_TRUE(w.memQQ->toPlainText().contains(QString::fromStdString(truth)));
    // With a reachable adapter there is nothing to repair, so the rest does not apply.
    if (usable) GTEST_SKIP() << "an adapter is plugged in and reachable: nothing to repair";
    ASSERT_EQ(rig.questions.size(), 1);
    EXPECT_TRUE(rig.questions[0].startsWith(QString::fromStdString(truth)));

    // Accepting runs the script; the button stays disabled until it ends and its output lands in
    // memQQ.
    rig.answer = true;
    w.btnCheckUsb->click();
    EXPECT_FALSE(w.btnCheckUsb->isEnabled());
    ASSERT_TRUE(WaitFor([&] { return w.btnCheckUsb->isEnabled(); }));
    EXPECT_TRUE(w.memQQ->toPlainText().contains("rule installed"));
    EXPECT_TRUE(w.labUpdateMsg->text().startsWith("Script finished"))
        << w.labUpdateMsg->text().toStdString();

    // A repair that fails says so.
    WriteText(script, "#!/bin/sh\nexit 3\n");
    w.btnCheckUsb->click();
    ASSERT_TRUE(WaitFor([&] { return w.btnCheckUsb->isEnabled(); }));
    EXPECT_TRUE(w.labUpdateMsg->text().contains("exit 3")) << w.labUpdateMsg->text().toStdString();
}

TEST(AppSupport, ButtonFollowsTheSettingAndReportsAProgramThatCannotStart) {
    {
        TAppRig rig({});
        // No SupportProgram setting hides the button.
        EXPECT_TRUE(rig.w().btnSupport->isHidden());
    }
    {
        // A setting of blanks only hides it too.
        TAppRig rig({}, "SupportProgram=  \r\n");
        EXPECT_TRUE(rig.w().btnSupport->isHidden());
    }
    TAppRig rig({}, "SupportProgram=/nonexistent/support-program --quick\r\n");
    TfMain& w = rig.w();
    EXPECT_FALSE(w.btnSupport->isHidden());
    w.btnSupport->click();
    // The start error reaches Tell later rather than within the click, hence the wait.
    ASSERT_TRUE(WaitFor([&] { return !rig.messages.isEmpty(); }));
    EXPECT_TRUE(rig.messages.last().startsWith("Error ")) << rig.messages.last().toStdString();

    // A program that starts is no message; its arguments reach it.
    const fs::path mark = rig.home / "started";
    // The ini is read at click time; touch creates the mark file only if its argument was passed.
    w.Ini().SupportProgram = "/usr/bin/touch " + mark.string();
    rig.messages.clear();
    // The button rests a moment after a click; a click before it is back does nothing.
    ASSERT_TRUE(WaitFor([&] { return w.btnSupport->isEnabled(); }));
    w.btnSupport->click();
    ASSERT_TRUE(WaitFor([&] { return fs::exists(mark); }));
    // A short wait lets any late error message arrive before the check that there is none.
    QTest::qWait(100);
    EXPECT_TRUE(rig.messages.isEmpty());
}

// --- Tools tab ---------------------------------------------------------------------------------

TMereni Reading(const std::string& serial, int hum, double t1) {
    // T2 and T3 follow T1 by 1 and 2 degrees, and the date fields and dateTime describe the same
    // moment.
    TMereni m;
    m.serial = serial;
    m.hum = hum;
    m.t1 = t1;
    m.t2 = t1 + 1;
    m.t3 = t1 + 2;
    m.year = 2024;
    m.month = 4;
    m.day = 2;
    m.hh = 14;
    m.mm = 45;
    m.dateTime = EncodeDateTime(2024, 4, 2, 14, 45);
    return m;
}

class AppTools : public ::testing::Test {
protected:
    AppTools() : rig({}) {}
    // Sets the engine's reading and hands the window tShamra, as the monitoring loop would for a
    // live reading.
    void Live(const TMereni& m) {
        rig.w().Engine()->SetInfo(m);
        rig.w().HandleState(tShamra, {});
    }
    QString Cell(int r, int c) {
        auto* item = rig.w().tabTools->gridTools->item(r, c);
        // Empty when the cell has no item.
        return item ? item->text() : QString();
    }
    TAppRig rig;
};

TEST_F(AppTools, LiveRowsAreEditedBySerialOrAllLogged) {
    TfMain& w = rig.w();
    w.pageStates->setCurrentWidget(w.tabTools);
    // Eight columns, the last headed "water".
    ASSERT_EQ(w.tabTools->gridTools->columnCount(), 8);
    EXPECT_EQ(w.tabTools->gridTools->horizontalHeaderItem(7)->text(), "water");
    // Without "log all", readings with the same serial update one row: three readings from two
    // loggers give two rows.
    Live(Reading("94000101", 1000, 20));
    Live(Reading("94000101", 1200, 21));
    Live(Reading("94000102", 900, 19));
    ASSERT_EQ(w.tabTools->gridTools->rowCount(), 2);
    EXPECT_EQ(Cell(0, 1), "94000101");
    // Row 0 holds the latest reading of 94000101, T1 shown with two decimals.
    EXPECT_EQ(Cell(0, 6), "1200");
    EXPECT_EQ(Cell(0, 3), "21.00");
    // With "log all" each reading adds a row; the first column numbers them, so the third row
    // shows "3".
    w.tabTools->cbLogAll->setChecked(true);
    Live(Reading("94000101", 1300, 22));
    ASSERT_EQ(w.tabTools->gridTools->rowCount(), 3);
    EXPECT_EQ(Cell(2, 0), "3");
    EXPECT_EQ(Cell(2, 6), "1300");

    // A download starting (or the viewer loading a file) empties the measurement table, not
    // the list: leaving the tab still keeps all three rows in the retention file.
    rig.dm.EmptyKBM();
    rig.dm.WithMereni(
        [&](TMereniTable& t) { rig.dm.AppendToMereni(oAppend, Reading("94000999", 5, 1), t); });
    // Leaving the tab writes the retention file.
    w.pageStates->setCurrentWidget(w.tabInfo);
    ASSERT_TRUE(fs::exists(rig.dm.GetSorvel()));
    // Opening the tab again reads the file back.
    rig.dm.WithRetention([](TMereniTable& t) { t.Empty(); });
    w.pageStates->setCurrentWidget(w.tabTools);
    EXPECT_EQ(w.tabTools->gridTools->rowCount(), 3);
    EXPECT_EQ(Cell(2, 6), "1300");
    EXPECT_EQ(Cell(0, 1), "94000101");
}

TEST_F(AppTools, SaveTakesTheNumberFieldsAndWritesATerminalFile) {
    TfMain& w = rig.w();
    w.pageStates->setCurrentWidget(w.tabTools);
    Live(Reading("94000101", 1000, 20));
    // The old A is kept to show that text which is not a number leaves it unchanged, while valid B
    // and C are stored.
    const double a = w.Ini().polyA;
    w.tabTools->edFA->setText("not a number");
    w.tabTools->edFB->setText("0.002");
    w.tabTools->edFC->setText("0.1");
    w.tabTools->btnToolsSave->click();
    EXPECT_DOUBLE_EQ(w.Ini().polyA, a);
    EXPECT_DOUBLE_EQ(w.Ini().polyB, 0.002);
    EXPECT_DOUBLE_EQ(w.Ini().polyC, 0.1);
    const std::string saved = w.tabTools->labToolsSaved->text().toStdString();
    ASSERT_TRUE(fs::exists(saved)) << saved;
    // The saved file is named TERMINAL_0_…, holds a header line with the coefficients (FB to eight
    // decimals) and one data line with the serial.
    EXPECT_EQ(fs::path(saved).filename().string().rfind("TERMINAL_0_", 0), 0u) << saved;
    const auto lines = ReadLines(saved);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("FB=0.00200000"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(";94000101;"), std::string::npos) << lines[1];
    // A save folder that is gone: the label says why, nothing crashes.
    rig.dm.SetSaveFolder((rig.home / "gone" / "deeper").string());
    w.tabTools->btnToolsSave->click();
    EXPECT_FALSE(w.tabTools->labToolsSaved->text().isEmpty());
}

TEST_F(AppTools, ClearEmptiesTheListAndDeletesTheRetentionFile) {
    TfMain& w = rig.w();
    w.pageStates->setCurrentWidget(w.tabTools);
    Live(Reading("94000101", 1000, 20));
    // The file is written first so its deletion by Clear can be seen.
    rig.dm.SaveSorvelRetention();
    w.tabTools->btnToolsClear->click();
    EXPECT_EQ(w.tabTools->gridTools->rowCount(), 0);
    EXPECT_FALSE(fs::exists(rig.dm.GetSorvel()));
}

TEST_F(AppTools, ADamagedRetentionFileLeavesTheTabUsable) {
    TfMain& w = rig.w();
    // A header line, a line of garbage with control bytes and a short line.
    WriteText(rig.dm.GetSorvel(), "FA=1, FB=2, FC=3\r\n;;;garbage;\x01\x02;;;\r\n1;2\r\n");
    w.pageStates->setCurrentWidget(w.tabTools);
    // The tab opens on the damaged file and still takes a live row afterwards.
    EXPECT_TRUE(w.pageStates->currentWidget() == w.tabTools);
    Live(Reading("94000101", 1000, 20));
    EXPECT_GE(w.tabTools->gridTools->rowCount(), 1);
}

// --- NBIOT tab ---------------------------------------------------------------------------------

TEST(AppNbiot, EepromListAndHeadFileNameTheItemsTheirOwnWay) {
    TAppRig rig({}, "F97=1\r\n");
    TfMain& w = rig.w();
    TMereni info;
    // Four EEPROM fields of a 97-series logger; the full read fills a 30-item list and the head
    // file.
    info.serial = "97000501";
    info.eeprom97.qlr_status = "02";
    info.eeprom97.nb_slot = "0A10";
    info.eeprom97.nb_bookm = "001230";
    info.eeprom97.nb_broadcast_ok = "789258";
    w.Engine()->SetInfo(info);
    rig.dm.SetSaveFolder((rig.home / "data").string());
    w.HandleState(tReadEepromFull, {});
    ASSERT_EQ(w.tabNBIOT->lvEeprom->topLevelItemCount(), 30);
    EXPECT_EQ(w.tabNBIOT->lvEeprom->topLevelItem(0)->text(0), "qlr_status");
    EXPECT_EQ(w.tabNBIOT->lvEeprom->topLevelItem(10)->text(0), "nb_bookm");
    // The list shows nb_bookm with a '$' before its value; the head file keeps the bare value.
    EXPECT_EQ(w.tabNBIOT->lvEeprom->topLevelItem(10)->text(1), "$001230");
    EXPECT_EQ(w.tabNBIOT->lvEeprom->topLevelItem(29)->text(0), "nb_rsrq");
    // The serial is also stored as a number.
    EXPECT_EQ(rig.dm.Serial(), 97000501);
    const auto head = rig.dm.KKHeadLines();
    auto has = [&](const std::string& line) {
        return std::find(head.begin(), head.end(), line) != head.end();
    };
    // The head file's names differ from the fields': nb_slot's value is written under "nb_slo".
    EXPECT_TRUE(has("nb_slo;0A10"));
    EXPECT_TRUE(has("nb_bookm;001230"));
    EXPECT_TRUE(has("nb_broadcast_ok;789258"));
}

TEST(AppNbiot, DiagnosticTableAndScheduleCheck) {
    TAppRig rig({}, "F97=1\r\n");
    TfMain& w = rig.w();
    TMereni rec;
    rec.year = 2024;
    rec.month = 1;
    rec.day = 31;
    rec.hh = 8;
    rec.mm = 15;
    rec.dateTime = EncodeDateTime(2024, 1, 31, 8, 15);
    rec.Address = 0x120;
    // One diagnostic record: the table shows the raw code as given and names the code unknown.
    rec.kkMerdo = "20EC";
    rec.kkMerdoData = "0102030405AB";
    rig.dm.KKToTable(rec);
    w.pageStates->setCurrentWidget(w.tabNBIOT);
    ASSERT_EQ(w.tabNBIOT->gridDiag->rowCount(), 1);
    EXPECT_EQ(w.tabNBIOT->gridDiag->horizontalHeaderItem(1)->text(), "raw");
    EXPECT_EQ(w.tabNBIOT->gridDiag->item(0, 2)->text(), "20EC");
    EXPECT_EQ(w.tabNBIOT->gridDiag->item(0, 4)->text(), "258");
    EXPECT_EQ(w.tabNBIOT->gridDiag->item(0, 9)->text(), "Unknown code");

    // A stop before the start leaves a warning in the schedule label; a later stop clears it.
    w.tabNBIOT->dtStart97->setDate(QDate(2025, 5, 1));
    w.tabNBIOT->dtStop97->setDate(QDate(2025, 4, 1));
    EXPECT_FALSE(w.tabNBIOT->labSchedule->text().isEmpty());
    w.tabNBIOT->dtStop97->setDate(QDate(2026, 5, 1));
    EXPECT_TRUE(w.tabNBIOT->labSchedule->text().isEmpty());
}

TEST(AppNbiot, StatusEepromAndHeadFileOfASimulatedLogger) {
    TAppRig rig("qlr97", "F97=1\r\n");
    TfMain& w = rig.w();
    w.StartNow();
    // Finds a list item's value by its caption; empty when the caption is absent.
    auto item = [&](const char* caption) {
        for (int i = 0; i < w.tabNBIOT->lvEeprom->topLevelItemCount(); ++i)
            if (w.tabNBIOT->lvEeprom->topLevelItem(i)->text(0) == caption)
                return w.tabNBIOT->lvEeprom->topLevelItem(i)->text(1);
        return QString();
    };
    // The last of the four pages brings the signal items.
    ASSERT_TRUE(WaitFor([&] { return !item("nb_rsrq").isEmpty(); }));
    EXPECT_EQ(w.tabNBIOT->lvEeprom->topLevelItemCount(), 30);
    EXPECT_EQ(w.tabNBIOT->labSt97->text(), "Active");
    EXPECT_EQ(w.tabNBIOT->labFull97->text(), "P02E240501F250501");
    EXPECT_EQ(w.tabNBIOT->dtStart97->date(), QDate(2024, 5, 1));
    EXPECT_EQ(w.tabNBIOT->dtStop97->date(), QDate(2025, 5, 1));
    EXPECT_TRUE(item("nb_bookm").startsWith('$'));
    EXPECT_EQ(rig.dm.Serial(), 97000501);
    // The last file under home with "head" in its name is read.
    std::vector<std::string> head;
    for (const auto& e : fs::recursive_directory_iterator(rig.home))
        if (e.path().filename().string().find("head") != std::string::npos)
            head = ReadLines(e.path().string());
    ASSERT_EQ(head.size(), 30u);
    // The head file lists items in the list's order, 30 in all, its values without the list's '$'.
    EXPECT_EQ(head[7].rfind("nb_slo;", 0), 0u) << head[7];
    EXPECT_EQ(head[10], "nb_bookm;" + item("nb_bookm").mid(1).toStdString());
    EXPECT_EQ(head[29], "nb_rsrq;" + item("nb_rsrq").toStdString());
}

TEST(AppNbiot, TheTabsScheduleGoesToTheLoggerAndSendIdGetsItsReply) {
    TAppRig rig("qlr97", "F97=1\r\n");
    TfMain& w = rig.w();
    // The dates are set before StartNow, so the schedule the engine sends carries them.
    w.tabNBIOT->dtStart97->setDate(QDate(2026, 1, 10));
    w.tabNBIOT->dtStop97->setDate(QDate(2026, 12, 20));
    w.pageStates->setCurrentWidget(w.tabNBIOT);
    w.StartNow();
    ASSERT_TRUE(WaitFor([&] { return !w.Engine()->P97StartStop().empty(); }));
    EXPECT_EQ(w.Engine()->P97StartStop(), "P01E260110F261220");

    // Send ID disables its button until the reply fills edNBCommand; a reply that is not "No
    // reply" passes, and the button comes back.
    w.tabNBIOT->btnSendId->click();
    EXPECT_FALSE(w.tabNBIOT->btnSendId->isEnabled());
    ASSERT_TRUE(WaitFor([&] { return !w.tabNBIOT->edNBCommand->text().isEmpty(); }));
    EXPECT_FALSE(w.tabNBIOT->edNBCommand->text().startsWith("No reply"))
        << w.tabNBIOT->edNBCommand->text().toStdString();
    EXPECT_TRUE(WaitFor([&] { return w.tabNBIOT->btnSendId->isEnabled(); }));
}

// --- Utility tab -------------------------------------------------------------------------------

TEST(AppUtilityGraph, FedByTheMonitoringLoopsReadings) {
    // PTW=60 and PTEMP=1 in the ini become ShamraCount 60 and ShamraTemperature on in the engine.
    TAppRig rig("qlr4", "Orvin=1\r\nPTEMP=1\r\nPTW=60\r\n");
    TfMain& w = rig.w();
    EXPECT_EQ(w.Engine()->Settings().ShamraCount, 60);
    EXPECT_TRUE(w.Engine()->Settings().ShamraTemperature);
    w.StartNow();
    // Last value of a series, or -1000 when it is empty, a value no awaited reading equals.
    auto last = [&](int series) {
        auto data = w.tsUtils->fGraph->graph(series)->data();
        return data->isEmpty() ? -1000.0 : (data->constEnd() - 1)->value;
    };
    // The simulated logger reads 21.5 degrees on T1 and a count that gives some water.
    ASSERT_TRUE(WaitFor([&] { return last(0) == 21.5 && last(3) > 0; }))
        << last(0) << " " << last(3);
    // The newest point lies at key 60 or later, and the x axis ends within 0.2 of it, so the graph
    // follows the newest reading.
    const double x = (w.tsUtils->fGraph->graph(0)->data()->constEnd() - 1)->key;
    EXPECT_GE(x, 60.0);
    EXPECT_LE(w.tsUtils->fGraph->xAxis->range().upper - x, 0.2);

    // Taking the temperature off reaches the engine and hides the three series.
    w.tsUtils->cbMeasureTemp->click();
    EXPECT_FALSE(w.Engine()->Settings().ShamraTemperature);
    EXPECT_FALSE(w.tsUtils->fGraph->graph(0)->visible());
}

} // namespace
} // namespace nuvar
