#pragma once

#include <functional>
#include <string>

#include "OrvelSyncModel/BackgroundExecutor.hpp"
#include "Platform/Log/Logger.hpp"

namespace orvel::file_provider {

// Posts `task` to `executor` so that nothing it throws reaches the thread that
// runs it. A task answers the host through a completion or an observer the
// host gave it, and the host's code may throw; on a pool thread that would end
// the process. The thrown value is written instead to `log` at error level as
// "<label> task failed: <description>" ("unknown error" for a value that is no
// std::exception), and the thread goes on with its next task. Nothing is
// answered here: a completion that throws has been called, and is not called
// again.
void postGuarded(sync_model::BackgroundExecutor& executor, platform::log::Logger log, std::string label,
                 std::function<void()> task);

}  // namespace orvel::file_provider
