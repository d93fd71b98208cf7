#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "OrvelSyncModel/DriveContent/ContentItem.hpp"
#include "OrvelSyncModel/DriveContent/ContentPolicy.hpp"
#include "OrvelSyncModel/ItemIndex/IndexedItem.hpp"
#include "Platform/FileProvider/FileProviderItem.hpp"

namespace orvel::file_provider {

// A drive item as the host sees it: the worker's item, the policy its content
// is held with and, optionally, the capabilities to advertise. Immutable once
// made; there is no empty item.
class OrvelItem final : public platform::file_provider::FileProviderItem {
public:
    // Reading, writing, reparenting, renaming, trashing, deleting, evicting.
    static constexpr std::uint32_t defaultCapabilities = 127;

    OrvelItem() = delete;
    OrvelItem(sync_model::ContentItem content, sync_model::ContentPolicy policy,
              std::optional<std::uint32_t> advertisedCapabilities = std::nullopt);
    // An item of the local item index: the row's item fields and policy, no
    // advertised capabilities.
    explicit OrvelItem(const sync_model::IndexedItem& indexed);

    static std::shared_ptr<const OrvelItem> make(sync_model::ContentItem content, sync_model::ContentPolicy policy,
                                                 std::optional<std::uint32_t> advertisedCapabilities = std::nullopt);
    static std::shared_ptr<const OrvelItem> make(const sync_model::IndexedItem& indexed);

    const sync_model::ContentItem& model() const noexcept { return model_; }
    sync_model::ContentPolicy orvelPolicy() const noexcept { return policy_; }
    const std::optional<std::uint32_t>& advertisedCapabilities() const noexcept { return advertised_; }

    // The host's root container identifier for the worker's root, else the
    // model's identifier (parent alike).
    std::string itemIdentifier() const override;
    std::string parentItemIdentifier() const override;
    // filenameOf(model()).
    std::string filename() const override;
    std::string contentType() const override;
    // Content version: the revision's bytes. Metadata version: the receipt
    // binding the model's identifier to that revision
    // (FileProviderItemIdentityVersion::encode).
    platform::file_provider::ItemVersion itemVersion() const override;
    std::optional<std::int64_t> documentSize() const override;
    std::uint32_t capabilities() const override;
    bool isDownloaded() const override;
    bool isUploaded() const override { return true; }
    bool isUploading() const override { return false; }
    bool isMostRecentVersionDownloaded() const override { return isDownloaded(); }
    platform::file_provider::ItemContentPolicy contentPolicy() const override;

    // The name shown for an item: its stored file name, untouched, unless
    // that is empty once white space and line breaks are trimmed; then the
    // product name for the root, else "untitled-" and the last 12 characters
    // of the identifier (all of it when shorter; "item" when empty).
    static std::string filenameOf(const sync_model::ContentItem& model);

private:
    sync_model::ContentItem model_;
    sync_model::ContentPolicy policy_;
    std::optional<std::uint32_t> advertised_;
};

}  // namespace orvel::file_provider
