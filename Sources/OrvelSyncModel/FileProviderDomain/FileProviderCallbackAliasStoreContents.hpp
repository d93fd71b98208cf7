#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentifierText.hpp"

namespace orvel::sync_model {

// The in-memory form of the callback alias store file. Every map is keyed by
// identifier in its NFC form (FileProviderIdentifierMap).

// Whether an alias is only proposed or bound.
enum class CallbackAliasEntryState { pending, committed };

// One alias of a private callback identifier.
struct CallbackAliasEntry {
    std::optional<std::string> proposalID;   // always an item identifier
    std::optional<std::string> committedID;  // the stable identifier it is bound to
    std::optional<std::string> revision;     // the last revision recorded for it
    CallbackAliasEntryState state = CallbackAliasEntryState::pending;

    friend bool operator==(const CallbackAliasEntry&, const CallbackAliasEntry&) = default;
};

// Revisions staged page by page by an authoritative reprojection.
struct AuthoritativeReceiptImport {
    std::string token;
    std::string scanID;
    std::string generation;
    std::string syncAnchor;
    FileProviderIdentifierMap<std::string> receipts;

    friend bool operator==(const AuthoritativeReceiptImport&, const AuthoritativeReceiptImport&) = default;
};

// The whole store. The empty store has version 2, no aliases, and neither
// stable receipts nor an import.
struct CallbackAliasStoreContents {
    static constexpr std::int64_t currentVersion = 2;

    std::int64_t version = currentVersion;
    FileProviderIdentifierMap<CallbackAliasEntry> aliases;
    std::optional<FileProviderIdentifierMap<std::string>> stableReceipts;
    std::optional<AuthoritativeReceiptImport> authoritativeImport;

    friend bool operator==(const CallbackAliasStoreContents&, const CallbackAliasStoreContents&) = default;
};

}  // namespace orvel::sync_model
