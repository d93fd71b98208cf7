/*
 * Builds the authority from a store and an optional projection, and releases what it governs when
 * it goes. The production path checks its inputs, resolves the anchor, opens the projection, then
 * the store that uses the projection's verifiers, checks that both belong to the configured
 * checkout, and constructs the object last. Along the way it collects a row for each acquired
 * resource in a staging list, which is handed to the shared lifecycle once the object exists. A
 * step that fails inside one of the try blocks leaves through the staging list's unwind, with the
 * row it stopped at and the original exception. The constructor finishes pending projection work
 * before it asks for a preflight receipt, and a refused receipt leaves an object whose gated calls
 * are refused.
 */
#include "OrvelTrustedCoreService/TrustedNativeUnifiedProtectedCoreAuthority/TrustedNativeUnifiedProtectedCoreAuthority.hpp"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "OrvelTrustedCore/TrustedCoreServiceComposition.hpp"
#include "OrvelTrustedCoreService/TrustedProductionProjectionAuthority.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityConfiguration.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedCodeSigningRequirements.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCNonceSource.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/Crypto/Uuid.hpp"

namespace orvel::trusted_core_service {

namespace {

TrustedNativeUnifiedProtectedCoreAuthority::UUIDSource uuidSourceOrRandom(
    TrustedNativeUnifiedProtectedCoreAuthority::UUIDSource source) {
    // An injected source is used as it is. Otherwise the returned closure shares ownership of one
    // random source, so copies of the closure keep it alive and draw from the same object.
    if (source) return source;
    auto random = std::make_shared<platform::crypto::SystemRandomSource>();
    return [random] { return platform::crypto::Uuid::random(*random).lowercase(); };
}

// The kind text of a governed row: the object's runtime type name without
// its namespaces ("TrustedProtectedViewStore").
std::string compositionTypeName(const std::type_info& type) {
    int status = 0;
    // The demangler returns a buffer from malloc, so it has to be given back with free rather than
    // delete. On failure the pointer is null, the deleter does not run, and the raw type name is
    // used instead.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                std::free);
    std::string text = status == 0 && name ? std::string(name.get()) : std::string(type.name());
    // A template name is left whole, because its last "::" may stand inside the argument list:
    // "a::Box<b::Item>" would otherwise be cut down to "Item>".
    if (text.find('<') == std::string::npos) {
        if (const auto colons = text.rfind("::"); colons != std::string::npos) text.erase(0, colons + 2);
    }
    return text;
}
template <typename T>
std::string compositionTypeName(const T& object) {
    // For a polymorphic object typeid on the reference yields the runtime type; for other types it
    // yields the static type T.
    return compositionTypeName(typeid(object));
}

// The verifier of an authority given none: every receipt is refused.
void refuseUnprovisioned(const TrustedUnifiedCommitPreflightReceipt&) {
    throw TrustedUnifiedAuthorityError::of(TrustedUnifiedAuthorityError::Case::unprovisioned);
}

}  // namespace

std::int64_t TrustedNativeUnifiedProtectedCoreAuthority::wallClockMilliseconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // Floor rounds towards the past on both sides of the epoch: half a millisecond before it gives
    // -1, where a plain duration cast would give 0.
    return std::chrono::floor<std::chrono::milliseconds>(since).count();
}

TrustedNativeUnifiedProtectedCoreAuthority::Machine TrustedNativeUnifiedProtectedCoreAuthority::Machine::system() {
    // The clock, the UUID source and the fault injector keep their member defaults here. An empty
    // clock or UUID source is replaced by the system's own during composition.
    Machine machine;
    machine.environment = platform::system::Environment::fromProcess();
    machine.systemRoot = "/";
    machine.hostPlatformVersion = std::make_shared<platform::system::SystemdHostPlatformVersion>("/");
    return machine;
}

