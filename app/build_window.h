// TfBuild, the "Results" window: validates a download (clock and file age, measuring interval,
// holes, duplicates, implausible values) and lists each check with a pass or fail icon.
#pragma once

#include "app/app_text.h"
#include "app/viewer_link.h"
#include "viewer/build.h"

#include <QDialog>

#include <functional>
#include <string>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class QTreeWidget;

namespace nuvar {

class Tdmd;

class TfBuild : public QDialog, public TValidationLink {
    Q_OBJECT
public:
    explicit TfBuild(Tdmd& dmd, QWidget* parent = nullptr);

    // TValidationLink: shown modally; returns the suspect records.
    std::vector<TCheckRecord> Validate(TDeviceType kind, TCheckList records,
                                       const TMereni& lastLine, const std::string& folder,
                                       const std::string& fileName) override;
    std::vector<TCheckRecord> Validate(TDeviceType kind, const std::vector<TMereni>& records,
                                       const TMereni& lastLine, const std::string& folder,
                                       const std::string& fileName);
    void Broken() override { fModel.WasBreak = true; }

    // Sets the inputs without showing the window (Validate does this first).
    void Prepare(TDeviceType kind, TCheckList records, const TMereni& lastLine,
                 const std::string& folder, const std::string& fileName);
    void Prepare(TDeviceType kind, const std::vector<TMereni>& records, const TMereni& lastLine,
                 const std::string& folder, const std::string& fileName);
    // Runs the checks and fills the list; done by the timer once the window is painted.
    void DoAnalysis();
    bool AnalysisDone() const { return fDone; }

    TBuildModel& Model() { return fModel; }
    void Retranslate();

    // The application's error handler; tests replace it.
    std::function<void(const QString& text)> ShowError;

    QTreeWidget* lvResults = nullptr;
    QPlainTextEdit* memLog = nullptr;
    QProgressBar* proBar = nullptr;
    QLabel *labFolder = nullptr, *labFile = nullptr;
    QPushButton* btnOK = nullptr;

    // Icons of the "State" column.
    static QIcon PassIcon();
    static QIcon FailIcon();

protected:
    void showEvent(QShowEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

public slots:
    void done(int r) override;

private:
    void ShowResults();
    // Everything but the records.
    void Inputs(TDeviceType kind, const TMereni& lastLine, const std::string& folder,
                const std::string& fileName);

    TBuildModel fModel;
    TTextRegistry fTexts;
    QTimer* fTimer = nullptr;
    QLabel *labFolderCaption = nullptr, *labFileCaption = nullptr, *labClose = nullptr;
    bool fDone = false;
    bool fRunning = false;
    bool fClosed = false;
};

} // namespace nuvar
