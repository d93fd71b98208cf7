// The recovery key screen: nothing is copied, saved or continued before a
// kit exists, a typed key is prepared only on request, "Back" after a
// failure prepares a new key, and a copied kit leaves the clipboard a
// minute later unless something else was copied.

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>
#include <QToolButton>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/EncryptDriveView/EncryptDriveView.hpp"
#include "OrvelMenuBarTests/EncryptDriveView/EncryptDriveViewTesting.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "Platform/Workspace/FakePasteboard.hpp"

namespace encrypt_drive_view_tests {

using namespace std::chrono_literals;

// The key screen's edge cases: nothing to copy, save or continue
// with before a kit exists; a typed key needs "Use this key", which does
// nothing for blanks; "Back" after a failure prepares a new key.
TEST_F(EncryptDriveViewTest, CopySaveAndContinueWaitForAKitAndTypedKeysArePreparedOnRequest) {
    Panel p;
    p.prepare();
    p.child<QToolButton>("advanced")->click();
    p.settle();
    ASSERT_TRUE(p.shows("advancedContent"));
    p.button("typeOwn")->click();
    p.settle();
    EXPECT_TRUE(p.shows("customKey"));
    EXPECT_FALSE(p.shows("recoveryKeyText"));
    EXPECT_EQ(p.child<QLineEdit>("customKey")->text().toStdString(), "");
    EXPECT_FALSE(p.flow().kit().value());

    // Blanks: "Use this key" asks nothing of the worker.
    QTest::keyClicks(p.child<QLineEdit>("customKey"), QStringLiteral("   "));
    p.button("useKey")->click();
    p.settle();
    EXPECT_EQ(p.worker->recovery.calls(Scripted::prepareMethod).size(), 1u);

    // A typed key: the words can be typed, but nothing goes on without a kit.
    p.child<QLineEdit>("customKey")->clear();
    const std::string typed = "Correct Horse, battery staple";
    QTest::keyClicks(p.child<QLineEdit>("customKey"), QString::fromStdString(typed));
    p.settle();
    EXPECT_EQ(p.flow().recoveryPhrase().value(), typed);
    p.typeWords();
    EXPECT_TRUE(p.flow().confirmation().value().isComplete());
    for (const char* name : {"copyKit", "saveKit", "continue"}) EXPECT_FALSE(p.button(name)->isEnabled()) << name;
    p.button("copyKit")->click();
    p.button("saveKit")->click();
    p.pressKey(Qt::Key_Return);
    EXPECT_TRUE(p.pasteboard->contents().empty());
    EXPECT_TRUE(p.f.desktop->saveRequests().empty());
    EXPECT_TRUE(p.worker->recovery.calls(Scripted::provisionMethod).empty());

    p.worker->recovery.scriptPrepare({typed, "KIT typed", "scope-typed"});
    p.button("useKey")->click();
    p.settle();
    const auto prepares = p.worker->recovery.calls(Scripted::prepareMethod);
    ASSERT_EQ(prepares.size(), 2u);
    EXPECT_EQ(prepares[1], (Scripted::Call{Scripted::prepareMethod, p.home.folder.string(), typed,
                                           sm::RecoveryPhraseMode::exact}));
    EXPECT_FALSE(p.shows("customKey"));
    EXPECT_EQ(p.text("recoveryKeyText"), typed);
    EXPECT_TRUE(p.button("copyKit")->isEnabled());
    EXPECT_TRUE(p.button("saveKit")->isEnabled());
    EXPECT_FALSE(p.button("continue")->isEnabled());  // new words to type

    // A failure, then "Back": a completely new generated key.
    p.typeWords();
    p.worker->recovery.scriptProvisionFailure(
        std::make_exception_ptr(sm::DaemonProtocolError::daemonError("scope_busy")));
    p.button("continue")->click();
    p.settle();
    ASSERT_EQ(p.flow().step().value(), Step::failed("scope_busy"));
    p.worker->recovery.scriptPrepare({"Brand new generated words", "KIT new", "scope-new"});
    p.button("failedBack")->click();
    p.settle();
    const auto again = p.worker->recovery.calls(Scripted::prepareMethod);
    ASSERT_EQ(again.size(), 3u);
    EXPECT_NE(again[2].argument, typed);
    EXPECT_EQ(again[2].phraseMode, sm::RecoveryPhraseMode::canonical);
    EXPECT_EQ(p.text("recoveryKeyText"), "Brand new generated words");
    // Each scope prepared before was given back before the next one.
    EXPECT_EQ(p.worker->recovery.calls(Scripted::discardMethod),
              (std::vector<Scripted::Call>{
                  {Scripted::discardMethod, p.home.folder.string(), "scope-1", std::nullopt},
                  {Scripted::discardMethod, p.home.folder.string(), "scope-typed", std::nullopt}}));
}

// "Copy kit" on a clock moved by hand: the kit is cleared 60 seconds after
// the last copy, unless anything else was copied meanwhile.
TEST_F(EncryptDriveViewTest, CopiedKitIsClearedAMinuteLaterUnlessSomethingElseWasCopied) {
    const std::optional<std::string> kit(workerKit);
    {
        SCOPED_TRACE("left alone for 60 seconds: emptied");
        Panel p;
        p.prepare();
        p.button("copyKit")->click();
        ASSERT_EQ(p.pasteboard->contents(), (std::vector<orvel::platform::workspace::PasteboardItem>{
                                                {"text/plain", workerKit},
                                                {"org.nspasteboard.ConcealedType", ""},
                                                {"org.nspasteboard.TransientType", ""},
                                                {"x-kde-passwordManagerHint", "secret"},
                                            }));
        p.f.advance(59s);
        EXPECT_EQ(p.pasteboard->text(), kit);
        p.f.advance(1s);
        EXPECT_EQ(p.pasteboard->text(), std::nullopt);
    }
    {
        SCOPED_TRACE("copied twice: only the second copy's check clears");
        Panel p;
        p.prepare();
        p.button("copyKit")->click();
        p.f.advance(30s);
        p.button("copyKit")->click();
        p.f.advance(31s);
        EXPECT_EQ(p.pasteboard->text(), kit);
        p.f.advance(29s);
        EXPECT_EQ(p.pasteboard->text(), std::nullopt);
    }
    {
        SCOPED_TRACE("something else copied meanwhile: kept");
        Panel p;
        p.prepare();
        p.button("copyKit")->click();
        p.f.advance(10s);
        p.pasteboard->copyFromAnotherProgram({{"text/plain", "a link"}});
        p.f.advance(60s);
        EXPECT_EQ(p.pasteboard->text(), std::optional<std::string>("a link"));
    }
}

}  // namespace encrypt_drive_view_tests
