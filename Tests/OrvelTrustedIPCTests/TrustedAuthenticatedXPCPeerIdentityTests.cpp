/*
 * Tests how a peer's code signature and connection facts become a context, and when admission is
 * refused. A FixedCodeIdentity filled by each test answers the code-signing questions, so a test
 * can alter one property of process 77 and leave the rest valid. The context tests rebuild the
 * digest preimage field by field and compare the result. The refusal test expects the same error
 * case for every mismatch, whichever step finds it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedAuthenticatedXPCPeerIdentity.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedDigestPreimage.hpp"
#include "Platform/CodeSigning/FixedCodeIdentity.hpp"
#include "TrustedIPCTestSupport.hpp"

namespace orvel::trusted_ipc::trusted_authenticated_xpc_peer_identity_tests {
namespace {

using platform::code_signing::FixedCodeIdentity;
using platform::xpc::XpcConnectionFacts;
using testing::frameErrorOf;
using Identity = TrustedAuthenticatedXPCPeerIdentity;

const std::string team(TrustedXPC::teamIdentifier);

// A peer that is admitted as it stands. Tests change one part of it before asking for admission,
// so a refusal can be traced to that part.
struct PeerFixture {
    TrustedCodeRequirementProfile profile = TrustedCodeSigningRequirements::mountAdapter("42");
    FixedCodeIdentity codes;
    XpcConnectionFacts connection{-1, 501, 20, 77};
    platform::xpc::XpcDictionary message;

    // Registers the signed process under 77, the same process identifier that connection carries,
    // with the profile's own bundle identifier and build 42. If one of these drifted from the
    // others, the refusal tests would pass for the wrong reason.
    PeerFixture() { codes.add(FixedCodeIdentity::signedProcess(77, team, profile.expectedBundleIdentifier, "42")); }

    // Runs admission against the current state of the fixture and reports the case of the frame
    // error it throws, if any.
    std::optional<TrustedBoundedXPCFrameError::Case> admissionError() {
        return frameErrorOf([&] { Identity::admitReceivedMessage(codes, profile, connection, message); });
    }
};

TEST(TrustedAuthenticatedXPCPeerIdentity, AdmitsTheSignedPeerAndMatchesItsOwnContext) {
    PeerFixture f;
    const auto admission = Identity::admitReceivedMessage(f.codes, f.profile, f.connection, f.message);
    // Makes process 77 the current process too, so the second route to a context starts from the
    // same code and facts and must end in the same words.
    f.codes.setSelf(77);
    const auto own = Identity::currentProcessContext(f.codes, f.profile, TrustedXPCPeerFacts{-1, 501, 20, 77});
    EXPECT_EQ(admission.context, own);
    // The counter runs on across both calls, so a check dropped from either one changes the sum.
    EXPECT_EQ(f.codes.validityChecks(), 6);  // four for admission, two for the own context
}

TEST(TrustedAuthenticatedXPCPeerIdentity, ContextPreimageUsesZeroExtendedFacts) {
    const auto profile = TrustedCodeSigningRequirements::mountAdapter("42");
    const Identity::DynamicIdentity identity{team, "com.vorne.orvel.TrustedFSKit", Bytes(20, 0xab)};
    TrustedDigestPreimage expected;
    expected.purpose("quillbank-audit-backed-peer-context-v1")
        .lengthPrefixed(profile.id)
        .lengthPrefixed(profile.requirement)
        .lengthPrefixed(team)
        .lengthPrefixed(identity.signingIdentifier)
        .lengthPrefixed(identity.uniqueCodeHash);
    // Each fact takes eight bytes, high byte first. The session -1 is widened from 32 bits with
    // zeros, giving four 00 bytes and four ff bytes; sign extension would give eight ff bytes. The
    // user 501 is 0x01f5, hence the closing 1 and 0xf5.
    const Bytes facts{0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 1, 0xf5,
                      0, 0, 0, 0, 0,    0,    0,    20,   0, 0, 0, 0, 0, 0, 0, 77};
    expected.raw(facts);
    // The purpose takes 39 bytes, one more than its 38 characters. Each length prefix takes 8, so
    // the team is 8 + 10 = 18 and the code hash 8 + 20 = 28; the four facts make up the last 32.
    EXPECT_EQ(expected.bytes().size(), 39u + 8 + profile.id.size() + 8 + profile.requirement.size() + 18 + 8 +
                                           identity.signingIdentifier.size() + 28 + 32);
    const auto digest = expected.digest();
    EXPECT_EQ(Identity::context(profile, identity, TrustedXPCPeerFacts{-1, 501, 20, 77}),
              TrustedBoundedXPCContext::fromDigest(std::span<const std::uint8_t, 32>(digest)));

    auto changed = identity;
    changed.uniqueCodeHash[0] ^= 1;
    const auto a = Identity::context(profile, identity, TrustedXPCPeerFacts{-1, 501, 20, 77});
    const auto b = Identity::context(profile, changed, TrustedXPCPeerFacts{-1, 501, 20, 77});
    // One flipped bit in the code hash should disturb the whole digest, so each word is compared
    // by itself; comparing whole contexts would pass if only one word had changed.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NE(a.words[i], b.words[i]);
    EXPECT_NE(a, Identity::context(profile, identity, TrustedXPCPeerFacts{-1, 502, 20, 77}));
}

// The words are those of the preimage of exactly the inputs given, however
// the calls before on the same thread went: after a call with one input
// changed, and back again.
TEST(TrustedAuthenticatedXPCPeerIdentity, ContextFollowsEveryInputFromCallToCall) {
    const auto base = TrustedCodeSigningRequirements::mountAdapter("42");
    const Identity::DynamicIdentity identity{team, "com.vorne.orvel.TrustedFSKit", Bytes(20, 0xab)};
    const TrustedXPCPeerFacts facts{-1, 501, 20, 77};
    // Builds the expected context from its arguments on every call and keeps nothing between
    // calls. The signed facts are cast to 32 unsigned bits before they are widened, so -1 becomes
    // 0xffffffff with zeros above it.
    const auto expected = [](const TrustedCodeRequirementProfile& profile, const Identity::DynamicIdentity& code,
                             const TrustedXPCPeerFacts& peer) {
        TrustedDigestPreimage preimage;
        preimage.purpose("quillbank-audit-backed-peer-context-v1")
            .lengthPrefixed(profile.id)
            .lengthPrefixed(profile.requirement)
            .lengthPrefixed(team)
            .lengthPrefixed(code.signingIdentifier)
            .lengthPrefixed(code.uniqueCodeHash)
            .word(static_cast<std::uint32_t>(peer.auditSessionIdentifier))
            .word(peer.effectiveUserIdentifier)
            .word(peer.effectiveGroupIdentifier)
            .word(static_cast<std::uint32_t>(peer.processIdentifier));
        const auto digest = preimage.digest();
        return TrustedBoundedXPCContext::fromDigest(std::span<const std::uint8_t, 32>(digest));
    };
    struct Case {
        const char* name;
        // Receives all three inputs by reference so that a case can alter whichever one it names.
        std::function<void(TrustedCodeRequirementProfile&, Identity::DynamicIdentity&, TrustedXPCPeerFacts&)> change;
    };
    const std::vector<Case> cases{
        {"profile id", [](auto& p, auto&, auto&) { p.id += "x"; }},
        {"requirement", [](auto& p, auto&, auto&) { p.requirement += " "; }},
        {"signing identifier", [](auto&, auto& i, auto&) { i.signingIdentifier += "x"; }},
        {"code hash, last byte", [](auto&, auto& i, auto&) { i.uniqueCodeHash.back() ^= 1; }},
        {"code hash, longer", [](auto&, auto& i, auto&) { i.uniqueCodeHash.push_back(0xab); }},
        {"audit session", [](auto&, auto&, auto& f) { f.auditSessionIdentifier = 3; }},
        {"user", [](auto&, auto&, auto& f) { f.effectiveUserIdentifier = 502; }},
        {"group", [](auto&, auto&, auto& f) { f.effectiveGroupIdentifier = 21; }},
        {"process", [](auto&, auto&, auto& f) { f.processIdentifier = 78; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Working on copies keeps the base inputs intact, so each case differs from them in one
        // property only.
        auto profile = base;
        auto code = identity;
        auto peer = facts;
        c.change(profile, code, peer);
        // The base inputs are used before and after the changed ones. Words carried over from an
        // earlier call would show up as a wrong result in the second comparison, or in the last
        // one on the way back.
        EXPECT_EQ(Identity::context(base, identity, facts), expected(base, identity, facts));
        EXPECT_EQ(Identity::context(profile, code, peer), expected(profile, code, peer));
        // Shows that the changed input really enters the context. The longer code hash, for
        // example, goes from 20 to 21 bytes and so alters its length prefix as well as its
        // content.
        EXPECT_NE(Identity::context(profile, code, peer), Identity::context(base, identity, facts));
        EXPECT_EQ(Identity::context(base, identity, facts), expected(base, identity, facts));
    }
}

TEST(TrustedAuthenticatedXPCPeerIdentity, RefusesEveryMismatchAsContextMismatch) {
    const auto mismatch = TrustedBoundedXPCFrameError::Case::contextMismatch;
    {
        PeerFixture f;
        f.connection.processIdentifier = 0;
        EXPECT_EQ(f.admissionError(), mismatch);
        // A process identifier of 0 is turned away before the code-signing source is asked for a
        // single validity check.
        EXPECT_EQ(f.codes.validityChecks(), 0);
    }
    struct Row {
        const char* name;
        // Takes the process that would be admitted and returns the one to register in its place;
        // some rows edit it, others build a new one.
        std::function<FixedCodeIdentity::Process(FixedCodeIdentity::Process)> change;
    };
    const std::vector<Row> rows{
        {"other team", [](auto p) { return FixedCodeIdentity::signedProcess(77, "OTHERTEAM1", p.subject.identifier, "42"); }},
        {"unsigned",
         [](auto p) {
             p.subject.anchored = false;
             return p;
         }},
        {"identifier case",
         [](auto) { return FixedCodeIdentity::signedProcess(77, team, "com.vorne.orvel.trustedfskit", "42"); }},
        {"no team in signature",
         [](auto p) {
             // Only the signing information loses its team; the subject keeps its values. The
             // refusal therefore has to come from reading the signing information.
             p.signing.teamIdentifier.reset();
             return p;
         }},
        {"empty code hash",
         [](auto p) {
             // The hash is present but has no bytes, unlike the team and status rows, where the
             // value itself is absent.
             p.signing.uniqueCodeHash = Bytes{};
             return p;
         }},
        {"no status",
         [](auto p) {
             p.signing.status.reset();
             return p;
         }},
        {"other build", [](auto p) { return FixedCodeIdentity::signedProcess(77, team, p.subject.identifier, "43"); }},
    };
    for (const auto& row : rows) {
        PeerFixture f;
        // Uses process identifier 77 again, so the changed process takes the place of the one the
        // fixture registered.
        f.codes.add(row.change(FixedCodeIdentity::signedProcess(77, team, f.profile.expectedBundleIdentifier, "42")));
        EXPECT_EQ(f.admissionError(), mismatch) << row.name;
    }
    {
        // The message's code and the pid's code differ.
        PeerFixture f;
        auto other = FixedCodeIdentity::signedProcess(77, team, f.profile.expectedBundleIdentifier, "42");
        // Team, bundle identifier, build and process identifier all agree, so the start time is
        // the only thing that tells the two codes apart. Matching signatures are not enough; the
        // message and the process must refer to the same running code.
        other.code.startTime = 99;
        f.codes.setMessageCodeOverride(other);
        EXPECT_EQ(f.admissionError(), mismatch);
    }
    {
        // The identity changes between the reads: the second requirement check fails.
        PeerFixture f;
        // Build 43 does not meet a profile made for build 42, as the last row above shows. Process
        // 77 answers as build 42 for one read and as build 43 after it, so admission that checked
        // the requirement only at the start would let it through.
        auto replacement = FixedCodeIdentity::signedProcess(77, team, f.profile.expectedBundleIdentifier, "43");
        f.codes.replaceAfterReads(77, 1, replacement);
        EXPECT_EQ(f.admissionError(), mismatch);
    }
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_authenticated_xpc_peer_identity_tests
