/*
 * Implements the Results dialog, which runs a TBuildModel analysis on a download and shows its
 * outcome. Validate or Prepare hand the records and file details to the model and reset the
 * widgets. showEvent then starts a 50 ms timer, so DoAnalysis runs after the window is on screen.
 * During the analysis, the model's Progress callback updates the bar, pumps events and stops
 * further work once the dialog is closed. ShowResults turns each result into a row with a pass or
 * fail icon and puts a capped part of the log into the text box.
 */
#include "app/build_window.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <exception>

namespace nuvar {

namespace {

constexpr int kIconSize = 18;
// This many log lines go into the text box; beyond it, only a count of the remaining lines is
// appended.
constexpr size_t kMaxLogLines = 30000;

bool IsCloseKey(int key) {
    return key == Qt::Key_Escape || key == Qt::Key_Return || key == Qt::Key_Enter ||
           key == Qt::Key_Space;
}

// A filled circle with a white tick or cross: told apart by shape as well as by colour.
QIcon MarkIcon(bool passed) {
    // The icon is drawn at twice its logical size so it stays sharp on high-density screens; the
    // coordinates below are in the 18-pixel logical space.
    const qreal dpr = 2.0;
    QPixmap pm(static_cast<int>(kIconSize * dpr), static_cast<int>(kIconSize * dpr));
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(passed ? QColor(30, 150, 60) : QColor(205, 35, 35));
    // A one-pixel margin keeps the antialiased edge of the circle inside the pixmap.
    p.drawEllipse(QRectF(1, 1, kIconSize - 2, kIconSize - 2));
    QPen pen(Qt::white, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    if (passed) {
        QPainterPath tick;
        tick.moveTo(5, 9.5);
        tick.lineTo(8, 12.5);
        tick.lineTo(13, 6);
        p.drawPath(tick);
    } else {
        p.drawLine(QPointF(6, 6), QPointF(12, 12));
        p.drawLine(QPointF(12, 6), QPointF(6, 12));
    }
    return QIcon(pm);
}

} // namespace

QIcon TfBuild::PassIcon() {
    // The icon is built once on first use and shared by every row after that.
    static const QIcon icon = MarkIcon(true);
    return icon;
}

QIcon TfBuild::FailIcon() {
    static const QIcon icon = MarkIcon(false);
    return icon;
}

TfBuild::TfBuild(Tdmd& dmd, QWidget* parent) : QDialog(parent), fModel(dmd) {
    setObjectName(QStringLiteral("fBuild"));
    setModal(true);
    auto* v = new QVBoxLayout(this);

    auto* files = new QGridLayout;
    labFolderCaption = new QLabel(this);
    labFileCaption = new QLabel(this);
    labFolder = new QLabel(this);
    labFolder->setObjectName(QStringLiteral("labFolder"));
    labFile = new QLabel(this);
    labFile->setObjectName(QStringLiteral("labFile"));
    for (auto* l : {labFolder, labFile})
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    files->addWidget(labFolderCaption, 0, 0);
    files->addWidget(labFolder, 0, 1);
    files->addWidget(labFileCaption, 1, 0);
    files->addWidget(labFile, 1, 1);
    files->setColumnStretch(1, 1);
    v->addLayout(files);

    lvResults = new QTreeWidget(this);
    lvResults->setObjectName(QStringLiteral("lvResults"));
    lvResults->setRootIsDecorated(false);
    lvResults->setColumnCount(3);
    lvResults->setIconSize(QSize(kIconSize, kIconSize));
    lvResults->setSelectionMode(QAbstractItemView::NoSelection);
    lvResults->setFocusPolicy(Qt::NoFocus);
    lvResults->header()->setStretchLastSection(true);
    v->addWidget(lvResults, 3);

    proBar = new QProgressBar(this);
    proBar->setObjectName(QStringLiteral("proBar"));
    proBar->setTextVisible(false);
    // The bar is kept thin, one text line high, and shows no percentage text.
    proBar->setMaximumHeight(fontMetrics().height());
    v->addWidget(proBar);

    memLog = new QPlainTextEdit(this);
    memLog->setObjectName(QStringLiteral("memLog"));
    memLog->setReadOnly(true);
    memLog->setLineWrapMode(QPlainTextEdit::NoWrap);
    v->addWidget(memLog, 2);

    auto* bottom = new QHBoxLayout;
    labClose = new QLabel(this);
    btnOK = new QPushButton(this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setDefault(true);
    bottom->addWidget(labClose);
    bottom->addStretch(1);
    bottom->addWidget(btnOK);
    v->addLayout(bottom);
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);

    // Enter and Space close the window from the log box as well.
    memLog->installEventFilter(this);
    lvResults->installEventFilter(this);

    fTimer = new QTimer(this);
    // The timer stops itself on its first timeout, so it acts as a single delayed start of the
    // analysis rather than a repeating one.
    fTimer->setInterval(50);
    connect(fTimer, &QTimer::timeout, this, [this] {
        fTimer->stop();
        DoAnalysis();
    });

    fModel.Progress = [this](int pos, int max) {
        // The bar updates only at the first step, every 1024th step and the last, which keeps
        // redrawing and event processing cheap: with max 5000 it moves at 0, 1024, 2048, 3072,
        // 4096 and 5000. processEvents lets the window repaint and lets Esc or OK reach done()
        // while the model is still working.
        if (pos == 0 || pos % 1024 == 0 || pos == max) {
            proBar->setMaximum(std::max(max, 1));
            proBar->setValue(pos);
            QApplication::processEvents();
        }
        // Closed meanwhile: the rest of the analysis is not wanted.
        return !fClosed;
    };

    // These texts are registered in fTexts so that Retranslate and Inputs can set them again in
    // the current language.
    fTexts.Add([this] { setWindowTitle(Tr("Results")); });
    fTexts.Text(labFolderCaption, "Data folder:");
    fTexts.Text(labFileCaption, "File name:");
    fTexts.Text(labClose, "Close by:  Esc/Enter/Space");
    fTexts.Text(btnOK, "OK");
    fTexts.Add([this] {
        lvResults->setHeaderLabels({Tr("State"), Tr("Description"), Tr("Detail")});
    });

    // This is the default handler, a modal message box with the dialog as parent.
    ShowError = [this](const QString& text) { QMessageBox::critical(this, Tr("Error"), text); };
    resize(560, 440);
}

void TfBuild::Retranslate() {
    fTexts.Retranslate();
    // Once the model has a caption, it replaces the plain "Results" title that the registry has
    // just set.
    if (!fModel.Caption().empty()) setWindowTitle(QString::fromStdString(fModel.Caption()));
}

void TfBuild::Prepare(TDeviceType kind, const std::vector<TMereni>& records,
                      const TMereni& lastLine, const std::string& folder,
                      const std::string& fileName) {
    fModel.SetDataList(records);
    Inputs(kind, lastLine, folder, fileName);
}

void TfBuild::Prepare(TDeviceType kind, TCheckList records, const TMereni& lastLine,
                      const std::string& folder, const std::string& fileName) {
    fModel.SetDataList(std::move(records));
    Inputs(kind, lastLine, folder, fileName);
}

void TfBuild::Inputs(TDeviceType kind, const TMereni& lastLine, const std::string& folder,
                     const std::string& fileName) {
    fModel.DeviceType = kind;
    fModel.LastFileEvent = lastLine;
    fModel.DataFolder = folder;
    fModel.DataFile = fileName;
    // The language may have changed since the last download.
    fTexts.Retranslate();
    // This is set after the registry runs, so the model's caption overrides the "Results" title.
    setWindowTitle(QString::fromStdString(fModel.Caption()));
    labFolder->setText(QString::fromStdString(folder));
    labFile->setText(QString::fromStdString(fileName));
    lvResults->clear();
    memLog->clear();
    proBar->reset();
    // Clearing both flags lets the next showEvent start a new analysis on these inputs.
    fDone = false;
    fClosed = false;
}

std::vector<TCheckRecord> TfBuild::Validate(TDeviceType kind, const std::vector<TMereni>& records,
                                            const TMereni& lastLine, const std::string& folder,
                                            const std::string& fileName) {
    Prepare(kind, records, lastLine, folder, fileName);
    // exec() blocks until the dialog ends. The analysis runs inside it through showEvent and the
    // timer, so the suspect records are whatever the model holds once exec() returns.
    exec();
    return fModel.SuspRecords();
}

std::vector<TCheckRecord> TfBuild::Validate(TDeviceType kind, TCheckList records,
                                            const TMereni& lastLine, const std::string& folder,
                                            const std::string& fileName) {
    Prepare(kind, std::move(records), lastLine, folder, fileName);
    exec();
    return fModel.SuspRecords();
}

void TfBuild::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // A dialog shown again after a close must not keep the close flag, or Progress would stop the
    // new analysis at once.
    fClosed = false;
    // fDone keeps a finished analysis from running again when the window is merely re-shown.
    // fRunning prevents a second start while the first one is inside processEvents.
    if (!fDone && !fRunning) fTimer->start();
}

void TfBuild::DoAnalysis() {
    // Re-entry is possible because Progress calls processEvents, which can deliver another timer
    // or show event while the analysis is running.
    if (fRunning) return;
    fRunning = true;
    lvResults->clear();
    memLog->clear();
    const int widths[] = {50, 130, 310};
    for (int i = 0; i < 3; ++i)
        lvResults->setColumnWidth(i, widths[i]);
    QString error;
    try {
        // If the model throws, the results gathered so far are still shown below, and the message
        // goes to the log box and to ShowError.
        fModel.DoAnalysis();
    } catch (const std::exception& e) {
        error = QString::fromStdString(e.what());
    }
    ShowResults();
    proBar->reset();
    fRunning = false;
    // This is set even after an error, so re-showing the window does not repeat a failed run.
    fDone = true;
    if (!error.isEmpty()) {
        memLog->appendPlainText(error);
        if (ShowError) ShowError(error);
    }
}

void TfBuild::ShowResults() {
    QList<QTreeWidgetItem*> items;
    for (const TEvent& ev : fModel.Results()) {
        auto* item = new QTreeWidgetItem;
        item->setIcon(0, ev.passed() ? PassIcon() : FailIcon());
        item->setData(0, Qt::UserRole, static_cast<int>(ev.img));
        item->setToolTip(0, ev.passed() ? Tr("passed") : Tr("failed"));
        // The subject is a message id and is translated here; the detail is shown exactly as the
        // model gives it.
        item->setText(1, Tr(ev.Subject.c_str()));
        item->setText(2, QString::fromStdString(ev.Detail));
        item->setToolTip(2, QString::fromStdString(ev.Detail));
        items << item;
    }
    lvResults->addTopLevelItems(items);
    // A box of millions of lines helps nobody and takes gigabytes: the first ones are shown,
    // the rest counted (the result lines hold the totals).
    const size_t total = fModel.LogLineCount();
    QStringList log;
    for (const auto& l : fModel.LogLines(kMaxLogLines))
        log << QString::fromStdString(l);
    // For example, 30500 lines in the model give 30000 lines here plus "... 500 more".
    if (total > kMaxLogLines)
        log << QStringLiteral("... %1 more").arg(static_cast<qulonglong>(total - kMaxLogLines));
    memLog->setPlainText(log.join(QLatin1Char('\n')));
}

void TfBuild::keyPressEvent(QKeyEvent* e) {
    if (IsCloseKey(e->key())) {
        // Esc, Enter and Space all end the dialog as accepted; Esc does not reject, and Enter and
        // Space do not activate the focused widget.
        accept();
        return;
    }
    QDialog::keyPressEvent(e);
}

bool TfBuild::eventFilter(QObject* watched, QEvent* e) {
    // These are the same keys as in keyPressEvent, caught here in the log box and the results list
    // before those widgets consume them. Returning true swallows the key.
    if (e->type() == QEvent::KeyPress && IsCloseKey(static_cast<QKeyEvent*>(e)->key())) {
        accept();
        return true;
    }
    return QDialog::eventFilter(watched, e);
}

void TfBuild::done(int r) {
    // Stopping the timer keeps an analysis from starting after the close. fClosed makes a running
    // Progress callback return false. WasBreak, which Broken() sets, is cleared for the next
    // download.
    fTimer->stop();
    fClosed = true;
    fModel.WasBreak = false;
    QDialog::done(r);
}

} // namespace nuvar
