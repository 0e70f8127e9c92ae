/*
 * Presents the viewer's rows in a Qt table without copying them: TLogTableModel answers each cell
 * from TLogModel on demand and maps table rows through an optional sort order, while
 * TLogTablePanel builds the view, the local-time and statistics boxes and the export button around
 * it. The row count is frozen at each Reload, so rows added in between, for example while
 * BeginUpdate holds the table, appear only once EndUpdate reloads. Header clicks go through
 * HeaderClicked, which changes TLogModel's TTableSort and rebuilds the order; the panel then
 * mirrors the sort in the header's indicator. Export asks its questions through function members
 * that the constructor fills with dialogs.
 */
#include "app/log_table_panel.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVBoxLayout>

#include <exception>

namespace nuvar {

namespace {

// Unpacks a colour whose red is in the low byte: 0x00FF8040 gives red 0x40, green 0x80 and blue
// 0xFF, and the top byte is ignored.
QColor FromBgr(uint32_t bgr) {
    return QColor(static_cast<int>(bgr & 0xFF), static_cast<int>((bgr >> 8) & 0xFF),
                  static_cast<int>((bgr >> 16) & 0xFF));
}

// Every column except the date/time one holds numbers, so data() right-aligns all of them and
// left-aligns only the datetime cell.
bool IsNumberColumn(TTableColumn c) {
    return c != tcDatetime;
}

// Frames the datetime cell of a row without a date (red) or dated before 2003 (fuchsia).
class TDateMarkDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* p, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        // The normal cell is painted first, so the frame lands on top of its text and background.
        QStyledItemDelegate::paint(p, option, index);
        const auto mark = static_cast<TDateMark>(index.data(TLogTableModel::kDateMarkRole).toInt());
        // Cells with no mark keep the plain painting; any other mark is framed.
        if (mark == TDateMark::dmNone) return;
        // The painter's pen and brush are saved and restored around the frame, so the changed
        // state does not carry over to cells painted after this one.
        p->save();
        // Only dmNoDate is red; every other mark that is not dmNone is drawn fuchsia.
        p->setPen(QPen(mark == TDateMark::dmNoDate ? QColor(Qt::red) : QColor(255, 0, 255), 1));
        p->setBrush(Qt::NoBrush);
        // Two nested one-pixel rectangles, one and two pixels inside the cell, make a frame two
        // pixels thick that stays within the cell's rectangle.
        p->drawRect(option.rect.adjusted(1, 1, -2, -2));
        p->drawRect(option.rect.adjusted(2, 2, -3, -3));
        p->restore();
    }
};

// A click on the header beyond the last column clears the sort.
class THeaderSpaceFilter : public QObject {
public:
    // The filter is parented to the header, so it is deleted with it; the panel installs it on the
    // header's viewport, which is where the mouse presses arrive.
    THeaderSpaceFilter(QHeaderView* header, TLogTablePanel* panel)
        : QObject(header), fHeader(header), fPanel(panel) {}
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::MouseButtonPress) {
            auto* me = static_cast<QMouseEvent*>(e);
            if (me->button() == Qt::LeftButton &&
                fHeader->logicalIndexAt(me->position().toPoint()) < 0) {
                // -1 is passed to the sort exactly as a column number would be, and HeaderClicked
                // treats it as clearing the sort.
                fPanel->TableModel().HeaderClicked(-1);
                // With no sorted column, the header's indicator is hidden so it does not point at
                // a column that is no longer sorted.
                fHeader->setSortIndicatorShown(false);
                // The press is consumed so the header does not also handle it.
                return true;
            }
        }
        // Presses on a column take the normal path, where sectionClicked reaches the panel's sort
        // handler.
        return QObject::eventFilter(o, e);
    }

private:
    QHeaderView* fHeader;
    TLogTablePanel* fPanel;
};

} // namespace

// --- Table model -------------------------------------------------------------------------------

TLogTableModel::TLogTableModel(TLogModel& model, QObject* parent)
    : QAbstractTableModel(parent), fModel(model) {
    // Starts with every row TLogModel holds; rows added later show up only after Reload.
    fShown = fModel.Rows().size();
}

int TLogTableModel::rowCount(const QModelIndex& parent) const {
    // The table is flat: only the invisible root has children.
    return parent.isValid() ? 0 : static_cast<int>(fShown);
}

int TLogTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(kTableColumnCount);
}

