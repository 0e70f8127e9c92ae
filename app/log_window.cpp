/*
 * Builds and runs the log viewer window: a TLogModel owned by the window drives a tab widget, with
 * the graph on one tab and the table plus calibration panel on the other, above a folder tree and
 * a file list. WireModel binds the model's TViewerEvents to the plot, the progress bar and the
 * status bar, and the destructor unbinds them. Records arrive either by opening files from the
 * list, which goes through the model and then RefreshViews, or by a download: BeginDownload holds
 * the table, AddMereni appends records, EndDownload releases the hold, and Show then applies the
 * request and may run a local event loop until the window closes. Signals from the panels are
 * forwarded here to the other views.
 */
#include "app/log_window.h"

#include "app/log_graph.h"
#include "app/qstr.h"
#include "store/data_module.h"
#include "viewer/data_file.h"
#include "viewer/table.h"

#include "app/log_calib_panel.h"
#include "app/log_table_panel.h"
#include "viewer/data_kind.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
#include <QEventLoop>
#include <QFileSystemModel>
#include <QFontDatabase>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollArea>
#include <QShortcut>
#include <QSplitter>
#include <QStatusBar>
#include <QStringList>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include <filesystem>

namespace nuvar {

namespace {

// A colour held as a BGR value (red in the low byte), as kSortedColumnColor is.
QColor FromBgr(uint32_t bgr) {
    // For example, 0x00FF8040 gives red 0x40, green 0x80 and blue 0xFF; the top byte is ignored.
    return QColor(static_cast<int>(bgr & 0xFF), static_cast<int>((bgr >> 8) & 0xFF),
                  static_cast<int>((bgr >> 16) & 0xFF));
}

// The selected row: money green.
const QColor kMoneyGreen(192, 220, 192);

} // namespace

// --- TFileListModel ------------------------------------------------------------------------

TFileListModel::TFileListModel(TLogModel& model, QObject* parent)
    : QAbstractTableModel(parent), fModel(model) {}

// One list row per entry of FileRows().
int TFileListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(fModel.FileRows().size());
}

int TFileListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(std::size(kFileColumnTitles));
}

QVariant TFileListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const auto& rows = fModel.FileRows();
    const size_t r = static_cast<size_t>(index.row());
    if (r >= rows.size()) return {};
    // FileRows() holds indexes into FileList(), so a list row is mapped twice: row r gives
    // FileRows()[r], which picks the file item.
    const RFileItem& item = fModel.FileList()[rows[r]];
    const auto column = static_cast<TFileColumn>(index.column());
    switch (role) {
    case Qt::DisplayRole:
        return Q(FileCellText(item, column));
    case Qt::BackgroundRole:
        // The column the list is sorted by is tinted.
        if (index.column() == fModel.FileSortColumn()) return FromBgr(kSortedColumnColor);
        return {};
    case Qt::TextAlignmentRole:
        // Only the count column is right-aligned; the others keep the view's default alignment.
        if (column == fcCount) return QVariant(Qt::AlignRight | Qt::AlignVCenter);
        return {};
    default:
        return {};
    }
}

QVariant TFileListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Headers answer only with horizontal display text; every other role is empty.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    if (section < 0 || section >= static_cast<int>(std::size(kFileColumnTitles))) return {};
    const std::string_view t = kFileColumnTitles[static_cast<size_t>(section)];
    // The file column titles are read as Latin-1.
    return QString::fromLatin1(t.data(), static_cast<qsizetype>(t.size()));
}

// The model keeps no copy of the list, so an empty reset is enough to make views ask again for the
// rows after the model's file lists change; it also drops the selection.
void TFileListModel::Reload() {
    beginResetModel();
    endResetModel();
}

// --- TfLog ---------------------------------------------------------------------------------

