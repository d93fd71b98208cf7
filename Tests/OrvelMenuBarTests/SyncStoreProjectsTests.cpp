/*
 * Drives the project operations of SyncStore (lookup, sync, add, stop watching) against scripted
 * worker replies and checks the published state they leave behind. StoreFixture holds the store,
 * the scripted worker and the main and background queues. With the default fixture a test scripts
 * its replies first, starts an operation and then calls settle() to run it to its end. With
 * Calls::threads the worker call is held on another thread, so a test can look at the in-flight
 * state, release a reply and let runMain() apply it. The table-driven tests build a fresh fixture
 * per case, so no state passes from one case to the next.
 */
#include <gtest/gtest.h>

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/TaskHandle.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonErrorMessage.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "TestSupport/StoreFixture.hpp"

// Named, so that the helpers below stay apart from other suites built in the
// same unity batch.
namespace store_project_tests {
namespace {

using orvel::orvel_menu_bar::SyncStore;
using orvel::orvel_menu_bar::TaskHandle;
using orvel::test_support::StoreFixture;
namespace sm = orvel::sync_model;
using Overlay = SyncStore::Overlay;
using Tier = sm::RepoSettings::EncryptionTier;

// An empty name falls back to the identifier, so tests that compare only identifiers can leave it
// out. The path is derived too: "a" gives "/home/me/a".
sm::RepoStatus listedProject(const std::string& id, const std::string& name = {}) {
    sm::RepoStatus status;
    status.repoID = id;
    status.name = name.empty() ? id : name;
    status.localPath = "/home/me/" + id;
    return status;
}

// Keeps list order, so comparing the result checks the position of the projects as well as which
// ones are present.
std::vector<std::string> idsOf(const std::vector<sm::RepoStatus>& list) {
    std::vector<std::string> ids;
    for (const auto& r : list) ids.push_back(r.repoID);
    return ids;
}

// The projects pulled so far, in call order.
std::vector<std::string> pulledProjects(const StoreFixture& f) {
    std::vector<std::string> pulled;
    // Filters the call log by method name, so calls to other methods do not disturb the
    // comparison.
    for (const auto& call : f.scripted->calls("sync.pull")) {
        pulled.push_back(call.arguments["repoID"].get<std::string>());
    }
    return pulled;
}

// The tests ask only whether a window is still cached for a project, so everything but the
// identifier stays empty or zero.
sm::MilestoneWindow windowOf(const std::string& repoID) { return sm::MilestoneWindow(repoID, repoID, {}, 0, {}); }

// The exact bytes of the failure prefixes: the apostrophe is U+2019.
TEST(SyncStoreProjects, FailurePrefixesAreExactBytes) {
    // The string can go on directly with "t" because a hex escape takes in as many hex digits as
    // follow and "t" is not one. A letter from a to f in that place would become part of the
    // escape.
    EXPECT_EQ(SyncStore::addRepoFailurePrefix, "Couldn\xE2\x80\x99t add project: ");
    EXPECT_EQ(SyncStore::stopWatchingFailurePrefix, "Couldn\xE2\x80\x99t stop watching: ");
}

// A project is found by its exact identifier only.
TEST(SyncStoreProjects, RepoLookupIsExactAndFirst) {
    struct Case {
        const char* name;
        std::vector<sm::RepoStatus> listed;
        std::string id;
        std::optional<std::string> expectedName;
    };
    const std::vector<Case> cases{
        {"empty list", {}, "a", std::nullopt},
        {"letter case differs", {listedProject("Alpha", "A")}, "alpha", std::nullopt},
        {"exact identifier", {listedProject("a", "A"), listedProject("b", "B")}, "b", "B"},
        {"prefix is not a match", {listedProject("ab", "AB")}, "a", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        f.store->repos.set(c.listed);
        const auto found = f.store->repo(c.id);
        // Asserted, not expected: past this line a found project implies that expectedName has a
        // value, so the dereference below is valid.
        ASSERT_EQ(found.has_value(), c.expectedName.has_value());
        if (found) {
            EXPECT_EQ(found->name, *c.expectedName);
        }
    }
}

// Sync now and sync all: one pull per project, in list order, every project
// pulled even after a failure; a failure shows the described error alone, the
// last failure wins, and success leaves an earlier message alone.
TEST(SyncStoreProjects, SyncPullsEveryProjectAndKeepsTheLastFailure) {
    // Held as exception_ptr so that one table column can carry different exception types, with a
    // null pointer left over to mean success.
    const auto unreachable = std::make_exception_ptr(sm::DaemonError::daemonUnreachable());
    const auto refusedB = std::make_exception_ptr(sm::DaemonProtocolError::daemonError("pull of b refused"));
    const auto refusedC = std::make_exception_ptr(sm::DaemonProtocolError::daemonError("pull of c refused"));
    struct Case {
        const char* name;
        std::vector<std::string> listed;
        std::vector<std::exception_ptr> replies;  // per project in order; null: success
        std::optional<std::string> expectedError;
    };
    // In "first and third fail" the unreachable error is shown after a, the success of b leaves
    // it, and the refusal of c replaces it, which leaves "pull of c refused". The expected text of
    // "unreachable alone" comes from describe(), so the test does not depend on its wording.
    const std::vector<Case> cases{
        {"second of three fails", {"a", "b", "c"}, {nullptr, refusedB, nullptr}, "pull of b refused"},
        {"first and third fail", {"a", "b", "c"}, {unreachable, nullptr, refusedC}, "pull of c refused"},
        {"all succeed", {"a", "b"}, {nullptr, nullptr}, "earlier message"},
        {"unreachable alone", {"a"}, {unreachable}, sm::DaemonErrorMessage::describe(unreachable)},
        {"empty list", {}, {}, "earlier message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        std::vector<sm::RepoStatus> listed;
        for (const auto& id : c.listed) listed.push_back(listedProject(id));
        f.store->repos.set(listed);
        // Set before the run so that a success which wrongly cleared the message would show up in
        // the "all succeed" and "empty list" cases.
        f.store->lastError.set("earlier message");
        // Replies are queued in list order, one per expected pull, and must be in place before the
        // run starts.
        for (const auto& reply : c.replies) {
            if (reply) {
                f.scripted->scriptFailure("sync.pull", reply);
            } else {
                f.scripted->script("sync.pull", sm::RepoSyncState::live());
            }
        }
        bool done = false;
        f.store->syncAll([&] { done = true; });
        f.settle();
        // Completion is reported for the empty list too, where no pull takes place at all.
        EXPECT_TRUE(done);
        EXPECT_EQ(pulledProjects(f), c.listed);
        EXPECT_EQ(*f.store->lastError, c.expectedError);
        EXPECT_EQ(idsOf(*f.store->repos), c.listed) << "a pull does not touch the list";
    }
    // The same message rules for a single project: a failure replaces the earlier message with the
    // described error and no prefix, a success keeps it.
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "sync now fails" : "sync now succeeds");
        StoreFixture f;
        f.store->lastError.set("earlier message");
        if (fails) {
            f.scripted->scriptFailure("sync.pull", refusedB);
        } else {
            f.scripted->script("sync.pull", sm::RepoSyncState::syncing());
        }
        bool done = false;
        f.store->syncNow("b", [&] { done = true; });
        f.settle();
        EXPECT_TRUE(done);
        // Guards the index below, which would be out of range had no pull been made.
        ASSERT_EQ(f.scripted->callCount("sync.pull"), 1u);
        EXPECT_EQ(f.scripted->calls("sync.pull")[0].arguments["repoID"], "b");
        EXPECT_EQ(*f.store->lastError, fails ? "pull of b refused" : "earlier message");
    }
}

// The run pulls the projects listed when it started, whatever the list
// becomes meanwhile.
TEST(SyncStoreProjects, SyncAllKeepsTheListItStartedWith) {
    StoreFixture f;
    f.store->repos.set({listedProject("a"), listedProject("b"), listedProject("c")});
    for (int i = 0; i < 3; ++i) f.scripted->script("sync.pull", sm::RepoSyncState::live());
    f.store->syncAll();
    // One background step, followed by the main-queue work it causes, leaves the run under way
    // with projects still to pull. Replacing the list at this point is what tests the rule: a run
    // that read the list again would go on to x, or stop, and not pull b and c.
    ASSERT_TRUE(f.background->runNext());
    f.main->runAll();
    f.store->repos.set({listedProject("x")});
    f.settle();
    EXPECT_EQ(pulledProjects(f), (std::vector<std::string>{"a", "b", "c"}));
}

// An empty path changes nothing, announces nothing and calls nothing.
TEST(SyncStoreProjects, AddingTheEmptyPathDoesNothing) {
    StoreFixture f;
    f.store->lastError.set("earlier message");
    int announced = 0;
    // Subscribed after the message is set, so that the change made by the setup is not counted.
    const auto watch = f.store->objectWillChange.subscribe([&] { ++announced; });
    bool done = false;
    f.store->addRepo("", std::nullopt, [&] { done = true; });
    // Nothing has run the queues yet, so the completion must have been called before addRepo
    // returned.
    EXPECT_TRUE(done);
    EXPECT_EQ(announced, 0);
    EXPECT_EQ(f.main->pendingCount(), 0u);
    EXPECT_EQ(f.background->pendingCount(), 0u);
    EXPECT_TRUE(f.scripted->calls().empty());
    EXPECT_EQ(*f.store->lastError, "earlier message");
}

// Adding: the flag is up exactly while the call runs and an older message is
// cleared at the start; a listed project is replaced in place, a new one
// appended; a failure shows the prefixed error and leaves the list alone.
TEST(SyncStoreProjects, AddReplacesInPlaceAppendsOrShowsThePrefixedError) {
    // Each row sets either reply or error. The presence of reply decides below whether the held
    // call is released with a value or with a failure.
    struct Case {
        const char* name;
        std::optional<sm::RepoStatus> reply;
        std::exception_ptr error;
        std::vector<std::string> expectedNames;
        std::optional<std::string> expectedError;
    };
    const auto unreachable = std::make_exception_ptr(sm::DaemonError::daemonUnreachable());
    // The refusal row also fixes how a worker message is shown: "bad_request: not a folder" loses
    // its leading code, and the prefix is put before "not a folder".
    const std::vector<Case> cases{
        {"already listed", listedProject("b", "B again"), nullptr, {"A", "B again", "C"}, std::nullopt},
        {"new project", listedProject("d", "D"), nullptr, {"A", "B", "C", "D"}, std::nullopt},
        {"worker refusal",
         std::nullopt,
         std::make_exception_ptr(sm::DaemonProtocolError::daemonError("bad_request: not a folder")),
         {"A", "B", "C"},
         "Couldn\xE2\x80\x99t add project: not a folder"},
        {"unreachable",
         std::nullopt,
         unreachable,
         {"A", "B", "C"},
         "Couldn\xE2\x80\x99t add project: " + sm::DaemonErrorMessage::describe(unreachable)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f(StoreFixture::Calls::threads);
        f.store->applyRepoSnapshot({listedProject("a", "A"), listedProject("b", "B"), listedProject("c", "C")});
        // Drains the main queue before the recording below starts, so that work left by the
        // snapshot cannot mix with that of the add.
        f.main->runAll();
        f.store->lastError.set("earlier message");
        std::vector<bool> flags;
        // Records each published value in order. The {true, false} expected at the end has no
        // false in front, so subscribing must not deliver the current value by itself.
        const auto watch = f.store->addingRepo.subscribe([&](bool adding) { flags.push_back(adding); });
        bool done = false;

        f.store->addRepo("/home/me/project", std::nullopt, [&] { done = true; });
        // Read before the main queue runs again and before the call is released: the flag and the
        // cleared message must already be in place when addRepo returns.
        EXPECT_TRUE(*f.store->addingRepo);
        EXPECT_EQ(*f.store->lastError, std::nullopt);
        // The result is an optional index into the whole call log, not into the log of one method,
        // hence calls()[*call] without a name below.
        const auto call = f.scripted->heldCall("repo.add");
        ASSERT_TRUE(call);
        // The absent identifier is sent as an explicit null. JSON objects with and without the key
        // differ, so leaving it out would fail here.
        EXPECT_EQ(f.scripted->calls()[*call].arguments,
                  (nlohmann::json{{"path", "/home/me/project"}, {"repoID", nullptr}}));
        EXPECT_NE(f.scripted->calls()[*call].thread, std::this_thread::get_id()) << "never on the main thread";
        if (c.reply) {
            ASSERT_TRUE(f.scripted->release(*call, *c.reply));
        } else {
            ASSERT_TRUE(f.scripted->releaseFailure(*call, c.error));
        }
        // The reply is given off the main thread; its effects on the store are checked only after
        // the main queue has run.
        ASSERT_TRUE(f.runMain());

        EXPECT_TRUE(done);
        std::vector<std::string> names;
        // Names are compared, not identifiers: a replaced project keeps the identifier b, and only
        // "B again" in second place shows that the new entry took over the old position.
        for (const auto& r : *f.store->repos) names.push_back(r.name);
        EXPECT_EQ(names, c.expectedNames);
        // The aggregate has to follow the list, so it is compared with one worked out afresh from
        // the list as it now stands.
        EXPECT_EQ(*f.store->aggregate, sm::MenuBarReducer::aggregate(*f.store->repos));
        EXPECT_EQ(*f.store->lastError, c.expectedError);
        EXPECT_EQ(flags, (std::vector<bool>{true, false}));
    }
}

// Stopping: everything kept for the project the worker names in its reply is
// forgotten (even when it is not the one asked for), its settings panel is
// closed like the back action closes it, any other panel stays; a failure
// shows the prefixed error and changes nothing else. The identifier is
// published while the call runs and cleared after.
TEST(SyncStoreProjects, StopWatchingForgetsTheRepliedProjectAndClosesOnlyItsSettings) {
    struct Case {
        const char* name;
        std::string asked;
        std::optional<std::string> replied;  // absent: the call fails
        std::optional<Overlay> open;
        bool closes;
        std::vector<std::string> expectedIDs;
        std::optional<std::string> expectedError;
    };
    // In the first row a is asked for but the reply names b, so b leaves the list and a stays. In
    // the last row the settings of b stay open although b was asked for, because a refused removal
    // closes nothing.
    const std::vector<Case> cases{
        {"reply names another project", "a", "b", std::nullopt, false, {"a", "c"}, std::nullopt},
        {"its settings are open", "b", "b", Overlay::settings("b"), true, {"a", "c"}, std::nullopt},
        {"another project's settings are open", "b", "b", Overlay::settings("a"), false, {"a", "c"}, std::nullopt},
        {"another panel of it is open", "b", "b", Overlay::timeTravel("b"), false, {"a", "c"}, std::nullopt},
        {"settings of the asked, reply names another", "a", "b", Overlay::settings("a"), false, {"a", "c"},
         std::nullopt},
        {"worker refusal", "b", std::nullopt, Overlay::settings("b"), false, {"a", "b", "c"},
         "Couldn\xE2\x80\x99t stop watching: still syncing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f(StoreFixture::Calls::threads);
        f.store->repos.set({listedProject("a"), listedProject("b"), listedProject("c")});
        // The cache and the tiers start with an entry for all three projects, so the loop at the
        // end can show that just the replied one is gone.
        for (const auto& id : {"a", "b", "c"}) f.store->timelineCache.store(windowOf(id));
        f.store->encryptionTiers.set({{"a", Tier::plaintext}, {"b", Tier::ciphertext}, {"c", Tier::plaintext}});
        f.store->overlay.set(c.open);
        f.store->lastError.set("earlier message");
        // The test keeps its own handle to the task, so it can still ask whether it was cancelled
        // after the store has let go of it.
        const auto momentum = TaskHandle::make();
        f.store->timelineMomentumTask = momentum;
        std::vector<std::optional<std::string>> removing;
        const auto watch =
            f.store->removingRepo.subscribe([&](const std::optional<std::string>& id) { removing.push_back(id); });
        bool done = false;

        f.store->stopWatching(c.asked, [&] { done = true; });
        // While the call runs the published identifier is the one asked for, since the reply that
        // may name another project has not come yet.
        EXPECT_EQ(*f.store->removingRepo, c.asked);
        EXPECT_EQ(*f.store->lastError, std::nullopt);
        const auto call = f.scripted->heldCall("repo.remove");
        ASSERT_TRUE(call);
        EXPECT_EQ(f.scripted->calls()[*call].arguments["repoID"], c.asked);
        EXPECT_NE(f.scripted->calls()[*call].thread, std::this_thread::get_id()) << "never on the main thread";
        if (c.replied) {
            ASSERT_TRUE(f.scripted->release(*call, *c.replied));
        } else {
            ASSERT_TRUE(
                f.scripted->releaseError(*call, sm::DaemonProtocolError::daemonError("bad_request: still syncing")));
        }
        ASSERT_TRUE(f.runMain());

        EXPECT_TRUE(done);
        EXPECT_EQ(idsOf(*f.store->repos), c.expectedIDs);
        EXPECT_EQ(*f.store->lastError, c.expectedError);
        EXPECT_EQ(removing, (std::vector<std::optional<std::string>>{c.asked, std::nullopt}));
        EXPECT_EQ(*f.store->overlay, c.closes ? std::nullopt : c.open);
        // Closing the panel must both cancel the momentum task and drop the handle. When the panel
        // stays, the task must go on and still be held.
        EXPECT_EQ(momentum->isCancelled(), c.closes);
        EXPECT_EQ(f.store->timelineMomentumTask == nullptr, c.closes);
        for (const auto& id : {"a", "b", "c"}) {
            // An empty optional never equals a string, so after a refusal this is false for all
            // three projects and each must still have its window and tier.
            const bool forgotten = c.replied == std::string(id);
            EXPECT_EQ(f.store->timelineCache.window(id).has_value(), !forgotten) << id;
            EXPECT_EQ(f.store->encryptionTiers->contains(id), !forgotten) << id;
        }
    }
}

// A removal drops the line-diff work of the project the worker removed, not
// of the one asked for: its pending debounce wait or load is cancelled and its
// project cleared; the other project's keeps running.
TEST(SyncStoreProjects, StopWatchingDropsTheRemovedProjectsLineDiffWork) {
    struct Case {
        const char* name;
        std::string waiting;  // the project of the pending debounce wait
        std::string loading;  // the project of the pending load
        bool waitDropped;
        bool loadDropped;
    };
    const std::vector<Case> cases{
        {"wait for the removed, load for the asked", "a", "b", true, false},
        {"load for the removed, wait for the asked", "b", "a", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        f.store->repos.set({listedProject("a"), listedProject("b")});
        // Both handles are shared between the test and the store: the store's copy shows what it
        // still holds, the test's copy whether the task was cancelled.
        const auto wait = TaskHandle::make();
        const auto load = TaskHandle::make();
        f.store->lineDiffDebounceTask = wait;
        f.store->lineDiffDebounceRepoID = c.waiting;
        f.store->lineDiffLoadTask = load;
        f.store->lineDiffLoadRepoID = c.loading;
        // The worker answers a although b is asked for below. Code that matched on the requested
        // identifier would cancel the wrong task in both cases.
        f.scripted->script("repo.remove", std::string("a"));

        f.store->stopWatching("b");
        f.settle();

        ASSERT_EQ(idsOf(*f.store->repos), std::vector<std::string>{"b"});
        EXPECT_EQ(wait->isCancelled(), c.waitDropped);
        // Compares handle identity, so work that is kept must still be the very same task and not
        // a restarted one.
        EXPECT_EQ(f.store->lineDiffDebounceTask == wait, !c.waitDropped);
        EXPECT_EQ(f.store->lineDiffDebounceRepoID, c.waitDropped ? std::nullopt : std::optional(c.waiting));
        EXPECT_EQ(load->isCancelled(), c.loadDropped);
        EXPECT_EQ(f.store->lineDiffLoadTask == load, !c.loadDropped);
        EXPECT_EQ(f.store->lineDiffLoadRepoID, c.loadDropped ? std::nullopt : std::optional(c.loading));
    }
}

// Two adds and two removals in flight, answered in the opposite order: the
// first to finish clears the flag, and each reply is applied as it comes.
TEST(SyncStoreProjects, OverlappingAddsAndRemovalsApplyInReplyOrder) {
    // Calls must be held on threads here: two of them have to be in flight at once to be answered
    // in reverse order.
    StoreFixture f(StoreFixture::Calls::threads);
    f.store->repos.set({listedProject("x"), listedProject("y")});

    f.store->addRepo("/home/me/first");
    // Waits for the first add to be held before the second starts, so that this index surely
    // belongs to the first.
    const auto first = f.scripted->heldCall("repo.add");
    f.store->addRepo("/home/me/second");
    // The second call arrives on its own thread. Without this wait, entry [1] of the log might not
    // exist yet.
    ASSERT_TRUE(f.scripted->waitForCalls(2, "repo.add"));
    const auto second = f.scripted->calls("repo.add")[1].index;
    ASSERT_TRUE(first);
    ASSERT_TRUE(f.scripted->release(second, listedProject("second")));
    ASSERT_TRUE(f.runMain());
    // At this point the first add is still held, so a lowered flag does not mean that no add is in
    // flight.
    EXPECT_FALSE(*f.store->addingRepo) << "the first add to finish clears the flag";
    ASSERT_TRUE(f.scripted->release(*first, listedProject("first")));
    ASSERT_TRUE(f.runMain());
    EXPECT_FALSE(*f.store->addingRepo);
    // Appended by arrival of the reply, so "second" stands before "first" although it was
    // requested later.
    EXPECT_EQ(idsOf(*f.store->repos), (std::vector<std::string>{"x", "y", "second", "first"}));

    f.store->stopWatching("x");
    const auto removeX = f.scripted->heldCall("repo.remove");
    f.store->stopWatching("y");
    ASSERT_TRUE(f.scripted->waitForCalls(2, "repo.remove"));
    const auto removeY = f.scripted->calls("repo.remove")[1].index;
    ASSERT_TRUE(removeX);
    // There is one slot for the identifier being removed, so the later request replaces x while
    // the removal of x is still running.
    EXPECT_EQ(*f.store->removingRepo, "y");
    ASSERT_TRUE(f.scripted->release(removeY, std::string("y")));
    ASSERT_TRUE(f.runMain());
    // The reply for y empties the slot even though x is still in flight; x stays in the list until
    // its own reply is applied.
    EXPECT_EQ(*f.store->removingRepo, std::nullopt);
    EXPECT_EQ(idsOf(*f.store->repos), (std::vector<std::string>{"x", "second", "first"}));
    ASSERT_TRUE(f.scripted->release(*removeX, std::string("x")));
    ASSERT_TRUE(f.runMain());
    EXPECT_EQ(idsOf(*f.store->repos), (std::vector<std::string>{"second", "first"}));
}

}  // namespace
}  // namespace store_project_tests
