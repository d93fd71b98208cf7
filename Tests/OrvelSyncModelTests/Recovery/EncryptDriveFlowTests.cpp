/*
 * Drives the recovery flow of an encrypted drive through a scripted worker and two hand-run
 * executors, and checks the published fields and the worker calls. An operation starts as a task
 * on the main executor, its worker call or folder reset waits on the call executor, and the answer
 * comes back to the main executor. Tests can therefore stop between two tasks or settle until both
 * queues are empty. Worker answers must be scripted before the call that takes them runs. The last
 * two tests leave the fixture: one uses seeded random sources, the other real threads.
 */
#include <cstdint>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/BackgroundExecutor.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonErrorMessage.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/MainExecutor.hpp"
#include "OrvelSyncModel/Recovery/EncryptDriveFlow.hpp"
#include "OrvelSyncModel/Recovery/MemoryRecoveryKeyStore.hpp"
#include "OrvelSyncModel/Recovery/RecoveryPassphrase.hpp"
#include "Platform/Bundle/MainBundle.hpp"
#include "TestSupport/ScriptedRecoveryDaemonClient.hpp"

namespace orvel::sync_model::encrypt_drive_flow_tests {
namespace {

// Holds a flow together with everything it is built from. Several tests replace the client and
// call SetUp again to get a fresh flow per case. The executors, the generator count and the picks
// are not renewed by that, so a test that depends on them has to reset them itself.
class EncryptDriveFlowTest : public ::testing::Test {
public:
    using Scripted = test_support::ScriptedRecoveryDaemonClient;
    using Step = EncryptDriveStep;
    using Positions = std::pair<std::int64_t, std::int64_t>;

    static constexpr const char* drivePath = "/home/ada/Quillbank Drive";
    // Ten words, starting with a capital and already in canonical spelling. Positions count from
    // 1, so word 4 is "actor" and word 9 is "alarm".
    static constexpr const char* workerPhrase = "Able acid acorn actor adapt agent agree aisle alarm album";

    // A key store whose every save fails with `error`.
    class FailingKeyStore final : public RecoveryKeyStoring {
    public:
        explicit FailingKeyStore(std::exception_ptr error) : error_(std::move(error)) {}
        // Counts before throwing, so a test can tell a save that was tried and failed from one
        // that was not tried. Rethrowing the stored pointer keeps the exception object the same,
        // which the caller's comparison relies on.
        void save(const std::string&, const std::string&, const std::string&) override {
            ++saves;
            std::rethrow_exception(error_);
        }
        std::optional<std::string> load(const std::string&) override { return std::nullopt; }
        int saves = 0;

    private:
        std::exception_ptr error_;
    };

    // Run by the test framework before each test, and called again by tests that have put a new
    // client in place. Creating a flow takes one phrase from the generator, so a second SetUp
    // raises generatorCalls once more.
    void SetUp() override {
        flow = EncryptDriveFlow::create(
            drivePath, client,
            [this] {
                // The number in the phrase tells which draw it came from: creating the flow takes
                // "Generated phrase 1" and the first begin "Generated phrase 2".
                ++generatorCalls;
                return "Generated phrase " + std::to_string(generatorCalls);
            },
            [this](std::int64_t count) {
                // Notes how many words the flow offered to pick from, then hands out the scripted
                // pairs in order. With none left it answers words 1 and 2, so tests that do not
                // care about the positions need no script.
                pickerCounts.push_back(count);
                if (picks.empty()) return Positions(1, 2);
                const auto next = picks.front();
                picks.pop_front();
                return next;
            },
            mainExecutor, callExecutor);
    }

    // Runs the main thread and the worker calls until nothing is pending.
    void settle() {
        // One pass is not enough: a main-thread task can queue a worker call, whose answer queues
        // a main-thread task again. The loop ends when neither queue ran anything in a pass. C++
        // does not fix which side of the sum runs first, and the result does not depend on it.
        while (mainExecutor->runAll() + callExecutor->runAll() > 0) {
        }
    }

    // A completed preparation of the worker's ten-word phrase.
    void prepareWorkerPhrase(const std::string& scopeId = "scope-1") {
        // The answer is the phrase, the kit and the scope id, in that order. The kit text contains
        // the scope id, so kits of different scopes can be told apart.
        client->scriptPrepare({workerPhrase, "KIT-TEXT " + scopeId, scopeId});
        flow->begin();
        settle();
        // A failed ASSERT leaves this helper but not the calling test, which would then go on with
        // an unprepared flow.
        ASSERT_EQ(flow->step().value(), Step::recoveryKey());
    }

    // Types the two asked words one character at a time.
    void confirmWords() {
        // The asked positions are read from the published confirmation, so this works for any pair
        // the picker gave, as long as both positions exist in the phrase.
        const auto& confirmation = flow->confirmation().value();
        const auto type = [&](const std::string& word, bool first) {
            // For "Able" this sends "A", "Ab", "Abl" and "Able", each marked as not pasted, the
            // way a person's typing arrives.
            for (std::size_t n = 1; n <= word.size(); ++n) {
                if (first) {
                    flow->setConfirmationFirst(word.substr(0, n), false);
                } else {
                    flow->setConfirmationSecond(word.substr(0, n), false);
                }
            }
        };
        // Positions count from 1 and the vector from 0, hence the minus one: with the default
        // picks 1 and 2 the elements 0 and 1 are typed, "Able" and "acid". The confirmation is
        // read again for the second word because typing the first has published a new value.
        type(confirmation.words[static_cast<std::size_t>(confirmation.firstIndex - 1)], true);
        type(flow->confirmation().value().words[static_cast<std::size_t>(confirmation.secondIndex - 1)], false);
        ASSERT_TRUE(flow->confirmation().value().isComplete());
    }

    // Records the name of every published field as it is written, in order.
    void recordWrites() {
        // Starts a new recording. Call it after the arrangement, since whatever is written from
        // here on is counted. Subscribing does not itself record a name: an operation that writes
        // nothing leaves the list empty.
        writes.clear();
        connections = {
            flow->step().subscribe([this](const Step&) { writes.emplace_back("step"); }),
            flow->recoveryPhrase().subscribe([this](const std::string&) { writes.emplace_back("recoveryPhrase"); }),
            flow->kit().subscribe([this](const std::optional<std::string>&) { writes.emplace_back("kit"); }),
            flow->customPhraseMode().subscribe([this](bool) { writes.emplace_back("customPhraseMode"); }),
            flow->confirmation().subscribe(
                [this](const RecoveryConfirmation&) { writes.emplace_back("confirmation"); }),
            flow->saveNotice().subscribe(
                [this](const std::optional<std::string>&) { writes.emplace_back("saveNotice"); }),
            flow->clipboard().subscribe(
                [this](const RecoveryClipboardWatch&) { writes.emplace_back("clipboard"); }),
        };
    }

