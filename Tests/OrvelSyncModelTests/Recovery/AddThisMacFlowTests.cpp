/*
 * Drives an AddThisMacFlow against a scripted worker, with the main-thread work and the worker
 * calls each held in a manual executor, so nothing queued runs until a test steps it. A test
 * scripts answers or failures, calls the flow, settles both queues, then compares the published
 * fields and the recorded calls. One flow plays both sides of the exchange: the joining side
 * creates a request code, the holder turns that into a grant code, and the joining side finishes
 * with it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/BackgroundExecutor.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonErrorMessage.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/MainExecutor.hpp"
#include "OrvelSyncModel/Recovery/AddThisMacFlow.hpp"
#include "TestSupport/ScriptedRecoveryDaemonClient.hpp"

namespace orvel::sync_model {
namespace {

class AddThisMacFlowTest : public ::testing::Test {
protected:
    using Scripted = test_support::ScriptedRecoveryDaemonClient;
    using Step = AddThisMacStep;

    static constexpr const char* drivePath = "/Users/ana/Quillbank";

    // Work run on one queue can add work to the other, so passes repeat until one pass runs
    // nothing. The sum makes both queues run in every pass; a short-circuiting || would skip the
    // second whenever the first had work.
    void settle() {
        while (main->runAll() + calls->runAll() > 0) {
        }
    }
    // Every published field, to compare whole states.
    struct State {
        AddThisMacRole role;
        Step step;
        std::string requestToken, grantToken, pastedRequestToken, pastedGrantToken;
        // Being defaulted, the comparison also covers any field added to State later, provided
        // state() fills it in.
        bool operator==(const State&) const = default;
    };
    State state() const {
        return {flow->role().value(),         flow->step().value(),
                flow->requestToken().value(), flow->grantToken().value(),
                flow->pastedRequestToken().value(), flow->pastedGrantToken().value()};
    }

    std::shared_ptr<ManualMainExecutor> main = std::make_shared<ManualMainExecutor>();
    std::shared_ptr<ManualExecutor> calls = std::make_shared<ManualExecutor>();
    std::shared_ptr<Scripted> client = std::make_shared<Scripted>();
    // Must stay below main, calls and client: members are initialised in declaration order, and
    // create takes all three.
    std::shared_ptr<AddThisMacFlow> flow = AddThisMacFlow::create(drivePath, client, main, calls);
};

TEST_F(AddThisMacFlowTest, RolesHaveTheirRawValues) {
    EXPECT_EQ(rawValue(AddThisMacRole::joining), "joining");
    EXPECT_EQ(rawValue(AddThisMacRole::holder), "holder");
    EXPECT_EQ(addThisMacRoleFromRaw("joining"), AddThisMacRole::joining);
    EXPECT_EQ(addThisMacRoleFromRaw("holder"), AddThisMacRole::holder);
    // The match is exact: neither a capital letter nor a trailing space is forgiven, and an
    // unknown text gives nullopt, not a default role.
    for (const char* other : {"", "Holder", "joining ", "grant"}) EXPECT_EQ(addThisMacRoleFromRaw(other), std::nullopt);
    EXPECT_EQ(state(), (State{AddThisMacRole::joining, Step::choose(), "", "", "", ""}));
}

TEST_F(AddThisMacFlowTest, BlankPastedCodesMakeNoWorkerCallAndChangeNothing) {
    for (const std::string blank : {"", "  ", " \n\t\r\n"}) {
        flow->setPastedRequestToken(blank);
        flow->setPastedGrantToken(blank);
        settle();
        // Taken after the blanks are set, so the snapshot already holds them and a difference can
        // come only from createGrant or finish.
        const State before = state();
        flow->createGrant();
        flow->finish();
        settle();
        EXPECT_EQ(client->callCount(), 0u);
        EXPECT_EQ(state(), before);
    }
}

TEST_F(AddThisMacFlowTest, JoiningAndHoldingSendTrimmedCodesAndPublishTheWorkersAnswers) {
    // Answers for one method are used in the order scripted: the first createRequest gets req-1,
    // the second req-2.
    client->scriptEnrollRequest({"req-1", "key-1", "/pending/1"});
    client->scriptEnrollRequest({"req-2", "key-2", "/pending/2"});
    client->scriptEnrollDevice({"grant-1", "scope-7", 3, 2});
    client->scriptEnrollFinish({"scope-7", 3, "provider-1"});
    std::vector<std::string> order;
    const auto onToken = flow->requestToken().subscribe([&](const std::string& t) { order.push_back("token " + t); });
    // Subscribing does not report the current value, or the list compared below would start with
    // extra entries. The step is logged by the number of its kind, so "step 1" for requestReady
    // depends on the order of the enumerators.
    const auto onStep = flow->step().subscribe([&](const Step& s) { order.push_back("step " + std::to_string(int(s.kind))); });

    flow->createRequest();
    // Runs a single main task and leaves the worker call waiting, which is the moment a busy step
    // would show.
    main->runNext();
    EXPECT_EQ(flow->step().value(), Step::choose()) << "no busy step while the worker is asked";
    settle();
    EXPECT_EQ(flow->requestToken().value(), "req-1");
    EXPECT_EQ(flow->step().value(), Step::requestReady());
    EXPECT_EQ(order, (std::vector<std::string>{"token req-1", "step 1"})) << "the code is published before the step";
    flow->createRequest();
    settle();
    EXPECT_EQ(flow->requestToken().value(), "req-2") << "a repeated request replaces the code";

    flow->setRole(AddThisMacRole::holder);
    // The surrounding blanks must be gone from the worker call but remain in the published field;
    // both are checked at the end.
    flow->setPastedRequestToken("\n  req-2 \t");
    flow->createGrant();
    settle();
    EXPECT_EQ(flow->grantToken().value(), "grant-1");
    EXPECT_EQ(flow->step().value(), Step::grantReady());

    flow->setPastedGrantToken(" grant-1\r\n");
    flow->finish();
    settle();
    EXPECT_EQ(flow->step().value(), Step::finished("scope-7"));
    // A request carries no code, so its argument is empty. The last field is the phrase mode,
    // which no enroll call sets.
    EXPECT_EQ(client->calls(), (std::vector<Scripted::Call>{
                                   {Scripted::enrollRequestMethod, drivePath, "", std::nullopt},
                                   {Scripted::enrollRequestMethod, drivePath, "", std::nullopt},
                                   {Scripted::enrollDeviceMethod, drivePath, "req-2", std::nullopt},
                                   {Scripted::enrollFinishMethod, drivePath, "grant-1", std::nullopt},
                               }));
    EXPECT_EQ(state().pastedRequestToken, "\n  req-2 \t") << "pasted codes are not cleared";
    EXPECT_EQ(state().role, AddThisMacRole::holder);
}

TEST_F(AddThisMacFlowTest, FailuresEndInTheirUserTextsAndOnlyALockedHolderGetsItsOwn) {
    // The same error serves two rows on purpose: createGrant and finish must give it different
    // texts, so the wording depends on the action as well as on the error.
    const auto locked = std::make_exception_ptr(DaemonProtocolError::scopeLocked());
    const auto malformed = std::make_exception_ptr(DaemonProtocolError::daemonError("enroll_token_malformed"));
    struct Row {
        const char* title;
        std::function<void()> script;
        std::function<void()> act;
        std::string expected;
    };
    // The rows share one flow, so from the second row on each action starts in the failed step
    // left by the row before. That also shows a failure does not block the next attempt.
    const std::vector<Row> rows = {
        {"locked holder", [&] { client->scriptEnrollDeviceFailure(locked); },
         [&] { flow->createGrant(); }, "This Mac has not unlocked the encrypted Drive."},
        {"malformed request", [&] { client->scriptEnrollDeviceFailure(malformed); },
         [&] { flow->createGrant(); }, DaemonErrorMessage::describe(malformed)},
        {"locked on finish", [&] { client->scriptEnrollFinishFailure(locked); },
         [&] { flow->finish(); }, "This encrypted Drive is locked on this Mac."},
        {"request refused", [&] { client->scriptEnrollRequestFailure(malformed); },
         [&] { flow->createRequest(); }, DaemonErrorMessage::describe(malformed)},
    };
    // Without non-blank codes createGrant and finish would never reach the worker, and the
    // scripted failures would go unused.
    flow->setPastedRequestToken("req");
    flow->setPastedGrantToken("grant");
    for (const Row& row : rows) {
        row.script();
        row.act();
        settle();
        EXPECT_EQ(flow->step().value(), Step::failed(row.expected)) << row.title;
    }
    EXPECT_EQ(flow->requestToken().value(), "");
    EXPECT_EQ(flow->grantToken().value(), "");
}

TEST_F(AddThisMacFlowTest, AFailureAfterASuccessKeepsThePublishedCodes) {
    client->scriptEnrollRequest({"req-1", "key-1", "/pending/1"});
    client->scriptEnrollDevice({"grant-1", "scope-7", 3, 2});
    // Queued behind the successes above, so for each method the first call succeeds and the second
    // fails.
    client->scriptEnrollRequestFailure(std::make_exception_ptr(DaemonProtocolError::daemonError("busy")));
    client->scriptEnrollDeviceFailure(std::make_exception_ptr(DaemonProtocolError::scopeLocked()));
    flow->setPastedRequestToken("req-9");
    flow->createRequest();
    // Both actions are started before anything settles. The grant's answer is handled last, so the
    // step ends at grantReady although a request was answered too. The role is still joining:
    // createGrant does not depend on it.
    flow->createGrant();
    settle();
    EXPECT_EQ(flow->step().value(), Step::grantReady());
    flow->createRequest();
    flow->createGrant();
    settle();
    // Two failures arrive here, "busy" for the request and then the locked scope for the grant;
    // the later one is what stays in the step.
    EXPECT_EQ(flow->step().value(), Step::failed("This Mac has not unlocked the encrypted Drive."));
    EXPECT_EQ(flow->requestToken().value(), "req-1") << "codes stay published";
    EXPECT_EQ(flow->grantToken().value(), "grant-1");
    EXPECT_EQ(client->callCount(), 4u);
}

}  // namespace
}  // namespace orvel::sync_model