// With no sort, a table row is the model row itself. With a sort, fOrder maps table rows to model
// rows, and a row beyond the order maps to itself; with fOrder = {2, 0, 1}, table row 0 shows
// model row 2 and table row 5 shows model row 5.
size_t TLogTableModel::RowAt(int row) const {
    const auto r = static_cast<size_t>(row);
    return fOrder.empty() ? r : (r < fOrder.size() ? fOrder[r] : r);
}

QVariant TLogTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0) return {};
    const auto& rows = fModel.Rows();
    const size_t at = RowAt(index.row());
    // The rows may have changed since the last Reload (a held download): show nothing then.
    if (at >= rows.size()) return {};
    // The view's column number is read directly as a TTableColumn, so the view's columns follow
    // the enum's order.
    const auto column = static_cast<TTableColumn>(index.column());
    const RTableRow& row = rows[at];
    switch (role) {
    case Qt::DisplayRole:
        // The text is formatted on each request with the model's current cell format, which is why
        // SetShowLocalTime only has to mark the datetime column as changed.
        return QString::fromStdString(TableCellText(row, column, fModel.CellFormat()));
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(Qt::Alignment(IsNumberColumn(column)
                                                     ? Qt::AlignRight | Qt::AlignVCenter
                                                     : Qt::AlignLeft | Qt::AlignVCenter));
    case Qt::BackgroundRole:
        // The sorted column is tinted along its whole height; an unsorted table has a negative
        // sort column, which matches no column.
        if (index.column() == fModel.TableSort().column) return FromBgr(kSortedColumnColor);
        return {};
    case kDateMarkRole:
        // Read by TDateMarkDelegate; every other column reports 0.
        return column == tcDatetime ? static_cast<int>(DateMarkOf(row)) : 0;
    default:
        return {};
    }
}

QVariant TLogTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Vertical headers and sections outside the known columns get Qt's default answer.
    if (orientation != Qt::Horizontal || section < 0 ||
        section >= static_cast<int>(kTableColumnCount))
        return QAbstractTableModel::headerData(section, orientation, role);
    const auto column = static_cast<TTableColumn>(section);
    switch (role) {
    case Qt::DisplayRole:
        // The titles are UTF-8 string views, converted with their explicit length rather than
        // relying on a terminating NUL.
        return QString::fromUtf8(kTableColumnTitles[static_cast<size_t>(section)].data(),
                                 static_cast<qsizetype>(kTableColumnTitles[section].size()));
    case Qt::ToolTipRole:
        // Only the columns listed here have a tooltip; all others return an empty value.
        switch (column) {
        case tcHu:
            return Tr("Raw moisture count");
        case tcVol:
            return Tr("Soil water content in percent");
        case tcVolPlus:
            return Tr("Soil water content in percent, zero shifted");
        case tcMT1:
        case tcMT2:
        case tcMT3:
        case tcMHum:
            return Tr("Median of the averaging window");
        case tcMErr:
            return Tr("Error flag");
        default:
            return {};
        }
    case Qt::BackgroundRole:
        // The header of the sorted column gets the same tint as its cells.
        if (section == fModel.TableSort().column) return FromBgr(kSortedColumnColor);
        return {};
    default:
        return {};
    }
}

// Clearing fOrder instead of storing an identity order lets RowAt use the row number directly; a
// sort is computed over all current rows.
void TLogTableModel::Resort() {
    if (fModel.TableSort().column < 0)
        fOrder.clear();
    else
        fOrder = SortedTableOrder(fModel.Rows(), fModel.TableSort());
}

void TLogTableModel::Reload() {
    // The reset brackets both the new row count and the new order, so views drop their cached
    // indexes and selection instead of seeing a count that does not match the data.
    beginResetModel();
    fShown = fModel.Rows().size();
    Resort();
    endResetModel();
}

// A sort keeps the row count and only moves rows, so a layout change is enough and no reset is
// needed; the header change repaints every section's tint.
void TLogTableModel::HeaderClicked(int column) {
    emit layoutAboutToBeChanged();
    fModel.TableSort().Click(column);
    Resort();
    emit layoutChanged();
    emit headerDataChanged(Qt::Horizontal, 0, static_cast<int>(kTableColumnCount) - 1);
}

// --- Panel -------------------------------------------------------------------------------------

