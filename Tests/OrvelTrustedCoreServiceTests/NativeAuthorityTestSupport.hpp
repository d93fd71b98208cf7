#pragma once

// The native backend over one checkout in a temporary tree: a view store
// whose genesis view holds a small volume, an authority store enrolled with
// that view and the production projection verifiers, the composed backend
// over both, mounted sessions with live leases, and the data-plane requests
// a mount adapter sends. The volume is the one of
// TestSupport/TrustedCoreTestVolume.hpp.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedNativeUnifiedProtectedCoreAuthority/TrustedNativeUnifiedProtectedCoreAuthority.hpp"
#include "OrvelTrustedCoreService/TrustedProductionProjectionAuthority.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedXPCVolumeWireCodec.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireRequestID.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlane.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneReply.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneRequest.hpp"
#include "NativeAuthorityTestAccess.hpp"
#include "TestSupport/TrustedCoreTestVolume.hpp"
#include "UnifiedMountTestSupport.hpp"
#include "UnifiedProjectionCoordinatorTestSupport.hpp"

namespace orvel::trusted_core_service::native_authority_test_support {

namespace fs = std::filesystem;
using Authority = TrustedNativeUnifiedProtectedCoreAuthority;
using AuthorityStore = TrustedUnifiedAuthorityStore;
using ViewStore = trusted_core::TrustedProtectedViewStore;
using Coordinate = trusted_core::TrustedProjectionViewCoordinate;
using Operation = trusted_ipc::TrustedXPCDataPlaneOperation;
using Request = trusted_ipc::TrustedXPCDataPlaneRequest;
using Reply = trusted_ipc::TrustedXPCDataPlaneReply;
using Failure = trusted_ipc::TrustedXPCDataPlaneFailure;
using ErrorCode = trusted_ipc::TrustedXPCDataPlaneErrorCode;
using Bytes = platform::crypto::Bytes;
using unified_projection_coordinator_test_support::CoordinatorStores;
using unified_projection_coordinator_test_support::publishedOf;
using unified_record_test_support::repeated;
using trusted_core::protected_view_store_projection_test_support::kCheckout;
using trusted_core::protected_view_store_projection_test_support::kRootID;

// The clock every fixture starts at.
inline constexpr std::int64_t kAuthorityNow = 1700000000000;

// The volume and its identifiers (shared with the test deployment).
using test_support::trusted_core_test_volume::kAlphaID;
using test_support::trusted_core_test_volume::kAlphaInode;
using test_support::trusted_core_test_volume::kBetaID;
using test_support::trusted_core_test_volume::kBetaInode;
using test_support::trusted_core_test_volume::kDocsID;
using test_support::trusted_core_test_volume::kDocsInode;
using test_support::trusted_core_test_volume::kReadmeID;
using test_support::trusted_core_test_volume::kReadmeInode;
using test_support::trusted_core_test_volume::kRootInode;
using test_support::trusted_core_test_volume::volumeInput;

inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
inline std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A mount adapter's authority context; `seed` picks its recovery identity.
inline trusted_ipc::TrustedXPCPeerAuthorityContext mountAdapterPeer(char seed = '7') {
    return {repeated(seed), trusted_ipc::TrustedXPCRole::mountAdapter, "1.0.0"};
}

// How a fixture composes its backend.
struct NativeAuthorityOptions {
    // false: the backend is built without an activation verifier.
    bool activationVerifier = true;
    // false: the backend is built without a projection.
    bool projection = true;
    // Further files in /docs.
    int extraFiles = 0;
    // The view store's limits; absent: the canonical vector's (whose five
    // overlay operations also bound a write to five chunks).
    std::optional<trusted_core::TrustedViewStoreLimits> viewLimits;
    AuthorityStore::FaultInjector authorityFaults;
    ViewStore::FaultInjector viewFaults;
    // The governed lifecycle the backend is composed with; absent: none.
    // Every open composes with this one, so a reopen finds it torn down.
    std::shared_ptr<TrustedGovernedResourceLifecycle> governedLifecycle;
};

// One mounted session: the connection's binding, the peer, the mount, its
// live lease and the data-plane scope naming them.
struct NativeAuthoritySession {
    std::string peerSessionBindingHash;
    trusted_ipc::TrustedXPCPeerAuthorityContext peer;
    trusted_ipc::TrustedXPCMountAccess mount;
    std::string leaseID;
    trusted_ipc::TrustedXPCDataPlaneScope scope;
};

class NativeAuthorityVolume {
public:
    using Options = NativeAuthorityOptions;
    using Session = NativeAuthoritySession;

