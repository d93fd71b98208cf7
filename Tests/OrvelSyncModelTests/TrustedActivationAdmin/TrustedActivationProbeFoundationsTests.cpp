/*
 * Exercises the groundwork beneath the OS probes against temporary directories and fixture values:
 * which configured paths are well formed, how system and device paths are moved below other roots,
 * what a mount target must look like, and how a probe set that cannot observe anything replies.
 * Most refusals go through one helper that compares both the error case and the exact text. The
 * mount target tests share a fixture that prepares a 0755 directory, and they pass open
 * descriptors, not paths, to the code under test. Two of them count the process's open descriptors
 * through /proc before and after, so they need Linux.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationMountTarget.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationOSProbeEnvironment.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationProbeLayout.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationUnavailableOSProbes.hpp"
#include "Platform/Files/UniqueFd.hpp"
#include "TestSupport/TrustedActivationAdminFixtures.hpp"

namespace orvel::sync_model::probe_foundations_tests {
namespace {

using ErrorCase = TrustedActivationAdminError::Case;

// Runs the body and requires a TrustedActivationAdminError with exactly this case and text.
// ADD_FAILURE and EXPECT do not end the test, so a table loop goes on to its later rows after a
// mismatch. An exception of another type is not caught here and leaves the helper.
void expectProbeFoundationError(const std::function<void()>& body, ErrorCase expectedCase, const std::string& text) {
    try {
        body();
        ADD_FAILURE() << "no error; expected " << text;
    } catch (const TrustedActivationAdminError& error) {
        EXPECT_EQ(error.errorCase(), expectedCase) << error.what();
        EXPECT_EQ(error.text(), text);
    }
}

// The listing includes the descriptor that the iterator itself holds open on /proc/self/fd, so the
// result is not the bare number the test owns. That extra entry is there in every call, so two
// results can be compared with each other, but neither should be compared with a fixed number.
std::size_t probeFoundationOpenDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// ---- probe layout -------------------------------------------------------

TEST(TrustedActivationProbeLayoutTest, AcceptsProductionAndRefusesEveryPathOutsideTheRule) {
    // The unaltered production values have to pass first. Rows that change a single field rely on
    // the remaining ones being acceptable; otherwise their refusal would say nothing about the
    // field they change.
    EXPECT_NO_THROW(validateProbeLayout(TrustedActivationProductionProbeConfiguration::production()));

    struct LayoutCase {
        const char* name;
        // Edits a copy of the production configuration in place. Fields it does not assign keep
        // their production values, and these take part in the judgement too.
        std::function<void(TrustedActivationProductionProbeConfiguration&)> change;
        bool sound;
    };
    const std::vector<LayoutCase> cases = {
        {"anchor below the root holding every path",
         [](auto& c) {
             // The mount point is left alone because the production one, /Volumes/Quillbank,
             // already lies below this anchor. The application and the cartridge have to move to
             // join it.
             c.anchorPath = "/Volumes";
             c.trustedAppPath = "/Volumes/App.app";
             c.cartridgePath = "/Volumes/cartridge.raw";
         },
         true},
        {"anchor empty", [](auto& c) { c.anchorPath = ""; }, false},
        {"anchor with a trailing slash", [](auto& c) { c.anchorPath = "/Applications/"; }, false},
        {"cartridge outside the anchor",
         [](auto& c) {
             // The production cartridge stays below /Library while the anchor, the application and
             // the mount point are all under /Volumes, so the cartridge is the one path that
             // breaks containment.
             c.anchorPath = "/Volumes";
             c.trustedAppPath = "/Volumes/App.app";
         },
         false},
        {"anchor a prefix of a name only",
         [](auto& c) {
             // Containment has to be judged by whole path components. The mount point is still
             // /Volumes/Quillbank, which begins with the characters "/Vol" but is not below the
             // directory /Vol; a plain string prefix test would accept it.
             c.anchorPath = "/Vol";
             c.trustedAppPath = "/Vol/App.app";
             c.cartridgePath = "/Vol/cartridge.raw";
         },
         false},
        {"relative application", [](auto& c) { c.trustedAppPath = "Applications/Quillbank.app"; }, false},
        {"application with a dot-dot", [](auto& c) { c.trustedAppPath = "/Applications/../Quillbank.app"; }, false},
        {"cartridge with a doubled slash", [](auto& c) { c.cartridgePath = "/Library//cartridge.raw"; }, false},
        {"mount point with a trailing slash", [](auto& c) { c.mountPoint = "/Volumes/Quillbank/"; }, false},
        {"mount point the root itself", [](auto& c) { c.mountPoint = "/"; }, false},
        {"mount point with a dot", [](auto& c) { c.mountPoint = "/Volumes/./Quillbank"; }, false},
    };
    for (const LayoutCase& layout : cases) {
        SCOPED_TRACE(layout.name);
        // A new copy for each row keeps one row's edits from reaching the next.
        TrustedActivationProductionProbeConfiguration configuration =
            TrustedActivationProductionProbeConfiguration::production();
        layout.change(configuration);
        if (layout.sound) {
            EXPECT_NO_THROW(validateProbeLayout(configuration));
        } else {
            // All malformed layouts share one text, so a failure is told apart by the traced row
            // name and not by the message.
            expectProbeFoundationError([&] { validateProbeLayout(configuration); }, ErrorCase::poisoned,
                                       "trusted activation probe layout is malformed");
        }
    }
}

// ---- environment and availability ---------------------------------------

TEST(TrustedActivationOSProbeEnvironmentTest, KeepsTheProductionPathsAndMovesOnlyRootAndOwner) {
    const TrustedActivationOSProbeEnvironment& production = TrustedActivationOSProbeEnvironment::production();
    EXPECT_EQ(production.systemRoot, "/");
    EXPECT_EQ(production.procRoot, "/proc");
    EXPECT_EQ(production.sysRoot, "/sys");
    EXPECT_EQ(production.devRoot, "/dev");
    EXPECT_EQ(production.requiredOwnerUID, 0u);
    EXPECT_EQ(production.configuration(), TrustedActivationProductionProbeConfiguration::production());
    // With the device root at its production value, the mapping gives a device path back
    // unchanged.
    EXPECT_EQ(production.devicePath("/dev/loop7"), "/dev/loop7");

    TrustedActivationOSProbeEnvironment moved;
    // The trailing slash is deliberate input. The configuration must carry it verbatim, while
    // resolvedBelow must not double it: "/tmp/root/" and "/usr/bin/fusermount3" join to
    // "/tmp/root/usr/bin/fusermount3".
    moved.systemRoot = "/tmp/root/";
    moved.devRoot = "/tmp/dev";
    moved.requiredOwnerUID = 1000;
    // The expectation starts from production and changes two fields, so any other difference fails
    // the comparison. The moved device root is not mirrored here, because it must show up in
    // devicePath and not in the configuration.
    TrustedActivationProductionProbeConfiguration expected = TrustedActivationProductionProbeConfiguration::production();
    expected.systemRoot = "/tmp/root/";
    expected.requiredOwnerUID = 1000;
    EXPECT_EQ(moved.configuration(), expected);
    // The leading /dev is replaced by the device root and the rest is kept, so /dev/loop12 becomes
    // /tmp/dev/loop12.
    EXPECT_EQ(moved.devicePath("/dev/loop12"), "/tmp/dev/loop12");
    EXPECT_EQ(TrustedActivationOSProbeEnvironment::resolvedBelow(moved.systemRoot, "/usr/bin/fusermount3"),
              "/tmp/root/usr/bin/fusermount3");
}

TEST(TrustedActivationOSProbeEnvironmentTest, AvailableOnlyWithLoopControlFuseAndFusermount) {
    struct AvailabilityCase {
        bool loopControl;
        bool fuse;
        bool fusermount;
    };
    // The three rows with a single false show that each item is needed by itself: a check that
    // forgot one of them would answer true for its row.
    const std::vector<AvailabilityCase> cases = {
        {true, true, true},   {false, true, true},   {true, false, true},  {true, true, false},
        {false, false, false}, {false, false, true}, {true, false, false},
    };
    for (const AvailabilityCase& availability : cases) {
        SCOPED_TRACE(testing::Message() << availability.loopControl << availability.fuse << availability.fusermount);
        // The tree is built anew for each row, so a file made for an earlier row cannot make a
        // later one look available.
        test_support::TempTree tree;
        std::filesystem::create_directories(tree / "dev");
        std::filesystem::create_directories(tree / "root/usr/bin");
        // Ordinary empty files stand in for the device nodes, so the test needs neither privileges
        // nor real loop or FUSE devices. An availability check that insisted on device nodes would
        // fail the first row.
        if (availability.loopControl) test_support::writeFile(tree / "dev/loop-control", "");
        if (availability.fuse) test_support::writeFile(tree / "dev/fuse", "");
        if (availability.fusermount) test_support::writeFile(tree / "root/usr/bin/fusermount3", "", 04755);
        TrustedActivationOSProbeEnvironment environment;
        environment.systemRoot = (tree / "root").string();
        environment.devRoot = (tree / "dev").string();
        EXPECT_EQ(environment.activationProbesAvailable(),
                  availability.loopControl && availability.fuse && availability.fusermount);
    }
}

// ---- mount target -------------------------------------------------------

class TrustedActivationMountTargetTest : public ::testing::Test {
protected:
    std::filesystem::path target() const { return tree / "Quillbank"; }
    // O_DIRECTORY makes the open fail if the target is anything but a directory. Callers check
    // valid() before use, since a failed open hands -1 to UniqueFd.
    platform::files::UniqueFd openTarget() const {
        return platform::files::UniqueFd(::open(target().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    // Directories made by the test belong to the effective user, so passing this as the required
    // owner lets the accepted rows work without running as root.
    static std::uint32_t me() { return static_cast<std::uint32_t>(::geteuid()); }

    void SetUp() override {
        // Creation is subject to the umask: with 077 the directory would start as 0700, a mode the
        // validator refuses. The explicit chmod that follows removes this dependency.
        std::filesystem::create_directory(target());
        ::chmod(target().c_str(), 0755);
    }

    test_support::TempTree tree;
};

// Each row changes a fresh 0755 directory, opens it and validates the descriptor. The modes 0700
// and 0555 are refused as well as 0775, so the permission bits must match 0755 and not merely stay
// below it. Setgid is tolerated, a bit that Linux directories can inherit from their parent.
TEST_F(TrustedActivationMountTargetTest, AcceptsOnlyAnExactEmptyDirectoryOfTheOwner) {
    struct TargetCase {
        const char* name;
        // False when the change cannot be made here (an ACL on a file system without them).
        std::function<bool(const std::filesystem::path&)> change;
        // Added to the effective user ID to form the owner the validator is told to require. An
        // offset of 1 produces a mismatch without chown, which would need privileges.
        std::uint32_t ownerOffset;
        bool accepted;
    };
    const std::vector<TargetCase> cases = {
        {"empty, 0755", [](const auto&) { return true; }, 0, true},
        {"empty, 0755 with the setgid bit", [](const auto& p) { return ::chmod(p.c_str(), 02755) == 0; }, 0, true},
        {"mode 0700", [](const auto& p) { return ::chmod(p.c_str(), 0700) == 0; }, 0, false},
        {"mode 0775", [](const auto& p) { return ::chmod(p.c_str(), 0775) == 0; }, 0, false},
        {"mode 0555", [](const auto& p) { return ::chmod(p.c_str(), 0555) == 0; }, 0, false},
        {"another owner", [](const auto&) { return true; }, 1, false},
        {"a single hidden file",
         [](const auto& p) {
             test_support::writeFile(p / ".hidden", "");
             return true;
         },
         0, false},
        {"a subdirectory", [](const auto& p) { return std::filesystem::create_directory(p / "sub"); }, 0, false},
        {"a dangling link", [](const auto& p) { return ::symlink("nowhere", (p / "link").c_str()) == 0; }, 0, false},
        {"an extended ACL", [](const auto& p) { return test_support::addExtendedAcl(p) == 0; }, 0, false},
    };
    for (const TargetCase& targetCase : cases) {
        SCOPED_TRACE(targetCase.name);
        // Recreating the directory drops entries, mode and ACL left by the previous row, which
        // would otherwise make a later row fail for the wrong reason.
        std::filesystem::remove_all(target());
        std::filesystem::create_directory(target());
        ::chmod(target().c_str(), 0755);
        // A row that cannot be set up is logged and skipped, not failed, so a passing run does not
        // prove that the ACL row was exercised.
        if (!targetCase.change(target())) {
            GTEST_LOG_(INFO) << "cannot prepare here: " << targetCase.name;
            continue;
        }
        const platform::files::UniqueFd descriptor = openTarget();
        ASSERT_TRUE(descriptor.valid());
        const std::uint32_t owner = me() + targetCase.ownerOffset;
        if (targetCase.accepted) {
            EXPECT_NO_THROW(TrustedActivationMountTarget::validateExactEmptyDirectory(descriptor.get(), owner));
        } else {
            // The text is fixed and speaks of a root-owned directory even though the required
            // owner here is derived from the test's own user ID.
            expectProbeFoundationError(
                [&] { TrustedActivationMountTarget::validateExactEmptyDirectory(descriptor.get(), owner); },
                ErrorCase::poisoned, "trusted mount target is not an exact empty root-owned directory");
        }
        ::chmod(target().c_str(), 0755);
    }
}

TEST_F(TrustedActivationMountTargetTest, AFailedACLInquiryIsPoisonedBeforeAnythingElseIsJudged) {
    // A path-only descriptor answers fstat but no attribute inquiry; the
    // inquiry comes first, so its own failure is reported, not the target's.
    for (const mode_t mode : {mode_t{0755}, mode_t{0700}}) {
        SCOPED_TRACE(mode);
        ::chmod(target().c_str(), mode);
        const platform::files::UniqueFd pathOnly(::open(target().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(pathOnly.valid());
        // Mode 0700 would be refused with the mount target text if it were judged first. Getting
        // the ACL text for both modes is what shows the order of the checks.
        expectProbeFoundationError(
            [&] { TrustedActivationMountTarget::validateExactEmptyDirectory(pathOnly.get(), me()); },
            ErrorCase::poisoned, "activation descriptor ACL inspection failed");
    }
}

TEST_F(TrustedActivationMountTargetTest, ARegularFileIsNoMountTarget) {
    // Owner, mode 0755 and zero size all look right, which leaves the file type as the reason for
    // refusal.
    test_support::writeFile(tree / "file", "", 0755);
    const platform::files::UniqueFd descriptor(::open((tree / "file").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(descriptor.valid());
    expectProbeFoundationError(
        [&] { TrustedActivationMountTarget::validateExactEmptyDirectory(descriptor.get(), me()); },
        ErrorCase::poisoned, "trusted mount target is not an exact empty root-owned directory");
}

TEST_F(TrustedActivationMountTargetTest, EmptinessIsReadAfreshOnEveryCallAndClosesWhatItOpens) {
    // Taken before the target is opened and compared after the inner scope has closed it, so a
    // difference at the end is a descriptor left behind by the emptiness calls.
    const std::size_t before = probeFoundationOpenDescriptors();
    {
        const platform::files::UniqueFd descriptor = openTarget();
        ASSERT_TRUE(descriptor.valid());
        EXPECT_TRUE(TrustedActivationMountTarget::directoryIsEmpty(descriptor.get()));
        EXPECT_TRUE(TrustedActivationMountTarget::directoryIsEmpty(descriptor.get()));
        // Two entries and three calls: a reader that resumed where the last one stopped would run
        // out of entries by the third call at the latest and wrongly report the directory as
        // empty.
        test_support::writeFile(target() / "a", "");
        test_support::writeFile(target() / "b", "");
        // The caller's descriptor shares its offset with the duplicate read
        // inside; every answer still starts from the first entry.
        for (int call = 0; call < 3; ++call) EXPECT_FALSE(TrustedActivationMountTarget::directoryIsEmpty(descriptor.get()));
        struct stat status {};
        // The caller's descriptor must survive the calls. Closing a directory stream also closes
        // the descriptor it was built on, so a stream on the caller's own descriptor would make
        // this fstat fail.
        EXPECT_EQ(::fstat(descriptor.get(), &status), 0);
    }
    EXPECT_EQ(probeFoundationOpenDescriptors(), before);
}

TEST_F(TrustedActivationMountTargetTest, ADescriptorThatCannotBeEnumeratedIsACommandFailure) {
    test_support::writeFile(tree / "file", "");
    const platform::files::UniqueFd file(::open((tree / "file").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    // Counted with the file already open, so that descriptor appears on both sides of the
    // comparison. What the check catches is a duplicate left open when enumeration fails after
    // duplicating.
    const std::size_t before = probeFoundationOpenDescriptors();
    // The regular file is a valid descriptor of the wrong type, and -1 is no descriptor at all.
    // Both must end as commandFailed, which keeps an inability to look apart from the poisoned
    // verdict on a target that was inspected.
    for (const int descriptor : {file.get(), -1}) {
        SCOPED_TRACE(descriptor);
        expectProbeFoundationError([&] { TrustedActivationMountTarget::directoryIsEmpty(descriptor); },
                                   ErrorCase::commandFailed, "mount target cannot be enumerated");
    }
    EXPECT_EQ(probeFoundationOpenDescriptors(), before);
}

// ---- unavailable probes -------------------------------------------------

TEST(TrustedActivationUnavailableOSProbesTest, AnswersUnavailableAndRefusesEveryOtherQuestion) {
    TrustedActivationUnavailableOSProbes probes;
    const TrustedActivationAdminPlan plan = test_support::activation_admin::samplePlan();
    const TrustedActivationDeviceProbe device = test_support::activation_admin::sampleDevice(plan);
    // The fixtures build on each other: the admission takes the digest of the plan's transition,
    // and the receipt takes plan, admission and device. The refusals below therefore receive
    // matching arguments.
    const auto admission = test_support::activation_admin::sampleAdmission(
        plan, test_support::activation_admin::sampleTransition(plan).transitionReceiptDigest);
    const TrustedActivationMountReceipt receipt =
        test_support::activation_admin::sampleMountReceipt(plan, admission, device);

    EXPECT_FALSE(probes.activationProbesAvailable());
    // Classification replies with a value where the other questions throw. The intended disk and a
    // foreign partition get the same corrupted verdict, so the reply does not depend on the name
    // asked about.
    for (const std::string& disk : {device.bsdWholeDisk, std::string("/dev/loop0p1"), std::string()})
        EXPECT_EQ(probes.classifyDevice(disk, plan), TrustedActivationDeviceClassification::corruptedIntendedCartridge());

    const std::vector<std::pair<const char*, std::function<void()>>> refused = {
        {"attachedWholeDisks", [&] { probes.attachedWholeDisks(); }},
        {"validateExactMountTarget", [&] { probes.validateExactMountTarget(); }},
        {"exactMountIsPresent", [&] { probes.exactMountIsPresent(plan, device); }},
        {"validateExactMountReceipt", [&] { probes.validateExactMountReceipt(receipt, plan, device); }},
        {"validateFSKitMountReadiness", [&] { probes.validateFSKitMountReadiness(plan); }},
    };
    for (const auto& [name, call] : refused) {
        SCOPED_TRACE(name);
        try {
            call();
            ADD_FAILURE() << "answered";
        } catch (const TrustedActivationAdminError& error) {
            // Compares the complete error value, so a different refusal raised by argument checks
            // would not pass for the disabled one.
            EXPECT_EQ(error, TrustedActivationAdminError::executorDisabled());
        }
    }
}

}  // namespace
}  // namespace orvel::sync_model::probe_foundations_tests
