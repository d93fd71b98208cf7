#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace orvel::sync_model {

// How an item's bytes are kept on the machine. The raw value is also the
// stored form in the local item index.
enum class ContentPolicy {
    downloadLazily,                    // fetched on demand
    downloadEagerlyAndKeepDownloaded,  // fetched ahead and kept
    r2Pointer,                         // a large item, presented with the on-demand policy
};

std::string_view rawValue(ContentPolicy policy) noexcept;
// Exact, case-sensitive; any other text gives no policy.
std::optional<ContentPolicy> contentPolicyFromRaw(std::string_view raw) noexcept;

// Chooses the download policy of an item and tells which drive paths the
// drive extension never shows (repository internals and build outputs).
struct ContentClassifier {
    ContentClassifier() = delete;

    // 100 MiB: an item of this size or more is a large item.
    static constexpr std::int64_t largeItemThresholdBytes = 104'857'600;

    // Below the threshold: eager in the active working set, lazy otherwise;
    // at or above it: r2Pointer. Signed, so a negative size counts as small.
    static ContentPolicy policy(std::int64_t sizeBytes, bool isActiveWorkingSet) noexcept;

    // True when any "/"- or "\"-separated segment (empty segments dropped; the
    // whole path when none remains) is exactly one of repoOrBuildSegments().
    static bool isExcludedFromFileProvider(std::string_view path);

    // ".git", ".jj", "node_modules", "dist", ".next", "target", ".turbo",
    // ".cache": built once, on first use, never changed.
    static const std::set<std::string, std::less<>>& repoOrBuildSegments();
};

}  // namespace orvel::sync_model
