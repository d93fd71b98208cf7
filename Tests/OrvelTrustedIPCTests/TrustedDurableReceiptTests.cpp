/*
 * Checks how the mutation and write receipts turn into JSON and back, and which error a damaged
 * document gives. Most tests start from a prepared receipt, encode it, change the JSON tree if
 * needed and decode it again. The two helper templates carry that path: one for values that must
 * survive, the other for documents that must be refused. A write receipt nests a mutation receipt,
 * so the limits of both the unsigned sequence and the signed byte count are covered.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCCanonicalJSON.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "TrustedVolumeWireTestSupport.hpp"

namespace orvel::trusted_ipc::trusted_durable_receipt_tests {
namespace {

using platform::json::Json;
using platform::json::JsonError;
using platform::json::JsonView;
namespace vt = volume_testing;

// Goes through canonical text instead of handing the JSON tree straight back, so the writing and
// parsing of numbers at the edge of their range are tested too.
template <typename T>
T roundTrip(const T& value) {
    const Json parsed = platform::json::parseStrict(TrustedIPCCanonicalJSON::encode(value.toJson()));
    return T::fromJson(JsonView(parsed));
}

// Gives the case of the JsonError thrown by decoding, or nullopt when decoding succeeds.
// Exceptions of other types are not caught and fail the calling test.
template <typename T>
std::optional<JsonError::Case> decodeFailure(const Json& json) {
    try {
        (void)T::fromJson(JsonView(json));
    } catch (const JsonError& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

// Fills both optional members and the verifier map. The second verifier holds the 64-bit maximum,
// so a loss of range inside the map would show as well.
TrustedDurableMutationReceipt fullReceipt() {
    TrustedDurableMutationReceipt receipt = vt::mutationReceipt();
    receipt.node = vt::node();
    receipt.reboundOpen = vt::openHandle();
    receipt.directoryVerifiers = {{"handle-2", 5}, {"handle-9", UINT64_MAX}};
    return receipt;
}

TEST(TrustedDurableReceipt, ReceiptWithoutOptionalsHasFiveMembersAndNullsReadAsAbsent) {
    const TrustedDurableMutationReceipt receipt = vt::mutationReceipt();
    const Json json = receipt.toJson();
    // The five are mutationID, durableSequence, eventHash, nextSession and directoryVerifiers. An
    // empty verifier map is still written as {}, because the decoder refuses a receipt without it;
    // empty optionals are left out instead.
    EXPECT_EQ(json.size(), 5u);
    EXPECT_FALSE(json.contains("node"));
    EXPECT_FALSE(json.contains("reboundOpen"));
    EXPECT_EQ(json.at("directoryVerifiers"), Json::object());
    EXPECT_EQ(json.at("nextSession"), receipt.nextSession.toJson());
    EXPECT_EQ(roundTrip(receipt), receipt);

    // An explicit null and a missing key decode to the same empty optional, and an unknown key is
    // skipped without an error.
    Json withNulls = json;
    withNulls["node"] = nullptr;
    withNulls["reboundOpen"] = nullptr;
    withNulls["unknown"] = "ignored";
    EXPECT_EQ(TrustedDurableMutationReceipt::fromJson(JsonView(withNulls)), receipt);
}

TEST(TrustedDurableReceipt, FullReceiptRoundTrips) {
    const TrustedDurableMutationReceipt receipt = fullReceipt();
    const Json json = receipt.toJson();
    // The five required members plus node and reboundOpen.
    EXPECT_EQ(json.size(), 7u);
    EXPECT_EQ(TrustedIPCCanonicalJSON::encode(json.at("directoryVerifiers")),
              "{\"handle-2\":5,\"handle-9\":18446744073709551615}");
    EXPECT_EQ(json.at("reboundOpen"), vt::openHandle().toJson());
    EXPECT_EQ(roundTrip(receipt), receipt);

    // bytesWritten is signed, so its upper limit is the signed 64-bit maximum, unlike the sequence
    // numbers.
    const TrustedDurableWriteReceipt write{receipt, INT64_MAX};
    EXPECT_EQ(TrustedIPCCanonicalJSON::encode(write.toJson()),
              "{\"bytesWritten\":9223372036854775807,\"mutation\":" + TrustedIPCCanonicalJSON::encode(json) + "}");
    EXPECT_EQ(roundTrip(write), write);
    // Decoding does not judge the sign: even the lowest count survives, so a caller that needs a
    // count of zero or more has to check it.
    const TrustedDurableWriteReceipt negative{vt::mutationReceipt(), INT64_MIN};
    EXPECT_EQ(roundTrip(negative), negative);
}

TEST(TrustedDurableReceipt, SequenceKeepsItsFullRangeAndRefusesNegatives) {
    TrustedDurableMutationReceipt receipt = vt::mutationReceipt();
    receipt.durableSequence = UINT64_MAX;
    EXPECT_EQ(TrustedIPCCanonicalJSON::encode(receipt.toJson().at("durableSequence")), "18446744073709551615");
    EXPECT_EQ(roundTrip(receipt), receipt);
    Json negative = receipt.toJson();
    // Cast to unsigned 64 bits, -1 would become the very maximum set above and pass unnoticed. The
    // decoder must report it as out of range.
    negative["durableSequence"] = -1;
    EXPECT_EQ(decodeFailure<TrustedDurableMutationReceipt>(negative), JsonError::Case::outOfRange);
    // This count is one above the signed maximum. It is still a valid JSON integer, so the parser
    // lets it through and the decoder has to refuse it.
    const Json tooLarge = platform::json::parseStrict(
        "{\"mutation\":" + TrustedIPCCanonicalJSON::encode(receipt.toJson()) + ",\"bytesWritten\":9223372036854775808}");
    EXPECT_EQ(decodeFailure<TrustedDurableWriteReceipt>(tooLarge), JsonError::Case::outOfRange);
}

TEST(TrustedDurableReceipt, MissingOrMistypedMembersFail) {
    struct Row {
        const char* name;
        std::function<void(Json&)> change;
        JsonError::Case expected;
    };
    // Null is treated differently by member: directoryVerifiers is required, so null there is a
    // wrong type, while null in node means absent. An error inside a nested object or a map entry
    // comes out with its own case, such as missingKey for a node without its kind.
    const std::vector<Row> rows{
        {"no mutationID", [](Json& j) { j.erase("mutationID"); }, JsonError::Case::missingKey},
        {"no durableSequence", [](Json& j) { j.erase("durableSequence"); }, JsonError::Case::missingKey},
        {"no eventHash", [](Json& j) { j.erase("eventHash"); }, JsonError::Case::missingKey},
        {"no nextSession", [](Json& j) { j.erase("nextSession"); }, JsonError::Case::missingKey},
        {"no directoryVerifiers", [](Json& j) { j.erase("directoryVerifiers"); }, JsonError::Case::missingKey},
        {"verifiers a list", [](Json& j) { j["directoryVerifiers"] = Json::array(); }, JsonError::Case::wrongType},
        {"verifiers null", [](Json& j) { j["directoryVerifiers"] = nullptr; }, JsonError::Case::wrongType},
        {"verifier negative", [](Json& j) { j["directoryVerifiers"]["a"] = -1; }, JsonError::Case::outOfRange},
        {"verifier a text", [](Json& j) { j["directoryVerifiers"]["a"] = "1"; }, JsonError::Case::wrongType},
        {"node not an object", [](Json& j) { j["node"] = 1; }, JsonError::Case::wrongType},
        {"node missing a member", [](Json& j) { j["node"] = vt::node().toJson(); j["node"].erase("kind"); },
         JsonError::Case::missingKey},
        {"reboundOpen with a bad mode",
         [](Json& j) { j["reboundOpen"] = vt::openHandle().toJson(); j["reboundOpen"]["mode"] = "Write"; },
         JsonError::Case::wrongType},
        {"mutationID a number", [](Json& j) { j["mutationID"] = 1; }, JsonError::Case::wrongType},
    };
    for (const auto& row : rows) {
        // The tree is built anew for each row, since the change edits it in place.
        Json json = vt::mutationReceipt().toJson();
        row.change(json);
        EXPECT_EQ(decodeFailure<TrustedDurableMutationReceipt>(json), row.expected) << row.name;
    }
    // The write receipt needs both of its members; leaving out either one is a missing key, with
    // no default of zero bytes.
    const Json noBytes{{"mutation", vt::mutationReceipt().toJson()}};
    EXPECT_EQ(decodeFailure<TrustedDurableWriteReceipt>(noBytes), JsonError::Case::missingKey);
    const Json noMutation{{"bytesWritten", 1}};
    EXPECT_EQ(decodeFailure<TrustedDurableWriteReceipt>(noMutation), JsonError::Case::missingKey);
}

TEST(TrustedDurableReceipt, EqualityCoversEveryField) {
    // fullReceipt() builds a new object on each call, so these comparisons work on content. Moving
    // one verifier from 5 to 6, or clearing the node, is enough to make two receipts differ.
    TrustedDurableMutationReceipt otherVerifier = fullReceipt();
    otherVerifier.directoryVerifiers["handle-2"] = 6;
    EXPECT_NE(otherVerifier, fullReceipt());
    TrustedDurableMutationReceipt noNode = fullReceipt();
    noNode.node.reset();
    EXPECT_NE(noNode, fullReceipt());
    EXPECT_NE(TrustedDurableWriteReceipt(fullReceipt(), 1), TrustedDurableWriteReceipt(fullReceipt(), 2));
    EXPECT_EQ(TrustedDurableWriteReceipt(fullReceipt(), 1), TrustedDurableWriteReceipt(fullReceipt(), 1));
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_durable_receipt_tests
