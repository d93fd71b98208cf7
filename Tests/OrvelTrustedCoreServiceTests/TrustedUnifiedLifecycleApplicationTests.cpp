/*
 * Applies single lifecycle successors and provisional mount changes straight to a recovered state
 * and checks which ones take effect and which are refused. Builders fill a change with the same
 * IDs, incarnation and peer hash that the mounted starting state holds, so a test spoils one
 * field, or the state itself, to reach one check. Refusals all run through one helper, which wants
 * the conflict error and an unchanged state. Because builders and starting state share these
 * literals, changing one of them in a single place makes other cases fail for the wrong reason.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedLifecycleSuccessor.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedProvisionalMountChange.hpp"
#include "UnifiedJournalTestSupport.hpp"

namespace orvel::trusted_core_service::unified_lifecycle_application_tests {
namespace {

using namespace unified_journal_test_support;
using Kind = TrustedUnifiedLifecycleSuccessor::Kind;
using ChangeKind = TrustedUnifiedProvisionalMountChange::Kind;

// The mount in mountedState is attached to peerP; peerQ stands for some other session. The two
// must differ, or the wrong-peer rows would match the mount and apply.
const std::string peerP = repeated('1');
const std::string peerQ = repeated('2');

// Fills only the optional fields the kind uses, with values that fit mount "m-1" in mountedState.
// A rebind still needs the caller to set previousPeerSessionBindingHash when the mount has a
// detached peer, and a new peer other than the peerP given here.
TrustedUnifiedLifecycleSuccessor successor(Kind kind, std::string mountID = "m-1") {
    TrustedUnifiedLifecycleSuccessor s;
    s.kind = kind;
    s.mountID = std::move(mountID);
    s.mountIncarnationID = "i-1";
    s.peerSessionBindingHash = peerP;
    if (kind == Kind::mount) s.rebindCapability = repeated('3');
    if (kind == Kind::acquire || kind == Kind::renew || kind == Kind::release) s.leaseID = "l-1";
    if (kind == Kind::acquire) s.leaseExpiresAtMilliseconds = 1000;
    // A renewal has to move the expiry forward: from the 1000 set by acquire, 2000 is accepted,
    // while the table below expects both 1000 and 999 to be refused.
    if (kind == Kind::renew) s.leaseExpiresAtMilliseconds = 2000;
    return s;
}

// Varies the lease ID so that several leases can sit on one mount; peer, incarnation and the
// expiry of 1000 stay as the successor builder sets them.
TrustedUnifiedLifecycleSuccessor acquire(std::string leaseID, std::string mountID = "m-1") {
    auto s = successor(Kind::acquire, std::move(mountID));
    s.leaseID = std::move(leaseID);
    return s;
}

// Every kind gets identical field values, so a commit or abort built with the same IDs matches its
// prepare exactly. The test that ends provisional mounts relies on this and then alters one field
// at a time.
TrustedUnifiedProvisionalMountChange provisional(ChangeKind kind, std::string provisionalID = "p-1",
                                                 std::string mountID = "pm-1") {
    TrustedUnifiedProvisionalMountChange c;
    c.kind = kind;
    c.provisionalID = std::move(provisionalID);
    c.mountID = std::move(mountID);
    c.mountIncarnationID = "pi-1";
    c.recoveryIdentityHash = repeated('4');
    c.peerSessionBindingHash = peerP;
    c.commitCapability = repeated('5');
    c.abortCapability = repeated('6');
    c.leaseID = "pl-1";
    c.expiresAtMilliseconds = 5000;
    return c;
}

// Enrolled, with mount "m-1" attached to peer P and its lease "l-1" on the genesis view.
TrustedUnifiedRecoveredState mountedState() {
    auto state = enrolledState();
    state.apply(successor(Kind::mount));
    // Must follow the mount, since an acquire for an unknown mount is refused. It also needs the
    // published view that the enrolled state brings, because the lease takes its view hash from
    // there.
    state.apply(successor(Kind::acquire));
    return state;
}

// Tests put this pin into openPins directly, so no decision has to open it first. Its view hash is
// the one a lease acquired on the enrolled state receives.
TrustedUnifiedOpenPinState pinOf(std::string mountID, std::string leaseID) {
    TrustedUnifiedOpenPinState pin;
    pin.openID = "o-1";
    pin.mountID = std::move(mountID);
    pin.leaseID = std::move(leaseID);
    pin.viewHash = repeated('d');
    return pin;
}

// Works only while peerP is the active peer of "m-1". It fits the setup signature of the refusal
// table, where the rebind rows need a mount whose peer has moved to the detached field.
void detach(TrustedUnifiedRecoveredState& state) { state.apply(successor(Kind::detach)); }

// Takes the state by value, so the caller's state stays as it was even if the change were wrongly
// accepted, and a test can go on from it. The template lets lifecycle successors and provisional
// changes share the same check.
template <typename Change>
void expectRefusedUnchanged(TrustedUnifiedRecoveredState state, const Change& change, const std::string& name) {
    const auto before = state;
    EXPECT_EQ(authorityError([&] { state.apply(change); }), conflict()) << name;
    // Compares whole states, so a change that wrote something before it was refused would show up
    // here.
    EXPECT_EQ(state, before) << name;
}

TEST(TrustedUnifiedLifecycleApplication, CreatesMountsAndLeasesAsTheSuccessorsSay) {
    auto state = enrolledState();
    auto mount = successor(Kind::mount);
    // This hash and the read-only flag are not set by the builder; giving them values shows that
    // the new mount carries them over.
    mount.recoveryIdentityHash = repeated('7');
    mount.readOnly = true;
    state.apply(mount);
    EXPECT_EQ(state.mounts.at("m-1"), (TrustedUnifiedMountState{"m-1", "i-1", peerP, std::nullopt, repeated('7'),
                                                                repeated('3'), true, false}));
    state.apply(successor(Kind::acquire));
    // The successor holds no view hash: the 'd' hash comes from the state's published view, while
    // 1000 comes from the successor.
    EXPECT_EQ(state.leases.at("l-1"), (TrustedUnifiedLeaseState{"l-1", "m-1", repeated('d'), 1000, false}));
    state.apply(successor(Kind::renew));
    EXPECT_EQ(state.leases.at("l-1").expiresAtMilliseconds, 2000);
    state.apply(successor(Kind::release));
    // A released lease stays in the map under its ID, with only its flag changed.
    EXPECT_TRUE(state.leases.at("l-1").released);
}

// One row per kind and check: each refusal is `conflict` and leaves the state as it was.
TEST(TrustedUnifiedLifecycleApplication, RefusesEveryFailedCheckWithoutChange) {
    struct Row {
        const char* name;
        std::function<void(TrustedUnifiedRecoveredState&)> setup;
        TrustedUnifiedLifecycleSuccessor change;
    };
    // Starts from a change that fits the starting state and edits a copy, so a row spells out just
    // the fields that matter to its check.
    const auto with = [](Kind kind, auto edit) {
        auto s = successor(kind);
        edit(s);
        return s;
    };
    const auto none = [](TrustedUnifiedRecoveredState&) {};
    const auto pinned = [](TrustedUnifiedRecoveredState& s) { s.openPins.emplace("o-1", pinOf("m-1", "l-1")); };
    // Sets the flag alone and leaves peerP attached, unlike a real close or revoke, which also
    // detaches the peer. The peer in the change still matches, so the flag is what gets it
    // refused.
    const auto revoked = [](TrustedUnifiedRecoveredState& s) { s.mounts.at("m-1").revoked = true; };
    const std::vector<Row> rows{
        {"mount: ID taken", none, successor(Kind::mount)},
        {"mount: no peer", none,
         with(Kind::mount, [](auto& s) {
             // A free ID is needed here, as "m-1" would be refused as taken whatever the peer is.
             s.mountID = "m-2";
             s.peerSessionBindingHash.reset();
         })},
        {"mount: no rebind capability", none,
         with(Kind::mount, [](auto& s) { s.mountID = "m-2"; s.rebindCapability.reset(); })},
        {"rebind: attached", none, with(Kind::rebind, [](auto& s) { s.peerSessionBindingHash = peerQ; })},
        {"rebind: other incarnation", detach,
         with(Kind::rebind, [](auto& s) {
             // The previous peer matches the detached one and the new peer differs from it, which
             // leaves the incarnation as the mismatch.
             s.mountIncarnationID = "i-2";
             s.previousPeerSessionBindingHash = peerP;
             s.peerSessionBindingHash = peerQ;
         })},
        {"rebind: wrong previous peer", detach,
         with(Kind::rebind, [](auto& s) {
             s.previousPeerSessionBindingHash = peerQ;
             // Differs from both peerP and peerQ, so the row cannot fail for rebinding to the same
             // peer.
             s.peerSessionBindingHash = repeated('8');
         })},
        {"rebind: same peer again", detach,
         with(Kind::rebind, [](auto& s) { s.previousPeerSessionBindingHash = peerP; })},
        {"rebind: no new peer", detach,
         with(Kind::rebind, [](auto& s) {
             s.previousPeerSessionBindingHash = peerP;
             s.peerSessionBindingHash.reset();
         })},
        {"acquire: unknown mount", none, acquire("l-2", "m-9")},
        {"acquire: revoked", revoked, acquire("l-2")},
        {"acquire: other peer", none,
         with(Kind::acquire, [](auto& s) {
             // The builder's "l-1" already exists in the starting state; a free lease ID keeps
             // that check out of the way.
             s.leaseID = "l-2";
             s.peerSessionBindingHash = peerQ;
         })},
        {"acquire: no peer on attached mount", none,
         with(Kind::acquire, [](auto& s) { s.leaseID = "l-2"; s.peerSessionBindingHash.reset(); })},
        {"acquire: lease ID taken", none, successor(Kind::acquire)},
        {"acquire: no expiry", none,
         with(Kind::acquire, [](auto& s) {
             s.leaseID = "l-2";
             s.leaseExpiresAtMilliseconds.reset();
         })},
        {"acquire: no published view", [](auto& s) { s.publishedView.reset(); }, acquire("l-2")},
        {"renew: same expiry", none, with(Kind::renew, [](auto& s) { s.leaseExpiresAtMilliseconds = 1000; })},
        {"renew: released", [](auto& s) { s.leases.at("l-1").released = true; }, successor(Kind::renew)},
        {"renew: lease of another mount", [](auto& s) { s.leases.at("l-1").mountID = "m-2"; }, successor(Kind::renew)},
        {"renew: revoked", revoked, successor(Kind::renew)},
        {"renew: no lease ID", none, with(Kind::renew, [](auto& s) { s.leaseID.reset(); })},
        {"renew: no expiry", none, with(Kind::renew, [](auto& s) { s.leaseExpiresAtMilliseconds.reset(); })},
        {"renew: unknown lease", none, with(Kind::renew, [](auto& s) { s.leaseID = "l-9"; })},
        {"renew: earlier expiry", none, with(Kind::renew, [](auto& s) { s.leaseExpiresAtMilliseconds = 999; })},
        {"renew: other peer", none, with(Kind::renew, [](auto& s) { s.peerSessionBindingHash = peerQ; })},
        {"renew: other incarnation", none, with(Kind::renew, [](auto& s) { s.mountIncarnationID = "i-2"; })},
        {"release: pinned", pinned, successor(Kind::release)},
        {"release: unknown lease", none, with(Kind::release, [](auto& s) { s.leaseID = "l-9"; })},
        {"release: no lease ID", none, with(Kind::release, [](auto& s) { s.leaseID.reset(); })},
        {"release: revoked", revoked, successor(Kind::release)},
        {"release: released", [](auto& s) { s.leases.at("l-1").released = true; }, successor(Kind::release)},
        {"release: lease of another mount", [](auto& s) { s.leases.at("l-1").mountID = "m-2"; },
         successor(Kind::release)},
        {"release: other peer", none, with(Kind::release, [](auto& s) { s.peerSessionBindingHash = peerQ; })},
        {"acquire: other incarnation", none,
         with(Kind::acquire, [](auto& s) { s.leaseID = "l-2"; s.mountIncarnationID = "i-2"; })},
        {"acquire: no lease ID", none, with(Kind::acquire, [](auto& s) { s.leaseID.reset(); })},
        {"detach: unknown mount", none, successor(Kind::detach, "m-9")},
        {"close: unknown mount", none, successor(Kind::close, "m-9")},
        {"revoke: other incarnation", none, with(Kind::revoke, [](auto& s) { s.mountIncarnationID = "i-2"; })},
        {"rebind: unknown mount", detach,
         with(Kind::rebind, [](auto& s) {
             s.mountID = "m-9";
             s.previousPeerSessionBindingHash = peerP;
             s.peerSessionBindingHash = peerQ;
         })},
        {"detach: other peer", none, with(Kind::detach, [](auto& s) { s.peerSessionBindingHash = peerQ; })},
        {"detach: other incarnation", none, with(Kind::detach, [](auto& s) { s.mountIncarnationID = "i-2"; })},
        {"close: pinned", pinned, successor(Kind::close)},
        {"revoke: pinned", pinned, successor(Kind::revoke)},
        {"close: other peer", none, with(Kind::close, [](auto& s) { s.peerSessionBindingHash = peerQ; })},
    };
    // Each row gets its own mounted state, so setups do not add up. The setup runs before the
    // helper takes its copy, so its edits belong to the state that must stay unchanged.
    for (const auto& row : rows) {
        auto state = mountedState();
        row.setup(state);
        expectRefusedUnchanged(state, row.change, row.name);
    }
}

// Fills each table exactly to its limit, 64 mounts, 256 leases and 32 provisional mounts, then
// offers one more under unused IDs, so the refusal comes from the count and not from a clash.
TEST(TrustedUnifiedLifecycleApplication, BoundsMountsLeasesAndProvisionalMounts) {
    auto state = enrolledState();
    for (int i = 0; i < 64; ++i) state.apply(successor(Kind::mount, "m-" + std::to_string(i)));
    expectRefusedUnchanged(state, successor(Kind::mount, "m-64"), "65th mount");

    state = mountedState();
    // The starting state already holds "l-1", so 2 to 256 adds 255 leases and makes 256.
    for (int i = 2; i <= 256; ++i) state.apply(acquire("l-" + std::to_string(i)));
    ASSERT_EQ(state.leases.size(), 256u);
    expectRefusedUnchanged(state, acquire("l-257"), "257th acquire");

    state = enrolledState();
    for (int i = 0; i < 32; ++i) {
        // Both IDs change with each step, because a prepare is refused when its mount ID is
        // already held by another provisional mount.
        state.apply(provisional(ChangeKind::prepare, "p-" + std::to_string(i), "pm-" + std::to_string(i)));
    }
    expectRefusedUnchanged(state, provisional(ChangeKind::prepare, "p-32", "pm-32"), "33rd prepare");
}

TEST(TrustedUnifiedLifecycleApplication, PreparesAndEndsProvisionalMountsOnlyByTheirExactFields) {
    auto state = mountedState();
    expectRefusedUnchanged(state, provisional(ChangeKind::prepare, "p-1", "m-1"), "mount ID of a mount");
    state.apply(provisional(ChangeKind::prepare));
    const auto& prepared = state.provisionalMounts.at("p-1");
    EXPECT_EQ(prepared.mountID, "pm-1");
    EXPECT_EQ(prepared.expiresAtMilliseconds, 5000);
    // The provisional ID is new, so the clash is on "pm-1", which the prepare above has taken
    // although no mount of that name exists yet.
    expectRefusedUnchanged(state, provisional(ChangeKind::prepare, "p-2", "pm-1"), "mount ID of a provisional mount");
    expectRefusedUnchanged(state, provisional(ChangeKind::prepare), "provisional ID taken");

    for (const auto kind : {ChangeKind::commit, ChangeKind::abort}) {
        auto ending = provisional(kind);
        // Asks for 5001 where the prepare recorded 5000: an ending must repeat the prepared expiry
        // exactly, and a later one is no better than an earlier one.
        ending.expiresAtMilliseconds += 1;
        expectRefusedUnchanged(state, ending, "expiry off by one");
        ending = provisional(kind);
        ending.readOnly = true;
        expectRefusedUnchanged(state, ending, "other read-only flag");
        expectRefusedUnchanged(state, provisional(kind, "p-9"), "unknown provisional ID");
        // Ends the provisional mount on a copy, so "p-1" is still prepared when the loop comes
        // round to abort.
        auto copy = state;
        copy.apply(provisional(kind));
        EXPECT_TRUE(copy.provisionalMounts.empty());
        EXPECT_EQ(copy.mounts, state.mounts);  // ending one adds no mount by itself
    }
}

TEST(TrustedUnifiedLifecycleApplication, DetachesAndRebindsThroughTheDetachedPeer) {
    auto state = mountedState();
    detach(state);
    EXPECT_FALSE(state.mounts.at("m-1").activePeerSessionBindingHash);
    EXPECT_EQ(state.mounts.at("m-1").detachedPeerSessionBindingHash, peerP);

    auto rebind = successor(Kind::rebind);
    // A rebind has to name the peer that the detach left behind; the new peer then becomes active
    // and the detached field is cleared.
    rebind.previousPeerSessionBindingHash = peerP;
    rebind.peerSessionBindingHash = peerQ;
    state.apply(rebind);
    EXPECT_EQ(state.mounts.at("m-1").activePeerSessionBindingHash, peerQ);
    EXPECT_FALSE(state.mounts.at("m-1").detachedPeerSessionBindingHash);

    // A mount without any peer detaches with a successor without one, and
    // keeps neither; it then rebinds without a previous peer.
    state.mounts.at("m-1").activePeerSessionBindingHash.reset();
    // Gives the detach below an old value to replace: it stores its own absent peer here, so both
    // fields end up empty.
    state.mounts.at("m-1").detachedPeerSessionBindingHash = peerP;
    auto bare = successor(Kind::detach);
    bare.peerSessionBindingHash.reset();
    state.apply(bare);
    EXPECT_FALSE(state.mounts.at("m-1").activePeerSessionBindingHash);
    EXPECT_FALSE(state.mounts.at("m-1").detachedPeerSessionBindingHash);
    auto first = successor(Kind::rebind);
    first.previousPeerSessionBindingHash = peerP;
    expectRefusedUnchanged(state, first, "previous peer without a detached one");
    // With no detached peer on the mount, an absent previous peer is what matches, and even a
    // first attachment to peerP is then accepted.
    first.previousPeerSessionBindingHash.reset();
    state.apply(first);
    EXPECT_EQ(state.mounts.at("m-1").activePeerSessionBindingHash, peerP);

    // A revoked mount may still be detached; rebind neither checks nor clears the flag.
    state.mounts.at("m-1").revoked = true;
    // Possible because the rebind just above made peerP active again.
    detach(state);
    auto again = successor(Kind::rebind);
    again.previousPeerSessionBindingHash = peerP;
    again.peerSessionBindingHash = peerQ;
    state.apply(again);
    EXPECT_TRUE(state.mounts.at("m-1").revoked);
}

// Both kinds end in the same state: the mount stays in the map as revoked, its active peer moves
// to the detached field, and its leases stay as released entries.
TEST(TrustedUnifiedLifecycleApplication, CloseAndRevokeReleaseEveryLeaseOfTheMountAndKeepThem) {
    for (const auto kind : {Kind::close, Kind::revoke}) {
        auto state = mountedState();
        state.apply(acquire("l-2"));
        state.apply(acquire("l-3"));
        // The second mount shares incarnation and peer with "m-1", so "l-4" staying unreleased
        // shows that leases are picked by mount ID.
        state.apply(successor(Kind::mount, "m-2"));
        state.apply(acquire("l-4", "m-2"));
        state.apply(successor(kind));
        const auto& mount = state.mounts.at("m-1");
        EXPECT_TRUE(mount.revoked);
        EXPECT_FALSE(mount.activePeerSessionBindingHash);
        EXPECT_EQ(mount.detachedPeerSessionBindingHash, peerP);
        for (const char* leaseID : {"l-1", "l-2", "l-3"}) EXPECT_TRUE(state.leases.at(leaseID).released) << leaseID;
        EXPECT_FALSE(state.leases.at("l-4").released);
        // A revoked mount refuses acquire.
        auto later = acquire("l-5");
        // The mount has no active peer left, so an acquire naming peerP would also differ from it
        // there. Dropping the peer removes that mismatch and leaves the revoked flag as the
        // reason.
        later.peerSessionBindingHash.reset();
        expectRefusedUnchanged(state, later, "acquire on a revoked mount");
    }
}

}  // namespace
}  // namespace orvel::trusted_core_service::unified_lifecycle_application_tests
