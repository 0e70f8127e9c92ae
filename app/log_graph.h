// The viewer's graph: the six series over date-time axes (TLogPlot, also drawn without a
// display for pictures), and the "Graph" tab around it with the range pickers, the month box
// and the picture buttons (TLogGraph).
#pragma once

#include "core/types.h"
#include "viewer/build.h"
#include "viewer/series.h"

#include <QWidget>
#include <qcustomplot.h>

#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QPushButton;

namespace nuvar {

class TCal;
class TLogModel;
class TTextRegistry;

// Series indexes, in the graph's order.
// siWater: a calibrated copy's water content, on an axis of its own; only such files have it.
enum TSeriesIndex : int { siT1, siT2, siT3, siShake, siErrFlag, siHum, siWater, kSeriesCount };

// TDateTime (days since 1899-12-30) and the plot's seconds since 1970.
inline double PlotKey(TDateTime t) {
    return (t - 25569.0) * 86400.0;
}
inline TDateTime FromPlotKey(double key) {
    return key / 86400.0 + 25569.0;
}

class TLogPlot : public QCustomPlot {
    Q_OBJECT
public:
    explicit TLogPlot(QWidget* parent = nullptr);

    // The series' points; AddToGraph collects them and Flush hands them over in one piece, so a
    // load of a full memory does not touch the plot per record.
    void ClearSeries();
    void ActivateSeries(bool on);
    void SetDeviceType(TDeviceType kind);
    TDeviceType DeviceType() const { return fKind; }
    void AddToGraph(const TMereni& m);
    // Room for n points in each line series, so that a large load grows them once.
    void ReservePoints(int n);
    // The validation's suspects: the mark 2.0 at each one's time.
    void AddSuspects(const std::vector<TMereni>& list);
    void AddSuspects(const std::vector<TCheckRecord>& list);
    // Pending points into the series, axes fitted to the data, one replot; nothing when none
    // are pending.
    void Flush();
    bool Pending() const { return fPendingCount > 0; }

    bool SeriesOn(int i) const;
    void SetSeriesOn(int i, bool on);
    QString SeriesTitle(int i) const;
    int PointCount(int i) const;
    QCPGraph* Series(int i) const { return fSeries[static_cast<size_t>(i)]; }
    QCPAxis* WaterAxis() const { return fWaterAxis; }
    bool ShakeInLegend() const;

    // The water content of the soil chosen for the shown records (time, percent), replacing
    // what the series held; none hides it. The legend entry names the soil.
    void SetWater(const std::vector<std::pair<TDateTime, double>>& points, const QString& soil);
    // Several loggers over one another, each in a colour of its own: its soil temperature on
    // the left axis, its count dashed on the right, the legend naming the serial. Replaces what
    // was drawn; the next ClearSeries (a load) ends it.
    void SetOverlay(const std::vector<TOverlaySeries>& series);
    // The overlay's lines in drawing order: each logger's temperature, then its count.
    const std::vector<QCPGraph*>& OverlayGraphs() const { return fOverlay; }

    // Where the lines break: a point of no value between two records that lie further apart
    // than the file's rhythm (TimeSegments).
    const std::vector<double>& GapKeys() const { return fGapKeys; }
    // The time and the shown values of the record nearest the key; empty without records.
    QString ReadoutAt(double key) const;

    // The x axis to a day range [from, to + 1) or, with a negative bound, to the data.
    void ShowRange(TDateTime from, TDateTime to);
    void FitToData();
    void SetTitle(const QString& text);
    QString Title() const;
    QCPTextElement* TitleElement() const { return fTitle; }

