#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::sync_model {

// What the worker-connection banner shows.
struct DaemonConnectionNoticePresentation {
    std::string title;
    std::string caption;
    std::string accessibilityLabel;
    std::string symbolName;
    bool offersFix = false;          // the banner offers an action that repairs the condition
    bool usesConflictColor = false;  // drawn in the attention colour used for conflicts

    bool operator==(const DaemonConnectionNoticePresentation&) const = default;
};

// The banner above the project list: nothing, the worker is not running, or
// the Mac must be restarted to finish an update.
class DaemonConnectionNotice {
public:
    enum class Case { healthy, daemonDown, restartToFinishUpdate };

    constexpr DaemonConnectionNotice(Case c) noexcept : case_(c) {}  // NOLINT(google-explicit-constructor)
    static constexpr DaemonConnectionNotice healthy() noexcept { return Case::healthy; }
    static constexpr DaemonConnectionNotice daemonDown() noexcept { return Case::daemonDown; }
    static constexpr DaemonConnectionNotice restartToFinishUpdate() noexcept { return Case::restartToFinishUpdate; }

    constexpr Case noticeCase() const noexcept { return case_; }

    // Built once on first use (safe under concurrent first use), then only read.
    static const DaemonConnectionNoticePresentation& daemonDownPresentation();
    static const DaemonConnectionNoticePresentation& restartToFinishUpdatePresentation();

    // The banner, or nothing for `healthy`.
    std::optional<DaemonConnectionNoticePresentation> presentation() const;
    // The dropdown header's line: "restart to finish updating" while a restart
    // is pending, else the summary of all projects unchanged.
    std::string headerSummary(std::string_view aggregateSummary) const;

    constexpr bool operator==(const DaemonConnectionNotice&) const = default;

private:
    Case case_;
};

namespace DaemonConnectionNoticeReducer {
// A pending restart shows only while the worker is unreachable.
DaemonConnectionNotice notice(bool daemonUnreachable, bool pendingUpgradeRestart) noexcept;
}  // namespace DaemonConnectionNoticeReducer

namespace QuillbankUpdatePromptCopy {
// The prompt offering a newer version for manual installation; the version
// text goes in unchanged.
std::string message(std::string_view displayVersion);
}  // namespace QuillbankUpdatePromptCopy

// The footer badge that marks demonstration data (no worker connected). Its
// texts are the same whatever `isDemo` is; the view shows them only when
// `shouldShowBadge` holds.
struct DemoBadge {
    bool isDemo = false;

    static const DemoBadge connected;
    static const DemoBadge demo;

    constexpr bool shouldShowBadge() const noexcept { return isDemo; }
    static constexpr std::string_view footerText() noexcept { return "Demo data \u2014 no daemon connected"; }
    static constexpr std::string_view accessibilityLabel() noexcept {
        return "Demo data. No daemon connected; the repositories shown are not live.";
    }
    static constexpr std::string_view symbolName() noexcept { return "wand.and.stars"; }

    constexpr bool operator==(const DemoBadge&) const = default;
};

inline constexpr DemoBadge DemoBadge::connected{false};
inline constexpr DemoBadge DemoBadge::demo{true};

}  // namespace orvel::sync_model

template <>
struct std::hash<orvel::sync_model::DaemonConnectionNotice> {
    std::size_t operator()(const orvel::sync_model::DaemonConnectionNotice& n) const noexcept {
        return std::hash<int>{}(static_cast<int>(n.noticeCase()));
    }
};
