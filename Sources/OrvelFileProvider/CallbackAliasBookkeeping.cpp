#include "OrvelFileProvider/CallbackAliasBookkeeping.hpp"

#include <utility>

#include "OrvelFileProvider/CallbackIdentifierFailure.hpp"
#include "OrvelFileProvider/LocalizedDescription.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderItemIdentityVersion.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderStableIdentifier.hpp"
#include "OrvelSyncModel/FileProviderDomain/ProjectionRefreshRequest.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Crypto/Sha256.hpp"

namespace orvel::file_provider {
namespace {

using sync_model::ContentItem;
using sync_model::FileProviderStableIdentifier;
using AliasStore = sync_model::FileProviderCallbackAliasStore;

constexpr std::string_view createIdentityPrefix = "file-provider-create-v4";

bool isSystemContainer(std::string_view identifier) {
    return identifier == ContentItem::rootContainerIdentifier ||
           identifier == ContentItem::workingSetContainerIdentifier ||
           identifier == ContentItem::trashContainerIdentifier;
}

}  // namespace

CallbackIdentifierClass classifyCallbackIdentifier(std::string_view identifier) {
    if (isSystemContainer(identifier)) return CallbackIdentifierClass::systemContainer;
    if (FileProviderStableIdentifier::isValid(identifier)) return CallbackIdentifierClass::stable;
    if (AliasStore::isPrivateCallbackID(identifier)) return CallbackIdentifierClass::privateCallback;
    return CallbackIdentifierClass::unsupported;
}

std::string mintCreateLogicalID(const platform::crypto::Uuid& uuid) {
    const std::string uuidText = uuid.uppercase();
    const std::uint8_t separator = 0;
    const auto digest = platform::crypto::Sha256::hashParts(
        {platform::crypto::bytesOf(createIdentityPrefix), platform::crypto::ByteView(&separator, 1),
         platform::crypto::bytesOf(uuidText)});
    return std::string(FileProviderStableIdentifier::itemPrefix) + digest.hex();
}

CallbackAliasBookkeeping::CallbackAliasBookkeeping(ContainerURL aliasContainer, ContainerURL controlContainer,
                                                   std::shared_ptr<platform::crypto::RandomSource> random,
                                                   platform::log::Logger mutationLog,
                                                   sync_model::DurableFileManager fileManager)
    : aliasContainer_(std::move(aliasContainer)),
      controlContainer_(std::move(controlContainer)),
      random_(std::move(random)),
      mutationLog_(std::move(mutationLog)),
      fileManager_(std::move(fileManager)) {}

std::string CallbackAliasBookkeeping::resolveCallbackIdentifier(std::string_view identifier,
                                                                std::optional<std::string_view> metadataVersion) const {
    switch (classifyCallbackIdentifier(identifier)) {
        case CallbackIdentifierClass::systemContainer:
        case CallbackIdentifierClass::stable:
            return std::string(identifier);
        case CallbackIdentifierClass::unsupported:
            throw CallbackIdentifierFailure::unsupported(std::string(identifier));
        case CallbackIdentifierClass::privateCallback:
            break;
    }
    if (metadataVersion) {
        // decodeReceipt only gives receipts whose logical identifier is stable.
        if (auto receipt = sync_model::FileProviderItemIdentityVersion::decodeReceipt(
                platform::crypto::bytesOf(*metadataVersion));
            receipt && FileProviderStableIdentifier::isValid(receipt->logicalID)) {
            AliasStore::bind(identifier, receipt->logicalID, receipt->revision, aliasContainer_);
            return std::move(receipt->logicalID);
        }
    }
    if (auto committed = AliasStore::resolve(identifier, aliasContainer_)) return std::move(*committed);
    throw CallbackIdentifierFailure::unresolvedPrivate(std::string(identifier));
}

CreateIdentity CallbackAliasBookkeeping::planCreateIdentity(std::string_view templateIdentifier) const {
    switch (classifyCallbackIdentifier(templateIdentifier)) {
        case CallbackIdentifierClass::systemContainer:
        case CallbackIdentifierClass::stable:
            return CreateIdentity{std::string(templateIdentifier), std::nullopt};
        case CallbackIdentifierClass::unsupported:
            throw CallbackIdentifierFailure::unsupported(std::string(templateIdentifier));
        case CallbackIdentifierClass::privateCallback:
            break;
    }
    const std::string minted = mintCreateLogicalID(platform::crypto::Uuid::random(*random_));
    return CreateIdentity{AliasStore::propose(templateIdentifier, minted, aliasContainer_),
                          std::string(templateIdentifier)};
}

CreateParentReceipt CallbackAliasBookkeeping::createParentReceiptTarget(std::string_view parentIdentifier,
                                                                        std::string_view resolvedParent) const {
    CreateParentReceipt receipt;
    if (resolvedParent == ContentItem::rootContainerIdentifier) return receipt;
    if (AliasStore::isPrivateCallbackID(parentIdentifier)) {
        receipt.target = AliasStore::mutationReceiptTarget(parentIdentifier, resolvedParent, aliasContainer_);
    } else if (FileProviderStableIdentifier::isValid(resolvedParent)) {
        receipt.target = AliasStore::uniqueMutationReceiptTarget(resolvedParent, aliasContainer_);
    }
    if (receipt.target) receipt.revision = receipt.target->revision;
    return receipt;
}

CallbackAliasBookkeeping::MutationReceiptTarget CallbackAliasBookkeeping::createChildReceiptTarget(
    const CreateIdentity& identity) const {
    return AliasStore::createMutationReceiptTarget(identity.callbackID, identity.logicalID, aliasContainer_);
}

std::optional<CallbackAliasBookkeeping::MutationReceiptTarget> CallbackAliasBookkeeping::modifyReceiptTarget(
    std::string_view itemIdentifier, std::string_view resolvedIdentifier) const {
    if (AliasStore::isPrivateCallbackID(itemIdentifier)) {
        return AliasStore::mutationReceiptTarget(itemIdentifier, resolvedIdentifier, aliasContainer_);
    }
    return AliasStore::uniqueMutationReceiptTarget(resolvedIdentifier, aliasContainer_);
}

std::optional<std::string> CallbackAliasBookkeeping::deleteRecordedRevision(std::string_view itemIdentifier,
                                                                          std::string_view resolvedIdentifier) const {
    if (AliasStore::isPrivateCallbackID(itemIdentifier)) {
        return AliasStore::revision(itemIdentifier, resolvedIdentifier, aliasContainer_);
    }
    if (itemIdentifier == resolvedIdentifier && FileProviderStableIdentifier::isValid(resolvedIdentifier)) {
        return AliasStore::unambiguousRevision(resolvedIdentifier, aliasContainer_);
    }
    return std::nullopt;
}

void CallbackAliasBookkeeping::recordCreate(const MutationReceiptTarget& childTarget,
                                            const sync_model::ContentCreateReceipt& receipt,
                                            const std::optional<MutationReceiptTarget>& parentTarget,
                                            std::string_view resolvedParent) const {
    // The worker may answer a parent receipt version for any parent. It is
    // recorded only against a parent target that already has a revision to
    // move from: the store refuses a parent revision without one (under the
    // root, or a parent whose revision was never recorded), and that refusal
    // would report as failed a create the worker has already applied.
    std::optional<std::string> parentRevision = receipt.parentReceiptVersion;
    if (!parentTarget || !parentTarget->revision || parentTarget->revision->empty() ||
        !FileProviderStableIdentifier::isValid(parentTarget->logicalID)) {
        parentRevision.reset();
    }
    AliasStore::recordSuccessfulCreate(childTarget, receipt.item.identifier, parentTarget, resolvedParent,
                                       receipt.item.version, parentRevision, aliasContainer_);
}

void CallbackAliasBookkeeping::recordModify(const std::optional<MutationReceiptTarget>& target,
                                            const ContentItem& returned) const {
    if (!target) return;
    AliasStore::recordSuccessfulMutation(*target, returned.identifier, returned.version, aliasContainer_);
}

void CallbackAliasBookkeeping::recordDelete(const sync_model::ContentDeleteReceipt& receipt) const {
    AliasStore::removeAliases(receipt.deletedIdentifiers, aliasContainer_);
}

void CallbackAliasBookkeeping::retireRecycledAlias(const std::exception& failure,
                                                   const std::optional<std::string>& callbackID) const noexcept {
    if (!callbackID) return;
    const auto* protocol = dynamic_cast<const sync_model::DaemonProtocolError*>(&failure);
    if (protocol == nullptr || protocol->errorCase() != sync_model::DaemonProtocolError::Case::conflict ||
        !protocol->text().starts_with("identity_reuse:")) {
        return;
    }
    try {
        AliasStore::removeCallback(*callbackID, aliasContainer_);
    } catch (...) {
        try {
            mutationLog_.error("failed to retire recycled callback alias " + *callbackID + ": " +
                               describeError(std::current_exception()));
        } catch (...) {
            // Logging is best effort; the failure itself is reported by the caller.
        }
    }
}

void CallbackAliasBookkeeping::retireRecycledAlias(const std::exception_ptr& failure,
                                                   const std::optional<std::string>& callbackID) const noexcept {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        retireRecycledAlias(error, callbackID);
    } catch (...) {
        // Not a worker conflict: the alias stays.
    }
}

void CallbackAliasBookkeeping::requestAuthoritativeHostRefresh() const noexcept {
    try {
        sync_model::ProjectionRefreshRequest::request(controlContainer_, fileManager_);
    } catch (...) {
        try {
            mutationLog_.error("authoritative host refresh request failed: " + describeError(std::current_exception()));
        } catch (...) {
            // Logging is best effort; nothing else happens on a failed request.
        }
    }
}

}  // namespace orvel::file_provider
