// Opening and closing the panels: a plain opener sets its panel and nothing
// else, and closing stops the timeline's momentum and shows the list.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBarTests/SyncStorePanels/SyncStorePanelsTesting.hpp"
#include "TestSupport/StoreFixture.hpp"

namespace panels_suite {

// The plain openers set their panel and nothing else; the replaced panel's
// state stays in its fields.
TEST(SyncStorePanels, PlainOpenersSetOnlyTheirPanel) {
    using Overlay = SyncStore::Overlay;
    struct Case {
        const char* name;
        std::function<void(SyncStore&)> open;
        std::optional<Overlay> expected;
    };
    // The drive opener for a project takes the folder from the listed project, so "a" becomes the
    // folder of `project("a")` together with the id. Ids match by exact case: "A" finds nothing
    // and the reviews panel set beforehand stays. The opener by path carries no project id.
    const std::vector<Case> cases = {
        {"resolve conflicts", [](SyncStore& s) { s.openResolveConflicts("a"); }, Overlay::resolveConflicts("a")},
        {"recover", [](SyncStore& s) { s.openRecover("a"); }, Overlay::recover("a")},
        {"add this Mac", [](SyncStore& s) { s.openAddThisMac("a"); }, Overlay::addThisMac("a")},
        {"recover drive key", [](SyncStore& s) { s.openRecoverDriveKey("/drive"); }, Overlay::recoverDriveKey("/drive")},
        {"encrypt a listed project", [](SyncStore& s) { s.openEncryptDriveForRepo("a"); },
         Overlay::encryptDrive("/home/ada/a", std::string("a"))},
        {"encrypt a project not listed", [](SyncStore& s) { s.openEncryptDriveForRepo("A"); },
         Overlay::reviews("old")},
        {"encrypt a folder", [](SyncStore& s) { s.openEncryptDriveAtPath("/new"); },
         Overlay::encryptDrive("/new", std::nullopt)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        SyncStore& s = *f.store;
        s.repos.set({project("a")});
        // These values belong to the panel being replaced. An opener that cleared or reloaded
        // anything would disturb one of them, or show up among the worker calls counted below.
        s.overlay.set(Overlay::reviews("old"));
        s.reviewList.set({review("r1")});
        s.capabilityNotice.set("kept");
        c.open(s);
        EXPECT_EQ(*s.overlay, c.expected);
        EXPECT_EQ(*s.reviewList, std::vector<sm::ReviewSummary>{review("r1")});
        EXPECT_EQ(*s.capabilityNotice, "kept");
        EXPECT_EQ(f.scripted->calls().size(), 0u);
    }
}

TEST(SyncStorePanels, ClosingStopsTheMomentumAndShowsTheList) {
    StoreFixture f;
    SyncStore& s = *f.store;
    s.overlay.set(SyncStore::Overlay::timeTravel("a"));
    // The test keeps its own handle to the task, so it can still ask whether it was cancelled
    // after the store has set its pointer to null.
    const auto momentum = orvel::orvel_menu_bar::TaskHandle::make();
    s.timelineMomentumTask = momentum;
    s.closeOverlay();
    EXPECT_TRUE(momentum->isCancelled());
    EXPECT_EQ(s.timelineMomentumTask, nullptr);
    // An empty overlay means that no panel covers the list.
    EXPECT_EQ(*s.overlay, std::nullopt);
}

}  // namespace panels_suite
