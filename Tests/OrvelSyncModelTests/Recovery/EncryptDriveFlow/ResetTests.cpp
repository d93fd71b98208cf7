// Resetting the drive: reset and retry, reset and prepare after a refused
// preparation, and a failed reset.

#include <gtest/gtest.h>

#include "OrvelSyncModelTests/Recovery/EncryptDriveFlow/EncryptDriveFlowTesting.hpp"

namespace orvel::sync_model::encrypt_drive_flow_tests {

// The order is checked by stopping after one main-thread task: the step already reads
// provisioning, yet the folder has not been touched. Only settling runs the reset and then the
// worker call.
TEST_F(EncryptDriveFlowTest, ResetAndRetryEmptiesTheDriveThenProvisions) {
    prepareWorkerPhrase("scope-1");
    confirmWords();
    client->scriptProvision({"ok", "scope-1"});
    int resets = 0;
    flow->resetAndRetry([&] { ++resets; });
    ASSERT_TRUE(mainExecutor->runNext());
    EXPECT_EQ(flow->step().value(), Step::provisioning());
    EXPECT_EQ(resets, 0);
    settle();
    EXPECT_EQ(resets, 1);
    // One call, carrying the worker's phrase. The phrase mode is empty because it belongs to
    // preparations.
    EXPECT_EQ(client->calls(Scripted::provisionMethod),
              (std::vector<Scripted::Call>{{Scripted::provisionMethod, drivePath, workerPhrase, std::nullopt}}));
    EXPECT_EQ(flow->step().value(), Step::done("scope-1"));
}

TEST_F(EncryptDriveFlowTest, AFailedResetStopsBeforeProvisioning) {
    prepareWorkerPhrase("scope-1");
    confirmWords();
    // The exception's text ends up behind "Reset failed: " in the step, and the worker is not
    // asked to provision a folder that may still hold files.
    flow->resetAndRetry([] { throw std::runtime_error("Permission denied"); });
    settle();
    EXPECT_EQ(flow->step().value(), Step::failed("Reset failed: Permission denied"));
    EXPECT_TRUE(client->calls(Scripted::provisionMethod).empty());
}

// A preparation the worker refused for a folder that is not empty leaves no
// kit, so resetAndRetry refuses; resetAndPrepare empties the folder and
// prepares again: a new generated phrase, or the phrase the user typed.
TEST_F(EncryptDriveFlowTest, ResetAndPrepareEmptiesTheFolderAfterARefusedPreparationAndPreparesAgain) {
    // One way to reach the refused preparation, with the phrase and mode the second preparation
    // must send and the custom mode expected at the end.
    struct Case {
        const char* name;
        std::function<void(EncryptDriveFlowTest&)> start;
        std::string sentPhrase;
        RecoveryPhraseMode mode;
        bool customAfter;
    };
    // The generated case expects phrase 3: creating the flow draws 1, begin draws 2 and
    // resetAndPrepare draws 3. The typed phrase is sent again unchanged.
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
        // Zeroed before SetUp, because the fixture has already created one flow and drawn one
        // phrase. Without this the first case would send phrase 4.
        generatorCalls = 0;
        SetUp();
        client->scriptPrepareFailure(std::make_exception_ptr(DaemonProtocolError::repoNotEmpty()));
        c.start(*this);
        settle();
        ASSERT_EQ(flow->step().value(), Step::repoNotEmpty());
        ASSERT_FALSE(flow->kit().value());

        // The guard of resetAndRetry: nothing without a kit.
        int resets = 0;
        flow->resetAndRetry([&] { ++resets; });
        settle();
        EXPECT_EQ(resets, 0);
        EXPECT_EQ(flow->step().value(), Step::repoNotEmpty());

        // Scripted only now, after the refusal has been used up and resetAndRetry has been shown
        // to do nothing.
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
        // Index 0 is the refused call and index 1 the one after the reset. Comparing the whole
        // call checks the folder, the phrase and the mode together.
        EXPECT_EQ(prepares[1], (Scripted::Call{Scripted::prepareMethod, drivePath, c.sentPhrase, c.mode}));
        EXPECT_TRUE(client->calls(Scripted::provisionMethod).empty());
        EXPECT_EQ(flow->step().value(), Step::recoveryKey());
        EXPECT_EQ(flow->kit().value(), std::optional<std::string>("KIT-TEXT again"));
        EXPECT_EQ(flow->customPhraseMode().value(), c.customAfter);
    }
}

// The first half lets the reset throw; the second runs resetAndPrepare where it must refuse and
// compares the worker calls and the step with those from before.
TEST_F(EncryptDriveFlowTest, ResetAndPrepareFailsWithTheResetErrorAndRefusesOutsideARefusedPreparation) {
    client->scriptPrepareFailure(std::make_exception_ptr(DaemonProtocolError::repoNotEmpty()));
    flow->begin();
    settle();
    flow->resetAndPrepare([] { throw std::runtime_error("directory-removal-other-owner: /srv/drive"); });
    settle();
    EXPECT_EQ(flow->step().value(), Step::failed("Reset failed: directory-removal-other-owner: /srv/drive"));
    // The one call is the preparation refused at the start; after a failed reset no second one is
    // sent.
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
             // This case ends in the same repoNotEmpty step as a refused preparation, but with a
             // kit in hand. The step alone is therefore not enough to allow resetAndPrepare.
             t.prepareWorkerPhrase();
             t.confirmWords();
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
        // An empty ResetOperation stands for a caller with no means to empty the folder. The
        // completion must run all the same, or a caller waiting for it would hang.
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

}  // namespace orvel::sync_model::encrypt_drive_flow_tests
