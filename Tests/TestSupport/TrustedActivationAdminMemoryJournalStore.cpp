/*
 * Keeps the journal and active receipt in plain members that a test can set or read directly.
 * Calls pass through enter, which records them and may throw before any change; the three writing
 * calls then take their effect and finish with leave, which may throw after it. The exclusive
 * section is a single flag, not a real mutex, so it detects re-entry but does not synchronise
 * threads.
 */
#include "TestSupport/TrustedActivationAdminMemoryJournalStore.hpp"

#include <algorithm>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminPhase.hpp"

namespace orvel::test_support::activation_admin {

namespace sm = orvel::sync_model;

// There is no default case, so a compiler that warns about unhandled enumerators can point out a
// new one; the final return covers values outside the enumeration.
std::string_view activationStoreCallName(ActivationStoreCall call) noexcept {
    switch (call) {
        case ActivationStoreCall::withExclusiveLock: return "withExclusiveLock";
        case ActivationStoreCall::load: return "load";
        case ActivationStoreCall::persist: return "persist";
        case ActivationStoreCall::persistActiveReceipt: return "persistActiveReceipt";
        case ActivationStoreCall::loadActiveReceipt: return "loadActiveReceipt";
        case ActivationStoreCall::clearActiveReceipt: return "clearActiveReceipt";
    }
    return "unknown";
}

// Arming again replaces the earlier error and its remaining count; they do not queue up. A count
// of 0 arms nothing.
void TrustedActivationAdminMemoryJournalStore::failWith(ActivationStoreCall call, std::exception_ptr error,
                                                        std::size_t times) {
    failures_[call] = ArmedFailure{std::move(error), times};
}

// Only the calls that end in leave consult this map, so arming a load or the lock here never
// throws.
void TrustedActivationAdminMemoryJournalStore::failAfterEffectWith(ActivationStoreCall call, std::exception_ptr error,
                                                                   std::size_t times) {
    lateFailures_[call] = ArmedFailure{std::move(error), times};
}

void TrustedActivationAdminMemoryJournalStore::clearFailure(ActivationStoreCall call) {
    failures_.erase(call);
    lateFailures_.erase(call);
}

// Includes calls that failed, since recording comes before any throw.
std::size_t TrustedActivationAdminMemoryJournalStore::count(ActivationStoreCall call) const noexcept {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

// A journal whose persist failed after its effect is listed too; one that failed before it is not.
std::string TrustedActivationAdminMemoryJournalStore::persistedPhases() const {
    std::string phases;
    for (const auto& written : persisted) {
        if (!phases.empty()) phases += ' ';
        phases += sm::rawValue(written.phase);
    }
    return phases;
}

void TrustedActivationAdminMemoryJournalStore::enter(ActivationStoreCall call) {
    calls.push_back(call);
    // Taking the lock is exempt because it is the call that opens the section. Other calls made
    // outside are counted but still carried out.
    if (call != ActivationStoreCall::withExclusiveLock && !insideLock_) ++callsOutsideLock;
    // The hook runs before the armed failure is looked up, so it can arm or clear a failure for
    // this very call. An exception from the hook itself ends the call and uses up no armed
    // failure.
    if (onCall) onCall(call);
    throwArmed(failures_, call);
}

void TrustedActivationAdminMemoryJournalStore::leave(ActivationStoreCall call) { throwArmed(lateFailures_, call); }

void TrustedActivationAdminMemoryJournalStore::throwArmed(std::map<ActivationStoreCall, ArmedFailure>& armed,
                                                          ActivationStoreCall call) {
    const auto found = armed.find(call);
    if (found == armed.end() || found->second.remaining == 0) return;
    const std::exception_ptr error = found->second.error;
    // Counted down before the throw, as nothing after it runs. With times 1 the first call throws
    // and leaves 0, and the second returns normally; always is never reduced.
    if (found->second.remaining != always) --found->second.remaining;
    std::rethrow_exception(error);
}

void TrustedActivationAdminMemoryJournalStore::withExclusiveLockRunning(const std::function<void()>& body) {
    enter(ActivationStoreCall::withExclusiveLock);
    // Thrown before the flag is touched, so a refused nested entry leaves the outer section marked
    // as held.
    if (lockHeldElsewhere || insideLock_) throw sm::TrustedActivationAdminError::lockUnavailable();
    insideLock_ = true;
    try {
        body();
    } catch (...) {
        // Without this reset a failing body would leave the section marked as held, and each later
        // attempt would be refused.
        insideLock_ = false;
        throw;
    }
    insideLock_ = false;
}

std::optional<sm::TrustedActivationAdminJournal> TrustedActivationAdminMemoryJournalStore::load() {
    enter(ActivationStoreCall::load);
    return journal;
}

void TrustedActivationAdminMemoryJournalStore::persist(const sm::TrustedActivationAdminJournal& written) {
    enter(ActivationStoreCall::persist);
    // Both writes come before leave, so a late failure still finds the journal stored and listed.
    journal = written;
    persisted.push_back(written);
    leave(ActivationStoreCall::persist);
}

void TrustedActivationAdminMemoryJournalStore::persistActiveReceipt(const sm::TrustedActivationMountReceipt& receipt,
                                                                    const std::string& planDigest) {
    enter(ActivationStoreCall::persistActiveReceipt);
    // Checked before anything is assigned, so a mismatched receipt leaves the previously published
    // one in place.
    if (receipt.planDigest != planDigest) {
        throw sm::TrustedActivationAdminError::invalidAdmission("active receipt plan binding mismatch");
    }
    activeReceipt = receipt;
    publishedReceipts.push_back(receipt);
    leave(ActivationStoreCall::persistActiveReceipt);
}

// Shared by load and clear without passing through enter, so clearing adds no loadActiveReceipt
// entry to the calls and does not trigger a failure armed for it. With no receipt held there is
// nothing to compare, and it returns none.
std::optional<sm::TrustedActivationMountReceipt> TrustedActivationAdminMemoryJournalStore::boundReceipt(
    const std::string& planDigest) const {
    if (activeReceipt && activeReceipt->planDigest != planDigest) {
        throw sm::TrustedActivationAdminError::poisoned("active receipt plan binding mismatch");
    }
    return activeReceipt;
}

std::optional<sm::TrustedActivationMountReceipt> TrustedActivationAdminMemoryJournalStore::loadActiveReceipt(
    const std::string& planDigest) {
    enter(ActivationStoreCall::loadActiveReceipt);
    return boundReceipt(planDigest);
}

// Clearing when no receipt is held succeeds. The list of published receipts is left as it was.
void TrustedActivationAdminMemoryJournalStore::clearActiveReceipt(const std::string& planDigest) {
    enter(ActivationStoreCall::clearActiveReceipt);
    (void)boundReceipt(planDigest);
    activeReceipt.reset();
    leave(ActivationStoreCall::clearActiveReceipt);
}

}  // namespace orvel::test_support::activation_admin
