#include "app/app_text.h"

#include "core/paths.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QTabWidget>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <libintl.h>
#include <system_error>

#ifndef NUVAR_LOCALEDIR_FROM_BIN
#define NUVAR_LOCALEDIR_FROM_BIN "../share/nuvar/locale"
#endif

// glibc re-reads its catalogues when this counter changes (the documented way to switch the
// language of a running program).
extern "C" int _nl_msg_cat_cntr;

namespace nuvar {

namespace {

std::string gLanguage;
// LANGUAGE as the environment gave it: the "default language" that an empty code returns to.
std::string gStartLanguage;

} // namespace

std::string CatalogueDir() {
    const std::string exe = Paths::ExeDir();
    std::error_code ec;
    if (std::filesystem::is_directory(exe + "locale", ec)) return exe + "locale";
    return std::filesystem::path(exe + NUVAR_LOCALEDIR_FROM_BIN).lexically_normal().string();
}

void InitTextDomain() {
    std::setlocale(LC_ALL, "");
    // gettext ignores LANGUAGE under the C locale; C.UTF-8 keeps numbers as they are.
    const char* messages = std::setlocale(LC_MESSAGES, nullptr);
    if (messages == nullptr || std::string(messages) == "C" || std::string(messages) == "POSIX")
        std::setlocale(LC_MESSAGES, "C.UTF-8");
    // Numbers are written with our own explicit separators, never the locale's.
    std::setlocale(LC_NUMERIC, "C");
    // The language switch rewrites LANGUAGE while other threads may read the environment: with
    // the variable present from the start, a switch only swaps its value (empty means unset to
    // gettext) and never moves the environment.
    const char* language = std::getenv("LANGUAGE");
    gStartLanguage = language ? language : "";
    if (!language) setenv("LANGUAGE", "", 1);
    const std::string dir = CatalogueDir();
    bindtextdomain(kTextDomain, dir.c_str());
    bind_textdomain_codeset(kTextDomain, "UTF-8");
    textdomain(kTextDomain);
}

QString Tr(const char* msgid) {
    return QString::fromUtf8(gettext(msgid));
}

std::string TrStd(const char* msgid) {
    return gettext(msgid);
}

void SetLanguage(const std::string& code) {
    gLanguage = code;
    setenv("LANGUAGE", code.empty() ? gStartLanguage.c_str() : code.c_str(), 1);
    ++_nl_msg_cat_cntr;
}

std::string Language() {
    return gLanguage;
}

void TTextRegistry::Text(QLabel* w, const char* msgid) {
    Add([w, msgid] { w->setText(Tr(msgid)); });
}

void TTextRegistry::Text(QAbstractButton* w, const char* msgid) {
    Add([w, msgid] { w->setText(Tr(msgid)); });
}

void TTextRegistry::Title(QGroupBox* w, const char* msgid) {
    Add([w, msgid] { w->setTitle(Tr(msgid)); });
}

void TTextRegistry::Tab(QTabWidget* tabs, QWidget* page, const char* msgid) {
    Add([tabs, page, msgid] {
        const int i = tabs->indexOf(page);
        if (i >= 0) tabs->setTabText(i, Tr(msgid));
    });
}

void TTextRegistry::Tip(QWidget* w, const char* msgid) {
    Add([w, msgid] { w->setToolTip(Tr(msgid)); });
}

} // namespace nuvar
