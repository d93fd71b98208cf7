/*
 * Works out what a project row offers, edits the list of projects, and drives the first-run
 * checklist and its sheet. The reducers keep no state: the caller passes in the current value and
 * stores the one returned. A row's sync state selects its actions and the one a click performs.
 * The checklist is built afresh from observed facts, and whether it is complete is one of the
 * inputs that decide if the sheet shows.
 */
#include "OrvelSyncModel/Presentation/RepoRowsAndOnboarding.hpp"

#include "OrvelSyncModel/DirectionalIsolation.hpp"

#include <algorithm>
#include <unordered_set>

#include "OrvelSyncModel/Brand.hpp"

namespace orvel::sync_model {

// fromRawValue finds only what is listed here, so a new enumerator needs an entry and a larger
// array size as well as its switch cases.
const std::array<RepoRowAction, 4> RepoRowAction::allCases = {
    RepoRowAction::syncNow(),
    RepoRowAction::resolveConflicts(),
    RepoRowAction::timeTravel(),
    RepoRowAction::revealInFinder(),
};

// Compares the text with each action's rawValue, so the two cannot drift apart. The match is
// exact: "syncNow" is found, "SyncNow" and empty text are not.
std::optional<RepoRowAction> RepoRowAction::fromRawValue(std::string_view raw) noexcept {
    for (const auto action : allCases) {
        if (action.rawValue() == raw) return action;
    }
    return std::nullopt;
}

std::string_view RepoRowAction::rawValue() const noexcept {
    switch (case_) {
        case Case::syncNow: return "syncNow";
        case Case::resolveConflicts: return "resolveConflicts";
        case Case::timeTravel: return "timeTravel";
        case Case::revealInFinder: return "revealInFinder";
    }
    // Reached only if case_ holds a value outside the enumerators. With no default label, a
    // compiler can warn about a case left out.
    return {};
}

std::string_view RepoRowAction::title() const noexcept {
    switch (case_) {
        case Case::syncNow: return "Sync now";
        case Case::resolveConflicts: return "Resolve conflicts";
        case Case::timeTravel: return "Time-travel";
        case Case::revealInFinder: return "Reveal in Finder";
    }
    return {};
}

std::string_view RepoRowAction::symbolName() const noexcept {
    switch (case_) {
        case Case::syncNow: return "arrow.clockwise";
        case Case::resolveConflicts: return "exclamationmark.arrow.triangle.2.circlepath";
        case Case::timeTravel: return "clock";
        case Case::revealInFinder: return "folder";
    }
    return {};
}

std::string RepoRowAction::accessibilityLabel(std::string_view repoName) const {
    // Shown as the action's tool tip too: the name cannot reorder the rest.
    const std::string name = DirectionalIsolation::isolated(repoName);
    switch (case_) {
        case Case::syncNow: return "Sync " + name + " now";
        case Case::resolveConflicts: return "Resolve conflicts in " + name;
        case Case::timeTravel: return "Open time-travel for " + name;
        case Case::revealInFinder: return "Reveal " + name + " in Finder";
    }
    return {};
}

bool RepoRowActions::contains(RepoRowAction action) const noexcept {
    return std::find(actions.begin(), actions.end(), action) != actions.end();
}

// Where a primary action is set, it is also the first one in the list, so a click on the row does
// what its leading action does.
RepoRowActions RepoRowActionReducer::actions(const RepoSyncState& state) {
    using Case = RepoSyncState::Case;
    switch (state.stateCase()) {
        case Case::behind:
        case Case::live:
        case Case::offline:
            return {{RepoRowAction::syncNow(), RepoRowAction::timeTravel(), RepoRowAction::revealInFinder()},
                    RepoRowAction::syncNow()};
        case Case::conflict:
            return {{RepoRowAction::resolveConflicts(), RepoRowAction::timeTravel(), RepoRowAction::revealInFinder()},
                    RepoRowAction::resolveConflicts()};
        // These two states offer no sync action and no primary, so a click on the row itself
        // performs nothing.
        case Case::syncing:
        case Case::localOnly:
            return {{RepoRowAction::timeTravel(), RepoRowAction::revealInFinder()}, std::nullopt};
    }
    return {};
}

// The list is taken by value, so the edits below touch a copy. With IDs [a, b, a], adding a
// replaces index 0 only and leaves the later a, while removing a gives [b].
std::vector<RepoStatus> RepoListReducer::apply(std::vector<RepoStatus> list, const RepoListAction& action) {
    if (action.isAddRepo()) {
        const RepoStatus& status = action.addedStatus();
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const RepoStatus& repo) { return repo.repoID == status.repoID; });
        if (it != list.end()) {
            *it = status;
        } else {
            list.push_back(status);
        }
        return list;
    }
    // Only a removal gets here. The early return above matters, because std::get throws when the
    // variant holds the other alternative. An ID that is not listed leaves the list as it was.
    const std::string& repoID = action.removedRepoID();
    std::erase_if(list, [&](const RepoStatus& repo) { return repo.repoID == repoID; });
    return list;
}

