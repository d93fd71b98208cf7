#pragma once

// Fixtures of the adapter-build authority suites (and of the crash table and
// benchmark built on them): a fixed clock the test can move, the real
// Ed25519 verifier of the test signer, signed transitions of both release
// schemas, fence and envelope values, durable verifiers that vouch or fail,
// a private root with authorities opened on it (also one that counts the
// store's reads), a probe of the root's lock, a protected release run from
// staging to activation, and states seeded straight into a root's store.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ActivationForkedCrashSupport.hpp"
#include "ActivationStoreTestSupport.hpp"
#include "AdapterBuildRecordTestSupport.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationBootstrapMarker.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationEnvelope.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedSignedAdapterBuildAuthority.hpp"

namespace orvel::adapter_build_test {

using trusted_core_service::TrustedActivationAtomicState;
using trusted_core_service::TrustedAdapterBuildActivatedReleaseCapability;
using trusted_core_service::TrustedAdapterBuildAuthorityChecks;
using trusted_core_service::TrustedAdapterBuildProtectedReleaseRecovery;
using trusted_core_service::TrustedAdapterBuildState;
using trusted_core_service::TrustedPendingBuildAuthorization;
using trusted_core_service::TrustedProtectedReleaseAuthorityOperationRecord;
using trusted_core_service::TrustedSignedAdapterBuildAuthority;
using trusted_core_service::TrustedUnifiedActivationError;
using trusted_core_service::TrustedUnifiedActivationFailpoint;
using trusted_core_service::TrustedUnifiedActivationFaultInjector;
using trusted_core_service::TrustedUnifiedActivationStoreConfiguration;
using AdapterBuildStore = TrustedActivationAtomicState<TrustedAdapterBuildState>;
using ErrorCase = TrustedUnifiedActivationError::Case;

inline const std::string kAdapterCode = "com.vorne.orvel.adapter";
// The enrolled build of every fixture enrollment.
inline const TrustedAdapterBuildIdentity kEnrolledBuild{kAdapterCode, 7};
// The issue time of the fixture authorizations; the clock starts one second later.
inline constexpr std::int64_t kIssuedAt = 1700000000000;
inline constexpr std::int64_t kLifetime = 600000;
inline constexpr std::int64_t kStartTime = kIssuedAt + 1000;

inline TrustedUnifiedActivationError activationError(ErrorCase c) { return TrustedUnifiedActivationError::of(c); }

// A clock fixed at a time the test moves; copies share the time.
class AdapterBuildTestClock {
public:
    explicit AdapterBuildTestClock(std::int64_t start = kStartTime)
        : now_(std::make_shared<std::atomic<std::int64_t>>(start)) {}
    std::int64_t operator()() const { return now_->load(); }
    void set(std::int64_t milliseconds) const { now_->store(milliseconds); }
    TrustedSignedAdapterBuildAuthority::Clock clock() const {
        auto now = now_;
        return [now] { return now->load(); };
    }

private:
    std::shared_ptr<std::atomic<std::int64_t>> now_;
};

// The real Ed25519 verifier of the test signer's public key.
inline TrustedSignedAdapterBuildAuthority::SignatureVerifier signerVerifier() {
    const platform::crypto::ed25519::VerificationKey key(platform::crypto::ed25519::publicKeyFor(signerKey()));
    return [key](std::string_view payload, platform::crypto::ByteView signature) {
        return key.verify(platform::crypto::bytesOf(payload), signature);
    };
}

// A lowercase UUID whose last group is `n`: the operation IDs of strict
// authorizations and protected activations.
inline std::string testUuid(std::uint64_t n) {
    char last[13];
    std::snprintf(last, sizeof last, "%012llx", static_cast<unsigned long long>(n));
    return std::string("00000000-0000-4000-8000-") + last;
}

// A transition signed by the test signer, issued at kIssuedAt and valid for
// kLifetime.
inline TrustedAdapterBuildAuthorization signedTransition(
    Kind kind, TrustedAdapterBuildIdentity from, TrustedAdapterBuildIdentity target, std::string operationID,
    std::optional<TrustedAdapterBuildReleaseBinding> binding = std::nullopt,
    std::optional<TrustedAdapterBuildReleaseBindingV3> bindingV3 = std::nullopt) {
    TrustedAdapterBuildAuthorization a;
    a.operationID = std::move(operationID);
    a.kind = kind;
    a.from = std::move(from);
    a.target = std::move(target);
    a.issuedAtMilliseconds = kIssuedAt;
    a.expiresAtMilliseconds = kIssuedAt + kLifetime;
    a.authorizationNonce = "nonce-" + a.operationID;
    a.releaseBinding = std::move(binding);
    a.releaseBindingV3 = std::move(bindingV3);
    signAuthorization(a);
    return a;
}

// An unbound update of the adapter between two release sequences.
inline TrustedAdapterBuildAuthorization unboundUpdate(std::uint64_t from, std::uint64_t to, std::string operationID) {
    return signedTransition(Kind::update, {kAdapterCode, from}, {kAdapterCode, to}, std::move(operationID));
}

// The strict update of the fixture enrollment, 7 to 8, under a fresh
// operation UUID (artifact "1..." to "3...", identity "2..." to "4...",
// coordinate "c..." to "8...").
inline TrustedAdapterBuildAuthorization strictUpdate(std::uint64_t n = 1) {
    return signedTransition(Kind::update, kEnrolledBuild, {kAdapterCode, 8}, testUuid(n), std::nullopt,
                            releaseBindingV3());
}

// The second-schema update of the fixture enrollment, 7 to 8.
inline TrustedAdapterBuildAuthorization legacyBoundUpdate(std::string operationID = "bound-update") {
    return signedTransition(Kind::update, kEnrolledBuild, {kAdapterCode, 8}, std::move(operationID), releaseBinding());
}

// A second-schema transition from the active release (artifact `current`,
// coordinate `prior`) to `target` with artifact `next` and coordinate
// `nextCoordinate`, the rest as the fixture binding has it.
inline TrustedAdapterBuildAuthorization secondSchemaStep(Kind kind, TrustedAdapterBuildIdentity from,
                                                         TrustedAdapterBuildIdentity target, char current, char next,
                                                         char prior, char nextCoordinate, std::string operationID) {
    TrustedAdapterBuildReleaseBinding binding = releaseBinding();
    binding.currentArtifactSHA256 = hexDigest(current);
    binding.targetArtifactSHA256 = hexDigest(next);
    binding.priorProtectedCoordinateDigest = hexDigest(prior);
    binding.targetProtectedCoordinateDigest = hexDigest(nextCoordinate);
    return signedTransition(kind, std::move(from), std::move(target), std::move(operationID), binding);
}

// The same for the current schema; the artifact identity digests follow
// the artifacts (`current` + 1 and `next` + 1).
inline TrustedAdapterBuildAuthorization strictStep(Kind kind, TrustedAdapterBuildIdentity from,
                                                   TrustedAdapterBuildIdentity target, char current, char next,
                                                   char prior, char nextCoordinate, std::uint64_t n) {
    TrustedAdapterBuildReleaseBindingV3 binding = releaseBindingV3();
    binding.currentArtifactSHA256 = hexDigest(current);
    binding.targetArtifactSHA256 = hexDigest(next);
    binding.currentArtifactIdentitySHA256 = hexDigest(static_cast<char>(current + 1));
    binding.targetArtifactIdentitySHA256 = hexDigest(static_cast<char>(next + 1));
    binding.priorProtectedCoordinateDigest = hexDigest(prior);
    binding.targetProtectedCoordinateDigest = hexDigest(nextCoordinate);
    return signedTransition(kind, std::move(from), std::move(target), testUuid(n), std::nullopt, binding);
}

// What the registry hands the caller of a protected release, made here from
// the release operation ID: the fence's resource ID (its digest) and the
// signed installer envelope digest.
struct ProtectedReleaseFence {
    std::string resourceID;
    std::string installerEnvelopeDigest;
};

inline ProtectedReleaseFence fenceFor(const std::string& releaseOperationID) {
    return {sha256Hex("quillbank-registry-protected-release-fence-v1:" + releaseOperationID),
            sha256Hex("installer-envelope:" + releaseOperationID)};
}

// The execution binding a protected release's installer reports for a
// strict authorization: the binding's transition receipt and coordinates,
// fresh evidence digests and the envelope digest given.
inline TrustedAdapterBuildExecutionBinding strictExecutionBinding(const TrustedAdapterBuildAuthorization& authorization,
                                                                  const std::optional<std::string>& envelope) {
    const auto& binding = *authorization.releaseBindingV3;
    return TrustedAdapterBuildExecutionBinding::make(authorization.digest(), binding.transitionReceiptDigest,
                                                     sha256Hex("installer-evidence"),
                                                     sha256Hex("protected-transition-receipt"),
                                                     binding.priorProtectedCoordinateDigest,
                                                     binding.targetProtectedCoordinateDigest, envelope);
}

// The same for a second-schema authorization (no envelope digest).
inline TrustedAdapterBuildExecutionBinding legacyExecutionBinding(const TrustedAdapterBuildAuthorization& authorization) {
    const auto& binding = *authorization.releaseBinding;
    return TrustedAdapterBuildExecutionBinding::make(authorization.digest(), binding.transitionReceiptDigest,
                                                     sha256Hex("installer-evidence"),
                                                     sha256Hex("protected-transition-receipt"),
                                                     binding.priorProtectedCoordinateDigest,
                                                     binding.targetProtectedCoordinateDigest, std::nullopt);
}

inline TrustedSignedAdapterBuildAuthority::DurableReleaseVerifier vouching(bool answer) {
    return [answer] { return answer; };
}

// The error of a durable verifier that cannot tell; its own type, so a test
// sees that exactly this error reached the caller.
struct AdapterBuildVerifierError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline TrustedSignedAdapterBuildAuthority::DurableReleaseVerifier failingVerifier(const std::string& what) {
    return [what]() -> bool { throw AdapterBuildVerifierError(what); };
}

// A private root and the authorities the test opens on it.
class AdapterBuildRoot {
public:
    AdapterBuildRoot() : root_(fixture_.root()) {}

