/*
 * Derives the identities of an authority tree as SHA-256 digests over canonical JSON, and converts
 * between a bare digest and its prefixed namespace form. The root's ID is hashed from a JSON
 * document, while an item version is hashed from text that a TrustedCanonicalWriter produces
 * directly. A parent's item version is part of its child's preimage, so versions have to be
 * computed from the root downwards. No state is kept between calls.
 */
#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"

#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "OrvelTrustedCore/TrustedNamespaceInventory.hpp"

namespace orvel::trusted_core {

namespace {

// Both conversions below share this prefix, so what one adds the other strips; changing it makes
// authorityLogicalID refuse IDs built with the old one.
constexpr std::string_view kItemPrefix = "item:";


std::string digestOf(const Json& preimage) { return TrustedCanonical::hash(TrustedCanonical::encodeJson(preimage)); }

}  // namespace

std::string TrustedAuthorityIdentity::rootLogicalID(std::string_view checkoutID) {
    internal::TrustedSharedRootLogicalIdentity identity;
    identity.checkoutID = std::string(checkoutID);
    return digestOf(identity.toJson());
}

std::string TrustedAuthorityIdentity::itemVersion(const std::string& logicalID,
                                                  const std::optional<std::string>& parentLogicalID,
                                                  const std::optional<std::string>& parentItemVersion,
                                                  const std::string& path, const std::string& name,
                                                  TrustedNodeKind kind,
                                                  const std::optional<std::string>& contentDigest,
                                                  const TrustedNodeMetadata& metadata) {
    // The pointers refer into the caller's optionals, which outlive this call, so no string is
    // copied here. An empty optional becomes null, which stays distinct from a pointer to an empty
    // string.
    return itemVersionOf(logicalID, parentLogicalID ? &*parentLogicalID : nullptr,
                         parentItemVersion ? &*parentItemVersion : nullptr, path, name, kind,
                         contentDigest ? &*contentDigest : nullptr, metadata);
}

std::string TrustedAuthorityIdentity::itemVersionOf(const std::string& logicalID, const std::string* parentLogicalID,
                                                    const std::string* parentItemVersion, const std::string& path,
                                                    const std::string& name, TrustedNodeKind kind,
                                                    const std::string* contentDigest,
                                                    const TrustedNodeMetadata& metadata) {
    std::string preimage;
    // Only a starting capacity: a longer preimage still grows as the writer appends to it.
    preimage.reserve(512);
    TrustedCanonicalWriter writer(preimage);
    internal::TrustedSharedAuthorityNodeVersionIdentity::writeCanonical(
        writer, 1, logicalID, parentLogicalID, parentItemVersion, path, name, kind, contentDigest, metadata);
    return TrustedCanonical::hash(preimage);
}

std::string TrustedAuthorityIdentity::supportedNamespaceLogicalID(std::string_view authorityLogicalID) {
    if (!TrustedSupportedNamespaceInventoryHasher::isHash(authorityLogicalID)) {
        throw TrustedViewStoreError::invalidInput("authority logical id");
    }
    return std::string(kItemPrefix) + std::string(authorityLogicalID);
}

std::string TrustedAuthorityIdentity::authorityLogicalID(std::string_view supportedNamespaceLogicalID) {
    // The prefix test comes first and short-circuits, so substr never starts past the end of a
    // shorter ID, which would throw std::out_of_range instead of invalidInput.
    if (!supportedNamespaceLogicalID.starts_with(kItemPrefix) ||
        !TrustedSupportedNamespaceInventoryHasher::isHash(supportedNamespaceLogicalID.substr(kItemPrefix.size()))) {
        throw TrustedViewStoreError::invalidInput("supported namespace logical id");
    }
    return std::string(supportedNamespaceLogicalID.substr(kItemPrefix.size()));
}

}  // namespace orvel::trusted_core