    // Queued tasks wait until a test runs them, so the state between two tasks can be checked
    // without real threads or waiting.
    std::shared_ptr<ManualMainExecutor> mainExecutor = std::make_shared<ManualMainExecutor>();
    // Holds the worker calls and folder resets. Keeping it apart from the main executor lets a
    // test show that a step was published before the worker was asked.
    std::shared_ptr<ManualExecutor> callExecutor = std::make_shared<ManualExecutor>();
    std::shared_ptr<Scripted> client = std::make_shared<Scripted>();
    int generatorCalls = 0;
    std::vector<std::int64_t> pickerCounts;
    // Pairs for the picker, taken from the front. A begin that succeeds uses two: one for the
    // generated phrase and one for the worker's.
    std::deque<Positions> picks;
    // Declared after the counters and picks that its callbacks use, so it is destroyed before
    // them.
    std::shared_ptr<EncryptDriveFlow> flow;
    std::vector<std::string> writes;
    // Declared last and so destroyed first, before the list the subscriptions write into and
    // before the flow they watch.
    std::vector<ChangeConnection> connections;
};

// A new flow has a phrase and a confirmation to show without any work queued. The first positions,
// 1 and 2, do not come from the picker, which has not been asked yet.
TEST_F(EncryptDriveFlowTest, StartsAtIntroWithOneGeneratedPhrase) {
    EXPECT_EQ(generatorCalls, 1);
    EXPECT_TRUE(pickerCounts.empty());
    EXPECT_EQ(flow->step().value(), Step::intro());
    EXPECT_EQ(flow->recoveryPhrase().value(), "Generated phrase 1");
    EXPECT_EQ(flow->kit().value(), std::nullopt);
    EXPECT_FALSE(flow->customPhraseMode().value());
    EXPECT_EQ(flow->confirmation().value(),
              RecoveryConfirmation({"Generated", "phrase", "1"}, 1, 2));
    EXPECT_EQ(flow->saveNotice().value(), std::nullopt);
    EXPECT_EQ(flow->clipboard().value(), RecoveryClipboardWatch{});
    EXPECT_FALSE(flow->canContinueFromRecovery());
    EXPECT_EQ(mainExecutor->pendingCount(), 0u);
}

TEST_F(EncryptDriveFlowTest, BeginPreparesCanonicallyAndFollowsTheWorkersPhrase) {
    client->scriptPrepare({workerPhrase, "KIT", "scope-1"});
    // The first pair goes with the generated phrase of three words, the second with the worker's
    // ten.
    picks = {{2, 3}, {9, 4}};
    flow->begin();
    // Runs just the task queued by begin. It publishes the new phrase and the provisioning step
    // and leaves the worker call waiting, which is why the call count is still 0 below.
    ASSERT_TRUE(mainExecutor->runNext());
    // The preparation is under way with the new phrase; the worker has not answered.
    EXPECT_EQ(flow->step().value(), Step::provisioning());
    EXPECT_EQ(flow->recoveryPhrase().value(), "Generated phrase 2");
    EXPECT_EQ(flow->confirmation().value(), RecoveryConfirmation({"Generated", "phrase", "2"}, 2, 3));
    EXPECT_EQ(client->callCount(), 0u);
    settle();

    EXPECT_EQ(client->calls(), (std::vector<Scripted::Call>{
                                   {Scripted::prepareMethod, drivePath, "Generated phrase 2",
                                    RecoveryPhraseMode::canonical}}));
    EXPECT_EQ(flow->step().value(), Step::recoveryKey());
    // The worker's phrase replaces the one that was sent. The confirmation must be built from it
    // as well, or the user would be asked for words of a phrase that no longer applies.
    EXPECT_EQ(flow->recoveryPhrase().value(), workerPhrase);
    EXPECT_EQ(flow->kit().value(), std::optional<std::string>("KIT"));
    EXPECT_EQ(flow->confirmation().value(), RecoveryConfirmation(RecoveryPassphrase::words(workerPhrase), 9, 4));
    // The picker was asked once per phrase: for the 3 words of "Generated phrase 2" and for the 10
    // words of the worker's phrase.
    EXPECT_EQ(pickerCounts, (std::vector<std::int64_t>{3, 10}));
    EXPECT_EQ(flow->confirmation().value().prompt(), "Enter word 9 and word 4.");
}

// Tries with one word first, which must leave both the step and the worker alone, then completes
// the second word and tries again on the same flow. The first refusal must not block the later
// attempt.
TEST_F(EncryptDriveFlowTest, ProvisionNeedsACompleteConfirmationAndAKit) {
    prepareWorkerPhrase();
    flow->setConfirmationFirst("able", false);  // the second word is missing
    flow->provision();
    settle();
    EXPECT_EQ(client->calls(Scripted::provisionMethod).size(), 0u);
    EXPECT_EQ(flow->step().value(), Step::recoveryKey());

    // The id differs from the prepared "scope-1" on purpose, so the final step shows that `done`
    // carries the id from the provisioning answer.
    client->scriptProvision({"ok", "scope-final"});
    confirmWords();
    flow->provision();
    ASSERT_TRUE(mainExecutor->runNext());
    EXPECT_EQ(flow->step().value(), Step::provisioning());
    settle();
    EXPECT_EQ(client->calls(Scripted::provisionMethod),
              (std::vector<Scripted::Call>{{Scripted::provisionMethod, drivePath, workerPhrase, std::nullopt}}));
    EXPECT_EQ(flow->step().value(), Step::done("scope-final"));
}

// Follows a typed phrase from entry to preparation. It can be confirmed word by word before the
// worker has seen it, but it cannot be continued from or provisioned until a preparation has
// brought a kit.
TEST_F(EncryptDriveFlowTest, ACustomPhraseHasNoKitUntilItIsPrepared) {
    flow->useCustomPhrase("");
    flow->useCustomPhrase("  my own words here\n");
    EXPECT_TRUE(flow->customPhraseMode().value());
    // The published phrase keeps its blanks and line break, while the words to confirm are split
    // without them. The two must not be mixed up, since the phrase is later sent exactly as typed.
    EXPECT_EQ(flow->recoveryPhrase().value(), "  my own words here\n");
    EXPECT_EQ(flow->kit().value(), std::nullopt);
    EXPECT_EQ(flow->step().value(), Step::intro());
    EXPECT_EQ(flow->confirmation().value().words, (std::vector<std::string>{"my", "own", "words", "here"}));
    flow->setConfirmationFirst("m", false);
    flow->setConfirmationFirst("my", false);
    flow->setConfirmationSecond("o", false);
    flow->setConfirmationSecond("ow", false);
    flow->setConfirmationSecond("own", false);
    ASSERT_TRUE(flow->confirmation().value().isComplete());
    // Both words are right, so the missing kit is what holds the flow back here.
    EXPECT_FALSE(flow->canContinueFromRecovery());
    flow->provision();
    settle();
    EXPECT_EQ(client->callCount(), 0u);

    // Sent as typed, blanks and all, in the exact mode.
    client->scriptPrepare({"my own words here", "KIT", "scope-c"});
    flow->prepareCustom();
    settle();
    EXPECT_EQ(client->calls(), (std::vector<Scripted::Call>{{Scripted::prepareMethod, drivePath,
                                                             "  my own words here\n", RecoveryPhraseMode::exact}}));
    EXPECT_EQ(flow->step().value(), Step::recoveryKey());
    // The worker's answer has replaced the typed text with "my own words here", but the flow still
    // counts as being in custom mode.
    EXPECT_TRUE(flow->customPhraseMode().value());
}

// A phrase made of blanks alone is treated as no phrase: preparing it sends nothing and publishes
// nothing, yet its completion runs so that the caller is not left waiting.
TEST_F(EncryptDriveFlowTest, ABlankCustomPhraseChangesNothing) {
    // The blanks go beyond ASCII, so a check for spaces, tabs and line ends alone would let this
    // phrase through.
    flow->useCustomPhrase(" \t\r\n\xE2\x80\xA8 ");
    const auto confirmationBefore = flow->confirmation().value();
    int changes = 0;
    // Subscribed after useCustomPhrase, whose own writes would otherwise be counted. What remains
    // is what prepareCustom does.
    const auto a = flow->step().subscribe([&](const Step&) { ++changes; });
    const auto b = flow->recoveryPhrase().subscribe([&](const std::string&) { ++changes; });
    const auto c = flow->confirmation().subscribe([&](const RecoveryConfirmation&) { ++changes; });
    const auto d = flow->customPhraseMode().subscribe([&](bool) { ++changes; });
    bool finished = false;
    flow->prepareCustom([&] { finished = true; });
    settle();
    EXPECT_TRUE(finished);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(client->callCount(), 0u);
    EXPECT_EQ(flow->step().value(), Step::intro());
    EXPECT_EQ(flow->confirmation().value(), confirmationBefore);
}

// Beginning after a typed phrase drops the typed text and its mode: the worker gets the next
// generated phrase, and custom mode is off afterwards.
TEST_F(EncryptDriveFlowTest, BeginAlwaysSendsTheCanonicalMode) {
    flow->useCustomPhrase("typed phrase");
    client->scriptPrepare({workerPhrase, "KIT", "scope-1"});
    flow->begin();
    settle();
    ASSERT_EQ(client->calls().size(), 1u);
    EXPECT_EQ(client->calls()[0].phraseMode, RecoveryPhraseMode::canonical);
    EXPECT_EQ(client->calls()[0].argument, "Generated phrase 2");
    EXPECT_FALSE(flow->customPhraseMode().value());
}

// A new preparation first returns the scope held from the one before. The give-back is scripted to
// fail, and the flow must carry on, because an error there says nothing about the new preparation.
TEST_F(EncryptDriveFlowTest, ASecondPreparationGivesBackTheFirstScopeEvenWhenThatFails) {
    prepareWorkerPhrase("scope-1");
    flow->noteKitSavedToFile();
    client->scriptDiscardFailure(std::make_exception_ptr(DaemonProtocolError::daemonError("no such scope")));
    client->scriptPrepare({"Zoom zesty", "KIT-2", "scope-2"});
    flow->begin();
    settle();
    // The order matters: the first scope is returned before the second preparation is sent.
    EXPECT_EQ(client->calls(), (std::vector<Scripted::Call>{
                                   {Scripted::prepareMethod, drivePath, "Generated phrase 2",
                                    RecoveryPhraseMode::canonical},
                                   {Scripted::discardMethod, drivePath, "scope-1", std::nullopt},
                                   {Scripted::prepareMethod, drivePath, "Generated phrase 3",
                                    RecoveryPhraseMode::canonical},
                               }));
    EXPECT_EQ(flow->step().value(), Step::recoveryKey());
    EXPECT_EQ(flow->kit().value(), std::optional<std::string>("KIT-2"));
    EXPECT_EQ(flow->saveNotice().value(), std::nullopt);  // begin clears it

    // The second scope is the one given back now.
    flow->discardIfUnprovisioned();
    settle();
    EXPECT_EQ(client->calls().back(), (Scripted::Call{Scripted::discardMethod, drivePath, "scope-2", std::nullopt}));
}

// A begin over a prepared scope runs in stages: a main-thread task, the give-back on the call
// executor, and then the preparation. Switching to a typed phrase between the last two must still
// count, so the mode may not be fixed when begin is called.
TEST_F(EncryptDriveFlowTest, APreparationReadsTheModeAfterTheGiveBack) {
    prepareWorkerPhrase("scope-1");
    client->scriptPrepare({workerPhrase, "KIT-2", "scope-2"});
    flow->begin();
    ASSERT_TRUE(mainExecutor->runNext());
    ASSERT_TRUE(callExecutor->runNext());  // the give-back
    // At this point the give-back has run but its answer has not been applied on the main thread,
    // so the preparation is still to come.
    flow->useCustomPhrase("switched meanwhile");
    settle();
    EXPECT_EQ(client->calls().back().phraseMode, RecoveryPhraseMode::exact);
}

// With a single word there is no second one to ask for. The picker is still asked for 2, the
// smallest count it can draw two different positions from, and the second position then has no
// word, so the confirmation stays incomplete.
TEST_F(EncryptDriveFlowTest, AOneWordPhraseNeverCompletes) {
    client->scriptPrepare({"Solitary", "KIT", "scope-1"});
    flow->begin();
    settle();
    EXPECT_EQ(pickerCounts.back(), 2);
    EXPECT_EQ(flow->confirmation().value().words, (std::vector<std::string>{"Solitary"}));
    flow->setConfirmationFirst("s", false);
    EXPECT_FALSE(flow->confirmation().value().isComplete());
    EXPECT_FALSE(flow->canContinueFromRecovery());
}

// Every error passes through both worker calls. The resulting step must be the same, while the kit
// is absent after a refused preparation and present after a refused provisioning, which leaves the
// user a way to try again.
TEST_F(EncryptDriveFlowTest, WorkerFailuresEndInAStep) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        Step step;
    };
    const auto workerError = std::make_exception_ptr(DaemonProtocolError::daemonError("recovery_passphrase_weak"));
    // A folder that is not empty has a step of its own; the other errors become a failed step with
    // a sentence for the user instead of the worker's code.
    const std::vector<Case> cases = {
        {"not empty", std::make_exception_ptr(DaemonProtocolError::repoNotEmpty()), Step::repoNotEmpty()},
        {"worker error", workerError,
         Step::failed("Choose a longer recovery key. This one is too easy to guess.")},
        {"locked", std::make_exception_ptr(DaemonProtocolError::scopeLocked()),
         Step::failed("This encrypted Drive is locked on this Mac.")},
    };
    // The flow is kept from case to case, so begin is also tried from the failed and repoNotEmpty
    // steps. The kit left by the previous round has to be cleared by the refused preparation.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client->scriptPrepareFailure(c.error);
        flow->begin();
        settle();
        EXPECT_EQ(flow->step().value(), c.step);
        EXPECT_EQ(flow->kit().value(), std::nullopt);

