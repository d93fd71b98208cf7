#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QImage>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "OrvelDesign/OrvelType.hpp"
#include "OrvelMenuBar/RepoListView/WrappingLabel.hpp"
#include "TestSupport/QtTestApplication.hpp"

namespace wrapping_label_tests {

using orvel::orvel_menu_bar::WrappingLabel;

// How many lines of the label's font `height` holds, rounded down.
int linesIn(const WrappingLabel& label, int height) { return height / QFontMetrics(label.font()).lineSpacing(); }

// Whether any pixel of `image` in the columns from `left` on differs from
// the label's background.
bool inkFrom(const QImage& image, int left) {
    const QRgb background = image.pixel(image.width() - 1, image.height() - 1);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = left; x < image.width(); ++x) {
            if (image.pixel(x, y) != background) return true;
        }
    }
    return false;
}

// How many lines a text takes at a width, and what the label asks for: a
// word wider than the line breaks inside itself instead of being cut or
// widening the label; words that fit break only between them.
TEST(WrappingLabel, BreaksInsideAWordOnlyWhereTheWordIsWiderThanTheLine) {
    orvel::test_support::offscreenApplication();
    struct Case {
        const char* name;
        QString text;
        int width;
        int minLines;
        int maxLines;
    };
    const QString unbroken(150, QLatin1Char('x'));
    const std::vector<Case> cases = {
        {"short text", QStringLiteral("Loading settings\u2026"), 300, 1, 1},
        {"one long word", unbroken, 300, 3, 6},
        {"a long word among short ones", QStringLiteral("docs/") + unbroken + QStringLiteral(".md and more"), 300, 3,
         7},
        {"words that fit break between words",
         QStringLiteral("Restoring a single deleted file isn't available yet. You can restore the whole project."), 200,
         3, 5},
        {"a line feed starts a line", QStringLiteral("first\nsecond"), 300, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WrappingLabel label(nullptr, c.text);
        label.setFont(orvel::orvel_design::OrvelType::caption());
        const int lines = linesIn(label, label.heightForWidth(c.width));
        EXPECT_GE(lines, c.minLines);
        EXPECT_LE(lines, c.maxLines);
        // Never wider than a dozen characters at its narrowest, and never
        // more than a line of eighty.
        const int average = QFontMetrics(label.font()).averageCharWidth();
        EXPECT_LE(label.minimumSizeHint().width(), average * WrappingLabel::widestUnbrokenWord);
        EXPECT_LE(label.sizeHint().width(), average * WrappingLabel::widestLine);
        // At its narrowest it asks for the height of its lines unwrapped, so
        // that a layout gives it the height for the width it gets, no more.
        EXPECT_EQ(label.minimumSizeHint().height(), std::min(label.heightForWidth(QWIDGETSIZE_MAX),
                                                             label.sizeHint().height()));
        EXPECT_LE(label.minimumSizeHint().height(), label.heightForWidth(c.width));
        // The text is kept as given: no break characters added.
        EXPECT_EQ(label.text(), c.text);
        EXPECT_EQ(label.textFormat(), Qt::PlainText);
        EXPECT_EQ(label.textInteractionFlags(), Qt::NoTextInteraction);
    }
}

// In a row of the dropdown's width beside a button, a long unbroken name
// wraps in its room: the button stays in view, the label gets the height of
// all its lines, and its ink stays inside its own width.
TEST(WrappingLabel, ALongWordInARowKeepsTheButtonBesideItInView) {
    orvel::test_support::offscreenApplication();
    QWidget row;
    auto* column = new QVBoxLayout(&row);
    auto* line = new QHBoxLayout;
    auto* label = new WrappingLabel(&row, QStringLiteral("docs/") + QString(150, QLatin1Char('y')) + ".md");
    auto* button = new QPushButton(QStringLiteral("Restore"), &row);
    line->addWidget(label, 1);
    line->addWidget(button);
    column->addLayout(line);
    column->addStretch(1);
    row.setFixedWidth(360);
    row.resize(360, 400);
    row.show();
    column->activate();
    EXPECT_LE(row.minimumSizeHint().width(), 360);
    EXPECT_LE(button->geometry().right(), 360);
    EXPECT_GE(button->width(), button->sizeHint().width());
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    EXPECT_GE(linesIn(*label, label->height()), 3);
    const QImage image = label->grab().toImage();
    EXPECT_TRUE(inkFrom(image, 0));
    // What the label draws fits its width: nothing under the button.
    EXPECT_FALSE(inkFrom(image, image.width() - 1));
    orvel::test_support::saveWidgetScreenshot(row, "wrapping-label-long-word");
}

// The label draws in its palette's text colour and with its alignment: a
// right-aligned short text leaves the left of its line empty.
TEST(WrappingLabel, DrawsWithItsAlignment) {
    orvel::test_support::offscreenApplication();
    WrappingLabel label(nullptr, QStringLiteral("yes"));
    label.setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label.resize(200, label.heightForWidth(200));
    const QImage image = label.grab().toImage();
    EXPECT_TRUE(inkFrom(image, 150));
    QImage left = image.copy(0, 0, 100, image.height());
    EXPECT_FALSE(inkFrom(left, 0));
}

}  // namespace wrapping_label_tests
