#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/Files/FileStat.hpp"

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedStoredFileIdentity.hpp"
#include "OrvelTrustedCore/TrustedStoreDisk/TrustedVerifiedStoreObjects.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "OrvelTrustedCore/TrustedViewStoreFailpoint.hpp"
#include "OrvelTrustedDurability/TrustedDurabilityBarrier.hpp"
#include "OrvelTrustedDurability/TrustedDurableDirectory.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::trusted_core {

using trusted_durability::TrustedDurabilityBarrier;
using Path = std::filesystem::path;

// The descriptor-relative file operations of the protected stores. Every path
// is absolute and opened from "/" one component at a time without following
// a link; every object touched is proven on its open descriptor; every change
// is flushed before success is reported. Failures are TrustedViewStoreError
// values or platform::files::PosixError.
struct TrustedStoreDisk {
    TrustedStoreDisk() = delete;

    using MkdirCall = trusted_durability::TrustedDurableDirectory::MkdirCall;
    using FaultInjector = std::function<void(TrustedViewStoreFailpoint)>;
    using EntryAction = std::function<void(const std::string&)>;

    // --- The running user --------------------------------------------------

    // The group of everything the running user creates and owns in a store.
    // For root it is the group the production hierarchy fixes (0), taken from
    // that policy, never from the user database: the daemon's stores are
    // 0:0, and opening them must not depend on a name service (a root
    // without "/etc/passwd", or with the user database on the network). For
    // any other user (the stores of tests) it is the primary group of its
    // user database entry, and nothing when it has none.
    static std::optional<std::uint32_t> runningUserGroup();

    // --- Directory access and bounded reads ---------------------------------

    // A descriptor of an operational directory (owned by the effective user,
    // mode 0700, not removed, no ACL entries); the caller owns it.
    static int openDirectory(const Path& url);
    // The same for the entry `name` of a directory already open, opened
    // relative to it without following a link and proven the same way.
    static int openChildDirectory(int parentDescriptor, const std::string& name);
    // The same, with the status the directory was proven by in `status`.
    static int openChildDirectory(int parentDescriptor, const std::string& name, platform::files::FileStat& status);
    // The same, taking a directory whose identity `verified` holds as
    // proven (its ACL is not read again) and remembering a fresh proof
    // there; null proves afresh. `status` then holds no inode flags.
    static int openChildDirectory(int parentDescriptor, const std::string& name, platform::files::FileStat& status,
                                  TrustedVerifiedStoreObjects* verified);
    // openDirectory of a store root whose proof `verified` remembers: the
    // path is resolved in one call with no link followed in any component,
    // which reaches the directory the walk reaches, and a directory of a
    // remembered identity is taken as proven. Whatever that call cannot
    // open is walked to as openDirectory walks, for its own error.
    static int openDirectory(const Path& url, TrustedVerifiedStoreObjects* verified);
    // unsupportedStore when the object has an extended ACL with entries.
    static void rejectExtendedACL(int descriptor);
    // The same for a descriptor just found to be a regular file, which
    // carries no default ACL: one query fewer.
    static void rejectExtendedACLOfRegularFile(int descriptor);
    static void validateOperationalDirectoryDescriptor(int descriptor);
    static Bytes readRegularSingleLink(int parentDescriptor, const std::string& name, std::int64_t maximumBytes,
                                       std::optional<std::uint16_t> requiredPermissions);
    // The same, with the status of the very file read, taken from its open
    // descriptor before its bytes are read, in `opened`.
    static Bytes readRegularSingleLink(int parentDescriptor, const std::string& name, std::int64_t maximumBytes,
                                       std::optional<std::uint16_t> requiredPermissions,
                                       platform::files::FileStat& opened);
    // The same, where `aclProved` (when given) answers, from that status,
    // whether an earlier check of the same file proved it carries no
    // extended ACL: then it is not looked for again.
    static Bytes readRegularSingleLink(int parentDescriptor, const std::string& name, std::int64_t maximumBytes,
                                       std::optional<std::uint16_t> requiredPermissions,
                                       platform::files::FileStat& opened,
                                       const std::function<bool(const platform::files::FileStat&)>& aclProved);
    static bool markerExists(const std::string& name, const Path& directory);
    // The same in the directory open as `directoryDescriptor`.
    static bool markerExists(const std::string& name, int directoryDescriptor);
    static bool itemExists(const Path& url);
    // The same for the entry `name` of a directory already open.
    static bool itemExists(int directoryDescriptor, const std::string& name);
    // The status of the entry `url` names, not followed when it is a link;
    // nothing when there is no such entry.
    static std::optional<platform::files::FileStat> itemStatus(const Path& url);
    static void forEachDirectoryEntry(int descriptor, std::int64_t maximum, std::int64_t maximumNameBytes,
                                      const EntryAction& action);
    // Every entry of a directory whose population no limit caps, read as a
    // stream: only each name is bounded (`maximumEntryNameBytes`, else
    // limitExceeded "directory entries"), not how many there are, and the
    // listing is never held. Order is the file system's.
    static void streamDirectoryEntries(int descriptor, std::int64_t maximumEntryNameBytes,
                                       const EntryAction& action);
    // The same for the directory `url`, opened with openDirectory.
    static void streamDirectoryEntries(const Path& url, std::int64_t maximumEntryNameBytes,
                                       const EntryAction& action);
    static std::vector<std::string> directoryEntries(const Path& url, std::int64_t maximum,
                                                     std::optional<std::int64_t> maximumNameBytes);
    // The same for a directory already open, proven by openDirectory.
    static std::vector<std::string> directoryEntries(int descriptor, std::int64_t maximum,
                                                     std::optional<std::int64_t> maximumNameBytes);
    static void writeAll(ByteView bytes, int descriptor);

