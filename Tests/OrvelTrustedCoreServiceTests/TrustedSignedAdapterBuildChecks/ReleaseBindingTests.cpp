// Both release binding checks of the adapter-build authority, as a pure
// function: their schemas and consistency boundaries.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreServiceTests/AdapterBuildAuthorityTestSupport.hpp"

namespace orvel::adapter_build_test {
namespace {

using Checks = TrustedAdapterBuildAuthorityChecks;
using State = TrustedAdapterBuildState;

// Reduces the check to one string, either valid or the text of the refusal, so that rows with
// different kinds of outcome fit in one table.
std::string bindingVerdict(const TrustedAdapterBuildAuthorization& authorization, const State& state) {
    try {
        // The check receives neither a verifier nor a clock, so the verdict depends only on the
        // authorization and the state given here.
        Checks::validateReleaseBinding(authorization, state);
        return "valid";
    } catch (const TrustedUnifiedActivationError& error) {
        return error.rendered();
    }
}

// The enrollment in the state decides which binding is acceptable: a legacy enrollment needs the
// second schema alone, a strict one the current schema. Only then are the binding's values
// compared with the state.
TEST(TrustedSignedAdapterBuildChecks, ReleaseBindingSchemasAndConsistencyBoundaries) {
    using B2 = TrustedAdapterBuildReleaseBinding;
    using B3 = TrustedAdapterBuildReleaseBindingV3;
    // Expected when the kind of binding does not suit the enrollment, including when there is no
    // enrollment or no binding.
    const std::string schema = activationError(ErrorCase::signatureRejected).rendered();
    // Expected when a well-formed binding of the right kind disagrees with the state. Many rules
    // share this text, so a row should break only the rule it names, or it could pass for another
    // reason.
    const std::string rejected = activationError(ErrorCase::rollbackRejected).rendered();
    // Without an enrollment there is nothing to hold a binding against, so even a well-formed one
    // is refused.
    const State unenrolled = State::genesis(kEnrolledBuild, std::nullopt);
    const State legacy = State::genesis(kEnrolledBuild, legacyEnrollment());
    const State strict = State::genesis(kEnrolledBuild, strictEnrollment());

    // A state whose release floor is 5, so that target 5 sits on it.
    auto floored = [](TrustedAdapterBuildReleaseEnrollment e) {
        // Rows that use this state also set the binding's floor to 5, because a binding whose
        // floor differs from the enrollment's is refused for that alone. Target 5 then passes and
        // target 4 is refused.
        e.rollbackFloorSequence = 5;
        return State::genesis(kEnrolledBuild, e);
    };
    State legacyWithOlder = legacy;
    // Records an earlier build under its artifact digest, as code identity and release sequence. A
    // rollback must match both: sequence 5 is accepted, while 6 with the same code identity is
    // refused.
    legacyWithOlder.activatedArtifacts[hexDigest('3')] = {kAdapterCode, 5};
    State strictWithOlder = strict;
    strictWithOlder.activatedArtifacts[hexDigest('3')] = {kAdapterCode, 5};
    State strictWithOlderIdentity = strictWithOlder;
    // A strict rollback also needs the identity digest recorded under the same artifact digest.
    // The two strict states differ in this entry only, and only the one that has it accepts the
    // rollback to sequence 5.
    strictWithOlderIdentity.activatedArtifactIdentityDigests[hexDigest('3')] = hexDigest('4');

    // Builds a second-schema transition from the enrolled build to the given sequence. Taking kind
    // and target as arguments lets the same binding serve as an update or a rollback.
    auto second = [](Kind kind, std::uint64_t target, std::function<void(B2&)> change) {
        B2 binding = releaseBinding();
        // The change has to be made before signedTransition receives the binding, so the
        // authorization is created with the altered values.
        change(binding);
        return signedTransition(kind, kEnrolledBuild, {kAdapterCode, target}, "second", binding);
    };
    // The counterpart for the current schema. It leaves the second-schema slot empty, since an
    // authorization carrying both bindings is refused, and uses a UUID as operation ID, as strict
    // authorizations require.
    auto current = [](Kind kind, std::uint64_t target, std::function<void(B3&)> change) {
        B3 binding = releaseBindingV3();
        change(binding);
        return signedTransition(kind, kEnrolledBuild, {kAdapterCode, target}, testUuid(3), std::nullopt, binding);
    };
    // A signer epoch mark of 0, so only the positive-epoch rule refuses epoch 0.
    State legacyWithoutEpoch = legacy;
    legacyWithoutEpoch.signerAuthorityEpochHighWater = 0;
    // A strict state whose keyring digest is upper case in the enrollment too.
    State strictUpperKeyring = strict;
    // Set on the finished state so that it equals the binding in its row. The comparison of the
    // two digests then holds, and only the rule on lower-case form can refuse.
    strictUpperKeyring.releaseEnrollment->authorityKeyringDigest = std::string(64, 'A');
    const std::string namespaceForm = TrustedUnifiedActivationError::invalidRequest("namespaceDigest").rendered();
    auto both = legacyBoundUpdate();
    // Not signed again after the second binding is added, which does not matter because this check
    // is given no verifier.
    both.releaseBindingV3 = releaseBindingV3();
    const auto none = unboundUpdate(7, 8, "none");
    // Leaves the binding as built, for rows where kind, target or state alone decides the verdict.
    const auto keep2 = [](B2&) {};
    const auto keep3 = [](B3&) {};

    struct Case {
        const char* name;
        // Already complete when the table is built: the change lambdas ran inside second and
        // current, so the loop has nothing left to modify.
        TrustedAdapterBuildAuthorization authorization;
        State state;
        std::string verdict;
    };
    // The two schemas differ on the account guard. The enrollment's version is 3: the second
    // schema accepts 4 and refuses 2, while the current one refuses both. The signer epoch is
    // compared with a mark of 5, so 5 passes and 4 is refused. Updates may go to an artifact that
    // was never activated, rollbacks may not.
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
                    b.domain.accountID.clear();
                    // A well-formed key that merely differs from the enrolled one, so alone it
                    // gives the rollback refusal. The malformed account ID is found first and
                    // named instead.
                    b.signerKeyID = "other-signer";
                }),
         legacy, TrustedUnifiedActivationError::invalidRequest("accountID").rendered()},
        {"current schema: malformed namespace and schema version 5",
         current(Kind::update, 8,
                 [](B3& b) {
                     b.domain.namespaceDigest = "x";
                     // A wrong version number inside a current binding counts as a consistency
                     // fault: alone it gives the rollback refusal, not the schema one. With the
                     // malformed namespace beside it, the namespace is reported.
                     b.schemaVersion = 5;
                 }),
         strict, namespaceForm},
        {"current schema: empty checkout ID", current(Kind::update, 8, [](B3& b) { b.domain.checkoutID.clear(); }),
         strict, TrustedUnifiedActivationError::invalidRequest("checkoutID").rendered()},
    };
    // A mismatch is reported with the row's name and the loop continues, so one run shows every
    // failing row.
    for (const Case& c : cases) EXPECT_EQ(bindingVerdict(c.authorization, c.state), c.verdict) << c.name;
}

}  // namespace
}  // namespace orvel::adapter_build_test
