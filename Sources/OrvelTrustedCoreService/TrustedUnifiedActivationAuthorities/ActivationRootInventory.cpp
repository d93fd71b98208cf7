// Presence capture, the root inventory, directory scans, bounded leaf reads and
// the leaf checks every reader and writer shares.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationAtomicStateCore.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "OrvelTrustedDurability/TrustedPlatformAuthorityMetadataPolicy.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::trusted_core_service {

namespace {

using ActivationFiles = TrustedActivationStateFiles;

// The texts one directory scan reports.
struct ActivationScanTexts {
    std::string context;  // passed to the directory probe
    // Used both when the descriptor cannot be opened and when the stream cannot be made from it.
    std::string openError;
    // Used for an entry whose name is not valid UTF-8.
    std::string nameError;
    // Used when readdir fails and when the probe stops the scan.
    std::string readError;
};

// Lists the root's entries through a fresh descriptor of ".", handing each
// valid UTF-8 name to `handle` and consulting the probe after every entry.
// The stream is closed on every path.
void scanActivationRoot(int rootFD, const TrustedUnifiedActivationStoreConfiguration& configuration,
                        const ActivationScanTexts& texts, const std::function<void(const std::string&)>& handle) {
    // Opening "." again gives the scan its own read position. A dup of rootFD would share its
    // offset, so a second scan could start at the end and report an empty directory.
    const int descriptor = ::openat(rootFD, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) throw TrustedUnifiedActivationError::insecureLayout(texts.openError);
    DIR* stream = ::fdopendir(descriptor);
    // fdopendir takes over the descriptor only when it succeeds. On failure it still belongs to
    // this function and must be closed here; after success only closedir may close it.
    if (stream == nullptr) {
        ::close(descriptor);
        throw TrustedUnifiedActivationError::insecureLayout(texts.openError);
    }
    // The callback, the probe and the name check can all throw out of the loop, so the close sits
    // in a destructor rather than after the loop.
    struct StreamCloser {
        DIR* stream;
        ~StreamCloser() { ::closedir(stream); }
    } closer{stream};

    bool readFailed = false;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared in each round because the callback or the probe may have left a value in
        // it.
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            readFailed = errno != 0;
            break;
        }
        const std::string name(entry->d_name);
        // Checked before the callback runs, so callers compare and report only valid UTF-8 names.
        if (!platform::unicode::isValidUtf8(name)) throw TrustedUnifiedActivationError::insecureLayout(texts.nameError);
        // The "." and ".." entries are handed over too; a callback that cares must skip them
        // itself.
        handle(name);
        // Any value the probe returns is a failed read, 0 included: a scan
        // never ends early without an error.
        if (configuration.directoryReadProbe(texts.context)) {
            readFailed = true;
            break;
        }
    }
    // Errors thrown by the callback never reach this line and keep their own text; only a failed
    // or stopped listing is reported as a read error.
    if (readFailed) throw TrustedUnifiedActivationError::insecureLayout(texts.readError);
}

// Turns the throwing ACL check into a yes or no, so that callers can raise their own error text.
// Anything thrown counts as a rejection, so a check that could not be carried out is treated like
// a forbidden ACL.
bool activationACLRejected(int descriptor, const std::string& field) {
    try {
        TrustedUnifiedAuthorityStore::rejectExtendedACL(descriptor, field, true);
        return false;
    } catch (...) {
        return true;
    }
}

// Meant for two descriptor captures. The generation tells a new file from an old one whose inode
// number was reused, but a stat by name does not carry it on Linux.
bool sameActivationFileIdentity(const platform::files::FileStat& a, const platform::files::FileStat& b) {
    return a.device == b.device && a.inode == b.inode && a.generation == b.generation;
}

}  // namespace

// Keeps three outcomes apart: present with its metadata, absent as nullopt, and unknown as an
// error. Folding the last into absent would let an unreadable entry pass for a missing one.
std::optional<TrustedActivationAtomicStateCore::Presence> TrustedActivationAtomicStateCore::capturePresence(
    const std::string& name) {
    FileStat status;
    if (platform::files::statAt(rootFD_, name.c_str(), status) == 0) return Presence::of(status);
    // Only ENOENT means absent. errno must be read straight after the stat, before another call
    // can change it.
    if (errno == ENOENT) return std::nullopt;
    throw Error::insecureLayout("inspect " + name);
}

// Follows the same rule as capturePresence but returns names only, with slot A before slot B
// whatever the directory order is.
std::vector<std::string> TrustedActivationAtomicStateCore::presentStateSlotNames() {
    std::vector<std::string> present;
    for (const auto slot : {ActivationFiles::slotAName, ActivationFiles::slotBName}) {
        const std::string name(slot);
        FileStat status;
        if (platform::files::statAt(rootFD_, name.c_str(), status) == 0) {
            present.push_back(name);
        } else if (errno != ENOENT) {
            throw Error::insecureLayout("inspect " + name);
        }
    }
    return present;
}

