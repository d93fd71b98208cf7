#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationCommandExecuting.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationDiskImageInventory.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationFSKitArtifactInspecting.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationFSKitClient.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationIOMediaProbe.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationMountSnapshot.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationMountTableReading.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationOSProbeEnvironment.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationOSProbing.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationProductionProbeConfiguration.hpp"
#include "Platform/System/Clock.hpp"

namespace orvel::sync_model {

// The operating-system probes of the activation administrator on Linux: loop
// devices listed by losetup and identified through sysfs, the mount table of
// /proc/self/mountinfo, and the trusted file-system module run by FUSE 3. The
// paths are always those of the production configuration; only the roots
// they are read below and the required owner can be moved (tests). Every
// question reads the machine afresh; descriptors opened by a question are
// closed before it returns. An instance keeps no state and may be shared.
class TrustedActivationDarwinOSProbes final : public TrustedActivationOSProbing {
public:
    // Where the machine is read. Empty collaborators stand for the real ones
    // below the environment's roots.
    struct Machine {
        TrustedActivationOSProbeEnvironment environment;
        // The mount table; empty: "<procRoot>/self/mountinfo".
        std::shared_ptr<TrustedActivationMountTableReading> mountTable;
        // lstat(2) of device nodes; empty: lstat(2) itself.
        TrustedActivationIOMediaProbe::NodeStatus deviceNodeStatus;
        // The installed file-system modules; empty: the FUSE 3 client below
        // the environment's roots.
        std::shared_ptr<TrustedActivationFSKitClient> fileSystemModules;
        // Bounds the module discovery; empty: the system clock.
        std::shared_ptr<platform::system::Clock> clock;
    };

    // The production machine. Both collaborators are required
    // (std::invalid_argument otherwise).
    TrustedActivationDarwinOSProbes(std::shared_ptr<const TrustedActivationCommandExecuting> commands,
                                    std::shared_ptr<TrustedActivationFSKitArtifactInspecting> artifactInspector);
    TrustedActivationDarwinOSProbes(std::shared_ptr<const TrustedActivationCommandExecuting> commands,
                                    std::shared_ptr<TrustedActivationFSKitArtifactInspecting> artifactInspector,
                                    Machine machine);

    const TrustedActivationProductionProbeConfiguration& configuration() const noexcept { return configuration_; }
    // The configuration's trusted application followed by
    // "/Contents/Extensions/OrvelTrustedFSKitExtension.appex".
    std::string extensionBundlePath() const;

    bool activationProbesAvailable() const override;
    std::set<std::string> attachedWholeDisks() override;
    TrustedActivationDeviceClassification classifyDevice(const std::string& bsdWholeDisk,
                                                         const TrustedActivationAdminPlan& plan) noexcept override;
    void validateExactMountTarget() override;
    bool exactMountIsPresent(const TrustedActivationAdminPlan& plan,
                             const TrustedActivationDeviceProbe& device) override;
    void validateExactMountReceipt(const TrustedActivationMountReceipt& receipt, const TrustedActivationAdminPlan& plan,
                                   const TrustedActivationDeviceProbe& device) override;
    void validateFSKitMountReadiness(const TrustedActivationAdminPlan& plan) override;

    // The losetup report of attached loop devices, through the command
    // executor.
    TrustedActivationDiskImageInventory diskImageInventory() const;
    // The trusted mount of `device` at the mount point, proven through a
    // descriptor of the mount point, or nothing when nothing is mounted
    // there.
    std::optional<TrustedActivationMountSnapshot> verifiedExactMount(const TrustedActivationDeviceProbe& device);
    // The trusted module's bundle is present below ancestors that pass the
    // ancestor rule, activation can run here (executorDisabled otherwise),
    // and discovery shows the module installed exactly once there, enabled.
    void verifyFSKitApproval();

private:
    std::vector<TrustedActivationMountSnapshot> mountTableInventory();
    bool mountPointIsListed();
    // The cartridge image as the kernel names a loop device's backing file.
    std::string cartridgeBackingPath() const;

    const TrustedActivationProductionProbeConfiguration configuration_;
    const std::shared_ptr<const TrustedActivationCommandExecuting> commands_;
    const std::shared_ptr<TrustedActivationFSKitArtifactInspecting> artifactInspector_;
    const TrustedActivationOSProbeEnvironment environment_;
    const std::shared_ptr<TrustedActivationMountTableReading> mountTable_;
    const TrustedActivationIOMediaProbe ioMedia_;
    const std::shared_ptr<TrustedActivationFSKitClient> fileSystemModules_;
    const std::shared_ptr<platform::system::Clock> clock_;
};

}  // namespace orvel::sync_model
