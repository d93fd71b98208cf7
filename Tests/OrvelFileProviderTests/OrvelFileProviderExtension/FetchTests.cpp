// Fetching contents: versions not bound to the item are refused first, the
// fetched file is private and sized, the policy at the large-item limit, the
// worker's answer checked, a temporary folder others can reach refused, and a
// private callback identifier bound through the receipt.

#include "OrvelFileProvider/OrvelFileProviderExtension.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "OrvelFileProvider/FileProviderErrorMapping.hpp"
#include "OrvelFileProvider/OrvelFileProviderError.hpp"
#include "OrvelFileProviderTests/ExtensionTesting.hpp"
#include "OrvelFileProviderTests/OrvelFileProviderExtension/OrvelFileProviderExtensionTesting.hpp"
#include "OrvelSyncModel/DriveContent/ContentClient.hpp"
#include "OrvelSyncModel/DriveContent/ContentItem.hpp"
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
using testing::kItemA;
using testing::kItemB;
using testing::kLimit;
using testing::orvel;
using testing::revision;
using testing::versionOf;

// A version is usable for a fetch when its metadata is a receipt for the item asked for and its
// content version agrees with that receipt. Each row breaks one of these conditions or gives no
// version at all, and each gets the same error.
TEST(OrvelFileProviderExtensionTest, FetchRefusesUnboundVersionsBeforeAnythingElse) {
    const auto good = versionOf(kItemA, revision('1'));
    auto oneByteOff = good;
    // Changes just the last byte of the content version; the receipt beside it is untouched and
    // still speaks of revision 1, so the two halves no longer agree.
    oneByteOff.contentVersion.back() = '2';
    struct Case {
        const char* name;
        std::optional<pfp::ItemVersion> version;
    };
    const Case cases[] = {
        {"no version", std::nullopt},
        {"metadata not a receipt", pfp::ItemVersion{revision('1'), "junk"}},
        {"content version one byte off", oneByteOff},
        {"receipt of another item", versionOf(kItemB, revision('1'))},
    };
    const auto expected = fileProviderError(sync_model::ContentClientError::missingFetchVersion());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row runs with a runtime epoch and without one, except the receipt of another item,
        // which runs with the epoch alone: seven worlds for four rows.
        for (const auto& epoch : {std::optional<std::string>(ExtensionWorld::runtime), std::optional<std::string>()}) {
            if (!epoch && std::string(c.name) == "receipt of another item") continue;  // refused by identity first
            ExtensionWorld world(epoch);
            const auto result = world.host->fetchContents(kItemA, c.version);
            ASSERT_TRUE(result.error);
            EXPECT_EQ(*result.error, expected);
            EXPECT_FALSE(result.file);
            // No request may have been recorded: the version is judged before the worker is asked
            // for any bytes.
            EXPECT_TRUE(world.client->requests().empty());
            expectNoFaults(world);
        }
    }
}

