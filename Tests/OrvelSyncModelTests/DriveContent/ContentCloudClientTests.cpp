/*
 * Tests the plaintext drive client from the request it builds to the reply it interprets. A
 * RecordingSession notes each request and passes it to a real curl session that talks to a
 * loopback server, so a test can compare what was built with what arrived. Failures go through
 * thrownBy, which sorts them by type and checks that their text holds no credentials, and the
 * fixture fails a test that leaves anything on stderr. The later tests deal with storing the
 * endpoint, repo and token in a settings store and a secret store, where the order of the writes
 * decides what is left when one of them is refused.
 */
#include "OrvelSyncModel/DriveContent/ContentCloudClient.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/DriveContent/ContentDigests.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"

namespace orvel::sync_model::content_cloud_client_tests {
namespace {

using platform::http::HttpError;
using platform::http::HttpRequest;
using platform::http::HttpResponse;
using platform::http::HttpSession;
using platform::url::Url;
using test_support::HttpReply;
using test_support::LoopbackHttpServer;
using test_support::RecordedRequest;

// A text that would not turn up by chance, so finding it in an error message means that the token
// leaked.
const std::string token = "tok-S3CRET-9f8e7d";
const std::string rootId(ContentItem::rootContainerIdentifier);

// Throws on a malformed address, so a slip in a test's own URL shows itself with the text at fault
// instead of as an empty optional being read.
Url urlOf(const std::string& text) {
    auto parsed = Url::parse(text);
    if (!parsed) throw std::invalid_argument("bad test URL " + text);
    return *parsed;
}

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// Every request the client hands to the real session, as it was built.
class RecordingSession final : public HttpSession {
public:
    HttpResponse send(const HttpRequest& request) override {
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        return inner_.send(request);
    }
    // A copy, so the caller can look through it while other requests are still being recorded.
    std::vector<HttpRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    platform::http::CurlHttpSession inner_;
    mutable std::mutex mutex_;
    std::vector<HttpRequest> requests_;
};

// What an operation threw: every failure text is checked here to hold
// neither the token nor the Authorization header.
struct Thrown {
    // At most one of the three is set. All stay empty if nothing was thrown or if the error was of
    // some other type.
    std::optional<ContentCloudError> cloud;
    std::optional<ContentClientError> client;
    std::optional<HttpError> http;
    std::string what;
};

// Runs the operation and returns its error for the test to compare. Comparing `cloud` with an
// expected error also fails when a different type was thrown, because the optional is then empty.
Thrown thrownBy(const std::function<void()>& body) {
    Thrown out;
    try {
        body();
        // An operation that succeeds is itself a failure here. There is no text to check, so the
        // function returns early.
        ADD_FAILURE() << "no error";
        return out;
    } catch (const ContentCloudError& e) {
        out.cloud = e;
        out.what = e.what();
    } catch (const ContentClientError& e) {
        out.client = e;
        out.what = e.what();
    } catch (const HttpError& e) {
        out.http = e;
        out.what = e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "untyped error " << e.what();
        out.what = e.what();
    }
    EXPECT_EQ(out.what.find(token), std::string::npos) << out.what;
    EXPECT_EQ(out.what.find("Bearer"), std::string::npos) << out.what;
    EXPECT_EQ(out.what.find("Authorization"), std::string::npos) << out.what;
    return out;
}

class ContentCloudClientTest : public ::testing::Test {
protected:
    // The capture runs for the whole test and is ended in TearDown, where the text must be empty.
    // Debug output to stderr from a test body would therefore fail that test as well.
    void SetUp() override {
        ::testing::internal::CaptureStderr();
    }
    void TearDown() override {
        const std::string logged = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(logged, "") << "the client wrote to the log";
    }

    // All clients of one test share the fixture's session, so the requests of several clients end
    // up in one list. The endpoint is the loopback server unless a test names another.
    ContentCloudClient client(const std::string& repo = "docs", std::optional<std::string> endpoint = std::nullopt) {
        return ContentCloudClient(urlOf(endpoint.value_or(server.baseUrl())), repo, token, session);
    }
    // The reply is captured by value and given again for each request to that path.
    void serve(std::string path, HttpReply reply) {
        server.route("GET", std::move(path), [reply](const RecordedRequest&) { return reply; });
    }