TfLog::TfLog(Tdmd& dm, TCalib& calib, QWidget* parent)
    : QMainWindow(parent), fModel(std::make_unique<TLogModel>(dm, calib)) {
    setObjectName(QStringLiteral("fLog"));
    // Registered with fTexts so that a change of language sets the title again.
    fTexts.Add([this] { setWindowTitle(Tr("Log view")); });
    resize(1100, 760);

    // The graph and both panels call this member through lambdas at the moment of the error, so
    // replacing it later redirects all of their errors.
    ShowError = [this](const QString& text) { QMessageBox::warning(this, QString(), text); };
    Message = [this](const QString& text, const QString& caption) {
        QMessageBox::information(this, caption, text);
    };

    pcMain = new QTabWidget(this);
    pcMain->setObjectName(QStringLiteral("pcMain"));
    graph = new TLogGraph(*fModel, pcMain);
    tabGraph = graph;
    pcMain->addTab(tabGraph, QString());
    fTexts.Tab(pcMain, tabGraph, "Graph");
    // The calibration tab is built before the file panel, so the table panel exists before
    // anything refreshes it.
    BuildCalibTab();

    BuildFilePanel();
    splitMain = new QSplitter(Qt::Vertical, this);
    splitMain->setObjectName(QStringLiteral("splitMain"));
    splitMain->addWidget(pcMain);
    splitMain->addWidget(filePanel);
    splitMain->setStretchFactor(0, 3);
    splitMain->setStretchFactor(1, 1);
    // The first split is 520 to 220 pixels; the stretch factors of 3 to 1 decide how later resizes
    // share the space.
    splitMain->setSizes({520, 220});
    setCentralWidget(splitMain);

    // Two status panels: index 0, the wide one, for the model's status texts, and index 1 for the
    // record count that RefreshViews writes.
    for (int i = 0; i < 2; ++i) {
        auto* l = new QLabel(this);
        l->setObjectName(QStringLiteral("StBar%1").arg(i));
        l->setMinimumWidth(i == 0 ? 500 : 160);
        statusBar()->addWidget(l, i == 0 ? 3 : 1);
        StBar.push_back(l);
    }

    // Esc closes the window from any of its controls.
    auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // The shortcut works from any widget of this window, not only from the focused one.
    esc->setContext(Qt::WindowShortcut);
    connect(esc, &QShortcut::activated, this, &QWidget::close);

    graph->Retranslate(fTexts);
    graph->ShowError = [this](const QString& t) { ShowError(t); };
    graph->Message = [this](const QString& t) { Message(t, QString()); };
    connect(graph, &TLogGraph::showRequested, this, [this](double from, double to) {
        // With no series open, the single data file is loaded again over the chosen span;
        // otherwise the series is opened again over it.
        if (fModel->Series().mode == smNone)
            LoadDataFile(fModel->DataFile(), from, to);
        else
            ShowSeries(fModel->Series(), from, to);
    });
    connect(graph, &TLogGraph::fileViewerToggled, this, [this](bool on) {
        try {
            // A failure to switch the viewer is reported, but the panel is still shown or hidden
            // as asked and the list reset.
            fModel->SetEnableViewer(on);
        } catch (const std::exception& e) {
            ReportError(e);
        }
        filePanel->setVisible(on);
        PointTreeAt(fModel->TreeFolder());
        fFileModel->Reload();
    });
    connect(graph, &TLogGraph::statisticsToggled, this, [this](bool on) { StatisticsView(on); });
    connect(graph, &TLogGraph::channelStatsRequested, this, [this] { ShowChannelStats(); });

    // WireModel needs the graph's plot, so it runs only after the graph is created.
    WireModel();
    pcMain->setCurrentWidget(tabGraph);
    // The file panel starts hidden; SetDataFolder, ShowFilePanel or the graph's file viewer box
    // shows it.
    filePanel->hide();
}

TfLog::~TfLog() {
    // The calendar's notifications point at the graph's controls.
    TCal& cal = fModel->Cal();
    cal.OnFrom = cal.OnTo = cal.OnMonth = nullptr;
    // The model's events capture this window and its plot; emptying them keeps the model from
    // calling into widgets while the window is being torn down.
    fModel->Events = TViewerEvents{};
}

