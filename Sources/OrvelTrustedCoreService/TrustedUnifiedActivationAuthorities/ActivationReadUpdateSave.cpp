// The exclusive section, read, update and the save protocol.

#include <stdexcept>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationAtomicStateCore.hpp"

namespace orvel::trusted_core_service {

void TrustedActivationAtomicStateCore::enterExclusiveSection() {
    throw std::logic_error("activation store: enterExclusiveSection is not built yet");
}

TrustedActivationAtomicStateCore::StateSelection TrustedActivationAtomicStateCore::beginStateOperation() {
    throw std::logic_error("activation store: beginStateOperation is not built yet");
}

Json TrustedActivationAtomicStateCore::readLocked() {
    throw std::logic_error("activation store: readLocked is not built yet");
}

void TrustedActivationAtomicStateCore::finishUpdate(const StateSelection&, const Json&, const FaultInjector&) {
    throw std::logic_error("activation store: finishUpdate is not built yet");
}

TrustedActivationAtomicStateCore::LoadedEnvelopeRef TrustedActivationAtomicStateCore::save(const Json&, const FaultInjector&) {
    throw std::logic_error("activation store: save is not built yet");
}

void TrustedActivationAtomicStateCore::revalidateExactPublishedState(const LoadedEnvelope&, const std::string&) {
    throw std::logic_error("activation store: revalidateExactPublishedState is not built yet");
}

void TrustedActivationAtomicStateCore::leaveExclusiveSection() noexcept {}

void TrustedActivationAtomicStateCore::unwindExclusiveSection(std::exception_ptr first) {
    std::rethrow_exception(first);
}

}  // namespace orvel::trusted_core_service
