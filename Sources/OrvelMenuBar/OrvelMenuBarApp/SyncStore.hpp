#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/StoreRuntime.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/TaskHandle.hpp"
#include "OrvelSyncModel/ActivityHistory.hpp"
#include "OrvelSyncModel/DaemonClient.hpp"
#include "OrvelSyncModel/DaemonConnectionNotice.hpp"
#include "OrvelSyncModel/DesktopSurfaceReducer.hpp"
#include "OrvelSyncModel/DropdownSearch.hpp"
#include "OrvelSyncModel/ItemConflict.hpp"
#include "OrvelSyncModel/LineDiffLoadSession.hpp"
#include "OrvelSyncModel/MainActorCalls.hpp"
#include "OrvelSyncModel/MenuBarReducer.hpp"
#include "OrvelSyncModel/MilestoneWindow.hpp"
#include "OrvelSyncModel/Published.hpp"
#include "OrvelSyncModel/RepoRowsAndOnboarding.hpp"
#include "OrvelSyncModel/RepoSettings.hpp"
#include "OrvelSyncModel/RepoStatus.hpp"
#include "OrvelSyncModel/RestoreFlow.hpp"
#include "OrvelSyncModel/RestoreIntent.hpp"
#include "OrvelSyncModel/ReviewSummary.hpp"
#include "OrvelSyncModel/TimelineMilestone.hpp"

namespace orvel::orvel_menu_bar {

// The tray application's one observable state: it owns the worker client the
// user interface uses, publishes everything the dropdown, its panels, the
// setup window and the menu-bar icon draw, and offers the operations the
// views call. Views never talk to the worker themselves.
//
// Threading: every field is read and written only on the main executor, and
// every operation is called there. A worker call blocks, so it runs on the
// background executor and continues on the main executor (`callWorker`).
// Operations that wait return at once and take an optional completion, called
// on the main executor when they are done. Tasks the store posts hold it
// weakly: work for a store that is gone is dropped.
//
// Published fields announce every write, equal values included, before the
// value changes: to `objectWillChange` and to the field's will-change
// handlers (see sync_model::Published).
class SyncStore : public std::enable_shared_from_this<SyncStore> {
public:
    // Called on the main executor when an operation that waits is done.
    using Completion = std::function<void()>;

    // The panel the dropdown shows instead of the project list. Equal when
    // case and payload are equal.
    struct Overlay {
        struct TimeTravel {
            std::string repoID;
            bool operator==(const TimeTravel&) const = default;
        };
        struct ResolveConflicts {
            std::string repoID;
            bool operator==(const ResolveConflicts&) const = default;
        };
        struct Recover {
            std::string repoID;
            bool operator==(const Recover&) const = default;
        };
        struct Reviews {
            std::string repoID;
            bool operator==(const Reviews&) const = default;
        };
        struct Search {
            std::string repoID;
            bool operator==(const Search&) const = default;
        };
        struct Settings {
            std::string repoID;
            bool operator==(const Settings&) const = default;
        };
        struct EncryptDrive {
            std::string path;
            std::optional<std::string> repoID;
            bool operator==(const EncryptDrive&) const = default;
        };
        struct AddThisMac {
            std::string repoID;
            bool operator==(const AddThisMac&) const = default;
        };
        struct RecoverDriveKey {
            std::string path;
            bool operator==(const RecoverDriveKey&) const = default;
        };
        struct TransferHistory {
            bool operator==(const TransferHistory&) const = default;
        };
        using Value = std::variant<TimeTravel, ResolveConflicts, Recover, Reviews, Search, Settings, EncryptDrive,
                                   AddThisMac, RecoverDriveKey, TransferHistory>;

        static Overlay timeTravel(std::string repoID) { return {TimeTravel{std::move(repoID)}}; }
        static Overlay resolveConflicts(std::string repoID) { return {ResolveConflicts{std::move(repoID)}}; }
        static Overlay recover(std::string repoID) { return {Recover{std::move(repoID)}}; }
        static Overlay reviews(std::string repoID) { return {Reviews{std::move(repoID)}}; }
        static Overlay search(std::string repoID) { return {Search{std::move(repoID)}}; }
        static Overlay settings(std::string repoID) { return {Settings{std::move(repoID)}}; }
        static Overlay encryptDrive(std::string path, std::optional<std::string> repoID) {
            return {EncryptDrive{std::move(path), std::move(repoID)}};
        }
        static Overlay addThisMac(std::string repoID) { return {AddThisMac{std::move(repoID)}}; }
        static Overlay recoverDriveKey(std::string path) { return {RecoverDriveKey{std::move(path)}}; }
        static Overlay transferHistory() { return {TransferHistory{}}; }

