#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include <memory>
#include <string>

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
