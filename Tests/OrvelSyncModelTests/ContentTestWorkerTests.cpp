/*
 * Runs a ContentTestWorker and checks it from two sides: a ContentSocketClient that reaches it
 * over its socket, and the worker's own methods, which read or change its tree directly. Each test
 * gets a fresh worker with the same small tree, so no state passes between tests. A typical test
 * makes client calls, compares the results with what the worker holds, then looks in the worker's
 * request log to see what arrived. Direct calls such as addFile or item leave no entry in that
 * log, which is what lets tests assert exact request counts. Tests that care about the exact text
 * of an answer pass a raw request line to reply() instead.
 */
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "OrvelSyncModel/DriveContent/ContentSocketClient.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderStableIdentifier.hpp"
#include "OrvelSyncModelTests/Support/TempDirectory.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "TestSupport/ContentTestWorker.hpp"
#include "ThrownError.hpp"

namespace orvel::sync_model::content_test_worker_tests {
namespace {

using E = DaemonProtocolError;
using platform::crypto::toBytes;
using platform::crypto::toString;
using testing::ContentTestWorker;
using testing::TempDirectory;
using testing::protocolErrorOf;

// These two containers have fixed identifiers, while docs and the files get theirs from the
// worker. The root can be looked up and has a version like an item, yet neither allItems nor a
// working set listing includes it.
const std::string root(ContentItem::rootContainerIdentifier);
const std::string workingSet(ContentItem::workingSetContainerIdentifier);

// A worker with a small tree: docs/ holding a.txt and b.txt, and notes.txt
// at the top.
class ContentTestWorkerTest : public ::testing::Test {
protected:
    // Member initializers have already built the client when this body runs, so the client is
    // constructed before the worker is started. The folder must be added before a.txt and b.txt,
    // because its returned identifier is their parent.
    ContentTestWorkerTest() {
        worker.start();
        docs = worker.addFolder(root, "docs");
        a = worker.addFile(docs, "a.txt", "alpha");
        b = worker.addFile(docs, "b.txt", "bravo");
        notes = worker.addFile(root, "notes.txt", "remember");
    }

    // Asks the worker directly, so it adds no content.item request to the log. For an identifier
    // the worker no longer holds, value() throws and the test fails, so read a version before
    // deleting its item.
    std::string versionOf(const std::string& id) const { return worker.item(id).value().version; }

