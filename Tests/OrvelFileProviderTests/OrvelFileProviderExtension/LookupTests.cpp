// Item lookups and the enumerator factory: the root with and without a usable
// identity, the content policy an item's size and kind give, lookups the
// worker fails, and the working set's enumerator.

#include "OrvelFileProvider/OrvelFileProviderExtension.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "OrvelFileProvider/OrvelEnumerator.hpp"
#include "OrvelFileProvider/OrvelFileProviderError.hpp"
#include "OrvelFileProvider/OrvelItem.hpp"
#include "OrvelFileProviderTests/ExtensionTesting.hpp"
#include "OrvelFileProviderTests/OrvelFileProviderExtension/OrvelFileProviderExtensionTesting.hpp"
#include "OrvelSyncModel/DriveContent/ContentItem.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "Platform/FileProvider/ExtensionError.hpp"
#include "Platform/FileProvider/FileProviderItem.hpp"

namespace orvel::file_provider {
namespace {

namespace pfp = platform::file_provider;
using sync_model::ContentItem;
using sync_model::ContentPolicy;
using testing::ExtensionWorld;
using testing::codeOf;
using testing::expectNoFaults;
using testing::fileItem;
using testing::folderItem;
using testing::kItemA;
using testing::kLimit;
using testing::kRoot;
using testing::orvel;
using testing::revision;

// The root is built without asking the worker, which the empty request list shows, and a completed
// unit count of 1 means the lookup finished. The default ExtensionWorld has a usable identity, and
// that is what gives the root defaultCapabilities instead of the read-only set checked in the next
// test.
TEST(OrvelFileProviderExtensionTest, RootLookupWithIdentityAndLeaseAdvertisesEveryCapabilityWithoutWorkerCall) {
    ExtensionWorld world;
    const auto result = world.host->item(kRoot);
    ASSERT_TRUE(result.item);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.item->capabilities(), OrvelItem::defaultCapabilities);
    EXPECT_EQ(result.item->itemIdentifier(), kRoot);
    EXPECT_TRUE(result.item->isFolder());
    EXPECT_EQ(result.progress->completedUnitCount(), 1);
    EXPECT_TRUE(world.client->requests().empty());
    expectNoFaults(world);
}

// Absent and stale identities must look alike from outside: the root is still answered without an
// error but may only be read, while a lookup of another item fails before a request is sent.
TEST(OrvelFileProviderExtensionTest, RootLookupWithoutUsableIdentityIsReadOnlyAndOtherLookupsFail) {
    struct Case {
        const char* name;
        std::optional<std::string> epoch;
        std::optional<std::string> active;  // the control state's runtime identity
    };
    const Case cases[] = {
        {"identity absent", std::nullopt, "runtime-1"},
        {"identity stale", "runtime-0", "runtime-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExtensionWorld world(c.epoch);
        const auto root = world.host->item(kRoot);
        ASSERT_TRUE(root.item);
        EXPECT_FALSE(root.error);
        EXPECT_EQ(root.item->capabilities(), pfp::ItemCapabilities::allowsReading);
        EXPECT_EQ(root.progress->completedUnitCount(), 1);
        const auto other = world.host->item(kItemA);
        EXPECT_FALSE(other.item);
        EXPECT_EQ(codeOf(other.error), -1004);
        // The code -1004 is also what an unreachable worker gives, so the text is what tells a
        // pending identity migration apart.
        EXPECT_EQ(other.error->localizedDescription(),
                  std::string(OrvelFileProviderError::identityMigrationPendingText));
        EXPECT_TRUE(world.client->requests().empty());
        expectNoFaults(world);
    }
}

// With kLimit at 104857600 bytes, a file of 104857599 is downloadLazily and one of exactly
// 104857600 is r2Pointer, so the limit itself already counts as large. A folder keeps
// downloadLazily even at twice the limit.
TEST(OrvelFileProviderExtensionTest, LookupPolicyFollowsSizeAndKind) {
    struct Case {
        ContentItem item;
        ContentPolicy policy;
    };
    const Case cases[] = {
        {fileItem(kItemA, revision('1'), kLimit - 1), ContentPolicy::downloadLazily},
        {fileItem(kItemA, revision('1'), kLimit), ContentPolicy::r2Pointer},
        {[] {
             auto folder = folderItem(kItemA, revision('1'));
             // Twice the limit, so a policy chosen from the size alone would give r2Pointer and
             // the case would fail.
             folder.size = kLimit * 2;
             return folder;
         }(),
         ContentPolicy::downloadLazily},
    };
    for (const auto& c : cases) {
        ExtensionWorld world;
        world.client->onItem = [&](const std::string&) { return c.item; };
        const auto result = world.host->item(kItemA);
        ASSERT_TRUE(result.item) << c.item.size;
        EXPECT_EQ(orvel(result.item).orvelPolicy(), c.policy) << c.item.size;
        EXPECT_FALSE(orvel(result.item).advertisedCapabilities());
        EXPECT_EQ(world.client->requests(), std::vector<std::string>{"item " + kItemA});
        expectNoFaults(world);
    }
}

// A lookup changes nothing in the drive, so neither failure may leave a refresh request. The
// unreachable worker becomes -1004, and a text that is no identifier becomes -2005.
TEST(OrvelFileProviderExtensionTest, LookupFailuresUseTheGeneralMapping) {
    ExtensionWorld world;
    world.client->onItem = [](const std::string&) -> ContentItem {
        throw sync_model::DaemonError::daemonUnreachable();
    };
    const auto result = world.host->item(kItemA);
    EXPECT_EQ(codeOf(result.error), -1004);
    // The completion has run, but a failed lookup must not count its unit of progress as done.
    EXPECT_EQ(result.progress->completedUnitCount(), 0);
    const auto unsupported = world.host->item("not-an-identifier");
    EXPECT_EQ(codeOf(unsupported.error), -2005);
    EXPECT_FALSE(world.refreshRequested());
    expectNoFaults(world);
}

TEST(OrvelFileProviderExtensionTest, EnumeratorForWorkingSetListsTheWorkersWorkingSet) {
    ExtensionWorld world;
    const auto enumerator = world.host->enumerator(std::string(pfp::FileProviderItemIdentifier::workingSet));
    ASSERT_TRUE(enumerator);
    // The cast to a reference throws std::bad_cast if the factory returned another type, so a
    // wrong enumerator fails the test instead of being read through a null pointer.
    EXPECT_EQ(dynamic_cast<OrvelEnumerator&>(*enumerator).containerIdentifier(),
              ContentItem::workingSetContainerIdentifier);

    ExtensionWorld absent(std::nullopt);
    try {
        // The extension is called directly because the refusal is thrown from the factory call
        // itself and does not come through a completion. A call that returns normally reaches
        // ADD_FAILURE.
        absent.extension->enumerator(kRoot);
        ADD_FAILURE() << "an enumerator without identity";
    } catch (const pfp::ExtensionError& error) {
        EXPECT_EQ(error.code(), -1004);
    }
}

}  // namespace
}  // namespace orvel::file_provider
