/*
 * Answers the host's questions about one drive item from three stored values: the worker's item,
 * its policy and optional capabilities. Worker items and index rows both end in the three-argument
 * constructor, and the getters work out their answers from those values when called. The worker's
 * root is turned into the host's root container only on the way out, so the version receipt and
 * the name fallback still see the worker's own identifier.
 */
#include "OrvelFileProvider/OrvelItem.hpp"

#include <utility>

#include "OrvelFileProvider/OrvelItemPolicy.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderItemIdentityVersion.hpp"
#include "OrvelSyncModel/TextTrimming.hpp"
#include "Platform/FileProvider/FileProviderDomain.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::file_provider {
namespace {

using sync_model::ContentItem;
namespace host = platform::file_provider;

constexpr std::size_t untitledSuffixCharacters = 12;

// The worker's root is the host's root container.
std::string hostIdentifier(const std::string& identifier) {
    if (identifier == ContentItem::rootContainerIdentifier) return std::string(host::FileProviderItemIdentifier::rootContainer);
    return identifier;
}

// The last `count` user-perceived characters of `text` (all of it when
// shorter); the last `count` bytes when the text is not UTF-8.
std::string lastCharacters(const std::string& text, std::size_t count) {
    // Text that is not UTF-8 is cut by bytes here, before it is split into characters.
    if (!platform::unicode::isValidUtf8(text)) return text.size() <= count ? text : text.substr(text.size() - count);
    const auto clusters = platform::unicode::graphemeClusters(text);
    if (clusters.size() <= count) return text;
    // With 15 clusters and a count of 12 this is clusters[3]. The clusters are views into text, so
    // the pointer difference below is the byte offset where the kept part starts.
    const std::string_view first = clusters[clusters.size() - count];
    return text.substr(static_cast<std::size_t>(first.data() - text.data()));
}

}  // namespace

OrvelItem::OrvelItem(ContentItem content, sync_model::ContentPolicy policy,
                     std::optional<std::uint32_t> advertisedCapabilities)
    : model_(std::move(content)), policy_(policy), advertised_(advertisedCapabilities) {}

// The braces fill ContentItem by position, so the values must stay in the order it expects.
OrvelItem::OrvelItem(const sync_model::IndexedItem& indexed)
    : OrvelItem(ContentItem{indexed.identifier, indexed.parent, indexed.filename, indexed.contentId, indexed.size,
                            indexed.version, indexed.isDownloaded, indexed.isDirectory},
                indexed.policy) {}

std::shared_ptr<const OrvelItem> OrvelItem::make(ContentItem content, sync_model::ContentPolicy policy,
                                                 std::optional<std::uint32_t> advertisedCapabilities) {
    return std::make_shared<const OrvelItem>(std::move(content), policy, advertisedCapabilities);
}

std::shared_ptr<const OrvelItem> OrvelItem::make(const sync_model::IndexedItem& indexed) {
    return std::make_shared<const OrvelItem>(indexed);
}

std::string OrvelItem::itemIdentifier() const { return hostIdentifier(model_.identifier); }

std::string OrvelItem::parentItemIdentifier() const { return hostIdentifier(model_.parent); }

std::string OrvelItem::filename() const { return filenameOf(model_); }

std::string OrvelItem::contentType() const {
    return std::string(model_.isDirectory ? host::ItemContentType::folder : host::ItemContentType::data);
}

host::ItemVersion OrvelItem::itemVersion() const {
    return host::ItemVersion{
        model_.version,
        platform::crypto::toString(sync_model::FileProviderItemIdentityVersion::encode(model_.identifier, model_.version))};
}

// A folder reports no size, whatever its model holds, while an empty file reports 0.
std::optional<std::int64_t> OrvelItem::documentSize() const {
    if (model_.isDirectory) return std::nullopt;
    return model_.size;
}

// Only an absent value falls back to the default; an advertised 0 is passed on as 0.
std::uint32_t OrvelItem::capabilities() const { return advertised_.value_or(defaultCapabilities); }

bool OrvelItem::isDownloaded() const { return model_.isDirectory || model_.isDownloaded; }

host::ItemContentPolicy OrvelItem::contentPolicy() const { return hostContentPolicy(policy_); }

std::string OrvelItem::filenameOf(const ContentItem& model) {
    // Trimming serves the test alone: " a.txt " is returned with its spaces.
    if (!sync_model::trimWhitespaceAndNewlines(model.filename).empty()) return model.filename;
    // Tested before the identifier fallbacks, or a nameless root would be shown under an untitled
    // name.
    if (model.identifier == ContentItem::rootContainerIdentifier) return sync_model::Brand::productName();
    if (model.identifier.empty()) return "untitled-item";
    // The identifier "abcdefghijklmnop" gives "untitled-efghijklmnop".
    return "untitled-" + lastCharacters(model.identifier, untitledSuffixCharacters);
}

}  // namespace orvel::file_provider
