/*
 * Every operation of the unavailable authority throws authorityUnavailable without looking at its
 * arguments, so a caller that runs on it stops at its first call, with no intent prepared and no
 * effect claimed.
 */
#include "OrvelSyncModel/TrustedServiceReplacement/TrustedServiceReplacementAuthority.hpp"

#include "OrvelSyncModel/TrustedServiceReplacement/TrustedServiceReplacementError.hpp"

namespace orvel::sync_model {

namespace {

// Marked noreturn so that the operations with a result type can end in this call without a return
// statement.
[[noreturn]] void unavailable() {
    throw TrustedServiceReplacementError(TrustedServiceReplacementError::Case::authorityUnavailable);
}

}  // namespace

TrustedServiceReplacementIntent UnavailableTrustedServiceReplacementAuthority::prepareIntent() { unavailable(); }

TrustedServiceReplacementObserved UnavailableTrustedServiceReplacementAuthority::observe(const std::string&) {
    unavailable();
}

TrustedServiceEffectClaim UnavailableTrustedServiceReplacementAuthority::claimEffect(
    const std::string&, TrustedServiceExternalEffect, const std::optional<TrustedServiceEffectOwnerCapability>&) {
    unavailable();
}

void UnavailableTrustedServiceReplacementAuthority::complete(const std::string&, const TrustedServicePeerIncarnation&) {
    unavailable();
}

}  // namespace orvel::sync_model
