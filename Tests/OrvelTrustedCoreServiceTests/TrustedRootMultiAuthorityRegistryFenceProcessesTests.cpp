// Processes acquiring release fences for one authority and epoch on one
// registry root, each for its own release operation: the store's lock
// serialises them, so exactly one fence is bound and every other process is
// refused as a second fence of that epoch.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "AuthorityRegistryTestSupport.hpp"
#include "TestSupport/ForkedChild.hpp"

namespace orvel::authority_registry_test {
namespace registry_fence_process_tests {

using test_support::ForkedChild;

// Exit codes of an acquiring process.
constexpr int kFenceAcquired = 0;
constexpr int kFenceRefused = 1;  // resourceScopeMismatch
constexpr int kFenceOtherError = 2;

// Acquires the fence of release operation `n` for the active authority of
// (acct, main). Modes:
//   "hold": stops inside its update, its state written but not yet
//           published and the store locked, until released;
//   "race": once opened waits to be released, then acquires.
// Arguments: root, n, mode.
const ForkedChild::RegisterRole fenceAcquisitionRole(
    "root-registry-fence-acquisition",
    [](const ForkedChild::Channel& channel, const std::vector<std::string>& arguments) {
        const TrustedUnifiedActivationStoreConfiguration configuration(arguments.at(0), activation_test::currentUser(),
                                                                       false, false);
        const bool hold = arguments.at(2) == "hold";
        RegistryTestCollaborators with;
        if (hold) {
            with.faultInjector = [&channel, held = false](TrustedUnifiedActivationFailpoint point) mutable {
                if (point != TrustedUnifiedActivationFailpoint::afterStateFileSynced || held) return;
                held = true;
                channel.ready();
                channel.awaitRelease();
            };
        }
        TrustedRootMultiAuthorityRegistry registry(configuration, with.registrationSignatureVerifier,
                                                   with.targetPreflightVerifier, with.clock.function(),
                                                   with.faultInjector);
        const auto handle = registry.activeAuthority("acct", "main");
        if (!hold) {
            channel.ready();
            channel.awaitRelease();
        }
        try {
            registry.acquireReleaseFence(handle, registry_fence_test::fenceReleaseOperationID(std::stoi(arguments.at(1))),
                                         registry_fence_test::fenceEnvelopeDigest());
            return kFenceAcquired;
        } catch (const TrustedUnifiedActivationError& error) {
            return error == registryError(TrustedUnifiedActivationError::Case::resourceScopeMismatch)
                       ? kFenceRefused
                       : kFenceOtherError;
        }
    });

TEST(TrustedRootMultiAuthorityRegistryFenceProcesses, OfProcessesAcquiringFencesOfOneEpochExactlyOneWins) {
    struct Case {
        const char* name;
        bool firstHolds;  // the first process stops inside its update before the others start
        int processes;
    };
    for (const Case& c : {Case{"the others ask while the first is inside its update", true, 3},
                          Case{"all released at once", false, 4}}) {
        SCOPED_TRACE(c.name);
        RegistryFenceFixture f;
        const std::int64_t revision = f.revision();
        const std::string root = f.root.root().string();
        // Every process opens the registry (which takes the store's lock)
        // before the holder takes it for its update.
        std::vector<std::unique_ptr<ForkedChild>> children(static_cast<std::size_t>(c.processes));
        const auto start = [&](int n, const char* mode) {
            auto& child = children[static_cast<std::size_t>(n - 1)];
            child = std::make_unique<ForkedChild>("root-registry-fence-acquisition",
                                                  std::vector<std::string>{root, std::to_string(n), mode});
            return child->awaitReady();
        };
        for (int n = 2; n <= c.processes; ++n) ASSERT_TRUE(start(n, "race"));
        ASSERT_TRUE(start(1, c.firstHolds ? "hold" : "race"));
        for (std::size_t i = 1; i < children.size(); ++i) children[i]->release();
        children[0]->release();
        std::vector<int> codes;
        for (auto& child : children) codes.push_back(child->wait());
        EXPECT_EQ(std::count(codes.begin(), codes.end(), kFenceAcquired), 1);
        EXPECT_EQ(std::count(codes.begin(), codes.end(), kFenceRefused), c.processes - 1);
        if (c.firstHolds) {
            EXPECT_EQ(codes.front(), kFenceAcquired);
        }

        // The one bound fence is the winner's, recorded once.
        const auto winner = std::find(codes.begin(), codes.end(), kFenceAcquired);
        ASSERT_NE(winner, codes.end());
        const int n = static_cast<int>(winner - codes.begin()) + 1;
        const auto state = f.root.stored();
        EXPECT_EQ(state.revision, revision + 1);
        ASSERT_EQ(state.resources.size(), 1U);
        const auto fence = f.persisted(n);
        ASSERT_TRUE(fence.has_value());
        EXPECT_TRUE(state.resources.contains(fence->resourceKey()));
        EXPECT_NO_THROW(f.registry->validateReleaseFence(*fence));
        for (int other = 1; other <= c.processes; ++other) {
            if (other != n) {
                EXPECT_EQ(f.persisted(other), std::nullopt);
            }
        }
    }
}

}  // namespace registry_fence_process_tests
}  // namespace orvel::authority_registry_test
