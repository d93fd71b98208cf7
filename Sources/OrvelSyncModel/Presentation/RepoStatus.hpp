#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/SyncActivity.hpp"

namespace orvel::sync_model {

enum class StatusColorHint { neutral, info, warning, critical, muted };

std::string_view rawValue(StatusColorHint hint) noexcept;
std::optional<StatusColorHint> statusColorHintFromRaw(std::string_view raw) noexcept;

// How one sync state is shown: symbol, short text, spoken label, colour.
struct StatusPresentation {
    std::string symbolName;
    std::string text;
    std::string accessibilityLabel;
    StatusColorHint colorHint = StatusColorHint::neutral;
    bool operator==(const StatusPresentation&) const = default;
};

// A project's sync state. `behind` carries the number of commits missing and
// the machine that has them; `conflict` the number of conflicts.
class RepoSyncState {
public:
    enum class Case { behind, conflict, live, syncing, localOnly, offline };

    static RepoSyncState behind(std::int64_t count, std::string fromMachine) {
        return RepoSyncState(Case::behind, count, std::move(fromMachine));
    }
    static RepoSyncState conflict(std::int64_t count) { return RepoSyncState(Case::conflict, count, {}); }
    static RepoSyncState live() { return RepoSyncState(Case::live, 0, {}); }
    static RepoSyncState syncing() { return RepoSyncState(Case::syncing, 0, {}); }
    static RepoSyncState localOnly() { return RepoSyncState(Case::localOnly, 0, {}); }
    static RepoSyncState offline() { return RepoSyncState(Case::offline, 0, {}); }

    Case stateCase() const noexcept { return case_; }
    // The count of `behind` and `conflict`; 0 for the other cases.
    std::int64_t count() const noexcept { return count_; }
    // The machine of `behind`; empty for the other cases.
    const std::string& fromMachine() const noexcept { return fromMachine_; }

    // The wire tag: "behind", "conflict", "live", "syncing", "local", "offline".
    std::string_view tag() const noexcept;
    // Higher is worse: live 0, syncing 1, behind 2, localOnly 3, offline 4, conflict 5.
    int severity() const noexcept;
    bool needsAttention() const noexcept { return case_ == Case::conflict; }
    StatusPresentation presentation() const;

    bool operator==(const RepoSyncState&) const = default;

private:
    RepoSyncState(Case c, std::int64_t count, std::string fromMachine)
        : case_(c), count_(count), fromMachine_(std::move(fromMachine)) {}

    Case case_;
    std::int64_t count_;
    std::string fromMachine_;
};

// One managed project as the worker reports it; its identity is `repoID`.
struct RepoStatus {
    std::string repoID;
    std::string name;
    std::string localPath;
    RepoSyncState state = RepoSyncState::live();
    std::optional<SyncActivity> activity;
    bool pathRestore = false;
    bool lineDiff = false;

    const std::string& id() const noexcept { return repoID; }
    static constexpr bool hostsGit() noexcept { return true; }
    bool operator==(const RepoStatus&) const = default;
};

}  // namespace orvel::sync_model
