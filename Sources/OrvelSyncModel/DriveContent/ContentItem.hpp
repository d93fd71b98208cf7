#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::sync_model {

// One file or folder of the drive as the worker reports it.
struct ContentItem {
    // The File Provider framework's own container identifiers.
    static constexpr std::string_view rootContainerIdentifier = "NSFileProviderRootContainerItemIdentifier";
    static constexpr std::string_view workingSetContainerIdentifier = "NSFileProviderWorkingSetContainerItemIdentifier";
    static constexpr std::string_view trashContainerIdentifier = "NSFileProviderTrashContainerItemIdentifier";

    std::string identifier;
    std::string parent;
    std::string filename;
    std::optional<std::string> contentId;  // required for files, optional for folders
    std::int64_t size = 0;
    std::string version;
    bool isDownloaded = false;
    bool isDirectory = false;

    bool operator==(const ContentItem&) const = default;
};

// One page of a folder listing.
struct ContentPage {
    std::vector<ContentItem> items;
    std::optional<std::string> nextPage;    // absent after the last page
    std::optional<std::string> generation;  // the immutable scan generation of the listing
    std::optional<std::string> syncAnchor;  // where later changes of the listing can be asked from
    bool operator==(const ContentPage&) const = default;
};

// The changes since a sync anchor.
struct ContentChanges {
    std::vector<ContentItem> updated;
    std::vector<std::string> deleted;
    std::string newEpoch;
    bool reset = false;  // cannot be applied incrementally: enumerate again
    bool operator==(const ContentChanges&) const = default;
};

// A fetched file.
struct ContentBytes {
    std::string contentId;
    std::vector<std::uint8_t> bytes;
    std::optional<ContentItem> item;
    bool operator==(const ContentBytes&) const = default;
};

// What the worker reports for a created item.
struct ContentCreateReceipt {
    ContentItem item;
    std::optional<std::string> parentReceiptVersion;
    bool operator==(const ContentCreateReceipt&) const = default;
};

// What the worker reports for a deletion.
struct ContentDeleteReceipt {
    std::string version;
    std::vector<std::string> deletedIdentifiers;  // in reply order
    bool operator==(const ContentDeleteReceipt&) const = default;
};

}  // namespace orvel::sync_model
