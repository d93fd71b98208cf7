/*
 * Derives the conflict and onboarding state the menu bar shows from the store's repo list, and
 * carries out the user's answer to a conflict. A pending conflict is built on request from the
 * repo's current state and is not stored here. Resolving one runs through `onMain` and ends either
 * in a restore proposal or in a recorded choice with the overlay closed. The onboarding update
 * folds repo facts into a checklist, then lets a reducer decide whether the sheet shows.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/FolderHelpers.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"

namespace orvel::orvel_menu_bar {

using sync_model::ConflictProvenance;
using sync_model::ConflictResolutionAction;
using sync_model::ConflictSide;
using sync_model::ItemConflict;
using sync_model::RepoStatus;
using sync_model::RepoSyncState;
using sync_model::UnixTime;

// --- Conflicts ---

std::optional<ItemConflict> SyncStore::pendingConflict(const std::string& repoID) const {
    const auto repo = this->repo(repoID);
    if (!repo || repo->state.stateCase() != RepoSyncState::Case::conflict) return std::nullopt;
    // Wall time comes in milliseconds and is kept as fractional seconds: 1500 ms becomes 1.5.
    // Neither side's time is read from the repo, so both move with each call and theirs stays 60
    // seconds behind mine.
    const UnixTime now{static_cast<double>(runtime().clock->wallMillis()) / 1000.0};
    const UnixTime minuteEarlier{now.secondsSince1970 - 60.0};
    // The id depends on the repo alone, so repeated calls for "docs" all give "docs:conflict"
    // although the times differ.
    return ItemConflict(repoID + ":conflict", repo->name,
                        ConflictSide{ConflictSide::Origin::mine,
                                     ConflictProvenance{"This Mac", std::nullopt, "local-head", now}, "Your local edit"},
                        ConflictSide{ConflictSide::Origin::theirs,
                                     ConflictProvenance{"another device", std::nullopt, "peer-head", minuteEarlier},
                                     "Incoming peer change"},
                        {});
}

void SyncStore::resolveConflict(const std::string& repoID, const ConflictResolutionAction& action,
                                const std::optional<std::string>& timeLabel, Completion done) {
    // The arguments are captured by value, so the step does not rely on the caller's references
    // staying alive.
    onMain([repoID, action, timeLabel, done = std::move(done)](SyncStore& store) {
        store.lastError.set(std::nullopt);
        if (action.actionCase() == ConflictResolutionAction::Case::restore) {
            // The item is not used: a prior version restores the whole
            // project, once the user confirms it. The panel stays open.
            sync_model::RestoreIntent intent;
            intent.repoID = repoID;
            intent.targetSnapshotID = action.targetSnapshotID();
            intent.targetLabel = action.targetLabel();
            intent.presentCheckpointName = action.presentCheckpointName();
            intent.selection = sync_model::RestoreSelection::project();
            intent.willRemove = false;
            intent.confirmationName = std::nullopt;
            // Without a time label, the action's own target label stands in for it.
            store.proposeRestore(intent, timeLabel.value_or(action.targetLabel()));
        } else {
            // Keeping a side is only recorded; nothing reaches the worker.
            store.lastConflictResolution.set(action);
            store.closeOverlay();
        }
        // An empty `done` is skipped. Otherwise it runs after either branch, so for a restore it
        // follows the proposal, not the user's confirmation.
        if (done) done();
    });
}

void SyncStore::revealInFinder(const std::string& repoID) {
    const auto repo = this->repo(repoID);
    if (!repo || !runtime().desktop) return;
    // The path comes from the worker: only one of absolute form without "."
    // or ".." components is handed on (its form is all that is checked).
    if (const auto path = revealablePath(repo->localPath)) {
        runtime().desktop->revealItems({*path});
    }
}

// --- Onboarding ---

void SyncStore::updateOnboarding() {
    // This is a latch: once a repo has been seen in a state other than live, the flag stays set
    // here even if all return to live. An empty list leaves it false.
    if (!observedEditEver) {
        observedEditEver = std::any_of(repos->begin(), repos->end(), [](const RepoStatus& repo) {
            return repo.state.stateCase() != RepoSyncState::Case::live;
        });
    }
    sync_model::OnboardingFacts facts;
    facts.repoCount = static_cast<std::int64_t>(repos->size());
    facts.observedEdit = observedEditEver;
    facts.observedRun = observedRunEver;
    facts.finderDriveAvailable = false;
    onboarding.set(sync_model::OnboardingChecklist::from(facts));

    // The automatic first presentation waits while the worker is down for an
    // upgrade restart.
    const bool suppressed = *daemonUnreachable && OrvelMenuBarApp::upgradeRestartPending &&
                            OrvelMenuBarApp::upgradeRestartPending();
    // The checklist must be set before this call, which reads its completeness.
    const auto next = sync_model::OnboardingSheetReducer::apply(
        repos->empty(), onboarding->isComplete(),
        sync_model::OnboardingSheetPresentation{*showOnboarding, onboardingPresentedOnce,
                                                onboardingOpenedAutomatically},
        suppressed);
    // The observable is set only on a real change; the two plain flags below are stored every
    // time, as input for the next update.
    if (next.showOnboarding != *showOnboarding) showOnboarding.set(next.showOnboarding);
    onboardingPresentedOnce = next.presentedOnce;
    onboardingOpenedAutomatically = next.openedAutomatically;
}

}  // namespace orvel::orvel_menu_bar