        prepareWorkerPhrase();
        confirmWords();
        client->scriptProvisionFailure(c.error);
        flow->provision();
        settle();
        EXPECT_EQ(flow->step().value(), c.step);
        // A failed provisioning keeps the prepared scope.
        EXPECT_TRUE(flow->kit().value().has_value());
    }
}

// The second begin has already returned "scope-1" before the worker refused. If the flow still
// remembered that id, the discard below would return the same scope twice.
TEST_F(EncryptDriveFlowTest, AFailedPreparationLeavesNoScopeToGiveBack) {
    prepareWorkerPhrase("scope-1");
    client->scriptPrepareFailure(std::make_exception_ptr(DaemonProtocolError::repoNotEmpty()));
    flow->begin();
    settle();
    const auto before = client->callCount();
    flow->discardIfUnprovisioned();
    settle();
    EXPECT_EQ(client->callCount(), before);
}

// First the steps in which a scope must be kept, provisioning and done, then those in which it is
// returned. Asking twice each time shows that the scope is forgotten after the first give-back.
TEST_F(EncryptDriveFlowTest, DiscardGivesBackAPreparedScopeOnceAndNeverWhileProvisioningOrDone) {
    // Provisioning under way: nothing is given back.
    prepareWorkerPhrase("scope-1");
    confirmWords();
    client->scriptProvision({"ok", "scope-1"});
    flow->provision();
    // Stops while the worker call is waiting. Returning the scope now would take it away from the
    // provisioning that is about to use it.
    ASSERT_TRUE(mainExecutor->runNext());
    ASSERT_EQ(flow->step().value(), Step::provisioning());
    flow->discardIfUnprovisioned();
    settle();
    EXPECT_EQ(flow->step().value(), Step::done("scope-1"));
    flow->discardIfUnprovisioned();
    settle();
    EXPECT_TRUE(client->calls(Scripted::discardMethod).empty());

    // In recoveryKey, repoNotEmpty and failed a prepared scope is given back once.
    struct Case {
        const char* name;
        std::exception_ptr provisionError;  // null: stay in recoveryKey
        Step step;
    };
    // "disk full" shows that an error text without a sentence of its own appears in the step as it
    // is.
    const std::vector<Case> cases = {
        {"recoveryKey", nullptr, Step::recoveryKey()},
        {"repoNotEmpty", std::make_exception_ptr(DaemonProtocolError::repoNotEmpty()), Step::repoNotEmpty()},
        {"failed", std::make_exception_ptr(DaemonProtocolError::daemonError("disk full")), Step::failed("disk full")},
    };
    // The cases use scope-2, scope-3 and scope-4, so a give-back of an earlier case's scope cannot
    // pass for the right one.
    int scope = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string scopeId = "scope-" + std::to_string(scope++);
        prepareWorkerPhrase(scopeId);
        if (c.provisionError) {
            confirmWords();
            client->scriptProvisionFailure(c.provisionError);
            flow->provision();
            settle();
        }
        ASSERT_EQ(flow->step().value(), c.step);
        const auto before = client->calls(Scripted::discardMethod).size();
        flow->discardIfUnprovisioned();
        settle();
        flow->discardIfUnprovisioned();
        settle();
        const auto discards = client->calls(Scripted::discardMethod);
        // Two requests, one more call. The count is taken relative to the case's start because the
        // client is shared by all of them.
        ASSERT_EQ(discards.size(), before + 1);
        EXPECT_EQ(discards.back(), (Scripted::Call{Scripted::discardMethod, drivePath, scopeId, std::nullopt}));
        EXPECT_EQ(flow->step().value(), c.step);
    }
}

