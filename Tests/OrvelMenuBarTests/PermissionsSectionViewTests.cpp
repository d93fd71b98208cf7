/*
 * Drives the permissions section as a user and a screen reader meet it: which rows and buttons it
 * shows, what is announced, and which fix a button hands to the callback. Most tests build the
 * view with a callback that collects fixes, pass it a report with setReport, and look up the
 * widgets by object name. Much of the care goes into repeated reports, where rows must be kept,
 * updated or destroyed without losing focus or carrying an outdated fix. Without a report the view
 * falls back to its checking row.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QImage>
#include <QLabel>
#include <QPalette>
#include <QPointer>
#include <QPushButton>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OrvelMenuBar/PermissionsView/PermissionsSectionView.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/QtTestApplication.hpp"

namespace permissions_section_view_tests {

using orvel::orvel_menu_bar::PermissionsSectionView;
using orvel::sync_model::PermissionRow;
using orvel::sync_model::PermissionsReport;
using orvel::sync_model::PermissionState;
using Fix = PermissionRow::Fix;

using Element = orvel::test_support::AccessibleElement;

// The elements a screen reader announces: each must have a name, so an
// unnamed one (a drawing, a bare container) makes the lists differ.
std::vector<Element> namedElements(QWidget& widget) { return orvel::test_support::accessibleElements(widget); }

// The whole tree, invisible elements included.
std::vector<Element> everyElement(QWidget& widget) {
    // Hidden elements are included so that a drawing or an unnamed container can't escape the
    // check merely by being invisible.
    return orvel::test_support::accessibleElements(widget, /*invisibleToo=*/true);
}

// The drive row satisfied without a fix, the agent row waiting with the
// login-items fix, the copies row needing action with two copies to trash.
PermissionsReport threeRows() {
    // The three rows cover the three states, with and without a fix. Several tests compare against
    // these ids, texts and paths, so a change here has to be carried over to their expectations.
    return PermissionsReport{{
        PermissionRow{"fileProvider", "Drive extension", PermissionState::satisfied("Orvel appears in Finder."),
                      Fix::none()},
        PermissionRow{"loginItem", "Background sync",
                      PermissionState::pending("Waiting for the background item to be approved in System Settings, "
                                               "which can take a moment after the first launch."),
                      Fix::openLoginItemsSettings()},
        PermissionRow{"staleBundles", "Old app copies", PermissionState::actionNeeded("2 old copies in Applications."),
                      Fix::moveStaleBundlesToTrash(
                          {"/Applications/Orvel.app.old", "/Applications/Quillbank.app.old-2"})},
    }};
}

// A row's object name is the id of its permission, which makes it findable whatever its place in
// the report. Returns null when no such row exists, and some tests rely on that to show that a row
// is gone.
QWidget* rowNamed(PermissionsSectionView& view, const std::string& id) {
    return view.findChild<QWidget*>(QString::fromStdString(id));
}

class PermissionsSectionViewTest : public ::testing::Test {
protected:
    // Runs before the test body, so the application exists by the time a view is constructed.
    PermissionsSectionViewTest() { orvel::test_support::offscreenApplication(); }

    // Collects what the view's callback receives, in order. Comparing the whole vector also shows
    // a button that fires twice.
    std::vector<Fix> fixes;
};