    // Declaration order matters here: the worker's socket lies inside temp and the client takes
    // its path from the worker. Destruction runs in reverse, so the client goes first, then the
    // worker, then the directory.
    TempDirectory temp;
    ContentTestWorker worker{temp / "content.sock"};
    ContentSocketClient client{worker.socketPath().string(), 10};
    std::string docs, a, b, notes;
};

// ---- Round trips ----

TEST_F(ContentTestWorkerTest, ReadsRoundTripThroughTheSocketClient) {
    const ContentItem looked = client.item(a);
    EXPECT_EQ(looked, worker.item(a).value());
    EXPECT_EQ(looked.filename, "a.txt");
    EXPECT_EQ(looked.parent, docs);
    EXPECT_FALSE(looked.version.empty());

    const ContentBytes fetched = client.fetch(a, looked.version);
    EXPECT_EQ(toString(fetched.bytes), "alpha");
    EXPECT_EQ(fetched.item, looked);

    const ContentItem folder = client.item(docs);
    EXPECT_TRUE(folder.isDirectory);
    // Folders carry no contentId, so readers of an item must not assume one. The expected JSON in
    // a later test leaves the key out for the same reason.
    EXPECT_FALSE(folder.contentId);

    // Three client calls give three entries. The worker.item comparison above and the tree built
    // by the fixture add none.
    const auto requests = worker.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(worker.methods(), (std::vector<std::string>{"content.item", "content.fetch", "content.item"}));
    ASSERT_TRUE(requests[1].as<DaemonRequest::ContentFetch>());
    EXPECT_EQ(requests[1].as<DaemonRequest::ContentFetch>()->version, looked.version);
}

TEST_F(ContentTestWorkerTest, MutationsRoundTripAndChangeTheTree) {
    // create: a file with a logical identifier, a folder with the parent's base version
    const auto created = client.createReceipt(docs, std::nullopt, "c.txt", toBytes("charlie"), std::string("item:c"), false);
    EXPECT_EQ(created.item.identifier, "item:c");
    EXPECT_FALSE(created.parentReceiptVersion);
    EXPECT_EQ(worker.contents("item:c"), "charlie");

    // Taken before the create, since the create gives docs a new version. The end of the test
    // checks that this older value is what was sent.
    const std::string docsVersion = versionOf(docs);
    const auto made = client.createReceipt(docs, docsVersion, "sub", {}, std::nullopt, true);
    EXPECT_TRUE(made.item.isDirectory);
    EXPECT_EQ(made.parentReceiptVersion, made.item.version);
    EXPECT_EQ(versionOf(docs), made.item.version) << "the parent takes the receipt's version";

    // modify at the current version
    const ContentItem modified = client.modify(a, versionOf(a), toBytes("ALPHA"));
    EXPECT_EQ(worker.contents(a), "ALPHA");
    EXPECT_EQ(modified, worker.item(a).value());

    // rename and move
    const ContentItem moved = client.rename(notes, versionOf(notes), made.item.identifier, "notes-moved.txt");
    EXPECT_EQ(moved.parent, made.item.identifier);
    EXPECT_EQ(worker.findPath("docs/sub/notes-moved.txt"), notes);
    EXPECT_FALSE(worker.find(root, "notes.txt"));

    // recursive delete of the folder lists everything under it
    const auto deleted = client.deleteReceipt(docs, versionOf(docs), std::nullopt, true);
    EXPECT_FALSE(deleted.version.empty());
    EXPECT_EQ(deleted.deletedIdentifiers.front(), docs);
    // The six are docs, a, b, item:c, sub and notes. The last counts because it was moved into
    // sub, and that move is also why the whole tree is empty afterwards.
    EXPECT_EQ(deleted.deletedIdentifiers.size(), 6u);
    EXPECT_TRUE(worker.allItems().empty());

    // Only the two creates made through the client are here, in the order they were sent.
    const auto creates = worker.requests("content.create");
    ASSERT_EQ(creates.size(), 2u);
    EXPECT_EQ(creates[0].as<DaemonRequest::ContentCreate>()->logicalID, "item:c");
    EXPECT_EQ(creates[1].as<DaemonRequest::ContentCreate>()->parentBaseVersion, docsVersion);
    EXPECT_TRUE(creates[1].as<DaemonRequest::ContentCreate>()->isDirectory);
    const auto deletes = worker.requests("content.delete");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_TRUE(deletes[0].as<DaemonRequest::ContentDelete>()->recursive);
}

TEST_F(ContentTestWorkerTest, AnAnswerWithAnItemIsTheJsonLibrarysWritingOfIt) {
    // The answers that carry one item are written as text: each must be the
    // line the library writes for the item as the worker holds it.
    using Json = nlohmann::json;
    // Holds characters that JSON must escape (quote, backslash, tab, a control character) beside
    // non-ASCII text that dump() leaves as UTF-8 by default. Handwritten output that treats either
    // group differently fails the comparison.
    const std::string odd = "quote\" back\\ tab\t \x01 \u00e9\u2713.txt";
    // Builds the whole answer line from the item held after the request has run. The library's
    // default object sorts its keys, so the order of the initializers here has no effect on the
    // text. A receipt adds parentReceiptVersion, equal to the new item's own version.
    const auto expected = [&](const std::string& id, bool receipt) {
        const ContentItem item = worker.item(id).value();
        Json result = {{"identifier", item.identifier}, {"parent", item.parent},   {"filename", item.filename},
                       {"size", item.size},             {"version", item.version}, {"isDownloaded", item.isDownloaded},
                       {"isDirectory", item.isDirectory}};
        if (item.contentId) result["contentId"] = *item.contentId;
        if (receipt) result["parentReceiptVersion"] = item.version;
        return Json({{"ok", true}, {"result", result}}).dump();
    };
    // Each request is a callable so that versionOf runs when its case does, after earlier cases
    // have changed the tree. The cases build on one another: the first puts the odd name in docs,
    // and the later move can use the same name because it goes to the root, where it is free.
    const struct {
        const char* what;
        std::function<Json()> request;
        // True only for the create that sends parentBaseVersion, the one case whose answer gains
        // an extra key.
        bool receipt;
    } cases[] = {
        {"a file made", [&] { return Json({{"bytesBase64", "b25l"}, {"container", docs}, {"filename", odd},
                                           {"method", "content.create"}}); }, false},
        {"a file made with its parent's receipt",
         [&] { return Json({{"bytesBase64", ""}, {"container", docs}, {"filename", "r.txt"},
                            {"method", "content.create"}, {"parentBaseVersion", versionOf(docs)}}); }, true},
        {"a folder made", [&] { return Json({{"bytesBase64", ""}, {"container", root}, {"filename", "f"},
                                             {"isDirectory", true}, {"method", "content.create"}}); }, false},
        {"a file written", [&] { return Json({{"baseVersion", versionOf(a)}, {"bytesBase64", "dHdv"}, {"id", a},
                                              {"method", "content.modify"}}); }, false},
        {"a file moved", [&] { return Json({{"baseVersion", versionOf(b)}, {"container", root}, {"filename", odd},
                                            {"id", b}, {"method", "content.rename"}}); }, false},
        {"a file looked at", [&] { return Json({{"id", notes}, {"method", "content.item"}}); }, false},
        {"a folder looked at", [&] { return Json({{"id", docs}, {"method", "content.item"}}); }, false},
    };
    for (const auto& c : cases) {
        const std::string reply = worker.reply(c.request().dump());
        const Json answer = Json::parse(reply);
        ASSERT_TRUE(answer.value("ok", false)) << c.what << ": " << reply;
        // Compares raw text, not parsed values, so key order, spacing and escapes count too. The
        // identifier comes from the answer because a create names its item only there.
        EXPECT_EQ(reply, expected(answer["result"]["identifier"].get<std::string>(), c.receipt)) << c.what;
    }
}

TEST_F(ContentTestWorkerTest, EveryVersionOfAFileStaysFetchable) {
    const ContentItem first = worker.item(a).value();
    // Two changes follow the first version, one to the bytes and one to the name and parent. Both
    // must leave the first version as it was, and the version after the rename must still serve
    // the bytes written before it.
    client.modify(a, first.version, toBytes("second"));
    client.rename(a, versionOf(a), root, "a-moved.txt");

    const ContentBytes old = client.fetch(a, first.version);
    EXPECT_EQ(toString(old.bytes), "alpha");
    EXPECT_EQ(old.item->filename, "a.txt") << "the item as it was at that version";
    EXPECT_EQ(toString(client.fetch(a, versionOf(a)).bytes), "second");

    auto unknown = protocolErrorOf([&] { client.fetch(a, "r999"); });
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->errorCase(), E::Case::daemonError);
    // rfind with position 0 can match only at the start, so comparing its result with 0 tests for
    // a prefix. The text after the prefix is left open.
    EXPECT_EQ(unknown->text().rfind("unknown_version: ", 0), 0u) << unknown->text();
}

// The drive extension takes only item identifiers and 64-digit revisions:
// whatever the worker names and versions itself has those forms, each
// version new.
TEST_F(ContentTestWorkerTest, ItsIdentifiersAndVersionsHaveTheFormsTheDriveExtensionTakes) {
    // The parent base version must stay empty here. If it were given, docs would take the new
    // folder's version, as the mutation test shows, and the count of distinct versions below would
    // come out one short.
    const auto made = client.createReceipt(docs, std::nullopt, "sub", {}, std::nullopt, true);
    const std::vector<std::string> named = {docs, a, b, notes, made.item.identifier};
    std::set<std::string> versions = {versionOf(root)};
    for (const auto& id : named) {
        EXPECT_TRUE(FileProviderStableIdentifier::isItem(id)) << id;
        versions.insert(versionOf(id));
    }
    worker.writeFile(a, "again");
    versions.insert(versionOf(a));
    // Five named items, the root and the second version of a make 5 + 2 = 7. The set drops
    // repeats, so a version used twice would leave fewer than seven.
    EXPECT_EQ(versions.size(), named.size() + 2) << "no version repeats";
    for (const auto& version : versions) EXPECT_TRUE(isLowerHex64(version)) << version;
}

// ---- Conflicts ----

TEST_F(ContentTestWorkerTest, AStaleBaseVersionIsAConflictAndChangesNothing) {
    // Each old version is saved just before the change that outdates it: a is rewritten, then docs
    // is renamed to papers. The identifier docs stays valid throughout, so later cases can still
    // use it.
    const std::string stale = versionOf(a);
    worker.writeFile(a, "changed elsewhere");
    const std::string staleDocs = versionOf(docs);
    worker.moveItem(docs, root, "papers");
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    // The cases fall into two groups. The first six send an outdated or empty base version, so an
    // empty base does not mean that the check is skipped. The others send a current version or
    // none, so the conflict must come from the tree itself: a taken name, a folder moved into
    // itself, or a folder that is not empty.
    const std::vector<Case> cases = {
        {"modify", [&] { client.modify(a, stale, toBytes("mine")); }},
        {"modify with an empty base", [&] { client.modify(a, "", toBytes("mine")); }},
        {"rename", [&] { client.rename(a, stale, root, "mine.txt"); }},
        {"delete", [&] { client.deleteReceipt(a, stale, std::nullopt, false); }},
        {"delete with a stale historical base", [&] { client.deleteReceipt(a, stale, stale, true); }},
        {"create under a stale parent", [&] { client.createReceipt(docs, staleDocs, "x.txt", toBytes("x"), std::nullopt, false); }},
        {"create onto a taken name", [&] { client.createReceipt(docs, std::nullopt, "b.txt", toBytes("x"), std::nullopt, false); }},
        {"rename onto a taken name", [&] { client.rename(a, versionOf(a), docs, "b.txt"); }},
        {"move a folder into itself", [&] { client.rename(docs, versionOf(docs), docs, "loop"); }},
        {"delete a full folder without recursion", [&] { client.deleteReceipt(docs, versionOf(docs), std::nullopt, false); }},
    };
    // Taken after the setup changes, so the comparison at the end covers just the refused calls.
    const auto before = worker.allItems();
    for (const auto& c : cases) {
        auto error = protocolErrorOf(c.call);
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->errorCase(), E::Case::conflict) << c.name << ": " << error->text();
        EXPECT_FALSE(error->text().empty()) << c.name;
    }
    EXPECT_EQ(worker.allItems(), before);
    EXPECT_EQ(worker.contents(a), "changed elsewhere");
}

