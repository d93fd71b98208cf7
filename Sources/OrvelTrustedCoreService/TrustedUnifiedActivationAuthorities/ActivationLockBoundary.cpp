// The lock boundary of an exclusive section and the BOOTSTRAP marker.

#include <stdexcept>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationAtomicStateCore.hpp"

namespace orvel::trusted_core_service {

TrustedActivationAtomicStateCore::Snapshot TrustedActivationAtomicStateCore::readLockBoundary() {
    throw std::logic_error("activation store: readLockBoundary is not built yet");
}

void TrustedActivationAtomicStateCore::revalidateLockBoundary(const std::string&) {
    throw std::logic_error("activation store: revalidateLockBoundary is not built yet");
}

TrustedActivationAtomicStateCore::LoadedBootstrapMarkerRef TrustedActivationAtomicStateCore::loadBootstrapMarker() {
    throw std::logic_error("activation store: loadBootstrapMarker is not built yet");
}

TrustedActivationAtomicStateCore::LoadedBootstrapMarkerRef TrustedActivationAtomicStateCore::writeBootstrapMarker(const TrustedActivationBootstrapMarker&) {
    throw std::logic_error("activation store: writeBootstrapMarker is not built yet");
}

}  // namespace orvel::trusted_core_service
