#pragma once

// Shared fixtures of the root multi-authority registry suites: a private
// registry root, a settable clock, an Ed25519 registration signer, builders
// of descriptors, preflights and cutover evidence, doors to the stored
// state that bypass the registry (seeding a root through the store's own
// bootstrap, rewriting its state), and a registry ready for release fences
// (the fence records and their adapter-build evidence are built by
// RegistryFenceTestSupport.hpp).

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ActivationForkedCrashSupport.hpp"
#include "ActivationSaveTestSupport.hpp"
#include "ActivationStoreTestSupport.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedProductionHierarchy.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationBootstrapMarker.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedRootMultiAuthorityRegistry.hpp"
#include "Platform/Crypto/Ed25519.hpp"
#include "RegistryFenceTestSupport.hpp"

namespace orvel::authority_registry_test {

namespace fs = std::filesystem;
using activation_test::corruptState;
using activation_test::expectActivationError;
using activation_test::insecureLayout;
using activation_test::invalidRequest;
using trusted_core_service::TrustedAuthorityRegistryState;
using trusted_core_service::TrustedRegistryActivation;
using trusted_core_service::TrustedRegistryPendingSwitch;
using trusted_core_service::TrustedRegistryResource;
using trusted_core_service::TrustedRootMultiAuthorityRegistry;
using trusted_core_service::TrustedUnifiedActivationError;
using trusted_core_service::TrustedUnifiedActivationFailpoint;
using trusted_core_service::TrustedUnifiedActivationStoreConfiguration;
using trusted_core_service::TrustedUnifiedAuthorityActivationHandle;
using trusted_core_service::TrustedUnifiedAuthorityCutoverEvidence;
using trusted_core_service::TrustedUnifiedAuthorityDescriptor;
using trusted_core_service::TrustedUnifiedAuthorityRegistrationAuthorization;
using trusted_core_service::TrustedUnifiedAuthorityRegistryReceipt;
using trusted_core_service::TrustedUnifiedAuthorityTargetPreflight;
using trusted_core_service::TrustedUnifiedScopedResourceKind;
using RegistryAction = TrustedUnifiedAuthorityRegistryReceipt::Action;
using RegistryStore = TrustedRootMultiAuthorityRegistry::Store;

inline TrustedUnifiedActivationError registryError(TrustedUnifiedActivationError::Case c) {
    return TrustedUnifiedActivationError::of(c);
}

// 64 copies of one ASCII character: a well-formed hash of the registry's
// caller-supplied fields when `c` is a hexadecimal digit.
inline std::string registryHash(char c = 'a') { return std::string(64, c); }

// The test clock: 1 700 000 000 000 ms until set. Copies share the time.
class RegistryTestClock {
public:
    static constexpr std::int64_t start = 1'700'000'000'000;

    std::int64_t now() const { return time_->load(); }
    void set(std::int64_t milliseconds) const { time_->store(milliseconds); }
    TrustedRootMultiAuthorityRegistry::Clock function() const {
        return [time = time_] { return time->load(); };
    }

private:
    std::shared_ptr<std::atomic<std::int64_t>> time_ = std::make_shared<std::atomic<std::int64_t>>(start);
};

// A registration signer with a fixed Ed25519 key, and the verifier a
// registry checks it with.
class RegistryTestSigner {
public:
    explicit RegistryTestSigner(std::uint8_t seed = 7) {
        for (std::size_t i = 0; i < secret_.size(); ++i) secret_[i] = static_cast<std::uint8_t>(seed + 13 * i);
    }

    // `authorization` with the signature over its signing payload.
    TrustedUnifiedAuthorityRegistrationAuthorization sign(TrustedUnifiedAuthorityRegistrationAuthorization authorization) const {
        const auto signature = platform::crypto::ed25519::sign(secret_, authorization.signingPayload());
        authorization.signature.assign(signature.begin(), signature.end());
        return authorization;
    }