    explicit NativeAuthorityVolume(Options options = {}) : options_(std::move(options)) {
        if (options_.viewLimits) stores_.setViewLimits(*options_.viewLimits);
        const auto view = stores_.openView();
        using Internals = trusted_core::TrustedProtectedViewStoreInternals;
        const auto generation =
            view->prepareGeneration(volumeInput("alpha contents", options_.extraFiles)).generationID;
        const auto route = Internals::buildOverlayRoute(*view, generation, {});
        genesis_ = trusted_core::protected_view_store_test_support::coordinateOf(
            Internals::persistView(*view, generation, route));
        open();
    }

    // Opens both stores and composes the backend over them, as a restarted daemon does.
    void open() {
        view_ = stores_.openView(options_.viewFaults, options_.viewLimits);
        AuthorityStore::ConstructionArguments arguments;
        arguments.bootstrapEnrollment = stores_.enrollment(kCheckout, genesis_);
        arguments.now = [this] { return now.load(); };
        arguments.faultInjector = options_.authorityFaults;
        arguments.nonceSource = std::make_shared<unified_mount_test_support::CountingNonceSource>(nonceSeed_++);
        const auto verifiers = TrustedProductionProjectionAuthority::verifierSet(view_);
        arguments.protectedNodeVerifier = verifiers.node;
        arguments.protectedViewVerifier = verifiers.view;
        arguments.allocatedInodeHighWaterVerifier = verifiers.inodeHighWater;
        store_ = AuthorityStore::construct(TrustedUnifiedAuthorityStoreTestAccess::configuration(stores_.journal().root()),
                                           std::move(arguments));
        Authority::ActivationVerifier verifier;
        if (options_.activationVerifier) {
            verifier = [store = std::weak_ptr<AuthorityStore>(store_),
                        view = view_](const TrustedUnifiedCommitPreflightReceipt& receipt) {
                const auto held = store.lock();
                if (!held) throw TrustedUnifiedAuthorityError::of(TrustedUnifiedAuthorityError::Case::unprovisioned);
                TrustedProductionProjectionAuthority::verifyActivationBinding(receipt, *held, *view);
            };
        }
        authority_ = std::make_shared<Authority>(store_, options_.projection ? view_ : nullptr,
                                                 [this] { return now.load(); }, options_.governedLifecycle,
                                                 std::move(verifier),
                                                 [this] { return nextUUID(); });
    }

    // Drops the backend and both stores, then opens them again.
    void reopen() {
        authority_.reset();
        store_.reset();
        view_.reset();
        open();
    }

    Authority& authority() const { return *authority_; }
    const std::shared_ptr<Authority>& authorityPointer() const { return authority_; }
    AuthorityStore& store() const { return *store_; }
    const std::shared_ptr<AuthorityStore>& storePointer() const { return store_; }
    const ViewStore& view() const { return *view_; }
    const std::shared_ptr<const ViewStore>& viewPointer() const { return view_; }
    const CoordinatorStores& stores() const { return stores_; }
    const unified_journal_store_test_support::JournalRoot& journal() const { return stores_.journal(); }
    // The genesis view: the volume above.
    const Coordinate& genesis() const { return genesis_; }
    TrustedUnifiedEnrollment enrollment() const { return stores_.enrollment(kCheckout, genesis_); }

    // A request identifier minted at the fixture's clock.
    std::string requestID(const std::string& seed) const {
        return trusted_ipc::TrustedWireRequestID::minted(now.load(), seed).rawValue();
    }

    // The mount request of instance `instance` over the connection
    // `binding`, its request identifier minted from `seed`.
    trusted_ipc::TrustedXPCMountRequest mountRequest(const std::string& binding, const std::string& seed,
                                                     const std::string& instance = "instance-1",
                                                     const std::string& sessionID = "session-1") const {
        const TrustedUnifiedEnrollment enrolled = enrollment();
        trusted_ipc::TrustedXPCMountRequest mount;
        mount.sessionID = sessionID;
        mount.peerSessionBindingHash = binding;
        mount.requestID = requestID(seed);
        mount.sequence = 1;
        mount.accountID = enrolled.accountID;
        mount.checkoutID = enrolled.checkoutID;
        mount.mountInstanceID = instance;
        mount.namespaceID = enrolled.namespaceID;
        mount.operatingSystemVersion = "15.4";
        mount.capabilityEvidenceHash = enrolled.capabilityEvidenceHash;
        return mount;
    }

