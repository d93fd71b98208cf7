// Drawing-only widgets and widgets with a role of their own, whether or not
// the accessibility tree already made an element for them.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleInterface>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "TestSupport/QtTestApplication.hpp"

namespace hidden_from_accessibility_tests {

using orvel::orvel_menu_bar::hideFromAccessibility;
using orvel::orvel_menu_bar::isHiddenFromAccessibility;
using orvel::orvel_menu_bar::setAccessibleRole;
using orvel::orvel_menu_bar::isAccessibleSelected;
using orvel::orvel_menu_bar::setAccessibleLabelledPicker;
using orvel::orvel_menu_bar::setAccessibleSelectableButton;
using orvel::orvel_menu_bar::setAccessibleSelected;

// A row holding a symbol, a text and a button, the symbol drawing only.
struct Row {
    std::unique_ptr<QWidget> row = std::make_unique<QWidget>();
    QLabel* symbol = new QLabel(row.get());
    QLabel* text = new QLabel(QStringLiteral("Registered"), row.get());
    QPushButton* button = new QPushButton(QStringLiteral("Register"), row.get());
};

std::vector<QObject*> elementsOf(QWidget& widget) {
    std::vector<QObject*> found;
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(&widget);
    for (int index = 0; index < node->childCount(); ++index) found.push_back(node->child(index)->object());
    return found;
}

class HiddenFromAccessibility : public ::testing::Test {
protected:
    HiddenFromAccessibility() { orvel::test_support::offscreenApplication(); }
};

// An element the tree made before (a tool walked it, the widget was named)
// is replaced: from then on the widget is what the calls made of it.
TEST_F(HiddenFromAccessibility, TheCallsHoldWhetherOrNotAnElementWasMadeBefore) {
    for (const bool askedBefore : {false, true}) {
        SCOPED_TRACE(askedBefore ? "asked for before" : "never asked for");
        Row r;
        r.row->setAccessibleName(QStringLiteral("Trusted mode services: Registered"));
        // The ids of the elements made before for the row and its symbol.
        std::vector<QAccessible::Id> earlier;
        if (askedBefore) {
            for (QWidget* widget : std::initializer_list<QWidget*>{r.row.get(), r.symbol}) {
                QAccessibleInterface* element = QAccessible::queryAccessibleInterface(widget);
                ASSERT_NE(element, nullptr);
                earlier.push_back(QAccessible::uniqueId(element));
            }
            ASSERT_EQ(elementsOf(*r.row).size(), 3u);
        }
        hideFromAccessibility(*r.symbol);
        setAccessibleRole(*r.row, QAccessible::Grouping, false);
        r.row->show();

        QAccessibleInterface* symbol = QAccessible::queryAccessibleInterface(r.symbol);
        ASSERT_NE(symbol, nullptr);
        EXPECT_TRUE(symbol->state().invisible);
        EXPECT_FALSE(symbol->state().focusable);
        EXPECT_EQ(r.symbol->focusPolicy(), Qt::NoFocus);
        EXPECT_TRUE(isHiddenFromAccessibility(*r.symbol));
        EXPECT_FALSE(isHiddenFromAccessibility(*r.text));

        QAccessibleInterface* row = QAccessible::queryAccessibleInterface(r.row.get());
        EXPECT_EQ(row->role(), QAccessible::Grouping);
        EXPECT_EQ(row->text(QAccessible::Name).toStdString(), "Trusted mode services: Registered");
        EXPECT_EQ(elementsOf(*r.row), (std::vector<QObject*>{r.text, r.button}));
        EXPECT_EQ(row->indexOfChild(symbol), -1);
        EXPECT_EQ(row->indexOfChild(QAccessible::queryAccessibleInterface(r.button)), 1);
        EXPECT_EQ(QAccessible::queryAccessibleInterface(r.button)->parent(), row);
        for (const QAccessible::Id id : earlier) {
            EXPECT_EQ(QAccessible::accessibleInterface(id), nullptr)
                << "a tool holding an earlier element's id would still be answered by it";
        }
    }
}

// A leaf is one element: neither its texts nor its symbol are announced apart.
TEST_F(HiddenFromAccessibility, ALeafHasNoElementsBelowIt) {
    Row r;
    hideFromAccessibility(*r.symbol);
    setAccessibleRole(*r.row, QAccessible::StaticText, true);
    r.row->setAccessibleName(QStringLiteral("Restart to finish the update"));
    r.row->resize(200, 40);
    r.row->show();
    QAccessibleInterface* row = QAccessible::queryAccessibleInterface(r.row.get());
    EXPECT_EQ(row->role(), QAccessible::StaticText);
    EXPECT_EQ(row->text(QAccessible::Name).toStdString(), "Restart to finish the update");
    EXPECT_EQ(row->childCount(), 0);
    EXPECT_EQ(row->child(0), nullptr);
    const QPoint centre = r.text->mapToGlobal(r.text->rect().center());
    EXPECT_EQ(row->childAt(centre.x(), centre.y()), nullptr);
}

// A selectable button is one element, its children unannounced, that is
// selected while marked so and clicks itself when pressed (not while
// disabled).
TEST_F(HiddenFromAccessibility, ASelectableButtonIsOneElementThatCanBeSelected) {
    Row r;
    int clicks = 0;
    QObject::connect(r.button, &QPushButton::clicked, [&] { ++clicks; });
    new QLabel(QStringLiteral("inside"), r.button);
    r.button->setAccessibleName(QStringLiteral("Plans, shared folder"));
    setAccessibleSelectableButton(*r.button);
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(r.button);
    EXPECT_EQ(element->role(), QAccessible::Button);
    EXPECT_EQ(element->childCount(), 0);
    EXPECT_EQ(element->text(QAccessible::Name), QStringLiteral("Plans, shared folder"));
    EXPECT_TRUE(element->state().selectable);
    EXPECT_FALSE(element->state().selected);
    setAccessibleSelected(*r.button, true);
    EXPECT_TRUE(isAccessibleSelected(*r.button));
    EXPECT_TRUE(element->state().selected);
    element->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(clicks, 1);
    r.button->setEnabled(false);
    element->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(clicks, 1);
    setAccessibleSelected(*r.button, false);
    EXPECT_FALSE(element->state().selected);
}

// A labelled picker is named by its label, not by its shown choice, which
// is its value.
TEST_F(HiddenFromAccessibility, ALabelledPickerIsNamedByItsLabel) {
    QComboBox picker;
    picker.addItems({QStringLiteral("Viewer"), QStringLiteral("Editor")});
    picker.setCurrentIndex(1);
    picker.setAccessibleName(QStringLiteral("Role"));
    setAccessibleLabelledPicker(picker);
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(&picker);
    EXPECT_EQ(element->role(), QAccessible::ComboBox);
    EXPECT_EQ(element->text(QAccessible::Name), QStringLiteral("Role"));
    EXPECT_EQ(element->text(QAccessible::Value), QStringLiteral("Editor"));
    EXPECT_TRUE(element->state().hasPopup);
    EXPECT_EQ(element->childCount(), 0);
}

}  // namespace hidden_from_accessibility_tests
