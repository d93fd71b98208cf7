// The trusted mount: found through a descriptor of its mount point, refused
// when it is not exactly the device's or changes meanwhile, the failures of
// the steps passed on, and a receipt bound to the mount observed.

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationIdentityDigests.hpp"
#include "TestSupport/TrustedActivationAdminFixtures.hpp"
#include "OrvelSyncModelTests/TrustedActivationAdmin/TrustedActivationDarwinOSProbes/TrustedActivationDarwinOSProbesTesting.hpp"

namespace orvel::sync_model::darwin_os_probes_tests {
namespace {

// Asks once with nothing at the mount point and once with the exact mount, and compares the whole
// snapshot rather than only its presence.
TEST_F(TrustedActivationDarwinOSProbesTest, FindsTheTrustedMountThroughADescriptorOfItsMountPoint) {
    const TrustedActivationDeviceProbe device = expectedDevice();
    mountTable->script({otherMounts()});
    EXPECT_FALSE(probes().exactMountIsPresent(plan, device));
    EXPECT_FALSE(probes().verifiedExactMount(device).has_value());
    // Two calls account for four reads, so a call that finds nothing mounted does not take the
    // second inventory that guards a mount it did find.
    EXPECT_EQ(mountTable->reads(), 4u) << "nothing mounted: one inventory of two reads each call";

    mountTable->script({otherMounts() + mountLine("/Volumes/Quillbank")});
    const std::optional<TrustedActivationMountSnapshot> snapshot = probes().verifiedExactMount(device);
    ASSERT_TRUE(snapshot.has_value());
    struct stat status {};
    ASSERT_EQ(::stat(mountTarget().c_str(), &status), 0);
    // The type is expected without the fuseblk. prefix of the table. The last two values are the
    // major and minor number of the target directory, the same ones mountLine() wrote into the
    // line.
    const TrustedActivationMountSnapshot expected{"/Volumes/Quillbank",
                                                  "/dev/loop7",
                                                  "quillbank-t",
                                                  0x41e,
                                                  static_cast<std::int32_t>(major(status.st_dev)),
                                                  static_cast<std::int32_t>(minor(status.st_dev))};
    EXPECT_EQ(*snapshot, expected);
    EXPECT_TRUE(probes().exactMountIsPresent(plan, device));
}

// The expected cases fall into two groups: a table entry that is wrong in itself is poisoned,
// while a disagreement between the table and the descriptor, or between two inventories, is
// commandFailed.
TEST_F(TrustedActivationDarwinOSProbesTest, RefusesATrustedMountThatIsNotExactlyTheDevicesOrChanges) {
    const TrustedActivationDeviceProbe device = expectedDevice();
    struct MountCase {
        const char* name;
        // A function instead of a finished list, because mountLine() needs the fixture. The loop
        // calls it just before the case runs.
        std::function<std::vector<std::string>(const TrustedActivationDarwinOSProbesTest&)> tables;
        ErrorCase expectedCase;
        const char* text;
    };
    const std::vector<MountCase> cases = {
        {"two file systems at the point",
         [](const auto& t) {
             // Both lines name the same point, so the refusal comes although the first line alone
             // would be the exact mount.
             return std::vector<std::string>{t.mountLine("/Volumes/Quillbank") +
                                             t.mountLine("/Volumes/Quillbank", "tmpfs", "rw", "tmpfs", "rw")};
         },
         ErrorCase::poisoned, "multiple filesystems claim the trusted mount point"},
        {"read-only",
         [](const auto& t) {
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
             // Only the minor number is one too high; the rest of the line is exact. The entry
             // therefore passes the table check and fails against the descriptor of the mount
             // point.
             return std::vector<std::string>{t.mountLine("/Volumes/Quillbank", "/dev/loop7",
                                                         "rw,nosuid,nodev,noexec,noatime", "fuseblk.quillbank-t",
                                                         "rw,sync", 1)};
         },
         ErrorCase::commandFailed, "trusted mount changed during descriptor identity verification"},
        {"unmounted during the descriptor check",
         [](const auto& t) {
             const std::string mounted = t.mountLine("/Volumes/Quillbank");
             // The first two reads agree and complete the first inventory with the mount in it.
             // The third text then repeats, so the second inventory is stable too but no longer
             // lists the mount.
             return std::vector<std::string>{mounted, mounted, otherMounts()};
         },
         ErrorCase::commandFailed, "trusted mount identity changed during descriptor verification"},
        {"remounted with other flags during the descriptor check",
         [](const auto& t) {
             const std::string mounted = t.mountLine("/Volumes/Quillbank");
             // The added nodiratime is acceptable on its own, as the end of this test shows. What
             // is refused here is that the flags differ between the first inventory and the
             // second.
             const std::string remounted =
                 t.mountLine("/Volumes/Quillbank", "/dev/loop7", "rw,nosuid,nodev,noexec,noatime,nodiratime");
             return std::vector<std::string>{mounted, mounted, remounted};
         },
         ErrorCase::commandFailed, "trusted mount identity changed during descriptor verification"},
    };
    for (const MountCase& mountCase : cases) {
        SCOPED_TRACE(mountCase.name);
        mountTable->script(mountCase.tables(*this));
        TrustedActivationDarwinOSProbes examined = probes();
        // Counted after the object is built, so a descriptor it might hold for its whole life is
        // not mistaken for one leaked by the call.
        const std::size_t descriptorsBefore = openDescriptorCount();
        expectProbeError([&] { examined.exactMountIsPresent(plan, device); }, mountCase.expectedCase, mountCase.text);
        EXPECT_EQ(openDescriptorCount(), descriptorsBefore) << "a descriptor outlived the check";
    }

    // Extra flags beyond the required ones are the trusted mount still.
    mountTable->script({mountLine("/Volumes/Quillbank", "/dev/loop7", "rw,nosuid,nodev,noexec,noatime,nodiratime",
                                  "fuse.quillbank-t", "rw,sync,mand")});
    // This line also differs in the fuse. prefix and an extra super option, so neither is part of
    // what must match exactly.
    EXPECT_TRUE(probes().exactMountIsPresent(plan, device));
}

// The same broken machine is put to both questions, the plain one and the receipt one, and both
// must report the failing step with the same case and text.
TEST_F(TrustedActivationDarwinOSProbesTest, TheTrustedMountQuestionsPassOnTheFailuresOfTheirSteps) {
    const TrustedActivationDeviceProbe device = expectedDevice();
    const auto admission = fixtures::sampleAdmission(plan, fixtures::sampleTransition(plan).transitionReceiptDigest);
    // The sample receipt is not fitted to the observed mount. That does not matter here, because
    // the expected errors come from steps that fail before the receipt is compared.
    const TrustedActivationMountReceipt receipt = fixtures::sampleMountReceipt(plan, admission, device);
    // Built before any case runs, since mountLine() reads the device number from the target and
    // one case removes that directory.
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
        // The first question has used up reads. Without a new script the unstable tables would
        // stand at their last, repeating text and the second question would find a stable table.
        mountTable->script(passedOn.tables);
        expectProbeError([&] { examined.validateExactMountReceipt(receipt, plan, device); }, passedOn.expectedCase,
                         passedOn.text);
        // Checked after both questions, so a descriptor left behind by either of them shows. The
        // repair that follows undoes each change a case can make, whichever case it was.
        EXPECT_EQ(openDescriptorCount(), descriptorsBefore) << "a descriptor outlived the check";
        // Back to the mounted, exact target.
        if (!fs::exists(mountTarget())) fs::create_directory(mountTarget());
        ::chmod(mountTarget().c_str(), 0755);
        ::chmod((tree / "Volumes").c_str(), 0755);
    }
}

// Starts from a receipt that is accepted and changes one field per case, so a refusal can only
// come from that field.
TEST_F(TrustedActivationDarwinOSProbesTest, AReceiptMustBindTheObservedMount) {
    const TrustedActivationDeviceProbe device = expectedDevice();
    const auto admission = fixtures::sampleAdmission(plan, fixtures::sampleTransition(plan).transitionReceiptDigest);
    mountTable->script({otherMounts() + mountLine("/Volumes/Quillbank")});
    const TrustedActivationMountSnapshot snapshot = *probes().verifiedExactMount(device);
    TrustedActivationMountReceipt receipt = fixtures::sampleMountReceipt(plan, admission, device);
    receipt.mountPoint = "/Volumes/Quillbank";
    receipt.bsdWholeDisk = "/dev/loop7";
    receipt.fsType = "quillbank-t";
    receipt.deviceIdentityDigest = device.deviceIdentityDigest;
    // The digest covers the six values of the snapshot and the device digest. It is computed from
    // the mount as observed, so a different flag or device number would give another digest.
    receipt.mountIdentityDigest = TrustedActivationIdentityDigests::mount(
        snapshot.mountPoint, snapshot.source, snapshot.fileSystemType, snapshot.flags, snapshot.fsid0, snapshot.fsid1,
        device.deviceIdentityDigest);
    // Shows that the receipt is good before the cases spoil it; without this line a receipt wrong
    // from the start would let the cases pass for the wrong reason.
    EXPECT_NO_THROW(probes().validateExactMountReceipt(receipt, plan, device));

    struct ReceiptCase {
        const char* name;
        std::function<void(TrustedActivationMountReceipt&)> change;
    };
    const std::vector<ReceiptCase> cases = {
        {"another disk, both digests matching", [](auto& r) { r.bsdWholeDisk = "/dev/loop8"; }},
        {"another mount point", [](auto& r) { r.mountPoint = "/Volumes/Quillbank2"; }},
        {"the FUSE type as the table writes it", [](auto& r) { r.fsType = "fuseblk.quillbank-t"; }},
        {"another device digest", [](auto& r) { r.deviceIdentityDigest = fixtures::digestOf('1'); }},
        {"another mount digest", [](auto& r) { r.mountIdentityDigest = fixtures::digestOf('1'); }},
        {"an upper-case mount digest",
         [](auto& r) {
             // The cast is needed because toupper is undefined for a negative char. The digest
             // still spells the same number, so the refusal shows that its text is compared as
             // written.
             for (char& c : r.mountIdentityDigest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }},
    };
    for (const ReceiptCase& receiptCase : cases) {
        SCOPED_TRACE(receiptCase.name);
        // Each case works on its own copy, so changes do not add up.
        TrustedActivationMountReceipt changed = receipt;
        receiptCase.change(changed);
        expectProbeError([&] { probes().validateExactMountReceipt(changed, plan, device); }, ErrorCase::poisoned,
                         "protected lease receipt does not bind the observed mount identity");
    }

    // The receipt is the good one again and only the mount is gone. The error must say so, and
    // must not be the one for a receipt that does not fit.
    mountTable->script({otherMounts()});
    expectProbeError([&] { probes().validateExactMountReceipt(receipt, plan, device); }, ErrorCase::commandFailed,
                     "trusted mount is absent while a lease receipt is being issued");
}

}  // namespace
}  // namespace orvel::sync_model::darwin_os_probes_tests
