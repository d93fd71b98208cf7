// The setup window's lifecycle, sign-in, teams, drive row, notice line,
// launch notice and refresh timer.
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

std::string accessibleName(QWidget* widget) {
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(widget);
    return node ? node->text(QAccessible::Name).toStdString() : std::string("<no interface>");
}

template <class W = QWidget>
W* part(QuillbankSetupView& view, const char* name) {
    auto* widget = view.findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

bool shown(QuillbankSetupView& view, const char* name) { return part(view, name)->isVisibleTo(&view); }

// The symbol drawn first in the named part.
std::string symbolOf(QuillbankSetupView& view, const char* name) {
    for (QLabel* label : part(view, name)->findChildren<QLabel*>()) {
        const QVariant symbol = label->property("symbol");
        if (symbol.isValid()) return symbol.toString().toStdString();
    }
    return {};
}

std::string labelText(QuillbankSetupView& view, const char* rowName) {
    std::string joined;
    for (QLabel* label : part(view, rowName)->findChildren<QLabel*>()) joined += label->text().toStdString();
    return joined;
}

class SetupWindow : public ::testing::Test {
protected:
    void SetUp() override { OrvelMenuBarApp::reset(); }
    void TearDown() override { OrvelMenuBarApp::reset(); }

    SetupWindowFixture f;
};

// The window is the one "quillbank-panel", titled with the product name, in
// a fixed 460 by 710 frame.
TEST_F(SetupWindow, IsTheFixedSizePanelWindowTitledWithTheProduct) {
    auto view = f.makeView();
    EXPECT_EQ(view->objectName().toStdString(), "quillbank-panel");
    EXPECT_EQ(view->windowTitle().toStdString(), sm::Brand::productName());
    EXPECT_EQ(view->minimumSize(), QSize(460, 710));
    EXPECT_EQ(view->maximumSize(), QSize(460, 710));
    EXPECT_FALSE(view->didAutoStartSignIn);
    EXPECT_FALSE(view->isCheckingForUpdate);
    EXPECT_FALSE(view->availableUpdate);
    EXPECT_FALSE(view->refreshTimer) << "the timer starts at the first show";
    f.settle();
    EXPECT_EQ(f.store.scripted->callCount("sync.status"), 0u) << "creation starts nothing";
    EXPECT_TRUE(f.signInURLs.empty());
}

// Signed out: the first show starts the browser sign-in with a fresh armed
// nonce as its state; showing the same window again does not start another.
TEST_F(SetupWindow, SignedOutFirstShowStartsTheSignInOncePerWindow) {
    auto view = f.makeView();
    view->show();
    f.settle();
    ASSERT_EQ(f.signInURLs.size(), 1u);
    EXPECT_TRUE(view->didAutoStartSignIn);
    const auto nonce = f.defaults->string(sm::DesktopEnrollPending::nonceKey);
    ASSERT_TRUE(nonce);
    EXPECT_EQ(f.signInURLs[0],
              std::string(SetupWindowFixture::apiBase) + "/api/drive/desktop-auth?state=" + *nonce + "&native=1");

    view->hide();
    view->show();
    f.settle();
    EXPECT_EQ(f.signInURLs.size(), 1u);

    auto another = f.makeView();
    another->show();
    f.settle();
    EXPECT_EQ(f.signInURLs.size(), 2u) << "a new window starts its own once";
}

// The automatic sign-in starts only for a signed-out window without a
// launch notice, and only once.
TEST_F(SetupWindow, AutoSignInOnlyWhenSignedOutOncePerWindow) {
    struct Case {
        const char* name;
        bool signedIn;
        bool notice;
        bool alreadyStarted;
        bool starts;
    };
    const Case cases[] = {
        {"signed out", false, false, false, true},
        {"signed in", true, false, false, false},
        {"launch notice", false, true, false, false},
        {"already started", false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrvelMenuBarApp::reset();
        SetupWindowFixture g;
        if (c.signedIn) g.signIn();
        if (c.notice) OrvelMenuBarApp::launchNotice = "Trusted preview build";
        auto view = g.makeView();
        view->didAutoStartSignIn = c.alreadyStarted;
        view->autoStartSignInIfNeeded();
        EXPECT_EQ(g.signInURLs.size(), c.starts ? 1u : 0u);
        EXPECT_EQ(view->didAutoStartSignIn, c.starts || c.alreadyStarted);
    }
    OrvelMenuBarApp::reset();
}

// A sign-in that cannot be armed, or whose address cannot be built, starts
// nothing; a launch notice also leaves the defaults untouched.
TEST_F(SetupWindow, SignInStartsNothingWhenItCannotArmOrBuildTheAddress) {
    struct Case {
        const char* name;
        bool unwritableDefaults;
        bool noApiBase;
        bool launchNotice;
        bool armed;
    };
    const Case cases[] = {
        {"defaults cannot be written", true, false, false, false},
        {"no API base", false, true, false, true},
        {"launch notice", false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetupWindowFixture g;
        OrvelMenuBarApp::reset();
        if (c.launchNotice) OrvelMenuBarApp::launchNotice = "Trusted preview build";
        auto env = g.environment();
        if (c.unwritableDefaults) env.defaults = std::make_shared<orvel::test_support::UnwritableSettingsStore>();
        if (c.noApiBase) env.bundle = orvel::platform::bundle::BundleInfo();
        auto view = g.makeView(env);
        EXPECT_NO_THROW(view->startSignIn());
        g.settle();
        EXPECT_TRUE(g.signInURLs.empty());
        EXPECT_EQ(g.defaults->string(sm::DesktopEnrollPending::nonceKey).has_value(), c.armed);
        OrvelMenuBarApp::reset();
    }
}

// Return presses the default "Sign In" while signed out; once signed in the
// row offers Open Drive and Reconnect, and Return starts nothing.
TEST_F(SetupWindow, ActionRowFollowsTheSignInState) {
    auto view = f.makeView();
    EXPECT_TRUE(shown(*view, "sign-in"));
    EXPECT_FALSE(shown(*view, "open-drive"));
    EXPECT_FALSE(shown(*view, "reconnect"));
    EXPECT_FALSE(shown(*view, "compatibility-disabled"));
    EXPECT_TRUE(part<QPushButton>(*view, "sign-in")->isDefault());
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(view.get(), &enter);
    EXPECT_EQ(f.signInURLs.size(), 1u);

    f.signIn();
    view->readSignInState();
    f.settle();
    EXPECT_FALSE(shown(*view, "sign-in"));
    EXPECT_TRUE(shown(*view, "open-drive"));
    EXPECT_TRUE(shown(*view, "reconnect"));
    QKeyEvent again(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(view.get(), &again);
    EXPECT_EQ(f.signInURLs.size(), 1u);
    part<QPushButton>(*view, "reconnect")->click();
    EXPECT_EQ(f.signInURLs.size(), 2u) << "Reconnect is a fresh sign-in";
}

// The header names the host while signed in, "coordinator" without one.
TEST_F(SetupWindow, HeaderNamesTheCoordinatorWhileSignedIn) {
    struct Case {
        sm::DesktopCredentialStatus status;
        const char* subtitle;
    };
    const Case cases[] = {
        {{true, "coordinator.example.com"}, "Connected to coordinator.example.com"},
        {{true, std::nullopt}, "Connected to coordinator"},
        {{false, std::nullopt}, "Sign in to connect this Mac"},
    };
    auto view = f.makeView();
    for (const auto& c : cases) {
        view->authStatus = c.status;
        view->fieldsChanged();
        f.settle();
        EXPECT_EQ(part<QLabel>(*view, "header-subtitle")->text().toStdString(), c.subtitle);
    }
    f.signIn("https://coordinator.example.com:8443");
    view->readSignInState();
    EXPECT_EQ(view->headerSubtitle(), "Connected to coordinator.example.com");
}

// The drive row: the first condition that applies, in order; the symbol has
// no launch-notice case.
TEST_F(SetupWindow, DriveRowTable) {
    struct Case {
        bool unreachable;
        std::optional<bool> restartHook;
        bool notice;
        bool signedIn;
        bool lastError;
        const char* text;
        const char* symbol;
    };
    const Case cases[] = {
        {true, true, true, false, true, "Paused until you restart", "info.circle"},
        {true, false, true, true, true, "Trusted migration required", "folder.badge.exclamationmark"},
        {false, true, true, false, false, "Trusted migration required", "folder.badge.questionmark"},
        {false, std::nullopt, true, true, false, "Trusted migration required", "folder.badge.gearshape"},
        {false, true, false, false, false, "Appears after sign-in", "folder.badge.questionmark"},
        {true, std::nullopt, false, false, true, "Appears after sign-in", "folder.badge.questionmark"},
        {false, std::nullopt, false, true, false, "Available in Finder", "folder.badge.gearshape"},
        {false, std::nullopt, false, true, true, "Checking daemon", "folder.badge.exclamationmark"},
        {true, std::nullopt, false, true, true, "Checking daemon", "folder.badge.exclamationmark"},
    };
    auto view = f.makeView();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        OrvelMenuBarApp::reset();
        if (c.restartHook) OrvelMenuBarApp::upgradeRestartPending = [v = *c.restartHook] { return v; };
        if (c.notice) OrvelMenuBarApp::launchNotice = "Trusted preview build";
        f.store.store->daemonUnreachable.set(c.unreachable);
        f.store.store->lastError.set(c.lastError ? std::optional<std::string>("Worker not running") : std::nullopt);
        view->authStatus = {c.signedIn, c.signedIn ? std::optional<std::string>("h.example.com") : std::nullopt};
        EXPECT_EQ(view->driveStatusText(), c.text);
        EXPECT_EQ(view->driveStatusSymbol(), c.symbol);
        f.settle();
        EXPECT_EQ(accessibleName(part(*view, "status-drive")), std::string("Drive: ") + c.text);
        EXPECT_EQ(symbolOf(*view, "status-drive"), c.symbol);
    }
}

// Worker unreachable with a restart pending: the notice line shows the
// restart caption, not the error; otherwise a signed-in error shows itself.
TEST_F(SetupWindow, NoticeLinePrefersThePendingRestartOverTheError) {
    f.signIn();
    auto view = f.makeView();
    f.store.store->daemonUnreachable.set(true);
    f.store.store->lastError.set("Worker not running");
    f.settle();
    EXPECT_EQ(labelText(*view, "notice-line"), "Worker not running");
    EXPECT_EQ(accessibleName(part(*view, "notice-line")), "Worker not running");

    OrvelMenuBarApp::upgradeRestartPending = [] { return true; };
    view->fieldsChanged();
    f.settle();
    const auto& restart = sm::DaemonConnectionNotice::restartToFinishUpdatePresentation();
    EXPECT_TRUE(shown(*view, "notice-line"));
    EXPECT_EQ(labelText(*view, "notice-line"), restart.caption);
    EXPECT_EQ(accessibleName(part(*view, "notice-line")), restart.accessibilityLabel);
    EXPECT_EQ(view->driveStatusText(), "Paused until you restart");

    OrvelMenuBarApp::upgradeRestartPending = nullptr;
    f.store.store->lastError.set(std::nullopt);
    f.settle();
    EXPECT_FALSE(shown(*view, "notice-line"));
}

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

// Showing the window starts the store once it is the shared one, refreshes
// the permissions and checks for an update with the prompt.
TEST_F(SetupWindow, ShowStartsTheSharedStoreThenChecksForAnUpdate) {
    f.store.scripted->script("sync.status", std::vector<sm::RepoStatus>{});
    f.nextUpdate = orvel::orvel_menu_bar::QuillbankAvailableUpdate{"1.3", "9", "https://drive.example.com/q.dmg",
                                                                    std::nullopt, {}};
    f.facts.isSignedIn = true;
    auto view = f.makeView();
    view->show();
    f.settle();
    EXPECT_EQ(orvel::orvel_menu_bar::SyncStore::shared.lock(), f.store.store);
    EXPECT_EQ(f.store.scripted->callCount("sync.status"), 1u);
    EXPECT_TRUE(f.store.store->token);
    EXPECT_EQ(f.updateRequests, 1u);
    EXPECT_EQ(view->availableUpdate, f.nextUpdate);
    EXPECT_EQ(view->updatePrompt, f.nextUpdate);
    ASSERT_TRUE(view->permissionsReport);
    EXPECT_EQ(*view->permissionsReport, sm::PermissionsReport::from(f.facts));
    EXPECT_GE(f.permissionProbes, 2u) << "on appearing and after the store started";
    EXPECT_TRUE(view->refreshTimer);
    view->dismissUpdatePrompt();
    f.settle();
}

// With the launch notice set nothing of the live runtime starts: no store,
// sign-in, permissions or teams; the migration notice and the disabled
// actions are shown; the timer does nothing; Refresh only reads the trusted
// state; the Update button still checks.
TEST_F(SetupWindow, LaunchNoticeKeepsOnlyTrustedStateRefreshAndUpdate) {
    const std::string notice = "This trusted preview build does not run the live drive.";
    OrvelMenuBarApp::launchNotice = notice;
    int stateReads = 0;
    OrvelMenuBarApp::trustedServiceState = [&] {
        ++stateReads;
        return std::optional(sm::TrustedServiceHostState::notRegistered());
    };
    f.signIn();
    auto view = f.makeView();
    view->show();
    f.settle();
    EXPECT_EQ(f.store.scripted->callCount("sync.status"), 0u);
    EXPECT_TRUE(f.signInURLs.empty());
    EXPECT_EQ(f.permissionProbes, 0u);
    EXPECT_TRUE(f.teamsClients.empty());
    EXPECT_EQ(f.updateRequests, 0u);
    EXPECT_TRUE(shown(*view, "compatibility-disabled"));
    EXPECT_FALSE(shown(*view, "sign-in"));
    EXPECT_FALSE(shown(*view, "open-drive"));
    EXPECT_FALSE(shown(*view, "reconnect"));
    EXPECT_FALSE(shown(*view, "permissions-section"));
    EXPECT_EQ(accessibleName(part(*view, "migration-notice")), "Trusted migration required: " + notice);
    EXPECT_EQ(view->driveStatusText(), "Trusted migration required");
    const int afterShow = stateReads;
    EXPECT_GE(afterShow, 2) << "on appearing and in the launch task";

    f.store.advance(std::chrono::seconds(2));
    f.store.advance(std::chrono::seconds(2));
    EXPECT_EQ(stateReads, afterShow) << "the timer does nothing";
    EXPECT_EQ(f.permissionProbes, 0u);

    part<QPushButton>(*view, "refresh")->click();
    f.settle();
    EXPECT_EQ(stateReads, afterShow + 1);
    EXPECT_EQ(f.store.scripted->callCount("sync.status"), 0u) << "no reconnect";
    EXPECT_TRUE(f.teamsClients.empty());

    view->performPermissionFix(sm::PermissionRow::Fix::openLoginItemsSettings());
    f.settle();
    EXPECT_EQ(f.fixes.size(), 1u);
    EXPECT_EQ(f.permissionProbes, 0u) << "a fix refreshes nothing under the notice";

    part<QPushButton>(*view, "update")->click();
    f.settle();
    EXPECT_EQ(f.updateRequests, 1u);
}

// A timer tick reconnects only a signed-in store with an error, and not
// when by the time the reconnect runs the live subscription has recovered.
TEST_F(SetupWindow, TimerTickReconnectsOnlyAFailedSignedInStore) {
    struct Case {
        const char* name;
        bool signedIn;
        bool live;        // the store holds a subscription token
        bool errorAtTick; // lastError when the tick reads it
        bool recovers;    // lastError gone before the reconnect task runs
        bool reconnects;
    };
    const Case cases[] = {
        {"signed in, live, error stays", true, true, true, false, true},
        {"signed in, live, recovered", true, true, true, true, false},
        {"signed in, not live, error gone", true, false, true, true, true},
        {"signed out with an error", false, true, true, false, false},
        {"signed in without an error", true, true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrvelMenuBarApp::reset();
        SetupWindowFixture g;
        if (c.signedIn) g.signIn();
        if (c.live) g.store.scripted->script("sync.status", std::vector<sm::RepoStatus>{});
        auto view = g.makeView();
        view->show();
        g.settle();
        ASSERT_EQ(static_cast<bool>(g.store.store->token), c.live);
        g.store.store->lastError.set(c.errorAtTick ? std::optional<std::string>("Worker not running") : std::nullopt);
        g.settle();
        const auto listings = g.store.scripted->callCount("sync.status");

        g.store.timer->advance(std::chrono::seconds(2));
        ASSERT_TRUE(g.store.main->runNext()) << "the tick's refresh";
        if (c.recovers) g.store.store->lastError.set(std::nullopt);
        g.settle();
        EXPECT_EQ(g.store.scripted->callCount("sync.status") > listings, c.reconnects);
    }
}

// The tick refreshes the sign-in state, permissions and trusted state, but
// leaves the teams alone.
TEST_F(SetupWindow, TimerTickRefreshesStateButNotTeams) {
    auto view = f.makeView();
    view->show();
    f.settle();
    const auto probes = f.permissionProbes;
    f.store.timer->advance(std::chrono::milliseconds(1999));
    f.settle();
    EXPECT_EQ(f.permissionProbes, probes) << "nothing before two seconds";
    f.signIn();
    f.store.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(f.permissionProbes, probes + 1);
    EXPECT_TRUE(view->authStatus.isSignedIn);
    EXPECT_TRUE(f.teamsClients.empty());
    f.store.advance(std::chrono::seconds(2));
    EXPECT_EQ(f.permissionProbes, probes + 2);

    view.reset();
    f.store.advance(std::chrono::seconds(2));
    EXPECT_EQ(f.permissionProbes, probes + 2) << "a closed window's timer is gone";
}

// A window off screen refreshes nothing: closed (and so deleted) or only
// hidden, its ticks start no permission probe and no reconnect, even for a
// signed-in store whose worker failed (which every tick would reconnect).
// A hidden window that is shown again refreshes again.
TEST_F(SetupWindow, OffScreenWindowStopsRefreshing) {
    enum class Away { close, hide };
    for (const Away away : {Away::close, Away::hide}) {
        SCOPED_TRACE(away == Away::close ? "closed" : "hidden");
        OrvelMenuBarApp::reset();
        SetupWindowFixture g;
        g.signIn();
        QPointer<QuillbankSetupView> view = g.makeView().release();
        view->setAttribute(Qt::WA_DeleteOnClose);
        view->show();
        g.settle();
        g.store.store->lastError.set("Worker not running");
        g.settle();
        g.store.advance(std::chrono::seconds(2));
        const auto reconnects = g.store.scripted->callCount("sync.status");
        ASSERT_GT(reconnects, 0u) << "a tick on screen reconnects the failed store";
        const auto probes = g.permissionProbes;

        // A tick already posted when the window goes, and work under way.
        g.store.timer->advance(std::chrono::seconds(2));
        view->checkForUpdate(true);
        view->refreshPermissions();
        if (away == Away::close) {
            view->close();
        } else {
            view->hide();
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(view.isNull(), away == Away::close);
        g.settle();
        for (int i = 0; i < 5; ++i) g.store.advance(std::chrono::seconds(2));
        EXPECT_EQ(g.store.scripted->callCount("sync.status"), reconnects) << "no reconnects off screen";
        EXPECT_EQ(g.permissionProbes, probes + 1) << "only the probe started before it went";
        if (away == Away::hide) {
            EXPECT_FALSE(view->refreshTimer);
            const auto hiddenProbes = g.permissionProbes;
            view->show();
            g.settle();
            const auto shownProbes = g.permissionProbes;
            g.store.advance(std::chrono::seconds(2));
            EXPECT_GT(g.permissionProbes, shownProbes) << "shown again, the ticks resume";
            EXPECT_GT(shownProbes, hiddenProbes);
            delete view.data();
        }
    }
}

// The teams client is attached from the credentials file while signed in
// with usable credentials, loaded on every run, and detached when a run
// finds this computer signed out.
TEST_F(SetupWindow, ConfigureTeamsFollowsTheCredentialsFile) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        bool signedIn;
        bool attached;
    };
    const Case cases[] = {
        {"no file", std::nullopt, false, false},
        {"signed in", "ORVEL_COORDINATOR_URL=https://c.example.com\nORVEL_COORDINATOR_TOKEN=t\n", true, true},
        {"no token", "ORVEL_COORDINATOR_URL=https://c.example.com\n", false, false},
        // Signed in, but the address may not receive the token.
        {"plain http", "ORVEL_COORDINATOR_URL=http://c.example.com\nORVEL_COORDINATOR_TOKEN=t\n", true, false},
        {"not UTF-8", "ORVEL_COORDINATOR_URL=https://c.example.com\nORVEL_COORDINATOR_TOKEN=\xff\xfe\n", false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetupWindowFixture g;
        if (c.file) {
            const auto file = sm::CoordinatorCredentials::defaultEnvFileURL(g.environment().roots);
            std::filesystem::create_directories(file.parent_path());
            std::ofstream(file) << *c.file;
        }
        auto view = g.makeView();
        EXPECT_EQ(view->authStatus.isSignedIn, c.signedIn);
        view->configureTeams();
        g.settle();
        EXPECT_EQ(view->teamsModel->isConfigured(), c.attached);
        EXPECT_EQ(g.teamsClients.size(), c.attached ? 1u : 0u);
        if (!c.attached) continue;
        EXPECT_EQ(g.teamsCredentials[0].token, "t");
        EXPECT_EQ(g.teamsClients[0]->listings, 1u);

        view->configureTeams();
        g.settle();
        EXPECT_EQ(g.teamsClients.size(), 1u) << "an attached client stays";
        EXPECT_EQ(g.teamsClients[0]->listings, 2u) << "and is loaded again";

        g.signOut();
        view->readSignInState();
        view->configureTeams();
        g.settle();
        EXPECT_FALSE(view->teamsModel->isConfigured());
    }
}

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

// Every visible window of the application is brought forward on showing.
class CountingSetupView : public QuillbankSetupView {
public:
    using QuillbankSetupView::QuillbankSetupView;
    std::vector<QWidget*> ordered;

protected:
    void orderFront(QWidget& window) override { ordered.push_back(&window); }
};

TEST_F(SetupWindow, ShowingBringsTheApplicationsWindowsForward) {
    // In the order the windows were made; hidden windows and windows that
    // refuse the focus stay where they are.
    QWidget other;
    other.show();
    QWidget refusesFocus;
    refusesFocus.setWindowFlag(Qt::WindowDoesNotAcceptFocus);
    refusesFocus.show();
    QWidget hidden;
    CountingSetupView view(f.store.store, f.environment());
    view.show();
    f.settle();
    std::vector<QWidget*> ours;
    for (QWidget* window : view.ordered) {
        if (window == &view || window == &other || window == &refusesFocus || window == &hidden) {
            if (std::find(ours.begin(), ours.end(), window) == ours.end()) ours.push_back(window);
        }
    }
    EXPECT_EQ(ours, (std::vector<QWidget*>{&other, &view}));
}

// Screenshots of the window signed out, signed in and under a launch notice.
TEST_F(SetupWindow, Screenshots) {
    {
        auto view = f.makeView();
        f.settle();
        const auto path = orvel::test_support::saveWidgetScreenshot(*view, "setup-signed-out");
        EXPECT_GT(std::filesystem::file_size(path), 0u);
    }
    {
        f.signIn();
        OrvelMenuBarApp::trustedServiceState = [] { return std::optional(sm::TrustedServiceHostState::enabled()); };
        auto view = f.makeView();
        view->refreshTrustedServiceState();
        f.settle();
        const auto path = orvel::test_support::saveWidgetScreenshot(*view, "setup-signed-in");
        EXPECT_GT(std::filesystem::file_size(path), 0u);
    }
    {
        OrvelMenuBarApp::launchNotice = "This trusted preview build does not run the live drive. Install the "
                                        "compatibility build to sync.";
        auto view = f.makeView();
        f.settle();
        const auto path = orvel::test_support::saveWidgetScreenshot(*view, "setup-launch-notice");
        EXPECT_GT(std::filesystem::file_size(path), 0u);
    }
}

}  // namespace quillbank_setup_view_tests
