#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Keychain/RecoveryKeyService.hpp"

namespace orvel::platform::keychain {

// An in-process stand-in for the Secret Service's recovery key items, for
// tests: it accepts and refuses exactly what the libsecret service does, and
// a test can make its stores or lookups fail with a chosen case. Any thread
// may use one instance.
class FakeRecoveryKeyService final : public RecoveryKeyService {
public:
    // One stored item.
    struct Item {
        RecoveryKeyAttributes attributes;  // an empty access group is kept as none
        std::string label;
        std::string secret;
        bool operator==(const Item&) const = default;
    };

    void store(const RecoveryKeyAttributes& attributes, std::string_view label, std::string_view secret) override;
    std::optional<std::string> lookup(const RecoveryKeyAttributes& attributes) const override;

    // While set, every store (lookup) fails with that case and changes
    // nothing; none lets them succeed again.
    void failStores(std::optional<KeychainError::Case> failure);
    void failLookups(std::optional<KeychainError::Case> failure);

    // Puts an item in place as a foreign writer would, unchecked (the secret
    // may be any bytes).
    void plant(Item item);

    std::vector<Item> items() const;
    // Calls made so far, failed ones included.
    std::size_t storeCount() const;
    std::size_t lookupCount() const;

private:
    mutable std::mutex lock_;
    std::vector<Item> items_;
    std::optional<KeychainError::Case> storeFailure_;
    std::optional<KeychainError::Case> lookupFailure_;
    std::size_t storeCount_ = 0;
    mutable std::size_t lookupCount_ = 0;
};

}  // namespace orvel::platform::keychain
