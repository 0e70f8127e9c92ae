// The viewer window with one full logger memory (524288 records): the time from a click on the
// file list until graph and table are drawn, the time of each frame while the graph is panned
// and zoomed, and the process's peak memory. Offscreen; the file is written by the data module.
// Reading the file's bytes alone is the baseline the load is compared with. With --download the
// records come as a download hands them over, are validated as "Validate data after read"
// does, and the viewer is shown at its end; --average adds the averaged preview, --dry makes
// every record suspect.
#include "app/build_window.h"
#include "app/log_graph.h"
#include "app/log_window.h"
#include "core/datetime.h"
#include "store/data_module.h"
#include "viewer/calib.h"
#include "viewer/data_file.h"
#include "viewer/date_format.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QElapsedTimer>
#include <QTabWidget>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace nuvar;
namespace fs = std::filesystem;

namespace {

constexpr int kRecords = 524288;

// Quarter-hour records with daily swings, as a soil logger writes them.
void WriteMemoryFile(const std::string& path) {
    Tdmd dm;
    std::ofstream out(path, std::ios::binary);
    const TDateTime start = EncodeDateTime(2010, 1, 1);
    TMereni m;
    m.DeviceType = dNuvar4;
    m.mvs = 202;
    m.gtm = 4;
    for (int i = 0; i < kRecords; ++i) {
        const double day = i / 96.0;
        const double swing = std::sin(day * 2 * M_PI);
        m.idx = i;
        m.dateTime = start + day;
        const TDateParts p = DecodeDateTime(m.dateTime);
        m.year = static_cast<uint16_t>(p.year);
        m.month = static_cast<uint8_t>(p.month);
        m.day = static_cast<uint8_t>(p.day);
        m.hh = static_cast<uint8_t>(p.hour);
        m.mm = static_cast<uint8_t>(p.minute);
        m.ss = static_cast<uint8_t>(p.second);
        m.t1 = std::round((12 + 8 * swing + 6 * std::sin(day / 58.0)) * 16) / 16;
        m.t2 = std::round((11 + 4 * swing) * 16) / 16;
        m.t3 = std::round((10 + 1.5 * swing) * 16) / 16;
        m.hum = 1500 + static_cast<int32_t>(600 * std::sin(day / 21.0)) + i % 7;
        m.ErFlag = i % 20000 == 0 ? 3 : 0;
        out << dm.InfoToTable(m, false) << "\r\n";
    }
}

long PeakRssKb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

double Ms(const QElapsedTimer& t) {
    return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    char tmpl[] = "/tmp/nuvar_viewer_bench_XXXXXX";
    const std::string dir = ::mkdtemp(tmpl) ? tmpl : "/tmp";
    ::setenv("NUVAR_HOME", dir.c_str(), 1);
    const std::string file = dir + "/data_92170001_2010_01_01_0.csv";
    WriteMemoryFile(file);
    std::printf("file: %d records, %.1f MB\n", kRecords,
                static_cast<double>(fs::file_size(file)) / 1e6);
    const long rssBefore = PeakRssKb();

    QElapsedTimer t;
    t.start();
    {
        TTextLines text;
        ReadTextFile(file, text);
    }
    const double readMs = Ms(t);

    Tdmd dm;
    TCalib calib;
    TfLog w(dm, calib);
    w.ShowError = [](const QString& e) { std::fprintf(stderr, "error: %s\n", qPrintable(e)); };
    w.resize(1280, 800);
    w.SetDataFolder(dir);
    w.SetEnableViewer(true);
    w.show();
    QApplication::processEvents();

    // Click on the list until graph and table are drawn; with --download, the records come as
    // a download hands them over and the viewer is shown at its end.
    const bool download = argc > 1 && std::string(argv[1]) == "--download";
    bool average = false, dry = false;
    for (int i = 2; download && i < argc; ++i) {
        average = average || std::string(argv[i]) == "--average";
        dry = dry || std::string(argv[i]) == "--dry";
    }
    double feedMs = 0;
    double validateMs = 0;
    long validatePeakKb = 0;
    long downloadPeakKb = 0;
    std::vector<TCheckRecord> suspects;
    size_t suspectCount = 0;
    if (download) {
        t.restart();
        w.BeginDownload();
        TTextLines text;
        ReadTextFile(file, text);
        TDateFormat fmt;
        TMereni m;
        m.serial = "92170001";
        m.DeviceType = dNuvar4;
        TTickRange ticks;
        for (size_t i = 0; i < text.lines.size(); ++i) {
            ParseDataLine(text.lines[i], fmt, m, ticks);
            // --dry: a sensor reading nothing makes every record a suspect one.
            if (dry) m.hum = 0;
            m.idx = static_cast<int32_t>(i);
            w.AddMereni(m);
        }
        w.EndDownload();
        feedMs = Ms(t);

        downloadPeakKb = PeakRssKb();
        // The validation window's checks, without showing it.
        TfBuild validation(dm);
        validation.ShowError = [](const QString& e) {
            std::fprintf(stderr, "validation: %s\n", qPrintable(e));
        };
        t.restart();
        validation.Prepare(dNuvar4, w.CheckList(), dm.loadLastLine(file), dir,
                           fs::path(file).filename().string());
        validation.DoAnalysis();
        validateMs = Ms(t);
        validatePeakKb = PeakRssKb();
        suspects = validation.Model().SuspRecords();
        suspectCount = suspects.size();
    }
    t.restart();
    if (download) {
        TViewerRequest r;
        r.SaveFolder = dir;
        r.DataFile = file;
        r.DeviceType = dNuvar4;
        r.Serial = "92170001";
        r.DownloadSeconds = 1;
        r.Suspect = std::move(suspects);
        r.IsAverage = r.ShowStatistics = average;
        r.ShowCalib = true;
        w.Show(r);
    } else {
        w.OpenListedFile(0);
    }
    TLogPlot* plot = w.graph->Plot();
    plot->replot(QCustomPlot::rpImmediateRefresh);
    w.pcMain->setCurrentWidget(w.tabCalib);
    w.tabCalib->repaint();
    w.pcMain->setCurrentWidget(w.tabGraph);
    const double loadMs = Ms(t);
    const double firstPlotMs = plot->replotTime(false);

    // Pans and zooms as a user drags and wheels: each frame drawn at once.
    std::vector<double> frames;
    const QCPRange full = plot->xAxis->range();
    for (int i = 0; i < 20; ++i) {
        switch (i % 4) {
        case 0:
            plot->xAxis->scaleRange(0.5, plot->xAxis->range().center());
            break;
        case 1:
            plot->xAxis->moveRange(plot->xAxis->range().size() * 0.1);
            break;
        case 2:
            plot->xAxis->moveRange(-plot->xAxis->range().size() * 0.25);
            break;
        default:
            plot->xAxis->scaleRange(1.6, plot->xAxis->range().center());
            break;
        }
        if (i == 10) plot->xAxis->setRange(full);
        t.restart();
        plot->replot(QCustomPlot::rpImmediateRefresh);
        frames.push_back(Ms(t));
    }
    std::sort(frames.begin(), frames.end());
    double sum = 0;
    for (double f : frames)
        sum += f;

    std::printf("points drawn: T1 %d, Humidity %d; table rows %zu\n", plot->PointCount(siT1),
                plot->PointCount(siHum), w.Model().Rows().size());
    std::printf("read file bytes (baseline): %8.1f ms\n", readMs);
    if (download)
        std::printf("download records handed over: %6.1f ms (file parsed here too)\n", feedMs);
    if (download)
        std::printf("validation:                  %8.1f ms, %zu suspect records; peak memory "
                    "%.1f MB after the download, %.1f MB after the validation (target < 300 MB)\n",
                    validateMs, suspectCount, static_cast<double>(downloadPeakKb) / 1024.0,
                    static_cast<double>(validatePeakKb) / 1024.0);
    std::printf("%s %8.1f ms  (%.1fx the baseline; target < 1000 ms)\n",
                download ? "shown after the download:   " : "open from the list to drawn:", loadMs,
                loadMs / std::max(readMs, 0.001));
    std::printf("first full replot:           %8.1f ms\n", firstPlotMs);
    std::printf("pan/zoom frames (20):        mean %.1f ms, median %.1f ms, max %.1f ms "
                "(target < 16 ms)\n",
                sum / static_cast<double>(frames.size()), frames[frames.size() / 2], frames.back());
    std::printf("peak memory (VmHWM):         %8.1f MB  (before the window %.1f MB; target < "
                "300 MB)\n",
                static_cast<double>(PeakRssKb()) / 1024.0, static_cast<double>(rssBefore) / 1024.0);
    // NUVAR_BENCH_PICTURES=DIR: both tabs as shown, for a look at them.
    if (const char* pictures = std::getenv("NUVAR_BENCH_PICTURES")) {
        plot->xAxis->setRange(full);
        for (QWidget* tab : {w.tabGraph, w.tabCalib}) {
            w.pcMain->setCurrentWidget(tab);
            QApplication::processEvents();
            const QString name = QStringLiteral("%1/viewer_%2%3.png")
                                     .arg(QString::fromLocal8Bit(pictures), tab->objectName(),
                                          average ? QStringLiteral("_average") : QString());
            w.grab().save(name);
        }
    }
    w.close();
    fs::remove_all(dir);
    return 0;
}