    LoopbackHttpServer server;
    std::shared_ptr<RecordingSession> session = std::make_shared<RecordingSession>();
};

// The tree is a flat map from path to content id, with no entries for folders. Folders follow from
// the paths: the root shows "a" and "top.txt", and "a" shows "a/b" and "a/x.txt".
const std::string sampleTreeBody =
    R"({"head":"h7","note":"plain","tree":{"a/b/c.txt":"c1","a/x.txt":"x1","top.txt":"t1"}})";

TEST_F(ContentCloudClientTest, TreeRequestPathAndHeaders) {
    serve("/api/drive/docs/tree", HttpReply::json(sampleTreeBody));
    auto c = client();
    // The page argument has no effect: the listing comes whole from one tree request, and no next
    // page is offered.
    const auto page = c.enumerate(rootId, std::string("ignored-page"));
    ASSERT_EQ(page.items.size(), 2u);
    EXPECT_EQ(page.items[0].identifier, "a");
    EXPECT_EQ(page.items[1].identifier, "top.txt");
    EXPECT_FALSE(page.nextPage || page.generation || page.syncAnchor);

    ASSERT_EQ(server.requestCount(), 1u);
    const auto received = server.requests()[0];
    EXPECT_EQ(received.method, "GET");
    EXPECT_EQ(received.target, "/api/drive/docs/tree");
    EXPECT_EQ(received.header("Authorization"), "Bearer " + token);
    EXPECT_EQ(received.header("Accept"), "application/json");
    EXPECT_EQ(received.body, "");

    // requests() returns a temporary, so the element is copied here. A reference obtained through
    // at() would dangle after this statement.
    const auto built = session->requests().at(0);
    // The first two headers are compared by position, and further ones may follow them.
    ASSERT_GE(built.headers.size(), 2u);
    EXPECT_EQ(built.headers[0], (platform::http::Header{"Authorization", "Bearer " + token}));
    EXPECT_EQ(built.headers[1], (platform::http::Header{"Accept", "application/json"}));
    EXPECT_EQ(built.timeout, std::chrono::seconds(60));
    EXPECT_EQ(built.maxBodyBytes, DriveReplyLimits::treeBytes);
}

TEST_F(ContentCloudClientTest, ListingWithMetadataIsOneRequest) {
    serve("/api/drive/docs/tree", HttpReply::json(sampleTreeBody));
    auto c = client();
    const auto listing = c.enumerateWithMetadata("a/", std::nullopt);
    // The container keeps the trailing slash it was asked with, also as the items' parent, yet the
    // item paths do not double it: "a/" leads to "a/b".
    EXPECT_EQ(listing.container, "a/");
    EXPECT_EQ(listing.head, "h7");
    EXPECT_EQ(listing.note, "plain");
    EXPECT_FALSE(listing.isEncryptedLocked());
    ASSERT_EQ(listing.page.items.size(), 2u);
    // A folder has no content id, and its version is the tree's head, as it is for a file.
    EXPECT_EQ(listing.page.items[0], (ContentItem{"a/b", "a/", "b", std::nullopt, 0, "h7", true, true}));
    EXPECT_EQ(listing.page.items[1], (ContentItem{"a/x.txt", "a/", "x.txt", "x1", 0, "h7", false, false}));
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(ContentCloudClientTest, ItemsFromTheTree) {
    serve("/api/drive/docs/tree", HttpReply::json(sampleTreeBody));
    auto c = client();
    // The trailing slash is dropped from the identifier here, and a top-level item has the root as
    // its parent.
    EXPECT_EQ(c.item("a/"), (ContentItem{"a", rootId, "a", std::nullopt, 0, "h7", true, true}));
    // The parent is the path up to the last slash: "a/b/c.txt" lies in "a/b".
    EXPECT_EQ(c.item("a/b/c.txt"), (ContentItem{"a/b/c.txt", "a/b", "c.txt", "c1", 0, "h7", false, false}));
    const auto missing = thrownBy([&] { c.item("nope"); });
    EXPECT_EQ(missing.cloud, ContentCloudError::notFound("nope"));
    // Three lookups, three tree requests, the failed one included: the client keeps no tree
    // between calls.
    EXPECT_EQ(server.requestCount(), 3u);
}

TEST_F(ContentCloudClientTest, RootItemAndChangesWithoutRequest) {
    // Nothing listens on the discard port; neither answer may need the server.
    auto c = client("docs", "http://127.0.0.1:9");
    // The root item is put together locally. It is its own parent, takes its name from the brand,
    // and has an empty version because no head was fetched.
    EXPECT_EQ(c.item(rootId), (ContentItem{rootId, rootId, Brand::productName(), std::nullopt, 0, "", true, true}));
    // The anchor comes back as it was given, with both lists empty, and the same goes for an empty
    // anchor.
    EXPECT_EQ(c.changesSince("epoch-5"), (ContentChanges{{}, {}, "epoch-5", true}));
    EXPECT_EQ(c.changesSince(""), (ContentChanges{{}, {}, "", true}));
    EXPECT_TRUE(session->requests().empty());
}

TEST_F(ContentCloudClientTest, WritesAreRefusedWithoutRequest) {
    auto c = client();
    // The literal is split before the 3 because a hex escape takes in all the hex digits that
    // follow. Unsplit, "\xA73" would be read as one escape that is too large for a char.
    const auto refusal = ContentCloudError::http(405, "read-only: writes from the iOS drive are M5 (docs/56 \xC2\xA7" "3)");
    const std::vector<std::function<void()>> writes{
        [&] { c.create(rootId, "f", bytesOf("x")); },
        [&] { c.create(rootId, "f", bytesOf("x"), std::string("id"), true); },
        [&] { c.createReceipt(rootId, std::string("v"), "f", bytesOf("x"), std::nullopt, false); },
        [&] { c.modify("f", "v", bytesOf("x")); },
        [&] { c.rename("f", "v", rootId, "g"); },
        [&] { c.deleteItem("f", "v"); },
        [&] { c.deleteReceipt("f", "v", true); },
        [&] { c.deleteReceipt("f", "v", std::string("h"), false); },
    };
    for (const auto& write : writes) EXPECT_EQ(thrownBy(write).cloud, refusal);
    // Fetching with a version is refused locally too, with different errors for an empty version
    // and for a given one, so the request count below stays at 0.
    EXPECT_EQ(thrownBy([&] { c.fetch("id", ""); }).client, ContentClientError::missingFetchVersion());
    EXPECT_EQ(thrownBy([&] { c.fetch("id", "v1"); }).client, ContentClientError::missingBoundMetadata());
    EXPECT_EQ(server.requestCount(), 0u);
}

struct StatusCase {
    // Becomes part of the test's name, so it must be unique and made of letters and digits.
    std::string name;
    std::string requestKind;  // "tree", "object", "head"
    HttpReply reply;
    ContentCloudError expected;
};

class ContentCloudStatusTest : public ContentCloudClientTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ContentCloudStatusTest, StatusRules) {
    const auto& c = GetParam();
    // Answers whatever path is asked for, so one handler serves the three kinds of request.
    server.setHandler([reply = c.reply](const RecordedRequest&) { return reply; });
    auto cl = client();
    const auto thrown = thrownBy([&] {
        // The kind selects the operation. A misspelt kind would run none of them, and thrownBy
        // would report the missing error.
        if (c.requestKind == "tree") cl.enumerate(rootId, std::nullopt);
        if (c.requestKind == "object") cl.fetch("obj-1");
        if (c.requestKind == "head") cl.head();
    });
    EXPECT_EQ(thrown.cloud, c.expected) << thrown.what;
    // Redirects are answered, never followed.
    EXPECT_EQ(server.requestCount(), 1u);
}

HttpReply withLocation(HttpReply reply, std::string location) {
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

// 255 single-byte letters are followed by a two-byte character, so a cut at 256 bytes falls in its
// middle. The broken half is expected back as the replacement character.
std::string cutCharacterBody() {
    std::string body(255, 'e');
    body += "\xC3\xA9 and more after the cut";
    return body;
}

// The cases fix how a status becomes an error. 401 and 403 mean unauthorized, whatever their body.
// 404 means not found for an object but remains an http error for the tree and the head. Other
// statuses keep their code and at most the first 256 bytes of the body, so 1000 letters come back
// as 256.
INSTANTIATE_TEST_SUITE_P(
    Replies, ContentCloudStatusTest,
    ::testing::Values(
        StatusCase{"tree401", "tree", HttpReply::text(401, "no"), ContentCloudError::unauthorized(401)},
        StatusCase{"tree403", "tree", HttpReply::text(403, "no"), ContentCloudError::unauthorized(403)},
        StatusCase{"object403", "object", HttpReply::text(403, ""), ContentCloudError::unauthorized(403)},
        StatusCase{"tree404StaysHttp", "tree", HttpReply::text(404, "no such drive"),
                   ContentCloudError::http(404, "no such drive")},
        StatusCase{"object404IsNotFound", "object", HttpReply::text(404, "gone"), ContentCloudError::notFound("obj-1")},
        StatusCase{"head404", "head", HttpReply::text(404, ""), ContentCloudError::http(404, "")},
        StatusCase{"longBodyCut", "tree", HttpReply::text(500, std::string(1000, 'z')),
                   ContentCloudError::http(500, std::string(256, 'z'))},
        StatusCase{"cutCharacterReplaced", "object", HttpReply::text(500, cutCharacterBody()),
                   ContentCloudError::http(500, std::string(255, 'e') + "\xEF\xBF\xBD")},
        StatusCase{"redirectNotFollowed", "tree",
                   withLocation(HttpReply::text(302, "moved"), "http://127.0.0.1:1/elsewhere"),
                   ContentCloudError::http(302, "moved")}),
    [](const auto& info) { return info.param.name; });

TEST_F(ContentCloudClientTest, TreeReplyRefusals) {
    // The first body is valid JSON of the wrong kind and the second is not JSON; both get the same
    // message. The last names the entry that is wrong.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"[]", "tree is not a JSON object"},
        {"<html>", "tree is not a JSON object"},
        {R"({"tree":[]})", "tree missing 'tree' map"},
        {R"({"tree":{"a.txt":"1","b.txt":2}})", "tree entry 'b.txt' is not a contentId string"},
    };
    auto c = client();
    for (const auto& [body, message] : cases) {
        // The route is replaced for each body while the client stays the same, which works because
        // the tree is fetched anew on each call.
        server.route("GET", "/api/drive/docs/tree", [body](const RecordedRequest&) { return HttpReply::json(body); });
        EXPECT_EQ(thrownBy([&] { c.fetchTree(); }).cloud, ContentCloudError::malformedResponse(message)) << body;
        // In the last case the entry for a.txt is a proper string, yet asking for it fails: one
        // bad entry makes the whole tree invalid.
        EXPECT_EQ(thrownBy([&] { c.item("a.txt"); }).cloud, ContentCloudError::malformedResponse(message)) << body;
    }
}

TEST_F(ContentCloudClientTest, TreeWithoutHeadAndLockedNote) {
    // The reply has no head, and its note has the word in capitals amid other text. The head
    // becomes empty and the listing counts as locked, but its items are still returned.
    serve("/api/drive/docs/tree", HttpReply::json(R"({"note":"Folder LOCKED for you","tree":{"f.txt":"1"}})"));
    auto c = client();
    const auto listing = c.enumerateWithMetadata(rootId, std::nullopt);
    EXPECT_EQ(listing.head, "");
    EXPECT_TRUE(listing.isEncryptedLocked());
    ASSERT_EQ(listing.page.items.size(), 1u);
    EXPECT_EQ(listing.page.items[0].version, "");
}

TEST_F(ContentCloudClientTest, Head) {
    // An expected value of nullopt stands for a refusal. A fractional epoch is cut, not rounded,
    // so 7.9 gives 7; a missing one gives 0; a head that is not a string is refused even beside a
    // valid epoch.
    const std::vector<std::pair<std::string, std::optional<std::pair<std::string, std::int64_t>>>> cases{
        {R"({"head":"h1","epoch":7.9})", std::pair<std::string, std::int64_t>{"h1", 7}},
        {R"({"head":"h2"})", std::pair<std::string, std::int64_t>{"h2", 0}},
        {R"({"head":"h3","epoch":12})", std::pair<std::string, std::int64_t>{"h3", 12}},
        {R"({"head":7,"epoch":1})", std::nullopt},
    };
    auto c = client();
    for (const auto& [body, expected] : cases) {
        server.route("GET", "/api/drive/docs/head", [body](const RecordedRequest&) { return HttpReply::json(body); });
        if (expected) {
            EXPECT_EQ(c.head(), *expected) << body;
        } else {
            EXPECT_EQ(thrownBy([&] { c.head(); }).cloud, ContentCloudError::malformedResponse("head missing 'head'"));
        }
    }
    const auto received = server.requests().at(0);
    EXPECT_EQ(received.target, "/api/drive/docs/head");
    EXPECT_EQ(received.header("Accept"), "application/json");
    // The head reply has a size limit of its own, separate from the one for trees and objects.
    EXPECT_EQ(session->requests().at(0).maxBodyBytes, DriveReplyLimits::headBytes);
}

TEST_F(ContentCloudClientTest, FetchVerifiesAndReturnsLogicalBytes) {
    const std::string plain = "hello drive";
    const std::vector<std::uint8_t> binary{0x00, 0xFF, 0x10, 0x80, 0x7F};
    // Binary content travels as a marker followed by base64, while its identifier is the digest of
    // the decoded bytes.
    const std::string marked =
        std::string(OrvelFileBytes::binaryPrefix) + platform::encoding::base64Encode(binary);
    // The line break inside the base64 makes it invalid, so this body must be taken literally,
    // marker included.
    const std::string badMarked = std::string(OrvelFileBytes::binaryPrefix) + "AA\nAA";
    const std::string plainId = Sha256::hex(bytesOf(plain));
    const std::string binaryId = Sha256::hex(binary);
    const std::string badMarkedId = Sha256::hex(bytesOf(badMarked));
    // An identifier with the algorithm prefix and in capitals. It has to match the same digest as
    // the bare lower-case form.
    std::string upperId = "SHA256:" + plainId;
    for (auto& ch : upperId) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    server.setHandler([&](const RecordedRequest& r) {
        if (r.path == "/api/drive/docs/object/" + plainId) return HttpReply::text(200, plain, "application/octet-stream");
        // The prefix with its colon is 7 characters long, so substr(7) leaves the hex digits. The
        // colon itself arrives percent-encoded as %3A.
        if (r.path == "/api/drive/docs/object/SHA256%3A" + upperId.substr(7)) {
            return HttpReply::text(200, plain, "application/octet-stream");
        }
        if (r.path == "/api/drive/docs/object/" + binaryId) return HttpReply::text(200, marked);
        if (r.path == "/api/drive/docs/object/" + badMarkedId) return HttpReply::text(200, badMarked);
        // Other identifiers are answered with the plain content, so the mismatch checks below fail
        // on the digest and not on a missing object.
        return HttpReply::text(200, plain);
    });
    auto c = client();

    EXPECT_EQ(c.fetch(plainId), (ContentBytes{plainId, bytesOf(plain), std::nullopt}));
    // The result carries the identifier just as the caller wrote it, capitals and prefix included,
    // not a normalized form.
    EXPECT_EQ(c.fetch(upperId), (ContentBytes{upperId, bytesOf(plain), std::nullopt}));
    // A marked body verifies against its decoded bytes and hands those on.
    EXPECT_EQ(c.fetch(binaryId), (ContentBytes{binaryId, binary, std::nullopt}));
    // Invalid base64 after the marker: the body is the content.
    EXPECT_EQ(c.fetch(badMarkedId), (ContentBytes{badMarkedId, bytesOf(badMarked), std::nullopt}));
    // Not a digest: never verifies; expected is the identifier as given.
    EXPECT_EQ(thrownBy([&] { c.fetch("not-a-digest"); }).client,
              ContentClientError::verifyFailed("not-a-digest", plainId));
    // A digest of other bytes.
    const std::string otherId = Sha256::hex(bytesOf("other"));
    EXPECT_EQ(thrownBy([&] { c.fetch(otherId); }).client, ContentClientError::verifyFailed(otherId, plainId));

    const auto received = server.requests().at(0);
    EXPECT_EQ(received.header("Accept"), "application/octet-stream");
    EXPECT_EQ(received.header("Authorization"), "Bearer " + token);
    EXPECT_EQ(session->requests().at(0).maxBodyBytes, DriveReplyLimits::objectBytes);
}

TEST_F(ContentCloudClientTest, EndpointPathIsReplaced) {
    serve("/api/drive/docs/tree", HttpReply::json(sampleTreeBody));
    // The endpoint contributes its scheme, host and port. Its path, query and fragment do not
    // appear in the request's target.
    auto c = client("docs", server.baseUrl() + "/service/v2/?q=1#frag");
    c.enumerate(rootId, std::nullopt);
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/api/drive/docs/tree");
}

TEST_F(ContentCloudClientTest, SegmentsNeverLeaveTheirPlace) {
    server.setHandler([](const RecordedRequest&) { return HttpReply::text(404, ""); });
    // Each value has to stay a single path segment. A bare ".." would be resolved as a step
    // upwards, a slash would split the segment in two, and a bare percent sign could be read as
    // the start of an escape. Characters outside ASCII are encoded byte by byte, so the two bytes
    // of the accented letter give %C3%A9.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"..", "%2E%2E"}, {".", "%2E"}, {"a/b", "a%2Fb"}, {"%", "%25"}, {"caf\xC3\xA9", "caf%C3%A9"}};
    for (const auto& [raw, encoded] : cases) {
        server.clearRequests();
        auto byRepo = client(raw);
        // The errors are ignored on purpose: the 404 makes both calls fail, and what counts is the
        // target that the server recorded.
        thrownBy([&] { byRepo.fetchTree(); });
        auto byId = client("docs");
        thrownBy([&] { byId.fetch(raw); });
        const auto received = server.requests();
        ASSERT_EQ(received.size(), 2u) << raw;
        // The same value is tried as repo name and as object identifier, since both are inserted
        // into the path.
        EXPECT_EQ(received[0].target, "/api/drive/" + encoded + "/tree") << raw;
        EXPECT_EQ(received[1].target, "/api/drive/docs/object/" + encoded) << raw;
    }
}

TEST_F(ContentCloudClientTest, TokenGoesOnlyOverHttpsOrLoopback) {
    // Plain http to other hosts, private addresses among them, and other schemes even when they
    // point to loopback. The last host merely begins with "localhost" and is a different machine.
    const std::vector<std::string> refused{"http://example.com", "http://10.0.0.1:8080/x", "file:///x",
                                           "ftp://127.0.0.1/", "http://localhost.example.com/"};
    for (const auto& endpoint : refused) {
        auto c = client("docs", endpoint);
        EXPECT_EQ(thrownBy([&] { c.fetchTree(); }).cloud,
                  ContentCloudError::malformedResponse("bad url for path /api/drive/docs/tree"))
            << endpoint;
        EXPECT_EQ(thrownBy([&] { c.fetch("id"); }).cloud,
                  ContentCloudError::malformedResponse("bad url for path /api/drive/docs/object/id"))
            << endpoint;
        EXPECT_EQ(thrownBy([&] { c.head(); }).cloud,
                  ContentCloudError::malformedResponse("bad url for path /api/drive/docs/head"))
            << endpoint;
    }
    // The session saw nothing, so the refusal comes before a request carrying the token is handed
    // over.
    EXPECT_TRUE(session->requests().empty());
    EXPECT_EQ(server.requestCount(), 0u);

    // These pass the check and reach the transport (which here finds no
    // server, or no TLS, and fails on its own).
    const std::vector<std::string> allowed{"http://127.0.0.1:9", "http://[::1]:9", "http://LocalHost:9",
                                           "https://127.0.0.1:" +
                                           std::to_string(server.port())};
    for (const auto& endpoint : allowed) {
        auto c = client("docs", endpoint);
        EXPECT_TRUE(thrownBy([&] { c.fetchTree(); }).http.has_value()) << endpoint;
    }
    // One request for each endpoint: the session records a request before sending it, so those
    // that failed in transport are counted.
    EXPECT_EQ(session->requests().size(), allowed.size());
}

TEST_F(ContentCloudClientTest, ProbeMessageAndEveryStatusFromRequestResponse) {
    server.setHandler([](const RecordedRequest&) { return HttpReply::text(404, "none"); });
    auto c = client();
    // Unlike the calls for tree, object and head, this one returns a 404 as an ordinary response
    // and leaves its meaning to the caller. The caller also supplies the message for an unusable
    // address.
    const auto response = c.connection().requestResponse("/api/drive/docs/e2ee/head", "application/json", 1024,
                                                          "bad url for encrypted head probe");
    EXPECT_EQ(response.status, 404);
    auto remote = client("docs", "http://example.com");
    EXPECT_EQ(thrownBy([&] {
                  remote.connection().requestResponse("/api/drive/docs/e2ee/head", "application/json", 1024,
                                                      "bad url for encrypted head probe");
              }).cloud,
              ContentCloudError::malformedResponse("bad url for encrypted head probe"));
}

TEST_F(ContentCloudClientTest, ReplyPastItsLimitIsAbandoned) {
    // The leading spaces are legal JSON but take the body past the limit of 1024 bytes used below.
    serve("/api/drive/docs/tree", HttpReply::json(std::string(4096, ' ') + sampleTreeBody));
    auto c = client();
    const auto thrown = thrownBy([&] {
        c.connection().requestData("/api/drive/docs/tree", "application/json", 1024);
    });
    ASSERT_TRUE(thrown.http.has_value()) << thrown.what;
    // The limit is enforced by the transport, so the error is an HttpError and not a malformed
    // response.
    EXPECT_EQ(thrown.http->errorCase(), HttpError::Case::bodyTooLarge);
    // Within the limit the same reply is read whole.
    EXPECT_EQ(c.connection().requestData("/api/drive/docs/tree", "application/json", 8192).size(),
              4096 + sampleTreeBody.size());
}

TEST(ContentCloudClientAppGroup, FromAppGroupNeedsAllThree) {
    struct Case {
        std::string name;
        // nullopt leaves the key out of its store, while an empty string is stored as it is. Both
        // prevent a client from being made.
        std::optional<std::string> endpoint, token, repo;
        bool built;
    };
    const std::vector<Case> cases{
        {"complete", "https://drive.example.com", "t", "r", true},
        {"emptyToken", "https://drive.example.com", "", "r", false},
        {"noToken", "https://drive.example.com", std::nullopt, "r", false},
        {"emptyRepo", "https://drive.example.com", "t", "", false},
        {"noEndpoint", std::nullopt, "t", "r", false},
        {"unparsableEndpoint", "not a url", "t", "r", false},
        {"untrimmed", " https://drive.example.com", "t", "r", false},
    };
    for (const auto& c : cases) {
        platform::settings::InMemorySettingsStore settings;
        platform::keychain::InMemorySecretStore secrets;
        if (c.endpoint) settings.setString(ContentCloudClient::ConfigKey::endpoint, *c.endpoint);
        if (c.repo) settings.setString(ContentCloudClient::ConfigKey::repo, *c.repo);
        if (c.token) secrets.replace(ContentCloudClient::ConfigKey::token, *c.token);
        // A token in the settings is never read.
        settings.setString(ContentCloudClient::ConfigKey::token, "settings-token");
        auto client = ContentCloudClient::fromAppGroup(settings, secrets, std::make_shared<RecordingSession>());
        EXPECT_EQ(client != nullptr, c.built) << c.name;
        if (client) {
            // The stored values reach the client unchanged.
            EXPECT_EQ(client->endpoint().absoluteString(), *c.endpoint);
            EXPECT_EQ(client->repo(), *c.repo);
            EXPECT_EQ(client->connection().token, *c.token);
        }
    }
}

TEST(ContentCloudClientAppGroup, PublishKeepsTheTokenAndRawKeyOutOfSettings) {
    platform::settings::InMemorySettingsStore settings;
    platform::keychain::InMemorySecretStore secrets;
    // Leftover values under both names are planted in the settings, so the checks below show that
    // publishing removes them and does not merely refrain from writing them.
    settings.setString(ContentCloudClient::ConfigKey::token, "stale-token");
    settings.setString(ContentCloudClient::ConfigKey::e2eeRecipientPrivateRaw, "stale-raw-key");
    secrets.replace(ContentCloudClient::ConfigKey::token, "old");
    // A raw key is passed in, but afterwards it is found in neither store.
    ContentCloudClient::publishToAppGroup(settings, secrets, urlOf("https://drive.example.com/base"), "docs", "new-t",
                                          std::string("cmF3LWtleQ=="));
    EXPECT_EQ(settings.string(ContentCloudClient::ConfigKey::endpoint), "https://drive.example.com/base");
    EXPECT_EQ(settings.string(ContentCloudClient::ConfigKey::repo), "docs");
    EXPECT_EQ(secrets.read(ContentCloudClient::ConfigKey::token), "new-t");
    EXPECT_FALSE(settings.value(ContentCloudClient::ConfigKey::token));
    EXPECT_FALSE(settings.value(ContentCloudClient::ConfigKey::e2eeRecipientPrivateRaw));
    EXPECT_FALSE(secrets.read(ContentCloudClient::ConfigKey::e2eeRecipientPrivateRaw));
    // Reading back closes the circle: the new token comes from the secret store, where it replaced
    // the old one.
    auto client = ContentCloudClient::fromAppGroup(settings, secrets, std::make_shared<RecordingSession>());
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->connection().token, "new-t");
}

// Both stores write every access into one shared journal.
struct Journal {
    std::vector<std::string> lines;
};

class JournalSettings final : public platform::settings::SettingsStore {
public:
    // Keeps a reference, so the journal must outlive the store; the test declares it first.
    explicit JournalSettings(Journal& journal) : journal_(journal) {}
    std::optional<platform::settings::SettingValue> value(std::string_view key) const override {
        // The journal gets the operation and the key, not the value, and gets them before the
        // operation runs.
        journal_.lines.push_back("settings read " + std::string(key));
        return inner_.value(key);
    }
    void set(std::string_view key, platform::settings::SettingValue value) override {
        journal_.lines.push_back("settings set " + std::string(key));
        inner_.set(key, std::move(value));
    }
    void remove(std::string_view key) override {
        journal_.lines.push_back("settings remove " + std::string(key));
        inner_.remove(key);
    }

private:
    Journal& journal_;
    platform::settings::InMemorySettingsStore inner_;
};

class JournalSecrets final : public platform::keychain::SecretStore {
public:
    explicit JournalSecrets(Journal& journal) : journal_(journal) {}
    std::optional<std::string> read(std::string_view name) const override {
        journal_.lines.push_back("secrets read " + std::string(name));
        return inner_.read(name);
    }
    void replace(std::string_view name, std::string_view secret) override {
        // The secret itself is left out of the line, as in the settings store.
        journal_.lines.push_back("secrets replace " + std::string(name));
        inner_.replace(name, secret);
    }
    void remove(std::string_view name) override {
        journal_.lines.push_back("secrets remove " + std::string(name));
        inner_.remove(name);
    }

private:
    Journal& journal_;
    platform::keychain::InMemorySecretStore inner_;
};

// A credential store that refuses every write.
class RefusingSecrets final : public platform::keychain::SecretStore {
public:
    std::optional<std::string> read(std::string_view name) const override { return inner.read(name); }
    void replace(std::string_view, std::string_view) override {
        // Stands for a locked credential store. Nothing is written before the throw, so a token
        // stored earlier remains.
        throw platform::keychain::KeychainError(platform::keychain::KeychainError::Case::locked, "keyring locked");
    }
    void remove(std::string_view name) override { inner.remove(name); }
    // Public, so that a test can store a first token past the refusal.
    platform::keychain::InMemorySecretStore inner;
};

TEST(ContentCloudClientAppGroup, ARefusedTokenTakesTheNewEndpointBackOut) {
    platform::settings::InMemorySettingsStore settings;
    RefusingSecrets secrets;
    // The first publication goes to the inner store directly, because the outer one would refuse
    // it. It leaves an old endpoint paired with an old token.
    ContentCloudClient::publishToAppGroup(settings, secrets.inner, urlOf("https://old.example.com"), "docs", "old-t");
    try {
        ContentCloudClient::publishToAppGroup(settings, secrets, urlOf("https://new.example.com"), "docs", "new-t");
        ADD_FAILURE() << "publishing succeeded without the token";
    } catch (const platform::keychain::KeychainError& e) {
        EXPECT_EQ(e.errorCase(), platform::keychain::KeychainError::Case::locked);
        // The refused token must not appear in the error's text.
        EXPECT_EQ(std::string(e.what()).find("new-t"), std::string::npos);
    }
    // The old token stays, but no endpoint is left to carry it anywhere.
    EXPECT_EQ(secrets.read(ContentCloudClient::ConfigKey::token), "old-t");
    // The endpoint is removed outright, not set back to the old address. Had the new one stayed,
    // the old token would be sent to the new host.
    EXPECT_FALSE(settings.value(ContentCloudClient::ConfigKey::endpoint));
    EXPECT_EQ(ContentCloudClient::fromAppGroup(settings, secrets, std::make_shared<RecordingSession>()), nullptr);
    EXPECT_EQ(ContentCloudClient::selectedFromAppGroup(settings, secrets, std::make_shared<RecordingSession>()),
              nullptr);
}

TEST(ContentCloudClientAppGroup, PublishAndReadInTheirOrder) {
    Journal journal;
    JournalSettings settings(journal);
    JournalSecrets secrets(journal);
    ContentCloudClient::publishToAppGroup(settings, secrets, urlOf("https://drive.example.com"), "docs", "t",
                                          std::string("raw"));
    // Endpoint and repo are written before the token, so a refusal by the secret store comes after
    // the endpoint is set, which is why it then has to be withdrawn. The old copies in the
    // settings are removed only after the token has been stored.
    EXPECT_EQ(journal.lines, (std::vector<std::string>{
                                 "settings set ORVEL_DRIVE_ENDPOINT", "settings set ORVEL_DRIVE_REPO",
                                 "secrets replace ORVEL_DRIVE_TOKEN", "settings remove ORVEL_DRIVE_TOKEN",
                                 "settings remove ORVEL_DRIVE_E2EE_RECIPIENT_PRIVATE_RAW"}));
    // Emptied so that the second comparison sees just the accesses made by reading.
    journal.lines.clear();
    ASSERT_NE(ContentCloudClient::fromAppGroup(settings, secrets, std::make_shared<RecordingSession>()), nullptr);
    // Three reads and no more: the settings are not asked for the token, nor is the raw key looked
    // up.
    EXPECT_EQ(journal.lines,
              (std::vector<std::string>{"settings read ORVEL_DRIVE_ENDPOINT", "secrets read ORVEL_DRIVE_TOKEN",
                                        "settings read ORVEL_DRIVE_REPO"}));
}

TEST_F(ContentCloudClientTest, AConnectionGivenNoSessionMakesItsOwn) {
    serve("/api/drive/docs/head", HttpReply::json(R"({"head":"h1"})"));
    // With a null session the connection makes one itself, and the request below shows that it
    // works. The fixture's recording session has no part in it.
    const DriveConnection connection(urlOf(server.baseUrl()), "docs", token, nullptr);
    ASSERT_NE(connection.session, nullptr);
    const auto body = connection.requestData("/api/drive/docs/head", "application/json", 1024);
    EXPECT_EQ(std::string(body.begin(), body.end()), R"({"head":"h1"})");
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer " + token);
}

TEST(ContentCloudClientAppGroup, DefaultSessionIsMade) {
    // The session argument is left out here, and the client still ends up with one. Nothing is
    // sent, so the address need not answer.
    ContentCloudClient c(urlOf("https://drive.example.com"), "docs", token);
    EXPECT_NE(c.session(), nullptr);
}

}  // namespace
}  // namespace orvel::sync_model::content_cloud_client_tests
