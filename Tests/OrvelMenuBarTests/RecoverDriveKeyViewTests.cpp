// The recover-drive-key view: its four screens, the keyboard, the recovery
// with the store refresh after it, the QR image reading and the log.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/EncryptDriveView/RecoverDriveControl.hpp"
#include "OrvelMenuBar/EncryptDriveView/RecoverDriveKeyView.hpp"
#include "OrvelMenuBar/EncryptDriveView/RecoveryMaterialField.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/QuillbankSetupView/QuillbankSetupView.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBar/RepoListView/ApplicationDropdown.hpp"
#include "OrvelMenuBar/RepoListView/RepoListView.hpp"
#include "OrvelMenuBar/RepoListView/WrappingLabel.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/WorkerClient/EncryptedScopeResults.hpp"
#include "OrvelSyncModel/Recovery/RecoveryQR.hpp"
#include "OrvelSyncModel/RepoSettings.hpp"
#include "Platform/Log/Logger.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/MenuBarAppFixture.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/SetupWindowFixture.hpp"
#include "TestSupport/StoreFixture.hpp"
#include "TestSupport/TemporaryRoots.hpp"

namespace recover_drive_key_view_tests {

using orvel::orvel_menu_bar::RecoverDriveKeyView;
using orvel::orvel_menu_bar::SyncStore;
using orvel::platform::log::CapturingSink;
using orvel::test_support::AccessibleElement;
using orvel::test_support::StoreFixture;
using orvel::test_support::TemporaryRoots;
namespace fs = std::filesystem;
namespace sm = orvel::sync_model;

constexpr const char* drivePath = "/home/tester/Secret Drive";
constexpr const char* kitText = "QBK1-recovery-kit-v1\nscope=scope-7\nsealed=AAAAbbbbCCCCdddd";
constexpr const char* rejected = "That recovery key doesn't open this Drive. Nothing was changed.";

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

std::string qt(const QString& text) { return text.toStdString(); }

sm::RepoStatus project(const std::string& id) {
    sm::RepoStatus repo;
    repo.repoID = id;
    repo.name = "Project " + id;
    repo.localPath = "/home/tester/" + id;
    return repo;
}

sm::RepoSettings tier(sm::RepoSettings::EncryptionTier encryption) {
    sm::RepoSettings settings;
    settings.encryptionTier = encryption;
    return settings;
}

// The view of one Drive folder over a store with hand-stepped executors, at
// the dropdown's width; its close action counts. Worker calls with no reply
// scripted fail at once as an unreachable worker.
struct Screen {
    Screen() {
        orvel::test_support::offscreenApplication();
        f.scripted->holdUnscriptedCalls(false);
        RecoverDriveKeyView::Options options;
        options.log = orvel::platform::log::Logger(log, std::string(RecoverDriveKeyView::logSubsystem),
                                                   std::string(RecoverDriveKeyView::logCategory));
        view = new RecoverDriveKeyView(f.store, drivePath, [closes = closes] { ++*closes; }, nullptr, options);
        view->setFixedWidth(360);
        view->show();
        f.settle();
    }
    // Tasks still queued (a worker call a test left waiting) run to their
    // end, as they would in the application.
    ~Screen() {
        delete view;
        f.settle();
    }

    // Puts `text` in the field as a paste or an edit does, and lets the
    // flow take it.
    void enter(const std::string& text) {
        view->materialField()->setText(QString::fromStdString(text));
        f.settle();
    }
    // Presses Recover and runs the main thread only: the worker call waits.
    void startRecovery() {
        view->recover();
        f.main->runAll();
    }
    std::vector<std::string> recoveredMaterials() const {
        std::vector<std::string> sent;
        for (const auto& call : f.scripted->calls("recover.scope")) {
            EXPECT_EQ(call.arguments.value("path", std::string()), drivePath);
            sent.push_back(call.arguments.value("recoveryMaterial", std::string()));
        }
        return sent;
    }
    std::size_t listings() const { return f.scripted->callCount("repo.list"); }
    std::string fieldText() const { return qt(view->materialField()->text()); }
    template <class T = QWidget>
    T* part(const char* name) const {
        return view->findChild<T*>(QString::fromLatin1(name));
    }
    // The whole notice shown (the label may show it cut to its width).
    std::optional<std::string> notice() const {
        auto* label = part<QLabel>("notice");
        if (!label->isVisible()) return std::nullopt;
        return qt(label->property("fullText").toString());
    }
    bool logMentions(const std::string& secret) const {
        for (const auto& record : log->records()) {
            if (record.message.find(secret) != std::string::npos) return true;
        }
        return false;
    }

