#include "OrvelTrustedCore/TrustedStoreInternal/ProjectionIdentities.hpp"

namespace orvel::trusted_core::internal {

Json ProjectionEnumerationCursorIdentity::toJson() const {
    return Json{{"version", version},
                {"viewHash", viewHash},
                {"parentLogicalId", parentLogicalID},
                {"lastName", lastName},
                {"lastLogicalId", lastLogicalID}};
}

ProjectionEnumerationCursorIdentity ProjectionEnumerationCursorIdentity::fromJson(const JsonView& view) {
    ProjectionEnumerationCursorIdentity identity;
    identity.version = view.int64("version");
    identity.viewHash = view.string("viewHash");
    identity.parentLogicalID = view.string("parentLogicalId");
    identity.lastName = view.string("lastName");
    identity.lastLogicalID = view.string("lastLogicalId");
    return identity;
}

std::string ProjectionEnumerationCursorIdentity::digest() const {
    return TrustedCanonical::hash(TrustedCanonical::encode(*this));
}

}  // namespace orvel::trusted_core::internal
