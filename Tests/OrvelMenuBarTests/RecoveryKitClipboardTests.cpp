#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/EncryptDriveView/RecoveryKitClipboard.hpp"
#include "OrvelSyncModel/BackgroundExecutor.hpp"
#include "OrvelSyncModel/MainExecutor.hpp"
#include "OrvelSyncModel/Recovery/EncryptDriveFlow.hpp"
#include "Platform/System/Scheduler.hpp"
#include "Platform/Workspace/FakePasteboard.hpp"
#include "Platform/Workspace/Qt/QtPasteboard.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/ScriptedRecoveryDaemonClient.hpp"

namespace recovery_kit_clipboard_tests {

using orvel::orvel_menu_bar::RecoveryKitClipboard;
using orvel::platform::system::ManualScheduler;
using orvel::platform::workspace::FakePasteboard;
using orvel::platform::workspace::Pasteboard;
using orvel::platform::workspace::PasteboardItem;
using orvel::platform::workspace::QtPasteboard;
namespace sm = orvel::sync_model;
using namespace std::chrono_literals;

constexpr const char* clipboardKit = "QBK1-recovery-kit-v1\nscope=clipboard-test\nsealed=AAAAbbbb";

// A flow that holds a prepared kit, the executors it runs on, and the
// clipboard under test: the in-memory one, or Qt's.
class KitOnTheClipboard {
public:
    explicit KitOnTheClipboard(bool overQt) {
        if (overQt) {
            pasteboard = std::make_shared<QtPasteboard>();
        } else {
            fake = std::make_shared<FakePasteboard>();
            pasteboard = fake;
        }
        flow = sm::EncryptDriveFlow::create(
            "/home/ada/Quillbank Drive", client, [] { return std::string("Generated phrase"); },
            [](std::int64_t) { return std::pair<std::int64_t, std::int64_t>(1, 2); }, main, calls);
        client->scriptPrepare({"able acid acorn actor adapt agent agree aisle alarm album", clipboardKit, "scope-1"});
        flow->begin();
        while (main->runAll() + calls->runAll() > 0) {
        }
    }

    // Another program copies text; on Qt, into the application's clipboard.
    void copyElsewhere(const std::string& text, bool reported) {
        if (fake) {
            fake->copyFromAnotherProgram({{"text/plain", text}}, reported);
            return;
        }
        auto* contents = new QMimeData;
        contents->setText(QString::fromStdString(text));
        QGuiApplication::clipboard()->setMimeData(contents, QClipboard::Clipboard);
    }

    // Moves the clock, then runs the main thread's tasks.
    void advance(std::chrono::nanoseconds by) {
        timer->advance(by);
        main->runAll();
        QApplication::processEvents();
    }

