// The checks of the adapter-build authority as pure functions: the signed
// authorization check at its time and lifetime boundaries, the release
// enrollment check, both release binding checks, and the state check of a
// legacy state's activation map.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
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
    // Empty when the check accepted the authorization.
    std::optional<TrustedUnifiedActivationError> error;
    // Tells refusals apart that share one error: 0 means the authorization was turned down before
    // its signature was looked at, 1 that the signature itself was judged.
    int verifierCalls = 0;
};

// Wraps the verifier and the clock in lambdas, so a row controls the time and can see whether
// verification was reached. Outcome and count come back together, because a refusal must not lose
// the count.
CheckedAuthorization checkAuthorization(const TrustedAdapterBuildAuthorization& authorization, bool requireFresh,
                                        std::int64_t now) {
    CheckedAuthorization result;
    const auto verifier = signerVerifier();
    try {
        Checks::validateAuthorization(
            authorization, requireFresh,
            [&](std::string_view payload, platform::crypto::ByteView signature) {
                // Counts before delegating, so a call is recorded even if the verifier were to
                // throw.
                ++result.verifierCalls;
                return verifier(payload, signature);
            },
            [now] { return now; });
    } catch (const TrustedUnifiedActivationError& error) {
        // Keeps the error for the caller to compare. Exceptions of other types are not caught and
        // fail the test.
        result.error = error;
    }
    return result;
}

// An authorization with its times set and signed again.
TrustedAdapterBuildAuthorization timed(TrustedAdapterBuildAuthorization authorization, std::int64_t issued,
                                       std::int64_t lifetime) {
    // The authorization is a by-value copy, so callers can pass a shared one, as the schema 5 row
    // does, without changing it.
    authorization.issuedAtMilliseconds = issued;
    // Rows speak of lifetimes, while the authorization stores an end time: issued at t with a
    // lifetime of 900000, it expires at t + 900000. A lifetime of 0 makes both times equal.
    authorization.expiresAtMilliseconds = issued + lifetime;
    // Signing comes last so that the signature covers the new times. Rows that expect acceptance
    // depend on it.
    signAuthorization(authorization);
    return authorization;
}

// Rows come in pairs on both sides of a limit, one accepted and one a millisecond past it. The
// expected number of verifier calls shows that the time rules are settled before any signature
// work.
TEST(TrustedSignedAdapterBuildChecks, AuthorizationLifetimeFreshnessAndSignatureBoundaries) {
    // Most refusals here use this one error, so its text alone cannot tell an expired
    // authorization from a forged one; the call count does part of that work.
    const auto rejected = activationError(ErrorCase::signatureRejected);
    const std::int64_t t = kIssuedAt;
    struct Case {
        const char* name;
        TrustedAdapterBuildAuthorization authorization;
        // Turns on the comparison with the clock. Without it an expired authorization is still
        // accepted, while its lifetime and signature are checked as before.
        bool requireFresh;
        std::int64_t now;
        // Empty for rows that must be accepted.
        std::optional<TrustedUnifiedActivationError> expected;
        int verifierCalls;
    };
    auto sameBuild = unboundUpdate(7, 8, "same-build");
    // Source and target are now both release 7. It is signed again, so the signature is good and
    // the missing change of build is what gets it refused, before verification.
    sameBuild.target = sameBuild.from;
    signAuthorization(sameBuild);
    auto unsigned_ = unboundUpdate(7, 8, "unsigned");
    // An empty signature is refused without calling the verifier, unlike the forged one below,
    // which costs one call.
    unsigned_.signature.clear();
    auto forged = unboundUpdate(7, 8, "forged");
    // One flipped bit leaves a signature of the right length that does not match, so this row does
    // reach the verifier.
    forged.signature[0] ^= 1;
    auto upperStrict = strictUpdate();
    // The same digits in lower case would be an acceptable UUID. Strict operations take only the
    // lower-case form, which keeps one operation from having two spellings.
    upperStrict.operationID = "4F1C2A9E-0B7D-4E55-9A3C-1D2E3F405162";
    signAuthorization(upperStrict);
    // Without a binding the operation ID is an ordinary identifier, so the same upper-case text is
    // accepted. This shows that the UUID rule belongs to strict authorizations.
    auto upperPlain = unboundUpdate(7, 8, "4F1C2A9E-0B7D-4E55-9A3C-1D2E3F405162");
    // Both bindings: no signing payload, so the verifier is never reached;
    // an empty signature is refused before the payload is built.
    auto bothBindings = strictUpdate();
    // The old signature is deliberately left in place. It is not empty, so the check goes on to
    // the payload and reports the multiple bindings.
    bothBindings.releaseBinding = releaseBinding();
    auto bothUnsigned = bothBindings;
    // The two bindings are still there, but the expected error is now the rejected signature,
    // which fixes the order: empty signature first, then payload.
    bothUnsigned.signature.clear();
    // A current binding of another schema version still has the strict lifetime.
    auto schema5 = strictUpdate();
    // Signing is left to timed() in the table. With a lifetime of 900001 the row is refused under
    // the strict limit, although the unbound limit would allow it.
    schema5.releaseBindingV3->schemaVersion = 5;
    // Issued and expiring at the end of the time range, read by a clock near it.
    constexpr std::int64_t latest = std::numeric_limits<std::int64_t>::max();

    // The strict limit is 900000 ms, or 15 minutes; unbound and second-schema authorizations get
    // 86400000 ms, or 24 hours. With freshness required, an unbound issue time may lie up to
    // 300000 ms ahead of the clock and a strict one not at all. Expiry is inclusive: t + 1000
    // still passes and t + 1001 does not. In the last accepted row the clock is latest - 500, so
    // adding 300000 to it would overflow a signed 64-bit value; the comparison has to work without
    // that sum.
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
        {"both bindings", bothBindings, false, t,
         TrustedUnifiedActivationError::invalidRequest("multiple release binding schemas"), 0},
        {"both bindings, empty signature", bothUnsigned, false, t, rejected, 0},
        {"schema 5 binding one past the strict lifetime", timed(schema5, t, 900001), false, t, rejected, 0},
        {"issued at the end of time, fresh by a clock near it", timed(unboundUpdate(7, 8, "u"), latest - 1000, 1000),
         true, latest - 500, std::nullopt, 1},
        {"issued at the end of time, far ahead of the clock", timed(unboundUpdate(7, 8, "u"), latest - 1000, 1000),
         true, t, rejected, 0},
    };
    for (const Case& c : cases) {
        const CheckedAuthorization checked = checkAuthorization(c.authorization, c.requireFresh, c.now);
        // Compared first, so that a row expecting acceptance fails when an error appears, and the
        // other way round.
        EXPECT_EQ(checked.error.has_value(), c.expected.has_value()) << c.name;
        // Both optionals must be filled before they are dereferenced; a mismatch has already been
        // reported above.
        if (checked.error && c.expected) {
            EXPECT_EQ(checked.error->rendered(), c.expected->rendered()) << c.name;
        }
        // Checked for accepted rows too, where it must be 1: an authorization that passed without
        // its signature being verified would show up here.
        EXPECT_EQ(checked.verifierCalls, c.verifierCalls) << c.name;
    }
}