    // --- Canonical records ----------------------------------------------------

    template <TrustedCanonicalRecord Record>
    static Record readCanonical(const Path& url, std::int64_t maximumBytes, bool immutable) {
        return decodeCanonical<Record>(readCanonicalBytes(url, maximumBytes, immutable));
    }
    // The same for the file `name` of a directory already open, proven by
    // openDirectory: several records of one directory then cost one walk.
    template <TrustedCanonicalRecord Record>
    static Record readCanonical(int parentDescriptor, const std::string& name, std::int64_t maximumBytes,
                                bool immutable) {
        return decodeCanonical<Record>(readRegularSingleLink(parentDescriptor, name, maximumBytes,
                                                             immutable ? std::uint16_t{0400} : std::uint16_t{0600}));
    }
    // The record the bytes encode canonically, byte for byte.
    template <TrustedCanonicalRecord Record>
    static Record decodeCanonical(const Bytes& bytes) {
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (auto exact = TrustedCanonical::decodeExact<Record>(text)) {
            return std::move(*exact);
        }
        std::optional<Record> value;
        try {
            value.emplace(TrustedCanonical::decode<Record>(text));
        } catch (const platform::json::JsonError&) {
            throw TrustedViewStoreError::corruptStore("invalid canonical record");
        }
        if (TrustedCanonical::encode(*value) != text) {
            throw TrustedViewStoreError::corruptStore("noncanonical record");
        }
        return std::move(*value);
    }
    // The bytes of a record file under an operational directory: a private
    // single-link regular file of bounded size, mode 0400 (immutable) or 0600.
    static Bytes readCanonicalBytes(const Path& url, std::int64_t maximumBytes, bool immutable);
    static Bytes readImmutableDescriptorData(int descriptor, std::int64_t maximumBytes, std::uint32_t expectedOwner,
                                             std::optional<std::uint32_t> expectedGroup, bool strictAuthorityMetadata);
    // pread loop from `offset`; the count read, or -1 on a failing read.
    static std::int64_t preadExact(int descriptor, std::uint8_t* buffer, std::int64_t count, std::int64_t offset);

    // --- Creation and mutable replacement ---------------------------------------

    static void createDirectory(const Path& url, std::uint16_t permissions,
                                const TrustedDurabilityBarrier& durabilityBarrier, const MkdirCall& mkdirCall = {});

