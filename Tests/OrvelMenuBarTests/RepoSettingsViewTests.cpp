#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QKeyEvent>
#include <QTest>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBar/RepoListView/OverlayHeader.hpp"
#include "OrvelMenuBar/RepoListView/RepoSettingsView.hpp"
#include "OrvelMenuBar/RepoListView/WrappingPushButton.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonErrorMessage.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/Presentation/DesktopSurfaceReducer.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/StoreFixture.hpp"

namespace repo_settings_view_tests {

namespace sm = orvel::sync_model;
using orvel::orvel_menu_bar::RepoSettingsView;
using orvel::orvel_menu_bar::SyncStore;
using orvel::test_support::AccessibleElement;
using orvel::test_support::StoreFixture;
using BrokerRender = sm::DesktopSurfaceReducer::BrokerRender;
using Tier = sm::RepoSettings::EncryptionTier;

// The path is derived from the identifier, so "web" is listed at "/home/me/web". Fields not set
// here keep their defaults.
sm::RepoStatus listedProject(const std::string& id, const std::string& name) {
    sm::RepoStatus status;
    status.repoID = id;
    status.name = name;
    status.localPath = "/home/me/" + id;
    return status;
}

// Passing an empty dirs list is meaningful: the panel then draws no "Watched dirs" row at all,
// which several tests rely on when they expect just two rows.
sm::RepoSettings settings(bool watching, Tier tier, std::vector<std::string> dirs) {
    sm::RepoSettings s;
    s.watching = watching;
    s.encryptionTier = tier;
    s.watchedDirs = std::move(dirs);
    return s;
}

// A store listing project "web" named "Website", the panel of "web" on it,
// hosted alone at the dropdown's width.
struct Panel {
    // The application object is made first, because Qt allows no widget before it exists. The list
    // and the overlay are set before the view is built, so the view starts with the project's name
    // and needs no settle for it. An identifier other than "web" or "api" gives a panel for a
    // project the store doesn't list.
    explicit Panel(std::string repoID = "web") {
        orvel::test_support::offscreenApplication();
        f.store->repos.set({listedProject("web", "Website"), listedProject("api", "API")});
        f.store->overlay.set(SyncStore::Overlay::settings(repoID));
        // The identifier is moved from here, so this has to stay after the overlay line, which
        // still reads it.
        view = std::make_unique<RepoSettingsView>(f.store, std::move(repoID));
        view->setFixedWidth(360);
        view->adjustSize();
    }
    // Lets the view's posted redraw (and any store work) run.
    void settle() {
        f.settle();
        // The redraw may have shown or hidden rows, so the size is taken again. The width is fixed
        // at 360, which leaves the height as the part that changes.
        view->adjustSize();
    }
    // Yields null when no descendant has both this object name and this type. Most callers
    // dereference the result directly, so the names used in the tests must match those the view
    // sets.
    template <class W>
    W* child(const char* name) const {
        return view->findChild<W*>(QString::fromLatin1(name));
    }
    QPushButton* button(const char* name) const { return child<QPushButton>(name); }
    // Asks whether the widget would be visible if the view were, since many tests never show the
    // view and a plain isVisible() would then be false throughout. A widget that doesn't exist
    // counts as not shown.
    bool shown(const char* name) const {
        auto* widget = child<QWidget>(name);
        return widget && widget->isVisibleTo(view.get());
    }
    // The labels of the visible texts, in layout order.
    std::vector<std::string> visibleTexts() const {
        std::vector<std::string> out;
        for (auto* label : view->findChildren<QLabel*>()) {
            // Labels with empty text are left out, so a label that was cleared but not hidden
            // doesn't count as a visible text.
            if (label->isVisibleTo(view.get()) && !label->text().isEmpty()) out.push_back(label->text().toStdString());
        }
        return out;
    }
    bool showsText(const std::string& text) const {
        for (const auto& t : visibleTexts()) {
            if (t == text) return true;
        }
        return false;
    }
    // The order of the result is the order of the names in this loop, not that on the screen. It
    // shows which rows are visible and what they are called; the accessibility test is the one
    // that checks their order.
    std::vector<std::string> settingRowNames() const {
        std::vector<std::string> out;
        for (const char* name : {"watching", "encryption", "watchedDirs"}) {
            if (shown(name)) out.push_back(child<QWidget>(name)->accessibleName().toStdString());
        }
        return out;
    }
    // Shows the view and leaves it shown, so the tests call it after their last check.
    void screenshot(const std::string& name) {
        view->show();
        orvel::test_support::saveWidgetScreenshot(*view, "RepoSettingsView-" + name);
    }