    // Verifies against this signer's public key.
    TrustedRootMultiAuthorityRegistry::RegistrationSignatureVerifier verifier() const {
        const platform::crypto::ed25519::VerificationKey key(platform::crypto::ed25519::publicKeyFor(secret_));
        return [key](platform::crypto::ByteView payload, platform::crypto::ByteView signature) {
            return key.verify(payload, signature);
        };
    }

private:
    platform::crypto::ed25519::PrivateKey secret_{};
};

// A descriptor of the coordinate (acct, main) by default, stored in the
// component "<authorityID>-root".
inline TrustedUnifiedAuthorityDescriptor registryDescriptor(const std::string& authorityID,
                                                           const std::string& accountID = "acct",
                                                           const std::string& checkoutID = "main",
                                                           std::optional<std::string> rootComponent = std::nullopt) {
    return TrustedUnifiedAuthorityDescriptor{authorityID, accountID, checkoutID,
                                             rootComponent.value_or(authorityID + "-root"), "com.vorne.orvel.adapter"};
}

// An authorization of `descriptor` issued at `issuedAt`, living `lifetime`
// milliseconds, not yet signed.
inline TrustedUnifiedAuthorityRegistrationAuthorization registryAuthorization(
    const TrustedUnifiedAuthorityDescriptor& descriptor, const std::string& operationID, std::int64_t issuedAt,
    std::int64_t lifetime = 3'600'000, const std::string& nonce = "nonce-1") {
    return TrustedUnifiedAuthorityRegistrationAuthorization{operationID, descriptor, issuedAt, issuedAt + lifetime,
                                                            nonce, {}};
}

// A well-formed preflight of `authorityID`.
inline TrustedUnifiedAuthorityTargetPreflight registryPreflight(const std::string& authorityID,
                                                                std::int64_t journalSequence = 1) {
    return TrustedUnifiedAuthorityTargetPreflight{authorityID,     registryHash('1'), registryHash('2'),
                                                  registryHash('3'), registryHash('4'), journalSequence,
                                                  "com.vorne.orvel.adapter"};
}

// The cutover evidence of the switch staged under `stagedOperationID` with
// `preflight`, retaining `retained`.
inline TrustedUnifiedAuthorityCutoverEvidence registryEvidence(const std::string& stagedOperationID,
                                                               const TrustedUnifiedAuthorityTargetPreflight& preflight,
                                                               std::vector<std::string> retained = {}) {
    return TrustedUnifiedAuthorityCutoverEvidence{stagedOperationID, preflight.authorityID, preflight.digest(),
                                                  registryHash('5'), registryHash('6'), registryHash('7'),
                                                  std::move(retained)};
}

// The collaborators a test registry is opened with. By default: the test
// signer's verifier, a preflight verifier that accepts, the test clock and
// no fault injection.
struct RegistryTestCollaborators {
    TrustedRootMultiAuthorityRegistry::RegistrationSignatureVerifier registrationSignatureVerifier =
        RegistryTestSigner().verifier();
    TrustedRootMultiAuthorityRegistry::TargetPreflightVerifier targetPreflightVerifier =
        [](const TrustedUnifiedAuthorityTargetPreflight&) {};
    RegistryTestClock clock;
    TrustedRootMultiAuthorityRegistry::FaultInjector faultInjector =
        trusted_core_service::neutralTrustedUnifiedActivationFaultInjector();
};

// A plain registry root "registry" (mode 0700, owned by the current user)
// in a private temporary tree. The root itself is created by the first
// opening.
class RegistryRootFixture {
public:
    RegistryRootFixture() : root_(tree_ / "registry") {}

    const fs::path& root() const { return root_; }
    const fs::path& tree() const { return tree_.root(); }
    fs::path operator/(const std::string& relative) const { return root_ / relative; }

    TrustedUnifiedActivationStoreConfiguration configuration() const {
        return TrustedUnifiedActivationStoreConfiguration(root_, activation_test::currentUser(), true, false);
    }

    std::unique_ptr<TrustedRootMultiAuthorityRegistry> open(const RegistryTestCollaborators& with = {}) const {
        return open(with, configuration());
    }
    // With a configuration of this root whose hooks the test replaced.
    std::unique_ptr<TrustedRootMultiAuthorityRegistry> open(
        const RegistryTestCollaborators& with, TrustedUnifiedActivationStoreConfiguration configuration) const {
        return std::make_unique<TrustedRootMultiAuthorityRegistry>(std::move(configuration),
                                                                   with.registrationSignatureVerifier,
                                                                   with.targetPreflightVerifier, with.clock.function(),
                                                                   with.faultInjector);
    }

    // Bootstraps the still unprovisioned root with `state` as its first
    // state, as the store would keep it; nothing checks it. Faster than
    // recording a large state operation by operation.
    void seed(const TrustedAuthorityRegistryState& state) const {
        RegistryStore store(configuration());
        store.locked(
            [&] { store.bootstrap(std::string(TrustedRootMultiAuthorityRegistry::authorityIdentity), [&] { return state; }); });
    }