std::vector<RepoStatus> RepoListReducer::reconcile(const std::vector<RepoStatus>& snapshot) {
    std::vector<RepoStatus> result;
    result.reserve(snapshot.size());
    std::unordered_set<std::string> seen;
    for (const auto& repo : snapshot) {
        // insert reports true only the first time an ID is seen, so [a, b, a] yields [a, b] with
        // the status of the first a.
        if (seen.insert(repo.repoID).second) result.push_back(repo);
    }
    return result;
}

const OnboardingFacts OnboardingFacts::initial{0, false, false, false};

std::string_view OnboardingChecklist::Step::symbolName() const noexcept {
    return done ? "checkmark.circle.fill" : "circle";
}

std::string OnboardingChecklist::Step::accessibilityLabel() const {
    return title + ": " + (done ? "done" : "not yet");
}

// Each flag includes the one before it, which keeps the steps done in order. With repoCount 0 and
// both observations true, no step is done; with repoCount 2, no edit and a run observed, only
// "add" is.
OnboardingChecklist OnboardingChecklist::from(const OnboardingFacts& facts) {
    const bool added = facts.repoCount > 0;
    const bool edited = added && facts.observedEdit;
    const bool ran = edited && facts.observedRun;
    return OnboardingChecklist{
        {
            {"add", "Add a project",
             "Pick a folder on your Mac (or clone from Quillbank). Orvel starts versioning it instantly.", added},
            {"edit", "Make an edit",
             "Change a file in the project. Orvel snapshots it automatically \u2014 no commit, no stage.", edited},
            {"run", "See your first run",
             "Open the timeline. Your edits show up as a milestone you can travel back to.", ran},
        },
        facts.finderDriveAvailable,
    };
}

// The Finder drive plays no part here: the checklist can be complete while the drive is
// unavailable.
bool OnboardingChecklist::isComplete() const noexcept {
    return std::all_of(steps.begin(), steps.end(), [](const Step& step) { return step.done; });
}

// Returns a copy, so the step stays valid after the checklist is gone.
std::optional<OnboardingChecklist::Step> OnboardingChecklist::currentStep() const {
    auto it = std::find_if(steps.begin(), steps.end(), [](const Step& step) { return !step.done; });
    if (it == steps.end()) return std::nullopt;
    return *it;
}

OnboardingChecklist OnboardingChecklist::withFinderDriveAvailable(bool available) const {
    return OnboardingChecklist{steps, available};
}

std::string OnboardingChecklist::finderDriveStatusDetail() const {
    if (finderDriveAvailable) return "Virtual Finder drive is available.";
    return finderDriveUnavailableMessage();
}

const std::string& OnboardingChecklist::finderDriveUnavailableMessage() {
    static const std::string message =
        "The Finder drive isn't mounted yet. Your synced folder and menu bar still work. "
        "If it doesn't appear, check Drive in Finder in " +
        Brand::productName() + " Setup.";
    return message;
}

OnboardingSheetPresentation OnboardingSheetReducer::apply(bool reposEmpty, bool checklistComplete,
                                                          const OnboardingSheetPresentation& current,
                                                          bool suppressAutomaticFirstRun) noexcept {
    if (suppressAutomaticFirstRun) {
        // A user-opened sheet keeps showing with its presentedOnce, whereas an automatic one
        // becomes all false. The checklist's completion is not consulted on this path.
        if (!current.showOnboarding) return current;
        // Only a sheet the user opened stays; an automatic one closes and may
        // open on its own again later.
        return {!current.openedAutomatically, current.presentedOnce && !current.openedAutomatically, false};
    }
    // presentedOnce limits the automatic opening to one: from all false with no projects the
    // result is all true, and once the sheet is closed it does not reopen by itself.
    const bool opensAutomatically = reposEmpty && !current.presentedOnce;
    // A sheet already showing is not relabelled as automatic: a user-opened one with no projects
    // becomes shown, presented, not automatic. Suppression depends on that difference.
    OnboardingSheetPresentation next{
        current.showOnboarding || opensAutomatically,
        current.presentedOnce || opensAutomatically,
        current.openedAutomatically || (opensAutomatically && !current.showOnboarding),
    };
    // Completion closes the sheet whoever opened it. presentedOnce is kept, so an empty list later
    // does not open it again.
    if (checklistComplete) {
        next.showOnboarding = false;
        next.openedAutomatically = false;
    }
    return next;
}

}  // namespace orvel::sync_model
