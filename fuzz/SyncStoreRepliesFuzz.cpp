// Drives the tray's sync store the way its views and its worker do, in an
// order the input chooses: the input calls store operations (live status,
// timeline and its motion, panels, searches, project operations, restores,
// conflict choices, the dropdown's drive search), scripts the worker's
// replies (lines decoded by the same decoders the socket client uses, or a
// worker error), picks which pending worker call completes next, runs the
// main executor's tasks and advances the store's timer.
//
// After every step:
// - the published list keeps one entry per project and the aggregate counts
//   exactly that list;
// - at most one live status subscription exists;
// - at most one restore call is in flight, and a restore call is made only
//   while the restore phase runs;
// - the reply of a milestone fetch made stale by a later timeline load
//   writes no published field, and a call's reply reaching the store after
//   a newer dropdown search began writes none of the dropdown's fields;
// - the reply of a reviews or settings panel's call fills nothing once that
//   panel (for that project) is no longer open.
// Once every task, call and timer has run, nothing is left loading,
// searching, adding, removing or restoring. Any sanitizer report is a
// finding too.
//
// The input can also open the timeline scrubber of a project over the same
// store (offscreen), work its controls (the track, restores, the diff's
// folds, the deleted-file search) and close it. While it is open it is drawn
// after every step, so every decoded milestone page, line diff and deletion
// record the store publishes is drawn too; it never shows another project's
// milestones, and lists deletion records only of a search made for its own
// project.
//
// Input: records of one selector byte, a two-byte big-endian length and that
// many payload bytes (cut short at the end of the input). An operation reads
// its variant from the payload's first byte, a small argument from the
// second and text from the rest.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QMouseEvent>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBar/TimelineScrubberView/ContentDiffArea.hpp"
#include "OrvelMenuBar/TimelineScrubberView/DeletedFileSearch.hpp"
#include "OrvelMenuBar/TimelineScrubberView/MilestoneList.hpp"
#include "OrvelMenuBar/TimelineScrubberView/TimelineScrubberView.hpp"
#include "OrvelMenuBar/TimelineScrubberView/TimelineTrack.hpp"
#include "OrvelSyncModel/BackgroundExecutor.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonLineDecoder/DaemonLineDecoder.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/MainExecutor.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/Scheduler.hpp"

namespace {

namespace sm = orvel::sync_model;
using orvel::orvel_menu_bar::StoreRuntime;
using orvel::orvel_menu_bar::SyncStore;
using D = sm::DaemonLineDecoder;

void check(bool holds) {
    if (!holds) std::abort();
}

// The worker call a background task is making, carried to the main task it
// posts (its continuation).
struct CallTag {
    std::string method;
    // The store's timeline load and dropdown search generations when the
    // call was posted.
    std::int64_t timelineGeneration = 0;
    std::int64_t dropdownGeneration = 0;
    // The project a panel's call asks about.
    std::string repoID;
};

// Set while a background task runs; read by the main executor's post.
CallTag* runningCall = nullptr;

void noteProject(const std::string& repoID) {
    if (runningCall != nullptr) runningCall->repoID = repoID;
}

// Worker calls wait here until the input picks which one completes next.
class PickedCalls final : public sm::BackgroundExecutor {
public:
    void post(std::function<void()> task) override {
        pending_.push_back({std::move(task), store ? CallTag{"", store->timelineLoadGeneration, store->dropdownGeneration, ""}
                                                   : CallTag{}});
    }
    bool runAt(std::size_t pick) {
        if (pending_.empty()) return false;
        const auto at = pending_.begin() + static_cast<std::ptrdiff_t>(pick % pending_.size());
        Pending next = std::move(*at);
        pending_.erase(at);
        runningCall = &next.tag;
        next.task();
        runningCall = nullptr;
        return true;
    }
    std::size_t pendingCount() const { return pending_.size(); }

