#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedActivationFailpoint.hpp"

namespace orvel::trusted_core_service {

namespace {

constexpr std::array<std::string_view, 8> kActivationFailpointNames{
    "afterSlottedMarkerFileSynced",
    "afterSlottedMarkerDirectorySynced",
    "afterStateFileSynced",
    "afterStateRenamed",
    "afterSlottedStateDirectorySyncedBeforeLegacyUnlink",
    "afterDirectorySynced",
    "afterLegacyStateUnlinked",
    "afterLegacyStateRemovalSynced",
};

}  // namespace

std::string_view text(TrustedUnifiedActivationFailpoint failpoint) noexcept {
    return kActivationFailpointNames[static_cast<std::size_t>(failpoint)];
}

std::optional<TrustedUnifiedActivationFailpoint> parseTrustedUnifiedActivationFailpoint(std::string_view raw) noexcept {
    return parseUnifiedEnumeration<TrustedUnifiedActivationFailpoint>(kActivationFailpointNames, raw);
}

const TrustedUnifiedActivationFaultInjector& neutralTrustedUnifiedActivationFaultInjector() {
    static const TrustedUnifiedActivationFaultInjector neutral = [](TrustedUnifiedActivationFailpoint) {};
    return neutral;
}

}  // namespace orvel::trusted_core_service