    // The picture by the file's extension: .bmp, .png, .svg or .pdf; 0 keeps the widget's
    // size. False with the reason in error.
    bool SavePicture(const QString& file, int width, int height, QString& error);

signals:
    // A click on a point of a series (its index in the series) and on the title.
    void pointClicked(int series, int index);
    void titleClicked();
    // "SaveBitmap" of the context menu.
    void saveBitmapRequested();
    // The mouse moved over the curves: the key (time) under it.
    void cursorMoved(double key);

protected:
    void contextMenuEvent(QContextMenuEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;

private:
    void LegendClicked(QCPLegend* legend, QCPAbstractLegendItem* item, QMouseEvent* e);
    void PaintLegendItem(int i);
    void PaintLegendItem(QCPGraph* g);
    QString OverlayReadoutAt(double key) const;
    // The water series, its legend entry and its axis, shown or not.
    void ShowWater(bool on);
    void UpdateTimeFormat(const QCPRange& range);
    void FitValueAxes();
    void Push(int series, double key, double value);
    QSharedPointer<QCPGraphDataContainer> Full(int i) const;
    void ShowDetail(int i, bool coarse);
    void BuildCoarse(int i);
    void ChooseDetail(const QCPRange& range);
    int FullIndex(int i, int index) const;
    // The break points of the line series follow the record times.
    void UpdateGaps();
    void PutGaps(int i);
    double ValueAt(int i, double key) const;

    std::array<QCPGraph*, kSeriesCount> fSeries{};
    QCPAxis* fWaterAxis = nullptr;
    // Every point of a series, and a coarse copy of a dense one (drawn in its place while a
    // pixel covers many points).
    std::array<QSharedPointer<QCPGraphDataContainer>, kSeriesCount> fFull, fCoarse;
    std::array<QVector<QCPGraphData>, kSeriesCount> fPending;
    std::array<bool, kSeriesCount> fPendingSorted{};
    size_t fPendingCount = 0;
    QSharedPointer<QCPAxisTickerDateTime> fTicker;
    QCPTextElement* fTitle = nullptr;
    TDeviceType fKind = dUnknown;
    // The record times (keys), ascending, those not yet in fTimes, and the breaks drawn.
    std::vector<double> fTimes, fPendingTimes, fGapKeys;
    std::array<int, kSeriesCount> fGapPoints{}; // break points in each series
    std::vector<QCPGraph*> fOverlay;
    std::vector<int> fOverlaidLegend; // series taken out of the legend by the overlay
};

// Draws a data file as the viewer would and writes the picture (type by the extension).
// from/to below 0: the whole file. Needs a QApplication. False with the reason in error;
// drawn (when given) receives the number of records drawn.
bool RenderPlot(const std::string& dataFile, TDateTime from, TDateTime to,
                const std::string& outFile, int width, int height, std::string& error,
                int* drawn = nullptr);

// The "Graph" tab: controls of the range and the pictures above the plot.
class TLogGraph : public QWidget {
    Q_OBJECT
public:
    TLogGraph(TLogModel& model, QWidget* parent = nullptr);

    TLogPlot* Plot() const { return plot; }
    // TCal's notifications into the pickers and the month box.
    void ConnectCalendar(TCal& cal);
    // Sets the pickers without moving the calendar.
    void SetPickers(TDateTime from, TDateTime to);
    TDateTime From() const;
    TDateTime To() const;
    // "Save picture": the file asked for, by its type; false when nothing was written.
    bool SavePicture();
    // The graph as "graph_<serial>.bmp" in the data folder; the path, or empty on failure
    // (reported through ShowError).
    QString AutoSavePicture();
    void Retranslate(TTextRegistry& texts);

    // Questions and messages; tests replace them.
    std::function<QString()> AskPictureFile;          // empty: cancelled
    std::function<void(const QString& text)> Message; // a message box
    std::function<void(const QString& text)> ShowError;

    QCheckBox* cbFileViewer = nullptr;
    QCheckBox* cbStatistics = nullptr;
    QLabel *labFrom = nullptr, *labTo = nullptr;
    QDateEdit *dtFrom = nullptr, *dtTo = nullptr;
    QComboBox* cbMonth = nullptr;
    QPushButton *btnPrev = nullptr, *btnNext = nullptr, *btnShow = nullptr;
    QPushButton* btnSavePicture = nullptr;
    QPushButton* btnChannelStats = nullptr;
    TLogPlot* plot = nullptr;
    QLabel* labCursor = nullptr; // time and values of the record under the mouse

signals:
    // "Show" with the pickers' dates.
    void showRequested(double from, double to);
    void fileViewerToggled(bool on);
    void statisticsToggled(bool on);
    void channelStatsRequested();

private:
    void FillMonthBox();

    TLogModel& fModel;
};

} // namespace nuvar
