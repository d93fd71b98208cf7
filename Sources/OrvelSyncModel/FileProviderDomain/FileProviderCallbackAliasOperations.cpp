// The alias operations of FileProviderCallbackAliasStore: each is one hold of
// the store lock around one load and, for the changing ones, one save.
#include <algorithm>
#include <set>
#include <utility>

#include "OrvelSyncModel/FileProviderDomain/CallbackAliasRules.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStore.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderStableIdentifier.hpp"

namespace orvel::sync_model {

using namespace callback_alias_rules;

namespace {

// The number a private callback identifier ends in, as a text that orders
// numerically when compared by length first.
std::string_view callbackNumber(std::string_view callbackID) {
    // Takes what lies between the first parenthesis and the last character, so an identifier
    // ending in "(0042)" gives "42" and one ending in "(000)" gives "0". The size check keeps the
    // unsigned length below from wrapping when nothing follows the parenthesis; such a text is
    // returned whole.
    const auto open = callbackID.find('(');
    if (open == std::string_view::npos || callbackID.size() < open + 2) return callbackID;
    std::string_view digits = callbackID.substr(open + 1, callbackID.size() - open - 2);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    return digits;
}

// With leading zeros gone, a shorter number is a smaller one: "9" comes before "10", which plain
// text order would reverse. Equal numbers fall back to the whole identifier, so two different keys
// never tie and the sort order is fixed.
bool numberedBefore(std::string_view a, std::string_view b) {
    const std::string_view x = callbackNumber(a);
    const std::string_view y = callbackNumber(b);
    if (x.size() != y.size()) return x.size() < y.size();
    return x != y ? x < y : a < b;
}

// Leaves at most `keep` pending aliases, dropping those of the lowest
// callback identifier numbers first: the host numbers its items as it makes
// them, so these are the proposals it made first and gave up longest ago.
void dropOldestPendingAliases(CallbackAliasStoreContents& store, std::size_t keep) {
    // Copies of the keys, since erasing an entry from the map destroys its own key. Committed
    // aliases are neither counted nor dropped.
    std::vector<std::string> pending;
    for (const auto& [key, entry] : store.aliases) {
        if (entry.state == CallbackAliasEntryState::pending) pending.push_back(key);
    }
    // Also guards the subtraction below, which is unsigned and would wrap. With 5 pending and keep
    // at 3, the loop erases the first 2 in sorted order.
    if (pending.size() <= keep) return;
    std::sort(pending.begin(), pending.end(), numberedBefore);
    for (std::size_t i = 0; i < pending.size() - keep; ++i) store.aliases.erase(pending[i]);
}

}  // namespace

// Only a committed alias resolves; an unknown callback and one that is still pending both give
// nullopt. The identifier is not checked first, so a text of another form simply finds no alias,
// while a failure to lock or read the store throws.
std::optional<std::string> FileProviderCallbackAliasStore::resolve(std::string_view callbackID,
                                                                   const ContainerURL& containerURL) {
    std::optional<std::string> binding;
    withStoreLock(containerURL, [&] {
        const Store store = loadStore(containerURL);
        const Entry* alias = findAlias(store, callbackID);
        if (alias != nullptr && alias->state == EntryState::committed) binding = alias->committedID;
    });
    return binding;
}

// An alias bound to another logical identifier gives nullopt, as a missing one does, not a
// conflict error. Malformed arguments throw before the lock is taken.
std::optional<std::string> FileProviderCallbackAliasStore::revision(std::string_view callbackID,
                                                                    std::string_view logicalID,
                                                                    const ContainerURL& containerURL) {
    requireArgument(isPrivateCallbackID(callbackID) && FileProviderStableIdentifier::isValid(logicalID));
    std::optional<std::string> revision;
    withStoreLock(containerURL, [&] {
        const Store store = loadStore(containerURL);
        const Entry* alias = findAlias(store, callbackID);
        if (alias != nullptr && isBoundTo(*alias, logicalID)) revision = alias->revision;
    });
    return revision;
}

// Finds a revision without knowing the callback. A non-empty stable receipt wins over the aliases;
// otherwise exactly one alias must be bound to the identifier. Two bound aliases give nullopt even
// if their revisions agree.
std::optional<std::string> FileProviderCallbackAliasStore::unambiguousRevision(std::string_view logicalID,
                                                                               const ContainerURL& containerURL) {
    requireArgument(FileProviderStableIdentifier::isValid(logicalID));
    std::optional<std::string> revision;
    withStoreLock(containerURL, [&] {
        const Store store = loadStore(containerURL);
        if (auto stable = stableReceipt(store, logicalID); stable && !stable->empty()) {
            revision = std::move(stable);
            return;
        }
        const std::vector<std::string> bound = aliasesBoundTo(store, logicalID);
        if (bound.size() != 1) return;
        const Entry& alias = store.aliases.at(bound.front());
        if (alias.revision && !alias.revision->empty()) revision = alias.revision;
    });
    return revision;
}

// Returns the proposal in force for the callback, which need not be the one passed in: if A was
// proposed first, a later call with B returns A and writes nothing. An alias that carries no
// proposal throws conflictingBinding.
std::string FileProviderCallbackAliasStore::propose(std::string_view callbackID, std::string_view logicalID,
                                                    const ContainerURL& containerURL) {
    requireArgument(isPrivateCallbackID(callbackID) && FileProviderStableIdentifier::isItem(logicalID));
    std::string inForce;
    withStoreLock(containerURL, [&] {
        // Taken for the change a new proposal makes; an alias already there
        // (a create made again) leaves the store to be read afresh next time.
        Store store = loadStoreForChange(containerURL);
        if (const Entry* alias = findAlias(store, callbackID)) {
            if (!alias->proposalID) throw AliasError::conflictingBinding();
            inForce = *alias->proposalID;
            return;
        }
        // Room is made before the insert, so the new alias brings the pending count to
        // maxPendingAliases at most and can't itself be the one dropped.
        dropOldestPendingAliases(store, maxPendingAliases - 1);
        store.aliases.emplace(std::string(callbackID),
                              Entry{std::string(logicalID), std::nullopt, std::nullopt, EntryState::pending});
        // Saved before the result is set, so a failed write throws and the caller never gets an
        // identifier that was not stored.
        saveStore(std::move(store), containerURL);
        inForce = std::string(logicalID);
    });
    return inForce;
}

// Commits the callback to a logical identifier, whether or not it was proposed before. Repeating
// the same binding is accepted; a committed alias bound elsewhere throws before anything is saved.
// A pending alias may be committed to an identifier other than its proposal.
void FileProviderCallbackAliasStore::bind(std::string_view callbackID, std::string_view logicalID,
                                          const std::optional<std::string>& revision,
                                          const ContainerURL& containerURL) {
    requireArgument(isPrivateCallbackID(callbackID) && FileProviderStableIdentifier::isValid(logicalID) &&
                    (!revision || isRevisionText(*revision)));
    withStoreLock(containerURL, [&] {
        Store store = loadStoreForChange(containerURL);
        Entry bound{itemIdentifier(logicalID), std::string(logicalID), revision, EntryState::committed};
        if (const Entry* alias = findAlias(store, callbackID)) {
            if (alias->state == EntryState::committed && !isBoundTo(*alias, logicalID)) {
                throw AliasError::conflictingBinding();
            }
            // The earlier proposal outlives the commit, so a repeated propose still returns the
            // identifier it gave the first time.
            if (alias->proposalID) bound.proposalID = alias->proposalID;
            // A revision already recorded is never replaced here.
            if (alias->revision) bound.revision = alias->revision;
        }
        store.aliases.insert_or_assign(std::string(callbackID), std::move(bound));
        saveStore(std::move(store), containerURL);
    });
}

void FileProviderCallbackAliasStore::removeAliases(std::string_view logicalID, const ContainerURL& containerURL) {
    // Takes no lock here: the store mutex is not re-entrant, and the overload called takes it.
    removeAliases(std::vector<std::string>{std::string(logicalID)}, containerURL);
}

void FileProviderCallbackAliasStore::removeAliases(const std::vector<std::string>& logicalIDs,
                                                   const ContainerURL& containerURL) {
    // All identifiers are checked and turned into keys before the lock, so one invalid entry
    // throws with nothing removed. The keys have the form the receipt maps are keyed by, which
    // lets one set serve aliases and receipts alike.
    std::set<std::string> removed;
    for (const std::string& logicalID : logicalIDs) {
        requireArgument(FileProviderStableIdentifier::isValid(logicalID));
        removed.insert(FileProviderIdentifierText::key(logicalID));
    }
    withStoreLock(containerURL, [&] {
        Store store = loadStoreForChange(containerURL);
        // Pending aliases stay, even when their proposal names a removed identifier.
        std::erase_if(store.aliases, [&](const auto& alias) {
            const Entry& entry = alias.second;
            return entry.state == EntryState::committed && entry.committedID &&
                   removed.contains(FileProviderIdentifierText::key(*entry.committedID));
        });
        if (store.stableReceipts) {
            std::erase_if(*store.stableReceipts, [&](const auto& receipt) { return removed.contains(receipt.first); });
            if (store.stableReceipts->empty()) store.stableReceipts.reset();
        }
        // The staged import stays even when its last receipt goes, so promoteAuthoritativeImport
        // can still match it; promoting it empty then clears the stable receipts.
        if (store.authoritativeImport) {
            std::erase_if(store.authoritativeImport->receipts,
                          [&](const auto& receipt) { return removed.contains(receipt.first); });
        }
        saveStore(std::move(store), containerURL);
    });
}

// Drops the alias whether pending or committed and leaves receipts alone. An unknown callback is
// no error; the store is saved all the same.
void FileProviderCallbackAliasStore::removeCallback(std::string_view callbackID, const ContainerURL& containerURL) {
    requireArgument(isPrivateCallbackID(callbackID));
    withStoreLock(containerURL, [&] {
        Store store = loadStoreForChange(containerURL);
        store.aliases.erase(std::string(callbackID));
        saveStore(std::move(store), containerURL);
    });
}

}  // namespace orvel::sync_model
