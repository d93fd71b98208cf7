#pragma once

#include <sys/statvfs.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/FileProvider/FileProviderItem.hpp"
#include "Platform/FileProvider/ReplicatedExtension.hpp"
#include "Platform/FileProvider/Fuse/HostFileStore.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/System/Clock.hpp"

namespace orvel::platform::file_provider::fuse {

// What the kernel is told of an entry.
struct EntryAttributes {
    std::uint64_t inode = 0;
    bool isFolder = false;
    std::uint64_t size = 0;
    // The permission bits (0755/0555 for a folder, 0644/0444 for a file:
    // without the writing capability nobody may write).
    std::uint32_t permissions = 0;
    std::int64_t modifiedMillis = 0;
};

struct DirectoryEntry {
    std::string name;
    EntryAttributes attributes;
};

// An answer to a kernel request: a positive errno, or 0 and the value.
template <class T>
struct HostReply {
    int error = 0;
    T value{};

    bool ok() const noexcept { return error == 0; }
    static HostReply failure(int error) { return HostReply{error, T{}}; }
};

// A kernel entry (or inode, when name is empty) to forget after a change.
struct KernelInvalidation {
    std::uint64_t parentInode = 0;
    std::string name;
    std::uint64_t inode = 0;

    friend bool operator==(const KernelInvalidation&, const KernelInvalidation&) = default;
};

// An open file of the host.
struct OpenedFile {
    std::uint64_t handle = 0;
    EntryAttributes attributes;
};

// The drive as the kernel sees it, over one replicated extension: inodes
// and names kept in a cache that the extension's enumerators fill (each
// folder listed from its initial page to the last on first use), content
// fetched at the cached version on first open, and every change the kernel
// asks for turned into the extension's create, modify or delete call.
//
// Each extension call is awaited until its completion or the deadline on the
// injected monotonic clock (then EIO); a completion arriving later is
// ignored, except the answer to a sent file: an acceptance is recorded (the
// extension's identifier and version), and until that answer comes the file
// is not sent again. A modification goes out at the version its written copy
// was made from, so a newer version seen since is a conflict, never
// overwritten; a file with unsent changes that is removed elsewhere stays, to
// be created again. Names that are not UTF-8 are EINVAL without a call; the errno of
// an extension error comes from hostErrno(). Content files live in the
// HostFileStore. Thread-safe: the state's lock is never held across a call
// to the extension.
class DriveFilesystem {
public:
    static constexpr std::uint64_t rootInode = 1;
    // The longest name the drive takes, in bytes, as every Linux file
    // system: a longer one is ENAMETOOLONG.
    static constexpr std::size_t maximumNameBytes = 255;

    struct Options {
        // How long one extension call may take before the kernel gets EIO.
        std::chrono::milliseconds callTimeout{30'000};
        uid_t owner = 0;
        gid_t group = 0;
        // Where the host says what the kernel cannot be told: a written file
        // that could not be sent when it was closed (it stays unsent), an
        // answer that came after its deadline. Nothing is logged without one.
        std::optional<platform::log::Logger> logger{};
    };

    DriveFilesystem(std::shared_ptr<ReplicatedExtension> extension, std::shared_ptr<system::Clock> clock,
                    std::shared_ptr<HostFileStore> files, Options options);
    ~DriveFilesystem();
    DriveFilesystem(const DriveFilesystem&) = delete;
    DriveFilesystem& operator=(const DriveFilesystem&) = delete;

    // Reads the root item and lists the working set to its last page, taking
    // the sync anchor. A failure is returned and the drive still serves (the
    // root without its item is read-only until a later start succeeds).
    int start();

    // Kernel requests.
    HostReply<EntryAttributes> lookup(std::uint64_t parent, std::string_view name);
    HostReply<EntryAttributes> getattr(std::uint64_t inode);
    HostReply<std::vector<DirectoryEntry>> readdir(std::uint64_t inode);
    // flags: the open(2) flags (O_ACCMODE, O_TRUNC).
    HostReply<OpenedFile> open(std::uint64_t inode, int flags);
    HostReply<std::string> read(std::uint64_t handle, std::uint64_t offset, std::size_t size);
    HostReply<std::size_t> write(std::uint64_t handle, std::uint64_t offset, std::string_view bytes);
    // Sends the file's written content (when there is any) and closes it.
    int release(std::uint64_t handle);
    // Sends the file's written content, when there is any.
    int fsync(std::uint64_t handle);
    // Changes the size; without an open handle the change is sent at once.
    HostReply<EntryAttributes> truncate(std::uint64_t inode, std::uint64_t size);
    HostReply<OpenedFile> create(std::uint64_t parent, std::string_view name, int flags);
    HostReply<EntryAttributes> mkdir(std::uint64_t parent, std::string_view name);
    // noReplace: fail with EEXIST rather than replace an existing entry.
    int rename(std::uint64_t parent, std::string_view name, std::uint64_t newParent, std::string_view newName,
               bool noReplace = false);
    int unlink(std::uint64_t parent, std::string_view name);
    int rmdir(std::uint64_t parent, std::string_view name);
    // The blocks and inodes of the file system holding the host's files,
    // with the drive's longest name.
    HostReply<struct statvfs> statfs() const;

    // The working set changed: its changes since the cached anchor are
    // applied (after "anchor expired", the working set is listed again to
    // its last page). Answers the kernel entries to forget.
    HostReply<std::vector<KernelInvalidation>> signalWorkingSet();

    // Drops the downloaded copies of the item and, for a folder, of every
    // entry below it that the cache holds, so the next open fetches again.
    // Files with written changes (sent or not) or open now keep theirs.
    // Answers the kernel entries to forget (the inodes whose copies went),
    // or ENOENT for an item the drive does not know.
    HostReply<std::vector<KernelInvalidation>> evict(std::string_view itemIdentifier);

    // The content files written here and not yet accepted by the extension.
    struct UnsentFile {
        std::string parentIdentifier;
        std::string name;
        std::filesystem::path path;
    };
    std::vector<UnsentFile> unsentFiles() const;
    // From now on, destroying the drive leaves every file holding unsent
    // changes where it is in the store's folder (for a later run to
    // recover) and removes only the other content files.
    void keepUnsentFilesOnDestruction();

    struct Node;
    struct State;

private:
    std::unique_ptr<State> state_;
};

// The identifier of a locally created item until the extension names it.
std::string localItemIdentifier(std::uint64_t inode);

}  // namespace orvel::platform::file_provider::fuse
