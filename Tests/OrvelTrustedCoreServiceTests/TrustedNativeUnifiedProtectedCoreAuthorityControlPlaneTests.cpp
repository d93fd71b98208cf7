/*
 * Drives the control calls of a trusted authority against a real journalled store and checks the
 * answers together with the state, head and decision list the store holds afterwards. Tests use a
 * fixture volume of their own and ask either its authority or a second backend built over the same
 * store with a verifier chosen by the test. Control flows from a request through the activation
 * gate and the request checks to a store commit, so the tests close the gate, spoil a request or
 * break a journal write to see which stage answers. Time comes from the volume's `now`, which
 * tests move by hand, and the store is inspected through Access, past the authority's own
 * interface.
 */
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "NativeAuthorityTestSupport.hpp"
#include "Platform/Log/Logger.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedProvisionalReapEvidence.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"

namespace orvel::trusted_core_service::native_authority_control_plane_tests {

using namespace native_authority_test_support;
using Access = TrustedUnifiedAuthorityStoreTestAccess;
using trusted_ipc::TrustedXPCError;
using trusted_ipc::TrustedXPCRole;
using ChangeKind = TrustedUnifiedProvisionalMountChange::Kind;

// A verifier accepts by returning and refuses by throwing; there is no result to inspect. This one
// stands for a binding that verifies, so any refusal seen with it has another cause.
void acceptEveryReceipt(const TrustedUnifiedCommitPreflightReceipt&) {}
// Throws the store's own error type rather than a control error, which lets a test tell whether a
// caller mapped the refusal or passed it on.
void refuseEveryReceipt(const TrustedUnifiedCommitPreflightReceipt&) {
    throw TrustedUnifiedAuthorityError::of(TrustedUnifiedAuthorityError::Case::conflict);
}

// The wire code of the control error `body` throws; fails the test otherwise.
template <typename Body>
std::string controlRefusal(Body&& body) {
    // Only a control error yields a code. Any other standard exception is recorded as a failure
    // and gives an empty string, which differs from every code the tests expect.
    try {
        body();
    } catch (const TrustedXPCError& error) {
        return std::string(error.wireCode());
    } catch (const std::exception& error) {
        ADD_FAILURE() << "other failure: " << error.what();
        return {};
    }
    // Reached when `body` returned normally. ADD_FAILURE does not leave the function, so an empty
    // string is still returned and the caller's comparison fails as well.
    ADD_FAILURE() << "passed";
    return {};
}

// The fixture lacks only its projection here; health is expected to give the same
// composition-blocked text as for a missing verifier.
NativeAuthorityOptions withoutProjection() {
    NativeAuthorityOptions options;
    options.projection = false;
    return options;
}

NativeAuthorityOptions withoutVerifier() {
    NativeAuthorityOptions options;
    options.activationVerifier = false;
    return options;
}

// A second backend over the fixture's stores with a verifier (and
// lifecycle) of the test's own.
std::shared_ptr<Authority> controlPlaneBackend(const NativeAuthorityVolume& volume,
                                               Authority::ActivationVerifier verifier,
                                               std::shared_ptr<TrustedGovernedResourceLifecycle> lifecycle = nullptr) {
    // The clock lambda holds the volume by reference and reads `now` at each call, so later
    // changes of the time are seen, and the volume must outlive the returned backend.
    return std::make_shared<Authority>(volume.storePointer(), volume.viewPointer(),
                                       [&volume] { return volume.now.load(); }, std::move(lifecycle),
                                       std::move(verifier));
}

// Gives 0 when the store has no head. Tests take this number before and after a call: an equal
// value means nothing was committed, one more means exactly one record was.
std::int64_t controlPlaneHead(const NativeAuthorityVolume& volume) {
    const auto& head = Access::head(volume.store());
    return head ? head->sequence : 0;
}

// Hands on a reference into the store. Callers ask again after each operation instead of keeping
// the reference across a commit.
const TrustedUnifiedRecoveredState& controlPlaneState(const NativeAuthorityVolume& volume) {
    return Access::state(volume.store());
}

// The session and binding hash are the same constants as in the acquire, renew and release
// requests, and sequence 1 leaves 2, 3 and 4 for those later calls. Account, checkout, namespace
// and capability hash are copied from the enrolment so that they match the store.
trusted_ipc::TrustedXPCMountRequest controlPlaneMountRequest(const NativeAuthorityVolume& volume,
                                                            const std::string& seed) {
    const TrustedUnifiedEnrollment enrolled = volume.enrollment();
    trusted_ipc::TrustedXPCMountRequest mount;
    mount.sessionID = "session-1";
    mount.peerSessionBindingHash = repeated('b');
    mount.requestID = volume.requestID(seed);
    mount.sequence = 1;
    mount.accountID = enrolled.accountID;
    mount.checkoutID = enrolled.checkoutID;
    mount.mountInstanceID = "instance-1";
    mount.namespaceID = enrolled.namespaceID;
    mount.operatingSystemVersion = "15.4";
    mount.capabilityEvidenceHash = enrolled.capabilityEvidenceHash;
    return mount;
}

// Valid only for a mount made with the same session and binding hash. It expects the genesis view,
// which still holds because these tests commit no change of view before acquiring.
trusted_ipc::TrustedXPCAcquireRequest controlPlaneAcquireRequest(const NativeAuthorityVolume& volume,
                                                                const std::string& seed, const std::string& mountID) {
    trusted_ipc::TrustedXPCAcquireRequest acquire;
    acquire.sessionID = "session-1";
    acquire.peerSessionBindingHash = repeated('b');
    acquire.requestID = volume.requestID(seed);
    acquire.sequence = 2;
    acquire.mountID = mountID;
    acquire.expectedViewHash = volume.genesis().viewHash;
    acquire.leaseMilliseconds = 60000;
    return acquire;
}

// Prepares provisional mounts directly in the store, one decision each: the
// one of `names[i]` is "provisional-<name>" expiring at `expiry(i)`.
void prepareProvisionalMounts(const NativeAuthorityVolume& volume, const std::vector<std::string>& names,
                              const std::function<std::int64_t(std::size_t)>& expiry) {
    // The commits go straight to the store, past the authority's gate and clock, so a mount can be
    // prepared with an expiry that already lies in the past.
    for (std::size_t i = 0; i < names.size(); ++i) {
        TrustedUnifiedDecision decision;
        decision.decisionID = "prepare-" + names[i];
        decision.expectedViewHash = volume.genesis().viewHash;
        decision.provisionalMountChanges.push_back(TrustedUnifiedProvisionalMountChange{
            ChangeKind::prepare, "provisional-" + names[i], "pm-" + names[i], repeated('2'), repeated('7'),
            repeated('b'), repeated('3'), repeated('4'), "lease-" + names[i], expiry(i), false});
        // Every name advances the head by itself, which is why tests read the head only after the
        // preparation is done.
        Access::commit(volume.store(), TrustedUnifiedJournalEvent::decision(std::move(decision)), "prepare");
    }
}

// Padding makes text order equal number order: 9 becomes "09" and sorts before "10", whereas a
// bare "9" would sort after it. This holds for values below 100.
std::string controlPlaneTwoDigits(std::size_t i) { return (i < 10 ? "0" : "") + std::to_string(i); }

// --- Health

TEST(NativeAuthorityControlPlaneHealth, AnswersTheFirstConditionThatHoldsForEveryRole) {
    // A store root where no enrolment was ever committed.
    const unified_journal_store_test_support::JournalRoot unenrolled;
    struct Row {
        std::string name;
        NativeAuthorityOptions options;
        // Adjusts the fixture; answers the backend to ask (the fixture's by default).
        std::function<std::shared_ptr<Authority>(NativeAuthorityVolume&)> backend;
        std::string text;
    };
    // Options shape the fixture before it is constructed, while the backend function runs on the
    // finished volume. A row can therefore start from a sound authority and spoil the store
    // afterwards, as the poisoned and closed rows do.
    const std::vector<Row> rows{
        {"unenrolled store", {},
         [&unenrolled](NativeAuthorityVolume&) {
             // The view is null and the clock empty, yet the expected text is the unprovisioned
             // one: missing enrolment has to be answered ahead of the missing view. The accepting
             // verifier rules itself out as the cause.
             auto empty = AuthorityStore::construct(Access::configuration(unenrolled.root()));
             return std::make_shared<Authority>(empty, nullptr, Authority::Clock{}, nullptr, &acceptEveryReceipt);
         },
         "trusted-unified-authority-unprovisioned-activation-blocked"},
        {"poisoned store", {},
         [](NativeAuthorityVolume& volume) {
             Access::setPoisoned(volume.store(), true);
             return volume.authorityPointer();
         },
         "trusted-unified-authority-poisoned-restart-required"},
        {"no projection", withoutProjection(), nullptr,
         "trusted-unified-authority-recovered-activation-composition-blocked"},
        {"no verifier, healthy store", withoutVerifier(), nullptr,
         "trusted-unified-authority-recovered-activation-composition-blocked"},
        {"verifier refuses", {},
         [](NativeAuthorityVolume& volume) { return controlPlaneBackend(volume, &refuseEveryReceipt); },
         "trusted-unified-authority-recovered-activation-verifier-blocked"},
        {"closed store", {},
         [](NativeAuthorityVolume& volume) {
             // Closing yields the same text as poisoning, so the health text alone does not tell
             // the two conditions apart.
             static_cast<void>(volume.store().closeAuthority(0));
             return volume.authorityPointer();
         },
         "trusted-unified-authority-poisoned-restart-required"},
        {"ready", {}, nullptr, "trusted-unified-authority-recovered-gate-c-ready"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Declared before the backend, so the backend is destroyed first; its clock may refer to
        // this volume.
        NativeAuthorityVolume volume(row.options);
        const auto backend = row.backend ? row.backend(volume) : volume.authorityPointer();
        // The answer must not depend on who asks, hence the same text for the three roles.
        for (const TrustedXPCRole role :
             {TrustedXPCRole::mountAdapter, TrustedXPCRole::hostControl, TrustedXPCRole::syncAgent}) {
            EXPECT_EQ(backend->health(role), row.text);
        }
    }
}

TEST(NativeAuthorityControlPlaneHealth, ReadsTheStoreAgainWhileTheGateKeepsTheConstructionAnswer) {
    // Refused at construction, accepted afterwards: health reports what the
    // store and the verifier say now; the gate stays closed without a receipt.
    NativeAuthorityVolume volume;
    // The flag is shared because the verifier is moved into the backend and keeps its own copy of
    // the pointer; the test changes the outcome later through the same bool.
    auto accepting = std::make_shared<bool>(false);
    const auto backend =
        controlPlaneBackend(volume, [accepting](const TrustedUnifiedCommitPreflightReceipt& receipt) {
            if (!*accepting) refuseEveryReceipt(receipt);
        });
    // The verifier already ran while the backend was constructed, and its refusal left no receipt
    // behind without making the construction throw.
    EXPECT_FALSE(backend->preflightReceipt());
    *accepting = true;
    EXPECT_EQ(backend->health(TrustedXPCRole::hostControl), "trusted-unified-authority-recovered-gate-c-ready");
    // On one and the same backend, mounting needs the receipt that construction failed to obtain,
    // while unifiedCommitPreflight runs the verifier anew. The first is therefore refused and the
    // second passes.
    const auto mount = controlPlaneMountRequest(volume, "mount-1");
    EXPECT_EQ(controlRefusal([&] { backend->mount(mount, mountAdapterPeer()); }), "trusted-activation-unavailable");
    EXPECT_NO_THROW(backend->unifiedCommitPreflight());
}

// Each health call reads the authority journal afresh: a HEAD damaged after
// one call is refused by the next, and a HEAD sound again is answered ready.
TEST(NativeAuthorityControlPlaneHealth, EachCallReadsTheJournalAfresh) {
    NativeAuthorityVolume volume;
    Authority& backend = volume.authority();
    EXPECT_EQ(backend.health(TrustedXPCRole::hostControl), "trusted-unified-authority-recovered-gate-c-ready");
    // A second hard link leaves the bytes of HEAD untouched and changes only its link count, so
    // the refusal below cannot come from comparing content.
    const auto twin = volume.journal().root() / "HEAD-link";
    std::filesystem::create_hard_link(volume.journal().head(), twin);
    EXPECT_EQ(backend.health(TrustedXPCRole::hostControl), "trusted-unified-authority-poisoned-restart-required");
    // With the extra name gone the link count is one again, and the same backend must answer ready
    // without being reopened: the poisoned answer given by health does not stick.
    std::filesystem::remove(twin);
    EXPECT_EQ(backend.health(TrustedXPCRole::hostControl), "trusted-unified-authority-recovered-gate-c-ready");
}

// --- The gate and the control calls

TEST(NativeAuthorityControlPlaneGate, EveryGatedCallIsRefusedUnavailableWhileTheGateIsClosed) {
    // `close` runs after the volume is built and returns a backend whose gate is shut for the
    // reason the row names.
    struct Row {
        std::string name;
        NativeAuthorityOptions options;
        std::function<std::shared_ptr<Authority>(NativeAuthorityVolume&)> close;
    };
    const std::vector<Row> rows{
        {"no verifier", withoutVerifier(), [](NativeAuthorityVolume& v) { return v.authorityPointer(); }},
        {"teardown begun", {},
         [](NativeAuthorityVolume& v) {
             // The verifier accepts and the store is sound, so the begun teardown is the one cause
             // of refusal in this row.
             auto backend = controlPlaneBackend(v, &acceptEveryReceipt,
                                                std::make_shared<TrustedGovernedResourceLifecycle>());
             backend->invalidateGovernedComposition();
             return backend;
         }},
        {"poisoned after construction", {},
         [](NativeAuthorityVolume& v) {
             // The fixture's authority was constructed over a sound store, so this row passes only
             // if the gate looks at the store again at the time of the call.
             Access::setPoisoned(v.store(), true);
             return v.authorityPointer();
         }},
        {"store closed after construction", {},
         [](NativeAuthorityVolume& v) {
             static_cast<void>(v.store().closeAuthority(0));
             return v.authorityPointer();
         }},
        {"activation binding no longer verifies", {},
         [](NativeAuthorityVolume& v) {
             // The reverse of the flag in the health test: the verifier accepts during
             // construction and refuses afterwards. A receipt obtained earlier is thus not enough
             // to keep the gate open.
             auto verifies = std::make_shared<bool>(true);
             auto backend = controlPlaneBackend(v, [verifies](const TrustedUnifiedCommitPreflightReceipt& receipt) {
                 if (!*verifies) refuseEveryReceipt(receipt);
             });
             *verifies = false;
             return backend;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NativeAuthorityVolume volume(row.options);
        // Counted on disk: a closed store object no longer reports its head.
        const std::size_t decided = volume.decisionIDs().size();
        const auto backend = row.close(volume);
        const auto mount = controlPlaneMountRequest(volume, "mount-1");
        const auto acquire = controlPlaneAcquireRequest(volume, "acquire-1", "m-1");
        auto invalidPeer = mountAdapterPeer();
        // Malformed on purpose. With an open gate the same value is answered with
        // "invalid-request", as a later test shows, so the code tells which check came first.
        invalidPeer.recoveryIdentityHash = "short";
        // The gate comes before the request's own checks: an invalid peer
        // authority or reap request learns only that activation is unavailable.
        const std::vector<std::pair<std::string, std::function<void()>>> calls{
            {"mount", [&] { backend->mount(mount, mountAdapterPeer()); }},
            {"mount, invalid peer authority", [&] { backend->mount(mount, invalidPeer); }},
            {"rebind", [&] { backend->rebind(trusted_ipc::TrustedXPCMountRebindRequest{}); }},
            {"acquire", [&] { backend->acquire(acquire); }},
            {"renew", [&] { backend->renew(trusted_ipc::TrustedXPCRenewRequest{}); }},
            {"release", [&] { backend->release(trusted_ipc::TrustedXPCReleaseRequest{}); }},
            {"reap", [&] { backend->reapExpiredProvisionalMounts({kAuthorityNow, 1}); }},
            {"reap, invalid request", [&] { backend->reapExpiredProvisionalMounts({-1, 0}); }},
        };
        // Rebind, renew and release carry default-constructed requests. Getting the same code for
        // them as for the well-formed mount shows that the contents were not judged.
        for (const auto& [name, call] : calls) {
            SCOPED_TRACE(name);
            EXPECT_EQ(controlRefusal(call), "trusted-activation-unavailable");
        }
        // None of the refused calls may have left a decision in the journal.
        EXPECT_EQ(volume.decisionIDs().size(), decided);
        // A lost connection is still taken in, and never throws.
        backend->connectionInvalidated(TrustedXPCRole::mountAdapter, repeated('b'));
    }
}

TEST(NativeAuthorityControlPlaneGate, AMountWithoutPeerAuthorityIsAlwaysUnavailable) {
    NativeAuthorityVolume volume;
    const auto mount = controlPlaneMountRequest(volume, "mount-1");
    // The gate is open on the default fixture, so the refusal comes from using the overload that
    // takes no peer authority.
    EXPECT_EQ(controlRefusal([&] { volume.authority().mount(mount); }), "trusted-activation-unavailable");
    EXPECT_TRUE(controlPlaneState(volume).mounts.empty());
}

TEST(NativeAuthorityControlPlaneGate, AnInvalidPeerAuthorityIsRefusedByItsOwnValidationBeforeTheStore) {
    NativeAuthorityVolume volume;
    auto peer = mountAdapterPeer();
    peer.recoveryIdentityHash = "short";
    const auto mount = controlPlaneMountRequest(volume, "mount-1");
    // With the gate open the peer's own check answers, and the code changes from
    // "trusted-activation-unavailable" to "invalid-request". The empty mount table then shows that
    // the check ran before any commit.
    EXPECT_EQ(controlRefusal([&] { volume.authority().mount(mount, peer); }), "invalid-request");
    EXPECT_TRUE(controlPlaneState(volume).mounts.empty());
}

TEST(NativeAuthorityControlPlaneCalls, StoreFailuresOtherThanControlErrorsReachThePeerAsUnavailable) {
    // The fault injector fails the acquire's journal write with the store's
    // own error; the peer learns only that activation is unavailable, the
    // log tells the store's error, once for each run of the same failure,
    // so that a wedged store can be told from a refused request.
    auto armed = std::make_shared<bool>(false);
    NativeAuthorityOptions options;
    // The hook is installed when the fixture is built but stays quiet until armed, so the
    // enrolment and the mount below can commit and only the acquires fail.
    options.authorityFaults = [armed](TrustedUnifiedAuthorityFailpoint point) {
        if (*armed && point == TrustedUnifiedAuthorityFailpoint::afterCapacityReserved) {
            throw TrustedUnifiedAuthorityError::injectedFailure(point);
        }
    };
    NativeAuthorityVolume volume(options);
    const auto sink = std::make_shared<platform::log::CapturingSink>();
    // Set before the mount, so that the empty sink checked after it proves a successful call logs
    // nothing.
    volume.authority().setLogSink(sink);
    const auto access = volume.authority().mount(controlPlaneMountRequest(volume, "mount-1"), mountAdapterPeer());
    EXPECT_TRUE(sink->messages().empty());
    *armed = true;
    // Each attempt has a request identifier of its own, so the later ones are new requests and not
    // replays of the first.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_EQ(controlRefusal([&] {
                      volume.authority().acquire(
                          controlPlaneAcquireRequest(volume, "acquire-" + std::to_string(attempt), access.mountID));
                  }),
                  "trusted-activation-unavailable");
    }
    *armed = false;
    const auto records = sink->records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().level, platform::log::Level::error);
    EXPECT_EQ(records.front().subsystem, "com.vorne.orvel.trusted-core");
    // The log entry joins the name of the refused call with the store's own text, the detail that
    // the peer's code withholds.
    EXPECT_EQ(records.front().message,
              std::string("acquire refused as unavailable: ") +
                  TrustedUnifiedAuthorityError::injectedFailure(TrustedUnifiedAuthorityFailpoint::afterCapacityReserved)
                      .what());
    // Later attempts may fail for a different reason than the first, so the number of records is
    // not fixed. Three equal failures give one record; three that change each time give three,
    // which is the upper bound.
    for (std::size_t i = 1; i < records.size(); ++i) EXPECT_NE(records[i].message, records[i - 1].message);
    EXPECT_LE(records.size(), 3u);

    // Control errors of the store pass unchanged.
    NativeAuthorityVolume other;
    const auto mounted = other.authority().mount(controlPlaneMountRequest(other, "mount-1"), mountAdapterPeer());
    auto invalid = controlPlaneAcquireRequest(other, "acquire-2", mounted.mountID);
    // Only the lease length differs from the helper's request, whose 60000 is accepted in other
    // tests. The store's specific code must come through here instead of being flattened to
    // unavailable.
    invalid.leaseMilliseconds = 999;
    EXPECT_EQ(controlRefusal([&] { other.authority().acquire(invalid); }), "invalid-request");
    auto stale = controlPlaneAcquireRequest(other, "acquire-3", mounted.mountID);
    // Well formed but not the hash of the genesis view, so it is refused as "session-denied" and
    // not as an invalid request.
    stale.expectedViewHash = repeated('9');
    EXPECT_EQ(controlRefusal([&] { other.authority().acquire(stale); }), "session-denied");
}

