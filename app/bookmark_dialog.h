// TfBookmark: the parameters set together with a bookmark when data are not read (the clock and
// optionally the measuring mode).
#pragma once

#include <QDialog>

class QCheckBox;
class QComboBox;
class QPushButton;

namespace nuvar {

class TfBookmark : public QDialog {
    Q_OBJECT
public:
    explicit TfBookmark(QWidget* parent = nullptr);

    // Mode list position; -1: "Change mode to" not ticked.
    void SetMeteo(int value);
    int Meteo() const;
    void SetSetupTime(bool value);
    bool SetupTime() const;
    void Retranslate();

    QCheckBox* cbSetTime = nullptr;
    QCheckBox* cbpChangeMode = nullptr;
    QComboBox* cbpMode = nullptr;
    QPushButton* btnSave = nullptr;
    QPushButton* btnCancel = nullptr;

private:
    void ChangeModeClicked();

    int fMeteo = 0;
};

} // namespace nuvar