TEST_F(EncryptDriveFlowTest, DiscardInIntroHasNothingToGiveBack) {
    flow->discardIfUnprovisioned();
    settle();
    EXPECT_EQ(client->callCount(), 0u);
}

TEST_F(EncryptDriveFlowTest, ResetAndRetryEmptiesTheDriveThenProvisions) {
    prepareWorkerPhrase("scope-1");
    confirmWords();
    client->scriptProvision({"ok", "scope-1"});
    int resets = 0;
    flow->resetAndRetry([&] { ++resets; });
    // After this one task the step already reads provisioning while the reset still waits, so the
    // user sees that work has started before the folder is emptied.
    ASSERT_TRUE(mainExecutor->runNext());
    EXPECT_EQ(flow->step().value(), Step::provisioning());
    EXPECT_EQ(resets, 0);
    settle();
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(client->calls(Scripted::provisionMethod),
              (std::vector<Scripted::Call>{{Scripted::provisionMethod, drivePath, workerPhrase, std::nullopt}}));
    EXPECT_EQ(flow->step().value(), Step::done("scope-1"));
}

TEST_F(EncryptDriveFlowTest, AFailedResetStopsBeforeProvisioning) {
    prepareWorkerPhrase("scope-1");
    confirmWords();
    // A reset reports failure by throwing. The flow has to catch that, put the text into the step
    // and skip the worker call, since the folder may be only partly emptied.
    flow->resetAndRetry([] { throw std::runtime_error("Permission denied"); });
    settle();
    EXPECT_EQ(flow->step().value(), Step::failed("Reset failed: Permission denied"));
    EXPECT_TRUE(client->calls(Scripted::provisionMethod).empty());
}

