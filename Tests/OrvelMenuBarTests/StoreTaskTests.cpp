#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/TaskHandle.hpp"
#include "OrvelSyncModel/MainExecutor.hpp"
#include "OrvelSyncModel/Published.hpp"
#include "Platform/System/Scheduler.hpp"

namespace {

using orvel::orvel_menu_bar::TaskHandle;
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

}  // namespace
