/*
 * Sets up a complete backend in one constructor call and hands out the scope, binding and peer
 * that requests to it have to carry. The steps of `rebuild` depend on each other: the view store
 * is filled first, its coordinate goes into `genesis_`, `enrollment` reads that to provision the
 * authority store, and the backend then joins the two stores. `mountSession` comes last and sends
 * a mount and an acquire through the finished backend, building `scope_` from their answers. The
 * request and UUID counters belong to the object and run on across rebuilds.
 */
#pragma once

// The native backend over a small fixed volume in a temporary root, for the
// fuzz targets that send it data-plane requests: a view store whose genesis
// view holds
//   /              root        inode 2
//   /docs          directory   inode 3
//   /docs/alpha.txt file       inode 4  "alpha contents"
//   /readme.txt     file       inode 5  "read me"
// an authority store enrolled with that view and the production projection
// verifiers, the composed backend over both, and one mounted session with a
// live lease. The clock stands still and the view store's barrier syncs
// nothing; `rebuild` starts over on a fresh root under the temporary
// directory so that the journal a long run writes stays small.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCoreService/TrustedNativeUnifiedProtectedCoreAuthority/TrustedNativeUnifiedProtectedCoreAuthority.hpp"
#include "OrvelTrustedCoreService/TrustedProductionProjectionAuthority.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreInternals.hpp"
#include "OrvelTrustedDurability/TrustedDurabilityBarrier.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCartridgeDescriptor.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireRequestID.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlane.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneRequest.hpp"

namespace orvel::trusted_core_service::native_authority_fuzz_support {

using Authority = TrustedNativeUnifiedProtectedCoreAuthority;
using ViewStore = trusted_core::TrustedProtectedViewStore;
using Bytes = platform::crypto::Bytes;

// The authority store, the backend and the request identifiers all use this one instant, so no
// time passes between the acquire in `mountSession` and a target's later requests.
inline constexpr std::int64_t kFuzzNow = 1700000000000;
inline const std::string kFuzzCheckout = "checkout-1";

// Sixty-four copies of one character, the length of a SHA-256 digest in hex. The callers here pass
// hex digits, so the result has the form of a digest.
inline std::string fuzzRepeated(char c) { return std::string(64, c); }
inline Bytes fuzzBytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
// The same label gives the same identifier every time, which is how `alphaID` names the very node
// that `volumeInput` creates.
inline std::string fuzzIDOf(const std::string& label) {
    return trusted_core::TrustedCanonical::hash(std::string_view("node:" + label));
}

class NativeAuthorityFuzzVolume {
public:
    NativeAuthorityFuzzVolume() { rebuild(); }
    ~NativeAuthorityFuzzVolume() { tearDown(); }
    // A copy would share the root directory, which the first destructor removes, and its backend
    // would still call `nextUUID` on the object it was copied from.
    NativeAuthorityFuzzVolume(const NativeAuthorityFuzzVolume&) = delete;
    NativeAuthorityFuzzVolume& operator=(const NativeAuthorityFuzzVolume&) = delete;

