/*
 * Puts the conflict sheet through a hosted controller and checks what it shows, reads out and does
 * when a key is pressed. Each case makes its own HostedController, calls prepare() with an action
 * and item identifiers, and only then shows the view, so the layout is measured with the final
 * texts. One table of cases feeds both the content test and the geometry test; the later tests
 * bring their own input for long identifiers and for keys. The recording context takes the host's
 * place and lists the calls a key press led to.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include <optional>
#include <string>
#include <vector>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "OrvelFileProviderUI/ConflictResolveSheet.hpp"
#include "OrvelFileProviderUI/FileProviderUIStub.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "SheetTesting.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/QtTestApplication.hpp"

namespace orvel::orvel_file_provider_ui::conflict_resolve_sheet_tests {

using sheet_testing::HostedController;
using test_support::AccessibleElement;

constexpr const char* resolveAction = "com.vorne.orvel.action.resolve-conflict";

struct SheetCase {
    // Used in the trace and in the screenshot's name, so it has to be unique and fit for a file
    // name.
    const char* name;
    std::string action;
    std::vector<std::string> items;
    // The widgets of the column, top to bottom, by object name.
    std::vector<std::string> column;
    // Compared whole and in order; the first entry is the sheet itself, which carries the title as
    // its name.
    std::vector<AccessibleElement> accessible;
};

std::vector<SheetCase> sheetCases() {
    const std::string unavailable = "Conflict Resolution Unavailable";
    const std::string select = "Select exactly one " + sync_model::Brand::productName() + " file to resolve a conflict.";
    // The action is matched with its case: the third entry differs from resolveAction only in
    // capitals and gets the unsupported text, although it has exactly one item. With the right
    // action the number of items decides: one brings the selectedItem label, two bring the request
    // to select exactly one.
    return {
        {"one-item",
         resolveAction,
         {"item-7F3A"},
         {"title", "detail", "selectedItem", "close"},
         {{QAccessible::Client, unavailable},
          {QAccessible::StaticText, unavailable},
          {QAccessible::StaticText, FileProviderUICopy::unavailableDetail()},
          {QAccessible::StaticText, "Selected item: item-7F3A"},
          {QAccessible::Button, "Close"}}},
        {"select-exactly-one",
         resolveAction,
         {"item-1", "item-2"},
         {"title", "detail", "close"},
         {{QAccessible::Client, unavailable},
          {QAccessible::StaticText, unavailable},
          {QAccessible::StaticText, select},
          {QAccessible::Button, "Close"}}},
        {"unsupported-action",
         "com.vorne.orvel.action.Resolve-Conflict",
         {"item-1"},
         {"title", "detail", "close"},
         {{QAccessible::Client, "Finder Action Unavailable"},
          {QAccessible::StaticText, "Finder Action Unavailable"},
          {QAccessible::StaticText, "Unsupported Finder action: com.vorne.orvel.action.Resolve-Conflict."},
          {QAccessible::Button, "Close"}}},
    };
}

std::vector<std::string> columnNames(QWidget& sheet) {
    std::vector<std::string> names;
    QLayout* layout = sheet.layout();
    // Layout entries such as spacers have a null widget() and are skipped. Without a layout the
    // list stays empty, so the comparison fails instead of the loop crashing.
    for (int i = 0; layout && i < layout->count(); ++i) {
        if (QWidget* widget = layout->itemAt(i)->widget()) names.push_back(widget->objectName().toStdString());
    }
    return names;
}

TEST(ConflictResolveSheet, EachSheetHasItsWidgetsAndAccessibleElements) {
    for (const auto& c : sheetCases()) {
        SCOPED_TRACE(c.name);
        HostedController hosted;
        hosted.controller->prepare(c.action, c.items);
        QWidget& sheet = hosted.sheet();
        sheet.show();
        EXPECT_EQ(columnNames(sheet), c.column);
        EXPECT_EQ(test_support::accessibleTree(sheet), c.accessible);
        test_support::saveWidgetScreenshot(sheet, std::string("ConflictResolveSheet-") + c.name);
        sheet.hide();
    }
}

TEST(ConflictResolveSheet, TheColumnKeepsItsInsetsSpacingAndFonts) {
    for (const auto& c : sheetCases()) {
        SCOPED_TRACE(c.name);
        HostedController hosted;
        hosted.controller->prepare(c.action, c.items);
        QWidget& sheet = hosted.sheet();
        sheet.show();
        EXPECT_EQ(sheet.width(), 440);
        EXPECT_GE(sheet.height(), 190);

        std::vector<QWidget*> column;
        for (const auto& name : c.column) column.push_back(sheet.findChild<QWidget*>(QString::fromStdString(name)));
        ASSERT_EQ(column.size(), c.column.size());
        EXPECT_EQ(column.front()->geometry().top(), 24);
        for (std::size_t i = 0; i < column.size(); ++i) {
            SCOPED_TRACE(c.column[i]);
            EXPECT_EQ(column[i]->geometry().left(), 24) << "leading-aligned, 24 from the edge";
            EXPECT_LE(column[i]->geometry().right() + 1, 440 - 24);
            if (i > 0) {
                // QRect::bottom() is the last row inside the rectangle, hence the extra 1: a
                // widget with top 24 and height 18 has bottom 41, and the next one at top 52 gives
                // 52 - 41 - 1 = 10.
                EXPECT_EQ(column[i]->geometry().top() - column[i - 1]->geometry().bottom() - 1, 10);
            }
        }
        // Only a lower bound, because the minimum height of 190 can leave more room under a short
        // column.
        EXPECT_LE(column.back()->geometry().bottom() + 1, sheet.height() - 24) << "at least 24 below the column";
        for (const char* wrapping : {"detail", "selectedItem"}) {
            // The selectedItem label exists only in the one-item case; label() gives null in the
            // others and the check is passed over.
            if (QLabel* label = hosted.label(wrapping)) {
                // Equality here, where other widgets may end earlier: a wrapping label has to take
                // the full width, up to 440 - 24 = 416.
                EXPECT_EQ(label->geometry().right() + 1, 440 - 24) << wrapping << " spans the column";
                EXPECT_TRUE(label->wordWrap()) << wrapping;
            }
        }

        const QFont title = hosted.label("title")->font();
        EXPECT_TRUE(title.bold());
        // The title is set relative to the body font, so it follows a change of body size: a 13
        // point body gives a 15 point title.
        EXPECT_DOUBLE_EQ(title.pointSizeF(), orvel_design::OrvelType::body().pointSizeF() * 15.0 / 13.0);
        EXPECT_FALSE(hosted.label("title")->wordWrap()) << "one line";
        EXPECT_EQ(hosted.label("detail")->font(), orvel_design::OrvelType::body());
        if (QLabel* item = hosted.label("selectedItem")) {
            EXPECT_EQ(item->palette().color(QPalette::WindowText), orvel_design::OrvelColors::secondaryLabel());
        }
        sheet.hide();
    }
}

TEST(ConflictResolveSheet, ALongIdentifierWrapsInsideTheSheet) {
    // One run of letters without a space, so wrapping at word boundaries alone would not keep it
    // inside the sheet.
    const std::string longItem(600, 'x');
    const std::string longAction = "com.vorne.orvel.action." + std::string(400, 'y');
    // The two identifiers reach different labels: the item is shown in selectedItem, while the
    // unknown action, sent without items, is quoted in the detail text.
    for (const auto& [action, items, label] :
         std::vector<std::tuple<std::string, std::vector<std::string>, const char*>>{
             {resolveAction, {longItem}, "selectedItem"}, {longAction, {}, "detail"}}) {
        SCOPED_TRACE(label);
        HostedController hosted;
        hosted.controller->prepare(action, items);
        QWidget& sheet = hosted.sheet();
        sheet.show();
        EXPECT_EQ(sheet.width(), 440) << "no identifier widens the sheet";
        const QLabel* shown = hosted.label(label);
        ASSERT_NE(shown, nullptr);
        // The whole identifier must be in the label's text, so shortening it with an ellipsis
        // would fail here.
        EXPECT_NE(shown->text().toStdString().find(items.empty() ? action : longItem), std::string::npos);
        EXPECT_LE(shown->geometry().right() + 1, 440 - 24);
        EXPECT_GE(shown->height(), 4 * shown->fontMetrics().height()) << "the identifier takes several lines";
        EXPECT_LE(hosted.close()->geometry().bottom() + 1, sheet.height() - 24) << "the sheet grows to hold it";
        test_support::saveWidgetScreenshot(sheet, std::string("ConflictResolveSheet-long-") + label);
        sheet.hide();
    }
}

TEST(ConflictResolveSheet, CloseByKeyboardCompletesTheRequest) {
    using Call = platform::file_provider::RecordingActionExtensionContext::Call;
    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        // Whether Close keeps the focus when the key is pressed.
        bool focused;
        // Whether the key leads to one completion; otherwise the context must have recorded no
        // call at all.
        bool completes;
    };
    const std::vector<Case> cases = {
        {"Space on Close", Qt::Key_Space, Qt::NoModifier, true, true},
        {"Return on Close", Qt::Key_Return, Qt::NoModifier, true, true},
        {"Enter on the keypad", Qt::Key_Enter, Qt::KeypadModifier, true, true},
        {"Return with nothing focused", Qt::Key_Return, Qt::NoModifier, false, true},
        {"Escape: the sheet stays", Qt::Key_Escape, Qt::NoModifier, true, false},
        {"Control-Return is no default", Qt::Key_Return, Qt::ControlModifier, true, false},
        {"a letter", Qt::Key_C, Qt::NoModifier, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostedController hosted;
        hosted.controller->prepare(resolveAction, {"item-1"});
        QWidget& sheet = hosted.sheet();
        sheet.show();
        sheet.activateWindow();
        // Qt reports a focus widget only for an active window, so the focus checks below mean
        // nothing before this.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&sheet));
        EXPECT_EQ(QApplication::focusWidget(), hosted.close()) << "Close has the focus when the sheet shows";
        // Tab stays on the only control.
        QTest::keyClick(sheet.windowHandle(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), hosted.close());
        // The window stays active without a focus widget, so Return can then reach Close only as
        // the sheet's default button.
        if (!c.focused) hosted.close()->clearFocus();
        EXPECT_EQ(hosted.context->completions(), 0);
        // Sent to the window and not to the button, so that Qt's own focus and default-button
        // handling decides who gets the key.
        QTest::keyClick(sheet.windowHandle(), c.key, c.modifiers);
        const std::vector<Call> completed = {{Call::Kind::complete, std::nullopt}};
        // The whole list is compared, so a second completion or a call of another kind fails as
        // well.
        EXPECT_EQ(hosted.context->calls(), c.completes ? completed : std::vector<Call>{});
        EXPECT_TRUE(sheet.isVisible()) << "the sheet stays until the host ends the request";
        sheet.hide();
    }
}

}  // namespace orvel::orvel_file_provider_ui::conflict_resolve_sheet_tests
