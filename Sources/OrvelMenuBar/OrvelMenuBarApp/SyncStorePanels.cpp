/*
 * Opens the store's panels, runs the worker calls behind them, and keeps the project list's
 * encryption tiers up to date. An opener puts the panel's fields back to a blank or pending state,
 * sets the overlay, and may start a worker call whose reply is checked against the open panel
 * before it fills anything. Replies for reviews, search and broker status pass through
 * DesktopSurfaceReducer, and the apply methods copy its verdict into the list and notice fields.
 * Tier refreshes run as single passes over the listed projects, one worker call at a time, with
 * later requests folded into one following pass.
 */
#include <algorithm>
#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/StoreCompletion.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelSyncModel/ActivityHistory.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonErrorMessage.hpp"

namespace orvel::orvel_menu_bar {

using sync_model::ActivityHistoryEntry;
using sync_model::BrokerStatus;
using sync_model::CallOutcome;
using sync_model::DaemonClient;
using sync_model::DaemonErrorMessage;
using sync_model::DesktopSurfaceReducer;
using sync_model::GhostHit;
using sync_model::OmniHit;
using sync_model::RepoSettings;
using sync_model::RepoStatus;
using sync_model::ReviewDecision;
using sync_model::ReviewSummary;

namespace {

// Turns a worker reply into the variant the reducers take: the value if there is one, otherwise
// the exception pointer. The reply is taken by value so that its payload can be moved out instead
// of copied.
template <class R>
DesktopSurfaceReducer::Outcome<R> panelOutcome(CallOutcome<R> outcome) {
    if (outcome.value) return std::move(*outcome.value);
    return outcome.error;
}

// Runs a call that must not escape as an exception (the settings panel's two
// calls share one background task).
template <class R, class Call>
DesktopSurfaceReducer::Outcome<R> captured(Call&& call) {
    // Catches everything, whatever its type, and returns it as the error side of the outcome.
    // Without this a failed settings call would leave the shared task before the broker was asked.
    try {
        return call();
    } catch (...) {
        return std::current_exception();
    }
}

// Tells whether the error means that the running worker is too old to know the request. An
// exception pointer can only be inspected by throwing it again; anything not derived from
// std::exception counts as an ordinary failure.
bool workerLacksRequest(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return sync_model::ActivityHistory::isOlderDaemon(e);
    } catch (...) {
        return false;
    }
}

using store_completion::finish;

// The settings panel's two answers, settings first.
struct SettingsPanelLoad {
    // Each answer carries its own value or error, so one can fail while the other is still shown.
    DesktopSurfaceReducer::Outcome<RepoSettings> settings;
    DesktopSurfaceReducer::Outcome<BrokerStatus> broker;
};

// Compares the whole overlay, project included: a reviews panel open for project A does not match
// a reply meant for project B, and a closed overlay matches nothing.
bool showsPanel(const std::optional<SyncStore::Overlay>& overlay, const SyncStore::Overlay& panel) {
    return overlay.has_value() && *overlay == panel;
}

}  // namespace

// --- Openers ---

void SyncStore::openResolveConflicts(const std::string& repoID) { overlay.set(Overlay::resolveConflicts(repoID)); }

void SyncStore::openRecover(const std::string& repoID) { overlay.set(Overlay::recover(repoID)); }

void SyncStore::openAddThisMac(const std::string& repoID) { overlay.set(Overlay::addThisMac(repoID)); }

void SyncStore::openRecoverDriveKey(const std::string& path) { overlay.set(Overlay::recoverDriveKey(path)); }

// The drive's path comes from the project's listing, so an identifier that is not listed opens
// nothing and leaves the current overlay as it is.
void SyncStore::openEncryptDriveForRepo(const std::string& repoID) {
    const auto repo = this->repo(repoID);
    if (!repo) return;
    overlay.set(Overlay::encryptDrive(repo->localPath, repoID));
}

// For a path with no project attached: the panel gets no project identifier, and the list is not
// consulted.
void SyncStore::openEncryptDriveAtPath(const std::string& path) {
    overlay.set(Overlay::encryptDrive(path, std::nullopt));
}

