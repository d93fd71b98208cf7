#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/Presentation/RepoStatus.hpp"
#include "OrvelSyncModel/SyncActivity.hpp"

namespace orvel::sync_model {

// All projects folded into one: the worst state (with its payload), the
// number of projects per state tag and their total.
struct MenuBarAggregate {
    RepoSyncState representative = RepoSyncState::live();
    std::map<std::string, std::int64_t, std::less<>> counts;  // tag -> projects; no entry for none
    std::int64_t total = 0;

    StatusPresentation presentation() const { return representative.presentation(); }
    // "1 offline, 1 behind, 1 syncing, 1 live", or "no repos".
    std::string summaryLine() const;

    bool operator==(const MenuBarAggregate&) const = default;
};

// How far the transfers under way are: a share of files done, or unknown.
class MenuBarTransferProgress {
public:
    static MenuBarTransferProgress determinate(double fraction) noexcept { return MenuBarTransferProgress(fraction); }
    static MenuBarTransferProgress indeterminate() noexcept { return MenuBarTransferProgress(std::nullopt); }

    bool isDeterminate() const noexcept { return fraction_.has_value(); }
    // The share of files done, from 0 to 1; nothing when indeterminate.
    std::optional<double> fraction() const noexcept { return fraction_; }

    // Determinate values are equal when their fractions compare equal.
    bool operator==(const MenuBarTransferProgress& other) const noexcept { return fraction_ == other.fraction_; }

private:
    explicit MenuBarTransferProgress(std::optional<double> fraction) noexcept : fraction_(fraction) {}
    std::optional<double> fraction_;
};

// What the menu-bar icon shows.
class MenuBarIconState {
public:
    enum class Case { transfer, attention, idle };

    static MenuBarIconState transfer(SyncDirection direction, MenuBarTransferProgress progress) {
        return MenuBarIconState(Case::transfer, direction, progress, {});
    }
    static MenuBarIconState attention(std::string reason) {
        return MenuBarIconState(Case::attention, SyncDirection::up, MenuBarTransferProgress::indeterminate(),
                                std::move(reason));
    }
    static MenuBarIconState idle() {
        return MenuBarIconState(Case::idle, SyncDirection::up, MenuBarTransferProgress::indeterminate(), {});
    }

    Case stateCase() const noexcept { return case_; }
    // The payload of `transfer`; meaningless for the other cases.
    SyncDirection direction() const noexcept { return direction_; }
    const MenuBarTransferProgress& progress() const noexcept { return progress_; }
    // The payload of `attention`; empty for the other cases.
    const std::string& reason() const noexcept { return reason_; }

    // The icon's spoken label.
    std::string accessibilityLabel() const;

    bool operator==(const MenuBarIconState&) const = default;

private:
    MenuBarIconState(Case c, SyncDirection direction, MenuBarTransferProgress progress, std::string reason)
        : case_(c), direction_(direction), progress_(progress), reason_(std::move(reason)) {}

    Case case_;
    SyncDirection direction_;
    MenuBarTransferProgress progress_;
    std::string reason_;
};

namespace MenuBarReducer {
// Worst state first by severity; ties keep the earlier project.
MenuBarAggregate aggregate(const std::vector<RepoStatus>& repos);
}  // namespace MenuBarReducer

namespace MenuBarIconReducer {
inline constexpr std::string_view restartToFinishUpdateReason = "restart your Mac to finish updating";

// The first that applies: an unreachable worker, an expired sign-in, a
// conflict, the transfers under way, else idle. The progress sums are
// checked: worker counts too large for 64-bit sums are added in wider
// floating point instead, so they neither overflow nor skew the share.
MenuBarIconState state(const std::vector<RepoStatus>& repos, bool daemonUnreachable, bool authExpired,
                       bool pendingUpgradeRestart);
}  // namespace MenuBarIconReducer

}  // namespace orvel::sync_model
