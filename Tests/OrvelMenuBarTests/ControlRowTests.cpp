// The dropdown's control row: one button over the whole row, its parts in
// place however long the title, and read as one button by its label.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>

#include <memory>
#include <string>
#include <vector>

#include "OrvelDesign/OrvelType.hpp"
#include "OrvelMenuBar/RepoListView/ControlRow.hpp"
#include "TestSupport/QtTestApplication.hpp"

namespace control_row_tests {

using orvel::orvel_menu_bar::ControlRow;

constexpr int dropdownWidth = 360;

// A left click (press and release) at `point` of the widget.
void clickAt(QWidget& widget, QPoint point) {
    const QPointF local(point);
    const QPointF global(widget.mapToGlobal(point));
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&widget, &release);
}

struct CountingRow {
    int clicks = 0;
    std::unique_ptr<ControlRow> row;
    explicit CountingRow(const QString& title) {
        row = std::make_unique<ControlRow>(title, QStringLiteral("clock.arrow.circlepath"),
                                           QStringLiteral("Open transfer history"), [this] { ++clicks; });
        row->setFixedWidth(dropdownWidth);  // the dropdown's width, also for screenshots
        row->resize(dropdownWidth, row->sizeHint().height());
        row->show();
    }
};

class ControlRowView : public ::testing::Test {
protected:
    ControlRowView() { orvel::test_support::offscreenApplication(); }
};

// A click anywhere on the row, the empty middle included, runs the action
// once per click.
TEST_F(ControlRowView, AClickAnywhereRunsTheAction) {
    CountingRow r(QStringLiteral("Transfers"));
    const int middle = r.row->height() / 2;
    const std::vector<QPoint> points{
        r.row->symbolRect().center(), r.row->titleRect().topLeft() + QPoint(2, middle - 2),
        QPoint(dropdownWidth / 2 + 60, middle),  // the space between title and chevron
        r.row->chevronRect().center(), QPoint(1, 1), QPoint(dropdownWidth - 2, r.row->height() - 2)};
    int expected = 0;
    for (const QPoint& point : points) {
        SCOPED_TRACE(point.x());
        clickAt(*r.row, point);
        EXPECT_EQ(r.clicks, ++expected);
    }
}

// Short or long, the title sits between the symbol frame and the chevron,
// which stays at the trailing edge; a long title is shortened, not wrapped
// over the chevron.
TEST_F(ControlRowView, TheChevronStaysAtTheTrailingEdge) {
    const std::vector<QString> titles{
        QStringLiteral("Transfers"),
        QStringLiteral("A very long title that would never fit into the width of the dropdown at all, not even nearly"),
        QString()};
    for (const QString& title : titles) {
        SCOPED_TRACE(title.toStdString());
        CountingRow r(title);
        EXPECT_EQ(r.row->width(), dropdownWidth);
        EXPECT_EQ(r.row->symbolRect().width(), ControlRow::symbolFrameWidth);
        EXPECT_EQ(r.row->symbolRect().left(), ControlRow::margin);
        EXPECT_EQ(r.row->chevronRect().right(), dropdownWidth - ControlRow::margin - 1);
        EXPECT_EQ(r.row->titleRect().left(), r.row->symbolRect().right() + 1 + ControlRow::spacing);
        EXPECT_LE(r.row->titleRect().right() + ControlRow::spacing, r.row->chevronRect().left());
        EXPECT_EQ(r.row->title(), title) << "the title is kept as given";
    }
    CountingRow longRow(titles[1]);
    orvel::test_support::saveWidgetScreenshot(*longRow.row, "control-row-long-title");
    CountingRow shortRow(titles[0]);
    orvel::test_support::saveWidgetScreenshot(*shortRow.row, "control-row");
}

// The row is one button named by its label; its symbols and title are not
// read apart. Texts with "&" or markup are not turned into shortcuts.
TEST_F(ControlRowView, AccessibilityReadsOneButton) {
    CountingRow r(QStringLiteral("R&D <b>notes</b>"));
    QAccessibleInterface* row = QAccessible::queryAccessibleInterface(r.row.get());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->role(), QAccessible::Button);
    EXPECT_EQ(row->text(QAccessible::Name).toStdString(), "Open transfer history");
    EXPECT_EQ(row->childCount(), 0);
    EXPECT_TRUE(r.row->shortcut().isEmpty());
    EXPECT_TRUE(r.row->text().isEmpty()) << "the title is drawn, never parsed for a mnemonic";
    EXPECT_TRUE((r.row->focusPolicy() & Qt::TabFocus) != 0) << "Tab reaches the row";
    EXPECT_NE(row->actionInterface(), nullptr) << "tools can press it";
    // Space on the focused row runs the action, like a click.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QApplication::sendEvent(r.row.get(), &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QApplication::sendEvent(r.row.get(), &release);
    EXPECT_EQ(r.clicks, 1);
}

}  // namespace control_row_tests
