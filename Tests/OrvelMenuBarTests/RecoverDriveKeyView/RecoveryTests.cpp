// The recovery and the store after it: the material sent once however
// fast Recover is pressed, the refreshes after a success, a failure or a
// failing listing, and Back closing while started tasks run to their end.

#include <gtest/gtest.h>

#include "OrvelMenuBarTests/RecoverDriveKeyView/RecoverDriveKeyViewTesting.hpp"

namespace recover_drive_key_view_tests {

sm::RepoSettings tier(sm::RepoSettings::EncryptionTier encryption) {
    sm::RepoSettings settings;
    settings.encryptionTier = encryption;
    return settings;
}

// However fast Recover is pressed again (by button, by Return, or by the
// action itself) before the first press has reached the flow, the material
// goes to the worker once; once that recovery has ended, "Try again" makes
// the next one possible.
TEST(RecoverDriveKeyView, RecoverPressedAgainBeforeTheFirstEndedSendsTheMaterialOnce) {
    Screen s;
    s.f.scripted->scriptError("recover.scope", sm::DaemonProtocolError::daemonError("recovery_key_rejected"));
    s.f.scripted->script("recover.scope", sm::RecoveryEnrollResult{"recovered", "scope-7", "provider"});
    s.f.scripted->script("repo.list", std::vector<sm::RepoStatus>{});
    s.enter(kitText);
    s.view->recoverButton()->click();
    EXPECT_FALSE(s.view->recoverButton()->isEnabled());
    s.view->recoverButton()->click();
    QTest::keyClick(s.view->materialField(), Qt::Key_Return);
    s.view->recover();
    s.f.settle();
    EXPECT_EQ(s.recoveredMaterials(), std::vector<std::string>{kitText});
    EXPECT_EQ(s.view->flow->step().value().kind, sm::RecoverDriveStep::Case::failed);
    // Away from the form, the action sends nothing either.
    s.view->recover();
    s.f.settle();
    EXPECT_EQ(s.recoveredMaterials().size(), 1u);

    s.view->tryAgainButton()->click();
    s.enter("second words");
    EXPECT_TRUE(s.view->recoverButton()->isEnabled());
    s.view->recoverButton()->click();
    s.view->recover();
    s.f.settle();
    EXPECT_EQ(s.recoveredMaterials(), (std::vector<std::string>{kitText, "second words"}));
    EXPECT_EQ(s.view->flow->step().value(), sm::RecoverDriveStep::done("scope-7"));
    EXPECT_EQ(s.listings(), 1u);
}

// A recovery that opens the Drive stays on the done screen; the project list
// and the tiers are read again once then, and once more by Done before the
// view closes. The material is emptied after the attempt.
TEST(RecoverDriveKeyView, ASuccessfulRecoveryRefreshesTheStoreThenAndAgainOnDone) {
    Screen s;
    auto& worker = *s.f.scripted;
    worker.script("recover.scope", sm::RecoveryEnrollResult{"recovered", "scope-7", "provider"});
    worker.script("repo.list", std::vector<sm::RepoStatus>{project("a"), project("b")});
    worker.script("repo.settings", tier(sm::RepoSettings::EncryptionTier::ciphertext));
    worker.script("repo.settings", tier(sm::RepoSettings::EncryptionTier::plaintext));
    s.enter(std::string("\n  ") + kitText + "  \n");
    s.view->recoverButton()->click();
    s.f.settle();

    EXPECT_EQ(s.recoveredMaterials(), std::vector<std::string>{kitText});
    EXPECT_EQ(s.view->flow->step().value(), sm::RecoverDriveStep::done("scope-7"));
    EXPECT_TRUE(s.view->doneButton()->isVisible());
    EXPECT_EQ(*s.closes, 0);
    EXPECT_EQ(s.listings(), 1u);
    ASSERT_EQ(s.f.store->repos->size(), 2u);
    EXPECT_EQ(s.f.store->encryptionTiers->at("a"), sm::RepoSettings::EncryptionTier::ciphertext);
    EXPECT_EQ(s.f.store->encryptionTiers->at("b"), sm::RepoSettings::EncryptionTier::plaintext);
    EXPECT_EQ(s.view->flow->material().value(), "");
    EXPECT_EQ(s.fieldText(), "");
    // The scope identifier the step carries is not shown.
    for (QLabel* label : s.view->findChildren<QLabel*>()) {
        EXPECT_EQ(qt(label->text()).find("scope-7"), std::string::npos);
    }

    // Done: listed again (the worker now lists one project), then closed.
    worker.script("repo.list", std::vector<sm::RepoStatus>{project("a")});
    worker.script("repo.settings", tier(sm::RepoSettings::EncryptionTier::ciphertext));
    s.view->doneButton()->click();
    s.f.main->runAll();
    EXPECT_EQ(*s.closes, 0);  // not before the refresh has ended
    s.f.settle();
    EXPECT_EQ(s.listings(), 2u);
    EXPECT_EQ(s.f.store->repos->size(), 1u);
    EXPECT_EQ(s.f.store->encryptionTiers->size(), 1u);
    EXPECT_EQ(*s.closes, 1);
}

// A failed recovery refreshes nothing and shows the flow's message under
// the fixed title; "Try again" comes back to an empty field, with the
// notice set before still shown.
TEST(RecoverDriveKeyView, AFailedRecoveryRefreshesNothingAndTryAgainShowsAnEmptyForm) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"key rejected",
         std::make_exception_ptr(sm::DaemonProtocolError::daemonError("recovery_key_rejected")), rejected},
        {"device key present", std::make_exception_ptr(sm::DaemonProtocolError::daemonError("device_key_present")),
         "This Mac already has a device key for this Drive. Recovery won't replace it."},
        {"a worker text", std::make_exception_ptr(sm::DaemonProtocolError::daemonError("bad_request: no & scope")),
         "no & scope"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Screen s;
        s.f.scripted->scriptFailure("recover.scope", c.error);
        s.view->flow->note("Read the recovery code from the image. It stays on this Mac.");
        s.enter(kitText);
        s.view->recoverButton()->click();
        s.f.settle();
        EXPECT_EQ(s.listings(), 0u);
        EXPECT_EQ(s.f.scripted->callCount("repo.settings"), 0u);
        EXPECT_EQ(qt(s.part<QLabel>("failure")->text()), c.message);
        EXPECT_FALSE(s.view->materialField()->isVisible());

        s.view->tryAgainButton()->click();
        s.f.settle();
        EXPECT_EQ(s.view->flow->step().value(), sm::RecoverDriveStep::enter());
        EXPECT_TRUE(s.view->materialField()->isVisible());
        EXPECT_EQ(s.fieldText(), "");
        EXPECT_FALSE(s.view->recoverButton()->isEnabled());
        EXPECT_EQ(s.notice(), "Read the recovery code from the image. It stays on this Mac.");
        EXPECT_EQ(*s.closes, 0);
    }
}

