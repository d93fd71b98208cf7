// The release enrollment check of the adapter-build authority, as a pure
// function: its boundaries and schemas.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreServiceTests/AdapterBuildAuthorityTestSupport.hpp"

namespace orvel::adapter_build_test {
namespace {

using Checks = TrustedAdapterBuildAuthorityChecks;

// The enrollment check's verdict: nothing, or the rendered error.
std::string enrollmentVerdict(const TrustedAdapterBuildReleaseEnrollment& enrollment) {
    // Acceptance comes back as the word valid and refusal as the error's text, so a single string
    // comparison covers both outcomes in the table.
    try {
        // Each enrollment is checked against the same build, whose release sequence is 7. That is
        // why a rollback floor of 7 is accepted and 8 is refused.
        Checks::validateEnrollment(enrollment, kEnrolledBuild);
        return "valid";
    } catch (const TrustedUnifiedActivationError& error) {
        return error.rendered();
    }
}

// Each row starts from a valid legacy or strict enrollment and breaks one rule, or two where the
// order of the steps is being tested. The text of the refusal shows which step stopped it.
TEST(TrustedSignedAdapterBuildChecks, EnrollmentBoundariesAndSchemas) {
    using E = TrustedAdapterBuildReleaseEnrollment;
    struct Case {
        const char* name;
        E enrollment;
        // Applied to a copy of the enrollment inside the loop. Rows that expect an untouched
        // enrollment pass an empty lambda, because calling an empty std::function would throw.
        std::function<void(E&)> change;
        std::string verdict;
    };
    // The refusal for values that both kinds of enrollment carry: floors, digests, signer epoch,
    // guard version and store schema.
    const std::string range = TrustedUnifiedActivationError::invalidRequest("releaseEnrollment").rendered();
    // The refusal when the schema version and the strict fields do not fit together. A legacy
    // enrollment with just a root component gets it, and so does a strict one with a malformed or
    // absent strict field.
    const std::string schema = TrustedUnifiedActivationError::invalidRequest("releaseEnrollment schema").rendered();
    // Digests must be 64 lower-case hex characters, so lengths 63 and 65 and upper-case letters
    // are all tried. The namespace digest and the identifiers are reported under their own names,
    // the other digests under one of the two shared texts.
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
             // Removing one strict field is enough to change the answer: the row above keeps them
             // all at schema 3 and is told that an operator rollback is required, while this one
             // gets the plain schema refusal.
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
             e.releaseAuthorizationSchemaVersion = 3;
             e.artifactIdentitySHA256 = "x";
             e.authorityKeyringVersion = 0;
             // At schema 4 this value alone is refused, as the row for the strict root component
             // shows. Here it still counts as present, so the answer stays the operator rollback
             // error.
             e.rootComponent = "..";
         },
         TrustedUnifiedActivationError::legacyReleaseAuthorityRequiresOperatorRollback(3).rendered()},
        // Two broken rules: the earlier step names the refusal.
        {"empty authority ID and an upper-case namespace", legacyEnrollment(),
         [](E& e) {
             // This row and the next three form a chain: authority ID, then namespace digest, then
             // signer key, then the numeric ranges, then the schema fields. Moving a step in the
             // check changes the text expected by at least one of them.
             e.domain.authorityID.clear();
             e.domain.namespaceDigest = std::string(64, 'D');
         },
         TrustedUnifiedActivationError::invalidRequest("authorityID").rendered()},
        {"upper-case namespace and an empty signer key", legacyEnrollment(),
         [](E& e) {
             e.domain.namespaceDigest = std::string(64, 'D');
             e.signerKeyID.clear();
         },
         TrustedUnifiedActivationError::invalidRequest("namespaceDigest").rendered()},
        {"empty signer key and protocol floor 3", legacyEnrollment(),
         [](E& e) {
             e.signerKeyID.clear();
             e.protocolFloor = 3;
         },
         TrustedUnifiedActivationError::invalidRequest("signerKeyID").rendered()},
        {"protocol floor 3 and a legacy root component", legacyEnrollment(),
         [](E& e) {
             e.protocolFloor = 3;
             // On its own this field would give the schema refusal. The protocol floor is looked
             // at first, so the range text is expected.
             e.rootComponent = "authority-root";
         },
         range},
    };
    // Copied by value because the table is const and the change needs an enrollment it can modify.
    for (Case c : cases) {
        // Must run before the verdict is taken, otherwise the row would test the unmodified
        // enrollment.
        c.change(c.enrollment);
        EXPECT_EQ(enrollmentVerdict(c.enrollment), c.verdict) << c.name;
    }
}

}  // namespace
}  // namespace orvel::adapter_build_test
