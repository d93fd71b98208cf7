/*
 * Runs the executor's three rollback operations (deactivate, retry of a required rollback,
 * recovery of a poisoned activation) against a fake world and an in-memory journal store, and
 * compares the resulting error, journal, receipt and call order with what is expected. A test
 * seeds the world and the store, builds an authorization from the current clock, runs one
 * operation and then inspects the state both fakes share with the executor. The groups follow the
 * path of a rollback: journal checks, lease refresh, authorization form and clock, mount binding,
 * signature, the undos, then the receipt and the final journal write. Seeding must come before any
 * injected failure or alteration, and the clock must be set before the authorization is built.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminExecutor.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "TestSupport/TrustedActivationAdminFakeWorld.hpp"
#include "TestSupport/TrustedActivationAdminFixtures.hpp"
#include "TestSupport/TrustedActivationAdminMemoryJournalStore.hpp"

namespace {

// Which optional parts a journal in the rollback suites carries.
enum class ExecutorRollbackJournalParts { planOnly, operationOpened, admitted, attached, mounted };

// How an authorization binds the mount.
enum class ExecutorRollbackMountBinding { none, journalMount, otherMount };

// The shared fixture. GoogleTest builds a new one for each test case, so the world, store and
// clock start fresh. The members are initialized in declaration order, and that order matters:
// planDigest and world are made from plan, and executor is made from store and world, so it must
// stay last.
class TrustedActivationAdminRollbackTest : public ::testing::Test {
public:
    using Executor = orvel::sync_model::TrustedActivationAdminExecutor;
    using Plan = orvel::sync_model::TrustedActivationAdminPlan;
    using Journal = orvel::sync_model::TrustedActivationAdminJournal;
    using Phase = orvel::sync_model::TrustedActivationAdminPhase;
    using Action = orvel::sync_model::TrustedActivationRollbackAction;
    using Authorization = orvel::sync_model::TrustedActivationRollbackAuthorization;
    using Error = orvel::sync_model::TrustedActivationAdminError;
    using World = orvel::test_support::activation_admin::TrustedActivationAdminFakeWorld;
    using Store = orvel::test_support::activation_admin::TrustedActivationAdminMemoryJournalStore;
    using Call = orvel::test_support::activation_admin::ActivationRunnerCall;
    using StoreCall = orvel::test_support::activation_admin::ActivationStoreCall;
    using Parts = ExecutorRollbackJournalParts;
    using Binding = ExecutorRollbackMountBinding;

    // A fixed start time keeps the clock tests exact to the millisecond, as nothing here reads the
    // real time.
    static constexpr std::int64_t startMs = 1'800'000'000'000;

    Plan plan = orvel::test_support::activation_admin::samplePlan();
    std::string planDigest = orvel::sync_model::validatedPlanDigest(plan);
    std::shared_ptr<World> world = std::make_shared<World>(plan);
    std::shared_ptr<Store> store = std::make_shared<Store>();
    // The executor reads this through its clock callback at the time of the call, so a test can
    // move time between two operations by changing the field.
    std::int64_t clockMs = startMs;
    // Counts the failpoint callbacks of the member executor. A rollback is expected to trigger
    // none, which expectRolledBack checks.
    std::size_t failpointCalls = 0;
    // Both callbacks capture this and read the fixture's fields. Tests that replace world and
    // store build their own Executor over the new pair, because this one was constructed with the
    // first pair.
    Executor executor{store, world, [this] { return clockMs; }, [this](auto) { ++failpointCalls; }};

    static std::string digestOf(char c) { return orvel::test_support::activation_admin::digestOf(c); }

    // The journal of the plan in `phase`, carrying the parts the world's
    // sample records give; the two failure phases carry a failure digest.
    Journal journalOf(Phase phase, Parts parts) const {
        // The parts build on each other: attached, for instance, gives the operation ID,
        // transition, admission and device but no mount. The phase is set independently of them,
        // so a test can also ask for a combination the executor must refuse, such as an active
        // journal without a mount.
        Journal journal;
        journal.planDigest = planDigest;
        journal.phase = phase;
        if (parts != Parts::planOnly) {
            journal.admissionOperationID = orvel::test_support::activation_admin::admissionOperationID(plan);
            journal.compatibilityTransition = world->transition;
        }
        if (parts == Parts::admitted || parts == Parts::attached || parts == Parts::mounted)
            journal.admission = world->nextAdmission;
        if (parts == Parts::attached || parts == Parts::mounted) journal.device = world->nextDevice;
        if (parts == Parts::mounted) journal.mount = world->nextLease;
        // Without this digest a rollback-required journal is refused as not matching its phase, as
        // the RetryWithoutFailureDigest row shows. The fixed value also lets a test see that a
        // later failure replaced it.
        if (phase == Phase::rollbackRequired || phase == Phase::poisoned) journal.failureDigest = digestOf('9');
        return journal;
    }

    // The phase each operation starts from.
    static Phase phaseFor(Action action) {
        switch (action) {
            case Action::deactivate: return Phase::active;
            case Action::retryRollbackRequired: return Phase::rollbackRequired;
            case Action::recoverPoisoned: return Phase::poisoned;
        }
        // Gives every path a return value. An enum object can hold a value outside its
        // enumerators, and running off the end of a non-void function is undefined behaviour.
        return Phase::active;
    }

    // A complete activation in the world, its receipt published, and the
    // journal in the operation's phase naming all of it.
    Journal seedMounted(Action action) {
        // The receipt, the journal's mount and the binding made by authorizationFor with
        // journalMount all come from the same nextLease, so they agree unless a test changes one
        // of them.
        world->seedFullActivation();
        store->activeReceipt = world->nextLease;
        store->journal = journalOf(phaseFor(action), Parts::mounted);
        // Returned by value, so the caller keeps a snapshot to compare with after the executor has
        // rewritten the stored journal.
        return *store->journal;
    }

    // Builds an authorization for the action at the present clockMs; a test that moves the clock
    // has to do so before calling this. With Binding::none the mount field stays as the sample
    // leaves it.
    Authorization authorizationFor(Action action, Binding binding) const {
        Authorization authorization =
            orvel::test_support::activation_admin::sampleRollbackAuthorization(plan, action, clockMs);
        // The digest is read from the world's lease record and not from the stored journal, so a
        // bound authorization can also be made for a journal that has no mount. The mount-less
        // refusal rows depend on this.
        if (binding == Binding::journalMount) authorization.mountIdentityDigest = world->nextLease.mountIdentityDigest;
        if (binding == Binding::otherMount) authorization.mountIdentityDigest = digestOf('1');
        return authorization;
    }

    // Maps the action to the executor method of the same meaning and lets its exceptions through.
    // The authorization is passed separately, so a test can hand an operation one that was written
    // for another action.
    void run(Action operation, const Authorization& authorization) {
        switch (operation) {
            case Action::deactivate: executor.deactivate(plan, authorization); return;
            case Action::retryRollbackRequired: executor.retryRollbackRequired(plan, authorization); return;
            case Action::recoverPoisoned: executor.recoverPoisoned(plan, authorization); return;
        }
    }

    // The operation's failure, or none when it succeeds.
    std::optional<Error> outcomeOf(Action operation, const Authorization& authorization) {
        // Turns a thrown Error into a value the test can compare. Other exception types are not
        // caught here, so they reach GoogleTest and fail the test.
        try {
            run(operation, authorization);
        } catch (const Error& error) {
            return error;
        }
        return std::nullopt;
    }

    std::string storeTrace() const {
        std::string trace;
        for (const auto call : store->calls) {
            // The separator goes before every name but the first, so the result has no space at
            // either end and can be compared with a literal such as "withExclusiveLock load
            // clearActiveReceipt persist".
            if (!trace.empty()) trace += ' ';
            trace += orvel::test_support::activation_admin::activationStoreCallName(call);
        }
        return trace;
    }

    // The resting state after a successful rollback.
    void expectRolledBack() const {
        // Only the plan digest is set, so the phase and the optional parts keep their defaults.
        // Any part still named after the rollback, or a failure digest left behind, makes the
        // comparison below fail.
        Journal planOnly;
        planOnly.planDigest = planDigest;
        // Guards the dereference in the next check. A failed ASSERT returns from this helper
        // alone; the calling test goes on.
        ASSERT_TRUE(store->journal.has_value());
        EXPECT_EQ(*store->journal, planOnly);
        EXPECT_FALSE(store->activeReceipt.has_value());
        EXPECT_TRUE(world->isEmpty());
        // The lock must have covered the whole rollback, the reads as well as the writes.
        EXPECT_EQ(store->callsOutsideLock, 0u);
        EXPECT_EQ(failpointCalls, 0u);
    }

    // Nothing written, nothing undone, the signature never asked.
    void expectUntouched(const std::optional<Journal>& journalBefore) const {
        // Comparing the journal is not enough, since rewriting the same content would go
        // unnoticed; the empty list of persisted journals rules that out too. Lease discovery is
        // deliberately not checked here, because the refresh may query the lease before it
        // refuses.
        EXPECT_EQ(store->journal, journalBefore);
        EXPECT_TRUE(store->persisted.empty());
        EXPECT_EQ(store->count(StoreCall::clearActiveReceipt), 0u);
        // A zero count shows that the refusal came before the signature check, so these refusals
        // cannot depend on what the signature check would have answered.
        EXPECT_EQ(world->count(Call::validateSignedRollbackAuthorization), 0u);
        for (const Call undo : {Call::unmountExact, Call::releaseProtectedLease, Call::detachExact,
                                Call::cancelProtectedAdmission})
            EXPECT_EQ(world->count(undo), 0u) << orvel::test_support::activation_admin::activationRunnerCallName(undo);
    }
};

// --- The journal each operation requires -------------------------------------

struct ExecutorRollbackRefusalCase {
    // One journal that an operation must refuse, with the exact error. The name becomes part of
    // the test's name, so it has to be unique in the table and made of letters, digits or
    // underscores.
    const char* name;
    TrustedActivationAdminRollbackTest::Action operation;
    // The stored journal, or none.
    std::function<std::optional<TrustedActivationAdminRollbackTest::Journal>(
        const TrustedActivationAdminRollbackTest&)>
        stored;
    // Holds the message as well as the kind of error, because several rows differ only in which
    // check they are expected to fail.
    orvel::sync_model::TrustedActivationAdminError expected;
};

// Covers refusals that depend on the journal alone; the authorization passed in is well formed,
// current and bound to the mount.
class TrustedActivationAdminRollbackRefusals : public TrustedActivationAdminRollbackTest,
                                               public ::testing::WithParamInterface<ExecutorRollbackRefusalCase> {};

TEST_P(TrustedActivationAdminRollbackRefusals, RefusesWithoutWritingOrActing) {
    const ExecutorRollbackRefusalCase& c = GetParam();
    // The world is filled even where no journal is stored, so that a wrongly started rollback
    // would find effects to undo and would show up in the call counts.
    world->seedFullActivation();
    store->activeReceipt = world->nextLease;
    // The row's function runs here because it needs this fixture: the plan digest and the world's
    // sample records do not exist when the table is built.
    store->journal = c.stored(*this);
    const std::optional<Journal> before = store->journal;

    const std::optional<Error> failure = outcomeOf(c.operation, authorizationFor(c.operation, Binding::journalMount));

    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, c.expected) << failure->what();
    expectUntouched(before);
    EXPECT_EQ(store->activeReceipt, world->nextLease);
    // Journal refusals come even before the refresh asks for a lease. This matters for rows
    // without a mount, where a valid journal would lead to that query.
    EXPECT_EQ(world->count(Call::discoverProtectedLease), 0u);
}

// Two kinds of refusal appear here. A missing journal, the wrong phase, another plan or mismatched
// records give invalidAdmission; a journal whose fields contradict its own phase, or a poisoned
// one that cannot be recovered, gives poisoned. The rows are grouped by operation.
INSTANTIATE_TEST_SUITE_P(
    Table, TrustedActivationAdminRollbackRefusals,
    ::testing::ValuesIn(std::vector<ExecutorRollbackRefusalCase>{
        {"DeactivateWithoutJournal", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](const auto&) { return std::optional<TrustedActivationAdminRollbackTest::Journal>(); },
         orvel::sync_model::TrustedActivationAdminError::invalidAdmission(
             "deactivation requires the exact active journal")},
        {"DeactivateAnotherPlan", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](const auto& t) {
             auto journal = t.journalOf(TrustedActivationAdminRollbackTest::Phase::active,
                                        TrustedActivationAdminRollbackTest::Parts::mounted);
             // Phase and parts are right and only the plan digest differs, yet the error is the
             // same as for no journal at all: the journal of another plan does not count as the
             // exact active journal.
             journal.planDigest = TrustedActivationAdminRollbackTest::digestOf('0');
             return std::optional(journal);
         },
         orvel::sync_model::TrustedActivationAdminError::invalidAdmission(
             "deactivation requires the exact active journal")},
        {"DeactivateRollbackRequired", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](const auto& t) {
             return std::optional(t.journalOf(TrustedActivationAdminRollbackTest::Phase::rollbackRequired,
                                              TrustedActivationAdminRollbackTest::Parts::mounted));
         },
         orvel::sync_model::TrustedActivationAdminError::invalidAdmission(
             "deactivation requires the exact active journal")},
        {"DeactivateActiveWithoutMount", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](const auto& t) {
             // An active journal has to name its mount. With attached parts the phase is right for
             // deactivation, so the refusal comes from the check of fields against phase and is
             // reported as poisoned.
             return std::optional(t.journalOf(TrustedActivationAdminRollbackTest::Phase::active,
                                              TrustedActivationAdminRollbackTest::Parts::attached));
         },
         orvel::sync_model::TrustedActivationAdminError::poisoned("activation journal fields do not match its phase")},
        {"DeactivateMountOfAnotherDevice", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](const auto& t) {
             auto journal = t.journalOf(TrustedActivationAdminRollbackTest::Phase::active,
                                        TrustedActivationAdminRollbackTest::Parts::mounted);
             // The mount is complete but names a different disk from the journal's device. The
             // presence of all parts is therefore not enough; the records have to agree with each
             // other.
             journal.mount->bsdWholeDisk = "/dev/loop8";
             return std::optional(journal);
         },
         orvel::sync_model::TrustedActivationAdminError::invalidAdmission("mount/lease receipt is mismatched")},
        {"RetryWithoutJournal", TrustedActivationAdminRollbackTest::Action::retryRollbackRequired,
         [](const auto&) { return std::optional<TrustedActivationAdminRollbackTest::Journal>(); },
         orvel::sync_model::TrustedActivationAdminError::invalidAdmission(
             "rollback retry requires rollback-required state")},
        {"RetryActive", TrustedActivationAdminRollbackTest::Action::retryRollbackRequired,
         [](const auto& t) {
             return std::optional(t.journalOf(TrustedActivationAdminRollbackTest::Phase::active,
                                              TrustedActivationAdminRollbackTest::Parts::mounted));
         },
         orvel::sync_model::TrustedActivationAdminError::invalidAdmission(
             "rollback retry requires rollback-required state")},
        {"RetryPoisoned", TrustedActivationAdminRollbackTest::Action::retryRollbackRequired,
         [](const auto& t) {
             return std::optional(t.journalOf(TrustedActivationAdminRollbackTest::Phase::poisoned,
                                              TrustedActivationAdminRollbackTest::Parts::mounted));
         },
         orvel::sync_model::TrustedActivationAdminError::invalidAdmission(
             "rollback retry requires rollback-required state")},
        {"RetryWithoutFailureDigest", TrustedActivationAdminRollbackTest::Action::retryRollbackRequired,
         [](const auto& t) {
             auto journal = t.journalOf(TrustedActivationAdminRollbackTest::Phase::rollbackRequired,
                                        TrustedActivationAdminRollbackTest::Parts::mounted);
             // Everything else fits a retry, so this isolates the rule that a rollback-required
             // journal must carry the digest of the failure that caused it.
             journal.failureDigest.reset();
             return std::optional(journal);
         },
         orvel::sync_model::TrustedActivationAdminError::poisoned("activation journal fields do not match its phase")},
        {"RetryAdmissionOfAnotherOperation", TrustedActivationAdminRollbackTest::Action::retryRollbackRequired,
         [](const auto& t) {
             auto journal = t.journalOf(TrustedActivationAdminRollbackTest::Phase::rollbackRequired,
                                        TrustedActivationAdminRollbackTest::Parts::admitted);
             // The admission itself is left as it was and only the operation ID changes, which is
             // enough to stop the retry before anything is withdrawn.
             journal.admissionOperationID = "activate-other";
             return std::optional(journal);
         },
         orvel::sync_model::TrustedActivationAdminError::invalidAdmission("rollback operation binding is mismatched")},
        {"RecoverWithoutJournal", TrustedActivationAdminRollbackTest::Action::recoverPoisoned,
         [](const auto&) { return std::optional<TrustedActivationAdminRollbackTest::Journal>(); },
         orvel::sync_model::TrustedActivationAdminError::invalidAdmission(
             "poison recovery requires the exact poisoned journal")},
        {"RecoverRollbackRequired", TrustedActivationAdminRollbackTest::Action::recoverPoisoned,
         [](const auto& t) {
             return std::optional(t.journalOf(TrustedActivationAdminRollbackTest::Phase::rollbackRequired,
                                              TrustedActivationAdminRollbackTest::Parts::mounted));
         },
         orvel::sync_model::TrustedActivationAdminError::invalidAdmission(
             "poison recovery requires the exact poisoned journal")},
        {"RecoverOperationOnly", TrustedActivationAdminRollbackTest::Action::recoverPoisoned,
         [](const auto& t) {
             // Poison recovery needs at least an attached device. This journal has only the
             // operation ID and transition, and the next row adds the admission; both fall short
             // and get the same error.
             return std::optional(t.journalOf(TrustedActivationAdminRollbackTest::Phase::poisoned,
                                              TrustedActivationAdminRollbackTest::Parts::operationOpened));
         },
         orvel::sync_model::TrustedActivationAdminError::poisoned(
             "poisoned journal is not a recoverable attached or leased tuple")},
        {"RecoverWithoutDevice", TrustedActivationAdminRollbackTest::Action::recoverPoisoned,
         [](const auto& t) {
             return std::optional(t.journalOf(TrustedActivationAdminRollbackTest::Phase::poisoned,
                                              TrustedActivationAdminRollbackTest::Parts::admitted));
         },
         orvel::sync_model::TrustedActivationAdminError::poisoned(
             "poisoned journal is not a recoverable attached or leased tuple")},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// A lock held elsewhere must stop the operation at its first step. The trace then holds the lock
// attempt alone, without a load, and the world has received no call, not even for the signature.
TEST_F(TrustedActivationAdminRollbackTest, BusyLockTouchesNothing) {
    const Journal journal = seedMounted(Action::deactivate);
    store->lockHeldElsewhere = true;

    const std::optional<Error> failure =
        outcomeOf(Action::deactivate, authorizationFor(Action::deactivate, Binding::journalMount));

    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, Error::lockUnavailable());
    EXPECT_EQ(storeTrace(), "withExclusiveLock");
    EXPECT_TRUE(world->calls.empty());
    EXPECT_EQ(store->journal, journal);
}

// --- The authorization's form, binding and clock ------------------------------

struct ExecutorRollbackAuthorizationCase {
    // One change to an otherwise acceptable authorization and whether it must still be accepted.
    // Keeping to a single change means a refusal can be traced to that field; StaleAndUnbound
    // combines several on purpose.
    const char* name;
    TrustedActivationAdminRollbackTest::Action operation;
    // Applied to a current authorization issued now for one minute.
    std::function<void(TrustedActivationAdminRollbackTest::Authorization&, std::int64_t nowMs)> change;
    bool accepted;
};

// The journal is complete and right for the operation in all of these cases, so the outcome
// depends on the authorization.
class TrustedActivationAdminRollbackAuthorizations
    : public TrustedActivationAdminRollbackTest,
      public ::testing::WithParamInterface<ExecutorRollbackAuthorizationCase> {};

TEST_P(TrustedActivationAdminRollbackAuthorizations, AcceptsOnlyCurrentWellFormedBoundAuthorizations) {
    const ExecutorRollbackAuthorizationCase& c = GetParam();
    const Journal journal = seedMounted(c.operation);
    Authorization authorization = authorizationFor(c.operation, Binding::journalMount);
    // The change comes after the mount binding has been set, so a row can also remove that
    // binding. The present clock is passed in so that the time limits can be written relative to
    // now.
    c.change(authorization, clockMs);

    const std::optional<Error> failure = outcomeOf(c.operation, authorization);

    if (c.accepted) {
        // The streamed text is evaluated only when the check fails, that is, when failure holds a
        // value. On success the optional is empty and is not dereferenced.
        EXPECT_FALSE(failure.has_value()) << failure->what();
        // An accepted authorization has its signature checked exactly once, while expectUntouched
        // requires zero checks for a refused one.
        EXPECT_EQ(world->count(Call::validateSignedRollbackAuthorization), 1u);
        expectRolledBack();
    } else {
        ASSERT_TRUE(failure.has_value());
        // All the faults of form, binding and clock share this one message, so the row's name is
        // what tells which rule was broken.
        EXPECT_EQ(*failure, Error::invalidAdmission("rollback authorization is malformed, stale, or mismatched"))
            << failure->what();
        expectUntouched(journal);
        EXPECT_EQ(store->activeReceipt, world->nextLease);
        // The lease in the world is counted directly, in addition to the undo calls, to show that
        // the effects themselves are still there.
        EXPECT_EQ(world->leases.size(), 1u);
    }
}

namespace {

// Makes a byte string of the given length for the signature rows, where the length is what counts.
// The rows use 63 and 65, one byte either side of the accepted 64.
orvel::platform::crypto::Bytes executorRollbackSignatureBytes(std::size_t count) {
    return orvel::platform::crypto::Bytes(count, 0x5a);
}

}  // namespace

// The time rows come in pairs around each limit: issuing at now passes and at now + 1 fails;
// expiry at now + 300000 passes and at now + 300001 fails. A key identifier of 128 characters
// passes while one of 129, an empty one or one with a colon fails. The digest of 64 uppercase
// letters has the right length, so it is refused for its case.
INSTANTIATE_TEST_SUITE_P(
    Table, TrustedActivationAdminRollbackAuthorizations,
    ::testing::ValuesIn(std::vector<ExecutorRollbackAuthorizationCase>{
        {"IssuedNow", TrustedActivationAdminRollbackTest::Action::deactivate, [](auto&, std::int64_t) {}, true},
        {"IssuedNowExpiringAtTheFurthest", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t now) { a.expiresAtMs = now + 300000; }, true},
        {"FullLifeEndingAtTheFurthest", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t now) {
             // The life is 299999 + 1 = 300000 ms, exactly the longest allowed. Together with the
             // LifeOf300001Ms row this fixes the limit as inclusive.
             a.issuedAtMs = now - 1;
             a.expiresAtMs = now + 299999;
         },
         true},
        {"IssuedInTheFuture", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t now) { a.issuedAtMs = now + 1; }, false},
        {"LifeOf300001Ms", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t now) {
             // The expiry at now + 300000 would pass by itself, as an earlier row shows. Issued
             // one millisecond ago, the authorization lives 300001 ms, so this row fails on its
             // total life alone.
             a.issuedAtMs = now - 1;
             a.expiresAtMs = now + 300000;
         },
         false},
        {"ExpiryBeyondNowPlus300000", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t now) { a.expiresAtMs = now + 300001; }, false},
        {"ExpiredAtNow", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t now) {
             // The life is just 1000 ms and the issue time is in the past, which leaves the expiry
             // as the one fault. An authorization is thus already expired at the very millisecond
             // it names.
             a.issuedAtMs = now - 1000;
             a.expiresAtMs = now;
         },
         false},
        {"Signature63Bytes", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t) {
             // In Base64, 63 bytes become 84 characters without padding, so this text is valid
             // Base64 and only its decoded length is wrong.
             a.authoritySignature = orvel::platform::encoding::base64Encode(executorRollbackSignatureBytes(63));
         },
         false},
        {"Signature65Bytes", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t) {
             // Both 64 and 65 bytes encode to 88 characters and differ in padding ("==" against
             // "="). Checking the length of the text would not catch this row; the decoded bytes
             // have to be counted.
             a.authoritySignature = orvel::platform::encoding::base64Encode(executorRollbackSignatureBytes(65));
         },
         false},
        {"SignatureNotBase64", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t) { a.authoritySignature = std::string(86, '*') + "=="; }, false},
        {"SignatureWithoutPadding", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t) { a.authoritySignature.resize(a.authoritySignature.size() - 2); }, false},
        {"DeactivationPresentedToPoisonRecovery", TrustedActivationAdminRollbackTest::Action::recoverPoisoned,
         [](auto& a, std::int64_t) { a.action = TrustedActivationAdminRollbackTest::Action::deactivate; }, false},
        {"PoisonRecoveryAccepted", TrustedActivationAdminRollbackTest::Action::recoverPoisoned,
         [](auto&, std::int64_t) {}, true},
        {"RetryPresentedToDeactivation", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t) { a.action = TrustedActivationAdminRollbackTest::Action::retryRollbackRequired; },
         false},
        {"RetryAccepted", TrustedActivationAdminRollbackTest::Action::retryRollbackRequired,
         [](auto&, std::int64_t) {}, true},
        {"AnotherActivation", TrustedActivationAdminRollbackTest::Action::retryRollbackRequired,
         [](auto& a, std::int64_t) { a.activationID = "another-activation"; }, false},
        {"AnotherPlanDigest", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t) { a.planDigest = TrustedActivationAdminRollbackTest::digestOf('0'); }, false},
        {"AnotherAuthoritySnapshot", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t) { a.authoritySnapshotDigest = TrustedActivationAdminRollbackTest::digestOf('0'); },
         false},
        {"SchemaVersion2", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t) { a.schemaVersion = 2; }, false},
        {"AnotherKind", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t) { a.kind = "quillbank-trusted-activation-authorization"; }, false},
        {"KeyIdentifierWithColon", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t) { a.authorityKeyID = "authority:key"; }, false},
        {"UppercaseAuthorizationDigest", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t) { a.authorizationDigest = std::string(64, 'A'); }, false},
        {"KeyIdentifierOf128Characters", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t) { a.authorityKeyID = std::string(127, 'k') + "-"; }, true},
        {"KeyIdentifierOf129Characters", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t) { a.authorityKeyID = std::string(129, 'k'); }, false},
        {"EmptyKeyIdentifier", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t) { a.authorityKeyID.clear(); }, false},
        // The form and the clock are judged before the mount binding.
        {"StaleAndUnbound", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t now) {
             // With the binding removed as well, a check of the mount first would answer "rollback
             // mount binding is mismatched". Getting the general message instead proves the order
             // of the two checks.
             a.expiresAtMs = now;
             a.issuedAtMs = now - 1000;
             a.mountIdentityDigest.reset();
         },
         false},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// --- The mount binding per action ---------------------------------------------

struct ExecutorRollbackMountBindingCase {
    // One pairing of a journal, with or without a mount, and an authorization bound to that mount,
    // to another or to none. An empty refusal text stands for success.
    const char* name;
    TrustedActivationAdminRollbackTest::Action operation;
    // When false, the journal stops at the attached parts and the world holds no lease. A lease
    // there would be recorded by the refresh and turn the journal into one with a mount.
    bool journalHasMount;
    TrustedActivationAdminRollbackTest::Binding binding;
    // Empty: the rollback succeeds.
    std::string refusal;
};

// The authorizations here are current and well formed, so what is judged is the binding by itself.
class TrustedActivationAdminRollbackMountBindings
    : public TrustedActivationAdminRollbackTest,
      public ::testing::WithParamInterface<ExecutorRollbackMountBindingCase> {};

TEST_P(TrustedActivationAdminRollbackMountBindings, HoldsTheAuthorizationToTheJournalsMount) {
    const ExecutorRollbackMountBindingCase& c = GetParam();
    Journal journal;
    // Both branches leave the seeded journal in the local variable, which expectUntouched needs
    // for the refusal rows.
    if (c.journalHasMount) {
        journal = seedMounted(c.operation);
    } else {
        // Attached and mounted but never leased: the refresh finds no lease.
        world->admissions = {world->nextAdmission};
        world->devices = {world->nextDevice};
        // The device is mounted although no lease was taken, so the successful mount-less rows
        // still have a real unmount to perform before expectRolledBack finds the world empty.
        world->mounts = {world->nextDevice};
        journal = journalOf(phaseFor(c.operation), Parts::attached);
        store->journal = journal;
    }

    const std::optional<Error> failure = outcomeOf(c.operation, authorizationFor(c.operation, c.binding));

    if (c.refusal.empty()) {
        EXPECT_FALSE(failure.has_value()) << failure->what();
        expectRolledBack();
    } else {
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(*failure, Error::invalidAdmission(c.refusal)) << failure->what();
        // For the mount-less rows this also shows that a refresh which finds no lease does not
        // write the journal.
        expectUntouched(journal);
    }
}

// The rule is symmetrical: a journal with a mount needs exactly that mount in the authorization,
// and a journal without one needs the field unset. The retry words its refusals differently from
// the other two operations, so the texts are given per row. Deactivation has no mount-less row
// because an active journal without a mount is refused earlier.
INSTANTIATE_TEST_SUITE_P(
    Table, TrustedActivationAdminRollbackMountBindings,
    ::testing::ValuesIn(std::vector<ExecutorRollbackMountBindingCase>{
        {"DeactivateUnbound", TrustedActivationAdminRollbackTest::Action::deactivate, true,
         TrustedActivationAdminRollbackTest::Binding::none, "rollback mount binding is mismatched"},
        {"DeactivateOtherMount", TrustedActivationAdminRollbackTest::Action::deactivate, true,
         TrustedActivationAdminRollbackTest::Binding::otherMount, "rollback mount binding is mismatched"},
        {"DeactivateBound", TrustedActivationAdminRollbackTest::Action::deactivate, true,
         TrustedActivationAdminRollbackTest::Binding::journalMount, ""},
        {"RecoverMountedUnbound", TrustedActivationAdminRollbackTest::Action::recoverPoisoned, true,
         TrustedActivationAdminRollbackTest::Binding::none, "rollback mount binding is mismatched"},
        {"RecoverMountedOtherMount", TrustedActivationAdminRollbackTest::Action::recoverPoisoned, true,
         TrustedActivationAdminRollbackTest::Binding::otherMount, "rollback mount binding is mismatched"},
        {"RecoverMountedBound", TrustedActivationAdminRollbackTest::Action::recoverPoisoned, true,
         TrustedActivationAdminRollbackTest::Binding::journalMount, ""},
        {"RecoverMountLessBound", TrustedActivationAdminRollbackTest::Action::recoverPoisoned, false,
         TrustedActivationAdminRollbackTest::Binding::journalMount, "rollback mount binding is mismatched"},
        {"RecoverMountLessUnbound", TrustedActivationAdminRollbackTest::Action::recoverPoisoned, false,
         TrustedActivationAdminRollbackTest::Binding::none, ""},
        {"RetryMountLessBound", TrustedActivationAdminRollbackTest::Action::retryRollbackRequired, false,
         TrustedActivationAdminRollbackTest::Binding::journalMount,
         "mount-less rollback retry cannot carry a mount binding"},
        {"RetryMountLessUnbound", TrustedActivationAdminRollbackTest::Action::retryRollbackRequired, false,
         TrustedActivationAdminRollbackTest::Binding::none, ""},
        {"RetryMountedUnbound", TrustedActivationAdminRollbackTest::Action::retryRollbackRequired, true,
         TrustedActivationAdminRollbackTest::Binding::none, "rollback retry mount binding is mismatched"},
        {"RetryMountedOtherMount", TrustedActivationAdminRollbackTest::Action::retryRollbackRequired, true,
         TrustedActivationAdminRollbackTest::Binding::otherMount, "rollback retry mount binding is mismatched"},
        {"RetryMountedBound", TrustedActivationAdminRollbackTest::Action::retryRollbackRequired, true,
         TrustedActivationAdminRollbackTest::Binding::journalMount, ""},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// --- The order of the rollback ------------------------------------------------

struct ExecutorRollbackOrderCase {
    // One starting state with the full sequences of calls expected on the world and on the store.
    // The traces are compared whole, so an extra query fails a row just as a missing undo does.
    const char* name;
    TrustedActivationAdminRollbackTest::Action operation;
    ExecutorRollbackJournalParts parts;
    // What the world holds besides what the journal names.
    std::function<void(TrustedActivationAdminRollbackTest::World&)> seed;
    TrustedActivationAdminRollbackTest::Binding binding;
    std::string runnerTrace;
    std::string storeTrace;
};

// Covers successful rollbacks that start from different amounts of journaled and actual state.
class TrustedActivationAdminRollbackOrder : public TrustedActivationAdminRollbackTest,
                                            public ::testing::WithParamInterface<ExecutorRollbackOrderCase> {};

TEST_P(TrustedActivationAdminRollbackOrder, UnmountsReleasesDetachesWithdrawsThenClearsAndRests) {
    const ExecutorRollbackOrderCase& c = GetParam();
    c.seed(*world);
    store->journal = journalOf(phaseFor(c.operation), c.parts);
    // The receipt is a copy of the lease, so it is published only in the row whose journal names a
    // mount. The rows without it still expect clearActiveReceipt, which must therefore cope with
    // there being no receipt.
    if (c.parts == Parts::mounted) store->activeReceipt = world->nextLease;

    // Uses run, not outcomeOf, since every row must succeed; an error thrown here fails the test.
    run(c.operation, authorizationFor(c.operation, c.binding));

    EXPECT_EQ(world->callTrace(), c.runnerTrace);
    EXPECT_EQ(storeTrace(), c.storeTrace);
    // The journal is written once, at the end, and not after each undo. Until then it keeps naming
    // all the effects, so a rollback that breaks off can be repeated from it.
    EXPECT_EQ(store->persistedPhases(), "verifiedReady");
    expectRolledBack();
}

// Each undo is followed by a query that confirms it: unmountExact by discoverExactMount,
// releaseProtectedLease by protectedLeaseIsAbsent, detachExact by discoverAttachedDevice and
// cancelProtectedAdmission by protectedAdmissionIsAbsent. The mount is also looked up before the
// unmount. The undos run from the mount inwards to the admission, and the store clears the receipt
// before it persists the final journal.
INSTANTIATE_TEST_SUITE_P(
    Table, TrustedActivationAdminRollbackOrder,
    ::testing::ValuesIn(std::vector<ExecutorRollbackOrderCase>{
        {"DeactivateEverything", TrustedActivationAdminRollbackTest::Action::deactivate,
         ExecutorRollbackJournalParts::mounted,
         [](auto& w) { w.seedFullActivation(); }, TrustedActivationAdminRollbackTest::Binding::journalMount,
         "validateSignedRollbackAuthorization discoverExactMount unmountExact discoverExactMount "
         "releaseProtectedLease protectedLeaseIsAbsent detachExact discoverAttachedDevice "
         "cancelProtectedAdmission protectedAdmissionIsAbsent",
         "withExclusiveLock load clearActiveReceipt persist"},
        {"RetryDiscoversAdmissionAndDevice", TrustedActivationAdminRollbackTest::Action::retryRollbackRequired,
         ExecutorRollbackJournalParts::operationOpened,
         [](auto& w) {
             // The journal names only the opened operation, while the world has an admission and a
             // mounted device. The retry must find both by query before undoing them; with no
             // lease recorded, no release appears in the trace.
             w.admissions = {w.nextAdmission};
             w.devices = {w.nextDevice};
             w.mounts = {w.nextDevice};
         },
         TrustedActivationAdminRollbackTest::Binding::none,
         "validateSignedRollbackAuthorization discoverProtectedAdmission discoverAttachedDevice discoverExactMount "
         "unmountExact discoverExactMount detachExact discoverAttachedDevice cancelProtectedAdmission "
         "protectedAdmissionIsAbsent",
         "withExclusiveLock load clearActiveReceipt persist"},
        {"RetryOfPlanOnlyJournalFindsNothing", TrustedActivationAdminRollbackTest::Action::retryRollbackRequired,
         ExecutorRollbackJournalParts::planOnly, [](auto&) {}, TrustedActivationAdminRollbackTest::Binding::none,
         "validateSignedRollbackAuthorization discoverAttachedDevice",
         "withExclusiveLock load clearActiveReceipt persist"},
        {"RecoverAttachedUnmountedDevice", TrustedActivationAdminRollbackTest::Action::recoverPoisoned,
         ExecutorRollbackJournalParts::attached,
         [](auto& w) {
             // The device is attached but not mounted, so the mount lookup finds nothing and
             // unmountExact is skipped. The lease query stands before the signature check because
             // the journal has a device and no mount, which is the state the refresh handles.
             w.admissions = {w.nextAdmission};
             w.devices = {w.nextDevice};
         },
         TrustedActivationAdminRollbackTest::Binding::none,
         "discoverProtectedLease validateSignedRollbackAuthorization discoverExactMount detachExact "
         "discoverAttachedDevice cancelProtectedAdmission protectedAdmissionIsAbsent",
         "withExclusiveLock load clearActiveReceipt persist"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// --- The refresh that records a lease still held ------------------------------

class TrustedActivationAdminRollbackRefresh
    : public TrustedActivationAdminRollbackTest,
      public ::testing::WithParamInterface<TrustedActivationAdminRollbackTest::Action> {};

// The first call is expected to fail and yet to make progress: it writes the found lease into the
// journal and then refuses the authorization, which does not name that mount. A second call with
// the right binding completes the rollback.
TEST_P(TrustedActivationAdminRollbackRefresh, RecordsTheFoundLeaseBeforeJudgingTheAuthorization) {
    const Action operation = GetParam();
    world->seedFullActivation();
    // The world holds a lease that this journal does not mention, as the attached parts stop short
    // of the mount.
    const Journal mountLess = journalOf(phaseFor(operation), Parts::attached);
    store->journal = mountLess;

    // Written for the journal as it was: no mount binding.
    const std::optional<Error> failure = outcomeOf(operation, authorizationFor(operation, Binding::none));

    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, Error::invalidAdmission(operation == Action::retryRollbackRequired
                                                    ? "rollback retry mount binding is mismatched"
                                                    : "rollback mount binding is mismatched"))
        << failure->what();
    // Only the mount is added; the phase and the failure digest must stay as they were, so the
    // same operation is still permitted the next time.
    Journal refreshed = mountLess;
    refreshed.mount = world->nextLease;
    // Exactly one write, and an ASSERT because the next line reads the first element of the list.
    ASSERT_EQ(store->persisted.size(), 1u);
    EXPECT_EQ(store->persisted.front(), refreshed);
    EXPECT_EQ(store->journal, refreshed);
    // The binding is refused before the signature is looked at, even though the journal has
    // already been updated by then.
    EXPECT_EQ(world->count(Call::validateSignedRollbackAuthorization), 0u);
    EXPECT_EQ(world->leases.size(), 1u);

    // Naming the recorded lease, the same operation now withdraws all of it.
    world->calls.clear();
    run(operation, authorizationFor(operation, Binding::journalMount));
    // The journal now has its mount, so the second run skips the discovery. The call list was
    // emptied just before, which makes these counts belong to this run.
    EXPECT_EQ(world->count(Call::discoverProtectedLease), 0u);
    EXPECT_EQ(world->count(Call::releaseProtectedLease), 1u);
    expectRolledBack();
}

// Deactivation is left out because it requires a journal that already names its mount and so has
// no lease to find.
INSTANTIATE_TEST_SUITE_P(Operations, TrustedActivationAdminRollbackRefresh,
                         ::testing::Values(TrustedActivationAdminRollbackTest::Action::retryRollbackRequired,
                                           TrustedActivationAdminRollbackTest::Action::recoverPoisoned),
                         [](const auto& info) {
                             return info.param == TrustedActivationAdminRollbackTest::Action::recoverPoisoned
                                        ? std::string("RecoverPoisoned")
                                        : std::string("RetryRollbackRequired");
                         });

// If the lease does not match, cannot be queried or cannot be recorded, the retry must stop with
// that very error and leave the mount-less journal as it was.
TEST_F(TrustedActivationAdminRollbackTest, RefreshFailuresWriteNothing) {
    struct Row {
        const char* name;
        // Applied to a freshly seeded pair, either changing the lease found or making one call
        // fail.
        std::function<void(World&, Store&)> arrange;
        Error expected;
    };
    // The first two rows change the lease so that it no longer fits the plan or the journal; the
    // others make a call fail. The errors must come through unchanged and not as a rollback
    // failure, since no undo has begun.
    const std::vector<Row> rows{
        {"LeaseOfAnotherMountPoint",
         [](World& w, Store&) { w.leases.front().mountPoint = "/Volumes/Quillbank2"; },
         Error::invalidAdmission("mount/lease receipt is mismatched")},
        {"LeaseOfAnotherAdmission", [](World& w, Store&) { w.leases.front().admissionID = "another-admission"; },
         Error::invalidAdmission("mount/lease receipt is mismatched")},
        {"DiscoveryFails",
         [](World& w, Store&) { w.fail(Call::discoverProtectedLease, Error::commandFailed("lease query failed")); },
         Error::commandFailed("lease query failed")},
        {"ControlUnavailable",
         [](World& w, Store&) { w.fail(Call::discoverProtectedLease, Error::executorDisabled()); },
         Error::executorDisabled()},
        {"RecordingTheLeaseFails",
         [](World&, Store& s) { s.fail(StoreCall::persist, Error::commandFailed("disk full")); },
         Error::commandFailed("disk full")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The fixture's own members are replaced, not shadowed by locals, because journalOf,
        // authorizationFor and expectUntouched read them. Each row thus starts without the calls
        // and failures of the row before.
        world = std::make_shared<World>(plan);
        store = std::make_shared<Store>();
        Executor fresh{store, world, [this] { return clockMs; }, [](auto) {}};
        world->seedFullActivation();
        // Must follow the seeding, as two rows edit leases.front(), which requires the list to
        // hold a lease.
        row.arrange(*world, *store);
        const Journal mountLess = journalOf(Phase::rollbackRequired, Parts::attached);
        store->journal = mountLess;
        try {
            // The binding already names the world's lease, so the authorization would not be the
            // reason for a refusal if the refresh succeeded.
            fresh.retryRollbackRequired(plan, authorizationFor(Action::retryRollbackRequired, Binding::journalMount));
            // Reached only when nothing was thrown; without it a retry that wrongly succeeds would
            // pass this part unnoticed.
            ADD_FAILURE() << "retry succeeded";
        } catch (const Error& error) {
            EXPECT_EQ(error, row.expected) << error.what();
        }
        expectUntouched(mountLess);
    }
}

// --- Undos that do not take, then the retry -----------------------------------

struct ExecutorRollbackStickyUndoCase {
    // The undo that is made ineffective and the message of the failure its confirming query should
    // produce. The call itself reports no error, so the follow-up query is what reveals that the
    // effect is still there.
    TrustedActivationAdminRollbackTest::Call undo;
    const char* remains;
};

// Crosses every operation with every undo, as the result must be the same whichever phase the
// rollback started in.
class TrustedActivationAdminRollbackStickyUndo
    : public TrustedActivationAdminRollbackTest,
      public ::testing::WithParamInterface<
          std::tuple<TrustedActivationAdminRollbackTest::Action, ExecutorRollbackStickyUndoCase>> {};

TEST_P(TrustedActivationAdminRollbackStickyUndo, LeavesRollbackRequiredNamingEveryEffectUntilARetryClearsIt) {
    const auto& [operation, sticky] = GetParam();
    const Journal started = seedMounted(operation);
    // Set after the seeding and before the run, so just the chosen undo has no effect while the
    // others work normally.
    world->makeUndoNotTake(sticky.undo);

    const std::optional<Error> failure = outcomeOf(operation, authorizationFor(operation, Binding::journalMount));

    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, Error::rollbackFailed("partial activation rollback failed")) << failure->what();
    // For deactivation and recovery both the phase and the digest change. For the retry the phase
    // is already rollbackRequired, so the new digest in place of the seeded one is the visible
    // difference.
    Journal marked = started;
    marked.phase = Phase::rollbackRequired;
    marked.failureDigest = Executor::failureDigest(Error::commandFailed(sticky.remains));
    // One write means that the failure was recorded once and that the final plan-only journal was
    // not written before it.
    ASSERT_EQ(store->persisted.size(), 1u);
    EXPECT_EQ(store->journal, marked);
    EXPECT_EQ(store->activeReceipt, world->nextLease);
    // At least the stuck effect is left in the world. How many others remain depends on the step:
    // a stuck unmount stops the rollback at its start, a stuck cancellation at its last undo.
    EXPECT_FALSE(world->isEmpty());

    // Later, with the undo taking again, a fresh authorization for the retry
    // repeats the whole rollback over the journal that names everything.
    world->makeUndoTake(sticky.undo);
    // One hour is well past the longest life of an authorization, 300000 ms, so the first one
    // could not be used again. The new one takes its times from the moved clock.
    clockMs += 3'600'000;
    store->persisted.clear();
    // Whichever operation failed, the way out is the retry, because the journal is now in the
    // rollback-required phase. Steps that had already succeeded must be accepted as done when they
    // are repeated.
    executor.retryRollbackRequired(plan, authorizationFor(Action::retryRollbackRequired, Binding::journalMount));
    EXPECT_EQ(store->persistedPhases(), "verifiedReady");
    expectRolledBack();
}

// Combine forms all pairs, three operations by four undos, hence twelve tests. Each message
// belongs to the query that follows its undo.
INSTANTIATE_TEST_SUITE_P(
    Table, TrustedActivationAdminRollbackStickyUndo,
    ::testing::Combine(::testing::Values(TrustedActivationAdminRollbackTest::Action::deactivate,
                                         TrustedActivationAdminRollbackTest::Action::retryRollbackRequired,
                                         TrustedActivationAdminRollbackTest::Action::recoverPoisoned),
                       ::testing::Values(
                           ExecutorRollbackStickyUndoCase{TrustedActivationAdminRollbackTest::Call::unmountExact,
                                                  "exact mount remains present"},
                           ExecutorRollbackStickyUndoCase{
                               TrustedActivationAdminRollbackTest::Call::releaseProtectedLease,
                               "protected lease remains present"},
                           ExecutorRollbackStickyUndoCase{TrustedActivationAdminRollbackTest::Call::detachExact,
                                                  "attached device remains present"},
                           ExecutorRollbackStickyUndoCase{
                               TrustedActivationAdminRollbackTest::Call::cancelProtectedAdmission,
                               "protected admission remains present"})),
    [](const auto& info) {
        // Joins the operation and the undo with an underscore, so that no two of the twelve names
        // are the same; GoogleTest requires unique names within a suite.
        const auto operation = std::get<0>(info.param);
        const auto undo = std::get<1>(info.param).undo;
        const char* prefix = operation == TrustedActivationAdminRollbackTest::Action::deactivate ? "Deactivate_"
                             : operation == TrustedActivationAdminRollbackTest::Action::recoverPoisoned
                                 ? "RecoverPoisoned_"
                                 : "RetryRollbackRequired_";
        return std::string(prefix) +
               std::string(orvel::test_support::activation_admin::activationRunnerCallName(undo));
    });

// --- Other failures inside and before the rollback ----------------------------

TEST_F(TrustedActivationAdminRollbackTest, FailuresDuringTheRollbackLeaveRollbackRequired) {
    struct Row {
        const char* name;
        std::function<void(World&, Store&)> arrange;
        // The failure whose digest the journal records.
        Error recorded;
        // True only where the failure comes after clearActiveReceipt, which is the case for the
        // final journal write.
        bool receiptCleared;
    };
    // The rows fail at different depths: an undo, the receipt, the final write, the loss of
    // control and a confirming query. In PlanOnlyJournalNotWritten the persist failure is limited
    // to 1, so the final write fails and the marking write after it goes through.
    const std::vector<Row> rows{
        {"DetachRefused",
         [](World& w, Store&) { w.fail(Call::detachExact, Error::commandFailed("detach refused")); },
         Error::commandFailed("detach refused"), false},
        {"ReceiptNotCleared",
         [](World&, Store& s) { s.fail(StoreCall::clearActiveReceipt, Error::commandFailed("receipt busy")); },
         Error::commandFailed("receipt busy"), false},
        {"PlanOnlyJournalNotWritten",
         [](World&, Store& s) { s.fail(StoreCall::persist, Error::commandFailed("disk full"), 1); },
         Error::commandFailed("disk full"), true},
        // Effects may already be withdrawn when the control goes away, so the
        // journal can no longer claim an active volume.
        {"ControlUnavailableWhileWithdrawing",
         [](World& w, Store&) { w.fail(Call::cancelProtectedAdmission, Error::executorDisabled()); },
         Error::executorDisabled(), false},
        {"AdmissionQueryFails",
         [](World& w, Store&) {
             // The cancellation itself succeeds here and only the query after it fails. An undo
             // that cannot be confirmed counts as failed, so the admission stays named in the
             // journal.
             w.fail(Call::protectedAdmissionIsAbsent, Error::commandFailed("admission query failed"));
         },
         Error::commandFailed("admission query failed"), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        world = std::make_shared<World>(plan);
        store = std::make_shared<Store>();
        Executor fresh{store, world, [this] { return clockMs; }, [](auto) {}};
        const Journal started = seedMounted(Action::deactivate);
        // Failures are injected after the seeding, which fills the same world and store that the
        // local executor uses.
        row.arrange(*world, *store);
        try {
            fresh.deactivate(plan, authorizationFor(Action::deactivate, Binding::journalMount));
            ADD_FAILURE() << "deactivation succeeded";
        } catch (const Error& error) {
            // Even executorDisabled is replaced by the rollback error at this stage, whereas the
            // same error from the signature check is passed through unchanged.
            EXPECT_EQ(error, Error::rollbackFailed("partial activation rollback failed")) << error.what();
        }
        Journal marked = started;
        marked.phase = Phase::rollbackRequired;
        // Computed with the executor's own function, so the test ties the journal to the cause
        // without repeating how the digest is formed.
        marked.failureDigest = Executor::failureDigest(row.recorded);
        EXPECT_EQ(store->journal, marked);
        // The receipt is present exactly when the row says it was not cleared. Marking the journal
        // does not publish it again.
        EXPECT_EQ(store->activeReceipt.has_value(), !row.receiptCleared);
    }
}

// Two failures in a row: the detach fails, and then so does the write that should record it. The
// store's error is the one returned, in place of the general rollback error.
TEST_F(TrustedActivationAdminRollbackTest, AFailedMarkingWriteReturnsTheStoresFailure) {
    const Journal started = seedMounted(Action::deactivate);
    world->fail(Call::detachExact, Error::commandFailed("detach refused"));
    store->fail(StoreCall::persist, Error::commandFailed("disk full"));

    const std::optional<Error> failure =
        outcomeOf(Action::deactivate, authorizationFor(Action::deactivate, Binding::journalMount));

    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, Error::commandFailed("disk full")) << failure->what();
    // The marking write did not land, so the stored journal is still the active one from before,
    // with all its parts.
    EXPECT_EQ(store->journal, started);
    EXPECT_EQ(store->activeReceipt, world->nextLease);
    // The rollback stops at the first failed undo: the cancellation comes after the detach and
    // must not be tried.
    EXPECT_EQ(world->count(Call::cancelProtectedAdmission), 0u);
}

// A device found by query is checked against the plan before it is touched. One that fails the
// check stays attached, and the admission behind it is not withdrawn either.
TEST_F(TrustedActivationAdminRollbackTest, DiscoveredDeviceOfAnotherCartridgeIsNotDetached) {
    world->admissions = {world->nextAdmission};
    // Changed before it is copied into devices, so the world reports the altered device when the
    // retry asks for it.
    world->nextDevice.cartridgeBindingDigest = digestOf('0');
    world->devices = {world->nextDevice};
    // The journal has no device, which forces the retry to discover one; the check under test
    // applies to that discovered record.
    const Journal started = journalOf(Phase::rollbackRequired, Parts::operationOpened);
    store->journal = started;
    std::optional<Error> deviceFailure;
    try {
        // Runs the same validation directly to obtain the expected error, so the test does not
        // have to repeat its text.
        orvel::sync_model::validateAttachedDevice(world->nextDevice, plan);
    } catch (const Error& error) {
        deviceFailure = error;
    }
    // If the altered device passed the check, deviceFailure would be empty and the dereference
    // below invalid; the ASSERT ends the test first.
    ASSERT_TRUE(deviceFailure.has_value()) << "the altered device must fail its check";

    const std::optional<Error> failure =
        outcomeOf(Action::retryRollbackRequired, authorizationFor(Action::retryRollbackRequired, Binding::none));

    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, Error::rollbackFailed("partial activation rollback failed"));
    Journal marked = started;
    // Only the digest changes, as the phase was already rollbackRequired. The discovered admission
    // and device are not written into the journal, so a later retry has to find them again.
    marked.failureDigest = Executor::failureDigest(*deviceFailure);
    EXPECT_EQ(store->journal, marked);
    EXPECT_EQ(world->count(Call::detachExact), 0u);
    EXPECT_EQ(world->count(Call::cancelProtectedAdmission), 0u);
    // Confirms on the world itself that the device is still attached.
    EXPECT_EQ(world->devices.size(), 1u);
}

// Before the first undo a failure means that nothing has changed, so the journal must not be
// marked and the caller gets the original error.
TEST_F(TrustedActivationAdminRollbackTest, FailuresBeforeTheRollbackPassThroughAndWriteNothing) {
    struct Row {
        const char* name;
        std::function<void(World&, Store&)> arrange;
        Error expected;
    };
    // One row fails at the signature, the last check before the undos, and the other at the load,
    // before any journal is known.
    const std::vector<Row> rows{
        {"SignatureRefused",
         [](World& w, Store&) { w.fail(Call::validateSignedRollbackAuthorization, Error::executorDisabled()); },
         Error::executorDisabled()},
        {"JournalUnreadable",
         [](World&, Store& s) { s.fail(StoreCall::load, Error::poisoned("journal bytes are not canonical")); },
         Error::poisoned("journal bytes are not canonical")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        world = std::make_shared<World>(plan);
        store = std::make_shared<Store>();
        Executor fresh{store, world, [this] { return clockMs; }, [](auto) {}};
        // Seeded after the members are replaced, so the snapshot and the state examined below
        // belong to this row's world and store.
        const Journal started = seedMounted(Action::deactivate);
        row.arrange(*world, *store);
        try {
            fresh.deactivate(plan, authorizationFor(Action::deactivate, Binding::journalMount));
            ADD_FAILURE() << "deactivation succeeded";
        } catch (const Error& error) {
            EXPECT_EQ(error, row.expected) << error.what();
        }
        // The journal is read from the store's field and not through load, so the comparison also
        // works in the row where load fails.
        EXPECT_EQ(store->journal, started);
        EXPECT_TRUE(store->persisted.empty());
        EXPECT_EQ(store->activeReceipt, world->nextLease);
        // Together with the receipt above, this shows that the activation is still complete on
        // both sides and that the same deactivation could be tried again.
        EXPECT_FALSE(world->isEmpty());
    }
}

}  // namespace