// The store is required and the projection is optional; without one there is no coordinator and no
// recovery. Failures of recovery or readiness leave the constructor, while a failed preflight or
// verifier does not. If the constructor throws, the destructor does not run, so this object
// releases nothing through the lifecycle and the caller has to unwind what it acquired.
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
        // Recovery has to come before the preflight below, because the store refuses its preflight
        // while finalisations or retirements are still owed to the projection.
        projectionCoordinator_ = std::make_shared<TrustedUnifiedProjectionCoordinator>(store_, projection_);
        static_cast<void>(projectionCoordinator_->recover());
        projection_->validateChunkedContentActivationReadiness();
    }
    clock_ = clock ? std::move(clock) : Clock(&wallClockMilliseconds);
    randomUUID_ = uuidSourceOrRandom(std::move(randomUUID));
    // Recorded before the move on the next line empties the argument. Afterwards
    // activationVerifier_ can always be called, so this flag is what lets health tell an authority
    // given no verifier from one whose verifier refuses.
    activationVerifierConfigured_ = static_cast<bool>(activationVerifier);
    activationVerifier_ = activationVerifier ? std::move(activationVerifier) : ActivationVerifier(&refuseUnprovisioned);
    try {
        // The receipt is kept only after the verifier has returned. requirePreflight refuses while
        // preflightReceipt_ is empty, before it asks the store again, so a refusal here is not
        // lifted by a later good preflight alone.
        TrustedUnifiedCommitPreflightReceipt receipt = store_->preflight();
        activationVerifier_(receipt);
        preflightReceipt_ = std::move(receipt);
    } catch (...) {
        // The composition stands without a receipt: every gated call is refused.
        preflightReceipt_.reset();
    }
}

// Composes without a governed lifecycle: the snapshot is then empty, and invalidation and
// destruction release nothing through one.
TrustedNativeUnifiedProtectedCoreAuthority::TrustedNativeUnifiedProtectedCoreAuthority(
    std::shared_ptr<TrustedUnifiedAuthorityStore> store,
    std::shared_ptr<const trusted_core::TrustedProtectedViewStore> projection, Clock clock,
    ActivationVerifier activationVerifier)
    : TrustedNativeUnifiedProtectedCoreAuthority(std::move(store), std::move(projection), std::move(clock), nullptr,
                                                 std::move(activationVerifier)) {}

TrustedNativeUnifiedProtectedCoreAuthority::~TrustedNativeUnifiedProtectedCoreAuthority() {
    // The destructor's body runs before the members are destroyed, so store_ is still held here
    // and the release actions that close its descriptors have a store to work on.
    invalidateGovernedComposition();
}

std::optional<TrustedGovernedLifecycleSnapshot> TrustedNativeUnifiedProtectedCoreAuthority::governedLifecycleSnapshot()
    const {
    // An empty result means that the object was built without a lifecycle, not that its resources
    // have been released.
    if (!governedLifecycle_) return std::nullopt;
    return governedLifecycle_->snapshot();
}

// Called from the destructor, so nothing may escape: an exception leaving a noexcept function ends
// the process. Once the lifecycle reports that teardown has begun, requirePreflight refuses
// further gated calls.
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

