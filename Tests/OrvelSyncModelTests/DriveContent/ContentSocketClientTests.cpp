/*
 * Runs ContentSocketClient against a worker on a local socket and compares the request lines it
 * sends, and the values or errors it makes of the replies, with exact expectations. A typical test
 * sets the reply for a method, makes the call, then looks at the result and at what the worker
 * received. Fetched bytes pass through three steps that are tested together and apart: decoding
 * the line, binding the item to the requested identifier and version, and proving the digest. The
 * later tests run these steps without a socket and end with the defaults that ContentClient gives
 * to implementations that override little.
 */
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/DriveContent/ContentDigests.hpp"
#include "OrvelSyncModel/DriveContent/ContentSocketClient.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonLineDecoder/DaemonLineDecoder.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonReplyLimits.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonRequest.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonSocketClient.hpp"
#include "OrvelSyncModelTests/Support/TempDirectory.hpp"
#include "TestSupport/TestWorker.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "OrvelSyncModelTests/ThrownError.hpp"

namespace orvel::sync_model::content_socket_client_tests {
namespace {

using E = DaemonProtocolError;
using Bytes = ContentClient::Bytes;
using platform::crypto::bytesOf;
using platform::crypto::toBytes;
using testing::TempDirectory;
using testing::TestWorker;

// The result is spliced in as raw JSON, so a string result has to bring its own quotes, as in
// ok(R"("x")").
std::string ok(const std::string& result) { return R"({"ok":true,"result":)" + result + "}"; }
// The text is put between quotes without escaping. A caller that wants a control character has to
// pass its JSON escape, as the conflict case with a backslash and a t does below.
std::string failure(const std::string& error) { return R"({"ok":false,"error":")" + error + "\"}"; }
std::string digestOf(std::string_view text) { return Sha256::hex(bytesOf(text)); }
std::string base64(std::string_view text) { return platform::encoding::base64Encode(bytesOf(text)); }

// The JSON leaves out isDownloaded and isDirectory, which is why the value below ends in false,
// false. The two constants have to be changed together, since many tests compare one with the
// decoded form of the other.
const std::string fileItem =
    R"({"identifier":"f1","parent":"root","filename":"a.txt","contentId":"c1","size":2,"version":"v2"})";
const ContentItem fileItemValue{"f1", "root", "a.txt", std::string("c1"), 2, "v2", false, false};

// The ContentClientError that `body` throws, or none.
std::optional<ContentClientError> contentErrorOf(const std::function<void()>& body) {
    return testing::thrownError<ContentClientError>(body);
}

// Gives each test its own directory, worker and client. The members depend on each other in
// declaration order: the worker's socket lies in temp, and the client takes its path from the
// worker. Destruction runs the other way round, so the directory outlives the worker that uses it.
class ContentSocketClientTest : public ::testing::Test {
protected:
    // The client already exists when the worker starts, so building a client must not need a
    // listening socket; the connection belongs to the call.
    ContentSocketClientTest() { worker.start(); }

    TempDirectory temp;
    TestWorker worker{temp / "w.sock"};
    ContentSocketClient client{worker.socketPath().string(), 10};
};

// ---- Requests ----

TEST_F(ContentSocketClientTest, EveryOperationSendsItsExactLine) {
    // Each operation gets a reply that decodes, because a refused reply would throw and hide the
    // request line under test. The fetch reply needs the most: its contentId has to be the digest
    // of "hi", whose base64 is aGk=, and its item has to carry f1 and v1 as requested.
    worker.setReply("content.enumerate", ok(R"({"items":[]})"));
    worker.setReply("content.changesSince", ok(R"({"newEpoch":"e1","updated":[],"deleted":[]})"));
    worker.setReply("content.item", ok(fileItem));
    worker.setReply("content.fetch", ok(R"({"contentId":")" + digestOf("hi") + R"(","bytesBase64":"aGk=","item":{"identifier":"f1","parent":"root","filename":"a.txt","contentId":")" +
                                        digestOf("hi") + R"(","version":"v1"}})"));
    worker.setReply("content.create", ok(fileItem));
    worker.setReply("content.modify", ok(fileItem));
    worker.setReply("content.rename", ok(fileItem));
    worker.setReply("content.delete", ok(R"({"deleted":true,"version":"v9","deletedIds":["f1"]})"));

    const Bytes hi = toBytes("hi");
    struct Case {
        const char* operation;
        std::function<void(ContentClient&)> call;
        std::string line;
    };
    // The expected lines fix the encoding byte for byte. Keys stand in alphabetical order, a slash
    // is written with a backslash before it, and an optional key is left out when its value is
    // nullopt or false. An empty text is still sent, as "since" and "baseVersion" show. Two
    // overloads that mean the same request, such as deleteItem and a non-recursive deleteReceipt,
    // have to yield the same line.
    const std::vector<Case> cases = {
        {"1 root, first page", [](ContentClient& c) { c.enumerate(std::string(ContentItem::rootContainerIdentifier), std::nullopt); },
         R"({"container":"NSFileProviderRootContainerItemIdentifier","method":"content.enumerate"})"},
        {"1 with a page", [](ContentClient& c) { c.enumerate("d1", std::string("p2")); },
         R"({"container":"d1","method":"content.enumerate","page":"p2"})"},
        {"2 empty anchor", [](ContentClient& c) { c.changesSince(""); }, R"({"method":"content.changesSince","since":""})"},
        {"3", [](ContentClient& c) { c.item("f1"); }, R"({"id":"f1","method":"content.item"})"},
        {"5", [](ContentClient& c) { c.fetch("f1", "v1"); }, R"({"id":"f1","method":"content.fetch","version":"v1"})"},
        {"6 no optional keys", [&](ContentClient& c) { c.create("root", "a.txt", hi); },
         R"({"bytesBase64":"aGk=","container":"root","filename":"a.txt","method":"content.create"})"},
        {"7 identifier and directory", [](ContentClient& c) { c.create("root", "D", {}, std::string("L1"), true); },
         R"({"bytesBase64":"","container":"root","filename":"D","isDirectory":true,"logicalId":"L1","method":"content.create"})"},
        {"7 neither", [&](ContentClient& c) { c.create("root", "a.txt", hi, std::nullopt, false); },
         R"({"bytesBase64":"aGk=","container":"root","filename":"a.txt","method":"content.create"})"},
        {"8 every key", [&](ContentClient& c) { c.createReceipt("root", std::string("pv"), "a.txt", hi, std::string("L1"), true); },
         R"({"bytesBase64":"aGk=","container":"root","filename":"a.txt","isDirectory":true,"logicalId":"L1","method":"content.create","parentBaseVersion":"pv"})"},
        {"8 none", [&](ContentClient& c) { c.createReceipt("root", std::nullopt, "a.txt", hi, std::nullopt, false); },
         R"({"bytesBase64":"aGk=","container":"root","filename":"a.txt","method":"content.create"})"},
        {"9 empty base version kept", [&](ContentClient& c) { c.modify("f1", "", hi); },
         R"({"baseVersion":"","bytesBase64":"aGk=","id":"f1","method":"content.modify"})"},
        {"10 slash escaped", [](ContentClient& c) { c.rename("f1", "v1", "d/x", "b.txt"); },
         R"({"baseVersion":"v1","container":"d\/x","filename":"b.txt","id":"f1","method":"content.rename"})"},
        {"11 neither optional key", [](ContentClient& c) { c.deleteItem("f1", ""); },
         R"({"baseVersion":"","id":"f1","method":"content.delete"})"},
        {"12 recursive", [](ContentClient& c) { c.deleteReceipt("f1", "v1", true); },
         R"({"baseVersion":"v1","id":"f1","method":"content.delete","recursive":true})"},
        {"12 not recursive", [](ContentClient& c) { c.deleteReceipt("f1", "v1", false); },
         R"({"baseVersion":"v1","id":"f1","method":"content.delete"})"},
        {"13 historical", [](ContentClient& c) { c.deleteReceipt("f1", "v1", std::string("h0"), false); },
         R"({"baseVersion":"v1","historicalBaseVersion":"h0","id":"f1","method":"content.delete"})"},
        {"13 both", [](ContentClient& c) { c.deleteReceipt("f1", "v1", std::string("h0"), true); },
         R"({"baseVersion":"v1","historicalBaseVersion":"h0","id":"f1","method":"content.delete","recursive":true})"},
        {"13 neither", [](ContentClient& c) { c.deleteReceipt("f1", "v1", std::nullopt, false); },
         R"({"baseVersion":"v1","id":"f1","method":"content.delete"})"},
    };
    for (const auto& c : cases) {
        // The worker keeps the lines of earlier cases, so the count taken before the call shows
        // that this call sent exactly one line, with no retry or extra request.
        const std::size_t before = worker.receivedLines().size();
        ASSERT_NO_THROW(c.call(client)) << c.operation;
        const auto lines = worker.receivedLines();
        ASSERT_EQ(lines.size(), before + 1) << c.operation;
        EXPECT_EQ(lines.back(), c.line) << c.operation;
    }
}

