#pragma once

// The preimages of the projection side's digests: a candidate digest names a
// prepared transaction together with the verified view and route it would
// publish, and a cursor hash binds a listing position to its view and
// directory. Only the store and its tests include this header, through
// TrustedStoreInternalRecords.hpp.

#include <cstdint>
#include <optional>
#include <string>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedOverlayRecords.hpp"

namespace orvel::trusted_core::internal {

// The preimage of a candidate digest. The transaction ID is written under
// "transactionId", unlike the public records.
struct ProjectionCandidateIdentity {
    static constexpr std::int64_t schemaVersion = 1;

    std::int64_t version = schemaVersion;
    std::string transactionID;
    std::string transactionRecordHash;
    std::optional<std::string> oldViewHash;
    TrustedViewReceipt newView;  // whole, its hash included
    TrustedOverlayRouteReceipt newRoute;  // whole, its hash included

    Json toJson() const;
    static ProjectionCandidateIdentity fromJson(const JsonView& view);
    // The same canonical text, member by member, without a JSON document.
    void writeCanonical(TrustedCanonicalWriter& writer) const;
    friend bool operator==(const ProjectionCandidateIdentity&, const ProjectionCandidateIdentity&) = default;

    // The candidate digest.
    std::string digest() const;
};

// The preimage of a cursor hash. Its keys end in "Id" where the cursor's own
// keys end in "ID".
struct ProjectionEnumerationCursorIdentity {
    static constexpr std::int64_t schemaVersion = 1;

    std::int64_t version = schemaVersion;
    std::string viewHash;
    std::string parentLogicalID;
    std::string lastName;
    std::string lastLogicalID;

    Json toJson() const;
    static ProjectionEnumerationCursorIdentity fromJson(const JsonView& view);
    friend bool operator==(const ProjectionEnumerationCursorIdentity&,
                           const ProjectionEnumerationCursorIdentity&) = default;

    // The cursor hash.
    std::string digest() const;
};

}  // namespace orvel::trusted_core::internal
