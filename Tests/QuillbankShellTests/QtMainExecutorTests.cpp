/*
 * Follows one executor through its whole life: tasks posted before an application exists, while it
 * is attached, and after it is detached.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QThread>

#include "Quillbank/Shell/QtMainExecutor.hpp"

using orvel::quillbank::QtMainExecutor;

TEST(QtMainExecutor, TasksPostedBeforeTheApplicationRunOnItsLoopInOrderAndNoneAfterItIsDetached) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QtMainExecutor executor;
    std::mutex mutex;
    std::vector<std::string> ran;
    // The name is captured by value because the task runs after this call has returned; the rest
    // is shared by reference.
    const auto task = [&](std::string name) {
        return [&, name] {
            EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread()) << name;
            std::lock_guard lock(mutex);
            ran.push_back(name);
        };
    };
    // An activation answered on another thread before the application exists.
    std::thread([&] { executor.post(task("early from a thread")); }).join();
    executor.post(task("early"));
    {
        int argc = 1;
        char name[] = "qt-main-executor-tests";
        char* argv[] = {name, nullptr};
        QApplication application(argc, argv);
        executor.attach(application);
        // Joining before the next post fixes the order of the queue.
        std::thread([&] { executor.post(task("running from a thread")); }).join();
        // Posted last, so the three named tasks have run by the time the loop ends.
        executor.post([] { QCoreApplication::quit(); });
        EXPECT_TRUE(ran.empty()) << "tasks run in the event loop, not when posted";
        application.exec();
        // Detaching comes before the application is destroyed at the end of this block; both later
        // posts must be dropped.
        executor.detach();
        executor.post(task("after the end"));
    }
    executor.post(task("after the application"));
    EXPECT_EQ(ran, (std::vector<std::string>{"early from a thread", "early", "running from a thread"}));
}
