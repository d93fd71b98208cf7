/*
 * Drives refresh, close and revoke of a mounted session through a composed authority and checks
 * the reply, the journaled decision and the recovered state. A test mounts a session on a
 * NativeAuthorityVolume, builds a request whose payload names that session, sends it, and then
 * reads the store's state or journal directly. Repeats send the identical request, so they meet
 * the answer kept under its replay key. Failures are provoked by a fault hook that counts store
 * passes, by a child that exits midway, or by a second authority over the same stores with another
 * clock.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "DurableFileTestSupport/TempTree.hpp"
#include "NativeAuthorityTestSupport.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedDecision.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedAccessPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCreatePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedMutationReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedRefreshPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedSessionReply.hpp"
#include "UnifiedAuthorityStoreTestSupport.hpp"

// "view.refresh", "view.close" and "view.revoke" through the data plane of a
// composed backend over a small enrolled volume.
namespace orvel::trusted_core_service {
namespace native_authority_session_lifecycle_tests {

using namespace native_authority_test_support;
using Access = TrustedUnifiedAuthorityStoreTestAccess;
using NativeAccess = TrustedNativeUnifiedProtectedCoreAuthorityTestAccess;
using Kind = TrustedUnifiedLifecycleSuccessor::Kind;
using trusted_ipc::TrustedVolumeAccess;

// Names the session exactly as its requests do. The handlers compare this with the request's own
// scope, so a test that wants a mismatch changes one field of the result.
TrustedVolumeAccess accessOf(const NativeAuthoritySession& session) {
    return {"session-1", session.scope.mountID, session.scope.leaseID, session.scope.viewHash,
            session.scope.generationID};
}

// A request of `session` under an exact request identifier.
Request requestWithID(const NativeAuthoritySession& session, Operation operation, const Bytes& payload,
                      const std::string& requestID) {
    // Takes the identifier as it stands instead of minting one, which lets a test send an
    // identifier that the volume's request() would not produce.
    return Request(trusted_ipc::TrustedXPCDataPlane::protocolVersion,
                   std::string(trusted_ipc::TrustedXPCDataPlane::capabilitySet), operation, "session-1",
                   session.peerSessionBindingHash, requestID, 3, session.scope, std::nullopt, std::nullopt,
                   std::nullopt, 0, true, payload);
}

// Serves all three operations: a refresh is accepted with these bytes as well as with its own
// payload type.
Bytes accessPayload(const TrustedVolumeAccess& access) {
    return trusted_ipc::TrustedXPCVolumeWireCodec::encode(trusted_ipc::TrustedAccessPayload{access});
}

// A reference into the live state. Tests call this again after a send or a reopen and do not hold
// on to an earlier result.
const TrustedUnifiedRecoveredState& stateOf(const NativeAuthorityVolume& volume) {
    return Access::state(volume.store());
}

// Looks for the identifier alone; the recorded hash is not compared.
bool applied(const NativeAuthorityVolume& volume, const std::string& decisionID) {
    return stateOf(volume).appliedDecisionHashes.contains(decisionID);
}

// The journaled decision named `id`.
std::optional<TrustedUnifiedDecision> decisionNamed(const NativeAuthorityVolume& volume, const std::string& id) {
    // Walks the journal in sequence and skips records of other kinds. The decision is returned as
    // a copy, so a caller may change it before comparing.
    for (const auto sequence : volume.journal().journalSequences()) {
        const auto record = volume.journal().record(sequence);
        if (const auto* decision = std::get_if<TrustedUnifiedDecision>(&record.event.payload)) {
            if (decision->decisionID == id) return *decision;
        }
    }
    return std::nullopt;
}

// The three session operations, their wire texts, decision identifier
// prefixes and the successor kind each decision carries.
struct OperationRow {
    const char* name;
    Operation operation;
    const char* text;
    // The refresh prefix has the bare word, while close and revoke contain the whole wire text, as
    // in "xpc-session-view.close-". The request identifier follows directly.
    const char* decisionPrefix;
    // The kind of the one lifecycle successor the decision carries. Close and revoke differ here
    // and in their texts, not in what happens to the mount, its lease and its opens.
    Kind successor;
};

const std::vector<OperationRow>& operationRows() {
    static const std::vector<OperationRow> rows{
        {"refresh", Operation::refresh, "view.refresh", "xpc-session-refresh-", Kind::renew},
        {"close", Operation::closeSession, "view.close", "xpc-session-view.close-", Kind::close},
        {"revoke", Operation::revokeSession, "view.revoke", "xpc-session-view.revoke-", Kind::revoke}};
    return rows;
}

// Pins `count` opens of /docs/alpha.txt under the session's mount and lease,
// committed straight into the store, a hundred to a decision.
std::vector<std::string> pinOpens(NativeAuthorityVolume& volume, const NativeAuthoritySession& session, int count) {
    const auto record = volume.view().projectionAttributes(volume.genesis(), kAlphaID);
    std::vector<std::string> openIDs;
    // One decision object is used for all batches; flush() sets its identifier and view again each
    // time and empties its changes.
    TrustedUnifiedDecision decision;
    const auto flush = [&] {
        // The last call finds nothing to write when the count is a multiple of 100, and then must
        // not commit an empty decision.
        if (decision.openPinChanges.empty()) return;
        // Named after the number of opens made so far, which differs for each batch: 400 opens
        // give "test-pins-100" to "test-pins-400", 3 opens give "test-pins-3".
        decision.decisionID = "test-pins-" + std::to_string(openIDs.size());
        decision.expectedViewHash = volume.store().publishedView().viewHash;
        volume.store().decide(decision);
        decision.openPinChanges.clear();
    };
    for (int i = 0; i < count; ++i) {
        TrustedUnifiedOpenPinChange pin;
        pin.kind = TrustedUnifiedOpenPinChange::Kind::pin;
        // Starting at 1000 keeps the numbers at four digits for the counts used here, so text
        // order is creation order. The test of the whole decision compares the unpinned
        // identifiers with this list in order.
        pin.openID = "open-" + std::to_string(1000 + i);
        pin.mountID = session.scope.mountID;
        pin.leaseID = session.scope.leaseID;
        pin.viewHash = session.scope.viewHash;
        pin.logicalID = record.logicalID;
        pin.inode = record.metadata.inode;
        pin.handleID = record.logicalID;
        pin.mode = trusted_ipc::TrustedVolumeOpenMode::read;
        pin.nodeMode = TrustedProductionProjectionAuthority::fileMode;
        pin.itemVersion = record.itemVersion;
        pin.contentDigest = record.contentDigest;
        pin.createdMilliseconds = record.metadata.createdMilliseconds;
        pin.modifiedMilliseconds = record.metadata.modifiedMilliseconds;
        // Recorded before the pin is moved into the decision, and before the flush, which takes
        // the batch's name from the length of this list.
        openIDs.push_back(pin.openID);
        decision.openPinChanges.push_back(std::move(pin));
        if (decision.openPinChanges.size() == 100) flush();
    }
    flush();
    return openIDs;
}

// --- Close and revoke

struct EndRow {
    // The same text is the reply's message and part of the decision identifier, so tests build the
    // identifier from it.
    const char* name;
    Operation operation;
    const char* message;
};

const std::vector<EndRow>& endRows() {
    static const std::vector<EndRow> rows{{"close", Operation::closeSession, "view.close"},
                                          {"revoke", Operation::revokeSession, "view.revoke"}};
    return rows;
}

// Both end the session with one keyed decision that carries the unpins of
// its opens; they differ only in the decision's name and the message. A
// repeat is answered from the replay table.
TEST(NativeAuthoritySessionLifecycleEnd, EndsTheSessionAndAnswersARepeatFromTheReplayTable) {
    for (const auto& row : endRows()) {
        SCOPED_TRACE(row.name);
        // A new volume for each operation, as either one ends the session it is given.
        NativeAuthorityVolume volume;
        const auto session = volume.mountSession();
        const auto opens = pinOpens(volume, session, 3);
        const Request request = volume.request(session, row.operation, accessPayload(accessOf(session)),
                                               std::string("end-") + row.name);

        const Reply reply = volume.send(session, request);
        EXPECT_TRUE(reply.ok());
        EXPECT_EQ(reply.code(), "ok");  // the wire text of no code
        EXPECT_EQ(reply.message(), row.message);
        EXPECT_FALSE(reply.fields().replayed);
        EXPECT_TRUE(reply.payload().empty());
        EXPECT_FALSE(reply.mountAccess().has_value());
        EXPECT_FALSE(reply.provisionalAccess().has_value());

        // For a close this reads "xpc-session-view.close-" followed by the request identifier, so
        // the decision of a given request can be found without searching.
        const std::string decisionID = std::string("xpc-session-") + row.message + "-" + request.requestID();
        EXPECT_TRUE(applied(volume, decisionID));
        for (const auto& openID : opens) EXPECT_FALSE(stateOf(volume).openPins.contains(openID));
        const auto& mount = stateOf(volume).mounts.at(session.scope.mountID);
        EXPECT_TRUE(mount.revoked);
        // An ended mount stays in the table, marked as revoked and no longer bound to a peer. The
        // lease likewise stays, marked as released.
        EXPECT_FALSE(mount.activePeerSessionBindingHash.has_value());
        EXPECT_TRUE(stateOf(volume).leases.at(session.leaseID).released);

        // The count is taken between the two sends. If it is the same afterwards, the repeat was
        // answered without a new decision.
        const auto decisions = stateOf(volume).appliedDecisionHashes.size();
        const Reply again = volume.send(session, request);
        EXPECT_TRUE(again.ok());
        EXPECT_TRUE(again.fields().replayed);
        EXPECT_EQ(again.message(), row.message);
        EXPECT_EQ(stateOf(volume).appliedDecisionHashes.size(), decisions);
    }
}

// A mount with about 400 open files has more unpins than one decision may
// carry: they are committed first in decisions that fit, then the end.
TEST(NativeAuthoritySessionLifecycleEnd, ManyOpenPinsAreUnpinnedInBatchesBeforeTheEnd) {
    for (const auto& row : endRows()) {
        SCOPED_TRACE(row.name);
        NativeAuthorityVolume volume;
        const auto session = volume.mountSession();
        const auto opens = pinOpens(volume, session, 400);
        // Makes sure the starting state has all 400 pins, spread over four decisions of the test's
        // own, before the end is requested.
        ASSERT_EQ(stateOf(volume).openPins.size(), 400u);
        std::vector<std::string> before;
        for (const auto& [id, state] : stateOf(volume).appliedDecisionHashes) before.push_back(id);

        const Request request = volume.request(session, row.operation, accessPayload(accessOf(session)),
                                               std::string("many-") + row.name);
        const Reply reply = volume.send(session, request);
        EXPECT_TRUE(reply.ok());
        EXPECT_EQ(reply.message(), row.message);
        EXPECT_TRUE(stateOf(volume).openPins.empty());
        EXPECT_TRUE(stateOf(volume).mounts.at(session.scope.mountID).revoked);

        int batches = 0;
        for (const auto& [id, state] : stateOf(volume).appliedDecisionHashes) {
            if (id.starts_with("xpc-session-unpin-")) ++batches;
        }
        // At least two, without naming the batch size: the test depends on the unpins being split
        // and not on how many fit.
        EXPECT_GE(batches, 2);
        const std::string endID = std::string("xpc-session-") + row.message + "-" + request.requestID();
        EXPECT_TRUE(applied(volume, endID));
        EXPECT_TRUE(volume.store().pendingProjectionCommitReceipts().empty());

        // Every batch is journaled before the end, which then carries only
        // the session's successor and its answer.
        const std::vector<std::string> journaled = volume.decisionIDs();
        const auto endAt = std::find(journaled.begin(), journaled.end(), endID);
        ASSERT_NE(endAt, journaled.end());
        // The count of batches before the end equals the count of all batches, so none was
        // journaled after it. That order matters: a crash in between leaves a live session with
        // fewer pins, which a retry can finish.
        EXPECT_EQ(std::count_if(journaled.begin(), endAt,
                                [](const std::string& id) { return id.starts_with("xpc-session-unpin-"); }),
                  batches);
        const auto end = decisionNamed(volume, endID);
        ASSERT_TRUE(end);
        // The opens were all unpinned by the batches, so nothing is left for the end to carry.
        EXPECT_TRUE(end->openPinChanges.empty());
        ASSERT_EQ(end->lifecycles.size(), 1u);
        EXPECT_EQ(end->lifecycles[0].kind, row.operation == Operation::revokeSession ? Kind::revoke : Kind::close);
        ASSERT_TRUE(end->replayResult);
        EXPECT_EQ(end->replayResult->message, row.message);

        // The journal recovers to the same end.
        volume.reopen();
        EXPECT_TRUE(stateOf(volume).openPins.empty());
        // The answer was written with the end decision, so a store rebuilt from the journal still
        // finds it for the same request.
        EXPECT_TRUE(volume.send(session, request).fields().replayed);
    }
}

// A close that stops after its first batch of unpins (the child ends with
// _exit once that decision's HEAD is in place) is finished by its retry:
// the remaining unpins get decisions of their own, then the close.
TEST(NativeAuthoritySessionLifecycleEnd, RetryAfterACrashBetweenBatchesFinishesTheClose) {
    // Shared between the test and the fault hook. The hook ignores everything until `armed` is
    // set, so the mount and the pins made during setup are not counted.
    struct Plan {
        bool armed = false;
        int headsRenamed = 0;
    };
    const auto plan = std::make_shared<Plan>();
    NativeAuthorityOptions options;
    options.authorityFaults = [plan](TrustedUnifiedAuthorityFailpoint point) {
        if (!plan->armed || point != TrustedUnifiedAuthorityFailpoint::afterHeadRenamed) return;
        // The first HEAD after arming belongs to the first batch of unpins, because the batches
        // precede the end. That batch is in place when the process leaves, and nothing after it
        // has begun.
        if (++plan->headsRenamed == 1) ::_exit(test_support::kCrashedStatus);
    };
    NativeAuthorityVolume volume(options);
    const auto session = volume.mountSession();
    pinOpens(volume, session, 400);
    const Request request = volume.request(session, Operation::closeSession,
                                           trusted_ipc::TrustedAccessPayload{accessOf(session)}, "close-crashed");

    // The plan is armed inside the child, whose memory is separate. In the parent it remains
    // unarmed, so the same hook lets the retry below pass.
    const int status = test_support::runInCrashingChild([&] {
        // The child works on stores it has opened itself.
        volume.reopen();
        plan->armed = true;
        volume.send(session, request);
    });
    ASSERT_EQ(status, test_support::kCrashedStatus);

    // The parent's stores date from before the child ran; opening them again brings in the batch
    // that the child committed.
    volume.reopen();
    const auto pinsLeft = stateOf(volume).openPins.size();
    // Fewer than 400 shows that one batch is durable, more than none that the close was cut short.
    // The mount is therefore still live and can be named by the retry.
    EXPECT_GT(pinsLeft, 0u);
    EXPECT_LT(pinsLeft, 400u);
    EXPECT_FALSE(stateOf(volume).mounts.at(session.scope.mountID).revoked);

    const Reply reply = volume.send(session, request);
    EXPECT_TRUE(reply.ok());
    // The answer belongs to the end decision, which the child never reached, so the same request
    // identifier is executed here and not replayed.
    EXPECT_FALSE(reply.fields().replayed);
    EXPECT_TRUE(stateOf(volume).openPins.empty());
    EXPECT_TRUE(stateOf(volume).mounts.at(session.scope.mountID).revoked);
    EXPECT_TRUE(volume.store().pendingProjectionCommitReceipts().empty());
}

// The payload must name the request's own session, field by field. A
// request identifier too long for a decision identifier is no wire request
// identifier either: the replay lookup refuses it as a replay cursor.
TEST(NativeAuthoritySessionLifecycleEnd, RefusesAnotherAccessAndAnOverlongRequestIdentifier) {
    struct Row {
        const char* name;
        // The lambdas below capture nothing, so they convert to this plain function pointer.
        void (*change)(TrustedVolumeAccess&);
    };
    // Each row changes a single field to a value of the usual form, so the refusal comes from the
    // comparison with the request's scope and not from a malformed payload.
    const std::vector<Row> rows{
        {"session", [](TrustedVolumeAccess& a) { a.sessionID = "session-2"; }},
        {"mount", [](TrustedVolumeAccess& a) { a.mountID = repeated('d'); }},
        {"lease", [](TrustedVolumeAccess& a) { a.leaseID = "lease-other"; }},
        {"view", [](TrustedVolumeAccess& a) { a.viewHash = repeated('e'); }},
        {"generation", [](TrustedVolumeAccess& a) { a.generationID = repeated('f'); }},
    };
    NativeAuthorityVolume volume;
    const auto session = volume.mountSession();
    const auto decisions = stateOf(volume).appliedDecisionHashes.size();
    for (const auto operation : {Operation::refresh, Operation::closeSession, Operation::revokeSession}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(trusted_ipc::wireText(operation)) + " " + row.name);
            TrustedVolumeAccess access = accessOf(session);
            row.change(access);
            // The request itself keeps the session's true scope; only the access inside the
            // payload has been changed. That makes five mismatches for each of the three
            // operations.
            const auto failure = dataPlaneFailure(
                [&] { volume.send(session, volume.request(session, operation, accessPayload(access), row.name)); });
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->code(), ErrorCode::staleLease);
            EXPECT_EQ(failure->message(), "");
        }
        SCOPED_TRACE(trusted_ipc::wireText(operation));
        const auto failure = dataPlaneFailure([&] {
            // "request-" and 240 digits make 248 characters. The payload is correct here, so the
            // identifier is the one thing left to refuse.
            volume.send(session, requestWithID(session, operation, accessPayload(accessOf(session)),
                                               "request-" + std::string(240, '1')));
        });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), ErrorCode::replayConflict);
        EXPECT_EQ(failure->message(), "");
    }
    // One check after all eighteen refusals: no decision was added, and the session they were
    // aimed at is still live.
    EXPECT_EQ(stateOf(volume).appliedDecisionHashes.size(), decisions);
    EXPECT_FALSE(stateOf(volume).mounts.at(session.scope.mountID).revoked);
}

// A backend clock before 1970 is no refusal of the session operations
// themselves: the store's plans refuse it, and that refusal is translated.
TEST(NativeAuthoritySessionLifecycleEnd, ClockBefore1970IsTheStoresRefusal) {
    NativeAuthorityVolume volume;
    const auto session = volume.mountSession();
    const auto store = volume.storePointer();
    const auto view = volume.viewPointer();
    // A second authority over the volume's own stores, differing in its clock, which stands at -1.
    // The activation check is supplied because this object is built by hand; its lambda holds both
    // stores by shared pointer.
    Authority early(
        store, view, [] { return std::int64_t{-1}; }, nullptr,
        [store, view](const TrustedUnifiedCommitPreflightReceipt& receipt) {
            TrustedProductionProjectionAuthority::verifyActivationBinding(receipt, *store, *view);
        });
    const auto decisions = stateOf(volume).appliedDecisionHashes.size();
    for (const auto operation : {Operation::refresh, Operation::closeSession, Operation::revokeSession}) {
        SCOPED_TRACE(trusted_ipc::wireText(operation));
        const std::string seed = "early-" + std::string(trusted_ipc::wireText(operation));
        // Minted by the volume under its normal clock, so the request is well formed and the early
        // clock is met only when the operation is planned.
        const Request request = volume.request(session, operation, accessPayload(accessOf(session)), seed);
        const auto failure = dataPlaneFailure([&] { early.dataPlane(request, session.peer); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), ErrorCode::staleLease);
    }
    EXPECT_EQ(stateOf(volume).appliedDecisionHashes.size(), decisions);
}

// A replayed answer is given only after the coordinator's recovery ran, and
// fails when that recovery fails.
TEST(NativeAuthoritySessionLifecycleEnd, ReplayedAnswerRunsRecoveryFirst) {
    for (const auto& row : operationRows()) {
        SCOPED_TRACE(row.name);
        // Zero means that no pass fails. The hook and the test share both counters, and resetting
        // `passes` starts a new measurement.
        const auto failAt = std::make_shared<int>(0);
        const auto passes = std::make_shared<int>(0);
        NativeAuthorityOptions options;
        options.authorityFaults = [failAt, passes](TrustedUnifiedAuthorityFailpoint point) {
            // Reached each time a store call is about to take the authority lock, so the counter
            // tells how many such calls an operation made.
            if (point != TrustedUnifiedAuthorityFailpoint::beforeAuthorityLockAcquire) return;
            ++*passes;
            if (*failAt != 0 && *passes == *failAt) {
                throw TrustedUnifiedAuthorityError::of(TrustedUnifiedAuthorityError::Case::injectedFailure);
            }
        };
        NativeAuthorityVolume volume(options);
        const auto session = volume.mountSession();
        const Request request = volume.request(session, row.operation, accessPayload(accessOf(session)),
                                               std::string(row.name) + "-replayed");
        // The first send executes the operation and stores the answer; the sends that follow are
        // repeats of it.
        ASSERT_TRUE(volume.send(session, request).ok());

        // The gate's preflight, the replay lookup, then the recovery's store calls.
        *passes = 0;
        ASSERT_TRUE(volume.send(session, request).fields().replayed);
        const int replayedPasses = *passes;
        *passes = 0;
        // Measures the gate alone, so that its share can be taken off the count of the replayed
        // request.
        volume.authority().unifiedCommitPreflight();
        const int gatePasses = *passes;
        // The gate's passes and one more for the replay lookup do not account for all of them;
        // what remains is the recovery.
        ASSERT_GT(replayedPasses, gatePasses + 1);

        *passes = 0;
        *failAt = gatePasses + 2;
        // The pass set to fail is the first one after the lookup. If the gate takes one pass, the
        // lookup is the second and the recovery starts at the third, which is the one that throws.
        // The stored answer is then withheld.
        EXPECT_TRUE(dataPlaneFailure([&] { volume.send(session, request); }));
    }
}

// --- Refresh

// A refresh renews the session's lease, always to a later expiry, and
// answers the session on the published view; a repeat is answered from the
// replay table.
TEST(NativeAuthoritySessionLifecycleRefresh, MovesTheExpiryForwardAndAnswersTheSession) {
    struct Row {
        const char* name;
        // Milliseconds. The negative shift puts the refresh ten minutes before the mount, so its
        // clock alone would give an earlier expiry.
        std::int64_t clockShift;  // from the mount's time to the refresh's
    };
    const std::vector<Row> rows{{"later clock", 1000}, {"clock moved back", -600000}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        NativeAuthorityVolume volume;
        const auto session = volume.mountSession();
        // Read before the clock is moved and the request sent, since the new expiry is judged
        // against it.
        const std::int64_t before = stateOf(volume).leases.at(session.leaseID).expiresAtMilliseconds;
        volume.now += row.clockShift;
        const Request request = volume.request(session, Operation::refresh,
                                               trusted_ipc::TrustedRefreshPayload{accessOf(session)}, "refresh");
        const Reply reply = volume.send(session, request);
        EXPECT_TRUE(reply.ok());
        EXPECT_EQ(reply.message(), "view.refresh");
        EXPECT_FALSE(reply.fields().replayed);
        EXPECT_FALSE(reply.mountAccess().has_value());
        EXPECT_FALSE(reply.provisionalAccess().has_value());

        const std::int64_t after = stateOf(volume).leases.at(session.leaseID).expiresAtMilliseconds;
        EXPECT_GT(after, before);
        // The larger of clock plus 300000 and the old expiry plus one. Take a lease that ends at T
        // + 300000: a refresh at T + 1000 gives T + 301000, while one at T - 600000 would give T -
        // 300000 and so yields T + 300001 instead.
        EXPECT_EQ(after, std::max(volume.now.load() + 300000, before + 1));

        const auto answered = trusted_ipc::TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedSessionReply>(
            reply.payload());
        // The refreshed session keeps its mount, lease, view and generation; the expiry is what
        // changed, and that is seen in the store and not in the access.
        EXPECT_EQ(answered.session.access, accessOf(session));
        EXPECT_EQ(answered.scope, session.scope);
        EXPECT_EQ(answered.session.root.inode, kRootInode);
        EXPECT_EQ(answered.session.namespaceDigest, volume.enrollment().namespaceDigest);
        EXPECT_FALSE(answered.session.readOnly);
        EXPECT_TRUE(applied(volume, "xpc-session-refresh-" + request.requestID()));

        const Reply again = volume.send(session, request);
        EXPECT_TRUE(again.fields().replayed);
        // Byte for byte the first answer: the payload is kept with the decision and is not built
        // again for the repeat.
        EXPECT_EQ(again.payload(), reply.payload());
    }
}

// A refresh of a released lease is the store's refusal, translated.
TEST(NativeAuthoritySessionLifecycleRefresh, RefusesAReleasedLease) {
    NativeAuthorityVolume volume;
    const auto session = volume.mountSession();
    trusted_ipc::TrustedXPCReleaseRequest release;
    // The release goes straight to the authority and not through the data plane, so it leaves the
    // session object unchanged. The refresh then still names a lease that the store knows but has
    // marked as released.
    release.sessionID = "session-1";
    release.peerSessionBindingHash = session.peerSessionBindingHash;
    release.requestID = volume.requestID("release");
    release.sequence = 3;
    release.mountID = session.scope.mountID;
    release.leaseID = session.leaseID;
    volume.authority().release(release);

    const auto failure = dataPlaneFailure([&] {
        volume.send(session, volume.request(session, Operation::refresh,
                                            trusted_ipc::TrustedRefreshPayload{accessOf(session)}, "refresh"));
    });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), ErrorCode::staleLease);
}


// --- The decision and the answer

// Each operation is one keyed decision against the published view: the
// session's successor (a renew to now + 300000, or the end of the session),
// the unpins of the mount's opens for an end, and the answer under the
// request's key, retained until expiry; nothing else.
TEST(NativeAuthoritySessionLifecycleDecision, IsOneKeyedDecisionOfTheSuccessorTheUnpinsAndTheAnswer) {
    for (const auto& row : operationRows()) {
        SCOPED_TRACE(row.name);
        NativeAuthorityVolume volume;
        const auto session = volume.mountSession();
        // Pinned for the refresh too, which shows that a renewal leaves the mount's opens alone.
        const auto opens = pinOpens(volume, session, 3);
        volume.now += 1000;
        // Taken before the operation, as this is the view the decision has to expect.
        const auto published = volume.store().publishedView();
        const Request request = volume.request(session, row.operation, accessPayload(accessOf(session)), row.name);
        const Reply reply = volume.send(session, request);
        ASSERT_TRUE(reply.ok());
        EXPECT_EQ(reply.message(), row.text);
        EXPECT_FALSE(reply.mountAccess().has_value());
        EXPECT_FALSE(reply.provisionalAccess().has_value());
        const bool refresh = row.operation == Operation::refresh;
        // Only a refresh has something to tell; the two ends answer with an empty payload.
        EXPECT_EQ(reply.payload().empty(), !refresh);

        auto decision = decisionNamed(volume, row.decisionPrefix + request.requestID());
        ASSERT_TRUE(decision);
        std::vector<std::string> unpinned;
        for (const auto& change : decision->openPinChanges) {
            EXPECT_EQ(change.kind, TrustedUnifiedOpenPinChange::Kind::unpin);
            unpinned.push_back(change.openID);
        }
        // The unpins are expected in the order the opens were made. They are compared here and
        // then removed from the copy, so the rest can be compared as a whole with a decision that
        // has none.
        EXPECT_EQ(unpinned, refresh ? std::vector<std::string>{} : opens);
        decision->openPinChanges.clear();

        TrustedUnifiedLifecycleSuccessor successor;
        successor.kind = row.successor;
        successor.mountID = session.scope.mountID;
        successor.mountIncarnationID = session.scope.mountIncarnationID;
        successor.peerSessionBindingHash = session.peerSessionBindingHash;
        // A renewal names the lease and its new expiry. An end names the mount and the peer and
        // leaves both lease fields unset.
        if (refresh) {
            successor.leaseID = session.leaseID;
            // No lower bound is needed here, because the clock was moved forward by a second after
            // the mount and the plain sum is the later time.
            successor.leaseExpiresAtMilliseconds = volume.now.load() + 300000;
        }
        TrustedUnifiedReplayResult result;
        result.ok = true;
        result.message = row.text;
        // Taken from the reply, so this checks that the stored answer is the one that was given;
        // what a session reply contains is checked by the refresh tests.
        if (refresh) result.payload = reply.payload();
        TrustedUnifiedDecision expected;
        expected.decisionID = row.decisionPrefix + request.requestID();
        expected.expectedViewHash = published.viewHash;
        expected.lifecycles = {successor};
        // The key joins the peer's recovery identity, the operation's wire text and the request
        // identifier. The same identifier under another operation is thus a different key.
        expected.replayKey = TrustedUnifiedReplayKey{session.peer.recoveryIdentityHash, row.text,
                                                     request.requestID(), 0};
        expected.replayCursorRequestID = request.requestID();
        expected.replayDigest = request.replayDigest();
        expected.replayResult = result;
        expected.replayRetention = TrustedUnifiedReplayRetention::retainedUntilExpiry;
        // Compares the whole decision, so an extra change of a kind the test does not list would
        // show as well.
        EXPECT_TRUE(*decision == expected);
        EXPECT_EQ(decision->lifecycles, expected.lifecycles);
        EXPECT_TRUE(decision->replayResult == expected.replayResult);
    }
}

// A replayed answer is the stored one as it stands: a stored code text that
// names no data-plane code is answered without a code, which the reply
// shows as a plain failure; one that names a code is answered with it.
TEST(NativeAuthoritySessionLifecycleDecision, ReplayedAnswerTakesOnlyACodeItKnows) {
    struct Row {
        const char* name;
        // The text put into the replay table, and next to it the one the reply shows. "ok" is the
        // wire text for having no code, so as a stored code it is as unknown as "not-a-code".
        const char* storedCode;
        const char* answeredCode;
    };
    const std::vector<Row> rows{{"known code", "busy", "busy"},
                                {"unknown code", "not-a-code", "io-failure"},
                                {"the success word", "ok", "io-failure"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        NativeAuthorityVolume volume;
        const auto session = volume.mountSession();
        const Request request =
            volume.request(session, Operation::closeSession, accessPayload(accessOf(session)), "stored-close");

        // A refusal is planted in the table as if an earlier close had been answered with it.
        // Nothing was closed, so the session stays live and any effect of the request would be
        // visible.
        TrustedUnifiedReplayResult stored;
        stored.ok = false;
        stored.code = row.storedCode;
        stored.message = "refused-before";
        TrustedUnifiedDecision decision;
        decision.decisionID = std::string("test-stored-") + row.storedCode;
        decision.expectedViewHash = volume.store().publishedView().viewHash;
        // Has to be the very key the close will look up, with the request's own cursor and digest
        // below; otherwise the request would not find this answer.
        decision.replayKey =
            TrustedUnifiedReplayKey{session.peer.recoveryIdentityHash, "view.close", request.requestID(), 0};
        decision.replayCursorRequestID = request.requestID();
        decision.replayDigest = request.replayDigest();
        decision.replayResult = stored;
        volume.store().decide(decision);

        const Reply reply = volume.send(session, request);
        EXPECT_FALSE(reply.ok());
        EXPECT_EQ(reply.code(), row.answeredCode);
        EXPECT_EQ(reply.message(), "refused-before");
        EXPECT_TRUE(reply.fields().replayed);
        EXPECT_TRUE(reply.payload().empty());
        // The lookup comes before the work: with an answer in the table the close is not carried
        // out, and no decision of its own is journaled.
        EXPECT_FALSE(stateOf(volume).mounts.at(session.scope.mountID).revoked);
        EXPECT_FALSE(applied(volume, "xpc-session-view.close-" + request.requestID()));
    }
}

// A recovery that fails after the decision fails the request although its
// change is durable; the retry is answered from the replay table.
TEST(NativeAuthoritySessionLifecycleDecision, RecoveryFailingAfterTheDecisionLeavesTheAnswerToTheRetry) {
    for (const auto& row : operationRows()) {
        SCOPED_TRACE(row.name);
        // The store passes of the whole operation, counted on a twin volume.
        const auto failAt = std::make_shared<int>(0);
        // Counts calls that are about to take the authority lock. Both volumes of a row share the
        // counters through the options, so they are set back before each measured send.
        const auto passes = std::make_shared<int>(0);
        NativeAuthorityOptions options;
        options.authorityFaults = [failAt, passes](TrustedUnifiedAuthorityFailpoint point) {
            if (point != TrustedUnifiedAuthorityFailpoint::beforeAuthorityLockAcquire) return;
            ++*passes;
            if (*failAt != 0 && *passes == *failAt) {
                throw TrustedUnifiedAuthorityError::of(TrustedUnifiedAuthorityError::Case::injectedFailure);
            }
        };
        int operationPasses = 0;
        {
            // The twin runs the same steps with no failure set, to learn how many passes the
            // operation takes. It is destroyed before the second volume is built.
            NativeAuthorityVolume twin(options);
            const auto session = twin.mountSession();
            const Request request = twin.request(session, row.operation, accessPayload(accessOf(session)), row.name);
            *passes = 0;
            ASSERT_TRUE(twin.send(session, request).ok());
            operationPasses = *passes;
        }

        // The last of them belongs to the recovery after the decision.
        NativeAuthorityVolume volume(options);
        const auto session = volume.mountSession();
        const Request request = volume.request(session, row.operation, accessPayload(accessOf(session)), row.name);
        *passes = 0;
        *failAt = operationPasses;
        // If the twin needed n passes, pass n fails here. The decision was committed at an earlier
        // pass, so the caller sees an error although the change stands.
        EXPECT_TRUE(dataPlaneFailure([&] { volume.send(session, request); }));
        *failAt = 0;
        // The decision is there in spite of the error, which is why the request must be repeated
        // under the same identifier and not sent as a new one.
        EXPECT_TRUE(applied(volume, row.decisionPrefix + request.requestID()));

        const Reply retry = volume.send(session, request);
        EXPECT_TRUE(retry.ok());
        EXPECT_TRUE(retry.fields().replayed);
        EXPECT_EQ(retry.message(), row.text);
        if (row.operation == Operation::refresh) {
            const auto answered =
                trusted_ipc::TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedSessionReply>(retry.payload());
            // The stored payload is complete: the scope decoded from the retry is the session's,
            // although the first send returned no reply.
            EXPECT_EQ(answered.scope, session.scope);
        } else {
            EXPECT_TRUE(retry.payload().empty());
        }
    }
}

// --- Refusals

// The handler refuses, with "unavailable" and before the store is asked,
// a backend without a projection, a request without a scope, and an
// operation that is no session operation.
TEST(NativeAuthoritySessionLifecycleRefusals, UnavailableWithoutProjectionScopeOrSessionOperation) {
    NativeAuthorityVolume volume;
    const auto session = volume.mountSession();
    const auto decisions = stateOf(volume).appliedDecisionHashes.size();
    // Has the volume's store but a null view store, and so no projection.
    Authority bare(volume.storePointer(), nullptr, [&volume] { return volume.now.load(); });
    for (const auto& row : operationRows()) {
        SCOPED_TRACE(row.name);
        const Bytes payload = accessPayload(accessOf(session));
        const auto withoutProjection = dataPlaneFailure([&] {
            // Calls the handler directly and not through dataPlane(), so the refusal seen is the
            // handler's own and does not depend on the steps before it.
            NativeAccess::sessionLifecycle(bare, volume.request(session, row.operation, payload, "bare"),
                                           row.operation, session.peer);
        });
        ASSERT_TRUE(withoutProjection);
        EXPECT_EQ(withoutProjection->code(), ErrorCode::unavailable);
        EXPECT_EQ(withoutProjection->message(), "");

        const auto withoutScope = dataPlaneFailure([&] {
            // Here the backend is complete and the request is made without a session, which leaves
            // its scope empty.
            NativeAccess::sessionLifecycle(volume.authority(),
                                           volume.request(std::nullopt, row.operation, payload, "no-scope"),
                                           row.operation, session.peer);
        });
        ASSERT_TRUE(withoutScope);
        EXPECT_EQ(withoutScope->code(), ErrorCode::unavailable);
        EXPECT_EQ(withoutScope->message(), "");
    }
    // A regular data-plane operation with a valid scope and payload, handed to a handler that
    // covers just refresh, close and revoke.
    const auto otherOperation = dataPlaneFailure([&] {
        NativeAccess::sessionLifecycle(
            volume.authority(),
            volume.request(session, Operation::statistics, accessPayload(accessOf(session)), "statistics"),
            Operation::statistics, session.peer);
    });
    ASSERT_TRUE(otherOperation);
    EXPECT_EQ(otherOperation->code(), ErrorCode::unavailable);
    EXPECT_EQ(otherOperation->message(), "");
    EXPECT_EQ(stateOf(volume).appliedDecisionHashes.size(), decisions);
}

// A scope whose mount identifier is an identifier but no wire mount
// identifier: the refresh refuses it itself as "invalid-argument"; close and
// revoke leave it to the store's plan, which knows no such mount.
TEST(NativeAuthoritySessionLifecycleRefusals, RefreshRefusesAMountIdentifierThatIsNoWireMountIdentifier) {
    NativeAuthorityVolume volume;
    auto session = volume.mountSession();
    // accessOf() reads this changed scope too, so payload and request agree and the comparison
    // between them passes. What is tested is the step after it.
    session.scope.mountID = "mount-not-minted";
    const auto decisions = stateOf(volume).appliedDecisionHashes.size();
    for (const auto& row : operationRows()) {
        SCOPED_TRACE(row.name);
        const auto failure = dataPlaneFailure([&] {
            volume.send(session, volume.request(session, row.operation, accessPayload(accessOf(session)), row.name));
        });
        ASSERT_TRUE(failure);
        // Which side refuses shows in the code: a refresh has to build an answer around the mount
        // identifier and rejects its form first, while the ends learn from the store that the
        // mount is unknown.
        EXPECT_EQ(failure->code(),
                  row.operation == Operation::refresh ? ErrorCode::invalidArgument : ErrorCode::staleLease);
        EXPECT_EQ(failure->message(), "");
    }
    EXPECT_EQ(stateOf(volume).appliedDecisionHashes.size(), decisions);
}

// A backend clock at the end of the 64-bit range offers the largest expiry
// rather than wrapping past it; the store's plan then refuses the long
// expired lease.
TEST(NativeAuthoritySessionLifecycleRefusals, ClockAtTheEndOfTheRangeIsTheStoresRefusal) {
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    NativeAuthorityVolume volume;
    const auto session = volume.mountSession();
    const std::int64_t expiry = stateOf(volume).leases.at(session.leaseID).expiresAtMilliseconds;
    const auto decisions = stateOf(volume).appliedDecisionHashes.size();
    // The last value is the boundary: adding 300000 to it gives exactly the largest number. With
    // largest - 299999 the sum would be one too many, and the other two go further over.
    for (const std::int64_t clock : {largest, largest - 1, largest - 299999, largest - 300000}) {
        SCOPED_TRACE(clock);
        const auto store = volume.storePointer();
        const auto view = volume.viewPointer();
        // Shares the volume's stores and differs in its clock, which is fixed at the value under
        // test and captured by copy.
        Authority late(
            store, view, [clock] { return clock; }, nullptr,
            [store, view](const TrustedUnifiedCommitPreflightReceipt& receipt) {
                TrustedProductionProjectionAuthority::verifyActivationBinding(receipt, *store, *view);
            });
        // The clock is part of the seed, so each round has an identifier of its own and cannot be
        // taken for a repeat of the previous one.
        const Request request = volume.request(session, Operation::refresh, accessPayload(accessOf(session)),
                                               "late-" + std::to_string(clock));
        const auto failure = dataPlaneFailure([&] { late.dataPlane(request, session.peer); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), ErrorCode::staleLease);
    }
    // Read once after all the rounds: none of the offered expiries reached the lease.
    EXPECT_EQ(stateOf(volume).leases.at(session.leaseID).expiresAtMilliseconds, expiry);
    EXPECT_EQ(stateOf(volume).appliedDecisionHashes.size(), decisions);
}

// A refresh stands while the store's plan holds: the lease is live and the
// scope names the published view. The refreshed session then carries the
// published view and the plan's lease; otherwise the plan's refusal is
// answered as "stale-lease" and nothing changes.
TEST(NativeAuthoritySessionLifecycleRefresh, StandsWhileTheLeaseIsLiveAndTheScopeNamesThePublishedView) {
    using Setup = std::function<NativeAuthoritySession(NativeAuthorityVolume&, const NativeAuthoritySession&)>;
    struct Row {
        const char* name;
        // Prepares the volume and returns the session to refresh, which may be another one than
        // the session it was given.
        Setup setup;  // the session to refresh
        bool stands;
    };
    const auto leaseExpiry = [](const NativeAuthorityVolume& volume, const NativeAuthoritySession& session) {
        return stateOf(volume).leases.at(session.leaseID).expiresAtMilliseconds;
    };
    // Another mount of the volume creates a file, so the published view
    // moves on; answers that mount's session, its lease moved onto the new view.
    const auto mutateAs = [](NativeAuthorityVolume& volume, char binding, const std::string& name) {
        // The binding character and the instance name keep this mount apart from the one the test
        // already has on the same volume.
        auto other = volume.mountSession(binding, mountAdapterPeer(), "instance-" + name);
        const Reply created = volume.send(
            other, volume.request(other, Operation::create,
                                  trusted_ipc::TrustedXPCVolumeWireCodec::encode(trusted_ipc::TrustedCreatePayload{
                                      kRootID, name + ".txt", trusted_ipc::TrustedVolumeNodeKind::file, 0644}),
                                  "create-" + name, std::nullopt, "m-" + name));
        EXPECT_TRUE(created.ok());
        // Creating the file published a new view and moved the lease onto it. The reply's scope
        // replaces the old one, without which this session would also name a view no longer
        // published.
        other.scope =
            trusted_ipc::TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedMutationReply>(created.payload()).scope;
        // The session holds the lease identifier a second time, and the expiry lookup reads that
        // copy, so it must follow the scope.
        other.leaseID = other.scope.leaseID;
        return other;
    };
    const std::vector<Row> rows{
        {"one millisecond before the lease's expiry",
         [&](NativeAuthorityVolume& volume, const NativeAuthoritySession& session) {
             // Together with the next row this fixes the boundary: a lease is live up to the
             // millisecond before its expiry and is gone at the expiry itself.
             volume.now = leaseExpiry(volume, session) - 1;
             return session;
         },
         true},
        {"at the lease's expiry",
         [&](NativeAuthorityVolume& volume, const NativeAuthoritySession& session) {
             volume.now = leaseExpiry(volume, session);
             return session;
         },
         false},
        {"the published view moved on",
         [&](NativeAuthorityVolume& volume, const NativeAuthoritySession& session) {
             // The other mount's session is dropped and the first one returned. Its lease has not
             // run out, but its scope names the view from before the file was created.
             mutateAs(volume, 'c', "moved");
             return session;
         },
         false},
        {"the mutating session on the view it published",
         [&](NativeAuthorityVolume& volume, const NativeAuthoritySession&) { return mutateAs(volume, 'd', "mine"); },
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        NativeAuthorityVolume volume;
        const auto target = row.setup(volume, volume.mountSession());
        // Read after the setup, because a setup may return another session with a lease of its
        // own.
        const std::int64_t before = leaseExpiry(volume, target);
        const auto decisions = stateOf(volume).appliedDecisionHashes.size();
        const Request request =
            volume.request(target, Operation::refresh, accessPayload(accessOf(target)), "refresh-row");
        if (!row.stands) {
            const auto failure = dataPlaneFailure([&] { volume.send(target, request); });
            ASSERT_TRUE(failure);
            // Both refusals, the expired lease and the outdated view, look alike to the caller:
            // the same code and an empty message.
            EXPECT_EQ(failure->code(), ErrorCode::staleLease);
            EXPECT_EQ(failure->message(), "");
            EXPECT_EQ(leaseExpiry(volume, target), before);
            EXPECT_EQ(stateOf(volume).appliedDecisionHashes.size(), decisions);
            continue;
        }
        const Reply reply = volume.send(target, request);
        ASSERT_TRUE(reply.ok());
        const auto published = volume.store().publishedView();
        const auto answered =
            trusted_ipc::TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedSessionReply>(reply.payload());
        // For the mutating session this is the view with the new file. The answer must name the
        // view published now, in the scope as well as in the root node.
        EXPECT_EQ(answered.scope.viewHash, published.viewHash);
        EXPECT_EQ(answered.scope.generationID, published.generationID);
        EXPECT_EQ(answered.scope.leaseID, target.leaseID);
        EXPECT_EQ(answered.session.access, accessOf(target));
        EXPECT_EQ(answered.session.root.viewHash, published.viewHash);
        EXPECT_EQ(answered.session.root.leaseID, target.leaseID);
        // At one millisecond before the expiry E the sum is E - 1 + 300000, so the lease moves to
        // E + 299999. The second term matters when the clock is far behind.
        EXPECT_EQ(leaseExpiry(volume, target), std::max(volume.now.load() + 300000, before + 1));
    }
}

}  // namespace native_authority_session_lifecycle_tests
}  // namespace orvel::trusted_core_service
