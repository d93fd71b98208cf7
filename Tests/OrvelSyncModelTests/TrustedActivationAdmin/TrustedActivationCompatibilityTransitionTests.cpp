/*
 * Pins the exact text and digest of a compatibility transition receipt, then tries the rules that
 * validate() holds it to against a plan. The first test fixes the canonical JSON, its SHA-256 and
 * the encoded form from one sample. The table test builds a fresh matching plan and transition for
 * each case, lets the case alter either or both, recomputes the receipt digest where asked, and
 * only then validates. That order matters: a digest left stale by the change would be refused by
 * itself and hide the rule under test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "OrvelSyncModel/OrvelCanonicalJSON.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Json/JsonError.hpp"
#include "TestSupport/TrustedActivationAdminFixtures.hpp"

namespace orvel::sync_model::trusted_activation_compatibility_transition_tests {
namespace {

namespace fixtures = test_support::activation_admin;
using Json = platform::json::Json;
using platform::json::JsonView;
using Transition = TrustedActivationCompatibilityTransition;

TEST(TrustedActivationCompatibilityTransition, DigestIsTheCanonicalNineMembersWithoutItself) {
    const TrustedActivationAdminPlan plan = fixtures::samplePlan();
    const Transition transition = fixtures::sampleTransition(plan);
    // The digest is taken over bytes, so the member order (sorted by name), the lack of spaces and
    // the unquoted numbers and booleans are all part of the contract. A change to any of them
    // gives existing receipts another digest.
    const std::string expected =
        "{\"compatibilityDomainID\":\"com.vorne.orvel.drive\",\"compatibilityDomainIsAbsent\":true,"
        "\"compatibilityDomainWasPresent\":true,\"dataPreserving\":true,"
        "\"kind\":\"quillbank-trusted-compatibility-transition\",\"schemaVersion\":1,"
        "\"sourceInventoryDigest\":\"" + fixtures::digestOf('a') + "\",\"targetEnrollmentDigest\":\"" +
        fixtures::digestOf('b') + "\",\"verificationEvidenceDigest\":\"" + fixtures::digestOf('1') + "\"}";
    EXPECT_EQ(OrvelCanonicalJSON::canonicalString(transition.canonicalObject()), expected);
    EXPECT_EQ(transition.canonicalDigest(), platform::crypto::Sha256::hex(std::string_view(expected)));
    // The line above would still pass if the canonical text and the hash changed together; the
    // literal holds both to a fixed result.
    EXPECT_EQ(transition.canonicalDigest(), "0da36a82e7a24b18f399f73ece7239a05ed02ed1a4c214062fc96549c07f8c6e");
    EXPECT_NO_THROW(transition.validate(plan));

    // The receipt's own digest never enters its digest.
    Transition other = transition;
    // Nothing but the stored digest differs here, so the computed one stays the same while
    // validate() refuses the receipt, because stored and computed no longer agree.
    other.transitionReceiptDigest = fixtures::digestOf('0');
    EXPECT_EQ(other.canonicalDigest(), transition.canonicalDigest());
    EXPECT_THROW(other.validate(plan), TrustedActivationAdminError);

    // The encoded form is not the digested form: it has eight members where the canonical object
    // has nine. It must still carry enough for decode() to rebuild an equal transition.
    const Json encoded = transition.encode();
    EXPECT_EQ(encoded.size(), 8U);
    EXPECT_EQ(Transition::decode(JsonView(encoded)), transition);
    Json missing = encoded;
    // A missing member is a decoding error and is not filled in with a default, so dataPreserving
    // has to be stated by whoever wrote the receipt.
    missing.erase("dataPreserving");
    EXPECT_THROW(Transition::decode(JsonView(missing)), platform::json::JsonError);
}

struct CompatibilityTransitionCase {
    std::string name;
    // The plan is passed as well because some rules compare the two sides, and a case may need to
    // move both together.
    std::function<void(Transition&, TrustedActivationAdminPlan&)> change;
    bool redigest;  // recompute the receipt digest after the change
    bool valid;
};

class TrustedActivationCompatibilityTransitionRules
    : public ::testing::TestWithParam<CompatibilityTransitionCase> {};

TEST_P(TrustedActivationCompatibilityTransitionRules, IsExactAndDataPreservingForThePlan) {
    TrustedActivationAdminPlan plan = fixtures::samplePlan();
    Transition transition = fixtures::sampleTransition(plan);
    GetParam().change(transition, plan);
    // With a matching digest restored, a refusal can only come from the changed member itself.
    // Cases that attack the digest leave this off, since recomputing would undo their change.
    if (GetParam().redigest) transition.transitionReceiptDigest = transition.canonicalDigest();
    if (GetParam().valid) {
        EXPECT_NO_THROW(transition.validate(plan));
        return;
    }
    try {
        transition.validate(plan);
        ADD_FAILURE() << "accepted";
    } catch (const TrustedActivationAdminError& error) {
        // One error with one text stands for every refusal, so the table shows that a case is
        // refused but not which rule refused it.
        EXPECT_EQ(error, TrustedActivationAdminError::invalidAdmission(
                             "Compatibility transition is not exact and data preserving"));
    }
}

using TransitionPlanT = TrustedActivationAdminPlan;
// The case name becomes part of the test name, so it has to be unique and made of letters, digits
// or underscores only.
INSTANTIATE_TEST_SUITE_P(
    Table, TrustedActivationCompatibilityTransitionRules,
    ::testing::Values(
        CompatibilityTransitionCase{"sample", [](Transition&, TransitionPlanT&) {}, false, true},
        CompatibilityTransitionCase{"digestOfNotPreserving",
                                    [](Transition& t, TransitionPlanT&) {
                                        // The transition itself still says data preserving; only
                                        // its digest is borrowed from a copy that says otherwise.
                                        // The refusal shows that dataPreserving is covered by the
                                        // digest.
                                        Transition lossy = t;
                                        lossy.dataPreserving = false;
                                        t.transitionReceiptDigest = lossy.canonicalDigest();
                                    },
                                    false, false},
        CompatibilityTransitionCase{"notPreserving", [](Transition& t, TransitionPlanT&) { t.dataPreserving = false; },
                                    true, false},
        CompatibilityTransitionCase{"domainStillPresent",
                                    [](Transition& t, TransitionPlanT&) { t.compatibilityDomainIsAbsent = false; },
                                    true, false},
        CompatibilityTransitionCase{"schema2", [](Transition& t, TransitionPlanT&) { t.schemaVersion = 2; }, true,
                                    false},
        CompatibilityTransitionCase{"wasAbsentBoth",
                                    [](Transition& t, TransitionPlanT& p) {
                                        // A domain that was never present is acceptable as long as
                                        // the plan says the same. The rule is agreement with the
                                        // plan, not the value true; the next case changes one side
                                        // only and is refused.
                                        t.compatibilityDomainWasPresent = false;
                                        p.compatibilityDomainWasPresent = false;
                                    },
                                    true, true},
        CompatibilityTransitionCase{"wasAbsentPlanPresent",
                                    [](Transition& t, TransitionPlanT&) { t.compatibilityDomainWasPresent = false; },
                                    true, false},
        CompatibilityTransitionCase{"uppercaseReceiptDigest",
                                    [](Transition& t, TransitionPlanT&) {
                                        // Upper case spells the same number, 0da36a82... becoming
                                        // 0DA36A82..., but digests are compared as exact text.
                                        // Digits are left alone.
                                        for (char& c : t.transitionReceiptDigest)
                                            if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
                                    },
                                    false, false},
        CompatibilityTransitionCase{"uppercaseEvidence",
                                    [](Transition& t, TransitionPlanT& p) {
                                        // Plan and transition agree and the receipt digest is
                                        // recomputed, so what is left to refuse is the form of the
                                        // evidence digest: 64 hexadecimal characters are not
                                        // enough when they are upper case.
                                        t.verificationEvidenceDigest = std::string(64, 'A');
                                        p.verificationEvidenceDigest = std::string(64, 'A');
                                    },
                                    true, false},
        CompatibilityTransitionCase{"otherEvidence",
                                    [](Transition& t, TransitionPlanT&) {
                                        // The sample evidence digest is made from '1', so '0' is
                                        // well formed but not the plan's. This case and the two
                                        // after it each break one binding to the plan while the
                                        // receipt stays consistent with itself.
                                        t.verificationEvidenceDigest = fixtures::digestOf('0');
                                    },
                                    true, false},
        CompatibilityTransitionCase{"otherInventory",
                                    [](Transition& t, TransitionPlanT&) {
                                        t.sourceInventoryDigest = fixtures::digestOf('0');
                                    },
                                    true, false},
        CompatibilityTransitionCase{"otherEnrollment",
                                    [](Transition& t, TransitionPlanT&) {
                                        t.targetEnrollmentDigest = fixtures::digestOf('0');
                                    },
                                    true, false}),
    [](const ::testing::TestParamInfo<CompatibilityTransitionCase>& info) { return info.param.name; });

}  // namespace
}  // namespace orvel::sync_model::trusted_activation_compatibility_transition_tests
