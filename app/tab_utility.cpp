/*
 * Draws the continual tester's live graph. A 100 ms timer calls Tick, which converts the engine's
 * current reading with the settings' coefficients. Tick appends one point per curve at the right
 * edge of a window that scrolls by 0.1 per tick, dropping what leaves on the left. The interval
 * list, the width field and the run button all end in RestartGraph, which clears the curves and
 * starts the timer again; Start also gives the engine its start values and its monitoring loop.
 * SetIni must come before any of these; the engine is optional, and without it each tick converts
 * a default reading.
 */
#include "app/tab_utility.h"

#include "app/app_text.h"
#include "app/tab_common.h"
#include "core/format.h"
#include "engine/thr.h"
#include "store/settings.h"
#include "viewer/calib.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <qcustomplot.h>

namespace nuvar {

TTabUtility::TTabUtility(TCalib& cal, TTextRegistry& texts, QWidget* parent)
    : QWidget(parent), fCal(cal) {
    setObjectName(QStringLiteral("tsUtils"));
    auto* v = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    cbUtilInterval = new QComboBox(this);
    cbUtilInterval->setObjectName(QStringLiteral("cbUtilInterval"));
    // The three entries are the window widths in seconds that IntervalChosen maps by position.
    cbUtilInterval->addItems({QStringLiteral("15"), QStringLiteral("60"), QStringLiteral("120")});
    edUtilWidth = new QLineEdit(this);
    edUtilWidth->setObjectName(QStringLiteral("edUtilWidth"));
    edUtilWidth->setMaximumWidth(80);
    btnUtilRun = new QPushButton(this);
    btnUtilRun->setObjectName(QStringLiteral("btnUtilRun"));
    cbMeasureTemp = NamedCheck(this, "cbMeasureTemp");
    texts.Text(cbMeasureTemp, "Measure temperature");
    row->addWidget(cbUtilInterval);
    row->addWidget(edUtilWidth);
    row->addWidget(btnUtilRun);
    row->addWidget(cbMeasureTemp);
    row->addStretch(1);
    v->addLayout(row);
    fGraph = new QCustomPlot(this);
    fGraph->setObjectName(QStringLiteral("fGraph"));
    const QColor colours[4] = {QColor(0xd0, 0x30, 0x30), QColor(0x20, 0x80, 0x20),
                               QColor(0x20, 0x50, 0xc0), QColor(0x90, 0x60, 0x20)};
    const char* names[4] = {"T1", "T2", "T3", "Humidity/AD"};
    for (int i = 0; i < 4; ++i) {
        // The three temperatures share the left axis; the fourth curve uses the right axis, which
        // is made visible below.
        QCPGraph* g = fGraph->addGraph(fGraph->xAxis, i < 3 ? fGraph->yAxis : fGraph->yAxis2);
        g->setName(QString::fromLatin1(names[i]));
        g->setPen(QPen(colours[i], 1.5));
    }
    fGraph->yAxis2->setVisible(true);
    fGraph->legend->setVisible(true);
    texts.Add([this] {
        fGraph->xAxis->setLabel(Tr("Time [s]"));
        fGraph->yAxis->setLabel(Tr("Temperature [°C]"));
        fGraph->yAxis2->setLabel(Tr("Water content [%]"));
    });
    v->addWidget(fGraph, 1);
    fUtilTimer = new QTimer(this);
    // 100 ms per tick, matched by the 0.1 added to fArtTime, so the x axis advances one unit per
    // second.
    fUtilTimer->setInterval(100);
    connect(fUtilTimer, &QTimer::timeout, this, [this] { Tick(); });
    connect(cbUtilInterval, &QComboBox::activated, this, [this](int i) { IntervalChosen(i); });
    connect(edUtilWidth, &QLineEdit::returnPressed, this, [this] {
        int w = 0;
        // Text that is not a whole number, or a width of zero or less, is ignored and the graph
        // keeps running unchanged.
        if (!TryParseInt(edUtilWidth->text().toStdString(), w) || w <= 0) return;
        fIni->ShamraW = w;
        RestartGraph();
    });
    connect(btnUtilRun, &QPushButton::clicked, this, [this] {
        // The button toggles: a running graph stops where it is, and a stopped one restarts from
        // zero through Start.
        if (fUtilTimer->isActive()) {
            fUtilTimer->stop();
            btnUtilRun->setText(Tr("Stopped"));
        } else {
            Start();
        }
    });
    connect(cbMeasureTemp, &QCheckBox::clicked, this, [this](bool on) {
        // All four curves follow the box here, while ShowSettings sets only the three temperature
        // curves.
        fIni->ShamraTemp = on ? 1 : 0;
        emit TemperatureChosen(on);
        for (int i = 0; i < 4; ++i)
            fGraph->graph(i)->setVisible(on);
        fGraph->replot();
    });
    btnUtilRun->setText(Tr("Stopped"));
}

void TTabUtility::ShowSettings() {
    edUtilWidth->setText(QString::number(fIni->ShamraW));
    const int w = fIni->ShamraW;
    // Only 60 and 120 have their own entries; any other width selects 15 while the field shows the
    // real number, for example 500 shows "500" with a tick step of 1.
    cbUtilInterval->setCurrentIndex(w == 60 ? 1 : (w == 120 ? 2 : 0));
    fUtilInterval = w == 60 ? 5 : (w == 120 ? 15 : 1);
    cbMeasureTemp->setChecked(fIni->ShamraTemp > 0);
    for (int i = 0; i < 3 && fGraph; ++i)
        fGraph->graph(i)->setVisible(fIni->ShamraTemp > 0);
}

void TTabUtility::RestartGraph() {
    fUtilTimer->stop();
    for (int i = 0; i < 4; ++i)
        fGraph->graph(i)->data()->clear();
    // The time goes back to zero so the window starts at [0, width]; the y ranges are fixed, 0 to
    // 40 on the left and 0 to 100 on the right.
    fArtTime = 0;
    fGraph->yAxis2->setRange(0, 100);
    fGraph->yAxis->setRange(0, 40);
    fGraph->xAxis->setRange(fArtTime, fArtTime + fIni->ShamraW);
    fGraph->replot();
    fUtilTimer->start();
    btnUtilRun->setText(Tr("Running"));
}

void TTabUtility::Start() {
    if (fTh) {
        TMereni info = fTh->Info();
        info.t1 = fIni->ShamraT1;
        info.t2 = fIni->ShamraT2;
        info.t3 = fIni->ShamraT3;
        info.hum = fIni->ShamraHum;
        fTh->SetInfo(info);
        TThrSettings s = fTh->Settings();
        // The engine's ShamraCount is set to 2 on each start.
        s.ShamraCount = 2;
        fTh->SetSettings(s);
    }
    // The graph restarts before the engine is moved into its loop.
    RestartGraph();
    if (fTh) {
        fTh->SetLoopType(ltHumLoop);
        fTh->SetDevState(tTerminated);
    }
}

void TTabUtility::IntervalChosen(int index) {
    // Positions 0, 1 and 2 give widths 15, 60 and 120 and tick steps 1, 5 and 15; for example
    // index 1 sets a 60-wide window with a tick every 5.
    static const int seconds[3] = {15, 60, 120};
    static const int steps[3] = {1, 5, 15};
    if (index < 0 || index > 2) return;
    fUtilInterval = steps[index];
    fIni->ShamraW = seconds[index];
    // The first entry emits 1 and the others their seconds, so index 2 emits 120.
    const int count = index == 0 ? 1 : seconds[index];
    emit ShamraCountChosen(count);
    edUtilWidth->setText(QString::number(fIni->ShamraW));
    RestartGraph();
}

void TTabUtility::Tick() {
    // Emitted on every tick, before drawing.
    emit Ticked();
    const int width = fIni->ShamraW;
    fGraph->xAxis->setRange(fArtTime, fArtTime + width);
    // A fresh fixed-step ticker on each tick picks up an interval changed since the last one;
    // ssMultiples lets the step scale by whole multiples when labels would crowd.
    QSharedPointer<QCPAxisTickerFixed> ticker(new QCPAxisTickerFixed);
    ticker->setTickStep(fUtilInterval);
    ticker->setScaleStrategy(QCPAxisTickerFixed::ssMultiples);
    fGraph->xAxis->setTicker(ticker);
    TMereni info = fTh ? fTh->Info() : TMereni{};
    // The coefficients are copied from the settings on every tick, so coefficients saved on the
    // Tools tab show from the next point.
    fCal.A = fIni->polyA;
    fCal.B = fIni->polyB;
    fCal.C = fIni->polyC;
    fCal.conv_mereni(info);
    // The point sits at the right edge; for example with width 15 at fArtTime 5.0 it lands at x 20
    // in the range [5, 20].
    const double x = width + fArtTime;
    fGraph->graph(0)->addData(x, info.t1);
    fGraph->graph(1)->addData(x, info.t2);
    fGraph->graph(2)->addData(x, info.t3);
    // v_full times 100 goes on the right axis, which is labelled in percent.
    fGraph->graph(3)->addData(x, info.v_full * 100);
    // Points that scrolled out of the window are not kept: the tester runs for days.
    for (int i = 0; i < 4; ++i)
        fGraph->graph(i)->data()->removeBefore(fArtTime);
    // A queued replot is drawn once by the event loop, so ticks do not each force a synchronous
    // redraw.
    fGraph->replot(QCustomPlot::rpQueuedReplot);
    fArtTime += 0.1;
}

} // namespace nuvar