TEST(NativeAuthorityControlPlaneCalls, AcquireAndRenewTakeTheClockAndReleaseEndsTheLease) {
    NativeAuthorityVolume volume;
    const auto access = volume.authority().mount(controlPlaneMountRequest(volume, "mount-1"), mountAdapterPeer());
    // Moved between mount and acquire so that the two times can be told apart: the lease must end
    // at now + 65000, not at now + 60000 as it would if the mount's time were used.
    volume.now = kAuthorityNow + 5000;
    const auto [leaseID, viewHash] =
        volume.authority().acquire(controlPlaneAcquireRequest(volume, "acquire-1", access.mountID));
    EXPECT_EQ(viewHash, volume.genesis().viewHash);
    EXPECT_EQ(controlPlaneState(volume).leases.at(leaseID).expiresAtMilliseconds, kAuthorityNow + 5000 + 60000);

    trusted_ipc::TrustedXPCRenewRequest renew;
    renew.sessionID = "session-1";
    renew.peerSessionBindingHash = repeated('b');
    renew.requestID = volume.requestID("renew-1");
    renew.sequence = 3;
    renew.mountID = access.mountID;
    renew.leaseID = leaseID;
    renew.leaseMilliseconds = 300000;
    // The renewal counts from its own time and does not extend the old expiry: 10000 + 300000
    // gives now + 310000, whereas adding to the former end would give now + 365000.
    volume.now = kAuthorityNow + 10000;
    volume.authority().renew(renew);
    EXPECT_EQ(controlPlaneState(volume).leases.at(leaseID).expiresAtMilliseconds, kAuthorityNow + 10000 + 300000);

    trusted_ipc::TrustedXPCReleaseRequest release;
    release.sessionID = "session-1";
    release.peerSessionBindingHash = repeated('b');
    release.requestID = volume.requestID("release-1");
    release.sequence = 4;
    release.mountID = access.mountID;
    release.leaseID = leaseID;
    volume.authority().release(release);
    // A released lease stays in the table with its flag set; `at` would throw if the release had
    // erased it.
    EXPECT_TRUE(controlPlaneState(volume).leases.at(leaseID).released);
    // The coordinator's recovery after the release leaves the store servable.
    EXPECT_EQ(volume.authority().health(TrustedXPCRole::hostControl), "trusted-unified-authority-recovered-gate-c-ready");
}

