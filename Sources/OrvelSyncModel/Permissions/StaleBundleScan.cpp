#include "OrvelSyncModel/Permissions/StaleBundleScan.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "OrvelSyncModel/Permissions/CharacterSequence.hpp"
#include "OrvelSyncModel/Utf8Repair.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::sync_model {

namespace {

// The text after the last slash, trailing slashes ignored.
std::string_view entryName(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool isStaleBundleName(std::string_view component) {
    static const CharacterSequence prefixes[] = {CharacterSequence::lowercased("quillbank.app.old"),
                                                 CharacterSequence::lowercased("orvel.app.old")};
    const auto name = CharacterSequence::lowercased(component);
    return std::any_of(std::begin(prefixes), std::end(prefixes),
                       [&](const CharacterSequence& prefix) { return name.hasPrefix(prefix); });
}

}  // namespace

std::vector<std::string> StaleBundleScan::classify(const std::vector<std::string>& entries) {
    // Each kept entry with its sort key: the canonical form's UTF-8, whose
    // byte order is the code point order.
    std::vector<std::pair<std::string, const std::string*>> kept;
    for (const auto& entry : entries) {
        if (!isStaleBundleName(entryName(entry))) continue;
        kept.emplace_back(platform::unicode::toNFC(repairUtf8(entry)), &entry);
    }
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return *a.second < *b.second;  // canonically equal spellings: a fixed order all the same
    });
    std::vector<std::string> result;
    result.reserve(kept.size());
    for (const auto& [key, entry] : kept) result.push_back(*entry);
    return result;
}

}  // namespace orvel::sync_model
