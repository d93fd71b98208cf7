// Publishing a pending leaf onto its slot, writing the SLOTTED marker once, and
// removing an exactly known leaf through a quarantine name.

#include <stdexcept>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationAtomicStateCore.hpp"

namespace orvel::trusted_core_service {

// Reached from save on a first slotted write, before the slot rename, and from
// reconcileSlottedState when slots exist without a marker.
TrustedActivationAtomicStateCore::LoadedSlottedMarkerRef TrustedActivationAtomicStateCore::writeSlottedMarker(const TrustedActivationSlottedMarker&, const FaultInjector&) {
    throw std::logic_error("activation store: writeSlottedMarker is not built yet");
}

// save passes its writer's descriptor as a plain int and keeps ownership, so it must not be closed
// here.
TrustedActivationAtomicStateCore::StateSelection TrustedActivationAtomicStateCore::refreshSelectionAfterPendingCreate(const StateSelection&, const std::string&, int, const std::string&, std::string_view) {
    throw std::logic_error("activation store: refreshSelectionAfterPendingCreate is not built yet");
}

// save calls this after the pending bytes are synced and, on a first slotted write, after the
// marker.
TrustedActivationAtomicStateCore::PublishedState TrustedActivationAtomicStateCore::publishPendingState(const StateSelection&, int, const std::string&, const std::string&, std::string_view) {
    throw std::logic_error("activation store: publishPendingState is not built yet");
}

// Both callers, save and the pending sweep, sync the root themselves afterwards.
void TrustedActivationAtomicStateCore::quarantineAndRemoveExactPendingLeaf(const std::string&, int, const Snapshot&) {
    throw std::logic_error("activation store: quarantineAndRemoveExactPendingLeaf is not built yet");
}

}  // namespace orvel::trusted_core_service
