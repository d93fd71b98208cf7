#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/StoreRuntime.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/TaskHandle.hpp"
#include "OrvelSyncModel/ActivityHistory.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonClient.hpp"
#include "OrvelSyncModel/Presentation/DaemonConnectionNotice.hpp"
#include "OrvelSyncModel/Presentation/DesktopSurfaceReducer.hpp"
#include "OrvelSyncModel/Presentation/DropdownSearch.hpp"
#include "OrvelSyncModel/Presentation/ItemConflict.hpp"
#include "OrvelSyncModel/Presentation/LineDiffLoadSession.hpp"
#include "OrvelSyncModel/MainActorCalls.hpp"
#include "OrvelSyncModel/Presentation/MenuBarReducer.hpp"
#include "OrvelSyncModel/Presentation/MilestoneWindow.hpp"
#include "OrvelSyncModel/Published.hpp"
#include "OrvelSyncModel/Presentation/RepoRowsAndOnboarding.hpp"
#include "OrvelSyncModel/RepoSettings.hpp"
#include "OrvelSyncModel/Presentation/RepoStatus.hpp"
#include "OrvelSyncModel/Presentation/RestoreFlow.hpp"
#include "OrvelSyncModel/Presentation/RestoreIntent.hpp"
#include "OrvelSyncModel/ReviewSummary.hpp"
#include "OrvelSyncModel/Presentation/TimelineMilestone.hpp"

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

    // The store the drive-domain hooks pause and resume; set by the
    // application at launch and by the setup window before it starts its
    // store. Read and written on the main executor.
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
    // The project `ghostHits` and `ghostQuery` belong to: the one the last
    // deleted-file search was made for (empty before any search).
    sync_model::Published<std::string> ghostRepoID{{}, objectWillChange};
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
    // What the live subscription tells of its connection; `subscription` is
    // the number of the subscription it comes from (`liveSubscription`), and
    // what an earlier one tells is dropped. The subscription reconnects by
    // itself, so a worker that went away after the start is shown here: a
    // connection that fails marks the worker unreachable and the known
    // projects offline, as a failed listing does; the first connection made
    // after the stream ended or failed lists the projects again, which
    // clears that (or, failing too, shows it).
    void receiveSubscriptionEvent(std::int64_t subscription, const sync_model::SubscriptionEvent& event);
    // The number of the subscription `token` holds; each new one takes the next.
    std::int64_t liveSubscription() const noexcept { return liveSubscription_; }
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

    // Failure prefixes of `lastError`, each followed by the described error.
    static constexpr std::string_view addRepoFailurePrefix = "Couldn\u2019t add project: ";
    static constexpr std::string_view stopWatchingFailurePrefix = "Couldn\u2019t stop watching: ";

    // The first listed project with exactly this identifier.
    std::optional<sync_model::RepoStatus> repo(const std::string& id) const;
    // Asks the worker to sync one project now; the new state arrives with the
    // live status. A failure shows the described error alone.
    void syncNow(const std::string& repoID, Completion done = {});
    // Asks the worker to sync every project listed when called, one after
    // another; a failure shows its error and the run goes on.
    void syncAll(Completion done = {});
    // Adds the folder as a project (nothing for an empty path); `addingRepo`
    // is set while the call runs.
    void addRepo(const std::string& path, const std::optional<std::string>& repoID = std::nullopt,
                 Completion done = {});
    // Stops watching a project: forgets what is kept for the project the
    // worker names in its reply and closes that project's settings panel;
    // `removingRepo` holds the identifier while the call runs.
    void stopWatching(const std::string& repoID, Completion done = {});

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

    // Whether a restore is running.
    bool isRestoring() const;
    // The banner of the last restore outcome; absent while idle, confirming
    // or running.
    std::optional<sync_model::RestoreFeedback> restoreFeedback() const;
    // Each reduces one event against `restorePhase` and publishes the result,
    // also when unchanged. Begin, confirm and undo perform the restore the
    // state machine asks for, as a later main task; propose and cancel never
    // start one.
    void proposeRestore(const sync_model::RestoreIntent& intent, const std::string& timeLabel);
    // An empty or absent time label names the milestone by the intent's
    // target label.
    void beginRestore(const sync_model::RestoreIntent& intent, const std::optional<std::string>& timeLabel);
    void confirmRestore();
    void cancelRestore();
    void undoRestore();
    // Reduces `event`, publishes the phase and performs any restore it asks for.
    void sendRestoreEvent(const sync_model::RestoreFlowEvent& event);
    // The one worker call of a restore and its outcome fed back to the state
    // machine; a success is recorded in `lastRestore` and closes the open panel.
    void performRestore(const sync_model::RestoreIntent& intent, const std::string& timeLabel,
                        Completion done = {});

    // --- Overlay panels ---

    // Reads every listed project's encryption tier, one project after the
    // other, and publishes the whole map at once when the pass ends. One pass
    // runs at a time: a request while a pass runs is remembered (once, however
    // many arrive) and answered by one more pass over the list as it is then,
    // so the map published last is the one a pass started after the latest
    // request gives. `done` runs when the pass that answers this request has
    // published.
    void refreshEncryptionTiers(Completion done = {});

    // The plain openers: `overlay` becomes their panel, nothing else changes.
    void openResolveConflicts(const std::string& repoID);
    void openRecover(const std::string& repoID);
    void openAddThisMac(const std::string& repoID);
    void openRecoverDriveKey(const std::string& path);
    // The encryption panel for a listed project's folder; nothing when the
    // project is not listed.
    void openEncryptDriveForRepo(const std::string& repoID);
    // The encryption panel for a folder that is no project (yet).
    void openEncryptDriveAtPath(const std::string& path);
    // Resets the review fields, opens the reviews panel and loads the
    // project's reviews. The reply is applied only while the same panel is
    // open for the same project. `loaded` runs when the reply was handled.
    void openReviews(const std::string& repoID, Completion loaded = {});
    // Resets the search fields and opens the search panel; loads nothing.
    void openSearch(const std::string& repoID);
    // Resets the settings fields, opens the settings panel, then asks for the
    // settings and after them the secret-broker status. The settings' tier is
    // kept whatever panel is open by then; the rest only while the same panel
    // is open for the same project.
    void openSettings(const std::string& repoID, Completion loaded = {});
    // Opens the transfer history and loads at most `historyLimit` entries;
    // the outcome is published whatever panel is open by then.
    void openTransferHistory(Completion loaded = {});
    static constexpr std::int64_t historyLimit = sync_model::ActivityHistory::wireCap;
    // Stops the timeline momentum and closes the panel.
    void closeOverlay();

    // Deleted-file search. An empty query (not trimmed) clears the hits
    // without asking the worker; a failure clears them and sets `lastError`.
    // A reply is dropped (hits and error alike) once `ghostQuery` no longer
    // holds the query it answers, or `ghostRepoID` another project: a slower,
    // older search never replaces the results of the query the field shows,
    // nor lists one project's records under another.
    void searchGhosts(const std::string& repoID, const std::string& query, Completion done = {});
    // Project content search. An empty query shows the prompt without asking
    // the worker. A reply is dropped once `searchQuery` no longer holds the
    // query it answers, or when the search panel now open is another
    // project's; with the panel closed or another kind of panel open it is
    // still published.
    void search(const std::string& repoID, const std::string& query, Completion done = {});
    // Sends a review decision (without a note); the updated review replaces
    // its entries in `reviewList` in place.
    void submitReview(const std::string& repoID, const std::string& reviewID, sync_model::ReviewDecision decision,
                      Completion done = {});
    // The project's known tier; plaintext when none is known.
    sync_model::RepoSettings::EncryptionTier encryptionTier(const std::string& repoID) const;
    // Lists the projects again (reconnecting when that fails, after telling
    // `listFailed` the listing's error), then refreshes the tiers.
    void refreshRepos(Completion done = {}, std::function<void(std::exception_ptr)> listFailed = {});

    // How the panels show a loaded outcome.
    void applyReviews(const sync_model::DesktopSurfaceReducer::Outcome<std::vector<sync_model::ReviewSummary>>& result);
    void applySearch(const std::string& query,
                     const sync_model::DesktopSurfaceReducer::Outcome<std::vector<sync_model::OmniHit>>& result);
    void applyBrokerStatus(const sync_model::DesktopSurfaceReducer::Outcome<sync_model::BrokerStatus>& result);