// A preparation the worker refused for a folder that is not empty leaves no
// kit, so resetAndRetry refuses; resetAndPrepare empties the folder and
// prepares again: a new generated phrase, or the phrase the user typed.
TEST_F(EncryptDriveFlowTest, ResetAndPrepareEmptiesTheFolderAfterARefusedPreparationAndPreparesAgain) {
    // Describes how the refused preparation is reached and what the second one must send: a
    // generated phrase in canonical mode or the typed one in exact mode. customAfter tells whether
    // the flow is still in custom mode at the end.
    struct Case {
        const char* name;
        std::function<void(EncryptDriveFlowTest&)> start;
        std::string sentPhrase;
        RecoveryPhraseMode mode;
        bool customAfter;
    };
    const std::vector<Case> cases = {
        {"generated", [](EncryptDriveFlowTest& t) { t.flow->begin(); }, "Generated phrase 3",
         RecoveryPhraseMode::canonical, false},
        {"typed",
         [](EncryptDriveFlowTest& t) {
             t.flow->useCustomPhrase("Typed Own Key, twelve+");
             t.flow->prepareCustom();
         },
         "Typed Own Key, twelve+", RecoveryPhraseMode::exact, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client = std::make_shared<Scripted>();
        // Set to 0 so that the numbers start over: SetUp draws phrase 1, begin draws 2 and the
        // preparation after the reset draws 3, the one expected in the first case.
        generatorCalls = 0;
        SetUp();
        client->scriptPrepareFailure(std::make_exception_ptr(DaemonProtocolError::repoNotEmpty()));
        c.start(*this);
        settle();
        ASSERT_EQ(flow->step().value(), Step::repoNotEmpty());
        ASSERT_FALSE(flow->kit().value());

        // The guard of resetAndRetry: nothing without a kit.
        int resets = 0;
        // resets must stay 0 here. The same counter is used for resetAndPrepare below, where
        // exactly 1 is expected, so a reset run too early would show twice.
        flow->resetAndRetry([&] { ++resets; });
        settle();
        EXPECT_EQ(resets, 0);
        EXPECT_EQ(flow->step().value(), Step::repoNotEmpty());

        client->scriptPrepare({c.sentPhrase, "KIT-TEXT again", "scope-2"});
        bool finished = false;
        flow->resetAndPrepare([&] { ++resets; }, [&] { finished = true; });
        ASSERT_TRUE(mainExecutor->runNext());
        EXPECT_EQ(flow->step().value(), Step::provisioning());
        EXPECT_EQ(resets, 0);  // the reset runs on the call executor
        settle();
        EXPECT_TRUE(finished);
        EXPECT_EQ(resets, 1);
        const auto prepares = client->calls(Scripted::prepareMethod);
        ASSERT_EQ(prepares.size(), 2u);
        // The second call is compared as a whole. For the typed phrase this shows that the text
        // survives the refusal and the reset, so the user need not type it again.
        EXPECT_EQ(prepares[1], (Scripted::Call{Scripted::prepareMethod, drivePath, c.sentPhrase, c.mode}));
        // Emptying and preparing stops at the recovery key; provisioning still needs the user's
        // confirmation of the new phrase.
        EXPECT_TRUE(client->calls(Scripted::provisionMethod).empty());
        EXPECT_EQ(flow->step().value(), Step::recoveryKey());
        EXPECT_EQ(flow->kit().value(), std::optional<std::string>("KIT-TEXT again"));
        EXPECT_EQ(flow->customPhraseMode().value(), c.customAfter);
    }
}

// First a reset that throws after a refused preparation, then starting points from which
// resetAndPrepare must do nothing. A wrong acceptance would empty a folder nobody agreed to empty,
// so the reset count is checked in each case.
TEST_F(EncryptDriveFlowTest, ResetAndPrepareFailsWithTheResetErrorAndRefusesOutsideARefusedPreparation) {
    client->scriptPrepareFailure(std::make_exception_ptr(DaemonProtocolError::repoNotEmpty()));
    flow->begin();
    settle();
    flow->resetAndPrepare([] { throw std::runtime_error("directory-removal-other-owner: /srv/drive"); });
    settle();
    EXPECT_EQ(flow->step().value(), Step::failed("Reset failed: directory-removal-other-owner: /srv/drive"));
    EXPECT_EQ(client->calls(Scripted::prepareMethod).size(), 1u);

    // Anywhere but a refused preparation, and without a reset operation,
    // nothing happens at all.
    struct Case {
        const char* name;
        std::function<void(EncryptDriveFlowTest&)> arrange;
        bool withReset;
    };
    const std::vector<Case> cases = {
        {"intro", [](EncryptDriveFlowTest&) {}, true},
        {"recovery key shown", [](EncryptDriveFlowTest& t) { t.prepareWorkerPhrase(); }, true},
        {"refused provisioning with a kit",
         [](EncryptDriveFlowTest& t) {
             t.prepareWorkerPhrase();
             t.confirmWords();
             // The provisioning is refused with the same error as a preparation and shows the same
             // step. What tells the two apart is the kit, and with a kit resetAndRetry is the way
             // on.
             t.client->scriptProvisionFailure(std::make_exception_ptr(DaemonProtocolError::repoNotEmpty()));
             t.flow->provision();
             t.settle();
             ASSERT_EQ(t.flow->step().value(), Step::repoNotEmpty());
         },
         true},
        {"no reset operation",
         [](EncryptDriveFlowTest& t) {
             t.client->scriptPrepareFailure(std::make_exception_ptr(DaemonProtocolError::repoNotEmpty()));
             t.flow->begin();
             t.settle();
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client = std::make_shared<Scripted>();
        SetUp();
        c.arrange(*this);
        const auto callsBefore = client->callCount();
        const auto stepBefore = flow->step().value();
        int resets = 0;
        bool finished = false;
        // The empty operation tests the last case: the preparation was refused as required, but
        // there is nothing that could empty the folder, so no second preparation may be sent
        // either.
        flow->resetAndPrepare(c.withReset ? EncryptDriveFlow::ResetOperation([&] { ++resets; })
                                          : EncryptDriveFlow::ResetOperation(),
                              [&] { finished = true; });
        settle();
        EXPECT_TRUE(finished);
        EXPECT_EQ(resets, 0);
        EXPECT_EQ(client->callCount(), callsBefore);
        EXPECT_EQ(flow->step().value(), stepBefore);
    }
}

// An owner letting the flow go gives the prepared scope back at once: the
// worker is asked even though the flow is gone before the call runs, and
// nothing is kept waiting for the flow.
TEST_F(EncryptDriveFlowTest, DiscardNowAsksTheWorkerAlsoWhenTheFlowIsGoneBeforeTheCall) {
    // The weak pointer shows that no queued task keeps the flow alive. The waiting give-back must
    // therefore carry its own folder, scope id and client, because the flow is destroyed before it
    // runs.
    prepareWorkerPhrase("scope-1");
    std::weak_ptr<EncryptDriveFlow> weak = flow;
    flow->discardIfUnprovisionedNow();
    flow.reset();
    EXPECT_TRUE(weak.expired());
    settle();
    EXPECT_EQ(client->calls(Scripted::discardMethod),
              (std::vector<Scripted::Call>{{Scripted::discardMethod, drivePath, "scope-1", std::nullopt}}));

    // Nothing while provisioning runs, and once done.
    SetUp();
    client->scriptProvision({"ok", "scope-2"});
    prepareWorkerPhrase("scope-2");
    confirmWords();
    flow->provision();
    ASSERT_TRUE(mainExecutor->runNext());
    ASSERT_EQ(flow->step().value(), Step::provisioning());
    flow->discardIfUnprovisionedNow();
    settle();
    ASSERT_EQ(flow->step().value(), Step::done("scope-2"));
    flow->discardIfUnprovisionedNow();
    settle();
    // The client is the same one as in the first half, so the single call is the give-back of
    // "scope-1"; nothing was added for "scope-2".
    EXPECT_EQ(client->calls(Scripted::discardMethod).size(), 1u);
}

TEST_F(EncryptDriveFlowTest, ProvisioningDoesNothingWithoutConfirmationKitAndPreparedScope) {
    // A starting point in which at least one of the needed things is missing. Both ways of
    // provisioning are tried from each of them.
    struct Case {
        const char* name;
        std::function<void(EncryptDriveFlowTest&)> arrange;
    };
    // Provisioning alone, and emptying the Drive folder before it, need the
    // same three things: a complete confirmation, a kit and a prepared scope.
    const std::vector<bool> withReset = {false, true};
    const std::vector<Case> cases = {
        {"nothing prepared", [](EncryptDriveFlowTest&) {}},
        {"confirmation incomplete",
         [](EncryptDriveFlowTest& t) {
             t.prepareWorkerPhrase();
             t.flow->setConfirmationFirst("a", false);
         }},
        {"custom phrase confirmed but without a kit",
         [](EncryptDriveFlowTest& t) {
             t.flow->useCustomPhrase("my words");
             for (const auto* typed : {"m", "my"}) t.flow->setConfirmationFirst(typed, false);
             for (const auto* typed : {"w", "wo", "wor", "word", "words"}) t.flow->setConfirmationSecond(typed, false);
         }},
        {"confirmed kit whose scope was given back",
         [](EncryptDriveFlowTest& t) {
             // Here the kit and the finished confirmation are still published, but the worker no
             // longer holds the scope. Checking the visible fields alone would let this
             // provisioning through.
             t.prepareWorkerPhrase();
             t.confirmWords();
             t.flow->discardIfUnprovisioned();
             t.settle();
         }},
        {"worker refused the preparation",
         [](EncryptDriveFlowTest& t) {
             t.client->scriptPrepareFailure(std::make_exception_ptr(DaemonProtocolError::repoNotEmpty()));
             t.flow->begin();
             t.settle();
         }},
    };
    for (const bool reset : withReset) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << (reset ? "resetAndRetry: " : "provision: ") << c.name);
            client = std::make_shared<Scripted>();
            // With this answer ready, a provisioning let through by mistake would succeed and show
            // in the call count and the step, not fail for lack of a script.
            client->scriptProvision({"ok", "scope-1"});  // would be taken by any provisioning
            SetUp();  // a fresh flow and worker for each case
            c.arrange(*this);
            const auto callsBefore = client->callCount();
            const auto stepBefore = flow->step().value();
            const auto phraseBefore = flow->recoveryPhrase().value();
            const auto kitBefore = flow->kit().value();
            const auto confirmationBefore = flow->confirmation().value();
            // One counter for four fields, subscribed after the arrangement. It also catches a
            // field that is changed and then set back, which comparing the values before and after
            // would miss.
            int changes = 0;
            const auto a = flow->step().subscribe([&](const Step&) { ++changes; });
            const auto b = flow->recoveryPhrase().subscribe([&](const std::string&) { ++changes; });
            const auto d = flow->kit().subscribe([&](const std::optional<std::string>&) { ++changes; });
            const auto e = flow->confirmation().subscribe([&](const RecoveryConfirmation&) { ++changes; });
            int resets = 0;
            bool finished = false;
            if (reset) {
                flow->resetAndRetry([&] { ++resets; }, [&] { finished = true; });
            } else {
                flow->provision([&] { finished = true; });
            }
            settle();
            // A refused request still reports its end, so a caller that disabled a button until
            // then can enable it again.
            EXPECT_TRUE(finished);
            EXPECT_EQ(resets, 0);
            EXPECT_EQ(client->callCount(), callsBefore);
            EXPECT_EQ(changes, 0);
            EXPECT_EQ(flow->step().value(), stepBefore);
            EXPECT_EQ(flow->recoveryPhrase().value(), phraseBefore);
            EXPECT_EQ(flow->kit().value(), kitBefore);
            EXPECT_EQ(flow->confirmation().value(), confirmationBefore);
        }
    }
}

