/*
 * Builds an index row from a content item, adding the download policy and the deletion mark.
 */
#include "OrvelSyncModel/ItemIndex/IndexedItem.hpp"

namespace orvel::sync_model {

IndexedItem IndexedItem::fromContent(const ContentItem& content, bool isActiveWorkingSet, bool tombstone) {
    const ContentPolicy policy = content.isDirectory ? ContentPolicy::downloadLazily
                                                     : ContentClassifier::policy(content.size, isActiveWorkingSet);
    // The initialiser is positional: two neighbouring texts or flags swapped here would still
    // compile and land in the wrong fields.
    return IndexedItem{content.identifier, content.parent,       content.filename,    content.contentId,
                       content.size,       content.version,      content.isDownloaded, content.isDirectory,
                       policy,             tombstone};
}

}  // namespace orvel::sync_model
