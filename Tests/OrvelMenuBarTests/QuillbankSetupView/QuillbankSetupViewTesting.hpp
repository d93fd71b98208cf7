/*
 * Tests built on this fixture make a window from `f`, act on it, let queued work settle and then
 * read the result back through the helpers, which look widgets up by object name. Application
 * hooks such as the launch notice are static and outlive a window, so the fixture resets them on
 * both sides of a test. The names passed to the helpers must match those the window gives its
 * widgets.
 */
#pragma once

// What the setup window's tests share: the window fixture with the
// application reset around each test, and the window's parts found by
// name, their symbols, texts and spoken names.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/QuillbankSetupView/QuillbankSetupView.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelSyncModel/Accounts/DesktopEnrollPending.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/Presentation/DaemonConnectionNotice.hpp"
#include "OrvelSyncModel/Teams/CoordinatorCredentials.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/SetupWindowFixture.hpp"

namespace quillbank_setup_view_tests {

using orvel::orvel_menu_bar::OrvelMenuBarApp;
using orvel::orvel_menu_bar::QuillbankSetupView;
using orvel::test_support::SetupWindowFixture;
namespace sm = orvel::sync_model;

inline std::string accessibleName(QWidget* widget) {
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(widget);
    return node ? node->text(QAccessible::Name).toStdString() : std::string("<no interface>");
}

// Searches all descendants for both the name and the class `W`, so a widget of another class under
// that name counts as missing. A miss records a failure but does not stop the test: null still
// comes back.
template <class W = QWidget>
inline W* part(QuillbankSetupView& view, const char* name) {
    auto* widget = view.findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

// Asks about visibility relative to the window, so it also answers for a window that was never
// shown.
inline bool shown(QuillbankSetupView& view, const char* name) { return part(view, name)->isVisibleTo(&view); }

// The symbol drawn first in the named part.
inline std::string symbolOf(QuillbankSetupView& view, const char* name) {
    for (QLabel* label : part(view, name)->findChildren<QLabel*>()) {
        // An unset property gives an invalid QVariant, which skips plain text labels.
        const QVariant symbol = label->property("symbol");
        if (symbol.isValid()) return symbol.toString().toStdString();
    }
    return {};
}

class SetupWindow : public ::testing::Test {
protected:
    void SetUp() override { OrvelMenuBarApp::reset(); }
    void TearDown() override { OrvelMenuBarApp::reset(); }

    SetupWindowFixture f;
};

}  // namespace quillbank_setup_view_tests