// A file larger than what the line is written in at a time, whose base64
// is full of "/", arrives as the one line that carries all of its base64.
TEST_F(ContentSocketClientTest, ALargeFileArrivesAsTheLineThatCarriesItsBase64) {
    worker.setReply("content.create", ok(fileItem));
    worker.setReply("content.modify", ok(fileItem));
    // The size is 196,610 bytes. 196,608 of them divide by three and the last two force a padded
    // final group, so the end of the base64 is tested as well as its length. Three bytes of 0xff
    // encode to four slashes, each of which takes two characters on the line.
    Bytes file(4 * 48 * 1024 + 2, 0xff);
    // Breaks the uniform run at every 1001st byte with the low byte of its index, for example 1001
    // mod 256 = 233. Without these marks, pieces sent in the wrong order could go unnoticed.
    for (std::size_t i = 0; i < file.size(); i += 1001) file[i] = static_cast<std::uint8_t>(i);
    const std::string base64 = platform::encoding::base64Encode(file);

    // The slashes in the identifiers and versions need escaping as well, so the short fields
    // around the large one are covered by the same comparison.
    EXPECT_EQ(client.createReceipt("d/1", std::string("p1"), "big.bin", file, std::string("L/1"), false).item,
              fileItemValue);
    EXPECT_EQ(client.modify("f/1", "v/1", file), fileItemValue);

    const auto lines = worker.receivedLines();
    ASSERT_EQ(lines.size(), 2u);
    // The reference is a request that holds the complete base64 and encodes itself in one go. The
    // client's line has to equal it, however the client writes its line.
    const DaemonRequest create = DaemonRequest::ContentCreate{"d/1", std::string("p1"), "big.bin", base64,
                                                              std::string("L/1"), false};
    const DaemonRequest modify = DaemonRequest::ContentModify{"f/1", "v/1", base64};
    // Comparing inside EXPECT_TRUE keeps a failure message short; EXPECT_EQ would print both
    // lines, each several hundred thousand characters long.
    EXPECT_TRUE(lines[0] == create.encodedLine()) << "the create's line differs";
    EXPECT_TRUE(lines[1] == modify.encodedLine()) << "the modify's line differs";
    // Reading the line back proves that the escaped slashes restore the original base64, which
    // equal text alone would not show.
    EXPECT_EQ(DaemonRequest::parseLine(lines[1]), modify);
}

// Each reply set here replaces the one before it for the same method, so the calls have to stay
// directly behind the reply they are meant to read.
TEST_F(ContentSocketClientTest, ReturnsWhatEachReplyDecodesTo) {
    worker.setReply("content.enumerate",
                    ok(R"({"items":[)" + fileItem + R"(],"nextPage":"p2","generation":"g1","syncAnchor":"s1"})"));
    EXPECT_EQ(client.enumerate("root", std::nullopt),
              (ContentPage{{fileItemValue}, std::string("p2"), std::string("g1"), std::string("s1")}));
    // A nextPage of the wrong type reads as no further page and the listing still succeeds.
    // generation and syncAnchor are stricter: the table of refusals below expects an error when
    // one of them is present but not a nonempty string.
    worker.setReply("content.enumerate", ok(R"({"items":[],"nextPage":7})"));
    EXPECT_EQ(client.enumerate("root", std::nullopt), ContentPage{});

    worker.setReply("content.changesSince", ok(R"({"newEpoch":"e2","updated":[)" + fileItem +
                                                   R"(],"deleted":["x"],"reset":true})"));
    EXPECT_EQ(client.changesSince("e1"), (ContentChanges{{fileItemValue}, {"x"}, "e2", true}));

    // The item's identifier is not compared with the one asked for.
    worker.setReply("content.item", ok(fileItem));
    EXPECT_EQ(client.item("other"), fileItemValue);

    // parentReceiptVersion repeats the item's version, v2. Equality is required: a reply that
    // carries any other value here is refused, while a reply without the key decodes to a receipt
    // without a parent version.
    worker.setReply("content.create",
                    ok(R"({"identifier":"f1","parent":"root","filename":"a.txt","contentId":"c1","size":2,"version":"v2","parentReceiptVersion":"v2"})"));
    EXPECT_EQ(client.createReceipt("root", std::nullopt, "a.txt", {}, std::nullopt, false),
              (ContentCreateReceipt{fileItemValue, std::string("v2")}));
    // Plain creation reads the same reply and hands back just the item; the parent version is
    // dropped.
    EXPECT_EQ(client.create("root", "a.txt", {}), fileItemValue);
    EXPECT_EQ(client.create("root", "a.txt", {}, std::nullopt, false), fileItemValue);

    worker.setReply("content.modify", ok(fileItem));
    EXPECT_EQ(client.modify("f1", "v1", {}), fileItemValue);
    worker.setReply("content.rename", ok(fileItem));
    EXPECT_EQ(client.rename("f1", "v1", "root", "a.txt"), fileItemValue);

    // Without "deletedIds" a plain deletion lists the requested identifier.
    worker.setReply("content.delete", ok(R"({"deleted":true,"version":"v9"})"));
    EXPECT_EQ(client.deleteItem("f1", "v1"), "v9");
    EXPECT_EQ(client.deleteReceipt("f1", "v1", false), (ContentDeleteReceipt{"v9", {"f1"}}));
    EXPECT_EQ(client.deleteReceipt("f1", "v1", std::string("h"), false), (ContentDeleteReceipt{"v9", {"f1"}}));
    // With deletedIds present, the receipt takes its identifiers from the reply instead of from
    // the request. A recursive deletion depends on that list and requires f1 to be in it.
    worker.setReply("content.delete", ok(R"({"deleted":true,"version":"v9","deletedIds":["c","f1"]})"));
    EXPECT_EQ(client.deleteReceipt("f1", "v1", true), (ContentDeleteReceipt{"v9", {"c", "f1"}}));
}

