#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedReceiptCoding.hpp"

namespace orvel::sync_model {

// The 23 binding members that the protected binding, the expected binding and
// the manifest each carry as one run, visited in their order: `f(key, a's
// member, b's member)`. Records hold them as plain fields of the same names.
template <class A, class B, class F>
void zipActivationBindingMembers(A& a, B& b, F&& f) {
    f("hostBindingDigest", a.hostBindingDigest, b.hostBindingDigest);
    f("accountBindingDigest", a.accountBindingDigest, b.accountBindingDigest);
    f("namespaceDigest", a.namespaceDigest, b.namespaceDigest);
    f("cartridgeVolumeUUID", a.cartridgeVolumeUUID, b.cartridgeVolumeUUID);
    f("cartridgeBindingDigest", a.cartridgeBindingDigest, b.cartridgeBindingDigest);
    f("cartridgeGenesisViewHint", a.cartridgeGenesisViewHint, b.cartridgeGenesisViewHint);
    f("currentViewHash", a.currentViewHash, b.currentViewHash);
    f("generationID", a.generationID, b.generationID);
    f("authorityID", a.authorityID, b.authorityID);
    f("checkoutID", a.checkoutID, b.checkoutID);
    f("headSequence", a.headSequence, b.headSequence);
    f("headReceiptHash", a.headReceiptHash, b.headReceiptHash);
    f("routeHash", a.routeHash, b.routeHash);
    f("migrationSourceInventoryDigest", a.migrationSourceInventoryDigest, b.migrationSourceInventoryDigest);
    f("targetEnrollmentDigest", a.targetEnrollmentDigest, b.targetEnrollmentDigest);
    f("compatibilityDomainWasPresent", a.compatibilityDomainWasPresent, b.compatibilityDomainWasPresent);
    f("protocolFloor", a.protocolFloor, b.protocolFloor);
    f("protectedStoreSchemaVersion", a.protectedStoreSchemaVersion, b.protectedStoreSchemaVersion);
    f("authoritySnapshotDigest", a.authoritySnapshotDigest, b.authoritySnapshotDigest);
    f("cartridgeHeaderDigest", a.cartridgeHeaderDigest, b.cartridgeHeaderDigest);
    f("cartridgeBackingIdentityDigest", a.cartridgeBackingIdentityDigest, b.cartridgeBackingIdentityDigest);
    f("cartridgeByteCount", a.cartridgeByteCount, b.cartridgeByteCount);
    f("cartridgeBlockSize", a.cartridgeBlockSize, b.cartridgeBlockSize);
}

// Keyed decoding of the 23 members into `record`, in their order.
template <class R>
void decodeActivationBindingMembers(const receipt_coding::JsonView& object, R& record) {
    zipActivationBindingMembers(record, record, [&](std::string_view key, auto& field, auto&) {
        using Field = std::decay_t<decltype(field)>;
        if constexpr (std::is_same_v<Field, std::string>) {
            field = receipt_coding::text(object, key);
        } else if constexpr (std::is_same_v<Field, bool>) {
            field = receipt_coding::boolean(object, key);
        } else {
            field = receipt_coding::integer(object, key);
        }
    });
}

// The 23 members of `record` added to the JSON object `out` under their keys.
template <class R>
void addActivationBindingMembers(const R& record, receipt_coding::Json& out) {
    zipActivationBindingMembers(record, record, [&](std::string_view key, const auto& field, const auto&) {
        out[std::string(key)] = field;
    });
}

}  // namespace orvel::sync_model