void TfLog::BuildCalibTab() {
    tabCalib = new QWidget(pcMain);
    tabCalib->setObjectName(QStringLiteral("tabCalib"));
    auto* box = new QVBoxLayout(tabCalib);
    box->setContentsMargins(2, 2, 2, 2);
    auto* split = new QSplitter(Qt::Horizontal, tabCalib);
    tablePanel = new TLogTablePanel(*fModel, split);
    calibPanel = new TLogCalibPanel(*fModel, split);
    split->addWidget(tablePanel);
    split->addWidget(calibPanel);
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 0);
    // The calibration panel cannot be collapsed and keeps at least its preferred width, so extra
    // width goes to the table.
    split->setCollapsible(1, false);
    calibPanel->setMinimumWidth(calibPanel->sizeHint().width());
    box->addWidget(split);
    // Both panels report their errors through the window's ShowError.
    tablePanel->ShowError = [this](const QString& t) { ShowError(t); };
    calibPanel->ShowError = [this](const QString& t) { ShowError(t); };
    connect(tablePanel, &TLogTablePanel::statisticsViewChanged, this, [this](bool on) {
        // The graph's box is set to match the table's with the graph's signals blocked, and the
        // plot is flushed to show the redrawn view.
        const QSignalBlocker block(graph->cbStatistics);
        graph->cbStatistics->setChecked(on);
        graph->Plot()->Flush();
    });
    // The zero-shifted calibration changes which table columns are shown and the water curve.
    connect(calibPanel, &TLogCalibPanel::calibPlusChanged, this, [this](bool) {
        tablePanel->UpdateColumns();
        DrawWater();
    });
    connect(calibPanel, &TLogCalibPanel::recalculated, this, [this] {
        tablePanel->Reload();
        DrawWater();
    });
    // Written files reach the list only when the viewer is on, by scanning the tree's folder
    // again.
    connect(calibPanel, &TLogCalibPanel::filesWritten, this, [this] {
        if (!fModel->EnableViewer()) return;
        ScanDataFolder(fModel->TreeFolder());
    });
    pcMain->addTab(tabCalib, QString());
    fTexts.Tab(pcMain, tabCalib, "Calibration");
    // TabShown runs each time the calibration tab becomes current; its errors are reported here
    // instead of escaping from the signal handler.
    connect(pcMain, &QTabWidget::currentChanged, this, [this](int) {
        if (pcMain->currentWidget() == tabCalib && calibPanel) {
            try {
                calibPanel->TabShown();
            } catch (const std::exception& e) {
                ReportError(e);
            }
        }
    });
}

void TfLog::BuildFilePanel() {
    filePanel = new QWidget(this);
    filePanel->setObjectName(QStringLiteral("pnlFiles"));
    auto* box = new QHBoxLayout(filePanel);
    box->setContentsMargins(2, 2, 2, 2);
    splitFiles = new QSplitter(Qt::Horizontal, filePanel);

    auto* left = new QWidget(splitFiles);
    auto* leftBox = new QVBoxLayout(left);
    leftBox->setContentsMargins(0, 0, 0, 0);
    fFolders = new QFileSystemModel(this);
    // The tree lists only folders and drives; the files come from the model's scan.
    fFolders->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives);
    // An empty root path makes the folder model cover the whole file system, drives included.
    fFolders->setRootPath(QString());
    tvFolders = new QTreeView(left);
    tvFolders->setObjectName(QStringLiteral("tvFolders"));
    tvFolders->setModel(fFolders);
    // Every column after the name is hidden, leaving a plain folder tree.
    for (int c = 1; c < fFolders->columnCount(); ++c)
        tvFolders->hideColumn(c);
    tvFolders->setHeaderHidden(true);
    pbLoad = new QProgressBar(left);
    pbLoad->setObjectName(QStringLiteral("pbLoad"));
    pbLoad->setTextVisible(false);
    pbLoad->setMaximumHeight(12);
    pbLoad->setValue(0);
    leftBox->addWidget(tvFolders, 1);
    leftBox->addWidget(pbLoad);

    fFileModel = new TFileListModel(*fModel, this);
    lvFiles = new QTableView(splitFiles);
    lvFiles->setObjectName(QStringLiteral("lvFiles"));
    lvFiles->setModel(fFileModel);
    lvFiles->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Ctrl and Shift choose several files: one logger's join into one series, several
    // loggers' are drawn over one another.
    lvFiles->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lvFiles->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lvFiles->verticalHeader()->hide();
    lvFiles->verticalHeader()->setDefaultSectionSize(20);
    lvFiles->horizontalHeader()->setSectionsClickable(true);
    lvFiles->horizontalHeader()->setStretchLastSection(true);
    lvFiles->setColumnWidth(static_cast<int>(fcFileName), 240);
    lvFiles->setColumnWidth(static_cast<int>(fcCreated), 120);
    QPalette pal = lvFiles->palette();
    // The same highlight is used in active and inactive states, so the chosen row stays green when
    // the list loses focus.
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        pal.setColor(group, QPalette::Highlight, kMoneyGreen);
        pal.setColor(group, QPalette::HighlightedText, Qt::black);
    }
    lvFiles->setPalette(pal);
    // The window filters the list's keys so that Return and Enter open the chosen files.
    lvFiles->installEventFilter(this);

    splitFiles->addWidget(left);
    splitFiles->addWidget(lvFiles);
    splitFiles->setStretchFactor(0, 1);
    splitFiles->setStretchFactor(1, 3);
    box->addWidget(splitFiles);

    // The folder model reads folders in the background: show the data folder once it is there.
    connect(fFolders, &QFileSystemModel::directoryLoaded, this, [this](const QString& path) {
        // Every loaded folder on the way to the target retries the reveal: for a target of
        // "/data/logs", the loading of "/data" does too; folders outside the target's path are
        // ignored.
        if (fTreeTarget.isEmpty() || !fTreeTarget.startsWith(path)) return;
        RevealFolder(fFolders->index(fTreeTarget));
        // The model sorts what it has read a moment later: scroll again then.
        QTimer::singleShot(100, this, [this, target = fTreeTarget] {
            const QModelIndex index = fFolders->index(target);
            if (index.isValid()) tvFolders->scrollTo(index, QAbstractItemView::PositionAtCenter);
        });
        // Once the target itself has been read, later folder loads no longer move the tree.
        if (path == fTreeTarget) fTreeTarget.clear();
    });
    connect(tvFolders, &QTreeView::clicked, this, [this](const QModelIndex& index) {
        // A click on a folder scans it and lists its files.
        ScanDataFolder(fFolders->filePath(index).toStdString());
    });
    connect(lvFiles->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int column) {
        // Clicks outside the known file columns are ignored.
        if (column < 0 || column >= static_cast<int>(std::size(kFileColumnTitles))) return;
        // The model sorts its list and the reset shows the new order.
        fModel->SortFileList(static_cast<TFileColumn>(column));
        fFileModel->Reload();
        lvFiles->horizontalHeader()->viewport()->update();
    });
    connect(lvFiles, &QTableView::clicked, this,
            [this](const QModelIndex& index) { OpenChosenFiles(index.row()); });
}

