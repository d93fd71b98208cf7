/*
 * Checks what the activation probes answer about disks, the mount target, the trusted mount and
 * the file-system module on a small machine in a temporary directory. The fixture derives the
 * plan, the sysfs entry, the losetup report and the module records from one cartridge image, so
 * they agree until a test breaks one of them and expects a certain verdict or an error with its
 * exact text. The table-driven tests repair the shared machine between cases, so a case that
 * changes something new needs a repair of its own. Counts of reads, commands, inspections and open
 * descriptors pin down the order of steps as well as the result.
 */
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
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
namespace {

namespace fs = std::filesystem;
namespace fixtures = test_support::activation_admin;

// The mount table as a sequence of whole texts: each read takes the next one
// and the last one repeats, so a test can change the table between the two
// inventories of one question.
class DarwinProbesScriptedMountTable final : public TrustedActivationMountTableReading {
public:
    // A new script also clears the position and the count, so an expectation on reads() covers
    // only what was asked since this call.
    void script(std::vector<std::string> tables) {
        const std::lock_guard lock(mutex_);
        tables_ = std::move(tables);
        next_ = 0;
        reads_ = 0;
    }
    // An empty script reads as an empty table, and that read is counted as well.
    std::string readMountTable() override {
        const std::lock_guard lock(mutex_);
        ++reads_;
        if (tables_.empty()) return {};
        // Past the end the last text is served again: after {before, before, after} the third and
        // every later read give the third text. A test therefore only lists the texts up to the
        // last change.
        const std::string& table = tables_[std::min(next_, tables_.size() - 1)];
        ++next_;
        // The result is a copy made while the lock is still held, so a later script() call cannot
        // change a text already handed out.
        return table;
    }
    std::size_t reads() const {
        const std::lock_guard lock(mutex_);
        return reads_;
    }

private:
    // Mutable because reads() is const and still has to take the lock.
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
    // The probes must wait on this same clock, otherwise a silent request would advance time that
    // nobody looks at. It has to be set before silentFor takes effect.
    std::shared_ptr<platform::system::ManualClock> clock;
    int fetches = 0;

    // The runner threads are joined because a joinable std::thread ends the program when it is
    // destroyed. This can hold the destructor up for as long as the remaining steps take.
    ~DarwinProbesScriptedModules() override {
        for (std::thread& runner : clockRunners_) runner.join();
    }