// Two client classes can list content, and they have to agree in both directions: the same line on
// the wire and the same page from the same reply. A change to the encoding or decoding of one has
// to reach the other.
TEST_F(ContentSocketClientTest, TheDaemonClientListsContentExactlyTheSameWay) {
    const std::string reply = ok(R"({"items":[)" + fileItem + R"(],"nextPage":"p2","generation":"g1"})");
    worker.setReply("content.enumerate", reply);
    DaemonSocketClient daemon(worker.socketPath().string(), 10);
    const auto fromContent = client.enumerate("d/1", std::string("p1"));
    const auto fromDaemon = daemon.enumerateContent("d/1", std::string("p1"));
    // Comparing the two results with each other, and not with a literal, keeps this test about
    // agreement; what the page should contain is checked above.
    EXPECT_EQ(fromContent, fromDaemon);
    const auto lines = worker.receivedLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], lines[1]);
}

// ---- Refusals ----

TEST_F(ContentSocketClientTest, RefusesEveryMalformedReplyWithItsMessage) {
    using Call = std::function<void(ContentClient&)>;
    // One call per operation, with arguments that are valid in themselves, so that an error can
    // come from nothing but the reply. The creation goes through createReceipt because its result
    // includes the parent version that several rows get wrong.
    const Call enumerate = [](ContentClient& c) { c.enumerate("root", std::nullopt); };
    const Call changes = [](ContentClient& c) { c.changesSince("e1"); };
    const Call item = [](ContentClient& c) { c.item("f1"); };
    const Call fetch = [](ContentClient& c) { c.fetch("f1", "v1"); };
    const Call create = [](ContentClient& c) { c.createReceipt("root", std::nullopt, "a", {}, std::nullopt, false); };
    const Call modify = [](ContentClient& c) { c.modify("f1", "v1", {}); };
    const Call rename = [](ContentClient& c) { c.rename("f1", "v1", "root", "b"); };
    // The two deletions differ in the recursive flag alone. The reply
    // {"deleted":true,"version":"v9"} is enough for the first, which then lists the requested
    // identifier, but is refused for the second.
    const Call remove = [](ContentClient& c) { c.deleteReceipt("f1", "v1", false); };
    const Call removeAll = [](ContentClient& c) { c.deleteReceipt("f1", "v1", true); };
    // A complete file item apart from its version. content.item would take it with an empty
    // version, but creation, modification and renaming refuse it, since their caller needs the new
    // version for the next change.
    const std::string noVersion = R"({"identifier":"f1","parent":"root","filename":"a.txt","contentId":"c1"})";

    // The method names the reply to set and has to be the one that call sends; otherwise the row
    // would read a reply left by another row.
    struct Case {
        std::string method;
        Call call;
        std::string reply;
        DaemonProtocolError error;
    };
    // The checks run from the outside in: the envelope, then the shape of the result, then its
    // fields. Some messages quote the whole line, others name a field, and a field of the wrong
    // type is often reported as missing. For the mutations, "conflict:" at the start becomes a
    // conflict whose reason is trimmed, so "conflict:  reason " gives "reason"; the same text from
    // content.item stays a daemonError with its spaces. The prefix is matched by case, so
    // "Conflict: x" is not mapped.
    const std::vector<Case> cases = {
        // Envelope.
        {"content.item", item, "not json", E::malformedReply("not json")},
        {"content.item", item, R"([1])", E::malformedReply("[1]")},
        {"content.item", item, R"({"result":{}})", E::malformedReply(R"(missing 'ok': {"result":{}})")},
        {"content.item", item, R"({"ok":"yes","result":{}})", E::malformedReply(R"(missing 'ok': {"ok":"yes","result":{}})")},
        {"content.item", item, R"({"ok":true})", E::malformedReply(R"(ok reply missing 'result': {"ok":true})")},
        {"content.item", item, failure("repo_not_empty"), E::repoNotEmpty()},
        {"content.item", item, failure("scope_locked"), E::scopeLocked()},
        {"content.item", item, R"({"ok":false})", E::daemonError("unknown daemon error")},
        {"content.item", item, R"({"ok":false,"error":5})", E::daemonError("unknown daemon error")},
        {"content.item", item, failure("not_found: f1"), E::daemonError("not_found: f1")},
        // Item objects.
        {"content.item", item, ok("[]"), E::malformedReply("content item is not an object")},
        {"content.item", item, ok(R"({"parent":"p","filename":"f","contentId":"c"})"), E::missingField("identifier")},
        {"content.item", item, ok(R"({"identifier":"i","filename":"f","contentId":"c"})"), E::missingField("parent")},
        {"content.item", item, ok(R"({"identifier":"i","parent":"p","contentId":"c"})"), E::missingField("filename")},
        {"content.item", item, ok(R"({"identifier":"i","parent":"p","filename":"f","contentId":7})"), E::missingField("contentId")},
        // content.enumerate
        {"content.enumerate", enumerate, ok("[]"), E::malformedReply("content.enumerate result is not an object: " + ok("[]"))},
        {"content.enumerate", enumerate, ok("{}"), E::missingField("items")},
        {"content.enumerate", enumerate, ok(R"({"items":{}})"), E::missingField("items")},
        {"content.enumerate", enumerate, ok(R"({"items":[],"generation":""})"),
         E::malformedReply("content.enumerate generation is not a nonempty string")},
        {"content.enumerate", enumerate, ok(R"({"items":[],"syncAnchor":5})"),
         E::malformedReply("content.enumerate syncAnchor is not a nonempty string")},
        {"content.enumerate", enumerate, ok(R"({"items":[3]})"), E::malformedReply("content item is not an object")},
        // content.changesSince
        {"content.changesSince", changes, ok("7"), E::malformedReply("content.changesSince result is not an object: " + ok("7"))},
        {"content.changesSince", changes, ok(R"({"updated":[],"deleted":[]})"), E::missingField("newEpoch")},
        {"content.changesSince", changes, ok(R"({"newEpoch":"e","updated":{},"deleted":[]})"), E::missingField("updated")},
        {"content.changesSince", changes, ok(R"({"newEpoch":"e","updated":[],"deleted":[1]})"), E::missingField("deleted")},
        {"content.changesSince", changes, ok(R"({"newEpoch":"e","updated":[]})"), E::missingField("deleted")},
        // content.fetch
        {"content.fetch", fetch, ok(R"("x")"), E::malformedReply("content.fetch result is not an object: " + ok(R"("x")"))},
        {"content.fetch", fetch, ok(R"({"bytesBase64":""})"), E::missingField("contentId")},
        {"content.fetch", fetch, ok(R"({"contentId":"c"})"), E::missingField("bytesBase64")},
        {"content.fetch", fetch, ok(R"({"contentId":"c","bytesBase64":5})"), E::missingField("bytesBase64")},
        {"content.fetch", fetch, ok(R"({"contentId":"c","bytesBase64":"aGk"})"),
         E::malformedReply("content.fetch bytesBase64 is not valid base64")},
        {"content.fetch", fetch, ok(R"({"contentId":"c","bytesBase64":"aG k="})"),
         E::malformedReply("content.fetch bytesBase64 is not valid base64")},
        {"content.fetch", fetch, ok(R"({"contentId":"c","bytesBase64":"","item":"f1"})"),
         E::malformedReply("content item is not an object")},
        // content.create, content.modify, content.rename
        {"content.create", create, ok(noVersion), E::missingField("version")},
        {"content.modify", modify, ok(noVersion), E::missingField("version")},
        {"content.rename", rename, ok(noVersion), E::missingField("version")},
        {"content.create", create, ok("[]"), E::malformedReply("content.create result is not an object: " + ok("[]"))},
        {"content.modify", modify, ok("[]"), E::malformedReply("content item is not an object")},
        {"content.create", create,
         ok(R"({"identifier":"f1","parent":"root","filename":"a","contentId":"c","version":"v2","parentReceiptVersion":"v1"})"),
         E::malformedReply("content.create parent receipt does not match item version")},
        {"content.create", create,
         ok(R"({"identifier":"f1","parent":"root","filename":"a","contentId":"c","version":"v2","parentReceiptVersion":""})"),
         E::malformedReply("content.create parent receipt does not match item version")},
        {"content.create", create,
         ok(R"({"identifier":"f1","parent":"root","filename":"a","contentId":"c","version":"v2","parentReceiptVersion":2})"),
         E::malformedReply("content.create parent receipt does not match item version")},
        // content.delete
        {"content.delete", remove, ok("[]"), E::malformedReply("content.delete result is not an object: " + ok("[]"))},
        {"content.delete", remove, ok(R"({"version":"v9"})"),
         E::malformedReply("content.delete result missing deleted:true: " + ok(R"({"version":"v9"})"))},
        {"content.delete", remove, ok(R"({"deleted":"true","version":"v9"})"),
         E::malformedReply("content.delete result missing deleted:true: " + ok(R"({"deleted":"true","version":"v9"})"))},
        {"content.delete", remove, ok(R"({"deleted":true})"), E::missingField("version")},
        {"content.delete", remove, ok(R"({"deleted":true,"version":""})"), E::missingField("version")},
        {"content.delete", remove, ok(R"({"deleted":true,"version":"v9","deletedIds":[1]})"),
         E::malformedReply("content.delete result has invalid deletedIds: " +
                           ok(R"({"deleted":true,"version":"v9","deletedIds":[1]})"))},
        {"content.delete", removeAll, ok(R"({"deleted":true,"version":"v9"})"),
         E::malformedReply("recursive content.delete result must include the requested identifier in deletedIds: " +
                           ok(R"({"deleted":true,"version":"v9"})"))},
        {"content.delete", removeAll, ok(R"({"deleted":true,"version":"v9","deletedIds":["c"]})"),
         E::malformedReply("recursive content.delete result must include the requested identifier in deletedIds: " +
                           ok(R"({"deleted":true,"version":"v9","deletedIds":["c"]})"))},
        // Conflicts: only the four mutations map them.
        {"content.rename", rename, failure("conflict:  reason "), E::conflict("reason")},
        {"content.create", create, failure("conflict:\\tstale parent"), E::conflict("stale parent")},
        {"content.modify", modify, failure("conflict:stale"), E::conflict("stale")},
        {"content.delete", remove, failure("conflict: gone "), E::conflict("gone")},
        {"content.item", item, failure("conflict:  reason "), E::daemonError("conflict:  reason ")},
        {"content.enumerate", enumerate, failure("conflict: x"), E::daemonError("conflict: x")},
        {"content.fetch", fetch, failure("conflict: x"), E::daemonError("conflict: x")},
        {"content.rename", rename, failure("Conflict: x"), E::daemonError("Conflict: x")},
    };
    for (const auto& c : cases) {
        // One client and one worker serve the whole table, so a refused reply must not spoil the
        // call that follows it.
        worker.setReply(c.method, c.reply);
        EXPECT_PROTOCOL_ERROR(c.call(client), c.error) << c.method << " " << c.reply;
    }
}