// The context serves as the probe argument and as the error text, with " read" added for a failed
// listing: "scan" gives "scan" for a bad open and "scan read" for a bad read.
std::vector<std::string> TrustedActivationAtomicStateCore::pendingStateNames(const std::string& context) {
    std::vector<std::string> names;
    scanActivationRoot(rootFD_, configuration_, {context, context, context, context + " read"},
                       [&](const std::string& name) {
                           if (!ActivationFiles::hasPendingPrefix(name)) return;
                           // A name that has the pending prefix but not the full leaf form is an
                           // error rather than something to skip, so a malformed leftover cannot
                           // go unnoticed.
                           if (!ActivationFiles::isPendingLeafName(name)) {
                               throw Error::insecureLayout("pending STATE name");
                           }
                           names.push_back(name);
                       });
    // readdir promises no order, so sorting makes the result the same for the same set of files.
    std::sort(names.begin(), names.end());
    return names;
}

// Works like pendingStateNames but records the metadata of each leaf, so that a later inventory
// also shows a pending file that was replaced under an unchanged name.
std::vector<TrustedActivationAtomicStateCore::NamedPresence> TrustedActivationAtomicStateCore::capturePendingPresence() {
    std::vector<NamedPresence> pending;
    scanActivationRoot(rootFD_, configuration_,
                       {"activation-state-inventory", "STATE pending inventory", "STATE pending inventory name",
                        "STATE pending inventory read"},
                       [&](const std::string& name) {
                           if (!ActivationFiles::hasPendingPrefix(name)) return;
                           if (!ActivationFiles::isPendingLeafName(name)) {
                               throw Error::insecureLayout("pending STATE name");
                           }
                           auto presence = capturePresence(name);
                           // The leaf vanished between the listing and its stat.
                           if (!presence) throw Error::insecureLayout("pending STATE name");
                           pending.push_back({name, *presence});
                       });
    // Inventories are compared as a whole, element by element. Without the sort, two listings of
    // the same files could differ only by directory order and look like a change.
    std::sort(pending.begin(), pending.end(),
              [](const NamedPresence& a, const NamedPresence& b) { return a.name < b.name; });
    return pending;
}

// Collects the value that validateStateBoundary and validateSelection compare with a fresh
// capture. Absent files are kept as nullopt, so a file that appears or disappears is as much a
// difference as one whose metadata changed. The entries are stated one after another, not in one
// atomic step.
TrustedActivationAtomicStateCore::StateInventory TrustedActivationAtomicStateCore::captureInventory() {
    StateInventory inventory;
    inventory.lock = capturePresence(std::string(ActivationFiles::lockName));
    inventory.state = capturePresence(std::string(ActivationFiles::legacyStateName));
    inventory.stateA = capturePresence(std::string(ActivationFiles::slotAName));
    inventory.stateB = capturePresence(std::string(ActivationFiles::slotBName));
    inventory.slotted = capturePresence(std::string(ActivationFiles::slottedName));
    inventory.bootstrap = capturePresence(std::string(ActivationFiles::bootstrapName));
    inventory.pending = capturePendingPresence();
    return inventory;
}

// Checks the root directory itself and returns its metadata as a baseline. Callers compare a later
// capture with it to notice that the directory changed while state was being read.
TrustedActivationAtomicStateCore::FileStat TrustedActivationAtomicStateCore::captureStateParent() {
    FileStat parent;
    // The mask 022 covers write access for group and others: 0755 & 022 is 0 and passes, 0775 &
    // 022 is 020 and fails. A link count of 0 means the directory was removed while this
    // descriptor kept it open.
    if (platform::files::statDescriptor(rootFD_, parent) != 0 || !parent.isDirectory() ||
        parent.owner != configuration_.expectedOwnerID || (parent.mode & 022) != 0 || parent.linkCount == 0) {
        throw Error::insecureLayout("state parent");
    }
    if (activationACLRejected(rootFD_, "state parent")) throw Error::insecureLayout("state parent ACL");
    try {
        trusted_durability::TrustedPlatformAuthorityMetadataPolicy::validateLeafDescriptor(rootFD_);
    } catch (...) {
        // The policy's own error is replaced, so every refusal made here names the state parent.
        throw Error::insecureLayout("state parent metadata");
    }
    return parent;
}

