#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/TaskHandle.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/MainExecutor.hpp"
#include "OrvelSyncModel/Published.hpp"
#include "Platform/System/Scheduler.hpp"
#include "TestSupport/StoreFixture.hpp"

namespace {

using orvel::orvel_menu_bar::SyncStore;
using orvel::orvel_menu_bar::TaskHandle;
using orvel::sync_model::CallOutcome;
using orvel::sync_model::DaemonClient;
using orvel::sync_model::RepoSettings;
using orvel::test_support::StoreFixture;
using orvel::platform::system::ManualScheduler;
using orvel::sync_model::ChangeSignal;
using orvel::sync_model::ManualMainExecutor;
using orvel::sync_model::Published;
using namespace std::chrono_literals;

// Every write is announced before it is stored (the object-wide signal, then
// the field's will-change handlers with the incoming value while the field
// still reads the old one), and after (the change handlers), also for a
// value equal to the old one and for an in-place change.
TEST(PublishedField, EveryWriteIsAnnouncedBeforeAndAfterItIsStored) {
    ChangeSignal objectWillChange;
    Published<std::vector<int>> field{{1}, objectWillChange};
    std::vector<std::string> heard;
    const auto object = objectWillChange.subscribe([&] {
        heard.push_back("object sees " + std::to_string(field->size()));
    });
    const auto before = field.subscribeWillChange([&](const std::vector<int>& incoming) {
        heard.push_back("will " + std::to_string(incoming.size()) + " over " + std::to_string(field->size()));
    });
    const auto after = field.subscribe([&](const std::vector<int>& stored) {
        heard.push_back("did " + std::to_string(stored.size()));
    });

    field.set({1});  // equal value
    field.modify([](std::vector<int>& value) { value.push_back(2); });
    field.set({});

    const std::vector<std::string> expected{"object sees 1", "will 1 over 1", "did 1",
                                            "object sees 1", "will 2 over 1", "did 2",
                                            "object sees 2", "will 0 over 2", "did 0"};
    EXPECT_EQ(heard, expected);
}

TEST(PublishedField, DroppingAConnectionStopsItsHandler) {
    ChangeSignal objectWillChange;
    Published<int> field{0, objectWillChange};
    int objectCalls = 0;
    int willCalls = 0;
    auto object = objectWillChange.subscribe([&] { ++objectCalls; });
    auto will = field.subscribeWillChange([&](int) { ++willCalls; });
    field.set(1);
    object.reset();
    will.reset();
    field.set(2);
    EXPECT_EQ(objectCalls, 1);
    EXPECT_EQ(willCalls, 1);
    EXPECT_EQ(*field, 2);
}

struct SleepCase {
    const char* name;
    bool cancelBefore;  // cancelled before the sleep starts
    bool cancelDuring;  // cancelled while it waits
    std::chrono::nanoseconds advanced;
    bool resumed;
    bool cancelled;
};

// A sleep resumes on the main executor, once: when its time is up, or at
// once when the task is cancelled, before or while it waits.
TEST(TaskHandleSleep, ResumesOnceOnMainWhenDueOrAtOnceWhenCancelled) {
    const SleepCase cases[] = {
        {"due", false, false, 200ms, true, false},
        {"not yet due", false, false, 199ms, false, false},
        {"cancelled while waiting", false, true, 0ms, true, true},
        {"cancelled before", true, false, 0ms, true, true},
        {"cancelled, then the time passes", false, true, 1s, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto main = std::make_shared<ManualMainExecutor>();
        const auto timer = std::make_shared<ManualScheduler>();
        const auto task = TaskHandle::make();
        std::vector<bool> resumptions;
        if (c.cancelBefore) task->cancel();
        task->sleep(timer, main, 200ms, [&](bool cancelled) { resumptions.push_back(cancelled); });
        if (c.cancelDuring) task->cancel();
        timer->advance(c.advanced);
        EXPECT_TRUE(resumptions.empty()) << "resumed off the main executor";
        main->runAll();
        ASSERT_EQ(resumptions.size(), c.resumed ? 1u : 0u);
        if (c.resumed) {
            EXPECT_EQ(resumptions.front(), c.cancelled);
        }
        timer->advance(1s);
        task->cancel();
        main->runAll();
        EXPECT_EQ(resumptions.size(), 1u) << "a sleep resumes exactly once";
    }
}

// Cancelled after the wake was posted but before it ran: the task resumes
// once and sees the cancellation.
TEST(TaskHandleSleep, ACancelAfterTheWakeIsSeenWhenTheTaskResumes) {
    const auto main = std::make_shared<ManualMainExecutor>();
    const auto timer = std::make_shared<ManualScheduler>();
    const auto task = TaskHandle::make();
    std::vector<bool> resumptions;
    task->sleep(timer, main, 16'666'667ns, [&](bool cancelled) { resumptions.push_back(cancelled); });
    timer->advance(16'666'667ns);
    task->cancel();
    main->runAll();
    EXPECT_EQ(resumptions, std::vector<bool>{true});
}

// Worker calls run off the main executor and continue on it in the order
// their replies arrive, whatever order they were made in; an error reaches
// the continuation as an error. A call still held when the test ends is
// failed by the fixture, so nothing hangs.
TEST(StoreWorkerCall, ContinuesOnMainInTheOrderRepliesArrive) {
    StoreFixture f(StoreFixture::Calls::threads);
    std::vector<std::string> continued;
    const auto settingsOf = [&](const std::string& repoID) {
        f.store->callWorker<RepoSettings>(
            [repoID](DaemonClient& worker) { return worker.settings(repoID); },
            [&continued, repoID](SyncStore&, CallOutcome<RepoSettings> outcome) {
                continued.push_back(repoID + (outcome.value ? " ok" : " failed"));
            });
    };
    settingsOf("a");
    settingsOf("b");
    settingsOf("c");
    ASSERT_TRUE(f.scripted->waitForCalls(3, "repo.settings"));
    EXPECT_TRUE(continued.empty());

    const auto calls = f.scripted->calls("repo.settings");
    std::size_t indexOf[3] = {};
    for (const auto& call : calls) indexOf[call.arguments.at("repoID").get<std::string>()[0] - 'a'] = call.index;
    ASSERT_TRUE(f.scripted->release(indexOf[1], RepoSettings{}));
    ASSERT_TRUE(f.runMain());
    ASSERT_TRUE(f.scripted->releaseError(indexOf[0], orvel::sync_model::DaemonError::unsupported()));
    ASSERT_TRUE(f.runMain());
    EXPECT_EQ(continued, (std::vector<std::string>{"b ok", "a failed"}));
    EXPECT_EQ(f.scripted->heldCount(), 1u);
}

// Sleeps and main tasks of a store hold it weakly: once it is gone they do
// nothing.
TEST(StoreWorkerCall, WorkForAStoreThatIsGoneIsDropped) {
    StoreFixture f;
    int ran = 0;
    f.store->sleep(TaskHandle::make(), 200ms, [&](SyncStore&, bool) { ++ran; });
    f.store->onMain([&](SyncStore&) { ++ran; });
    f.scripted->script("repo.settings", RepoSettings{});
    f.store->callWorker<RepoSettings>([](DaemonClient& worker) { return worker.settings("a"); },
                                      [&](SyncStore&, CallOutcome<RepoSettings>) { ++ran; });
    std::weak_ptr<SyncStore> gone = f.store;
    f.store.reset();
    ASSERT_TRUE(gone.expired());
    f.advance(200ms);
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(f.scripted->callCount("repo.settings"), 1u) << "the call itself was already on its way";
}

}  // namespace
