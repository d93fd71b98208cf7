#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCore/TrustedTransactionRecords.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::trusted_core {
namespace trusted_transaction_records_tests {

// What a record's bytes give: "ok" when they decode to the expected value and
// encode back to the same bytes, "noncanonical" when the re-encoding differs
// (the canonical reader refuses the file), "refused" when the decoder throws,
// "other value" when they are canonical but decode to something else.
using Reader = std::function<std::string(const std::string&)>;

template <typename Record>
Reader readsAs(Record expected) {
    return [expected](const std::string& text) -> std::string {
        Record decoded;
        try {
            decoded = TrustedCanonical::decode<Record>(text);
        } catch (const platform::json::JsonError&) {
            return "refused";
        }
        if (TrustedCanonical::encode(decoded) != text) {
            return "noncanonical";
        }
        return decoded == expected ? "ok" : "other value";
    };
}

// The transaction locator of checkout "c1" and request "r1": the SHA-256 of
// {"checkoutId":"c1","requestId":"r1","version":1}.
const std::string kLocatorC1R1 = "590ef4a5ffb9d3c6ea692599870336056d4d6732ea4b058af2daa0ced512930b";
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kHelloDigest = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// Hand-written JSON names its 64-digit values by short tokens.
const std::vector<std::pair<std::string, std::string>> kTokens = {
    {"<TX>", kLocatorC1R1},  // the transaction
    {"<G>", std::string(64, 'a')},  // a generation
    {"<F>", std::string(64, 'b')},  // an event hash
    {"<K>", std::string(64, 'd')},  // a checkpoint hash
    {"<PV>", std::string(64, 'f')},  // the view published before
    {"<RH>", std::string(64, '9')},  // the new route
    {"<VH>", std::string(64, '0')},  // the new view
    {"<Q>", std::string(64, '1')},  // a request hash
    {"<L>", std::string(64, '2')},  // a node's logical ID
    {"<P>", std::string(64, '3')},  // its parent
    {"<X>", std::string(64, '4')},  // a replaced node
    {"<C>", std::string(64, '5')},  // a content digest
    {"<V>", std::string(64, '6')},  // an item version
    {"<RC>", std::string(64, '7')},  // a record hash
    {"<PH>", std::string(64, '8')},  // a pointer hash
    {"<U>", "0f8e6b1c-2d3a-4b5c-8d9e-0a1b2c3d4e5f"},  // an overlay ID
};

std::string filled(std::string text) {
    for (const auto& [token, value] : kTokens) {
        for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size())) {
            text.replace(at, token.size(), value);
        }
    }
    return text;
}

std::string value(const std::string& token) { return filled(token); }

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

const TrustedNodeMetadata kMetadata{7, 0644, 1000, 2000};
const std::string kMetadataJson = R"({"createdMilliseconds":1000,"inode":7,"mode":420,"modifiedMilliseconds":2000})";

// Transaction records.

const TrustedTransactionRecord kMutationRecord{
    1,           TrustedTransactionKind::mutation, kLocatorC1R1, "r1", value("<Q>"), value("<PV>"), value("<VH>"),
    value("<RH>"), value("<F>"), value("<K>"), value("<RC>")};
const std::string kMutationRecordJson = filled(
    R"({"checkpointHash":"<K>","eventHash":"<F>","kind":"mutation","newRouteHash":"<RH>","newViewHash":"<VH>",)"
    R"("oldViewHash":"<PV>","recordHash":"<RC>","requestHash":"<Q>","requestId":"r1","transactionId":"<TX>","version":1})");

// A publication prepared while nothing was published: no old view, no event.
const TrustedTransactionRecord kPublicationRecord{
    1,           TrustedTransactionKind::publication, kLocatorC1R1, "r1", value("<Q>"), std::nullopt, value("<VH>"),
    value("<RH>"), std::nullopt, value("<K>"), value("<RC>")};
const std::string kPublicationRecordJson = filled(
    R"({"checkpointHash":"<K>","kind":"publication","newRouteHash":"<RH>","newViewHash":"<VH>",)"
    R"("recordHash":"<RC>","requestHash":"<Q>","requestId":"r1","transactionId":"<TX>","version":1})");

// Prepared publications.

const TrustedOverlayCheckpointReceipt kEmptyCheckpoint{1, value("<U>"), value("<G>"), 0, 0, std::nullopt, kEmptyDigest,
                                                       value("<K>")};
const TrustedOverlayRouteReceipt kNewRoute{1, "c1", kEmptyCheckpoint, std::nullopt, value("<RH>")};
const std::string kNewRouteJson = filled(
    R"({"checkoutId":"c1","overlay":{"baseGenerationId":"<G>","checkpointHash":"<K>","epoch":0,"operationCount":0,)"
    R"("operationsDigest":")" + kEmptyDigest + R"(","overlayId":"<U>","version":1},"routeHash":"<RH>","version":1})");
const TrustedViewReceipt kNewView{1, "c1", value("<G>"), value("<RH>"), value("<K>"), std::nullopt, value("<VH>")};
const std::string kNewViewJson = filled(
    R"({"checkoutId":"c1","generationId":"<G>","overlayCheckpointHash":"<K>","overlayRouteHash":"<RH>",)"
    R"("version":1,"viewHash":"<VH>"})");

const TrustedPreparedPublication kFirstPublication{kLocatorC1R1, "r1", std::nullopt, kNewView, kNewRoute};
const std::string kFirstPublicationJson = R"({"newRoute":)" + kNewRouteJson + R"(,"newView":)" + kNewViewJson +
                                          filled(R"(,"requestId":"r1","transactionId":"<TX>"})");
