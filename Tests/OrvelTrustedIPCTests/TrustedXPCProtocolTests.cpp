/*
 * Pins down the observable rules of the trusted XPC protocol layer: which texts pass as wire
 * fields, how errors turn into replies, how code signing requirements are rendered and checked,
 * and how control messages survive archiving. Most refusals are captured with xpcErrorOf, which
 * yields the thrown error so that a test can compare its field or just its presence. The boundary
 * tests pair the last accepted value with the first refused one, so moving a limit by one breaks
 * them. The tests share no mutable state and may run in any order.
 */
#include <gtest/gtest.h>

#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCValidationError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedCodeSigningRequirements.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCControlMessages.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCReply.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"
#include "TrustedIPCTestSupport.hpp"

namespace orvel::trusted_ipc::trusted_xpc_protocol_tests {
namespace {

using testing::hashOf;
using testing::xpcErrorOf;

// An identifier has 1 to 255 bytes, may not start with a dash, dot or underscore, and may not
// contain two dots in a row. Slashes, blanks, line ends and non-ASCII letters are refused wherever
// they stand in these rows.
TEST(TrustedWirePatterns, IdentifierShapes) {
    struct Row {
        std::string text;
        bool passes;
    };
    const std::vector<Row> rows{
        {"a", true},           {"", false},          {std::string(255, 'a'), true}, {std::string(256, 'a'), false},
        {"-a", false},         {".a", false},        {"_a", false},                 {"a..b", false},
        {"a.b:c@d+e-f_g", true}, {"a/b", false},     {"a b", false},                {"caf\xc3\xa9", false},
        {"abc\n", false},      {"abc\r\n", false},
    };
    for (const auto& row : rows) {
        // An absent error means the validator accepted the text, so the negated expression reads
        // as "passes" and can be compared with the row directly.
        EXPECT_EQ(!xpcErrorOf([&] { validateIdentifier(row.text, "f"); }).has_value(), row.passes) << row.text;
    }
}

// A hash is exactly 64 characters from 0-9 and a-f. The sample repeats the sixteen digits four
// times, so each legal digit is covered, and cutting or adding one character gives lengths 63 and
// 65.
TEST(TrustedWirePatterns, HashIsSixtyFourLowercaseHexDigits) {
    const std::string good = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    EXPECT_TRUE(TrustedWirePatterns::hash(good));
    EXPECT_FALSE(TrustedWirePatterns::hash(good.substr(1)));
    EXPECT_FALSE(TrustedWirePatterns::hash(good + "0"));
    EXPECT_FALSE(TrustedWirePatterns::hash(""));
    // Each neighbour of the hex ranges, and bytes outside ASCII, at every position.
    for (const char bad : {'/', ':', '`', 'g', 'A', 'F', ' ', '\0', '\x80', '\xff'}) {
        // Ten bad bytes at 64 positions make 640 checks. '/' and ':' sit just outside '0' to '9',
        // and '`' and 'g' just outside 'a' to 'f', so an off-by-one in a range comparison is
        // caught, as is a check that skips the first or last position.
        for (std::size_t at = 0; at < good.size(); ++at) {
            // A fresh copy per round keeps exactly one byte wrong, so a refusal can only come from
            // that position.
            std::string text = good;
            text[at] = bad;
            EXPECT_FALSE(TrustedWirePatterns::hash(text)) << "byte " << static_cast<int>(bad) << " at " << at;
        }
    }
}

TEST(TrustedWirePatterns, BuildHashAndReleaseBuild) {
    // A build text may have 1 to 128 bytes and is looser than an identifier: the sample with
    // blanks and parentheses below is accepted.
    EXPECT_NO_THROW(validateBuild(std::string(128, 'x'), "b"));
    EXPECT_TRUE(xpcErrorOf([] { validateBuild(std::string(129, 'x'), "b"); }));
    EXPECT_TRUE(xpcErrorOf([] { validateBuild("", "b"); }));
    // The explicit length of 3 keeps the embedded NUL. Built from the bare literal, the string
    // would end after "a" and the test would no longer exercise a control byte.
    EXPECT_TRUE(xpcErrorOf([] { validateBuild(std::string("a\0b", 3), "b"); }));
    EXPECT_NO_THROW(validateBuild("Version 15.4 (Build 24E248)", "b"));
    // A release build is the narrower form: 1 to 64 characters, with no blank and no trailing
    // newline. Text that validateBuild accepts can therefore still fail here.
    EXPECT_TRUE(TrustedWirePatterns::releaseBuild(std::string(64, '1')));
    EXPECT_FALSE(TrustedWirePatterns::releaseBuild(std::string(65, '1')));
    EXPECT_FALSE(TrustedWirePatterns::releaseBuild("1 2"));
    EXPECT_FALSE(TrustedWirePatterns::releaseBuild(""));
    EXPECT_FALSE(TrustedWirePatterns::releaseBuild("42\n"));
    EXPECT_TRUE(TrustedWirePatterns::hash(hashOf('f')));
    EXPECT_FALSE(TrustedWirePatterns::hash(std::string(64, 'F')));
    EXPECT_FALSE(TrustedWirePatterns::hash(std::string(63, 'a')));
    EXPECT_FALSE(TrustedWirePatterns::hash(std::string(65, 'a')));
    // 63 digits plus a newline is 64 bytes long, so a length check alone would let it through; the
    // last byte has to be examined too.
    EXPECT_FALSE(TrustedWirePatterns::hash(std::string(63, 'a') + "\n"));
}

TEST(TrustedXPCRequestValidation, LeaseBoundsAndFieldOrder) {
    // The lease range is 1000 to 300000 milliseconds with both ends included. 999 and 300001 miss
    // it by one, and the renew calls below use the two end values themselves.
    for (std::int64_t ms : {999LL, 300001LL, 0LL, -5LL}) {
        EXPECT_EQ(xpcErrorOf([&] { TrustedXPCRequestValidation::acquire("mount-1", hashOf('a'), ms); })->field(),
                  "leaseMilliseconds");
    }
    EXPECT_NO_THROW(TrustedXPCRequestValidation::renew("mount-1", "lease-1", 1000));
    EXPECT_NO_THROW(TrustedXPCRequestValidation::renew("mount-1", "lease-1", 300000));
    // The empty fifth argument is reported ahead of the malformed "bad" after it. Callers see just
    // the first failing field, so reordering the checks changes the result.
    EXPECT_EQ(xpcErrorOf([] {
                  TrustedXPCRequestValidation::mount("acct", "co", "inst", "ns", "", "bad");
              })->field(),
              "operatingSystemVersion");
    // Both trailing arguments hold the same malformed text, so only the field name in the error
    // tells which check came first.
    EXPECT_EQ(xpcErrorOf([] {
                  TrustedXPCRequestValidation::rebind("mount-1", hashOf('a'), "nope", "nope");
              })->field(),
              "rebindCapability");
}

// A failure reply takes its code from the error's wire code. An invalid request also names its
// field in the message, so "sequence" becomes "invalid sequence", while a replay error repeats its
// wire code as the message.
TEST(TrustedXPCError, WireCodesAndFailureReplies) {
    EXPECT_EQ(TrustedXPCError(TrustedXPCError::Case::replay).wireCode(), "replay-denied");
    EXPECT_EQ(TrustedXPCError(TrustedXPCError::Case::unavailable).wireCode(), "trusted-activation-unavailable");
    const auto invalid = TrustedXPCReply::failure(TrustedXPCError::invalidRequest("sequence"));
    EXPECT_EQ(invalid.code, "invalid-request");
    EXPECT_EQ(invalid.message, "invalid sequence");
    EXPECT_FALSE(invalid.ok);
    const auto replay = TrustedXPCReply::failure(TrustedXPCError(TrustedXPCError::Case::replay));
    EXPECT_EQ(replay.message, "replay-denied");
    // Replies built from errors have to satisfy the same envelope rules as other replies; a new
    // wire code that broke them would make the refusal itself undeliverable.
    for (auto c : {TrustedXPCError::Case::alreadyNegotiated, TrustedXPCError::Case::invalidPeer,
                   TrustedXPCError::Case::predecessorDetachPending, TrustedXPCError::Case::roleDenied,
                   TrustedXPCError::Case::sessionDenied, TrustedXPCError::Case::unavailable}) {
        EXPECT_NO_THROW(TrustedXPCWireValidation::replyEnvelope(TrustedXPCReply::failure(TrustedXPCError(c))));
    }
}

// Starts from a minimal valid reply and spoils one field per copy, so the reported field name can
// only stem from that change. A status of 255 characters is still accepted and stays set in both
// copies.
TEST(TrustedXPCWireValidation, ReplyEnvelopeShapes) {
    TrustedXPCReply reply;
    reply.ok = true;
    reply.code = "ok";
    EXPECT_NO_THROW(TrustedXPCWireValidation::replyEnvelope(reply));
    reply.status = std::string(255, 's');
    EXPECT_NO_THROW(TrustedXPCWireValidation::replyEnvelope(reply));
    auto nonce = reply;
    // One byte short of the 32-byte nonces used in the negotiation messages.
    nonce.serverNonce = Bytes(31, 0);
    EXPECT_EQ(xpcErrorOf([&] { TrustedXPCWireValidation::replyEnvelope(nonce); })->field(), "reply.serverNonce");
    auto message = reply;
    message.message = std::string(1025, 'm');
    EXPECT_EQ(xpcErrorOf([&] { TrustedXPCWireValidation::replyEnvelope(message); })->field(), "reply.message");
}

// The team identifier comes from the build configuration, so the test compares it with the
// configured macro and checks its shape instead of repeating a literal value.
TEST(TrustedXPC, NamesTheConfiguredTeamOfTenUpperCaseLettersAndDigits) {
    EXPECT_EQ(std::string(TrustedXPC::teamIdentifier), ORVEL_CONFIGURED_TEAM_IDENTIFIER);
    ASSERT_EQ(TrustedXPC::teamIdentifier.size(), 10u);
    for (char c : TrustedXPC::teamIdentifier) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) << c;
    const std::string clause = "certificate leaf[subject.OU] = \"" + std::string(ORVEL_CONFIGURED_TEAM_IDENTIFIER) + "\"";
    // 32 characters up to and including the opening quote, 10 for the team and 1 for the closing
    // quote make 43. A team of another length would show up here.
    EXPECT_EQ(clause.size(), 43u);
    // Searching with " and " on both sides proves that the clause stands as a conjunct of its own
    // between others, and not merely as part of a longer term.
    EXPECT_NE(TrustedCodeSigningRequirements::protectedService("42").find(" and " + clause + " and "), std::string::npos);
}

// Requirement texts are compared character by character, because the grammar accepts a single
// spelling. Any change to spacing, clause order or quoting must be made here as well.
TEST(TrustedCodeSigningRequirements, RendersExactTexts) {
    const std::string leading = TrustedExactCodeRequirementGrammar::leadingText();
    // The length counts the ten-character team and the trailing " and ", which lets an identifier
    // clause be appended directly.
    EXPECT_EQ(leading.size(), 134u);
    EXPECT_EQ(leading, std::string("anchor apple generic and certificate leaf[field.1.2.840.113635.100.6.1.13] exists "
                                   "and certificate leaf[subject.OU] = \"") +
                           std::string(TrustedXPC::teamIdentifier) + "\" and ");
    // The order of the profiles is part of what is checked, as the lines below address them by
    // index.
    const auto profiles = TrustedCodeSigningRequirements::productionProfiles("42");
    ASSERT_EQ(profiles.size(), 3u);
    EXPECT_EQ(profiles[0].requirement,
              leading + "identifier \"com.vorne.orvel.TrustedFSKit\" and info[CFBundleVersion] = \"42\"");
    // The build identity joins bundle identifier and build with '@', so build 42 of one bundle
    // never equals build 42 of another.
    EXPECT_EQ(profiles[0].authenticatedBuildIdentity(), "com.vorne.orvel.TrustedFSKit@42");
    EXPECT_EQ(profiles[1].authenticatedBuildIdentity(), "com.vorne.orvel@42");
    EXPECT_EQ(profiles[2].id, "production-sync-agent-v1");
    EXPECT_EQ(profiles[2].machServiceName, "com.vorne.orvel.trusted-core.sync-agent");
    for (const auto& profile : profiles) {
        // Ties the two checks together: what the renderer produces must pass the plain conjunction
        // test.
        EXPECT_NO_THROW(TrustedCodeSigningRequirements::validateCanonicalConjunctionOnly(profile.requirement));
    }

    const std::string identifier = TrustedCodeSigningRequirements::protectedServiceSigningIdentifier("42");
    // 99 is the 35-character prefix "com.vorne.orvel.trusted-core.build." plus a 64-character
    // tail.
    EXPECT_EQ(identifier.size(), 99u);
    EXPECT_EQ(identifier, TrustedCodeSigningRequirements::protectedServiceSigningIdentifier("42"));
    // Only the tail depends on the build. Comparing from offset 35 makes sure the difference lies
    // there, while the equality above shows that the same build gives the same identifier each
    // time.
    EXPECT_NE(identifier.substr(35), TrustedCodeSigningRequirements::protectedServiceSigningIdentifier("43").substr(35));
    // The service requirement has no info[CFBundleVersion] clause: its identifier already varies
    // with the build, so the identifier clause carries the binding.
    EXPECT_EQ(TrustedCodeSigningRequirements::protectedService("42"), leading + "identifier \"" + identifier + "\"");
}

TEST(TrustedCodeSigningRequirements, RefusesBadBuildsAndInexactTexts) {
    // The same four bad builds go to both entry points, and each reports its own field name, which
    // tells a caller which argument was refused.
    for (const std::string& build : {std::string(65, '1'), std::string(), std::string("4 2"), std::string("4/2")}) {
        EXPECT_EQ(xpcErrorOf([&] { TrustedCodeSigningRequirements::productionProfiles(build); })->field(),
                  "expectedBuild");
        EXPECT_EQ(xpcErrorOf([&] { TrustedCodeSigningRequirements::protectedService(build); })->field(),
                  "expectedServiceBuild");
    }
    // A null build pointer is an error of its own, so a requirement that is not bound to a build
    // cannot be obtained by leaving the build out.
    EXPECT_EQ(xpcErrorOf([] { TrustedCodeSigningRequirements::developerIDRequirement("com.x", nullptr); })->field(),
              "codeRequirement.missingBuildBinding");
    EXPECT_EQ(xpcErrorOf([] {
                  const std::string b = "1";
                  TrustedCodeSigningRequirements::developerIDRequirement("com x", &b);
              })->field(),
              "bundleIdentifier");

    const TrustedExactCodeRequirementSpecification spec{"com.vorne.orvel", "42", false};
    const std::string good = TrustedExactCodeRequirementGrammar::render(spec);
    EXPECT_NO_THROW(TrustedExactCodeRequirementGrammar::validate(good, spec));
    // Replaces the first five-character " and " with one that has an extra leading blank. The
    // meaning stays the same, yet the text must be refused, since validation compares spelling and
    // not logic.
    std::string doubled = good;
    doubled.replace(doubled.find(" and "), 5, "  and ");
    const std::string extra = good + " and anchor apple generic";
    // Swaps the first two clauses and keeps the rest of the valid text from the subject clause on,
    // so order is the only difference.
    const std::string reordered = "certificate leaf[field.1.2.840.113635.100.6.1.13] exists and anchor apple generic" +
                                  good.substr(good.find(" and certificate leaf[subject"));
    for (const std::string& bad : {doubled, good + " ", extra, reordered}) {
        EXPECT_EQ(xpcErrorOf([&] { TrustedExactCodeRequirementGrammar::validate(bad, spec); })->field(),
                  "codeRequirement.notExactConjunction");
    }
    // The text in good was rendered for another identifier, so it would not match this
    // specification either. The error names the build binding, which shows that this check runs
    // before the text comparison.
    const TrustedExactCodeRequirementSpecification bound{"com.vorne.orvel.trusted-core.build.x", "42", true};
    EXPECT_EQ(xpcErrorOf([&] { TrustedExactCodeRequirementGrammar::validate(good, bound); })->field(),
              "codeRequirement.standaloneBuildBinding");
}

// Refuses "or" as a word in any letter case, the "||" operator, line breaks, and a semicolon even
// inside a quoted identifier.
TEST(TrustedCodeSigningRequirements, PlainConjunctionTest) {
    for (const char* bad : {"a or b", "a OR b", "(a)Or(b)", "a || b", "a\nb", "a\rb", "identifier \"x;y\""}) {
        EXPECT_THROW(TrustedCodeSigningRequirements::validateCanonicalConjunctionOnly(bad), TrustedIPCValidationError)
            << bad;
    }
    // "order" and "origin" merely begin with "or". A substring search would refuse them, so the
    // check has to work on whole words.
    EXPECT_NO_THROW(TrustedCodeSigningRequirements::validateCanonicalConjunctionOnly("order and origin"));
}

// Every Unicode white-space character separates words, not only ASCII blanks:
// "or" between two no-break spaces is still a disjunction.
TEST(TrustedCodeSigningRequirements, PlainConjunctionSplitsAtEveryWhiteSpaceCharacter) {
    struct Row {
        std::string text;
        bool plain;
    };
    const std::vector<Row> rows{
        {"a\u00a0or\u00a0b", false},                // no-break space
        {"a\u2003OR\u2003b", false},                // em space
        {"a\u3000Or\u3000b", false},                // ideographic space
        {"a\u0085or\u0085b", false},                // next line
        {"a\u1680or\u2028b", false},                // ogham space mark, line separator
        {"a\tor\tb", false},
        {"a\vor\fb", false},
        {"a or\nb", false},
        {"a\u00a0and\u00a0b", true},
        {"a\u200bor\u200bb", true},                 // zero-width space is no white space
        {"order\u00a0and\u3000origin", true},
        {"identifier \"caf\u00e9\" and anchor apple generic", true},
        {"a\xffor\xff b", true},                    // ill-formed bytes join the word
        {"a \xff or b", false},
    };
    for (const auto& row : rows) {
        // Turns the throw into a bool. Only the validation error counts as a refusal; any other
        // exception escapes and fails the test.
        const bool plain = [&] {
            try {
                TrustedCodeSigningRequirements::validateCanonicalConjunctionOnly(row.text);
                return true;
            } catch (const TrustedIPCValidationError&) {
                return false;
            }
        }();
        // PrintToString escapes control and non-ASCII bytes, so a failing row can be identified
        // even when its text is invisible.
        EXPECT_EQ(plain, row.plain) << ::testing::PrintToString(row.text);
    }
}

// Role texts match exactly, including case; unknown or empty text yields no role, and never a
// default one.
TEST(TrustedXPCRole, ParsesExactWireTexts) {
    EXPECT_EQ(parseTrustedXPCRole("mount-adapter"), TrustedXPCRole::mountAdapter);
    EXPECT_EQ(parseTrustedXPCRole("host-control"), TrustedXPCRole::hostControl);
    EXPECT_EQ(parseTrustedXPCRole("sync-agent"), TrustedXPCRole::syncAgent);
    EXPECT_FALSE(parseTrustedXPCRole("Sync-agent"));
    EXPECT_FALSE(parseTrustedXPCRole(""));
}

TEST(TrustedKeyedArchive, ControlMessagesRoundTrip) {
    TrustedXPCMountRequest mount;
    mount.sessionID = "s";
    mount.peerSessionBindingHash = hashOf('a');
    mount.requestID = "r";
    // A negative sequence is never valid in a request, but it must survive the round trip:
    // archiving carries values as they are, and range checks belong to the later validation.
    mount.sequence = -7;
    mount.accountID = "acct";
    mount.capabilityEvidenceHash = hashOf('c');
    EXPECT_EQ(TrustedXPCMountRequest::unarchive(mount.archive()), mount);

    TrustedXPCAcquireRequest acquire;
    acquire.mountID = "m";
    acquire.leaseMilliseconds = 5000;
    EXPECT_EQ(TrustedXPCAcquireRequest::unarchive(acquire.archive()), acquire);

    TrustedXPCNegotiationRequest negotiation{2, "mount-adapter", "b@1", Bytes(32, 9)};
    EXPECT_EQ(TrustedXPCNegotiationRequest::unarchive(negotiation.archive()), negotiation);

    TrustedXPCReply reply;
    reply.ok = true;
    reply.code = "ok";
    // An empty nonce is present but has no bytes. The round trip must keep it distinct from an
    // absent one.
    reply.serverNonce = Bytes{};
    reply.leaseID = "lease";
    EXPECT_EQ(TrustedXPCReply::unarchive(reply.archive()), reply);
    // An archive of another class is refused.
    EXPECT_FALSE(TrustedXPCRenewRequest::unarchive(acquire.archive()));
}

TEST(TrustedKeyedArchive, MissingAndWronglyClassedKeys) {
    // Writes all the string keys and leaves out the integer. A missing sequence decodes as 0,
    // which the authorizer refuses as out of range, so the omission cannot pass as a usable
    // number.
    TrustedKeyedArchiver noSequence{"OrvelTrustedXPCMountRequest"};
    for (const char* key : {"sessionID", "peerSessionBindingHash", "requestID", "accountID", "checkoutID",
                            "mountInstanceID", "namespaceID", "operatingSystemVersion", "capabilityEvidenceHash"}) {
        noSequence.encodeString(key, "v");
    }
    const auto decoded = TrustedXPCMountRequest::unarchive(noSequence.finish());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->sequence, 0);

