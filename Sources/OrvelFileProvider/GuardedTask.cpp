/*
 * Puts a task in a noexcept closure with two nested catches, so that a throw ends as one error
 * line in the log.
 */
#include "OrvelFileProvider/GuardedTask.hpp"

#include <exception>
#include <utility>

#include "OrvelFileProvider/LocalizedDescription.hpp"

namespace orvel::file_provider {

void postGuarded(sync_model::BackgroundExecutor& executor, platform::log::Logger log, std::string label,
                 std::function<void()> task) {
    executor.post([log = std::move(log), label = std::move(label), task = std::move(task)]() noexcept {
        try {
            task();
        } catch (...) {
            // Building the text can throw as well, and a throw leaving a noexcept lambda calls
            // std::terminate.
            try {
                log.error(label + " task failed: " + describeError(std::current_exception()));
            } catch (...) {
                // The log itself failed: the thread goes on all the same.
            }
        }
    });
}

}  // namespace orvel::file_provider
