/*
 * Maps download policies to and from their stored text, picks a policy from an item's size and
 * activity, and recognises paths that are kept out of the drive. All functions are stateless apart
 * from one constant set of names, which the path check reads.
 */
#include "OrvelSyncModel/DriveContent/ContentPolicy.hpp"

#include <vector>

namespace orvel::sync_model {

std::string_view rawValue(ContentPolicy policy) noexcept {
    switch (policy) {
        case ContentPolicy::downloadLazily: return "downloadLazily";
        case ContentPolicy::downloadEagerlyAndKeepDownloaded: return "downloadEagerlyAndKeepDownloaded";
        case ContentPolicy::r2Pointer: return "r2Pointer";
    }
    return "downloadLazily";
}

std::optional<ContentPolicy> contentPolicyFromRaw(std::string_view raw) noexcept {
    // Comparing against rawValue keeps the two directions in step, but a new policy must be added
    // to this list too, or its stored text will not be read back.
    for (auto policy : {ContentPolicy::downloadLazily, ContentPolicy::downloadEagerlyAndKeepDownloaded,
                        ContentPolicy::r2Pointer}) {
        if (raw == rawValue(policy)) return policy;
    }
    return std::nullopt;
}

ContentPolicy ContentClassifier::policy(std::int64_t sizeBytes, bool isActiveWorkingSet) noexcept {
    // Size is tested first, so an active item of 104,857,600 bytes is still r2Pointer; one byte
    // less makes it eager.
    if (sizeBytes >= largeItemThresholdBytes) return ContentPolicy::r2Pointer;
    return isActiveWorkingSet ? ContentPolicy::downloadEagerlyAndKeepDownloaded : ContentPolicy::downloadLazily;
}

bool ContentClassifier::isExcludedFromFileProvider(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    // Runs one step past the end so that the last segment is closed without a trailing separator.
    // For "a//dist", i = 1 stores "a", i = 2 finds an empty segment and stores nothing, and i = 7
    // stores "dist".
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            if (i > start) segments.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    if (segments.empty()) segments.push_back(path);
    const auto& excluded = repoOrBuildSegments();
    for (auto segment : segments) {
        // std::less<> lets the set be searched with a string_view, with no temporary string. Whole
        // segments are compared, case included: "dist2" and "Dist" do not match.
        if (excluded.find(segment) != excluded.end()) return true;
    }
    return false;
}

const std::set<std::string, std::less<>>& ContentClassifier::repoOrBuildSegments() {
    static const std::set<std::string, std::less<>> segments{".git",   ".jj",    "node_modules", "dist",
                                                             ".next", "target", ".turbo",       ".cache"};
    return segments;
}

}  // namespace orvel::sync_model
