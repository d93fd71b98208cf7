/*
 * Works out how far a genesis import has come from which record files exist in the store root, and
 * proves each record found. The readers build on one another: reading the binding also reads the
 * claim it names, and reading the acknowledgement reads both. Nothing is cached, so every call
 * goes back to the disk, and a record that fails its proof ends the call with an exception. The
 * pristine check is separate and looks at the rest of the store: its published view, its working
 * directories and its lease ledger.
 */
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedChunkedContentAuthority.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/GenesisImportRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/LeaseRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/LockedStoreRoot.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProjectionVerification.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/StoreFileNames.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core {

using store_files::kClaimName;
using store_files::kBindingName;
using store_files::kAcknowledgementName;

using platform::files::UniqueFd;

namespace fs = std::filesystem;

// The state of a genesis import is which of its three records exist in the
// root: none, claimed, bound or acknowledged; any other combination is a
// damaged store. The records are written once and never removed.

namespace {

// The same read limit goes to the record reader for all three records.
constexpr std::int64_t kGenesisRecordBytes = 65536;
constexpr std::int64_t kMaximumNameBytes = 255;

}  // namespace

// This form proves the records but leaves the binding's target view unverified, which is how the
// prepare and finalize steps call it.
bool TrustedProtectedViewStore::validatedGenesisImportIsPendingLocked() const {
    return validatedGenesisImportIsPendingLocked(GenesisTargetCheck::recordsOnly);
}

// True means claimed or bound. False means either no import or a finished one, so it does not tell
// those two apart. Claim and binding give true, all three records give false, and a binding alone
// throws.
bool TrustedProtectedViewStore::validatedGenesisImportIsPendingLocked(GenesisTargetCheck check) const {
    const GenesisImportRecords genesis(*this);
    // The three are looked for in the root the locked call proved, or in
    // the root walked to once.
    UniqueFd walked;
    // A negative descriptor means no locked root is held for this store. The root is then opened
    // here and owned by `walked`, while `root` only borrows the number.
    int root = TrustedLockedStoreRoot::descriptorOf(this);
    if (root < 0) {
        walked.reset(TrustedStoreDisk::openDirectory(root_));
        root = walked.get();
    }
    const bool claim = TrustedStoreDisk::itemExists(root, kClaimName);
    const bool binding = TrustedStoreDisk::itemExists(root, kBindingName);
    const bool acknowledgement = TrustedStoreDisk::itemExists(root, kAcknowledgementName);
    // Closes the root only if it was opened here. After this `root` may be a closed number and
    // must not be used; the readers below go by path.
    walked.reset();
    // An acknowledgement alone is caught here, because it lacks a claim. A claim and an
    // acknowledgement without a binding pass this test and fail the next one.
    if (!claim && (binding || acknowledgement)) {
        throw TrustedViewStoreError::corruptStore("stray genesis import terminal state");
    }
    if (acknowledgement && !binding) {
        throw TrustedViewStoreError::corruptStore("stray genesis acknowledgement");
    }
    if (!claim) {
        return false;
    }
    // The value is dropped because the read itself is the proof: a bad claim throws before the
    // import can be reported as pending.
    static_cast<void>(genesis.readGenesisClaim());
    if (binding) {
        static_cast<void>(genesis.readGenesisBinding(check));
    }
    if (!acknowledgement) {
        return true;
    }
    // The claim and binding were proven just above; the acknowledgement is
    // checked against them without proving the target view a second time.
    static_cast<void>(genesis.readGenesisAcknowledgement(GenesisTargetCheck::recordsOnly));
    return false;
}

TrustedGenesisImportClaim TrustedProtectedViewStore::GenesisImportRecords::readGenesisClaim() const {
    const auto claim = TrustedStoreDisk::readCanonical<TrustedGenesisImportClaim>(store_.root_ / kClaimName,
                                                                                  kGenesisRecordBytes, true);
    claim.verifyStored(store_.checkoutID_, store_.limits_);
    return claim;
}

TrustedGenesisImportBinding TrustedProtectedViewStore::GenesisImportRecords::readGenesisBinding(
    GenesisTargetCheck check) const {
    const auto binding = TrustedStoreDisk::readCanonical<TrustedGenesisImportBinding>(store_.root_ / kBindingName,
                                                                                      kGenesisRecordBytes, true);
    binding.verifyStored(store_.checkoutID_, store_.limits_);
    // Ties the binding to the claim now stored. This reads the claim again, so a binding cannot be
    // read without a valid claim beside it, and a digest of another claim is a conflict.
    requireGenesisClaim(binding.claimDigest);
    binding.validateTargetDigests();
    // The target view is verified last, after the cheaper record checks, and only when the caller
    // asks for it.
    if (check == GenesisTargetCheck::withTargetView) {
        static_cast<void>(ProjectionVerification(store_).verifyProjectionLocked(binding.targetView));
    }
    return binding;
}

TrustedGenesisImportAcknowledgement TrustedProtectedViewStore::GenesisImportRecords::readGenesisAcknowledgement(
    GenesisTargetCheck check) const {
    const auto acknowledgement = TrustedStoreDisk::readCanonical<TrustedGenesisImportAcknowledgement>(
        store_.root_ / kAcknowledgementName, kGenesisRecordBytes, true);
    // The acknowledgement is checked against both earlier records, so both are read and proven
    // first. `check` only decides whether the binding's target view is verified too.
    const auto claim = readGenesisClaim();
    const auto binding = readGenesisBinding(check);
    acknowledgement.verifyStored(store_.checkoutID_, claim, binding);
    return acknowledgement;
}

void TrustedProtectedViewStore::GenesisImportRecords::requireGenesisClaim(const std::string& digest) const {
    // The shape is tested before the disk is read, so a malformed digest is reported as bad input
    // and not as a mismatch.
    if (!TrustedChunkedContentAuthority::isDigestText(digest)) {
        throw TrustedViewStoreError::invalidInput("genesis claim digest");
    }
    if (readGenesisClaim().claimDigest != digest) {
        throw TrustedViewStoreError::conflict("genesis claim mismatch");
    }
}

// An existing claim is not tested here and does not by itself make the target unclean; a published
// view or a binding does.
void TrustedProtectedViewStore::GenesisImportRecords::verifyPristineGenesisTargetLocked() const {
    const auto notPristine = [] { return TrustedViewStoreError::conflict("genesis target is not pristine"); };
    if (TrustedStoreDisk::itemExists(store_.root_ / "published-view.json") ||
        TrustedStoreDisk::itemExists(store_.root_ / kBindingName)) {
        throw notPristine();
    }
    static const std::vector<fs::path> emptyDirectories{
        "objects", "content-chunks-v2", "content-manifests-v2", "generations",       "overlays",         "routes",
        "views",   "write-assemblies",  "transactions/pending", "leases/active", "leases/released",
    };
    for (const auto& directory : emptyDirectories) {
        const UniqueFd descriptor(TrustedStoreDisk::openDirectory(store_.root_ / directory));
        bool occupied = false;
        // The entry's name is ignored, so a stray file counts as much as a real record.
        TrustedStoreDisk::forEachDirectoryEntry(descriptor.get(), 1, kMaximumNameBytes,
                                                [&occupied](const std::string&) { occupied = true; });
        if (occupied) {
            throw notPristine();
        }
    }
    // Two names of any length: a stray entry is an inventory fault, never an
    // over-long listing.
    const auto transactions = TrustedStoreDisk::directoryEntries(store_.root_ / "transactions", 2, std::nullopt);
    // "transactions/pending" was found empty above; here its parent must hold that one directory
    // and nothing else. A stray neighbour is reported as damage, not as a conflict.
    if (transactions != std::vector<std::string>{"pending"}) {
        throw TrustedViewStoreError::corruptStore("unexpected directory inventory");
    }
    // Empty lease directories do not prove that no lease was ever given. The ledger's ordinals
    // remember it: a high-water ordinal of 3 with both directories empty is still refused.
    const TrustedLeaseLedger ledger = LeaseRecords(store_).readLeaseLedger();
    if (ledger.floorOrdinal != 0 || ledger.highWaterOrdinal != 0) {
        throw TrustedViewStoreError::conflict("genesis target has lease history");
    }
}

// Adds this store's checkout ID to the two records. It reads neither of them from disk, so the
// caller passes records it has already read and proven.
TrustedGenesisImportedAuthorization TrustedProtectedViewStore::GenesisImportRecords::makeGenesisImportedAuthorization(
    const TrustedGenesisImportClaim& claim, const TrustedGenesisImportBinding& binding) const {
    return TrustedGenesisImportedAuthorization::make(store_.checkoutID_, claim, binding);
}

}  // namespace orvel::trusted_core
