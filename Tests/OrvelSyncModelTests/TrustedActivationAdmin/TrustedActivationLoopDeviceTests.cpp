#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAttachPlist.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationDiskImageInventory.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationFoundationCommandExecutor.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationIOMediaProbe.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationIdentityDigests.hpp"

namespace orvel::sync_model {
namespace {

// Real loop devices: attaches a temporary 1 MiB cartridge with losetup and
// reads it back through the inventory and the IOMedia probe. Needs root and
// the loop driver; every device attached here is detached again.
class TrustedActivationLoopDeviceTest : public ::testing::Test {
protected:
    static constexpr const char* loopCartridge = "/Library/Trusted/cartridge.raw";
    static constexpr std::int64_t loopByteCount = 1048576;

    void SetUp() override {
        struct stat control {};
        if (::geteuid() != 0)
            GTEST_SKIP() << "attaching loop devices needs root; this test runs as uid " << ::geteuid();
        if (::stat("/dev/loop-control", &control) != 0 || !S_ISCHR(control.st_mode))
            GTEST_SKIP() << "/dev/loop-control is not a character device here, so no loop device can be attached";
        if (::access(std::string(TrustedActivationDiskImageInventory::toolPath).c_str(), X_OK) != 0)
            GTEST_SKIP() << TrustedActivationDiskImageInventory::toolPath << " is not installed";

        systemRoot = std::filesystem::canonical(tree.root()).string();
        std::filesystem::create_directories(tree / "Library/Trusted");
        test_support::writeFile(cartridgeFile(), std::string(static_cast<std::size_t>(loopByteCount), '\0'), 0600);
    }

    void TearDown() override {
        for (const std::string& device : attached) commands.run("/usr/sbin/losetup", {"--detach", device});
    }

    std::string cartridgeFile() const { return systemRoot + loopCartridge; }

    std::string attach(bool readOnly) {
        std::vector<std::string> arguments{"--find", "--show"};
        if (readOnly) arguments.push_back("--read-only");
        arguments.push_back(cartridgeFile());
        const TrustedActivationCommandResult result = commands.run("/usr/sbin/losetup", arguments);
        EXPECT_EQ(result.termination, TrustedActivationCommandResult::Termination::exited(0))
            << std::string(result.standardError.begin(), result.standardError.end());
        std::string device = TrustedActivationAttachPlist::wholeDisk(result.standardOutput);
        attached.push_back(device);
        return device;
    }

    TrustedActivationIOMediaProbe probe() const {
        TrustedActivationIOMediaProbe::Roots roots;
        roots.systemRoot = systemRoot;
        return TrustedActivationIOMediaProbe(roots);
    }

    test_support::TempTree tree;
    std::string systemRoot;
    TrustedActivationFoundationCommandExecutor commands;
    std::vector<std::string> attached;
};

TEST_F(TrustedActivationLoopDeviceTest, AnAttachedCartridgeIsListedProbedAndDigestedAsTheKernelSeesIt) {
    const std::string device = attach(true);

    const auto inventory = TrustedActivationDiskImageInventory::diskImageInventory(commands);
    EXPECT_TRUE(inventory.contains(probe().kernelPath(loopCartridge), device));
    EXPECT_TRUE(inventory.allWholeDisks().contains(device));

    const auto identity = probe().identity(device, loopByteCount, loopCartridge);
    struct stat node {};
    ASSERT_EQ(::stat(device.c_str(), &node), 0);
    const std::string name = device.substr(5);
    EXPECT_EQ(identity.registryPath, std::filesystem::canonical("/sys/class/block/" + name).string());
    EXPECT_EQ(identity.registryPath, "/sys/devices/virtual/block/" + name);
    EXPECT_EQ(identity.major, ::major(node.st_rdev));
    EXPECT_EQ(identity.minor, ::minor(node.st_rdev));

    struct stat backing {};
    ASSERT_EQ(::stat(cartridgeFile().c_str(), &backing), 0);
    EXPECT_EQ(TrustedActivationIdentityDigests::device(identity.registryPath, identity.major, identity.minor,
                                                       backing.st_dev, backing.st_ino),
              TrustedActivationIdentityDigests::device("/sys/devices/virtual/block/" + name, ::major(node.st_rdev),
                                                       ::minor(node.st_rdev), backing.st_dev, backing.st_ino));

    // Another size, or another cartridge path, is not this device.
    const auto absent =
        TrustedActivationAdminError::poisoned("IOMedia identity is absent, writable, mismatched, or ambiguous");
    EXPECT_THROW(
        {
            try {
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

TEST_F(TrustedActivationLoopDeviceTest, AWritableAttachmentOfTheCartridgeHasNoIdentity) {
    const std::string device = attach(false);
    EXPECT_TRUE(TrustedActivationDiskImageInventory::diskImageInventory(commands).contains(cartridgeFile(), device));
    try {
        probe().identity(device, loopByteCount, loopCartridge);
        ADD_FAILURE() << "a writable loop device was taken for the cartridge";
    } catch (const TrustedActivationAdminError& error) {
        EXPECT_EQ(error,
                  TrustedActivationAdminError::poisoned("IOMedia identity is absent, writable, mismatched, or ambiguous"));
    }
}

}  // namespace
}  // namespace orvel::sync_model
