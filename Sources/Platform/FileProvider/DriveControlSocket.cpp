/*
 * Decides where the control socket lives and builds both of its ends: the listener that a host
 * holds and the connection that a client opens. Both ends get their path from controlSocketPlace,
 * so they meet only if their contexts lead to the same place. Folder ownership and mode are
 * checked before the path is used, and the user at the other end is checked on the connected
 * socket. Failures are thrown as DriveControlSocketError, with a code that tells a missing host
 * from a refused folder or peer.
 */
#include "Platform/FileProvider/DriveControlSocket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace orvel::platform::file_provider {
namespace {

std::string errnoText(int error) { return std::strerror(error); }

// Keeps the permission, set-id and sticky bits and drops the file type, so a folder of mode 0755
// prints as "0755". Four digits and the terminator fit the buffer.
std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The caller picks the code for a path that is too long: the listener reports socketFailed, a
// client notReachable.
sockaddr_un socketAddress(const std::filesystem::path& path, DriveControlSocketError::Code code) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // A length equal to the array's size is refused as well, because the terminating null copied
    // below needs the last byte.
    if (text.size() >= sizeof address.sun_path) {
        throw DriveControlSocketError(code, path.string() + ": path too long for a socket");
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

files::UniqueFd newSocket() {
    files::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
        throw DriveControlSocketError(DriveControlSocketError::Code::socketFailed, "socket: " + errnoText(errno));
    }
    return socket;
}

// 0 when connected, else the errno of connect.
int tryConnect(int socket, const sockaddr_un& address) {
    // Only an interruption by a signal is retried; every other error goes back to the caller,
    // which reads meaning into it.
    for (;;) {
        if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

// Removes a socket left by a host that ended without removing it: only a
// socket, and only when nothing answers on it.
void removeStaleSocket(const std::filesystem::path& path, const sockaddr_un& address) {
    // lstat does not follow links, so a symbolic link at the path is reported as pathOccupied even
    // when it leads to a socket.
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return;
        throw DriveControlSocketError(DriveControlSocketError::Code::socketFailed, path.string() + ": " + errnoText(errno));
    }
    if (!S_ISSOCK(info.st_mode)) {
        throw DriveControlSocketError(DriveControlSocketError::Code::pathOccupied, path.string() + " is not a socket");
    }
    // A file's presence does not tell whether a host still listens, so a connection is tried.
    // Success means a live host, and its socket is left alone.
    const auto probe = newSocket();
    const int error = tryConnect(probe.get(), address);
    if (error == 0) {
        throw DriveControlSocketError(DriveControlSocketError::Code::socketInUse, path.string());
    }
    // Only a refused connection shows that nobody listens behind the file. After any other error
    // the file stays in place.
    if (error != ECONNREFUSED) {
        throw DriveControlSocketError(DriveControlSocketError::Code::socketFailed,
                                      path.string() + ": " + errnoText(error));
    }
    // A file that vanished in the meantime is fine, since the path is free either way.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw DriveControlSocketError(DriveControlSocketError::Code::socketFailed,
                                      "removing " + path.string() + ": " + errnoText(errno));
    }
}

}  // namespace

// Joins the code's text and the detail with a colon, or gives the text alone when the detail is
// empty.
DriveControlSocketError::DriveControlSocketError(Code code, std::string detail)
    : std::runtime_error(std::string(codeText(code)) + (detail.empty() ? "" : ": " + detail)), code_(code) {}

std::string_view DriveControlSocketError::codeText(Code code) noexcept {
    switch (code) {
        case Code::folderRefused: return "the control socket's folder is not a private folder of this user";
        case Code::pathOccupied: return "something other than a socket is where the control socket goes";
        case Code::socketInUse: return "another drive host answers on the control socket";
        case Code::socketFailed: return "the control socket could not be set up";
        case Code::notReachable: return "no drive host answers on the control socket";
        case Code::peerRefused: return "the control socket's peer is another user's process";
    }
    // Reached only by a value outside the enumerators.
    return "the control socket could not be set up";
}

// Prefers the runtime folder and falls back to one under the home. The second member of the result
// tells callers whether they must still run checkPrivateSocketFolder; the runtime folder has had
// its checks here.
DriveControlSocketPlace controlSocketPlace(const DriveControlSocketContext& context) {
    if (const auto runtime = context.environment.nonEmpty("XDG_RUNTIME_DIR")) {
        const std::filesystem::path folder(*runtime);
        // The runtime folder must be an absolute path to a real directory of this user that
        // neither group nor others can write to. Mode 0755 passes; 0775 fails and leads to the
        // home folder without an error.
        struct stat info{};
        if (folder.is_absolute() && ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
            info.st_uid == context.uid && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
            return {folder / DriveControlSocketPlace::runtimeFileName, false};
        }
    }
    return {context.home / DriveControlSocketPlace::homeFolderName / DriveControlSocketPlace::homeFileName, true};
}

