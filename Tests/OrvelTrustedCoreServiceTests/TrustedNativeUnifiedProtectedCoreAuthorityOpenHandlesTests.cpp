/*
 * Checks that opening a file pins it in the journal, that reopening and closing change that pin,
 * and that reads carrying an open ID go through it. A test creates a volume, mounts an
 * OpenHandlesSession on it and sends requests built from short seeds. It then compares the decoded
 * reply with the decision journalled under an ID made from the operation and the request ID. The
 * refusal tests compare the list of decision IDs before and after, so a refused request must leave
 * no trace. Steps within a test depend on order, because the handle one request returns is the
 * input of later ones.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "NativeAuthorityTestSupport.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReadReplayCoordinate.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCloseOpenPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCloseOpenReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedLookupPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedOpenPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedReadPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedReadReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeNode.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeOpenHandle.hpp"
#include "UnifiedProjectionCoordinatorTestSupport.hpp"

// "handle.open", "handle.close" and "handle.read" through the composed data
// plane of a mounted session over the fixture's small volume.
namespace orvel::trusted_core_service {
namespace native_authority_open_handles_tests {

using namespace native_authority_test_support;
using trusted_ipc::TrustedCloseOpenPayload;
using trusted_ipc::TrustedCloseOpenReply;
using trusted_ipc::TrustedOpenPayload;
using trusted_ipc::TrustedReadPayload;
using trusted_ipc::TrustedReadReply;
using trusted_ipc::TrustedVolumeOpenHandle;
using trusted_ipc::TrustedVolumeOpenMode;
using trusted_ipc::TrustedXPCVolumeWireCodec;
using Kind = TrustedUnifiedOpenPinChange::Kind;

// The journal's decision `decisionID`; fails the test when there is none.
TrustedUnifiedDecision journalledDecision(const NativeAuthorityVolume& volume, const std::string& decisionID) {
    // Walks the journal in the order of its sequences and returns a copy of the first match.
    // Records whose payload is another type are skipped by get_if, which gives null for them.
    for (const auto sequence : volume.journal().journalSequences()) {
        const auto record = volume.journal().record(sequence);
        if (const auto* decision = std::get_if<TrustedUnifiedDecision>(&record.event.payload)) {
            if (decision->decisionID == decisionID) return *decision;
        }
    }
    // ADD_FAILURE marks the test as failed but does not stop it, so the caller goes on with an
    // empty decision. Callers that index into openPinChanges must therefore check its size first.
    ADD_FAILURE() << "no decision " << decisionID;
    return {};
}

// Reduces a decision to its pin changes in journalled order, so comparing the result checks the
// sequence as well as the content. Open IDs are dropped here and need a check of their own.
std::vector<std::pair<Kind, TrustedVolumeOpenMode>> pinSteps(const TrustedUnifiedDecision& decision) {
    std::vector<std::pair<Kind, TrustedVolumeOpenMode>> steps;
    for (const auto& change : decision.openPinChanges) steps.emplace_back(change.kind, change.mode);
    return steps;
}

// A mounted session on the fixture and the requests it sends.
class OpenHandlesSession {
public:
    // Keeps a reference to the volume, which must outlive this object, and mounts at once. The
    // session is therefore bound to the view current at construction. A second session on the same
    // volume passes another binding character, as the publish test does with 'c'.
    explicit OpenHandlesSession(NativeAuthorityVolume& volume, char binding = 'b')
        : volume_(volume), session_(volume.mountSession(binding)) {}

    const NativeAuthoritySession& session() const { return session_; }

    // Builds the request without sending it, so that a test can send the same one twice or use its
    // request ID to find the decision. A given previous handle makes this a reopen of that open.
    Request openRequest(const std::string& seed, const std::string& handleID, std::uint64_t inode,
                        TrustedVolumeOpenMode mode, const std::optional<TrustedVolumeOpenHandle>& previous = {}) const {
        TrustedOpenPayload payload{inode, handleID, previous, mode};
        std::optional<std::string> openID;
        // The previous open is named twice, by the whole handle in the payload and by its ID on
        // the request itself. Both come from the same handle, so they agree.
        if (previous) openID = previous->openID;
        return volume_.request(session_, Operation::openFile, payload, seed, openID);
    }
    Reply open(const std::string& seed, const std::string& handleID, std::uint64_t inode, TrustedVolumeOpenMode mode,
               const std::optional<TrustedVolumeOpenHandle>& previous = {}) const {
        return volume_.send(session_, openRequest(seed, handleID, inode, mode, previous));
    }
    static TrustedVolumeOpenHandle handleOf(const Reply& reply) {
        return TrustedXPCVolumeWireCodec::decode<TrustedVolumeOpenHandle>(reply.payload());
    }

    // Without an open ID the read goes to the view the session is bound to; with one it goes to
    // the view that open has pinned.
    Request readRequest(const std::string& seed, const std::string& handleID, std::uint64_t offset,
                        std::int64_t length, const std::optional<std::string>& openID = {}) const {
        TrustedReadPayload payload{handleID, openID, offset, length};
        return volume_.request(session_, Operation::read, payload, seed, openID);
    }
    Reply read(const std::string& seed, const std::string& handleID, std::uint64_t offset, std::int64_t length,
               const std::optional<std::string>& openID = {}) const {
        return volume_.send(session_, readRequest(seed, handleID, offset, length, openID));
    }
    static TrustedReadReply bytesOf(const Reply& reply) {
        return TrustedXPCVolumeWireCodec::decode<TrustedReadReply>(reply.payload());
    }

    // An empty `retaining` closes the open completely, while a mode keeps it alive under that
    // mode. The request is not returned, so callers recover its ID with volume.requestID(seed).
    Reply close(const std::string& seed, const TrustedVolumeOpenHandle& open,
                std::optional<TrustedVolumeOpenMode> retaining) const {
        TrustedCloseOpenPayload payload{open, retaining};
        return volume_.send(session_, volume_.request(session_, Operation::closeFile, payload, seed, open.openID));
    }

private:
    NativeAuthorityVolume& volume_;
    NativeAuthoritySession session_;
};

TEST(NativeAuthorityOpenHandlesOpen, NamesTheOpenAfterThePeerAndTheRequestAndPinsTheNodeOfTheBoundView) {
    NativeAuthorityVolume volume;
    const OpenHandlesSession client(volume);
    // The request is kept because its ID goes into the expected open name and the decision ID, and
    // because it is sent a second time below.
    const Request first = client.openRequest("open-1", kAlphaID, kAlphaInode, TrustedVolumeOpenMode::readWrite);
    const Reply reply = volume.send(client.session(), first);
    ASSERT_TRUE(reply.ok());
    EXPECT_FALSE(reply.fields().replayed);
    const auto handle = OpenHandlesSession::handleOf(reply);

    // The name is computed here independently of the reply: hash the peer's identity hash, a colon
    // and the request ID, then keep the first 48 hex digits. With the five characters of "open-"
    // that makes 53.
    const std::string expectedID =
        "open-" + trusted_ipc::TrustedIPCSHA256::hex(mountAdapterPeer().recoveryIdentityHash + ":" + first.requestID())
                      .substr(0, 48);
    EXPECT_EQ(handle.openID, expectedID);
    EXPECT_EQ(handle.openID.size(), 53u);
    const auto& scope = client.session().scope;
    // The handle carries the mount, lease, view and generation of the session's scope, which ties
    // the open to that mount and to the view it was made in.
    EXPECT_EQ(handle.access, (trusted_ipc::TrustedVolumeAccess{"session-1", scope.mountID, scope.leaseID,
                                                               scope.viewHash, scope.generationID}));
    EXPECT_EQ(handle.inode, kAlphaInode);
    EXPECT_EQ(handle.handleID, kAlphaID);
    EXPECT_EQ(handle.mode, TrustedVolumeOpenMode::readWrite);

    const auto decision = journalledDecision(volume, "xpc-handle.open-" + first.requestID());
    // Has to be an ASSERT, since front() on an empty vector is undefined and journalledDecision
    // returns an empty decision when it finds none.
    ASSERT_EQ(decision.openPinChanges.size(), 1u);
    const auto& pin = decision.openPinChanges.front();
    EXPECT_EQ(pin.kind, Kind::pin);
    EXPECT_EQ(pin.openID, expectedID);
    EXPECT_EQ(pin.mountID, scope.mountID);
    EXPECT_EQ(pin.leaseID, scope.leaseID);
    EXPECT_EQ(pin.viewHash, scope.viewHash);
    EXPECT_EQ(pin.logicalID, kAlphaID);
    EXPECT_EQ(pin.handleID, kAlphaID);
    EXPECT_EQ(pin.inode, kAlphaInode);
    // The mode the volume presents the file with (as a lookup reports it),
    // not the 0644 the view records: the store's node check requires it.
    const trusted_ipc::TrustedLookupPayload lookup{kDocsID, "alpha.txt"};
    const auto node = TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedVolumeNode>(
        volume.send(client.session(), volume.request(client.session(), Operation::lookup, lookup, "lookup-1"))
            .payload());
    EXPECT_EQ(pin.nodeMode, node.mode);
    // A literal beside the comparison with the lookup, so the test still notices if lookup and pin
    // both moved to another mode together.
    EXPECT_EQ(pin.nodeMode, 0600u);
    const auto record = volume.view().projectionAttributes(volume.genesis(), kAlphaID);
    EXPECT_EQ(pin.itemVersion, record.itemVersion);
    EXPECT_EQ(pin.contentDigest, record.contentDigest);
    EXPECT_EQ(pin.createdMilliseconds, record.metadata.createdMilliseconds);
    EXPECT_EQ(pin.modifiedMilliseconds, record.metadata.modifiedMilliseconds);

    // The same request again is the same open, answered from its replay record.
    const Reply again = volume.send(client.session(), first);
    // The flag tells a replay from a second execution, and the equal payload shows that the retry
    // got the same open ID and not a new one.
    EXPECT_TRUE(again.fields().replayed);
    EXPECT_EQ(again.payload(), reply.payload());
    // Another request identifier is another open of the same file.
    const auto second = OpenHandlesSession::handleOf(
        client.open("open-2", kAlphaID, kAlphaInode, TrustedVolumeOpenMode::readWrite));
    EXPECT_NE(second.openID, handle.openID);
    EXPECT_EQ(second.openID.size(), 53u);
    // Another peer repeating the request identifier names another open.
    EXPECT_NE(expectedID, "open-" + trusted_ipc::TrustedIPCSHA256::hex(mountAdapterPeer('8').recoveryIdentityHash +
                                                                       ":" + first.requestID())
                                        .substr(0, 48));
}

TEST(NativeAuthorityOpenHandlesOpen, ReopeningKeepsTheOpenAndJournalsUnpinBeforePin) {
    NativeAuthorityVolume volume;
    const OpenHandlesSession client(volume);
    const auto held =
        OpenHandlesSession::handleOf(client.open("open-1", kAlphaID, kAlphaInode, TrustedVolumeOpenMode::readWrite));
    // The reopen has a request ID of its own, from which a fresh open would get a new name.
    // Passing `held` is what makes the open keep its old one.
    const Request reopen = client.openRequest("open-2", kAlphaID, kAlphaInode, TrustedVolumeOpenMode::read, held);
    const auto reopened = OpenHandlesSession::handleOf(volume.send(client.session(), reopen));
    EXPECT_EQ(reopened.openID, held.openID);
    EXPECT_EQ(reopened.mode, TrustedVolumeOpenMode::read);

    const auto decision = journalledDecision(volume, "xpc-handle.open-" + reopen.requestID());
    // The unpin carries the old mode and the pin the new one. Both concern the same open ID, so in
    // the reverse order the unpin would come after the new pin and could take it away.
    EXPECT_EQ(pinSteps(decision), (std::vector<std::pair<Kind, TrustedVolumeOpenMode>>{
                                      {Kind::unpin, TrustedVolumeOpenMode::readWrite},
                                      {Kind::pin, TrustedVolumeOpenMode::read}}));
    for (const auto& change : decision.openPinChanges) EXPECT_EQ(change.openID, held.openID);
}

TEST(NativeAuthorityOpenHandlesOpen, RefusalsJournalNothing) {
    NativeAuthorityVolume volume;
    const OpenHandlesSession client(volume);
    const auto held =
        OpenHandlesSession::handleOf(client.open("open-1", kAlphaID, kAlphaInode, TrustedVolumeOpenMode::read));
    auto unknown = held;
    // Just the ID differs from a real handle, and it keeps the normal shape of "open-" plus 48
    // characters. The refusal thus comes from the missing pin and not from a malformed or
    // mismatched handle.
    unknown.openID = "open-" + std::string(48, 'e');
    struct Case {
        const char* name;
        Request request;
        ErrorCode code;
    };
    const std::vector<Case> cases{
        // The inode no longer names the node (the file was replaced).
        {"stale inode", client.openRequest("bad-1", kAlphaID, kBetaInode, TrustedVolumeOpenMode::read),
         ErrorCode::noEntry},
        {"missing node", client.openRequest("bad-2", repeated('d'), 77, TrustedVolumeOpenMode::read), ErrorCode::noEntry},
        // A previous open the store holds no pin for.
        {"unknown previous", client.openRequest("bad-3", kAlphaID, kAlphaInode, TrustedVolumeOpenMode::read, unknown),
         ErrorCode::staleLease},
    };
    // Taken after the open that produced `held`, because that open journals a decision itself.
    // Building the cases above sends nothing.
    const auto before = volume.decisionIDs();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // dataPlaneFailure runs the call and hands back the failure it raised, or nothing when the
        // call succeeded. The ASSERT below must come before the failure is dereferenced.
        const auto failure = dataPlaneFailure([&] { volume.send(client.session(), c.request); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), c.code);
        EXPECT_EQ(failure->message(), "");
    }
    EXPECT_EQ(volume.decisionIDs(), before);
}

TEST(NativeAuthorityOpenHandlesRead, ReportsEofWhenTheBytesReachTheEndAndJournalsTheCoordinate) {
    NativeAuthorityVolume volume;
    const OpenHandlesSession client(volume);
    struct Case {
        std::uint64_t offset;
        std::int64_t length;
        std::string bytes;
        bool eof;
    };
    // "read me" is 7 bytes.
    const std::vector<Case> cases{{0, 7, "read me", true}, {0, 6, "read m", false}, {3, 4, "d me", true},
                                  {2, 2048, "ad me", true}, {7, 5, "", true},      {100, 1, "", true}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
        // The counter gives each case its own seed and so its own request ID. With a shared one,
        // later cases would count as retries of the first and not as new reads.
        const Request request = client.readRequest("read-" + std::to_string(++n), kReadmeID, c.offset, c.length);
        const Reply reply = volume.send(client.session(), request);
        ASSERT_TRUE(reply.ok());
        EXPECT_EQ(reply.message(), "read");
        EXPECT_FALSE(reply.fields().replayed);
        const auto read = OpenHandlesSession::bytesOf(reply);
        EXPECT_EQ(textOf(read.bytes), c.bytes);
        EXPECT_EQ(read.eof, c.eof);

        // The journal keeps where the bytes came from and the reply's digest.
        const auto decision = journalledDecision(volume, "xpc-read-" + request.requestID());
        // For this retention the stored result payload is a coordinate, decoded below, and not the
        // bytes that were read.
        EXPECT_EQ(decision.replayRetention, TrustedUnifiedReplayRetention::recomputableRead);
        // A read leaves the pins alone, so its decision carries no pin change.
        EXPECT_TRUE(decision.openPinChanges.empty());
        ASSERT_TRUE(decision.replayResult);
        EXPECT_EQ(decision.replayResult->message, "read");
        const auto coordinate = TrustedUnifiedCanonical::decode<TrustedUnifiedReadReplayCoordinate>(
            textOf(decision.replayResult->payload));
        // The view is the genesis view because the session was mounted on it and the read names no
        // open. Offset and length are stored as requested, so the 2048 case records 2048 although
        // 5 bytes came back. The digest covers the encoded reply payload, eof included, and not
        // just the file's bytes.
        EXPECT_EQ(coordinate, (TrustedUnifiedReadReplayCoordinate{
                                  volume.genesis().viewHash, volume.genesis().generationID, kReadmeID, kReadmeID,
                                  kReadmeInode, c.offset, c.length, trusted_ipc::TrustedIPCSHA256::hex(reply.payload())}));

        // A retry is recomputed from the coordinate: the same bytes, replayed.
        const Reply again = volume.send(client.session(), request);
        EXPECT_TRUE(again.fields().replayed);
        EXPECT_EQ(again.payload(), reply.payload());
    }
}

TEST(NativeAuthorityOpenHandlesRead, AnOpenReadsItsPinnedViewAfterANewerPublish) {
    NativeAuthorityVolume volume;
    const OpenHandlesSession client(volume);
    const auto held =
        OpenHandlesSession::handleOf(client.open("open-1", kAlphaID, kAlphaInode, TrustedVolumeOpenMode::read));

    // Publish a view in which /docs/alpha.txt holds other bytes.
    const auto generation = volume.view().prepareGeneration(volumeInput("newer and longer contents")).generationID;
    const auto candidate = volume.view().prepareProjectionCandidate("newer-1", volume.genesis(), generation);
    unified_projection_coordinator_test_support::commitOnly(*volume.authority().governedProjectionCoordinator(),
                                                            "publish-newer", candidate, publishedOf(volume.genesis()));
    // Guards the rest of the test: if the publish had not changed the current view, reading the
    // old bytes would prove nothing about the pin.
    ASSERT_NE(volume.store().publishedView().viewHash, volume.genesis().viewHash);

    // The session was mounted before the publish and passes its open ID. The file has 14 bytes in
    // the pinned view, so a length of 2048 returns them all and sets eof.
    const auto read = OpenHandlesSession::bytesOf(client.read("read-1", kAlphaID, 0, 2048, held.openID));
    EXPECT_EQ(textOf(read.bytes), "alpha contents");
    EXPECT_TRUE(read.eof);
    // Bytes 6 to 9 of "alpha contents" are "cont", and 10 is short of 14, so eof is false. The
    // newer contents would give "and " at the same place, so a read from the wrong view shows up
    // here too.
    const auto tail = OpenHandlesSession::bytesOf(client.read("read-2", kAlphaID, 6, 4, held.openID));
    EXPECT_EQ(textOf(tail.bytes), "cont");
    EXPECT_FALSE(tail.eof);

    // A session mounted after the publish reads the newer bytes.
    const OpenHandlesSession later(volume, 'c');
    // Passes no open ID, so the bytes come from the view this session was mounted on. The earlier
    // session's pin has no effect on it.
    EXPECT_EQ(textOf(OpenHandlesSession::bytesOf(later.read("read-3", kAlphaID, 0, 2048)).bytes),
              "newer and longer contents");
}

TEST(NativeAuthorityOpenHandlesRead, RefusesReadsThroughWriteOpensAndOfDirectories) {
    NativeAuthorityVolume volume;
    const OpenHandlesSession client(volume);
    const auto writeOnly =
        OpenHandlesSession::handleOf(client.open("open-1", kAlphaID, kAlphaInode, TrustedVolumeOpenMode::write));
    const auto readWrite =
        OpenHandlesSession::handleOf(client.open("open-2", kAlphaID, kAlphaInode, TrustedVolumeOpenMode::readWrite));
    // The control case: the same file read through an open that differs in mode succeeds, so the
    // refusal of the write open below is due to its mode.
    EXPECT_EQ(textOf(OpenHandlesSession::bytesOf(client.read("read-ok", kAlphaID, 0, 5, readWrite.openID)).bytes),
              "alpha");

    struct Case {
        const char* name;
        Request request;
        ErrorCode code;
    };
    // The second case uses a live, readable open with the ID of a different file, which counts as
    // a stale lease and not as a bad descriptor. The last two carry no open ID, so what refuses
    // them is the node itself.
    const std::vector<Case> cases{
        {"write open", client.readRequest("read-1", kAlphaID, 0, 5, writeOnly.openID), ErrorCode::badFileDescriptor},
        {"open of another file", client.readRequest("read-2", kBetaID, 0, 5, readWrite.openID), ErrorCode::staleLease},
        {"directory", client.readRequest("read-3", kDocsID, 0, 5), ErrorCode::isDirectory},
        {"missing node", client.readRequest("read-4", repeated('d'), 0, 5), ErrorCode::noEntry},
    };
    // Has to follow the two opens and the successful read, since each of those journals a decision
    // of its own.
    const auto before = volume.decisionIDs();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto failure = dataPlaneFailure([&] { volume.send(client.session(), c.request); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), c.code);
    }
    EXPECT_EQ(volume.decisionIDs(), before);
}

TEST(NativeAuthorityOpenHandlesClose, ClosingUnpinsAndRetainingPinsAgainWithTheRetainedMode) {
    NativeAuthorityVolume volume;
    const OpenHandlesSession client(volume);
    const auto held =
        OpenHandlesSession::handleOf(client.open("open-1", kAlphaID, kAlphaInode, TrustedVolumeOpenMode::readWrite));

    // Closing the write side keeps the open for reading.
    const Reply retained = client.close("close-1", held, TrustedVolumeOpenMode::read);
    const auto kept = TrustedXPCVolumeWireCodec::decode<TrustedCloseOpenReply>(retained.payload());
    // Must stop the test when the reply has no open, because the lines below dereference the
    // optional.
    ASSERT_TRUE(kept.open);
    EXPECT_EQ(kept.open->openID, held.openID);
    EXPECT_EQ(kept.open->access, held.access);
    EXPECT_EQ(kept.open->inode, kAlphaInode);
    EXPECT_EQ(kept.open->handleID, kAlphaID);
    EXPECT_EQ(kept.open->mode, TrustedVolumeOpenMode::read);
    EXPECT_EQ(kept.scope, client.session().scope);
    // Deriving the ID from the seed again gives the ID that close() sent, since the same seed
    // yields the same request ID.
    const auto retainedDecision = journalledDecision(volume, "xpc-handle.close-" + volume.requestID("close-1"));
    // Retaining is journalled like a reopen, as an unpin with the old mode followed by a pin with
    // the new one.
    EXPECT_EQ(pinSteps(retainedDecision), (std::vector<std::pair<Kind, TrustedVolumeOpenMode>>{
                                              {Kind::unpin, TrustedVolumeOpenMode::readWrite},
                                              {Kind::pin, TrustedVolumeOpenMode::read}}));
    // Shows that the old open ID still works after the partial close, so a holder need not switch
    // to a new one.
    EXPECT_EQ(textOf(OpenHandlesSession::bytesOf(client.read("read-1", kAlphaID, 0, 5, held.openID)).bytes), "alpha");

    // Closing fully replies neither an open nor a scope, and the open is gone.
    auto reading = held;
    // The first close left the pin in read mode, so the handle is brought into line before it is
    // sent again. Its other fields were checked above to be unchanged.
    reading.mode = TrustedVolumeOpenMode::read;
    const auto closed =
        TrustedXPCVolumeWireCodec::decode<TrustedCloseOpenReply>(client.close("close-2", reading, std::nullopt).payload());
    EXPECT_EQ(closed, TrustedCloseOpenReply{});
    // A full close journals a single unpin with no pin after it. Its mode is read, the one left by
    // the first close, and not the readWrite of the original open.
    EXPECT_EQ(pinSteps(journalledDecision(volume, "xpc-handle.close-" + volume.requestID("close-2"))),
              (std::vector<std::pair<Kind, TrustedVolumeOpenMode>>{{Kind::unpin, TrustedVolumeOpenMode::read}}));
    // The file itself still exists, so the stale lease comes from the open ID, which no longer has
    // a pin behind it.
    const auto failure = dataPlaneFailure([&] { client.read("read-2", kAlphaID, 0, 5, held.openID); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), ErrorCode::staleLease);
    // A new seed makes this a new close and not a retry. Sending "close-2" again would repeat an
    // already answered request, which could be replayed and would not show that the open is gone.
    const auto again = dataPlaneFailure([&] { client.close("close-3", reading, std::nullopt); });
    ASSERT_TRUE(again);
    EXPECT_EQ(again->code(), ErrorCode::staleLease);
}

}  // namespace native_authority_open_handles_tests
}  // namespace orvel::trusted_core_service
