/*
 * Recovers an activation after an interruption by comparing the stored journal with what the
 * runner finds, then confirming the activation or undoing it. The entry point works under the
 * store's exclusive lock and lets reconcile check the journal and dispatch on its phase. Phases
 * from admitting to mounted are undone, leaseAcquired is completed or undone depending on the
 * published receipt, and active is confirmed. A finished undo leaves a plan-only journal. A failed
 * undo is recorded as rollbackRequired and a failed confirmation as poisoned, and later recoveries
 * refuse both. Simulated crashes pass through without a journal write.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminExecutor.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminCoding.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminPhase.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationStateFaults.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Crypto/Sha256.hpp"

namespace orvel::sync_model {
namespace {

using Error = TrustedActivationAdminError;
using Phase = TrustedActivationAdminPhase;

// The longest validity of an admission, counted from now.
constexpr std::int64_t admissionLifetimeLimitMs = 300'000;

// These names reach the journal in hashed form: describeFailure puts them into the text that
// failureDigest hashes, so renaming one changes the digest recorded for the same failure.
std::string_view adminErrorCaseName(Error::Case c) noexcept {
    switch (c) {
        case Error::Case::invalidAdmission: return "invalidAdmission";
        case Error::Case::commandFailed: return "commandFailed";
        case Error::Case::simulatedCrash: return "simulatedCrash";
        case Error::Case::rollbackFailed: return "rollbackFailed";
        case Error::Case::poisoned: return "poisoned";
        case Error::Case::executorDisabled: return "executorDisabled";
        case Error::Case::lockUnavailable: return "lockUnavailable";
    }
    return "unknown";
}

// "<case>" for the cases without a payload, "<case>: <payload>" otherwise;
// any other exception is described by its own message.
std::string describeFailure(const std::exception& failure) {
    // An Error is described by its case and payload, not by what(). For example, executorDisabled
    // gives just that word, while commandFailed with the text "exact mount remains present" gives
    // "commandFailed: exact mount remains present".
    const auto* admin = dynamic_cast<const Error*>(&failure);
    if (admin == nullptr) return failure.what();
    std::string description(adminErrorCaseName(admin->errorCase()));
    switch (admin->errorCase()) {
        case Error::Case::simulatedCrash:
            description += ": ";
            description += rawValue(admin->failpoint());
            break;
        case Error::Case::executorDisabled:
        case Error::Case::lockUnavailable: break;
        default:
            description += ": ";
            description += admin->text();
            break;
    }
    return description;
}

// An exception_ptr can be inspected only by rethrowing it. It must not be null; the callers here
// pass current_exception() from inside a catch block.
bool isExecutorDisabled(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        return error.errorCase() == Error::Case::executorDisabled;
    } catch (...) {
        return false;
    }
}

}  // namespace

// Either of two exception types counts as a simulated crash. The catch blocks of the recovery use
// this to pass such a failure on before they write anything, so the journal stays as an
// interrupted process would leave it.
bool TrustedActivationAdminExecutor::isSimulatedCrash(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const TrustedActivationStateSimulatedCrash&) {
        return true;
    } catch (const Error& error) {
        return error.errorCase() == Error::Case::simulatedCrash;
    } catch (...) {
        return false;
    }
}

namespace {

// now < expiresAtMs <= now + limit, without overflowing near the ends of
// the 64-bit range.
bool admissionIsCurrent(std::int64_t expiresAtMs, std::int64_t nowMs) {
    // An expiry equal to now has already passed. With now at 1,000,000, expiries from 1,000,001 to
    // 1,300,000 are accepted, while 1,000,000 and 1,300,001 are refused.
    if (expiresAtMs <= nowMs) return false;
    // Beyond this point now + limit would not fit in 64 bits. The true sum is larger than any
    // expiry that can be stored, so the upper bound holds by itself.
    if (nowMs > std::numeric_limits<std::int64_t>::max() - admissionLifetimeLimitMs) return true;
    return expiresAtMs <= nowMs + admissionLifetimeLimitMs;
}

// A plan-only journal records nothing done: it binds no effect, whatever
// plan it was written for.
bool bindsNothing(const TrustedActivationAdminJournal& journal) {
    // Every optional part has to be absent. A verifiedReady journal that still carries a device,
    // for instance, does not count as empty and goes through the full checks in reconcile.
    return journal.schemaVersion == 1 && journal.phase == Phase::verifiedReady && !journal.admissionOperationID &&
           !journal.compatibilityTransition && !journal.admission && !journal.device && !journal.mount &&
           !journal.failureDigest;
}

// The parts each phase needs before it can be settled.
void requirePhaseParts(const TrustedActivationAdminJournal& journal) {
    // Reporting a missing part as poisoned here lets the undo and confirm methods dereference the
    // parts required for their phase without testing them again.
    const auto require = [](bool present, const char* text) {
        if (!present) throw Error::poisoned(text);
    };
    // These are the four parts that validateActive is given, so both phases that may lead to it
    // require all of them.
    const bool complete = journal.admission && journal.device && journal.mount && journal.compatibilityTransition;
    switch (journal.phase) {
        case Phase::admitting:
            require(journal.admissionOperationID && journal.compatibilityTransition,
                    "admitting journal has no operation ID");
            break;
        case Phase::admissionAccepted:
            require(journal.admission.has_value(), "admission journal is incomplete");
            break;
        case Phase::attached: require(journal.device.has_value(), "attached journal has no device"); break;
        case Phase::mounting: require(journal.device.has_value(), "mounting journal has no device"); break;
        case Phase::mounted: require(journal.device.has_value(), "mounted journal has no device"); break;
        case Phase::leaseAcquired: require(complete, "lease-acquired journal is incomplete"); break;
        case Phase::active: require(complete, "active journal is incomplete"); break;
        // An attaching journal need not name its device, because undoInterrupted looks the device
        // up by plan. The other three phases lead to no undo step and so need no part.
        case Phase::verifiedReady:
        case Phase::attaching:
        case Phase::rollbackRequired:
        case Phase::poisoned: break;
    }
}

}  // namespace

TrustedActivationAdminExecutor::TrustedActivationAdminExecutor(
    std::shared_ptr<TrustedActivationAdminJournalStore> store, std::shared_ptr<TrustedActivationAdminRunner> runner,
    Clock nowMs, FailpointHook failpoint)
    : store_(std::move(store)), runner_(std::move(runner)), nowMs_(std::move(nowMs)), failpoint_(std::move(failpoint)) {
    // The methods below use the store, the runner and the clock without a null test, so an absent
    // one is refused here and not in the middle of a recovery.
    if (!store_ || !runner_ || !nowMs_ || !failpoint_) {
        throw std::invalid_argument("activation executor needs a journal store, a runner, a clock and a failpoint hook");
    }
}

// Loading the journal, the runner's undo steps and the journal writes all happen inside one locked
// section, so the decision and the writes that follow from it belong together. The outcome is
// dropped; the caller learns of a failure by exception.
void TrustedActivationAdminExecutor::recovery(const TrustedActivationAdminPlan& plan) {
    store_->withExclusiveLock([&] {
        const std::string planDigest = validatedPlanDigest(plan);
        (void)reconcile(plan, planDigest);
    });
}

// Hashes the description, so the journal records a fixed-length value that is equal for equal
// failures and does not hold the message itself.
std::string TrustedActivationAdminExecutor::failureDigest(const std::exception& failure) {
    return platform::crypto::Sha256::hex(platform::crypto::bytesOf(describeFailure(failure)));
}

// A thrown value that is no std::exception has no message to hash, so all such failures share the
// digest of "unknown error".
std::string TrustedActivationAdminExecutor::failureDigest(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return failureDigest(error);
    } catch (...) {
        return platform::crypto::Sha256::hex(platform::crypto::bytesOf("unknown error"));
    }
}

// ---- Shared checks ---------------------------------------------------------

void TrustedActivationAdminExecutor::checkAdmissionBinding(const TrustedProtectedActivationAdmission& admission,
                                                           const TrustedActivationAdminPlan& plan,
                                                           const std::string& planDigest,
                                                           const TrustedActivationCompatibilityTransition& transition) {
    using activation_admin_coding::isDigest;
    using activation_admin_coding::isIdentifier;
    // The admission's own ID and digest can only be checked for form; the rest must equal the
    // plan, its digest or the transition receipt, and both flags must be true. The operation ID is
    // compared with one derived again from planDigest. Expiry is left out on purpose of the check,
    // because the undo must also recognise an admission that has expired; validateAdmission adds
    // the time window.
    const bool bound =
        isIdentifier(admission.admissionID) &&
        admission.admissionOperationID == expectedAdmissionOperationID(planDigest) &&
        isDigest(admission.admissionDigest) && admission.planDigest == planDigest &&
        admission.authoritySnapshotDigest == plan.authoritySnapshotDigest &&
        admission.currentViewHash == plan.currentViewHash && admission.generationID == plan.generationID &&
        admission.adminCodeIdentity == plan.adminCodeIdentity &&
        admission.compatibilityTransitionReceiptDigest == transition.transitionReceiptDigest &&
        admission.compatibilityAbsent && admission.authorityDrained;
    if (!bound) throw Error::invalidAdmission("protected admission is stale or mismatched");
}

void TrustedActivationAdminExecutor::validateAdmission(const TrustedProtectedActivationAdmission& admission,
                                                       const TrustedActivationAdminPlan& plan,
                                                       const std::string& planDigest,
                                                       const TrustedActivationCompatibilityTransition& transition) const {
    // The clock is read once, so both ends of the validity window are judged against the same
    // instant.
    const std::int64_t now = nowMs_();
    transition.validate(plan);
    checkAdmissionBinding(admission, plan, planDigest, transition);
    if (!admissionIsCurrent(admission.expiresAtMs, now)) {
        throw Error::invalidAdmission("protected admission is stale or mismatched");
    }
}

void TrustedActivationAdminExecutor::checkMountReceipt(const TrustedActivationMountReceipt& receipt,
                                                       const TrustedActivationAdminPlan& plan,
                                                       const std::string& planDigest,
                                                       const TrustedProtectedActivationAdmission& admission,
                                                       const TrustedActivationDeviceProbe& device) {
    using activation_admin_coding::isDigest;
    using activation_admin_coding::isIdentifier;
    // Ties the receipt to the plan, the admission and the probed device together, so a receipt for
    // the same plan but another device or admission is refused. The mount identity, the lease
    // receipt digest and the lease ID have no counterpart to compare with here, so only their form
    // is checked.
    const bool bound = receipt.planDigest == planDigest && receipt.admissionID == admission.admissionID &&
                       receipt.admissionDigest == admission.admissionDigest &&
                       receipt.deviceIdentityDigest == device.deviceIdentityDigest &&
                       receipt.bsdWholeDisk == device.bsdWholeDisk &&
                       receipt.cartridgeBindingDigest == plan.cartridgeBindingDigest &&
                       receipt.authoritySnapshotDigest == plan.authoritySnapshotDigest &&
                       receipt.adminCodeIdentity == plan.adminCodeIdentity &&
                       receipt.currentViewHash == plan.currentViewHash && receipt.generationID == plan.generationID &&
                       isDigest(receipt.mountIdentityDigest) && isDigest(receipt.protectedLeaseReceiptDigest) &&
                       isIdentifier(receipt.protectedLeaseID) &&
                       receipt.mountPoint == TrustedActivationMountReceipt::expectedMountPoint &&
                       receipt.fsType == TrustedActivationMountReceipt::expectedFSType;
    if (!bound) throw Error::invalidAdmission("mount/lease receipt is mismatched");
}

// ---- Undo steps ------------------------------------------------------------

void TrustedActivationAdminExecutor::withdrawAdmission(const TrustedProtectedActivationAdmission& admission) {
    // A cancel call that returns is not taken as proof. The admission is looked for afterwards,
    // and the throw keeps the undo from resetting the journal while the admission still exists.
    runner_->cancelProtectedAdmission(admission);
    if (!runner_->protectedAdmissionIsAbsent(admission)) {
        throw Error::commandFailed("protected admission remains present");
    }
}

void TrustedActivationAdminExecutor::unmountDevice(const TrustedActivationAdminPlan& plan,
                                                   const TrustedActivationDeviceProbe& device) {
    // No mount counts as success, which lets an undo be repeated after a crash that came later
    // than the unmount. The second discovery confirms that the unmount took effect.
    if (!runner_->discoverExactMount(plan, device)) return;
    runner_->unmountExact(device);
    if (runner_->discoverExactMount(plan, device)) throw Error::commandFailed("exact mount remains present");
}

void TrustedActivationAdminExecutor::releaseLease(const TrustedActivationMountReceipt& mount) {
    // The release is requested without first asking whether the lease still exists, so a repeated
    // undo sends the request again.
    runner_->releaseProtectedLease(mount);
    if (!runner_->protectedLeaseIsAbsent(mount)) throw Error::commandFailed("protected lease remains present");
}

void TrustedActivationAdminExecutor::detachDevice(const TrustedActivationAdminPlan& plan,
                                                  const TrustedActivationDeviceProbe& device) {
    runner_->detachExact(device);
    // The search goes by plan and not by the device just detached, so whatever device is still
    // found for this plan counts as a failure.
    if (runner_->discoverAttachedDevice(plan)) throw Error::commandFailed("attached device remains present");
}

void TrustedActivationAdminExecutor::resetToPlanOnly(const std::string& planDigest) {
    // Starting from a fresh journal drops the admission, device, mount and failure digest of the
    // earlier attempt. The result satisfies bindsNothing, so the next reconcile returns at once.
    TrustedActivationAdminJournal planOnly;
    planOnly.schemaVersion = 1;
    planOnly.planDigest = planDigest;
    planOnly.phase = Phase::verifiedReady;
    store_->persist(planOnly);
}

// ---- Failure journals ------------------------------------------------------

void TrustedActivationAdminExecutor::poisonJournal(const TrustedActivationAdminJournal& journal,
                                                   const std::exception_ptr& failure, const std::string& text) {
    // The copy keeps the parts already bound on record; only the phase and the failure digest
    // change.
    TrustedActivationAdminJournal poisoned = journal;
    poisoned.phase = Phase::poisoned;
    poisoned.failureDigest = failureDigest(failure);
    // The journal is written before the error is thrown, so the next recovery stops at the
    // poisoned phase. If the write itself fails, that exception reaches the caller instead.
    store_->persist(poisoned);
    throw Error::poisoned(text);
}

void TrustedActivationAdminExecutor::markRollbackRequired(const TrustedActivationAdminJournal& journal,
                                                          const std::exception_ptr& failure) {
    // Carries over each part that may still exist, so the record names what is left to clean up.
    // The caller may pass a journal with a lease that was found during the undo and is not yet in
    // the stored one.
    TrustedActivationAdminJournal required;
    required.schemaVersion = 1;
    required.planDigest = journal.planDigest;
    required.phase = Phase::rollbackRequired;
    required.admissionOperationID = journal.admissionOperationID;
    required.compatibilityTransition = journal.compatibilityTransition;
    required.admission = journal.admission;
    required.device = journal.device;
    required.mount = journal.mount;
    required.failureDigest = failureDigest(failure);
    store_->persist(required);
    throw Error::rollbackFailed("partial activation rollback failed");
}

// ---- Reconciliation --------------------------------------------------------

TrustedActivationAdminExecutor::RecoveryOutcome TrustedActivationAdminExecutor::reconcile(
    const TrustedActivationAdminPlan& plan, const std::string& planDigest) {
    const std::optional<TrustedActivationAdminJournal> loaded = store_->load();
    // An empty outcome tells the caller that no activation stands. This test comes before the
    // digest comparison, so a plan-only journal left by another plan does not block this one.
    if (!loaded || bindsNothing(*loaded)) return {};
    const TrustedActivationAdminJournal& journal = *loaded;

    // From here on the journal binds something, so it must belong to this very plan; undoing or
    // confirming it under another plan would compare its parts with the wrong values.
    if (journal.schemaVersion != 1 || journal.planDigest != planDigest) {
        throw Error::poisoned("activation journal binding mismatch");
    }
    validateJournalShape(journal);
    // The operation ID and the transition receipt come as a pair. A journal with just one of them
    // is refused, and a receipt that is present must also fit the plan.
    if (journal.admissionOperationID) {
        if (!journal.compatibilityTransition) {
            throw Error::poisoned("activation journal lost its compatibility transition receipt");
        }
        journal.compatibilityTransition->validate(plan);
    } else if (journal.compatibilityTransition) {
        throw Error::poisoned("ready activation journal unexpectedly carries a compatibility transition receipt");
    }
    // The last check before the dispatch; the runner has not been called yet, so a refused journal
    // leaves the device, the mount and the lease untouched.
    requirePhaseParts(journal);

    switch (journal.phase) {
        case Phase::verifiedReady: return {};
        case Phase::admitting:
        case Phase::admissionAccepted:
        case Phase::attaching:
        case Phase::attached:
        case Phase::mounting:
        case Phase::mounted: return undoInterrupted(plan, planDigest, journal);
        case Phase::leaseAcquired: return reconcileLeaseAcquired(plan, planDigest, journal);
        case Phase::active: return confirmActive(plan, planDigest, journal);
        case Phase::rollbackRequired:
        case Phase::poisoned: break;
    }
    // Neither of these two phases is retried. The runner is not called and the journal is not
    // rewritten, so a further recovery ends here again until the journal is changed by other
    // means.
    throw Error::rollbackFailed("operator recovery is required before activation can continue");
}

// Undoes in a fixed order: unmount, release the lease, detach, withdraw the admission. Each phase
// uses the part of that sequence it can have reached. A step confirms its result before the next
// one starts, and the plan-only journal is written last, so an interruption anywhere before that
// makes the next recovery repeat the undo from the old journal.
TrustedActivationAdminExecutor::RecoveryOutcome TrustedActivationAdminExecutor::undoInterrupted(
    const TrustedActivationAdminPlan& plan, const std::string& planDigest,
    const TrustedActivationAdminJournal& journal) {
    // The journal a failed undo records: the one read, plus a lease found by
    // discovery that binds this activation.
    TrustedActivationAdminJournal handedOver = journal;
    try {
        switch (journal.phase) {
            case Phase::admitting: {
                // A crash while admitting leaves an admission that may have
                // outlived its validity window; only its binding decides
                // whether it is this activation's to withdraw.
                const auto found = runner_->discoverProtectedAdmission(
                    plan, planDigest, *journal.admissionOperationID, *journal.compatibilityTransition);
                // Finding nothing leaves nothing to withdraw. An admission that fails the binding
                // check is not cancelled: the exception goes to the catch below and the journal
                // becomes rollbackRequired.
                if (found) {
                    checkAdmissionBinding(*found, plan, planDigest, *journal.compatibilityTransition);
                    withdrawAdmission(*found);
                }
                break;
            }
            case Phase::admissionAccepted: withdrawAdmission(*journal.admission); break;
            case Phase::attaching: {
                // The device comes from discovery and not from the journal, so it is validated
                // against the plan before anything is unmounted or detached.
                if (const auto device = runner_->discoverAttachedDevice(plan)) {
                    validateAttachedDevice(*device, plan);
                    unmountDevice(plan, *device);
                    detachDevice(plan, *device);
                }
                if (journal.admission) withdrawAdmission(*journal.admission);
                break;
            }
            case Phase::attached:
            case Phase::mounting:
                unmountDevice(plan, *journal.device);
                detachDevice(plan, *journal.device);
                if (journal.admission) withdrawAdmission(*journal.admission);
                break;
            case Phase::mounted:
            case Phase::leaseAcquired: {
                std::optional<TrustedActivationMountReceipt> lease = journal.mount;
                if (journal.admission) {
                    // A mounted journal may lack the receipt although a lease exists, so the lease
                    // is looked up through the admission and the device. Skipping this would
                    // detach the device and leave the lease behind.
                    if (!lease) {
                        if (const auto found = runner_->discoverProtectedLease(plan, *journal.admission,
                                                                               *journal.device)) {
                            checkMountReceipt(*found, plan, planDigest, *journal.admission, *journal.device);
                            lease = found;
                            // Noted as soon as the check passes, so that if a later step fails,
                            // the rollbackRequired journal names the lease that remains.
                            handedOver.mount = found;
                        }
                    } else {
                        // A receipt from the journal gets the same check as a discovered one, and
                        // it runs before the first step that changes anything.
                        checkMountReceipt(*lease, plan, planDigest, *journal.admission, *journal.device);
                    }
                }
                unmountDevice(plan, *journal.device);
                if (lease) releaseLease(*lease);
                detachDevice(plan, *journal.device);
                if (journal.admission) withdrawAdmission(*journal.admission);
                // Cleared before the journal is reset. In the opposite order, a crash between the
                // two would leave a published receipt beside a journal that says nothing is
                // active.
                store_->clearActiveReceipt(planDigest);
                break;
            }
            // reconcile does not send these phases here; they are listed so that the switch names
            // each phase.
            case Phase::verifiedReady:
            case Phase::active:
            case Phase::rollbackRequired:
            case Phase::poisoned: break;
        }
        resetToPlanOnly(planDigest);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // A crash inside the undo leaves the journal read for the next
        // recovery, which undoes again from it.
        if (isSimulatedCrash(failure)) throw;
        // This call ends in an exception, so the return below is reached only after a complete
        // undo.
        markRollbackRequired(handedOver, failure);
    }
    return {};
}

TrustedActivationAdminExecutor::RecoveryOutcome TrustedActivationAdminExecutor::reconcileLeaseAcquired(
    const TrustedActivationAdminPlan& plan, const std::string& planDigest,
    const TrustedActivationAdminJournal& journal) {
    // Reading the published receipt decides between completing and undoing;
    // when it cannot be read nothing is decided and the journal stays.
    const std::optional<TrustedActivationMountReceipt> published = store_->loadActiveReceipt(planDigest);
    // A receipt that is missing or differs from the journal's means this activation was not
    // published, so it is undone. An equal one means only the change of phase is outstanding.
    if (!published || *published != *journal.mount) return undoInterrupted(plan, planDigest, journal);

    try {
        // The published receipt alone does not settle it. The runner has to accept the activation
        // first, and if it throws, the journal is not moved to active.
        runner_->validateActive(plan, *journal.admission, *journal.device, *journal.mount,
                                *journal.compatibilityTransition);
        TrustedActivationAdminJournal active = journal;
        active.phase = Phase::active;
        store_->persist(active);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // A disabled executor or an unavailable control is an outage, not a
        // verdict on the published activation, and a crash settles nothing:
        // the journal stays as it is.
        if (isExecutorDisabled(failure) || isSimulatedCrash(failure)) throw;
        poisonJournal(journal, failure, "published active receipt could not be reconciled");
    }
    return {journal.mount};
}

// Confirms an activation the journal already calls active, and never undoes it. A missing or
// different receipt therefore poisons the journal here, where reconcileLeaseAcquired would undo.
// Reading the receipt also lies inside the try block, so a failed read is handled like a failed
// validation.
TrustedActivationAdminExecutor::RecoveryOutcome TrustedActivationAdminExecutor::confirmActive(
    const TrustedActivationAdminPlan& plan, const std::string& planDigest,
    const TrustedActivationAdminJournal& journal) {
    try {
        runner_->validateActive(plan, *journal.admission, *journal.device, *journal.mount,
                                *journal.compatibilityTransition);
        const std::optional<TrustedActivationMountReceipt> published = store_->loadActiveReceipt(planDigest);
        if (!published || *published != *journal.mount) {
            // Thrown into the catch below, so a receipt mismatch gets a failure digest and a
            // poisoned journal just like an error from the runner.
            throw Error::commandFailed("active receipt is missing or mismatched");
        }
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // A disabled executor or a simulated crash says nothing about the mount or the lease, so
        // the journal stays active and a later recovery can confirm it.
        if (isExecutorDisabled(failure) || isSimulatedCrash(failure)) throw;
        poisonJournal(journal, failure, "active mount/lease validation failed");
    }
    return {journal.mount};
}

}  // namespace orvel::sync_model
