#pragma once

#include <cstdint>

#include "OrvelSyncModel/DriveContent/ContentItem.hpp"
#include "OrvelSyncModel/DriveContent/ContentPolicy.hpp"
#include "Platform/FileProvider/FileProviderItem.hpp"

namespace orvel::file_provider {

// The policies the extension gives the items it makes, by where they come
// from. The limit is ContentClassifier::largeItemThresholdBytes (100 MiB);
// "at least the limit" includes it.

// How the host holds an item of each policy: eagerly and kept for
// downloadEagerlyAndKeepDownloaded, lazily for downloadLazily and r2Pointer.
platform::file_provider::ItemContentPolicy hostContentPolicy(sync_model::ContentPolicy policy) noexcept;

// An item looked up, listed or changed: r2Pointer for a file of at least the
// limit, downloadLazily for a smaller file and for every folder.
sync_model::ContentPolicy presentedItemPolicy(const sync_model::ContentItem& item) noexcept;

// Bytes fetched or sent (a fetch, a created file, modified contents): r2Pointer
// from the limit on, downloadEagerlyAndKeepDownloaded below it.
sync_model::ContentPolicy transferredBytesPolicy(std::uint64_t byteCount) noexcept;

// A renamed or moved item, by the size the worker returned, folders included:
// r2Pointer from the limit on, downloadEagerlyAndKeepDownloaded below it (a
// negative size counts as small).
sync_model::ContentPolicy returnedItemPolicy(const sync_model::ContentItem& item) noexcept;

}  // namespace orvel::file_provider