void SyncStore::openReviews(const std::string& repoID, Completion loaded) {
    // The old list, notice and render state are reset before the overlay changes, so the panel
    // never opens on another project's reviews.
    reviewList.set({});
    capabilityNotice.set(std::nullopt);
    reviewsRender.set(DesktopSurfaceReducer::ReviewsRender::pending());
    overlay.set(Overlay::reviews(repoID));
    callWorker<std::vector<ReviewSummary>>(
        [repoID](DaemonClient& worker) { return worker.reviews(repoID); },
        [repoID, loaded = std::move(loaded)](SyncStore& store, CallOutcome<std::vector<ReviewSummary>> outcome) {
            // A reply for a panel the user has left (or opened for another
            // project) must not fill the panel now showing.
            if (showsPanel(*store.overlay, Overlay::reviews(repoID))) store.applyReviews(panelOutcome(std::move(outcome)));
            finish(loaded);
        });
}

// Starts no worker call: the panel opens on its prompt, and the first non-empty query passed to
// search() does the asking. Clearing the query also makes a reply still on its way for an earlier
// query fail the comparison in search().
void SyncStore::openSearch(const std::string& repoID) {
    searchHits.set({});
    searchQuery.set({});
    capabilityNotice.set(std::nullopt);
    searchRender.set(DesktopSurfaceReducer::SearchRender::prompt());
    overlay.set(Overlay::search(repoID));
}

// Loads settings and broker status in one background task and reports once, when both answers are
// in. The two are then applied separately, so a settings error still lets the broker part fill in.
void SyncStore::openSettings(const std::string& repoID, Completion loaded) {
    repoSettings.set(std::nullopt);
    brokerStatus.set(std::nullopt);
    brokerRender.set(DesktopSurfaceReducer::BrokerRender::pending());
    capabilityNotice.set(std::nullopt);
    overlay.set(Overlay::settings(repoID));
    callWorker<SettingsPanelLoad>(
        [repoID](DaemonClient& worker) {
            // One after the other, never together; the broker is asked
            // whatever the settings gave.
            auto settings = captured<RepoSettings>([&] { return worker.settings(repoID); });
            auto broker = captured<BrokerStatus>([&] { return worker.brokerStatus(repoID); });
            return SettingsPanelLoad{std::move(settings), std::move(broker)};
        },
        [repoID, loaded = std::move(loaded)](SyncStore& store, CallOutcome<SettingsPanelLoad> outcome) {
            // A failed settings or broker query arrives inside the value, so this branch is taken
            // only when the task as a whole gave no result. The panel's fields are left alone and
            // the caller is still told.
            if (!outcome.value) {
                finish(loaded);
                return;
            }
            const SettingsPanelLoad& load = *outcome.value;
            const auto* settings = std::get_if<RepoSettings>(&load.settings);
            // The tier is news for the project list whatever panel is open.
            if (settings != nullptr) {
                // Changes this project's entry only; the other tiers stay as the last pass left
                // them.
                store.encryptionTiers.modify([&](auto& tiers) { tiers[repoID] = settings->encryptionTier; });
            }
            if (showsPanel(*store.overlay, Overlay::settings(repoID))) {
                if (settings != nullptr) {
                    store.repoSettings.set(*settings);
                    store.capabilityNotice.set(std::nullopt);
                } else {
                    store.repoSettings.set(std::nullopt);
                    store.capabilityNotice.set("Settings unavailable: " +
                                               DaemonErrorMessage::describe(std::get<std::exception_ptr>(load.settings)));
                }
                // Runs after the notice is set and does not touch it, so a settings error stays
                // readable whatever the broker answered.
                store.applyBrokerStatus(load.broker);
            }
            finish(loaded);
        });
}

// Shows the panel at once, then marks the history as loading and asks for it in a separate main
// step. The history belongs to no single project, so the reply is stored without checking which
// panel is open.
void SyncStore::openTransferHistory(Completion loaded) {
    overlay.set(Overlay::transferHistory());
    onMain([loaded = std::move(loaded)](SyncStore& store) mutable {
        store.historyLoad.set(HistoryLoadState::loading());
        store.callWorker<std::vector<ActivityHistoryEntry>>(
            [](DaemonClient& worker) { return worker.activityHistory(historyLimit); },
            [loaded = std::move(loaded)](SyncStore& store, CallOutcome<std::vector<ActivityHistoryEntry>> outcome) {
                if (outcome.value) {
                    store.historyLoad.set(HistoryLoadState::loaded(std::move(*outcome.value)));
                } else if (workerLacksRequest(outcome.error)) {
                    // An older worker gets a state of its own, apart from failed, which carries an
                    // error text.
                    store.historyLoad.set(HistoryLoadState::olderDaemon());
                } else {
                    store.historyLoad.set(HistoryLoadState::failed(DaemonErrorMessage::describe(outcome.error)));
                }
                finish(loaded);
            });
    });
}

