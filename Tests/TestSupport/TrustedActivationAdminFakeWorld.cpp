/*
 * Plays the outside world of an activation in memory, so that an executor can be run, interrupted
 * and rolled back without real devices. Four lists hold what currently exists: admissions,
 * devices, mounts and leases. Every runner method passes through enter first, which records the
 * call, runs the hook and throws an armed failure; only then does the method read or change a
 * list, so a failed call leaves them as they were. Acquiring calls add the records prepared in the
 * constructor, undo calls remove them by key, and the discover and absence calls report what is
 * held. Tests set failures and undos that do not take, then read the lists and the call trace.
 */
#include "TestSupport/TrustedActivationAdminFakeWorld.hpp"

#include <algorithm>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "TestSupport/TrustedActivationAdminFixtures.hpp"

namespace orvel::test_support::activation_admin {

namespace sm = orvel::sync_model;

// Without a default label, compilers that check switches can point out a newly added call that has
// no name here. "unknown" is reached only for a value outside the cases.
std::string_view activationRunnerCallName(ActivationRunnerCall call) noexcept {
    switch (call) {
        case ActivationRunnerCall::rederiveSignedCodeIdentity: return "rederiveSignedCodeIdentity";
        case ActivationRunnerCall::compatibilityTransition: return "compatibilityTransition";
        case ActivationRunnerCall::requestProtectedAdmission: return "requestProtectedAdmission";
        case ActivationRunnerCall::discoverProtectedAdmission: return "discoverProtectedAdmission";
        case ActivationRunnerCall::revalidateProtectedAdmission: return "revalidateProtectedAdmission";
        case ActivationRunnerCall::cancelProtectedAdmission: return "cancelProtectedAdmission";
        case ActivationRunnerCall::protectedAdmissionIsAbsent: return "protectedAdmissionIsAbsent";
        case ActivationRunnerCall::attachReadonlyNoAutoMount: return "attachReadonlyNoAutoMount";
        case ActivationRunnerCall::discoverAttachedDevice: return "discoverAttachedDevice";
        case ActivationRunnerCall::validateFSKitMountReadiness: return "validateFSKitMountReadiness";
        case ActivationRunnerCall::mountExactFSKit: return "mountExactFSKit";
        case ActivationRunnerCall::discoverExactMount: return "discoverExactMount";
        case ActivationRunnerCall::verifyMountAndAcquireProtectedLease: return "verifyMountAndAcquireProtectedLease";
        case ActivationRunnerCall::discoverProtectedLease: return "discoverProtectedLease";
        case ActivationRunnerCall::validateActive: return "validateActive";
        case ActivationRunnerCall::releaseProtectedLease: return "releaseProtectedLease";
        case ActivationRunnerCall::protectedLeaseIsAbsent: return "protectedLeaseIsAbsent";
        case ActivationRunnerCall::validateSignedRollbackAuthorization: return "validateSignedRollbackAuthorization";
        case ActivationRunnerCall::unmountExact: return "unmountExact";
        case ActivationRunnerCall::detachExact: return "detachExact";
    }
    return "unknown";
}

namespace {

// Records are compared by one key, not field by field: one that differs elsewhere but has the same
// key counts as held.
template <class Record, class Key>
bool fakeWorldHolds(const std::vector<Record>& held, const Record& wanted, Key key) {
    return std::any_of(held.begin(), held.end(), [&](const Record& r) { return key(r) == key(wanted); });
}

// Removes every record with the key, so duplicates left by repeated acquiring go in a single undo.
// When none matches, nothing changes and no error is raised.
template <class Record, class Key>
void fakeWorldRemove(std::vector<Record>& held, const Record& wanted, Key key) {
    std::erase_if(held, [&](const Record& r) { return key(r) == key(wanted); });
}

const std::string& fakeWorldAdmissionKey(const sm::TrustedProtectedActivationAdmission& a) { return a.admissionID; }
// The whole-disk name identifies both an attached device and its mount, since `mounts` holds
// device records as well.
const std::string& fakeWorldDeviceKey(const sm::TrustedActivationDeviceProbe& d) { return d.bsdWholeDisk; }
const std::string& fakeWorldLeaseKey(const sm::TrustedActivationMountReceipt& m) { return m.protectedLeaseID; }

}  // namespace

// Later records build on earlier ones: the admission takes the transition's digest, and the lease
// takes the admission and the device. Members are initialised in the order they are declared, so
// the declarations must keep this order.
TrustedActivationAdminFakeWorld::TrustedActivationAdminFakeWorld(const sm::TrustedActivationAdminPlan& plan)
    : planDigest(plan.canonicalDigest()),
      transition(sampleTransition(plan)),
      nextAdmission(sampleAdmission(plan, transition.transitionReceiptDigest)),
      nextDevice(sampleDevice(plan)),
      nextLease(sampleMountReceipt(plan, nextAdmission, nextDevice)) {}

// Replaces the lists directly, without going through enter: nothing is recorded and no armed
// failure fires. Afterwards validateActive accepts the prepared admission, device and lease.
void TrustedActivationAdminFakeWorld::seedFullActivation() {
    admissions = {nextAdmission};
    devices = {nextDevice};
    mounts = {nextDevice};
    leases = {nextLease};
}

// A single leftover in one of the four lists makes this false, for example a mount whose device
// was already detached.
bool TrustedActivationAdminFakeWorld::isEmpty() const noexcept {
    return admissions.empty() && devices.empty() && mounts.empty() && leases.empty();
}

// Builds up the journal in the order an activation gains its facts, and returns where the phase
// has no more. `attaching` thus has an admission but no device, and `attached` a device but no
// mount receipt.
sm::TrustedActivationAdminJournal TrustedActivationAdminFakeWorld::sampleJournal(sm::TrustedActivationAdminPhase phase,
                                                                               bool withMount) const {
    using Phase = sm::TrustedActivationAdminPhase;
    sm::TrustedActivationAdminJournal journal;
    journal.planDigest = planDigest;
    journal.phase = phase;
    // A ready journal carries just the plan digest and the phase, with no operation begun.
    if (phase == Phase::verifiedReady) return journal;
    journal.admissionOperationID = sm::expectedAdmissionOperationID(planDigest);
    journal.compatibilityTransition = transition;
    if (phase == Phase::admitting) return journal;
    journal.admission = nextAdmission;
    if (phase == Phase::admissionAccepted || phase == Phase::attaching) return journal;
    journal.device = nextDevice;
    if (phase == Phase::attached || phase == Phase::mounting) return journal;
    // `withMount` matters for this phase alone: false gives a journal that reached `mounted`
    // without a recorded receipt.
    if (phase == Phase::mounted && !withMount) return journal;
    journal.mount = nextLease;
    // Phases that get this far hold every earlier fact; only these two also carry a failure
    // digest.
    if (phase == Phase::rollbackRequired || phase == Phase::poisoned) journal.failureDigest = digestOf('0');
    return journal;
}

// Arming a call again replaces its earlier error and count. The error must not be null, because
// enter rethrows it; a count of 0 lets the call pass.
void TrustedActivationAdminFakeWorld::failWith(ActivationRunnerCall call, std::exception_ptr error,
                                               std::size_t times) {
    failures_[call] = ArmedFailure{std::move(error), times};
}

void TrustedActivationAdminFakeWorld::clearFailure(ActivationRunnerCall call) { failures_.erase(call); }

// The undo calls ask undoTakes before removing a record. When it says no, the call is still
// recorded and returns normally, but the record stays and the matching absence check keeps
// answering false. That differs from failWith, where the call itself throws.
void TrustedActivationAdminFakeWorld::makeUndoNotTake(ActivationRunnerCall undo) { stickyUndos_.insert(undo); }

// Does not make up for an undo that was skipped; the undo has to be called again to remove the
// record.
void TrustedActivationAdminFakeWorld::makeUndoTake(ActivationRunnerCall undo) { stickyUndos_.erase(undo); }

// Calls that ended in an armed failure count too, since enter records before it throws.
std::size_t TrustedActivationAdminFakeWorld::count(ActivationRunnerCall call) const noexcept {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

// Names are joined by single spaces in call order, as in "discoverAttachedDevice
// attachReadonlyNoAutoMount"; no calls give an empty string.
std::string TrustedActivationAdminFakeWorld::callTrace() const {
    std::string trace;
    for (const auto call : calls) {
        if (!trace.empty()) trace += ' ';
        trace += activationRunnerCallName(call);
    }
    return trace;
}

// The order matters: recording first keeps failed calls in the trace, and running the hook before
// the lookup lets it arm or clear a failure for this very call. An exception from the hook leaves
// the failure count untouched.
void TrustedActivationAdminFakeWorld::enter(ActivationRunnerCall call) {
    calls.push_back(call);
    if (onCall) onCall(call);
    const auto armed = failures_.find(call);
    // A used-up failure stays in the map with 0 remaining and is passed over here.
    if (armed == failures_.end() || armed->second.remaining == 0) return;
    const std::exception_ptr error = armed->second.error;
    // Armed with 2, the first two calls throw and the third goes through; `always` is never
    // counted down.
    if (armed->second.remaining != always) --armed->second.remaining;
    std::rethrow_exception(error);
}

// Nothing is examined: the check succeeds unless a failure is armed or the hook throws.
void TrustedActivationAdminFakeWorld::rederiveSignedCodeIdentity(const sm::TrustedActivationAdminPlan&) {
    enter(ActivationRunnerCall::rederiveSignedCodeIdentity);
}

sm::TrustedActivationCompatibilityTransition TrustedActivationAdminFakeWorld::compatibilityTransition(
    const sm::TrustedActivationAdminPlan&) {
    enter(ActivationRunnerCall::compatibilityTransition);
    return transition;
}

// Appends even when the same admission is already held, so a repeated request shows up as a second
// entry in the list. The arguments are not looked at; the prepared record is what comes back.
sm::TrustedProtectedActivationAdmission TrustedActivationAdminFakeWorld::requestProtectedAdmission(
    const sm::TrustedActivationAdminPlan&, const std::string&, const std::string&,
    const sm::TrustedActivationCompatibilityTransition&) {
    enter(ActivationRunnerCall::requestProtectedAdmission);
    admissions.push_back(nextAdmission);
    return nextAdmission;
}

// Matches by operation ID rather than by admission ID, so an admission can be found again by a
// caller that never received the reply to its request.
std::optional<sm::TrustedProtectedActivationAdmission> TrustedActivationAdminFakeWorld::discoverProtectedAdmission(
    const sm::TrustedActivationAdminPlan&, const std::string&, const std::string& operationID,
    const sm::TrustedActivationCompatibilityTransition&) {
    enter(ActivationRunnerCall::discoverProtectedAdmission);
    for (const auto& admission : admissions) {
        if (admission.admissionOperationID == operationID) return admission;
    }
    return std::nullopt;
}

void TrustedActivationAdminFakeWorld::revalidateProtectedAdmission(
    const sm::TrustedProtectedActivationAdmission& admission, const sm::TrustedActivationAdminPlan&,
    const std::string&, const sm::TrustedActivationCompatibilityTransition&) {
    enter(ActivationRunnerCall::revalidateProtectedAdmission);
    // Only presence is tested; an admission whose other fields have changed still passes if its ID
    // is held.
    if (!fakeWorldHolds(admissions, admission, fakeWorldAdmissionKey)) {
        throw sm::TrustedActivationAdminError::commandFailed("fake world holds no such admission");
    }
}

void TrustedActivationAdminFakeWorld::cancelProtectedAdmission(
    const sm::TrustedProtectedActivationAdmission& admission) {
    enter(ActivationRunnerCall::cancelProtectedAdmission);
    if (undoTakes(ActivationRunnerCall::cancelProtectedAdmission))
        fakeWorldRemove(admissions, admission, fakeWorldAdmissionKey);
}

// Looks at the list itself, not at whether a cancel was called, and so reveals a cancel that did
// not take.
bool TrustedActivationAdminFakeWorld::protectedAdmissionIsAbsent(
    const sm::TrustedProtectedActivationAdmission& admission) {
    enter(ActivationRunnerCall::protectedAdmissionIsAbsent);
    return !fakeWorldHolds(admissions, admission, fakeWorldAdmissionKey);
}

sm::TrustedActivationDeviceProbe TrustedActivationAdminFakeWorld::attachReadonlyNoAutoMount(
    const sm::TrustedActivationAdminPlan&) {
    enter(ActivationRunnerCall::attachReadonlyNoAutoMount);
    devices.push_back(nextDevice);
    return nextDevice;
}

// Gives the earliest attached device and does not compare it with the plan, so a test that puts
// another device in the list gets that one back.
std::optional<sm::TrustedActivationDeviceProbe> TrustedActivationAdminFakeWorld::discoverAttachedDevice(
    const sm::TrustedActivationAdminPlan&) {
    enter(ActivationRunnerCall::discoverAttachedDevice);
    if (devices.empty()) return std::nullopt;
    return devices.front();
}

void TrustedActivationAdminFakeWorld::validateFSKitMountReadiness(const sm::TrustedActivationAdminPlan&) {
    enter(ActivationRunnerCall::validateFSKitMountReadiness);
}

void TrustedActivationAdminFakeWorld::mountExactFSKit(const sm::TrustedActivationAdminPlan&,
                                                      const sm::TrustedActivationDeviceProbe& device) {
    enter(ActivationRunnerCall::mountExactFSKit);
    // Mounting the same disk twice keeps one entry, unlike attaching, which appends each time. The
    // device need not be in `devices`.
    if (!fakeWorldHolds(mounts, device, fakeWorldDeviceKey)) mounts.push_back(device);
}

bool TrustedActivationAdminFakeWorld::discoverExactMount(const sm::TrustedActivationAdminPlan&,
                                                         const sm::TrustedActivationDeviceProbe& device) {
    enter(ActivationRunnerCall::discoverExactMount);
    return fakeWorldHolds(mounts, device, fakeWorldDeviceKey);
}

// Neither the mount nor the admission is checked here; the prepared lease is handed out whatever
// the lists hold.
sm::TrustedActivationMountReceipt TrustedActivationAdminFakeWorld::verifyMountAndAcquireProtectedLease(
    const sm::TrustedActivationAdminPlan&, const sm::TrustedProtectedActivationAdmission&,
    const sm::TrustedActivationDeviceProbe&) {
    enter(ActivationRunnerCall::verifyMountAndAcquireProtectedLease);
    leases.push_back(nextLease);
    return nextLease;
}

// Returns the first lease held without matching it to the admission or device passed in.
std::optional<sm::TrustedActivationMountReceipt> TrustedActivationAdminFakeWorld::discoverProtectedLease(
    const sm::TrustedActivationAdminPlan&, const sm::TrustedProtectedActivationAdmission&,
    const sm::TrustedActivationDeviceProbe&) {
    enter(ActivationRunnerCall::discoverProtectedLease);
    if (leases.empty()) return std::nullopt;
    return leases.front();
}

void TrustedActivationAdminFakeWorld::validateActive(const sm::TrustedActivationAdminPlan&,
                                                     const sm::TrustedProtectedActivationAdmission& admission,
                                                     const sm::TrustedActivationDeviceProbe& device,
                                                     const sm::TrustedActivationMountReceipt& mount,
                                                     const sm::TrustedActivationCompatibilityTransition&) {
    enter(ActivationRunnerCall::validateActive);
    // All four facts must hold together, and the device is looked up twice: as attached and as
    // mounted. Whichever is missing, the error is the same.
    if (!fakeWorldHolds(admissions, admission, fakeWorldAdmissionKey) ||
        !fakeWorldHolds(devices, device, fakeWorldDeviceKey) || !fakeWorldHolds(mounts, device, fakeWorldDeviceKey) ||
        !fakeWorldHolds(leases, mount, fakeWorldLeaseKey)) {
        throw sm::TrustedActivationAdminError::commandFailed("fake world activation is not intact");
    }
}

// Takes away the lease alone; the mount, device and admission each need their own undo.
void TrustedActivationAdminFakeWorld::releaseProtectedLease(const sm::TrustedActivationMountReceipt& mount) {
    enter(ActivationRunnerCall::releaseProtectedLease);
    if (undoTakes(ActivationRunnerCall::releaseProtectedLease)) fakeWorldRemove(leases, mount, fakeWorldLeaseKey);
}

bool TrustedActivationAdminFakeWorld::protectedLeaseIsAbsent(const sm::TrustedActivationMountReceipt& mount) {
    enter(ActivationRunnerCall::protectedLeaseIsAbsent);
    return !fakeWorldHolds(leases, mount, fakeWorldLeaseKey);
}

// Accepts whatever authorization it is given; a refusal has to be armed through failWith.
void TrustedActivationAdminFakeWorld::validateSignedRollbackAuthorization(
    const sm::TrustedActivationRollbackAuthorization&, const sm::TrustedActivationAdminPlan&,
    const sm::TrustedActivationAdminJournal&) {
    enter(ActivationRunnerCall::validateSignedRollbackAuthorization);
}

// The device stays attached afterwards, until detachExact removes it from `devices`.
void TrustedActivationAdminFakeWorld::unmountExact(const sm::TrustedActivationDeviceProbe& device) {
    enter(ActivationRunnerCall::unmountExact);
    if (undoTakes(ActivationRunnerCall::unmountExact)) fakeWorldRemove(mounts, device, fakeWorldDeviceKey);
}

// Does not insist on an earlier unmount: detaching first leaves the entry in `mounts`, and isEmpty
// then stays false. The call trace shows the order used.
void TrustedActivationAdminFakeWorld::detachExact(const sm::TrustedActivationDeviceProbe& device) {
    enter(ActivationRunnerCall::detachExact);
    if (undoTakes(ActivationRunnerCall::detachExact)) fakeWorldRemove(devices, device, fakeWorldDeviceKey);
}

}  // namespace orvel::test_support::activation_admin
