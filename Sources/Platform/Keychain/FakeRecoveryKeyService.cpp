/*
 * Keeps recovery key items in one vector and plays the service's store and lookup against it, with
 * failures a test can switch on. Both calls lock the mutex twice: once to count the call, then,
 * after checks made without the lock, to consult the scripted failure and work on the items.
 */
#include "Platform/Keychain/FakeRecoveryKeyService.hpp"

#include <algorithm>

#include "Platform/Keychain/SecretTextRules.hpp"

namespace orvel::platform::keychain {

namespace {

[[noreturn]] void failAsScripted(KeychainError::Case failure, const char* attempt) {
    throw KeychainError(failure, std::string(attempt) + ": the fake service was told to fail");
}

}  // namespace

void FakeRecoveryKeyService::store(const RecoveryKeyAttributes& attributes, std::string_view label,
                                   std::string_view secret) {
    {
        // Counted in a scope of its own, before the checks can throw, so a refused call counts
        // too. The scope must end before the second guard below, because a std::mutex cannot be
        // locked twice by one thread.
        std::lock_guard guard(lock_);
        ++storeCount_;
    }
    const RecoveryKeyAttributes checked = checkedRecoveryKeyAttributes(attributes);
    requireStorableLabel(label);
    requireStorableSecret(secret);
    std::lock_guard guard(lock_);
    // Unfit arguments are reported ahead of the scripted failure, and the throw comes before any
    // item is erased.
    if (storeFailure_) failAsScripted(*storeFailure_, "cannot store the recovery key");
    // As the Secret Service store does: the new item takes the place of the
    // account's items, in every access group when none is given.
    std::erase_if(items_, [&](const Item& existing) {
        // Storing account "a" without a group erases its items in groups "g1" and "g2" alike;
        // storing it with "g1" leaves both the "g2" item and one without a group.
        return existing.attributes.account == checked.account &&
               (!checked.accessGroup || existing.attributes.accessGroup == checked.accessGroup);
    });
    items_.push_back(Item{checked, std::string(label), std::string(secret)});
}

std::optional<std::string> FakeRecoveryKeyService::lookup(const RecoveryKeyAttributes& attributes) const {
    {
        std::lock_guard guard(lock_);
        ++lookupCount_;
    }
    const RecoveryKeyAttributes checked = checkedRecoveryKeyAttributes(attributes);
    std::lock_guard guard(lock_);
    if (lookupFailure_) failAsScripted(*lookupFailure_, "cannot look up the recovery key");
    // Exact attributes first; without an access group, any item of the account.
    for (const Item& item : items_) {
        if (item.attributes == checked) return item.secret;
    }
    // A lookup that names a group gets no such fallback. Without one, the earliest item in the
    // vector wins.
    if (!checked.accessGroup) {
        for (const Item& item : items_) {
            if (item.attributes.account == checked.account) return item.secret;
        }
    }
    return std::nullopt;
}

void FakeRecoveryKeyService::failStores(std::optional<KeychainError::Case> failure) {
    std::lock_guard guard(lock_);
    storeFailure_ = failure;
}

void FakeRecoveryKeyService::failLookups(std::optional<KeychainError::Case> failure) {
    std::lock_guard guard(lock_);
    lookupFailure_ = failure;
}

void FakeRecoveryKeyService::plant(Item item) {
    std::lock_guard guard(lock_);
    if (item.attributes.accessGroup && item.attributes.accessGroup->empty()) item.attributes.accessGroup.reset();
    // Only an item with equal attributes is replaced, so unlike a store, planting can leave one
    // account with items in several groups.
    const auto same = std::find_if(items_.begin(), items_.end(),
                                   [&](const Item& existing) { return existing.attributes == item.attributes; });
    if (same != items_.end()) {
        *same = std::move(item);
    } else {
        items_.push_back(std::move(item));
    }
}

std::vector<FakeRecoveryKeyService::Item> FakeRecoveryKeyService::items() const {
    std::lock_guard guard(lock_);
    return items_;
}

std::size_t FakeRecoveryKeyService::storeCount() const {
    std::lock_guard guard(lock_);
    return storeCount_;
}

std::size_t FakeRecoveryKeyService::lookupCount() const {
    std::lock_guard guard(lock_);
    return lookupCount_;
}

}  // namespace orvel::platform::keychain
