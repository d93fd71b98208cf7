// Preparing the recovery key: the start at intro, the canonical begin and
// the worker's phrase, a custom phrase, the mode sent, and the scope of an
// earlier or failed preparation given back.

#include <gtest/gtest.h>

#include "OrvelSyncModelTests/Recovery/EncryptDriveFlow/EncryptDriveFlowTesting.hpp"

namespace orvel::sync_model::encrypt_drive_flow_tests {

TEST_F(EncryptDriveFlowTest, StartsAtIntroWithOneGeneratedPhrase) {
    EXPECT_EQ(generatorCalls, 1);
    // The first phrase gets positions 1 and 2 without the picker being asked; picks begin with the
    // next phrase.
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
    // Creating the flow queues nothing, so the runNext calls in other tests step the action under
    // test and not some leftover of SetUp.
    EXPECT_EQ(mainExecutor->pendingCount(), 0u);
}

TEST_F(EncryptDriveFlowTest, BeginPreparesCanonicallyAndFollowsTheWorkersPhrase) {
    client->scriptPrepare({workerPhrase, "KIT", "scope-1"});
    // One pair is used for each new phrase: (2, 3) for the three words of "Generated phrase 2",
    // then (9, 4) for the worker's ten words. The second pair is out of order to show that
    // positions are kept as picked, which the prompt below repeats.
    picks = {{2, 3}, {9, 4}};
    flow->begin();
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
    EXPECT_EQ(flow->recoveryPhrase().value(), workerPhrase);
    EXPECT_EQ(flow->kit().value(), std::optional<std::string>("KIT"));
    EXPECT_EQ(flow->confirmation().value(), RecoveryConfirmation(RecoveryPassphrase::words(workerPhrase), 9, 4));
    EXPECT_EQ(pickerCounts, (std::vector<std::int64_t>{3, 10}));
    EXPECT_EQ(flow->confirmation().value().prompt(), "Enter word 9 and word 4.");
}

TEST_F(EncryptDriveFlowTest, ACustomPhraseHasNoKitUntilItIsPrepared) {
    flow->useCustomPhrase("");
    // Takes effect at once, without settling. The phrase is published with its blanks, while the
    // words to confirm are split without them, giving four words.
    flow->useCustomPhrase("  my own words here\n");
    EXPECT_TRUE(flow->customPhraseMode().value());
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
    // Complete words are not enough on their own: no kit exists yet and the step is still intro,
    // so provision makes no call.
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
    // The worker's answer does not switch the custom mode off, even though its phrase differs from
    // the typed one in its blanks.
    EXPECT_TRUE(flow->customPhraseMode().value());
}

TEST_F(EncryptDriveFlowTest, ABlankCustomPhraseChangesNothing) {
    // The bytes beyond ASCII show that blankness is not judged by spaces, tabs and line ends
    // alone.
    flow->useCustomPhrase(" \t\r\n\xE2\x80\xA8 ");
    // Taken, like the subscriptions below, after useCustomPhrase, which publishes changes of its
    // own.
    const auto confirmationBefore = flow->confirmation().value();
    int changes = 0;
    const auto a = flow->step().subscribe([&](const Step&) { ++changes; });
    const auto b = flow->recoveryPhrase().subscribe([&](const std::string&) { ++changes; });
    const auto c = flow->confirmation().subscribe([&](const RecoveryConfirmation&) { ++changes; });
    const auto d = flow->customPhraseMode().subscribe([&](bool) { ++changes; });
    bool finished = false;
    // The completion callback must run even when there is nothing to prepare, or a caller waiting
    // on it would never continue.
    flow->prepareCustom([&] { finished = true; });
    settle();
    EXPECT_TRUE(finished);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(client->callCount(), 0u);
    EXPECT_EQ(flow->step().value(), Step::intro());
    EXPECT_EQ(flow->confirmation().value(), confirmationBefore);
}

TEST_F(EncryptDriveFlowTest, BeginAlwaysSendsTheCanonicalMode) {
    flow->useCustomPhrase("typed phrase");
    client->scriptPrepare({workerPhrase, "KIT", "scope-1"});
    flow->begin();
    settle();
    ASSERT_EQ(client->calls().size(), 1u);
    EXPECT_EQ(client->calls()[0].phraseMode, RecoveryPhraseMode::canonical);
    // The typed phrase is dropped. The generator ran once when the flow was created, so begin
    // draws number 2.
    EXPECT_EQ(client->calls()[0].argument, "Generated phrase 2");
    EXPECT_FALSE(flow->customPhraseMode().value());
}

TEST_F(EncryptDriveFlowTest, ASecondPreparationGivesBackTheFirstScopeEvenWhenThatFails) {
    prepareWorkerPhrase("scope-1");
    flow->noteKitSavedToFile();
    // The give-back is made to fail to show that it cannot stop the new preparation: the second
    // prepare still goes out after it, and the step ends in recoveryKey, not failed.
    client->scriptDiscardFailure(std::make_exception_ptr(DaemonProtocolError::daemonError("no such scope")));
    client->scriptPrepare({"Zoom zesty", "KIT-2", "scope-2"});
    flow->begin();
    settle();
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

TEST_F(EncryptDriveFlowTest, APreparationReadsTheModeAfterTheGiveBack) {
    prepareWorkerPhrase("scope-1");
    client->scriptPrepare({workerPhrase, "KIT-2", "scope-2"});
    flow->begin();
    ASSERT_TRUE(mainExecutor->runNext());
    ASSERT_TRUE(callExecutor->runNext());  // the give-back
    // Switches the mode between the give-back and the prepare call. The call must carry exact, so
    // the mode is read when the prepare is sent and not when begin was called.
    flow->useCustomPhrase("switched meanwhile");
    settle();
    EXPECT_EQ(client->calls().back().phraseMode, RecoveryPhraseMode::exact);
}

TEST_F(EncryptDriveFlowTest, AFailedPreparationLeavesNoScopeToGiveBack) {
    prepareWorkerPhrase("scope-1");
    client->scriptPrepareFailure(std::make_exception_ptr(DaemonProtocolError::repoNotEmpty()));
    flow->begin();
    settle();
    // Three calls so far: the first prepare, the give-back of scope-1 when begin ran again, and
    // the failed prepare. A fourth would mean that scope-1 was given back twice.
    const auto before = client->callCount();
    flow->discardIfUnprovisioned();
    settle();
    EXPECT_EQ(client->callCount(), before);
}

// Overlapping preparations (two presses of "Turn on encryption"): the last
// answer is shown and its scope kept; the scope of the earlier answer is
// given back, not forgotten at the worker.
TEST_F(EncryptDriveFlowTest, OverlappingPreparationsGiveBackTheScopeOfTheEarlierAnswer) {
    client->scriptPrepare({workerPhrase, "KIT-TEXT scope-a", "scope-a"});
    client->scriptPrepare({"Other words of the second answer", "KIT-TEXT scope-b", "scope-b"});
    // Both calls are queued before either is answered, so neither finds a scope to give back when
    // it starts. The discard of scope-a must therefore come from handling the answers.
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
    // One discard for each scope: scope-a is not given back again, and scope-b goes only when the
    // flow is discarded.
    ASSERT_EQ(discards.size(), 2u);
    EXPECT_EQ(discards[1], (Scripted::Call{Scripted::discardMethod, drivePath, "scope-b", std::nullopt}));
}

}  // namespace orvel::sync_model::encrypt_drive_flow_tests
