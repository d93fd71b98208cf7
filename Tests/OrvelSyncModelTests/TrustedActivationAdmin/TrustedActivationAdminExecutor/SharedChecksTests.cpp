// The checks the executor's paths share: the admission's binding and
// window, every field of a mount receipt, the failure digest, marking
// rollback required, and missing collaborators.

#include <gtest/gtest.h>

#include "OrvelSyncModelTests/TrustedActivationAdmin/TrustedActivationAdminExecutor/TrustedActivationAdminExecutorTesting.hpp"

namespace orvel::sync_model::trusted_activation_admin_executor_tests {

// Calls the executor's shared checks directly through the probe, without running an activation.
// The table tests start from a sample that the check accepts, change one thing per row and expect
// one fixed error whatever the change was. The admission check also reads the clock, so its rows
// cover both ends of the expiry window. The remaining tests pin the text that a failure digest is
// computed from, what marking a journal rollbackRequired writes and throws, and which arguments
// the constructor refuses.
TEST_F(TrustedActivationAdminExecutorTest, AdmissionCheckRequiresEveryBindingAndAWindowOfAtMostFiveMinutes) {
    struct Case {
        std::string name;
        std::function<void(Admission&)> change;
        bool accepted;
    };
    const std::string other = fixtures::digestOf('3');
    // With now at 1,800,000,000,000 the accepted expiries run from 1,800,000,000,001 to
    // 1,800,000,300,000, both included. An expiry equal to now has already run out, and the
    // largest 64-bit value is refused as just another expiry past the window.
    const std::vector<Case> cases = {
        {"sample", [](Admission&) {}, true},
        {"expiring now", [](Admission& a) { a.expiresAtMs = nowMs; }, false},
        {"expiring in a millisecond", [](Admission& a) { a.expiresAtMs = nowMs + 1; }, true},
        {"expiring at now + 300000", [](Admission& a) { a.expiresAtMs = nowMs + 300'000; }, true},
        {"expiring at now + 300001", [](Admission& a) { a.expiresAtMs = nowMs + 300'001; }, false},
        {"expiring at the end of time",
         [](Admission& a) { a.expiresAtMs = std::numeric_limits<std::int64_t>::max(); }, false},
        {"1: admissionID of 129 characters", [](Admission& a) { a.admissionID = std::string(129, 'a'); }, false},
        {"1: admissionID of 128 characters", [](Admission& a) { a.admissionID = std::string(128, 'a'); }, true},
        {"2: another operation", [](Admission& a) { a.admissionOperationID += "x"; }, false},
        {"3: short admissionDigest", [](Admission& a) { a.admissionDigest.pop_back(); }, false},
        {"4: planDigest", [=](Admission& a) { a.planDigest = other; }, false},
        {"5: authoritySnapshotDigest", [=](Admission& a) { a.authoritySnapshotDigest = other; }, false},
        {"5: currentViewHash", [=](Admission& a) { a.currentViewHash = other; }, false},
        {"5: generationID", [](Admission& a) { a.generationID = "generation:41"; }, false},
        {"5: adminCodeIdentity", [](Admission& a) { a.adminCodeIdentity = "x"; }, false},
        {"6: transition digest", [=](Admission& a) { a.compatibilityTransitionReceiptDigest = other; }, false},
        {"7: compatibilityAbsent", [](Admission& a) { a.compatibilityAbsent = false; }, false},
        {"7: authorityDrained", [](Admission& a) { a.authorityDrained = false; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Admission admission = world->nextAdmission;
        c.change(admission);
        // Reset for each row, so that the count below belongs to a single check.
        clockReads = 0;
        if (c.accepted) {
            EXPECT_NO_THROW(Probe::validateAdmission(executor, admission, plan, planDigest, world->transition));
        } else {
            try {
                Probe::validateAdmission(executor, admission, plan, planDigest, world->transition);
                ADD_FAILURE() << "accepted";
            } catch (const Error& error) {
                // The error does not say which binding failed: a stale expiry and a foreign digest
                // read the same to the caller.
                EXPECT_EQ(error, Error::invalidAdmission("protected admission is stale or mismatched"));
            }
        }
        // One reading serves both ends of the window. With two readings an admission could be
        // judged against two different times.
        EXPECT_EQ(clockReads, 1);
    }

    // The admission is the accepted sample here, so the refusal can come from the transition
    // alone, and it has a text of its own.
    TrustedActivationCompatibilityTransition notPreserving = world->transition;
    notPreserving.dataPreserving = false;
    try {
        Probe::validateAdmission(executor, world->nextAdmission, plan, planDigest, notPreserving);
        ADD_FAILURE() << "accepted";
    } catch (const Error& error) {
        EXPECT_EQ(error, Error::invalidAdmission("Compatibility transition is not exact and data preserving"));
    }
}

// The unchanged receipt is checked first. Without that, the rows below could all be refused for a
// reason unrelated to the field they change.
TEST_F(TrustedActivationAdminExecutorTest, MountReceiptCheckRequiresEveryField) {
    EXPECT_NO_THROW(
        Probe::checkMountReceipt(world->nextLease, plan, planDigest, world->nextAdmission, world->nextDevice));
    // These three rows extend the shared list with near misses. A trailing slash or another letter
    // case is a mismatch because the fields are compared exactly, with no normalising.
    auto changes = receiptFieldChanges();
    changes.push_back({"mountPoint with a trailing slash", [](Receipt& r) { r.mountPoint += "/"; }});
    changes.push_back({"fsType in upper case", [](Receipt& r) { r.fsType = "QUILLBANK-T"; }});
    changes.push_back({"empty lease ID", [](Receipt& r) { r.protectedLeaseID.clear(); }});
    for (const auto& [field, change] : changes) {
        SCOPED_TRACE(field);
        Receipt receipt = world->nextLease;
        change(receipt);
        try {
            Probe::checkMountReceipt(receipt, plan, planDigest, world->nextAdmission, world->nextDevice);
            ADD_FAILURE() << "accepted";
        } catch (const Error& error) {
            EXPECT_EQ(error, Error::invalidAdmission("mount/lease receipt is mismatched"));
        }
    }
}

// The journal stores this digest and not the text, so the exact wording hashed here is what lets a
// failure be matched to a journal afterwards.
TEST_F(TrustedActivationAdminExecutorTest, FailureDigestHashesTheCaseAndItsPayload) {
    struct Case {
        // An exception_ptr can carry any thrown type, including the plain int in the last row,
        // which has no description to read.
        std::exception_ptr failure;
        std::string description;
    };
    // The case name is part of the text: the same "x" under invalidAdmission and under
    // rollbackFailed gives two digests. Cases without a payload hash the name alone, a standard
    // exception hashes its what(), and anything else hashes "unknown error".
    const std::vector<Case> cases = {
        {std::make_exception_ptr(Error::commandFailed("exact mount remains present")),
         "commandFailed: exact mount remains present"},
        {std::make_exception_ptr(Error::poisoned("exact mount remains present")),
         "poisoned: exact mount remains present"},
        {std::make_exception_ptr(Error::invalidAdmission("x")), "invalidAdmission: x"},
        {std::make_exception_ptr(Error::rollbackFailed("x")), "rollbackFailed: x"},
        {std::make_exception_ptr(Error::simulatedCrash(TrustedActivationAdminFailpoint::afterMount)),
         "simulatedCrash: afterMount"},
        {std::make_exception_ptr(Error::executorDisabled()), "executorDisabled"},
        {std::make_exception_ptr(Error::lockUnavailable()), "lockUnavailable"},
        {std::make_exception_ptr(std::runtime_error("read failed")), "read failed"},
        {std::make_exception_ptr(42), "unknown error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(TrustedActivationAdminExecutor::failureDigest(c.failure), descriptionDigest(c.description));
    }
    // The overload that takes the error itself must agree with the exception_ptr one, since other
    // tests build their expected digests with it.
    EXPECT_EQ(TrustedActivationAdminExecutor::failureDigest(Error::commandFailed("x")),
              descriptionDigest("commandFailed: x"));
}

TEST_F(TrustedActivationAdminExecutorTest, MarkRollbackRequiredKeepsEveryPartAndFailsWithItsFixedText) {
    Journal journal = world->sampleJournal(Phase::mounted, false);
    journal.schemaVersion = 1;
    const auto failure = std::make_exception_ptr(Error::commandFailed("attached device remains present"));
    try {
        Probe::markRollbackRequired(executor, journal, failure);
    } catch (const Error& error) {
        // The caller gets a fixed text that does not mention the device. The cause survives as the
        // digest in the journal.
        EXPECT_EQ(error, Error::rollbackFailed("partial activation rollback failed"));
    }
    // Starts from the journal that was passed in, so a mark that dropped a part or altered the
    // schema version would not compare equal.
    Journal expected = journal;
    expected.phase = Phase::rollbackRequired;
    expected.failureDigest = TrustedActivationAdminExecutor::failureDigest(failure);
    ASSERT_EQ(store->persisted.size(), 1U);
    EXPECT_EQ(store->persisted[0], expected);
}

// An empty clock function is refused here like a null store or runner. Otherwise it would throw
// std::bad_function_call at its first use, which could come after effects exist.
TEST_F(TrustedActivationAdminExecutorTest, MissingCollaboratorsAreRefusedAtConstruction) {
    EXPECT_THROW(TrustedActivationAdminExecutor(nullptr, world, [] { return nowMs; },
                                                [](TrustedActivationAdminFailpoint) {}),
                 std::invalid_argument);
    EXPECT_THROW(TrustedActivationAdminExecutor(store, nullptr, [] { return nowMs; },
                                                [](TrustedActivationAdminFailpoint) {}),
                 std::invalid_argument);
    EXPECT_THROW(TrustedActivationAdminExecutor(store, world, {}, [](TrustedActivationAdminFailpoint) {}),
                 std::invalid_argument);
}

}  // namespace orvel::sync_model::trusted_activation_admin_executor_tests