    // Destroys the old stores and backend first, so references taken earlier from `authority` or
    // `store` dangle afterwards. Those from `scope`, `binding`, `peer` and `genesis` stay usable
    // but show the new session's values.
    void rebuild() {
        tearDown();
        std::string pattern = (std::filesystem::temp_directory_path() / "orvel-native-fuzz-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the writable string, and `root_`
        // takes the name only after it succeeds.
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        root_ = pattern;
        // Store roots are private to their owner.
        std::filesystem::create_directories(root_ / "view");
        std::filesystem::create_directories(root_ / "authority");
        ::chmod((root_ / "view").c_str(), 0700);
        ::chmod((root_ / "authority").c_str(), 0700);

        ViewStore::Configuration configuration;
        configuration.root = root_ / "view";
        configuration.checkoutID = kFuzzCheckout;
        configuration.limits = trusted_core::TrustedViewStoreLimits::canonicalVector();
        // The view store has a fixed time of its own, separate from `kFuzzNow`.
        configuration.now = [] { return ViewStore::canonicalVectorMilliseconds; };
        // A root thrown away at the next rebuild needs nothing synced.
        configuration.durabilityBarrier =
            trusted_durability::TrustedDurabilityBarrier([](int) { return 0; }, [](int) { return 0; });
        view_ = std::make_shared<const ViewStore>(configuration);
        using Internals = trusted_core::TrustedProtectedViewStoreInternals;
        // The generation must exist before a route can be built over it, and the persisted view
        // names both. The empty last argument of the route call adds no overlay entries.
        const auto generation = view_->prepareGeneration(volumeInput()).generationID;
        const auto route = Internals::buildOverlayRoute(*view_, generation, {});
        const auto persisted = Internals::persistView(*view_, generation, route);
        // Must be set before `enrollment` is called below. On a later rebuild it would otherwise
        // still hold the coordinate of the previous volume.
        genesis_ = {persisted.viewHash, persisted.generationID, persisted.overlayRouteHash};

        TrustedUnifiedAuthorityConfiguration store;
        // Only the parent directory was created above; `createIfMissing` leaves the making of "v2"
        // to the store.
        store.rootURL = root_ / "authority" / "v2";
        // The directories were just made by this process, so their owner is its effective user.
        store.expectedOwnerID = static_cast<std::uint32_t>(::geteuid());
        store.createIfMissing = true;
        store.requireProductionRoot = false;
        store.checkpointInterval = 128;
        // Seven days: 7 * 24 * 60 * 60 * 1000 = 604800000.
        store.replayRetentionMilliseconds = 604800000;
        // The same text as in `enrollment`; change both together. Likewise the system version
        // below goes with the "15.4" that `mountSession` sends.
        store.mountAdapterCodeIdentity = "adapter-1";
        store.hostOperatingSystemVersion = {15, 4, 0};
        TrustedUnifiedAuthorityStore::ConstructionArguments arguments;
        arguments.bootstrapEnrollment = enrollment();
        arguments.now = [] { return kFuzzNow; };
        // The verifiers are built over the same view store that produced `genesis_`, so the
        // enrolled coordinate is one they can look up.
        const auto verifiers = TrustedProductionProjectionAuthority::verifierSet(view_);
        arguments.protectedNodeVerifier = verifiers.node;
        arguments.protectedViewVerifier = verifiers.view;
        arguments.allocatedInodeHighWaterVerifier = verifiers.inodeHighWater;
        store_ = TrustedUnifiedAuthorityStore::construct(store, std::move(arguments));

        // The backend will own this callback, so it holds the authority store weakly and does not
        // prolong its life. If the store is gone when a commit is activated, the callback throws
        // `unprovisioned` instead of touching it.
        auto activation = [store = std::weak_ptr<TrustedUnifiedAuthorityStore>(store_),
                           view = view_](const TrustedUnifiedCommitPreflightReceipt& receipt) {
            const auto held = store.lock();
            if (!held) throw TrustedUnifiedAuthorityError::of(TrustedUnifiedAuthorityError::Case::unprovisioned);
            TrustedProductionProjectionAuthority::verifyActivationBinding(receipt, *held, *view);
        };
        // The last callback captures `this`, so the backend must not be used once this object is
        // gone.
        authority_ = std::make_shared<Authority>(store_, view_, [] { return kFuzzNow; }, nullptr,
                                                 std::move(activation), [this] { return nextUUID(); });
        mountSession();
    }

    Authority& authority() const { return *authority_; }
    TrustedUnifiedAuthorityStore& store() const { return *store_; }
    const trusted_ipc::TrustedXPCDataPlaneScope& scope() const { return scope_; }
    const std::string& binding() const { return binding_; }
    const trusted_ipc::TrustedXPCPeerAuthorityContext& peer() const { return peer_; }
    const trusted_core::TrustedProjectionViewCoordinate& genesis() const { return genesis_; }
    static std::string alphaID() { return fuzzIDOf("alpha"); }

    // A fresh request identifier on every call.
    std::string nextRequestID() { return trusted_ipc::TrustedWireRequestID::minted(kFuzzNow, "fuzz", std::to_string(++requests_)).rawValue(); }

    // Meaningful only once `genesis_` is set. It is built anew on each call, and `mountSession`
    // relies on getting the same account, checkout and namespace that the store was provisioned
    // with.
    TrustedUnifiedEnrollment enrollment() const {
        const auto volumeUUID = *platform::crypto::Uuid::parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
        // Used twice below, as a field and as an input to the binding digest. The digest covers
        // the volume UUID, this value and the genesis view hash, so each must equal the enrolled
        // field.
        const std::string namespaceDigest = fuzzRepeated('a');
        TrustedUnifiedEnrollment value{
            .version = 2,
            .authorityID = "authority-1",
            .accountID = "account-1",
            .checkoutID = kFuzzCheckout,
            .namespaceID = "namespace-1",
            .namespaceDigest = namespaceDigest,
            .capabilityEvidenceHash = fuzzRepeated('b'),
            .approvalID = "approval-1",
            .mountAdapterCodeIdentity = "adapter-1",
            .cartridgeVolumeUUID = volumeUUID,
            .cartridgeBindingDigest = trusted_ipc::TrustedCartridgeDescriptor::bindingHash(
                volumeUUID, namespaceDigest, genesis_.viewHash),
            .genesisViewHash = genesis_.viewHash,
            .genesisGenerationID = genesis_.generationID,
            .genesisRouteHash = genesis_.routeHash,
            .genesisMaximumInode = 4096,
            .genesisInodeInventoryDigest = fuzzRepeated('9'),
        };
        return value;
    }

private:
    // Each entry names its parent by logical identifier, and parents are listed before their
    // children. The root alone has no parent and an empty name. Its identifier derives from the
    // checkout, which must be the one the view store is configured with.
    static trusted_core::TrustedGenerationInput volumeInput() {
        using Entry = trusted_core::TrustedGenerationEntryInput;
        const auto meta = [](std::uint64_t inode, std::uint32_t mode) {
            return trusted_core::TrustedNodeMetadata{inode, mode, 1000, 2000};
        };
        const std::string root = trusted_core::TrustedAuthorityIdentity::rootLogicalID(kFuzzCheckout);
        trusted_core::TrustedGenerationInput input;
        input.sourceRef = "refs/heads/main";
        input.sourceEpoch = 1;
        // Hashing a fixed text gives every rebuild the same commit identifier.
        input.semanticCommitID = trusted_core::TrustedCanonical::hash(std::string_view("fuzz-volume"));
        input.entries = {Entry::directory(root, std::nullopt, "", meta(2, 0755)),
                         Entry::directory(fuzzIDOf("docs"), root, "docs", meta(3, 0755)),
                         Entry::file(alphaID(), fuzzIDOf("docs"), "alpha.txt", fuzzBytesOf("alpha contents"),
                                     meta(4, 0644)),
                         Entry::file(fuzzIDOf("readme"), root, "readme.txt", fuzzBytesOf("read me"), meta(5, 0644))};
        return input;
    }

    // Needs `authority_` and `genesis_`. The two requests share the session and binding and take
    // sequence numbers 1 and 2, so a target that goes on in "session-1" starts after those.
    void mountSession() {
        const TrustedUnifiedEnrollment enrolled = enrollment();
        binding_ = fuzzRepeated('b');
        peer_ = {fuzzRepeated('7'), trusted_ipc::TrustedXPCRole::mountAdapter, "1.0.0"};
        trusted_ipc::TrustedXPCMountRequest mount;
        mount.sessionID = "session-1";
        mount.peerSessionBindingHash = binding_;
        mount.requestID = nextRequestID();
        mount.sequence = 1;
        mount.accountID = enrolled.accountID;
        mount.checkoutID = enrolled.checkoutID;
        mount.mountInstanceID = "instance-1";
        mount.namespaceID = enrolled.namespaceID;
        mount.operatingSystemVersion = "15.4";
        mount.capabilityEvidenceHash = enrolled.capabilityEvidenceHash;
        const auto access = authority_->mount(mount, peer_);

        trusted_ipc::TrustedXPCAcquireRequest acquire;
        acquire.sessionID = "session-1";
        acquire.peerSessionBindingHash = binding_;
        acquire.requestID = nextRequestID();
        acquire.sequence = 2;
        // The mount identifier is known only from the mount's answer, which fixes the order of the
        // two requests.
        acquire.mountID = access.mountID;
        acquire.expectedViewHash = genesis_.viewHash;
        // Five minutes: 5 * 60 * 1000 = 300000.
        acquire.leaseMilliseconds = 300000;
        const auto [leaseID, viewHash] = authority_->acquire(acquire);
        // Mount, incarnation, lease and view hash come from the backend's answers, the rest from
        // the enrollment and `genesis_`.
        scope_ = trusted_ipc::TrustedXPCDataPlaneScope{enrolled.accountID,   enrolled.checkoutID,
                                                       enrolled.namespaceID, access.mountID,
                                                       access.mountIncarnationID, leaseID,
                                                       viewHash,             genesis_.generationID};
    }

    // Counts up in the last twelve hex digits: the first call ends in 000000000001, the tenth in
    // 00000000000a. The 4 and the 8 mark version and variant of a random UUID. The text has 36
    // characters and a terminating zero, which fits the buffer.
    std::string nextUUID() {
        char text[40];
        std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012llx", static_cast<unsigned long long>(++uuids_));
        return text;
    }

    // Releases the backend before the stores it uses, and the files last, when this object no
    // longer holds a store over them. It also runs on a new object, where the pointers are null
    // and the empty path skips the removal.
    void tearDown() {
        authority_.reset();
        store_.reset();
        view_.reset();
        if (!root_.empty()) {
            // The overload with an error code reports a failed removal there instead of throwing,
            // which matters because the destructor comes through here.
            std::error_code ignored;
            std::filesystem::remove_all(root_, ignored);
        }
    }

    std::filesystem::path root_;
    std::shared_ptr<const ViewStore> view_;
    std::shared_ptr<TrustedUnifiedAuthorityStore> store_;
    std::shared_ptr<Authority> authority_;
    trusted_core::TrustedProjectionViewCoordinate genesis_;
    trusted_ipc::TrustedXPCDataPlaneScope scope_;
    std::string binding_;
    trusted_ipc::TrustedXPCPeerAuthorityContext peer_;
    // Not reset by `rebuild`, so request identifiers and UUIDs keep counting up over the object's
    // whole life.
    std::uint64_t requests_ = 0;
    std::uint64_t uuids_ = 0;
};

}  // namespace orvel::trusted_core_service::native_authority_fuzz_support