// Opens the resources in order of dependence and returns a finished authority or throws. A
// returned authority is not necessarily activated: the constructor swallows a verifier's refusal,
// which then shows in the gated calls and in health.
std::shared_ptr<TrustedNativeUnifiedProtectedCoreAuthority> TrustedNativeUnifiedProtectedCoreAuthority::production(
    const std::string& serviceBuild, const Machine& machine) {
    using Row = TrustedGovernedResourceRow;

    // The build, the mount adapter's code identity and the checkout: refusals
    // here open nothing and stage nothing.
    trusted_ipc::TrustedXPCWireValidation::releaseBuild(serviceBuild, "serviceBuild");
    // Derived from the build string, hence after its validation. The identity goes into the
    // store's configuration further down.
    const std::string mountAdapterCodeIdentity =
        trusted_ipc::TrustedCodeSigningRequirements::mountAdapter(serviceBuild).authenticatedBuildIdentity();
    // An empty environment and a missing key end alike, as unprovisioned. There is no default
    // checkout to fall back on.
    const std::optional<std::string> checkout =
        machine.environment.values().empty()
            ? std::nullopt
            : machine.environment.get(trusted_core::TrustedCoreServiceComposition::checkoutEnvironmentKey);
    if (!checkout) throw TrustedUnifiedAuthorityError::of(TrustedUnifiedAuthorityError::Case::unprovisioned);
    trusted_ipc::TrustedXPCWireValidation::identifier(*checkout, "trusted checkout id");
    // Refers into the optional above, which is a const local and so lives until the function
    // returns.
    const std::string& checkoutID = *checkout;

    // The lifecycle stays without rows until the commit at the end. Up to then the rows are in the
    // staging list alone, so a composition that stops halfway is unwound from there.
    auto lifecycle = std::make_shared<TrustedGovernedResourceLifecycle>();
    TrustedGovernedCompositionStaging staging;

    // Held by the composed object, as row 7 names it.
    const auto anchor = std::make_shared<const TrustedGovernedLedgerAnchorCapability>(
        TrustedGovernedLedgerAnchorCapability::resolve(serviceBuild));

    std::shared_ptr<const trusted_core::TrustedProtectedViewStore> projection;
    try {
        trusted_core::TrustedProtectedViewStore::ProductionMachine viewMachine;
        // The same root is used for the projection, the store's configuration and the fallback
        // reading of the host version, so that one machine description does not mix two file
        // trees.
        viewMachine.systemRoot = machine.systemRoot;
        projection = std::make_shared<const trusted_core::TrustedProtectedViewStore>(
            trusted_core::TrustedProtectedViewStore::productionV2Projection(
                checkoutID, trusted_core::TrustedCoreServiceComposition::productionLimits(), viewMachine));
    } catch (...) {
        // The anchor is all that has been acquired at this point, so its rows are the ones staged;
        // the projection's row is merely named as the place of failure.
        stageAnchorRows(staging, *anchor);
        throw staging.unwind(Row::protectedViewProjectionStore, std::current_exception());
    }

    // The authority's recovery below verifies the published view in full and
    // the activation readiness every content of the store: within this
    // composition each content is read and hashed once, by whichever of the
    // two meets it first, while its files keep their identities.
    const auto contentProofs = projection->contentProofSpan();

    // The store takes its node, view and inode high-water verifiers from this set, and the set is
    // built on the projection. That is why the projection opens before the store.
    const auto verifierSet = std::make_shared<const TrustedGovernedProjectionVerifierSet>(
        TrustedProductionProjectionAuthority::verifierSet(projection));

    // A host version supplied by the machine wins; otherwise it is read under the machine's own
    // root.
    const platform::system::OperatingSystemVersion host =
        machine.hostPlatformVersion ? machine.hostPlatformVersion->current()
                                    : platform::system::SystemdHostPlatformVersion(machine.systemRoot).current();
    TrustedUnifiedAuthorityConfiguration configuration =
        TrustedUnifiedAuthorityConfiguration::production(mountAdapterCodeIdentity, host, machine.systemRoot);

    std::shared_ptr<TrustedUnifiedAuthorityStore> store;
    try {
        TrustedUnifiedAuthorityStore::ConstructionArguments arguments;
        arguments.nonceSource = std::make_shared<trusted_ipc::TrustedSystemNonceSource>();
        arguments.protectedNodeVerifier = verifierSet->verifiers.node;
        arguments.protectedViewVerifier = verifierSet->verifiers.view;
        arguments.allocatedInodeHighWaterVerifier = verifierSet->verifiers.inodeHighWater;
        arguments.faultInjector = machine.storeFaultInjector;
        store = TrustedUnifiedAuthorityStore::construct(std::move(configuration), std::move(arguments));
    } catch (...) {
        // With a null store the helper stops after the rows of the anchor, the projection and the
        // verifier set, which do exist. The failure is reported under the first of the store's
        // rows.
        stageGovernedAcquisitionsThroughStore(staging, *anchor, projection, verifierSet, nullptr);
        throw staging.unwind(Row::protectedHierarchyRootDescriptor, std::current_exception());
    }

    try {
        stageGovernedAcquisitionsThroughStore(staging, *anchor, projection, verifierSet, store);
    } catch (...) {
        // The store's resources could not be read: unwound as the store's rows.
        throw staging.unwind(Row::protectedHierarchyRootDescriptor, std::current_exception());
    }

    // One source serves both the service identifier below and the authority, so an injected source
    // governs both.
    const UUIDSource randomUUID = uuidSourceOrRandom(machine.randomUUID);
    try {
        const TrustedUnifiedEnrollment enrollment = store->enrollment();
        // Three parties must agree: the environment, the store's enrolment and the projection. If
        // the environment names checkout A and both stores were made for B, each opens without
        // complaint and it is this comparison that refuses.
        if (enrollment.checkoutID != checkoutID || projection->checkoutID() != checkoutID) {
            throw TrustedUnifiedAuthorityError::insecureLayout("production projection binding");
        }
        // Pending projection receipts and write-assembly retirements are what
        // the coordinator's recovery below finishes: they must not stop the
        // start-up that would finish them.
        static_cast<void>(store->projectionRecoveryPreflight());
        // Done before the authority exists, so no request is served between start-up and the
        // detaching. With the default random source each start passes a different identifier.
        static_cast<void>(store->detachPriorServiceBindings("service-" + randomUUID()));
    } catch (...) {
        throw staging.unwind(Row::unifiedNativeBackendComposition, std::current_exception());
    }

    // The activation verifier binds the store's preflight to the projection;
    // the constructor keeps the receipt only when it passes.
    ActivationVerifier activationVerifier = [store, projection](const TrustedUnifiedCommitPreflightReceipt& receipt) {
        // The closure shares ownership of both objects, so these references hold for as long as
        // the authority keeps the verifier. The same closure runs again on a fresh receipt at each
        // gated call.
        TrustedProductionProjectionAuthority::verifyActivationBinding(receipt, *store, *projection);
    };
    std::shared_ptr<TrustedNativeUnifiedProtectedCoreAuthority> authority;
    try {
        authority = std::make_shared<TrustedNativeUnifiedProtectedCoreAuthority>(
            store, projection, machine.clock, lifecycle, std::move(activationVerifier), randomUUID);
    } catch (...) {
        throw staging.unwind(Row::projectionCoordinator, std::current_exception());
    }
    // The authority now shares ownership of the anchor and the verifier set, so the objects their
    // rows identify live at least as long as it does.
    authority->ledgerAnchor_ = anchor;
    authority->projectionVerifierSet_ = verifierSet;

    // The coordinator can be dereferenced because the projection is not null on this path, and the
    // constructor creates a coordinator whenever it is given one.
    staging.stage(Row::projectionCoordinator,
                  TrustedGovernedProductIdentity::object(Row::projectionCoordinator, *authority->projectionCoordinator_,
                                                         compositionTypeName(*authority->projectionCoordinator_)));
    staging.stage(Row::unifiedNativeBackendComposition,
                  TrustedGovernedProductIdentity::object(Row::unifiedNativeBackendComposition, *authority,
                                                         compositionTypeName(*authority)));
    try {
        staging.commit(*lifecycle);
    } catch (...) {
        // Taken before the reset below, whose destructor may catch exceptions of its own; the
        // unwinding is to carry the commit's failure.
        const std::exception_ptr primary = std::current_exception();
        // The object must not release what the unwinding releases.
        authority.reset();
        throw staging.unwind(Row::unifiedNativeBackendComposition, primary);
    }
    return authority;
}