    // Directories whose entry in their parent one caller has already made
    // durable during its current operation (it created the directory, or it
    // flushed the parent while the directory existed), each with the device
    // and inode it had then. Holds for one operation only, under the store
    // lock; it is never shared.
    class DurableDirectoryEntries {
    public:
        bool contains(const Path& url, std::uint64_t device, std::uint64_t inode) const;
        void record(const Path& url, std::uint64_t device, std::uint64_t inode);
        std::size_t size() const { return entries_.size(); }

    private:
        struct Identity {
            std::uint64_t device;
            std::uint64_t inode;
        };
        std::unordered_map<std::string, Identity> entries_;
    };

    // createDirectory, except that a directory that already exists and is
    // recorded in `durable` with the same identity is accepted without
    // flushing its parent again; every directory whose entry this call makes
    // durable is recorded in `durable`.
    static void createDirectory(const Path& url, std::uint16_t permissions,
                                const TrustedDurabilityBarrier& durabilityBarrier, const MkdirCall& mkdirCall,
                                DurableDirectoryEntries& durable);
    // createDirectory of each directory `names` names in `parent`, through
    // `durable`, with one flush of `parent` for all of those that are there
    // already instead of one each.
    static void createDirectories(const Path& parent, const std::vector<std::string>& names,
                                  std::uint16_t permissions, const TrustedDurabilityBarrier& durabilityBarrier,
                                  DurableDirectoryEntries& durable);
    // createDirectory of `url` through `durable`, and of the directories
    // `siblings` names beside it: those that are there already are made
    // durable by the same flush of the parent that ensuring `url` makes.
    static void createDirectoryBeside(const Path& url, const std::vector<std::string>& siblings,
                                      std::uint16_t permissions, const TrustedDurabilityBarrier& durabilityBarrier,
                                      DurableDirectoryEntries& durable);
    // `url` is the logical store path ("/Library/Application Support/..."),
    // walked from `systemRoot`, the directory that stands for "/".
    static void ensureFixedProductionAncestorChain(const Path& systemRoot, const Path& url,
                                                   const std::vector<std::string>& fixedComponents,
                                                   const TrustedDurabilityBarrier& durabilityBarrier,
                                                   const MkdirCall& mkdirCall = {});
    static Path resolveTestSeamRoot(const Path& url);
    // The removals, the marker and the replacement make each change durable
    // with `durabilityBarrier`, the system's unless a store passes its own.
    static void writeMarker(const std::string& name, const Path& directory,
                            const TrustedDurabilityBarrier& durabilityBarrier = TrustedDurabilityBarrier::system());
    // writeMarker, with its directory ensured through `durable` as the
    // createDirectory above does.
    static void writeMarker(const std::string& name, const Path& directory,
                            const TrustedDurabilityBarrier& durabilityBarrier, DurableDirectoryEntries& durable);
    static void replaceMutable(ByteView data, const Path& url, const std::function<void()>& afterTemporaryDurable,
                               const TrustedDurabilityBarrier& durabilityBarrier = TrustedDurabilityBarrier::system());
    // replaceMutable, with its directory ensured through `durable` as the
    // createDirectory above does: a directory this operation already made
    // durable is not flushed into its parent again.
    static void replaceMutable(ByteView data, const Path& url, const std::function<void()>& afterTemporaryDurable,
                               const TrustedDurabilityBarrier& durabilityBarrier, DurableDirectoryEntries& durable);

    // --- Validated removal and temporary clean-up ----------------------------

