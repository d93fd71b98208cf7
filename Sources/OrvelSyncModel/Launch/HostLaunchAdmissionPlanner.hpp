#pragma once

#include <optional>
#include <string_view>

#include "OrvelSyncModel/Launch/HostLaunchAdmission.hpp"

namespace orvel::sync_model {

// Maps the signed release channel (bundle key "ORVELUpdateChannel") to a
// HostLaunchAdmission. The channel must equal "compatibility" or
// "trusted-preview" byte for byte: no case folding, trimming or
// normalisation; anything else, and no channel, is invalid. Never fails.
struct HostLaunchAdmissionPlanner {
    HostLaunchAdmissionPlanner() = delete;

    static constexpr std::string_view compatibilityChannel = "compatibility";
    static constexpr std::string_view trustedPreviewChannel = "trusted-preview";
    static constexpr std::string_view channelInfoKey = "ORVELUpdateChannel";

    // At launch, before the drive domain is inspected: a compatibility domain
    // may still be present, so trusted preview never yields trustedActivationRequired.
    static HostLaunchAdmission beforeDomainInspection(std::optional<std::string_view> signedChannel) noexcept;
    // The full decision once it is known whether the compatibility domain is registered.
    static HostLaunchAdmission decide(std::optional<std::string_view> signedChannel,
                                      bool compatibilityDomainPresent) noexcept;
};

}  // namespace orvel::sync_model
