// What an assembly keeps on disk: its state file and chunk files checked with
// their reasons when read back, and a directory holding its state, its
// recorded chunks and at most the next one.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCore/TrustedWriteAssemblyRecords.hpp"
#include "OrvelTrustedCoreTests/CoreTestHelpers.hpp"
#include "OrvelTrustedCoreTests/TrustedWriteAssemblyRecords/TrustedWriteAssemblyRecordsTesting.hpp"

namespace orvel::trusted_core {
namespace trusted_write_assembly_records_tests {

// A row takes the valid state after "hello", applies its change and compares the outcome of
// validate with the reason it expects. Limits are tested on both sides: a total of 536870912 bytes
// passes and 536870913 does not; an expiry 86400000 ms (24 hours) after creation passes and one
// millisecond more does not.
TEST(WriteAssemblyStoredStateTest, StateFilesAreCheckedWithTheirReasons) {
    struct StateCase {
        const char* name;
        std::function<void(TrustedWriteAssemblyStateIdentity&)> change;
        std::string expected;
        bool reseal = true;  // recompute the hash after the change
        TrustedViewStoreLimits limits = TrustedViewStoreLimits::production();
    };
    auto canonicalVector = TrustedViewStoreLimits::canonicalVector();  // five overlay operations
    // One reason stands for a wrong checkout, version, owner shape, chunk index, byte count,
    // digest count or hash. Malformed owner tokens and impossible lifetimes have reasons of their
    // own in the rows below.
    const std::string state = R"(corruptStore("write assembly state"))";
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
             // The creation and expiry times stay set. Mount, lease and both times must be present
             // together or absent together, so the leftover times alone make the state corrupt.
             s.ownerMountID.reset();
             s.ownerLeaseID.reset();
         },
         state},
        {"nextIndexNegative",
         [](auto& s) {
             // No list can have -1 entries, so the digests are emptied to leave the negative index
             // as the thing under test.
             s.nextChunkIndex = -1;
             s.chunkDigests.clear();
         },
         state},
        {"nextIndexAtOverlayLimit",
         [](auto& s) {
             s.nextChunkIndex = 5;
             // The digest list grows with the index because their counts must agree. One digest
             // repeated five times is enough here, since checking a state file does not open the
             // chunk files the digests belong to.
             s.chunkDigests.assign(5, kHelloDigest);
         },
         "ok", true, canonicalVector},
        {"nextIndexBeyondOverlayLimit",
         [](auto& s) {
             s.nextChunkIndex = 6;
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
             // Two rules are broken at once, an empty owner mount and an unknown version. The
             // expected reason is that of the state, which fixes the order: state rules first,
             // owner tokens after them.
             s.ownerMountID = "";
             s.version = 0;
         },
         state},
    };
    for (const auto& c : cases) {
        auto identity = afterHello();
        // The change comes before sealing, so the hash covers the changed identity and cannot be
        // what fails. Without that order every changed row would be refused for its hash and would
        // prove nothing about its own rule.
        c.change(identity);
        // An unresealed row keeps the hash of the initial state, as a state
        // file whose hash was not recomputed after its last chunk would.
        const TrustedWriteAssemblyState file =
            c.reseal ? TrustedWriteAssemblyState::sealing(identity) : TrustedWriteAssemblyState{identity, kInitialHash};
        EXPECT_EQ(outcomeOf([&] { file.validate("c1", c.limits); }), c.expected) << c.name;
    }
    // A hash of sixty-four "F" characters has the right length but is not the digest of the
    // identity beside it, so it gets the same reason as any other broken state.
    EXPECT_EQ(outcomeOf([] {
                  TrustedWriteAssemblyState{afterHello(), std::string(64, 'F')}.validate("c1", {});
              }),
              state);
}