        // The payload of a case, when the overlay is that case.
        template <class Case>
        const Case* as() const noexcept {
            return std::get_if<Case>(&value);
        }

        Value value;
        bool operator==(const Overlay&) const = default;
    };

    // The state of the transfer-history load.
    struct HistoryLoadState {
        struct Loaded {
            std::vector<sync_model::ActivityHistoryEntry> entries;
            bool operator==(const Loaded&) const = default;
        };
        struct Failed {
            std::string message;
            bool operator==(const Failed&) const = default;
        };
        struct Loading {
            bool operator==(const Loading&) const = default;
        };
        // The worker has no activity history.
        struct OlderDaemon {
            bool operator==(const OlderDaemon&) const = default;
        };
        using Value = std::variant<Loaded, Failed, Loading, OlderDaemon>;

        static HistoryLoadState loaded(std::vector<sync_model::ActivityHistoryEntry> entries) {
            return {Loaded{std::move(entries)}};
        }
        static HistoryLoadState failed(std::string message) { return {Failed{std::move(message)}}; }
        static HistoryLoadState loading() { return {Loading{}}; }
        static HistoryLoadState olderDaemon() { return {OlderDaemon{}}; }

        template <class Case>
        const Case* as() const noexcept {
            return std::get_if<Case>(&value);
        }

        Value value;
        bool operator==(const HistoryLoadState&) const = default;
    };

    // A store over `client` (the demonstration worker when `isDemo`), with
    // every field at its starting value. Starts nothing.
    static std::shared_ptr<SyncStore> make(std::shared_ptr<sync_model::DaemonClient> client, bool isDemo,
                                           StoreRuntime runtime);

    // Cancels the live status subscription, if any (the client would
    // otherwise keep reconnecting it).
    ~SyncStore();
    SyncStore(const SyncStore&) = delete;
    SyncStore& operator=(const SyncStore&) = delete;

    // The store the drive-domain hooks pause and resume; set by the setup
    // window before it starts its store. Read and written on the main
    // executor.
    static std::weak_ptr<SyncStore> shared;

    // Announces every write of every published field, before it is stored.
    sync_model::ChangeSignal objectWillChange;