void checkPrivateSocketFolder(const std::filesystem::path& folder, uid_t uid, bool create) {
    // A failed mkdir is not an error yet: the folder may exist already, and the checks below judge
    // whatever is there. An existing folder's mode is never changed.
    if (create && ::mkdir(folder.c_str(), 0700) == 0) {
        // The umask may have taken bits away, never added any.
        ::chmod(folder.c_str(), 0700);
    }
    struct stat info{};
    if (::lstat(folder.c_str(), &info) != 0) {
        // Saved first, because building the message may change errno.
        const int error = errno;
        // A client that finds no folder reports notReachable, as no host has made one. For a
        // listener the same error means the folder could not be created.
        throw DriveControlSocketError(error == ENOENT && !create ? DriveControlSocketError::Code::notReachable
                                                                 : DriveControlSocketError::Code::folderRefused,
                                      folder.string() + ": " + errnoText(error));
    }
    if (!S_ISDIR(info.st_mode)) {
        throw DriveControlSocketError(DriveControlSocketError::Code::folderRefused, folder.string() + " is not a folder");
    }
    if (info.st_uid != uid) {
        throw DriveControlSocketError(DriveControlSocketError::Code::folderRefused,
                                      folder.string() + " belongs to user " + std::to_string(info.st_uid));
    }
    // The mode must match exactly, so a stricter 0500 or an added sticky bit is refused too.
    if ((info.st_mode & 07777) != 0700) {
        throw DriveControlSocketError(DriveControlSocketError::Code::folderRefused,
                                      folder.string() + " has mode " + octal(info.st_mode));
    }
}

// Asks the kernel who is at the other end, so the answer does not depend on anything the peer
// sends. Empty when the kernel gives no full answer.
std::optional<uid_t> peerUser(int descriptor) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials) {
        return std::nullopt;
    }
    return credentials.uid;
}

// A peer whose user cannot be read counts as another user.
bool peerIsUser(int descriptor, uid_t uid) {
    const auto peer = peerUser(descriptor);
    return peer.has_value() && *peer == uid;
}

// The order matters: the folder is checked before anything in it is touched, and a stale socket is
// removed before bind, which fails on an existing file.
DriveControlListener::DriveControlListener(const DriveControlSocketContext& context) {
    const auto place = controlSocketPlace(context);
    if (place.inHomeFolder) checkPrivateSocketFolder(place.path.parent_path(), context.uid, true);
    const auto address = socketAddress(place.path, DriveControlSocketError::Code::socketFailed);
    removeStaleSocket(place.path, address);
    auto socket = newSocket();
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw DriveControlSocketError(DriveControlSocketError::Code::socketFailed,
                                      "bind " + place.path.string() + ": " + errnoText(errno));
    }
    // Nobody can connect before listen: the mode is 0600 before anyone can.
    if (::chmod(place.path.c_str(), 0600) != 0 || ::listen(socket.get(), 16) != 0) {
        // Kept because unlink may overwrite errno. The file is removed here since the destructor
        // does not run for a constructor that throws.
        const int error = errno;
        ::unlink(place.path.c_str());
        throw DriveControlSocketError(DriveControlSocketError::Code::socketFailed,
                                      place.path.string() + ": " + errnoText(error));
    }
    path_ = place.path;
    socket_ = std::move(socket);
}

DriveControlListener::~DriveControlListener() {
    // Runs before the member closes the socket, so the path is gone by the time listening ends.
    if (socket_.valid()) ::unlink(path_.c_str());
}

// The client's end: it never creates the folder, and returns a socket connected to a host of the
// same user. Without a timeout, connecting and later reads and writes may wait indefinitely.
files::UniqueFd connectControlSocket(const DriveControlSocketContext& context,
                                     std::optional<std::chrono::milliseconds> timeout) {
    const auto place = controlSocketPlace(context);
    if (place.inHomeFolder) checkPrivateSocketFolder(place.path.parent_path(), context.uid, false);
    const auto address = socketAddress(place.path, DriveControlSocketError::Code::notReachable);
    auto socket = newSocket();
    if (timeout) {
        // Going through microseconds gives both parts by division: 2500 ms is 2500000 us, hence 2
        // s and 500000 us.
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(*timeout).count();
        timeval limit{};
        limit.tv_sec = static_cast<time_t>(micros / 1'000'000);
        limit.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
        // A connect waiting for room in the host's queue waits as long as
        // a send may.
        ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    if (const int error = tryConnect(socket.get(), address); error != 0) {
        throw DriveControlSocketError(DriveControlSocketError::Code::notReachable,
                                      place.path.string() + ": " + errnoText(error));
    }
    // Checked before the socket is handed out, so no request is written to another user's process.
    if (!peerIsUser(socket.get(), context.uid)) {
        throw DriveControlSocketError(DriveControlSocketError::Code::peerRefused, place.path.string());
    }
    return socket;
}

}  // namespace orvel::platform::file_provider
