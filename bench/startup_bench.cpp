// Start-up to first paint: the main window as the program builds it, or a bare main window as
// the baseline of Qt alone. The process exits as soon as the window has painted once, so the
// time of the whole process is what is measured (scripts/bench.sh runs it several times).
//   startup_bench main|bare     (run with QT_QPA_PLATFORM=offscreen)
#include "app/app_text.h"
#include "app/build_window.h"
#include "app/log_window.h"
#include "app/main_window.h"
#include "app/pictures.h"
#include "store/data_module.h"
#include "viewer/calib.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QMainWindow>

#include <cstdio>
#include <cstring>

namespace {

// Quits the application at the window's first paint.
class TFirstPaint : public QObject {
public:
    explicit TFirstPaint(const QElapsedTimer& clock) : fClock(clock) {}
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (e->type() == QEvent::Paint && !fDone) {
            fDone = true;
            std::printf("first paint after %.1f ms in the process\n",
                        static_cast<double>(fClock.nsecsElapsed()) / 1e6);
            QMetaObject::invokeMethod(qApp, &QApplication::quit, Qt::QueuedConnection);
        }
        return QObject::eventFilter(watched, e);
    }

private:
    const QElapsedTimer& fClock;
    bool fDone = false;
};

} // namespace

int main(int argc, char** argv) {
    QElapsedTimer clock;
    clock.start();
    const bool bare = argc > 1 && std::strcmp(argv[1], "bare") == 0;
    QApplication app(argc, argv);
    TFirstPaint quit(clock);
    if (bare) {
        QMainWindow w;
        w.resize(1000, 700);
        w.installEventFilter(&quit);
        w.show();
        return app.exec();
    }
    // As the program's entry builds it, without the single-instance socket.
    nuvar::InitTextDomain();
    nuvar::InitAppResources();
    QApplication::setApplicationName(QStringLiteral("nuvar"));
    nuvar::Tdmd dm;
    nuvar::TfBuild validation(dm);
    nuvar::TCalib calib;
    nuvar::TfLog viewer(dm, calib);
    nuvar::TfMain window(dm);
    window.SetValidation(&validation);
    window.SetViewer(&viewer);
    window.installEventFilter(&quit);
    window.show();
    return app.exec();
}