bool TfLog::eventFilter(QObject* watched, QEvent* e) {
    // Return or Enter opens the current row with the selection; the key is consumed even when
    // there is no current row.
    if (watched == lvFiles && e->type() == QEvent::KeyPress) {
        const auto* k = static_cast<QKeyEvent*>(e);
        if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
            if (lvFiles->currentIndex().isValid()) OpenChosenFiles(lvFiles->currentIndex().row());
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, e);
}

void TfLog::WireModel() {
    TViewerEvents& ev = fModel->Events;
    TLogPlot* plot = graph->Plot();
    ev.ClearSeries = [plot] { plot->ClearSeries(); };
    ev.ActivateSeries = [plot](bool on) { plot->ActivateSeries(on); };
    ev.DeviceTypeChanged = [this, plot](TDeviceType kind) {
        plot->SetDeviceType(kind);
        if (calibPanel) calibPanel->SyncRawCounts();
    };
    // The flush is queued only while the plot has nothing pending, so a run of additions gets a
    // single flush once the event loop is free.
    ev.AddToGraph = [this, plot](const TMereni& m) {
        // Redraws outside a load (statistics view) are handed over once the loop is free.
        if (!plot->Pending())
            QMetaObject::invokeMethod(
                this, [plot] { plot->Flush(); }, Qt::QueuedConnection);
        plot->AddToGraph(m);
    };
    // The calendar follows the file's dates, so that the month box and the arrows start there.
    ev.RangeChanged = [this](TDateTime from, TDateTime to) {
        graph->SetPickers(from, to);
        // The calendar moves only for a real range: a start of zero or less, or an end before the
        // start, leaves it where it was.
        if (from > 0 && to >= from) fModel->Cal().SetFromTo(from, to);
    };
    ev.Progress = [this, plot](int pos, int max) {
        // A maximum of zero or less empties the bar.
        if (max <= 0) {
            pbLoad->setValue(0);
            return true;
        }
        // When the total changes, the plot reserves room for one more point than the total before
        // the records arrive.
        if (pbLoad->maximum() != max) {
            pbLoad->setMaximum(max);
            plot->ReservePoints(max + 1);
        }
        pbLoad->setValue(pos);
        return true;
    };
    ev.StatusText = [this](int panel, const std::string& text) {
        // Texts for panels outside the two status labels are dropped.
        if (panel >= 0 && panel < static_cast<int>(StBar.size()))
            StBar[static_cast<size_t>(panel)]->setText(Q(text));
    };
    ev.Message = [this](const std::string& text, const std::string& caption) {
        Message(Q(text), Q(caption));
    };
}

void TfLog::ReportError(const std::exception& e) {
    // Errors from the model reach the user through the window's ShowError.
    ShowError(Q(e.what()));
}

// --- Properties ----------------------------------------------------------------------------

void TfLog::SetDataFolder(const std::string& folder) {
    fModel->SetDataFolder(folder);
    // The tree and the panel follow the folder only when the viewer is enabled; the list is reset
    // either way.
    if (fModel->EnableViewer()) {
        PointTreeAt(fModel->DataFolder());
        filePanel->show();
    }
    fFileModel->Reload();
}

