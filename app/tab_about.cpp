/*
 * Builds the About tab: a rich-text label with the program version and key bindings, a hidden row
 * of language controls and a hidden read-only memo. Each language control emits LanguageChosen
 * with a locale code for the owner to act on. The widgets are public members, and the main window
 * appends update-check text to memAbout through them.
 */
#include "app/tab_about.h"

#include "app/app_text.h"
#include "app/tab_common.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace nuvar {

TTabAbout::TTabAbout(TTextRegistry& texts, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("tabAbout"));
    auto* v = new QVBoxLayout(this);
    auto* about = new QLabel(this);
    about->setObjectName(QStringLiteral("labAbout"));
    about->setTextFormat(Qt::RichText);
    about->setWordWrap(true);
    // The whole HTML is built inside the lambda given to the text registry. Every Tr call
    // therefore runs whenever the lambda runs, not once at construction. The lambda captures only
    // the label pointer.
    texts.Add([about] {
        about->setText(
            QStringLiteral("<h2>nuvar %1</h2><p>%2</p><h3>%3</h3><table cellspacing=4>")
                .arg(AppVersion(),
                     Tr("Download and set up QLR field data loggers through the QDX "
                        "USB reader adapter."),
                     Tr("Keyboard")) +
            QStringLiteral("<tr><td><b>Ctrl+R</b></td><td>%1</td></tr>").arg(Tr("Read data")) +
            QStringLiteral("<tr><td><b>Ctrl+C</b></td><td>%1</td></tr>").arg(Tr("Change mode to")) +
            QStringLiteral("<tr><td><b>Ctrl+B, M, S, I, E</b></td><td>%1</td></tr>")
                .arg(Tr("Basic, Meteo, Smart, Intensive, Experiment")) +
            QStringLiteral("<tr><td><b>Ctrl+A</b></td><td>%1</td></tr>").arg(Tr("Setup AD")) +
            QStringLiteral("<tr><td><b>Ctrl+L</b></td><td>%1</td></tr>").arg(Tr("No LED light")) +
            QStringLiteral("<tr><td><b>Ctrl+T</b></td><td>%1</td></tr>")
                .arg(Tr("Switch between Info and Options")) +
            QStringLiteral("<tr><td><b>Esc</b></td><td>%1</td></tr>").arg(Tr("Cancel reading")) +
            QStringLiteral("<tr><td><b>k</b></td><td>%1</td></tr>")
                .arg(Tr("Abort the current adapter transfer")) +
            QStringLiteral("<tr><td><b>Ctrl+Q</b></td><td>%1</td></tr></table>").arg(Tr("Quit")));
    });
    v->addWidget(about);
    // The language buttons (hidden from the start).
    fLanguageBox = new QWidget(this);
    fLanguageBox->setObjectName(QStringLiteral("languageBox"));
    fLanguageBox->setProperty("tag", 12);
    auto* row = new QHBoxLayout(fLanguageBox);
    btnCzech = new QPushButton(fLanguageBox);
    btnCzech->setObjectName(QStringLiteral("btnCzech"));
    // Button captions are registered the same way, by message id, rather than set as fixed text.
    texts.Text(btnCzech, "Set Czech");
    btnChina = new QPushButton(fLanguageBox);
    btnChina->setObjectName(QStringLiteral("btnChina"));
    texts.Text(btnChina, "Set China");
    cbLanguage = new QComboBox(fLanguageBox);
    cbLanguage->setObjectName(QStringLiteral("cbLanguage"));
    cbLanguage->addItems({QStringLiteral("en_US"), QStringLiteral("cs"), QStringLiteral("zh")});
    // Nothing is selected at the start, so pressing Set before choosing an entry emits an empty
    // currentText.
    cbLanguage->setCurrentIndex(-1);
    btnSetLanguage = new QPushButton(fLanguageBox);
    btnSetLanguage->setObjectName(QStringLiteral("btnSetLanguage"));
    texts.Text(btnSetLanguage, "Set");
    row->addWidget(btnCzech);
    row->addWidget(btnChina);
    row->addWidget(cbLanguage);
    row->addWidget(btnSetLanguage);
    row->addStretch(1);
    fLanguageBox->hide();
    v->addWidget(fLanguageBox);
    memAbout = new QPlainTextEdit(this);
    memAbout->setObjectName(QStringLiteral("memAbout"));
    memAbout->setReadOnly(true);
    memAbout->hide();
    v->addWidget(memAbout);
    v->addStretch(1);
    // The two fixed buttons emit their own code directly, while Set emits whatever the list
    // currently shows.
    connect(btnCzech, &QPushButton::clicked, this,
            [this] { emit LanguageChosen(QStringLiteral("cs")); });
    connect(btnChina, &QPushButton::clicked, this,
            [this] { emit LanguageChosen(QStringLiteral("zh")); });
    connect(btnSetLanguage, &QPushButton::clicked, this,
            [this] { emit LanguageChosen(cbLanguage->currentText()); });
}

} // namespace nuvar