    const SyncStore* store = nullptr;

private:
    struct Pending {
        std::function<void()> task;
        CallTag tag;
    };
    std::deque<Pending> pending_;
};

// The main executor: tasks in the order posted, each remembering the worker
// call (if any) whose continuation it is.
class TaggedMain final : public sm::MainExecutor {
public:
    struct Task {
        std::function<void()> run;
        std::optional<CallTag> from;
    };
    void post(std::function<void()> task) override {
        tasks.push_back({std::move(task), runningCall ? std::optional<CallTag>(*runningCall) : std::nullopt});
    }
    std::optional<Task> take() {
        if (tasks.empty()) return std::nullopt;
        Task next = std::move(tasks.front());
        tasks.pop_front();
        return next;
    }
    std::deque<Task> tasks;
};

// One scripted outcome of a worker call: a reply line, or an error thrown
// as the call's failure.
struct Reply {
    std::string line;
    std::exception_ptr error;
};

// Answers every call with the oldest scripted outcome, the line decoded by
// the method's decoder (the worker is unreachable when nothing is scripted),
// and hands the store's subscriptions to the input.
class FeedClient final : public sm::DaemonClient {
public:
    std::vector<sm::RepoStatus> currentRepos() override { return answer("sync.status", D::decodeStatus); }
    sm::RepoSyncState pull(const std::string&) override { return answer("sync.pull", D::decodePull); }
    std::shared_ptr<sm::SubscriptionToken> subscribe(sm::StatusCallback onChange) override {
        auto token = std::make_shared<sm::SubscriptionToken>(nullptr);
        subscriptions.emplace_back(std::move(onChange), token);
        return token;
    }
    sm::MilestonePage milestones(const std::string&, const std::optional<std::string>&,
                                 std::optional<std::int64_t>) override {
        return answer("timeline.milestones", D::decodeMilestones);
    }
    sm::MilestoneLineDiff lineDiff(const std::string&, const std::string&) override {
        return answer("timeline.lineDiff", D::decodeLineDiff);
    }
    sm::RestoreResult restore(const std::string&, const std::string&, const std::optional<std::string>&,
                              const std::optional<std::vector<std::string>>&) override {
        // One restore at a time, and only while the flow says one runs.
        check(restoresInFlight == 0);
        check(store != nullptr && store->restorePhase->isRunning());
        ++restoresInFlight;
        return answer("restore.to", D::decodeRestore);
    }
    std::vector<sm::GhostHit> ghostFind(const std::string&, const std::string&) override {
        return answer("ghost.find", D::decodeGhosts);
    }
    std::vector<sm::ReviewSummary> reviews(const std::string& repoID) override {
        noteProject(repoID);
        return answer("review.list", D::decodeReviews);
    }
    sm::ReviewSummary submitReview(const std::string&, const std::string&, sm::ReviewDecision,
                                   const std::optional<std::string>&) override {
        return answer("review.submit", D::decodeReview);
    }
    std::vector<sm::OmniHit> search(const std::string&, const std::string&) override {
        return answer("omni.search", D::decodeOmniHits);
    }
    sm::BrokerStatus brokerStatus(const std::string& repoID) override {
        noteProject(repoID);
        return answer("broker.status", D::decodeBroker);
    }
    sm::RepoSettings settings(const std::string& repoID) override {
        noteProject(repoID);
        return answer("repo.settings", D::decodeSettings);
    }
    sm::RepoStatus addRepo(const std::string&, const std::optional<std::string>&) override {
        return answer("repo.add", D::decodeRepoAdd);
    }
    std::vector<sm::RepoStatus> listRepos() override { return answer("repo.list", D::decodeRepoList); }
    std::string removeRepo(const std::string&) override { return answer("repo.remove", D::decodeRepoRemove); }
    std::vector<sm::ActivityHistoryEntry> activityHistory(std::optional<std::int64_t>) override {
        return answer("activity.history", D::decodeActivityHistory);
    }
    sm::ContentPage enumerateContent(const std::string&, const std::optional<std::string>&) override {
        return answer("content.enumerate", D::decodeEnumerate);
    }

