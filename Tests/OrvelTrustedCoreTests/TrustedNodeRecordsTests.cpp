/*
 * Checks that the node, receipt, manifest and identity records turn into one exact canonical JSON
 * text and back, and that the digests are taken over exactly that text. Fixtures come in pairs, a
 * record value and its JSON written by hand, so the encoder is never compared with its own output.
 * A table test feeds the good texts and slightly damaged copies to readers bound to the expected
 * value and compares the verdicts. The other tests pin digests to fixed hex strings, the text form
 * of the node kind, and what the input constructors fill in. The fixtures are constants built from
 * one another, so their order in the file matters.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CanonicalRecordRows.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedNodeRecords.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::trusted_core {
namespace trusted_node_records_tests {

using testing::Reader;
using testing::readsAs;
using testing::replaced;

// Each filler is 64 characters, the length of a SHA-256 in hex, and repeats its own character, so
// two swapped fields give different JSON instead of passing unnoticed.
const std::string kD(64, 'd');  // a manifest digest
const std::string kC(64, 'c');  // a content digest
const std::string kE(64, 'e');  // a Merkle root
const std::string kV(64, 'f');  // an item version
const std::string kR(64, '1');  // the root's logical ID
const std::string kL(64, '2');  // a file's logical ID

// The mode is octal here but decimal in the JSON: 0755 is 7*64 + 5*8 + 5 = 493.
const TrustedNodeMetadata kMetadata{2, 0755, 1000, 2000};
const std::string kMetadataJson = R"({"createdMilliseconds":1000,"inode":2,"mode":493,"modifiedMilliseconds":2000})";

// The positional order differs from the JSON order: the manifest digest kD comes before the
// content digest kC here, while the sorted keys put contentDigest first. The length 5 agrees with
// the size of kStoredFile.
const TrustedContentReference kReference{2, TrustedContentReference::schemaFormat, kD, kC, kE, 5, 1048576};
const std::string kReferenceJson = R"({"chunkSize":1048576,"contentDigest":")" + kC +
                                   R"(","format":"fixed-chunk-merkle-sha256","logicalLength":5,"manifestDigest":")" +
                                   kD + R"(","merkleRootDigest":")" + kE + R"(","version":2})";

// A root has neither parent nor content digest, and its JSON leaves both keys out instead of
// writing null; the table has a row for each null spelling.
const TrustedNodeRecord kRootRecord{kR, std::nullopt, "", TrustedNodeKind::directory, 0, std::nullopt, kV, kMetadata};
const std::string kRootRecordJson = R"({"itemVersion":")" + kV + R"(","kind":"directory","logicalId":")" + kR +
                                    R"(","metadata":)" + kMetadataJson + R"(,"name":"","size":0})";
const TrustedNodeRecord kFileRecord{kL, kR, "a.txt", TrustedNodeKind::file, 5, kC, kV, kMetadata};
// The parameters replace one key name or one value and leave the rest intact, so a failing row
// points at that single change. The defaults give the canonical text of kFileRecord.
std::string fileRecordJson(const std::string& parentKey = "parentLogicalId", const std::string& kind = "file") {
    return R"({"contentDigest":")" + kC + R"(","itemVersion":")" + kV + R"(","kind":")" + kind +
           R"(","logicalId":")" + kL + R"(","metadata":)" + kMetadataJson + R"(,"name":"a.txt",")" + parentKey +
           R"(":")" + kR + R"(","size":5})";
}

// Without a content reference a stored node encodes just like the plain record, which is why
// kStoredRootJson can reuse kRootRecordJson.
const TrustedStoredGenerationNode kStoredRoot{kR,  std::nullopt, "",       TrustedNodeKind::directory, 0,
                                              std::nullopt, std::nullopt, kV, kMetadata};
const std::string kStoredRootJson = kRootRecordJson;
const TrustedStoredGenerationNode kStoredFile{kL, kR, "a.txt", TrustedNodeKind::file, 5, kC, kReference, kV, kMetadata};
const std::string kStoredFileJson = R"({"contentDigest":")" + kC + R"(","contentReference":)" + kReferenceJson +
                                    R"(,"itemVersion":")" + kV + R"(","kind":"file","logicalId":")" + kL +
                                    R"(","metadata":)" + kMetadataJson + R"(,"name":"a.txt","parentLogicalId":")" +
                                    kR + R"(","size":5})";

// kV merely fills the generation ID here; it is not computed from the other fields. The ref
// contains slashes because the escaping row needs them.
const TrustedGenerationReceipt kReceipt{2, "c1", kV, "refs/heads/main", 3, "s1", 2, kE, kD};
std::string receiptJson(const std::string& sourceRef = "refs/heads/main", const std::string& idKey = "generationId") {
    return R"({"checkoutId":"c1",")" + idKey + R"(":")" + kV + R"(","inventoryCount":2,"inventoryDigest":")" + kE +
           R"(","manifestDigest":")" + kD + R"(","semanticCommitId":"s1","sourceEpoch":3,"sourceRef":")" + sourceRef +
           R"(","version":2})";
}

// kE is not the real digest of these two nodes, yet the "manifest" row expects "ok": reading a
// manifest does not compare the digest with the nodes.
const TrustedGenerationManifest kManifest{2, "c1", "main", 3, "s1", kE, {kStoredRoot, kStoredFile}};
std::string manifestJson(const std::string& nodes) {
    return R"({"checkoutId":"c1","inventoryDigest":")" + kE + R"(","nodes":)" + nodes +
           R"(,"semanticCommitId":"s1","sourceEpoch":3,"sourceRef":"main","version":2})";
}

// Holds the receipt's kind of fields but no generation ID, since that ID is the digest of this
// record and could not be part of its own input.
const internal::GenerationIdentity kGenerationIdentity{2, "c1", "main", 3, "s1", 2, kE, kD};
const std::string kGenerationIdentityJson = R"({"checkoutId":"c1","inventoryCount":2,"inventoryDigest":")" + kE +
                                            R"(","manifestDigest":")" + kD +
                                            R"(","semanticCommitId":"s1","sourceEpoch":3,"sourceRef":"main","version":2})";

const internal::StoreIdentity kStoreIdentity{1, "c1", "trusted-view-store-v1"};

struct Row {
    const char* name;
    // Already bound to the value the JSON should yield, so records of different types can share
    // one table.
    Reader reader;
    std::string json;
    // One of four verdicts: "ok", "refused", "noncanonical" for text that is readable but not in
    // canonical form, or "other value" for canonical text that holds a different record.
    const char* expected;
};

// Whether a misspelled key is "refused" or "noncanonical" depends on the field. Without logicalId
// a required field is missing, so the read fails. Without parentLogicalId the record still reads,
// because a parent is optional, and only the canonical check notices the stray key. Making a field
// optional or required therefore changes the expected verdict of its rows.
TEST(NodeRecordCodingTest, HandWrittenCanonicalRecordsRoundTripAndNearMissesAreRefused) {
    // Edge values worth keeping: mode 4294967296 is 2^32, one more than 32 bits can hold. An
    // escaped slash means the same string, but the canonical form writes it plain. Version 1
    // receipts, "trusted-view-store-v2" and reordered manifest nodes all give "other value":
    // reading accepts them and keeps node order, so code that needs a certain version or format
    // has to compare it itself.
    const std::vector<Row> rows = {
        {"metadata", readsAs(kMetadata), kMetadataJson, "ok"},
        {"metadataModeBeyond32Bits", readsAs(kMetadata), replaced(kMetadataJson, "493", "4294967296"), "refused"},
        {"metadataNegativeInode", readsAs(kMetadata), replaced(kMetadataJson, ":2,", ":-2,"), "refused"},
        {"metadataUnsorted", readsAs(kMetadata),
         R"({"inode":2,"createdMilliseconds":1000,"mode":493,"modifiedMilliseconds":2000})", "noncanonical"},
        {"contentReference", readsAs(kReference), kReferenceJson, "ok"},
        {"contentReferenceMissingFormat", readsAs(kReference),
         replaced(kReferenceJson, R"("format":"fixed-chunk-merkle-sha256",)", ""), "refused"},
        {"rootRecord", readsAs(kRootRecord), kRootRecordJson, "ok"},
        {"rootParentNull", readsAs(kRootRecord), replaced(kRootRecordJson, R"("name":"")", R"("name":"","parentLogicalId":null)"),
         "noncanonical"},
        {"rootContentDigestNull", readsAs(kRootRecord),
         replaced(kRootRecordJson, R"({"itemVersion")", R"({"contentDigest":null,"itemVersion")"), "noncanonical"},
        {"fileRecord", readsAs(kFileRecord), fileRecordJson(), "ok"},
        {"fileParentSpelledID", readsAs(kFileRecord), fileRecordJson("parentLogicalID"), "noncanonical"},
        {"fileLogicalIdSpelledID", readsAs(kFileRecord), replaced(fileRecordJson(), "\"logicalId\"", "\"logicalID\""),
         "refused"},
        {"kindCapitalised", readsAs(kFileRecord), fileRecordJson("parentLogicalId", "File"), "refused"},
        {"kindUnknown", readsAs(kFileRecord), fileRecordJson("parentLogicalId", "symlink"), "refused"},
        {"sizeAsText", readsAs(kFileRecord), replaced(fileRecordJson(), R"("size":5)", R"("size":"5")"), "refused"},
        {"storedRoot", readsAs(kStoredRoot), kStoredRootJson, "ok"},
        {"storedFile", readsAs(kStoredFile), kStoredFileJson, "ok"},
        {"storedFileReferenceNull", readsAs(kStoredFile),
         replaced(kStoredFileJson, kReferenceJson, "null"), "noncanonical"},
        {"storedFileReferenceSpelledRef", readsAs(kStoredFile),
         replaced(kStoredFileJson, "\"contentReference\"", "\"contentRef\""), "noncanonical"},
        {"receipt", readsAs(kReceipt), receiptJson(), "ok"},
        {"receiptSlashEscaped", readsAs(kReceipt), receiptJson(R"(refs\/heads\/main)"), "noncanonical"},
        {"receiptGenerationSpelledID", readsAs(kReceipt), receiptJson("refs/heads/main", "generationID"), "refused"},
        {"receiptVersionOne", readsAs(kReceipt), replaced(receiptJson(), R"("version":2)", R"("version":1)"),
         "other value"},
        {"manifest", readsAs(kManifest), manifestJson("[" + kStoredRootJson + "," + kStoredFileJson + "]"), "ok"},
        {"manifestNodesReordered", readsAs(kManifest), manifestJson("[" + kStoredFileJson + "," + kStoredRootJson + "]"),
         "other value"},
        {"manifestNodesAsObject", readsAs(kManifest), manifestJson("{}"), "refused"},
        {"generationIdentity", readsAs(kGenerationIdentity), kGenerationIdentityJson, "ok"},
        {"generationIdentityWithGenerationId", readsAs(kGenerationIdentity),
         replaced(kGenerationIdentityJson, R"("inventoryCount")", R"("generationId":"x","inventoryCount")"), "noncanonical"},
        {"storeIdentity", readsAs(kStoreIdentity), R"({"checkoutId":"c1","format":"trusted-view-store-v1","version":1})",
         "ok"},
        {"storeIdentityCheckoutSpelledID", readsAs(kStoreIdentity),
         R"({"checkoutID":"c1","format":"trusted-view-store-v1","version":1})", "refused"},
        {"storeIdentityOtherFormat", readsAs(kStoreIdentity),
         R"({"checkoutId":"c1","format":"trusted-view-store-v2","version":1})", "other value"},
    };
    for (const auto& row : rows) {
        // EXPECT rather than ASSERT, so one bad row does not hide those after it; the name and
        // JSON identify the row.
        EXPECT_EQ(row.reader(row.json), row.expected) << row.name << "\n" << row.json;
    }
}

TEST(NodeRecordCodingTest, DigestsCoverExactlyTheCanonicalBytes) {
    // The inventory digest is the SHA-256 of the canonical array of the nodes.
    const std::string nodes = "[" + kStoredRootJson + "," + kStoredFileJson + "]";
    EXPECT_EQ(TrustedGenerationManifest::inventoryDigestOf(kManifest.nodes), TrustedCanonical::hash(nodes));
    // An empty inventory still has a digest, that of the two bytes "[]", not of empty input.
    EXPECT_EQ(TrustedGenerationManifest::inventoryDigestOf({}), TrustedCanonical::hash(std::string_view("[]")));
    EXPECT_EQ(kGenerationIdentity.digest(), TrustedCanonical::hash(kGenerationIdentityJson));

    // The receipt's keys in byte order.
    const std::string receipt = TrustedCanonical::encode(kReceipt);
    std::vector<std::size_t> positions;
    for (const char* key : {"checkoutId", "generationId", "inventoryCount", "inventoryDigest", "manifestDigest",
                            "semanticCommitId", "sourceEpoch", "sourceRef", "version"}) {
        // The quotes and colon make the search match a whole key, not a value or part of a longer
        // key.
        positions.push_back(receipt.find("\"" + std::string(key) + "\":"));
        // Needed besides the order check: npos is the largest size_t, so a missing "version" would
        // still sort last and pass.
        EXPECT_NE(positions.back(), std::string::npos) << key;
    }
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << receipt;
}

TEST(NodeRecordCodingTest, GenerationIdIsTheDigestOfItsIdentityAndTheVersionTakesPart) {
    // Expected values: `sha256sum` of the hand-written identity JSON.
    struct DigestRow {
        const char* name;
        internal::GenerationIdentity identity;
        const char* expected;
    };
    // Differs from the version 2 row in the version alone, so the two digests prove that the
    // version is among the hashed bytes.
    internal::GenerationIdentity versionOne = kGenerationIdentity;
    versionOne.version = 1;
    const std::vector<DigestRow> rows = {
        {"version2", kGenerationIdentity, "957732df9207ae156600a85faf9da3064d2525d4604c4b4495191d5125ccfa8e"},
        {"version1", versionOne, "03580e900f28bcdf8447de9a2ef18f3c0784050dd851a31eebd9c3733c18fb85"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.identity.digest(), row.expected) << row.name;
    }
    // The defaults are pinned because they enter the digest: a changed default version would give
    // new IDs to identities that rely on it.
    EXPECT_EQ(internal::GenerationIdentity{}.version, 2);
    EXPECT_EQ(TrustedCanonical::hash(TrustedCanonical::encode(kStoreIdentity)),
              "6cb2abc5c83bf0092326533ad7a04b2a2bd46aac4546ed263fb19d23aad69944");
    EXPECT_EQ(internal::StoreIdentity{}.version, 1);
    EXPECT_EQ(internal::StoreIdentity{}.format, "trusted-view-store-v1");
}

TEST(NodeRecordCodingTest, NodeKindCodesAsItsRawValue) {
    EXPECT_EQ(TrustedCanonical::encodeJson(toJson(TrustedNodeKind::directory)), "\"directory\"");
    EXPECT_EQ(TrustedCanonical::encodeJson(toJson(TrustedNodeKind::file)), "\"file\"");
    // Wrong case, empty text, a number and null must all throw; no input falls back to a default
    // kind.
    for (const Json& refused : {Json("Directory"), Json(""), Json(0), Json(nullptr)}) {
        EXPECT_THROW(nodeKindFromJson(JsonView(refused)), platform::json::JsonError) << refused.dump();
    }
    // Ordinary hashes may collide, but this one is required to keep the two kinds apart.
    EXPECT_NE(std::hash<TrustedNodeKind>{}(TrustedNodeKind::directory), std::hash<TrustedNodeKind>{}(TrustedNodeKind::file));
}

TEST(GenerationInputTest, DirectoryAndFileConstructorsSetKindAndContent) {
    const auto directory = TrustedGenerationEntryInput::directory(kR, std::nullopt, "", kMetadata);
    EXPECT_EQ(directory, (TrustedGenerationEntryInput{kR, std::nullopt, "", TrustedNodeKind::directory, std::nullopt, kMetadata}));
    const Bytes content{'h', 'i'};
    // Metadata is optional for a file and is passed through as nullopt, not replaced by defaults.
    const auto file = TrustedGenerationEntryInput::file(kL, kR, "a.txt", content, std::nullopt);
    EXPECT_EQ(file, (TrustedGenerationEntryInput{kL, kR, "a.txt", TrustedNodeKind::file, content, std::nullopt}));
    // A zero-byte file still carries its (empty) bytes, unlike a directory.
    EXPECT_EQ(TrustedGenerationEntryInput::file(kL, kR, "e", {}, kMetadata).bytes, Bytes{});
    // Compares only the bytes, as the two inputs differ in kind anyway. An optional holding an
    // empty value is unequal to an empty optional, which keeps "no content" apart from "content of
    // length zero".
    EXPECT_NE(TrustedGenerationEntryInput::file(kL, kR, "e", {}, kMetadata).bytes,
              TrustedGenerationEntryInput::directory(kL, kR, "e", kMetadata).bytes);
}

}  // namespace trusted_node_records_tests
}  // namespace orvel::trusted_core
