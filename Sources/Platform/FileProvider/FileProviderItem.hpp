#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::platform::file_provider {

// What the host may do with an item, as bits.
struct ItemCapabilities {
    ItemCapabilities() = delete;
    static constexpr std::uint32_t allowsReading = 1;
    static constexpr std::uint32_t allowsWriting = 2;
    static constexpr std::uint32_t allowsReparenting = 4;
    static constexpr std::uint32_t allowsRenaming = 8;
    static constexpr std::uint32_t allowsTrashing = 16;
    static constexpr std::uint32_t allowsDeleting = 32;
    static constexpr std::uint32_t allowsEvicting = 64;
};

// The fields of an item a modification names as changed, as bits.
struct ItemFields {
    ItemFields() = delete;
    static constexpr std::uint32_t contents = 1u << 0;
    static constexpr std::uint32_t filename = 1u << 1;
    static constexpr std::uint32_t parentItemIdentifier = 1u << 2;
    static constexpr std::uint32_t lastUsedDate = 1u << 3;
    static constexpr std::uint32_t tagData = 1u << 4;
    static constexpr std::uint32_t favoriteRank = 1u << 5;
    static constexpr std::uint32_t creationDate = 1u << 6;
    static constexpr std::uint32_t contentModificationDate = 1u << 7;
    static constexpr std::uint32_t fileSystemFlags = 1u << 8;
    static constexpr std::uint32_t extendedAttributes = 1u << 9;
    static constexpr std::uint32_t typeAndCreator = 1u << 10;
};

// Options of a deletion, as bits.
struct DeleteItemOptions {
    DeleteItemOptions() = delete;
    static constexpr std::uint32_t recursive = 1u << 0;
};

// The two content types the drive uses.
struct ItemContentType {
    ItemContentType() = delete;
    static constexpr std::string_view folder = "public.folder";
    static constexpr std::string_view data = "public.data";
};

// How the host holds an item's content locally.
enum class ItemContentPolicy { inherited, downloadLazily, downloadLazilyAndEvictOnRemoteUpdate, downloadEagerlyAndKeepDownloaded };

std::string_view contentPolicyText(ItemContentPolicy policy) noexcept;

// An item's version as two opaque byte strings: one changes with the content,
// the other with the metadata. The host hands both back unchanged.
struct ItemVersion {
    std::string contentVersion;
    std::string metadataVersion;

    friend bool operator==(const ItemVersion&, const ItemVersion&) = default;
};

// An item as the host reads it. Implementations are immutable once made, so
// the host may read them from any thread.
class FileProviderItem {
public:
    virtual ~FileProviderItem() = default;

    virtual std::string itemIdentifier() const = 0;
    virtual std::string parentItemIdentifier() const = 0;
    virtual std::string filename() const = 0;
    // ItemContentType::folder or ::data.
    virtual std::string contentType() const = 0;
    virtual ItemVersion itemVersion() const = 0;
    // Absent for a folder.
    virtual std::optional<std::int64_t> documentSize() const = 0;
    // ItemCapabilities bits.
    virtual std::uint32_t capabilities() const = 0;
    virtual bool isDownloaded() const = 0;
    virtual bool isUploaded() const = 0;
    virtual bool isUploading() const = 0;
    virtual bool isMostRecentVersionDownloaded() const = 0;
    virtual ItemContentPolicy contentPolicy() const = 0;

    bool isFolder() const { return contentType() == ItemContentType::folder; }
};

using ItemPointer = std::shared_ptr<const FileProviderItem>;

// A plain item with every property stored: what the host builds for the
// templates of new items and for the items it passes to a modification.
struct BasicFileProviderItem final : FileProviderItem {
    std::string identifier;
    std::string parentIdentifier;
    std::string name;
    std::string type{ItemContentType::data};
    ItemVersion version;
    std::optional<std::int64_t> size;
    std::uint32_t capabilityBits = 127;
    bool downloaded = false;
    bool uploaded = true;
    bool uploading = false;
    bool mostRecentVersionDownloaded = false;
    ItemContentPolicy policy = ItemContentPolicy::inherited;

    std::string itemIdentifier() const override { return identifier; }
    std::string parentItemIdentifier() const override { return parentIdentifier; }
    std::string filename() const override { return name; }
    std::string contentType() const override { return type; }
    ItemVersion itemVersion() const override { return version; }
    std::optional<std::int64_t> documentSize() const override { return size; }
    std::uint32_t capabilities() const override { return capabilityBits; }
    bool isDownloaded() const override { return downloaded; }
    bool isUploaded() const override { return uploaded; }
    bool isUploading() const override { return uploading; }
    bool isMostRecentVersionDownloaded() const override { return mostRecentVersionDownloaded; }
    ItemContentPolicy contentPolicy() const override { return policy; }

    // A copy of every property of any item.
    static BasicFileProviderItem copyOf(const FileProviderItem& item);
};

}  // namespace orvel::platform::file_provider
