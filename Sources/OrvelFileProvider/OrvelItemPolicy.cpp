/*
 * Chooses a content policy from an item's size or a byte count, and maps the drive's policies onto
 * the host's. The size rules share one threshold, and a size equal to it already counts as large.
 */
#include "OrvelFileProvider/OrvelItemPolicy.hpp"

namespace orvel::file_provider {

using sync_model::ContentClassifier;
using sync_model::ContentPolicy;

platform::file_provider::ItemContentPolicy hostContentPolicy(ContentPolicy policy) noexcept {
    using Host = platform::file_provider::ItemContentPolicy;
    // A pointer policy reaches the host as a plain lazy download.
    switch (policy) {
        case ContentPolicy::downloadEagerlyAndKeepDownloaded: return Host::downloadEagerlyAndKeepDownloaded;
        case ContentPolicy::downloadLazily:
        case ContentPolicy::r2Pointer: return Host::downloadLazily;
    }
    // Reached only by a value outside the cases above.
    return Host::downloadLazily;
}

// A folder stays lazy whatever its size, and so does a file below the threshold.
ContentPolicy presentedItemPolicy(const sync_model::ContentItem& item) noexcept {
    if (!item.isDirectory && item.size >= ContentClassifier::largeItemThresholdBytes) return ContentPolicy::r2Pointer;
    return ContentPolicy::downloadLazily;
}

ContentPolicy transferredBytesPolicy(std::uint64_t byteCount) noexcept {
    return byteCount >= static_cast<std::uint64_t>(ContentClassifier::largeItemThresholdBytes)
               ? ContentPolicy::r2Pointer
               : ContentPolicy::downloadEagerlyAndKeepDownloaded;
}

ContentPolicy returnedItemPolicy(const sync_model::ContentItem& item) noexcept {
    return item.size >= ContentClassifier::largeItemThresholdBytes ? ContentPolicy::r2Pointer
                                                                   : ContentPolicy::downloadEagerlyAndKeepDownloaded;
}

}  // namespace orvel::file_provider
