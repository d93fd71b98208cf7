#pragma once

#include <optional>
#include <string>

namespace orvel::sync_model {

// What one save of MemoryRecoveryKeyStore recorded: the arguments and the
// keychain attributes the item would carry.
struct MemoryRecoveryKeyItem {
    std::string account;
    std::string label;
    std::string secret;
    std::string service;
    bool synchronizable = false;
    std::string accessible;
    std::optional<std::string> accessGroup;
    bool usesDataProtectionKeychain = false;

    bool operator==(const MemoryRecoveryKeyItem&) const = default;
};

}  // namespace orvel::sync_model
