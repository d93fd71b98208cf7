/*
 * Exercises the authorizer that turns one peer's negotiation into a session and then admits or
 * refuses that session's requests. Negotiation mixes the peer facts, the profile and both nonces
 * into a binding hash, the session identifier is cut from that hash, and later requests must
 * present both. The expected order of calls is negotiate, then authorize with rising sequence
 * numbers, then revoke, after which the authorizer cannot be used again. A shared fixture supplies
 * a fixed server nonce, so the derived values can be recomputed and compared exactly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedDigestPreimage.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneFailure.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedPeerSessionBinding.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCSessionAuthorizer.hpp"
#include "TrustedIPCTestSupport.hpp"

namespace orvel::trusted_ipc::trusted_xpc_session_authorizer_tests {
namespace {

using testing::xpcErrorOf;
using Case = TrustedXPCError::Case;

// The negative first value is deliberate input for the preimage test, which expects it as its
// 32-bit pattern 0xffffffff. The value 501 comes back later as the effective user identifier.
const TrustedXPCPeerFacts peer{-1, 501, 20, 4242};

// Bundles a profile with an authorizer built for it and creates matching requests. Each authorizer
// serves a single session, so a test needs a new fixture for each negotiation that should start
// fresh.
struct Fixture {
    // Must stay declared before the authorizer: members are initialized in declaration order, and
    // the authorizer is built from this member after the constructor argument has been moved away.
    TrustedCodeRequirementProfile profile;
    std::unique_ptr<TrustedXPCSessionAuthorizer> authorizer;

    explicit Fixture(TrustedCodeRequirementProfile p, Bytes nonce = Bytes(32, 0x5a), TrustedXPCPeerFacts facts = peer)
        : profile(std::move(p)),
          authorizer(std::make_unique<TrustedXPCSessionAuthorizer>(
              profile, profile.authenticatedBuildIdentity(), "100", facts,
              std::make_shared<TrustedFixedNonceSource>(std::move(nonce)))) {}

    // Role text and build identity both come from the profile, so the request is acceptable as it
    // stands and a test can spoil one field at a time.
    TrustedXPCNegotiationRequest negotiation() const {
        return TrustedXPCNegotiationRequest{2, std::string(wireText(profile.role)),
                                            profile.authenticatedBuildIdentity(), Bytes(32, 0x11)};
    }

    // The request identifier is the same for every request. Since requests with rising sequences
    // are all admitted, replay protection rests on the sequence and not on this identifier.
    TrustedXPCAuthenticatedRequest request(const TrustedXPCSession& session, std::int64_t sequence) const {
        return TrustedXPCAuthenticatedRequest{session.sessionID, session.peerSessionBindingHash, "request-1", sequence};
    }
};

// Rebuilds the digest input by hand to fix its order and encoding. Length prefixes keep
// neighbouring texts apart: without them "a@1" followed by "100" would hash like "a@11" followed
// by "00".
TEST(TrustedPeerSessionBinding, PreimageLayout) {
    const auto profile = TrustedCodeSigningRequirements::mountAdapter("42");
    // The two nonces have different contents, so swapping client and server would change the hash
    // and be noticed.
    const Bytes client(32, 1), server(32, 2);
    TrustedDigestPreimage expected;
    expected.raw("quillbank-peer-session-binding-v2")
        .lengthPrefixed(profile.id)
        .lengthPrefixed(profile.requirement)
        .lengthPrefixed("a@1")
        .lengthPrefixed("100")
        .word(0xffffffffULL)
        .word(501)
        .word(20)
        .word(4242)
        .lengthPrefixed(client)
        .lengthPrefixed(server);
    EXPECT_EQ(TrustedPeerSessionBinding::hash(profile, "a@1", "100", peer, client, server), expected.hex());
    EXPECT_EQ(xpcErrorOf([&] { TrustedPeerSessionBinding::hash(profile, "a@1", "100", peer, client, Bytes(31, 0)); })
                  ->field(),
              "nonce");
    EXPECT_EQ(xpcErrorOf([&] { TrustedPeerSessionBinding::hash(profile, "", "100", peer, client, server); })->field(),
              "authenticatedBuild");
}

TEST(TrustedPeerRecoveryIdentity, StableAcrossProcessesAndInvalidFactsRefused) {
    const auto profile = TrustedCodeSigningRequirements::mountAdapter("42");
    const auto a = TrustedPeerRecoveryIdentity::hash(profile, peer);
    // Three of the four facts differ from the first call and only 501 stays, yet the hash is
    // equal. The identity therefore survives a restart of the peer, while the next line shows that
    // another user gets a different one.
    EXPECT_EQ(a, TrustedPeerRecoveryIdentity::hash(profile, TrustedXPCPeerFacts{7, 501, 99, 1}));
    EXPECT_NE(a, TrustedPeerRecoveryIdentity::hash(profile, TrustedXPCPeerFacts{-1, 502, 20, 4242}));
    // A last fact of zero or below is invalid, and so is 0xffffffff as second or third fact. Facts
    // that do not influence the hash are still checked before one is produced.
    for (const auto& bad : {TrustedXPCPeerFacts{0, 501, 20, 0}, TrustedXPCPeerFacts{0, 501, 20, -3},
                            TrustedXPCPeerFacts{0, 0xffffffffu, 20, 1}, TrustedXPCPeerFacts{0, 501, 0xffffffffu, 1}}) {
        EXPECT_EQ(xpcErrorOf([&] { TrustedPeerRecoveryIdentity::hash(profile, bad); })->errorCase(), Case::invalidPeer);
        // Constructing the authorizer with bad facts does not throw; the refusal comes from
        // negotiate.
        Fixture f(profile, Bytes(32, 1), bad);
        EXPECT_EQ(xpcErrorOf([&] { f.authorizer->negotiate(f.negotiation()); })->errorCase(), Case::invalidPeer);
    }
}

TEST(TrustedXPCSessionAuthorizer, NegotiatesOnceAndDerivesTheSession) {
    Fixture f(TrustedCodeSigningRequirements::mountAdapter("42"));
    const auto session = f.authorizer->negotiate(f.negotiation());
    // "session-" has 8 characters and is followed by the first 48 of the 64 hash digits, which
    // gives 56.
    EXPECT_EQ(session.sessionID.size(), 56u);
    EXPECT_EQ(session.sessionID, "session-" + session.peerSessionBindingHash.substr(0, 48));
    EXPECT_EQ(session.peerSessionBindingHash,
              TrustedPeerSessionBinding::hash(f.profile, f.profile.authenticatedBuildIdentity(), "100", peer,
                                              Bytes(32, 0x11), Bytes(32, 0x5a)));
    // A repeated negotiation is refused even with an identical request, and the existing session
    // stays usable, as the next call shows.
    EXPECT_EQ(xpcErrorOf([&] { f.authorizer->negotiate(f.negotiation()); })->errorCase(), Case::alreadyNegotiated);
    EXPECT_NO_THROW(f.authorizer->authorize(f.request(session, 1), TrustedXPCRole::mountAdapter));
    // The first revoke hands back the session that it ended; a second finds none and returns
    // nothing. Negotiating afterwards is denied, so revocation is final for this authorizer.
    EXPECT_EQ(f.authorizer->revoke(), session);
    EXPECT_FALSE(f.authorizer->revoke());
    EXPECT_EQ(xpcErrorOf([&] { f.authorizer->negotiate(f.negotiation()); })->errorCase(), Case::sessionDenied);
}

TEST(TrustedXPCSessionAuthorizer, NegotiationRefusalsInOrder) {
    const auto profile = TrustedCodeSigningRequirements::mountAdapter("42");
    struct Row {
        const char* name;
        std::function<void(TrustedXPCNegotiationRequest&)> change;
        // Set only where the error is an invalid request, the case that names a field; role and
        // session refusals are told apart by their case alone.
        std::optional<std::string> field;
        Case expected;
    };
    // In the row "bare version", "42" is well formed as a build but is not the full identity of
    // bundle, '@' and build. It is therefore denied as a session mismatch and not reported as an
    // invalid field.
    const std::vector<Row> rows{
        {"version", [](auto& r) { r.protocolVersion = 1; }, "protocolVersion", Case::invalidRequest},
        {"role", [](auto& r) { r.role = "host-control"; }, std::nullopt, Case::roleDenied},
        {"empty build", [](auto& r) { r.clientBuild = ""; }, "clientBuild", Case::invalidRequest},
        {"bare version", [](auto& r) { r.clientBuild = "42"; }, std::nullopt, Case::sessionDenied},
        {"nonce", [](auto& r) { r.clientNonce = Bytes(31, 0); }, "clientNonce", Case::invalidRequest},
    };
    for (const auto& row : rows) {
        // A new authorizer per row keeps one refusal from influencing the next.
        Fixture f(profile);
        auto request = f.negotiation();
        row.change(request);
        const auto error = xpcErrorOf([&] { f.authorizer->negotiate(request); });
        ASSERT_TRUE(error) << row.name;
        EXPECT_EQ(error->errorCase(), row.expected) << row.name;
        if (row.field) {
            EXPECT_EQ(error->field(), *row.field) << row.name;
        }
    }
    // Here the request is fine and the server's own nonce source is too short, with 16 bytes, so
    // the error names serverNonce.
    Fixture shortNonce(profile, Bytes(16, 1));
    EXPECT_EQ(xpcErrorOf([&] { shortNonce.authorizer->negotiate(shortNonce.negotiation()); })->field(), "serverNonce");
    // The failed negotiation left the authorizer fresh: authorization finds no session.
    EXPECT_EQ(xpcErrorOf([&] {
                  shortNonce.authorizer->authorize({"s", testing::hashOf('a'), "r", 1}, TrustedXPCRole::mountAdapter);
              })->errorCase(),
              Case::sessionDenied);
}

TEST(TrustedXPCSessionAuthorizer, SequencesStrictlyIncrease) {
    Fixture f(TrustedCodeSigningRequirements::mountAdapter("42"));
    const auto session = f.authorizer->negotiate(f.negotiation());
    const auto role = TrustedXPCRole::mountAdapter;
    // Sequences start at 1; zero and negative numbers are malformed and not replays.
    EXPECT_EQ(xpcErrorOf([&] { f.authorizer->authorize(f.request(session, 0), role); })->field(), "sequence");
    EXPECT_EQ(xpcErrorOf([&] { f.authorizer->authorize(f.request(session, -1), role); })->field(), "sequence");
    EXPECT_EQ(xpcErrorOf([&] {
                  // The largest value is refused because nothing could follow it. The refusal
                  // leaves the counter untouched, otherwise the 5 below would count as a replay.
                  f.authorizer->authorize(f.request(session, std::numeric_limits<std::int64_t>::max()), role);
              })->errorCase(),
              Case::replay);
    EXPECT_NO_THROW(f.authorizer->authorize(f.request(session, 5), role));
    // After 5 both the same number and a lower one are replays. Gaps are allowed, as the step from
    // 6 to 100 shows.
    for (std::int64_t again : {5, 4}) {
        EXPECT_EQ(xpcErrorOf([&] { f.authorizer->authorize(f.request(session, again), role); })->errorCase(),
                  Case::replay);
    }
    EXPECT_NO_THROW(f.authorizer->authorize(f.request(session, 6), role));
    EXPECT_NO_THROW(f.authorizer->authorize(f.request(session, 100), role));
    auto otherSession = f.request(session, 101);
    otherSession.sessionID = "session-other";
    EXPECT_EQ(xpcErrorOf([&] { f.authorizer->authorize(otherSession, role); })->errorCase(), Case::sessionDenied);
    // The session and sequence are good, but the caller asks for a role other than the negotiated
    // one.
    EXPECT_EQ(xpcErrorOf([&] { f.authorizer->authorize(f.request(session, 101), TrustedXPCRole::hostControl); })
                  ->errorCase(),
              Case::roleDenied);
    f.authorizer->revoke();
    // With the session already revoked, the malformed request still reports its field, so the
    // shape is checked before the session is looked up. The well-formed request after it gets the
    // session denial.
    auto malformed = f.request(session, 102);
    malformed.requestID = "";
    EXPECT_EQ(xpcErrorOf([&] { f.authorizer->authorize(malformed, role); })->field(), "requestID");
    EXPECT_EQ(xpcErrorOf([&] { f.authorizer->authorize(f.request(session, 102), role); })->errorCase(),
              Case::sessionDenied);
}

// Four threads each try 1 to 300, making 1200 calls on one authorizer. Since there are only 300
// distinct numbers, a count of 301 or more would prove that some number was admitted twice.
TEST(TrustedXPCSessionAuthorizer, ConcurrentRequestsAdmitEachSequenceAtMostOnce) {
    Fixture f(TrustedCodeSigningRequirements::hostControl("42"));
    const auto session = f.authorizer->negotiate(f.negotiation());
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (std::int64_t sequence = 1; sequence <= 300; ++sequence) {
                try {
                    f.authorizer->authorize(f.request(session, sequence), TrustedXPCRole::hostControl);
                    ++admitted;
                } catch (const TrustedXPCError&) {
                }
            }
        });
    }
    // The threads hold references to locals of this test, so they have to finish before the count
    // is read and the scope ends.
    for (auto& thread : threads) thread.join();
    EXPECT_GE(admitted.load(), 1);
    EXPECT_LE(admitted.load(), 300);
    // Every thread has tried 300 by now, so that number is used up and one more attempt must be a
    // replay.
    EXPECT_EQ(xpcErrorOf([&] { f.authorizer->authorize(f.request(session, 300), TrustedXPCRole::hostControl); })
                  ->errorCase(),
              Case::replay);
}

TEST(TrustedXPCSessionAuthorizer, AuthorityContextsByRole) {
    Fixture mount(TrustedCodeSigningRequirements::mountAdapter("42"));
    // No context is available before negotiation, as there is no session yet to vouch for the
    // peer.
    EXPECT_EQ(xpcErrorOf([&] { mount.authorizer->peerAuthorityContext(); })->errorCase(), Case::sessionDenied);
    mount.authorizer->negotiate(mount.negotiation());
    const auto context = mount.authorizer->peerAuthorityContext();
    EXPECT_EQ(context.role, TrustedXPCRole::mountAdapter);
    EXPECT_EQ(context.recoveryIdentityHash, TrustedPeerRecoveryIdentity::hash(mount.profile, peer));
    EXPECT_EQ(xpcErrorOf([&] { mount.authorizer->syncAgentPeerAuthorityContext(); })->errorCase(), Case::roleDenied);

    Fixture sync(TrustedCodeSigningRequirements::syncAgent("42"));
    sync.authorizer->negotiate(sync.negotiation());
    // The sync agent is turned away from the general context with a data plane failure, not a
    // TrustedXPCError, so callers have to handle both types. In the other direction, the mount
    // adapter gets a plain role denial.
    EXPECT_EQ(testing::dataPlaneFailureOf([&] { sync.authorizer->peerAuthorityContext(); })->code(),
              TrustedXPCDataPlaneErrorCode::unauthenticated);
    const auto syncContext = sync.authorizer->syncAgentPeerAuthorityContext();
    EXPECT_EQ(syncContext.bundleIdentifier, TrustedXPC::syncAgentBundleIdentifier);
    EXPECT_EQ(syncContext.effectiveUserIdentifier, 501u);
    // Both contexts carry the recovery identity computed from the same profile and facts, so it
    // can be compared across the two kinds of peer access without knowing the session.
    EXPECT_EQ(syncContext.recoveryIdentityHash, TrustedPeerRecoveryIdentity::hash(sync.profile, peer));
    // Asked again, the same identity: it depends on the profile and the facts alone.
    EXPECT_EQ(mount.authorizer->peerAuthorityContext().recoveryIdentityHash, context.recoveryIdentityHash);
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_xpc_session_authorizer_tests