// The error for a bad identifier carries the name of its field. Besides the texts, the rows with
// two faults pin down the order in which the fields are read.
TEST(TrustedSignedAdapterBuildChecks, AuthorizationIdentifiersNameTheirField) {
    struct Case {
        const char* name;
        std::function<void(TrustedAdapterBuildAuthorization&)> change;
        std::string field;
    };
    // Each row after the first four breaks two rules: the earlier check names its field.
    const auto strict = [](TrustedAdapterBuildAuthorization& a) { a.releaseBindingV3 = releaseBindingV3(); };
    // Read together, the rows give this order: operation ID, its UUID form if strict, source
    // build, target build, nonce, and then the times.
    const std::vector<Case> cases{
        {"empty operation ID", [](auto& a) { a.operationID.clear(); }, "operationID"},
        {"slash in the source code identity", [](auto& a) { a.from.codeIdentity = "a/b"; }, "codeIdentity"},
        {"target release sequence 0", [](auto& a) { a.target.releaseSequence = 0; }, "releaseSequence"},
        {"backslash in the nonce", [](auto& a) { a.authorizationNonce = "a\\b"; }, "authorizationNonce"},
        {"strict, empty operation ID",
         [&](auto& a) {
             strict(a);
             // An empty ID is no UUID either. The expected field is the plain operationID, so
             // emptiness is tested before the UUID form.
             a.operationID.clear();
         },
         "operationID"},
        {"strict, operation ID not a UUID and empty nonce",
         [&](auto& a) {
             // The ID "identifiers" set in the loop is a valid identifier but not a UUID, so
             // attaching the binding already breaks a rule. The empty nonce is the second fault,
             // and it must not be the one reported.
             strict(a);
             a.authorizationNonce.clear();
         },
         "strict release operation UUID"},
        {"source release sequence 0 and empty target code identity",
         [](auto& a) {
             // The fault in the source lies in its second field and the fault in the target in its
             // first. Reporting releaseSequence shows that the source build is finished before the
             // target is begun.
             a.from.releaseSequence = 0;
             a.target.codeIdentity.clear();
         },
         "releaseSequence"},
        {"empty target code identity and empty nonce",
         [](auto& a) {
             // The target build comes before the nonce, so codeIdentity is named.
             a.target.codeIdentity.clear();
             a.authorizationNonce.clear();
         },
         "codeIdentity"},
        {"empty nonce and a negative issue time",
         [](auto& a) {
             // A negative issue time alone gives the rejected signature error. Naming the nonce
             // instead shows that identifiers are checked before times.
             a.authorizationNonce.clear();
             a.issuedAtMilliseconds = -1;
         },
         "authorizationNonce"},
    };
    for (const Case& c : cases) {
        // A fresh, valid authorization for each row, so changes do not add up.
        auto authorization = unboundUpdate(7, 8, "identifiers");
        c.change(authorization);
        // Freshness is off, so the clock value passed here plays no part in the result.
        const auto checked = checkAuthorization(authorization, false, kStartTime);
        // An assertion and not an expectation, because the next statement dereferences the error.
        ASSERT_TRUE(checked.error) << c.name;
        EXPECT_EQ(checked.error->rendered(), TrustedUnifiedActivationError::invalidRequest(c.field).rendered())
            << c.name;
        // A malformed identifier must be refused before any signature is verified.
        EXPECT_EQ(checked.verifierCalls, 0) << c.name;
    }
}

// The enrollment check's verdict: nothing, or the rendered error.
std::string enrollmentVerdict(const TrustedAdapterBuildReleaseEnrollment& enrollment) {
    try {
        // The enrollment is checked against a build, here release 7, which is the upper limit for
        // the rollback floor in the rows below.
        Checks::validateEnrollment(enrollment, kEnrolledBuild);
        return "valid";
    } catch (const TrustedUnifiedActivationError& error) {
        return error.rendered();
    }
}