TEST(NativeAuthorityControlPlaneCalls, OnlyAMountAdapterConnectionLossDetachesItsMounts) {
    NativeAuthorityVolume volume;
    const auto session = volume.mountSession('b');
    const std::string binding = session.peerSessionBindingHash;
    // Returns a copy read afresh at each call, so each check sees the state after the latest
    // event. `at` throws for an erased mount, so a detach has to keep the entry.
    const auto bound = [&] { return controlPlaneState(volume).mounts.at(session.mount.mountID); };
    // These roles report the very binding the mount uses, which leaves the role as the only reason
    // to ignore the loss.
    for (const TrustedXPCRole role : {TrustedXPCRole::hostControl, TrustedXPCRole::syncAgent}) {
        volume.authority().connectionInvalidated(role, binding);
        EXPECT_EQ(bound().activePeerSessionBindingHash, std::optional(binding));
    }
    // Now the role is right and the binding is a stranger's, so the mount must stay attached.
    volume.authority().connectionInvalidated(TrustedXPCRole::mountAdapter, repeated('c'));
    EXPECT_EQ(bound().activePeerSessionBindingHash, std::optional(binding));
    // Role and binding both match. The hash moves from the active field to the detached one, so
    // the store still knows which session held the mount.
    volume.authority().connectionInvalidated(TrustedXPCRole::mountAdapter, binding);
    EXPECT_EQ(bound().activePeerSessionBindingHash, std::nullopt);
    EXPECT_EQ(bound().detachedPeerSessionBindingHash, std::optional(binding));
}

