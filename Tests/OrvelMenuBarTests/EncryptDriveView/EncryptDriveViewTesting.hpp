/*
 * Drives the encrypt-drive view against a scripted worker, an in-memory clipboard and a recording
 * desktop. A panel object builds a temporary home, puts its Drive folder in the worker's project
 * list, sets the store's overlay and shows the view over these shared fakes. A test scripts the
 * worker's answer first, then clicks or types, then settles so that queued work runs, and last
 * reads the flow's step, the labels and the recorded calls. Recovery calls are recorded apart from
 * the store's list and settings calls, so either record can be checked alone.
 */
#pragma once

// What the encrypt-drive panel's tests share: the worker they script, a
// temporary home with its Drive folder, and the panel over a store of
// hand-stepped parts.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "OrvelMenuBar/EncryptDriveView/EncryptDriveView.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/Workspace/FakePasteboard.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/ScriptedRecoveryDaemonClient.hpp"
#include "TestSupport/StoreFixture.hpp"

namespace encrypt_drive_view_tests {

namespace fs = std::filesystem;
namespace sm = orvel::sync_model;
using orvel::orvel_menu_bar::EncryptDriveView;
using orvel::orvel_menu_bar::EncryptDriveViewEnvironment;
using orvel::orvel_menu_bar::SyncStore;
using orvel::test_support::ScriptedRecoveryDaemonClient;
using orvel::test_support::StoreFixture;
using Scripted = ScriptedRecoveryDaemonClient;
using Step = sm::EncryptDriveStep;

inline constexpr const char* workerPhrase = "Able acid acorn actor adapt agent agree aisle alarm album";
// The kit text names scope-1 even where a test scripts another scope; the scope id travels as a
// separate field of the scripted answer.
inline constexpr const char* workerKit = "QBK1-recovery-kit-v1\nscope=scope-1\nsealed=AAAAbbbbCCCCdddd";

// The worker of these tests: the recovery calls are scripted (and recorded)
// by a ScriptedRecoveryDaemonClient; the project list and the settings the
// store's refresh asks for are answered here, and recorded too.
class EncryptWorker final : public sm::DaemonClient {
public:
    // Unlike listRepos, this neither records the call nor throws: without a list it answers with
    // an empty one.
    std::vector<sm::RepoStatus> currentRepos() override { return repos ? *repos : std::vector<sm::RepoStatus>{}; }
    sm::RepoSyncState pull(const std::string&) override { throw sm::DaemonError::unsupported(); }
    // The callback is dropped, so no status is ever pushed to the store, and cancelling the token
    // does nothing.
    std::shared_ptr<sm::SubscriptionToken> subscribe(sm::StatusCallback) override {
        return std::make_shared<sm::SubscriptionToken>([] {});
    }
    // The recovery calls are forwarded without a note, which keeps others() free of them.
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
        // Noted before the throw, so a refresh that finds the worker unreachable still shows its
        // "repo.list".
        note("repo.list");
        if (!repos) throw sm::DaemonError::daemonUnreachable();
        return *repos;
    }
    sm::RepoSettings settings(const std::string& repoID) override {
        note("repo.settings " + repoID);
        sm::RepoSettings settings;
        // Every project reads as encrypted, whatever its id; a test sees the store's tier become
        // ciphertext once a refresh has asked.
        settings.encryptionTier = sm::RepoSettings::EncryptionTier::ciphertext;
        return settings;
    }

    // Returns a copy taken under the lock, so a test can keep the size from before an action and
    // slice off the calls added since.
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
    mutable std::mutex mutex_;
    std::vector<std::string> others_;
};

// The id is fixed, so a settings request for this project is recorded as "repo.settings drive-1".
inline sm::RepoStatus drive(const std::string& path) {
    sm::RepoStatus repo;
    repo.repoID = "drive-1";
    repo.name = "Quillbank Drive";
    repo.localPath = path;
    return repo;
}

// Binary mode keeps the bytes unchanged; a file that cannot be opened reads as an empty string.
inline std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A temporary home holding the Drive folder (a file and a hidden file in it).
class Home {
public:
    Home() {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/encrypt-drive-view-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary folder");
        root = pattern;
        home = root / "home";
        folder = home / "Quillbank Drive";
        fs::create_directories(folder);
        // Each temporary stream closes at the end of its statement, so both files are written
        // before the view sees the folder. Tests count on exactly these two entries.
        std::ofstream(folder / "notes.txt") << "notes";
        std::ofstream(folder / ".hidden") << "hidden";
    }
    ~Home() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(root, ignored);
    }
    void writeCredentials(const std::string& text) const {
        const fs::path file = home / "Library/Application Support/Quillbank/coordinator.env";
        // An ofstream creates no folders, so the parents must exist first.
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    fs::path root, home, folder;
};