// A second provisioning asked for before the first one's step shows (a
// double press) is dropped: the scope is provisioned once, the folder
// emptied once, and the flow ends in `done`, not in the second call's
// refusal.
TEST_F(EncryptDriveFlowTest, ASecondProvisioningAskedWhileTheFirstRunsIsDropped) {
    // Both requests are made before any queued task has run, so the second cannot be recognized by
    // the published step, which still reads recoveryKey. The flow has to remember the first
    // request from the moment it is made.
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "resetAndRetry twice" : "provision twice");
        client = std::make_shared<Scripted>();
        SetUp();
        prepareWorkerPhrase();
        confirmWords();
        client->scriptProvision({"ok", "scope-1"});
        // Would answer a second worker call. If one were sent, the flow would end in a failed step
        // and not in done, so the mistake could not go unnoticed.
        client->scriptProvisionFailure(std::make_exception_ptr(DaemonProtocolError::daemonError("scope_busy")));
        int resets = 0;
        int finished = 0;
        for (int press = 0; press < 2; ++press) {
            if (reset) {
                flow->resetAndRetry([&] { ++resets; }, [&] { ++finished; });
            } else {
                flow->provision([&] { ++finished; });
            }
        }
        settle();
        // The dropped request's completion runs as well, hence 2 completions for 1 provisioning.
        EXPECT_EQ(finished, 2);
        EXPECT_EQ(resets, reset ? 1 : 0);
        EXPECT_EQ(client->calls(Scripted::provisionMethod).size(), 1u);
        EXPECT_EQ(flow->step().value(), Step::done("scope-1"));
    }
}

// Overlapping preparations (two presses of "Turn on encryption"): the last
// answer is shown and its scope kept; the scope of the earlier answer is
// given back, not forgotten at the worker.
TEST_F(EncryptDriveFlowTest, OverlappingPreparationsGiveBackTheScopeOfTheEarlierAnswer) {
    // The answers are taken in order, so scope-a belongs to the earlier preparation and scope-b to
    // the later one.
    client->scriptPrepare({workerPhrase, "KIT-TEXT scope-a", "scope-a"});
    client->scriptPrepare({"Other words of the second answer", "KIT-TEXT scope-b", "scope-b"});
    // When the second begin is called no scope has arrived yet, so it has nothing to give back at
    // that point. The surplus shows only once both answers are in.
    flow->begin();
    flow->begin();
    settle();
    ASSERT_EQ(flow->step().value(), Step::recoveryKey());
    EXPECT_EQ(client->calls(Scripted::prepareMethod).size(), 2u);
    EXPECT_EQ(flow->kit().value(), std::optional<std::string>("KIT-TEXT scope-b"));
    EXPECT_EQ(client->calls(Scripted::discardMethod),
              (std::vector<Scripted::Call>{{Scripted::discardMethod, drivePath, "scope-a", std::nullopt}}));
    flow->discardIfUnprovisioned();
    settle();
    const auto discards = client->calls(Scripted::discardMethod);
    ASSERT_EQ(discards.size(), 2u);
    // The scope that was kept is the one returned at the end, so neither scope is left behind and
    // neither is returned twice.
    EXPECT_EQ(discards[1], (Scripted::Call{Scripted::discardMethod, drivePath, "scope-b", std::nullopt}));
}