    const std::filesystem::path& root() const { return root_; }
    const AdapterBuildTestClock& clock() const { return clock_; }

    TrustedUnifiedActivationStoreConfiguration configuration(bool createIfMissing = true) const {
        return fixture_.configuration(createIfMissing);
    }

    std::unique_ptr<TrustedSignedAdapterBuildAuthority> open(
        const std::optional<TrustedAdapterBuildReleaseEnrollment>& enrollment = std::nullopt,
        const TrustedAdapterBuildIdentity& identity = kEnrolledBuild,
        TrustedUnifiedActivationFaultInjector faultInjector =
            trusted_core_service::neutralTrustedUnifiedActivationFaultInjector()) const {
        return openWith(configuration(), enrollment, identity, std::move(faultInjector));
    }

    std::unique_ptr<TrustedSignedAdapterBuildAuthority> openWith(
        TrustedUnifiedActivationStoreConfiguration configuration,
        const std::optional<TrustedAdapterBuildReleaseEnrollment>& enrollment,
        const TrustedAdapterBuildIdentity& identity = kEnrolledBuild,
        TrustedUnifiedActivationFaultInjector faultInjector =
            trusted_core_service::neutralTrustedUnifiedActivationFaultInjector()) const {
        return std::make_unique<TrustedSignedAdapterBuildAuthority>(std::move(configuration), identity, enrollment,
                                                                    signerVerifier(), clock_.clock(),
                                                                    std::move(faultInjector));
    }

