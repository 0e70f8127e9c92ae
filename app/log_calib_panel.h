// The calibration controls of the viewer's "Calibration" tab: soil selector with its
// coefficients, texture and pie, the raw-count boxes, "Shift zero value", "Calibrate",
// "Calibrate directory", "Fix Time" with "Convert folder", "Load Command" and the import's
// message list. The logic is TLogModel's; the shell connects the signals to the table and graph.
#pragma once

#include "app/app_text.h"
#include "viewer/log_model.h"

#include <QWidget>

#include <functional>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace nuvar {

// The soil texture: clay red, silt yellow, sand blue.
class TSoilPie : public QWidget {
    Q_OBJECT
public:
    explicit TSoilPie(QWidget* parent = nullptr);
    void SetParts(double clay, double silt, double sand);
    double Clay() const { return fClay; }
    double Silt() const { return fSilt; }
    double Sand() const { return fSand; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    double fClay = 0, fSilt = 0, fSand = 0;
};

class TLogCalibPanel : public QWidget {
    Q_OBJECT
public:
    TLogCalibPanel(TLogModel& model, QWidget* parent = nullptr);
    ~TLogCalibPanel() override;

    // The tab is shown: reloads the soil table, fills the selector and applies the first soil
    // without recalculating.
    void TabShown();
    // The window became active: "Convert folder" is unchecked.
    void Activated();
    // A file was loaded or the kind changed: the raw-count boxes show the model's counts.
    void SyncRawCounts();
    // CalibPlus set by the shell: checks "Shift zero value" without firing.
    void SyncCalibPlus();
    // Applies the selected soil; recalculates for the selector and "Calibrate".
    void ApplySoil(TApplyTrigger trigger);
    void Calibrate();
    void CalibrateDirectory();
    void FixTime();
    void LoadCommand();
    void ImportCommandLog(const QString& file);
    void Retranslate();

    // Questions and messages; tests replace them.
    std::function<bool(const QString& caption, const QString& text)> AskYesNo;
    std::function<QString()> AskCommandLog;             // empty: cancelled
    std::function<void(const QString& text)> ShowError; // the application's error handler

    QComboBox* cbSoil = nullptr;
    QLineEdit *edParA = nullptr, *edParB = nullptr, *edParC = nullptr;
    QLineEdit *edClay = nullptr, *edSilt = nullptr, *edSand = nullptr;
    TSoilPie* pie = nullptr;
    QLineEdit *edMinRaw = nullptr, *edTemp = nullptr, *edMaxRaw = nullptr;
    QCheckBox* cbShiftZero = nullptr;
    QPushButton *btnCalibrate = nullptr, *btnCalibrateDir = nullptr;
    QPushButton* btnFixTime = nullptr;
    QCheckBox* cbConvertFolder = nullptr;
    QPushButton* btnLoadCommand = nullptr;
    QListWidget* lbMessages = nullptr; // the reply lines of the last import

signals:
    // vol and vol+ of the table rows were recalculated.
    void recalculated();
    // "Shift zero value" changed: the table shows the other vol column.
    void calibPlusChanged(bool on);
    // Files were written into the folder ("conv_" copies, imported data files).
    void filesWritten();

private:
    void FillSoilSelector();
    void ShowSoil();
    void PaintRawBox(QLineEdit* box, bool entered);
    void Error(const QString& text);

    TLogModel& fModel;
    TTextRegistry fTexts;
};

} // namespace nuvar
