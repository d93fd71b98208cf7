/*
 * Encodes the two parity preimages as JSON, decodes them from the same keys and hashes them
 * through TrustedCanonical::digest. Version and, for the semantic node, purpose are plain members,
 * so they take part in the digest and are replaced by what fromJson reads.
 */
#include "OrvelTrustedCore/TrustedStoreInternal/ParityIdentities.hpp"

namespace orvel::trusted_core::internal {

Json TrustedProductionSemanticNodeIdentity::toJson() const {
    // The call for the kind is qualified because, inside a member named toJson, the plain name
    // would find the member and hide the namespace's function. The parent is given by its own
    // semantic ID, so a node's digest depends on its parent's as well as on its name and kind.
    return Json{{"version", version},
                {"purpose", purpose},
                {"parentSemanticNodeId", parentSemanticNodeID},
                {"name", name},
                {"kind", trusted_core::toJson(kind)}};
}

TrustedProductionSemanticNodeIdentity TrustedProductionSemanticNodeIdentity::fromJson(const JsonView& view) {
    TrustedProductionSemanticNodeIdentity identity;
    identity.version = view.int64("version");
    identity.purpose = view.string("purpose");
    identity.parentSemanticNodeID = view.string("parentSemanticNodeId");
    identity.name = view.string("name");
    identity.kind = nodeKindFromJson(view.at("kind"));
    return identity;
}

std::string TrustedProductionSemanticNodeIdentity::digest() const {
    return TrustedCanonical::digest(*this);
}

Json TrustedProductionActualRootIdentity::toJson() const {
    return Json{{"version", version},
                {"actualRootLogicalId", actualRootLogicalID},
                {"actualRootItemVersion", actualRootItemVersion}};
}

TrustedProductionActualRootIdentity TrustedProductionActualRootIdentity::fromJson(const JsonView& view) {
    TrustedProductionActualRootIdentity identity;
    identity.version = view.int64("version");
    identity.actualRootLogicalID = view.string("actualRootLogicalId");
    identity.actualRootItemVersion = view.string("actualRootItemVersion");
    return identity;
}

std::string TrustedProductionActualRootIdentity::digest() const {
    return TrustedCanonical::digest(*this);
}

}  // namespace orvel::trusted_core::internal
