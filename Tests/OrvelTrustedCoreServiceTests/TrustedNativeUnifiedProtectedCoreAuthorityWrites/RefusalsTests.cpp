// The refusals of both builders: each leaves the volume as it was, and a
// write through an open for reading is refused as stale.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreServiceTests/TrustedNativeUnifiedProtectedCoreAuthorityWrites/TrustedNativeUnifiedProtectedCoreAuthorityWritesTesting.hpp"

namespace orvel::trusted_core_service {
namespace native_authority_writes_tests {

TEST(NativeAuthorityWritesRefusals, EachRefusalLeavesTheVolumeAsItWas) {
    using Build = std::function<Request(const NativeAuthorityVolume&, const NativeAuthoritySession&,
                                        const TrustedVolumeOpenHandle& alphaOpen)>;
    struct Case {
        const char* name;
        Build build;
        ErrorCode code;
    };
    const auto maximum = static_cast<std::uint64_t>(trusted_core::TrustedViewStoreLimits::fixedD3MaximumObjectBytes);
    // The open of /docs/alpha.txt presented for another file.
    const auto forBeta = [](TrustedVolumeOpenHandle open, std::uint64_t inode) {
        open.handleID = kBetaID;
        open.inode = inode;
        return open;
    };
    const std::vector<Case> cases = {
        {"a write to a directory",
         [](const auto& v, const auto& s, const auto&) { return writeChunk(v, s, kDocsID, 0, "x", 1, "m", 0, true); },
         ErrorCode::isDirectory},
        {"a truncate of a directory",
         [](const auto& v, const auto& s, const auto&) { return truncateRequest(v, s, kDocsID, 0, "m"); },
         ErrorCode::isDirectory},
        // The directory is refused before the open is looked at.
        {"a write to a directory through an open",
         [](const auto& v, const auto& s, auto open) {
             open.handleID = kDocsID;
             open.inode = kDocsInode;
             return writeChunk(v, s, kDocsID, 0, "x", 1, "m", 0, true, open);
         },
         ErrorCode::isDirectory},
        {"a truncate of a directory through an open",
         [](const auto& v, const auto& s, auto open) {
             open.handleID = kDocsID;
             open.inode = kDocsInode;
             return truncateRequest(v, s, kDocsID, 0, "m", open);
         },
         ErrorCode::isDirectory},
        {"a truncate one byte over the object limit",
         [=](const auto& v, const auto& s, const auto& open) {
             return truncateRequest(v, s, kBetaID, maximum + 1, "m", forBeta(open, kBetaInode));
         },
         ErrorCode::noSpace},
        {"a truncate at the object limit passes that check",
         [=](const auto& v, const auto& s, const auto& open) {
             return truncateRequest(v, s, kBetaID, maximum, "m", forBeta(open, kBetaInode));
         },
         ErrorCode::badFileDescriptor},
        {"a write through the open of another file",
         [=](const auto& v, const auto& s, const auto& open) {
             return writeChunk(v, s, kBetaID, 0, "x", 1, "m", 0, true, forBeta(open, kBetaInode));
         },
         ErrorCode::badFileDescriptor},
        {"a write through an open naming another file's inode",
         [=](const auto& v, const auto& s, const auto& open) {
             return writeChunk(v, s, kBetaID, 0, "x", 1, "m", 0, true, forBeta(open, kAlphaInode));
         },
         ErrorCode::badFileDescriptor},
        {"a truncate through the open of another file",
         [=](const auto& v, const auto& s, const auto& open) {
             return truncateRequest(v, s, kBetaID, 1, "m", forBeta(open, kBetaInode));
         },
         ErrorCode::badFileDescriptor},
        {"a write through the open with another inode",
         [](const auto& v, const auto& s, auto open) {
             open.inode = kBetaInode;
             return writeChunk(v, s, kAlphaID, 0, "x", 1, "m", 0, true, open);
         },
         ErrorCode::badFileDescriptor},
        // The view store itself refuses a final flag that disagrees with
        // what the chunk completes.
        {"a chunk that completes the write but is not final",
         [](const auto& v, const auto& s, const auto&) { return writeChunk(v, s, kAlphaID, 0, "xy", 2, "m", 0, false); },
         ErrorCode::replayConflict},
        {"a final chunk that leaves the write incomplete",
         [](const auto& v, const auto& s, const auto&) { return writeChunk(v, s, kAlphaID, 0, "x", 2, "m", 0, true); },
         ErrorCode::replayConflict},
        {"a first chunk that is not chunk 0",
         [](const auto& v, const auto& s, const auto&) { return writeChunk(v, s, kAlphaID, 0, "x", 2, "m", 1, false); },
         ErrorCode::replayConflict},
        {"a write of a file that is not there",
         [](const auto& v, const auto& s, const auto&) {
             return writeChunk(v, s, trusted_core::protected_view_store_test_support::idOf("missing"), 0, "x", 1, "m",
                               0, true);
         },
         ErrorCode::noEntry},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NativeAuthorityVolume volume;
        const auto session = volume.mountSession();
        const auto alphaOpen = openFile(volume, session, kAlphaID, kAlphaInode, TrustedVolumeOpenMode::write, "open");
        const auto before = volume.store().publishedView();
        const auto failure = dataPlaneFailure([&] { volume.send(session, c.build(volume, session, alphaOpen)); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), c.code);
        EXPECT_EQ(failure->message(), "");
        EXPECT_EQ(volume.store().publishedView(), before);
        EXPECT_TRUE(mutationDecisions(volume).empty());
        EXPECT_EQ(publishedContent(volume, kAlphaID), "alpha contents");
        EXPECT_EQ(publishedContent(volume, kBetaID), "beta");
    }
}

TEST(NativeAuthorityWritesRefusals, AWriteThroughAReadOpenIsRefusedAsStale) {
    NativeAuthorityVolume volume;
    const auto session = volume.mountSession();
    const auto open = openFile(volume, session, kAlphaID, kAlphaInode, TrustedVolumeOpenMode::read, "open");
    const auto failure =
        dataPlaneFailure([&] { volume.send(session, writeChunk(volume, session, kAlphaID, 0, "x", 1, "m", 0, true, open)); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), ErrorCode::staleLease);
    EXPECT_EQ(publishedContent(volume, kAlphaID), "alpha contents");
}

}  // namespace native_authority_writes_tests
}  // namespace orvel::trusted_core_service
