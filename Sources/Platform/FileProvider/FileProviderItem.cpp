#include "Platform/FileProvider/FileProviderItem.hpp"

namespace orvel::platform::file_provider {

std::string_view contentPolicyText(ItemContentPolicy policy) noexcept {
    switch (policy) {
        case ItemContentPolicy::inherited: return "inherited";
        case ItemContentPolicy::downloadLazily: return "downloadLazily";
        case ItemContentPolicy::downloadLazilyAndEvictOnRemoteUpdate: return "downloadLazilyAndEvictOnRemoteUpdate";
        case ItemContentPolicy::downloadEagerlyAndKeepDownloaded: return "downloadEagerlyAndKeepDownloaded";
    }
    return "unknown";
}

BasicFileProviderItem BasicFileProviderItem::copyOf(const FileProviderItem& item) {
    BasicFileProviderItem copy;
    copy.identifier = item.itemIdentifier();
    copy.parentIdentifier = item.parentItemIdentifier();
    copy.name = item.filename();
    copy.type = item.contentType();
    copy.version = item.itemVersion();
    copy.size = item.documentSize();
    copy.capabilityBits = item.capabilities();
    copy.downloaded = item.isDownloaded();
    copy.uploaded = item.isUploaded();
    copy.uploading = item.isUploading();
    copy.mostRecentVersionDownloaded = item.isMostRecentVersionDownloaded();
    copy.policy = item.contentPolicy();
    return copy;
}

}  // namespace orvel::platform::file_provider
