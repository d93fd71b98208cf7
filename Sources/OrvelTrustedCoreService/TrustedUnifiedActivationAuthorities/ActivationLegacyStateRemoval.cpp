// Removing the legacy "STATE" once the SLOTTED marker binds its exact bytes.

#include <stdexcept>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationAtomicStateCore.hpp"

namespace orvel::trusted_core_service {

void TrustedActivationAtomicStateCore::removeMarkerBoundLegacyState(const TrustedActivationSlottedMarker&, const FaultInjector&) {
    throw std::logic_error("activation store: removeMarkerBoundLegacyState is not built yet");
}

}  // namespace orvel::trusted_core_service
