/*
 * Converts the enrolment to and from a JSON object of seven text fields, using the same keys in
 * both directions so that a written value reads back equal.
 */
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedEnrollment.hpp"

namespace orvel::trusted_core {

platform::json::Json TrustedProtectedEnrollment::toJson() const {
    platform::json::Json object = platform::json::Json::object();
    object["accountID"] = accountID;
    object["checkoutID"] = checkoutID;
    object["namespaceID"] = namespaceID;
    object["capabilityEvidenceHash"] = capabilityEvidenceHash;
    object["approvalID"] = approvalID;
    object["currentViewHash"] = currentViewHash;
    object["mountAdapterCodeIdentity"] = mountAdapterCodeIdentity;
    return object;
}

TrustedProtectedEnrollment TrustedProtectedEnrollment::fromJson(const platform::json::JsonView& view) {
    // The values fill the members by position in declaration order. All seven are strings, so two
    // swapped lines would still compile and silently exchange fields.
    return {view.string("accountID"),
            view.string("checkoutID"),
            view.string("namespaceID"),
            view.string("capabilityEvidenceHash"),
            view.string("approvalID"),
            view.string("currentViewHash"),
            view.string("mountAdapterCodeIdentity")};
}

}  // namespace orvel::trusted_core
