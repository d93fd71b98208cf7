#pragma once

// What the tests of the store's lifecycle share: projects as the worker
// lists them, three known projects that differ in everything an offline
// copy keeps or drops, and a store started live over a scripted worker.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/TaskHandle.hpp"
#include "TestSupport/StoreFixture.hpp"

namespace sync_store_lifecycle_suite {

using orvel::orvel_menu_bar::StoreRuntime;
using orvel::orvel_menu_bar::SyncStore;
using orvel::orvel_menu_bar::TaskHandle;
using orvel::test_support::StoreFixture;
namespace sm = orvel::sync_model;
using namespace std::chrono_literals;

inline sm::RepoStatus lifecycleRepo(std::string id, sm::RepoSyncState state = sm::RepoSyncState::live()) {
    sm::RepoStatus repo;
    repo.repoID = id;
    repo.name = "Project " + id;
    repo.localPath = "/home/u/" + id;
    repo.state = std::move(state);
    return repo;
}

// Three projects that differ in everything an offline copy keeps or drops.
inline std::vector<sm::RepoStatus> threeKnownProjects() {
    auto syncing = lifecycleRepo("a", sm::RepoSyncState::syncing());
    syncing.activity = sm::SyncActivity{sm::SyncDirection::up, sm::SyncActivity::Phase::pushing, 4, 1, {}, {}};
    syncing.pathRestore = true;
    auto behind = lifecycleRepo("b", sm::RepoSyncState::behind(2, "laptop"));
    behind.lineDiff = true;
    auto conflict = lifecycleRepo("c", sm::RepoSyncState::conflict(1));
    conflict.pathRestore = true;
    conflict.lineDiff = true;
    return {syncing, behind, conflict};
}

inline std::vector<std::string> repoIDs(const std::vector<sm::RepoStatus>& repos) {
    std::vector<std::string> ids;
    for (const auto& repo : repos) ids.push_back(repo.repoID);
    return ids;
}

// Starts the fixture's store live over `repos` (replies scripted ahead).
inline void startLive(StoreFixture& f, const std::vector<sm::RepoStatus>& repos) {
    f.scripted->script("sync.status", repos);
    f.store->start();
    f.settle();
    ASSERT_NE(f.store->token, nullptr);
}

}  // namespace sync_store_lifecycle_suite
