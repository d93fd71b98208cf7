/*
 * Pins the byte encoding, the text checks and the identifiers derived from them. The grammar tests
 * come first: they fix how a domain and its fields become bytes, and which hash and UUID texts are
 * accepted. The identifier tests then mint values from known inputs, compare them with literal
 * texts or with a direct grammar call, and read them back through validating(). The last tests
 * collect refusals and compare them by error case and text. A failure in the grammar tests is best
 * looked at first, because the minted identifiers rest on the same encoding.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireCheckpointID.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireGrammar.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireLeaseID.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireMountID.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireRequestID.hpp"
#include "TrustedIPCTestSupport.hpp"
#include "TrustedWireAuthorityTestSupport.hpp"

namespace orvel::trusted_ipc::trusted_wire_identity_tests {
namespace {

using testing::hashOf;
using testing::identityErrorOf;
using testing::malformed;

// A well-formed lowercase UUID, used as an accepted text, as a lease identifier and as a seed.
const std::string canonicalUUID = "123e4567-e89b-42d3-a456-426614174000";

// ---- grammar ----

TEST(TrustedWireGrammar, CanonicalBytesOfTheTwoLetterDomainWithOneField) {
    // Numbers are eight bytes, big-endian. The domain length 2 is followed by 'a' and 'b', then
    // come the field count 1, the field length 1 and 'x'. That makes 8 + 2 + 8 + 8 + 1 = 27 bytes.
    const Bytes expected{0, 0, 0, 0, 0, 0, 0, 2, 0x61, 0x62, 0, 0, 0, 0, 0, 0, 0, 1,
                         0, 0, 0, 0, 0, 0, 0, 1, 0x78};
    const Bytes bytes = TrustedWireGrammar::canonicalBytes("ab", {"x"});
    EXPECT_EQ(bytes.size(), 27u);
    EXPECT_EQ(bytes, expected);
}

TEST(TrustedWireGrammar, EmptyFieldAndEmptyFieldList) {
    const Bytes domain{0, 0, 0, 0, 0, 0, 0, 2, 0x61, 0x62};
    Bytes noFields = domain;
    // The count is written even when it is zero, so an empty list gives 8 + 2 + 8 = 18 bytes.
    noFields.insert(noFields.end(), 8, 0);
    EXPECT_EQ(TrustedWireGrammar::canonicalBytes("ab", {}), noFields);

    Bytes oneEmpty = domain;
    const Bytes countOne{0, 0, 0, 0, 0, 0, 0, 1};
    oneEmpty.insert(oneEmpty.end(), countOne.begin(), countOne.end());
    // An empty field still has its length, eight zero bytes after the count of one. The result is
    // 26 bytes long and can't be confused with the empty list.
    oneEmpty.insert(oneEmpty.end(), 8, 0);
    EXPECT_EQ(TrustedWireGrammar::canonicalBytes("ab", {""}), oneEmpty);
    // The field boundaries are part of the bytes: ("a","b") and ("ab") differ.
    EXPECT_NE(TrustedWireGrammar::canonicalBytes("d", {"a", "b"}), TrustedWireGrammar::canonicalBytes("d", {"ab"}));
}

TEST(TrustedWireGrammar, LowercaseSHA256HexTest) {
    struct Case {
        std::string text;
        bool accepted;
    };
    // The refused rows each miss by a little: one character short, one too many, one capital, and
    // 'g', the first letter after the hex digits. The two-byte character shows that a length of 64
    // bytes is not enough by itself.
    const std::vector<Case> cases{
        {hashOf('a'), true},
        {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
        {std::string(63, 'a'), false},
        {std::string(65, 'a'), false},
        {std::string(63, 'a') + "A", false},
        {std::string(63, 'a') + "g", false},
        {std::string(62, 'a') + "\xC3\xA9", false},  // 64 bytes holding a two-byte character
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(TrustedWireGrammar::isLowercaseSHA256Hex(c.text), c.accepted) << c.text;
}

TEST(TrustedWireGrammar, CanonicalLowercaseUUIDTest) {
    struct Case {
        std::string text;
        bool accepted;
    };
    // The all-zero UUID is accepted, so this check looks at shape and case and not at the version
    // or variant digits. Thirty-six letters 'a' have the right length but no hyphens, and the row
    // with '+' has one wrong separator at index 8.
    const std::vector<Case> cases{
        {canonicalUUID, true},
        {"00000000-0000-0000-0000-000000000000", true},
        {"123E4567-E89B-42D3-A456-426614174000", false},
        {"123e4567-e89b-42d3-a456-42661417400A", false},
        {"{123e4567-e89b-42d3-a456-426614174000}", false},
        {"123e4567e89b42d3a456426614174000", false},
        {"123e4567-e89b-42d3-a456-42661417400g", false},
        {"123e4567+e89b-42d3-a456-426614174000", false},
        {std::string(36, 'a'), false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(TrustedWireGrammar::isCanonicalLowercaseUUID(c.text), c.accepted) << c.text;
}

TEST(TrustedWireGrammar, DerivedUUIDCarriesVersionFiveAndTheRFCVariant) {
    // One input could show the right digits by chance, as four of the sixteen hex digits suit the
    // variant. Sixty-four different inputs make that practically impossible.
    for (int i = 0; i < 64; ++i) {
        const std::string uuid = TrustedWireGrammar::derivedUUID("domain", {std::to_string(i)});
        // Asserted, not expected, because the indexes below need a text of full length.
        ASSERT_TRUE(TrustedWireGrammar::isCanonicalLowercaseUUID(uuid)) << uuid;
        // Index 14 is the first digit of the third group: eight digits, a hyphen, four digits and
        // a hyphen stand before it.
        EXPECT_EQ(uuid[14], '5') << uuid;
        // Index 19 opens the fourth group. The RFC variant sets its top two bits to 10, which
        // leaves 8, 9, a and b.
        EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
    }
}

// ---- identifiers ----

TEST(TrustedWireMountID, MintsTheDigestOfItsRequestDigest) {
    const auto id = TrustedWireMountID::minted(hashOf('a'));
    // A literal digest guards the whole derivation: a change to the domain text or the encoding
    // would give the same input another identifier.
    EXPECT_EQ(id.rawValue(), "e0cc15afb8f37142d2622499726b3f7529f231beb87888b9ee7a466d45e84f23");
    EXPECT_EQ(id.description(), id.rawValue());
    // validating() takes the finished text as it is; hashing it again would give a different value
    // here.
    EXPECT_EQ(TrustedWireMountID::validating(id.rawValue()), id);
}

TEST(TrustedWireCheckpointID, MintsFromTheDecimalSequenceAndHeadHash) {
    const auto id = TrustedWireCheckpointID::minted(0, hashOf('b'));
    EXPECT_EQ(id.rawValue(), "d2bbfd12-c5c6-53a1-8583-01b9207e966c");
    EXPECT_EQ(TrustedWireCheckpointID::validating(id.rawValue()), id);
    EXPECT_EQ(id, TrustedWireCheckpointID::minted(0, hashOf('b')));
    EXPECT_NE(id, TrustedWireCheckpointID::minted(1, hashOf('b')));
    // The largest unsigned sequence must be written as 18446744073709551615. A detour through a
    // signed 64-bit number would write -1 and change the derived UUID.
    EXPECT_EQ(TrustedWireCheckpointID::minted(UINT64_MAX, hashOf('b')).rawValue(),
              TrustedWireGrammar::derivedUUID("quillbank-trusted-wire-checkpoint-identity-v1",
                                              {"18446744073709551615", hashOf('b')}));
}

TEST(TrustedWireLeaseID, MintsFromRequestMountAndIncarnation) {
    const auto request = TrustedWireRequestID::minted(1234, "seed", "more");
    const auto mount = TrustedWireMountID::minted(hashOf('a'));
    // Fixed inputs, including fixed time and seeds in the request, make the literal UUID below
    // reproducible.
    const auto lease = TrustedWireLeaseID::minted(request, mount, hashOf('c'));
    EXPECT_EQ(lease.rawValue(), "2c8c2500-dc82-52ff-be6b-bc06045aca64");
    EXPECT_EQ(TrustedWireLeaseID::validating(lease.rawValue()), lease);

    // The leading "successor" field sets a successor apart from a first lease.
    const auto successor = TrustedWireLeaseID::mintedSuccessor(lease, mount, hashOf('c'));
    EXPECT_NE(successor, lease);
    EXPECT_EQ(successor.rawValue(),
              TrustedWireGrammar::derivedUUID("quillbank-trusted-wire-lease-identity-v1",
                                              {"successor", lease.rawValue(), mount.rawValue(), hashOf('c')}));
    // The same three values without the leading field. Comparing the successor with `lease` alone
    // would prove less, because that one starts from a request identifier and so differs anyway.
    const auto direct = TrustedWireGrammar::derivedUUID("quillbank-trusted-wire-lease-identity-v1",
                                                        {lease.rawValue(), mount.rawValue(), hashOf('c')});
    EXPECT_NE(successor.rawValue(), direct);
}

// The fixed length is the sum of "request-" with 8 characters, 13 time digits, a hyphen and 64 hex
// digits: 8 + 13 + 1 + 64 = 86. Clamping the time keeps it so, since 10000000000000 has 14 digits
// and a negative number would need a sign.
TEST(TrustedWireRequestID, MintingIsAlways86CharactersAndClampsTheTime) {
    struct Case {
        std::int64_t milliseconds;
        std::string timePart;
        std::int64_t kept;
    };
    // Negative times become 0 and times above the maximum become 9999999999999. Values between are
    // padded on the left, so 1234 gets nine zeros in front.
    const std::vector<Case> cases{
        {-5, "0000000000000", 0},
        {INT64_MIN, "0000000000000", 0},
        {0, "0000000000000", 0},
        {1, "0000000000001", 1},
        {1234, "0000000001234", 1234},
        {TrustedWireRequestID::maximumMilliseconds, "9999999999999", 9999999999999},
        {10000000000000, "9999999999999", 9999999999999},
        {INT64_MAX, "9999999999999", 9999999999999},
    };
    // One tail serves all rows because it comes from the seeds and not from the time.
    const std::string tail = "ddbe553077e6b26d7d9b4c8d899b73862189f030b753eda1b2e4477f7fa662a6";
    for (const auto& c : cases) {
        const auto id = TrustedWireRequestID::minted(c.milliseconds, "seed", "more");
        EXPECT_EQ(id.rawValue().size(), 86u);
        EXPECT_EQ(id.rawValue(), "request-" + c.timePart + "-" + tail);
        // The accessor gives the clamped time, matching the text, and not the number passed in.
        EXPECT_EQ(id.milliseconds(), c.kept);
        EXPECT_EQ(id.tail(), tail);
        EXPECT_EQ(id.description(), id.rawValue());
    }
    // No seed beyond the first, and a seed list: the forms agree.
    EXPECT_EQ(TrustedWireRequestID::minted(7, "only"), TrustedWireRequestID::minted(7, std::vector<std::string>{"only"}));
    // An empty seed list is allowed and still yields a full-length digest.
    EXPECT_EQ(TrustedWireRequestID::minted(7, std::vector<std::string>{}).rawValue().size(), 86u);
    EXPECT_EQ(TrustedWireRequestID::minted(7, "seed", "more"),
              TrustedWireRequestID::minted(7, std::vector<std::string>{"seed", "more"}));
}

// One seed is minted without gathering a seed list: the identifier, its text
// and its tail must be those of the list form, whatever the seed (empty, a
// UUID, multi-byte text, longer than a digest block) and time.
TEST(TrustedWireRequestID, OneSeedMintsWhatTheSeedListMints) {
    const std::vector<std::string> seeds{"", "only", canonicalUUID, "\xc3\xa9t\xc3\xa9-\xe2\x82\xac",
                                         std::string(300, 's')};
    // The first and last times lie just outside the range, so the single-seed form has to clamp at
    // both ends as the list form does.
    for (const std::int64_t milliseconds : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{1700000000123},
                                            TrustedWireRequestID::maximumMilliseconds + 1}) {
        for (const auto& seed : seeds) {
            const auto listed = TrustedWireRequestID::minted(milliseconds, std::vector<std::string>{seed});
            // This ties the list form to the grammar's digest. The checks below compare with
            // `listed`, so they inherit that anchor instead of only agreeing with each other.
            EXPECT_EQ(listed.tail(), TrustedWireGrammar::canonicalDigest("quillbank-trusted-wire-request-identity-v1",
                                                                         {seed}));
            const auto one = TrustedWireRequestID::minted(milliseconds, seed);
            EXPECT_EQ(one, listed) << seed.size() << " " << milliseconds;
            // mintedText() gives the bare text, which must match the identifier object's text
            // character by character.
            EXPECT_EQ(TrustedWireRequestID::mintedText(milliseconds, seed), listed.rawValue())
                << seed.size() << " " << milliseconds;
        }
    }
}

TEST(TrustedWireRequestID, ValidationReproducesAMintedIdentifier) {
    const auto minted = TrustedWireRequestID::minted(1700000000123, "a", "b", "c");
    const auto parsed = TrustedWireRequestID::validating(minted.rawValue());
    EXPECT_EQ(parsed, minted);
    // The time lies within the range, so the 13 digits lose nothing and minting again from the
    // parsed time and the same seeds gives the same identifier.
    EXPECT_EQ(TrustedWireRequestID::minted(parsed.milliseconds(), "a", "b", "c"), parsed);

    // This tail was not made by minting from seeds: validation accepts a text by its shape and
    // can't tell which seeds led to it.
    const auto zero = TrustedWireRequestID::validating("request-0000000000000-" + hashOf('f'));
    EXPECT_EQ(zero.milliseconds(), 0);
    EXPECT_EQ(zero.tail(), hashOf('f'));
}

TEST(TrustedWireRequestID, ValidationRefusals) {
    const std::string tail = hashOf('f');
    // Each part is broken in turn: a missing part, 12 or 14 time digits, a letter or sign among 13
    // characters, a changed prefix, and a bad tail. The tail split by a hyphen is still 31 + 1 +
    // 32 = 64 characters long, and the doubled or trailing hyphen adds an empty part.
    const std::vector<std::string> refused{
        "",
        "request",
        "request-0000000000000",
        "request-000000000000-" + tail,
        "request-00000000000000-" + tail,
        "request-00000000000a0-" + tail,
        "request-+000000000000-" + tail,
        "Request-0000000000000-" + tail,
        "REQUEST-0000000000000-" + tail,
        "requests-0000000000000-" + tail,
        "request-0000000000000-" + std::string(63, 'f') + "F",
        "request-0000000000000-" + std::string(63, 'f'),
        "request-0000000000000-" + std::string(65, 'f'),
        "request-0000000000000-" + std::string(31, 'f') + "-" + std::string(32, 'f'),
        "request-0000000000000-" + tail + "-",
        "request--0000000000000-" + tail,
    };
    for (const auto& text : refused) {
        // The error text is the same whichever part is wrong, so callers can't learn from it where
        // the text failed.
        EXPECT_EQ(identityErrorOf([&] { TrustedWireRequestID::validating(text); }), malformed("requestID")) << text;
    }
}

// Every refusal of the identifier family, with its exact text, in table order.
TEST(TrustedWireIdentityRefusals, EachOperationNamesItsField) {
    // These three are valid, so in the rows that use them the refusal can come only from the
    // remaining argument.
    const auto request = TrustedWireRequestID::minted(1, "seed");
    const auto mount = TrustedWireMountID::minted(hashOf('a'));
    const auto lease = TrustedWireLeaseID::validating(canonicalUUID);
    // Has the right length and hex letters, so its case is the one thing wrong with it.
    const std::string upper(64, 'A');
    struct Case {
        std::string name;
        std::function<void()> action;
        std::string text;
    };
    // A failed mint names the identifier and the offending input, as in "leaseID.newViewHash",
    // while a failed validation names the identifier alone. The actions capture the locals by
    // reference and therefore have to run within this test.
    const std::vector<Case> cases{
        {"mount minted", [&] { TrustedWireMountID::minted(upper); }, "mountID.mountRequestDigest"},
        {"mount validating", [&] { TrustedWireMountID::validating(std::string(63, 'a')); }, "mountID"},
        {"lease minted", [&] { TrustedWireLeaseID::minted(request, mount, upper); }, "leaseID.mountIncarnationID"},
        {"lease successor", [&] { TrustedWireLeaseID::mintedSuccessor(lease, mount, ""); }, "leaseID.newViewHash"},
        {"lease validating", [&] { TrustedWireLeaseID::validating("123E4567-E89B-42D3-A456-426614174000"); },
         "leaseID"},
        {"checkpoint minted", [&] { TrustedWireCheckpointID::minted(3, upper); }, "checkpointID.journalHeadHash"},
        {"checkpoint validating", [&] { TrustedWireCheckpointID::validating(hashOf('a')); }, "checkpointID"},
        {"request validating", [&] { TrustedWireRequestID::validating("request-1-" + hashOf('a')); }, "requestID"},
    };
    for (const auto& c : cases) EXPECT_EQ(identityErrorOf(c.action), malformed(c.text)) << c.name;
}

TEST(TrustedWireIdentityError, EqualityIsCaseAndText) {
    using Error = TrustedWireIdentityError;
    // The named factory and the constructor must build equal errors. The next two checks change
    // the text and then the case, so neither alone is enough for equality.
    EXPECT_EQ(Error::staleReceipt("x"), Error(Error::Case::staleReceipt, "x"));
    EXPECT_FALSE(Error::staleReceipt("x") == Error::staleReceipt("y"));
    EXPECT_FALSE(Error::staleReceipt("x") == Error::replayedNonce("x"));
    EXPECT_EQ(Error::unboundAuthority("mountID").text(), "mountID");
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_wire_identity_tests
