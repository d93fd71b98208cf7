#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>

#include <memory>
#include <string>
#include <string_view>

#include "OrvelDesign/OrvelType.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/WidgetHelpers.hpp"
#include "TestSupport/QtTestApplication.hpp"

namespace orvel::orvel_menu_bar::outside_text_tests {

// A button shows an outside "&" as written and gains no shortcut.
TEST(OutsideText, ButtonTextsKeepEveryAmpersandAndGainNoShortcut) {
    test_support::offscreenApplication();
    struct Case {
        std::string outside;
        std::string shown;
    };
    for (const Case& c : {Case{"R&D", "R&&D"}, Case{"&&", "&&&&"}, Case{"plain", "plain"}, Case{"", ""},
                          Case{"a&", "a&&"}}) {
        SCOPED_TRACE(c.outside);
        EXPECT_EQ(buttonText(std::string_view(c.outside)).toStdString(), c.shown);
        QPushButton button(buttonText(std::string_view(c.outside)));
        EXPECT_TRUE(button.shortcut().isEmpty());
    }
    // Ill-formed UTF-8 is replaced, the rest kept.
    EXPECT_EQ(buttonText(std::string_view("a\xFF&b")).toStdString(), "a\xEF\xBF\xBD&&b");
}

// The conversion keeps every well-formed character, a byte order mark that
// opens the text included, and replaces ill-formed bytes (a sequence cut off
// at the end too); the one character it also replaces, the string
// terminator, has a test of its own below.
TEST(OutsideText, Utf8KeepsEveryCharacterAndReplacesIllFormedBytes) {
    struct Case {
        std::string_view bytes;
        QString text;
    };
    const QChar bom(0xFEFF);
    const QChar replacement(0xFFFD);
    for (const Case& c : {Case{"\xEF\xBB\xBFname", QString(bom) + QStringLiteral("name")},
                          Case{"\xEF\xBB\xBF", QString(bom)},
                          Case{"\xEF\xBB\xBF\xEF\xBB\xBF", QString(2, bom)},
                          Case{"a\xEF\xBB\xBF", QStringLiteral("a") + bom},
                          Case{"a\xFF b", QStringLiteral("a") + replacement + QStringLiteral(" b")},
                          Case{"caf\xC3\xA9", QStringLiteral("caf") + QChar(0xE9)},
                          Case{"", QString()}}) {
        SCOPED_TRACE(std::string(c.bytes));
        EXPECT_EQ(utf8(c.bytes), c.text);
    }
    // Each conversion starts afresh: a leading mark is kept every time.
    for (int time = 0; time < 2; ++time) EXPECT_EQ(utf8("\xEF\xBB\xBFx"), QString(bom) + QLatin1Char('x'));
    // A sequence cut off at the end is replaced, not held back.
    const QString cut = utf8("a\xE2\x82");
    ASSERT_GE(cut.size(), 2);
    EXPECT_EQ(cut.front(), QLatin1Char('a'));
    EXPECT_EQ(cut.mid(1), QString(cut.size() - 1, replacement));
}

// Qt draws a text only up to a U+009C STRING TERMINATOR (the end of the
// first of its length variants), so a name holding one would hide the rest
// of the name and of every sentence around it. It is shown as the
// replacement character: labels, buttons and elided text show what follows.
TEST(OutsideText, AStringTerminatorIsShownReplacedAndHidesNothing) {
    test_support::offscreenApplication();
    const QChar replacement(0xFFFD);
    EXPECT_EQ(utf8("AB\xC2\x9C" "CD"), QStringLiteral("AB") + replacement + QStringLiteral("CD"));
    EXPECT_EQ(utf8("\xC2\x9C"), QString(replacement));
    EXPECT_EQ(buttonText(std::string_view("R&\xC2\x9C" "D")), QStringLiteral("R&&") + replacement + QStringLiteral("D"));

    // The texts that keep QString::fromUtf8's reading, and the shared step.
    EXPECT_EQ(widget_helpers::fromUtf8Text("AB\xC2\x9C" "CD"), QStringLiteral("AB") + replacement + QStringLiteral("CD"));
    EXPECT_EQ(orvel_design::shownWhole(QStringLiteral("plain")), QStringLiteral("plain"));

    std::unique_ptr<QLabel> shortLabel(makePlainLabel(nullptr, utf8("AB")));
    std::unique_ptr<QLabel> label(makePlainLabel(nullptr, utf8("AB\xC2\x9C" "CD")));
    EXPECT_GT(label->sizeHint().width(), shortLabel->sizeHint().width());

    const QFontMetrics metrics(orvel_design::OrvelType::body());
    const QString name = utf8("report\xC2\x9C" ".exe and more");
    const QString elided = orvel_design::elidedText(metrics, name, Qt::ElideRight, metrics.horizontalAdvance(name) / 2);
    EXPECT_NE(elided, name);
    EXPECT_TRUE(elided.startsWith(QStringLiteral("rep"))) << elided.toStdString();
    EXPECT_TRUE(elided.contains(QChar(0x2026))) << elided.toStdString();
    EXPECT_EQ(orvel_design::elidedText(metrics, name, Qt::ElideRight, 10000), name);
}

TEST(OutsideText, PlainLabelsShowMarkupAsWritten) {
    test_support::offscreenApplication();
    const QString hostile = QStringLiteral("<img src=\"/etc/passwd\"><a href=\"file:///usr/bin/xterm\">x</a>");
    std::unique_ptr<QLabel> label(makePlainLabel(nullptr, hostile));
    EXPECT_EQ(label->text(), hostile);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_FALSE(label->openExternalLinks());
    EXPECT_EQ(label->textInteractionFlags(), Qt::NoTextInteraction);
}

}  // namespace orvel::orvel_menu_bar::outside_text_tests
