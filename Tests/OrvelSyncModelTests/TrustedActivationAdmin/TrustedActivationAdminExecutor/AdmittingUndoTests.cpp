// Undo of `admitting`: a bound admission withdrawn however old, an
// unbound one refused.

#include <gtest/gtest.h>

#include "OrvelSyncModelTests/TrustedActivationAdmin/TrustedActivationAdminExecutor/TrustedActivationAdminExecutorTesting.hpp"

namespace orvel::sync_model::trusted_activation_admin_executor_tests {

TEST_F(TrustedActivationAdminExecutorTest, AdmittingUndoWithdrawsABoundAdmissionHoweverOldAndRefusesAnUnboundOne) {
    struct Case {
        std::string name;
        std::function<void(Admission&)> change;
        bool withdrawn;
    };
    const std::string other = fixtures::digestOf('3');
    const std::vector<Case> cases = {
        {"current", [](Admission&) {}, true},
        {"expiring now", [](Admission& a) { a.expiresAtMs = nowMs; }, true},
        {"expired five minutes ago", [](Admission& a) { a.expiresAtMs = nowMs - 300'000; }, true},
        {"expiring beyond the window", [](Admission& a) { a.expiresAtMs = nowMs + 300'001; }, true},
        {"1: malformed admissionID", [](Admission& a) { a.admissionID = "admission 1"; }, false},
        // The journal names the operation the admission is found under, but
        // it is not this plan's.
        {"2: another operation", [](Admission& a) { a.admissionOperationID = "activate-other"; }, false},
        {"3: malformed admissionDigest", [](Admission& a) { a.admissionDigest = std::string(64, 'F'); }, false},
        {"4: another planDigest", [=](Admission& a) { a.planDigest = other; }, false},
        {"5: authoritySnapshotDigest", [=](Admission& a) { a.authoritySnapshotDigest = other; }, false},
        {"5: currentViewHash", [=](Admission& a) { a.currentViewHash = other; }, false},
        {"5: generationID", [](Admission& a) { a.generationID = "generation:41"; }, false},
        {"5: adminCodeIdentity", [](Admission& a) { a.adminCodeIdentity = "com.vorne.orvel.other"; }, false},
        {"6: transition digest", [=](Admission& a) { a.compatibilityTransitionReceiptDigest = other; }, false},
        {"7: compatibility present", [](Admission& a) { a.compatibilityAbsent = false; }, false},
        {"7: authority not drained", [](Admission& a) { a.authorityDrained = false; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world = std::make_shared<fixtures::TrustedActivationAdminFakeWorld>(plan);
        store = std::make_shared<fixtures::TrustedActivationAdminMemoryJournalStore>();
        clockReads = 0;
        TrustedActivationAdminExecutor fresh(store, world, [this] { return ++clockReads, nowMs; },
                                             [](TrustedActivationAdminFailpoint) {});
        Admission found = world->nextAdmission;
        c.change(found);
        world->admissions = {found};
        Journal admitting = world->sampleJournal(Phase::admitting);
        admitting.admissionOperationID = found.admissionOperationID;
        store->journal = admitting;

        if (c.withdrawn) {
            EXPECT_NO_THROW(fresh.recovery(plan));
            EXPECT_TRUE(world->admissions.empty());
            EXPECT_EQ(store->journal, planOnly());
        } else {
            try {
                fresh.recovery(plan);
                ADD_FAILURE() << "recovery succeeded";
            } catch (const Error& error) {
                EXPECT_EQ(error, Error::rollbackFailed("partial activation rollback failed"));
            }
            EXPECT_EQ(world->admissions.size(), 1U);
            Journal required = admitting;
            required.phase = Phase::rollbackRequired;
            required.failureDigest = TrustedActivationAdminExecutor::failureDigest(
                Error::invalidAdmission("protected admission is stale or mismatched"));
            EXPECT_EQ(store->journal, required);
        }
        EXPECT_EQ(clockReads, 0);
    }
}

}  // namespace orvel::sync_model::trusted_activation_admin_executor_tests
