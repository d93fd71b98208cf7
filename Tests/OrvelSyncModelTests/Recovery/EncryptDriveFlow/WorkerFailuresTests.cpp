// The worker's failures: each one ends the flow in a step.

#include <gtest/gtest.h>

#include "OrvelSyncModelTests/Recovery/EncryptDriveFlow/EncryptDriveFlowTesting.hpp"

namespace orvel::sync_model::encrypt_drive_flow_tests {

// Each error is used twice, first to refuse a preparation and then to refuse a provisioning. Both
// must end in the same step, but only the second leaves a kit.
TEST_F(EncryptDriveFlowTest, WorkerFailuresEndInAStep) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        Step step;
    };
    // The worker sends a code, and the step must show the sentence that belongs to it.
    const auto workerError = std::make_exception_ptr(DaemonProtocolError::daemonError("recovery_passphrase_weak"));
    const std::vector<Case> cases = {
        {"not empty", std::make_exception_ptr(DaemonProtocolError::repoNotEmpty()), Step::repoNotEmpty()},
        {"worker error", workerError,
         Step::failed("Choose a longer recovery key. This one is too easy to guess.")},
        {"locked", std::make_exception_ptr(DaemonProtocolError::scopeLocked()),
         Step::failed("This encrypted Drive is locked on this Mac.")},
    };
    // All cases share one flow, so from the second round on begin starts with a kit from the round
    // before. The check for no kit thus also shows that a refused preparation clears an old one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client->scriptPrepareFailure(c.error);
        flow->begin();
        settle();
        EXPECT_EQ(flow->step().value(), c.step);
        EXPECT_EQ(flow->kit().value(), std::nullopt);

        prepareWorkerPhrase();
        confirmWords();
        client->scriptProvisionFailure(c.error);
        flow->provision();
        settle();
        EXPECT_EQ(flow->step().value(), c.step);
        // A failed provisioning keeps the prepared scope.
        EXPECT_TRUE(flow->kit().value().has_value());
    }
}

}  // namespace orvel::sync_model::encrypt_drive_flow_tests
