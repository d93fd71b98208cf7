/*
 * Drives the store's lease calls with hand-made times and reads the outcome from the answer or
 * refusal, from the decision in the newest journal record and from the state. Each test builds a
 * LeaseStore and mostly takes a lease at kNow, then varies one condition, so expiry is exact to
 * the millisecond and no clock takes part. Some conditions are set by editing the state in memory,
 * with the journal position unchanged. The journal head shows whether a call had an effect: a
 * commit moves it forward, while a refusal, a retry answered from its stored reply or a plan
 * leaves it alone. Plans only return lifecycle and pin changes, which a caller puts into a
 * decision of its own.
 */
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireLeaseID.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "UnifiedMountTestSupport.hpp"

// Acquire, renew and release of leases, and the refresh and termination
// plans of a data-plane session, on an enrolled store with one mount.
namespace orvel::trusted_core_service {
namespace trusted_unified_authority_store_lease_tests {

using namespace unified_mount_test_support;
using Error = TrustedUnifiedAuthorityError;
using Kind = TrustedUnifiedLifecycleSuccessor::Kind;
using trusted_ipc::TrustedXPCError;

// The field a wire refusal names, or nothing when the call does not fail so.
template <typename Body>
std::optional<std::string> invalidField(Body&& body) {
    // Failures of another kind also end as nothing, so a caller that gets nothing cannot tell
    // success from them and has to run the body again through refusal().
    try {
        body();
    } catch (const TrustedXPCError& error) {
        if (error.errorCase() == TrustedXPCError::Case::invalidRequest) return error.field();
    } catch (...) {
    }
    return std::nullopt;
}

// Gives the wire code of a wire error, such as "session-denied", or the case name of an authority
// error, such as "conflict"; nothing means that the body returned. The two spellings show which
// layer refused. Exceptions of other types pass through and fail the test.
template <typename Body>
std::optional<std::string> refusal(Body&& body) {
    try {
        body();
    } catch (const TrustedXPCError& error) {
        return std::string(TrustedXPCError::wireCode(error.errorCase()));
    } catch (const Error& error) {
        return std::string(Error::caseName(error.errorCase()));
    }
    return std::nullopt;
}

// One store with one mount attached to binding 'a' and its recovery identity '7'.
struct LeaseStore {
    LeaseStore() { access = s.store->mount(mountRequest("m-1", binding('a')), repeated('7')); }

    // A scope that fits the enrollment, the mount and the given lease, so that a test can break
    // one field at a time. It names the genesis view, which fits a lease granted while that view
    // is still the published one.
    trusted_ipc::TrustedXPCDataPlaneScope scope(const std::string& leaseID) const {
        const auto enrollment = unified_record_test_support::boundEnrollment();
        return {enrollment.accountID,   enrollment.checkoutID, enrollment.namespaceID,
                access.mountID,         access.mountIncarnationID, leaseID,
                enrollment.genesisViewHash, enrollment.genesisGenerationID};
    }
    // Reads the record at the head back from disk. The result refers into the member `envelope`,
    // so the next call overwrites what an earlier reference shows. If the head were a checkpoint,
    // std::get would throw.
    const TrustedUnifiedDecision& lastDecision() {
        envelope = s.root.record(s.head());
        return std::get<TrustedUnifiedDecision>(envelope.event.payload);
    }
    // Changes the in-memory state only, at the same journal position.
    void change(const std::function<void(TrustedUnifiedRecoveredState&)>& edit) {
        // Edits a copy and puts it back with the same head and checkpoint sequence. Nothing
        // reaches the disk, so reopening the store would drop the change.
        TrustedUnifiedRecoveredState state = s.state();
        edit(state);
        Access::setJournalPosition(*s.store, std::move(state), Access::head(*s.store),
                                   Access::lastCheckpointSequence(*s.store));
    }
    // Works on the state passed in, which inside an edit is the copy and not yet the store's own.
    TrustedUnifiedMountState& mountOf(TrustedUnifiedRecoveredState& state) const {
        return state.mounts.at(access.mountID);
    }

