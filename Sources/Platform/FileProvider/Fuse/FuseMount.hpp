#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/FileProvider/Fuse/DriveFilesystem.hpp"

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
// requests (libfuse3 low-level) are answered on a thread of the mount, one
// at a time. Only the mounting user reaches the mount (no allow_other).
// Destroying the mount unmounts it.
class FuseMount {
public:
    struct Options {
        // The name the mount table shows as the source.
        std::string sourceName = "orvel-file-provider";
        // The owner of every entry.
        uid_t owner = 0;
        gid_t group = 0;
        // Detaches the mount from the file system tree, ending the kernel's
        // connection; true when it did. By default runFusermountUnmount.
        std::function<bool(const std::filesystem::path&)> detach;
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

    // Unmounts and waits for the serving thread; later calls do nothing. A
    // program still holding the mount does not keep it waiting: its access
    // ends with ENOTCONN.
    void unmount();

    struct Session;

private:
    std::unique_ptr<Session> session_;
};

// Runs `fusermount3 -u -z <mountPoint>` and waits for it; true when it
// exits 0.
bool runFusermountUnmount(const std::filesystem::path& mountPoint);

// Whether this process can mount: /dev/fuse opens and fusermount3 is on
// the path. The reason when it cannot, empty when it can.
std::string fuseUnavailableReason();

}  // namespace orvel::platform::file_provider::fuse
