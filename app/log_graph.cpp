/*
 * Draws a logger's records as a QCustomPlot graph and hosts it in the Graph tab with date and
 * month pickers. TLogPlot queues points per series through AddToGraph, AddSuspects and Push. Flush
 * then hands them to the graphs, merges the record times, puts NaN break points into the holes
 * (UpdateGaps) and builds coarse min/max copies of dense series, which ChooseDetail swaps in on
 * every change of the time range. SetOverlay replaces the fixed series with lines per logger until
 * ClearSeries. RenderPlot loads a file into a private model and plot and writes the picture
 * without showing it. TLogGraph ties the pickers to the model's TCal and forwards clicks as
 * signals.
 */
#include "app/log_graph.h"

#include "app/app_text.h"
#include "app/qstr.h"
#include "core/whole_file.h"
#include "store/data_module.h"
#include "viewer/cal.h"
#include "viewer/calib.h"
#include "viewer/graph_gaps.h"
#include "viewer/log_model.h"

#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDateEdit>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QSvgGenerator>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

namespace nuvar {

namespace {

// How one fixed series looks: its legend title, colour, pen width in pixels, point shape, and
// whether it belongs on the right value axis.
struct TSeriesLook {
    const char* title;
    QColor color;
    int width;
    QCPScatterStyle::ScatterShape scatter; // ssNone: a line
    bool rightAxis;
};

// T1 to T3 in clearly different hues; the count in maroon, wide, as users know it.
const TSeriesLook kLooks[kSeriesCount] = {
    {"T1", QColor(230, 110, 0), 1, QCPScatterStyle::ssNone, false},
    {"T2", QColor(30, 90, 200), 1, QCPScatterStyle::ssNone, false},
    {"T3", QColor(0, 150, 0), 1, QCPScatterStyle::ssNone, false},
    {"Shake", QColor(0, 0, 0), 1, QCPScatterStyle::ssCross, false},
    {"ErrFlag", QColor(200, 0, 160), 1, QCPScatterStyle::ssSquare, true},
    {"Humidity/AD", QColor(128, 0, 0), 2, QCPScatterStyle::ssNone, true},
    {"Water %", QColor(0, 130, 170), 2, QCPScatterStyle::ssNone, true},
};

// One colour per logger of an overlay, far apart from each other.
const QColor kLoggerColors[] = {QColor(31, 119, 180),  QColor(255, 127, 14),  QColor(44, 160, 44),
                                QColor(214, 39, 40),   QColor(148, 103, 189), QColor(140, 86, 75),
                                QColor(227, 119, 194), QColor(127, 127, 127), QColor(188, 189, 34),
                                QColor(23, 190, 207)};

// -100 marks a temperature that was not decoded, -200 a channel the logger does not have: a
// gap in the line, not a point that squashes the axis.
constexpr double kNoTemperature = -99.5;

// Series with more points than this get a coarse copy, and when any series is this large all
// plottables are drawn without antialiasing.
constexpr int kDenseSeries = 20000;
// Points per coarse bucket. Each bucket becomes at most two points plus a break, so a dense series
// shrinks about sixteen-fold.
constexpr int kCoarseBucket = 32;

// Days from 1899-12-30 to d, the day count a TDateTime uses.
double DayOf(const QDate& d) {
    return static_cast<double>(QDate(1899, 12, 30).daysTo(d));
}

// Floors the day number, so the time of day is dropped: 45000.75 gives the same date as 45000.
QDate DateOf(TDateTime t) {
    return QDate(1899, 12, 30).addDays(static_cast<qint64>(std::floor(t)));
}

// A long polyline with a wide pen is filled as one polygon whose edges all cross the same scan
// lines, which takes seconds when a series has hundreds of records to the pixel. Drawn in
// short pieces that share their end points it looks the same but for the joins of the pieces.
class TPieceGraph : public QCPGraph {
public:
    using QCPGraph::QCPGraph;

protected:
    // Line segments per piece.
    static constexpr qsizetype kPiece = 64;

