/*
 * Keeps path metadata in insertion order and finds it by a normalised key, so that different
 * spellings of one text meet in one entry. Three containers work together: position i in the
 * entries and in the keys describes the same item, and the index maps the key to i. Insertion is
 * the one step that grows them, and lookups, comparison and coding rest on their agreement.
 * Decoding goes through the same insertion, which is how it notices equivalent keys.
 */
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityPathMetadataMap.hpp"

#include <algorithm>
#include <stdexcept>

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityTextEquivalence.hpp"

namespace orvel::trusted_core_service {

TrustedCompatibilityPathMetadataMap::TrustedCompatibilityPathMetadataMap(std::initializer_list<Entry> entries) {
    for (const auto& entry : entries) {
        if (!insert(entry.path, entry.metadata)) {
            throw std::invalid_argument("metadata map names one path twice: " + entry.path);
        }
    }
}

bool TrustedCompatibilityPathMetadataMap::insert(std::string path, TrustedCompatibilitySourceMetadata metadata) {
    std::string key = TrustedCompatibilityTextEquivalence::key(path);
    if (index_.find(std::string_view(key)) != index_.end()) return false;
    // The position is taken before the entry is appended, so it is the index the entry is about to
    // get. The key is copied here because the next line moves it away.
    index_.emplace(key, entries_.size());
    keys_.push_back(std::move(key));
    entries_.push_back({std::move(path), metadata});
    return true;
}

std::optional<std::size_t> TrustedCompatibilityPathMetadataMap::indexOf(std::string_view path) const {
    // Plain ASCII is its own key: look it up without making one.
    const bool ascii = std::all_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    const auto it = ascii ? index_.find(path)
                          : index_.find(std::string_view(TrustedCompatibilityTextEquivalence::key(path)));
    if (it == index_.end()) return std::nullopt;
    return it->second;
}

// Tries the bytes first, which settles an already normalised path without building a key. If they
// differ and the path is ASCII, the answer is no, since such a path is its own key.
bool TrustedCompatibilityPathMetadataMap::hasKeyAt(std::size_t index, std::string_view path) const {
    if (index >= keys_.size()) return false;
    const std::string& key = keys_[index];
    if (key == path) return true;
    const bool ascii = std::all_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return !ascii && key == TrustedCompatibilityTextEquivalence::key(path);
}

const TrustedCompatibilityPathMetadataMap::Entry* TrustedCompatibilityPathMetadataMap::find(
    std::string_view path) const {
    const auto index = indexOf(path);
    // Points into the vector, so a later insertion may leave the pointer dangling; a position from
    // `indexOf` stays valid. The same holds for the pointers `entries()` returns.
    return index ? &entries_[*index] : nullptr;
}

std::vector<const TrustedCompatibilityPathMetadataMap::Entry*> TrustedCompatibilityPathMetadataMap::entries() const {
    std::vector<std::size_t> order(entries_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts positions, not entries, so stored positions stay true. Inserting "b" and then "a"
    // gives the order 1, 0. Keys are unique, so there are no ties.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys_[a] < keys_[b]; });
    std::vector<const Entry*> all;
    all.reserve(order.size());
    for (const std::size_t i : order) all.push_back(&entries_[i]);
    return all;
}

bool operator==(const TrustedCompatibilityPathMetadataMap& a, const TrustedCompatibilityPathMetadataMap& b) {
    if (a.entries_.size() != b.entries_.size()) return false;
    // One direction is enough: with equal sizes and unique keys, finding each key of `a` in `b`
    // leaves none over in `b`. Insertion order and spelling don't count.
    for (std::size_t i = 0; i < a.entries_.size(); ++i) {
        const auto other = b.index_.find(std::string_view(a.keys_[i]));
        if (other == b.index_.end() || !(a.entries_[i].metadata == b.entries_[other->second].metadata)) return false;
    }
    return true;
}

CompatibilityJson TrustedCompatibilityCoding<TrustedCompatibilityPathMetadataMap>::encode(
    const TrustedCompatibilityPathMetadataMap& value) {
    CompatibilityJson object = CompatibilityJson::object();
    for (const auto* entry : value.entries()) {
        // Distinct keys imply distinct spellings, so no member overwrites another.
        object[entry->path] = TrustedCompatibilityCoding<TrustedCompatibilitySourceMetadata>::encode(entry->metadata);
    }
    return object;
}

TrustedCompatibilityPathMetadataMap TrustedCompatibilityCoding<TrustedCompatibilityPathMetadataMap>::decode(
    const CompatibilityJsonView& view) {
    if (!view.isObject()) view.fail(platform::json::JsonError::Case::wrongType, "expected an object");
    TrustedCompatibilityPathMetadataMap map;
    for (const auto& [key, member] : view.members()) {
        auto metadata = TrustedCompatibilityCoding<TrustedCompatibilitySourceMetadata>::decode(member);
        // Metadata is decoded first, so a malformed value is reported ahead of a repeated key.
        if (!map.insert(std::string(key), metadata)) {
            member.fail(platform::json::JsonError::Case::duplicateKey,
                        "a canonically equivalent path is already a key");
        }
    }
    return map;
}

}  // namespace orvel::trusted_core_service