    MountStore s;
    trusted_ipc::TrustedXPCMountAccess access;
    TrustedUnifiedJournalEnvelope envelope;
};

TEST(TrustedUnifiedAuthorityStoreLease, AcquireRetriedAnswersTheSameLeaseWithoutASecondRecord) {
    LeaseStore l;
    const auto request = acquireRequest("a-1", binding('a'), l.access.mountID);
    const auto granted = l.s.store->acquire(request, kNow);
    EXPECT_EQ(granted.viewHash, l.s.viewHash());
    // The lease identifier is derived from the request, the mount and the mount's incarnation, so
    // the test can compute it and one request cannot name two leases.
    EXPECT_EQ(granted.leaseID,
              trusted_ipc::TrustedWireLeaseID::minted(trusted_ipc::TrustedWireRequestID::validating(request.requestID),
                                                      trusted_ipc::TrustedWireMountID::validating(l.access.mountID),
                                                      l.access.mountIncarnationID)
                  .rawValue());
    const auto& decision = l.lastDecision();
    EXPECT_EQ(decision.decisionID, "lifecycle-acquire-" + request.requestID);
    // The digest covers the request's fields and the duration of 60000, but not the time of the
    // call. A retry five seconds later therefore has the same digest, while another duration has a
    // different one.
    EXPECT_EQ(decision.replayDigest, Store::hashFields({"acquire-v2", request.requestID, l.access.mountID,
                                                        request.expectedViewHash, "60000"}));
    EXPECT_EQ(decision.replayRetention, TrustedUnifiedReplayRetention::retainedUntilAcknowledged);
    EXPECT_EQ(decision.lifecycles.at(0).leaseExpiresAtMilliseconds, kNow + 60000);

    const std::int64_t head = l.s.head();
    // A lease granted anew at this time would run to kNow + 65000; the retry gets the first grant
    // back and the head does not move.
    EXPECT_EQ(l.s.store->acquire(request, kNow + 5000), granted);
    // After reopening, the answer can come only from what the journal kept, not from the memory of
    // the first object.
    l.s.reopen();
    EXPECT_EQ(l.s.store->acquire(request, kNow + 5000), granted);
    EXPECT_EQ(l.s.head(), head);

    // The published view moves on (in memory only): the retry still answers
    // the stored lease, not the view of now.
    TrustedUnifiedRecoveredState moved = l.s.state();
    moved.publishedView->viewHash = repeated('9');
    Access::setJournalPosition(*l.s.store, std::move(moved), Access::head(*l.s.store),
                               Access::lastCheckpointSequence(*l.s.store));
    EXPECT_EQ(l.s.store->acquire(request, kNow + 5000), granted);

    // Same request identifier with another duration: the digest no longer matches the stored one,
    // so the call is refused rather than answered with the old lease or granted a new one.
    auto longer = request;
    longer.leaseMilliseconds = 120000;
    EXPECT_EQ(refusal([&] { l.s.store->acquire(longer, kNow); }), "replayConflict");
}

TEST(TrustedUnifiedAuthorityStoreLease, AcquireRefusals) {
    LeaseStore l;
    auto otherView = acquireRequest("a-view", binding('a'), l.access.mountID);
    otherView.expectedViewHash = repeated('0');
    struct Case {
        const char* name;
        trusted_ipc::TrustedXPCAcquireRequest request;
        std::int64_t now;
        // Nothing means that the request commits.
        std::optional<std::string> refused;
    };
    // In the overflow case the largest value less 59999, plus a lease of 60000, is one past the
    // largest value. Times -1 and 0 mark both sides of the lower bound. The lease of 999
    // milliseconds is refused as a malformed request, hence the other code.
    const std::vector<Case> cases{
        {"time -1", acquireRequest("a-neg", binding('a'), l.access.mountID), -1, "session-denied"},
        {"other view", otherView, kNow, "session-denied"},
        {"no mount", acquireRequest("a-none", binding('a'), repeated('0')), kNow, "session-denied"},
        {"other binding", acquireRequest("a-peer", binding('b'), l.access.mountID), kNow, "session-denied"},
        {"expiry overflows", acquireRequest("a-max", binding('a'), l.access.mountID),
         std::numeric_limits<std::int64_t>::max() - 59999, "session-denied"},
        {"lease too short", acquireRequest("a-short", binding('a'), l.access.mountID, 999), kNow,
         "invalid-request"},
        {"time 0", acquireRequest("a-zero", binding('a'), l.access.mountID), 0, std::nullopt},
    };
    // The cases share one store, so each has its own request identifier; with a repeated one, a
    // case could be answered from the reply of another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t head = l.s.head();
        const auto refused = refusal([&] { l.s.store->acquire(c.request, c.now); });
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(l.s.head(), c.refused ? head : head + 1);
    }
}

TEST(TrustedUnifiedAuthorityStoreLease, RenewAtTheExpiryIsRefusedAndAMillisecondEarlierExtends) {
    LeaseStore l;
    const auto lease = l.s.store->acquire(acquireRequest("a-1", binding('a'), l.access.mountID), kNow);
    const std::int64_t expiry = kNow + 60000;

    // A lease is valid up to but not including its expiry, so the expiry itself is already too
    // late.
    EXPECT_EQ(refusal([&] {
                  l.s.store->renew(renewRequest("r-at", binding('a'), l.access.mountID, lease.leaseID), expiry);
              }),
              "session-denied");
    const auto request = renewRequest("r-1", binding('a'), l.access.mountID, lease.leaseID, 30000);
    // The new expiry counts from the time of the renewal and not from the old expiry: kNow + 59999
    // + 30000 = kNow + 89999. Though shorter than the first lease, it still moves the expiry
    // forward.
    l.s.store->renew(request, expiry - 1);
    const auto& decision = l.lastDecision();
    EXPECT_EQ(decision.decisionID, "lifecycle-renew-" + request.requestID);
    EXPECT_EQ(decision.lifecycles.at(0).kind, Kind::renew);
    EXPECT_EQ(decision.lifecycles.at(0).leaseExpiresAtMilliseconds, expiry - 1 + 30000);
    EXPECT_EQ(l.s.state().leases.at(lease.leaseID).expiresAtMilliseconds, expiry - 1 + 30000);

    // Retried: no second record.
    const std::int64_t head = l.s.head();
    // At kNow + 160000 the renewed lease has long expired, yet the retry is accepted, so the
    // stored reply is found before the time is tested.
    l.s.store->renew(request, expiry + 100000);
    EXPECT_EQ(l.s.head(), head);

    // The time is good here, so it is the unknown lease that is refused.
    EXPECT_EQ(refusal([&] {
                  l.s.store->renew(renewRequest("r-none", binding('a'), l.access.mountID, "lease-none"), kNow);
              }),
              "session-denied");
}

TEST(TrustedUnifiedAuthorityStoreLease, ReleasingAReleasedLeaseIsRefusedOnlyByTheStateMachine) {
    LeaseStore l;
    const auto lease = l.s.store->acquire(acquireRequest("a-1", binding('a'), l.access.mountID), kNow);
    const auto request = releaseRequest("rel-1", binding('a'), l.access.mountID, lease.leaseID);
    l.s.store->release(request);
    EXPECT_TRUE(l.s.state().leases.at(lease.leaseID).released);
    EXPECT_EQ(l.lastDecision().decisionID, "lifecycle-release-" + request.requestID);
    const std::int64_t head = l.s.head();
    // The same request again is answered from its stored reply and writes nothing.
    l.s.store->release(request);
    EXPECT_EQ(l.s.head(), head);

    // A new request identifier has no stored reply, so this one goes as far as the state machine.
    // The answer is therefore its "conflict" and not the "session-denied" of the store's own
    // tests.
    const auto again = releaseRequest("rel-2", binding('a'), l.access.mountID, lease.leaseID);
    EXPECT_EQ(refusal([&] { l.s.store->release(again); }), "conflict");
    EXPECT_EQ(l.s.head(), head);
    // The refusal is an ordinary answer, and the store stays usable.
    EXPECT_FALSE(Access::poisoned(*l.s.store));
}

TEST(TrustedUnifiedAuthorityStoreLease, RefreshPlanRenewsTheCurrentLeaseOnlyForward) {
    LeaseStore l;
    const auto lease = l.s.store->acquire(acquireRequest("a-1", binding('a'), l.access.mountID), kNow);
    // Present only so that the third case can propose a next lease whose identifier is already
    // taken.
    const auto other = l.s.store->acquire(acquireRequest("a-2", binding('a'), l.access.mountID), kNow);
    const std::int64_t expiry = kNow + 60000;
    const auto scope = l.scope(lease.leaseID);

    struct Case {
        const char* name;
        std::string next;
        std::int64_t nextExpiry;
        std::optional<std::int64_t> planned;  // nothing: refused with conflict
    };
    // The planned expiry is the later of the proposed one and the current one plus 1. A proposal
    // of expiry + 5000 stands as it is, while expiry - 5000 becomes expiry + 1, so a plan moves
    // the lease forward by at least a millisecond.
    const std::vector<Case> cases{
        {"later", "lease-next", expiry + 5000, expiry + 5000},
        {"earlier than the current expiry", "lease-next", expiry - 5000, expiry + 1},
        {"next lease exists", other.leaseID, expiry + 5000, std::nullopt},
        {"next expiry not after now", "lease-next", kNow, std::nullopt},
    };
    const std::int64_t head = l.s.head();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<TrustedUnifiedRefreshPlan> plan;
        const auto refused = refusal([&] {
            plan = l.s.store->refreshPlan(scope, binding('a'), repeated('7'), c.next, c.nextExpiry, kNow);
        });
        if (!c.planned) {
            EXPECT_EQ(refused, "conflict");
            continue;
        }
        ASSERT_TRUE(plan.has_value());
        // The plan renews the lease the session already has; the proposed identifier is checked
        // but does not become the resulting lease.
        EXPECT_EQ(plan->resultingLeaseID, lease.leaseID);
        ASSERT_EQ(plan->lifecycles.size(), 1u);
        EXPECT_EQ(plan->lifecycles[0].kind, Kind::renew);
        EXPECT_EQ(plan->lifecycles[0].leaseID, lease.leaseID);
        EXPECT_EQ(plan->lifecycles[0].leaseExpiresAtMilliseconds, c.planned);
    }
    // Planning writes nothing, whether it succeeds or is refused.
    EXPECT_EQ(l.s.head(), head);
    EXPECT_EQ(refusal([&] { l.s.store->refreshPlan(scope, binding('b'), repeated('7'), "n", expiry, kNow); }),
              "conflict");
}