void TfLog::SetDataFile(const std::string& file) {
    fModel->SetDataFile(file);
}

void TfLog::SetEnableViewer(bool on) {
    {
        // The graph's box is set without firing fileViewerToggled, which would run its own
        // handler; ShowFilePanel does the work once.
        const QSignalBlocker block(graph->cbFileViewer);
        graph->cbFileViewer->setChecked(on);
    }
    ShowFilePanel(on);
}

void TfLog::SetFileViewer(bool on) {
    const QSignalBlocker block(graph->cbFileViewer);
    graph->cbFileViewer->setChecked(on);
    // The flag without a rescan: the folder set next rescans.
    if (!on) fModel->SetEnableViewer(false);
}

// The answer is read from the graph's check box, not from the model's flag.
bool TfLog::FileViewer() const {
    return graph->cbFileViewer->isChecked();
}

void TfLog::ShowFilePanel(bool show) {
    // The model's flag is set before the list is reset, so the reset shows the list that goes with
    // it.
    fModel->SetEnableViewer(show);
    filePanel->setVisible(show);
    if (show) PointTreeAt(fModel->TreeFolder());
    fFileModel->Reload();
    // The first file is selected when there is one.
    if (show && !fModel->FileRows().empty()) lvFiles->selectRow(0);
}

void TfLog::PointTreeAt(const std::string& folder) {
    // An empty folder leaves the tree as it is. The target is remembered so directoryLoaded can
    // keep revealing it while the folder model reads the path in the background.
    if (folder.empty()) return;
    fTreeTarget = Q(folder);
    RevealFolder(fFolders->index(fTreeTarget));
}

void TfLog::RevealFolder(const QModelIndex& index) {
    if (!index.isValid()) return;
    // Every ancestor is expanded before the folder itself, so the folder is reachable when the
    // tree scrolls to it.
    for (QModelIndex up = index.parent(); up.isValid(); up = up.parent())
        tvFolders->expand(up);
    tvFolders->expand(index);
    tvFolders->setCurrentIndex(index);
    tvFolders->scrollTo(index, QAbstractItemView::PositionAtCenter);
}

void TfLog::ScanDataFolder(const std::string& folder) {
    try {
        // A failed scan is reported, but the list is still reset to whatever the model holds.
        fModel->ScanDataFolder(folder, nullptr, false);
    } catch (const std::exception& e) {
        ReportError(e);
    }
    fFileModel->Reload();
    // With files listed, the first is selected and the list takes the focus, so Enter opens it at
    // once.
    if (!fModel->FileRows().empty()) {
        lvFiles->selectRow(0);
        lvFiles->setFocus();
    }
}

void TfLog::SetDeviceType(TDeviceType kind) {
    fModel->SetDeviceType(kind);
}

void TfLog::SetAutoSaveGraph(bool on) {
    fAutoSaveGraph = on;
    // Turning the flag on also saves a picture at once of what is shown now; turning it off only
    // clears the flag.
    if (on) graph->AutoSavePicture();
}

void TfLog::SetListSusp(const std::vector<TMereni>& list) {
    // The suspect records are added and the plot flushed to show them.
    graph->Plot()->AddSuspects(list);
    graph->Plot()->Flush();
}

void TfLog::SetIsAverage(bool on) {
    fModel->SetIsAverage(on);
    // The averaged set of columns differs, so the table's columns follow.
    if (tablePanel) tablePanel->UpdateColumns();
}

void TfLog::SetShowStatistics(bool on) {
    fModel->SetShowStatistics(on);
    graph->cbStatistics->setVisible(on);
    {
        const QSignalBlocker block(graph->cbStatistics);
        graph->cbStatistics->setChecked(on);
    }
    if (tablePanel) tablePanel->SetShowStatistics(on);
    // With statistics the title is the model's caption; without, the plain translated title.
    setWindowTitle(on ? Q(fModel->Caption()) : Tr("Log view"));
}

void TfLog::SetShowLocalTime(bool on) {
    // With a table panel the flag goes through it, so its box and datetime column follow; without
    // one only the model's flag changes.
    if (tablePanel) {
        tablePanel->SetShowLocalTime(on);
        return;
    }
    fModel->ShowLocalTime = on;
}