TEST_F(ContentSocketClientTest, AWorkerThatCannotBeReachedIsUnreachable) {
    // The client was built while the path was set up and is not told of the stop; it finds out
    // when it tries to connect.
    worker.stop();
    // The flag starts as false, so a call that returns normally fails the test too. An unreachable
    // worker is a DaemonError, a different type from the DaemonProtocolError used for bad replies,
    // and callers have to catch both.
    bool unreachable = false;
    try {
        client.item("f1");
    } catch (const DaemonError& e) {
        unreachable = e == DaemonError::daemonUnreachable();
    }
    EXPECT_TRUE(unreachable);
}

TEST_F(ContentSocketClientTest, TextsThatAreNotUTF8AreNotSent) {
    // The byte 0xff occurs in no UTF-8 text, so the identifier cannot be written as JSON. Encoding
    // fails before the client connects, which the count of accepted connections confirms.
    EXPECT_PROTOCOL_ERROR(client.item(std::string("f\xff")), E::encodeFailed());
    EXPECT_EQ(worker.accepted(), 0);
}

// ---- Item objects ----

TEST_F(ContentSocketClientTest, ItemObjectsTakeTheirDefaults) {
    // A directory may lack a contentId, which then decodes to nullopt. For a file the same gap is
    // an error, as the missingField("contentId") case above shows for a value of the wrong type.
    worker.setReply("content.item", ok(R"({"identifier":"d","parent":"root","filename":"D","isDirectory":true})"));
    EXPECT_EQ(client.item("d"), (ContentItem{"d", "root", "D", std::nullopt, 0, "", false, true}));
    worker.setReply("content.item",
                    ok(R"({"identifier":"f","parent":"root","filename":"a","contentId":"c","size":"12","isDownloaded":true})"));
    // "size" of another type reads as 0; an absent version as the empty text,
    // which content.item accepts.
    EXPECT_EQ(client.item("f"), (ContentItem{"f", "root", "a", std::string("c"), 0, "", true, false}));
}