    // Makes the still missing root a first-schema root holding `state`: a
    // legacy "STATE" (schema 1, no generation) beside a "BOOTSTRAP" marker
    // bound to the genesis state, as a root bootstrapped before slotted
    // states were written. Its next update writes the first slot and
    // "SLOTTED", then removes "STATE".
    void plantFirstSchema(const TrustedAuthorityRegistryState& state) const {
        activation_forked_crash::plantFirstSchemaRoot(
            root_, std::string(TrustedRootMultiAuthorityRegistry::authorityIdentity), TrustedAuthorityRegistryState::genesis(),
            state);
    }

    // Changes the stored state behind the registry's back, unchecked.
    void rewrite(const std::function<void(TrustedAuthorityRegistryState&)>& change) const {
        RegistryStore store(configuration());
        store.update(trusted_core_service::neutralTrustedUnifiedActivationFaultInjector(), change);
    }

    // The stored state as the store reads it, unchecked.
    TrustedAuthorityRegistryState stored() const {
        RegistryStore store(configuration());
        return store.read();
    }

    // The canonical bytes of the stored state.
    std::string storedBytes() const { return trusted_core_service::TrustedActivationCanonical::data(stored()); }

private:
    test_support::TempTree tree_;
    fs::path root_;
};

// Registers `descriptor` unsigned under `operationID`.
inline TrustedUnifiedAuthorityRegistryReceipt registerUnsigned(TrustedRootMultiAuthorityRegistry& registry,
                                                               const TrustedUnifiedAuthorityDescriptor& descriptor,
                                                               const std::string& operationID) {
    return registry.registerAuthority(descriptor, operationID);
}

// Stages and commits a switch of the descriptor's coordinate to it, from
// `expectedCurrent` (absent for the first), under "<prefix>-stage" and
// "<prefix>-commit", retaining `retained`; answers the commit's receipt.
inline TrustedUnifiedAuthorityRegistryReceipt activateAuthority(TrustedRootMultiAuthorityRegistry& registry,
                                                                const TrustedUnifiedAuthorityDescriptor& target,
                                                                const std::optional<std::string>& expectedCurrent,
                                                                const std::string& prefix,
                                                                std::vector<std::string> retained = {}) {
    const auto preflight = registryPreflight(target.authorityID);
    registry.stageAuthoritySwitch(target.accountID, target.checkoutID, expectedCurrent, target.authorityID, preflight,
                                  prefix + "-stage");
    return registry.commitAuthoritySwitch(target.accountID, target.checkoutID,
                                          registryEvidence(prefix + "-stage", preflight, std::move(retained)),
                                          prefix + "-commit");
}

// A resource bound to `authorityID` at `epoch`, under its resource key.
inline void bindRegistryResource(TrustedAuthorityRegistryState& state, TrustedUnifiedScopedResourceKind kind,
                                 const std::string& resourceID, const std::string& authorityID, std::int64_t epoch) {
    const TrustedRegistryResource resource{kind, resourceID, authorityID, epoch};
    state.resources[resource.key()] = resource;
}

// `count` resources of `kind` named "<prefix>0", "<prefix>1", ..., bound to
// `authorityID` at `epoch` straight into `state`, as a large table is seeded.
inline void bindRegistryResources(TrustedAuthorityRegistryState& state, TrustedUnifiedScopedResourceKind kind,
                                  const std::string& prefix, std::size_t count, const std::string& authorityID,
                                  std::int64_t epoch) {
    for (std::size_t i = 0; i < count; ++i) {
        bindRegistryResource(state, kind, prefix + std::to_string(i), authorityID, epoch);
    }
}

// Filler receipts "filler-<n>" appended to `state` until its log holds
// `operations` entries, each chained as a real one.
inline void fillRegistryLog(TrustedAuthorityRegistryState& state,
                            std::size_t operations = TrustedRootMultiAuthorityRegistry::operationCapacity) {
    while (state.operations.size() < operations) {
        const std::string id = "filler-" + std::to_string(state.operations.size());
        TrustedRootMultiAuthorityRegistry::append(id, registryHash('f'), RegistryAction::registered, "acct", "main",
                                                  std::nullopt, std::nullopt, std::nullopt, state);
    }
}

// The state a registry holds once `record` has run on it, from a scratch
// root: a real history to extend before it seeds another root.
inline TrustedAuthorityRegistryState recordedRegistryState(
    const std::function<void(TrustedRootMultiAuthorityRegistry&)>& record) {
    RegistryRootFixture scratch;
    auto registry = scratch.open();
    record(*registry);
    return scratch.stored();
}

// A registry on the fixture's root whose store reports each state read
// seam ("before read return", "before update publication", ...) to `seen`.
inline std::unique_ptr<TrustedRootMultiAuthorityRegistry> openObservedRegistry(
    const RegistryRootFixture& fixture, std::shared_ptr<std::vector<std::string>> seen,
    const RegistryTestCollaborators& with = {}) {
    auto configuration = fixture.configuration();
    configuration.stateReadEffect = [seen](const std::string& phase) { seen->push_back(phase); };
    return std::make_unique<TrustedRootMultiAuthorityRegistry>(configuration, with.registrationSignatureVerifier,
                                                               with.targetPreflightVerifier, with.clock.function(),
                                                               with.faultInjector);
}

// A registry production root below a private system root: every directory
// of the logical chain with its production owner and mode. Only a process
// with effective user 0 can own them so.
class RegistryProductionRoot {
public:
    RegistryProductionRoot() : system_(tree_ / "system") {
        fs::create_directory(system_);
        ::chmod(system_.c_str(), 0755);
        std::vector<std::string> components;
        for (const auto& component : TrustedRootMultiAuthorityRegistry::productionRoot()) {
            if (component != "/") components.push_back(component.string());
        }
        const auto policies = *trusted_core::TrustedProductionHierarchy::policies(components);
        fs::path path = system_;
        for (std::size_t i = 0; i < components.size(); ++i) {
            path /= components[i];
            fs::create_directory(path);
            ::chmod(path.c_str(), policies[i].permissions);
            if (::chown(path.c_str(), policies[i].owner, policies[i].group) != 0) ADD_FAILURE() << "chown " << path;
        }
        physical_ = path;
    }