    // The fields, in this order; `make` leaves each at the value given here.
    sync_model::Published<std::vector<sync_model::RepoStatus>> repos{{}, objectWillChange};
    sync_model::Published<sync_model::MenuBarAggregate> aggregate{sync_model::MenuBarReducer::aggregate({}),
                                                                  objectWillChange};
    sync_model::Published<std::optional<std::string>> lastError{std::nullopt, objectWillChange};
    sync_model::Published<sync_model::DemoBadge> demoBadge{sync_model::DemoBadge::connected, objectWillChange};
    const std::shared_ptr<sync_model::DaemonClient> client;
    std::shared_ptr<sync_model::SubscriptionToken> token;
    bool isStarting = false;
    sync_model::Published<std::optional<Overlay>> overlay{std::nullopt, objectWillChange};
    sync_model::Published<HistoryLoadState> historyLoad{HistoryLoadState::loading(), objectWillChange};
    sync_model::Published<std::vector<sync_model::DropdownSearchHit>> dropdownHits{{}, objectWillChange};
    sync_model::Published<std::string> dropdownQuery{{}, objectWillChange};
    sync_model::Published<bool> dropdownSearching{false, objectWillChange};
    sync_model::Published<std::optional<std::string>> dropdownNotice{std::nullopt, objectWillChange};
    std::int64_t dropdownGeneration = 0;
    sync_model::Published<bool> daemonUnreachable{false, objectWillChange};
    sync_model::Published<std::optional<sync_model::MilestoneWindow>> timelineWindow{std::nullopt, objectWillChange};
    sync_model::Published<std::optional<sync_model::TimelineScrubMotion>> timelineMotion{std::nullopt,
                                                                                         objectWillChange};
    sync_model::Published<bool> timelineLoading{false, objectWillChange};
    sync_model::MilestoneWindowCache timelineCache;
    std::shared_ptr<TaskHandle> timelineMomentumTask;
    std::int64_t timelineLoadGeneration = 0;
    std::optional<std::string> timelineRevalidatingRepoID;
    sync_model::Published<sync_model::TimelineLineDiffPresentation> timelineLineDiff{
        sync_model::TimelineLineDiffPresentation::legacy(), objectWillChange};
    sync_model::LineDiffLoadSession lineDiff;
    std::shared_ptr<TaskHandle> lineDiffDebounceTask;
    std::optional<std::string> lineDiffDebounceRepoID;
    std::shared_ptr<TaskHandle> lineDiffLoadTask;
    std::optional<std::string> lineDiffLoadRepoID;
    const std::int64_t pageSize = 50;
    sync_model::Published<sync_model::RestorePhase> restorePhase{sync_model::RestorePhase::idle(), objectWillChange};
    sync_model::Published<std::optional<sync_model::RestoreIntent>> lastRestore{std::nullopt, objectWillChange};
    sync_model::Published<std::vector<sync_model::GhostHit>> ghostHits{{}, objectWillChange};
    sync_model::Published<std::string> ghostQuery{{}, objectWillChange};
    sync_model::Published<std::vector<sync_model::ReviewSummary>> reviewList{{}, objectWillChange};
    sync_model::Published<sync_model::DesktopSurfaceReducer::ReviewsRender> reviewsRender{
        sync_model::DesktopSurfaceReducer::ReviewsRender::pending(), objectWillChange};
    sync_model::Published<std::vector<sync_model::OmniHit>> searchHits{{}, objectWillChange};
    sync_model::Published<std::string> searchQuery{{}, objectWillChange};
    sync_model::Published<sync_model::DesktopSurfaceReducer::SearchRender> searchRender{
        sync_model::DesktopSurfaceReducer::SearchRender::prompt(), objectWillChange};
    sync_model::Published<std::optional<sync_model::RepoSettings>> repoSettings{std::nullopt, objectWillChange};
    sync_model::Published<std::optional<sync_model::BrokerStatus>> brokerStatus{std::nullopt, objectWillChange};
    sync_model::Published<sync_model::DesktopSurfaceReducer::BrokerRender> brokerRender{
        sync_model::DesktopSurfaceReducer::BrokerRender::pending(), objectWillChange};
    sync_model::Published<std::map<std::string, sync_model::RepoSettings::EncryptionTier>> encryptionTiers{
        {}, objectWillChange};
    sync_model::Published<std::optional<std::string>> capabilityNotice{std::nullopt, objectWillChange};
    sync_model::Published<std::optional<sync_model::ConflictResolutionAction>> lastConflictResolution{
        std::nullopt, objectWillChange};
    sync_model::Published<bool> addingRepo{false, objectWillChange};
    sync_model::Published<sync_model::OnboardingChecklist> onboarding{
        sync_model::OnboardingChecklist::from(sync_model::OnboardingFacts::initial), objectWillChange};
    sync_model::Published<bool> showOnboarding{false, objectWillChange};
    bool onboardingPresentedOnce = false;
    bool onboardingOpenedAutomatically = false;
    bool observedEditEver = false;
    bool observedRunEver = false;
    sync_model::Published<std::optional<std::string>> removingRepo{std::nullopt, objectWillChange};

    // --- Store tasks ---
    // How every operation waits. Each posts work that holds the store weakly.

    // Runs `call` with the client on the background executor, then `then`
    // with its outcome on the main executor (skipped when the store is gone).
    // A call without a result returns std::monostate{}.
    template <class R>
    void callWorker(std::function<R(sync_model::DaemonClient&)> call,
                    std::function<void(SyncStore&, sync_model::CallOutcome<R>)> then) {
        sync_model::callThenApplyOnMain<SyncStore, R>(
            *runtime_.background, runtime_.main, weak_from_this(),
            [client = client, call = std::move(call)] { return call(*client); }, std::move(then));
    }
    // Runs `work` as a later task of the main executor.
    void onMain(std::function<void(SyncStore&)> work);
    // Sleeps `task` for `duration` on the store's timer, then runs `resume`
    // on the main executor with whether the task was cancelled meanwhile.
    void sleep(const std::shared_ptr<TaskHandle>& task, std::chrono::nanoseconds duration,
               std::function<void(SyncStore&, bool cancelled)> resume);
    const StoreRuntime& runtime() const noexcept { return runtime_; }

    // --- State and lifecycle ---

    // Starts the live project status once: the current list, then the status
    // subscription. Does nothing while starting or live. On a failed listing
    // shows the error, marks the worker unreachable and the known projects
    // offline; nothing is retried by the store.
    void start(Completion done = {});
    // A full project list from the worker: clears the error, drops what the
    // list makes stale and publishes it.
    void receiveRepoSnapshot(const std::vector<sync_model::RepoStatus>& snapshot);
    // Publishes `snapshot` as the project list (one entry per project).
    void applyRepoSnapshot(const std::vector<sync_model::RepoStatus>& snapshot);
    // Cancels the live status and starts it again.
    void reconnect(Completion done = {});
    // Cancels the live status without restarting it.
    void stopLiveUpdates();
    // Reconnects unless the live status runs without an error.
    void reconnectIfNeeded(Completion done = {});
    // The drive-domain transitions' hooks over `shared`: pause (on the main
    // executor's thread, at once) and resume (posted to `main`; `done` runs
    // there when the start is done or when no store is registered).
    static void suspendSharedSubscription();
    static void resumeSharedSubscription(sync_model::MainExecutor& main, Completion done = {});



