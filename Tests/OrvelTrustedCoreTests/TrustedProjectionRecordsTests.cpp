/*
 * Checks the projection records in three ways: their JSON coding, the digests made from their
 * canonical bytes, and the order in which their rules refuse bad values. Constants come in pairs,
 * a record and the same value as hand-written JSON, and the JSON of small records is pasted into
 * that of larger ones. Coding tables pass text to a reader, digest tables compare strings, and
 * rule tables run a stored call through outcomeOf and compare the name of the error. As the
 * constants are initialised from top to bottom, a record has to stand below its parts.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "CanonicalRecordRows.hpp"
#include "CoreTestHelpers.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProjectionRecords.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::trusted_core {
namespace trusted_projection_records_tests {

using testing::outcomeOf;

using testing::Reader;
using testing::readsAs;
using testing::replaced;

// Decoding alone, as a record handed over in memory is read: "ok" when the
// bytes decode to the expected value.
template <typename Record>
Reader decodesAs(Record expected) {
    // Holds the expected record by value, since the reader is stored in a table and outlives this
    // call. It doesn't encode the record again, so a text that decodes well but isn't canonical
    // counts as "ok" here and as "noncanonical" with readsAs.
    return [expected](const std::string& text) -> std::string {
        try {
            return TrustedCanonical::decode<Record>(text) == expected ? "ok" : "other value";
        } catch (const platform::json::JsonError&) {
            // Covers JSON errors alone; another kind of exception would leave the reader and fail
            // the test, not be taken for a refusal.
            return "refused";
        }
    };
}

std::string hex(char digit) { return std::string(64, digit); }

// The constants from here to kLast use a different digit each, so two swapped fields can't compare
// equal.
const std::string kView = hex('1');
const std::string kGeneration = hex('2');
const std::string kRoute = hex('3');
const std::string kReceiptHash = hex('4');
const std::string kTransaction = hex('5');
const std::string kCandidate = hex('6');
const std::string kOldView = hex('7');
const std::string kOldGeneration = hex('8');
const std::string kOldRoute = hex('9');
const std::string kParent = hex('b');
const std::string kLast = hex('c');

// The record takes view, generation, route, whereas the JSON is sorted by key: generationID,
// routeHash, viewHash. The positional values must follow the record.
const TrustedProjectionViewCoordinate kCoordinate{kView, kGeneration, kRoute};
const std::string kCoordinateJson =
    R"({"generationID":")" + kGeneration + R"(","routeHash":")" + kRoute + R"(","viewHash":")" + kView + R"("})";
// Differs from kCoordinate in all three hashes. Where a record holds both an expected and an
// authoritative view, mixing them up changes the text.
const TrustedProjectionViewCoordinate kOldCoordinate{kOldView, kOldGeneration, kOldRoute};
const std::string kOldCoordinateJson = R"({"generationID":")" + kOldGeneration + R"(","routeHash":")" + kOldRoute +
                                       R"(","viewHash":")" + kOldView + R"("})";

// Sequence 7 is replaced in the near misses by searching for ":7,", which occurs once in
// kHeadJson.
const TrustedProjectionAuthorityHead kHead{7, kReceiptHash, kCoordinate};
const std::string kHeadJson =
    R"({"authorityReceiptHash":")" + kReceiptHash + R"(","authoritySequence":7,"view":)" + kCoordinateJson + "}";

// An aborted decision has to name the view it expected; without one, validate() refuses it.
// Expected is the old coordinate and authoritative the current one.
const TrustedProjectionAuthorityDecision kAborted{"decision-1", 8,          kReceiptHash,
                                                  kTransaction, kCandidate, kOldCoordinate,
                                                  kCoordinate,  TrustedProjectionAuthorityOutcome::aborted};
// "authoritativeView" comes before "authorityDecisionID", because the keys are compared letter by
// letter and 'a' sorts before 'y'. The nested coordinates are pasted as objects and so have no
// quotes around them.
const std::string kAbortedJson = R"({"authoritativeView":)" + kCoordinateJson +
                                 R"(,"authorityDecisionID":"decision-1","authorityReceiptHash":")" + kReceiptHash +
                                 R"(","authoritySequence":8,"candidateDigest":")" + kCandidate +
                                 R"(","expectedView":)" + kOldCoordinateJson + R"(,"outcome":"aborted","transactionID":")" +
                                 kTransaction + R"("})";
// A committed decision may lack the expected view. The key is then left out of the JSON
// altogether, unlike the parity entries of the neighbouring tests, where an absent value is
// written as null.
const TrustedProjectionAuthorityDecision kCommitted{"decision-1", 8,          kReceiptHash,
                                                    kTransaction, kCandidate, std::nullopt,
                                                    kCoordinate,  TrustedProjectionAuthorityOutcome::committed};
const std::string kCommittedJson = R"({"authoritativeView":)" + kCoordinateJson +
                                   R"(,"authorityDecisionID":"decision-1","authorityReceiptHash":")" + kReceiptHash +
                                   R"(","authoritySequence":8,"candidateDigest":")" + kCandidate +
                                   R"(","outcome":"committed","transactionID":")" + kTransaction + R"("})";

// The cursor after "a.txt" in directory kParent of view kView, and its hash:
// the SHA-256 of the identity's canonical bytes, computed apart from the code.
const std::string kCursorIdentityJson = R"({"lastLogicalId":")" + kLast + R"(","lastName":"a.txt","parentLogicalId":")" +
                                        kParent + R"(","version":1,"viewHash":")" + kView + R"("})";
const std::string kCursorHash = "6bd1cc471c3dd0c130077597f944e957ba65cd1303b2c65e4c01ba96c3a91135";
// The same position in view hex('9').
const std::string kCursorHashOtherView = "f8084c011917dd2692d64fefa5a90211d5cfbdcd57a9525d9ca2ce2a70d16fc1";
// The identity's bytes with the cursor's own "…ID" spellings.
const std::string kCursorHashIDSpelling = "f087500055f582cb8d0360cfc787266bc874248014f0efcdd92d47c181011420";
// After "é.txt", written as raw UTF-8.
const std::string kCursorHashAccented = "478c132295d05556f60669306cef874099bac099c9913ac26d06a74d1ece9e7e";

// The hashed form of a cursor: it has a version and spells its keys "…Id". The cursor handed out
// below has the hash in place of a version and spells them "…ID", so the two JSON texts can't
// stand in for each other.
const internal::ProjectionEnumerationCursorIdentity kCursorIdentity{1, kView, kParent, "a.txt", kLast};
// Carries the precomputed hash, so accept() can recompute it from the other four fields and
// compare.
const TrustedProjectionEnumerationCursor kCursor{kView, kParent, "a.txt", kLast, kCursorHash};
const std::string kCursorJson = R"({"cursorHash":")" + kCursorHash + R"(","lastLogicalID":")" + kLast +
                                R"(","lastName":"a.txt","parentLogicalID":")" + kParent + R"(","viewHash":")" + kView +
                                R"("})";

// A candidate: the transaction record of a publication and the view and route
// it would publish, the route over an empty overlay.
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kCheckpointHash = hex('a');
const std::string kRecordHash = hex('e');
const std::string kOverlayID = "0f0e0d0c-0b0a-4908-8706-050403020100";
// Has no final event hash, and kCheckpointJson therefore has no key for it. The checkpoint hash
// given here must be the one in kNewView and kRecord, or the candidate counts as not bound
// together.
const TrustedOverlayCheckpointReceipt kCheckpoint{1, kOverlayID, kGeneration, 0, 0, std::nullopt, kEmptyDigest,
                                                  kCheckpointHash};
const std::string kCheckpointJson = R"({"baseGenerationId":")" + kGeneration + R"(","checkpointHash":")" +
                                    kCheckpointHash + R"(","epoch":0,"operationCount":0,"operationsDigest":")" +
                                    kEmptyDigest + R"(","overlayId":")" + kOverlayID + R"(","version":1})";
// The route hash is kRoute, the same as in kCoordinate, kNewView and kRecord. The absent fourth
// value leaves no key in kNewRouteJson.
const TrustedOverlayRouteReceipt kNewRoute{1, "c1", kCheckpoint, std::nullopt, kRoute};
const std::string kNewRouteJson =
    R"({"checkoutId":"c1","overlay":)" + kCheckpointJson + R"(,"routeHash":")" + kRoute + R"(","version":1})";
// Refers to the route by kRoute and to the checkpoint by kCheckpointHash. These two references are
// what the candidate digest checks against the route itself.
const TrustedViewReceipt kNewView{1, "c1", kGeneration, kRoute, kCheckpointHash, kOldView, kView};
const std::string kNewViewJson = R"({"checkoutId":"c1","generationId":")" + kGeneration +
                                 R"(","overlayCheckpointHash":")" + kCheckpointHash + R"(","overlayRouteHash":")" +
                                 kRoute + R"(","parentViewHash":")" + kOldView + R"(","version":1,"viewHash":")" +
                                 kView + R"("})";
// Names kView, kRoute and kCheckpointHash as what the publication would install, in agreement with
// kNewView and kNewRoute. The tests on the binding break this agreement one link at a time.
const TrustedTransactionRecord kRecord{1,        TrustedTransactionKind::publication,
                                       kTransaction, "request-1",
                                       hex('f'),     kOldView,
                                       kView,        kRoute,
                                       std::nullopt, kCheckpointHash,
                                       kRecordHash};

// Takes the transaction ID, the record hash and the old view from the record, and the new view and
// route whole. The request ID isn't a separate part of the hashed bytes.
const internal::ProjectionCandidateIdentity kCandidateIdentity{1, kTransaction, kRecordHash, kOldView, kNewView,
                                                               kNewRoute};
// oldViewHash is a whole JSON member with its key and trailing comma, not just a value. Passing ""
// drops the key, and passing a member with null writes a null; forgetting the comma would break
// the JSON. transactionKey lets a test hash the "transactionID" spelling.
std::string candidateIdentityJson(const std::string& oldViewHash = R"("oldViewHash":")" + kOldView + R"(",)",
                                  const std::string& transactionKey = "transactionId") {
    return R"({"newRoute":)" + kNewRouteJson + R"(,"newView":)" + kNewViewJson + "," + oldViewHash + "\"" +
           transactionKey + R"(":")" + kTransaction + R"(","transactionRecordHash":")" + kRecordHash +
           R"(","version":1})";
}
// SHA-256 of the identity's bytes, computed apart from the code: as above,
// without the old view, with the key "transactionID", and with an empty old
// view hash in place of an absent one.
const std::string kCandidateDigest = "ea9dec19323f200545b03d154c0a4ec132ec33d366610447095dbd05817887ae";
const std::string kCandidateDigestWithoutOldView = "7b89ce68e8fa32359046a5b5a5dc348531d19e608b791082309c156b037ecfa2";
const std::string kCandidateDigestIDSpelling = "1e0fc37e07b996349a15fb99464001099d625b7db1d5f157520281c1e8af21eb";
const std::string kCandidateDigestEmptyOldView = "1f3489f669306ddf7f9640bde0d1448cf9bcdc3f24716e92270c391a3249a7e7";

// The outcome words are those of readsAs and decodesAs, compared as text with the expected word.
struct Row {
    const char* name;
    Reader reader;
    std::string json;
    const char* expected;
};

// Pins the spelling of the keys in both directions: the public records write "ID" and refuse "Id",
// while the two hashed identities write "Id" and refuse "ID". A change of spelling in an identity
// would silently change its digests.
TEST(ProjectionRecordCodingTest, HandWrittenCanonicalRecordsRoundTripAndNearMissesAreRefused) {
    // A key that the record doesn't know, such as "zone", still decodes but makes the text
    // noncanonical. For that reason the misspelt "expectedview" is noncanonical and not refused:
    // the real key is optional, so its absence is no error. Misspelling a required key is refused,
    // because that key is then missing.
    const std::vector<Row> rows = {
        {"coordinate", readsAs(kCoordinate), kCoordinateJson, "ok"},
        {"coordinateGenerationSpelledId", readsAs(kCoordinate),
         replaced(kCoordinateJson, "\"generationID\"", "\"generationId\""), "refused"},
        {"coordinateRouteMissing", readsAs(kCoordinate),
         replaced(kCoordinateJson, R"("routeHash":")" + kRoute + R"(",)", ""), "refused"},
        {"coordinateUnsorted", readsAs(kCoordinate),
         R"({"viewHash":")" + kView + R"(","generationID":")" + kGeneration + R"(","routeHash":")" + kRoute + R"("})",
         "noncanonical"},
        {"coordinateExtraKey", readsAs(kCoordinate), replaced(kCoordinateJson, "}", R"(,"zone":1})"), "noncanonical"},
        // Upper-case hex decodes: the shape is a value rule, not a type.
        {"coordinateUpperCaseView", readsAs(kCoordinate), replaced(kCoordinateJson, kView, hex('A')), "other value"},

        {"head", readsAs(kHead), kHeadJson, "ok"},
        {"headSequenceAsText", readsAs(kHead), replaced(kHeadJson, ":7,", ":\"7\","), "refused"},
        {"headSequenceFraction", readsAs(kHead), replaced(kHeadJson, ":7,", ":7.5,"), "refused"},
        {"headViewNull", readsAs(kHead), replaced(kHeadJson, kCoordinateJson, "null"), "refused"},
        {"headSequenceZero", readsAs(kHead), replaced(kHeadJson, ":7,", ":0,"), "other value"},

        {"abortedDecision", readsAs(kAborted), kAbortedJson, "ok"},
        {"committedDecision", readsAs(kCommitted), kCommittedJson, "ok"},
        {"committedExpectedViewNull", readsAs(kCommitted),
         replaced(kCommittedJson, R"(,"outcome")", R"(,"expectedView":null,"outcome")"), "noncanonical"},
        {"committedExpectedViewNullDecodes", decodesAs(kCommitted),
         replaced(kCommittedJson, R"(,"outcome")", R"(,"expectedView":null,"outcome")"), "ok"},
        {"outcomeCapitalised", readsAs(kCommitted), replaced(kCommittedJson, "\"committed\"", "\"Committed\""),
         "refused"},
        {"outcomeUnknown", readsAs(kCommitted), replaced(kCommittedJson, "\"committed\"", "\"rejected\""), "refused"},
        {"outcomeAsNumber", readsAs(kCommitted), replaced(kCommittedJson, "\"committed\"", "0"), "refused"},
        {"decisionIdSpelledId", readsAs(kCommitted),
         replaced(kCommittedJson, "\"authorityDecisionID\"", "\"authorityDecisionId\""), "refused"},
        {"decisionTransactionSpelledId", readsAs(kCommitted),
         replaced(kCommittedJson, "\"transactionID\"", "\"transactionId\""), "refused"},
        {"decisionExpectedViewMisspelt", readsAs(kCommitted),
         replaced(kCommittedJson, R"(,"outcome")", R"(,"expectedview":)" + kOldCoordinateJson + R"(,"outcome")"),
         "noncanonical"},
        {"decisionExpectedViewIncomplete", readsAs(kAborted),
         replaced(kAbortedJson, R"("routeHash":")" + kOldRoute + R"(",)", ""), "refused"},

        {"cursor", readsAs(kCursor), kCursorJson, "ok"},
        {"cursorParentSpelledId", readsAs(kCursor), replaced(kCursorJson, "\"parentLogicalID\"", "\"parentLogicalId\""),
         "refused"},
        {"cursorLastSpelledId", readsAs(kCursor), replaced(kCursorJson, "\"lastLogicalID\"", "\"lastLogicalId\""),
         "refused"},
        {"cursorHashMissing", readsAs(kCursor), replaced(kCursorJson, R"("cursorHash":")" + kCursorHash + R"(",)", ""),
         "refused"},
        {"cursorWithVersion", readsAs(kCursor), replaced(kCursorJson, R"(,"viewHash")", R"(,"version":1,"viewHash")"),
         "noncanonical"},

        {"candidateIdentity", readsAs(kCandidateIdentity), candidateIdentityJson(), "ok"},
        {"candidateIdentityWithoutOldView", readsAs([] {
             // Built by a lambda that is called on the spot, so the shared constant stays
             // unchanged and just this row's expected record lacks the old view.
             auto identity = kCandidateIdentity;
             identity.oldViewHash.reset();
             return identity;
         }()),
         candidateIdentityJson(""), "ok"},
        {"candidateIdentityOldViewNull", readsAs(kCandidateIdentity), candidateIdentityJson(R"("oldViewHash":null,)"),
         "noncanonical"},
        {"candidateIdentityTransactionSpelledID", readsAs(kCandidateIdentity),
         candidateIdentityJson(R"("oldViewHash":")" + kOldView + R"(",)", "transactionID"), "refused"},
        {"candidateIdentityRouteWithoutHash", readsAs(kCandidateIdentity),
         replaced(candidateIdentityJson(), R"(,"routeHash":")" + kRoute + "\"", ""), "refused"},
        {"cursorIdentity", readsAs(kCursorIdentity), kCursorIdentityJson, "ok"},
        {"cursorIdentityParentSpelledID", readsAs(kCursorIdentity),
         replaced(kCursorIdentityJson, "\"parentLogicalId\"", "\"parentLogicalID\""), "refused"},
        {"cursorIdentityLastSpelledID", readsAs(kCursorIdentity),
         replaced(kCursorIdentityJson, "\"lastLogicalId\"", "\"lastLogicalID\""), "refused"},
        {"cursorIdentityVersionTwo", readsAs(kCursorIdentity),
         replaced(kCursorIdentityJson, R"("version":1)", R"("version":2)"), "other value"},
    };
    // A mismatch doesn't stop the loop, and the row's name and text are printed with it.
    for (const auto& row : rows) {
        EXPECT_EQ(row.reader(row.json), row.expected) << row.name << "\n" << row.json;
    }
}

// The two searches state the rule apart from the full comparison: neither the key nor a null may
// appear. If kCommittedJson were ever edited to contain one of them, they would still fail.
TEST(ProjectionRecordCodingTest, AnAbsentExpectedViewWritesNoKey) {
    const std::string text = TrustedCanonical::encode(kCommitted);
    EXPECT_EQ(text, kCommittedJson);
    EXPECT_EQ(text.find("expectedView"), std::string::npos);
    EXPECT_EQ(text.find("null"), std::string::npos);
}

// Sends each outcome to its raw text and back, and checks that the JSON is that text in quotes.
TEST(ProjectionRecordCodingTest, OutcomeCodesAsItsRawValue) {
    for (const auto outcome : {TrustedProjectionAuthorityOutcome::committed, TrustedProjectionAuthorityOutcome::aborted}) {
        EXPECT_EQ(projectionAuthorityOutcomeFromRawValue(rawValue(outcome)), outcome);
        EXPECT_EQ(TrustedCanonical::encodeJson(toJson(outcome)), "\"" + std::string(rawValue(outcome)) + "\"");
    }
    // Matching is exact: other capitals or a shortened word give an empty optional and no
    // exception.
    for (const char* raw : {"Committed", "ABORTED", "", "commit"}) {
        EXPECT_EQ(projectionAuthorityOutcomeFromRawValue(raw), std::nullopt) << raw;
    }
    // Equal hashes would be legal for a hash function, but the test demands that these two
    // outcomes differ.
    EXPECT_NE(std::hash<TrustedProjectionAuthorityOutcome>{}(TrustedProjectionAuthorityOutcome::committed),
              std::hash<TrustedProjectionAuthorityOutcome>{}(TrustedProjectionAuthorityOutcome::aborted));
}

// The digest column holds JSON text in the "identityBytes" rows and hashes in the others. When the
// bytes row passes and a hash row fails, the fault lies in the hashing and not in the encoding.
struct DigestRow {
    const char* name;
    std::string digest;
    std::string expected;
};

// Reaches the same hash by three routes: from the identity, from a cursor made by after(), and by
// recomputing it from the fields of a finished cursor. They have to agree, or cursors that were
// just handed out would be turned down by accept().
TEST(ProjectionRecordCodingTest, CursorHashIsTheDigestOfItsIdentitysExactBytes) {
    auto accented = kCursorIdentity;
    accented.lastName = "\xc3\xa9.txt";
    auto otherView = kCursorIdentity;
    // Changes the view alone, to show that a cursor's hash is tied to its view and can't be
    // carried over to another one.
    otherView.viewHash = hex('9');
    const std::vector<DigestRow> rows = {
        {"identityBytes", TrustedCanonical::encode(kCursorIdentity), kCursorIdentityJson},
        {"identity", kCursorIdentity.digest(), kCursorHash},
        {"cursorAfter", TrustedProjectionEnumerationCursor::after(kView, kParent, "a.txt", kLast).cursorHash,
         kCursorHash},
        {"cursorRecomputed", kCursor.expectedCursorHash(), kCursorHash},
        {"otherView", otherView.digest(), kCursorHashOtherView},
        {"accentedName", accented.digest(), kCursorHashAccented},
        // The cursor's own "…ID" keys are no part of the preimage.
        {"cursorSpellingHashed",
         TrustedCanonical::hash(replaced(replaced(kCursorIdentityJson, "\"parentLogicalId\"", "\"parentLogicalID\""),
                                         "\"lastLogicalId\"", "\"lastLogicalID\"")),
         kCursorHashIDSpelling},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.digest, row.expected) << row.name;
    }
    // Compares two constants, which keeps the table meaningful: if they were equal, the spelling
    // row would prove nothing.
    EXPECT_NE(kCursorHashIDSpelling, kCursorHash);
    // Hashing the cursor record itself matches nothing.
    EXPECT_NE(TrustedCanonical::hash(kCursorJson), kCursorHash);
}

// projectionCandidateDigest must give the digest of the identity built by hand in
// kCandidateIdentity, so the function adds nothing to those bytes and leaves nothing out.
TEST(ProjectionRecordCodingTest, CandidateDigestIsTheDigestOfItsIdentitysExactBytes) {
    auto withoutOldView = kRecord;
    // Only the old view of the record changes here. kNewView goes on naming kOldView as its
    // parent, and the digest is still computed.
    withoutOldView.oldViewHash.reset();
    auto emptyOldView = kRecord;
    // An old view that is present but empty still writes its key, so it hashes differently from an
    // absent one. Treating the two as the same would merge two different candidates.
    emptyOldView.oldViewHash = "";
    const std::vector<DigestRow> rows = {
        {"identityBytes", TrustedCanonical::encode(kCandidateIdentity), candidateIdentityJson()},
        {"identity", kCandidateIdentity.digest(), kCandidateDigest},
        {"ofRecord", projectionCandidateDigest(kRecord, kNewView, kNewRoute), kCandidateDigest},
        {"withoutOldView", projectionCandidateDigest(withoutOldView, kNewView, kNewRoute),
         kCandidateDigestWithoutOldView},
        {"emptyOldView", projectionCandidateDigest(emptyOldView, kNewView, kNewRoute), kCandidateDigestEmptyOldView},
        // The public records' "transactionID" is no part of the preimage.
        {"publicSpellingHashed",
         TrustedCanonical::hash(candidateIdentityJson(R"("oldViewHash":")" + kOldView + R"(",)", "transactionID")),
         kCandidateDigestIDSpelling},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.digest, row.expected) << row.name;
    }
    EXPECT_NE(kCandidateDigestIDSpelling, kCandidateDigest);
    // States directly that absent and empty old views have different digests, whatever the table's
    // constants say.
    EXPECT_NE(kCandidateDigestEmptyOldView, kCandidateDigestWithoutOldView);
}

// The check is stored and not run while the table is built, so that its exception is thrown inside
// outcomeOf.
struct RuleRow {
    const char* name;
    std::function<void()> check;
    std::string expected;
};

// outcomeOf turns the result of a call into text: "ok" when it returns, or the error's kind and
// message, such as invalidInput("authority sequence"). Comparing the message shows which rule
// refused the value, not merely that one did.
void expectRules(const std::vector<RuleRow>& rows) {
    for (const auto& row : rows) {
        EXPECT_EQ(outcomeOf(row.check), row.expected) << row.name;
    }
}

// Changes its own copy of the record right away and returns a function that does nothing but
// validate it. The change runs outside outcomeOf, so it must be valid in itself: editing
// d.expectedView-> needs a record that has an expected view.
template <typename Record, typename Change>
std::function<void()> validating(Record record, Change change) {
    change(record);
    return [record] { record.validate(); };
}

// A hash must have exactly 64 lower-case hex digits: 63, 65, capitals and the letter 'g' are
// refused. The last two rows have several bad fields and fix the order as view, generation, route.
TEST(ProjectionValueRulesTest, CoordinateShapeIsCheckedFieldByField) {
    const auto shape = [](TrustedProjectionViewCoordinate coordinate) {
        return [coordinate] { coordinate.validateShape(); };
    };
    expectRules({
        {"valid", shape(kCoordinate), "ok"},
        {"upperCaseView", shape({hex('A'), kGeneration, kRoute}), "invalidInput(\"projection view hash\")"},
        {"shortView", shape({hex('1').substr(1), kGeneration, kRoute}), "invalidInput(\"projection view hash\")"},
        {"longView", shape({kView + "1", kGeneration, kRoute}), "invalidInput(\"projection view hash\")"},
        {"emptyGeneration", shape({kView, "", kRoute}), "invalidInput(\"projection generation id\")"},
        {"gInGeneration", shape({kView, hex('g'), kRoute}), "invalidInput(\"projection generation id\")"},
        {"upperCaseRoute", shape({kView, kGeneration, hex('F')}), "invalidInput(\"projection route hash\")"},
        {"allWrongViewFirst", shape({"", "", ""}), "invalidInput(\"projection view hash\")"},
        {"generationBeforeRoute", shape({kView, "x", "y"}), "invalidInput(\"projection generation id\")"},
    });
}

// Sequences start at 1, so 0 and the smallest negative number are refused. The check order is
// sequence, receipt hash, view. The rows with two bad fields pin it down, because callers see the
// message of the first failure.
TEST(ProjectionValueRulesTest, HeadNeedsASequenceAReceiptHashAndAWellShapedView) {
    using Head = TrustedProjectionAuthorityHead;
    expectRules({
        {"valid", validating(kHead, [](Head&) {}), "ok"},
        {"sequenceOne", validating(kHead, [](Head& h) { h.authoritySequence = 1; }), "ok"},
        {"sequenceZero", validating(kHead, [](Head& h) { h.authoritySequence = 0; }),
         "invalidInput(\"authority sequence\")"},
        {"sequenceNegative",
         validating(kHead, [](Head& h) { h.authoritySequence = std::numeric_limits<std::int64_t>::min(); }),
         "invalidInput(\"authority sequence\")"},
        {"receiptUpperCase", validating(kHead, [](Head& h) { h.authorityReceiptHash = hex('E'); }),
         "invalidInput(\"authority receipt hash\")"},
        {"viewUpperCase", validating(kHead, [](Head& h) { h.view.viewHash = hex('B'); }),
         "invalidInput(\"projection view hash\")"},
        {"sequenceBeforeReceipt",
         validating(kHead, [](Head& h) { h.authoritySequence = 0; h.authorityReceiptHash = ""; }),
         "invalidInput(\"authority sequence\")"},
        {"receiptBeforeView",
         validating(kHead, [](Head& h) { h.authorityReceiptHash = ""; h.view.routeHash = ""; }),
         "invalidInput(\"authority receipt hash\")"},
    });
}

// The rows with two faults give the order of the checks: decision ID before sequence, candidate
// digest before the views, expected view before authoritative view, and last the rule that an
// aborted decision needs an expected view. A decision ID may have 128 characters but not 129, and
// neither a leading space nor a control character.
TEST(ProjectionValueRulesTest, DecisionRulesApplyInTheirOrder) {
    using Decision = TrustedProjectionAuthorityDecision;
    // Gives the lambdas that turn kCommitted into an aborted decision a short name to capture.
    // They run while the table is being built, so capturing it by reference is fine.
    const auto aborted = TrustedProjectionAuthorityOutcome::aborted;
    expectRules({
        {"aborted", validating(kAborted, [](Decision&) {}), "ok"},
        {"committedWithoutExpectedView", validating(kCommitted, [](Decision&) {}), "ok"},
        {"abortedWithoutExpectedView", validating(kCommitted, [&](Decision& d) { d.outcome = aborted; }),
         "invalidInput(\"aborted projection expected view\")"},
        {"decisionIdEmpty", validating(kAborted, [](Decision& d) { d.authorityDecisionID = ""; }),
         "invalidInput(\"authority decision id\")"},
        {"decisionIdPadded", validating(kAborted, [](Decision& d) { d.authorityDecisionID = " decision"; }),
         "invalidInput(\"authority decision id\")"},
        {"decisionIdControl", validating(kAborted, [](Decision& d) { d.authorityDecisionID = "a\tb"; }),
         "invalidInput(\"authority decision id\")"},
        {"decisionId128", validating(kAborted, [](Decision& d) { d.authorityDecisionID = std::string(128, 'd'); }),
         "ok"},
        {"decisionId129", validating(kAborted, [](Decision& d) { d.authorityDecisionID = std::string(129, 'd'); }),
         "invalidInput(\"authority decision id\")"},
        {"sequenceZero", validating(kAborted, [](Decision& d) { d.authoritySequence = 0; }),
         "invalidInput(\"authority sequence\")"},
        {"receiptShort", validating(kAborted, [](Decision& d) { d.authorityReceiptHash = "4"; }),
         "invalidInput(\"authority receipt hash\")"},
        {"transactionUpperCase", validating(kAborted, [](Decision& d) { d.transactionID = hex('C'); }),
         "invalidInput(\"transaction id\")"},
        {"candidateEmpty", validating(kAborted, [](Decision& d) { d.candidateDigest = ""; }),
         "invalidInput(\"projection candidate digest\")"},
        {"expectedViewRoute", validating(kAborted, [](Decision& d) { d.expectedView->routeHash = "r"; }),
         "invalidInput(\"projection route hash\")"},
        {"authoritativeViewGeneration",
         validating(kAborted, [](Decision& d) { d.authoritativeView.generationID = hex('D'); }),
         "invalidInput(\"projection generation id\")"},
        // First failure wins.
        {"decisionIdBeforeSequence",
         validating(kAborted, [](Decision& d) { d.authorityDecisionID = ""; d.authoritySequence = 0; }),
         "invalidInput(\"authority decision id\")"},
        {"candidateBeforeViews",
         validating(kAborted, [](Decision& d) { d.candidateDigest = ""; d.expectedView->viewHash = ""; }),
         "invalidInput(\"projection candidate digest\")"},
        {"expectedViewBeforeAuthoritativeView",
         validating(kAborted,
                    [](Decision& d) { d.expectedView->routeHash = ""; d.authoritativeView.viewHash = ""; }),
         "invalidInput(\"projection route hash\")"},
        {"authoritativeViewBeforeMissingExpectedView",
         validating(kCommitted, [&](Decision& d) { d.outcome = aborted; d.authoritativeView.viewHash = ""; }),
         "invalidInput(\"projection view hash\")"},
    });
}

// Two layers are tested. First come the shapes in field order, as invalidInput; then the cursor
// must match the requested view, the requested parent and its own recomputed hash, as a conflict.
// Logical IDs needn't be hex, as "root-dir" and "item-2" show, but may not exceed 128 characters.
TEST(ProjectionValueRulesTest, CursorAcceptanceChecksShapesThenTheBinding) {
    using Cursor = TrustedProjectionEnumerationCursor;
    // The defaults are the view and parent that kCursor was made for, so most rows state just the
    // change to the cursor. Rows that pass another view or parent ask with a valid cursor in the
    // wrong place.
    const auto accepting = [](Cursor cursor, std::string view = kView, std::string parent = kParent) {
        return [cursor, view, parent] { cursor.accept(view, parent); };
    };
    // Edits a copy of kCursor and leaves its stored hash as it was. Changing the last name to
    // "b.txt" therefore gives a cursor whose shape is fine but whose hash no longer fits, which is
    // the mismatch case.
    const auto with = [](auto change) {
        Cursor cursor = kCursor;
        change(cursor);
        return cursor;
    };
    const std::string mismatch = "conflict(\"projection enumeration cursor mismatch\")";
    // "hashRecomputedForOtherView" and "hashOfIDSpelling" use well-formed hashes that belong to
    // other preimages, so they pass the shape check and fail at the comparison. In
    // "hashShapeBeforeBinding" the view and parent are wrong too, yet the malformed hash is
    // reported first.
    expectRules({
        {"valid", accepting(kCursor), "ok"},
        {"madeByAfter", accepting(Cursor::after(kView, "root-dir", "b", "item-2"), kView, "root-dir"), "ok"},
        {"otherParentRequested", accepting(kCursor, kView, hex('d')), mismatch},
        {"otherViewRequested", accepting(kCursor, hex('9'), kParent), mismatch},
        {"hashRecomputedForOtherView", accepting(with([](Cursor& c) { c.cursorHash = kCursorHashOtherView; })),
         mismatch},
        {"hashOfIDSpelling", accepting(with([](Cursor& c) { c.cursorHash = kCursorHashIDSpelling; })), mismatch},
        {"lastNameChanged", accepting(with([](Cursor& c) { c.lastName = "b.txt"; })), mismatch},
        {"lastLogicalIDChanged", accepting(with([](Cursor& c) { c.lastLogicalID = hex('e'); })), mismatch},
        {"viewUpperCase", accepting(with([](Cursor& c) { c.viewHash = hex('A'); })), "invalidInput(\"cursor view hash\")"},
        {"parentEmpty", accepting(with([](Cursor& c) { c.parentLogicalID = ""; })),
         "invalidInput(\"cursor parent logical id\")"},
        {"parentTrailingNewline", accepting(with([](Cursor& c) { c.parentLogicalID = kParent + "\n"; })),
         "invalidInput(\"cursor parent logical id\")"},
        {"parent129", accepting(with([](Cursor& c) { c.parentLogicalID = std::string(129, 'p'); })),
         "invalidInput(\"cursor parent logical id\")"},
        {"lastNameEmpty", accepting(with([](Cursor& c) { c.lastName = ""; })), "invalidInput(\"node name\")"},
        {"lastNameDotDot", accepting(with([](Cursor& c) { c.lastName = ".."; })), "invalidInput(\"node name\")"},
        {"lastNameSlash", accepting(with([](Cursor& c) { c.lastName = "a/b"; })), "invalidInput(\"node name\")"},
        {"lastLogicalIDControl", accepting(with([](Cursor& c) { c.lastLogicalID = "a\x7f"; })),
         "invalidInput(\"cursor logical id\")"},
        {"hashUpperCase", accepting(with([](Cursor& c) { c.cursorHash = hex('F'); })), "invalidInput(\"cursor hash\")"},
        // Shapes come before the binding, and in field order.
        {"viewBeforeParent", accepting(with([](Cursor& c) { c.viewHash = ""; c.parentLogicalID = ""; })),
         "invalidInput(\"cursor view hash\")"},
        {"nameBeforeLastLogicalID", accepting(with([](Cursor& c) { c.lastName = ""; c.lastLogicalID = ""; })),
         "invalidInput(\"node name\")"},
        {"hashShapeBeforeBinding", accepting(with([](Cursor& c) { c.cursorHash = "x"; }), hex('9'), "other"),
         "invalidInput(\"cursor hash\")"},
    });
}

// The digest is given out only when record, view and route belong together. Otherwise it would
// stand for a candidate that no single transaction describes.
TEST(ProjectionValueRulesTest, CandidateDigestNeedsTheRecordsOwnViewAndRoute) {
    const auto digestOf = [](TrustedTransactionRecord record, TrustedViewReceipt view, TrustedOverlayRouteReceipt route) {
        return [record, view, route] { (void)projectionCandidateDigest(record, view, route); };
    };
    // One message serves for the broken links below, so the row name is what tells which link a
    // failure is about.
    const std::string binding = "corruptStore(\"projection candidate binding\")";
    // Each variant below changes one hash in a copy. The view can point to another route or
    // checkpoint, and the record can name another view or route than the ones passed in.
    auto viewOfOtherRoute = kNewView;
    viewOfOtherRoute.overlayRouteHash = kOldRoute;
    auto viewAtOtherCheckpoint = kNewView;
    viewAtOtherCheckpoint.overlayCheckpointHash = hex('d');
    auto otherView = kNewView;
    otherView.viewHash = kOldView;
    auto recordOfOtherRoute = kRecord;
    recordOfOtherRoute.newRouteHash = kOldRoute;
    auto otherRoute = kNewRoute;
    otherRoute.routeHash = kOldRoute;
    // The last row changes view and route together, so those two agree on kOldRoute. It still
    // fails, which shows that the record is compared as well and that checking view against route
    // isn't enough.
    expectRules({
        {"bound", digestOf(kRecord, kNewView, kNewRoute), "ok"},
        {"viewBuiltFromAnotherRoute", digestOf(kRecord, viewOfOtherRoute, kNewRoute), binding},
        {"viewAtAnotherCheckpoint", digestOf(kRecord, viewAtOtherCheckpoint, kNewRoute), binding},
        {"notTheRecordsView", digestOf(kRecord, otherView, kNewRoute), binding},
        {"notTheRecordsRoute", digestOf(recordOfOtherRoute, kNewView, kNewRoute), binding},
        {"viewAndRouteAgreeButNotTheRecord", digestOf(kRecord, viewOfOtherRoute, otherRoute), binding},
    });
}

// Roots are collected by view hash. The same coordinate twice is harmless, but one view hash with
// two different routes or generations is taken as a corrupt store, since a view can't have both.
TEST(ProjectionValueRulesTest, ReachabilityKeysViewsByViewHash) {
    using Snapshot = TrustedProjectionReachabilitySnapshot;
    using Pending = std::vector<TrustedProjectionCandidateInventoryRecord>;
    const Snapshot snapshot{3, kReceiptHash, {kCoordinate}};
    // Shares kView with kCoordinate and differs in the route alone; the next one differs in the
    // generation alone. Each shows that its field takes part in the comparison.
    const auto otherRoute = TrustedProjectionViewCoordinate{kView, kGeneration, kOldRoute};
    const auto otherGeneration = TrustedProjectionViewCoordinate{kView, kOldGeneration, kRoute};
    // Calls protectedRoots for its checks and drops the map it returns. The snapshot and the
    // pending list are held by value, because the call runs later.
    const auto count = [](Snapshot s, Pending pending = {}) {
        return [s, pending] { (void)s.protectedRoots(pending); };
    };
    // Has no expected view and just one coordinate, kOldCoordinate. It is enough to make an empty
    // snapshot acceptable, so the check for emptiness looks at the collected roots and not at the
    // snapshot's own list.
    const Pending pendingOnly{{kTransaction, "request-1", kCandidate, std::nullopt, kOldCoordinate}};
    // In "pendingViewDisagrees" the conflict is between the snapshot and a pending record, so both
    // sources go into the same map. The last two rows fix the order: sequence, receipt hash, then
    // emptiness.
    expectRules({
        {"valid", count(snapshot), "ok"},
        {"sameViewTwice", count(Snapshot{3, kReceiptHash, {kCoordinate, kCoordinate}}), "ok"},
        {"sameViewOtherRoute", count(Snapshot{3, kReceiptHash, {kCoordinate, otherRoute}}),
         "corruptStore(\"projection reachability coordinate\")"},
        {"sameViewOtherGeneration", count(Snapshot{3, kReceiptHash, {kCoordinate, otherGeneration}}),
         "corruptStore(\"projection reachability coordinate\")"},
        {"pendingViewDisagrees",
         count(snapshot, Pending{{kTransaction, "request-1", kCandidate, otherRoute, kOldCoordinate}}),
         "corruptStore(\"projection reachability coordinate\")"},
        {"sequenceZero", count(Snapshot{0, kReceiptHash, {kCoordinate}}),
         "invalidInput(\"projection compaction sequence\")"},
        {"receiptUpperCase", count(Snapshot{3, hex('A'), {kCoordinate}}),
         "invalidInput(\"projection compaction receipt\")"},
        {"empty", count(Snapshot{3, kReceiptHash, {}}), "invalidInput(\"empty projection reachability\")"},
        {"emptyButPending", count(Snapshot{3, kReceiptHash, {}}, pendingOnly), "ok"},
        {"sequenceBeforeReceipt", count(Snapshot{0, "", {}}), "invalidInput(\"projection compaction sequence\")"},
        {"receiptBeforeEmptiness", count(Snapshot{3, "", {}}), "invalidInput(\"projection compaction receipt\")"},
    });
}

// The snapshot lists kCoordinate twice, which counts as 1 view. The pending records name it once
// more and add kOldCoordinate twice, which makes 2. The six numbers after the count stay 0 in both
// receipts.
TEST(ProjectionValueRulesTest, CompactionCountsDistinctViewsAndReclaimsNothing) {
    const TrustedProjectionReachabilitySnapshot snapshot{5, kReceiptHash, {kCoordinate, kCoordinate}};
    const std::vector<TrustedProjectionCandidateInventoryRecord> pending{
        {kTransaction, "request-1", kCandidate, kCoordinate, kOldCoordinate},
        {hex('a'), "request-2", hex('e'), std::nullopt, kOldCoordinate},
    };
    EXPECT_EQ(TrustedProjectionCompactionReceipt::keeping(snapshot, {}),
              (TrustedProjectionCompactionReceipt{5, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(TrustedProjectionCompactionReceipt::keeping(snapshot, pending),
              (TrustedProjectionCompactionReceipt{5, 2, 0, 0, 0, 0, 0, 0}));
    // The pending records are the sole source of kOldView here, so finding it proves that
    // candidates not yet decided keep their views protected.
    EXPECT_EQ(snapshot.protectedRoots(pending).at(kOldView), kOldCoordinate);
}

// Four nodes are added: two directories and two files, with 5 bytes in total. The directory's 4096
// isn't counted, because the byte total is for files only.
TEST(ProjectionValueRulesTest, StatisticsCountNodesAndRefuseAnOverflowingTotal) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    const auto stats = TrustedProjectionStatistics{}
                           .adding(TrustedNodeKind::directory, 0)
                           .adding(TrustedNodeKind::file, 5)
                           .adding(TrustedNodeKind::file, 0)
                           .adding(TrustedNodeKind::directory, 4096);
    EXPECT_EQ(stats, (TrustedProjectionStatistics{4, 2, 2, 5}));
    // Starts one below the maximum. Adding 1 byte lands exactly on it and is accepted, while 2
    // bytes would pass it and are refused. adding() returns a new value, so the rows all start
    // from this same total.
    const TrustedProjectionStatistics nearFull{1, 0, 1, kMax - 1};
    expectRules({
        {"fitsExactly", [&] { (void)nearFull.adding(TrustedNodeKind::file, 1); }, "ok"},
        {"overflows", [&] { (void)nearFull.adding(TrustedNodeKind::file, 2); },
         "limitExceeded(\"projection file bytes\")"},
        {"directorySizeNotAdded", [&] { (void)nearFull.adding(TrustedNodeKind::directory, kMax); }, "ok"},
    });
}

// Multiplies both block counts by the block size: 4096 × 1000 is 4096000 in total, and 4096 × 250
// is 1024000 available. With a block size of 1 even the largest count fits.
TEST(ProjectionValueRulesTest, StorageCapacityIsBlocksTimesBlockSize) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(TrustedProjectionStorageCapacity::fromBlocks(4096, 1000, 250),
              (TrustedProjectionStorageCapacity{4096000, 1024000}));
    EXPECT_EQ(TrustedProjectionStorageCapacity::fromBlocks(1, kMax, kMax),
              (TrustedProjectionStorageCapacity{kMax, kMax}));
    const std::string refused = "limitExceeded(\"projection storage capacity\")";
    const auto capacity = [](std::uint64_t size, std::uint64_t total, std::uint64_t available) {
        return [=] { (void)TrustedProjectionStorageCapacity::fromBlocks(size, total, available); };
    };
    // kMax / 2 + 1 is 2^63, and twice that is 2^64, one more than fits. In "availableOverflows"
    // the total of 2^64 - 2 still fits, but the available product would wrap to 0 and look smaller
    // than the total, so it must be caught as an overflow. No blocks at all is a valid capacity.
    expectRules({
        {"empty", capacity(4096, 0, 0), "ok"},
        {"totalOverflows", capacity(2, kMax / 2 + 1, 1), refused},
        {"availableBeyondTotal", capacity(4096, 10, 11), refused},
        {"availableOverflows", capacity(2, kMax / 2, kMax / 2 + 1), refused},
    });
}

}  // namespace trusted_projection_records_tests
}  // namespace orvel::trusted_core
