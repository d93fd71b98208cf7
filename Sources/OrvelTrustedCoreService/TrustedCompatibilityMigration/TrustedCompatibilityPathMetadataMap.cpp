#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityPathMetadataMap.hpp"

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
    return entries_.try_emplace(std::move(key), Entry{std::move(path), metadata}).second;
}

const TrustedCompatibilityPathMetadataMap::Entry* TrustedCompatibilityPathMetadataMap::find(
    std::string_view path) const {
    const auto it = entries_.find(TrustedCompatibilityTextEquivalence::key(path));
    return it == entries_.end() ? nullptr : &it->second;
}

std::vector<const TrustedCompatibilityPathMetadataMap::Entry*> TrustedCompatibilityPathMetadataMap::entries() const {
    std::vector<const Entry*> all;
    all.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) all.push_back(&entry);
    return all;
}

bool operator==(const TrustedCompatibilityPathMetadataMap& a, const TrustedCompatibilityPathMetadataMap& b) {
    if (a.entries_.size() != b.entries_.size()) return false;
    auto left = a.entries_.begin();
    auto right = b.entries_.begin();
    for (; left != a.entries_.end(); ++left, ++right) {
        if (left->first != right->first || !(left->second.metadata == right->second.metadata)) return false;
    }
    return true;
}

CompatibilityJson TrustedCompatibilityCoding<TrustedCompatibilityPathMetadataMap>::encode(
    const TrustedCompatibilityPathMetadataMap& value) {
    CompatibilityJson object = CompatibilityJson::object();
    for (const auto* entry : value.entries()) {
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
        if (!map.insert(std::string(key), metadata)) {
            member.fail(platform::json::JsonError::Case::duplicateKey,
                        "a canonically equivalent path is already a key");
        }
    }
    return map;
}

}  // namespace orvel::trusted_core_service
