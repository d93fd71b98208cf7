/*
 * Proves facts about the machine for the activation administrator by cross-checking the losetup
 * report, sysfs, the cartridge image, the mount table and module discovery. The helpers at the top
 * fill in the collaborators a Machine leaves empty, and the constructor fixes them for the life of
 * the object. classifyDevice builds a device probe, whose identity digest the mount checks later
 * use to tie a mount or lease receipt to that device. Both mount checks read the table before and
 * after opening the mount point, so a change in between becomes an error. classifyDevice reports
 * failure as a verdict; the other checks throw.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationDarwinOSProbes.hpp"

#include <sys/stat.h>

#include <stdexcept>
#include <utility>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationCartridgeProbe.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationDescriptorRelativeOpen.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationDevicePatterns.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationFSKitApprovalProbe.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationFSKitArtifactBinding.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationFuseFSKitClient.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationIdentityDigests.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationMountTable.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationMountTableInventory.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationMountTarget.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationProbeLayout.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationProcMountTableReader.hpp"

namespace orvel::sync_model {

namespace {

// An empty deviceNodeStatus is passed on as it is, so the fallback to lstat is left to the probe,
// unlike the helpers below, which choose their own default.
TrustedActivationIOMediaProbe ioMediaProbeFor(const TrustedActivationDarwinOSProbes::Machine& machine) {
    TrustedActivationIOMediaProbe::Roots roots;
    roots.systemRoot = machine.environment.systemRoot;
    roots.sysRoot = machine.environment.sysRoot;
    roots.devRoot = machine.environment.devRoot;
    return TrustedActivationIOMediaProbe(std::move(roots), machine.deviceNodeStatus);
}

std::shared_ptr<TrustedActivationMountTableReading> mountTableFor(const TrustedActivationDarwinOSProbes::Machine& machine) {
    if (machine.mountTable) return machine.mountTable;
    return std::make_shared<TrustedActivationProcMountTableReader>(machine.environment.procRoot);
}

std::shared_ptr<TrustedActivationFSKitClient> fileSystemModulesFor(
    const TrustedActivationDarwinOSProbes::Machine& machine) {
    // A supplied client is returned untouched, so the roots, module path and owner set below do
    // not reach it.
    if (machine.fileSystemModules) return machine.fileSystemModules;
    TrustedActivationFuseFSKitClient::Configuration configuration;
    configuration.systemRoot = machine.environment.systemRoot;
    configuration.devRoot = machine.environment.devRoot;
    configuration.trustedAppPath = machine.environment.configuration().trustedAppPath;
    // This path belongs to the environment type and not to the instance, so a Machine with moved
    // roots still names the same program.
    configuration.fusermountPath = std::string(TrustedActivationOSProbeEnvironment::fusermountPath);
    configuration.requiredOwnerUID = machine.environment.requiredOwnerUID;
    return std::make_shared<TrustedActivationFuseFSKitClient>(std::move(configuration));
}

std::shared_ptr<platform::system::Clock> clockFor(const TrustedActivationDarwinOSProbes::Machine& machine) {
    if (machine.clock) return machine.clock;
    return std::make_shared<platform::system::SystemClock>();
}

// Runs inside the initialiser list, so a null pointer stops construction before a half-usable
// object exists. The name ends the message, as in "activation probes need a command executor".
template <typename Collaborator>
std::shared_ptr<Collaborator> requiredProbeCollaborator(std::shared_ptr<Collaborator> collaborator, const char* name) {
    if (!collaborator) throw std::invalid_argument(std::string("activation probes need a ") + name);
    return collaborator;
}

}  // namespace

TrustedActivationDarwinOSProbes::TrustedActivationDarwinOSProbes(
    std::shared_ptr<const TrustedActivationCommandExecuting> commands,
    std::shared_ptr<TrustedActivationFSKitArtifactInspecting> artifactInspector)
    : TrustedActivationDarwinOSProbes(std::move(commands), std::move(artifactInspector),
                                      Machine{TrustedActivationOSProbeEnvironment::production(), nullptr, {}, nullptr,
                                              nullptr}) {}

// The helpers read the machine parameter, which is why its environment is copied and not moved:
// moving it into environment_ would leave the later initialisers with emptied roots. Members are
// initialised in the order the class declares them, which this list follows.
TrustedActivationDarwinOSProbes::TrustedActivationDarwinOSProbes(
    std::shared_ptr<const TrustedActivationCommandExecuting> commands,
    std::shared_ptr<TrustedActivationFSKitArtifactInspecting> artifactInspector, Machine machine)
    : configuration_(machine.environment.configuration()),
      commands_(requiredProbeCollaborator(std::move(commands), "command executor")),
      artifactInspector_(requiredProbeCollaborator(std::move(artifactInspector), "module artifact inspector")),
      environment_(machine.environment),
      mountTable_(mountTableFor(machine)),
      ioMedia_(ioMediaProbeFor(machine)),
      fileSystemModules_(fileSystemModulesFor(machine)),
      clock_(clockFor(machine)) {}

// Plain concatenation: an application path of "/a/T.app" gives
// "/a/T.app/Contents/Extensions/OrvelTrustedFSKitExtension.appex". The result is a written path;
// the system root is applied later, when it is opened.
std::string TrustedActivationDarwinOSProbes::extensionBundlePath() const {
    return configuration_.trustedAppPath + std::string(TrustedActivationFuseFSKitClient::extensionBundleSubpath);
}

// Serves only the match against the losetup report. The sysfs probe is given the written
// cartridgePath instead, so the two must not be swapped.
std::string TrustedActivationDarwinOSProbes::cartridgeBackingPath() const {
    return TrustedActivationOSProbeEnvironment::resolvedBelow(environment_.systemRoot, configuration_.cartridgePath);
}

bool TrustedActivationDarwinOSProbes::activationProbesAvailable() const {
    return environment_.activationProbesAvailable();
}

TrustedActivationDiskImageInventory TrustedActivationDarwinOSProbes::diskImageInventory() const {
    return TrustedActivationDiskImageInventory::diskImageInventory(*commands_);
}

// Does not filter by backing file; telling the cartridge from other loop devices is left to
// classifyDevice.
std::set<std::string> TrustedActivationDarwinOSProbes::attachedWholeDisks() {
    return diskImageInventory().allWholeDisks();
}

// The order of the checks decides the verdict. A bad name or a disk not backed by the cartridge
// image is unrelated; once inside the try block, any exception, including one from the losetup
// listing itself, gives corruptedIntendedCartridge. The catch-all is also what keeps noexcept from
// ending the process.
TrustedActivationDeviceClassification TrustedActivationDarwinOSProbes::classifyDevice(
    const std::string& bsdWholeDisk, const TrustedActivationAdminPlan& plan) noexcept {
    // "/dev/loop7" passes, while "/dev/loop", "/dev/loop7p1" and "/dev/sda" are turned away before
    // a command is run.
    if (!TrustedActivationDevicePatterns::isWholeDisk(bsdWholeDisk))
        return TrustedActivationDeviceClassification::unrelated();
    try {
        if (!diskImageInventory().contains(cartridgeBackingPath(), bsdWholeDisk))
            return TrustedActivationDeviceClassification::unrelated();
        // The image is examined again on each call, and before sysfs, because the media lookup
        // needs the byte count found here.
        const TrustedActivationCartridgeIdentity cartridge =
            TrustedActivationCartridgeProbe::rederiveExact(plan, configuration_);
        const TrustedActivationIOMediaProbe::Identity media =
            ioMedia_.identity(bsdWholeDisk, cartridge.byteCount, configuration_.cartridgePath);
        TrustedActivationDeviceProbe probe;
        probe.bsdWholeDisk = bsdWholeDisk;
        // Joins the identity of the loop device with the device and inode of the image file. The
        // same image attached as another loop device therefore yields different inputs, and a
        // receipt made for the earlier attachment does not carry over.
        probe.deviceIdentityDigest = TrustedActivationIdentityDigests::device(
            media.registryPath, media.major, media.minor, cartridge.backingDevice, cartridge.backingInode);
        probe.cartridgeVolumeUUID = cartridge.descriptor.volumeUUID().lowercase();
        probe.cartridgeBindingDigest = cartridge.descriptor.bindingDigest();
        probe.headerDigest = cartridge.headerDigest;
        probe.backingIdentityDigest = cartridge.backingIdentityDigest;
        probe.byteCount = cartridge.byteCount;
        probe.blockSize = cartridge.blockSize;
        return TrustedActivationDeviceClassification::exact(std::move(probe));
    } catch (...) {
        // Whatever cannot be proven about an attachment of the cartridge
        // image is a verdict, never an error.
        return TrustedActivationDeviceClassification::corruptedIntendedCartridge();
    }
}

// Nothing is cached here: the before-and-after comparisons below depend on each call being a new
// reading.
std::vector<TrustedActivationMountSnapshot> TrustedActivationDarwinOSProbes::mountTableInventory() {
    return boundedMountTableInventory(*mountTable_);
}

// Compares the mount point alone, as an exact string, so a mount of any source or type counts as
// occupying it.
bool TrustedActivationDarwinOSProbes::mountPointIsListed() {
    for (const TrustedActivationMountSnapshot& snapshot : mountTableInventory())
        if (snapshot.mountPoint == configuration_.mountPoint) return true;
    return false;
}

void TrustedActivationDarwinOSProbes::validateExactMountTarget() {
    validateProbeLayout(configuration_);
    // A mount seen at the start is poisoned, whereas one that appears during the check is
    // commandFailed, so callers can tell an occupied target from a race.
    if (mountPointIsListed()) throw TrustedActivationAdminError::poisoned("trusted mount point is already mounted");
    {
        // Asking for a directory makes a link or plain file at the mount point fail to open. The
        // block closes the descriptor before the table is read again.
        const platform::files::UniqueFd target = openDescriptorRelative(
            configuration_.mountPoint, configuration_.anchorPath, true, configuration_.requiredOwnerUID,
            configuration_.validateAncestorOwnership, configuration_.systemRoot);
        TrustedActivationMountTarget::validateExactEmptyDirectory(target.get(), configuration_.requiredOwnerUID);
    }
    // Without this second look, a mount landing after the first one could leave the emptiness
    // check describing a directory that is now covered.
    if (mountPointIsListed())
        throw TrustedActivationAdminError::commandFailed(
            "trusted mount point changed while its target was being verified");
}

// Takes a table reading, a descriptor check and a second reading, in that order. Only the first
// reading may yield an empty result; from then on a disappearing mount is an error.
std::optional<TrustedActivationMountSnapshot> TrustedActivationDarwinOSProbes::verifiedExactMount(
    const TrustedActivationDeviceProbe& device) {
    validateProbeLayout(configuration_);
    const std::optional<TrustedActivationMountSnapshot> first =
        TrustedActivationMountTable::exactMount(mountTableInventory(), configuration_.mountPoint, device);
    if (!first) return std::nullopt;
    {
        const platform::files::UniqueFd mounted = openDescriptorRelative(
            configuration_.mountPoint, configuration_.anchorPath, true, configuration_.requiredOwnerUID,
            configuration_.validateAncestorOwnership, configuration_.systemRoot);
        // A FUSE file system reports a zero statfs identifier; the device
        // number every file of the mount carries is what the table lists.
        struct stat status {};
        // If the table lists device 0:52, the opened directory must report 0:52 too. Had the mount
        // gone away before the open, the descriptor would show the underlying directory, say on
        // 8:1, and the call throws.
        if (::fstat(mounted.get(), &status) != 0 || !first->identifiesDevice(status.st_dev))
            throw TrustedActivationAdminError::commandFailed(
                "trusted mount changed during descriptor identity verification");
    }
    const std::optional<TrustedActivationMountSnapshot> second =
        TrustedActivationMountTable::exactMount(mountTableInventory(), configuration_.mountPoint, device);
    // Compares the whole snapshot, so a different mount put in the same place is noticed as well
    // as a missing one.
    if (!second || *second != *first)
        throw TrustedActivationAdminError::commandFailed("trusted mount identity changed during descriptor verification");
    return first;
}

// The plan plays no part. False means that nothing was found; an exception from the verification
// passes through and must not be read as absence.
bool TrustedActivationDarwinOSProbes::exactMountIsPresent(const TrustedActivationAdminPlan&,
                                                          const TrustedActivationDeviceProbe& device) {
    return verifiedExactMount(device).has_value();
}

void TrustedActivationDarwinOSProbes::validateExactMountReceipt(const TrustedActivationMountReceipt& receipt,
                                                                const TrustedActivationAdminPlan&,
                                                                const TrustedActivationDeviceProbe& device) {
    const std::optional<TrustedActivationMountSnapshot> snapshot = verifiedExactMount(device);
    // Absence is an ordinary answer in exactMountIsPresent but an error here, since a receipt
    // claims that the mount exists.
    if (!snapshot)
        throw TrustedActivationAdminError::commandFailed("trusted mount is absent while a lease receipt is being issued");
    // Recomputed from the observed mount and the device's digest, never taken from the receipt, so
    // the comparison below tests the receipt against the machine.
    const std::string mountDigest = TrustedActivationIdentityDigests::mount(
        snapshot->mountPoint, snapshot->source, snapshot->fileSystemType, snapshot->flags, snapshot->fsid0,
        snapshot->fsid1, device.deviceIdentityDigest);
    // All five fields must agree. The mount source is compared directly with the disk name, so a
    // receipt for "/dev/loop7" needs a mount whose source is exactly that text.
    if (receipt.mountPoint != snapshot->mountPoint || receipt.bsdWholeDisk != snapshot->source ||
        receipt.fsType != snapshot->fileSystemType || receipt.deviceIdentityDigest != device.deviceIdentityDigest ||
        receipt.mountIdentityDigest != mountDigest)
        throw TrustedActivationAdminError::poisoned("protected lease receipt does not bind the observed mount identity");
}

void TrustedActivationDarwinOSProbes::verifyFSKitApproval() {
    validateProbeLayout(configuration_);
    const std::string bundle = extensionBundlePath();
    // On Linux the module is the program at the bundle path: every directory
    // from the anchor down to the one holding it passes the ancestor rule.
    {
        // The descriptor is not read: opening it is the whole test, and the block closes it at
        // once.
        const platform::files::UniqueFd program =
            openDescriptorRelative(bundle, configuration_.anchorPath, false, configuration_.requiredOwnerUID,
                                   configuration_.validateAncestorOwnership, configuration_.systemRoot);
    }
    // Placed after the open, so a missing module is reported as such even on a machine where
    // activation cannot run.
    if (!activationProbesAvailable()) throw TrustedActivationAdminError::executorDisabled();
    TrustedActivationFSKitApprovalProbe::verify(
        TrustedActivationFSKitApprovalProbe::discoverInstalledExtensions(*fileSystemModules_, *clock_), bundle);
}

// Approval comes first, so an artifact is inspected only once the module is known to be installed
// and enabled. The observation is then bound to the plan for the same bundle path.
void TrustedActivationDarwinOSProbes::validateFSKitMountReadiness(const TrustedActivationAdminPlan& plan) {
    verifyFSKitApproval();
    const std::string bundle = extensionBundlePath();
    const TrustedActivationFSKitArtifactObservation observation =
        artifactInspector_->inspectInstalledFSKitArtifact(bundle);
    TrustedActivationFSKitArtifactBinding::validate(observation, plan, bundle);
}

}  // namespace orvel::sync_model
