// Disks: the attached cartridge classified exactly, every attachment not
// proven the cartridge a verdict of its own, and the whole disks of every
// attachment listed, a failed inventory reported.

#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "TestSupport/TrustedActivationAdminFixtures.hpp"
#include "TestSupport/TrustedActivationScriptedCommands.hpp"
#include "OrvelSyncModelTests/TrustedActivationAdmin/TrustedActivationDarwinOSProbes/TrustedActivationDarwinOSProbesTesting.hpp"

namespace orvel::sync_model::darwin_os_probes_tests {
namespace {

TEST_F(TrustedActivationDarwinOSProbesTest, ClassifiesTheAttachedCartridgeExactly) {
    const Classification classification = probes().classifyDevice("/dev/loop7", plan);
    // An assertion rather than an expectation, because the lines below dereference the probe,
    // which is empty for every other verdict tried in this file.
    ASSERT_EQ(classification.classificationCase, Classification::Case::exact);
    EXPECT_EQ(*classification.probe, expectedDevice());
    EXPECT_EQ(classification.probe->cartridgeVolumeUUID, "0f1e2d3c-4b5a-4697-8877-665544332211");
    EXPECT_NO_THROW(validateAttachedDevice(*classification.probe, plan));
    // The whole call list is compared, so a second command or another argument would fail here.
    // Only the name and backing file are asked of losetup; the read-only flag and size are read
    // from sysfs, as the cases below show by changing those files.
    const std::vector<fixtures::ScriptedActivationCommands::Call> expectedCalls = {
        {"/usr/sbin/losetup", {"--list", "--json", "--output", "NAME,BACK-FILE"}}};
    EXPECT_EQ(commands->calls(), expectedCalls);
}

TEST_F(TrustedActivationDarwinOSProbesTest, EveryUnprovenAttachmentIsAVerdict) {
    struct ClassifyCase {
        const char* name;
        std::string disk;
        std::function<void(TrustedActivationDarwinOSProbesTest&)> change;
        Classification::Case expected;
        // Tells how far the classification got: a name that is not a whole loop device is turned
        // away before any command is run.
        bool runsLosetup;
    };
    // The two verdicts divide on what is known. A disk is unrelated when its name or its backing
    // file rules it out. It is a corrupted cartridge when the inventory cannot be read, or when
    // the disk is backed by the cartridge file but some later check fails.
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
             // The cartridge file is spoiled here too, yet the answer stays unrelated: the backing
             // file is compared before the cartridge is examined. The same mode on /dev/loop7
             // further down gives the corrupted verdict.
             t.commands->answer(losetupReport({{"/dev/loop7", t.cartridgeFile().string()},
                                               {"/dev/loop3", (t.tree / "other.img").string()}}));
             ::chmod(t.cartridgeFile().c_str(), 0644);
         },
         Classification::Case::unrelated, true},
        {"the cartridge image named as written, not below the root", "/dev/loop7",
         [](auto& t) {
             // The backing file is compared with the cartridge's path below the test root, so the
             // bare production path does not match it.
             t.commands->answer(
                 losetupReport({{"/dev/loop7", "/Library/Application Support/Quillbank/Trusted/cartridge.raw"}}));
         },
         Classification::Case::unrelated, true},
        {"losetup exits with status 1", "/dev/loop7",
         [](auto& t) {
             // A failed inventory cannot show that the disk belongs to something else, so the
             // verdict is the corrupted one and not unrelated.
             TrustedActivationCommandResult failed;
             failed.termination = TrustedActivationCommandResult::Termination::exited(1);
             t.commands->answer(failed);
         },
         Classification::Case::corruptedIntendedCartridge, true},
        {"losetup cannot be started", "/dev/loop7",
         [](auto& t) {
             // The exception from the runner is turned into a verdict here, whereas
             // attachedWholeDisks() lets the same kind of error through.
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
             // In sysfs ro is 1 for a read-only device, so 0 makes the attachment writable.
             test_support::writeFile(t.tree / "sys/devices/virtual/block/loop7/ro", "0\n", 0644);
         },
         Classification::Case::corruptedIntendedCartridge, true},
        {"a loop device of another size", "/dev/loop7",
         [](auto& t) {
             // The sysfs size counts sectors of 512 bytes, so 32 stands for 16384 bytes, which is
             // not the size of the cartridge.
             test_support::writeFile(t.tree / "sys/devices/virtual/block/loop7/size", "32\n", 0644);
         },
         Classification::Case::corruptedIntendedCartridge, true},
        {"no sysfs entry", "/dev/loop7", [](auto& t) { fs::remove(t.tree / "sys/class/block/loop7"); },
         Classification::Case::corruptedIntendedCartridge, true},
        {"the cartridge attached as a device without a node", "/dev/loop8",
         [](auto& t) {
             // The disk asked about is loop8 and the inventory does tie it to the cartridge file,
             // so the name and backing file both pass and the refusal comes from a later step.
             t.commands->answer(losetupReport({{"/dev/loop8", t.cartridgeFile().string()}}));
         },
         Classification::Case::corruptedIntendedCartridge, true},
    };
    for (const ClassifyCase& classifyCase : cases) {
        SCOPED_TRACE(classifyCase.name);
        TrustedActivationDarwinOSProbesTest& self = *this;
        // A case may alter the plan, which belongs to the fixture and outlives the case, so it is
        // copied here and put back at the end of the round.
        const TrustedActivationAdminPlan admitted = plan;
        ::chmod(cartridgeFile().c_str(), 0600);
        // A new runner for each case starts its call list empty, which makes the count below the
        // count for this case alone. The normal report is set before the change so that a case can
        // replace it.
        commands = std::make_shared<fixtures::ScriptedActivationCommands>();
        commands->answer(losetupReport({{"/dev/loop7", cartridgeFile().string()}}));
        classifyCase.change(self);
        const Classification classification = probes().classifyDevice(classifyCase.disk, plan);
        EXPECT_EQ(classification.classificationCase, classifyCase.expected);
        // No verdict but exact carries a device, so a caller cannot pick up details of an
        // attachment that was not proven.
        EXPECT_FALSE(classification.probe.has_value());
        EXPECT_EQ(commands->calls().size(), classifyCase.runsLosetup ? 1u : 0u);
        plan = admitted;
        // The sysfs files are shared by all the cases and are rewritten whether or not this one
        // touched them.
        test_support::writeFile(tree / "sys/devices/virtual/block/loop7/ro", "1\n", 0644);
        test_support::writeFile(tree / "sys/devices/virtual/block/loop7/size",
                                std::to_string(cartridgeBytes / 512) + "\n", 0644);
        // Only the case without a sysfs entry removes the link, and creating it while it exists
        // would throw.
        if (!fs::is_symlink(tree / "sys/class/block/loop7")) {
            // The target is relative to the folder holding the link: from sys/class/block two
            // steps up lead to sys, then down to devices/virtual/block/loop7. The link therefore
            // stays inside the test tree.
            fs::create_directory_symlink("../../devices/virtual/block/loop7", tree / "sys/class/block/loop7");
        }
    }
}

