// The link's transactions through the other two doors of the simulator: the D2XX-compatible
// library loaded by the real D2XX transport, and the pseudo-terminal served by `nuvar-cli sim`.
#include "sim_test_link.h"

#include "link/d2x.h"
#include "link/vcp.h"

#include <gmock/gmock.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

// Declared so posix_spawn can hand the child the test's own environment, including any variables
// set with setenv earlier in the process.
extern char** environ;

using namespace nuvar;
using namespace nuvar::sim;
using namespace nuvar::simtest;
using ::testing::HasSubstr;

namespace {

namespace fs = std::filesystem;

// NUVAR_CLI is the path of the CLI binary; going up two directories from it gives the build root,
// under which the simulator library is found as sim/libnuvar_d2xx_sim.so.
fs::path BuildDir() {
    return fs::path(NUVAR_CLI).parent_path().parent_path();
}

// A download through the link compared with the ground truth of the same scenario.
void ExpectDownloadMatches(TVirt& link, const std::string& scenario, TDeviceType kind) {
    // A separate bus built from the same scenario gives the expected lines without involving the
    // link under test, so a fault in the link cannot also shape the expectation.
    TSimBus reference(LoadScenario(scenario));
    TDownload dl(kind);
    // Index 0 here matches the index passed to GroundTruth below.
    dl.Run(link, 0);
    EXPECT_EQ(dl.Lines, reference.GroundTruth(0, false));
    // Without this check, a download that read nothing would match an empty ground truth and pass.
    EXPECT_FALSE(dl.Lines.empty());
}

TEST(SimDoors, D2xxLibraryBehindTheD2xxTransport) {
    const fs::path lib = BuildDir() / "sim" / "libnuvar_d2xx_sim.so";
    // The library is optional in the build; when it is missing the test is skipped, not failed.
    if (!fs::exists(lib)) GTEST_SKIP() << "not built: " << lib;
    const std::string scenario = ScratchPath("sim_doors_d2xx.txt");
    // The extra adapter line puts another device in the list ahead of the builtin qlr3 text, so
    // the transport has to pick the right entry.
    std::ofstream(scenario) << "[adapter]\nother = FT232R USB UART\n"
                            << BuiltinScenarioText("qlr3");
    // Both variables must be set before StartCommunication loads the library; they stay set for
    // the rest of the process.
    setenv("NUVAR_SIM_SCENARIO", scenario.c_str(), 1);
    setenv("NUVAR_D2XX_LIBRARY", lib.c_str(), 1);

    TD2X link;
    ASSERT_TRUE(link.StartCommunication());
    EXPECT_THAT(link.Descriptor(), HasSubstr("KARDU")); // the second device of the list
    EXPECT_EQ(link.HubCount(), 2);
    EXPECT_EQ(link.CisloAdapteru(), "00-000012345678*73");
    uint8_t hw = 0, fw = 0;
    EXPECT_TRUE(link.ReadHwFw(hw, fw));
    EXPECT_EQ(hw, 0xD1);
    RFirmware f;
    DecodeHeader(AskOk(link, " "), f);
    EXPECT_EQ(f.DeviceType, dNuvar3);
    ExpectDownloadMatches(link, scenario, dNuvar3);

    // Unplugged, the adapter is gone for the link; plugged again, it is found after a restart.
    void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
    // With RTLD_NOLOAD, dlopen only succeeds if the library is already loaded, so a handle here
    // shows the transport loaded this file and the control calls reach the same instance.
    ASSERT_TRUE(h);
    auto control = reinterpret_cast<int (*)(const char*)>(dlsym(h, "nuvar_sim_control"));
    ASSERT_TRUE(control);
    // The control function returns 0 for a known command and 1 for an unknown one, as the "bogus"
    // call below checks.
    EXPECT_EQ(control("unplug"), 0);
    EXPECT_FALSE(link.AdapterPresent());
    std::string reply;
    EXPECT_EQ(Ask(link, "#", reply), xNoAdapter);
    EXPECT_EQ(control("plug"), 0);
    EXPECT_TRUE(link.AdapterPresent());
    EXPECT_EQ(After(AskOk(link, "#"), "="), "93000201");
    EXPECT_EQ(control("bogus"), 1);
    link.CloseCommunication();
    // Closed only after the link is closed, dropping the reference this test took.
    dlclose(h);
    fs::remove(scenario);
}

// `nuvar-cli sim --pty` as a child process; its first output line is the device path.
class TPtyServer {
public:
    // If the pipe or the spawn fails, Path stays empty and the test's StartsWith("/dev/") check
    // reports it.
    explicit TPtyServer(const std::string& scenario) {
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The child's stdout goes to the pipe's write end; the parent closes its own copy below,
        // so read() sees end of file if the child exits before printing a newline.
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<std::string> args = {NUVAR_CLI, "sim", "--pty", "--scenario", scenario};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&fPid, NUVAR_CLI, &fa, nullptr, argv.data(), environ) != 0) fPid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        // The path line, within a few seconds.
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        char c = 0;
        // Reads one byte at a time until a newline; each byte may take up to 5 s, and the loop
        // stops early on timeout, end of file or a read error.
        while (fPid > 0 && poll(&p, 1, 5000) > 0 && read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(out[0]);
        Path = line;
    }
    // Ctrl+C ends it with status 0.
    int Stop() {
        // Returns -1 when no child was started or it was already reaped.
        if (fPid <= 0) return -1;
        kill(fPid, SIGINT);
        int status = 0;
        // Up to 500 checks 10 ms apart, about 5 s, for the child to exit after SIGINT.
        for (int i = 0; i < 500; ++i) {
            if (waitpid(fPid, &status, WNOHANG) == fPid) {
                fPid = -1;
                // A normal exit gives its status; death by a signal gives 128 plus the signal
                // number.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(10000);
        }
        // A child that ignored SIGINT is killed and reaped; -2 tells this case apart from any exit
        // status.
        kill(fPid, SIGKILL);
        waitpid(fPid, &status, 0);
        fPid = -1;
        return -2;
    }
    // The destructor also runs after a failed ASSERT, so the child never outlives the test.
    ~TPtyServer() { Stop(); }
    std::string Path;

private:
    pid_t fPid = -1;
};

TEST(SimDoors, PseudoTerminalBehindTheSerialTransport) {
    TPtyServer server("dendro");
    ASSERT_THAT(server.Path, ::testing::StartsWith("/dev/"));
    TLinkConfig config;
    config.ComDevice = server.Path;
    TVCP link(config);
    // Port 0 is paired with ComDevice here, as com:0 is paired with COMDEVICE in the CLI download
    // test below.
    link.ComPort = 0;
    ASSERT_TRUE(link.StartCommunication());
    EXPECT_EQ(link.CisloAdapteru(), "00-000012345678*73");
    RFirmware f;
    DecodeHeader(AskOk(link, " "), f);
    EXPECT_EQ(f.DeviceType, dAD);
    EXPECT_EQ(f.Serial, "92000401");
    ExpectDownloadMatches(link, "dendro", dAD);
    // Closing and opening the device again, as the presence check's restart does.
    EXPECT_TRUE(link.RestartAdapteru());
    EXPECT_EQ(After(AskOk(link, "#"), "="), "92000401");
    link.CloseCommunication();
    // Status 0 shows the server ended cleanly on SIGINT, not by SIGKILL (-2).
    EXPECT_EQ(server.Stop(), 0);
}

TEST(SimDoors, CliReportsBadScenariosAndPrintsGroundTruth) {
    // stderr is merged into the captured text so error messages can be matched; the result is the
    // exit status, or -1 when popen failed or the command ended abnormally.
    auto run = [](const std::string& args, std::string& out) {
        const std::string cmd = std::string(NUVAR_CLI) + " " + args + " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        char buf[4096];
        out.clear();
        for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        const int st = p ? pclose(p) : -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    };
    std::string out;
    EXPECT_EQ(run("sim --scenario /nonexistent.txt", out), 1);
    EXPECT_THAT(out, HasSubstr("No built-in scenario or readable file"));
    EXPECT_EQ(run("sim --scenario thermo --ground-truth", out), 0);
    TSimBus reference(LoadScenario("thermo"));
    const auto truth = reference.GroundTruth(0, false);
    ASSERT_FALSE(truth.empty());
    // The CLI ends its lines with CR LF; only the first ground-truth line is compared.
    EXPECT_THAT(out, ::testing::StartsWith(truth[0] + "\r\n"));
    EXPECT_EQ(run("sim --list --json", out), 0);
    EXPECT_THAT(out, HasSubstr("\"modechange\""));
}

// A whole download by `nuvar-cli download` through the pseudo-terminal writes the data file that
// `nuvar-cli sim --ground-truth` prints, byte for byte.
TEST(SimDoors, CliDownloadThroughThePseudoTerminalWritesTheGroundTruth) {
    TPtyServer server("modechange");
    ASSERT_THAT(server.Path, ::testing::StartsWith("/dev/"));
    const fs::path dir = fs::path(ScratchPath("sim_doors_cli"));
    // Leftovers from an earlier run are removed first, so the check for exactly one data_ file
    // holds.
    fs::remove_all(dir);
    fs::create_directories(dir / "out");
    // The ini points the CLI at the pseudo-terminal path that the server printed.
    std::ofstream(dir / "nuvar.ini") << "[ADAPTER]\nCOMDEVICE=" << server.Path << "\n";
    const std::string cli = NUVAR_CLI;
    const std::string download = cli + " --ini " + (dir / "nuvar.ini").string() +
                                 " download --adapter com:0 --all --once --wait 30 --save-folder " +
                                 (dir / "out").string() + " > /dev/null 2>&1";
    // Output is thrown away; only the exit status and the written file are checked.
    ASSERT_EQ(std::system(download.c_str()), 0);
    const std::string truth = (dir / "truth.csv").string();
    ASSERT_EQ(std::system((cli + " sim --scenario modechange --ground-truth > " + truth).c_str()),
              0);
    auto slurp = [](const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir / "out"))
        if (e.path().filename().string().rfind("data_", 0) == 0) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    const std::string expected = slurp(truth);
    // A lower bound on size, so two empty or truncated files cannot match each other.
    EXPECT_GT(expected.size(), 10000u);
    EXPECT_EQ(slurp(files[0]), expected);
    EXPECT_EQ(server.Stop(), 0);
    fs::remove_all(dir);
}

} // namespace
