/*
 * Reads the authorization an importer left in the staging area, working through open descriptors
 * instead of full paths. A retained authority supplies the root descriptor, the claim's
 * transaction directory is opened from it, and the marker and the authorization are opened from
 * that directory. Owner, group, mode, flags and ACL are checked on the way down, and the
 * directories and the marker are compared with their earlier state after the read. The authority
 * is created on first use and kept in the store object, so calls need the store's lock. The
 * descriptor checks are also used when the relationship file is read.
 */
#include <cerrno>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "OrvelTrustedCore/TrustedProtectedViewStore/GenesisStagingAccess.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/GenesisStagingArea.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedDurability/TrustedPlatformAuthorityMetadataPolicy.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/UniqueFd.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::trusted_core {

using genesis_staging_access::kDirectoryOpenFlags;
using genesis_staging_access::kLeafOpenFlags;
using genesis_staging_access::kTransactionField;
using genesis_staging_access::kTransactionIDCharacters;
using genesis_staging_access::requireNoGenesisStagingACL;
using genesis_staging_access::sameStableAuthorityDirectory;
using genesis_staging_access::sameStableAuthorityLeaf;
using genesis_staging_access::validateGenesisStagingTransactionDescriptor;
using platform::files::FileStat;
using platform::files::UniqueFd;
using trusted_durability::TrustedPlatformAuthorityMetadataPolicy;

namespace fs = std::filesystem;

namespace {

// Upper limit for reading the staged authorization.
constexpr std::int64_t kImportedAuthorizationBytes = 131072;
// The marker says by its presence that the import is staged; it must be empty, and its content is
// never read.
constexpr const char* kImportedMarkerName = "IMPORTED";
constexpr const char* kImportedAuthorizationName = "target-genesis-imported-authorization.json";
// Both modes are compared for equality, not as a maximum: a directory with 0750 or 0500 is refused
// just as one with 0777 is.
constexpr std::uint32_t kStagingDirectoryPermissions = 0700;
constexpr std::uint32_t kStagedLeafPermissions = 0400;

[[noreturn]] void corruptGenesisStaging(const char* reason) { throw TrustedViewStoreError::corruptStore(reason); }

// Where the platform reports no file flags, the missing value counts as zero and passes.
bool flagsClear(const FileStat& record) { return record.flags.value_or(0) == 0; }

// Access time is left out, since reading may change it. The status change time also catches edits
// that were undone, such as a mode changed and then set back.
bool sameStableCommonFields(const FileStat& a, const FileStat& b) {
    return a.device == b.device && a.inode == b.inode && a.owner == b.owner && a.group == b.group &&
           a.mode == b.mode && a.linkCount == b.linkCount && a.flags == b.flags &&
           a.modificationTime == b.modificationTime && a.statusChangeTime == b.statusChangeTime;
}

}  // namespace

// An ACL that exists at all, even one without entries, is refused, and only
// a query that finds none passes. On Linux "no ACL" is the ENODATA of the ACL
// attributes, which the platform query reports as ENOENT; any other failure
// of the query refuses as well.
void genesis_staging_access::requireNoGenesisStagingACL(int descriptor) {
    // Cleared first so that an ENOENT left by an earlier call cannot be taken for this query's
    // answer.
    errno = 0;
    if (platform::files::extendedAclEntries(descriptor) >= 0) {
        corruptGenesisStaging("authority ACL");
    }
    if (errno != ENOENT) {
        corruptGenesisStaging("authority ACL query failure");
    }
}

bool genesis_staging_access::sameStableAuthorityLeaf(const FileStat& a, const FileStat& b) {
    return sameStableCommonFields(a, b) && a.size == b.size;
}

// Size is not compared for directories. An entry added, removed or renamed still shows in the
// modification time.
bool genesis_staging_access::sameStableAuthorityDirectory(const FileStat& a, const FileStat& b) {
    return sameStableCommonFields(a, b);
}

void genesis_staging_access::validateGenesisStagingTransactionDescriptor(std::int32_t descriptor,
                                                                         std::uint32_t expectedOwner,
                                                                         std::uint32_t expectedGroup) {
    FileStat record;
    // A link count of zero means the directory was removed while its descriptor stayed open, so
    // its contents no longer belong to the staging area.
    if (platform::files::statDescriptor(descriptor, record) != 0 || !record.isDirectory() ||
        record.owner != expectedOwner || record.group != expectedGroup ||
        record.permissions() != kStagingDirectoryPermissions || !flagsClear(record) || record.linkCount == 0) {
        corruptGenesisStaging(kTransactionField);
    }
    requireNoGenesisStagingACL(descriptor);
    TrustedPlatformAuthorityMetadataPolicy::validateLeafDescriptor(descriptor);
}

