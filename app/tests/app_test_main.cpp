// The GUI tests' entry: a QApplication on the offscreen platform, then every test.
#include "app/app_text.h"
#include "app/pictures.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The offscreen platform's notes about window hints say nothing about the tests.
void Messages(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (text.startsWith(QStringLiteral("This plugin does not support"))) return;
    if (text.contains(QStringLiteral("XDG_RUNTIME_DIR"))) return;
    std::fprintf(stderr, "%s\n", qPrintable(text));
    if (type == QtFatalMsg) std::abort();
}

} // namespace

int main(int argc, char** argv) {
    qInstallMessageHandler(Messages);
    // Also when the tests are listed at build time, outside ctest's environment.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    nuvar::InitTextDomain();
    nuvar::InitAppResources();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
