// Writes through an open after the lease expired: the open carries its own
// file and never another, a clock without five minutes left stages nothing,
// and the payload's open must be the request's.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedMutationReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedWriteReply.hpp"
#include "OrvelTrustedCoreServiceTests/TrustedNativeUnifiedProtectedCoreAuthorityWrites/TrustedNativeUnifiedProtectedCoreAuthorityWritesTesting.hpp"

namespace orvel::trusted_core_service {
namespace native_authority_writes_tests {

TEST(NativeAuthorityWritesPinned, AnOpenCarriesItsOwnFilePastAnExpiredLease) {
    for (const bool truncate : {false, true}) {
        SCOPED_TRACE(truncate ? "truncate" : "write");
        NativeAuthorityVolume volume;
        const auto session = volume.mountSession();
        const auto open = openFile(volume, session, kAlphaID, kAlphaInode, TrustedVolumeOpenMode::write, "open");
        volume.now += 60001;  // the session's lease has expired
        const Reply reply = truncate ? volume.send(session, truncateRequest(volume, session, kAlphaID, 5, "m", open))
                                     : writeWhole(volume, session, kAlphaID, "ALPHA", "m", open);
        ASSERT_TRUE(reply.ok());
        const auto receipt =
            truncate ? TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedMutationReply>(reply.payload()).receipt
                     : TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedWriteReply>(reply.payload())
                           .receipt.mutation;
        ASSERT_TRUE(receipt.reboundOpen);
        EXPECT_EQ(receipt.reboundOpen->openID, open.openID);
        EXPECT_EQ(receipt.reboundOpen->handleID, kAlphaID);
        EXPECT_EQ(receipt.reboundOpen->inode, kAlphaInode);
        EXPECT_EQ(publishedContent(volume, kAlphaID), truncate ? "alpha" : "ALPHA contents");
    }
}

TEST(NativeAuthorityWritesPinned, AnOpenOfOneFileNeverWritesOrTruncatesAnother) {
    struct Case {
        const char* name;
        bool truncate;
        std::uint64_t inode;  // the inode the payload's open names
    };
    const std::vector<Case> cases = {
        {"write, the other file's inode", false, kBetaInode},
        {"write, the pinned file's inode", false, kAlphaInode},
        {"truncate, the other file's inode", true, kBetaInode},
        {"truncate, the pinned file's inode", true, kAlphaInode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NativeAuthorityVolume volume;
        const auto session = volume.mountSession();
        auto open = openFile(volume, session, kAlphaID, kAlphaInode, TrustedVolumeOpenMode::write, "open");
        volume.now += 60001;
        const auto before = volume.store().publishedView();
        open.handleID = kBetaID;  // the open of /docs/alpha.txt, presented for /docs/beta.txt
        open.inode = c.inode;
        const Request request = c.truncate ? truncateRequest(volume, session, kBetaID, 1, "m", open)
                                           : writeChunk(volume, session, kBetaID, 0, "B", 1, "m", 0, true, open);
        const auto work = viewStoreWork(volume);
        const auto failure = dataPlaneFailure([&] { volume.send(session, request); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), ErrorCode::badFileDescriptor);
        EXPECT_EQ(viewStoreWork(volume), work) << "refused before anything is staged or prepared";
        EXPECT_EQ(volume.store().publishedView(), before);
        EXPECT_TRUE(mutationDecisions(volume).empty());
        EXPECT_EQ(publishedContent(volume, kAlphaID), "alpha contents");
        EXPECT_EQ(publishedContent(volume, kBetaID), "beta");
    }
}

TEST(NativeAuthorityWritesPinned, AClockWithoutFiveMinutesLeftStagesNothing) {
    NativeAuthorityVolume volume;
    const auto session = volume.mountSession();
    const auto open = openFile(volume, session, kAlphaID, kAlphaInode, TrustedVolumeOpenMode::write, "open");
    volume.now = std::numeric_limits<std::int64_t>::max() - 1000;  // no assembly expiry fits
    const auto failure = dataPlaneFailure(
        [&] { volume.send(session, writeChunk(volume, session, kAlphaID, 0, "xy", 4, "m", 0, false, open)); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), ErrorCode::noSpace);
    const fs::path area = volume.stores().viewRoot() / "write-assemblies";
    EXPECT_TRUE(!fs::exists(area) || fs::is_empty(area)) << "no assembly was staged";
}

TEST(NativeAuthorityWritesPinned, APayloadOpenOtherThanTheRequestsOpenIsAnInvalidArgument) {
    // The pinned path follows the request's open, and the payload's open
    // must be that one: the payload check refuses the pair ("openID-payload")
    // before a builder reads or stages anything.
    NativeAuthorityVolume volume;
    const auto session = volume.mountSession();
    const auto alpha = openFile(volume, session, kAlphaID, kAlphaInode, TrustedVolumeOpenMode::write, "open-a");
    const auto beta = openFile(volume, session, kBetaID, kBetaInode, TrustedVolumeOpenMode::write, "open-b");
    volume.now += 60001;
    ChunkPayload payload;
    payload.handleID = kBetaID;
    payload.open = beta;
    payload.bytes = bytesOf("B");
    payload.totalBytes = 1;
    const Request request = volume.request(session, Operation::write, TrustedXPCVolumeWireCodec::encode(payload),
                                           "w", alpha.openID, std::string("m"));
    const auto failure = dataPlaneFailure([&] { volume.send(session, request); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), ErrorCode::invalidArgument);
    EXPECT_EQ(failure->message(), "openID-payload");
    EXPECT_EQ(publishedContent(volume, kBetaID), "beta");
}

}  // namespace native_authority_writes_tests
}  // namespace orvel::trusted_core_service
