#pragma once

#include "Platform/FileProvider/FileProviderSystem.hpp"

namespace orvel::platform::file_provider {

// The host on a system where no drive host runs yet: every call fails with
// FileProviderError::hostUnavailable (listings and manager calls through
// their completions, add and remove by throwing); domains keep user
// information, as they do on the Linux host.
class UnavailableFileProviderSystem final : public FileProviderSystem {
public:
    bool supportsDomainUserInfo() const override { return true; }
    void getDomains(ListingCompletion completion) override;
    void addDomain(const FileProviderDomain& domain) override;
    std::optional<std::filesystem::path> removeDomain(const FileProviderDomain& domain,
                                                      DomainRemovalMode mode) override;
    std::shared_ptr<FileProviderManager> manager(const FileProviderDomain& domain) override;

    static FileProviderError error();
};

}  // namespace orvel::platform::file_provider