    // Only wide pens on lines longer than one piece are split. Each piece holds kPiece + 1 points
    // and starts where the last one ended. With 200 points the pieces start at 0, 64, 128 and 192,
    // and the last holds 8 points; the loop condition stops before a piece of a single point.
    void drawLinePlot(QCPPainter* painter, const QVector<QPointF>& lines) const override {
        if (lines.size() <= kPiece || pen().widthF() <= 1) {
            QCPGraph::drawLinePlot(painter, lines);
            return;
        }
        for (qsizetype i = 0; i + 1 < lines.size(); i += kPiece)
            QCPGraph::drawLinePlot(painter, lines.mid(i, kPiece + 1));
    }
};

// Series drawn as lines: they break at the holes in the records.
bool IsLine(int i) {
    // Shake and ErrFlag are drawn as points, so UpdateGaps puts no break points into them.
    return i != siShake && i != siErrFlag;
}

} // namespace

// --- TLogPlot ------------------------------------------------------------------------------

TLogPlot::TLogPlot(QWidget* parent) : QCustomPlot(parent) {
    setObjectName(QStringLiteral("grafLog"));
    setPlottingHints(QCP::phCacheLabels | QCP::phFastPolylines);
    setNoAntialiasingOnDrag(true);
    setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
    // The readout follows the mouse without a button pressed.
    setMouseTracking(true);
    // Dragging and wheel zoom move only the time axis; the value axes are set by FitValueAxes.
    axisRect()->setRangeDrag(Qt::Horizontal);
    axisRect()->setRangeZoom(Qt::Horizontal);

    // The title is a clickable text element in a new row 0 above the axis rect, and its click is
    // passed on as titleClicked.
    fTitle = new QCPTextElement(this, QString(), QFont(font().family(), 10, QFont::Bold));
    plotLayout()->insertRow(0);
    plotLayout()->addElement(0, 0, fTitle);
    connect(fTitle, &QCPTextElement::clicked, this, [this] { emit titleClicked(); });

    // The ticker reads keys as seconds in UTC; UpdateTimeFormat later changes the tick count and
    // format with the width and the range.
    fTicker.reset(new QCPAxisTickerDateTime);
    fTicker->setDateTimeSpec(Qt::UTC);
    fTicker->setTickCount(7);
    xAxis->setTicker(fTicker);
    xAxis->setLabel(QStringLiteral("UTC"));
    yAxis->setLabel(QStringLiteral("T [°C]"));
    yAxis2->setVisible(true);
    yAxis2->setTickLabels(true);
    yAxis->grid()->setPen(QPen(QColor(215, 215, 215), 0, Qt::DotLine));
    xAxis->grid()->setPen(QPen(QColor(215, 215, 215), 0, Qt::DotLine));
    // Every change of the time range, whether by drag, zoom or code, picks the label format and
    // the level of detail.
    connect(xAxis, qOverload<const QCPRange&>(&QCPAxis::rangeChanged), this,
            [this](const QCPRange& r) {
                UpdateTimeFormat(r);
                ChooseDetail(r);
            });

    // Water content in percent beside the raw counts: a scale of its own.
    fWaterAxis = axisRect()->addAxis(QCPAxis::atRight);
    fWaterAxis->setLabel(QStringLiteral("Water [%]"));
    fWaterAxis->setVisible(false);
    for (int i = 0; i < kSeriesCount; ++i) {
        const TSeriesLook& look = kLooks[i];
        // Water gets the extra right axis, series marked rightAxis share yAxis2, and the rest go
        // on the temperature axis. kLooks is read by series index, so its order must follow the
        // series indices.
        QCPGraph* g = new TPieceGraph(xAxis, i == siWater     ? fWaterAxis
                                             : look.rightAxis ? yAxis2
                                                              : yAxis);
        g->setName(QString::fromLatin1(look.title));
        g->setAdaptiveSampling(true);
        // Line series get the look's pen; point series draw no line, only a 7-pixel marker in the
        // look's colour.
        if (look.scatter == QCPScatterStyle::ssNone) {
            g->setPen(QPen(look.color, look.width));
        } else {
            g->setLineStyle(QCPGraph::lsNone);
            g->setPen(QPen(look.color, 1.5));
            g->setScatterStyle(QCPScatterStyle(look.scatter, look.color, look.color, 7));
        }
        fSeries[static_cast<size_t>(i)] = g;
        // An empty queue counts as sorted.
        fPendingSorted[static_cast<size_t>(i)] = true;
    }

    // The legend in a row of its own above the curves, so that it never hides a point.
    legend->setVisible(true);
    legend->setFillOrder(QCPLayoutGrid::foColumnsFirst);
    legend->setWrap(6);
    legend->setBorderPen(Qt::NoPen);
    legend->setSelectableParts(QCPLegend::spNone);
    // Centred at its own width between two empty cells.
    auto* legendRow = new QCPLayoutGrid;
    plotLayout()->insertRow(1);
    plotLayout()->addElement(1, 0, legendRow);
    legendRow->addElement(0, 0, new QCPLayoutElement(this));
    legendRow->addElement(0, 1, legend);
    legendRow->addElement(0, 2, new QCPLayoutElement(this));
    legendRow->setColumnStretchFactors({1.0, 0.001, 1.0});
    legendRow->setMargins(QMargins(0, 0, 0, 0));
    legend->setColumnSpacing(16);
    // The legend row gets almost no stretch, so the axis rect takes the height.
    plotLayout()->setRowStretchFactor(1, 0.001);
    legend->setMargins(QMargins(4, 0, 4, 0));
    // Shake gets its entry back only from SetDeviceType for the kind that has it, and water only
    // from ShowWater.
    fSeries[siShake]->removeFromLegend();
    fSeries[siWater]->removeFromLegend();
    connect(this, &QCustomPlot::legendClick, this, &TLogPlot::LegendClicked);
    // The clicked point's index in the shown container, which may be the coarse copy, is turned
    // into a record index by FullIndex before pointClicked is emitted.
    connect(this, &QCustomPlot::plottableClick, this,
            [this](QCPAbstractPlottable* p, int index, QMouseEvent*) {
                for (int i = 0; i < kSeriesCount; ++i)
                    if (fSeries[static_cast<size_t>(i)] == p)
                        emit pointClicked(i, FullIndex(i, index));
            });

    // Every series starts hidden until a load switches them on.
    ActivateSeries(false);
    UpdateTimeFormat(xAxis->range());
}

// Points wait here until Flush. A key lower than the last queued one marks the series unsorted, so
// Flush lets the container sort it; queues filled in order skip the sort. fPendingCount lets Flush
// return at once when nothing is queued.
void TLogPlot::Push(int series, double key, double value) {
    auto& v = fPending[static_cast<size_t>(series)];
    if (!v.isEmpty() && key < v.constLast().key)
        fPendingSorted[static_cast<size_t>(series)] = false;
    v.append(QCPGraphData(key, value));
    ++fPendingCount;
}

// Each series first gets its full container back into the graph, so clearing the graph's data
// clears the full points and not only the coarse copy; then the copy and the queue go too.
void TLogPlot::ClearSeries() {
    for (size_t i = 0; i < fSeries.size(); ++i) {
        ShowDetail(static_cast<int>(i), false);
        fSeries[i]->data()->clear();
        fCoarse[i].reset();
        fPending[i] = QVector<QCPGraphData>();
        fPendingSorted[i] = true;
    }
    fPendingCount = 0;
    // Overlay graphs are removed, and the fixed series SetOverlay took out of the legend go back
    // in.
    for (QCPGraph* g : fOverlay)
        removeGraph(g);
    fOverlay.clear();
    for (int i : fOverlaidLegend)
        fSeries[static_cast<size_t>(i)]->addToLegend();
    fOverlaidLegend.clear();
    fTimes.clear();
    fPendingTimes.clear();
    fGapKeys.clear();
    // Times, gap keys and marker counts start over; the water series gets its plain title back and
    // is hidden.
    fGapPoints.fill(0);
    fSeries[siWater]->setName(QString::fromLatin1(kLooks[siWater].title));
    ShowWater(false);
    replot(rpQueuedReplot);
}

// ErrFlag stays off even when the others go on, and water comes on only if it already has points.
void TLogPlot::ActivateSeries(bool on) {
    for (int i = 0; i < kSeriesCount; ++i)
        SetSeriesOn(i, on);
    SetSeriesOn(siErrFlag, false);
    ShowWater(on && PointCount(siWater) > 0);
}

// Removing first means an existing entry moves to the end of the legend instead of doubling, and
// when off the series leaves no entry.
void TLogPlot::ShowWater(bool on) {
    fSeries[siWater]->removeFromLegend();
    if (on) fSeries[siWater]->addToLegend();
    fWaterAxis->setVisible(on);
    SetSeriesOn(siWater, on);
}

// Switches on the series each kind of logger records and names the count series and right axis
// after it; water keeps its state. Shake loses its legend entry and gets it back only for dNuvar3,
// and dUnknown and dKelmor leave every series but water off.
void TLogPlot::SetDeviceType(TDeviceType kind) {
    // The water series goes with the file's values, not with the kind.
    for (int i = 0; i < kSeriesCount; ++i)
        if (i != siWater) SetSeriesOn(i, false);
    fKind = kind;
    fSeries[siShake]->removeFromLegend();
    auto on = [this](std::initializer_list<int> list) {
        for (int i : list)
            SetSeriesOn(i, true);
    };
    // Kinds that set no count title, dTermoChron among them, keep the name the series already had.
    QString humTitle = fSeries[siHum]->name();
    switch (kind) {
    case dNuvar3:
        on({siT1, siT2, siT3, siShake, siErrFlag, siHum});
        humTitle = Tr("Humidity");
        fSeries[siShake]->addToLegend();
        break;
    case dNuvar4:
    case d97:
        on({siT1, siT2, siT3, siErrFlag, siHum});
        humTitle = Tr("Humidity");
        break;
    case dTermoChron:
        on({siT1});
        break;
    case dAD:
        on({siT1, siHum});
        humTitle = QStringLiteral("AD cnt.");
        break;
    case dAdMicro:
        on({siT1, siHum});
        humTitle = QStringLiteral("uM");
        break;
    case dUnknown:
    case dKelmor:
        break;
    }
    // The default "Humidity/AD" is written with spaces on the axis, and other titles name the axis
    // as they stand, except for dAdMicro.
    fSeries[siHum]->setName(humTitle);
    // The dendrometer's growth is read in micrometres: the axis names the unit.
    if (kind == dAdMicro)
        yAxis2->setLabel(QStringLiteral("µm"));
    else
        yAxis2->setLabel(humTitle == QStringLiteral("Humidity/AD") ? QStringLiteral("Humidity / AD")
                                                                   : humTitle);
    // Show the Shake entry in its place among the others.
    if (kind == dNuvar3) {
        // Shake was just added at the end of the legend. Taking each later series out and back in
        // puts them behind it in index order; water is skipped while its axis is hidden, so it
        // gets no entry.
        for (int i = siShake + 1; i < kSeriesCount; ++i) {
            if (i == siWater && !fWaterAxis->visible()) continue;
            fSeries[static_cast<size_t>(i)]->removeFromLegend();
            fSeries[static_cast<size_t>(i)]->addToLegend();
        }
    }
    // A re-added entry is a new item with the default look, so every entry is painted again.
    for (int i = 0; i < kSeriesCount; ++i)
        PaintLegendItem(i);
    replot(rpQueuedReplot);
}

// Each record adds its key to the time list and a point to T1, T2, T3 and Hum. Temperatures at or
// below kNoTemperature become NaN, which the graph draws as a break. ErrFlag gets the flag's value
// when it is nonzero and a 1 when timeDelta exceeds 1/90. Water gets v_full in percent, only for
// records that carry it.
void TLogPlot::AddToGraph(const TMereni& m) {
    const double key = PlotKey(m.dateTime);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    fPendingTimes.push_back(key);
    Push(siT1, key, m.t1 > kNoTemperature ? m.t1 : nan);
    Push(siT2, key, m.t2 > kNoTemperature ? m.t2 : nan);
    Push(siT3, key, m.t3 > kNoTemperature ? m.t3 : nan);
    if (m.ErFlag != 0) Push(siErrFlag, key, m.ErFlag);
    if (m.timeDelta > 1.0 / 90) Push(siErrFlag, key, 1.0);
    Push(siHum, key, m.hum);
    if (m.waterRead) Push(siWater, key, m.v_full * 100.0);
}

// Only the four series that get a point from every record are reserved. Capacity only grows, so a
// later call with a smaller n keeps the buffers.
void TLogPlot::ReservePoints(int n) {
    for (int i : {siT1, siT2, siT3, siHum}) {
        auto& v = fPending[static_cast<size_t>(i)];
        if (v.capacity() < n) v.reserve(n);
    }
}

// --- Level of detail ------------------------------------------------------------------------
// The adaptive sampling draws one bar from the smallest to the largest value per pixel, but it
// walks every point in view to find them. A dense line series also gets a coarse copy with the
// smallest and largest value of each kCoarseBucket points (and a gap where the bucket has one);
// while a pixel covers more than a bucket, the copy draws the very same bars from far fewer
// points.

QSharedPointer<QCPGraphDataContainer> TLogPlot::Full(int i) const {
    // fFull is set by the series' first ShowDetail; until then the graph's own container holds all
    // of its points.
    const auto& full = fFull[static_cast<size_t>(i)];
    return full ? full : fSeries[static_cast<size_t>(i)]->data();
}

// Remembers the full container on first use, then shows the coarse copy only when it is asked for
// and one exists; setData is skipped when the wanted container is already shown.
void TLogPlot::ShowDetail(int i, bool coarse) {
    auto* g = fSeries[static_cast<size_t>(i)];
    auto& full = fFull[static_cast<size_t>(i)];
    const auto& copy = fCoarse[static_cast<size_t>(i)];
    if (!full) full = g->data();
    const auto want = coarse && copy ? copy : full;
    if (g->data() != want) g->setData(want);
}

void TLogPlot::BuildCoarse(int i) {
    // Point series get no copy. Any old copy is dropped first, so a series that has kDenseSeries
    // points or fewer is drawn from its full points.
    if (i == siErrFlag || i == siShake) return;
    auto& copy = fCoarse[static_cast<size_t>(i)];
    copy.reset();
    const auto full = Full(i);
    if (full->size() <= kDenseSeries) return;
    QVector<QCPGraphData> out;
    out.reserve(full->size() / kCoarseBucket * 2 + 4);
    // Buckets of kCoarseBucket points, the last one shorter. The lowest and highest values of a
    // bucket are kept in key order, so the line still runs forward in time. A bucket with a NaN
    // adds a NaN at the last key put out so far, or at its own first key when nothing is out yet,
    // so a hole inside it still breaks the line. Keys 0 to 3 with values 3, NaN, 1, 5 give (2, 1),
    // (3, 5) and (3, NaN).
    for (auto b = full->constBegin(); b != full->constEnd();) {
        const auto e = full->constEnd() - b > kCoarseBucket ? b + kCoarseBucket : full->constEnd();
        auto lo = e, hi = e;
        bool gap = false;
        for (auto it = b; it != e; ++it) {
            if (std::isnan(it->value)) {
                gap = true;
                continue;
            }
            if (lo == e || it->value < lo->value) lo = it;
            if (hi == e || it->value > hi->value) hi = it;
        }
        if (lo != e && hi != e) {
            if (lo->key <= hi->key) {
                out.append(*lo);
                if (hi != lo) out.append(*hi);
            } else {
                out.append(*hi);
                out.append(*lo);
            }
        }
        if (gap)
            out.append(QCPGraphData(out.isEmpty() ? b->key : out.constLast().key,
                                    std::numeric_limits<double>::quiet_NaN()));
        b = e;
    }
    copy = QSharedPointer<QCPGraphDataContainer>::create();
    // The copy is built in key order from the sorted full series, so it is handed over as sorted.
    copy->set(out, true);
}

void TLogPlot::ChooseDetail(const QCPRange& range) {
    // Before layout the axis rect can be narrow, so at least half the widget's width is taken. A
    // series shows its copy while more than kCoarseBucket points fall to a pixel: at 800 pixels,
    // above 25600 points in view.
    const int pixels = std::max(axisRect()->width(), width() / 2);
    for (int i = 0; i < kSeriesCount; ++i) {
        if (!fCoarse[static_cast<size_t>(i)]) continue;
        const auto full = Full(i);
        const auto from = full->findBegin(range.lower);
        const auto to = full->findEnd(range.upper);
        ShowDetail(i, (to - from) > static_cast<qsizetype>(pixels) * kCoarseBucket);
    }
}

// Maps an index in the shown container to the record's index in the full series, found by key;
// indices outside the shown data come back unchanged. Gap markers below the key are then
// subtracted, so a point at full index 105 with two holes before it is record 103.
int TLogPlot::FullIndex(int i, int index) const {
    const auto shown = fSeries[static_cast<size_t>(i)]->data();
    const auto full = Full(i);
    if (index < 0 || index >= shown->size()) return index;
    const double key = shown->at(index)->key;
    int at =
        shown == full ? index : static_cast<int>(full->findBegin(key, false) - full->constBegin());
    // The break points are no records: the index counts records only.
    if (fGapPoints[static_cast<size_t>(i)] > 0)
        at -= static_cast<int>(std::lower_bound(fGapKeys.begin(), fGapKeys.end(), key) -
                               fGapKeys.begin());
    return at;
}

// --- Holes in the records -------------------------------------------------------------------
// A line is broken by a point of no value; one sits halfway into each hole of every line
// series that has points. The holes are found again whenever records are added, since the
// rhythm of the file is known only from all of them.

void TLogPlot::UpdateGaps() {
    // Each segment after the first begins at index b of the sorted times, after a hole. The hole's
    // marker goes midway between the times on either side: 100 and 700 give 400.
    const auto segments = TimeSegments(fTimes);
    std::vector<double> gaps;
    for (size_t k = 1; k < segments.size(); ++k) {
        const size_t b = segments[k].begin;
        gaps.push_back((fTimes[b - 1] + fTimes[b]) / 2);
    }
    const std::vector<double> old = std::move(fGapKeys);
    fGapKeys = std::move(gaps);
    // When the keys are unchanged, a series that already holds one marker per key is left alone.
    const bool same = old == fGapKeys;
    for (int i = 0; i < kSeriesCount; ++i) {
        if (!IsLine(i) || Full(i)->isEmpty()) continue;
        auto& had = fGapPoints[static_cast<size_t>(i)];
        if (same && had == static_cast<int>(fGapKeys.size())) continue;
        // The full series is about to be edited, so it goes back into the graph first.
        ShowDetail(i, false);
        const auto full = Full(i);
        QVector<QCPGraphData> v;
        v.reserve(full->size() + static_cast<int>(fGapKeys.size()));
        // Old markers are dropped: NaN points at an old gap key, and only when the series had
        // markers, so NaN values at other keys stay.
        for (auto it = full->constBegin(); it != full->constEnd(); ++it)
            if (!(had > 0 && std::isnan(it->value) &&
                  std::binary_search(old.begin(), old.end(), it->key)))
                v.append(*it);
        had = 0;
        PutGaps(i);
        for (double k : fGapKeys)
            v.append(QCPGraphData(k, std::numeric_limits<double>::quiet_NaN()));
        // The unsorted flag lets the container sort the new markers into place; the coarse copy is
        // then rebuilt from the new points.
        full->set(v, false);
        BuildCoarse(i);
    }
}

void TLogPlot::PutGaps(int i) {
    // The marker count that PointCount and FullIndex subtract.
    fGapPoints[static_cast<size_t>(i)] = static_cast<int>(fGapKeys.size());
}

// The fixed series are emptied and their legend entries set aside in fOverlaidLegend, to return in
// ClearSeries. Each logger takes a colour from kLoggerColors in turn, the eleventh reusing the
// first. It gets a solid T1 line on the left axis and, when it has counts, a dashed count line of
// the same colour on the right.
void TLogPlot::SetOverlay(const std::vector<TOverlaySeries>& series) {
    ClearSeries();
    for (int i = 0; i < kSeriesCount; ++i) {
        QCPGraph* g = fSeries[static_cast<size_t>(i)];
        if (!legend->hasItemWithPlottable(g)) continue;
        g->removeFromLegend();
        fOverlaidLegend.push_back(i);
    }
    QString countTitle;
    for (size_t k = 0; k < series.size(); ++k) {
        const TOverlaySeries& s = series[k];
        const QColor color = kLoggerColors[k % std::size(kLoggerColors)];
        // A logger without a serial is named by its place: the third is "#3".
        const QString name = s.serial.empty() ? QStringLiteral("#%1").arg(k + 1) : Q(s.serial);
        QVector<QCPGraphData> t1, count;
        t1.reserve(static_cast<int>(s.points.size()));
        for (const auto& p : s.points) {
            t1.append(QCPGraphData(PlotKey(p.time), p.t1));
            if (s.hasCount) count.append(QCPGraphData(PlotKey(p.time), p.count));
        }
        QCPGraph* g = addGraph(xAxis, yAxis);
        g->setName(name + QStringLiteral(" T1"));
        g->setPen(QPen(color, 1.5));
        g->setAdaptiveSampling(true);
        // The points are handed over as sorted, so each logger's points must come in time order.
        g->data()->set(t1, true);
        fOverlay.push_back(g);
        if (!s.hasCount) continue;
        const QString title = s.kind == dAD        ? QStringLiteral("AD cnt.")
                              : s.kind == dAdMicro ? QStringLiteral("µm")
                                                   : Tr("Humidity");
        // The right axis is named after the count's kind when all loggers share it, and "Humidity
        // / AD" when they differ.
        if (countTitle.isEmpty())
            countTitle = title;
        else if (countTitle != title)
            countTitle = QStringLiteral("Humidity / AD");
        QCPGraph* c = addGraph(xAxis, yAxis2);
        c->setName(name + QLatin1Char(' ') + title);
        c->setPen(QPen(color, 1, Qt::DashLine));
        c->setAdaptiveSampling(true);
        c->data()->set(count, true);
        fOverlay.push_back(c);
    }
    if (!countTitle.isEmpty()) yAxis2->setLabel(countTitle);
    for (QCPGraph* g : fOverlay)
        PaintLegendItem(g);
    FitToData();
}

void TLogPlot::SetWater(const std::vector<std::pair<TDateTime, double>>& points,
                        const QString& soil) {
    // The full container goes back into the graph so that the new points replace all of it; water
    // points still queued from a load are dropped and no longer counted.
    ShowDetail(siWater, false);
    fPendingCount -= static_cast<size_t>(fPending[siWater].size());
    fPending[siWater] = QVector<QCPGraphData>();
    QVector<QCPGraphData> v;
    v.reserve(static_cast<int>(points.size() + fGapKeys.size()));
    for (const auto& [t, percent] : points)
        v.append(QCPGraphData(PlotKey(t), percent));
    fGapPoints[siWater] = 0;
    // Gap markers go only into a non-empty series, so without water the series stays empty and
    // ShowWater(false) hides it.
    if (!v.isEmpty()) {
        PutGaps(siWater);
        for (double k : fGapKeys)
            v.append(QCPGraphData(k, std::numeric_limits<double>::quiet_NaN()));
    }
    // Set as unsorted, so the points and markers are sorted together; then the coarse copy is
    // rebuilt.
    Full(siWater)->set(v, false);
    BuildCoarse(siWater);
    fSeries[siWater]->setName(soil.isEmpty() ? QString::fromLatin1(kLooks[siWater].title)
                                             : QStringLiteral("Water % (%1)").arg(soil));
    ShowWater(!v.isEmpty());
    FitValueAxes();
    ChooseDetail(xAxis->range());
    replot(rpQueuedReplot);
}

// Only a point at exactly this key counts; any other case gives NaN, which the readout skips.
double TLogPlot::ValueAt(int i, double key) const {
    const auto full = Full(i);
    const auto it = full->findBegin(key, false);
    if (it == full->constEnd() || it->key != key) return std::numeric_limits<double>::quiet_NaN();
    return it->value;
}

// NearestTime gives the index of the record time nearest the mouse, or one past the end when there
// is none. Every shown series is read at that exact time, and a series without a value there is
// left out. Temperatures get two decimals, the count none, water one.
QString TLogPlot::ReadoutAt(double key) const {
    if (!fOverlay.empty()) return OverlayReadoutAt(key);
    const size_t n = NearestTime(fTimes, key);
    if (n >= fTimes.size()) return {};
    const double at = fTimes[n];
    QStringList parts;
    parts << QDateTime::fromMSecsSinceEpoch(std::llround(at * 1000.0), Qt::UTC)
                     .toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")) +
                 QStringLiteral(" UTC");
    for (int i : {siT1, siT2, siT3, siHum, siWater}) {
        if (!SeriesOn(i)) continue;
        const double v = ValueAt(i, at);
        if (std::isnan(v)) continue;
        if (i == siWater)
            parts << QStringLiteral("%1: %2 %").arg(Tr("Water"), QString::number(v, 'f', 1));
        else if (i == siHum)
            parts << SeriesTitle(i) + QStringLiteral(": ") + QString::number(v, 'f', 0) +
                         (fKind == dAdMicro ? QStringLiteral(" µm") : QString());
        else
            parts << QStringLiteral("%1: %2 °C").arg(SeriesTitle(i), QString::number(v, 'f', 2));
    }
    return parts.join(QStringLiteral("   "));
}

QString TLogPlot::OverlayReadoutAt(double key) const {
    // The loggers measure at their own times: each line's record nearest the mouse.
    QStringList parts;
    for (QCPGraph* g : fOverlay) {
        if (!g->visible()) continue;
        const auto points = g->data();
        if (points->isEmpty()) continue;
        // findBegin gives the first point at or after the key. Stepping back takes the previous
        // point when past the end or when that point is at least as near, so a tie goes to the
        // earlier: points at 10 and 20 and a key of 14 give 10.
        auto at = points->findBegin(key, false);
        if (at == points->constEnd() ||
            (at != points->constBegin() && key - (at - 1)->key <= at->key - key))
            --at;
        const double v = at->value;
        if (std::isnan(v)) continue;
        parts << QStringLiteral("%1: %2").arg(g->name(), QString::number(v, 'f', 2));
    }
    if (parts.isEmpty()) return {};
    // The time shown is the mouse's own, to the minute, since each line may have been read at a
    // different time.
    parts.prepend(QDateTime::fromMSecsSinceEpoch(std::llround(key * 1000.0), Qt::UTC)
                      .toString(QStringLiteral("dd.MM.yyyy hh:mm")) +
                  QStringLiteral(" UTC"));
    return parts.join(QStringLiteral("   "));
}

void TLogPlot::mouseMoveEvent(QMouseEvent* e) {
    QCustomPlot::mouseMoveEvent(e);
    const QPoint at = e->position().toPoint();
    // Outside the axis rect no position is sent, so the readout keeps the last one.
    if (axisRect()->rect().contains(at)) emit cursorMoved(xAxis->pixelToCoord(at.x()));
}

// Suspect records are marked with 2 on the ErrFlag series, apart from the 1 AddToGraph puts for a
// long time step.
void TLogPlot::AddSuspects(const std::vector<TMereni>& list) {
    for (const auto& m : list)
        Push(siErrFlag, PlotKey(m.dateTime), 2.0);
}

void TLogPlot::AddSuspects(const std::vector<TCheckRecord>& list) {
    for (const auto& r : list)
        Push(siErrFlag, PlotKey(r.dateTime), 2.0);
}

void TLogPlot::Flush() {
    // With nothing queued there is nothing to add, fit or redraw.
    if (fPendingCount == 0) return;
    std::array<bool, kSeriesCount> added{};
    for (size_t i = 0; i < fSeries.size(); ++i) {
        auto& v = fPending[i];
        if (v.isEmpty()) continue;
        added[i] = true;
        // Points are added to the full container, which ShowDetail has put back into the graph.
        ShowDetail(static_cast<int>(i), false);
        // Handing the vector over shares its buffer: no copy of a large load.
        if (fSeries[i]->data()->isEmpty())
            fSeries[i]->data()->set(v, fPendingSorted[i]);
        else
            fSeries[i]->data()->add(v, fPendingSorted[i]);
        v = QVector<QCPGraphData>();
        fPendingSorted[i] = true;
    }
    fPendingCount = 0;
    // The new record times are appended, and the list is sorted again only when they are out of
    // order or start before the last known time. The holes are then found again from all of the
    // times.
    if (!fPendingTimes.empty()) {
        const bool inOrder = (fTimes.empty() || fPendingTimes.front() >= fTimes.back()) &&
                             std::is_sorted(fPendingTimes.begin(), fPendingTimes.end());
        fTimes.insert(fTimes.end(), fPendingTimes.begin(), fPendingTimes.end());
        // The swap frees the queue's memory, not just its contents.
        std::vector<double>().swap(fPendingTimes);
        if (!inOrder) std::sort(fTimes.begin(), fTimes.end());
        UpdateGaps();
    }
    // Copies are built after the gap markers went in; series UpdateGaps changed were already
    // rebuilt there.
    for (size_t i = 0; i < fSeries.size(); ++i)
        if (added[i]) BuildCoarse(static_cast<int>(i));
    // The first water values of a load bring their series, legend entry and axis.
    if (!fWaterAxis->visible() && !Full(siWater)->isEmpty()) ShowWater(true);
    // Dense series are drawn as per-pixel bars by the adaptive sampling: smoothing their edges
    // shows nothing and costs most of a frame.
    int most = 0;
    for (int i = 0; i < kSeriesCount; ++i)
        most = std::max(most, Full(i)->size());
    // Above kDenseSeries points in any series the plottables are drawn without antialiasing; at or
    // below it they are smoothed again.
    setNotAntialiasedElements(most > kDenseSeries ? QCP::aePlottables : QCP::aeNone);
    FitToData();
    ChooseDetail(xAxis->range());
}

bool TLogPlot::SeriesOn(int i) const {
    return fSeries[static_cast<size_t>(i)]->visible();
}

void TLogPlot::SetSeriesOn(int i, bool on) {
    fSeries[static_cast<size_t>(i)]->setVisible(on);
    PaintLegendItem(i);
}

QString TLogPlot::SeriesTitle(int i) const {
    return fSeries[static_cast<size_t>(i)]->name();
}

// Counts records: queued points are included and gap markers are not.
int TLogPlot::PointCount(int i) const {
    return Full(i)->size() + static_cast<int>(fPending[static_cast<size_t>(i)].size()) -
           fGapPoints[static_cast<size_t>(i)];
}

bool TLogPlot::ShakeInLegend() const {
    return legend->hasItemWithPlottable(fSeries[siShake]);
}

void TLogPlot::PaintLegendItem(int i) {
    PaintLegendItem(fSeries[static_cast<size_t>(i)]);
}

// The entry is looked up by its plottable, and a series without an entry is skipped.
void TLogPlot::PaintLegendItem(QCPGraph* g) {
    QCPPlottableLegendItem* item = legend->itemWithPlottable(g);
    if (!item) return;
    // A switched-off series stays in the legend, greyed, so that a click brings it back.
    const bool on = g->visible();
    item->setTextColor(on ? Qt::black : QColor(160, 160, 160));
    QFont f = item->font();
    f.setStrikeOut(!on);
    item->setFont(f);
}

// A click on an entry toggles its fixed or overlay series and refits the value axes to what is
// still shown.
void TLogPlot::LegendClicked(QCPLegend*, QCPAbstractLegendItem* item, QMouseEvent*) {
    auto* pi = qobject_cast<QCPPlottableLegendItem*>(item);
    if (!pi) return;
    for (int i = 0; i < kSeriesCount; ++i)
        if (fSeries[static_cast<size_t>(i)] == pi->plottable()) {
            SetSeriesOn(i, !SeriesOn(i));
            FitValueAxes();
            replot(rpQueuedReplot);
        }
    for (QCPGraph* g : fOverlay)
        if (g == pi->plottable()) {
            g->setVisible(!g->visible());
            PaintLegendItem(g);
            FitValueAxes();
            replot(rpQueuedReplot);
        }
}

// A width of 900 leaves 770 pixels and 7 ticks, clamped to 2..10. Keys are seconds, so a span over
// eight days shows dates only, over six hours date and time, and anything shorter time to the
// second first.
void TLogPlot::UpdateTimeFormat(const QCPRange& range) {
    // A date label needs about 110 pixels to stay apart from the next one.
    const int room = width() - 130; // the two value axes take about this much
    fTicker->setTickCount(std::clamp(room / 110, 2, 10));
    const double days = range.size() / 86400.0;
    if (days > 8)
        fTicker->setDateTimeFormat(QStringLiteral("dd.MM.yyyy"));
    else if (days > 0.25)
        fTicker->setDateTimeFormat(QStringLiteral("dd.MM.yyyy\nhh:mm"));
    else
        fTicker->setDateTimeFormat(QStringLiteral("hh:mm:ss\ndd.MM.yyyy"));
}

void TLogPlot::FitValueAxes() {
    // For each axis: the shown fixed series of its list plus the visible overlay graphs drawn on
    // it.
    auto fit = [this](QCPAxis* axis, std::initializer_list<int> list) {
        bool found = false;
        std::vector<QCPGraph*> shown;
        for (int i : list)
            if (SeriesOn(i)) shown.push_back(fSeries[static_cast<size_t>(i)]);
        for (QCPGraph* g : fOverlay)
            if (g->valueAxis() == axis && g->visible()) shown.push_back(g);
        const bool any = !shown.empty();
        // An axis without a series shown has no scale to read.
        axis->setTickLabels(any);
        axis->setTicks(any);
        axis->setLabelColor(any ? QColor(Qt::black) : QColor(Qt::transparent));
        QCPRange all;
        for (QCPGraph* g : shown) {
            bool ok = false;
            const QCPRange r = g->getValueRange(ok);
            if (!ok) continue;
            if (!found)
                all = r;
            else
                all.expand(r);
            found = true;
        }
        // Without values the axis keeps its range.
        if (!found) return;
        // 5% of the span on either side; a flat range gets 5% of its value, at least 1, so values
        // all at 20 give 19 to 21.
        double pad = all.size() * 0.05;
        if (pad <= 0) pad = std::max(1.0, std::fabs(all.lower) * 0.05);
        axis->setRange(all.lower - pad, all.upper + pad);
    };
    fit(yAxis, {siT1, siT2, siT3});
    fit(yAxis2, {siErrFlag, siHum});
    fit(fWaterAxis, {siWater});
}

// The time range covers the full fixed series and the overlay lines.
void TLogPlot::FitToData() {
    bool found = false;
    QCPRange keys;
    std::vector<QSharedPointer<QCPGraphDataContainer>> all;
    for (int i = 0; i < kSeriesCount; ++i)
        all.push_back(Full(i));
    for (QCPGraph* g : fOverlay)
        all.push_back(g->data());
    for (const auto& points : all) {
        if (points->isEmpty()) continue;
        bool ok = false;
        const QCPRange r = points->keyRange(ok);
        if (!ok) continue;
        if (!found)
            keys = r;
        else
            keys.expand(r);
        found = true;
    }
    if (found) {
        // A single time gets half an hour on either side.
        if (keys.size() <= 0) keys = QCPRange(keys.lower - 1800, keys.upper + 1800);
        xAxis->setRange(keys);
    }
    FitValueAxes();
    replot(rpQueuedReplot);
}

// A negative bound shows all the data. Otherwise whole days are shown, from the start of from's
// day to the end of to's: 45000.3 to 45002.9 gives 45000 to 45003, turned into keys by PlotKey.
void TLogPlot::ShowRange(TDateTime from, TDateTime to) {
    if (from < 0 || to < 0) {
        FitToData();
        return;
    }
    FitValueAxes();
    xAxis->setRange(PlotKey(std::floor(from)), PlotKey(std::floor(to) + 1.0));
    replot(rpQueuedReplot);
}

void TLogPlot::SetTitle(const QString& text) {
    fTitle->setText(text);
    replot(rpQueuedReplot);
}

QString TLogPlot::Title() const {
    return fTitle->text();
}

void TLogPlot::resizeEvent(QResizeEvent* e) {
    QCustomPlot::resizeEvent(e);
    UpdateTimeFormat(xAxis->range());
}

// The menu's one entry emits saveBitmapRequested, which TLogGraph answers with AutoSavePicture.
void TLogPlot::contextMenuEvent(QContextMenuEvent* e) {
    QMenu menu(this);
    QAction* save = menu.addAction(QStringLiteral("SaveBitmap"));
    if (menu.exec(e->globalPos()) == save) emit saveBitmapRequested();
}

// A width or height of zero or less takes the widget's own. Only the four extensions are accepted,
// in any case; anything else returns false with the reason in error and writes nothing.
bool TLogPlot::SavePicture(const QString& file, int width, int height, QString& error) {
    const QString ext = QFileInfo(file).suffix().toLower();
    const int w = width > 0 ? width : this->width();
    const int h = height > 0 ? height : this->height();
    if (ext != QLatin1String("bmp") && ext != QLatin1String("png") && ext != QLatin1String("pdf") &&
        ext != QLatin1String("svg")) {
        error =
            QStringLiteral("Unknown picture type \"%1\": use .bmp, .png, .svg or .pdf").arg(ext);
        return false;
    }
    try {
        // Drawn into a file beside it and renamed when complete: never half a picture.
        TWholeFile whole(file.toStdString());
        const QString tmp = QString::fromStdString(whole.TempPath());
        bool ok = false;
        if (ext == QLatin1String("bmp")) {
            ok = saveBmp(tmp, w, h);
        } else if (ext == QLatin1String("png")) {
            ok = savePng(tmp, w, h);
        } else if (ext == QLatin1String("pdf")) {
            ok = savePdf(tmp, w, h);
        } else {
            QSvgGenerator svg;
            svg.setFileName(tmp);
            svg.setSize(QSize(w, h));
            svg.setViewBox(QRect(0, 0, w, h));
            svg.setTitle(Title());
            QCPPainter painter;
            if (painter.begin(&svg)) {
                toPainter(&painter, w, h);
                ok = painter.end();
            }
        }
        // An empty file counts as a failure, and only a success commits the file.
        ok = ok && QFileInfo(tmp).size() > 0;
        if (ok) whole.Commit();
        if (!ok) error = QStringLiteral("Cannot write the picture %1").arg(file);
        return ok;
    } catch (const EFileWrite& e) {
        error = QString::fromStdString(e.what());
        return false;
    }
}

// --- RenderPlot ----------------------------------------------------------------------------

bool RenderPlot(const std::string& dataFile, TDateTime from, TDateTime to,
                const std::string& outFile, int width, int height, std::string& error, int* drawn) {
    // A data module, calibration and model of its own feed a plot sized to the picture, and only
    // the model events that draw are connected.
    Tdmd dm;
    TCalib calib;
    TLogModel model(dm, calib);
    TLogPlot plot;
    plot.resize(width, height);
    model.Events.ClearSeries = [&] { plot.ClearSeries(); };
    model.Events.ActivateSeries = [&](bool on) { plot.ActivateSeries(on); };
    model.Events.DeviceTypeChanged = [&](TDeviceType k) { plot.SetDeviceType(k); };
    // The picture needs the graph alone: no table rows, no data module table.
    model.LoadTableRows = false;
    model.LoadDataModule = false;
    int count = 0;
    model.Events.AddToGraph = [&](const TMereni& m) {
        plot.AddToGraph(m);
        ++count;
    };
    // The first progress names the lines: room for all points at once.
    bool reserved = false;
    // The first progress with a positive max reserves max + 1 points per line series, once.
    model.Events.Progress = [&](int, int max) {
        if (!reserved && max > 0) plot.ReservePoints(max + 1);
        reserved = reserved || max > 0;
        return true;
    };
    // A range needs both bounds non-negative; otherwise the whole file is loaded and shown.
    const bool ranged = from >= 0 && to >= 0;
    try {
        model.LoadDataFile(dataFile, false, ranged ? from : -1, ranged ? to : -1);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    // drawn receives the number of records handed to the graph.
    if (drawn) *drawn = count;
    // Flush must come before ShowRange, whose fit reads the flushed points.
    plot.Flush();
    plot.ShowRange(ranged ? from : -1, ranged ? to : -1);
    plot.SetTitle(QFileInfo(Q(dataFile)).fileName());
    QString why;
    if (!plot.SavePicture(Q(outFile), width, height, why)) {
        error = why.toStdString();
        return false;
    }
    return true;
}

// --- TLogGraph -----------------------------------------------------------------------------

TLogGraph::TLogGraph(TLogModel& model, QWidget* parent) : QWidget(parent), fModel(model) {
    setObjectName(QStringLiteral("tabGraph"));
    cbFileViewer = new QCheckBox(QStringLiteral("File viewer"), this);
    cbFileViewer->setObjectName(QStringLiteral("cbFileViewer"));
    cbStatistics = new QCheckBox(QStringLiteral("Statistics"), this);
    cbStatistics->setObjectName(QStringLiteral("cbStatGraph"));
    cbStatistics->setToolTip(QStringLiteral("Averages and medians"));
    cbStatistics->hide();
    labFrom = new QLabel(QStringLiteral("From"), this);
    labTo = new QLabel(QStringLiteral("To"), this);
    dtFrom = new QDateEdit(this);
    dtTo = new QDateEdit(this);
    // Both pickers start at today until TCal or SetPickers sets them.
    for (QDateEdit* d : {dtFrom, dtTo}) {
        d->setCalendarPopup(true);
        d->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
        d->setDate(QDate::currentDate());
    }
    dtFrom->setObjectName(QStringLiteral("dtFrom"));
    dtTo->setObjectName(QStringLiteral("dtTo"));
    cbMonth = new QComboBox(this);
    cbMonth->setObjectName(QStringLiteral("cbMonth"));
    btnPrev = new QPushButton(QStringLiteral("<-"), this);
    btnNext = new QPushButton(QStringLiteral("->"), this);
    btnShow = new QPushButton(QStringLiteral("Show"), this);
    btnSavePicture = new QPushButton(QStringLiteral("Save picture"), this);
    btnPrev->setObjectName(QStringLiteral("btnPrev"));
    btnNext->setObjectName(QStringLiteral("btnNext"));
    btnShow->setObjectName(QStringLiteral("btnShow"));
    btnSavePicture->setObjectName(QStringLiteral("btnSavePicture"));
    btnChannelStats = new QPushButton(QStringLiteral("Channel statistics"), this);
    btnChannelStats->setObjectName(QStringLiteral("btnChannelStats"));
    for (QPushButton* b : {btnPrev, btnNext})
        b->setMaximumWidth(40);
    plot = new TLogPlot(this);
    plot->setMinimumSize(300, 200);
    labCursor = new QLabel(this);
    labCursor->setObjectName(QStringLiteral("labCursor"));
    labCursor->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* bar = new QHBoxLayout;
    bar->addWidget(cbFileViewer);
    bar->addWidget(cbStatistics);
    bar->addSpacing(12);
    bar->addWidget(labFrom);
    bar->addWidget(dtFrom);
    bar->addWidget(labTo);
    bar->addWidget(dtTo);
    bar->addSpacing(12);
    bar->addWidget(btnPrev);
    bar->addWidget(cbMonth);
    bar->addWidget(btnNext);
    bar->addWidget(btnShow);
    bar->addStretch(1);
    bar->addWidget(btnChannelStats);
    bar->addWidget(btnSavePicture);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(4, 4, 4, 4);
    box->addLayout(bar);
    box->addWidget(plot, 1);
    box->addWidget(labCursor);
    FillMonthBox();

    Message = [this](const QString& text) { QMessageBox::information(this, QString(), text); };
    ShowError = [this](const QString& text) { QMessageBox::warning(this, QString(), text); };
    // Adds the type chosen in the filter when the name has none: "PNG files (*.png)" gives ".png",
    // and a filter without "*." gives ".bmp".
    AskPictureFile = [this] {
        QString chosen;
        QString file = QFileDialog::getSaveFileName(
            this, QString(), Q(fModel.DataFolder()),
            QStringLiteral("Bitmap files (*.bmp);;PNG files (*.png);;SVG files (*.svg);;PDF "
                           "files (*.pdf)"),
            &chosen);
        if (!file.isEmpty() && QFileInfo(file).suffix().isEmpty()) {
            // The type chosen in the filter, bitmap by default.
            const qsizetype star = chosen.indexOf(QStringLiteral("*."));
            const QString ext = star >= 0 ? chosen.mid(star + 2, 3) : QStringLiteral("bmp");
            file += QLatin1Char('.') + ext;
        }
        return file;
    };

    TCal& cal = fModel.Cal();
    // Picker changes go to the model's TCal as day numbers. TCal's callbacks set the pickers back
    // with their signals blocked, so a change does not loop.
    connect(dtFrom, &QDateEdit::dateChanged, this,
            [&cal](const QDate& d) { cal.SetdFrom(DayOf(d)); });
    connect(dtTo, &QDateEdit::dateChanged, this, [&cal](const QDate& d) { cal.SetdTo(DayOf(d)); });
    // activated fires only for the user's choice; when TCal throws for the month, ShowError shows
    // why.
    connect(cbMonth, qOverload<int>(&QComboBox::activated), this, [this, &cal](int index) {
        try {
            cal.SetMonth(index + 1);
        } catch (const std::exception& e) {
            ShowError(Q(e.what()));
        }
    });
    connect(btnPrev, &QPushButton::clicked, this, [&cal] { cal.PrevMonth(); });
    connect(btnNext, &QPushButton::clicked, this, [&cal] { cal.NextMonth(); });
    // Show sends the dates the pickers hold.
    connect(btnShow, &QPushButton::clicked, this, [this] { emit showRequested(From(), To()); });
    connect(btnSavePicture, &QPushButton::clicked, this, [this] { SavePicture(); });
    connect(btnChannelStats, &QPushButton::clicked, this, [this] { emit channelStatsRequested(); });
    connect(cbFileViewer, &QCheckBox::clicked, this,
            [this](bool on) { emit fileViewerToggled(on); });
    connect(cbStatistics, &QCheckBox::clicked, this,
            [this](bool on) { emit statisticsToggled(on); });
    connect(plot, &TLogPlot::saveBitmapRequested, this, [this] { AutoSavePicture(); });
    // pointClicked and titleClicked show fixed texts through Message.
    connect(plot, &TLogPlot::pointClicked, this, [this](int, int index) {
        Message(QStringLiteral("OnSeries") + QString::number(index));
    });
    connect(plot, &TLogPlot::titleClicked, this, [this] { Message(QStringLiteral("grafClick")); });
    connect(plot, &TLogPlot::cursorMoved, this,
            [this](double key) { labCursor->setText(plot->ReadoutAt(key)); });
    ConnectCalendar(cal);
}

void TLogGraph::FillMonthBox() {
    // Month names in the language of the texts; the month shown stays when the language changes.
    const std::string language = Language();
    const QLocale locale = language == "cs"   ? QLocale(QLocale::Czech)
                           : language == "zh" ? QLocale(QLocale::Chinese)
                                              : QLocale::system();
    const bool filled = cbMonth->count() > 0;
    const int shown = cbMonth->currentIndex(); // -1: a range over several months
    const QSignalBlocker block(cbMonth);
    cbMonth->clear();
    for (int m = 1; m <= 12; ++m)
        cbMonth->addItem(locale.standaloneMonthName(m, QLocale::LongFormat), m);
    // On the first fill the current month is selected; later the shown index, -1 included, is
    // kept.
    cbMonth->setCurrentIndex(filled ? shown : QDate::currentDate().month() - 1);
}

void TLogGraph::ConnectCalendar(TCal& cal) {
    // TCal's callbacks update each control with its signals blocked, so TCal is not called back
    // from its own change.
    cal.OnFrom = [this](TCal& c) {
        const QSignalBlocker block(dtFrom);
        dtFrom->setDate(DateOf(c.dFrom()));
    };
    cal.OnTo = [this](TCal& c) {
        const QSignalBlocker block(dtTo);
        dtTo->setDate(DateOf(c.dTo()));
    };
    cal.OnMonth = [this](TCal& c) {
        const QSignalBlocker block(cbMonth);
        cbMonth->setCurrentIndex(static_cast<int>(c.Month()) - 1);
    };
}

void TLogGraph::SetPickers(TDateTime from, TDateTime to) {
    // All three are blocked: setting the pickers from a loaded range must not reach TCal.
    const QSignalBlocker b1(dtFrom), b2(dtTo), b3(cbMonth);
    const QDate a = DateOf(from), b = DateOf(to);
    dtFrom->setDate(a);
    dtTo->setDate(b);
    // A range over several months names none of them.
    const bool oneMonth = a.year() == b.year() && a.month() == b.month();
    cbMonth->setCurrentIndex(oneMonth ? a.month() - 1 : -1);
}

TDateTime TLogGraph::From() const {
    return DayOf(dtFrom->date());
}

TDateTime TLogGraph::To() const {
    return DayOf(dtTo->date());
}

// Returns false on cancel or failure, and a failure is shown by ShowError.
bool TLogGraph::SavePicture() {
    const QString file = AskPictureFile ? AskPictureFile() : QString();
    if (file.isEmpty()) return false;
    QString error;
    if (!plot->SavePicture(file, 0, 0, error)) {
        ShowError(error);
        return false;
    }
    return true;
}

// Writes graph_<Serial>.bmp into the data folder, or into the current folder when there is none;
// returns the path, or an empty string after an error.
QString TLogGraph::AutoSavePicture() {
    QString folder = Q(fModel.DataFolder());
    if (folder.isEmpty()) folder = QStringLiteral(".");
    const QString file =
        folder + QStringLiteral("/graph_") + Q(fModel.Serial) + QStringLiteral(".bmp");
    QString error;
    if (!plot->SavePicture(file, 0, 0, error)) {
        ShowError(error);
        return {};
    }
    return file;
}

void TLogGraph::Retranslate(TTextRegistry& texts) {
    texts.Text(cbFileViewer, "File viewer");
    texts.Text(cbStatistics, "Statistics");
    texts.Tip(cbStatistics, "Averages and medians");
    texts.Text(labFrom, "From");
    texts.Text(labTo, "To");
    texts.Text(btnShow, "Show");
    texts.Text(btnSavePicture, "Save picture");
    texts.Text(btnChannelStats, "Channel statistics");
    // The month box is handed to the registry too, so the month names change with the language.
    texts.Add([this] { FillMonthBox(); });
}

} // namespace nuvar
