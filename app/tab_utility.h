// The Utility tab: the continual tester's graph of the live temperatures and water content.
#pragma once

#include <QWidget>

class QCheckBox;
class QComboBox;
class QCustomPlot;
class QLineEdit;
class QPushButton;
class QTimer;

namespace nuvar {

class TIniLoad;
class Thr;
class TTextRegistry;
class TCalib;

class TTabUtility : public QWidget {
    Q_OBJECT
public:
    // The graph converts with the calibration the viewer uses too.
    TTabUtility(TCalib& cal, TTextRegistry& texts, QWidget* parent = nullptr);
    // The settings and the engine come after the window's tabs.
    void SetIni(TIniLoad* ini) { fIni = ini; }
    void SetEngine(Thr* engine) { fTh = engine; }

    // The settings' width, interval and temperature choice into the controls.
    void ShowSettings();
    // Starts the monitoring run: the settings' start values, the engine's monitoring loop.
    void Start();
    void RestartGraph();

    QCustomPlot* fGraph = nullptr;
    QComboBox* cbUtilInterval = nullptr;
    QLineEdit* edUtilWidth = nullptr;
    QPushButton* btnUtilRun = nullptr;
    QCheckBox* cbMeasureTemp = nullptr;
    QTimer* fUtilTimer = nullptr;

signals:
    // Every step of the graph (the window's clocks go along).
    void Ticked();
    void ShamraCountChosen(int count);
    void TemperatureChosen(bool on);

private:
    void Tick();
    void IntervalChosen(int index);

    TCalib& fCal;
    TIniLoad* fIni = nullptr;
    Thr* fTh = nullptr;
    double fArtTime = 0;
    int fUtilInterval = 1;
};

} // namespace nuvar