    void push(const std::vector<sm::RepoStatus>& snapshot) {
        for (const auto& [onChange, token] : subscriptions) {
            if (!token->isCancelled()) onChange(snapshot);
        }
    }
    std::size_t live() const {
        std::size_t count = 0;
        for (const auto& subscription : subscriptions) count += subscription.second->isCancelled() ? 0 : 1;
        return count;
    }

    std::deque<Reply> replies;
    std::vector<std::pair<sm::StatusCallback, std::shared_ptr<sm::SubscriptionToken>>> subscriptions;
    const SyncStore* store = nullptr;
    int restoresInFlight = 0;

private:
    template <class Decode>
    auto answer(const char* method, Decode decode) -> decltype(decode(std::string_view())) {
        if (runningCall != nullptr) runningCall->method = method;
        if (replies.empty()) throw sm::DaemonError::daemonUnreachable();
        Reply next = std::move(replies.front());
        replies.pop_front();
        if (next.error) std::rethrow_exception(next.error);
        return decode(next.line);
    }
};

void checkPublished(const SyncStore& store, const FeedClient& client) {
    std::set<std::string> ids;
    for (const auto& repo : *store.repos) check(ids.insert(repo.repoID).second);
    check(store.aggregate->total == static_cast<std::int64_t>(store.repos->size()));
    check(*store.aggregate == sm::MenuBarReducer::aggregate(*store.repos));
    // At most one live subscription, and only while live.
    check(store.token == nullptr || !store.isStarting);
    check(client.live() <= 1);
    check(client.restoresInFlight <= 1);
}

// Runs the oldest main task, checking what only its origin can tell.
bool runMain(TaggedMain& main, SyncStore& store, FeedClient& client) {
    auto task = main.take();
    if (!task) return false;
    const bool restoreOutcome = task->from && task->from->method == "restore.to";
    if (restoreOutcome) {
        // The outcome reaches a flow that still waits for it.
        check(store.restorePhase->isRunning());
        --client.restoresInFlight;
    }
    const bool staleMilestones = task->from && task->from->method == "timeline.milestones" &&
                                 task->from->timelineGeneration != store.timelineLoadGeneration;
    // A dropdown search superseded since it posted this call publishes
    // nothing (calls of the panels' searches never write these fields).
    const bool staleDropdown = task->from && task->from->dropdownGeneration != store.dropdownGeneration;
    // A panel's reply fills only the same panel of the same project, still
    // open (the settings' tier aside, which goes to the project list).
    const auto panelLeft = [&](const SyncStore::Overlay& panel) {
        return task->from && *store.overlay != std::optional<SyncStore::Overlay>(panel);
    };
    const bool reviewsLeft =
        task->from && task->from->method == "review.list" && panelLeft(SyncStore::Overlay::reviews(task->from->repoID));
    const bool settingsLeft = task->from &&
                              (task->from->method == "repo.settings" || task->from->method == "broker.status") &&
                              panelLeft(SyncStore::Overlay::settings(task->from->repoID));
    int writes = 0;
    int dropdownWrites = 0;
    int reviewWrites = 0;
    int settingsWrites = 0;
    const auto counting = store.objectWillChange.subscribe([&writes] { ++writes; });
    const auto countHits = store.dropdownHits.subscribeWillChange([&](const auto&) { ++dropdownWrites; });
    const auto countNotice = store.dropdownNotice.subscribeWillChange([&](const auto&) { ++dropdownWrites; });
    const auto countSearching = store.dropdownSearching.subscribeWillChange([&](const auto&) { ++dropdownWrites; });
    const auto countReviews = store.reviewList.subscribeWillChange([&](const auto&) { ++reviewWrites; });
    const auto countReviewsRender = store.reviewsRender.subscribeWillChange([&](const auto&) { ++reviewWrites; });
    const auto countSettings = store.repoSettings.subscribeWillChange([&](const auto&) { ++settingsWrites; });
    const auto countBroker = store.brokerStatus.subscribeWillChange([&](const auto&) { ++settingsWrites; });
    const auto countBrokerRender = store.brokerRender.subscribeWillChange([&](const auto&) { ++settingsWrites; });
    const auto countNoticeOfPanel = store.capabilityNotice.subscribeWillChange([&](const auto&) {
        ++reviewWrites;
        ++settingsWrites;
    });
    task->run();
    if (staleMilestones) check(writes == 0);
    if (staleDropdown) check(dropdownWrites == 0);
    if (reviewsLeft) check(reviewWrites == 0);
    if (settingsLeft) check(settingsWrites == 0);
    return true;
}

constexpr double kFractions[] = {0.0, 1.0, 0.5, 0.25, -0.0, -1.0, 2.0, 1e308, -1e308,
                                 std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN(),
                                 std::numeric_limits<double>::denorm_min()};
constexpr double kVelocities[] = {0.0, 0.05, 0.5, 3.0, -3.0, 40.0, -40.0, 1e308,
                                  std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN()};
constexpr std::int64_t kSteps[] = {0, 1, -1, 2, -3, 9, 11, 60, -1000, std::numeric_limits<std::int64_t>::max(),
                                   std::numeric_limits<std::int64_t>::min()};

template <class T, std::size_t N>
T pick(const T (&values)[N], std::uint8_t at) {
    return values[at % N];
}

// One record's payload: variant, small argument, text.
struct Payload {
    std::uint8_t variant = 0;
    std::uint8_t argument = 0;
    std::string text;
    std::string_view whole;
};

Payload split(std::string_view bytes) {
    Payload payload;
    payload.whole = bytes;
    if (!bytes.empty()) payload.variant = static_cast<std::uint8_t>(bytes[0]);
    if (bytes.size() > 1) payload.argument = static_cast<std::uint8_t>(bytes[1]);
    if (bytes.size() > 2) payload.text = std::string(bytes.substr(2));
    return payload;
}

// A project the operation names: a listed one by the argument, or the text
// itself when the argument's top bit is set (identifiers the list may not
// have, the empty one included).
std::string projectOf(const SyncStore& store, const Payload& payload) {
    if ((payload.argument & 0x80) != 0 || store.repos->empty()) return payload.text;
    return (*store.repos)[payload.argument % store.repos->size()].repoID;
}

// A restore target: the selected milestone of the shown window when there
// is one, else the text.
sm::RestoreIntent intentOf(const SyncStore& store, const Payload& payload) {
    sm::RestoreIntent intent;
    intent.repoID = projectOf(store, payload);
    intent.targetSnapshotID = payload.text;
    if (store.timelineWindow->has_value()) {
        if (const auto* selected = (*store.timelineWindow)->selected()) intent.targetSnapshotID = selected->snapshotID();
    }
    intent.targetLabel = "then";
    intent.presentCheckpointName = "before restore";
    switch (payload.variant / 8 % 4) {
        case 0: intent.selection = sm::RestoreSelection::project(); break;
        case 1: intent.selection = sm::RestoreSelection::file(payload.text); break;
        case 2: intent.selection = sm::RestoreSelection::folder(payload.text); break;
        default: intent.selection = sm::RestoreSelection::deletedFile(payload.text); break;
    }
    intent.willRemove = (payload.variant & 0x40) != 0;
    return intent;
}

QApplication& application() {
    static int argc = 1;
    static char name[] = "fuzz_sync_store_replies";
    static char* argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Kept until the process ends: the pixmaps Qt caches for the drawn views
    // must not outlive it at exit.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

using orvel::orvel_menu_bar::TimelineScrubberView;

// The image the scrubber is painted into at every step: one for the whole
// run, made again only when the scrubber's size changes, instead of a new
// pixmap per step. Nothing is read from its pixels.
QImage& paintTarget(const QWidget& view) {
    static QImage image;
    const QSize size = (QSizeF(view.size()) * view.devicePixelRatioF()).toSize();
    if (image.size() != size) {
        image = QImage(size, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(view.devicePixelRatioF());
    }
    return image;
}

// Draws the scrubber as the event loop would after the store changed, and
// checks what it shows against the store.
void drawScrubber(TimelineScrubberView& view, const SyncStore& store) {
    view.render();
    // Painted whole, with its children, as grab() paints it.
    view.QWidget::render(&paintTarget(view), QPoint(), QRegion(),
                         QWidget::DrawWindowBackground | QWidget::DrawChildren | QWidget::IgnoreMask);
    const bool milestones = view.milestonePanel()->isVisibleTo(&view);
    if (milestones) {
        // Only this project's window is drawn.
        check(store.timelineWindow->has_value() && (*store.timelineWindow)->repoID() == view.repoID);
        check(!(*store.timelineWindow)->loaded().empty());
    }
    // Deletion records only of a search made for this project.
    const bool searchedHere = *store.ghostRepoID == view.repoID && !store.ghostQuery->empty();
    const std::size_t listed = view.deletedFileSearch()->rows().size();
    check(listed == (searchedHere ? store.ghostHits->size() : 0));
}

// The pointer on the scrubber's track, with event times that the input
// advances.
void pointerOnTrack(TimelineScrubberView& view, const Payload& payload, unsigned long& eventTime) {
    auto* track = view.track();
    const QEvent::Type type = payload.variant % 3 == 0   ? QEvent::MouseButtonPress
                              : payload.variant % 3 == 1 ? QEvent::MouseMove
                                                         : QEvent::MouseButtonRelease;
    const double x = (static_cast<double>(payload.argument) - 64.0) * 2.0;
    eventTime += static_cast<unsigned long>(payload.variant % 40);
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, QPointF(x, 12), QPointF(x, 12), button, held, Qt::NoModifier);
    event.setTimestamp(eventTime);
    QApplication::sendEvent(track, &event);
}

void workScrubber(TimelineScrubberView& view, const SyncStore& store, const Payload& payload,
                  unsigned long& eventTime) {
    switch (payload.variant / 8 % 8) {
        case 0: view.restoreEverything(); break;
        case 1: view.restoreFile(payload.text); break;
        case 2: view.restoreFolder(payload.text); break;
        case 3:
        case 4: {
            const auto& hits = *store.ghostHits;
            if (hits.empty()) {
                view.deletedFileSearch()->restore(payload.text, payload.text);
                break;
            }
            const sm::GhostHit& hit = hits[payload.argument % hits.size()];
            if (payload.variant / 8 % 8 == 3) {
                view.deletedFileSearch()->restore(hit.id(), hit.path);
            } else {
                view.deletedFileSearch()->inspect(hit.id(), hit.path);
            }
            break;
        }
        case 5: {
            auto& list = *view.contentDiff()->diffList();
            const int rows = list.rows().rowCount();
            if (rows > 0) list.toggleAt(list.model()->index(payload.argument % rows, 0));
            break;
        }
        case 6: pointerOnTrack(view, payload, eventTime); break;
        default:
            view.deletedFileSearch()->field()->setText(QString::fromStdString(payload.text));
            if ((payload.argument & 1) != 0) {
                view.deletedFileSearch()->submit();
            } else {
                view.deletedFileSearch()->find();
            }
            break;
    }
}

std::exception_ptr workerError(const Payload& payload) {
    switch (payload.variant % 3) {
        case 0: return std::make_exception_ptr(sm::DaemonError::daemonUnreachable());
        case 1: return std::make_exception_ptr(sm::DaemonError::unsupported());
        default: return std::make_exception_ptr(sm::DaemonError::unknownRepo(payload.text));
    }
}

}  // namespace

// fontconfig keeps the patterns of the fonts that text layout falls back to
// for as long as the process runs.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    application();
    auto client = std::make_shared<FeedClient>();
    auto main = std::make_shared<TaggedMain>();
    auto calls = std::make_shared<PickedCalls>();
    auto timer = std::make_shared<orvel::platform::system::ManualScheduler>();
    auto store = SyncStore::make(client, false,
                                 StoreRuntime{main, calls, timer, std::make_shared<orvel::platform::system::ManualClock>(),
                                              nullptr});
    calls->store = store.get();
    client->store = store.get();
    std::unique_ptr<TimelineScrubberView> scrubber;
    unsigned long eventTime = 1000;
    // Drawn again only after the store published something (or the input
    // worked the scrubber itself).
    bool storeChanged = true;
    const auto watchStore = store->objectWillChange.subscribe([&storeChanged] { storeChanged = true; });

    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t selector = data[at++];
        std::size_t length = 0;
        for (int i = 0; i < 2 && at < size; ++i) length = (length << 8) | data[at++];
        length = std::min(length, size - at);
        const Payload p = split(std::string_view(reinterpret_cast<const char*>(data + at), length));
        at += length;