TEST(NativeAuthorityControlPlaneCalls, UnifiedCommitPreflightPassesTheVerifierRefusalOnUnchanged) {
    NativeAuthorityVolume volume;
    EXPECT_EQ(volume.authority().unifiedCommitPreflight(), volume.store().preflight());
    // Constructing with a refusing verifier does not throw. The refusal surfaces on the direct
    // call below and keeps its store error type, unlike in gated calls, where it turns into the
    // unavailable code.
    const auto refusing = controlPlaneBackend(volume, &refuseEveryReceipt);
    try {
        refusing->unifiedCommitPreflight();
        ADD_FAILURE() << "passed";
    } catch (const TrustedUnifiedAuthorityError& error) {
        EXPECT_EQ(error.errorCase(), TrustedUnifiedAuthorityError::Case::conflict);
    }
}

// --- Reaping expired provisional mounts

TEST(NativeAuthorityControlPlaneReap, AnInvalidRequestIsRefusedAndDecidesNothing) {
    NativeAuthorityVolume volume;
    // One mount is already expired, so a request that slipped through would have something to reap
    // and would move the head.
    prepareProvisionalMounts(volume, {"a"}, [](std::size_t) { return kAuthorityNow - 1; });
    const std::int64_t head = controlPlaneHead(volume);
    // Each request breaks one bound: a limit below one, a limit above 32, and a negative time.
    for (const trusted_ipc::TrustedXPCProvisionalReapRequest request :
         {trusted_ipc::TrustedXPCProvisionalReapRequest{kAuthorityNow, 0},
          trusted_ipc::TrustedXPCProvisionalReapRequest{kAuthorityNow, 33},
          trusted_ipc::TrustedXPCProvisionalReapRequest{-1, 1}}) {
        SCOPED_TRACE(std::to_string(request.nowMilliseconds) + " " + std::to_string(request.limit));
        // With the gate open a bad reap request fails with invalidArgument and not with a control
        // wire code, so controlRefusal would not fit here.
        const auto failure = dataPlaneFailure([&] { volume.authority().reapExpiredProvisionalMounts(request); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), ErrorCode::invalidArgument);
        EXPECT_EQ(controlPlaneHead(volume), head);
        EXPECT_EQ(controlPlaneState(volume).provisionalMounts.size(), 1u);
    }
}

