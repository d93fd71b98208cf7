#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DurableFileTestSupport/TempTree.hpp"
#include "NativeAuthorityTestSupport.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedDecision.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedAccessPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedRefreshPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedSessionReply.hpp"
#include "UnifiedAuthorityStoreTestSupport.hpp"

// "view.refresh", "view.close" and "view.revoke" through the data plane of a
// composed backend over a small enrolled volume.
namespace orvel::trusted_core_service {
namespace native_authority_session_lifecycle_tests {

using namespace native_authority_test_support;
using Access = TrustedUnifiedAuthorityStoreTestAccess;
using trusted_ipc::TrustedVolumeAccess;

TrustedVolumeAccess accessOf(const NativeAuthoritySession& session) {
    return {"session-1", session.scope.mountID, session.scope.leaseID, session.scope.viewHash,
            session.scope.generationID};
}

// A request of `session` under an exact request identifier.
Request requestWithID(const NativeAuthoritySession& session, Operation operation, const Bytes& payload,
                      const std::string& requestID) {
    return Request(trusted_ipc::TrustedXPCDataPlane::protocolVersion,
                   std::string(trusted_ipc::TrustedXPCDataPlane::capabilitySet), operation, "session-1",
                   session.peerSessionBindingHash, requestID, 3, session.scope, std::nullopt, std::nullopt,
                   std::nullopt, 0, true, payload);
}

Bytes accessPayload(const TrustedVolumeAccess& access) {
    return trusted_ipc::TrustedXPCVolumeWireCodec::encode(trusted_ipc::TrustedAccessPayload{access});
}

const TrustedUnifiedRecoveredState& stateOf(const NativeAuthorityVolume& volume) {
    return Access::state(volume.store());
}

bool applied(const NativeAuthorityVolume& volume, const std::string& decisionID) {
    return stateOf(volume).appliedDecisionHashes.contains(decisionID);
}

// Pins `count` opens of /docs/alpha.txt under the session's mount and lease,
// committed straight into the store, a hundred to a decision.
std::vector<std::string> pinOpens(NativeAuthorityVolume& volume, const NativeAuthoritySession& session, int count) {
    const auto record = volume.view().projectionAttributes(volume.genesis(), kAlphaID);
    std::vector<std::string> openIDs;
    TrustedUnifiedDecision decision;
    const auto flush = [&] {
        if (decision.openPinChanges.empty()) return;
        decision.decisionID = "test-pins-" + std::to_string(openIDs.size());
        decision.expectedViewHash = volume.store().publishedView().viewHash;
        volume.store().decide(decision);
        decision.openPinChanges.clear();
    };
    for (int i = 0; i < count; ++i) {
        TrustedUnifiedOpenPinChange pin;
        pin.kind = TrustedUnifiedOpenPinChange::Kind::pin;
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
        openIDs.push_back(pin.openID);
        decision.openPinChanges.push_back(std::move(pin));
        if (decision.openPinChanges.size() == 100) flush();
    }
    flush();
    return openIDs;
}

// --- Close and revoke

struct EndRow {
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

        const std::string decisionID = std::string("xpc-session-") + row.message + "-" + request.requestID();
        EXPECT_TRUE(applied(volume, decisionID));
        for (const auto& openID : opens) EXPECT_FALSE(stateOf(volume).openPins.contains(openID));
        const auto& mount = stateOf(volume).mounts.at(session.scope.mountID);
        EXPECT_TRUE(mount.revoked);
        EXPECT_FALSE(mount.activePeerSessionBindingHash.has_value());
        EXPECT_TRUE(stateOf(volume).leases.at(session.leaseID).released);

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
        EXPECT_GE(batches, 2);
        EXPECT_TRUE(applied(volume, std::string("xpc-session-") + row.message + "-" + request.requestID()));
        EXPECT_TRUE(volume.store().pendingProjectionCommitReceipts().empty());

