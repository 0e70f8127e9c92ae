// The viewer's hook: what a download and "Show data" hand to the viewer window once it is
// plugged in, and what the window does without one.
#include "app/viewer_link.h"
#include "app_test_util.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace nuvar {
namespace {

using namespace apptest;

// Records every call it gets. Show returns the inverse of CalibPlus, so a request that hands over
// the zero-shift state gives it back cleared.
class TFakeViewer : public TViewerLink {
public:
    void BeginDownload() override { ++begins; }
    void AddMereni(const TMereni& m) override { records.push_back(m); }
    void EndDownload() override { ++ends; }
    bool Show(const TViewerRequest& r) override {
        shown.push_back(r);
        return !r.CalibPlus;
    }
    void Close() override { ++closes; }
    bool IsActiveWindow() const override { return false; }
    std::vector<TMereni> AllRecords() const override { return records; }
    void SetLanguage(const std::string& code) override { language = code; }

    int begins = 0, ends = 0, closes = 0;
    std::vector<TMereni> records;
    std::vector<TViewerRequest> shown;
    std::string language;
};

// Scenario text (it contains newlines, so TAppRig parses it) for one qlr4 logger with serial
// 94000101.
constexpr const char* kLogger = R"(name = one
[logger]
kind = qlr4
serial = 94000101
start = -3
days = 3
leave_after_download = yes
)";

TEST(AppViewer, DownloadFeedsTheViewerAndShowsItOnce) {
    TAppRig rig(kLogger);
    TFakeViewer viewer;
    TfMain& w = rig.w();
    // The viewer is plugged in before StartNow so the download's records go through it.
    w.SetViewer(&viewer);
    w.StartNow();
    ASSERT_TRUE(rig.WaitDownloads(1));
    // Show can come after the host has recorded the download, so it is waited for separately.
    ASSERT_TRUE(WaitFor([&] { return !viewer.shown.empty(); }));
    const TDownloadResult r = w.Host()->Downloads()[0];
    EXPECT_EQ(viewer.begins, 1);
    EXPECT_EQ(viewer.ends, 1);
    // One AddMereni per record that the host counted.
    EXPECT_EQ(viewer.records.size(), static_cast<size_t>(r.records));
    ASSERT_EQ(viewer.shown.size(), 1u);
    const TViewerRequest& q = viewer.shown[0];
    EXPECT_EQ(q.DataFile, r.DataFile);
    EXPECT_EQ(q.Serial, "94000101");
    EXPECT_EQ(q.DeviceType, dNuvar4);
    EXPECT_GE(q.DownloadSeconds, 0);
    EXPECT_TRUE(q.Modal); // GraphStopsComm
    EXPECT_FALSE(q.FileViewer);
    // Communication goes on once the viewer is back.
    EXPECT_FALSE(w.Engine()->Stop());
}

// The beta features show the viewer's calibration; the averaged preview box (off at every start,
// ticked here) asks for averages and statistics, and "Save Averages" for the file.
TEST(AppViewer, TheViewerIsAskedForCalibrationAndAverages) {
    // Each case builds a fresh rig, so the preview box is unticked again at the start of each.
    struct TCase {
        const char* name;
        bool beta, averaged, save;
    };
    const std::vector<TCase> cases = {
        {"beta, every record", true, false, false},
        {"averaged and saved", false, true, true},
        {"averaged only", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Beta features stay on unless BetaFeatures=0 is written; the line lands in [OPTIONS].
        TAppRig rig(kLogger, c.beta ? "" : "BetaFeatures=0\r\n");
        TFakeViewer viewer;
        TfMain& w = rig.w();
        w.SetViewer(&viewer);
        EXPECT_FALSE(w.cbAvgGraph->isChecked());
        w.cbAvgGraph->setChecked(c.averaged);
        w.cbSaveAverages->setChecked(c.save);
        w.StartNow();
        ASSERT_TRUE(rig.WaitDownloads(1));
        ASSERT_TRUE(WaitFor([&] { return !viewer.shown.empty(); }));
        const TViewerRequest& q = viewer.shown[0];
        EXPECT_EQ(q.ShowCalib, c.beta);
        EXPECT_EQ(q.IsAverage, c.averaged);
        EXPECT_EQ(q.ShowStatistics, c.averaged);
        EXPECT_EQ(q.SaveAverages, c.save);
        // The window stays 1 in every case.
        EXPECT_EQ(q.AvgWindow, 1);
    }
}

TEST(AppViewer, OneRecordOpensNoViewer) {
    TAppRig rig("name = one\n[logger]\nkind = qlr4\nserial = 94000101\nstart = -0.01\n"
                "days = 0.01\nleave_after_download = yes\n");
    TFakeViewer viewer;
    TfMain& w = rig.w();
    w.SetViewer(&viewer);
    w.StartNow();
    ASSERT_TRUE(rig.WaitDownloads(1));
    // No Show comes to wait on, so the download label's text marks the end of the download's
    // handling.
    ASSERT_TRUE(WaitFor([&] { return !w.labDownload->text().isEmpty(); }));
    EXPECT_EQ(w.Host()->Downloads()[0].records, 1);
    EXPECT_TRUE(viewer.shown.empty());
}

TEST(AppViewer, ShowDataOpensTheSaveFolderOrSaysItIsMissing) {
    // No scenario, so no link. The text names its own section, so CALIBPLUS goes into
    // [CALIBRATION] rather than [OPTIONS].
    TAppRig rig("", "[CALIBRATION]\r\nCALIBPLUS=1\r\n");
    TfMain& w = rig.w();
    // The button is off until a viewer is plugged in.
    EXPECT_FALSE(w.btnShowData->isEnabled());
    TFakeViewer viewer;
    w.SetViewer(&viewer);
    ASSERT_TRUE(w.btnShowData->isEnabled());
    w.btnShowData->click();
    ASSERT_EQ(viewer.shown.size(), 1u);
    EXPECT_TRUE(viewer.shown[0].FileViewer);
    EXPECT_TRUE(viewer.shown[0].CalibPlus);
    EXPECT_EQ(viewer.shown[0].SaveFolder, (rig.home / "data").string());
    // The viewer's zero-shift state comes back into the settings.
    EXPECT_FALSE(w.Ini().CalibPlus);
    EXPECT_FALSE(w.Engine()->Stop());

    // For a folder that does not exist, Show is not called and the single message goes through
    // Tell.
    w.edSaveFolder->setText(QString::fromStdString((rig.home / "nowhere").string()));
    w.btnShowData->click();
    EXPECT_EQ(viewer.shown.size(), 1u);
    ASSERT_EQ(rig.messages.size(), 1);
    // Prefix and suffix are checked separately because the folder path sits between them.
    EXPECT_TRUE(rig.messages[0].startsWith("The directory "));
    EXPECT_TRUE(rig.messages[0].endsWith(
        "doesnt exists, please select correct save directory in the options dialog"));
}

} // namespace
} // namespace nuvar
