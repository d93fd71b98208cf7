/*
 * Shows that the production runner refuses all work while its collaborators stand ready to answer.
 * Spies for control, commands and probes append to one shared log and return agreeable values, so
 * a runner that delegated would both succeed and leave a trace. The tests check what the runner
 * holds, call its requirements directly, and then drive it through an executor with an in-memory
 * journal store. In the last two, success means a disabled error together with an empty log; the
 * error alone would not prove that nothing was reached first.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminExecutor.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminJournal.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationProductionProbeConfiguration.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationProductionRunner.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationRollbackAction.hpp"
#include "TestSupport/TrustedActivationAdminFixtures.hpp"
#include "TestSupport/TrustedActivationAdminMemoryJournalStore.hpp"

namespace orvel::sync_model::production_runner_tests {
namespace {

// Collaborators that answer everything and count every call, so a runner that
// reached any of them shows it.
struct ProductionRunnerCallLog {
    // Names in call order. The three spies write to the same vector, so one emptiness check covers
    // them all, and the first element names the earliest collaborator reached.
    std::vector<std::string> calls;
};

// Gives the favourable answer wherever one exists: available, absent when asked about absence, and
// sample receipts on request. A refusal seen by the tests therefore cannot have come from this
// collaborator.
class ProductionRunnerSpyControl final : public TrustedActivationProtectedControl {
public:
    explicit ProductionRunnerSpyControl(std::shared_ptr<ProductionRunnerCallLog> log) : log_(std::move(log)) {}

    // The comma operator records the call first and then yields true, which keeps recording and
    // answer in one return statement.
    bool activationAdminAvailable() const override { return note("activationAdminAvailable"), true; }
    void rederiveAuthorizedCallerBinding(const TrustedActivationAdminPlan&) override { note("rederive"); }
    TrustedActivationCompatibilityTransition compatibilityTransition(const TrustedActivationAdminPlan& plan) override {
        note("compatibilityTransition");
        return test_support::activation_admin::sampleTransition(plan);
    }
    // Takes the receipt digest from the transition passed in, so the admission matches the
    // transition the caller holds and not an independently built one.
    TrustedProtectedActivationAdmission requestAdmission(const TrustedActivationAdminPlan& plan, const std::string&,
                                                         const std::string&,
                                                         const TrustedActivationCompatibilityTransition& t) override {
        note("requestAdmission");
        return test_support::activation_admin::sampleAdmission(plan, t.transitionReceiptDigest);
    }
    // Finding nothing is an ordinary answer here, expressed as an empty optional and not as an
    // error.
    std::optional<TrustedProtectedActivationAdmission> discoverAdmission(
        const TrustedActivationAdminPlan&, const std::string&, const std::string&,
        const TrustedActivationCompatibilityTransition&) override {
        note("discoverAdmission");
        return std::nullopt;
    }
    void revalidateAdmission(const TrustedProtectedActivationAdmission&, const TrustedActivationAdminPlan&,
                             const std::string&, const TrustedActivationCompatibilityTransition&) override {
        note("revalidateAdmission");
    }
    void cancelAdmission(const TrustedProtectedActivationAdmission&) override { note("cancelAdmission"); }
    bool admissionIsAbsent(const TrustedProtectedActivationAdmission&) override {
        note("admissionIsAbsent");
        return true;
    }
    TrustedActivationMountReceipt acquireLease(const TrustedActivationAdminPlan& plan,
                                               const TrustedProtectedActivationAdmission& admission,
                                               const TrustedActivationDeviceProbe& device) override {
        note("acquireLease");
        return test_support::activation_admin::sampleMountReceipt(plan, admission, device);
    }
    std::optional<TrustedActivationMountReceipt> discoverLease(const TrustedActivationAdminPlan&,
                                                               const TrustedProtectedActivationAdmission&,
                                                               const TrustedActivationDeviceProbe&) override {
        note("discoverLease");
        return std::nullopt;
    }
    void validateActive(const TrustedActivationAdminPlan&, const TrustedProtectedActivationAdmission&,
                        const TrustedActivationDeviceProbe&, const TrustedActivationMountReceipt&,
                        const TrustedActivationCompatibilityTransition&) override {
        note("validateActive");
    }
    void releaseLease(const TrustedActivationMountReceipt&) override { note("releaseLease"); }
    bool leaseIsAbsent(const TrustedActivationMountReceipt&) override {
        note("leaseIsAbsent");
        return true;
    }
    void validateRollbackAuthorization(const TrustedActivationRollbackAuthorization&, const TrustedActivationAdminPlan&,
                                       const TrustedActivationAdminJournal&) override {
        note("validateRollbackAuthorization");
    }

private:
    // Can be const, as the availability query requires, because it changes the log behind the
    // pointer and not the spy itself.
    void note(const char* call) const { log_->calls.emplace_back(call); }
    std::shared_ptr<ProductionRunnerCallLog> log_;
};

// Starts no process. It logs the executable, leaves out the arguments and returns a
// default-constructed result, so the test machine is untouched even if a command is requested.
class ProductionRunnerSpyCommands final : public TrustedActivationCommandExecuting {
public:
    explicit ProductionRunnerSpyCommands(std::shared_ptr<ProductionRunnerCallLog> log) : log_(std::move(log)) {}
    TrustedActivationCommandResult run(const std::string& executable, const std::vector<std::string>&) const override {
        log_->calls.push_back("run " + executable);
        return {};
    }

private:
    std::shared_ptr<ProductionRunnerCallLog> log_;
};

// Reports probing as available, the exact mount as present and the validations as passed, so a
// runner that consulted it would find no reason here to stop.
class ProductionRunnerSpyProbes final : public TrustedActivationOSProbing {
public:
    explicit ProductionRunnerSpyProbes(std::shared_ptr<ProductionRunnerCallLog> log) : log_(std::move(log)) {}
    bool activationProbesAvailable() const override { return note("activationProbesAvailable"), true; }
    std::set<std::string> attachedWholeDisks() override { return note("attachedWholeDisks"), std::set<std::string>{}; }
    // Declared noexcept, so an exception leaving this body would terminate the whole test program.
    // That is why the recording helper below has to contain its own failures.
    TrustedActivationDeviceClassification classifyDevice(const std::string&,
                                                         const TrustedActivationAdminPlan&) noexcept override {
        note("classifyDevice");
        return TrustedActivationDeviceClassification::unrelated();
    }
    void validateExactMountTarget() override { note("validateExactMountTarget"); }
    bool exactMountIsPresent(const TrustedActivationAdminPlan&, const TrustedActivationDeviceProbe&) override {
        return note("exactMountIsPresent"), true;
    }
    void validateExactMountReceipt(const TrustedActivationMountReceipt&, const TrustedActivationAdminPlan&,
                                   const TrustedActivationDeviceProbe&) override {
        note("validateExactMountReceipt");
    }
    void validateFSKitMountReadiness(const TrustedActivationAdminPlan&) override { note("validateFSKitMountReadiness"); }

private:
    // Appending may allocate and throw, and classifyDevice calls this from a noexcept function.
    // Swallowing the exception costs at most one log entry, where letting it out would end the
    // process.
    void note(const char* call) const noexcept {
        try {
            log_->calls.emplace_back(call);
        } catch (...) {
        }
    }
    std::shared_ptr<ProductionRunnerCallLog> log_;
};

class TrustedActivationProductionRunnerTest : public ::testing::Test {
protected:
    // Must stay declared before the three spies. Members are initialised in declaration order, and
    // each spy copies this pointer in its initialiser; if it came later, they would copy a pointer
    // not yet constructed. GoogleTest builds a new fixture for every test, so the log starts empty
    // each time.
    std::shared_ptr<ProductionRunnerCallLog> log = std::make_shared<ProductionRunnerCallLog>();
    std::shared_ptr<ProductionRunnerSpyControl> control = std::make_shared<ProductionRunnerSpyControl>(log);
    std::shared_ptr<ProductionRunnerSpyCommands> commands = std::make_shared<ProductionRunnerSpyCommands>(log);
    std::shared_ptr<ProductionRunnerSpyProbes> probes = std::make_shared<ProductionRunnerSpyProbes>(log);
};

TEST_F(TrustedActivationProductionRunnerTest, HoldsItsCollaboratorsAndTheProductionLocations) {
    // Checked at compile time: turning the constant on stops this file from building, before any
    // test can run.
    static_assert(!TrustedActivationProductionRunner::runtimeActivationEnabled);
    const TrustedActivationProductionRunner runner(control, commands, probes);
    // These compare pointers, so the runner must hold the very objects it was given and not copies
    // or substitutes.
    EXPECT_EQ(runner.control(), control);
    EXPECT_EQ(runner.commands(), commands);
    EXPECT_EQ(runner.probes(), probes);
    // The locations are pinned twice, against literals here and against the probe configuration
    // below. Changing the runner or the configuration alone breaks the agreement between them, and
    // changing both together still breaks the literals.
    EXPECT_EQ(TrustedActivationProductionRunner::cartridgePath,
              "/Library/Application Support/Quillbank/Trusted/cartridge.raw");
    EXPECT_EQ(TrustedActivationProductionRunner::mountPoint, "/Volumes/Quillbank");
    const auto& production = TrustedActivationProductionProbeConfiguration::production();
    EXPECT_EQ(TrustedActivationProductionRunner::cartridgePath, production.cartridgePath);
    EXPECT_EQ(TrustedActivationProductionRunner::mountPoint, production.mountPoint);
}

// Calls the runner's requirements one by one with matching arguments and expects the same disabled
// error from each. The calls are independent: none uses the result of an earlier one, so a single
// wrong answer does not hide the rest.
TEST_F(TrustedActivationProductionRunnerTest, EveryRequirementIsDisabledWithoutReachingAnyCollaborator) {
    namespace fixtures = test_support::activation_admin;
    TrustedActivationProductionRunner runner(control, commands, probes);
    // The values below derive from this one plan: digest, operation ID, transition, admission,
    // device, mount receipt and rollback authorization. Because they agree with each other, a
    // refusal cannot be put down to mismatched input.
    const TrustedActivationAdminPlan plan = fixtures::samplePlan();
    const std::string planDigest = validatedPlanDigest(plan);
    const std::string operationID = fixtures::admissionOperationID(plan);
    const TrustedActivationCompatibilityTransition transition = fixtures::sampleTransition(plan);
    const TrustedProtectedActivationAdmission admission =
        fixtures::sampleAdmission(plan, transition.transitionReceiptDigest);
    const TrustedActivationDeviceProbe device = fixtures::sampleDevice(plan);
    const TrustedActivationMountReceipt mount = fixtures::sampleMountReceipt(plan, admission, device);
    const TrustedActivationRollbackAuthorization authorization =
        fixtures::sampleRollbackAuthorization(plan, TrustedActivationRollbackAction::deactivate, 1'700'000'000'000);
    // Left default-constructed, as the refusal has to come before the journal's content matters.
    TrustedActivationAdminJournal journal;

    // In the interface's order; the observations answering a Boolean or an
    // optional (7, 9, 12, 14, 17) are refused like the effects.
    const std::vector<std::pair<const char*, std::function<void()>>> requirements = {
        {"1 rederiveSignedCodeIdentity", [&] { runner.rederiveSignedCodeIdentity(plan); }},
        {"2 compatibilityTransition", [&] { runner.compatibilityTransition(plan); }},
        {"3 requestProtectedAdmission",
         [&] { runner.requestProtectedAdmission(plan, planDigest, operationID, transition); }},
        {"4 discoverProtectedAdmission",
         [&] { runner.discoverProtectedAdmission(plan, planDigest, operationID, transition); }},
        {"5 revalidateProtectedAdmission",
         [&] { runner.revalidateProtectedAdmission(admission, plan, planDigest, transition); }},
        {"6 cancelProtectedAdmission", [&] { runner.cancelProtectedAdmission(admission); }},
        {"7 protectedAdmissionIsAbsent", [&] { runner.protectedAdmissionIsAbsent(admission); }},
        {"8 attachReadonlyNoAutoMount", [&] { runner.attachReadonlyNoAutoMount(plan); }},
        {"9 discoverAttachedDevice", [&] { runner.discoverAttachedDevice(plan); }},
        {"10 validateFSKitMountReadiness", [&] { runner.validateFSKitMountReadiness(plan); }},
        {"11 mountExactFSKit", [&] { runner.mountExactFSKit(plan, device); }},
        {"12 discoverExactMount", [&] { runner.discoverExactMount(plan, device); }},
        {"13 verifyMountAndAcquireProtectedLease",
         [&] { runner.verifyMountAndAcquireProtectedLease(plan, admission, device); }},
        {"14 discoverProtectedLease", [&] { runner.discoverProtectedLease(plan, admission, device); }},
        {"15 validateActive", [&] { runner.validateActive(plan, admission, device, mount, transition); }},
        {"16 releaseProtectedLease", [&] { runner.releaseProtectedLease(mount); }},
        {"17 protectedLeaseIsAbsent", [&] { runner.protectedLeaseIsAbsent(mount); }},
        {"18 validateSignedRollbackAuthorization",
         [&] { runner.validateSignedRollbackAuthorization(authorization, plan, journal); }},
        {"19 unmountExact", [&] { runner.unmountExact(device); }},
        {"20 detachExact", [&] { runner.detachExact(device); }},
    };
    // Guards the table itself: a row deleted by accident would otherwise just shrink the coverage.
    // ASSERT ends the test here, as the numbered names would no longer match the list.
    ASSERT_EQ(requirements.size(), 20u);
    for (const auto& [name, call] : requirements) {
        SCOPED_TRACE(name);
        try {
            call();
            // Reached when the call returns normally. The failure is recorded without leaving the
            // loop, so one run lists all the requirements that answered.
            ADD_FAILURE() << "the requirement answered";
        } catch (const TrustedActivationAdminError& error) {
            // Equality on the whole error is stricter than catching the type: a validation error
            // of the same class would be caught here and still fail.
            EXPECT_EQ(error, TrustedActivationAdminError::executorDisabled());
        }
    }
    // Arguments that bind nothing are refused the same way, before any check.
    TrustedActivationAdminPlan empty;
    // Default-constructed like the empty plan. If a requirement validated its arguments before
    // refusing, these calls would be expected to raise a different error from the disabled one.
    TrustedActivationDeviceProbe nowhere;
    // The range-based for keeps this temporary vector alive until the loop ends, so it needs no
    // name of its own.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { runner.attachReadonlyNoAutoMount(empty); },
             [&] { runner.discoverExactMount(empty, nowhere); },
             [&] { runner.detachExact(nowhere); },
         }) {
        try {
            call();
            ADD_FAILURE() << "the requirement answered";
        } catch (const TrustedActivationAdminError& error) {
            EXPECT_EQ(error, TrustedActivationAdminError::executorDisabled());
        }
    }
    // The streamed part is evaluated only if the expectation fails, when the log has at least one
    // entry. So front() is never called on an empty vector.
    EXPECT_TRUE(log->calls.empty()) << log->calls.front();
}

// Moves one level up: the executor owns the journal and the failpoints, so it could leave traces
// of its own even though the runner refuses. The checks at the end cover the store, the failpoints
// and the collaborators separately.
TEST_F(TrustedActivationProductionRunnerTest, AnExecutorOverItRefusesActivationWithoutWritingOrActing) {
    namespace fixtures = test_support::activation_admin;
    const auto store = std::make_shared<fixtures::TrustedActivationAdminMemoryJournalStore>();
    int clockReads = 0;
    // Collects the failpoints the executor reports through its callback. The callback returns
    // normally, so it never interrupts an activation itself.
    std::vector<TrustedActivationAdminFailpoint> failpointsPassed;
    TrustedActivationAdminExecutor executor(
        store, std::make_shared<TrustedActivationProductionRunner>(control, commands, probes),
        [&] {
            ++clockReads;
            return std::int64_t{1'800'000'000'000};
        },
        [&](TrustedActivationAdminFailpoint point) { failpointsPassed.push_back(point); });
    const TrustedActivationAdminPlan plan = fixtures::samplePlan();

    // The second attempt shows that a refusal leaves nothing behind that changes the outcome. Had
    // the first one stored an unfinished operation, the executor might take another path or report
    // another error.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        try {
            executor.activate(plan);
            // Reached if activate returns. The state checks below still run afterwards and show
            // what was written along the way.
            ADD_FAILURE() << "activated";
        } catch (const TrustedActivationAdminError& error) {
            EXPECT_EQ(error, TrustedActivationAdminError::executorDisabled());
        }
    }
    // Looks at the store from several sides: no write recorded, no current journal, no published
    // receipt. An empty journal alone would not exclude one that was written and later removed.
    EXPECT_TRUE(store->persisted.empty());
    EXPECT_FALSE(store->journal.has_value());
    EXPECT_TRUE(store->publishedReceipts.empty());
    // Counts store calls made without the lock held. Zero means that whatever the executor did ask
    // of the store during the two attempts, it asked under the lock.
    EXPECT_EQ(store->callsOutsideLock, 0u);
    // An empty list places the refusal ahead of the first failpoint the executor would report.
    EXPECT_TRUE(failpointsPassed.empty());
    // The same log serves the runner's three collaborators, so this also excludes calls made
    // before the error was raised. As above, front() is evaluated only on failure.
    EXPECT_TRUE(log->calls.empty()) << "no program started, no probe asked, no control called: " << log->calls.front();
}

}  // namespace
}  // namespace orvel::sync_model::production_runner_tests