void TfLog::DrawWater() {
    // The soil's water content beside the raw counts it was calculated from.
    // Rows not yet recalculated leave what is drawn (a calibrated copy's own water content).
    const auto points = fModel->WaterPoints();
    if (points.empty()) return;
    // The water curve is labelled with the soil name of the current calibration.
    graph->Plot()->SetWater(points, Q(SoilName(fModel->Calib().PName)));
}

void TfLog::SetCalibPlus(bool on) {
    // The model changes first; the calibration panel's box and the table's columns are then synced
    // from it.
    fModel->SetCalibPlus(on);
    if (calibPanel) calibPanel->SyncCalibPlus();
    if (tablePanel) tablePanel->UpdateColumns();
}

void TfLog::SetShowCalib(bool on) {
    fShowCalib = on;
    // The tab is hidden rather than removed, so its panels keep their state.
    pcMain->setTabVisible(pcMain->indexOf(tabCalib), on);
}

// --- Loading -------------------------------------------------------------------------------

void TfLog::OpenListedFile(int row) {
    // Rows outside the list are ignored. The item is copied out before opening, so its name and
    // date span stay available whatever the opening does to the lists.
    if (row < 0 || static_cast<size_t>(row) >= fModel->FileRows().size()) return;
    const RFileItem item = fModel->FileList()[fModel->FileRows()[static_cast<size_t>(row)]];
    lvFiles->selectRow(row);
    try {
        fModel->OpenListedFile(static_cast<size_t>(row));
    } catch (const std::exception& e) {
        ReportError(e);
    }
    // Even after a failed open, the title and range are set and the views refreshed.
    graph->Plot()->SetTitle(Q(item.fileName));
    graph->Plot()->Flush();
    graph->Plot()->ShowRange(item.dataFrom, item.dataInto);
    RefreshViews();
}

void TfLog::OpenChosenFiles(int row) {
    std::vector<size_t> rows;
    for (const QModelIndex& index : lvFiles->selectionModel()->selectedRows())
        rows.push_back(static_cast<size_t>(index.row()));
    // Zero or one selected row opens a single file, the clicked row when none is selected; two or
    // more rows are opened together as a series.
    if (rows.size() <= 1) return OpenListedFile(rows.empty() ? row : static_cast<int>(rows[0]));
    try {
        fModel->OpenListedFiles(rows);
    } catch (const std::exception& e) {
        ReportError(e);
    }
    DrawSeries(-1, -1);
}

void TfLog::ShowSeries(TSeriesPlan plan, TDateTime from, TDateTime to) {
    try {
        fModel->OpenSeries(plan, from, to);
    } catch (const std::exception& e) {
        ReportError(e);
    }
    DrawSeries(from, to);
}

void TfLog::DrawSeries(TDateTime from, TDateTime to) {
    const TSeriesPlan& plan = fModel->Series();
    TLogPlot* plot = graph->Plot();
    QString title;
    // An overlay's title lists the serials with "?" for an unknown one; a merged series shows its
    // first logger's serial and file count, as in "A12: 3 files"; otherwise the data file's path.
    if (plan.mode == smOverlay) {
        plot->SetOverlay(fModel->Overlay());
        QStringList serials;
        for (const auto& o : fModel->Overlay())
            serials << (o.serial.empty() ? QStringLiteral("?") : Q(o.serial));
        title = serials.join(QStringLiteral(", "));
    } else if (plan.mode == smMerged) {
        const TLoggerFiles& logger = plan.loggers.front();
        title = QStringLiteral("%1: %2 files").arg(Q(logger.serial)).arg(logger.files.size());
    } else {
        title = Q(fModel->DataFile());
    }
    plot->SetTitle(title);
    plot->Flush();
    plot->ShowRange(from, to);
    RefreshViews();
}

void TfLog::LoadDataFile(const std::string& file, TDateTime from, TDateTime to) {
    try {
        fModel->LoadDataFile(file, false, from, to);
    } catch (const std::exception& e) {
        ReportError(e);
    }
    // The title is the part after the last '/', so "logs/a.csv" gives "a.csv"; a name with no
    // slash is used whole.
    const std::string name =
        file.substr(file.rfind('/') == std::string::npos ? 0 : file.rfind('/') + 1);
    graph->Plot()->SetTitle(Q(name));
    graph->Plot()->Flush();
    graph->Plot()->ShowRange(from, to);
    RefreshViews();
}

void TfLog::RefreshViews() {
    // Columns are set before the reload, so hidden columns are in place when the rows arrive.
    graph->Plot()->Flush();
    if (tablePanel) {
        tablePanel->UpdateColumns();
        tablePanel->Reload();
    }
    if (calibPanel) calibPanel->SyncRawCounts();
    // The second status panel shows the model's current row count.
    StBar[1]->setText(QStringLiteral("%1 ").arg(fModel->Rows().size()) + Tr("records"));
}

