/*
 * Checks the scripted daemon client that stands in for the real one in recovery tests. Answers are
 * queued per method and used up in order, and each call is logged whether it succeeds or throws.
 */
#include <gtest/gtest.h>

#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "TestSupport/ScriptedRecoveryDaemonClient.hpp"

namespace orvel::sync_model {
namespace {

TEST(ScriptedRecoveryDaemonClient, AnswersInScriptedOrderAndRecordsEveryCall) {
    using Scripted = test_support::ScriptedRecoveryDaemonClient;
    Scripted client;
    client.scriptPrepare({"Phrase one", "kit one", "scope-1"});
    // Queued behind the success above, so the first prepare returns a result and the second
    // throws.
    client.scriptPrepareFailure(std::make_exception_ptr(DaemonProtocolError::repoNotEmpty()));
    client.scriptDiscardFailure(std::make_exception_ptr(DaemonProtocolError::daemonError("gone")));

    EXPECT_EQ(client.prepareRecovery("/d", "p1", RecoveryPhraseMode::canonical),
              (RecoveryPrepareResult{"Phrase one", "kit one", "scope-1"}));
    EXPECT_THROW(client.prepareRecovery("/d", "p2", RecoveryPhraseMode::exact), DaemonProtocolError);
    EXPECT_THROW(client.discardRecovery("/d", "scope-1"), DaemonProtocolError);
    EXPECT_NO_THROW(client.discardRecovery("/d", "scope-2"));  // unscripted discards succeed
    try {
        client.provisionScope("/d", "p1");
        // Reached only if nothing was thrown. FAIL returns from the test, so it is not caught by
        // the handler below.
        FAIL() << "an unscripted provisioning must fail";
    } catch (const DaemonProtocolError& error) {
        // Compares the error's value as well, which EXPECT_THROW cannot do.
        EXPECT_EQ(error, DaemonProtocolError::daemonError("unscripted provision.scope"));
    }

    // Failed calls appear too. Only prepare carries a phrase mode; the other methods record none.
    const std::vector<Scripted::Call> expected{
        {Scripted::prepareMethod, "/d", "p1", RecoveryPhraseMode::canonical},
        {Scripted::prepareMethod, "/d", "p2", RecoveryPhraseMode::exact},
        {Scripted::discardMethod, "/d", "scope-1", std::nullopt},
        {Scripted::discardMethod, "/d", "scope-2", std::nullopt},
        {Scripted::provisionMethod, "/d", "p1", std::nullopt},
    };
    EXPECT_EQ(client.calls(), expected);
    EXPECT_EQ(client.calls(Scripted::discardMethod).size(), 2u);
}

}  // namespace
}  // namespace orvel::sync_model