    std::shared_ptr<sm::ManualMainExecutor> main = std::make_shared<sm::ManualMainExecutor>();
    std::shared_ptr<sm::ManualExecutor> calls = std::make_shared<sm::ManualExecutor>();
    std::shared_ptr<ManualScheduler> timer = std::make_shared<ManualScheduler>();
    std::shared_ptr<orvel::test_support::ScriptedRecoveryDaemonClient> client =
        std::make_shared<orvel::test_support::ScriptedRecoveryDaemonClient>();
    std::shared_ptr<FakePasteboard> fake;
    std::shared_ptr<Pasteboard> pasteboard;
    std::shared_ptr<sm::EncryptDriveFlow> flow;
};

class RecoveryKitClipboardTest : public ::testing::Test {
protected:
    void SetUp() override { orvel::test_support::offscreenApplication(); }
};

// The kit is written as plain text with the two markers, empty, and KDE's
// secret hint, in this order; the flow's watch is armed with the change
// count after the write.
TEST_F(RecoveryKitClipboardTest, CopiesTheKitAsConcealedTransientSecretText) {
    KitOnTheClipboard world(false);
    const RecoveryKitClipboard clipboard(world.pasteboard, world.main, world.timer);
    EXPECT_EQ(clipboard.copy(world.flow), 1);
    EXPECT_EQ(world.fake->contents(), (std::vector<PasteboardItem>{
                                          {"text/plain", clipboardKit},
                                          {"org.nspasteboard.ConcealedType", ""},
                                          {"org.nspasteboard.TransientType", ""},
                                          {"x-kde-passwordManagerHint", "secret"},
                                      }));
    EXPECT_EQ(world.flow->clipboard().value(), (sm::RecoveryClipboardWatch{1, 1, true}));
    EXPECT_EQ(world.timer->pendingCount(), 1u);
}

// On a clock moved by hand, with either clipboard: the kit is cleared 60
// seconds after the last copy, on the main thread, only when nothing else
// was copied meanwhile. What another program copied is never wiped, also
// when the desktop did not report it (the change count then stands still
// and only ownership tells).
TEST_F(RecoveryKitClipboardTest, ClearsTheKitSixtySecondsLaterUnlessSomethingWasCopiedSince) {
    struct Case {
        const char* name;
        bool overQt;
        std::function<void(KitOnTheClipboard&, const RecoveryKitClipboard&)> meanwhile;
        std::chrono::nanoseconds settle;  // from the first copy
        std::optional<std::string> left;  // the clipboard's text at the end
    };
    const auto untouched = [](KitOnTheClipboard&, const RecoveryKitClipboard&) {};
    const auto copyAgain = [](KitOnTheClipboard& world, const RecoveryKitClipboard& clipboard) {
        world.advance(30s);
        clipboard.copy(world.flow);
        // The first copy's check finds a newer copy and leaves the kit.
        world.advance(30s);
        EXPECT_EQ(world.pasteboard->text(), clipboardKit);
    };
    const auto copyElsewhere = [](bool reported) {
        return [reported](KitOnTheClipboard& world, const RecoveryKitClipboard&) {
            world.advance(10s);
            world.copyElsewhere("meeting notes", reported);
        };
    };
    const std::vector<Case> cases{
        {"untouched", false, untouched, 60s, std::nullopt},
        {"untouched, Qt", true, untouched, 60s, std::nullopt},
        {"copied twice", false, copyAgain, 90s, std::nullopt},
        {"copied twice, Qt", true, copyAgain, 90s, std::nullopt},
        {"then other content", false, copyElsewhere(true), 60s, "meeting notes"},
        {"then other content, Qt", true, copyElsewhere(true), 60s, "meeting notes"},
        {"then other content the desktop kept quiet", false, copyElsewhere(false), 60s, "meeting notes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KitOnTheClipboard world(c.overQt);
        const RecoveryKitClipboard clipboard(world.pasteboard, world.main, world.timer);
        ASSERT_TRUE(clipboard.copy(world.flow));
        c.meanwhile(world, clipboard);
        // Just before the last check nothing has been cleared.
        world.advance(c.settle - world.timer->now() - 1ns);
        EXPECT_EQ(world.pasteboard->text(), c.left ? *c.left : std::string(clipboardKit));
        // The check is due: it runs on the main thread, not the timer's.
        world.timer->advance(1ns);
        EXPECT_EQ(world.pasteboard->text(), c.left ? *c.left : std::string(clipboardKit));
        world.main->runAll();
        QApplication::processEvents();
        EXPECT_EQ(world.pasteboard->text(), c.left);
        EXPECT_FALSE(world.flow->clipboard().value().armed);
        EXPECT_EQ(world.timer->pendingCount(), 0u);
    }
}

// The check holds the flow: closing the view (its flow let go) before the
// minute is up still clears the kit. Without a kit nothing is written.
TEST_F(RecoveryKitClipboardTest, TheClearOutlivesTheViewAndNoKitCopiesNothing) {
    KitOnTheClipboard world(false);
    const RecoveryKitClipboard clipboard(world.pasteboard, world.main, world.timer);
    clipboard.copy(world.flow);
    world.flow.reset();
    world.advance(60s);
    EXPECT_EQ(world.pasteboard->text(), std::nullopt);
    EXPECT_EQ(world.fake->ownClears(), 1);

    KitOnTheClipboard empty(false);
    empty.flow->useCustomPhrase("");
    ASSERT_FALSE(empty.flow->kit().value());
    const RecoveryKitClipboard none(empty.pasteboard, empty.main, empty.timer);
    EXPECT_EQ(none.copy(empty.flow), std::nullopt);
    EXPECT_EQ(empty.fake->ownWrites(), 0);
    EXPECT_EQ(empty.timer->pendingCount(), 0u);
}

}  // namespace recovery_kit_clipboard_tests