// The notice must tell the truth about the last save: it stays as it was when there is no kit, and
// changes once an item is stored. The rest checks what name an item gets when the account is
// padded, blank or missing.
TEST_F(EncryptDriveFlowTest, SaveToPasswordsKeepsTheKitUnderTheAccountOrTheDrivePath) {
    const platform::bundle::ScopedMainBundle bundle{
        platform::bundle::BundleInfo(platform::json::Json{{"CFBundleDisplayName", "Quillbank"}})};
    auto store = std::make_shared<MemoryRecoveryKeyStore>();

    // Without a kit nothing is saved and the notice stays.
    flow->noteSaveFailed("Could not write the file.");
    // Empty means that the completion has not run; a null exception inside means success. It is
    // reset before each save so that an earlier result cannot stand in for a missing one.
    std::optional<std::exception_ptr> outcome;
    flow->saveToPasswords(store, std::string("ada@example.com"), [&](std::exception_ptr e) { outcome = e; });
    settle();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, nullptr);
    EXPECT_TRUE(store->items().empty());
    EXPECT_EQ(flow->saveNotice().value(), std::optional<std::string>("Could not write the file."));

    client->scriptPrepare({workerPhrase, "KIT-TEXT", "scope-1"});
    flow->begin();
    settle();
    for (const std::optional<std::string>& account :
         {std::optional<std::string>(" \tada@example.com\n"), std::optional<std::string>(" \n"),
          std::optional<std::string>()}) {
        outcome.reset();
        flow->saveToPasswords(store, account, [&](std::exception_ptr e) { outcome = e; });
        settle();
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(*outcome, nullptr);
        EXPECT_EQ(flow->saveNotice().value(), std::optional<std::string>("Saved the recovery key."));
    }
    ASSERT_EQ(store->items().size(), 3u);
    EXPECT_EQ(store->items()[0].account, "ada@example.com");
    EXPECT_EQ(store->items()[0].label,
              "Quillbank recovery key for ada@example.com. Keep it. It will be required for recovery.");
    // The blank and the missing account give two items under the drive path, and their label
    // explains why no account is named.
    for (const std::size_t k : {1u, 2u}) {
        EXPECT_EQ(store->items()[k].account, drivePath);
        EXPECT_EQ(store->items()[k].label, std::string("Quillbank recovery key for the Drive at ") + drivePath +
                                               ". No account id was available, so this item is named for that Drive.");
    }
    for (const auto& item : store->items()) EXPECT_EQ(item.secret, "KIT-TEXT");
}

// The store throws, and the flow passes that exception to the completion without touching the
// notice from the earlier file save. Comparing the pointers shows that it is the same exception
// object, not a new one with the same text.
TEST_F(EncryptDriveFlowTest, AFailedSaveReachesTheCallerUnchangedAndKeepsTheNotice) {
    prepareWorkerPhrase();
    flow->noteKitSavedToFile();
    const auto error = std::make_exception_ptr(std::runtime_error("keychain locked"));
    auto store = std::make_shared<FailingKeyStore>(error);
    std::optional<std::exception_ptr> outcome;
    flow->saveToPasswords(store, std::string("ada"), [&](std::exception_ptr e) { outcome = e; });
    settle();
    EXPECT_EQ(store->saves, 1);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, error);
    EXPECT_EQ(flow->saveNotice().value(), std::optional<std::string>("Saved the recovery kit."));
}

TEST_F(EncryptDriveFlowTest, NotesAndClipboard) {
    flow->noteKitSavedToFile();
    EXPECT_EQ(flow->saveNotice().value(), std::optional<std::string>("Saved the recovery kit."));
    flow->noteSaveFailed("The disk is full.");
    EXPECT_EQ(flow->saveNotice().value(), std::optional<std::string>("The disk is full."));

    int clipboardChanges = 0;
    const auto connection = flow->clipboard().subscribe([&](const RecoveryClipboardWatch&) { ++clipboardChanges; });
    // Each copy gets the next generation, 1 and then 2. A delayed clear names the generation it
    // was started for, so a clear meant for the first copy cannot wipe the second.
    EXPECT_EQ(flow->noteClipboardCopied(10), 1);
    EXPECT_EQ(flow->noteClipboardCopied(11), 2);
    // The change count is the current one, so the outdated generation alone is the reason for the
    // refusal.
    EXPECT_FALSE(flow->clipboardShouldClear(1, 11));
    EXPECT_TRUE(flow->clipboardShouldClear(2, 11));
    EXPECT_EQ(flow->clipboard().value(), (RecoveryClipboardWatch{11, 2, false}));
    EXPECT_EQ(clipboardChanges, 4);
}