TEST(OrvelFileProviderExtensionTest, FetchWritesPrivateFilesAndReportsTheFetchedSize) {
    ExtensionWorld world;
    const std::string rev = revision('1');
    // The item claims 999 bytes while the worker hands over three. The reported size must then be
    // 3, which shows that it is taken from the bytes fetched and not from the item's metadata.
    auto item = fileItem(kItemA, rev, 999);
    world.client->onFetch = [&](const std::string&, const std::string&) {
        return sync_model::ContentBytes{*item.contentId, {'h', 'e', 'y'}, item};
    };
    const auto first = world.host->fetchContents(kItemA, versionOf(kItemA, rev));
    // Fetching the same version a second time must give a file of its own, so that one caller's
    // file is never overwritten or shared by another fetch.
    const auto second = world.host->fetchContents(kItemA, versionOf(kItemA, rev));
    ASSERT_FALSE(first.error);
    ASSERT_FALSE(second.error);
    EXPECT_EQ(first.contents, "hey");
    // Both paths are dereferenced below, so a missing file has to end the test here.
    ASSERT_TRUE(first.file && second.file);
    EXPECT_NE(*first.file, *second.file);
    EXPECT_EQ(first.file->parent_path(), world.temporary);
    EXPECT_TRUE(first.file->filename().string().starts_with("orvel-"));
    // Privacy has two parts: the file is readable and writable by its owner alone (0600), and the
    // folder around it is open to its owner alone (0700).
    EXPECT_EQ(*first.filePermissions, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(world.temporary).permissions(), fs::perms::owner_all);
    EXPECT_EQ(first.item->documentSize(), 3);
    EXPECT_TRUE(first.item->isDownloaded());
    // Three bytes are far below the large-item limit, hence the eager policy.
    EXPECT_EQ(orvel(first.item).orvelPolicy(), ContentPolicy::downloadEagerlyAndKeepDownloaded);
    EXPECT_EQ(first.progress->completedUnitCount(), 1);
    EXPECT_EQ(world.client->requests().front(), "fetch " + kItemA + " " + rev);
    expectNoFaults(world);
}

// The limit itself already counts as large: kLimit - 1 bytes are downloaded eagerly, and kLimit
// bytes become an r2Pointer.
TEST(OrvelFileProviderExtensionTest, FetchPolicyAtTheLargeItemLimit) {
    for (const std::int64_t size : {kLimit - 1, kLimit}) {
        // 100 MiB pass through memory and disk twice: a generous deadline.
        ExtensionWorld world(std::string(ExtensionWorld::runtime), std::chrono::minutes(5));
        const std::string rev = revision('1');
        world.client->onFetch = [&](const std::string&, const std::string&) {
            // The item says 1 byte for both sizes. Were the policy chosen from the item, both
            // would come out eager, so the second round passes only if the fetched bytes are
            // counted.
            auto item = fileItem(kItemA, rev, 1);
            return sync_model::ContentBytes{*item.contentId, std::vector<std::uint8_t>(std::size_t(size), 7), item};
        };
        const auto result = world.host->fetchContents(kItemA, versionOf(kItemA, rev));
        ASSERT_TRUE(result.item) << size;
        EXPECT_EQ(orvel(result.item).orvelPolicy(),
                  size >= kLimit ? ContentPolicy::r2Pointer : ContentPolicy::downloadEagerlyAndKeepDownloaded);
        expectNoFaults(world);
    }
}

