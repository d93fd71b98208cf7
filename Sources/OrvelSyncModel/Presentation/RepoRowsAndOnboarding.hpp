#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "OrvelSyncModel/Presentation/RepoStatus.hpp"

namespace orvel::sync_model {

// One action offered on a project row of the dropdown.
class RepoRowAction {
public:
    enum class Case { syncNow, resolveConflicts, timeTravel, revealInFinder };

    constexpr RepoRowAction(Case c) noexcept : case_(c) {}  // NOLINT(google-explicit-constructor)
    static constexpr RepoRowAction syncNow() noexcept { return Case::syncNow; }
    static constexpr RepoRowAction resolveConflicts() noexcept { return Case::resolveConflicts; }
    static constexpr RepoRowAction timeTravel() noexcept { return Case::timeTravel; }
    static constexpr RepoRowAction revealInFinder() noexcept { return Case::revealInFinder; }

    // Every action, in this order.
    static const std::array<RepoRowAction, 4> allCases;

    // The action whose raw value is `raw` exactly; nothing for any other text.
    static std::optional<RepoRowAction> fromRawValue(std::string_view raw) noexcept;

    constexpr Case actionCase() const noexcept { return case_; }
    std::string_view rawValue() const noexcept;
    std::string_view title() const noexcept;
    std::string_view symbolName() const noexcept;
    // The spoken label naming the project by its display name.
    std::string accessibilityLabel(std::string_view repoName) const;

    constexpr bool operator==(const RepoRowAction&) const = default;

private:
    Case case_;
};

// The actions of one row in display order, and the one a click on the row
// itself performs (if any).
struct RepoRowActions {
    std::vector<RepoRowAction> actions;
    std::optional<RepoRowAction> primary;

    bool contains(RepoRowAction action) const noexcept;
    bool operator==(const RepoRowActions&) const = default;
};

namespace RepoRowActionReducer {
RepoRowActions actions(const RepoSyncState& state);
}  // namespace RepoRowActionReducer

// A change the user made to the list of projects: a project just added (its
// whole status) or the `repoID` of a project just removed.
class RepoListAction {
public:
    static RepoListAction addRepo(RepoStatus status) { return RepoListAction(std::move(status)); }
    static RepoListAction removeRepo(std::string repoID) { return RepoListAction(Removal{std::move(repoID)}); }

    bool isAddRepo() const noexcept { return std::holds_alternative<RepoStatus>(payload_); }
    // The added status; only for `addRepo`.
    const RepoStatus& addedStatus() const { return std::get<RepoStatus>(payload_); }
    // The removed `repoID`; only for `removeRepo`.
    const std::string& removedRepoID() const { return std::get<Removal>(payload_).repoID; }

    bool operator==(const RepoListAction&) const = default;

private:
    struct Removal {
        std::string repoID;
        bool operator==(const Removal&) const = default;
    };
    explicit RepoListAction(RepoStatus status) : payload_(std::move(status)) {}
    explicit RepoListAction(Removal removal) : payload_(std::move(removal)) {}

    std::variant<RepoStatus, Removal> payload_;
};

namespace RepoListReducer {
// An added project replaces the first listed project with its `repoID` in
// place, or is appended; a removal drops every project with that `repoID`.
std::vector<RepoStatus> apply(std::vector<RepoStatus> list, const RepoListAction& action);
// The list to display for a status snapshot: the first project of each
// `repoID`, in the snapshot's order. Nothing of the previous list survives.
std::vector<RepoStatus> reconcile(const std::vector<RepoStatus>& snapshot);
}  // namespace RepoListReducer

// What has been observed so far for the first-run checklist.
struct OnboardingFacts {
    std::int64_t repoCount = 0;
    bool observedEdit = false;
    bool observedRun = false;
    bool finderDriveAvailable = false;

    static const OnboardingFacts initial;

    bool operator==(const OnboardingFacts&) const = default;
};

// The three-step first-run checklist.
struct OnboardingChecklist {
    struct Step {
        std::string id;  // the step's identity
        std::string title;
        std::string detail;
        bool done = false;

        std::string_view symbolName() const noexcept;
        // The title, ": ", then "done" or "not yet".
        std::string accessibilityLabel() const;

        bool operator==(const Step&) const = default;
    };

    std::vector<Step> steps;
    bool finderDriveAvailable = false;

    // "add", "edit", "run"; a later step is never done while an earlier one is not.
    static OnboardingChecklist from(const OnboardingFacts& facts);

    // Every step is done (true without steps).
    bool isComplete() const noexcept;
    // The first step not yet done; nothing when complete.
    std::optional<Step> currentStep() const;
    OnboardingChecklist withFinderDriveAvailable(bool available) const;
    std::string finderDriveStatusDetail() const;
    // Names the product as it was when first used, then stays as built
    // (safe under concurrent first use).
    static const std::string& finderDriveUnavailableMessage();

    bool operator==(const OnboardingChecklist&) const = default;
};

// Whether the onboarding sheet shows, whether it has ever opened on its own,
// and whether the sheet now showing opened on its own.
struct OnboardingSheetPresentation {
    bool showOnboarding = false;
    bool presentedOnce = false;
    bool openedAutomatically = false;

    bool operator==(const OnboardingSheetPresentation&) const = default;
};

namespace OnboardingSheetReducer {
OnboardingSheetPresentation apply(bool reposEmpty, bool checklistComplete, const OnboardingSheetPresentation& current,
                                  bool suppressAutomaticFirstRun) noexcept;
}  // namespace OnboardingSheetReducer

}  // namespace orvel::sync_model