// Stops a coasting timeline before the overlay goes, since its frames would otherwise keep
// advancing the window behind a closed panel. With no timeline loaded the first call changes
// nothing more than the task handle.
void SyncStore::closeOverlay() {
    cancelTimelineMomentum();
    overlay.set(std::nullopt);
}

// --- Panel operations ---

void SyncStore::searchGhosts(const std::string& repoID, const std::string& query, Completion done) {
    // Hits listed for another project go as the search for this one starts.
    if (*ghostRepoID != repoID) ghostHits.set({});
    // Project and query together identify the newest search. They are set before the empty check,
    // so clearing the field also retires a running call: after "ab" is cleared the stored query is
    // "", and the late reply for "ab" no longer matches.
    ghostRepoID.set(repoID);
    ghostQuery.set(query);
    capabilityNotice.set(std::nullopt);
    if (query.empty()) {
        ghostHits.set({});
        finish(done);
        return;
    }
    callWorker<std::vector<GhostHit>>(
        [repoID, query](DaemonClient& worker) { return worker.ghostFind(repoID, query); },
        [repoID, query, done = std::move(done)](SyncStore& store, CallOutcome<std::vector<GhostHit>> outcome) {
            // A newer query was typed meanwhile, or a search made for another
            // project: its own reply decides.
            if (*store.ghostQuery != query || *store.ghostRepoID != repoID) {
                finish(done);
                return;
            }
            if (outcome.value) {
                store.ghostHits.set(std::move(*outcome.value));
            } else {
                // Hits of the previous query must not stand under the new one, so a failure
                // empties the list as well as reporting the error.
                store.ghostHits.set({});
                store.lastError.set(DaemonErrorMessage::describe(outcome.error));
            }
            finish(done);
        });
}

// An empty query returns to the prompt without asking the worker. For any other query the earlier
// hits and render state stay up until the reply replaces them.
void SyncStore::search(const std::string& repoID, const std::string& query, Completion done) {
    searchQuery.set(query);
    capabilityNotice.set(std::nullopt);
    if (query.empty()) {
        searchHits.set({});
        searchRender.set(DesktopSurfaceReducer::SearchRender::prompt());
        finish(done);
        return;
    }
    callWorker<std::vector<OmniHit>>(
        [repoID, query](DaemonClient& worker) { return worker.search(repoID, query); },
        [repoID, query, done = std::move(done)](SyncStore& store, CallOutcome<std::vector<OmniHit>> outcome) {
            // Only the reply to the query the field shows, and never into
            // another project's search panel. A closed panel still gets it:
            // its fields stay until the next opener resets them.
            const auto& open = *store.overlay;
            const auto* searchPanel = open ? open->as<Overlay::Search>() : nullptr;
            // True only for a search panel of a different project. With project B's search open, a
            // reply for project A is dropped; with no panel or a panel of another kind the pointer
            // is null and the reply is applied.
            const bool otherProjectsPanel = searchPanel != nullptr && searchPanel->repoID != repoID;
            if (*store.searchQuery == query && !otherProjectsPanel) {
                store.applySearch(query, panelOutcome(std::move(outcome)));
            }
            finish(done);
        });
}

// Sends the decision and, on success, swaps the worker's updated summary into the list already
// held, with no new listing. A failure leaves the list untouched and only sets the error.
void SyncStore::submitReview(const std::string& repoID, const std::string& reviewID, ReviewDecision decision,
                             Completion done) {
    callWorker<ReviewSummary>(
        [repoID, reviewID, decision](DaemonClient& worker) {
            return worker.submitReview(repoID, reviewID, decision, std::nullopt);
        },
        [done = std::move(done)](SyncStore& store, CallOutcome<ReviewSummary> outcome) {
            if (!outcome.value) {
                store.lastError.set("Review action failed: " + DaemonErrorMessage::describe(outcome.error));
                finish(done);
                return;
            }
            const ReviewSummary& updated = *outcome.value;
            // Edited as a copy and set once, so the field changes in a single step. If no entry
            // has the returned identifier, the list is set back with the same contents.
            std::vector<ReviewSummary> list = *store.reviewList;
            for (auto& review : list) {
                if (review.reviewId == updated.reviewId) review = updated;
            }
            store.reviewList.set(list);
            // The render state holds its own copy of the reviews and has to follow the list. Any
            // other render, such as a fallback text, is kept instead of being replaced by a list.
            if (std::holds_alternative<DesktopSurfaceReducer::ReviewsRender::List>(store.reviewsRender->value)) {
                store.reviewsRender.set(DesktopSurfaceReducer::ReviewsRender::list(*store.reviewList));
            }
            finish(done);
        });
}

