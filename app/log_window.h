// TfLog, the viewer window ("Log view"): the "Graph" and "Calibration" tabs over the viewer's
// logic (TLogModel), the file panel with the folder tree and the sortable list of data files,
// and the status bar. It is also what the main window knows as its viewer (TViewerLink).
#pragma once

#include "app/app_text.h"
#include "app/viewer_link.h"
#include "viewer/log_model.h"

#include <QAbstractTableModel>
#include <QMainWindow>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QEventLoop;
class QFileSystemModel;
class QLabel;
class QProgressBar;
class QSplitter;
class QTabWidget;
class QTableView;
class QTreeView;

namespace nuvar {

class Tdmd;
class TCalib;
class TLogGraph;
class TLogTablePanel;
class TLogCalibPanel;

// The listed data files in the order of the list's sort; texts and the sorted column's tint.
class TFileListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit TFileListModel(TLogModel& model, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    // The model's list changed (scan, sort, close).
    void Reload();

private:
    TLogModel& fModel;
};

class TfLog : public QMainWindow, public TViewerLink {
    Q_OBJECT
public:
    TfLog(Tdmd& dm, TCalib& calib, QWidget* parent = nullptr);
    ~TfLog() override;

    // --- TViewerLink
    void BeginDownload() override;
    void AddMereni(const TMereni& m) override;
    void EndDownload() override;
    bool Show(const TViewerRequest& r) override;
    void Close() override;
    bool IsActiveWindow() const override;
    std::vector<TMereni> AllRecords() const override;
    TCheckList CheckList() const override { return fModel->CheckList(); }
    void SetLanguage(const std::string& code) override;

    TLogModel& Model() { return *fModel; }

    // --- Properties the shell sets. Errors of the logic reach ShowError.
    // Throws EViewerError "Folder with data doesnt exist" and changes nothing then.
    void SetDataFolder(const std::string& folder);
    void SetDataFile(const std::string& file);
    void SetEnableViewer(bool on);
    // The check box and the flag only; no rescan.
    void SetFileViewer(bool on);
    bool FileViewer() const;
    void SetDeviceType(TDeviceType kind);
    void SetAutoSaveGraph(bool on);
    bool AutoSaveGraph() const { return fAutoSaveGraph; }
    void SetListSusp(const std::vector<TMereni>& list);
    void SetIsAverage(bool on);
    void SetShowStatistics(bool on);
    void SetShowLocalTime(bool on);
    void SetCalibPlus(bool on);
    bool CalibPlus() const { return fModel->CalibPlus(); }
    void SetShowCalib(bool on);
    bool ShowCalib() const { return fShowCalib; }
    void SetSch(TSchrott* sch) { fModel->SetSch(sch); }

    // --- Operations
    void ShowFilePanel(bool show);
    void ScanDataFolder(const std::string& folder);
    // The file of the list's row (click or Enter).
    void OpenListedFile(int row);
    // The list's chosen rows, row the one clicked: several files open as one series or an
    // overlay (TLogModel::OpenListedFiles), one as OpenListedFile.
    void OpenChosenFiles(int row);
    // The series of several files again, with a range (negative: none).
    void ShowSeries(TSeriesPlan plan, TDateTime from, TDateTime to);
    // Loads a file with a range (negative: none) and draws graph and table.
    void LoadDataFile(const std::string& file, TDateTime from, TDateTime to);
    // The graph and the table after the model's lists changed.
    void RefreshViews();

    // Messages; tests replace them.
    std::function<void(const QString& text)> ShowError; // the application's error handler
    std::function<void(const QString& text, const QString& caption)> Message;

    // Controls.
    QTabWidget* pcMain = nullptr;
    QWidget *tabGraph = nullptr, *tabCalib = nullptr;
    TLogGraph* graph = nullptr;
    TLogTablePanel* tablePanel = nullptr; // the measurement table of the "Calibration" tab
    TLogCalibPanel* calibPanel = nullptr; // and its calibration controls
    QWidget* filePanel = nullptr;
    QSplitter *splitMain = nullptr, *splitFiles = nullptr;
    QTreeView* tvFolders = nullptr;
    QTableView* lvFiles = nullptr;
    QProgressBar* pbLoad = nullptr;
    std::vector<QLabel*> StBar; // two panels
    TFileListModel* FileListModel() const { return fFileModel; }

signals:
    void closed();

protected:
    void closeEvent(QCloseEvent* e) override;
    void changeEvent(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void WireModel();
    void BuildFilePanel();
    void BuildCalibTab();
    void DrawWater();
    void DrawSeries(TDateTime from, TDateTime to);
    void PointTreeAt(const std::string& folder);
    void RevealFolder(const QModelIndex& index);
    void Activated();
    void ReportError(const std::exception& e);
    void StatisticsView(bool on);
    // "Channel statistics": the records loaded, per channel, in a window of their own.
    void ShowChannelStats();
    void StartDownloadList();
    // The averaged preview of the download: averages of `windows` windows a day in graph and
    // table, written as the "avg" row file with save.
    void ShowAverages(int windows, bool save);

    std::unique_ptr<TLogModel> fModel;
    TTextRegistry fTexts;
    TFileListModel* fFileModel = nullptr;
    QFileSystemModel* fFolders = nullptr;
    QString fTreeTarget; // the folder the tree is to show once it is loaded
    bool fAutoSaveGraph = false;
    bool fShowCalib = true;
    QEventLoop* fModalLoop = nullptr;
    bool fNextDownload = true; // the next record starts a new download's list
    bool fHeld = false;        // the table is held for a download
    bool fAveraged = false;    // the download's records went into the averages
};

} // namespace nuvar