TrustedGenesisImportedAuthorization TrustedProtectedViewStore::decodeStagedGenesisImportedAuthorization(
    std::string_view bytes) {
    // The optional lets the record be built inside the try block and used after it.
    std::optional<TrustedGenesisImportedAuthorization> authorization;
    try {
        authorization.emplace(TrustedCanonical::decode<TrustedGenesisImportedAuthorization>(bytes));
    } catch (const platform::json::JsonError&) {
        // Only JSON errors are turned into a damaged-store error; other exceptions pass through
        // unchanged.
        corruptGenesisStaging("invalid canonical descriptor record");
    }
    // Encoding the decoded record again must give exactly the bytes that were read. This leaves
    // one accepted spelling per record, so extra spaces or another key order cannot get through.
    if (TrustedCanonical::encode(*authorization) != bytes) {
        corruptGenesisStaging("noncanonical descriptor record");
    }
    return std::move(*authorization);
}

const TrustedGenesisStagingDescriptorAuthority&
TrustedProtectedViewStore::GenesisStagingArea::retainedTrustedGenesisStagingAuthorityLocked(
    const fs::path& stagingRoot) const {
    // Once an authority is retained, `stagingRoot` is no longer consulted. Callers pass the
    // store's own staging root, so the argument does not vary between calls.
    if (store_.retainedGenesisStagingAuthority_) {
        // A failing revalidation keeps the cached authority: the chain it
        // pinned is the one this store object trusts.
        store_.retainedGenesisStagingAuthority_->revalidate();
        return *store_.retainedGenesisStagingAuthority_;
    }
    // The production staging path lies below the store's system root, which
    // stands for "/".
    const fs::path productionRoot =
        (store_.systemRoot_ / fs::path(productionGenesisStagingPath).relative_path()).lexically_normal();
    // With a system root of "/tmp/x" and a production path of "/p/q", the production root is
    // "/tmp/x/p/q"; appending "/p/q" with its leading slash would have discarded the system root.
    // The comparison is by text after normalising, without resolving symbolic links. Any other
    // root is expected to belong to the effective user.
    std::unique_ptr<TrustedGenesisStagingDescriptorAuthority> authority =
        stagingRoot.lexically_normal() == productionRoot
            ? TrustedGenesisStagingDescriptorAuthority::production(store_.systemRoot_)
            : TrustedGenesisStagingDescriptorAuthority::test(stagingRoot, ::geteuid());
    // Stored only once it has been created, so a failed creation leaves nothing retained and the
    // next call tries again.
    store_.retainedGenesisStagingAuthority_ = std::move(authority);
    return *store_.retainedGenesisStagingAuthority_;
}

TrustedGenesisImportedAuthorization
TrustedProtectedViewStore::GenesisStagingArea::readExpectedGenesisImportedAuthorization(
    const TrustedGenesisImportClaim& claim) const {
    return readExpectedGenesisImportedAuthorization(claim, {});
}