TEST(NativeAuthorityControlPlaneReap, NothingExpiredDecidesNothingAndHashesTheEmptyEvidence) {
    NativeAuthorityVolume volume;
    // One millisecond after the reap's time is the nearest expiry that still counts as live; one
    // equal to that time counts as expired, as the full-table test shows.
    prepareProvisionalMounts(volume, {"a"}, [](std::size_t) { return kAuthorityNow + 1; });
    const std::int64_t head = controlPlaneHead(volume);
    const auto receipt = volume.authority().reapExpiredProvisionalMounts({1700000000000, 32});
    EXPECT_EQ(receipt.reapedCount, 0);
    EXPECT_FALSE(receipt.remainingExpired);
    // The text is spelled out instead of built with the evidence type, which pins the encoding
    // itself: keys in alphabetical order, no spaces, the time as a plain number. Any change there
    // alters the hash.
    EXPECT_EQ(receipt.receiptHash,
              trusted_ipc::TrustedIPCSHA256::hex(std::string(
                  R"({"nowMilliseconds":1700000000000,"reapedProvisionalIds":[],"remainingExpired":false})")));
    // A pass with nothing to abort still returns a receipt but commits no empty decision.
    EXPECT_EQ(controlPlaneHead(volume), head);
    EXPECT_EQ(controlPlaneState(volume).provisionalMounts.size(), 1u);
}

