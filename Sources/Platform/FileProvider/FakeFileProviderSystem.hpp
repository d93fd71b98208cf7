#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/FileProvider/FileProviderSystem.hpp"

namespace orvel::platform::file_provider {

// One call a FakeFileProviderSystem (or one of its managers) received.
struct FakeFileProviderCall {
    enum class Kind { getDomains, addDomain, removeDomain, manager, signalEnumerator, evictItem };

    Kind kind = Kind::getDomains;
    // The domain passed (empty for getDomains).
    FileProviderDomain domain;
    // removeDomain only.
    std::optional<DomainRemovalMode> mode;
    // signalEnumerator and evictItem only.
    std::string itemIdentifier;

    // A one-line form for comparing call sequences in tests:
    // "getDomains", "addDomain <id> '<name>'" (with " epoch=<value>" for each
    // user-information entry), "removeDomain <id> '<name>' <mode>",
    // "manager <id>", "signalEnumerator <id> <container>", "evictItem <id> <item>".
    std::string text() const;
};

// An in-process drive host for tests. It keeps a list of registered domains,
// records every call in order and can be scripted: listings that fail, that
// never answer, or after which a domain vanishes; a domain that loses its
// user information; failing add, remove, signal and evict calls; where
// removal preserves data; whether managers exist; and whether the host keeps
// user information at all (the earlier-system branch). Identifiers match by
// canonical equivalence. Thread-safe; completions run on the calling thread
// and never under the fake's lock.
class FakeFileProviderSystem final : public FileProviderSystem {
public:
    enum class ManagerAvailability { registeredDomainsOnly, always, never };

    FakeFileProviderSystem();
    ~FakeFileProviderSystem() override;
    FakeFileProviderSystem(const FakeFileProviderSystem&) = delete;
    FakeFileProviderSystem& operator=(const FakeFileProviderSystem&) = delete;

    // FileProviderSystem
    bool supportsDomainUserInfo() const override;
    void getDomains(ListingCompletion completion) override;
    void addDomain(const FileProviderDomain& domain) override;
    std::optional<std::filesystem::path> removeDomain(const FileProviderDomain& domain,
                                                      DomainRemovalMode mode) override;
    std::shared_ptr<FileProviderManager> manager(const FileProviderDomain& domain) override;

    // State.
    void setRegisteredDomains(std::vector<FileProviderDomain> domains);
    std::vector<FileProviderDomain> registeredDomains() const;
    void setSupportsDomainUserInfo(bool supported);

    // Recording.
    std::vector<FakeFileProviderCall> calls() const;
    std::vector<std::string> callTexts() const;
    std::size_t callCount(FakeFileProviderCall::Kind kind) const;
    void clearCalls();
    // Called with every call as it is recorded (before the call acts), on the
    // caller's thread, so a test can interleave the calls with its own events.
    void setCallObserver(std::function<void(const FakeFileProviderCall&)> observer);

    // Scripting of listings.
    // The next `count` listings answer with `error`.
    void failNextListings(FileProviderError error, int count = 1);
    // While held, listings are kept unanswered (a host that never answers).
    void holdListings(bool hold);
    std::size_t heldListingCount() const;
    // Answers every held listing with the domains registered now.
    void answerHeldListings();
    // Drops every held listing without answering it.
    void abandonHeldListings();
    // After `listings` more listings have been answered, the domain is
    // removed as if by someone else (a domain that vanishes between two
    // listings).
    void removeAfterListings(std::string identifier, int listings);

    // Scripting of domains.
    // The registered domain loses its user information now.
    void loseUserInfo(std::string_view identifier);
    // Whether added domains keep the user information they were added with
    // (default true).
    void setAddKeepsUserInfo(bool keeps);
    void failNextAdd(FileProviderError error);
    void failNextRemove(FileProviderError error);
    // Where a removal with preserveDirtyUserData reports the preserved data
    // (default none). removeAll never reports a place.
    void setPreservedLocation(std::optional<std::filesystem::path> location);
    // A completion that never comes: the next addition (removal) takes effect
    // on the host, and then, instead of returning to its caller, the fake
    // calls `instead` on the caller's thread, outside its lock. A test makes
    // `instead` throw what stands for the calling process dying, so the
    // caller never learns the outcome (for a removal: where the data was
    // preserved) while the host keeps the change. When `instead` returns, the
    // call returns as usual. Applies to one call; an empty function disarms.
    void loseNextAddCompletion(std::function<void()> instead);
    void loseNextRemoveCompletion(std::function<void()> instead);
    void setManagerAvailability(ManagerAvailability availability);
    // The error signalEnumerator / evictItem complete with (default none).
    void setSignalError(std::optional<FileProviderError> error);
    void setEvictError(std::optional<FileProviderError> error);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace orvel::platform::file_provider