        switch (selector % 16) {
            case 0:  // a status line of the live subscription (undecodable ones are dropped)
                try {
                    client->push(D::decodeStatus(p.whole));
                } catch (const sm::DaemonProtocolError&) {
                }
                break;
            case 1: client->replies.push_back({std::string(p.whole), nullptr}); break;
            case 2: client->replies.push_back({{}, workerError(p)}); break;
            case 3: calls->runAt(p.variant); break;
            case 4: runMain(*main, *store, *client); break;
            case 5:
                switch (p.variant % 3) {
                    case 0: timer->advance(SyncStore::timelineFrameInterval); break;
                    case 1: timer->advance(SyncStore::lineDiffDebounceInterval); break;
                    default: timer->advance(std::chrono::milliseconds(p.argument)); break;
                }
                break;
            case 6:
                switch (p.variant % 5) {
                    case 0: store->start(); break;
                    case 1: store->stopLiveUpdates(); break;
                    case 2: store->reconnect(); break;
                    case 3: store->reconnectIfNeeded(); break;
                    default:
                        try {
                            store->applyRepoSnapshot(D::decodeRepoList(p.text));
                        } catch (const sm::DaemonProtocolError&) {
                        }
                        break;
                }
                break;
            case 7:
                switch (p.variant % 5) {
                    case 0: store->openTimeTravel(projectOf(*store, p)); break;
                    case 1: store->loadTimeline(projectOf(*store, p)); break;
                    case 2: store->loadNextMilestonePage(); break;
                    case 3: store->closeOverlay(); break;
                    default:
                        // The timeline panel of a project opens with its
                        // window already cached.
                        if (!store->repos->empty()) {
                            const std::string repoID = projectOf(*store, p);
                            store->overlay.set(SyncStore::Overlay::timeTravel(repoID));
                            store->timelineCache.store(sm::MilestoneWindow(repoID, "", {}, 0, std::nullopt));
                        }
                        break;
                }
                break;
            case 8:
                switch (p.variant % 4) {
                    case 0: store->scrubTimeline(pick(kFractions, p.argument)); break;
                    case 1: store->stepTimeline(pick(kSteps, p.argument)); break;
                    case 2: store->startTimelineMomentum(pick(kVelocities, p.argument)); break;
                    default: store->cancelTimelineMomentum(); break;
                }
                (void)store->timelineDisplayFraction();
                break;
            case 9:
                switch (p.variant % 6) {
                    case 0: store->openReviews(projectOf(*store, p)); break;
                    case 1: store->openSearch(projectOf(*store, p)); break;
                    case 2: store->openSettings(projectOf(*store, p)); break;
                    case 3: store->openTransferHistory(); break;
                    case 4: store->refreshEncryptionTiers(); break;
                    default:
                        store->submitReview(projectOf(*store, p), p.text,
                                            (p.variant & 8) != 0 ? sm::ReviewDecision::approve
                                                                 : sm::ReviewDecision::requestChanges);
                        break;
                }
                break;
            case 10:
                switch (p.variant % 3) {
                    case 0: store->searchGhosts(projectOf(*store, p), p.text); break;
                    case 1: store->search(projectOf(*store, p), p.text); break;
                    default: store->searchDrive(p.text); break;
                }
                break;
            case 11:
                switch (p.variant % 5) {
                    case 0: store->syncNow(projectOf(*store, p)); break;
                    case 1: store->syncAll(); break;
                    case 2: store->addRepo(p.text); break;
                    case 3: store->stopWatching(projectOf(*store, p)); break;
                    default: store->refreshRepos(); break;
                }
                break;
            case 12:
                switch (p.variant % 5) {
                    case 0: store->proposeRestore(intentOf(*store, p), p.text); break;
                    case 1:
                        store->beginRestore(intentOf(*store, p),
                                            (p.argument & 1) != 0 ? std::optional<std::string>(p.text) : std::nullopt);
                        break;
                    case 2: store->confirmRestore(); break;
                    case 3: store->cancelRestore(); break;
                    default: store->undoRestore(); break;
                }
                (void)store->restoreFeedback();
                break;
            case 13: {
                const std::string repoID = projectOf(*store, p);
                (void)store->pendingConflict(repoID);
                const std::optional<std::string> label =
                    (p.argument & 1) != 0 ? std::optional<std::string>(p.text) : std::nullopt;
                switch (p.variant % 3) {
                    case 0:
                        store->resolveConflict(repoID, sm::ConflictResolutionAction::keepMine("i", "v", "c"), label);
                        break;
                    case 1:
                        store->resolveConflict(repoID, sm::ConflictResolutionAction::takeTheirs("i", "v", "c"), label);
                        break;
                    default:
                        store->resolveConflict(repoID,
                                               sm::ConflictResolutionAction::restore("i", p.text, "earlier", "c"),
                                               label);
                        break;
                }
                break;
            }
            case 15:
                switch (p.variant % 8) {
                    case 0:
                    case 1:
                        // Opens (or opens again) the scrubber of a project.
                        scrubber.reset();
                        scrubber = std::make_unique<TimelineScrubberView>(
                            store, projectOf(*store, p), nullptr, orvel::orvel_menu_bar::MilestoneTimeFormat{"en_US", "UTC"});
                        scrubber->resize(360, 900);
                        scrubber->show();
                        break;
                    case 2: scrubber.reset(); break;
                    default:
                        if (scrubber) workScrubber(*scrubber, *store, p, eventTime);
                        break;
                }
                break;
            default: {
                // Several rounds of a worker call completing, then the main
                // tasks it and the rest left.
                for (std::uint8_t i = 0; i < p.variant % 16; ++i) {
                    calls->runAt(p.argument);
                    checkPublished(*store, *client);
                    for (int j = 0; j < 4 && runMain(*main, *store, *client); ++j) checkPublished(*store, *client);
                }
                break;
            }
        }
        checkPublished(*store, *client);
        if (scrubber && (storeChanged || selector % 16 == 15)) drawScrubber(*scrubber, *store);
        storeChanged = false;
    }
    // The scrubber's refreshes would keep the timer busy for ever.
    scrubber.reset();

    // Everything left runs to its end: calls (unanswered ones find the
    // worker unreachable), main tasks and the timer.
    bool drained = false;
    for (int round = 0; round < 2048 && !drained; ++round) {
        while (calls->runAt(0)) checkPublished(*store, *client);
        while (runMain(*main, *store, *client)) checkPublished(*store, *client);
        if (timer->pendingCount() > 0) timer->advance(SyncStore::lineDiffDebounceInterval);
        drained = calls->pendingCount() == 0 && main->tasks.empty() && timer->pendingCount() == 0;
    }
    if (drained) {
        check(!*store->timelineLoading);
        check(!*store->dropdownSearching);
        check(!*store->addingRepo);
        check(!store->removingRepo->has_value());
        check(!store->isRestoring());
        check(client->restoresInFlight == 0);
        check(!store->isStarting);
    }
    calls->store = nullptr;
    client->store = nullptr;
    store.reset();
    check(client->live() == 0);
    return 0;
}
