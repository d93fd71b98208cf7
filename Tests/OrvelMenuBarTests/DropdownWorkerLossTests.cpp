// The dropdown as a user meets a worker that dies in the middle of a session
// and comes back: the real socket client on the test worker process, which
// is killed (SIGKILL, no goodbye) and started again on its saved state.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBar/RepoListView/ApplicationDropdown.hpp"
#include "OrvelMenuBar/RepoListView/RepoListView.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonSocketClient.hpp"
#include "OrvelSyncModelTests/Support/TempDirectory.hpp"
#include "Platform/Bundle/MainBundle.hpp"
#include "Platform/Log/Logger.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/MenuBarAppFixture.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/TestWorkerProcess.hpp"

namespace dropdown_worker_loss_tests {

namespace sm = orvel::sync_model;
using orvel::orvel_menu_bar::RepoListView;
using orvel::orvel_menu_bar::SyncStore;
using orvel::test_support::AccessibleElement;
using Elements = std::vector<AccessibleElement>;
using namespace std::chrono_literals;

// The three elements a project's row starts with: the row, its name and its
// state's short text.
Elements projectRow(const std::string& name, const std::string& description, const std::string& shortText) {
    return {{QAccessible::Grouping, name + ": " + description},
            {QAccessible::StaticText, name},
            {QAccessible::StaticText, shortText}};
}

bool holdsInOrder(const Elements& all, const Elements& part) {
    return std::search(all.begin(), all.end(), part.begin(), part.end()) != all.end();
}

std::string describe(const Elements& elements) {
    std::string text;
    for (const auto& element : elements) text += "\n  " + std::to_string(element.role) + " " + element.name;
    return text;
}

const std::string live = "In sync. Up to date with all machines.";
const std::string offline = "Offline. Showing last known state; the daemon or coordinator is unreachable.";
const AccessibleElement notice{QAccessible::StaticText,
                               "Background sync is not running. The drive may be stale until it restarts."};

class DropdownWorkerLoss : public ::testing::Test {
protected:
    void SetUp() override {
        orvel::test_support::offscreenApplication();
        sm::testing::TestWorkerProcess::Options options;
        options.directory = temp.path();
        worker = std::make_unique<sm::testing::TestWorkerProcess>(options);
        worker->start();
        manuscripts = (temp.path() / "Manuscripts").string();
        worker->addRepo(manuscripts, "Manuscripts");
        worker->addRepo((temp.path() / "Field Notes").string(), "Field Notes");

        // The application's timing but for the pause after a failed
        // connection: long enough that no second retry comes while the test
        // looks, so what shows came with the first.
        sm::DaemonSocketClient::Options client;
        client.logger = orvel::platform::log::Logger(log, "com.vorne.orvel.app", "daemon");
        client.timing = {3s, 3s, 1s};
        store = SyncStore::make(std::make_shared<sm::DaemonSocketClient>(worker->socketPath().string(), 5.0, nullptr,
                                                                          client),
                                false, app.environment().runtime);
        orvel::orvel_menu_bar::ApplicationDropdownActions actions;
        actions.availableHeight = [] { return 900; };
        dropdown = std::make_unique<RepoListView>(
            store, orvel::orvel_menu_bar::applicationDropdownEnvironment(app.environment(), std::move(actions)));
    }
    void TearDown() override {
        dropdown.reset();
        if (store) store->stopLiveUpdates();
        app.settle();
    }

    Elements elements() { return orvel::test_support::accessibleElements(*dropdown); }
    // Runs the store's tasks and the widgets' events until `ready` holds;
    // the limit turns a hang into a failure, no speed is judged.
    bool pumpUntil(const std::function<bool()>& ready, std::chrono::seconds limit = 60s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            app.settle();
            QApplication::processEvents();
            if (ready()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::size_t failedConnections() const {
        const auto messages = log->messages();
        return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [](const std::string& line) {
            return line.find("orvel: subscribe connect failed") != std::string::npos;
        }));
    }
    void screenshot(const std::string& name) {
        for (int round = 0; round < 3; ++round) {
            app.settle();
            QApplication::processEvents();
        }
        orvel::test_support::saveWidgetScreenshot(*dropdown, name);
    }

