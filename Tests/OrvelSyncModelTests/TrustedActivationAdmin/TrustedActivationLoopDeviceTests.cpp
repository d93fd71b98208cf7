/*
 * Runs the inventory, the IOMedia probe and the disk classification against loop devices of the
 * running kernel, and compares their answers with what stat and sysfs say about the same device
 * and file. SetUp skips each test where loop devices cannot be attached, and otherwise writes a
 * zero-filled cartridge below a temporary system root. The attach helper records each device it is
 * given, and TearDown detaches the recorded ones. Read-only attachments are expected to be
 * identified, while writable ones must be refused.
 */
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAttachPlist.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationDarwinOSProbes.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationDiskImageInventory.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationFoundationCommandExecutor.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationIOMediaProbe.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationIdentityDigests.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCartridgeDescriptor.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Crypto/Uuid.hpp"
#include "TestSupport/TrustedActivationAdminFixtures.hpp"

namespace orvel::sync_model {
namespace {

// Real loop devices: attaches a temporary 1 MiB cartridge with losetup and
// reads it back through the inventory, the IOMedia probe and the disk
// classification of the operating-system probes. Needs root and
// the loop driver; every device attached here is detached again.
class TrustedActivationLoopDeviceTest : public ::testing::Test {
protected:
    // Path as seen from inside the system root; cartridgeFile() puts the temporary root in front
    // of it, so the leading slash is needed.
    static constexpr const char* loopCartridge = "/Library/Trusted/cartridge.raw";
    static constexpr std::int64_t loopByteCount = 1048576;

    // GTEST_SKIP returns from SetUp at once and the test body is not run. TearDown still runs, but
    // finds no recorded device.
    void SetUp() override {
        struct stat control {};
        if (::geteuid() != 0)
            GTEST_SKIP() << "attaching loop devices needs root; this test runs as uid " << ::geteuid();
        if (::stat("/dev/loop-control", &control) != 0 || !S_ISCHR(control.st_mode))
            GTEST_SKIP() << "/dev/loop-control is not a character device here, so no loop device can be attached";
        if (::access(std::string(TrustedActivationDiskImageInventory::toolPath).c_str(), X_OK) != 0)
            GTEST_SKIP() << TrustedActivationDiskImageInventory::toolPath << " is not installed";

        // Symbolic links are resolved here because the kernel reports the backing file of a loop
        // device by its resolved path, and the tests compare paths built from this root with that
        // report.
        systemRoot = std::filesystem::canonical(tree.root()).string();
        std::filesystem::create_directories(tree / "Library/Trusted");
        test_support::writeFile(cartridgeFile(), std::string(static_cast<std::size_t>(loopByteCount), '\0'), 0600);
    }

    // Runs before the fixture's members are destroyed, so the devices are released while the
    // temporary tree still exists.
    void TearDown() override {
        for (const std::string& device : attached) commands.run("/usr/sbin/losetup", {"--detach", device});
    }

    std::string cartridgeFile() const { return systemRoot + loopCartridge; }

    std::string attach(bool readOnly) { return attach(readOnly, cartridgeFile()); }

    // --find picks the first unused loop device and --show prints its name, which wholeDisk turns
    // into the returned device path. The exit status is checked with EXPECT because ASSERT cannot
    // be used in a function that returns a value. The device is recorded before it is returned, so
    // a test that fails later still has it detached.
    std::string attach(bool readOnly, const std::string& file) {
        std::vector<std::string> arguments{"--find", "--show"};
        if (readOnly) arguments.push_back("--read-only");
        arguments.push_back(file);
        const TrustedActivationCommandResult result = commands.run("/usr/sbin/losetup", arguments);
        EXPECT_EQ(result.termination, TrustedActivationCommandResult::Termination::exited(0))
            << std::string(result.standardError.begin(), result.standardError.end());
        std::string device = TrustedActivationAttachPlist::wholeDisk(result.standardOutput);
        attached.push_back(device);
        return device;
    }

    // Only the system root is redirected to the temporary tree. The other roots keep their
    // defaults, so device data is read from the running system.
    TrustedActivationIOMediaProbe probe() const {
        TrustedActivationIOMediaProbe::Roots roots;
        roots.systemRoot = systemRoot;
        return TrustedActivationIOMediaProbe(roots);
    }

