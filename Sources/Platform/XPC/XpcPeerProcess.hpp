#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Files/UniqueFd.hpp"
#include "Platform/XPC/XpcConnectionFacts.hpp"

namespace orvel::platform::xpc {

// The process at the other end of a connected socket, pinned when the
// connection was made: its credentials (SO_PEERCRED), its audit session, its
// start time and a pidfd that keeps naming that very process. A pid alone
// can be reused once the process exits; the pidfd and the start time cannot.
class XpcPeerProcess {
public:
    // Reads the peer of `socketFd`. The pidfd comes from SO_PEERPIDFD where
    // the kernel has it; otherwise from pidfd_open, accepted only when the
    // process it names started no later than this call (a process started
    // afterwards cannot be the one that connected). Nothing when the peer is
    // gone or cannot be pinned.
    static std::shared_ptr<const XpcPeerProcess> fromSocket(int socketFd,
                                                            const std::filesystem::path& procRoot = "/proc");

    // The audit session of `pid`: "<procRoot>/<pid>/sessionid" (an unset
    // session, 4294967295, reads as -1), or the POSIX session id when the
    // kernel keeps no audit sessions. Clients and listeners both use this, so
    // both ends compute the same frame context.
    static std::optional<std::int32_t> auditSessionIdentifier(const std::filesystem::path& procRoot, std::int32_t pid);
    // Field 22 of "<procRoot>/<pid>/stat", in clock ticks since boot.
    static std::optional<std::uint64_t> startTime(const std::filesystem::path& procRoot, std::int32_t pid);

    // pid, effective user and group, audit session and start time.
    const XpcConnectionFacts& facts() const noexcept { return facts_; }

    // True while the pid still names the process that connected: the pidfd's
    // process is alive and the pid's start time is the recorded one.
    bool isSameProcess() const;

    // True while the process still runs the executable it ran when pinned:
    // an exec keeps the pid, the start time and the pidfd but replaces the
    // code. Compared by the file behind "<procRoot>/<pid>/exe" (device,
    // inode, size, modification and status-change times, so a file changed
    // in place under the same inode is not the image any more); true when
    // that could not be read at pinning time. The file is looked up through
    // the process's own "<procRoot>/<pid>" directory, held open from
    // pinning: it keeps naming that process, and the lookup, made for every
    // message, walks one name instead of a path.
    bool isSameImage() const;

    // Both of the above, as every message of a pinned peer asks. Where the
    // process's directory is held on procfs and its image was read at
    // pinning, this is one lookup of "exe" through that directory: the kernel
    // resolves it only while the very process the directory names still has
    // its memory (not for a process that has exited, even before it is
    // reaped, nor once it is reaped and its pid given to another), so a file
    // found there that is the pinned image also proves the process alive.
    // Otherwise the pidfd and the image are asked one after the other.
    bool isSamePinnedImage() const;

    // The executable file a process runs: device, inode, size, modification
    // and status-change time.
    struct ImageIdentity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t modificationSeconds = 0;
        std::int64_t modificationNanoseconds = 0;
        std::int64_t changeSeconds = 0;
        std::int64_t changeNanoseconds = 0;
        friend bool operator==(const ImageIdentity&, const ImageIdentity&) = default;
    };
    static std::optional<ImageIdentity> imageIdentity(const std::filesystem::path& procRoot, std::int32_t pid);
    // The identity of the file open on `fd`; nothing when it cannot be read.
    static std::optional<ImageIdentity> imageIdentityOfDescriptor(int fd);

    // `processDirectory`: "<procRoot>/<pid>" opened when the process was
    // pinned, or none (the image is then looked up by its path).
    XpcPeerProcess(XpcConnectionFacts facts, files::UniqueFd pidfd, std::filesystem::path procRoot,
                   std::optional<ImageIdentity> image = std::nullopt, files::UniqueFd processDirectory = {});

private:
    XpcConnectionFacts facts_;
    files::UniqueFd pidfd_;
    std::filesystem::path procRoot_;
    std::optional<ImageIdentity> image_;
    files::UniqueFd processDirectory_;
    bool directoryOnProc_ = false;  // processDirectory_ is a procfs directory
    std::string imagePath_;  // "<procRoot>/<pid>/exe", built once, for a peer without its directory
};

}  // namespace orvel::platform::xpc