    // Mounts a session for the connection `binding` (64 hex of `bindingSeed`)
    // of `peer` and acquires a lease of the published view.
    Session mountSession(char bindingSeed = 'b', const trusted_ipc::TrustedXPCPeerAuthorityContext& peer =
                                                     mountAdapterPeer(),
                         const std::string& instance = "instance-1",
                         std::int64_t leaseMilliseconds = 60000) {
        Session session;
        session.peerSessionBindingHash = repeated(bindingSeed);
        session.peer = peer;
        const TrustedUnifiedEnrollment enrolled = enrollment();
        session.mount = authority_->mount(
            mountRequest(session.peerSessionBindingHash, "mount-" + instance + "-" + std::string(1, bindingSeed),
                         instance),
            peer);

        trusted_ipc::TrustedXPCAcquireRequest acquire;
        acquire.sessionID = "session-1";
        acquire.peerSessionBindingHash = session.peerSessionBindingHash;
        acquire.requestID = requestID("acquire-" + instance + "-" + std::string(1, bindingSeed));
        acquire.sequence = 2;
        acquire.mountID = session.mount.mountID;
        acquire.expectedViewHash = store_->publishedView().viewHash;
        acquire.leaseMilliseconds = leaseMilliseconds;
        const auto [leaseID, viewHash] = authority_->acquire(acquire);
        session.leaseID = leaseID;

        const auto published = store_->protectedView(viewHash);
        session.scope.accountID = enrolled.accountID;
        session.scope.checkoutID = enrolled.checkoutID;
        session.scope.namespaceID = enrolled.namespaceID;
        session.scope.mountID = session.mount.mountID;
        session.scope.mountIncarnationID = session.mount.mountIncarnationID;
        session.scope.leaseID = leaseID;
        session.scope.viewHash = viewHash;
        session.scope.generationID = published ? published->generationID : std::string();
        return session;
    }

    // A data-plane request of `session` (or of none: no scope) for `operation`
    // with these payload bytes; `seed` names its request identifier.
    Request request(const std::optional<Session>& session, Operation operation, Bytes payload,
                    const std::string& seed, std::optional<std::string> openID = std::nullopt,
                    std::optional<std::string> mutationID = std::nullopt, std::int64_t chunkIndex = 0,
                    bool finalChunk = true, std::int64_t sequence = 3) const {
        std::optional<trusted_ipc::TrustedXPCDataPlaneScope> scope;
        std::string binding = repeated('b');
        if (session) {
            scope = session->scope;
            binding = session->peerSessionBindingHash;
        }
        return Request(trusted_ipc::TrustedXPCDataPlane::protocolVersion,
                       std::string(trusted_ipc::TrustedXPCDataPlane::capabilitySet), operation, "session-1", binding,
                       requestID(seed), sequence, scope, std::nullopt, std::move(openID), std::move(mutationID),
                       chunkIndex, finalChunk, std::move(payload));
    }

    // The same with a payload record, encoded as the wire codec encodes it.
    template <typename Payload>
    Request request(const std::optional<Session>& session, Operation operation, const Payload& payload,
                    const std::string& seed, std::optional<std::string> openID = std::nullopt) const {
        return request(session, operation, trusted_ipc::TrustedXPCVolumeWireCodec::encode(payload), seed,
                       std::move(openID));
    }

    // Sends `request` as `session`'s peer.
    Reply send(const Session& session, const Request& request) const {
        return authority_->dataPlane(request, session.peer);
    }

    // The decision identifiers of the journal's decision records, in order.
    std::vector<std::string> decisionIDs() const { return stores_.decisionIDs(); }

    // The backend's clock and the authority store's.
    std::atomic<std::int64_t> now{kAuthorityNow};

private:
    std::string nextUUID() {
        const std::uint64_t n = ++uuids_;
        char text[40];
        std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012llx", static_cast<unsigned long long>(n));
        return text;
    }