TEST(NativeAuthorityControlPlaneReap, OneDecisionAbortsTheFirstLimitInIdentifierOrderAndReportsTheRest) {
    // The table holds at most 32 provisional mounts: 30 expired, prepared in
    // reverse identifier order, and 2 live ones ("31" and "30").
    NativeAuthorityVolume volume;
    std::vector<std::string> names;
    // Decrementing inside the condition lets an unsigned index run from 31 down to 0: the body
    // sees 0 after the test saw 1, and the next test sees 0 and ends the loop.
    for (std::size_t i = 32; i-- > 0;) names.push_back(controlPlaneTwoDigits(i));
    // `index` is the position in `names`, not the number in the name. Positions 0 and 1 are "31"
    // and "30" and stay live; position 2 is "29", expiring at now - 2, and position 31 is "00",
    // expiring at now - 31.
    prepareProvisionalMounts(volume, names, [](std::size_t index) {
        return index < 2 ? kAuthorityNow + 1 : kAuthorityNow - static_cast<std::int64_t>(index);
    });
    ASSERT_EQ(controlPlaneState(volume).provisionalMounts.size(), 32u);

    const std::int64_t head = controlPlaneHead(volume);
    // Taken before the reap, which removes these entries. The list also gives the order in which
    // the decision is expected to carry them.
    const auto expired = volume.store().expiredProvisionalMountChanges(kAuthorityNow);
    ASSERT_EQ(expired.size(), 30u);
    const std::vector<TrustedUnifiedProvisionalMountChange> first(expired.begin(), expired.begin() + 20);

    const auto receipt = volume.authority().reapExpiredProvisionalMounts({kAuthorityNow, 20});
    EXPECT_EQ(receipt.reapedCount, 20);
    EXPECT_TRUE(receipt.remainingExpired);
    TrustedUnifiedProvisionalReapEvidence evidence{kAuthorityNow, {}, true};
    // Building the identifiers from 00 to 19 fixes the order independently of the store: they were
    // prepared from 31 downwards, so preparation order would give a different digest.
    for (std::size_t i = 0; i < 20; ++i) evidence.reapedProvisionalIDs.push_back("provisional-" + controlPlaneTwoDigits(i));
    EXPECT_EQ(receipt.receiptHash, evidence.digest());

    // Exactly one decision, named after the time and the changes it carries.
    ASSERT_EQ(controlPlaneHead(volume), head + 1);
    // The suffix is the first 32 hex digits of a hash over the canonical form of the aborted
    // changes, so the same changes at the same time give the same decision identifier.
    const std::string expectedID = "provisional-reap-1700000000000-" +
                                   trusted_ipc::TrustedIPCSHA256::hex(TrustedUnifiedCanonical::data(first)).substr(0, 32);
    EXPECT_EQ(volume.decisionIDs().back(), expectedID);
    // The committed record is read back from the journal, so the checks below cover what was
    // written and not just what the state shows.
    const auto record = volume.journal().record(controlPlaneHead(volume));
    const auto& decision = std::get<TrustedUnifiedDecision>(record.event.payload);
    EXPECT_EQ(decision.provisionalMountChanges, first);
    for (const auto& change : decision.provisionalMountChanges) EXPECT_EQ(change.kind, ChangeKind::abort);
    EXPECT_EQ(decision.expectedViewHash, volume.genesis().viewHash);
    // The decision carries neither a replay key nor lifecycle entries: a reap does not answer a
    // peer's numbered request.
    EXPECT_FALSE(decision.replayKey);
    EXPECT_TRUE(decision.lifecycles.empty());
    // 32 less the 20 aborted leaves 12: ten expired ones beyond the limit and the two live ones.
    EXPECT_EQ(controlPlaneState(volume).provisionalMounts.size(), 12u);

    // The next pass takes the remaining ten and leaves the live ones.
    const auto rest = volume.authority().reapExpiredProvisionalMounts({kAuthorityNow, 32});
    EXPECT_EQ(rest.reapedCount, 10);
    EXPECT_FALSE(rest.remainingExpired);
    ASSERT_EQ(controlPlaneState(volume).provisionalMounts.size(), 2u);
    EXPECT_TRUE(controlPlaneState(volume).provisionalMounts.contains("provisional-30"));
    EXPECT_TRUE(controlPlaneState(volume).provisionalMounts.contains("provisional-31"));
    // Two passes, two decisions: each pass commits its whole batch at once, whatever its size.
    EXPECT_EQ(controlPlaneHead(volume), head + 2);
}

