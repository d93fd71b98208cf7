// The mutation receipt targets of FileProviderCallbackAliasStore: targets are
// taken under one hold of the store lock and recorded under a later one, the
// revisions they carry making each record a compare-and-set.
#include <utility>

#include "OrvelSyncModel/FileProviderDomain/CallbackAliasRules.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStore.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderStableIdentifier.hpp"

namespace orvel::sync_model {
namespace {

using namespace callback_alias_rules;
using Store = FileProviderCallbackAliasStore::Store;
using Entry = FileProviderCallbackAliasStore::Entry;
using Target = FileProviderCallbackAliasStore::MutationReceiptTarget;
using AliasError = FileProviderCallbackAliasError;

// The alias target of alias `callbackID` for `logicalID`: the alias's
// revision, with the stable receipt of `logicalID` as its one companion.
Target aliasTarget(const Store& store, std::string_view callbackID, const Entry& alias, std::string_view logicalID) {
    // The stable receipt is captured even when there is none, so that recording later compares
    // against that absence too and does not overwrite a receipt that appeared in between.
    return Target{std::string(callbackID),
                  std::string(logicalID),
                  alias.revision,
                  MutationReceiptKind::privateAlias,
                  {MutationReceiptSnapshot{std::string(logicalID), stableReceipt(store, logicalID),
                                           MutationReceiptKind::stableLogicalID}}};
}

// The unique-target rule for `logicalID`.
Target uniqueTarget(const Store& store, std::string_view logicalID) {
    // With a stable receipt, the stable identifier is the target whatever the number of aliases.
    // Without one, a single bound alias is the target, two or more are a conflict, and none gives
    // a stable target with no revision.
    const std::vector<std::string> bound = aliasesBoundTo(store, logicalID);
    if (auto stable = stableReceipt(store, logicalID)) {
        Target target{std::string(logicalID), std::string(logicalID), std::move(stable),
                      MutationReceiptKind::stableLogicalID, {}};
        // Only a sole alias is carried along. With aliases A and B both bound, neither becomes a
        // companion, and a later record leaves their revisions as they are.
        if (bound.size() == 1) {
            target.companions.push_back(MutationReceiptSnapshot{bound.front(), store.aliases.at(bound.front()).revision,
                                                                MutationReceiptKind::privateAlias});
        }
        return target;
    }
    // Without a stable receipt nothing singles out one of several aliases, so the call fails
    // instead of picking one.
    if (bound.size() > 1) throw AliasError::conflictingBinding();
    if (bound.size() == 1) {
        // The alias leads here, and the missing stable receipt rides along as a companion with no
        // revision, so a successful record can also create it.
        return Target{bound.front(),
                      std::string(logicalID),
                      store.aliases.at(bound.front()).revision,
                      MutationReceiptKind::privateAlias,
                      {MutationReceiptSnapshot{std::string(logicalID), std::nullopt,
                                               MutationReceiptKind::stableLogicalID}}};
    }
    return Target{std::string(logicalID), std::string(logicalID), std::nullopt, MutationReceiptKind::stableLogicalID,
                  {}};
}

// Stale means the binding still holds but its revision has moved on since the snapshot. It is an
// ordinary outcome, unlike a broken binding, which throws.
enum class Recorded { success, stale };

// Records `revision` for one snapshot of `logicalID` (applyReceipt).
// conflictingBinding when the snapshot no longer names that binding.
Recorded applyReceipt(Store& store, const MutationReceiptSnapshot& snapshot, std::string_view logicalID,
                      const std::string& revision) {
    switch (snapshot.kind) {
        case MutationReceiptKind::stableLogicalID:
            if (!FileProviderIdentifierText::equal(snapshot.callbackID, logicalID)) {
                throw AliasError::conflictingBinding();
            }
            // The compare half of the compare-and-set. If the snapshot saw "r1" and another record
            // has since stored "r2", recording "r3" returns stale and "r2" stays.
            if (!revisionsMatch(stableReceipt(store, logicalID), snapshot.revision)) return Recorded::stale;
            setStableReceipt(store, logicalID, revision);
            return Recorded::success;
        case MutationReceiptKind::privateAlias: {
            // The pointer leads into the caller's loaded store, so assigning through it changes
            // that copy only; nothing reaches the disk until saveStore. An identifier that is not
            // a private callback ID is never looked up and ends as a conflict.
            Entry* alias = FileProviderCallbackAliasStore::isPrivateCallbackID(snapshot.callbackID)
                               ? findAlias(store, snapshot.callbackID)
                               : nullptr;
            if (alias == nullptr || !isBoundTo(*alias, logicalID)) throw AliasError::conflictingBinding();
            // After this check the entry is rebuilt as committed for logicalID with the new
            // revision, and only its proposalID carries over.
            if (!revisionsMatch(alias->revision, snapshot.revision)) return Recorded::stale;
            *alias = Entry{alias->proposalID, std::string(logicalID), revision, CallbackAliasEntryState::committed};
            return Recorded::success;
        }
    }
    // Reached only by a kind that neither case handles, since both cases return or throw.
    throw AliasError::conflictingBinding();
}

// Records `revision` for the companions of `target` that still qualify and
// still hold the revision they saw; skips the others silently.
void applyCompanions(Store& store, const Target& target, const std::string& revision) {
    // Runs after the primary snapshot was recorded. Each companion is judged alone, so one that
    // changed meanwhile neither blocks the others nor undoes the primary.
    for (const MutationReceiptSnapshot& companion : target.companions) {
        switch (companion.kind) {
            case MutationReceiptKind::stableLogicalID:
                if (FileProviderIdentifierText::equal(companion.callbackID, target.logicalID) &&
                    revisionsMatch(stableReceipt(store, companion.callbackID), companion.revision)) {
                    setStableReceipt(store, companion.callbackID, revision);
                }
                break;
            case MutationReceiptKind::privateAlias: {
                if (!FileProviderCallbackAliasStore::isPrivateCallbackID(companion.callbackID)) break;
                Entry* alias = findAlias(store, companion.callbackID);
                if (alias != nullptr && isBoundTo(*alias, target.logicalID) &&
                    revisionsMatch(alias->revision, companion.revision)) {
                    // Only the revision changes. Unlike the primary alias in applyReceipt, a
                    // companion keeps its state and its identifiers.
                    alias->revision = revision;
                }
                break;
            }
        }
    }
}

// Gives the target's own identifier, revision and kind the shape of a companion snapshot, so
// applyReceipt handles both alike. The logicalID is left out and must be passed separately.
MutationReceiptSnapshot primaryOf(const Target& target) {
    return MutationReceiptSnapshot{target.callbackID, target.revision, target.kind};
}

}  // namespace

std::optional<FileProviderCallbackAliasStore::MutationReceiptTarget>
FileProviderCallbackAliasStore::mutationReceiptTarget(std::string_view callbackID, std::string_view logicalID,
                                                      const ContainerURL& containerURL) {
    // Arguments are checked before the store lock is taken, so a bad call neither waits for the
    // lock nor reads the store.
    requireArgument(isPrivateCallbackID(callbackID) && FileProviderStableIdentifier::isValid(logicalID));
    std::optional<Target> target;
    withStoreLock(containerURL, [&] {
        const Store store = loadStore(containerURL);
        const Entry* alias = findAlias(store, callbackID);
        // An unknown alias, or one bound to another item, gives an empty result here, whereas
        // createMutationReceiptTarget throws conflictingBinding when its alias does not fit.
        if (alias != nullptr && isBoundTo(*alias, logicalID)) {
            target = aliasTarget(store, callbackID, *alias, logicalID);
        }
    });
    return target;
}

FileProviderCallbackAliasStore::MutationReceiptTarget FileProviderCallbackAliasStore::uniqueMutationReceiptTarget(
    std::string_view logicalID, const ContainerURL& containerURL) {
    requireArgument(FileProviderStableIdentifier::isValid(logicalID));
    std::optional<Target> target;
    withStoreLock(containerURL, [&] { target = uniqueTarget(loadStore(containerURL), logicalID); });
    // The lambda either sets the target or throws, so the optional holds a value by the time it is
    // dereferenced.
    return std::move(*target);
}

FileProviderCallbackAliasStore::MutationReceiptTarget FileProviderCallbackAliasStore::createMutationReceiptTarget(
    const std::optional<std::string>& callbackID, std::string_view logicalID, const ContainerURL& containerURL) {
    requireArgument((!callbackID || isPrivateCallbackID(*callbackID)) &&
                    FileProviderStableIdentifier::isValid(logicalID));
    std::optional<Target> target;
    withStoreLock(containerURL, [&] {
        const Store store = loadStore(containerURL);
        // Without a callback ID there is no alias to honour, so the unique-target rule chooses,
        // including its conflict for several aliases.
        if (!callbackID) {
            target = uniqueTarget(store, logicalID);
            return;
        }
        const Entry* alias = findAlias(store, *callbackID);
        // A match on either identifier is enough, because an item being created may so far be only
        // proposed. An alias with proposalID X and no committedID is accepted for X.
        const bool namesLogicalID =
            alias != nullptr && ((alias->proposalID && FileProviderIdentifierText::equal(*alias->proposalID, logicalID)) ||
                                 (alias->committedID && FileProviderIdentifierText::equal(*alias->committedID, logicalID)));
        if (!namesLogicalID) throw AliasError::conflictingBinding();
        target = aliasTarget(store, *callbackID, *alias, logicalID);
    });
    return std::move(*target);
}

bool FileProviderCallbackAliasStore::recordSuccessfulMutation(const MutationReceiptTarget& target,
                                                              std::string_view logicalID, std::string_view revision,
                                                              const ContainerURL& containerURL) {
    // The logicalID is passed beside the target and must agree with it, so a target taken for one
    // item cannot be recorded for another.
    requireArgument(FileProviderStableIdentifier::isValid(target.logicalID) &&
                    FileProviderIdentifierText::equal(logicalID, target.logicalID) && isRevisionText(revision));
    const std::string newRevision(revision);
    bool recorded = false;
    withStoreLock(containerURL, [&] {
        // Load, comparison and save share one hold of the lock, so no other holder can change a
        // revision between the check and the write.
        Store store = loadStoreForChange(containerURL);
        // A stale primary leaves before the companions and the save, so the stored file is
        // untouched and the result is false. A conflict throws from the same call, also before the
        // save.
        if (applyReceipt(store, primaryOf(target), target.logicalID, newRevision) == Recorded::stale) return;
        applyCompanions(store, target, newRevision);
        saveStore(std::move(store), containerURL);
        recorded = true;
    });
    return recorded;
}

void FileProviderCallbackAliasStore::recordSuccessfulCreate(const MutationReceiptTarget& childTarget,
                                                            std::string_view childLogicalID,
                                                            const std::optional<MutationReceiptTarget>& parentTarget,
                                                            std::string_view parentLogicalID,
                                                            std::string_view childRevision,
                                                            const std::optional<std::string>& parentRevision,
                                                            const ContainerURL& containerURL) {
    requireArgument(FileProviderStableIdentifier::isValid(childLogicalID));
    // The root container is allowed as a parent although it is not required to be a stable
    // identifier, so items can be created directly under it; the parent revision must then be
    // absent.
    requireArgument(parentLogicalID == rootContainerIdentifier || FileProviderStableIdentifier::isValid(parentLogicalID));
    requireArgument(FileProviderIdentifierText::equal(childTarget.logicalID, childLogicalID));
    requireArgument(!parentTarget || FileProviderIdentifierText::equal(parentTarget->logicalID, parentLogicalID));
    requireArgument(isRevisionText(childRevision));
    // A parent revision needs a target that already carried a non-empty one: this call advances a
    // known parent receipt and does not create the first.
    requireArgument(!parentRevision || (isRevisionText(*parentRevision) && parentTarget && parentTarget->revision &&
                                        !parentTarget->revision->empty()));
    // A parent revision is recorded under the parent target's identifier,
    // which must therefore be a stable identifier: the root container has no
    // receipt, and recording one would leave a store that no longer loads.
    requireArgument(!parentRevision || FileProviderStableIdentifier::isValid(parentTarget->logicalID));
    const std::string childNewRevision(childRevision);
    withStoreLock(containerURL, [&] {
        Store store = loadStoreForChange(containerURL);
        // applyReceipt is not used for an alias child because it demands an existing binding,
        // which a freshly created item may not have yet.
        if (childTarget.kind == MutationReceiptKind::privateAlias) {
            Entry* alias = findAlias(store, childTarget.callbackID);
            // An uncommitted alias qualifies when its proposal or committed identifier names the
            // child. A committed one must in addition be bound to the child, so an alias settled
            // on another item is not taken over.
            const bool qualifies =
                alias != nullptr &&
                (alias->state != CallbackAliasEntryState::committed || isBoundTo(*alias, childLogicalID)) &&
                ((alias->proposalID && FileProviderIdentifierText::equal(*alias->proposalID, childLogicalID)) ||
                 (alias->committedID && FileProviderIdentifierText::equal(*alias->committedID, childLogicalID)));
            if (!qualifies) throw AliasError::conflictingBinding();
            // A changed revision skips the child and its companions without an error; the parent
            // below is still handled and the store still saved.
            if (revisionsMatch(alias->revision, childTarget.revision)) {
                // An existing proposal is kept, and a missing one is filled with the child's
                // identifier. It is copied out first because the assignment that follows replaces
                // the whole entry.
                std::optional<std::string> proposal = alias->proposalID ? alias->proposalID
                                                                        : itemIdentifier(childLogicalID);
                *alias = Entry{std::move(proposal), std::string(childLogicalID), childNewRevision,
                               CallbackAliasEntryState::committed};
                applyCompanions(store, childTarget, childNewRevision);
            }
        } else if (applyReceipt(store, primaryOf(childTarget), childTarget.logicalID, childNewRevision) ==
                   Recorded::success) {
            applyCompanions(store, childTarget, childNewRevision);
        }
        // Parent and child are compared independently: a child that went stale does not stop the
        // parent's new revision, nor the reverse. A parent conflict, however, throws before the
        // save, so the child's change, so far made only in the loaded copy, is dropped with it.
        if (parentRevision) {
            if (applyReceipt(store, primaryOf(*parentTarget), parentTarget->logicalID, *parentRevision) ==
                Recorded::success) {
                applyCompanions(store, *parentTarget, *parentRevision);
            }
        }
        // One save covers child, parent and companions, so the receipts of a create are written
        // together. It runs even when all were stale, and the caller is not told which were
        // recorded.
        saveStore(std::move(store), containerURL);
    });
}

}  // namespace orvel::sync_model