// ---- Version-bound fetch ----

std::string fetchReply(const std::string& contentId, const std::string& bytesBase64,
                       const std::optional<std::string>& item) {
    // Builds the fetch reply from texts that need no escaping. The item is raw JSON, which lets a
    // test pass an incomplete one, and nullopt leaves the key out altogether.
    std::string result = R"({"contentId":")" + contentId + R"(","bytesBase64":")" + bytesBase64 + "\"";
    if (item) result += R"(,"item":)" + *item;
    return ok(result + "}");
}

// The defaults describe the item that a fetch of f1 at v1 expects, so a test changes just the part
// it wants to be wrong. extra is raw JSON and has to begin with a comma. The size stays 5 whatever
// the bytes are: fetches of other lengths succeed with it, since the proof rests on the digest.
std::string fetchedItem(const std::string& contentId, const std::string& extra = {},
                        const std::string& identifier = "f1", const std::string& version = "v1") {
    return R"({"identifier":")" + identifier + R"(","parent":"root","filename":"a.bin","contentId":")" + contentId +
           R"(","size":5,"version":")" + version + "\"" + extra + "}";
}

// Leaving the version out and passing an empty one are the same mistake and give the same error.
// Both are caught before connecting, so bytes of an unknown version are not even requested.
TEST_F(ContentSocketClientTest, FetchWithoutAVersionOpensNoConnection) {
    EXPECT_EQ(contentErrorOf([&] { client.fetch("f1"); }), ContentClientError::missingFetchVersion());
    EXPECT_EQ(contentErrorOf([&] { client.fetch("f1", ""); }), ContentClientError::missingFetchVersion());
    EXPECT_EQ(worker.accepted(), 0);
    EXPECT_TRUE(worker.receivedLines().empty());
}

TEST_F(ContentSocketClientTest, BindsTheReplyToTheRequestedVersionAndProvesItsDigest) {
    const std::string digest = digestOf("hello");
    std::string upper = digest;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char may hold.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string prefixed = "SHA256:" + upper;
    // Not a digest once normalised: reported exactly as received.
    const std::string short63 = "SHA256:" + upper.substr(0, 63);
    const std::string otherDigest = digestOf("other");
    const std::string hello = base64("hello");
    const auto missingBound = ContentClientError::missingBoundMetadata();

    // The name stands in every failure message, as the replies themselves are long and differ in
    // small places.
    struct Case {
        const char* name;
        std::string reply;
        std::optional<ContentClientError> error;  // none: success with the bytes "hello"
    };
    // Binding compares texts as they stand: a plain digest in the reply and a prefixed upper-case
    // one in the item name the same content, yet the pair is refused. The proof then normalises,
    // so "SHA256:" and upper-case digits pass. A mismatch names the expected digest without its
    // prefix, followed by the digest of the bytes that arrived. The last row breaks both rules and
    // has to report the binding, which fixes the order of the two steps.
    const std::vector<Case> cases = {
        {"lower-case digest", fetchReply(digest, hello, fetchedItem(digest)), std::nullopt},
        {"upper-case with prefix", fetchReply(prefixed, hello, fetchedItem(prefixed)), std::nullopt},
        {"63 digits", fetchReply(short63, hello, fetchedItem(short63)), ContentClientError::verifyFailed(short63, digest)},
        {"other bytes", fetchReply(otherDigest, hello, fetchedItem(otherDigest)),
         ContentClientError::verifyFailed(otherDigest, digest)},
        {"prefixed mismatch normalised", fetchReply("sha-256:" + otherDigest, hello, fetchedItem("sha-256:" + otherDigest)),
         ContentClientError::verifyFailed(otherDigest, digest)},
        {"no item", fetchReply(digest, hello, std::nullopt), missingBound},
        {"a directory", fetchReply(digest, hello, fetchedItem(digest, R"(,"isDirectory":true)")), missingBound},
        {"another version", fetchReply(digest, hello, fetchedItem(digest, {}, "f1", "v2")), missingBound},
        {"another content identifier", fetchReply(digest, hello, fetchedItem(prefixed)), missingBound},
        {"another identifier", fetchReply(digest, hello, fetchedItem(digest, {}, "f2")), missingBound},
        {"a directory without content identifier",
         fetchReply(digest, hello, R"({"identifier":"f1","parent":"root","filename":"D","version":"v1","isDirectory":true})"),
         missingBound},
        // Binding comes before the digest.
        {"unbound and wrong", fetchReply(otherDigest, hello, std::nullopt), missingBound},
    };
    for (const auto& c : cases) {
        worker.setReply("content.fetch", c.reply);
        if (c.error) {
            EXPECT_EQ(contentErrorOf([&] { client.fetch("f1", "v1"); }), c.error) << c.name;
            continue;
        }
        // Declared outside the macro because ASSERT_NO_THROW runs its statement in a scope of its
        // own, and the checks below still need the value.
        ContentBytes fetched;
        ASSERT_NO_THROW(fetched = client.fetch("f1", "v1")) << c.name;
        EXPECT_EQ(fetched.bytes, toBytes("hello")) << c.name;
        // This has to stop the test on failure, since the next lines dereference the optional.
        ASSERT_TRUE(fetched.item) << c.name;
        EXPECT_EQ(fetched.item->identifier, "f1") << c.name;
        EXPECT_EQ(fetched.contentId, fetched.item->contentId) << c.name;
    }
}