TEST_F(EncryptDriveFlowTest, EachOperationWritesOnlyItsOwnFieldsInOrder) {
    using Names = std::vector<std::string>;
    // The operation under test is kept apart from its arrangement, since recording starts between
    // the two.
    struct Case {
        const char* name;
        std::function<void(EncryptDriveFlowTest&)> arrange;
        std::function<void(EncryptDriveFlowTest&)> act;
        Names writes;
    };
    const auto none = [](EncryptDriveFlowTest&) {};
    const auto prepared = [](EncryptDriveFlowTest& t) { t.prepareWorkerPhrase("scope-1"); };
    const auto confirmed = [](EncryptDriveFlowTest& t) {
        t.prepareWorkerPhrase("scope-1");
        t.confirmWords();
    };
    // Written once when the flow starts preparing and once more when the worker's answer is
    // applied. With the step at the end, an observer of recoveryKey can read the matching kit and
    // words at once.
    const Names preparing = {"recoveryPhrase", "kit", "confirmation", "step"};
    // Joins two lists; the first is taken by value, so the shared group above is not changed by
    // it.
    const auto then = [](Names first, const Names& second) {
        first.insert(first.end(), second.begin(), second.end());
        return first;
    };
    // The discard case expects an empty list: giving a scope back is a matter between flow and
    // worker, and the kit and the step stay as shown.
    const std::vector<Case> cases = {
        {"begin", none,
         [](EncryptDriveFlowTest& t) {
             t.client->scriptPrepare({workerPhrase, "KIT", "scope-1"});
             t.flow->begin();
         },
         then(then({"customPhraseMode", "saveNotice"}, preparing), preparing)},
        {"begin over a prepared scope", prepared,
         [](EncryptDriveFlowTest& t) {
             t.client->scriptPrepare({workerPhrase, "KIT", "scope-2"});
             t.flow->begin();
         },
         then(then({"customPhraseMode", "saveNotice"}, preparing), preparing)},
        {"begin refused", none,
         [](EncryptDriveFlowTest& t) {
             t.client->scriptPrepareFailure(std::make_exception_ptr(DaemonProtocolError::repoNotEmpty()));
             t.flow->begin();
         },
         then({"customPhraseMode", "saveNotice"}, then(preparing, {"step"}))},
        {"useCustomPhrase", none, [](EncryptDriveFlowTest& t) { t.flow->useCustomPhrase("my own words"); },
         {"customPhraseMode", "recoveryPhrase", "kit", "saveNotice", "confirmation"}},
        {"prepareCustom", [](EncryptDriveFlowTest& t) { t.flow->useCustomPhrase("my own words"); },
         [](EncryptDriveFlowTest& t) {
             t.client->scriptPrepare({"My own words", "KIT", "scope-1"});
             t.flow->prepareCustom();
         },
         then(then({"customPhraseMode"}, preparing), preparing)},
        {"provision", confirmed,
         [](EncryptDriveFlowTest& t) {
             // Two step writes: provisioning when the task starts and done when the worker has
             // answered.
             t.client->scriptProvision({"ok", "scope-1"});
             t.flow->provision();
         },
         {"step", "step"}},
        {"resetAndRetry", confirmed,
         [](EncryptDriveFlowTest& t) {
             t.client->scriptProvision({"ok", "scope-1"});
             t.flow->resetAndRetry([] {});
         },
         {"step", "step", "step"}},
        {"discardIfUnprovisioned", prepared, [](EncryptDriveFlowTest& t) { t.flow->discardIfUnprovisioned(); }, {}},
        {"setConfirmationFirst", prepared,
         [](EncryptDriveFlowTest& t) { t.flow->setConfirmationFirst("ab", true); }, {"confirmation"}},
        {"setConfirmationSecond", prepared,
         [](EncryptDriveFlowTest& t) { t.flow->setConfirmationSecond("a", false); }, {"confirmation"}},
        {"saveToPasswords", prepared,
         [](EncryptDriveFlowTest& t) {
             t.flow->saveToPasswords(std::make_shared<MemoryRecoveryKeyStore>(), std::string("ada"));
         },
         {"saveNotice"}},
        {"noteKitSavedToFile", none, [](EncryptDriveFlowTest& t) { t.flow->noteKitSavedToFile(); }, {"saveNotice"}},
        {"noteSaveFailed", none, [](EncryptDriveFlowTest& t) { t.flow->noteSaveFailed("no"); }, {"saveNotice"}},
        {"clipboard", none,
         [](EncryptDriveFlowTest& t) {
             const auto generation = t.flow->noteClipboardCopied(5);
             (void)t.flow->clipboardShouldClear(generation, 5);
         },
         {"clipboard", "clipboard"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client = std::make_shared<Scripted>();
        SetUp();
        c.arrange(*this);
        recordWrites();
        c.act(*this);
        settle();
        // Compares names, not values. A field written twice with the same name in a row counts
        // twice, so dropping or merging a write changes the result.
        EXPECT_EQ(writes, c.writes);
    }
}

// One edit gives one notification, even for a refused paste: the second word stays empty, but the
// count of blocked pastes goes to 1, and that is published.
TEST_F(EncryptDriveFlowTest, ConfirmationEditsChangeThePublishedConfirmationOnce) {
    prepareWorkerPhrase();
    int changes = 0;
    const auto connection = flow->confirmation().subscribe([&](const RecoveryConfirmation&) { ++changes; });
    flow->setConfirmationFirst("a", false);
    flow->setConfirmationSecond("acid", true);
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(flow->confirmation().value().first, "a");
    EXPECT_EQ(flow->confirmation().value().second, "");
    EXPECT_EQ(flow->confirmation().value().blockedPasteCount, 1);
}

// The flow is released while its worker call is queued. The call still reaches the worker, so the
// count is 1, but applying the answer must tolerate that the flow is gone.
TEST_F(EncryptDriveFlowTest, AnswersArrivingAfterTheFlowIsGoneAreDropped) {
    client->scriptPrepare({workerPhrase, "KIT", "scope-1"});
    flow->begin();
    ASSERT_TRUE(mainExecutor->runNext());
    flow.reset();
    settle();
    EXPECT_EQ(client->callCount(), 1u);
}

// Covers the generator and picker meant for the application, which the fixture replaces by
// scripted ones. Two equally seeded sources keep them independent of each other, and a missing
// source is refused when the generator is built, not at the first phrase.
TEST(EncryptDriveFlowSources, TheApplicationsGeneratorAndPickerDrawFromTheGivenSource) {
    const auto generate = EncryptDriveFlow::phraseGenerator(std::make_shared<platform::crypto::SeededRandomSource>(3));
    const auto pick = EncryptDriveFlow::challengePicker(std::make_shared<platform::crypto::SeededRandomSource>(3));
    const std::string phrase = generate();
    EXPECT_EQ(RecoveryPassphrase::words(phrase).size(), 10u);
    EXPECT_EQ(RecoveryPassphrase::canonical(phrase), phrase);
    EXPECT_NE(generate(), phrase);
    // Twenty draws from ten words check both ends of the range and that the two positions differ.
    for (int k = 0; k < 20; ++k) {
        const auto [first, second] = pick(10);
        EXPECT_NE(first, second);
        EXPECT_TRUE(first >= 1 && first <= 10 && second >= 1 && second <= 10);
    }
    EXPECT_THROW((void)EncryptDriveFlow::phraseGenerator(nullptr), std::invalid_argument);
}

// Repeats preparation, confirmation and provisioning with threads that really run at the same
// time. Confirmation edits are handed to the main thread, while begin and provision are called
// from the test's thread and find their own way there.
TEST(EncryptDriveFlowThreads, RunsWorkerCallsOffTheMainThreadAndAppliesThemOnIt) {
    auto mainThread = std::make_shared<SerialThreadExecutor>();
    auto client = std::make_shared<test_support::ScriptedRecoveryDaemonClient>();
    client->scriptPrepare({"Able acid", "KIT", "scope-1"});
    client->scriptProvision({"ok", "scope-1"});
    std::shared_ptr<EncryptDriveFlow> flow;
    // Blocks until the work has run, which also makes what it wrote, such as the new flow, visible
    // to the test's thread.
    const auto onMainThread = [&](std::function<void()> work) {
        std::promise<void> ran;
        mainThread->post([&] {
            work();
            ran.set_value();
        });
        ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    };
    onMainThread([&] {
        flow = EncryptDriveFlow::create(
            "/d", client, [] { return std::string("Fresh phrase"); },
            [](std::int64_t) { return std::pair<std::int64_t, std::int64_t>(1, 2); }, mainThread,
            std::make_shared<ThreadPoolExecutor>(1));
    });
    std::promise<bool> prepared;
    // Waiting on the promise replaces settle. The value sent is whether the completion ran on the
    // main thread.
    flow->begin([&] { prepared.set_value(mainThread->isExecutorThread()); });
    auto preparedFuture = prepared.get_future();
    ASSERT_EQ(preparedFuture.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(preparedFuture.get());
    onMainThread([&] {
        flow->setConfirmationFirst("a", false);
        // The phrase begins with "Able", so lower-case typing is accepted as a match.
        for (const auto* typed : {"a", "ab", "abl", "able"}) flow->setConfirmationFirst(typed, false);
        for (const auto* typed : {"a", "ac", "aci", "acid"}) flow->setConfirmationSecond(typed, false);
    });
    std::promise<EncryptDriveStep> provisioned;
    // Takes the step from inside the completion, on the main thread, so that the test's thread
    // does not read a field that could be changing.
    flow->provision([&] { provisioned.set_value(flow->step().value()); });
    auto provisionedFuture = provisioned.get_future();
    ASSERT_EQ(provisionedFuture.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(provisionedFuture.get(), EncryptDriveStep::done("scope-1"));
    onMainThread([&] { flow.reset(); });
}

}  // namespace
}  // namespace orvel::sync_model::encrypt_drive_flow_tests
