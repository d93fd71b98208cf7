/*
 * Tests two kinds of value that bind several facts together: grants to read a historical segment,
 * and handoffs between stages. Small helpers build matching inputs, and each test changes one or
 * two of them to see which field the refusal names. A restore grant goes from request, history,
 * identity and freshness through the issuer, and its freshness is then validated and consumed
 * against a ledger that shares a manual clock with the test. Handoffs are compared with the
 * observed environment first and then sealed again, which here ends in a refusal. The refusal
 * tables also fix the order of the checks, because many inputs are wrong in more than one field.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedCoordinatorNonceIssuer.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedHistoricalRestoreGrant.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedProcessLocalFreshnessLedger.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedStageHandoff.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/System/Clock.hpp"
#include "TrustedIPCTestSupport.hpp"
#include "TrustedWireAuthorityTestSupport.hpp"

namespace orvel::trusted_ipc::trusted_historical_restore_and_handoff_tests {
namespace {

using platform::system::ManualClock;
using testing::consumeErrorOf;
using testing::hashOf;
using testing::identityErrorOf;
using testing::malformed;
using testing::operatedUnavailable;
using testing::replayed;
using testing::stale;
using testing::unbound;

// Goes into the enrolled identity below and is expected back unchanged from the grant, so both
// sides must use this one constant.
const std::string identityDigest = "0357bac6e5d56dd5c1054bf0ac867baf008b540780c07fb198e9cfb6af7b9353";

// Arguments run head, view, inventory, then the segment list. Each digest uses a different
// character, so a mix-up of two fields shows up in the comparisons. Two segments are listed so
// that a grant can be tried for either one.
TrustedProtectedHistoryFacts history() {
    return TrustedProtectedHistoryFacts::observed(hashOf('a'), hashOf('b'), hashOf('d'), {hashOf('c'), hashOf('9')});
}

// Head and view agree with history(), and so does the default segment. Passing hashOf('9') picks
// the other listed segment, while hashOf('8') is in no list and leads to the segment refusal.
TrustedHistoricalRestoreRequest request(std::string segment = hashOf('c')) {
    return TrustedHistoricalRestoreRequest{hashOf('a'), hashOf('b'), std::move(segment),
                                           TrustedRestorePurpose::readHistoricalSegment};
}

TrustedEnrolledUserIdentity enrolled() {
    return TrustedEnrolledUserIdentity::unverified(501, 20, "account-1", identityDigest);
}

// Everything except the grant digest is constant, which keeps the restore digest repeatable and
// lets a test vary the freshness through that digest alone.
TrustedFreshnessGrant fixedFreshness(const std::string& grantDigest = hashOf('e')) {
    return TrustedFreshnessGrant::unverified(hashOf('f'), TrustedWireRequestID::minted(0, "seed"), hashOf('5'), 0, 10,
                                             grantDigest);
}

// ---- historical restore ----

TEST(TrustedRestorePurpose, SingleCase) {
    // A purpose added later fails here, which forces a look at the places that assume there is
    // just one.
    EXPECT_EQ(allCases<TrustedRestorePurpose>().size(), 1u);
    EXPECT_EQ(rawValue(TrustedRestorePurpose::readHistoricalSegment), "readHistoricalSegment");
    EXPECT_EQ(fromRawValue<TrustedRestorePurpose>("readHistoricalSegment"),
              TrustedRestorePurpose::readHistoricalSegment);
    // The raw text has to match in full; the leading part of a valid name gives no value.
    EXPECT_FALSE(fromRawValue<TrustedRestorePurpose>("read").has_value());
}

TEST(TrustedHistoricalRestoreGrant, BindsRequestInventoryIdentityAndFreshness) {
    const auto grant = TrustedHistoricalRestoreIssuer().issue(request(), history(), enrolled(), fixedFreshness());
    // Pinned result for exactly these helper values. Changing a helper input that the digest
    // covers, or the way the digest is built, makes this line fail even if the issuer still agrees
    // with itself.
    EXPECT_EQ(grant.grantDigest(), "ae046a817a735ed669fc2e557976ddf00965854e7ba2a27c3d4d09c12a250eed");
    EXPECT_EQ(grant.request(), request());
    EXPECT_EQ(grant.inventoryDigest(), hashOf('d'));
    EXPECT_EQ(grant.enrolledIdentityDigest(), identityDigest);
    EXPECT_EQ(grant.freshness(), fixedFreshness());
    // Deterministic; another freshness grant changes the digest.
    EXPECT_EQ(TrustedHistoricalRestoreIssuer().issue(request(), history(), enrolled(), fixedFreshness()), grant);
    // Only the freshness grant's digest differs, '7' in place of the default 'e', so the changed
    // result shows that the restore digest covers the freshness grant.
    EXPECT_NE(TrustedHistoricalRestoreIssuer()
                  .issue(request(), history(), enrolled(), fixedFreshness(hashOf('7')))
                  .grantDigest(),
              grant.grantDigest());
    // A second segment of the same history is granted as well.
    EXPECT_NO_THROW(TrustedHistoricalRestoreIssuer().issue(request(hashOf('9')), history(), enrolled(),
                                                           fixedFreshness()));
}

// Issue, validate and consume once, with the clock at the freshness window's edges.
TEST(TrustedHistoricalRestoreGrant, FreshnessWindowAndSingleUseThroughTheLedger) {
    // With these numbers the window ends at 1,700,000,005,000: 1,700,000,004,999 is still
    // accepted, and 1,700,000,005,000 is already stale.
    constexpr std::int64_t start = 1'700'000'000'000;
    constexpr std::int64_t lifetime = 5'000;
    auto clock = std::make_shared<ManualClock>(start);
    // The ledger holds the same clock object that the test moves, so its view of time and the
    // wallMillis() values passed in below stay in step. The nonce issuer also gets this ledger,
    // which ties issuing and consuming together.
    auto ledger = std::make_shared<TrustedProcessLocalFreshnessLedger>(clock);
    // A fixed seed makes the nonce the same on every run.
    auto random = std::make_shared<platform::crypto::SeededRandomSource>(7);
    TrustedCoordinatorNonceIssuer issuer(std::make_shared<TrustedSystemNonceSource>(random), ledger, lifetime);
    // Issuing, validating and consuming all receive this one scope, so a refusal further down
    // comes from time or reuse and not from a scope mismatch.
    const TrustedFreshnessScope scope("restore.read", hashOf('c'));
    const auto freshness =
        issuer.issue(TrustedWireRequestID::minted(start, "restore", hashOf('c')), scope, clock->wallMillis());

    // The restore grant carries the issued freshness grant inside it; the steps below read it back
    // through grant.freshness().
    const auto grant = TrustedHistoricalRestoreIssuer().issue(request(), history(), enrolled(), freshness);
    const std::int64_t expires = grant.freshness().expiresAtMilliseconds();
    EXPECT_EQ(expires, start + lifetime);

    // Last millisecond of the window. Validation returns the same grant and does not use it up,
    // since the consume that follows still succeeds.
    clock->setWallMillis(expires - 1);
    EXPECT_EQ(grant.freshness().validated(scope, clock->wallMillis()), freshness);
    ledger->consume(grant.freshness(), scope, clock->wallMillis());
    // Time has not moved since the first consume, so the second one is refused as a replay and not
    // as stale.
    EXPECT_EQ(identityErrorOf([&] { ledger->consume(grant.freshness(), scope, clock->wallMillis()); }),
              replayed("freshnessGrant"));

    // The expiry instant itself is outside the window: the upper bound is exclusive.
    clock->setWallMillis(expires);
    EXPECT_EQ(identityErrorOf([&] { grant.freshness().validated(scope, clock->wallMillis()); }),
              stale("freshnessGrant"));
    // This grant has been consumed, yet the error is now stale instead of replayed. Once the
    // window is over, expiry decides the answer, so a late replay is refused without needing a
    // remembered nonce.
    EXPECT_EQ(identityErrorOf([&] { ledger->consume(grant.freshness(), scope, clock->wallMillis()); }),
              stale("freshnessGrant"));
    clock->setWallMillis(expires + 1);
    EXPECT_EQ(identityErrorOf([&] { grant.freshness().validated(scope, clock->wallMillis()); }),
              stale("freshnessGrant"));
    // The spent nonce is gone after expiry, which keeps the ledger from growing with old grants.
    // That is sound only because the expired grant is refused as stale anyway.
    EXPECT_EQ(ledger->retainedNonceCount(), 0u);

    // A freshness grant already past its window is still bound without complaint.
    EXPECT_NO_THROW(TrustedHistoricalRestoreIssuer().issue(request(), history(), enrolled(), freshness));
}

// Every refusal of the restore family, in table order.
TEST(TrustedHistoricalRestoreGrant, RefusalTable) {
    // Right length but upper case, so the letter case is the only reason for a refusal.
    const std::string upper(64, 'A');
    // This request is wrong in head and view, the next one in view only. Together they show that
    // the head is compared first: the first reports restoreGrant.head, the second
    // restoreGrant.view.
    auto otherHeadAndView = request();
    otherHeadAndView.headDigest = hashOf('1');
    otherHeadAndView.viewHash = hashOf('2');
    auto otherView = request();
    otherView.viewHash = hashOf('2');
    struct Case {
        std::string name;
        std::function<void()> action;
        TrustedWireIdentityError error;
    };
    // Cases with several bad fields prove the order of checks. In the first one head, view and
    // inventory are all upper case, and the error names the head; the next repairs the head and
    // gets the view.
    const std::vector<Case> cases{
        {"head before view and inventory",
         [&] { TrustedProtectedHistoryFacts::observed(upper, upper, upper, {hashOf('c')}); },
         malformed("historyFacts.publishedHeadDigest")},
        {"view", [&] { TrustedProtectedHistoryFacts::observed(hashOf('a'), "", upper, {hashOf('c')}); },
         malformed("historyFacts.viewHash")},
        {"inventory",
         [&] { TrustedProtectedHistoryFacts::observed(hashOf('a'), hashOf('b'), upper, {hashOf('c')}); },
         malformed("historyFacts.inventoryDigest")},
        {"no segments", [&] { TrustedProtectedHistoryFacts::observed(hashOf('a'), hashOf('b'), hashOf('d'), {}); },
         malformed("historyFacts.segmentDigests")},
        {"one upper-case segment among valid ones",
         [&] {
             // One bad entry between two good ones refuses the whole list. The error names the
             // list, not the position of the entry.
             TrustedProtectedHistoryFacts::observed(hashOf('a'), hashOf('b'), hashOf('d'),
                                                    {hashOf('c'), upper, hashOf('9')});
         },
         malformed("historyFacts.segmentDigests")},
        {"head and view differ",
         [&] { TrustedHistoricalRestoreIssuer().issue(otherHeadAndView, history(), enrolled(), fixedFreshness()); },
         unbound("restoreGrant.head")},
        {"view differs",
         [&] { TrustedHistoricalRestoreIssuer().issue(otherView, history(), enrolled(), fixedFreshness()); },
         unbound("restoreGrant.view")},
        {"segment not in the history",
         [&] { TrustedHistoricalRestoreIssuer().issue(request(hashOf('8')), history(), enrolled(), fixedFreshness()); },
         unbound("restoreGrant.segment")},
    };
    // The lambdas hold references to the locals above, so they have to run while those are in
    // scope. The case name is printed on a mismatch.
    for (const auto& c : cases) EXPECT_EQ(identityErrorOf(c.action), c.error) << c.name;
}

// ---- stage handoff ----

TrustedStageEnvironmentFacts environment(TrustedSourceRevocationStatus status = TrustedSourceRevocationStatus::active) {
    // Order is inhibition observation, boot session, authority receipt, source identity. Four
    // different characters make swapped fields visible.
    return TrustedStageEnvironmentFacts::observed(hashOf('1'), hashOf('2'), hashOf('3'), hashOf('4'), status);
}

TEST(TrustedStageHandoff, RawTexts) {
    EXPECT_EQ(rawValue(TrustedHandoffStage::aquaRetirement), "aquaRetirement");
    EXPECT_EQ(rawValue(TrustedHandoffStage::rootImport), "rootImport");
    // Pins the declaration order as well as the names: rootImport has to stay at index 1.
    EXPECT_EQ(allCases<TrustedHandoffStage>()[1], TrustedHandoffStage::rootImport);
    EXPECT_EQ(fromRawValue<TrustedSourceRevocationStatus>("revoked"), TrustedSourceRevocationStatus::revoked);
    // Matching is case-sensitive, so a capital R gives no value.
    EXPECT_FALSE(fromRawValue<TrustedSourceRevocationStatus>("Revoked").has_value());
    EXPECT_EQ(allCases<TrustedSourceRevocationStatus>().size(), 2u);
}

// Observing a revoked source is not refused; the status is recorded for whoever reads the facts.
TEST(TrustedStageHandoff, EnvironmentCarriesARevokedSource) {
    const auto revoked = environment(TrustedSourceRevocationStatus::revoked);
    EXPECT_EQ(revoked.sourceRevocation(), TrustedSourceRevocationStatus::revoked);
    EXPECT_EQ(revoked.inhibitionObservationDigest(), hashOf('1'));
    EXPECT_EQ(revoked.sourceIdentityDigest(), hashOf('4'));
    // The four digests are equal here, so the status alone has to make the two values unequal.
    EXPECT_FALSE(revoked == environment());
}

TEST(TrustedStageHandoff, SealingNeedsAnOperatedAuthority) {
    // Built through unverified(), which does not seal, because sealing cannot supply a predecessor
    // in this test.
    const auto predecessor = TrustedStageHandoff::unverified(TrustedHandoffStage::aquaRetirement, std::nullopt,
                                                             environment(), hashOf('0'));
    for (const auto stage : allCases<TrustedHandoffStage>()) {
        // Each stage is tried without and with a predecessor, and the refusal is the same. Its
        // text carries the stage's raw name, for example stageHandoff(aquaRetirement).
        for (const auto& continuing : {std::optional<TrustedStageHandoff>{}, std::optional(predecessor)}) {
            EXPECT_EQ(consumeErrorOf([&] { TrustedStageHandoff::sealing(stage, continuing, environment()); }),
                      operatedUnavailable("stageHandoff(" + std::string(rawValue(stage)) + ")"));
        }
    }
}

// Every refusal of the handoff family, in table order. (The re-sealed
// handoff can never differ here: sealing itself always refuses.)
TEST(TrustedStageHandoff, RefusalTable) {
    const std::string upper(64, 'A');
    // An unsealed handoff whose environment equals environment(). The cases below that call
    // validated() change only the environment passed in.
    const auto handoff =
        TrustedStageHandoff::unverified(TrustedHandoffStage::rootImport, hashOf('7'), environment(), hashOf('0'));
    struct Case {
        std::string name;
        std::function<void()> action;
        TrustedWireIdentityError error;
    };
    const std::vector<Case> cases{
        {"inhibition first",
         [&] {
             TrustedStageEnvironmentFacts::observed(upper, upper, upper, upper, TrustedSourceRevocationStatus::active);
         },
         malformed("stageEnvironment.inhibitionObservationDigest")},
        {"boot session",
         [&] {
             TrustedStageEnvironmentFacts::observed(hashOf('1'), "", upper, upper,
                                                    TrustedSourceRevocationStatus::active);
         },
         malformed("stageEnvironment.bootSessionDigest")},
        {"authority receipt",
         [&] {
             TrustedStageEnvironmentFacts::observed(hashOf('1'), hashOf('2'), upper, upper,
                                                    TrustedSourceRevocationStatus::active);
         },
         malformed("stageEnvironment.authorityReceiptDigest")},
        {"source identity",
         [&] {
             // Three valid digests come first, so the check reaches the last field, which is one
             // character short at 63.
             TrustedStageEnvironmentFacts::observed(hashOf('1'), hashOf('2'), hashOf('3'), std::string(63, '4'),
                                                    TrustedSourceRevocationStatus::active);
         },
         malformed("stageEnvironment.sourceIdentityDigest")},
        {"environment differs in revocation only",
         [&] { handoff.validated(std::nullopt, environment(TrustedSourceRevocationStatus::revoked)); },
         unbound("stageHandoff.environment")},
        {"environment differs in a digest",
         [&] {
             // Only the source identity digest differs, '5' against '4'. Together with the
             // revocation case this shows that both the status and the digests take part in the
             // comparison.
             handoff.validated(std::nullopt,
                               TrustedStageEnvironmentFacts::observed(hashOf('1'), hashOf('2'), hashOf('3'), hashOf('5'),
                                                                      TrustedSourceRevocationStatus::active));
         },
         unbound("stageHandoff.environment")},
    };
    for (const auto& c : cases) EXPECT_EQ(identityErrorOf(c.action), c.error) << c.name;
    // With equal facts, the sealing's refusal passes through.
    EXPECT_EQ(consumeErrorOf([&] { handoff.validated(std::nullopt, environment()); }),
              operatedUnavailable("stageHandoff(rootImport)"));
    // Passing a handoff as the first argument does not change the outcome: the environments match,
    // and sealing then refuses.
    EXPECT_EQ(consumeErrorOf([&] { handoff.validated(handoff, environment()); }),
              operatedUnavailable("stageHandoff(rootImport)"));
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_historical_restore_and_handoff_tests