TEST_F(ContentTestWorkerTest, ADeletePassesOnItsHistoricalBaseVersion) {
    const std::string current = versionOf(docs);
    // The base "r-old" is not the current version, yet the delete goes through because the
    // historical base is. With both outdated, the same call is a conflict in the test above. The
    // folder comes first in the receipt, followed by its contents.
    const auto receipt = client.deleteReceipt(docs, "r-old", current, true);
    EXPECT_EQ(receipt.deletedIdentifiers, (std::vector<std::string>{docs, a, b}));
    EXPECT_EQ(worker.requests("content.delete")[0].as<DaemonRequest::ContentDelete>()->historicalBaseVersion, current);
}

TEST_F(ContentTestWorkerTest, AReusedLogicalIdentifierIsAnIdentityReuseConflict) {
    client.createReceipt(root, std::nullopt, "one.txt", toBytes("1"), std::string("item:one"), false);
    client.deleteReceipt("item:one", versionOf("item:one"), std::nullopt, false);
    // The second create uses a different filename and the first item is already gone, so a name
    // clash cannot be the cause. A logical identifier stays used up after its item is deleted.
    auto error = protocolErrorOf(
        [&] { client.createReceipt(root, std::nullopt, "again.txt", toBytes("2"), std::string("item:one"), false); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), E::Case::conflict);
    EXPECT_EQ(error->text().rfind("identity_reuse:", 0), 0u) << error->text();
}