void TfLog::StatisticsView(bool on) {
    // With a table panel the switch goes through it, so its box and table follow; the plot is
    // flushed either way.
    if (tablePanel) {
        tablePanel->SetStatisticsView(on);
        graph->Plot()->Flush();
        return;
    }
    fModel->SetStatisticsView(on);
    graph->Plot()->Flush();
}

void TfLog::ShowChannelStats() {
    // The graph's title names what is shown: the file, or the files of a series.
    const QString title = graph->Plot()->Title();
    const std::string name =
        title.isEmpty() ? Tr("records shown").toStdString() : title.toStdString();
    auto* dlg = new QDialog(this);
    dlg->setObjectName(QStringLiteral("dlgChannelStats"));
    // The dialog deletes itself when closed and is shown without blocking, so several can be open
    // at once.
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->setWindowTitle(Tr("Channel statistics"));
    auto* view = new QPlainTextEdit(dlg);
    view->setObjectName(QStringLiteral("memChannelStats"));
    view->setReadOnly(true);
    view->setLineWrapMode(QPlainTextEdit::NoWrap);
    view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    view->setPlainText(Q(StatsText(fModel->ChannelStats(), name)));
    auto* box = new QVBoxLayout(dlg);
    box->addWidget(view);
    dlg->resize(780, 520);
    dlg->show();
}

// --- Download and the shell --------------------------------------------------------------------

// The first records of a download can be committed before its start is announced: the list
// starts afresh with whichever comes first, so that none of them is lost.
void TfLog::StartDownloadList() {
    // Only the first call after EndDownload sets fNextDownload starts a new list; later calls in
    // the same download return at once.
    if (!fNextDownload) return;
    fNextDownload = false;
    // The new download's averages must be computed again, so ShowAverages is allowed to feed them
    // once more.
    fAveraged = false;
    fModel->InitAVG();
}

void TfLog::ShowAverages(int windows, bool save) {
    // Fed once per download: a second showing must not count the records twice.
    if (!fAveraged) {
        fAveraged = true;
        // Every record of the download goes into averaging with the given window count before the
        // averages are finished.
        const size_t total = fModel->ListAllCount();
        for (size_t i = 0; i < total; ++i)
            fModel->AddMereniToAvg(fModel->ListAllRecord(i), windows);
        fModel->FinishAvgAndSave(windows);
    }
    StatisticsView(true);
    // The averages are saved only when asked and when there are some.
    if (save && !fModel->ListAvg().empty()) fModel->SaveAvgMeasure();
}

void TfLog::BeginDownload() {
    StartDownloadList();
    // fHeld keeps to one BeginUpdate per download even when BeginDownload comes more than once,
    // matching the single EndUpdate.
    if (tablePanel && !fHeld) {
        tablePanel->BeginUpdate();
        fHeld = true;
    }
}

void TfLog::AddMereni(const TMereni& m) {
    StartDownloadList();
    // A record can come before BeginDownload; StartDownloadList still starts the new list on it.
    fModel->AddMereniToTable(m);
}

void TfLog::EndDownload() {
    // The next record or BeginDownload starts a new list; releasing the hold reloads the table
    // with every record of the download.
    fNextDownload = true;
    if (tablePanel && fHeld) {
        tablePanel->EndUpdate();
        fHeld = false;
    }
}

