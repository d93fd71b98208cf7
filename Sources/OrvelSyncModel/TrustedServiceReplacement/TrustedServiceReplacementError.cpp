/*
 * Maps each failure case to its fixed operator text and hands that text to the runtime_error base,
 * so that what() and description() agree.
 */
#include "OrvelSyncModel/TrustedServiceReplacement/TrustedServiceReplacementError.hpp"

#include <string>

namespace orvel::sync_model {

// The base is initialised before case_, so the text has to come from the static overload with the
// parameter; the member overload would read case_ before it is set. The base keeps its own copy of
// the string.
TrustedServiceReplacementError::TrustedServiceReplacementError(Case c)
    : std::runtime_error(std::string(description(c))), case_(c) {}

std::string_view TrustedServiceReplacementError::description(Case c) noexcept {
    // There is no default label, so compilers that check enum switches can point out a case added
    // without a text.
    switch (c) {
        case Case::invalidAuthorityReply: return "privileged replacement authority returned malformed state";
        case Case::authorityUnavailable: return "privileged replacement authority unavailable";
        case Case::unregisterFailed: return "LoginItem unregister failed";
        case Case::unregisterTimedOut: return "LoginItem unregister completion timed out";
        case Case::priorPeerStillAlive: return "prior LoginItem process remains alive";
        case Case::priorPeerIdentityMismatch: return "prior LoginItem process identity became ambiguous";
        case Case::staleMachServiceGeneration: return "prior Mach-service peer generation remains active";
        case Case::protectedServiceRestarted: return "privileged replacement authority restarted";
        case Case::registrationAmbiguous: return "LoginItem registration result is ambiguous";
        case Case::recoveredArmedIntentRequiresAuthority:
            return "durable armed registration has no sole exact winner; operator recovery required";
        case Case::recoveredPreparedIntentRequiresAuthority:
            return "prepared replacement lost its effect-owner capability; operator recovery required";
        case Case::effectOwnedByAnotherCaller:
            return "external registration effect is owned by another authenticated caller";
        case Case::replacementNotProven: return "exact replacement peer was not proven before deadline";
        case Case::replacementAuditTokenReused: return "replacement reused prior audit-token binding";
        case Case::replacementBuildMismatch: return "replacement signed build identity mismatch";
        case Case::multipleActivePeers: return "multiple LoginItem peer generations are active";
        case Case::peerProcessIdentityMismatch: return "replacement process identity mismatch";
    }
    // A value outside the enum gets the same text as invalidAuthorityReply, which lets the
    // function stay noexcept for whatever it is given.
    return "privileged replacement authority returned malformed state";
}

}  // namespace orvel::sync_model
