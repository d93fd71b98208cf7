/*
 * Builds a small machine below a temporary directory and hands out probe objects pointed at it, so
 * a test can break one thing at a time and watch the answer. SetUp writes the cartridge image
 * first, reads its device and inode, binds the plan to them and then sets the scripted
 * collaborators to match, so the untouched machine agrees with expectedDevice(). Tests change
 * files or scripts, call probes() for a fresh object over the current members and check refusals
 * with expectProbeError. The module fake and the probes share one manual clock, which lets a
 * silent module service run into its time limit without a long wait.
 */
#pragma once

// What the tests of the activation probes of this system share: a whole
// machine below one temporary directory (the trusted application and its
// module bundle, the cartridge image attached as /dev/loop7, the empty mount
// target, /proc, /sys and /dev roots of its own), a mount table read as a
// script of whole texts, the installed file-system modules and their
// inspector, and the mount lines and errors the tests look for.

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationDarwinOSProbes.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationFSKitApprovalProbe.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationIdentityDigests.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationMountTableReading.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCartridgeDescriptor.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Crypto/Uuid.hpp"
#include "Platform/System/Clock.hpp"
#include "TestSupport/TrustedActivationAdminFixtures.hpp"
#include "TestSupport/TrustedActivationFakeSysfs.hpp"
#include "TestSupport/TrustedActivationScriptedCommands.hpp"

namespace orvel::sync_model::darwin_os_probes_tests {

namespace fs = std::filesystem;
namespace fixtures = test_support::activation_admin;

// The mount table as a sequence of whole texts: each read takes the next one
// and the last one repeats, so a test can change the table between the two
// inventories of one question.
class DarwinProbesScriptedMountTable final : public TrustedActivationMountTableReading {
public:
    // Position and read count go back to zero together with the texts, so reads() counts from the
    // latest script() call.
    void script(std::vector<std::string> tables) {
        const std::lock_guard lock(mutex_);
        tables_ = std::move(tables);
        next_ = 0;
        reads_ = 0;
    }
    std::string readMountTable() override {
        const std::lock_guard lock(mutex_);
        ++reads_;
        if (tables_.empty()) return {};
        // The index stops at the last text: with two texts the reads give the first, the second,
        // the second and so on. The empty check above must stay, because size() - 1 would wrap
        // around for an empty script.
        const std::string& table = tables_[std::min(next_, tables_.size() - 1)];
        ++next_;
        return table;
    }
    std::size_t reads() const {
        const std::lock_guard lock(mutex_);
        return reads_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> tables_;
    std::size_t next_ = 0;
    std::size_t reads_ = 0;
};

// The installed file-system modules, answered at once (or never, after
// moving the clock past the discovery bound), counting the questions.
class DarwinProbesScriptedModules final : public TrustedActivationFSKitClient {
public:
    std::vector<TrustedActivationFSKitExtensionRecord> records;
    std::exception_ptr error;
    // Set: no answer; after the request returns, the clock runs on past
    // this much time in steps of one second, so the caller's wait ends.
    std::optional<std::chrono::milliseconds> silentFor;
    // Must be the clock the probes wait on, and must be set before silentFor is used, because the
    // runner thread calls it without a null check.
    std::shared_ptr<platform::system::ManualClock> clock;
    int fetches = 0;

    // Destroying a std::thread that is still joinable ends the program, so the runners are joined
    // here. They finish by themselves after a fixed number of steps.
    ~DarwinProbesScriptedModules() override {
        for (std::thread& runner : clockRunners_) runner.join();
    }

