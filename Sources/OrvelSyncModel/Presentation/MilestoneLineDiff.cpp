/*
 * Converts the enums of a line diff to text and back, and keeps a bounded cache of diffs in order
 * of use. Reading goes through rawValue, so each spelling stands in one place. The cache consists
 * of a map and a list of the same keys, which each change must keep in step: store moves a key to
 * the end of the list and evicts from the front, and a successful lookup stores its diff again to
 * refresh its place.
 */
#include "OrvelSyncModel/Presentation/MilestoneLineDiff.hpp"

#include <algorithm>
#include <array>

namespace orvel::sync_model {
namespace {

// Finds the enumerator by comparing the text with rawValue of each candidate. A new enumerator
// must also be added to the array its caller passes, or its text will not be read back.
template <class E, std::size_t N>
std::optional<E> fromRaw(const std::array<E, N>& all, std::string_view raw) noexcept {
    for (E e : all) {
        if (rawValue(e) == raw) return e;
    }
    return std::nullopt;
}

}  // namespace

std::string_view rawValue(LineDiffLineKind v) noexcept {
    switch (v) {
        case LineDiffLineKind::context: return "context";
        case LineDiffLineKind::add: return "add";
        case LineDiffLineKind::remove: return "remove";
    }
    return "";
}

std::string_view rawValue(LineDiffTruncation v) noexcept {
    switch (v) {
        case LineDiffTruncation::maxFiles: return "max-files";
        case LineDiffTruncation::maxHunks: return "max-hunks";
        case LineDiffTruncation::maxLines: return "max-lines";
        case LineDiffTruncation::maxBytes: return "max-bytes";
    }
    return "";
}

std::string_view rawValue(LineDiffSkipReason v) noexcept {
    switch (v) {
        case LineDiffSkipReason::binary: return "binary";
        case LineDiffSkipReason::nonUtf8: return "non-utf8";
        case LineDiffSkipReason::tooLarge: return "too-large";
        case LineDiffSkipReason::tooComplex: return "too-complex";
        case LineDiffSkipReason::unavailable: return "unavailable";
    }
    return "";
}

std::string_view rawValue(LineDiffNoTrailingNewline v) noexcept {
    switch (v) {
        case LineDiffNoTrailingNewline::before: return "before";
        case LineDiffNoTrailingNewline::after: return "after";
        case LineDiffNoTrailingNewline::both: return "both";
    }
    return "";
}

std::optional<LineDiffLineKind> lineDiffLineKindFromRaw(std::string_view raw) noexcept {
    return fromRaw(std::array{LineDiffLineKind::context, LineDiffLineKind::add, LineDiffLineKind::remove}, raw);
}

std::optional<LineDiffTruncation> lineDiffTruncationFromRaw(std::string_view raw) noexcept {
    return fromRaw(std::array{LineDiffTruncation::maxFiles, LineDiffTruncation::maxHunks, LineDiffTruncation::maxLines,
                              LineDiffTruncation::maxBytes},
                   raw);
}

std::optional<LineDiffSkipReason> lineDiffSkipReasonFromRaw(std::string_view raw) noexcept {
    return fromRaw(std::array{LineDiffSkipReason::binary, LineDiffSkipReason::nonUtf8, LineDiffSkipReason::tooLarge,
                              LineDiffSkipReason::tooComplex, LineDiffSkipReason::unavailable},
                   raw);
}

std::optional<LineDiffNoTrailingNewline> lineDiffNoTrailingNewlineFromRaw(std::string_view raw) noexcept {
    return fromRaw(std::array{LineDiffNoTrailingNewline::before, LineDiffNoTrailingNewline::after,
                              LineDiffNoTrailingNewline::both},
                   raw);
}

std::string MilestoneLineDiffCache::key(std::string_view repoID, std::string_view snapshotID) {
    std::string k(repoID);
    // Without the separator, project "a" with snapshot "bc" and project "ab" with snapshot "c"
    // would share the key "abc".
    k.push_back('\0');
    k.append(snapshotID);
    return k;
}

void MilestoneLineDiffCache::store(std::string_view repoID, const MilestoneLineDiff& diff) {
    std::string k = key(repoID, diff.snapshotID);
    // The old position goes first so that a key stands in the list once. With two copies, evicting
    // the older one would drop the map entry that the newer one still names.
    if (auto it = std::find(recent.begin(), recent.end(), k); it != recent.end()) recent.erase(it);
    recent.push_back(k);
    // The key is moved only here, after the list has taken its copy.
    byKey.insert_or_assign(std::move(k), diff);
    // The new key is at the back, so it outlives the eviction: a 33rd key pushes out the least
    // recently used one and leaves 32. The map entry goes first because front() supplies its key.
    while (recent.size() > capacity) {
        byKey.erase(recent.front());
        recent.erase(recent.begin());
    }
}

std::optional<MilestoneLineDiff> MilestoneLineDiffCache::diff(std::string_view repoID, std::string_view snapshotID) {
    auto it = byKey.find(key(repoID, snapshotID));
    if (it == byKey.end()) return std::nullopt;
    // Copied before store, which writes to this same map entry. The number of keys stays the same,
    // so refreshing evicts nothing from a cache within its capacity.
    MilestoneLineDiff found = it->second;
    store(repoID, found);
    return found;
}

void MilestoneLineDiffCache::drop(std::string_view repoID) {
    std::string prefix(repoID);
    prefix.push_back('\0');
    // The prefix includes the separator, so dropping "ab" leaves "abc" alone. A key shorter than
    // the prefix simply compares unequal.
    auto matches = [&](const std::string& k) { return k.compare(0, prefix.size(), prefix) == 0; };
    std::erase_if(recent, matches);
    std::erase_if(byKey, [&](const auto& entry) { return matches(entry.first); });
}

}  // namespace orvel::sync_model
