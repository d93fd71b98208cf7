/*
 * Exercises the on-disk store for the activation journal, its public status and the active mount
 * receipt, inside a temporary system root. The fixture prepares stores with a manual clock, a
 * fixed temporary name and a fault hook that the tests arm and disarm. Tests run their store
 * operations inside withExclusiveLock, which refreshes or removes the status and sweeps stale
 * temporaries before the body runs. Some tests then edit files directly or stop the store partway,
 * open another section, and compare exact bytes, directory listings and errors.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationFileJournalStore.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationStoreCoding.hpp"
#include "TestSupport/ForkedChild.hpp"
#include "TestSupport/TrustedActivationAdminFixtures.hpp"

namespace orvel::sync_model::activation_file_journal_store_tests {

// Shared state for the store tests. The old and new journals and receipts form pairs, so a test
// can tell which of the two survived an interrupted operation.
class TrustedActivationFileJournalStoreTest : public ::testing::Test {
protected:
    using Store = TrustedActivationFileJournalStore;
    using Error = TrustedActivationAdminError;
    using Step = TrustedActivationStateStep;
    using Fault = TrustedActivationStateFault;
    using Phase = TrustedActivationAdminPhase;

    // Fixed so that the names of temporaries are predictable; the stale-removal test builds one by
    // hand from this value.
    static constexpr const char* uuid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

    // Builds the ancestors parent first, because mkdir makes a single level. The activation-admin
    // directory is left out on purpose: preparing a store creates it, which also lets tests delete
    // it and start again.
    void SetUp() override {
        for (const char* ancestor : {"Library", "Library/Application Support", "Library/Application Support/Quillbank",
                                     "Library/Application Support/Quillbank/Trusted"}) {
            ASSERT_EQ(::mkdir((tree.root() / ancestor).c_str(), 0755), 0);
        }
        namespace fixtures = test_support::activation_admin;
        const auto plan = fixtures::samplePlan();
        const auto admission = fixtures::sampleAdmission(plan, fixtures::digestOf('e'));
        receipt = fixtures::sampleMountReceipt(plan, admission, fixtures::sampleDevice(plan));
        planDigest = receipt.planDigest;
        // Both journals carry the same plan digest and differ only in phase and failure digest, so
        // a comparison with either one shows whether a write took effect.
        oldJournal.planDigest = planDigest;
        oldJournal.phase = Phase::verifiedReady;
        newJournal = oldJournal;
        newJournal.phase = Phase::poisoned;
        newJournal.failureDigest = fixtures::digestOf('f');
        // Differs from the first receipt only in its lease ID. The plan digest stays the same, so
        // storing it under planDigest passes the plan binding check.
        newReceipt = receipt;
        newReceipt.protectedLeaseID = "lease-2";
    }

    std::filesystem::path storeDirectory() const {
        return tree.root() / "Library/Application Support/Quillbank/Trusted/activation-admin";
    }

    // Requires the test process's own user and group as owner, so these tests run without root.
    // The hooks capture the fixture, so a store built from this must not outlive it.
    Store::Configuration configuration() {
        Store::Configuration result;
        result.systemRoot = tree.root();
        result.requiredOwnerUID = ::getuid();
        result.requiredGroupGID = ::getgid();
        result.temporaryUUID = [] { return std::string(uuid); };
        // Reads armed at the time of the call, so a test can arm or disarm a fault after the store
        // exists. The name is matched by substring: the target "journal.json" also matches
        // ".journal.json.<uuid>.tmp", but not "status.json".
        result.faults = [this](Step step, const std::string& name) {
            if (armed && armed->step == step && name.find(armed->target) != std::string::npos) return armed->fault;
            return Fault::none;
        };
        return result;
    }

    // Opens another store on the same directory and clock. Calling it again after a stopped
    // section plays the part of a restarted process.
    std::shared_ptr<Store> prepared() { return Store::prepare(configuration(), clock); }

    // Returns nullopt for a file that cannot be opened and an empty string for an empty one, so a
    // missing file never compares equal to expected bytes.
    std::optional<std::string> fileBytes(const char* name) const {
        std::ifstream in(storeDirectory() / name, std::ios::binary);
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Renders the status expected at the clock's present time. Call it after the section under
    // test and before the clock moves again, or the two sides are rendered for different moments.
    std::string statusOf(const TrustedActivationAdminJournal& journal) const {
        const auto bytes = journal.publicStatusJSON(clock->wallMillis());
        return std::string(bytes.begin(), bytes.end());
    }

    // Lists dot files too, so a leftover temporary shows up in the comparison. Directory iteration
    // has no defined order, hence the sort.
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const auto& entry : std::filesystem::directory_iterator(storeDirectory())) {
            result.push_back(entry.path().filename().string());
        }
        std::sort(result.begin(), result.end());
        return result;
    }

    // Fails when nothing is thrown or when the error differs from the expected one. Exceptions of
    // other types, such as the simulated crash, pass through to the caller.
    static void expectError(const std::function<void()>& operation, const Error& expected) {
        try {
            operation();
            ADD_FAILURE() << "no error, expected: " << expected.what();
        } catch (const Error& error) {
            EXPECT_EQ(error, expected) << error.what();
        }
    }

    // One fault to inject: it fires when the store reports this step for a name containing the
    // target, and stays active until armed is reset.
    struct Armed {
        Step step;
        std::string target;
        Fault fault;
    };

    test_support::TempTree tree;
    std::shared_ptr<platform::system::ManualClock> clock = std::make_shared<platform::system::ManualClock>();
    std::optional<Armed> armed;
    TrustedActivationMountReceipt receipt;
    TrustedActivationMountReceipt newReceipt;
    std::string planDigest;
    TrustedActivationAdminJournal oldJournal;
    TrustedActivationAdminJournal newJournal;
};

// Loading, looking up a receipt and clearing one are all valid on an empty store and create no
// files. The section also hands back its body's return value, here 7.
TEST_F(TrustedActivationFileJournalStoreTest, AnEmptyDirectoryHoldsNothingButTheLock) {
    const auto store = prepared();
    EXPECT_EQ(names(), std::vector<std::string>{"activation.lock"});
    const int value = store->withExclusiveLock([&] {
        EXPECT_FALSE(store->load().has_value());
        EXPECT_FALSE(store->loadActiveReceipt(planDigest).has_value());
        store->clearActiveReceipt(planDigest);
        return 7;
    });
    EXPECT_EQ(value, 7);
    EXPECT_EQ(names(), std::vector<std::string>{"activation.lock"});
}

TEST_F(TrustedActivationFileJournalStoreTest, PersistWritesTheJournalThenItsStatusAndEachSectionRefreshesTheStatus) {
    const auto store = prepared();
    store->withExclusiveLock([&] { store->persist(newJournal); });
    EXPECT_EQ(fileBytes("journal.json"), TrustedActivationStoreCoding::encode(newJournal.encode()));
    EXPECT_EQ(fileBytes("status.json"), statusOf(newJournal));
    struct stat status {};
    // lstat reports on a link itself rather than its target, and the 07777 mask drops the file
    // type while keeping special bits. The status is readable by everyone, the journal by its
    // owner only.
    ASSERT_EQ(::lstat((storeDirectory() / "status.json").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    ASSERT_EQ(::lstat((storeDirectory() / "journal.json").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // The body of the next section only loads, so a status that matches the time 5000 ms later
    // comes from the refresh made by the section itself.
    clock->advance(std::chrono::milliseconds(5000));
    const auto loaded = store->withExclusiveLock([&] { return store->load(); });
    EXPECT_EQ(loaded, newJournal);
    EXPECT_EQ(fileBytes("status.json"), statusOf(newJournal));
}

// A failure or a crash at every step of every write and removal, then the
// store abandoned and a new exclusive section opened: journal and receipt are
// old or new, never partial; no temporary is left; the status matches the
// journal; and a repeat of the operation is idempotent.
TEST_F(TrustedActivationFileJournalStoreTest, EveryInjectedFailureLeavesWholeFilesAndAMatchingStatus) {
    enum class Operation { persist, persistReceipt, clearReceipt };
    // One interruption point: the operation to run, where it stops, and which state must be found
    // afterwards.
    struct CrashCase {
        Operation operation;
        Step step;
        std::string target;
        bool applied;  // the new journal or receipt state is what survives
    };
    std::vector<CrashCase> cases;
    // Pairs each write step with whether the new content is already in place when that step is
    // stopped. A fault at rename still leaves the old file; by directorySync the rename has
    // happened, so the new file is what remains.
    const std::vector<std::pair<Step, bool>> writeSteps = {
        {Step::create, false}, {Step::owner, false},    {Step::write, false},        {Step::mode, false},
        {Step::fileSync, false}, {Step::rename, false}, {Step::directorySync, true},
    };
    // Seven steps for three files give 21 cases, and the three added below make 24. With two
    // faults each, less the one skipped combination, 47 runs follow.
    for (const auto& [step, published] : writeSteps) {
        cases.push_back({Operation::persist, step, "journal.json", published});
        // Applied whatever the step, because persist writes the journal before the status: when a
        // status write stops, the new journal is already stored.
        cases.push_back({Operation::persist, step, "status.json", true});
        cases.push_back({Operation::persistReceipt, step, "active-receipt.json", published});
    }
    cases.push_back({Operation::persist, Step::statusAfterJournal, "status.json", true});
    // Stopped at the removal, the receipt is still there; stopped at the sync after it, the
    // receipt is already gone.
    cases.push_back({Operation::clearReceipt, Step::removal, "active-receipt.json", false});
    cases.push_back({Operation::clearReceipt, Step::removalSync, "active-receipt.json", true});

    for (const CrashCase& crashCase : cases) {
        for (const Fault fault : {Fault::fail, Fault::crash}) {
            if (crashCase.step == Step::statusAfterJournal && fault == Fault::fail) continue;
            SCOPED_TRACE(crashCase.target + " step " + std::to_string(static_cast<int>(crashCase.step)) +
                         (fault == Fault::crash ? " crash" : " failure"));
            // Starts each run from the same old journal and receipt, with no fault armed while
            // they are written.
            std::filesystem::remove_all(storeDirectory());
            armed.reset();
            const auto store = prepared();
            store->withExclusiveLock([&] {
                store->persist(oldJournal);
                store->persistActiveReceipt(receipt, planDigest);
            });
            // Takes the store as a parameter because the same operation is run first on the store
            // that is stopped and later, for the repeats, on the reopened one.
            const auto run = [&](Store& target) {
                switch (crashCase.operation) {
                    case Operation::persist:
                        target.persist(newJournal);
                        break;
                    case Operation::persistReceipt:
                        target.persistActiveReceipt(newReceipt, planDigest);
                        break;
                    case Operation::clearReceipt:
                        target.clearActiveReceipt(planDigest);
                        break;
                }
            };
            // Becomes true only if the exception fits the injected fault: commandFailed for a
            // failure, the simulated crash type for a crash. A fault that never fires leaves it
            // false, so a wrong step or target name cannot pass unnoticed.
            bool stopped = false;
            try {
                store->withExclusiveLock([&] {
                    // Armed inside the section, past its own status refresh.
                    armed = Armed{crashCase.step, crashCase.target, fault};
                    run(*store);
                });
            } catch (const Error& error) {
                stopped = fault == Fault::fail && error.errorCase() == Error::Case::commandFailed;
            } catch (const TrustedActivationStateSimulatedCrash&) {
                stopped = fault == Fault::crash;
            }
            EXPECT_TRUE(stopped);
            // Must come before reopening, or the same fault would stop the recovery that is being
            // checked.
            armed.reset();

            clock->advance(std::chrono::milliseconds(1000));
            // The stopped store object still exists here, so this section can open only if the
            // exception released the lock on its way out.
            const auto reopened = prepared();
            reopened->withExclusiveLock([&] {
                const auto journal = reopened->load();
                // Inside a lambda this returns from the lambda alone; it keeps the dereferences
                // below from touching an empty optional.
                ASSERT_TRUE(journal.has_value());
                // For persist stopped at "journal.json", rename expects the old journal and
                // directorySync the new one. Stopped at "status.json", any step expects the new
                // one. Receipt operations never change the journal, so they expect the old one.
                const bool journalNew = crashCase.operation == Operation::persist && crashCase.applied &&
                                        crashCase.target == "journal.json";
                const bool statusStep = crashCase.target == "status.json";
                EXPECT_EQ(*journal, (journalNew || statusStep) ? newJournal : oldJournal);
                // Compared with the journal actually loaded, so status and journal must agree
                // whichever of the two versions survived.
                EXPECT_EQ(fileBytes("status.json"), statusOf(*journal));
                const auto stored = reopened->loadActiveReceipt(planDigest);
                switch (crashCase.operation) {
                    case Operation::persistReceipt:
                        EXPECT_EQ(stored, crashCase.applied ? newReceipt : receipt);
                        break;
                    case Operation::clearReceipt:
                        EXPECT_EQ(stored.has_value(), !crashCase.applied);
                        break;
                    case Operation::persist:
                        // Persisting a journal must leave the stored receipt untouched.
                        EXPECT_EQ(stored, receipt);
                        break;
                }
            });
            // An exact listing, so a temporary left by the stopped write fails the test. The
            // receipt is absent only when its removal had already taken effect.
            const std::vector<std::string> expectedNames =
                crashCase.operation == Operation::clearReceipt && crashCase.applied
                    ? std::vector<std::string>{"activation.lock", "journal.json", "status.json"}
                    : std::vector<std::string>{"activation.lock", "active-receipt.json", "journal.json",
                                               "status.json"};
            EXPECT_EQ(names(), expectedNames);
            // The first pass completes or redoes the interrupted operation; the second runs on a
            // finished state and must succeed with the same result, including clearing a receipt
            // that is already gone.
            for (int repeat = 0; repeat < 2; ++repeat) {
                reopened->withExclusiveLock([&] { run(*reopened); });
                // Reads back in a separate section, whose opening refresh brings the status in
                // line with the journal before it is compared.
                reopened->withExclusiveLock([&] {
                    if (crashCase.operation == Operation::persist) {
                        EXPECT_EQ(reopened->load(), newJournal);
                    }
                    if (crashCase.operation == Operation::persistReceipt) {
                        EXPECT_EQ(reopened->loadActiveReceipt(planDigest), newReceipt);
                    }
                    if (crashCase.operation == Operation::clearReceipt) {
                        EXPECT_FALSE(reopened->loadActiveReceipt(planDigest).has_value());
                    }
                    EXPECT_EQ(fileBytes("status.json"), statusOf(*reopened->load()));
                });
            }
        }
    }
}

// Opening a section requires the journal's bytes to equal the store's own encoding; otherwise the
// body does not run and the status is removed.
TEST_F(TrustedActivationFileJournalStoreTest, ANoncanonicalJournalStopsEverySectionAndTakesTheStatusWithIt) {
    const auto store = prepared();
    TrustedActivationAdminJournal withMount = newJournal;
    // The mount puts a "/Volumes" path into the encoded journal, which the escaped variant below
    // needs.
    withMount.mount = receipt;
    store->withExclusiveLock([&] { store->persist(withMount); });
    const std::string canonical = *fileBytes("journal.json");
    // Moves the first member to the end.
    const std::size_t firstEnd = canonical.find(",\"");
    // With {"a":1,"b":2}, firstEnd is 6: the first part is "b":2, the second "a":1, and the result
    // {"b":2,"a":1}. The members are the same, only their order differs.
    const std::string reordered = "{" + canonical.substr(firstEnd + 1, canonical.size() - firstEnd - 2) + "," +
                                  canonical.substr(1, firstEnd - 1) + "}";
    std::string escaped = canonical;
    ASSERT_NE(escaped.find("/Volumes"), std::string::npos);
    // Replaces one slash with a backslash and a slash. JSON reads both as the same character, so
    // the decoded value is unchanged and only the bytes differ.
    escaped.replace(escaped.find("/Volumes"), 1, "\\/");
    // The first variant adds an unknown member. The other three decode to the same data as the
    // canonical text, so only a comparison of bytes can reject them.
    const std::vector<std::string> variants = {
        canonical.substr(0, canonical.size() - 1) + ",\"zzz\":1}",
        canonical + " ",
        escaped,
        reordered,
    };
    for (const std::string& variant : variants) {
        SCOPED_TRACE(variant);
        {
            // The enclosing block closes the stream, so the bytes are on disk before the section
            // reads them. Truncating the existing file also keeps its mode, leaving the content as
            // the only change.
            std::ofstream out(storeDirectory() / "journal.json", std::ios::binary | std::ios::trunc);
            out << variant;
        }
        // Demands a status before the first variant, so its absence afterwards is the section's
        // doing. Later variants start without one, since no valid journal is stored again in
        // between.
        ASSERT_TRUE(fileBytes("status.json").has_value() || variant != variants.front());
        bool ran = false;
        expectError([&] { store->withExclusiveLock([&] { ran = true; }); },
                    Error::poisoned("activation journal is noncanonical or has unknown fields"));
        EXPECT_FALSE(ran);
        EXPECT_FALSE(fileBytes("status.json").has_value());
    }
}

// The plan digest is checked on the way in and on the way out, with different errors: a mismatched
// receipt offered for storing is an invalid admission, while a stored receipt of another plan
// counts as poisoned.
TEST_F(TrustedActivationFileJournalStoreTest, ActiveReceiptsAreBoundToTheirPlan) {
    const auto store = prepared();
    const std::string otherPlan = test_support::activation_admin::digestOf('0');
    store->withExclusiveLock([&] {
        expectError([&] { store->persistActiveReceipt(receipt, otherPlan); },
                    Error::invalidAdmission("active receipt plan binding mismatch"));
        // The refusal must come before anything is written.
        EXPECT_FALSE(fileBytes("active-receipt.json").has_value());
        store->persistActiveReceipt(receipt, planDigest);
        EXPECT_EQ(fileBytes("active-receipt.json"), TrustedActivationStoreCoding::encode(receipt.encode()));
        expectError([&] { store->clearActiveReceipt(otherPlan); },
                    Error::poisoned("active receipt plan binding mismatch"));
        // The refused clear must have left the receipt in place; only the matching plan digest
        // removes it.
        EXPECT_EQ(store->loadActiveReceipt(planDigest), receipt);
        store->clearActiveReceipt(planDigest);
        EXPECT_FALSE(store->loadActiveReceipt(planDigest).has_value());
    });
}

// A stored receipt that is not the store's own encoding of its plan's receipt
// is refused as damaged, and clearing leaves it where it is.
TEST_F(TrustedActivationFileJournalStoreTest, ADamagedActiveReceiptIsRefusedAndStaysInPlace) {
    const auto store = prepared();
    store->withExclusiveLock([&] {
        // Nothing stored: clearing succeeds and leaves nothing.
        store->clearActiveReceipt(planDigest);
        EXPECT_FALSE(fileBytes("active-receipt.json").has_value());
        store->persistActiveReceipt(receipt, planDigest);
    });
    const std::string canonical = *fileBytes("active-receipt.json");
    // Encoded canonically but for another plan, so the plan binding alone is the ground for
    // refusing this variant. The other two keep the right plan and fail on their bytes.
    TrustedActivationMountReceipt otherPlanReceipt = receipt;
    otherPlanReceipt.planDigest = test_support::activation_admin::digestOf('0');
    const std::vector<std::string> variants = {
        canonical.substr(0, canonical.size() - 1) + ",\"zzz\":1}",
        canonical + "\n",
        TrustedActivationStoreCoding::encode(otherPlanReceipt.encode()),
    };
    for (const std::string& variant : variants) {
        SCOPED_TRACE(variant);
        {
            std::ofstream out(storeDirectory() / "active-receipt.json", std::ios::binary | std::ios::trunc);
            out << variant;
        }
        // Unlike a damaged journal, a damaged receipt does not stop the section from opening; only
        // the calls that use the receipt throw.
        store->withExclusiveLock([&] {
            expectError([&] { (void)store->loadActiveReceipt(planDigest); },
                        Error::poisoned("active receipt plan binding mismatch"));
            expectError([&] { store->clearActiveReceipt(planDigest); },
                        Error::poisoned("active receipt plan binding mismatch"));
        });
        EXPECT_EQ(fileBytes("active-receipt.json"), variant);
    }
}

TEST_F(TrustedActivationFileJournalStoreTest, ALockHeldByAnotherProcessNeitherSweepsNorRewritesTheStatus) {
    const auto store = prepared();
    store->withExclusiveLock([&] { store->persist(newJournal); });
    const auto statusBefore = fileBytes("status.json");
    test_support::ForkedChild holder("activation state: hold the lock",
                                     {(storeDirectory() / "activation.lock").string()});
    // Without waiting for the child to report that it holds the lock, the attempt below could win
    // the lock and run its body.
    ASSERT_TRUE(holder.awaitReady());
    // Moves the time a minute on before the refused attempt, so that a refresh made without the
    // lock would be rendered for a different time than the saved status.
    clock->advance(std::chrono::milliseconds(60000));
    bool ran = false;
    expectError([&] { store->withExclusiveLock([&] { ran = true; }); }, Error::lockUnavailable());
    EXPECT_FALSE(ran);
    EXPECT_EQ(fileBytes("status.json"), statusBefore);
    holder.release();
    // Waits for the child to exit before trying again, so its lock is gone. The same store object
    // must then work normally: a refused lock does no lasting harm.
    EXPECT_EQ(holder.wait(), 0);
    store->withExclusiveLock([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(fileBytes("status.json"), statusOf(newJournal));
}

// Production preparation takes system roots instead of a configuration, so the owner cannot be set
// to the test user and the test runs only as root with group 0.
TEST_F(TrustedActivationFileJournalStoreTest, ProductionPreparationRequiresRootOwnership) {
    if (::geteuid() != 0 || ::getegid() != 0) GTEST_SKIP() << "needs root";
    const auto store = Store::prepareProduction(
        platform::system::SystemRoots(tree.root() / "home", tree.root()), clock);
    EXPECT_EQ(names(), std::vector<std::string>{"activation.lock"});
    // Only the mode changes, the owner stays root. A store prepared earlier notices it on opening
    // its next section, and a new preparation refuses the directory too, with a different message.
    ASSERT_EQ(::chmod(storeDirectory().c_str(), 0750), 0);
    expectError([&] { store->withExclusiveLock([] {}); },
                Error::poisoned("activation journal directory is not root-owned mode 0700"));
    expectError([&] { Store::prepareProduction(platform::system::SystemRoots(tree.root() / "home", tree.root()), clock); },
                Error::poisoned("activation journal directory is not exact"));
}

// Each section brings the status in line with the journal and sweeps stale
// temporaries. A failure or a crash at the removal of a stale status (no
// readable journal) or of a stale temporary stops the section before its body;
// a failure is reported in place of the load failure. The next section, with
// nothing injected, finishes the removal.
TEST_F(TrustedActivationFileJournalStoreTest, AFailedOrInterruptedStaleRemovalStopsTheSectionUntilTheNext) {
    // With a missing or damaged journal the existing status is stale; the valid state is used for
    // the stale temporary instead.
    enum class JournalState { missing, damaged, valid };
    struct StaleCase {
        const char* title;
        JournalState journal;
        Step step;
        std::string target;
        Fault fault;
        std::optional<Error> expected;  // none: a simulated crash
        bool left;  // the status (or the temporary) is still there after the stopped section
    };
    // Using the full temporary name as the target keeps the fault away from the journal itself,
    // whose shorter name does not contain it.
    const std::string temporary = std::string(".journal.json.") + uuid + ".tmp";
    const auto clearing = Error::commandFailed("failed clearing stale activation status");
    const auto syncing = Error::commandFailed("failed syncing stale activation status removal");
    const auto sweeping = Error::poisoned("stale activation journal temporary cannot be removed");
    // A stop at the removal leaves the file in place, whereas a stop at the removal sync comes
    // after the file is gone, so left is true for the first step and false for the second.
    const std::vector<StaleCase> cases = {
        {"no journal, removal fails", JournalState::missing, Step::removal, "status.json", Fault::fail, clearing, true},
        {"no journal, removal sync fails", JournalState::missing, Step::removalSync, "status.json", Fault::fail,
         syncing, false},
        {"damaged journal, removal fails", JournalState::damaged, Step::removal, "status.json", Fault::fail, clearing,
         true},
        {"damaged journal, removal sync fails", JournalState::damaged, Step::removalSync, "status.json", Fault::fail,
         syncing, false},
        {"no journal, crash at the removal", JournalState::missing, Step::removal, "status.json", Fault::crash,
         std::nullopt, true},
        {"damaged journal, crash at the removal sync", JournalState::damaged, Step::removalSync, "status.json",
         Fault::crash, std::nullopt, false},
        {"stale temporary, removal fails", JournalState::valid, Step::removal, temporary, Fault::fail, sweeping,
         true},
        {"stale temporary, crash at the removal", JournalState::valid, Step::removal, temporary, Fault::crash,
         std::nullopt, true},
    };
    for (const StaleCase& staleCase : cases) {
        SCOPED_TRACE(staleCase.title);
        std::filesystem::remove_all(storeDirectory());
        armed.reset();
        const auto store = prepared();
        store->withExclusiveLock([&] { store->persist(newJournal); });
        switch (staleCase.journal) {
            case JournalState::missing:
                std::filesystem::remove(storeDirectory() / "journal.json");
                break;
            case JournalState::damaged:
                // One appended space is enough to make the journal noncanonical while its data
                // stays the same.
                std::ofstream(storeDirectory() / "journal.json", std::ios::binary | std::ios::app) << " ";
                break;
            case JournalState::valid:
                // The content is an unfinished JSON object, as a torn write might leave, so the
                // sweep has to work without parsing it. The mode is then set to 0600, the same as
                // the journal's.
                std::ofstream(storeDirectory() / temporary, std::ios::binary) << "{";
                std::filesystem::permissions(storeDirectory() / temporary, std::filesystem::perms::owner_read |
                                                                               std::filesystem::perms::owner_write);
                break;
        }
        // Armed before the section opens, because the removals under test happen on entry, ahead
        // of the body.
        armed = Armed{staleCase.step, staleCase.target, staleCase.fault};
        bool ran = false;
        if (staleCase.expected) {
            expectError([&] { store->withExclusiveLock([&] { ran = true; }); }, *staleCase.expected);
        } else {
            EXPECT_THROW(store->withExclusiveLock([&] { ran = true; }), TrustedActivationStateSimulatedCrash);
        }
        EXPECT_FALSE(ran);
        const bool temporaryStep = staleCase.target == temporary;
        // Looks at the file the fault was aimed at, before another section gets the chance to
        // finish the removal.
        EXPECT_EQ(fileBytes(temporaryStep ? temporary.c_str() : "status.json").has_value(), staleCase.left);
        armed.reset();
        // Removing the status does not repair the journal, so a damaged one still refuses the next
        // section. With a missing or valid journal the body runs.
        if (staleCase.journal == JournalState::damaged) {
            expectError([&] { store->withExclusiveLock([&] { ran = true; }); },
                        Error::poisoned("activation journal is noncanonical or has unknown fields"));
            EXPECT_FALSE(ran);
        } else {
            store->withExclusiveLock([&] { ran = true; });
            EXPECT_TRUE(ran);
        }
        // After the sweep the valid journal has its status again and no temporary remains. In the
        // other cases the status stays absent, as there is no readable journal to derive it from.
        if (temporaryStep) {
            EXPECT_EQ(names(), (std::vector<std::string>{"activation.lock", "journal.json", "status.json"}));
            EXPECT_EQ(fileBytes("status.json"), statusOf(newJournal));
        } else {
            EXPECT_FALSE(fileBytes("status.json").has_value());
        }
    }
}

}  // namespace orvel::sync_model::activation_file_journal_store_tests
