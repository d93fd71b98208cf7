#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasError.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStoreContents.hpp"

// The small rules the alias and receipt operations share, over a loaded store.
namespace orvel::sync_model::callback_alias_rules {

// An argument check failed: malformedStore, before any lock is taken.
inline void requireArgument(bool holds) {
    if (!holds) throw FileProviderCallbackAliasError::malformedStore();
}

// A revision (or another text) that may be written into the store:
// non-empty, well-formed UTF-8 text.
bool isRevisionText(std::string_view text);

// Both none, or both present and the same text.
bool revisionsMatch(const std::optional<std::string>& stored, const std::optional<std::string>& expected);

// A committed alias whose binding is `logicalID`.
bool isBoundTo(const CallbackAliasEntry& entry, std::string_view logicalID);

// The alias of `callbackID`, or null.
CallbackAliasEntry* findAlias(CallbackAliasStoreContents& store, std::string_view callbackID);
const CallbackAliasEntry* findAlias(const CallbackAliasStoreContents& store, std::string_view callbackID);

// The keys of every alias bound to `logicalID`, in key order.
std::vector<std::string> aliasesBoundTo(const CallbackAliasStoreContents& store, std::string_view logicalID);

// The stable receipt of `logicalID`, or none.
std::optional<std::string> stableReceipt(const CallbackAliasStoreContents& store, std::string_view logicalID);
void setStableReceipt(CallbackAliasStoreContents& store, std::string_view logicalID, const std::string& revision);

}  // namespace orvel::sync_model::callback_alias_rules
