#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "OrvelTrustedCore/TrustedNodeRecords.hpp"

namespace orvel::trusted_core {

// The identities of an authority tree: the root's logical ID, derived from the
// checkout ID alone, and each node's item version, which chains its identity,
// place, content and metadata to its parent's item version. Pure functions
// without state, safe on any thread.
struct TrustedAuthorityIdentity {
    TrustedAuthorityIdentity() = delete;

    // The checkout ID is not validated here.
    static std::string rootLogicalID(std::string_view checkoutID);

    // No argument is validated here. `path` is empty for the root.
    static std::string itemVersion(const std::string& logicalID, const std::optional<std::string>& parentLogicalID,
                                   const std::optional<std::string>& parentItemVersion, const std::string& path,
                                   const std::string& name, TrustedNodeKind kind,
                                   const std::optional<std::string>& contentDigest,
                                   const TrustedNodeMetadata& metadata);
    // The same from borrowed values: an absent parent, parent version or
    // content digest is a null pointer.
    static std::string itemVersionOf(const std::string& logicalID, const std::string* parentLogicalID,
                                     const std::string* parentItemVersion, const std::string& path,
                                     const std::string& name, TrustedNodeKind kind, const std::string* contentDigest,
                                     const TrustedNodeMetadata& metadata);

    // "item:" and the authority logical ID, which must be 64 characters 0-9
    // or a-f; else invalidInput("authority logical id").
    static std::string supportedNamespaceLogicalID(std::string_view authorityLogicalID);
    // The inverse; invalidInput("supported namespace logical id") unless the
    // ID is "item:" and 64 characters 0-9 or a-f.
    static std::string authorityLogicalID(std::string_view supportedNamespaceLogicalID);
};

}  // namespace orvel::trusted_core
