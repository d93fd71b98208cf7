// Callbacks that fail: a failed mutation task leaves a refresh request and a
// log line, every callback without a usable identity fails with the reimport
// text, and a completion that throws is logged while the pool goes on.

#include "OrvelFileProvider/OrvelFileProviderExtension.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "OrvelFileProvider/OrvelItem.hpp"
#include "OrvelFileProviderTests/ExtensionTesting.hpp"
#include "OrvelFileProviderTests/OrvelFileProviderExtension/OrvelFileProviderExtensionTesting.hpp"
#include "OrvelSyncModel/DriveContent/ContentClient.hpp"
#include "OrvelSyncModel/DriveContent/ContentItem.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "Platform/FileProvider/ExtensionError.hpp"
#include "Platform/FileProvider/FileProviderItem.hpp"
#include "Platform/FileProvider/ScriptedFileProviderHost.hpp"
#include "Platform/Log/Logger.hpp"

namespace orvel::file_provider {
namespace {

namespace fs = std::filesystem;
namespace pfp = platform::file_provider;
using sync_model::ContentItem;
using sync_model::ContentPolicy;
using testing::ExtensionWorld;
using testing::codeOf;
using testing::expectNoFaults;
using testing::fileItem;
using testing::folderItem;
using testing::kItemA;
using testing::revision;
using testing::templateNamed;
using testing::versionOf;

// A table test. Each row is one host call that ends in a scripted client failure, with the error
// code the host should get and the text the log should hold. The codes differ by cause: an
// unreachable daemon gives -1004, while a conflict gives -2005 for modify and delete alike.
TEST(OrvelFileProviderExtensionTest, FailedMutationTasksLeaveRefreshRequestAndLog) {
    const std::string rev = revision('1');
    struct Case {
        const char* name;
        // The host methods return different result types, so each row's lambda picks out the error
        // and this signature gives them one shape. An empty optional means the call succeeded.
        std::function<std::optional<pfp::ExtensionError>(pfp::ScriptedFileProviderHost&)> call;
        int code;
        std::string logged;
    };
    // Built once and captured by reference in the rows, so it has to outlive the table. It carries
    // the same identifier and revision that the modify row passes as its base version.
    const auto item = pfp::BasicFileProviderItem::copyOf(
        *OrvelItem::make(fileItem(kItemA, rev, 1), ContentPolicy::downloadLazily));
    const Case cases[] = {
        {"create", [&](auto& host) { return host.createItem(templateNamed("new"), 0, std::string("x")).error; },
         -1004, "callback mutation failed: daemonUnreachable"},
        {"modify",
         [&](auto& host) {
             return host.modifyItem(item, versionOf(kItemA, rev), pfp::ItemFields::contents, std::string("x")).error;
         },
         -2005, "callback mutation failed: conflict: changed elsewhere"},
        {"delete", [&](auto& host) { return host.deleteItem(kItemA, versionOf(kItemA, rev)).error; }, -2005,
         "callback mutation failed: conflict: changed elsewhere"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new world for each row keeps the refresh request and the log records of one failure
        // from satisfying the checks of the next.
        ExtensionWorld world;
        // The return type has to be spelled out: the body only throws, so it would otherwise be
        // deduced as void and not fit a handler that returns a receipt. The modify and delete
        // handlers spell theirs out for the same reason.
        world.client->onCreate = [](const std::optional<std::string>&, const sync_model::ContentClient::Bytes&,
                                    bool) -> sync_model::ContentCreateReceipt {
            throw sync_model::DaemonError::daemonUnreachable();
        };
        world.client->onModify = [](const std::string&, const sync_model::ContentClient::Bytes&) -> ContentItem {
            throw sync_model::DaemonProtocolError::conflict("changed elsewhere");
        };
        world.client->onDelete = [](const std::string&) -> sync_model::ContentDeleteReceipt {
            throw sync_model::DaemonProtocolError::conflict("changed elsewhere");
        };
        EXPECT_EQ(codeOf(c.call(*world.host)), c.code);
        EXPECT_TRUE(world.refreshRequested());
        std::vector<std::string> logged;
        for (const auto& record : world.sink->records()) {
            // Records of other categories or lower levels are passed over, so they can't upset the
            // exact comparison below.
            if (record.category == "mutation" && record.level == platform::log::Level::error) {
                logged.push_back(record.message);
            }
        }
        // Comparing whole vectors checks the number of lines as well as the text: a failure logged
        // twice fails here just as a missing one does.
        EXPECT_EQ(logged, std::vector<std::string>{c.logged});
        expectNoFaults(world);
    }
}

// Without a usable identity every callback but the root lookup fails at once
// with the reimport text, before the worker and without a refresh request.
TEST(OrvelFileProviderExtensionTest, CallbacksWithoutUsableIdentityFailWithTheReimportText) {
    const std::string rev = revision('1');
    const auto item = pfp::BasicFileProviderItem::copyOf(
        *OrvelItem::make(fileItem(kItemA, rev, 1), ContentPolicy::downloadLazily));
    const struct {
        const char* name;
        // The lambdas take the host as a parameter because every run below builds its own world,
        // while the table is built once.
        std::function<std::optional<pfp::ExtensionError>(pfp::ScriptedFileProviderHost&)> call;
    } callbacks[] = {
        {"fetch", [&](auto& host) { return host.fetchContents(kItemA, versionOf(kItemA, rev)).error; }},
        {"create", [&](auto& host) { return host.createItem(templateNamed("new"), 0, std::string("x")).error; }},
        {"modify",
         [&](auto& host) {
             return host.modifyItem(item, versionOf(kItemA, rev), pfp::ItemFields::contents, std::string("x")).error;
         }},
        {"rename",
         [&](auto& host) {
             // Only the filename field is named and no contents are passed, so this takes
             // modifyItem down a path without a contents file, unlike the row above.
             return host.modifyItem(item, versionOf(kItemA, rev), pfp::ItemFields::filename, std::nullopt).error;
         }},
        {"delete", [&](auto& host) { return host.deleteItem(kItemA, versionOf(kItemA, rev)).error; }},
    };
    const pfp::ExtensionError reimport = pfp::ExtensionError::fileProvider(
        -1004, "Quillbank is safely reimporting this drive for the new identity generation; retry after migration "
               "completes.");
    // Two identities times five callbacks give ten runs: one set with no identity at all, one with
    // an identity that is present but stale.
    for (const auto& epoch : {std::optional<std::string>(), std::optional<std::string>("runtime-0")}) {
        for (const auto& c : callbacks) {
            SCOPED_TRACE(std::string(c.name) + (epoch ? " with a stale identity" : " without identity"));
            ExtensionWorld world(epoch);
            // The whole error is compared, not just its code, because -1004 is also what an
            // unreachable daemon gives in the test above. Only the text tells the two apart.
            EXPECT_EQ(c.call(*world.host), reimport);
            // No client handlers are scripted in this test; the empty request list is what shows
            // that the refusal came before the worker.
            EXPECT_TRUE(world.client->requests().empty());
            EXPECT_FALSE(world.refreshRequested());
            expectNoFaults(world);
        }
    }
}

// A completion of the host that throws after it was called ends no thread of
// the pool: the throw is logged to the mutation log, the completion is not
// called again, and later callbacks run as before.
TEST(OrvelFileProviderExtensionTest, ACompletionThatThrowsIsLoggedAndThePoolGoesOn) {
    ExtensionWorld world;
    const std::string rev = revision('1');
    world.client->onItem = [&](const std::string&) { return fileItem(kItemA, rev, 1); };
    // The item is built afresh for each fetch, and its contentId is dereferenced, so fileItem must
    // fill it in. The single byte agrees with the size of 1 given to fileItem.
    world.client->onFetch = [&](const std::string&, const std::string&) {
        auto item = fileItem(kItemA, rev, 1);
        return sync_model::ContentBytes{*item.contentId, {1}, item};
    };
    world.client->onCreate = [](const std::optional<std::string>& logicalID, const sync_model::ContentClient::Bytes&,
                                bool) {
        return sync_model::ContentCreateReceipt{folderItem(logicalID.value_or(""), revision('3')), std::nullopt};
    };
    // The answer's size comes from the bytes received: the contents file written below holds
    // "abc", so the item returned has size 3.
    world.client->onModify = [](const std::string&, const sync_model::ContentClient::Bytes& bytes) {
        return fileItem(kItemA, revision('2'), std::int64_t(bytes.size()));
    };
    world.client->onDelete = [](const std::string&) { return sync_model::ContentDeleteReceipt{revision('7'), {}}; };
    const fs::path contents = world.scratch / "contents";
    {
        std::FILE* out = std::fopen(contents.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fputs("abc", out);
        // Closing flushes the buffered text, so the file is complete before modifyItem is handed
        // its path.
        std::fclose(out);
    }

    // Guards the call counts, which the completions change on pool threads while the test thread
    // waits on them.
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, int> calls;
    // Counts the call, then throws: a std::exception, or a value that is none.
    const auto answered = [&](const std::string& name, bool standard) {
        {
            // The inner scope releases the lock before the notify and the throw, so a woken waiter
            // can take it at once.
            std::lock_guard lock(mutex);
            ++calls[name];
        }
        changed.notify_all();
        // The text passed here comes back in the log line, so "create" gives "callback task
        // failed: host refused the create". The int thrown otherwise has no text to report and is
        // logged as an unknown error.
        if (standard) throw std::runtime_error("host refused the " + name);
        throw 5;
    };
    // The callbacks are made on the extension directly, not through the scripted host, so that the
    // test can supply completions that throw.
    auto& extension = *world.extension;
    const auto item = OrvelItem::make(fileItem(kItemA, rev, 1), ContentPolicy::downloadLazily);
    extension.item(kItemA, [&](pfp::ItemPointer, std::optional<pfp::ExtensionError>) { answered("item", true); });
    extension.fetchContents(kItemA, versionOf(kItemA, rev),
                            [&](std::optional<fs::path>, pfp::ItemPointer, std::optional<pfp::ExtensionError>) {
                                answered("fetch", false);
                            });
    extension.createItem(std::make_shared<pfp::BasicFileProviderItem>(templateNamed("new")), 0, std::nullopt,
                         [&](pfp::ItemPointer, std::uint32_t, bool, std::optional<pfp::ExtensionError>) {
                             answered("create", true);
                         });
    extension.modifyItem(item, versionOf(kItemA, rev), pfp::ItemFields::contents, contents,
                         [&](pfp::ItemPointer, std::uint32_t, bool, std::optional<pfp::ExtensionError>) {
                             answered("modify", false);
                         });
    extension.deleteItem(kItemA, versionOf(kItemA, rev), 0,
                         [&](std::optional<pfp::ExtensionError>) { answered("delete", true); });
    {
        std::unique_lock lock(mutex);
        // The map's size counts distinct names, so 5 means each completion has run at least once.
        // A second call of one would not show here; the exact counts are compared further down.
        // The predicate also covers completions that finished before the wait began.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return calls.size() == 5; }));
    }

    // Both threads of the pool still run callbacks.
    for (int i = 0; i < 2; ++i) {
        const auto later = world.host->item(kItemA);
        EXPECT_TRUE(later.item);
        EXPECT_FALSE(later.error);
    }
    // Everything posted has run once the pool is gone.
    world.host.reset();
    world.extension.reset();
    world.executor.reset();
    // Read without the lock, which is sound only because the pool is gone by now. A count of 2
    // would mean a completion was called again after its throw.
    EXPECT_EQ(calls, (std::map<std::string, int>{{"create", 1}, {"delete", 1}, {"fetch", 1}, {"item", 1},
                                                 {"modify", 1}}));
    std::multiset<std::string> logged;
    for (const auto& record : world.sink->records()) {
        // Records are picked by message alone, and category and level are checked afterwards, so a
        // line logged in the wrong place fails the test instead of being skipped.
        if (record.message.starts_with("callback task failed: ")) {
            EXPECT_EQ(record.category, "mutation");
            EXPECT_EQ(record.level, platform::log::Level::error);
            logged.insert(record.message);
        }
    }
    // A multiset, because the order in which pool threads log is not fixed and fetch and modify
    // both give the same unknown error line. A plain set would merge those two and hide a lost
    // one.
    EXPECT_EQ(logged, (std::multiset<std::string>{"callback task failed: host refused the create",
                                                  "callback task failed: host refused the delete",
                                                  "callback task failed: host refused the item",
                                                  "callback task failed: unknown error",
                                                  "callback task failed: unknown error"}));
}

}  // namespace
}  // namespace orvel::file_provider