    Options options_;
    CoordinatorStores stores_;
    Coordinate genesis_;
    std::shared_ptr<const ViewStore> view_;
    std::shared_ptr<AuthorityStore> store_;
    std::shared_ptr<Authority> authority_;
    std::uint8_t nonceSeed_ = 0;
    std::atomic<std::uint64_t> uuids_{0};
};

// The data-plane failure `body` throws; fails the test when it passes or
// throws anything else.
template <typename Body>
std::optional<Failure> dataPlaneFailure(Body&& body) {
    try {
        body();
    } catch (const Failure& failure) {
        return failure;
    } catch (const std::exception& error) {
        ADD_FAILURE() << "other failure: " << error.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "passed";
    return std::nullopt;
}

// --- Composed mutations: the backend over a volume's stores in another process.

// The stores and backend of a `NativeAuthorityVolume` opened again from
// their folders (`stores().viewRoot()`, `journal().root()`), as a forked
// child re-running the test binary composes them: the same view store
// configuration, the enrolled authority store with the production
// projection verifiers, and the backend with its activation check.
struct NativeAuthorityAtRoots {
    std::shared_ptr<const ViewStore> view;
    std::shared_ptr<AuthorityStore> store;
    std::shared_ptr<Authority> authority;
};

inline NativeAuthorityAtRoots composeNativeAuthorityAt(const fs::path& viewRoot, const fs::path& authorityRoot,
                                                       Authority::Clock clock, ViewStore::FaultInjector viewFaults,
                                                       AuthorityStore::FaultInjector authorityFaults) {
    NativeAuthorityAtRoots composed;
    ViewStore::Configuration configuration;
    configuration.root = viewRoot;
    configuration.checkoutID = kCheckout;
    configuration.limits = trusted_core::TrustedViewStoreLimits::canonicalVector();
    configuration.now = [] { return ViewStore::canonicalVectorMilliseconds; };
    configuration.faultInjector = std::move(viewFaults);
    composed.view = std::make_shared<const ViewStore>(configuration);

    AuthorityStore::ConstructionArguments arguments;
    arguments.now = clock;
    arguments.faultInjector = std::move(authorityFaults);
    arguments.nonceSource = std::make_shared<unified_mount_test_support::CountingNonceSource>(200);
    const auto verifiers = TrustedProductionProjectionAuthority::verifierSet(composed.view);
    arguments.protectedNodeVerifier = verifiers.node;
    arguments.protectedViewVerifier = verifiers.view;
    arguments.allocatedInodeHighWaterVerifier = verifiers.inodeHighWater;
    composed.store = AuthorityStore::construct(TrustedUnifiedAuthorityStoreTestAccess::configuration(authorityRoot),
                                               std::move(arguments));
    Authority::ActivationVerifier verifier = [store = std::weak_ptr<AuthorityStore>(composed.store),
                                              view = composed.view](
                                                 const TrustedUnifiedCommitPreflightReceipt& receipt) {
        const auto held = store.lock();
        if (!held) throw TrustedUnifiedAuthorityError::of(TrustedUnifiedAuthorityError::Case::unprovisioned);
        TrustedProductionProjectionAuthority::verifyActivationBinding(receipt, *held, *view);
    };
    composed.authority =
        std::make_shared<Authority>(composed.store, composed.view, std::move(clock), nullptr, std::move(verifier),
                                    [] { return std::string("00000000-0000-4000-8000-0000000000ff"); });
    return composed;
}

}  // namespace orvel::trusted_core_service::native_authority_test_support

// --- Cartridge lifecycle requests

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedOpenCartridgePayload.hpp"

namespace orvel::trusted_core_service::native_authority_test_support {

// The cartridge descriptor the volume's enrolment binds.
inline trusted_ipc::TrustedCartridgeDescriptor enrolledCartridge(const NativeAuthorityVolume& volume) {
    const TrustedUnifiedEnrollment enrolled = volume.enrollment();
    return trusted_ipc::TrustedCartridgeDescriptor(enrolled.cartridgeVolumeUUID, enrolled.namespaceDigest,
                                                   enrolled.genesisViewHash);
}

// A cartridge request of the connection `binding` for `operation` under
// `mutationID`, with the provisional access a commit or abort presents
// (its capability for the operation) and these payload bytes; `seed`
// names its request identifier.
inline Request cartridgeRequest(const NativeAuthorityVolume& volume, Operation operation, const std::string& seed,
                                const std::string& mutationID, Bytes payload = {},
                                const std::optional<trusted_ipc::TrustedXPCProvisionalMountAccess>& provisional =
                                    std::nullopt,
                                const std::string& binding = repeated('b')) {
    return Request(trusted_ipc::TrustedXPCDataPlane::protocolVersion,
                   std::string(trusted_ipc::TrustedXPCDataPlane::capabilitySet), operation, "session-1", binding,
                   volume.requestID(seed), 1, std::nullopt, provisional, std::nullopt, mutationID, 0, true,
                   std::move(payload));
}

// The payload of "cartridge.prepare" and "cartridge.recover".
inline Bytes openCartridgePayload(const trusted_ipc::TrustedCartridgeDescriptor& cartridge, bool readOnly = false) {
    return trusted_ipc::TrustedXPCVolumeWireCodec::encode(trusted_ipc::TrustedOpenCartridgePayload{cartridge, readOnly});
}

}  // namespace orvel::trusted_core_service::native_authority_test_support