// A reply line is bounded by its method: a fetch may carry a file as large
// as the drive takes in the form a binary file is stored in (the marker and
// its base64, all of it base64 again on the line), each "/" written "\/",
// another content method a content of that size, every other method only
// the small limit. A worker that sends more, or never ends its line, gets a
// malformed reply and a closed connection instead of the client's memory.
TEST_F(ContentSocketClientTest, ReplyLinesAreBoundedByTheirMethod) {
    // A stored binary file is the marker plus its base64, and the line encodes that text in base64
    // once more. The factor of two below covers the worst case of escaping: three bytes of 0xff
    // become four slashes, which take eight characters on the line. These limits are compared at
    // compile time, so raising the largest file size without raising the reply limits breaks the
    // build.
    constexpr std::uint64_t largestStored =
        OrvelFileBytes::binaryPrefix.size() + ContentLimits::base64Length(ContentLimits::maximumContentsBytes);
    static_assert(DaemonReplyLimits::fetchedContentBytes >= largestStored);
    static_assert(DaemonReplyLimits::forMethod("content.fetch") >= 2 * ContentLimits::base64Length(largestStored));
    static_assert(DaemonReplyLimits::forMethod("content.item") == DaemonReplyLimits::contentReplyBytes);
    static_assert(DaemonReplyLimits::contentReplyBytes > largestStored);
    static_assert(DaemonReplyLimits::forMethod("sync.status") == DaemonReplyLimits::ordinaryReplyBytes);

    // More than the small limit is a file the drive takes.
    const std::string large(DaemonReplyLimits::ordinaryReplyBytes + 4096, 'q');
    // The content alone is 4096 bytes over the ordinary limit, and base64 makes it a third longer,
    // so this reply would be refused under the limit for other methods.
    worker.setReply("content.fetch", fetchReply(digestOf(large), base64(large), fetchedItem(digestOf(large))));
    EXPECT_EQ(client.fetch("f1", "v1").bytes.size(), large.size());

    // The same length is refused for an ordinary method, the line left unread.
    std::atomic<bool> clientClosed{false};
    // The handler takes the place of the prepared replies. It reads the request first, so the
    // client has finished sending and is waiting for a reply when the endless line begins. No
    // newline is ever written, so nothing but the length limit can end the client's read.
    worker.setHandler([&](testing::WorkerConnection& connection) {
        connection.readLine();
        const std::string chunk(64 * 1024, 'x');
        // Writes until the client closes (a worker that never ends its line).
        while (connection.write(chunk)) {
        }
        // Reached when a write fails, which here means that the client has closed its end; a
        // client that went on reading would keep the loop running.
        clientClosed = true;
    });
    DaemonSocketClient daemon(worker.socketPath().string(), 10);
    const auto refused = testing::thrownError<DaemonProtocolError>([&] { daemon.currentRepos(); });
    // Has to stop the test if nothing was thrown, because the checks below dereference the error.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->errorCase(), DaemonProtocolError::Case::malformedReply);
    EXPECT_EQ(refused->text(),
              "reply line longer than " + std::to_string(DaemonReplyLimits::ordinaryReplyBytes) + " bytes");
    // The client's error can reach this thread before the handler has seen its write fail.
    // Stopping the worker first gives the handler its end, so the flag is read after it has been
    // set.
    worker.stop();
    EXPECT_TRUE(clientClosed);
}

TEST_F(ContentSocketClientTest, MarkerBytesComeBackDecoded) {
    // A binary file travels as the marker and its base64; the caller gets the
    // file's own bytes, proven against their digest.
    const std::string payload("\x00\x01\xfe\xff" "binary", 10);
    const std::string stored = "__ORVEL_BINARY_V1__:" + base64(payload);
    const std::string digest = digestOf(payload);
    const std::string item = fetchedItem(digest);
    // The file is encoded twice, once behind the marker and once for the line, while the contentId
    // is the digest of the original ten bytes. Decoding therefore has to remove both layers before
    // the digest is taken.
    worker.setReply("content.fetch", fetchReply(digest, base64(stored), item));
    const ContentBytes fetched = client.fetch("f1", "v1");
    EXPECT_EQ(fetched.bytes, toBytes(payload));
    EXPECT_EQ(fetched.contentId, digest);
    EXPECT_EQ(fetched.item, (ContentItem{"f1", "root", "a.bin", digest, 5, "v1", false, false}));

    // The digest of the marker text itself does not prove it.
    const std::string textDigest = digestOf(stored);
    // The reply is consistent in itself, as both identifiers name the digest of the marker text.
    // It still fails, because the proof is taken over the decoded payload; the error gives the
    // claimed digest first and the payload's second.
    worker.setReply("content.fetch", fetchReply(textDigest, base64(stored), fetchedItem(textDigest)));
    EXPECT_EQ(contentErrorOf([&] { client.fetch("f1", "v1"); }), ContentClientError::verifyFailed(textDigest, digest));

    // A marker with invalid base64 behind it is ordinary bytes.
    const std::string broken = "__ORVEL_BINARY_V1__:aGk\n";
    const std::string brokenDigest = digestOf(broken);
    worker.setReply("content.fetch", fetchReply(brokenDigest, base64(broken), fetchedItem(brokenDigest)));
    EXPECT_EQ(client.fetch("f1", "v1").bytes, toBytes(broken));

    // The bare marker carries the empty file.
    const std::string empty = digestOf("");
    worker.setReply("content.fetch", fetchReply(empty, base64("__ORVEL_BINARY_V1__:"), fetchedItem(empty)));
    EXPECT_TRUE(client.fetch("f1", "v1").bytes.empty());
}

// The static function does everything that follows the reading of a line, so binding and proof can
// be tested on plain text. Asking for v0 while the item says v1 fails as missing metadata. An
// empty object fails earlier, in the envelope, before any binding is tried.
TEST(ContentSocketFetchReply, BindsAndVerifiesWithoutASocket) {
    const std::string digest = digestOf("hi");
    const std::string line = fetchReply(digest, "aGk=", fetchedItem(digest));
    EXPECT_EQ(ContentSocketClient::bindAndVerifyFetchReply(line, "f1", "v1").bytes, toBytes("hi"));
    EXPECT_EQ(contentErrorOf([&] { ContentSocketClient::bindAndVerifyFetchReply(line, "f1", "v0"); }),
              ContentClientError::missingBoundMetadata());
    EXPECT_PROTOCOL_ERROR(ContentSocketClient::bindAndVerifyFetchReply("{}", "f1", "v1"),
                          E::malformedReply("missing 'ok': {}"));
}

