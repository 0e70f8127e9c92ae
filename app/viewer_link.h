// What the main window needs of the viewer window (TfLog) and of the validation window
// (TfBuild). Both come in their own windows; until one is plugged in, the main window does
// without it.
#pragma once

#include "core/types.h"
#include "viewer/build.h"

#include <string>
#include <vector>

class QWidget;

namespace nuvar {

class TSchrott;

// Everything the end of a download and "Show data" hand to the viewer.
struct TViewerRequest {
    std::string DateTimeFormat;
    std::string SaveFolder;
    std::string DataFile;
    TDeviceType DeviceType = dUnknown;
    std::string Serial;
    std::string DecimalSeparator = ".";
    bool AutoSaveGraph = false;
    bool FileViewer = false;  // "Show data": browse the save folder
    bool CalibPlus = false;   // the zero-shift state, handed over and taken back
    bool Modal = false;       // communication waits while it is open
    int DownloadSeconds = -1; // "Downloaded in %d s)" when 0 or more
    bool ShowCalib = false;   // the "Calibration" tab
    // The averaged preview: the download is shown as averages of AvgWindow windows a day,
    // and with SaveAverages they are written as the "avg" row file.
    bool IsAverage = false;
    bool ShowStatistics = false;
    bool SaveAverages = false;
    int AvgWindow = 1;
    std::vector<TCheckRecord> Suspect; // suspect records found by the validation
    TSchrott* Parser = nullptr;
};

class TViewerLink {
public:
    virtual ~TViewerLink() = default;
    // A download starts: bulk update, averages reset.
    virtual void BeginDownload() = 0;
    // One committed record of the download.
    virtual void AddMereni(const TMereni& m) = 0;
    virtual void EndDownload() = 0;
    // Shows the viewer; returns the zero-shift state when it was shown modally.
    virtual bool Show(const TViewerRequest& r) = 0;
    virtual void Close() = 0;
    virtual bool IsActiveWindow() const = 0;
    virtual std::vector<TMereni> AllRecords() const = 0;
    // What the validation reads of the download's records.
    virtual TCheckList CheckList() const {
        TCheckList list;
        const std::vector<TMereni> all = AllRecords();
        if (!all.empty()) list.Serial = all.front().serial;
        for (const TMereni& m : all)
            list.Records.push_back(CheckRecordOf(m));
        return list;
    }
    virtual void SetLanguage(const std::string& code) = 0;
};

class TValidationLink {
public:
    virtual ~TValidationLink() = default;
    // Shown modally; returns the suspect records it found.
    virtual std::vector<TCheckRecord> Validate(TDeviceType kind, TCheckList records,
                                               const TMereni& lastLine, const std::string& folder,
                                               const std::string& fileName) = 0;
    // Esc broke the run off.
    virtual void Broken() = 0;
};

} // namespace nuvar