private:
    struct TierPass;
    // The tier refreshes: whether a pass runs, whether one more is asked for,
    // and who waits for which.
    struct TierRefreshes {
        bool running = false;
        bool again = false;
        std::vector<Completion> waitingForCurrent;
        std::vector<Completion> waitingForNext;
    };
    void startTierPass();
    void continueTierPass(const std::shared_ptr<TierPass>& pass);
    void finishTierPass(const std::shared_ptr<TierPass>& pass);
    TierRefreshes tierRefreshes_;

public:

    // --- Conflicts and onboarding ---

    // Recomputes the first-run checklist and whether its sheet shows.
    void updateOnboarding();

    // The conflict the resolver shows for a project in conflict: the worker
    // sends no details, so it is a fixed two-sided placeholder (this Mac's
    // edit now, another device's change a minute earlier) without prior
    // versions. Nothing for a project that is not listed or not in conflict.
    std::optional<sync_model::ItemConflict> pendingConflict(const std::string& repoID) const;
    // Applies the user's choice in a later main task: keep mine and take
    // theirs are recorded and close the panel (nothing reaches the worker); a
    // prior version proposes a whole-project restore, labelled with
    // `timeLabel` when given (an empty one too), else with the version's
    // label.
    void resolveConflict(const std::string& repoID, const sync_model::ConflictResolutionAction& action,
                         const std::optional<std::string>& timeLabel, Completion done = {});
    // Selects the project's folder in the file manager. The path comes from
    // the worker, so only its form is checked: a path starting with "/"
    // without "." or ".." components (and without a NUL) is handed on,
    // anything else does nothing. Whether it exists or is a folder is left
    // to the file manager.
    void revealInFinder(const std::string& repoID);

    // --- Dropdown drive search ---

    // Searches for `query` everywhere the dropdown field looks: drive paths
    // (the bounded walk of the worker's content listing), then the deleted
    // files of the first `dropdownHistoryProjects` projects, then the content
    // of the first project, at most `dropdownHitsPerSearch` hits from each
    // worker search, one request after another. `dropdownQuery` takes the
    // text as typed; a text blank after trimming clears hits and notice at
    // once. Only the newest search publishes: each call supersedes the older
    // ones, which stop before their next worker request (the drive walk
    // before its next page) and publish nothing. `done` runs on the main
    // executor when this search ends, published or not (never once the
    // store is gone).
    void searchDrive(const std::string& query, Completion done = {});
    static constexpr std::size_t dropdownHistoryProjects = 3;
    static constexpr std::size_t dropdownHitsPerSearch = 5;
    static constexpr std::string_view driveSearchUnavailableNotice = "Drive search is not available on this daemon.";
    static constexpr std::string_view driveSearchFailedPrefix = "Drive search failed: ";
    // Stops the drive walk of the newest search; replaced by each search.
    std::stop_source dropdownWalkStop;

    // --- Menu-bar icon ---

    // What the tray icon shows, given whether the sign-in has expired; the
    // pending-restart hook is asked only while the worker is unreachable.
    sync_model::MenuBarIconState menuBarIconState(bool authExpired) const;

private:
    struct Key {};
    // The error, the worker unreachable and the known projects offline with
    // no activity: what a listing that fails shows.
    void showWorkerUnreachable(const std::exception_ptr& error);
    // Lists the projects after the live subscription `subscription`
    // reconnected.
    void relistAfterReconnection(std::int64_t subscription);
    std::int64_t liveSubscription_ = 0;
    // The live subscription's stream ended or could not connect since its
    // last connection.
    bool subscriptionInterrupted_ = false;

public:
    SyncStore(Key, std::shared_ptr<sync_model::DaemonClient> client, StoreRuntime runtime);

private:
    StoreRuntime runtime_;
};

}  // namespace orvel::orvel_menu_bar
