// The extension over the real content socket client and a test worker.

#include "OrvelFileProvider/OrvelFileProviderExtension.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "OrvelFileProviderTests/ExtensionTesting.hpp"
#include "OrvelFileProviderTests/OrvelFileProviderExtension/OrvelFileProviderExtensionTesting.hpp"
#include "OrvelSyncModel/DriveContent/ContentSocketClient.hpp"
#include "Platform/FileProvider/FileProviderDomain.hpp"
#include "Platform/FileProvider/FileProviderItem.hpp"
#include "Platform/FileProvider/ScriptedFileProviderHost.hpp"
#include "TestSupport/ContentTestWorker.hpp"

namespace orvel::file_provider {
namespace {

namespace pfp = platform::file_provider;
using testing::ExtensionWorld;
using testing::orvel;
using testing::templateNamed;

// Through the real socket client: a new file's contents and a new name sent
// together both reach the worker's tree; a stale base version is the
// worker's conflict and leaves a refresh request.
TEST(OrvelFileProviderExtensionSocketTest, ContentsAndRenameReachTheWorkersTree) {
    ExtensionWorld world;
    sync_model::testing::ContentTestWorker worker(world.scratch.parent_path() / "content.sock");
    worker.start();
    OrvelFileProviderExtension extension(pfp::FileProviderDomain{},
                                         std::make_shared<sync_model::ContentSocketClient>(
                                             worker.socketPath().string(), 10),
                                         std::string(ExtensionWorld::runtime), world.environment());
    pfp::ScriptedFileProviderHost host(extension, world.scratch);

    const auto created = host.createItem(templateNamed("a.txt"), 0, std::string("one"));
    ASSERT_TRUE(created.item) << (created.error ? created.error->what() : "");
    const std::string id = orvel(created.item).model().identifier;
    auto sent = pfp::BasicFileProviderItem::copyOf(*created.item);
    sent.name = "b.txt";
    const auto modified = host.modifyItem(sent, created.item->itemVersion(),
                                          pfp::ItemFields::contents | pfp::ItemFields::filename, std::string("two"));
    ASSERT_TRUE(modified.item) << (modified.error ? modified.error->what() : "");
    EXPECT_EQ(worker.contents(id), "two");
    EXPECT_EQ(worker.item(id).value().filename, "b.txt");
    EXPECT_EQ(modified.item->filename(), "b.txt");
    EXPECT_EQ(orvel(modified.item).model().version, worker.item(id).value().version);
    EXPECT_FALSE(world.refreshRequested());

    // The same base again: the worker refuses it as a conflict.
    const auto stale = host.modifyItem(sent, created.item->itemVersion(), pfp::ItemFields::contents,
                                       std::string("three"));
    ASSERT_TRUE(stale.error);
    EXPECT_EQ(stale.error->code(), -2005);
    EXPECT_EQ(worker.contents(id), "two");
    EXPECT_TRUE(world.refreshRequested());
    EXPECT_TRUE(host.faults().empty());
    worker.stop();
}

}  // namespace
}  // namespace orvel::file_provider
