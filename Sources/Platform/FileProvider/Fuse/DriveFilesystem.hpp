#pragma once

#include <sys/statvfs.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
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
    // The permission bits the replica keeps (0755 for a folder, 0644 for a
    // file unless changed), less the write bits of an item the extension
    // does not let anybody write.
    std::uint32_t permissions = 0;
    // Nanoseconds since 1970.
    std::int64_t modifiedNanos = 0;
    std::int64_t accessedNanos = 0;
    std::int64_t changedNanos = 0;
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
    // The file's descriptor of the host's own copy, for reads served from it
    // directly; owned by the handle.
    int descriptor = -1;
};

// What a setattr changes; each absent field stays as it is.
struct AttributeChanges {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> mode;
    std::optional<std::int64_t> accessedNanos;
    std::optional<std::int64_t> modifiedNanos;
};

// The drive as the kernel sees it: a local replica of the extension's items,
// served from the host's own copy at the speed of the disk, and a queue of
// the changes made to it, sent to the extension in the background.
//
// The replica: inodes and names in a cache that the extension's enumerators
// fill (each folder listed from its initial page to the last on first use,
// the working set at start), content fetched at the cached version on first
// open into a file of the HostFileStore and then read and written there, and
// the times and permission bits of every entry, which the extension does not
// keep. A replica given a journal keeps all of it, with its unsent changes,
// across a restart or a killed host.
//
// The queue: a created file is queued when it is first closed (or synced),
// a written one when it is closed, a folder, a rename and a removal at once;
// each entry is written to the journal before the kernel is answered, and a
// closed file's content and entry are synced before its release is
// answered. Entries go out oldest first, the changes of one item in order
// and a child after the create of its folder (UploadQueue), a few at a time
// and within a cap on the content bytes in flight. An entry the extension
// answers "server unreachable" waits and goes again (the waits grow while the
// worker stays away, and end once an entry is accepted or the working set is
// signalled); a refusal ends it: the extension reports the conflict, and the
// replica keeps the local copy. A modification goes out at the version its
// written content was made from, so a newer version seen since is a
// conflict, never overwritten; a file with unsent changes that is removed
// elsewhere stays, to be created again. After an attempt whose outcome is
// unknown, a refused create or modification is checked against the worker's
// item, so that a change that did arrive is not reported refused nor sent a
// second time.
//
// Each extension call the kernel waits for (an item, a listing, a fetch) is
// awaited until its completion or the deadline on the injected monotonic
// clock (then EIO); a completion arriving later is ignored. Names that are
// not UTF-8 are EINVAL and names over 255 bytes ENAMETOOLONG without a call;
// the errno of an extension error comes from hostErrno(). Thread-safe: the
// state's lock is never held across a call to the extension.
class DriveFilesystem {
public:
    static constexpr std::uint64_t rootInode = 1;
    // The longest name the drive takes, in bytes, as every Linux file
    // system: a longer one is ENAMETOOLONG.
    static constexpr std::size_t maximumNameBytes = 255;
    // The extended attribute telling a file's upload state: "uploaded",
    // "pending" or "failed: " and the reason.
    static constexpr std::string_view uploadStateAttribute = "user.quillbank.state";

