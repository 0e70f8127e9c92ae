// The Tools tab: the retention list of live readings with its polynomial fields, "Log all",
// "Save" and "Clear".
#pragma once

#include "core/types.h"

#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace nuvar {

class Tdmd;
class TIniLoad;
class TTextRegistry;

class TTabTools : public QWidget {
    Q_OBJECT
public:
    TTabTools(Tdmd& dm, TTextRegistry& texts, QWidget* parent = nullptr);
    // The settings come after the window's tabs.
    void SetIni(TIniLoad* ini) { fIni = ini; }

    // The settings' coefficients into the fields, and the fields that hold numbers back.
    void ShowCoefficients();
    void TakeFields(TIniLoad& ini) const;
    // Reads the retention file again (a damaged one leaves the list as it was).
    void LoadRetention();
    // One live reading: a new row with "Log all", else the logger's row changes.
    void AddRecord(const TMereni& info);
    void Refresh();

    QLineEdit *edFA = nullptr, *edFB = nullptr, *edFC = nullptr;
    QCheckBox* cbLogAll = nullptr;
    QPushButton *btnToolsSave = nullptr, *btnToolsClear = nullptr;
    QLabel* labToolsSaved = nullptr;
    QTableWidget* gridTools = nullptr;

signals:
    void Memo(const QString& line);

private:
    void SaveClicked();
    void ClearClicked();

    Tdmd& fDm;
    TIniLoad* fIni = nullptr;
};

} // namespace nuvar