// Checks names only: it neither stats the entries nor requires any of them to exist. An empty root
// passes, and one unknown name fails the whole check.
void TrustedActivationAtomicStateCore::validateInventory() {
    static constexpr std::array<std::string_view, 7> allowed{
        ActivationFiles::lockName,    ActivationFiles::legacyStateName, ActivationFiles::slotAName,
        ActivationFiles::slotBName,   ActivationFiles::slottedName,     ActivationFiles::bootstrapName,
        ActivationFiles::authoritiesName,
    };
    scanActivationRoot(rootFD_, configuration_,
                       {"activation-root-inventory", "root inventory", "unexpected root entry", "root inventory read"},
                       [&](const std::string& name) {
                           // Every directory listing carries these two, and they are not on the
                           // allowed list, so they must be skipped before the lookup.
                           if (name == "." || name == "..") return;
                           if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
                               throw Error::insecureLayout("unexpected root entry");
                           }
                       });
}

// Reads a leaf that must not be empty and uses its name as the error field too. An exception from
// the read hook arrives wrapped and is rethrown here in its original form, so the caller sees what
// the hook threw.
TrustedActivationAtomicStateCore::Snapshot TrustedActivationAtomicStateCore::descriptorBoundRead(
    int descriptor, const std::string& name, std::uint16_t permissions, std::int64_t maximumBytes) {
    try {
        return boundLeafRead(descriptor, name, name, permissions, maximumBytes, false);
    } catch (const TrustedActivationHookFailure& hook) {
        std::rethrow_exception(hook.original);
    }
}

// Joins the generic descriptor read to this store's rules through three callbacks: check the leaf,
// bind its name, run the hook. Hook failures leave here still wrapped, and the caller decides how
// to unwrap them.
TrustedActivationAtomicStateCore::Snapshot TrustedActivationAtomicStateCore::boundLeafRead(
    int descriptor, const std::string& name, const std::string& field, std::uint16_t permissions,
    std::int64_t maximumBytes, bool allowEmpty) {
    // The name binding always runs right after a capture of the same
    // descriptor, so it checks the name against that capture instead of a
    // second fstat.
    FileStat captured;
    // The first callback fills the shared capture and the second reads it, so a binding that ran
    // before any capture would compare the name with an empty stat.
    return trusted_durability::TrustedDescriptorBoundRead::read(
        descriptor, maximumBytes, field, allowEmpty,
        [&] { return captured = validateLeafForRead(descriptor, name, permissions, maximumBytes, allowEmpty); },
        [&](const FileStat& initial) { bindNameToCapture(captured, initial, name); },
        [&](trusted_durability::TrustedDescriptorReadPhase phase) { runDescriptorReadEffect(name, phase); });
}

// Separates a failure of the hook from a failure of the read. The store's own errors pass
// unchanged, and everything else is wrapped so that handlers further up do not report it as a
// changed file.
void TrustedActivationAtomicStateCore::runDescriptorReadEffect(const std::string& name,
                                                               trusted_durability::TrustedDescriptorReadPhase phase) {
    try {
        configuration_.descriptorReadEffect(name, phase);
    } catch (const TrustedUnifiedActivationError&) {
        throw;
    } catch (...) {
        throw TrustedActivationHookFailure{std::current_exception()};
    }
}

// Counterpart of descriptorBoundRead for leaves that must not be empty. No unwrapping is needed,
// because revalidation is given no read hook.
void TrustedActivationAtomicStateCore::revalidateDescriptorBoundRead(int descriptor, const Snapshot& snapshot,
                                                                     const std::string& name,
                                                                     std::uint16_t permissions,
                                                                     std::int64_t maximumBytes) {
    revalidateLeafRead(descriptor, snapshot, name, permissions, maximumBytes, false);
}

// Repeats the leaf check and the name binding on a descriptor that was read earlier and compares
// the result with the kept snapshot. Pass the same permissions, size limit and empty rule as for
// the read, or the two checks judge the leaf by different rules.
void TrustedActivationAtomicStateCore::revalidateLeafRead(int descriptor, const Snapshot& snapshot,
                                                          const std::string& name, std::uint16_t permissions,
                                                          std::int64_t maximumBytes, bool allowEmpty) {
    FileStat captured;
    trusted_durability::TrustedDescriptorBoundRead::revalidate(
        descriptor, snapshot,
        [&] { return captured = validateLeafForRead(descriptor, name, permissions, maximumBytes, allowEmpty); },
        [&](const FileStat& initial) { bindNameToCapture(captured, initial, name); });
}

