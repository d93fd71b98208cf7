/*
 * Converts the retirement receipt to and from JSON and proves that it belongs to a given plan.
 * There are two JSON forms: the stored one carries the receipt's digest, and the canonical one is
 * what gets hashed. `validate` rebuilds the canonical form from the fields and hashes it again, so
 * a stored digest is never taken at its word.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationCompatibilityTransition.hpp"

#include "OrvelSyncModel/OrvelCanonicalJSON.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminCoding.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminPlan.hpp"
#include "Platform/Crypto/Sha256.hpp"

namespace orvel::sync_model {

TrustedActivationCompatibilityTransition TrustedActivationCompatibilityTransition::decode(
    const platform::json::JsonView& object) {
    using namespace activation_admin_coding;
    // Starts with version 0 and false flags, which `validate` refuses, so a receipt left at its
    // defaults cannot pass.
    TrustedActivationCompatibilityTransition receipt;
    // Any integer is accepted here; a version other than 1 is refused only by `validate`.
    receipt.schemaVersion = integer(object, "schemaVersion");
    receipt.verificationEvidenceDigest = text(object, "verificationEvidenceDigest");
    receipt.sourceInventoryDigest = text(object, "sourceInventoryDigest");
    receipt.targetEnrollmentDigest = text(object, "targetEnrollmentDigest");
    receipt.compatibilityDomainWasPresent = boolean(object, "compatibilityDomainWasPresent");
    receipt.compatibilityDomainIsAbsent = boolean(object, "compatibilityDomainIsAbsent");
    receipt.dataPreserving = boolean(object, "dataPreserving");
    receipt.transitionReceiptDigest = text(object, "transitionReceiptDigest");
    return receipt;
}

TrustedActivationCompatibilityTransition::Json TrustedActivationCompatibilityTransition::encode() const {
    // These eight members are the ones `decode` reads. The kind and the domain are constants, so
    // they are not stored.
    Json object = Json::object();
    object["schemaVersion"] = schemaVersion;
    object["verificationEvidenceDigest"] = verificationEvidenceDigest;
    object["sourceInventoryDigest"] = sourceInventoryDigest;
    object["targetEnrollmentDigest"] = targetEnrollmentDigest;
    object["compatibilityDomainWasPresent"] = compatibilityDomainWasPresent;
    object["compatibilityDomainIsAbsent"] = compatibilityDomainIsAbsent;
    object["dataPreserving"] = dataPreserving;
    object["transitionReceiptDigest"] = transitionReceiptDigest;
    return object;
}

TrustedActivationCompatibilityTransition::Json TrustedActivationCompatibilityTransition::canonicalObject() const {
    Json object = Json::object();
    object["schemaVersion"] = schemaVersion;
    // Binds the digest to this kind of receipt and to the domain below. Changing either constant
    // changes each digest, so receipts stored earlier would no longer validate.
    object["kind"] = std::string(receiptKind);
    object["compatibilityDomainID"] = std::string(compatibilityDomainID);
    object["verificationEvidenceDigest"] = verificationEvidenceDigest;
    object["sourceInventoryDigest"] = sourceInventoryDigest;
    object["targetEnrollmentDigest"] = targetEnrollmentDigest;
    object["compatibilityDomainWasPresent"] = compatibilityDomainWasPresent;
    object["compatibilityDomainIsAbsent"] = compatibilityDomainIsAbsent;
    object["dataPreserving"] = dataPreserving;
    // `transitionReceiptDigest` is left out because a digest cannot be part of its own input.
    return object;
}

std::string TrustedActivationCompatibilityTransition::canonicalDigest() const {
    return platform::crypto::Sha256::hex(OrvelCanonicalJSON::canonicalData(canonicalObject()));
}

void TrustedActivationCompatibilityTransition::validate(const TrustedActivationAdminPlan& plan) const {
    using activation_admin_coding::isDigest;
    // Computed before any rule is tested, so a refusal by the canonical writer surfaces as its own
    // error and not as `invalidAdmission`.
    const std::string digest = canonicalDigest();
    // The digest match shows only that the receipt agrees with itself; the comparisons with `plan`
    // tie it to this activation. The format tests are still needed, since two equal but malformed
    // texts would pass a comparison. `compatibilityDomainWasPresent` may be true or false as long
    // as the plan says the same, while the last two flags must be true. Flipping `dataPreserving`
    // in a stored receipt, for instance, fails both its own test and the digest match.
    const bool exact = schemaVersion == currentSchemaVersion && isDigest(verificationEvidenceDigest) &&
                       isDigest(sourceInventoryDigest) && isDigest(targetEnrollmentDigest) &&
                       isDigest(transitionReceiptDigest) && transitionReceiptDigest == digest &&
                       verificationEvidenceDigest == plan.verificationEvidenceDigest &&
                       sourceInventoryDigest == plan.compatibilitySourceInventoryDigest &&
                       targetEnrollmentDigest == plan.targetEnrollmentDigest &&
                       compatibilityDomainWasPresent == plan.compatibilityDomainWasPresent &&
                       compatibilityDomainIsAbsent && dataPreserving;
    // One message serves all the rules, so it does not tell which one failed.
    if (!exact)
        throw TrustedActivationAdminError::invalidAdmission("Compatibility transition is not exact and data preserving");
}

}  // namespace orvel::sync_model