// Refusals fall into three groups: a malformed identifier names its field, a value outside its
// range gives one common text, and a wrong combination of schema and strict fields gives another.
// The paired faults at the end show which group is tested first.
TEST(TrustedSignedAdapterBuildChecks, EnrollmentBoundariesAndSchemas) {
    using E = TrustedAdapterBuildReleaseEnrollment;
    struct Case {
        const char* name;
        E enrollment;
        // Applied to a copy of the row's enrollment in the loop. The rows that expect an
        // enrollment to pass as built use an empty change.
        std::function<void(E&)> change;
        std::string verdict;
    };
    const std::string range = TrustedUnifiedActivationError::invalidRequest("releaseEnrollment").rendered();
    const std::string schema = TrustedUnifiedActivationError::invalidRequest("releaseEnrollment schema").rendered();
    // The rollback floor must be at least 1 and at most the enrolled release: 7 passes, 0 and 8 do
    // not. Digests need 64 lower-case hexadecimal characters, so 63 or 65 characters and upper
    // case are refused. Where the same kind of fault sits in a strict field, such as an upper-case
    // artifact identity, the schema text is expected instead of the range text.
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
             // Schema 3 leads to the operator rollback error only if the strict fields are all
             // present. With the keyring digest gone the enrollment matches no known form, and the
             // schema text applies.
             e.releaseAuthorizationSchemaVersion = 3;
             e.authorityKeyringDigest.reset();
         },
         schema},
        {"schema 5", strictEnrollment(), [](E& e) { e.releaseAuthorizationSchemaVersion = 5; }, schema},
        {"strict root component \"..\"", strictEnrollment(), [](E& e) { e.rootComponent = ".."; }, schema},
        {"strict keyring version 0", strictEnrollment(), [](E& e) { e.authorityKeyringVersion = 0; }, schema},
        {"strict adapter code identity with a slash", strictEnrollment(),
         [](E& e) { e.enrollmentAdapterCodeIdentity = "a/b"; }, schema},
        {"account guard version 0", legacyEnrollment(), [](E& e) { e.accountGuardVersion = 0; }, range},
        {"protected store schema 3", legacyEnrollment(), [](E& e) { e.protectedStoreSchemaVersion = 3; }, range},
        {"empty account ID", legacyEnrollment(), [](E& e) { e.domain.accountID.clear(); },
         TrustedUnifiedActivationError::invalidRequest("accountID").rendered()},
        {"schema 4 without adapter code identity", strictEnrollment(),
         [](E& e) { e.enrollmentAdapterCodeIdentity.reset(); }, schema},
        {"strict artifact identity in upper case", strictEnrollment(),
         [](E& e) { e.artifactIdentitySHA256 = std::string(64, 'A'); }, schema},
        {"strict keyring digest of 63 characters", strictEnrollment(),
         [](E& e) { e.authorityKeyringDigest = std::string(63, '0'); }, schema},
        // Below schema 4 only the presence of the strict fields counts.
        {"schema 3 with every strict field malformed", strictEnrollment(),
         [](E& e) {
             // At schema 4 a keyring version of 0 or a root component of ".." is refused, as rows
             // above show. Here the same values change nothing, and the operator rollback error is
             // still the one expected.
             e.releaseAuthorizationSchemaVersion = 3;
             e.artifactIdentitySHA256 = "x";
             e.authorityKeyringVersion = 0;
             e.rootComponent = "..";
         },
         TrustedUnifiedActivationError::legacyReleaseAuthorityRequiresOperatorRollback(3).rendered()},
        // Two broken rules: the earlier step names the refusal.
        {"empty authority ID and an upper-case namespace", legacyEnrollment(),
         [](E& e) {
             // Both faults are in the domain. The authority ID is read before the namespace
             // digest, so its name is reported.
             e.domain.authorityID.clear();
             e.domain.namespaceDigest = std::string(64, 'D');
         },
         TrustedUnifiedActivationError::invalidRequest("authorityID").rendered()},
        {"upper-case namespace and an empty signer key", legacyEnrollment(),
         [](E& e) {
             // The domain as a whole comes before the signer key.
             e.domain.namespaceDigest = std::string(64, 'D');
             e.signerKeyID.clear();
         },
         TrustedUnifiedActivationError::invalidRequest("namespaceDigest").rendered()},
        {"empty signer key and protocol floor 3", legacyEnrollment(),
         [](E& e) {
             // The signer key, an identifier, comes before the numeric ranges; a protocol floor of
             // 3 alone would give the range text.
             e.signerKeyID.clear();
             e.protocolFloor = 3;
         },
         TrustedUnifiedActivationError::invalidRequest("signerKeyID").rendered()},
        {"protocol floor 3 and a legacy root component", legacyEnrollment(),
         [](E& e) {
             // A root component without the other strict fields would give the schema text. The
             // range text shows that the ranges are tested before the schema.
             e.protocolFloor = 3;
             e.rootComponent = "authority-root";
         },
         range},
    };
    // Copies the row, because the table is const and the change writes to the enrollment.
    for (Case c : cases) {
        c.change(c.enrollment);
        EXPECT_EQ(enrollmentVerdict(c.enrollment), c.verdict) << c.name;
    }
}

// Unlike the other two checks that read authorizations, this one gets no verifier and no clock. A
// rejected-signature verdict from it therefore speaks of the binding's schema and not of a failed
// verification.
std::string bindingVerdict(const TrustedAdapterBuildAuthorization& authorization, const State& state) {
    try {
        Checks::validateReleaseBinding(authorization, state);
        return "valid";
    } catch (const TrustedUnifiedActivationError& error) {
        return error.rendered();
    }
}

