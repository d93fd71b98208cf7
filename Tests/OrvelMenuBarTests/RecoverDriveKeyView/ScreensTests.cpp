// The view's screens: each one's elements in their styles, the field
// growing with its lines, and a long notice cut to the panel's width.

#include <gtest/gtest.h>

#include "OrvelMenuBarTests/RecoverDriveKeyView/RecoverDriveKeyViewTesting.hpp"

namespace recover_drive_key_view_tests {

// The texts, as the user reads and hears them.
constexpr const char* introText =
    "Paste the recovery kit, or type the words. Recovery isn't available on this Mac yet. What you type never "
    "leaves this Mac.";
constexpr const char* legacyText =
    "A Drive encrypted before this version has no sealed recovery copy. This Mac can\u2019t make a kit for it, and "
    "a recovery key can\u2019t open it.";
constexpr const char* doneText =
    "A device key was saved on this Mac. This Mac cannot write files, sync this Drive, or open files. Recovery "
    "isn't available yet.";

// Every screen against its table: the elements assistive tools walk
// (texts byte for byte, spoken labels), which buttons are enabled, the text
// styles, symbols and wrapping of the texts, and a screenshot.
TEST(RecoverDriveKeyView, EachScreenShowsItsElementsInTheirStyles) {
    using R = QAccessible::Role;
    const AccessibleElement back{R::Button, "Back"};
    const std::vector<AccessibleElement> form = {
        back,
        {R::StaticText, "Recover with recovery key"},
        {R::StaticText, introText},
        {R::StaticText, legacyText},
        {R::EditableText, "Recovery kit"},
    };
    const AccessibleElement scan{R::Button, "Scan a recovery QR code from an image"};
    const AccessibleElement recover{R::Button, "Recover this Drive"};
    const auto concat = [](std::vector<AccessibleElement> head, const std::vector<AccessibleElement>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    struct Case {
        const char* name;
        std::function<void(Screen&)> reach;
        std::vector<AccessibleElement> elements;
        std::vector<std::pair<const char*, bool>> enabled;  // button, enabled
    };
    const std::vector<Case> cases = {
        {"enter", [](Screen&) {}, concat(form, {scan, recover}), {{"scan", true}, {"recover", false}}},
        {"enter-blank", [](Screen& s) { s.enter("  \n\t \n"); }, concat(form, {scan, recover}),
         {{"scan", true}, {"recover", false}}},
        {"enter-material-notice",
         [](Screen& s) {
             s.enter(kitText);
             s.view->flow->note("That image has no recovery code.");
             s.f.settle();
         },
         concat(form, {{R::StaticText, "That image has no recovery code."}, scan, recover}),
         {{"scan", true}, {"recover", true}}},
        {"recovering",
         [](Screen& s) {
             s.enter(kitText);
             s.startRecovery();
         },
         {back, {R::StaticText, "Checking the recovery key"}},
         {}},
        {"failed",
         [](Screen& s) {
             s.f.scripted->scriptError("recover.scope", sm::DaemonProtocolError::daemonError("recovery_key_rejected"));
             s.enter(kitText);
             s.view->recover();
             s.f.settle();
         },
         {back, {R::StaticText, "Recovery didn\u2019t open the Drive"}, {R::StaticText, rejected},
          {R::Button, "Try again"}},
         {{"try-again", true}}},
        {"done",
         [](Screen& s) {
             s.f.scripted->script("recover.scope", sm::RecoveryEnrollResult{"recovered", "scope-7", "provider"});
             s.f.scripted->script("repo.list", std::vector<sm::RepoStatus>{});
             s.enter(kitText);
             s.view->recover();
             s.f.settle();
         },
         {back, {R::StaticText, "Recovery isn't available yet"}, {R::StaticText, doneText}, {R::Button, "Done"}},
         {{"done", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Screen s;
        c.reach(s);
        EXPECT_EQ(orvel::test_support::accessibleElements(*s.view), c.elements);
        for (const auto& [name, enabled] : c.enabled) {
            auto* button = s.part<QPushButton>(name);
            ASSERT_NE(button, nullptr) << name;
            EXPECT_TRUE(button->isVisible()) << name;
            EXPECT_EQ(button->isEnabled(), enabled) << name;
        }
        EXPECT_TRUE(s.view->backButton()->isEnabled());
        EXPECT_EQ(qt(s.view->backButton()->text()), "Back");
        EXPECT_EQ(s.view->backButton()->property("symbolName").toString(), QStringLiteral("chevron.left"));
        EXPECT_TRUE(s.view->backButton()->isFlat());
        orvel::test_support::saveWidgetScreenshot(*s.view, std::string("recover-drive-key-") + c.name);
    }

    // The styles: titles in the headline style after their symbol, the
    // captions secondary and wrapping (the notice on one line), the field
    // in the fixed-pitch body style, the progress text in the body style.
    Screen s;
    struct Style {
        const char* name;
        const char* font;
        const char* color;  // "" for the text colour
        bool wraps;
    };
    const std::vector<Style> styles = {
        {"intro", "caption", "secondary", true},     {"legacy-note", "caption", "secondary", true},
        {"notice", "caption", "secondary", false},   {"failure", "caption", "secondary", true},
        {"done-text", "caption", "secondary", true}, {"material", "monoBody", "", true},
        {"checking-text", "body", "", false},
    };
    for (const auto& style : styles) {
        SCOPED_TRACE(style.name);
        QWidget* widget = s.part(style.name);
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(widget->property("fontToken").toString(), QString::fromLatin1(style.font));
        EXPECT_EQ(widget->property("colorToken").toString(), QString::fromLatin1(style.color));
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            EXPECT_EQ(dynamic_cast<orvel::orvel_menu_bar::WrappingLabel*>(label) != nullptr, style.wraps);
        }
    }
    const std::vector<std::pair<const char*, const char*>> titles = {
        {"enter-title", "key"},
        {"failed-title", "exclamationmark.triangle"},
        {"done-title", "exclamationmark.triangle"}};
    for (const auto& [name, symbol] : titles) {
        SCOPED_TRACE(name);
        QWidget* row = s.part(name);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->findChild<QLabel*>(QStringLiteral("title"))->property("fontToken").toString(),
                  QStringLiteral("headline"));
        bool found = false;
        for (QWidget* child : row->findChildren<QWidget*>()) {
            if (child->property("symbolName").toString() == QString::fromLatin1(symbol)) found = true;
        }
        EXPECT_TRUE(found) << symbol;
    }
    EXPECT_EQ(qt(s.view->materialField()->placeholderText()), "Recovery kit");
    EXPECT_EQ(qt(s.view->scanButton()->text()), "Scan QR from image\u2026");
    EXPECT_EQ(qt(s.view->recoverButton()->text()), "Recover");
    EXPECT_EQ(qt(s.part<QLabel>("checking-text")->text()), "Checking the recovery key\u2026");
}

// The field grows with its text instead of scrolling, and a plain Return
// in it is the screen's default action while Shift+Return starts a line.
TEST(RecoverDriveKeyView, TheFieldGrowsWithItsLinesAndTakesNewLinesOnlyWithShift) {
    Screen s;
    auto* field = s.view->materialField();
    const int oneLine = field->height();
    s.enter(kitText);
    s.view->adjustSize();
    EXPECT_GT(field->height(), oneLine * 2);
    EXPECT_EQ(field->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    s.enter("");
    field->setFocus();
    QTest::keyClicks(field, "alpha");
    QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(field, "beta");
    s.f.settle();
    EXPECT_EQ(s.fieldText(), "alpha\nbeta");
    EXPECT_EQ(s.view->flow->material().value(), "alpha\nbeta");
    EXPECT_TRUE(s.recoveredMaterials().empty());
    orvel::test_support::saveWidgetScreenshot(*s.view, "recover-drive-key-two-lines");
}

// The notice stays on one line: at the dropdown's width a notice longer
// than the panel is cut with an ellipsis rather than clipped mid-word or
// widening the panel, and assistive tools still read all of it.
TEST(RecoverDriveKeyView, ALongNoticeStaysOnOneLineCutToThePanelsWidth) {
    const std::string readNotice = "Read the recovery code from the image. It stays on this Mac.";
    struct Case {
        const char* name;
        int width;
        bool cut;
    };
    const std::vector<Case> cases = {{"the dropdown's width", 360, true}, {"wide enough", 900, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Screen s;
        s.view->setFixedWidth(c.width);
        s.view->flow->note(readNotice);
        s.f.settle();
        // A real window server applies the new width when it answers, which
        // on a busy machine can take more than one pass of the event loop.
        ASSERT_TRUE(QTest::qWaitFor([&] { return s.view->width() == c.width; }));
        QApplication::processEvents();
        auto* label = s.part<QLabel>("notice");
        ASSERT_TRUE(label->isVisible());
        EXPECT_LE(s.view->minimumSizeHint().width(), 360);
        EXPECT_LE(label->geometry().right(), s.view->width() - 16);
        EXPECT_EQ(label->height(), QFontMetrics(label->font()).height());
        const std::string shown = qt(label->text());
        if (c.cut) {
            EXPECT_LT(shown.size(), readNotice.size());
            EXPECT_TRUE(shown.ends_with("\u2026")) << shown;
            EXPECT_EQ(readNotice.rfind(shown.substr(0, shown.size() - 3), 0), 0u) << shown;
        } else {
            EXPECT_EQ(shown, readNotice);
        }
        EXPECT_EQ(qt(label->accessibleName()), readNotice);
        if (c.cut) orvel::test_support::saveWidgetScreenshot(*s.view, "recover-drive-key-long-notice");
    }
}

}  // namespace recover_drive_key_view_tests
