#pragma once

// The preimages of the projection side's digests: a cursor hash binds a
// listing position to its view and directory. Only the store and its tests
// include this header, through TrustedStoreInternalRecords.hpp.

#include <cstdint>
#include <string>

#include "OrvelTrustedCore/TrustedCanonical.hpp"

namespace orvel::trusted_core::internal {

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
