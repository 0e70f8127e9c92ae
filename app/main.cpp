// nuvar: the desktop application. No command-line options; the settings file holds them all.
#include "app/app_text.h"
#include "app/build_window.h"
#include "app/instance.h"
#include "app/log_window.h"
#include "app/main_window.h"
#include "app/pictures.h"
#include "store/data_module.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Qt sets the locale from the environment; the text domain needs it, numbers must not.
    nuvar::InitTextDomain();
    nuvar::InitAppResources();
    QApplication::setApplicationName(QStringLiteral("nuvar"));

    // One window per user and configuration: a second start brings the first to the front.
    const QString name = nuvar::InstanceServerName();
    if (nuvar::TInstanceServer::Send(name, {nuvar::TInstanceMessage::mShow, {}})) return 0;
    nuvar::TInstanceServer server;
    server.Listen(name);

    nuvar::Tdmd dm;
    // The validation window outlives the main window, which keeps a pointer to it.
    nuvar::TfBuild validation(dm);
    nuvar::TfMain window(dm);
    // The viewer converts with the main window's calibration, so that a soil chosen in one is
    // the one used in the other; it goes first, the main window forgets it then.
    nuvar::TfLog viewer(dm, window.Calib());
    window.SetValidation(&validation);
    window.SetViewer(&viewer);
    server.OnMessage = [&window](const nuvar::TInstanceMessage& m) {
        window.HandleInstanceMessage(m);
    };
    window.show();
    const int rc = app.exec();
    server.OnMessage = nullptr;
    window.SetViewer(nullptr);
    return rc;
}
