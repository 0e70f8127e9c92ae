// What the window shows for single engine events, and the messages of other processes through
// the single-instance socket.
#include "app/instance.h"
#include "app/instance_folder.h"
#include "app/pictures.h"
#include "app/presentation.h"
#include "app/signal_strip.h"
#include "app_test_util.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLocalSocket>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>

namespace nuvar {
namespace {

using namespace apptest;

// --- Rules of the display -----------------------------------------------------------------------

TEST(AppPresentation, RequestedModeNames) {
    // Each pair is a mode byte and the name RequestedModeName must give for it. The table expects
    // 128 and 130 to read as "Off" plus the names of 0 and 2, yet 168 gives plain "Kelmor" like
    // 40, and 5 gives "Unknown".
    const std::pair<int, const char*> cases[] = {{0, "Hourly"},
                                                 {1, "Basic"},
                                                 {2, "Meteo"},
                                                 {3, "Smart"},
                                                 {4, "Intensive"},
                                                 {8, "Experiment"},
                                                 {40, "Kelmor"},
                                                 {5, "Unknown"},
                                                 {130, "Off Meteo"},
                                                 {128, "Off Hourly"},
                                                 {136, "Off Experiment"},
                                                 {168, "Kelmor"}};
    // Streaming the mode after the check names the failing case, since the loop alone would report
    // only the two strings.
    for (const auto& [mode, name] : cases)
        EXPECT_EQ(RequestedModeName(mode), name) << mode;
}

TEST(AppPresentation, ModePicturesOfTheModeByte) {
    // Codes 0 to 4 and 8 each have a picture of their own, 5 and -1 get none, and 129 gets the off
    // picture.
    const std::pair<int, TModePicture> cases[] = {{0, mpHour},  {1, mpBasic},     {2, mpMeteo},
                                                  {3, mpSmart}, {4, mpIntensive}, {8, mpExperiment},
                                                  {5, mpNone},  {-1, mpNone},     {129, mpOff}};
    for (const auto& [mode, picture] : cases)
        EXPECT_EQ(ModePictureOfByte(mode), picture) << mode;
}

TEST(AppPresentation, ClockDeltaTexts) {
    // Seconds become a signed hours:minutes:seconds text. -3725 splits into 1 hour (3600), 2
    // minutes (120) and 5 seconds, hence "-01:02:05". Three days or more put a day count in front,
    // and 29.4 shows as 29 whole seconds.
    const std::pair<double, const char*> cases[] = {{31, "+00:00:31"},
                                                    {29.4, "+00:00:29"},
                                                    {0.05, "-00:00:00"},
                                                    {-3725, "-01:02:05"},
                                                    {3 * 86400 + 5, "+3d 00:00:05"}};
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(ClockDeltaText(seconds), text) << seconds;
    // The limit is on the size of the delta either way: 31 and -31 are too large, 29 is not.
    EXPECT_TRUE(ClockDeltaTooLarge(31));
    EXPECT_FALSE(ClockDeltaTooLarge(29));
    EXPECT_TRUE(ClockDeltaTooLarge(-31));
}

TEST(AppPresentation, ModeCodesOfThePositions) {
    // Positions 0 to 4 of the selector map to codes 1, 2, 3, 4 and 8, and position 6 maps to 40,
    // while 5 and -1 both yield 0.
    const std::pair<int, int> cases[] = {{0, 1}, {1, 2}, {2, 3},  {3, 4},
                                         {4, 8}, {5, 0}, {-1, 0}, {6, 40}};
    for (const auto& [position, code] : cases)
        EXPECT_EQ(ModeCodeOfPosition(position), code) << position;
    // Past position 6 the mapping throws instead of returning 0 as it does for 5 and -1.
    EXPECT_THROW(ModeCodeOfPosition(7), std::exception);
}

TEST(AppPresentation, WhatTheStatesShow) {
    struct Case {
        TDevState state;
        const char* status;
        TStatePicture picture;
        bool shown;
        int cell;
    };
    // Each row gives the status line, the picture, whether that picture is shown, and the strip
    // cell the state lights, with -1 for no cell. A null status means the state leaves the status
    // line alone.
    const Case cases[] = {
        {tAdapterError, "No QDX Adapter !", spTriangle, true, -1},
        {tAdapterOK, "Attach new device !", spTriangle, false, -1},
        {tLedOn, nullptr, spBulb, true, -1},
        {tLedOff, nullptr, spBulb, false, -1},
        {tFlashZeroError, "Flash memory, service needed !", spDeadFlash, true, -1},
        {tQLRTooYoung, "Read device in safe mode !", spNone, true, 1},
        {tSetTimeError, nullptr, spNone, true, 2},
    };
    for (const Case& c : cases) {
        const TStateView* v = StateViewOf(c.state);
        // ASSERT ends this case before the checks below would read through a null view.
        ASSERT_NE(v, nullptr) << EnumName(c.state);
        EXPECT_STREQ(v->status, c.status) << EnumName(c.state);
        EXPECT_EQ(v->picture, c.picture) << EnumName(c.state);
        EXPECT_EQ(v->pictureShown, c.shown) << EnumName(c.state);
        EXPECT_EQ(v->cell, c.cell) << EnumName(c.state);
    }
    // States whose showing is all their own work.
    for (TDevState s : {tHeartBeat, tInfo, tFinal, tStartReadData})
        EXPECT_EQ(StateViewOf(s), nullptr) << EnumName(s);
}

TEST(AppPresentation, EveryStateViewIsWhole) {
    // Every enum value from 0 up to tTimeError is tried, so a state added inside that range is
    // checked without changing the test. States with no view are skipped.
    for (int i = 0; i <= static_cast<int>(tTimeError); ++i) {
        const auto s = static_cast<TDevState>(i);
        const TStateView* v = StateViewOf(s);
        if (!v) continue;
        // The view found must be the one of the state asked for, which catches a lookup that
        // returns a neighbour's row.
        EXPECT_EQ(v->state, s) << EnumName(s);
        // A cell without a text, or one past the strip, shows nothing the technician can read.
        EXPECT_EQ(v->cell >= 0, v->cellText != nullptr) << EnumName(s);
        // kCells is the strip's length, so a cell index must stay below it.
        EXPECT_LT(v->cell, TSignalStrip::kCells) << EnumName(s);
        // A service fault names itself in the memo and holds its status line.
        if (v->service) {
            EXPECT_NE(v->memo, nullptr) << EnumName(s);
            EXPECT_NE(v->status, nullptr) << EnumName(s);
            EXPECT_TRUE(v->hold) << EnumName(s);
        }
    }
    // The firmware check has strip texts of its own, one per outcome, and fwNone gives no cell at
    // all.
    const std::pair<TFirmwareState, const char*> cells[] = {
        {fwActual, "Qlr fw OK"}, {fwFlashError, "Flash err"}, {fwFileNotExists, "Miss file"}};
    for (const auto& [fw, text] : cells) {
        const TStripCell* c = FirmwareCheckCell(fw);
        ASSERT_NE(c, nullptr) << EnumName(fw);
        EXPECT_STREQ(c->text, text);
    }
    EXPECT_EQ(FirmwareCheckCell(fwNone), nullptr);
}

// --- Single events ------------------------------------------------------------------------------

class AppEvents : public ::testing::Test {
protected:
    // Each test gets a fresh rig and window, so what one event leaves on screen never reaches the
    // next test.
    AppEvents() : rig("qlr4") {}
    TfMain& w() { return rig.w(); }
    // Sends one event of kind tLog with value 0, carrying the state and an optional message.
    void State(TDevState s, const std::string& msg = {}) { w().HandleBar({s, tLog, 0, msg}); }
    // The engine's info record, as the window reads it when it handles an event.
    void Info(const TMereni& m) { w().Engine()->SetInfo(m); }
    // Owns the window under test; w() reaches it through the rig.
    TAppRig rig;
};

TEST_F(AppEvents, ProgressStatusTextAndHeartbeat) {
    // A negative value on a progress event sets the bar's maximum to its size, here 5000, and puts
    // the bar back to 0.
    w().HandleBar({tReadData, tProBar, -5000, {}});
    EXPECT_EQ(w().proBar->maximum(), 5000);
    EXPECT_EQ(w().proBar->value(), 0);
    w().HandleBar({tReadData, tProBar, 1200, {}});
    EXPECT_EQ(w().proBar->value(), 1200);
    // Panel 0 of the status bar also feeds the large message label; the next event shows that
    // panel 1 does not.
    w().HandleBar({tReadData, tStatBar, 0, "20.08.2026: Remain:118 days"});
    EXPECT_EQ(w().labMsgSim->text(), "20.08.2026: Remain:118 days");
    EXPECT_EQ(w().StBar[0]->text(), "20.08.2026: Remain:118 days");
    w().HandleBar({tReadData, tStatBar, 1, "Addr: 000100"});
    EXPECT_EQ(w().StBar[1]->text(), "Addr: 000100");
    EXPECT_EQ(w().labMsgSim->text(), "20.08.2026: Remain:118 days");
    // In simulator mode the link panel keeps saying so.
    w().HandleBar({tReadData, tStatBar, 5, "speed: 2000 evt/s"});
    // The text sent is shown after a "SIM " prefix.
    EXPECT_EQ(w().StBar[5]->text(), "SIM speed: 2000 evt/s");
    QStringList beats;
    for (int i = 0; i < 5; ++i) {
        w().HandleBar({tReadData, tBeat, 0, {}});
        beats << w().StBar[2]->text();
    }
    // Each beat moves panel 2 on through four glyphs, and the fifth beat wraps back to the first.
    EXPECT_EQ(beats, QStringList({"\\", "|", "/", "--", "\\"}));
}

TEST_F(AppEvents, MessagesGoToTheMemo) {
    State(tReadData, "Reading from device is DISABLED");
    // A message of blanks only adds nothing, so the memo holds exactly the first message.
    State(tReadData, "   ");
    EXPECT_EQ(w().memQQ->toPlainText(), "Reading from device is DISABLED");
}

TEST_F(AppEvents, ServiceFaultStaysReadableForItsHold) {
    // tOverFlowError is a service fault: it sets the status text, writes both memo lines and shows
    // the red triangle.
    State(tOverFlowError);
    EXPECT_EQ(w().labMsgSim->text(), "Data overflow, service needed !");
    EXPECT_TRUE(w().memQQ->toPlainText().contains("Data overflow ERROR"));
    EXPECT_TRUE(
        w().memQQ->toPlainText().contains("Please send the device to service for repair !!!"));
    EXPECT_FALSE(w().imgRedTriangle->isHidden());
    // The end of the logger's turn follows at once; the fault's text stays during the hold.
    State(tFinal);
    // Checked at once after tFinal, the label still shows the fault rather than tFinal's own text.
    EXPECT_EQ(w().labMsgSim->text(), "Data overflow, service needed !");
    // WaitFor polls for up to 3000 ms, and the text tFinal brings must appear once the hold runs
    // out.
    ASSERT_TRUE(WaitFor([&] { return w().labMsgSim->text() == "Dettach the device !!!"; }, 3000));
}

TEST_F(AppEvents, FaultPicturesOfTheFlashAndTheSuperblock) {
    State(tFlashZeroError);
    EXPECT_FALSE(w().imgDeadFlash->isHidden());
    EXPECT_EQ(w().labMsgSim->text(), "Flash memory, service needed !");
    State(tStart);
    // A new start hides the dead-flash picture the earlier fault left shown.
    EXPECT_TRUE(w().imgDeadFlash->isHidden());
}

TEST_F(AppEvents, InfoOfAThermometerAndTheMemoryLife) {
    TMereni m;
    m.serial = "91000301";
    m.DeviceType = dTermoChron;
    m.t1 = 18.5;
    m.fw = 1;
    m.sub = 58;
    m.striska = "14[4]";
    m.Battery = 87;
    m.CapUsed = 12;
    m.APCDays = 730;
    m.APCYears = 4.25;
    m.Modes = "Hourly";
    m.fMode = 0;
    // The info record must be set on the engine before the tInfo event, since the window reads it
    // while handling that event.
    Info(m);
    State(tInfo);
    // A thermometer's single temperature t1 appears in labT3, captioned "Temp 1", with labT1 left
    // empty.
    EXPECT_EQ(w().labT3->text(), QStringLiteral("18.5\u00B0C"));
    EXPECT_TRUE(w().labT1->text().isEmpty());
    EXPECT_EQ(w().labT3Caption->text(), "Temp 1");
    // Firmware shows as fw, a dot, sub, a caret and the striska text, so 1, 58 and "14[4]" give
    // "1.58^14[4]".
    EXPECT_EQ(w().labFirmware->text(), "1.58^14[4]");
    EXPECT_EQ(w().labBattery->text(), "87%");
    EXPECT_EQ(w().barMemory->value(), 12);
    // 730 days in use show as 2.0 years, and the 4.25 expected years show with one decimal as 4.2.
    EXPECT_EQ(w().labInUse->text(), "In use: 2.0 years");
    EXPECT_EQ(w().labExpected->text(), "Expected: 4.2 years");
    EXPECT_TRUE(w().imgLogger->Source().contains("thermo"));
    EXPECT_TRUE(w().imgMode->Source().contains("hour"));
}

TEST_F(AppEvents, ModeStatesFillTheStripAndMarkAChange) {
    TMereni m;
    m.Modes = "Basic";
    m.fMode = 1;
    Info(m);
    // tMeteo writes the current mode name into strip cell 3, and with no mode set yet the change
    // mark stays hidden.
    State(tMeteo);
    EXPECT_EQ(w().ledSimple->CellText(3), "Basic");
    EXPECT_TRUE(w().shIm->isHidden());
    TThrSettings s = w().Engine()->Settings();
    // Settings and info both carry 130 before tSetMeteoOK, which fills cell 4 with "Set=" and that
    // mode's name.
    s.MeteoIndex = 130;
    w().Engine()->SetSettings(s);
    m.Modes = "Off Meteo";
    m.fMode = 130;
    Info(m);
    State(tSetMeteoOK);
    EXPECT_EQ(w().ledSimple->CellText(4), "Set=Off Meteo");
    // Colour 1 marks a set that worked, and the error state below turns the same cell to -1.
    EXPECT_EQ(w().ledSimple->CellColour(4), 1);
    // The change mark appears once a mode has been set.
    EXPECT_FALSE(w().shIm->isHidden());
    EXPECT_TRUE(w().imgMode->Source().contains("off"));
    State(tSetMeteoError);
    EXPECT_EQ(w().ledSimple->CellText(4), "Set mode ER");
    EXPECT_EQ(w().ledSimple->CellColour(4), -1);
}

TEST_F(AppEvents, ReadAgainAllowsTheSameLogger) {
    State(tReadSameDevice);
    EXPECT_EQ(w().labMsgSim->text(), "You've already read this device !!!");
    // A logger read before gets the read-again button, and ASSERT stops here if it is missing,
    // before the click.
    ASSERT_FALSE(w().btnReadAgain->isHidden());
    // Clicking allows the duplicate: the button hides, the status says so, and the engine goes
    // back to tHead.
    w().btnReadAgain->click();
    EXPECT_TRUE(w().btnReadAgain->isHidden());
    EXPECT_EQ(w().labMsgSim->text(), "Duplicity allowed");
    EXPECT_EQ(w().Engine()->DevState(), tHead);
}

TEST_F(AppEvents, NbiotLoggerOffersTheNbiotMode) {
    TMereni m;
    m.serial = "97000101";
    Info(m);
    // The rig answers yes to whatever the window asks, and keeps each question in questions.
    rig.answer = true;
    // With the serial set above, tHead asks about NBIOT mode, and the yes turns on F97 in the ini,
    // ticks the checkbox and shows the NBIOT tab.
    State(tHead);
    EXPECT_EQ(rig.questions, QStringList({"Do you want to switch into NBIOT mode ?"}));
    EXPECT_TRUE(w().Ini().F97);
    EXPECT_TRUE(w().cbSupportNBIOT->isChecked());
    EXPECT_TRUE(w().pageStates->isTabVisible(w().pageStates->indexOf(w().tabNBIOT)));
    // Asked once per logger.
    State(tHead);
    // A second tHead for the same logger asks nothing more, so the count stays 1.
    EXPECT_EQ(rig.questions.size(), 1);
}

// --- Other processes ----------------------------------------------------------------------------

TEST(AppInstance, MessageFraming) {
    // complete says whether a whole message is taken, bad that the input must throw, and rest what
    // must stay in the buffer afterwards.
    struct TCase {
        QByteArray in;
        bool complete;
        bool bad;
        TInstanceMessage::Kind kind;
        QByteArray data;
        QByteArray rest;
    };
    // Only the first of two messages is taken; the second stays for the next call. A COPYDATA
    // header gives the body length, so with 3 of 5 bytes present nothing is taken and the buffer
    // stays whole, as it does for a header without its newline. Unknown USER codes, a negative or
    // too large length, and a 200-byte line with no newline all throw.
    const TCase cases[] = {
        {"USER 129\n", true, false, TInstanceMessage::mQuit, {}, {}},
        {"USER 130\nUSER 129\n", true, false, TInstanceMessage::mShow, {}, "USER 129\n"},
        {"COPYDATA 5\nhello", true, false, TInstanceMessage::mCopyData, "hello", {}},
        {"COPYDATA 5\nhel", false, false, TInstanceMessage::mShow, {}, "COPYDATA 5\nhel"},
        {"USER 1", false, false, TInstanceMessage::mShow, {}, "USER 1"},
        {"USER 131\n", false, true, TInstanceMessage::mShow, {}, {}},
        {"COPYDATA -1\n", false, true, TInstanceMessage::mShow, {}, {}},
        {"COPYDATA 99999999\n", false, true, TInstanceMessage::mShow, {}, {}},
        {QByteArray(200, 'x'), false, true, TInstanceMessage::mShow, {}, {}},
    };
    for (const auto& c : cases) {
        QByteArray buf = c.in;
        if (c.bad) {
            // A bad case must throw invalid_argument, and its other fields are not looked at.
            EXPECT_THROW(TakeInstanceMessage(buf), std::invalid_argument) << c.in.toStdString();
            continue;
        }
        const auto m = TakeInstanceMessage(buf);
        ASSERT_EQ(m.has_value(), c.complete) << c.in.toStdString();
        if (m) {
            EXPECT_EQ(m->kind, c.kind);
            EXPECT_EQ(m->data, c.data);
        }
        // The buffer is consumed in place, losing only the bytes of the taken message.
        EXPECT_EQ(buf, c.rest);
        if (m) {
            // Encoding the taken message and parsing it again must give back the same data.
            QByteArray again = EncodeInstanceMessage(*m);
            EXPECT_EQ(TakeInstanceMessage(again)->data, m->data);
        }
    }
}

TEST(AppInstance, OneServerPerNameReadableByTheUserOnly) {
    // The pid in the name keeps test runs side by side from sharing a socket.
    const QString name = QStringLiteral("nuvar-test-%1").arg(::getpid());
    TInstanceServer first;
    ASSERT_TRUE(first.Listen(name)) << first.LastError().toStdString();
    struct stat st {};
    // ServerName is the socket's path in the file system, so stat reads its permission bits.
    ASSERT_EQ(::stat(first.ServerName().toLocal8Bit().constData(), &st), 0);
    // No group or other permission bits may be set on the socket.
    EXPECT_EQ(st.st_mode & 077, 0u);
    TInstanceServer second;
    // While first listens, a second server on the same name is refused.
    EXPECT_FALSE(second.Listen(name));

    std::vector<TInstanceMessage> got;
    // OnMessage runs for each message the server takes, in the order they arrive.
    first.OnMessage = [&](const TInstanceMessage& m) { got.push_back(m); };
    EXPECT_TRUE(TInstanceServer::Send(name, {TInstanceMessage::mShow, {}}));
    EXPECT_TRUE(TInstanceServer::Send(name, {TInstanceMessage::mCopyData, "Zdravim"}));
    // Delivery is asynchronous, so the test waits up to 5 s for both messages.
    ASSERT_TRUE(WaitFor([&] { return got.size() == 2; }, 5000));
    EXPECT_EQ(got[0].kind, TInstanceMessage::mShow);
    EXPECT_EQ(got[1].data, "Zdravim");
    // Garbage closes that connection and nothing else.
    {
        QLocalSocket s;
        s.connectToServer(first.ServerName());
        ASSERT_TRUE(s.waitForConnected(1000));
        // "HELLO" is no known message, so the server drops this connection and the client sees it
        // go unconnected.
        s.write("HELLO\n");
        s.waitForBytesWritten(1000);
        EXPECT_TRUE(WaitFor([&] { return s.state() == QLocalSocket::UnconnectedState; }, 5000));
    }
    // The bad connection delivered nothing, and the Send that follows shows the server still takes
    // messages.
    EXPECT_EQ(got.size(), 2u);
    EXPECT_TRUE(TInstanceServer::Send(name, {TInstanceMessage::mQuit, {}}));
    ASSERT_TRUE(WaitFor([&] { return got.size() == 3; }, 5000));
}

TEST(AppInstance, SocketLeftByADeadInstanceIsTakenOver) {
    const QString name = QStringLiteral("nuvar-stale-%1").arg(::getpid());
    std::string path;
    {
        // The probe only learns the path the name maps to, and the bind below needs that path free
        // once the probe is gone.
        TInstanceServer probe;
        ASSERT_TRUE(probe.Listen(name));
        path = probe.ServerName().toStdString();
    }
    // A socket file nobody listens on.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // A socket bound to the path and closed without listening leaves a file nobody answers on.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed, so copying at most one byte less than sun_path keeps a terminating
    // zero.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    TInstanceServer server;
    // Listen must find nobody answering on the stale file and take the name over.
    EXPECT_TRUE(server.Listen(name)) << server.LastError().toStdString();
}

// The socket's folder: the runtime folder when it is ours alone, else our own folder in the
// temporary folder, and never a folder someone else made or can enter.
TEST(AppInstance, FolderOnlyTheUserCanEnter) {
    const uid_t me = ::getuid();
    const std::string base =
        QDir::tempPath().toStdString() + "/nuvar-folders-" + std::to_string(::getpid());
    const std::string runtime = base + "/run", tmp = base + "/tmp";
    const std::string own = tmp + "/nuvar-" + std::to_string(me);
    // reset gives each case a fresh runtime folder with mode 0700 and an empty temporary folder.
    auto reset = [&] {
        std::filesystem::remove_all(base);
        std::filesystem::create_directories(runtime);
        std::filesystem::create_directories(tmp);
        ::chmod(runtime.c_str(), 0700);
    };
    std::string why;
    struct stat st {};

    reset();
    // A runtime folder of our own with mode 0700 is used as it is.
    EXPECT_EQ(InstanceFolder(runtime.c_str(), tmp, me, &why), runtime) << why;
    // A runtime folder others may enter, or none: our folder in the temporary one, made 0700.
    for (const char* r : {"0755", ""}) {
        reset();
        if (*r) ::chmod(runtime.c_str(), 0755);
        // The empty entry stands for no runtime folder and passes nullptr.
        EXPECT_EQ(InstanceFolder(*r ? runtime.c_str() : nullptr, tmp, me, &why), own) << why;
        ASSERT_EQ(::lstat(own.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // A second call accepts the folder the first one made.
        EXPECT_EQ(InstanceFolder(nullptr, tmp, me, &why), own) << "twice: " << why;
    }
    // What someone else may have put under our folder's name is refused.
    reset();
    std::filesystem::create_directories(own);
    ::chmod(own.c_str(), 0777);
    // A folder under our name that others can enter gives an empty result, with the reason in why.
    EXPECT_EQ(InstanceFolder(nullptr, tmp, me, &why), "");
    EXPECT_NE(why.find("open to other users"), std::string::npos) << why;
    reset();
    std::filesystem::create_directories(base + "/elsewhere");
    ::chmod((base + "/elsewhere").c_str(), 0700);
    // own is a symbolic link to a 0700 folder of ours, and it is still refused.
    std::filesystem::create_directory_symlink(base + "/elsewhere", own);
    EXPECT_EQ(InstanceFolder(nullptr, tmp, me, &why), "");
    EXPECT_NE(why.find("symbolic link"), std::string::npos) << why;
    if (me == 0) {
        // Owned by another user: only root can set this up.
        reset();
        ::mkdir(own.c_str(), 0700);
        // Both candidate folders then belong to user 12345, so neither may be used.
        ASSERT_EQ(::chown(own.c_str(), 12345, 12345), 0);
        ASSERT_EQ(::chown(runtime.c_str(), 12345, 12345), 0);
        EXPECT_EQ(InstanceFolder(runtime.c_str(), tmp, me, &why), "");
        EXPECT_NE(why.find("belongs to user 12345"), std::string::npos) << why;
    }
    std::filesystem::remove_all(base);

    // The window's socket is in such a folder.
    const QString name = InstanceServerName();
    ASSERT_FALSE(name.isEmpty());
    EXPECT_TRUE(FolderIsPrivate(QFileInfo(name).path().toStdString(), me, &why)) << why;
}

// Neither end talks to another user: a socket file of someone else is neither used nor removed,
// a server of someone else gets no message, and a client of someone else is closed unread.
TEST(AppInstance, AnotherUsersSocketOrProcessIsNotTrusted) {
    const uid_t me = ::getuid();
    // Adding 12345 to our uid gives a uid that differs from ours.
    const uid_t other = me + 12345;
    const QString name = QStringLiteral("nuvar-other-%1").arg(::getpid());
    TInstanceServer server;
    ASSERT_TRUE(server.Listen(name)) << server.LastError().toStdString();
    const std::string path = server.ServerName().toStdString();
    std::vector<TInstanceMessage> got;
    server.OnMessage = [&](const TInstanceMessage& m) { got.push_back(m); };

    // A process of ours that trusts only the other user: our message is not sent.
    EXPECT_FALSE(TInstanceServer::Send(name, {TInstanceMessage::mShow, {}}, 1000, other));
    // A server that trusts only the other user closes our connection unread.
    server.TrustUid(other);
    {
        QLocalSocket s;
        s.connectToServer(server.ServerName());
        ASSERT_TRUE(s.waitForConnected(1000));
        s.write("USER 129\n");
        s.waitForBytesWritten(1000);
        EXPECT_TRUE(WaitFor([&] { return s.state() == QLocalSocket::UnconnectedState; }, 5000));
    }
    // Pending events run first, so a message the server had taken would reach got before the
    // check.
    QCoreApplication::processEvents();
    EXPECT_TRUE(got.empty());
    // Trust goes back to us before the root-only part below.
    server.TrustUid(me);

    // Without root, giving the file to another uid fails, so the rest is skipped.
    if (me != 0) GTEST_SKIP() << "giving a socket to another user needs root";
    // The socket file given to another user: we neither send to it, nor take it over.
    ASSERT_EQ(::lchown(path.c_str(), other, other), 0);
    EXPECT_FALSE(TInstanceServer::Send(name, {TInstanceMessage::mQuit, {}}));
    TInstanceServer second;
    // The file is owned by someone else, so Listen neither uses nor removes it and names the owner
    // in its error.
    EXPECT_FALSE(second.Listen(name));
    EXPECT_NE(second.LastError().indexOf(QStringLiteral("belongs to user")), -1)
        << second.LastError().toStdString();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    // The file still belongs to the other user, so it was neither removed nor made anew.
    EXPECT_EQ(st.st_uid, other);
    // Its owner is right for a client that trusts that user, the process behind it is not.
    EXPECT_FALSE(TInstanceServer::Send(name, {TInstanceMessage::mQuit, {}}, 1000, other));
    QCoreApplication::processEvents();
    EXPECT_TRUE(got.empty());
}

TEST(AppInstance, WindowActsOnTheMessages) {
    TAppRig rig("");
    TfMain& w = rig.w();
    // A copy-data message is shown to the user with its length, here 5 for "hello".
    w.HandleInstanceMessage({TInstanceMessage::mCopyData, "hello"});
    EXPECT_EQ(rig.messages, QStringList({"Zprava delka: 5 :hello"}));
    w.HandleInstanceMessage({TInstanceMessage::mShow, {}});
    // Show brings the window up and keeps it above other windows.
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(w.windowFlags() & Qt::WindowStaysOnTopHint);
    w.HandleInstanceMessage({TInstanceMessage::mQuit, {}});
    // Quit asks the application to quit exactly once and closes the window.
    EXPECT_EQ(rig.quits, 1);
    EXPECT_TRUE(w.Closed());
}

} // namespace
} // namespace nuvar
