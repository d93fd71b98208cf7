/*
 * Keeps one list of the members that two record types share and drives comparison, decoding and
 * encoding from it. A caller hands the list a callback that receives each key with the matching
 * field of both records. The decoding and encoding helpers pass one record as both sides and
 * choose the JSON form from the field's type. A member added to the list is therefore decoded,
 * encoded and compared from then on, and both record types must have a field of that name.
 */
#pragma once

#include <string_view>
#include <type_traits>

#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildIdentity.hpp"
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildTransitionOperation.hpp"
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedReceiptCoding.hpp"

namespace orvel::sync_model {

// The 17 members that the protected binding and the manifest of a build
// transition both carry, visited in binding order: `f(key, a's, b's)`.
template <class A, class B, class F>
void zipBuildTransitionBoundMembers(A& a, B& b, F&& f) {
    f("transitionID", a.transitionID, b.transitionID);
    f("operation", a.operation, b.operation);
    f("hostBindingDigest", a.hostBindingDigest, b.hostBindingDigest);
    f("accountBindingDigest", a.accountBindingDigest, b.accountBindingDigest);
    f("namespaceDigest", a.namespaceDigest, b.namespaceDigest);
    f("current", a.current, b.current);
    f("target", a.target, b.target);
    f("currentProtocolFloor", a.currentProtocolFloor, b.currentProtocolFloor);
    f("targetProtocolFloor", a.targetProtocolFloor, b.targetProtocolFloor);
    f("currentProtectedStoreSchemaVersion", a.currentProtectedStoreSchemaVersion, b.currentProtectedStoreSchemaVersion);
    f("targetProtectedStoreSchemaVersion", a.targetProtectedStoreSchemaVersion, b.targetProtectedStoreSchemaVersion);
    f("authorityKeyringDigest", a.authorityKeyringDigest, b.authorityKeyringDigest);
    f("drainedAuthorityDigest", a.drainedAuthorityDigest, b.drainedAuthorityDigest);
    f("forwardAuthorizationDigest", a.forwardAuthorizationDigest, b.forwardAuthorizationDigest);
    f("targetArtifactDigest", a.targetArtifactDigest, b.targetArtifactDigest);
    f("rollbackArtifactDigest", a.rollbackArtifactDigest, b.rollbackArtifactDigest);
    f("rollbackAuthorizationDigest", a.rollbackAuthorizationDigest, b.rollbackAuthorizationDigest);
}

// One member's keyed decoding and JSON form, by its type.
template <class Field>
void decodeBuildTransitionMember(const receipt_coding::JsonView& object, std::string_view key, Field& field) {
    // The last branch takes whatever type is left, which among the manifest's listed members is
    // std::int64_t. A member of a new type needs a branch of its own both here and in
    // buildTransitionMemberJson.
    if constexpr (std::is_same_v<Field, std::string>) {
        field = receipt_coding::text(object, key);
    } else if constexpr (std::is_same_v<Field, TrustedBuildIdentity>) {
        field = TrustedBuildIdentity::decode(object.at(key));
    } else if constexpr (std::is_same_v<Field, TrustedBuildTransitionOperation>) {
        field = decodeBuildTransitionOperation(object, key);
    } else {
        field = receipt_coding::integer(object, key);
    }
}

// Inverse of decodeBuildTransitionMember: texts and integers convert to Json as they are, while a
// build becomes an object and an operation its text.
template <class Field>
receipt_coding::Json buildTransitionMemberJson(const Field& field) {
    if constexpr (std::is_same_v<Field, TrustedBuildIdentity>) {
        return field.jsonObject();
    } else if constexpr (std::is_same_v<Field, TrustedBuildTransitionOperation>) {
        return textOf(field);
    } else {
        return field;
    }
}

template <class R>
void decodeBuildTransitionBoundMembers(const receipt_coding::JsonView& object, R& record) {
    // Both arguments are the same record, so the two field references name one object; the second
    // stays unnamed and unused.
    zipBuildTransitionBoundMembers(record, record, [&](std::string_view key, auto& field, auto&) {
        decodeBuildTransitionMember(object, key, field);
    });
}

template <class R>
void addBuildTransitionBoundMembers(const R& record, receipt_coding::Json& out) {
    zipBuildTransitionBoundMembers(record, record, [&](std::string_view key, const auto& field, const auto&) {
        // Assigning by key replaces a value already stored in out under that name.
        out[std::string(key)] = buildTransitionMemberJson(field);
    });
}

}  // namespace orvel::sync_model
