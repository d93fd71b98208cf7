// The permission checklist: a fix carried out then refreshed, refreshes
// while a probe runs sharing exactly one more probe, and redraws keeping
// the fix buttons.

#include <gtest/gtest.h>

#include "OrvelMenuBarTests/QuillbankSetupView/QuillbankSetupViewTesting.hpp"

namespace quillbank_setup_view_tests {

// A permission fix is carried out unchanged, then the checklist refreshes.
TEST_F(SetupWindow, PermissionFixThenRefreshesTheChecklist) {
    auto view = f.makeView();
    f.facts.driveMountFound = true;
    const auto fix = sm::PermissionRow::Fix::moveStaleBundlesToTrash({"/Applications/quillbank.app.old"});
    view->performPermissionFix(fix);
    f.settle();
    ASSERT_EQ(f.fixes.size(), 1u);
    EXPECT_EQ(f.fixes[0], fix);
    EXPECT_EQ(f.permissionProbes, 1u);
    EXPECT_EQ(view->permissionsReport, sm::PermissionsReport::from(f.facts));
}

// Background work held until the test runs it.
class HeldExecutor final : public orvel::sync_model::BackgroundExecutor {
public:
    void post(std::function<void()> task) override { tasks.push_back(std::move(task)); }
    bool runOldest() {
        if (tasks.empty()) return false;
        auto task = std::move(tasks.front());
        tasks.erase(tasks.begin());
        task();
        return true;
    }
    std::vector<std::function<void()>> tasks;
};

// A probe may block for many seconds on the pool the store shares: while
// one runs, refreshes start none of their own but share exactly one more
// probe after it, whose report is shown; every refresh's completion runs
// once a probe started at or after it has ended.
TEST_F(SetupWindow, RefreshesWhileAProbeRunsShareExactlyOneMoreProbe) {
    auto background = std::make_shared<HeldExecutor>();
    auto env = f.environment();
    env.background = background;
    auto view = f.makeView(env);
    std::vector<int> done;
    view->refreshPermissions([&] { done.push_back(1); });
    for (int refresh = 2; refresh <= 4; ++refresh) view->refreshPermissions([&, refresh] { done.push_back(refresh); });
    EXPECT_EQ(background->tasks.size(), 1u) << "one probe in flight";

    f.facts.driveMountFound = false;
    ASSERT_TRUE(background->runOldest());
    EXPECT_TRUE(background->tasks.empty()) << "the next probe waits for the running one's report";
    f.store.main->runAll();
    EXPECT_EQ(done, std::vector<int>{1});
    EXPECT_EQ(view->permissionsReport, sm::PermissionsReport::from(f.facts));
    ASSERT_EQ(background->tasks.size(), 1u) << "exactly one more probe for the three refreshes";

    f.facts.driveMountFound = true;
    ASSERT_TRUE(background->runOldest());
    f.store.main->runAll();
    EXPECT_TRUE(background->tasks.empty());
    EXPECT_EQ(f.permissionProbes, 2u);
    EXPECT_EQ(done, (std::vector<int>{1, 2, 3, 4}));
    sm::PermissionFacts last;
    last.driveMountFound = true;
    EXPECT_EQ(view->permissionsReport, sm::PermissionsReport::from(last));

    // Nothing running: the next refresh probes at once.
    view->refreshPermissions();
    EXPECT_EQ(background->tasks.size(), 1u);
}

// The window redraws often (every published change, every timer tick): a
// redraw with the same checklist keeps its fix buttons, so none goes from
// under the pointer or the focus.
TEST_F(SetupWindow, RedrawsWithTheSameChecklistKeepItsFixButtons) {
    f.facts.staleBundles = {"/Applications/quillbank.app.old"};
    auto view = f.makeView();
    view->refreshPermissions();
    f.settle();
    auto* section = part(*view, "permissions-section");
    const auto before = section->findChildren<QPushButton*>();
    ASSERT_FALSE(before.empty());
    std::vector<QPointer<QPushButton>> buttons(before.begin(), before.end());

    for (int redraw = 0; redraw < 3; ++redraw) {
        view->fieldsChanged();
        f.settle();
    }
    view->refreshPermissions();
    f.settle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(f.permissionProbes, 2u);
    for (const auto& button : buttons) EXPECT_FALSE(button.isNull());
    EXPECT_EQ(section->findChildren<QPushButton*>(), before);
}

}  // namespace quillbank_setup_view_tests