    // --- Project operations ---



    // --- Timeline navigation ---
    // The paged window of a project's milestones that the scrubber shows, the
    // thumb's position and motion, and the fetch of further pages. Every
    // `loadTimeline` makes all earlier milestone fetches stale
    // (`timelineLoadGeneration`); a stale reply changes nothing.

    // A next page is fetched once the selection is this close to the last
    // loaded milestone.
    static constexpr std::int64_t timelinePrefetchThreshold = 10;
    // One momentum frame (60 per second) and the time it advances the coast by.
    static constexpr std::chrono::nanoseconds timelineFrameInterval{16'666'667};
    static constexpr double timelineFrameSeconds = 1.0 / 60.0;

    // Opens the timeline panel of a project, then loads its timeline in a
    // task of its own.
    void openTimeTravel(const std::string& repoID);
    // Shows the project's cached window at once, or fetches its first page.
    // A shown window of the same project stays up (and keeps its selection
    // index) while it is fetched again; a failed fetch shows an empty window.
    void loadTimeline(const std::string& repoID, Completion done = {});
    // The thumb's position: the motion's when there is one, else the
    // selection's place on the bar, else 0.
    double timelineDisplayFraction() const;
    // A drag step: the thumb follows `fraction` (clamped to 0 ... 1) and the
    // nearest loaded milestone is selected. Ends any coast.
    void scrubTimeline(double fraction);
    // The release of a drag at `velocity` (bar fractions per second): coasts
    // when fast enough, else snaps to the nearest milestone.
    void startTimelineMomentum(double velocity);
    // Moves the selection by `count` milestones (keyboard or buttons).
    void stepTimeline(std::int64_t count);
    // Ends a coast where it is and snaps the thumb onto the selection.
    void cancelTimelineMomentum();
    // Publishes a window with a motion (idle at its selection when none is
    // given), caches it unless it is being fetched again, and hands the
    // selection to the line-diff loading.
    void applyTimelineWindow(const sync_model::MilestoneWindow& window,
                             std::optional<sync_model::TimelineScrubMotion> motion);
    // Fetches the page after the shown window's last one and appends it;
    // nothing when there is none or a fetch is under way.
    void loadNextMilestonePage(Completion done = {});
    // One frame of a coast; false once the coast has ended.
    bool advanceTimelineMomentum(double elapsed);



    // --- Line-diff loading ---
    // The store's side of the line diff of the selected milestone: it tells
    // `lineDiff` of every selection, carries out what it answers (a 200 ms
    // wait, then a fetch; a fetch now; dropping the wait) and publishes its
    // presentation as `timelineLineDiff`. Which replies count is decided by
    // `lineDiff` from the generation and token each command carries.

    // The wait before a settled selection's diff is fetched.
    static constexpr std::chrono::nanoseconds lineDiffDebounceInterval{200'000'000};

    // Tells `lineDiff` about the window's selection and carries out its answer.
    void syncTimelineLineDiff(const sync_model::MilestoneWindow& window,
                              const std::optional<sync_model::TimelineScrubMotion>& motion);
    // Starts or cancels the debounce and load tasks a command asks for.
    void performLineDiffCommand(const std::optional<sync_model::LineDiffCommand>& command);
    // Fetches one diff and hands it (or the failure, which never reaches
    // `lastError`) back to `lineDiff`.
    void loadLineDiff(const std::string& repoID, const std::string& snapshotID, std::int64_t generation,
                      std::int64_t token, Completion done = {});
    // Forgets the project's line diffs, its pending wait and its fetch (its
    // timeline became stale); the shown project's selection asks afresh.
    void dropLineDiff(const std::string& repoID);



    // --- Restore flow ---



    // --- Overlay panels ---

    // Reads every listed project's encryption tier.
    void refreshEncryptionTiers(Completion done = {});



    // --- Conflicts and onboarding ---

    // Recomputes the first-run checklist and whether its sheet shows.
    void updateOnboarding();



    // --- Dropdown drive search ---



private:
    struct Key {};

public:
    SyncStore(Key, std::shared_ptr<sync_model::DaemonClient> client, StoreRuntime runtime);

private:
    StoreRuntime runtime_;
};

}  // namespace orvel::orvel_menu_bar