    // Silence is looked at first, then the error, then the records. The two answering branches
    // call the completion before this function returns, while the silent branch never calls it.
    // The question is counted in all three.
    void fetchInstalledExtensions(Completion completion) override {
        ++fetches;
        if (silentFor) {
            // Integer division drops the part of a second that is left over, and the two added
            // steps more than make up for it: a limit of 10'000 ms moves the clock by 12 seconds.
            const auto steps = silentFor->count() / 1'000 + 2;
            // The thread gets its own shared pointer to the clock and uses nothing else of this
            // object, so records and error can be changed while it runs.
            clockRunners_.emplace_back([clock = clock, steps] {
                for (std::int64_t i = 0; i < steps; ++i) {
                    // The real pause of 2 ms spreads the steps out while the caller is waiting;
                    // twelve steps take some 24 ms in place of twelve seconds.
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
        // Recorded ahead of the possible failure, so a test can see that the inspector was reached
        // even when it throws.
        inspectedPaths.push_back(path);
        if (error) std::rethrow_exception(error);
        return observation;
    }
};

// An exception type foreign to the probes. If they wrapped it in their own error, the catch
// clauses of the module test would tell the two apart.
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

    // Equal to two blocks of 4096 bytes and to 16 sectors of 512 bytes; the plan and the sysfs
    // size both follow from it.
    static constexpr std::int64_t cartridgeBytes = 8192;

    // The order matters: the image is written before its inode is read, the inode is needed for
    // the plan, and the inspector's observation is copied from the plan.
    void SetUp() override {
        for (const char* directory :
             {"Applications/Quillbank.app/Contents/Extensions", "Library/Application Support/Quillbank/Trusted",
              "Volumes/Quillbank", "proc/self", "sys", "dev", "usr/bin"})
            fs::create_directories(tree / directory);
        // Sets the modes regardless of the umask, since a group-writable directory would be
        // refused by the ancestor rule in every test. Directories a test creates later need their
        // own chmod.
        for (auto it = fs::recursive_directory_iterator(tree.root()); it != fs::recursive_directory_iterator(); ++it)
            if (it->is_directory()) ::chmod(it->path().c_str(), 0755);
        test_support::writeFile(moduleProgram(), "#!/bin/sh\n", 0755);
        test_support::writeFile(tree / "dev/loop-control", "");
        test_support::writeFile(tree / "dev/fuse", "");
        test_support::writeFile(tree / "usr/bin/fusermount3", "", 04755);

        // The unpadded header is kept because its digest goes into the plan; hashing the padded
        // image would give another value.
        const platform::crypto::Bytes header = descriptor.encode();
        platform::crypto::Bytes content = header;
        content.resize(static_cast<std::size_t>(cartridgeBytes), 0x5a);
        test_support::writeFile(cartridgeFile(), std::string(content.begin(), content.end()), 0600);
        // The backing digest is bound to this very file through its device and inode, not only to
        // its content, so the status is taken after the file is written.
        struct stat status {};
        ::stat(cartridgeFile().c_str(), &status);
        backingDevice = status.st_dev;
        backingInode = status.st_ino;

        plan = fixtures::samplePlan();
        // The descriptor's UUID is parsed from upper-case text while the plan holds it in lower
        // case, the form the probes have to report.
        plan.cartridgeVolumeUUID = descriptor.volumeUUID().lowercase();
        plan.namespaceDigest = descriptor.namespaceDigest();
        plan.cartridgeBindingDigest = descriptor.bindingDigest();
        plan.cartridgeHeaderDigest =
            platform::crypto::Sha256::hex(platform::crypto::ByteView(header.data(), header.size()));
        plan.cartridgeBackingIdentityDigest =
            TrustedActivationIdentityDigests::backing(backingDevice, backingInode, cartridgeBytes, 4096);
        plan.cartridgeByteCount = cartridgeBytes;
        plan.cartridgeBlockSize = 4096;

        // One clock for the fake and, through machine(), for the probes, so the steps of a silent
        // request end the probes' wait.
        modules->clock = clock;
        // Records and observation carry the path as an installed system has it, without the
        // temporary root. Only access to the file itself goes through moduleProgram(), which puts
        // the root in front.
        modules->records = {{"com.vorne.orvel.TrustedFSKit", bundlePath, true}};
        inspector->observation = {"com.vorne.orvel.TrustedFSKit", bundlePath, plan.appArtifact.fsKitCodeIdentity,
                                  plan.appArtifact.fsKitCodeDigest};

        // The sysfs entry and the losetup report name the same backing file, here with the
        // temporary root in the path. A report without that root counts as another image.
        attachLoop("loop7", cartridgeFile().string());
        commands->answer(losetupReport({{"/dev/loop7", cartridgeFile().string()}}));
        // One empty text, so nothing is mounted until a test scripts a table of its own.
        mountTable->script({""});
    }

    fs::path cartridgeFile() const { return tree / "Library/Application Support/Quillbank/Trusted/cartridge.raw"; }
    fs::path mountTarget() const { return tree / "Volumes/Quillbank"; }
    // Without its leading slash the bundle path is relative and can be joined to the tree;
    // std::filesystem would let an absolute path replace what stands to its left.
    fs::path moduleProgram() const { return tree / bundlePath.substr(1); }

    void attachLoop(const std::string& name, const std::string& backingFile) {
        fixtures::FakeSysfsLoopDevice loop;
        loop.name = name;
        // Fixed to 7:7 for any name, because the node reported by machine() has that number. A
        // second loop device with another number would need a change in both places.
        loop.dev = "7:7\n";
        // sysfs gives the size in sectors of 512 bytes, so 8192 bytes become 16.
        loop.size = std::to_string(cartridgeBytes / 512) + "\n";
        loop.backingFile = backingFile + "\n";
        fixtures::writeFakeSysfsLoopDevice(tree / "sys", loop);
    }

    // Imitates the JSON that losetup prints for the two columns asked for. Nothing is escaped, so
    // a quote or backslash in a name would make the report invalid.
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
        // The tree belongs to the user running the tests, so that user takes the place of the
        // owner required in production.
        result.environment.requiredOwnerUID = static_cast<std::uint32_t>(::geteuid());
        result.mountTable = mountTable;
        result.fileSystemModules = modules;
        result.clock = clock;
        const std::string loopNode = (tree / "dev/loop7").string();
        // Answers like stat without needing the privilege to create a block node: only loop7 below
        // the tree's dev directory exists, and any other path fails with ENOENT. The case of a
        // cartridge attached as loop8 depends on that failure.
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

    // Built anew from the members on each call. Tests that swap commands, inspector or modules
    // must therefore do so before they call this.
    TrustedActivationDarwinOSProbes probes() const {
        return TrustedActivationDarwinOSProbes(commands, inspector, machine());
    }

    // The probe the cartridge attached as /dev/loop7 must produce.
    TrustedActivationDeviceProbe expectedDevice() const {
        // The disk name and sysfs path are those of a real system, without the temporary root, but
        // the device and inode are those of the image in the tree. The other digests are read from
        // plan, so a test that alters plan changes this expectation too.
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
        // The device number is taken from the target directory, which lets an unmounted directory
        // pass for the root of a mount. If it reports 8:1, the line says 8:1, or 8:2 when
        // minorOffset is 1. The directory must exist when this runs, so cases that remove it build
        // their line first.
        struct stat status {};
        ::stat(mountTarget().c_str(), &status);
        return "40 1 " + std::to_string(major(status.st_dev)) + ":" +
               std::to_string(static_cast<int>(minor(status.st_dev)) + minorOffset) + " / " + mountPoint + " " +
               options + " - " + type + " " + source + " " + superOptions + "\n";
    }
    static std::string otherMounts() {
        // Neither line is at the trusted mount point. Both have a shared: field before the dash,
        // which mountLine() leaves out, so lines with and without optional fields are read.
        return "22 1 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:13 - proc proc rw\n"
               "23 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
    }

    // Six different tables: every inventory's three attempts see two
    // different reads.
    static std::vector<std::string> unstableMountTables() {
        std::vector<std::string> tables;
        // Only the number after scratch differs, which is enough to make two reads unequal. A
        // seventh read would repeat the sixth text, so a second question needs the list scripted
        // afresh.
        for (int read = 0; read < 6; ++read)
            tables.push_back(otherMounts() + "30 1 0:40 / /mnt/scratch" + std::to_string(read) +
                             " rw,relatime - tmpfs tmpfs rw\n");
        return tables;
    }

    static std::size_t openDescriptorCount() {
        std::size_t count = 0;
        // The listing opens a descriptor itself and counts it. As this happens in each count, only
        // the difference between two counts says anything.
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
        return count;
    }

    // Only errors of the probes' own type are judged here. Another exception passes through and
    // makes the test fail, so a wrong error type does not go unnoticed.
    static void expectProbeError(const std::function<void()>& body, ErrorCase expectedCase, const std::string& text) {
        try {
            body();
            ADD_FAILURE() << "no error; expected " << text;
        } catch (const TrustedActivationAdminError& error) {
            EXPECT_EQ(error.errorCase(), expectedCase) << error.what();
            EXPECT_EQ(error.text(), text);
        }
    }

    // First member, so it is removed last, after the fakes, whose destructors may still have to
    // join threads.
    test_support::TempTree tree;
    // The two digest texts differ, so taking one for the other would show in a comparison. They
    // have 64 characters, the length of a SHA-256 digest in hex.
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

// ---- configuration ------------------------------------------------------

TEST_F(TrustedActivationDarwinOSProbesTest, StandsOnTheProductionPathsWhateverTheRoots) {
    // Only the system root and the required owner follow the machine. The separate proc, sys and
    // dev roots do not appear in the configuration, and the bundle path is reported without the
    // temporary root.
    TrustedActivationProductionProbeConfiguration expected = TrustedActivationProductionProbeConfiguration::production();
    expected.systemRoot = tree.root().string();
    expected.requiredOwnerUID = static_cast<std::uint32_t>(::geteuid());
    EXPECT_EQ(probes().configuration(), expected);
    EXPECT_EQ(probes().extensionBundlePath(),
              "/Applications/Quillbank.app/Contents/Extensions/OrvelTrustedFSKitExtension.appex");
    // Without a machine argument the probes stand on the production configuration unchanged. This
    // object is only asked for its configuration and does not examine the real system.
    const TrustedActivationDarwinOSProbes production(commands, inspector);
    EXPECT_EQ(production.configuration(), TrustedActivationProductionProbeConfiguration::production());
    // Both collaborators are required, and a missing one is refused at construction rather than at
    // the first question.
    EXPECT_THROW(TrustedActivationDarwinOSProbes(nullptr, inspector), std::invalid_argument);
    EXPECT_THROW(TrustedActivationDarwinOSProbes(commands, nullptr), std::invalid_argument);
}

TEST_F(TrustedActivationDarwinOSProbesTest, AvailableOnlyWhereLoopDevicesAndFuseCanBeUsed) {
    EXPECT_TRUE(probes().activationProbesAvailable());
    // One of the three is moved away at a time and put back before the next round, so each is
    // shown to be necessary by itself.
    for (const char* missing : {"dev/loop-control", "dev/fuse", "usr/bin/fusermount3"}) {
        SCOPED_TRACE(missing);
        fs::rename(tree / missing, tree / "moved");
        EXPECT_FALSE(probes().activationProbesAvailable());
        fs::rename(tree / "moved", tree / missing);
    }
}

// ---- disks --------------------------------------------------------------

TEST_F(TrustedActivationDarwinOSProbesTest, ClassifiesTheAttachedCartridgeExactly) {
    const Classification classification = probes().classifyDevice("/dev/loop7", plan);
    // An assertion that stops the test, because the next lines dereference the probe, which only
    // an exact verdict carries.
    ASSERT_EQ(classification.classificationCase, Classification::Case::exact);
    EXPECT_EQ(*classification.probe, expectedDevice());
    // Written out as a literal because expectedDevice() takes its value from the plan; this line
    // fixes the lower-case form independently of it.
    EXPECT_EQ(classification.probe->cartridgeVolumeUUID, "0f1e2d3c-4b5a-4697-8877-665544332211");
    EXPECT_NO_THROW(validateAttachedDevice(*classification.probe, plan));
    // Exactly one command may run, and with exactly these arguments. The fake report has the same
    // two columns, so a change of the output list has to be made in losetupReport() as well.
    const std::vector<fixtures::ScriptedActivationCommands::Call> expectedCalls = {
        {"/usr/sbin/losetup", {"--list", "--json", "--output", "NAME,BACK-FILE"}}};
    EXPECT_EQ(commands->calls(), expectedCalls);
}

// No case may throw. A disk that is not the cartridge's is unrelated, while a disk that is or
// might be the cartridge's but cannot be proven is corrupted, which also covers a losetup that
// fails.
TEST_F(TrustedActivationDarwinOSProbesTest, EveryUnprovenAttachmentIsAVerdict) {
    struct ClassifyCase {
        const char* name;
        std::string disk;
        std::function<void(TrustedActivationDarwinOSProbesTest&)> change;
        Classification::Case expected;
        // False for names that are not whole loop disks: they are settled by their text alone,
        // before any command is run.
        bool runsLosetup;
    };
    const std::vector<ClassifyCase> cases = {
        {"a partition", "/dev/loop0p1", [](auto&) {}, Classification::Case::unrelated, false},
        {"a partition of the cartridge's disk", "/dev/loop7p1", [](auto&) {}, Classification::Case::unrelated, false},
        {"not a loop device", "/dev/sda", [](auto&) {}, Classification::Case::unrelated, false},
        {"a trailing line feed", "/dev/loop7\n", [](auto&) {}, Classification::Case::unrelated, false},
        {"a disk of another image", "/dev/loop3",
         [](auto& t) {
             t.commands->answer(losetupReport({{"/dev/loop7", t.cartridgeFile().string()},
                                               {"/dev/loop3", (t.tree / "other.img").string()}}));
         },
         Classification::Case::unrelated, true},
        {"a disk of another image, asked before the cartridge is rederived", "/dev/loop3",
         [](auto& t) {
             // The cartridge file is spoiled as well, yet the verdict stays unrelated. This fixes
             // the order: whether the disk belongs to the image is decided before the image itself
             // is examined.
             t.commands->answer(losetupReport({{"/dev/loop7", t.cartridgeFile().string()},
                                               {"/dev/loop3", (t.tree / "other.img").string()}}));
             ::chmod(t.cartridgeFile().c_str(), 0644);
         },
         Classification::Case::unrelated, true},
        {"the cartridge image named as written, not below the root", "/dev/loop7",
         [](auto& t) {
             // The report names the production path, but the probes look for the cartridge below
             // their system root, so for them this is another file.
             t.commands->answer(
                 losetupReport({{"/dev/loop7", "/Library/Application Support/Quillbank/Trusted/cartridge.raw"}}));
         },
         Classification::Case::unrelated, true},
        {"losetup exits with status 1", "/dev/loop7",
         [](auto& t) {
             // A failed listing cannot show that the disk belongs to another image, so the verdict
             // is corrupted and not unrelated.
             TrustedActivationCommandResult failed;
             failed.termination = TrustedActivationCommandResult::Termination::exited(1);
             t.commands->answer(failed);
         },
         Classification::Case::corruptedIntendedCartridge, true},
        {"losetup cannot be started", "/dev/loop7",
         [](auto& t) {
             // The error raised by the command must not escape from classifyDevice;
             // attachedWholeDisks lets the same kind of error through.
             t.commands->fail(std::make_exception_ptr(TrustedActivationAdminError::commandFailed("spawn failed")));
         },
         Classification::Case::corruptedIntendedCartridge, true},
        {"a report that is no JSON", "/dev/loop7", [](auto& t) { t.commands->answer("loop7 cartridge\n"); },
         Classification::Case::corruptedIntendedCartridge, true},
        {"the cartridge file mode 0644", "/dev/loop7",
         [](auto& t) { ::chmod(t.cartridgeFile().c_str(), 0644); }, Classification::Case::corruptedIntendedCartridge,
         true},
        {"a plan of another cartridge", "/dev/loop7",
         [](auto& t) { t.plan.cartridgeHeaderDigest = fixtures::digestOf('9'); },
         Classification::Case::corruptedIntendedCartridge, true},
        {"a writable loop device", "/dev/loop7",
         [](auto& t) {
             // The fixture restores this value to 1 after each case, so a loop device reporting 0
             // here is refused even though image and plan still agree.
             test_support::writeFile(t.tree / "sys/devices/virtual/block/loop7/ro", "0\n", 0644);
         },
         Classification::Case::corruptedIntendedCartridge, true},
        {"a loop device of another size", "/dev/loop7",
         [](auto& t) {
             // 32 sectors are 16384 bytes, twice the 8192 bytes of the image and the plan.
             test_support::writeFile(t.tree / "sys/devices/virtual/block/loop7/size", "32\n", 0644);
         },
         Classification::Case::corruptedIntendedCartridge, true},
        {"no sysfs entry", "/dev/loop7", [](auto& t) { fs::remove(t.tree / "sys/class/block/loop7"); },
         Classification::Case::corruptedIntendedCartridge, true},
        {"the cartridge attached as a device without a node", "/dev/loop8",
         [](auto& t) {
             // The report ties the cartridge to loop8, but the fixture has neither a sysfs entry
             // nor a device node for that name.
             t.commands->answer(losetupReport({{"/dev/loop8", t.cartridgeFile().string()}}));
         },
         Classification::Case::corruptedIntendedCartridge, true},
    };
    for (const ClassifyCase& classifyCase : cases) {
        SCOPED_TRACE(classifyCase.name);
        TrustedActivationDarwinOSProbesTest& self = *this;
        // One case alters the plan, so the admitted one is kept here and put back at the end of
        // the round.
        const TrustedActivationAdminPlan admitted = plan;
        ::chmod(cartridgeFile().c_str(), 0600);
        // A new object starts with an empty call list, so the number of calls below belongs to
        // this case alone.
        commands = std::make_shared<fixtures::ScriptedActivationCommands>();
        commands->answer(losetupReport({{"/dev/loop7", cartridgeFile().string()}}));
        // Runs after the defaults are in place, so that a case can override the report, and before
        // probes() collects the members.
        classifyCase.change(self);
        const Classification classification = probes().classifyDevice(classifyCase.disk, plan);
        EXPECT_EQ(classification.classificationCase, classifyCase.expected);
        // Only an exact verdict may carry a probe, so a caller cannot pick up details of a disk
        // that was not proven.
        EXPECT_FALSE(classification.probe.has_value());
        EXPECT_EQ(commands->calls().size(), classifyCase.runsLosetup ? 1u : 0u);
        plan = admitted;
        test_support::writeFile(tree / "sys/devices/virtual/block/loop7/ro", "1\n", 0644);
        test_support::writeFile(tree / "sys/devices/virtual/block/loop7/size",
                                std::to_string(cartridgeBytes / 512) + "\n", 0644);
        // Only one case removes the link. The check is needed because creating a link that already
        // exists would throw.
        if (!fs::is_symlink(tree / "sys/class/block/loop7")) {
            fs::create_directory_symlink("../../devices/virtual/block/loop7", tree / "sys/class/block/loop7");
        }
    }
}

TEST_F(TrustedActivationDarwinOSProbesTest, ListsTheWholeDisksOfEveryAttachmentAndReportsAFailedInventory) {
    // Three attachments give two disks: the partition loop3p1 is left out, while the disk of the
    // other image stays in, since this question is about all attachments.
    commands->answer(losetupReport({{"/dev/loop7", cartridgeFile().string()},
                                    {"/dev/loop3", (tree / "other.img").string()},
                                    {"/dev/loop3p1", (tree / "other.img").string()}}));
    EXPECT_EQ(probes().attachedWholeDisks(), (std::set<std::string>{"/dev/loop3", "/dev/loop7"}));

    TrustedActivationCommandResult failed;
    failed.termination = TrustedActivationCommandResult::Termination::exited(1);
    commands->answer(failed);
    // The same failed command gives an error here and a verdict in classifyDevice just below. An
    // empty set would wrongly say that nothing is attached.
    expectProbeError([&] { probes().attachedWholeDisks(); }, ErrorCase::commandFailed,
                     "disk-image attachment inventory failed");
    EXPECT_EQ(probes().classifyDevice("/dev/loop7", plan).classificationCase,
              Classification::Case::corruptedIntendedCartridge);

    const auto spawnFailure = TrustedActivationAdminError::commandFailed("activation command cannot be started");
    commands->fail(std::make_exception_ptr(spawnFailure));
    try {
        probes().attachedWholeDisks();
        ADD_FAILURE() << "no error";
    } catch (const TrustedActivationAdminError& error) {
        // The whole error is compared, so it must arrive as the command raised it and not be
        // replaced by the general inventory message.
        EXPECT_EQ(error, spawnFailure);
    }
}

// ---- mount target -------------------------------------------------------

TEST_F(TrustedActivationDarwinOSProbesTest, AcceptsOnlyAnUnmountedExactEmptyTarget) {
    mountTable->script({otherMounts()});
    TrustedActivationDarwinOSProbes examined = probes();
    // Taken once the object exists, so only descriptors opened by the check itself can make a
    // difference.
    const std::size_t descriptorsBefore = openDescriptorCount();
    EXPECT_NO_THROW(examined.validateExactMountTarget());
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
    // Two inventories of two reads each: one before the target is examined and one after it, which
    // is how a mount appearing in between is noticed.
    EXPECT_EQ(mountTable->reads(), 4u);

    struct TargetCase {
        const char* name;
        std::function<void(TrustedActivationDarwinOSProbesTest&)> change;
        ErrorCase expectedCase;
        const char* text;
    };
    // Besides the refusals, the pairs of faults in this table fix the order of the steps: the
    // mount table comes first, then the target, then the mount table again.
    const std::vector<TargetCase> cases = {
        {"a single hidden file",
         [](auto& t) { test_support::writeFile(t.mountTarget() / ".hidden", ""); }, ErrorCase::poisoned,
         "trusted mount target is not an exact empty root-owned directory"},
        {"mode 0700", [](auto& t) { ::chmod(t.mountTarget().c_str(), 0700); }, ErrorCase::poisoned,
         "trusted mount target is not an exact empty root-owned directory"},
        {"mode 0775, refused by the ancestor rule first", [](auto& t) { ::chmod(t.mountTarget().c_str(), 0775); },
         ErrorCase::poisoned, "activation path ancestor is writable, linked, or ACL-bearing"},
        {"a group-writable ancestor", [](auto& t) { ::chmod((t.tree / "Volumes").c_str(), 0775); },
         ErrorCase::poisoned, "activation path ancestor is writable, linked, or ACL-bearing"},
        {"a link in place of the target",
         [](auto& t) {
             // The link leads to an empty directory of mode 0755, so its destination would pass.
             // The refusal comes from opening the final object, where a link is not accepted.
             fs::remove(t.mountTarget());
             fs::create_directory(t.tree / "Elsewhere");
             ::chmod((t.tree / "Elsewhere").c_str(), 0755);
             fs::create_directory_symlink(t.tree / "Elsewhere", t.mountTarget());
         },
         ErrorCase::commandFailed, "activation path final object cannot be opened"},
        {"no target", [](auto& t) { fs::remove(t.mountTarget()); }, ErrorCase::commandFailed,
         "activation path final object cannot be opened"},
        {"already mounted",
         [](auto& t) { t.mountTable->script({otherMounts() + t.mountLine("/Volumes/Quillbank")}); },
         ErrorCase::poisoned, "trusted mount point is already mounted"},
        {"anything mounted there, even another file system",
         [](auto& t) {
             // A tmpfs has nothing to do with the cartridge, yet the point counts as occupied. The
             // type and source of the mount do not matter for this check.
             t.mountTable->script({t.mountLine("/Volumes/Quillbank", "tmpfs", "rw", "tmpfs", "rw")});
         },
         ErrorCase::poisoned, "trusted mount point is already mounted"},
        {"already mounted, with no target there",
         [](auto& t) {
             // The line has to be built before the directory goes, since it needs the directory's
             // device number. The expected error is about the mount and not the absent target, so
             // the table is asked first.
             t.mountTable->script({otherMounts() + t.mountLine("/Volumes/Quillbank")});
             fs::remove(t.mountTarget());
         },
         ErrorCase::poisoned, "trusted mount point is already mounted"},
        {"a hidden file, and mounted meanwhile: the target is judged first",
         [](auto& t) {
             // The file is in the target from the start, while the mount shows only in the last
             // two reads. The error names the target, so it is refused before the second inventory
             // can decide.
             test_support::writeFile(t.mountTarget() / ".hidden", "");
             const std::string before = otherMounts();
             const std::string after = before + t.mountLine("/Volumes/Quillbank");
             t.mountTable->script({before, before, after, after});
         },
         ErrorCase::poisoned, "trusted mount target is not an exact empty root-owned directory"},
        {"a mount table that never reads the same twice",
         [](auto& t) { t.mountTable->script(unstableMountTables()); }, ErrorCase::commandFailed,
         "mount table remained unstable"},
        {"mounted while the target was examined",
         [](auto& t) {
             // The first two reads form a first inventory without the mount, the next two a second
             // one with it. The target itself is in order, so only the comparison at the end can
             // catch this.
             const std::string before = otherMounts();
             const std::string after = before + t.mountLine("/Volumes/Quillbank");
             t.mountTable->script({before, before, after, after});
         },
         ErrorCase::commandFailed, "trusted mount point changed while its target was being verified"},
    };
    for (const TargetCase& targetCase : cases) {
        SCOPED_TRACE(targetCase.name);
        // Set before the case's own change, so a case that says nothing about mounts starts from
        // an unmounted target.
        mountTable->script({otherMounts()});
        targetCase.change(*this);
        TrustedActivationDarwinOSProbes examined = probes();
        const std::size_t descriptorsBefore = openDescriptorCount();
        expectProbeError([&] { examined.validateExactMountTarget(); }, targetCase.expectedCase, targetCase.text);
        EXPECT_EQ(openDescriptorCount(), descriptorsBefore) << "a descriptor outlived the check";
        // Back to the exact target for the next case.
        std::error_code ignored;
        // Clears whatever the case left: a file inside, an odd mode or nothing at all. For a link
        // it removes the link and not the directory it leads to.
        fs::remove_all(mountTarget(), ignored);
        fs::create_directory(mountTarget());
        ::chmod(mountTarget().c_str(), 0755);
        ::chmod((tree / "Volumes").c_str(), 0755);
    }
}

// ---- the trusted mount --------------------------------------------------

TEST_F(TrustedActivationDarwinOSProbesTest, FindsTheTrustedMountThroughADescriptorOfItsMountPoint) {
    const TrustedActivationDeviceProbe device = expectedDevice();
    // No line names the trusted point, which must give a plain no from both calls and not an
    // error.
    mountTable->script({otherMounts()});
    EXPECT_FALSE(probes().exactMountIsPresent(plan, device));
    EXPECT_FALSE(probes().verifiedExactMount(device).has_value());
    // Four reads for two calls show that an absent mount is settled by the first inventory.
    EXPECT_EQ(mountTable->reads(), 4u) << "nothing mounted: one inventory of two reads each call";

    mountTable->script({otherMounts() + mountLine("/Volumes/Quillbank")});
    const std::optional<TrustedActivationMountSnapshot> snapshot = probes().verifiedExactMount(device);
    ASSERT_TRUE(snapshot.has_value());
    struct stat status {};
    ASSERT_EQ(::stat(mountTarget().c_str(), &status), 0);
    // The source is the whole disk and the type is stripped of its FUSE prefix. The file-system id
    // consists of the major and minor number of the directory, which the scripted line carries
    // too.
    const TrustedActivationMountSnapshot expected{"/Volumes/Quillbank",
                                                  "/dev/loop7",
                                                  "quillbank-t",
                                                  0x41e,
                                                  static_cast<std::int32_t>(major(status.st_dev)),
                                                  static_cast<std::int32_t>(minor(status.st_dev))};
    EXPECT_EQ(*snapshot, expected);
    EXPECT_TRUE(probes().exactMountIsPresent(plan, device));
}

TEST_F(TrustedActivationDarwinOSProbesTest, RefusesATrustedMountThatIsNotExactlyTheDevicesOrChanges) {
    const TrustedActivationDeviceProbe device = expectedDevice();
    struct MountCase {
        const char* name;
        // Takes the fixture so that the line can carry the target's device number; it is called
        // once per case, right before the question.
        std::function<std::vector<std::string>(const TrustedActivationDarwinOSProbesTest&)> tables;
        ErrorCase expectedCase;
        const char* text;
    };
    const std::vector<MountCase> cases = {
        {"two file systems at the point",
         [](const auto& t) {
             // One of the two lines is the exact mount, so finding a match is not enough: the
             // point must be listed only once.
             return std::vector<std::string>{t.mountLine("/Volumes/Quillbank") +
                                             t.mountLine("/Volumes/Quillbank", "tmpfs", "rw", "tmpfs", "rw")};
         },
         ErrorCase::poisoned, "multiple filesystems claim the trusted mount point"},
        {"read-only",
         [](const auto& t) {
             // Source, type and device are right, and only rw has become ro.
             return std::vector<std::string>{t.mountLine("/Volumes/Quillbank", "/dev/loop7",
                                                         "ro,nosuid,nodev,noexec,noatime")};
         },
         ErrorCase::poisoned, "trusted mount table identity is mismatched"},
        {"without noatime",
         [](const auto& t) {
             return std::vector<std::string>{
                 t.mountLine("/Volumes/Quillbank", "/dev/loop7", "rw,nosuid,nodev,noexec,relatime")};
         },
         ErrorCase::poisoned, "trusted mount table identity is mismatched"},
        {"another disk",
         [](const auto& t) { return std::vector<std::string>{t.mountLine("/Volumes/Quillbank", "/dev/loop8")}; },
         ErrorCase::poisoned, "trusted mount table identity is mismatched"},
        {"another file system type",
         [](const auto& t) {
             return std::vector<std::string>{t.mountLine("/Volumes/Quillbank", "/dev/loop7",
                                                         "rw,nosuid,nodev,noexec,noatime", "fuseblk.other")};
         },
         ErrorCase::poisoned, "trusted mount table identity is mismatched"},
        {"the line's device is not the mount point's",
         [](const auto& t) {
             // The last argument raises the minor number by one. The table entry looks right, so
             // the difference appears only when the opened mount point reports its own device.
             return std::vector<std::string>{t.mountLine("/Volumes/Quillbank", "/dev/loop7",
                                                         "rw,nosuid,nodev,noexec,noatime", "fuseblk.quillbank-t",
                                                         "rw,sync", 1)};
         },
         ErrorCase::commandFailed, "trusted mount changed during descriptor identity verification"},
        {"unmounted during the descriptor check",
         [](const auto& t) {
             const std::string mounted = t.mountLine("/Volumes/Quillbank");
             // Two equal reads settle the first inventory. The third text stands for the later
             // reads, so the second inventory is stable and simply lacks the mount.
             return std::vector<std::string>{mounted, mounted, otherMounts()};
         },
         ErrorCase::commandFailed, "trusted mount identity changed during descriptor verification"},
        {"remounted with other flags during the descriptor check",
         [](const auto& t) {
             const std::string mounted = t.mountLine("/Volumes/Quillbank");
             const std::string remounted =
                 t.mountLine("/Volumes/Quillbank", "/dev/loop7", "rw,nosuid,nodev,noexec,noatime,nodiratime");
             // Both states would be accepted alone. The change from one to the other during the
             // check is what gets refused.
             return std::vector<std::string>{mounted, mounted, remounted};
         },
         ErrorCase::commandFailed, "trusted mount identity changed during descriptor verification"},
    };
    for (const MountCase& mountCase : cases) {
        SCOPED_TRACE(mountCase.name);
        mountTable->script(mountCase.tables(*this));
        TrustedActivationDarwinOSProbes examined = probes();
        const std::size_t descriptorsBefore = openDescriptorCount();
        // The plan and the device stay the same for all cases, so the scripted table alone
        // accounts for the error.
        expectProbeError([&] { examined.exactMountIsPresent(plan, device); }, mountCase.expectedCase, mountCase.text);
        EXPECT_EQ(openDescriptorCount(), descriptorsBefore) << "a descriptor outlived the check";
    }

    // Extra flags beyond the required ones are the trusted mount still.
    mountTable->script({mountLine("/Volumes/Quillbank", "/dev/loop7", "rw,nosuid,nodev,noexec,noatime,nodiratime",
                                  "fuse.quillbank-t", "rw,sync,mand")});
    // The required options are a minimum and not a full list. The fuse. prefix is taken as well as
    // fuseblk., as long as the part after it matches.
    EXPECT_TRUE(probes().exactMountIsPresent(plan, device));
}

// Each fault has to come out of both questions with the same case and text, so neither may hide it
// behind an error of its own.
TEST_F(TrustedActivationDarwinOSProbesTest, TheTrustedMountQuestionsPassOnTheFailuresOfTheirSteps) {
    const TrustedActivationDeviceProbe device = expectedDevice();
    const auto admission = fixtures::sampleAdmission(plan, fixtures::sampleTransition(plan).transitionReceiptDigest);
    const TrustedActivationMountReceipt receipt = fixtures::sampleMountReceipt(plan, admission, device);
    // Prepared while the target still exists; the case that removes it could no longer build this
    // line.
    const std::string mounted = otherMounts() + mountLine("/Volumes/Quillbank");
    struct PassedOnCase {
        const char* name;
        std::function<void(TrustedActivationDarwinOSProbesTest&)> change;
        std::vector<std::string> tables;
        ErrorCase expectedCase;
        const char* text;
    };
    const std::vector<PassedOnCase> cases = {
        {"the mounted root is group-writable",
         [](auto& t) { ::chmod(t.mountTarget().c_str(), 0775); }, {mounted}, ErrorCase::poisoned,
         "activation path ancestor is writable, linked, or ACL-bearing"},
        {"a directory above the mount point is group-writable",
         [](auto& t) { ::chmod((t.tree / "Volumes").c_str(), 0775); }, {mounted}, ErrorCase::poisoned,
         "activation path ancestor is writable, linked, or ACL-bearing"},
        {"the listed mount point cannot be opened", [](auto& t) { fs::remove(t.mountTarget()); }, {mounted},
         ErrorCase::commandFailed, "activation path final object cannot be opened"},
        {"a mount table that never reads the same twice", [](auto&) {}, unstableMountTables(),
         ErrorCase::commandFailed, "mount table remained unstable"},
    };
    for (const PassedOnCase& passedOn : cases) {
        SCOPED_TRACE(passedOn.name);
        passedOn.change(*this);
        TrustedActivationDarwinOSProbes examined = probes();
        const std::size_t descriptorsBefore = openDescriptorCount();
        mountTable->script(passedOn.tables);
        expectProbeError([&] { examined.exactMountIsPresent(plan, device); }, passedOn.expectedCase, passedOn.text);
        // Scripted again because the first question moved the position on. With the unstable
        // tables the second question would otherwise only see the last text repeated.
        mountTable->script(passedOn.tables);
        expectProbeError([&] { examined.validateExactMountReceipt(receipt, plan, device); }, passedOn.expectedCase,
                         passedOn.text);
        EXPECT_EQ(openDescriptorCount(), descriptorsBefore) << "a descriptor outlived the check";
        // Back to the mounted, exact target.
        if (!fs::exists(mountTarget())) fs::create_directory(mountTarget());
        ::chmod(mountTarget().c_str(), 0755);
        ::chmod((tree / "Volumes").c_str(), 0755);
    }
}

// The receipt is made to fit the mount seen by the probes, accepted once and then refused with one
// field changed at a time.
TEST_F(TrustedActivationDarwinOSProbesTest, AReceiptMustBindTheObservedMount) {
    const TrustedActivationDeviceProbe device = expectedDevice();
    const auto admission = fixtures::sampleAdmission(plan, fixtures::sampleTransition(plan).transitionReceiptDigest);
    mountTable->script({otherMounts() + mountLine("/Volumes/Quillbank")});
    // The dereference relies on the exact mount scripted just above; an empty result would have no
    // snapshot to build the receipt from.
    const TrustedActivationMountSnapshot snapshot = *probes().verifiedExactMount(device);
    TrustedActivationMountReceipt receipt = fixtures::sampleMountReceipt(plan, admission, device);
    receipt.mountPoint = "/Volumes/Quillbank";
    receipt.bsdWholeDisk = "/dev/loop7";
    receipt.fsType = "quillbank-t";
    receipt.deviceIdentityDigest = device.deviceIdentityDigest;
    // Computed from the snapshot and the device digest, in the same way a receipt has to bind
    // them. Changing one of these inputs without the digest makes the receipt unfit.
    receipt.mountIdentityDigest = TrustedActivationIdentityDigests::mount(
        snapshot.mountPoint, snapshot.source, snapshot.fileSystemType, snapshot.flags, snapshot.fsid0, snapshot.fsid1,
        device.deviceIdentityDigest);
    EXPECT_NO_THROW(probes().validateExactMountReceipt(receipt, plan, device));

    struct ReceiptCase {
        const char* name;
        std::function<void(TrustedActivationMountReceipt&)> change;
    };
    // The plain fields are compared next to the digests: with both digests left right, another
    // disk, mount point or type in the receipt is still refused.
    const std::vector<ReceiptCase> cases = {
        {"another disk, both digests matching", [](auto& r) { r.bsdWholeDisk = "/dev/loop8"; }},
        {"another mount point", [](auto& r) { r.mountPoint = "/Volumes/Quillbank2"; }},
        {"the FUSE type as the table writes it", [](auto& r) { r.fsType = "fuseblk.quillbank-t"; }},
        {"another device digest", [](auto& r) { r.deviceIdentityDigest = fixtures::digestOf('1'); }},
        {"another mount digest", [](auto& r) { r.mountIdentityDigest = fixtures::digestOf('1'); }},
        {"an upper-case mount digest",
         [](auto& r) {
             // The value is unchanged when read as a number, so this shows that digests must match
             // letter by letter. The inner cast keeps toupper defined for any char.
             for (char& c : r.mountIdentityDigest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }},
    };
    for (const ReceiptCase& receiptCase : cases) {
        SCOPED_TRACE(receiptCase.name);
        TrustedActivationMountReceipt changed = receipt;
        receiptCase.change(changed);
        expectProbeError([&] { probes().validateExactMountReceipt(changed, plan, device); }, ErrorCase::poisoned,
                         "protected lease receipt does not bind the observed mount identity");
    }

    mountTable->script({otherMounts()});
    // A fitting receipt does not help once the mount is gone, and the error differs from the one
    // for a receipt that does not fit.
    expectProbeError([&] { probes().validateExactMountReceipt(receipt, plan, device); }, ErrorCase::commandFailed,
                     "trusted mount is absent while a lease receipt is being issued");
}

// ---- the trusted file-system module -------------------------------------

TEST_F(TrustedActivationDarwinOSProbesTest, TheEnabledAdmittedModuleIsReadyToMount) {
    EXPECT_NO_THROW(probes().validateFSKitMountReadiness(plan));
    // One question to the module service and one inspection, the latter with the installed path
    // and not the path below the temporary root.
    EXPECT_EQ(modules->fetches, 1);
    EXPECT_EQ(inspector->inspectedPaths, std::vector<std::string>{bundlePath});
}

// The two counts show how far each case got: 0 and 0 stopped before the module service was asked,
// 1 and 0 stopped at its list, 1 and 1 was refused at or after the inspection.
TEST_F(TrustedActivationDarwinOSProbesTest, TheModuleIsRefusedAtTheFirstUnprovenStep) {
    struct ModuleCase {
        const char* name;
        std::function<void(TrustedActivationDarwinOSProbesTest&)> change;
        std::optional<TrustedActivationAdminError> expected;  // nothing: the module service's own failure
        int fetches;
        std::size_t inspections;
    };
    const auto poisoned = TrustedActivationAdminError::poisoned;
    const auto commandFailed = TrustedActivationAdminError::commandFailed;
    const std::vector<ModuleCase> cases = {
        {"activation unavailable here, after the bundle was opened",
         [](auto& t) { fs::remove(t.tree / "dev/loop-control"); }, TrustedActivationAdminError::executorDisabled(), 0,
         0},
        {"no program at the bundle path, opened before availability is asked",
         [](auto& t) {
             // Two faults at once. The error is the one about the program, so the bundle is opened
             // before availability is asked.
             fs::remove(t.moduleProgram());
             fs::remove(t.tree / "dev/loop-control");
         },
         commandFailed("activation path final object cannot be opened"), 0, 0},
        {"a group-writable folder on the way to the bundle",
         [](auto& t) { ::chmod((t.tree / "Applications/Quillbank.app/Contents").c_str(), 0775); },
         poisoned("activation path ancestor is writable, linked, or ACL-bearing"), 0, 0},
        {"a link in place of the program",
         [](auto& t) {
             // The link leads to a program that can be run, but the bundle path itself must not be
             // a link.
             fs::remove(t.moduleProgram());
             fs::create_symlink("/bin/true", t.moduleProgram());
         },
         commandFailed("activation path final object cannot be opened"), 0, 0},
        {"the module disabled",
         [](auto& t) { t.modules->records.front().isEnabled = false; },
         commandFailed("the exact trusted FSKit extension is not uniquely enabled"), 1, 0},
        {"the module installed twice",
         [](auto& t) { t.modules->records.push_back(t.modules->records.front()); },
         commandFailed("the exact trusted FSKit extension is not uniquely enabled"), 1, 0},
        {"the module only at another path",
         [](auto& t) { t.modules->records.front().path = "/Applications/Other.app/X.appex"; },
         commandFailed("the exact trusted FSKit extension is not uniquely enabled"), 1, 0},
        {"129 modules",
         [](auto& t) {
             // The right record stays first and 128 others are added to it. The list is refused as
             // a whole, even though the exact module is in it and enabled.
             t.modules->records.resize(129, {"com.example.OtherFS", "/Library/Filesystems/Other.appex", true});
         },
         poisoned("FSKit extension availability input is malformed"), 1, 0},
        {"no answer within ten seconds",
         [](auto& t) { t.modules->silentFor = std::chrono::milliseconds(10'000); },
         commandFailed("FSKit extension discovery timed out"), 1, 0},
        {"the module service fails",
         [](auto& t) { t.modules->error = std::make_exception_ptr(DarwinProbesModuleFailure()); }, std::nullopt, 1, 0},
        {"the inspector fails",
         [](auto& t) { t.inspector->error = std::make_exception_ptr(TrustedActivationAdminError::executorDisabled()); },
         TrustedActivationAdminError::executorDisabled(), 1, 1},
        {"an upper-case code digest, the plan's too",
         [](auto& t) {
             // Plan and observation agree here, so it is not a mismatch that is refused but the
             // upper-case form of the digest.
             const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
             t.plan.appArtifact.fsKitCodeDigest = upper;
             t.inspector->observation.codeDigest = upper;
         },
         poisoned("installed FSKit extension does not bind the admitted signed artifact"), 1, 1},
        {"another code identity",
         [](auto& t) { t.inspector->observation.codeIdentity = "com.example.fskit"; },
         poisoned("installed FSKit extension does not bind the admitted signed artifact"), 1, 1},
        {"an observation of another path",
         [](auto& t) { t.inspector->observation.extensionPath = "/Applications/Other.app/X.appex"; },
         poisoned("installed FSKit extension does not bind the admitted signed artifact"), 1, 1},
    };
    const TrustedActivationAdminPlan admitted = plan;
    for (const ModuleCase& moduleCase : cases) {
        SCOPED_TRACE(moduleCase.name);
        // The plan goes back first because the observation set below is copied from it.
        plan = admitted;
        // Fresh fakes bring the counts back to zero. Once the last reference to a silent one is
        // gone, its destructor waits for the clock thread.
        modules = std::make_shared<DarwinProbesScriptedModules>();
        modules->clock = clock;
        modules->records = {{"com.vorne.orvel.TrustedFSKit", bundlePath, true}};
        inspector = std::make_shared<DarwinProbesScriptedInspector>();
        inspector->observation = {"com.vorne.orvel.TrustedFSKit", bundlePath, plan.appArtifact.fsKitCodeIdentity,
                                  plan.appArtifact.fsKitCodeDigest};
        moduleCase.change(*this);
        try {
            probes().validateFSKitMountReadiness(plan);
            ADD_FAILURE() << "ready";
        } catch (const TrustedActivationAdminError& error) {
            // Stops before the dereference below when a case expected the service's own failure
            // but got an error of the probes instead.
            ASSERT_TRUE(moduleCase.expected.has_value()) << error.what();
            EXPECT_EQ(error, *moduleCase.expected) << error.what();
        } catch (const DarwinProbesModuleFailure&) {
            // The failure arrived with its own type, so it was passed on and not translated; only
            // the case without an expected error may end here.
            EXPECT_FALSE(moduleCase.expected.has_value());
        }
        EXPECT_EQ(modules->fetches, moduleCase.fetches);
        EXPECT_EQ(inspector->inspectedPaths.size(), moduleCase.inspections);
        // Back to the ready machine.
        ::chmod((tree / "Applications/Quillbank.app/Contents").c_str(), 0755);
        // Removed first because a case may have left a link to a system program there, and writing
        // through it would reach that program.
        fs::remove(moduleProgram());
        test_support::writeFile(moduleProgram(), "#!/bin/sh\n", 0755);
        test_support::writeFile(tree / "dev/loop-control", "");
    }
}

TEST_F(TrustedActivationDarwinOSProbesTest, WithoutAFakeTheFuseClientLooksBelowTheSameRoots) {
    // Lies next to the bundle and names the module's identifier, from which the FUSE client can
    // find the one module this test speaks of.
    test_support::writeFile(tree / (bundlePath.substr(1) + ".identity.json"),
                            "{\"identifier\":\"com.vorne.orvel.TrustedFSKit\"}", 0644);
    TrustedActivationDarwinOSProbes::Machine real = machine();
    // Without a fake the probes fall back on their own client, while the roots of the machine
    // still lead into the tree.
    real.fileSystemModules = nullptr;
    // A plain file is no FUSE device: the one module found is not enabled.
    TrustedActivationDarwinOSProbes probesOverFuse(commands, inspector, real);
    try {
        probesOverFuse.verifyFSKitApproval();
        ADD_FAILURE() << "approved";
    } catch (const TrustedActivationAdminError& error) {
        // The same error as for a disabled module in the scripted list, so the real client's
        // answer goes through the same judgement.
        EXPECT_EQ(error, TrustedActivationAdminError::commandFailed(
                             "the exact trusted FSKit extension is not uniquely enabled"));
    }
}

}  // namespace
}  // namespace orvel::sync_model::darwin_os_probes_tests
