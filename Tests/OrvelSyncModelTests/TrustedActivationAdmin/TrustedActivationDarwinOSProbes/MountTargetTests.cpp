// The mount target: only an unmounted, exact, empty target is accepted, and
// no check leaves a descriptor open.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelSyncModelTests/TrustedActivationAdmin/TrustedActivationDarwinOSProbes/TrustedActivationDarwinOSProbesTesting.hpp"

namespace orvel::sync_model::darwin_os_probes_tests {
namespace {

TEST_F(TrustedActivationDarwinOSProbesTest, AcceptsOnlyAnUnmountedExactEmptyTarget) {
    mountTable->script({otherMounts()});
    // Built before the descriptors are counted, so that whatever the object itself holds open is
    // in both counts and only the check can make a difference.
    TrustedActivationDarwinOSProbes examined = probes();
    const std::size_t descriptorsBefore = openDescriptorCount();
    EXPECT_NO_THROW(examined.validateExactMountTarget());
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
    // The table is read twice before the target is examined and twice after it, and each pair must
    // agree. The script has a single entry here, which answers all four reads.
    EXPECT_EQ(mountTable->reads(), 4u);

    struct TargetCase {
        const char* name;
        std::function<void(TrustedActivationDarwinOSProbesTest&)> change;
        ErrorCase expectedCase;
        const char* text;
    };
    // The mode has to be exactly 0755: 0700 is refused although it grants less. Several cases
    // break two rules at once to fix which of them is reported.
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
             // The folder behind the link is empty and has the right mode, so being a link is the
             // only thing wrong with the target.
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
             // The mount point alone decides; the type, source and options of what is mounted
             // there do not matter.
             t.mountTable->script({t.mountLine("/Volumes/Quillbank", "tmpfs", "rw", "tmpfs", "rw")});
         },
         ErrorCase::poisoned, "trusted mount point is already mounted"},
        {"already mounted, with no target there",
         [](auto& t) {
             // The missing target is not what gets reported, because the mount table is consulted
             // before the target is opened.
             t.mountTable->script({otherMounts() + t.mountLine("/Volumes/Quillbank")});
             fs::remove(t.mountTarget());
         },
         ErrorCase::poisoned, "trusted mount point is already mounted"},
        {"a hidden file, and mounted meanwhile: the target is judged first",
         [](auto& t) {
             test_support::writeFile(t.mountTarget() / ".hidden", "");
             const std::string before = otherMounts();
             const std::string after = before + t.mountLine("/Volumes/Quillbank");
             // The first two reads show no mount, so the target is examined and refused for the
             // hidden file before the later reads could report the change.
             t.mountTable->script({before, before, after, after});
         },
         ErrorCase::poisoned, "trusted mount target is not an exact empty root-owned directory"},
        {"a mount table that never reads the same twice",
         [](auto& t) { t.mountTable->script(unstableMountTables()); }, ErrorCase::commandFailed,
         "mount table remained unstable"},
        {"mounted while the target was examined",
         [](auto& t) {
             const std::string before = otherMounts();
             const std::string after = before + t.mountLine("/Volumes/Quillbank");
             // Both pairs agree within themselves, so the table counts as stable. The first pair
             // shows no mount and the second shows one, which means it appeared while the target
             // was being examined.
             t.mountTable->script({before, before, after, after});
         },
         ErrorCase::commandFailed, "trusted mount point changed while its target was being verified"},
    };
    for (const TargetCase& targetCase : cases) {
        SCOPED_TRACE(targetCase.name);
        // The quiet table is set before the change so that a case can replace it, and the probes
        // are made only after both.
        mountTable->script({otherMounts()});
        targetCase.change(*this);
        TrustedActivationDarwinOSProbes examined = probes();
        const std::size_t descriptorsBefore = openDescriptorCount();
        expectProbeError([&] { examined.validateExactMountTarget(); }, targetCase.expectedCase, targetCase.text);
        // The count has to match after a refusal as well, so the error paths must close what they
        // opened.
        EXPECT_EQ(openDescriptorCount(), descriptorsBefore) << "a descriptor outlived the check";
        // Back to the exact target for the next case.
        std::error_code ignored;
        // The target may be gone, or be a link. For a missing path nothing is removed, and for a
        // link only the link goes, not the folder behind it.
        fs::remove_all(mountTarget(), ignored);
        // The mode is set separately afterwards because the process umask can take bits away from
        // a newly created folder, and the check wants the exact mode.
        fs::create_directory(mountTarget());
        ::chmod(mountTarget().c_str(), 0755);
        ::chmod((tree / "Volumes").c_str(), 0755);
    }
}

}  // namespace
}  // namespace orvel::sync_model::darwin_os_probes_tests
