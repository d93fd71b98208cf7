// Creating items: the kind sent and the policy the bytes give, refusals
// before the worker, a reused identity retiring the create alias, and the
// alias store kept under a fixed size while items come and go.

#include "OrvelFileProvider/OrvelFileProviderExtension.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "OrvelFileProvider/OrvelFileProviderError.hpp"
#include "OrvelFileProviderTests/ExtensionTesting.hpp"
#include "OrvelFileProviderTests/OrvelFileProviderExtension/OrvelFileProviderExtensionTesting.hpp"
#include "OrvelSyncModel/DriveContent/ContentClient.hpp"
#include "OrvelSyncModel/DriveContent/ContentItem.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStore.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "Platform/FileProvider/ExtensionError.hpp"
#include "Platform/FileProvider/FileProviderItem.hpp"

namespace orvel::file_provider {
namespace {

namespace fs = std::filesystem;
namespace pfp = platform::file_provider;
using sync_model::ContentPolicy;
using testing::ExtensionWorld;
using testing::codeOf;
using testing::expectNoFaults;
using testing::fileItem;
using testing::folderItem;
using testing::kLimit;
using testing::kRoot;
using testing::kTrash;
using testing::orvel;
using testing::revision;
using testing::templateNamed;

TEST(OrvelFileProviderExtensionTest, CreateSendsTheKindAndPolicyFollowsTheBytesSent) {
    struct Case {
        const char* name;
        std::optional<std::size_t> contentsSize;
        ContentPolicy policy;
    };
    const Case cases[] = {
        {"no contents: a folder", std::nullopt, ContentPolicy::downloadLazily},
        {"one byte under the limit", std::size_t(kLimit - 1), ContentPolicy::downloadEagerlyAndKeepDownloaded},
        {"at the limit", std::size_t(kLimit), ContentPolicy::r2Pointer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExtensionWorld world(std::string(ExtensionWorld::runtime), std::chrono::minutes(5));
        world.client->onCreate = [&](const std::optional<std::string>& logicalID,
                                     const sync_model::ContentClient::Bytes& bytes, bool isDirectory) {
            const std::string id = logicalID.value_or("");
            auto item = isDirectory ? folderItem(id, revision('3')) : fileItem(id, revision('3'), 1);
            EXPECT_EQ(bytes.size(), c.contentsSize.value_or(0));
            return sync_model::ContentCreateReceipt{item, std::nullopt};
        };
        std::optional<std::string> contents;
        if (c.contentsSize) contents = std::string(*c.contentsSize, 'x');
        const auto result = world.host->createItem(templateNamed("new"), 0, contents);
        ASSERT_TRUE(result.item) << (result.error ? result.error->what() : "");
        EXPECT_EQ(orvel(result.item).orvelPolicy(), c.policy);
        EXPECT_EQ(result.remainingFields, 0u);
        EXPECT_FALSE(result.shouldFetchContent);
        const auto requests = world.client->requests();
        ASSERT_EQ(requests.size(), 1u);
        // Under the root: no parent revision.
        EXPECT_TRUE(requests[0].starts_with("createReceipt " + kRoot + " - new "));
        EXPECT_TRUE(requests[0].ends_with(c.contentsSize ? " file" : " dir"));
        EXPECT_FALSE(world.refreshRequested());
        expectNoFaults(world);
    }
}

TEST(OrvelFileProviderExtensionTest, CreateRefusalsBeforeTheWorkerLeaveNoRefreshRequest) {
    struct Case {
        const char* name;
        pfp::BasicFileProviderItem itemTemplate;
        pfp::ExtensionError expected;
    };
    const Case cases[] = {
        {"under the trash", templateNamed("new", kTrash),
         OrvelFileProviderError::reservedContainer(kTrash).extensionError()},
        {"an excluded name", templateNamed(".git"),
         OrvelFileProviderError::excludedFromFileProvider(".git").extensionError()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExtensionWorld world;
        const auto result = world.host->createItem(c.itemTemplate, 0, std::nullopt);
        ASSERT_TRUE(result.error);
        EXPECT_EQ(*result.error, c.expected);
        EXPECT_TRUE(world.client->requests().empty());
        EXPECT_FALSE(world.refreshRequested());
        expectNoFaults(world);
    }
}

// A worker that reports the planned identifier reused retires the alias, so
// the next attempt of the same template proposes a new identifier.
TEST(OrvelFileProviderExtensionTest, IdentityReuseRetiresTheCreateAlias) {
    ExtensionWorld world;
    std::vector<std::string> proposed;
    world.client->onCreate = [&](const std::optional<std::string>& logicalID, const sync_model::ContentClient::Bytes&,
                                 bool) -> sync_model::ContentCreateReceipt {
        proposed.push_back(logicalID.value_or(""));
        if (proposed.size() == 1) throw sync_model::DaemonProtocolError::conflict("identity_reuse: taken");
        return {folderItem(*logicalID, revision('3')), std::nullopt};
    };
    const auto first = world.host->createItem(templateNamed("new"), 0, std::nullopt);
    EXPECT_EQ(codeOf(first.error), -2005);
    const auto second = world.host->createItem(templateNamed("new"), 0, std::nullopt);
    ASSERT_TRUE(second.item);
    ASSERT_EQ(proposed.size(), 2u);
    EXPECT_NE(proposed[0], proposed[1]);
    expectNoFaults(world);
}

// A drive whose items are created and deleted over and over, while some
// creations never get an answer and are given up, keeps its callback alias
// store under a fixed size: a deleted item leaves nothing, and the proposals
// of unanswered creations are held to the newest maxPendingAliases. The
// store starts with nearly that many proposals given up earlier, so that a
// few dozen cycles cross the limit; CallbackAliasStoreBench runs 10^6 cycles.
TEST(OrvelFileProviderExtensionTest, CreatedAndDeletedItemsKeepTheAliasStoreUnderAFixedSize) {
    using AliasStore = sync_model::FileProviderCallbackAliasStore;
    ExtensionWorld world;
    // The worker takes a creation of "x"; one of "y" never gets an answer.
    world.client->onCreate = [](const std::optional<std::string>& logicalID,
                                const sync_model::ContentClient::Bytes& bytes, bool) -> sync_model::ContentCreateReceipt {
        if (!logicalID || bytes != sync_model::ContentClient::Bytes{'x'}) {
            throw sync_model::DaemonError::daemonUnreachable();
        }
        return {fileItem(*logicalID, revision('3'), 1), std::nullopt};
    };
    std::string deleting;
    world.client->onDelete = [&deleting](const std::string&) {
        return sync_model::ContentDeleteReceipt{revision('4'), {deleting}};
    };
    constexpr int cycles = 40;
    const std::size_t earlier = AliasStore::maxPendingAliases - cycles / 2;
    {
        AliasStore::Store seeded;
        for (std::size_t i = 0; i < earlier; ++i) {
            seeded.aliases.emplace("__fp/fs/fileID(" + std::to_string(1'000'000 + i) + ")",
                                   AliasStore::Entry{"item:" + std::string(64, 'c'), std::nullopt, std::nullopt,
                                                     AliasStore::EntryState::pending});
        }
        AliasStore::saveStore(seeded, world.containers.group);
    }
    const fs::path store = world.containers.group / ".quillbank-file-provider-callback-aliases.json";
    // Each pending alias as long as those made here (131 bytes), and room
    // for the one item alive at a time.
    const std::uintmax_t bound = AliasStore::maxPendingAliases * 131 + 512;
    std::uintmax_t largest = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        // Made and deleted through the drive.
        const std::string made = "__fp/fs/fileID(" + std::to_string(2'000'000 + 2 * cycle) + ")";
        const auto created = world.host->createItem(templateNamed("f.txt", kRoot, made), 0, std::string("x"));
        ASSERT_TRUE(created.item) << (created.error ? created.error->what() : "");
        deleting = created.item->itemIdentifier();
        const auto deleted = world.host->deleteItem(deleting, created.item->itemVersion());
        ASSERT_FALSE(deleted.error) << deleted.error->what();
        // Given up after the worker never answered.
        const std::string given = "__fp/fs/fileID(" + std::to_string(2'000'001 + 2 * cycle) + ")";
        EXPECT_TRUE(world.host->createItem(templateNamed("g.txt", kRoot, given), 0, std::string("y")).error);
        largest = std::max(largest, fs::file_size(store));
    }
    EXPECT_LE(largest, bound);
    const auto kept = AliasStore::loadStore(world.containers.group);
    EXPECT_EQ(kept.aliases.size(), AliasStore::maxPendingAliases);
    EXPECT_FALSE(kept.stableReceipts.has_value());
    // The newest proposals are kept, the oldest given up.
    EXPECT_TRUE(kept.aliases.contains("__fp/fs/fileID(" + std::to_string(2'000'001 + 2 * (cycles - 1)) + ")"));
    EXPECT_FALSE(kept.aliases.contains("__fp/fs/fileID(1000000)"));
}

}  // namespace
}  // namespace orvel::file_provider
