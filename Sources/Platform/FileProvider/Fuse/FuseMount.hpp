#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/FileProvider/Fuse/DriveFilesystem.hpp"
#include "Platform/System/Clock.hpp"

namespace orvel::platform::file_provider::fuse {

// Why a mount could not be made.
class FuseMountError : public std::runtime_error {
public:
    enum class Code { sessionNotCreated, mountFailed };

    FuseMountError(Code code, std::string detail);

    Code code() const noexcept { return code_; }
    static std::string_view codeText(Code code) noexcept;

private:
    Code code_;
};

// A DriveFilesystem mounted through the kernel's FUSE device: the kernel's
// requests (libfuse3 low-level) are answered on threads of the mount, many
// at a time, so that one waiting for the extension holds up no other. Only
// the mounting user reaches the mount (no allow_other), and the kernel holds
// that user to the permission bits the drive shows (default_permissions).
// Destroying the mount unmounts it; when it cannot, the serving threads are
// told to stop and left to end on their own (they keep what they serve
// alive), so destruction never waits.
class FuseMount {
public:
    struct Options {
        // The name the mount table shows as the source.
        std::string sourceName = "orvel-file-provider";
        // The owner of every entry.
        uid_t owner = 0;
        gid_t group = 0;
        // Detaches the mount from the file system tree; true when it did.
        // By default detachMount.
        std::function<bool(const std::filesystem::path&)> detach{};
        // How long unmount() waits, after detaching, for the kernel to end
        // the connection (a program still holding a file or folder of a
        // lazily detached mount keeps it) before it ends the connection
        // itself; by default the system clock.
        std::shared_ptr<system::Clock> clock{};
        std::chrono::milliseconds unmountTimeout{10'000};
        // Mounts through fusermount3 (mountThroughFusermount) also as root,
        // as it always mounts for another user.
        bool throughFusermount = false;
    };

    // Mounts at `mountPoint`, an existing folder, and starts serving.
    // Throws FuseMountError.
    FuseMount(std::shared_ptr<DriveFilesystem> filesystem, std::filesystem::path mountPoint, Options options);
    ~FuseMount();
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

    const std::filesystem::path& mountPoint() const noexcept;

    // Tells the kernel to forget the entries and inodes a change replaced.
    void invalidate(const std::vector<KernelInvalidation>& invalidations);

    // Detaches the mount and waits, up to the unmount timeout, for the
    // serving thread to end on its own. A program still holding the detached
    // mount does not keep it waiting longer: the serving thread is then told
    // to end, and that program's access ends with ENOTCONN. True when the
    // mount is gone and nothing serves it any more (then later calls do
    // nothing and answer true). False when nothing detached it: it is still
    // mounted and still serving.
    bool unmount();

    struct Session;

private:
    // Shared with the serving thread, which outlives the mount when it is
    // destroyed still mounted.
    std::shared_ptr<Session> session_;
};

// Runs `fusermount3 -u -z <mountPoint>` and waits for it; true when it
// exits 0.
bool runFusermountUnmount(const std::filesystem::path& mountPoint);

// runFusermountUnmount, else (as root) a lazy umount2; true when either
// detached the mount.
bool detachMount(const std::filesystem::path& mountPoint);

// Whether this process can mount: /dev/fuse opens and fusermount3 is on
// the path. The reason when it cannot, empty when it can.
std::string fuseUnavailableReason();

}  // namespace orvel::platform::file_provider::fuse
