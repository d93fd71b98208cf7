/*
 * Runs whole activations and breaks them at chosen places: at the executor's failpoints, in the
 * runner, or inside the file store's publication of a record. After each break the tests compare
 * three things that have to agree, namely the journal, the published receipt and the effects held
 * in the fake world. Publication of the receipt is the turning point: before it a failed
 * activation is undone to a plan-only journal or marked rollbackRequired, and after it the
 * activation is completed. Hooks and store faults live in the fixture and are read at call time,
 * so a test arms them after building the executor and disarms them before a retry.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminExecutor.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationFileJournalStore.hpp"
#include "TestSupport/TrustedActivationAdminFakeWorld.hpp"
#include "TestSupport/TrustedActivationAdminFixtures.hpp"
#include "TestSupport/TrustedActivationAdminMemoryJournalStore.hpp"

namespace orvel::sync_model::activation_executor_activation_tests {

class TrustedActivationAdminExecutorActivationTest : public ::testing::Test {
protected:
    using Executor = TrustedActivationAdminExecutor;
    using Error = TrustedActivationAdminError;
    using Point = TrustedActivationAdminFailpoint;
    using Phase = TrustedActivationAdminPhase;
    using Journal = TrustedActivationAdminJournal;
    using Receipt = TrustedActivationMountReceipt;
    using Call = test_support::activation_admin::ActivationRunnerCall;
    using World = test_support::activation_admin::TrustedActivationAdminFakeWorld;
    using MemoryStore = test_support::activation_admin::TrustedActivationAdminMemoryJournalStore;
    using StoreCall = test_support::activation_admin::ActivationStoreCall;
    using FileStore = TrustedActivationFileJournalStore;
    using Step = TrustedActivationStateStep;
    using Fault = TrustedActivationStateFault;

    static constexpr std::int64_t nowMs = 1'800'000'000'000;

    // What the world holds: one admission, device, mount and lease at most.
    struct Effects {
        // No defaults, unlike the struct of the same name in the split tests: each use spells out
        // all four flags.
        bool admission;
        bool device;
        bool mounted;
        bool lease;
    };
    static constexpr Effects noEffects{false, false, false, false};
    static constexpr Effects allEffects{true, true, true, true};

    // Where an activation stands at each crash point, and how it settles.
    struct PointRow {
        Point point;
        Phase journalPhase;      // the last journal persisted before the point
        Effects effects;         // what the world holds at the point
        bool receiptPublished;   // whether the active receipt is published
        bool settlesActive;      // the reconciliation completes it (else undoes it)
    };

    // The journal can lag behind the world. At afterAdmissionReturn it still says admitting
    // although the admission exists, and at afterLeaseAcquire it says mounted although the lease
    // is held. A settlement that trusted the journal alone would leave those effects behind.
    static std::vector<PointRow> pointTable() {
        const Effects admitted{true, false, false, false};
        const Effects attached{true, true, false, false};
        const Effects mounted{true, true, true, false};
        return {
            {Point::beforeAdmission, Phase::verifiedReady, noEffects, false, false},
            {Point::afterAdmissionReturn, Phase::admitting, admitted, false, false},
            {Point::afterAdmission, Phase::admissionAccepted, admitted, false, false},
            {Point::afterAttach, Phase::attached, attached, false, false},
            {Point::beforeMount, Phase::mounting, attached, false, false},
            {Point::afterMount, Phase::mounted, mounted, false, false},
            {Point::afterLeaseAcquire, Phase::mounted, allEffects, false, false},
            {Point::afterJournaledLease, Phase::leaseAcquired, allEffects, false, false},
            {Point::afterActiveReceiptBeforeActiveJournal, Phase::leaseAcquired, allEffects, true, true},
            {Point::afterActiveJournal, Phase::active, allEffects, true, true},
        };
    }

    void SetUp() override {
        // Listed parent first, because mkdir creates one level at a time. The activation-admin
        // directory below them is not made here: tests delete it between rounds, and preparing the
        // file store brings it back.
        for (const char* ancestor : {"Library", "Library/Application Support", "Library/Application Support/Quillbank",
                                     "Library/Application Support/Quillbank/Trusted"}) {
            ASSERT_EQ(::mkdir((tree.root() / ancestor).c_str(), 0755), 0);
        }
    }

    // --- collaborators -----------------------------------------------------

    std::unique_ptr<Executor> executorOver(std::shared_ptr<TrustedActivationAdminJournalStore> store) {
        // Takes the world as it is at this call, so a test has to replace world before it asks for
        // an executor. The hook goes through this instead and sees later arming and disarming.
        return std::make_unique<Executor>(std::move(store), world, [] { return nowMs; }, [this](Point point) {
            // Recorded before the hook may throw, so the list includes the point at which the
            // activation was broken.
            passedPoints.push_back(point);
            // Rethrowing the stored pointer keeps the dynamic type, which lets a hook raise a
            // std::runtime_error as well as the executor's own errors.
            if (hookPoint == point) std::rethrow_exception(hookError);
        });
    }

    // The hook stays armed after it fires and throws again whenever the point is passed, until
    // disarmHook is called.
    void armHook(Point point, std::exception_ptr error) {
        hookPoint = point;
        hookError = std::move(error);
    }
    // Clearing the point is enough; the stored error is not looked at without one.
    void disarmHook() { hookPoint.reset(); }

    // The file store in the temporary system root, owned by the test's user;
    // a store fault fires once, at the given step of the `occurrence`-th
    // publication of `name`.
    std::shared_ptr<FileStore> fileStore() {
        FileStore::Configuration configuration;
        configuration.systemRoot = tree.root();
        configuration.requiredOwnerUID = ::getuid();
        configuration.requiredGroupGID = ::getgid();
        // The process never dies here, so the page cache is as good as the disk.
        configuration.durabilityBarrier =
            trusted_durability::TrustedDurabilityBarrier([](int) { return 0; }, [](int) { return 0; });
        // The fault is read through this on each step, so it can be set after the store has been
        // prepared and then affects just the writes that follow.
        configuration.faults = [this](Step step, const std::string& name) {
            if (!storeFault || storeFault->fired || name != storeFault->name) return Fault::none;
            // The rename step comes before the directory sync of the same publication, so counting
            // it here gives both steps the right number. With occurrence 3 and directorySync, the
            // third rename raises the count to 3 and passes, and the sync that follows is the one
            // that fails.
            if (step == Step::rename) ++storeFault->publications;
            if (step != storeFault->step || storeFault->publications != storeFault->occurrence) return Fault::none;
            // Set before the fault is returned, because the same call may write again while it
            // settles, and those writes have to go through.
            storeFault->fired = true;
            return storeFault->fault;
        };
        return FileStore::prepare(std::move(configuration), clock);
    }

    std::vector<std::string> stateDirectoryNames() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(
                 tree.root() / "Library/Application Support/Quillbank/Trusted/activation-admin")) {
            names.push_back(entry.path().filename().string());
        }
        // Directory iteration has no defined order, so the names are sorted to keep results and
        // messages stable.
        std::sort(names.begin(), names.end());
        return names;
    }

    // --- observations ------------------------------------------------------

    struct Stored {
        std::optional<Journal> journal;
        std::optional<Receipt> receipt;
    };
    Stored stored(TrustedActivationAdminJournalStore& store) const {
        Stored result;
        // Both records are read under one hold of the lock, as a pair. The memory store counts
        // calls made outside its lock, and a test expects that count to be zero.
        store.withExclusiveLock([&] {
            result.journal = store.load();
            // The receipt is asked for by the fixture's plan digest, so this helper serves the
            // fixture's plan and no other.
            result.receipt = store.loadActiveReceipt(planDigest);
        });
        return result;
    }

    // Sizes are compared exactly, so a second admission or lease left by a retry fails just as an
    // absent one does.
    void expectEffects(const Effects& effects, const std::string& where) const {
        EXPECT_EQ(world->admissions.size(), effects.admission ? 1u : 0u) << where;
        EXPECT_EQ(world->devices.size(), effects.device ? 1u : 0u) << where;
        EXPECT_EQ(world->mounts.size(), effects.mounted ? 1u : 0u) << where;
        EXPECT_EQ(world->leases.size(), effects.lease ? 1u : 0u) << where;
    }

    // The digest is the one field set. Everything else keeps the journal's defaults, which is what
    // plan-only means in these tests.
    Journal planOnlyJournal() const {
        Journal journal;
        journal.planDigest = planDigest;
        return journal;
    }

    // The journal activation has written when it reaches `phase`.
    Journal journalAt(Phase phase) const {
        // Parts accumulate with the phases and each early return cuts the list off. An attaching
        // journal has the admission but no device yet, and a mounted one still lacks the mount
        // receipt, which first appears at leaseAcquired. For a marked journal, tests ask for the
        // phase reached and then overwrite the phase.
        Journal journal = planOnlyJournal();
        journal.phase = phase;
        if (phase == Phase::verifiedReady) return journal;
        // Derived from the plan alone, so a second attempt at the same plan uses the same ID. It
        // is 57 characters long: 9 for the prefix and 48 from the digest.
        journal.admissionOperationID = "activate-" + planDigest.substr(0, 48);
        journal.compatibilityTransition = world->transition;
        if (phase == Phase::admitting) return journal;
        journal.admission = world->nextAdmission;
        if (phase == Phase::admissionAccepted || phase == Phase::attaching) return journal;
        journal.device = world->nextDevice;
        if (phase == Phase::attached || phase == Phase::mounting || phase == Phase::mounted) return journal;
        journal.mount = world->nextLease;
        return journal;
    }

    // Nothing of the plan is left: a plan-only journal (or none, when the
    // first one was never written), no receipt, an empty world.
    void expectSettledReady(TrustedActivationAdminJournalStore& store, const std::string& where,
                            bool journalMayBeAbsent = false) const {
        const auto now = stored(store);
        // The flag excuses an absent journal and nothing more: a journal that is present must
        // still equal the plan-only one.
        if (!(journalMayBeAbsent && !now.journal)) {
            EXPECT_EQ(now.journal, std::optional<Journal>(planOnlyJournal())) << where;
        }
        EXPECT_FALSE(now.receipt.has_value()) << where;
        EXPECT_TRUE(world->isEmpty()) << where;
    }

    // One complete activation: an `active` journal, its receipt published,
    // and exactly one of each effect in the world.
    void expectSettledActive(TrustedActivationAdminJournalStore& store, const std::string& where) const {
        // The receipt is compared with the world's current nextLease, so the journal, the
        // published record and the runner have to agree on one lease.
        const auto now = stored(store);
        EXPECT_EQ(now.journal, std::optional<Journal>(journalAt(Phase::active))) << where;
        EXPECT_EQ(now.receipt, std::optional<Receipt>(world->nextLease)) << where;
        expectEffects(allEffects, where);
    }

    static void expectActivationError(const std::function<void()>& operation, const Error& expected,
                                      const std::string& where) {
        // Catches the executor's own error type and compares it whole. An exception of another
        // type escapes, so a foreign failure that activate did not convert fails the test.
        try {
            operation();
            ADD_FAILURE() << where << ": no error, expected: " << expected.what();
        } catch (const Error& error) {
            EXPECT_EQ(error, expected) << where << ": " << error.what();
        }
    }

    test_support::TempTree tree;
    // The file store's clock, separate from the fixed time that the executor reads.
    std::shared_ptr<platform::system::ManualClock> clock = std::make_shared<platform::system::ManualClock>();
    TrustedActivationAdminPlan plan = test_support::activation_admin::samplePlan();
    // Depends on plan being declared above it, as the world below does.
    std::string planDigest = validatedPlanDigest(plan);
    std::shared_ptr<World> world = std::make_shared<World>(plan);

    // Shared by all executors built from this fixture and never reset by them, so a test that
    // checks it clears it first or relies on nothing having passed.
    std::vector<Point> passedPoints;
    std::optional<Point> hookPoint;
    std::exception_ptr hookError;

    struct StoreFault {
        // The record's file name, for example "journal.json". Publications of other files neither
        // count nor trigger the fault.
        std::string name;
        // Counted from 1 and compared with publications, which starts at 0 and goes up at each
        // rename of this file.
        int occurrence;
        Step step;
        Fault fault = Fault::fail;
        int publications = 0;
        // Also lets a test prove that the fault was reached, so a row cannot pass by never
        // failing.
        bool fired = false;
    };
    std::optional<StoreFault> storeFault;
};

// The undisturbed run that the failure tests lean on: it fixes the order of journals, store
// writes, failpoints and runner calls, then repeats the activation to show that nothing is done
// twice.
TEST_F(TrustedActivationAdminExecutorActivationTest,
       ActivationWritesNineJournalsPublishesBeforeTheLastPassesTenPointsAndIsThenOnlyConfirmed) {
    const auto store = std::make_shared<MemoryStore>();
    const auto executor = executorOver(store);

    const Receipt receipt = executor->activate(plan);

    EXPECT_EQ(receipt, world->nextLease);
    EXPECT_EQ(store->persistedPhases(),
              "verifiedReady admitting admissionAccepted attaching attached mounting mounted leaseAcquired active");
    const std::vector<Phase> phases = {Phase::verifiedReady, Phase::admitting, Phase::admissionAccepted,
                                       Phase::attaching,     Phase::attached,  Phase::mounting,
                                       Phase::mounted,       Phase::leaseAcquired, Phase::active};
    ASSERT_EQ(store->persisted.size(), phases.size());
    for (std::size_t index = 0; index < phases.size(); ++index) {
        // Whole journals are compared and not just phases, which shows that each part is written
        // in the phase journalAt expects and not earlier.
        EXPECT_EQ(store->persisted[index], journalAt(phases[index])) << "journal " << index + 1;
    }
    // The receipt is published once, between the lease-acquired and the active journal.
    std::vector<StoreCall> writes;
    // Loads and other calls are skipped, leaving the order of the writes alone.
    for (const auto call : store->calls) {
        if (call == StoreCall::persist || call == StoreCall::persistActiveReceipt) writes.push_back(call);
    }
    // Ten writes in all: eight journals up to leaseAcquired, then the receipt, then the active
    // journal. In the reverse order a crash between the last two could leave an active journal
    // without the receipt that proves it.
    std::vector<StoreCall> expectedWrites(8, StoreCall::persist);
    expectedWrites.push_back(StoreCall::persistActiveReceipt);
    expectedWrites.push_back(StoreCall::persist);
    EXPECT_EQ(writes, expectedWrites);
    EXPECT_EQ(store->publishedReceipts, std::vector<Receipt>{receipt});
    EXPECT_EQ(store->callsOutsideLock, 0u);
    // Each failpoint is passed once and in the order of the declared list, so arming any of them
    // in the later tests does interrupt an activation.
    EXPECT_EQ(std::vector<Point>(passedPoints), std::vector<Point>(allTrustedActivationAdminFailpoints.begin(),
                                                                   allTrustedActivationAdminFailpoints.end()));
    // The admission is revalidated twice, before the mount and again before the lease, since it
    // may stop being valid while the activation is under way.
    EXPECT_EQ(world->callTrace(),
              "rederiveSignedCodeIdentity compatibilityTransition requestProtectedAdmission attachReadonlyNoAutoMount "
              "revalidateProtectedAdmission validateFSKitMountReadiness mountExactFSKit discoverExactMount "
              "revalidateProtectedAdmission verifyMountAndAcquireProtectedLease");

    world->calls.clear();
    passedPoints.clear();
    EXPECT_EQ(executor->activate(plan), receipt);
    // The second call finds an active journal and a receipt. It confirms them with one question to
    // the runner and returns the receipt already published.
    EXPECT_EQ(world->callTrace(), "validateActive");
    EXPECT_TRUE(passedPoints.empty());
    EXPECT_EQ(store->persisted.size(), phases.size());
    EXPECT_EQ(store->publishedReceipts.size(), 1u);
}

// A crash at each point, then a new executor over a new store on the same
// directory and the same world: first what the crash left, then the
// settlement, then a complete activation.
TEST_F(TrustedActivationAdminExecutorActivationTest, CrashAtEachPointIsSettledByTheNextExecutorOverTheSameDirectory) {
    for (const auto& row : pointTable()) {
        // Recovery alone must be able to settle the crash, and activate must be able to do so
        // without it. With ten points that makes twenty rounds.
        for (const bool recoverFirst : {true, false}) {
            const std::string where =
                std::string(rawValue(row.point)) + (recoverFirst ? " then recovery" : " then activation");
            world = std::make_shared<World>(plan);
            // Deleting the state directory gives the round an empty store, which matches the new,
            // empty world.
            std::filesystem::remove_all(tree.root() / "Library/Application Support/Quillbank/Trusted/activation-admin");

            armHook(row.point, std::make_exception_ptr(Error::simulatedCrash(row.point)));
            {
                const auto crashing = executorOver(fileStore());
                // A simulated crash reaches the caller as it is and nothing is settled in the same
                // call. The scope then destroys the executor and its store before the directory is
                // opened again.
                expectActivationError([&] { crashing->activate(plan); }, Error::simulatedCrash(row.point), where);
            }
            // Left armed, the hook would stop the next activation at the same point.
            disarmHook();

            const auto store = fileStore();
            const auto executor = executorOver(store);
            // Read before the new executor runs, so this is what the crash itself left on disk.
            const auto left = stored(*store);
            EXPECT_EQ(left.journal, std::optional<Journal>(journalAt(row.journalPhase))) << where;
            EXPECT_EQ(left.receipt, row.receiptPublished ? std::optional(world->nextLease) : std::nullopt) << where;
            expectEffects(row.effects, where);

            if (recoverFirst) {
                executor->recovery(plan);
                if (row.settlesActive) {
                    expectSettledActive(*store, where + " (recovered)");
                } else {
                    expectSettledReady(*store, where + " (recovered)");
                }
            }
            // After a recovery this either starts from a plan-only journal or confirms an active
            // one. Without a recovery, the same call settles the leftovers first.
            EXPECT_EQ(executor->activate(plan), world->nextLease) << where;
            expectSettledActive(*store, where);
            // A published activation is completed, never requested again.
            const bool requestedTwice = row.effects.admission && !row.settlesActive;
            EXPECT_EQ(world->count(Call::requestProtectedAdmission), requestedTwice ? 2u : 1u) << where;
        }
    }
}

// An ordinary failure at each point is settled within the same call: undone
// to the plan-only journal with the point's error, or, once the receipt is
// published, completed with the receipt returned. A failure of a foreign type
// comes back as commandFailed with its description.
TEST_F(TrustedActivationAdminExecutorActivationTest, OrdinaryFailureAtEachPointIsSettledInTheSameCall) {
    struct Failure {
        // What the hook throws, which for the runtime_error row differs in type from the error
        // that the caller sees.
        std::exception_ptr thrown;
        Error reported;
    };
    const std::vector<Failure> failures = {
        {std::make_exception_ptr(Error::commandFailed("hook refused the step")),
         Error::commandFailed("hook refused the step")},
        {std::make_exception_ptr(Error::executorDisabled()), Error::executorDisabled()},
        {std::make_exception_ptr(std::runtime_error("hook lost its pipe")), Error::commandFailed("hook lost its pipe")},
    };
    for (const auto& row : pointTable()) {
        for (const auto& failure : failures) {
            const std::string where = std::string(rawValue(row.point)) + ": " + failure.reported.what();
            world = std::make_shared<World>(plan);
            const auto store = std::make_shared<MemoryStore>();
            const auto executor = executorOver(store);
            // The hook stays armed while the call settles, so a settlement that passed the same
            // point again would be interrupted too.
            armHook(row.point, failure.thrown);

            // Once the receipt is published the thrown error is not reported at all: the
            // activation stands and the caller gets its receipt.
            if (row.settlesActive) {
                EXPECT_EQ(executor->activate(plan), world->nextLease) << where;
                expectSettledActive(*store, where);
            } else {
                expectActivationError([&] { executor->activate(plan); }, failure.reported, where);
                expectSettledReady(*store, where);
            }
        }
    }
}

// A step failing with rollbackFailed marks the journal rollbackRequired at
// once, with every part it had and no undo; before anything is journaled,
// or once the receipt is published, it settles like any other failure.
TEST_F(TrustedActivationAdminExecutorActivationTest, RollbackFailureAtEachPointMarksTheJournalWithoutUndoing) {
    // This kind says that a withdrawal itself failed, so the state of the effects is in doubt and
    // automatic undoing stops.
    const Error hookFailure = Error::rollbackFailed("hook could not withdraw");
    for (const auto& row : pointTable()) {
        const std::string where(rawValue(row.point));
        world = std::make_shared<World>(plan);
        const auto store = std::make_shared<MemoryStore>();
        const auto executor = executorOver(store);
        armHook(row.point, std::make_exception_ptr(hookFailure));

        if (row.settlesActive) {
            EXPECT_EQ(executor->activate(plan), world->nextLease) << where;
            expectSettledActive(*store, where);
        } else if (row.journalPhase == Phase::verifiedReady) {
            // At beforeAdmission the journal is still plan-only and there is nothing to mark, so
            // the caller gets the hook's own error instead of the fixed text.
            expectActivationError([&] { executor->activate(plan); }, hookFailure, where);
            expectSettledReady(*store, where);
        } else {
            expectActivationError([&] { executor->activate(plan); },
                                  Error::rollbackFailed("partial activation rollback failed"), where);
            // Built from the last journal written. At afterAdmissionReturn the mark therefore
            // names no admission, although the world holds one.
            Journal expected = journalAt(row.journalPhase);
            expected.phase = Phase::rollbackRequired;
            expected.failureDigest = Executor::failureDigest(hookFailure);
            EXPECT_EQ(store->journal, std::optional<Journal>(expected)) << where;
            // The four calls that would withdraw an effect. None may run, and the world must still
            // hold exactly what it held at the point.
            for (const auto undo : {Call::cancelProtectedAdmission, Call::unmountExact, Call::releaseProtectedLease,
                                    Call::detachExact}) {
                EXPECT_EQ(world->count(undo), 0u) << where;
            }
            expectEffects(row.effects, where);
        }
    }
}

// A store failure at each journal write and at the receipt's publication,
// before the rename (the old record stays) or after it (the new one is in
// place but unsynced): the reconciliation in the same call always reads a
// whole journal and settles it, and no temporary is left behind.
TEST_F(TrustedActivationAdminExecutorActivationTest, StoreFailureAtEachWriteLeavesAWholeRecordAndSettles) {
    struct StoreFailureRow {
        const char* name;
        int occurrence;
        Step step;
        bool settlesActive;
    };
    const char* journal = "journal.json";
    const char* receipt = "active-receipt.json";
    std::vector<StoreFailureRow> rows;
    // Eighteen journal rows and two receipt rows. The ninth journal write comes after the receipt,
    // so its failure still ends active, while the first eight are undone.
    for (int occurrence = 1; occurrence <= 9; ++occurrence) {
        rows.push_back({journal, occurrence, Step::rename, occurrence == 9});
        rows.push_back({journal, occurrence, Step::directorySync, occurrence == 9});
    }
    // Here the rename decides. If it fails there is no receipt and the activation is undone; if
    // just the sync after it fails, the receipt can be read and the activation is completed.
    rows.push_back({receipt, 1, Step::rename, false});
    rows.push_back({receipt, 1, Step::directorySync, true});

    for (const auto& row : rows) {
        const std::string where = std::string(row.name) + " write " + std::to_string(row.occurrence) +
                                  (row.step == Step::rename ? " before the rename" : " after the rename");
        world = std::make_shared<World>(plan);
        std::filesystem::remove_all(tree.root() / "Library/Application Support/Quillbank/Trusted/activation-admin");
        // Cleared while the store is prepared, so that no fault left from the previous row can hit
        // its writes. The new one is armed once store and executor exist.
        storeFault.reset();
        const auto store = fileStore();
        const auto executor = executorOver(store);
        storeFault = StoreFault{row.name, row.occurrence, row.step};

        if (row.settlesActive) {
            EXPECT_EQ(executor->activate(plan), world->nextLease) << where;
            expectSettledActive(*store, where);
        } else {
            // The store's own error comes back even though the call has meanwhile settled the
            // journal with further writes.
            expectActivationError([&] { executor->activate(plan); },
                                  Error::commandFailed(row.step == Step::rename
                                                           ? "cannot publish activation state rename"
                                                           : "cannot sync activation state publication"),
                                  where);
            // Absence is allowed for one row, the failed rename of the very first journal, when no
            // earlier record exists to fall back on.
            expectSettledReady(*store, where, row.occurrence == 1 && row.step == Step::rename);
        }
        EXPECT_TRUE(storeFault->fired) << where;
        // The four names that may remain. A temporary left by the failed publication would show up
        // here under another name.
        for (const auto& name : stateDirectoryNames()) {
            EXPECT_TRUE(name == "activation.lock" || name == journal || name == "status.json" || name == receipt)
                << where << ": " << name;
        }
    }
}

// The process dies at each journal write and at the receipt's publication,
// just before the rename or just after it: a store reopened on the same
// directory reads the previous record or the new one, whole, and the next
// executor settles it and activates.
TEST_F(TrustedActivationAdminExecutorActivationTest, StoreCrashAtEachWriteLeavesTheOldOrTheNewRecord) {
    // In the order of writing, so that n journals published means the last one is at index n - 1.
    const std::vector<Phase> journals = {Phase::verifiedReady, Phase::admitting, Phase::admissionAccepted,
                                         Phase::attaching,     Phase::attached,  Phase::mounting,
                                         Phase::mounted,       Phase::leaseAcquired, Phase::active};
    struct StoreCrashRow {
        std::string name;
        int occurrence;
        Step step;
        int journalsLeft;  // how many of the nine journals were published
        bool receiptLeft;
    };
    std::vector<StoreCrashRow> rows;
    // A crash before the nth rename leaves n - 1 journals, and one after it leaves n. For the
    // fifth write that is attaching or attached, and for the first it is no journal or
    // verifiedReady.
    for (int occurrence = 1; occurrence <= 9; ++occurrence) {
        const bool published = occurrence == 9;
        rows.push_back({"journal.json", occurrence, Step::rename, occurrence - 1, published});
        rows.push_back({"journal.json", occurrence, Step::directorySync, occurrence, published});
    }
    // The receipt follows the eighth journal, so both rows find leaseAcquired. The receipt alone
    // tells whether the new executor undoes or completes.
    rows.push_back({"active-receipt.json", 1, Step::rename, 8, false});
    rows.push_back({"active-receipt.json", 1, Step::directorySync, 8, true});

    for (const auto& row : rows) {
        const std::string where = row.name + " write " + std::to_string(row.occurrence) +
                                  (row.step == Step::rename ? " before the rename" : " after the rename");
        world = std::make_shared<World>(plan);
        std::filesystem::remove_all(tree.root() / "Library/Application Support/Quillbank/Trusted/activation-admin");
        storeFault.reset();
        {
            const auto dying = executorOver(fileStore());
            // Armed after the store is prepared, like the failures above, but with a crash: the
            // store throws and the executor gets no chance to settle.
            storeFault = StoreFault{row.name, row.occurrence, row.step, Fault::crash};
            // The crash has a type of its own, and activate lets it through without turning it
            // into commandFailed.
            EXPECT_THROW(dying->activate(plan), TrustedActivationStateSimulatedCrash) << where;
        }
        // The reopened store shares the fixture's fault, so it is removed before anything else is
        // written.
        storeFault.reset();

        const auto store = fileStore();
        const auto executor = executorOver(store);
        const auto left = stored(*store);
        const auto expectedJournal = row.journalsLeft == 0
                                         ? std::nullopt
                                         : std::optional<Journal>(journalAt(journals[row.journalsLeft - 1]));
        EXPECT_EQ(left.journal, expectedJournal) << where;
        EXPECT_EQ(left.receipt, row.receiptLeft ? std::optional(world->nextLease) : std::nullopt) << where;

        // Recovery is expected to succeed from any of the twenty states; an exception here would
        // fail the test.
        executor->recovery(plan);
        EXPECT_EQ(executor->activate(plan), world->nextLease) << where;
        expectSettledActive(*store, where);
    }
}

// An undo whose absence question still sees the effect stops the settlement:
// the journal becomes rollbackRequired naming every effect, with the digest
// of the remaining-effect failure. Once the undo takes again, an authorized
// retry withdraws everything and the plan activates afresh.
TEST_F(TrustedActivationAdminExecutorActivationTest, UndoThatDoesNotTakeLeavesRollbackRequiredNamingEveryEffect) {
    struct UndoRow {
        Call undo;
        const char* remaining;
        // What the world still holds when the settlement stops, which includes the effect whose
        // undo did not take.
        Effects left;
    };
    // The remaining effects show the order of undoing: unmount, release the lease, detach, cancel
    // the admission. Each row gets one step further than the row before, and nothing after the
    // stuck step is tried.
    const std::vector<UndoRow> rows = {
        {Call::unmountExact, "exact mount remains present", allEffects},
        {Call::releaseProtectedLease, "protected lease remains present", {true, true, false, true}},
        {Call::detachExact, "attached device remains present", {true, true, false, false}},
        {Call::cancelProtectedAdmission, "protected admission remains present", {true, false, false, false}},
    };
    for (const auto& row : rows) {
        const std::string where(test_support::activation_admin::activationRunnerCallName(row.undo));
        world = std::make_shared<World>(plan);
        world->makeUndoNotTake(row.undo);
        const auto store = std::make_shared<MemoryStore>();
        const auto executor = executorOver(store);
        // At this point all four effects exist and are journaled but the receipt is not yet
        // published, so the settlement has to undo every one of them.
        armHook(Point::afterJournaledLease, std::make_exception_ptr(Error::commandFailed("hook refused the step")));

        expectActivationError([&] { executor->activate(plan); },
                              Error::rollbackFailed("partial activation rollback failed"), where);
        // The journal keeps all its parts, including effects already withdrawn. In the detach row
        // it still names the mount receipt although mount and lease are gone.
        Journal expected = journalAt(Phase::leaseAcquired);
        expected.phase = Phase::rollbackRequired;
        // The digest is that of the failed undo and not of the hook's error, which started the
        // settlement.
        expected.failureDigest = Executor::failureDigest(Error::commandFailed(row.remaining));
        EXPECT_EQ(store->journal, std::optional<Journal>(expected)) << where;
        EXPECT_FALSE(store->activeReceipt.has_value()) << where;
        expectEffects(row.left, where);

        world->makeUndoTake(row.undo);
        auto authorization = test_support::activation_admin::sampleRollbackAuthorization(
            plan, TrustedActivationRollbackAction::retryRollbackRequired, nowMs);
        // Ties the sample authorization to the mount identity of the lease that the journal names.
        authorization.mountIdentityDigest = world->nextLease.mountIdentityDigest;
        // The hook is still armed during this retry. Withdrawing does not pass the point, so it
        // matters just for the activation below.
        executor->retryRollbackRequired(plan, authorization);
        expectSettledReady(*store, where + " (retried)");
        disarmHook();
        EXPECT_EQ(executor->activate(plan), world->nextLease) << where;
        expectSettledActive(*store, where + " (activated again)");
    }
}

// Refused before the first step: nothing is journaled, published or asked of the runner.
TEST_F(TrustedActivationAdminExecutorActivationTest, RefusalsBeforeTheFirstStepTouchNothing) {
    struct RefusalRow {
        const char* name;
        // Works on a copy of the plan and on the row's own store, so one row's condition does not
        // reach the next.
        std::function<void(TrustedActivationAdminPlan&, MemoryStore&)> arrange;
        Error reported;
    };
    const std::vector<RefusalRow> rows = {
        {"malformed plan", [](TrustedActivationAdminPlan& p, MemoryStore&) { p.cartridgeByteCount = 0; },
         Error::invalidAdmission("activation plan is malformed")},
        {"lock held elsewhere", [](TrustedActivationAdminPlan&, MemoryStore& s) { s.lockHeldElsewhere = true; },
         Error::lockUnavailable()},
        {"rollback required",
         [this](TrustedActivationAdminPlan&, MemoryStore& s) {
             // Keeps the parts of a mounted journal and changes the phase, so the journal names
             // effects that an executor might be tempted to undo.
             s.journal = journalAt(Phase::mounted);
             s.journal->phase = Phase::rollbackRequired;
             s.journal->failureDigest = test_support::activation_admin::digestOf('f');
         },
         Error::rollbackFailed("operator recovery is required before activation can continue")},
    };
    for (const auto& row : rows) {
        world = std::make_shared<World>(plan);
        const auto store = std::make_shared<MemoryStore>();
        auto refused = plan;
        row.arrange(refused, *store);
        // The third row starts with a journal, so the check is that it is unchanged and not that
        // it is absent.
        const auto journalBefore = store->journal;
        const auto executor = executorOver(store);

        expectActivationError([&] { executor->activate(refused); }, row.reported, row.name);
        EXPECT_TRUE(store->persisted.empty()) << row.name;
        EXPECT_EQ(store->journal, journalBefore) << row.name;
        EXPECT_TRUE(store->publishedReceipts.empty()) << row.name;
        EXPECT_TRUE(world->calls.empty()) << row.name;
        // The list is not cleared between rows, so this also holds for all the rows before.
        EXPECT_TRUE(passedPoints.empty()) << row.name;
    }
}

// The runner's own failures at the steps the activation names.
TEST_F(TrustedActivationAdminExecutorActivationTest, RunnerFailuresAreSettledAsTheirKindRequires) {
    struct RunnerRow {
        const char* name;
        std::function<void(World&)> arrange;
        Error reported;
        // Marked rollbackRequired with the digest of this failure; else settled ready.
        std::optional<Error> markedWith;
    };
    const std::vector<RunnerRow> rows = {
        {"mount not observed",
         [](World& w) {
             w.onCall = [&w](Call call) {
                 // Affects the first discovery alone, the one the activation makes after mounting.
                 // Any discovery made while undoing sees the world as it then is.
                 if (call == Call::discoverExactMount && w.count(Call::discoverExactMount) == 1) w.mounts.clear();
             };
         },
         Error::commandFailed("exact FSKit mount was not observed"), std::nullopt},
        {"foreign failure requesting the admission",
         [](World& w) {
             w.failWith(Call::requestProtectedAdmission,
                        std::make_exception_ptr(std::runtime_error("control channel closed")), 1);
         },
         Error::commandFailed("control channel closed"), std::nullopt},
        {"control unavailable before mounting",
         [](World& w) { w.fail(Call::validateFSKitMountReadiness, Error::executorDisabled(), 1); },
         Error::executorDisabled(), std::nullopt},
        {"mismatched lease receipt",
         [](World& w) { w.nextLease.fsType = "Quillbank-T"; },
         Error::rollbackFailed("partial activation rollback failed"),
         Error::invalidAdmission("mount/lease receipt is mismatched")},
        {"rollback failure after attaching",
         [](World& w) { w.fail(Call::revalidateProtectedAdmission, Error::rollbackFailed("cleanup failed"), 1); },
         Error::rollbackFailed("partial activation rollback failed"), Error::rollbackFailed("cleanup failed")},
    };
    for (const auto& row : rows) {
        world = std::make_shared<World>(plan);
        row.arrange(*world);
        const auto store = std::make_shared<MemoryStore>();
        const auto executor = executorOver(store);

        expectActivationError([&] { executor->activate(plan); }, row.reported, row.name);
        if (!row.markedWith) {
            expectSettledReady(*store, row.name);
            continue;
        }
        // Asserted, because the lines below read through the optional.
        ASSERT_TRUE(store->journal.has_value()) << row.name;
        EXPECT_EQ(store->journal->phase, Phase::rollbackRequired) << row.name;
        // Both marked rows failed after the device was attached, so the journal has to name at
        // least the admission and the device.
        EXPECT_EQ(store->journal->admission, std::optional(world->nextAdmission)) << row.name;
        EXPECT_EQ(store->journal->device, std::optional(world->nextDevice)) << row.name;
        // The caller gets the fixed rollback text, and the digest is where the runner's own
        // failure can be told apart.
        EXPECT_EQ(store->journal->failureDigest, std::optional(Executor::failureDigest(*row.markedWith))) << row.name;
    }
}

}  // namespace orvel::sync_model::activation_executor_activation_tests

namespace orvel::sync_model::activation_executor_activation_tests {

// A plan-only journal is the resting state of every plan. It binds nothing, so
// after one plan was activated and taken down, a plan with a new activation
// (a new build, say) activates over the same state directory; a journal of the
// first plan that still names an effect keeps refusing it.
TEST_F(TrustedActivationAdminExecutorActivationTest, ANewPlanActivatesOverAnEarlierPlansRestingJournal) {
    // One store serves both plans, so the second executor starts from the records that the first
    // one left.
    auto store = fileStore();
    auto executor = executorOver(store);
    const Receipt first = executor->activate(plan);
    TrustedActivationRollbackAuthorization authorization = test_support::activation_admin::sampleRollbackAuthorization(
        plan, TrustedActivationRollbackAction::deactivate, nowMs);
    // The authorization is bound to the mount that is being taken down, taken from the receipt
    // activate returned.
    authorization.mountIdentityDigest = first.mountIdentityDigest;
    executor->deactivate(plan, authorization);
    expectSettledReady(*store, "first plan taken down");

    TrustedActivationAdminPlan next = plan;
    // The activation ID is the one field that differs. The assertion below makes sure that it
    // enters the digest; otherwise both plans would share their records.
    next.activationID = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    const std::string nextDigest = validatedPlanDigest(next);
    ASSERT_NE(nextDigest, planDigest);
    // The second plan has a world of its own, so its admission and lease are not mixed with the
    // first plan's.
    auto nextWorld = std::make_shared<World>(next);
    Executor nextExecutor(store, nextWorld, [] { return nowMs; }, [](Point) {});
    const Receipt receipt = nextExecutor.activate(next);
    EXPECT_EQ(receipt, nextWorld->nextLease);
    std::optional<Journal> journal;
    std::optional<Receipt> published;
    // The stored() helper asks for the receipt of the fixture's plan, so the read is spelled out
    // here with the second plan's digest.
    store->withExclusiveLock([&] {
        journal = store->load();
        published = store->loadActiveReceipt(nextDigest);
    });
    ASSERT_TRUE(journal.has_value());
    EXPECT_EQ(journal->planDigest, nextDigest);
    EXPECT_EQ(journal->phase, Phase::active);
    EXPECT_EQ(published, std::optional<Receipt>(receipt));

    // The second plan's active journal names effects: the first plan is now
    // refused, and nothing is written.
    expectActivationError([&] { executor->activate(plan); },
                          Error::poisoned("activation journal binding mismatch"), "first plan over an active one");
    std::optional<Journal> after;
    store->withExclusiveLock([&] { after = store->load(); });
    // Compared as a whole, so the refused call has neither poisoned nor replaced the second plan's
    // journal.
    EXPECT_EQ(after, journal);
}

}  // namespace orvel::sync_model::activation_executor_activation_tests

namespace orvel::sync_model::activation_executor_activation_tests {

// The admission the control hands back must expire within five minutes of
// now, and not at now. A refused one is withdrawn at once by its binding,
// however stale, and the plan rests plan-only with the check's error.
TEST_F(TrustedActivationAdminExecutorActivationTest, AdmissionExpiryDecidesBetweenActivatingAndWithdrawing) {
    struct ExpiryRow {
        const char* name;
        std::int64_t expiresAtMs;
        bool accepted;
    };
    // The limits of the shared admission check, seen from a whole activation. A window of 300,000
    // ms is the longest accepted; 0 and 300,001 are refused.
    const std::vector<ExpiryRow> rows = {
        {"expiring now", nowMs, false},
        {"expiring at now + 300000", nowMs + 300'000, true},
        {"expiring at now + 300001", nowMs + 300'001, false},
    };
    for (const auto& row : rows) {
        world = std::make_shared<World>(plan);
        // Set on the world before the executor runs, since this is the admission that the runner
        // will hand back.
        world->nextAdmission.expiresAtMs = row.expiresAtMs;
        const auto store = std::make_shared<MemoryStore>();
        const auto executor = executorOver(store);

        if (row.accepted) {
            EXPECT_EQ(executor->activate(plan), world->nextLease) << row.name;
            expectSettledActive(*store, row.name);
            continue;
        }
        expectActivationError([&] { executor->activate(plan); },
                              Error::invalidAdmission("protected admission is stale or mismatched"), row.name);
        expectSettledReady(*store, row.name);
        // The journal never reaches admissionAccepted: it goes from admitting straight back to
        // plan-only.
        EXPECT_EQ(store->persistedPhases(), "verifiedReady admitting verifiedReady") << row.name;
        // The check runs after the request, so the admission already exists and has to be
        // withdrawn. It is discovered, cancelled and then asked about once more to see that it is
        // gone; no device is attached.
        EXPECT_EQ(world->callTrace(),
                  "rederiveSignedCodeIdentity compatibilityTransition requestProtectedAdmission "
                  "discoverProtectedAdmission cancelProtectedAdmission protectedAdmissionIsAbsent")
            << row.name;
    }
}

// A control that is briefly unavailable while a published activation is
// confirmed (or completed after a crash just past the publication) is an
// outage: activate fails with executorDisabled, writes nothing and undoes
// nothing, and once the control is back the same plan returns its receipt.
TEST_F(TrustedActivationAdminExecutorActivationTest, AnUnavailableControlLeavesAPublishedActivationForTheNextCall) {
    struct OutageRow {
        std::optional<Point> crashAt;  // none: a completed activation
        // The phase in which the first call leaves the journal, and in which the outage must leave
        // it too.
        Phase left;
    };
    const std::vector<OutageRow> rows = {
        {std::nullopt, Phase::active},
        {Point::afterActiveReceiptBeforeActiveJournal, Phase::leaseAcquired},
    };
    for (const auto& row : rows) {
        const std::string where(rawValue(row.left));
        world = std::make_shared<World>(plan);
        const auto store = std::make_shared<MemoryStore>();
        const auto executor = executorOver(store);
        if (row.crashAt) {
            armHook(*row.crashAt, std::make_exception_ptr(Error::simulatedCrash(*row.crashAt)));
            // Crashing just past the publication leaves a published receipt beside a leaseAcquired
            // journal, the state that a later call has to complete.
            expectActivationError([&] { executor->activate(plan); }, Error::simulatedCrash(*row.crashAt), where);
            disarmHook();
        } else {
            ASSERT_EQ(executor->activate(plan), world->nextLease) << where;
        }
        ASSERT_TRUE(store->journal.has_value()) << where;
        ASSERT_EQ(store->journal->phase, row.left) << where;
        // Copies taken before the outage. Comparing the number of writes as well would reveal a
        // journal rewritten with the same content.
        const Journal before = *store->journal;
        const std::size_t written = store->persisted.size();

        world->calls.clear();
        passedPoints.clear();
        // Armed without a count, so it lasts until it is cleared below.
        world->fail(Call::validateActive, Error::executorDisabled());
        expectActivationError([&] { executor->activate(plan); }, Error::executorDisabled(), where);
        EXPECT_EQ(store->journal, std::optional<Journal>(before)) << where;
        EXPECT_EQ(store->persisted.size(), written) << where;
        EXPECT_EQ(store->activeReceipt, std::optional<Receipt>(world->nextLease)) << where;
        EXPECT_EQ(world->callTrace(), "validateActive") << where;
        EXPECT_TRUE(passedPoints.empty()) << where;
        expectEffects(allEffects, where);

        world->clearFailure(Call::validateActive);
        EXPECT_EQ(executor->activate(plan), world->nextLease) << where;
        expectSettledActive(*store, where);
        // Counted from the clearing before the outage, so neither the failed call nor the
        // successful one asked for another admission.
        EXPECT_EQ(world->count(Call::requestProtectedAdmission), 0u) << where;
    }
}

// A step failing with rollbackFailed reads the journal to mark it: when that
// read or the mark's write fails, the store's failure is returned, nothing is
// undone and the journal still names the phase reached.
TEST_F(TrustedActivationAdminExecutorActivationTest, ARollbackFailureWhoseJournalCannotBeReadOrMarkedReturnsTheStoreFailure) {
    const Error diskFailure = Error::commandFailed("journal device failed");
    for (const StoreCall failing : {StoreCall::load, StoreCall::persist}) {
        const std::string where(test_support::activation_admin::activationStoreCallName(failing));
        world = std::make_shared<World>(plan);
        const auto store = std::make_shared<MemoryStore>();
        const auto executor = executorOver(store);
        // The first revalidation comes after the device is attached and before the mount, so
        // attached is the last phase journaled.
        world->fail(Call::revalidateProtectedAdmission, Error::rollbackFailed("cleanup failed"), 1);
        world->onCall = [&](Call call) {
            // Armed from inside the runner call, so the loads and writes made before this step
            // succeed. The next one to fail is the one that marks the journal.
            if (call == Call::revalidateProtectedAdmission) store->fail(failing, diskFailure, 1);
        };

        // The store's failure replaces the rollback failure: the caller learns that the mark could
        // not be made.
        expectActivationError([&] { executor->activate(plan); }, diskFailure, where);
        EXPECT_EQ(store->journal, std::optional<Journal>(journalAt(Phase::attached))) << where;
        // The two discoveries are counted along with the undo calls, which shows that the executor
        // does not even begin to look for effects to withdraw.
        for (const auto undo : {Call::cancelProtectedAdmission, Call::unmountExact, Call::releaseProtectedLease,
                                Call::detachExact, Call::discoverAttachedDevice, Call::discoverExactMount}) {
            EXPECT_EQ(world->count(undo), 0u) << where;
        }
        expectEffects({true, true, false, false}, where);
    }
}

}  // namespace orvel::sync_model::activation_executor_activation_tests
