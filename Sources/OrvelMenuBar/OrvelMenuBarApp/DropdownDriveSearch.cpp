/*
 * Runs the dropdown's search as a chain of worker calls: drive paths, then the history of the
 * first few projects one at a time, then the content of the first project, and last a single
 * publish. A shared run object carries the collected hits and notices along the chain. Each search
 * takes a new generation number, and a step that finds itself outdated publishes nothing and only
 * calls the completion. A failed drive step leaves a notice; failed history and content steps just
 * add no hits.
 */
#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonErrorMessage.hpp"
#include "OrvelSyncModel/TextTrimming.hpp"

namespace orvel::orvel_menu_bar {

namespace {

using sync_model::CallOutcome;
using sync_model::DaemonClient;
using sync_model::DropdownSearchHit;

// One search of the dropdown field, carried from step to step on the main
// executor.
struct DropdownSearchRun {
    // The store's counter as it stood when this search began; a different value there means that a
    // newer search has taken over.
    std::int64_t generation = 0;
    std::string query;  // trimmed
    std::vector<DropdownSearchHit> hits;
    std::vector<std::string> notices;
    // Ids copied once the drive step ends, so a project list that changes during the history calls
    // cannot shift the index.
    std::vector<std::string> historyRepoIDs;
    std::size_t nextHistoryRepo = 0;
    SyncStore::Completion done;

    // Called for outdated runs too, so whoever waits for the completion hears of the end in both
    // cases.
    void finish() const {
        if (done) done();
    }
};
using Run = std::shared_ptr<DropdownSearchRun>;

bool isCurrent(const SyncStore& store, const DropdownSearchRun& run) {
    return store.dropdownGeneration == run.generation;
}

// Keeps the order of the found list and cuts it at the limit, so that one search with many hits
// cannot crowd out the others.
template <class Hit, class Make>
void appendFirst(std::vector<DropdownSearchHit>& hits, const std::vector<Hit>& found, Make make) {
    const auto count = std::min(found.size(), SyncStore::dropdownHitsPerSearch);
    for (std::size_t i = 0; i < count; ++i) hits.push_back(make(found[i]));
}

void publishSearch(SyncStore& store, const Run& run) {
    // An outdated run leaves the searching flag alone as well, because it now belongs to the newer
    // search.
    if (!isCurrent(store, *run)) return run->finish();
    store.dropdownHits.set(run->hits);
    std::optional<std::string> notice;
    // Joins the notices with spaces; without any, the value stays empty and clears an earlier
    // notice.
    for (const auto& text : run->notices) {
        notice = notice ? *notice + " " + text : text;
    }
    store.dropdownNotice.set(std::move(notice));
    store.dropdownSearching.set(false);
    run->finish();
}

// Reached from the history step in the same main-executor task, after its
// generation check.
void searchFirstProjectContent(SyncStore& store, Run run) {
    // Reads the live project list, not the copied ids, so this may be another project than the
    // first one whose history was searched.
    const auto& repos = *store.repos;
    if (repos.empty()) return publishSearch(store, run);
    const std::string repoID = repos.front().id();
    store.callWorker<std::vector<sync_model::OmniHit>>(
        [repoID, query = run->query](DaemonClient& client) { return client.search(repoID, query); },
        [run, repoID](SyncStore& store, CallOutcome<std::vector<sync_model::OmniHit>> outcome) {
            if (outcome.value) {
                appendFirst(run->hits, *outcome.value,
                            [&](const sync_model::OmniHit& hit) { return DropdownSearchHit::omni(repoID, hit); });
            }
            publishSearch(store, run);
        });
}

void searchNextProjectHistory(SyncStore& store, Run run) {
    if (!isCurrent(store, *run)) return run->finish();
    if (run->nextHistoryRepo >= run->historyRepoIDs.size()) return searchFirstProjectContent(store, std::move(run));
    // The index moves on before the call, so a failed project is not tried again. With two ids the
    // calls use 0 and 1; the next entry finds 2, the size, and goes on to the content step.
    const std::string repoID = run->historyRepoIDs[run->nextHistoryRepo++];
    store.callWorker<std::vector<sync_model::GhostHit>>(
        [repoID, query = run->query](DaemonClient& client) { return client.ghostFind(repoID, query); },
        [run, repoID](SyncStore& store, CallOutcome<std::vector<sync_model::GhostHit>> outcome) {
            if (outcome.value) {
                appendFirst(run->hits, *outcome.value,
                            [&](const sync_model::GhostHit& hit) { return DropdownSearchHit::ghost(repoID, hit); });
            }
            searchNextProjectHistory(store, run);
        });
}

// Rethrows the error to learn its type. An unsupported call gets the fixed notice; other errors,
// of whatever type, fall through to the prefixed description.
std::string driveNotice(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const sync_model::DaemonError& daemonError) {
        if (daemonError.errorCase() == sync_model::DaemonError::Case::unsupported) {
            return std::string(SyncStore::driveSearchUnavailableNotice);
        }
    } catch (...) {
    }
    return std::string(SyncStore::driveSearchFailedPrefix) + sync_model::DaemonErrorMessage::describe(error);
}

}  // namespace

void SyncStore::searchDrive(const std::string& query, Completion done) {
    dropdownQuery.set(query);
    // Raised before the check for an empty query, so clearing the field also retires a search
    // still under way.
    const std::int64_t generation = ++dropdownGeneration;
    // The walk of an older search stops before its next page.
    dropdownWalkStop.request_stop();
    // A stop request cannot be taken back, so the new walk needs a source of its own; the older
    // walk's token stays tied to the stopped one.
    dropdownWalkStop = std::stop_source();

    const std::string trimmed(sync_model::trimWhitespaceAndNewlines(query));
    if (trimmed.empty()) {
        dropdownHits.set({});
        dropdownNotice.set(std::nullopt);
        dropdownSearching.set(false);
        if (done) done();
        return;
    }
    // The earlier hits are not cleared here: they stay until this search publishes its own.
    dropdownSearching.set(true);

    auto run = std::make_shared<DropdownSearchRun>();
    run->generation = generation;
    run->query = trimmed;
    run->done = std::move(done);
    // The token is taken now, on the caller's side, which ties the walk to this search's stop
    // source even after a later search replaces the member.
    callWorker<std::vector<std::string>>(
        [trimmed, stop = dropdownWalkStop.get_token()](DaemonClient& client) {
            return sync_model::DrivePathWalker::search(
                trimmed,
                [&client](const std::string& container, const std::optional<std::string>& page) {
                    return client.enumerateContent(container, page);
                },
                stop);
        },
        [run](SyncStore& store, CallOutcome<std::vector<std::string>> outcome) {
            if (!isCurrent(store, *run)) return run->finish();
            if (outcome.value) {
                for (const auto& path : *outcome.value) run->hits.push_back(DropdownSearchHit::drivePath(path));
            } else {
                // A failed walk does not end the search: the history and content steps still run,
                // and the notice is published beside their hits.
                run->notices.push_back(driveNotice(outcome.error));
            }
            const auto& repos = *store.repos;
            const auto count = std::min(repos.size(), dropdownHistoryProjects);
            for (std::size_t i = 0; i < count; ++i) run->historyRepoIDs.push_back(repos[i].id());
            searchNextProjectHistory(store, run);
        });
}

}  // namespace orvel::orvel_menu_bar
