// The extension's leases as another process sees them: callbacks fail at once
// while another process holds a lease exclusively, and each worker call runs
// under the shared leases of its callback.

#include "OrvelFileProvider/OrvelFileProviderExtension.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "OrvelFileProvider/OrvelItem.hpp"
#include "OrvelFileProviderTests/ExtensionTesting.hpp"
#include "OrvelFileProviderTests/OrvelFileProviderExtension/OrvelFileProviderExtensionTesting.hpp"
#include "OrvelSyncModel/DriveContent/ContentClient.hpp"
#include "OrvelSyncModel/DriveContent/ContentItem.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderLifecycleLease.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderMutationLease.hpp"
#include "Platform/FileProvider/ExtensionError.hpp"
#include "Platform/FileProvider/FileProviderItem.hpp"
#include "Platform/FileProvider/ScriptedFileProviderHost.hpp"
#include "TestSupport/ForkedChild.hpp"

namespace orvel::file_provider {
namespace {

namespace fs = std::filesystem;
namespace pfp = platform::file_provider;
using sync_model::ContentPolicy;
using testing::ExtensionWorld;
using testing::codeOf;
using testing::expectNoFaults;
using testing::fileItem;
using testing::kItemA;
using testing::kRoot;
using testing::revision;
using testing::templateNamed;
using testing::versionOf;

// Registers a role under a name that the test below passes to ForkedChild. The child holds the
// lease from before it reports ready until it is released, and its exit code 0 tells the parent
// that it ended normally.
const test_support::ForkedChild::RegisterRole holdLifecycleRole(
    "extension: hold the lifecycle lease", [](const test_support::ForkedChild::Channel& channel,
                                              const std::vector<std::string>& arguments) {
        // The variable keeps the lease alive through awaitRelease. The lease has to be taken
        // before ready(), or the parent could run its callbacks while nothing is held yet.
        auto lease = sync_model::FileProviderLifecycleLease::acquireExclusive(fs::path(arguments.at(0)));
        channel.ready();
        channel.awaitRelease();
        return 0;
    });

// Same sequence as the lifecycle role, with the other lease. Its own role lets the test hold one
// lease at a time and see which callbacks depend on it.
const test_support::ForkedChild::RegisterRole holdMutationRole(
    "extension: hold the mutation lease", [](const test_support::ForkedChild::Channel& channel,
                                             const std::vector<std::string>& arguments) {
        auto lease = sync_model::FileProviderMutationLease::acquireExclusive(fs::path(arguments.at(0)));
        channel.ready();
        channel.awaitRelease();
        return 0;
    });

// Fetch, create, modify and delete fail with -1004 whichever of the two leases is held elsewhere.
// An item lookup fails for the lifecycle lease and succeeds while the mutation lease is held.
TEST(OrvelFileProviderExtensionTest, CallbacksFailAtOnceWhileAnotherProcessHoldsALeaseExclusively) {
    struct Case {
        const char* role;
        bool lookupRefused;  // item lookups take only the lifecycle lease
    };
    const Case cases[] = {{"extension: hold the lifecycle lease", true},
                          {"extension: hold the mutation lease", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.role);
        ExtensionWorld world;
        world.client->onItem = [](const std::string&) { return fileItem(kItemA, revision('1'), 1); };
        test_support::ForkedChild holder(c.role, {world.containers.control.string()});
        // Waits until the child has the lease; without this the callbacks could win the race and
        // succeed.
        ASSERT_TRUE(holder.awaitReady());

        const auto version = versionOf(kItemA, revision('1'));
        const auto item = pfp::BasicFileProviderItem::copyOf(
            *OrvelItem::make(fileItem(kItemA, revision('1'), 1), ContentPolicy::downloadLazily));
        const auto lookup = world.host->item(kItemA);
        EXPECT_EQ(codeOf(lookup.error), c.lookupRefused ? -1004 : 0);
        // The root still answers: read-only while the lifecycle lease is out of reach.
        const auto root = world.host->item(kRoot);
        ASSERT_TRUE(root.item);
        EXPECT_FALSE(root.error);
        // The root answers in both rounds, but its capabilities differ: reading alone while the
        // lifecycle lease is held elsewhere, the defaults while just the mutation lease is.
        EXPECT_EQ(root.item->capabilities(),
                  c.lookupRefused ? pfp::ItemCapabilities::allowsReading : OrvelItem::defaultCapabilities);
        EXPECT_EQ(root.progress->completedUnitCount(), 1);
        EXPECT_EQ(codeOf(world.host->fetchContents(kItemA, version).error), -1004);
        EXPECT_EQ(codeOf(world.host->createItem(templateNamed("new"), 0, std::string("x")).error), -1004);
        EXPECT_EQ(codeOf(world.host->modifyItem(item, version, pfp::ItemFields::contents, std::string("x")).error),
                  -1004);
        EXPECT_EQ(codeOf(world.host->deleteItem(kItemA, version).error), -1004);
        const auto requests = world.client->requests();
        // The one request under the mutation lease is the lookup of kItemA. The root is answered
        // without the worker, and the four refused callbacks stop before calling it.
        EXPECT_EQ(requests.size(), c.lookupRefused ? 0u : 1u);
        EXPECT_FALSE(world.refreshRequested());

        // Must come before wait(), because the child sits in awaitRelease until then and would not
        // exit.
        holder.release();
        EXPECT_EQ(holder.wait(), 0);
        expectNoFaults(world);
    }
}

// Exits with one bit per lock file given, set when another process holds that
// file (an exclusive attempt would have to wait).
const test_support::ForkedChild::RegisterRole probeLocksRole(
    "extension: probe locks", [](const test_support::ForkedChild::Channel&, const std::vector<std::string>& paths) {
        // The bits follow the order of the paths: the first file sets 1, the second 2, and both
        // together give 3.
        int held = 0;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            // Opened without O_CREAT, so that probing does not itself bring a lock file into
            // being.
            const int fd = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;  // no lock file: nobody holds it
            // An exclusive attempt conflicts with shared holders as well as exclusive ones, which
            // is how a shared lease becomes visible. LOCK_NB makes it fail at once instead of
            // waiting for the holder. A lock obtained here is dropped again by the close that
            // follows.
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                // EWOULDBLOCK means the file is held; any other errno is a failed probe. Exit code
                // 64 lies outside the 0 to 3 that two files can give, so the parent can tell it
                // from a result.
                if (errno != EWOULDBLOCK) return 64;
                held |= 1 << i;
            }
            ::close(fd);
        }
        return held;
    });

