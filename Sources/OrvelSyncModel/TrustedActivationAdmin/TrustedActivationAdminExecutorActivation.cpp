#include <exception>
#include <optional>
#include <string>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminExecutor.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationStateFaults.hpp"

namespace orvel::sync_model {

namespace {

using Phase = TrustedActivationAdminPhase;
using Point = TrustedActivationAdminFailpoint;

// The text a failure of a foreign type is carried under in commandFailed.
std::string foreignActivationFailureText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "activation step failed with an unknown failure";
    }
}

}  // namespace

// The nine journaled phases from a plan on which nothing has been done to an
// active volume. The journal names the phase reached before each effect, so a
// crash anywhere leaves enough for the reconciliation to finish or undo it; a
// failure in the same call is settled by that reconciliation at once.
TrustedActivationMountReceipt TrustedActivationAdminExecutor::activate(const TrustedActivationAdminPlan& plan) {
    return store_->withExclusiveLock([&]() -> TrustedActivationMountReceipt {
        const std::string planDigest = validatedPlanDigest(plan);
        if (auto settled = reconcile(plan, planDigest); settled.active) return *settled.active;

        const auto passFailpoint = [&](Point point) {
            if (failpoint_) failpoint_(point);
        };
        // Set once the receipt is published: from then on the activation is
        // completed, never undone, whatever a later step raises.
        bool receiptPublished = false;
        std::exception_ptr failure;
        try {
            runner_->rederiveSignedCodeIdentity(plan);
            const auto transition = runner_->compatibilityTransition(plan);
            transition.validate(plan);

            TrustedActivationAdminJournal journal;
            journal.schemaVersion = 1;
            journal.planDigest = planDigest;
            journal.phase = Phase::verifiedReady;
            store_->persist(journal);
            passFailpoint(Point::beforeAdmission);

            journal.phase = Phase::admitting;
            journal.admissionOperationID = expectedAdmissionOperationID(planDigest);
            journal.compatibilityTransition = transition;
            store_->persist(journal);
            const auto admission =
                runner_->requestProtectedAdmission(plan, planDigest, *journal.admissionOperationID, transition);
            passFailpoint(Point::afterAdmissionReturn);
            validateAdmission(admission, plan, planDigest, transition);

            journal.phase = Phase::admissionAccepted;
            journal.admission = admission;
            store_->persist(journal);
            passFailpoint(Point::afterAdmission);

            journal.phase = Phase::attaching;
            store_->persist(journal);
            const auto device = runner_->attachReadonlyNoAutoMount(plan);
            validateAttachedDevice(device, plan);

            journal.phase = Phase::attached;
            journal.device = device;
            store_->persist(journal);
            passFailpoint(Point::afterAttach);
            runner_->revalidateProtectedAdmission(admission, plan, planDigest, transition);
            runner_->validateFSKitMountReadiness(plan);

            journal.phase = Phase::mounting;
            store_->persist(journal);
            passFailpoint(Point::beforeMount);
            runner_->mountExactFSKit(plan, device);
            if (!runner_->discoverExactMount(plan, device)) {
                throw TrustedActivationAdminError::commandFailed("exact FSKit mount was not observed");
            }

            journal.phase = Phase::mounted;
            store_->persist(journal);
            passFailpoint(Point::afterMount);
            runner_->revalidateProtectedAdmission(admission, plan, planDigest, transition);
            const auto receipt = runner_->verifyMountAndAcquireProtectedLease(plan, admission, device);
            checkMountReceipt(receipt, plan, planDigest, admission, device);
            passFailpoint(Point::afterLeaseAcquire);

            journal.phase = Phase::leaseAcquired;
            journal.mount = receipt;
            store_->persist(journal);
            passFailpoint(Point::afterJournaledLease);
            store_->persistActiveReceipt(receipt, planDigest);
            receiptPublished = true;
            passFailpoint(Point::afterActiveReceiptBeforeActiveJournal);

            journal.phase = Phase::active;
            store_->persist(journal);
            passFailpoint(Point::afterActiveJournal);
            return receipt;
        } catch (const TrustedActivationStateSimulatedCrash&) {
            // The store stopped as a dying process would: nothing is settled.
            throw;
        } catch (const TrustedActivationAdminError& error) {
            if (error.errorCase() == TrustedActivationAdminError::Case::simulatedCrash) throw;
            failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }

        bool ownError = false;
        try {
            std::rethrow_exception(failure);
        } catch (const TrustedActivationAdminError& error) {
            ownError = true;
            // A failed undo inside a step leaves the effects named by the
            // journal in place: record that at once, without a further undo.
            // Once the receipt is published the activation is rolled forward
            // instead, like any other late failure.
            if (error.errorCase() == TrustedActivationAdminError::Case::rollbackFailed && !receiptPublished) {
                const auto journal = store_->load();
                if (journal && journal->planDigest == planDigest && journal->phase != Phase::verifiedReady &&
                    journal->phase != Phase::active) {
                    markRollbackRequired(*journal, failure);
                }
            }
        } catch (...) {
        }

        // The journal names the last phase reached: reconciling it undoes the
        // partial activation, or completes one whose receipt was published.
        if (auto settled = reconcile(plan, planDigest); settled.active) return *settled.active;
        if (ownError) std::rethrow_exception(failure);
        throw TrustedActivationAdminError::commandFailed(foreignActivationFailureText(failure));
    });
}

}  // namespace orvel::sync_model
