#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminRunner.hpp"

// A fake TrustedActivationAdminRunner: a small "world" holding the effects an
// activation leaves behind (admissions, attached devices, exact mounts and
// protected leases), for the executor suites.
//
//   auto world = std::make_shared<TrustedActivationAdminFakeWorld>(samplePlan());
//   world->seedFullActivation();                       // everything present
//   world->fail(ActivationRunnerCall::validateActive,
//               TrustedActivationAdminError::executorDisabled());
//   world->makeUndoNotTake(ActivationRunnerCall::unmountExact);
//   ... run the executor ...
//   EXPECT_EQ(world->count(ActivationRunnerCall::detachExact), 1u);
//   EXPECT_TRUE(world->isEmpty());
//
// Behaviour of each requirement (every call is first recorded in `calls`,
// then `onCall` runs, then an armed failure is thrown, before any effect):
// - compatibilityTransition returns `transition`.
// - requestProtectedAdmission adds `nextAdmission` to `admissions` and
//   returns it; discoverProtectedAdmission returns the first held admission
//   whose admissionOperationID is the one asked for; revalidate fails with
//   commandFailed when the admission (by admissionID) is not held;
//   cancelProtectedAdmission removes it (by admissionID);
//   protectedAdmissionIsAbsent answers whether none with that ID is held.
// - attachReadonlyNoAutoMount adds `nextDevice` to `devices` and returns it;
//   discoverAttachedDevice returns the first held device; detachExact
//   removes the device (by bsdWholeDisk).
// - mountExactFSKit adds the device to `mounts`; discoverExactMount answers
//   whether the device (by bsdWholeDisk) is mounted; unmountExact removes it.
// - verifyMountAndAcquireProtectedLease adds `nextLease` to `leases` and
//   returns it; discoverProtectedLease returns the first held lease;
//   releaseProtectedLease removes it (by protectedLeaseID);
//   protectedLeaseIsAbsent answers whether none with that ID is held.
// - validateActive fails with commandFailed unless the admission, device,
//   mount and lease it is given are all held.
// - rederiveSignedCodeIdentity, validateFSKitMountReadiness and
//   validateSignedRollbackAuthorization do nothing unless made to fail.
// An undo made "not to take" (cancel, unmount, release, detach) succeeds
// without removing anything.
namespace orvel::test_support::activation_admin {

// The twenty requirements of the runner, in the interface's order.
enum class ActivationRunnerCall {
    rederiveSignedCodeIdentity,
    compatibilityTransition,
    requestProtectedAdmission,
    discoverProtectedAdmission,
    revalidateProtectedAdmission,
    cancelProtectedAdmission,
    protectedAdmissionIsAbsent,
    attachReadonlyNoAutoMount,
    discoverAttachedDevice,
    validateFSKitMountReadiness,
    mountExactFSKit,
    discoverExactMount,
    verifyMountAndAcquireProtectedLease,
    discoverProtectedLease,
    validateActive,
    releaseProtectedLease,
    protectedLeaseIsAbsent,
    validateSignedRollbackAuthorization,
    unmountExact,
    detachExact,
};

// The requirement's name, e.g. "unmountExact" (for failure messages).
std::string_view activationRunnerCallName(ActivationRunnerCall call) noexcept;

class TrustedActivationAdminFakeWorld final : public sync_model::TrustedActivationAdminRunner {
public:
    static constexpr std::size_t always = static_cast<std::size_t>(-1);

    // An empty world whose next effects bind `plan`: the sample transition,
    // admission, device ("/dev/loop7") and lease of TrustedActivationAdminFixtures.
    explicit TrustedActivationAdminFakeWorld(const sync_model::TrustedActivationAdminPlan& plan);

    // The plan's digest.
    std::string planDigest;

    // What the world holds now.
    std::vector<sync_model::TrustedProtectedActivationAdmission> admissions;
    std::vector<sync_model::TrustedActivationDeviceProbe> devices;
    std::vector<sync_model::TrustedActivationDeviceProbe> mounts;
    std::vector<sync_model::TrustedActivationMountReceipt> leases;

    // What the next request, attach and lease produce (change them to hand
    // out mismatched records).
    sync_model::TrustedActivationCompatibilityTransition transition;
    sync_model::TrustedProtectedActivationAdmission nextAdmission;
    sync_model::TrustedActivationDeviceProbe nextDevice;
    sync_model::TrustedActivationMountReceipt nextLease;

    // Every call made, in order.
    std::vector<ActivationRunnerCall> calls;
    // Runs after a call is recorded and before its failure or effect.
    std::function<void(ActivationRunnerCall)> onCall;

    // Puts `nextAdmission`, `nextDevice` (attached and mounted) and
    // `nextLease` into the world, as a complete activation leaves them.
    void seedFullActivation();
    // No admission, device, mount or lease is held.
    bool isEmpty() const noexcept;
    // A journal of the plan in `phase` carrying the parts its phase needs,
    // taken from `transition`, `nextAdmission`, `nextDevice` and `nextLease`:
    // `mounted` carries the lease only when `withMount`; `rollbackRequired`
    // and `poisoned` carry every part and a failure digest.
    sync_model::TrustedActivationAdminJournal sampleJournal(sync_model::TrustedActivationAdminPhase phase,
                                                            bool withMount = true) const;

