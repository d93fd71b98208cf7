#pragma once

#include <optional>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildActivatedReleaseProof.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildTransitionReceipt.hpp"

namespace orvel::trusted_core_service {

// What the adapter-build authority reports of one protected release, by the
// operation ID of its authorization: cancelled (its aborted receipt), staged
// (its pending receipt), active (its capability), or unknown. Held in memory
// only, never coded. Equal when case and payload are equal.
class TrustedAdapterBuildProtectedReleaseRecovery {
public:
    enum class Case { aborted, pending, activated, absent };

    static TrustedAdapterBuildProtectedReleaseRecovery aborted(TrustedAdapterBuildTransitionReceipt receipt);
    static TrustedAdapterBuildProtectedReleaseRecovery pending(TrustedAdapterBuildTransitionReceipt receipt);
    static TrustedAdapterBuildProtectedReleaseRecovery activated(TrustedAdapterBuildActivatedReleaseCapability capability);
    static TrustedAdapterBuildProtectedReleaseRecovery absent();

    Case recoveryCase() const noexcept { return case_; }
    // The payload of `aborted` and `pending`; nothing otherwise.
    const std::optional<TrustedAdapterBuildTransitionReceipt>& receipt() const noexcept { return receipt_; }
    // The payload of `activated`; nothing otherwise.
    const std::optional<TrustedAdapterBuildActivatedReleaseCapability>& capability() const noexcept {
        return capability_;
    }

    friend bool operator==(const TrustedAdapterBuildProtectedReleaseRecovery&,
                           const TrustedAdapterBuildProtectedReleaseRecovery&) = default;

private:
    TrustedAdapterBuildProtectedReleaseRecovery(Case c, std::optional<TrustedAdapterBuildTransitionReceipt> receipt,
                                                std::optional<TrustedAdapterBuildActivatedReleaseCapability> capability)
        : case_(c), receipt_(std::move(receipt)), capability_(std::move(capability)) {}

    Case case_;
    std::optional<TrustedAdapterBuildTransitionReceipt> receipt_;
    std::optional<TrustedAdapterBuildActivatedReleaseCapability> capability_;
};

}  // namespace orvel::trusted_core_service