// A value type with equality and printing, so that whole sequences of observations can be compared
// in one expectation and shown readably when they differ.
struct LocksHeld {
    bool lifecycle = false;
    bool mutation = false;
    friend bool operator==(const LocksHeld&, const LocksHeld&) = default;
    friend std::ostream& operator<<(std::ostream& out, const LocksHeld& held) {
        return out << "lifecycle " << held.lifecycle << ", mutation " << held.mutation;
    }
};

// What another process finds of the extension's two leases.
LocksHeld locksSeenFromAnotherProcess(const ExtensionWorld& world) {
    test_support::ForkedChild probe(
        "extension: probe locks",
        {(world.containers.control / std::string(sync_model::FileProviderLifecycleLease::lifecycleLockName)).string(),
         (world.containers.control / std::string(sync_model::FileProviderMutationLease::mutationLockName)).string()});
    // No release is needed first: the probing role never waits on its channel and exits by itself.
    const int code = probe.wait();
    EXPECT_TRUE(code >= 0 && code < 4) << code;
    return {(code & 1) != 0, (code & 2) != 0};
}

// While its worker call runs, each callback holds the shared leases its kind
// takes (another process cannot take them exclusively); once it completed,
// none is held.
TEST(OrvelFileProviderExtensionTest, WorkerCallsRunUnderTheLeasesOfTheirCallback) {
    const std::string rev = revision('1');
    const auto item = pfp::BasicFileProviderItem::copyOf(
        *OrvelItem::make(fileItem(kItemA, rev, 1, "renamed.txt"), ContentPolicy::downloadLazily));
    // The last field holds the leases expected while the worker call is running, lifecycle first
    // and then mutation.
    struct Case {
        const char* name;
        std::function<std::optional<pfp::ExtensionError>(pfp::ScriptedFileProviderHost&)> call;
        LocksHeld during;
    };
    const Case cases[] = {
        {"item lookup", [&](auto& host) { return host.item(kItemA).error; }, {true, false}},
        // A fetch lets go of the mutation lease once its task has started.
        {"fetch", [&](auto& host) { return host.fetchContents(kItemA, versionOf(kItemA, rev)).error; },
         {true, false}},
        {"create", [&](auto& host) { return host.createItem(templateNamed("new"), 0, std::string("x")).error; },
         {true, true}},
        {"modify",
         [&](auto& host) {
             return host.modifyItem(item, versionOf(kItemA, rev), pfp::ItemFields::contents, std::string("x")).error;
         },
         {true, true}},
        {"rename",
         [&](auto& host) {
             return host.modifyItem(item, versionOf(kItemA, rev), pfp::ItemFields::filename, std::nullopt).error;
         },
         {true, true}},
        {"delete", [&](auto& host) { return host.deleteItem(kItemA, versionOf(kItemA, rev)).error; }, {true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExtensionWorld world;
        std::vector<LocksHeld> seen;
        // Called from inside the worker's handlers below, so the child looks at the locks while
        // the callback is still waiting for its answer. Each call appends one observation to seen.
        const auto probe = [&] { seen.push_back(locksSeenFromAnotherProcess(world)); };
        world.client->onItem = [&](const std::string&) {
            probe();
            return fileItem(kItemA, rev, 1);
        };
        world.client->onFetch = [&](const std::string&, const std::string&) {
            probe();
            auto fetched = fileItem(kItemA, rev, 1);
            return sync_model::ContentBytes{*fetched.contentId, {1}, fetched};
        };
        // The answer carries the identifier proposed by the extension, so the create can complete
        // without an error.
        world.client->onCreate = [&](const std::optional<std::string>& logicalID,
                                     const sync_model::ContentClient::Bytes&, bool) {
            probe();
            return sync_model::ContentCreateReceipt{fileItem(logicalID.value_or(""), revision('3'), 1), std::nullopt};
        };
        world.client->onModify = [&](const std::string&, const sync_model::ContentClient::Bytes&) {
            probe();
            return fileItem(kItemA, revision('2'), 1);
        };
        world.client->onRename = [&](const std::string&, const std::string&, const std::string& name) {
            probe();
            return fileItem(kItemA, revision('2'), 1, name);
        };
        world.client->onDelete = [&](const std::string&) {
            probe();
            return sync_model::ContentDeleteReceipt{revision('7'), {kItemA}};
        };
        EXPECT_EQ(codeOf(c.call(*world.host)), 0);
        // Probes once more after the callback has returned, to catch a lease that outlives it.
        probe();
        // Exactly two observations are expected: one during the worker call and one afterwards
        // with nothing held. A callback that never reached the worker would leave one, and one
        // that called it twice would leave three. For a delete the list is {true, true} and then
        // {false, false}.
        EXPECT_EQ(seen, (std::vector<LocksHeld>{c.during, LocksHeld{}}));
        expectNoFaults(world);
    }
}

}  // namespace
}  // namespace orvel::file_provider
