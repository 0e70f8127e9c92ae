// nuvar-cli plot: pictures of a data file drawn without a display, and its usage errors.
#include "cli_run.h"
#include "core/datetime.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using nuvar::EncodeDateTime;
using nuvar::FormatDateTime;

class CliPlot : public ::testing::Test {
protected:
    CliPlot() {
        // The pid in the folder name keeps concurrent test processes apart. The folder is removed
        // first in case an earlier run left it behind.
        dir = fs::temp_directory_path() / ("nuvar_cli_plot_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        file = (dir / "data_94000101_1.csv").string();
        std::ofstream out(file, std::ios::binary);
        const double start = EncodeDateTime(2024, 4, 1);
        // 960 rows are 10 days of 96 readings, 15 minutes apart (i / 96.0 of a day). t1 climbs
        // from 18.0 to 27.5 each day and hum cycles through 1500 to 1699. For example, i = 97 is 2
        // April 00:15 with t1 18.10.
        for (int i = 0; i < 96 * 10; ++i) {
            char values[64];
            std::snprintf(values, sizeof values, ";4;%.2f;%.2f;%.2f;%d;202;0;",
                          18.0 + (i % 96) / 10.0, 15.5, 12.25, 1500 + i % 200);
            // Rows end in CR LF, as the data files are laid out.
            out << i << ";" << FormatDateTime("yyyy.mm.dd hh:nn", start + i / 96.0) << values
                << "\r\n";
        }
    }
    ~CliPlot() override {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when cleanup fails.
        fs::remove_all(dir, ec);
    }
    // Skips when this nuvar-cli was built without the GUI.
    bool HavePlot() {
        // A probe plot whose only purpose is to see whether stderr says the GUI is missing.
        const TCliResult r = RunCli({"plot", file, "--out", (dir / "probe.png").string()});
        return r.err.find("built without the GUI") == std::string::npos;
    }

    fs::path dir;
    std::string file;
};

TEST_F(CliPlot, WritesEveryPictureType) {
    if (!HavePlot()) GTEST_SKIP() << "nuvar-cli without the GUI";
    for (const char* ext : {"png", "bmp", "svg", "pdf"}) {
        SCOPED_TRACE(ext);
        const std::string out = (dir / (std::string("g.") + ext)).string();
        // Three days of the ten, drawn at a fixed size that the bitmap check below reads back.
        const TCliResult r = RunCli({"plot", file, "--from", "2024-04-03", "--to", "2024-04-05",
                                     "--out", out, "--width", "640", "--height", "400"});
        ASSERT_EQ(r.status, 0) << r.err;
        // 1000 bytes is only a floor, to show a real picture was written and not an empty file.
        EXPECT_GT(fs::file_size(out), 1000u);
    }
    // A period without records: an empty graph and a note.
    const TCliResult empty = RunCli({"plot", file, "--from", "2023-01-01", "--to", "2023-01-31",
                                     "--out", (dir / "empty.png").string()});
    // A period with no records still succeeds: the picture is written and a note goes to stderr.
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_NE(empty.err.find("no records"), std::string::npos) << empty.err;
    EXPECT_GT(fs::file_size(dir / "empty.png"), 1000u);

    // The header of a bitmap of the asked size.
    std::ifstream bmp(dir / "g.bmp", std::ios::binary);
    // In a BMP file the width and height are 32-bit little-endian values at offsets 18 and 22. The
    // height may be negative for a top-down bitmap, hence abs.
    char head[26] = {};
    bmp.read(head, sizeof head);
    EXPECT_EQ(std::string(head, 2), "BM");
    int32_t width = 0, height = 0;
    std::memcpy(&width, head + 18, 4);
    std::memcpy(&height, head + 22, 4);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(std::abs(height), 400);
}

TEST_F(CliPlot, BadInputIsRefusedClearly) {
    if (!HavePlot()) GTEST_SKIP() << "nuvar-cli without the GUI";
    const std::string out = (dir / "x.png").string();
    struct TCase {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    // Status 2 is a usage error found before reading the data; status 1 is a missing data file or
    // an output that cannot be written.
    const std::vector<TCase> cases = {
        {{"plot", file, "--out", (dir / "x.gif").string()}, 2, ".png, .bmp, .svg or .pdf"},
        {{"plot", file, "--from", "2024-13-01", "--out", out}, 2, "--from"},
        {{"plot", file, "--from", "2024-04-05", "--to", "2024-04-01", "--out", out}, 2, "before"},
        {{"plot", file, "--out", out, "--width", "5"}, 2, "--width"},
        {{"plot", (dir / "none.csv").string(), "--out", out}, 1, "No such data file"},
        {{"plot", file, "--out", (dir / "missing" / "x.png").string()}, 1, "Cannot write"},
        {{"plot", file}, 2, "--out"},
    };
    for (const auto& c : cases) {
        // The last argument names the case in failure messages.
        SCOPED_TRACE(c.args.back());
        const TCliResult r = RunCli(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // No refused case may leave the x.png output behind.
    EXPECT_FALSE(fs::exists(out));
}

} // namespace
