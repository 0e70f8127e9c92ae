// Texts of the windows through gettext (text domain "trans") and their re-translation when the
// language changes: every widget text is registered once with its message id and set again by
// Retranslate.
#pragma once

#include <QString>

#include <functional>
#include <string>
#include <vector>

class QAbstractButton;
class QCheckBox;
class QGroupBox;
class QLabel;
class QTabWidget;
class QWidget;

namespace nuvar {

inline constexpr const char* kTextDomain = "trans";

// Marks a message id that is looked up later through Tr (tables of texts), so that xgettext
// finds it.
constexpr const char* N_(const char* msgid) {
    return msgid;
}

// The folder of the compiled catalogues (<folder>/<lang>/LC_MESSAGES/trans.mo): "locale" beside
// the program when it is there (build tree, portable copy), else the installed locale folder
// relative to the program (<prefix>/bin/../share/nuvar/locale).
std::string CatalogueDir();
// Binds the text domain to CatalogueDir() and makes it the default.
void InitTextDomain();
// The message in the language in force; the message id itself when no catalogue has it.
QString Tr(const char* msgid);
// Tr with printf arguments applied afterwards by the caller; a plain alias for readability.
std::string TrStd(const char* msgid);

// The language of the catalogue in use: "cs", "zh" or "en_US" (the built-in texts); empty
// selects the language of the environment.
void SetLanguage(const std::string& code);
std::string Language();

class TTextRegistry {
public:
    void Add(std::function<void()> apply) {
        apply();
        fItems.push_back(std::move(apply));
    }
    void Text(QLabel* w, const char* msgid);
    void Text(QAbstractButton* w, const char* msgid);
    void Title(QGroupBox* w, const char* msgid);
    void Tab(QTabWidget* tabs, QWidget* page, const char* msgid);
    void Tip(QWidget* w, const char* msgid);
    void Retranslate() const {
        for (const auto& f : fItems)
            f();
    }

private:
    std::vector<std::function<void()>> fItems;
};

} // namespace nuvar
