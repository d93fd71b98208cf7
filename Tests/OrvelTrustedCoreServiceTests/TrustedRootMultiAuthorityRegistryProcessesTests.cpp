// Two processes registering on one registry root: each sees the other's
// registration, so the receipts take revisions 1 and 2 and the state holds
// both authorities, chained exactly as one process registering both in that
// order would chain them.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "AuthorityRegistryTestSupport.hpp"
#include "TestSupport/ForkedChild.hpp"

namespace orvel::authority_registry_test {
namespace registry_process_tests {

using test_support::ForkedChild;

// How a registering process meets the other one.
//   "hold": stops inside its update, its state leaf written and the store
//           locked, until released;
//   "wait": once opened waits to be released, then says when its
//           registration first finds the store locked;
//   "race": once opened waits to be released, then registers.
// Arguments: root, authority ID, operation ID, mode. The exit code is the
// receipt's revision.
const ForkedChild::RegisterRole registrationRole(
    "root-registry-registration", [](const ForkedChild::Channel& channel, const std::vector<std::string>& arguments) {
        const std::string& mode = arguments.at(3);
        TrustedUnifiedActivationStoreConfiguration configuration(arguments.at(0), activation_test::currentUser(), false,
                                                                 false);
        RegistryTestCollaborators with;
        if (mode == "hold") {
            with.faultInjector = [&channel, held = false](TrustedUnifiedActivationFailpoint point) mutable {
                if (point != TrustedUnifiedActivationFailpoint::afterStateFileSynced || held) return;
                held = true;
                channel.ready();
                channel.awaitRelease();
            };
        }
        if (mode == "wait") {
            configuration.lockRetryPause = [&channel, pause = configuration.lockRetryPause, told = false]() mutable {
                if (!told) channel.ready();
                told = true;
                pause();
            };
        }
        TrustedRootMultiAuthorityRegistry registry(configuration, with.registrationSignatureVerifier,
                                                   with.targetPreflightVerifier, with.clock.function(),
                                                   with.faultInjector);
        if (mode != "hold") {
            channel.ready();
            channel.awaitRelease();
        }
        return static_cast<int>(registry.registerAuthority(registryDescriptor(arguments.at(1)), arguments.at(2)).revision);
    });

// The state of a root where one process registered `first` and then `second`.
std::string registeredInOrder(const std::string& first, const std::string& second) {
    RegistryRootFixture fixture;
    auto registry = fixture.open();
    registry->registerAuthority(registryDescriptor(first), "reg-" + first);
    registry->registerAuthority(registryDescriptor(second), "reg-" + second);
    return fixture.storedBytes();
}

TEST(TrustedRootMultiAuthorityRegistryProcesses, TwoProcessesRegisteringOnOneRootLoseNoUpdate) {
    struct Case {
        const char* name;
        const char* modeA;
        const char* modeB;
    };
    for (const Case& c : {Case{"B asks for the store while A is inside its update", "hold", "wait"},
                          Case{"both released at once", "race", "race"}}) {
        SCOPED_TRACE(c.name);
        RegistryRootFixture fixture;
        fixture.open();  // the genesis state
        const std::string root = fixture.root().string();
        ForkedChild b("root-registry-registration", {root, "B", "reg-B", c.modeB});
        ASSERT_TRUE(b.awaitReady());
        ForkedChild a("root-registry-registration", {root, "A", "reg-A", c.modeA});
        ASSERT_TRUE(a.awaitReady());
        if (std::string(c.modeA) == "hold") {
            // A holds the store mid-update; B starts and finds it locked.
            b.release();
            ASSERT_TRUE(b.awaitReady());
            a.release();
            EXPECT_EQ(a.wait(), 1);
            EXPECT_EQ(b.wait(), 2);
        } else {
            a.release();
            b.release();
            const std::set<int> revisions{a.wait(), b.wait()};
            EXPECT_EQ(revisions, (std::set<int>{1, 2}));
        }

        const auto state = fixture.stored();
        ASSERT_EQ(state.revision, 2);
        EXPECT_EQ(state.authorities.size(), 2u);
        const bool aFirst = state.operations.at("reg-A").revision == 1;
        EXPECT_EQ(state.operations.at(aFirst ? "reg-B" : "reg-A").revision, 2);
        EXPECT_EQ(fixture.storedBytes(), aFirst ? registeredInOrder("A", "B") : registeredInOrder("B", "A"));
        for (const char* component : {"A-root", "B-root"}) {
            EXPECT_TRUE(fs::is_directory(fixture / "authorities" / component / "core")) << component;
        }
        EXPECT_NO_THROW(fixture.open());
    }
}

}  // namespace registry_process_tests
}  // namespace orvel::authority_registry_test
