// The About tab: the program, its keys, the hidden language buttons and the hidden memo of the
// update check's end-of-life dates.
#pragma once

#include <QWidget>

class QComboBox;
class QPlainTextEdit;
class QPushButton;

namespace nuvar {

class TTextRegistry;

class TTabAbout : public QWidget {
    Q_OBJECT
public:
    explicit TTabAbout(TTextRegistry& texts, QWidget* parent = nullptr);

    QWidget* fLanguageBox = nullptr; // the language buttons, hidden from the start
    QPushButton *btnCzech = nullptr, *btnChina = nullptr, *btnSetLanguage = nullptr;
    QComboBox* cbLanguage = nullptr;
    QPlainTextEdit* memAbout = nullptr;

signals:
    // "cs", "zh", or the code chosen in the language list.
    void LanguageChosen(const QString& code);
};

} // namespace nuvar
