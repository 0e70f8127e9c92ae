// Where the single-instance socket may live, and whom it may talk to. Another user must neither
// receive our messages nor make us give way to a socket of theirs, so the socket sits in a
// folder only we can enter, and each end checks the uid of the other.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace nuvar {

// Whether path is a real folder (no symbolic link) owned by uid that no one else may enter or
// change (no group or other permission bits). False with the reason in why otherwise.
bool FolderIsPrivate(const std::string& path, uid_t uid, std::string* why = nullptr);

// The folder for our socket: runtimeDir ($XDG_RUNTIME_DIR) when it is set and private to uid;
// otherwise "nuvar-<uid>" below tmpDir, made with mode 0700 when missing and used only when it
// is private to uid (a folder someone else made there is refused, never used). Empty with the
// reason in why when there is no such folder.
std::string InstanceFolder(const char* runtimeDir, const std::string& tmpDir, uid_t uid,
                           std::string* why = nullptr);
// The same for this process: $XDG_RUNTIME_DIR, $TMPDIR (else /tmp) and our uid.
std::string InstanceFolder(std::string* why = nullptr);

// Whether the file at path is a socket owned by uid (not followed when it is a link).
bool SocketIsOwnedBy(const std::string& path, uid_t uid, std::string* why = nullptr);

// The uid of the process at the other end of a connected local socket.
std::optional<uid_t> PeerUid(int fd);

} // namespace nuvar