    // Bootstraps the root's store for `identity` with `state` as its first
    // state, so an authority opened afterwards finds it.
    void seed(const TrustedAdapterBuildState& state, const TrustedAdapterBuildIdentity& identity = kEnrolledBuild) const {
        AdapterBuildStore store(configuration());
        store.locked([&] {
            return store.bootstrap(TrustedSignedAdapterBuildAuthority::authorityIdentity(identity),
                                   [&] { return state; });
        });
    }

    // Plants `state` as a root of the first store schema holds it: the
    // single "STATE" envelope of schema 1 without generation, and the
    // "BOOTSTRAP" marker of `identity` naming its genesis state; no slot
    // and no "SLOTTED". The next save over it is the root's first slotted
    // write, which also removes "STATE".
    void seedFirstSchema(const TrustedAdapterBuildState& state,
                         const TrustedAdapterBuildIdentity& identity = kEnrolledBuild) const {
        activation_forked_crash::plantFirstSchemaRoot(
            fixture_.root(), TrustedSignedAdapterBuildAuthority::authorityIdentity(identity),
            TrustedAdapterBuildState::genesis(state.enrollment, state.releaseEnrollment), state);
    }

    // The root's own fixture: its names, entries and pictures.
    const activation_test::ActivationRootFixture& fixture() const { return fixture_; }