    StoreFixture f;
    const std::shared_ptr<CapturingSink> log = std::make_shared<CapturingSink>();
    const std::shared_ptr<int> closes = std::make_shared<int>(0);
    RecoverDriveKeyView* view = nullptr;
};

// An image file of `width` by `height` grey pixels with the code of each of
// `texts` drawn side by side from the left, `side` pixels wide.
fs::path codeImage(const fs::path& file, const std::vector<std::string>& texts, int side = 300) {
    QImage canvas(static_cast<int>(texts.size() + 1) * (side + 40), side + 80, QImage::Format_RGB32);
    canvas.fill(qRgb(235, 235, 235));
    QPainter painter(&canvas);
    int x = 40;
    for (const std::string& text : texts) {
        const auto code = sm::RecoveryQR::image(text, side);
        EXPECT_TRUE(code);
        const QImage drawn(code->bytes().data(), code->width(), code->height(),
                           static_cast<qsizetype>(code->stride()), QImage::Format_RGBA8888_Premultiplied);
        painter.drawImage(x, 40, drawn);
        x += side + 40;
    }
    painter.end();
    EXPECT_TRUE(canvas.save(QString::fromStdString(file.string()), "PNG")) << file;
    return file;
}

std::string bigEndian(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string pngChunk(const std::string& type, const std::string& data) {
    return bigEndian(static_cast<std::uint32_t>(data.size())) + type + data + bigEndian(crc32(type + data));
}

// A PNG of under a hundred bytes whose header claims width x height pixels.
std::string pngClaiming(std::uint32_t width, std::uint32_t height) {
    return std::string("\x89PNG\r\n\x1a\n", 8) +
           pngChunk("IHDR", bigEndian(width) + bigEndian(height) + std::string("\x08\x06\x00\x00\x00", 5)) +
           pngChunk("IDAT", std::string("\x78\x9c\x63\x60\x00\x00\x00\x02\x00\x01", 10)) + pngChunk("IEND", "");
}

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

// However fast Recover is pressed again (by button, by Return, or by the
// action itself) before the first press has reached the flow, the material
// goes to the worker once; once that recovery has ended, "Try again" makes
// the next one possible.
TEST(RecoverDriveKeyView, RecoverPressedAgainBeforeTheFirstEndedSendsTheMaterialOnce) {
    Screen s;
    s.f.scripted->scriptError("recover.scope", sm::DaemonProtocolError::daemonError("recovery_key_rejected"));
    s.f.scripted->script("recover.scope", sm::RecoveryEnrollResult{"recovered", "scope-7", "provider"});
    s.f.scripted->script("repo.list", std::vector<sm::RepoStatus>{});
    s.enter(kitText);
    s.view->recoverButton()->click();
    EXPECT_FALSE(s.view->recoverButton()->isEnabled());
    s.view->recoverButton()->click();
    QTest::keyClick(s.view->materialField(), Qt::Key_Return);
    s.view->recover();
    s.f.settle();
    EXPECT_EQ(s.recoveredMaterials(), std::vector<std::string>{kitText});
    EXPECT_EQ(s.view->flow->step().value().kind, sm::RecoverDriveStep::Case::failed);
    // Away from the form, the action sends nothing either.
    s.view->recover();
    s.f.settle();
    EXPECT_EQ(s.recoveredMaterials().size(), 1u);

    s.view->tryAgainButton()->click();
    s.enter("second words");
    EXPECT_TRUE(s.view->recoverButton()->isEnabled());
    s.view->recoverButton()->click();
    s.view->recover();
    s.f.settle();
    EXPECT_EQ(s.recoveredMaterials(), (std::vector<std::string>{kitText, "second words"}));
    EXPECT_EQ(s.view->flow->step().value(), sm::RecoverDriveStep::done("scope-7"));
    EXPECT_EQ(s.listings(), 1u);
}

// Return runs the shown screen's default action, only while it is enabled,
// from the field or from another button: Recover on the form (not while the
// material is blank), Done on the done screen; the checking and failed
// screens have none.
TEST(RecoverDriveKeyView, ReturnRunsRecoverOnlyWhileEnabled) {
    struct Case {
        const char* name;
        std::string material;
        const char* focus;  // the part the key goes to
        std::vector<std::string> sent;
    };
    const std::vector<Case> cases = {
        {"nothing typed", "", "material", {}},
        {"spaces and line breaks", " \n \t\n", "material", {}},
        {"material, from the field", "  alpha beta gamma\n", "material", {"alpha beta gamma"}},
        {"material, from the scan button", kitText, "scan", {kitText}},
        {"material, from Back", kitText, "back", {kitText}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Screen s;
        s.f.scripted->scriptError("recover.scope", sm::DaemonProtocolError::daemonError("recovery_key_rejected"));
        s.enter(c.material);
        EXPECT_EQ(s.view->recoverButton()->isEnabled(), !c.sent.empty());
        QWidget* target = s.part(c.focus);
        target->setFocus();
        QTest::keyClick(target, Qt::Key_Return);
        s.f.settle();
        EXPECT_EQ(s.recoveredMaterials(), c.sent);
        // A modified Return is no default action.
        QTest::keyClick(target, Qt::Key_Return, Qt::ControlModifier);
        s.f.settle();
        EXPECT_EQ(s.recoveredMaterials(), c.sent);
    }

    // On the failed screen Return does nothing ("Try again" is no default).
    Screen failed;
    failed.f.scripted->scriptError("recover.scope", sm::DaemonError::daemonUnreachable());
    failed.enter(kitText);
    QTest::keyClick(failed.view->materialField(), Qt::Key_Enter, Qt::KeypadModifier);
    failed.f.settle();
    ASSERT_EQ(failed.view->flow->step().value().kind, sm::RecoverDriveStep::Case::failed);
    QTest::keyClick(failed.view->tryAgainButton(), Qt::Key_Return);
    failed.f.settle();
    EXPECT_EQ(failed.view->flow->step().value().kind, sm::RecoverDriveStep::Case::failed);
    EXPECT_EQ(failed.recoveredMaterials().size(), 1u);

    // While checking, neither.
    Screen checking;
    checking.enter(kitText);
    checking.startRecovery();
    QTest::keyClick(checking.view->backButton(), Qt::Key_Return);
    checking.f.main->runAll();
    EXPECT_EQ(checking.f.scripted->callCount("recover.scope"), 0u);
    checking.f.settle();
    EXPECT_EQ(checking.recoveredMaterials().size(), 1u);
    EXPECT_EQ(*checking.closes, 0);

    // On the done screen Return is Done: the refresh, then the close.
    Screen done;
    done.f.scripted->script("recover.scope", sm::RecoveryEnrollResult{"recovered", "scope-7", "provider"});
    done.f.scripted->script("repo.list", std::vector<sm::RepoStatus>{});
    done.f.scripted->script("repo.list", std::vector<sm::RepoStatus>{});
    done.enter(kitText);
    QTest::keyClick(done.view->materialField(), Qt::Key_Return);
    done.f.settle();
    ASSERT_EQ(done.view->flow->step().value().kind, sm::RecoverDriveStep::Case::done);
    QTest::keyClick(done.view->backButton(), Qt::Key_Return);
    done.f.settle();
    EXPECT_EQ(done.listings(), 2u);
    EXPECT_EQ(*done.closes, 1);
}

// By keyboard alone: each new screen takes the keyboard where the old one had
// it, so Return and Space go on working: type, Return (fails), Space on "Try
// again", type, Return (opens), Return on Done.
TEST(RecoverDriveKeyView, EachNewScreenTakesTheKeyboardSoKeysKeepWorking) {
    Screen s;
    s.f.scripted->scriptError("recover.scope", sm::DaemonProtocolError::daemonError("recovery_key_rejected"));
    s.f.scripted->script("recover.scope", sm::RecoveryEnrollResult{"recovered", "scope-7", "provider"});
    s.view->activateWindow();
    QApplication::setActiveWindow(s.view);
    s.view->materialField()->setFocus();
    const auto key = [&](Qt::Key pressed) {
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        QTest::keyClick(focused, pressed);
        s.f.settle();
    };
    QTest::keyClicks(QApplication::focusWidget(), "first words");
    s.f.settle();
    key(Qt::Key_Return);
    EXPECT_EQ(QApplication::focusWidget(), s.view->tryAgainButton());
    key(Qt::Key_Space);
    EXPECT_EQ(QApplication::focusWidget(), s.view->materialField());
    QTest::keyClicks(QApplication::focusWidget(), "second words");
    s.f.settle();
    key(Qt::Key_Return);
    EXPECT_EQ(s.recoveredMaterials(), (std::vector<std::string>{"first words", "second words"}));
    EXPECT_EQ(QApplication::focusWidget(), s.view->doneButton());
    key(Qt::Key_Return);
    EXPECT_EQ(*s.closes, 1);
}

// A recovery that opens the Drive stays on the done screen; the project list
// and the tiers are read again once then, and once more by Done before the
// view closes. The material is emptied after the attempt.
TEST(RecoverDriveKeyView, ASuccessfulRecoveryRefreshesTheStoreThenAndAgainOnDone) {
    Screen s;
    auto& worker = *s.f.scripted;
    worker.script("recover.scope", sm::RecoveryEnrollResult{"recovered", "scope-7", "provider"});
    worker.script("repo.list", std::vector<sm::RepoStatus>{project("a"), project("b")});
    worker.script("repo.settings", tier(sm::RepoSettings::EncryptionTier::ciphertext));
    worker.script("repo.settings", tier(sm::RepoSettings::EncryptionTier::plaintext));
    s.enter(std::string("\n  ") + kitText + "  \n");
    s.view->recoverButton()->click();
    s.f.settle();

    EXPECT_EQ(s.recoveredMaterials(), std::vector<std::string>{kitText});
    EXPECT_EQ(s.view->flow->step().value(), sm::RecoverDriveStep::done("scope-7"));
    EXPECT_TRUE(s.view->doneButton()->isVisible());
    EXPECT_EQ(*s.closes, 0);
    EXPECT_EQ(s.listings(), 1u);
    ASSERT_EQ(s.f.store->repos->size(), 2u);
    EXPECT_EQ(s.f.store->encryptionTiers->at("a"), sm::RepoSettings::EncryptionTier::ciphertext);
    EXPECT_EQ(s.f.store->encryptionTiers->at("b"), sm::RepoSettings::EncryptionTier::plaintext);
    EXPECT_EQ(s.view->flow->material().value(), "");
    EXPECT_EQ(s.fieldText(), "");
    // The scope identifier the step carries is not shown.
    for (QLabel* label : s.view->findChildren<QLabel*>()) {
        EXPECT_EQ(qt(label->text()).find("scope-7"), std::string::npos);
    }

    // Done: listed again (the worker now lists one project), then closed.
    worker.script("repo.list", std::vector<sm::RepoStatus>{project("a")});
    worker.script("repo.settings", tier(sm::RepoSettings::EncryptionTier::ciphertext));
    s.view->doneButton()->click();
    s.f.main->runAll();
    EXPECT_EQ(*s.closes, 0);  // not before the refresh has ended
    s.f.settle();
    EXPECT_EQ(s.listings(), 2u);
    EXPECT_EQ(s.f.store->repos->size(), 1u);
    EXPECT_EQ(s.f.store->encryptionTiers->size(), 1u);
    EXPECT_EQ(*s.closes, 1);
}

// A failed recovery refreshes nothing and shows the flow's message under
// the fixed title; "Try again" comes back to an empty field, with the
// notice set before still shown.
TEST(RecoverDriveKeyView, AFailedRecoveryRefreshesNothingAndTryAgainShowsAnEmptyForm) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"key rejected",
         std::make_exception_ptr(sm::DaemonProtocolError::daemonError("recovery_key_rejected")), rejected},
        {"device key present", std::make_exception_ptr(sm::DaemonProtocolError::daemonError("device_key_present")),
         "This Mac already has a device key for this Drive. Recovery won't replace it."},
        {"a worker text", std::make_exception_ptr(sm::DaemonProtocolError::daemonError("bad_request: no & scope")),
         "no & scope"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Screen s;
        s.f.scripted->scriptFailure("recover.scope", c.error);
        s.view->flow->note("Read the recovery code from the image. It stays on this Mac.");
        s.enter(kitText);
        s.view->recoverButton()->click();
        s.f.settle();
        EXPECT_EQ(s.listings(), 0u);
        EXPECT_EQ(s.f.scripted->callCount("repo.settings"), 0u);
        EXPECT_EQ(qt(s.part<QLabel>("failure")->text()), c.message);
        EXPECT_FALSE(s.view->materialField()->isVisible());

        s.view->tryAgainButton()->click();
        s.f.settle();
        EXPECT_EQ(s.view->flow->step().value(), sm::RecoverDriveStep::enter());
        EXPECT_TRUE(s.view->materialField()->isVisible());
        EXPECT_EQ(s.fieldText(), "");
        EXPECT_FALSE(s.view->recoverButton()->isEnabled());
        EXPECT_EQ(s.notice(), "Read the recovery code from the image. It stays on this Mac.");
        EXPECT_EQ(*s.closes, 0);
    }
}

// When the project list cannot be read after a recovery, the store
// reconnects instead, the tiers are still refreshed, and Done still closes.
TEST(RecoverDriveKeyView, AFailingListingReconnectsAndStillRefreshesTheTiersAndCloses) {
    Screen s;
    auto& worker = *s.f.scripted;
    s.f.store->repos.set({project("a")});
    worker.script("recover.scope", sm::RecoveryEnrollResult{"recovered", "scope-7", "provider"});
    worker.scriptError("repo.list", sm::DaemonError::daemonUnreachable());
    worker.script("sync.status", std::vector<sm::RepoStatus>{project("a")});
    worker.script("repo.settings", tier(sm::RepoSettings::EncryptionTier::ciphertext));
    s.enter(kitText);
    s.view->recover();
    s.f.settle();
    EXPECT_EQ(worker.callCount("repo.list"), 1u);
    EXPECT_EQ(worker.callCount("sync.status"), 1u);
    const std::size_t tierReads = worker.callCount("repo.settings");
    EXPECT_GE(tierReads, 1u);
    EXPECT_EQ(s.f.store->encryptionTiers->at("a"), sm::RepoSettings::EncryptionTier::ciphertext);

    // Done with the listing failing again: reconnect, tiers (these fail as
    // the worker is gone), close.
    s.view->finish();
    s.f.settle();
    EXPECT_EQ(worker.callCount("repo.list"), 2u);
    EXPECT_EQ(worker.callCount("sync.status"), 2u);
    EXPECT_GT(worker.callCount("repo.settings"), tierReads);
    EXPECT_EQ(*s.closes, 1);
}

// Back closes at every screen without cancelling anything: a recovery under
// way still ends and refreshes the store after the view is gone, and a Done
// started before the view went still closes.
TEST(RecoverDriveKeyView, BackClosesAtAnyStepAndStartedTasksRunToTheirEnd) {
    {
        Screen s;
        s.view->backButton()->click();
        EXPECT_EQ(*s.closes, 1);
    }
    Screen s;
    s.f.scripted->script("recover.scope", sm::RecoveryEnrollResult{"recovered", "scope-7", "provider"});
    s.f.scripted->script("repo.list", std::vector<sm::RepoStatus>{project("a")});
    s.f.scripted->script("repo.settings", tier(sm::RepoSettings::EncryptionTier::ciphertext));
    s.enter(kitText);
    s.startRecovery();
    s.view->backButton()->click();
    EXPECT_EQ(*s.closes, 1);
    delete std::exchange(s.view, nullptr);
    s.f.settle();
    EXPECT_EQ(s.f.scripted->callCount("recover.scope"), 1u);
    EXPECT_EQ(s.listings(), 1u);
    EXPECT_EQ(s.f.store->encryptionTiers->at("a"), sm::RepoSettings::EncryptionTier::ciphertext);

    Screen d;
    d.f.scripted->script("repo.list", std::vector<sm::RepoStatus>{});
    d.view->finish();
    delete std::exchange(d.view, nullptr);
    d.f.settle();
    EXPECT_EQ(d.listings(), 1u);
    EXPECT_EQ(*d.closes, 1);
}

// The image chosen through the open panel: a code fills the field, replacing
// what was typed; an image without a code, or one refused by the caps, says
// so and leaves the field alone; a file that is no image changes nothing.
TEST(RecoverDriveKeyView, ScanningAnImageFillsTheFieldOrSaysItHasNoCode) {
    TemporaryRoots roots("recover-drive-key-scan");
    const fs::path withCode = codeImage(roots.folder() / "kit.png", {kitText});
    // A code whose bytes are no text first, then the kit's.
    const fs::path twoCodes = codeImage(roots.folder() / "two.png", {std::string("\xff\xfe\x80 bytes", 9), kitText});
    const fs::path blank = codeImage(roots.folder() / "blank.png", {});
    const fs::path huge = roots.folder() / "huge.png";
    TemporaryRoots::write(huge, pngClaiming(30000, 30000));
    const fs::path heavy = roots.folder() / "heavy.png";
    TemporaryRoots::write(heavy, pngClaiming(64, 64));
    // Sparse: one byte over the cap without writing the bytes.
    fs::resize_file(heavy,
                    static_cast<std::uintmax_t>(orvel::orvel_menu_bar::RecoveryImageScan::maxImageFileBytes) + 1);
    const fs::path text = roots.folder() / "notes.png";
    TemporaryRoots::write(text, "just some words, no picture");

    const std::string readNotice = "Read the recovery code from the image. It stays on this Mac.";
    const std::string noCode = "That image has no recovery code.";
    struct Case {
        const char* name;
        std::optional<fs::path> chosen;  // none: the panel is cancelled
        std::string fieldAfter;
        std::optional<std::string> notice;
    };
    const std::vector<Case> cases = {
        {"a code", withCode, kitText, readNotice},
        {"a code without text before the kit's", twoCodes, kitText, readNotice},
        {"no code", blank, "typed words", noCode},
        {"a header beyond the pixel cap", huge, "typed words", noCode},
        {"a file beyond the byte cap", heavy, "typed words", noCode},
        {"not an image", text, "typed words", std::nullopt},
        {"cancelled", std::nullopt, "typed words", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Screen s;
        s.enter("typed words");
        s.f.desktop->setChosenImageFile(c.chosen ? std::optional<std::string>(c.chosen->string()) : std::nullopt);
        s.view->scanButton()->click();
        EXPECT_EQ(s.f.desktop->imageRequests(), std::vector<std::string>{"Scan"});
        // The image is read away from the main thread; the button waits.
        EXPECT_EQ(s.view->isScanning(), c.chosen.has_value());
        EXPECT_EQ(s.view->scanButton()->isEnabled(), !c.chosen.has_value());
        s.f.settle();
        EXPECT_FALSE(s.view->isScanning());
        EXPECT_TRUE(s.view->scanButton()->isEnabled());
        EXPECT_EQ(s.fieldText(), c.fieldAfter);
        EXPECT_EQ(s.view->flow->material().value(), c.fieldAfter);
        EXPECT_EQ(s.notice(), c.notice);
        EXPECT_TRUE(s.view->recoverButton()->isEnabled());
        EXPECT_TRUE(s.recoveredMaterials().empty());
        if (c.chosen == withCode) orvel::test_support::saveWidgetScreenshot(*s.view, "recover-drive-key-scanned");
    }
}

// A later failed scan changes only the notice; a read that ends after the
// view is gone or once a recovery started changes nothing.
TEST(RecoverDriveKeyView, AScanEndingLateOrAfterAFailedOneChangesOnlyWhatItShould) {
    TemporaryRoots roots("recover-drive-key-late");
    const fs::path withCode = codeImage(roots.folder() / "kit.png", {kitText});
    const fs::path blank = codeImage(roots.folder() / "blank.png", {});
    {
        Screen s;
        s.f.desktop->setChosenImageFile(withCode.string());
        s.view->scanImage();
        s.f.settle();
        s.f.desktop->setChosenImageFile(blank.string());
        s.view->scanImage();
        s.f.settle();
        EXPECT_EQ(s.fieldText(), kitText);
        EXPECT_EQ(s.notice(), "That image has no recovery code.");
    }
    {
        // A recovery started while the image was read took the typed text.
        Screen s;
        s.f.scripted->scriptError("recover.scope", sm::DaemonError::daemonUnreachable());
        s.enter("typed words");
        s.f.desktop->setChosenImageFile(withCode.string());
        s.view->scanImage();
        s.view->recover();
        s.f.settle();
        EXPECT_EQ(s.recoveredMaterials(), std::vector<std::string>{"typed words"});
        EXPECT_EQ(s.view->flow->material().value(), "");
        s.view->tryAgain();
        s.f.settle();
        EXPECT_EQ(s.fieldText(), "");
        EXPECT_EQ(s.notice(), std::nullopt);
    }
    {
        // The view closes while the open panel is up, or while the image is
        // read.
        Screen s;
        s.f.desktop->setChosenImageFile(withCode.string());
        s.f.desktop->setWhileChoosing([&] { delete std::exchange(s.view, nullptr); });
        QPointer<QPushButton> button = s.part<QPushButton>("scan");
        button->click();
        EXPECT_TRUE(button.isNull());
        s.f.settle();
        Screen t;
        t.f.desktop->setChosenImageFile(withCode.string());
        t.view->scanImage();
        delete std::exchange(t.view, nullptr);
        t.f.settle();
    }
}

// Neither the material, the code read from an image nor a worker's message
// that repeats them reaches a log line; the view does log what happened.
TEST(RecoverDriveKeyView, NoMaterialOrCodeInAnyLogLine) {
    TemporaryRoots roots("recover-drive-key-log");
    const std::string typed = "correct horse battery staple umbrella";
    const std::string scanned = std::string(kitText) + "-scanned";
    const fs::path withCode = codeImage(roots.folder() / "kit.png", {scanned});
    std::vector<std::string> qtMessages;
    static std::vector<std::string>* sink = nullptr;
    sink = &qtMessages;
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& message) { sink->push_back(message.toStdString()); });