// ---- Listings ----

TEST_F(ContentTestWorkerTest, PagesChainToTheLast) {
    for (int i = 0; i < 5; ++i) worker.addFile(docs, "f" + std::to_string(i) + ".txt", "x");
    worker.setPageSize(3);
    struct Case {
        std::string container;
        std::size_t pages;
        std::size_t items;
    };
    // With three items to a page, docs has 2 + 5 = 7 files on pages of 3, 3 and 1. The working set
    // has 9 items, the four from the fixture and five new ones, and ends on a full third page with
    // no empty page after it. The root counts only its direct children, docs and notes. The empty
    // trash still takes one page.
    const std::vector<Case> cases = {{docs, 3, 7}, {workingSet, 3, 9}, {root, 1, 2},
                                     {std::string(ContentItem::trashContainerIdentifier), 1, 0}};
    for (const auto& c : cases) {
        std::vector<ContentItem> all;
        std::optional<std::string> page;
        std::optional<std::string> generation;
        std::size_t pages = 0;
        do {
            const ContentPage listed = client.enumerate(c.container, page);
            ++pages;
            EXPECT_LE(listed.items.size(), 3u);
            EXPECT_EQ(listed.syncAnchor, worker.anchor());
            if (generation) {
                EXPECT_EQ(listed.generation, generation) << "one generation for the whole listing";
            }
            generation = listed.generation;
            all.insert(all.end(), listed.items.begin(), listed.items.end());
            // An absent nextPage ends the listing. The limit of ten pages keeps a chain that never
            // ends from hanging the test, and the page count check then fails.
            page = listed.nextPage;
        } while (page && pages < 10);
        EXPECT_EQ(pages, c.pages) << c.container;
        EXPECT_EQ(all.size(), c.items) << c.container;
        if (c.container == docs) {
            // The vectors are compared whole, so the pages must join in the same order as
            // children() with no gaps or repeats.
            EXPECT_EQ(all, worker.children(docs));
        }
    }
    // The docs case ran first, so entries 0 and 1 are its first two pages: the first request
    // carries no page, the second carries the one it was handed.
    const auto enumerates = worker.requests("content.enumerate");
    EXPECT_FALSE(enumerates[0].as<DaemonRequest::ContentEnumerate>()->page);
    EXPECT_TRUE(enumerates[1].as<DaemonRequest::ContentEnumerate>()->page);
}

