// nuvar_viewer_screens: a picture of the viewer window with files chosen in its list, as a user
// chooses them with Ctrl, for a look at the joined series or the overlay. Not a test.
//   nuvar_viewer_screens FOLDER OUT.png FILE...
#include "app/app_text.h"
#include "app/log_window.h"
#include "app/pictures.h"
#include "store/data_module.h"
#include "viewer/calib.h"

#include <QApplication>
#include <QItemSelectionModel>
#include <QLabel>
#include <QTableView>
#include <QTimer>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    // Needs the folder, the output picture and at least one file name; exit code 2 otherwise.
    if (argc < 4) {
        std::fprintf(stderr, "usage: nuvar_viewer_screens FOLDER OUT.png FILE...\n");
        return 2;
    }
    QApplication app(argc, argv);
    nuvar::InitTextDomain();
    nuvar::InitAppResources();
    nuvar::Tdmd dm;
    nuvar::TCalib calib;
    nuvar::TfLog w(dm, calib);
    w.ShowError = [](const QString& t) { std::fprintf(stderr, "error: %s\n", qPrintable(t)); };
    w.Message = [](const QString& t, const QString&) {
        std::fprintf(stderr, "message: %s\n", qPrintable(t));
    };
    w.resize(1200, 820);
    w.show();
    try {
        // A folder the window cannot use throws; the message is printed and the exit code is 1.
        w.SetDataFolder(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    w.SetEnableViewer(true);
    auto& model = w.Model();
    QItemSelectionModel* sel = w.lvFiles->selectionModel();
    // Starts from no selection, so only the named files end up chosen.
    sel->clearSelection();
    int last = -1;
    // Each name is matched against the file name of every listed row, where rows index into
    // FileList through FileRows. Every match is added to the selection, as Ctrl-clicks add it, and
    // last keeps the row of the last match in argument order.
    for (int i = 3; i < argc; ++i) {
        const std::string name = argv[i];
        for (size_t r = 0; r < model.FileRows().size(); ++r)
            if (model.FileList()[model.FileRows()[r]].fileName == name) {
                last = static_cast<int>(r);
                sel->select(w.FileListModel()->index(last, 0),
                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
            }
    }
    if (last < 0) {
        std::fprintf(stderr, "none of the files is listed in %s\n", argv[1]);
        return 1;
    }
    // The last matched row is opened as the row clicked last.
    w.OpenChosenFiles(last);
    int rc = 0;
    // The picture is taken after 800 ms of the event loop, once the window has been laid out and
    // painted. The first status pane is then printed, and a failed save gives exit code 1.
    QTimer::singleShot(800, &app, [&] {
        if (!w.grab().save(QString::fromLocal8Bit(argv[2]))) rc = 1;
        std::printf("%s\n", qPrintable(w.StBar[0]->text()));
        app.quit();
    });
    app.exec();
    return rc;
}
