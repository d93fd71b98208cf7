/*
 * Builds the states the host shows, maps them to and from registration states, and decides whether
 * a later probe may replace a shown state. Failed is the one state with a message and without a
 * registration counterpart, so it gets special treatment in the reverse mapping and in
 * reconciling.
 */
#include "OrvelSyncModel/TrustedRegistration/TrustedServiceHostState.hpp"

#include <utility>

#include "OrvelSyncModel/Utf8Repair.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::sync_model {

TrustedServiceHostState TrustedServiceHostState::failed(std::string message) {
    // Repair comes before the cut, so graphemes are counted on well-formed text; cutting by
    // grapheme keeps a character made of several code points whole.
    const std::string wellFormed = repairUtf8(std::move(message));
    return TrustedServiceHostState(Case::failed,
                                   platform::unicode::truncateGraphemes(wellFormed, maximumFailureCharacters));
}

TrustedServiceHostState TrustedServiceHostState::of(TrustedServiceRegistrationState state) {
    switch (state) {
        case TrustedServiceRegistrationState::enabled: return enabled();
        case TrustedServiceRegistrationState::notFound: return notFound();
        case TrustedServiceRegistrationState::notRegistered: return notRegistered();
        case TrustedServiceRegistrationState::requiresApproval: return requiresApproval();
    }
    // Reached only by a value outside the enumerators, which is shown as notFound.
    return notFound();
}

std::optional<TrustedServiceRegistrationState> TrustedServiceHostState::registrationState() const noexcept {
    switch (case_) {
        case Case::failed: return std::nullopt;
        case Case::enabled: return TrustedServiceRegistrationState::enabled;
        case Case::notFound: return TrustedServiceRegistrationState::notFound;
        case Case::notRegistered: return TrustedServiceRegistrationState::notRegistered;
        case Case::requiresApproval: return TrustedServiceRegistrationState::requiresApproval;
    }
    return std::nullopt;
}

// Keeps a failure on show until a probe brings news that outweighs it. From failed, a probe of
// enabled or requiresApproval replaces it, while notRegistered, notFound, another failure or no
// probe leaves the old message standing.
std::optional<TrustedServiceHostState> TrustedServiceHostState::reconcilingPassiveProbe(
    const std::optional<TrustedServiceHostState>& probe) const {
    // Without a failure to preserve, the probe is passed on as it is, even when empty, so the
    // caller must handle none.
    if (case_ != Case::failed) return probe;
    if (probe && (probe->case_ == Case::enabled || probe->case_ == Case::requiresApproval)) return probe;
    return *this;
}

}  // namespace orvel::sync_model
