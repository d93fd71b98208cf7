/*
 * Takes a plan's activation back down when a signed authorization allows it. Each entry point
 * takes the store's exclusive lock, recomputes the plan digest and loads the journal, which must
 * be in the one phase that operation leaves. Deactivation judges the stored journal as it stands,
 * while retry and poison recovery first look for a lease the journal does not name. Binding,
 * authorization and signature are all checked before the shared rollback withdraws anything. That
 * rollback ends either on the plan-only journal or, after a failure that is not a simulated crash,
 * on a journal from which it can be retried.
 */
#include <exception>
#include <optional>
#include <string>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminCoding.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminExecutor.hpp"

// The three operations that leave `active`, `rollbackRequired` and `poisoned`
// under a signed rollback authorization, and the rollback they share.

namespace orvel::sync_model {

namespace {

using Error = TrustedActivationAdminError;
using Phase = TrustedActivationAdminPhase;
using Action = TrustedActivationRollbackAction;

}  // namespace

void TrustedActivationAdminExecutor::deactivate(const TrustedActivationAdminPlan& plan,
                                                const TrustedActivationRollbackAuthorization& authorization) {
    store_->withExclusiveLock([&] {
        const std::string planDigest = validatedPlanDigest(plan);
        const TrustedActivationAdminJournal journal =
            loadJournalForRollback(planDigest, Phase::active, "deactivation requires the exact active journal");
        // These three checks run outside the rollback's own try block, so a refusal here leaves
        // the journal `active` and withdraws nothing.
        validateRollbackBinding(journal, plan, planDigest);
        checkRollbackAuthorization(authorization, Action::deactivate, plan, planDigest, journal);
        runner_->validateSignedRollbackAuthorization(authorization, plan, journal);
        performRollback(plan, planDigest, journal);
    });
}

void TrustedActivationAdminExecutor::retryRollbackRequired(
    const TrustedActivationAdminPlan& plan, const TrustedActivationRollbackAuthorization& authorization) {
    store_->withExclusiveLock([&] {
        const std::string planDigest = validatedPlanDigest(plan);
        const TrustedActivationAdminJournal journal = loadJournalForRollback(
            planDigest, Phase::rollbackRequired, "rollback retry requires rollback-required state");
        rollbackRefreshedJournal(plan, planDigest, journal, authorization, Action::retryRollbackRequired);
    });
}

void TrustedActivationAdminExecutor::recoverPoisoned(const TrustedActivationAdminPlan& plan,
                                                     const TrustedActivationRollbackAuthorization& authorization) {
    store_->withExclusiveLock([&] {
        const std::string planDigest = validatedPlanDigest(plan);
        const TrustedActivationAdminJournal journal = loadJournalForRollback(
            planDigest, Phase::poisoned, "poison recovery requires the exact poisoned journal");
        // Recovery needs both an admission and a device to undo. A poisoned journal lacking either
        // is refused before the runner is asked anything, and it stays poisoned.
        if (!journal.admissionOperationID || !journal.admission || !journal.device)
            throw Error::poisoned("poisoned journal is not a recoverable attached or leased tuple");
        rollbackRefreshedJournal(plan, planDigest, journal, authorization, Action::recoverPoisoned);
    });
}

TrustedActivationAdminJournal TrustedActivationAdminExecutor::loadJournalForRollback(const std::string& planDigest,
                                                                                     TrustedActivationAdminPhase phase,
                                                                                     const char* refusal) {
    // An empty store, another plan's journal and a wrong phase all get the same refusal. The shape
    // is validated only once the journal is known to be the requested one.
    std::optional<TrustedActivationAdminJournal> journal = store_->load();
    if (!journal || journal->planDigest != planDigest || journal->phase != phase)
        throw Error::invalidAdmission(refusal);
    validateJournalShape(*journal);
    return std::move(*journal);
}

void TrustedActivationAdminExecutor::rollbackRefreshedJournal(
    const TrustedActivationAdminPlan& plan, const std::string& planDigest, const TrustedActivationAdminJournal& journal,
    const TrustedActivationRollbackAuthorization& authorization, TrustedActivationRollbackAction action) {
    // Everything from here on is judged against the journal that the
    // rollback will act on, so a lease found by the refresh is bound too.
    validateRollbackBinding(journal, plan, planDigest);
    const TrustedActivationAdminJournal refreshed = refreshRollbackJournal(journal, plan, planDigest);
    // The refresh may have added a mount, so shape and binding are checked again on the result.
    // For example, a retry authorization without a mount digest passes the mount check while the
    // journal has no mount, but is refused once the refresh finds a lease.
    validateJournalShape(refreshed);
    validateRollbackBinding(refreshed, plan, planDigest);
    checkRollbackAuthorization(authorization, action, plan, planDigest, refreshed);
    runner_->validateSignedRollbackAuthorization(authorization, plan, refreshed);
    performRollback(plan, planDigest, refreshed);
}

TrustedActivationAdminJournal TrustedActivationAdminExecutor::refreshRollbackJournal(
    const TrustedActivationAdminJournal& journal, const TrustedActivationAdminPlan& plan,
    const std::string& planDigest) {
    // Returns the journal unchanged when it already names a mount, or when it lacks the admission
    // or device that the lease discovery needs.
    if (journal.mount || !journal.admission || !journal.device || !journal.compatibilityTransition) return journal;
    std::optional<TrustedActivationMountReceipt> found =
        runner_->discoverProtectedLease(plan, *journal.admission, *journal.device);
    if (!found) return journal;
    // The found lease must pass the same check as a freshly acquired one before it is written, so
    // a mismatched receipt never reaches the journal.
    checkMountReceipt(*found, plan, planDigest, *journal.admission, *journal.device);
    TrustedActivationAdminJournal refreshed = journal;
    refreshed.mount = std::move(*found);
    // Persisted before the authorization is judged: the lease stays recorded even when the caller
    // is then refused, and a later call finds the mount already in the journal. The phase is left
    // as it was.
    store_->persist(refreshed);
    return refreshed;
}

void TrustedActivationAdminExecutor::checkRollbackAuthorization(
    const TrustedActivationRollbackAuthorization& authorization, TrustedActivationRollbackAction action,
    const TrustedActivationAdminPlan& plan, const std::string& planDigest,
    const TrustedActivationAdminJournal& journal) const {
    authorization.validateForAction(action, plan, planDigest, nowMs_());

    std::optional<std::string> journalMountIdentity;
    if (journal.mount) journalMountIdentity = journal.mount->mountIdentityDigest;
    const std::optional<std::string>& bound = authorization.mountIdentityDigest;

    switch (action) {
        case Action::deactivate:
        case Action::recoverPoisoned:
            // Compares two optionals: both empty is a match, and so are two equal digests, while
            // one empty and one set is a mismatch.
            if (bound != journalMountIdentity) throw Error::invalidAdmission("rollback mount binding is mismatched");
            return;
        case Action::retryRollbackRequired:
            if (!journalMountIdentity) {
                if (bound)
                    throw Error::invalidAdmission("mount-less rollback retry cannot carry a mount binding");
            } else if (!bound || *bound != *journalMountIdentity || !activation_admin_coding::isDigest(*bound)) {
                throw Error::invalidAdmission("rollback retry mount binding is mismatched");
            }
            return;
    }
}

void TrustedActivationAdminExecutor::performRollback(const TrustedActivationAdminPlan& plan,
                                                     const std::string& planDigest,
                                                     const TrustedActivationAdminJournal& journal) {
    try {
        std::optional<TrustedProtectedActivationAdmission> admission = journal.admission;
        // Activation journals the operation ID before it requests the admission, so an ID without
        // an admission may still stand for one that was granted. The runner is asked, so that it
        // can be withdrawn too.
        if (!admission && journal.admissionOperationID) {
            if (!journal.compatibilityTransition)
                throw Error::poisoned("rollback discovery has no compatibility transition receipt");
            admission = runner_->discoverProtectedAdmission(plan, planDigest, *journal.admissionOperationID,
                                                            *journal.compatibilityTransition);
        }

        std::optional<TrustedActivationDeviceProbe> device = journal.device;
        // Likewise, `attaching` is journaled before the attach itself, so a device may exist that
        // the journal does not name. It is validated before any withdrawal starts, so a device
        // that does not fit the plan is neither unmounted nor detached.
        if (!device) {
            device = runner_->discoverAttachedDevice(plan);
            if (device) validateAttachedDevice(*device, plan);
        }

        // Unmount before the lease goes, release the lease before the device
        // is detached, and withdraw the admission last.
        if (device) unmountDevice(plan, *device);
        if (journal.mount) releaseLease(*journal.mount);
        if (device) detachDevice(plan, *device);
        if (admission) withdrawAdmission(*admission);
        // The receipt goes before the journal is reset. If the reset fails or the process stops
        // between the two, the journal still names the effects and the rollback can run again; in
        // the reverse order a receipt could outlive the journal that accounts for it.
        store_->clearActiveReceipt(planDigest);
        resetToPlanOnly(planDigest);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // A crash inside the undo leaves the journal as it was.
        if (isSimulatedCrash(failure)) throw;
        // The journal handed in still names every effect, the withdrawn ones
        // too, so a retry repeats the whole procedure.
        markRollbackRequired(journal, failure);
    }
}

}  // namespace orvel::sync_model