TEST(TrustedUnifiedAuthorityStoreLease, TerminationPlanUnpinsEveryPinOfTheMountInOrder) {
    LeaseStore l;
    const auto lease = l.s.store->acquire(acquireRequest("a-1", binding('a'), l.access.mountID), kNow);
    const auto other = l.s.store->acquire(acquireRequest("a-2", binding('a'), l.access.mountID), kNow);
    // Pinned under the other lease of the same mount. The plan goes by mount, so these pins belong
    // in it although the scope names `lease`.
    l.s.pin(l.access.mountID, other.leaseID, 2, "open-a-");
    l.s.pin(l.access.mountID, lease.leaseID, 1, "open-b-");

    // Both kinds can be planned one after the other on the same store, since a plan leaves the
    // state as it was.
    for (const bool revoke : {true, false}) {
        SCOPED_TRACE(revoke);
        const auto plan = l.s.store->terminationPlan(l.scope(lease.leaseID), binding('a'), repeated('7'), revoke, kNow);
        EXPECT_EQ(plan.lifecycle.kind, revoke ? Kind::revoke : Kind::close);
        EXPECT_EQ(plan.lifecycle.mountID, l.access.mountID);
        EXPECT_EQ(plan.lifecycle.peerSessionBindingHash, binding('a'));
        // Revoke and close act on the mount as a whole, so the lifecycle names no lease.
        EXPECT_FALSE(plan.lifecycle.leaseID.has_value());
        std::vector<std::string> unpinned;
        for (const auto& change : plan.openPinChanges) {
            EXPECT_EQ(change.kind, TrustedUnifiedOpenPinChange::Kind::unpin);
            unpinned.push_back(change.openID);
        }
        // The expected order is that of the open identifiers, which here is also the order of
        // pinning.
        EXPECT_EQ(unpinned, (std::vector<std::string>{"open-a-00000", "open-a-00001", "open-b-00000"}));
    }
    // Everything fits but the recovery identity: the mount was made with '7'.
    EXPECT_EQ(refusal([&] {
                  l.s.store->terminationPlan(l.scope(lease.leaseID), binding('a'), repeated('8'), true, kNow);
              }),
              "conflict");
    // The time is exactly the expiry of the lease, which counts as ended.
    EXPECT_EQ(refusal([&] {
                  l.s.store->terminationPlan(l.scope(lease.leaseID), binding('a'), repeated('7'), true, kNow + 60000);
              }),
              "conflict");
}

