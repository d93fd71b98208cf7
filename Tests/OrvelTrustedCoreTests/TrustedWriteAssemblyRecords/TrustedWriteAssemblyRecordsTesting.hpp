/*
 * Builds the sample records of one small write as inline constants and functions, so that several
 * test sources can include them without defining them twice. Requests, records, JSON texts and
 * digests describe the same write, and a change to one value has to be carried into the others.
 * Later constants are built from earlier ones, such as the initial state from the hello chunk, so
 * their order has to be kept. A test usually copies a sample, alters a field and compares outcomes
 * as text.
 */
#pragma once

// What the tests of the write assembly records share: an owned five-byte
// write at file offset 4096 in one chunk and the records it makes, written out
// by hand with their digests computed apart from this code, and the outcome of
// a chunk's acceptance.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCore/TrustedWriteAssemblyRecords.hpp"
#include "OrvelTrustedCoreTests/CoreTestHelpers.hpp"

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

// Each sample hash is one lower-case hex digit repeated 64 times, which satisfies the form of a
// hash. The digits differ between fields, so two swapped fields would show up in the JSON.
inline const std::string kRecovery(64, 'a');
inline const std::string kScope(64, 'b');
inline const std::string kBase(64, 'e');
// The fields are given as view hash, generation and route hash, while the JSON below sorts its
// keys: generation "2", route "3", view "1".
inline const TrustedProjectionViewCoordinate kView{std::string(64, '1'), std::string(64, '2'), std::string(64, '3')};
inline const std::string kViewJson = R"({"generationID":")" + std::string(64, '2') + R"(","routeHash":")" +
                                     std::string(64, '3') + R"(","viewHash":")" + std::string(64, '1') + R"("})";
inline const Bytes kHello{'h', 'e', 'l', 'l', 'o'};

// SHA-256 of the exact bytes, computed apart from this code (sha256sum).
inline const std::string kHelloDigest = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
inline const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Of kLocatorJson, and of the same locator in checkout "c2".
inline const std::string kAssemblyID = "7ef3a6352a7bcb84eb2ad3630aa087f1b543818c69d2a92fb94768da0990b8d4";
inline const std::string kOtherCheckoutAssemblyID = "86a47b85aa670a4f2279921a0ad1a035156e85bd0e90603c520d2f54e7bd81e9";
// Of kInitialJson, kAfterHelloJson and kOwnerlessJson.
inline const std::string kInitialHash = "d036dbe914d5d44e270e45c07753cd81535dfe6525ffe5c425fb034f57ae4bca";
inline const std::string kAfterHelloHash = "6131119dd67356c7e15027560f53e4feee858ce0933be6f6f83c69cf6c0041eb";
inline const std::string kOwnerlessHash = "c0436c722d81e63e9f6b783d3729c7fb79b87363f1eb72e2c647538981465118";
// Of kAssembledWriteJson and kTruncateJson.
inline const std::string kAssembledWriteHash = "cc0946c09a300d013adaa23a3e8295d5d9a5b53352c8b3b16dc424c8b7153400";
inline const std::string kTruncateHash = "c17c0168e2c0f89b4b18e64e7cc0fef5a44a7d9824db52ae4c65e2224de673a0";

// An owned five-byte write at file offset 4096, in one chunk.
inline Chunk helloChunk() {
    // The last values are offset 4096, total 5, chunk index 0, the bytes and the final flag. The
    // times 1000 and 2000 lie around kNow, so the assembly is alive when the chunk is accepted.
    return Chunk{kRecovery, kScope, "mount-1", "lease-1", 1000, 2000, kView, "m1",   "L1",
                 "h1",      "o1",   7,         kBase,     4096, 5,    0,     kHello, true};
}

// Clears the open ID along with the four owner fields. Such a chunk is refused on acceptance, but
// it can still found a state, and a stored state without an owner is valid.
inline Chunk ownerlessChunk() {
    Chunk chunk = helloChunk();
    chunk.ownerMountID.reset();
    chunk.ownerLeaseID.reset();
    chunk.createdAtMilliseconds.reset();
    chunk.expiresAtMilliseconds.reset();
    chunk.openID.reset();
    return chunk;
}

inline const std::string kLocatorJson =
    R"({"checkoutId":"c1","mutationId":"m1","recoveryIdentityHash":")" + kRecovery + R"(","version":1})";
inline const TrustedWriteAssemblyLocator kLocator{1, "c1", kRecovery, "m1"};

// Only the parts that change as chunks arrive are parameters; digests is a finished JSON array.
// Keys are sorted and there is no white space, because the hashes above are taken over exactly
// these bytes. The mixed endings "Id" and "ID" are part of the format.
inline std::string stateIdentityJson(const std::string& digests, int covered, int next) {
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
inline const std::string kInitialJson = stateIdentityJson("[]", 0, 0);
inline const std::string kAfterHelloJson = stateIdentityJson(R"([")" + kHelloDigest + R"("])", 5, 1);
// Written out separately because absent owner fields drop their keys altogether; they are not
// written as null.
inline const std::string kOwnerlessJson =
    R"({"assemblyId":")" + kAssemblyID + R"(","baseItemVersion":")" + kBase +
    R"(","checkoutId":"c1","chunkDigests":[],"coveredBytes":0,"handleID":"h1",)"
    R"("inode":7,"logicalID":"L1","mutationId":"m1","nextChunkIndex":0,)"
    R"("recoveryIdentityHash":")" +
    kRecovery + R"(","scopeBindingHash":")" + kScope +
    R"(","startOffset":4096,"totalBytes":5,"version":1,"view":)" + kViewJson + "}";

