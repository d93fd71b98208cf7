// Modifying items: contents, renames and moves alone and together, the
// revision the alias store records after both, and the policy of a renamed
// folder.

#include "OrvelFileProvider/OrvelFileProviderExtension.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "OrvelFileProvider/OrvelFileProviderError.hpp"
#include "OrvelFileProvider/OrvelItem.hpp"
#include "OrvelFileProviderTests/ExtensionTesting.hpp"
#include "OrvelFileProviderTests/OrvelFileProviderExtension/OrvelFileProviderExtensionTesting.hpp"
#include "OrvelSyncModel/DriveContent/ContentClient.hpp"
#include "OrvelSyncModel/DriveContent/ContentItem.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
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
using testing::kItemB;
using testing::kRoot;
using testing::kTrash;
using testing::orvel;
using testing::revision;
using testing::versionOf;

// What reaches the worker depends on the fields mask, not on a comparison of names: the item sent
// bears the name renamed.txt in every row, yet the tags-only and contents-only rows produce no
// rename. The base, the contents and the rename have revisions 1, 2 and 3, so a request text shows
// which revision a step was made against.
TEST(OrvelFileProviderExtensionTest, ModifyTable) {
    const std::string base = revision('1');
    const std::string afterContents = revision('2');
    const std::string afterRename = revision('3');
    struct Case {
        const char* name;
        std::uint32_t fields;
        std::optional<std::string> contents;
        std::string parent;
        bool renameFails;
        std::vector<std::string> requests;
        // Zero stands for success, because codeOf gives 0 when there is no error.
        int code;
        // True just for the row whose worker call fails. A move refused before the task has sent
        // nothing, so there is no half-done change to refresh.
        bool refresh;
        // The error's description, where the case names one.
        std::optional<std::string> description = std::nullopt;
    };
    const std::string parent = kItemB;
    const std::string trashRefusal =
        "Refused to create or move synced content beneath File Provider's reserved container "
        "'NSFileProviderTrashContainerItemIdentifier'.";
    const Case cases[] = {
        {"tags only: the same item, no call", pfp::ItemFields::tagData, std::nullopt, kRoot, false, {}, 0, false},
        {"rename only", pfp::ItemFields::filename, std::nullopt, parent, false,
         {"rename " + kItemA + " " + base + " " + parent + " renamed.txt"}, 0, false},
        {"contents only", pfp::ItemFields::contents, "abc", kRoot, false,
         {"modify " + kItemA + " " + base + " 3"}, 0, false},
        // Contents and a new name: both reach the worker, the rename at the
        // revision the contents produced.
        {"contents and rename", pfp::ItemFields::contents | pfp::ItemFields::filename, "abc", parent, false,
         {"modify " + kItemA + " " + base + " 3", "rename " + kItemA + " " + afterContents + " " + parent +
                                                     " renamed.txt"},
         0, false},
        {"contents and a refused rename", pfp::ItemFields::contents | pfp::ItemFields::parentItemIdentifier, "abc",
         parent, true,
         {"modify " + kItemA + " " + base + " 3", "rename " + kItemA + " " + afterContents + " " + parent +
                                                     " renamed.txt"},
         -2005, true},
        {"move into the trash", pfp::ItemFields::parentItemIdentifier, std::nullopt, kTrash, false, {}, -2005, false,
         trashRefusal},
        // A move refused before the task refuses the contents sent with it.
        {"contents and a move into the trash", pfp::ItemFields::contents | pfp::ItemFields::parentItemIdentifier,
         "abc", kTrash, false, {}, -2005, false, trashRefusal},
        {"contents and a new parent that cannot be resolved",
         pfp::ItemFields::contents | pfp::ItemFields::parentItemIdentifier, "abc", "__fp/fs/fileID(99)", false, {},
         -2005, false,
         "Quillbank could not safely resolve the local File Provider alias __fp/fs/fileID(99); refresh the drive and "
         "retry."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExtensionWorld world;
        world.client->onModify = [&](const std::string&, const sync_model::ContentClient::Bytes& bytes) {
            // The size comes from the bytes that arrived, so "abc" gives an item of 3 bytes, the
            // same 3 that ends the expected modify request.
            return fileItem(kItemA, afterContents, std::int64_t(bytes.size()));
        };
        world.client->onRename = [&](const std::string&, const std::string& newParent,
                                     const std::string& name) -> ContentItem {
            // By now the worker has taken the contents at revision 2, so this conflict leaves the
            // change half done. The callback must report -2005 and ask for a refresh instead of
            // answering as if the contents alone were enough.
            if (c.renameFails) throw sync_model::DaemonProtocolError::conflict("changed elsewhere");
            auto item = fileItem(kItemA, afterRename, 3, name);
            item.parent = newParent;
            return item;
        };
        auto sent = pfp::BasicFileProviderItem::copyOf(*OrvelItem::make(fileItem(kItemA, base, 3, "renamed.txt"),
                                                                        ContentPolicy::downloadLazily));
        // Set after the copy, so a row can name a parent the worker knows, the trash, or a private
        // alias that this new world has not bound to an item.
        sent.parentIdentifier = c.parent;
        const auto result = world.host->modifyItem(sent, versionOf(kItemA, base), c.fields, c.contents);
        EXPECT_EQ(world.client->requests(), c.requests);
        EXPECT_EQ(codeOf(result.error), c.code);
        EXPECT_EQ(world.refreshRequested(), c.refresh);
        if (c.code == 0) {
            ASSERT_TRUE(result.item);
            if (c.requests.empty()) {
                // Success with no requests is the tags-only row: the item comes back with the
                // version it was sent with, so the host sees no new revision.
                EXPECT_EQ(result.item->itemVersion(), sent.version);
            } else if ((c.fields & pfp::ItemFields::filename) != 0) {
                EXPECT_EQ(result.item->filename(), "renamed.txt");
                // Both rows that rename must end at revision 3. A result still at revision 2 would
                // carry the version of the contents step, which the rename has already replaced at
                // the worker.
                EXPECT_EQ(orvel(result.item).model().version, afterRename);
            }
            EXPECT_EQ(result.remainingFields, 0u);
        }
        if (std::string(c.name) == "move into the trash") {
            EXPECT_EQ(*result.error, OrvelFileProviderError::reservedContainer(kTrash).extensionError());
        }
        if (c.description) {
            ASSERT_TRUE(result.error);
            EXPECT_EQ(result.error->localizedDescription(), c.description);
        }
        expectNoFaults(world);
    }
}

// Contents and a rename in one modify: the alias store ends at the rename's
// revision, so a later delete that falls back to the recorded revision names
// the revision the item really has.
TEST(OrvelFileProviderExtensionTest, ContentsAndRenameRecordTheRenamesRevision) {
    // Three distinct revisions, so that the delete request at the end shows which step was
    // recorded last.
    const std::string base = revision('1');
    const std::string afterContents = revision('2');
    const std::string afterRename = revision('3');
    ExtensionWorld world;
    world.client->onModify = [&](const std::string&, const sync_model::ContentClient::Bytes& bytes) {
        return fileItem(kItemA, afterContents, std::int64_t(bytes.size()));
    };
    world.client->onRename = [&](const std::string&, const std::string& newParent, const std::string& name) {
        auto item = fileItem(kItemA, afterRename, 3, name);
        item.parent = newParent;
        return item;
    };
    world.client->onDelete = [](const std::string&) { return sync_model::ContentDeleteReceipt{revision('7'), {kItemA}}; };
    auto sent = pfp::BasicFileProviderItem::copyOf(
        *OrvelItem::make(fileItem(kItemA, base, 3, "renamed.txt"), ContentPolicy::downloadLazily));
    sent.parentIdentifier = kItemB;
    const auto modified = world.host->modifyItem(sent, versionOf(kItemA, base),
                                                 pfp::ItemFields::contents | pfp::ItemFields::filename, "abc");
    ASSERT_FALSE(modified.error);
    // The content version is empty and the receipt still names revision 1, so the delete has to
    // choose a revision itself. The one recorded in the alias store wins over the receipt's. The
    // recursive option is needed, since a delete of a single item without a base version is
    // refused.
    const auto deleted = world.host->deleteItem(kItemA, pfp::ItemVersion{"", versionOf(kItemA, base).metadataVersion},
                                                pfp::DeleteItemOptions::recursive);
    ASSERT_FALSE(deleted.error);
    // Revision 3 here proves that the rename was recorded after the contents; 2 would mean the
    // record stopped at the first step, and 1 that the receipt was used. The "-" shows that no
    // separate historical revision was sent.
    EXPECT_EQ(world.client->requests().back(), "deleteReceipt " + kItemA + " " + afterRename + " - recursive");
    expectNoFaults(world);
}

// The answer to a rename gives this folder downloadEagerlyAndKeepDownloaded, while a lookup gives
// a folder downloadLazily. The two choices differ on purpose in the tests, so sharing one policy
// function between them would break one of the two.
TEST(OrvelFileProviderExtensionTest, RenamedFolderPolicyLooksOnlyAtSize) {
    ExtensionWorld world;
    world.client->onRename = [](const std::string&, const std::string&, const std::string&) {
        return folderItem(kItemA, revision('3'));
    };
    auto sent = pfp::BasicFileProviderItem::copyOf(
        *OrvelItem::make(folderItem(kItemA, revision('1')), ContentPolicy::downloadLazily));
    const auto result =
        world.host->modifyItem(sent, versionOf(kItemA, revision('1')), pfp::ItemFields::filename, std::nullopt);
    ASSERT_TRUE(result.item);
    EXPECT_EQ(orvel(result.item).orvelPolicy(), ContentPolicy::downloadEagerlyAndKeepDownloaded);
    expectNoFaults(world);
}

}  // namespace
}  // namespace orvel::file_provider
