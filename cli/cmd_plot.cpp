// nuvar-cli plot: the viewer's graph of a data file as a picture, drawn without a display.
#include "cli/commands.h"

#include "app/log_graph.h"
#include "core/datetime.h"

#include <QApplication>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace nuvar::cli {

namespace {

TDateTime ParseDay(const std::string& text, const char* option) {
    TDateTime day = 0;
    if (!TryParseDateTime(text, "yyyy-mm-dd", day) || text.size() != 10)
        throw EUsageError(std::string(option) + ": expected YYYY-MM-DD, got \"" + text + "\"");
    return day;
}

struct TPlotOptions {
    std::string file, from, to, out, type;
    int width = 1200, height = 700;
    bool json = false;
};

// Qt's notes about the runtime folder of a session say nothing about the picture.
void QtMessages(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (text.contains(QStringLiteral("XDG_RUNTIME_DIR"))) return;
    std::cerr << text.toStdString() << "\n";
    if (type == QtFatalMsg) std::abort();
}

int RunPlot(const TPlotOptions& o) {
    TDateTime from = -1, to = -1;
    if (!o.from.empty()) from = ParseDay(o.from, "--from");
    if (!o.to.empty()) to = ParseDay(o.to, "--to");
    if (o.width < 100 || o.width > 20000 || o.height < 100 || o.height > 20000)
        throw EUsageError("--width and --height must lie between 100 and 20000");
    if (from >= 0 && to >= 0 && to < from) throw EUsageError("--to lies before --from");
    // One bound alone: the other end of the file's range.
    if (from >= 0 && to < 0) to = 2958465; // 9999-12-31
    if (to >= 0 && from < 0) from = 2;
    const bool toStdout = IsStdout(o.out);
    // A pipe has no extension: PNG unless --type says otherwise.
    const std::string ext = !o.type.empty() ? "." + o.type
                            : toStdout      ? std::string(".png")
                                            : std::filesystem::path(o.out).extension().string();
    if (ext != ".png" && ext != ".bmp" && ext != ".svg" && ext != ".pdf")
        throw EUsageError("--out: the picture type comes from the extension: .png, .bmp, .svg "
                          "or .pdf (or give --type)");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(o.file, ec))
        throw std::runtime_error("No such data file: " + o.file);

    // Drawing needs no screen: without a display Qt draws offscreen.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") &&
        !std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    qInstallMessageHandler(QtMessages);
    int argc = 1;
    char name[] = "nuvar-cli";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    std::string error;
    int drawn = 0;
    std::string target = o.out;
    if (toStdout) {
        // The picture is drawn into a file of its own and then copied to the pipe.
        std::string dir = (std::filesystem::temp_directory_path() / "nuvar-plot-XXXXXX").string();
        if (!::mkdtemp(dir.data()))
            throw std::runtime_error("Cannot make a temporary folder for the picture");
        target = dir + "/plot" + ext;
    }
    const bool ok = RenderPlot(o.file, from, to, target, o.width, o.height, error, &drawn);
    if (toStdout) {
        std::ifstream in(target, std::ios::binary);
        if (ok) std::cout << in.rdbuf() << std::flush;
        std::error_code gone;
        std::filesystem::remove_all(std::filesystem::path(target).parent_path(), gone);
    }
    if (!ok) throw std::runtime_error(error);
    // The picture is written all the same: an empty period is an answer too.
    if (drawn == 0) std::cerr << "plot: no records in the period drawn\n";
    ReportWritten({{toStdout ? o.out : std::filesystem::absolute(o.out).string(),
                    static_cast<size_t>(drawn)}},
                  o.json, false);
    return 0;
}

} // namespace

void AddPlotCommand(CLI::App& app, TCliContext& ctx) {
    auto o = std::make_shared<TPlotOptions>();
    CLI::App* cmd = app.add_subcommand(
        "plot", "Draw the graph of a data file into a picture (.png, .bmp, .svg or .pdf)");
    cmd->add_option("file", o->file, "Data file")->required();
    cmd->add_option("--from,--from-date", o->from, "First day drawn, YYYY-MM-DD");
    cmd->add_option("--to,--to-date", o->to, "Last day drawn, YYYY-MM-DD");
    cmd->add_option("--out", o->out,
                    "Picture file; its extension chooses the type; - for standard output")
        ->required();
    cmd->add_option("--type", o->type,
                    "Picture type: png, bmp, svg or pdf (default: the extension's; png for -)")
        ->check(CLI::IsMember({"png", "bmp", "svg", "pdf"}));
    cmd->add_flag("--json", o->json, "Say what was written (file, records drawn) as JSON");
    cmd->add_option("--width", o->width, "Width in pixels (default 1200)");
    cmd->add_option("--height", o->height, "Height in pixels (default 700)");
    cmd->callback([o, &ctx] { ctx.exitCode = Guarded([&] { return RunPlot(*o); }); });
}

} // namespace nuvar::cli
