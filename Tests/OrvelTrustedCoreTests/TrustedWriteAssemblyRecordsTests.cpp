/*
 * Follows a write that is staged in chunks through its records: canonical JSON and digests,
 * acceptance of a chunk, checks of stored files, the place of a chunk in an assembly and the
 * contents of a whole directory. One five-byte write supplies the samples; tests copy it, change a
 * field and compare the outcome as text. The expected JSON and main digests are written by hand,
 * so an encoder that drifts cannot confirm itself. In the placement tests a chunk is accepted,
 * placed, turned into a file record, appended to the state and sealed, in that order. Limits are
 * tested on both sides.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "CanonicalRecordRows.hpp"
#include "CoreTestHelpers.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCore/TrustedWriteAssemblyRecords.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::trusted_core {
namespace trusted_write_assembly_records_tests {

using internal::ChunkedContentMutationRequestIdentity;
using internal::TrustedWriteAssemblyChunkPlacement;
using internal::TrustedWriteAssemblyLocator;
using internal::TrustedWriteAssemblyPersistedChunk;
using internal::TrustedWriteAssemblyState;
using internal::TrustedWriteAssemblyStateIdentity;
using testing::outcomeOf;
using Chunk = TrustedProjectionWriteAssemblyChunk;

using testing::Reader;
using testing::readsAs;
using testing::replaced;

// Sixty-four equal lower-case hex digits have the form of a SHA-256 hash without being the hash of
// something known. Different digits per field make a mix-up between recovery, scope and base
// visible.
const std::string kRecovery(64, 'a');
const std::string kScope(64, 'b');
const std::string kBase(64, 'e');
const TrustedProjectionViewCoordinate kView{std::string(64, '1'), std::string(64, '2'), std::string(64, '3')};
// Keys appear in sorted order, so the generation comes first although the record is built with the
// view hash first. Nested objects follow the same canonical rule as the outer ones.
const std::string kViewJson = R"({"generationID":")" + std::string(64, '2') + R"(","routeHash":")" +
                              std::string(64, '3') + R"(","viewHash":")" + std::string(64, '1') + R"("})";
const Bytes kHello{'h', 'e', 'l', 'l', 'o'};

// SHA-256 of the exact bytes, computed apart from this code (sha256sum).
const std::string kHelloDigest = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Of kLocatorJson, and of the same locator in checkout "c2".
const std::string kAssemblyID = "7ef3a6352a7bcb84eb2ad3630aa087f1b543818c69d2a92fb94768da0990b8d4";
const std::string kOtherCheckoutAssemblyID = "86a47b85aa670a4f2279921a0ad1a035156e85bd0e90603c520d2f54e7bd81e9";
// Of kInitialJson, kAfterHelloJson and kOwnerlessJson.
const std::string kInitialHash = "d036dbe914d5d44e270e45c07753cd81535dfe6525ffe5c425fb034f57ae4bca";
const std::string kAfterHelloHash = "6131119dd67356c7e15027560f53e4feee858ce0933be6f6f83c69cf6c0041eb";
const std::string kOwnerlessHash = "c0436c722d81e63e9f6b783d3729c7fb79b87363f1eb72e2c647538981465118";
// Of kAssembledWriteJson and kTruncateJson.
const std::string kAssembledWriteHash = "cc0946c09a300d013adaa23a3e8295d5d9a5b53352c8b3b16dc424c8b7153400";
const std::string kTruncateHash = "c17c0168e2c0f89b4b18e64e7cc0fef5a44a7d9824db52ae4c65e2224de673a0";

// An owned five-byte write at file offset 4096, in one chunk.
Chunk helloChunk() {
    // The positional values run from the two hashes through owner, times, view and names to offset
    // 4096, total 5, index 0, the bytes and the final flag. Inserting a field in the record shifts
    // the values here.
    return Chunk{kRecovery, kScope, "mount-1", "lease-1", 1000, 2000, kView, "m1",   "L1",
                 "h1",      "o1",   7,         kBase,     4096, 5,    0,     kHello, true};
}

Chunk ownerlessChunk() {
    // Starts from the owned chunk and clears mount, lease, both times and the open ID. Accepting
    // such a chunk fails for its missing owner, yet a state can be made from it, which lets the
    // tests cover stored states that have no owner.
    Chunk chunk = helloChunk();
    chunk.ownerMountID.reset();
    chunk.ownerLeaseID.reset();
    chunk.createdAtMilliseconds.reset();
    chunk.expiresAtMilliseconds.reset();
    chunk.openID.reset();
    return chunk;
}

// The assembly ID is the SHA-256 of exactly this text. A different key spelling, another key order
// or a single space would name another assembly.
const std::string kLocatorJson =
    R"({"checkoutId":"c1","mutationId":"m1","recoveryIdentityHash":")" + kRecovery + R"(","version":1})";
const TrustedWriteAssemblyLocator kLocator{1, "c1", kRecovery, "m1"};

// Puts together the JSON of an owned state around the three values that change with progress. The
// digests argument is inserted as it stands, so callers pass a complete array such as "[]". The
// spelling of the keys, some ending in "Id" and some in "ID", has to be kept byte for byte.
std::string stateIdentityJson(const std::string& digests, int covered, int next) {
    return R"({"assemblyId":")" + kAssemblyID + R"(","baseItemVersion":")" + kBase +
           R"(","checkoutId":"c1","chunkDigests":)" + digests + R"(,"coveredBytes":)" + std::to_string(covered) +
           R"(,"createdAtMilliseconds":1000,"expiresAtMilliseconds":2000,"handleID":"h1","inode":7,"logicalID":"L1",)"
           R"("mutationId":"m1","nextChunkIndex":)" +
           std::to_string(next) +
           R"(,"openID":"o1","ownerLeaseID":"lease-1","ownerMountID":"mount-1",)"
           R"("recoveryIdentityHash":")" +
           kRecovery + R"(","scopeBindingHash":")" + kScope +
           R"(","startOffset":4096,"totalBytes":5,"version":1,"view":)" + kViewJson + "}";
}
const std::string kInitialJson = stateIdentityJson("[]", 0, 0);
const std::string kAfterHelloJson = stateIdentityJson(R"([")" + kHelloDigest + R"("])", 5, 1);
// Lacks the keys for mount, lease, both times and open ID. Absence is expressed by leaving a key
// out, so this text and one with null values are different records to the reader.
const std::string kOwnerlessJson = R"({"assemblyId":")" + kAssemblyID + R"(","baseItemVersion":")" + kBase +
                                   R"(","checkoutId":"c1","chunkDigests":[],"coveredBytes":0,"handleID":"h1",)"
                                   R"("inode":7,"logicalID":"L1","mutationId":"m1","nextChunkIndex":0,)"
                                   R"("recoveryIdentityHash":")" +
                                   kRecovery + R"(","scopeBindingHash":")" + kScope +
                                   R"(","startOffset":4096,"totalBytes":5,"version":1,"view":)" + kViewJson + "}";

// Built from the sample chunk at start-up, which in turn reads the constants above. Constants of
// one source file are initialized from top to bottom, so this has to stay below them.
const TrustedWriteAssemblyStateIdentity kInitial =
    TrustedWriteAssemblyStateIdentity::initial("c1", kAssemblyID, helloChunk());

// Sets by hand what appending the sample chunk would give: one digest, 5 covered bytes and next
// index 1. The digest tests compare its hash with a fixed value, so the result does not rest on
// the append code.
TrustedWriteAssemblyStateIdentity afterHello() {
    auto identity = kInitial;
    identity.chunkDigests = {kHelloDigest};
    identity.coveredBytes = 5;
    identity.nextChunkIndex = 1;
    return identity;
}

// Field order is version, index, offset, total, bytes, final flag, digest. The bytes are stored as
// Base64: five bytes need eight characters, the last of which is padding.
const TrustedWriteAssemblyPersistedChunk kHelloFile{1, 0, 4096, 5, kHello, true, kHelloDigest};
const std::string kHelloFileJson = R"({"bytes":"aGVsbG8=","chunkDigest":")" + kHelloDigest +
                                   R"(","chunkIndex":0,"finalChunk":true,"offset":4096,"totalBytes":5,"version":1})";
// Its offset is 0, unlike the 4096 of the other sample, and the zero-length write test compares
// its encoding with this same text.
const TrustedWriteAssemblyPersistedChunk kEmptyFile{1, 0, 0, 0, {}, true, kEmptyDigest};
const std::string kEmptyFileJson = R"({"bytes":"","chunkDigest":")" + kEmptyDigest +
                                   R"(","chunkIndex":0,"finalChunk":true,"offset":0,"totalBytes":0,"version":1})";
// Three bytes 0xff are "////" in Base64: the slashes show the canonical form.
const TrustedWriteAssemblyPersistedChunk kSlashFile{1, 2, 8, 11, {0xff, 0xff, 0xff}, true, std::string(64, 'd')};
// The digest is a repeated letter and not the hash of the three bytes. That is enough for coding
// tests, because decoding does not recompute it; validating this record would.
const std::string kSlashFileJson = R"({"bytes":"////","chunkDigest":")" + std::string(64, 'd') +
                                   R"(","chunkIndex":2,"finalChunk":true,"offset":8,"totalBytes":11,"version":1})";

// Octal 0644 becomes 420 in the JSON, which has no octal numbers.
const TrustedNodeMetadata kMetadata{7, 0644, 1000, 2000};
const std::string kMetadataJson = R"({"createdMilliseconds":1000,"inode":7,"mode":420,"modifiedMilliseconds":2000})";
// Version 2 is the version of the request and is separate from version 1 of the assembly records.
// The target length 4101 is the end of the sample write, 4096 + 5, and the last hash names the
// state that was assembled.
const ChunkedContentMutationRequestIdentity kAssembledWrite{
    2, "r1", kView, "L1", kBase, "assembled-write", 4101, kAssemblyID, kAfterHelloHash, kMetadata};
const std::string kAssembledWriteJson = R"({"assemblyId":")" + kAssemblyID + R"(","assemblyStateHash":")" +
                                        kAfterHelloHash + R"(","expectedItemVersion":")" + kBase +
                                        R"(","logicalId":"L1","metadata":)" + kMetadataJson +
                                        R"(,"operation":"assembled-write","requestId":"r1","targetLength":4101,)"
                                        R"("version":2,"view":)" +
                                        kViewJson + "}";
// Both assembly fields are empty because a truncation needs no staged bytes. Its JSON omits the
// two keys, and a null or misspelled one is tested below as a near miss.
const ChunkedContentMutationRequestIdentity kTruncate{2,          "r2", kView,        "L1",         kBase,
                                                      "truncate", 0,    std::nullopt, std::nullopt, kMetadata};
const std::string kTruncateJson =
    R"({"expectedItemVersion":")" + kBase + R"(","logicalId":"L1","metadata":)" + kMetadataJson +
    R"(,"operation":"truncate","requestId":"r2","targetLength":0,"version":2,"view":)" + kViewJson + "}";

// One owner names a mount with one lease, the next a mount alone, which stands for every lease of
// that mount.
const TrustedProjectionWriteAssemblyOwner kOwner{"mount-1", "lease-1"};
const TrustedProjectionWriteAssemblyOwner kMountOwner{"mount-1", std::nullopt};

// A row pairs a reader, made for the record it should yield, with a JSON text and the expected
// verdict. The verdicts are "ok", "refused" when the text cannot be decoded, "noncanonical" when
// it decodes but is not the exact canonical text, and "other value" when it is canonical but
// yields a different record.
struct Row {
    const char* name;
    Reader reader;
    std::string json;
    const char* expected;
};

// Starts from texts that must read back as their record and then alters one detail at a time,
// since stored records are hashed as text and two spellings of one value would give two hashes.
TEST(WriteAssemblyRecordCodingTest, HandWrittenCanonicalRecordsRoundTripAndNearMissesAreRefused) {
    // The stored state wraps the identity and its hash in an outer object. The hash covers the
    // inner identity text alone, so it can be written into the same file.
    const std::string stateJson = R"({"identity":)" + kAfterHelloJson + R"(,"stateHash":")" + kAfterHelloHash + R"("})";
    const TrustedWriteAssemblyState state{afterHello(), kAfterHelloHash};
    // The same misspelling has two results, depending on the key. A required key under another
    // name is missing, so the record is refused. An optional one, such as the owner mount, just
    // reads as absent, and the stray key makes the text noncanonical. That verdict comes before
    // the comparison of values: the ownerless text with a null mount is read against an owned
    // state and is still reported as "noncanonical".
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
        // The JSON text is printed with the row name, because a failed verdict is hard to
        // understand without the altered text.
        EXPECT_EQ(row.reader(row.json), row.expected) << row.name << "\n" << row.json;
    }
}

// The hashes on the right were not made by the code under test. If a key, its order or a number
// format changed, the round trips could still agree with themselves, but these values would not.
TEST(WriteAssemblyRecordCodingTest, DigestsAreTheSha256OfTheHandWrittenPreimages) {
    struct DigestRow {
        const char* name;
        std::string computed;
        std::string expected;
    };
    // The assembly ID is tested both through the static function and as the digest of a locator,
    // which have to agree. Likewise sealing a state has to store the same hash that its digest
    // gives.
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
             // The chunk is emptied while its total stays 5, which acceptance would refuse. Making
             // the file record does not validate, so the digest of zero bytes can be read here
             // without a valid write around it.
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
    // The locator gets the same test as the request: changing the spelling of one key changes the
    // hash, so both spellings could not be in use side by side.
    EXPECT_NE(TrustedCanonical::hash(replaced(kLocatorJson, "mutationId", "mutationID")), kAssemblyID);
}

TEST(WriteAssemblyRecordCodingTest, ChunkFilesAreNamedByTheirIndexInSixteenLowercaseHexDigits) {
    // The index is padded to sixteen digits, wide enough for the largest signed 64-bit value, so
    // names sort in the same order as their chunks. For example 99999 is 1869f in hex and gets
    // eleven zeros in front.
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

// The size is worked out from the numbers and the byte count, without encoding or even passing the
// bytes. Acceptance depends on it being exact: a result one too small would let through a chunk
// whose file cannot be read back.
TEST(WriteAssemblyRecordCodingTest, EncodedSizeIsTheLengthOfTheCanonicalChunkFile) {
    const auto intMax = std::numeric_limits<std::int64_t>::max();
    const auto intMin = std::numeric_limits<std::int64_t>::min();
    // The byte counts cover the ways Base64 pads: 1 byte needs two padding characters, 2 bytes
    // need one and 3 bytes need none. Signs and digits count too, so the rows include negative
    // numbers and the largest and smallest values. The digests do not match the bytes, as only
    // their length matters here.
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
        const std::string file = TrustedCanonical::encode(chunk);
        // Version, index, offset, total, byte count and the final flag are all that can change the
        // length; the digest always contributes its 64 characters. "true" is one character shorter
        // than "false", which is why the flag is needed.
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
    // The hash is a column of its own because it is written next to the identity and may itself
    // need escapes in the last row.
    struct StateCase {
        const char* name;
        std::function<void(TrustedWriteAssemblyStateIdentity&)> change;
        std::string stateHash = kInitialHash;
    };
    const std::vector<StateCase> rows = {
        {"initial", [](auto&) {}},
        {"after hello", [](auto& s) { s = afterHello(); }},
        {"ownerless",
         [](auto& s) { s = TrustedWriteAssemblyStateIdentity::initial("c1", kAssemblyID, ownerlessChunk()); }},
        {"escaped strings",
         [](auto& s) {
             // A quote and a backslash each take two characters in JSON, so this four-character
             // string is written longer than it is. Measuring the raw length would come out too
             // short.
             s.mutationID = R"(m"1\)";
             s.handleID = "a/b";
             s.logicalID = "\xc3\xa9t\xc3\xa9";
             s.openID = "tab\there";
             s.checkoutID = "del\x7f";
             // JSON does not allow a bare control character in a string, so this single byte has
             // to be written as an escape. It sits in the nested view, which shows that inner
             // strings are measured by the same rule.
             s.view.routeHash = "\x01";
         }},
        {"extreme numbers",
         [](auto& s) {
             s.version = -1;
             // The largest unsigned and the smallest signed 64-bit number both take 20 characters,
             // the latter with its minus sign. Measuring must neither treat the inode as signed
             // nor negate the minimum, which has no positive counterpart.
             s.inode = std::numeric_limits<std::uint64_t>::max();
             s.startOffset = 0;
             s.totalBytes = std::numeric_limits<std::int64_t>::min();
             s.nextChunkIndex = std::numeric_limits<std::int64_t>::max();
             s.coveredBytes = -5;
             s.createdAtMilliseconds = std::numeric_limits<std::int64_t>::min();
             s.expiresAtMilliseconds = 0;
         }},
        {"one digest", [](auto& s) { s.chunkDigests = {kHelloDigest}; }},
        {"odd digests", [](auto& s) { s.chunkDigests = {"", R"(")", kEmptyDigest}; }},
        {"1000 digests", [](auto& s) { s.chunkDigests.assign(1000, kHelloDigest); }},
        {"empty hash", [](auto&) {}, ""},
        {"escaped hash", [](auto&) {}, "\n\\"},
    };
    for (const auto& row : rows) {
        auto identity = kInitial;
        // The changes may produce states that validation would reject. Both sides of the
        // comparison only write or measure, so the rule holds for any content and not just for
        // valid states.
        row.change(identity);
        const TrustedWriteAssemblyState state{identity, row.stateHash};
        EXPECT_EQ(TrustedWriteAssemblyState::encodedSize(identity, row.stateHash),
                  TrustedCanonical::encode(state).size())
            << row.name;
    }
}

// --- Acceptance of a chunk ----------------------------------------------------

constexpr std::int64_t kNow = 1500;
// No byte of a write may lie at or beyond this offset, and its end may not reach it either. Five
// bytes from 2^63 - 6 end at 2^63 - 1 and are accepted; from 2^63 - 5 they end at 2^63 exactly and
// are refused.
constexpr std::uint64_t kOffsetEnd = std::uint64_t{1} << 63;

// The change works on a fresh copy of the sample chunk, so a row states just how it differs from a
// chunk that is accepted.
struct AcceptanceCase {
    const char* name;
    std::function<void(Chunk&)> change;
    std::string expected;
};

// The current time is an argument, 1500 by default, which lies between the sample's creation at
// 1000 and its expiry at 2000. That keeps the lifetime rows independent of the real clock.
std::string acceptanceOf(const Chunk& chunk, std::int64_t now = kNow,
                         const TrustedViewStoreLimits& limits = TrustedViewStoreLimits::production()) {
    return outcomeOf([&] { chunk.validate(limits, now); });
}

// Callers see the first broken rule only, so the order of the checks is part of the behaviour.
// Moving a check in the validator can leave the single-fault rows green and still fail the rows
// with several faults at the end.
TEST(WriteAssemblyChunkAcceptanceTest, RulesAreCheckedInOrderWithTheirReasons) {
    // Upper-case letters are valid hex and the length is right, so this value fails for its case
    // alone. The next one has the right letters and is one character short.
    const std::string upper(64, 'A');
    const std::string shortHash(63, 'a');
    // Length limits come in pairs, the longest accepted and the first refused: 160 and 161
    // characters for mutation and open IDs, 128 and 129 for the logical ID. The chunk index may
    // reach 99999 and not 100000, because the production limit on overlay operations counts chunks
    // from zero.
    const std::vector<AcceptanceCase> cases = {
        {"accepted", [](Chunk&) {}, "ok"},
        {"ownerless", [](Chunk& c) { c = ownerlessChunk(); }, R"(invalidInput("write assembly owner"))"},
        {"recoveryUpperCase", [&](Chunk& c) { c.recoveryIdentityHash = upper; },
         R"(invalidInput("write recovery identity"))"},
        {"recoveryShort", [&](Chunk& c) { c.recoveryIdentityHash = shortHash; },
         R"(invalidInput("write recovery identity"))"},
        {"scopeShort", [&](Chunk& c) { c.scopeBindingHash = shortHash; }, R"(invalidInput("write scope binding"))"},
        {"viewHash", [&](Chunk& c) { c.view.viewHash = upper; }, R"(invalidInput("projection view hash"))"},
        {"viewGeneration", [&](Chunk& c) { c.view.generationID = ""; }, R"(invalidInput("projection generation id"))"},
        {"viewRoute", [&](Chunk& c) { c.view.routeHash = shortHash; }, R"(invalidInput("projection route hash"))"},
        {"mutationEmpty", [](Chunk& c) { c.mutationID = ""; }, R"(invalidInput("write mutation id"))"},
        {"mutation160", [](Chunk& c) { c.mutationID = std::string(160, 'm'); }, "ok"},
        {"mutation161", [](Chunk& c) { c.mutationID = std::string(161, 'm'); }, R"(invalidInput("write mutation id"))"},
        {"mutationTrailingSpace", [](Chunk& c) { c.mutationID = "m1 "; }, R"(invalidInput("write mutation id"))"},
        {"logical128", [](Chunk& c) { c.logicalID = std::string(128, 'l'); }, "ok"},
        {"logical129", [](Chunk& c) { c.logicalID = std::string(129, 'l'); }, R"(invalidInput("write logical id"))"},
        {"handle129", [](Chunk& c) { c.handleID = std::string(129, 'h'); }, R"(invalidInput("write handle id"))"},
        {"handleControl", [](Chunk& c) { c.handleID = "h\t1"; }, R"(invalidInput("write handle id"))"},
        {"open160", [](Chunk& c) { c.openID = std::string(160, 'o'); }, "ok"},
        {"open161", [](Chunk& c) { c.openID = std::string(161, 'o'); }, R"(invalidInput("write open id"))"},
        {"openEmpty", [](Chunk& c) { c.openID = ""; }, R"(invalidInput("write open id"))"},
        {"baseVersion", [&](Chunk& c) { c.baseItemVersion = upper; }, R"(invalidInput("write base version"))"},
        {"ownerMountWithoutLease",
         [](Chunk& c) {
             // Goes the other way round from the row below it: a single owner field is added to a
             // chunk without an owner, instead of one being taken from a complete owner. Either
             // way the set is incomplete and gets the same reason.
             c = ownerlessChunk();
             c.ownerMountID = "mount-1";
         },
         R"(invalidInput("write assembly owner"))"},
        {"ownerWithoutLease", [](Chunk& c) { c.ownerLeaseID.reset(); }, R"(invalidInput("write assembly owner"))"},
        {"ownerWithoutTimes",
         [](Chunk& c) {
             // An owner without times could never expire, so mount and lease are not enough by
             // themselves.
             c.createdAtMilliseconds.reset();
             c.expiresAtMilliseconds.reset();
         },
         R"(invalidInput("write assembly owner"))"},
        {"timesWithoutOwner",
         [](Chunk& c) {
             // The times remain without anyone they belong to. This is the reverse of the row
             // above and is refused with the same reason.
             c.ownerMountID.reset();
             c.ownerLeaseID.reset();
         },
         R"(invalidInput("write assembly owner"))"},
        {"ownerMount161", [](Chunk& c) { c.ownerMountID = std::string(161, 'x'); },
         R"(invalidInput("write owner mount"))"},
        {"ownerLeaseEmpty", [](Chunk& c) { c.ownerLeaseID = ""; }, R"(invalidInput("write owner lease"))"},
        {"createdNegative", [](Chunk& c) { c.createdAtMilliseconds = -1; },
         R"(invalidInput("write assembly lifetime"))"},
        {"createdZero", [](Chunk& c) { c.createdAtMilliseconds = 0; }, "ok"},
        {"expiresAtNow", [](Chunk& c) { c.expiresAtMilliseconds = kNow; },
         R"(invalidInput("write assembly lifetime"))"},
        {"expiresJustAfterNow", [](Chunk& c) { c.expiresAtMilliseconds = kNow + 1; }, "ok"},
        {"expiresAtCreation",
         [](Chunk& c) {
             // Both times are 2000, later than the current 1500, so the chunk has not expired.
             // What fails is that expiry must come strictly after creation. A creation time of
             // 1999 passes although it lies in the future, as it is compared with the expiry and
             // not with now.
             c.createdAtMilliseconds = 2000;
             c.expiresAtMilliseconds = 2000;
         },
         R"(invalidInput("write assembly lifetime"))"},
        {"createdAfterNowStillBeforeExpiry", [](Chunk& c) { c.createdAtMilliseconds = 1999; }, "ok"},
        {"lifetimeAtLimit", [](Chunk& c) { c.expiresAtMilliseconds = 1000 + 86400000; }, "ok"},
        {"lifetimeBeyondLimit", [](Chunk& c) { c.expiresAtMilliseconds = 1000 + 86400001; },
         R"(invalidInput("write assembly lifetime"))"},
        {"inodeZero", [](Chunk& c) { c.inode = 0; }, R"(invalidInput("write chunk"))"},
        {"indexNegative", [](Chunk& c) { c.chunkIndex = -1; }, R"(invalidInput("write chunk"))"},
        {"indexLastOverlayOperation", [](Chunk& c) { c.chunkIndex = 99999; }, "ok"},
        {"indexAtOverlayLimit", [](Chunk& c) { c.chunkIndex = 100000; }, R"(invalidInput("write chunk"))"},
        {"totalNegative", [](Chunk& c) { c.totalBytes = -1; }, R"(invalidInput("write chunk"))"},
        {"totalAtObjectLimit", [](Chunk& c) { c.totalBytes = 536870912; }, "ok"},
        {"totalBeyondObjectLimit", [](Chunk& c) { c.totalBytes = 536870913; }, R"(invalidInput("write chunk"))"},
        {"bytesBeyondReadLimit", [](Chunk& c) { c.bytes.assign(4194305, 0); }, R"(invalidInput("write chunk"))"},
        {"zeroLengthWrite",
         [](Chunk& c) {
             // A write of no bytes is legal as long as its total is 0 and its one chunk is final.
             // The two rows after it drop one of these conditions each and are refused.
             c.bytes.clear();
             c.totalBytes = 0;
         },
         "ok"},
        {"emptyBytesNotFinal",
         [](Chunk& c) {
             c.bytes.clear();
             c.totalBytes = 0;
             // An empty chunk that is not final would promise more data without bringing the write
             // forward.
             c.finalChunk = false;
         },
         R"(invalidInput("write chunk"))"},
        {"emptyBytesOfALongerWrite", [](Chunk& c) { c.bytes.clear(); }, R"(invalidInput("write chunk"))"},
        {"offsetAt2To63", [](Chunk& c) { c.offset = kOffsetEnd; }, R"(invalidInput("write chunk"))"},
        {"endJustBelow2To63", [](Chunk& c) { c.offset = kOffsetEnd - 6; }, "ok"},
        {"endAt2To63", [](Chunk& c) { c.offset = kOffsetEnd - 5; }, R"(limitExceeded("write offset"))"},
        {"offsetLastByte", [](Chunk& c) { c.offset = kOffsetEnd - 1; }, R"(limitExceeded("write offset"))"},
        {"firstFailureReported",
         [&](Chunk& c) {
             // Three rules are broken, in the recovery hash, the mutation ID and the inode. The
             // expected reason names the recovery hash, which is checked before the other two.
             c.recoveryIdentityHash = upper;
             c.mutationID = "";
             c.inode = 0;
         },
         R"(invalidInput("write recovery identity"))"},
        {"ownerBeforeChunk",
         [](Chunk& c) {
             c.ownerLeaseID.reset();
             // Adds an inode of zero to an incomplete owner. The owner's reason is expected, so
             // owner checks precede the checks of the chunk's numbers.
             c.inode = 0;
         },
         R"(invalidInput("write assembly owner"))"},
    };
    for (const auto& c : cases) {
        // The chunk is built anew for each row, so a change cannot carry over into the next.
        Chunk chunk = helloChunk();
        c.change(chunk);
        EXPECT_EQ(acceptanceOf(chunk), c.expected) << c.name;
    }
}

TEST(WriteAssemblyChunkAcceptanceTest, AChunkWhoseFileWouldNotFitTheReadBoundIsRefusedBeforeAnythingIsWritten) {
    // The chunk file holds the bytes in Base64 and is read back with at most
    // maximumReadBytes + 8192 bytes. The largest byte counts whose file fits,
    // found by encoding the file for every count apart from this code:
    // production limits (bound 4202496): 3151725 with index 99999, offset
    // 10^18, total 536870912, not final (a 4202495-byte file; one byte more
    // makes 4202499), and 3151743 for chunk 0 at offset 0 that is the whole
    // write (4202494, then 4202498); read limit 65536 (bound 73728): 55164
    // with index 3, offset 196608, total 1000000, not final, and 55170 for a
    // whole write (both 73728, then 73732).
    TrustedViewStoreLimits small = TrustedViewStoreLimits::production();
    // The file bound follows the read limit: 65536 + 8192 = 73728 bytes. A smaller limit shows
    // that the bound is calculated from the limits and not fixed for production.
    small.maximumReadBytes = 65536;
    // With a read limit of five bytes the byte count binds, not the file.
    TrustedViewStoreLimits tiny = TrustedViewStoreLimits::production();
    // Five and six bytes both fill eight Base64 characters, so both files have 172 bytes, far
    // below the bound of 5 + 8192. The sixth byte is refused by the plain count, with a different
    // reason from that of a file that is too long.
    tiny.maximumReadBytes = 5;
    struct BoundCase {
        const char* name;
        TrustedViewStoreLimits limits;
        std::int64_t chunkIndex;
        std::uint64_t offset;
        std::int64_t totalBytes;  // 0: the chunk is the whole write
        bool finalChunk;
        std::size_t byteCount;
        // The size of the encoded file, stated for refused chunks as well, so a row shows by how
        // much the bound is missed.
        std::uint64_t fileBytes;
        const char* expected;
    };
    const auto production = TrustedViewStoreLimits::production();
    // A file takes 4 characters for every 3 bytes begun, plus its fixed text and numbers. For a
    // whole write of 3151743 bytes that is 1050581 * 4 = 4202324, plus 170 for the rest, 4202494
    // in total. One more byte starts a new group of four and gives 4202498, which passes the bound
    // of 4202496. Wider numbers leave less room, hence the smaller count in the first rows.
    const std::vector<BoundCase> cases = {
        {"productionWidestFieldsFits", production, 99999, 1000000000000000000, 536870912, false, 3151725, 4202495,
         "ok"},
        {"productionWidestFieldsOneMore", production, 99999, 1000000000000000000, 536870912, false, 3151726, 4202499,
         R"(limitExceeded("write chunk bytes"))"},
        {"productionWholeWriteFits", production, 0, 0, 0, true, 3151743, 4202494, "ok"},
        {"productionWholeWriteOneMore", production, 0, 0, 0, true, 3151744, 4202498, R"(limitExceeded("write chunk bytes"))"},
        {"productionAtReadLimit", production, 0, 0, 0, true, 4194304, 5592578, R"(limitExceeded("write chunk bytes"))"},
        {"smallFits", small, 3, 196608, 1000000, false, 55164, 73728, "ok"},
        {"smallOneMore", small, 3, 196608, 1000000, false, 55165, 73732, R"(limitExceeded("write chunk bytes"))"},
        {"smallWholeWriteFits", small, 0, 0, 0, true, 55170, 73728, "ok"},
        {"smallWholeWriteOneMore", small, 0, 0, 0, true, 55171, 73732, R"(limitExceeded("write chunk bytes"))"},
        {"tinyAtReadLimit", tiny, 0, 0, 0, true, 5, 172, "ok"},
        {"tinyBeyondReadLimitThoughTheFileFits", tiny, 0, 0, 0, true, 6, 172, R"(invalidInput("write chunk"))"},
    };
    for (const auto& c : cases) {
        Chunk chunk = helloChunk();
        chunk.chunkIndex = c.chunkIndex;
        chunk.offset = c.offset;
        // The value of the bytes is irrelevant, as Base64 length depends on their count alone.
        chunk.bytes.assign(c.byteCount, 0x5a);
        // Zero in the table means that the chunk is the whole write, so the total is set to the
        // byte count. Otherwise a final chunk would not agree with its own total.
        chunk.totalBytes = c.totalBytes != 0 ? c.totalBytes : static_cast<std::int64_t>(c.byteCount);
        chunk.finalChunk = c.finalChunk;
        EXPECT_EQ(acceptanceOf(chunk, kNow, c.limits), c.expected) << c.name;

        // The record is made for refused rows too. Making it does not check limits, which allows
        // the table's file size to be confirmed on both sides of the bound.
        const auto file = TrustedWriteAssemblyPersistedChunk::of(chunk);
        const std::string bytes = TrustedCanonical::encode(file);
        EXPECT_EQ(bytes.size(), c.fileBytes) << c.name;
        if (std::string(c.expected) == "ok") {
            // What was accepted reads back: within the bound, canonical and valid.
            EXPECT_LE(static_cast<std::int64_t>(bytes.size()),
                      TrustedWriteAssemblyPersistedChunk::fileReadBound(c.limits));
            // Decoding has to give back an equal record, which shows that acceptance never lets in
            // a chunk whose file would later be unreadable under the same limits.
            EXPECT_EQ(TrustedCanonical::decode<TrustedWriteAssemblyPersistedChunk>(bytes), file) << c.name;
            EXPECT_EQ(outcomeOf([&] { file.validate(c.chunkIndex, c.limits); }), "ok") << c.name;
        }
    }
    // The margin of 8192 bytes is added to the read limit itself and not to the Base64 length of
    // that many bytes. That is why a chunk of 4194304 bytes meets the read limit and is still
    // refused: its file would have 5592578 bytes.
    EXPECT_EQ(TrustedWriteAssemblyPersistedChunk::fileReadBound(production), 4194304 + 8192);
}

// An owner passed to retire assemblies is checked apart from the owner fields of a chunk and has
// its own reasons. The lease is optional here, while a chunk with a mount must have one.
TEST(WriteAssemblyChunkAcceptanceTest, RetireOwnersAreTokensOfAtMost160Characters) {
    // Mount and lease are tested at 160 characters and at 161, then empty or with a leading space.
    // An absent lease is valid.
    const std::vector<std::pair<TrustedProjectionWriteAssemblyOwner, std::string>> rows = {
        {kOwner, "ok"},
        {kMountOwner, "ok"},
        {{std::string(160, 'm'), std::string(160, 'l')}, "ok"},
        {{std::string(161, 'm'), std::nullopt}, R"(invalidInput("owner mount id"))"},
        {{"", "lease-1"}, R"(invalidInput("owner mount id"))"},
        {{"mount-1", std::string(161, 'l')}, R"(invalidInput("owner lease id"))"},
        {{"mount-1", " lease"}, R"(invalidInput("owner lease id"))"},
    };
    for (const auto& [owner, expected] : rows) {
        EXPECT_EQ(outcomeOf([&] { owner.validate(); }), expected) << owner.mountID;
    }
    // The same owner is inserted twice and the set ends up with two entries. An owner with a lease
    // and the owner of the whole mount have to stay distinct.
    const std::unordered_set<TrustedProjectionWriteAssemblyOwner> owners{kOwner, kMountOwner, kOwner};
    EXPECT_EQ(owners.size(), 2u);
    // The second owner is a separate object with equal contents. Equal owners must hash alike, or
    // a lookup in an unordered set would miss an entry that is there.
    EXPECT_EQ(
        std::hash<TrustedProjectionWriteAssemblyOwner>{}(kOwner),
        std::hash<TrustedProjectionWriteAssemblyOwner>{}(TrustedProjectionWriteAssemblyOwner{"mount-1", "lease-1"}));
}

// The inputs are validated before they are hashed, so a malformed recovery hash or mutation ID
// cannot name an assembly.
TEST(WriteAssemblyChunkAcceptanceTest, AssemblyIDsCheckTheirInputsAndDependOnTheCheckout) {
    EXPECT_EQ(outcomeOf([] { TrustedWriteAssemblyLocator::assemblyID("c1", std::string(64, 'A'), "m1"); }),
              R"(invalidInput("write recovery identity"))");
    EXPECT_EQ(outcomeOf([] { TrustedWriteAssemblyLocator::assemblyID("c1", kRecovery, std::string(161, 'm')); }),
              R"(invalidInput("write mutation id"))");
    // Both inputs are empty and the reason names the recovery identity, so that one is checked
    // first.
    EXPECT_EQ(outcomeOf([] { TrustedWriteAssemblyLocator::assemblyID("c1", "", ""); }),
              R"(invalidInput("write recovery identity"))");
    // The checkout is part of the hashed locator. Two checkouts that use the same recovery hash
    // and mutation ID therefore get separate assemblies.
    EXPECT_NE(TrustedWriteAssemblyLocator::assemblyID("c1", kRecovery, "m1"),
              TrustedWriteAssemblyLocator::assemblyID("c2", kRecovery, "m1"));
}

// --- Stored state and chunk files ------------------------------------------------

TEST(WriteAssemblyStoredStateTest, StateFilesAreCheckedWithTheirReasons) {
    // A row carries its own limits because two rows need the small overlay limit of five, while
    // the rest use the production limits.
    struct StateCase {
        const char* name;
        std::function<void(TrustedWriteAssemblyStateIdentity&)> change;
        std::string expected;
        bool reseal = true;  // recompute the hash after the change
        TrustedViewStoreLimits limits = TrustedViewStoreLimits::production();
    };
    auto canonicalVector = TrustedViewStoreLimits::canonicalVector();  // five overlay operations
    const std::string state = R"(corruptStore("write assembly state"))";
    // The stored state is held to rules like those for chunks, but errors are reported as a
    // corrupt store and not as invalid input, since the fault lies in what was read. No current
    // time is passed in, so a lifetime is judged by its two ends alone: expiry after creation and
    // at most 86400000 ms later.
    const std::vector<StateCase> cases = {
        {"afterHello", [](auto&) {}, "ok"},
        {"initial", [](auto& s) { s = kInitial; }, "ok"},
        {"ownerless",
         [](auto& s) { s = TrustedWriteAssemblyStateIdentity::initial("c1", kAssemblyID, ownerlessChunk()); }, "ok"},
        {"otherCheckout", [](auto& s) { s.checkoutID = "c2"; }, state},
        {"versionTwo", [](auto& s) { s.version = 2; }, state},
        {"ownerMountWithoutLease", [](auto& s) { s.ownerLeaseID.reset(); }, state},
        {"timesWithoutOwner",
         [](auto& s) {
             // Mount and lease go, the times stay. The four belong together, so a state with half
             // of them is corrupt, whereas the ownerless row above, with none of them, passes.
             s.ownerMountID.reset();
             s.ownerLeaseID.reset();
         },
         state},
        {"nextIndexNegative",
         [](auto& s) {
             s.nextChunkIndex = -1;
             // The list is emptied along with the index of -1, as near to a match as a list can
             // come.
             s.chunkDigests.clear();
         },
         state},
        {"nextIndexAtOverlayLimit",
         [](auto& s) {
             // The next index equals the number of chunks stored, so five means that five
             // operations have been used, exactly what the small limits allow. One more in the
             // next row is refused.
             s.nextChunkIndex = 5;
             s.chunkDigests.assign(5, kHelloDigest);
         },
         "ok", true, canonicalVector},
        {"nextIndexBeyondOverlayLimit",
         [](auto& s) {
             s.nextChunkIndex = 6;
             // Six digests for index 6, so the counts agree and the limit of five is what refuses
             // the state.
             s.chunkDigests.assign(6, kHelloDigest);
         },
         state, true, canonicalVector},
        {"coveredNegative", [](auto& s) { s.coveredBytes = -1; }, state},
        {"coveredBeyondTotal", [](auto& s) { s.coveredBytes = 6; }, state},
        {"totalAtObjectLimit", [](auto& s) { s.totalBytes = 536870912; }, "ok"},
        {"totalBeyondObjectLimit", [](auto& s) { s.totalBytes = 536870913; }, state},
        {"oneDigestTooFew", [](auto& s) { s.chunkDigests.clear(); }, state},
        {"oneDigestTooMany", [](auto& s) { s.chunkDigests.push_back(kHelloDigest); }, state},
        {"hashFromBeforeTheLastChunk", [](auto&) {}, state, false},
        {"ownerMount161", [](auto& s) { s.ownerMountID = std::string(161, 'x'); },
         R"(corruptStore("write assembly owner"))"},
        {"ownerLeaseControl", [](auto& s) { s.ownerLeaseID = "lease\n"; }, R"(corruptStore("write assembly owner"))"},
        {"createdNegative", [](auto& s) { s.createdAtMilliseconds = -1; },
         R"(corruptStore("write assembly lifetime"))"},
        {"expiryAtCreation", [](auto& s) { s.expiresAtMilliseconds = 1000; },
         R"(corruptStore("write assembly lifetime"))"},
        {"lifetimeAtLimit", [](auto& s) { s.expiresAtMilliseconds = 1000 + 86400000; }, "ok"},
        {"lifetimeBeyondLimit", [](auto& s) { s.expiresAtMilliseconds = 1000 + 86400001; },
         R"(corruptStore("write assembly lifetime"))"},
        {"stateChecksBeforeOwner",
         [](auto& s) {
             // An empty mount would give the owner's reason and version 0 gives that of the state.
             // The latter is expected, so an unknown version is noticed before the owner tokens
             // are looked at.
             s.ownerMountID = "";
             s.version = 0;
         },
         state},
    };
    for (const auto& c : cases) {
        auto identity = afterHello();
        // Altering first and sealing second gives the altered state a correct hash. The one row
        // that is not resealed shows the opposite case, where the contents are sound and the hash
        // is stale.
        c.change(identity);
        // An unresealed row keeps the hash of the initial state, as a state
        // file whose hash was not recomputed after its last chunk would.
        const TrustedWriteAssemblyState file =
            c.reseal ? TrustedWriteAssemblyState::sealing(identity) : TrustedWriteAssemblyState{identity, kInitialHash};
        // The checkout passed in is "c1" throughout. A state from checkout "c2" with a correct
        // hash is refused all the same, so state files cannot move between checkouts.
        EXPECT_EQ(outcomeOf([&] { file.validate("c1", c.limits); }), c.expected) << c.name;
    }
    // Sixty-four upper-case "F" characters cannot equal a digest written in lower case. The
    // identity itself is valid here, so the stored hash alone decides.
    EXPECT_EQ(outcomeOf([] {
                  TrustedWriteAssemblyState{afterHello(), std::string(64, 'F')}.validate("c1", {});
              }),
              state);
}

// Validation joins two questions: are the bytes those that were staged, and is this the chunk the
// caller wanted? The digest answers the first and the index argument the second.
TEST(WriteAssemblyStoredStateTest, ChunkFilesAreCheckedAgainstTheIndexAskedFor) {
    TrustedViewStoreLimits fourBytes = TrustedViewStoreLimits::production();
    // One byte less than "hello" has. Together with the limit of five below, this shows that the
    // read limit applies to the decoded bytes and that reaching it is allowed.
    fourBytes.maximumReadBytes = 4;
    TrustedViewStoreLimits fiveBytes = TrustedViewStoreLimits::production();
    fiveBytes.maximumReadBytes = 5;
    auto altered = kHelloFile;
    // The digest is left as it was, so the bytes no longer match it. Damage to the stored data is
    // found in this way without consulting the state.
    altered.bytes[0] = 'j';
    auto tenth = kHelloFile;
    // Changing the index leaves the digest correct, as it is taken over the bytes alone. The file
    // then stands for chunk 10 and is refused for any other index.
    tenth.chunkIndex = 10;
    struct ChunkCase {
        const char* name;
        TrustedWriteAssemblyPersistedChunk file;
        std::int64_t askedFor;
        TrustedViewStoreLimits limits;
        std::string expected;
    };
    const std::string chunk = R"(corruptStore("write assembly chunk"))";
    const auto production = TrustedViewStoreLimits::production();
    // The rows in braces alter one field of the hello file: version 2, a negative total, a total
    // at or beyond 536870912 bytes, or a digest in upper case. The total at the limit also clears
    // the final flag, as five bytes do not complete so large a write.
    const std::vector<ChunkCase> cases = {
        {"hello", kHelloFile, 0, production, "ok"},
        {"zeroBytes", kEmptyFile, 0, production, "ok"},
        {"tenth", tenth, 10, production, "ok"},
        {"tenthAskedAsEleventh", tenth, 11, production, chunk},
        {"versionTwo", {2, 0, 4096, 5, kHello, true, kHelloDigest}, 0, production, chunk},
        {"totalNegative", {1, 0, 4096, -1, kHello, true, kHelloDigest}, 0, production, chunk},
        {"totalAtObjectLimit", {1, 0, 4096, 536870912, kHello, false, kHelloDigest}, 0, production, "ok"},
        {"totalBeyondObjectLimit", {1, 0, 4096, 536870913, kHello, false, kHelloDigest}, 0, production, chunk},
        {"bytesAtReadLimit", kHelloFile, 0, fiveBytes, "ok"},
        {"bytesBeyondReadLimit", kHelloFile, 0, fourBytes, chunk},
        {"bytesAlteredAfterStaging", altered, 0, production, chunk},
        {"digestUpperCase",
         {1, 0, 4096, 5, kHello, true, "2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824"},
         0,
         production,
         chunk},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcomeOf([&] { c.file.validate(c.askedFor, c.limits); }), c.expected) << c.name;
    }
}

// --- Chunks of an existing assembly ---------------------------------------------

TEST(WriteAssemblyPlacementTest, ALaterChunkMustAgreeWithTheStateAndContinueIt) {
    // One result stands for a chunk that claims this assembly but differs in something fixed by
    // its first chunk. It is distinct from the conflicts below, in which the chunk belongs here
    // but does not fit next.
    const std::string mismatch = "requestReplayMismatch";
    // Checkout and assembly are separate columns because they are arguments of placement and not
    // fields of the chunk.
    struct PlacementCase {
        const char* name;
        std::function<void(Chunk&)> change;
        std::string expected;
        std::string checkout = "c1";
        std::string assembly = kAssemblyID;
    };
    const std::vector<PlacementCase> cases = {
        {"next", [](Chunk&) {}, "next"},
        {"otherTimesBindToTheSameAssembly",
         [](Chunk& c) {
             // The times are left out of the comparison, so a client that sends a later chunk with
             // a renewed lifetime still reaches the same assembly.
             c.createdAtMilliseconds = 1100;
             c.expiresAtMilliseconds = 2100;
         },
         "next"},
        {"otherCheckout", [](Chunk&) {}, mismatch, "c2"},
        {"otherAssembly", [](Chunk&) {}, mismatch, "c1", kOtherCheckoutAssemblyID},
        {"otherScope", [](Chunk& c) { c.scopeBindingHash = std::string(64, 'c'); }, mismatch},
        {"otherOwnerMount", [](Chunk& c) { c.ownerMountID = "mount-2"; }, mismatch},
        {"otherOwnerLease", [](Chunk& c) { c.ownerLeaseID = "lease-2"; }, mismatch},
        {"otherView", [](Chunk& c) { c.view.routeHash = std::string(64, '4'); }, mismatch},
        {"otherFile", [](Chunk& c) { c.logicalID = "L2"; }, mismatch},
        {"otherHandle", [](Chunk& c) { c.handleID = "h2"; }, mismatch},
        {"noOpen", [](Chunk& c) { c.openID.reset(); }, mismatch},
        {"otherInode", [](Chunk& c) { c.inode = 8; }, mismatch},
        {"otherBase", [](Chunk& c) { c.baseItemVersion = std::string(64, 'f'); }, mismatch},
        {"otherTotal",
         [](Chunk& c) {
             // The final flag is cleared so that the chunk is consistent in itself, with 5 of 6
             // bytes. Its total then differs from the state's 5, which is the mismatch under test.
             c.totalBytes = 6;
             c.finalChunk = false;
         },
         mismatch},
        {"gap", [](Chunk& c) { c.chunkIndex = 1; }, R"(conflict("write chunk gap"))"},
        {"offsetElsewhere", [](Chunk& c) { c.offset = 4097; }, R"(conflict("write chunk offset"))"},
        {"finalShort",
         [](Chunk& c) {
             // Three bytes with the final flag set would end the write at 3 of 5.
             c.bytes = {'h', 'e', 'l'};
         },
         R"(conflict("write chunk completion"))"},
        {"notFinalComplete", [](Chunk& c) { c.finalChunk = false; }, R"(conflict("write chunk completion"))"},
        {"beyondTotal",
         [](Chunk& c) {
             // Six bytes go past the total of five. Clearing the flag does not help, because more
             // bytes than the total can never be placed.
             c.bytes.push_back('!');
             c.finalChunk = false;
         },
         R"(conflict("write chunk completion"))"},
        {"mismatchBeforeGap",
         [](Chunk& c) {
             // The index leaves a gap and the inode is wrong. The mismatch is expected, so whether
             // a chunk belongs to the assembly is settled before where it would go.
             c.chunkIndex = 3;
             c.inode = 9;
         },
         mismatch},
    };
    for (const auto& c : cases) {
        Chunk chunk = helloChunk();
        c.change(chunk);
        const std::string outcome = outcomeOf([&] {
            // The state has no chunks yet and expects index 0 at offset 4096. A result of replay
            // is turned into an exception, so it shows up as a wrong outcome; "ok" can then only
            // mean that the chunk is next.
            const auto placement = kInitial.placement(c.checkout, c.assembly, chunk);
            if (placement == TrustedWriteAssemblyChunkPlacement::replay) throw std::runtime_error("replay");
        });
        EXPECT_EQ(outcome == "ok" ? "next" : outcome, c.expected) << c.name;
    }
}

TEST(WriteAssemblyPlacementTest, OffsetAndByteTotalsThatWouldOverflowAreLimits) {
    // A five-byte final chunk continuing a state whose covered bytes end just
    // below, or at, 2^63 (the file offset) and the signed 64-bit range (the
    // byte total).
    constexpr auto intMax = std::numeric_limits<std::int64_t>::max();
    // Start, covered bytes and total are free, so that the two sums can be brought to their limits
    // separately: start plus covered for the offset, covered plus five for the byte total.
    struct OverflowCase {
        const char* name;
        std::uint64_t startOffset;
        std::int64_t coveredBytes;
        std::int64_t totalBytes;
        const char* expected;
    };
    // With a start of 2^63 - 2 and one byte covered, the chunk is expected at 2^63 - 1, still in
    // range; one further and the expected offset is 2^63. For the total, intMax - 5 plus 5 gives
    // intMax and passes, while intMax - 4 plus 5 would overflow and has to be refused before the
    // addition wraps.
    const std::vector<OverflowCase> cases = {
        {"coveredEndJustBelow2To63", kOffsetEnd - 2, 1, 6, "next"},
        {"coveredEndAt2To63", kOffsetEnd - 1, 1, 6, R"(limitExceeded("write offset"))"},
        {"byteTotalReachesTheLargestCount", 0, intMax - 5, intMax, "next"},
        {"byteTotalBeyondTheLargestCount", 0, intMax - 4, intMax, R"(limitExceeded("write assembly bytes"))"},
        {"byteTotalFromAFullState", 0, intMax, intMax, R"(limitExceeded("write assembly bytes"))"},
        // No valid state has it; the expected offset is refused, not wrapped.
        {"coveredNegative", 4096, -1, 6, R"(invalidInput("write offset"))"},
    };
    for (const auto& c : cases) {
        // The copy keeps next index 0 and no digests, so the sample chunk counts as the next one
        // even though bytes are said to be covered. Such a state would not pass validation, but
        // placement is reached with it directly.
        auto state = kInitial;
        state.startOffset = c.startOffset;
        state.coveredBytes = c.coveredBytes;
        state.totalBytes = c.totalBytes;
        Chunk chunk = helloChunk();
        chunk.totalBytes = c.totalBytes;
        // The chunk is put exactly where the state expects it, so no row can fail for its offset.
        // Unsigned addition wraps by definition: with -1 covered, 4096 becomes 4095.
        chunk.offset = c.startOffset + static_cast<std::uint64_t>(c.coveredBytes);
        const std::string outcome = outcomeOf([&] {
            if (state.placement("c1", kAssemblyID, chunk) == TrustedWriteAssemblyChunkPlacement::replay) {
                throw std::runtime_error("replay");
            }
        });
        EXPECT_EQ(outcome == "ok" ? "next" : outcome, c.expected) << c.name;
    }
}

TEST(WriteAssemblyPlacementTest, AChunkAfterWhichTheStateFileWouldNotFitItsReadBoundIsALimit) {
    // "state.json" is read with at most 131072 bytes and grows by a digest
    // with every chunk. For this assembly (one-byte chunks of a 100000-byte
    // write, so within the overlay operation limit) a state of 1941 chunks is
    // 131040 bytes and one of 1942 would be 131107, counted by encoding the
    // file apart from this code.
    auto stateAfter = [](std::int64_t chunks) {
        auto identity = kInitial;
        // The total is far above the number of chunks, so neither the end of the write nor the
        // limit of 100000 operations comes into play.
        identity.totalBytes = 100000;
        identity.nextChunkIndex = chunks;
        identity.coveredBytes = chunks;
        // One digest is repeated, as only the length of the list matters. A further digest takes
        // 64 characters, two quotes and a comma, 67 bytes in all, which is the difference between
        // 131040 and 131107.
        identity.chunkDigests.assign(static_cast<std::size_t>(chunks), kHelloDigest);
        return identity;
    };
    auto chunkAt = [](std::int64_t index) {
        Chunk chunk = helloChunk();
        chunk.totalBytes = 100000;
        // One byte per chunk makes the offset 4096 plus the index, in step with the covered bytes
        // of the state above. The flag stays off, since the write is never completed in this test.
        chunk.chunkIndex = index;
        chunk.offset = 4096 + static_cast<std::uint64_t>(index);
        chunk.bytes = {'x'};
        chunk.finalChunk = false;
        return chunk;
    };
    // The two sizes are measured first, so if the format of the state file changes, the test fails
    // here with the new length and not with a puzzling placement below.
    EXPECT_EQ(TrustedCanonical::encode(TrustedWriteAssemblyState::sealing(stateAfter(1941))).size(), 131040u);
    EXPECT_EQ(TrustedCanonical::encode(TrustedWriteAssemblyState::sealing(stateAfter(1942))).size(), 131107u);

    // With 1940 chunks recorded the next index is 1940, and placing that chunk gives the state of
    // 1941. Placement looks ahead: it judges the state as it would be with this chunk and not the
    // one already stored.
    const auto last = stateAfter(1940);
    ASSERT_EQ(last.placement("c1", kAssemblyID, chunkAt(1940)), TrustedWriteAssemblyChunkPlacement::next);
    const auto full = last.appending(TrustedWriteAssemblyPersistedChunk::of(chunkAt(1940)));
    // The state that was let through is valid when it is read back, so the last accepted chunk
    // leaves the assembly usable.
    EXPECT_EQ(outcomeOf([&] { TrustedWriteAssemblyState::sealing(full).validate("c1", {}); }), "ok");
    // Chunk 1941 would lead to a file of 131107 bytes, above 131072. Refusing it at placement
    // means that no chunk is stored that the state could not record.
    EXPECT_EQ(outcomeOf([&] { full.placement("c1", kAssemblyID, chunkAt(1941)); }),
              R"(limitExceeded("write assembly chunks"))");
    // A replay of a stored chunk writes no state and stays a replay.
    EXPECT_EQ(full.placement("c1", kAssemblyID, chunkAt(7)), TrustedWriteAssemblyChunkPlacement::replay);

    // At the bound itself: with a 34-character mutation ID the state of 1941
    // chunks is exactly 131072 bytes and is still written; with 35 it would
    // be 131073 (both counted apart from this code).
    struct EdgeCase {
        // The usual mutation ID "m1" has two characters. With 34 the file grows by 32 bytes, from
        // 131040 to 131072, exactly the bound; with 35 it is one byte over.
        std::size_t mutationLength;
        std::size_t stateBytes;
        const char* expected;
    };
    const std::vector<EdgeCase> edges = {
        {34, 131072, "next"},
        {35, 131073, R"(limitExceeded("write assembly chunks"))"},
    };
    for (const auto& edge : edges) {
        auto before = stateAfter(1940);
        before.mutationID = std::string(edge.mutationLength, 'm');
        Chunk chunk = chunkAt(1940);
        // State and chunk must carry the same mutation ID. The assembly ID stays that of "m1",
        // which is enough because placement compares it with the one in the state and does not
        // derive it again.
        chunk.mutationID = before.mutationID;
        const auto after = before.appending(TrustedWriteAssemblyPersistedChunk::of(chunk));
        // The state is also built and measured for the refused length, which appending allows.
        // This confirms the byte count in the table apart from the decision made by placement.
        EXPECT_EQ(TrustedCanonical::encode(TrustedWriteAssemblyState::sealing(after)).size(), edge.stateBytes)
            << edge.mutationLength;
        const std::string outcome = outcomeOf([&] {
            if (before.placement("c1", kAssemblyID, chunk) == TrustedWriteAssemblyChunkPlacement::replay) {
                throw std::runtime_error("replay");
            }
        });
        EXPECT_EQ(outcome == "ok" ? "next" : outcome, edge.expected) << edge.mutationLength;
    }
}

TEST(WriteAssemblyPlacementTest, ChunksBuildTheStateAndReplaysReturnTheSameReceipt) {
    // "hello world" in two chunks, owned, from file offset 4096.
    Chunk first = helloChunk();
    // The sample is complete in one chunk, so it gets the larger total and loses its final flag to
    // become the first of two.
    first.totalBytes = 11;
    first.finalChunk = false;
    Chunk second = first;
    second.chunkIndex = 1;
    // The first chunk covers 4096 to 4100, so the second begins at 4101. Its six bytes bring the
    // write to 11, which is why it has to be final.
    second.offset = 4101;
    second.bytes = {' ', 'w', 'o', 'r', 'l', 'd'};
    second.finalChunk = true;
    // The second chunk's own times do not matter.
    second.createdAtMilliseconds = 1200;
    second.expiresAtMilliseconds = 2200;
    ASSERT_EQ(acceptanceOf(first), "ok");
    ASSERT_EQ(acceptanceOf(second), "ok");

    const std::string assembly =
        TrustedWriteAssemblyLocator::assemblyID("c1", first.recoveryIdentityHash, first.mutationID);
    auto state = TrustedWriteAssemblyStateIdentity::initial("c1", assembly, first);
    // An assembly can be founded by chunk 0 alone. Beginning with the second chunk is the same gap
    // as skipping a chunk later on.
    EXPECT_EQ(outcomeOf([&] { TrustedWriteAssemblyStateIdentity::initial("c1", assembly, second); }),
              R"(conflict("write chunk gap"))");

    ASSERT_EQ(state.placement("c1", assembly, first), TrustedWriteAssemblyChunkPlacement::next);
    // The file record is made only after placement has answered next, the order in which a store
    // would go on: accept, place, store the chunk, then record it in the state.
    const auto firstFile = TrustedWriteAssemblyPersistedChunk::of(first);
    EXPECT_EQ(firstFile, (TrustedWriteAssemblyPersistedChunk{1, 0, 4096, 11, kHello, false, kHelloDigest}));
    // Appending returns a new state and takes the file record, so digest and length come from what
    // is stored and not from the request.
    state = state.appending(firstFile);
    auto sealed = TrustedWriteAssemblyState::sealing(state);
    EXPECT_EQ(outcomeOf([&] { sealed.validate("c1", {}); }), "ok");
    // The receipt holds the assembly, the index of the last chunk recorded, whether the write is
    // complete, its start offset and its total. After one of two chunks that is index 0 and not
    // complete.
    EXPECT_EQ(sealed.receipt(), (TrustedProjectionWriteAssemblyReceipt{assembly, 0, false, 4096, 11}));

    ASSERT_EQ(state.placement("c1", assembly, second), TrustedWriteAssemblyChunkPlacement::next);
    const auto secondFile = TrustedWriteAssemblyPersistedChunk::of(second);
    EXPECT_EQ(outcomeOf([&] { secondFile.validate(1, {}); }), "ok");
    state = state.appending(secondFile);
    sealed = TrustedWriteAssemblyState::sealing(state);
    EXPECT_EQ(outcomeOf([&] { sealed.validate("c1", {}); }), "ok");
    // The offset is still 4096 although the last chunk began at 4101, so a receipt names the start
    // of the whole write. It is complete now because 5 + 6 = 11 bytes are covered.
    EXPECT_EQ(sealed.receipt(), (TrustedProjectionWriteAssemblyReceipt{assembly, 1, true, 4096, 11}));
    // Digests are kept in chunk order. Their position in the list is the chunk index, which is how
    // a stored chunk is later compared with its entry.
    EXPECT_EQ(state.chunkDigests, (std::vector<std::string>{kHelloDigest, secondFile.chunkDigest}));
    EXPECT_EQ(state.coveredBytes, 11);
    // The state keeps the first chunk's times.
    EXPECT_EQ(state.createdAtMilliseconds, 1000);
    EXPECT_EQ(state.expiresAtMilliseconds, 2000);

    // Replaying the first chunk finds its stored file equal, whatever its
    // times; a chunk of that index that would give another file does not.
    const std::string mismatch = "requestReplayMismatch";
    // The rows start from the first chunk and change what its file would contain: bytes, length,
    // offset or final flag. The times are not part of the file and may differ.
    const std::vector<AcceptanceCase> replays = {
        {"same", [](Chunk&) {}, "ok"},
        {"otherTimes",
         [](Chunk& c) {
             c.createdAtMilliseconds = 1100;
             c.expiresAtMilliseconds = 2100;
         },
         "ok"},
        {"otherBytes", [](Chunk& c) { c.bytes = {'j', 'e', 'l', 'l', 'o'}; }, mismatch},
        {"fewerBytes", [](Chunk& c) { c.bytes.pop_back(); }, mismatch},
        {"otherOffset", [](Chunk& c) { c.offset = 4095; }, mismatch},
        {"final", [](Chunk& c) { c.finalChunk = true; }, mismatch},
    };
    for (const auto& r : replays) {
        Chunk replay = first;
        r.change(replay);
        // Placement goes by the index: a chunk below the next index is a replay, even if its bytes
        // or offset differ. Whether it truly repeats the stored chunk is decided by the next call,
        // so a caller must not leave that one out.
        ASSERT_EQ(state.placement("c1", assembly, replay), TrustedWriteAssemblyChunkPlacement::replay) << r.name;
        EXPECT_EQ(outcomeOf([&] { firstFile.requireReplayOf(replay); }), r.expected) << r.name;
    }
    // The second chunk, replayed, is compared with its own stored file.
    ASSERT_EQ(state.placement("c1", assembly, second), TrustedWriteAssemblyChunkPlacement::replay);
    EXPECT_EQ(outcomeOf([&] { secondFile.requireReplayOf(second); }), "ok");
    // Comparing the second chunk with the first chunk's file fails, so a replay has to be checked
    // against the file of its own index.
    EXPECT_EQ(outcomeOf([&] { firstFile.requireReplayOf(second); }), mismatch);
    // Nothing can follow the final chunk: more bytes would pass the total.
    Chunk third = second;
    // Index 2 and offset 4101 + 6 = 4107 are exactly what the state expects, which leaves the
    // completed total as the reason for the refusal.
    third.chunkIndex = 2;
    third.offset = 4107;
    EXPECT_EQ(outcomeOf([&] { state.placement("c1", assembly, third); }), R"(conflict("write chunk completion"))");
}

TEST(WriteAssemblyPlacementTest, AZeroLengthWriteIsOneEmptyFinalChunkCompleteAtOnce) {
    Chunk empty = helloChunk();
    empty.bytes.clear();
    empty.totalBytes = 0;
    // Offset 0 makes the file equal to the hand-written empty chunk, with which it is compared
    // below.
    empty.offset = 0;
    ASSERT_EQ(acceptanceOf(empty), "ok");
    auto state = TrustedWriteAssemblyStateIdentity::initial("c1", kAssemblyID, empty);
    // Before the first chunk, 0 of 0 bytes are already covered. The state must still take this
    // chunk, so equal byte counts alone do not make an assembly complete.
    ASSERT_EQ(state.placement("c1", kAssemblyID, empty), TrustedWriteAssemblyChunkPlacement::next);
    const auto file = TrustedWriteAssemblyPersistedChunk::of(empty);
    EXPECT_EQ(TrustedCanonical::encode(file), kEmptyFileJson);
    // Appending adds no bytes, just a digest and the next index of 1. This is what turns the state
    // into a complete one, with a receipt for index 0.
    const auto sealed = TrustedWriteAssemblyState::sealing(state.appending(file));
    EXPECT_EQ(outcomeOf([&] { sealed.validate("c1", {}); }), "ok");
    EXPECT_EQ(sealed.receipt(), (TrustedProjectionWriteAssemblyReceipt{kAssemblyID, 0, true, 0, 0}));
    // A second empty final chunk would also cover the whole range, but a
    // complete assembly takes no chunk after its last.
    Chunk again = empty;
    again.chunkIndex = 1;
    // The chunk with index 1 is accepted by itself, since acceptance does not know the assembly.
    // Only its placement can refuse it, so both checks are needed.
    ASSERT_EQ(acceptanceOf(again), "ok");
    EXPECT_EQ(outcomeOf([&] { sealed.identity.placement("c1", kAssemblyID, again); }),
              R"(conflict("write chunk completion"))");
}

// --- Assembly directories -------------------------------------------------------

TEST(WriteAssemblyDirectoryTest, ADirectoryHoldsItsStateItsRecordedChunksAndAtMostTheNextOne) {
    // "hello world" staged in two chunks from file offset 4096.
    const TrustedWriteAssemblyPersistedChunk hello{1, 0, 4096, 11, kHello, false, kHelloDigest};
    // The space belongs to the second chunk: five bytes and six make the eleven of "hello world".
    const Bytes worldBytes{' ', 'w', 'o', 'r', 'l', 'd'};
    // Computed with the library's hash and not written out, as the digests themselves are tested
    // against fixed values further up. Here it only has to match its bytes.
    const std::string worldDigest = TrustedCanonical::hash(ByteView(worldBytes));
    const TrustedWriteAssemblyPersistedChunk world{1, 1, 4101, 11, worldBytes, true, worldDigest};
    auto oneChunk = kInitial;
    oneChunk.totalBytes = 11;
    // Index 1, 5 covered bytes and one digest describe a directory whose second chunk has not been
    // recorded yet. The state with both chunks is derived from it below.
    oneChunk.nextChunkIndex = 1;
    oneChunk.coveredBytes = 5;
    oneChunk.chunkDigests = {kHelloDigest};
    auto twoChunks = oneChunk;
    twoChunks.nextChunkIndex = 2;
    twoChunks.coveredBytes = 11;
    twoChunks.chunkDigests = {kHelloDigest, worldDigest};

    const std::string state = TrustedWriteAssemblyState::fileName;
    const std::string chunk0 = TrustedWriteAssemblyPersistedChunk::fileName(0);
    const std::string chunk1 = TrustedWriteAssemblyPersistedChunk::fileName(1);
    using Files = std::map<std::string, TrustedWriteAssemblyPersistedChunk>;
    struct DirectoryCase {
        const char* name;
        TrustedWriteAssemblyStateIdentity identity;
        // The listing is separate from the files that the reader can supply. It may therefore name
        // things that cannot be read as a chunk, such as a leftover temporary file, or leave out
        // the state file although the state is handed over.
        std::vector<std::string> entries;
        Files files;
        std::string expected;
        // The directory's name is the assembly ID. One row gives the ID of another checkout, and
        // the sound contents are refused because name and state disagree.
        std::string directory = kAssemblyID;
    };
    // Works on its own copy and returns it, so an altered chunk can be written within the table
    // while the two originals serve the other rows.
    auto with = [](TrustedWriteAssemblyPersistedChunk chunk, const std::function<void(decltype(chunk)&)>& change) {
        change(chunk);
        return chunk;
    };
    auto shortCovered = twoChunks;
    // The files hold 11 bytes against 10 recorded. Since 10 of 11 does not complete the write, the
    // last chunk is made non-final in its row; otherwise the order check would refuse it before
    // the lengths are added up.
    shortCovered.coveredBytes = 10;
    auto nearEnd = oneChunk;
    // The first chunk is valid at this start, 2^63 - 3, but its five bytes carry the running
    // offset past 2^63. The sum has to be refused there and must not go on to the next chunk.
    nearEnd.startOffset = kOffsetEnd - 3;
    // The offset the first chunk must start at is out of range before the
    // chunk's own offset is compared with it.
    auto beyondEnd = oneChunk;
    beyondEnd.startOffset = kOffsetEnd;
    // For recorded chunks, the file is checked first and then compared with digest, offset, total
    // and final flag of the sequence. What remains may be one entry, the chunk that comes next: it
    // was published and the state not yet updated, for instance after an interruption. Any other
    // name, a temporary file or a second extra chunk is an orphan.
    const std::vector<DirectoryCase> cases = {
        {"complete", twoChunks, {state, chunk0, chunk1}, {{chunk0, hello}, {chunk1, world}}, "ok"},
        {"chunkPublishedBeforeItsState", oneChunk, {state, chunk0, chunk1}, {{chunk0, hello}, {chunk1, world}}, "ok"},
        {"initialStateOnly", kInitial, {state}, {}, "ok"},
        {"otherAssembly", twoChunks, {state, chunk0, chunk1}, {{chunk0, hello}, {chunk1, world}},
         R"(corruptStore("write assembly identity"))", kOtherCheckoutAssemblyID},
        {"oneDigestTooFew",
         [&] {
             auto s = twoChunks;
             // Index 2 with one digest breaks the state itself. Its reason is expected although
             // both chunk files are in order, so a broken state is not excused by good files.
             s.chunkDigests.pop_back();
             return s;
         }(),
         {state, chunk0, chunk1}, {{chunk0, hello}, {chunk1, world}}, R"(corruptStore("write assembly state"))"},
        {"recordedChunkDamaged", twoChunks, {state, chunk0, chunk1},
         {{chunk0, with(hello, [](auto& c) { c.bytes[0] = 'j'; })}, {chunk1, world}},
         R"(corruptStore("write assembly chunk"))"},
        {"recordedChunkOfOtherBytes", twoChunks, {state, chunk0, chunk1},
         {{chunk0, hello},
          {chunk1, with(world,
                        [](auto& c) {
                            c.bytes = {'!', 'w', 'o', 'r', 'l', 'd'};
                            // The new digest makes the file valid by itself again. The contents
                            // were exchanged as a whole, which is detected because the state
                            // remembers the digest of "world" as it was stored.
                            c.chunkDigest = TrustedCanonical::hash(ByteView(c.bytes));
                        })}},
         R"(corruptStore("write assembly sequence"))"},
        {"chunkAtAnotherOffset", twoChunks, {state, chunk0, chunk1},
         {{chunk0, hello}, {chunk1, with(world, [](auto& c) { c.offset = 4102; })}},
         R"(corruptStore("write assembly sequence"))"},
        {"chunkOfAnotherTotal", twoChunks, {state, chunk0, chunk1},
         {{chunk0, hello}, {chunk1, with(world, [](auto& c) { c.totalBytes = 12; })}},
         R"(corruptStore("write assembly sequence"))"},
        {"finalBeforeTheLast", twoChunks, {state, chunk0, chunk1},
         {{chunk0, with(hello, [](auto& c) { c.finalChunk = true; })}, {chunk1, world}},
         R"(corruptStore("write assembly sequence"))"},
        {"lastNotFinalThoughComplete", twoChunks, {state, chunk0, chunk1},
         {{chunk0, hello}, {chunk1, with(world, [](auto& c) { c.finalChunk = false; })}},
         R"(corruptStore("write assembly sequence"))"},
        {"unrecordedEntryIsNotTheNextChunk", oneChunk, {state, chunk0, TrustedWriteAssemblyPersistedChunk::fileName(5)},
         {{chunk0, hello}}, R"(corruptStore("write assembly orphan"))"},
        {"unrecordedTemporary", oneChunk, {state, chunk0, ".tmp-6f1c9a52-3c1e-4c55-9a49-0d1f7c1e2b3a"},
         {{chunk0, hello}}, R"(corruptStore("write assembly orphan"))"},
        {"unpublishedChunkDamaged", oneChunk, {state, chunk0, chunk1},
         {{chunk0, hello}, {chunk1, with(world, [](auto& c) { c.chunkIndex = 2; })}},
         R"(corruptStore("write assembly chunk"))"},
        {"twoUnrecordedEntries", oneChunk, {state, chunk0, chunk1, TrustedWriteAssemblyPersistedChunk::fileName(2)},
         {{chunk0, hello}, {chunk1, world}}, R"(corruptStore("write assembly orphan"))"},
        {"noStateFileListed", oneChunk, {chunk0, chunk1}, {{chunk0, hello}, {chunk1, world}},
         R"(corruptStore("write assembly inventory"))"},
        {"lengthsShortOfTheCoveredBytes", shortCovered, {state, chunk0, chunk1},
         {{chunk0, hello}, {chunk1, with(world, [](auto& c) { c.finalChunk = false; })}},
         R"(corruptStore("write assembly inventory"))"},
        {"startOffsetBeyondTheOffsetRange", beyondEnd, {state, chunk0}, {{chunk0, hello}},
         R"(limitExceeded("write offset"))"},
        {"runningOffsetReaches2To63", nearEnd, {state, chunk0},
         {{chunk0, with(hello, [](auto& c) { c.offset = kOffsetEnd - 3; })}}, R"(limitExceeded("write offset"))"},
    };
    for (const auto& c : cases) {
        // Stands in for reading from disk: it maps an index to its file name and returns the
        // record as stored. A damaged chunk is passed on as it is, so the validator has to find
        // the damage.
        const auto reader = [&c](std::int64_t index) {
            const auto found = c.files.find(TrustedWriteAssemblyPersistedChunk::fileName(index));
            // An index without a file raises an error of another kind than the store's own
            // reasons, so it cannot be taken for one of the expected refusals.
            if (found == c.files.end()) throw std::runtime_error("no chunk file");
            return found->second;
        };
        // The state is sealed after a row's changes, so its hash is right even where its contents
        // are wrong, and the hash check does not hide the rule being tested.
        const auto file = TrustedWriteAssemblyState::sealing(c.identity);
        EXPECT_EQ(outcomeOf([&] {
                      internal::validateWriteAssemblyDirectory(c.directory, file, c.entries, reader, "c1", {});
                  }),
                  c.expected)
            << c.name;
    }
}

}  // namespace trusted_write_assembly_records_tests
}  // namespace orvel::trusted_core