    const orvel::platform::bundle::ScopedMainBundle product{
        orvel::platform::bundle::BundleInfo(orvel::platform::json::Json{{"CFBundleDisplayName", "Quillbank"}})};
    sm::testing::TempDirectory temp;
    std::unique_ptr<sm::testing::TestWorkerProcess> worker;
    std::string manuscripts;
    std::shared_ptr<orvel::platform::log::CapturingSink> log = std::make_shared<orvel::platform::log::CapturingSink>();
    orvel::test_support::MenuBarAppFixture app;
    std::shared_ptr<SyncStore> store;
    std::unique_ptr<RepoListView> dropdown;
};

// Killed while the dropdown shows its projects live: at the subscription's
// first failed reconnection the dropdown says background sync is not
// running, every project reads "Offline" and the tray icon asks for
// attention. Started again: the notice goes, the projects are live again,
// as they were, and the status stream carries changes again.
TEST_F(DropdownWorkerLoss, AKilledWorkerShowsUntilItIsBackAndNothingIsLost) {
    dropdown->show();
    ASSERT_TRUE(pumpUntil([&] {
        return holdsInOrder(elements(), projectRow("Manuscripts", live, "Live")) &&
               holdsInOrder(elements(), projectRow("Field Notes", live, "Live"));
    })) << "the dropdown reads:" << describe(elements());
    ASSERT_TRUE(worker->waitForMethod("sync.subscribe").has_value());
    const auto before = store->repos.value();
    screenshot("dropdown-worker-live");
    EXPECT_NE(store->menuBarIconState(false).stateCase(), sm::MenuBarIconState::Case::attention);

    worker->kill();
    ASSERT_TRUE(pumpUntil([&] {
        const Elements shown = elements();
        return std::find(shown.begin(), shown.end(), notice) != shown.end();
    })) << "no notice after the kill; the dropdown reads:" << describe(elements());
    EXPECT_EQ(failedConnections(), 1u) << "the notice came with the first failed reconnection";
    ASSERT_TRUE(pumpUntil([&] {
        return holdsInOrder(elements(), projectRow("Manuscripts", offline, "Offline")) &&
               holdsInOrder(elements(), projectRow("Field Notes", offline, "Offline"));
    })) << "the dropdown reads:" << describe(elements());
    EXPECT_EQ(store->menuBarIconState(false), sm::MenuBarIconState::attention("sync is not running"))
        << "the tray icon asks for attention: " << store->menuBarIconState(false).accessibilityLabel();
    screenshot("dropdown-worker-killed");
    // Showing the dropdown again while the worker is gone changes nothing.
    dropdown->hide();
    dropdown->show();
    ASSERT_TRUE(pumpUntil([&] { return holdsInOrder(elements(), projectRow("Manuscripts", offline, "Offline")); }));

    const std::size_t requestsBefore = worker->requests().size();
    worker->start();
    ASSERT_TRUE(pumpUntil([&] {
        const Elements shown = elements();
        return std::find(shown.begin(), shown.end(), notice) == shown.end() &&
               holdsInOrder(shown, projectRow("Manuscripts", live, "Live")) &&
               holdsInOrder(shown, projectRow("Field Notes", live, "Live"));
    })) << "the dropdown reads:" << describe(elements());
    EXPECT_EQ(store->repos.value(), before) << "the projects as they were";
    EXPECT_FALSE(store->daemonUnreachable.value());
    EXPECT_FALSE(store->lastError->has_value());
    EXPECT_TRUE(worker->waitForMethod("sync.status", requestsBefore).has_value()) << "listed again once back";
    EXPECT_NE(store->menuBarIconState(false).stateCase(), sm::MenuBarIconState::Case::attention);

    // The status stream is live again: a change reaches the row.
    worker->setState(manuscripts, "conflict", 2);
    EXPECT_TRUE(pumpUntil([&] {
        return holdsInOrder(
            elements(), projectRow("Manuscripts", "2 conflicts need resolution. Open the resolver.", "2 conflicts"));
    })) << "the dropdown reads:" << describe(elements());
    worker->setState(manuscripts, "live");
    ASSERT_TRUE(pumpUntil([&] { return holdsInOrder(elements(), projectRow("Manuscripts", live, "Live")); }));
    screenshot("dropdown-worker-back");
}

}  // namespace dropdown_worker_loss_tests
