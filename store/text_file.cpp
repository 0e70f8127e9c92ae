/*
 * Reads a text file into lines and writes text files whole, turning each failure into an
 * EStoreError that carries the path and the system's reason. Reading uses POSIX open, fstat and
 * read and reports a missing file as false instead of throwing. The two writers hand the work to
 * the whole-file routines and only rewrap their EFileWrite as EStoreError.
 */
#include "store/text_file.h"

#include "core/whole_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvar {

namespace {

std::string Reason(int err) {
    return std::strerror(err);
}

// Marked noreturn, so callers need no return statement after a call to it.
[[noreturn]] void Fail(const char* what, const std::string& path, int err) {
    throw EStoreError(std::string(what) + " " + path + ": " + Reason(err));
}

} // namespace

std::string JoinLinesCrLf(const std::vector<std::string>& lines) {
    size_t size = 0;
    // Each line counts two extra bytes for its CR LF, so one reserve covers the result: {"ab", ""}
    // gives 4 + 2 = 6 bytes, "ab\r\n\r\n". An empty vector gives an empty string.
    for (const auto& l : lines)
        size += l.size() + 2;
    std::string out;
    out.reserve(size);
    for (const auto& l : lines) {
        out += l;
        out += "\r\n";
    }
    return out;
}

bool ReadTextLines(const std::string& path, std::vector<std::string>& lines) {
    lines.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file counts as absent. Any other open error, such as EACCES, throws.
        if (errno == ENOENT) return false;
        Fail("Cannot open file", path, errno);
    }
    struct stat st {};
    // A failed fstat is not fatal: st stays zeroed and the reserve below is skipped. A directory
    // can be opened read-only on POSIX, so it is refused here.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        Fail("Cannot read file", path, EISDIR);
    }
    std::string data;
    if (st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // An interrupted read is retried, not reported.
            if (errno == EINTR) continue;
            // errno is saved before close, which may change it.
            int err = errno;
            ::close(fd);
            Fail("Cannot read file", path, err);
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);

    // "a\r\nb\n\nc" gives "a", "b", "" and "c". A final "\n" moves start to data.size() and ends
    // the loop, so it adds no empty line. Only a CR right before the split point is dropped; other
    // CRs stay.
    size_t start = 0;
    while (start < data.size()) {
        size_t end = data.find('\n', start);
        size_t next = end == std::string::npos ? data.size() : end + 1;
        if (end == std::string::npos) end = data.size();
        size_t len = end - start;
        if (len > 0 && data[end - 1] == '\r') --len;
        lines.emplace_back(data, start, len);
        start = next;
    }
    return true;
}

bool WriteNewTextFile(const std::string& path, std::string_view content) {
    try {
        return WriteNewWholeFile(path, content);
    } catch (const EFileWrite& e) {
        throw EStoreError(e.what());
    }
}

void ReplaceTextFile(const std::string& path, std::string_view content) {
    try {
        WriteWholeFile(path, content);
    } catch (const EFileWrite& e) {
        throw EStoreError(e.what());
    }
}

} // namespace nuvar
