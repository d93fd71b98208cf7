/*
 * Converts a rollback authorization between JSON and its struct, and tests whether it fits one
 * requested action at one moment. Decoding and encoding use the same keys, so a key must be
 * changed in both. Neither judges the values; a caller has to run validateForAction on a decoded
 * object, and that in turn relies on isCurrent for the time window.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationRollbackAuthorization.hpp"

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminCoding.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminPlan.hpp"
#include "Platform/Encoding/Base64.hpp"

namespace orvel::sync_model {

TrustedActivationRollbackAuthorization TrustedActivationRollbackAuthorization::decode(
    const platform::json::JsonView& object) {
    using namespace activation_admin_coding;
    TrustedActivationRollbackAuthorization authorization;
    authorization.schemaVersion = integer(object, "schemaVersion");
    authorization.kind = text(object, "kind");
    // The lookup is exact, so "Deactivate" matches no action.
    authorization.action =
        rawEnum<TrustedActivationRollbackAction>(object, "action", trustedActivationRollbackAction);
    authorization.activationID = text(object, "activationID");
    authorization.planDigest = text(object, "planDigest");
    authorization.authoritySnapshotDigest = text(object, "authoritySnapshotDigest");
    authorization.mountIdentityDigest = optionalText(object, "mountIdentityDigest");
    authorization.issuedAtMs = integer(object, "issuedAtMs");
    authorization.expiresAtMs = integer(object, "expiresAtMs");
    authorization.authorityKeyID = text(object, "authorityKeyID");
    authorization.authorizationDigest = text(object, "authorizationDigest");
    authorization.authoritySignature = text(object, "authoritySignature");
    return authorization;
}

TrustedActivationRollbackAuthorization::Json TrustedActivationRollbackAuthorization::encode() const {
    Json object = Json::object();
    object["schemaVersion"] = schemaVersion;
    object["kind"] = kind;
    object["action"] = std::string(rawValue(action));
    object["activationID"] = activationID;
    object["planDigest"] = planDigest;
    object["authoritySnapshotDigest"] = authoritySnapshotDigest;
    // The key is left out instead of written as null, so an absent digest survives a round trip as
    // absent.
    if (mountIdentityDigest) object["mountIdentityDigest"] = *mountIdentityDigest;
    object["issuedAtMs"] = issuedAtMs;
    object["expiresAtMs"] = expiresAtMs;
    object["authorityKeyID"] = authorityKeyID;
    object["authorizationDigest"] = authorizationDigest;
    object["authoritySignature"] = authoritySignature;
    return object;
}

bool TrustedActivationRollbackAuthorization::isCurrent(std::int64_t nowMs) const noexcept {
    // The start is inclusive and the end exclusive: issued at 1000 and expiring at 301000, it is
    // current at 1000 and at 300999, but not at 301000.
    if (issuedAtMs > nowMs || nowMs >= expiresAtMs) return false;
    // Both differences are taken in 128 bits, so extreme times cannot wrap.
    const __int128 aheadOfNow = static_cast<__int128>(expiresAtMs) - nowMs;
    // With those times the lifetime is exactly 300000 and passes; an expiry of 301001 fails at any
    // moment, even one millisecond before it ends.
    const __int128 lifetime = static_cast<__int128>(expiresAtMs) - issuedAtMs;
    return aheadOfNow <= maximumLifetimeMs && lifetime <= maximumLifetimeMs;
}

void TrustedActivationRollbackAuthorization::validateForAction(TrustedActivationRollbackAction expectedAction,
                                                               const TrustedActivationAdminPlan& plan,
                                                               std::string_view planDigestValue,
                                                               std::int64_t nowMs) const {
    using activation_admin_coding::isDigest;
    // Decoded only to learn its length; nothing is verified with a key here. The result is empty
    // on bad Base64, so it is tested below before its size is read.
    const auto signature = platform::encoding::tryBase64Decode(authoritySignature);
    // The plan supplies the activation and snapshot to match, while the caller supplies the plan
    // digest. A default-constructed authorization fails at once, since its schema version is 0.
    const bool wellFormed = schemaVersion == 1 && kind == expectedKind && action == expectedAction &&
                            activationID == plan.activationID && planDigest == planDigestValue &&
                            authoritySnapshotDigest == plan.authoritySnapshotDigest && issuedAtMs >= 1 &&
                            activationKeyIdentifierPattern().matches(authorityKeyID) &&
                            isDigest(authorizationDigest) && signature && signature->size() == 64;
    if (!wellFormed || !isCurrent(nowMs))
        throw TrustedActivationAdminError::invalidAdmission("rollback authorization is malformed, stale, or mismatched");
}

}  // namespace orvel::sync_model
