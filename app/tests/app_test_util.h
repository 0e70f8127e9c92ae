// The main window in a scratch folder of its own, over an in-process simulated adapter, with the
// questions answered and the messages recorded by the test.
#pragma once

#include "app/main_window.h"
#include "app/tab_about.h"
#include "app/tab_nbiot.h"
#include "app/tab_test.h"
#include "app/tab_tools.h"
#include "app/tab_utility.h"
#include "link/sim_transport.h"
#include "sim/sim_bus.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

// Readable QString values in test failures.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

namespace nuvar::apptest {

namespace fs = std::filesystem;

// Reads the whole file split on '\n' and drops one trailing '\r' from each line, so the CRLF
// settings file compares as plain lines. A missing file gives an empty vector. A final '\n' adds
// no empty element.
inline std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        out.push_back(l);
    }
    return out;
}

// Processes events until pred holds; false on time-out.
inline bool WaitFor(const std::function<bool()>& pred, int ms = 20000) {
    QElapsedTimer t;
    t.start();
    // Polls with up to 20 ms of event processing and a 2 ms sleep per round.
    while (t.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        if (pred()) return true;
        usleep(2000);
    }
    // Checked once more after the time-out, so a condition reached during the last sleep still
    // counts.
    return pred();
}

// Each rig gets its own folder, named by process id and a counter, and NUVAR_HOME points there.
// Rigs in one process and tests in parallel processes therefore never share settings or data.
class TAppRig {
public:
    // iniLines go into [OPTIONS] unless they name their own section.
    explicit TAppRig(const std::string& scenario, const std::string& iniText = {}) {
        // The counter is shared by every rig in the process and starts at 1.
        static int count = 0;
        home = fs::temp_directory_path() /
               ("nuvar_app_" + std::to_string(::getpid()) + "_" + std::to_string(++count));
        // Clears anything left by an earlier process that had the same id.
        fs::remove_all(home);
        fs::create_directories(home);
        setenv("NUVAR_HOME", home.c_str(), 1);
        iniFile = (home / "nuvar.ini").string();
        {
            std::ofstream ini(iniFile, std::ios::binary | std::ios::trunc);
            // iniText follows the SAVEFOLDER line directly, so text without a section header lands
            // in [OPTIONS] and must bring its own "\r\n". The data folder is only named here, not
            // created.
            ini << "[OPTIONS]\r\nSAVEFOLDER=" << (home / "data").string() << "\r\n" << iniText;
        }
        // An empty scenario leaves no bus and no LinkFactory. Text with a newline, such as
        // kLogger, is parsed as a scenario; anything else is loaded as a scenario file.
        if (!scenario.empty())
            bus = std::make_shared<sim::TSimBus>(scenario.find('\n') != std::string::npos
                                                     ? sim::ParseScenario(scenario)
                                                     : sim::LoadScenario(scenario));
        TAppEnv env;
        env.IniFile = iniFile;
        env.StartDelayMs = -1;
        env.ServiceHoldMs = 500;
        if (bus) {
            // The factory holds its own copy of the pointer, so every link it makes shares the one
            // bus.
            auto b = bus;
            env.LinkFactory = [b](const TIniLoad&) { return std::make_unique<TSim>(b); };
        }
        // The title is ignored and the text recorded. The reply is whatever answer holds at that
        // moment, so a test sets it before the action that asks.
        env.Ask = [this](const QString& title, const QString& text) {
            questions << text;
            (void)title;
            return answer;
        };
        env.Tell = [this](const QString& text) { messages << text; };
        env.Quit = [this] { ++quits; };
        window = std::make_unique<TfMain>(dm, env);
    }
    ~TAppRig() {
        // The window goes first because Ask, Tell and Quit capture this. Also, questions and
        // messages are declared after window, so they would otherwise be destroyed before it. The
        // error_code form keeps a failed removal from throwing here.
        window.reset();
        std::error_code ec;
        fs::remove_all(home, ec);
        unsetenv("NUVAR_HOME");
    }
    // Copying is deleted because the window's callbacks point at this rig.
    TAppRig(const TAppRig&) = delete;
    TAppRig& operator=(const TAppRig&) = delete;

    TfMain& w() { return *window; }
    // The settings file as written now, read fresh.
    TIniLoad Saved() const { return TIniLoad(iniFile); }
    // Holds only once the host exists and has recorded at least n downloads.
    bool WaitDownloads(size_t n, int ms = 30000) {
        return WaitFor([&] { return window->Host() && window->Host()->Downloads().size() >= n; },
                       ms);
    }

    fs::path home;
    std::string iniFile;
    std::shared_ptr<sim::TSimBus> bus;
    Tdmd dm;
    std::unique_ptr<TfMain> window;
    QStringList questions, messages;
    bool answer = true;
    int quits = 0;
};

} // namespace nuvar::apptest