const TrustedPreparedPublication kLaterPublication{kLocatorC1R1, "r1", value("<PV>"), kNewView, kNewRoute};
const std::string kLaterPublicationJson = R"({"newRoute":)" + kNewRouteJson + R"(,"newView":)" + kNewViewJson +
                                          filled(R"(,"oldViewHash":"<PV>","requestId":"r1","transactionId":"<TX>"})");

struct Row {
    const char* name;
    Reader reader;
    std::string json;
    const char* expected;
};

TEST(TransactionRecordCodingTest, HandWrittenCanonicalRecordsRoundTripAndNearMissesAreRefused) {
    const std::vector<Row> rows = {
        // Transaction records.
        {"mutationRecord", readsAs(kMutationRecord), kMutationRecordJson, "ok"},
        {"publicationRecordWithoutOldViewOrEvent", readsAs(kPublicationRecord), kPublicationRecordJson, "ok"},
        {"recordOldViewNull", readsAs(kPublicationRecord),
         replaced(kPublicationRecordJson, R"("recordHash")", R"("oldViewHash":null,"recordHash")"), "noncanonical"},
        {"recordEventNull", readsAs(kPublicationRecord),
         replaced(kPublicationRecordJson, R"("kind")", R"("eventHash":null,"kind")"), "noncanonical"},
        {"recordKindCapitalised", readsAs(kMutationRecord), replaced(kMutationRecordJson, R"("mutation")", R"("Mutation")"),
         "refused"},
        {"recordKindUnknown", readsAs(kMutationRecord), replaced(kMutationRecordJson, R"("mutation")", R"("commit")"),
         "refused"},
        {"recordOtherKind", readsAs(kMutationRecord), replaced(kMutationRecordJson, R"("mutation")", R"("publication")"),
         "other value"},
        {"recordTransactionSpelledID", readsAs(kMutationRecord),
         replaced(kMutationRecordJson, "\"transactionId\"", "\"transactionID\""), "refused"},
        {"recordRequestSpelledID", readsAs(kMutationRecord), replaced(kMutationRecordJson, "\"requestId\"", "\"requestID\""),
         "refused"},
        {"recordWithoutItsHash", readsAs(kMutationRecord),
         replaced(kMutationRecordJson, filled(R"("recordHash":"<RC>",)"), ""), "refused"},
        {"recordVersionAsText", readsAs(kMutationRecord), replaced(kMutationRecordJson, R"("version":1)", R"("version":"1")"),
         "refused"},
        {"recordExtraKey", readsAs(kMutationRecord), replaced(kMutationRecordJson, R"("version":1})", R"("version":1,"x":1})"),
         "noncanonical"},
        // Prepared publications.
        {"firstPublication", readsAs(kFirstPublication), kFirstPublicationJson, "ok"},
        {"laterPublication", readsAs(kLaterPublication), kLaterPublicationJson, "ok"},
        {"publicationOldViewNull", readsAs(kFirstPublication),
         replaced(kFirstPublicationJson, R"(,"requestId")", R"(,"oldViewHash":null,"requestId")"), "noncanonical"},
        {"publicationViewWithoutItsHash", readsAs(kFirstPublication),
         replaced(kFirstPublicationJson, filled(R"(,"viewHash":"<VH>")"), ""), "refused"},
        {"publicationRouteOtherCheckout", readsAs(kFirstPublication),
         replaced(kFirstPublicationJson, R"({"checkoutId":"c1","overlay")", R"({"checkoutId":"c2","overlay")"),
         "other value"},
        {"publicationNewViewSpelledReceipt", readsAs(kFirstPublication),
         replaced(kFirstPublicationJson, "\"newView\"", "\"newViewReceipt\""), "refused"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.reader(row.json), row.expected) << row.name << "\n" << row.json;
    }
}

TEST(TransactionRecordDigestTest, TheLocatorCoversCheckoutAndRequestIDOnly) {
    const internal::TransactionLocatorIdentity locator{1, "c1", "r1"};
    EXPECT_EQ(TrustedCanonical::encode(locator), R"({"checkoutId":"c1","requestId":"r1","version":1})");
    EXPECT_EQ(locator.digest(), kLocatorC1R1);
    // The same request ID on another checkout names another transaction.
    EXPECT_EQ((internal::TransactionLocatorIdentity{1, "c2", "r1"}.digest()),
              "9c93fbf711abfbffdc392c3c8c8b7a651fe3385299d4883cb80268b29fc27d37");
}

TEST(TransactionRecordDigestTest, RecordHashIsTheDigestOfTheRecordWithoutIt) {
    const auto mutation = internal::TransactionIdentity::of(kMutationRecord);
    EXPECT_EQ(mutation.digest(), "f6415bc85909aaa675aff0a0dc959c002bc0b925dad60ce6764df85cc7c6713e");
    EXPECT_EQ(mutation.sealedAs(value("<RC>")), kMutationRecord);
    const auto publication = internal::TransactionIdentity::of(kPublicationRecord);
    EXPECT_EQ(publication.digest(), "8c9b7cb2d6677142b756d4fdc55923f96028375a4ae8174fda79b2df444e3bf9");
    EXPECT_EQ(publication.sealed().recordHash, publication.digest());
    // An empty old view is not an absent one.
    auto emptyOldView = publication;
    emptyOldView.oldViewHash = "";
    EXPECT_NE(emptyOldView.digest(), publication.digest());
}

}  // namespace trusted_transaction_records_tests
}  // namespace orvel::trusted_core