// What acquire, renew and release store as their replies: the lease payload
// of the grant (the lease's own view for a renew, even once the published
// view has moved on), the operation's message, nothing for a release.
TEST(TrustedUnifiedAuthorityStoreLease, RepliesCarryTheLeasePayloadAndTheOperationsMessage) {
    LeaseStore l;
    const std::string genesis = l.s.viewHash();
    const auto lease = l.s.store->acquire(acquireRequest("a-1", binding('a'), l.access.mountID), kNow);
    const auto textOf = [](const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); };
    {
        // The inner block ends the use of this reference before the next lastDecision() overwrites
        // the envelope it points into.
        const auto& decision = l.lastDecision();
        ASSERT_TRUE(decision.replayResult.has_value());
        EXPECT_EQ(decision.replayResult->message, "acquire-committed");
        // Compared as exact text: the keys stand in alphabetical order without blanks, and the
        // expiry is a bare number.
        EXPECT_EQ(textOf(decision.replayResult->payload),
                  "{\"expiresAtMilliseconds\":" + std::to_string(kNow + 60000) + ",\"leaseID\":\"" + lease.leaseID +
                      "\",\"viewHash\":\"" + genesis + "\"}");
        EXPECT_EQ(decision.lifecycles.at(0).peerSessionBindingHash, binding('a'));
        EXPECT_EQ(decision.lifecycles.at(0).mountIncarnationID, l.access.mountIncarnationID);
    }

    // The published view moves on (in memory only); the lease keeps its view.
    l.change([](TrustedUnifiedRecoveredState& state) { state.publishedView->viewHash = repeated('9'); });
    // 30000 from kNow + 40000 gives kNow + 70000, which is past the old expiry of kNow + 60000, so
    // the renewal moves forward as it must.
    l.s.store->renew(renewRequest("r-1", binding('a'), l.access.mountID, lease.leaseID, 30000), kNow + 40000);
    {
        const auto& decision = l.lastDecision();
        // Two views appear in one decision: it expects the view published now, while the payload
        // below reports the view on which the lease was granted.
        EXPECT_EQ(decision.expectedViewHash, repeated('9'));
        ASSERT_TRUE(decision.replayResult.has_value());
        EXPECT_EQ(decision.replayResult->message, "renew-committed");
        EXPECT_EQ(textOf(decision.replayResult->payload),
                  "{\"expiresAtMilliseconds\":" + std::to_string(kNow + 40000 + 30000) + ",\"leaseID\":\"" +
                      lease.leaseID + "\",\"viewHash\":\"" + genesis + "\"}");
    }

    l.s.store->release(releaseRequest("rel-1", binding('a'), l.access.mountID, lease.leaseID));
    const auto& decision = l.lastDecision();
    ASSERT_TRUE(decision.replayResult.has_value());
    EXPECT_EQ(decision.replayResult->message, "release-committed");
    EXPECT_TRUE(decision.replayResult->payload.empty());
    EXPECT_EQ(decision.lifecycles.at(0).kind, Kind::release);
    EXPECT_EQ(decision.lifecycles.at(0).leaseID, lease.leaseID);
    // A release ends the lease and so carries no expiry; its digest likewise holds no duration,
    // unlike that of an acquire.
    EXPECT_FALSE(decision.lifecycles.at(0).leaseExpiresAtMilliseconds.has_value());
    EXPECT_EQ(decision.replayDigest,
              Store::hashFields({"release-v2", requestID("rel-1"), l.access.mountID, lease.leaseID}));
}

