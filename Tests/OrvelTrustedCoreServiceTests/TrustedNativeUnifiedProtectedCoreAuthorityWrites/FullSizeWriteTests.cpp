// A full 1 MiB write without acknowledgements completes, and the volume
// stays readable after it.

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedWriteReply.hpp"
#include "OrvelTrustedCoreServiceTests/TrustedNativeUnifiedProtectedCoreAuthorityWrites/TrustedNativeUnifiedProtectedCoreAuthorityWritesTesting.hpp"

namespace orvel::trusted_core_service {
namespace native_authority_writes_tests {

TEST(NativeAuthorityWritesFullSize, A1MiBWriteWithoutAcknowledgementsCompletesAndTheVolumeStaysReadable) {
    NativeAuthorityOptions options;
    // The limits are optional, so they have to be filled in before the next line changes one of
    // them.
    options.viewLimits = trusted_core::TrustedViewStoreLimits::canonicalVector();
    options.viewLimits->maximumOverlayOperations = 1024;  // room for 512 chunks
    NativeAuthorityVolume volume(options);
    const auto session = volume.mountSession();
    const std::string content = patterned(1048576, 'A');
    const auto requests = writeRequests(volume, session, kAlphaID, content, "big-write");
    ASSERT_EQ(requests.size(), 512u);
    // Sends chunks 0 to 510 and leaves the last for its own checks. No reply is acknowledged, so
    // the 511 replay entries, which are kept until acknowledged, pile up during the write.
    for (std::size_t i = 0; i + 1 < requests.size(); ++i) {
        // A refusal is caught here so that the test output names the chunk at which it happened,
        // since a limit may be reached only after many chunks.
        try {
            const Reply ack = volume.send(session, requests[i]);
            ASSERT_TRUE(ack.ok()) << i;
        } catch (const Failure& failure) {
            FAIL() << "chunk " << i << ": " << failure.what() << " " << failure.message();
        }
    }
    const Reply final = volume.send(session, requests.back());
    ASSERT_TRUE(final.ok());
    const auto written = TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedWriteReply>(final.payload());
    EXPECT_EQ(written.receipt.bytesWritten, 1048576);
    EXPECT_EQ(publishedContent(volume, kAlphaID), content);

    // The next scope serves reads: the replay table still has room.
    NativeAuthoritySession next = session;
    // The commit published a new view, so the lookup has to use the scope from the write's reply.
    next.scope = written.scope;
    // The file is looked up by its directory and name, so the size and inode come from a new read
    // of the volume and not from the write's receipt.
    trusted_ipc::TrustedLookupPayload lookup{kDocsID, "alpha.txt"};
    const Reply found = volume.send(next, volume.request(next, Operation::lookup, lookup, "lookup"));
    const auto node = TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedVolumeNode>(found.payload());
    EXPECT_EQ(node.size, 1048576u);
    EXPECT_EQ(node.inode, kAlphaInode);
}

}  // namespace native_authority_writes_tests
}  // namespace orvel::trusted_core_service
