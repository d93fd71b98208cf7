#include "OrvelTrustedCoreService/TrustedNativeUnifiedProtectedCoreAuthority/TrustedNativeUnifiedProtectedCoreAuthority.hpp"

#include <chrono>
#include <utility>

#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/Crypto/Uuid.hpp"

namespace orvel::trusted_core_service {

namespace {

TrustedNativeUnifiedProtectedCoreAuthority::UUIDSource uuidSourceOrRandom(
    TrustedNativeUnifiedProtectedCoreAuthority::UUIDSource source) {
    if (source) return source;
    auto random = std::make_shared<platform::crypto::SystemRandomSource>();
    return [random] { return platform::crypto::Uuid::random(*random).lowercase(); };
}

// The verifier of an authority given none: every receipt is refused.
void refuseUnprovisioned(const TrustedUnifiedCommitPreflightReceipt&) {
    throw TrustedUnifiedAuthorityError::of(TrustedUnifiedAuthorityError::Case::unprovisioned);
}

}  // namespace

std::int64_t TrustedNativeUnifiedProtectedCoreAuthority::wallClockMilliseconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::floor<std::chrono::milliseconds>(since).count();
}

TrustedNativeUnifiedProtectedCoreAuthority::Machine TrustedNativeUnifiedProtectedCoreAuthority::Machine::system() {
    Machine machine;
    machine.environment = platform::system::Environment::fromProcess();
    machine.systemRoot = "/";
    machine.hostPlatformVersion = std::make_shared<platform::system::SystemdHostPlatformVersion>("/");
    return machine;
}

TrustedNativeUnifiedProtectedCoreAuthority::TrustedNativeUnifiedProtectedCoreAuthority(
    std::shared_ptr<TrustedUnifiedAuthorityStore> store,
    std::shared_ptr<const trusted_core::TrustedProtectedViewStore> projection, Clock clock,
    std::shared_ptr<TrustedGovernedResourceLifecycle> governedLifecycle, ActivationVerifier activationVerifier,
    UUIDSource randomUUID)
    : governedLifecycle_(std::move(governedLifecycle)),
      store_(std::move(store)),
      projection_(std::move(projection)),
      enumerationCursors_(makeEnumerationCursorCache()) {
    if (!store_) throw TrustedUnifiedAuthorityError::of(TrustedUnifiedAuthorityError::Case::unprovisioned);
    if (projection_) {
        projectionCoordinator_ = std::make_shared<TrustedUnifiedProjectionCoordinator>(store_, projection_);
        static_cast<void>(projectionCoordinator_->recover());
        projection_->validateChunkedContentActivationReadiness();
    }
    clock_ = clock ? std::move(clock) : Clock(&wallClockMilliseconds);
    randomUUID_ = uuidSourceOrRandom(std::move(randomUUID));
    activationVerifierConfigured_ = static_cast<bool>(activationVerifier);
    activationVerifier_ = activationVerifier ? std::move(activationVerifier) : ActivationVerifier(&refuseUnprovisioned);
    try {
        TrustedUnifiedCommitPreflightReceipt receipt = store_->preflight();
        activationVerifier_(receipt);
        preflightReceipt_ = std::move(receipt);
    } catch (...) {
        // The composition stands without a receipt: every gated call is refused.
        preflightReceipt_.reset();
    }
}

TrustedNativeUnifiedProtectedCoreAuthority::TrustedNativeUnifiedProtectedCoreAuthority(
    std::shared_ptr<TrustedUnifiedAuthorityStore> store,
    std::shared_ptr<const trusted_core::TrustedProtectedViewStore> projection, Clock clock,
    ActivationVerifier activationVerifier)
    : TrustedNativeUnifiedProtectedCoreAuthority(std::move(store), std::move(projection), std::move(clock), nullptr,
                                                 std::move(activationVerifier)) {}

TrustedNativeUnifiedProtectedCoreAuthority::~TrustedNativeUnifiedProtectedCoreAuthority() {
    invalidateGovernedComposition();
}

std::optional<TrustedGovernedLifecycleSnapshot> TrustedNativeUnifiedProtectedCoreAuthority::governedLifecycleSnapshot()
    const {
    if (!governedLifecycle_) return std::nullopt;
    return governedLifecycle_->snapshot();
}

void TrustedNativeUnifiedProtectedCoreAuthority::invalidateGovernedComposition() noexcept {
    if (!governedLifecycle_) return;
    try {
        static_cast<void>(governedLifecycle_->releaseAll());
    } catch (...) {
        // Release failures are recorded by the lifecycle itself.
    }
}

std::shared_ptr<TrustedNativeUnifiedProtectedCoreAuthority> TrustedNativeUnifiedProtectedCoreAuthority::production(
    const std::string& serviceBuild) {
    return production(serviceBuild, Machine::system());
}

// The production composition is built on top of the designated constructor;
// until then start-up refuses as unprovisioned.
std::shared_ptr<TrustedNativeUnifiedProtectedCoreAuthority> TrustedNativeUnifiedProtectedCoreAuthority::production(
    const std::string&, const Machine&) {
    throw TrustedUnifiedAuthorityError::of(TrustedUnifiedAuthorityError::Case::unprovisioned);
}

void TrustedNativeUnifiedProtectedCoreAuthority::stageAnchorRows(TrustedGovernedCompositionStaging&,
                                                                 const TrustedGovernedLedgerAnchorCapability&) {}

void TrustedNativeUnifiedProtectedCoreAuthority::stageGovernedAcquisitionsThroughStore(
    TrustedGovernedCompositionStaging&, const TrustedGovernedLedgerAnchorCapability&,
    const std::shared_ptr<const trusted_core::TrustedProtectedViewStore>&,
    const std::shared_ptr<const TrustedGovernedProjectionVerifierSet>&,
    const std::shared_ptr<TrustedUnifiedAuthorityStore>&) {}

}  // namespace orvel::trusted_core_service
