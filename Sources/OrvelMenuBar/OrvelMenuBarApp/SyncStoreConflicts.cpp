#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"

namespace orvel::orvel_menu_bar {

using sync_model::ConflictProvenance;
using sync_model::ConflictResolutionAction;
using sync_model::ConflictSide;
using sync_model::ItemConflict;
using sync_model::RepoStatus;
using sync_model::RepoSyncState;
using sync_model::UnixTime;

namespace {

const RepoStatus* findListedProject(const std::vector<RepoStatus>& repos, const std::string& repoID) {
    const auto found =
        std::find_if(repos.begin(), repos.end(), [&](const RepoStatus& repo) { return repo.repoID == repoID; });
    return found == repos.end() ? nullptr : &*found;
}

// A folder the file manager may be asked to select: an absolute path whose
// components are neither "." nor "..". The path comes from the worker, so
// nothing else (relative, empty, or climbing out) is handed on.
bool isRevealableFolderPath(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    if (path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view component = path.substr(start, end - start);
        if (component == "." || component == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

// --- Conflicts ---

std::optional<ItemConflict> SyncStore::pendingConflict(const std::string& repoID) const {
    const RepoStatus* repo = findListedProject(*repos, repoID);
    if (repo == nullptr || repo->state.stateCase() != RepoSyncState::Case::conflict) return std::nullopt;
    const UnixTime now{static_cast<double>(runtime().clock->wallMillis()) / 1000.0};
    const UnixTime minuteEarlier{now.secondsSince1970 - 60.0};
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
            std::string label = timeLabel.value_or(action.targetLabel());
            auto step = sync_model::RestoreFlowReducer::reduce(
                *store.restorePhase, sync_model::RestoreFlowEvent::propose(std::move(intent), std::move(label)));
            store.restorePhase.set(std::move(step.phase));
        } else {
            // Keeping a side is only recorded; nothing reaches the worker.
            store.lastConflictResolution.set(action);
            store.closeOverlay();
        }
        if (done) done();
    });
}

void SyncStore::revealInFinder(const std::string& repoID) {
    const RepoStatus* repo = findListedProject(*repos, repoID);
    if (repo == nullptr || !isRevealableFolderPath(repo->localPath) || !revealItem) return;
    revealItem(repo->localPath);
}

// --- Onboarding ---

void SyncStore::updateOnboarding() {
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
    const bool suppressed = *daemonUnreachable && upgradeRestartPending && upgradeRestartPending();
    const auto next = sync_model::OnboardingSheetReducer::apply(
        repos->empty(), onboarding->isComplete(),
        sync_model::OnboardingSheetPresentation{*showOnboarding, onboardingPresentedOnce,
                                                onboardingOpenedAutomatically},
        suppressed);
    if (next.showOnboarding != *showOnboarding) showOnboarding.set(next.showOnboarding);
    onboardingPresentedOnce = next.presentedOnce;
    onboardingOpenedAutomatically = next.openedAutomatically;
}

}  // namespace orvel::orvel_menu_bar
