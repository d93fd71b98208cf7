/*
 * Looks up and compares aliases and stable receipts in a loaded store. Lookups use
 * FileProviderIdentifierText::key and comparisons its equal, so callers pass identifiers as they
 * have them, while the store's maps must be keyed in that same form. Nothing here locks or saves.
 */
#include "OrvelSyncModel/FileProviderDomain/CallbackAliasRules.hpp"

#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentifierText.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::sync_model::callback_alias_rules {

bool isRevisionText(std::string_view text) { return !text.empty() && platform::unicode::isValidUtf8(text); }

bool revisionsMatch(const std::optional<std::string>& stored, const std::optional<std::string>& expected) {
    // A missing side does not match a present one, and past this line both can be dereferenced.
    if (!stored || !expected) return !stored && !expected;
    return FileProviderIdentifierText::equal(*stored, *expected);
}

// The state alone is not enough: a committed entry without a committedID is bound to nothing.
bool isBoundTo(const CallbackAliasEntry& entry, std::string_view logicalID) {
    return entry.state == CallbackAliasEntryState::committed && entry.committedID &&
           FileProviderIdentifierText::equal(*entry.committedID, logicalID);
}

// The pointer leads into the store, so edits through it change the entry itself; it must not
// outlive that entry.
CallbackAliasEntry* findAlias(CallbackAliasStoreContents& store, std::string_view callbackID) {
    const auto found = store.aliases.find(FileProviderIdentifierText::key(callbackID));
    return found == store.aliases.end() ? nullptr : &found->second;
}

const CallbackAliasEntry* findAlias(const CallbackAliasStoreContents& store, std::string_view callbackID) {
    const auto found = store.aliases.find(FileProviderIdentifierText::key(callbackID));
    return found == store.aliases.end() ? nullptr : &found->second;
}

std::vector<std::string> aliasesBoundTo(const CallbackAliasStoreContents& store, std::string_view logicalID) {
    std::vector<std::string> bound;
    for (const auto& [callbackID, entry] : store.aliases) {
        if (isBoundTo(entry, logicalID)) bound.push_back(callbackID);
    }
    return bound;
}

std::optional<std::string> stableReceipt(const CallbackAliasStoreContents& store, std::string_view logicalID) {
    if (!store.stableReceipts) return std::nullopt;
    const auto found = store.stableReceipts->find(FileProviderIdentifierText::key(logicalID));
    if (found == store.stableReceipts->end()) return std::nullopt;
    return found->second;
}

void setStableReceipt(CallbackAliasStoreContents& store, std::string_view logicalID, const std::string& revision) {
    // The receipts map may be absent; the first write creates it, and a later write under the same
    // key replaces the revision.
    if (!store.stableReceipts) store.stableReceipts.emplace();
    (*store.stableReceipts)[FileProviderIdentifierText::key(logicalID)] = revision;
}

}  // namespace orvel::sync_model::callback_alias_rules
