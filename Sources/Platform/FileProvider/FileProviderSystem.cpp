#include "Platform/FileProvider/FileProviderSystem.hpp"

#include <atomic>
#include <future>
#include <utility>

namespace orvel::platform::file_provider {

std::vector<FileProviderDomain> FileProviderSystem::listDomains() {
    struct Answer {
        std::promise<std::vector<FileProviderDomain>> promise;
        std::atomic<bool> answered{false};
    };
    auto answer = std::make_shared<Answer>();
    auto future = answer->promise.get_future();
    getDomains([answer](DomainListingResult result) {
        if (answer->answered.exchange(true)) return;  // a host that answers twice: the first answer counts
        if (result.error) {
            answer->promise.set_exception(std::make_exception_ptr(*result.error));
        } else {
            answer->promise.set_value(std::move(result.domains));
        }
    });
    answer.reset();
    try {
        return future.get();
    } catch (const std::future_error&) {
        // The host dropped the completion without calling it.
        throw FileProviderError::listingAbandoned();
    }
}

}  // namespace orvel::platform::file_provider