inline const TrustedWriteAssemblyStateIdentity kInitial =
    TrustedWriteAssemblyStateIdentity::initial("c1", kAssemblyID, helloChunk());

// Moves the three progress fields together, as one stored chunk does: one digest, 5 bytes covered,
// next index 1. Changing one alone would give a state that fails validation.
inline TrustedWriteAssemblyStateIdentity afterHello() {
    auto identity = kInitial;
    identity.chunkDigests = {kHelloDigest};
    identity.coveredBytes = 5;
    identity.nextChunkIndex = 1;
    return identity;
}

inline const TrustedWriteAssemblyPersistedChunk kHelloFile{1, 0, 4096, 5, kHello, true, kHelloDigest};
inline const std::string kHelloFileJson =
    R"({"bytes":"aGVsbG8=","chunkDigest":")" + kHelloDigest +
    R"(","chunkIndex":0,"finalChunk":true,"offset":4096,"totalBytes":5,"version":1})";
// Zero bytes from offset 0 in one final chunk. The digest is that of empty input, so an empty
// chunk still carries a digest.
inline const TrustedWriteAssemblyPersistedChunk kEmptyFile{1, 0, 0, 0, {}, true, kEmptyDigest};
inline const std::string kEmptyFileJson =
    R"({"bytes":"","chunkDigest":")" + kEmptyDigest +
    R"(","chunkIndex":0,"finalChunk":true,"offset":0,"totalBytes":0,"version":1})";
// Three bytes 0xff are "////" in Base64: the slashes show the canonical form.
inline const TrustedWriteAssemblyPersistedChunk kSlashFile{1, 2, 8, 11, {0xff, 0xff, 0xff}, true, std::string(64, 'd')};
// The digest here is just "d" repeated and does not belong to the three bytes, so this pair serves
// encoding and decoding and not validation.
inline const std::string kSlashFileJson =
    R"({"bytes":"////","chunkDigest":")" + std::string(64, 'd') +
    R"(","chunkIndex":2,"finalChunk":true,"offset":8,"totalBytes":11,"version":1})";

// The mode is octal 0644, which the JSON holds in decimal: 6 * 64 + 4 * 8 + 4 = 420.
inline const TrustedNodeMetadata kMetadata{7, 0644, 1000, 2000};
inline const std::string kMetadataJson =
    R"({"createdMilliseconds":1000,"inode":7,"mode":420,"modifiedMilliseconds":2000})";
// The target length 4101 is where the write ends, 4096 + 5. The state hash ties the request to the
// assembly as it stood after its only chunk.
inline const ChunkedContentMutationRequestIdentity kAssembledWrite{
    2, "r1", kView, "L1", kBase, "assembled-write", 4101, kAssemblyID, kAfterHelloHash, kMetadata};
inline const std::string kAssembledWriteJson = R"({"assemblyId":")" + kAssemblyID + R"(","assemblyStateHash":")" +
                                               kAfterHelloHash + R"(","expectedItemVersion":")" + kBase +
                                               R"(","logicalId":"L1","metadata":)" + kMetadataJson +
                                               R"(,"operation":"assembled-write","requestId":"r1","targetLength":4101,)"
                                               R"("version":2,"view":)" +
                                               kViewJson + "}";
// A truncation uses no assembly, so its ID and state hash are empty and their keys are left out of
// the JSON.
inline const ChunkedContentMutationRequestIdentity kTruncate{2,          "r2", kView,        "L1",         kBase,
                                                             "truncate", 0,    std::nullopt, std::nullopt, kMetadata};
inline const std::string kTruncateJson =
    R"({"expectedItemVersion":")" + kBase + R"(","logicalId":"L1","metadata":)" + kMetadataJson +
    R"(,"operation":"truncate","requestId":"r2","targetLength":0,"version":2,"view":)" + kViewJson + "}";

inline const TrustedProjectionWriteAssemblyOwner kOwner{"mount-1", "lease-1"};
inline const TrustedProjectionWriteAssemblyOwner kMountOwner{"mount-1", std::nullopt};

inline constexpr std::int64_t kNow = 1500;
// The first offset out of range, one more than the largest signed 64-bit number. The shift is done
// on an unsigned value, where bit 63 is an ordinary bit.
inline constexpr std::uint64_t kOffsetEnd = std::uint64_t{1} << 63;

struct AcceptanceCase {
    const char* name;
    std::function<void(Chunk&)> change;
    std::string expected;
};

// Turns the acceptance check into text, "ok" or the reason. The time is passed in, so the result
// does not depend on the clock.
inline std::string acceptanceOf(const Chunk& chunk, std::int64_t now = kNow,
                                const TrustedViewStoreLimits& limits = TrustedViewStoreLimits::production()) {
    return outcomeOf([&] { chunk.validate(limits, now); });
}

}  // namespace trusted_write_assembly_records_tests
}  // namespace orvel::trusted_core