// The store's own tests of each control request, in their order; a revoked
// mount is refused by acquire alone, and for renew and release only the
// state machine refuses it. A refusal writes nothing.
TEST(TrustedUnifiedAuthorityStoreLease, ControlRequestsRefuseWhatTheirTestsDoNotAllow) {
    using Edit = std::function<void(LeaseStore&, TrustedUnifiedRecoveredState&)>;
    // One request against a store that has been altered in one respect. `edit` runs on the state
    // after the lease was granted.
    struct Case {
        const char* name;
        std::string operation;  // "acquire", "renew" or "release"
        Edit edit;
        std::string peer;
        std::int64_t now;
        std::function<std::string(LeaseStore&)> mountID;  // the request's; the session's mount when empty
        std::optional<std::string> refused;               // nothing: the request commits
    };
    const Edit none = [](LeaseStore&, TrustedUnifiedRecoveredState&) {};
    const Edit revoke = [](LeaseStore& l, TrustedUnifiedRecoveredState& state) { l.mountOf(state).revoked = true; };
    // The binding moves from the active to the detached field, so the mount still exists but no
    // connection holds it.
    const Edit detach = [](LeaseStore& l, TrustedUnifiedRecoveredState& state) {
        l.mountOf(state).activePeerSessionBindingHash.reset();
        l.mountOf(state).detachedPeerSessionBindingHash = binding('a');
    };
    const Edit unenroll = [](LeaseStore&, TrustedUnifiedRecoveredState& state) { state.enrollment.reset(); };
    // The store of each case holds just the lease a-1, so going through all leases changes only
    // that one.
    const Edit releaseLease = [](LeaseStore&, TrustedUnifiedRecoveredState& state) {
        for (auto& [leaseID, lease] : state.leases) lease.released = true;
    };
    const Edit otherMountsLease = [](LeaseStore&, TrustedUnifiedRecoveredState& state) {
        for (auto& [leaseID, lease] : state.leases) lease.mountID = "mount-other";
    };
    // An empty function, which the loop below recognises and replaces by the session's own mount.
    const auto none_mount = std::function<std::string(LeaseStore&)>();
    const auto missing = [](LeaseStore&) { return repeated('0'); };
    constexpr std::int64_t kExpiry = kNow + 60000;
    constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
    const std::vector<Case> cases{
        {"acquire without enrolment", "acquire", unenroll, binding('a'), kNow, none_mount, "trusted-activation-unavailable"},
        {"acquire of a revoked mount", "acquire", revoke, binding('a'), kNow, none_mount, "session-denied"},
        {"acquire of a detached mount", "acquire", detach, binding('a'), kNow, none_mount, "session-denied"},

        {"renew without enrolment", "renew", unenroll, binding('a'), kNow, none_mount, "trusted-activation-unavailable"},
        {"renew at time -1", "renew", none, binding('a'), -1, none_mount, "session-denied"},
        {"renew of no mount", "renew", none, binding('a'), kNow, missing, "session-denied"},
        {"renew from another connection", "renew", none, binding('b'), kNow, none_mount, "session-denied"},
        {"renew of a detached mount", "renew", detach, binding('a'), kNow, none_mount, "session-denied"},
        {"renew of another mount's lease", "renew", otherMountsLease, binding('a'), kNow, none_mount, "session-denied"},
        {"renew of a released lease", "renew", releaseLease, binding('a'), kNow, none_mount, "session-denied"},
        {"renew whose expiry overflows", "renew",
         [](LeaseStore&, TrustedUnifiedRecoveredState& state) {
             // The lease has to live to the largest time, or it would count as expired at kLargest
             // - 59999 and the sum would not be tested. With 60000 added, the sum is kLargest + 1.
             for (auto& [leaseID, lease] : state.leases) lease.expiresAtMilliseconds = kLargest;
         },
         binding('a'), kLargest - 59999, none_mount, "session-denied"},
        {"renew of a revoked mount", "renew", revoke, binding('a'), kNow, none_mount, "conflict"},
        // A renewal must move the expiry forward, or the state machine refuses it.
        {"renew", "renew", none, binding('a'), kNow + 1, none_mount, std::nullopt},

        {"release without enrolment", "release", unenroll, binding('a'), kNow, none_mount,
         "trusted-activation-unavailable"},
        {"release of no mount", "release", none, binding('a'), kNow, missing, "session-denied"},
        {"release from another connection", "release", none, binding('b'), kNow, none_mount, "session-denied"},
        {"release of another mount's lease", "release", otherMountsLease, binding('a'), kNow, none_mount,
         "session-denied"},
        {"release of a revoked mount", "release", revoke, binding('a'), kNow, none_mount, "conflict"},
        {"release of an expired lease", "release", none, binding('a'), kExpiry + 1, none_mount, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each case, since the edit would carry over into the next one.
        LeaseStore l;
        const auto lease = l.s.store->acquire(acquireRequest("a-1", binding('a'), l.access.mountID), kNow);
        // Edited only after the acquire, which needs an enrolled store and a mount in good order.
        l.change([&](TrustedUnifiedRecoveredState& state) { c.edit(l, state); });
        const std::string mountID = c.mountID ? c.mountID(l) : l.access.mountID;
        const std::int64_t head = l.s.head();
        const auto refused = refusal([&] {
            if (c.operation == "acquire") {
                // Uses a new request identifier; with a-1 the stored reply could answer and the
                // altered state would not be tested.
                l.s.store->acquire(acquireRequest("a-2", c.peer, mountID), c.now);
            } else if (c.operation == "renew") {
                l.s.store->renew(renewRequest("r-1", c.peer, mountID, lease.leaseID), c.now);
            } else {
                // A release takes no time, so the case's `now` plays no part here and expiry
                // cannot refuse it.
                l.s.store->release(releaseRequest("rel-1", c.peer, mountID, lease.leaseID));
            }
        });
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(l.s.head(), c.refused ? head : head + 1);
    }
}

// Lifecycle replies are held until acknowledged, and nothing acknowledges
// them: once they fill the reply table the oldest are given up, so renewals
// never lock every later keyed request out, across a restart too.
TEST(TrustedUnifiedAuthorityStoreLease, ThreeHundredRenewalsLeaveRoomForANewKeyedDecision) {
    LeaseStore l;
    const auto lease = l.s.store->acquire(acquireRequest("a-1", binding('a'), l.access.mountID), kNow);
    // The same number gives the same request, so calling renewal(0) again later is a true retry of
    // the first.
    const auto renewal = [&](int i) {
        return renewRequest("r-" + std::to_string(i), binding('a'), l.access.mountID, lease.leaseID);
    };
    // Each renewal a millisecond later, so that each moves the expiry forward.
    for (int i = 0; i < 300; ++i) l.s.store->renew(renewal(i), kNow + 1 + i);
    // One acquire and 300 renewals make 301 keyed requests, so with at most 256 replies held, at
    // least 45 must have been given up.
    EXPECT_LE(l.s.state().replays.size(), 256u);

    std::int64_t head = l.s.head();
    const auto fresh = l.s.store->acquire(acquireRequest("a-2", binding('a'), l.access.mountID), kNow);
    // Greater rather than plus one, since a commit that completes a checkpoint interval takes a
    // second sequence for the checkpoint.
    EXPECT_GT(l.s.head(), head);
    EXPECT_TRUE(l.s.state().leases.contains(fresh.leaseID));

    // The oldest renewal's reply was given up: its retry is refused and
    // renews nothing; the newest is still answered from its reply.
    head = l.s.head();
    // The last renewal ran at kNow + 300 and set the expiry to kNow + 60300. Had one of the
    // retries at kNow + 400 been carried out anew, it would have moved the expiry to kNow + 60400,
    // so the unchanged value shows that neither was.
    const std::int64_t expiry = l.s.state().leases.at(lease.leaseID).expiresAtMilliseconds;
    EXPECT_EQ(refusal([&] { l.s.store->renew(renewal(0), kNow + 400); }), "capacityUnavailable");
    EXPECT_EQ(refusal([&] { l.s.store->renew(renewal(299), kNow + 400); }), std::nullopt);
    EXPECT_EQ(l.s.head(), head);
    EXPECT_EQ(l.s.state().leases.at(lease.leaseID).expiresAtMilliseconds, expiry);

    // The refusal of a request whose reply was given up must survive recovery; if it were
    // forgotten, the old renewal could run a second time.
    l.s.reopen();
    head = l.s.head();
    l.s.store->acquire(acquireRequest("a-3", binding('a'), l.access.mountID), kNow);
    EXPECT_GT(l.s.head(), head);
    EXPECT_EQ(refusal([&] { l.s.store->renew(renewal(0), kNow + 400); }), "capacityUnavailable");
}

// Every test of a refresh plan in its order: the wire checks, then the
// session tests (conflict), and the current lease's largest expiry last.
TEST(TrustedUnifiedAuthorityStoreLease, RefreshPlanRefusesEachBrokenTestInOrder) {
    constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kExpiry = kNow + 60000;
    // The arguments of one refreshPlan call. The defaults are all valid, so a case states just
    // what it breaks.
    struct Call {
        trusted_ipc::TrustedXPCDataPlaneScope scope;
        // Qualified because the member has the same name as the helper function and hides it
        // inside this struct.
        std::string binding = unified_mount_test_support::binding('a');
        std::string recovery = repeated('7');
        std::string next = "lease-next";
        std::int64_t nextExpiry = kExpiry + 5000;
        std::int64_t now = kNow;
    };
    struct Case {
        const char* name;
        // May alter the call, the state or both before the plan is asked for.
        std::function<void(Call&, TrustedUnifiedRecoveredState&, const std::string& leaseID)> change;
        std::string expected;  // a wire field, or the authority error's case
    };
    // A field name as the expected text means the wire checks refused; the other texts are cases
    // of the authority error. The last cases break two things at once to show which test comes
    // first.
    const std::vector<Case> cases{
        {"scope", [](Call& c, auto&, auto&) { c.scope.mountID = ""; }, "scope.mountID"},
        {"next lease identifier", [](Call& c, auto&, auto&) { c.next = "lease..next"; }, "nextLeaseID"},
        {"negative time", [](Call& c, auto&, auto&) { c.now = -1; }, "conflict"},
        {"next expiry at the time", [](Call& c, auto&, auto&) { c.nextExpiry = c.now; }, "conflict"},
        {"no such mount", [](Call& c, auto&, auto&) { c.scope.mountID = "mount-none"; }, "conflict"},
        {"revoked mount",
         [](Call& c, auto& state, auto&) { state.mounts.at(c.scope.mountID).revoked = true; }, "conflict"},
        {"other incarnation", [](Call& c, auto&, auto&) { c.scope.mountIncarnationID = repeated('9'); }, "conflict"},
        {"other binding", [](Call& c, auto&, auto&) { c.binding = unified_mount_test_support::binding('b'); },
         "conflict"},
        {"other recovery identity", [](Call& c, auto&, auto&) { c.recovery = repeated('8'); }, "conflict"},
        {"no such lease", [](Call& c, auto&, auto&) { c.scope.leaseID = "lease-none"; }, "conflict"},
        {"lease of another mount",
         [](Call&, auto& state, auto& leaseID) { state.leases.at(leaseID).mountID = "mount-other"; }, "conflict"},
        {"released lease", [](Call&, auto& state, auto& leaseID) { state.leases.at(leaseID).released = true; },
         "conflict"},
        {"time at the lease's expiry", [](Call& c, auto&, auto&) { c.now = kExpiry; }, "conflict"},
        {"scope on another view than the lease",
         [](Call& c, auto&, auto&) { c.scope.viewHash = repeated('9'); }, "conflict"},
        {"lease and scope on a view no longer published",
         [](Call& c, auto& state, auto& leaseID) {
             // Scope and lease are moved together, so they agree with each other and only the
             // comparison with the published view is left to fail.
             c.scope.viewHash = repeated('9');
             state.leases.at(leaseID).viewHash = repeated('9');
         },
         "conflict"},
        {"lease expiring at the largest time",
         [](Call&, auto& state, auto& leaseID) { state.leases.at(leaseID).expiresAtMilliseconds = kLargest; },
         "capacityUnavailable"},
        {"a session test before the largest expiry",
         [](Call& c, auto& state, auto& leaseID) {
             // On its own, the largest expiry gives "capacityUnavailable", because no later expiry
             // exists to renew to. Here "conflict" shows that the recovery identity is tested
             // before that.
             state.leases.at(leaseID).expiresAtMilliseconds = kLargest;
             c.recovery = repeated('8');
         },
         "conflict"},
        {"the next lease's test before the largest expiry",
         [](Call& c, auto& state, auto& leaseID) {
             state.leases.at(leaseID).expiresAtMilliseconds = kLargest;
             // Proposes the current lease as its own successor, an identifier that already exists.
             c.next = leaseID;
         },
         "conflict"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LeaseStore l;
        const auto lease = l.s.store->acquire(acquireRequest("a-1", binding('a'), l.access.mountID), kNow);
        // Only the scope is given; the other members take their defaults.
        Call call{l.scope(lease.leaseID)};
        l.change([&](TrustedUnifiedRecoveredState& state) { c.change(call, state, lease.leaseID); });
        const auto plan = [&] {
            l.s.store->refreshPlan(call.scope, call.binding, call.recovery, call.next, call.nextExpiry, call.now);
        };
        // When the failure names no wire field, the plan is asked for a second time to learn its
        // case. That is harmless, since a plan changes nothing and meets the same state again.
        if (const auto field = invalidField(plan)) {
            EXPECT_EQ(*field, c.expected);
        } else {
            EXPECT_EQ(refusal(plan), c.expected);
        }
    }
}

// A termination plan names every pin of the session's mount (none of
// another mount's), each with all its fields, so that the caller's decision
// of it commits; a lease that ended is refused.
TEST(TrustedUnifiedAuthorityStoreLease, TerminationPlanCommitsAndRefusesAnEndedLease) {
    LeaseStore l;
    const auto lease = l.s.store->acquire(acquireRequest("a-1", binding('a'), l.access.mountID), kNow);
    const auto other = l.s.store->mount(mountRequest("m-2", binding('b'), "instance-2"), repeated('7'));
    const auto otherLease = l.s.store->acquire(acquireRequest("a-2", binding('b'), other.mountID), kNow);
    l.s.pin(l.access.mountID, lease.leaseID, 1, "open-a-");
    // This identifier sorts before those of the first mount, so a plan that did not filter by
    // mount would show it in the list.
    l.s.pin(other.mountID, otherLease.leaseID, 1, "open-0-");
    // A pin with every optional part set.
    auto full = pinChange("open-a-00001", l.access.mountID, lease.leaseID, l.s.viewHash(), 7);
    full.mode = trusted_ipc::TrustedVolumeOpenMode::readWrite;
    full.contentDigest = repeated('e');
    full.createdMilliseconds = 5;
    full.modifiedMilliseconds = 6;
    // Committed as an event of its own, because the pin helper is given only a prefix and a count,
    // not these optional parts.
    TrustedUnifiedDecision pinFull = unified_journal_test_support::emptyDecision("pin-full", l.s.viewHash());
    pinFull.openPinChanges = {full};
    Access::commit(*l.s.store, TrustedUnifiedJournalEvent::decision(pinFull), "pin");
    // A copy of the pin as the store keeps it, against which the plan's unpin change is compared
    // field by field.
    const auto pinned = l.s.state().openPins.at("open-a-00001");

    const auto plan = l.s.store->terminationPlan(l.scope(lease.leaseID), binding('a'), repeated('7'), false, kNow);
    std::vector<std::string> unpinned;
    for (const auto& change : plan.openPinChanges) unpinned.push_back(change.openID);
    EXPECT_EQ(unpinned, (std::vector<std::string>{"open-a-00000", "open-a-00001"}));
    const auto& carried = plan.openPinChanges.at(1);
    EXPECT_EQ(carried.contentDigest, pinned.contentDigest);
    EXPECT_EQ(carried.createdMilliseconds, 5);
    EXPECT_EQ(carried.modifiedMilliseconds, 6);
    EXPECT_EQ(carried.mode, pinned.mode);
    EXPECT_EQ(carried.nodeMode, pinned.nodeMode);

    // Plays the caller: the plan's lifecycle and pin changes are copied unaltered into a decision
    // on the published view, which must then commit.
    TrustedUnifiedDecision decision = unified_journal_test_support::emptyDecision("xpc-close-1", l.s.viewHash());
    decision.lifecycles = {plan.lifecycle};
    decision.openPinChanges = plan.openPinChanges;
    l.s.store->decide(decision);
    // The plan was a close and not a revoke, and the mount still ends up revoked.
    EXPECT_TRUE(l.s.state().mounts.at(l.access.mountID).revoked);
    EXPECT_TRUE(l.s.state().openPins.contains("open-0-00000"));
    EXPECT_FALSE(l.s.state().openPins.contains("open-a-00000"));

    for (const bool released : {true, false}) {
        SCOPED_TRACE(released ? "released lease" : "expired lease");
        LeaseStore e;
        const auto ended = e.s.store->acquire(acquireRequest("a-1", binding('a'), e.access.mountID), kNow);
        std::int64_t now = kNow;
        if (released) {
            e.s.store->release(releaseRequest("rel-1", binding('a'), e.access.mountID, ended.leaseID));
        } else {
            // The first moment at which the lease no longer counts as live; no request is needed
            // to end it.
            now = kNow + 60000;
        }
        EXPECT_EQ(refusal([&] {
                      e.s.store->terminationPlan(e.scope(ended.leaseID), binding('a'), repeated('7'), true, now);
                  }),
                  "conflict");
    }
}

// On a poisoned store every lease operation fails in its body, before any
// check of its arguments, under its own label.
TEST(TrustedUnifiedAuthorityStoreLease, EveryLeaseOperationOfAPoisonedStoreFailsUnderItsLabel) {
    LeaseStore l;
    Access::setPoisoned(*l.s.store, true);
    // The scope is empty and the calls below pass empty strings and the time -1, so checks of the
    // arguments would fail with other errors. Seeing "poisoned" shows that the poison test came
    // first.
    const trusted_ipc::TrustedXPCDataPlaneScope malformed{};
    const std::vector<std::pair<std::string, std::function<void()>>> operations{
        {"acquire(_:nowMilliseconds:)", [&] { l.s.store->acquire({}, -1); }},
        {"renew(_:nowMilliseconds:)", [&] { l.s.store->renew({}, -1); }},
        {"release(_:)", [&] { l.s.store->release({}); }},
        {"refreshPlan(scope:peerSessionBindingHash:recoveryIdentityHash:nextLeaseID:nextLeaseExpiresAtMilliseconds:"
         "nowMilliseconds:)",
         [&] { l.s.store->refreshPlan(malformed, "", "", "", 0, -1); }},
        {"terminationPlan(scope:peerSessionBindingHash:recoveryIdentityHash:revoke:nowMilliseconds:)",
         [&] { l.s.store->terminationPlan(malformed, "", "", false, -1); }},
    };
    const std::int64_t head = l.s.head();
    for (const auto& [label, operation] : operations) {
        SCOPED_TRACE(label);
        // A wire error is not caught here and would fail the test, as it would mean that the
        // arguments had been looked at first.
        try {
            operation();
            ADD_FAILURE() << "accepted";
        } catch (const Error& error) {
            EXPECT_EQ(error, Error::corruptStore("poisoned"));
        }
        const auto products = l.s.store->retainedLifecycleFailureProducts();
        // These are assertions that stop the test, because the next steps read the last product
        // and its scope. The newest product stands at the back and belongs to the call just made.
        ASSERT_FALSE(products.empty());
        ASSERT_TRUE(products.back().scope.has_value());
        EXPECT_EQ(products.back().scope->operation, label);
    }
    EXPECT_EQ(l.s.head(), head);
}

}  // namespace trusted_unified_authority_store_lease_tests
}  // namespace orvel::trusted_core_service