    test_support::TempTree tree;
    std::string systemRoot;
    TrustedActivationFoundationCommandExecutor commands;
    // The operating-system probes take a shared pointer to their executor, while the fixture's own
    // calls use the plain member above.
    std::shared_ptr<TrustedActivationFoundationCommandExecutor> sharedCommands =
        std::make_shared<TrustedActivationFoundationCommandExecutor>();
    std::vector<std::string> attached;
};

TEST_F(TrustedActivationLoopDeviceTest, AnAttachedCartridgeIsListedProbedAndDigestedAsTheKernelSeesIt) {
    const std::string device = attach(true);

    const auto inventory = TrustedActivationDiskImageInventory::diskImageInventory(commands);
    // The path the probe derives from the cartridge path must be the very one under which the
    // inventory lists the device.
    EXPECT_TRUE(inventory.contains(probe().kernelPath(loopCartridge), device));
    EXPECT_TRUE(inventory.allWholeDisks().contains(device));

    const auto identity = probe().identity(device, loopByteCount, loopCartridge);
    struct stat node {};
    ASSERT_EQ(::stat(device.c_str(), &node), 0);
    // Drops the five characters of "/dev/", so "/dev/loop3" becomes "loop3", the name sysfs uses.
    const std::string name = device.substr(5);
    // The entry in /sys/class/block is a symbolic link; the registry path is its target, which for
    // a loop device lies below /sys/devices/virtual/block.
    EXPECT_EQ(identity.registryPath, std::filesystem::canonical("/sys/class/block/" + name).string());
    EXPECT_EQ(identity.registryPath, "/sys/devices/virtual/block/" + name);
    // st_rdev is the device that the node stands for. st_dev would be the file system that holds
    // the node.
    EXPECT_EQ(identity.major, ::major(node.st_rdev));
    EXPECT_EQ(identity.minor, ::minor(node.st_rdev));

    struct stat backing {};
    ASSERT_EQ(::stat(cartridgeFile().c_str(), &backing), 0);
    // Both sides use the same backing device and inode, so the comparison rests on the registry
    // path and the numbers the probe returned.
    EXPECT_EQ(TrustedActivationIdentityDigests::device(identity.registryPath, identity.major, identity.minor,
                                                       backing.st_dev, backing.st_ino),
              TrustedActivationIdentityDigests::device("/sys/devices/virtual/block/" + name, ::major(node.st_rdev),
                                                       ::minor(node.st_rdev), backing.st_dev, backing.st_ino));

    // Another size, or another cartridge path, is not this device.
    const auto absent =
        TrustedActivationAdminError::poisoned("IOMedia identity is absent, writable, mismatched, or ambiguous");
    // EXPECT_THROW checks only the type, so the inner handler compares the whole error and then
    // throws it again for the outer check.
    EXPECT_THROW(
        {
            try {
                // One 512-byte sector more than the device has: 1049088 instead of 1048576 bytes.
                probe().identity(device, loopByteCount + 512, loopCartridge);
            } catch (const TrustedActivationAdminError& error) {
                EXPECT_EQ(error, absent);
                throw;
            }
        },
        TrustedActivationAdminError);
    EXPECT_THROW(
        {
            try {
                probe().identity(device, loopByteCount, "/Library/Trusted/other.raw");
            } catch (const TrustedActivationAdminError& error) {
                EXPECT_EQ(error, absent);
                throw;
            }
        },
        TrustedActivationAdminError);
}

// The module inspector is never asked while a disk is classified.
class LoopDeviceUnusedInspector final : public TrustedActivationFSKitArtifactInspecting {
public:
    TrustedActivationFSKitArtifactObservation inspectInstalledFSKitArtifact(const std::string&) override {
        throw std::logic_error("the module was inspected while a disk was classified");
    }
};

TEST_F(TrustedActivationLoopDeviceTest, TheProbesClassifyTheAttachedCartridgeWithItsDeviceDigest) {
    // A real cartridge (descriptor header, 8 KiB) at its production path
    // below the temporary system root, every folder root-owned and 0755.
    const trusted_ipc::TrustedCartridgeDescriptor descriptor{
        *platform::crypto::Uuid::parse("0F1E2D3C-4B5A-4697-8877-665544332211"), std::string(64, 'a'),
        std::string(64, 'b')};
    constexpr std::int64_t cartridgeBytes = 8192;
    const std::string cartridge = systemRoot + "/Library/Application Support/Quillbank/Trusted/cartridge.raw";
    std::filesystem::create_directories(std::filesystem::path(cartridge).parent_path());
    // The mode given to newly created directories is narrowed by the process umask, so the folders
    // are set to 0755 explicitly.
    for (auto it = std::filesystem::recursive_directory_iterator(systemRoot);
         it != std::filesystem::recursive_directory_iterator(); ++it)
        if (it->is_directory()) ::chmod(it->path().c_str(), 0755);
    // The header is kept apart from the padded content because the plan's header digest covers the
    // header bytes alone.
    const platform::crypto::Bytes header = descriptor.encode();
    platform::crypto::Bytes content = header;
    content.resize(static_cast<std::size_t>(cartridgeBytes), 0x5a);
    test_support::writeFile(cartridge, std::string(content.begin(), content.end()), 0600);
    struct stat backing {};
    // Taken after the file is written, since its device and inode go into both the backing digest
    // and the device digest. Replacing the file after this point would make the plan stale.
    ASSERT_EQ(::stat(cartridge.c_str(), &backing), 0);

    // The sample plan supplies the remaining members; those that describe the cartridge are
    // overwritten with the values of the file just written.
    TrustedActivationAdminPlan plan = test_support::activation_admin::samplePlan();
    plan.cartridgeVolumeUUID = descriptor.volumeUUID().lowercase();
    plan.namespaceDigest = descriptor.namespaceDigest();
    plan.cartridgeBindingDigest = descriptor.bindingDigest();
    plan.cartridgeHeaderDigest = platform::crypto::Sha256::hex(platform::crypto::ByteView(header.data(), header.size()));
    plan.cartridgeBackingIdentityDigest =
        TrustedActivationIdentityDigests::backing(backing.st_dev, backing.st_ino, cartridgeBytes, 4096);
    plan.cartridgeByteCount = cartridgeBytes;
    plan.cartridgeBlockSize = 4096;

    const std::string device = attach(true, cartridge);
    struct stat node {};
    ASSERT_EQ(::stat(device.c_str(), &node), 0);

    TrustedActivationDarwinOSProbes::Machine machine;
    machine.environment.systemRoot = systemRoot;
    // The files were created by this process, which SetUp requires to run as root, so owner 0
    // matches them.
    machine.environment.requiredOwnerUID = 0;
    TrustedActivationDarwinOSProbes probes(sharedCommands, std::make_shared<LoopDeviceUnusedInspector>(), machine);

    EXPECT_TRUE(probes.attachedWholeDisks().contains(device));
    const TrustedActivationDeviceClassification classification = probes.classifyDevice(device, plan);
    // An ASSERT, because the probe is dereferenced below and is expected only for an exact
    // classification.
    ASSERT_EQ(classification.classificationCase, TrustedActivationDeviceClassification::Case::exact);
    // Built from stat and the plan, not from the returned probe, so that the comparison is
    // independent of the code under test.
    TrustedActivationDeviceProbe expected;
    expected.bsdWholeDisk = device;
    expected.deviceIdentityDigest = TrustedActivationIdentityDigests::device(
        "/sys/devices/virtual/block/" + device.substr(5), ::major(node.st_rdev), ::minor(node.st_rdev),
        backing.st_dev, backing.st_ino);
    expected.cartridgeVolumeUUID = plan.cartridgeVolumeUUID;
    expected.cartridgeBindingDigest = plan.cartridgeBindingDigest;
    expected.headerDigest = plan.cartridgeHeaderDigest;
    expected.backingIdentityDigest = plan.cartridgeBackingIdentityDigest;
    expected.byteCount = cartridgeBytes;
    expected.blockSize = 4096;
    EXPECT_EQ(*classification.probe, expected);
    EXPECT_NO_THROW(validateAttachedDevice(*classification.probe, plan));

    // The same cartridge attached writable is the cartridge, but unproven.
    const std::string writable = attach(false, cartridge);
    EXPECT_EQ(probes.classifyDevice(writable, plan).classificationCase,
              TrustedActivationDeviceClassification::Case::corruptedIntendedCartridge);
}

TEST_F(TrustedActivationLoopDeviceTest, AWritableAttachmentOfTheCartridgeHasNoIdentity) {
    const std::string device = attach(false);
    // The inventory lists a writable attachment like any other; refusing it is left to the probe.
    // The full file path is used here, whereas the probe takes the path inside its system root.
    EXPECT_TRUE(TrustedActivationDiskImageInventory::diskImageInventory(commands).contains(cartridgeFile(), device));
    try {
        probe().identity(device, loopByteCount, loopCartridge);
        // Reached only if identity returned without throwing, which would otherwise let the test
        // pass unnoticed.
        ADD_FAILURE() << "a writable loop device was taken for the cartridge";
    } catch (const TrustedActivationAdminError& error) {
        EXPECT_EQ(error,
                  TrustedActivationAdminError::poisoned("IOMedia identity is absent, writable, mismatched, or ambiguous"));
    }
}

}  // namespace
}  // namespace orvel::sync_model
