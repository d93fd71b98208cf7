/*
 * Sets up the store's fields from the dependencies handed in and fills gaps with defaults: the
 * system clock, random UUIDs, a fault injector that does nothing and a view verifier that refuses.
 * The node and inode verifiers are kept as given and may be empty. The checks used on recovered
 * state are bundled here from the same fields.
 */
#include <chrono>
#include <memory>
#include <utility>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/Crypto/Uuid.hpp"

namespace orvel::trusted_core_service {

namespace {

TrustedUnifiedAuthorityStore::UUIDSource uuidSourceOrSystem(TrustedUnifiedAuthorityStore::UUIDSource source) {
    if (source) return source;
    // Shared ownership keeps the random source alive for as long as a copy of the returned
    // function exists.
    auto random = std::make_shared<platform::crypto::SystemRandomSource>();
    return [random] { return platform::crypto::Uuid::random(*random).lowercase(); };
}

TrustedUnifiedAuthorityStore::Clock clockOrSystem(TrustedUnifiedAuthorityStore::Clock clock) {
    if (clock) return clock;
    // Whole milliseconds since 1970, rounded down.
    return [] {
        return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
    };
}

TrustedUnifiedAuthorityStore::ProtectedViewVerifier viewVerifierOrRefusal(
    TrustedUnifiedAuthorityStore::ProtectedViewVerifier verifier) {
    if (verifier) return verifier;
    // An absent verifier must not read as approval: each decision with a projection that gets as
    // far as this call is refused as unprovisioned.
    return [](const TrustedUnifiedPublishedView&, const TrustedUnifiedProjectionSuccessor&) {
        throw TrustedUnifiedAuthorityError::of(TrustedUnifiedAuthorityError::Case::unprovisioned);
    };
}

}  // namespace

// Two steps depend on order: protectedViewVerifierConfigured_ must look at the verifier before it
// is moved away, and randomUUID_ must be set before lifecycleInstanceID_ calls it. C++ initialises
// members in the order the class declares them, not in the order of this list, so the declarations
// must keep it.
TrustedUnifiedAuthorityStore::TrustedUnifiedAuthorityStore(TrustedUnifiedAuthorityConfiguration configuration,
                                                           Dependencies dependencies)
    : configuration_(std::move(configuration)),
      faultInjector_(dependencies.faultInjector ? std::move(dependencies.faultInjector)
                                                : FaultInjector([](TrustedUnifiedAuthorityFailpoint) {})),
      nonceSource_(std::move(dependencies.nonceSource)),
      now_(clockOrSystem(std::move(dependencies.now))),
      protectedNodeVerifier_(std::move(dependencies.protectedNodeVerifier)),
      protectedViewVerifierConfigured_(static_cast<bool>(dependencies.protectedViewVerifier)),
      protectedViewVerifier_(viewVerifierOrRefusal(std::move(dependencies.protectedViewVerifier))),
      allocatedInodeHighWaterVerifier_(std::move(dependencies.allocatedInodeHighWaterVerifier)),
      randomUUID_(uuidSourceOrSystem(std::move(dependencies.randomUUID))),
      lifecycleInstanceID_(randomUUID_()),
      admissionDepthSerial_(nextAdmissionDepthSerial()),
      failureSink_(std::move(dependencies.failureSink)),
      terminalCleanup_(std::move(dependencies.terminalCleanup)) {}

TrustedUnifiedRecoveredStateChecks TrustedUnifiedAuthorityStore::recoveredStateChecks() const {
    TrustedUnifiedRecoveredStateChecks checks;
    checks.requireProductionRoot = configuration_.requireProductionRoot;
    checks.allocatedInodeHighWaterVerifier = allocatedInodeHighWaterVerifier_;
    // Neither lambda captures anything, so they hold no pointer back to the store.
    checks.validateDecision = [](const TrustedUnifiedDecision& decision) { validateDecision(decision); };
    checks.validateEnrollmentIfPresent = [](const std::optional<TrustedUnifiedEnrollment>& enrollment) {
        validateEnrollmentIfPresent(enrollment);
    };
    return checks;
}

std::string_view text(TrustedUnifiedAuthorityStore::TrustedGovernedStoreDescriptor value) noexcept {
    // Without a default case a compiler can warn when a new enumerator has no name here. A value
    // outside the enumerators gives empty text.
    switch (value) {
        case TrustedUnifiedAuthorityStore::TrustedGovernedStoreDescriptor::authorityLock: return "authorityLock";
        case TrustedUnifiedAuthorityStore::TrustedGovernedStoreDescriptor::journal: return "journal";
        case TrustedUnifiedAuthorityStore::TrustedGovernedStoreDescriptor::root: return "root";
    }
    return "";
}

}  // namespace orvel::trusted_core_service