TEST(NativeAuthorityControlPlaneReap, AFullTableOfExpiredMountsIsReapedByOneDecisionOfThirtyTwo) {
    // The most one pass can take: all 32 provisional mounts the table holds,
    // expiring at the reap's own time, with identifiers as long as the ones a
    // cartridge prepare mints ("provisional-" and 44 hex digits). Their
    // evidence still fits the wire codec's encoder.
    NativeAuthorityVolume volume;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < 32; ++i) {
        // Cut to 44 digits, which with the 12 characters of "provisional-" gives the 56 checked
        // below. The hashes do not sort in the order of `i`, so the evidence is later filled from
        // the store's list and not from `names`.
        names.push_back(trusted_ipc::TrustedIPCSHA256::hex("provisional " + std::to_string(i)).substr(0, 44));
    }
    // An expiry equal to the reap's time already counts as expired, so the boundary is inclusive.
    prepareProvisionalMounts(volume, names, [](std::size_t) { return kAuthorityNow; });
    const auto expired = volume.store().expiredProvisionalMountChanges(kAuthorityNow);
    ASSERT_EQ(expired.size(), 32u);
    const std::int64_t head = controlPlaneHead(volume);

    const auto receipt = volume.authority().reapExpiredProvisionalMounts({kAuthorityNow, 32});
    EXPECT_EQ(receipt.reapedCount, 32);
    EXPECT_FALSE(receipt.remainingExpired);
    // The flag is false although the limit was fully used: reaching the limit does not by itself
    // mean that anything remains.
    TrustedUnifiedProvisionalReapEvidence evidence{kAuthorityNow, {}, false};
    for (const auto& change : expired) {
        ASSERT_EQ(change.provisionalID.size(), 56u);
        evidence.reapedProvisionalIDs.push_back(change.provisionalID);
    }
    EXPECT_EQ(receipt.receiptHash, evidence.digest());
    ASSERT_EQ(controlPlaneHead(volume), head + 1);
    EXPECT_EQ(volume.decisionIDs().back(),
              "provisional-reap-1700000000000-" +
                  trusted_ipc::TrustedIPCSHA256::hex(TrustedUnifiedCanonical::data(expired)).substr(0, 32));
    EXPECT_TRUE(controlPlaneState(volume).provisionalMounts.empty());
}