TEST_F(ContentTestWorkerTest, AListingThatChangedSinceItsFirstPageFails) {
    // One item per page makes docs, which holds two files, need a second page. The file added in
    // between then makes that page token outdated.
    worker.setPageSize(1);
    const ContentPage first = client.enumerate(docs, std::nullopt);
    ASSERT_TRUE(first.nextPage);
    worker.addFile(docs, "late.txt", "late");
    auto error = protocolErrorOf([&] { client.enumerate(docs, first.nextPage); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), E::Case::daemonError);
    EXPECT_EQ(error->text().rfind("content_generation_changed:", 0), 0u) << error->text();

    auto missing = protocolErrorOf([&] { client.enumerate("nothing-here", std::nullopt); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->text(), "unknown_item: nothing-here");
}

// ---- Changes ----

TEST_F(ContentTestWorkerTest, ChangesSinceReportUpdatesDeletesAndResets) {
    // An empty anchor returns the current one with no changes and no reset, which gives a caller
    // its starting point.
    const ContentChanges current = client.changesSince("");
    EXPECT_EQ(current.newEpoch, worker.anchor());
    EXPECT_TRUE(current.updated.empty());
    EXPECT_TRUE(current.deleted.empty());
    EXPECT_FALSE(current.reset);

    const std::string from = current.newEpoch;
    client.modify(a, versionOf(a), toBytes("new"));
    const std::string added = worker.addFile(root, "added.txt", "+");
    worker.removeItem(b);
    // Made and removed after the starting anchor, so a caller at that anchor never saw it. It is
    // still reported as deleted, and not as updated.
    const std::string transient = worker.addFile(root, "gone.txt", "-");
    worker.removeItem(transient);

    const ContentChanges changes = client.changesSince(from);
    EXPECT_FALSE(changes.reset);
    EXPECT_EQ(changes.newEpoch, worker.anchor());
    EXPECT_NE(changes.newEpoch, from);
    // Changes made through the client and directly on the worker both appear. The folder docs is
    // not listed, although a file in it was rewritten and another removed.
    EXPECT_EQ(changes.updated, (std::vector<ContentItem>{worker.item(a).value(), worker.item(added).value()}));
    EXPECT_EQ(changes.deleted, (std::vector<std::string>{b, transient}));

    const ContentChanges none = client.changesSince(changes.newEpoch);
    EXPECT_TRUE(none.updated.empty());
    EXPECT_TRUE(none.deleted.empty());
    EXPECT_FALSE(none.reset);

    worker.expireAnchors();
    // The first anchor was valid until expireAnchors; the other two were never handed out in this
    // test. All get the same treatment: a reset with the current anchor and no updates, not an
    // error.
    for (const std::string& anchor : {changes.newEpoch, std::string("r3"), std::string("epoch9:1")}) {
        const ContentChanges reset = client.changesSince(anchor);
        EXPECT_TRUE(reset.reset) << anchor;
        EXPECT_EQ(reset.newEpoch, worker.anchor()) << anchor;
        EXPECT_TRUE(reset.updated.empty()) << anchor;
    }
    EXPECT_EQ(worker.requests("content.changesSince").back().as<DaemonRequest::ContentChangesSince>()->since,
              "epoch9:1");
}

// ---- Told failures ----

TEST_F(ContentTestWorkerTest, AMethodFailsWithTheTextItWasGiven) {
    // The first two fields are what the worker is told to fail with, the last two what the client
    // must throw. A text starting with "conflict: " becomes a conflict with that prefix removed,
    // so "conflict: told so" arrives as "told so". Other texts arrive whole as a daemonError.
    struct Case {
        std::string method;
        std::string text;
        std::function<void()> call;
        E::Case expected;
        std::string expectedText;
    };
    const std::vector<Case> cases = {
        {"content.item", "unknown_item", [&] { client.item(a); }, E::Case::daemonError, "unknown_item"},
        {"content.modify", "retryable: x", [&] { client.modify(a, versionOf(a), toBytes("m")); },
         E::Case::daemonError, "retryable: x"},
        {"content.enumerate", "content_generation_changed: y", [&] { client.enumerate(root, std::nullopt); },
         E::Case::daemonError, "content_generation_changed: y"},
        {"content.changesSince", "unknown_method", [&] { client.changesSince(""); }, E::Case::daemonError,
         "unknown_method"},
        {"content.rename", "conflict: told so", [&] { client.rename(a, versionOf(a), root, "z"); }, E::Case::conflict,
         "told so"},
    };
    for (const auto& c : cases) {
        worker.failMethod(c.method, c.text, 1);
        auto error = protocolErrorOf(c.call);
        ASSERT_TRUE(error) << c.method;
        EXPECT_EQ(error->errorCase(), c.expected) << c.method;
        EXPECT_EQ(error->text(), c.expectedText) << c.method;
        // Runs the same call again. It can succeed because the refused call changed nothing and
        // the callable reads the version afresh.
        EXPECT_NO_THROW(c.call()) << c.method << ": a failure told once fails once";
    }

    // Without a count the failure lasts until clearFailures, so two calls in a row fail.
    worker.failMethod("content.item", "unknown_item: always");
    EXPECT_TRUE(protocolErrorOf([&] { client.item(a); }));
    EXPECT_TRUE(protocolErrorOf([&] { client.item(a); }));
    worker.clearFailures();
    EXPECT_NO_THROW(client.item(a));
    // Two from the table's content.item case, two while the failure stood and one after it was
    // cleared make five.
    EXPECT_EQ(worker.requests("content.item").size(), 5u) << "failed requests are recorded too";
}

TEST_F(ContentTestWorkerTest, UnknownItemsAndMethodsAreRefusedByName) {
    auto unknown = protocolErrorOf([&] { client.item("nope"); });
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->text(), "unknown_item: nope");
    EXPECT_EQ(worker.reply(R"({"method":"sync.status"})"), R"({"error":"unknown_method: sync.status","ok":false})");
    EXPECT_EQ(worker.reply(R"({"method":"content.teleport","id":"x"})"),
              R"({"error":"unknown_method: content.teleport","ok":false})");
    EXPECT_NE(worker.reply("not json").find(R"("ok":false)"), std::string::npos);
    // A line that is not JSON still gets a log entry, with an empty method name.
    EXPECT_EQ(worker.requests().back().method, "");
    // A listing's container is judged before its page.
    EXPECT_EQ(worker.reply(R"({"container":"nope","method":"content.enumerate","page":"bad"})"),
              R"({"error":"unknown_item: nope","ok":false})");
    EXPECT_EQ(worker.reply(R"({"container":"nope","method":"content.enumerate","page":"1/3"})"),
              R"({"error":"unknown_item: nope","ok":false})");
}

