/*
 * Carries a replacement failure as an exception whose whole state, apart from the message in its
 * base, is one case. Handlers branch on errorCase() and show description(), which is derived from
 * the case on each call.
 */
#pragma once

#include <stdexcept>
#include <string_view>

namespace orvel::sync_model {

// Every failure of a login-item replacement. The description is shown to
// operators unchanged.
class TrustedServiceReplacementError : public std::runtime_error {
public:
    enum class Case {
        invalidAuthorityReply,
        authorityUnavailable,
        unregisterFailed,
        unregisterTimedOut,
        priorPeerStillAlive,
        priorPeerIdentityMismatch,
        staleMachServiceGeneration,
        protectedServiceRestarted,
        registrationAmbiguous,
        recoveredArmedIntentRequiresAuthority,
        recoveredPreparedIntentRequiresAuthority,
        effectOwnedByAnotherCaller,
        replacementNotProven,
        replacementAuditTokenReused,
        replacementBuildMismatch,
        multipleActivePeers,
        peerProcessIdentityMismatch,
    };

    explicit TrustedServiceReplacementError(Case c);

    Case errorCase() const noexcept { return case_; }
    std::string_view description() const noexcept { return description(case_); }
    // Static so that a text can be had without an exception object, as the constructor needs.
    static std::string_view description(Case c) noexcept;

    // Equality looks at the case alone, which also fixes the message.
    friend bool operator==(const TrustedServiceReplacementError& a, const TrustedServiceReplacementError& b) {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

}  // namespace orvel::sync_model
