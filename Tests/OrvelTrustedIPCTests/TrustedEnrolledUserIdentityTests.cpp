/*
 * Covers three steps of user identity: the peer credentials from the kernel, the protected
 * enrollment facts, and the enrolled identity whose digest is tied to those facts. Peers and facts
 * are checked when they are built, while an unverified identity is taken as given and checked only
 * by validated(). Attesting an identity is refused in the cases tried here, so the tests reach
 * validation through unverified(). The tables fix both the label of each refusal and, where two
 * inputs are bad, which one is reported.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedEnrolledUserIdentity.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedKernelAttestedPeer.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedProtectedEnrollmentFacts.hpp"
#include "TrustedIPCTestSupport.hpp"
#include "TrustedWireAuthorityTestSupport.hpp"

namespace orvel::trusted_ipc::trusted_enrolled_user_identity_tests {
namespace {

using testing::consumeErrorOf;
using testing::hashOf;
using testing::identityErrorOf;
using testing::malformed;
using testing::operatedUnavailable;
using testing::unbound;

// Eight words, the exact count an audit token must have. The last is the 32-bit maximum, so the
// digest also covers a word with its top bit set.
const std::vector<std::uint32_t> token{1, 2, 3, 4, 5, 6, 7, 4294967295u};

// Only the account varies between callers. The audit token digest and the record digest differ, so
// swapping them would be noticed.
TrustedProtectedEnrollmentFacts facts(const std::string& account = "account-1") {
    return TrustedProtectedEnrollmentFacts::observed(account, 501, 20, hashOf('a'), hashOf('b'));
}

// ---- kernel peer ----

TEST(TrustedKernelAttestedPeer, DigestsTheAuditTokenWordsInOrder) {
    const auto peer = TrustedKernelAttestedPeer::attested(501, 20, 4242, token);
    EXPECT_EQ(peer.userIdentifier(), 501u);
    EXPECT_EQ(peer.groupIdentifier(), 20u);
    EXPECT_EQ(peer.processIdentifier(), 4242);
    // A fixed digest guards the way the words are turned into bytes: a change of byte order or
    // separators would alter it, even if two peers built by the same code still matched.
    EXPECT_EQ(peer.auditTokenDigest(), "2eb787f8c418e8849b3495015c8427bfa92aaa4dea78dd05ecfaae16fae44623");
    EXPECT_EQ(TrustedKernelAttestedPeer::attested(501, 20, 4242, token), peer);
    // The same eight words with the first two exchanged must give another digest, so the position
    // of a word counts and not just its value.
    auto reordered = token;
    std::swap(reordered[0], reordered[1]);
    EXPECT_NE(TrustedKernelAttestedPeer::attested(501, 20, 4242, reordered).auditTokenDigest(),
              peer.auditTokenDigest());
    // User and group 0 are ordinary identities.
    EXPECT_NO_THROW(TrustedKernelAttestedPeer::attested(0, 0, 1, token));
    EXPECT_EQ(TrustedKernelAttestedPeer::auditTokenWords, 8u);
}

TEST(TrustedKernelAttestedPeer, ListenerAttestationYieldsTheSamePeer) {
    const TrustedListenerPeerAttestation attestation(501, 20, 4242, token);
    // The call goes through the interface, as a caller that knows only the abstract type would
    // make it.
    const TrustedKernelPeerAttesting& attesting = attestation;
    EXPECT_EQ(attesting.attestedPeer(), TrustedKernelAttestedPeer::attested(501, 20, 4242, token));
    // Construction accepts process 0 and an empty token; the checks run only when the peer is
    // asked for. Holding an attestation object therefore proves nothing by itself.
    const TrustedListenerPeerAttestation unchecked(501, 20, 0, {});
    EXPECT_EQ(identityErrorOf([&] { unchecked.attestedPeer(); }), malformed("kernelPeer.credentials"));
}

TEST(TrustedKernelAttestedPeer, CredentialChecksComeFirst) {
    struct Case {
        std::uint32_t user;
        std::uint32_t group;
        std::int32_t process;
        std::size_t words;
        std::string text;
    };
    // A process ID must be above zero, and the largest 32-bit value, which is -1 cast to unsigned,
    // is refused for both user and group. The fifth row has a bad process and seven words, and
    // reports the credentials, so the token length is checked after them. The last three rows show
    // that one word too few, one too many and none at all are refused.
    const std::vector<Case> cases{
        {501, 20, 0, 8, "kernelPeer.credentials"},
        {501, 20, -1, 8, "kernelPeer.credentials"},
        {4294967295u, 20, 1, 8, "kernelPeer.credentials"},
        {501, 4294967295u, 1, 8, "kernelPeer.credentials"},
        {501, 20, 0, 7, "kernelPeer.credentials"},
        {501, 20, 1, 7, "kernelPeer.auditToken"},
        {501, 20, 1, 9, "kernelPeer.auditToken"},
        {501, 20, 1, 0, "kernelPeer.auditToken"},
    };
    for (const auto& c : cases) {
        // The words all hold the same value, because only their number matters here.
        const std::vector<std::uint32_t> words(c.words, 3);
        EXPECT_EQ(identityErrorOf([&] { TrustedKernelAttestedPeer::attested(c.user, c.group, c.process, words); }),
                  malformed(c.text))
            << c.user << " " << c.group << " " << c.process << " " << c.words;
    }
}

// ---- enrollment and identity ----

TEST(TrustedProtectedEnrollmentFacts, AccountBeforeDigests) {
    const auto f = facts();
    EXPECT_EQ(f.accountID(), "account-1");
    EXPECT_EQ(f.boundUserIdentifier(), 501u);
    EXPECT_EQ(f.boundGroupIdentifier(), 20u);
    EXPECT_EQ(f.boundAuditTokenDigest(), hashOf('a'));
    EXPECT_EQ(f.enrollmentRecordDigest(), hashOf('b'));
    // Both digests are invalid in this call as well, yet the account is the one reported, so it is
    // checked first. The length limit is 255 characters: 256 fails here and 255 passes below.
    for (const std::string& bad : {std::string("a..b"), std::string(256, 'a'), std::string(""), std::string("-a")}) {
        EXPECT_EQ(testing::xpcErrorOf(
                      [&] { TrustedProtectedEnrollmentFacts::observed(bad, 1, 1, "bad", "bad"); }),
                  TrustedXPCError::invalidRequest("enrollmentFacts.accountID"))
            << bad;
    }
    // The facts accept the largest user and group numbers, which a kernel peer refuses. Code that
    // reads facts cannot count on the peer's range rule.
    EXPECT_NO_THROW(TrustedProtectedEnrollmentFacts::observed(std::string(255, 'a'), 4294967295u, 4294967295u,
                                                              hashOf('a'), hashOf('b')));
}

TEST(TrustedEnrolledUserIdentity, AttestingNeedsAnOperatedAuthority) {
    const TrustedListenerPeerAttestation kernel(501, 20, 4242, token);
    // Peer and facts agree on user and group here, and the call is still refused, so the refusal
    // does not come from a mismatch.
    EXPECT_EQ(consumeErrorOf([&] { TrustedEnrolledUserIdentity::attested(kernel, facts()); }),
              operatedUnavailable("enrollmentIdentity(501)"));
    // The kernel peer is not consulted: even an invalid one gets the same refusal.
    const TrustedListenerPeerAttestation invalid(0, 0, 0, {});
    // The number in the label is the user bound in the facts: it reads 4294967295, while the
    // peer's user is 0.
    const auto other = TrustedProtectedEnrollmentFacts::observed("account-2", 4294967295u, 0, hashOf('a'), hashOf('b'));
    EXPECT_EQ(consumeErrorOf([&] { TrustedEnrolledUserIdentity::attested(invalid, other); }),
              operatedUnavailable("enrollmentIdentity(4294967295)"));
}

TEST(TrustedEnrolledUserIdentity, ValidatesAgainstEnrollmentFacts) {
    // The pinned digest fixes the inputs and their encoding. Changing either would leave
    // identities with stored digests unable to validate.
    const std::string digest = "0357bac6e5d56dd5c1054bf0ac867baf008b540780c07fb198e9cfb6af7b9353";
    EXPECT_EQ(TrustedEnrolledUserIdentity::digestOf(501, 20, "account-1", facts()), digest);
    // unverified() keeps the digest as handed in. validated() compares it with one derived from
    // the identity's own user, group and account together with the facts, and returns the identity
    // when they match.
    const auto identity = TrustedEnrolledUserIdentity::unverified(501, 20, "account-1", digest);
    EXPECT_EQ(identity.validated(facts()), identity);
    // The facts' bound user and group take no part.
    const auto rebound = TrustedProtectedEnrollmentFacts::observed("account-1", 9, 9, hashOf('a'), hashOf('b'));
    EXPECT_EQ(identity.validated(rebound), identity);
}

// Every refusal of the enrolled-identity family, in table order.
TEST(TrustedEnrolledUserIdentity, RefusalTable) {
    // Computed for user 501 and the default facts, then reused in rows where one input has changed
    // and the digest no longer fits.
    const std::string digest = TrustedEnrolledUserIdentity::digestOf(501, 20, "account-1", facts());
    struct Case {
        std::string name;
        std::function<void()> action;
        TrustedWireIdentityError error;
    };
    // The account row also has a wrong digest and still reports the account, so that comparison
    // comes first. Changing the user to 502 under the digest for 501 leaves the account equal, so
    // only the digest can reveal it.
    const std::vector<Case> cases{
        {"kernel credentials", [] { TrustedKernelAttestedPeer::attested(1, 1, 0, token); },
         malformed("kernelPeer.credentials")},
        {"kernel audit token", [] { TrustedKernelAttestedPeer::attested(1, 1, 1, {1}); },
         malformed("kernelPeer.auditToken")},
        {"enrollment audit token digest before record digest",
         [] { TrustedProtectedEnrollmentFacts::observed("account-1", 1, 1, std::string(64, 'A'), "x"); },
         malformed("enrollmentFacts.boundAuditTokenDigest")},
        {"enrollment record digest",
         [] { TrustedProtectedEnrollmentFacts::observed("account-1", 1, 1, hashOf('a'), std::string(65, 'b')); },
         malformed("enrollmentFacts.enrollmentRecordDigest")},
        {"identity of another account, digest differing too",
         [&] { TrustedEnrolledUserIdentity::unverified(501, 20, "account-1", hashOf('0')).validated(facts("account-2")); },
         unbound("enrolledIdentity.account")},
        {"identity whose user changed without its digest",
         [&] { TrustedEnrolledUserIdentity::unverified(502, 20, "account-1", digest).validated(facts()); },
         unbound("enrolledIdentity.digest")},
        {"identity against facts with another record",
         [&] {
             // User, group and account all match, but the record digest went from 'b' to 'c'. The
             // identity is thus tied to one enrollment record and stops validating when that
             // record is replaced.
             TrustedEnrolledUserIdentity::unverified(501, 20, "account-1", digest)
                 .validated(TrustedProtectedEnrollmentFacts::observed("account-1", 501, 20, hashOf('a'), hashOf('c')));
         },
         unbound("enrolledIdentity.digest")},
    };
    for (const auto& c : cases) EXPECT_EQ(identityErrorOf(c.action), c.error) << c.name;
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_enrolled_user_identity_tests
