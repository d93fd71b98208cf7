/*
 * Pins the quick actions' raw values, symbols, titles and help texts to one hand-written table.
 * The table's row order is also the expected order of both action lists, so a row has to be added
 * or moved together with them. Titles and help texts are kept as patterns, and spelled fills in
 * the product name, so the same rows serve under several bundle infos. The remaining tests check
 * the punctuation of the help texts and the way back from a raw value to its action.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "OrvelDesign/OrvelQuickAction.hpp"
#include "OrvelDesign/OrvelSymbols.hpp"
#include "Platform/Bundle/MainBundle.hpp"

namespace orvel::orvel_design {
namespace orvel_quick_action_tests {

// One row of expectations. symbolToken is the shared constant and symbol the literal it must
// equal, so a changed constant fails the test instead of moving the expectation along with it.
struct QuickActionCase {
    OrvelQuickAction action;
    std::string_view rawValue;
    std::string_view symbolToken;
    std::string_view symbol;
    // "{product}" in these stands for the product name.
    std::string_view title;
    std::string_view description;
};

// Rows stand in the order that AllCasesComeInTheDropdownOrder compares by index, so sorting them
// differently breaks that test even when each row is right. The table is built on the first call
// and shared by the tests.
const std::vector<QuickActionCase>& cases() {
    static const std::vector<QuickActionCase> table = {
        {OrvelQuickAction::transferHistory,
         "transferHistory",
         OrvelSymbols::transferHistory,
         "clock.arrow.circlepath",
         "Transfer history",
         "Transfer history \u2014 completed uploads and downloads"},
        {OrvelQuickAction::syncNow,
         "syncNow",
         OrvelSymbols::syncNow,
         "arrow.clockwise",
         "Sync now",
         "Sync now \u2014 converge every project"},
        {OrvelQuickAction::timeline,
         "timeline",
         OrvelSymbols::clock,
         "clock",
         "Timeline",
         "Timeline \u2014 inspect file history, or restore the whole project to an earlier point"},
        {OrvelQuickAction::openDriveFolder,
         "openDriveFolder",
         OrvelSymbols::folder,
         "folder",
         "Open drive folder",
         "Open the {product} drive folder in Finder"},
        {OrvelQuickAction::reconnect,
         "reconnect",
         OrvelSymbols::reconnect,
         "arrow.triangle.2.circlepath",
         "Reconnect {product}",
         "Reconnect {product} \u2014 refresh this Mac's sign-in and drive credential"},
        {OrvelQuickAction::freeUpSpace,
         "freeUpSpace",
         OrvelSymbols::freeUpSpace,
         "externaldrive.badge.minus",
         "Free up space",
         "Free up local space \u2014 drive files stay in {product} and re-download when opened"},
        {OrvelQuickAction::panel,
         "panel",
         OrvelSymbols::panel,
         "gearshape",
         "{product} panel",
         "Open the {product} panel \u2014 settings, permissions, and teams"},
    };
    return table;
}

// Replaces each marker in the pattern with the product name. "Reconnect {product}" with "Orvel"
// finds the marker at 10 and gives "Reconnect Orvel"; a pattern without a marker comes back
// unchanged.
std::string spelled(std::string_view pattern, const std::string& product) {
    std::string text(pattern);
    const std::string marker = "{product}";
    // The search resumes behind the inserted name, at 15 in that example, so a product name that
    // itself held the marker could not make the loop run forever.
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + product.size())) {
        text.replace(at, marker.size(), product);
    }
    return text;
}

TEST(OrvelQuickAction, EveryCaseHasItsRawValueSymbolAndTexts) {
    // The texts follow the product name of the running bundle, read on each
    // call: the fallback name (no display name, or an empty one), then a
    // bundle that names itself.
    const struct {
        platform::json::Json info;
        std::string product;
    } bundles[] = {
        {platform::json::Json::object(), "Orvel"},
        {platform::json::Json{{"CFBundleDisplayName", ""}}, "Orvel"},
        {platform::json::Json{{"CFBundleDisplayName", "Quillbank"}}, "Quillbank"},
    };
    for (const auto& bundle : bundles) {
        // Lives for one pass of the outer loop, so title and help are called while this bundle
        // info is in place, and it is destroyed before the next one is built.
        const platform::bundle::ScopedMainBundle scoped{platform::bundle::BundleInfo(bundle.info)};
        for (const auto& c : cases()) {
            SCOPED_TRACE(std::string(c.rawValue) + " / " + bundle.product);
            EXPECT_EQ(rawValue(c.action), c.rawValue);
            EXPECT_EQ(id(c.action), c.rawValue);
            EXPECT_EQ(c.symbolToken, c.symbol);
            EXPECT_EQ(symbolName(c.action), c.symbol);
            EXPECT_EQ(symbol(c.action), c.symbol);
            EXPECT_EQ(title(c.action), spelled(c.title, bundle.product));
            EXPECT_EQ(help(c.action), spelled(c.description, bundle.product));
            // help was just matched against the table, so comparing with it is enough to pin
            // description too.
            EXPECT_EQ(description(c.action), help(c.action));
        }
    }
}

TEST(OrvelQuickAction, AllCasesComeInTheDropdownOrder) {
    // Both sizes are asserted, not just expected, because the loop below indexes both lists by the
    // table's length.
    ASSERT_EQ(allQuickActions.size(), cases().size());
    ASSERT_EQ(quickActionRowOrder.size(), cases().size());
    for (std::size_t index = 0; index < cases().size(); ++index) {
        EXPECT_EQ(allQuickActions[index], cases()[index].action) << index;
        EXPECT_EQ(quickActionRowOrder[index], cases()[index].action) << index;
    }
}

TEST(OrvelQuickAction, HelpTextsUseEmDashesBetweenBlanksAndAStraightApostrophe) {
    const std::string emDash = "\xE2\x80\x94";
    // Dashes expected per help text. The drive folder text has none, so its row checks that the
    // count stays at zero.
    const struct {
        OrvelQuickAction action;
        int dashes;
    } expected[] = {
        {OrvelQuickAction::transferHistory, 1}, {OrvelQuickAction::syncNow, 1},     {OrvelQuickAction::timeline, 1},
        {OrvelQuickAction::openDriveFolder, 0}, {OrvelQuickAction::reconnect, 1},   {OrvelQuickAction::freeUpSpace, 1},
        {OrvelQuickAction::panel, 1},
    };
    for (const auto& c : expected) {
        const std::string text = help(c.action);
        SCOPED_TRACE(text);
        int dashes = 0;
        // at counts bytes, and the dash takes three of them in UTF-8. Stepping on by one byte
        // cannot find the same dash again, since its later bytes differ from its first.
        for (auto at = text.find(emDash); at != std::string::npos; at = text.find(emDash, at + 1)) {
            ++dashes;
            // Stops the test before at - 1 would wrap around for a text that begins with a dash.
            ASSERT_GT(at, 0u);
            EXPECT_EQ(text[at - 1], ' ');
            ASSERT_LT(at + emDash.size(), text.size());
            EXPECT_EQ(text[at + emDash.size()], ' ');
        }
        EXPECT_EQ(dashes, c.dashes);
        // No hyphen or en dash standing in for the em dash, no typographic
        // apostrophe.
        EXPECT_EQ(text.find(" - "), std::string::npos);
        EXPECT_EQ(text.find("\xE2\x80\x93"), std::string::npos);
        EXPECT_EQ(text.find("\xE2\x80\x99"), std::string::npos);
    }
    EXPECT_NE(help(OrvelQuickAction::reconnect).find("this Mac's sign-in"), std::string::npos);
}

TEST(OrvelQuickAction, RawValueNamesTheCaseAndNothingElse) {
    for (auto action : allQuickActions) {
        // Round trip: each action's raw value must lead back to that same action, which also means
        // that no two actions share one.
        EXPECT_EQ(quickActionFromRawValue(rawValue(action)), action) << rawValue(action);
    }
    EXPECT_EQ(quickActionFromRawValue("freeUpSpace"), OrvelQuickAction::freeUpSpace);
    // Near misses: other capitals, blanks at either end or inside, a trailing newline, and a mere
    // beginning of a real value. Matching has to be exact, without trimming or case folding.
    for (std::string_view unknown : {"", "FreeUpSpace", "SyncNow", "Panel", "syncnow", "sync now", "syncNow ",
                                     " panel", "transfer", "settings", "openDriveFolder\n"}) {
        EXPECT_EQ(quickActionFromRawValue(unknown), std::nullopt) << "'" << unknown << "'";
    }
}

}  // namespace orvel_quick_action_tests
}  // namespace orvel::orvel_design
