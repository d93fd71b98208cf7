// Deleting items: the revision and base version a delete names, deletes with
// and without a base revision, and base revision texts repaired to UTF-8.

#include "OrvelFileProvider/OrvelFileProviderExtension.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "OrvelFileProvider/FileProviderErrorMapping.hpp"
#include "OrvelFileProvider/OrvelItem.hpp"
#include "OrvelFileProviderTests/ExtensionTesting.hpp"
#include "OrvelFileProviderTests/OrvelFileProviderExtension/OrvelFileProviderExtensionTesting.hpp"
#include "OrvelSyncModel/DriveContent/ContentClient.hpp"
#include "OrvelSyncModel/DriveContent/ContentItem.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "Platform/FileProvider/ExtensionError.hpp"
#include "Platform/FileProvider/FileProviderItem.hpp"
#include "Platform/FileProvider/ScriptedFileProviderHost.hpp"

namespace orvel::file_provider {
namespace {

namespace pfp = platform::file_provider;
using sync_model::ContentPolicy;
using testing::ExtensionWorld;
using testing::codeOf;
using testing::expectNoFaults;
using testing::fileItem;
using testing::kItemA;
using testing::kItemB;
using testing::revision;
using testing::versionOf;

// Each row pairs a delete's metadata version with the revision recorded for the item and gives the
// revision the delete may name. Empty metadata leaves the recorded revision as it is, present or
// not. With a receipt for the same item, a non-empty recorded revision wins, and the receipt's own
// revision fills in otherwise.
TEST(OrvelFileProviderExtensionTest, DeleteRevisionTable) {
    // This receipt ties kItemA to revision 1, while the rows record revision 9 or nothing, so an
    // expected revision 1 can have come from nowhere but the receipt.
    const auto receipt = versionOf(kItemA, revision('1')).metadataVersion;
    struct Case {
        std::string metadata;
        std::string logicalID;
        std::optional<std::string> recorded;
        std::optional<std::string> expected;
    };
    // Metadata that is neither empty nor a receipt for the item yields nothing, even with revision
    // 9 recorded: the plain text does so, and so does kItemA's receipt given for kItemB. An empty
    // recorded string counts as none, so its row falls back to revision 1 just as the std::nullopt
    // row does.
    const Case cases[] = {
        {"", kItemA, std::nullopt, std::nullopt},
        {"", kItemA, revision('9'), revision('9')},
        {"not a receipt", kItemA, revision('9'), std::nullopt},
        {receipt, kItemB, revision('9'), std::nullopt},
        {receipt, kItemA, revision('9'), revision('9')},
        {receipt, kItemA, std::string(), revision('1')},
        {receipt, kItemA, std::nullopt, revision('1')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OrvelFileProviderExtension::deleteRevision(c.metadata, c.logicalID, c.recorded), c.expected)
            << c.metadata.size() << " " << c.logicalID << " " << c.recorded.value_or("(none)");
    }
}

// A non-empty base version is used as it stands, whatever the recursive flag and the revision say.
// With an empty one, a recursive delete takes the given revision "f" instead.
TEST(OrvelFileProviderExtensionTest, DeleteBaseVersionTable) {
    EXPECT_EQ(OrvelFileProviderExtension::deleteBaseVersion("r", false, std::nullopt), "r");
    EXPECT_EQ(OrvelFileProviderExtension::deleteBaseVersion("r", true, "f"), "r");
    EXPECT_EQ(OrvelFileProviderExtension::deleteBaseVersion("", true, "f"), "f");
    // The flag decides which field the refusal names. A recursive delete lacks its "historical
    // baseVersion" when the revision is absent or empty; a non-recursive one lacks "baseVersion"
    // even though "f" is at hand, because it never falls back to that revision.
    const struct {
        bool recursive;
        std::optional<std::string> revision;
        const char* field;
    } refusals[] = {{true, std::nullopt, "historical baseVersion"},
                    {true, std::string(), "historical baseVersion"},
                    {false, "f", "baseVersion"}};
    for (const auto& c : refusals) {
        try {
            OrvelFileProviderExtension::deleteBaseVersion("", c.recursive, c.revision);
            // Reached when the call above returns instead of throwing, so a missing refusal is
            // reported along with the field it should have named.
            ADD_FAILURE() << c.field;
        } catch (const sync_model::DaemonProtocolError& error) {
            EXPECT_EQ(error, sync_model::DaemonProtocolError::missingField(c.field));
        }
    }
}

// Runs whole deletes through the host, so the rules of the two tables above are seen in the
// request text, the error code, the refresh request and the progress.
TEST(OrvelFileProviderExtensionTest, DeleteTable) {
    const std::string rev = revision('1');
    struct Case {
        const char* name;
        pfp::ItemVersion base;
        std::uint32_t options;
        std::vector<std::string> requests;
        int code;
        bool refresh;
    };
    const auto receipt = versionOf(kItemA, rev).metadataVersion;
    // A request names the item, the base revision, the historical revision or a dash, and then
    // single or recursive. With an empty base the recursive delete takes revision 1 from the
    // receipt and leaves the dash. With base revision 5 and a receipt for revision 1 it sends
    // both, 5 first. The non-recursive delete with an empty base sends nothing, yet asks for a
    // refresh.
    const Case cases[] = {
        {"plain", versionOf(kItemA, rev), 0, {"deleteReceipt " + kItemA + " " + rev + " - single"}, 0, false},
        {"non-recursive without base revision", pfp::ItemVersion{"", receipt}, 0, {}, -2005, true},
        {"recursive without base revision: the receipt's", pfp::ItemVersion{"", receipt},
         pfp::DeleteItemOptions::recursive, {"deleteReceipt " + kItemA + " " + rev + " - recursive"}, 0, false},
        {"recursive with another base revision: historical", pfp::ItemVersion{revision('5'), receipt},
         pfp::DeleteItemOptions::recursive,
         {"deleteReceipt " + kItemA + " " + revision('5') + " " + rev + " recursive"}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExtensionWorld world;
        world.client->onDelete = [](const std::string&) {
            return sync_model::ContentDeleteReceipt{revision('7'), {kItemA}};
        };
        const auto result = world.host->deleteItem(kItemA, c.base, c.options);
        EXPECT_EQ(world.client->requests(), c.requests);
        EXPECT_EQ(codeOf(result.error), c.code);
        EXPECT_EQ(world.refreshRequested(), c.refresh);
        // The single unit of progress is completed by a successful delete and stays at 0 for a
        // refused one.
        EXPECT_EQ(result.progress->completedUnitCount(), c.code == 0 ? 1 : 0);
        if (c.code != 0) {
            // Code -2005 is shared with other failures in these tests, so the description is
            // compared too, to pin the refusal to the missing base version.
            EXPECT_EQ(result.error->localizedDescription(),
                      fileProviderError(sync_model::DaemonProtocolError::missingField("baseVersion"))
                          .localizedDescription());
        }
        expectNoFaults(world);
    }
}

// The base revision text is the base version's content version read as
// UTF-8: ill-formed bytes reach the worker as U+FFFD, the rest unchanged.
TEST(OrvelFileProviderExtensionTest, BaseRevisionTextsAreRepairedUtf8) {
    // The literals are split because a hex escape takes in every hex digit after it: the c and d
    // that follow would otherwise become part of the number. 0xFF is never valid in UTF-8, and
    // 0xC3 opens a two-byte sequence that the end of the string cuts off.
    const pfp::ItemVersion base{"ab\xFF" "cd\xC3", versionOf(kItemA, revision('1')).metadataVersion};
    // Each bad byte becomes the three bytes of U+FFFD, so the six bytes above turn into ten: 2 + 3
    // + 2 + 3.
    const std::string repaired = "ab\xEF\xBF\xBD" "cd\xEF\xBF\xBD";
    const auto item = pfp::BasicFileProviderItem::copyOf(
        *OrvelItem::make(fileItem(kItemA, revision('1'), 1, "renamed.txt"), ContentPolicy::downloadLazily));
    struct Case {
        const char* name;
        std::function<std::optional<pfp::ExtensionError>(pfp::ScriptedFileProviderHost&)> call;
        std::string request;
    };
    // The three calls take the base revision by different paths, and each must repair it alike.
    // The 3 in the first request matches the length of "abc".
    const Case cases[] = {
        {"contents", [&](auto& host) { return host.modifyItem(item, base, pfp::ItemFields::contents, "abc").error; },
         "modify " + kItemA + " " + repaired + " 3"},
        {"rename",
         [&](auto& host) { return host.modifyItem(item, base, pfp::ItemFields::filename, std::nullopt).error; },
         "rename " + kItemA + " " + repaired + " "},
        {"delete", [&](auto& host) { return host.deleteItem(kItemA, base).error; },
         "deleteReceipt " + kItemA + " " + repaired + " - single"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExtensionWorld world;
        world.client->onModify = [](const std::string&, const sync_model::ContentClient::Bytes&) {
            return fileItem(kItemA, revision('2'), 3);
        };
        world.client->onRename = [](const std::string&, const std::string&, const std::string& name) {
            return fileItem(kItemA, revision('2'), 1, name);
        };
        world.client->onDelete = [](const std::string&) { return sync_model::ContentDeleteReceipt{revision('7'), {}}; };
        EXPECT_EQ(codeOf(c.call(*world.host)), 0);
        const auto requests = world.client->requests();
        ASSERT_EQ(requests.size(), 1u);
        // Compared as a prefix, since the rename text goes on after the revision; the prefix ends
        // in a space there, so nothing may be left over between the repaired revision and the next
        // field.
        EXPECT_TRUE(requests[0].starts_with(c.request)) << requests[0];
        expectNoFaults(world);
    }
}

}  // namespace
}  // namespace orvel::file_provider
