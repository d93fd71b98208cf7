#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "OrvelSyncModel/MainExecutor.hpp"

class QObject;

namespace orvel::quillbank {

// The Qt main thread as the main executor: each task runs in the
// application's event loop, in the order posted, from any thread. Tasks
// posted before the application is attached wait and are handed to its
// event loop, first, when it is; tasks posted after it is detached are
// dropped.
class QtMainExecutor final : public sync_model::MainExecutor {
public:
    void post(std::function<void()> task) override;

    // On the main thread, once the application exists: `application` runs
    // the waiting tasks and every later one.
    void attach(QObject& application);
    // On the main thread, before the application goes: later tasks are
    // dropped, and so are any still waiting.
    void detach();

private:
    std::mutex mutex_;
    QObject* application_ = nullptr;
    bool detached_ = false;
    std::vector<std::function<void()>> waiting_;
};

}  // namespace orvel::quillbank
