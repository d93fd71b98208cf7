// Discarding the flow: a prepared scope given back once, also when the
// flow is gone before the call, and answers arriving after the flow is
// gone dropped.

#include <gtest/gtest.h>

#include "OrvelSyncModelTests/Recovery/EncryptDriveFlow/EncryptDriveFlowTesting.hpp"

namespace orvel::sync_model::encrypt_drive_flow_tests {

TEST_F(EncryptDriveFlowTest, DiscardGivesBackAPreparedScopeOnceAndNeverWhileProvisioningOrDone) {
    // Provisioning under way: nothing is given back.
    prepareWorkerPhrase("scope-1");
    confirmWords();
    client->scriptProvision({"ok", "scope-1"});
    flow->provision();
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
    const std::vector<Case> cases = {
        {"recoveryKey", nullptr, Step::recoveryKey()},
        {"repoNotEmpty", std::make_exception_ptr(DaemonProtocolError::repoNotEmpty()), Step::repoNotEmpty()},
        {"failed", std::make_exception_ptr(DaemonProtocolError::daemonError("disk full")), Step::failed("disk full")},
    };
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

// An owner letting the flow go gives the prepared scope back at once: the
// worker is asked even though the flow is gone before the call runs, and
// nothing is kept waiting for the flow.
TEST_F(EncryptDriveFlowTest, DiscardNowAsksTheWorkerAlsoWhenTheFlowIsGoneBeforeTheCall) {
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
    EXPECT_EQ(client->calls(Scripted::discardMethod).size(), 1u);
}

TEST_F(EncryptDriveFlowTest, AnswersArrivingAfterTheFlowIsGoneAreDropped) {
    client->scriptPrepare({workerPhrase, "KIT", "scope-1"});
    flow->begin();
    ASSERT_TRUE(mainExecutor->runNext());
    flow.reset();
    settle();
    EXPECT_EQ(client->callCount(), 1u);
}

}  // namespace orvel::sync_model::encrypt_drive_flow_tests
