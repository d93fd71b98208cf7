/*
 * Turns the four lease-side preimages into JSON objects and back, and hashes them. Each digest
 * passes its whole object to TrustedCanonical::digest, while fromJson reads the same keys that
 * toJson wrote, so a decoded value compares equal to the one encoded. The key texts are part of
 * what is hashed: renaming one changes the digests made from it. A new member has to enter toJson
 * and fromJson together, or it is lost on the way through JSON.
 */
#include "OrvelTrustedCore/TrustedStoreInternal/LeaseIdentities.hpp"

namespace orvel::trusted_core::internal {


Json LeaseIdentity::toJson() const {
    return Json{{"version", version},     {"leaseId", leaseID},
                {"requestId", requestID}, {"requestOrdinal", requestOrdinal},
                {"holderId", holderID},   {"checkoutId", checkoutID},
                {"viewHash", viewHash},   {"acquiredAtMilliseconds", acquiredAtMilliseconds}};
}

LeaseIdentity LeaseIdentity::fromJson(const JsonView& view) {
    LeaseIdentity identity;
    // Replaces the default version with the one read, so the identity encodes and hashes again as
    // that version.
    identity.version = view.int64("version");
    identity.leaseID = view.string("leaseId");
    identity.requestID = view.string("requestId");
    // Read as unsigned, as the field is, so an ordinal above the signed 64-bit maximum keeps its
    // value.
    identity.requestOrdinal = view.uint64("requestOrdinal");
    identity.holderID = view.string("holderId");
    identity.checkoutID = view.string("checkoutId");
    identity.viewHash = view.string("viewHash");
    identity.acquiredAtMilliseconds = view.int64("acquiredAtMilliseconds");
    return identity;
}

std::string LeaseIdentity::digest() const { return TrustedCanonical::digest(*this); }

Json LeaseRequestLocatorIdentity::toJson() const {
    return Json{
        {"version", version}, {"checkoutId", checkoutID}, {"requestId", requestID}, {"requestOrdinal", requestOrdinal}};
}

LeaseRequestLocatorIdentity LeaseRequestLocatorIdentity::fromJson(const JsonView& view) {
    LeaseRequestLocatorIdentity identity;
    identity.version = view.int64("version");
    identity.checkoutID = view.string("checkoutId");
    identity.requestID = view.string("requestId");
    identity.requestOrdinal = view.uint64("requestOrdinal");
    return identity;
}

std::string LeaseRequestLocatorIdentity::digest() const { return TrustedCanonical::digest(*this); }

Json LeaseLedgerIdentity::toJson() const {
    // Both ordinals are hashed, so moving either the floor or the high-water mark calls for a new
    // ledger hash.
    return Json{{"version", version},
                {"checkoutId", checkoutID},
                {"floorOrdinal", floorOrdinal},
                {"highWaterOrdinal", highWaterOrdinal}};
}

LeaseLedgerIdentity LeaseLedgerIdentity::fromJson(const JsonView& view) {
    LeaseLedgerIdentity identity;
    identity.version = view.int64("version");
    identity.checkoutID = view.string("checkoutId");
    identity.floorOrdinal = view.uint64("floorOrdinal");
    identity.highWaterOrdinal = view.uint64("highWaterOrdinal");
    return identity;
}

std::string LeaseLedgerIdentity::digest() const { return TrustedCanonical::digest(*this); }

Json LeaseTombstoneIdentity::toJson() const {
    // The lease is embedded as a nested object, so a change in one of its encoded members changes
    // the tombstone digest too.
    return Json{{"version", version}, {"lease", lease.toJson()}, {"releaseRequestId", releaseRequestID}};
}

LeaseTombstoneIdentity LeaseTombstoneIdentity::fromJson(const JsonView& view) {
    LeaseTombstoneIdentity identity;
    identity.version = view.int64("version");
    identity.lease = TrustedViewLease::fromJson(view.at("lease"));
    identity.releaseRequestID = view.string("releaseRequestId");
    return identity;
}

std::string LeaseTombstoneIdentity::digest() const { return TrustedCanonical::digest(*this); }

}  // namespace orvel::trusted_core::internal
