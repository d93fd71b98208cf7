// The checks of the adapter-build authority as pure functions: the signed
// authorization check at its time and lifetime boundaries, the release
// enrollment check, both release binding checks, and the state check of a
// legacy state's activation map.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "AdapterBuildAuthorityTestSupport.hpp"

namespace orvel::adapter_build_test {
namespace {

using Checks = TrustedAdapterBuildAuthorityChecks;
using State = TrustedAdapterBuildState;

// The authorization check with the real verifier, counting its calls.
struct CheckedAuthorization {
    std::optional<TrustedUnifiedActivationError> error;
    int verifierCalls = 0;
};

CheckedAuthorization checkAuthorization(const TrustedAdapterBuildAuthorization& authorization, bool requireFresh,
                                        std::int64_t now) {
    CheckedAuthorization result;
    const auto verifier = signerVerifier();
    try {
        Checks::validateAuthorization(
            authorization, requireFresh,
            [&](std::string_view payload, platform::crypto::ByteView signature) {
                ++result.verifierCalls;
                return verifier(payload, signature);
            },
            [now] { return now; });
    } catch (const TrustedUnifiedActivationError& error) {
        result.error = error;
    }
    return result;
}

// An authorization with its times set and signed again.
TrustedAdapterBuildAuthorization timed(TrustedAdapterBuildAuthorization authorization, std::int64_t issued,
                                       std::int64_t lifetime) {
    authorization.issuedAtMilliseconds = issued;
    authorization.expiresAtMilliseconds = issued + lifetime;
    signAuthorization(authorization);
    return authorization;
}

TEST(TrustedSignedAdapterBuildChecks, AuthorizationLifetimeFreshnessAndSignatureBoundaries) {
    const auto rejected = activationError(ErrorCase::signatureRejected);
    const std::int64_t t = kIssuedAt;
    struct Case {
        const char* name;
        TrustedAdapterBuildAuthorization authorization;
        bool requireFresh;
        std::int64_t now;
        std::optional<TrustedUnifiedActivationError> expected;
        int verifierCalls;
    };
    auto sameBuild = unboundUpdate(7, 8, "same-build");
    sameBuild.target = sameBuild.from;
    signAuthorization(sameBuild);
    auto unsigned_ = unboundUpdate(7, 8, "unsigned");
    unsigned_.signature.clear();
    auto forged = unboundUpdate(7, 8, "forged");
    forged.signature[0] ^= 1;
    auto upperStrict = strictUpdate();
    upperStrict.operationID = "4F1C2A9E-0B7D-4E55-9A3C-1D2E3F405162";
    signAuthorization(upperStrict);
    auto upperPlain = unboundUpdate(7, 8, "4F1C2A9E-0B7D-4E55-9A3C-1D2E3F405162");

    const std::vector<Case> cases{
        {"strict lifetime at its limit", timed(strictUpdate(), t, 900000), false, t, std::nullopt, 1},
        {"strict lifetime one past it", timed(strictUpdate(), t, 900001), false, t, rejected, 0},
        {"unbound lifetime at its limit", timed(unboundUpdate(7, 8, "u"), t, 86400000), false, t, std::nullopt, 1},
        {"unbound lifetime one past it", timed(unboundUpdate(7, 8, "u"), t, 86400001), false, t, rejected, 0},
        {"second-schema lifetime at the unbound limit", timed(legacyBoundUpdate(), t, 86400000), false, t,
         std::nullopt, 1},
        {"second-schema lifetime one past it", timed(legacyBoundUpdate(), t, 86400001), false, t, rejected, 0},
        {"no lifetime", timed(unboundUpdate(7, 8, "u"), t, 0), false, t, rejected, 0},
        {"negative issue time", timed(unboundUpdate(7, 8, "u"), -1, 10), false, t, rejected, 0},
        {"unbound issued 300000 ms ahead", timed(unboundUpdate(7, 8, "u"), t + 300000, 1000), true, t, std::nullopt,
         1},
        {"unbound issued 300001 ms ahead", timed(unboundUpdate(7, 8, "u"), t + 300001, 1000), true, t, rejected, 0},
        {"strict issued 1 ms ahead", timed(strictUpdate(), t + 1, 1000), true, t, rejected, 0},
        {"strict issued 1 ms ahead without freshness", timed(strictUpdate(), t + 1, 1000), false, t, std::nullopt,
         1},
        {"expiring exactly now", timed(unboundUpdate(7, 8, "u"), t, 1000), true, t + 1000, std::nullopt, 1},
        {"expired 1 ms ago", timed(unboundUpdate(7, 8, "u"), t, 1000), true, t + 1001, rejected, 0},
        {"expired, without freshness", timed(unboundUpdate(7, 8, "u"), t, 1000), false, t + 1001, std::nullopt, 1},
        {"negative clock", unboundUpdate(7, 8, "u"), true, -1, rejected, 0},
        {"from equal to target", sameBuild, false, t, rejected, 0},
        {"empty signature", unsigned_, false, t, rejected, 0},
        {"forged signature", forged, false, t, rejected, 1},
        {"strict operation UUID in upper case", upperStrict, false, t,
         TrustedUnifiedActivationError::invalidRequest("strict release operation UUID"), 0},
        {"the same ID on an unbound authorization", upperPlain, false, t, std::nullopt, 1},
    };
    for (const Case& c : cases) {
        const CheckedAuthorization checked = checkAuthorization(c.authorization, c.requireFresh, c.now);
        EXPECT_EQ(checked.error.has_value(), c.expected.has_value()) << c.name;
        if (checked.error && c.expected) {
            EXPECT_EQ(checked.error->rendered(), c.expected->rendered()) << c.name;
        }
        EXPECT_EQ(checked.verifierCalls, c.verifierCalls) << c.name;
    }
}

TEST(TrustedSignedAdapterBuildChecks, AuthorizationIdentifiersNameTheirField) {
    struct Case {
        const char* name;
        std::function<void(TrustedAdapterBuildAuthorization&)> change;
        std::string field;
    };
    const std::vector<Case> cases{
        {"empty operation ID", [](auto& a) { a.operationID.clear(); }, "operationID"},
        {"slash in the source code identity", [](auto& a) { a.from.codeIdentity = "a/b"; }, "codeIdentity"},
        {"target release sequence 0", [](auto& a) { a.target.releaseSequence = 0; }, "releaseSequence"},
        {"backslash in the nonce", [](auto& a) { a.authorizationNonce = "a\\b"; }, "authorizationNonce"},
    };
    for (const Case& c : cases) {
        auto authorization = unboundUpdate(7, 8, "identifiers");
        c.change(authorization);
        const auto checked = checkAuthorization(authorization, false, kStartTime);
        ASSERT_TRUE(checked.error) << c.name;
        EXPECT_EQ(checked.error->rendered(), TrustedUnifiedActivationError::invalidRequest(c.field).rendered())
            << c.name;
    }
}

// The enrollment check's verdict: nothing, or the rendered error.
std::string enrollmentVerdict(const TrustedAdapterBuildReleaseEnrollment& enrollment) {
    try {
        Checks::validateEnrollment(enrollment, kEnrolledBuild);
        return "valid";
    } catch (const TrustedUnifiedActivationError& error) {
        return error.rendered();
    }
}

TEST(TrustedSignedAdapterBuildChecks, EnrollmentBoundariesAndSchemas) {
    using E = TrustedAdapterBuildReleaseEnrollment;
    struct Case {
        const char* name;
        E enrollment;
        std::function<void(E&)> change;
        std::string verdict;
    };
    const std::string range = TrustedUnifiedActivationError::invalidRequest("releaseEnrollment").rendered();
    const std::string schema = TrustedUnifiedActivationError::invalidRequest("releaseEnrollment schema").rendered();
    const std::vector<Case> cases{
        {"legacy as built", legacyEnrollment(), [](E&) {}, "valid"},
        {"strict as built", strictEnrollment(), [](E&) {}, "valid"},
        {"rollback floor at the enrolled sequence", legacyEnrollment(), [](E& e) { e.rollbackFloorSequence = 7; },
         "valid"},
        {"rollback floor 0", legacyEnrollment(), [](E& e) { e.rollbackFloorSequence = 0; }, range},
        {"rollback floor above the enrolled sequence", legacyEnrollment(), [](E& e) { e.rollbackFloorSequence = 8; },
         range},
        {"artifact digest in upper case", legacyEnrollment(),
         [](E& e) { e.artifactSHA256 = std::string(64, 'A'); }, range},
        {"artifact digest of 63 characters", legacyEnrollment(),
         [](E& e) { e.artifactSHA256 = std::string(63, 'a'); }, range},
        {"coordinate digest of 65 characters", legacyEnrollment(),
         [](E& e) { e.protectedCoordinateDigest = std::string(65, 'a'); }, range},
        {"namespace digest in upper case", legacyEnrollment(),
         [](E& e) { e.domain.namespaceDigest = std::string(64, 'D'); },
         TrustedUnifiedActivationError::invalidRequest("namespaceDigest").rendered()},
        {"empty checkout ID", legacyEnrollment(), [](E& e) { e.domain.checkoutID.clear(); },
         TrustedUnifiedActivationError::invalidRequest("checkoutID").rendered()},
        {"protocol floor 3", legacyEnrollment(), [](E& e) { e.protocolFloor = 3; }, range},
        {"signer epoch 0", legacyEnrollment(), [](E& e) { e.signerAuthorityEpoch = 0; }, range},
        {"legacy with only a root component", legacyEnrollment(), [](E& e) { e.rootComponent = "authority-root"; },
         schema},
        {"schema 3 with every strict field", strictEnrollment(), [](E& e) { e.releaseAuthorizationSchemaVersion = 3; },
         TrustedUnifiedActivationError::legacyReleaseAuthorityRequiresOperatorRollback(3).rendered()},
        {"schema 3 without keyring digest", strictEnrollment(),
         [](E& e) {
             e.releaseAuthorizationSchemaVersion = 3;
             e.authorityKeyringDigest.reset();
         },
         schema},
        {"schema 5", strictEnrollment(), [](E& e) { e.releaseAuthorizationSchemaVersion = 5; }, schema},
        {"strict root component \"..\"", strictEnrollment(), [](E& e) { e.rootComponent = ".."; }, schema},
        {"strict keyring version 0", strictEnrollment(), [](E& e) { e.authorityKeyringVersion = 0; }, schema},
        {"strict adapter code identity with a slash", strictEnrollment(),
         [](E& e) { e.enrollmentAdapterCodeIdentity = "a/b"; }, schema},
    };
    for (Case c : cases) {
        c.change(c.enrollment);
        EXPECT_EQ(enrollmentVerdict(c.enrollment), c.verdict) << c.name;
    }
}

std::string bindingVerdict(const TrustedAdapterBuildAuthorization& authorization, const State& state) {
    try {
        Checks::validateReleaseBinding(authorization, state);
        return "valid";
    } catch (const TrustedUnifiedActivationError& error) {
        return error.rendered();
    }
}

TEST(TrustedSignedAdapterBuildChecks, ReleaseBindingSchemasAndConsistencyBoundaries) {
    using B2 = TrustedAdapterBuildReleaseBinding;
    using B3 = TrustedAdapterBuildReleaseBindingV3;
    const std::string schema = activationError(ErrorCase::signatureRejected).rendered();
    const std::string rejected = activationError(ErrorCase::rollbackRejected).rendered();
    const State unenrolled = State::genesis(kEnrolledBuild, std::nullopt);
    const State legacy = State::genesis(kEnrolledBuild, legacyEnrollment());
    const State strict = State::genesis(kEnrolledBuild, strictEnrollment());

    // A state whose release floor is 5, so that target 5 sits on it.
    auto floored = [](TrustedAdapterBuildReleaseEnrollment e) {
        e.rollbackFloorSequence = 5;
        return State::genesis(kEnrolledBuild, e);
    };
    State legacyWithOlder = legacy;
    legacyWithOlder.activatedArtifacts[hexDigest('3')] = {kAdapterCode, 5};
    State strictWithOlder = strict;
    strictWithOlder.activatedArtifacts[hexDigest('3')] = {kAdapterCode, 5};
    State strictWithOlderIdentity = strictWithOlder;
    strictWithOlderIdentity.activatedArtifactIdentityDigests[hexDigest('3')] = hexDigest('4');

    auto second = [](Kind kind, std::uint64_t target, std::function<void(B2&)> change) {
        B2 binding = releaseBinding();
        change(binding);
        return signedTransition(kind, kEnrolledBuild, {kAdapterCode, target}, "second", binding);
    };
    auto current = [](Kind kind, std::uint64_t target, std::function<void(B3&)> change) {
        B3 binding = releaseBindingV3();
        change(binding);
        return signedTransition(kind, kEnrolledBuild, {kAdapterCode, target}, testUuid(3), std::nullopt, binding);
    };
    auto both = legacyBoundUpdate();
    both.releaseBindingV3 = releaseBindingV3();
    const auto none = unboundUpdate(7, 8, "none");
    const auto keep2 = [](B2&) {};
    const auto keep3 = [](B3&) {};

    struct Case {
        const char* name;
        TrustedAdapterBuildAuthorization authorization;
        State state;
        std::string verdict;
    };
    const std::vector<Case> cases{
        {"second schema under a legacy enrollment", second(Kind::update, 8, keep2), legacy, "valid"},
        {"current schema under a strict enrollment", current(Kind::update, 8, keep3), strict, "valid"},
        {"no enrollment", second(Kind::update, 8, keep2), unenrolled, schema},
        {"legacy enrollment, both bindings", both, legacy, schema},
        {"legacy enrollment, only a current binding", current(Kind::update, 8, keep3), legacy, schema},
        {"legacy enrollment, no binding", none, legacy, schema},
        {"strict enrollment, second-schema binding", second(Kind::update, 8, keep2), strict, schema},
        {"second schema: target artifact equal to the current one",
         second(Kind::update, 8, [](B2& b) { b.targetArtifactSHA256 = b.currentArtifactSHA256; }), legacy, rejected},
        {"current schema: target artifact equal to the current one",
         current(Kind::update, 8, [](B3& b) { b.targetArtifactSHA256 = b.currentArtifactSHA256; }), strict, rejected},
        {"second schema: signer epoch at the high-water mark",
         second(Kind::update, 8, [](B2& b) { b.signerAuthorityEpoch = 5; }), legacy, "valid"},
        {"second schema: signer epoch one below it", second(Kind::update, 8, [](B2& b) { b.signerAuthorityEpoch = 4; }),
         legacy, rejected},
        {"current schema: signer epoch one below it",
         current(Kind::update, 8, [](B3& b) { b.signerAuthorityEpoch = 4; }), strict, rejected},
        {"second schema: account guard above the enrollment's",
         second(Kind::update, 8, [](B2& b) { b.accountGuardVersion = 4; }), legacy, "valid"},
        {"current schema: account guard above the enrollment's",
         current(Kind::update, 8, [](B3& b) { b.accountGuardVersion = 4; }), strict, rejected},
        {"second schema: account guard below the enrollment's",
         second(Kind::update, 8, [](B2& b) { b.accountGuardVersion = 2; }), legacy, rejected},
        {"second schema: target on the rollback floor",
         second(Kind::update, 5, [](B2& b) { b.rollbackFloorSequence = 5; }), floored(legacyEnrollment()), "valid"},
        {"second schema: target one below the rollback floor",
         second(Kind::update, 4, [](B2& b) { b.rollbackFloorSequence = 5; }), floored(legacyEnrollment()), rejected},
        {"current schema: target one below the rollback floor",
         current(Kind::update, 4, [](B3& b) { b.rollbackFloorSequence = 5; }), floored(strictEnrollment()), rejected},
        {"second schema: update to an artifact never activated", second(Kind::update, 8, keep2), legacy, "valid"},
        {"second schema: rollback to an artifact never activated", second(Kind::rollback, 8, keep2), legacy, rejected},
        {"second schema: rollback to the recorded build", second(Kind::rollback, 5, keep2), legacyWithOlder, "valid"},
        {"second schema: rollback to the recorded code identity at another sequence", second(Kind::rollback, 6, keep2),
         legacyWithOlder, rejected},
        {"current schema: rollback whose identity digest was not recorded", current(Kind::rollback, 5, keep3),
         strictWithOlder, rejected},
        {"current schema: rollback to the recorded build and identity", current(Kind::rollback, 5, keep3),
         strictWithOlderIdentity, "valid"},
        {"current schema: prior coordinate not the active one",
         current(Kind::update, 8, [](B3& b) { b.priorProtectedCoordinateDigest = hexDigest('9'); }), strict, rejected},
        {"current schema: another keyring digest",
         current(Kind::update, 8, [](B3& b) { b.authorityKeyringDigest = hexDigest('1'); }), strict, rejected},
        {"current schema: schema version 5", current(Kind::update, 8, [](B3& b) { b.schemaVersion = 5; }), strict,
         rejected},
        {"current schema: signer key not an identifier", current(Kind::update, 8, [](B3& b) { b.signerKeyID.clear(); }),
         strict, TrustedUnifiedActivationError::invalidRequest("signerKeyID").rendered()},
    };
    for (const Case& c : cases) EXPECT_EQ(bindingVerdict(c.authorization, c.state), c.verdict) << c.name;
}

std::string stateVerdict(const State& state) {
    try {
        Checks::validateState(state, signerVerifier(), [] { return kStartTime; });
        return "valid";
    } catch (const TrustedUnifiedActivationError& error) {
        return error.rendered();
    }
}

// A legacy state: the enrolled code identity C at 7, the active build and
// the high-water mark as given, and the activation map as given.
State legacyStateWith(TrustedAdapterBuildIdentity active, std::uint64_t highWater,
                      std::map<std::string, std::uint64_t> activated) {
    State state = State::genesis(kEnrolledBuild, std::nullopt);
    state.active = std::move(active);
    state.highWater = highWater;
    state.activated = std::move(activated);
    return state;
}

TEST(TrustedSignedAdapterBuildChecks, ALegacyStateKeepsItsEnrolledCodeIdentityBetweenTheEnrolledSequenceAndHighWater) {
    const std::string legacy = TrustedUnifiedActivationError::corruptState("legacy adapter state").rendered();
    const std::string other = "com.vorne.orvel.other";
    State withEpoch = State::genesis(kEnrolledBuild, std::nullopt);
    withEpoch.signerAuthorityEpochHighWater = 1;
    struct Case {
        const char* name;
        State state;
        std::string verdict;
    };
    const std::vector<Case> cases{
        {"genesis", State::genesis(kEnrolledBuild, std::nullopt), "valid"},
        {"enrolled code identity updated and active", legacyStateWith({kAdapterCode, 9}, 9, {{kAdapterCode, 9}}),
         "valid"},
        {"enrolled code identity updated, another one active",
         legacyStateWith({other, 10}, 10, {{kAdapterCode, 9}, {other, 10}}), "valid"},
        {"enrolled code identity rolled back to", legacyStateWith({kAdapterCode, 7}, 9, {{kAdapterCode, 7}, {other, 9}}),
         "valid"},
        {"enrolled entry above the high-water mark", legacyStateWith({other, 9}, 9, {{kAdapterCode, 10}, {other, 9}}),
         legacy},
        {"enrolled entry below the enrolled sequence", legacyStateWith({other, 9}, 9, {{kAdapterCode, 6}, {other, 9}}),
         legacy},
        {"enrolled code identity active at another sequence than its entry",
         legacyStateWith({kAdapterCode, 9}, 9, {{kAdapterCode, 8}}), legacy},
        {"enrolled code identity missing", legacyStateWith({other, 9}, 9, {{other, 9}}), legacy},
        {"signer epoch mark without enrollment", withEpoch, legacy},
    };
    for (const Case& c : cases) EXPECT_EQ(stateVerdict(c.state), c.verdict) << c.name;
}

TEST(TrustedSignedAdapterBuildChecks, StateBoundsReleaseIdentitiesAndRecordsAreRefusedWithTheirTexts) {
    State shortHead = State::genesis(kEnrolledBuild, std::nullopt);
    shortHead.headHash.pop_back();
    State longHistory = seededLegacyState(0, 65);
    State unevenLog = seededLegacyState(2, 0);
    unevenLog.digests.erase(unevenLog.digests.begin());
    State strictMissingIdentity = State::genesis(kEnrolledBuild, strictEnrollment());
    strictMissingIdentity.activatedArtifacts[hexDigest('3')] = {kAdapterCode, 5};
    State v2WithIdentity = State::genesis(kEnrolledBuild, legacyEnrollment());
    v2WithIdentity.activeArtifactIdentitySHA256 = hexDigest('2');

    // An aborted record of a cancelled strict release, then changed.
    State cancelled = State::genesis(kEnrolledBuild, strictEnrollment());
    const auto authorization = strictUpdate(9);
    TrustedProtectedReleaseAuthorityOperationRecord record;
    record.authorization = authorization;
    record.authorizationDigest = authorization.digest();
    record.signedInstallerEnvelopeDigest = hexDigest('b');
    record.registryReleaseFenceResourceID = hexDigest('e');
    record.phase = TrustedProtectedReleaseAuthorityOperationRecord::Phase::aborted;
    record.abortedReceipt = minimalReceipt(TrustedAdapterBuildTransitionReceipt::Phase::aborted,
                                           authorization.operationID, 1);
    cancelled.revision = 1;
    cancelled.operations[authorization.operationID] = *record.abortedReceipt;
    cancelled.digests[authorization.operationID] = record.authorizationDigest;
    cancelled.protectedReleaseOperations[authorization.operationID] = record;
    State version2 = cancelled;
    version2.protectedReleaseOperations.begin()->second.version = 2;
    State misfiled = cancelled;
    misfiled.protectedReleaseOperations["another"] = record;

    struct Case {
        const char* name;
        State state;
        TrustedUnifiedActivationError expected;
    };
    using E = TrustedUnifiedActivationError;
    const std::vector<Case> cases{
        {"head of 63 characters", shortHead, E::corruptState("adapter state")},
        {"65 history authorizations", longHistory, E::corruptState("adapter state")},
        {"receipts and digests of different sizes", unevenLog, E::corruptState("adapter state")},
        {"identity map lacking an artifact", strictMissingIdentity, E::corruptState("adapter v3 release identity state")},
        {"identity digest under a non-strict enrollment", v2WithIdentity,
         E::corruptState("adapter v2 release identity state")},
        {"record of version 2", version2, E::corruptState("protected release operation record")},
        {"record under another key", misfiled, E::corruptState("protected release operation key")},
    };
    EXPECT_EQ(stateVerdict(cancelled), "valid");
    for (const Case& c : cases) EXPECT_EQ(stateVerdict(c.state), c.expected.rendered()) << c.name;
}

}  // namespace
}  // namespace orvel::adapter_build_test