TEST(ContentSocketFetchReply, ReadsTheBase64WhereverAndHoweverItIsWritten) {
    // The file's base64 is read where it lies in the line; every other way of
    // writing the same reply decodes the same, and every invalid line fails
    // as a whole.
    struct Case {
        // Rows that expect bytes leave error at its default, which is then not looked at.
        std::string line;
        std::optional<std::string> bytes;  // none: fails with `error`
        DaemonProtocolError error = E::encodeFailed();
    };
    // The outer closing brace is missing. The base64 before it is complete and valid, but it must
    // not be handed out from a line that is not valid JSON.
    const std::string bad = R"({"ok":true,"result":{"contentId":"c","bytesBase64":"aGk="})";
    // A repeated key is refused even though both values agree, and the next line does the same one
    // level up with "result".
    const std::string twice = R"({"ok":true,"result":{"contentId":"c","bytesBase64":"aGk=","bytesBase64":"aGk="}})";
    const std::string twoResults = R"({"ok":true,"result":{"contentId":"c","bytesBase64":"aGk="},"result":{}})";
    // An ordinary literal, not a raw one, so that \t is a real tab byte. JSON does not allow an
    // unescaped control character inside a string.
    const std::string control = "{\"ok\":true,\"result\":{\"contentId\":\"c\",\"bytesBase64\":\"aG\tk=\"}}";
    // Two rows worked through: "a\/8=" is a/8= once unescaped and gives the bytes of k and 0xff;
    // "\/\/\/\/aGk\/" is ////aGk/ and gives three bytes of 0xff followed by "hi?". The row with
    // QQ== places decoys outside the result and in a list, so the key counts only directly inside
    // the result. A refusal by the worker comes before everything else: with "ok" false, the
    // base64 beside it is ignored.
    const std::vector<Case> cases = {
        {R"({"ok":true,"result":{"contentId":"c","bytesBase64":"aGk="}})", "hi"},
        {R"({"ok":true,"result":{"contentId":"c","bytesBase64":"a\/8="}})", std::string("k\xff")},
        {R"({"ok":true,"result":{"contentId":"c","bytesBase64":"\u0061Gk="}})", "hi"},
        // Escapes everywhere: quotes and backslashes in other strings, one
        // just before a closing quote, slashes escaped one after another and
        // as the text's last character.
        {R"({"ok":true,"result":{"note":"a\"b\\","contentId":"c","bytesBase64":"\/\/\/\/aGk\/","x":"\""}})",
         std::string("\xff\xff\xffhi?")},
        {R"({"ok":true,"result":{"contentId":"c","bytesBase64":"aG\"k="}})", std::nullopt,
         E::malformedReply("content.fetch bytesBase64 is not valid base64")},
        {R"({"ok":true,"result":{"contentId":"c","bytesBase64":"aGk=\/"}})", std::nullopt,
         E::malformedReply("content.fetch bytesBase64 is not valid base64")},
        {R"( { "result" : { "bytesBase64" : "aGk=" , "contentId" : "c" } , "ok" : true } )", "hi"},
        {R"({"ok":true,"bytesBase64":"QQ==","result":{"contentId":"c","list":["QQ=="],"bytesBase64":"aGk="}})", "hi"},
        {R"({"ok":true,"result":{"contentId":"c","bytesBase64":""}})", ""},
        {R"({"ok":true,"result":{"contentId":"c","bytesBase64":"aGk"}})", std::nullopt,
         E::malformedReply("content.fetch bytesBase64 is not valid base64")},
        {R"({"ok":true,"result":{"contentId":"c","bytesBase64":"aGk=\n"}})", std::nullopt,
         E::malformedReply("content.fetch bytesBase64 is not valid base64")},
        {bad, std::nullopt, E::malformedReply(bad)},
        {twice, std::nullopt, E::malformedReply(twice)},
        {twoResults, std::nullopt, E::malformedReply(twoResults)},
        {control, std::nullopt, E::malformedReply(control)},
        {R"({"ok":false,"error":"gone","result":{"bytesBase64":"aGk="}})", std::nullopt, E::daemonError("gone")},
        {R"({"ok":true,"result":[{"bytesBase64":"aGk="}]})", std::nullopt,
         E::malformedReply(R"(content.fetch result is not an object: {"ok":true,"result":[{"bytesBase64":"aGk="}]})")},
    };
    for (const auto& c : cases) {
        if (c.bytes) {
            ContentBytes fetched;
            // decodeFetch stops after decoding. It accepts "c" as a contentId and a reply without
            // an item, so its bytes are still unproven, and a caller has to bind and verify them
            // itself.
            ASSERT_NO_THROW(fetched = DaemonLineDecoder::decodeFetch(c.line)) << c.line;
            EXPECT_EQ(fetched.bytes, toBytes(*c.bytes)) << c.line;
            EXPECT_EQ(fetched.contentId, "c") << c.line;
        } else {
            EXPECT_PROTOCOL_ERROR(DaemonLineDecoder::decodeFetch(c.line), c.error) << c.line;
        }
    }
}

// A file whose base64 runs past what is unescaped at a time decodes whole
// with its slashes escaped: nothing but escapes, escapes among plain runs,
// and an invalid character after the first pieces.
TEST(ContentSocketFetchReply, ALongBase64WithItsSlashesEscapedDecodesWhole) {
    // Escapes each slash and nothing else; the rest of the base64 alphabet can stand in a JSON
    // string as it is.
    const auto replyOf = [](const std::string& base64) {
        std::string escaped;
        for (const char c : base64) {
            if (c == '/') escaped += '\\';
            escaped += c;
        }
        return R"({"ok":true,"result":{"contentId":"c","bytesBase64":")" + escaped + R"("}})";
    };
    // 204,801 bytes divide by three, so the base64 is 273,068 slashes without padding, and on the
    // line it consists of nothing but escapes. A piece boundary that falls between a backslash and
    // its slash would show here.
    Bytes allSlashes(200 * 1024 + 1, 0xff);
    Bytes mixed(300 * 1024 + 2);
    // Every seventh byte carries the low byte of its index and the others are 0xff, which mixes
    // plain characters with slashes. The length of 307,202 leaves two bytes over, so this text
    // also ends in padding.
    for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<std::uint8_t>(i % 7 == 0 ? i : 0xff);
    for (const Bytes* file : {&allSlashes, &mixed}) {
        const ContentBytes fetched = DaemonLineDecoder::decodeFetch(replyOf(platform::encoding::base64Encode(*file)));
        // Compared inside EXPECT_TRUE so that a failure prints the size and not several hundred
        // thousand bytes.
        EXPECT_TRUE(fetched.bytes == *file) << file->size() << " bytes decoded differently";
    }
    std::string broken = platform::encoding::base64Encode(mixed);
    // Position 153,600 lies well inside the 409,604 characters, so a good deal has been decoded by
    // the time the asterisk turns up. The bytes gained until then must not be returned.
    broken[150 * 1024] = '*';
    EXPECT_PROTOCOL_ERROR(DaemonLineDecoder::decodeFetch(replyOf(broken)),
                          E::malformedReply("content.fetch bytesBase64 is not valid base64"));
}

// ---- The proof every client applies to fetched bytes ----