    // code and message alone are enough for a reply. The missing ok flag reads as false, so an
    // incomplete reply never looks like a success, and the optional fields stay unset.
    TrustedKeyedArchiver minimal{"OrvelTrustedXPCReply"};
    minimal.encodeString("code", "ok");
    minimal.encodeString("message", "");
    const auto reply = TrustedXPCReply::unarchive(minimal.finish());
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_FALSE(reply->sessionID || reply->serverNonce || reply->status);

    // An empty message is accepted above, but a missing one is not: the key itself is required.
    TrustedKeyedArchiver noMessage{"OrvelTrustedXPCReply"};
    noMessage.encodeString("code", "ok");
    EXPECT_FALSE(TrustedXPCReply::unarchive(noMessage.finish()));

    TrustedKeyedArchiver stringNonce{"OrvelTrustedXPCNegotiationRequest"};
    stringNonce.encodeString("role", "mount-adapter");
    stringNonce.encodeString("clientBuild", "b");
    // The key exists but holds a string where bytes are expected. Decoding fails as a whole and
    // does not convert the value.
    stringNonce.encodeString("clientNonce", "not data");
    EXPECT_FALSE(TrustedXPCNegotiationRequest::unarchive(stringNonce.finish()));

    Bytes truncated = TrustedXPCReply::failure(TrustedXPCError(TrustedXPCError::Case::replay)).archive();
    // Losing a single byte at the end must make decoding return nothing rather than a partly
    // filled reply.
    truncated.pop_back();
    EXPECT_FALSE(TrustedXPCReply::unarchive(truncated));
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_xpc_protocol_tests
