/*
 * Follows a release completion from observed facts to its single use. The issuer turns facts into
 * a publication receipt and a completion authority over it, the verifier compares an authority
 * with facts supplied again, and a consumer accepts an authority once. The tests pin digests and
 * the exact field named in each refusal, so they also fix the order in which checks run. Facts
 * must be valid before they can be issued, and an authority must be consumed before
 * requireConsumed accepts it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedReleaseCompletionAuthority.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedReleaseCompletionConsuming.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireGrammar.hpp"
#include "TrustedIPCTestSupport.hpp"
#include "TrustedWireAuthorityTestSupport.hpp"

namespace orvel::trusted_ipc::trusted_release_completion_tests {
namespace {

using testing::consumeErrorOf;
using testing::hashOf;
using testing::identityErrorOf;
using testing::malformed;
using testing::operatedUnavailable;
using testing::replayed;
using testing::unbound;
using Outcome = TrustedReleasePublicationOutcome;

const std::string operationText = "123e4567-e89b-42d3-a456-426614174000";
const std::string otherOperationText = "00000000-0000-4000-8000-000000000001";

// Builds facts whose evidence agrees with the outcome: the prior artifact is 1…1 and the target
// 2…2. installedTarget ends on 2…2; the other outcomes end on 1…1. Without this choice
// TrustedReleaseInstalledEvidence::observed would throw before the test reached its own subject.
TrustedReleaseCompletionFacts factsFor(Outcome outcome = Outcome::installedTarget) {
    const std::string final = outcome == Outcome::installedTarget ? hashOf('2') : hashOf('1');
    return TrustedReleaseCompletionFacts{
        TrustedReleaseOperationID::validating(operationText), outcome, hashOf('e'),
        TrustedReleaseInstalledEvidence::observed(hashOf('1'), hashOf('2'), final, outcome),
        TrustedReleaseFenceBinding::observed(hashOf('3'), 7)};
}

// ---- publication receipt parts ----

TEST(TrustedReleasePublicationOutcome, RawTextsInDeclarationOrder) {
    // The size is asserted first, because the indexing below is valid only with three entries.
    const auto all = allCases<Outcome>();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], Outcome::installedTarget);
    EXPECT_EQ(all[2], Outcome::abandonedBeforeActivation);
    for (const auto outcome : all) EXPECT_EQ(fromRawValue<Outcome>(rawValue(outcome)), outcome);
    EXPECT_EQ(rawValue(Outcome::restoredPrevious), "restoredPrevious");
    // Raw texts are matched exactly, so a different first letter gives no value instead of a near
    // match.
    EXPECT_FALSE(fromRawValue<Outcome>("InstalledTarget").has_value());
    EXPECT_FALSE(fromRawValue<Outcome>("").has_value());
}

TEST(TrustedReleaseOperationID, AcceptsOnlyCanonicalLowercaseUUIDs) {
    EXPECT_EQ(TrustedReleaseOperationID::validating(operationText).rawValue(), operationText);
    EXPECT_EQ(TrustedReleaseOperationID::validating(operationText).description(), operationText);
    // These are the same UUID in upper case, in braces and without hyphens, then an empty text.
    // They are refused, not normalised, so one operation can't appear under two spellings.
    for (const std::string bad : {"123E4567-E89B-42D3-A456-426614174000", "{123e4567-e89b-42d3-a456-426614174000}",
                                  "123e4567e89b42d3a456426614174000", ""}) {
        EXPECT_EQ(identityErrorOf([&] { TrustedReleaseOperationID::validating(bad); }), malformed("releaseOperationID"))
            << bad;
    }
}

TEST(TrustedReleaseInstalledEvidence, FinalArtifactFollowsTheOutcome) {
    // Final equals prior, differs from target: only the outcomes that keep the prior accept it.
    EXPECT_EQ(identityErrorOf([] {
                  TrustedReleaseInstalledEvidence::observed(hashOf('1'), hashOf('2'), hashOf('1'),
                                                            Outcome::installedTarget);
              }),
              unbound("installedEvidence.finalOutcome"));
    // Keeping the prior artifact means the final digest must equal the prior one. With prior 1…1
    // and target 2…2, a final of 1…1 is accepted and 2…2 is refused for both outcomes.
    for (const auto outcome : {Outcome::restoredPrevious, Outcome::abandonedBeforeActivation}) {
        const auto evidence = TrustedReleaseInstalledEvidence::observed(hashOf('1'), hashOf('2'), hashOf('1'), outcome);
        EXPECT_EQ(evidence.finalInstalledArtifactDigest(), hashOf('1'));
        EXPECT_EQ(identityErrorOf([&] {
                      TrustedReleaseInstalledEvidence::observed(hashOf('1'), hashOf('2'), hashOf('2'), outcome);
                  }),
                  unbound("installedEvidence.finalOutcome"));
    }
    // Prior and target the same: every outcome accepts it as final.
    for (const auto outcome : allCases<Outcome>()) {
        // With equal digests the evidence can't show which outcome happened, so the outcome has to
        // be recorded separately in the receipt.
        EXPECT_NO_THROW(TrustedReleaseInstalledEvidence::observed(hashOf('4'), hashOf('4'), hashOf('4'), outcome));
    }
}

TEST(TrustedReleaseFenceBinding, EpochMustBePositive) {
    // The accepted range runs from 1 up to INT64_MAX, both ends included. Zero is covered by the
    // refusal table below.
    EXPECT_EQ(TrustedReleaseFenceBinding::observed(hashOf('3'), 1).activationEpoch(), 1);
    EXPECT_EQ(TrustedReleaseFenceBinding::observed(hashOf('3'), INT64_MAX).activationEpoch(), INT64_MAX);
    EXPECT_EQ(identityErrorOf([] { TrustedReleaseFenceBinding::observed(hashOf('3'), INT64_MIN); }),
              malformed("fenceBinding.activationEpoch"));
}

TEST(TrustedReleasePublicationReceipt, DigestCoversEveryField) {
    const auto facts = factsFor();
    const auto authority = TrustedReleaseCompletionIssuer().issue(facts);
    const auto& receipt = authority.receipt();
    // Both digests are fixed values for the facts from factsFor. A change to the field order, the
    // encoding or the set of hashed fields breaks them, and digests computed earlier would then no
    // longer match.
    EXPECT_EQ(receipt.receiptDigest(), "09bfe91a4eee0d4406a2fdfa0c495772a7e32197f7c02d2221a7a3be32f42405");
    EXPECT_EQ(authority.completionDigest(), "0bbaaad1973073546f86add1d44f5d1cd78aa6cb62f933dce3babd662632ce29");
    EXPECT_EQ(receipt.operation(), facts.operation);
    EXPECT_EQ(receipt.outcome(), Outcome::installedTarget);
    EXPECT_EQ(receipt.signedEnvelopeDigest(), hashOf('e'));
    EXPECT_EQ(receipt.installed(), facts.installed);
    EXPECT_EQ(receipt.fence(), facts.fence);

    // Only the outcome changes (prior == target keeps the evidence valid), and only the epoch.
    auto same = facts;
    // Prior, target and final are all 1…1 here, which is valid for every outcome. The copy below
    // can therefore change the outcome alone, and a differing receipt digest must come from that
    // field.
    same.installed = TrustedReleaseInstalledEvidence::observed(hashOf('1'), hashOf('1'), hashOf('1'),
                                                               Outcome::installedTarget);
    auto restored = same;
    restored.outcome = Outcome::restoredPrevious;
    EXPECT_NE(TrustedReleaseCompletionIssuer().issue(same).receipt().receiptDigest(),
              TrustedReleaseCompletionIssuer().issue(restored).receipt().receiptDigest());
    // The fence resource stays the same and the epoch goes from 7 to 8, so the digest must cover
    // the epoch itself.
    auto later = facts;
    later.fence = TrustedReleaseFenceBinding::observed(hashOf('3'), 8);
    EXPECT_NE(TrustedReleaseCompletionIssuer().issue(later).receipt().receiptDigest(), receipt.receiptDigest());
}

TEST(TrustedReleasePublicationReceipt, ValidatedAgainstItsOwnInputs) {
    const auto facts = factsFor();
    const auto receipt = TrustedReleaseCompletionIssuer().issue(facts).receipt();
    // On success validated returns a receipt equal to the one it was called on.
    EXPECT_EQ(receipt.validated(facts.operation, facts.outcome, hashOf('e'), facts.installed, facts.fence), receipt);

    // This evidence is valid by itself, with target and final both 5…5. The refusal below
    // therefore comes from the comparison with the receipt and not from the evidence's own rule.
    const auto otherEvidence =
        TrustedReleaseInstalledEvidence::observed(hashOf('1'), hashOf('5'), hashOf('5'), Outcome::installedTarget);
    struct Case {
        std::string name;
        std::function<void()> action;
        TrustedWireIdentityError error;
    };
    // The first row differs from the receipt and is badly formed as well, and it must be reported
    // as malformed: the format is checked before the comparison. The other rows change one
    // well-formed input at a time and share one binding error, which doesn't say which input
    // differed.
    const std::vector<Case> cases{
        {"upper-case envelope",
         [&] { receipt.validated(facts.operation, facts.outcome, std::string(64, 'E'), facts.installed, facts.fence); },
         malformed("releaseReceipt.signedEnvelopeDigest")},
        {"operation",
         [&] {
             receipt.validated(TrustedReleaseOperationID::validating(otherOperationText), facts.outcome, hashOf('e'),
                               facts.installed, facts.fence);
         },
         unbound("releaseReceipt.binding")},
        {"outcome",
         [&] { receipt.validated(facts.operation, Outcome::restoredPrevious, hashOf('e'), facts.installed, facts.fence); },
         unbound("releaseReceipt.binding")},
        {"envelope",
         [&] { receipt.validated(facts.operation, facts.outcome, hashOf('f'), facts.installed, facts.fence); },
         unbound("releaseReceipt.binding")},
        {"evidence",
         [&] { receipt.validated(facts.operation, facts.outcome, hashOf('e'), otherEvidence, facts.fence); },
         unbound("releaseReceipt.binding")},
        {"fence",
         [&] {
             // Epoch 9 against the receipt's 7, with the fence resource unchanged.
             receipt.validated(facts.operation, facts.outcome, hashOf('e'), facts.installed,
                               TrustedReleaseFenceBinding::observed(hashOf('3'), 9));
         },
         unbound("releaseReceipt.binding")},
    };
    // The row name is printed on failure, because several rows expect the same error and could not
    // be told apart by it.
    for (const auto& c : cases) EXPECT_EQ(identityErrorOf(c.action), c.error) << c.name;
}

// Every refusal of the publication receipt family, in table order.
TEST(TrustedReleasePublicationReceipt, RefusalTable) {
    const auto facts = factsFor();
    const auto receipt = TrustedReleaseCompletionIssuer().issue(facts).receipt();
    // Right length but upper case, so a check of the length alone would let it through.
    const std::string upper(64, 'A');
    struct Case {
        std::string name;
        std::function<void()> action;
        TrustedWireIdentityError error;
    };
    // Rows with more than one bad input fix the order of the checks. Three bad digests name the
    // prior one, an empty target with a bad final names the target, and a bad fence resource with
    // epoch 0 names the resource. Reordering the checks in the validators changes which field is
    // reported and fails here.
    const std::vector<Case> cases{
        {"operation id", [] { TrustedReleaseOperationID::validating("not-a-uuid"); }, malformed("releaseOperationID")},
        {"prior before target and final",
         [&] { TrustedReleaseInstalledEvidence::observed(upper, upper, upper, Outcome::installedTarget); },
         malformed("installedEvidence.priorArtifactDigest")},
        {"target before final",
         [&] { TrustedReleaseInstalledEvidence::observed(hashOf('1'), "", upper, Outcome::installedTarget); },
         malformed("installedEvidence.targetArtifactDigest")},
        {"final",
         [&] { TrustedReleaseInstalledEvidence::observed(hashOf('1'), hashOf('2'), upper, Outcome::installedTarget); },
         malformed("installedEvidence.finalInstalledArtifactDigest")},
        {"final outcome",
         [&] {
             // The final digest 3…3 is neither the prior 1…1 nor the target 2…2. All three digests
             // are well formed, so the refusal is about how they relate.
             TrustedReleaseInstalledEvidence::observed(hashOf('1'), hashOf('2'), hashOf('3'), Outcome::restoredPrevious);
         },
         unbound("installedEvidence.finalOutcome")},
        {"fence resource before epoch", [&] { TrustedReleaseFenceBinding::observed(upper, 0); },
         malformed("fenceBinding.fenceResourceID")},
        {"fence epoch 0", [&] { TrustedReleaseFenceBinding::observed(hashOf('3'), 0); },
         malformed("fenceBinding.activationEpoch")},
        {"receipt envelope",
         [&] { receipt.validated(facts.operation, facts.outcome, "", facts.installed, facts.fence); },
         malformed("releaseReceipt.signedEnvelopeDigest")},
        {"receipt binding",
         [&] { receipt.validated(facts.operation, facts.outcome, hashOf('0'), facts.installed, facts.fence); },
         unbound("releaseReceipt.binding")},
    };
    for (const auto& c : cases) EXPECT_EQ(identityErrorOf(c.action), c.error) << c.name;
}

// ---- release completion ----

TEST(TrustedReleaseCompletion, IssueIsDeterministicAndVerifies) {
    // abandonedBeforeActivation is left out because the issuer refuses it; the table below covers
    // that.
    for (const auto outcome : {Outcome::installedTarget, Outcome::restoredPrevious}) {
        const auto facts = factsFor(outcome);
        const auto authority = TrustedReleaseCompletionIssuer().issue(facts);
        // A second issuer given the same facts must produce an equal authority. Nothing random or
        // taken from the clock may enter the digest, or verify could not compare against supplied
        // facts.
        EXPECT_EQ(authority, TrustedReleaseCompletionIssuer().issue(facts));
        EXPECT_EQ(authority.operation(), facts.operation);
        EXPECT_TRUE(TrustedWireGrammar::isLowercaseSHA256Hex(authority.completionDigest()));
        EXPECT_EQ(TrustedReleaseCompletionVerifier().verify(authority, facts), authority);
    }
}

// Every refusal of the completion family, in table order.
TEST(TrustedReleaseCompletion, RefusalTable) {
    const auto facts = factsFor();
    const auto authority = TrustedReleaseCompletionIssuer().issue(facts);
    const auto otherOperation = TrustedReleaseOperationID::validating(otherOperationText);
    // A well-formed digest that differs from the admitted one, so the verifier gets past the
    // format check and must refuse on the comparison with the receipt.
    auto otherEnvelopeFacts = facts;
    otherEnvelopeFacts.admittedEnvelopeDigest = hashOf('f');

    struct Case {
        std::string name;
        std::function<void()> action;
        TrustedWireIdentityError error;
    };
    // The issue and binding rows fail before an authority exists, and the verify rows start from a
    // valid one. An abandoned release has valid evidence and a valid receipt outcome, so its
    // refusal comes from the completion step. For verify the rows fix this order: operation, then
    // envelope format, then receipt binding.
    const std::vector<Case> cases{
        {"issue: upper-case envelope",
         [&] {
             auto f = facts;
             f.admittedEnvelopeDigest = std::string(64, 'E');
             TrustedReleaseCompletionIssuer().issue(f);
         },
         malformed("releaseReceipt.signedEnvelopeDigest")},
        {"binding: operation differs from the receipt's",
         [&] { TrustedReleaseCompletionAuthority::binding(otherOperation, authority.receipt(), hashOf('e')); },
         unbound("releaseCompletion.operation")},
        {"binding: envelope differs from the receipt's",
         [&] { TrustedReleaseCompletionAuthority::binding(facts.operation, authority.receipt(), hashOf('f')); },
         unbound("releaseCompletion.envelope")},
        {"binding: outcome abandoned before activation",
         [&] { TrustedReleaseCompletionIssuer().issue(factsFor(Outcome::abandonedBeforeActivation)); },
         unbound("releaseCompletion.outcome")},
        {"verify: another operation, even with a malformed envelope",
         [&] {
             // Two faults at once: the operation differs and the envelope is no digest. Naming the
             // operation shows that it is compared before the envelope is looked at.
             auto f = facts;
             f.operation = otherOperation;
             f.admittedEnvelopeDigest = "bad";
             TrustedReleaseCompletionVerifier().verify(authority, f);
         },
         unbound("releaseCompletion.operation")},
        {"verify: malformed envelope",
         [&] {
             // The same bad envelope as in the row above, now with the right operation, so the
             // format error comes to the surface.
             auto f = facts;
             f.admittedEnvelopeDigest = "bad";
             TrustedReleaseCompletionVerifier().verify(authority, f);
         },
         malformed("releaseReceipt.signedEnvelopeDigest")},
        {"verify: receipt differs (envelope)",
         [&] { TrustedReleaseCompletionVerifier().verify(authority, otherEnvelopeFacts); },
         unbound("releaseReceipt.binding")},
        {"verify: completion digest alone altered",
         [&] {
             // Operation and receipt match the facts and 0…0 has the form of a digest. The
             // comparison of the completion digest is the one check left that can refuse this
             // authority.
             TrustedReleaseCompletionVerifier().verify(
                 TrustedReleaseCompletionAuthority::unverified(facts.operation, authority.receipt(), hashOf('0')), facts);
         },
         unbound("releaseCompletion.digest")},
    };
    for (const auto& c : cases) EXPECT_EQ(identityErrorOf(c.action), c.error) << c.name;
}

// Each variant starts again from the valid facts and changes one member, so no variant carries
// over the change made before it. All of them must be refused through the receipt binding.
TEST(TrustedReleaseCompletion, VerifyRefusesFactsThatDifferInAnyPart) {
    const auto facts = factsFor();
    const auto authority = TrustedReleaseCompletionIssuer().issue(facts);
    std::vector<std::pair<std::string, TrustedReleaseCompletionFacts>> variants;
    auto f = facts;
    f.installed = TrustedReleaseInstalledEvidence::observed(hashOf('1'), hashOf('5'), hashOf('5'),
                                                            Outcome::installedTarget);
    variants.emplace_back("evidence", f);
    f = facts;
    // The fence resource changes while the epoch stays 7, the counterpart of the receipt tests
    // that change the epoch.
    f.fence = TrustedReleaseFenceBinding::observed(hashOf('6'), 7);
    variants.emplace_back("fence", f);
    f = facts;
    // The evidence still ends on the target, which doesn't fit restoredPrevious. The error named
    // is nevertheless the receipt binding and not installedEvidence.finalOutcome, a rule that
    // observed applies when the evidence is made.
    f.outcome = Outcome::restoredPrevious;
    variants.emplace_back("outcome", f);
    f = facts;
    f.admittedEnvelopeDigest = hashOf('d');
    variants.emplace_back("envelope", f);
    for (const auto& [name, variant] : variants) {
        EXPECT_EQ(identityErrorOf([&] { TrustedReleaseCompletionVerifier().verify(authority, variant); }),
                  unbound("releaseReceipt.binding"))
            << name;
    }
}

// ---- consumers ----

TEST(TrustedProcessLocalReleaseCompletionConsumer, ConsumesOnceAndRemembers) {
    const auto authority = TrustedReleaseCompletionIssuer().issue(factsFor());
    TrustedProcessLocalReleaseCompletionConsumer consumer;
    EXPECT_EQ(consumer.durability(), TrustedConsumeDurability::volatileProcessLocal);
    // An authority that verifies is still not a consumed one: asking before consume is an error,
    // not a false result.
    EXPECT_EQ(identityErrorOf([&] { consumer.requireConsumed(authority); }), unbound("releaseCompletion.notConsumed"));
    consumer.consume(authority);
    EXPECT_NO_THROW(consumer.requireConsumed(authority));
    // A second consume reports a replay, which is a different error from notConsumed, so a caller
    // can tell "too late" from "too early".
    EXPECT_EQ(identityErrorOf([&] { consumer.consume(authority); }), replayed("releaseCompletion"));
    // A failed consume leaves the memory as it was.
    EXPECT_NO_THROW(consumer.requireConsumed(authority));

    // The memory belongs to the consumer object and isn't shared across the process. Callers that
    // need single use must therefore go through the same instance; a new one accepts the authority
    // again.
    TrustedProcessLocalReleaseCompletionConsumer other;
    EXPECT_NO_THROW(other.consume(authority));
}

// The test for an earlier use and the recording of a new one must happen as one step. If two
// threads could both pass the test before either recorded the digest, accepted would exceed 1.
TEST(TrustedProcessLocalReleaseCompletionConsumer, ConcurrentConsumersOfOneDigestExactlyOneWins) {
    const auto authority = TrustedReleaseCompletionIssuer().issue(factsFor());
    TrustedProcessLocalReleaseCompletionConsumer consumer;
    // Atomic because the threads update the counters at the same time without a lock.
    std::atomic<int> accepted{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            // The refusal must be caught inside the thread, since an exception that leaves a
            // thread function ends the process. An error of another type isn't caught here and
            // would do just that.
            try {
                consumer.consume(authority);
                ++accepted;
            } catch (const TrustedWireIdentityError&) {
                ++refused;
            }
        });
    }
    // Joining comes before the counts are read and before the captured locals go out of scope.
    // Destroying a thread that is still joinable would also end the process.
    for (auto& t : threads) t.join();
    // One winner and seven refusals add up to the eight threads, so no attempt went uncounted.
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_EQ(refused.load(), 7);
}

// This consumer reports durable transactional consumption but refuses both calls, so code that
// picks a consumer by its durability still has to handle the refusal. The errors come through
// consumeErrorOf and not identityErrorOf, and each names its call and the operation UUID.
TEST(TrustedOperatedReleaseCompletionConsumer, RefusesEveryCallNamingTheOperation) {
    const auto authority = TrustedReleaseCompletionIssuer().issue(factsFor());
    TrustedOperatedReleaseCompletionConsumer consumer;
    EXPECT_EQ(consumer.durability(), TrustedConsumeDurability::durableTransactional);
    EXPECT_EQ(consumeErrorOf([&] { consumer.consume(authority); }),
              operatedUnavailable("releaseCompletion(" + operationText + ")"));
    EXPECT_EQ(consumeErrorOf([&] { consumer.requireConsumed(authority); }),
              operatedUnavailable("releaseCompletionConsumed(" + operationText + ")"));
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_release_completion_tests