TEST(NativeAuthorityControlPlaneReap, AReapInterruptedAtAnyJournalStepIsDecidedExactlyOnceByTheRetry) {
    using Failpoint = TrustedUnifiedAuthorityFailpoint;
    for (const Failpoint point : {Failpoint::afterCapacityReserved, Failpoint::afterDecisionFileSynced,
                                  Failpoint::afterDecisionRenamed, Failpoint::afterJournalSynced,
                                  Failpoint::afterHeadFileSynced, Failpoint::afterHeadRenamed,
                                  Failpoint::afterRootSynced}) {
        SCOPED_TRACE(static_cast<int>(point));
        auto armed = std::make_shared<bool>(false);
        NativeAuthorityOptions options;
        // The failpoint is captured by value and the flag is shared, so the hook outlives this
        // statement inside the fixture and fires only at the step under test, once armed.
        options.authorityFaults = [armed, point](Failpoint reached) {
            if (*armed && reached == point) throw TrustedUnifiedAuthorityError::injectedFailure(point);
        };
        NativeAuthorityVolume volume(options);
        // Preparation commits pass through the same journal steps, so they must finish before the
        // fault is armed.
        prepareProvisionalMounts(volume, {"a", "b", "c"}, [](std::size_t) { return kAuthorityNow - 1; });

        // The store's failure reaches the reaper as it is: reaping maps no failure.
        *armed = true;
        try {
            // Unlike acquire, which turns the store's failure into the unavailable code, this call
            // must let the injected error through with its own type and case.
            static_cast<void>(volume.authority().reapExpiredProvisionalMounts({kAuthorityNow, 32}));
            ADD_FAILURE() << "passed";
        } catch (const TrustedUnifiedAuthorityError& error) {
            EXPECT_EQ(error.errorCase(), TrustedUnifiedAuthorityError::Case::injectedFailure);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "other failure: " << error.what();
        }
        *armed = false;
        // Reopened with the fault disarmed, so that the store recovers from whatever the
        // interrupted write left behind.
        volume.reopen();

        // The retry decides what the interrupted pass left undecided, and
        // the journal holds the reap once.
        const auto retry = volume.authority().reapExpiredProvisionalMounts({kAuthorityNow, 32});
        EXPECT_FALSE(retry.remainingExpired);
        EXPECT_TRUE(controlPlaneState(volume).provisionalMounts.empty());
        const auto decisions = volume.decisionIDs();
        // Counted over the whole journal, so a reap recovered on reopening and then decided again
        // by the retry would show up as two.
        EXPECT_EQ(std::count_if(decisions.begin(), decisions.end(),
                                [](const std::string& id) { return id.starts_with("provisional-reap-"); }),
                  1);
        TrustedUnifiedProvisionalReapEvidence evidence{kAuthorityNow, {}, false};
        // There are two valid outcomes. If recovery dropped the interrupted decision, the retry
        // reaps all three; if recovery kept it, nothing is left and the receipt covers an empty
        // list. A count of 1 or 2 fails, since one decision carries the three aborts together.
        if (retry.reapedCount == 3) {
            evidence.reapedProvisionalIDs = {"provisional-a", "provisional-b", "provisional-c"};
        } else {
            EXPECT_EQ(retry.reapedCount, 0);
        }
        EXPECT_EQ(retry.receiptHash, evidence.digest());
    }
}

}  // namespace orvel::trusted_core_service::native_authority_control_plane_tests