    // The stored state, read through a store of its own.
    TrustedAdapterBuildState stored() const {
        AdapterBuildStore store(configuration(false));
        return store.read();
    }

private:
    activation_test::ActivationRootFixture fixture_;
    std::filesystem::path root_;
    AdapterBuildTestClock clock_;
};

// An authority on a private root whose configuration counts the store's
// reads and updates, so a test can tell that a request was refused before
// the state was touched.
struct ReadCountedRoot {
    explicit ReadCountedRoot(const std::optional<TrustedAdapterBuildReleaseEnrollment>& enrollment) {
        auto configuration = root.configuration();
        auto counter = reads;
        configuration.stateReadEffect = [counter](const std::string&) { ++*counter; };
        authority = root.openWith(configuration, enrollment);
        *reads = 0;
    }
    AdapterBuildRoot root;
    std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<TrustedSignedAdapterBuildAuthority> authority;
};

// Whether another open file description would now be refused the root's
// "LOCK": the store's exclusive section is held.
inline bool adapterBuildLockHeld(const std::filesystem::path& root) {
    const int fd = ::open((root / "LOCK").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (!held) ::flock(fd, LOCK_UN);
    ::close(fd);
    return held;
}

// Stages a strict release under its fence and activates it as a protected
// release under `activationOperationID`; answers the capability.
inline TrustedAdapterBuildActivatedReleaseCapability runProtectedRelease(
    TrustedSignedAdapterBuildAuthority& authority, const TrustedAdapterBuildAuthorization& authorization,
    const std::string& activationOperationID) {
    const ProtectedReleaseFence fence = fenceFor(authorization.operationID);
    authority.stageProtectedRelease(authorization, fence.installerEnvelopeDigest, fence.resourceID, vouching(true));
    return authority.activateProtectedRelease(authorization.operationID, activationOperationID,
                                              strictExecutionBinding(authorization, fence.installerEnvelopeDigest),
                                              vouching(true));
}

// A receipt the test stores under `operationID` at `revision` without an
// operation behind it: the filler of a seeded receipt log.
inline TrustedAdapterBuildTransitionReceipt fillerReceipt(const std::string& operationID, std::int64_t revision) {
    return minimalReceipt(TrustedAdapterBuildTransitionReceipt::Phase::pending, operationID, revision);
}

// A legacy state of the enrolled build with `receipts` filler receipts and
// `history` signed unbound authorizations (activated before, oldest first),
// as a long-lived root would hold them.
inline TrustedAdapterBuildState seededLegacyState(std::size_t receipts, std::size_t history) {
    TrustedAdapterBuildState state = TrustedAdapterBuildState::genesis(kEnrolledBuild, std::nullopt);
    for (std::size_t i = 1; i <= receipts; ++i) {
        const std::string id = "seeded-" + std::to_string(i);
        state.operations[id] = fillerReceipt(id, static_cast<std::int64_t>(i));
        state.digests[id] = hexDigest('a');
    }
    state.revision = static_cast<std::int64_t>(receipts);
    for (std::size_t i = 0; i < history; ++i) {
        state.history.push_back(signedTransition(Kind::update, {"com.vorne.orvel.older", i + 1},
                                                 {"com.vorne.orvel.older", i + 2}, "history-" + std::to_string(i)));
    }
    return state;
}

// A state whose receipts all come from real operations: the log holds one
// receipt per revision, and the chain head is the hash of the newest one
// (the genesis head before any).
inline void expectChainHeadOfItsLog(const TrustedAdapterBuildState& state) {
    ASSERT_EQ(state.operations.size(), static_cast<std::size_t>(state.revision));
    if (state.revision == 0) {
        EXPECT_EQ(state.headHash, TrustedAdapterBuildState::genesisHead(state.enrollment));
        return;
    }
    const auto newest = std::find_if(state.operations.begin(), state.operations.end(),
                                     [&](const auto& entry) { return entry.second.revision == state.revision; });
    ASSERT_NE(newest, state.operations.end());
    EXPECT_EQ(newest->second.authorityReceiptHash, state.headHash);
}

// Runs `body` and requires it to throw exactly `expected`.
template <typename Body>
void expectAdapterBuildError(Body&& body, const TrustedUnifiedActivationError& expected) {
    activation_test::expectActivationError(std::forward<Body>(body), expected);
}

}  // namespace orvel::adapter_build_test
