// The version window: an HTML text (release notes, notices) with an OK button.
#pragma once

#include <QDialog>

class QTextBrowser;
class QPushButton;

namespace nuvar {

class TfVersion : public QDialog {
    Q_OBJECT
public:
    explicit TfVersion(QWidget* parent = nullptr);

    // Empties the viewer; a file that exists becomes its HTML text.
    void SetInfo(const QString& fileName);
    QString Html() const;
    void Retranslate();

    QTextBrowser* fHtml = nullptr;
    QPushButton* btnOK = nullptr;
};

} // namespace nuvar
