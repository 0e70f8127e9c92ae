// The shipped catalogues: the language buttons switch the main window to them, the Czech texts
// fit their controls, and the catalogues hold no text the sources no longer use.
#include "app/app_text.h"
#include "app/bookmark_dialog.h"
#include "app/log_graph.h"
#include "app/log_window.h"
#include "app_test_util.h"
#include "viewer/calib.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QToolButton>

#include <libintl.h>

#include <cctype>
#include <cstdlib>
#include <iterator>
#include <set>
#include <sstream>

namespace nuvar {
namespace {

using namespace apptest;

class AppLanguage : public ::testing::Test {
protected:
    void SetUp() override { bindtextdomain(kTextDomain, NUVAR_LOCALE_BUILD_DIR); }
    void TearDown() override { SetLanguage(""); }
};

TEST_F(AppLanguage, ButtonsSwitchTheWindowBetweenTheShippedCatalogues) {
    TAppRig rig("");
    TfMain& w = rig.w();
    struct TCase {
        QAbstractButton* button;
        const char* language;
        QString options, tools, readData, basic, bookmarkSave;
    };
    const std::vector<TCase> cases = {
        {w.tabAbout->btnCzech, "cs", "Volby", "Nástroje", "Číst data", "Základní", "Uložit"},
        {w.tabAbout->btnChina, "zh", "选项", "工具", "读取数据", "基本", "保存"},
        {w.tabAbout->btnCzech, "cs", "Volby", "Nástroje", "Číst data", "Základní", "Uložit"},
    };
    const int options = w.pageStates->indexOf(w.tabOptions);
    const int tools = w.pageStates->indexOf(w.tabTools);
    for (const auto& c : cases) {
        c.button->click();
        EXPECT_EQ(Language(), c.language);
        EXPECT_EQ(w.pageStates->tabText(options), c.options) << c.language;
        EXPECT_EQ(w.pageStates->tabText(tools), c.tools) << c.language;
        EXPECT_EQ(w.cbReadData->text(), c.readData) << c.language;
        EXPECT_EQ(w.cbpMode->itemText(0), c.basic) << c.language;
        EXPECT_EQ(w.BookmarkDialog()->btnSave->text(), c.bookmarkSave) << c.language;
    }
    // "Set" with en_US goes back to the built-in texts.
    w.tabAbout->cbLanguage->setCurrentText(QStringLiteral("en_US"));
    w.tabAbout->btnSetLanguage->click();
    EXPECT_EQ(w.pageStates->tabText(options), "Options");
    EXPECT_EQ(w.cbReadData->text(), "Read data");
    EXPECT_EQ(w.cbpMode->itemText(0), "Basic");
    // No code chosen: the environment's language again (here none, the built-in texts).
    w.tabAbout->btnCzech->click();
    w.SetChosenLanguage("");
    EXPECT_EQ(Language(), "");
    EXPECT_EQ(w.pageStates->tabText(options), "Options");
}

// Texts looked up through tables (mode names, the interval line) are translated too.
TEST_F(AppLanguage, CzechReachesTextsLookedUpIndirectly) {
    TAppRig rig("", "SETMETEO=1\r\nMODE=2\r\n");
    TfMain& w = rig.w();
    w.tabAbout->btnCzech->click();
    EXPECT_EQ(w.cbpMode->itemText(1), "Meteo");
    EXPECT_EQ(w.cbpMode->itemText(5), "Hodinový");
    EXPECT_EQ(w.labInterval->text(), "Meteo 10 minut");
}

// Every visible label, check box and button below page is at least as wide as its text needs.
void ExpectTextsFit(QWidget* page) {
    for (QWidget* c : page->findChildren<QWidget*>()) {
        if (!c->isVisibleTo(page)) continue;
        auto* label = qobject_cast<QLabel*>(c);
        auto* button = qobject_cast<QAbstractButton*>(c);
        if ((label && label->wordWrap()) || (!label && !button)) continue;
        const QString text = label ? label->text() : button->text();
        // Push buttons ask for a minimum width of their own; what counts is the text.
        const bool push = qobject_cast<QPushButton*>(c) || qobject_cast<QToolButton*>(c);
        const int need =
            push ? c->fontMetrics().horizontalAdvance(QString(text).remove(QLatin1Char('&'))) + 6
                 : c->minimumSizeHint().width();
        EXPECT_GE(c->width(), need) << page->objectName().toStdString() << "/"
                                    << c->objectName().toStdString() << ": " << text.toStdString();
    }
}

// Each visible tab of tabs in turn, with a picture of window when NUVAR_LANGUAGE_SHOTS names a
// folder (run under xvfb-run with QT_QPA_PLATFORM=xcb for the real fonts).
void ExpectTabsFit(QWidget* window, QTabWidget* tabs, const QString& name) {
    const char* shots = std::getenv("NUVAR_LANGUAGE_SHOTS");
    for (int i = 0; i < tabs->count(); ++i) {
        if (!tabs->isTabVisible(i)) continue;
        tabs->setCurrentIndex(i);
        QWidget* page = tabs->widget(i);
        WaitFor([] { return false; }, 50);
        if (shots)
            window->grab().save(
                QStringLiteral("%1/%2_%3.png").arg(shots, name, page->objectName()));
        ExpectTextsFit(page);
    }
}

TEST_F(AppLanguage, CzechTextsFitTheirControls) {
    TAppRig rig("");
    TfMain& w = rig.w();
    w.tabAbout->btnCzech->click();
    w.show();
    ExpectTabsFit(&w, w.pageStates, QStringLiteral("main_cs"));
    w.hide();
}

// The viewer follows the main window's language and its Czech texts fit too.
TEST_F(AppLanguage, ViewerFollowsTheMainWindow) {
    TAppRig rig("");
    TCalib calib;
    TfLog viewer(rig.dm, calib);
    TfMain& w = rig.w();
    w.SetViewer(&viewer);
    const int graph = viewer.pcMain->indexOf(viewer.tabGraph);
    const int calibration = viewer.pcMain->indexOf(viewer.tabCalib);
    viewer.graph->cbMonth->setCurrentIndex(2);
    w.tabAbout->btnCzech->click();
    EXPECT_EQ(viewer.pcMain->tabText(graph), "Graf");
    // The month box names the months in the language and keeps the month shown.
    EXPECT_EQ(viewer.graph->cbMonth->itemText(0), QString::fromUtf8("leden"));
    EXPECT_EQ(viewer.graph->cbMonth->currentIndex(), 2);
    EXPECT_EQ(viewer.pcMain->tabText(calibration), "Kalibrace");
    EXPECT_EQ(viewer.windowTitle(), "Prohlížení dat");
    viewer.resize(1200, 800);
    viewer.show();
    ExpectTabsFit(&viewer, viewer.pcMain, QStringLiteral("viewer_cs"));
    viewer.hide();
    w.tabAbout->btnChina->click();
    EXPECT_EQ(viewer.pcMain->tabText(graph), "图表");
    w.SetChosenLanguage("en_US");
    EXPECT_EQ(viewer.pcMain->tabText(graph), "Graph");
}

// --- Catalogues against the sources ----------------------------------------------------------

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The C++ string literals of a source text, adjacent ones joined as the compiler joins them.
std::set<std::string> Literals(const std::string& src) {
    std::set<std::string> out;
    std::string cur;
    bool open = false; // a literal ended and only blanks followed so far
    for (size_t i = 0; i < src.size(); ++i) {
        const char ch = src[i];
        if (ch == '/' && i + 1 < src.size() && src[i + 1] == '/') {
            i = src.find('\n', i);
            if (i == std::string::npos) break;
            continue;
        }
        if (ch == '/' && i + 1 < src.size() && src[i + 1] == '*') {
            i = src.find("*/", i + 2);
            if (i == std::string::npos) break;
            ++i;
            continue;
        }
        if (ch == '\'') { // a character literal: skip it whole
            i = src.find('\'', i + (src[i + 1] == '\\' ? 3 : 2));
            if (i == std::string::npos) break;
            continue;
        }
        if (ch == '"') {
            if (!open) cur.clear();
            for (++i; i < src.size() && src[i] != '"'; ++i) {
                if (src[i] != '\\') {
                    cur += src[i];
                    continue;
                }
                const char e = src[++i];
                cur += e == 'n' ? '\n' : e == 't' ? '\t' : e;
            }
            open = true;
            continue;
        }
        if (open && !std::isspace(static_cast<unsigned char>(ch))) {
            out.insert(cur);
            open = false;
        }
    }
    if (open) out.insert(cur);
    return out;
}

// The msgids of a .po file (the header's empty one left out).
std::vector<std::string> MsgIds(const std::string& po) {
    std::vector<std::string> ids;
    std::istringstream in(po);
    std::string line, id;
    bool inId = false;
    auto unquote = [](const std::string& s) {
        std::string v;
        for (size_t i = s.find('"') + 1; i + 1 < s.size(); ++i) {
            if (s[i] == '\\') {
                ++i;
                v += s[i] == 'n' ? '\n' : s[i];
            } else
                v += s[i];
        }
        return v;
    };
    for (; std::getline(in, line);) {
        if (line.rfind("msgid ", 0) == 0) {
            id = unquote(line);
            inId = true;
        } else if (inId && line.rfind("\"", 0) == 0) {
            id += unquote(line);
        } else if (inId) {
            if (!id.empty()) ids.push_back(id);
            inId = false;
        }
    }
    return ids;
}

TEST(AppCatalogues, LiteralsJoinAsTheCompilerJoinsThem) {
    const auto l = Literals("a(\"x\" \"y\"); // \"z\"\n b('\"', \"q\\\"r\"); /* \"w\" */");
    EXPECT_EQ(l, (std::set<std::string>{"xy", "q\"r"}));
}

TEST(AppCatalogues, EveryMessageIsStillUsedBySources) {
    std::set<std::string> literals;
    for (const auto& e : fs::directory_iterator(fs::path(NUVAR_SOURCE_DIR) / "app")) {
        if (e.path().extension() != ".cpp" && e.path().extension() != ".h") continue;
        const auto l = Literals(ReadFile(e.path()));
        literals.insert(l.begin(), l.end());
    }
    for (const char* lang : {"cs", "zh"}) {
        const auto ids =
            MsgIds(ReadFile(fs::path(NUVAR_SOURCE_DIR) / "po" / (std::string(lang) + ".po")));
        EXPECT_GT(ids.size(), 100u) << lang;
        for (const auto& id : ids)
            EXPECT_TRUE(literals.count(id)) << lang << ".po: \"" << id << "\" is in no source";
    }
}

} // namespace
} // namespace nuvar
