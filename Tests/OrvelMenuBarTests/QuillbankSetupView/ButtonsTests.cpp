// The window's buttons: Refresh reconnects then configures the teams, and
// Open Drive opens the drive folder when there is one.

#include <gtest/gtest.h>

#include "OrvelMenuBarTests/QuillbankSetupView/QuillbankSetupViewTesting.hpp"

namespace quillbank_setup_view_tests {

// The Refresh button reconnects the store, then configures the teams.
TEST_F(SetupWindow, RefreshButtonReconnectsThenConfiguresTeams) {
    f.signIn();
    auto view = f.makeView();
    f.settle();
    part<QPushButton>(*view, "refresh")->click();
    f.settle();
    EXPECT_EQ(f.store.scripted->callCount("sync.status"), 1u) << "one reconnect";
    EXPECT_EQ(f.teamsClients.size(), 1u);
    EXPECT_EQ(f.permissionProbes, 1u);
}

// Open Drive opens the drive folder as a file address, or does nothing.
TEST_F(SetupWindow, OpenDriveOpensTheDriveFolderWhenThereIsOne) {
    auto view = f.makeView();
    view->openDriveFolder();
    EXPECT_TRUE(f.store.desktop->openedURLs().empty());
    const auto drive = f.home / "Library" / "CloudStorage" / "Quillbank-Drive";
    std::filesystem::create_directories(drive);
    view->openDriveFolder();
    EXPECT_EQ(f.store.desktop->openedURLs(), std::vector<std::string>{"file://" + f.home.string() + "/Library/CloudStorage/Quillbank-Drive"});
}

}  // namespace quillbank_setup_view_tests