// `afterRead`, when given, runs between the read and the final comparison, so a change made in it
// is seen as one made during the read.
TrustedGenesisImportedAuthorization
TrustedProtectedViewStore::GenesisStagingArea::readExpectedGenesisImportedAuthorization(
    const TrustedGenesisImportClaim& claim, const std::function<void()>& afterRead) const {
    if (!store_.genesisStagingRoot_) {
        throw TrustedViewStoreError::of(TrustedViewStoreError::Case::unsupportedStore);
    }
    // The ID is used below as a name under the staging root, so it must be a single path component
    // before anything is opened with it.
    TrustedStoreDisk::validatePathComponent(claim.transactionID, kTransactionField, kTransactionIDCharacters);

    const TrustedGenesisStagingDescriptorAuthority& authority =
        retainedTrustedGenesisStagingAuthorityLocked(*store_.genesisStagingRoot_);
    // The authority owns this descriptor and keeps it open for its life.
    const int root = authority.rootDescriptor();
    const std::uint32_t owner = authority.expectedOwner();
    const std::uint32_t group = authority.expectedGroup();

    // The first snapshot is taken before anything below the root is opened, so the final
    // comparison spans the whole walk.
    FileStat rootBefore;
    if (platform::files::statDescriptor(root, rootBefore) != 0 || rootBefore.owner != owner ||
        rootBefore.group != group || rootBefore.permissions() != kStagingDirectoryPermissions ||
        !flagsClear(rootBefore)) {
        corruptGenesisStaging("genesis staging root");
    }
    requireNoGenesisStagingACL(root);
    TrustedPlatformAuthorityMetadataPolicy::validateLeafDescriptor(root);

    const UniqueFd transaction(::openat(root, claim.transactionID.c_str(), kDirectoryOpenFlags));
    if (!transaction.valid()) {
        corruptGenesisStaging("missing genesis staging transaction");
    }
    validateGenesisStagingTransactionDescriptor(transaction.get(), owner, group);
    // This snapshot is the baseline for the comparison after the read; the validation above keeps
    // no record of what it saw.
    FileStat transactionBefore;
    if (platform::files::statDescriptor(transaction.get(), transactionBefore) != 0 || !flagsClear(transactionBefore)) {
        corruptGenesisStaging(kTransactionField);
    }
    TrustedPlatformAuthorityMetadataPolicy::validateLeafDescriptor(transaction.get());

    const UniqueFd marker(::openat(transaction.get(), kImportedMarkerName, kLeafOpenFlags));
    // A marker that cannot be opened is a conflict, whereas a transaction directory that cannot be
    // opened is reported as damage.
    if (!marker.valid()) {
        throw TrustedViewStoreError::conflict("genesis import is not staged as imported");
    }
    FileStat markerBefore;
    // A link count of one rules out a second name for the marker elsewhere.
    if (platform::files::statDescriptor(marker.get(), markerBefore) != 0 || !markerBefore.isRegular() ||
        markerBefore.linkCount != 1 || markerBefore.owner != owner || markerBefore.group != group ||
        markerBefore.permissions() != kStagedLeafPermissions || !flagsClear(markerBefore) || markerBefore.size != 0) {
        corruptGenesisStaging("invalid immutable descriptor");
    }
    requireNoGenesisStagingACL(marker.get());
    TrustedPlatformAuthorityMetadataPolicy::validateLeafDescriptor(marker.get());

    // Opened only after the marker has passed, so an authorization without a valid marker is never
    // read.
    const UniqueFd staged(::openat(transaction.get(), kImportedAuthorizationName, kLeafOpenFlags));
    if (!staged.valid()) {
        throw TrustedViewStoreError::conflict("genesis imported authorization is not durable");
    }
    const Bytes bytes =
        TrustedStoreDisk::readImmutableDescriptorData(staged.get(), kImportedAuthorizationBytes, owner, group, true);
    TrustedGenesisImportedAuthorization authorization = store_.decodeStagedGenesisImportedAuthorization(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (afterRead) {
        afterRead();
    }

    // The importer may change the area at any time: what was read counts only
    // when the marker, the transaction directory and the root are all still
    // exactly as they were when opened.
    FileStat markerAfter;
    FileStat transactionAfter;
    FileStat rootAfter;
    // The same open descriptors are queried again, not the paths. A file added to the transaction
    // directory meanwhile changes its modification time and the result is dropped, even if the
    // authorization itself was untouched.
    if (platform::files::statDescriptor(marker.get(), markerAfter) != 0 ||
        !sameStableAuthorityLeaf(markerBefore, markerAfter) ||
        platform::files::statDescriptor(transaction.get(), transactionAfter) != 0 ||
        !sameStableAuthorityDirectory(transactionBefore, transactionAfter) ||
        platform::files::statDescriptor(root, rootAfter) != 0 || !sameStableAuthorityDirectory(rootBefore, rootAfter)) {
        corruptGenesisStaging("changed genesis staging transaction");
    }
    // The comparison above covers only stat fields, so the ACL and metadata policy checks on the
    // transaction directory are run again here.
    validateGenesisStagingTransactionDescriptor(transaction.get(), owner, group);
    // The authority has the last word: if it no longer holds, this throws and the decoded
    // authorization is not returned.
    authority.revalidate();
    return authorization;
}

}  // namespace orvel::trusted_core