// Adds the rules for a single file to checkedStateLeaf and returns the same stat, so that the
// caller can bind the name to it.
TrustedActivationAtomicStateCore::FileStat TrustedActivationAtomicStateCore::validateLeafForRead(
    int descriptor, const std::string& name, std::uint16_t permissions, std::int64_t maximumBytes, bool allowEmpty) {
    const FileStat status = checkedStateLeaf(descriptor, name);
    // The size limits are inclusive: with a maximum of 100, sizes 1 to 100 pass, and 0 passes only
    // with allowEmpty. Exactly one link is required, since a second hard link would let the
    // content be changed through another name, and 0 means the file was unlinked.
    if (!status.isRegular() || status.owner != configuration_.expectedOwnerID || status.permissions() != permissions ||
        status.linkCount != 1 || status.size < (allowEmpty ? 0 : 1) || status.size > maximumBytes) {
        throw Error::insecureLayout(name);
    }
    return status;
}

// For callers that hold no recent capture: it takes its own fstat and then applies the same
// binding rule as the reads.
void TrustedActivationAtomicStateCore::validateNamedLeafBinding(int descriptor, const FileStat& initialIdentity,
                                                                const std::string& name) {
    FileStat opened;
    if (platform::files::statDescriptor(descriptor, opened) != 0) throw Error::insecureLayout(name + " name rebound");
    bindNameToCapture(opened, initialIdentity, name);
}

// Proves that the name still leads to the file behind the descriptor. If inode 10 was read and
// inode 11 was then renamed over it, the descriptor still shows 10 while the name shows 11, and
// the binding fails.
void TrustedActivationAtomicStateCore::bindNameToCapture(const FileStat& opened, const FileStat& initialIdentity,
                                                         const std::string& name) {
    FileStat named;
    // A stat of a name carries no inode generation on Linux, so the name is
    // bound by device, inode and birth time; the descriptor keeps the
    // generation comparison with the first capture.
    const bool bound = platform::files::statAt(rootFD_, name.c_str(), named) == 0 &&
                       sameActivationFileIdentity(opened, initialIdentity) && named.device == opened.device &&
                       named.inode == opened.inode && named.birthTime == initialIdentity.birthTime &&
                       named.isRegular();
    // A name that is gone or cannot be inspected ends here too: the chain stops at the failed
    // stat, before the unfilled result is looked at.
    if (!bound) throw Error::insecureLayout(name + " name rebound");
}

// Checks the held LOCK descriptor, not its name. Unlike validateLeafForRead it sets no lower size
// limit, so an empty LOCK file is valid.
TrustedActivationAtomicStateCore::FileStat TrustedActivationAtomicStateCore::validateLockBoundaryLeaf() {
    const FileStat lock = checkedStateLeaf(lockFD_, "LOCK");
    if (!lock.isRegular() ||
        lock.owner != configuration_.expectedOwnerID || lock.permissions() != 0600 || lock.linkCount != 1 ||
        lock.size > ActivationFiles::maximumMarkerBytes) {
        throw Error::insecureLayout("LOCK");
    }
    return lock;
}

// Continues after short writes: with 10 bytes and a first call that takes 4, the next call gets
// the remaining 6 from offset 4. Empty input makes no call at all. When it throws, the bytes
// written so far stay in the file.
void TrustedActivationAtomicStateCore::writeAll(int fd, std::string_view bytes, const std::string& name) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = configuration_.writeCall(fd, bytes.data() + written, bytes.size() - written);
        // Nothing is retried, an interrupted call included.
        if (count <= 0) throw Error::corruptState("write " + name);
        // The count is positive here, so the cast cannot turn an error result into a huge offset.
        written += static_cast<std::size_t>(count);
    }
}

// For callers that need only the verdict on flags, ACL and extended attributes; type, owner, mode
// and size are not looked at.
void TrustedActivationAtomicStateCore::validateStateLeaf(int descriptor, const std::string& name) {
    (void)checkedStateLeaf(descriptor, name);
}

// The leaf check and the type, owner, mode, link and size checks that follow
// it share this one fstat (with its flag and generation ioctls): the
// descriptor cannot change between them, and every capture is compared with
// the snapshot again afterwards.
TrustedActivationAtomicStateCore::FileStat TrustedActivationAtomicStateCore::checkedStateLeaf(
    int descriptor, const std::string& name) {
    FileStat status;
    // Flags that could not be read count as 1 and are refused, just like flags that are set. Only
    // a known value of 0 passes.
    if (platform::files::statDescriptor(descriptor, status) != 0 || status.flags.value_or(1) != 0) {
        throw Error::insecureLayout(name + " flags");
    }
    if (activationACLRejected(descriptor, name)) throw Error::insecureLayout(name + " ACL");
    try {
        trusted_durability::TrustedPlatformAuthorityMetadataPolicy::validateLeafDescriptor(descriptor);
    } catch (...) {
        throw Error::insecureLayout(name + " xattrs");
    }
    return status;
}

}  // namespace orvel::trusted_core_service
