/*
 * Pins the canonical JSON and the SHA-256 digests of the transaction records, publications,
 * pointers, receipts and request identities. Constants at the top pair each object with its JSON
 * written by hand; one table reads those texts and near misses of them, and the digest tests
 * compare hashes with fixed values. A failure therefore means that the stored form has changed,
 * even if writing and reading still agree with each other. The constants are initialised from top
 * to bottom and build on one another, so their order matters.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "CanonicalRecordRows.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCore/TrustedTransactionRecords.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::trusted_core {
namespace trusted_transaction_records_tests {

using testing::Reader;
using testing::readsAs;
using testing::replaced;

// The transaction locator of checkout "c1" and request "r1": the SHA-256 of
// {"checkoutId":"c1","requestId":"r1","version":1}.
const std::string kLocatorC1R1 = "590ef4a5ffb9d3c6ea692599870336056d4d6732ea4b058af2daa0ced512930b";
// The SHA-256 of no bytes. It stands for an overlay without operations and, further down, for a
// file of length zero.
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// The SHA-256 of the five bytes "hello", which the file creation request below carries.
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

// Reads kTokens, so the constants that call it while they are initialised have to stay below that
// table.
std::string filled(std::string text) { return testing::filledTokens(std::move(text), kTokens); }

// Gives an object the same value that filled puts into its JSON: for "<G>" that is 64 times the
// letter a. Objects and texts thus cannot drift apart by a mistyped digit.
std::string value(const std::string& token) { return filled(token); }

// The mode is written in octal here and in decimal in the JSON below: 0644 is 6 * 64 + 4 * 8 + 4 =
// 420.
const TrustedNodeMetadata kMetadata{7, 0644, 1000, 2000};
// Keys are in alphabetical order, not in the order of the struct, where the inode comes first. The
// other texts follow the same rule.
const std::string kMetadataJson = R"({"createdMilliseconds":1000,"inode":7,"mode":420,"modifiedMilliseconds":2000})";

// Transaction records.

const TrustedTransactionRecord kMutationRecord{
    1,           TrustedTransactionKind::mutation, kLocatorC1R1, "r1", value("<Q>"), value("<PV>"), value("<VH>"),
    value("<RH>"), value("<F>"), value("<K>"), value("<RC>")};
// The record hash is 64 sevens and not the digest of this record. The text still reads as "ok" in
// the table, so reading a record does not prove its hash.
const std::string kMutationRecordJson = filled(
    R"({"checkpointHash":"<K>","eventHash":"<F>","kind":"mutation","newRouteHash":"<RH>","newViewHash":"<VH>",)"
    R"("oldViewHash":"<PV>","recordHash":"<RC>","requestHash":"<Q>","requestId":"r1","transactionId":"<TX>","version":1})");

// A publication prepared while nothing was published: no old view, no event.
const TrustedTransactionRecord kPublicationRecord{
    1,           TrustedTransactionKind::publication, kLocatorC1R1, "r1", value("<Q>"), std::nullopt, value("<VH>"),
    value("<RH>"), std::nullopt, value("<K>"), value("<RC>")};
// The two fields without a value have no key at all; writing them as null is one of the near
// misses below.
const std::string kPublicationRecordJson = filled(
    R"({"checkpointHash":"<K>","kind":"publication","newRouteHash":"<RH>","newViewHash":"<VH>",)"
    R"("recordHash":"<RC>","requestHash":"<Q>","requestId":"r1","transactionId":"<TX>","version":1})");

// Prepared publications.

const TrustedOverlayCheckpointReceipt kEmptyCheckpoint{1, value("<U>"), value("<G>"), 0, 0, std::nullopt, kEmptyDigest,
                                                       value("<K>")};
// Embeds the checkpoint above, which has no operations: a count of 0 and the digest of no bytes.
// The second nullopt, like the one inside the checkpoint, leaves no trace in the JSON.
const TrustedOverlayRouteReceipt kNewRoute{1, "c1", kEmptyCheckpoint, std::nullopt, value("<RH>")};
// The raw string is closed and reopened around kEmptyDigest. Tokens are filled in after the pieces
// are joined, and a hex digest contains none, so it passes through unchanged.
const std::string kNewRouteJson = filled(
    R"({"checkoutId":"c1","overlay":{"baseGenerationId":"<G>","checkpointHash":"<K>","epoch":0,"operationCount":0,)"
    R"("operationsDigest":")" + kEmptyDigest + R"(","overlayId":"<U>","version":1},"routeHash":"<RH>","version":1})");
// Names the same generation, checkpoint hash and route hash as kNewRoute, so the two receipts of a
// prepared publication fit together.
const TrustedViewReceipt kNewView{1, "c1", value("<G>"), value("<RH>"), value("<K>"), std::nullopt, value("<VH>")};
const std::string kNewViewJson = filled(
    R"({"checkoutId":"c1","generationId":"<G>","overlayCheckpointHash":"<K>","overlayRouteHash":"<RH>",)"
    R"("version":1,"viewHash":"<VH>"})");

// With std::nullopt for the old view, this is a checkout's first publication.
const TrustedPreparedPublication kFirstPublication{kLocatorC1R1, "r1", std::nullopt, kNewView, kNewRoute};
// The route and view texts have their tokens filled already, so just the tail needs it. Both are
// nested as objects, not as strings.
const std::string kFirstPublicationJson = R"({"newRoute":)" + kNewRouteJson + R"(,"newView":)" + kNewViewJson +
                                          filled(R"(,"requestId":"r1","transactionId":"<TX>"})");
// Differs from the first publication in the old view alone, whose key sorts between "newView" and
// "requestId".
const TrustedPreparedPublication kLaterPublication{kLocatorC1R1, "r1", value("<PV>"), kNewView, kNewRoute};
const std::string kLaterPublicationJson = R"({"newRoute":)" + kNewRouteJson + R"(,"newView":)" + kNewViewJson +
                                          filled(R"(,"oldViewHash":"<PV>","requestId":"r1","transactionId":"<TX>"})");

// Published pointers.

const TrustedPublishedPointer kFirstPointer{1, "c1", 1, value("<VH>"), std::nullopt, value("<PH>")};
// Sequence 1 comes with no previous view, and the key for it is left out.
const std::string kFirstPointerJson =
    filled(R"({"checkoutId":"c1","pointerHash":"<PH>","sequence":1,"version":1,"viewHash":"<VH>"})");
// Sequence 2 names the view it took over from.
const TrustedPublishedPointer kSecondPointer{1, "c1", 2, value("<VH>"), value("<PV>"), value("<PH>")};
const std::string kSecondPointerJson = filled(
    R"({"checkoutId":"c1","pointerHash":"<PH>","previousViewHash":"<PV>","sequence":2,"version":1,"viewHash":"<VH>"})");

// Admission receipts.

const TrustedMutationAdmissionReceipt kAdmission{1,           "r1",         kLocatorC1R1, value("<PV>"),
                                                 value("<VH>"), value("<F>"), value("<K>"), false};
// The flag is written even when it is false. Unlike the optional fields of a transaction record,
// no key of a receipt may be left out.
const std::string kAdmissionJson = filled(
    R"({"checkpointHash":"<K>","eventHash":"<F>","newViewHash":"<VH>","oldViewHash":"<PV>","replayed":false,)"
    R"("requestId":"r1","transactionId":"<TX>","version":1})");

// Request and result identities.

const TrustedItemPrecondition kAbsent{value("<L>"), std::nullopt};
// Carries a version, whereas kAbsent has none and is encoded with its logical ID alone.
const TrustedItemPrecondition kAtVersion{value("<L>"), value("<V>")};
const TrustedItemPrecondition kReplacedAtVersion{value("<X>"), value("<V>")};

// A rename replacing the node at its destination, with explicit metadata and
// no bytes.
const TrustedMutationRequest kRenameRequest{"r1",    value("<VH>"), value("<RH>"), TrustedMutationKind::rename,
                                            value("<L>"), value("<P>"), "b.txt", value("<X>"),
                                            std::nullopt, {kReplacedAtVersion, kAtVersion}, kMetadata};
// The request lists the condition on <X> before the one on <L>, but the identity sorts them by
// logical ID: the 2s of <L> come before the 4s of <X>. The key "replacedLogicalID" ends in a
// capital ID, unlike "logicalId" and "parentLogicalId"; changing it would change the digest.
const std::string kRenameRequestIdentityJson =
    filled(R"({"expectedRouteHash":"<RH>","expectedViewHash":"<VH>","kind":"rename","logicalId":"<L>","metadata":)") +
    kMetadataJson +
    filled(R"(,"name":"b.txt","parentLogicalId":"<P>","preconditions":[{"expectedVersion":"<V>","logicalId":"<L>"},)"
           R"({"expectedVersion":"<V>","logicalId":"<X>"}],"replacedLogicalID":"<X>","requestId":"r1"})");

// Carries bytes but no metadata and no replaced node, the reverse of the rename above.
const TrustedMutationRequest kCreateFileRequest{"r1",    value("<VH>"), value("<RH>"), TrustedMutationKind::createFile,
                                                value("<L>"), value("<P>"), "a.txt", std::nullopt,
                                                Bytes{'h', 'e', 'l', 'l', 'o'}, {kAbsent}, std::nullopt};
// The bytes themselves do not appear. Their digest and their length, 5 for "hello", take their
// place.
const std::string kCreateFileRequestIdentityJson =
    R"({"contentDigest":")" + kHelloDigest +
    filled(R"(","expectedRouteHash":"<RH>","expectedViewHash":"<VH>","kind":"createFile","logicalId":"<L>",)"
           R"("name":"a.txt","parentLogicalId":"<P>","preconditions":[{"logicalId":"<L>"}],"requestId":"r1","size":5})");

// The request hash is the first field of the struct but the last key of the JSON, since keys are
// sorted.
const internal::MutationResultIdentity kModifyResult{value("<Q>"), value("<V>"), value("<C>"), value("<P>"), "a.txt",
                                                     kMetadata};
const std::string kModifyResultJson = filled(R"({"contentDigest":"<C>","metadata":)") + kMetadataJson +
                                      filled(R"(,"name":"a.txt","parentLogicalId":"<P>","priorVersion":"<V>","requestHash":"<Q>"})");
// Four of the six fields have no value, which leaves an object of two keys.
const internal::MutationResultIdentity kCreatedResult{value("<Q>"), std::nullopt, std::nullopt, std::nullopt, "d",
                                                      std::nullopt};
const std::string kCreatedResultJson = filled(R"({"name":"d","requestHash":"<Q>"})");

// Expects both a view and a route to be current, while kFirstPublicationRequest expects neither.
const internal::PublicationRequestIdentity kExpectingPublication{"r1", value("<VH>"), value("<RH>"), value("<G>")};
const std::string kExpectingPublicationJson =
    filled(R"({"expectedRouteHash":"<RH>","expectedViewHash":"<VH>","requestId":"r1","targetGenerationId":"<G>"})");
const internal::PublicationRequestIdentity kFirstPublicationRequest{"r1", std::nullopt, std::nullopt, value("<G>")};
// What remains when both expectations are absent: the request and its target generation.
const std::string kFirstPublicationRequestJson = filled(R"({"requestId":"r1","targetGenerationId":"<G>"})");

// One text and the verdict of a reader on it. The reader holds the object that the text should
// yield.
struct Row {
    const char* name;
    // Made by readsAs from the expected object, so rows for different record types fit in one
    // table.
    Reader reader;
    std::string json;
    // One of four verdicts. "ok" means the text gave the object; "refused" that it could not be
    // read as this type; "noncanonical" that it could be read but is not the form the store
    // writes; "other value" that it is in proper form but gives a different object.
    const char* expected;
};

// Pairs each correct text with copies that have one thing changed, such as a key's spelling, a
// null, a type or a missing field. The objects are the constants above, so a wrong verdict points
// to the reading or the writing of that one record.
TEST(TransactionRecordCodingTest, HandWrittenCanonicalRecordsRoundTripAndNearMissesAreRefused) {
    // The verdict on a misspelt key depends on whether the field is required. "logicalID" leaves a
    // required field missing and is refused. "parentLogicalID" leaves an optional one without a
    // value, so the text can be read but differs from what would be written: noncanonical. A null
    // for an optional field and a surplus key end the same way.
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
        // Published pointers.
        {"firstPointer", readsAs(kFirstPointer), kFirstPointerJson, "ok"},
        {"secondPointer", readsAs(kSecondPointer), kSecondPointerJson, "ok"},
        {"pointerPreviousNull", readsAs(kFirstPointer),
         replaced(kFirstPointerJson, R"("sequence")", R"("previousViewHash":null,"sequence")"), "noncanonical"},
        {"pointerSequenceAsText", readsAs(kFirstPointer), replaced(kFirstPointerJson, R"("sequence":1)", R"("sequence":"1")"),
         "refused"},
        {"pointerSequenceFraction", readsAs(kFirstPointer),
         replaced(kFirstPointerJson, R"("sequence":1)", R"("sequence":1.5)"), "refused"},
        {"pointerCheckoutSpelledID", readsAs(kFirstPointer), replaced(kFirstPointerJson, "\"checkoutId\"", "\"checkoutID\""),
         "refused"},
        {"pointerWithoutItsHash", readsAs(kFirstPointer),
         replaced(kFirstPointerJson, filled(R"("pointerHash":"<PH>",)"), ""), "refused"},
        // Admission receipts: every key always present.
        {"admission", readsAs(kAdmission), kAdmissionJson, "ok"},
        {"admissionReplayed", readsAs(kAdmission), replaced(kAdmissionJson, "false", "true"), "other value"},
        {"admissionReplayedAsNumber", readsAs(kAdmission), replaced(kAdmissionJson, "false", "0"), "refused"},
        {"admissionWithoutOldView", readsAs(kAdmission), replaced(kAdmissionJson, filled(R"("oldViewHash":"<PV>",)"), ""),
         "refused"},
        {"admissionOldViewNull", readsAs(kAdmission),
         replaced(kAdmissionJson, filled(R"("oldViewHash":"<PV>")"), R"("oldViewHash":null)"), "refused"},
        // Request identities.
        {"renameRequest", readsAs(internal::MutationRequestIdentity::of(kRenameRequest)), kRenameRequestIdentityJson,
         "ok"},
        {"renameRequestReplacedSpelledId", readsAs(internal::MutationRequestIdentity::of(kRenameRequest)),
         replaced(kRenameRequestIdentityJson, "\"replacedLogicalID\"", "\"replacedLogicalId\""), "noncanonical"},
        {"renameRequestParentSpelledID", readsAs(internal::MutationRequestIdentity::of(kRenameRequest)),
         replaced(kRenameRequestIdentityJson, "\"parentLogicalId\"", "\"parentLogicalID\""), "noncanonical"},
        {"renameRequestLogicalSpelledID", readsAs(internal::MutationRequestIdentity::of(kRenameRequest)),
         replaced(kRenameRequestIdentityJson, "\"logicalId\":\"", "\"logicalID\":\""), "refused"},
        {"renameRequestKindMove", readsAs(internal::MutationRequestIdentity::of(kRenameRequest)),
         replaced(kRenameRequestIdentityJson, R"("rename")", R"("move")"), "refused"},
        {"createFileRequest", readsAs(internal::MutationRequestIdentity::of(kCreateFileRequest)),
         kCreateFileRequestIdentityJson, "ok"},
        {"createFileRequestSizeNull", readsAs(internal::MutationRequestIdentity::of(kCreateFileRequest)),
         replaced(kCreateFileRequestIdentityJson, R"("size":5)", R"("size":null)"), "noncanonical"},
        {"createFileRequestWithoutPreconditions", readsAs(internal::MutationRequestIdentity::of(kCreateFileRequest)),
         replaced(kCreateFileRequestIdentityJson, filled(R"("preconditions":[{"logicalId":"<L>"}],)"), ""), "refused"},
        {"modifyResult", readsAs(kModifyResult), kModifyResultJson, "ok"},
        {"modifyResultParentSpelledID", readsAs(kModifyResult),
         replaced(kModifyResultJson, "\"parentLogicalId\"", "\"parentLogicalID\""), "noncanonical"},
        {"modifyResultMetadataNull", readsAs(kModifyResult), replaced(kModifyResultJson, kMetadataJson, "null"),
         "noncanonical"},
        {"createdResult", readsAs(kCreatedResult), kCreatedResultJson, "ok"},
        {"createdResultPriorNull", readsAs(kCreatedResult),
         replaced(kCreatedResultJson, R"("requestHash")", R"("priorVersion":null,"requestHash")"), "noncanonical"},
        {"resultWithoutName", readsAs(kCreatedResult), filled(R"({"requestHash":"<Q>"})"), "refused"},
        {"expectingPublicationRequest", readsAs(kExpectingPublication), kExpectingPublicationJson, "ok"},
        {"firstPublicationRequest", readsAs(kFirstPublicationRequest), kFirstPublicationRequestJson, "ok"},
        {"publicationRequestTargetSpelledID", readsAs(kFirstPublicationRequest),
         replaced(kFirstPublicationRequestJson, "\"targetGenerationId\"", "\"targetGenerationID\""), "refused"},
        {"publicationRequestExpectedViewNull", readsAs(kFirstPublicationRequest),
         replaced(kFirstPublicationRequestJson, R"({"requestId")", R"({"expectedViewHash":null,"requestId")"),
         "noncanonical"},
        {"locator", readsAs(internal::TransactionLocatorIdentity{1, "c1", "r1"}),
         R"({"checkoutId":"c1","requestId":"r1","version":1})", "ok"},
        {"locatorCheckoutSpelledID", readsAs(internal::TransactionLocatorIdentity{1, "c1", "r1"}),
         R"({"checkoutID":"c1","requestId":"r1","version":1})", "refused"},
        {"transactionIdentity", readsAs(internal::TransactionIdentity::of(kPublicationRecord)),
         filled(R"({"checkpointHash":"<K>","kind":"publication","newRouteHash":"<RH>","newViewHash":"<VH>",)"
                R"("requestHash":"<Q>","requestId":"r1","transactionId":"<TX>","version":1})"),
         "ok"},
        {"transactionIdentityWithItsHash", readsAs(internal::TransactionIdentity::of(kMutationRecord)),
         kMutationRecordJson, "noncanonical"},
        {"pointerIdentity", readsAs(internal::PointerIdentity::of(kFirstPointer)),
         filled(R"({"checkoutId":"c1","sequence":1,"version":1,"viewHash":"<VH>"})"), "ok"},
    };
    for (const auto& row : rows) {
        // The name and the full text are printed on failure, because most near misses differ from
        // the correct text in a few characters.
        EXPECT_EQ(row.reader(row.json), row.expected) << row.name << "\n" << row.json;
    }
}

// The transaction ID is derived from checkout, request ID and the version of the form, and from
// nothing that the request asks for.
TEST(TransactionRecordDigestTest, TheLocatorCoversCheckoutAndRequestIDOnly) {
    const internal::TransactionLocatorIdentity locator{1, "c1", "r1"};
    // The text is compared before its digest, so a failure shows whether the encoding or the
    // hashing changed.
    EXPECT_EQ(TrustedCanonical::encode(locator), R"({"checkoutId":"c1","requestId":"r1","version":1})");
    EXPECT_EQ(locator.digest(), kLocatorC1R1);
    // The same request ID on another checkout names another transaction.
    EXPECT_EQ((internal::TransactionLocatorIdentity{1, "c2", "r1"}.digest()),
              "9c93fbf711abfbffdc392c3c8c8b7a651fe3385299d4883cb80268b29fc27d37");
}

// The identity is the record without its hash. Its digest becomes that hash, so the hash never has
// to cover itself.
TEST(TransactionRecordDigestTest, RecordHashIsTheDigestOfTheRecordWithoutIt) {
    // Drops the 64 sevens that kMutationRecord carries as its record hash, so they have no
    // influence on the digest.
    const auto mutation = internal::TransactionIdentity::of(kMutationRecord);
    EXPECT_EQ(mutation.digest(), "f6415bc85909aaa675aff0a0dc959c002bc0b925dad60ce6764df85cc7c6713e");
    // sealedAs puts a given hash back. With the original one the result equals the original
    // record, which shows that the identity lost no other field.
    EXPECT_EQ(mutation.sealedAs(value("<RC>")), kMutationRecord);
    const auto publication = internal::TransactionIdentity::of(kPublicationRecord);
    EXPECT_EQ(publication.digest(), "8c9b7cb2d6677142b756d4fdc55923f96028375a4ae8174fda79b2df444e3bf9");
    // sealed takes the hash from the identity's own digest instead of from the caller.
    EXPECT_EQ(publication.sealed().recordHash, publication.digest());
    // An empty old view is not an absent one.
    auto emptyOldView = publication;
    // An empty string is written as a key with an empty value, while no value means no key. The
    // texts differ, and so must the digests.
    emptyOldView.oldViewHash = "";
    EXPECT_NE(emptyOldView.digest(), publication.digest());
    // The same for the event hash, starting again from the unchanged identity so that one field
    // differs at a time.
    auto emptyEvent = publication;
    emptyEvent.eventHash = "";
    EXPECT_NE(emptyEvent.digest(), publication.digest());
}

// A request ID used again with other content finds the same transaction, and the differing request
// hash is what tells the two requests apart.
TEST(TransactionRecordDigestTest, OneRequestIDOwnsOneTransactionWhateverItAsks) {
    // Same request ID, different content, one checkout: one transaction,
    // two request hashes.
    auto otherContent = kCreateFileRequest;
    // Three bytes in place of five, so both the content digest and the size in the identity
    // change.
    otherContent.bytes = Bytes{'b', 'y', 'e'};
    EXPECT_NE(internal::MutationRequestIdentity::of(otherContent).digest(),
              internal::MutationRequestIdentity::of(kCreateFileRequest).digest());
    // The locator is built from the request ID alone, and that is equal in both requests.
    EXPECT_EQ((internal::TransactionLocatorIdentity{1, "c1", otherContent.requestID}.digest()),
              (internal::TransactionLocatorIdentity{1, "c1", kCreateFileRequest.requestID}.digest()));
}

// Follows the same scheme as the record hash: the identity leaves the pointer hash out, and
// sealing puts it in.
TEST(TransactionRecordDigestTest, PointerHashIsTheDigestOfThePointerWithoutIt) {
    const auto first = internal::PointerIdentity::of(kFirstPointer);
    EXPECT_EQ(first.digest(), "04eb9744eee73775047e0c178b7e31b50993529794ce16563cc9decdbe8d852b");
    // Restores the hash that the constant was given, so equality covers the remaining fields.
    EXPECT_EQ(first.sealedAs(value("<PH>")), kFirstPointer);
    const auto second = internal::PointerIdentity::of(kSecondPointer);
    // Differs from the first pointer in its sequence and in having a previous view; both are part
    // of the digest.
    EXPECT_EQ(second.digest(), "9e6e817d22007bfd87bd0be8af4802413a1bce27bb64a2c1d818755226361a23");
    EXPECT_EQ(second.sealed().pointerHash, second.digest());
    // An empty previous view is not an absent one.
    auto emptyPrevious = first;
    // Turns the missing key into one with an empty value, which is another text and so another
    // digest.
    emptyPrevious.previousViewHash = "";
    EXPECT_NE(emptyPrevious.digest(), first.digest());
}

// Goes through a request with no bytes, one with five, one with zero bytes and a directory, since
// an absent content and an empty one must not share a hash.
TEST(TransactionRecordDigestTest, MutationRequestHashCoversTheDigestAndLengthOfTheBytes) {
    // A rename carries no bytes, so its text has neither "contentDigest" nor "size".
    const auto rename = internal::MutationRequestIdentity::of(kRenameRequest);
    EXPECT_EQ(TrustedCanonical::encode(rename), kRenameRequestIdentityJson);
    EXPECT_EQ(rename.digest(), "2046e9c424ee12412884d81252176417213cd78268e9cebdf9eff7ee059fc75d");

    const auto hello = internal::MutationRequestIdentity::of(kCreateFileRequest);
    EXPECT_EQ(TrustedCanonical::encode(hello), kCreateFileRequestIdentityJson);
    EXPECT_EQ(hello.digest(), "504339be207e3755e35423596fdaac6f2a911191fa25ffb192af972709191968");

    // Zero bytes: size 0 and the digest of no bytes.
    auto empty = kCreateFileRequest;
    // An optional that holds an empty vector, which is not the same as std::nullopt: both content
    // keys are still written.
    empty.bytes = Bytes{};
    const auto emptyIdentity = internal::MutationRequestIdentity::of(empty);
    EXPECT_EQ(emptyIdentity.contentDigest, kEmptyDigest);
    // The size is present and 0. Were it left out, an empty file would look like a request without
    // content.
    EXPECT_EQ(emptyIdentity.size, 0);
    EXPECT_EQ(emptyIdentity.digest(), "cbacf2cb5ca0071a6bc74371fe49c98cd3d5971f63bc865cc889fc7edb502987");

    // No bytes: neither key.
    const TrustedMutationRequest directory{"r1",    value("<VH>"), value("<RH>"), TrustedMutationKind::createDirectory,
                                           value("<L>"), value("<P>"), "d",  std::nullopt,
                                           std::nullopt, {},           std::nullopt};
    // The empty list of conditions is written as [], not left out. The table above refuses a text
    // without that key.
    const auto directoryIdentity = internal::MutationRequestIdentity::of(directory);
    EXPECT_EQ(TrustedCanonical::encode(directoryIdentity),
              filled(R"({"expectedRouteHash":"<RH>","expectedViewHash":"<VH>","kind":"createDirectory","logicalId":"<L>",)"
                     R"("name":"d","parentLogicalId":"<P>","preconditions":[],"requestId":"r1"})"));
    EXPECT_EQ(directoryIdentity.digest(), "bb6778a31f3e4798a4aafd7055031ed94079edcefc6523fefdab27eebd692a9e");
}

// Two callers that list the same conditions in different order ask for the same thing, so they
// must get the same hash.
TEST(TransactionRecordDigestTest, PreconditionOrderDoesNotChangeTheRequestHash) {
    auto reordered = kRenameRequest;
    // Puts <L> before <X>, the order that the identity sorts into anyway.
    std::swap(reordered.preconditions[0], reordered.preconditions[1]);
    EXPECT_EQ(internal::MutationRequestIdentity::of(reordered).digest(),
              internal::MutationRequestIdentity::of(kRenameRequest).digest());
    // Sorting is stable: conditions on one logical ID keep their order, so
    // the identity shows them as given (the normaliser refuses such twins).
    auto twins = kRenameRequest;
    // The conditions are on <L> with a version, <X>, and <L> without one. Sorted, both on <L> come
    // first and keep their order: with a version, then without. A sort that is not stable could
    // swap them and change the digest.
    twins.preconditions = {kAtVersion, kReplacedAtVersion, kAbsent};
    const auto sorted = internal::MutationRequestIdentity::of(twins).preconditions;
    EXPECT_EQ(sorted, (std::vector<TrustedItemPrecondition>{kAtVersion, kAbsent, kReplacedAtVersion}));
}

// The texts of these four identities are compared in the table above, so here the digests suffice.
TEST(TransactionRecordDigestTest, ResultAndPublicationRequestDigests) {
    EXPECT_EQ(kModifyResult.digest(), "67313c4f677a06347cbf83eb02058116f1506636cc1e0ed3ca4df984a95e6875");
    EXPECT_EQ(kCreatedResult.digest(), "34a70b475100389dd1a896424bacc613815f3875b1b0f4db03db9ca92b75e08a");
    EXPECT_EQ(kExpectingPublication.digest(), "1814e95af413e444419cea0a54c5db5a583d2dbd2518ac061b6fb83c2ba4bdb5");
    // Expecting no view: neither expectation key.
    EXPECT_EQ(kFirstPublicationRequest.digest(), "983523899cbb57cf2746389d864cee01f918059cd89ade7610acb03a0af6d162");
}

// A repeated request gets the same receipt with the flag raised, so a caller can tell a replay
// from a first admission.
TEST(TransactionRecordDigestTest, AReplayedAdmissionDiffersOnlyInItsFlag) {
    auto replayed = kAdmission;
    replayed.replayed = true;
    // Equality takes the flag into account, so the two receipts do not compare as equal.
    EXPECT_NE(replayed, kAdmission);
    // Replacing the one "false" in the text gives the whole expected encoding, which shows that no
    // other key moved or changed.
    EXPECT_EQ(TrustedCanonical::encode(replayed), replaced(kAdmissionJson, "false", "true"));
}

// The raw value is the text found in stored records, so renaming an enumerator must not change it.
TEST(TransactionKindTest, CodesAsItsRawValueAndRefusesAnyOther) {
    EXPECT_EQ(rawValue(TrustedTransactionKind::mutation), "mutation");
    EXPECT_EQ(rawValue(TrustedTransactionKind::publication), "publication");
    EXPECT_EQ(transactionKindFromRawValue("mutation"), TrustedTransactionKind::mutation);
    EXPECT_EQ(transactionKindFromRawValue("publication"), TrustedTransactionKind::publication);
    // Matching is by exact case. An unknown text gives no value here, while the JSON reader below
    // throws.
    EXPECT_EQ(transactionKindFromRawValue("Publication"), std::nullopt);
    // An unknown text, an empty one, a number and a null are all refused the same way; none of
    // them falls back to a default kind.
    for (const Json& refused : {Json("commit"), Json(""), Json(1), Json(nullptr)}) {
        EXPECT_THROW(transactionKindFromJson(JsonView(refused)), platform::json::JsonError) << refused.dump();
    }
}

}  // namespace trusted_transaction_records_tests
}  // namespace orvel::trusted_core
