// The acceptance of a chunk: its rules checked in order with their reasons,
// a chunk whose file would not fit the read bound refused before anything is
// written, retire owners, and assembly IDs that check their inputs and depend
// on the checkout.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCore/TrustedWriteAssemblyRecords.hpp"
#include "OrvelTrustedCoreTests/CoreTestHelpers.hpp"
#include "OrvelTrustedCoreTests/TrustedWriteAssemblyRecords/TrustedWriteAssemblyRecordsTesting.hpp"

namespace orvel::trusted_core {
namespace trusted_write_assembly_records_tests {

// Pins down which write chunks are accepted and which reason is reported for the ones that are
// not. The tables start from a valid chunk, change a few fields and compare the text from
// acceptanceOf, so a failing row points at its own change. The size table goes further: it also
// encodes the chunk file, measures it and, for accepted chunks, decodes and validates it, which
// ties acceptance to what can be read back later. The remaining tests cover owner values, also as
// keys of an unordered set, and the inputs of assembly IDs. The tests share constants but no
// changing state, so their order does not matter.
TEST(WriteAssemblyChunkAcceptanceTest, RulesAreCheckedInOrderWithTheirReasons) {
    // Right length but wrong case, so a row using it can fail only on the lowercase rule. The
    // 63-digit string below fails only on length. The lambdas in the table capture both by
    // reference, so both must outlive it.
    const std::string upper(64, 'A');
    const std::string shortHash(63, 'a');
    // Acceptance looks at one chunk alone: index 99999 passes here although no earlier chunk
    // exists, because gaps are found only when a chunk is placed against a state. Limits are
    // tested on both sides, such as 160 and 161 characters. For the offset, the five bytes count
    // too: kOffsetEnd - 6 ends at 2^63 - 1 and passes, kOffsetEnd - 5 ends at 2^63 and is a limit,
    // and an offset already at 2^63 is invalid input.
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
             // Starting without an owner leaves the mount as the one owner field present, so a
             // mount alone must not count as an owner.
             c = ownerlessChunk();
             c.ownerMountID = "mount-1";
         },
         R"(invalidInput("write assembly owner"))"},
        {"ownerWithoutLease", [](Chunk& c) { c.ownerLeaseID.reset(); }, R"(invalidInput("write assembly owner"))"},
        {"ownerWithoutTimes",
         [](Chunk& c) {
             // Mount and lease stay set. The four owner fields belong together, and an owner
             // without a lifetime is reported as an owner fault, not as a lifetime fault.
             c.createdAtMilliseconds.reset();
             c.expiresAtMilliseconds.reset();
         },
         R"(invalidInput("write assembly owner"))"},
        {"timesWithoutOwner",
         [](Chunk& c) {
             // The reverse of the row above: a lifetime that belongs to nobody is refused with the
             // same reason.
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
             // The expiry of 2000 is still in the future here, so only its being equal to the
             // creation time can cause the refusal. Created at 1999 with the same expiry passes,
             // which makes one millisecond the shortest lifetime.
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
             // Empty bytes are accepted only when the total is zero and the chunk is final. This
             // row keeps the final flag of the hello chunk; the two rows after it break one of the
             // conditions each.
             c.bytes.clear();
             c.totalBytes = 0;
         },
         "ok"},
        {"emptyBytesNotFinal",
         [](Chunk& c) {
             c.bytes.clear();
             c.totalBytes = 0;
             // The only difference from the accepted zero-length write. An empty chunk that is not
             // final would promise more bytes to a write that has none.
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
             // Three faults from different stages of the check. Only the recovery identity is
             // reported, so moving that check behind the mutation ID or the inode would change the
             // result.
             c.recoveryIdentityHash = upper;
             c.mutationID = "";
             c.inode = 0;
         },
         R"(invalidInput("write recovery identity"))"},
        {"ownerBeforeChunk",
         [](Chunk& c) {
             // Without its lease the owner is incomplete, and the zero inode is a chunk fault. The
             // owner reason must win, which fixes the owner check before the chunk check.
             c.ownerLeaseID.reset();
             c.inode = 0;
         },
         R"(invalidInput("write assembly owner"))"},
    };
    for (const auto& c : cases) {
        // A fresh chunk for each row keeps one change from leaking into the next. The row that
        // changes nothing shows that the starting chunk is valid, so refusals come from the
        // changes.
        Chunk chunk = helloChunk();
        c.change(chunk);
        EXPECT_EQ(acceptanceOf(chunk), c.expected) << c.name;
    }
}

