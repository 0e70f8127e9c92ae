// Portable or installed: where settings and data go for a program in a given folder.
#include "core/paths.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace nuvar {
namespace {

namespace fs = std::filesystem;

// Each test gets an empty folder under the temp directory, named from the process id and the test
// name so that runs and tests do not collide.
class PathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() /
               ("nuvar_paths_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override {
        std::error_code ec;
        // Gives the owner full rights on bin again, because one test leaves it read and execute
        // only. Errors go to ec because bin may not exist.
        fs::permissions(root / "bin", fs::perms::owner_all, ec);
        fs::remove_all(root, ec);
    }
    fs::path root;
};

// PortableFolder takes the program folder with a trailing slash. Only a share/nuvar beside that
// folder means installed mode.
TEST_F(PathsTest, InstalledLayoutIsInstalledModeEvenWhenWritable) {
    struct TCase {
        const char* what;
        std::vector<std::string> dirs; // created below root
        bool portable;
    };
    const std::vector<TCase> cases = {
        {"a build or portable folder", {"bin"}, true},
        {"beside the installed shared files", {"bin", "share/nuvar"}, false},
        {"another program's shared files do not count", {"bin", "share/other"}, true},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty root, so folders from the previous case do not count.
        fs::remove_all(root);
        for (const auto& d : c.dirs)
            fs::create_directories(root / d);
        EXPECT_EQ(Paths::PortableFolder((root / "bin").string() + "/"), c.portable) << c.what;
    }
}

TEST_F(PathsTest, ReadOnlyFolderIsInstalledMode) {
    // The superuser ignores permission bits, so the folder would still look writable.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
    fs::create_directories(root / "bin");
    fs::permissions(root / "bin", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(Paths::PortableFolder((root / "bin").string() + "/"));
}

// With NUVAR_HOME set, every file resolves under it, absolute names pass through unchanged, and
// the folder is created. The old value is put back at the end.
TEST_F(PathsTest, HomeOverrideHoldsSettingsAndData) {
    const char* before = std::getenv("NUVAR_HOME");
    const std::string saved = before ? before : "";
    setenv("NUVAR_HOME", (root / "home").c_str(), 1);
    const std::string home = (root / "home").string() + "/";
    EXPECT_EQ(Paths::SettingsFile(), home + "nuvar.ini");
    EXPECT_EQ(Paths::FirmwareDir(), home + "fw/");
    EXPECT_EQ(Paths::InAppFolder("calib.txt"), home + "calib.txt");
    EXPECT_EQ(Paths::InAppFolder("/abs/calib.txt"), "/abs/calib.txt");
    EXPECT_TRUE(fs::is_directory(root / "home"));
    if (before)
        setenv("NUVAR_HOME", saved.c_str(), 1);
    else
        unsetenv("NUVAR_HOME");
}

} // namespace
} // namespace nuvar
