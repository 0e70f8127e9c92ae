// Files whole or absent: a write that fails or is killed leaves nothing under the final name
// (or the previous content), modes follow the umask and never widen, and a file several
// processes update under TFileLock loses no change.
#include "core/whole_file.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace nuvar {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

unsigned ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// Names in the folder, so that a left temporary file shows.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Runs body in a child process; its exit status.
int InChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int rc = 99;
        try {
            rc = body();
        } catch (...) {
            rc = 98;
        }
        ::_exit(rc);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A disk that fills after `bytes`: writes beyond it fail (EFBIG) instead of raising a signal.
void LimitFileSize(rlim_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit r{bytes, bytes};
    ::setrlimit(RLIMIT_FSIZE, &r);
}

class WholeFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/nuvar_whole_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        oldMask = ::umask(022);
    }
    void TearDown() override {
        ::umask(oldMask);
        fs::remove_all(dir);
    }
    std::string dir;
    mode_t oldMask = 022;
};

TEST_F(WholeFile, FailedOrAbandonedWriteLeavesNothingUnderTheName) {
    const std::string path = dir + "/data_1.csv";
    const std::string old = dir + "/old.csv";
    WriteWholeFile(old, "previous\r\n");
    const std::string big(64 * 1024, 'x');

    struct Case {
        const char* name;
        std::string target;
        std::function<void(const std::string&)> write;
    };
    const std::vector<Case> cases = {
        // The writer stops half way (an exception, as a kill would stop it).
        {"abandoned new", path,
         [&](const std::string& p) {
             TWholeFile f(p);
             f.Write(big);
             throw std::runtime_error("stopped");
         }},
        {"abandoned replace", old,
         [&](const std::string& p) {
             TWholeFile f(p);
             f.Write(big);
             throw std::runtime_error("stopped");
         }},
        // The disk fills after 1000 bytes.
        {"full disk new", path, [&](const std::string& p) { WriteWholeFile(p, big); }},
        {"full disk replace", old, [&](const std::string& p) { WriteWholeFile(p, big); }},
        {"full disk create-new", path,
         [&](const std::string& p) { (void)WriteNewWholeFile(p, big); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int rc = InChild([&] {
            LimitFileSize(1000);
            try {
                c.write(c.target);
            } catch (const EFileWrite& e) {
                return e.fErrno == EFBIG ? 3 : 4;
            } catch (const std::runtime_error&) {
                return 2;
            }
            return 0;
        });
        EXPECT_TRUE(rc == 2 || rc == 3) << rc;
        EXPECT_EQ(Names(dir), std::vector<std::string>{"old.csv"});
        EXPECT_EQ(Slurp(old), "previous\r\n");
    }
}

TEST_F(WholeFile, KilledWriterLeavesNoFileUnderTheName) {
    const std::string path = dir + "/data_2.csv";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        TWholeFile f(path);
        f.Write("0;2024.04.02 14:45;4;21.5;22;-3.0625;1234;202;0;\r\n1;2024.04.02 15:");
        (void)!::write(ready[1], "x", 1);
        ::pause(); // killed here, half a line written
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_FALSE(fs::exists(path));
    // What the kill leaves is a hidden temporary file, never a data file.
    for (const auto& name : Names(dir)) {
        EXPECT_EQ(name.front(), '.') << name;
        EXPECT_TRUE(name.ends_with(".tmp")) << name;
    }
}

TEST_F(WholeFile, CreateNewLeavesATakenNameAlone) {
    const std::string path = dir + "/data_3.csv";
    EXPECT_TRUE(WriteNewWholeFile(path, "first\r\n"));
    EXPECT_FALSE(WriteNewWholeFile(path, "second\r\n"));
    // Taken between the choice of the name and the rename.
    TWholeFile late(dir + "/data_4.csv");
    late.Write("late\r\n");
    WriteWholeFile(dir + "/data_4.csv", "other\r\n");
    EXPECT_FALSE(late.CommitNew());
    EXPECT_EQ(Slurp(path), "first\r\n");
    EXPECT_EQ(Slurp(dir + "/data_4.csv"), "other\r\n");
    EXPECT_EQ(Names(dir), (std::vector<std::string>{"data_3.csv", "data_4.csv"}));
}

TEST_F(WholeFile, NewFilesFollowTheUmaskAndReplacedFilesKeepTheirMode) {
    struct Case {
        mode_t umask;
        int existing; // mode of a file that is replaced; -1: a new file
        unsigned expected;
    };
    const Case cases[] = {
        {077, -1, 0600},
        {022, -1, 0644},
        {002, -1, 0664},
        // Never widened by a looser umask, nor changed by a stricter one.
        {022, 0600, 0600},
        {000, 0640, 0640},
        {077, 0664, 0664},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "umask " << std::oct << c.umask << " existing " << c.existing);
        const std::string path = dir + "/f" + std::to_string(n++) + ".csv";
        if (c.existing >= 0) {
            WriteWholeFile(path, "old");
            ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.existing)), 0);
        }
        ::umask(c.umask);
        WriteWholeFile(path, "new");
        ::umask(022);
        EXPECT_EQ(ModeOf(path), c.expected);
        EXPECT_EQ(Slurp(path), "new");
    }
}

TEST_F(WholeFile, ALinkStaysALinkAndItsFileIsReplaced) {
    fs::create_directory(dir + "/real");
    WriteWholeFile(dir + "/real/settings.ini", "old");
    fs::create_symlink("real/settings.ini", dir + "/settings.ini");
    WriteWholeFile(dir + "/settings.ini", "new");
    EXPECT_TRUE(fs::is_symlink(dir + "/settings.ini"));
    EXPECT_EQ(Slurp(dir + "/real/settings.ini"), "new");
}

TEST_F(WholeFile, PictureWritersWriteIntoTheTemporaryName) {
    const std::string path = dir + "/pic.bmp";
    {
        TWholeFile f(path);
        std::ofstream(f.TempPath(), std::ios::binary) << "BM....";
        EXPECT_FALSE(fs::exists(path));
        f.Commit();
    }
    EXPECT_EQ(Slurp(path), "BM....");
    EXPECT_EQ(Names(dir), std::vector<std::string>{"pic.bmp"});
}

// A counter file: read, add one, write whole, all under the lock.
void Increment(const std::string& path) {
    TFileLock lock(path);
    const std::string text = Slurp(path);
    const int v = text.empty() ? 0 : std::stoi(text);
    WriteWholeFile(path, std::to_string(v + 1));
}

TEST_F(WholeFile, LockedUpdatesFromThreadsAndProcessesLoseNothing) {
    const std::string path = dir + "/counter.txt";
    constexpr int kEach = 40;
    std::vector<pid_t> children;
    for (int p = 0; p < 3; ++p) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (int i = 0; i < kEach; ++i)
                Increment(path);
            ::_exit(0);
        }
        children.push_back(pid);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i)
                Increment(path);
        });
    for (auto& t : threads)
        t.join();
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(Slurp(path), std::to_string(6 * kEach));
    EXPECT_EQ(Names(dir), std::vector<std::string>{"counter.txt"});
}

} // namespace
} // namespace nuvar