    struct Options {
        // How long one extension call a kernel request waits for may take
        // before the kernel gets EIO.
        std::chrono::milliseconds callTimeout{30'000};
        uid_t owner = 0;
        gid_t group = 0;
        // Where the host says what the kernel cannot be told: each upload's
        // outcome, a journal that cannot be written. Nothing is logged
        // without one.
        std::optional<platform::log::Logger> logger{};
        // The replica's journal (its folder must exist); absent: nothing
        // outlives the drive.
        std::optional<std::filesystem::path> journal{};
        // How many queued changes are with the extension at once, and how
        // many content bytes those may hold (a larger file goes alone).
        std::size_t uploadsInFlight = 4;
        std::uint64_t uploadBytesInFlight = std::uint64_t{64} << 20;
        // How long the queue first waits after the worker could not be
        // reached, doubled at each failure up to the longest wait.
        std::chrono::milliseconds firstRetryWait{1'000};
        std::chrono::milliseconds longestRetryWait{60'000};
        // The largest file the drive holds (beyond it EFBIG); 0: no limit.
        std::uint64_t maximumFileBytes = 0;
        // Names the drive keeps out (EPERM for a create, folder or rename
        // to them); unset: none.
        std::function<bool(std::string_view name)> refusesName{};
    };

    DriveFilesystem(std::shared_ptr<ReplicatedExtension> extension, std::shared_ptr<system::Clock> clock,
                    std::shared_ptr<HostFileStore> files, Options options);
    // Stops the queue (an answer arriving later is ignored; its entry stays
    // in the journal, to go again).
    ~DriveFilesystem();
    DriveFilesystem(const DriveFilesystem&) = delete;
    DriveFilesystem& operator=(const DriveFilesystem&) = delete;

    // Reads the root item and lists the working set to its last page, taking
    // the sync anchor, then lets the queue run (the changes a journal kept
    // wait for it). A failure is returned and the drive still serves (the
    // root's item is asked for again, the queue runs).
    int start();

    // Kernel requests.
    HostReply<EntryAttributes> lookup(std::uint64_t parent, std::string_view name);
    HostReply<EntryAttributes> getattr(std::uint64_t inode);
    HostReply<std::vector<DirectoryEntry>> readdir(std::uint64_t inode);
    // The inode a folder's ".." entry names: its parent's, the root's own
    // for the root; 0 for an inode the replica does not hold.
    std::uint64_t parentInode(std::uint64_t folder) const;
    // flags: the open(2) flags (O_ACCMODE, O_TRUNC).
    HostReply<OpenedFile> open(std::uint64_t inode, int flags);
    HostReply<std::string> read(std::uint64_t handle, std::uint64_t offset, std::size_t size);
    // The open handle's descriptor of the host's copy, for reads served from
    // it directly; -1 for a handle that is not open. It stays open until the
    // handle is released.
    int descriptorOf(std::uint64_t handle) const;
    HostReply<std::size_t> write(std::uint64_t handle, std::uint64_t offset, std::string_view bytes);
    // Closes the handle; a file written through it is queued, and `done`
    // is called once its content and entry are durable (on another thread),
    // with 0 or an errno.
    void release(std::uint64_t handle, std::function<void(int)> done);
    // The same, waiting.
    int release(std::uint64_t handle);
    // Queues the file's written content, when there is any, and makes the
    // copy and its entry durable; it does not wait for the extension.
    int fsync(std::uint64_t handle);
    // Size (like a write), permission bits and times.
    HostReply<EntryAttributes> setattr(std::uint64_t inode, const AttributeChanges& changes);
    HostReply<EntryAttributes> truncate(std::uint64_t inode, std::uint64_t size);
    // mode: the permission bits asked for.
    HostReply<OpenedFile> create(std::uint64_t parent, std::string_view name, int flags, std::uint32_t mode = 0644);
    HostReply<EntryAttributes> mkdir(std::uint64_t parent, std::string_view name, std::uint32_t mode = 0755);
    // noReplace: fail with EEXIST rather than replace an existing entry.
    int rename(std::uint64_t parent, std::string_view name, std::uint64_t newParent, std::string_view newName,
               bool noReplace = false);
    int unlink(std::uint64_t parent, std::string_view name);
    int rmdir(std::uint64_t parent, std::string_view name);
    // The blocks and inodes of the file system holding the host's files,
    // with the drive's longest name.
    HostReply<struct statvfs> statfs() const;
    // The upload state attribute (ENODATA for any other name).
    HostReply<std::string> getxattr(std::uint64_t inode, std::string_view name);
    // No names: the upload state is not listed, so that copies do not take it.
    HostReply<std::vector<std::string>> listxattr(std::uint64_t inode);

    // The working set changed: its changes since the cached anchor are
    // applied (after "anchor expired", the working set is listed again to
    // its last page), and entries waiting for the worker go again. Answers
    // the kernel entries to forget.
    HostReply<std::vector<KernelInvalidation>> signalWorkingSet();

    // Drops the downloaded copies of the item and, for a folder, of every
    // entry below it that the cache holds, so the next open fetches again.
    // Files with written changes (sent or not) or open now keep theirs.
    // Answers the kernel entries to forget (the inodes whose copies went),
    // or ENOENT for an item the drive does not know.
    HostReply<std::vector<KernelInvalidation>> evict(std::string_view itemIdentifier);

    // Where the drive tells the kernel to forget entries that changes
    // outside a kernel request replaced (an upload's answer, a refusal).
    void onInvalidations(std::function<void(const std::vector<KernelInvalidation>&)> invalidate);

    // Waits until no queued change is with the extension or could go now
    // (those left wait for the worker, or were refused) and no removed
    // file's copy is left to remove, at most `timeout` on the injected
    // clock; true when none is left that could go.
    bool settle(std::chrono::milliseconds timeout);
    // How many changes are queued.
    std::size_t queuedChanges() const;

    // The content files written here and not yet accepted by the extension.
    struct UnsentFile {
        std::string parentIdentifier;
        std::string name;
        std::filesystem::path path;
    };
    std::vector<UnsentFile> unsentFiles() const;
    // From now on, destroying the drive leaves every file holding unsent
    // changes where it is in the store's folder (for a later run to send or
    // keep) and removes only the other content files.
    void keepUnsentFilesOnDestruction();

    struct Node;
    struct State;

private:
    std::shared_ptr<State> state_;
};

// The identifier of a locally created item until the extension names it.
std::string localItemIdentifier(std::uint64_t inode);

}  // namespace orvel::platform::file_provider::fuse
