// The bookmark dialog, the version window, the test tab and the language buttons.
#include "app/app_text.h"
#include "app/bookmark_dialog.h"
#include "app/version_window.h"
#include "app_test_util.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTextBrowser>

#include <libintl.h>

#include <cstdint>

namespace nuvar {
namespace {

using namespace apptest;

// SetMeteo(-1) leaves the mode change off: the box is unticked and the combo disabled. Ticking it
// selects the first entry, 0 ("Basic"). After SetMeteo(2), unticking and ticking again restores 2
// rather than 0.
TEST(AppBookmarkDialog, MeteoTicksChangeModeAndSelectsThePosition) {
    TfBookmark d;
    d.SetMeteo(-1);
    EXPECT_FALSE(d.cbpChangeMode->isChecked());
    EXPECT_FALSE(d.cbpMode->isEnabled());
    EXPECT_EQ(d.Meteo(), -1);
    d.cbpChangeMode->click();
    EXPECT_TRUE(d.cbpMode->isEnabled());
    EXPECT_EQ(d.cbpMode->currentText(), "Basic");
    EXPECT_EQ(d.Meteo(), 0);
    d.SetMeteo(2);
    EXPECT_TRUE(d.cbpChangeMode->isChecked());
    EXPECT_EQ(d.Meteo(), 2);
    d.cbpChangeMode->click(); // off
    EXPECT_EQ(d.Meteo(), -1);
    d.cbpChangeMode->click(); // on: the remembered position
    EXPECT_EQ(d.Meteo(), 2);
    d.SetSetupTime(true);
    EXPECT_TRUE(d.SetupTime());
    EXPECT_EQ(d.windowTitle(), "The selected parameters  will be set together with bookmark");
}

// A missing file empties the browser instead of keeping the previous page.
TEST(AppVersionWindow, ShowsAnHtmlFileAndEmptiesForAMissingOne) {
    TAppRig rig("");
    const auto file = rig.home / "notice.html";
    std::ofstream(file) << "<html><body><h1>Notice</h1><p>Update soon</p></body></html>";
    TfVersion* v = rig.w().VersionWindow();
    v->SetInfo(QString::fromStdString(file.string()));
    EXPECT_TRUE(v->fHtml->toPlainText().contains("Update soon"));
    v->SetInfo(QString::fromStdString((rig.home / "missing.html").string()));
    EXPECT_TRUE(v->fHtml->toPlainText().isEmpty());
    EXPECT_EQ(v->windowTitle(), "Version info");
}

// A field of "sheet" selects the sheet edit and button; any other value selects the test ones. The
// text is typed in, and shown is the label expected after the click.
struct TTestTabCase {
    const char* field;
    const char* text;
    const char* shown;
};

class AppTestTab : public ::testing::TestWithParam<TTestTabCase> {};

TEST_P(AppTestTab, DecodesTheField) {
    // FormatTest=1 in the rig's settings makes the test tab visible.
    TAppRig rig("", "FormatTest=1\r\n");
    TfMain& w = rig.w();
    EXPECT_TRUE(w.pageStates->isTabVisible(w.pageStates->indexOf(w.tabTesty)));
    const bool sheet = std::string(GetParam().field) == "sheet";
    (sheet ? w.tabTesty->edSheet : w.tabTesty->edTest)->setText(GetParam().text);
    w.findChild<QPushButton*>(sheet ? "btnSheet" : "btnTest")->click();
    EXPECT_EQ((sheet ? w.tabTesty->labSheet : w.tabTesty->labTest)->text(), GetParam().shown);
}

// The second date case differs from the first by day 31 of month 2, which cannot be converted.
// "$1C900" has five hex digits, which is too many for 16 bits.
INSTANTIATE_TEST_SUITE_P(
    Fields, AppTestTab,
    ::testing::Values(TTestTabCase{"test", "@DD2024040214300008", " 2. 4.2024: 14:30: 0 gtm: 2.0"},
                      TTestTabCase{"test", "@DD2024023114300008",
                                   "Cannot convert yyyy:2024 mm:2 dd:31 to dateTime"},
                      TTestTabCase{"sheet", "$C900", "t=-112.00000"},
                      TTestTabCase{"sheet", "$1C900", "Not a 16-bit number: $1C900"},
                      TTestTabCase{"sheet", "warm", "Not a 16-bit number: warm"}));

TEST(AppTestTab, HiddenWithoutFormatTest) {
    TAppRig rig("");
    EXPECT_FALSE(rig.w().pageStates->isTabVisible(rig.w().pageStates->indexOf(rig.w().tabTesty)));
}

// --- Language ---------------------------------------------------------------------------------

// A message catalogue in the GNU .mo form: header, two tables of (length, offset), strings.
void WriteCatalogue(const fs::path& file, std::vector<std::pair<std::string, std::string>> msgs) {
    // The empty original holds the catalogue header; it names UTF-8 as the charset. Sorting keeps
    // the originals in order because the header's hash table size is zero, so lookups
    // binary-search the originals table.
    msgs.insert(msgs.begin(), {"", "Content-Type: text/plain; charset=UTF-8\n"});
    std::sort(msgs.begin(), msgs.end());
    const uint32_t n = static_cast<uint32_t>(msgs.size());
    // The header is seven 32-bit words, so 28 bytes. Each table entry is a length and an offset, 8
    // bytes. With the header plus three messages, n is 4, the translations table starts at 60 and
    // the strings at 92.
    const uint32_t origTable = 28, transTable = origTable + 8 * n;
    uint32_t strings = transTable + 8 * n;
    // The header words are: magic, revision 0, the count, the two table offsets, then hash table
    // size and offset, both zero.
    std::vector<uint32_t> head = {0x950412de, 0, n, origTable, transTable, 0, 0};
    std::vector<uint32_t> orig, trans;
    std::string blob;
    for (const auto& m : msgs) {
        // The stored length leaves out the NUL that is appended after each string.
        orig.push_back(static_cast<uint32_t>(m.first.size()));
        orig.push_back(strings + static_cast<uint32_t>(blob.size()));
        blob += m.first + '\0';
    }
    // All originals come first in the blob and all translations after them. The offsets are taken
    // from the blob's size before each append, so they are absolute file positions.
    for (const auto& m : msgs) {
        trans.push_back(static_cast<uint32_t>(m.second.size()));
        trans.push_back(strings + static_cast<uint32_t>(blob.size()));
        blob += m.second + '\0';
    }
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    // The words are written in host byte order, which the magic number lets a reader detect.
    for (const auto* v : {&head, &orig, &trans})
        out.write(reinterpret_cast<const char*>(v->data()),
                  static_cast<std::streamsize>(v->size() * 4));
    out << blob;
}

// The zh catalogue translates only "Options". After switching from cs, "Read data" is shown in
// English again, so each text is looked up anew rather than left in Czech.
TEST(AppLanguage, ButtonsSwitchTheCatalogueAndTranslateTheWindow) {
    TAppRig rig("");
    TfMain& w = rig.w();
    const auto locale = rig.home / "locale";
    WriteCatalogue(locale / "cs" / "LC_MESSAGES" / "trans.mo",
                   {{"Options", "Volby"}, {"Read data", "Cist data"}, {"Basic", "Zakladni"}});
    WriteCatalogue(locale / "zh" / "LC_MESSAGES" / "trans.mo", {{"Options", "ZH-Options"}});
    // This points the domain at the rig's temporary locale directory, so the language buttons load
    // the catalogues written above.
    bindtextdomain(kTextDomain, locale.c_str());
    // Hidden from the start.
    EXPECT_TRUE(w.tabAbout->fLanguageBox->isHidden());
    const int options = w.pageStates->indexOf(w.tabOptions);
    w.tabAbout->btnCzech->click();
    EXPECT_EQ(Language(), "cs");
    EXPECT_EQ(w.pageStates->tabText(options), "Volby");
    EXPECT_EQ(w.cbReadData->text(), "Cist data");
    EXPECT_EQ(w.cbpMode->itemText(0), "Zakladni");
    w.tabAbout->btnChina->click();
    EXPECT_EQ(w.pageStates->tabText(options), "ZH-Options");
    EXPECT_EQ(w.cbReadData->text(), "Read data");
    // en_US has no catalogue here, so every text falls back to its untranslated original.
    w.tabAbout->cbLanguage->setCurrentText("en_US");
    w.tabAbout->btnSetLanguage->click();
    EXPECT_EQ(w.pageStates->tabText(options), "Options");
    // This resets the language, so later tests in the same process see untranslated texts.
    SetLanguage("");
    w.SetChosenLanguage("");
}

} // namespace
} // namespace nuvar
