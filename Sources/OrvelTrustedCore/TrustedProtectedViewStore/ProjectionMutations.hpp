#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"

namespace orvel::trusted_core {

// The road every projection mutation takes once it is in its stored form:
// its replay, the fold of a full overlay and the prepared transaction.
class TrustedProtectedViewStore::ProjectionMutations {
public:
    explicit ProjectionMutations(const TrustedProtectedViewStore& store) : store_(store) {}

    // The earlier preparation of a request whose transaction is named by
    // `requestID` alone, or nothing when there is no such transaction.
    // corruptStore("transaction is not prepared") for a directory without
    // "PREPARED", transactionAborted once aborted or being reclaimed,
    // requestReplayMismatch when the record is not this request's mutation.
    // A committed transaction still replays.
    std::optional<TrustedPreparedProjectionMutation> replayedPreparedProjectionMutation(
        const std::string& requestID, const std::string& requestHash) const;
    std::optional<TrustedPreparedProjectionMutation> replayedPreparedProjectionMutation(
        const std::string& requestID, const std::string& requestHash, VerifiedHistory& verified) const;
    // Writes the tree of `view` (its node map `nodes`, `eventCount` events
    // on its generation) as a generation of its own, the base of the next
    // overlay; readback verification off. Returns the generation's ID.
    std::string persistOverlayFold(const TrustedViewReceipt& view, const NodeMap& nodes,
                                   std::int64_t eventCount) const;
    // The same within a call that keeps its verified generations, which then
    // hold the generation as it was read back.
    std::string persistOverlayFold(const TrustedViewReceipt& view, const NodeMap& nodes, std::int64_t eventCount,
                                   VerifiedGenerations& verified) const;
    // The road of every projection mutation from its stored form on: with
    // the base's verified events, folds a full overlay first, proves the
    // mutation applies to `nodes`, appends it as the next event and writes
    // the route, the view and the prepared mutation transaction.
    TrustedPreparedProjectionMutation preparePersistedProjectionMutation(
        const TrustedProjectionViewCoordinate& authoritativeBase, const TrustedViewReceipt& baseView,
        const NodeMap& nodes, const std::string& requestID, const std::string& requestHash,
        const TrustedPersistedMutation& operation, OverlayEvents events, VerifiedHistory& verified) const;

private:
    const TrustedProtectedViewStore& store_;
};

}  // namespace orvel::trusted_core