    Screen s;
    s.f.scripted->scriptError("recover.scope", sm::DaemonProtocolError::daemonError("bad_request: " + typed));
    s.f.scripted->script("recover.scope", sm::RecoveryEnrollResult{"recovered", "scope-7", "provider"});
    s.f.scripted->script("repo.list", std::vector<sm::RepoStatus>{});
    s.enter(typed);
    s.view->recover();
    s.f.settle();
    s.view->tryAgain();
    s.f.desktop->setChosenImageFile(withCode.string());
    s.view->scanImage();
    s.f.settle();
    ASSERT_EQ(s.fieldText(), scanned);
    s.view->recover();
    s.f.settle();
    s.view->finish();
    s.f.settle();
    qInstallMessageHandler(previous);

    EXPECT_EQ(s.recoveredMaterials(), (std::vector<std::string>{typed, scanned}));
    EXPECT_GE(s.log->records().size(), 3u);
    for (const std::string& secret : {typed, scanned, std::string("sealed=AAAAbbbbCCCCdddd"), std::string("horse")}) {
        EXPECT_FALSE(s.logMentions(secret)) << secret;
        for (const std::string& line : qtMessages) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    for (const auto& record : s.log->records()) {
        EXPECT_EQ(record.subsystem, "com.vorne.orvel.app");
        EXPECT_EQ(record.message.find(drivePath), std::string::npos) << record.message;
    }
    EXPECT_TRUE(s.log->contains("recovered"));
    EXPECT_TRUE(s.log->contains("failed"));
}

// The running application shows this view in both places: as the
// dropdown's key-recovery panel (Back closes it there) and in the setup
// window's sheet; the drive-recovery control of the list shows nothing.
TEST(RecoverDriveKeyView, TheApplicationShowsItInTheDropdownAndTheSetupWindow) {
    orvel::orvel_menu_bar::OrvelMenuBarApp::reset();
    orvel::test_support::MenuBarAppFixture parts;
    StoreFixture f;
    f.scripted->holdUnscriptedCalls(false);
    auto environment = orvel::orvel_menu_bar::applicationDropdownEnvironment(parts.environment(), {});
    ASSERT_TRUE(environment.recoverDriveKey);
    ASSERT_TRUE(environment.recoverDrive);
    ASSERT_TRUE(environment.onboarding.recoverDrive);
    QWidget holder;
    for (const auto& make : {environment.recoverDrive, environment.onboarding.recoverDrive}) {
        QWidget* control = make(f.store, &holder);
        EXPECT_NE(dynamic_cast<orvel::orvel_menu_bar::RecoverDriveControl*>(control), nullptr);
        ASSERT_NE(control, nullptr);
        EXPECT_TRUE(control->isHidden()) << "a RecoverDriveControl, which shows nothing";
    }

    // A project listed: no onboarding sheet covers the dropdown.
    f.scripted->script("sync.status", std::vector<sm::RepoStatus>{project("a")});
    f.store->repos.set({project("a")});
    orvel::orvel_menu_bar::RepoListView dropdown(f.store, environment);
    dropdown.setFixedWidth(360);
    dropdown.show();
    f.store->overlay.set(SyncStore::Overlay::recoverDriveKey(drivePath));
    f.settle();
    auto* panel = dynamic_cast<RecoverDriveKeyView*>(dropdown.overlayPanel());
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->path, drivePath);
    orvel::test_support::saveWidgetScreenshot(dropdown, "recover-drive-key-dropdown");
    panel->backButton()->click();
    f.settle();
    EXPECT_FALSE(f.store->overlay->has_value());

