#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QLabel>
#include <QString>

#include <string>
#include <vector>

#include "OrvelMenuBar/RepoListView/WrappingPushButton.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/WidthHost.hpp"

namespace wrapping_push_button_tests {

using orvel::orvel_menu_bar::WrappingPushButton;
using orvel::test_support::WidthHost;

// What the title label draws, without the break opportunities it may carry.
std::string drawnText(const QLabel& label) {
    QString text = label.text();
    text.remove(QChar(u'\u200b'));
    return text.toStdString();
}

// A title stays whole and uncut inside the dropdown's width, however long
// its words; a word breaks inside only when it does not fit a line.
TEST(WrappingPushButton, EveryTitleFitsTheWidthWholeBreakingOnlyWordsThatDoNotFit) {
    orvel::test_support::offscreenApplication();
    const QString run = QString(60, QLatin1Char('x'));
    struct Case {
        const char* name;
        QString title;
        bool wordsBreak;
    };
    const std::vector<Case> cases = {
        {"a short title", QStringLiteral("Undo"), false},
        {"words that wrap between them",
         QStringLiteral("Undo (back to a checkpoint made late on a long afternoon of careful edits & fixes)"), false},
        {"one 60-character word", run, true},
        {"a 60-character word among others", QStringLiteral("Restore \u201c") + run + QStringLiteral("\u201d now"),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* button = new WrappingPushButton;
        button->setTitle(c.title);
        WidthHost host(button);
        QLabel* label = button->titleLabel();

        EXPECT_EQ(button->title(), c.title);
        EXPECT_EQ(button->text(), QString(c.title).replace(QStringLiteral("&"), QStringLiteral("&&")));
        EXPECT_EQ(drawnText(*label), c.title.toStdString()) << "the whole title is drawn";
        EXPECT_EQ(label->text() != c.title, c.wordsBreak);

        EXPECT_LE(button->minimumSizeHint().width(), 360);
        const QRect placed(button->mapTo(&host.widget, QPoint(0, 0)), button->size());
        EXPECT_GE(placed.left(), 0);
        EXPECT_LE(placed.right(), 359) << "the button stays inside the dropdown";
        EXPECT_TRUE(button->rect().contains(label->geometry())) << "the title lies within the button";
        // Every drawn line fits the label: nothing runs past its edge or
        // below its bottom.
        const QRect room = label->contentsRect();
        const QRect drawn = QFontMetrics(label->font())
                                .boundingRect(QRect(0, 0, room.width(), 100'000),
                                              static_cast<int>(label->alignment()) | Qt::TextWordWrap, label->text());
        EXPECT_LE(drawn.width(), room.width());
        EXPECT_LE(drawn.height(), room.height());
        orvel::test_support::saveWidgetScreenshot(host.widget, std::string("WrappingPushButton-") + c.name);
    }
}

}  // namespace wrapping_push_button_tests
