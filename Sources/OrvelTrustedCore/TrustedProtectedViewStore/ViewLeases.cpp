/*
 * Grants, replays, releases and counts leases that tie a holder to a view, and answers node
 * lookups, listings and file reads made through a held lease. Acquisition and release run under
 * the exclusive store lock and reconcile the ledger before they look for any lease file, because
 * its floor and high-water ordinals decide what an ID without a file means. Each writes its new
 * record before it changes anything that depends on it, so a call that stops halfway can be
 * repeated. Reads run under the shared lock and go from the lease to its view, route and overlay
 * events, and from those to the node map.
 */
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedNamespaceInventory.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/LeaseFileNames.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/LeaseRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/NodeMapReads.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/StoreFileNames.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TransactionRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TransactionRecovery.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ViewHistory.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::trusted_core {

using internal::leaseIDOfFileName;
namespace fs = std::filesystem;

// View leases: "leases/active/<leaseID>.json" while a lease is held,
// "leases/released/<leaseID>.json" once it is released, neither once its
// ordinal is at or below the ledger's floor. Every file is published once and
// read back against its name, its checkout, its hash and its view.

namespace {

// Bounds on the bytes read for one record. A tombstone holds a whole lease beside its release
// request ID and its own hash, so its bound is the larger.
constexpr std::int64_t kLeaseMaximumBytes = 16384;
constexpr std::int64_t kTombstoneMaximumBytes = 32768;
constexpr std::int64_t kTokenCharacters = 512;
using store_files::kImmutablePermissions;
// Both directories use the same suffix, so one file name finds a lease's active file and its
// tombstone.
constexpr std::string_view kRecordSuffix = ".json";


// Whether a stored lease is the one the request would create, apart from
// the time it was acquired.
bool sameRequest(const TrustedViewLease& lease, const std::string& requestID, std::uint64_t requestOrdinal,
                 const std::string& holderID, const std::string& viewHash) {
    // The holder and the view are compared as well because neither enters the lease ID: the same
    // request ID and ordinal with another holder reach the same file.
    return lease.requestID == requestID && lease.requestOrdinal == requestOrdinal && lease.holderID == holderID &&
           lease.viewHash == viewHash;
}

}  // namespace

// --- Lease files --------------------------------------------------------------------------------

fs::path TrustedProtectedViewStore::LeaseRecords::activeLeaseDirectory() const {
    return store_.root_ / "leases" / "active";
}

fs::path TrustedProtectedViewStore::LeaseRecords::releasedLeaseDirectory() const {
    return store_.root_ / "leases" / "released";
}

// Gives the ID part of a record's file name: "abc.json" yields "abc", while a bare ".json" or a
// name with another ending yields nothing. The result is not yet known to be a well-formed ID;
// callers parse it.
std::optional<std::string> internal::leaseIDOfFileName(const std::string& name) {
    if (name.size() <= kRecordSuffix.size() || !name.ends_with(kRecordSuffix)) {
        return std::nullopt;
    }
    return name.substr(0, name.size() - kRecordSuffix.size());
}

// The ID follows from the checkout, the request ID and the ordinal alone, so a repeated request
// finds its earlier file by name, without an index.
std::string TrustedProtectedViewStore::LeaseRecords::leaseID(const std::string& requestID,
                                                             std::uint64_t requestOrdinal) const {
    return TrustedViewLease::leaseIDFor(store_.checkoutID_, requestID, requestOrdinal);
}

// The checks shared by active leases and the leases inside tombstones. The view is proved again on
// each call, so a lease is not accepted on its own receipt when its view no longer verifies.
void TrustedProtectedViewStore::LeaseRecords::verifyLease(const TrustedViewLease& lease,
                                                          const std::string& expectedLeaseID) const {
    if (lease.version != TrustedViewLease::schemaVersion) {
        throw TrustedViewStoreError::corruptStore("lease receipt");
    }
    lease.verifyReceipt(expectedLeaseID, store_.checkoutID_);
    (void)ViewHistory(store_).readAndVerifyView(lease.viewHash);
}

// The ordinal is parsed only for the check it makes on the ID, before the file is opened. The ID
// taken from the name is then the one the content must prove, so a valid lease stored under
// another lease's name is refused.
TrustedViewLease TrustedProtectedViewStore::LeaseRecords::readActiveLeaseFile(const std::string& fileName) const {
    const auto leaseID = leaseIDOfFileName(fileName);
    if (!leaseID) {
        throw TrustedViewStoreError::corruptStore("lease filename");
    }
    (void)TrustedViewLease::leaseOrdinal(*leaseID);
    const auto lease =
        TrustedStoreDisk::readCanonical<TrustedViewLease>(activeLeaseDirectory() / fileName, kLeaseMaximumBytes, true);
    verifyLease(lease, *leaseID);
    return lease;
}

TrustedLeaseTombstone TrustedProtectedViewStore::LeaseRecords::readLeaseTombstone(const std::string& leaseID) const {
    (void)TrustedViewLease::leaseOrdinal(leaseID);
    const auto tombstone = TrustedStoreDisk::readCanonical<TrustedLeaseTombstone>(
        releasedLeaseDirectory() / (leaseID + std::string(kRecordSuffix)), kTombstoneMaximumBytes, true);
    // The embedded lease passes the same checks as an active one, so a released lease still needs
    // its view to verify for as long as its tombstone is read.
    verifyLease(tombstone.lease, leaseID);
    if (tombstone.version != TrustedLeaseTombstone::schemaVersion) {
        throw TrustedViewStoreError::corruptStore("lease tombstone");
    }
    tombstone.verifyHash();
    return tombstone;
}

// Resolves an ID to a held lease or to the reason there is none: released and forgotten leases
// both give leaseInactive, and an ID above the floor with no file gives leaseNotFound.
TrustedViewLease TrustedProtectedViewStore::LeaseRecords::readActiveLease(const std::string& leaseID) const {
    // The ID names files, so it is parsed before any path is made of it.
    const std::uint64_t ordinal = TrustedViewLease::leaseOrdinal(leaseID);
    const std::string fileName = leaseID + std::string(kRecordSuffix);
    // The active file is looked for first. Release publishes the tombstone before it removes this
    // file, so while both exist the lease still reads as held.
    if (TrustedStoreDisk::itemExists(activeLeaseDirectory() / fileName)) {
        return readActiveLeaseFile(fileName);
    }
    if (TrustedStoreDisk::itemExists(releasedLeaseDirectory() / fileName)) {
        throw TrustedViewStoreError::of(TrustedViewStoreError::Case::leaseInactive);
    }
    // With a floor of 5, an ID of ordinal 4 and no file counts as released and forgotten, while
    // one of ordinal 6 was not found.
    if (ordinal <= readLeaseLedger().floorOrdinal) {
        throw TrustedViewStoreError::of(TrustedViewStoreError::Case::leaseInactive);
    }
    throw TrustedViewStoreError::of(TrustedViewStoreError::Case::leaseNotFound);
}

// Reads and verifies every lease and tombstone even after a match, so a corrupt record fails the
// call wherever it stands in the listing.
bool TrustedProtectedViewStore::LeaseRecords::leaseOrdinalInUse(std::uint64_t ordinal) const {
    bool inUse = false;
    for (const auto& name :
         TrustedStoreDisk::directoryEntries(activeLeaseDirectory(), store_.limits_.maximumLeases, std::nullopt)) {
        // The read stands on the left of the "or" so that an earlier match cannot short-circuit it
        // away.
        inUse = readActiveLeaseFile(name).requestOrdinal == ordinal || inUse;
    }
    for (const auto& name : TrustedStoreDisk::directoryEntries(releasedLeaseDirectory(),
                                                               store_.limits_.maximumLeaseTombstones, std::nullopt)) {
        const auto leaseID = leaseIDOfFileName(name);
        if (!leaseID) {
            throw TrustedViewStoreError::corruptStore("lease tombstone filename");
        }
        inUse = readLeaseTombstone(*leaseID).lease.requestOrdinal == ordinal || inUse;
    }
    return inUse;
}

// An ordinal belongs to one lease only, whatever request ID comes with it; a second use is
// reported as a mismatched replay.
void TrustedProtectedViewStore::LeaseRecords::ensureLeaseOrdinalUnused(std::uint64_t ordinal) const {
    if (leaseOrdinalInUse(ordinal)) {
        throw TrustedViewStoreError::of(TrustedViewStoreError::Case::requestReplayMismatch);
    }
}

// --- Acquisition and release ---------------------------------------------------------------------

TrustedViewLease TrustedProtectedViewStore::acquireViewLease(const std::string& requestID,
                                                             std::uint64_t requestOrdinal,
                                                             const std::string& holderID,
                                                             const std::string& expectedViewHash) const {
    const ViewHistory history(*this);
    const LeaseRecords leases(*this);
    // The lock is held from recovery to the ledger write, so the ordinal checks, the published
    // view and the new file all belong to one state of the store.
    return withExclusiveStoreLock([&] {
        if (validatedGenesisImportIsPendingLocked()) {
            throw TrustedViewStoreError::conflict("genesis import is pending");
        }
        (void)TransactionRecovery(*this).recoverLocked();
        const TrustedLeaseLedger ledger = leases.reconcileLeaseLedger();

        TrustedStoreDisk::validateToken(requestID, "lease request id", kTokenCharacters);
        TrustedStoreDisk::validateToken(holderID, "lease holder id", kTokenCharacters);
        if (!TrustedSupportedNamespaceInventoryHasher::isHash(expectedViewHash)) {
            throw TrustedViewStoreError::invalidInput("lease view hash");
        }
        // Zero can never lie above an unsigned floor, so it is refused here as bad input and not
        // further down as an expired replay.
        if (requestOrdinal == 0) {
            throw TrustedViewStoreError::invalidInput("lease request ordinal");
        }

        // Stored files are consulted before the ordinals. A repeated request has an ordinal
        // already at or below the high-water mark, and testing that first would refuse the retry
        // instead of returning its lease.
        const std::string id = leases.leaseID(requestID, requestOrdinal);
        const std::string fileName = id + std::string(kRecordSuffix);
        // The tombstone is looked for before the active file, so a release that stopped between
        // its two steps does not hand the lease out again.
        if (TrustedStoreDisk::itemExists(leases.releasedLeaseDirectory() / fileName)) {
            const auto tombstone = leases.readLeaseTombstone(id);
            if (!sameRequest(tombstone.lease, requestID, requestOrdinal, holderID, expectedViewHash)) {
                throw TrustedViewStoreError::of(TrustedViewStoreError::Case::requestReplayMismatch);
            }
            throw TrustedViewStoreError::of(TrustedViewStoreError::Case::leaseInactive);
        }
        if (TrustedStoreDisk::itemExists(leases.activeLeaseDirectory() / fileName)) {
            auto lease = leases.readActiveLeaseFile(fileName);
            if (!sameRequest(lease, requestID, requestOrdinal, holderID, expectedViewHash)) {
                throw TrustedViewStoreError::of(TrustedViewStoreError::Case::requestReplayMismatch);
            }
            // The stored lease is returned as it was first made, with its original acquisition
            // time, even if another view has been published since.
            return lease;
        }

        // With floor 4 and high water 9, ordinal 3 is an expired replay, 7 is a mismatch because
        // no file carries its ID, and 10 or any later number goes on. Ordinals may skip values but
        // never go back.
        if (requestOrdinal <= ledger.floorOrdinal) {
            throw TrustedViewStoreError::of(TrustedViewStoreError::Case::leaseReplayExpired);
        }
        if (requestOrdinal <= ledger.highWaterOrdinal) {
            throw TrustedViewStoreError::of(TrustedViewStoreError::Case::requestReplayMismatch);
        }
        const auto active =
            TrustedStoreDisk::directoryEntries(leases.activeLeaseDirectory(), limits_.maximumLeases, std::nullopt);
        // At this point a new file would be added, so a full directory is already too many: with a
        // limit of 8, the eighth lease is granted while seven are active.
        if (static_cast<std::int64_t>(active.size()) >= limits_.maximumLeases) {
            throw TrustedViewStoreError::limitExceeded("active leases");
        }
        // The ledger is written after the lease file, so the files themselves are asked as well as
        // the high-water mark.
        leases.ensureLeaseOrdinalUnused(requestOrdinal);

        const auto pointer = TransactionRecords(*this).readPublishedPointer();
        if (!pointer) {
            throw TrustedViewStoreError::invalidInput("published view");
        }
        // A new lease is granted only on the view published now; a caller holding an older hash
        // gets a conflict and must look again.
        if (history.readAndVerifyView(pointer->viewHash).viewHash != expectedViewHash) {
            throw TrustedViewStoreError::conflict("published view moved");
        }

        auto lease = TrustedViewLease::make(checkoutID_, requestID, requestOrdinal, holderID, expectedViewHash, now_());
        // The file comes before the ledger. If the ledger were raised first and the call stopped
        // there, a retry would find no file and an ordinal already used, and be refused as a
        // mismatch.
        history.publishImmutableRecord(leases.activeLeaseDirectory(), fileName, TrustedCanonical::encode(lease));
        faultInjector_(TrustedViewStoreFailpoint::afterActiveLeaseDurable);
        (void)leases.writeLeaseLedger(ledger.floorOrdinal, requestOrdinal);
        return lease;
    });
}

// Releasing is repeatable: the same lease and release request succeed again, while another release
// request for a lease that has its tombstone is refused.
void TrustedProtectedViewStore::releaseViewLease(const std::string& leaseID, const std::string& requestID) const {
    const LeaseRecords leases(*this);
    withExclusiveStoreLock([&] {
        if (validatedGenesisImportIsPendingLocked()) {
            throw TrustedViewStoreError::conflict("genesis import is pending");
        }
        // Parsed before the ID becomes part of a path.
        const std::uint64_t ordinal = TrustedViewLease::leaseOrdinal(leaseID);
        TrustedStoreDisk::validateToken(requestID, "release request id", kTokenCharacters);
        (void)leases.reconcileLeaseLedger();

        const std::string fileName = leaseID + std::string(kRecordSuffix);
        const fs::path activeURL = leases.activeLeaseDirectory() / fileName;
        // A missing active file is accepted, since an earlier release may already have removed it.
        const auto removeActiveFile = [&] {
            if (TrustedStoreDisk::itemExists(activeURL)) {
                TrustedStoreDisk::removeValidatedRegular(activeURL, kImmutablePermissions, durabilityBarrier_);
            }
        };

        // A tombstone means the release was already recorded. The repeat only finishes what may be
        // left: the active file and the compaction.
        if (TrustedStoreDisk::itemExists(leases.releasedLeaseDirectory() / fileName)) {
            if (leases.readLeaseTombstone(leaseID).releaseRequestID != requestID) {
                throw TrustedViewStoreError::of(TrustedViewStoreError::Case::requestReplayMismatch);
            }
            removeActiveFile();
            leases.compactReleasedLeases();
            return;
        }
        if (TrustedStoreDisk::itemExists(activeURL)) {
            const auto tombstone = TrustedLeaseTombstone::make(leases.readActiveLeaseFile(fileName), requestID);
            // The tombstone must be published before the active file goes. In the other order, a
            // stop between the two would leave no trace of a lease above the floor, and it would
            // read as never found.
            ViewHistory(*this).publishImmutableRecord(leases.releasedLeaseDirectory(), fileName,
                                                      TrustedCanonical::encode(tombstone));
            faultInjector_(TrustedViewStoreFailpoint::afterLeaseTombstoneDurable);
            removeActiveFile();
            leases.compactReleasedLeases();
            return;
        }
        // Neither file: a lease at or below the floor was released and
        // forgotten, unless its ordinal belongs to a lease still held or
        // released (then the ID names no lease ever issued).
        if (ordinal > leases.readLeaseLedger().floorOrdinal || leases.leaseOrdinalInUse(ordinal)) {
            // With a floor of 5, an ID of ordinal 3 that no file carries returns quietly as an old
            // release, and its release request ID cannot be compared any more; ordinal 6 ends
            // here.
            throw TrustedViewStoreError::of(TrustedViewStoreError::Case::leaseNotFound);
        }
    });
}

// Each active lease is verified in full before it is compared, so one corrupt file fails the
// count. A well-formed hash that no lease names gives zero.
std::int64_t TrustedProtectedViewStore::activeLeaseCount(const std::string& viewHash) const {
    const LeaseRecords leases(*this);
    return withSharedStoreLock([&] {
        if (!TrustedSupportedNamespaceInventoryHasher::isHash(viewHash)) {
            throw TrustedViewStoreError::invalidInput("view hash");
        }
        std::int64_t count = 0;
        for (const auto& name :
             TrustedStoreDisk::directoryEntries(leases.activeLeaseDirectory(), limits_.maximumLeases, std::nullopt)) {
            if (leases.readActiveLeaseFile(name).viewHash == viewHash) {
                ++count;
            }
        }
        return count;
    });
}

// --- Lease-scoped reads ------------------------------------------------------------------------------

TrustedProtectedViewStore::SharedNodeMap TrustedProtectedViewStore::LeaseRecords::leasedTree(const std::string& leaseID,
                                                                                             bool verifyObjects) const {
    const ViewHistory history(store_);
    // The lease is resolved first, so a released or unknown one ends the call before its tree is
    // built.
    const TrustedViewLease lease = readActiveLease(leaseID);
    // Carries the proofs from step to step. The view, route and events below are references handed
    // out through it, so it must live until the map is built.
    VerifiedHistory verified;
    const TrustedViewReceipt& view = history.readAndVerifyView(lease.viewHash, verified);
    const TrustedOverlayRouteReceipt& route = history.readAndVerifyRoute(view.overlayRouteHash, verified);
    const OverlayEvents& events = history.readAndVerifyOverlay(route.overlay, verified);
    return history.materialize(view.generationID, events, verifyObjects, verified);
}

namespace {

// The directory `parentLogicalID` of a leased tree.
void requireDirectory(const TrustedNodeMapApplication::NodeMap& nodes, const std::string& parentLogicalID) {
    // Missing and wrong-kind parents are told apart, so callers can treat an empty result as an
    // empty directory.
    const auto parent = nodes.find(parentLogicalID);
    if (parent == nodes.end()) {
        throw TrustedViewStoreError::of(TrustedViewStoreError::Case::nodeNotFound);
    }
    if (parent->second.kind != TrustedNodeKind::directory) {
        throw TrustedViewStoreError::of(TrustedViewStoreError::Case::notDirectory);
    }
}

}  // namespace

TrustedNodeRecord TrustedProtectedViewStore::lookup(const std::string& leaseID, const std::string& parentLogicalID,
                                                    const std::string& name) const {
    return withSharedStoreLock([&] {
        // `tree` shares ownership of the map that `nodes` refers to and must stay in scope while
        // nodes are read.
        const SharedNodeMap tree = LeaseRecords(*this).leasedTree(leaseID, true);
        const NodeMap& nodes = *tree;
        requireDirectory(nodes, parentLogicalID);
        // The map is keyed by logical ID, so finding a child by name takes a scan over the whole
        // tree.
        for (const auto& [logicalID, node] : nodes) {
            if (node.parentLogicalID == parentLogicalID && node.name == name) {
                return node.record();
            }
        }
        throw TrustedViewStoreError::of(TrustedViewStoreError::Case::nodeNotFound);
    });
}

// Lists the direct children of one directory in a fixed order; an empty directory gives an empty
// list.
std::vector<TrustedNodeRecord> TrustedProtectedViewStore::enumerate(const std::string& leaseID,
                                                                    const std::string& parentLogicalID) const {
    return withSharedStoreLock([&] {
        const SharedNodeMap tree = LeaseRecords(*this).leasedTree(leaseID, true);
        const NodeMap& nodes = *tree;
        requireDirectory(nodes, parentLogicalID);
        // Names compare by their canonical composition, so canonically
        // equivalent spellings sort together, then by logical ID.
        std::vector<std::pair<std::string, const TrustedStoredGenerationNode*>> children;
        for (const auto& entry : nodes) {
            const TrustedStoredGenerationNode& node = entry.second;
            if (node.parentLogicalID == parentLogicalID) {
                // The composed name is made once per child and serves only as the sort key; the
                // pointer refers into the shared map, which `tree` keeps alive. An accented letter
                // stored as one code point or as a letter with a combining mark gets the same key.
                children.emplace_back(platform::unicode::toNFC(node.name), &node);
            }
        }
        std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) {
            if (a.first != b.first) {
                return a.first < b.first;
            }
            // std::sort keeps no order among equal keys, so without this tie-break two equivalent
            // spellings could change places between calls.
            return a.second->logicalID < b.second->logicalID;
        });
        std::vector<TrustedNodeRecord> records;
        records.reserve(children.size());
        for (const auto& child : children) {
            records.push_back(child.second->record());
        }
        return records;
    });
}

// Reads a byte range of one file through a lease. The map is a temporary that lasts to the end of
// the return expression, long enough for the range read that uses it.
Bytes TrustedProtectedViewStore::read(const std::string& leaseID, const std::string& logicalID, std::int64_t offset,
                                      std::int64_t length) const {
    const NodeMapReads reads(*this);
    return withSharedStoreLock([&] {
        // The range is judged first of all, before the lease is looked at.
        reads.validateReadRange(offset, length);
        // A few bytes of one file prove that file's chunks only, as they are
        // read, not every object of the leased view.
        return reads.readFileRange(*LeaseRecords(*this).leasedTree(leaseID, false), logicalID, offset, length);
    });
}

}  // namespace orvel::trusted_core