void TrustedNativeUnifiedProtectedCoreAuthority::stageAnchorRows(TrustedGovernedCompositionStaging& staging,
                                                                 const TrustedGovernedLedgerAnchorCapability& anchor) {
    using Row = TrustedGovernedResourceRow;
    staging.stage(Row::keychainLedgerAnchorItemStore,
                  TrustedGovernedProductIdentity::object(Row::keychainLedgerAnchorItemStore, anchor,
                                                         compositionTypeName(anchor)));
    // The binding has no object of its own, so a hash of the requirement text stands as its
    // handle. Equal texts give equal handles within one run; std::hash does not promise the same
    // number in another process.
    staging.stage(Row::anchorAccessControlBinding,
                  {Row::anchorAccessControlBinding, "TrustedGovernedAnchorAccessBinding",
                   static_cast<std::uintptr_t>(std::hash<std::string>{}(anchor.designatedRequirement()))});
}

// Serves the successful path and the failing one alike: a null pointer means that the resource was
// not acquired, and its rows are left out.
void TrustedNativeUnifiedProtectedCoreAuthority::stageGovernedAcquisitionsThroughStore(
    TrustedGovernedCompositionStaging& staging, const TrustedGovernedLedgerAnchorCapability& anchor,
    const std::shared_ptr<const trusted_core::TrustedProtectedViewStore>& projection,
    const std::shared_ptr<const TrustedGovernedProjectionVerifierSet>& verifierSet,
    const std::shared_ptr<TrustedUnifiedAuthorityStore>& store) {
    using Row = TrustedGovernedResourceRow;
    using Descriptor = TrustedUnifiedAuthorityStore::TrustedGovernedStoreDescriptor;
    stageAnchorRows(staging, anchor);
    if (projection) {
        staging.stage(Row::protectedViewProjectionStore,
                      TrustedGovernedProductIdentity::object(Row::protectedViewProjectionStore, *projection,
                                                             compositionTypeName(*projection)));
        // Only the address is kept, as a number. The row does not own the content authority.
        staging.stage(Row::chunkedContentAuthority,
                      {Row::chunkedContentAuthority, "TrustedChunkedContentAuthority",
                       reinterpret_cast<std::uintptr_t>(projection->governedContentAuthorityHandle().get())});
    }
    if (verifierSet) {
        staging.stage(Row::projectionAdmissionVerifierSet,
                      TrustedGovernedProductIdentity::object(Row::projectionAdmissionVerifierSet, *verifierSet,
                                                             compositionTypeName(*verifierSet)));
    }
    if (!store) return;

    // This read may throw after the rows above have been staged; the caller then unwinds them
    // together.
    const TrustedUnifiedAuthorityStore::TrustedGovernedStoreResources resources = store->governedStoreResources();
    // The inner action takes the descriptor by value because it runs after this function has
    // returned. The outer capture by reference is enough, as the helper is used only within this
    // call. Closing goes through the store, which holds the descriptors, and not through a bare
    // close on the number.
    const auto closing = [&store](Descriptor descriptor) {
        return TrustedGovernedReleaseAction::ifAlive(
            store, [descriptor](TrustedUnifiedAuthorityStore& alive, const TrustedGovernedStateLockWitness&) {
                alive.governedCloseDescriptor(descriptor);
            });
    };
    staging.stage(Row::protectedHierarchyRootDescriptor,
                  TrustedGovernedProductIdentity::descriptor(Row::protectedHierarchyRootDescriptor,
                                                             resources.rootDescriptor, "rootFD"),
                  closing(Descriptor::root));
    staging.stage(Row::journalDirectoryDescriptor,
                  TrustedGovernedProductIdentity::descriptor(Row::journalDirectoryDescriptor,
                                                             resources.journalDescriptor, "journalFD"),
                  closing(Descriptor::journal));
    staging.stage(Row::crossProcessAuthorityLock,
                  TrustedGovernedProductIdentity::descriptor(Row::crossProcessAuthorityLock,
                                                             resources.authorityLockDescriptor, "lockFD"),
                  closing(Descriptor::authorityLock));
    // This row and the two after it carry an identity but no release action. Their kind texts are
    // fixed literals, not names taken from a runtime type.
    staging.stage(Row::inProcessStoreSerialization,
                  {Row::inProcessStoreSerialization, "NSLock", resources.processLockHandle});
    staging.stage(Row::recoveredAuthoritySnapshot,
                  {Row::recoveredAuthoritySnapshot, "TrustedUnifiedRecoveredState", resources.recoveredSnapshotHandle});
    staging.stage(Row::governedJournalAnchorHeadMedia,
                  {Row::governedJournalAnchorHeadMedia, "TrustedGovernedJournalMedia", resources.journalMediaHandle});
}

}  // namespace orvel::trusted_core_service
