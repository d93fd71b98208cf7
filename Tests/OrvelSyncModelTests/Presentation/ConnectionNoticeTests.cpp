#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/Presentation/DaemonConnectionNotice.hpp"
#include "OrvelSyncModel/Presentation/MenuBarReducer.hpp"
#include "Platform/Bundle/MainBundle.hpp"

namespace orvel::sync_model::connection_notice_tests {
namespace {

TEST(DaemonConnectionNoticeReducer, FlagTable) {
    struct Case {
        bool unreachable;
        bool pendingRestart;
        DaemonConnectionNotice expected;
    };
    const std::vector<Case> cases = {
        {false, false, DaemonConnectionNotice::healthy()},
        {false, true, DaemonConnectionNotice::healthy()},  // a pending restart alone shows nothing
        {true, true, DaemonConnectionNotice::restartToFinishUpdate()},
        {true, false, DaemonConnectionNotice::daemonDown()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DaemonConnectionNoticeReducer::notice(c.unreachable, c.pendingRestart), c.expected)
            << c.unreachable << c.pendingRestart;
    }
}

TEST(DaemonConnectionNotice, PresentationsAndHeader) {
    struct Case {
        DaemonConnectionNotice notice;
        std::optional<DaemonConnectionNoticePresentation> presentation;
        std::string header;
    };
    const DaemonConnectionNoticePresentation down{
        "Background sync is not running",
        "The drive may be stale until it restarts.",
        "Background sync is not running. The drive may be stale until it restarts.",
        "exclamationmark.triangle.fill",
        true,
        true,
    };
    const DaemonConnectionNoticePresentation restart{
        "Restart your Mac to finish updating",
        "Quillbank was updated. Sync is paused until you restart, and your files are safe.",
        "Restart your Mac to finish updating. Quillbank was updated. Sync is paused until you restart, and your files "
        "are safe.",
        "info.circle",
        false,
        false,
    };
    const std::vector<Case> cases = {
        {DaemonConnectionNotice::healthy(), std::nullopt, "1 offline, 2 live"},
        {DaemonConnectionNotice::daemonDown(), down, "1 offline, 2 live"},
        {DaemonConnectionNotice::restartToFinishUpdate(), restart, "restart to finish updating"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.notice.presentation(), c.presentation);
        EXPECT_EQ(c.notice.headerSummary("1 offline, 2 live"), c.header);
    }
    EXPECT_EQ(DaemonConnectionNotice::daemonDownPresentation(), down);
    EXPECT_EQ(DaemonConnectionNotice::restartToFinishUpdatePresentation(), restart);
    // The shared constants are built once.
    EXPECT_EQ(&DaemonConnectionNotice::daemonDownPresentation(), &DaemonConnectionNotice::daemonDownPresentation());
}

TEST(DaemonConnectionNotice, RestartTextsNameTheInstalledProductWhateverTheDisplayName) {
    using platform::bundle::BundleInfo;
    using platform::json::Json;
    for (const Json& info : {Json{{"CFBundleDisplayName", "Orvel Beta"}}, Json::object()}) {
        const platform::bundle::ScopedMainBundle bundle{BundleInfo(info)};
        EXPECT_NE(Brand::productName(), "Quillbank");
        const auto restart = DaemonConnectionNotice::restartToFinishUpdate().presentation();
        ASSERT_TRUE(restart.has_value());
        EXPECT_EQ(restart->caption, "Quillbank was updated. Sync is paused until you restart, and your files are safe.");
        EXPECT_EQ(MenuBarIconState::attention(std::string(MenuBarIconReducer::restartToFinishUpdateReason))
                      .accessibilityLabel(),
                  restart->accessibilityLabel);
        EXPECT_NE(QuillbankUpdatePromptCopy::message("2").find("replace Quillbank in Applications"), std::string::npos);
    }
}

TEST(DaemonConnectionNotice, HashesByCase) {
    const std::unordered_set<DaemonConnectionNotice> set = {
        DaemonConnectionNotice::healthy(), DaemonConnectionNotice::daemonDown(), DaemonConnectionNotice::healthy()};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_TRUE(set.contains(DaemonConnectionNotice::daemonDown()));
    EXPECT_FALSE(set.contains(DaemonConnectionNotice::restartToFinishUpdate()));
}

TEST(QuillbankUpdatePromptCopy, VersionGoesInUnchanged) {
    const std::string tail =
        " is available. Download the new DMG, replace Quillbank in Applications, then open it again. If Quillbank "
        "asks you to restart your Mac, do that to finish the update.";
    EXPECT_EQ(QuillbankUpdatePromptCopy::message("2.4.1 (88)"), "Version 2.4.1 (88)" + tail);
    EXPECT_EQ(QuillbankUpdatePromptCopy::message("\"β\""), "Version \"β\"" + tail);
    EXPECT_EQ(QuillbankUpdatePromptCopy::message(""), "Version " + tail);  // the two blanks side by side
}

TEST(DemoBadge, ShowsOnlyForDemoDataWithTheSameTexts) {
    EXPECT_FALSE(DemoBadge::connected.shouldShowBadge());
    EXPECT_TRUE(DemoBadge::demo.shouldShowBadge());
    EXPECT_EQ(DemoBadge{true}, DemoBadge::demo);
    EXPECT_NE(DemoBadge::connected, DemoBadge::demo);
    EXPECT_EQ(DemoBadge::connected.footerText(), DemoBadge::demo.footerText());
    EXPECT_EQ(DemoBadge::demo.footerText(), "Demo data \u2014 no daemon connected");
    EXPECT_EQ(DemoBadge::demo.accessibilityLabel(),
              "Demo data. No daemon connected; the repositories shown are not live.");
    EXPECT_EQ(DemoBadge::connected.symbolName(), "wand.and.stars");
}

}  // namespace
}  // namespace orvel::sync_model::connection_notice_tests
