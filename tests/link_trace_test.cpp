// A system call of the link that fails leaves a line in the developer trace with the call, the
// device or library, and the system's own text: open, ioctl, flock, write, dlopen and dlsym.
#include "core/trace.h"
#include "link/d2xx_library.h"
#include "link/vcp.h"
#include "trace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace nuvar {
namespace {

namespace fs = std::filesystem;

// The library path points nowhere, so the link cannot load the D2XX library and works through the
// serial device named by path, as the serial tests do.
TLinkConfig Device(const std::string& path) {
    TLinkConfig c;
    c.D2xxLibrary = "/nonexistent/libftd2xx.so";
    c.ComDevice = path;
    return c;
}

// Opens the link; false when it refused.
bool Open(TVCP& link) {
    // StartCommunication refuses in two ways, by returning false or by throwing ELinkError, as a
    // port that cannot be opened does; both count as refused here.
    try {
        return link.StartCommunication();
    } catch (const ELinkError&) {
        return false;
    }
}

class LinkTrace : public ::testing::Test {
protected:
    // Each test gets its own directory holding a regular file named plain, and a pseudo-terminal
    // whose slave path is pty; the master end plays the adapter side.
    void SetUp() override {
        ::unsetenv("NUVAR_D2XX_LIBRARY");
        // The process id in the name keeps runs of the suite in separate processes from sharing
        // one directory.
        dir = fs::temp_directory_path() / ("nuvar-link-trace-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::ofstream(dir / "plain") << "not a terminal";
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        // The slave side cannot be opened until grantpt and unlockpt have both succeeded on the
        // master.
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        pty = ::ptsname(master);
    }
    void TearDown() override {
        // The trace target is cleared before the directory holding its file is removed; master may
        // already be -1 when a case closed it itself.
        SetTraceTarget("");
        if (master >= 0) ::close(master);
        fs::remove_all(dir);
    }
    fs::path dir;
    int master = -1;
    std::string pty;
};

TEST_F(LinkTrace, FailedSystemCallsAreTracedWithTheSystemsText) {
    struct TCase {
        const char* what;
        std::function<void()> run;
        std::string line;
    };
    // Nothing ever creates tty0, so opening it fails at open; plain exists but is not a terminal,
    // so it gets past open and fails at the exclusive-use ioctl.
    const std::string missing = (dir / "tty0").string(), plain = (dir / "plain").string();
    const TCase cases[] = {
        {"no such device",
         [&] {
             TVCP link(Device(missing));
             EXPECT_FALSE(Open(link));
         },
         "open " + missing + ": No such file or directory"},
        {"a file that is no terminal",
         [&] {
             TVCP link(Device(plain));
             EXPECT_FALSE(Open(link));
         },
         "ioctl TIOCEXCL " + plain + ": Inappropriate ioctl for device"},
        {"a port another link holds",
         [&] {
             // Both links name the same pty, and the first keeps it open while the second tries,
             // so the second's lock fails at once instead of waiting.
             TVCP first(Device(pty)), second(Device(pty));
             ASSERT_TRUE(Open(first));
             EXPECT_FALSE(Open(second));
         },
         "flock " + pty + ": Resource temporarily unavailable"},
        {"the adapter side gone",
         [&] {
             TVCP link(Device(pty));
             ASSERT_TRUE(Open(link));
             ::close(master);
             master = -1;
             uint8_t b[4] = {};
             uint32_t n = 0;
             EXPECT_NE(link.WriteBytes(b, sizeof b, n), stOK);
         },
         "write " + pty + ": Input/output error"},
        {"no D2XX library",
         [] { EXPECT_FALSE(TD2xxLibrary::For("/nonexistent/libftd2xx.so").Load()); },
         "dlopen /nonexistent/libftd2xx.so: /nonexistent/libftd2xx.so: cannot open shared "
         "object file: No such file or directory"},
        {"a library without the entry point",
         [] { EXPECT_EQ(TD2xxLibrary::For("libc.so.6").Entry(TD2xxLibrary::eOpenEx), nullptr); },
         "dlsym FT_OpenEx in libc.so.6: "},
    };
    // Before each case the target is dropped and the file deleted, then reopened, so each case's
    // file holds only its own lines and a line from an earlier case cannot pass.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetTraceTarget("");
        fs::remove(dir / "trace.log");
        ASSERT_TRUE(SetTraceTarget((dir / "trace.log").string()));
        c.run();
        const std::string trace = TraceFileText(dir / "trace.log");
        // The dlsym line is matched only up to its colon; the text after it is checked after the
        // loop, on the file the last case left.
        EXPECT_NE(trace.find("Z link   " + c.line), std::string::npos) << trace;
    }
    // The dlsym line carries dlerror's text.
    EXPECT_NE(TraceFileText(dir / "trace.log").find("undefined symbol: FT_OpenEx"),
              std::string::npos);
}

} // namespace
} // namespace nuvar
