#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include <memory>
#include <string>
#include <string_view>

#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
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
// opens the text included, and replaces only ill-formed bytes (a sequence cut
// off at the end too).
TEST(OutsideText, Utf8KeepsEveryCharacterAndReplacesOnlyIllFormedBytes) {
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
