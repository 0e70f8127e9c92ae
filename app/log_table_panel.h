// The measurement table of the viewer's "Calibration" tab: a table model over the viewer's rows
// (one model row per row of TLogModel, nothing per cell), the "Show local time" switch, the
// "Statistics" box of the tab and "Export".
#pragma once

#include "app/app_text.h"
#include "viewer/log_model.h"

#include <QAbstractTableModel>
#include <QWidget>

#include <functional>
#include <vector>

class QCheckBox;
class QHeaderView;
class QPushButton;
class QTableView;

namespace nuvar {

// The rows of TLogModel in the order of the table's sort; cell texts and colours on demand.
class TLogTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit TLogTableModel(TLogModel& model, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    // The viewer's rows changed (load, recalculation, statistics view): show them again.
    void Reload();
    // Header click: a new column sorts descending first, the same one again reverses; a click
    // outside the columns clears the sort.
    void HeaderClicked(int column);
    // The row of TLogModel::Rows() shown at a table row.
    size_t RowAt(int row) const;
    // The datetime cell's frame (TDateMark) under this role.
    static constexpr int kDateMarkRole = Qt::UserRole + 1;

private:
    void Resort();

    TLogModel& fModel;
    std::vector<size_t> fOrder; // empty: insertion order
    size_t fShown = 0;          // rows as of the last Reload
};

class TLogTablePanel : public QWidget {
    Q_OBJECT
public:
    TLogTablePanel(TLogModel& model, QWidget* parent = nullptr);

    // The rows of the viewer changed; refreshes the table unless it is held by BeginUpdate.
    void Reload();
    // A download: the table is not repainted per record between these two.
    void BeginUpdate();
    void EndUpdate();
    // Shows the columns TLogModel::Columns() asks for (after a load, activation, zero shift).
    void UpdateColumns();
    // ShowStatistics of the viewer: shows or hides the "Statistics" box and checks it to the
    // flag without firing.
    void SetShowStatistics(bool on);
    // The statistics view from either "Statistics" box: refills graph and table.
    void SetStatisticsView(bool on);
    // The "Show local time" switch.
    void SetShowLocalTime(bool on);
    // "Export": asks for a file (and before replacing one) and writes the row file. False when
    // nothing was written.
    bool Export();
    void Retranslate();

    // Questions and messages; tests replace them.
    std::function<QString()> AskSaveFile;                // empty: cancelled
    std::function<bool(const QString& text)> AskReplace; // Yes/No
    std::function<void(const QString& text)> ShowError;  // the application's error handler

    QTableView* vtTable = nullptr;
    QCheckBox* cbLocalTime = nullptr;
    QCheckBox* cbStatistics = nullptr;
    QPushButton* btnExport = nullptr;

    TLogTableModel& TableModel() { return *fTableModel; }

signals:
    // The user clicked this tab's "Statistics" box; the graph's box follows it.
    void statisticsViewChanged(bool on);

private:
    TLogModel& fModel;
    TLogTableModel* fTableModel = nullptr;
    TTextRegistry fTexts;
    int fHold = 0;
};

} // namespace nuvar