// An unenrolled, a legacy and a strict state are paired with bindings of both schemas. Almost
// every row changes one thing in a pair that is otherwise accepted; the first two rows prove that
// those pairs pass.
TEST(TrustedSignedAdapterBuildChecks, ReleaseBindingSchemasAndConsistencyBoundaries) {
    using B2 = TrustedAdapterBuildReleaseBinding;
    using B3 = TrustedAdapterBuildReleaseBindingV3;
    // A binding that does not fit the kind of enrollment is reported as a rejected signature,
    // while one that fits but contradicts the state is a rejected rollback. The two names below
    // keep these cases apart in the table.
    const std::string schema = activationError(ErrorCase::signatureRejected).rendered();
    const std::string rejected = activationError(ErrorCase::rollbackRejected).rendered();
    const State unenrolled = State::genesis(kEnrolledBuild, std::nullopt);
    const State legacy = State::genesis(kEnrolledBuild, legacyEnrollment());
    const State strict = State::genesis(kEnrolledBuild, strictEnrollment());

    // A state whose release floor is 5, so that target 5 sits on it.
    auto floored = [](TrustedAdapterBuildReleaseEnrollment e) {
        // Rows using this state set the binding's floor to 5 as well, since a binding whose floor
        // differs from the enrollment's is refused by itself. With both at 5, target release 5
        // passes and 4 is refused for lying below the floor.
        e.rollbackFloorSequence = 5;
        return State::genesis(kEnrolledBuild, e);
    };
    State legacyWithOlder = legacy;
    // Records release 5 as activated earlier, which gives a rollback something to return to. A
    // rollback to release 5 then passes, and one to release 6 under the same artifact does not,
    // because the recorded build has to match exactly.
    legacyWithOlder.activatedArtifacts[hexDigest('3')] = {kAdapterCode, 5};
    State strictWithOlder = strict;
    // The artifact is recorded without its identity digest on purpose. A strict rollback needs
    // both, so this state must refuse what the next one accepts.
    strictWithOlder.activatedArtifacts[hexDigest('3')] = {kAdapterCode, 5};
    State strictWithOlderIdentity = strictWithOlder;
    // Adds the missing identity. A rollback to release 5 is now valid, and one to release 6 is
    // still refused: a matching identity does not make up for another release number.
    strictWithOlderIdentity.activatedArtifactIdentityDigests[hexDigest('3')] = hexDigest('4');

    auto second = [](Kind kind, std::uint64_t target, std::function<void(B2&)> change) {
        // Starts from a complete, acceptable binding so that the change is the single difference.
        B2 binding = releaseBinding();
        change(binding);
        // The change is made before signing, so the authorization is consistent in itself and its
        // disagreement with the state is what gets tested. The source is always the enrolled
        // build.
        return signedTransition(kind, kEnrolledBuild, {kAdapterCode, target}, "second", binding);
    };
    auto current = [](Kind kind, std::uint64_t target, std::function<void(B3&)> change) {
        B3 binding = releaseBindingV3();
        change(binding);
        // A current-schema authorization uses a UUID as its operation ID, where the second schema
        // can do with "second". The empty optional leaves out the second-schema binding, since
        // having both is refused.
        return signedTransition(kind, kEnrolledBuild, {kAdapterCode, target}, testUuid(3), std::nullopt, binding);
    };
    // A signer epoch mark of 0, so only the positive-epoch rule refuses epoch 0.
    State legacyWithoutEpoch = legacy;
    // The usual mark is 5, and against it epoch 0 would be refused simply for being lower.
    legacyWithoutEpoch.signerAuthorityEpochHighWater = 0;
    // A strict state whose keyring digest is upper case in the enrollment too.
    State strictUpperKeyring = strict;
    // Binding and enrollment then hold the same upper-case digest. The comparison between them
    // succeeds, which leaves the form of the digest as the reason for refusal.
    strictUpperKeyring.releaseEnrollment->authorityKeyringDigest = std::string(64, 'A');
    const std::string namespaceForm = TrustedUnifiedActivationError::invalidRequest("namespaceDigest").rendered();
    auto both = legacyBoundUpdate();
    // The added binding is not signed. That does no harm, because this check does not look at
    // signatures and must refuse the pair for its schema.
    both.releaseBindingV3 = releaseBindingV3();
    const auto none = unboundUpdate(7, 8, "none");
    // Empty changes, for rows that want the binding as built and vary the state, the kind or the
    // target release instead.
    const auto keep2 = [](B2&) {};
    const auto keep3 = [](B3&) {};

    struct Case {
        const char* name;
        TrustedAdapterBuildAuthorization authorization;
        // Held by value, so the row has its own copy of whichever prepared state it names.
        State state;
        std::string verdict;
    };
    // The schemas differ on the account guard. With 3 in the enrollment, the second schema accepts
    // 4 and refuses 2, while the current one demands exactly 3. On the signer epoch they agree:
    // below the mark of 5 both refuse. An update may lead to an artifact not activated before, but
    // a rollback may not; it needs an artifact already recorded for that very build.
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
        // Each consistency rule of the second schema.
        {"second schema: current artifact not the active one",
         second(Kind::update, 8, [](B2& b) { b.currentArtifactSHA256 = hexDigest('5'); }), legacy, rejected},
        {"second schema: target protocol floor 3", second(Kind::update, 8, [](B2& b) { b.targetProtocolFloor = 3; }),
         legacy, rejected},
        {"second schema: current store schema 3",
         second(Kind::update, 8, [](B2& b) { b.currentProtectedStoreSchemaVersion = 3; }), legacy, rejected},
        {"second schema: another rollback floor", second(Kind::update, 8, [](B2& b) { b.rollbackFloorSequence = 2; }),
         legacy, rejected},
        {"second schema: another signer key", second(Kind::update, 8, [](B2& b) { b.signerKeyID = "other-signer"; }),
         legacy, rejected},
        {"second schema: signer epoch 0 over a mark of 0",
         second(Kind::update, 8, [](B2& b) { b.signerAuthorityEpoch = 0; }), legacyWithoutEpoch, rejected},
        {"second schema: forward digest in upper case",
         second(Kind::update, 8, [](B2& b) { b.forwardAuthorizationDigest = std::string(64, 'F'); }), legacy,
         rejected},
        {"second schema: prior coordinate equal to the target one",
         second(Kind::update, 8, [](B2& b) { b.targetProtectedCoordinateDigest = b.priorProtectedCoordinateDigest; }),
         legacy, rejected},
        // Each consistency rule of the current schema that the second lacks or words otherwise.
        {"current schema: another root component",
         current(Kind::update, 8, [](B3& b) { b.rootComponent = "other-root"; }), strict, rejected},
        {"current schema: another adapter code identity",
         current(Kind::update, 8, [](B3& b) { b.enrollmentAdapterCodeIdentity = "com.vorne.orvel.other"; }), strict,
         rejected},
        {"current schema: current identity not the active one",
         current(Kind::update, 8, [](B3& b) { b.currentArtifactIdentitySHA256 = hexDigest('6'); }), strict, rejected},
        {"current schema: target identity equal to the current one",
         current(Kind::update, 8, [](B3& b) { b.targetArtifactIdentitySHA256 = b.currentArtifactIdentitySHA256; }),
         strict, rejected},
        {"current schema: target protocol floor 3", current(Kind::update, 8, [](B3& b) { b.targetProtocolFloor = 3; }),
         strict, rejected},
        {"current schema: target store schema 3",
         current(Kind::update, 8, [](B3& b) { b.targetProtectedStoreSchemaVersion = 3; }), strict, rejected},
        {"current schema: account guard below the enrollment's",
         current(Kind::update, 8, [](B3& b) { b.accountGuardVersion = 2; }), strict, rejected},
        {"current schema: another keyring version",
         current(Kind::update, 8, [](B3& b) { b.authorityKeyringVersion = 2; }), strict, rejected},
        {"current schema: keyring digest in upper case, as the enrollment's",
         current(Kind::update, 8, [](B3& b) { b.authorityKeyringDigest = std::string(64, 'A'); }), strictUpperKeyring,
         rejected},
        {"current schema: transition receipt digest in upper case",
         current(Kind::update, 8, [](B3& b) { b.transitionReceiptDigest = std::string(64, 'A'); }), strict, rejected},
        {"current schema: prior coordinate equal to the target one",
         current(Kind::update, 8, [](B3& b) { b.targetProtectedCoordinateDigest = b.priorProtectedCoordinateDigest; }),
         strict, rejected},
        {"current schema: rollback to the recorded identity at another sequence", current(Kind::rollback, 6, keep3),
         strictWithOlderIdentity, rejected},
        // The schema is checked before the form, and the form before consistency.
        {"strict enrollment, second-schema binding of a malformed namespace",
         second(Kind::update, 8, [](B2& b) { b.domain.namespaceDigest = "x"; }), strict, schema},
        {"second schema: malformed namespace, so also another domain",
         second(Kind::update, 8, [](B2& b) { b.domain.namespaceDigest = "x"; }), legacy, namespaceForm},
        {"second schema: empty account ID and another signer key",
         second(Kind::update, 8,
                [](B2& b) {
                    // The other signer key alone would be a rejected rollback. The empty account
                    // ID is a fault of form, and form is checked first, so its field is named.
                    b.domain.accountID.clear();
                    b.signerKeyID = "other-signer";
                }),
         legacy, TrustedUnifiedActivationError::invalidRequest("accountID").rendered()},
        {"current schema: malformed namespace and schema version 5",
         current(Kind::update, 8,
                 [](B3& b) {
                     // The same order for the current schema: version 5 belongs to the consistency
                     // rules and would give a rejected rollback, yet the malformed namespace is
                     // reported.
                     b.domain.namespaceDigest = "x";
                     b.schemaVersion = 5;
                 }),
         strict, namespaceForm},
        {"current schema: empty checkout ID", current(Kind::update, 8, [](B3& b) { b.domain.checkoutID.clear(); }),
         strict, TrustedUnifiedActivationError::invalidRequest("checkoutID").rendered()},
    };
    // Neither argument is changed by the check, so the rows can be used directly without copying.
    for (const Case& c : cases) EXPECT_EQ(bindingVerdict(c.authorization, c.state), c.verdict) << c.name;
}

