#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/DriveContent/ContentItem.hpp"
#include "OrvelSyncModel/FileProviderDomain/DurableFileManager.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStore.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/Crypto/Uuid.hpp"
#include "Platform/Log/Logger.hpp"

namespace orvel::file_provider {

// The kinds of identifier the host names items by, tested in this order.
enum class CallbackIdentifierClass {
    systemContainer,  // the host's root, working-set or trash container
    stable,           // a stable identifier the worker reported (FileProviderStableIdentifier)
    privateCallback,  // "__fp/fs/fileID(<digits>)" or "__fp/fs/docID(<digits>)", made up by the host
    unsupported,      // anything else
};

CallbackIdentifierClass classifyCallbackIdentifier(std::string_view identifier);

// The logical identifier of a locally created item: "item:" and the lower-case
// SHA-256 hex of "file-provider-create-v4", a zero byte and the UUID's
// upper-case text.
std::string mintCreateLogicalID(const platform::crypto::Uuid& uuid);

// The identity a creation proposes: the new item's logical identifier and,
// for a template named by a private callback identifier, that identifier.
struct CreateIdentity {
    std::string logicalID;
    std::optional<std::string> callbackID;
    friend bool operator==(const CreateIdentity&, const CreateIdentity&) = default;
};

// The parent side of a creation: where the parent's new revision is recorded
// (none allowed) and the parent's base revision sent to the worker (the
// target's revision; none without a target).
struct CreateParentReceipt {
    std::optional<sync_model::FileProviderMutationReceiptTarget> target;
    std::optional<std::string> revision;
};

// Maps the host's callback identifiers to the worker's logical identifiers
// and keeps the callback alias store up to date around each mutation. Holds
// no alias state: every call reads and writes the store, whose own lock makes
// each operation atomic across threads and processes. Store failures are
// thrown unchanged (FileProviderCallbackAliasError); the two clean-ups never
// throw.
class CallbackAliasBookkeeping {
public:
    using ContainerURL = std::optional<std::filesystem::path>;
    using MutationReceiptTarget = sync_model::FileProviderMutationReceiptTarget;

    // aliasContainer: the main app-group container, which holds the alias
    // store. controlContainer: the control app-group container, which holds
    // the refresh request marker. random: the source of the UUIDs of created
    // items. mutationLog: the "mutation" log channel.
    CallbackAliasBookkeeping(ContainerURL aliasContainer, ContainerURL controlContainer,
                             std::shared_ptr<platform::crypto::RandomSource> random, platform::log::Logger mutationLog,
                             sync_model::DurableFileManager fileManager = sync_model::DurableFileManager::standard());

    // The logical identifier to send to the worker for `identifier`.
    // System containers and stable identifiers come back unchanged without a
    // store access. A private callback identifier with a metadata version
    // whose receipt carries a stable identifier is bound to it (committing
    // the alias; a contradicting alias throws conflictingBinding) and gives
    // it; otherwise its committed alias. Throws CallbackIdentifierFailure
    // unsupported for any other identifier, unresolvedPrivate for a private
    // one without a committed alias.
    std::string resolveCallbackIdentifier(std::string_view identifier,
                                          std::optional<std::string_view> metadataVersion) const;

    // The identity of a creation from the template's identifier: a system
    // container or stable identifier is its own logical identifier; a private
    // callback identifier proposes a freshly minted one and gets whichever
    // proposal the store keeps (the first); anything else throws unsupported.
    CreateIdentity planCreateIdentity(std::string_view templateIdentifier) const;

    // ---- Receipt targets, taken before the worker call ----
    // Creation, parent: none when the parent resolves to the root; for a
    // private parent identifier its alias target (none allowed); for a stable
    // resolved parent the unique target; else none.
    CreateParentReceipt createParentReceiptTarget(std::string_view parentIdentifier,
                                                  std::string_view resolvedParent) const;
    // Creation, child: the target of the planned identity.
    MutationReceiptTarget createChildReceiptTarget(const CreateIdentity& identity) const;
    // Modification: for a private identifier its alias target (none allowed),
    // else the unique target of the resolved identifier (a system container
    // throws malformedStore: it has no receipt).
    std::optional<MutationReceiptTarget> modifyReceiptTarget(std::string_view itemIdentifier,
                                                             std::string_view resolvedIdentifier) const;
    // Deletion: the recorded revision; for a private identifier its alias's,
    // for a stable identifier that is its own resolution the unambiguous one,
    // else none.
    std::optional<std::string> deleteRecordedRevision(std::string_view itemIdentifier,
                                                      std::string_view resolvedIdentifier) const;

    // ---- Recording successes, after the worker applied the change ----
    void recordCreate(const MutationReceiptTarget& childTarget, const sync_model::ContentCreateReceipt& receipt,
                      const std::optional<MutationReceiptTarget>& parentTarget, std::string_view resolvedParent) const;
    // Nothing without a target.
    void recordModify(const std::optional<MutationReceiptTarget>& target, const sync_model::ContentItem& returned) const;
    void recordDelete(const sync_model::ContentDeleteReceipt& receipt) const;

    // ---- Clean-ups after a failed mutation task; never throw ----
    // After a failed creation: a worker conflict whose text starts with
    // "identity_reuse:" removes the creation's callback alias, so the next
    // attempt mints a fresh logical identifier. A failing removal is logged.
    void retireRecycledAlias(const std::exception& failure, const std::optional<std::string>& callbackID) const noexcept;
    void retireRecycledAlias(const std::exception_ptr& failure,
                             const std::optional<std::string>& callbackID) const noexcept;
    // After every failed creation, modification or deletion task: leaves the
    // refresh request marker in the control container for the application.
    // A failing request is logged.
    void requestAuthoritativeHostRefresh() const noexcept;

    const ContainerURL& aliasContainer() const noexcept { return aliasContainer_; }
    const ContainerURL& controlContainer() const noexcept { return controlContainer_; }

private:
    ContainerURL aliasContainer_;
    ContainerURL controlContainer_;
    std::shared_ptr<platform::crypto::RandomSource> random_;
    platform::log::Logger mutationLog_;
    sync_model::DurableFileManager fileManager_;
};

}  // namespace orvel::file_provider
