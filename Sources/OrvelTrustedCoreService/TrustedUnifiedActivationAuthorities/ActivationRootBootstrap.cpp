// Binding a root to its authority with its first state, and finishing a
// bootstrap that was interrupted between its two writes.

#include <stdexcept>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationAtomicStateCore.hpp"

namespace orvel::trusted_core_service {

Json TrustedActivationAtomicStateCore::bootstrapLocked(const std::string&, const std::function<Json()>&) {
    throw std::logic_error("activation store: bootstrapLocked is not built yet");
}

}  // namespace orvel::trusted_core_service
