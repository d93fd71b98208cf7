#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "OrvelSyncModel/DriveContent/ContentItem.hpp"
#include "OrvelSyncModel/DriveContent/ContentPolicy.hpp"

namespace orvel::sync_model {

// One row of the item index: a drive item with its download policy and
// whether it was deleted. Aggregate initialisation takes the ten fields in
// this order.
struct IndexedItem {
    std::string identifier;               // unique in the index
    std::string parent;                   // the root is its own parent
    std::string filename;
    std::optional<std::string> contentId;  // absent is stored as NULL
    std::int64_t size = 0;                 // bytes
    std::string version;
    bool isDownloaded = false;
    bool isDirectory = false;
    ContentPolicy policy = ContentPolicy::downloadLazily;
    bool tombstone = false;

    // Copies the worker's item. A folder is always downloadLazily; a file gets
    // ContentClassifier::policy of its size.
    static IndexedItem fromContent(const ContentItem& content, bool isActiveWorkingSet, bool tombstone);

    bool operator==(const IndexedItem&) const = default;
};

}  // namespace orvel::sync_model
