#include <gtest/gtest.h>

#include <exception>
#include <functional>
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
namespace store_restore_tests {
namespace {

using orvel::orvel_menu_bar::SyncStore;
using orvel::orvel_menu_bar::TaskHandle;
using orvel::test_support::StoreFixture;
namespace sm = orvel::sync_model;
using Overlay = SyncStore::Overlay;
using sm::RestoreSelection;

sm::RestoreIntent restoreIntentFor(RestoreSelection selection) {
    return sm::RestoreIntent{
        .repoID = "repo-1",
        .targetSnapshotID = "snap-9",
        .targetLabel = "Tuesday 10:00",
        .presentCheckpointName = "before-restore @ 2026-12-18T09:00:00Z",
        .selection = std::move(selection),
        .willRemove = false,
        .confirmationName = std::nullopt,
    };
}

sm::RestoreResult restoreResultWith(std::optional<std::string> checkpointLabel) {
    sm::RestoreResult result;
    result.restored = "snap-9-applied";
    result.checkpoint = "ckpt-1";
    result.checkpointLabel = std::move(checkpointLabel);
    return result;
}

// Counts the announcements of `restorePhase` while alive.
struct RestorePhaseWrites {
    explicit RestorePhaseWrites(const SyncStore& store)
        : connection(store.restorePhase.subscribe([this](const sm::RestorePhase&) { ++count; })) {}
    int count = 0;
    sm::ChangeConnection connection;
};

// The worker is asked once, with the intent's project, milestone and
// checkpoint name, and the selection's paths: a folder gets one trailing
// slash (never two), a whole project sends none.
TEST(SyncStoreRestore, SendsTheSelectionsPathsAndTheIntentsCheckpointName) {
    struct Case {
        const char* name;
        RestoreSelection selection;
        nlohmann::json expectedPaths;
    };
    const std::vector<Case> cases{
        {"folder without slash", RestoreSelection::folder("src"), {"src/"}},
        {"folder with slash", RestoreSelection::folder("src/"), {"src/"}},
        {"nested folder", RestoreSelection::folder("docs/guide"), {"docs/guide/"}},
        {"file", RestoreSelection::file("docs/a.txt"), {"docs/a.txt"}},
        {"deleted file", RestoreSelection::deletedFile("old.txt"), {"old.txt"}},
        {"whole project", RestoreSelection::project(), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        f.scripted->script("restore.to", restoreResultWith("saved"));
        f.store->proposeRestore(restoreIntentFor(c.selection), "Tuesday 10:00");
        f.store->confirmRestore();
        EXPECT_TRUE(f.store->isRestoring());
        f.settle();
        const auto calls = f.scripted->calls("restore.to");
        ASSERT_EQ(calls.size(), 1u);
        const nlohmann::json expected{{"repoID", "repo-1"},
                                      {"commit", "snap-9"},
                                      {"label", "before-restore @ 2026-12-18T09:00:00Z"},
                                      {"paths", c.expectedPaths}};
        EXPECT_EQ(calls[0].arguments, expected);
        EXPECT_FALSE(f.store->isRestoring());
    }
}

// Confirming, undoing or beginning nothing new where the state machine asks
// for no restore: the phase is published unchanged and nothing is called or
// queued. Propose and cancel never call the worker.
TEST(SyncStoreRestore, EventsWithoutAnEffectPublishThePhaseAndCallNothing) {
    sm::RestoreSuccess success;
    success.repoID = "repo-1";
    success.restored = "snap-9";
    success.timeLabel = "Tuesday 10:00";  // no checkpoint: nothing to undo
    const auto intent = restoreIntentFor(RestoreSelection::project());
    struct Case {
        const char* name;
        sm::RestorePhase before;
        std::function<void(SyncStore&)> act;
        sm::RestorePhase after;
    };
    const std::vector<Case> cases{
        {"confirm while idle", sm::RestorePhase::idle(), [](SyncStore& s) { s.confirmRestore(); },
         sm::RestorePhase::idle()},
        {"confirm after a success", sm::RestorePhase::succeeded(success), [](SyncStore& s) { s.confirmRestore(); },
         sm::RestorePhase::succeeded(success)},
        {"confirm after a failure", sm::RestorePhase::failed("The restore failed."),
         [](SyncStore& s) { s.confirmRestore(); }, sm::RestorePhase::failed("The restore failed.")},
        {"undo without a checkpoint", sm::RestorePhase::succeeded(success), [](SyncStore& s) { s.undoRestore(); },
         sm::RestorePhase::succeeded(success)},
        {"undo while idle", sm::RestorePhase::idle(), [](SyncStore& s) { s.undoRestore(); },
         sm::RestorePhase::idle()},
        {"propose", sm::RestorePhase::idle(), [&](SyncStore& s) { s.proposeRestore(intent, "Tuesday 10:00"); },
         sm::RestorePhase::confirming(intent, "Tuesday 10:00")},
        {"cancel while confirming", sm::RestorePhase::confirming(intent, "Tuesday 10:00"),
         [](SyncStore& s) { s.cancelRestore(); }, sm::RestorePhase::idle()},
        {"cancel while idle", sm::RestorePhase::idle(), [](SyncStore& s) { s.cancelRestore(); },
         sm::RestorePhase::idle()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        f.store->restorePhase.set(c.before);
        RestorePhaseWrites writes(*f.store);
        c.act(*f.store);
        EXPECT_EQ(writes.count, 1);
        EXPECT_EQ(*f.store->restorePhase, c.after);
        EXPECT_EQ(f.main->pendingCount(), 0u);
        EXPECT_EQ(f.settle(), 0u);
        EXPECT_TRUE(f.scripted->calls().empty());
    }
}

// Begin names the milestone by the given time label, or by the intent's
// target label when none or an empty one is given; the label reaches the
// running phase, the success and the recorded restore.
TEST(SyncStoreRestore, BeginFallsBackToTheTargetLabel) {
    struct Case {
        const char* name;
        std::optional<std::string> timeLabel;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"absent", std::nullopt, "Tuesday 10:00"},
        {"empty", std::string(), "Tuesday 10:00"},
        {"given", std::string("Dec 18, 9:41"), "Dec 18, 9:41"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        f.scripted->script("restore.to", restoreResultWith("saved"));
        const auto intent = restoreIntentFor(RestoreSelection::file("a.txt"));
        f.store->beginRestore(intent, c.timeLabel);
        EXPECT_EQ(*f.store->restorePhase, sm::RestorePhase::running(intent, c.expected));
        f.settle();
        ASSERT_EQ(f.scripted->callCount("restore.to"), 1u);
        const auto* done = std::get_if<sm::RestorePhase::Succeeded>(&f.store->restorePhase->value);
        ASSERT_NE(done, nullptr);
        EXPECT_EQ(done->success.timeLabel, c.expected);
        ASSERT_TRUE(f.store->lastRestore->has_value());
        EXPECT_EQ((*f.store->lastRestore)->targetLabel, c.expected);
    }
}

// A success is recorded as the restore that was made (the milestone the
// worker restored to, the checkpoint label it returned or else the intent's
// checkpoint name), stops the momentum, closes the panel and leaves the error
// line cleared.
TEST(SyncStoreRestore, SuccessRecordsTheRestoreAndClosesThePanel) {
    struct Case {
        const char* name;
        std::optional<std::string> checkpointLabel;
        std::string expectedCheckpointName;
    };
    const std::vector<Case> cases{
        {"worker names the checkpoint", std::string("Saved work"), "Saved work"},
        {"worker names none", std::nullopt, "before-restore @ 2026-12-18T09:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        auto intent = restoreIntentFor(RestoreSelection::file("notes.md"));
        intent.willRemove = true;
        intent.confirmationName = "notes.md in docs";
        f.scripted->script("restore.to", restoreResultWith(c.checkpointLabel));
        f.store->overlay.set(Overlay::timeTravel("repo-1"));
        f.store->lastError.set("earlier message");
        const auto momentum = TaskHandle::make();
        f.store->timelineMomentumTask = momentum;

        f.store->proposeRestore(intent, "Tuesday 10:00");
        f.store->confirmRestore();
        f.settle();

        const sm::RestoreIntent expected{
            .repoID = "repo-1",
            .targetSnapshotID = "snap-9-applied",
            .targetLabel = "Tuesday 10:00",
            .presentCheckpointName = c.expectedCheckpointName,
            .selection = RestoreSelection::file("notes.md"),
            .willRemove = false,
            .confirmationName = std::nullopt,
        };
        EXPECT_EQ(*f.store->lastRestore, expected);
        EXPECT_EQ(*f.store->overlay, std::nullopt);
        EXPECT_TRUE(momentum->isCancelled());
        EXPECT_EQ(f.store->timelineMomentumTask, nullptr);
        EXPECT_EQ(*f.store->lastError, std::nullopt);
        const auto feedback = f.store->restoreFeedback();
        ASSERT_TRUE(feedback.has_value());
        EXPECT_TRUE(std::holds_alternative<sm::RestoreFeedback::Success>(feedback->style));
    }
}

// The worker's own refusal text reaches the state machine unchanged, so it
// picks the user's sentence by the worker's code; any other failure reaches it
// described. The error line, the recorded restore and the panel stay.
TEST(SyncStoreRestore, FailureTextReachesTheStateMachine) {
    const auto unreachable = std::make_exception_ptr(sm::DaemonError::daemonUnreachable());
    const auto malformed = std::make_exception_ptr(sm::DaemonProtocolError::malformedReply("no restored"));
    struct Case {
        const char* name;
        std::exception_ptr error;
        std::string message;  // what the state machine must be told
        std::optional<sm::RestorePhase> literal;
    };
    const std::vector<Case> cases{
        {"unknown milestone", std::make_exception_ptr(sm::DaemonProtocolError::daemonError("unknown_commit: abc123")),
         "unknown_commit: abc123",
         sm::RestorePhase::failed("That point isn't in this project's history. abc123. Your files were not changed.")},
        {"code behind a request error",
         std::make_exception_ptr(sm::DaemonProtocolError::daemonError("bad_request: path_not_found: src")),
         "bad_request: path_not_found: src", std::nullopt},
        {"applied but not synced",
         std::make_exception_ptr(sm::DaemonProtocolError::daemonError(
             "publish_failed: restored on this Mac but not synced yet")),
         "publish_failed: restored on this Mac but not synced yet",
         sm::RestorePhase::notSynced(std::string(sm::RestoreCopy::notSynced))},
        {"unreachable", unreachable, sm::DaemonErrorMessage::describe(unreachable), std::nullopt},
        {"unreadable reply", malformed, "The daemon sent an unreadable reply (no restored).", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        const auto intent = restoreIntentFor(RestoreSelection::folder("src"));
        f.scripted->scriptFailure("restore.to", c.error);
        f.store->overlay.set(Overlay::recover("repo-1"));
        f.store->lastError.set("earlier message");

        f.store->beginRestore(intent, "Tuesday 10:00");
        f.settle();

        const auto expected =
            sm::RestoreFlowReducer::reduce(sm::RestorePhase::running(intent, "Tuesday 10:00"),
                                           sm::RestoreFlowEvent::failed(c.message))
                .phase;
        EXPECT_EQ(*f.store->restorePhase, expected);
        if (c.literal) {
            EXPECT_EQ(*f.store->restorePhase, *c.literal);
        }
        EXPECT_EQ(*f.store->lastError, std::nullopt);
        EXPECT_EQ(*f.store->lastRestore, std::nullopt);
        EXPECT_EQ(*f.store->overlay, Overlay::recover("repo-1"));
        EXPECT_TRUE(f.store->restoreFeedback().has_value());
    }
    // The refusal's described form would give the user another sentence, so
    // the rows above tell the raw text from the described one.
    const auto described = sm::DaemonErrorMessage::describe(
        std::make_exception_ptr(sm::DaemonProtocolError::daemonError("bad_request: path_not_found: src")));
    const auto running = sm::RestorePhase::running(restoreIntentFor(RestoreSelection::folder("src")), "Tuesday 10:00");
    EXPECT_NE(sm::RestoreFlowReducer::reduce(running, sm::RestoreFlowEvent::failed(described)).phase,
              sm::RestoreFlowReducer::reduce(running, sm::RestoreFlowEvent::failed("bad_request: path_not_found: src"))
                  .phase);
}

// While a restore runs no further event starts a second worker call; after
// the reply, the panel is closed even though the user opened another one
// meanwhile.
TEST(SyncStoreRestore, OneWorkerCallWhileRunningAndThePanelOpenedMeanwhileCloses) {
    StoreFixture f(StoreFixture::Calls::threads);
    const auto intent = restoreIntentFor(RestoreSelection::project());
    f.store->overlay.set(Overlay::timeTravel("repo-1"));
    f.store->proposeRestore(intent, "Tuesday 10:00");
    f.store->confirmRestore();
    f.main->runAll();
    const auto call = f.scripted->heldCall("restore.to");
    ASSERT_TRUE(call);
    EXPECT_NE(f.scripted->calls()[*call].thread, std::this_thread::get_id()) << "never on the main thread";

    f.store->overlay.set(Overlay::resolveConflicts("repo-1"));
    const std::vector<std::function<void()>> meanwhile{
        [&] { f.store->confirmRestore(); },
        [&] { f.store->undoRestore(); },
        [&] { f.store->beginRestore(intent, "again"); },
        [&] { f.store->proposeRestore(intent, "again"); },
        [&] { f.store->cancelRestore(); },
    };
    for (const auto& event : meanwhile) {
        RestorePhaseWrites writes(*f.store);
        event();
        EXPECT_EQ(writes.count, 1);
        EXPECT_EQ(*f.store->restorePhase, sm::RestorePhase::running(intent, "Tuesday 10:00"));
    }
    EXPECT_EQ(f.main->pendingCount(), 0u) << "nothing queued to perform";

    ASSERT_TRUE(f.scripted->release(*call, restoreResultWith("saved")));
    ASSERT_TRUE(f.runMain());
    EXPECT_EQ(f.scripted->callCount("restore.to"), 1u);
    EXPECT_TRUE(std::holds_alternative<sm::RestorePhase::Succeeded>(f.store->restorePhase->value));
    EXPECT_EQ(*f.store->overlay, std::nullopt);
}

// The reply is reduced against the phase current when it arrives: when a view
// has moved the phase on meanwhile, a success records nothing and leaves the
// panel open.
TEST(SyncStoreRestore, ReplyIsReducedAgainstThePhaseWhenItArrives) {
    StoreFixture f(StoreFixture::Calls::threads);
    f.store->overlay.set(Overlay::settings("repo-1"));
    f.store->beginRestore(restoreIntentFor(RestoreSelection::project()), "Tuesday 10:00");
    f.main->runAll();
    const auto call = f.scripted->heldCall("restore.to");
    ASSERT_TRUE(call);
    f.store->restorePhase.set(sm::RestorePhase::idle());

    ASSERT_TRUE(f.scripted->release(*call, restoreResultWith("saved")));
    ASSERT_TRUE(f.runMain());
    EXPECT_EQ(*f.store->restorePhase, sm::RestorePhase::idle());
    EXPECT_EQ(*f.store->lastRestore, std::nullopt);
    EXPECT_EQ(*f.store->overlay, Overlay::settings("repo-1"));
}

// Undo after a success restores the whole project to the checkpoint the
// restore saved, through the same one worker call.
TEST(SyncStoreRestore, UndoRestoresTheSavedCheckpoint) {
    StoreFixture f;
    f.scripted->script("restore.to", restoreResultWith("Saved work"));
    sm::RestoreResult undone;
    undone.restored = "ckpt-1";
    f.scripted->script("restore.to", undone);
    f.store->beginRestore(restoreIntentFor(RestoreSelection::file("a.txt")), "Tuesday 10:00");
    f.settle();
    ASSERT_TRUE(std::holds_alternative<sm::RestorePhase::Succeeded>(f.store->restorePhase->value));
    const auto undo = std::get<sm::RestorePhase::Succeeded>(f.store->restorePhase->value).success.undoIntent();
    ASSERT_TRUE(undo.has_value());

    f.store->undoRestore();
    EXPECT_EQ(*f.store->restorePhase, sm::RestorePhase::running(*undo, undo->targetLabel));
    f.settle();

    const auto calls = f.scripted->calls("restore.to");
    ASSERT_EQ(calls.size(), 2u);
    const nlohmann::json expected{{"repoID", "repo-1"},
                                  {"commit", "ckpt-1"},
                                  {"label", undo->presentCheckpointName},
                                  {"paths", nullptr}};
    EXPECT_EQ(calls[1].arguments, expected);
    ASSERT_TRUE(f.store->lastRestore->has_value());
    EXPECT_EQ((*f.store->lastRestore)->targetSnapshotID, "ckpt-1");
    EXPECT_EQ((*f.store->lastRestore)->selection, RestoreSelection::project());
}

}  // namespace
}  // namespace store_restore_tests