    // Declared before the view so that it is destroyed after it: members go in reverse order, and
    // the view must be able to let go of the store while the fixture still lives.
    StoreFixture f;
    std::unique_ptr<RepoSettingsView> view;
};

// The fixed texts, byte for byte.
TEST(RepoSettingsView, TextsAreExactBytes) {
    // The escapes spell UTF-8 bytes, here an em dash, so the check doesn't depend on the source
    // file's encoding. A hex escape runs on for as long as hex digits follow, so the next
    // character in the literal must not be 0-9 or a-f; the space after \x94 ends it.
    EXPECT_EQ(RepoSettingsView::titlePrefix, "Settings & trust \xE2\x80\x94 ");
    EXPECT_EQ(RepoSettingsView::loadingText, "Loading settings\xE2\x80\xA6");
    EXPECT_EQ(RepoSettingsView::stopWatchingProjectText, "Stop watching this project\xE2\x80\xA6");
    EXPECT_EQ(RepoSettingsView::confirmationText("N"),
              "Stop watching \xE2\x80\x9CN\xE2\x80\x9D? Your files stay on disk and the timeline history is kept "
              "\xE2\x80\x94 " + sm::Brand::productName() + " just stops versioning new changes.");
    // The spoken form differs from the drawn one: it has no quotation marks or dash and doesn't
    // carry the product name.
    EXPECT_EQ(RepoSettingsView::confirmationAccessibilityLabel("N"),
              "Confirm stop watching N. Files stay on disk; history is kept; only versioning of new changes stops.");
    EXPECT_EQ(RepoSettingsView::stopWatchingAccessibilityLabel("N"),
              "Stop watching N \xE2\x80\x94 files stay on disk, history is kept");
    EXPECT_EQ(RepoSettingsView::confirmButtonAccessibilityLabel("N"), "Confirm: stop watching N");
    EXPECT_EQ(RepoSettingsView::cancelButtonAccessibilityLabel("N"), "Cancel stop watching N");
    EXPECT_EQ(RepoSettingsView::settingAccessibilityLabel("Watched dirs", "a, b"), "Watched dirs: a, b");
    EXPECT_EQ(RepoSettingsView::watchedDirsValue({}), "");
    // The folders are joined with ", " and nothing is escaped or skipped. The comma inside
    // "docs/a, b" looks like a separator, and the empty last entry leaves a trailing ", ".
    EXPECT_EQ(RepoSettingsView::watchedDirsValue({"src", "docs/a, b", ""}), "src, docs/a, b, ");
}

// The name comes from the store's list; a project it no longer lists is
// named by its identifier everywhere, and the panel stays usable.
TEST(RepoSettingsView, NamesTheProjectByListedNameElseIdentifier) {
    struct Case {
        const char* repoID;
        const char* shownName;
    };
    // "gone" isn't in the list Panel sets up, so the identifier takes the place of the name in the
    // title, the question and both button labels.
    for (const Case c : {Case{"web", "Website"}, Case{"gone", "gone"}}) {
        SCOPED_TRACE(c.repoID);
        Panel p(c.repoID);
        // No settle is needed before the checks below: the click opens the confirmation within the
        // same call.
        p.button("stopWatchingProject")->click();
        EXPECT_TRUE(p.view->confirmingRemove());
        EXPECT_TRUE(p.showsText("Settings & trust \xE2\x80\x94 " + std::string(c.shownName)));
        EXPECT_EQ(p.view->header()->title(), "Settings & trust \xE2\x80\x94 " + std::string(c.shownName));
        EXPECT_EQ(p.view->header()->symbol, "gearshape");
        EXPECT_TRUE(p.showsText(RepoSettingsView::confirmationText(c.shownName)));
        EXPECT_EQ(p.button("confirmStopWatching")->accessibleName().toStdString(),
                  "Confirm: stop watching " + std::string(c.shownName));
        EXPECT_EQ(p.button("cancelStopWatching")->accessibleName().toStdString(),
                  "Cancel stop watching " + std::string(c.shownName));
        EXPECT_TRUE(p.button("confirmStopWatching")->isEnabled());
        p.screenshot(std::string("name-") + c.repoID);
    }
}

// A name from the worker is drawn as written: never markup, never a link.
TEST(RepoSettingsView, ProjectNameIsPlainText) {
    Panel p;
    // The panel was already built with "Website", so this also needs the title to follow a later
    // change of the list.
    p.f.store->repos.set({listedProject("web", "<img src=/etc/passwd><a href=x>R&D</a>")});
    p.settle();
    // The first label is only a starting value. If no label began with "Settings", the text check
    // below would fail instead of dereferencing null.
    auto* title = p.view->findChildren<QLabel*>().front();
    for (auto* label : p.view->findChildren<QLabel*>()) {
        if (label->text().startsWith(QStringLiteral("Settings"))) title = label;
    }
    // QLabel's default format guesses from the text whether it is markup, and a name with tags
    // like these could be taken for rich text. Only the plain format guarantees that the tags and
    // the "&" are shown as characters.
    EXPECT_EQ(title->textFormat(), Qt::PlainText);
    EXPECT_EQ(title->text().toStdString(), "Settings & trust \xE2\x80\x94 <img src=/etc/passwd><a href=x>R&D</a>");
    EXPECT_FALSE(title->openExternalLinks());
}

// The settings section by what the store holds.
TEST(RepoSettingsView, SettingsSectionFollowsTheStore) {
    struct Case {
        const char* name;
        std::optional<sm::RepoSettings> settings;
        std::optional<std::string> notice;
        std::vector<std::string> rows;
        std::optional<std::string> caption;
    };
    // The "no-dirs" case sets a notice together with settings to fix the precedence: once settings
    // are there, the rows are drawn and the notice is not. The notice replaces the loading text
    // only while there are no settings.
    const std::vector<Case> cases{
        {"loading", std::nullopt, std::nullopt, {}, "Loading settings\xE2\x80\xA6"},
        {"notice", std::nullopt, "Settings are not available on this daemon.", {},
         "Settings are not available on this daemon."},
        {"no-dirs", settings(true, Tier::ciphertext, {}), "ignored", {"Watching: yes", "Encryption: ciphertext"},
         std::nullopt},
        {"dirs", settings(false, Tier::plaintext, {"src", "docs/a, b"}),
         std::nullopt,
         {"Watching: paused", "Encryption: plaintext", "Watched dirs: src, docs/a, b"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        p.f.store->repoSettings.set(c.settings);
        p.f.store->capabilityNotice.set(c.notice);
        p.settle();
        EXPECT_EQ(p.settingRowNames(), c.rows);
        for (const char* text : {"Loading settings\xE2\x80\xA6", "Settings are not available on this daemon.",
                                 "ignored"}) {
            // Compares for every candidate, not just the expected one. With a caption, exactly the
            // matching text must be visible; with none, the comparison is false for all three, so
            // each of them must be absent.
            EXPECT_EQ(p.showsText(text), c.caption == std::string(text)) << text;
        }
        p.screenshot(std::string("settings-") + c.name);
    }
}

// Long texts wrap and show whole: one with no place to break (a long folder
// or project name, an error holding a hash) inside itself, so the panel keeps
// to the dropdown's width; and given the height for its width, the panel
// shows every line of every text and each button.
TEST(RepoSettingsView, LongTextsWrapAndShowWholeWithinThePanel) {
    // 150 letters without a space give the line breaker no place to stop, so a label that wraps
    // only between words would need far more than 360 points.
    const std::string unbroken(150, 'x');
    std::string worded;
    // Makes 240 characters, 40 times "words ", which wrap at spaces and so test the height over
    // several lines rather than the breaking inside a word.
    for (int i = 0; i < 40; ++i) worded += "words ";
    struct Case {
        const char* name;
        std::string text;
        std::optional<sm::RepoSettings> settings;
        std::optional<std::string> notice;
        BrokerRender broker;
        bool confirming;
    };
    const std::vector<Case> cases{
        {"long-rows", unbroken, settings(true, Tier::plaintext, {unbroken, "src"}), std::nullopt,
         BrokerRender::status({true, 1, unbroken}), false},
        {"long-notices", unbroken, std::nullopt, "Settings unavailable: " + unbroken, BrokerRender::olderDaemon(unbroken),
         true},
        {"long-worded-texts", worded, settings(true, Tier::plaintext, {worded}), std::nullopt,
         BrokerRender::status({true, 1, worded}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        p.f.store->repos.set({listedProject("web", c.text)});
        p.f.store->repoSettings.set(c.settings);
        p.f.store->capabilityNotice.set(c.notice);
        p.f.store->brokerRender.set(c.broker);
        p.f.store->lastError.set("Couldn\xE2\x80\x99t stop watching: " + c.text);
        p.settle();
        // Opened after the settle, so the confirmation takes part in the measuring below with the
        // long name in its question.
        if (c.confirming) p.button("stopWatchingProject")->click();
        p.view->show();
        // The layouts take the new texts as the event loop turns.
        QApplication::processEvents();
        // The minimum width matters as well as the actual one: a single label that refuses to
        // shrink would raise it for the whole panel and push it past the dropdown.
        EXPECT_LE(p.view->minimumSizeHint().width(), 360);
        // Sized as the dropdown sizes its panel: the height for its width.
        p.view->resize(360, p.view->heightForWidth(360));
        // Applies the layout at once. Otherwise the label sizes read below could still be those
        // from before the resize.
        p.view->layout()->activate();
        // No text asks for more height than its lines take at this width.
        EXPECT_EQ(p.view->height(), p.view->heightForWidth(360));
        // Counts the visible labels that hold the long text, so that the loop can't pass by
        // checking nothing of interest. The title, the broker text and the error carry it in each
        // case, hence at least three. The match is on the label's own text, so wrapping must not
        // insert characters into it.
        int wrapped = 0;
        for (QLabel* label : p.view->findChildren<QLabel*>()) {
            if (!label->isVisibleTo(p.view.get()) || label->text().isEmpty()) continue;
            SCOPED_TRACE(label->text().left(40).toStdString());
            // A label lower than the height its text needs at its actual width would cut off
            // lines.
            EXPECT_GE(label->height(), label->heightForWidth(label->width()));
            // The right edge is mapped into the view's coordinates, because a label's own position
            // is relative to its parent, which may be a nested row.
            EXPECT_LE(label->mapTo(p.view.get(), QPoint(label->width(), 0)).x(), 360);
            if (label->text().contains(QString::fromStdString(c.text))) ++wrapped;
        }
        EXPECT_GE(wrapped, 3);
        for (QPushButton* button : p.view->findChildren<QPushButton*>()) {
            if (!button->isVisibleTo(p.view.get())) continue;
            EXPECT_LE(button->mapTo(p.view.get(), QPoint(button->width(), 0)).x(), 360);
        }
        orvel::test_support::saveTestArtifact(p.view->grab().toImage(), std::string("RepoSettingsView-") + c.name);
    }
}

// The symbols of the setting rows follow the values.
TEST(RepoSettingsView, SettingRowSymbolsFollowValues) {
    struct Case {
        bool watching;
        Tier tier;
        const char* watchingSymbol;
        const char* tierSymbol;
    };
    // The two cases flip both values, so each symbol is seen in both of its states, while the
    // folder symbol has to stay the same.
    for (const Case c : {Case{true, Tier::ciphertext, "eye", "lock.fill"},
                         Case{false, Tier::plaintext, "pause.circle", "lock.open"}}) {
        Panel p;
        p.f.store->repoSettings.set(settings(c.watching, c.tier, {"src"}));
        p.settle();
        // Reads the symbol's name from a property of the row's first label instead of comparing
        // pixels. This depends on the symbol label being the first label among the row's children.
        auto symbolOf = [&](const char* row) {
            return p.child<QWidget>(row)->findChildren<QLabel*>().front()->property("symbol").toString().toStdString();
        };
        EXPECT_EQ(symbolOf("watching"), c.watchingSymbol);
        EXPECT_EQ(symbolOf("encryption"), c.tierSymbol);
        EXPECT_EQ(symbolOf("watchedDirs"), "folder");
    }
}

// The secret-broker section by the case of its render.
TEST(RepoSettingsView, BrokerSectionFollowsItsRender) {
    sm::BrokerStatus none{false, 0, "Nothing is brokered for this project."};
    sm::BrokerStatus three{true, 3, "Broker up."};
    struct Case {
        const char* name;
        BrokerRender render;
        std::optional<std::string> row;
        std::optional<std::string> text;
        const char* symbol;
    };
    // Only a status render has a row; the others show just their text. The symbol is null where
    // there is no row, and it is read only inside the check for one. A status with nothing
    // brokered still gets its row, with the count 0 and its own symbol.
    const std::vector<Case> cases{
        {"pending", BrokerRender::pending(), std::nullopt,
         "Secret-broker status unavailable on this daemon.", nullptr},
        {"zero-held-out", BrokerRender::status(none), "No broker: 0 held out", "Nothing is brokered for this project.",
         "key.slash"},
        {"brokered", BrokerRender::status(three), "Secrets brokered: 3 held out", "Broker up.", "key.fill"},
        {"older", BrokerRender::olderDaemon("Older worker."), std::nullopt, "Older worker.", nullptr},
        {"failed", BrokerRender::failed("Broker failed."), std::nullopt, "Broker failed.", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        p.f.store->brokerRender.set(c.render);
        p.settle();
        // Stops the case on a mismatch, since the checks below dereference the row.
        ASSERT_EQ(p.shown("broker"), c.row.has_value());
        if (c.row) {
            EXPECT_EQ(p.child<QWidget>("broker")->accessibleName().toStdString(), *c.row);
            EXPECT_EQ(p.child<QWidget>("broker")->findChildren<QLabel*>().front()->property("symbol").toString(),
                      QString::fromLatin1(c.symbol));
        }
        EXPECT_TRUE(p.showsText(*c.text));
        p.screenshot(std::string("broker-") + c.name);
    }
}

// Both stop-watching buttons are disabled while any removal runs; the
// indicator shows only for this project's.
TEST(RepoSettingsView, RemovalInProgressDisablesButtons) {
    struct Case {
        const char* name;
        std::optional<std::string> removing;
        bool enabled;
        bool indicator;
    };
    const std::vector<Case> cases{
        {"idle", std::nullopt, true, false},
        {"other-project", "api", false, false},
        {"this-project", "web", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        p.f.store->removingRepo.set(c.removing);
        p.settle();
        EXPECT_EQ(p.button("stopWatchingProject")->isEnabled(), c.enabled);
        // Qt's click() does nothing on a disabled button. With "api" or "web" being removed the
        // confirmation therefore stays closed, and only the idle case opens it here.
        p.button("stopWatchingProject")->click();
        EXPECT_EQ(p.view->confirmingRemove(), c.enabled) << "a disabled button does not open the confirmation";
        // Enabled by hand, because the confirmation couldn't otherwise be reached while a removal
        // runs, and its buttons have to be checked in that state too. In the idle case the
        // confirmation is already open, and the second click must leave it open rather than toggle
        // it.
        p.view->findChild<QPushButton*>("stopWatchingProject")->setEnabled(true);
        p.button("stopWatchingProject")->click();
        ASSERT_TRUE(p.view->confirmingRemove());
        p.settle();
        EXPECT_EQ(p.button("confirmStopWatching")->isEnabled(), c.enabled);
        // Cancel stays usable in all three cases, since it only closes the confirmation and asks
        // the worker for nothing.
        EXPECT_TRUE(p.button("cancelStopWatching")->isEnabled());
        EXPECT_EQ(p.view->findChild<QProgressBar*>()->isVisibleTo(p.view.get()), c.indicator);
        p.screenshot(std::string("removing-") + c.name);
    }
}

// "Stop watching this project…" is a borderless row: the symbol centred in
// the rows' 18-point symbol column, the title 8 points after it at the
// leading edge, and a click anywhere along the row opens the confirmation.
TEST(RepoSettingsView, StopWatchingRowLinesUpWithTheSettingRows) {
    Panel p;
    p.f.store->repoSettings.set(settings(true, Tier::plaintext, {}));
    p.settle();
    // The positions compared below come from the layout, so the view is shown and the event loop
    // turned before any of them is read.
    p.view->show();
    QApplication::processEvents();
    // The cast gives null if the button is of another class, and the assertion then ends the test
    // before the row's own accessors are used.
    auto* row = dynamic_cast<orvel::orvel_menu_bar::WrappingPushButton*>(p.button("stopWatchingProject"));
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->isFlat());
    EXPECT_EQ(row->title().toStdString(), "Stop watching this project\xE2\x80\xA6");
    EXPECT_EQ(row->property("symbol").toString(), QStringLiteral("eye.slash"));
    EXPECT_EQ(row->font(), orvel::orvel_design::OrvelType::body());
    const QLabel* symbol = row->symbolLabel();
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(symbol->width(), RepoSettingsView::symbolColumnWidth);
    EXPECT_EQ(symbol->alignment(), Qt::AlignCenter);
    const QLabel* title = row->titleLabel();
    // The gap runs from the symbol's right edge to the title's left edge. With the column 18
    // points wide, the title starts 26 points after the symbol's left edge.
    EXPECT_EQ(title->x() - (symbol->x() + symbol->width()), 8);
    EXPECT_TRUE(title->alignment() & Qt::AlignLeading);
    // The symbol column lines up with the setting rows' (within the button's
    // one-point frame).
    auto* watching = p.child<QWidget>("watching");
    const auto* watchingSymbol = watching->findChildren<QLabel*>().front();
    EXPECT_NEAR(symbol->mapTo(p.view.get(), QPoint(0, 0)).x(), watchingSymbol->mapTo(p.view.get(), QPoint(0, 0)).x(),
                1);
    EXPECT_EQ(row->width(), watching->width());
    // Clicks 4 points inside the right edge at half height, well away from the leading title, to
    // show that the row's full width takes the click.
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() - 4, row->height() / 2));
    EXPECT_TRUE(p.view->confirmingRemove());
}

// Escape (and "Cancel") in the confirmation return to the single button;
// Escape without the confirmation does nothing.
TEST(RepoSettingsView, EscapeAndCancelCloseTheConfirmation) {
    for (const bool useEscape : {true, false}) {
        SCOPED_TRACE(useEscape ? "Escape" : "Cancel");
        Panel p;
        p.view->show();
        // Keys reach the dropdown while it is the active window.
        p.view->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(p.view.get()));
        // Sent before the confirmation is open: the key must neither open it nor have any other
        // effect the checks would notice.
        QTest::keyClick(p.view.get(), Qt::Key_Escape);
        EXPECT_FALSE(p.view->confirmingRemove());
        QTest::mouseClick(p.button("stopWatchingProject"), Qt::LeftButton);
        ASSERT_TRUE(p.view->confirmingRemove());
        EXPECT_TRUE(p.shown("confirmation"));
        EXPECT_FALSE(p.shown("stopWatchingProject"));
        if (useEscape) {
            // Pressed while a confirmation button holds the focus.
            p.button("confirmStopWatching")->setFocus(Qt::OtherFocusReason);
            // The key goes to the focused button, not to the view, so cancelling has to work from
            // a child of the panel.
            QTest::keyClick(p.button("confirmStopWatching"), Qt::Key_Escape);
        } else {
            QTest::mouseClick(p.button("cancelStopWatching"), Qt::LeftButton);
        }
        EXPECT_FALSE(p.view->confirmingRemove());
        EXPECT_FALSE(p.shown("confirmation"));
        EXPECT_TRUE(p.shown("stopWatchingProject"));
        EXPECT_TRUE(p.f.scripted->calls().empty()) << "cancelling asks the worker nothing";
    }
}

// A control of the panel that keeps every key it is given for itself.
class KeyTaker final : public QWidget {
public:
    // The parent owns the widget, so the test that creates one with new has nothing to delete. The
    // strong focus policy lets it hold the keyboard focus like a real control.
    explicit KeyTaker(QWidget* parent) : QWidget(parent) { setFocusPolicy(Qt::StrongFocus); }

protected:
    // Qt passes a key on to the parent only while the event is ignored. Accepting it here means
    // the view's own key handler would not be reached, so Escape has to be caught before it is
    // delivered to the control.
    void keyPressEvent(QKeyEvent* event) override { event->accept(); }
};

// Escape cancels the confirmation whichever control of the panel holds the
// focus, also one that takes the keys it is given.
TEST(RepoSettingsView, EscapeCancelsTheConfirmationWhateverControlHasTheFocus) {
    struct Case {
        const char* name;
        std::function<QWidget*(Panel&)> focus;
    };
    const std::vector<Case> cases{
        {"Back", [](Panel& p) { return static_cast<QWidget*>(p.view->header()->backButton()); }},
        {"Cancel", [](Panel& p) { return static_cast<QWidget*>(p.button("cancelStopWatching")); }},
        {"a control that keeps its keys", [](Panel& p) { return static_cast<QWidget*>(new KeyTaker(p.view.get())); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        p.view->show();
        p.view->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(p.view.get()));
        QTest::mouseClick(p.button("stopWatchingProject"), Qt::LeftButton);
        ASSERT_TRUE(p.view->confirmingRemove());
        // Called only once the confirmation is open, because "Cancel" has to be visible to take
        // the focus. For the last case this call also creates the widget.
        QWidget* focused = c.focus(p);
        // Needed for the newly created control: a child added to a parent that is already visible
        // stays hidden until shown, and a hidden widget can't hold the focus. For the two buttons
        // it changes nothing.
        focused->show();
        focused->setFocus(Qt::OtherFocusReason);
        // Without this check the case could pass with the focus elsewhere and prove nothing about
        // the control it names.
        ASSERT_EQ(QApplication::focusWidget(), focused);
        QTest::keyClick(focused, Qt::Key_Escape);
        EXPECT_FALSE(p.view->confirmingRemove());
        EXPECT_FALSE(p.shown("confirmation"));
        EXPECT_TRUE(p.shown("stopWatchingProject"));
        EXPECT_TRUE(p.f.scripted->calls().empty()) << "cancelling asks the worker nothing";
    }
}

// "Stop watching" asks the store; a failed removal leaves the confirmation
// with both buttons enabled again and the store's failure at the foot.
TEST(RepoSettingsView, FailedRemovalKeepsTheConfirmationAndShowsTheError) {
    Panel p;
    // One exception object serves both as the scripted failure and as the source of the expected
    // text further down, so the two can't drift apart.
    const auto fault = std::make_exception_ptr(sm::DaemonProtocolError::daemonError("bad_request: still syncing"));
    p.f.scripted->scriptFailure("repo.remove", fault);
    p.button("stopWatchingProject")->click();
    p.button("confirmStopWatching")->click();
    // The store marks the project as being removed within the click itself, before any queued work
    // runs. That mark is what disables the buttons while the removal is under way.
    EXPECT_EQ(*p.f.store->removingRepo, std::optional<std::string>("web"));
    p.settle();
    ASSERT_EQ(p.f.scripted->calls().size(), 1U);
    EXPECT_EQ(p.f.scripted->calls()[0].method, "repo.remove");
    EXPECT_EQ(p.f.scripted->calls()[0].arguments["repoID"], "web");
    // The mark is cleared on failure too. If it stayed set, the stop-watching buttons would remain
    // disabled and the removal couldn't be tried again.
    EXPECT_EQ(*p.f.store->removingRepo, std::nullopt);
    EXPECT_TRUE(p.view->confirmingRemove());
    EXPECT_TRUE(p.button("confirmStopWatching")->isEnabled());
    EXPECT_TRUE(p.button("cancelStopWatching")->isEnabled());
    const std::string error = std::string(SyncStore::stopWatchingFailurePrefix) + sm::DaemonErrorMessage::describe(fault);
    EXPECT_EQ(*p.f.store->lastError, error);
    EXPECT_TRUE(p.shown("lastError"));
    EXPECT_TRUE(p.showsText(error));
    p.screenshot("removal-failed");
}

// An error any other operation left is shown too; none, no error row.
TEST(RepoSettingsView, ShowsTheStoresLastError) {
    Panel p;
    // Checked without a settle: a new panel has to start without the error row, not just lose it
    // at the first redraw.
    EXPECT_FALSE(p.shown("lastError"));
    p.f.store->lastError.set("Review action failed: disk full");
    p.settle();
    EXPECT_TRUE(p.shown("lastError"));
    EXPECT_TRUE(p.showsText("Review action failed: disk full"));
    p.screenshot("last-error");
}

// Back closes the panel through the store.
TEST(RepoSettingsView, BackClosesThePanel) {
    Panel p;
    QPushButton* back = p.view->header()->backButton();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->text().toStdString(), "Back");
    back->click();
    // Panel set the overlay to this project's settings, so an empty value here can only come from
    // the click. It is read without a settle because the store changes at once.
    EXPECT_EQ(*p.f.store->overlay, std::nullopt);
}

// Many store changes in one turn give one redraw, after the turn.
TEST(RepoSettingsView, RedrawsOncePerTurnAfterTheChange) {
    Panel p;
    // Runs whatever building the panel has queued, so that the count below covers only the three
    // changes that follow.
    p.settle();
    p.f.store->repoSettings.set(settings(true, Tier::plaintext, {}));
    p.f.store->brokerRender.set(BrokerRender::failed("x"));
    p.f.store->lastError.set("e");
    EXPECT_TRUE(p.settingRowNames().empty()) << "nothing is drawn before the stored values";
    // Calls the fixture's settle directly for its count of jobs run. Three changes yield 1, so the
    // first one posts the redraw and the later two join it.
    EXPECT_EQ(p.f.settle(), 1U);
    EXPECT_EQ(p.settingRowNames(), (std::vector<std::string>{"Watching: yes", "Encryption: plaintext"}));
}

// What a screen reader reads: the back button first, rows as single
// elements, symbols not at all.
TEST(RepoSettingsView, AccessibilityTree) {
    Panel p;
    p.f.store->repoSettings.set(settings(true, Tier::ciphertext, {"src"}));
    p.f.store->brokerRender.set(BrokerRender::status({true, 0, "Up."}));
    p.settle();
    p.view->show();
    using R = QAccessible::Role;
    const std::string title = "Settings & trust \xE2\x80\x94 Website";
    // The list is in reading order and compared whole, so an extra element, such as a symbol that
    // became readable, fails just as a missing one does.
    std::vector<AccessibleElement> expected{
        {R::Client, ""},
        {R::Button, "Back to repo list"},
        {R::StaticText, title},
        {R::StaticText, "Watching: yes"},
        {R::StaticText, "Encryption: ciphertext"},
        {R::StaticText, "Watched dirs: src"},
        {R::StaticText, "Secrets brokered: 0 held out"},
        {R::StaticText, "Up."},
        {R::Button, "Stop watching Website \xE2\x80\x94 files stay on disk, history is kept"},
    };
    EXPECT_EQ(orvel::test_support::accessibleElements(*p.view), expected);

    p.button("stopWatchingProject")->click();
    // The stop-watching button is the last element while there is no error, so it is the one
    // removed. The confirmation takes its place as a group followed by its question and two
    // buttons.
    expected.pop_back();
    expected.push_back({R::Grouping, ""});
    expected.push_back({R::StaticText, RepoSettingsView::confirmationAccessibilityLabel("Website")});
    expected.push_back({R::Button, "Confirm: stop watching Website"});
    expected.push_back({R::Button, "Cancel stop watching Website"});
    EXPECT_EQ(orvel::test_support::accessibleElements(*p.view), expected);

    p.f.store->lastError.set("Couldn\xE2\x80\x99t stop watching: busy");
    p.settle();
    // Added at the end, which places the error after the confirmation's buttons in the reading
    // order.
    expected.push_back({R::StaticText, "Couldn\xE2\x80\x99t stop watching: busy"});
    EXPECT_EQ(orvel::test_support::accessibleElements(*p.view), expected);
}

// Tab reaches "Back" first, then the stop-watching button; in the
// confirmation "Stop watching" and "Cancel".
TEST(RepoSettingsView, TabOrderStartsWithBack) {
    Panel p;
    p.view->show();
    auto tabStops = [&] {
        std::vector<std::string> names;
        // The focus chain is a ring, so the walk ends when it comes back to the view. It reads the
        // order without moving the focus and therefore needs no active window. Hidden and disabled
        // widgets stay in the chain and are filtered out, which is why the result changes when the
        // confirmation opens.
        for (QWidget* w = p.view->nextInFocusChain(); w != p.view.get(); w = w->nextInFocusChain()) {
            if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(p.view.get()) && w->isEnabled()) {
                names.push_back(w->objectName().toStdString());
            }
        }
        return names;
    };
    EXPECT_EQ(tabStops(), (std::vector<std::string>{"overlay-back", "stopWatchingProject"}));
    p.button("stopWatchingProject")->click();
    EXPECT_EQ(tabStops(),
              (std::vector<std::string>{"overlay-back", "confirmStopWatching", "cancelStopWatching"}));
}

}  // namespace repo_settings_view_tests

namespace repo_settings_view_tests {

// Opened through the store: loading texts first, then what the worker said.
TEST(RepoSettingsView, ShowsWhatTheStoresOpenerLoads) {
    Panel p;
    // Leaves values of an earlier load in the store. Opening has to clear them, or the rows for
    // "old" would still be visible where the loading text is expected.
    p.f.store->repoSettings.set(settings(true, Tier::plaintext, {"old"}));
    p.f.scripted->script("repo.settings", settings(true, Tier::ciphertext, {"src", "docs"}));
    p.f.scripted->script("broker.status", sm::BrokerStatus{false, 0, "No broker configured."});
    p.f.store->openSettings("web");
    // Runs only the main queue, which is enough for the redraw with the loading texts but comes
    // before the worker's answers are drawn. The settle further down brings those in.
    p.f.main->runAll();
    EXPECT_TRUE(p.showsText("Loading settings\xE2\x80\xA6"));
    EXPECT_TRUE(p.showsText("Secret-broker status unavailable on this daemon."));
    EXPECT_TRUE(p.settingRowNames().empty());
    p.settle();
    EXPECT_EQ(p.settingRowNames(),
              (std::vector<std::string>{"Watching: yes", "Encryption: ciphertext", "Watched dirs: src, docs"}));
    EXPECT_EQ(p.child<QWidget>("broker")->accessibleName().toStdString(), "No broker: 0 held out");
    EXPECT_FALSE(p.showsText("Loading settings\xE2\x80\xA6"));
}

// A redraw posted for a panel that is gone by the time it runs does nothing.
TEST(RepoSettingsView, RedrawAfterThePanelIsGoneDoesNothing) {
    Panel p;
    p.f.store->lastError.set("e");
    // Destroys the view between posting the redraw and running it. The fixture lives on, so the
    // queued job still runs and must notice that its view is gone.
    p.view.reset();
    // The count of 1 shows that the job really ran and returned harmlessly, rather than never
    // having been posted.
    EXPECT_EQ(p.f.settle(), 1U);
    p.f.store->lastError.set("f");
    EXPECT_EQ(p.f.settle(), 0U) << "a gone panel no longer listens";
}

}  // namespace repo_settings_view_tests
