// The NBIOT tab: the status and schedule of an NB-IoT logger, its EEPROM items (also written as
// the head file), the diagnostic table of its last download, and the commands "Send ID to
// LiveObject" and "Diagnostic".
#pragma once

#include "core/types.h"

#include <QWidget>

class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QTreeWidget;

namespace nuvar {

class Tdmd;
class Thr;
class TTextRegistry;

class TTabNbiot : public QWidget {
    Q_OBJECT
public:
    TTabNbiot(Tdmd& dm, TTextRegistry& texts, QWidget* parent = nullptr);
    // The engine the commands go to; nullptr once it is shut down.
    void SetEngine(Thr* engine) { fTh = engine; }

    // The logger's NB-IoT status and schedule.
    void ShowStatus(const TMereni& info);
    void FillEeprom(const TMereni& info);
    void RefreshDiagGrid();

    QLabel *labFull97 = nullptr, *labSt97 = nullptr;
    QDateEdit *dtStart97 = nullptr, *dtStop97 = nullptr;
    QLabel* labSchedule = nullptr; // why the chosen schedule cannot be sent
    QTreeWidget* lvEeprom = nullptr;
    QTableWidget* gridDiag = nullptr; // the diagnostic table of the last download
    QLineEdit* edNBCommand = nullptr;
    QPushButton *btnSendId = nullptr, *btnDiagnostic = nullptr;

signals:
    void Memo(const QString& line);
    // A schedule a logger can take (days).
    void ScheduleChosen(double start, double stop);

private:
    void ScheduleChanged();
    void SendIdClicked();
    void DiagnosticClicked();

    Tdmd& fDm;
    Thr* fTh = nullptr;
};

} // namespace nuvar
