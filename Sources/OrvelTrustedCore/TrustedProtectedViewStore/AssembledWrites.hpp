#pragma once

#include <filesystem>

#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"

namespace orvel::trusted_core {

// The steps of a write staged in a write assembly, and of a truncation,
// on their way to one mutation of the file.
// Its members are defined in ProjectionAssembledWrites.cpp.
class TrustedProtectedViewStore::AssembledWrites {
public:
    explicit AssembledWrites(const TrustedProtectedViewStore& store) : store_(store) {}

    // The modifyFile of `node` to `content` with the identity's metadata,
    // pinned to the node's current item version, taken from the base's route
    // and overlay along the road of every projection mutation; shared by
    // assembled writes and truncation.
    TrustedPreparedProjectionMutation prepareChunkedContentMutation(
        const internal::ChunkedContentMutationRequestIdentity& identity, const std::string& requestHash,
        const TrustedViewReceipt& baseView, const NodeMap& nodes, const TrustedStoredGenerationNode& node,
        const TrustedContentReference& content, VerifiedHistory& verified) const;
    // The staged bytes of the assembly in `directory`, whose `state` was
    // proven whole, served to the content store by position within the
    // written range: forward only, each chunk file read and proven again as
    // it is reached, at most `TrustedChunkedContentAuthority::streamPiece`
    // bytes and never past the loaded chunk per call; empty at or beyond the
    // range's end. Any failure is corruptStore("write assembly stream").
    TrustedChunkedContentAuthority::ReadCallback writeAssemblyPatchReader(
        const std::filesystem::path& directory, const internal::TrustedWriteAssemblyState& state) const;

private:
    const TrustedProtectedViewStore& store_;
};

}  // namespace orvel::trusted_core