    static bool isTemporaryName(std::string_view name);
    static std::string newTemporaryName();
    static void removeTemporaryRegular(const std::string& name, int parentDescriptor);
    static void cleanupAtomicTemporaries(const Path& directory, std::int64_t maximumDirectoryEntries,
                                         std::int64_t maximumDirectoryNameBytes, const FaultInjector& faultInjector);
    static void removeEmptyDirectory(
        const Path& url, const TrustedDurabilityBarrier& durabilityBarrier = TrustedDurabilityBarrier::system());
    // The same for the entry `name` of a directory already open, proven by
    // openDirectory, which is flushed after the removal.
    static void removeEmptyDirectory(int parentDescriptor, const std::string& name,
                                     const TrustedDurabilityBarrier& durabilityBarrier);
    static void removeValidatedRegularMetadataOnly(
        const Path& url, std::uint16_t requiredPermissions,
        const TrustedDurabilityBarrier& durabilityBarrier = TrustedDurabilityBarrier::system());
    static void removeValidatedRegular(
        const Path& url, std::uint16_t requiredPermissions,
        const TrustedDurabilityBarrier& durabilityBarrier = TrustedDurabilityBarrier::system());
    // The same for the file `name` of a directory already open, proven by
    // openDirectory, which is flushed after the removal.
    static void removeValidatedRegular(int parentDescriptor, const std::string& name,
                                       std::uint16_t requiredPermissions,
                                       const TrustedDurabilityBarrier& durabilityBarrier);
    static void removeImmutable(const Path& url, ByteView expectedData,
                                const TrustedDurabilityBarrier& durabilityBarrier = TrustedDurabilityBarrier::system());
    // The same for the file `name` of a directory already open, proven by
    // openDirectory, which is flushed after the removal.
    static void removeImmutable(int parentDescriptor, const std::string& name, ByteView expectedData,
                                const TrustedDurabilityBarrier& durabilityBarrier);

    // --- Store lock --------------------------------------------------------

    // Runs `body` under an advisory flock of the lock file `url` (exclusive or
    // shared) and returns its result. The lock file is created or opened and
    // proven afresh on every call (a private empty single-link 0600 file of
    // the effective user and that user's primary group, no ACL, tolerated
    // attributes only); a refused file stops the call before the body runs.
    // The lock is released and every descriptor closed whether the body
    // returns or throws; the body's error passes through unchanged.
    template <typename Body>
    static std::invoke_result_t<Body&> withFileLock(const Path& url, bool exclusive, Body&& body) {
        return withFileLock(url, exclusive, TrustedDurabilityBarrier::system(), std::forward<Body>(body));
    }
    // The same with the barrier that makes a newly created lock file durable.
    template <typename Body>
    static std::invoke_result_t<Body&> withFileLock(const Path& url, bool exclusive,
                                                    const TrustedDurabilityBarrier& durabilityBarrier, Body&& body) {
        using Result = std::invoke_result_t<Body&>;
        if constexpr (std::is_void_v<Result>) {
            runUnderFileLock(url, exclusive, durabilityBarrier, [&body] { body(); });
        } else {
            std::optional<Result> result;
            runUnderFileLock(url, exclusive, durabilityBarrier, [&body, &result] { result.emplace(body()); });
            return std::move(*result);
        }
    }
    // withFileLock for the lock file `name` in `directory`, whose body takes
    // the descriptor of that directory (runUnderFileLockInDirectory).
    // `verified`, when given, holds the proofs of the directory and of the
    // lock file that earlier calls made (openDirectory with it, and the
    // lock file's entry checks by its identity) and keeps this call's.
    template <typename Body>
    static std::invoke_result_t<Body&, int> withFileLockInDirectory(const Path& directory, const std::string& name,
                                                                    bool exclusive,
                                                                    const TrustedDurabilityBarrier& durabilityBarrier,
                                                                    Body&& body,
                                                                    TrustedVerifiedStoreObjects* verified = nullptr) {
        using Result = std::invoke_result_t<Body&, int>;
        if constexpr (std::is_void_v<Result>) {
            runUnderFileLockInDirectory(
                directory, name, exclusive, durabilityBarrier, [&body](int descriptor) { body(descriptor); },
                verified);
        } else {
            std::optional<Result> result;
            runUnderFileLockInDirectory(
                directory, name, exclusive, durabilityBarrier,
                [&body, &result](int descriptor) { result.emplace(body(descriptor)); }, verified);
            return std::move(*result);
        }
    }
    static void runUnderFileLock(const Path& url, bool exclusive, const TrustedDurabilityBarrier& durabilityBarrier,
                                 const std::function<void()>& body);
    // The same; `body` is given the descriptor of the lock file's directory,
    // walked to and proven by openDirectory for this call, which stays open
    // while the body runs.
    static void runUnderFileLockInDirectory(const Path& url, bool exclusive,
                                            const TrustedDurabilityBarrier& durabilityBarrier,
                                            const std::function<void(int)>& body,
                                            TrustedVerifiedStoreObjects* verified = nullptr);
    // The same, for the lock file `name` in `directory` (the url's parent
    // and file name), for a caller that holds both already.
    static void runUnderFileLockInDirectory(const Path& directory, const std::string& name, bool exclusive,
                                            const TrustedDurabilityBarrier& durabilityBarrier,
                                            const std::function<void(int)>& body,
                                            TrustedVerifiedStoreObjects* verified = nullptr);

