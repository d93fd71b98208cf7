/*
 * Folds the statuses of the projects into what the menu bar shows: an aggregate with a one-line
 * summary, and an icon state with a spoken label. The aggregate counts projects per state tag and
 * keeps the most severe state; summaryLine later reads those counts in a fixed order. The icon
 * state comes from a chain of early returns, so transfers are looked at only when nothing asks for
 * attention. Their file counts are then summed into one share, which the label turns into a
 * percentage.
 */
#include "OrvelSyncModel/Presentation/MenuBarReducer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace orvel::sync_model {
namespace {

struct SummaryRow {
    std::string_view tag;
    std::string_view label;
};

// The order of the rows is the order of the parts in the summary line. A tag without a row here is
// still counted by aggregate but does not appear in the line.
constexpr std::array<SummaryRow, 6> summaryRows = {{
    {"conflict", "conflict"},
    {"offline", "offline"},
    {"local", "queued locally"},
    {"behind", "behind"},
    {"syncing", "syncing"},
    {"live", "live"},
}};

// Percent of a share of files, halves away from zero. A share outside 0...1
// (or NaN) is taken at the nearest end, so the conversion is always defined.
long percent(double fraction) {
    // std::clamp would hand a NaN straight back, so it is replaced first. A share of 0.125 gives
    // 12.5 and so 13.
    const double clamped = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    return std::lround(clamped * 100.0);
}

// Done and total files of the transfers under way; nothing when one of them
// does not say how far it is.
std::optional<double> shareOfFilesDone(const std::vector<const SyncActivity*>& active) {
    std::int64_t done = 0;
    std::int64_t total = 0;
    bool overflowed = false;
    // The wide sums run along from the first transfer, because an overflow shows only later and
    // the 64-bit sums are unusable from then on.
    long double wideDone = 0;
    long double wideTotal = 0;
    for (const SyncActivity* activity : active) {
        // One transfer without usable counts makes the whole share unknown, since leaving it out
        // would overstate the progress of the rest.
        if (!activity->files || *activity->files <= 0 || !activity->filesDone || *activity->filesDone < 0) {
            return std::nullopt;
        }
        const std::int64_t files = *activity->files;
        // Capped so that the share cannot pass 1: 12 done of 10 counts as 10 of 10.
        const std::int64_t filesDone = std::min(*activity->filesDone, files);
        wideDone += static_cast<long double>(filesDone);
        wideTotal += static_cast<long double>(files);
        if (!overflowed) {
            overflowed = __builtin_add_overflow(done, filesDone, &done) || __builtin_add_overflow(total, files, &total);
        }
    }
    if (overflowed) return static_cast<double>(wideDone / wideTotal);
    // Each counted transfer has at least one file, so this holds only for an empty list and
    // prevents 0 / 0.
    if (total <= 0) return std::nullopt;
    // Weighted by files, not averaged per transfer: 3 of 4 and 1 of 6 give 4 / 10 = 0.4.
    return static_cast<double>(done) / static_cast<double>(total);
}

}  // namespace

std::string MenuBarAggregate::summaryLine() const {
    std::string line;
    for (const auto& row : summaryRows) {
        const auto found = counts.find(row.tag);
        if (found == counts.end() || found->second < 1) continue;
        if (!line.empty()) line += ", ";
        line += std::to_string(found->second);
        line += ' ';
        line += row.label;
    }
    return line.empty() ? std::string("no repos") : line;
}

std::string MenuBarIconState::accessibilityLabel() const {
    switch (case_) {
        case Case::idle: return "Synced. Nothing is transferring.";
        case Case::attention:
            // The reason text itself marks this case, so MenuBarIconReducer::state must pass this
            // very constant; any other wording falls through to the general sentence.
            if (reason_ == MenuBarIconReducer::restartToFinishUpdateReason) {
                return "Restart your Mac to finish updating. Quillbank was updated. Sync is paused until you restart, "
                       "and your files are safe.";
            }
            return "Needs attention: " + reason_ + ".";
        case Case::transfer: {
            std::string label = direction_ == SyncDirection::up ? "Sending changes" : "Receiving changes";
            if (const auto fraction = progress_.fraction()) {
                label += ", " + std::to_string(percent(*fraction)) + " percent of files done.";
            } else {
                label += " now.";
            }
            return label;
        }
    }
    return {};
}

MenuBarAggregate MenuBarReducer::aggregate(const std::vector<RepoStatus>& repos) {
    MenuBarAggregate result;
    result.total = static_cast<std::int64_t>(repos.size());
    for (const RepoStatus& repo : repos) {
        auto [entry, inserted] = result.counts.try_emplace(std::string(repo.state.tag()), 0);
        ++entry->second;  // at most the number of projects: cannot overflow
        // The representative starts as live, so an empty list, or one with nothing more severe,
        // stays live.
        if (repo.state.severity() > result.representative.severity()) result.representative = repo.state;
    }
    return result;
}

MenuBarIconState MenuBarIconReducer::state(const std::vector<RepoStatus>& repos, bool daemonUnreachable,
                                           bool authExpired, bool pendingUpgradeRestart) {
    // A pending restart changes only the wording for an unreachable worker; while the worker
    // answers, the flag has no effect.
    if (daemonUnreachable) {
        return MenuBarIconState::attention(pendingUpgradeRestart ? std::string(restartToFinishUpdateReason)
                                                                 : std::string("sync is not running"));
    }
    if (authExpired) return MenuBarIconState::attention("sign-in expired");
    const bool anyConflict = std::any_of(repos.begin(), repos.end(), [](const RepoStatus& repo) {
        return repo.state.stateCase() == RepoSyncState::Case::conflict;
    });
    if (anyConflict) return MenuBarIconState::attention("conflict needs resolution");

    std::vector<const SyncActivity*> active;
    for (const RepoStatus& repo : repos) {
        // The pointers refer into repos and are used only within this call.
        if (repo.activity && repo.activity->isActive()) active.push_back(&*repo.activity);
    }
    if (active.empty()) return MenuBarIconState::idle();

    // One upload is enough to show the sending direction, even among many downloads. The
    // dereference relies on isActive() holding only for an activity with a direction.
    const bool anyUp = std::any_of(active.begin(), active.end(),
                                   [](const SyncActivity* activity) { return *activity->direction == SyncDirection::up; });
    const auto share = shareOfFilesDone(active);
    return MenuBarIconState::transfer(anyUp ? SyncDirection::up : SyncDirection::down,
                                      share ? MenuBarTransferProgress::determinate(*share)
                                            : MenuBarTransferProgress::indeterminate());
}

}  // namespace orvel::sync_model
