/*
 * Finds a folder for the instance socket that only the given user can reach, and checks sockets
 * and socket peers by owner. InstanceFolder prefers XDG_RUNTIME_DIR and otherwise creates
 * <tmp>/nuvar-<uid>; whichever is chosen must pass FolderIsPrivate. Failures return false or an
 * empty string, with the reason written to why when it is given.
 */
#include "app/instance_folder.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace nuvar {

namespace {

bool Fail(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

} // namespace

bool FolderIsPrivate(const std::string& path, uid_t uid, std::string* why) {
    struct stat st {};
    if (path.empty()) return Fail(why, "no folder");
    if (::lstat(path.c_str(), &st) != 0) return Fail(why, path + ": " + std::strerror(errno));
    // lstat does not follow links, so a link is refused even when it points to a private folder.
    if (S_ISLNK(st.st_mode)) return Fail(why, path + " is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return Fail(why, path + " is not a folder");
    if (st.st_uid != uid)
        return Fail(why, path + " belongs to user " + std::to_string(st.st_uid) + ", not to " +
                             std::to_string(uid));
    // Any group or other permission bit refuses the folder: mode 0700 passes, 0750 fails.
    if ((st.st_mode & 077) != 0) return Fail(why, path + " is open to other users");
    return true;
}

std::string InstanceFolder(const char* runtimeDir, const std::string& tmpDir, uid_t uid,
                           std::string* why) {
    std::string runtimeWhy;
    if (runtimeDir && *runtimeDir) {
        if (FolderIsPrivate(runtimeDir, uid, &runtimeWhy)) return runtimeDir;
        // The reason the runtime folder was rejected becomes a prefix for the fallback's reason,
        // so both show up if both fail.
        runtimeWhy = "XDG_RUNTIME_DIR " + runtimeWhy + "; ";
    }
    std::string base = tmpDir.empty() ? std::string("/tmp") : tmpDir;
    // Trailing slashes are dropped, so "/tmp/" gives "/tmp/nuvar-<uid>"; a lone "/" is kept.
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    const std::string own = base + "/nuvar-" + std::to_string(uid);
    // Made by us with no bits for others; a folder that was there is checked like any other.
    if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) {
        Fail(why, runtimeWhy + own + ": " + std::strerror(errno));
        return {};
    }
    std::string ownWhy;
    if (!FolderIsPrivate(own, uid, &ownWhy)) {
        Fail(why, runtimeWhy + ownWhy);
        return {};
    }
    return own;
}

std::string InstanceFolder(std::string* why) {
    const char* tmp = std::getenv("TMPDIR");
    return InstanceFolder(std::getenv("XDG_RUNTIME_DIR"), tmp && *tmp ? tmp : "/tmp", ::getuid(),
                          why);
}

bool SocketIsOwnedBy(const std::string& path, uid_t uid, std::string* why) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Fail(why, path + ": " + std::strerror(errno));
    if (!S_ISSOCK(st.st_mode)) return Fail(why, path + " is not a socket");
    if (st.st_uid != uid)
        return Fail(why, path + " belongs to user " + std::to_string(st.st_uid) + ", not to " +
                             std::to_string(uid));
    return true;
}

std::optional<uid_t> PeerUid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The credentials are those of the process at the other end of the socket; a negative
    // descriptor or a short answer counts as failure.
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return std::nullopt;
    return cred.uid;
}

} // namespace nuvar