// Stores the reducer's verdict, then derives the list and the notice from it. Every branch sets
// both fields, so neither can keep a value from an earlier reply.
void SyncStore::applyReviews(const DesktopSurfaceReducer::Outcome<std::vector<ReviewSummary>>& result) {
    using Render = DesktopSurfaceReducer::ReviewsRender;
    reviewsRender.set(DesktopSurfaceReducer::reviews(result));
    // Refers into the stored render state, so reviewsRender must not be set again while the
    // branches below read it.
    const Render::Value& render = reviewsRender->value;
    if (const auto* list = std::get_if<Render::List>(&render)) {
        reviewList.set(list->reviews);
        capabilityNotice.set(std::nullopt);
    } else if (const auto* fallback = std::get_if<Render::WebFallback>(&render)) {
        reviewList.set({});
        capabilityNotice.set(fallback->text);
    } else if (const auto* unavailable = std::get_if<Render::Unavailable>(&render)) {
        reviewList.set({});
        capabilityNotice.set(unavailable->text);
    } else {
        reviewList.set({});
        capabilityNotice.set(std::nullopt);
    }
}

// Works as applyReviews does, but the reducer is also given the query, since its verdict may
// depend on what was asked.
void SyncStore::applySearch(const std::string& query,
                            const DesktopSurfaceReducer::Outcome<std::vector<OmniHit>>& result) {
    using Render = DesktopSurfaceReducer::SearchRender;
    searchRender.set(DesktopSurfaceReducer::search(query, result));
    const Render::Value& render = searchRender->value;
    if (const auto* hits = std::get_if<Render::Hits>(&render)) {
        searchHits.set(hits->hits);
        capabilityNotice.set(std::nullopt);
    } else if (const auto* fallback = std::get_if<Render::WebFallback>(&render)) {
        searchHits.set({});
        capabilityNotice.set(fallback->text);
    } else if (const auto* unavailable = std::get_if<Render::Unavailable>(&render)) {
        searchHits.set({});
        capabilityNotice.set(unavailable->text);
    } else {
        // The remaining renders carry neither hits nor a text, so both fields are emptied.
        searchHits.set({});
        capabilityNotice.set(std::nullopt);
    }
}

// Keeps brokerStatus filled only while the render state is a status. It leaves capabilityNotice
// alone because openSettings may just have put the settings error there.
void SyncStore::applyBrokerStatus(const DesktopSurfaceReducer::Outcome<BrokerStatus>& result) {
    using Render = DesktopSurfaceReducer::BrokerRender;
    brokerRender.set(DesktopSurfaceReducer::broker(result));
    if (const auto* status = std::get_if<Render::Status>(&brokerRender->value)) {
        brokerStatus.set(status->status);
    } else {
        brokerStatus.set(std::nullopt);
    }
}

// --- Encryption tiers ---

RepoSettings::EncryptionTier SyncStore::encryptionTier(const std::string& repoID) const {
    // A project without an entry reads as plaintext, so callers need no case for tiers not yet
    // fetched.
    const auto found = encryptionTiers->find(repoID);
    return found == encryptionTiers->end() ? RepoSettings::EncryptionTier::plaintext : found->second;
}

// One pass over the projects listed when it began.
struct SyncStore::TierPass {
    // Identifiers copied at the start; the list may change between two replies without shifting
    // the index.
    std::vector<std::string> repoIDs;
    std::size_t next = 0;
    // Collected aside and published only at the end, so readers see the old map until the pass is
    // complete.
    std::map<std::string, RepoSettings::EncryptionTier> tiers;
};

