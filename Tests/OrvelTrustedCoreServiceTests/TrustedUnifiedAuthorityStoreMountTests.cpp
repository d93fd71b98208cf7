/*
 * The tests drive a store through its calls and compare the answer or refusal, the state in memory
 * and the decisions read back from the journal. MountStore supplies an enrolled store whose
 * journal head is 1; tests that need another nonce source or fault injector replace it with one
 * recovered from the same root. Refusals arrive as two exception types, which two helpers turn
 * into optional cases. An unchanged head is the sign that a replay or refusal wrote nothing. Most
 * histories run from mount through acquire and pin to detach, and a reopen then checks that the
 * result was durable.
 */
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireMountID.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "UnifiedMountTestSupport.hpp"

// Mounts, rebinds, connection and start-up detaches, and the provisional and
// recoverable mount lookups, on an enrolled store.
namespace orvel::trusted_core_service {
namespace trusted_unified_authority_store_mount_tests {

using namespace unified_mount_test_support;
using Error = TrustedUnifiedAuthorityError;
using Kind = TrustedUnifiedLifecycleSuccessor::Kind;
using trusted_ipc::TrustedXPCError;

// Answers the case of the wire error that the body throws, or nothing if it returns. An exception
// of another type passes through and fails the test, so a store error cannot be taken for a wire
// refusal.
template <typename Body>
std::optional<TrustedXPCError::Case> wireRefusal(Body&& body) {
    try {
        body();
    } catch (const TrustedXPCError& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

// The counterpart for the store's own errors. Which of the two helpers a test uses is part of its
// check: a pending detach is a wire refusal, a replay conflict a store error.
template <typename Body>
std::optional<Error::Case> storeRefusal(Body&& body) {
    try {
        body();
    } catch (const Error& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

const TrustedUnifiedDecision& decisionAt(const JournalRoot& root, std::int64_t sequence) {
    // The returned reference points into this envelope, and the next call on the same thread
    // overwrites it. Finish with one decision, or copy it, before asking for another. A record
    // that holds no decision makes std::get throw.
    static thread_local TrustedUnifiedJournalEnvelope envelope;
    envelope = root.record(sequence);
    return std::get<TrustedUnifiedDecision>(envelope.event.payload);
}

// A mount made and then left by its connection, as an adapter that restarts leaves it.
trusted_ipc::TrustedXPCMountAccess detachedMount(MountStore& s, const std::string& seed, char peer) {
    // The seed goes into both the request and the instance, so different seeds give different
    // mounts. The recovery identity is the same for them all, which is what later makes two of
    // them ambiguous.
    const auto access = s.store->mount(mountRequest(seed, binding(peer), "instance-" + seed), repeated('7'));
    s.store->detach(binding(peer));
    return access;
}

TEST(TrustedUnifiedAuthorityStoreMount, RetryOverTheSameConnectionAnswersTheSameAccessWithOneRecord) {
    MountStore s;
    const auto request = mountRequest("m-1", binding('a'));
    const auto first = s.store->mount(request, repeated('7'));
    const std::int64_t head = s.head();
    const auto again = s.store->mount(request, repeated('7'));

    EXPECT_EQ(again, first);
    EXPECT_EQ(first.activePeerSessionBindingHash, binding('a'));
    // The identifier is built from the request and the adapter, without nonce, time or peer
    // binding. Leaving out the binding is what lets a retry from another connection arrive at the
    // same mount.
    EXPECT_EQ(first.mountID, trusted_ipc::TrustedWireMountID::minted(Store::hashFields(
                                 {"mount-v2", request.requestID, request.accountID, request.checkoutID,
                                  request.mountInstanceID, request.namespaceID, request.operatingSystemVersion,
                                  request.capabilityEvidenceHash, "adapter-1"}))
                                 .rawValue());
    EXPECT_EQ(s.head(), head);
    // The list holds one entry, so the retry added no decision, not even under another name.
    EXPECT_EQ(journalDecisionIDs(s.root), std::vector<std::string>{"lifecycle-mount-" + request.requestID});
    const auto& mount = s.state().mounts.at(first.mountID);
    EXPECT_EQ(mount.recoveryIdentityHash, repeated('7'));
    EXPECT_EQ(mount.rebindCapability, first.rebindCapability);

    // A restarted daemon answers the same.
    s.reopen();
    EXPECT_EQ(s.store->mount(request, repeated('7')), first);
}

TEST(TrustedUnifiedAuthorityStoreMount, RetryFromANewConnectionRecoversTheMountOnlyOnceTheOldOneIsDetached) {
    MountStore s;
    const auto request = mountRequest("m-1", binding('a'));
    const auto first = s.store->mount(request, std::nullopt);

    // The request identifier stays and only the connection changes, so the store sees a retry of
    // the same mount from elsewhere.
    auto moved = request;
    moved.peerSessionBindingHash = binding('b');
    EXPECT_EQ(wireRefusal([&] { s.store->mount(moved, std::nullopt); }),
              TrustedXPCError::Case::predecessorDetachPending);

    s.store->detach(binding('a'));
    // The detached connection itself has nothing to recover.
    EXPECT_EQ(wireRefusal([&] { s.store->mount(request, std::nullopt); }),
              TrustedXPCError::Case::predecessorDetachPending);

    const std::int64_t before = s.head();
    const auto recovered = s.store->mount(moved, std::nullopt);
    EXPECT_EQ(recovered.mountID, first.mountID);
    EXPECT_EQ(recovered.mountIncarnationID, first.mountIncarnationID);
    EXPECT_EQ(recovered.activePeerSessionBindingHash, binding('b'));
    const auto& decision = decisionAt(s.root, s.head());
    // The name carries the head it was decided on, which keeps it apart from the original mount
    // decision and from a recovery made at a later head.
    EXPECT_EQ(decision.decisionID, "mount-recover-" + request.requestID + "-" + std::to_string(before));
    ASSERT_EQ(decision.lifecycles.size(), 1u);
    // The recovery is journalled as a rebind from 'a' to 'b' of the existing mount; it mints
    // neither a new mount nor a new incarnation.
    EXPECT_EQ(decision.lifecycles[0].kind, Kind::rebind);
    EXPECT_EQ(decision.lifecycles[0].previousPeerSessionBindingHash, binding('a'));
    EXPECT_FALSE(decision.replayKey.has_value());
    EXPECT_EQ(s.state().mounts.at(first.mountID).activePeerSessionBindingHash, binding('b'));
}

TEST(TrustedUnifiedAuthorityStoreMount, RefusesRequestsTheEnrolmentOrHostDoesNotAdmit) {
    struct Case {
        const char* name;
        platform::system::OperatingSystemVersion host;
        std::string requestVersion;
        std::string instance;  // a different instance under the first request's identifier
        bool admitted;
    };
    // Version 15.4 is the lowest admitted, for the host and for the request alike. In 15.3.9 the
    // high patch does not make up for the lower minor number, and 16.0 passes although its minor
    // number is 0. A negative patch is refused even at 15.4.
    const std::vector<Case> cases{
        {"host 15.3.9", {15, 3, 9}, "15.4", "instance-1", false},
        {"host 15.4.0", {15, 4, 0}, "15.4", "instance-1", true},
        {"host 16.0.0", {16, 0, 0}, "15.4", "instance-1", true},
        {"host negative patch", {15, 4, -1}, "15.4", "instance-1", false},
        {"request 15.3.9", {15, 4, 0}, "15.3.9", "instance-1", false},
        {"request 16.0", {15, 4, 0}, "16.0", "instance-1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MountStore s;
        s.host = c.host;
        // Reopened after the host version is set, so that the store under test is opened with that
        // version.
        s.reopen();
        auto request = mountRequest("m-1", binding('a'), c.instance);
        request.operatingSystemVersion = c.requestVersion;
        const auto refusal = wireRefusal([&] { s.store->mount(request, std::nullopt); });
        EXPECT_EQ(refusal, c.admitted ? std::nullopt : std::optional(TrustedXPCError::Case::unavailable));
        EXPECT_EQ(s.state().mounts.size(), c.admitted ? 1u : 0u);
    }

    // The enrolment's account, namespace and evidence must be the request's.
    MountStore s;
    auto otherAccount = mountRequest("m-2", binding('a'));
    otherAccount.accountID = "account-2";
    auto otherEvidence = mountRequest("m-3", binding('a'));
    otherEvidence.capabilityEvidenceHash = repeated('e');
    for (const auto& request : {otherAccount, otherEvidence}) {
        EXPECT_EQ(wireRefusal([&] { s.store->mount(request, std::nullopt); }), TrustedXPCError::Case::unavailable);
    }
    // The head has not moved since enrolment, so neither refusal left a record.
    EXPECT_EQ(s.head(), 1);
}

TEST(TrustedUnifiedAuthorityStoreMount, SameRequestIdentifierWithAnotherInstanceIsAReplayConflict) {
    MountStore s;
    s.store->mount(mountRequest("m-1", binding('a'), "instance-1"), std::nullopt);
    const std::int64_t head = s.head();
    // The instance is part of the mount's identity, so replaying the first access here would
    // answer for a different mount. The reused identifier is refused instead, and the head stays
    // where it was.
    EXPECT_EQ(storeRefusal([&] { s.store->mount(mountRequest("m-1", binding('a'), "instance-2"), std::nullopt); }),
              Error::Case::replayConflict);
    EXPECT_EQ(s.head(), head);
}

TEST(TrustedUnifiedAuthorityStoreMount, ANonceOfAnotherLengthIsACorruptStoreAndChangesNothing) {
    MountStore s;
    Access::Dependencies dependencies;
    dependencies.now = [] { return kNow; };
    // The source hands out 31 bytes, a length that the store does not accept for a nonce.
    dependencies.nonceSource = std::make_shared<trusted_ipc::TrustedFixedNonceSource>(platform::crypto::Bytes(31, 1));
    s.store.reset();
    s.store = s.root.recovered(128, std::move(dependencies));
    try {
        s.store->mount(mountRequest("m-1", binding('a')), std::nullopt);
        ADD_FAILURE() << "mounted";
    } catch (const Error& error) {
        // The whole error is compared, reason included, because a poisoned store reports
        // corruptStore too and would otherwise look the same.
        EXPECT_EQ(error, Error::corruptStore("nonce source"));
    }
    EXPECT_TRUE(s.state().mounts.empty());
    // A bad nonce is refused before anything is written, so the store does not have to stop
    // serving.
    EXPECT_FALSE(Access::poisoned(*s.store));
}

TEST(TrustedUnifiedAuthorityStoreRebind, RefusesAnythingButTheDetachedBindingAndRetriesAnswerTheFirstReceipt) {
    MountStore s;
    const auto access = s.store->mount(mountRequest("m-1", binding('a')), std::nullopt);

    // A rebind has to name the mount, its incarnation, its capability and the binding it takes
    // over from. The rows below spoil one of these at a time.
    auto request = sessionRequest<trusted_ipc::TrustedXPCMountRebindRequest>("r-1", binding('b'));
    request.mountID = access.mountID;
    request.mountIncarnationID = access.mountIncarnationID;
    request.rebindCapability = access.rebindCapability;
    request.previousPeerSessionBindingHash = binding('a');

    // Still attached.
    EXPECT_EQ(wireRefusal([&] { s.store->rebind(request); }), TrustedXPCError::Case::sessionDenied);
    s.store->detach(binding('a'));

    struct Case {
        const char* name;
        void (*change)(trusted_ipc::TrustedXPCMountRebindRequest&);
    };
    const std::vector<Case> refused{
        {"previous binding not the detached one", [](auto& r) { r.previousPeerSessionBindingHash = binding('c'); }},
        {"other incarnation", [](auto& r) { r.mountIncarnationID = repeated('0'); }},
        {"other capability", [](auto& r) { r.rebindCapability = repeated('0'); }},
        {"no such mount", [](auto& r) { r.mountID = repeated('0'); }},
    };
    for (std::size_t i = 0; i < refused.size(); ++i) {
        SCOPED_TRACE(refused[i].name);
        auto changed = request;
        // A fresh identifier for each row keeps one refusal from being mistaken for a replay of
        // another.
        changed.requestID = requestID("refused-" + std::to_string(i));
        refused[i].change(changed);
        EXPECT_EQ(wireRefusal([&] { s.store->rebind(changed); }), TrustedXPCError::Case::sessionDenied);
    }

    // This is the very request that was refused while the mount was attached. It succeeds now, so
    // a refusal is not remembered as the answer to its identifier.
    const auto receipt = s.store->rebind(request);
    EXPECT_EQ(receipt.activePeerSessionBindingHash, binding('b'));
    EXPECT_EQ(receipt.previousPeerSessionBindingHash, binding('a'));
    // The receipt depends on the request, the mount and the two bindings, and on neither head nor
    // time.
    EXPECT_EQ(receipt.receiptHash, Store::hashFields({"rebind-receipt-v2", request.requestID, access.mountID,
                                                      access.mountIncarnationID, binding('a'), binding('b')}));

    // The mount moves on; the retried rebind still answers its first receipt.
    s.store->detach(binding('b'));
    const std::int64_t head = s.head();
    // Judged afresh the request would be refused, because the detached binding is now 'b' and the
    // request names 'a'. The equal receipt shows that the replay is answered before that check.
    EXPECT_EQ(s.store->rebind(request), receipt);
    EXPECT_EQ(s.head(), head);
}

TEST(TrustedUnifiedAuthorityStoreDetach, WritesNothingForAnIdleBindingAndOneOrderedDecisionForTwoMounts) {
    MountStore s;
    s.store->detach(binding('a'));
    // No mount is attached to the binding, so the head stays at its enrolment value.
    EXPECT_EQ(s.head(), 1);

    const auto one = s.store->mount(mountRequest("m-1", binding('a'), "instance-1"), std::nullopt);
    const auto two = s.store->mount(mountRequest("m-2", binding('a'), "instance-2"), std::nullopt);
    // This mount belongs to another connection; the detach of 'a' must leave it out of its
    // decision.
    s.store->mount(mountRequest("m-3", binding('b'), "instance-3"), std::nullopt);
    const auto lease = s.store->acquire(acquireRequest("a-1", binding('a'), one.mountID), kNow);
    const auto otherLease = s.store->acquire(acquireRequest("a-2", binding('a'), two.mountID), kNow);
    // The prefixes are crossed on purpose: the first mount gets "open-b-" and the second
    // "open-a-". The order of the unpins can then be seen to follow the pin identifiers and not
    // the order in which the mounts were made.
    s.pin(one.mountID, lease.leaseID, 2, "open-b-");
    s.pin(two.mountID, otherLease.leaseID, 1, "open-a-");

    const std::int64_t before = s.head();
    s.store->detach(binding('a'));
    ASSERT_EQ(s.head(), before + 1);
    const auto& decision = decisionAt(s.root, s.head());
    // Hashing the head together with the binding gives a later detach of the same binding an
    // identifier of its own.
    EXPECT_EQ(decision.decisionID, "detach-connection-" + Store::hashFields({binding('a'), std::to_string(before)}));
    // The lifecycles are sorted by mount identifier. Those are hashes, so which mount comes first
    // has to be worked out here.
    const auto [low, high] = std::minmax(one.mountID, two.mountID);
    ASSERT_EQ(decision.lifecycles.size(), 2u);
    EXPECT_EQ(decision.lifecycles[0].mountID, low);
    EXPECT_EQ(decision.lifecycles[1].mountID, high);
    for (const auto& lifecycle : decision.lifecycles) {
        EXPECT_EQ(lifecycle.kind, Kind::detach);
        EXPECT_EQ(lifecycle.peerSessionBindingHash, binding('a'));
    }
    std::vector<std::string> unpinned;
    for (const auto& change : decision.openPinChanges) unpinned.push_back(change.openID);
    // The unpins of both mounts form one list sorted by pin identifier, not one group for each
    // mount.
    EXPECT_EQ(unpinned, (std::vector<std::string>{"open-a-00000", "open-b-00000", "open-b-00001"}));
    EXPECT_TRUE(s.state().openPins.empty());
    EXPECT_FALSE(Access::poisoned(*s.store));
}

TEST(TrustedUnifiedAuthorityStoreDetach, AFailedDetachPoisonsTheStoreInsteadOfFailingItsCaller) {
    MountStore s;
    s.store->mount(mountRequest("m-1", binding('a')), std::nullopt);
    Access::Dependencies dependencies;
    dependencies.now = [] { return kNow; };
    dependencies.faultInjector = [](TrustedUnifiedAuthorityFailpoint point) {
        if (point == TrustedUnifiedAuthorityFailpoint::afterCapacityReserved) {
            // Thrown at a point where nothing of the decision is durable yet.
            throw Error::injectedFailure(point);
        }
    };
    s.store = s.root.recovered(128, std::move(dependencies));
    // The call has to return normally, since an exception that escaped it would fail the test
    // here. The poisoned flag is how the failure shows, and later operations are refused because
    // of it.
    s.store->detach(binding('a'));
    EXPECT_TRUE(Access::poisoned(*s.store));
    // The decision was never applied, so the state still has the mount attached.
    EXPECT_TRUE(s.state().mounts.begin()->second.activePeerSessionBindingHash.has_value());
}

TEST(TrustedUnifiedAuthorityStoreDetach, AThousandPinsOnOneMountAreUnpinnedInRecordsThatFit) {
    MountStore s;
    const auto access = s.store->mount(mountRequest("m-1", binding('a')), std::nullopt);
    const auto lease = s.store->acquire(acquireRequest("a-1", binding('a'), access.mountID), kNow);
    s.pin(access.mountID, lease.leaseID, 1024);
    ASSERT_EQ(s.state().openPins.size(), 1024u);

    const std::int64_t before = s.head();
    s.store->detach(binding('a'));
    EXPECT_FALSE(Access::poisoned(*s.store));
    EXPECT_TRUE(s.state().openPins.empty());
    EXPECT_FALSE(s.state().mounts.at(access.mountID).activePeerSessionBindingHash.has_value());

    // Unpin records first, the detach last, each within the record bound.
    const std::string id = "detach-connection-" + Store::hashFields({binding('a'), std::to_string(before)});
    // More than two records means at least two of unpins before the one that detaches; with fewer,
    // the split would not really be tested.
    ASSERT_GT(s.head() - before, 2);
    for (std::int64_t sequence = before + 1; sequence <= s.head(); ++sequence) {
        const auto& decision = decisionAt(s.root, sequence);
        // All parts share the hash of the head before the first of them, and a suffix counts up
        // from 0. If that head is 5, record 6 ends in "-0" and record 7 in "-1".
        EXPECT_EQ(decision.decisionID, id + "-" + std::to_string(sequence - before - 1));
        // The bound is 262144 bytes, or 256 KiB, measured on the canonical form of the decision.
        EXPECT_LE(TrustedUnifiedCanonical::data(decision).size(), 262144u);
        // The lifecycle list is empty in each record but the last, so the mount stays attached
        // until its pins are gone. A detach cut off halfway can therefore be found and continued.
        EXPECT_EQ(decision.lifecycles.empty(), sequence != s.head());
    }

    // A restart finds the same state.
    s.reopen();
    EXPECT_TRUE(s.state().openPins.empty());
}

TEST(TrustedUnifiedAuthorityStoreDetach, PinsWithTheLongestIdentifiersStillUnpinInRecordsThatFit) {
    MountStore s;
    const auto access = s.store->mount(mountRequest("m-1", binding('a')), std::nullopt);
    const auto lease = s.store->acquire(acquireRequest("a-1", binding('a'), access.mountID), kNow);
    // The last argument makes the identifiers 255 characters long, which gives the largest unpin
    // changes this test can put into a record.
    s.pin(access.mountID, lease.leaseID, 1024, "open-", 255);
    ASSERT_EQ(s.state().openPins.begin()->first.size(), 255u);

    const std::int64_t before = s.head();
    s.store->detach(binding('a'));
    EXPECT_FALSE(Access::poisoned(*s.store));
    EXPECT_TRUE(s.state().openPins.empty());
    std::size_t unpinned = 0;
    for (std::int64_t sequence = before + 1; sequence <= s.head(); ++sequence) {
        const auto envelope = s.root.record(sequence);
        // Here the bound is held against the whole envelope, which is larger than the decision
        // inside it.
        EXPECT_LE(TrustedUnifiedCanonical::data(envelope).size(), 262144u);
        // Events of other kinds may lie between the parts of the detach, and std::get would throw
        // on them.
        if (envelope.event.kind() != TrustedUnifiedJournalEvent::Kind::decision) continue;
        unpinned += std::get<TrustedUnifiedDecision>(envelope.event.payload).openPinChanges.size();
    }
    // With no pin left open, a total of 1024 also means that no pin was unpinned twice across the
    // records.
    EXPECT_EQ(unpinned, 1024u);
}

TEST(TrustedUnifiedAuthorityStoreStartupDetach, AnswersZeroWithoutAttachedMountsAndReleasesBeforeDetaching) {
    MountStore s;
    // With nothing attached the answer is 0 and no record is written, so a first start leaves no
    // trace in the journal.
    EXPECT_EQ(s.store->detachPriorServiceBindings("service-1"), 0);
    EXPECT_EQ(s.head(), 1);

    const auto one = s.store->mount(mountRequest("m-1", binding('a'), "instance-1"), std::nullopt);
    const auto two = s.store->mount(mountRequest("m-2", binding('b'), "instance-2"), std::nullopt);
    const auto lease = s.store->acquire(acquireRequest("a-1", binding('a'), one.mountID), kNow);
    s.store->acquire(acquireRequest("a-2", binding('b'), two.mountID), kNow);
    s.pin(one.mountID, lease.leaseID, 3);

    // The identifier digests each mount, then each lease, then each pin.
    const auto [low, high] = std::minmax(one, two, [](const auto& a, const auto& b) { return a.mountID < b.mountID; });
    std::vector<std::string> fields{low.mountID,  low.mountIncarnationID,  low.activePeerSessionBindingHash,
                                    high.mountID, high.mountIncarnationID, high.activePeerSessionBindingHash};
    std::vector<std::pair<std::string, std::string>> leases;
    // The state holds the leases by lease identifier alone, while the digest wants them by mount
    // first, so they are collected as pairs and sorted again.
    for (const auto& [leaseID, state] : s.state().leases) leases.emplace_back(state.mountID, leaseID);
    std::sort(leases.begin(), leases.end());
    for (const auto& [mountID, leaseID] : leases) {
        fields.insert(fields.end(), {mountID, leaseID, s.state().leases.at(leaseID).viewHash});
    }
    // The pins follow in the state's own order. The fields must be gathered before the call,
    // because the detach releases the leases and removes the pins that they are read from.
    for (const auto& [openID, pin] : s.state().openPins) {
        fields.insert(fields.end(), {openID, pin.mountID, pin.leaseID, pin.viewHash});
    }

    const std::int64_t before = s.head();
    // The answer counts mounts, not lifecycles: two mounts are detached here by four lifecycles, a
    // release and a detach for each.
    EXPECT_EQ(s.store->detachPriorServiceBindings("service-2"), 2);
    ASSERT_EQ(s.head(), before + 1);
    const auto& decision = decisionAt(s.root, s.head());
    EXPECT_EQ(decision.decisionID, "startup-detach-service-2-" + Store::hashFields(fields));
    ASSERT_EQ(decision.lifecycles.size(), 4u);
    // Releases come first, so a mount's lease is already given up when the mount itself is
    // detached.
    EXPECT_EQ(decision.lifecycles[0].kind, Kind::release);
    EXPECT_EQ(decision.lifecycles[1].kind, Kind::release);
    EXPECT_EQ(decision.lifecycles[2].kind, Kind::detach);
    EXPECT_EQ(decision.lifecycles[3].kind, Kind::detach);
    EXPECT_EQ(decision.openPinChanges.size(), 3u);
    for (const auto& [leaseID, state] : s.state().leases) EXPECT_TRUE(state.released) << leaseID;

    // Nothing is attached any more.
    EXPECT_EQ(s.store->detachPriorServiceBindings("service-3"), 0);
    EXPECT_EQ(s.head(), before + 1);
    // The service identifier becomes part of the decision's name, so its form is checked. The
    // refusal comes even though no mount is attached and the answer would otherwise be 0.
    EXPECT_EQ(wireRefusal([&] { s.store->detachPriorServiceBindings("bad id!"); }),
              TrustedXPCError::Case::invalidRequest);
}

TEST(TrustedUnifiedAuthorityStoreStartupDetach, SixtyFourMountsWithLeasesAndAThousandPinsDetachInBatches) {
    MountStore s;
    std::vector<std::string> leases;
    std::string firstMount;
    for (int i = 0; i < 64; ++i) {
        const std::string seed = "m-" + std::to_string(i);
        // The peers run from 'a' to 'f' and repeat, so mounts 0 and 6 share a connection. A
        // start-up detach has to cover several bindings at once, unlike the detach of one
        // connection.
        const char peer = static_cast<char>('a' + i % 6);
        const auto access = s.store->mount(mountRequest(seed, binding(peer), "instance-" + seed), std::nullopt);
        leases.push_back(s.store->acquire(acquireRequest("a-" + seed, binding(peer), access.mountID), kNow).leaseID);
        if (i == 0) firstMount = access.mountID;
    }
    // The pins all sit on one mount, so the unpins of a single mount have to be split as well.
    s.pin(firstMount, leases[0], 1024);

    const std::int64_t before = s.head();
    EXPECT_EQ(s.store->detachPriorServiceBindings("service-2"), 64);
    EXPECT_FALSE(Access::poisoned(*s.store));
    EXPECT_TRUE(s.state().openPins.empty());
    for (const auto& [mountID, mount] : s.state().mounts) EXPECT_FALSE(mount.activePeerSessionBindingHash);
    for (const auto& [leaseID, lease] : s.state().leases) EXPECT_TRUE(lease.released);

    // Unpins, then releases, then detaches; each record within its bounds.
    std::vector<Kind> order;
    for (std::int64_t sequence = before + 1; sequence <= s.head(); ++sequence) {
        const auto envelope = s.root.record(sequence);
        if (envelope.event.kind() != TrustedUnifiedJournalEvent::Kind::decision) continue;
        const auto& decision = std::get<TrustedUnifiedDecision>(envelope.event.payload);
        // There are 64 releases and 64 detaches to write, so a limit of 64 to a decision forces at
        // least two decisions.
        EXPECT_LE(decision.lifecycles.size(), 64u);
        if (decision.lifecycles.empty()) {
            // A record without lifecycles carries unpins, and those must come before the first
            // release.
            EXPECT_TRUE(order.empty()) << "unpins after a lifecycle";
            continue;
        }
        for (const auto& lifecycle : decision.lifecycles) {
            // A kind may repeat or follow a release. Release to detach passes; detach back to
            // release fails. The check runs on across record borders, because the order list is
            // kept for the whole loop.
            EXPECT_TRUE(order.empty() || order.back() == lifecycle.kind || order.back() == Kind::release);
            order.push_back(lifecycle.kind);
        }
    }
    // One release and one detach for each of the 64 mounts.
    EXPECT_EQ(order.size(), 128u);

    // The next start has nothing to do.
    s.reopen();
    EXPECT_EQ(s.store->detachPriorServiceBindings("service-3"), 0);
}

TEST(TrustedUnifiedAuthorityStoreMount, SixtyFourAdapterRestartsLeaveRoomForTheNextMount) {
    MountStore s;
    for (int i = 0; i < 64; ++i) detachedMount(s, "restart-" + std::to_string(i), static_cast<char>('a' + i % 2));
    ASSERT_EQ(s.state().mounts.size(), 64u);

    // The table is full with 64 detached mounts that hold no lease. They are all reclaimed and not
    // just one, so the table holds a single mount afterwards and not 64.
    const auto fresh = s.store->mount(mountRequest("fresh", binding('d'), "instance-fresh"), repeated('7'));
    EXPECT_EQ(fresh.activePeerSessionBindingHash, binding('d'));
    EXPECT_EQ(s.state().mounts.size(), 1u);
    EXPECT_FALSE(Access::poisoned(*s.store));
    // The restarted adapter finds exactly its new mount.
    const auto recoverable = s.store->recoverableMount(repeated('7'), binding('d'), false, kNow);
    ASSERT_TRUE(recoverable.has_value());
    EXPECT_EQ(recoverable->mountID, fresh.mountID);
    // The identifier of the first restarted mount is worked out from its request fields, so that
    // its absence can be checked by name.
    const std::string reclaimed = trusted_ipc::TrustedWireMountID::minted(Store::hashFields(
        {"mount-v2", requestID("restart-0"), "account-1", "checkout-1", "instance-restart-0", "namespace-1", "15.4",
         repeated('b'), "adapter-1"})).rawValue();
    EXPECT_FALSE(s.state().mounts.contains(reclaimed));

    // A detached mount whose lease is still live is kept; the others go.
    s.store->acquire(acquireRequest("a-fresh", binding('d'), fresh.mountID), kNow);
    s.store->detach(binding('d'));
    // These 63 and the mount with the lease fill the table to 64 again, so the next mount has to
    // reclaim once more.
    for (int i = 0; i < 63; ++i) detachedMount(s, "again-" + std::to_string(i), static_cast<char>('a' + i % 2));
    ASSERT_EQ(s.state().mounts.size(), 64u);
    const auto next = s.store->mount(mountRequest("next", binding('e'), "instance-next"), std::nullopt);
    // The two are the kept mount and the new one.
    EXPECT_EQ(s.state().mounts.size(), 2u);
    EXPECT_TRUE(s.state().mounts.contains(fresh.mountID));
    EXPECT_TRUE(s.state().mounts.contains(next.mountID));

    s.reopen();
    EXPECT_EQ(s.state().mounts.size(), 2u);
}

TEST(TrustedUnifiedAuthorityStoreMount, TheReclaimRebindsEachDetachedMountToItsOwnBindingAndRevokesIt) {
    // The 64 mounts and 64 detaches alone write 128 decisions. The long interval keeps a
    // checkpoint from falling among them or into the reclaim that is examined below.
    MountStore s(100000);
    for (int i = 0; i < 64; ++i) detachedMount(s, "restart-" + std::to_string(i), static_cast<char>('a' + i % 2));
    // A copy, because the mount below changes this part of the state and the expected decisions
    // are built from what was there before.
    const std::map<std::string, TrustedUnifiedMountState> detached = s.state().mounts;
    const std::string viewHash = s.viewHash();
    const auto request = mountRequest("fresh", binding('d'), "instance-fresh");
    s.store->mount(request, std::nullopt);

    // The applied decisions of the reclaim, by the sequence they took.
    const std::string prefix = "mount-reclaim-" + request.requestID + "-";
    // Keyed by sequence to visit the decisions in the order they were made. Sorted by name, a head
    // of 100 would come before one of 99.
    std::map<std::int64_t, TrustedUnifiedAppliedDecisionState> reclaims;
    for (const auto& [decisionID, applied] : s.state().appliedDecisionHashes) {
        if (decisionID.starts_with(prefix)) reclaims.emplace(applied.sequence, applied);
    }
    // A reclaimed mount takes two lifecycles, so 32 mounts make 64 for one decision, and 64 mounts
    // need two decisions.
    ASSERT_EQ(reclaims.size(), 2u);

    // Each is the decision of 32 mounts, in identifier order, named after
    // the head it was decided on.
    auto next = detached.begin();
    for (const auto& [sequence, applied] : reclaims) {
        // A decision takes the sequence after the head it was decided on, so that head is the
        // sequence minus one.
        TrustedUnifiedDecision expected = unified_journal_test_support::emptyDecision(
            prefix + std::to_string(sequence - 1), viewHash);
        // The iterator is not reset between the two decisions: the first covers the first 32
        // mounts and the second the remaining 32.
        for (int i = 0; i < 32; ++i, ++next) {
            const TrustedUnifiedMountState& mount = next->second;
            // The binding is derived from the mount's own identifier, so that no two reclaimed
            // mounts share one.
            const std::string reclaimBinding = Store::hashFields({"reclaim-v2", mount.mountID});
            TrustedUnifiedLifecycleSuccessor rebound;
            rebound.kind = Kind::rebind;
            rebound.mountID = mount.mountID;
            rebound.mountIncarnationID = mount.mountIncarnationID;
            rebound.peerSessionBindingHash = reclaimBinding;
            rebound.previousPeerSessionBindingHash = mount.detachedPeerSessionBindingHash;
            // The revoke names the binding that the rebind just before it has set; a detached
            // mount has no active binding to name. Both lie in the same decision, so the mount is
            // never left bound to the reclaim alone.
            TrustedUnifiedLifecycleSuccessor revoked;
            revoked.kind = Kind::revoke;
            revoked.mountID = mount.mountID;
            revoked.mountIncarnationID = mount.mountIncarnationID;
            revoked.peerSessionBindingHash = reclaimBinding;
            // The order of the two counts for the digest as well as for the meaning, because the
            // hash covers the lifecycles in sequence.
            expected.lifecycles.push_back(std::move(rebound));
            expected.lifecycles.push_back(std::move(revoked));
        }
        EXPECT_EQ(applied.decisionID, expected.decisionID);
        // Comparing digests checks the complete decision at once, so an additional or differing
        // field would show here too.
        EXPECT_EQ(applied.digest, TrustedUnifiedCanonical::hash(expected)) << applied.decisionID;
    }
    // Each revoked mount leaves its owner to the view store to retire.
    for (const auto& [mountID, mount] : detached) {
        EXPECT_TRUE(s.state().pendingWriteAssemblyOwnerRetirements.contains({mountID, std::nullopt})) << mountID;
    }
}

TEST(TrustedUnifiedAuthorityStoreMount, AMountRefusedOnAFullTableGivesUpNoDetachedMount) {
    struct Case {
        const char* name;
        bool shortNonce;
        std::optional<std::string> recoveryIdentityHash;
        std::string peer;
        Error refusal;
    };
    // The three refusals arise in different parts of the mount: its nonce, its lifecycle and its
    // replay result. Each must be found before the reclaim is written, or the old mounts would be
    // lost for a mount that never came about.
    const std::vector<Case> cases{
        {"nonce of 31 bytes", true, repeated('7'), binding('d'), Error::corruptStore("nonce source")},
        {"malformed recovery identity", false, "short", binding('d'),
         Error::invalidDecision("lifecycles[0].recoveryIdentityHash")},
        {"malformed peer binding", false, repeated('7'), "short",
         Error::invalidDecision("replayResult.activePeerSessionBindingHash")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MountStore s;
        for (int i = 0; i < 64; ++i) detachedMount(s, "restart-" + std::to_string(i), static_cast<char>('a' + i % 2));
        if (c.shortNonce) {
            Access::Dependencies dependencies;
            dependencies.now = [] { return kNow; };
            dependencies.nonceSource =
                std::make_shared<trusted_ipc::TrustedFixedNonceSource>(platform::crypto::Bytes(31, 1));
            s.store.reset();
            s.store = s.root.recovered(128, std::move(dependencies));
        }
        // Taken after the store may have been replaced, so that it is the head the refused mount
        // starts from.
        const std::int64_t head = s.head();
        try {
            s.store->mount(mountRequest("fresh", c.peer, "instance-fresh"), c.recoveryIdentityHash);
            ADD_FAILURE() << "mounted";
        } catch (const Error& error) {
            EXPECT_EQ(error, c.refusal);
        }
        // A reclaim that had run first would have moved the head, even if the mount itself was
        // refused afterwards.
        EXPECT_EQ(s.head(), head);
        EXPECT_EQ(s.state().mounts.size(), 64u);
        for (const auto& [mountID, mount] : s.state().mounts) EXPECT_FALSE(mount.revoked) << mountID;
    }
}

TEST(TrustedUnifiedAuthorityStoreMount, RecoverableMountIsAmbiguousForTwoDetachedMountsOfOneIdentity) {
    MountStore s;
    // Having no candidate is an ordinary answer and not an error.
    EXPECT_EQ(s.store->recoverableMount(repeated('7'), binding('9'), false, kNow), std::nullopt);
    const auto first = detachedMount(s, "m-1", 'a');
    const auto found = s.store->recoverableMount(repeated('7'), binding('9'), false, kNow);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->detachedPeerSessionBindingHash, binding('a'));
    EXPECT_EQ(found->mountID, first.mountID);
    EXPECT_EQ(found->leaseID, std::nullopt);
    // The same mount is not offered when the caller asks for a read-only one.
    EXPECT_EQ(s.store->recoverableMount(repeated('7'), binding('9'), true, kNow), std::nullopt);

    detachedMount(s, "m-2", 'b');
    // Both detached mounts carry the same recovery identity, so the lookup cannot tell which one
    // is meant. It refuses rather than picking one.
    EXPECT_EQ(storeRefusal([&] { s.store->recoverableMount(repeated('7'), binding('9'), false, kNow); }),
              Error::Case::conflict);
    // A malformed identity is a fault in the request, so it comes back as a wire error and not as
    // the conflict seen above.
    EXPECT_EQ(wireRefusal([&] { s.store->recoverableMount("short", binding('9'), false, kNow); }),
              TrustedXPCError::Case::invalidRequest);
}

TEST(TrustedUnifiedAuthorityStoreMount, ProvisionalMountsExpireAtTheirExpiryMillisecond) {
    MountStore s;
    TrustedUnifiedDecision prepare = unified_journal_test_support::emptyDecision("prepare-1", s.viewHash());
    prepare.provisionalMountChanges.push_back(TrustedUnifiedProvisionalMountChange{
        TrustedUnifiedProvisionalMountChange::Kind::prepare, "provisional-1", repeated('1'), repeated('2'),
        repeated('7'), binding('a'), repeated('3'), repeated('4'), "lease-1", kNow + 10, false});
    // Committed straight to the journal, so that the test controls the exact expiry time of the
    // provisional mount.
    Access::commit(*s.store, TrustedUnifiedJournalEvent::decision(prepare), "prepare");

    struct Case {
        std::int64_t now;
        bool live;
    };
    // The expiry millisecond itself already counts as expired. With an expiry of kNow + 10 the
    // mount is live at kNow + 9 and gone at kNow + 10.
    for (const Case c : {Case{kNow, true}, Case{kNow + 9, true}, Case{kNow + 10, false}, Case{kNow + 11, false}}) {
        SCOPED_TRACE(c.now);
        const auto expired = s.store->expiredProvisionalMountChanges(c.now);
        EXPECT_EQ(expired.size(), c.live ? 0u : 1u);
        // The checks inside run when the lookup returns. Once the mount has expired, the lookup
        // throws first and its conflict becomes the result.
        const auto lookup = storeRefusal([&] {
            const auto change = s.store->provisionalMount("provisional-1", repeated('7'), binding('a'), c.now);
            EXPECT_EQ(change.kind, TrustedUnifiedProvisionalMountChange::Kind::prepare);
            EXPECT_EQ(change.expiresAtMilliseconds, kNow + 10);
        });
        EXPECT_EQ(lookup, c.live ? std::nullopt : std::optional(Error::Case::conflict));
        if (!expired.empty()) {
            // The call proposes aborts and commits nothing: the row at kNow + 11 still gets the
            // same one after the row at kNow + 10 has asked.
            EXPECT_EQ(expired[0].kind, TrustedUnifiedProvisionalMountChange::Kind::abort);
            EXPECT_EQ(expired[0].provisionalID, "provisional-1");
        }
    }
    // The time is well before the expiry, so the conflict comes from the other binding alone.
    EXPECT_EQ(storeRefusal([&] { s.store->provisionalMount("provisional-1", repeated('7'), binding('b'), kNow); }),
              Error::Case::conflict);
    EXPECT_EQ(storeRefusal([&] { s.store->expiredProvisionalMountChanges(-1); }), Error::Case::conflict);
}

TEST(TrustedUnifiedAuthorityStoreMount, AClosedStoreRefusesEachOperationByItsLabelAndADetachQuietly) {
    MountStore s;
    // Several operations get empty or meaningless arguments. Being closed must be noticed before
    // the arguments are looked at, or another error would come first.
    const trusted_ipc::TrustedXPCDataPlaneScope scope{};
    const std::vector<std::pair<std::string, std::function<void()>>> operations{
        {"mount(_:recoveryIdentityHash:)", [&] { s.store->mount(mountRequest("m-1", binding('a')), std::nullopt); }},
        {"rebind(_:)", [&] { s.store->rebind({}); }},
        {"detachPriorServiceBindings(serviceIncarnationID:)", [&] { s.store->detachPriorServiceBindings("s-1"); }},
        {"provisionalMount(provisionalID:recoveryIdentityHash:peerSessionBindingHash:nowMilliseconds:)",
         [&] { s.store->provisionalMount("p", binding('a'), binding('a'), kNow); }},
        {"expiredProvisionalMountChanges(nowMilliseconds:)", [&] { s.store->expiredProvisionalMountChanges(kNow); }},
        {"recoverableMount(recoveryIdentityHash:peerSessionBindingHash:readOnly:nowMilliseconds:)",
         [&] { s.store->recoverableMount(binding('a'), binding('a'), false, kNow); }},
        {"acquire(_:nowMilliseconds:)", [&] { s.store->acquire({}, kNow); }},
        {"renew(_:nowMilliseconds:)", [&] { s.store->renew({}, kNow); }},
        {"release(_:)", [&] { s.store->release({}); }},
        {"refreshPlan(scope:peerSessionBindingHash:recoveryIdentityHash:nextLeaseID:nextLeaseExpiresAtMilliseconds:"
         "nowMilliseconds:)",
         [&] { s.store->refreshPlan(scope, binding('a'), binding('a'), "n", kNow, kNow); }},
        {"terminationPlan(scope:peerSessionBindingHash:recoveryIdentityHash:revoke:nowMilliseconds:)",
         [&] { s.store->terminationPlan(scope, binding('a'), binding('a'), false, kNow); }},
    };
    s.store->closeAuthority(0);
    for (const auto& [label, operation] : operations) {
        try {
            operation();
            ADD_FAILURE() << label << " admitted";
        } catch (const TrustedUnifiedAuthorityStoreClosed& closed) {
            // The label is compared in full, argument names included, so renaming an operation's
            // label breaks this test.
            EXPECT_EQ(closed.operation(), label);
        }
    }
    // Unlike the detach that fails on an open store, one on a closed store neither throws nor
    // poisons.
    s.store->detach(binding('a'));
    EXPECT_FALSE(Access::poisoned(*s.store));
}

TEST(TrustedUnifiedAuthorityStoreMount, EveryOperationOfAPoisonedStoreIsACorruptStore) {
    MountStore s;
    // The flag is set directly, so the refusals below come from the flag and not from a damaged
    // journal.
    Access::setPoisoned(*s.store, true);
    const std::vector<std::function<void()>> operations{
        [&] { s.store->mount(mountRequest("m-1", binding('a')), std::nullopt); },
        [&] { s.store->detachPriorServiceBindings("service-1"); },
        [&] { s.store->recoverableMount(repeated('7'), binding('a'), false, kNow); },
        [&] { s.store->expiredProvisionalMountChanges(kNow); },
        [&] { s.store->acquire(acquireRequest("a-1", binding('a'), repeated('1')), kNow); },
    };
    for (const auto& operation : operations) {
        try {
            operation();
            ADD_FAILURE() << "no refusal";
        } catch (const Error& error) {
            // The acquire names a mount that does not exist and still gets this error, so the flag
            // is tested before the mount is looked up.
            EXPECT_EQ(error, Error::corruptStore("poisoned"));
        }
    }
    EXPECT_EQ(s.head(), 1);
}

}  // namespace trusted_unified_authority_store_mount_tests
}  // namespace orvel::trusted_core_service
