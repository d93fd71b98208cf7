/*
 * Drives a RecoverDriveFlow from entering to done or failed, with a scripted worker client and two
 * manual executors that run work when a test pumps them. A recover() call first lands on the main
 * executor, which moves the step to recovering and queues the worker request on the call executor;
 * the outcome then returns to the main executor to be applied. The tests read the observable step,
 * material and notice after settle(), or subscribe to them to check the order of changes. Worker
 * answers are scripted before the recovery is pumped.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "OrvelSyncModel/BackgroundExecutor.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonErrorMessage.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/MainExecutor.hpp"
#include "OrvelSyncModel/Recovery/MemoryRecoveryKeyStore.hpp"
#include "OrvelSyncModel/Recovery/RecoverDriveFlow.hpp"
#include "OrvelSyncModel/Recovery/RecoveryKeychainStore.hpp"
#include "Platform/Keychain/FakeRecoveryKeyService.hpp"
#include "TestSupport/ScriptedRecoveryDaemonClient.hpp"

namespace orvel::sync_model {
namespace {

// GoogleTest builds a new fixture for each test, so queued work, scripted answers and the call
// count don't carry over between tests. Rows looped over inside one test do share them.
class RecoverDriveFlowTest : public ::testing::Test {
protected:
    using Scripted = test_support::ScriptedRecoveryDaemonClient;
    using Step = RecoverDriveStep;
    using Texts = RecoverDriveFlow::Texts;

    static constexpr const char* drivePath = "/Users/ana/Quillbank";

    // Runs main-thread work and worker calls until nothing is pending.
    void settle() {
        // Work on one queue can post to the other, so the loop ends after a pass in which neither
        // ran anything. C++ doesn't fix which operand of + runs first, so tests that depend on the
        // order between the queues pump main and calls themselves.
        while (main->runAll() + calls->runAll() > 0) {
        }
    }
    // Settles at once, so the edit is in place before the caller goes on to recover() or a fill.
    void enter(const std::string& material) {
        flow->setMaterial(material);
        settle();
    }
    std::string material() const { return flow->material().value(); }
    Step step() const { return flow->step().value(); }
    std::optional<std::string> notice() const { return flow->notice().value(); }

    std::shared_ptr<ManualMainExecutor> main = std::make_shared<ManualMainExecutor>();
    std::shared_ptr<ManualExecutor> calls = std::make_shared<ManualExecutor>();
    std::shared_ptr<Scripted> client = std::make_shared<Scripted>();
    // Must stay below main, calls and client: members are initialized in declaration order, and
    // this initializer reads all three.
    std::shared_ptr<RecoverDriveFlow> flow = RecoverDriveFlow::create(drivePath, client, main, calls);
};

TEST_F(RecoverDriveFlowTest, StartsEnteringWithNothing) {
    EXPECT_EQ(step(), Step::enter());
    EXPECT_EQ(material(), "");
    EXPECT_EQ(notice(), std::nullopt);
    EXPECT_FALSE(flow->canRecover());
    // A null client is refused at creation, not at the first recovery.
    EXPECT_THROW(RecoverDriveFlow::create(drivePath, nullptr, main, calls), std::invalid_argument);
}

TEST_F(RecoverDriveFlowTest, BlankMaterialMakesNoWorkerCallAndChangesNothing) {
    // The last entry has no ASCII whitespace in it, so a blank check that knows just spaces, tabs
    // and line breaks would fail here.
    for (const std::string blank : {"", " ", " \n\t\r\n ", "\xE2\x80\xA8\xC2\xA0"}) {
        enter(blank);
        EXPECT_FALSE(flow->canRecover());
        // Called although canRecover() is false, so the flow itself has to turn blank material
        // away instead of relying on its caller.
        flow->recover();
        settle();
        EXPECT_EQ(client->callCount(), 0u);
        EXPECT_EQ(step(), Step::enter());
        // The blank text stays as typed: it is neither trimmed in place nor emptied, because no
        // answer ever arrives.
        EXPECT_EQ(material(), blank);
    }
}

TEST_F(RecoverDriveFlowTest, SendsTheTrimmedMaterialAndEndsDoneWithTheScopeThenEmptiesTheMaterial) {
    client->scriptRecover({"recovered", "scope-9", "provider-1"});
    enter("  \n Quillbank recovery kit\nable acid acorn \t\n");
    EXPECT_TRUE(flow->canRecover());
    std::vector<std::string> changes;
    // The expected list below has no entry for the starting step or material, so subscribers hear
    // about later changes and not the current value.
    const auto onStep = flow->step().subscribe([&](const Step& s) {
        changes.push_back(s.kind == Step::Case::recovering ? "recovering" : "step " + s.value);
    });
    const auto onMaterial = flow->material().subscribe([&](const std::string& m) { changes.push_back("material " + m); });

    flow->recover();
    EXPECT_EQ(step(), Step::enter()) << "nothing changes before the main executor runs";
    // Single steps show each hop: this task sets the step to recovering and queues the worker call
    // without making it.
    ASSERT_TRUE(main->runNext());
    EXPECT_EQ(step(), Step::recovering());
    EXPECT_EQ(client->callCount(), 0u) << "the worker is called on the call executor";
    ASSERT_TRUE(calls->runNext());
    EXPECT_EQ(step(), Step::recovering()) << "the outcome is applied on the main executor";
    settle();

    // Trimming touches the outer whitespace alone. The newline between the two lines of the kit
    // has to reach the worker.
    EXPECT_EQ(client->calls(), (std::vector<Scripted::Call>{
                                   {Scripted::recoverMethod, drivePath, "Quillbank recovery kit\nable acid acorn",
                                    std::nullopt}}));
    EXPECT_EQ(step(), Step::done("scope-9"));
    EXPECT_EQ(material(), "");
    // Done is announced before the material is emptied, and going to recovering doesn't touch the
    // material.
    EXPECT_EQ(changes, (std::vector<std::string>{"recovering", "step scope-9", "material "}));
}

TEST_F(RecoverDriveFlowTest, AFailureShowsTheWorkerTextEmptiesTheMaterialAndEditAgainKeepsTheNotice) {
    // The same exception pointer is scripted and later passed to describe(), so the failed step
    // must carry exactly the text made from the worker's error.
    const auto rejected = std::make_exception_ptr(DaemonProtocolError::daemonError("recovery_key_rejected"));
    client->scriptRecoverFailure(rejected);
    // Set before the attempt to show that neither the failure nor editAgain() clears a notice.
    flow->note("Read from the QR code.");
    enter("wrong kit");
    flow->recover();
    settle();
    EXPECT_EQ(step(), Step::failed(DaemonErrorMessage::describe(rejected)));
    // Pins the wording itself; the check above would still pass if describe() changed its text.
    EXPECT_EQ(step().value, "That recovery key doesn't open this Drive. Nothing was changed.");
    EXPECT_EQ(material(), "");
    // The rejected material is gone, so another attempt needs it entered again.
    EXPECT_FALSE(flow->canRecover());

    flow->editAgain();
    settle();
    EXPECT_EQ(step(), Step::enter());
    EXPECT_EQ(notice(), "Read from the QR code.");
    // Going back to editing sends nothing; the one call is the failed attempt.
    EXPECT_EQ(client->callCount(), 1u);
}

TEST_F(RecoverDriveFlowTest, FillsFromPasswordsUnderTheAccountOrElseTheDrivePath) {
    struct Row {
        std::optional<std::string> accountID;
        std::string storedUnder;
    };
    // The account is trimmed before the lookup: a blank one counts as missing and falls back to
    // the drive path, while "\tacct-42\n" looks under "acct-42".
    for (const Row& row : std::vector<Row>{{std::string(" \n "), drivePath},
                                           {std::nullopt, drivePath},
                                           {std::string("\tacct-42\n"), "acct-42"}}) {
        // A new store with one entry per row means that a lookup under the wrong name finds
        // nothing and leaves "typed" in place.
        auto store = std::make_shared<MemoryRecoveryKeyStore>();
        store->save(row.storedUnder, "label", "  kit text as stored\n");
        enter("typed");
        flow->fillFromPasswords(store, row.accountID);
        settle();
        EXPECT_EQ(material(), "  kit text as stored\n") << "exactly as stored";
        EXPECT_EQ(notice(), std::string(Texts::filledFromPasswords));
        EXPECT_EQ(step(), Step::enter());
    }
    EXPECT_EQ(client->callCount(), 0u);
}

TEST_F(RecoverDriveFlowTest, NoStoredKeyOrAFailingStoreLeavesTheMaterialWithANotice) {
    auto memory = std::make_shared<MemoryRecoveryKeyStore>();
    // An entry with empty text exists under the drive path, yet it has to be reported like a
    // missing key and must not wipe what was typed.
    memory->save(drivePath, "label", "");
    auto service = std::make_shared<platform::keychain::FakeRecoveryKeyService>();
    auto keychain = std::make_shared<RecoveryKeychainStore>(std::nullopt, service);
    keychain->save("acct-42", "label", "stored kit");
    // The key is stored under acct-42, so the failing lookup alone explains the outcome. A store
    // that fails must give a different notice from one that holds no key.
    service->failLookups(platform::keychain::KeychainError::Case::locked);
    struct Row {
        std::shared_ptr<RecoveryKeyStoring> store;
        std::optional<std::string> accountID;
        std::string_view expected;
    };
    const std::vector<Row> rows = {
        {memory, std::nullopt, Texts::passwordsHasNoKey},             // an empty stored text
        {memory, std::string("acct-never"), Texts::passwordsHasNoKey},  // nothing stored
        {keychain, std::string("acct-42"), Texts::passwordsFailed},
    };
    for (const Row& row : rows) {
        enter("typed material");
        flow->fillFromPasswords(row.store, row.accountID);
        settle();
        EXPECT_EQ(material(), "typed material");
        EXPECT_EQ(notice(), std::string(row.expected));
    }
    EXPECT_EQ(std::string(Texts::passwordsFailed), "Passwords couldn\xE2\x80\x99t open the recovery key.");
}

TEST_F(RecoverDriveFlowTest, FillingSetsTheMaterialBeforeTheNoticeAndLeavesTheStepAndWorkerAlone) {
    auto store = std::make_shared<MemoryRecoveryKeyStore>();
    store->save("acct-42", "label", "stored kit");
    std::vector<std::string> changes;
    const auto onMaterial = flow->material().subscribe([&](const std::string& m) { changes.push_back("material " + m); });
    const auto onNotice = flow->notice().subscribe(
        [&](const std::optional<std::string>& n) { changes.push_back("notice " + n.value_or("<none>")); });
    const auto onStep = flow->step().subscribe([&](const Step&) { changes.push_back("step"); });
    flow->fillFromPasswords(store, std::string("acct-42"));
    settle();
    // The material comes first, so whoever reacts to the notice finds the filled text already
    // there. No step entry appears, since filling starts no recovery.
    EXPECT_EQ(changes, (std::vector<std::string>{"material stored kit",
                                                 "notice " + std::string(Texts::filledFromPasswords)}));
    EXPECT_EQ(client->callCount(), 0u);
}

// Nothing is locked or cancelled: a second recover() while the first is
// awaited sends the same material again, and the last answer wins.
TEST_F(RecoverDriveFlowTest, OverlappingRecoveriesBothRunToTheirEndAndTheLastAnswerWins) {
    const auto rejected = std::make_exception_ptr(DaemonProtocolError::daemonError("recovery_key_rejected"));
    // Answers are handed out in scripted order: the first call succeeds and the second is
    // rejected, so the final step tells which answer won.
    client->scriptRecover({"recovered", "scope-9", "provider-1"});
    client->scriptRecoverFailure(rejected);
    enter(" kit ");
    flow->recover();
    flow->recover();
    // Both requests are taken up before an answer exists, so both read " kit " and send "kit". Had
    // the first answer been applied earlier, the second recover() would have found empty material
    // and made no call.
    main->runAll();
    EXPECT_EQ(step(), Step::recovering());
    EXPECT_EQ(material(), " kit ") << "the material is emptied only when an answer arrives";
    settle();
    EXPECT_EQ(client->calls(),
              (std::vector<Scripted::Call>{{Scripted::recoverMethod, drivePath, "kit", std::nullopt},
                                           {Scripted::recoverMethod, drivePath, "kit", std::nullopt}}));
    EXPECT_EQ(step(), Step::failed(DaemonErrorMessage::describe(rejected)));
    EXPECT_EQ(material(), "");
}

TEST_F(RecoverDriveFlowTest, ADroppedFlowAppliesNothingLater) {
    client->scriptRecover({"recovered", "scope-9", "provider-1"});
    enter("kit");
    flow->recover();
    // Runs the main task first so that the worker call is already queued when the flow goes away.
    main->runAll();
    std::weak_ptr<RecoverDriveFlow> weak = flow;
    // Drops the test's own reference. The weak pointer then shows, after settling, that neither
    // queued work nor a subscription keeps the flow alive.
    flow.reset();
    settle();
    EXPECT_TRUE(weak.expired());
    // Dropping the flow doesn't withdraw the queued request: the worker is still asked, and its
    // answer has no flow to change.
    EXPECT_EQ(client->callCount(), 1u);
}

}  // namespace
}  // namespace orvel::sync_model