void SyncStore::refreshEncryptionTiers(Completion done) {
    // Every snapshot asks for a pass, and status lines during a transfer come
    // faster than a pass over many projects ends: passes started for each
    // would pile up without bound. The one pass after the running one reads
    // the list as it is then, which answers every request made meanwhile.
    if (tierRefreshes_.running) {
        tierRefreshes_.again = true;
        // Waits for the pass after this one, because the running pass may have copied the list
        // before this request came. If B and C ask while A's pass runs, one further pass answers
        // both.
        if (done) tierRefreshes_.waitingForNext.push_back(std::move(done));
        return;
    }
    tierRefreshes_.running = true;
    // Must be stored before the pass starts: with no projects listed, the pass finishes inside the
    // call below and answers whoever is waiting then.
    if (done) tierRefreshes_.waitingForCurrent.push_back(std::move(done));
    startTierPass();
}

// Expects `running` to be set already by the caller. The list is read here, at the start of each
// pass, which is why a follow-up pass covers projects added meanwhile.
void SyncStore::startTierPass() {
    auto pass = std::make_shared<TierPass>();
    pass->repoIDs.reserve(repos->size());
    for (const auto& repo : *repos) pass->repoIDs.push_back(repo.repoID);
    continueTierPass(pass);
}

// Queries one project and lets the reply call this method again for the next, so a pass never has
// two worker calls open. With two projects `next` goes 0, 1, 2, and at 2 the pass is finished.
void SyncStore::continueTierPass(const std::shared_ptr<TierPass>& pass) {
    if (pass->next == pass->repoIDs.size()) {
        finishTierPass(pass);
        return;
    }
    callWorker<RepoSettings>(
        [repoID = pass->repoIDs[pass->next]](DaemonClient& worker) { return worker.settings(repoID); },
        [pass](SyncStore& store, CallOutcome<RepoSettings> outcome) {
            const std::string& repoID = pass->repoIDs[pass->next];
            // A failed query keeps what was known of the project.
            pass->tiers[repoID] = outcome.value ? outcome.value->encryptionTier : store.encryptionTier(repoID);
            ++pass->next;
            store.continueTierPass(pass);
        });
}

void SyncStore::finishTierPass(const std::shared_ptr<TierPass>& pass) {
    // One assignment, so projects no longer listed drop out.
    encryptionTiers.set(std::move(pass->tiers));
    // Taken out first, because a follow-up pass reuses the same member for its own waiters.
    std::vector<Completion> answered = std::move(tierRefreshes_.waitingForCurrent);
    tierRefreshes_.waitingForCurrent.clear();
    if (tierRefreshes_.again) {
        // `running` stays true across the handover, so a request arriving now queues instead of
        // starting a second pass beside this one.
        tierRefreshes_.again = false;
        tierRefreshes_.waitingForCurrent = std::move(tierRefreshes_.waitingForNext);
        tierRefreshes_.waitingForNext.clear();
        startTierPass();
    } else {
        tierRefreshes_.running = false;
    }
    // Called last, when the flags and queues are settled, so a completion may itself ask for
    // another refresh.
    for (const auto& done : answered) done();
}

// Lists the projects, applies the snapshot and then refreshes the tiers; `done` is handed on and
// runs only when a tier pass has answered it. If the listing fails, the store reconnects first and
// refreshes the tiers afterwards.
void SyncStore::refreshRepos(Completion done, std::function<void(std::exception_ptr)> listFailed) {
    callWorker<std::vector<RepoStatus>>(
        [](DaemonClient& worker) { return worker.listRepos(); },
        [done = std::move(done), listFailed = std::move(listFailed)](
            SyncStore& store, CallOutcome<std::vector<RepoStatus>> outcome) mutable {
            if (outcome.value) {
                // Applied before the refresh, so that a pass started by the next line copies the
                // new list.
                store.applyRepoSnapshot(*outcome.value);
                store.refreshEncryptionTiers(std::move(done));
                return;
            }
            // The listing's error is only told: reconnecting shows its own.
            if (listFailed) listFailed(outcome.error);
            // The store is held weakly across the reconnect; if it is gone by then, the refresh is
            // skipped and `done` is not called.
            store.reconnect([weak = store.weak_from_this(), done = std::move(done)]() mutable {
                if (const auto self = weak.lock()) self->refreshEncryptionTiers(std::move(done));
            });
        });
}

}  // namespace orvel::orvel_menu_bar
