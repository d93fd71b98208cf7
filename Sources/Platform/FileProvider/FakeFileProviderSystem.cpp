/*
 * Plays the drive host in process. The listing, add, remove and manager calls first record
 * themselves, then take the mutex again to act on one shared State that the script setters have
 * prepared. Managers hold the same State, so their signal and evict calls land in the same record.
 * Failures scripted for an add or a removal are used up by the call that meets them, while signal
 * and evict errors stay until they are set again. Completions and the observer run after the mutex
 * is released, because they may call back into the fake.
 */
#include "Platform/FileProvider/FakeFileProviderSystem.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

namespace orvel::platform::file_provider {
namespace {

bool sameIdentifier(std::string_view a, std::string_view b) { return domainIdentifierKey(a) == domainIdentifierKey(b); }

}  // namespace

// Shared by the fake and its managers, so a manager can outlive the fake and still record its
// calls. The mutex is not recursive: find and answerLocked expect it held, while record takes it
// itself and must be called without it.
struct FakeFileProviderSystem::State {
    mutable std::mutex mutex;
    std::vector<FileProviderDomain> domains;
    bool supportsUserInfo = true;
    bool addKeepsUserInfo = true;
    std::vector<FakeFileProviderCall> calls;
    std::function<void(const FakeFileProviderCall&)> observer;
    std::deque<FileProviderError> listingFailures;
    bool holding = false;
    std::vector<ListingCompletion> held;
    struct Vanish {
        std::string identifier;
        // Listings still to be answered before the domain goes; at least 1 when stored.
        int remaining;
    };
    std::vector<Vanish> vanishing;
    std::optional<FileProviderError> addFailure;
    std::optional<FileProviderError> removeFailure;
    std::optional<std::filesystem::path> preservedLocation;
    std::function<void()> lostAddCompletion;
    std::function<void()> lostRemoveCompletion;
    ManagerAvailability managers = ManagerAvailability::registeredDomainsOnly;
    std::optional<FileProviderError> signalError;
    std::optional<FileProviderError> evictError;

    // The call is stored before the observer runs, so an observer that reads calls() already finds
    // it there. The observer is copied under the mutex, which lets another thread replace it while
    // the copy is running.
    void record(FakeFileProviderCall call) {
        std::function<void(const FakeFileProviderCall&)> observe;
        {
            std::lock_guard guard(mutex);
            calls.push_back(call);
            observe = observer;
        }
        if (observe) observe(call);
    }

    std::vector<FileProviderDomain>::iterator find(std::string_view identifier) {
        return std::find_if(domains.begin(), domains.end(),
                            [&](const FileProviderDomain& d) { return sameIdentifier(d.identifier, identifier); });
    }

    // The listing as the host hands it out; counts it as answered. Under mutex.
    std::vector<FileProviderDomain> answerLocked() {
        // The copy is taken before the countdown below, so the listing that brings a count to zero
        // still shows the domain. With a count of 2, two listings contain it and the third is the
        // first without it.
        auto listed = domains;
        if (!supportsUserInfo) {
            // Only the copy loses its user information; the stored domains keep theirs, and
            // registeredDomains() still shows it.
            for (auto& domain : listed) domain.userInfo.reset();
        }
        for (auto& vanish : vanishing) {
            if (--vanish.remaining == 0) {
                // The domain may have been removed by another call in the meantime; then there is
                // nothing to erase.
                if (auto it = find(vanish.identifier); it != domains.end()) domains.erase(it);
            }
        }
        std::erase_if(vanishing, [](const Vanish& v) { return v.remaining <= 0; });
        return listed;
    }
};

namespace {

// Keeps the domain as it was passed to manager(), and does not look again whether it is still
// registered when a call arrives.
class FakeManager final : public FileProviderManager {
public:
    FakeManager(std::shared_ptr<FakeFileProviderSystem::State> state, FileProviderDomain domain)
        : state_(std::move(state)), domain_(std::move(domain)) {}

