// How the write assembly records are coded: hand-written canonical records
// round-trip and their near misses are refused, their digests are the SHA-256
// of the hand-written preimages, chunk files are named by their index, and
// the encoded sizes of chunk and state files are the lengths the encoder
// writes.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedWriteAssemblyRecords.hpp"
#include "OrvelTrustedCoreTests/CanonicalRecordRows.hpp"
#include "OrvelTrustedCoreTests/TrustedWriteAssemblyRecords/TrustedWriteAssemblyRecordsTesting.hpp"

namespace orvel::trusted_core {
namespace trusted_write_assembly_records_tests {

using testing::Reader;
using testing::readsAs;
using testing::replaced;

// Fixes the stored form of the write assembly records byte for byte. Hand-written JSON is read
// through a reader that knows the expected value, digests are compared with constants, and the
// size functions are compared with the length of real encoder output. Key spelling, key order,
// number form and escaping therefore cannot drift unnoticed. A changed key shows up both as a
// failed round trip and as a changed digest, and since an assembly ID is itself the digest of a
// locator, it would change the IDs too. The tables are independent of each other and work on
// copies of shared constants.
struct Row {
    const char* name;
    // Carries the value the JSON should decode to, so a row can tell a failed read from a
    // successful read of something else.
    Reader reader;
    std::string json;
    // In these rows, "refused" marks a required key that is missing or a value of the wrong kind,
    // "noncanonical" marks JSON that can be read but is not what the encoder would write, and
    // "other value" marks a well-formed record that differs from the expected one, such as version
    // 2 of the locator.
    const char* expected;
};

TEST(WriteAssemblyRecordCodingTest, HandWrittenCanonicalRecordsRoundTripAndNearMissesAreRefused) {
    // Assembled from the same identity text whose digest is the state hash, so the sealed record
    // and the bare identity cannot disagree in this test.
    const std::string stateJson = R"({"identity":)" + kAfterHelloJson + R"(,"stateHash":")" + kAfterHelloHash + R"("})";
    const TrustedWriteAssemblyState state{afterHello(), kAfterHelloHash};
    // The same misspelling has two outcomes. A required key such as logicalID goes missing and the
    // record is refused; an optional key such as openID merely counts as absent, and the unknown
    // key left over makes the text noncanonical. An explicit null for an optional field is
    // noncanonical too, because absent fields are left out. The spelling differs between records:
    // the state has logicalID but mutationId, the request has logicalId. Making them uniform would
    // break stored records and their digests.
    const std::vector<Row> rows = {
        {"locator", readsAs(kLocator), kLocatorJson, "ok"},
        {"locatorCheckoutSpelledID", readsAs(kLocator), replaced(kLocatorJson, "checkoutId", "checkoutID"), "refused"},
        {"locatorMutationSpelledID", readsAs(kLocator), replaced(kLocatorJson, "mutationId", "mutationID"), "refused"},
        {"locatorVersionTwo", readsAs(kLocator), replaced(kLocatorJson, R"("version":1)", R"("version":2)"),
         "other value"},

        {"initialState", readsAs(kInitial), kInitialJson, "ok"},
        {"stateAfterHello", readsAs(afterHello()), kAfterHelloJson, "ok"},
        {"ownerlessStateLeavesOutAllFourOwnerKeys",
         readsAs(TrustedWriteAssemblyStateIdentity::initial("c1", kAssemblyID, ownerlessChunk())), kOwnerlessJson,
         "ok"},
        {"stateOwnerMountNull", readsAs(kInitial),
         replaced(kOwnerlessJson, R"("nextChunkIndex":0,)", R"("nextChunkIndex":0,"ownerMountID":null,)"),
         "noncanonical"},
        {"stateOpenNull", readsAs(kInitial), replaced(kInitialJson, R"("openID":"o1")", R"("openID":null)"),
         "noncanonical"},
        {"stateOwnerMountSpelledId", readsAs(kInitial), replaced(kInitialJson, "ownerMountID", "ownerMountId"),
         "noncanonical"},
        {"stateOwnerLeaseSpelledId", readsAs(kInitial), replaced(kInitialJson, "ownerLeaseID", "ownerLeaseId"),
         "noncanonical"},
        {"stateOpenSpelledId", readsAs(kInitial), replaced(kInitialJson, "openID", "openId"), "noncanonical"},
        {"stateLogicalSpelledId", readsAs(kInitial), replaced(kInitialJson, "logicalID", "logicalId"), "refused"},
        {"stateHandleSpelledId", readsAs(kInitial), replaced(kInitialJson, "handleID", "handleId"), "refused"},
        {"stateAssemblySpelledID", readsAs(kInitial), replaced(kInitialJson, "assemblyId", "assemblyID"), "refused"},
        {"stateCheckoutSpelledID", readsAs(kInitial), replaced(kInitialJson, "checkoutId", "checkoutID"), "refused"},
        {"stateMutationSpelledID", readsAs(kInitial), replaced(kInitialJson, "mutationId", "mutationID"), "refused"},
        {"stateViewGenerationSpelledId", readsAs(kInitial), replaced(kInitialJson, "generationID", "generationId"),
         "refused"},
        {"stateDigestsNotText", readsAs(kInitial),
         replaced(kInitialJson, R"("chunkDigests":[])", R"("chunkDigests":[1])"), "refused"},
        {"stateDigestsMissing", readsAs(kInitial), replaced(kInitialJson, R"("chunkDigests":[],)", ""), "refused"},
        {"stateNegativeInode", readsAs(kInitial), replaced(kInitialJson, R"("inode":7)", R"("inode":-7)"), "refused"},
        {"stateNegativeStartOffset", readsAs(kInitial),
         replaced(kInitialJson, R"("startOffset":4096)", R"("startOffset":-1)"), "refused"},

        {"state", readsAs(state), stateJson, "ok"},
        {"stateHashMissing", readsAs(state), replaced(stateJson, "stateHash", "statehash"), "refused"},
        {"stateIdentityNull", readsAs(state), R"({"identity":null,"stateHash":")" + kAfterHelloHash + R"("})",
         "refused"},

        {"helloChunkFile", readsAs(kHelloFile), kHelloFileJson, "ok"},
        {"zeroByteChunkFileCarriesAnEmptyString", readsAs(kEmptyFile), kEmptyFileJson, "ok"},
        {"slashChunkFile", readsAs(kSlashFile), kSlashFileJson, "ok"},
        {"chunkFileSlashesEscaped", readsAs(kSlashFile), replaced(kSlashFileJson, "////", R"(\/\/\/\/)"),
         "noncanonical"},
        {"chunkFileBytesUnpadded", readsAs(kHelloFile), replaced(kHelloFileJson, "aGVsbG8=", "aGVsbG8"), "refused"},
        {"chunkFileBytesUrlAlphabet", readsAs(kSlashFile), replaced(kSlashFileJson, "////", "____"), "refused"},
        {"chunkFileBytesNull", readsAs(kEmptyFile), replaced(kEmptyFileJson, R"("bytes":"")", R"("bytes":null)"),
         "refused"},
        {"chunkFileDigestMissing", readsAs(kHelloFile),
         replaced(kHelloFileJson, R"("chunkDigest":")" + kHelloDigest + R"(",)", ""), "refused"},
        {"chunkFileFinalAsNumber", readsAs(kHelloFile),
         replaced(kHelloFileJson, R"("finalChunk":true)", R"("finalChunk":1)"), "refused"},
        {"chunkFileNegativeOffset", readsAs(kHelloFile),
         replaced(kHelloFileJson, R"("offset":4096)", R"("offset":-4096)"), "refused"},

        {"owner", readsAs(kOwner), R"({"leaseID":"lease-1","mountID":"mount-1"})", "ok"},
        {"ownerOfEveryLease", readsAs(kMountOwner), R"({"mountID":"mount-1"})", "ok"},
        {"ownerLeaseNull", readsAs(kMountOwner), R"({"leaseID":null,"mountID":"mount-1"})", "noncanonical"},
        {"ownerLeaseSpelledId", readsAs(kMountOwner), R"({"leaseId":"lease-1","mountID":"mount-1"})", "noncanonical"},
        {"ownerMountSpelledId", readsAs(kMountOwner), R"({"mountId":"mount-1"})", "refused"},

        {"assembledWrite", readsAs(kAssembledWrite), kAssembledWriteJson, "ok"},
        {"truncate", readsAs(kTruncate), kTruncateJson, "ok"},
        {"requestAssemblyNull", readsAs(kTruncate),
         replaced(kTruncateJson, R"({"expectedItemVersion")", R"({"assemblyId":null,"expectedItemVersion")"),
         "noncanonical"},
        {"requestAssemblySpelledID", readsAs(kTruncate),
         replaced(kTruncateJson, R"({"expectedItemVersion")", R"({"assemblyID":"x","expectedItemVersion")"),
         "noncanonical"},
        {"requestLogicalSpelledID", readsAs(kTruncate), replaced(kTruncateJson, "logicalId", "logicalID"), "refused"},
        {"requestRequestSpelledID", readsAs(kTruncate), replaced(kTruncateJson, "requestId", "requestID"), "refused"},
        {"requestMetadataMissing", readsAs(kTruncate),
         replaced(kTruncateJson, R"("metadata":)" + kMetadataJson + ",", ""), "refused"},
        {"requestVersionOne", readsAs(kTruncate), replaced(kTruncateJson, R"("version":2)", R"("version":1)"),
         "other value"},
    };
    for (const auto& row : rows) {
        // The JSON is printed with the name because most rows derive it by replacement, and the
        // resulting text is not visible in the table.
        EXPECT_EQ(row.reader(row.json), row.expected) << row.name << "\n" << row.json;
    }
}

// Comparing with constants catches a change that a round trip would miss: if encoder and decoder
// changed together, records would still read back, but digests already stored would no longer
// match.
TEST(WriteAssemblyRecordCodingTest, DigestsAreTheSha256OfTheHandWrittenPreimages) {
    struct DigestRow {
        const char* name;
        std::string computed;
        std::string expected;
    };
    // The locator digest and the assembly ID share one constant, because the ID is the digest of
    // the locator record. Likewise, sealing a state stores exactly the digest of its identity.
    const std::vector<DigestRow> rows = {
        {"assemblyID", TrustedWriteAssemblyLocator::assemblyID("c1", kRecovery, "m1"), kAssemblyID},
        {"locatorDigest", kLocator.digest(), kAssemblyID},
        {"assemblyIDOfAnotherCheckout", TrustedWriteAssemblyLocator::assemblyID("c2", kRecovery, "m1"),
         kOtherCheckoutAssemblyID},
        {"initialStateHash", kInitial.digest(), kInitialHash},
        {"sealedInitialState", TrustedWriteAssemblyState::sealing(kInitial).stateHash, kInitialHash},
        {"stateHashAfterHello", afterHello().digest(), kAfterHelloHash},
        {"ownerlessStateHash", TrustedWriteAssemblyStateIdentity::initial("c1", kAssemblyID, ownerlessChunk()).digest(),
         kOwnerlessHash},
        {"assembledWriteRequestHash", kAssembledWrite.digest(), kAssembledWriteHash},
        {"truncateRequestHash", kTruncate.digest(), kTruncateHash},
        {"chunkDigestOfHello", TrustedWriteAssemblyPersistedChunk::of(helloChunk()).chunkDigest, kHelloDigest},
        {"chunkDigestOfNothing",
         TrustedWriteAssemblyPersistedChunk::of([] {
             // Clearing only the bytes leaves a chunk that acceptance would refuse, since its
             // total is not zero. That does no harm here: the persisted chunk is built without
             // that check, and its digest covers just the bytes.
             Chunk chunk = helloChunk();
             chunk.bytes.clear();
             return chunk;
         }())
             .chunkDigest,
         kEmptyDigest},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.computed, row.expected) << row.name;
    }
    // A near-miss key of the request gives another digest.
    EXPECT_NE(TrustedCanonical::hash(replaced(kTruncateJson, "logicalId", "logicalID")), kTruncateHash);
    // The key names are part of the hashed text, so respelling one gives another assembly ID even
    // though the values stay the same.
    EXPECT_NE(TrustedCanonical::hash(replaced(kLocatorJson, "mutationId", "mutationID")), kAssemblyID);
}

TEST(WriteAssemblyRecordCodingTest, ChunkFilesAreNamedByTheirIndexInSixteenLowercaseHexDigits) {
    // The fixed width makes names sort in index order. For example, 99999 is 1869f in hexadecimal
    // and gets eleven leading zeros. The largest signed index fills the sixteen digits without
    // padding.
    const std::vector<std::pair<std::int64_t, std::string>> rows = {
        {0, "chunk-0000000000000000.json"},
        {10, "chunk-000000000000000a.json"},
        {255, "chunk-00000000000000ff.json"},
        {99999, "chunk-000000000001869f.json"},
        {std::numeric_limits<std::int64_t>::max(), "chunk-7fffffffffffffff.json"},
    };
    for (const auto& [index, name] : rows) {
        EXPECT_EQ(TrustedWriteAssemblyPersistedChunk::fileName(index), name) << index;
    }
}

// The size is worked out from the fields and the byte count alone, without the bytes or the
// digest. It can match only because the digest has a fixed length and Base64 text needs no
// escapes.
TEST(WriteAssemblyRecordCodingTest, EncodedSizeIsTheLengthOfTheCanonicalChunkFile) {
    const auto intMax = std::numeric_limits<std::int64_t>::max();
    const auto intMin = std::numeric_limits<std::int64_t>::min();
    // Counts of 1, 2 and 4 bytes cover both kinds of padding and the step to a second group: they
    // encode to 4, 4 and 8 characters. The negative numbers are not valid in a chunk, but they
    // check that the minus sign is counted, and -10 and 10 sit where a second digit begins. The
    // digests need not belong to the bytes, since encoding does not verify them.
    const std::vector<TrustedWriteAssemblyPersistedChunk> rows = {
        kHelloFile,
        kEmptyFile,
        kSlashFile,
        {1, 0, 0, 1, {1}, false, kEmptyDigest},
        {1, 0, 0, 2, {1, 2}, false, kEmptyDigest},
        {1, 0, 0, 4, {1, 2, 3, 4}, false, kEmptyDigest},
        {1, intMax, std::numeric_limits<std::uint64_t>::max(), intMax, kHello, false, kEmptyDigest},
        {-1, intMin, 9, intMin, kHello, true, kEmptyDigest},
        {0, -10, 10, -1, Bytes(1000, 7), true, kEmptyDigest},
    };
    for (const auto& chunk : rows) {
        // The real encoder output is the reference, so a new or renamed field in the file fails
        // here until the size calculation follows.
        const std::string file = TrustedCanonical::encode(chunk);
        EXPECT_EQ(
            TrustedWriteAssemblyPersistedChunk::encodedSize(chunk.version, chunk.chunkIndex, chunk.offset,
                                                            chunk.totalBytes, chunk.bytes.size(), chunk.finalChunk),
            file.size())
            << file.substr(0, 200);
    }
}

// The measured length of a state file is exactly what the encoder writes,
// for every shape a state can take: owned or ownerless, with or without an
// open ID, strings that need escapes or are not ASCII, numbers at their
// extremes and any number of digests.
TEST(WriteAssemblyRecordCodingTest, EncodedSizeIsTheLengthOfTheCanonicalStateFile) {
    struct StateCase {
        const char* name;
        std::function<void(TrustedWriteAssemblyStateIdentity&)> change;
        // Used when a row gives no hash of its own. It does not match a changed identity, which is
        // fine because neither measuring nor encoding verifies it.
        std::string stateHash = kInitialHash;
    };
    // Many of these states could never be valid. The measurement has to agree with the encoder
    // before any rule is applied, so the rows aim at text length and not at meaning. Digests and
    // the state hash are measured as ordinary strings: they may be empty or need escapes, unlike
    // the chunk digest, whose length is taken as fixed.
    const std::vector<StateCase> rows = {
        {"initial", [](auto&) {}},
        {"after hello", [](auto& s) { s = afterHello(); }},
        {"ownerless",
         [](auto& s) { s = TrustedWriteAssemblyStateIdentity::initial("c1", kAssemblyID, ownerlessChunk()); }},
        {"escaped strings",
         [](auto& s) {
             // Four characters, of which the quote and the backslash each need an escape, so six
             // are written between the quotes.
             s.mutationID = R"(m"1\)";
             // The slash is written as it is, in line with the chunk file rows where escaped
             // slashes are noncanonical.
             s.handleID = "a/b";
             // Three characters in five UTF-8 bytes, so counting characters and counting bytes
             // give different results.
             s.logicalID = "\xc3\xa9t\xc3\xa9";
             s.openID = "tab\there";
             s.checkoutID = "del\x7f";
             s.view.routeHash = "\x01";
         }},
        {"extreme numbers",
         [](auto& s) {
             // The sign takes a character of its own. The row mixes signed and unsigned extremes:
             // the largest unsigned inode has 20 digits, and the smallest signed total has 19
             // digits and a minus sign.
             s.version = -1;
             s.inode = std::numeric_limits<std::uint64_t>::max();
             s.startOffset = 0;
             s.totalBytes = std::numeric_limits<std::int64_t>::min();
             s.nextChunkIndex = std::numeric_limits<std::int64_t>::max();
             s.coveredBytes = -5;
             s.createdAtMilliseconds = std::numeric_limits<std::int64_t>::min();
             // Zero is present, not absent: the key and its single digit must be counted, unlike
             // an expiry that is not set.
             s.expiresAtMilliseconds = 0;
         }},
        {"one digest", [](auto& s) { s.chunkDigests = {kHelloDigest}; }},
        {"odd digests", [](auto& s) { s.chunkDigests = {"", R"(")", kEmptyDigest}; }},
        {"1000 digests", [](auto& s) { s.chunkDigests.assign(1000, kHelloDigest); }},
        {"empty hash", [](auto&) {}, ""},
        {"escaped hash", [](auto&) {}, "\n\\"},
    };
    for (const auto& row : rows) {
        // A copy for each row, because the change edits it in place and the shared constant must
        // stay as it is for other tests.
        auto identity = kInitial;
        row.change(identity);
        // Put together directly instead of by sealing, which would compute the hash and so make
        // the rows with an empty or escaped hash impossible.
        const TrustedWriteAssemblyState state{identity, row.stateHash};
        EXPECT_EQ(TrustedWriteAssemblyState::encodedSize(identity, row.stateHash),
                  TrustedCanonical::encode(state).size())
            << row.name;
    }
}

}  // namespace trusted_write_assembly_records_tests
}  // namespace orvel::trusted_core
