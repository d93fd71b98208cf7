/*
 * Checks that the value types around authority grants compare and hash by content. The tests build
 * three values of a type, two equal and one that differs, and pass them to expectHashedByValue,
 * which tries ==, std::hash and an unordered_set on them. Larger values are built from smaller
 * ones, so a change made deep inside, such as the epoch of a fence binding, has to show in the
 * facts, the authority and the receipt made from them. The tests share one constant operation text
 * and no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedEnrolledUserIdentity.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedHistoricalRestoreGrant.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedKernelAttestedPeer.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedProtectedEnrollmentFacts.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedReleaseCompletionAuthority.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedReleaseCompletionConsuming.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedStageHandoff.hpp"
#include "TrustedIPCTestSupport.hpp"

namespace orvel::trusted_ipc::trusted_wire_authority_grant_hash_tests {
namespace {

using testing::hashOf;
using Outcome = TrustedReleasePublicationOutcome;

// `same` is built apart from `value` but equal to it; `other` differs in one
// field. Equal values hash alike, and a hashed set tells the two apart.
template <typename T>
void expectHashedByValue(const T& value, const T& same, const T& other) {
    // Equality comes first because the set below relies on it as much as on the hash: a wrong ==
    // would make the later results hard to read.
    EXPECT_TRUE(value == same);
    EXPECT_FALSE(value == other);
    // No check asks that `other` hashes differently, since unequal values may collide and still be
    // correct.
    EXPECT_EQ(std::hash<T>{}(value), std::hash<T>{}(same));
    // Three values go in and two stay, as `same` is dropped as a duplicate of `value`. An equality
    // that ignored the changed field would leave one; a hash that ignored it would still leave
    // two, because the set settles collisions with ==.
    const std::unordered_set<T> set{value, same, other};
    EXPECT_EQ(set.size(), 2u);
    // The set kept `value`, so this lookup finds it through a separately built object, which needs
    // both an equal hash and ==.
    EXPECT_TRUE(set.contains(same));
}

// Shared by all facts below, so the operation can't be the reason why two of them differ.
const std::string operationText = "123e4567-e89b-42d3-a456-426614174000";

// Builds facts that vary in the fence epoch alone. The epoch sits inside a nested binding, so
// factsWithEpoch(7) and factsWithEpoch(8) are unequal only if the comparison of the facts reaches
// down into that binding.
TrustedReleaseCompletionFacts factsWithEpoch(std::int64_t epoch) {
    return TrustedReleaseCompletionFacts{
        TrustedReleaseOperationID::validating(operationText), Outcome::installedTarget, hashOf('e'),
        TrustedReleaseInstalledEvidence::observed(hashOf('1'), hashOf('2'), hashOf('2'), Outcome::installedTarget),
        TrustedReleaseFenceBinding::observed(hashOf('3'), epoch)};
}

TEST(TrustedWireAuthorityGrantHashing, ReleasePublicationAndCompletion) {
    expectHashedByValue(TrustedReleaseFenceBinding::observed(hashOf('3'), 7),
                        TrustedReleaseFenceBinding::observed(hashOf('3'), 7),
                        TrustedReleaseFenceBinding::observed(hashOf('3'), 8));
    // The equal pair is given two different outcomes, restoredPrevious and
    // abandonedBeforeActivation, so these two must lead to the same evidence. The unequal value
    // keeps the outcome and changes the second hash from '2' to '4'.
    expectHashedByValue(
        TrustedReleaseInstalledEvidence::observed(hashOf('1'), hashOf('2'), hashOf('1'), Outcome::restoredPrevious),
        TrustedReleaseInstalledEvidence::observed(hashOf('1'), hashOf('2'), hashOf('1'),
                                                  Outcome::abandonedBeforeActivation),
        TrustedReleaseInstalledEvidence::observed(hashOf('1'), hashOf('4'), hashOf('1'), Outcome::restoredPrevious));
    expectHashedByValue(factsWithEpoch(7), factsWithEpoch(7), factsWithEpoch(8));

    const TrustedReleaseCompletionIssuer issuer;
    // Kept in variables because both the authorities and their receipts are compared below.
    const auto authority = issuer.issue(factsWithEpoch(7));
    const auto other = issuer.issue(factsWithEpoch(8));
    // A second issue from equal facts must give an equal authority, which rules out a counter or
    // random part in what is compared.
    expectHashedByValue(authority, issuer.issue(factsWithEpoch(7)), other);
    // The temporary authority lives until the end of this full expression, so its receipt can be
    // used here whether receipt() returns a value or a reference.
    expectHashedByValue(authority.receipt(), issuer.issue(factsWithEpoch(7)).receipt(), other.receipt());

    // Types without fields: every value equals every other.
    EXPECT_TRUE(TrustedReleaseCompletionIssuer{} == issuer);
    EXPECT_EQ(std::hash<TrustedReleaseCompletionIssuer>{}(issuer), std::hash<TrustedReleaseCompletionIssuer>{}({}));
    EXPECT_TRUE(TrustedReleaseCompletionVerifier{} == TrustedReleaseCompletionVerifier{});
    EXPECT_TRUE(TrustedOperatedReleaseCompletionConsumer{} == TrustedOperatedReleaseCompletionConsumer{});
    // Two default-made verifiers go in and one stays, since the second is a duplicate.
    EXPECT_EQ(std::unordered_set<TrustedReleaseCompletionVerifier>({{}, {}}).size(), 1u);
}

TEST(TrustedWireAuthorityGrantHashing, FreshnessScopeGrantAndIssuance) {
    expectHashedByValue(TrustedFreshnessScope("restore.read", hashOf('5')),
                        TrustedFreshnessScope("restore.read", hashOf('5')),
                        TrustedFreshnessScope("restore.write", hashOf('5')));
    // Minted once and captured, so all grants below carry the same request identifier and differ
    // by expiry alone.
    const auto request = TrustedWireRequestID::minted(0, "seed");
    const auto grant = [&](std::int64_t expires) {
        return TrustedFreshnessGrant::unverified(hashOf('f'), request, hashOf('5'), 0, expires, hashOf('e'));
    };
    expectHashedByValue(grant(10), grant(10), grant(11));
    // The nonce is read from a grant with the same expiry, which ties the issuance to what a grant
    // exposes instead of to a hand-written value.
    const auto issuance = [&](std::int64_t expires) {
        return TrustedFreshnessIssuance{grant(expires).nonce(), hashOf('5'), hashOf('e'), expires};
    };
    expectHashedByValue(issuance(10), issuance(10), issuance(11));
}

TEST(TrustedWireAuthorityGrantHashing, HistoricalRestore) {
    // std::set sorts its elements, so {c, 9} and {9, c} are already the same set when observed()
    // gets them. The unequal case leaves one segment out.
    const auto facts = [](std::set<std::string> segments) {
        return TrustedProtectedHistoryFacts::observed(hashOf('a'), hashOf('b'), hashOf('d'), segments);
    };
    expectHashedByValue(facts({hashOf('c'), hashOf('9')}), facts({hashOf('9'), hashOf('c')}), facts({hashOf('c')}));

    const auto request = [](const std::string& segment) {
        return TrustedHistoricalRestoreRequest{hashOf('a'), hashOf('b'), segment,
                                               TrustedRestorePurpose::readHistoricalSegment};
    };
    expectHashedByValue(request(hashOf('c')), request(hashOf('c')), request(hashOf('9')));

    const auto identity = TrustedEnrolledUserIdentity::unverified(501, 20, "account-1", hashOf('7'));
    const auto freshness = TrustedFreshnessGrant::unverified(hashOf('f'), TrustedWireRequestID::minted(0, "seed"),
                                                             hashOf('5'), 0, 10, hashOf('e'));
    const TrustedHistoricalRestoreIssuer issuer;
    // Lists both segments, so the requests for 'c' and for '9' below each name one that this
    // history holds.
    const auto history = facts({hashOf('c'), hashOf('9')});
    // History, identity and freshness are the same objects in all three calls, so the requested
    // segment alone can set the grants apart.
    expectHashedByValue(issuer.issue(request(hashOf('c')), history, identity, freshness),
                        issuer.issue(request(hashOf('c')), history, identity, freshness),
                        issuer.issue(request(hashOf('9')), history, identity, freshness));
    EXPECT_TRUE(TrustedHistoricalRestoreIssuer{} == issuer);
}

TEST(TrustedWireAuthorityGrantHashing, PeerAttestationAndEnrollment) {
    const std::vector<std::uint32_t> token{1, 2, 3, 4, 5, 6, 7, 8};
    // Holds the same eight words with the first two swapped: a comparison that ignored order would
    // take it for `token`.
    const std::vector<std::uint32_t> reordered{2, 1, 3, 4, 5, 6, 7, 8};
    // The equal peer is reached by another route, through a listener attestation, so both ways of
    // making a peer must agree in all compared fields.
    expectHashedByValue(TrustedKernelAttestedPeer::attested(501, 20, 42, token),
                        TrustedListenerPeerAttestation(501, 20, 42, token).attestedPeer(),
                        TrustedKernelAttestedPeer::attested(501, 20, 42, reordered));
    expectHashedByValue(TrustedListenerPeerAttestation(501, 20, 42, token),
                        TrustedListenerPeerAttestation(501, 20, 42, token),
                        TrustedListenerPeerAttestation(501, 20, 42, reordered));
    // The unequal facts change 501 to 502 and leave the account text and both hashes alone.
    expectHashedByValue(TrustedProtectedEnrollmentFacts::observed("account-1", 501, 20, hashOf('a'), hashOf('b')),
                        TrustedProtectedEnrollmentFacts::observed("account-1", 501, 20, hashOf('a'), hashOf('b')),
                        TrustedProtectedEnrollmentFacts::observed("account-1", 502, 20, hashOf('a'), hashOf('b')));
    expectHashedByValue(TrustedEnrolledUserIdentity::unverified(501, 20, "account-1", hashOf('7')),
                        TrustedEnrolledUserIdentity::unverified(501, 20, "account-1", hashOf('7')),
                        TrustedEnrolledUserIdentity::unverified(501, 21, "account-1", hashOf('7')));
}

TEST(TrustedWireAuthorityGrantHashing, StageEnvironmentAndHandoff) {
    const auto environment = [](TrustedSourceRevocationStatus status) {
        return TrustedStageEnvironmentFacts::observed(hashOf('1'), hashOf('2'), hashOf('3'), hashOf('4'), status);
    };
    // Reused as the environment of all handoffs below, so those differ by predecessor alone.
    const auto active = environment(TrustedSourceRevocationStatus::active);
    expectHashedByValue(active, environment(TrustedSourceRevocationStatus::active),
                        environment(TrustedSourceRevocationStatus::revoked));

    const auto handoff = [&](std::optional<std::string> predecessor) {
        return TrustedStageHandoff::unverified(TrustedHandoffStage::rootImport, std::move(predecessor), active,
                                               hashOf('9'));
    };
    // Two triples are needed to cover the optional: here absent is set against present, and two
    // absent predecessors must hash alike. The next one compares two present values that differ.
    expectHashedByValue(handoff(std::nullopt), handoff(std::nullopt), handoff(hashOf('8')));
    expectHashedByValue(handoff(hashOf('8')), handoff(hashOf('8')), handoff(hashOf('7')));
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_wire_authority_grant_hash_tests
