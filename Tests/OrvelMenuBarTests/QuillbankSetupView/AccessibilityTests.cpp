// The window's accessibility tree: the status rows named and single
// elements, and no graphic and no unnamed element in any state.

#include <gtest/gtest.h>

#include "OrvelMenuBarTests/QuillbankSetupView/QuillbankSetupViewTesting.hpp"

namespace quillbank_setup_view_tests {

// The status rows are one accessibility element each: "<title>: <value>".
TEST_F(SetupWindow, StatusRowsAreNamedForAccessibility) {
    f.signIn();
    auto view = f.makeView();
    f.settle();
    EXPECT_EQ(accessibleName(part(*view, "status-app")), "App: Running");
    EXPECT_EQ(accessibleName(part(*view, "status-account")), "Account: Signed in");
    EXPECT_EQ(accessibleName(part(*view, "status-drive")), "Drive: Available in Finder");
    EXPECT_EQ(accessibleName(part(*view, "status-version")), "Version: 1.2 (7)");
    EXPECT_EQ(symbolOf(*view, "status-app"), "checkmark.circle");
    EXPECT_EQ(symbolOf(*view, "status-account"), "person.crop.circle.badge.checkmark");
    EXPECT_EQ(symbolOf(*view, "status-version"), "checkmark.seal");
    view->availableUpdate = orvel::orvel_menu_bar::QuillbankAvailableUpdate{"1.3", "9", "https://d.example.com/q.dmg",
                                                                            std::nullopt, {}};
    view->fieldsChanged();
    f.settle();
    EXPECT_EQ(symbolOf(*view, "status-version"), "arrow.down.circle");

    std::filesystem::remove(sm::DesktopCredentialStatus::defaultEnvFileURL(view->environment().roots));
    view->readSignInState();
    f.settle();
    EXPECT_EQ(accessibleName(part(*view, "status-account")), "Account: Not signed in");
    EXPECT_EQ(symbolOf(*view, "status-account"), "person.crop.circle.badge.exclamationmark");

    std::unique_ptr<QWidget> row(QuillbankSetupView::statusRow("checkmark.circle", "App", "Running"));
    EXPECT_EQ(accessibleName(row.get()), "App: Running");
}

// Each status row is one element: its symbol, title and value are not
// elements of their own, in the row or anywhere in the window's tree.
TEST_F(SetupWindow, StatusRowsAreSingleAccessibilityElements) {
    f.signIn();
    auto view = f.makeView();
    f.settle();
    std::unique_ptr<QWidget> made(QuillbankSetupView::statusRow("checkmark.circle", "App", "Running"));
    struct Case {
        QWidget* row;
        const char* name;
    };
    const Case cases[] = {
        {part(*view, "status-app"), "App: Running"},
        {part(*view, "status-account"), "Account: Signed in"},
        {part(*view, "status-drive"), "Drive: Available in Finder"},
        {part(*view, "status-version"), "Version: 1.2 (7)"},
        {made.get(), "App: Running"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QAccessibleInterface* node = QAccessible::queryAccessibleInterface(c.row);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->text(QAccessible::Name).toStdString(), c.name);
        EXPECT_EQ(node->childCount(), 0);
        EXPECT_EQ(node->child(0), nullptr);
        EXPECT_GE(c.row->findChildren<QLabel*>().size(), 3) << "the row still draws its parts";
    }

    // Walking the window's tree meets the rows' names, never their parts.
    std::vector<std::string> names;
    std::vector<QAccessibleInterface*> pending{QAccessible::queryAccessibleInterface(view.get())};
    while (!pending.empty()) {
        QAccessibleInterface* node = pending.back();
        pending.pop_back();
        if (!node) continue;
        names.push_back(node->text(QAccessible::Name).toStdString());
        for (int i = 0; i < node->childCount(); ++i) pending.push_back(node->child(i));
    }
    for (const char* expected : {"App: Running", "Account: Signed in", "Version: 1.2 (7)"}) {
        EXPECT_EQ(std::count(names.begin(), names.end(), expected), 1) << expected;
    }
    for (const char* part : {"App", "Running", "Account", "Signed in", "Version", "1.2 (7)"}) {
        EXPECT_EQ(std::count(names.begin(), names.end(), part), 0) << part << " is announced on its own";
    }
}

// An element met walking the window's accessibility tree.
struct WalkedElement {
    QObject* object;
    QAccessible::Role role;
    std::string name;
    int children;
};

// Every element below `node`, depth first; with `invisibleToo` also the
// ones a screen reader skips as invisible (and what they hold).
void walkElements(QAccessibleInterface* node, bool invisibleToo, std::vector<WalkedElement>& found) {
    for (int index = 0; index < node->childCount(); ++index) {
        QAccessibleInterface* child = node->child(index);
        if (!child) continue;
        if (child->state().invisible && !invisibleToo) continue;
        found.push_back({child->object(), child->role(), child->text(QAccessible::Name).toStdString(),
                         child->childCount()});
        walkElements(child, invisibleToo, found);
    }
}

std::vector<WalkedElement> windowElements(QuillbankSetupView& view, bool invisibleToo) {
    std::vector<WalkedElement> found;
    walkElements(QAccessible::queryAccessibleInterface(&view), invisibleToo, found);
    return found;
}

// Symbols and dividers are drawings only. In each state of the window no
// element is a graphic, nothing a screen reader announces stands unnamed
// (only containers holding elements may go without a name), the notice rows
// are one element each whose text is not announced again, and the trusted
// services row groups its text and buttons without its symbol.
TEST_F(SetupWindow, TheTreeHoldsNoGraphicAndNoUnnamedElement) {
    const std::string launchNotice = "This trusted preview build does not run the live drive.";
    struct Case {
        const char* name;
        // Before the window is made, and once it shows.
        std::function<void(SetupWindowFixture&)> before;
        std::function<void(SetupWindowFixture&, QuillbankSetupView&)> after;
        // The notice row shown and the name it has, if any.
        const char* noticePart;
        std::string noticeName;
    };
    const Case cases[] = {
        {"signed out", [](SetupWindowFixture& g) { g.signOut(); }, [](SetupWindowFixture&, QuillbankSetupView&) {},
         nullptr, {}},
        {"signed in with an error", [](SetupWindowFixture& g) { g.signIn(); },
         [](SetupWindowFixture& g, QuillbankSetupView&) { g.store.store->lastError.set("Worker not running"); },
         "notice-line", "Worker not running"},
        {"launch notice with trusted services",
         [&](SetupWindowFixture& g) {
             OrvelMenuBarApp::launchNotice = launchNotice;
             OrvelMenuBarApp::trustedServiceState = [] {
                 return std::optional(sm::TrustedServiceHostState::notRegistered());
             };
             g.signIn();
         },
         [](SetupWindowFixture&, QuillbankSetupView&) {}, "migration-notice",
         "Trusted migration required: " + launchNotice},
        {"restart pending", [](SetupWindowFixture& g) { g.signIn(); },
         [](SetupWindowFixture& g, QuillbankSetupView& view) {
             OrvelMenuBarApp::upgradeRestartPending = [] { return true; };
             g.store.store->daemonUnreachable.set(true);
             view.fieldsChanged();
         },
         "notice-line", sm::DaemonConnectionNotice::restartToFinishUpdatePresentation().accessibilityLabel},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrvelMenuBarApp::reset();
        SetupWindowFixture g;
        c.before(g);
        auto view = g.makeView();
        view->show();
        g.settle();
        c.after(g, *view);
        g.settle();

        for (const auto& element : windowElements(*view, true)) {
            EXPECT_NE(element.role, QAccessible::Graphic) << element.name;
        }
        const auto announced = windowElements(*view, false);
        EXPECT_FALSE(announced.empty());
        for (const auto& element : announced) {
            if (element.children == 0) {
                EXPECT_FALSE(element.name.empty()) << "an unnamed element of role " << element.role;
            }
        }
        auto isAnnounced = [&](const QObject* object) {
            return std::any_of(announced.begin(), announced.end(),
                               [&](const WalkedElement& element) { return element.object == object; });
        };
        for (QLabel* label : view->findChildren<QLabel*>()) {
            if (!label->property("symbol").isValid()) continue;
            QAccessibleInterface* node = QAccessible::queryAccessibleInterface(label);
            ASSERT_NE(node, nullptr);
            EXPECT_TRUE(node->state().invisible) << "a symbol asked for directly is not announced either";
            EXPECT_FALSE(node->state().focusable);
            EXPECT_FALSE(isAnnounced(label));
        }

        if (c.noticePart) {
            QWidget* row = part(*view, c.noticePart);
            ASSERT_NE(row, nullptr);
            EXPECT_TRUE(isAnnounced(row));
            QAccessibleInterface* node = QAccessible::queryAccessibleInterface(row);
            EXPECT_EQ(node->role(), QAccessible::StaticText);
            EXPECT_EQ(node->text(QAccessible::Name).toStdString(), c.noticeName);
            EXPECT_EQ(node->childCount(), 0);
            for (QLabel* label : row->findChildren<QLabel*>()) {
                EXPECT_FALSE(isAnnounced(label)) << "the notice's text is announced a second time";
            }
        }
        if (OrvelMenuBarApp::trustedServiceState) {
            QWidget* row = part(*view, "trusted-row");
            ASSERT_NE(row, nullptr);
            QAccessibleInterface* node = QAccessible::queryAccessibleInterface(row);
            EXPECT_EQ(node->role(), QAccessible::Grouping);
            EXPECT_TRUE(isAnnounced(row));
            EXPECT_GE(node->childCount(), 1) << "the status text and the visible buttons";
        }
    }
}

}  // namespace quillbank_setup_view_tests