    // The outcomes are tried in the order silence, error, records, so silentFor wins when an error
    // is set too. An error or a list is delivered inside this call on the caller's thread; a
    // silent request drops the completion without calling it.
    void fetchInstalledExtensions(Completion completion) override {
        ++fetches;
        if (silentFor) {
            // Two steps on top of the whole seconds carry the clock past the limit even when the
            // division drops a remainder: 10'000 ms gives 12 steps, 1'500 ms gives 3.
            const auto steps = silentFor->count() / 1'000 + 2;
            clockRunners_.emplace_back([clock = clock, steps] {
                for (std::int64_t i = 0; i < steps; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    clock->advance(std::chrono::milliseconds(1'000));
                }
            });
            return;
        }
        if (error) {
            completion(std::nullopt, error);
        } else {
            completion(records, nullptr);
        }
    }

private:
    std::vector<std::thread> clockRunners_;
};

class DarwinProbesScriptedInspector final : public TrustedActivationFSKitArtifactInspecting {
public:
    TrustedActivationFSKitArtifactObservation observation;
    std::exception_ptr error;
    std::vector<std::string> inspectedPaths;

    TrustedActivationFSKitArtifactObservation inspectInstalledFSKitArtifact(const std::string& path) override {
        // The path is noted before the failure is raised, so a failed inspection still counts as
        // one.
        inspectedPaths.push_back(path);
        if (error) std::rethrow_exception(error);
        return observation;
    }
};

// Does not derive from TrustedActivationAdminError, so a test can tell the module service's own
// failure, passed through unchanged, from an error made by the probes.
struct DarwinProbesModuleFailure : std::runtime_error {
    DarwinProbesModuleFailure() : std::runtime_error("module service failed") {}
};

// A whole machine below one temporary directory, owned by the test's user:
// the trusted application with its module bundle, the cartridge image
// attached as /dev/loop7 (major 7, minor 7), the empty mount target, and
// /proc, /sys and /dev roots of its own.
class TrustedActivationDarwinOSProbesTest : public ::testing::Test {
public:
    // Public: the tables of cases change the machine through the fixture.
    using ErrorCase = TrustedActivationAdminError::Case;
    using Classification = TrustedActivationDeviceClassification;

    static constexpr std::int64_t cartridgeBytes = 8192;

    void SetUp() override {
        for (const char* directory :
             {"Applications/Quillbank.app/Contents/Extensions", "Library/Application Support/Quillbank/Trusted",
              "Volumes/Quillbank", "proc/self", "sys", "dev", "usr/bin"})
            fs::create_directories(tree / directory);
        // New directories obey the umask, and a umask of 002 would leave them group-writable,
        // which the ancestor rule of the probes refuses. The modes are therefore set outright.
        for (auto it = fs::recursive_directory_iterator(tree.root()); it != fs::recursive_directory_iterator(); ++it)
            if (it->is_directory()) ::chmod(it->path().c_str(), 0755);
        test_support::writeFile(moduleProgram(), "#!/bin/sh\n", 0755);
        test_support::writeFile(tree / "dev/loop-control", "");
        test_support::writeFile(tree / "dev/fuse", "");
        test_support::writeFile(tree / "usr/bin/fusermount3", "", 04755);

        // The plan's header digest covers these encoded bytes alone, so they are kept apart from
        // the image that is padded to its full size.
        const platform::crypto::Bytes header = descriptor.encode();
        platform::crypto::Bytes content = header;
        content.resize(static_cast<std::size_t>(cartridgeBytes), 0x5a);
        test_support::writeFile(cartridgeFile(), std::string(content.begin(), content.end()), 0600);
        // Device and inode enter the backing digest, so they are read from the finished file. An
        // image put in its place as a new file would no longer fit the plan.
        struct stat status {};
        ::stat(cartridgeFile().c_str(), &status);
        backingDevice = status.st_dev;
        backingInode = status.st_ino;

        plan = fixtures::samplePlan();
        plan.cartridgeVolumeUUID = descriptor.volumeUUID().lowercase();
        plan.namespaceDigest = descriptor.namespaceDigest();
        plan.cartridgeBindingDigest = descriptor.bindingDigest();
        plan.cartridgeHeaderDigest =
            platform::crypto::Sha256::hex(platform::crypto::ByteView(header.data(), header.size()));
        plan.cartridgeBackingIdentityDigest =
            TrustedActivationIdentityDigests::backing(backingDevice, backingInode, cartridgeBytes, 4096);
        plan.cartridgeByteCount = cartridgeBytes;
        plan.cartridgeBlockSize = 4096;

        modules->clock = clock;
        modules->records = {{"com.vorne.orvel.TrustedFSKit", bundlePath, true}};
        inspector->observation = {"com.vorne.orvel.TrustedFSKit", bundlePath, plan.appArtifact.fsKitCodeIdentity,
                                  plan.appArtifact.fsKitCodeDigest};

        attachLoop("loop7", cartridgeFile().string());
        commands->answer(losetupReport({{"/dev/loop7", cartridgeFile().string()}}));
        mountTable->script({""});
    }

    fs::path cartridgeFile() const { return tree / "Library/Application Support/Quillbank/Trusted/cartridge.raw"; }
    fs::path mountTarget() const { return tree / "Volumes/Quillbank"; }
    // The leading slash is cut off because std::filesystem lets an absolute right-hand path
    // replace the left one; the rest is relative and stays below the tree.
    fs::path moduleProgram() const { return tree / bundlePath.substr(1); }

    // The device number is 7:7 whatever the name, matching the node that machine() reports. The
    // size is in sectors of 512 bytes, 8192 / 512 = 16, and the values end in a line feed as sysfs
    // attributes do.
    void attachLoop(const std::string& name, const std::string& backingFile) {
        fixtures::FakeSysfsLoopDevice loop;
        loop.name = name;
        loop.dev = "7:7\n";
        loop.size = std::to_string(cartridgeBytes / 512) + "\n";
        loop.backingFile = backingFile + "\n";
        fixtures::writeFakeSysfsLoopDevice(tree / "sys", loop);
    }

    // Names and paths are written without JSON escaping, so they must not contain quotes or
    // backslashes. No entries give a valid empty list.
    static std::string losetupReport(const std::vector<std::pair<std::string, std::string>>& entries) {
        std::string text = "{\n   \"loopdevices\": [";
        for (std::size_t i = 0; i < entries.size(); ++i)
            text += std::string(i == 0 ? "\n" : ",\n") + "      {\"name\": \"" + entries[i].first +
                    "\", \"back-file\": \"" + entries[i].second + "\"}";
        return text + "\n   ]\n}\n";
    }

    TrustedActivationDarwinOSProbes::Machine machine() const {
        TrustedActivationDarwinOSProbes::Machine result;
        result.environment.systemRoot = tree.root().string();
        result.environment.procRoot = (tree / "proc").string();
        result.environment.sysRoot = (tree / "sys").string();
        result.environment.devRoot = (tree / "dev").string();
        result.environment.requiredOwnerUID = static_cast<std::uint32_t>(::geteuid());
        result.mountTable = mountTable;
        result.fileSystemModules = modules;
        result.clock = clock;
        const std::string loopNode = (tree / "dev/loop7").string();
        // Creating a real block node takes privileges, so the status call is answered here under
        // the contract of stat: -1 with errno set for every path but the one node, 0 and a filled
        // status for that one. The node's path is captured by value because the function outlives
        // this call.
        result.deviceNodeStatus = [loopNode](const std::string& path, struct stat& status) {
            if (path != loopNode) {
                errno = ENOENT;
                return -1;
            }
            status = fixtures::fakeBlockDeviceNode(7, 7);
            return 0;
        };
        return result;
    }

    // Each call builds a new object from the current members, so a replaced commands, inspector or
    // modules takes effect at the next call, while an object already held keeps the old ones.
    TrustedActivationDarwinOSProbes probes() const {
        return TrustedActivationDarwinOSProbes(commands, inspector, machine());
    }

    // The probe the cartridge attached as /dev/loop7 must produce.
    TrustedActivationDeviceProbe expectedDevice() const {
        TrustedActivationDeviceProbe device;
        device.bsdWholeDisk = "/dev/loop7";
        device.deviceIdentityDigest = TrustedActivationIdentityDigests::device("/sys/devices/virtual/block/loop7", 7, 7,
                                                                               backingDevice, backingInode);
        device.cartridgeVolumeUUID = plan.cartridgeVolumeUUID;
        device.cartridgeBindingDigest = plan.cartridgeBindingDigest;
        device.headerDigest = plan.cartridgeHeaderDigest;
        device.backingIdentityDigest = plan.cartridgeBackingIdentityDigest;
        device.byteCount = cartridgeBytes;
        device.blockSize = 4096;
        return device;
    }

    // One mountinfo line at `mountPoint` on the target's own device, so a
    // descriptor of the target matches it.
    std::string mountLine(const std::string& mountPoint, const std::string& source = "/dev/loop7",
                          const std::string& options = "rw,nosuid,nodev,noexec,noatime",
                          const std::string& type = "fuseblk.quillbank-t", const std::string& superOptions = "rw,sync",
                          int minorOffset = 0) const {
        // A plain directory passes for a mounted file system because the line carries the device
        // number the directory itself reports: 8:1 for a directory on device 8:1, and 8:2 with
        // minorOffset 1, which its descriptor contradicts. The target must exist at this moment,
        // so build the line before removing it.
        struct stat status {};
        ::stat(mountTarget().c_str(), &status);
        return "40 1 " + std::to_string(major(status.st_dev)) + ":" +
               std::to_string(static_cast<int>(minor(status.st_dev)) + minorOffset) + " / " + mountPoint + " " +
               options + " - " + type + " " + source + " " + superOptions + "\n";
    }
    static std::string otherMounts() {
        return "22 1 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:13 - proc proc rw\n"
               "23 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
    }

    // Six different tables: every inventory's three attempts see two
    // different reads.
    static std::vector<std::string> unstableMountTables() {
        // One failing inventory uses up all six texts, two reads in each of three attempts. From
        // then on the last text repeats and looks stable, so the list has to be scripted again
        // before every question.
        std::vector<std::string> tables;
        for (int read = 0; read < 6; ++read)
            tables.push_back(otherMounts() + "30 1 0:40 / /mnt/scratch" + std::to_string(read) +
                             " rw,relatime - tmpfs tmpfs rw\n");
        return tables;
    }

    static std::size_t openDescriptorCount() {
        // Looks at the real /proc, not the one in the tree. Listing the directory takes a
        // descriptor of its own, which is in every count and cancels out when two counts are
        // compared.
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
        return count;
    }

    // An exception of another type leaves this function and fails the test. Case and text are
    // compared exactly, so rewording a message breaks its test.
    static void expectProbeError(const std::function<void()>& body, ErrorCase expectedCase, const std::string& text) {
        try {
            body();
            ADD_FAILURE() << "no error; expected " << text;
        } catch (const TrustedActivationAdminError& error) {
            EXPECT_EQ(error.errorCase(), expectedCase) << error.what();
            EXPECT_EQ(error.text(), text);
        }
    }

    // Declared first and so destroyed last: the directory is still there while the other members
    // are torn down.
    test_support::TempTree tree;
    trusted_ipc::TrustedCartridgeDescriptor descriptor{
        *platform::crypto::Uuid::parse("0F1E2D3C-4B5A-4697-8877-665544332211"), std::string(64, 'a'),
        std::string(64, 'b')};
    std::uint64_t backingDevice = 0;
    std::uint64_t backingInode = 0;
    TrustedActivationAdminPlan plan;
    std::shared_ptr<fixtures::ScriptedActivationCommands> commands =
        std::make_shared<fixtures::ScriptedActivationCommands>();
    std::shared_ptr<DarwinProbesScriptedMountTable> mountTable = std::make_shared<DarwinProbesScriptedMountTable>();
    std::shared_ptr<platform::system::ManualClock> clock = std::make_shared<platform::system::ManualClock>();
    std::shared_ptr<DarwinProbesScriptedModules> modules = std::make_shared<DarwinProbesScriptedModules>();
    std::shared_ptr<DarwinProbesScriptedInspector> inspector = std::make_shared<DarwinProbesScriptedInspector>();
    const std::string bundlePath = "/Applications/Quillbank.app/Contents/Extensions/OrvelTrustedFSKitExtension.appex";
};

}  // namespace orvel::sync_model::darwin_os_probes_tests
