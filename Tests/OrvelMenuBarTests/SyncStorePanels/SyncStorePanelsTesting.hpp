/*
 * Builds the values that panel tests both script as worker answers and expect in the store, so the
 * two sides compare equal. The functions are inline because several source files include this
 * header.
 */
#pragma once

// What the store's panel tests share: projects, settings and reviews as the
// worker answers them, and the failures it answers with.

#include <exception>
#include <string>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonErrorMessage.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "TestSupport/StoreFixture.hpp"

namespace panels_suite {

using orvel::orvel_menu_bar::SyncStore;
using orvel::test_support::StoreFixture;
using ScriptedClient = orvel::test_support::ScriptedDaemonClient;
namespace sm = orvel::sync_model;
using Render = sm::DesktopSurfaceReducer;
using Tier = sm::RepoSettings::EncryptionTier;

// The path follows from the id: project("a") lies at "/home/ada/a".
inline sm::RepoStatus project(const std::string& id, sm::RepoSyncState state = sm::RepoSyncState::live()) {
    return sm::RepoStatus{id, "Project " + id, "/home/ada/" + id, state, std::nullopt, false, false};
}

inline sm::RepoSettings settingsWith(Tier tier) { return sm::RepoSettings{true, tier, {"."}}; }

inline sm::ReviewSummary review(const std::string& id, const std::string& state = "in_review") {
    return sm::ReviewSummary{id, "run-" + id, "Review " + id, state, false};
}

// The client's own refusal of a call, while unknownMethod below is the worker's; they are
// different exception types.
inline std::exception_ptr unsupported() { return std::make_exception_ptr(sm::DaemonError::unsupported()); }
inline std::exception_ptr unknownMethod() {
    return std::make_exception_ptr(sm::DaemonProtocolError::daemonError("unknown_method: review.list"));
}
// A failure that does not mean a missing call, so its description should reach the user.
inline std::exception_ptr workerFault() { return std::make_exception_ptr(sm::DaemonProtocolError::daemonError("disk full")); }

// Expected messages are built with this, so tests do not fix the wording of the description
// itself.
inline std::string described(const std::exception_ptr& error) { return sm::DaemonErrorMessage::describe(error); }

}  // namespace panels_suite