    // The next `times` calls of `call` throw `error` (a copy each time).
    template <class Error>
    void fail(ActivationRunnerCall call, const Error& error, std::size_t times = always) {
        failWith(call, std::make_exception_ptr(error), times);
    }
    void failWith(ActivationRunnerCall call, std::exception_ptr error, std::size_t times = always);
    void clearFailure(ActivationRunnerCall call);
    // The undo (cancelProtectedAdmission, releaseProtectedLease, unmountExact
    // or detachExact) succeeds from now on but leaves its effect in place.
    void makeUndoNotTake(ActivationRunnerCall undo);
    void makeUndoTake(ActivationRunnerCall undo);

    // How many times `call` was made.
    std::size_t count(ActivationRunnerCall call) const noexcept;
    // The calls made, as their names joined by single spaces.
    std::string callTrace() const;

    void rederiveSignedCodeIdentity(const sync_model::TrustedActivationAdminPlan& plan) override;
    sync_model::TrustedActivationCompatibilityTransition compatibilityTransition(
        const sync_model::TrustedActivationAdminPlan& plan) override;
    sync_model::TrustedProtectedActivationAdmission requestProtectedAdmission(
        const sync_model::TrustedActivationAdminPlan& plan, const std::string& planDigest,
        const std::string& operationID, const sync_model::TrustedActivationCompatibilityTransition& transition) override;
    std::optional<sync_model::TrustedProtectedActivationAdmission> discoverProtectedAdmission(
        const sync_model::TrustedActivationAdminPlan& plan, const std::string& planDigest,
        const std::string& operationID, const sync_model::TrustedActivationCompatibilityTransition& transition) override;
    void revalidateProtectedAdmission(const sync_model::TrustedProtectedActivationAdmission& admission,
                                      const sync_model::TrustedActivationAdminPlan& plan,
                                      const std::string& planDigest,
                                      const sync_model::TrustedActivationCompatibilityTransition& transition) override;
    void cancelProtectedAdmission(const sync_model::TrustedProtectedActivationAdmission& admission) override;
    bool protectedAdmissionIsAbsent(const sync_model::TrustedProtectedActivationAdmission& admission) override;
    sync_model::TrustedActivationDeviceProbe attachReadonlyNoAutoMount(
        const sync_model::TrustedActivationAdminPlan& plan) override;
    std::optional<sync_model::TrustedActivationDeviceProbe> discoverAttachedDevice(
        const sync_model::TrustedActivationAdminPlan& plan) override;
    void validateFSKitMountReadiness(const sync_model::TrustedActivationAdminPlan& plan) override;
    void mountExactFSKit(const sync_model::TrustedActivationAdminPlan& plan,
                         const sync_model::TrustedActivationDeviceProbe& device) override;
    bool discoverExactMount(const sync_model::TrustedActivationAdminPlan& plan,
                            const sync_model::TrustedActivationDeviceProbe& device) override;
    sync_model::TrustedActivationMountReceipt verifyMountAndAcquireProtectedLease(
        const sync_model::TrustedActivationAdminPlan& plan,
        const sync_model::TrustedProtectedActivationAdmission& admission,
        const sync_model::TrustedActivationDeviceProbe& device) override;
    std::optional<sync_model::TrustedActivationMountReceipt> discoverProtectedLease(
        const sync_model::TrustedActivationAdminPlan& plan,
        const sync_model::TrustedProtectedActivationAdmission& admission,
        const sync_model::TrustedActivationDeviceProbe& device) override;
    void validateActive(const sync_model::TrustedActivationAdminPlan& plan,
                        const sync_model::TrustedProtectedActivationAdmission& admission,
                        const sync_model::TrustedActivationDeviceProbe& device,
                        const sync_model::TrustedActivationMountReceipt& mount,
                        const sync_model::TrustedActivationCompatibilityTransition& transition) override;
    void releaseProtectedLease(const sync_model::TrustedActivationMountReceipt& mount) override;
    bool protectedLeaseIsAbsent(const sync_model::TrustedActivationMountReceipt& mount) override;
    void validateSignedRollbackAuthorization(const sync_model::TrustedActivationRollbackAuthorization& authorization,
                                             const sync_model::TrustedActivationAdminPlan& plan,
                                             const sync_model::TrustedActivationAdminJournal& journal) override;
    void unmountExact(const sync_model::TrustedActivationDeviceProbe& device) override;
    void detachExact(const sync_model::TrustedActivationDeviceProbe& device) override;

private:
    struct ArmedFailure {
        std::exception_ptr error;
        std::size_t remaining = 0;
    };

    // Records the call, runs `onCall` and throws an armed failure.
    void enter(ActivationRunnerCall call);
    bool undoTakes(ActivationRunnerCall undo) const noexcept { return !stickyUndos_.contains(undo); }

    std::map<ActivationRunnerCall, ArmedFailure> failures_;
    std::set<ActivationRunnerCall> stickyUndos_;
};

}  // namespace orvel::test_support::activation_admin
