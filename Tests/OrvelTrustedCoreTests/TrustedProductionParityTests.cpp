/*
 * Compares the evidence built from a map of stored nodes, an artifact text and a binding text,
 * byte for byte with JSON written by hand. The constants are stacked: repeated digits stand in for
 * hashes, hashes go into entry JSON, entries into receipt JSON, and the digest of the receipt goes
 * into the binding JSON. The coding tests read that JSON against record values, and the evidence
 * tests start from node maps plus a source and must arrive at the same texts. The constants are
 * initialised from top to bottom, so one that uses another has to stand below it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "CanonicalRecordRows.hpp"
#include "CoreTestHelpers.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProductionParity.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::trusted_core {
namespace trusted_production_parity_tests {

using internal::TrustedProductionActualRootIdentity;
using internal::TrustedProductionSemanticNodeIdentity;
using testing::outcomeOf;

using testing::Reader;
using testing::readsAs;
using testing::replaced;

using NodeMap = std::map<std::string, TrustedStoredGenerationNode>;

// Hex-shaped values; which digit stands for what is named by the constant.
std::string repeated(char digit) { return std::string(64, digit); }
// The constants from here to kOperationsDigest use a different digit each. A value that ends up in
// the wrong field therefore changes the compared text instead of passing unnoticed.
const std::string kRootID = repeated('1');
const std::string kRootVersion = repeated('f');
const std::string kGenerationID = repeated('2');
const std::string kViewHash = repeated('3');
const std::string kParentViewHash = repeated('4');
const std::string kRouteHash = repeated('5');
const std::string kCheckpointHash = repeated('6');
const std::string kInventoryDigest = repeated('a');
const std::string kManifestDigest = repeated('b');
const std::string kContentDigest = repeated('c');
const std::string kOperationsDigest = repeated('d');

// Semantic node identities, each the sha256sum of its preimage written by hand:
// printf '%s' '{"kind":"directory","name":"docs","parentSemanticNodeId":"root",
//   "purpose":"quillbank-trusted-production-semantic-node-v1","version":1}' | sha256sum
const std::string kDocsID = "1245140b231cb3df14752d70cf260ba55989db136025aa61bef835c06cef4629";
// "file" "a.txt" under docs.
const std::string kDocsFileID = "e4a999e0a881469a3405a8824cd85c31475e5663b81fb23743d213444cb19fa4";
// "file" "readme.md" under the root.
const std::string kReadmeID = "12a00474b53f03c92ce15ca6225a74184e2a9660bd75e544bbd5813b91806dae";
// "file" "docs" under the root: the same name as the directory, another kind.
const std::string kDocsAsFileID = "4d41793f7dcee18511deba55f0662210451e8627f0e4cf973904dcd3ab9ce50f";
// "directory" "notes" under the root, and "file" "a.txt" under notes.
const std::string kNotesID = "3dcf81fdb3572a4e7e4debabda3e55d2dcd4702893857bb1306f870686bbb806";
// The name and kind are those of kDocsFileID, yet the hash differs, because the parent's semantic
// ID is part of the preimage and "notes" has another ID than "docs".
const std::string kNotesFileID = "3a9544bf28b97665314ed31aafbeb08bf01fc8865ca1fb702d9be6f8e8516dae";

// Part of the hashed preimage. Changing one character here makes the precomputed node IDs above
// wrong, and with them the receipt and binding digests further down.
const std::string kSemanticPurpose = "quillbank-trusted-production-semantic-node-v1";
// The keys stand in ascending order, as the canonical encoding writes them. The parent is the
// plain word "root" and not a hash, since the root has a fixed semantic ID; a node deeper down has
// its parent's 64-digit ID in this place.
const std::string kDocsIdentityJson = R"({"kind":"directory","name":"docs","parentSemanticNodeId":"root","purpose":")" +
                                      kSemanticPurpose + R"(","version":1})";
// The same five values as kDocsIdentityJson, but in the order of the record's fields. The two have
// to be changed together, or both the round trip and the digest test fail.
const TrustedProductionSemanticNodeIdentity kDocsIdentity{1, kSemanticPurpose, "root", "docs",
                                                          TrustedNodeKind::directory};

// The root identity of kRootID at kRootVersion, and its sha256sum.
const std::string kRootIdentityJson =
    R"({"actualRootItemVersion":")" + kRootVersion + R"(","actualRootLogicalId":")" + kRootID + R"(","version":1})";
// Unlike a semantic node identity, the root identity is made of the logical ID and the item
// version. Two stores with equal trees can thus share an artifact and still have different root
// commitments.
const TrustedProductionActualRootIdentity kRootIdentity{1, kRootID, kRootVersion};
const std::string kRootCommitment = "d7f8a4448950cdfb9c266142cce89dc2602f3af792fb62553e30f34045b0e79c";

// One offset moves both times, so nodes with different offsets can be told apart: offset 1 gives
// 1001 for creation and 2001 for modification.
TrustedNodeMetadata metadataOf(std::uint64_t inode, std::uint32_t mode, std::int64_t offset) {
    return {inode, mode, 1000 + offset, 2000 + offset};
}

// The JSON counterpart of metadataOf, to be called with the same arguments. The mode appears as a
// decimal number, so callers write 493 for octal 0755 and 420 for octal 0644.
std::string metadataJson(int inode, int mode, int offset) {
    return R"({"createdMilliseconds":)" + std::to_string(1000 + offset) + R"(,"inode":)" + std::to_string(inode) +
           R"(,"mode":)" + std::to_string(mode) + R"(,"modifiedMilliseconds":)" + std::to_string(2000 + offset) + "}";
}

// A root has no parent, an empty name and the kind directory; the refusal cases at the end break
// the kind and the name one by one. Its metadata is filled in here although the receipt's root
// entry has null there, so the tests also show that the projection drops it.
TrustedStoredGenerationNode rootNode(const std::string& logicalID, const std::string& itemVersion) {
    return {logicalID, std::nullopt, "", TrustedNodeKind::directory, 0, std::nullopt, std::nullopt, itemVersion,
            metadataOf(2, 0755, 0)};
}

// The item version of digit 'e' occurs in none of the expected JSON texts. If the projection began
// to copy a child's item version into the artifact, the comparisons would fail.
TrustedStoredGenerationNode directoryNode(const std::string& logicalID, const std::string& parent, const std::string& name,
                                          TrustedNodeMetadata metadata) {
    return {logicalID, parent, name, TrustedNodeKind::directory, 0, std::nullopt, std::nullopt, repeated('e'), metadata};
}

TrustedStoredGenerationNode fileNode(const std::string& logicalID, const std::string& parent, const std::string& name,
                                     std::int64_t size, std::optional<std::string> digest, TrustedNodeMetadata metadata) {
    return {logicalID, parent, name, TrustedNodeKind::file, size, std::move(digest), std::nullopt, repeated('e'),
            metadata};
}

// Keys each node by its own logical ID, so key and node can't disagree. If two nodes share an ID,
// emplace keeps the first and drops the second, which means a case about several nodes needs
// distinct IDs.
NodeMap mapOf(std::vector<TrustedStoredGenerationNode> nodes) {
    NodeMap map;
    for (auto& node : nodes) {
        // The key is copied out before the node is moved from, so it doesn't depend on the order
        // in which the map builds its key and its value.
        const std::string logicalID = node.logicalID;
        map.emplace(logicalID, std::move(node));
    }
    return map;
}

// root / docs / a.txt (5 bytes) and root / readme.md (a file without a
// content digest), under the given logical IDs.
struct TreeIDs {
    // rootVersion is the item version of the root node. It reaches the binding, whereas the three
    // child IDs reach neither the artifact nor the binding.
    std::string root, rootVersion, docs, docsFile, readme;
};
// In key order this tree runs readme.md ('0'), root ('1'), docs ('7'), a.txt ('9'). The receipt
// needs docs, readme.md, a.txt, root, so a projection that kept the map's order would fail.
const TreeIDs kTreeA{kRootID, kRootVersion, repeated('7'), repeated('9'), repeated('0')};
// The same tree with its logical IDs dealt out differently. Here docs ('0') and a.txt ('1') come
// before their root ('7') in the map, so parents can't be assumed to come first.
const TreeIDs kTreeB{repeated('7'), repeated('8'), repeated('0'), repeated('1'), repeated('9')};

// Inodes 3, 4 and 5 and offsets 1, 2 and 3 differ per node, so metadata attached to the wrong
// entry shows up. docsName changes the directory's name and leaves its logical ID alone, which
// lets a test rename it in place.
NodeMap treeOf(const TreeIDs& ids, const std::string& docsName = "docs") {
    return mapOf({rootNode(ids.root, ids.rootVersion),
                  directoryNode(ids.docs, ids.root, docsName, metadataOf(3, 0755, 1)),
                  fileNode(ids.docsFile, ids.docs, "a.txt", 5, kContentDigest, metadataOf(4, 0644, 2)),
                  fileNode(ids.readme, ids.root, "readme.md", 0, std::nullopt, metadataOf(5, 0644, 3))});
}

// The receipt records, and their canonical JSON written by hand.
const std::string kRootEntryJson =
    R"({"contentDigest":null,"kind":"directory","metadata":null,"name":"","parentSemanticNodeId":null,"semanticNodeId":"root","size":0})";
// Closes the receipt object as well, so it has to come last in the text. The keys after "nodes"
// are schema, semanticHistory and version, again in ascending order.
const std::string kReceiptTailJson =
    R"("schema":"quillbank-trusted-production-materialized-state-v1","semanticHistory":{"kind":"current-materialized-combined-state","predecessorIncluded":false},"version":1})";
// Takes the entries already joined by commas, without the square brackets. It keeps the order it
// is given, which lets a row write the entries in a different order from the projection's.
std::string receiptJson(const std::string& nodes) { return R"({"nodes":[)" + nodes + "]," + kReceiptTailJson; }

// The root is known by the word "root" in place of a hash, and its parent, digest and metadata are
// absent. Its own logical ID and version are left out here and carried by the binding.
const TrustedProductionParityNode kRootEntry{"root", std::nullopt, "", TrustedNodeKind::directory, 0, std::nullopt,
                                             std::nullopt};
// Parent and node are named by semantic IDs. The logical IDs of the tree have no place in an
// entry, which is why kTreeA and kTreeB can share these expected values.
const TrustedProductionParityNode kDocsEntry{kDocsID, "root", "docs", TrustedNodeKind::directory, 0, std::nullopt,
                                             metadataOf(3, 0755, 1)};
// 493 is octal 0755, and offset 1 matches the docs node in treeOf. The absent digest is written
// out as null; leaving the key out is a different text, which the reader refuses.
const std::string kDocsEntryJson = R"({"contentDigest":null,"kind":"directory","metadata":)" + metadataJson(3, 493, 1) +
                                   R"(,"name":"docs","parentSemanticNodeId":"root","semanticNodeId":")" + kDocsID +
                                   R"(","size":0})";
const TrustedProductionParityNode kReadmeEntry{kReadmeID, "root", "readme.md", TrustedNodeKind::file, 0, std::nullopt,
                                               metadataOf(5, 0644, 3)};
// A file of size 0 without a digest. It differs from a directory entry in its kind alone, apart
// from name, ID and metadata.
const std::string kReadmeEntryJson = R"({"contentDigest":null,"kind":"file","metadata":)" + metadataJson(5, 420, 3) +
                                     R"(,"name":"readme.md","parentSemanticNodeId":"root","semanticNodeId":")" +
                                     kReadmeID + R"(","size":0})";
// The one entry below the top level, so its parent is kDocsID instead of "root". It is also the
// one with a content digest and a size other than 0.
const TrustedProductionParityNode kDocsFileEntry{kDocsFileID, kDocsID, "a.txt", TrustedNodeKind::file, 5,
                                                 kContentDigest, metadataOf(4, 0644, 2)};
const std::string kDocsFileEntryJson = R"({"contentDigest":")" + kContentDigest + R"(","kind":"file","metadata":)" +
                                       metadataJson(4, 420, 2) + R"(,"name":"a.txt","parentSemanticNodeId":")" +
                                       kDocsID + R"(","semanticNodeId":")" + kDocsFileID + R"(","size":5})";

// The outer braces are the receipt and the inner ones its node list. Schema, history and version
// aren't given here and come from the record type, yet they appear in the JSON that the receipt
// must encode to.
const TrustedProductionParityReceipt kRootOnlyReceipt{{kRootEntry}};
const std::string kRootOnlyReceiptJson = receiptJson(kRootEntryJson);
// sha256sum of kRootOnlyReceiptJson.
const std::string kRootOnlyArtifactSha = "e88ddcdf2871ab3e532a2986e554241874c38dc67eddf71444d49bdfebc8d881";

// In ascending order of semantic node ID: docs (1245…), readme.md (12a0…),
// docs/a.txt (e4a9…), the root entry last.
const TrustedProductionParityReceipt kTreeReceipt{{kDocsEntry, kReadmeEntry, kDocsFileEntry, kRootEntry}};
// Lists the entries in the same order as kTreeReceipt. The order is part of the hashed bytes, so
// swapping two entries would give another artifact digest even though the tree is the same.
const std::string kTreeReceiptJson =
    receiptJson(kDocsEntryJson + "," + kReadmeEntryJson + "," + kDocsFileEntryJson + "," + kRootEntryJson);
// sha256sum of kTreeReceiptJson.
const std::string kTreeArtifactSha = "90559c53be5fcb6afbe8faf31adb8403b949eb5ac1801c2994c2b179d3852876";

// A route's overlay checkpoint receipt without a final event hash.
const std::string kOverlayJson = R"({"baseGenerationId":")" + kGenerationID + R"(","checkpointHash":")" +
                                 kCheckpointHash + R"(","epoch":3,"operationCount":0,"operationsDigest":")" +
                                 kOperationsDigest +
                                 R"(","overlayId":"00000000-0000-4000-8000-000000000001","version":1})";
// Decoding the text gives the record that kOverlayJson stands for, so the overlay value in a
// source or binding can't drift from the JSON pasted into bindingJson.
TrustedOverlayCheckpointReceipt overlayValue() { return TrustedCanonical::decode<TrustedOverlayCheckpointReceipt>(kOverlayJson); }

// Generation, checkpoint hash and epoch 3 repeat what kOverlayJson says, so the source agrees with
// its own overlay. The parent view is the one part that differs between tests: absent for the
// root-only view, kParentViewHash for the tree.
TrustedProductionParitySource sourceOf(std::optional<std::string> parentViewHash) {
    return {.checkoutID = "c1",
            .generationID = kGenerationID,
            .viewHash = kViewHash,
            .parentViewHash = std::move(parentViewHash),
            .overlayRouteHash = kRouteHash,
            .overlayCheckpointHash = kCheckpointHash,
            .generationInventoryDigest = kInventoryDigest,
            .generationManifestDigest = kManifestDigest,
            .sourceEpoch = 3,
            .semanticCommitID = "s1",
            .overlay = overlayValue()};
}

// artifactSha gets its quotes here, but parentViewHash is pasted in as raw JSON. A caller passes
// either the word null or a hash with its quotes already around it; a bare hash would make the
// text invalid.
std::string bindingJson(const std::string& artifactSha, const std::string& parentViewHash) {
    return R"({"actualRootIdentityCommitment":")" + kRootCommitment + R"(","actualRootItemVersion":")" + kRootVersion +
           R"(","actualRootLogicalId":")" + kRootID + R"(","artifactSha256":")" + artifactSha +
           R"(","checkoutId":"c1","generationId":")" + kGenerationID + R"(","generationInventoryDigest":")" +
           kInventoryDigest + R"(","generationManifestDigest":")" + kManifestDigest +
           R"(","implementation":"native-trusted-protected-view-store","overlay":)" + kOverlayJson +
           R"(,"overlayCheckpointHash":")" + kCheckpointHash + R"(","parentViewHash":)" + parentViewHash +
           R"(,"rootIdentityKind":"canonical-authority-root","routeHash":")" + kRouteHash +
           R"(","schema":"quillbank-trusted-production-parity-binding-v1","sourceEpoch":3,"sourceSemanticCommitId":"s1","version":1,"viewHash":")" +
           kViewHash + R"("})";
}

// The record that bindingJson spells out. Some names change on the way from the source: its
// overlayRouteHash becomes routeHash and its semanticCommitID becomes sourceSemanticCommitID.
// Schema, implementation, root identity kind and version are left to the record type.
TrustedProductionParityBinding bindingOf(const std::string& artifactSha, std::optional<std::string> parentViewHash) {
    return {.artifactSHA256 = artifactSha,
            .checkoutID = "c1",
            .generationID = kGenerationID,
            .generationInventoryDigest = kInventoryDigest,
            .generationManifestDigest = kManifestDigest,
            .viewHash = kViewHash,
            .parentViewHash = std::move(parentViewHash),
            .routeHash = kRouteHash,
            .overlayCheckpointHash = kCheckpointHash,
            .overlay = overlayValue(),
            .sourceEpoch = 3,
            .sourceSemanticCommitID = "s1",
            .actualRootLogicalID = kRootID,
            .actualRootItemVersion = kRootVersion,
            .actualRootIdentityCommitment = kRootCommitment};
}
// An absent parent view is an explicit null in a binding, not a missing key.
const std::string kRootOnlyBindingJson = bindingJson(kRootOnlyArtifactSha, "null");
const std::string kTreeBindingJson = bindingJson(kTreeArtifactSha, "\"" + kParentViewHash + "\"");

// The reader already holds the record it expects, so a row needs just the text and the outcome
// word. Near misses keep the reader of the good row and change the text.
struct Row {
    const char* name;
    Reader reader;
    std::string json;
    const char* expected;
};

// Each group starts with texts that must read as "ok" and goes on with altered copies. "refused"
// covers missing keys, misspelt keys and wrong types; "other value" is a text that reads well but
// as a different record; "noncanonical" marks texts that don't match the canonical bytes.
TEST(ProductionParityCodingTest, HandWrittenCanonicalRecordsRoundTripAndNearMissesAreRefused) {
    // Has to match the history inside kReceiptTailJson exactly, since a later row cuts this same
    // piece out of the receipt.
    const std::string history = R"({"kind":"current-materialized-combined-state","predecessorIncluded":false})";
    // Reordered entries count as "other value": reading a receipt doesn't sort or check the order,
    // which is the projection's task. A changed schema, version or history flag is "noncanonical",
    // while a changed purpose in a semantic identity is "other value", because the purpose is an
    // ordinary field of that record.
    const std::vector<Row> rows = {
        {"history", readsAs(TrustedProductionSemanticHistory::currentMaterialized()), history, "ok"},
        {"historyFlagAsNumber", readsAs(TrustedProductionSemanticHistory::currentMaterialized()),
         replaced(history, "false", "0"), "refused"},

        {"rootEntry", readsAs(kRootEntry), kRootEntryJson, "ok"},
        {"rootEntryParentLeftOut", readsAs(kRootEntry), replaced(kRootEntryJson, R"("parentSemanticNodeId":null,)", ""),
         "refused"},
        {"rootEntryMetadataLeftOut", readsAs(kRootEntry), replaced(kRootEntryJson, R"("metadata":null,)", ""),
         "refused"},
        {"rootEntryDigestLeftOut", readsAs(kRootEntry), replaced(kRootEntryJson, R"("contentDigest":null,)", ""),
         "refused"},
        {"rootEntryMetadataEmpty", readsAs(kRootEntry), replaced(kRootEntryJson, R"("metadata":null)", R"("metadata":{})"),
         "refused"},
        {"fileEntry", readsAs(kDocsFileEntry), kDocsFileEntryJson, "ok"},
        {"fileEntryWithoutDigest", readsAs(kReadmeEntry), kReadmeEntryJson, "ok"},
        {"fileEntrySemanticSpelledID", readsAs(kDocsFileEntry),
         replaced(kDocsFileEntryJson, "\"semanticNodeId\"", "\"semanticNodeID\""), "refused"},
        {"fileEntryParentSpelledID", readsAs(kDocsFileEntry),
         replaced(kDocsFileEntryJson, "\"parentSemanticNodeId\"", "\"parentSemanticNodeID\""), "refused"},
        {"fileEntryKindCapitalised", readsAs(kDocsFileEntry),
         replaced(kDocsFileEntryJson, R"("kind":"file")", R"("kind":"File")"), "refused"},
        {"fileEntrySizeAsText", readsAs(kDocsFileEntry), replaced(kDocsFileEntryJson, R"("size":5)", R"("size":"5")"),
         "refused"},

        {"rootOnlyReceipt", readsAs(kRootOnlyReceipt), kRootOnlyReceiptJson, "ok"},
        {"treeReceipt", readsAs(kTreeReceipt), kTreeReceiptJson, "ok"},
        {"receiptEntriesReordered", readsAs(kTreeReceipt),
         receiptJson(kReadmeEntryJson + "," + kDocsEntryJson + "," + kDocsFileEntryJson + "," + kRootEntryJson),
         "other value"},
        {"receiptOtherSchema", readsAs(kRootOnlyReceipt),
         replaced(kRootOnlyReceiptJson, "materialized-state-v1", "materialized-state-v2"), "noncanonical"},
        {"receiptVersionTwo", readsAs(kRootOnlyReceipt), replaced(kRootOnlyReceiptJson, R"("version":1)", R"("version":2)"),
         "noncanonical"},
        {"receiptPredecessorIncluded", readsAs(kRootOnlyReceipt),
         replaced(kRootOnlyReceiptJson, R"("predecessorIncluded":false)", R"("predecessorIncluded":true)"), "noncanonical"},
        {"receiptWithoutHistory", readsAs(kRootOnlyReceipt),
         replaced(kRootOnlyReceiptJson, R"("semanticHistory":)" + history + ",", ""), "refused"},
        {"receiptWithoutSchema", readsAs(kRootOnlyReceipt),
         replaced(kRootOnlyReceiptJson, R"("schema":"quillbank-trusted-production-materialized-state-v1",)", ""),
         "refused"},

        {"semanticIdentity", readsAs(kDocsIdentity), kDocsIdentityJson, "ok"},
        {"semanticIdentityParentSpelledID", readsAs(kDocsIdentity),
         replaced(kDocsIdentityJson, "\"parentSemanticNodeId\"", "\"parentSemanticNodeID\""), "refused"},
        {"semanticIdentityOtherPurpose", readsAs(kDocsIdentity), replaced(kDocsIdentityJson, "node-v1", "node-v2"),
         "other value"},
        {"rootIdentity", readsAs(kRootIdentity), kRootIdentityJson, "ok"},
        {"rootIdentityLogicalSpelledID", readsAs(kRootIdentity),
         replaced(kRootIdentityJson, "\"actualRootLogicalId\"", "\"actualRootLogicalID\""), "refused"},

        {"rootOnlyBinding", readsAs(bindingOf(kRootOnlyArtifactSha, std::nullopt)), kRootOnlyBindingJson, "ok"},
        {"treeBinding", readsAs(bindingOf(kTreeArtifactSha, kParentViewHash)), kTreeBindingJson, "ok"},
        {"bindingParentLeftOut", readsAs(bindingOf(kRootOnlyArtifactSha, std::nullopt)),
         replaced(kRootOnlyBindingJson, R"("parentViewHash":null,)", ""), "refused"},
        {"bindingArtifactSpelledSHA256", readsAs(bindingOf(kRootOnlyArtifactSha, std::nullopt)),
         replaced(kRootOnlyBindingJson, "\"artifactSha256\"", "\"artifactSHA256\""), "refused"},
        {"bindingCheckoutSpelledID", readsAs(bindingOf(kRootOnlyArtifactSha, std::nullopt)),
         replaced(kRootOnlyBindingJson, "\"checkoutId\"", "\"checkoutID\""), "refused"},
        {"bindingCommitSpelledID", readsAs(bindingOf(kRootOnlyArtifactSha, std::nullopt)),
         replaced(kRootOnlyBindingJson, "\"sourceSemanticCommitId\"", "\"sourceSemanticCommitID\""), "refused"},
        {"bindingRouteAsViewReceiptNamesIt", readsAs(bindingOf(kRootOnlyArtifactSha, std::nullopt)),
         replaced(kRootOnlyBindingJson, "\"routeHash\"", "\"overlayRouteHash\""), "refused"},
        {"bindingOverlayNull", readsAs(bindingOf(kRootOnlyArtifactSha, std::nullopt)),
         replaced(kRootOnlyBindingJson, kOverlayJson, "null"), "refused"},
        // The overlay inside the binding is a stored checkpoint receipt: an
        // absent final event hash is left out there, never null.
        {"bindingOverlayFinalEventNull", readsAs(bindingOf(kRootOnlyArtifactSha, std::nullopt)),
         replaced(kRootOnlyBindingJson, R"("epoch":3,)", R"("epoch":3,"finalEventHash":null,)"), "noncanonical"},
        {"bindingOtherImplementation", readsAs(bindingOf(kRootOnlyArtifactSha, std::nullopt)),
         replaced(kRootOnlyBindingJson, "native-trusted", "legacy-trusted"), "noncanonical"},
        {"bindingWithoutRootIdentityKind", readsAs(bindingOf(kRootOnlyArtifactSha, std::nullopt)),
         replaced(kRootOnlyBindingJson, R"("rootIdentityKind":"canonical-authority-root",)", ""), "refused"},
    };
    // EXPECT_EQ lets the loop go on after a failure, so one run lists the failing rows together
    // with their names and texts.
    for (const auto& row : rows) {
        EXPECT_EQ(row.reader(row.json), row.expected) << row.name << "\n" << row.json;
    }
}

// Checks the encoded bytes and the digest separately. When both fail the encoding has changed;
// when only the digest fails, the hashing or the constant has.
TEST(ProductionParityCodingTest, DigestsAreTheSha256OfTheHandWrittenPreimages) {
    EXPECT_EQ(TrustedCanonical::encode(kDocsIdentity), kDocsIdentityJson);
    EXPECT_EQ(kDocsIdentity.digest(), kDocsID);
    // Leaves out version and purpose, so it also pins their defaults to 1 and kSemanticPurpose.
    // The extra parentheses keep the commas inside the braces from being taken as separators of
    // macro arguments.
    EXPECT_EQ((TrustedProductionSemanticNodeIdentity{.parentSemanticNodeID = "root",
                                                     .name = "docs",
                                                     .kind = TrustedNodeKind::directory}),
              kDocsIdentity);
    EXPECT_EQ(TrustedCanonical::encode(kRootIdentity), kRootIdentityJson);
    EXPECT_EQ(kRootIdentity.digest(), kRootCommitment);
    // The helper that takes two strings must give the same commitment as hashing the record, since
    // the binding stores this value next to the ID and version it was made from.
    EXPECT_EQ(TrustedProductionParity::actualRootIdentityCommitment(kRootID, kRootVersion), kRootCommitment);
    // Ties the two artifact digests to the hand-written receipts. The binding texts contain these
    // digests, so a stale constant fails here and not just in the evidence tests.
    EXPECT_EQ(TrustedCanonical::hash(kRootOnlyReceiptJson), kRootOnlyArtifactSha);
    EXPECT_EQ(TrustedCanonical::hash(kTreeReceiptJson), kTreeArtifactSha);
}

// With a single node there are no parents to follow, which leaves the fixed parts: the root's
// metadata becomes null, and its logical ID and version show up in the binding but not in the
// artifact.
TEST(ProductionParityEvidenceTest, RootOnlyViewGivesTheRootEntryAndANullParentView) {
    const auto evidence = TrustedProductionParity::evidence(mapOf({rootNode(kRootID, kRootVersion)}),
                                                            sourceOf(std::nullopt));
    EXPECT_EQ(evidence.artifact, kRootOnlyReceiptJson);
    EXPECT_EQ(evidence.binding, kRootOnlyBindingJson);
}

// The map's key order differs from the expected entry order, so equality with the hand-written
// text also proves the sorting. The binding text holds the SHA-256 of that artifact, which links
// the two results.
TEST(ProductionParityEvidenceTest, TreeGivesItsEntriesInSemanticOrderBoundToTheView) {
    const auto evidence = TrustedProductionParity::evidence(treeOf(kTreeA), sourceOf(kParentViewHash));
    EXPECT_EQ(evidence.artifact, kTreeReceiptJson);
    EXPECT_EQ(evidence.binding, kTreeBindingJson);
}

// Both calls get the same source, so a difference can come only from the logical IDs and the root
// version of the two trees.
TEST(ProductionParityEvidenceTest, SameNamesAndKindsUnderOtherLogicalIdentitiesGiveTheSameArtifact) {
    const auto a = TrustedProductionParity::evidence(treeOf(kTreeA), sourceOf(kParentViewHash));
    const auto b = TrustedProductionParity::evidence(treeOf(kTreeB), sourceOf(kParentViewHash));
    EXPECT_EQ(b.artifact, a.artifact);

    // The bindings differ in the root's identity alone.
    auto bindingB = TrustedCanonical::decode<TrustedProductionParityBinding>(b.binding);
    EXPECT_EQ(bindingB.actualRootLogicalID, kTreeB.root);
    EXPECT_EQ(bindingB.actualRootItemVersion, kTreeB.rootVersion);
    // printf '%s' '{"actualRootItemVersion":"8…8","actualRootLogicalId":"7…7","version":1}' | sha256sum
    EXPECT_EQ(bindingB.actualRootIdentityCommitment, "7e7695a9a3e48795a914abe7e3901e59b6a774c4335791f350b1e13924ffb4ff");
    // Puts the three root fields of the first tree into the second binding. If the bytes are then
    // equal, no other field differed, the artifact digest included.
    bindingB.actualRootLogicalID = kRootID;
    bindingB.actualRootItemVersion = kRootVersion;
    bindingB.actualRootIdentityCommitment = kRootCommitment;
    EXPECT_EQ(TrustedCanonical::encode(bindingB), a.binding);
}

// Works on the receipt directly, without a source or binding, and starts from kTreeB while
// expecting the values of kTreeReceipt. That is possible because logical IDs don't enter the
// receipt.
TEST(ProductionParityEvidenceTest, ContentSizesAndMetadataChangeOnlyTheirOwnFields) {
    NodeMap changed = treeOf(kTreeB);
    auto& file = changed.at(kTreeB.docsFile);
    file.size = 7;
    file.contentDigest = repeated('9');
    file.metadata = metadataOf(40, 0600, 50);
    changed.at(kTreeB.docs).metadata = metadataOf(30, 0700, 60);

    // Index 0 is docs and index 2 is docs/a.txt. The positions stay valid after the changes
    // because semantic IDs come from names, kinds and parents, so new sizes, digests or metadata
    // can't reorder the entries.
    TrustedProductionParityReceipt expected = kTreeReceipt;
    expected.nodes[0].metadata = metadataOf(30, 0700, 60);
    expected.nodes[2].size = 7;
    expected.nodes[2].contentDigest = repeated('9');
    expected.nodes[2].metadata = metadataOf(40, 0600, 50);
    EXPECT_EQ(TrustedProductionParity::receipt(changed, kTreeB.root), expected);
}

// The result maps logical IDs to semantic ones, so renaming docs keeps the keys and changes the
// values for docs and a.txt alone.
TEST(ProductionParityEvidenceTest, SemanticIdentitiesFollowTheChainOfNamesAndKinds) {
    struct Case {
        const char* name;
        NodeMap nodes;
        std::map<std::string, std::string> expected;
    };
    // The root has no key in the expected maps; a view with nothing but a root gives an empty map.
    const std::vector<Case> cases = {
        {"tree", treeOf(kTreeA),
         {{kTreeA.docs, kDocsID}, {kTreeA.docsFile, kDocsFileID}, {kTreeA.readme, kReadmeID}}},
        // Renaming the directory renames everything below it; its sibling keeps its identity.
        {"docsRenamedNotes", treeOf(kTreeA, "notes"),
         {{kTreeA.docs, kNotesID}, {kTreeA.docsFile, kNotesFileID}, {kTreeA.readme, kReadmeID}}},
        // The kind enters the identity: a file named like the directory is another entry.
        {"docsAsFile",
         mapOf({rootNode(kRootID, kRootVersion),
                fileNode(kTreeA.docs, kRootID, "docs", 1, kContentDigest, metadataOf(3, 0644, 0))}),
         {{kTreeA.docs, kDocsAsFileID}}},
        {"rootOnly", mapOf({rootNode(kRootID, kRootVersion)}), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TrustedProductionParity::semanticNodeIDs(c.nodes, kRootID), c.expected) << c.name;
    }
}

// The tree has 151 nodes: the root, 20 directories, 100 files and a chain of 30. The hex IDs start
// with '0' to 'f', and 'r' sorts after them, so a plain ascending sort already puts "root" at the
// end.
TEST(ProductionParityEvidenceTest, RootEntryComesLastAfterEveryHexIdentity) {
    // A wide and deep tree: directories d0…d19 at the top, each with files
    // f0…f4, and a chain of directories below d0.
    NodeMap nodes = mapOf({rootNode(kRootID, kRootVersion)});
    for (int d = 0; d < 20; ++d) {
        const std::string dir = "dir-" + std::to_string(d);
        nodes.emplace(dir, directoryNode(dir, kRootID, "d" + std::to_string(d), metadataOf(10 + d, 0755, d)));
        for (int f = 0; f < 5; ++f) {
            // The logical IDs are ordinary words here, so the 64 hex digits checked below must
            // come from hashing. The file names f0 to f4 repeat in each directory, and their
            // semantic IDs differ only through the parent.
            const std::string id = dir + "-file-" + std::to_string(f);
            nodes.emplace(id, fileNode(id, dir, "f" + std::to_string(f), f, kContentDigest, metadataOf(100, 0644, f)));
        }
    }
    // The 30 directories below d0 are all called "c", so the depth alone keeps their IDs apart.
    // The keys "chain-…" sort before "dir-0", and "chain-10" before "chain-2", so nodes turn up in
    // the map ahead of their parents.
    std::string parent = "dir-0";
    for (int depth = 0; depth < 30; ++depth) {
        const std::string id = "chain-" + std::to_string(depth);
        nodes.emplace(id, directoryNode(id, parent, "c", metadataOf(200 + depth, 0755, depth)));
        parent = id;
    }
    const auto receipt = TrustedProductionParity::receipt(nodes, kRootID);
    // An ASSERT, because back() on an empty list is undefined. Equal counts also show that no node
    // was lost or added.
    ASSERT_EQ(receipt.nodes.size(), nodes.size());
    EXPECT_EQ(receipt.nodes.back(), TrustedProductionParityNode::rootEntry());
    EXPECT_TRUE(std::is_sorted(receipt.nodes.begin(), receipt.nodes.end(),
                               [](const auto& a, const auto& b) { return a.semanticNodeID < b.semanticNodeID; }));
    // Leaves out the last entry, whose ID isn't hex. The list is known to be sorted, so unequal
    // neighbours prove that no ID occurs twice. Writing i + 1 < size avoids the wrap that size - 1
    // would have for an empty list.
    for (std::size_t i = 0; i + 1 < receipt.nodes.size(); ++i) {
        const auto& id = receipt.nodes[i].semanticNodeID;
        EXPECT_EQ(id.size(), 64u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        EXPECT_NE(id, receipt.nodes[i + 1].semanticNodeID);
    }
}

// The messages separate the stages: first the single unnamed root directory, then the parents of
// the other nodes, then the walk up towards the root, which finds missing ancestors and cycles.
TEST(ProductionParityEvidenceTest, NodesThatAreNotOneTreeAreRefused) {
    const auto root = rootNode(kRootID, kRootVersion);
    const auto meta = metadataOf(3, 0755, 0);
    // Copies of a valid root with one property changed, so the case fails for that property and no
    // other.
    auto fileRoot = root;
    fileRoot.kind = TrustedNodeKind::file;
    auto namedRoot = root;
    namedRoot.name = "top";
    struct Case {
        const char* name;
        NodeMap nodes;
        std::string expected;
    };
    // A second unnamed parentless directory makes the root ambiguous and is a root error. A
    // parentless node called "x" is no candidate for the root, so the root is found and the
    // complaint is about the missing parent. In "cycleAboveATree", the file "a" isn't on the cycle
    // itself, but its walk upwards enters the loop of "b" and "c".
    const std::vector<Case> cases = {
        {"noNodes", {}, R"(corruptStore("parity projection root"))"},
        {"twoRoots", mapOf({root, rootNode(repeated('2'), kRootVersion)}), R"(corruptStore("parity projection root"))"},
        {"rootIsAFile", mapOf({fileRoot}), R"(corruptStore("parity projection root"))"},
        {"rootHasAName", mapOf({namedRoot}), R"(corruptStore("parity projection root"))"},
        {"secondParentlessNode", mapOf({root, directoryNode("x", "", "x", meta)}),
         R"(corruptStore("parity projection parent"))"},
        {"parentNotInTheView", mapOf({root, directoryNode("a", "missing", "a", meta)}),
         R"(corruptStore("parity topology parent"))"},
        // "a" is taken before the parentless "b" it hangs from.
        {"ancestorWithoutParent", mapOf({root, directoryNode("a", "b", "a", meta), directoryNode("b", "", "b", meta)}),
         R"(corruptStore("parity topology parent"))"},
        {"ownParent", mapOf({root, directoryNode("a", "a", "a", meta)}), R"(corruptStore("parity topology cycle"))"},
        {"twoNodeCycle", mapOf({root, directoryNode("a", "b", "a", meta), directoryNode("b", "a", "b", meta)}),
         R"(corruptStore("parity topology cycle"))"},
        {"cycleAboveATree",
         mapOf({root, fileNode("a", "b", "a", 0, std::nullopt, meta), directoryNode("b", "c", "b", meta),
                directoryNode("c", "b", "c", meta)}),
         R"(corruptStore("parity topology cycle"))"},
    };
    // Copies each case, because the table is const and the loop below edits the nodes.
    for (auto c : cases) {
        // A parentless node is written with an empty parent above for brevity.
        for (auto& [id, node] : c.nodes) {
            // Comparing an optional with a string is false when the optional is empty, so the real
            // root, which has no parent, is left alone and just the shorthand nodes are changed.
            if (node.parentLogicalID == std::string()) {
                node.parentLogicalID.reset();
            }
        }
        EXPECT_EQ(outcomeOf([&] { TrustedProductionParity::evidence(c.nodes, sourceOf(std::nullopt)); }), c.expected)
            << c.name;
    }
}

}  // namespace trusted_production_parity_tests
}  // namespace orvel::trusted_core