// When the project list cannot be read after a recovery, the store
// reconnects instead, the tiers are still refreshed, and Done still closes.
TEST(RecoverDriveKeyView, AFailingListingReconnectsAndStillRefreshesTheTiersAndCloses) {
    Screen s;
    auto& worker = *s.f.scripted;
    s.f.store->repos.set({project("a")});
    worker.script("recover.scope", sm::RecoveryEnrollResult{"recovered", "scope-7", "provider"});
    worker.scriptError("repo.list", sm::DaemonError::daemonUnreachable());
    worker.script("sync.status", std::vector<sm::RepoStatus>{project("a")});
    worker.script("repo.settings", tier(sm::RepoSettings::EncryptionTier::ciphertext));
    s.enter(kitText);
    s.view->recover();
    s.f.settle();
    EXPECT_EQ(worker.callCount("repo.list"), 1u);
    EXPECT_EQ(worker.callCount("sync.status"), 1u);
    const std::size_t tierReads = worker.callCount("repo.settings");
    EXPECT_GE(tierReads, 1u);
    EXPECT_EQ(s.f.store->encryptionTiers->at("a"), sm::RepoSettings::EncryptionTier::ciphertext);

    // Done with the listing failing again: reconnect, tiers (these fail as
    // the worker is gone), close.
    s.view->finish();
    s.f.settle();
    EXPECT_EQ(worker.callCount("repo.list"), 2u);
    EXPECT_EQ(worker.callCount("sync.status"), 2u);
    EXPECT_GT(worker.callCount("repo.settings"), tierReads);
    EXPECT_EQ(*s.closes, 1);
}

// Back closes at every screen without cancelling anything: a recovery under
// way still ends and refreshes the store after the view is gone, and a Done
// started before the view went still closes.
TEST(RecoverDriveKeyView, BackClosesAtAnyStepAndStartedTasksRunToTheirEnd) {
    {
        Screen s;
        s.view->backButton()->click();
        EXPECT_EQ(*s.closes, 1);
    }
    Screen s;
    s.f.scripted->script("recover.scope", sm::RecoveryEnrollResult{"recovered", "scope-7", "provider"});
    s.f.scripted->script("repo.list", std::vector<sm::RepoStatus>{project("a")});
    s.f.scripted->script("repo.settings", tier(sm::RepoSettings::EncryptionTier::ciphertext));
    s.enter(kitText);
    s.startRecovery();
    s.view->backButton()->click();
    EXPECT_EQ(*s.closes, 1);
    delete std::exchange(s.view, nullptr);
    s.f.settle();
    EXPECT_EQ(s.f.scripted->callCount("recover.scope"), 1u);
    EXPECT_EQ(s.listings(), 1u);
    EXPECT_EQ(s.f.store->encryptionTiers->at("a"), sm::RepoSettings::EncryptionTier::ciphertext);

    Screen d;
    d.f.scripted->script("repo.list", std::vector<sm::RepoStatus>{});
    d.view->finish();
    delete std::exchange(d.view, nullptr);
    d.f.settle();
    EXPECT_EQ(d.listings(), 1u);
    EXPECT_EQ(*d.closes, 1);
}

}  // namespace recover_drive_key_view_tests
