/*
 * Makes directories, markers and replaceable records that survive a crash, by passing files and
 * the directories that name them through the durability barrier. Ordinary directory requests end
 * in createDirectoryRecording, which adopts or creates a directory and its missing ancestors. One
 * operation can share a DurableDirectoryEntries among its calls, so that a directory already
 * flushed into its parent is recognised by path, device and inode and not flushed again. Marker
 * and record writes first ensure their directory, then open it and work by name relative to that
 * descriptor. The fixed production chain is walked separately, matching each directory against its
 * policy.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "OrvelTrustedCore/TrustedProductionHierarchy.hpp"
#include "OrvelTrustedCore/TrustedStoreDisk/StoreDiskSupport.hpp"
#include "OrvelTrustedCore/TrustedStoreDisk/TrustedStoreDisk.hpp"
#include "OrvelTrustedDurability/TrustedDurableProtectedCreate.hpp"
#include "OrvelTrustedDurability/TrustedImmutableFilePublication.hpp"
#include "OrvelTrustedDurability/TrustedPlatformAuthorityMetadataPolicy.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core {

using namespace store_disk;
using platform::files::FileStat;
using platform::files::UniqueFd;
using trusted_durability::TrustedDurableProtectedCreate;
using trusted_durability::TrustedImmutableFilePublication;
using trusted_durability::TrustedImmutableFilePublicationError;
using trusted_durability::TrustedPlatformAuthorityMetadataPolicy;

namespace {

// O_NOFOLLOW refuses a symbolic link as the last component and O_DIRECTORY refuses anything but a
// directory, so a successful open has reached a real directory under that name.
constexpr int kCreationDirectoryFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

struct RunningUser {
    std::uint32_t owner;
    std::uint32_t group;
};

// The caller owns the returned descriptor. Failure is thrown as a PosixError because
// createDirectoryRecording looks for ENOENT in its code to tell a missing path from other trouble.
int openParentForFlush(const Path& url) {
    errno = 0;
    const int descriptor = ::open(url.c_str(), kCreationDirectoryFlags);
    if (descriptor < 0) {
        throw PosixError(PosixError::knownOrEio(errno));
    }
    return descriptor;
}

// Empty when the user's group cannot be determined. Callers must then stop, since a protected
// create needs both an owner and a group to give the directory.
std::optional<RunningUser> runningUser() {
    const uid_t user = CallEffectiveUser::current();
    const auto group = TrustedStoreDisk::runningUserGroup();
    if (!group) {
        return std::nullopt;
    }
    return RunningUser{user, *group};
}

// An empty component list counts as the root only when ok is set too, so a path that
// absoluteComponents rejects is not taken for "/".
bool isRoot(const Path& url) {
    bool ok = false;
    return absoluteComponents(url.string(), ok).empty() && ok;
}

// One trailing slash is dropped first, because parent_path of "/a/b/" is "/a/b", the directory
// itself, while "/a/b" gives the wanted "/a". The root keeps its only slash.
Path parentOf(const Path& url) {
    std::string text = url.string();
    if (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return Path(text).parent_path();
}

std::string lastComponent(const Path& url) {
    bool ok = false;
    const auto components = absoluteComponents(url.string(), ok);
    return components.empty() ? std::string() : components.back();
}

// A filesystem that reports no flags is treated as reporting zero, so it matches only a policy
// whose flags are zero.
bool matchesPolicy(const FileStat& record, const TrustedProductionDirectoryPolicy& policy) {
    return record.isDirectory() && record.owner == policy.owner && record.group == policy.group &&
           record.permissions() == policy.permissions && record.flags.value_or(0) == policy.flags;
}

[[noreturn]] void unsupported() { throw TrustedViewStoreError::of(TrustedViewStoreError::Case::unsupportedStore); }

// The device and inode a durable entry is recorded and recognised by.
std::optional<FileStat> identityOf(int descriptor) {
    FileStat record;
    if (platform::files::statDescriptorIdentity(descriptor, record) != 0) {
        return std::nullopt;
    }
    return record;
}

void recordDurable(TrustedStoreDisk::DurableDirectoryEntries* durable, const Path& url, int descriptor) {
    if (durable == nullptr) {
        return;
    }
    // If the descriptor cannot be identified, nothing is recorded. That costs at most another
    // flush later, whereas a wrong entry would let a needed flush be skipped.
    if (const auto record = identityOf(descriptor)) {
        durable->record(url, record->device, record->inode);
    }
}

// The identity comes from the open descriptor, not from the path alone, so a different directory
// that has since taken the same name is not mistaken for the recorded one. Without a record, or
// when the stat fails, the answer is false and the caller flushes.
bool alreadyDurable(const TrustedStoreDisk::DurableDirectoryEntries* durable, const Path& url, int descriptor) {
    if (durable == nullptr) {
        return false;
    }
    const auto record = identityOf(descriptor);
    return record && durable->contains(url, record->device, record->inode);
}

// Creates or adopts the last component of url under the open parent. With verify set, the result
// is checked again for owner, group, mode, flags and ACL before it is recorded; a directory that
// fails is refused and stays unrecorded.
void protectedCreateUnder(const Path& url, std::uint16_t permissions, const TrustedDurabilityBarrier& barrier,
                          const TrustedStoreDisk::MkdirCall& mkdirCall, const RunningUser& user, int parent,
                          bool verify, TrustedStoreDisk::DurableDirectoryEntries* durable) {
    UniqueFd made(TrustedDurableProtectedCreate::directory(parent, lastComponent(url), user.owner, user.group,
                                                           permissions, 0, barrier, {}, mkdirCall, {}));
    if (!verify) {
        // The protected create flushed the directory and its parent.
        recordDurable(durable, url, made.get());
        return;
    }
    FileStat record;
    if (platform::files::statDescriptor(made.get(), record) != 0 || !record.isDirectory() ||
        record.owner != user.owner || record.group != user.group || record.flags.value_or(0) != 0 ||
        record.permissions() != permissions) {
        corrupt("insecure directory");
    }
    TrustedStoreDisk::rejectExtendedACL(made.get());
    TrustedPlatformAuthorityMetadataPolicy::validateLeafDescriptor(made.get());
    recordDurable(durable, url, made.get());
}

// Tries first to adopt a directory that openDirectory accepts, flushing only its parent. If
// something is missing, the ancestors are ensured and the directory is created; on any other
// failure the protected create is tried on the name directly. A null durable keeps no record, so
// each call flushes again.
void createDirectoryRecording(const Path& url, std::uint16_t permissions,
                              const TrustedDurabilityBarrier& durabilityBarrier,
                              const TrustedStoreDisk::MkdirCall& mkdirCall,
                              TrustedStoreDisk::DurableDirectoryEntries* durable) {
    std::exception_ptr firstError;
    bool missing = false;
    try {
        UniqueFd existing(TrustedStoreDisk::openDirectory(url));
        // The root has no entry in a parent directory, so opening it successfully is all there is
        // to do.
        if (isRoot(url)) {
            return;
        }
        // An entry this operation already made durable, still naming the
        // same directory, needs no second flush of its parent.
        if (alreadyDurable(durable, url, existing.get())) {
            return;
        }
        try {
            // The parent is opened only to flush the entry of a directory
            // that is already there and proven; nothing is read or made
            // through it, so it need not be a private directory itself. A
            // store root directly under a shared directory such as /tmp
            // (sticky, owned by root) is accepted this way.
            UniqueFd parent(openParentForFlush(parentOf(url)));
            // The entry is recorded only after the barrier returns. If it throws, the record stays
            // unchanged and a later call cannot skip the flush on the strength of this attempt.
            durabilityBarrier.synchronize(parent.get());
            recordDurable(durable, url, existing.get());
            return;
        } catch (const PosixError& error) {
            missing = error.code() == ENOENT;
            firstError = std::current_exception();
        } catch (...) {
            firstError = std::current_exception();
        }
    } catch (const PosixError& error) {
        missing = error.code() == ENOENT;
        firstError = std::current_exception();
    } catch (...) {
        firstError = std::current_exception();
    }

    // Recursion settles ancestors from the top down. For "/a/b/c" where only "/a" exists, the call
    // for "c" calls for "b", which calls for "/a"; that one is adopted, then "b" is made, then
    // "c". Each new ancestor gets the same permissions as the requested directory, and its entry
    // is durable before anything is made inside it.
    if (missing) {
        if (isRoot(url)) {
            // There is no parent to create the root under, so it is simply opened once more, and a
            // failure of that open goes to the caller.
            UniqueFd root(TrustedStoreDisk::openDirectory(url));
            return;
        }
        createDirectoryRecording(parentOf(url), permissions, durabilityBarrier, mkdirCall, durable);
        UniqueFd parent(TrustedStoreDisk::openDirectory(parentOf(url)));
        const auto user = runningUser();
        if (!user) {
            corrupt("protected account");
        }
        protectedCreateUnder(url, permissions, durabilityBarrier, mkdirCall, *user, parent.get(), true, durable);
        return;
    }
    // From here on the failure was not ENOENT, so the name may well exist. The root cannot be
    // handed to a create under a parent, which leaves the first error as the answer.
    if (isRoot(url)) {
        std::rethrow_exception(firstError);
    }
    UniqueFd parent(TrustedStoreDisk::openDirectory(parentOf(url)));
    const auto user = runningUser();
    if (!user) {
        // Without a group no create can be attempted, so the caller gets the failure that led
        // here, not one about the account.
        std::rethrow_exception(firstError);
    }
    protectedCreateUnder(url, permissions, durabilityBarrier, mkdirCall, *user, parent.get(), false, durable);
}

}  // namespace

// The key is the path text as given: "/a/b" and "/a/b/" are separate entries. A differently
// spelled path is therefore a miss, which leads to a repeated flush and not to a skipped one.
bool TrustedStoreDisk::DurableDirectoryEntries::contains(const Path& url, std::uint64_t device,
                                                         std::uint64_t inode) const {
    const auto found = entries_.find(url.string());
    return found != entries_.end() && found->second.device == device && found->second.inode == inode;
}

// A later identity replaces the earlier one, so after a directory has been remade under the same
// path only the new one is recognised.
void TrustedStoreDisk::DurableDirectoryEntries::record(const Path& url, std::uint64_t device, std::uint64_t inode) {
    entries_.insert_or_assign(url.string(), Identity{device, inode});
}

void TrustedStoreDisk::createDirectory(const Path& url, std::uint16_t permissions,
                                       const TrustedDurabilityBarrier& durabilityBarrier,
                                       const MkdirCall& mkdirCall) {
    createDirectoryRecording(url, permissions, durabilityBarrier, mkdirCall, nullptr);
}

void TrustedStoreDisk::createDirectory(const Path& url, std::uint16_t permissions,
                                       const TrustedDurabilityBarrier& durabilityBarrier, const MkdirCall& mkdirCall,
                                       DurableDirectoryEntries& durable) {
    createDirectoryRecording(url, permissions, durabilityBarrier, mkdirCall, &durable);
}

// With names "x", "y" and "z" where only "z" is missing, the parent is flushed once for "x" and
// "y", and "z" is then created with its own flushes. Names already durable in this operation cause
// no work beyond being opened.
void TrustedStoreDisk::createDirectories(const Path& parent, const std::vector<std::string>& names,
                                         std::uint16_t permissions, const TrustedDurabilityBarrier& durabilityBarrier,
                                         DurableDirectoryEntries& durable) {
    // Each directory that is there, proven and not yet durable in this
    // operation is held open while the parent is flushed once for all of
    // them: every one existed before that flush, so its entry is durable
    // after it. A missing one, or any failure on this path, is left to
    // createDirectory one by one.
    std::vector<std::pair<Path, UniqueFd>> existing;
    std::vector<Path> others;
    for (const std::string& name : names) {
        const Path url = parent / name;
        try {
            UniqueFd directory(openDirectory(url));
            if (!alreadyDurable(&durable, url, directory.get())) {
                existing.emplace_back(url, std::move(directory));
            }
        } catch (...) {
            others.push_back(url);
        }
    }
    if (!existing.empty()) {
        try {
            UniqueFd flushed(openParentForFlush(parent));
            durabilityBarrier.synchronize(flushed.get());
            for (const auto& [url, directory] : existing) {
                recordDurable(&durable, url, directory.get());
            }
        } catch (...) {
            // Every held directory falls back to the single path, where its own flush is tried
            // again and a lasting failure reaches the caller. Any that were recorded before the
            // failure are recognised there and skipped.
            for (const auto& entry : existing) {
                others.push_back(entry.first);
            }
        }
    }
    for (const Path& url : others) {
        createDirectoryRecording(url, permissions, durabilityBarrier, {}, &durable);
    }
}

// Ensures url and its siblings under one parent while sharing the parent flush that url needs
// anyway. The siblings must be plain names in the same parent as url.
void TrustedStoreDisk::createDirectoryBeside(const Path& url, const std::vector<std::string>& siblings,
                                             std::uint16_t permissions,
                                             const TrustedDurabilityBarrier& durabilityBarrier,
                                             DurableDirectoryEntries& durable) {
    const Path parent = parentOf(url);
    bool flushesParent = true;
    try {
        UniqueFd existing(openDirectory(url));
        flushesParent = !alreadyDurable(&durable, url, existing.get());
    } catch (...) {
        // Missing or not yet proven: createDirectory makes or adopts it, and
        // either way flushes the parent.
    }
    // When url is already durable, ensuring it would flush nothing, so there is no flush for the
    // siblings to share and createDirectories makes one for them if needed.
    if (!flushesParent) {
        createDirectories(parent, siblings, permissions, durabilityBarrier, durable);
        return;
    }
    // The siblings that are there are held open across the flush of the
    // parent that ensuring `url` makes: each existed before it, so its
    // entry is durable after it.
    std::vector<std::pair<Path, UniqueFd>> held;
    std::vector<std::string> others;
    for (const std::string& name : siblings) {
        const Path sibling = parent / name;
        try {
            UniqueFd directory(openDirectory(sibling));
            if (!alreadyDurable(&durable, sibling, directory.get())) {
                held.emplace_back(sibling, std::move(directory));
            }
        } catch (...) {
            others.push_back(name);
        }
    }
    // The order matters: siblings are opened before this call and recorded after it. If it throws,
    // none of the held siblings is recorded.
    createDirectoryRecording(url, permissions, durabilityBarrier, {}, &durable);
    for (const auto& [sibling, directory] : held) {
        recordDurable(&durable, sibling, directory.get());
    }
    // Siblings that could not be opened before the flush cannot rely on it, so they are ensured
    // afterwards with flushes of their own.
    if (!others.empty()) {
        createDirectories(parent, others, permissions, durabilityBarrier, durable);
    }
}

// Accepts the fixed chain itself or the chain with one more component, the checkout ID: with four
// fixed components, a path of four or five passes. The walk goes down from systemRoot by
// descriptor, so each child is looked up in the very directory that was just checked, not through
// a path resolved afresh.
void TrustedStoreDisk::ensureFixedProductionAncestorChain(const Path& systemRoot, const Path& url,
                                                          const std::vector<std::string>& fixedComponents,
                                                          const TrustedDurabilityBarrier& durabilityBarrier,
                                                          const MkdirCall& mkdirCall) {
    bool ok = false;
    const auto components = absoluteComponents(url.lexically_normal().string(), ok);
    const std::size_t m = components.size();
    const std::size_t f = fixedComponents.size();
    // The length test must come before std::equal, which reads as many elements from components as
    // fixedComponents has and would run past the end of a shorter path.
    if (!ok || m < f || m > f + 1 || !std::equal(fixedComponents.begin(), fixedComponents.end(), components.begin())) {
        unsupported();
    }
    if (m == f + 1) {
        validatePathComponent(components.back(), "checkout id", 128);
    }
    const auto policies = TrustedProductionHierarchy::policies(components);
    if (!policies) {
        unsupported();
    }
    errno = 0;
    UniqueFd parent(::open(systemRoot.c_str(), kCreationDirectoryFlags));
    if (!parent.valid()) {
        failWithErrno();
    }
    FileStat rootRecord;
    if (platform::files::statDescriptor(parent.get(), rootRecord) != 0 ||
        !matchesPolicy(rootRecord, *TrustedProductionHierarchy::directoryPolicy("/"))) {
        unsupported();
    }
    rejectExtendedACL(parent.get());
    TrustedPlatformAuthorityMetadataPolicy::validateLeafDescriptor(parent.get());

    // The policies are matched to the components by position, so policies() must give one for each
    // component.
    for (std::size_t j = 0; j < m; ++j) {
        const std::string& component = components[j];
        const TrustedProductionDirectoryPolicy& policy = (*policies)[j];
        FileStat named;
        errno = 0;
        const bool exists = platform::files::statAt(parent.get(), component.c_str(), named) == 0;
        UniqueFd child;
        if (j < 2) {
            // The system's own directories are never created here.
            if (!exists) {
                unsupported();
            }
            // Flushing the parent makes the existing child's entry durable before the walk goes
            // deeper.
            try {
                durabilityBarrier.synchronize(parent.get());
            } catch (...) {
                unsupported();
            }
            child.reset(::openat(parent.get(), component.c_str(), kCreationDirectoryFlags));
        } else {
            // An existing directory goes through the protected create as well as a missing one.
            // Only a stat failure other than ENOENT ends the walk here; errno was cleared before
            // the stat, so the value belongs to that call.
            if (!exists && errno != ENOENT) {
                unsupported();
            }
            try {
                child.reset(TrustedDurableProtectedCreate::directory(parent.get(), component, policy.owner,
                                                                     policy.group, policy.permissions, 0,
                                                                     durabilityBarrier, {}, mkdirCall, {}));
            } catch (...) {
                unsupported();
            }
        }
        // This is where a failed openat of a system directory is caught, since that branch does
        // not test its result.
        if (!child.valid()) {
            unsupported();
        }
        // Adopted and created directories meet the same policy check, and only a child that passed
        // it becomes the parent of the next step.
        FileStat record;
        if (platform::files::statDescriptor(child.get(), record) != 0 || !matchesPolicy(record, policy)) {
            unsupported();
        }
        rejectExtendedACL(child.get());
        TrustedPlatformAuthorityMetadataPolicy::validateLeafDescriptor(child.get());
        parent = std::move(child);
    }
}

// The root must exist and be spelled as its resolved path, apart from one trailing slash.
// "/tmp/x/" is accepted as "/tmp/x" if no link is involved, while "/tmp/x/../y" resolves to
// "/tmp/y" and is refused.
Path TrustedStoreDisk::resolveTestSeamRoot(const Path& url) {
    char resolved[PATH_MAX + 1] = {};
    errno = 0;
    if (::realpath(url.c_str(), resolved) == nullptr) {
        failWithErrno();
    }
    std::string expected = url.string();
    if (expected.size() > 1 && expected.back() == '/') {
        expected.pop_back();
    }
    // Linux has no "/var" alias: a root is accepted only as its own real path.
    if (std::string(resolved) != expected) {
        unsupported();
    }
    return Path(resolved);
}

namespace {

void writeMarkerRecording(const std::string& name, const Path& directory,
                          const TrustedDurabilityBarrier& durabilityBarrier,
                          TrustedStoreDisk::DurableDirectoryEntries* durable) {
    // The content is the marker's own name, so writing the same marker again offers identical
    // bytes. A publication error is reported as an identity collision.
    const std::string content = name;
    createDirectoryRecording(directory, 0700, durabilityBarrier, {}, durable);
    UniqueFd parent(TrustedStoreDisk::openDirectory(directory));
    try {
        TrustedImmutableFilePublication::renameNewOrRepairExact(platform::crypto::bytesOf(content), parent.get(),
                                                               name, durabilityBarrier, [] {});
    } catch (const TrustedImmutableFilePublicationError&) {
        corrupt("immutable identity collision");
    }
}

}  // namespace

void TrustedStoreDisk::writeMarker(const std::string& name, const Path& directory,
                                   const TrustedDurabilityBarrier& durabilityBarrier) {
    writeMarkerRecording(name, directory, durabilityBarrier, nullptr);
}

void TrustedStoreDisk::writeMarker(const std::string& name, const Path& directory,
                                   const TrustedDurabilityBarrier& durabilityBarrier,
                                   DurableDirectoryEntries& durable) {
    writeMarkerRecording(name, directory, durabilityBarrier, &durable);
}

namespace {

// Writes the data to a temporary file in the target's own directory, flushes it and renames it
// over the target. Because rename replaces the name in one step, a reader opening the target finds
// the old record or the new one, not a half-written mix.
void replaceMutableRecording(ByteView data, const Path& url, const std::function<void()>& afterTemporaryDurable,
                             const TrustedDurabilityBarrier& durabilityBarrier,
                             TrustedStoreDisk::DurableDirectoryEntries* durable) {
    const TrustedDurabilityBarrier& barrier = durabilityBarrier;
    createDirectoryRecording(parentOf(url), 0700, barrier, {}, durable);
    UniqueFd parent(TrustedStoreDisk::openDirectory(parentOf(url)));
    const std::string temporary = TrustedStoreDisk::newTemporaryName();
    const std::string target = lastComponent(url);
    errno = 0;
    // O_EXCL makes the open fail if the temporary name is already taken, so an existing file is
    // not overwritten.
    UniqueFd file(::openat(parent.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           0600));
    if (!file.valid()) {
        failWithErrno();
    }
    try {
        TrustedStoreDisk::writeAll(data, file.get());
        // The process umask may have narrowed the creation mode; a mutable
        // record must be exactly 0600 or its own store refuses to read it.
        errno = 0;
        if (::fchmod(file.get(), 0600) != 0) {
            failWithErrno();
        }
        FileStat record;
        if (platform::files::statDescriptor(file.get(), record) != 0 || !record.isRegular() ||
            record.permissions() != 0600 || record.linkCount != 1 || record.owner != CallEffectiveUser::current() ||
            record.size != static_cast<std::int64_t>(data.size())) {
            corrupt("invalid mutable temporary");
        }
        // The contents must be durable before the rename; otherwise a crash could leave the target
        // name on a file whose data never reached the disk.
        barrier.synchronize(file.get());
        // The hook runs while the target still has its old content. If it throws, the handler
        // below removes the temporary like after any other failure.
        if (afterTemporaryDurable) {
            afterTemporaryDurable();
        }
        file.reset();
        errno = 0;
        if (::renameat(parent.get(), temporary.c_str(), parent.get(), target.c_str()) != 0) {
            failWithErrno();
        }
    } catch (...) {
        // The first failure is kept before the cleanup starts. Up to here the rename has not
        // succeeded, so the target is untouched and only the temporary has to go; its removal is
        // flushed as well.
        const auto first = std::current_exception();
        file.reset();
        TrustedStoreDisk::removeTemporaryRegular(temporary, parent.get());
        barrier.synchronize(parent.get());
        std::rethrow_exception(first);
    }
    // This makes the rename itself durable. It stands outside the try because the temporary name
    // no longer exists; if the flush throws, the new content is already visible under the target.
    barrier.synchronize(parent.get());
}

}  // namespace

void TrustedStoreDisk::replaceMutable(ByteView data, const Path& url,
                                      const std::function<void()>& afterTemporaryDurable,
                                      const TrustedDurabilityBarrier& durabilityBarrier) {
    replaceMutableRecording(data, url, afterTemporaryDurable, durabilityBarrier, nullptr);
}

// The record can only spare the flush made while ensuring the target's directory. The flush after
// the rename is made in every successful replacement, since it covers the record's entry, not the
// directory's.
void TrustedStoreDisk::replaceMutable(ByteView data, const Path& url,
                                      const std::function<void()>& afterTemporaryDurable,
                                      const TrustedDurabilityBarrier& durabilityBarrier,
                                      DurableDirectoryEntries& durable) {
    replaceMutableRecording(data, url, afterTemporaryDurable, durabilityBarrier, &durable);
}

// For root the group comes from the ownership table without a lookup. For other users it is their
// primary group, and the result is empty if none is found.
std::optional<std::uint32_t> TrustedStoreDisk::runningUserGroup() {
    const uid_t user = CallEffectiveUser::current();
    if (user == TrustedPlatformOwnershipTable::rootUser) {
        return TrustedPlatformOwnershipTable::wheelGroup;
    }
    return platform::files::primaryGroupOf(user);
}

}  // namespace orvel::trusted_core