// The view over a store of hand-stepped parts, with the clipboard in memory,
// a recording desktop and a capturing log, alone at the dropdown's width.
class Panel {
public:
    // Passing another uid, such as geteuid() + 1, makes the folder count as someone else's without
    // changing its real owner.
    explicit Panel(uid_t owner = ::geteuid()) {
        orvel::test_support::offscreenApplication();
        worker->repos = std::vector<sm::RepoStatus>{drive(home.folder.string())};
        // Tests recognise a closed panel by this overlay losing its value, so it has to be set
        // before they act.
        f.store->overlay.set(SyncStore::Overlay::encryptDrive(home.folder.string(), std::nullopt));
        view = new EncryptDriveView(f.store, home.folder.string(), std::nullopt, environment(owner));
        view->setFixedWidth(360);
        view->show();
        settle();
    }
    // A test may have deleted the view already; the QPointer is then null and the delete does
    // nothing. Settling afterwards runs what the deletion queued while the store and worker still
    // exist.
    ~Panel() { delete view.data(); settle(); }
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    EncryptDriveViewEnvironment environment(uid_t owner) const {
        EncryptDriveViewEnvironment environment;
        environment.pasteboard = pasteboard;
        environment.desktop = f.desktop;
        environment.home = home.home;
        // A fixed seed makes the random choices repeatable, and each call starts a new source from
        // the same point.
        environment.random = std::make_shared<orvel::platform::crypto::SeededRandomSource>(30);
        environment.log = log;
        environment.folderOwner = owner;
        return environment;
    }

    void settle() {
        // Handling Qt events can queue more store work, hence the second settle after them.
        f.settle();
        QApplication::processEvents();
        f.settle();
    }

    template <class T = QWidget>
    T* child(const char* name) const {
        // Matches both object name and type, so a wrong type also ends in a recorded failure and a
        // null result.
        T* found = view->findChild<T*>(QString::fromLatin1(name));
        if (found == nullptr) ADD_FAILURE() << "no child " << name;
        return found;
    }
    QPushButton* button(const char* name) const { return child<QPushButton>(name); }
    // Asks about visibility relative to the view, so a hidden popup around it does not change the
    // answer.
    bool shows(const char* name) const { return child(name)->isVisibleTo(view); }
    std::string text(const char* name) const { return child<QLabel>(name)->text().toStdString(); }
    const sm::EncryptDriveFlow& flow() const { return *view->flow; }

    // The worker prepares the scripted phrase and kit.
    void prepare(const std::string& scope = "scope-1") {
        // The answer must be scripted before the click that leads to the request.
        worker->recovery.scriptPrepare({workerPhrase, std::string(workerKit), scope});
        button("turnOn")->click();
        settle();
        // A failed ASSERT returns from this helper only; the calling test carries on.
        ASSERT_EQ(flow().step().value(), Step::recoveryKey());
    }
    // The two asked words typed letter by letter into their fields.
    void typeWords() {
        const auto& confirmation = flow().confirmation().value();
        // The asked positions count from 1: a firstIndex of 3 reads words[2]. Both words are
        // copied before typing starts to change the flow.
        const std::string first = confirmation.words[static_cast<std::size_t>(confirmation.firstIndex - 1)];
        const std::string second = confirmation.words[static_cast<std::size_t>(confirmation.secondIndex - 1)];
        // Key clicks add to what a field already holds, so the fields are expected to be empty.
        QTest::keyClicks(child<QLineEdit>("firstWord"), QString::fromStdString(first));
        QTest::keyClicks(child<QLineEdit>("secondWord"), QString::fromStdString(second));
        settle();
    }
    void pressKey(Qt::Key key, QWidget* target = nullptr) {
        // The key arrives before queued work runs, so it acts on the screen shown at that moment,
        // such as provisioning.
        QTest::keyClick(target ? target : view.data(), key);
        settle();
    }

    Home home;
    // Declared before the fixture, whose initializer takes it.
    std::shared_ptr<EncryptWorker> worker = std::make_shared<EncryptWorker>();
    StoreFixture f{StoreFixture::Calls::manual, worker};
    std::shared_ptr<orvel::platform::workspace::FakePasteboard> pasteboard =
        std::make_shared<orvel::platform::workspace::FakePasteboard>();
    std::shared_ptr<orvel::platform::log::CapturingSink> log = std::make_shared<orvel::platform::log::CapturingSink>();
    // Becomes null by itself when a dropdown deletes the panel, which the lifetime tests check.
    QPointer<EncryptDriveView> view;
};

class EncryptDriveViewTest : public ::testing::Test {
protected:
    // Widgets need an application object, also in a test that builds them without a Panel.
    void SetUp() override { orvel::test_support::offscreenApplication(); }
};

}  // namespace encrypt_drive_view_tests