    {
        orvel::orvel_menu_bar::OrvelMenuBarApp app(parts.environment());
        const auto setup = app.setupWindowEnvironment();
        ASSERT_TRUE(setup.panels.recoverDriveKey);
        int closed = 0;
        QWidget sheet;
        QWidget* made = setup.panels.recoverDriveKey(f.store, "/b", [&] { ++closed; }, &sheet);
        auto* view = dynamic_cast<RecoverDriveKeyView*>(made);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(view->path, "/b");
        EXPECT_EQ(view->parent(), &sheet);
        view->backButton()->click();
        EXPECT_EQ(closed, 1);
    }
    // A factory given by the application is kept.
    auto given = parts.environment();
    int made = 0;
    given.panels.setup.recoverDriveKey = [&](auto, auto, auto, QWidget*) -> QWidget* {
        ++made;
        return nullptr;
    };
    orvel::orvel_menu_bar::OrvelMenuBarApp app(std::move(given));
    app.setupWindowEnvironment().panels.recoverDriveKey(f.store, "/c", {}, nullptr);
    EXPECT_EQ(made, 1);
    orvel::orvel_menu_bar::OrvelMenuBarApp::reset();
}

// In the setup window's sheet (a dialog) Return stays the screen's default
// action: it neither closes the sheet nor presses another button; Back ends
// the window's recover path.
TEST(RecoverDriveKeyView, InTheSetupWindowsSheetReturnIsRecoverAndBackClosesTheSheet) {
    orvel::orvel_menu_bar::OrvelMenuBarApp::reset();
    orvel::test_support::SetupWindowFixture setup;
    auto env = setup.environment();
    orvel::orvel_menu_bar::installRecoverDriveKey(env.panels);
    auto window = setup.makeView(env);
    setup.settle();
    window->recoverPath = drivePath;
    window->fieldsChanged();
    setup.settle();
    const auto sheet = [&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return window->findChild<QDialog*>(QStringLiteral("recover-drive-key-sheet"));
    };
    ASSERT_NE(sheet(), nullptr);
    auto* view = sheet()->findChild<RecoverDriveKeyView*>();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->path, drivePath);
    EXPECT_EQ(view->store, setup.store.store);

    // Blank: Return from the scan button does nothing at all.
    QTest::keyClick(view->scanButton(), Qt::Key_Return);
    setup.settle();
    EXPECT_TRUE(setup.store.desktop->imageRequests().empty());
    EXPECT_TRUE(sheet()->isVisible());

    setup.store.scripted->scriptError("recover.scope",
                                      sm::DaemonProtocolError::daemonError("recovery_key_rejected"));
    view->materialField()->setText(QString::fromLatin1(kitText));
    setup.settle();
    QTest::keyClick(view->scanButton(), Qt::Key_Return);
    setup.settle();
    EXPECT_EQ(setup.store.scripted->callCount("recover.scope"), 1u);
    EXPECT_TRUE(setup.store.desktop->imageRequests().empty());
    EXPECT_EQ(sheet(), view->parentWidget());
    EXPECT_TRUE(view->tryAgainButton()->isVisible());
    // The panel pads itself; the sheet adds nothing around it.
    EXPECT_EQ(view->geometry(), sheet()->rect());
    orvel::test_support::saveWidgetScreenshot(*sheet(), "recover-drive-key-setup-sheet");

    view->backButton()->click();
    setup.settle();
    EXPECT_FALSE(window->recoverPath);
    EXPECT_EQ(sheet(), nullptr);
    orvel::orvel_menu_bar::OrvelMenuBarApp::reset();
}

}  // namespace recover_drive_key_view_tests