TEST_F(PermissionsSectionViewTest, WithoutAReportShowsOnlyTheCheckingRowAnnouncedAsOneElement) {
    PermissionsSectionView view([this](const Fix& fix) { fixes.push_back(fix); });
    view.show();

    // The announced text is "Permissions: checking", while the label on screen reads "Checking
    // permissions…". The row speaks as one element, so its inner label must not appear in the list
    // a second time.
    EXPECT_EQ(namedElements(view), (std::vector<Element>{{QAccessible::Heading, "Permissions"},
                                                         {QAccessible::StaticText, "Permissions: checking"}}));
    auto* checking = view.findChild<QWidget*>(QStringLiteral("checkingRow"));
    ASSERT_NE(checking, nullptr);
    auto* symbol = checking->findChild<QLabel*>(QStringLiteral("symbol"));
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(symbol->property("symbolName").toString().toStdString(), "hourglass.circle");
    EXPECT_EQ(symbol->width(), 22);
    std::vector<std::string> texts;
    for (auto* label : view.findChildren<QLabel*>()) {
        // The symbol is a QLabel as well, but it shows a picture and has no text; skipping empty
        // labels leaves just the words on screen.
        if (!label->text().isEmpty()) texts.push_back(label->text().toStdString());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Permissions", "Checking permissions…"}));
    EXPECT_TRUE(view.findChildren<QPushButton*>().empty());
}

TEST_F(PermissionsSectionViewTest, EachRowIsOneElementNamedByItsLabelHoldingItsTextsAndItsFixButton) {
    PermissionsSectionView view([this](const Fix& fix) { fixes.push_back(fix); });
    const auto report = threeRows();
    view.setReport(report);
    view.show();

    // The expected list is built from the report itself: a group for the row, then its title and
    // detail, then a button only where the fix has a title. The drive row therefore adds three
    // elements and the other two add four each.
    std::vector<Element> expected{{QAccessible::Heading, "Permissions"}};
    for (const auto& row : report.rows) {
        expected.push_back({QAccessible::Grouping, row.accessibilityLabel()});
        expected.push_back({QAccessible::StaticText, row.title});
        expected.push_back({QAccessible::StaticText, row.state.detail()});
        if (const auto title = row.actionTitle()) expected.push_back({QAccessible::Button, std::string(*title)});
    }
    EXPECT_EQ(namedElements(view), expected);
    // A literal on purpose. The list above takes its names from accessibilityLabel(), so a mistake
    // in that method would appear on both sides and go unnoticed.
    EXPECT_EQ(namedElements(view)[1].name,
              "Drive extension: granted. Orvel appears in Finder.");
    EXPECT_EQ(view.findChild<QWidget*>(QStringLiteral("checkingRow")), nullptr);
}

TEST_F(PermissionsSectionViewTest, RowsShowTheirStateSymbolAndAButtonOnlyForAFixThatCallsBackWithIt) {
    PermissionsSectionView view([this](const Fix& fix) { fixes.push_back(fix); });
    view.resize(460, 400);
    view.setReport(threeRows());
    view.show();
    // The layout has to run before the geometry is read below.
    QCoreApplication::processEvents();

    struct Case {
        std::string id;
        std::string symbol;
        std::optional<std::string> button;
        Fix fix;
    };
    const std::vector<Case> cases = {
        {"fileProvider", "checkmark.circle.fill", std::nullopt, Fix::none()},
        {"loginItem", "hourglass.circle", "Open Login Items", Fix::openLoginItemsSettings()},
        {"staleBundles", "exclamationmark.triangle.fill", "Move to Trash",
         Fix::moveStaleBundlesToTrash({"/Applications/Orvel.app.old", "/Applications/Quillbank.app.old-2"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        QWidget* row = rowNamed(view, c.id);
        ASSERT_NE(row, nullptr);
        auto* symbol = row->findChild<QLabel*>(QStringLiteral("symbol"));
        ASSERT_NE(symbol, nullptr);
        EXPECT_EQ(symbol->property("symbolName").toString().toStdString(), c.symbol);
        EXPECT_EQ(symbol->width(), 22);
        EXPECT_EQ(symbol->accessibleName(), QString());
        auto* detail = row->findChild<QLabel*>(QStringLiteral("detail"));
        ASSERT_NE(detail, nullptr);
        EXPECT_TRUE(detail->wordWrap());

        const auto buttons = row->findChildren<QPushButton*>();
        if (!c.button) {
            EXPECT_TRUE(buttons.empty());
            // Nothing stands after the texts: they reach the row's end.
            EXPECT_EQ(detail->geometry().right(), row->width() - 1);
            // A row without a fix has no button to measure or click.
            continue;
        }
        ASSERT_EQ(buttons.size(), 1);
        EXPECT_EQ(buttons.front()->text().toStdString(), *c.button);
        // QRect::right() is x plus width minus one, so a button flush with the row's edge ends at
        // the row's width minus one. In a row 400 wide that is 399.
        EXPECT_EQ(buttons.front()->geometry().right(), row->width() - 1);
        // Clicks from earlier rows would otherwise stay in the vector and break the comparison
        // with a single fix.
        fixes.clear();
        buttons.front()->click();
        EXPECT_EQ(fixes, std::vector<Fix>{c.fix});
    }
}

// Covers the hardest moment for an update: the report changes while the button's own click is
// still being delivered. The button loses its place in the new report, yet it must survive until
// its signal has returned.
TEST_F(PermissionsSectionViewTest, ANewReportReplacesTheRowsAndNoReportBringsBackTheCheckingRow) {
    // The callback needs the view, but it is passed to the view's constructor. The pointer closes
    // that circle; it is filled in before the first click and isn't read earlier.
    PermissionsSectionView* viewPointer = nullptr;
    const PermissionsReport afterFix{{PermissionRow{"loginItem", "Background sync",
                                                    PermissionState::satisfied("Approved."), Fix::none()}}};
    // The window probes again after a fix and redraws from inside the click.
    PermissionsSectionView view([&](const Fix& fix) {
        fixes.push_back(fix);
        viewPointer->setReport(afterFix);
    });
    viewPointer = &view;
    view.setReport(threeRows());
    view.show();

    rowNamed(view, "loginItem")->findChild<QPushButton*>()->click();
    // No event loop runs in the test, so deletions that were put off until later are carried out
    // here. After this, a leftover row or button would be a real one and not one waiting to go.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(fixes, std::vector<Fix>{Fix::openLoginItemsSettings()});
    EXPECT_EQ(view.report(), afterFix);
    EXPECT_EQ(namedElements(view),
              (std::vector<Element>{{QAccessible::Heading, "Permissions"},
                                    {QAccessible::Grouping, "Background sync: granted. Approved."},
                                    {QAccessible::StaticText, "Background sync"},
                                    {QAccessible::StaticText, "Approved."}}));
    EXPECT_EQ(rowNamed(view, "staleBundles"), nullptr);
    EXPECT_TRUE(view.findChildren<QPushButton*>().empty());

    // Taking the report away must remove the rows and bring the checking row back, with the same
    // two announcements as a view that never had a report.
    view.setReport(std::nullopt);
    EXPECT_EQ(namedElements(view), (std::vector<Element>{{QAccessible::Heading, "Permissions"},
                                                         {QAccessible::StaticText, "Permissions: checking"}}));
    EXPECT_EQ(rowNamed(view, "loginItem"), nullptr);
}

// The state symbols are drawings only: nowhere in the tree, visible or not,
// is there a graphic or an element without a name.
TEST_F(PermissionsSectionViewTest, TheTreeHoldsNoGraphicAndNoUnnamedElement) {
    const PermissionsReport oneRow{{PermissionRow{"loginItem", "Background sync",
                                                  PermissionState::satisfied("Approved."), Fix::none()}}};
    struct Case {
        const char* name;
        std::vector<std::optional<PermissionsReport>> reports;
    };
    // Each case is a sequence of reports applied to one view, because elements could also be left
    // behind by the change from one report to the next.
    const std::vector<Case> cases = {
        {"checking", {std::nullopt}},
        {"three rows", {threeRows()}},
        {"rows updated in place", {threeRows(), oneRow}},
        {"checking again", {threeRows(), std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PermissionsSectionView view([](const Fix&) {});
        for (const auto& report : c.reports) view.setReport(report);
        view.show();
        const auto elements = everyElement(view);
        // An empty tree would pass the loop below without checking anything.
        EXPECT_FALSE(elements.empty());
        for (const auto& element : elements) {
            EXPECT_NE(element.role, QAccessible::Graphic) << element;
            EXPECT_FALSE(element.name.empty()) << element;
        }
        // Being absent from the tree isn't enough: assistive tools can also ask for a widget's
        // node directly. That node exists, but it has to call itself invisible and not focusable.
        for (auto* symbol : view.findChildren<QLabel*>(QStringLiteral("symbol"))) {
            QAccessibleInterface* node = QAccessible::queryAccessibleInterface(symbol);
            ASSERT_NE(node, nullptr);
            EXPECT_TRUE(node->state().invisible) << "a symbol asked for directly is not announced either";
            EXPECT_FALSE(node->state().focusable);
        }
    }
}

// The window hands its report on every redraw: the same report again keeps
// every row, and the focused fix button stays the same, focused, button.
TEST_F(PermissionsSectionViewTest, TheSameReportAgainKeepsTheRowsAndTheFocusedButton) {
    PermissionsSectionView view([this](const Fix& fix) { fixes.push_back(fix); });
    view.setReport(threeRows());
    view.show();
    QCoreApplication::processEvents();
    // A QPointer turns null when its object is destroyed. That tells a kept widget from a new one,
    // which a plain pointer could not do reliably, since a freed address may be used again.
    QPointer<QPushButton> button = rowNamed(view, "loginItem")->findChild<QPushButton*>();
    ASSERT_NE(button, nullptr);
    QPointer<QWidget> row = rowNamed(view, "loginItem");
    button->setFocus();
    ASSERT_EQ(view.focusWidget(), button.data());

    // threeRows() builds a new report each time, so the view has to recognise it by its content.
    for (int redraw = 0; redraw < 3; ++redraw) view.setReport(threeRows());
    // Carries out any postponed deletion, so a row that had been replaced and was only waiting to
    // be deleted would now leave the pointers null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(button.isNull());
    EXPECT_FALSE(row.isNull());
    EXPECT_EQ(rowNamed(view, "loginItem"), row.data());
    EXPECT_EQ(rowNamed(view, "loginItem")->findChild<QPushButton*>(), button.data());
    EXPECT_EQ(view.focusWidget(), button.data());
    EXPECT_TRUE(button->isVisible());
    button->click();
    EXPECT_EQ(fixes, std::vector<Fix>{Fix::openLoginItemsSettings()});
}

// A changed report keeps the rows of the ids it still has, updated in
// place in its order; their buttons carry the fix of the report shown now.
TEST_F(PermissionsSectionViewTest, AChangedReportUpdatesTheRowsItKeepsInPlace) {
    PermissionsSectionView view([this](const Fix& fix) { fixes.push_back(fix); });
    view.setReport(threeRows());
    view.show();
    // The old widgets are remembered before the change, to show afterwards which of them were kept
    // and which destroyed.
    QPointer<QWidget> stale = rowNamed(view, "staleBundles");
    QPointer<QPushButton> trash = stale->findChild<QPushButton*>();
    QPointer<QWidget> drive = rowNamed(view, "fileProvider");
    QPointer<QWidget> login = rowNamed(view, "loginItem");

    // One copy trashed meanwhile, the agent approved, a new row first, the
    // drive row gone.
    const auto oneCopy = Fix::moveStaleBundlesToTrash({"/Applications/Quillbank.app.old-2"});
    // The report mixes the possible changes: "extension" is new, "fileProvider" is dropped, and
    // the two kept rows swap places while their texts and fixes change.
    const PermissionsReport changed{{
        PermissionRow{"extension", "Finder extension", PermissionState::actionNeeded("Turn it on."),
                      Fix::openExtensionsSettings()},
        PermissionRow{"staleBundles", "Old app copies", PermissionState::actionNeeded("1 old copy in Applications."),
                      oneCopy},
        PermissionRow{"loginItem", "Background sync", PermissionState::satisfied("Approved."), Fix::none()},
    }};
    view.setReport(changed);
    QCoreApplication::processEvents();

    // Null means the dropped row was destroyed, not just hidden.
    EXPECT_TRUE(drive.isNull());
    ASSERT_FALSE(stale.isNull());
    ASSERT_FALSE(login.isNull());
    EXPECT_EQ(rowNamed(view, "staleBundles"), stale.data());
    EXPECT_EQ(rowNamed(view, "loginItem"), login.data());
    // The button has to be the old one as well, so that focus or a press on it would survive the
    // update.
    ASSERT_FALSE(trash.isNull());
    EXPECT_EQ(stale->findChild<QLabel*>(QStringLiteral("detail"))->text().toStdString(),
              "1 old copy in Applications.");
    // The approved row no longer has a fix. Its button must be gone although the row itself was
    // kept.
    EXPECT_TRUE(login->findChildren<QPushButton*>().empty());
    EXPECT_EQ(login->findChild<QLabel*>(QStringLiteral("symbol"))->property("symbolName").toString().toStdString(),
              "checkmark.circle.fill");

    std::vector<Element> expected{{QAccessible::Heading, "Permissions"}};
    for (const auto& permission : changed.rows) {
        expected.push_back({QAccessible::Grouping, permission.accessibilityLabel()});
        expected.push_back({QAccessible::StaticText, permission.title});
        expected.push_back({QAccessible::StaticText, permission.state.detail()});
        if (const auto title = permission.actionTitle()) {
            expected.push_back({QAccessible::Button, std::string(*title)});
        }
    }
    EXPECT_EQ(namedElements(view), expected);
    // On screen in the report's order.
    EXPECT_LT(rowNamed(view, "extension")->y(), stale->y());
    EXPECT_LT(stale->y(), login->y());

    // The button was created for two copies, but its click must deliver the one-copy fix shown
    // now. The vector holds exactly one entry, so an old connection left beside the new one would
    // show up as a second fix.
    trash->click();
    EXPECT_EQ(fixes, std::vector<Fix>{oneCopy});
}

// The rows outlive reports, so a new palette (a theme change) redraws the
// symbols they already show in its text colour.
TEST_F(PermissionsSectionViewTest, ANewPaletteRedrawsTheSymbolsInItsTextColour) {
    // Looks for at least one pixel of exactly this colour. ARGB32 keeps alpha apart from the
    // colour, and qRgb yields full alpha, so the half-transparent pixels of a smoothed edge don't
    // count.
    const auto hasOpaque = [](const QLabel& symbol, QRgb colour) {
        const QImage image = symbol.pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (image.pixel(x, y) == colour) return true;
            }
        }
        return false;
    };
    PermissionsSectionView view([](const Fix&) {});
    view.setReport(threeRows());
    const QRgb red = qRgb(255, 0, 0);
    const auto symbols = view.findChildren<QLabel*>(QStringLiteral("symbol"));
    ASSERT_EQ(symbols.size(), 3);
    // None of the symbols may contain pure red beforehand, or finding it later would prove
    // nothing.
    for (auto* symbol : symbols) EXPECT_FALSE(hasOpaque(*symbol, red));

    // Only the text colour differs from the view's current palette, so a red symbol can only have
    // got it from there.
    QPalette palette = view.palette();
    palette.setColor(QPalette::WindowText, Qt::red);
    view.setPalette(palette);
    // The same label pointers are used as before the change, so the labels must be redrawn and not
    // replaced.
    for (auto* symbol : symbols) {
        EXPECT_TRUE(hasOpaque(*symbol, red)) << symbol->property("symbolName").toString().toStdString();
    }
}

TEST_F(PermissionsSectionViewTest, ScreenshotOfAReportWithThreeRows) {
    PermissionsSectionView view([](const Fix&) {});
    view.setReport(threeRows());
    view.resize(420, view.sizeHint().height());
    const auto path = orvel::test_support::saveWidgetScreenshot(view, "permissions-section");
    // Reads the saved file back; a null image means it is missing or can't be decoded.
    const QImage image(QString::fromStdString(path.string()));
    EXPECT_FALSE(image.isNull());
    // Three rows, each with a symbol 22 wide, take more than 66 pixels together with the heading.
    // This only catches a collapsed layout and says nothing of the exact look.
    EXPECT_GT(image.height(), 3 * 22);
}

}  // namespace permissions_section_view_tests

namespace orvel::orvel_menu_bar::permissions_section_outside_text_tests {

// A row's detail can carry an outside text (the drive host's error): it is
// shown as written, never as markup or a link.
TEST(PermissionsSectionOutsideText, TitlesAndDetailsShowMarkupAsWritten) {
    // This test has no fixture, so it asks for the application itself before creating the view.
    orvel::test_support::offscreenApplication();
    const std::string hostile = "<b>refused</b> <a href=\"file:///usr/bin/xterm\">open</a>";
    PermissionsSectionView view([](const sync_model::PermissionRow::Fix&) {});
    // The same markup goes into the title and the detail, so one row tests both labels.
    view.setReport(sync_model::PermissionsReport{{sync_model::PermissionRow{
        "fileProvider", hostile, sync_model::PermissionState::actionNeeded(hostile),
        sync_model::PermissionRow::Fix::none()}}});
    auto* row = view.findChild<QWidget*>(QStringLiteral("fileProvider"));
    ASSERT_NE(row, nullptr);
    for (const char* name : {"title", "detail"}) {
        SCOPED_TRACE(name);
        auto* label = row->findChild<QLabel*>(QString::fromLatin1(name));
        ASSERT_NE(label, nullptr);
        // QLabel's default format guesses from the content and would render this string as rich
        // text. The format must be set to plain, and the text read back with its tags shows that
        // nothing was stripped or escaped on the way.
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_EQ(label->text().toStdString(), hostile);
        EXPECT_FALSE(label->openExternalLinks());
    }
}

}  // namespace orvel::orvel_menu_bar::permissions_section_outside_text_tests