TEST(ContentClientVerifiedLogicalBytes, ProvesTheDigestAndHandsOnTheFilesOwnBytes) {
    const std::string payload("\x00\x01\xfe\xff", 4);
    const Bytes marked = toBytes("__ORVEL_BINARY_V1__:" + base64(payload));
    const std::string digest = digestOf(payload);
    // The function does two things at once: it unwraps the marker form and checks the result
    // against the identifier, whose prefix is optional. Bytes without a marker, as in the next
    // line, come back unchanged.
    EXPECT_EQ(verifiedLogicalBytes(marked, "sha256:" + digest), toBytes(payload));
    EXPECT_EQ(verifiedLogicalBytes(toBytes("hi"), digestOf("hi")), toBytes("hi"));
    // The digest of the marker text proves nothing; failures name the
    // normalised identifier, or the text as received.
    const std::string markedDigest = Sha256::hex(marked);
    // The error names the digest without the "SHA-256:" it came with. "c1" below cannot be
    // normalised to a digest, so it is reported unchanged.
    EXPECT_EQ(contentErrorOf([&] { verifiedLogicalBytes(marked, "SHA-256:" + markedDigest); }),
              ContentClientError::verifyFailed(markedDigest, digest));
    EXPECT_EQ(contentErrorOf([&] { verifiedLogicalBytes(marked, "c1"); }),
              ContentClientError::verifyFailed("c1", digest));
}

// ---- The interface's defaults ----

// Implements only the operations without a default and records each call.
class RecordingContentClient : public ContentClient {
public:
    using ContentClient::create;
    using ContentClient::deleteReceipt;
    using ContentClient::fetch;

    // The calls in the order they arrived. Just the overrides add to it, so an empty list proves
    // that a default answered without reaching an operation of this class.
    std::vector<std::string> calls;

    ContentPage enumerate(const std::string&, const OptionalText&) override { return record("enumerate", ContentPage{}); }
    ContentChanges changesSince(const std::string&) override { return record("changesSince", ContentChanges{}); }
    ContentItem item(const std::string&) override { return record("item", ContentItem{}); }
    ContentBytes fetch(const std::string&) override { return record("fetch", ContentBytes{}); }
    // Overriding this overload would hide the inherited one with identifier and directory flag;
    // the using declaration above keeps that one callable, and the same goes for fetch and
    // deleteReceipt. The fixed identifier "new" shows later whether a requested identifier got
    // through.
    ContentItem create(const std::string& parent, const std::string& filename, const Bytes&) override {
        return record("create " + parent + " " + filename, ContentItem{"new", parent, filename, {}, 0, "v1", false, false});
    }
    ContentItem modify(const std::string&, const std::string&, const Bytes&) override { return record("modify", ContentItem{}); }
    ContentItem rename(const std::string&, const std::string&, const std::string&, const std::string&) override {
        return record("rename", ContentItem{});
    }
    // Records both arguments, so the tests can see what the receipt forms pass on and what they
    // leave out.
    std::string deleteItem(const std::string& id, const std::string& baseVersion) override {
        return record("delete " + id + " " + baseVersion, std::string("v9"));
    }

private:
    // Lets each override note its call and return its value in one expression.
    template <class T>
    T record(std::string call, T value) {
        calls.push_back(std::move(call));
        return value;
    }
};

// Supplies its own creation with identifier and directory flag, and nothing else.
class DirectoryAwareClient : public RecordingContentClient {
public:
    // Declaring the longer overload below hides the inherited short one, so it is declared again
    // here and forwards to the base class.
    ContentItem create(const std::string& parent, const std::string& filename, const Bytes& bytes) override {
        return RecordingContentClient::create(parent, filename, bytes);
    }
    // Uses the identifier and the flag that the inherited default would drop. It records a text of
    // its own and does not go through the short form, so the list of calls tells which of the two
    // was reached.
    ContentItem create(const std::string& parent, const std::string& filename, const Bytes&,
                       const OptionalText& logicalID, bool isDirectory) override {
        calls.push_back("create with identifier");
        return ContentItem{logicalID.value_or("new"), parent, filename, {}, 0, "v1", false, isDirectory};
    }
};

// A client that overrides just the one-argument fetch cannot bind its bytes to a version. The
// default refuses instead of returning unbound bytes: an empty version is reported first, and any
// other version as missing metadata.
TEST(ContentClientDefaults, VersionBoundFetchRefusesWithoutReachingTheStore) {
    RecordingContentClient store;
    EXPECT_EQ(contentErrorOf([&] { store.fetch("f1", ""); }), ContentClientError::missingFetchVersion());
    EXPECT_EQ(contentErrorOf([&] { store.fetch("f1", "v1"); }), ContentClientError::missingBoundMetadata());
    EXPECT_TRUE(store.calls.empty());
}

// The defaults form a chain: createReceipt calls the five-argument create, which calls the
// three-argument one. Each step drops what the next cannot take, so "pv", the identifiers and the
// directory flag are lost without an error. An implementation that needs them has to override the
// longer form.
TEST(ContentClientDefaults, CreationForwardsAndItsReceiptHasNoParentVersion) {
    RecordingContentClient store;
    const auto item = store.create("root", "a", {}, std::string("L1"), true);
    EXPECT_EQ(item.identifier, "new");  // identifier and directory flag are dropped
    EXPECT_FALSE(item.isDirectory);
    const auto receipt = store.createReceipt("root", std::string("pv"), "b", {}, std::string("L2"), true);
    EXPECT_EQ(receipt, (ContentCreateReceipt{ContentItem{"new", "root", "b", {}, 0, "v1", false, false}, std::nullopt}));
    // One entry per creation shows that the chain ends in a single call and creates nothing twice.
    EXPECT_EQ(store.calls, (std::vector<std::string>{"create root a", "create root b"}));
}

// Calls createReceipt on a class that overrides creation but not the receipt. The inherited
// receipt has to reach that override, so L1 and the directory flag survive, while the parent
// version is still dropped and the receipt reports none.
TEST(ContentClientDefaults, AnOwnCreationIsReachedThroughTheDefaultReceipt) {
    DirectoryAwareClient store;
    const auto receipt = store.createReceipt("root", std::string("pv"), "D", {}, std::string("L1"), true);
    EXPECT_EQ(receipt, (ContentCreateReceipt{ContentItem{"L1", "root", "D", {}, 0, "v1", false, true}, std::nullopt}));
    EXPECT_EQ(store.calls, std::vector<std::string>{"create with identifier"});
}

// The default receipts call deleteItem once and list the requested identifier, whatever the
// recursive flag says. An implementation that removes children has to override them if its receipt
// is to name those children.
TEST(ContentClientDefaults, DeletionReceiptsListOnlyTheRequestedIdentifier) {
    RecordingContentClient store;
    const ContentDeleteReceipt expected{"v9", {"f1"}};
    EXPECT_EQ(store.deleteReceipt("f1", "b1", true), expected);
    EXPECT_EQ(store.deleteReceipt("f1", "b1", false), expected);
    // The historical form behaves exactly like the plain one.
    EXPECT_EQ(store.deleteReceipt("f1", "b1", std::string("h0"), true), expected);
    // The historical version h0 appears in no entry, so the default passes on just the identifier
    // and the base version.
    EXPECT_EQ(store.calls, (std::vector<std::string>{"delete f1 b1", "delete f1 b1", "delete f1 b1"}));
}

}  // namespace
}  // namespace orvel::sync_model::content_socket_client_tests