// A line that is not strict JSON is still named by its method where a
// lenient reading finds one, and refused as malformed; one that is strict
// JSON is read once for both. Each is answered alike whichever way it is read.
TEST_F(ContentTestWorkerTest, MalformedLinesAreAnsweredAsNamedOrAsNotRequests) {
    const std::string malformed = R"({"error":"bad_request: malformedReply: request line is not a JSON object","ok":false})";
    const std::string unnamed = R"({"error":"bad_request: not a JSON object with a method","ok":false})";
    // Holds the two members without braces, so that each case can add keys, junk or a prefix
    // around them.
    const std::string item = R"("method":"content.item","id":")" + a + "\"";
    const struct {
        const char* what;
        std::string line;
        std::string method;  // as logged
        std::string reply;   // empty: answered with the item
    } cases[] = {
        {"strict", "{" + item + "}", "content.item", ""},
        {"a repeated key", "{" + item + R"(,"id":"other"})", "content.item", malformed},
        {"a repeated method", R"({"method":"content.teleport",)" + item + "}", "content.item", malformed},
        {"a byte order mark", "\xEF\xBB\xBF{" + item + "}", "content.item", malformed},
        {"a NUL after the object", "{" + item + "}" + std::string(1, '\0') + "junk", "content.item", malformed},
        {"text after the object", "{" + item + "} junk", "", unnamed},
        {"a second object", "{" + item + "}{}", "", unnamed},
        {"a number too large for a double", "{" + item + R"(,"n":1e999})", "", unnamed},
        {"an integer past 64 bits", "{" + item + R"(,"n":18446744073709551616})", "content.item",
         R"({"error":"bad_request: malformedReply: request has an unknown key: n","ok":false})"},
        {"an array", R"(["content.item"])", "", unnamed},
        {"a method that is not a text", R"({"method":5,"id":"x"})", "", unnamed},
        {"not UTF-8", "{" + item + ",\"n\":\"\xff\"}", "", unnamed},
    };
    for (const auto& c : cases) {
        const std::string reply = worker.reply(c.line);
        // Read after reply(), so the last log entry belongs to this line. Refused lines are logged
        // too.
        EXPECT_EQ(worker.requests().back().method, c.method) << c.what;
        if (c.reply.empty()) {
            EXPECT_NE(reply.find(R"("ok":true)"), std::string::npos) << c.what << ": " << reply;
        } else {
            EXPECT_EQ(reply, c.reply) << c.what;
        }
    }
}

}  // namespace
}  // namespace orvel::sync_model::content_test_worker_tests
