/*
 * Checks how a file's size and its place in the active working set select a ContentPolicy, which
 * paths count as excluded from the file provider, and how a policy converts to raw text and back.
 * Most tests walk a table of cases through a static method or a free function, so no row depends
 * on another. A change to the threshold, the segment list or the raw texts has to be made in these
 * tables too.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "OrvelSyncModel/DriveContent/ContentPolicy.hpp"

namespace orvel::sync_model::content_policy_tests {
namespace {

// The threshold is 100 * 1024 * 1024 = 104,857,600 and belongs to the large side: at that size
// both values of activeWorkingSet give r2Pointer. One byte less, and the flag decides between
// eager and lazy. Negative sizes count as small.
TEST(ContentClassifier, ChoosesThePolicyBySizeAroundOneHundredMebibytes) {
    struct Case {
        std::int64_t size;
        bool activeWorkingSet;
        ContentPolicy policy;
    };
    const std::vector<Case> cases = {
        {104'857'599, true, ContentPolicy::downloadEagerlyAndKeepDownloaded},
        {104'857'599, false, ContentPolicy::downloadLazily},
        {104'857'600, true, ContentPolicy::r2Pointer},
        {104'857'600, false, ContentPolicy::r2Pointer},
        // 100,000,000 is still below the threshold.
        {100'000'000, false, ContentPolicy::downloadLazily},
        {0, true, ContentPolicy::downloadEagerlyAndKeepDownloaded},
        {-1, true, ContentPolicy::downloadEagerlyAndKeepDownloaded},
        {-1, false, ContentPolicy::downloadLazily},
        {std::numeric_limits<std::int64_t>::min(), false, ContentPolicy::downloadLazily},
        {std::numeric_limits<std::int64_t>::max(), true, ContentPolicy::r2Pointer},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ContentClassifier::policy(c.size, c.activeWorkingSet), c.policy)
            << c.size << " active " << c.activeWorkingSet;
    }
}

// Slash and backslash both split a path, so x/.jj\store yields x, .jj and store, and the middle
// one excludes it. A segment has to match in full and in case: .gitignore, dist2 and .GIT are not
// excluded.
TEST(ContentClassifier, ExcludesRepositoryInternalsAndBuildOutputsByWholeSegment) {
    struct Case {
        std::string path;
        bool excluded;
    };
    const std::vector<Case> cases = {
        {".git/config", true},
        {"a\\node_modules\\b", true},
        {"target", true},
        {"src/app/.next", true},
        {"proj/dist/bundle.js", true},
        {"x/.jj\\store", true},
        {"/.turbo/", true},
        {".cache", true},
        {".gitignore", false},
        {"x.cache", false},
        {"dist2/a", false},
        {".GIT", false},
        {"Node_Modules/x", false},
        {"", false},
        {"///", false},
        {"\\/\\", false},
        {"docs/readme.md", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ContentClassifier::isExcludedFromFileProvider(c.path), c.excluded) << '"' << c.path << '"';
    }
}

TEST(ContentClassifier, ListsTheEightSegmentsAndBuildsThemOnce) {
    const auto& segments = ContentClassifier::repoOrBuildSegments();
    const std::set<std::string, std::less<>> expected{".git", ".jj", "node_modules", "dist",
                                                      ".next", "target", ".turbo", ".cache"};
    EXPECT_EQ(segments, expected);
    // Comparing addresses shows that both calls hand out one set; a set rebuilt per call would
    // fail here.
    EXPECT_EQ(&segments, &ContentClassifier::repoOrBuildSegments());
}

TEST(ContentPolicy, RoundTripsItsRawValuesExactly) {
    struct Case {
        ContentPolicy policy;
        std::string raw;
    };
    const std::vector<Case> cases = {
        {ContentPolicy::downloadLazily, "downloadLazily"},
        {ContentPolicy::downloadEagerlyAndKeepDownloaded, "downloadEagerlyAndKeepDownloaded"},
        {ContentPolicy::r2Pointer, "r2Pointer"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rawValue(c.policy), c.raw);
        EXPECT_EQ(contentPolicyFromRaw(c.raw), c.policy) << c.raw;
    }
    // Parsing forgives neither case nor a stray space, and unknown text gives nullopt instead of
    // some default policy.
    for (const std::string raw : {"DownloadLazily", "R2POINTER", "", "r2Pointer ", " downloadLazily"}) {
        EXPECT_EQ(contentPolicyFromRaw(raw), std::nullopt) << '"' << raw << '"';
    }
}

TEST(ContentPolicy, HashesAndComparesByCase) {
    // r2Pointer is listed twice but kept once, hence the size of 2.
    std::unordered_set<ContentPolicy> set{ContentPolicy::r2Pointer, ContentPolicy::downloadLazily,
                                          ContentPolicy::r2Pointer};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_TRUE(set.contains(*contentPolicyFromRaw("r2Pointer")));
    EXPECT_FALSE(set.contains(ContentPolicy::downloadEagerlyAndKeepDownloaded));
}

}  // namespace
}  // namespace orvel::sync_model::content_policy_tests
