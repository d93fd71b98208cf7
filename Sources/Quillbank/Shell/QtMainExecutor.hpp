#pragma once

#include "OrvelSyncModel/MainExecutor.hpp"

namespace orvel::quillbank {

// The Qt main thread as the main executor: each task runs in the
// application's event loop, in the order posted. Requires a running
// QCoreApplication; tasks posted after it ends are dropped.
class QtMainExecutor final : public sync_model::MainExecutor {
public:
    void post(std::function<void()> task) override;
};

}  // namespace orvel::quillbank
