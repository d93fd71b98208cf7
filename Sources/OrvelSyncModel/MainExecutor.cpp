/*
 * Forwards each posted task to a one-thread pool, so no two tasks overlap.
 */
#include "OrvelSyncModel/MainExecutor.hpp"

namespace orvel::sync_model {

SerialThreadExecutor::SerialThreadExecutor() = default;

SerialThreadExecutor::~SerialThreadExecutor() = default;

void SerialThreadExecutor::post(std::function<void()> task) { thread_.post(std::move(task)); }

}  // namespace orvel::sync_model
