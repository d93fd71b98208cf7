/*
 * Keeps the authorizers of admitted connections in a map under one mutex and decides, by whether
 * an authorizer can be registered, if a connection is accepted. Invalidation empties the map under
 * the lock and revokes what it took out afterwards. Admission registers first and then runs the
 * matching callback, also outside the lock, so a callback may use the registry. The decisions have
 * fixed texts that can be parsed back.
 */
#include "OrvelTrustedCoreService/TrustedGovernedConnectionRegistry.hpp"

#include <vector>

namespace orvel::trusted_core_service {

bool TrustedGovernedConnectionRegistry::register_(
    const std::shared_ptr<trusted_ipc::TrustedXPCSessionAuthorizer>& authorizer) {
    std::lock_guard guard(lock_);
    // A null authorizer is refused and counted even while the registry is open.
    if (invalidated_ || !authorizer) {
        ++refusedCount_;
        return false;
    }
    // The shared pointer keeps the object alive, so its address can't pass to another authorizer
    // while the entry stands. Registering the same one twice leaves one entry but counts two
    // admissions.
    authorizers_[authorizer.get()] = authorizer;
    ++admittedCount_;
    return true;
}

void TrustedGovernedConnectionRegistry::unregister(const trusted_ipc::TrustedXPCSessionAuthorizer& authorizer) {
    std::shared_ptr<trusted_ipc::TrustedXPCSessionAuthorizer> removed;
    {
        std::lock_guard guard(lock_);
        const auto found = authorizers_.find(&authorizer);
        if (found == authorizers_.end()) return;
        // The last reference may go with the entry: it is dropped after the lock.
        removed = std::move(found->second);
        authorizers_.erase(found);
    }
}

void TrustedGovernedConnectionRegistry::invalidate() {
    std::vector<std::shared_ptr<trusted_ipc::TrustedXPCSessionAuthorizer>> taken;
    {
        std::lock_guard guard(lock_);
        // Set in the same critical section that empties the map: a registration either came before
        // and is revoked below, or comes after and is refused.
        invalidated_ = true;
        // Reserving first means that an allocation can fail only before an entry has been moved
        // out of the map.
        taken.reserve(authorizers_.size());
        for (auto& entry : authorizers_) taken.push_back(std::move(entry.second));
        authorizers_.clear();
    }
    for (const auto& authorizer : taken) (void)authorizer->revoke();
}

std::int64_t TrustedGovernedConnectionRegistry::registeredCount() const {
    std::lock_guard guard(lock_);
    // Falls when connections are unregistered, unlike the two counters, which only grow.
    return static_cast<std::int64_t>(authorizers_.size());
}

bool TrustedGovernedConnectionRegistry::isInvalidated() const {
    std::lock_guard guard(lock_);
    return invalidated_;
}

std::int64_t TrustedGovernedConnectionRegistry::admittedConnectionCount() const {
    std::lock_guard guard(lock_);
    return admittedCount_;
}

std::int64_t TrustedGovernedConnectionRegistry::refusedConnectionCount() const {
    std::lock_guard guard(lock_);
    return refusedCount_;
}

TrustedGovernedConnectionAdmission::Decision TrustedGovernedConnectionAdmission::admit(
    const std::shared_ptr<trusted_ipc::TrustedXPCSessionAuthorizer>& authorizer,
    TrustedGovernedConnectionRegistry& registry, const std::function<void()>& accept,
    const std::function<void()>& refuse) {
    // Registration comes before `accept`, so an invalidation that follows finds the authorizer in
    // the map and revokes it.
    if (registry.register_(authorizer)) {
        if (accept) accept();
        return Decision::accepted;
    }
    // The authorizer may be null here, as that is one of the grounds for refusal.
    if (authorizer) (void)authorizer->revoke();
    if (refuse) refuse();
    return Decision::refusedUnregistrable;
}

std::string_view text(TrustedGovernedConnectionAdmission::Decision decision) noexcept {
    switch (decision) {
        case TrustedGovernedConnectionAdmission::Decision::accepted: return "connection-accepted";
        case TrustedGovernedConnectionAdmission::Decision::refusedUnregistrable:
            return "connection-refused-unregistrable";
    }
    return "";
}

std::optional<TrustedGovernedConnectionAdmission::Decision> parseTrustedGovernedConnectionAdmissionDecision(
    std::string_view value) noexcept {
    for (const auto decision : {TrustedGovernedConnectionAdmission::Decision::accepted,
                                TrustedGovernedConnectionAdmission::Decision::refusedUnregistrable}) {
        // Comparing with text() keeps the spellings in one place; a new decision has to be added
        // to this list to be parsed.
        if (text(decision) == value) return decision;
    }
    return std::nullopt;
}

}  // namespace orvel::trusted_core_service
