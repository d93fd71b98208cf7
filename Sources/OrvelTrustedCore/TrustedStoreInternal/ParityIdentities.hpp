#pragma once

// The preimages of the parity evidence's two digests: an entry's semantic node
// identity and the root identity commitment. They carry their version and
// purpose in their JSON like any other field.

#include <cstdint>
#include <string>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedNodeKind.hpp"

namespace orvel::trusted_core::internal {

struct TrustedProductionSemanticNodeIdentity {
    static constexpr std::int64_t schemaVersion = 1;
    static constexpr const char* semanticNodePurpose = "quillbank-trusted-production-semantic-node-v1";

    std::int64_t version = schemaVersion;
    std::string purpose = semanticNodePurpose;
    std::string parentSemanticNodeID;  // "root" when the parent is the projection root
    std::string name;
    TrustedNodeKind kind = TrustedNodeKind::directory;

    Json toJson() const;
    static TrustedProductionSemanticNodeIdentity fromJson(const JsonView& view);
    friend bool operator==(const TrustedProductionSemanticNodeIdentity&,
                           const TrustedProductionSemanticNodeIdentity&) = default;

    // The entry's semantic node identity.
    std::string digest() const;
};

struct TrustedProductionActualRootIdentity {
    static constexpr std::int64_t schemaVersion = 1;

    std::int64_t version = schemaVersion;
    std::string actualRootLogicalID;
    std::string actualRootItemVersion;

    Json toJson() const;
    static TrustedProductionActualRootIdentity fromJson(const JsonView& view);
    friend bool operator==(const TrustedProductionActualRootIdentity&,
                           const TrustedProductionActualRootIdentity&) = default;

    // The binding's root identity commitment.
    std::string digest() const;
};

}  // namespace orvel::trusted_core::internal
