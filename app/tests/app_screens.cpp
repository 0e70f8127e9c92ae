// nuvar_screens: pictures of every tab while the simulator's logger is downloaded and after it,
// for a look at the window as a technician sees it. Not a test; writes PNG files.
//   nuvar_screens OUTPUT_DIR [SCENARIO_FILE] [EXTRA INI LINES...]
#include "app/app_text.h"
#include "app/main_window.h"
#include "app/pictures.h"

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTabWidget>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <fstream>

int main(int argc, char** argv) {
    // Without an output directory it prints the usage and exits with 2.
    if (argc < 2) {
        std::fprintf(stderr, "usage: nuvar_screens OUTPUT_DIR [SCENARIO] [INI LINES...]\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);
    // A private home under the output directory; NUVAR_HOME is set before the window exists, so
    // the window reads the ini written below.
    const std::string home = QDir(out).filePath(QStringLiteral("home")).toStdString();
    QDir().mkpath(QString::fromStdString(home));
    setenv("NUVAR_HOME", home.c_str(), 1);
    {
        std::ofstream ini(home + "/nuvar.ini", std::ios::trunc);
        // The simulator scenario is argv[2], or "demo"; any further arguments become lines of
        // [OPTIONS].
        ini << "[ADAPTER]\nSIMULATOR=" << (argc > 2 ? argv[2] : "demo") << "\n[OPTIONS]\n";
        for (int i = 3; i < argc; ++i)
            ini << argv[i] << "\n";
    }
    QApplication app(argc, argv);
    nuvar::InitTextDomain();
    nuvar::InitAppResources();
    nuvar::Tdmd dm;
    nuvar::TAppEnv env;
    env.StartDelayMs = 300;
    // Every question is answered yes and messages go to stderr, so no dialog stops the run.
    env.Ask = [](const QString&, const QString&) { return true; };
    env.Tell = [](const QString& t) { std::fprintf(stderr, "message: %s\n", qPrintable(t)); };
    nuvar::TfMain w(dm, env);
    w.resize(1100, 800);
    w.show();

    auto shoot = [&](const QString& name) {
        // Every tab as the window shows it, without switching the engine's loop.
        QWidget* current = w.pageStates->currentWidget();
        // Blocked signals let the tabs change without the window reacting to the switch.
        w.pageStates->blockSignals(true);
        for (int i = 0; i < w.pageStates->count(); ++i) {
            if (!w.pageStates->isTabVisible(i)) continue;
            w.pageStates->setCurrentIndex(i);
            QApplication::processEvents();
            const QString tab = w.pageStates->widget(i)->objectName();
            // Pictures are named <name>_<tab object name>.png.
            w.grab().save(QDir(out).filePath(name + "_" + tab + ".png"));
        }
        w.pageStates->setCurrentWidget(current);
        w.pageStates->blockSignals(false);
        std::fprintf(stderr, "shot %s\n", qPrintable(name));
    };
    // A window without downloads (the continual tester): pictures after a while.
    if (const char* after = std::getenv("NUVAR_SCREENS_AFTER_MS")) {
        QTimer::singleShot(std::atoi(after), [&] {
            shoot(QStringLiteral("0_running"));
            w.close();
            app.quit();
        });
        return app.exec();
    }
    // Phases: 0 waits for a serial, 1 for the download past 40 %, 2 for its end, 3 is done.
    int phase = 0;
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const bool reading = w.proBar->value() > 0;
        if (phase == 0 && !w.labSerial->text().isEmpty()) {
            shoot(QStringLiteral("1_waiting"));
            phase = 1;
        } else if (phase == 1 && reading && w.proBar->value() * 100 / w.proBar->maximum() > 40) {
            shoot(QStringLiteral("2_during"));
            phase = 2;
            // NUVAR_SCREENS_ESC: the technician breaks the download off.
            if (std::getenv("NUVAR_SCREENS_ESC")) {
                QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                QApplication::sendEvent(w.memQQ, &esc);
            }
        } else if (phase == 2 && !w.labDownload->text().isEmpty() && !reading &&
                   !w.labDownload->text().contains(QStringLiteral("do not remove"))) {
            QApplication::processEvents();
            shoot(QStringLiteral("3_after"));
            phase = 3;
            QTimer::singleShot(200, [&] {
                w.close();
                app.quit();
            });
        }
    });
    poll.start();
    // After 60 seconds the pictures of whatever phase was reached are taken and the program quits.
    QTimer::singleShot(60000, [&] {
        std::fprintf(stderr, "time-out in phase %d\n", phase);
        shoot(QStringLiteral("9_timeout"));
        app.quit();
    });
    return app.exec();
}
