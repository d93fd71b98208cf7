/*
 * Encodes the projection candidate and the enumeration cursor as JSON, decodes them and hashes
 * them through TrustedCanonical::digest. The candidate can also write its canonical text directly,
 * so its toJson, fromJson and writeCanonical have to name the same members.
 */
#include "OrvelTrustedCore/TrustedStoreInternal/ProjectionIdentities.hpp"

namespace orvel::trusted_core::internal {

Json ProjectionCandidateIdentity::toJson() const {
    Json object{{"version", version},
                {"transactionId", transactionID},
                {"transactionRecordHash", transactionRecordHash},
                {"newView", newView.toJson()},
                {"newRoute", newRoute.toJson()}};
    // Without an old view the key is left out, which gives another digest than an old view hash
    // that is present but empty.
    if (oldViewHash) {
        object["oldViewHash"] = *oldViewHash;
    }
    return object;
}

ProjectionCandidateIdentity ProjectionCandidateIdentity::fromJson(const JsonView& view) {
    ProjectionCandidateIdentity identity;
    identity.version = view.int64("version");
    identity.transactionID = view.string("transactionId");
    identity.transactionRecordHash = view.string("transactionRecordHash");
    identity.oldViewHash = view.optionalString("oldViewHash");
    identity.newView = TrustedViewReceipt::fromJson(view.at("newView"));
    identity.newRoute = TrustedOverlayRouteReceipt::fromJson(view.at("newRoute"));
    return identity;
}

// Keys go out in ascending byte order, as the canonical text has them: "newRoute" comes before
// "newView" because 'R' sorts before 'V'. A new member belongs at its sorted place, or this text
// and the one made from toJson would part.
void ProjectionCandidateIdentity::writeCanonical(TrustedCanonicalWriter& writer) const {
    writer.beginObject();
    writer.key("newRoute");
    newRoute.writeCanonical(writer);
    writer.key("newView");
    newView.writeCanonical(writer);
    // Writes key and value together or neither, matching the condition in toJson.
    writer.optionalString("oldViewHash", oldViewHash);
    writer.key("transactionId");
    writer.string(transactionID);
    writer.key("transactionRecordHash");
    writer.string(transactionRecordHash);
    writer.key("version");
    writer.integer(version);
    writer.endObject();
}

std::string ProjectionCandidateIdentity::digest() const {
    return TrustedCanonical::digest(*this);
}

Json ProjectionEnumerationCursorIdentity::toJson() const {
    // The last name and last logical ID together mark the position, so two entries of the same
    // name still give different cursor hashes.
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
    return TrustedCanonical::digest(*this);
}

}  // namespace orvel::trusted_core::internal