bool TfLog::Show(const TViewerRequest& r) {
    // An empty format keeps the one already set.
    if (!r.DateTimeFormat.empty()) fModel->DateTimeFormat = r.DateTimeFormat;
    fModel->SetFloatSeparator(r.DecimalSeparator);
    SetCalibPlus(r.CalibPlus);
    SetShowCalib(r.ShowCalib);
    SetSch(r.Parser);
    try {
        // Both modes run in one try, so a failure is reported and the window is still shown.
        if (r.FileViewer) {
            // "Show data": browse the save folder.
            SetIsAverage(false);
            SetShowStatistics(false);
            SetFileViewer(true);
            SetDataFolder(r.SaveFolder);
            SetEnableViewer(true);
        } else {
            // After a download: its records, its kind and its file.
            SetEnableViewer(false);
            // A folder or file that cannot be read is reported; the records are drawn anyway.
            try {
                if (!r.SaveFolder.empty()) SetDataFolder(r.SaveFolder);
                if (!r.DataFile.empty()) SetDataFile(r.DataFile);
            } catch (const std::exception& e) {
                ReportError(e);
            }
            // The serial comes from the request, for the records just downloaded.
            fModel->Serial = r.Serial;
            graph->Plot()->ClearSeries();
            SetShowLocalTime(false);
            // Shown as the records say, as when the file is opened from the list.
            SetDeviceType(fModel->ListAllCount() > 0
                              ? KindOfRecords(r.DeviceType, fModel->ListAllRecord(0).mvs)
                              : r.DeviceType);
            // Without statistics during the download the table got no plain rows.
            const bool wasStatistics = fModel->ShowStatistics();
            SetIsAverage(r.IsAverage);
            SetShowStatistics(r.ShowStatistics);
            // Three cases: statistics on computes and shows the averages; statistics on before but
            // off now switches back to the plain view; otherwise every record goes to the graph.
            if (r.ShowStatistics)
                ShowAverages(r.AvgWindow, r.SaveAverages);
            else if (wasStatistics)
                StatisticsView(false);
            else
                fModel->AllToGraph();
            // The statistics caption says the values are averages; otherwise the time taken.
            if (r.DownloadSeconds >= 0 && !r.ShowStatistics)
                setWindowTitle(
                    Tr("Downloaded in %d s)")
                        .replace(QStringLiteral("%d"), QString::number(r.DownloadSeconds)));
            // The request's suspect records are marked on the plot, and the title is the data
            // file's name after the last '/'.
            graph->Plot()->AddSuspects(r.Suspect);
            const std::string& f = r.DataFile;
            graph->Plot()->SetTitle(
                Q(f.substr(f.rfind('/') == std::string::npos ? 0 : f.rfind('/') + 1)));
            RefreshViews();
        }
    } catch (const std::exception& e) {
        ReportError(e);
    }
    // Modality takes effect when the window is shown.
    const bool modal = r.Modal && !fModalLoop;
    // A Show called while a modal loop already runs is not modal again; a visible window is hidden
    // first so the new modality applies when it is shown again.
    if (modal && isVisible()) hide();
    setWindowModality(modal ? Qt::ApplicationModal : Qt::NonModal);
    show();
    raise();
    activateWindow();
    // The picture of what is shown now, not of an empty graph.
    if (!r.FileViewer) SetAutoSaveGraph(r.AutoSaveGraph);
    // The local loop keeps Show from returning until closeEvent quits it through fModalLoop; a
    // window already hidden again skips the loop.
    if (modal) {
        QEventLoop loop;
        fModalLoop = &loop;
        if (isVisible()) loop.exec();
        fModalLoop = nullptr;
    }
    // The caller gets the zero-shift flag as the user left it, which may have changed during the
    // modal loop.
    return fModel->CalibPlus();
}

void TfLog::Close() {
    close();
}

bool TfLog::IsActiveWindow() const {
    return isVisible() && isActiveWindow();
}

std::vector<TMereni> TfLog::AllRecords() const {
    return fModel->ListAll();
}

void TfLog::SetLanguage(const std::string& code) {
    nuvar::SetLanguage(code);
    // The window's own texts are translated first, then each panel's registry.
    fTexts.Retranslate();
    if (tablePanel) tablePanel->Retranslate();
    if (calibPanel) calibPanel->Retranslate();
}

// --- Lifecycle -----------------------------------------------------------------------------

void TfLog::Activated() {
    // Each activation goes back to the graph tab and syncs the statistics box and the columns from
    // the model.
    pcMain->setCurrentWidget(tabGraph);
    {
        const QSignalBlocker block(graph->cbStatistics);
        graph->cbStatistics->setChecked(fModel->ShowStatistics());
    }
    fModel->UpdateTableColumns();
    if (calibPanel) calibPanel->Activated();
    if (tablePanel) tablePanel->UpdateColumns();
}

void TfLog::changeEvent(QEvent* e) {
    QMainWindow::changeEvent(e);
    // A message box or file dialog of this window leaves it active: only coming back from
    // another window counts.
    if (e->type() == QEvent::ActivationChange && isActiveWindow()) Activated();
}

void TfLog::closeEvent(QCloseEvent* e) {
    // The plot, the model's table rows, the file list and the table are emptied before the close
    // goes on.
    graph->Plot()->ClearSeries();
    fModel->ClearVTTable();
    fFileModel->Reload();
    if (tablePanel) tablePanel->Reload();
    QMainWindow::closeEvent(e);
    // Ending a running modal loop lets Show return; closed is emitted last, after everything is
    // emptied.
    if (fModalLoop) fModalLoop->quit();
    emit closed();
}

} // namespace nuvar
