#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelTrustedCoreService/TrustedBoundedXPCListener.hpp"
#include "OrvelTrustedCoreService/TrustedBoundedXPCServiceRuntime.hpp"
#include "OrvelTrustedCoreService/TrustedGovernedConnectionRegistry.hpp"
#include "OrvelTrustedCoreService/TrustedGovernedResourceLedger.hpp"
#include "OrvelTrustedCoreService/TrustedProductionPeerRequirementBundle.hpp"
#include "OrvelTrustedCoreService/TrustedProtectedServiceRuntimeState.hpp"
#include "OrvelTrustedCoreService/TrustedValidatedSyncAgentActivationAuthority.hpp"
#include "OrvelTrustedCoreService/TrustedXPCProvisionalMountReaper.hpp"
#include "OrvelTrustedIPC/TrustedProtectedCoreBackend.hpp"

namespace orvel::trusted_core_service {

// What lets the runtime bring up its listeners: a validated sync-agent
// activation authority, or nothing (activation is refused).
struct TrustedSyncAgentRuntimeActivationGate {
    std::shared_ptr<const TrustedValidatedSyncAgentActivationAuthority> validatedAuthority;

    // The gate without an authority: the only one the released daemon builds.
    static TrustedSyncAgentRuntimeActivationGate unavailable() { return {}; }
};

// Why `activate()` refused before bringing anything up.
class TrustedProtectedServiceActivationError : public std::runtime_error {
public:
    enum class Case { syncAgentAuthorityUnavailable, runtimeInvalidated, governedCompositionUnavailable };

    explicit TrustedProtectedServiceActivationError(Case c);

    Case errorCase() const noexcept { return case_; }
    // "sync-agent-authority-unavailable-before-listeners",
    // "runtime-invalidated-reactivation-refused",
    // "governed-composition-unavailable-before-listeners".
    static std::string_view text(Case c) noexcept;
    std::string_view text() const noexcept { return text(case_); }
    // Exactly one of the three texts; nothing for any other.
    static std::optional<Case> parse(std::string_view text) noexcept;