    void signalEnumerator(std::string_view containerIdentifier, Completion completion) override {
        run(FakeFileProviderCall::Kind::signalEnumerator, containerIdentifier, std::move(completion));
    }
    void evictItem(std::string_view itemIdentifier, Completion completion) override {
        run(FakeFileProviderCall::Kind::evictItem, itemIdentifier, std::move(completion));
    }

private:
    void run(FakeFileProviderCall::Kind kind, std::string_view item, Completion completion) {
        state_->record({kind, domain_, std::nullopt, std::string(item)});
        std::optional<FileProviderError> error;
        {
            std::lock_guard guard(state_->mutex);
            // Copied, not taken, so the same error answers later calls too.
            error = kind == FakeFileProviderCall::Kind::signalEnumerator ? state_->signalError : state_->evictError;
        }
        if (completion) completion(std::move(error));
    }

    std::shared_ptr<FakeFileProviderSystem::State> state_;
    FileProviderDomain domain_;
};

}  // namespace

std::string FakeFileProviderCall::text() const {
    switch (kind) {
        case Kind::getDomains: return "getDomains";
        case Kind::addDomain: {
            std::string text = "addDomain " + domain.identifier + " '" + domain.displayName + "'";
            if (domain.userInfo) {
                // The map iterates in key order, so the text does not depend on the order of
                // insertion: an entry epoch=3 on domain d1 named Work gives "addDomain d1 'Work'
                // epoch=3".
                for (const auto& [key, value] : *domain.userInfo) text += " " + key + "=" + value;
            }
            return text;
        }
        case Kind::removeDomain:
            return "removeDomain " + domain.identifier + " '" + domain.displayName + "' " +
                   std::string(removalModeText(mode.value_or(DomainRemovalMode::removeAll)));
        case Kind::manager: return "manager " + domain.identifier;
        case Kind::signalEnumerator: return "signalEnumerator " + domain.identifier + " " + itemIdentifier;
        case Kind::evictItem: return "evictItem " + domain.identifier + " " + itemIdentifier;
    }
    return {};
}

FakeFileProviderSystem::FakeFileProviderSystem() : state_(std::make_shared<State>()) {}

// Managers may keep the State alive after this object, and the held completions would stay alive
// with it; dropping them here releases them now.
FakeFileProviderSystem::~FakeFileProviderSystem() { abandonHeldListings(); }

bool FakeFileProviderSystem::supportsDomainUserInfo() const {
    std::lock_guard guard(state_->mutex);
    return state_->supportsUserInfo;
}

void FakeFileProviderSystem::getDomains(ListingCompletion completion) {
    state_->record({FakeFileProviderCall::Kind::getDomains, {}, std::nullopt, {}});
    DomainListingResult result;
    {
        std::lock_guard guard(state_->mutex);
        // Scripted failures come before holding, so a listing can fail even while listings are
        // held. A failed or held listing does not advance the vanishing countdown, since only
        // answerLocked does that.
        if (!state_->listingFailures.empty()) {
            result.error = state_->listingFailures.front();
            state_->listingFailures.pop_front();
        } else if (state_->holding) {
            state_->held.push_back(std::move(completion));
            return;
        } else {
            result.domains = state_->answerLocked();
        }
    }
    if (completion) completion(std::move(result));
}

void FakeFileProviderSystem::addDomain(const FileProviderDomain& domain) {
    state_->record({FakeFileProviderCall::Kind::addDomain, domain, std::nullopt, {}});
    std::function<void()> lostCompletion;
    {
        std::lock_guard guard(state_->mutex);
        // Checked before the list is touched: a failed addition leaves the domains as they were
        // and keeps a lost completion armed for the next one.
        if (state_->addFailure) {
            auto error = *state_->addFailure;
            state_->addFailure.reset();
            throw error;
        }
        auto added = domain;
        if (!state_->addKeepsUserInfo) added.userInfo.reset();
        // Adding an identifier that is already registered replaces the domain in place, keeping
        // its position; the spelling of the identifier becomes the new one.
        if (auto it = state_->find(domain.identifier); it != state_->domains.end()) {
            *it = std::move(added);
        } else {
            state_->domains.push_back(std::move(added));
        }
        // Disarmed before it runs, so an addition made from inside the callback completes
        // normally.
        lostCompletion = std::exchange(state_->lostAddCompletion, nullptr);
    }
    if (lostCompletion) lostCompletion();
}

std::optional<std::filesystem::path> FakeFileProviderSystem::removeDomain(const FileProviderDomain& domain,
                                                                          DomainRemovalMode mode) {
    state_->record({FakeFileProviderCall::Kind::removeDomain, domain, mode, {}});
    // A unique_lock, because the mutex has to be released early, before the lost completion is
    // called.
    std::unique_lock guard(state_->mutex);
    if (state_->removeFailure) {
        auto error = *state_->removeFailure;
        state_->removeFailure.reset();
        throw error;
    }
    auto it = state_->find(domain.identifier);
    // An unknown domain throws before the lost completion is taken, so that one waits for a
    // removal that succeeds.
    if (it == state_->domains.end()) throw FileProviderError::noSuchDomain(domain.identifier);
    state_->domains.erase(it);
    std::optional<std::filesystem::path> preserved;
    if (mode == DomainRemovalMode::preserveDirtyUserData) preserved = state_->preservedLocation;
    if (auto lostCompletion = std::exchange(state_->lostRemoveCompletion, nullptr)) {
        guard.unlock();
        // If this throws, the preserved location never reaches the caller although the domain is
        // already erased. The guard no longer owns the mutex, so unwinding does not unlock it
        // twice.
        lostCompletion();
    }
    return preserved;
}

std::shared_ptr<FileProviderManager> FakeFileProviderSystem::manager(const FileProviderDomain& domain) {
    state_->record({FakeFileProviderCall::Kind::manager, domain, std::nullopt, {}});
    std::lock_guard guard(state_->mutex);
    // The call is recorded even when no manager is handed out.
    switch (state_->managers) {
        case ManagerAvailability::never: return nullptr;
        case ManagerAvailability::registeredDomainsOnly:
            if (state_->find(domain.identifier) == state_->domains.end()) return nullptr;
            break;
        case ManagerAvailability::always: break;
    }
    return std::make_shared<FakeManager>(state_, domain);
}

// Replaces the whole list without looking for duplicates; where two identifiers match, find
// returns the first.
void FakeFileProviderSystem::setRegisteredDomains(std::vector<FileProviderDomain> domains) {
    std::lock_guard guard(state_->mutex);
    state_->domains = std::move(domains);
}

std::vector<FileProviderDomain> FakeFileProviderSystem::registeredDomains() const {
    std::lock_guard guard(state_->mutex);
    return state_->domains;
}

void FakeFileProviderSystem::setSupportsDomainUserInfo(bool supported) {
    std::lock_guard guard(state_->mutex);
    state_->supportsUserInfo = supported;
}

std::vector<FakeFileProviderCall> FakeFileProviderSystem::calls() const {
    std::lock_guard guard(state_->mutex);
    return state_->calls;
}

std::vector<std::string> FakeFileProviderSystem::callTexts() const {
    std::vector<std::string> texts;
    // calls() returns a copy, so the texts are built without holding the mutex.
    for (const auto& call : calls()) texts.push_back(call.text());
    return texts;
}

std::size_t FakeFileProviderSystem::callCount(FakeFileProviderCall::Kind kind) const {
    std::lock_guard guard(state_->mutex);
    return static_cast<std::size_t>(std::count_if(state_->calls.begin(), state_->calls.end(),
                                                  [&](const FakeFileProviderCall& c) { return c.kind == kind; }));
}

void FakeFileProviderSystem::clearCalls() {
    std::lock_guard guard(state_->mutex);
    state_->calls.clear();
}

void FakeFileProviderSystem::setCallObserver(std::function<void(const FakeFileProviderCall&)> observer) {
    std::lock_guard guard(state_->mutex);
    state_->observer = std::move(observer);
}

void FakeFileProviderSystem::failNextListings(FileProviderError error, int count) {
    std::lock_guard guard(state_->mutex);
    // Failures queue up behind those already waiting; a count of zero or less adds none.
    for (int i = 0; i < count; ++i) state_->listingFailures.push_back(error);
}

void FakeFileProviderSystem::holdListings(bool hold) {
    std::lock_guard guard(state_->mutex);
    // Turning holding off affects new listings only; those already held wait for
    // answerHeldListings or abandonHeldListings.
    state_->holding = hold;
}

std::size_t FakeFileProviderSystem::heldListingCount() const {
    std::lock_guard guard(state_->mutex);
    return state_->held.size();
}

// Takes the held completions and computes their answers under one lock, then calls them in order
// of arrival. Each answer counts as a listing: with two held and a vanishing count of 1, the first
// contains the domain and the second does not. A listing started from a completion goes to the new
// held list, not into this loop.
void FakeFileProviderSystem::answerHeldListings() {
    std::vector<ListingCompletion> held;
    std::vector<std::vector<FileProviderDomain>> answers;
    {
        std::lock_guard guard(state_->mutex);
        held.swap(state_->held);
        for (std::size_t i = 0; i < held.size(); ++i) answers.push_back(state_->answerLocked());
    }
    for (std::size_t i = 0; i < held.size(); ++i) {
        if (held[i]) held[i](DomainListingResult{std::move(answers[i]), std::nullopt});
    }
}

void FakeFileProviderSystem::abandonHeldListings() {
    std::vector<ListingCompletion> held;
    {
        std::lock_guard guard(state_->mutex);
        held.swap(state_->held);
    }
    held.clear();  // outside the lock: dropping a completion may wake its waiter
}

void FakeFileProviderSystem::removeAfterListings(std::string identifier, int listings) {
    std::lock_guard guard(state_->mutex);
    // Raised to at least 1, because answerLocked decrements before comparing with zero: a stored 0
    // would become -1, and the entry would be dropped without removing the domain.
    state_->vanishing.push_back({std::move(identifier), std::max(listings, 1)});
}

void FakeFileProviderSystem::loseUserInfo(std::string_view identifier) {
    std::lock_guard guard(state_->mutex);
    if (auto it = state_->find(identifier); it != state_->domains.end()) it->userInfo.reset();
}

void FakeFileProviderSystem::setAddKeepsUserInfo(bool keeps) {
    std::lock_guard guard(state_->mutex);
    state_->addKeepsUserInfo = keeps;
}

void FakeFileProviderSystem::failNextAdd(FileProviderError error) {
    std::lock_guard guard(state_->mutex);
    // One slot, not a queue: a second call before the next addition replaces the first error.
    state_->addFailure = std::move(error);
}

void FakeFileProviderSystem::failNextRemove(FileProviderError error) {
    std::lock_guard guard(state_->mutex);
    state_->removeFailure = std::move(error);
}

void FakeFileProviderSystem::setPreservedLocation(std::optional<std::filesystem::path> location) {
    std::lock_guard guard(state_->mutex);
    state_->preservedLocation = std::move(location);
}

void FakeFileProviderSystem::loseNextAddCompletion(std::function<void()> instead) {
    std::lock_guard guard(state_->mutex);
    state_->lostAddCompletion = std::move(instead);
}

void FakeFileProviderSystem::loseNextRemoveCompletion(std::function<void()> instead) {
    std::lock_guard guard(state_->mutex);
    state_->lostRemoveCompletion = std::move(instead);
}

void FakeFileProviderSystem::setManagerAvailability(ManagerAvailability availability) {
    std::lock_guard guard(state_->mutex);
    state_->managers = availability;
}

void FakeFileProviderSystem::setSignalError(std::optional<FileProviderError> error) {
    std::lock_guard guard(state_->mutex);
    // An empty optional makes later signals succeed again.
    state_->signalError = std::move(error);
}

void FakeFileProviderSystem::setEvictError(std::optional<FileProviderError> error) {
    std::lock_guard guard(state_->mutex);
    state_->evictError = std::move(error);
}

}  // namespace orvel::platform::file_provider