// The limit depends on more than the byte count, because the numbers in the file take room as
// well. Around the Base64 text the widest production row needs 195 bytes and the whole write 170:
// four more index digits, eighteen more offset digits, two more total digits, and one more letter
// in false than in true.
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
    small.maximumReadBytes = 65536;
    // With a read limit of five bytes the byte count binds, not the file.
    TrustedViewStoreLimits tiny = TrustedViewStoreLimits::production();
    // The file bound becomes 5 + 8192 = 8197, far above the 172 bytes of the file, so the file
    // size cannot be what refuses the sixth byte.
    tiny.maximumReadBytes = 5;
    struct BoundCase {
        const char* name;
        TrustedViewStoreLimits limits;
        std::int64_t chunkIndex;
        std::uint64_t offset;
        std::int64_t totalBytes;  // 0: the chunk is the whole write
        bool finalChunk;
        std::size_t byteCount;
        // Given for refused rows too, so the table shows by how much a file misses the bound.
        // Base64 grows in steps of four characters for three bytes: 55164 bytes become 73552
        // characters, and one more byte makes 73556.
        std::uint64_t fileBytes;
        const char* expected;
    };
    const auto production = TrustedViewStoreLimits::production();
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
        // The value of the byte is irrelevant, since the length of Base64 text depends only on how
        // many bytes there are.
        chunk.bytes.assign(c.byteCount, 0x5a);
        // Zero can stand for the whole write because no row has a byte count of zero. A row for an
        // empty write would still get a total of 0 from the count.
        chunk.totalBytes = c.totalBytes != 0 ? c.totalBytes : static_cast<std::int64_t>(c.byteCount);
        chunk.finalChunk = c.finalChunk;
        EXPECT_EQ(acceptanceOf(chunk, kNow, c.limits), c.expected) << c.name;

        // Built for refused chunks as well: making the persisted chunk does not apply the
        // acceptance limits, so the file that would have been too large can still be measured.
        const auto file = TrustedWriteAssemblyPersistedChunk::of(chunk);
        const std::string bytes = TrustedCanonical::encode(file);
        EXPECT_EQ(bytes.size(), c.fileBytes) << c.name;
        // The conversion to a string makes this compare the text; two const char pointers would
        // compare addresses.
        if (std::string(c.expected) == "ok") {
            // What was accepted reads back: within the bound, canonical and valid.
            EXPECT_LE(static_cast<std::int64_t>(bytes.size()),
                      TrustedWriteAssemblyPersistedChunk::fileReadBound(c.limits));
            EXPECT_EQ(TrustedCanonical::decode<TrustedWriteAssemblyPersistedChunk>(bytes), file) << c.name;
            // Validation gets the expected index and the limits of the row, so a chunk accepted
            // under small limits must also be valid under those, not just under the production
            // ones.
            EXPECT_EQ(outcomeOf([&] { file.validate(c.chunkIndex, c.limits); }), "ok") << c.name;
        }
    }
    EXPECT_EQ(TrustedWriteAssemblyPersistedChunk::fileReadBound(production), 4194304 + 8192);
}

TEST(WriteAssemblyChunkAcceptanceTest, RetireOwnersAreTokensOfAtMost160Characters) {
    // The lease is optional: an owner with only a mount is valid. A lease that is present must
    // follow the token rules, so a leading space is refused. The mount has its own reason, seen
    // with and without a lease beside it.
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
    // The repeated owner collapses, leaving two entries. The other two share the mount, so
    // equality must tell a missing lease from a given one.
    const std::unordered_set<TrustedProjectionWriteAssemblyOwner> owners{kOwner, kMountOwner, kOwner};
    EXPECT_EQ(owners.size(), 2u);
    // Equal owners must hash alike even when built separately, or a lookup in an unordered set
    // could miss an entry that is there.
    EXPECT_EQ(
        std::hash<TrustedProjectionWriteAssemblyOwner>{}(kOwner),
        std::hash<TrustedProjectionWriteAssemblyOwner>{}(TrustedProjectionWriteAssemblyOwner{"mount-1", "lease-1"}));
}

TEST(WriteAssemblyChunkAcceptanceTest, AssemblyIDsCheckTheirInputsAndDependOnTheCheckout) {
    EXPECT_EQ(outcomeOf([] { TrustedWriteAssemblyLocator::assemblyID("c1", std::string(64, 'A'), "m1"); }),
              R"(invalidInput("write recovery identity"))");
    EXPECT_EQ(outcomeOf([] { TrustedWriteAssemblyLocator::assemblyID("c1", kRecovery, std::string(161, 'm')); }),
              R"(invalidInput("write mutation id"))");
    // Both inputs are empty, and the recovery identity is the one reported, so it is checked
    // before the mutation ID.
    EXPECT_EQ(outcomeOf([] { TrustedWriteAssemblyLocator::assemblyID("c1", "", ""); }),
              R"(invalidInput("write recovery identity"))");
    // Recovery identity and mutation ID are the same on both sides, so the checkout alone must
    // make the IDs differ. Otherwise equal writes from two checkouts would share one assembly.
    EXPECT_NE(TrustedWriteAssemblyLocator::assemblyID("c1", kRecovery, "m1"),
              TrustedWriteAssemblyLocator::assemblyID("c2", kRecovery, "m1"));
}

}  // namespace trusted_write_assembly_records_tests
}  // namespace orvel::trusted_core