    friend bool operator==(const TrustedProtectedServiceActivationError& a,
                           const TrustedProtectedServiceActivationError& b) noexcept {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

// Keeps the validated peer requirement bundle alive while the runtime is
// active; releasing its governed row clears it.
class TrustedGovernedRequirementBundleCustody final {
public:
    explicit TrustedGovernedRequirementBundleCustody(std::shared_ptr<const TrustedProductionPeerRequirementBundle> bundle)
        : retained_(std::move(bundle)) {}

    std::shared_ptr<const TrustedProductionPeerRequirementBundle> retained() const {
        std::lock_guard guard(lock_);
        return retained_;
    }
    void clear() {
        std::lock_guard guard(lock_);
        retained_.reset();
    }

private:
    mutable std::mutex lock_;
    std::shared_ptr<const TrustedProductionPeerRequirementBundle> retained_;
};

// The listener fingerprint: h = 0x9E3779B9, then h = (h * 31) XOR handle
// for each handle in order, with wrapping 64-bit arithmetic.
std::uint64_t trustedListenerFingerprint(const std::vector<std::uint64_t>& handles) noexcept;

// Turns a composed backend into a serving daemon. `activate()` brings up,
// under one lock, the peer requirement bundle, the connection registry, the
// three listeners and the provisional reaper's timer, each held in a governed
// row of the backend's ledger (when the backend is the native authority);
// `invalidate()` tears them down. Made only through `make`, because the
// governed row of the runtime itself refers to it weakly.
class TrustedProtectedServiceRuntime final : public std::enable_shared_from_this<TrustedProtectedServiceRuntime> {
public:
    static constexpr std::string_view governedTypeName = "TrustedProtectedServiceRuntime";

    // What the runtime builds its parts with. The defaults are the daemon's:
    // socket-file listeners under the system roots, the production peer
    // requirement profiles, the reaper on the process scheduler and wall
    // clock with its default failure handler.
    struct Options {
        // Absent: socket files in the service folder under "/", peers known
        // by the identity manifests beside their executables.
        std::shared_ptr<TrustedBoundedXPCListenerFactory> listenerFactory;
        // Absent: the production profiles of the build.
        std::optional<TrustedProductionPeerRequirementBundle::ProfileSource> profileSource;
        TrustedXPCProvisionalMountReaper::Environment reaperEnvironment =
            TrustedXPCProvisionalMountReaper::Environment::system();
        TrustedXPCProvisionalMountReaper::FailureHandler reaperFailureHandler =
            TrustedXPCProvisionalMountReaper::defaultFailureHandler();
    };

    // Never throws for the ledger: a refusal of the runtime's own row is
    // remembered and reported by every `activate()` as
    // governedCompositionUnavailable.
    static std::shared_ptr<TrustedProtectedServiceRuntime> make(
        std::string serviceBuild, std::shared_ptr<trusted_ipc::TrustedProtectedCoreBackend> backend,
        TrustedSyncAgentRuntimeActivationGate syncAgentActivation, Options options);
    // The same with the daemon's defaults for every part.
    static std::shared_ptr<TrustedProtectedServiceRuntime> make(
        std::string serviceBuild, std::shared_ptr<trusted_ipc::TrustedProtectedCoreBackend> backend,
        TrustedSyncAgentRuntimeActivationGate syncAgentActivation);

    // Runs the invalidation steps.
    ~TrustedProtectedServiceRuntime();
    TrustedProtectedServiceRuntime(const TrustedProtectedServiceRuntime&) = delete;
    TrustedProtectedServiceRuntime& operator=(const TrustedProtectedServiceRuntime&) = delete;

    // Throws TrustedProtectedServiceActivationError, or the
    // TrustedGovernedAcquisitionFailure of an unwound staging. On any failure
    // the runtime stays composed with nothing stored.
    void activate();
    // Never fails; the state becomes invalidated.
    void invalidate() noexcept;

    TrustedProtectedServiceRuntimeState state() const;
    std::shared_ptr<TrustedGovernedConnectionRegistry> governedConnectionRegistry() const;

    const std::string& serviceBuild() const noexcept { return serviceBuild_; }
    const std::shared_ptr<trusted_ipc::TrustedProtectedCoreBackend>& backend() const noexcept { return backend_; }
    const TrustedSyncAgentRuntimeActivationGate& syncAgentActivation() const noexcept { return syncAgentActivation_; }
    const std::shared_ptr<TrustedXPCProvisionalMountReaper>& provisionalReaper() const noexcept {
        return provisionalReaper_;
    }
    // The listener set while active (for tests and the start-up log).
    std::shared_ptr<TrustedBoundedXPCServiceRuntime> boundedRuntime() const;
    // The peer requirement bundle the custody keeps, while active.
    std::shared_ptr<const TrustedProductionPeerRequirementBundle> retainedRequirementBundle() const;

private:
    TrustedProtectedServiceRuntime(std::string serviceBuild,
                                   std::shared_ptr<trusted_ipc::TrustedProtectedCoreBackend> backend,
                                   TrustedSyncAgentRuntimeActivationGate syncAgentActivation, Options options);
    // The constructor's step 4, once the object is shared.
    void acquireOwnRow();
    // Under activationLock_.
    void runInvalidationSteps() noexcept;

    const std::string serviceBuild_;
    const std::shared_ptr<trusted_ipc::TrustedProtectedCoreBackend> backend_;
    const TrustedSyncAgentRuntimeActivationGate syncAgentActivation_;
    std::shared_ptr<TrustedXPCProvisionalMountReaper> provisionalReaper_;
    mutable std::mutex activationLock_;
    std::shared_ptr<TrustedBoundedXPCServiceRuntime> boundedRuntime_;
    std::shared_ptr<TrustedGovernedConnectionRegistry> connectionRegistry_;
    std::shared_ptr<TrustedGovernedRequirementBundleCustody> row19BundleCustody_;
    TrustedProtectedServiceRuntimeState runtimeState_ = TrustedProtectedServiceRuntimeState::composed;
    std::shared_ptr<TrustedGovernedResourceLifecycle> governedLifecycle_;
    std::exception_ptr governedCompositionRefusal_;
    Options options_;
};

}  // namespace orvel::trusted_core_service

// Hashing by the text, as equality compares.
template <>
struct std::hash<orvel::trusted_core_service::TrustedProtectedServiceActivationError> {
    std::size_t operator()(const orvel::trusted_core_service::TrustedProtectedServiceActivationError& error) const noexcept {
        return std::hash<std::string_view>{}(error.text());
    }
};
