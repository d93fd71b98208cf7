#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Platform/Files/UniqueFd.hpp"
#include "Platform/System/Environment.hpp"

namespace orvel::platform::file_provider {

// Why the drive host's control socket could not be placed, bound or reached.
class DriveControlSocketError : public std::runtime_error {
public:
    enum class Code {
        // The socket's folder is not a private folder of this user.
        folderRefused,
        // Something that is not a socket lies where the socket goes.
        pathOccupied,
        // A live host already answers on the socket.
        socketInUse,
        // Creating, binding or listening failed.
        socketFailed,
        // Nothing answers on the socket.
        notReachable,
        // The process answering is another user's.
        peerRefused,
    };

    DriveControlSocketError(Code code, std::string detail);

    Code code() const noexcept { return code_; }
    static std::string_view codeText(Code code) noexcept;

private:
    Code code_;
};

// What the socket's place is decided from: the environment, the home folder
// and the user.
struct DriveControlSocketContext {
    system::Environment environment;
    std::filesystem::path home;
    uid_t uid = 0;
};

// The control socket's place:
// - "$XDG_RUNTIME_DIR/orvel-file-provider.sock" when XDG_RUNTIME_DIR names a
//   folder (not a symbolic link) of this user that neither group nor others
//   may write;
// - else "<home>/.orvel-file-provider/control.sock".
struct DriveControlSocketPlace {
    static constexpr std::string_view runtimeFileName = "orvel-file-provider.sock";
    static constexpr std::string_view homeFolderName = ".orvel-file-provider";
    static constexpr std::string_view homeFileName = "control.sock";

    std::filesystem::path path;
    // Whether the socket lies in the home folder's own 0700 folder.
    bool inHomeFolder = false;
};

DriveControlSocketPlace controlSocketPlace(const DriveControlSocketContext& context);

// Checks the home folder's socket folder: a folder (not a symbolic link) of
// `uid` with mode 0700 exactly. With `create`, a missing folder is made
// 0700 first. Throws DriveControlSocketError(folderRefused).
void checkPrivateSocketFolder(const std::filesystem::path& folder, uid_t uid, bool create);

// The user at the other end of a connected Unix socket (SO_PEERCRED), or
// none when the kernel does not say.
std::optional<uid_t> peerUser(int descriptor);
// Whether that user is `uid`: a peer whose user is unknown is refused.
bool peerIsUser(int descriptor, uid_t uid);

// The host's listening socket: the place checked (and the home folder's
// socket folder made 0700), a stale socket nobody answers on removed, a new
// one bound and set to mode 0600 before it listens. Removes its socket file
// when destroyed. Throws DriveControlSocketError.
class DriveControlListener {
public:
    explicit DriveControlListener(const DriveControlSocketContext& context);
    ~DriveControlListener();
    DriveControlListener(const DriveControlListener&) = delete;
    DriveControlListener& operator=(const DriveControlListener&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    int descriptor() const noexcept { return socket_.get(); }

private:
    std::filesystem::path path_;
    files::UniqueFd socket_;
};

// Connects to the host's socket and checks that the process answering is
// this user's. With a time-out, the socket's send and receive time-outs are
// set before connecting, so a host whose queue is full cannot hold the
// connect longer either. Throws DriveControlSocketError (notReachable,
// folderRefused, peerRefused).
files::UniqueFd connectControlSocket(const DriveControlSocketContext& context,
                                     std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace orvel::platform::file_provider