TEST_F(TrustedActivationDarwinOSProbesTest, ListsTheWholeDisksOfEveryAttachmentAndReportsAFailedInventory) {
    // The partition loop3p1 must not appear as an entry of its own; three attachments give two
    // whole disks.
    commands->answer(losetupReport({{"/dev/loop7", cartridgeFile().string()},
                                    {"/dev/loop3", (tree / "other.img").string()},
                                    {"/dev/loop3p1", (tree / "other.img").string()}}));
    EXPECT_EQ(probes().attachedWholeDisks(), (std::set<std::string>{"/dev/loop3", "/dev/loop7"}));

    TrustedActivationCommandResult failed;
    failed.termination = TrustedActivationCommandResult::Termination::exited(1);
    commands->answer(failed);
    expectProbeError([&] { probes().attachedWholeDisks(); }, ErrorCase::commandFailed,
                     "disk-image attachment inventory failed");
    // The same failed answer is still in force. Listing throws on it, but classifying answers with
    // a verdict.
    EXPECT_EQ(probes().classifyDevice("/dev/loop7", plan).classificationCase,
              Classification::Case::corruptedIntendedCartridge);

    const auto spawnFailure = TrustedActivationAdminError::commandFailed("activation command cannot be started");
    commands->fail(std::make_exception_ptr(spawnFailure));
    try {
        probes().attachedWholeDisks();
        ADD_FAILURE() << "no error";
    } catch (const TrustedActivationAdminError& error) {
        // The runner's own error comes through unchanged, with its own text. Only a command that
        // ran and failed gets the inventory message.
        EXPECT_EQ(error, spawnFailure);
    }
}

}  // namespace
}  // namespace orvel::sync_model::darwin_os_probes_tests
