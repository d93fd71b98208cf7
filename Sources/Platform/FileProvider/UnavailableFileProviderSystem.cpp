/*
 * Answers without any socket or thread, using one error made in one place. Completions run on the
 * caller's own thread before the method returns, so a caller must not hold a lock that its
 * completion also takes.
 */
#include "Platform/FileProvider/UnavailableFileProviderSystem.hpp"

namespace orvel::platform::file_provider {
namespace {

// Keeps no state, so one made for any domain behaves the same.
class UnavailableManager final : public FileProviderManager {
public:
    void signalEnumerator(std::string_view, Completion completion) override {
        if (completion) completion(UnavailableFileProviderSystem::error());
    }
    void evictItem(std::string_view, Completion completion) override {
        if (completion) completion(UnavailableFileProviderSystem::error());
    }
};

}  // namespace

FileProviderError UnavailableFileProviderSystem::error() {
    return FileProviderError::hostUnavailable("no drive host is installed");
}

void UnavailableFileProviderSystem::getDomains(ListingCompletion completion) {
    // The domain list is empty beside the error, so an empty list alone does not tell that the
    // listing failed.
    if (completion) completion(DomainListingResult{{}, error()});
}

void UnavailableFileProviderSystem::addDomain(const FileProviderDomain&) { throw error(); }

std::optional<std::filesystem::path> UnavailableFileProviderSystem::removeDomain(const FileProviderDomain&,
                                                                                 DomainRemovalMode) {
    throw error();
}

// Never null, whatever the domain: the failure shows only when the manager is used.
std::shared_ptr<FileProviderManager> UnavailableFileProviderSystem::manager(const FileProviderDomain&) {
    return std::make_shared<UnavailableManager>();
}

}  // namespace orvel::platform::file_provider
