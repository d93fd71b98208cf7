#pragma once

#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/Recovery/MemoryRecoveryKeyItem.hpp"
#include "OrvelSyncModel/Recovery/RecoveryKeyStoring.hpp"

namespace orvel::sync_model {

// A recovery key store in memory, for previews and tests: every save is kept,
// in order, with the attributes the keychain item would carry. Never fails.
// Used from one thread at a time.
class MemoryRecoveryKeyStore final : public RecoveryKeyStoring {
public:
    // The access group is kept as given (not trimmed).
    explicit MemoryRecoveryKeyStore(std::optional<std::string> accessGroup = std::nullopt)
        : accessGroup_(std::move(accessGroup)) {}

    const std::vector<MemoryRecoveryKeyItem>& items() const noexcept { return items_; }
    const std::optional<std::string>& accessGroup() const noexcept { return accessGroup_; }

    // Appends one item; earlier items stay.
    void save(const std::string& account, const std::string& label, const std::string& secret) override;
    // The secret of the last item saved for exactly this account, or nothing.
    std::optional<std::string> load(const std::string& account) override;

private:
    std::optional<std::string> accessGroup_;
    std::vector<MemoryRecoveryKeyItem> items_;
};

}  // namespace orvel::sync_model