TLogTablePanel::TLogTablePanel(TLogModel& model, QWidget* parent) : QWidget(parent), fModel(model) {
    setObjectName(QStringLiteral("pnTable"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    auto* row = new QHBoxLayout;
    cbLocalTime = new QCheckBox(this);
    cbLocalTime->setObjectName(QStringLiteral("cbLocalTime"));
    cbStatistics = new QCheckBox(this);
    cbStatistics->setObjectName(QStringLiteral("cbStatistics"));
    // The Statistics box stays hidden until SetShowStatistics(true) shows it.
    cbStatistics->setVisible(false);
    btnExport = new QPushButton(this);
    btnExport->setObjectName(QStringLiteral("btnExport"));
    row->addWidget(cbLocalTime);
    row->addWidget(cbStatistics);
    row->addStretch(1);
    row->addWidget(btnExport);
    v->addLayout(row);

    fTableModel = new TLogTableModel(fModel, this);
    vtTable = new QTableView(this);
    vtTable->setObjectName(QStringLiteral("vtTable"));
    vtTable->setModel(fTableModel);
    // The frame delegate is set only for the datetime column, with the view as its parent.
    vtTable->setItemDelegateForColumn(static_cast<int>(tcDatetime), new TDateMarkDelegate(vtTable));
    vtTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    vtTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    vtTable->setWordWrap(false);
    // The view's own sorting stays off; sorting happens in the model through HeaderClicked.
    vtTable->setSortingEnabled(false);
    // Fixed row heights and column widths: the view never measures the rows, so half a
    // million of them scroll as fast as a hundred.
    auto* vh = vtTable->verticalHeader();
    vh->setVisible(false);
    vh->setSectionResizeMode(QHeaderView::Fixed);
    // One text line plus 6 pixels: a font line of 16 pixels gives rows 22 pixels high.
    vh->setDefaultSectionSize(fontMetrics().height() + 6);
    auto* hh = vtTable->horizontalHeader();
    hh->setSectionResizeMode(QHeaderView::Interactive);
    hh->setSectionsClickable(true);
    hh->setHighlightSections(false);
    const QFontMetrics fm = fontMetrics();
    const int pad = 18;
    const int numberWidth = fm.horizontalAdvance(QStringLiteral("-100.000")) + pad;
    // Each column is at least as wide as "-100.000" plus padding, or as its title plus twice the
    // padding when that is wider.
    for (size_t i = 0; i < kTableColumnCount; ++i) {
        const QString title = QString::fromUtf8(
            kTableColumnTitles[i].data(), static_cast<qsizetype>(kTableColumnTitles[i].size()));
        hh->resizeSection(static_cast<int>(i),
                          std::max(numberWidth, fm.horizontalAdvance(title) + 2 * pad));
    }
    // The key and datetime columns are then set to the width of a sample value, replacing the
    // width the loop gave them even where that is narrower than their title.
    hh->resizeSection(static_cast<int>(tcPkey),
                      fm.horizontalAdvance(QStringLiteral("5242880")) + pad);
    hh->resizeSection(static_cast<int>(tcDatetime),
                      fm.horizontalAdvance(QStringLiteral("2024.04.02 14:45:00")) + pad);
    // No stretched last column: the space beyond the columns takes the click that clears the sort.
    hh->setStretchLastSection(false);
    // The indicator is set after the model has handled the click, so it shows the new sort: hidden
    // when the click cleared the sort, otherwise on the column in its direction.
    connect(hh, &QHeaderView::sectionClicked, this, [this, hh](int section) {
        fTableModel->HeaderClicked(section);
        const TTableSort& s = fModel.TableSort();
        hh->setSortIndicatorShown(s.column >= 0);
        if (s.column >= 0)
            hh->setSortIndicator(s.column, s.descending ? Qt::DescendingOrder : Qt::AscendingOrder);
    });
    // The filter sits on the viewport because that is the widget receiving the header's mouse
    // presses.
    hh->viewport()->installEventFilter(new THeaderSpaceFilter(hh, this));
    v->addWidget(vtTable, 1);

    // SetShowLocalTime also sets the box again, under a signal blocker.
    connect(cbLocalTime, &QCheckBox::clicked, this, &TLogTablePanel::SetShowLocalTime);
    // Only a user's click on this box emits statisticsViewChanged; calls of SetStatisticsView from
    // elsewhere do not emit it.
    connect(cbStatistics, &QCheckBox::clicked, this, [this](bool on) {
        SetStatisticsView(on);
        emit statisticsViewChanged(on);
    });
    connect(btnExport, &QPushButton::clicked, this, [this] { Export(); });

    fTexts.Text(cbLocalTime, "Show Local time");
    fTexts.Text(cbStatistics, "Statistics");
    fTexts.Tip(cbStatistics, "Averages and medians");
    fTexts.Text(btnExport, "Export");

    AskSaveFile = [this] {
        QFileDialog d(this, Tr("Export"), QString::fromStdString(fModel.DataFolder()),
                      Tr("CSV files (*.csv)"));
        d.setAcceptMode(QFileDialog::AcceptSave);
        d.setDefaultSuffix(QStringLiteral("csv"));
        // The replace question is ours, with our own text.
        d.setOption(QFileDialog::DontConfirmOverwrite, true);
        // Cancelling, or accepting with no file, returns an empty string, which Export treats as
        // nothing to do.
        if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty()) return QString();
        return d.selectedFiles().front();
    };
    AskReplace = [this](const QString& text) {
        // Any answer other than No counts as consent to replace.
        return QMessageBox::question(this, Tr("Export"), text,
                                     QMessageBox::Yes | QMessageBox::No) != QMessageBox::No;
    };
    ShowError = [this](const QString& text) { QMessageBox::critical(this, Tr("Error"), text); };

    // The model's column set is brought up to date before the view hides columns according to it.
    fModel.UpdateTableColumns();
    fModel.UpdateStatColumns();
    UpdateColumns();
}

void TLogTablePanel::Retranslate() {
    fTexts.Retranslate();
}

void TLogTablePanel::Reload() {
    // While the table is held, the frozen row count keeps the view on the old rows; the final
    // EndUpdate reloads.
    if (fHold > 0) return;
    fTableModel->Reload();
    UpdateColumns();
}

void TLogTablePanel::BeginUpdate() {
    // Holds nest: only the first BeginUpdate turns painting off.
    if (fHold++ == 0) vtTable->setUpdatesEnabled(false);
}

void TLogTablePanel::EndUpdate() {
    if (fHold == 0) return;
    // Only the EndUpdate matching the first BeginUpdate turns painting back on and reloads; an
    // EndUpdate with no hold is ignored.
    if (--fHold == 0) {
        vtTable->setUpdatesEnabled(true);
        Reload();
    }
}

void TLogTablePanel::UpdateColumns() {
    const TTableColumns& cols = fModel.Columns();
    // Each column's hidden state comes from TLogModel's visibility flags, indexed like
    // TTableColumn.
    for (size_t i = 0; i < kTableColumnCount; ++i)
        vtTable->setColumnHidden(static_cast<int>(i), !cols.visible[i]);
}

void TLogTablePanel::SetShowStatistics(bool on) {
    fModel.SetShowStatistics(on);
    cbStatistics->setVisible(on);
    // The box is set from code with its signals blocked, so nothing connected to its state changes
    // is told about it.
    const QSignalBlocker block(cbStatistics);
    cbStatistics->setChecked(on);
    UpdateColumns();
}

void TLogTablePanel::SetStatisticsView(bool on) {
    {
        const QSignalBlocker block(cbStatistics);
        cbStatistics->setChecked(on);
    }
    // The view is hidden during the switch so it does not paint while the model's rows and the
    // table's count and order disagree.
    vtTable->setVisible(false);
    fModel.SetStatisticsView(on);
    fTableModel->Reload();
    UpdateColumns();
    vtTable->setVisible(true);
}

void TLogTablePanel::SetShowLocalTime(bool on) {
    // Only the datetime text depends on this flag, so only that column is marked changed, from the
    // first row to the last.
    fModel.ShowLocalTime = on;
    {
        const QSignalBlocker block(cbLocalTime);
        cbLocalTime->setChecked(on);
    }
    const int c = static_cast<int>(tcDatetime);
    // An empty table gets no signal, since the last row's index would be -1.
    if (fTableModel->rowCount() > 0)
        emit fTableModel->dataChanged(fTableModel->index(0, c),
                                      fTableModel->index(fTableModel->rowCount() - 1, c));
}

bool TLogTablePanel::Export() {
    // A missing AskSaveFile counts as cancelled.
    const QString file = AskSaveFile ? AskSaveFile() : QString();
    if (file.isEmpty()) return false;
    if (QFileInfo::exists(file)) {
        // The translated text holds %s where the file's path goes.
        QString text = Tr("Replace file %s ");
        text.replace(QStringLiteral("%s"), file);
        // Without an AskReplace the existing file is replaced without asking.
        if (AskReplace && !AskReplace(text)) return false;
    }
    try {
        // Write errors are shown through ShowError and turned into false, so no exception leaves
        // Export.
        fModel.SaveRows(file.toStdString());
    } catch (const std::exception& e) {
        if (ShowError) ShowError(QString::fromStdString(e.what()));
        return false;
    }
    return true;
}

} // namespace nuvar
