/*
 * Brings up the parts of a protected service in a fixed order under one lock and takes them down
 * under the same lock. Activation stages each part as a row in a local staging object, commits the
 * rows to the backend's ledger if there is one, and only then stores the parts in the runtime. A
 * failure on the way unwinds the staging and leaves the members empty. The runtime's own row is
 * acquired once at construction, and its release action runs the same invalidation steps as an
 * explicit invalidation and the destructor.
 */
#include "OrvelTrustedCoreService/TrustedProtectedServiceRuntime.hpp"

#include <array>
#include <typeinfo>
#include <utility>

#include "OrvelTrustedCoreService/TrustedNativeUnifiedProtectedCoreAuthority/TrustedNativeUnifiedProtectedCoreAuthority.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "Platform/CodeSigning/LinuxCodeIdentity.hpp"
#include "Platform/System/SystemRoots.hpp"

namespace orvel::trusted_core_service {

namespace {

using Row = TrustedGovernedResourceRow;
using ActivationCase = TrustedProtectedServiceActivationError::Case;

// Read in both directions, by `text` and by `parse`, so the texts must stay distinct. A case
// without an entry here gets an empty text and cannot be parsed back.
constexpr std::array<std::pair<ActivationCase, std::string_view>, 3> kActivationTexts{{
    {ActivationCase::syncAgentAuthorityUnavailable, "sync-agent-authority-unavailable-before-listeners"},
    {ActivationCase::runtimeInvalidated, "runtime-invalidated-reactivation-refused"},
    {ActivationCase::governedCompositionUnavailable, "governed-composition-unavailable-before-listeners"},
}};

// The kinds of the rows whose objects carry no type name of their own.
constexpr std::string_view kActivationAuthorityKind = "TrustedValidatedSyncAgentActivationAuthority";
constexpr std::string_view kListenerSetKind = "TrustedBoundedXPCListenerSet";
// The listener fingerprint is a row handle as it stands.
static_assert(sizeof(std::uintptr_t) == sizeof(std::uint64_t));

// The daemon's listeners: socket files under "/", peers resolved through
// the identity manifests installed beside their executables.
std::shared_ptr<TrustedBoundedXPCListenerFactory> daemonListenerFactory() {
    return std::make_shared<TrustedUnixBoundedXPCListenerFactory>(TrustedUnixBoundedXPCListenerFactory::Options{
        platform::system::SystemRoots("/", "/"), std::make_shared<platform::code_signing::LinuxCodeIdentity>(), {}});
}

// The backend's ledger when it is exactly the native authority.
std::shared_ptr<TrustedGovernedResourceLifecycle> nativeGovernedLifecycle(
    const std::shared_ptr<trusted_ipc::TrustedProtectedCoreBackend>& backend) {
    // Without a ledger the runtime still activates, but acquires and commits no rows. The typeid
    // test demands the exact dynamic type, so a class derived from the native authority counts as
    // having no ledger, though the cast alone would accept it.
    if (!backend) return nullptr;
    const trusted_ipc::TrustedProtectedCoreBackend& object = *backend;
    if (typeid(object) != typeid(TrustedNativeUnifiedProtectedCoreAuthority)) return nullptr;
    const auto* native = dynamic_cast<const TrustedNativeUnifiedProtectedCoreAuthority*>(backend.get());
    return native ? native->governedLifecycle() : nullptr;
}

// Serves a failed start, the row's release and the invalidation steps, so a connection may be
// cancelled before it was activated or more than once.
void cancelEachListener(const TrustedBoundedXPCServiceRuntime& listenerSet) noexcept {
    for (const auto& listener : listenerSet.listeners()) {
        try {
            listener.connection->cancel();
        } catch (...) {
            // One listener that fails to cancel does not keep the others open.
        }
    }
}

}  // namespace

TrustedProtectedServiceActivationError::TrustedProtectedServiceActivationError(Case c)
    : std::runtime_error(std::string(text(c))), case_(c) {}

std::string_view TrustedProtectedServiceActivationError::text(Case c) noexcept {
    for (const auto& [candidate, value] : kActivationTexts) {
        if (candidate == c) return value;
    }
    return "";
}

std::optional<TrustedProtectedServiceActivationError::Case> TrustedProtectedServiceActivationError::parse(
    std::string_view value) noexcept {
    for (const auto& [candidate, text] : kActivationTexts) {
        if (text == value) return candidate;
    }
    return std::nullopt;
}

// The result depends on the order of the handles as well as their values. No handles give the seed
// 2654435769 itself; the single handle 5 gives 2654435769 * 31 = 82287508839, XOR 5 = 82287508834.
std::uint64_t trustedListenerFingerprint(const std::vector<std::uint64_t>& handles) noexcept {
    std::uint64_t h = 0x9E3779B9u;
    for (const std::uint64_t handle : handles) h = (h * 31u) ^ handle;
    return h;
}

std::shared_ptr<TrustedProtectedServiceRuntime> TrustedProtectedServiceRuntime::make(
    std::string serviceBuild, std::shared_ptr<trusted_ipc::TrustedProtectedCoreBackend> backend,
    TrustedSyncAgentRuntimeActivationGate syncAgentActivation, Options options) {
    std::shared_ptr<TrustedProtectedServiceRuntime> runtime(new TrustedProtectedServiceRuntime(
        std::move(serviceBuild), std::move(backend), std::move(syncAgentActivation), std::move(options)));
    // Must follow the construction of the shared_ptr: shared_from_this() inside the constructor
    // would throw std::bad_weak_ptr, which acquireOwnRow() would record as a refusal.
    runtime->acquireOwnRow();
    return runtime;
}

std::shared_ptr<TrustedProtectedServiceRuntime> TrustedProtectedServiceRuntime::make(
    std::string serviceBuild, std::shared_ptr<trusted_ipc::TrustedProtectedCoreBackend> backend,
    TrustedSyncAgentRuntimeActivationGate syncAgentActivation) {
    return make(std::move(serviceBuild), std::move(backend), std::move(syncAgentActivation), Options{});
}

TrustedProtectedServiceRuntime::TrustedProtectedServiceRuntime(
    std::string serviceBuild, std::shared_ptr<trusted_ipc::TrustedProtectedCoreBackend> backend,
    TrustedSyncAgentRuntimeActivationGate syncAgentActivation, Options options)
    : serviceBuild_(std::move(serviceBuild)),
      backend_(std::move(backend)),
      syncAgentActivation_(std::move(syncAgentActivation)),
      options_(std::move(options)) {
    // Made in the body because options_ is declared after provisionalReaper_ and is therefore
    // initialised later. The invalidation steps use the reaper without a null check, so it has to
    // exist from here on, even if the runtime is never activated.
    provisionalReaper_ =
        TrustedXPCProvisionalMountReaper::make(backend_, options_.reaperFailureHandler, options_.reaperEnvironment);
    governedLifecycle_ = nativeGovernedLifecycle(backend_);
    if (!options_.listenerFactory) options_.listenerFactory = daemonListenerFactory();
}

void TrustedProtectedServiceRuntime::acquireOwnRow() {
    if (!governedLifecycle_) return;
    constexpr Row row = Row::retainedProtectedServiceRuntime;
    try {
        // The release action refers to the runtime weakly, so the ledger's row does not keep it
        // alive, and a release after its destruction finds nothing to invalidate.
        governedLifecycle_->acquire(
            row, TrustedGovernedProductIdentity::object(row, *this),
            TrustedGovernedReleaseAction::ifAlive(shared_from_this(), [](TrustedProtectedServiceRuntime& runtime,
                                                                          const TrustedGovernedStateLockWitness&) {
                std::lock_guard lock(runtime.activationLock_);
                runtime.runInvalidationSteps();
            }));
    } catch (...) {
        // Reported by every activation instead.
        std::lock_guard lock(activationLock_);
        // Only the presence of this exception is tested later; activate() throws its own error
        // instead of rethrowing it.
        governedCompositionRefusal_ = std::current_exception();
    }
}

TrustedProtectedServiceRuntime::~TrustedProtectedServiceRuntime() {
    std::lock_guard lock(activationLock_);
    runInvalidationSteps();
}

void TrustedProtectedServiceRuntime::activate() {
    std::lock_guard lock(activationLock_);
    // The order of these checks decides which error is reported: an invalidated runtime that also
    // lacks an authority reports runtimeInvalidated. Invalidation is final, so this state has no
    // way back to active.
    if (runtimeState_ == TrustedProtectedServiceRuntimeState::invalidated) {
        throw TrustedProtectedServiceActivationError(ActivationCase::runtimeInvalidated);
    }
    if (governedCompositionRefusal_) {
        throw TrustedProtectedServiceActivationError(ActivationCase::governedCompositionUnavailable);
    }
    // Asked on each activation, since teardown can begin after the runtime was made. It comes
    // before the test for an active runtime, so even a repeated call is refused once teardown has
    // begun.
    if (governedLifecycle_ && governedLifecycle_->snapshot().teardownBegun) {
        throw TrustedProtectedServiceActivationError(ActivationCase::governedCompositionUnavailable);
    }
    // A second activation of an active runtime does nothing, which prevents a second set of
    // listeners.
    if (boundedRuntime_) return;
    const auto& authority = syncAgentActivation_.validatedAuthority;
    if (!authority) throw TrustedProtectedServiceActivationError(ActivationCase::syncAgentAuthorityUnavailable);

    // Collects the rows in the order the parts come up. The first has no release action, because
    // the authority was handed in and is not started here.
    TrustedGovernedCompositionStaging staging;
    staging.stage(Row::syncAgentActivationAuthorityGate,
                  TrustedGovernedProductIdentity::object(Row::syncAgentActivationAuthorityGate, *authority,
                                                         kActivationAuthorityKind));

    std::shared_ptr<const TrustedProductionPeerRequirementBundle> bundle;
    try {
        using Bundle = TrustedProductionPeerRequirementBundle;
        bundle = std::make_shared<const Bundle>(options_.profileSource
                                                    ? Bundle::validated(serviceBuild_, *options_.profileSource)
                                                    : Bundle::validated(serviceBuild_));
    } catch (...) {
        // The row named is the one whose part failed; it has not been staged itself, so the unwind
        // concerns only the rows before it.
        throw staging.unwind(Row::productionPeerIdentityRequirementBundle, std::current_exception());
    }

    // The custody is shared by the release action and the runtime, so releasing the row also
    // empties what retainedRequirementBundle() returns. The listener set receives the bundle
    // directly and keeps its own access to it.
    auto custody = std::make_shared<TrustedGovernedRequirementBundleCustody>(bundle);
    staging.stage(Row::productionPeerIdentityRequirementBundle,
                  TrustedGovernedProductIdentity::object(Row::productionPeerIdentityRequirementBundle, *bundle),
                  TrustedGovernedReleaseAction([custody](const TrustedGovernedStateLockWitness&) { custody->clear(); }));

    // Created before the listeners because the set takes it in its constructor; both then work on
    // the same registry.
    auto registry = std::make_shared<TrustedGovernedConnectionRegistry>();
    staging.stage(Row::sessionAuthorizationState,
                  TrustedGovernedProductIdentity::object(Row::sessionAuthorizationState, *registry),
                  TrustedGovernedReleaseAction::ifAlive(
                      registry, [](TrustedGovernedConnectionRegistry& held, const TrustedGovernedStateLockWitness&) {
                          held.invalidate();
                      }));

    std::shared_ptr<TrustedBoundedXPCServiceRuntime> listenerSet;
    try {
        listenerSet = std::make_shared<TrustedBoundedXPCServiceRuntime>(serviceBuild_, backend_, authority, bundle,
                                                                         registry, options_.listenerFactory);
    } catch (...) {
        throw staging.unwind(Row::boundedXPCListenerSet, std::current_exception());
    }

    try {
        // If the second listener throws, the first is already active and the third untouched; the
        // handler cancels all of them.
        for (const auto& listener : listenerSet->listeners()) listener.connection->activate();
    } catch (...) {
        // The set is not staged yet: its listeners, the ones already
        // activated among them, are cancelled here before the unwind.
        const std::exception_ptr error = std::current_exception();
        cancelEachListener(*listenerSet);
        throw staging.unwind(Row::boundedXPCListenerSet, error);
    }

    // The identity is built from the listeners' handles, not from the address of the set, so it
    // changes if a handle or their order changes.
    staging.stage(Row::boundedXPCListenerSet,
                  TrustedGovernedProductIdentity{Row::boundedXPCListenerSet, std::string(kListenerSetKind),
                                                 static_cast<std::uintptr_t>(trustedListenerFingerprint(
                                                     listenerSet->governedListenerHandles()))},
                  TrustedGovernedReleaseAction::ifAlive(
                      listenerSet, [](TrustedBoundedXPCServiceRuntime& held, const TrustedGovernedStateLockWitness&) {
                          cancelEachListener(held);
                      }));

    try {
        provisionalReaper_->activate();
    } catch (...) {
        // Judged below by the timer it left, as every start of the reaper is.
    }
    std::optional<TrustedGovernedEntry> timer = provisionalReaper_->governedTimerEntry();
    if (!timer) {
        // The reaper's own exception was swallowed above, so a missing timer is reported as
        // unavailable whatever the cause.
        throw staging.unwind(Row::provisionalMountReaperTimer,
                             trusted_ipc::TrustedXPCError(trusted_ipc::TrustedXPCError::Case::unavailable));
    }
    staging.stage(timer->row, std::move(timer->identity), std::move(timer->release));

    if (governedLifecycle_) {
        try {
            staging.commit(*governedLifecycle_);
        } catch (...) {
            // A refused commit is charged to the runtime's own row, since by now each part has
            // come up.
            throw staging.unwind(Row::retainedProtectedServiceRuntime, std::current_exception());
        }
    }

    // Stored only after the last step that can throw, so a failed activation leaves the state
    // composed and a later call starts again from the beginning.
    boundedRuntime_ = std::move(listenerSet);
    connectionRegistry_ = std::move(registry);
    row19BundleCustody_ = std::move(custody);
    runtimeState_ = TrustedProtectedServiceRuntimeState::active;
}

void TrustedProtectedServiceRuntime::invalidate() noexcept {
    std::lock_guard lock(activationLock_);
    runInvalidationSteps();
}

// Can run repeatedly: after the first run the pointers are null and only the reaper is invalidated
// again. A runtime that was never activated also ends up invalidated.
void TrustedProtectedServiceRuntime::runInvalidationSteps() noexcept {
    if (connectionRegistry_) {
        try {
            connectionRegistry_->invalidate();
        } catch (...) {
            // Invalidation goes on; the registry is dropped below all the same.
        }
    }
    try {
        provisionalReaper_->invalidate();
    } catch (...) {
        // As above: the timer is cancelled by the reaper's own end at the latest.
    }
    // Cancelled explicitly before the reset, because a caller of boundedRuntime() may still hold
    // the set and dropping this reference alone would not close its listeners.
    if (boundedRuntime_) cancelEachListener(*boundedRuntime_);
    boundedRuntime_.reset();
    connectionRegistry_.reset();
    row19BundleCustody_.reset();
    runtimeState_ = TrustedProtectedServiceRuntimeState::invalidated;
}

TrustedProtectedServiceRuntimeState TrustedProtectedServiceRuntime::state() const {
    std::lock_guard lock(activationLock_);
    return runtimeState_;
}

// Null before activation and after invalidation. The returned pointer keeps the registry alive,
// but not valid, past an invalidation.
std::shared_ptr<TrustedGovernedConnectionRegistry> TrustedProtectedServiceRuntime::governedConnectionRegistry() const {
    std::lock_guard lock(activationLock_);
    return connectionRegistry_;
}

std::shared_ptr<TrustedBoundedXPCServiceRuntime> TrustedProtectedServiceRuntime::boundedRuntime() const {
    std::lock_guard lock(activationLock_);
    return boundedRuntime_;
}

std::shared_ptr<const TrustedProductionPeerRequirementBundle> TrustedProtectedServiceRuntime::retainedRequirementBundle()
    const {
    std::lock_guard lock(activationLock_);
    // Null in two cases: no custody is stored, or the row's release has already cleared it while
    // the runtime still holds the custody.
    return row19BundleCustody_ ? row19BundleCustody_->retained() : nullptr;
}

}  // namespace orvel::trusted_core_service
