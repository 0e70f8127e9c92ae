// The viewer window in a scratch folder of its own, its errors and messages recorded.
#pragma once

#include "app/log_graph.h"
#include "app/log_window.h"
#include "store/data_module.h"
#include "viewer/calib.h"

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

namespace nuvar::apptest {

// Each instance gets its own folder from the prefix, the process id and a counter shared by all
// fixtures. The window's and the graph's callbacks append to errors and messages.
class LogWindowFixture : public ::testing::Test {
protected:
    explicit LogWindowFixture(const char* prefix) {
        static int count = 0;
        folder = std::filesystem::temp_directory_path() /
                 (std::string(prefix) + std::to_string(::getpid()) + "_" + std::to_string(++count));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        w = std::make_unique<TfLog>(dm, calib);
        w->ShowError = [this](const QString& t) { errors << t; };
        w->Message = [this](const QString& t, const QString&) { messages << t; };
        w->graph->ShowError = w->ShowError;
        // The graph's Message takes only the text, unlike the window's.
        w->graph->Message = [this](const QString& t) { messages << t; };
        w->resize(1000, 700);
    }
    ~LogWindowFixture() override {
        // The window goes before the folder is removed. It also goes before errors and messages,
        // which are declared after w and are captured by its callbacks.
        w.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    TLogPlot& Plot() { return *w->graph->Plot(); }

    std::filesystem::path folder;
    Tdmd dm;
    TCalib calib;
    std::unique_ptr<TfLog> w;
    QStringList errors, messages;
};

} // namespace nuvar::apptest
