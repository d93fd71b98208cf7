/*
 * Exercises the path from a durable sequence number to a sealed receipt. A receipt is sealed from
 * a sequence and a journal hash, which are tied together through its checkpoint ID; it can travel
 * as JSON and is then checked again by validated() against a floor sequence. The volume
 * coordinates are tested the same way, from a raw access record to checked parts. Refusals are
 * thrown, and helpers turn the thrown error into a value so that its kind and label can be
 * compared. Several cases break two fields at once, which pins the order of the checks as well as
 * their results.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedDurabilityReceipt.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedVolumeAuthorityCoordinates.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireCheckpointID.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireDurableSequence.hpp"
#include "Platform/Json/CanonicalJsonWriter.hpp"
#include "TrustedIPCTestSupport.hpp"
#include "TrustedWireAuthorityTestSupport.hpp"

namespace orvel::trusted_ipc::trusted_durability_receipt_tests {
namespace {

using testing::hashOf;
using testing::identityErrorOf;
using testing::malformed;
using testing::stale;
using testing::unbound;
using Sequence = TrustedWireDurableSequence;

// ---- durable sequence ----

TEST(TrustedWireDurableSequence, StrictSuccessorAndMonotonicBoundaries) {
    // The strict form refuses equality: with a floor of 5, both 5 and 4 are stale and 6 is the
    // first number to pass.
    EXPECT_EQ(identityErrorOf([] { Sequence::validatingStrictSuccessor(5, Sequence{5}); }), stale("durableSequence"));
    EXPECT_EQ(identityErrorOf([] { Sequence::validatingStrictSuccessor(4, Sequence{5}); }), stale("durableSequence"));
    EXPECT_EQ(Sequence::validatingStrictSuccessor(6, Sequence{5}), Sequence{6});
    // The monotonic form accepts a repeat of the floor. Its refusal carries another label,
    // durableThroughSequence, so a caller can tell which of the two rules was broken.
    EXPECT_EQ(Sequence::validatingMonotonic(5, Sequence{5}), Sequence{5});
    EXPECT_EQ(identityErrorOf([] { Sequence::validatingMonotonic(4, Sequence{5}); }), stale("durableThroughSequence"));
    // Every sequence but 0 strictly follows the initial one.
    EXPECT_EQ(identityErrorOf([] { Sequence::validatingStrictSuccessor(0, Sequence::initial()); }),
              stale("durableSequence"));
    EXPECT_EQ(Sequence::validatingStrictSuccessor(1, Sequence::initial()), Sequence{1});
    // Gaps are allowed: a successor only has to be greater, so a jump from 0 straight to the
    // 64-bit maximum passes.
    EXPECT_EQ(Sequence::validatingStrictSuccessor(UINT64_MAX, Sequence::initial()), Sequence{UINT64_MAX});
    // Nothing can follow the maximum. A check written as "claimed >= floor + 1" would wrap to 0
    // here and accept the value, so the comparison must not add to the floor.
    EXPECT_EQ(identityErrorOf([] { Sequence::validatingStrictSuccessor(UINT64_MAX, Sequence{UINT64_MAX}); }),
              stale("durableSequence"));
}

TEST(TrustedWireDurableSequence, OrderAndDescription) {
    EXPECT_LT(Sequence{1}, Sequence{2});
    EXPECT_LE(Sequence{2}, Sequence{2});
    EXPECT_GT(Sequence{UINT64_MAX}, Sequence{0});
    // The text is the full unsigned decimal; a conversion through a signed type would print -1.
    EXPECT_EQ(Sequence{UINT64_MAX}.description(), "18446744073709551615");
    EXPECT_EQ(Sequence::initial().description(), "0");
    // Three values go in and two remain, which needs std::hash and equality to agree on the
    // duplicate 1.
    const std::unordered_set<Sequence> set{Sequence{1}, Sequence{1}, Sequence{2}};
    EXPECT_EQ(set.size(), 2u);
}

// ---- coordinates ----

TrustedVolumeAccess validAccess() {
    // The three hashes differ, so a mix-up between mount, view and generation shows in the round
    // trip.
    return TrustedVolumeAccess{"session-1", hashOf('1'), "123e4567-e89b-42d3-a456-426614174000", hashOf('2'),
                               hashOf('3')};
}

TEST(TrustedVolumeAuthorityCoordinates, ValidAccessRoundTrips) {
    const auto access = validAccess();
    const auto coordinates = TrustedVolumeAuthorityCoordinates::validating(access);
    EXPECT_EQ(coordinates.sessionID(), "session-1");
    EXPECT_EQ(coordinates.mountID().rawValue(), hashOf('1'));
    EXPECT_EQ(coordinates.leaseID().rawValue(), access.leaseID);
    EXPECT_EQ(coordinates.viewHash(), hashOf('2'));
    EXPECT_EQ(coordinates.generationID(), hashOf('3'));
    EXPECT_EQ(coordinates.wireAccess(), access);
    // Two separate validations of one access must hash alike, otherwise equal coordinates would be
    // missed as keys in an unordered container.
    EXPECT_EQ(std::hash<TrustedVolumeAuthorityCoordinates>{}(coordinates),
              std::hash<TrustedVolumeAuthorityCoordinates>{}(TrustedVolumeAuthorityCoordinates::validating(access)));
}

// Refusals in check order; each case breaks one field (and later ones too,
// to prove the earlier check wins).
TEST(TrustedVolumeAuthorityCoordinates, RefusalsInCheckOrder) {
    struct Case {
        std::string name;
        std::function<void(TrustedVolumeAccess&)> breakIt;
        std::string text;
    };
    // The first two rows carry a second broken field. They show that the view hash is checked
    // before the mount and the generation before the lease.
    const std::vector<Case> cases{
        {"view hash before mount",
         [](TrustedVolumeAccess& a) {
             a.viewHash = std::string(64, 'A');
             a.mountID = "m";
         },
         "access.viewHash"},
        {"generation",
         [](TrustedVolumeAccess& a) {
             // Dropping one character makes the hash too short, so length is checked as well as
             // the alphabet.
             a.generationID = hashOf('3').substr(1);
             a.leaseID = "x";
         },
         "access.generationID"},
        {"mount", [](TrustedVolumeAccess& a) { a.mountID = std::string(64, 'F'); }, "mountID"},
        {"lease in upper case",
         [](TrustedVolumeAccess& a) { a.leaseID = "123E4567-E89B-42D3-A456-426614174000"; }, "leaseID"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row keeps the damage of one case out of the next.
        auto access = validAccess();
        c.breakIt(access);
        EXPECT_EQ(identityErrorOf([&] { TrustedVolumeAuthorityCoordinates::validating(access); }), malformed(c.text))
            << c.name;
    }
    // A bad session ID is refused with a TrustedXPCError instead of an identity error, hence the
    // other helper. The view hash is broken too, so the session must be checked before it.
    auto badSession = validAccess();
    badSession.sessionID = "a..b";
    badSession.viewHash = "bad";
    EXPECT_EQ(testing::xpcErrorOf([&] { TrustedVolumeAuthorityCoordinates::validating(badSession); }),
              TrustedXPCError::invalidRequest("access.sessionID"));
}

// ---- durability receipt ----

TEST(TrustedDurabilityReceipt, SealedReceiptValidatesAgainstItsFloor) {
    // Sealing takes no checkpoint ID from the caller: it mints one from the same sequence and
    // hash, and that is what later binds the two fields.
    const auto receipt = TrustedDurabilityReceipt::sealing(7, hashOf('c'));
    EXPECT_EQ(receipt.checkpointID, TrustedWireCheckpointID::minted(7, hashOf('c')).rawValue());
    EXPECT_EQ(receipt.durableThroughSequence, 7u);
    EXPECT_EQ(receipt.receiptHash, hashOf('c'));
    // validated() returns the receipt's own sequence, not the floor. The rule is the monotonic
    // one: sealed at 7, the receipt passes floors 0 and 7 and is stale at 8.
    EXPECT_EQ(receipt.validated(Sequence::initial()), Sequence{7});
    EXPECT_EQ(receipt.validated(Sequence{7}), Sequence{7});
    EXPECT_EQ(identityErrorOf([&] { receipt.validated(Sequence{8}); }), stale("durableThroughSequence"));
    EXPECT_EQ(TrustedDurabilityReceipt::sealing(0, hashOf('c')).validated(Sequence::initial()), Sequence::initial());
}

TEST(TrustedDurabilityReceipt, RefusalsInCheckOrder) {
    // The label starts with checkpointID, not durabilityReceipt, because at sealing the hash is
    // refused as a part of the checkpoint ID.
    EXPECT_EQ(identityErrorOf([] { TrustedDurabilityReceipt::sealing(1, std::string(64, 'C')); }),
              malformed("checkpointID.journalHeadHash"));

    const auto sealed = TrustedDurabilityReceipt::sealing(7, hashOf('c'));
    struct Case {
        std::string name;
        std::function<void(TrustedDurabilityReceipt&)> alter;
        TrustedWireIdentityError error;
    };
    // The rows are validated with a floor of 7. The last one lowers the sequence to 6, which
    // breaks the binding and is stale as well; the expected error is the binding one, so a
    // tampered number is never judged for freshness first.
    const std::vector<Case> cases{
        {"receipt hash malformed, checkpoint too",
         [](TrustedDurabilityReceipt& r) {
             r.receiptHash = "c";
             r.checkpointID = "x";
         },
         malformed("durabilityReceipt.receiptHash")},
        {"checkpoint in upper case",
         [](TrustedDurabilityReceipt& r) {
             // The cast to unsigned char matters because std::toupper is undefined for negative
             // char values. The ID is refused in upper case, not folded to lower case.
             for (auto& ch : r.checkpointID) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         },
         malformed("checkpointID")},
        {"receipt hash changed after sealing", [](TrustedDurabilityReceipt& r) { r.receiptHash = hashOf('d'); },
         unbound("durabilityReceipt.checkpointID")},
        {"sequence changed after sealing, and stale as well",
         [](TrustedDurabilityReceipt& r) { r.durableThroughSequence = 6; }, unbound("durabilityReceipt.checkpointID")},
    };
    for (const auto& c : cases) {
        auto receipt = sealed;
        c.alter(receipt);
        EXPECT_EQ(identityErrorOf([&] { receipt.validated(Sequence{7}); }), c.error) << c.name;
    }
}

TEST(TrustedDurabilityReceipt, KeyedEncodingUsesTheFieldNames) {
    // The maximum sequence shows that the number is written as a full unsigned integer; a double
    // could not hold it exactly.
    const auto receipt = TrustedDurabilityReceipt::sealing(UINT64_MAX, hashOf('e'));
    const std::string text = platform::json::writeCanonical(receipt.toJson());
    // The expected text is spelled out by hand, so a renamed key, a changed key order or added
    // white space fails here.
    EXPECT_EQ(text, "{\"checkpointID\":\"" + receipt.checkpointID +
                        "\",\"durableThroughSequence\":18446744073709551615,\"receiptHash\":\"" + hashOf('e') + "\"}");
    const auto parsed = platform::json::parseStrict(text);
    EXPECT_EQ(TrustedDurabilityReceipt::fromJson(platform::json::JsonView(parsed)), receipt);

    // Decoding checks shape only: an unbound receipt decodes and then fails validation.
    const auto unboundText = platform::json::parseStrict(
        "{\"checkpointID\":\"x\",\"durableThroughSequence\":3,\"receiptHash\":\"y\",\"extra\":1}");
    const auto decoded = TrustedDurabilityReceipt::fromJson(platform::json::JsonView(unboundText));
    // The unknown member "extra" is ignored, and neither "x" nor "y" is checked while decoding.
    // Callers must therefore run validated() before relying on a decoded receipt.
    EXPECT_EQ(decoded, (TrustedDurabilityReceipt{"x", 3, "y"}));
    EXPECT_EQ(identityErrorOf([&] { decoded.validated(Sequence::initial()); }),
              malformed("durabilityReceipt.receiptHash"));

    // A missing key, a negative number, a number given as text and a root that is not an object.
    for (const std::string bad : {"{\"durableThroughSequence\":3,\"receiptHash\":\"y\"}",
                                  "{\"checkpointID\":\"x\",\"durableThroughSequence\":-1,\"receiptHash\":\"y\"}",
                                  "{\"checkpointID\":\"x\",\"durableThroughSequence\":\"3\",\"receiptHash\":\"y\"}",
                                  "[1]"}) {
        // Parsing stays outside the expectation, so the exception must come from fromJson and not
        // from the parser.
        const auto value = platform::json::parseStrict(bad);
        EXPECT_THROW(TrustedDurabilityReceipt::fromJson(platform::json::JsonView(value)), platform::json::JsonError)
            << bad;
    }
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_durability_receipt_tests