// Reduces the state check to one string, as the helpers above do for enrollments and bindings. The
// texts matter as much as the refusal, because they tell which group of rules was violated.
std::string stateVerdict(const State& state) {
    try {
        // Stored authorizations are verified again, hence the verifier. The check takes a clock
        // too, but the long expired history row shows that age does not make a stored
        // authorization invalid.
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
    // Genesis supplies the head, the empty logs and the enrolled build at release 7. The absence
    // of a release enrollment selects the legacy rules under test.
    State state = State::genesis(kEnrolledBuild, std::nullopt);
    // The active build is not added to the map here. Callers have to list it among the activated
    // entries themselves if the state is meant to be valid.
    state.active = std::move(active);
    state.highWater = highWater;
    state.activated = std::move(activated);
    return state;
}

// A legacy state has no artifact records, so its activation map is the evidence of what ran. The
// rows test that the enrolled code identity stays in that map with a plausible release number,
// whichever build is active.
TEST(TrustedSignedAdapterBuildChecks, ALegacyStateKeepsItsEnrolledCodeIdentityBetweenTheEnrolledSequenceAndHighWater) {
    const std::string legacy = TrustedUnifiedActivationError::corruptState("legacy adapter state").rendered();
    const std::string other = "com.vorne.orvel.other";
    State withEpoch = State::genesis(kEnrolledBuild, std::nullopt);
    // One field away from the valid genesis row, so the epoch mark is the sole reason for the
    // refusal.
    withEpoch.signerAuthorityEpochHighWater = 1;
    struct Case {
        const char* name;
        State state;
        std::string verdict;
    };
    // In the rollback row the active build is back at 7 while the mark stays at 9, held there by
    // the other code identity: the mark records the highest release reached, not the current one.
    // The row without the enrolled code identity is consistent otherwise, with release 9 active,
    // listed and equal to the mark, and is still refused.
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
    // The table is const and the check takes the state by const reference, so the rows do not
    // influence one another.
    for (const Case& c : cases) EXPECT_EQ(stateVerdict(c.state), c.verdict) << c.name;
}

// Covers a state from the outside in: bounds and identities, release artifacts, strict identity
// digests, the operation log, stored authorizations and finally protected release records. Where a
// row breaks two rules, its text shows which comes first.
TEST(TrustedSignedAdapterBuildChecks, StateBoundsReleaseIdentitiesAndRecordsAreRefusedWithTheirTexts) {
    State shortHead = State::genesis(kEnrolledBuild, std::nullopt);
    // Leaves 63 characters of a 64-character head hash.
    shortHead.headHash.pop_back();
    State longHistory = seededLegacyState(0, 65);
    State unevenLog = seededLegacyState(2, 0);
    // Erasing the first entry requires a non-empty map, which the two seeded receipts provide. One
    // digest then stands against two receipts.
    unevenLog.digests.erase(unevenLog.digests.begin());
    State strictMissingIdentity = State::genesis(kEnrolledBuild, strictEnrollment());
    // Release 5 is recorded under artifact '3', but no identity digest is filed for it. In a
    // legacy state the same entry would need none.
    strictMissingIdentity.activatedArtifacts[hexDigest('3')] = {kAdapterCode, 5};
    State v2WithIdentity = State::genesis(kEnrolledBuild, legacyEnrollment());
    // The value is a well-formed digest, so the refusal is about its presence in a non-strict
    // state and not about its form.
    v2WithIdentity.activeArtifactIdentitySHA256 = hexDigest('2');

    // An aborted record of a cancelled strict release, then changed.
    State cancelled = State::genesis(kEnrolledBuild, strictEnrollment());
    const auto authorization = strictUpdate(9);
    // The record is assembled by hand instead of through the authority, so that single parts can
    // be bent below. An aborted record carries an aborted receipt and neither a pending nor an
    // activated one.
    TrustedProtectedReleaseAuthorityOperationRecord record;
    record.authorization = authorization;
    record.authorizationDigest = authorization.digest();
    record.signedInstallerEnvelopeDigest = hexDigest('b');
    record.registryReleaseFenceResourceID = hexDigest('e');
    record.phase = TrustedProtectedReleaseAuthorityOperationRecord::Phase::aborted;
    record.abortedReceipt = minimalReceipt(TrustedAdapterBuildTransitionReceipt::Phase::aborted,
                                           authorization.operationID, 1);
    // Must not be lower than the revision 1 given to the receipt above; a row further down shows
    // that such a receipt makes the state corrupt.
    cancelled.revision = 1;
    // The check compares the record with the general operation log, so the same receipt and the
    // same digest are entered there under the record's operation ID.
    cancelled.operations[authorization.operationID] = *record.abortedReceipt;
    cancelled.digests[authorization.operationID] = record.authorizationDigest;
    cancelled.protectedReleaseOperations[authorization.operationID] = record;
    State version2 = cancelled;
    // The map holds a single record at this point, so the first entry is the one meant.
    version2.protectedReleaseOperations.begin()->second.version = 2;
    State misfiled = cancelled;
    // The added record has its operation logged properly, since it is the same operation. That
    // leaves the mismatch between key and operation ID to be refused, with a text of its own.
    misfiled.protectedReleaseOperations["another"] = record;

    // Every further row changes one field of a genesis state or a seeded one.
    using Change = std::function<void(State&)>;
    // Takes a copy, changes it and hands it back, which lets a row be written as one expression on
    // a shared const base.
    const auto changed = [](State state, const Change& change) {
        change(state);
        return state;
    };
    const State unenrolled = State::genesis(kEnrolledBuild, std::nullopt);
    const State legacy = State::genesis(kEnrolledBuild, legacyEnrollment());
    const State strict = State::genesis(kEnrolledBuild, strictEnrollment());
    const State twoReceipts = seededLegacyState(2, 0);
    // Computes the digest at the time of the call. An authorization that is altered first, such as
    // the forged one, thus gets the digest of its altered form.
    const auto pendingOf = [](const TrustedAdapterBuildAuthorization& a) {
        return TrustedPendingBuildAuthorization{a, a.digest()};
    };
    const auto update8 = unboundUpdate(7, 8, "update-8");
    auto forged8 = update8;
    // The first byte exists, as the authorization was signed. After the flip the content is still
    // well formed and only the verification can fail.
    forged8.signature[0] ^= 1;
    // Issued and expired long before the clock: a stored authorization is not checked for freshness.
    auto longExpired = unboundUpdate(7, 8, "long-expired");
    // The lifetime is 1000 ms, well inside the limit, so the age of the authorization is the one
    // unusual thing about it.
    longExpired.issuedAtMilliseconds = 0;
    longExpired.expiresAtMilliseconds = 1000;
    signAuthorization(longExpired);
    State expiredHistory = unenrolled;
    // The base is copied first because the unenrolled state is used by many later rows.
    expiredHistory.history.push_back(longExpired);

    // 62 letters and one two-byte letter: 64 bytes, 63 characters; one letter
    // more is 64 characters in 65 bytes.
    const std::string twoByteLetter = "\xc3\xa9";
    // Each row here has a close counterpart among the refusals: the record of version 2, 513
    // receipts, the 64-byte head of 63 characters, the forged history entry and the pending entry
    // with another digest. Together they show that the refusals are not broader than intended.
    const std::vector<std::pair<const char*, State>> valid{
        {"an aborted protected release", cancelled},
        {"512 receipts", seededLegacyState(512, 0)},
        {"a head of 64 characters, not all of one byte",
         changed(unenrolled, [&](State& s) { s.headHash = std::string(63, 'a') + twoByteLetter; })},
        {"a long expired history authorization", expiredHistory},
        {"an unbound pending authorization", changed(unenrolled, [&](State& s) { s.pending = pendingOf(update8); })},
    };
    // A refused state prints the rendered error in place of "valid", so the failure message
    // already says which rule was hit.
    for (const auto& [name, state] : valid) EXPECT_EQ(stateVerdict(state), "valid") << name;

    struct Case {
        const char* name;
        State state;
        TrustedUnifiedActivationError expected;
    };
    using E = TrustedUnifiedActivationError;
    // The high-water row sets the mark to 6 under active release 7, and the epoch row sets the
    // mark to 4 under an enrollment at 5; a mark may not fall below what it is meant to cover. The
    // row for another build records artifact '1', the active one, for release 8 while release 7 is
    // active. A head of 64 bytes of 0xff has the right byte count but cannot be read as UTF-8
    // characters.
    const std::vector<Case> cases{
        {"head of 63 characters", shortHead, E::corruptState("adapter state")},
        {"head of 64 bytes, 63 characters",
         changed(unenrolled, [&](State& s) { s.headHash = std::string(62, 'a') + twoByteLetter; }),
         E::corruptState("adapter state")},
        {"head of 64 bytes that are not UTF-8", changed(unenrolled, [](State& s) { s.headHash = std::string(64, '\xff'); }),
         E::corruptState("adapter state")},
        {"empty enrolled code identity", changed(unenrolled, [](State& s) { s.enrollment.codeIdentity.clear(); }),
         E::invalidRequest("codeIdentity")},
        {"enrolled release 0 before an empty active code identity",
         changed(unenrolled,
                 [](State& s) {
                     // An empty code identity is named by its own field, codeIdentity. The text
                     // expected here is releaseSequence, which can only come from the enrolled
                     // build, so that one is read first.
                     s.enrollment.releaseSequence = 0;
                     s.active.codeIdentity.clear();
                 }),
         E::invalidRequest("releaseSequence")},
        {"active release 0", changed(unenrolled, [](State& s) { s.active.releaseSequence = 0; }),
         E::invalidRequest("releaseSequence")},
        {"negative revision", changed(unenrolled, [](State& s) { s.revision = -1; }), E::corruptState("adapter state")},
        {"high-water mark below the active release", changed(unenrolled, [](State& s) { s.highWater = 6; }),
         E::corruptState("adapter state")},
        {"513 receipts", seededLegacyState(513, 0), E::corruptState("adapter state")},
        {"short head before a legacy epoch mark",
         changed(unenrolled,
                 [](State& s) {
                     // Breaks a general bound and a legacy rule together. The general text is the
                     // one expected.
                     s.headHash.pop_back();
                     s.signerAuthorityEpochHighWater = 1;
                 }),
         E::corruptState("adapter state")},
        {"stored enrollment out of range",
         changed(legacy, [](State& s) { s.releaseEnrollment->accountGuardVersion = 0; }),
         E::invalidRequest("releaseEnrollment")},
        {"no active artifact", changed(legacy, [](State& s) { s.activeArtifactSHA256.reset(); }),
         E::corruptState("adapter release state")},
        {"active coordinate in upper case",
         changed(legacy, [](State& s) { s.activeProtectedCoordinateDigest = std::string(64, 'C'); }),
         E::corruptState("adapter release state")},
        {"epoch mark below the enrollment's", changed(legacy, [](State& s) { s.signerAuthorityEpochHighWater = 4; }),
         E::corruptState("adapter release state")},
        {"active artifact recorded for another build",
         changed(legacy, [](State& s) { s.activatedArtifacts[hexDigest('1')] = {kAdapterCode, 8}; }),
         E::corruptState("adapter release state")},
        {"activated artifact key in upper case",
         changed(legacy, [](State& s) { s.activatedArtifacts[std::string(64, 'A')] = {kAdapterCode, 5}; }),
         E::corruptState("activated release artifact")},
        {"activated artifact of an empty code identity",
         changed(legacy, [](State& s) { s.activatedArtifacts[hexDigest('3')] = {"", 5}; }),
         E::invalidRequest("codeIdentity")},
        {"activated artifact at release 0",
         changed(legacy, [](State& s) { s.activatedArtifacts[hexDigest('3')] = {kAdapterCode, 0}; }),
         E::invalidRequest("releaseSequence")},
        {"strict state without active identity", changed(strict, [](State& s) { s.activeArtifactIdentitySHA256.reset(); }),
         E::corruptState("adapter v3 release identity state")},
        {"active identity not the one recorded for the active artifact",
         changed(strict, [](State& s) { s.activeArtifactIdentitySHA256 = hexDigest('6'); }),
         E::corruptState("adapter v3 release identity state")},
        {"identity digest of an artifact never activated",
         changed(strict,
                 [](State& s) {
                     // Without this artifact the added identity would also make the maps differ in
                     // size, and that has a different text. Adding one to both sides isolates the
                     // unknown key '5'.
                     s.activatedArtifacts[hexDigest('3')] = {kAdapterCode, 5};
                     s.activatedArtifactIdentityDigests[hexDigest('5')] = hexDigest('6');
                 }),
         E::corruptState("activated v3 release identity")},
        {"malformed identity digest",
         changed(strict,
                 [](State& s) {
                     // Artifact '3' has its identity entry, so the maps match; the entry's value
                     // is what fails.
                     s.activatedArtifacts[hexDigest('3')] = {kAdapterCode, 5};
                     s.activatedArtifactIdentityDigests[hexDigest('3')] = "X";
                 }),
         E::corruptState("activated v3 release identity")},
        {"receipt under another key",
         changed(twoReceipts,
                 [](State& s) {
                     // The log stays complete after the move, with two receipts and two digests
                     // under the same two keys. Moving the receipt alone would instead test the
                     // case of the next row.
                     s.operations["elsewhere"] = s.operations.at("seeded-1");
                     s.operations.erase("seeded-1");
                     s.digests["elsewhere"] = s.digests.at("seeded-1");
                     s.digests.erase("seeded-1");
                 }),
         E::corruptState("adapter operation")},
        {"digest under another key than its receipt",
         changed(twoReceipts,
                 [](State& s) {
                     // Copying before erasing keeps the digest's value, so the right digest is
                     // merely filed where its receipt cannot find it.
                     s.digests["elsewhere"] = s.digests.at("seeded-2");
                     s.digests.erase("seeded-2");
                 }),
         E::corruptState("adapter operation")},
        {"receipt of revision 0", changed(twoReceipts, [](State& s) { s.operations.at("seeded-1").revision = 0; }),
         E::corruptState("adapter operation")},
        {"receipt above the state's revision", changed(twoReceipts, [](State& s) { s.revision = 1; }),
         E::corruptState("adapter operation")},
        {"forged history authorization", changed(unenrolled, [&](State& s) { s.history.push_back(forged8); }),
         activationError(ErrorCase::signatureRejected)},
        {"pending from another build than the active one",
         changed(unenrolled, [&](State& s) { s.pending = pendingOf(unboundUpdate(6, 8, "from-6")); }),
         E::corruptState("pending transition")},
        {"pending under another digest",
         changed(unenrolled,
                 [&](State& s) {
                     // The authorization starts from active release 7 and is properly signed; the
                     // same entry without the next statement is in the accepted table.
                     s.pending = pendingOf(update8);
                     s.pending->digest = hexDigest('a');
                 }),
         E::corruptState("pending transition")},
        {"forged pending authorization under another digest",
         changed(unenrolled,
                 [&](State& s) {
                     // Shows which refusal wins when a stored authorization is both forged and
                     // misfiled: the signature error, as for a forged history entry.
                     s.pending = pendingOf(forged8);
                     s.pending->digest = hexDigest('a');
                 }),
         activationError(ErrorCase::signatureRejected)},
        {"unbound pending authorization under an enrollment",
         changed(legacy, [&](State& s) { s.pending = pendingOf(update8); }),
         activationError(ErrorCase::signatureRejected)},
        {"65 history authorizations", longHistory, E::corruptState("adapter state")},
        {"receipts and digests of different sizes", unevenLog, E::corruptState("adapter state")},
        {"identity map lacking an artifact", strictMissingIdentity, E::corruptState("adapter v3 release identity state")},
        {"identity digest under a non-strict enrollment", v2WithIdentity,
         E::corruptState("adapter v2 release identity state")},
        {"record of version 2", version2, E::corruptState("protected release operation record")},
        {"record under another key", misfiled, E::corruptState("protected release operation key")},
    };
    // Compares rendered texts, so the wording and the kind of error both have to match.
    for (const Case& c : cases) EXPECT_EQ(stateVerdict(c.state), c.expected.rendered()) << c.name;
}

// The states a strict root holds with a protected release staged, activated
// and cancelled, as its own operations stored them.
struct ProtectedReleaseStates {
    // The states come from the authority itself, so they contain what its operations store,
    // including links between record, receipts and digests that would be easy to get wrong by
    // hand.
    ProtectedReleaseStates() {
        AdapterBuildRoot root;
        const auto authority = root.open(strictEnrollment());
        // Staging stores a pending record, a pending receipt and the pending authorization; rows
        // below remove or change these one at a time.
        authority->stageProtectedRelease(release, fence.installerEnvelopeDigest, fence.resourceID, vouching(true));
        pending = root.stored();
        // Uses the envelope digest the release was staged with. Activation fills in the command
        // digest, the execution binding and the activated receipt that the rows of that phase
        // alter.
        authority->activateProtectedRelease(release.operationID, activationID,
                                            strictExecutionBinding(release, fence.installerEnvelopeDigest),
                                            vouching(true));
        activated = root.stored();
        const auto next = fenceFor(cancelled.operationID);
        // The second release has its own fence, derived from its own operation ID. It is cancelled
        // without having been staged, so its record goes straight to the aborted phase and holds
        // no pending receipt.
        authority->cancelUnstagedProtectedRelease(cancelled, next.installerEnvelopeDigest, next.resourceID);
        aborted = root.stored();
    }
    TrustedAdapterBuildAuthorization release = strictUpdate(1);
    // Reads the release above it, so the order of these two members must not be swapped.
    ProtectedReleaseFence fence = fenceFor(release.operationID);
    std::string activationID = testUuid(2);
    // Goes from release 8 to release 9, following the release activated before it in the
    // constructor.
    TrustedAdapterBuildAuthorization cancelled =
        strictStep(Kind::update, {kAdapterCode, 8}, {kAdapterCode, 9}, '3', '5', '8', '9', 3);
    State pending;
    State activated;
    State aborted;
};

// One valid snapshot per phase is damaged in one place per row, apart from the rows that need two
// changes to reach the rule they test. The expected text names the phase, or the common rules if
// those refuse first.
TEST(TrustedSignedAdapterBuildChecks, ProtectedReleaseRecordsAreRefusedWithTheTextOfTheirPhase) {
    const ProtectedReleaseStates states;
    using Record = TrustedProtectedReleaseAuthorityOperationRecord;
    using ReceiptPhase = TrustedAdapterBuildTransitionReceipt::Phase;
    const std::string common = "protected release operation record";
    const std::string pendingText = "protected release pending operation record";
    const std::string activatedText = "protected release activated operation record";
    const std::string abortedText = "protected release aborted operation record";
    const std::string released = states.release.operationID;
    const std::string cancelledID = states.cancelled.operationID;
    // The loop uses pointers to avoid copying the states. It establishes that they are valid
    // before the rows change them.
    for (const State* state : {&states.pending, &states.activated, &states.aborted}) {
        EXPECT_EQ(stateVerdict(*state), "valid");
    }
    struct Case {
        const char* name;
        const State& state;
        // The pending and activated rows look up the first release, the aborted rows the cancelled
        // one. The aborted snapshot was taken from the same root, so choosing the record by its ID
        // is necessary.
        std::string operationID;
        std::function<void(State&, Record&)> change;
        // The bare text without the corrupt-state wrapping, which the loop adds.
        std::string text;
    };
    // Receipts are compared with the ones in the operation log: changing authorityReceiptHash in
    // the record alone leaves a well-formed receipt that is no longer the stored one. The row
    // without a pending authorization changes the state and not the record, since a pending record
    // needs both. A receipt of a foreign phase is refused even though it sits in the right field.
    const std::vector<Case> cases{
        {"version 2 and an execution binding while pending", states.pending, released,
         [](State&, Record& r) {
             // With only the binding added, the pending rules would refuse. The version is a
             // common rule and is tested earlier, so its text is expected.
             r.version = 2;
             r.executionBinding = executionBinding(r.authorizationDigest);
         },
         common},
        {"no pending receipt", states.pending, released, [](State&, Record& r) { r.pendingReceipt.reset(); }, common},
        {"pending receipt of another operation", states.pending, released,
         [](State&, Record& r) { r.pendingReceipt->operationID = "another"; }, common},
        {"authorization digest of another authorization", states.pending, released,
         [](State&, Record& r) { r.authorizationDigest = hexDigest('a'); }, common},
        {"installer envelope digest in upper case", states.pending, released,
         [](State&, Record& r) { r.signedInstallerEnvelopeDigest = std::string(64, 'B'); }, common},
        {"fence resource ID of 63 characters", states.pending, released,
         [](State&, Record& r) { r.registryReleaseFenceResourceID.pop_back(); }, common},
        {"pending receipt not the stored one", states.pending, released,
         [](State&, Record& r) { r.pendingReceipt->authorityReceiptHash = hexDigest('0'); }, pendingText},
        {"pending receipt of phase activated", states.pending, released,
         [](State&, Record& r) { r.pendingReceipt->phase = ReceiptPhase::activated; }, pendingText},
        {"no pending authorization in the state", states.pending, released,
         [](State& s, Record&) { s.pending.reset(); }, pendingText},
        {"an execution binding while pending", states.pending, released,
         [](State&, Record& r) { r.executionBinding = executionBinding(r.authorizationDigest); }, pendingText},
        {"no activation command digest", states.activated, released,
         [](State&, Record& r) { r.activationCommandDigest.reset(); }, activatedText},
        {"command digest, also stored, over another activation operation ID", states.activated, released,
         [&](State& s, Record& r) {
             // A digest of the right shape over the wrong activation ID. A check that merely
             // compared the record with the stored digest would accept it, so the row requires the
             // digest to be rebuilt from its parts.
             r.activationCommandDigest =
                 sha256Hex("activate:" + released + ":" + testUuid(7) + ":" + r.executionBinding->executionReceiptDigest());
             // Overwrites the stored digest as well, to keep record and log in agreement. at()
             // relies on activation having filed an entry under this ID and throws if it did not.
             s.digests.at(states.activationID) = *r.activationCommandDigest;
         },
         activatedText},
        {"an aborted receipt beside the activated one", states.activated, released,
         [](State&, Record& r) { r.abortedReceipt = r.activatedReceipt; }, activatedText},
        {"execution binding not the one its receipt names", states.activated, released,
         [](State&, Record& r) { r.executionBinding->installerEvidenceDigest = hexDigest('0'); }, activatedText},
        {"activated receipt not the stored one", states.activated, released,
         [](State&, Record& r) { r.activatedReceipt->authorityReceiptHash = hexDigest('0'); }, activatedText},
        {"activated receipt of phase pending", states.activated, released,
         [](State&, Record& r) { r.activatedReceipt->phase = ReceiptPhase::pending; }, activatedText},
        {"a pending receipt beside the aborted one", states.aborted, cancelledID,
         [](State&, Record& r) { r.pendingReceipt = r.abortedReceipt; }, abortedText},
        {"no aborted receipt", states.aborted, cancelledID, [](State&, Record& r) { r.abortedReceipt.reset(); },
         abortedText},
        {"aborted receipt not the stored one", states.aborted, cancelledID,
         [](State&, Record& r) { r.abortedReceipt->authorityReceiptHash = hexDigest('0'); }, abortedText},
        {"aborted receipt of phase pending", states.aborted, cancelledID,
         [](State&, Record& r) { r.abortedReceipt->phase = ReceiptPhase::pending; }, abortedText},
    };
    for (const Case& c : cases) {
        State state = c.state;
        // Must be a reference into the local copy: a copied record would take the change and leave
        // the checked state intact, and the row would then report "valid".
        Record& record = state.protectedReleaseOperations.at(c.operationID);
        // The state is passed along with a reference to one of its own records, so a change must
        // not erase that record from the map before using it.
        c.change(state, record);
        EXPECT_EQ(stateVerdict(state), TrustedUnifiedActivationError::corruptState(c.text).rendered()) << c.name;
    }
}

}  // namespace
}  // namespace orvel::adapter_build_test
