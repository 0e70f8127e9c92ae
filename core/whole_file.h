// Files are whole or absent. Every file we write is written under a temporary name in its own
// folder, flushed to disk and only then renamed to its name, so that a kill, a full disk or a
// failed write never leaves a cut file where a reader looks. New files are created with mode
// 0666 and the umask decides; a file that is replaced keeps its mode, so writing never widens
// who may read it.
//
// Files that several processes update (read, change, write) are changed under TFileLock.
// Threads: an object belongs to the thread that made it; nothing is shared between objects.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace nuvar {

// A write that failed; the text names the file and the system's reason.
struct EFileWrite : std::runtime_error {
    EFileWrite(const std::string& text, int err) : std::runtime_error(text), fErrno(err) {}
    int fErrno;
};

class TWholeFile {
public:
    // Opens the temporary file beside path; throws EFileWrite when it cannot be made. A path
    // that is a symbolic link names the file the link points at.
    explicit TWholeFile(const std::string& path);
    // Removes the temporary file unless it was committed.
    ~TWholeFile();
    TWholeFile(const TWholeFile&) = delete;
    TWholeFile& operator=(const TWholeFile&) = delete;

    // The final name (a link resolved).
    const std::string& Path() const { return fPath; }
    // For writers that open a file by name (pictures): they write into the temporary file,
    // which already exists with its final mode.
    const std::string& TempPath() const { return fTemp; }

    // Appends to the temporary file; throws EFileWrite.
    void Write(std::string_view data);
    // Syncs the temporary file and renames it over the final name; throws EFileWrite.
    void Commit();
    // As Commit, but a file that exists under the final name is left alone: false then, and
    // the temporary file is removed.
    bool CommitNew();
    // Removes the temporary file now.
    void Discard();

private:
    void Sync();
    [[noreturn]] void Fail(const char* what, int err);

    std::string fPath;
    std::string fTemp;
    int fFd = -1;
    bool fDone = false;
};

// The whole content replaces the file (or makes it); throws EFileWrite.
void WriteWholeFile(const std::string& path, std::string_view content);
// A new file with the whole content; false (nothing written) when the name is taken.
bool WriteNewWholeFile(const std::string& path, std::string_view content);

// An exclusive lock (flock) on a file that is replaced by rename or removed while it is held.
// The lock is taken on the file that the name names once the lock is held: when another
// process replaced or removed it meanwhile, the new file is locked instead. A file that does
// not exist is created empty (mode 0666 under the umask) to carry the lock; readers take an
// empty file for a missing one. Blocks until the lock is held; throws EFileWrite when the file
// cannot be opened.
class TFileLock {
public:
    explicit TFileLock(const std::string& path);
    ~TFileLock();
    TFileLock(const TFileLock&) = delete;
    TFileLock& operator=(const TFileLock&) = delete;

private:
    int fFd = -1;
};

} // namespace nuvar
