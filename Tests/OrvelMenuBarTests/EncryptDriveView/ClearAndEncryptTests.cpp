// "Clear and encrypt" after the worker refused a Drive folder that is not
// empty: the folder goes to the trash, the recovery is prepared or
// provisioned again and the store refreshed, a double press provisions
// once, and a folder of another user is never cleared.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "OrvelMenuBar/EncryptDriveView/EncryptDriveView.hpp"
#include "OrvelMenuBarTests/EncryptDriveView/EncryptDriveViewTesting.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"

namespace encrypt_drive_view_tests {

// "Clear and encrypt" after a refused preparation: the folder's entries,
// the hidden one too, go to the trash one by one, then a new recovery is
// prepared; nothing is provisioned before the user confirmed its kit.
TEST_F(EncryptDriveViewTest, ClearAndEncryptAfterARefusedPreparationTrashesTheFolderAndPreparesAgain) {
    Panel p;
    p.worker->recovery.scriptPrepareFailure(std::make_exception_ptr(sm::DaemonProtocolError::repoNotEmpty()));
    p.button("turnOn")->click();
    p.settle();
    ASSERT_EQ(p.flow().step().value(), Step::repoNotEmpty());
    p.worker->recovery.scriptPrepare({workerPhrase, std::string(workerKit), "scope-2"});
    p.button("clearAndEncrypt")->click();
    p.settle();
    std::vector<std::vector<fs::path>> expected = {{p.home.folder / ".hidden"}, {p.home.folder / "notes.txt"}};
    auto trashed = p.f.desktop->trashed();
    std::sort(trashed.begin(), trashed.end());
    EXPECT_EQ(trashed, expected);
    // The recording desktop moved nothing: nothing was unlinked either.
    EXPECT_TRUE(fs::exists(p.home.folder / ".hidden"));
    EXPECT_EQ(p.worker->recovery.calls(Scripted::prepareMethod).size(), 2u);
    EXPECT_TRUE(p.worker->recovery.calls(Scripted::provisionMethod).empty());
    EXPECT_EQ(p.flow().step().value(), Step::recoveryKey());
    EXPECT_EQ(p.view->shownScreen(), p.child("recoveryKey"));
}

// After a refused provisioning the kit is confirmed: the folder is cleared,
// the scope provisioned, and the store refreshed (the project list, then
// each project's encryption tier); a worker that gives no list makes the
// store start over instead, and the tiers are read all the same.
TEST_F(EncryptDriveViewTest, ClearAndEncryptAfterARefusedProvisioningProvisionsAndRefreshesTheStore) {
    for (const bool listed : {true, false}) {
        SCOPED_TRACE(listed ? "project list read" : "project list unreadable");
        Panel p;
        p.prepare();
        p.typeWords();
        p.worker->recovery.scriptProvisionFailure(
            std::make_exception_ptr(sm::DaemonProtocolError::repoNotEmpty()));
        p.button("continue")->click();
        p.settle();
        ASSERT_EQ(p.flow().step().value(), Step::repoNotEmpty());
        if (!listed) p.worker->repos.reset();
        p.worker->recovery.scriptProvision({"ok", "scope-1"});
        const auto othersBefore = p.worker->others().size();
        p.pressKey(Qt::Key_Return);
        EXPECT_EQ(p.f.desktop->trashed().size(), 2u);
        EXPECT_EQ(p.worker->recovery.calls(Scripted::provisionMethod).size(), 2u);
        EXPECT_EQ(p.worker->recovery.calls(Scripted::prepareMethod).size(), 1u);
        ASSERT_EQ(p.flow().step().value(), Step::done("scope-1"));
        const auto others = p.worker->others();
        const std::vector<std::string> refresh(others.begin() + static_cast<std::ptrdiff_t>(othersBefore),
                                               others.end());
        if (listed) {
            // The list, then the tiers (the store may read them once more
            // for the list it was given).
            ASSERT_GE(refresh.size(), 2u);
            EXPECT_EQ(refresh.front(), "repo.list");
            for (std::size_t n = 1; n < refresh.size(); ++n) EXPECT_EQ(refresh[n], "repo.settings drive-1");
            EXPECT_EQ(p.f.store->encryptionTiers.value().at("drive-1"),
                      sm::RepoSettings::EncryptionTier::ciphertext);
        } else {
            ASSERT_FALSE(refresh.empty());
            EXPECT_EQ(refresh.front(), "repo.list");
            EXPECT_TRUE(p.log->contains("reconnecting"));
        }
        // The view stays on the done screen until "Done".
        EXPECT_EQ(p.view->shownScreen(), p.child("done"));
    }
}

// A double press of "Continue", or of "Clear and encrypt" after a refused
// provisioning, before the panel shows the first one's progress starts one
// provisioning (and one clearing): the panel ends on the done screen, not on
// the refusal of a second request.
TEST_F(EncryptDriveViewTest, ADoublePressProvisionsOnce) {
    for (const bool clear : {false, true}) {
        SCOPED_TRACE(clear ? "Clear and encrypt" : "Continue");
        Panel p;
        p.prepare();
        p.typeWords();
        if (clear) {
            p.worker->recovery.scriptProvisionFailure(
                std::make_exception_ptr(sm::DaemonProtocolError::repoNotEmpty()));
            p.button("continue")->click();
            p.settle();
            ASSERT_EQ(p.flow().step().value(), Step::repoNotEmpty());
        }
        p.worker->recovery.scriptProvision({"ok", "scope-1"});
        p.worker->recovery.scriptProvisionFailure(
            std::make_exception_ptr(sm::DaemonProtocolError::daemonError("scope_busy")));
        const char* pressed = clear ? "clearAndEncrypt" : "continue";
        p.button(pressed)->click();
        p.button(pressed)->click();
        p.settle();
        EXPECT_EQ(p.worker->recovery.calls(Scripted::provisionMethod).size(), clear ? 2u : 1u);
        EXPECT_EQ(p.f.desktop->trashed().size(), clear ? 2u : 0u);  // the two entries, once
        EXPECT_EQ(p.flow().step().value(), Step::done("scope-1"));
        EXPECT_EQ(p.view->shownScreen(), p.child("done"));
    }
}

// A folder that belongs to another user is never cleared: the failure says
// so, and nothing reaches the trash.
TEST_F(EncryptDriveViewTest, AFolderOfAnotherUserIsRefused) {
    Panel p(::geteuid() + 1);
    p.worker->recovery.scriptPrepareFailure(std::make_exception_ptr(sm::DaemonProtocolError::repoNotEmpty()));
    p.button("turnOn")->click();
    p.settle();
    p.button("clearAndEncrypt")->click();
    p.settle();
    EXPECT_EQ(p.flow().step().value(),
              Step::failed("Reset failed: directory-removal-other-owner: " + p.home.folder.string()));
    EXPECT_EQ(p.text("failedMessage"), "Reset failed: directory-removal-other-owner: " + p.home.folder.string());
    EXPECT_TRUE(p.f.desktop->trashed().empty());
    EXPECT_EQ(p.worker->recovery.calls(Scripted::prepareMethod).size(), 1u);
    EXPECT_TRUE(p.log->contains("clearing the Drive folder stopped"));
}

}  // namespace encrypt_drive_view_tests
