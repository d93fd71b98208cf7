// The trusted file-system module: the enabled, admitted module is ready to
// mount, it is refused at the first step not proven, and without a fake the
// FUSE client looks below the same roots.

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModelTests/TrustedActivationAdmin/TrustedActivationDarwinOSProbes/TrustedActivationDarwinOSProbesTesting.hpp"

namespace orvel::sync_model::darwin_os_probes_tests {
namespace {

TEST_F(TrustedActivationDarwinOSProbesTest, TheEnabledAdmittedModuleIsReadyToMount) {
    EXPECT_NO_THROW(probes().validateFSKitMountReadiness(plan));
    // One fetch and one inspection are the full path. The table below uses the same two counters
    // to show where a refusal happened.
    EXPECT_EQ(modules->fetches, 1);
    EXPECT_EQ(inspector->inspectedPaths, std::vector<std::string>{bundlePath});
}

TEST_F(TrustedActivationDarwinOSProbesTest, TheModuleIsRefusedAtTheFirstUnprovenStep) {
    struct ModuleCase {
        const char* name;
        std::function<void(TrustedActivationDarwinOSProbesTest&)> change;
        std::optional<TrustedActivationAdminError> expected;  // nothing: the module service's own failure
        // Zero fetches mean a refusal before the module service was asked, one fetch without an
        // inspection a refusal over its list, and one of each a refusal over what the inspector
        // reported or threw.
        int fetches;
        std::size_t inspections;
    };
    const auto poisoned = TrustedActivationAdminError::poisoned;
    const auto commandFailed = TrustedActivationAdminError::commandFailed;
    // The cases follow the order of the check: open the program along its path, ask whether
    // activation is available, fetch the modules, find the one enabled record, inspect the bundle,
    // and compare the observation with the plan. Reordering those steps changes which error is
    // reported or how many calls are counted.
    const std::vector<ModuleCase> cases = {
        {"activation unavailable here, after the bundle was opened",
         [](auto& t) { fs::remove(t.tree / "dev/loop-control"); }, TrustedActivationAdminError::executorDisabled(), 0,
         0},
        {"no program at the bundle path, opened before availability is asked",
         [](auto& t) {
             // Two things are wrong at once, and the reported error is that of the missing
             // program. That fixes the order: the path is opened before availability is asked.
             fs::remove(t.moduleProgram());
             fs::remove(t.tree / "dev/loop-control");
         },
         commandFailed("activation path final object cannot be opened"), 0, 0},
        {"a group-writable folder on the way to the bundle",
         [](auto& t) { ::chmod((t.tree / "Applications/Quillbank.app/Contents").c_str(), 0775); },
         poisoned("activation path ancestor is writable, linked, or ACL-bearing"), 0, 0},
        {"a link in place of the program",
         [](auto& t) {
             // The link is not accepted as the program it leads to; it fails with the same error
             // as a missing file.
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
             // Resizing keeps the good record at the front and adds 128 others. The wanted module
             // is thus still enabled exactly once, and the length of the list alone causes the
             // refusal.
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
             // Plan and observation hold the same 64 characters, so comparing them would succeed.
             // The refusal shows that the digest must also be in lower case.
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
        plan = admitted;
        // New fakes for each case set both counters back to zero and drop any error or delay left
        // by the case before. The module service is given the fixture's clock again, which the
        // timeout case relies on.
        modules = std::make_shared<DarwinProbesScriptedModules>();
        modules->clock = clock;
        modules->records = {{"com.vorne.orvel.TrustedFSKit", bundlePath, true}};
        inspector = std::make_shared<DarwinProbesScriptedInspector>();
        // Identity and digest are taken from the plan just restored, so without a change the
        // observation matches and the module would be ready.
        inspector->observation = {"com.vorne.orvel.TrustedFSKit", bundlePath, plan.appArtifact.fsKitCodeIdentity,
                                  plan.appArtifact.fsKitCodeDigest};
        moduleCase.change(*this);
        try {
            probes().validateFSKitMountReadiness(plan);
            ADD_FAILURE() << "ready";
        } catch (const TrustedActivationAdminError& error) {
            // Asserted before the optional is dereferenced; an admin error in the case that
            // expects none is reported here with its text.
            ASSERT_TRUE(moduleCase.expected.has_value()) << error.what();
            EXPECT_EQ(error, *moduleCase.expected) << error.what();
        } catch (const DarwinProbesModuleFailure&) {
            // A failure of the module service keeps its own type and is not wrapped in an admin
            // error, hence the separate handler.
            EXPECT_FALSE(moduleCase.expected.has_value());
        }
        EXPECT_EQ(modules->fetches, moduleCase.fetches);
        EXPECT_EQ(inspector->inspectedPaths.size(), moduleCase.inspections);
        // Back to the ready machine.
        ::chmod((tree / "Applications/Quillbank.app/Contents").c_str(), 0755);
        // Removing comes first because one case leaves a link to /bin/true here, and writing
        // through it would reach outside the tree. Removing a path that is already gone is no
        // error.
        fs::remove(moduleProgram());
        test_support::writeFile(moduleProgram(), "#!/bin/sh\n", 0755);
        test_support::writeFile(tree / "dev/loop-control", "");
    }
}

TEST_F(TrustedActivationDarwinOSProbesTest, WithoutAFakeTheFuseClientLooksBelowTheSameRoots) {
    // The leading slash is dropped to make the path relative to the tree: /Applications/...
    // becomes Applications/.... The identity file sits beside the bundle, named after it with a
    // suffix.
    test_support::writeFile(tree / (bundlePath.substr(1) + ".identity.json"),
                            "{\"identifier\":\"com.vorne.orvel.TrustedFSKit\"}", 0644);
    TrustedActivationDarwinOSProbes::Machine real = machine();
    // With no module service given, the probes fall back on their own FUSE client, which uses the
    // roots of this same machine.
    real.fileSystemModules = nullptr;
    // A plain file is no FUSE device: the one module found is not enabled.
    TrustedActivationDarwinOSProbes probesOverFuse(commands, inspector, real);
    try {
        probesOverFuse.verifyFSKitApproval();
        ADD_FAILURE() << "approved";
    } catch (const TrustedActivationAdminError& error) {
        // The answer is the one a disabled module gets, so a caller sees the same error from the
        // real client as from the fake.
        EXPECT_EQ(error, TrustedActivationAdminError::commandFailed(
                             "the exact trusted FSKit extension is not uniquely enabled"));
    }
}

}  // namespace
}  // namespace orvel::sync_model::darwin_os_probes_tests
