#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "Platform/FileProvider/FileProviderDomain.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"

namespace orvel::platform::file_provider {

// One answer of the host to a domain listing: the domains, in the host's
// order, or the host's error.
struct DomainListingResult {
    std::vector<FileProviderDomain> domains;
    std::optional<FileProviderError> error;
};

// The per-domain calls of the host. Both return at once; the completion runs
// exactly once, on whatever thread the host finishes on (possibly the
// calling one), with the host's error or none.
class FileProviderManager {
public:
    using Completion = std::function<void(std::optional<FileProviderError>)>;

    virtual ~FileProviderManager() = default;

    // Tells the host that the container's content changed
    // (FileProviderItemIdentifier::workingSet or ::rootContainer).
    virtual void signalEnumerator(std::string_view containerIdentifier, Completion completion) = 0;
    // Drops the downloaded content below the item, keeping the items.
    virtual void evictItem(std::string_view itemIdentifier, Completion completion) = 0;
};

// The drive host's domain management: which domains of this application are
// registered, adding and removing one, and the manager of a domain.
class FileProviderSystem {
public:
    using ListingCompletion = std::function<void(DomainListingResult)>;

    virtual ~FileProviderSystem() = default;

    // Whether domains keep their user information (on the Linux host they
    // do); without it a listed domain never carries any.
    virtual bool supportsDomainUserInfo() const = 0;

    // Asks for the registered domains. Returns at once; the completion runs
    // at most once, on any thread. A host may never answer: callers that
    // cannot wait forever put their own deadline around it.
    virtual void getDomains(ListingCompletion completion) = 0;

    // Registers the domain (a registered one with the same identifier is
    // replaced). Blocks until the host confirms; throws FileProviderError.
    virtual void addDomain(const FileProviderDomain& domain) = 0;

    // Removes the domain in the given mode. Blocks until the host confirms;
    // the result is where the host preserved the domain's unsynchronised
    // data, if it reported a place. Throws FileProviderError.
    virtual std::optional<std::filesystem::path> removeDomain(const FileProviderDomain& domain,
                                                              DomainRemovalMode mode) = 0;

    // The manager of the domain, or null when the host gives none (the
    // domain is unknown to it, or this process may not reach it).
    virtual std::shared_ptr<FileProviderManager> manager(const FileProviderDomain& domain) = 0;

    // getDomains, waiting for the answer without a deadline. Throws the
    // host's error, or listingAbandoned when the host dropped the request
    // without answering it.
    std::vector<FileProviderDomain> listDomains();
};

}  // namespace orvel::platform::file_provider
