/*
 * Pins the login item's label and derives its property list location from a home folder by pure
 * path arithmetic, using a home that does not exist so that any folder created on the way would
 * show up.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "OrvelSyncModel/Launch/DaemonLoginItem.hpp"
#include "Platform/System/SystemRoots.hpp"

namespace orvel::sync_model {
namespace {

TEST(DaemonLoginItem, LabelAndPropertyListBelowTheHomeFolder) {
    EXPECT_EQ(DaemonLoginItem::label, "com.vorne.orvel.daemon");
    const auto home = std::filesystem::temp_directory_path() / "quillbank-login-item-home-that-does-not-exist";
    const platform::system::SystemRoots roots(home, "/");
    const auto plist = DaemonLoginItem::plistURL(roots.home());
    EXPECT_EQ(plist, home / "Library" / "LaunchAgents" / "com.vorne.orvel.daemon.plist");
    EXPECT_EQ(plist, roots.inHome("Library/LaunchAgents/com.vorne.orvel.daemon.plist"));
    EXPECT_EQ(DaemonLoginItem::plistURL(roots.home()), plist) << "the same home gives the same location";
    EXPECT_FALSE(std::filesystem::exists(home)) << "naming the property list creates nothing";

    // A trailing separator on the home must not double up or add an empty component: "/home/ada/"
    // joins to "/home/ada/Library/...".
    EXPECT_EQ(DaemonLoginItem::plistURL("/home/ada/"),
              std::filesystem::path("/home/ada/Library/LaunchAgents/com.vorne.orvel.daemon.plist"));
}

}  // namespace
}  // namespace orvel::sync_model
