// Confirming the recovery key: provisioning waits for a complete
// confirmation, a one-word phrase never completes, and each edit changes
// the published confirmation once.

#include <gtest/gtest.h>

#include "OrvelSyncModelTests/Recovery/EncryptDriveFlow/EncryptDriveFlowTesting.hpp"

namespace orvel::sync_model::encrypt_drive_flow_tests {

TEST_F(EncryptDriveFlowTest, ProvisionNeedsACompleteConfirmationAndAKit) {
    prepareWorkerPhrase();
    // With no scripted picks the fixture asks for words 1 and 2, "Able" and "acid". The second is
    // still empty, so provision must neither call the worker nor leave recoveryKey.
    flow->setConfirmationFirst("able", false);  // the second word is missing
    flow->provision();
    settle();
    EXPECT_EQ(client->calls(Scripted::provisionMethod).size(), 0u);
    EXPECT_EQ(flow->step().value(), Step::recoveryKey());

    client->scriptProvision({"ok", "scope-final"});
    confirmWords();
    flow->provision();
    // One main task is enough to show provisioning; the worker's answer is handled only in settle.
    ASSERT_TRUE(mainExecutor->runNext());
    EXPECT_EQ(flow->step().value(), Step::provisioning());
    settle();
    EXPECT_EQ(client->calls(Scripted::provisionMethod),
              (std::vector<Scripted::Call>{{Scripted::provisionMethod, drivePath, workerPhrase, std::nullopt}}));
    EXPECT_EQ(flow->step().value(), Step::done("scope-final"));
}

TEST_F(EncryptDriveFlowTest, AOneWordPhraseNeverCompletes) {
    client->scriptPrepare({"Solitary", "KIT", "scope-1"});
    flow->begin();
    settle();
    // The picker is given a count of 2 although the phrase has one word. The fixture answers (1,
    // 2), and word 2 does not exist, so no typed text can match it.
    EXPECT_EQ(pickerCounts.back(), 2);
    EXPECT_EQ(flow->confirmation().value().words, (std::vector<std::string>{"Solitary"}));
    flow->setConfirmationFirst("s", false);
    EXPECT_FALSE(flow->confirmation().value().isComplete());
    EXPECT_FALSE(flow->canContinueFromRecovery());
}

TEST_F(EncryptDriveFlowTest, ConfirmationEditsChangeThePublishedConfirmationOnce) {
    prepareWorkerPhrase();
    int changes = 0;
    // Subscribed after the preparation, so its own writes to the confirmation are not counted.
    const auto connection = flow->confirmation().subscribe([&](const RecoveryConfirmation&) { ++changes; });
    flow->setConfirmationFirst("a", false);
    // The true flag marks a paste: the text is refused and second stays empty, but the blocked
    // count rises from 0 to 1. That is one published change, making two with the edit before it.
    flow->setConfirmationSecond("acid", true);
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(flow->confirmation().value().first, "a");
    EXPECT_EQ(flow->confirmation().value().second, "");
    EXPECT_EQ(flow->confirmation().value().blockedPasteCount, 1);
}

}  // namespace orvel::sync_model::encrypt_drive_flow_tests
