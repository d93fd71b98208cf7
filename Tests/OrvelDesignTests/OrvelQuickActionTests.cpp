#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "OrvelDesign/OrvelQuickAction.hpp"
#include "Platform/Bundle/MainBundle.hpp"

namespace orvel::orvel_design {
namespace orvel_quick_action_tests {

struct QuickActionCase {
    OrvelQuickAction action;
    std::string_view rawValue;
    std::string_view symbol;
    // "{product}" in these stands for the product name.
    std::string_view title;
    std::string_view description;
};

const std::vector<QuickActionCase>& cases() {
    static const std::vector<QuickActionCase> table = {
        {OrvelQuickAction::transferHistory,
         "transferHistory",
         "clock.arrow.circlepath",
         "Transfer history",
         "Transfer history \u2014 completed uploads and downloads"},
        {OrvelQuickAction::syncNow, "syncNow", "arrow.clockwise", "Sync now", "Sync now \u2014 converge every project"},
        {OrvelQuickAction::timeline,
         "timeline",
         "clock",
         "Timeline",
         "Timeline \u2014 inspect file history, or restore the whole project to an earlier point"},
        {OrvelQuickAction::openDriveFolder,
         "openDriveFolder",
         "folder",
         "Open drive folder",
         "Open the {product} drive folder in Finder"},
        {OrvelQuickAction::reconnect,
         "reconnect",
         "arrow.triangle.2.circlepath",
         "Reconnect {product}",
         "Reconnect {product} \u2014 refresh this Mac's sign-in and drive credential"},
        {OrvelQuickAction::freeUpSpace,
         "freeUpSpace",
         "externaldrive.badge.minus",
         "Free up space",
         "Free up local space \u2014 drive files stay in {product} and re-download when opened"},
        {OrvelQuickAction::panel,
         "panel",
         "gearshape",
         "{product} panel",
         "Open the {product} panel \u2014 settings, permissions, and teams"},
    };
    return table;
}

std::string spelled(std::string_view pattern, const std::string& product) {
    std::string text(pattern);
    const std::string marker = "{product}";
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + product.size())) {
        text.replace(at, marker.size(), product);
    }
    return text;
}

TEST(OrvelQuickAction, EveryCaseHasItsRawValueSymbolAndTexts) {
    // The texts follow the product name of the running bundle, read on each
    // call: the fallback name, then a bundle that names itself.
    const struct {
        platform::json::Json info;
        std::string product;
    } bundles[] = {
        {platform::json::Json::object(), "Orvel"},
        {platform::json::Json{{"CFBundleDisplayName", "Quillbank"}}, "Quillbank"},
    };
    for (const auto& bundle : bundles) {
        const platform::bundle::ScopedMainBundle scoped{platform::bundle::BundleInfo(bundle.info)};
        for (const auto& c : cases()) {
            SCOPED_TRACE(std::string(c.rawValue) + " / " + bundle.product);
            EXPECT_EQ(rawValue(c.action), c.rawValue);
            EXPECT_EQ(symbol(c.action), c.symbol);
            EXPECT_EQ(title(c.action), spelled(c.title, bundle.product));
            EXPECT_EQ(description(c.action), spelled(c.description, bundle.product));
        }
    }
}

TEST(OrvelQuickAction, AllCasesComeInTheDropdownOrder) {
    ASSERT_EQ(allQuickActions.size(), cases().size());
    for (std::size_t index = 0; index < cases().size(); ++index) {
        EXPECT_EQ(allQuickActions[index], cases()[index].action) << index;
    }
}

TEST(OrvelQuickAction, RawValueNamesTheCaseAndNothingElse) {
    for (auto action : allQuickActions) {
        EXPECT_EQ(quickActionFromRawValue(rawValue(action)), action) << rawValue(action);
    }
    for (std::string_view unknown : {"", "SyncNow", "syncnow", "sync now", "syncNow ", "transfer", "settings"}) {
        EXPECT_EQ(quickActionFromRawValue(unknown), std::nullopt) << "'" << unknown << "'";
    }
}

}  // namespace orvel_quick_action_tests
}  // namespace orvel::orvel_design
