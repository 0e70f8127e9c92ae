#include "core/whole_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvar {

namespace fs = std::filesystem;

namespace {

std::atomic<unsigned> gTempCounter{0};

// A link is followed, so that the file it points at is replaced and the link stays.
std::string ResolveLink(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    fs::path target = fs::weakly_canonical(fs::path(path), ec);
    return ec ? path : target.string();
}

// The temporary name starts with a dot and ends in ".tmp": neither a file list nor a scan for
// "data_*.csv" picks it up, and one left by a kill is easy to tell.
std::string TempNameFor(const std::string& path, unsigned n) {
    const fs::path p(path);
    std::string base = p.filename().string();
    // Room for the suffix within the usual limit of 255 bytes for a name.
    if (base.size() > 200) base.resize(200);
    const std::string name =
        "." + base + "." + std::to_string(::getpid()) + "_" + std::to_string(n) + ".tmp";
    return p.has_parent_path() ? (p.parent_path() / name).string() : name;
}

void CloseQuietly(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

} // namespace

TWholeFile::TWholeFile(const std::string& path) : fPath(ResolveLink(path)) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        fTemp = TempNameFor(fPath, gTempCounter.fetch_add(1));
        // 0666: the umask decides who may read a new file.
        fFd = ::open(fTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fFd >= 0 || errno != EEXIST) break;
    }
    if (fFd < 0) {
        const int err = errno;
        fDone = true;
        throw EFileWrite("Cannot write file " + fPath + ": " + std::strerror(err), err);
    }
    // A file that is replaced keeps its mode: never wider than its owner chose.
    struct stat old {};
    if (::stat(fPath.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        (void)::fchmod(fFd, old.st_mode & 07777);
}

TWholeFile::~TWholeFile() {
    if (!fDone) Discard();
}

void TWholeFile::Fail(const char* what, int err) {
    Discard();
    throw EFileWrite(std::string(what) + " " + fPath + ": " + std::strerror(err), err);
}

void TWholeFile::Write(std::string_view data) {
    if (fFd < 0) Fail("Cannot write file", EBADF);
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fFd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail("Cannot write file", errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void TWholeFile::Sync() {
    if (fFd < 0) Fail("Cannot write file", EBADF);
    // On disk before it takes the name: after a crash the name holds the old or the new file.
    int err = ::fsync(fFd) == 0 ? 0 : errno;
    if (err == EINVAL || err == EROFS)
        err = 0; // a file system that cannot sync: nothing to wait for
    // Some file systems report a full disk or a lost server only at close.
    if (::close(fFd) != 0 && err == 0) err = errno;
    fFd = -1;
    if (err != 0) Fail("Cannot write file", err);
}

void TWholeFile::Commit() {
    Sync();
    if (::rename(fTemp.c_str(), fPath.c_str()) != 0) Fail("Cannot write file", errno);
    fDone = true;
}

bool TWholeFile::CommitNew() {
    Sync();
    // The name is taken only when it is still free; another process may have taken it since
    // the caller chose it.
    if (::renameat2(AT_FDCWD, fTemp.c_str(), AT_FDCWD, fPath.c_str(), RENAME_NOREPLACE) == 0) {
        fDone = true;
        return true;
    }
    int err = errno;
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
        // A file system without the no-replace rename: a hard link fails on a taken name.
        if (::link(fTemp.c_str(), fPath.c_str()) == 0) {
            Discard();
            return true;
        }
        err = errno;
        if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EXDEV) {
            // Nor hard links (FAT): a check before the rename is the best left.
            struct stat st {};
            if (::lstat(fPath.c_str(), &st) == 0)
                err = EEXIST;
            else if (::rename(fTemp.c_str(), fPath.c_str()) == 0) {
                fDone = true;
                return true;
            } else
                err = errno;
        }
    }
    if (err == EEXIST) {
        Discard();
        return false;
    }
    Fail("Cannot write file", err);
}

void TWholeFile::Discard() {
    CloseQuietly(fFd);
    if (!fTemp.empty()) ::unlink(fTemp.c_str());
    fDone = true;
}

void WriteWholeFile(const std::string& path, std::string_view content) {
    TWholeFile f(path);
    f.Write(content);
    f.Commit();
}

bool WriteNewWholeFile(const std::string& path, std::string_view content) {
    // A name that is taken is not written at all.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return false;
    TWholeFile f(path);
    f.Write(content);
    return f.CommitNew();
}

// --- TFileLock ------------------------------------------------------------------------------

TFileLock::TFileLock(const std::string& path) {
    for (;;) {
        fFd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fFd < 0) {
            const int err = errno;
            throw EFileWrite("Cannot lock file " + path + ": " + std::strerror(err), err);
        }
        int r;
        do
            r = ::flock(fFd, LOCK_EX);
        while (r != 0 && errno == EINTR);
        if (r != 0) {
            const int err = errno;
            CloseQuietly(fFd);
            throw EFileWrite("Cannot lock file " + path + ": " + std::strerror(err), err);
        }
        // The holder before us may have replaced or removed the file: lock what the name holds.
        struct stat held {
        }, named{};
        if (::fstat(fFd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            return;
        CloseQuietly(fFd);
    }
}

TFileLock::~TFileLock() {
    CloseQuietly(fFd); // closing drops the lock
}

} // namespace nuvar