// A chunk file has to be valid in itself and has to be the one that was asked for. The index is
// passed in by the caller, so a sound file found under another index is refused.
TEST(WriteAssemblyStoredStateTest, ChunkFilesAreCheckedAgainstTheIndexAskedFor) {
    TrustedViewStoreLimits fourBytes = TrustedViewStoreLimits::production();
    // The limits of four and five bytes lie on either side of the five bytes of "hello": five
    // equals the limit and passes, four is exceeded and the same file is refused.
    fourBytes.maximumReadBytes = 4;
    TrustedViewStoreLimits fiveBytes = TrustedViewStoreLimits::production();
    fiveBytes.maximumReadBytes = 5;
    auto altered = kHelloFile;
    // The bytes change to "jello" while the stored digest stays that of "hello", so hashing the
    // bytes again reveals the change.
    altered.bytes[0] = 'j';
    auto tenth = kHelloFile;
    // The digest covers the bytes and not the index, so this copy stays valid as chunk 10. It
    // passes when 10 is asked for and fails when 11 is.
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
    // The files written out in braces give version, chunk index, offset, total bytes, bytes, final
    // flag and digest, in that order. The upper-case digest spells the same hash value and is
    // still refused, because a digest is accepted in lower-case hex only.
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

// The validator gets the directory's name, its state, the names found in it and a reader for chunk
// files. The rows show how it divides the work: single files are checked as such, then their order
// and agreement with the state, the names left over, and the byte sum.
TEST(WriteAssemblyDirectoryTest, ADirectoryHoldsItsStateItsRecordedChunksAndAtMostTheNextOne) {
    // "hello world" staged in two chunks from file offset 4096.
    const TrustedWriteAssemblyPersistedChunk hello{1, 0, 4096, 11, kHello, false, kHelloDigest};
    // Six bytes follow the five of "hello", so this chunk starts at 4096 + 5 = 4101 and the write
    // ends complete at 5 + 6 = 11 bytes.
    const Bytes worldBytes{' ', 'w', 'o', 'r', 'l', 'd'};
    const std::string worldDigest = TrustedCanonical::hash(ByteView(worldBytes));
    const TrustedWriteAssemblyPersistedChunk world{1, 1, 4101, 11, worldBytes, true, worldDigest};
    auto oneChunk = kInitial;
    oneChunk.totalBytes = 11;
    // Index, covered bytes and digests describe the same progress and have to move together: one
    // chunk recorded, 5 of 11 bytes covered, one digest.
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
        // The names listed and the files that can be read are kept apart, so a row can list a name
        // without a file behind it. Chunk 5 is listed that way and is refused as an orphan by its
        // name, without its contents being needed.
        std::vector<std::string> entries;
        Files files;
        std::string expected;
        std::string directory = kAssemblyID;
    };
    // The chunk is taken by value, so a row alters its own copy and "hello" and "world" stay
    // intact for the rows after it.
    auto with = [](TrustedWriteAssemblyPersistedChunk chunk, const std::function<void(decltype(chunk)&)>& change) {
        change(chunk);
        return chunk;
    };
    auto shortCovered = twoChunks;
    // The two chunks hold 11 bytes but the state claims 10. With 10 of 11 covered the last chunk
    // must not be final, so its row clears that flag; the order check then passes and the byte sum
    // is what fails.
    shortCovered.coveredBytes = 10;
    auto nearEnd = oneChunk;
    // Five bytes from 2^63 - 3 would end at 2^63 + 2, past the offset range. The row moves the
    // chunk to the same start, so its offset agrees with the state and the running offset is what
    // gets refused.
    nearEnd.startOffset = kOffsetEnd - 3;
    // The offset the first chunk must start at is out of range before the
    // chunk's own offset is compared with it.
    auto beyondEnd = oneChunk;
    beyondEnd.startOffset = kOffsetEnd;
    // A chunk is published before the state that records it, so a directory may hold exactly one
    // unrecorded chunk, the next in order. That chunk is still validated: stored under index 1
    // with index 2 inside, it is reported as a damaged chunk and not as an orphan.
    const std::vector<DirectoryCase> cases = {
        {"complete", twoChunks, {state, chunk0, chunk1}, {{chunk0, hello}, {chunk1, world}}, "ok"},
        {"chunkPublishedBeforeItsState", oneChunk, {state, chunk0, chunk1}, {{chunk0, hello}, {chunk1, world}}, "ok"},
        {"initialStateOnly", kInitial, {state}, {}, "ok"},
        {"otherAssembly", twoChunks, {state, chunk0, chunk1}, {{chunk0, hello}, {chunk1, world}},
         R"(corruptStore("write assembly identity"))", kOtherCheckoutAssemblyID},
        {"oneDigestTooFew",
         [&] {
             // The state still says that two chunks were stored but keeps one digest. It is sealed
             // afterwards, so the count is at fault and not the hash.
             auto s = twoChunks;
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
                            // With its digest recomputed the altered chunk is valid in itself.
                            // Only the digest recorded in the state tells that these are other
                            // bytes, hence the sequence reason and not the chunk reason.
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
        // The reader looks a chunk up by the file name of its index, as a directory would. It
        // hands back the stored record unchecked, which leaves validation to the function under
        // test.
        const auto reader = [&c](std::int64_t index) {
            const auto found = c.files.find(TrustedWriteAssemblyPersistedChunk::fileName(index));
            if (found == c.files.end()) throw std::runtime_error("no chunk file");
            return found->second;
        };
        // Sealing here gives a row a hash that fits its identity, however the identity was
        // altered, so the refusal comes from the rule the row is named after.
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
