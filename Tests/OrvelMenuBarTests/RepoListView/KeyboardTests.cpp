// The dropdown's keys: Control-Q quits from the main list only, and Escape
// is the onboarding sheet's button wherever the keyboard is.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <functional>
#include <memory>

#include "OrvelMenuBar/RepoListView/OnboardingSheet.hpp"
#include "OrvelMenuBar/RepoListView/RepoListView.hpp"
#include "OrvelMenuBarTests/RepoListView/RepoListViewTesting.hpp"

namespace repo_list_view_tests {

TEST_F(RepoListViewTest, ControlQQuitsFromTheMainListOnly) {
    f.store->repos.set({project("a", "Atlas", "/home/ada/atlas")});
    auto view = shownView();
    ASSERT_FALSE(view->onboardingSheet()->isPresented());
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    QTest::keyClick(view.get(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1);
    // From the search field too, and a plain Q is only typed.
    auto* field = view->findChild<QLineEdit*>();
    ASSERT_NE(field, nullptr);
    QTest::keyClick(field, Qt::Key_Q);
    EXPECT_EQ(quits, 1);
    QTest::keyClick(field, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 2);
    f.store->overlay.set(Overlay::transferHistory());
    settle();
    QTest::keyClick(view.get(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 2);
}

// While the onboarding sheet covers the dropdown, Escape is the sheet's
// button wherever the keyboard is: on a control of the sheet, on the
// dropdown itself, or nowhere after the control that had it was deleted
// (the dropdown takes it back, into the sheet).
TEST_F(RepoListViewTest, EscapeIsTheSheetsButtonWhereverTheKeyboardIs) {
    QPointer<QPushButton> sheetControl;
    environment.onboarding.encryptNewDrive = [&sheetControl](auto, QWidget* parent) {
        sheetControl = new QPushButton(QStringLiteral("sheet-encrypt"), parent);
        return sheetControl.data();
    };
    struct Case {
        const char* name;
        std::function<void(RepoListView&)> placeKeyboard;
    };
    const Case cases[] = {
        {"a control of the sheet", [&](RepoListView&) { sheetControl->setFocus(Qt::TabFocusReason); }},
        {"the dropdown itself", [](RepoListView& view) { view.setFocus(Qt::OtherFocusReason); }},
        {"a deleted control of the sheet",
         [&](RepoListView&) {
             sheetControl->setFocus(Qt::TabFocusReason);
             delete sheetControl.data();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture fixture;
        auto view = std::make_unique<RepoListView>(fixture.store, environment);
        view->show();
        settleBoth(fixture);
        ASSERT_TRUE(view->onboardingSheet()->isPresented()) << "an empty list raises the sheet";
        view->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
        ASSERT_NE(sheetControl, nullptr);
        c.placeKeyboard(*view);
        settleBoth(fixture);
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        settleBoth(fixture);
        EXPECT_FALSE(*fixture.store->showOnboarding);
        EXPECT_FALSE(view->onboardingSheet()->isPresented());
    }
}

}  // namespace repo_list_view_tests
