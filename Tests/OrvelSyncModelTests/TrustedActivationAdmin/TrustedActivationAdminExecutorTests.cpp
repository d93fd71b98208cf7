/*
 * Runs the executor's recovery and reconciliation against an in-memory journal store and a fake
 * world, then checks what was written, which effects remain and in what order the runner was
 * called. A typical test puts a journal in the store, arranges admissions, devices, mounts and
 * leases that agree or disagree with it, and calls recovery. The run then ends in a plan-only
 * journal after a full undo, an active journal for a published receipt, a rollbackRequired or
 * poisoned journal with the digest of its cause, or a refusal that writes nothing. Tables that
 * replace `store` and `world` for a row also build a new executor over them, because the fixture's
 * own was constructed with the first pair.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminExecutor.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "TestSupport/TrustedActivationAdminExecutorProbe.hpp"
#include "TestSupport/TrustedActivationAdminFakeWorld.hpp"
#include "TestSupport/TrustedActivationAdminFixtures.hpp"
#include "TestSupport/TrustedActivationAdminMemoryJournalStore.hpp"

namespace orvel::sync_model::trusted_activation_admin_executor_tests {
namespace {

namespace fixtures = test_support::activation_admin;

// GoogleTest constructs a new fixture object for each TEST_F, so nothing carries over between
// tests, but rows of a table inside one test share it. Such loops therefore either replace the
// store and world or reseed and clear them at the top of the row. The members depend on their
// declaration order: the digest and the world read `plan`, and the executor takes `store` and
// `world`, so those must be initialised first.
class TrustedActivationAdminExecutorTest : public ::testing::Test {
public:
    using Call = fixtures::ActivationRunnerCall;
    using StoreCall = fixtures::ActivationStoreCall;
    using Error = TrustedActivationAdminError;
    using Journal = TrustedActivationAdminJournal;
    using Phase = TrustedActivationAdminPhase;
    using Probe = TrustedActivationAdminExecutorProbe;
    using Receipt = TrustedActivationMountReceipt;
    using Admission = TrustedProtectedActivationAdmission;

    // A fixed clock keeps the expiry rows exact: they are written as offsets from this value, such
    // as nowMs + 300'000 against nowMs + 300'001, and do not depend on how fast the test runs.
    static constexpr std::int64_t nowMs = 1'800'000'000'000;

    // Which effects the world holds before the call.
    struct Effects {
        // Tables fill this struct by position, so the order of the members is part of their
        // meaning: {true, true, false, false} is an admission and an attached device with no mount
        // and no lease, and {} is an empty world.
        bool admission = false;
        bool device = false;
        bool mounted = false;
        bool lease = false;
    };

    // Left mutable so that a test can damage it after the world has been built from the sound
    // plan.
    TrustedActivationAdminPlan plan = fixtures::samplePlan();
    // Computed once, when the fixture is constructed; a later change to `plan` does not update it.
    std::string planDigest = validatedPlanDigest(plan);
    std::shared_ptr<fixtures::TrustedActivationAdminFakeWorld> world =
        std::make_shared<fixtures::TrustedActivationAdminFakeWorld>(plan);
    std::shared_ptr<fixtures::TrustedActivationAdminMemoryJournalStore> store =
        std::make_shared<fixtures::TrustedActivationAdminMemoryJournalStore>();
    // Counts clock reads so that tests can prove which paths depend on time: an undo must leave it
    // at zero, while one admission check must raise it by exactly one.
    int clockReads = 0;
    std::vector<TrustedActivationAdminFailpoint> failpointsPassed;
    // The clock callback captures the fixture, so reads made through this executor land in
    // `clockReads`. Executors built locally in the tables count there only if their own lambda
    // does so.
    TrustedActivationAdminExecutor executor{store, world,
                                            [this] {
                                                ++clockReads;
                                                return nowMs;
                                            },
                                            [this](TrustedActivationAdminFailpoint point) {
                                                failpointsPassed.push_back(point);
                                            }};

    // Puts the world's own `next...` objects in place, the same ones the tests compare receipts
    // and journals with. A flag that is false leaves its list as it was instead of emptying it, so
    // callers start from a new world.
    void hold(const Effects& effects) {
        if (effects.admission) world->admissions = {world->nextAdmission};
        if (effects.device) world->devices = {world->nextDevice};
        // A mount is represented by the device it belongs to, which is why the same object goes
        // into both lists.
        if (effects.mounted) world->mounts = {world->nextDevice};
        if (effects.lease) world->leases = {world->nextLease};
    }

    // The resting state an undo must reach. Tests compare the whole journal with it, so a leftover
    // receipt, device or failure digest fails them just as a wrong phase would.
    Journal planOnly() const { return world->sampleJournal(Phase::verifiedReady); }

    // Returns the error by value so that a test can compare case and text in one expectation. It
    // runs the fixture's own `executor`, so it suits tests that keep the original store and world.
    // An exception of another type is not caught here and is reported by GoogleTest.
    Error recoveryError() {
        try {
            executor.recovery(plan);
        } catch (const Error& error) {
            return error;
        }
        // ADD_FAILURE records the failure without leaving the function, so a value must still be
        // returned. The test fails even if its expected error happens to equal this placeholder.
        ADD_FAILURE() << "recovery succeeded";
        return Error::lockUnavailable();
    }

    // Works out the expected digest directly from the text, apart from the executor's own
    // failureDigest, so that the two can be checked against each other.
    static std::string descriptionDigest(const std::string& description) {
        return platform::crypto::Sha256::hex(platform::crypto::bytesOf(description));
    }

    // One mutation per field of a mount receipt, each making it differ.
    static std::vector<std::pair<std::string, std::function<void(Receipt&)>>> receiptFieldChanges() {
        // The lambdas that use `other` capture it by copy, since the returned functions outlive
        // this call and a reference would dangle. The remaining rows use literal values, among
        // them an upper-case digest, one of three characters and an ID containing a space. The
        // names travel with the changes so that a caller can skip one field or print it in a
        // trace.
        const std::string other = fixtures::digestOf('3');
        return {
            {"planDigest", [=](Receipt& r) { r.planDigest = other; }},
            {"admissionID", [](Receipt& r) { r.admissionID = "admission-2"; }},
            {"admissionDigest", [=](Receipt& r) { r.admissionDigest = other; }},
            {"deviceIdentityDigest", [=](Receipt& r) { r.deviceIdentityDigest = other; }},
            {"cartridgeBindingDigest", [=](Receipt& r) { r.cartridgeBindingDigest = other; }},
            {"authoritySnapshotDigest", [=](Receipt& r) { r.authoritySnapshotDigest = other; }},
            {"adminCodeIdentity", [](Receipt& r) { r.adminCodeIdentity = "com.vorne.orvel.other"; }},
            {"mountIdentityDigest", [](Receipt& r) { r.mountIdentityDigest = std::string(64, 'A'); }},
            {"protectedLeaseReceiptDigest", [](Receipt& r) { r.protectedLeaseReceiptDigest = "abc"; }},
            {"protectedLeaseID", [](Receipt& r) { r.protectedLeaseID = "lease 1"; }},
            {"bsdWholeDisk", [](Receipt& r) { r.bsdWholeDisk = "/dev/loop8"; }},
            {"mountPoint", [](Receipt& r) { r.mountPoint = "/Volumes/Quillbank/inner"; }},
            {"fsType", [](Receipt& r) { r.fsType = "Quillbank-T"; }},
            {"currentViewHash", [=](Receipt& r) { r.currentViewHash = other; }},
            {"generationID", [](Receipt& r) { r.generationID = "generation:43"; }},
        };
    }
};

// ---- Journals that settle without any effect -------------------------------

TEST_F(TrustedActivationAdminExecutorTest, AbsentAndPlanOnlyJournalsAreReadyWithoutWritingOrActing) {
    struct Case {
        std::string name;
        // nullopt stands for a store that holds no journal at all, which must behave like a
        // plan-only journal.
        std::optional<Journal> journal;
    };
    // Differs from this plan's journal in the digest alone. The next test refuses the same foreign
    // digest once the journal names an effect or carries a failure digest, so it is the lack of
    // both that lets this one pass.
    Journal foreignPlanOnly = planOnly();
    foreignPlanOnly.planDigest = fixtures::digestOf('9');
    const std::vector<Case> cases = {
        {"no journal", std::nullopt},
        {"this plan's plan-only journal", planOnly()},
        // Another activation's plan-only journal binds nothing and must not
        // block every later plan.
        {"another plan's plan-only journal", foreignPlanOnly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world = std::make_shared<fixtures::TrustedActivationAdminFakeWorld>(plan);
        store = std::make_shared<fixtures::TrustedActivationAdminMemoryJournalStore>();
        // The constructor refuses an empty clock, so even tests that expect no clock use pass a
        // working one.
        TrustedActivationAdminExecutor fresh(store, world, [] { return nowMs; }, [](TrustedActivationAdminFailpoint) {});
        // Set after construction on purpose: the executor has to look at the store when it is
        // called, not when it is built.
        store->journal = c.journal;
        EXPECT_NO_THROW(fresh.recovery(plan));
        // nullopt means that no published activation was found. The roll-forward test gets the
        // lease receipt from the same call.
        EXPECT_EQ(Probe::reconcile(fresh, plan, planDigest), std::nullopt);
        EXPECT_TRUE(store->persisted.empty());
        // The foreign journal must also stay exactly as found; recovery does not replace it with
        // one for the current plan.
        EXPECT_EQ(store->journal, c.journal);
        // Not even a discover call is allowed, because these journals give no reason to look for
        // effects.
        EXPECT_TRUE(world->calls.empty()) << world->callTrace();
    }
}

TEST_F(TrustedActivationAdminExecutorTest, RefusedJournalsWriteNothingAndTouchNothing) {
    struct Case {
        std::string name;
        // A function rather than a ready journal, because the sample is taken from the world after
        // the row has seeded it.
        std::function<Journal(const fixtures::TrustedActivationAdminFakeWorld&)> journal;
        Error expected;
    };
    // One binding error serves both a foreign plan and an unexpected schema version, so the caller
    // cannot tell the two apart from the text.
    const auto binding = Error::poisoned("activation journal binding mismatch");
    const auto operatorNeeded = Error::rollbackFailed("operator recovery is required before activation can continue");
    const std::vector<Case> cases = {
        {"another plan's journal naming an effect",
         [](const auto& w) {
             Journal j = w.sampleJournal(Phase::admitting);
             j.planDigest = fixtures::digestOf('9');
             return j;
         },
         binding},
        {"another plan's ready journal with a failure digest",
         [](const auto& w) {
             // The phase is still verifiedReady, but the failure digest means the journal is no
             // longer plan-only, so the tolerance for foreign journals does not apply.
             Journal j = w.sampleJournal(Phase::verifiedReady);
             j.planDigest = fixtures::digestOf('9');
             j.failureDigest = fixtures::digestOf('1');
             return j;
         },
         binding},
        {"schema version 2 with effects",
         [](const auto& w) {
             Journal j = w.sampleJournal(Phase::attached);
             j.schemaVersion = 2;
             return j;
         },
         binding},
        {"schema version 2 plan-only",
         [](const auto& w) {
             // Being plan-only does not excuse the schema version. A foreign plan-only journal is
             // tolerated, while this one, for the right plan, is refused.
             Journal j = w.sampleJournal(Phase::verifiedReady);
             j.schemaVersion = 2;
             return j;
         },
         binding},
        {"parts that do not fit the phase",
         [](const auto& w) {
             // The parts were sampled for `attached`, which is later than `admitting`, so the
             // journal claims more than its phase can have produced. Version and plan are right,
             // which leaves the shape check to refuse it.
             Journal j = w.sampleJournal(Phase::attached);
             j.phase = Phase::admitting;
             return j;
         },
         Error::poisoned("activation journal fields do not match its phase")},
        {"a transition receipt that is not data preserving",
         [](const auto& w) {
             // Version, plan and shape all fit here; the refusal comes from the content of the
             // transition receipt and keeps that check's own error text.
             Journal j = w.sampleJournal(Phase::admissionAccepted);
             j.compatibilityTransition->dataPreserving = false;
             return j;
         },
         Error::invalidAdmission("Compatibility transition is not exact and data preserving")},
        {"rollbackRequired", [](const auto& w) { return w.sampleJournal(Phase::rollbackRequired); }, operatorNeeded},
        {"poisoned", [](const auto& w) { return w.sampleJournal(Phase::poisoned); }, operatorNeeded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every effect is present, so a stray undo would have something to act on and would show
        // up in the trace.
        world->seedFullActivation();
        // Cleared after seeding so that the trace holds just what recovery does.
        world->calls.clear();
        const Journal journal = c.journal(*world);
        store->journal = journal;
        store->persisted.clear();
        EXPECT_EQ(recoveryError(), c.expected);
        EXPECT_TRUE(store->persisted.empty());
        // Refused journals are evidence for an operator, so they are compared whole: neither the
        // phase nor the failure digest may change.
        EXPECT_EQ(store->journal, journal);
        EXPECT_TRUE(world->calls.empty()) << world->callTrace();
    }
}

TEST_F(TrustedActivationAdminExecutorTest, BusyLockAndMalformedPlanFailBeforeLoading) {
    // An attached journal would start an undo if it were loaded, so the empty call list at the end
    // shows that recovery stopped before acting on it.
    store->journal = world->sampleJournal(Phase::attached);
    // Exclusion comes before everything else: without the lock the journal could be changing under
    // another holder, so it must not even be read.
    store->lockHeldElsewhere = true;
    EXPECT_EQ(recoveryError(), Error::lockUnavailable());
    EXPECT_EQ(store->count(StoreCall::load), 0U);

    store->lockHeldElsewhere = false;
    // The lock is free now, so the refusal comes from the plan itself. A negative size must be
    // caught before the plan is compared with any journal.
    plan.cartridgeByteCount = -1;
    EXPECT_EQ(recoveryError(), Error::invalidAdmission("activation plan is malformed"));
    // The counter is not reset between the two calls, so zero here covers both of them.
    EXPECT_EQ(store->count(StoreCall::load), 0U);
    EXPECT_TRUE(world->calls.empty());
}

// ---- Undo of an interrupted activation -------------------------------------

TEST_F(TrustedActivationAdminExecutorTest, EachInterruptedPhaseWithdrawsItsEffectsInOrderAndRestsPlanOnly) {
    struct Case {
        std::string name;
        Phase phase;
        // Tells sampleJournal whether to include the mount receipt. It matters for `mounted`: with
        // the receipt the journal already names its lease, and without it recovery has to ask the
        // world for one.
        bool withMount;
        Effects held;
        bool receiptPublished;
        // The call names in order, separated by spaces. The whole string is compared, so an extra,
        // missing or swapped call fails the row.
        std::string trace;
    };
    // The order is unmount, release lease, detach, cancel admission, so nothing is withdrawn while
    // something later still rests on it. Each withdrawal is followed by a query that must find the
    // effect gone; a call that merely returned is not taken as proof. The mount is also looked up
    // beforehand, and unmountExact is left out when none is found.
    const std::string unmountReleaseDetachWithdraw =
        "discoverExactMount unmountExact discoverExactMount releaseProtectedLease protectedLeaseIsAbsent "
        "detachExact discoverAttachedDevice cancelProtectedAdmission protectedAdmissionIsAbsent";
    // Phases such as `admitting` and `attaching` record an intention, so recovery first asks
    // whether the effect exists: "admitting, nothing found" ends after one query.
    // `admissionAccepted` already holds its admission and cancels it without discovery. With no
    // device there is no mount lookup either. In "effects already gone" the journal names lease,
    // device and admission, so their withdrawals are issued on an empty world and must succeed;
    // that lets an undo that was cut short run again from the start.
    const std::vector<Case> cases = {
        {"admitting, admission found", Phase::admitting, true, {true, false, false, false}, false,
         "discoverProtectedAdmission cancelProtectedAdmission protectedAdmissionIsAbsent"},
        {"admitting, nothing found", Phase::admitting, true, {}, false, "discoverProtectedAdmission"},
        {"admissionAccepted", Phase::admissionAccepted, true, {true, false, false, false}, false,
         "cancelProtectedAdmission protectedAdmissionIsAbsent"},
        {"attaching, device found", Phase::attaching, true, {true, true, false, false}, false,
         "discoverAttachedDevice discoverExactMount detachExact discoverAttachedDevice cancelProtectedAdmission "
         "protectedAdmissionIsAbsent"},
        {"attaching, device found mounted", Phase::attaching, true, {true, true, true, false}, false,
         "discoverAttachedDevice discoverExactMount unmountExact discoverExactMount detachExact "
         "discoverAttachedDevice cancelProtectedAdmission protectedAdmissionIsAbsent"},
        {"attaching, no device", Phase::attaching, true, {true, false, false, false}, false,
         "discoverAttachedDevice cancelProtectedAdmission protectedAdmissionIsAbsent"},
        {"attached", Phase::attached, true, {true, true, false, false}, false,
         "discoverExactMount detachExact discoverAttachedDevice cancelProtectedAdmission protectedAdmissionIsAbsent"},
        {"mounting, mount present", Phase::mounting, true, {true, true, true, false}, false,
         "discoverExactMount unmountExact discoverExactMount detachExact discoverAttachedDevice "
         "cancelProtectedAdmission protectedAdmissionIsAbsent"},
        {"mounted, lease found", Phase::mounted, false, {true, true, true, true}, false,
         "discoverProtectedLease " + unmountReleaseDetachWithdraw},
        {"mounted, no lease", Phase::mounted, false, {true, true, true, false}, false,
         "discoverProtectedLease discoverExactMount unmountExact discoverExactMount detachExact "
         "discoverAttachedDevice cancelProtectedAdmission protectedAdmissionIsAbsent"},
        {"mounted with its lease", Phase::mounted, true, {true, true, true, true}, false,
         unmountReleaseDetachWithdraw},
        {"leaseAcquired, nothing published", Phase::leaseAcquired, true, {true, true, true, true}, false,
         unmountReleaseDetachWithdraw},
        {"leaseAcquired, effects already gone", Phase::leaseAcquired, true, {}, false,
         "discoverExactMount releaseProtectedLease protectedLeaseIsAbsent detachExact discoverAttachedDevice "
         "cancelProtectedAdmission protectedAdmissionIsAbsent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world = std::make_shared<fixtures::TrustedActivationAdminFakeWorld>(plan);
        store = std::make_shared<fixtures::TrustedActivationAdminMemoryJournalStore>();
        // The comma expression counts the read and then returns the time. It feeds the same
        // counter as the fixture's executor, so the check after the loop covers every row.
        TrustedActivationAdminExecutor fresh(store, world, [this] { return ++clockReads, nowMs; },
                                             [](TrustedActivationAdminFailpoint) {});
        // Works on the `world` member, so it must come after that member has been replaced for
        // this row.
        hold(c.held);
        store->journal = world->sampleJournal(c.phase, c.withMount);
        if (c.receiptPublished) store->activeReceipt = world->nextLease;

        EXPECT_NO_THROW(fresh.recovery(plan));
        EXPECT_EQ(world->callTrace(), c.trace);
        EXPECT_TRUE(world->isEmpty());
        // The undo writes once, after the effects are gone. If it is interrupted earlier, the old
        // phase is still recorded and the whole undo is repeated.
        ASSERT_EQ(store->persisted.size(), 1U);
        EXPECT_EQ(store->persisted[0], planOnly());
        EXPECT_EQ(store->journal, planOnly());
        // From `mounted` onwards a receipt may have been published, so the undo clears it without
        // looking first. This holds for "mounted, no lease" as well: the phase decides, not what
        // was found.
        const bool leased = c.phase == Phase::mounted || c.phase == Phase::leaseAcquired;
        EXPECT_EQ(store->count(StoreCall::clearActiveReceipt), leased ? 1U : 0U);
        // All store access, the clearing of the receipt included, has to happen while the lock is
        // held.
        EXPECT_EQ(store->callsOutsideLock, 0U);
    }
    // An undo must not depend on time, or an admission that has expired could no longer be
    // withdrawn.
    EXPECT_EQ(clockReads, 0);
}

// At `leaseAcquired` the published receipt decides the direction: if it equals the journal's lease
// the activation is completed, and otherwise it is undone. Changing one field at a time shows that
// the whole receipt is compared and not just an ID or a digest.
TEST_F(TrustedActivationAdminExecutorTest, LeaseAcquiredWithAReceiptDifferingInAnyFieldIsUndone) {
    for (const auto& [field, change] : receiptFieldChanges()) {
        if (field == "planDigest") continue;  // such a receipt is refused by the store itself
        SCOPED_TRACE(field);
        // The undo of the previous row emptied the world, so each row needs its effects back.
        world->seedFullActivation();
        world->calls.clear();
        store->journal = world->sampleJournal(Phase::leaseAcquired);
        store->persisted.clear();
        // A copy, so that the change affects only the published receipt. The journal and the world
        // keep the unchanged lease.
        Receipt published = world->nextLease;
        change(published);
        store->activeReceipt = published;

        EXPECT_NO_THROW(executor.recovery(plan));
        // A receipt that differs must not reach the confirmation step at all.
        EXPECT_EQ(world->count(Call::validateActive), 0U);
        EXPECT_TRUE(world->isEmpty());
        // The differing receipt is removed too; left in place, it would describe an activation
        // that no longer exists.
        EXPECT_EQ(store->activeReceipt, std::nullopt);
        EXPECT_EQ(store->persistedPhases(), "verifiedReady");
    }
}

// ---- Completing and confirming a published activation ---------------------

TEST_F(TrustedActivationAdminExecutorTest, PublishedLeaseAcquiredRollsForwardAndActiveIsConfirmedWithoutWriting) {
    // Effects, lease and published receipt all exist and agree, so the one thing outstanding is
    // the journal's step to `active`. Recovery must finish that step and not tear down a working
    // activation.
    world->seedFullActivation();
    const Journal leaseAcquired = world->sampleJournal(Phase::leaseAcquired);
    store->journal = leaseAcquired;
    store->activeReceipt = world->nextLease;

    EXPECT_EQ(Probe::reconcile(executor, plan, planDigest), world->nextLease);
    // The expected journal is the old one with a new phase, so the roll forward may not drop or
    // rewrite any of its parts.
    Journal active = leaseAcquired;
    active.phase = Phase::active;
    ASSERT_EQ(store->persisted.size(), 1U);
    EXPECT_EQ(store->persisted[0], active);
    // A single check and no discovery or withdrawal: the published receipt already says which
    // lease is meant.
    EXPECT_EQ(world->callTrace(), "validateActive");

    world->calls.clear();
    store->persisted.clear();
    // Now the journal is `active`. Reconciling again returns the same receipt but has nothing left
    // to write.
    EXPECT_EQ(Probe::reconcile(executor, plan, planDigest), world->nextLease);
    EXPECT_NO_THROW(executor.recovery(plan));
    EXPECT_TRUE(store->persisted.empty());
    // One call from reconcile and one from recovery: an active journal is checked against the
    // world each time and not believed on its phase alone.
    EXPECT_EQ(world->callTrace(), "validateActive validateActive");
    EXPECT_EQ(store->activeReceipt, world->nextLease);
    // Repeated reconciliation must not acquire a second lease.
    EXPECT_EQ(world->leases.size(), 1U);
}

TEST_F(TrustedActivationAdminExecutorTest, AFailedConfirmationOrRollForwardPoisonsTheJournalWithTheFailureDigest) {
    struct Case {
        std::string name;
        Phase phase;
        // Receives the fixture and not a store or world, because the row's objects are created
        // later, inside the loop.
        std::function<void(TrustedActivationAdminExecutorTest&)> arrange;
        // The underlying cause. Callers see just the fixed text for the path taken; the cause
        // survives as the digest in the journal.
        Error failure;
        std::string text;
    };
    // Two texts tell apart a failed check of an `active` journal and a failed completion of a
    // `leaseAcquired` one, although both end in the poisoned phase.
    const std::string activeText = "active mount/lease validation failed";
    const std::string forwardText = "published active receipt could not be reconciled";
    const std::vector<Case> cases = {
        {"active, receipt cleared", Phase::active, [](auto& t) { t.store->activeReceipt.reset(); },
         Error::commandFailed("active receipt is missing or mismatched"), activeText},
        {"active, another receipt published", Phase::active,
         [](auto& t) { t.store->activeReceipt->protectedLeaseID = "lease-2"; },
         Error::commandFailed("active receipt is missing or mismatched"), activeText},
        {"active, runner check fails", Phase::active,
         [](auto& t) { t.world->fail(Call::validateActive, Error::commandFailed("mount vanished")); },
         Error::commandFailed("mount vanished"), activeText},
        {"active, lease gone from the world", Phase::active, [](auto& t) { t.world->leases.clear(); },
         Error::commandFailed("fake world activation is not intact"), activeText},
        // Unlike the undecided roll forward, a confirmation that cannot read
        // the published receipt has failed.
        {"active, receipt unreadable", Phase::active,
         [](auto& t) {
             t.store->fail(StoreCall::loadActiveReceipt, Error::poisoned("active receipt plan binding mismatch"));
         },
         Error::poisoned("active receipt plan binding mismatch"), activeText},
        {"leaseAcquired, runner check fails", Phase::leaseAcquired,
         [](auto& t) { t.world->fail(Call::validateActive, Error::invalidAdmission("lease moved")); },
         Error::invalidAdmission("lease moved"), forwardText},
        {"leaseAcquired, active journal not written", Phase::leaseAcquired,
         [](auto& t) { t.store->fail(StoreCall::persist, Error::commandFailed("disk full"), 1); },
         Error::commandFailed("disk full"), forwardText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world = std::make_shared<fixtures::TrustedActivationAdminFakeWorld>(plan);
        store = std::make_shared<fixtures::TrustedActivationAdminMemoryJournalStore>();
        TrustedActivationAdminExecutor fresh(store, world, [] { return nowMs; }, [](TrustedActivationAdminFailpoint) {});
        world->seedFullActivation();
        const Journal journal = world->sampleJournal(c.phase);
        store->journal = journal;
        store->activeReceipt = world->nextLease;
        // Runs after seeding, since it removes or alters what the seeding and the published
        // receipt have just set up.
        c.arrange(*this);

        try {
            fresh.recovery(plan);
            ADD_FAILURE() << "recovery succeeded";
        } catch (const Error& error) {
            EXPECT_EQ(error, Error::poisoned(c.text));
        }
        // Only the phase and the failure digest change. The admission, device and lease stay
        // named, so the journal still tells an operator what may exist.
        Journal poisoned = journal;
        poisoned.phase = Phase::poisoned;
        poisoned.failureDigest = TrustedActivationAdminExecutor::failureDigest(c.failure);
        // In the "active journal not written" row the store is set to refuse one persist. That
        // refused write is not listed, and the second one, with the poisoned journal, goes
        // through.
        ASSERT_EQ(store->persisted.size(), 1U);
        EXPECT_EQ(store->persisted[0], poisoned);
        EXPECT_EQ(store->journal, poisoned);
        // Holds for the rows with a missing or unreadable receipt too, so the runner is asked even
        // there. No withdrawal follows: a published activation that fails its check is poisoned
        // and not undone.
        EXPECT_EQ(world->callTrace(), "validateActive");
    }
}

// An executorDisabled error says that the check could not be made, not that the activation is
// broken. It must therefore pass through unchanged, where a commandFailed from the same call would
// poison the journal.
TEST_F(TrustedActivationAdminExecutorTest, ADisabledExecutorLeavesAPublishedActivationAsItWas) {
    for (const Phase phase : {Phase::active, Phase::leaseAcquired}) {
        SCOPED_TRACE(std::string(rawValue(phase)));
        world = std::make_shared<fixtures::TrustedActivationAdminFakeWorld>(plan);
        store = std::make_shared<fixtures::TrustedActivationAdminMemoryJournalStore>();
        TrustedActivationAdminExecutor fresh(store, world, [] { return nowMs; }, [](TrustedActivationAdminFailpoint) {});
        world->seedFullActivation();
        const Journal journal = world->sampleJournal(phase);
        store->journal = journal;
        store->activeReceipt = world->nextLease;
        // Set without a count, so it lasts until it is cleared further down.
        world->fail(Call::validateActive, Error::executorDisabled());

        try {
            fresh.recovery(plan);
            ADD_FAILURE() << "recovery succeeded";
        } catch (const Error& error) {
            EXPECT_EQ(error, Error::executorDisabled());
        }
        EXPECT_TRUE(store->persisted.empty());
        // Since nothing was decided, the journal must be the same one the next attempt starts
        // from.
        EXPECT_EQ(store->journal, journal);

        // Once the control is back the same journal settles without an
        // authorization.
        world->clearFailure(Call::validateActive);
        EXPECT_EQ(Probe::reconcile(fresh, plan, planDigest), world->nextLease);
        // The `leaseAcquired` round moves forward here, while the `active` round stays where it
        // was. Both end in the same state.
        EXPECT_EQ(store->journal->phase, Phase::active);
        EXPECT_EQ(world->leases.size(), 1U);
    }
}

TEST_F(TrustedActivationAdminExecutorTest, StoreFailuresWhileSettlingAPublishedActivationPassThroughUnwritten) {
    world->seedFullActivation();
    // The same error serves both halves, and both must hand it to the caller as it is, without
    // wrapping it in a poisoned or rollback text.
    const auto diskFull = Error::commandFailed("disk full");

    // The poisoned journal cannot be written: the store's failure stands and
    // the active journal stays for the next reconciliation.
    const Journal active = world->sampleJournal(Phase::active);
    // No receipt has been published in this store, so the confirmation fails and the executor
    // tries to record the poisoned phase.
    store->journal = active;
    // With no count given, every persist is refused until the failure is cleared.
    store->fail(StoreCall::persist, diskFull);
    EXPECT_EQ(recoveryError(), diskFull);
    EXPECT_EQ(store->journal, active);
    EXPECT_TRUE(store->persisted.empty());

    // The published receipt cannot be read: nothing is decided or undone.
    store->clearFailure(StoreCall::persist);
    // The same world with an earlier phase: now the receipt is what chooses between completing and
    // undoing, and it cannot be read.
    const Journal leaseAcquired = world->sampleJournal(Phase::leaseAcquired);
    store->journal = leaseAcquired;
    store->fail(StoreCall::loadActiveReceipt, diskFull);
    world->calls.clear();
    EXPECT_EQ(recoveryError(), diskFull);
    // Guessing either way could destroy a published activation or confirm an unpublished one, so
    // the journal and the world are left alone until the store can be read.
    EXPECT_EQ(store->journal, leaseAcquired);
    EXPECT_TRUE(store->persisted.empty());
    EXPECT_TRUE(world->calls.empty()) << world->callTrace();
}

// ---- Failed undo -----------------------------------------------------------

TEST_F(TrustedActivationAdminExecutorTest, AFailedUndoRecordsRollbackRequiredNamingEveryEffect) {
    struct Case {
        std::string name;
        Phase phase;
        bool withMount;
        // May change the store's journal as well as the world, which is why the loop copies the
        // journal only after calling it.
        std::function<void(TrustedActivationAdminExecutorTest&)> arrange;
        Error failure;
    };
    // makeUndoNotTake lets the withdrawal return while the effect stays, so the failure comes from
    // the query afterwards; `fail` makes the call itself throw, and its own error is recorded.
    // Here executorDisabled does lead to rollbackRequired, unlike in the confirmation of a
    // published activation, because an undo has already begun. Store errors count too: with the
    // effects gone but the plan-only journal unwritten, the undo is still treated as failed.
    const std::vector<Case> cases = {
        {"mount stays", Phase::leaseAcquired, true, [](auto& t) { t.world->makeUndoNotTake(Call::unmountExact); },
         Error::commandFailed("exact mount remains present")},
        {"lease stays", Phase::leaseAcquired, true,
         [](auto& t) { t.world->makeUndoNotTake(Call::releaseProtectedLease); },
         Error::commandFailed("protected lease remains present")},
        {"device stays", Phase::mounted, true, [](auto& t) { t.world->makeUndoNotTake(Call::detachExact); },
         Error::commandFailed("attached device remains present")},
        {"admission stays", Phase::attached, true,
         [](auto& t) { t.world->makeUndoNotTake(Call::cancelProtectedAdmission); },
         Error::commandFailed("protected admission remains present")},
        {"detach fails", Phase::mounting, true,
         [](auto& t) { t.world->fail(Call::detachExact, Error::commandFailed("losetup failed")); },
         Error::commandFailed("losetup failed")},
        {"control unavailable while withdrawing", Phase::admissionAccepted, true,
         [](auto& t) { t.world->fail(Call::protectedAdmissionIsAbsent, Error::executorDisabled()); },
         Error::executorDisabled()},
        {"journal's lease is mismatched", Phase::mounted, true,
         [](auto& t) {
             // The lease in the journal and the one in the fixture get the same wrong value, so
             // they agree with each other. The refusal comes from checking the receipt against the
             // plan, where the case of fsType matters.
             t.world->nextLease.fsType = "QUILLBANK-T";
             t.store->journal->mount = t.world->nextLease;
         },
         Error::invalidAdmission("mount/lease receipt is mismatched")},
        {"discovered device is not the cartridge", Phase::attaching, true,
         [](auto& t) { t.world->devices[0].byteCount += 4096; },
         Error::invalidAdmission("attached device identity is mismatched")},
        {"plan-only journal not written", Phase::attached, true,
         [](auto& t) { t.store->fail(StoreCall::persist, Error::commandFailed("disk full"), 1); },
         Error::commandFailed("disk full")},
        {"receipt not cleared", Phase::leaseAcquired, true,
         [](auto& t) { t.store->fail(StoreCall::clearActiveReceipt, Error::commandFailed("unlink failed")); },
         Error::commandFailed("unlink failed")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world = std::make_shared<fixtures::TrustedActivationAdminFakeWorld>(plan);
        store = std::make_shared<fixtures::TrustedActivationAdminMemoryJournalStore>();
        TrustedActivationAdminExecutor fresh(store, world, [] { return nowMs; }, [](TrustedActivationAdminFailpoint) {});
        world->seedFullActivation();
        store->journal = world->sampleJournal(c.phase, c.withMount);
        c.arrange(*this);
        // Taken after arrange so that a row that edits the journal is compared with its edited
        // form.
        const Journal journal = *store->journal;

        try {
            fresh.recovery(plan);
            ADD_FAILURE() << "recovery succeeded";
        } catch (const Error& error) {
            // Every failed undo gives the caller this one text; the cause is found in the
            // journal's digest.
            EXPECT_EQ(error, Error::rollbackFailed("partial activation rollback failed"));
        }
        Journal required = journal;
        required.phase = Phase::rollbackRequired;
        required.failureDigest = TrustedActivationAdminExecutor::failureDigest(c.failure);
        ASSERT_FALSE(store->persisted.empty());
        // The last write is the one that counts, and it must be the journal that asks for an
        // operator.
        EXPECT_EQ(store->persisted.back(), required);
        EXPECT_EQ(store->journal, required);
        // The new phase has to accept the parts of whichever phase the undo started from, or the
        // journal could not be read back for the retry.
        EXPECT_NO_THROW(validateJournalShape(required));
    }
}

TEST_F(TrustedActivationAdminExecutorTest, EveryRollbackRequiredJournalOfAnUndoIsClearedByAnAuthorizedRetry) {
    // The journal a failed undo leaves must bind the plan for the retry that
    // is the only way out of it.
    struct Case {
        std::string name;
        Phase phase;
        bool withMount;
        Effects held;
        // The withdrawal that returns without effect in the first run and is made to work again
        // before the retry.
        Call sticky;
        // The text without its case name; the loop wraps it in commandFailed before taking the
        // digest.
        std::string remains;
        // The rollback-required journal names a lease (the journal's or the
        // one found), so the retry's authorization binds its mount.
        bool namesLease;
    };
    const std::vector<Case> cases = {
        {"admitting", Phase::admitting, true, {true, false, false, false}, Call::cancelProtectedAdmission,
         "protected admission remains present", false},
        {"admissionAccepted", Phase::admissionAccepted, true, {true, false, false, false},
         Call::cancelProtectedAdmission, "protected admission remains present", false},
        {"attaching", Phase::attaching, true, {true, true, true, false}, Call::unmountExact,
         "exact mount remains present", false},
        {"attached", Phase::attached, true, {true, true, false, false}, Call::detachExact,
         "attached device remains present", false},
        {"mounting", Phase::mounting, true, {true, true, true, false}, Call::unmountExact,
         "exact mount remains present", false},
        {"mounted, lease found", Phase::mounted, false, {true, true, true, true}, Call::releaseProtectedLease,
         "protected lease remains present", true},
        {"mounted with its lease", Phase::mounted, true, {true, true, true, true}, Call::detachExact,
         "attached device remains present", true},
        {"leaseAcquired, nothing published", Phase::leaseAcquired, true, {true, true, true, true},
         Call::unmountExact, "exact mount remains present", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world = std::make_shared<fixtures::TrustedActivationAdminFakeWorld>(plan);
        store = std::make_shared<fixtures::TrustedActivationAdminMemoryJournalStore>();
        TrustedActivationAdminExecutor fresh(store, world, [] { return nowMs; }, [](TrustedActivationAdminFailpoint) {});
        hold(c.held);
        // Kept so that the expected journal can be derived from the state before the undo.
        const Journal journal = world->sampleJournal(c.phase, c.withMount);
        store->journal = journal;
        world->makeUndoNotTake(c.sticky);

        try {
            fresh.recovery(plan);
            ADD_FAILURE() << "recovery succeeded";
        } catch (const Error& error) {
            EXPECT_EQ(error, Error::rollbackFailed("partial activation rollback failed"));
        }
        Journal required = journal;
        required.phase = Phase::rollbackRequired;
        // Matters for "mounted, lease found": its journal began without a mount, and the lease
        // discovered during the undo has been added. For the other two rows the journal already
        // named it.
        if (c.namesLease) required.mount = world->nextLease;
        required.failureDigest = TrustedActivationAdminExecutor::failureDigest(Error::commandFailed(c.remains));
        EXPECT_EQ(store->journal, required);
        // Checks the binding before the retry, so a journal the retry could not accept shows up
        // here and not as an unclear failure later.
        EXPECT_NO_THROW(validateRollbackBinding(required, plan, planDigest));
        // Confirms that the first run really left something behind; otherwise the retry would have
        // nothing to prove.
        EXPECT_FALSE(world->isEmpty());

        // Stands for the obstacle having been removed. Recovery alone would still refuse at this
        // point, because the journal waits for an operator.
        world->makeUndoTake(c.sticky);
        TrustedActivationRollbackAuthorization authorization =
            fixtures::sampleRollbackAuthorization(plan, TrustedActivationRollbackAction::retryRollbackRequired, nowMs);
        // The authorization has to name the same mount as the journal. It is filled in only when a
        // lease is named, so the permission covers that mount and no other.
        if (c.namesLease) authorization.mountIdentityDigest = world->nextLease.mountIdentityDigest;
        // The same executor and store carry on from the recorded journal, and the undo is
        // completed from the parts it names.
        EXPECT_NO_THROW(fresh.retryRollbackRequired(plan, authorization));
        EXPECT_EQ(store->journal, planOnly());
        EXPECT_TRUE(world->isEmpty());
        EXPECT_EQ(store->activeReceipt, std::nullopt);
    }
}

// Whether a discovered lease enters the journal depends on whether it fits the activation.
// Recording a fitting one keeps knowledge the undo has gained, while recording a foreign one would
// leave a journal that no authorization for this plan could match.
TEST_F(TrustedActivationAdminExecutorTest, AMountedUndoThatFailsRecordsTheLeaseItFoundOnlyWhenItBindsTheActivation) {
    // The lease found binds the activation: the journal names it.
    world->seedFullActivation();
    // Unmounting comes right after the lease has been discovered, so the undo fails at a point
    // where the lease is known but still held.
    world->makeUndoNotTake(Call::unmountExact);
    // Sampled without its mount receipt, the state in which the lease may exist but the journal
    // does not know it. The second half uses the same journal again.
    const Journal mounted = world->sampleJournal(Phase::mounted, false);
    store->journal = mounted;
    EXPECT_EQ(recoveryError(), Error::rollbackFailed("partial activation rollback failed"));
    EXPECT_EQ(store->journal->phase, Phase::rollbackRequired);
    EXPECT_EQ(store->journal->mount, world->nextLease);
    EXPECT_EQ(store->journal->failureDigest,
              TrustedActivationAdminExecutor::failureDigest(Error::commandFailed("exact mount remains present")));
    EXPECT_NO_THROW(validateRollbackBinding(*store->journal, plan, planDigest));

    // A lease found that is not this activation's is left alone and not
    // recorded, so an authorized retry can still bind the journal.
    world = std::make_shared<fixtures::TrustedActivationAdminFakeWorld>(plan);
    store = std::make_shared<fixtures::TrustedActivationAdminMemoryJournalStore>();
    TrustedActivationAdminExecutor fresh(store, world, [] { return nowMs; }, [](TrustedActivationAdminFailpoint) {});
    world->seedFullActivation();
    // The lease is still found by the query, but it names a different admission and therefore
    // fails the receipt check.
    world->leases[0].admissionID = "admission-9";
    store->journal = mounted;
    try {
        fresh.recovery(plan);
        ADD_FAILURE() << "recovery succeeded";
    } catch (const Error& error) {
        EXPECT_EQ(error, Error::rollbackFailed("partial activation rollback failed"));
    }
    // The trace ends with the discovery. Mount, device and admission also stay, because the undo
    // cannot go on while the lease is in doubt.
    EXPECT_EQ(world->callTrace(), "discoverProtectedLease");
    EXPECT_EQ(store->journal->mount, std::nullopt);
    EXPECT_EQ(store->journal->failureDigest,
              TrustedActivationAdminExecutor::failureDigest(Error::invalidAdmission("mount/lease receipt is mismatched")));
    EXPECT_NO_THROW(validateRollbackBinding(*store->journal, plan, planDigest));
}

TEST_F(TrustedActivationAdminExecutorTest, ARollbackRequiredJournalThatCannotBeWrittenLeavesTheEarlierPhase) {
    world->seedFullActivation();
    world->makeUndoNotTake(Call::releaseProtectedLease);
    const Journal leaseAcquired = world->sampleJournal(Phase::leaseAcquired);
    store->journal = leaseAcquired;
    // Refuses every persist, so the attempt to record rollbackRequired fails as well.
    store->fail(StoreCall::persist, Error::commandFailed("disk full"));
    // The store's error replaces the usual rollback text, which would suggest that the failure had
    // been recorded.
    EXPECT_EQ(recoveryError(), Error::commandFailed("disk full"));
    // The earlier phase still names all the effects, so the next recovery can begin the undo
    // again.
    EXPECT_EQ(store->journal, leaseAcquired);
    EXPECT_TRUE(store->persisted.empty());
}

TEST_F(TrustedActivationAdminExecutorTest, AStoreWriteThatFailsAfterTakingEffectIsSettledFromTheNewState) {
    // The file store can fail after its rename or removal (the directory sync
    // or the status write): the new state is in place and the call fails.
    struct Case {
        std::string name;
        Phase phase;
        std::function<void(TrustedActivationAdminExecutorTest&)> arrange;
        Error error;
        // Lists writes that took effect, including those whose call then reported an error.
        std::string phasesWritten;
        Phase settled;
        // The failure whose digest the settled journal carries.
        Error recorded;
    };
    const auto syncFailed = Error::commandFailed("cannot sync activation state publication");
    // In the first two rows the fault hits one persist: the new journal is in place, the call
    // throws, and a second write records the failure, giving "verifiedReady rollbackRequired" or
    // "active poisoned". In the next two the write that records the failure is itself the one that
    // throws, so the caller sees the sync error while the journal keeps the digest of the original
    // cause. In the last row the receipt is gone but its removal failed, so no plan-only journal
    // is written.
    const std::vector<Case> cases = {
        {"plan-only journal of an undo", Phase::attached,
         [&](auto& t) { t.store->failAfterEffect(StoreCall::persist, syncFailed, 1); },
         Error::rollbackFailed("partial activation rollback failed"), "verifiedReady rollbackRequired",
         Phase::rollbackRequired, syncFailed},
        {"active journal of a roll forward", Phase::leaseAcquired,
         [&](auto& t) { t.store->failAfterEffect(StoreCall::persist, syncFailed, 1); },
         Error::poisoned("published active receipt could not be reconciled"), "active poisoned", Phase::poisoned,
         syncFailed},
        {"poisoned journal", Phase::active,
         [&](auto& t) {
             // The missing receipt makes the confirmation fail first, so the poisoned journal is
             // the write that meets the sync error.
             t.store->activeReceipt.reset();
             t.store->failAfterEffect(StoreCall::persist, syncFailed);
         },
         syncFailed, "poisoned", Phase::poisoned, Error::commandFailed("active receipt is missing or mismatched")},
        {"rollback-required journal", Phase::mounted,
         [&](auto& t) {
             // Here the device that stays attached is the original cause, and the sync error comes
             // on top of it.
             t.world->makeUndoNotTake(Call::detachExact);
             t.store->failAfterEffect(StoreCall::persist, syncFailed);
         },
         syncFailed, "rollbackRequired", Phase::rollbackRequired,
         Error::commandFailed("attached device remains present")},
        {"removal of the active receipt", Phase::mounted,
         [](auto& t) {
             t.store->failAfterEffect(StoreCall::clearActiveReceipt,
                                      Error::commandFailed("failed syncing active receipt removal"));
         },
         Error::rollbackFailed("partial activation rollback failed"), "rollbackRequired", Phase::rollbackRequired,
         Error::commandFailed("failed syncing active receipt removal")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world = std::make_shared<fixtures::TrustedActivationAdminFakeWorld>(plan);
        store = std::make_shared<fixtures::TrustedActivationAdminMemoryJournalStore>();
        TrustedActivationAdminExecutor fresh(store, world, [] { return nowMs; }, [](TrustedActivationAdminFailpoint) {});
        world->seedFullActivation();
        const Journal journal = world->sampleJournal(c.phase);
        store->journal = journal;
        // Published for every row. It is what sends the `leaseAcquired` row down the roll-forward
        // path and not into an undo.
        store->activeReceipt = world->nextLease;
        c.arrange(*this);

        try {
            fresh.recovery(plan);
            ADD_FAILURE() << "recovery succeeded";
        } catch (const Error& error) {
            EXPECT_EQ(error, c.error);
        }
        EXPECT_EQ(store->persistedPhases(), c.phasesWritten);
        // Built from the first journal and not from the last one written. After "verifiedReady"
        // had briefly been stored, the final journal must again name every original part.
        Journal settled = journal;
        settled.phase = c.settled;
        settled.failureDigest = TrustedActivationAdminExecutor::failureDigest(c.recorded);
        EXPECT_EQ(store->journal, settled);

        // The settled journal waits for an operator; nothing more is written.
        store->clearFailure(StoreCall::persist);
        // Both failures are lifted so that the second refusal can come from the recorded phase
        // alone and not from the store.
        store->clearFailure(StoreCall::clearActiveReceipt);
        try {
            fresh.recovery(plan);
            ADD_FAILURE() << "second recovery succeeded";
        } catch (const Error& error) {
            EXPECT_EQ(error, Error::rollbackFailed("operator recovery is required before activation can continue"));
        }
        // The refusal leaves the journal alone, so calling recovery repeatedly does not overwrite
        // the recorded cause.
        EXPECT_EQ(store->persistedPhases(), c.phasesWritten);
    }
}

// ---- Undo of `admitting`: binding, not freshness ---------------------------

TEST_F(TrustedActivationAdminExecutorTest, AdmittingUndoWithdrawsABoundAdmissionHoweverOldAndRefusesAnUnboundOne) {
    struct Case {
        std::string name;
        std::function<void(Admission&)> change;
        // False means that the admission must be left in place and the undo recorded as failed.
        bool withdrawn;
    };
    const std::string other = fixtures::digestOf('3');
    // The first four rows differ only in expiry, from five minutes past to just beyond the allowed
    // window, and all are withdrawn: age is no reason to leave an admission standing. The others
    // break one binding each and are refused, because cancelling an admission that is not provably
    // this plan's could withdraw someone else's.
    const std::vector<Case> cases = {
        {"current", [](Admission&) {}, true},
        {"expiring now", [](Admission& a) { a.expiresAtMs = nowMs; }, true},
        {"expired five minutes ago", [](Admission& a) { a.expiresAtMs = nowMs - 300'000; }, true},
        {"expiring beyond the window", [](Admission& a) { a.expiresAtMs = nowMs + 300'001; }, true},
        {"1: malformed admissionID", [](Admission& a) { a.admissionID = "admission 1"; }, false},
        // The journal names the operation the admission is found under, but
        // it is not this plan's.
        {"2: another operation", [](Admission& a) { a.admissionOperationID = "activate-other"; }, false},
        {"3: malformed admissionDigest", [](Admission& a) { a.admissionDigest = std::string(64, 'F'); }, false},
        {"4: another planDigest", [=](Admission& a) { a.planDigest = other; }, false},
        {"5: authoritySnapshotDigest", [=](Admission& a) { a.authoritySnapshotDigest = other; }, false},
        {"5: currentViewHash", [=](Admission& a) { a.currentViewHash = other; }, false},
        {"5: generationID", [](Admission& a) { a.generationID = "generation:41"; }, false},
        {"5: adminCodeIdentity", [](Admission& a) { a.adminCodeIdentity = "com.vorne.orvel.other"; }, false},
        {"6: transition digest", [=](Admission& a) { a.compatibilityTransitionReceiptDigest = other; }, false},
        {"7: compatibility present", [](Admission& a) { a.compatibilityAbsent = false; }, false},
        {"7: authority not drained", [](Admission& a) { a.authorityDrained = false; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world = std::make_shared<fixtures::TrustedActivationAdminFakeWorld>(plan);
        store = std::make_shared<fixtures::TrustedActivationAdminMemoryJournalStore>();
        // Reset for each row because the counter belongs to the fixture and the check is made
        // inside the loop.
        clockReads = 0;
        TrustedActivationAdminExecutor fresh(store, world, [this] { return ++clockReads, nowMs; },
                                             [](TrustedActivationAdminFailpoint) {});
        Admission found = world->nextAdmission;
        c.change(found);
        world->admissions = {found};
        Journal admitting = world->sampleJournal(Phase::admitting);
        // The journal follows the changed admission, so that the "another operation" row still
        // finds it and is refused for not matching the plan, not for being absent.
        admitting.admissionOperationID = found.admissionOperationID;
        store->journal = admitting;

        if (c.withdrawn) {
            EXPECT_NO_THROW(fresh.recovery(plan));
            EXPECT_TRUE(world->admissions.empty());
            EXPECT_EQ(store->journal, planOnly());
        } else {
            try {
                fresh.recovery(plan);
                ADD_FAILURE() << "recovery succeeded";
            } catch (const Error& error) {
                EXPECT_EQ(error, Error::rollbackFailed("partial activation rollback failed"));
            }
            // The unbound admission was seen but not cancelled.
            EXPECT_EQ(world->admissions.size(), 1U);
            Journal required = admitting;
            required.phase = Phase::rollbackRequired;
            // The text also says "stale", but the clock was not read on this path, so here it can
            // stem only from a binding that does not match.
            required.failureDigest = TrustedActivationAdminExecutor::failureDigest(
                Error::invalidAdmission("protected admission is stale or mismatched"));
            EXPECT_EQ(store->journal, required);
        }
        EXPECT_EQ(clockReads, 0);
    }
}

// ---- Shared checks ---------------------------------------------------------

TEST_F(TrustedActivationAdminExecutorTest, AdmissionCheckRequiresEveryBindingAndAWindowOfAtMostFiveMinutes) {
    struct Case {
        std::string name;
        std::function<void(Admission&)> change;
        bool accepted;
    };
    const std::string other = fixtures::digestOf('3');
    // An admission is accepted while expiresAtMs is later than now and at most 300'000 ms ahead.
    // With now at 1'800'000'000'000, an expiry of 1'800'000'000'001 or 1'800'000'300'000 passes,
    // while 1'800'000'000'000 and 1'800'000'300'001 do not. The largest int64 value must be
    // refused as too far ahead and not wrap round into the window. The ID rows pin the length
    // limit at 128 characters.
    const std::vector<Case> cases = {
        {"sample", [](Admission&) {}, true},
        {"expiring now", [](Admission& a) { a.expiresAtMs = nowMs; }, false},
        {"expiring in a millisecond", [](Admission& a) { a.expiresAtMs = nowMs + 1; }, true},
        {"expiring at now + 300000", [](Admission& a) { a.expiresAtMs = nowMs + 300'000; }, true},
        {"expiring at now + 300001", [](Admission& a) { a.expiresAtMs = nowMs + 300'001; }, false},
        {"expiring at the end of time",
         [](Admission& a) { a.expiresAtMs = std::numeric_limits<std::int64_t>::max(); }, false},
        {"1: admissionID of 129 characters", [](Admission& a) { a.admissionID = std::string(129, 'a'); }, false},
        {"1: admissionID of 128 characters", [](Admission& a) { a.admissionID = std::string(128, 'a'); }, true},
        {"2: another operation", [](Admission& a) { a.admissionOperationID += "x"; }, false},
        {"3: short admissionDigest", [](Admission& a) { a.admissionDigest.pop_back(); }, false},
        {"4: planDigest", [=](Admission& a) { a.planDigest = other; }, false},
        {"5: authoritySnapshotDigest", [=](Admission& a) { a.authoritySnapshotDigest = other; }, false},
        {"5: currentViewHash", [=](Admission& a) { a.currentViewHash = other; }, false},
        {"5: generationID", [](Admission& a) { a.generationID = "generation:41"; }, false},
        {"5: adminCodeIdentity", [](Admission& a) { a.adminCodeIdentity = "x"; }, false},
        {"6: transition digest", [=](Admission& a) { a.compatibilityTransitionReceiptDigest = other; }, false},
        {"7: compatibilityAbsent", [](Admission& a) { a.compatibilityAbsent = false; }, false},
        {"7: authorityDrained", [](Admission& a) { a.authorityDrained = false; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, so the changes of one row do not build up in the next.
        Admission admission = world->nextAdmission;
        c.change(admission);
        clockReads = 0;
        if (c.accepted) {
            // The probe calls the check directly, without a journal or an undo around it, so the
            // error seen is the check's own.
            EXPECT_NO_THROW(Probe::validateAdmission(executor, admission, plan, planDigest, world->transition));
        } else {
            try {
                Probe::validateAdmission(executor, admission, plan, planDigest, world->transition);
                ADD_FAILURE() << "accepted";
            } catch (const Error& error) {
                EXPECT_EQ(error, Error::invalidAdmission("protected admission is stale or mismatched"));
            }
        }
        // Exactly one read, whether accepted or refused: both ends of the window are judged
        // against the same instant, and a failed binding does not skip the clock.
        EXPECT_EQ(clockReads, 1);
    }

    // The admission is the valid sample, so the refusal can only come from the transition, which
    // has its own error text.
    TrustedActivationCompatibilityTransition notPreserving = world->transition;
    notPreserving.dataPreserving = false;
    try {
        Probe::validateAdmission(executor, world->nextAdmission, plan, planDigest, notPreserving);
        ADD_FAILURE() << "accepted";
    } catch (const Error& error) {
        EXPECT_EQ(error, Error::invalidAdmission("Compatibility transition is not exact and data preserving"));
    }
}

TEST_F(TrustedActivationAdminExecutorTest, MountReceiptCheckRequiresEveryField) {
    // The unchanged receipt must pass first; otherwise the refusals below would prove nothing
    // about the single fields.
    EXPECT_NO_THROW(
        Probe::checkMountReceipt(world->nextLease, plan, planDigest, world->nextAdmission, world->nextDevice));
    auto changes = receiptFieldChanges();
    // Paths and file system type are compared as exact text: a trailing slash or another letter
    // case is a mismatch, although a person might read it as the same value.
    changes.push_back({"mountPoint with a trailing slash", [](Receipt& r) { r.mountPoint += "/"; }});
    changes.push_back({"fsType in upper case", [](Receipt& r) { r.fsType = "QUILLBANK-T"; }});
    changes.push_back({"empty lease ID", [](Receipt& r) { r.protectedLeaseID.clear(); }});
    // planDigest is tested here as well; the undo test leaves it out because there the store
    // refuses such a receipt earlier.
    for (const auto& [field, change] : changes) {
        SCOPED_TRACE(field);
        Receipt receipt = world->nextLease;
        change(receipt);
        try {
            Probe::checkMountReceipt(receipt, plan, planDigest, world->nextAdmission, world->nextDevice);
            ADD_FAILURE() << "accepted";
        } catch (const Error& error) {
            EXPECT_EQ(error, Error::invalidAdmission("mount/lease receipt is mismatched"));
        }
    }
}

TEST_F(TrustedActivationAdminExecutorTest, FailureDigestHashesTheCaseAndItsPayload) {
    struct Case {
        // An exception_ptr can carry anything that can be thrown, so the table can include
        // failures that are not of the executor's own error type.
        std::exception_ptr failure;
        std::string description;
    };
    // The case name is part of the hashed text, so the same payload under commandFailed and
    // poisoned gives two digests. Cases without a payload use the name alone, with no colon. A
    // standard exception contributes just its message, and a thrown value of another type, such as
    // the int 42, falls back to a fixed text.
    const std::vector<Case> cases = {
        {std::make_exception_ptr(Error::commandFailed("exact mount remains present")),
         "commandFailed: exact mount remains present"},
        {std::make_exception_ptr(Error::poisoned("exact mount remains present")),
         "poisoned: exact mount remains present"},
        {std::make_exception_ptr(Error::invalidAdmission("x")), "invalidAdmission: x"},
        {std::make_exception_ptr(Error::rollbackFailed("x")), "rollbackFailed: x"},
        {std::make_exception_ptr(Error::simulatedCrash(TrustedActivationAdminFailpoint::afterMount)),
         "simulatedCrash: afterMount"},
        {std::make_exception_ptr(Error::executorDisabled()), "executorDisabled"},
        {std::make_exception_ptr(Error::lockUnavailable()), "lockUnavailable"},
        {std::make_exception_ptr(std::runtime_error("read failed")), "read failed"},
        {std::make_exception_ptr(42), "unknown error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(TrustedActivationAdminExecutor::failureDigest(c.failure), descriptionDigest(c.description));
    }
    // The overload that takes an error directly must agree with the one for exception pointers,
    // since the tests above use it to predict what a caught failure leaves in the journal.
    EXPECT_EQ(TrustedActivationAdminExecutor::failureDigest(Error::commandFailed("x")),
              descriptionDigest("commandFailed: x"));
}

TEST_F(TrustedActivationAdminExecutorTest, MarkRollbackRequiredKeepsEveryPartAndFailsWithItsFixedText) {
    // A mounted journal without a lease, so the comparison below also shows that no mount receipt
    // is made up along the way.
    Journal journal = world->sampleJournal(Phase::mounted, false);
    journal.schemaVersion = 1;
    const auto failure = std::make_exception_ptr(Error::commandFailed("attached device remains present"));
    try {
        Probe::markRollbackRequired(executor, journal, failure);
    } catch (const Error& error) {
        // The text does not depend on the failure passed in; the cause goes into the journal's
        // digest.
        EXPECT_EQ(error, Error::rollbackFailed("partial activation rollback failed"));
    }
    // Everything except the phase and the digest must match the journal handed in, since a retry
    // relies on those parts to know what to withdraw.
    Journal expected = journal;
    expected.phase = Phase::rollbackRequired;
    expected.failureDigest = TrustedActivationAdminExecutor::failureDigest(failure);
    ASSERT_EQ(store->persisted.size(), 1U);
    EXPECT_EQ(store->persisted[0], expected);
}

TEST_F(TrustedActivationAdminExecutorTest, MissingCollaboratorsAreRefusedAtConstruction) {
    // Each statement leaves out one collaborator and keeps the others valid, so the exception can
    // be traced to that argument. Refusing in the constructor means that recovery cannot start and
    // then fail halfway for want of a store or a runner.
    EXPECT_THROW(TrustedActivationAdminExecutor(nullptr, world, [] { return nowMs; },
                                                [](TrustedActivationAdminFailpoint) {}),
                 std::invalid_argument);
    EXPECT_THROW(TrustedActivationAdminExecutor(store, nullptr, [] { return nowMs; },
                                                [](TrustedActivationAdminFailpoint) {}),
                 std::invalid_argument);
    // The braces give an empty std::function, which would otherwise throw only when first called,
    // and that might be long after construction because an undo does not read the clock.
    EXPECT_THROW(TrustedActivationAdminExecutor(store, world, {}, [](TrustedActivationAdminFailpoint) {}),
                 std::invalid_argument);
}

}  // namespace
}  // namespace orvel::sync_model::trusted_activation_admin_executor_tests
