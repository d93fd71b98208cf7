/*
 * Defines how a KeychainError is built and mapped to a status number, and a secret store that
 * lives in a mutex-guarded map. Names and secrets are checked before the lock is taken.
 */
#include "Platform/Keychain/SecretStore.hpp"
#include "Platform/Keychain/SecretTextRules.hpp"

namespace orvel::platform::keychain {

// The base class is initialised first, so it copies the detail before the last initialiser moves
// it away.
KeychainError::KeychainError(Case c, std::string detail)
    : std::runtime_error("keychain: " + detail), case_(c), detail_(std::move(detail)) {}

std::int32_t KeychainError::statusOf(Case c) noexcept {
    switch (c) {
        case Case::unavailable: return unavailableStatus;
        case Case::locked: return lockedStatus;
        case Case::failed: return failedStatus;
        case Case::invalidValue: return invalidValueStatus;
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return failedStatus;
}

std::optional<std::string> InMemorySecretStore::read(std::string_view name) const {
    requireStorableName(name, "secret's name");
    std::lock_guard guard(lock_);
    auto found = secrets_.find(name);
    if (found == secrets_.end()) return std::nullopt;
    return found->second;
}

void InMemorySecretStore::replace(std::string_view name, std::string_view secret) {
    requireStorableName(name, "secret's name");
    requireStorableSecret(secret);
    std::lock_guard guard(lock_);
    secrets_.insert_or_assign(std::string(name), std::string(secret));
}

void InMemorySecretStore::remove(std::string_view name) {
    requireStorableName(name, "secret's name");
    std::lock_guard guard(lock_);
    auto found = secrets_.find(name);
    // Removing an absent name does nothing and is no error.
    if (found != secrets_.end()) secrets_.erase(found);
}

}  // namespace orvel::platform::keychain
