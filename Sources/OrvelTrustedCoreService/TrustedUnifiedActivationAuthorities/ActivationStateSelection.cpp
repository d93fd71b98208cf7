// Loading and proving envelopes and the SLOTTED marker, and choosing the
// current envelope.

#include <stdexcept>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationAtomicStateCore.hpp"

namespace orvel::trusted_core_service {

TrustedActivationAtomicStateCore::LoadedEnvelopeRef TrustedActivationAtomicStateCore::loadEnvelope(const std::string&, bool, const std::optional<std::string>&) {
    throw std::logic_error("activation store: loadEnvelope is not built yet");
}

TrustedActivationAtomicStateCore::LoadedSlottedMarkerRef TrustedActivationAtomicStateCore::loadSlottedMarker() {
    throw std::logic_error("activation store: loadSlottedMarker is not built yet");
}

void TrustedActivationAtomicStateCore::validateStateBoundary(const FileStat&, const StateInventory&, const std::string&) {
    throw std::logic_error("activation store: validateStateBoundary is not built yet");
}

TrustedActivationAtomicStateCore::StateSelection TrustedActivationAtomicStateCore::selectedEnvelope(LoadedBootstrapMarkerRef) {
    throw std::logic_error("activation store: selectedEnvelope is not built yet");
}

void TrustedActivationAtomicStateCore::validateSelection(const StateSelection&, const std::string&) {
    throw std::logic_error("activation store: validateSelection is not built yet");
}

}  // namespace orvel::trusted_core_service
