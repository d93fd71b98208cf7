/*
 * Checks that Brand::productName gives the main bundle's CFBundleDisplayName when that is a
 * non-empty string, and "Orvel" otherwise. ScopedMainBundle installs a bundle for the length of a
 * scope, and the last test clears the shared main bundle with reset() before it reads the name.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/Brand.hpp"
#include "Platform/Bundle/MainBundle.hpp"

namespace orvel::sync_model::brand_tests {
namespace {

using platform::bundle::BundleInfo;
using platform::bundle::ScopedMainBundle;
using platform::json::Json;

TEST(Brand, ProductNameIsTheDisplayNameOrOrvel) {
    struct Case {
        const char* name;
        Json info;
        std::string productName;
    };
    // The name is neither trimmed nor replaced by CFBundleName: a single blank counts as a name,
    // while a bundle holding only CFBundleName falls back to "Orvel".
    const std::vector<Case> cases = {
        {"display name", Json{{"CFBundleDisplayName", "Quillbank"}}, "Quillbank"},
        {"kept as written, blanks included", Json{{"CFBundleDisplayName", " Quillbank \n"}}, " Quillbank \n"},
        {"a blank is not empty", Json{{"CFBundleDisplayName", " "}}, " "},
        {"no display name", Json{{"CFBundleName", "Quillbank"}}, "Orvel"},
        {"empty display name", Json{{"CFBundleDisplayName", ""}}, "Orvel"},
        {"display name that is a number", Json{{"CFBundleDisplayName", 7}}, "Orvel"},
        {"display name that is a list", Json{{"CFBundleDisplayName", Json::array({"Quillbank"})}}, "Orvel"},
        {"display name that is null", Json{{"CFBundleDisplayName", nullptr}}, "Orvel"},
        {"empty information", Json::object(), "Orvel"},
    };
    for (const auto& c : cases) {
        // Lives for one iteration, so no row sees the bundle of the row before it.
        const ScopedMainBundle bundle{BundleInfo(c.info)};
        EXPECT_EQ(Brand::productName(), c.productName) << c.name;
    }
}

TEST(Brand, ReadsTheInstalledBundleOnEveryCall) {
    const ScopedMainBundle outer(BundleInfo(Json{{"CFBundleDisplayName", "First"}}));
    EXPECT_EQ(Brand::productName(), "First");
    {
        const ScopedMainBundle inner(BundleInfo(Json{{"CFBundleDisplayName", "Second"}}));
        EXPECT_EQ(Brand::productName(), "Second");
    }
    // Leaving the inner scope brings the outer bundle back. A name cached at the first call would
    // already have failed at "Second".
    EXPECT_EQ(Brand::productName(), "First");
}

TEST(Brand, WithoutAnInstalledBundleReadsBesideTheExecutable) {
    // The test executable has no "Info.json" beside it.
    platform::bundle::MainBundle::reset();
    EXPECT_EQ(Brand::productName(), "Orvel");
}

}  // namespace
}  // namespace orvel::sync_model::brand_tests