// The answer has to be bound to the request: an item must be present, with the identifier and
// version asked for, and its content identifier must match that of the bytes. Anything else is
// refused without a file, without progress and without a refresh request.
TEST(OrvelFileProviderExtensionTest, FetchAnswerChecks) {
    const std::string rev = revision('1');
    // The well-bound item supplies the content identifier that the rows reuse, and serves whole in
    // the row where the identifier of the bytes is the part that differs.
    const auto boundItem = fileItem(kItemA, rev, 3);
    const std::string cid = *boundItem.contentId;
    struct Case {
        const char* name;
        std::function<sync_model::ContentBytes()> answer;
        pfp::ExtensionError expected;
    };
    const auto unbound = fileProviderError(sync_model::ContentClientError::missingBoundMetadata());
    // The first four rows break the binding and share one error. The last two get errors of their
    // own: a folder is refused as not being a file, and a digest mismatch thrown by the client
    // keeps both digests. That last lambda spells out its return type, because a body that just
    // throws would be deduced as void and would not fit the std::function.
    const Case cases[] = {
        {"no item", [&] { return sync_model::ContentBytes{cid, {1}, std::nullopt}; }, unbound},
        {"another item", [&] { return sync_model::ContentBytes{cid, {1}, fileItem(kItemB, rev, 1)}; }, unbound},
        {"another version", [&] { return sync_model::ContentBytes{cid, {1}, fileItem(kItemA, revision('2'), 1)}; },
         unbound},
        {"another content", [&] { return sync_model::ContentBytes{"sha256:x", {1}, boundItem}; }, unbound},
        {"a folder",
         [&] {
             auto folder = folderItem(kItemA, rev);
             // The folder is given the matching content identifier so that it passes the binding
             // checks; without it the row could fail as unbound and never reach the check for a
             // file.
             folder.contentId = cid;
             return sync_model::ContentBytes{cid, {}, folder};
         },
         OrvelFileProviderError::notAFile(kItemA).extensionError()},
        {"digest mismatch",
         []() -> sync_model::ContentBytes { throw sync_model::ContentClientError::verifyFailed("sha256:e", "sha256:a"); },
         OrvelFileProviderError::contentVerificationFailed("sha256:e", "sha256:a").extensionError()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExtensionWorld world;
        world.client->onFetch = [&](const std::string&, const std::string&) { return c.answer(); };
        const auto result = world.host->fetchContents(kItemA, versionOf(kItemA, rev));
        ASSERT_TRUE(result.error);
        EXPECT_EQ(*result.error, c.expected);
        EXPECT_FALSE(result.file);
        EXPECT_EQ(result.progress->completedUnitCount(), 0);
        EXPECT_FALSE(world.refreshRequested());
        expectNoFaults(world);
    }
}

// The worker's answer is sound here, so the refusal can be put down to the folder's permissions.
TEST(OrvelFileProviderExtensionTest, FetchRefusesATemporaryFolderOthersCanReach) {
    ExtensionWorld world;
    fs::create_directory(world.temporary);
    // Set explicitly to 0755 because the mode of a newly created folder depends on the umask, and
    // under a strict one group and others might have no access at all.
    fs::permissions(world.temporary, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    const std::string rev = revision('1');
    world.client->onFetch = [&](const std::string&, const std::string&) {
        auto item = fileItem(kItemA, rev, 1);
        return sync_model::ContentBytes{*item.contentId, {1}, item};
    };
    const auto result = world.host->fetchContents(kItemA, versionOf(kItemA, rev));
    EXPECT_EQ(codeOf(result.error), -2005);
    // The refusal must leave nothing behind: no fetched bytes may lie in a folder that others can
    // read.
    EXPECT_TRUE(fs::is_empty(world.temporary));
    expectNoFaults(world);
}

// A private callback identifier is bound through the receipt of the version
// asked for, and later lookups of it reach the same item.
TEST(OrvelFileProviderExtensionTest, FetchOfPrivateIdentifierBindsItThroughTheReceipt) {
    ExtensionWorld world;
    const std::string rev = revision('1');
    world.client->onFetch = [&](const std::string&, const std::string&) {
        auto item = fileItem(kItemA, rev, 1);
        return sync_model::ContentBytes{*item.contentId, {1}, item};
    };
    // Set before the first lookup, so that the failure of that lookup comes from the missing
    // binding and not from a worker without an answer.
    world.client->onItem = [&](const std::string&) { return fileItem(kItemA, rev, 1); };
    const std::string callbackID = "__fp/fs/fileID(7)";
    EXPECT_EQ(codeOf(world.host->item(callbackID).error), -2005);  // not bound yet
    // The identifier passed is the callback's own, while the version holds a receipt for kItemA.
    // That receipt is what tells the extension which item is meant.
    const auto fetched = world.host->fetchContents(callbackID, versionOf(kItemA, rev));
    ASSERT_FALSE(fetched.error);
    const auto looked = world.host->item(callbackID);
    ASSERT_TRUE(looked.item);
    // Two requests for three callbacks: the unbound lookup never got to the worker, and the fetch
    // and the later lookup both name kItemA instead of the callback identifier.
    EXPECT_EQ(world.client->requests(), (std::vector<std::string>{"fetch " + kItemA + " " + rev, "item " + kItemA}));
    expectNoFaults(world);
}

}  // namespace
}  // namespace orvel::file_provider