        // The journal recovers to the same end.
        volume.reopen();
        EXPECT_TRUE(stateOf(volume).openPins.empty());
        EXPECT_TRUE(volume.send(session, request).fields().replayed);
    }
}

// A close that stops after its first batch of unpins (the child ends with
// _exit once that decision's HEAD is in place) is finished by its retry:
// the remaining unpins get decisions of their own, then the close.
TEST(NativeAuthoritySessionLifecycleEnd, RetryAfterACrashBetweenBatchesFinishesTheClose) {
    struct Plan {
        bool armed = false;
        int headsRenamed = 0;
    };
    const auto plan = std::make_shared<Plan>();
    NativeAuthorityOptions options;
    options.authorityFaults = [plan](TrustedUnifiedAuthorityFailpoint point) {
        if (!plan->armed || point != TrustedUnifiedAuthorityFailpoint::afterHeadRenamed) return;
        if (++plan->headsRenamed == 1) ::_exit(test_support::kCrashedStatus);
    };
    NativeAuthorityVolume volume(options);
    const auto session = volume.mountSession();
    pinOpens(volume, session, 400);
    const Request request = volume.request(session, Operation::closeSession,
                                           trusted_ipc::TrustedAccessPayload{accessOf(session)}, "close-crashed");

    const int status = test_support::runInCrashingChild([&] {
        volume.reopen();
        plan->armed = true;
        volume.send(session, request);
    });
    ASSERT_EQ(status, test_support::kCrashedStatus);

    volume.reopen();
    const auto pinsLeft = stateOf(volume).openPins.size();
    EXPECT_GT(pinsLeft, 0u);
    EXPECT_LT(pinsLeft, 400u);
    EXPECT_FALSE(stateOf(volume).mounts.at(session.scope.mountID).revoked);

    const Reply reply = volume.send(session, request);
    EXPECT_TRUE(reply.ok());
    EXPECT_FALSE(reply.fields().replayed);
    EXPECT_TRUE(stateOf(volume).openPins.empty());
    EXPECT_TRUE(stateOf(volume).mounts.at(session.scope.mountID).revoked);
    EXPECT_TRUE(volume.store().pendingProjectionCommitReceipts().empty());
}

// The payload must name the request's own session, field by field; a
// request identifier too long for a decision identifier is refused before
// the store is asked.
TEST(NativeAuthoritySessionLifecycleEnd, RefusesAnotherAccessAndAnOverlongRequestIdentifier) {
    struct Row {
        const char* name;
        void (*change)(TrustedVolumeAccess&);
    };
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
            const auto failure = dataPlaneFailure(
                [&] { volume.send(session, volume.request(session, operation, accessPayload(access), row.name)); });
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->code(), ErrorCode::staleLease);
            EXPECT_EQ(failure->message(), "");
        }
        SCOPED_TRACE(trusted_ipc::wireText(operation));
        const auto failure = dataPlaneFailure([&] {
            volume.send(session, requestWithID(session, operation, accessPayload(accessOf(session)),
                                               "request-" + std::string(240, '1')));
        });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), ErrorCode::invalidArgument);
    }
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
    Authority early(
        store, view, [] { return std::int64_t{-1}; }, nullptr,
        [store, view](const TrustedUnifiedCommitPreflightReceipt& receipt) {
            TrustedProductionProjectionAuthority::verifyActivationBinding(receipt, *store, *view);
        });
    const auto decisions = stateOf(volume).appliedDecisionHashes.size();
    for (const auto operation : {Operation::refresh, Operation::closeSession, Operation::revokeSession}) {
        SCOPED_TRACE(trusted_ipc::wireText(operation));
        const std::string seed = "early-" + std::string(trusted_ipc::wireText(operation));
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
    const auto failAt = std::make_shared<int>(0);
    const auto passes = std::make_shared<int>(0);
    NativeAuthorityOptions options;
    options.authorityFaults = [failAt, passes](TrustedUnifiedAuthorityFailpoint point) {
        if (point != TrustedUnifiedAuthorityFailpoint::beforeAuthorityLockAcquire) return;
        ++*passes;
        if (*failAt != 0 && *passes == *failAt) {
            throw TrustedUnifiedAuthorityError::of(TrustedUnifiedAuthorityError::Case::injectedFailure);
        }
    };
    NativeAuthorityVolume volume(options);
    const auto session = volume.mountSession();
    const Request request = volume.request(session, Operation::closeSession,
                                           trusted_ipc::TrustedAccessPayload{accessOf(session)}, "close-replayed");
    ASSERT_TRUE(volume.send(session, request).ok());

    // The gate's preflight, the replay lookup, then the recovery's store calls.
    *passes = 0;
    ASSERT_TRUE(volume.send(session, request).fields().replayed);
    const int replayedPasses = *passes;
    *passes = 0;
    volume.authority().unifiedCommitPreflight();
    const int gatePasses = *passes;
    ASSERT_GT(replayedPasses, gatePasses + 1);

    *passes = 0;
    *failAt = gatePasses + 2;
    EXPECT_TRUE(dataPlaneFailure([&] { volume.send(session, request); }));
}

// --- Refresh

// A refresh renews the session's lease, always to a later expiry, and
// answers the session on the published view; a repeat is answered from the
// replay table.
TEST(NativeAuthoritySessionLifecycleRefresh, MovesTheExpiryForwardAndAnswersTheSession) {
    struct Row {
        const char* name;
        std::int64_t clockShift;  // from the mount's time to the refresh's
    };
    const std::vector<Row> rows{{"later clock", 1000}, {"clock moved back", -600000}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        NativeAuthorityVolume volume;
        const auto session = volume.mountSession();
        const std::int64_t before = stateOf(volume).leases.at(session.leaseID).expiresAtMilliseconds;
        volume.now += row.clockShift;
        const Request request = volume.request(session, Operation::refresh,
                                               trusted_ipc::TrustedRefreshPayload{accessOf(session)}, "refresh");
        const Reply reply = volume.send(session, request);
        EXPECT_TRUE(reply.ok());
        EXPECT_EQ(reply.message(), "view.refresh");
        EXPECT_FALSE(reply.fields().replayed);
        EXPECT_FALSE(reply.mountAccess().has_value());

        const std::int64_t after = stateOf(volume).leases.at(session.leaseID).expiresAtMilliseconds;
        EXPECT_GT(after, before);
        EXPECT_EQ(after, std::max(volume.now.load() + 300000, before + 1));

        const auto answered = trusted_ipc::TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedSessionReply>(
            reply.payload());
        EXPECT_EQ(answered.session.access, accessOf(session));
        EXPECT_EQ(answered.scope, session.scope);
        EXPECT_EQ(answered.session.root.inode, kRootInode);
        EXPECT_EQ(answered.session.namespaceDigest, volume.enrollment().namespaceDigest);
        EXPECT_FALSE(answered.session.readOnly);
        EXPECT_TRUE(applied(volume, "xpc-session-refresh-" + request.requestID()));

        const Reply again = volume.send(session, request);
        EXPECT_TRUE(again.fields().replayed);
        EXPECT_EQ(again.payload(), reply.payload());
    }
}

// A refresh of a released lease is the store's refusal, translated.
TEST(NativeAuthoritySessionLifecycleRefresh, RefusesAReleasedLease) {
    NativeAuthorityVolume volume;
    const auto session = volume.mountSession();
    trusted_ipc::TrustedXPCReleaseRequest release;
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

}  // namespace native_authority_session_lifecycle_tests
}  // namespace orvel::trusted_core_service