    const fs::path& systemRoot() const { return system_; }
    // Where the logical production root lies on disk.
    const fs::path& physicalRoot() const { return physical_; }

    // `createIfMissing` lets the first opening bootstrap the genesis state.
    TrustedUnifiedActivationStoreConfiguration configuration(const fs::path& logical,
                                                             bool createIfMissing = false) const {
        TrustedUnifiedActivationStoreConfiguration configuration(logical, 0, createIfMissing, true);
        configuration.systemRoot = system_;
        return configuration;
    }

private:
    test_support::TempTree tree_;
    fs::path system_;
    fs::path physical_;
};

// A registry on a private root whose coordinate (acct, main) has authority
// "A" active at epoch 1, with "B" registered beside it as the target of a
// switch. Fences are acquired for release operations
// registry_fence_test::fenceReleaseOperationID(n) with the fixtures'
// envelope digest.
struct RegistryFenceFixture {
    using Fence = trusted_core_service::TrustedUnifiedRegistryReleaseFence;

    RegistryRootFixture root;
    RegistryTestCollaborators with;
    std::unique_ptr<TrustedRootMultiAuthorityRegistry> registry;

    explicit RegistryFenceFixture(RegistryTestCollaborators collaborators = {}) : with(std::move(collaborators)) {
        registry = root.open(with);
        registerUnsigned(*registry, registryDescriptor("A"), "reg-A");
        registerUnsigned(*registry, registryDescriptor("B"), "reg-B");
        activateAuthority(*registry, registryDescriptor("A"), std::nullopt, "to-A");
    }

    TrustedUnifiedAuthorityActivationHandle handle() { return registry->activeAuthority("acct", "main"); }

    Fence acquire(int n = 1, const std::string& envelope = registry_fence_test::fenceEnvelopeDigest()) {
        return registry->acquireReleaseFence(handle(), registry_fence_test::fenceReleaseOperationID(n), envelope);
    }

    // Ends `fence` as the adapter-build authority's evidence for it allows.
    trusted_core_service::TrustedUnifiedRegistryReleasedFenceCapability release(const Fence& fence) {
        return registry->releaseReleaseFence(fence, registry_fence_test::activatedCapability(fence));
    }
    trusted_core_service::TrustedUnifiedRegistryAbandonedFenceReceipt abandon(const Fence& fence) {
        return registry->abandonReleaseFence(fence, registry_fence_test::abortedReceipt(fence));
    }

    // The fence recorded for release operation `n`, as the lookup rebuilds it.
    std::optional<Fence> persisted(int n = 1,
                                   const std::string& envelope = registry_fence_test::fenceEnvelopeDigest()) {
        const auto descriptor = registryDescriptor("A");
        return registry->persistedReleaseFence(descriptor.authorityID, descriptor.accountID, descriptor.checkoutID,
                                               descriptor.rootComponent, descriptor.enrollmentAdapterCodeIdentity,
                                               registry_fence_test::fenceReleaseOperationID(n), envelope);
    }

    std::int64_t revision() const { return root.stored().revision; }
};

}  // namespace orvel::authority_registry_test
