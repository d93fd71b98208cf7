/*
 * Looks for authority state left in the legacy lifecycle and view roots and, where some is found,
 * passes a digest of each such tree to the migration receipt check together with the receipt,
 * keyring and enrollment. A cheap marker probe comes first, so a root without markers is never
 * walked. The digest comes from a depth-first walk through directory descriptors, with one running
 * hash and two budgets shared by the whole tree. Metadata is compared before and after each read,
 * so a tree that changes under the walk is refused rather than given a digest.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "OrvelTrustedCore/TrustedSupportedNamespaceRecord.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/UniqueFd.hpp"
#include "Platform/Unicode/Unicode.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/StoreInternal.hpp"

namespace orvel::trusted_core_service {

namespace {

using Error = TrustedUnifiedAuthorityError;
using platform::files::FileStat;
using platform::files::UniqueFd;
using InspectionPoint = TrustedUnifiedAuthorityStore::LegacyInventoryInspectionPoint;

using unified_store_internal::kDirectoryOpenFlags;
// Non-blocking, so that a FIFO planted under a file's name cannot hang the walk.
constexpr int kFileOpenFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
constexpr std::size_t kReadBlockBytes = 65536;
// Names looked up directly under a legacy root; one of them is enough for the root to count as
// holding state.
constexpr std::array<const char*, 5> kAuthorityMarkers{"HEAD", "published-view.json", "journal", "transactions",
                                                       "leases"};

// The common answer to an unreadable, changed or ill-formed tree. Exceeding a budget is reported
// separately, as limitExceeded.
[[noreturn]] void refuseInventory() { throw Error::of(Error::Case::invalidMigrationReceipt); }

// Device, inode, owner, group, mode, links, flags (where both know them),
// size, modification and status-change times all agree.
bool sameStableMetadata(const FileStat& a, const FileStat& b) {
    // Access time is left out because the walk's own reads may move it.
    return a.device == b.device && a.inode == b.inode && a.owner == b.owner && a.group == b.group && a.mode == b.mode &&
           a.linkCount == b.linkCount && platform::files::sameWhereKnown(a.flags, b.flags) && a.size == b.size &&
           a.modificationTime == b.modificationTime && a.statusChangeTime == b.statusChangeTime;
}

// Mode 0755 passes; 0775 and 0757 do not, as group or others could then change the entry during
// the walk.
bool legacyOwnedWithoutSharedWrite(const FileStat& record, std::uint32_t owner) {
    return record.owner == owner && (record.mode & (S_IWGRP | S_IWOTH)) == 0;
}

FileStat legacyDescriptorStat(int descriptor) {
    FileStat record;
    if (platform::files::statDescriptor(descriptor, record) != 0) refuseInventory();
    return record;
}

FileStat nameStat(int directory, const std::string& name) {
    FileStat record;
    if (platform::files::statAt(directory, name.c_str(), record) != 0) refuseInventory();
    return record;
}

// Names sorted by their composed (NFC) form in scalar order; two names with
// the same composed form are ordered by their own bytes, so the order is
// total and the digest does not depend on directory order.
void sortLegacyNames(std::vector<std::string>& names) {
    // The composed form serves only as the sort key. The caller gets the original bytes back,
    // which are what openat needs and what enters the digest. For example, "é" stored as 65 CC 81
    // and as C3 A9 has the same key, so the second member of the pair decides and 65 CC 81 comes
    // first.
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(names.size());
    for (auto& name : names) {
        std::string composed;
        try {
            composed = platform::unicode::toNFC(name);
        } catch (const platform::unicode::UnicodeError&) {
            refuseInventory();
        }
        keyed.emplace_back(std::move(composed), std::move(name));
    }
    std::sort(keyed.begin(), keyed.end());
    for (std::size_t i = 0; i < keyed.size(); ++i) names[i] = std::move(keyed[i].second);
}

// Counts bytes without terminators: "a" and "bcd" make 4.
std::int64_t utf8Bytes(const std::vector<std::string>& names) {
    std::int64_t total = 0;
    for (const auto& name : names) total += static_cast<std::int64_t>(name.size());
    return total;
}

// One walk of one legacy tree, feeding one digest.
class LegacyInventoryWalk {
public:
    // The hook is kept by reference, so it must outlive the walk.
    LegacyInventoryWalk(std::uint32_t owner, std::int64_t maximumEntries, std::int64_t maximumNameBytes,
                        const TrustedUnifiedAuthorityStore::LegacyInventoryInspectionHook& hook)
        : owner_(owner), maximumEntries_(maximumEntries), maximumNameBytes_(maximumNameBytes), hook_(hook) {}

    // Handles one directory and recurses through walkDirectory. The path is relative to the root,
    // whose own path is empty and whose own permissions are checked but not fed to the digest.
    void walk(int directory, const std::string& path, std::int64_t depth) {
        // Each level keeps its descriptor open while deeper ones run, so this bound also limits
        // how many are open at once.
        if (depth > 128) refuseInventory();
        const FileStat self = legacyDescriptorStat(directory);
        if (!self.isDirectory() || !legacyOwnedWithoutSharedWrite(self, owner_)) refuseInventory();

        // The listing gets only what is left of the budgets. With a maximum of 10 entries and 4
        // already visited, it may return at most 6.
        auto names = TrustedUnifiedAuthorityStore::boundedDescriptorRelativeNames(
            directory, maximumEntries_ - entries_, maximumNameBytes_ - nameBytes_,
            TrustedUnifiedAuthorityStore::ListingContext::legacy());
        sortLegacyNames(names);
        const std::int64_t listedBytes = utf8Bytes(names);
        if (listedBytes > maximumNameBytes_ - nameBytes_) throw Error::limitExceeded("legacy inventory");
        // Name bytes are charged for the whole listing at once, whereas entries are charged one by
        // one as the loop reaches them.
        nameBytes_ += listedBytes;
        // Runs between listing and inspection, so a change made by the hook meets the same checks
        // as one made by another process.
        if (hook_) hook_(path, InspectionPoint::afterDirectoryListed);

        for (const auto& name : names) {
            std::int64_t childDepth = 0;
            try {
                childDepth = trusted_core::TrustedSupportedNamespaceDepthPolicy::childDepth(depth);
            } catch (const std::exception&) {
                refuseInventory();
            }
            // A slash or dot name would lead openat out of this directory, and a NUL would cut the
            // name short in c_str() and blur the separators written by feed().
            if (name == "." || name == ".." || name.find('/') != std::string::npos ||
                name.find('\0') != std::string::npos) {
                refuseInventory();
            }
            // Counts before comparing: with a maximum of 3, the third entry passes and the fourth
            // throws.
            if (++entries_ > maximumEntries_) throw Error::limitExceeded("legacy inventory");
            const FileStat entry = nameStat(directory, name);
            if (!legacyOwnedWithoutSharedWrite(entry, owner_)) refuseInventory();
            const std::string childPath = path.empty() ? name : path + "/" + name;
            if (entry.isDirectory()) {
                walkDirectory(directory, name, childPath, childDepth, entry);
            } else if (entry.isRegular()) {
                hashFile(directory, name, childPath, entry);
            } else {
                refuseInventory();
            }
        }

        // The directory must be as it was when it was listed.
        auto again = TrustedUnifiedAuthorityStore::boundedDescriptorRelativeNames(
            directory, static_cast<std::int64_t>(names.size()), listedBytes,
            TrustedUnifiedAuthorityStore::ListingContext::legacy());
        sortLegacyNames(again);
        if (again != names || !sameStableMetadata(legacyDescriptorStat(directory), self)) refuseInventory();
    }

    std::string finish() { return digest_.finalize().hex(); }

private:
    // Ends each field with a NUL so that field borders count: "ab", "c" and "a", "bc" give
    // different input. The explicit length is needed, since a view built from the bare literal
    // would be empty.
    void feed(std::string_view text) {
        digest_.update(text);
        digest_.update(std::string_view("\0", 1));
    }

    void walkDirectory(int parent, const std::string& name, const std::string& path, std::int64_t depth,
                       const FileStat& entry) {
        // The directory's own record goes in before its children's, so an empty directory still
        // changes the digest.
        feed(path);
        feed("directory");
        feed(std::to_string(entry.permissions()));
        UniqueFd child(::openat(parent, name.c_str(), kDirectoryOpenFlags));
        // Ties the descriptor to the entry that was checked by name; a directory swapped in
        // between the two calls differs in inode and is refused.
        if (!child.valid() || !sameStableMetadata(legacyDescriptorStat(child.get()), entry)) refuseInventory();
        walk(child.get(), path, depth);
        // The name must still lead to the same unchanged directory once its contents have been
        // walked.
        if (!sameStableMetadata(nameStat(parent, name), entry)) refuseInventory();
    }

    void hashFile(int parent, const std::string& name, const std::string& path, const FileStat& entry) {
        UniqueFd file(::openat(parent, name.c_str(), kFileOpenFlags));
        if (!file.valid()) refuseInventory();
        const FileStat opened = legacyDescriptorStat(file.get());
        if (!sameStableMetadata(opened, entry)) refuseInventory();
        platform::crypto::Sha256 content;
        std::vector<std::uint8_t> block(kReadBlockBytes);
        // Compared with the recorded size after the loop, so a file that grows or shrinks while
        // being read is refused.
        std::int64_t total = 0;
        for (;;) {
            // A read may return less than a block, so only 0 ends the loop. A file of 150000 bytes
            // takes at least three reads with data: 65536, 65536 and 18928.
            const ssize_t got = ::read(file.get(), block.data(), block.size());
            if (got < 0) refuseInventory();
            if (got == 0) break;
            content.update(platform::crypto::ByteView(block.data(), static_cast<std::size_t>(got)));
            total += got;
        }
        if (hook_) hook_(path, InspectionPoint::afterFileRead);
        // What was hashed must be what the metadata describes, before and after.
        if (total != opened.size || !sameStableMetadata(legacyDescriptorStat(file.get()), opened) ||
            !sameStableMetadata(nameStat(parent, name), opened)) {
            refuseInventory();
        }
        // Fed only after the checks above have passed. The size and content hash follow the
        // permissions, so a change to any of them changes the digest.
        feed(path);
        feed("regular");
        feed(std::to_string(opened.permissions()));
        feed(std::to_string(opened.size));
        feed(content.finalize().hex());
    }

    const std::uint32_t owner_;
    const std::int64_t maximumEntries_;
    const std::int64_t maximumNameBytes_;
    const TrustedUnifiedAuthorityStore::LegacyInventoryInspectionHook& hook_;
    // Both counters run over the whole tree and are never reset, so one walk object serves one
    // tree.
    std::int64_t entries_ = 0;
    std::int64_t nameBytes_ = 0;
    platform::crypto::Sha256 digest_;
};

}  // namespace

bool TrustedUnifiedAuthorityStore::hasAuthorityState(const std::filesystem::path& root) {
    errno = 0;
    UniqueFd directory(::open(root.c_str(), kDirectoryOpenFlags));
    if (!directory.valid()) {
        // A missing root holds no state. Any other failure, such as a symlink or a denied open,
        // throws, so that an unreadable root is not taken for an empty one.
        if (errno == ENOENT) return false;
        throw Error::insecureLayout("legacy root");
    }
    for (const char* marker : kAuthorityMarkers) {
        struct ::stat status {};
        // The marker itself is examined, not its target, so even a dangling symlink under a marker
        // name counts as state.
        if (::fstatat(directory.get(), marker, &status, AT_SYMLINK_NOFOLLOW) == 0) return true;
        if (errno != ENOENT) throw Error::insecureLayout("legacy root");
    }
    return false;
}

std::string TrustedUnifiedAuthorityStore::canonicalLegacyInventoryDigest(
    const std::filesystem::path& root, std::uint32_t owner, std::int64_t maximumEntries,
    std::int64_t maximumRetainedNameBytes, const LegacyInventoryInspectionHook& inspectionHook) {
    UniqueFd directory(::open(root.c_str(), kDirectoryOpenFlags));
    if (!directory.valid()) refuseInventory();
    LegacyInventoryWalk walk(owner, maximumEntries, maximumRetainedNameBytes, inspectionHook);
    walk.walk(directory.get(), "", 0);
    return walk.finish();
}

void TrustedUnifiedAuthorityStore::validateLegacyBoundary(
    const TrustedUnifiedEnrollment& enrollment, const std::optional<TrustedUnifiedMigrationReceipt>& migrationReceipt,
    const TrustedUnifiedMigrationKeyring& migrationKeyring) const {
    const auto& lifecycleRoot = configuration_.legacyLifecycleRoot;
    const auto& viewRoot = configuration_.legacyViewRoot;
    // A root that is not configured counts as not live.
    const bool lifecycleLive = lifecycleRoot && hasAuthorityState(*lifecycleRoot);
    const bool viewLive = viewRoot && hasAuthorityState(*viewRoot);
    // With neither root live, the receipt is not looked at, whether present or not.
    if (!lifecycleLive && !viewLive) return;

    const auto digestOf = [&](const std::filesystem::path& root) {
        return canonicalLegacyInventoryDigest(root, configuration_.expectedOwnerID, maximumLegacyInventoryEntries,
                                              maximumLegacyInventoryNameBytes, {});
    };
    TrustedUnifiedLegacyInventory inventory;
    inventory.holdsAuthorityState = true;
    // Only a live root is digested; the other's field keeps its initial value.
    if (lifecycleLive) inventory.lifecycleDigest = digestOf(*lifecycleRoot);
    if (viewLive) inventory.viewDigest = digestOf(*viewRoot);
    requireTrustedUnifiedMigrationReceipt(inventory, migrationReceipt, migrationKeyring, enrollment);
}

}  // namespace orvel::trusted_core_service
