#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QPushButton>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OrvelMenuBar/PermissionsView/PermissionsSectionView.hpp"
#include "TestSupport/QtTestApplication.hpp"

namespace permissions_section_view_tests {

using orvel::orvel_menu_bar::PermissionsSectionView;
using orvel::sync_model::PermissionRow;
using orvel::sync_model::PermissionsReport;
using orvel::sync_model::PermissionState;
using Fix = PermissionRow::Fix;

struct Element {
    QAccessible::Role role;
    std::string name;
    bool operator==(const Element&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Element& element) {
    return out << "(" << static_cast<int>(element.role) << ", \"" << element.name << "\")";
}

// Every element with a name below `node`, depth first, as a screen reader
// walks the tree; elements without a name are passed through.
void collect(QAccessibleInterface* node, std::vector<Element>& found) {
    for (int index = 0; index < node->childCount(); ++index) {
        QAccessibleInterface* child = node->child(index);
        if (!child || child->state().invisible) continue;
        const auto name = child->text(QAccessible::Name).toStdString();
        if (!name.empty()) found.push_back({child->role(), name});
        collect(child, found);
    }
}

std::vector<Element> namedElements(QWidget& widget) {
    std::vector<Element> found;
    collect(QAccessible::queryAccessibleInterface(&widget), found);
    return found;
}

// The drive row satisfied without a fix, the agent row waiting with the
// login-items fix, the copies row needing action with two copies to trash.
PermissionsReport threeRows() {
    return PermissionsReport{{
        PermissionRow{"fileProvider", "Drive extension", PermissionState::satisfied("Orvel appears in Finder."),
                      Fix::none()},
        PermissionRow{"loginItem", "Background sync",
                      PermissionState::pending("Waiting for the background item to be approved in System Settings, "
                                               "which can take a moment after the first launch."),
                      Fix::openLoginItemsSettings()},
        PermissionRow{"staleBundles", "Old app copies", PermissionState::actionNeeded("2 old copies in Applications."),
                      Fix::moveStaleBundlesToTrash({"/Applications/Orvel.app.old", "/Applications/Quillbank.app.old-2"})},
    }};
}

QWidget* rowNamed(PermissionsSectionView& view, const std::string& id) {
    return view.findChild<QWidget*>(QString::fromStdString(id));
}

class PermissionsSectionViewTest : public ::testing::Test {
protected:
    PermissionsSectionViewTest() { orvel::test_support::offscreenApplication(); }

    std::vector<Fix> fixes;
};

TEST_F(PermissionsSectionViewTest, WithoutAReportShowsOnlyTheCheckingRowAnnouncedAsOneElement) {
    PermissionsSectionView view([this](const Fix& fix) { fixes.push_back(fix); });
    view.show();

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

    std::vector<Element> expected{{QAccessible::Heading, "Permissions"}};
    for (const auto& row : report.rows) {
        expected.push_back({QAccessible::Grouping, row.accessibilityLabel()});
        expected.push_back({QAccessible::StaticText, row.title});
        expected.push_back({QAccessible::StaticText, row.state.detail()});
        if (const auto title = row.actionTitle()) expected.push_back({QAccessible::Button, std::string(*title)});
    }
    EXPECT_EQ(namedElements(view), expected);
    EXPECT_EQ(namedElements(view)[1].name,
              "Drive extension: granted. Orvel appears in Finder.");
    EXPECT_EQ(view.findChild<QWidget*>(QStringLiteral("checkingRow")), nullptr);
}

TEST_F(PermissionsSectionViewTest, RowsShowTheirStateSymbolAndAButtonOnlyForAFixThatCallsBackWithIt) {
    PermissionsSectionView view([this](const Fix& fix) { fixes.push_back(fix); });
    view.resize(460, 400);
    view.setReport(threeRows());
    view.show();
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
            EXPECT_EQ(detail->parentWidget()->geometry().right(), row->width() - 1);
            continue;
        }
        ASSERT_EQ(buttons.size(), 1);
        EXPECT_EQ(buttons.front()->text().toStdString(), *c.button);
        EXPECT_EQ(buttons.front()->geometry().right(), row->width() - 1);
        fixes.clear();
        buttons.front()->click();
        EXPECT_EQ(fixes, std::vector<Fix>{c.fix});
    }
}

TEST_F(PermissionsSectionViewTest, ANewReportReplacesTheRowsAndNoReportBringsBackTheCheckingRow) {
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

    view.setReport(std::nullopt);
    EXPECT_EQ(namedElements(view), (std::vector<Element>{{QAccessible::Heading, "Permissions"},
                                                         {QAccessible::StaticText, "Permissions: checking"}}));
    EXPECT_EQ(rowNamed(view, "loginItem"), nullptr);
}

TEST_F(PermissionsSectionViewTest, ScreenshotOfAReportWithThreeRows) {
    PermissionsSectionView view([](const Fix&) {});
    view.setReport(threeRows());
    view.resize(420, view.sizeHint().height());
    const auto path = orvel::test_support::saveWidgetScreenshot(view, "permissions-section");
    const QImage image(QString::fromStdString(path.string()));
    EXPECT_FALSE(image.isNull());
    EXPECT_GT(image.height(), 3 * 22);
}

}  // namespace permissions_section_view_tests
