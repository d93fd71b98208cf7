/*
 * Turns the store's identity values into JSON and canonical text, and reads two of them back. JSON
 * goes through toJson and fromJson, which must agree on key names. Canonical text goes through
 * writeCanonical, which emits members one at a time in ascending key order and not in field order.
 * A generation's digest names it, so a changed key, order or null rule gives other IDs for the
 * same values.
 */
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"

namespace orvel::trusted_core::internal {

namespace {

// An empty string that is present stays "" and only an absent one becomes null, so the two give
// different preimages.
Json orNull(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

Json GenerationIdentity::toJson() const {
    return Json{{"version", version},
                {"checkoutId", checkoutID},
                {"sourceRef", sourceRef},
                {"sourceEpoch", sourceEpoch},
                {"semanticCommitId", semanticCommitID},
                {"inventoryCount", inventoryCount},
                {"inventoryDigest", inventoryDigest},
                {"manifestDigest", manifestDigest}};
}

GenerationIdentity GenerationIdentity::fromJson(const JsonView& view) {
    GenerationIdentity identity;
    identity.version = view.int64("version");
    identity.checkoutID = view.string("checkoutId");
    identity.sourceRef = view.string("sourceRef");
    identity.sourceEpoch = view.int64("sourceEpoch");
    identity.semanticCommitID = view.string("semanticCommitId");
    identity.inventoryCount = view.int64("inventoryCount");
    identity.inventoryDigest = view.string("inventoryDigest");
    identity.manifestDigest = view.string("manifestDigest");
    return identity;
}

// The generation ID is no field of this struct, so the digest cannot depend on itself.
std::string GenerationIdentity::digest() const { return TrustedCanonical::digest(*this); }

// Keys must stay in ascending byte order, for example sourceEpoch before sourceRef because 'E'
// sorts before 'R'. A new field goes in at its sorted place, and into toJson and fromJson too.
void GenerationIdentity::writeCanonical(TrustedCanonicalWriter& writer, const std::string* generationID) const {
    writer.beginObject();
    writer.key("checkoutId");
    writer.string(checkoutID);
    // Sits between checkoutId and inventoryCount because that is where generationId sorts. With a
    // null pointer the key is left out altogether, not written as null.
    if (generationID != nullptr) {
        writer.key("generationId");
        writer.string(*generationID);
    }
    writer.key("inventoryCount");
    writer.integer(inventoryCount);
    writer.key("inventoryDigest");
    writer.string(inventoryDigest);
    writer.key("manifestDigest");
    writer.string(manifestDigest);
    writer.key("semanticCommitId");
    writer.string(semanticCommitID);
    writer.key("sourceEpoch");
    writer.integer(sourceEpoch);
    writer.key("sourceRef");
    writer.string(sourceRef);
    writer.key("version");
    writer.integer(version);
    writer.endObject();
}

Json StoreIdentity::toJson() const {
    return Json{{"version", version}, {"checkoutId", checkoutID}, {"format", format}};
}

StoreIdentity StoreIdentity::fromJson(const JsonView& view) {
    // Version and format are overwritten with what was read, so the defaults cannot hide a
    // difference when two identities are compared.
    StoreIdentity identity;
    identity.version = view.int64("version");
    identity.checkoutID = view.string("checkoutId");
    identity.format = view.string("format");
    return identity;
}

Json TrustedSharedRootLogicalIdentity::toJson() const {
    return Json{{"version", version}, {"purpose", purpose}, {"checkoutId", checkoutID}};
}

Json TrustedSharedAuthorityNodeVersionIdentity::toJson() const {
    return Json{{"version", version},
                {"logicalId", logicalID},
                {"parentLogicalId", orNull(parentLogicalID)},
                {"parentItemVersion", orNull(parentItemVersion)},
                {"path", path},
                {"name", name},
                {"kind", trusted_core::toJson(kind)},
                {"contentDigest", orNull(contentDigest)},
                {"metadata", metadata.toJson()}};
}

void TrustedSharedAuthorityNodeVersionIdentity::writeCanonical(TrustedCanonicalWriter& writer) const {
    // The pointers refer into this object's own optionals, so nothing is copied and they need to
    // last only for this call.
    writeCanonical(writer, version, logicalID, parentLogicalID ? &*parentLogicalID : nullptr,
                   parentItemVersion ? &*parentItemVersion : nullptr, path, name, kind,
                   contentDigest ? &*contentDigest : nullptr, metadata);
}

void TrustedSharedAuthorityNodeVersionIdentity::writeCanonical(
    TrustedCanonicalWriter& writer, std::int64_t version, const std::string& logicalID,
    const std::string* parentLogicalID, const std::string* parentItemVersion, const std::string& path,
    const std::string& name, TrustedNodeKind kind, const std::string* contentDigest,
    const TrustedNodeMetadata& metadata) {
    writer.beginObject();
    // stringOrNull takes the key together with the value, so no key call comes before it. A null
    // pointer still yields the key, matching orNull in toJson.
    writer.stringOrNull("contentDigest", contentDigest);
    writer.key("kind");
    writer.string(rawValue(kind));
    writer.key("logicalId");
    writer.string(logicalID);
    writer.key("metadata");
    // The metadata writes itself as the value of the key just written, so it must produce exactly
    // one value.
    metadata.writeCanonical(writer);
    writer.key("name");
    writer.string(name);
    // Comes before parentLogicalId, the reverse of the parameter order, because 'I' sorts before
    // 'L'.
    writer.stringOrNull("parentItemVersion", parentItemVersion);
    writer.stringOrNull("parentLogicalId", parentLogicalID);
    writer.key("path");
    writer.string(path);
    writer.key("version");
    writer.integer(version);
    writer.endObject();
}

}  // namespace orvel::trusted_core::internal
