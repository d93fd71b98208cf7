// The flow's sources and threads: the application's generator and picker
// draw from the given source, and worker calls run off the main thread
// and are applied on it.

#include <gtest/gtest.h>

#include "OrvelSyncModelTests/Recovery/EncryptDriveFlow/EncryptDriveFlowTesting.hpp"

namespace orvel::sync_model::encrypt_drive_flow_tests {

// Generator and picker each get their own source with the same seed, so drawing phrases does not
// shift the picked positions. The fixed seed makes every run draw the same values.
TEST(EncryptDriveFlowSources, TheApplicationsGeneratorAndPickerDrawFromTheGivenSource) {
    const auto generate = EncryptDriveFlow::phraseGenerator(std::make_shared<platform::crypto::SeededRandomSource>(3));
    const auto pick = EncryptDriveFlow::challengePicker(std::make_shared<platform::crypto::SeededRandomSource>(3));
    const std::string phrase = generate();
    EXPECT_EQ(RecoveryPassphrase::words(phrase).size(), 10u);
    // A generated phrase is already in canonical form, so canonicalizing it changes nothing.
    EXPECT_EQ(RecoveryPassphrase::canonical(phrase), phrase);
    EXPECT_NE(generate(), phrase);
    // The positions count from 1 and include the last word. They must differ, or one word would
    // answer both questions.
    for (int k = 0; k < 20; ++k) {
        const auto [first, second] = pick(10);
        EXPECT_NE(first, second);
        EXPECT_TRUE(first >= 1 && first <= 10 && second >= 1 && second <= 10);
    }
    EXPECT_THROW((void)EncryptDriveFlow::phraseGenerator(nullptr), std::invalid_argument);
}

// Uses a real main thread and a one-thread pool in place of the hand-driven executors. Each wait
// is limited to 30 seconds, so a lost completion fails the test instead of hanging it.
TEST(EncryptDriveFlowThreads, RunsWorkerCallsOffTheMainThreadAndAppliesThemOnIt) {
    auto mainThread = std::make_shared<SerialThreadExecutor>();
    auto client = std::make_shared<test_support::ScriptedRecoveryDaemonClient>();
    client->scriptPrepare({"Able acid", "KIT", "scope-1"});
    client->scriptProvision({"ok", "scope-1"});
    std::shared_ptr<EncryptDriveFlow> flow;
    // Runs work on the main thread and waits for it, so the steps of the test stay in order.
    const auto onMainThread = [&](std::function<void()> work) {
        std::promise<void> ran;
        mainThread->post([&] {
            work();
            ran.set_value();
        });
        ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    };
    onMainThread([&] {
        flow = EncryptDriveFlow::create(
            "/d", client, [] { return std::string("Fresh phrase"); },
            [](std::int64_t) { return std::pair<std::int64_t, std::int64_t>(1, 2); }, mainThread,
            std::make_shared<ThreadPoolExecutor>(1));
    });
    std::promise<bool> prepared;
    // Called from the test's thread on purpose: the completion must still arrive on the main
    // thread.
    flow->begin([&] { prepared.set_value(mainThread->isExecutorThread()); });
    auto preparedFuture = prepared.get_future();
    ASSERT_EQ(preparedFuture.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(preparedFuture.get());
    onMainThread([&] {
        flow->setConfirmationFirst("a", false);
        for (const auto* typed : {"a", "ab", "abl", "able"}) flow->setConfirmationFirst(typed, false);
        for (const auto* typed : {"a", "ac", "aci", "acid"}) flow->setConfirmationSecond(typed, false);
    });
    std::promise<EncryptDriveStep> provisioned;
    // The step is read inside the completion, which shows that the final step is published before
    // the completion runs.
    flow->provision([&] { provisioned.set_value(flow->step().value()); });
    auto provisionedFuture = provisioned.get_future();
    ASSERT_EQ(provisionedFuture.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(provisionedFuture.get(), EncryptDriveStep::done("scope-1"));
    // The test's reference is released on the main thread, where the flow's answers are applied.
    onMainThread([&] { flow.reset(); });
}

}  // namespace orvel::sync_model::encrypt_drive_flow_tests
