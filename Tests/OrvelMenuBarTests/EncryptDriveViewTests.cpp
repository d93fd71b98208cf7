/*
 * Drives the encryption panel offscreen from step to step and checks its screens, its keyboard
 * handling, the files it writes and the calls it makes. A temporary home supplies a real Drive
 * folder, a scripted worker answers the flow and the store, and the Panel helper joins them to a
 * view with an in-memory clipboard and a recording desktop. An answer has to be scripted before
 * the press that asks for it. Work then waits until settle() runs it, so a test can stop between a
 * request and its answer by running the main queue alone. Results are read from the flow's step,
 * the store's overlay and the recorded calls.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OrvelDesign/OrvelType.hpp"
#include "OrvelMenuBar/EncryptDriveView/EncryptDriveView.hpp"
#include "OrvelMenuBar/EncryptDriveView/PasteBlockedTextField.hpp"
#include "OrvelMenuBar/RepoListView/ApplicationDropdown.hpp"
#include "OrvelMenuBar/RepoListView/RepoListView.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/Recovery/RecoveryPassphrase.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/Pdf/PdfDocument.hpp"
#include "Platform/Workspace/FakePasteboard.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/MenuBarAppFixture.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/ScriptedRecoveryDaemonClient.hpp"
#include "TestSupport/StoreFixture.hpp"

namespace encrypt_drive_view_tests {

namespace fs = std::filesystem;
namespace sm = orvel::sync_model;
using orvel::orvel_design::OrvelType;
using orvel::orvel_menu_bar::EncryptDriveView;
using orvel::orvel_menu_bar::EncryptDriveViewEnvironment;
using orvel::orvel_menu_bar::SyncStore;
using orvel::test_support::AccessibleElement;
using orvel::test_support::ScriptedRecoveryDaemonClient;
using orvel::test_support::StoreFixture;
using Scripted = ScriptedRecoveryDaemonClient;
using Step = sm::EncryptDriveStep;
using R = QAccessible::Role;
using namespace std::chrono_literals;

// Ten words, each of at least four letters. The log test skips secrets shorter than that, so a
// shorter word put in here would no longer be looked for.
constexpr const char* workerPhrase = "Able acid acorn actor adapt agent agree aisle alarm album";
// The log test also searches for the start of the sealed line, so a change to that line has to be
// made there too.
constexpr const char* workerKit = "QBK1-recovery-kit-v1\nscope=scope-1\nsealed=AAAAbbbbCCCCdddd";

// The worker of these tests: the recovery calls are scripted (and recorded)
// by a ScriptedRecoveryDaemonClient; the project list and the settings the
// store's refresh asks for are answered here, and recorded too.
class EncryptWorker final : public sm::DaemonClient {
public:
    // Without a list this answers empty, while listRepos() throws. It is not recorded, so it never
    // shows up in others().
    std::vector<sm::RepoStatus> currentRepos() override { return repos ? *repos : std::vector<sm::RepoStatus>{}; }
    sm::RepoSyncState pull(const std::string&) override { throw sm::DaemonError::unsupported(); }
    // The callback is dropped, so this worker never pushes a status: what the store learns comes
    // from the calls it makes itself. The token's cancel action does nothing.
    std::shared_ptr<sm::SubscriptionToken> subscribe(sm::StatusCallback) override {
        return std::make_shared<sm::SubscriptionToken>([] {});
    }
    // This and the two calls below pass straight on to the scripted client, which keeps their
    // order and arguments. They do not appear in others().
    sm::ProvisionResult provisionScope(const std::string& path, const std::string& phrase) override {
        return recovery.provisionScope(path, phrase);
    }
    sm::RecoveryPrepareResult prepareRecovery(const std::string& path, const std::string& phrase,
                                              sm::RecoveryPhraseMode mode) override {
        return recovery.prepareRecovery(path, phrase, mode);
    }
    void discardRecovery(const std::string& path, const std::string& scopeId) override {
        recovery.discardRecovery(path, scopeId);
    }
    std::vector<sm::RepoStatus> listRepos() override {
        // Recorded before the throw, so a request that fails still counts: the refresh test finds
        // "repo.list" first even when the list is unreadable.
        note("repo.list");
        if (!repos) throw sm::DaemonError::daemonUnreachable();
        return *repos;
    }
    sm::RepoSettings settings(const std::string& repoID) override {
        // The ID is part of the record, which lets a test see whose tier was read: the refresh
        // test expects "repo.settings drive-1".
        note("repo.settings " + repoID);
        sm::RepoSettings settings;
        // Every project is answered as encrypted, whatever its ID. The refresh test looks for this
        // tier in the store.
        settings.encryptionTier = sm::RepoSettings::EncryptionTier::ciphertext;
        return settings;
    }

    // Returns a copy made under the lock, so the caller can walk it while further calls are
    // recorded.
    std::vector<std::string> others() const {
        std::lock_guard lock(mutex_);
        return others_;
    }

    Scripted recovery;
    // What the project list answers (none: the worker is unreachable).
    std::optional<std::vector<sm::RepoStatus>> repos;

private:
    void note(std::string call) {
        std::lock_guard lock(mutex_);
        others_.push_back(std::move(call));
    }
    // Mutable because others() is const and still has to lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> others_;
};

// The one project of the store. Its ID is repeated in the expected settings calls and as the key
// of the encryption tiers, so the three have to stay equal.
sm::RepoStatus drive(const std::string& path) {
    sm::RepoStatus repo;
    repo.repoID = "drive-1";
    repo.name = "Quillbank Drive";
    repo.localPath = path;
    return repo;
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty string and no error, so a
// missing file shows up as a failed comparison in the caller.
std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A temporary home holding the Drive folder (a file and a hidden file in it).
class Home {
public:
    Home() {
        // An array and not a pointer to a literal, because mkdtemp writes the name it chose over
        // the X's.
        char pattern[] = "/tmp/encrypt-drive-view-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary folder");
        root = pattern;
        home = root / "home";
        folder = home / "Quillbank Drive";
        fs::create_directories(folder);
        // Just these two entries: the clearing tests count two items in the trash, and the hidden
        // one proves that dot files are not passed over.
        std::ofstream(folder / "notes.txt") << "notes";
        std::ofstream(folder / ".hidden") << "hidden";
    }
    ~Home() {
        std::error_code ignored;
        // The overload with an error code does not throw for a file system error, which would end
        // the program if it left a destructor. Kits saved under root go away with it.
        fs::remove_all(root, ignored);
    }
    void writeCredentials(const std::string& text) const {
        // The account is looked for at this place below the home, so the file has an effect just
        // for a view whose home is this one. It has to be written before the kit is saved.
        const fs::path file = home / "Library/Application Support/Quillbank/coordinator.env";
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    // Nested: folder lies in home and home in root. A kit can thus be saved outside the Drive
    // folder, or outside the home, and still be removed at the end.
    fs::path root, home, folder;
};

// The view over a store of hand-stepped parts, with the clipboard in memory,
// a recording desktop and a capturing log, alone at the dropdown's width.
class Panel {
public:
    // The owner is handed to the view as the folder's expected owner. By default it is the user
    // running the tests, who made the folder; another number makes the folder look foreign without
    // a second account.
    explicit Panel(uid_t owner = ::geteuid()) {
        orvel::test_support::offscreenApplication();
        worker->repos = std::vector<sm::RepoStatus>{drive(home.folder.string())};
        // The store is told that the panel is open, as the dropdown would see it. Tests read this
        // overlay to learn whether a key or button closed the panel.
        f.store->overlay.set(SyncStore::Overlay::encryptDrive(home.folder.string(), std::nullopt));
        view = new EncryptDriveView(f.store, home.folder.string(), std::nullopt, environment(owner));
        view->setFixedWidth(360);
        view->show();
        settle();
    }
    // The view goes first and the queue is run once more while the worker, the store and the
    // folder still exist, so what the view asks for on leaving reaches them. Deleting is harmless
    // when a test or a dropdown already removed the view, because the pointer is then null.
    ~Panel() { delete view.data(); settle(); }
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    // Also used by the tests that let a dropdown make the view, so both kinds share the same
    // clipboard, desktop and log and the test can read them afterwards.
    EncryptDriveViewEnvironment environment(uid_t owner) const {
        EncryptDriveViewEnvironment environment;
        environment.pasteboard = pasteboard;
        environment.desktop = f.desktop;
        environment.home = home.home;
        // Each call makes a new source from the same seed, so the draws of a view repeat from run
        // to run.
        environment.random = std::make_shared<orvel::platform::crypto::SeededRandomSource>(30);
        environment.log = log;
        environment.folderOwner = owner;
        return environment;
    }

    void settle() {
        // Delivering Qt's events can queue new work in the fixture, and one pass would leave that
        // waiting; hence a second pass after the events.
        f.settle();
        QApplication::processEvents();
        f.settle();
    }

    template <class T = QWidget>
    T* child(const char* name) const {
        // Matches the type as well as the object name, so a label asked for as a button counts as
        // missing. Hidden widgets are found too, which is why a caller asks shows() when
        // visibility matters. A miss marks the test failed and returns null.
        T* found = view->findChild<T*>(QString::fromLatin1(name));
        if (found == nullptr) ADD_FAILURE() << "no child " << name;
        return found;
    }
    QPushButton* button(const char* name) const { return child<QPushButton>(name); }
    // Asks whether the widget would be visible if the view were, so a hidden popup around the view
    // does not change the answer.
    bool shows(const char* name) const { return child(name)->isVisibleTo(view); }
    std::string text(const char* name) const { return child<QLabel>(name)->text().toStdString(); }
    const sm::EncryptDriveFlow& flow() const { return *view->flow; }

    // The worker prepares the scripted phrase and kit.
    void prepare(const std::string& scope = "scope-1") {
        // Starts from the intro, where "turnOn" can be pressed. The phrase and kit are the same in
        // each call, and the scope is what tells one preparation from another.
        worker->recovery.scriptPrepare({workerPhrase, std::string(workerKit), scope});
        button("turnOn")->click();
        settle();
        // A fatal assertion leaves this function and not the test that called it, so the caller
        // goes on after a mismatch.
        ASSERT_EQ(flow().step().value(), Step::recoveryKey());
    }
    // The two asked words typed letter by letter into their fields.
    void typeWords() {
        const auto& confirmation = flow().confirmation().value();
        // Positions count from 1 and the list from 0: for position 3 of the worker's phrase this
        // takes words[2], "acorn". Both words are copied before the typing, which updates the
        // confirmation they come from.
        const std::string first = confirmation.words[static_cast<std::size_t>(confirmation.firstIndex - 1)];
        const std::string second = confirmation.words[static_cast<std::size_t>(confirmation.secondIndex - 1)];
        // Sent as key presses and not set as text, so the fields take the words the way a user
        // enters them. The words come from the flow, so this also works after a key of the user's
        // own was typed.
        QTest::keyClicks(child<QLineEdit>("firstWord"), QString::fromStdString(first));
        QTest::keyClicks(child<QLineEdit>("secondWord"), QString::fromStdString(second));
        settle();
    }
    void pressKey(Qt::Key key, QWidget* target = nullptr) {
        // Without a target the key goes to the view itself and not to the widget that has the
        // keyboard. The queue is run afterwards, so the caller sees the result of the key.
        QTest::keyClick(target ? target : view.data(), key);
        settle();
    }

    // Declared first and so destroyed last: the folder outlives the store and the worker that
    // refer to it.
    Home home;
    std::shared_ptr<EncryptWorker> worker = std::make_shared<EncryptWorker>();
    // Needs the worker declared above, since members are made in the order of their declaration.
    // With manual calls, work waits until the test runs it.
    StoreFixture f{StoreFixture::Calls::manual, worker};
    std::shared_ptr<orvel::platform::workspace::FakePasteboard> pasteboard =
        std::make_shared<orvel::platform::workspace::FakePasteboard>();
    std::shared_ptr<orvel::platform::log::CapturingSink> log = std::make_shared<orvel::platform::log::CapturingSink>();
    // Becomes null when the view is deleted by anyone, whether the test, a dropdown or the
    // destructor. Tests use that to see that the panel is gone, and also to point the helpers at a
    // view made by a dropdown.
    QPointer<EncryptDriveView> view;
};

class EncryptDriveViewTest : public ::testing::Test {
protected:
    // Qt needs its application object before the first widget. Panel asks for it again, but a test
    // that makes its widgets without a Panel depends on this call.
    void SetUp() override { orvel::test_support::offscreenApplication(); }
};

// Every step's screen: its elements as assistive technology walks them (texts
// byte for byte, spoken names), which controls are enabled, the text styles,
// and a screenshot of each.
TEST_F(EncryptDriveViewTest, EachStepShowsItsScreenWithItsTextsSpokenNamesAndStyles) {
    const std::string saveIt = "Save a recovery kit. " + sm::Brand::productName() + " does not keep a copy.";
    const AccessibleElement back{R::Button, "Back to repo list"};
    struct Case {
        const char* name;
        std::function<void(Panel&)> arrange;
        const char* screen;
        std::vector<AccessibleElement> elements;  // of the screen, below the header
        // Names of push buttons with the state expected for them. "advanced" cannot be listed,
        // because it is a tool button and the lookup would not find it.
        std::vector<std::pair<const char*, bool>> enabled;
    };
    // The two forms share their beginning, the kit buttons, the word fields and the last button.
    // They differ in how the key appears and in whether Advanced is open.
    const auto keyScreen = [&](bool typing) {
        std::vector<AccessibleElement> elements = {
            {R::StaticText, "Recovery key"},
            {R::StaticText, "Keep this key. It will be required for recovery. Recovery isn't available on this Mac yet."},
            {R::StaticText, saveIt},
            {R::StaticText,
             "The words alone are not a recovery kit. Keep the kit with the key. Recovery isn't available on this "
             "Mac yet."},
        };
        if (typing) {
            elements.push_back({R::EditableText, "Recovery key"});
            elements.push_back({R::Button, "Use this recovery key"});
        } else {
            elements.push_back({R::StaticText, "Recovery key"});
        }
        elements.push_back({R::Button, "Copy recovery kit"});
        elements.push_back({R::Button, "Save recovery kit as a PDF"});
        elements.push_back({R::StaticText, "Enter word 1 and word 2."});
        elements.push_back({R::EditableText, "Word 1"});
        elements.push_back({R::EditableText, "Word 2"});
        // A disclosure: a button, open or folded.
        elements.push_back({R::Button, "Advanced"});
        if (typing) {
            // The unnamed group is the opened content itself; the walk names a container before
            // the elements inside it.
            elements.push_back({R::Grouping, ""});
            elements.push_back(
                {R::StaticText,
                 "A key you type is sealed with the same protection. It needs a capital letter, a lowercase letter, "
                 "and a space or symbol, and at least 12 characters."});
            elements.push_back({R::Button, "Type my own recovery key"});
        }
        elements.push_back({R::Button, "Continue after confirming the recovery key"});
        return elements;
    };
    const std::vector<Case> cases = {
        {"encrypt-drive-intro",
         [](Panel&) {},
         "intro",
         {{R::StaticText, "Encrypt this Drive"},
          {R::StaticText,
           "Encrypt this Drive \u00b7 end-to-end. The server stores only ciphertext \u2014 no one but your Macs can "
           "read your files."},
          {R::StaticText,
           "A Drive encrypted before this version has no sealed recovery copy. This Mac can\u2019t make a kit for "
           "it, and a recovery key can\u2019t open it."},
          {R::Button, "Turn on encryption for this Drive"}},
         {{"turnOn", true}}},
        {"encrypt-drive-provisioning",
         [](Panel& p) {
             // No answer is scripted, and none is needed: the row ends while the request is still
             // waiting.
             p.button("turnOn")->click();
             // The preparation is asked for, not answered.
             p.f.main->runAll();
             QApplication::processEvents();
             p.f.main->runAll();
         },
         "provisioning",
         {},
         {}},
        {"encrypt-drive-recovery-key", [](Panel& p) { p.prepare(); }, "recoveryKey", keyScreen(false),
         {{"copyKit", true}, {"saveKit", true}, {"continue", false}}},
        {"encrypt-drive-recovery-key-custom",
         [](Panel& p) {
             // Begins with a prepared kit to show that choosing to type a key takes it away again:
             // copy and save are enabled in the row above and disabled in this one.
             p.prepare();
             p.child<QToolButton>("advanced")->click();
             p.button("typeOwn")->click();
             p.settle();
         },
         "recoveryKey", keyScreen(true),
         {{"copyKit", false}, {"saveKit", false}, {"continue", false}, {"useKey", true}}},
        {"encrypt-drive-start-fresh",
         [](Panel& p) {
             p.worker->recovery.scriptPrepareFailure(std::make_exception_ptr(sm::DaemonProtocolError::repoNotEmpty()));
             p.button("turnOn")->click();
             p.settle();
         },
         "startFresh",
         {{R::StaticText, "Start fresh to encrypt"},
          {R::StaticText,
           "Encrypting starts this Drive fresh \u2014 files currently in it will be cleared (they\u2019re not lost "
           "from other Macs if already synced). Continue?"},
          {R::Button, "Clear this Drive folder and encrypt it"},
          {R::Button, "Cancel"}},
         {{"clearAndEncrypt", true}, {"cancel", true}}},
        {"encrypt-drive-done",
         [](Panel& p) {
             // The whole way to the end: the scope given back by the provisioning is the one
             // prepare() used by default, "scope-1".
             p.prepare();
             p.typeWords();
             p.worker->recovery.scriptProvision({"ok", "scope-1"});
             p.button("continue")->click();
             p.settle();
         },
         "done",
         {{R::StaticText, "Your Drive is encrypted"},
          {R::StaticText,
           "This Mac unlocks automatically via Keychain. The macOS Keychain \u201cAlways Allow\u201d prompt may "
           "appear once."},
          {R::Button, "Done"}},
         {{"doneButton", true}}},
        {"encrypt-drive-failed",
         [](Panel& p) {
             p.worker->recovery.scriptPrepareFailure(
                 std::make_exception_ptr(sm::DaemonProtocolError::daemonError("recovery_passphrase_weak")));
             p.button("turnOn")->click();
             p.settle();
         },
         "failed",
         {{R::StaticText, "Encryption didn\u2019t finish"},
          {R::StaticText, "Choose a longer recovery key. This one is too easy to guess."},
          {R::Button, "Back"}},
         {{"failedBack", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Panel for each row, so neither a step nor a recorded call carries over to the next
        // one.
        Panel p;
        // Fixed word positions keep the table's prompt and labels.
        c.arrange(p);
        QWidget* screen = p.child(c.screen);
        // Stops the test here on the wrong screen, since the comparisons below would then describe
        // another step.
        ASSERT_EQ(p.view->shownScreen(), screen);
        for (const char* other : {"intro", "provisioning", "recoveryKey", "startFresh", "done", "failed"}) {
            EXPECT_EQ(p.shows(other), std::string(other) == c.screen) << other;
        }
        // The whole panel: the header's one control, then the screen.
        std::vector<AccessibleElement> expected = {back};
        if (std::string(c.screen) == "provisioning") {
            // One element combining the indicator and its text.
            expected.push_back({R::StaticText, "Encrypting Drive"});
        } else {
            expected.push_back({R::Grouping, ""});
            expected.insert(expected.end(), c.elements.begin(), c.elements.end());
        }
        std::vector<AccessibleElement> shown = orvel::test_support::accessibleElements(*p.view);
        // Needed just for this screen, as no other one speaks of word positions.
        if (std::string(c.screen) == "recoveryKey") {
            // The word positions are drawn at random: name them 1 and 2 here.
            const auto& confirmation = p.flow().confirmation().value();
            for (auto& element : shown) {
                if (element.name == confirmation.prompt()) {
                    element.name = "Enter word 1 and word 2.";
                } else if (element.name == EncryptDriveView::wordLabel(confirmation.firstIndex)) {
                    element.name = "Word 1";
                } else if (element.name == EncryptDriveView::wordLabel(confirmation.secondIndex)) {
                    element.name = "Word 2";
                }
            }
        }
        EXPECT_EQ(shown, expected);
        for (const auto& [name, enabled] : c.enabled) EXPECT_EQ(p.button(name)->isEnabled(), enabled) << name;
        EXPECT_EQ(p.button("back")->text().toStdString(), "Back");
        // The comparisons above do not stop the test, so the picture is saved even when a text
        // differs and can be used to see why.
        orvel::test_support::saveWidgetScreenshot(*p.view, c.name);
    }
}

TEST_F(EncryptDriveViewTest, TextsUseTheDesignsStyles) {
    Panel p;
    p.prepare();
    const auto fontOf = [&](const char* name) { return p.child(name)->font(); };
    // The title is a composed widget with a symbol and a label inside, so the font is read from
    // the inner label and not from keyTitle itself.
    EXPECT_EQ(p.child("keyTitle")->findChild<QLabel*>(QStringLiteral("title"))->font(), OrvelType::headline());
    EXPECT_EQ(fontOf("keepKeyText"), OrvelType::caption());
    EXPECT_EQ(fontOf("saveItText"), OrvelType::caption());
    EXPECT_EQ(fontOf("recoveryKeyText"), OrvelType::monoBody());
    EXPECT_EQ(fontOf("customKey"), OrvelType::monoBody());
    EXPECT_EQ(fontOf("prompt"), OrvelType::body());
    EXPECT_EQ(fontOf("firstWord").family(), OrvelType::monoBody().family());
    EXPECT_EQ(p.child("keyTitle")->findChild<QLabel*>(QStringLiteral("symbol"))->property("symbol").toString(),
              QStringLiteral("key"));
    EXPECT_EQ(p.text("recoveryKeyText"), workerPhrase);
    // The flags are a bit set; the test asks for this one bit and lets others be set beside it.
    EXPECT_TRUE(p.child<QLabel>("recoveryKeyText")->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(p.child<QLineEdit>("customKey")->placeholderText().toStdString(), "Recovery key");
    EXPECT_EQ(p.button("saveKit")->text().toStdString(), "Save recovery kit (PDF)");
    EXPECT_EQ(p.child<QToolButton>("advanced")->text().toStdString(), "Advanced");
    // Folded at first. The text of the button inside is still read below, as the lookup does not
    // need it to be visible.
    EXPECT_FALSE(p.shows("advancedContent"));
    EXPECT_EQ(p.button("typeOwn")->text().toStdString(), "I\u2019ll type my own");
}

// "Advanced" is a disclosure for assistive technologies: one button, folded
// at first, whose press opens and then folds what it holds.
TEST_F(EncryptDriveViewTest, AdvancedIsADisclosureThatOpensAndFolds) {
    Panel p;
    p.prepare();
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(p.child("advanced"));
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->role(), R::Button);
    EXPECT_EQ(element->text(QAccessible::Name).toStdString(), "Advanced");
    EXPECT_EQ(element->childCount(), 0);
    ASSERT_NE(element->actionInterface(), nullptr);
    // The same interface is asked again after each press, so the states read are the current ones
    // and not those of the first query.
    for (const bool open : {true, false}) {
        SCOPED_TRACE(open ? "opened" : "folded again");
        EXPECT_TRUE(element->state().expandable);
        EXPECT_EQ(element->state().expanded, !open);
        element->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        p.settle();
        EXPECT_EQ(element->state().expanded, open);
        EXPECT_EQ(p.shows("advancedContent"), open);
        // The button inside has to follow its container, or it could be reached while the
        // disclosure is folded.
        EXPECT_EQ(p.shows("typeOwn"), open);
    }
}

// Return presses each screen's default button while it is enabled, from the
// panel or from a field that passes it on; Escape is the start-fresh
// screen's Cancel and nothing elsewhere.
TEST_F(EncryptDriveViewTest, ReturnRunsTheDefaultOnlyWhileEnabledAndEscapeCancelsStartFresh) {
    {
        SCOPED_TRACE("intro: Turn on encryption");
        Panel p;
        p.worker->recovery.scriptPrepare({workerPhrase, std::string(workerKit), "scope-1"});
        // Nothing is to be cancelled on this screen: the step stays and the overlay still holds
        // the panel.
        p.pressKey(Qt::Key_Escape);
        EXPECT_EQ(p.flow().step().value(), Step::intro());
        EXPECT_TRUE(p.f.store->overlay.value().has_value());
        p.pressKey(Qt::Key_Return);
        EXPECT_EQ(p.worker->recovery.calls(Scripted::prepareMethod).size(), 1u);
        ASSERT_EQ(p.flow().step().value(), Step::recoveryKey());

        SCOPED_TRACE("recovery key: Continue, only once both words are typed");
        // Scripted before the keys that must do nothing, so a provisioning started too early would
        // be answered and recorded instead of failing for want of an answer.
        p.worker->recovery.scriptProvision({"ok", "scope-1"});
        p.pressKey(Qt::Key_Return);
        // The keypad's Enter counts like Return, and here it comes from a field, which has to pass
        // it on. With both words still missing, neither key may start anything.
        p.pressKey(Qt::Key_Enter, p.child("firstWord"));
        EXPECT_TRUE(p.worker->recovery.calls(Scripted::provisionMethod).empty());
        p.typeWords();
        ASSERT_TRUE(p.button("continue")->isEnabled());
        // A modified Return is no default action.
        QTest::keyClick(p.child("secondWord"), Qt::Key_Return, Qt::ShiftModifier);
        p.settle();
        EXPECT_TRUE(p.worker->recovery.calls(Scripted::provisionMethod).empty());
        p.pressKey(Qt::Key_Return, p.child("secondWord"));
        EXPECT_EQ(p.worker->recovery.calls(Scripted::provisionMethod).size(), 1u);
        ASSERT_EQ(p.flow().step().value(), Step::done("scope-1"));

        SCOPED_TRACE("done: Done closes the panel");
        p.pressKey(Qt::Key_Return);
        EXPECT_FALSE(p.f.store->overlay.value().has_value());
    }
    {
        SCOPED_TRACE("provisioning and failed: Return does nothing");
        Panel p;
        p.worker->recovery.scriptPrepareFailure(
            std::make_exception_ptr(sm::DaemonProtocolError::daemonError("no worker today")));
        p.button("turnOn")->click();
        // Runs the request but not its answer, so the next key meets the panel while it is still
        // working.
        p.f.main->runAll();
        QApplication::processEvents();
        ASSERT_EQ(p.flow().step().value(), Step::provisioning());
        p.pressKey(Qt::Key_Return);  // settles: the preparation fails
        // Still the one request of the button: Return during the work did not ask for a second
        // preparation.
        EXPECT_EQ(p.worker->recovery.calls(Scripted::prepareMethod).size(), 1u);
        ASSERT_EQ(p.flow().step().value().kind, Step::Case::failed);
        // Back would prepare a new key, so a count that stays at one shows that Return did not
        // press it.
        p.pressKey(Qt::Key_Return);
        EXPECT_EQ(p.worker->recovery.calls(Scripted::prepareMethod).size(), 1u);
        EXPECT_TRUE(p.f.store->overlay.value().has_value());
    }
    for (const bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "start fresh: Escape cancels" : "start fresh: Return clears and encrypts");
        Panel p;
        p.worker->recovery.scriptPrepareFailure(std::make_exception_ptr(sm::DaemonProtocolError::repoNotEmpty()));
        p.button("turnOn")->click();
        p.settle();
        ASSERT_EQ(p.flow().step().value(), Step::repoNotEmpty());
        // Scripted for both passes, but used by Return alone; Escape closes the panel without
        // asking again.
        p.worker->recovery.scriptPrepare({workerPhrase, std::string(workerKit), "scope-2"});
        p.pressKey(escape ? Qt::Key_Escape : Qt::Key_Return);
        // Return keeps the panel open, fills the trash and makes a second preparation. Escape
        // closes it, leaves the trash empty and the count at one.
        EXPECT_EQ(p.f.store->overlay.value().has_value(), !escape);
        EXPECT_EQ(p.f.desktop->trashed().empty(), escape);
        EXPECT_EQ(p.worker->recovery.calls(Scripted::prepareMethod).size(), escape ? 1u : 2u);
    }
}

// The Part's edge cases of the key screen: nothing to copy, save or continue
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
    // The kit prepared for the generated phrase no longer counts once a key is to be typed, so
    // copying or saving cannot hand out a kit that belongs to another phrase.
    EXPECT_FALSE(p.flow().kit().value());

    // Blanks: "Use this key" asks nothing of the worker.
    QTest::keyClicks(p.child<QLineEdit>("customKey"), QStringLiteral("   "));
    p.button("useKey")->click();
    p.settle();
    // The one call is that of prepare(); pressing with blanks added none.
    EXPECT_EQ(p.worker->recovery.calls(Scripted::prepareMethod).size(), 1u);

    // A typed key: the words can be typed, but nothing goes on without a kit.
    p.child<QLineEdit>("customKey")->clear();
    const std::string typed = "Correct Horse, battery staple";
    QTest::keyClicks(p.child<QLineEdit>("customKey"), QString::fromStdString(typed));
    p.settle();
    // The phrase follows the field as it is typed, before any press. That is what lets typeWords()
    // take its two words from the typed key.
    EXPECT_EQ(p.flow().recoveryPhrase().value(), typed);
    p.typeWords();
    EXPECT_TRUE(p.flow().confirmation().value().isComplete());
    // The confirmation is complete, so the missing kit is the one thing that still holds these
    // buttons back.
    for (const char* name : {"copyKit", "saveKit", "continue"}) EXPECT_FALSE(p.button(name)->isEnabled()) << name;
    // A press on a disabled button does nothing in Qt. Together with Return below, this tries each
    // way to get past the missing kit.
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
    // The typed key goes out unchanged, with its capitals and comma, and in the exact mode, unlike
    // the canonical mode of a generated phrase.
    EXPECT_EQ(prepares[1], (Scripted::Call{Scripted::prepareMethod, p.home.folder.string(), typed,
                                           sm::RecoveryPhraseMode::exact}));
    EXPECT_FALSE(p.shows("customKey"));
    EXPECT_EQ(p.text("recoveryKeyText"), typed);
    EXPECT_TRUE(p.button("copyKit")->isEnabled());
    EXPECT_TRUE(p.button("saveKit")->isEnabled());
    EXPECT_FALSE(p.button("continue")->isEnabled());  // new words to type

    // A failure, then "Back": a completely new generated key.
    p.typeWords();
    // An error other than the refusal of a full folder leads to the failed screen, with the
    // worker's own code as the message.
    p.worker->recovery.scriptProvisionFailure(
        std::make_exception_ptr(sm::DaemonProtocolError::daemonError("scope_busy")));
    p.button("continue")->click();
    p.settle();
    ASSERT_EQ(p.flow().step().value(), Step::failed("scope_busy"));
    // Has to be in place before "Back" is pressed, because that press asks for the new preparation
    // at once.
    p.worker->recovery.scriptPrepare({"Brand new generated words", "KIT new", "scope-new"});
    p.button("failedBack")->click();
    p.settle();
    const auto again = p.worker->recovery.calls(Scripted::prepareMethod);
    ASSERT_EQ(again.size(), 3u);
    // The key typed earlier must not come back: the request after the failure is for a generated
    // phrase.
    EXPECT_NE(again[2].argument, typed);
    EXPECT_EQ(again[2].phraseMode, sm::RecoveryPhraseMode::canonical);
    EXPECT_EQ(p.text("recoveryKeyText"), "Brand new generated words");
    // Each scope prepared before was given back before the next one.
    EXPECT_EQ(p.worker->recovery.calls(Scripted::discardMethod),
              (std::vector<Scripted::Call>{
                  {Scripted::discardMethod, p.home.folder.string(), "scope-1", std::nullopt},
                  {Scripted::discardMethod, p.home.folder.string(), "scope-typed", std::nullopt}}));
}

// The prepared recovery survives the popup hiding: only the dropdown leaving
// the panel gives it back, and never while provisioning runs or once done.
TEST_F(EncryptDriveViewTest, LeavingThePanelGivesThePreparedRecoveryBackHidingThePopupDoesNot) {
    struct Case {
        const char* name;
        std::function<void(Panel&)> arrange;
        bool discarded;
    };
    const std::vector<Case> cases = {
        {"recovery key shown", [](Panel& p) { p.prepare(); }, true},
        {"provisioning",
         [](Panel& p) {
             p.prepare();
             p.typeWords();
             p.worker->recovery.scriptProvision({"ok", "scope-1"});
             p.button("continue")->click();
             // Runs the main queue alone, so the provisioning has started but is not answered when
             // the step is checked.
             p.f.main->runAll();
             ASSERT_EQ(p.flow().step().value(), Step::provisioning());
         },
         false},
        {"done",
         [](Panel& p) {
             p.prepare();
             p.typeWords();
             p.worker->recovery.scriptProvision({"ok", "scope-1"});
             p.button("continue")->click();
             p.settle();
             ASSERT_EQ(p.flow().step().value(), Step::done("scope-1"));
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        // The dropdown hosts the panel: its encrypt-drive maker, as installed
        // for the application.
        delete p.view.data();
        p.settle();
        orvel::orvel_menu_bar::RepoListViewEnvironment environment;
        orvel::orvel_menu_bar::installEncryptDrive(environment, p.environment(::geteuid()));
        auto dropdown = std::make_unique<orvel::orvel_menu_bar::RepoListView>(p.f.store, environment);
        dropdown->show();
        p.f.store->overlay.set(SyncStore::Overlay::encryptDrive(p.home.folder.string(), std::nullopt));
        p.settle();
        // Points the Panel's helpers at the view inside the dropdown. The dropdown owns that view,
        // and the pointer turns null when it goes.
        p.view = dynamic_cast<EncryptDriveView*>(dropdown->overlayPanel());
        ASSERT_NE(p.view, nullptr);
        c.arrange(p);
        // Read in every row, even where another screen is shown, since the lookup finds hidden
        // labels.
        const std::string shownKey = p.text("recoveryKeyText");

        // Clicking away hides the popup; showing it again finds the same key.
        dropdown->hide();
        p.settle();
        dropdown->show();
        p.settle();
        ASSERT_NE(p.view, nullptr);
        EXPECT_EQ(p.text("recoveryKeyText"), shownKey);
        EXPECT_TRUE(p.worker->recovery.calls(Scripted::discardMethod).empty());

        // The dropdown leaves the panel.
        p.f.store->overlay.set(std::nullopt);
        p.settle();
        // Processing events does not carry out a deleteLater() by itself, so the deletion is sent
        // explicitly. Otherwise the view could still exist at the check below.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        p.settle();
        EXPECT_EQ(p.view, nullptr);
        const auto discards = p.worker->recovery.calls(Scripted::discardMethod);
        if (c.discarded) {
            EXPECT_EQ(discards, (std::vector<Scripted::Call>{
                                    {Scripted::discardMethod, p.home.folder.string(), "scope-1", std::nullopt}}));
        } else {
            EXPECT_TRUE(discards.empty());
        }
        // A provisioning in flight ran to its end.
        if (std::string(c.name) == "provisioning") {
            EXPECT_EQ(p.worker->recovery.calls(Scripted::provisionMethod).size(), 1u);
        }
        // Taken down while the store and the worker of the Panel still exist, and the work this
        // queues is run before they go.
        dropdown.reset();
        p.settle();
    }
}

// A preparation answered after the panel is gone is given back at once.
TEST_F(EncryptDriveViewTest, ARecoveryPreparedAfterThePanelIsGoneIsGivenBack) {
    Panel p;
    p.worker->recovery.scriptPrepare({workerPhrase, std::string(workerKit), "scope-late"});
    p.button("turnOn")->click();
    // Sends the request off without letting its answer back in, so the view is deleted exactly
    // between the two.
    p.f.main->runAll();
    delete p.view.data();
    // The answer arrives now, with no view to show it. The scope must still be given back, or the
    // worker would keep a recovery that no one can see.
    p.settle();
    EXPECT_EQ(p.worker->recovery.calls(Scripted::prepareMethod).size(), 1u);
    EXPECT_EQ(p.worker->recovery.calls(Scripted::discardMethod),
              (std::vector<Scripted::Call>{
                  {Scripted::discardMethod, p.home.folder.string(), "scope-late", std::nullopt}}));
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
        // Compares the whole list, so the kit may appear under no further format. The entries
        // beside the text are the markers by which clipboard programs recognise content they
        // should hide or not keep.
        ASSERT_EQ(p.pasteboard->contents(), (std::vector<orvel::platform::workspace::PasteboardItem>{
                                                {"text/plain", workerKit},
                                                {"org.nspasteboard.ConcealedType", ""},
                                                {"org.nspasteboard.TransientType", ""},
                                                {"x-kde-passwordManagerHint", "secret"},
                                            }));
        // One second short of the limit: the kit must still be there, and the next second empties
        // the clipboard.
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
        // Now 61 seconds after the first copy, whose check has passed, and 31 after the second.
        // The kit stays until 29 seconds more complete the second copy's own 60.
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
        // Replaces the kit ten seconds after the copy. When the time is up the clipboard holds
        // someone else's text, which must not be emptied.
        p.pasteboard->copyFromAnotherProgram({{"text/plain", "a link"}});
        p.f.advance(60s);
        EXPECT_EQ(p.pasteboard->text(), std::optional<std::string>("a link"));
    }
}

// "Save recovery kit (PDF)": the dialog proposes the product's name followed
// by " Recovery Kit.pdf"; the kit is written there readable by its owner
// alone, names the credentials file's account or else the Drive folder, and
// reads back with the phrase and the kit; "Saved the recovery kit." only
// once it is written. A cancelled dialog shows nothing; a failed write
// keeps what was there and says so.
TEST_F(EncryptDriveViewTest, SavedKitIsAPrivatePdfNamingTheAccountWithThePhraseAndKit) {
    struct Case {
        const char* name;
        // No value means that no file is written at all, which differs from a file with unusable
        // content.
        std::optional<std::string> credentials;
        // Empty stands for the Drive folder; its path is known just once the Panel has made its
        // temporary home.
        std::string account;
    };
    // In the last row the account's line is readable by itself, but the bad bytes of the line
    // before make the whole file count as unreadable, so "acct-42" must not appear.
    const std::vector<Case> cases = {
        {"no credentials file: the Drive folder", std::nullopt, ""},
        {"the credentials file's account",
         std::string("ORVEL_COORDINATOR_URL=https://coordinator.example\nORVEL_ACCOUNT_ID=acct-42\n"), "acct-42"},
        {"a credentials file that is no UTF-8 text: the Drive folder",
         std::string("ORVEL_COORDINATOR_URL=https://coordinator.example/\xff\xfe\nORVEL_ACCOUNT_ID=acct-42\n"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        if (c.credentials) p.home.writeCredentials(*c.credentials);
        const std::string account = c.account.empty() ? p.home.folder.string() : c.account;
        p.prepare();
        const fs::path file = p.home.home / "Kit.pdf";
        // The answer the dialog will give, set before the press because the recording desktop
        // replies without a user.
        p.f.desktop->setChosenSaveLocation(file.string());
        p.button("saveKit")->click();
        p.settle();
        // Exactly one request, with the proposed name and the label of the button; a second dialog
        // would fail here.
        ASSERT_EQ(p.f.desktop->saveRequests(),
                  (std::vector<orvel::platform::workspace::RecordingDesktopWorkspace::SaveRequest>{
                      {sm::Brand::productName() + " Recovery Kit.pdf", "Save"}}));
        EXPECT_EQ(p.flow().saveNotice().value(), std::optional<std::string>("Saved the recovery kit."));
        EXPECT_TRUE(p.shows("saveNotice"));
        EXPECT_EQ(p.text("saveNotice"), "Saved the recovery kit.");
        // The keyword struct is needed because a function has the same name.
        struct stat status {};
        ASSERT_EQ(::stat(file.c_str(), &status), 0);
        // The mask drops the file type and keeps the permission and special bits, so 0600 means
        // read and write for the owner and nothing for anyone else.
        EXPECT_EQ(status.st_mode & 07777, 0600u);

        const std::string bytes = readAll(file);
        // Opened as a document and not searched as bytes, since the text inside a PDF may be
        // compressed.
        const auto document = orvel::platform::pdf::PdfDocument::open(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        ASSERT_TRUE(document);
        const std::string text = document->text();
        EXPECT_NE(text.find(sm::Brand::productName()), std::string::npos) << text;
        EXPECT_NE(text.find(account), std::string::npos) << text;
        // Looks for single words, so the check does not depend on how the phrase is numbered or
        // broken into lines.
        for (const char* word : {"Able", "acorn", "album"}) EXPECT_NE(text.find(word), std::string::npos) << word;
        if (c.account.empty()) {
            EXPECT_EQ(text.find("acct-42"), std::string::npos) << text;
        }
        if (c.credentials && !c.account.empty()) {
            const auto page = document->rasterFirstPage(1.5, 2000);
            ASSERT_TRUE(page);
            QImage image(reinterpret_cast<const uchar*>(page->bytes().data()), page->width(), page->height(),
                         static_cast<qsizetype>(page->stride()), QImage::Format_RGBA8888);
            // The image is a view on the page's own memory; copy() gives the saved picture pixels
            // of its own.
            orvel::test_support::saveTestArtifact(image.copy(), "encrypt-drive-saved-kit-page1");
        }
    }
    {
        SCOPED_TRACE("cancelled: nothing written, no notice");
        Panel p;
        p.prepare();
        // No location stands for a dialog that was cancelled. The request itself is still recorded
        // once.
        p.f.desktop->setChosenSaveLocation(std::nullopt);
        p.button("saveKit")->click();
        p.settle();
        EXPECT_EQ(p.f.desktop->saveRequests().size(), 1u);
        EXPECT_EQ(p.flow().saveNotice().value(), std::nullopt);
        EXPECT_FALSE(p.shows("saveNotice"));
    }
    {
        SCOPED_TRACE("a write that fails: the old content stays, the kit can still be copied");
        Panel p;
        p.prepare();
        const fs::path taken = p.home.home / "Taken.pdf";
        // A folder with something in it stands at the chosen place, so a file cannot take its
        // position. Unlike missing permissions, this fails for every user, root included.
        fs::create_directories(taken);
        std::ofstream(taken / "inside") << "kept";
        p.f.desktop->setChosenSaveLocation(taken.string());
        p.button("saveKit")->click();
        p.settle();
        EXPECT_EQ(p.text("saveNotice"), "The recovery kit couldn\u2019t be saved. You can copy it.");
        EXPECT_EQ(readAll(taken / "inside"), "kept");
        EXPECT_TRUE(p.button("copyKit")->isEnabled());
        EXPECT_TRUE(p.log->contains("the recovery kit could not be saved"));
    }
    {
        SCOPED_TRACE("the dropdown left the panel while the dialog was open: nothing written");
        Panel p;
        p.prepare();
        const fs::path file = p.home.home / "Late.pdf";
        p.f.desktop->setChosenSaveLocation(file.string());
        // Deletes the view from inside its own save, while the dialog has not yet returned. The
        // save has to notice this afterwards and write nothing.
        p.f.desktop->setWhileChoosing([&] { delete p.view.data(); });
        p.button("saveKit")->click();
        p.settle();
        EXPECT_FALSE(fs::exists(file));
        // Leaving with a prepared recovery gives it back, here as well, and just once.
        EXPECT_EQ(p.worker->recovery.calls(Scripted::discardMethod).size(), 1u);
    }
}

// The view made with the store, the folder and the project alone finds the
// home in HOME; given a home that is no absolute path, it still saves the
// kit (naming the Drive folder) and clears nothing.
TEST_F(EncryptDriveViewTest, WithoutAGivenHomeTheKitIsStillSavedAndNothingIsCleared) {
    struct Case {
        const char* name;
        bool threeArguments;  // else a relative home
        // Tells the rows apart by what the PDF says: the account can be read when the home is
        // known, and the folder's path takes its place when it is not.
        bool namesTheAccount;
    };
    const std::vector<Case> cases = {
        {"store, folder and project alone: the home from HOME", true, true},
        {"a relative home", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        p.home.writeCredentials("ORVEL_ACCOUNT_ID=acct-42\n");
        delete p.view.data();
        p.settle();
        const char* previousHome = std::getenv("HOME");
        // Copied into a string because the pointer from getenv() may no longer be valid after the
        // next setenv().
        const std::optional<std::string> savedHome = previousHome ? std::optional<std::string>(previousHome) : std::nullopt;
        ::setenv("HOME", p.home.home.c_str(), 1);
        if (c.threeArguments) {
            // Made while HOME points to the temporary home. HOME is put back before the view is
            // shown, so the view has to take it over on being made.
            p.view = new EncryptDriveView(p.f.store, p.home.folder.string(), std::nullopt);
        } else {
            auto environment = p.environment(::geteuid());
            // HOME is good in this row too. That the account is still not named shows that a given
            // home which is not absolute is not replaced by HOME.
            environment.home = "relative/home";
            p.view = new EncryptDriveView(p.f.store, p.home.folder.string(), std::nullopt, environment);
        }
        // Put back as it was, or removed if it was not set before, so that later tests do not see
        // the temporary home.
        if (savedHome) {
            ::setenv("HOME", savedHome->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
        p.view->show();
        p.settle();
        p.prepare();
        // Next to the home and not in it, so the saving does not depend on the home that this test
        // takes away.
        const fs::path file = p.home.root / "Kit.pdf";
        p.f.desktop->setChosenSaveLocation(file.string());
        p.button("saveKit")->click();
        p.settle();
        EXPECT_EQ(p.text("saveNotice"), "Saved the recovery kit.");
        const std::string bytes = readAll(file);
        const auto document = orvel::platform::pdf::PdfDocument::open(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        ASSERT_TRUE(document);
        EXPECT_EQ(document->text().find("acct-42") != std::string::npos, c.namesTheAccount) << document->text();
        if (!c.namesTheAccount) {
            EXPECT_NE(document->text().find(p.home.folder.string()), std::string::npos) << document->text();
            // Nothing is known to be safe to clear.
            p.worker->recovery.scriptProvisionFailure(
                std::make_exception_ptr(sm::DaemonProtocolError::repoNotEmpty()));
            p.typeWords();
            p.button("continue")->click();
            p.settle();
            ASSERT_EQ(p.flow().step().value(), Step::repoNotEmpty());
            p.button("clearAndEncrypt")->click();
            p.settle();
            // The message carries the reason and the folder. The kit could be saved without a
            // known home, but clearing stops before the first entry.
            EXPECT_EQ(p.flow().step().value(),
                      Step::failed("Reset failed: directory-removal-home-folder-unknown: " + p.home.folder.string()));
            EXPECT_TRUE(p.f.desktop->trashed().empty());
        }
    }
}

// "Clear and encrypt" after a refused preparation: the folder's entries,
// the hidden one too, go to the trash one by one, then a new recovery is
// prepared; nothing is provisioned before the user confirmed its kit.
TEST_F(EncryptDriveViewTest, ClearAndEncryptAfterARefusedPreparationTrashesTheFolderAndPreparesAgain) {
    Panel p;
    p.worker->recovery.scriptPrepareFailure(std::make_exception_ptr(sm::DaemonProtocolError::repoNotEmpty()));
    p.button("turnOn")->click();
    p.settle();
    ASSERT_EQ(p.flow().step().value(), Step::repoNotEmpty());
    // The second answer is ready before the press, as the clearing goes straight on to a new
    // preparation.
    p.worker->recovery.scriptPrepare({workerPhrase, std::string(workerKit), "scope-2"});
    p.button("clearAndEncrypt")->click();
    p.settle();
    // One list for each request to the trash, with a single entry in it, so moving both entries in
    // one request would fail.
    std::vector<std::vector<fs::path>> expected = {{p.home.folder / ".hidden"}, {p.home.folder / "notes.txt"}};
    auto trashed = p.f.desktop->trashed();
    // The order in which a folder lists its entries is not fixed. Sorted, ".hidden" comes before
    // "notes.txt".
    std::sort(trashed.begin(), trashed.end());
    EXPECT_EQ(trashed, expected);
    // The recording desktop moved nothing: nothing was unlinked either.
    EXPECT_TRUE(fs::exists(p.home.folder / ".hidden"));
    // The refused request and the one after the clearing.
    EXPECT_EQ(p.worker->recovery.calls(Scripted::prepareMethod).size(), 2u);
    EXPECT_TRUE(p.worker->recovery.calls(Scripted::provisionMethod).empty());
    EXPECT_EQ(p.flow().step().value(), Step::recoveryKey());
    EXPECT_EQ(p.view->shownScreen(), p.child("recoveryKey"));
}

// After a refused provisioning the kit is confirmed: the folder is cleared,
// the scope provisioned, and the store refreshed (the project list, then
// each project's encryption tier); a worker that gives no list makes the
// store start over instead, and the tiers are read all the same.
TEST_F(EncryptDriveViewTest, ClearAndEncryptAfterARefusedProvisioningProvisionsAndRefreshesTheStore) {
    for (const bool listed : {true, false}) {
        SCOPED_TRACE(listed ? "project list read" : "project list unreadable");
        Panel p;
        p.prepare();
        p.typeWords();
        p.worker->recovery.scriptProvisionFailure(
            std::make_exception_ptr(sm::DaemonProtocolError::repoNotEmpty()));
        p.button("continue")->click();
        p.settle();
        ASSERT_EQ(p.flow().step().value(), Step::repoNotEmpty());
        // Taken away after the first part, so the panel reaches the refusal in the same way in
        // both passes and just the refresh meets an unreachable worker.
        if (!listed) p.worker->repos.reset();
        p.worker->recovery.scriptProvision({"ok", "scope-1"});
        // The store already made calls when it was set up; counting them here lets the refresh be
        // looked at alone.
        const auto othersBefore = p.worker->others().size();
        p.pressKey(Qt::Key_Return);
        EXPECT_EQ(p.f.desktop->trashed().size(), 2u);
        // The refused provisioning and the repeated one. The single preparation shows that the
        // confirmed kit is kept and not replaced by a new one.
        EXPECT_EQ(p.worker->recovery.calls(Scripted::provisionMethod).size(), 2u);
        EXPECT_EQ(p.worker->recovery.calls(Scripted::prepareMethod).size(), 1u);
        ASSERT_EQ(p.flow().step().value(), Step::done("scope-1"));
        // Held in a variable because others() returns a new copy each time, and both ends of the
        // range below must come from the same one.
        const auto others = p.worker->others();
        const std::vector<std::string> refresh(others.begin() + static_cast<std::ptrdiff_t>(othersBefore),
                                               others.end());
        if (listed) {
            // The list, then the tiers (the store may read them once more
            // for the list it was given).
            ASSERT_GE(refresh.size(), 2u);
            EXPECT_EQ(refresh.front(), "repo.list");
            for (std::size_t n = 1; n < refresh.size(); ++n) EXPECT_EQ(refresh[n], "repo.settings drive-1");
            // at() throws for an unknown ID, so a tier that was not stored fails the test instead
            // of adding an empty entry.
            EXPECT_EQ(p.f.store->encryptionTiers.value().at("drive-1"),
                      sm::RepoSettings::EncryptionTier::ciphertext);
        } else {
            ASSERT_FALSE(refresh.empty());
            EXPECT_EQ(refresh.front(), "repo.list");
            EXPECT_TRUE(p.log->contains("reconnecting"));
        }
        // The view stays on the done screen until "Done".
        EXPECT_EQ(p.view->shownScreen(), p.child("done"));
    }
}

// A double press of "Continue", or of "Clear and encrypt" after a refused
// provisioning, before the panel shows the first one's progress starts one
// provisioning (and one clearing): the panel ends on the done screen, not on
// the refusal of a second request.
TEST_F(EncryptDriveViewTest, ADoublePressProvisionsOnce) {
    for (const bool clear : {false, true}) {
        SCOPED_TRACE(clear ? "Clear and encrypt" : "Continue");
        Panel p;
        p.prepare();
        p.typeWords();
        if (clear) {
            p.worker->recovery.scriptProvisionFailure(
                std::make_exception_ptr(sm::DaemonProtocolError::repoNotEmpty()));
            p.button("continue")->click();
            p.settle();
            ASSERT_EQ(p.flow().step().value(), Step::repoNotEmpty());
        }
        // Two answers wait in order. One request takes the success; a second one would take the
        // refusal and end on the failed screen.
        p.worker->recovery.scriptProvision({"ok", "scope-1"});
        p.worker->recovery.scriptProvisionFailure(
            std::make_exception_ptr(sm::DaemonProtocolError::daemonError("scope_busy")));
        const char* pressed = clear ? "clearAndEncrypt" : "continue";
        // The two presses follow each other with no work run between them, so the second meets a
        // panel that has not yet shown the first one's progress.
        p.button(pressed)->click();
        p.button(pressed)->click();
        p.settle();
        // Clearing begins with a provisioning that was refused, which adds one call to the single
        // one expected of "Continue".
        EXPECT_EQ(p.worker->recovery.calls(Scripted::provisionMethod).size(), clear ? 2u : 1u);
        EXPECT_EQ(p.f.desktop->trashed().size(), clear ? 2u : 0u);  // the two entries, once
        EXPECT_EQ(p.flow().step().value(), Step::done("scope-1"));
        EXPECT_EQ(p.view->shownScreen(), p.child("done"));
    }
}

// A folder that belongs to another user is never cleared: the failure says
// so, and nothing reaches the trash.
TEST_F(EncryptDriveViewTest, AFolderOfAnotherUserIsRefused) {
    // A user number that cannot match the folder's real owner, who is the user running the tests.
    Panel p(::geteuid() + 1);
    p.worker->recovery.scriptPrepareFailure(std::make_exception_ptr(sm::DaemonProtocolError::repoNotEmpty()));
    p.button("turnOn")->click();
    p.settle();
    p.button("clearAndEncrypt")->click();
    p.settle();
    EXPECT_EQ(p.flow().step().value(),
              Step::failed("Reset failed: directory-removal-other-owner: " + p.home.folder.string()));
    EXPECT_EQ(p.text("failedMessage"), "Reset failed: directory-removal-other-owner: " + p.home.folder.string());
    EXPECT_TRUE(p.f.desktop->trashed().empty());
    // The failed clearing ends the attempt: no new preparation is asked for while the old files
    // are still in the folder.
    EXPECT_EQ(p.worker->recovery.calls(Scripted::prepareMethod).size(), 1u);
    EXPECT_TRUE(p.log->contains("clearing the Drive folder stopped"));
}

// Qt's own messages while a test runs.
std::vector<std::string>& qtMessages() {
    // Shared through a function because Qt takes a plain function as its handler, which cannot
    // carry a list of its own.
    static std::vector<std::string> messages;
    return messages;
}

void keepQtMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
    qtMessages().push_back(message.toStdString());
}

// Through every road of the view (a typed key, copy, save, a failed save, a
// failed clearing, provisioning, the refresh), no phrase, kit or typed word
// reaches the log, nor a message of Qt's.
TEST_F(EncryptDriveViewTest, NoPhraseKitOrWordReachesTheLog) {
    // The list lives as long as the program, so messages kept in an earlier run of this test are
    // dropped first.
    qtMessages().clear();
    const QtMessageHandler previous = qInstallMessageHandler(keepQtMessage);
    const std::string typed = "Secret Typed Key, 2026!";
    // Pieces stand beside the whole texts, so a message that cuts a kit or a typed key short is
    // still caught. The single words of the phrase are added below.
    std::vector<std::string> secrets = {workerPhrase, workerKit, "sealed=AAAA", typed, "Typed Key"};
    for (const std::string& word : sm::RecoveryPassphrase::words(workerPhrase)) secrets.push_back(word);
    std::vector<std::string> messages;
    {
        Panel p;
        // Makes the refresh after the provisioning fail, so that it writes to the log and adds a
        // message to search.
        p.worker->repos.reset();
        p.prepare();
        p.button("copyKit")->click();
        p.f.desktop->setChosenSaveLocation(p.home.home.string());  // a folder: the write fails
        p.button("saveKit")->click();
        p.child<QToolButton>("advanced")->click();
        p.button("typeOwn")->click();
        QTest::keyClicks(p.child<QLineEdit>("customKey"), QString::fromStdString(typed));
        p.worker->recovery.scriptPrepare({typed, std::string(workerKit), "scope-typed"});
        p.button("useKey")->click();
        p.settle();
        p.typeWords();
        p.worker->recovery.scriptProvision({"ok", "scope-typed"});
        p.button("continue")->click();
        p.settle();
        EXPECT_EQ(p.flow().step().value(), Step::done("scope-typed"));
        // Collected before the block ends, because the log belongs to the Panel.
        for (auto& m : p.log->messages()) messages.push_back(m);
    }
    {
        // A second panel with a foreign owner, as the refused clearing cannot be reached on the
        // first one's way to the done screen.
        Panel p(::geteuid() + 1);
        p.worker->recovery.scriptPrepareFailure(std::make_exception_ptr(sm::DaemonProtocolError::repoNotEmpty()));
        p.button("turnOn")->click();
        p.settle();
        p.button("clearAndEncrypt")->click();
        p.settle();
        for (auto& m : p.log->messages()) messages.push_back(m);
    }
    // Put back before the first assertion that can end the test, so the handler never stays
    // installed.
    qInstallMessageHandler(previous);
    ASSERT_GE(messages.size(), 3u);  // the failed save, the refresh, the refused clearing
    // Added after the count above, so that messages of Qt's cannot make up for a missing log
    // entry.
    messages.insert(messages.end(), qtMessages().begin(), qtMessages().end());
    for (const auto& message : messages) {
        for (const auto& secret : secrets) {
            // Very short words could occur by chance in an ordinary message.
            if (secret.size() < 4) continue;
            EXPECT_EQ(message.find(secret), std::string::npos) << message;
        }
    }
}

// The running application's dropdown makes this panel for its overlay, over
// the application's clipboard, desktop and home.
TEST_F(EncryptDriveViewTest, TheApplicationsDropdownMakesThePanelOverItsClipboard) {
    orvel::test_support::MenuBarAppFixture app;
    auto environment = app.environment();
    const auto pasteboard = std::make_shared<orvel::platform::workspace::FakePasteboard>();
    // Exchanged before the dropdown's environment is made from it, so the panel copies into a
    // clipboard the test can read.
    environment.pasteboard = pasteboard;
    environment.random = std::make_shared<orvel::platform::crypto::SeededRandomSource>(7);
    const auto dropdown = orvel::orvel_menu_bar::applicationDropdownEnvironment(environment, {});
    ASSERT_TRUE(dropdown.encryptDrive);

    const auto worker = std::make_shared<EncryptWorker>();
    StoreFixture f(StoreFixture::Calls::manual, worker);
    // Made without a parent, so the unique_ptr is the one owner and decides when the panel goes.
    std::unique_ptr<QWidget> panel(dropdown.encryptDrive(f.store, "/home/tester/Drive", std::string("drive-1"), nullptr));
    auto* view = dynamic_cast<EncryptDriveView*>(panel.get());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->path, "/home/tester/Drive");
    EXPECT_EQ(view->repoID, std::optional<std::string>("drive-1"));
    worker->recovery.scriptPrepare({workerPhrase, std::string(workerKit), "scope-1"});
    // Calls the panel's own actions and not its buttons, since the wiring to the clipboard is what
    // this test is about.
    view->turnOn();
    f.settle();
    view->copyKit();
    EXPECT_EQ(pasteboard->text(), std::optional<std::string>(workerKit));
    // The panel leaves before the fixture, and what it queues on leaving is still run.
    panel.reset();
    f.settle();
}

// In the dropdown, by keyboard alone: the panel takes the keyboard from the
// control that opened it, and each new screen takes it where the last one
// had it, so Return keeps reaching the panel (and Space never lands on the
// header's "Back"): Return turns encryption on, the words are typed where
// the keyboard is, Return continues, Return on Done closes.
TEST_F(EncryptDriveViewTest, InTheDropdownEachScreenTakesTheKeyboardSoReturnKeepsWorking) {
    Panel p;
    delete p.view.data();
    p.settle();
    orvel::orvel_menu_bar::RepoListViewEnvironment environment;
    orvel::orvel_menu_bar::installEncryptDrive(environment, p.environment(::geteuid()));
    auto dropdown = std::make_unique<orvel::orvel_menu_bar::RepoListView>(p.f.store, environment);
    dropdown->show();
    dropdown->activateWindow();
    // Keyboard focus belongs to the active window; offscreen no window manager makes one active,
    // so it is done here.
    QApplication::setActiveWindow(dropdown.get());
    p.f.store->overlay.set(SyncStore::Overlay::encryptDrive(p.home.folder.string(), std::nullopt));
    p.settle();
    p.view = dynamic_cast<EncryptDriveView*>(dropdown->overlayPanel());
    ASSERT_NE(p.view, nullptr);
    // A function and not a stored pointer, because the focus moves with each new screen.
    const auto focused = [] { return QApplication::focusWidget(); };
    const auto key = [&](Qt::Key pressed) {
        ASSERT_NE(focused(), nullptr);
        // Goes to whatever has the keyboard, unlike pressKey(), which would reach the view even if
        // the focus had been lost.
        QTest::keyClick(focused(), pressed);
        p.settle();
    };
    EXPECT_EQ(focused(), p.button("turnOn"));

    p.worker->recovery.scriptPrepare({workerPhrase, std::string(workerKit), "scope-1"});
    key(Qt::Key_Return);
    ASSERT_EQ(p.flow().step().value(), Step::recoveryKey());
    EXPECT_EQ(focused(), p.child("firstWord"));
    const auto& confirmation = p.flow().confirmation().value();
    QTest::keyClicks(focused(), QString::fromStdString(
                                    confirmation.words[static_cast<std::size_t>(confirmation.firstIndex - 1)]));
    // The first word is typed wherever the keyboard is; this one is sent to its field by name, so
    // moving between the two fields is not part of the test.
    QTest::keyClicks(p.child("secondWord"), QString::fromStdString(confirmation.words[static_cast<std::size_t>(
                                                confirmation.secondIndex - 1)]));
    p.settle();
    p.worker->recovery.scriptProvision({"ok", "scope-1"});
    key(Qt::Key_Return);
    ASSERT_EQ(p.flow().step().value(), Step::done("scope-1"));
    EXPECT_EQ(focused(), p.button("doneButton"));
    key(Qt::Key_Return);
    EXPECT_FALSE(p.f.store->overlay.value().has_value());
    dropdown.reset();
    p.settle();
}

// The start-fresh and failed screens take the keyboard too: Escape from
// where it lands cancels start fresh, and a failure's "Back" is reached by
// Space without the header's "Back" closing the panel.
TEST_F(EncryptDriveViewTest, StartFreshAndFailedScreensTakeTheKeyboard) {
    // Each row is one refusal of the preparation, the button on which the keyboard must land, and
    // the key pressed there.
    struct Case {
        const char* name;
        std::exception_ptr refusal;
        const char* lands;  // where the keyboard goes
        Qt::Key pressed;
        bool closes;
        // Escape closes the panel, so the refused request stays the only one. Space presses the
        // failed screen's "Back", which prepares again and makes two.
        std::size_t prepares;  // after the key
    };
    const std::vector<Case> cases = {
        {"start fresh, Escape", std::make_exception_ptr(sm::DaemonProtocolError::repoNotEmpty()), "clearAndEncrypt",
         Qt::Key_Escape, true, 1},
        {"failed, Space", std::make_exception_ptr(sm::DaemonProtocolError::daemonError("no worker today")),
         "failedBack", Qt::Key_Space, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        // The view is a window of its own here, with no dropdown around it, and has to be active
        // before it can hold the keyboard.
        p.view->activateWindow();
        QApplication::setActiveWindow(p.view);
        p.settle();
        ASSERT_EQ(QApplication::focusWidget(), p.button("turnOn"));
        p.worker->recovery.scriptPrepareFailure(c.refusal);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        p.settle();
        ASSERT_EQ(QApplication::focusWidget(), p.child(c.lands));
        // Used by the row that goes back; the row that cancels leaves it unasked.
        p.worker->recovery.scriptPrepare({workerPhrase, std::string(workerKit), "scope-2"});
        QTest::keyClick(QApplication::focusWidget(), c.pressed);
        p.settle();
        EXPECT_EQ(p.f.store->overlay.value().has_value(), !c.closes);
        EXPECT_EQ(p.worker->recovery.calls(Scripted::prepareMethod).size(), c.prepares);
        // Neither key may clear the folder, although in the first row the keyboard rests on the
        // button that does so.
        EXPECT_TRUE(p.f.desktop->trashed().empty());
    }
}

}  // namespace encrypt_drive_view_tests
