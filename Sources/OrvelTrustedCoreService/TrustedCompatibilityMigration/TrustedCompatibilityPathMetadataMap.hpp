#pragma once

#include <cstddef>
#include <optional>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationCoding.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilitySourceMetadata.hpp"

namespace orvel::trusted_core_service {

// A snapshot's metadata by path. Keys are texts: two canonically equivalent
// spellings are one key, so the map holds at most one of them; each entry
// keeps the spelling it was given, which is what encoding writes.
class TrustedCompatibilityPathMetadataMap {
public:
    struct Entry {
        std::string path;  // as spelled when inserted
        TrustedCompatibilitySourceMetadata metadata;
    };

    TrustedCompatibilityPathMetadataMap() = default;
    // Throws std::invalid_argument when two keys are the same text.
    TrustedCompatibilityPathMetadataMap(std::initializer_list<Entry> entries);

    // False (and nothing changes) when an equivalent key is present.
    bool insert(std::string path, TrustedCompatibilitySourceMetadata metadata);
    // The entry whose key is the same text as `path`, or null.
    const Entry* find(std::string_view path) const;
    // The position of that entry in insertion order, or nothing.
    std::optional<std::size_t> indexOf(std::string_view path) const;
    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    // Every entry, ordered by the NFC bytes of its key.
    std::vector<const Entry*> entries() const;
    // The entry at a position of insertion order.
    const Entry& at(std::size_t index) const { return entries_.at(index); }
    // Whether the entry at a position of insertion order has `path` (as a
    // text) for its key; false past the end.
    bool hasKeyAt(std::size_t index, std::string_view path) const;

    // The same keys (as texts) with equal metadata.
    friend bool operator==(const TrustedCompatibilityPathMetadataMap& a, const TrustedCompatibilityPathMetadataMap& b);

private:
    // Every entry in insertion order, and where each NFC key's entry is.
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
    };
    std::vector<Entry> entries_;
    std::vector<std::string> keys_;  // the NFC key of each entry
    std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
};

// A JSON object from path to metadata. Decoding refuses two keys that are the
// same text (JsonError duplicateKey), as it refuses two equal ones.
template <>
struct TrustedCompatibilityCoding<TrustedCompatibilityPathMetadataMap> {
    static CompatibilityJson encode(const TrustedCompatibilityPathMetadataMap& value);
    static TrustedCompatibilityPathMetadataMap decode(const CompatibilityJsonView& view);
    static bool equal(const TrustedCompatibilityPathMetadataMap& a, const TrustedCompatibilityPathMetadataMap& b) {
        return a == b;
    }
};

}  // namespace orvel::trusted_core_service
