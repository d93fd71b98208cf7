#pragma once

#include <optional>
#include <string>

#include "OrvelSyncModel/TrustedServiceReplacement/TrustedServiceReplacementRecords.hpp"

namespace orvel::sync_model {

// An intent as the authority now holds it and a fresh observation.
struct TrustedServiceReplacementObserved {
    TrustedServiceReplacementIntent intent;
    TrustedServiceReplacementObservation observation;
};

// The durable replacement authority: keeps the intent across crashes,
// observes the service's generations and processes and hands out the
// capabilities that let one caller perform each external effect. Every
// operation blocks and may throw.
class TrustedServiceReplacementAuthority {
public:
    virtual ~TrustedServiceReplacementAuthority() = default;

    // A new prepared intent, or the one an earlier run left behind.
    virtual TrustedServiceReplacementIntent prepareIntent() = 0;
    virtual TrustedServiceReplacementObserved observe(const std::string& intentID) = 0;
    // The intent after the claim, the effect, and the owner capability when
    // this caller owns the effect (none when another caller does).
    virtual TrustedServiceEffectClaim claimEffect(
        const std::string& intentID, TrustedServiceExternalEffect effect,
        const std::optional<TrustedServiceEffectOwnerCapability>& predecessor) = 0;
    // Ends the intent with its proven replacement.
    virtual void complete(const std::string& intentID, const TrustedServicePeerIncarnation& replacement) = 0;
};

// The only authority this system has: every operation throws
// TrustedServiceReplacementError::authorityUnavailable.
class UnavailableTrustedServiceReplacementAuthority final : public TrustedServiceReplacementAuthority {
public:
    TrustedServiceReplacementIntent prepareIntent() override;
    TrustedServiceReplacementObserved observe(const std::string& intentID) override;
    TrustedServiceEffectClaim claimEffect(
        const std::string& intentID, TrustedServiceExternalEffect effect,
        const std::optional<TrustedServiceEffectOwnerCapability>& predecessor) override;
    void complete(const std::string& intentID, const TrustedServicePeerIncarnation& replacement) override;
};

}  // namespace orvel::sync_model