    // --- Text validators and shard preflight ---------------------------------

    static void validateToken(std::string_view value, const std::string& field, std::int64_t maximum);
    static void validateName(std::string_view name, bool root);
    static void validatePathComponent(std::string_view value, const std::string& field, std::int64_t maximum);
    static void preflightImmutableCASShard(const Path& url, std::string_view shard, const std::string& field,
                                           std::int64_t maximumEntries, std::int64_t maximumNameBytes,
                                           std::int64_t maximumLeafBytes, bool canonicalLeafMustBeNonempty,
                                           bool permitsLinkedPublicationTemporary);
    // The same for a shard whose population grows with the store's content:
    // walked as a stream with each name bounded, never the number of leaves;
    // only two-link leaves are kept to be paired, at most 128
    // (limitExceeded "temporary artifacts" beyond).
    static void preflightImmutableCASShardStream(const Path& url, std::string_view shard, const std::string& field,
                                                 std::int64_t maximumLeafBytes, bool canonicalLeafMustBeNonempty,
                                                 bool permitsLinkedPublicationTemporary);
    // The same for the shard `shard` of a content store whose directory is
    // open as `storeDescriptor` (proven by openDirectory): the shard is
    // opened relative to it, not walked to from the root.
    static void preflightImmutableCASShardStream(int storeDescriptor, std::string_view shard,
                                                 const std::string& field, std::int64_t maximumLeafBytes,
                                                 bool canonicalLeafMustBeNonempty,
                                                 bool permitsLinkedPublicationTemporary);

    // What the preflight of one shard met, for the removal of its
    // temporaries later in the same sweep: the shard directory's identity,
    // taken before it was read, the file clock from before that, and the
    // temporaries it held in listing order (at most
    // `maximumSweptTemporaries` + 1 are kept: one more than a sweep removes
    // is already too many).
    struct PreflightedShard {
        TrustedStoredFileIdentity identity;
        platform::files::FileTime observedAt;
        std::vector<std::string> temporaries;

        static constexpr std::size_t maximumSweptTemporaries = 64;
        // Told of each canonical single-link leaf whose ACL and extended
        // attributes passed: its name, its identity from the status taken
        // before those checks, and `observedAt`.
        using CheckedLeaf = std::function<void(const std::string& name, const TrustedStoredFileIdentity& identity,
                                               platform::files::FileTime observedAt)>;
        // Whether the directory open as `storeDescriptor` still holds the
        // shard `shard` exactly as it was listed: of the same identity, and
        // settled before it was listed, so that no change since can have
        // kept that identity. Only then do the temporaries stand for a fresh
        // listing.
        bool unchangedIn(int storeDescriptor, const std::string& shard) const;
    };
    // The same preflight, telling what it met of the shard in `seen`.
    static void preflightImmutableCASShardStream(int storeDescriptor, std::string_view shard,
                                                 const std::string& field, std::int64_t maximumLeafBytes,
                                                 bool canonicalLeafMustBeNonempty,
                                                 bool permitsLinkedPublicationTemporary, PreflightedShard& seen,
                                                 const PreflightedShard::CheckedLeaf& checked = {});
};

}  // namespace orvel::trusted_core
