/*
 * Combines the runner interface with three shared collaborators that are fixed at construction and
 * readable through accessors. The overrides form a chain by their types: a transition feeds the
 * admission calls, an admission and a device feed the lease calls, and the mount receipt feeds the
 * active check and the release. The switch and the two paths are compile-time constants, usable
 * without an instance.
 */
#pragma once

#include <memory>
#include <string_view>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminRunner.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationCommandExecuting.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationOSProbing.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationProtectedControl.hpp"

namespace orvel::sync_model {

// The system's runner: the protected control, a command executor and the
// operating-system probes, with the production cartridge image and mount
// point. Runtime activation is switched off, so every requirement fails at
// once with executorDisabled: nothing is read, written, started or asked, and
// the collaborators are never called. The runner has no mutable state.
class TrustedActivationProductionRunner final : public TrustedActivationAdminRunner {
public:
    // A constant and not a setting: changing it needs a rebuild, and the static assertion in the
    // source file rejects true.
    static constexpr bool runtimeActivationEnabled = false;
    // The production probe configuration spells out the same path as a separate literal, and
    // nothing here compares the two, so a change has to be made in both places.
    static constexpr std::string_view cartridgePath = "/Library/Application Support/Quillbank/Trusted/cartridge.raw";
    static constexpr std::string_view mountPoint = "/Volumes/Quillbank";

    // The pointers are taken by value and then moved, so passing temporaries costs no extra
    // reference count change. Null is accepted and would show up as a null accessor result.
    TrustedActivationProductionRunner(std::shared_ptr<TrustedActivationProtectedControl> control,
                                      std::shared_ptr<const TrustedActivationCommandExecuting> commands,
                                      std::shared_ptr<TrustedActivationOSProbing> probes);

    // The accessors return references to the members, valid only while the runner lives; copy the
    // shared pointer to keep a collaborator longer.
    const std::shared_ptr<TrustedActivationProtectedControl>& control() const noexcept { return control_; }
    // Points to a const executor, so only its const members can be called through it.
    const std::shared_ptr<const TrustedActivationCommandExecuting>& commands() const noexcept { return commands_; }
    const std::shared_ptr<TrustedActivationOSProbing>& probes() const noexcept { return probes_; }

    void rederiveSignedCodeIdentity(const TrustedActivationAdminPlan& plan) override;
    TrustedActivationCompatibilityTransition compatibilityTransition(const TrustedActivationAdminPlan& plan) override;
    // planDigest and operationID are both strings, so arguments given in the wrong order would
    // still compile.
    TrustedProtectedActivationAdmission requestProtectedAdmission(
        const TrustedActivationAdminPlan& plan, const std::string& planDigest, const std::string& operationID,
        const TrustedActivationCompatibilityTransition& transition) override;
    // Takes the same inputs as the request, but the optional result gives the interface a way to
    // say that there is no admission.
    std::optional<TrustedProtectedActivationAdmission> discoverProtectedAdmission(
        const TrustedActivationAdminPlan& plan, const std::string& planDigest, const std::string& operationID,
        const TrustedActivationCompatibilityTransition& transition) override;
    void revalidateProtectedAdmission(const TrustedProtectedActivationAdmission& admission,
                                      const TrustedActivationAdminPlan& plan, const std::string& planDigest,
                                      const TrustedActivationCompatibilityTransition& transition) override;
    void cancelProtectedAdmission(const TrustedProtectedActivationAdmission& admission) override;
    bool protectedAdmissionIsAbsent(const TrustedProtectedActivationAdmission& admission) override;
    TrustedActivationDeviceProbe attachReadonlyNoAutoMount(const TrustedActivationAdminPlan& plan) override;
    std::optional<TrustedActivationDeviceProbe> discoverAttachedDevice(const TrustedActivationAdminPlan& plan) override;
    void validateFSKitMountReadiness(const TrustedActivationAdminPlan& plan) override;
    void mountExactFSKit(const TrustedActivationAdminPlan& plan, const TrustedActivationDeviceProbe& device) override;
    bool discoverExactMount(const TrustedActivationAdminPlan& plan, const TrustedActivationDeviceProbe& device) override;
    // Takes both the admission and the device, so in the interface's order it follows the calls
    // that yield them.
    TrustedActivationMountReceipt verifyMountAndAcquireProtectedLease(
        const TrustedActivationAdminPlan& plan, const TrustedProtectedActivationAdmission& admission,
        const TrustedActivationDeviceProbe& device) override;
    std::optional<TrustedActivationMountReceipt> discoverProtectedLease(
        const TrustedActivationAdminPlan& plan, const TrustedProtectedActivationAdmission& admission,
        const TrustedActivationDeviceProbe& device) override;
    void validateActive(const TrustedActivationAdminPlan& plan, const TrustedProtectedActivationAdmission& admission,
                        const TrustedActivationDeviceProbe& device, const TrustedActivationMountReceipt& mount,
                        const TrustedActivationCompatibilityTransition& transition) override;
    void releaseProtectedLease(const TrustedActivationMountReceipt& mount) override;
    bool protectedLeaseIsAbsent(const TrustedActivationMountReceipt& mount) override;
    void validateSignedRollbackAuthorization(const TrustedActivationRollbackAuthorization& authorization,
                                             const TrustedActivationAdminPlan& plan,
                                             const TrustedActivationAdminJournal& journal) override;
    // Takes only the device, as the detach call does; the plan needed for mounting is not asked
    // for again.
    void unmountExact(const TrustedActivationDeviceProbe& device) override;
    void detachExact(const TrustedActivationDeviceProbe& device) override;

private:
    // Const pointers cannot be pointed elsewhere after construction, and they also rule out
    // assigning one runner to another.
    const std::shared_ptr<TrustedActivationProtectedControl> control_;
    const std::shared_ptr<const TrustedActivationCommandExecuting> commands_;
    const std::shared_ptr<TrustedActivationOSProbing> probes_;
};

}  // namespace orvel::sync_model
