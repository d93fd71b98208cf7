// Provisioning: nothing without a confirmation, a kit and a prepared
// scope, and a second provisioning asked while the first runs dropped.

#include <gtest/gtest.h>

#include "OrvelSyncModelTests/Recovery/EncryptDriveFlow/EncryptDriveFlowTesting.hpp"

namespace orvel::sync_model::encrypt_drive_flow_tests {

TEST_F(EncryptDriveFlowTest, ProvisioningDoesNothingWithoutConfirmationKitAndPreparedScope) {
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
            client->scriptProvision({"ok", "scope-1"});  // would be taken by any provisioning
            SetUp();  // a fresh flow and worker for each case
            c.arrange(*this);
            const auto callsBefore = client->callCount();
            const auto stepBefore = flow->step().value();
            const auto phraseBefore = flow->recoveryPhrase().value();
            const auto kitBefore = flow->kit().value();
            const auto confirmationBefore = flow->confirmation().value();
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
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "resetAndRetry twice" : "provision twice");
        client = std::make_shared<Scripted>();
        SetUp();
        prepareWorkerPhrase();
        confirmWords();
        client->scriptProvision({"ok", "scope-1"});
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
        EXPECT_EQ(finished, 2);
        EXPECT_EQ(resets, reset ? 1 : 0);
        EXPECT_EQ(client->calls(Scripted::provisionMethod).size(), 1u);
        EXPECT_EQ(flow->step().value(), Step::done("scope-1"));
    }
}

}  // namespace orvel::sync_model::encrypt_drive_flow_tests
