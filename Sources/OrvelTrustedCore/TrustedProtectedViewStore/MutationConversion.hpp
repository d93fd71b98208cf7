#pragma once

#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternal/HistoryIdentities.hpp"

namespace orvel::trusted_core {

// A mutation request whose every field passed the normaliser: IDs and hashes
// are 64 lowercase hex characters, the name a valid node name, the content
// and the precondition count within the store's limits, the metadata within
// its bounds. `identity` is the request without its bytes; its digest is the
// request hash. The preconditions are stably sorted by logical ID, as in the
// identity; the bytes are kept for the conversion that stores them.
struct TrustedProtectedViewStore::NormalizedMutation {
    internal::MutationRequestIdentity identity;
    TrustedMutationKind kind = TrustedMutationKind::createDirectory;
    std::string logicalID;
    std::optional<std::string> parentLogicalID;
    std::optional<std::string> name;
    std::optional<std::string> replacedLogicalID;
    std::optional<Bytes> bytes;
    std::vector<TrustedItemPrecondition> preconditions;
    std::optional<TrustedNodeMetadata> metadata;
};

}  // namespace orvel::trusted_core
